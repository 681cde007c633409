// The error record every recovery step works on: what the error is (its
// table row, policy, thresholds and windows), where it is (its link and
// the location of the replaceable part), and how often it came.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>

#include "qv/locid.h"

// The numbers index the name table of policyName, which covers 0 to 7. A value added after
// LOGIC_ERROR prints as an empty name until the table and its bound grow too.
enum class policy : uint32_t {
    IGNORE = 0,
    LOG_ONCE = 1,
    NOISE = 2,
    LINK_DOWN = 3,
    HARDWARE = 4,
    SOFTWARE = 5,
    uCODE = 6,
    LOGIC_ERROR = 7
};
enum class errorType : uint32_t { SWITCH_ERROR = 0, ADAPTER_ERROR = 1 };
// The list notice depends on this value: MP_FATAL covers both ports of a chip, CHECKSTOP both
// ports of each listed chip. A LINK_DOWN policy takes precedence over either when the database is
// updated.
enum class attnType : uint32_t {
    RECOVERABLE = 0,
    MP_FATAL = 1,
    CHECKSTOP = 2,
    ATTN = 3,
    RECOVERABLE_SA = 4,
    MASK = 5
};
namespace ELA {
// These numbers go into the type field of the part location, bits 12 to 15 of the reference code,
// so changing one changes the codes. cageType does the same in bits 16 to 19.
enum class deviceType : uint32_t { ADAPTER = 2, SWITCH = 3, RISER = 4 };
enum class cageType : uint32_t { SWITCH_CG = 0, CEC = 1, BPA = 2 };
}  // namespace ELA
// Only the first name has a written number and the rest count up from it, so a name put in the
// middle shifts those after it. The next two enums work the same way.
enum class extRefcode : uint32_t { NA_RC = 0, ADPCARD, ADPCHP, ADPRLNK, CEC_CAGE };
enum class endPointRefcode : uint32_t { NA_RCEP = 0, ALL_CEC_LINKS, ALL_CHIP_LINKS, LINK };
enum class riserRefcode : uint32_t { NA_RCR = 0, ALL_CEC_RISERCARDS, RISERCARD };
// Numbering starts at 0 with NA_FRU. ADAPTER is 1 here but 2 in ELA::deviceType, so a cast from
// one to the other changes the meaning.
enum class fruType : uint32_t {
    NA_FRU,
    ADAPTER,
    ADAPTER_CSP,
    ADAPTER_HIGH_CPU_LOW,
    ADAPTER_SERVER,
    CPU_ADAPTER,
    CPU_ADAPTER_SW,
    CSP_SSW_CPU_ADAPTER,
    VNM_FRU,
    LINK_FRU,
    LINK_ADAPTER,
    LINK_ADAPTER_VNM_CSP,
    LINK_HIGH_ADAPTER_LOW,
    uCODE_FRU,
    uCODE_ADAPTER_FRU,
    uCODE_SSW_FRU,
    NETWORK_FRU,
    NETWORK_ADAPTER,
    NETWORK_VNM_FRU,
    OTHER_ADAPTER,
    SERVER_ADAPTER,
    SSW_FRU,
    SSW_CSP_CPU_FRU,
    SSW_CPU_ADAPTER,
    SSW_uCODE_CSP_FRU,
    SW,
    SW_uCODE,
    UNKNOWN_FRU
};
// The order is not that of fruType: 9 is VNM_CSP here and LINK_FRU there. The two cannot be
// converted by number.
enum class mruType : uint32_t {
    NA_MRU,
    SKELLAN,
    SKELLAN_CSP,
    SKELLAN_HIGH_CPU_LOW,
    SKELLAN_SERVER,
    CPU_HIGH_SKELLAN_LOW,
    CPU_HIGH_SKELLAN_LOW_SSW_LOW,
    CSP_SSW_CPU_SKELLAN,
    VNM_MRU,
    VNM_CSP,
    LINK_SKELLAN,
    LINK_SKELLAN_VNM_CSP,
    LINK_HIGH_SKELLAN_LOW,
    LINK_MRU,
    uCODE_ADAPTER_MRU,
    uCODE_SKELLAN,
    uCODE_MRU,
    uCODE_SSW_MRU,
    NETWORK_SKELLAN,
    NETWORK_VNM_MRU,
    NETWORK_MRU,
    SRAM_SKELLAN,
    SSW_SKELLAN,
    SSW_CSP_SKELLAN,
    SSW_CSP_CPU,
    SSW_CPU,
    SSW_CPU_SKELLAN,
    SSW_MRU,
    SSW_uCODE_CSP_MRU,
    SUE_CS,
    UNKNOWN_MRU
};

const char* policyName(policy p);
// The listing's unit of a log interval: " (min.)\t", " (hour)\t" or " (day)\t".
const char* intervalLabel(unsigned minutes);

// The location of a replaceable part, one 64-bit word of fields.
struct FRU_loc_id_t {
    // In memory each field is a full 64-bit word; only extRefCode() packs them. Plane and network
    // are not part of that code, so parts that differ only there share one code.
    uint64_t port = 0, chip = 0, card = 0, type = 0, cage_type = 0, cage = 0, frame = 0, plane = 0,
             network = 0, unused = 0;
    // Low 40 bits: port 0-3, chip 4-7, card 8-11, type 12-15, cage type
    // 16-19, cage 20-27, frame 28-39.
    uint64_t extRefCode() const {
        // Each field is masked before its shift, so an oversized value loses its high bits instead
        // of spilling into the next field. Port 1, chip 2, card 1, type 2, cage type 1, cage 5 and
        // frame 3 give 0x30512121.
        return (port & 0xF) | (chip & 0xF) << 4 | (card & 0xF) << 8 | (type & 0xF) << 12 |
               (cage_type & 0xF) << 16 | (cage & 0xFF) << 20 | (frame & 0xFFF) << 28;
    }
};

// Both the location word and the port must agree, so two ports of one chip are different links.
inline bool sameLink(const lnk_id_t& a, const lnk_id_t& b) {
    return a.loc_id.to_u32() == b.loc_id.to_u32() && a.port == b.port;
}

// Holds the state that the recovery steps share, and gives each step a virtual method that a kind
// of error can override. The setters only store: none of them compares a count with its threshold
// or starts a window, so the caller has to do both.
class Error {
  public:
    // Takes just the table row. Location, time, time of day and attention keep their defaults
    // until the setters are called, which must happen before a step that traces or sends them.
    Error(std::string name, unsigned logThreshold, unsigned logInterval, unsigned hotThreshold,
          unsigned hotInterval, policy pol);
    virtual ~Error() = default;
    // A copy of the error in its own kind (the lists keep these).
    virtual std::unique_ptr<Error> clone() const { return std::make_unique<Error>(*this); }

    virtual attnType getAttnType() const { return attention; }
    virtual void setAttnType(attnType a) { attention = a; }
    // The base steps do nothing and return 0, so a kind that does not override one reports success
    // for it.
    virtual int errorTableLookup() { return 0; }
    virtual int analyzeError() { return 0; }
    virtual int logError() { return 0; }
    virtual int resetAdapter() { return 0; }
    virtual void printTitle() const;
    virtual void print() const;

    std::string getName() const { return name; }
    void setName(std::string n) { name = std::move(n); }
    unsigned getIndex() const { return index; }
    void setIndex(unsigned i) { index = i; }
    unsigned getCount() const { return errorCount; }
    void setCount(unsigned n) { errorCount = n; }
    void incrementCount() { ++errorCount; }
    unsigned getHotCount() const { return hotCount; }
    void setHotCount(unsigned n) { hotCount = n; }
    void incrementHotCount() { ++hotCount; }
    unsigned getLogCount() const { return logCount; }
    void setLogCount(unsigned n) { logCount = n; }
    void incrementLogCount() { ++logCount; }
    unsigned getLogFloodCount() const { return logFloodCount; }
    void setLogFloodCount(unsigned n) { logFloodCount = n; }
    void incrementLogFloodCount() { ++logFloodCount; }
    unsigned getLogType() const { return logType; }
    void setLogType(unsigned t) { logType = t; }
    unsigned getLogThreshold() const { return logThresh; }
    void setLogThreshold(unsigned n) { logThresh = n; }
    unsigned getLogInterval() const { return logIntvl; }
    void setLogInterval(unsigned n) { logIntvl = n; }
    // The three expiry times are absolute seconds, the form that startWindow returns, not lengths.
    // They start at 0, which means no window has been set yet.
    unsigned long getTimeLogIntervalExpires() const { return logTimeIntervalExpires; }
    void setTimeLogIntervalExpires(unsigned long t) { logTimeIntervalExpires = t; }
    unsigned getLogFloodThreshold() const { return logFloodThresh; }
    void setLogFloodThreshold(unsigned n) { logFloodThresh = n; }
    unsigned getLogFloodInterval() const { return logFloodIntvl; }
    void setLogFloodInterval(unsigned n) { logFloodIntvl = n; }
    unsigned long getTimeLogFloodIntervalExpires() const { return logFloodTimeIntervalExpires; }
    void setTimeLogFloodIntervalExpires(unsigned long t) { logFloodTimeIntervalExpires = t; }
    bool isLogFloodThreshReached() const { return logFloodThreshReached; }
    void setLogFloodThreshReached(bool b) { logFloodThreshReached = b; }
    unsigned getHotThreshold() const { return hotThresh; }
    void setHotThreshold(unsigned n) { hotThresh = n; }
    unsigned getHotInterval() const { return hotIntvl; }
    void setHotInterval(unsigned n) { hotIntvl = n; }
    unsigned long getTimeHotIntervalExpires() const { return hotTimeIntervalExpires; }
    void setTimeHotIntervalExpires(unsigned long t) { hotTimeIntervalExpires = t; }
    // A stored flag, not worked out from hotCount and hotThresh. While it is set, a parity notice
    // to the route task goes out with err_enable off.
    bool isErrorHot() const { return errorHot; }
    void setErrorHot(bool b) { errorHot = b; }
    policy getPolicy() const { return pol; }
    void setPolicy(policy p) { pol = p; }
    lnk_id_t getLocation() const { return errLoc; }
    void setLocation(lnk_id_t l) { errLoc = l; }
    bool isLinkFlooded() const { return serialLinkFlooded; }
    void setLinkFlooded(bool b) { serialLinkFlooded = b; }
    errorType getErrorType() const { return err; }
    void setErrorType(errorType e) { err = e; }
    unsigned long long getTOD() const { return tod; }
    void setTOD(unsigned long long t) { tod = t; }
    unsigned getEventID() const { return eventID; }
    void setEventID(unsigned e) { eventID = e; }
    unsigned short getSequenceNum() const { return seqNum; }
    void setSequenceNum(unsigned short s) { seqNum = s; }
    timeval getTime() const { return now; }
    // Drops the microseconds of `now`.
    long getlTime() const { return long(now.tv_sec); }
    void setTime(timeval t) { now = t; }

    FRU_loc_id_t getExtRefCodeLoc() const { return fruLocID; }
    // Replaces the stored part location, which getLongExtRefCode() then packs. The three-argument
    // getExtRefCodeLoc computes the same fields into `out` and leaves the stored one as it is.
    void setExtRefCodeLoc(lnk_id_t link, ELA::deviceType kind);
    void getExtRefCodeLoc(FRU_loc_id_t& out, lnk_id_t link, ELA::deviceType kind);
    unsigned long long getLongExtRefCode() const { return fruLocID.extRefCode(); }
    // Packs a location held by the caller, such as one filled by getExtRefCodeLoc, without
    // touching an error.
    static unsigned long long getLongExtRefCode(const FRU_loc_id_t& f) { return f.extRefCode(); }
    unsigned getRiser(unsigned long long chip, unsigned long long port);

  protected:
    // Starts a window of `minutes` at `now` and traces its beginning
    // (`text` names the window); returns its end.
    unsigned long startWindow(const char* text, const char* op, unsigned minutes);
    void computeFru(FRU_loc_id_t& out, lnk_id_t link, ELA::deviceType kind, const char* op);

    std::string name;
    // A new record stands for its own first occurrence, so errorCount starts at 1 while the other
    // counts start at 0.
    unsigned errorCount = 1, logCount = 0, logFloodCount = 0, hotCount = 0;
    // These four have no default here, so every constructor must set them.
    unsigned logThresh, logIntvl, hotThresh, hotIntvl;
    // The flood limits are not constructor arguments; they stay at 6 and 1 unless the setters
    // change them.
    unsigned logFloodThresh = 6, logFloodIntvl = 1;
    unsigned long logTimeIntervalExpires = 0, logFloodTimeIntervalExpires = 0,
                  hotTimeIntervalExpires = 0;
    bool logFloodThreshReached = false, serialLinkFlooded = false, errorHot = false;
    policy pol;
    unsigned logType = 0, index = 0, eventID = 0;
    unsigned short seqNum = 0;
    attnType attention = attnType::RECOVERABLE;
    // The link the adapter steps address: its loc_id goes into their requests, and its port
    // selects the database entry.
    lnk_id_t errLoc{};
    FRU_loc_id_t fruLocID{};
    // Besides setTime, waiting for replies moves this on, so a window started after such an
    // exchange begins at the time of the last reply and not when the error came in.
    timeval now{};
    unsigned char chipMask = 0, portMask = 0;
    errorType err = errorType::SWITCH_ERROR;
    // Passed to the traces as the mark of this error, and sent as eight bytes with the adapter
    // dump.
    unsigned long long tod = 0;
};
