// The adapter error record: the table, the attention's reading and
// classification, and the analysis that acts on it.
#include "AdapterError.h"

#include <iomanip>
#include <sstream>

#include "MSS_list.h"
#include "fabricmap/devicedb.h"
#include "recov_base.h"
#include "recov_texts.h"
#include "vnm/vnm_glob.h"

namespace rt = recov_text;

// Turns an adapter attention into a classified error record and acts on it. createAdaptError takes
// the location and raw fields from the message, then errorTableLookup decodes the cause and
// effect, picks a row of this table and copies its thresholds, policy and codes into the record.
// analyzeError works on that state later: recoverable errors pass through a hot window and may
// have their error bit reset, others are logged and may lead to an adapter reset. The lookup must
// come first, since the analysis relies on the attention, policy and thresholds it sets. Row
// positions matter, because three rows are reached by fixed index.
const AdaptErr AdapterError::errTable[AdapterError::MAX_NUM_OF_ERRORS] = {
#include "adapter_table.inc"
};

namespace {

// Keyed by the number a table row holds in errMacro. The base is the start of the group's register
// block, to which getRegister adds an offset. Group 255 is a real entry with base 0, so a lookup
// of it succeeds and the base has to be tested separately.
constexpr LemGroup kGroups[] = {
    {16, "LHS", 0x9F000},    {32, "FTM5", 0xB3000},    {48, "FTM6", 0xB7000},
    {64, "FEM", 0xC3000},    {80, "ARBITER", 0x2D000}, {96, "FAST", 0x2E000},
    {160, "IPC0", 0x22C000}, {176, "IPC1", 0x22D000},  {192, "OTHER", 0xE000},
    {208, "MAC", 0x2F000},   {255, "N/A", 0},
};

// The five path-table signatures the route task hears about.
bool pathTableSig(unsigned s) { return (s >= 0x600024 && s <= 0x600027) || s == 0x60002B; }

// Decodes one two-bit field of the CSP info byte: 1 is a checkstop, 2 is MP_FATAL and 3 is
// recoverable. Code 0 would also come out as recoverable, so callers must treat it as "not given"
// and not pass it in.
attnType codeAttn(unsigned code) {
    return code == 1 ? attnType::CHECKSTOP : code == 2 ? attnType::MP_FATAL : attnType::RECOVERABLE;
}

// Chip of an adapter from its SMA id.
unsigned smaChip(uint32_t id) {
    // The ids are not contiguous: 0x74, 0x75, 0x7A and 0x7B fall between known ones and give 7
    // like other unknown ids. For example 0x76 is chip 2 and 0x7C is chip 6. createAdaptError uses
    // the same 7 for alerts that do not name a single adapter.
    switch (id) {
        case 0x72:
            return 0;
        case 0x73:
            return 1;
        case 0x76:
            return 2;
        case 0x77:
            return 3;
        case 0x78:
            return 4;
        case 0x79:
            return 5;
        case 0x7C:
            return 6;
        default:
            return 7;
    }
}

}  // namespace

// The result points into the static table, so it stays valid and must not be freed. An unknown
// group gives null, which callers have to test before they read the base.
const LemGroup* lemGroup(unsigned group) {
    for (const auto& g : kGroups)
        if (g.group == group) return &g;
    return nullptr;
}

// Gives an empty string for an unknown group, so the result can go straight into a trace line.
const char* lemName(unsigned group) {
    const LemGroup* g = lemGroup(group);
    return g != nullptr ? g->name : "";
}

// The value is used as an index, so the names must stand in the numeric order of attnType. A new
// value needs its name at the same position and a higher bound in the test below; a value outside
// the table gives an empty string.
const char* attnName(attnType a) {
    static const char* const n[] = {"RECOVERABLE", "MP_FATAL",       "CHECKSTOP",
                                    "ATTN",        "RECOVERABLE_SA", "MASK"};
    auto i = static_cast<unsigned>(a);
    return i < 6 ? n[i] : "";
}

// Indexed by the enum's value, so the order of the names must follow fruType. The bound comes from
// the array's size and grows with it; the cast to unsigned turns a negative value into a large
// one, which also ends at UNKNOWN_FRU.
const char* fruName(fruType v) {
    static const char* const n[] = {"NA_FRU",
                                    "ADAPTER",
                                    "ADAPTER_CSP",
                                    "ADAPTER_HIGH_CPU_LOW",
                                    "ADAPTER_SERVER",
                                    "CPU_ADAPTER",
                                    "CPU_ADAPTER_SW",
                                    "CSP_SSW_CPU_ADAPTER",
                                    "VNM_FRU",
                                    "LINK_FRU",
                                    "LINK_ADAPTER",
                                    "LINK_ADAPTER_VNM_CSP",
                                    "LINK_HIGH_ADAPTER_LOW",
                                    "uCODE_FRU",
                                    "uCODE_ADAPTER_FRU",
                                    "uCODE_SSW_FRU",
                                    "NETWORK_FRU",
                                    "NETWORK_ADAPTER",
                                    "NETWORK_VNM_FRU",
                                    "OTHER_ADAPTER",
                                    "SERVER_ADAPTER",
                                    "SSW_FRU",
                                    "SSW_CSP_CPU_FRU",
                                    "SSW_CPU_ADAPTER",
                                    "SSW_uCODE_CSP_FRU",
                                    "SW",
                                    "SW_uCODE",
                                    "UNKNOWN_FRU"};
    auto i = static_cast<unsigned>(v);
    return i < sizeof n / sizeof n[0] ? n[i] : "UNKNOWN_FRU";
}

// Works like fruName: the names must keep the order of mruType, and a value past the end reads as
// UNKNOWN_MRU.
const char* mruName(mruType v) {
    static const char* const n[] = {"NA_MRU",
                                    "SKELLAN",
                                    "SKELLAN_CSP",
                                    "SKELLAN_HIGH_CPU_LOW",
                                    "SKELLAN_SERVER",
                                    "CPU_HIGH_SKELLAN_LOW",
                                    "CPU_HIGH_SKELLAN_LOW_SSW_LOW",
                                    "CSP_SSW_CPU_SKELLAN",
                                    "VNM_MRU",
                                    "VNM_CSP",
                                    "LINK_SKELLAN",
                                    "LINK_SKELLAN_VNM_CSP",
                                    "LINK_HIGH_SKELLAN_LOW",
                                    "LINK_MRU",
                                    "uCODE_ADAPTER_MRU",
                                    "uCODE_SKELLAN",
                                    "uCODE_MRU",
                                    "uCODE_SSW_MRU",
                                    "NETWORK_SKELLAN",
                                    "NETWORK_VNM_MRU",
                                    "NETWORK_MRU",
                                    "SRAM_SKELLAN",
                                    "SSW_SKELLAN",
                                    "SSW_CSP_SKELLAN",
                                    "SSW_CSP_CPU",
                                    "SSW_CPU",
                                    "SSW_CPU_SKELLAN",
                                    "SSW_MRU",
                                    "SSW_uCODE_CSP_MRU",
                                    "SUE_CS",
                                    "UNKNOWN_MRU"};
    auto i = static_cast<unsigned>(v);
    return i < sizeof n / sizeof n[0] ? n[i] : "UNKNOWN_MRU";
}

// A new record starts with policy IGNORE and attention MASK, and keeps them until a table row is
// copied in. createAdaptError relies on this: when the lookup finds no row for a new record, the
// policy is still IGNORE and it returns early.
AdapterError::AdapterError() : Error("", 1, 1, 1, 1, policy::IGNORE) {
    attention = attnType::MASK;
    err = errorType::ADAPTER_ERROR;
    now = recov::clock().now();
}

// The copy takes along the classification and the counters but drops the attention, which the
// record does not own and which the copy may outlive. errorTableLookup on a copy therefore returns
// -1 until setMsg supplies a message.
std::unique_ptr<Error> AdapterError::clone() const {
    auto c = std::make_unique<AdapterError>(*this);
    c->msg = nullptr;
    return c;
}

// Returns the table row, or a negative value or exchange code from the lookup. The event is
// written only after the message has passed both checks, so a caller must not read it after an
// early -1. The record keeps a pointer to the message without taking ownership.
int AdapterError::createAdaptError(MSG* m, unsigned char& event, bool readFile) {
    static const char* const op = "createAdapterError";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_ADAPTER, op);
    if (m == nullptr || !recov::validLoc(m->hw.loc)) {
        RTRACE(COMMENTS, errLoc, tod, rt::A_INVALID_LOC, op);
        return -1;
    }
    // The cast tests the message's real type; a message of another class is turned away before its
    // attention fields are read.
    auto* a = dynamic_cast<CSP_ASYNC_MSG*>(m);
    if (a == nullptr) {
        RTRACE(COMMENTS, errLoc, tod, rt::A_NULL_MSG, op);
        return -1;
    }
    msg = a;
    readSMAfile = readFile;
    lnk_id_t l{};
    l.loc_id = m->hw.loc;
    const bool adapterAlert = a->attn.alert == SMA_VNM_ERROR || a->attn.alert == SMA_CSP_ERROR;
    // Other alerts carry a mask of implicated adapters there: chip 7.
    l.loc_id.chip = adapterAlert ? smaChip(a->host.smaid) : 7;
    l.loc_id.type = SMA;
    l.port = 0;
    // Runs before the location is copied into errLoc, so that what it settles in the location is
    // carried into the record and its later trace lines.
    devDB().getNetworkPlane(l.loc_id);
    errLoc = l;
    const loc_id_t& L = l.loc_id;
    RTRACE(COMMENTS, errLoc, tod, rt::A_LOCATION, op, int(L.network), int(L.plane), int(L.type),
           int(L.frame), int(L.uid), int(L.chip), int(l.port));
    recovLog3 << op << ": Location ID =" << std::hex << " nwk " << L.network << " plane " << L.plane
              << " type " << L.type << " frame " << L.frame << " slot " << L.uid << " chip "
              << L.chip << " " << std::dec << "\n";
    recovLog3.flush();
    RTRACE(COMMENTS, errLoc, tod, rt::A_PACKET, op);
    printSMAattn_MSG(a);
    seqNum = a->host.seqnum;
    event = a->attn.event;
    // Has to be set before errorTableLookup, which decodes this member and not the message's own
    // byte.
    cspInfo = a->attn.cspinfo;
    smaId = a->host.smaid;
    prdChip = a->host.prdchip;
    // The signature as the message gave it. PRDsig is taken from the table row instead, and the
    // two can differ when the row was chosen by alert code.
    attnSig = a->host.prdsig;
    fileID = a->host.fileid;
    int result = errorTableLookup();
    // An ignored error needs neither an event id nor reference codes, so the rest is skipped and
    // the lookup's result is passed on.
    if (pol == policy::IGNORE) return result;
    RTRACE(COMMENTS, errLoc, tod, rt::A_LEM, op, lemName(errMacro));
    RTRACE(COMMENTS, errLoc, tod, rt::A_BIT, op, int(errBit));
    // Alert 2 only; "equal" and the conditions use given values only.
    const bool recCause = causeGiven && cause == attnType::RECOVERABLE;
    const bool fatalEffect =
        effectGiven && (effect == attnType::CHECKSTOP || effect == attnType::MP_FATAL);
    const bool recEffect = effectGiven && effect == attnType::RECOVERABLE;
    // Replaces the table's event id for a recoverable cause that had a fatal effect and was not
    // reported before, or for a recoverable effect. The id packs the log type, group and bit below
    // 0xBB: log type 1, group 32 and bit 5 give 0xBB000000 + 0x10000 + 0x2000 + 5 = 0xBB012005.
    if (alert == SMA_VNM_ERROR && ((recCause && fatalEffect && !causePrevReported) || recEffect))
        eventID = 0xBB000000u + (logType << 16) + (unsigned(errMacro) << 8) + errBit;
    RTRACE(COMMENTS, errLoc, tod, rt::A_EVENT_ID, op, eventID);
    // A failed file read can make the result negative even though a row was found. The event id
    // above is settled in that case too, but the location-based reference code is not.
    if (result >= 0) {
        setExtRefCodeLoc(errLoc, ELA::deviceType::ADAPTER);
        RTRACE(COMMENTS, errLoc, tod, rt::A_EXT_REF, op, getLongExtRefCode());
    }
    return result;
}

// Reads the message kept in msg and the cspInfo member, so both must be set before the call.
// Cause, effect, alert and time are updated even when no row matches; the fields that come from a
// row then keep their earlier values.
int AdapterError::errorTableLookup() {
    static const char* const op = "errorTableLookup";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_ADAPTER, op);
    recovLog3 << "\n";
    now = recov::clock().now();
    timeStamp(now, 3);
    recovLog3 << "\n";
    if (msg == nullptr) return -1;
    alert = msg->attn.alert;
    // The service processor's "reported before" bit is taken as it comes.
    causePrevReported = (cspInfo & 0x10) != 0;
    RTRACE(COMMENTS, errLoc, tod, causePrevReported ? rt::A_PREV_TRUE : rt::A_PREV_FALSE, op);
    recovLog3 << op << ": CSP info byte: Prev Reported: " << (causePrevReported ? "true" : "false")
              << "\n";
    // Bits 2-3 hold the cause and bits 0-1 the effect. For example 0x0D gives cause 3,
    // recoverable, and effect 1, checkstop, with the 0x10 bit clear. A zero field leaves the given
    // flag as it was, so an absent value is never taken for a real attention.
    const unsigned c = (cspInfo >> 2) & 3, f = cspInfo & 3;
    if (c != 0) setCauseAttn(codeAttn(c));
    if (f != 0) setEffectAttn(codeAttn(f));
    RTRACE(COMMENTS, errLoc, tod, rt::A_CAUSE_EFFECT, op, unsigned(cspInfo & 0x0C),
           unsigned(cspInfo & 0x03));
    const char* cn = causeGiven ? attnName(cause) : rt::A_NOT_GIVEN;
    const char* en = effectGiven ? attnName(effect) : rt::A_NOT_GIVEN;
    RTRACE(COMMENTS, errLoc, tod, rt::A_CAUSE, op, cn);
    RTRACE(COMMENTS, errLoc, tod, rt::A_EFFECT, op, en);
    recovLog3 << op << ": Cause: " << std::showbase << std::hex << std::internal
              << std::setfill('0') << std::setw(4) << unsigned(cspInfo & 0x0C)
              << ", Effect: " << std::setw(4) << unsigned(cspInfo & 0x03) << std::dec
              << std::noshowbase << std::setfill(' ') << "\n"
              << op << ": Cause: " << cn << "\n"
              << op << ": Effect: " << en << "\n";
    RTRACE(COMMENTS, errLoc, tod, rt::A_FILE_ID, op, msg->host.fileid);
    tod = msg->host.tod;
    RTRACE(COMMENTS, errLoc, tod, rt::A_TOD, op, static_cast<unsigned long long>(tod));
    int row = -1;
    if (alert == SMA_VNM_ERROR || alert == SMA_CSP_ERROR) {
        // The first row with the signature wins, so of two rows that share one the later is never
        // reached by this search.
        for (unsigned i = 0; i < MAX_NUM_OF_ERRORS; ++i)
            if (errTable[i].PRDsig == msg->host.prdsig) {
                row = int(i);
                break;
            }
    } else {
        // These alerts are classified by their code alone, without regard to the signature: 16
        // takes row 673, 17 takes row 674 and any other value row 675. Rows moved or inserted
        // ahead of these three would break the mapping.
        row = alert == CEC_RECOVERED ? 673 : alert == SMA_CHECKSTOP ? 674 : 675;
    }
    if (row < 0) {
        RTRACE(COMMENTS, errLoc, tod, rt::A_NOT_IN_TABLE, op);
        recovLog3 << "\n" << op << ": Error not found in table\n";
        recovLog3.flush();
        return -1;
    }
    const AdaptErr& t = errTable[row];
    RTRACE(COMMENTS, errLoc, tod, rt::A_FOUND, op, t.name, row);
    recovLog3 << "\n"
              << op << ": Error \"" << t.name << "\" found in table at index " << row << "\n";
    errMacro = t.errMacro;
    errBit = t.bit;
    name = t.name;
    PRDsig = t.PRDsig;
    logType = t.logType;
    eventID = t.eventID;
    logFloodThresh = t.logThresh;
    logIntvl = t.logIntvl;
    hotThresh = t.hotThresh;
    hotIntvl = t.hotIntvl;
    setAttnType(t.attn);
    recovLog3 << op << ": Check CSP info: Attn in Table: " << attnName(t.attn) << "\n";
    RTRACE(COMMENTS, errLoc, tod, rt::A_ATTN_IN_TABLE, op, attnName(t.attn));
    // Only given values decide: a row without a cause keeps ATTN.
    if (t.attn == attnType::ATTN) {
        // A row marked ATTN leaves the attention to the message. A row with its own attention
        // gives way only when cause and effect agree: a RECOVERABLE row becomes MP_FATAL if both
        // say MP_FATAL, but stays RECOVERABLE if the effect is CHECKSTOP.
        if (causeGiven) setAttnType(cause);
    } else if (causeGiven && effectGiven && cause == effect) {
        setAttnType(effect);
    }
    recovLog3 << op << ": Attn: " << attnName(attention) << "\n";
    RTRACE(COMMENTS, errLoc, tod, rt::A_ATTN, op, attnName(attention));
    pol = t.pol;
    fru = t.f;
    mru = t.m;
    refCode = t.refCode;
    endPointRefCode = t.endPntRefCode;
    riserRefCode = t.riserRefCode;
    index = unsigned(row);
    RTRACE(COMMENTS, errLoc, tod, rt::A_POLICY, op, policyName(pol));
    RTRACE(COMMENTS, errLoc, tod, rt::A_ALERT, op, unsigned(alert));
    recovLog3.flush();
    const uint32_t fid = msg->host.fileid;
    // File id 0 means there is no saved file to handle. This comes after the row has been copied,
    // so a failure here returns an error code from a record that is already classified.
    if (readSMAfile && fid != 0) {
        // A fatal error has its file read and then closed. A read that fails or meets the shutdown
        // returns before the close; of the close's own results only the shutdown is passed on.
        if (attention == attnType::MP_FATAL) {
            int r = getSMAfile(fid);
            if (r < 0 || r == recov::RC_SHUTDOWN) return r;
            r = closeTable(fid, errLoc);
            if (r == recov::RC_SHUTDOWN) return r;
        } else if (alert == SMA_VNM_ERROR) {
            // The file is opened and closed again without its contents being fetched. The reply
            // belongs to this function and is deleted before the result is tested, so the early
            // return does not leak it. A backup's RC_NOT_MASTER counts as success.
            MSG* reply = nullptr;
            int r = openTable(fid, errLoc, reply);
            delete reply;
            if (r != 0 && r != recov::RC_NOT_MASTER) return r;
            r = closeTable(fid, errLoc);
            if (r == recov::RC_SHUTDOWN) return r;
        }
    }
    return row;
}

int AdapterError::analyzeError() {
    static const char* const op = "analyzeError";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_ADAPTER, op);
    if (attention == attnType::RECOVERABLE) return analyzeRecoverable();
    logFloodThreshReached = false;
    loc_id_t l = errLoc.loc_id;
    // The adapter list is dealt with before logging, and a shutdown met there ends the analysis
    // without a log entry.
    if (MSSlist.inMSSlist(l)) {
        int r = processMSSlistChange(errLoc);
        if (r == recov::RC_SHUTDOWN) return r;
    }
    logError();
    RTRACE(COMMENTS, errLoc, tod,
           VNM_Glob::mpresetoption ? rt::A_MPRESET_TRUE : rt::A_MPRESET_FALSE, op);
    // Only MP_FATAL leads to a reset, and only with the option set; a checkstop ends with its log
    // entry.
    if (attention == attnType::MP_FATAL && VNM_Glob::mpresetoption) return resetAdapter();
    return 0;
}

// Counts the error in its hot window. With hotThresh 3, the first two errors are logged and go on
// to the reset step, the third and fourth are logged as hot without a reset, and from the fifth on
// hotCount is 4 and the call returns at once.
int AdapterError::analyzeRecoverable() {
    static const char* const op = "analyzeError";
    now = recov::clock().now();
    const unsigned long t = static_cast<unsigned long>(now.tv_sec);
    if (t > hotTimeIntervalExpires) {
        if (errorCount == 1) {
            hotTimeIntervalExpires = startWindow(rt::INIT_HOT, op, hotIntvl);
        } else if (hotCount > hotThresh) {
            RTRACE(COMMENTS, errLoc, tod, rt::A_SHOULD_BE_DISABLED, op);
            return 0;
        } else {
            RTRACE(COMMENTS, errLoc, tod, rt::A_HOT_EXPIRED, op);
            // The interval is in minutes, so 10 puts the end 600 seconds after t. Errors counted
            // in the old window no longer weigh on the new one.
            hotTimeIntervalExpires = t + hotIntvl * 60ul;
            hotCount = 0;
        }
        // Runs again to count this error in the window just set. Results other than the shutdown
        // are reported as 0 on this path.
        int r = analyzeRecoverable();
        return r == recov::RC_SHUTDOWN ? r : 0;
    }
    if (hotCount > hotThresh) {
        RTRACE(COMMENTS, errLoc, tod, rt::A_SHOULD_BE_DISABLED, op);
        return 0;
    }
    logFloodThreshReached = false;
    ++hotCount;
    RTRACE(COMMENTS, errLoc, tod, rt::HOT_COUNT, op, hotCount, hotThresh);
    // The hot mark is settled before the special actions, so that the
    // route task hears whether the error stays reported.
    const bool hot = hotCount >= hotThresh;
    if (hot) errorHot = true;
    // The special actions come before logging: a shutdown in any of them, or a failed oscillator
    // check, returns without a log entry.
    if (pol == policy::LINK_DOWN || pathTableSig(PRDsig)) {
        int r = processRoutingError();
        if (r == recov::RC_SHUTDOWN) return r;
    } else if (PRDsig == 0x600010) {
        int r = processMSSlistChange(errLoc);
        if (r == recov::RC_SHUTDOWN) return r;
    } else if (PRDsig == 0x600011) {
        int r = oscillatorCheck();
        if (r != 0 && r != recov::RC_NOT_MASTER) return r;
    }
    // A hot error is still logged, but its bit is not reset.
    if (hot) {
        RTRACE(COMMENTS, errLoc, tod, rt::HOT_REACHED, op);
        logError();
        if (logFloodThreshReached) RTRACE(COMMENTS, errLoc, tod, rt::A_LOG_THRESH_REACHED, op);
        return 0;
    }
    logError();
    if (logFloodThreshReached) RTRACE(COMMENTS, errLoc, tod, rt::A_LOG_THRESH_REACHED, op);
    // These policies and the path-table signatures are finished once logged, and no register is
    // touched for them.
    if (pol == policy::LINK_DOWN || pol == policy::SOFTWARE || pol == policy::uCODE ||
        pol == policy::LOGIC_ERROR || pol == policy::LOG_ONCE || pathTableSig(PRDsig))
        return 0;
    sma_register_t reg;
    getRegister(reg);
    int r = resetError(reg);
    // A backup does not perform the reset, so its RC_NOT_MASTER is no failure here.
    return r == recov::RC_NOT_MASTER ? 0 : r;
}

// Derives the register from the group and the current attention, and the mask from the bit number,
// so the lookup must have run. A recoverable error in group 32 gives 0xB3000 + 0x60 = 0xB3060.
void AdapterError::getRegister(sma_register_t& reg) {
    static const char* const op = "getRegister";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_ADAPTER, op);
    const LemGroup* g = lemGroup(errMacro);
    const attnType a = getAttnType();
    const uint32_t off = a == attnType::CHECKSTOP ? 0x50 : a == attnType::RECOVERABLE ? 0x60 : 0x70;
    // A group without a register block gives address 0: nothing to reset.
    reg.addr = (g != nullptr && g->base != 0) ? g->base + off : 0;
    // Bits are numbered from the most significant end: bit 0 is 0x8000000000000000 and bit 3 is
    // 0x1000000000000000. The test keeps the shift below 64, beyond which it would be undefined;
    // such a bit gives an empty mask.
    reg.value = errBit < 64 ? (0x8000000000000000ull >> errBit) : 0;
    RTRACE(COMMENTS, errLoc, tod, rt::A_ADDRESS, op, reg.addr);
    RTRACE(COMMENTS, errLoc, tod, rt::A_BIT_MASK, op, static_cast<unsigned long long>(reg.value));
}

// Marks a single port for link-down, MP_FATAL and checkstop errors, and the whole device for the
// rest. Returns -1 if the target was already disabled, so a caller can tell a new change from a
// repeated one.
int AdapterError::updateDeviceDB(lnk_id_t link) {
    static const char* const op = "updateDeviceDB";
    RTRACE(TRACE_NOTIFY, link, tod, rt::ENTERED_ADAPTER, op);
    loc_id_t l = link.loc_id;
    const loc_id_t& L = l;
    auto locLine = [&](const char* fmt, const loc_id_t& x, unsigned port, const char* tail) {
        // snprintf cuts an overlong line to the buffer. The finished text is then passed as an
        // argument to a fixed format, so it is not read as a format again.
        char b[128];
        std::snprintf(b, sizeof b, fmt, op, int(x.network), int(x.plane), int(x.type), int(x.frame),
                      int(x.uid), int(x.chip), int(port));
        RTRACE(COMMENTS, link, tod, "%s%s", b, tail);
    };
    if (pol == policy::LINK_DOWN || attention == attnType::MP_FATAL ||
        attention == attnType::CHECKSTOP) {
        if (devDB().getStatus(l, link.port) == ERROR_DISABLED) {
            RTRACE(COMMENTS, link, tod, rt::A_PORT_ALREADY, op);
            return -1;
        }
        locLine(rt::A_LOC_FMT, L, link.port, "\n");
        loc_id_t nbr{};
        unsigned nport = 0;
        int result = 0;
        // The neighbor is looked up for the trace and the result only. Without one the function
        // returns -1, yet the port's own status is still set below.
        int r = devDB().getNeighbor(l, link.port, nbr, nport);
        if (r != 0) {
            RTRACE(COMMENTS, link, tod, rt::A_NO_NEIGHBOR, op);
            result = -1;
        } else {
            RTRACE(COMMENTS, link, tod, rt::A_NEIGHBOR_RC, op, r);
            locLine(rt::A_NBR_FMT, nbr, nport,
                    devDB().getStatus(nbr, nport) == ERROR_DISABLED ? rt::A_NOW_DISABLED
                                                                    : rt::A_NOT_DISABLED);
        }
        // errorHot is set by analyzeRecoverable before it calls the routing step, so a link-down
        // error that has reached its threshold is stored as such and not as a plain disable.
        const status_t s =
            (pol == policy::LINK_DOWN && errorHot) ? ERROR_THRESHOLD_REACHED : ERROR_DISABLED;
        int sr = devDB().setStatus(l, link.port, s);
        return sr != 0 ? -1 : result;
    }
    if (devDB().getStatus(l) == ERROR_DISABLED) {
        RTRACE(COMMENTS, link, tod, rt::A_DEVICE_ALREADY, op);
        return -1;
    }
    devDB().setStatus(l, ERROR_DISABLED);
    // The status is read back so that the trace shows whether the change took effect; the return
    // value is 0 either way.
    locLine(rt::A_LOC_FMT, L, link.port,
            devDB().getStatus(l) == ERROR_DISABLED ? rt::A_NOW_DISABLED : rt::A_NOT_DISABLED);
    return 0;
}

void AdapterError::printTitle() const { Error::printTitle(); }

void AdapterError::print() const {
    recovLog << "Time                     Error Name               PRD signature      Count    "
                "Log Threshold\n";
    // A field width applies to the next item only, while hex and the base prefix persist, so they
    // are switched off again before the count.
    recovLog << long(now.tv_sec) << std::setw(32) << name << std::showbase << std::hex
             << std::setw(16) << PRDsig << std::dec << std::noshowbase << std::setw(8) << errorCount
             << std::setw(8) << logThresh << "/" << logIntvl << intervalLabel(logIntvl) << "\n";
    recovLog << "\n\tAttention   Alert Type   Policy          FRU           MRU\n";
    recovLog << attnName(attention) << std::showbase << std::hex << std::setw(8) << alert
             << std::dec << std::noshowbase << "\t" << policyName(pol) << "\t" << fruName(fru)
             << "\t   " << mruName(mru) << "\n\n";
    recovLog.flush();
}

// Works from the message passed in, because createAdaptError calls it before the record's own
// fields are filled. errLoc must already be set for the trace lines.
void AdapterError::printSMAattn_MSG(CSP_ASYNC_MSG* a) {
    static const char* const op = "printSMAattn_MSG";
    const CSP_ATTN& p = a->attn;
    const CSP_ATTN_HOST& h = a->host;
    // Decides how two fields are labelled: for alerts 2 and 3 smaid is one chip's id, for others
    // it is the set of implicated adapters, and prdchip is shown as an internal signature.
    const bool adapterAlert = p.alert == SMA_VNM_ERROR || p.alert == SMA_CSP_ERROR;
    RTRACE(COMMENTS, errLoc, tod, rt::A_ATTN_DUMP, unsigned(p.status), unsigned(p.type),
           unsigned(h.seqnum), unsigned(p.event), unsigned(p.alert), unsigned(p.selectmode),
           unsigned(p.datasize), unsigned(p.cspinfo));
    RTRACE(COMMENTS, errLoc, tod, adapterAlert ? rt::A_ATTN_DUMP_SMA : rt::A_ATTN_DUMP_CEC, h.smaid,
           h.prdchip, h.prdsig, h.fileid, static_cast<unsigned long long>(h.tod));
    (void)op;
    // The width includes the "0x", so hx(6, 0x1F) gives 0x001F; a longer value is not cut. The
    // wide parameter makes byte fields print as numbers and not as characters, and the local
    // stream leaves the log's own format settings alone.
    auto hx = [](unsigned w, unsigned long long v) {
        std::ostringstream o;
        o << "0x" << std::hex << std::setfill('0') << std::setw(int(w) - 2) << v;
        return o.str();
    };
    recovLog3 << "\nStatus: " << hx(4, p.status) << "\tType: " << hx(4, p.type) << "\n"
              << "Sequence #: " << hx(6, h.seqnum) << "\tEvent: " << hx(4, p.event) << "\n"
              << "Alert: " << hx(4, p.alert) << "\n\n"
              << "Select Mode: " << hx(4, p.selectmode) << "\n"
              << "Data size: " << hx(4, p.datasize) << "\n"
              << "CSP Info: " << hx(4, p.cspinfo) << "\n"
              << (adapterAlert ? "Chip ID: " : "SMAs Implicated: ") << hx(10, h.smaid) << "\n"
              << (adapterAlert ? "PRD Chip ID: " : "Internal PRD Error Signature: ")
              << hx(10, h.prdchip) << "\n"
              << "PRD Error Signature: " << hx(10, h.prdsig) << "\n"
              << "File ID: " << hx(10, h.fileid) << "\n"
              << "TOD: " << hx(18, h.tod) << "\n";
    recovLog3.flush();
}
