// The "Switch Err" event-log entries of switch-chip errors: the decision
// (log and log-flood windows) and the entry with its data blocks.
#include <cstdio>
#include <memory>

#include "SwitchError.h"
#include "fabricmap/devicedb.h"
#include "quill/eventlog.h"
#include "recov_base.h"
#include "recov_texts.h"

namespace rt = recov_text;

namespace {

// Pads to at least eight hex digits; a larger code prints in full, up to sixteen.
std::string code(const FRU_loc_id_t& f) {
    char b[32];
    std::snprintf(b, sizeof b, "%08llx", static_cast<unsigned long long>(f.extRefCode()));
    return b;
}

// Address 0x00B with value 1 becomes "00b:00000001 ". The trailing space separates the entries
// when dumps are joined.
std::string regText(const frs_register_t& r) {
    char b[24];
    std::snprintf(b, sizeof b, "%03x:%08x ", r.addr, r.value);
    return b;
}

}  // namespace

// Needs errorTableLookup to have run, since both values come from the object and not from the
// chip. The second value follows without an address of its own.
std::string SwitchError::capturePart() const {
    char b[40];
    std::snprintf(b, sizeof b, "003:%08x %08x ", FECreg, SECreg);
    return b;
}

// Decides whether this occurrence gets a log entry. The outer log-flood window caps how many
// entries are written, and the inner log window counts occurrences. An expired window is renewed
// and the occurrence offered again by recursion, so it can pass through up to two renewals before
// being counted. A return of 0 does not prove that an entry was written.
int SwitchError::logError() {
    static const char* const op = "logError";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_SWITCH, op);
    now = recov::clock().now();
    const unsigned long t = static_cast<unsigned long>(now.tv_sec);
    // The re-offers' results are dropped, except the shutdown.
    auto reoffer = [&] {
        // After a renewal a failed entry therefore reaches analyzeError as 0 and is not traced
        // there as a failed step.
        int r = logError();
        return r == recov::RC_SHUTDOWN ? r : 0;
    };
    if (t > logFloodTimeIntervalExpires) {
        if (errorCount == 1) {
            logFloodTimeIntervalExpires = startWindow(rt::INIT_LOG_FLOOD, op, logFloodIntvl);
        } else {
            RTRACE(COMMENTS, errLoc, tod, rt::LOG_FLOOD_EXPIRED, op);
            logFloodTimeIntervalExpires = t + logFloodIntvl * 60ul;
            logFloodCount = 0;
            logFloodThreshReached = false;
        }
        return reoffer();
    }
    // With a threshold of 3, counts 0, 1 and 2 pass and the fourth entry is held back. The
    // comparison is unsigned, so a threshold of 0 would wrap and cap nothing; the table's values
    // start at 1.
    if (logFloodCount > logFloodThresh - 1u) {
        logFloodThreshReached = true;
        RTRACE(COMMENTS, errLoc, tod, rt::LOG_FLOOD_REACHED, op);
        return 0;
    }
    if (t > logTimeIntervalExpires) {
        if (errorCount == 1) {
            logTimeIntervalExpires = startWindow(rt::INIT_LOG_WINDOW, op, logIntvl);
        } else {
            RTRACE(COMMENTS, errLoc, tod, rt::LOG_EXPIRED, op);
            // The interval is in minutes and the expiry in seconds. Only the inner count restarts
            // here; the flood count belongs to the outer window and goes on.
            logTimeIntervalExpires = t + logIntvl * 60ul;
            logCount = 0;
        }
        return reoffer();
    }
    ++logCount;
    RTRACE(COMMENTS, errLoc, tod, rt::LOG_COUNT, op, logCount, logThresh);
    const bool soft = pol == policy::SOFTWARE || pol == policy::uCODE;
    // A backup reads no registers: its entry holds what needs no hardware.
    auto usable = [](int r) { return r == 0 || r == recov::RC_NOT_MASTER; };
    if (logCount >= logThresh) {
        RTRACE(COMMENTS, errLoc, tod, rt::LOG_THRESHOLD, op);
        std::string data;
        int r = soft ? getExtSoftwareData(data) : getExtHardwareData(data);
        if (!usable(r)) return r;
        r = logSwitchError(data);
        if (r != 0) return r;
        // Hardware-type counts restart after an entry, while SOFTWARE and uCODE counts stay at the
        // threshold, so each further occurrence in the window is logged until the flood cap stops
        // it. With logThresh 3 that means occurrences 3, 4, 5 and so on.
        if (!soft) logCount = 0;
        RTRACE(COMMENTS, errLoc, tod, rt::LOG_FLOOD_COUNT_NL, op, logFloodCount, logFloodThresh);
        RTRACE(COMMENTS, errLoc, tod, rt::LOG_COUNT, op, logCount, logThresh);
        return 0;
    }
    // The first occurrence of a serious policy is logged without waiting for the threshold; other
    // policies wait. For HARDWARE with logThresh 3, occurrences 1 and 3 are logged, and because
    // the count restarts, 4 and 6 as well, as long as the flood cap allows.
    if (errorCount == 1 || logCount == 1) {
        const bool hard =
            pol == policy::HARDWARE || pol == policy::LOGIC_ERROR || pol == policy::LINK_DOWN;
        if (!hard && !soft) return 0;
        std::string data;
        int r = soft ? getExtSoftwareData(data) : getExtHardwareData(data);
        if (!usable(r)) return r;
        return logSwitchError(data);
    }
    return 0;
}

// Builds both data blocks and writes the entry. Those strings are locals because the entry's
// constructor receives raw pointers into them.
int SwitchError::logSwitchError(std::string extData) {
    static const char* const op = "logSwitchError";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_SWITCH, op);
    std::string primary = getPrimaryDataBlock();
    std::string secondary = getSecondaryDataBlock();
    now = recov::clock().now();
    try {
        SNSwtHWErrLog entry(static_cast<unsigned char>(logType & 0xFF),
                            static_cast<unsigned short>(eventID & 0xFFFF), 256, getLongExtRefCode(),
                            rt::EVENT_NAME, reinterpret_cast<const unsigned char*>(primary.data()),
                            static_cast<unsigned>(primary.size()), 2, int(extData.size()), 17,
                            extData.data(), int(secondary.size()), 18, secondary.data());
    } catch (int e) {
        RTRACE(COMMENTS, errLoc, tod, rt::LOG_EXCEPTION, op, e);
        // A thrown code comes back negated. The flood count has not been raised at this point, so
        // a failed entry does not use up the cap.
        return -e;
    }
    ++logFloodCount;
    RTRACE(COMMENTS, errLoc, tod, rt::LOG_FLOOD_COUNT, op, logFloodCount, logFloodThresh);
    return 0;
}

// Appends the registers at addrs to out as text. A failed read adds no register text, but the
// capture part is still appended when asked for, and the read's result is returned for the caller
// to judge. countText is used as a format and must accept one int.
int SwitchError::readGroup(const std::vector<unsigned>& addrs, const char* countText, bool fecPart,
                           std::string& out, const char* op) {
    std::string text;
    SwJtagRead_MSG* reply = nullptr;
    int r = readRegister(addrs, reply, errLoc);
    if (r == 0 && reply != nullptr) {
        const unsigned chip = errLoc.loc_id.chip;
        const auto& list = reply->regvals[chip < 8 ? chip : 0];
        if (list.empty()) {
            RTRACE(HARDWARE_ERR, errLoc, tod, countText, 0);
        } else {
            size_t n = list.size();
            // The smaller of the reported count and the list size is used, so a larger regcnt
            // can't run past the list.
            if (reply->dca.regcnt < n) n = reply->dca.regcnt;
            for (size_t i = 0; i < n; ++i) text += regText(list[i]);
        }
    }
    // The reply is owned here and released on failed reads too; deleting a null pointer does
    // nothing.
    delete reply;
    // The capture registers need no read: a backup's dump holds them alone.
    if (fecPart) text += capturePart();
    (void)op;
    out += text;
    return r;
}

// Collects three register groups into one dump. Only a shutdown stops it early: another failure in
// the first two groups leaves their registers out, and the result returned is that of the last
// group.
int SwitchError::getExtHardwareData(std::string& out) {
    static const char* const op = "getExtHardwareData";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_SWITCH, op);
    out.clear();
    const std::vector<unsigned> g1 = {0x00B, 0x00C, 0x00D, 0x00E, 0x013, 0x014, 0x015, 0x016,
                                      0x017, 0x018, 0x019, 0x037, 0x038, 0x039, 0x03A};
    std::vector<unsigned> g2, g3;
    for (unsigned a = 0x0B0; a <= 0x0BF; ++a) g2.push_back(a);
    for (unsigned a = 0x104; a <= 0x113; ++a) g3.push_back(a);
    int r = 0;
    std::string part;
    r = readGroup(g1, rt::REG_COUNT_15A, false, part, op);
    if (r == recov::RC_SHUTDOWN) return r;
    RTRACE(HARDWARE_ERR, errLoc, tod, rt::LINE_S, part.c_str());
    out += part;
    // readGroup appends, so without clearing, the previous group would appear twice in out.
    part.clear();
    r = readGroup(g2, rt::REG_COUNT_15B, false, part, op);
    if (r == recov::RC_SHUTDOWN) return r;
    RTRACE(HARDWARE_ERR, errLoc, tod, rt::LINE_S, part.c_str());
    out += part;
    part.clear();
    r = readGroup(g3, rt::REG_COUNT_16, true, part, op);
    RTRACE(HARDWARE_ERR, errLoc, tod, rt::LINE_S, part.c_str());
    out += part;
    return r;
}

int SwitchError::getExtSoftwareData(std::string& out) {
    static const char* const op = "getExtSoftwareData";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_SWITCH, op);
    out.clear();
    now = recov::clock().now();
    int r = readGroup({0x01E, 0x01F, 0x02A, 0x090, 0x091}, rt::REG_COUNT_5, true, out, op);
    RTRACE(COMMENTS, errLoc, tod, rt::SECONDARY, op, out.c_str());
    RTRACE(COMMENTS, errLoc, tod, rt::SECONDARY_SIZE, op, int(out.size()));
    return r;
}

// Builds the text naming the devices at the far end of the link and the risers between. logType 32
// marks rows tied to one port, so one neighbor is looked up; the other rows concern the whole
// chip, so all eight ports are walked.
std::string SwitchError::getPrimaryDataBlock() {
    static const char* const op = "getPrimaryDataBlock";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_SWITCH, op);
    std::string text = "refcodeExt_endptDevs=";
    auto traceNeighbor = [&](const loc_id_t& n, unsigned np) {
        RTRACE(COMMENTS, errLoc, tod, rt::NEIGHBOR, op, int(n.network), int(n.plane), int(n.type),
               int(n.frame), int(n.uid), int(n.chip), int(np));
    };
    if (logType == 32) {
        loc_id_t me = errLoc.loc_id, n{};
        unsigned np = 0;
        devDB().getNeighbor(me, errLoc.port, n, np);
        traceNeighbor(n, np);
        FRU_loc_id_t E{}, R1{}, R2{};
        const lnk_id_t far{n, np};
        // An all-zero location means no neighbor was found, so the type alone is not enough. An
        // adapter contributes only the riser on this side of the link.
        if (n.type == SMA && n.to_u32() != 0) {
            getExtRefCodeLoc(E, far, ELA::deviceType::ADAPTER);
            getExtRefCodeLoc(R1, errLoc, ELA::deviceType::RISER);
            text += code(E) + "\nrefcodeExt_riserDevs=" + code(R1) + "\n";
        } else if (n.to_u32() != 0 && (n.type == NSB || n.type == ISB)) {
            getExtRefCodeLoc(E, far, ELA::deviceType::SWITCH);
            // Only ports 0-3 have riser codes looked up, one for each end; for higher ports R1 and
            // R2 are printed as initialized.
            if (errLoc.port <= 3) {
                getExtRefCodeLoc(R1, errLoc, ELA::deviceType::RISER);
                getExtRefCodeLoc(R2, far, ELA::deviceType::RISER);
            }
            text += code(E) + "\nrefcodeExt_riserDevs=" + code(R1) + "," + code(R2) + "\n";
        } else {
            text += code(E) + "\nrefcodeExt_riserDevs=";
        }
    } else {
        FRU_loc_id_t E{};
        loc_id_t n{};
        unsigned np = 0;
        for (unsigned p = 0; p < 8; ++p) {
            loc_id_t me = errLoc.loc_id;
            devDB().getNeighbor(me, p, n, np);
            traceNeighbor(n, np);
            const lnk_id_t far{n, np};
            if (n.to_u32() != 0 && n.type == SMA)
                getExtRefCodeLoc(E, far, ELA::deviceType::ADAPTER);
            else if (n.to_u32() != 0 && (n.type == NSB || n.type == ISB))
                getExtRefCodeLoc(E, far, ELA::deviceType::SWITCH);
            text += code(E);
        }
        text += "\nrefcodeExt_riserDevs=";
        for (int i = 0; i < 8; ++i) {
            if (errLoc.port <= 3) {
                FRU_loc_id_t R1{}, R2{};
                getExtRefCodeLoc(R1, errLoc, ELA::deviceType::RISER);
                getExtRefCodeLoc(R2, lnk_id_t{n, np}, ELA::deviceType::RISER);
                text += code(R1) + "," + code(R2);
            }
            text += i < 7 ? "," : "\n";
        }
    }
    text += "serviceClass=S\nsnapVNList=N/A";
    RTRACE(COMMENTS, errLoc, tod, rt::PRIMARY_BLOCK, op, text.c_str());
    return text;
}

std::string SwitchError::getSecondaryDataBlock() {
    static const char* const op = "getSecondaryDataBlock";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_SWITCH, op);
    char b[64];
    std::string text = "Error Name: " + name + "\n";
    std::snprintf(b, sizeof b, "FEC: %08x\n", FECreg);
    text += b;
    // Repeats the address arithmetic of errorTableLookup and must change together with it: index 7
    // gives 4 + 7 / 4 = 5, and index 24 or higher gives 10.
    const unsigned secAddr = index <= 23 ? 4 + index / 4 : 10;
    std::snprintf(b, sizeof b, "SEC 0x%03x: %08x\n", secAddr, SECreg);
    text += b;
    std::snprintf(b, sizeof b, "TOD: %016llx\n", tod);
    text += b;
    // The hot line takes precedence, so at most one of the two threshold lines appears.
    if (errorHot)
        text += "Hot Error Threshold reached.\n";
    else if (logFloodThreshReached)
        text += "Log Flooding Threshold reached!\n";
    text += std::string("Policy: ") + policyName(pol) + "\n";
    loc_id_t me = errLoc.loc_id;
    std::snprintf(b, sizeof b, "Device DB status: %x\n", unsigned(devDB().getStatus(me)));
    text += b;
    RTRACE(COMMENTS, errLoc, tod, rt::SECONDARY_BLOCK, op, text.c_str());
    return text;
}
