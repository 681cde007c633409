// The job of one switch adapter of a CEC, and the base of the per-CEC job:
// the lists of outstanding requests to the CEC's service processor, their
// queries, and the common handling of an error reply.  Jobs live in the
// initialisation control's lists and run on its thread.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>

#include "CecState.h"
#include "MP_Regs.h"
#include "fabricmap/device_entry.h"
#include "qv/locid.h"

class MSG;
class CloseTableEntries_MSG;
class CspBeginDownload_MSG;
class SCOMRegister_MSG;

enum ACK_type_t : uint32_t {
    TBL_OPEN = 0,
    TBL_READ = 1,
    TBL_WRITE = 2,
    TBL_CLOSE = 3,
    SCOM_READ = 4,
    SCOM_WRITE = 5,
    GET_LINK = 6,
    GET_SYS = 7,
    BEGIN_DLOAD = 8,
    END_DLOAD = 9,
    MAX_SMA_ACK = 10,
};

// The service processor's status byte of a reply (0 when it has none).
uint8_t cspStatus(const MSG* m);

class SMAEvent {
  public:
    explicit SMAEvent(loc_id_t loc);
    SMAEvent(unsigned network, unsigned plane, unsigned type, unsigned frame, unsigned cage);
    virtual ~SMAEvent();
    SMAEvent(const SMAEvent&) = delete;
    SMAEvent& operator=(const SMAEvent&) = delete;

    virtual void printACKs();
    virtual int TableCloseResp(CloseTableEntries_MSG* m);
    virtual void CspBeginDownloadResp(CspBeginDownload_MSG* m);
    virtual void SCOMregResp(SCOMRegister_MSG* m);

    void addACK(ACK_type_t t, unsigned id) { ack_list[t].push_back(id); }
    // Removes the first equal id; none: nothing happens.
    void removeACK(ACK_type_t t, unsigned id);
    bool findACK(ACK_type_t t, unsigned id) const;
    // Whether this job awaits an answer of kind `a` for table `t`; one it
    // did not ask for is traced as ignored.
    bool awaited(ACK_type_t a, unsigned t, uint8_t corr, const char* caller) const;
    bool OutstandingAcks() const;
    bool LinkInfoPending() const { return !ack_list[GET_LINK].empty(); }
    size_t acks(ACK_type_t t) const { return ack_list[t].size(); }

    // For a bring-in (type 1) or a row rewrite (type 2) only once it has
    // started.
    bool canDelete() const { return eventType == 1 || eventType == 2 ? eventInProgress : true; }

    // An error reply: traced by its code and the service processor's
    // status; a failed table operation counts for the CEC, a refused
    // sequence fetches the trace log, a reset warning is logged, a frame
    // without vport marks the location unreachable.  The reply's code.
    int CSPpktError(MSG* m);

    // Asks the CEC for its download window for the use this job holds.
    void requestWindow(uint8_t user1, uint8_t user2);
    // Takes the job's use of the CEC's window, its request for the window
    // (requestWindow) queued in the same step: by every taker, or only by
    // the window's first user (see CecStates::beginWindow).  The use count.
    int takeWindow(uint8_t user1, uint8_t user2, CecStates::Asks asks = CecStates::Asks::EVERY);
    // The reply of this job's window request is lost: true when the
    // request goes again (the use stays with it).
    bool windowReplyLost(const MSG* m);

    // ------------------------------------------------ a late adapter
    // Configuration, event 4040 and one use of the CEC's window; once, or
    // after a refused window only the use and the window's request again.
    void bringInNewSMA();
    // 0; 1 no network or switch-chip number; 10 no endpoint id; else the
    // endpoint map's code.
    int writeConfigRegs();
    // The adapter's block of table 4: 0, or 18 when it cannot be built.
    int updateRegsLID();
    // The adapter's scratchpad row from the endpoint map.
    void updateScratchpad();
    // ------------------------------------------------ a recabled adapter
    // Its row is rewritten inside a window of its CEC, which refuses table
    // writes outside one: the job takes a use and asks for the window, the
    // row goes once it is granted, and the row's close gives the use back.
    // False while the CEC has no window to give (not IPLed and past its
    // boot's window): asked again on each operational pass.
    bool rewriteScratchpad();
    // A reply of the adapter's table-4 block failed, or the block could
    // not be built: the adapter is failed and the window use of the
    // bring-in given back (once), unless its link-up has handed the use to
    // the route task, whose download of the adapter gives it back.
    void bringInFailed(const char* caller);
    // The bring-in holds a use of the CEC's window.
    bool windowHeld = false;
    // The bring-in has configured the adapter and logged its event: a
    // bring-in again after a refused window only asks for the window.
    bool configured = false;
    // The use went to the route task with the adapter's link-up.
    bool useWithRoutes = false;

    unsigned getEventType() const { return eventType; }
    void setEventType(unsigned t) { eventType = t; }
    bool AdapInitTblExists() const { return AdapInitTbl != nullptr; }
    void deleteAdapInitTbl() { AdapInitTbl.reset(); }
    void setSwNbrLoc(loc_id_t l) { switch_nbr_loc = l; }
    loc_id_t getSwNbrLoc() const { return switch_nbr_loc; }
    void setSwNbrPort(unsigned p) { switch_nbr_port = p; }
    unsigned getSwNbrPort() const { return switch_nbr_port; }

    loc_id_t locid{};
    std::unique_ptr<MP_Regs> AdapInitTbl;
    std::array<std::list<uint32_t>, MAX_SMA_ACK> ack_list;
    SMAstate_t SMAstate{};
    loc_id_t switch_nbr_loc{};
    uint32_t switch_nbr_port = 0;
    uint32_t eventType = 0;
    bool eventInProgress = false;
    uint8_t eventId = 0;
    // Times the window request went again since it was asked for.
    int windowResends = 0;
    // A row rewrite's wait for a window is logged once; times its row went
    // again after the window closed under it or was refused it, or a
    // bring-in asked again after its window was refused.
    bool windowWaitLogged = false;
    int scratchAgain = 0;

  protected:
    // One line of the job: into the initialisation log and as a record.
    void log(const char* entity, unsigned line, const char* fmt, ...) const
        __attribute__((format(printf, 4, 5)));
    void printAckLists() const;
    // A rewrite's row closed (or its close failed): its window use goes back.
    void scratchpadClosed(const CloseTableEntries_MSG* m);
    // The rewrite's row, or the bring-in, got no window to be written in:
    // true when it waits for the next one (a bounded number of times).
    bool rowWaitsAgain();
    // The bring-in failed: the adapter is marked so and traced with the
    // CEC's window use count `uses`.
    void adapterFailed(const char* caller, int uses);
};

// The names of the outstanding-request kinds, for traces.
const char* ackTypeName(unsigned t);
