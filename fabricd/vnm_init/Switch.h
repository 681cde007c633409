// Per-board jobs of the initialisation task: the common base that names the
// board and keeps its outstanding requests, and the bring-up job's state.
// The jobs live in the initialisation control's lists and run on its thread.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <vector>

#include "qv/locid.h"
#include "switch_regs.h"

class DCA_MSG;
class SwitchPowerStat_MSG;
class RiserInventory_MSG;
class SwJtagRead_MSG;
class SwJtagWrite_MSG;
class SwJtagMulti_MSG;

enum op_t { OP_INIT = 1, OP_EVENT = 2 };

enum board_state_t : int32_t {
    S_FRAME_DOWN = -1,
    S_UNKNOWN = 1,
    S_POWERED_ON = 2,
    S_INIT_STARTED = 3,
    S_ENABLE = 4,
    S_INITIALIZED = 5,
    S_UNUSEABLE = 6,
};

// One adapter link a board job found, handed to the initialisation control.
struct node_lnk_t {
    enum lnkup_type_t { SMA_UNKNOWN = 0, SMA_RECABLE = 1, SMA_NEW = 2 };
    loc_id_t loc{};
    uint32_t port = 0xdeadbeef;  // the adapter's own port, until learnt
    loc_id_t sw_nbr_loc{};
    uint32_t sw_nbr_port = 0;
    lnkup_type_t lnkup_type = SMA_UNKNOWN;

    loc_id_t getLoc() const { return loc; }
    void setLoc(loc_id_t l) { loc = l; }
    uint32_t getPort() const { return port; }
    void setPort(uint32_t p) { port = p; }
    loc_id_t getSwNbrLoc() const { return sw_nbr_loc; }
    void setSwNbrLoc(loc_id_t l) { sw_nbr_loc = l; }
    uint32_t getSwNbrPort() const { return sw_nbr_port; }
    void setSwNbrPort(uint32_t p) { sw_nbr_port = p; }
    lnkup_type_t getLinkUpType() const { return lnkup_type; }
    void setLinkUpType(lnkup_type_t t) { lnkup_type = t; }
};

class Switch {
  public:
    enum S_ACK_type_t {
        JREAD = 0,
        JREADCONNX = 1,
        JWRITE = 2,
        JWRITED = 3,
        QRIS = 4,
        QSTAT = 5,
        DCAREAD = 6,
        SW_MAX_ACK_TYPE = 7,
    };

    explicit Switch(loc_id_t loc);
    Switch(unsigned network, unsigned plane, unsigned type, unsigned frame, unsigned cage);
    virtual ~Switch() = default;
    Switch(const Switch&) = delete;
    Switch& operator=(const Switch&) = delete;

    // Outstanding requests: one id per register address of a JTAG request,
    // the kind's own value for the three queries.
    void addACK(S_ACK_type_t type, unsigned id) { ack_list[type].push_back(id); }
    // Removes the first equal id; none: nothing happens.
    void removeACK(S_ACK_type_t type, unsigned id);
    size_t acks(S_ACK_type_t type) const { return ack_list[type].size(); }
    virtual void printACKs();

    static unsigned char decodeRiserByte(unsigned char byte) {
        return swregs::decodeRiserByte(byte);
    }
    void clearNodeLinks() { node_links.clear(); }
    void changeState(board_state_t s) { state = s; }
    board_state_t boardState() const { return state; }
    void setSwitchNum(unsigned short n) { switch_num = n; }
    loc_id_t location() const { return locid; }

    // An error reply: traced by its code; a frame without vport marks the
    // board UNREACHABLE_ON_SERVICE_NETWORK.  Returns the reply's code.
    int DCApktError(DCA_MSG* reply);
    // The neighbour location port `port` of `chip` reports; 3 when the
    // database refused a status.
    virtual int checkNbrRcvd(unsigned chip, unsigned port, unsigned nbr_loc);
    // Clears stale neighbour records before a new link is recorded.
    bool consistencyCheck(loc_id_t& loc, unsigned port, loc_id_t& nbr, unsigned nbr_port);

    std::list<node_lnk_t> node_links;
    std::list<loc_id_t> newSMAs;
    op_t optype = OP_INIT;
    loc_id_t locid{};
    std::array<std::list<uint32_t>, SW_MAX_ACK_TYPE> ack_list;
    uint16_t switch_num = 0;
    std::array<uint32_t, 8> port_ids_rcvd{};
    board_state_t state = S_UNKNOWN;
};

class SwitchInit : public Switch {
  public:
    explicit SwitchInit(loc_id_t loc);
    SwitchInit(unsigned network, unsigned plane, unsigned type, unsigned frame, unsigned cage);

    // Every id of the seven kinds.
    int ACKcount() const;
    // The register reads and writes still out (not the three queries).
    size_t jtagAcks() const {
        return acks(JREAD) + acks(JREADCONNX) + acks(JWRITE) + acks(JWRITED);
    }
    bool canDelete() const {
        return swregs::bringUpComplete(loc_updates_sent, switch_init_state, chip_error_mask);
    }
    void setMLTload() { mlt_is_loaded = true; }
    bool mlt_loaded() const { return mlt_is_loaded; }
    // What one port's receiver verdict adds to the chip's link-sync value
    // and timing mask.
    void noteRcvr(unsigned chip, unsigned port, swregs::RcvrVerdict v);

    // ------------------------------------------------ register programming
    // The six connection groups from all chips; the job is S_INIT_STARTED.
    int sendReadConnx();
    // The error-report groups of a board an earlier run initialised.
    int sendReadErrRep();
    // Ports `port` and `port` + 1 of `chip` from their receiver state; 3
    // when the database refused a status.
    int checkRcvrStates(unsigned chip, unsigned port, frs_register_t& reg, unsigned char user1);
    int checkDiagStat(unsigned chip, unsigned value);
    // The enable writes and their read-back on every powered chip, once.
    int sendEnables();
    void verifyEnableReg(unsigned chip, frs_register_t reg);
    int updateSwitchLocids();
    // The initialised chips with their ports INITIALIZED in the database.
    int updateDevDB();

    // -------------------------------------------------------- replies
    // 0 handled; 3 the database refused an update; 11 powered off; -1 an
    // interface level this manager does not speak; else the reply's code.
    int sendQryDCAStat();
    int sendQryRiserTypes();
    void kickSwitch();
    int SwitchPowerStatusResp(SwitchPowerStat_MSG* m);
    int RiserQueryResp(RiserInventory_MSG* m);
    int DCAReadFsmResp(DCAscratch& s);
    virtual int SwJtagReadResp(SwJtagRead_MSG* m);
    int SwJtagWriteResp(SwJtagWrite_MSG* m);
    int SwJtagMultiResp(SwJtagMulti_MSG* m);
    int ReadRegsResp(SwJtagRead_MSG* m);
    int checkLocID(unsigned chip, unsigned value);

    // The process's option to zero the scratchpads (-s), set at start.
    static bool zeroScratchPads;
    static constexpr uint16_t DCA_INTERFACE_LEVEL = 1;

    bool locs_written = false;
    std::vector<uint32_t> locids;
    std::vector<uint32_t> link_sync_err_rep;
    std::array<uint8_t, 8> ports_timing{};
    uint8_t switch_init_state = 0;
    uint8_t chip_error_mask = 0;
    bool mlt_is_loaded = false;
    bool loc_updates_sent = false;

  private:
    void init();
};
