// The bring-up job of one CEC: its service processor's system and link
// information, the adapters' device and link entries, the download window,
// the MP-flag, microcode-level, adapter init and scratchpad tables, and the
// adapters that need routes.  A passive object on the initialisation
// thread: the control routes the CEC's replies and asyncs to it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "CecState.h"
#include "SMAEvent.h"

class GetCspSysInfo_MSG;
class GetSmaLinkInfo_MSG;
class CSP_ASYNC_MSG;
class OpenReadTable_MSG;
class OpenWriteTable_MSG;
class ReadTableEntries_MSG;
class WriteTableEntries_MSG;
struct SMAlink_t;

// Table layouts of the service processor as this manager uses them.
namespace csptbl {
constexpr unsigned MP_FLAGS = 3, INIT_TABLE = 4, SCRATCH = 7, UCODE = 8;
constexpr unsigned SCRATCH_BYTES = 64;
// The service processor's status for a table write outside an open window.
constexpr uint8_t OUTSIDE_WINDOW = 0x11;
// The scratchpad row of chip c at 8 c: scn, epid (16 bits each, least
// significant byte first), network, valid, two reserved bytes.
SMAstate_t decodeRow(const uint8_t* p);
void encodeRow(const SMAstate_t& s, uint8_t* p);
// A 32-bit word of the MP-flag table (least significant byte first).
uint32_t getWord(const uint8_t* p);
void putWord(uint32_t v, uint8_t* p);
// The window time-out of every begin-download request, in seconds.
constexpr unsigned short WINDOW_TIMEOUT = 1800;
// Resends of the queries whose replies bring a CEC in (its system and its
// link information): a reply lost once would otherwise leave the CEC, or
// its adapters, out of the fabric until it next reports.
constexpr int QUERY_RESENDS = 2;
// Capacity of a complete adapter init table in rows; the window the table
// is written into (255 rows); rows per write.
constexpr int TABLE_ROWS = 154;
constexpr unsigned TABLE_WINDOW = 8160;
constexpr int ROWS_PER_WRITE = 40;
// The adapter microcode image: 128 loads of 1024 bytes from byte 600 of
// its file, into a window of table 8 opened clearing (mode 0xC1).
constexpr unsigned UCODE_SKIP = 600;
constexpr unsigned UCODE_LOAD = 1024;
constexpr unsigned UCODE_LOADS = 128;
constexpr unsigned UCODE_WINDOW = UCODE_LOAD * UCODE_LOADS;
// The correlators of the download: its begin-download request ('0') and
// the close of its table.
constexpr uint8_t UCODE_BEGIN = 0x30;
constexpr uint8_t UCODE_CLOSE = 8;
}  // namespace csptbl

class CSPInit : public SMAEvent {
  public:
    enum csp_state_t : uint32_t {
        CSP_INIT_IN_PROGRESS = 1,
        CSP_NO_SMAS = 2,
        CSP_INIT_ERRORS = 3,
        CSP_NO_SWITCHLINKS = 4,
        CSP_WAIT_FOR_READY = 5,
        CSP_TRACKING_DOWNLOAD = 6,
        CSP_INIT = 7,
    };
    // The job's own view of the CEC; the shared table's enumeration has the
    // same names and other numbers, and is reached by name (toTable).
    enum cec_state_t : uint32_t {
        UNKNOWN = 0,
        INITIAL = 1,
        SMAS_CONFIGD = 2,
        DOWNLOAD = 3,
        TABLES_LOCKED = 4,
        IPL_READY = 5,
        IPL_DOWNLOAD = 6,
    };
    enum usage_tag_t : uint32_t { INIT = 0, UCODE_DOWNLOAD = 1 };

    static CecState::cec_state_t toTable(cec_state_t s);

    CSPInit(unsigned network, unsigned plane, unsigned type, unsigned frame, unsigned cage);
    explicit CSPInit(loc_id_t loc);

    // ------------------------------------------------ state
    csp_state_t getState() const { return state; }
    cec_state_t getCecState() const { return cec_state; }
    usage_tag_t getUsageTag() const { return usage_tag; }
    void changeUsageTag(usage_tag_t t) { usage_tag = t; }
    static const char* StateStr(csp_state_t s);
    static const char* CecStateStr(cec_state_t s);
    const char* StateStr() const { return StateStr(state); }
    const char* CecStateStr() const { return CecStateStr(cec_state); }
    void changeState(const char* caller, csp_state_t s);
    void changeCecState(const char* caller, cec_state_t s);

    bool MP_Regs_LID_Valid() const { return MP_RegsLIDvalid; }
    void setRegsLIDvalid(bool v) { MP_RegsLIDvalid = v; }
    bool isRegsLidWriteInProgress() const { return RegsLidWriteInProgress; }
    void setRegsLidWriteInProgress(bool v) { RegsLidWriteInProgress = v; }
    int getOpCount() const { return operationCount; }
    bool isTakeOverDataOutstanding() const { return TakeOverDataOutstanding > 0; }
    // The job's scratchpad read, or its read again, is still to answer.
    bool isScratchReadPending() const { return ScratchReadPending; }
    // The MP-flag or microcode-level read, or its read again, is still to
    // answer: the tables are not all read, and a table write counted now
    // would share its count with replies that come after it.
    bool isTableReadPending() const {
        return findACK(TBL_READ, csptbl::MP_FLAGS) || findACK(TBL_READ, csptbl::UCODE);
    }
    bool takeOverInProgress() const { return TakeOverCheck; }
    void setAdapterTODregs(bool v) { writeAdapterTOD = v; }
    bool updateAdapterTODregs() const { return writeAdapterTOD; }
    bool isPort0Timed(unsigned n) const { return SwPortTimed[n & 7]; }
    bool isPort1Timed(unsigned n) const { return OnboardTimed[n & 7]; }
    unsigned getScratchScn(unsigned n) const { return SMAstate[n & 7].scn; }
    unsigned getScratchEpid(unsigned n) const { return SMAstate[n & 7].epid; }
    bool isScratchValid(unsigned n) const { return SMAstate[n & 7].valid == 1; }
    unsigned getPhysid(unsigned n) const { return physid[n & 7]; }
    unsigned getNetwork(unsigned n) const { return network[n & 7]; }
    bool isPresent(unsigned n) const { return (sma_present_mask & (0x8000u >> (n & 7))) != 0; }
    bool isFunctional(unsigned n) const { return functional[n & 7]; }
    loc_id_t adapterLoc(unsigned chip) const;

    // ------------------------------------------------ replies and asyncs
    void GetCspSysInfoResp(GetCspSysInfo_MSG* m);
    // Asks for the link information, which alone enters the adapters.
    void queueLinkInfo();
    // Reads the scratchpad, the MP-flag table or the microcode level (open,
    // read, close) and hands the three over; with `acks` the job waits for
    // them, and a failed read is read again.
    void queueTableRead(unsigned table, uint8_t user1, bool acks);
    // 7 when the CEC has a usable adapter, else 0.
    int GetSMALinkInfoResp(GetSmaLinkInfo_MSG* m);
    void SMAConfigured();
    void BeginDownload(CSP_ASYNC_MSG* m);
    void EndDownload(CSP_ASYNC_MSG* m);
    void IPL_Ready(CSP_ASYNC_MSG* m);
    void CspBeginDownloadResp(CspBeginDownload_MSG* m) override;
    // The begin-download request was refused: the job cannot write its
    // tables; it is marked failed (the refusal already dropped the window's
    // users).
    void windowRefused();
    int TableOpenReadResp(OpenReadTable_MSG* m);
    int TableReadResp(ReadTableEntries_MSG* m);
    int TableOpenWriteResp(OpenWriteTable_MSG* m);
    int TableWriteResp(WriteTableEntries_MSG* m);
    int TableCloseResp(CloseTableEntries_MSG* m) override;
    void printACKs() override;
    // Time-of-day reads read back into the service list.
    void SCOMregResp(SCOMRegister_MSG* m) override;

    // ------------------------------------------------ time-of-day roles
    // Every adapter of the CEC takes its role: the primary adapter the
    // CEC's (one per network), the others slave.
    void writeAdapterTODregs();
    void writeTODmasterRegs(loc_id_t sma, unsigned char id);
    void writeTODbackupRegs(loc_id_t sma, unsigned char id);
    void writeTODslaveRegs(loc_id_t sma);
    void sendTODreads(unsigned chip);

    // ------------------------------------------------ operations
    void SmaNeedRoutes();
    // This manager has just become the master: extend the CEC's window and
    // read back what the old master left in the scratchpad and flag table.
    void ReadTakeoverData();
    // Counts down the takeover reads still to answer.
    void takeoverReplied(unsigned table, uint8_t user1);
    // 0, or 18 when the table cannot be built (no storage, or it would not
    // fit); the job is then marked failed and its window use released.
    int createRegsLID();
    int updateCSPscratchpad();
    void printCSPscratchpad();
    // The scratchpad rows as this job holds them, into the CSP.
    void writeCSPscratchpad();
    void resetCSPtables();
    int setRouteTableFlagsValid();
    // The adapter that carries the CEC's time-of-day role; 8 when none.
    unsigned selectPrimarySMA() const;
    // Starts the download of the adapter microcode of level `name` into the
    // CEC: 0, or -1 (nothing sent, no window use taken) when the level is
    // not a safe token or its file is missing or too short.
    int writeAdapterUcode(std::string name);
    bool isUcodeDownloading() const { return adapterUcodeDownloading; }
    void setUcodeDownloading(bool v) { adapterUcodeDownloading = v; }
    void toggleSmaLinkEnables(GetSmaLinkInfo_MSG* m);
    void sendToggles(unsigned chip);
    void readLocidRegs(unsigned chip);
    void DumpLinkInfoPacket(const char* caller, unsigned record, unsigned chip, SMAlink_t& l,
                            GetSmaLinkInfo_MSG* m);

    // Pairs (adapter, partner) tried for the primary adapter, in order.
    static constexpr unsigned preferredChip[4][2] = {{1, 0}, {4, 5}, {3, 2}, {6, 7}};
    static constexpr unsigned preferredOsc[8] = {1, 0, 4, 5, 3, 2, 6, 7};

    std::array<uint16_t, 8> physid;
    std::array<bool, 8> OnboardTimed{};
    std::array<bool, 8> SwPortTimed{};
    std::array<uint32_t, 8> RouteTableValid{};
    std::array<bool, 8> functional{};
    uint16_t sma_present_mask = 0;
    std::array<bool, 8> Recabled{};
    std::array<SMAstate_t, 8> SMAstate{};
    std::array<uint16_t, 8> network{};
    csp_state_t state = CSP_INIT_IN_PROGRESS;
    cec_state_t cec_state = UNKNOWN;
    usage_tag_t usage_tag = INIT;
    bool MP_RegsLIDvalid = false;
    bool RegsLidWriteInProgress = false;
    int32_t RegsTableWriteErrors = 0;
    int32_t operationCount = 0;
    int32_t TakeOverDataOutstanding = 0;
    bool TakeOverCheck = false;
    // The takeover's window use, granted and still this job's: no write
    // sequence took it over, and no refusal or early release gave it back.
    bool TakeOverUseHeld = false;
    // Set by a takeover, whose routes check gives its window use back.
    bool TookOver = false;
    bool writeAdapterTOD = false;
    bool adapterUcodeDownloading = false;
    int32_t UcodeTableWriteErrors = 0;
    int32_t UcodeTableWriteCounts = 0;
    tod_type tod_personality = TOD_SLAVE;
    uint32_t primary_osc = 8;
    // A reply of the LID-valid write failed: the sequence ends failed.
    bool LidWriteErrors = false;
    // The CSP refused this job's scratchpad (written before its window was
    // open, as when the adapters' bring-up outruns the CEC's download
    // request): the rows are held here only, and the next window granted
    // writes them.
    bool ScratchUnwritten = false;
    // Times each table's read went again since it was asked for, by table
    // id.
    std::array<int, csptbl::UCODE + 1> TableRereads{};
    bool ScratchReadPending = false;
    // The microcode image as read from its file (the bytes sent), kept
    // until its writes are queued; the level it carries.
    std::vector<uint8_t> buffer;
    std::string ucodeLevel;

  private:
    // One SCOM list for an adapter, its ACKs, and its print.
    void sendScom(std::vector<MP_Regs_Cmd_t> v, const char* title);
    void sendTableRead(unsigned table, uint8_t user1, bool acks);
    // The job's read of a table failed: it goes again while resends are
    // left.
    void readTableAgain(unsigned table, uint8_t user1);
    void setBothCecStates(const char* caller, cec_state_t s);
    // One use of the window less; the last user lets the window close.
    void releaseWindow(const char* caller);
    // A reply of the adapter-init-table write failed.
    void tableWriteFailed();
    // A reply of the LID-valid write failed.
    void lidWriteFailed();
    void RegsLidWriteResp();
    void lidSequenceClosed();
    void routesAfterWindow(const char* caller);
    void tablesCurrent(const char* caller);
    // The microcode download: the writes once the window is granted, a
    // write's answer, the close's answer.
    void writeUcodeImage();
    void ucodeWriteAnswered(bool ok);
    void ucodeClosed(bool ok);
};
