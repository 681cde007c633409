// The switch network diagnostics: link verify, wrap and line continuity
// tests run one at a time on the diagnostics task's thread, reported as a
// return code, two system events and microcode event-log entries.
#pragma once

#include <sys/time.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "jotter/traceit.h"
#include "qv/locid.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"

enum diag_state_t : uint32_t { INIT = 1, EXECUTION = 2, CLEANUP = 3 };

// Plain return codes of the diagnostic operations.
namespace diag_rc {
constexpr int GOOD = 0;
constexpr int CHECK_FAILED = -1;
constexpr int NOT_MASTER = 3;
constexpr int UNEXPECTED = 7;  // no usable reply
constexpr int READ_REFUSED = 8;
constexpr int WRITE_REFUSED = 9;
constexpr int NO_RISER = 10;
constexpr int SYNC_BIT = 11;
constexpr int DIAG_STATE = 19;
constexpr int DATABASE = 20;
constexpr int RISER = 21;
constexpr int LINK_TEST = 23;
constexpr int SYNC_FAILURE = 24;
constexpr int WRAP_FAILED = 25;
constexpr int NO_PLUG = 26;
constexpr int NOT_ENABLED = 27;
// A step that got no usable answer: the test ends with it, no entry.
constexpr bool is_failure(int rc) {
    return rc == UNEXPECTED || rc == READ_REFUSED || rc == WRITE_REFUSED;
}
}  // namespace diag_rc

// Where a trace line comes from.
struct DiagSrc {
    const char* file;     // "vnm_diag/..."
    const char* version;  // the unit's version text
};

// One trace record on diagTr at STATUS_REPORT; the text is formatted into
// 256 characters.
void diagTrace(const DiagSrc& src, const char* entity, const loc_id_t& loc, int port, unsigned line,
               const char* fmt, ...) __attribute__((format(printf, 6, 7)));

// A time as the platform's asctime text (with its newline).
std::string calendarText(time_t t);

// Riser position of a chip port: -1 for chips above 7 and ports above 3.
int riserSlot(unsigned chip, int port);
int riserPort(unsigned chip, int port);

// The 64-bit FRU location of a microcode-log entry.
struct FRU_loc_id_t {
    enum deviceType : unsigned { ADAPTER = 2, SWITCH = 3, RISER = 4 };
    enum cageType : unsigned { SWITCH_CG = 0, CEC = 1, BPA = 2 };
    unsigned port = 0, chip = 0, card = 0, type = 0, cage_type = 0, cage = 0, frame = 0, plane = 0,
             network = 0;
    uint64_t toLong() const {
        return uint64_t(frame & 0xFFF) << 28 | uint64_t(cage & 0xFF) << 20 |
               uint64_t(cage_type & 0xF) << 16 | uint64_t(type & 0xF) << 12 |
               uint64_t(card & 0xF) << 8 | uint64_t(chip & 0xF) << 4 | uint64_t(port & 0xF);
    }
};

// The FRU location of a link end: a switch chip's riser, or an adapter
// (card 1 for adapter chips 0, 1, 4 and 5, else 2).
FRU_loc_id_t endFru(const loc_id_t& l);
// The named fields of a link data verification's answer, traced.
void traceVerifyAnswer(const DiagSrc& src, const char* entity, const loc_id_t& loc, int port,
                       const uint8_t* b);

// Absent far end: all zero, or an adapter whose other fields are all zero.
bool farEndPresent(const loc_id_t& l);
bool isSwitchEnd(const loc_id_t& l);
// Chips 0 to 7 with switch-chip ports 0 to 7 or adapter ports 0 and 1:
// nothing else reaches the hardware.
bool portInRange(const loc_id_t& l, int port);

// The extended data record of 70 bytes.
constexpr size_t EXT_DATA_SIZE = 70;
constexpr size_t EXT_BUFFER_SIZE = 72;
// Writes the record from a chip's read list (missing registers are 0).
void packExtData(const std::vector<frs_register_t>& vals, uint8_t out[EXT_DATA_SIZE]);
// The names of the FECR bits, rows 0 to 31.
struct error_code {
    int32_t code;
    const char* label;
};
extern const std::array<error_code, 32> FEC;
extern const std::array<error_code, 32> other_errors;

const char* DiagMsgStr(unsigned char type);

// The self-test write lists of a chip port: the enable list (the port's
// error enables off, the self-test on; `full` with the self-test
// registers and the start bit) and the disable list.
std::vector<frs_register_t> selfTestEnable(int port, const uint32_t chip_en[7], bool full);
std::vector<frs_register_t> selfTestDisable(int port, const uint32_t before_en[7]);

class Diags {
  public:
    Diags() = default;

    // Link verify (linkVerify.cpp).
    int linkVerifyTest(loc_id_t& l1, int p1, loc_id_t& l2, int p2);
    int linkVerifyInitPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2);
    int linkVerifyExecPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2);
    int linkVerifyCleanupPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2);
    int testRiserSeating(loc_id_t& loc, int port);
    int testLinkSync(loc_id_t& loc, int port);

    // Chip diagnostic state and error registers (lineContinuity.cpp).
    int setDiagState(loc_id_t& loc, int port);
    int resetDiagState(loc_id_t& loc, int port);
    int resetLinkSync(loc_id_t& loc, int port);
    int checkBIST(loc_id_t& loc);
    int checkFECR(loc_id_t& loc);

    // Wrap tests (wrapTest.cpp).
    int wrapTest(loc_id_t& loc, int port);
    int wrapTestInitPhase(loc_id_t& loc, int port);
    int wrapTestExecPhase(loc_id_t& loc, int port);
    int wrapTestCleanupPhase(loc_id_t& loc, int port);
    int wrapTestFromChip(loc_id_t& loc, int port);
    int wrapTestFromAdapter(loc_id_t& loc, int port);
    int resetChipPort(loc_id_t& loc, int port);

    // Line continuity (lineContinuity.cpp).
    int lineContinTest(loc_id_t& l1, int p1, loc_id_t& l2, int p2);
    int lineContinInitPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2);
    int lineContinExecPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2);
    int lineContinCleanupPhase(loc_id_t& l1, int p1, loc_id_t& l2, int p2);
    int runLineContinuity(loc_id_t& l1, int p1, loc_id_t& l2, int p2);

    // Extended data and service-processor tables (utilities.cpp).
    int getExtSoftwareData(loc_id_t& loc, int port, unsigned char* elaData);
    int getSMAfile(loc_id_t& loc, int port, unsigned int fileID);
    int closeTable(loc_id_t& loc, int port, unsigned int fileID);

    // Utilities (utilities.cpp).
    int enablePort(loc_id_t& loc, int port);
    int disablePort(loc_id_t& loc, int port);
    int flashLED(loc_id_t& loc, int port);
    int stopFlashLED(loc_id_t& loc, int port);
    int retrieveVPD(loc_id_t& loc);
    const char* getEntityID();
    const char* application_name();
    const char* get_pym_name();
    uint64_t getSwitchTOD();
    uint64_t getBPATimeStamp();

    // ---- the exchange every operation shares ----
    // True once VN_VNMEXIT was met by a wait: nothing more is sent.
    bool exiting() const { return exit_seen; }
    // The wait's limit in seconds before scaling (the request lifetime and
    // a margin).
    static double replyWaitSeconds();

    // A JTAG read of `addrs` on the chip: 0 with the chip's result list in
    // `vals`, 7 without a usable reply, 8 refused.
    int jtagRead(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                 const std::vector<unsigned int>& addrs, std::vector<frs_register_t>& vals);
    // A JTAG write: 0, 7, or 9 refused.
    int jtagWrite(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                  const std::vector<frs_register_t>& regs);
    // The adapter's link data verification: 0 with the reply (the caller
    // deletes it), 7 without a reply at all, 8 refused.  A reply whose
    // return code is not 0 is a reply (the adapter's verdict).
    int verifyLinkData(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                       uint8_t mask, const uint8_t route[8], MSG*& reply);
    // An LED request: 0, -1 refused, 7.
    int ledControl(const DiagSrc& src, const char* entity, loc_id_t& loc, int port, uint8_t state);

    // Held ports of a chip (bit 0x80 >> p), by chip location.
    uint8_t heldPorts(const loc_id_t& loc) const;
    // Statuses a wrap start saved, by link.
    struct SavedWrap {
        status_t link;
        status_t chip;
    };
    bool wrapSaved(const loc_id_t& loc, int port, SavedWrap& out) const;

    // The texts of one phase of a service-processor table exchange.
    struct TablePhase {
        uint8_t type;         // the reply's type
        const char* replyRc;  // no reply within the limit
        const char* badRc;    // a bad return code, sent again
        const char* lastBad;  // the third bad return code
        bool countsBad;       // badRc names the count before the code
    };

  private:
    // One table request until its reply: 0 with it, 99 when the daemon
    // stops, -1 after three bad return codes, 7 without a reply, 8 refused.
    int tableReply(const TablePhase& ph, const char* E, loc_id_t& loc, int port,
                   const std::function<int()>& send, MSG*& reply);
    // Waits for the reply to the request tagged `tag`: 0 with it, or 7.
    int awaitReply(const DiagSrc& src, const char* entity, const loc_id_t& loc, int port,
                   uint8_t type, uint16_t tag, MSG*& reply, bool& refused);
    // Tags the request the builder just added to diagpkt (`before` the
    // count pending until then); false when the builder refused it.
    bool tagBuilt(size_t before, uint16_t& t);
    void logEntry(unsigned short subclass, uint64_t refcode, const char* name,
                  const unsigned char* text, unsigned int textLen, const unsigned char* ext,
                  unsigned int extLen);
    // Reads the extended data into a fresh buffer; its block length.
    unsigned int extBlock(loc_id_t& loc, int port, unsigned char (&buf)[EXT_BUFFER_SIZE]);
    // Puts a status back only where it is still DIAGNOSTIC.
    int restoreLink(loc_id_t& loc, int port, status_t was);
    int restoreChip(loc_id_t& loc, status_t was);
    void disableSelfTest(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                         const uint32_t before_en[7]);

    uint16_t tag = 0;
    bool exit_seen = false;
    static uint32_t chipKey(const loc_id_t& l) {
        return uint32_t(l.frame) << 12 | uint32_t(l.uid) << 4 | l.chip;
    }
    std::map<uint32_t, uint8_t> held;      // R_DIAGSTAT ports per chip
    std::map<uint32_t, uint8_t> wrapHeld;  // wrap starts per chip
    std::map<uint64_t, SavedWrap> wrapStatus;
    // Link verify's and line continuity's saved statuses.
    status_t port1Status = UNKNOWN_DEVICE, port2Status = UNKNOWN_DEVICE;
    status_t chip1_status = UNKNOWN_DEVICE, chip2_status = UNKNOWN_DEVICE;
    status_t port1_status[8]{}, port2_status[8]{};
};

// The globals of the diagnostics.
extern Traceit diagTr;
extern PktLib diagpkt;
extern Diags* newDiags;
extern timeval now;

class VNM_Diag {
  public:
    diag_state_t state = INIT;
    int main();
};

void primeLC(PktLib& p);
void primeLV(PktLib& p);

// Diagnostic log and summary files (utilities.cpp).
int openDiagTrFile();
int trimDiagTrFile();
int openSummaryFile();
int trimSummaryFile();
int traceIt(char* text);
int summarizeIt(char* text);
// Where those files live (tests point it elsewhere).
void setDiagLogDir(const char* dir);
