// The "Adaptr Err" event-log entries of adapter errors: the decision (log
// and log-flood windows, threshold, first occurrence, second entry) and the
// entry with its primary and secondary data blocks.
#include <cstdio>
#include <list>

#include "AdapterError.h"
#include "fabricmap/devicedb.h"
#include "quill/eventlog.h"
#include "recov_base.h"
#include "recov_texts.h"

namespace rt = recov_text;

namespace {

std::string code(const FRU_loc_id_t& f) {
    char b[32];
    std::snprintf(b, sizeof b, "%08llx", static_cast<unsigned long long>(f.extRefCode()));
    return b;
}

// width is a minimum: hex(0x1a, 4) gives 001a, and a longer value is written in full. A 64-bit
// value takes 16 digits at most, so b has room at the widths used here.
std::string hex(unsigned long long v, int width) {
    char b[40];
    std::snprintf(b, sizeof b, "%0*llx", width, v);
    return b;
}

// The enum's value is the index, so the names must stay in the enum's order. A value past the end
// gives an empty string.
const char* endPointName(endPointRefcode e) {
    static const char* const n[] = {"NA_RCEP", "ALL_CEC_LINKS", "ALL_CHIP_LINKS", "LINK"};
    auto i = static_cast<unsigned>(e);
    return i < 4 ? n[i] : "";
}

}  // namespace

// Constructing the SNSwtHWErrLog object makes the entry; the object is not used further. The event
// id is cut to its low 16 bits, so 0xBB600030 goes in as 0x0030. A thrown int becomes -1, on which
// logError leaves its flood count alone; an exception of another type passes through.
int AdapterError::makeEntry(unsigned flags, const std::string& primary,
                            const std::string& secondary, const char* op) {
    try {
        SNSwtHWErrLog entry(
            static_cast<unsigned char>(logType & 0xFF),
            static_cast<unsigned short>(eventID & 0xFFFF), flags, getLongExtRefCode(),
            rt::A_EVENT_NAME, reinterpret_cast<const unsigned char*>(primary.data()),
            static_cast<unsigned>(primary.size()), 1, int(secondary.size()), 17, secondary.data());
    } catch (int e) {
        // Traced as a failure of our own; it does not use up the cap.
        RTRACE(SOFTWARE_ERR, errLoc, tod, rt::A_LOG_EXCEPTION, op, e);
        return -1;
    }
    return 0;
}

// Checks the flood window, then the log window. One that has run out is opened anew and the method
// calls itself, so the checks start over with it open. Within a log window, the first error and
// the one that brings logCount to logThresh can make an entry: with a threshold of 3, errors 1 and
// 3 can, 2 and 4 cannot.
int AdapterError::logError() {
    static const char* const op = "logError";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_ADAPTER, op);
    // An error to be ignored makes no entry.
    if (pol == policy::IGNORE) {
        RTRACE(COMMENTS, errLoc, tod, rt::A_IGNORE_NO_ENTRY, op);
        return 0;
    }
    now = recov::clock().now();
    const unsigned long t = static_cast<unsigned long>(now.tv_sec);
    if (t > logFloodTimeIntervalExpires) {
        if (errorCount == 1) {
            logFloodTimeIntervalExpires = startWindow(rt::A_INIT_LOG_FLOOD, op, logFloodIntvl);
        } else {
            RTRACE(COMMENTS, errLoc, tod, rt::A_LOG_FLOOD_EXPIRED, op);
            // The interval is in minutes and t in seconds: 10 lets the window run 600 seconds from
            // now.
            logFloodTimeIntervalExpires = t + logFloodIntvl * 60ul;
            logFloodCount = 0;
        }
        return logError();
    }
    // With a threshold of 5, counts 0 to 4 pass and 5 stops. An error stopped here returns before
    // logCount is raised, so it does not bring the log threshold closer.
    if (logFloodCount > logFloodThresh - 1u) {
        RTRACE(COMMENTS, errLoc, tod, rt::A_LOG_FLOOD_REACHED, op);
        return 0;
    }
    if (t > logTimeIntervalExpires) {
        if (errorCount == 1) {
            logTimeIntervalExpires = startWindow(rt::INIT_LOG_WINDOW, op, logIntvl);
        } else {
            RTRACE(COMMENTS, errLoc, tod, rt::A_LOG_EXPIRED, op);
            logTimeIntervalExpires = t + logIntvl * 60ul;
            // Starting from 0, the repeated call raises logCount to 1, so the first error of a new
            // window can be logged although errorCount is higher.
            logCount = 0;
        }
        return logError();
    }
    // Raised after both window checks, so the repeated calls do not count one error twice.
    ++logCount;
    RTRACE(COMMENTS, errLoc, tod, rt::LOG_FLOOD_COUNT_NL, op, logFloodCount, logFloodThresh);
    RTRACE(COMMENTS, errLoc, tod, rt::LOG_COUNT, op, logCount, logThresh);
    auto counts = [&] {
        RTRACE(COMMENTS, errLoc, tod, rt::LOG_FLOOD_COUNT_NL, op, logFloodCount, logFloodThresh);
        RTRACE(COMMENTS, errLoc, tod, rt::LOG_COUNT, op, logCount, logThresh);
        RTRACE(COMMENTS, errLoc, tod, rt::A_COUNT, op, errorCount);
    };
    const unsigned flags = eventID == 0xBB600030u ? 0 : 256;
    // Tested for equality, so errors beyond the threshold do not repeat this entry within the
    // window. With a threshold of 1 the first error ends here and the branch below is not reached.
    if (logCount == logThresh) {
        RTRACE(COMMENTS, errLoc, tod, rt::A_LOG_THRESHOLD, op);
        // Set before the secondary block is built, because that block reads it for its threshold
        // line.
        logFloodThreshReached = true;
        std::string primary = getPrimaryDataBlock();
        RTRACE(COMMENTS, errLoc, tod, rt::A_PRIMARY, op, primary.c_str(), int(primary.size()));
        std::string secondary = getSecondaryDataBlock();
        now = recov::clock().now();
        if (makeEntry(flags, primary, secondary, op) == 0) ++logFloodCount;
        counts();
        return 0;
    }
    if (errorCount == 1 || logCount == 1) {
        std::string primary, secondary;
        if (pol == policy::HARDWARE || pol == policy::LOGIC_ERROR || pol == policy::LINK_DOWN ||
            pol == policy::SOFTWARE || pol == policy::uCODE) {
            primary = getPrimaryDataBlock();
            RTRACE(COMMENTS, errLoc, tod, rt::A_PRIMARY, op, primary.c_str(), int(primary.size()));
            secondary = getSecondaryDataBlock();
            now = recov::clock().now();
            if (makeEntry(flags, primary, secondary, op) == 0) ++logFloodCount;
        }
        const bool adapterAlert = alert == SMA_VNM_ERROR || alert == SMA_CSP_ERROR;
        // An adapter alert gets a second entry when its cause and effect form one of these three
        // pairs, such as a recoverable cause with a checkstop effect. This entry is not added to
        // logFloodCount, so an error with two entries counts once.
        if (adapterAlert && causeGiven && effectGiven &&
            ((cause == attnType::MP_FATAL && effect == attnType::CHECKSTOP) ||
             (cause == attnType::RECOVERABLE && effect == attnType::CHECKSTOP) ||
             (cause == attnType::RECOVERABLE && effect == attnType::MP_FATAL)))
            makeEntry(256, primary, secondary, op);
        counts();
        return 0;
    }
    return 0;
}

// Device codes appear for logType 64 alone. The end-point part and the riser part are chosen
// independently, so both, one or neither may be present; other log types get just the service
// class and snap lines.
std::string AdapterError::getPrimaryDataBlock() {
    static const char* const op = "getPrimaryDataBlock";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_ADAPTER, op);
    RTRACE(COMMENTS, errLoc, tod, rt::A_LOG_TYPE, op, logType);
    RTRACE(COMMENTS, errLoc, tod, rt::A_END_PT, op, endPointName(endPointRefCode));
    std::string text;
    if (logType == 64) {
        lnk_id_t cur = errLoc;
        auto traceLoc = [&](const char* fmt, const loc_id_t& l, unsigned port) {
            RTRACE(COMMENTS, errLoc, tod, fmt, op, int(l.network), int(l.plane), int(l.type),
                   int(l.frame), int(l.uid), int(l.chip), int(port));
        };
        // The neighbour of a port, as a code of the given kind; the
        // neighbour stays where it was when the link table has no entry.
        lnk_id_t nbr{};
        auto neighbour = [&](unsigned port, ELA::deviceType kind, const char* locFmt) {
            loc_id_t l = cur.loc_id;
            loc_id_t n = nbr.loc_id;
            unsigned np = nbr.port;
            int r = devDB().getNeighbor(l, port, n, np);
            if (r == 0) nbr = lnk_id_t{n, np};
            RTRACE(COMMENTS, errLoc, tod, rt::A_GETNEIGHBOR_RC, op, r);
            traceLoc(locFmt, cur.loc_id, cur.port);
            traceLoc(rt::A_NEIGHBOR_LOC, nbr.loc_id, nbr.port);
            FRU_loc_id_t f{};
            getExtRefCodeLoc(f, nbr, kind);
            return code(f);
        };
        std::list<lnk_id_t> links;
        // The list serves both switches and is emptied first, so the riser part does not inherit
        // the adapters of the end-point part.
        auto cecLinks = [&] {
            links.clear();
            devDB().getCECsma(cur.loc_id, links);
            RTRACE(COMMENTS, errLoc, tod, rt::A_NUM_ADAPTERS, op, int(links.size()));
        };
        switch (endPointRefCode) {
            case endPointRefcode::ALL_CEC_LINKS: {
                text += "refcodeExt_endptDevs=";
                cecLinks();
                size_t k = 0;
                for (const auto& x : links) {
                    cur = x;
                    text += neighbour(0, ELA::deviceType::SWITCH, rt::A_LOCATION_TRC);
                    text += ",";
                    text += neighbour(1, ELA::deviceType::ADAPTER, rt::A_LOCATION_TRC);
                    // k counts finished adapters: with two of them, a comma follows the first pair
                    // of codes and a line feed the second, which puts four codes on the line.
                    text += ++k < links.size() ? "," : "\n";
                }
                break;
            }
            case endPointRefcode::ALL_CHIP_LINKS:
                text += "refcodeExt_endptDevs=";
                text += neighbour(0, ELA::deviceType::SWITCH, rt::A_LOCATION_HEXFRAME);
                text += ",";
                text += neighbour(1, ELA::deviceType::ADAPTER, rt::A_LOCATION_TRC);
                text += "\n";
                break;
            case endPointRefcode::LINK:
                RTRACE(COMMENTS, errLoc, tod, rt::A_IN_LINK, op);
                text += "refcodeExt_endptDevs=";
                // The error's own port is looked up here, whereas the chip-wide case above asks
                // for ports 0 and 1.
                text += neighbour(cur.port, ELA::deviceType::SWITCH, rt::A_LOCATION_TRC);
                text += "\n";
                break;
            default:
                break;
        }
        switch (riserRefCode) {
            case riserRefcode::ALL_CEC_RISERCARDS: {
                text += "refcodeExt_riserDevs=";
                cecLinks();
                size_t k = 0;
                for (const auto& x : links) {
                    cur = x;
                    text += neighbour(0, ELA::deviceType::RISER, rt::A_LOCATION_TRC);
                    text += ++k < links.size() ? "," : "\n";
                }
                break;
            }
            case riserRefcode::RISERCARD:
                text += "refcodeExt_riserDevs=";
                text += neighbour(0, ELA::deviceType::RISER, rt::A_LOCATION_TRC);
                text += "\n";
                break;
            default:
                break;
        }
    }
    // SMA_CSP_ERROR gets N/A here, although the secondary block and the second entry in logError
    // treat it like SMA_VNM_ERROR.
    text += alert == SMA_VNM_ERROR ? "serviceClass=S\n" : "serviceClass=N/A\n";
    text += "snapVNList=N/A\n";
    RTRACE(COMMENTS, errLoc, tod, rt::A_PRIMARY_BLOCK, op, text.c_str(), int(text.size()));
    return text;
}

// smaId and prdChip are labelled by the alert: as chip ids for the two adapter alerts, otherwise
// as the implicated SMAs and an internal error signature. A reader of the entry has to go by the
// label, not the position.
std::string AdapterError::getSecondaryDataBlock() {
    static const char* const op = "getSecondaryDataBlock";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_ADAPTER, op);
    const bool adapterAlert = alert == SMA_VNM_ERROR || alert == SMA_CSP_ERROR;
    std::string s;
    s += "Error Name: " + name + "\n";
    s += std::string("LEM: ") + lemName(errMacro) + "\n";
    RTRACE(COMMENTS, errLoc, tod, rt::A_LEM_EQ, op, lemName(errMacro));
    s += "bit: " + std::to_string(errBit) + "\n";
    RTRACE(COMMENTS, errLoc, tod, rt::A_BIT_EQ, op, int(errBit));
    s += "TOD: " + hex(tod, 16) + "\n";
    RTRACE(COMMENTS, errLoc, tod, rt::A_TOD_EQ, op, static_cast<long long>(tod));
    s += "CSP Event Info: " + hex(cspInfo, 4) + "\n";
    RTRACE(COMMENTS, errLoc, tod, rt::A_CSP_INFO_EQ, op, unsigned(cspInfo));
    s += std::string(adapterAlert ? "Chip ID: " : "SMAs Implicated: ") + hex(smaId, 10) + "\n";
    RTRACE(COMMENTS, errLoc, tod, adapterAlert ? rt::A_CHIP_ID_EQ : rt::A_SMAS_EQ, op, smaId);
    s += std::string(adapterAlert ? "PRD Chip ID: " : "Internal PRD Error Signature: ") +
         hex(prdChip, 10) + "\n";
    RTRACE(COMMENTS, errLoc, tod, adapterAlert ? rt::A_PRD_CHIP_EQ : rt::A_INTERNAL_SIG_EQ, op,
           prdChip);
    s += "PRD-VNM Signature: " + hex(attnSig, 10) + "\n";
    RTRACE(COMMENTS, errLoc, tod, rt::A_PRD_SIG_EQ, op, attnSig);
    // At most one of the two lines is written; a hot error hides the log threshold.
    if (errorHot)
        s += "Hot Error Threshold reached.\n";
    else if (logFloodThreshReached)
        s += "Log Flooding Threshold reached!\n";
    s += std::string("Policy: ") + policyName(pol) + "\n";
    loc_id_t l = errLoc.loc_id;
    // Looked up now, so the text shows the device's status when the entry is made, not when the
    // error occurred.
    const status_t st = devDB().getStatus(l);
    if (st == ERROR_DISABLED)
        s += "Device DB status: ERROR_DISABLED\n";
    else
        s += "Device DB status: " + std::to_string(int(st)) + "\n";
    return s;
}
