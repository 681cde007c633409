/*
 * Works out where an error's replaceable part is, starts the time windows for its counts, and
 * prints it as a row of the error listing. Both public ways to a part location run through
 * computeFru, which takes its fields from the link and, for an adapter, from the device database.
 * The window and listing code reads the error's stored time in `now`, so that must be set first.
 */
#include "Error.h"

#include <iomanip>

#include "fabricmap/devicedb.h"
#include "recov_base.h"
#include "recov_texts.h"

namespace rt = recov_text;

// A value beyond the eight names gives an empty string instead of a read past the table.
const char* policyName(policy p) {
    unsigned v = unsigned(p);
    return v < 8 ? rt::POLICY_NAMES[v] : "";
}

Error::Error(std::string n, unsigned logThreshold, unsigned logInterval, unsigned hotThreshold,
             unsigned hotInterval, policy p)
    : name(std::move(n)),
      logThresh(logThreshold),
      logIntvl(logInterval),
      hotThresh(hotThreshold),
      hotIntvl(hotInterval),
      pol(p) {}

// Ports 0 and 1 use the first table and higher ports the second: chip 4 gives riser 16 on port 0
// and 15 on port 2. A chip above 7 gives 0.
unsigned Error::getRiser(unsigned long long chip, unsigned long long port) {
    static const char* const op = "getRiser";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_ERROR, op);
    static const unsigned low[8] = {10, 6, 14, 2, 16, 4, 12, 8};
    static const unsigned high[8] = {9, 5, 13, 1, 15, 3, 11, 7};
    unsigned r = 0;
    if (chip < 8) r = port < 2 ? low[chip] : high[chip];
    RTRACE(COMMENTS, errLoc, tod, rt::RISER, op, int(r));
    return r;
}

// Fills `out` only, so that the caller decides whether the error's own location changes.
void Error::computeFru(FRU_loc_id_t& out, lnk_id_t link, ELA::deviceType kind, const char* op) {
    RTRACE(TRACE_NOTIFY, link, tod, rt::ENTERED_ERROR, op);
    const loc_id_t& l = link.loc_id;
    out.plane = l.plane;
    out.network = l.network;
    out.frame = l.frame;
    out.cage = l.uid;
    const bool sw = kind == ELA::deviceType::SWITCH || kind == ELA::deviceType::RISER;
    out.cage_type = unsigned(sw ? ELA::cageType::SWITCH_CG : ELA::cageType::CEC);
    out.type = unsigned(kind);
    // A riser is written as chip 1, but its card still comes from the link's real chip. For an
    // adapter, chips 0, 1, 4 and 5 are on card 1 and the others on card 2.
    out.chip = kind == ELA::deviceType::RISER ? 1 : l.chip;
    if (kind == ELA::deviceType::SWITCH)
        out.card = 1;
    else if (kind == ELA::deviceType::RISER)
        out.card = getRiser(l.chip, link.port) & 0xF;  // riser 16 is written as card 0
    else
        out.card = (out.chip == 0 || out.chip == 1 || out.chip == 4 || out.chip == 5) ? 1 : 2;
    if (kind == ELA::deviceType::RISER) {
        out.port = link.port & 1;
    } else if (kind == ELA::deviceType::ADAPTER) {
        // An adapter's port field does not hold its port number: it is 1 when the neighbor is an
        // SMA with a nonzero location, and 0 otherwise.
        DeviceDB db;
        loc_id_t me = l, far{};
        unsigned fport = 0;
        db.getNeighbor(me, link.port, far, fport);
        out.port = far.type == SMA && far.to_u32() != 0 ? 1 : 0;
    } else {
        out.port = link.port & 0xF;
    }
    RTRACE(COMMENTS, link, tod, rt::FRU_LOC, op, (long long)out.frame, (long long)out.cage,
           int(out.cage_type), int(out.type), (long long)out.card, (long long)out.chip,
           (long long)out.port);
}

void Error::setExtRefCodeLoc(lnk_id_t link, ELA::deviceType kind) {
    FRU_loc_id_t f{};
    computeFru(f, link, kind, "setExtRefCodeLoc");
    fruLocID = f;
}

void Error::getExtRefCodeLoc(FRU_loc_id_t& out, lnk_id_t link, ELA::deviceType kind) {
    computeFru(out, link, kind, "getExtRefCodeLoc");
}

// The bounds are in minutes: 59 is still minutes, 60 is the first hour value and 1440 the first
// day value.
const char* intervalLabel(unsigned minutes) {
    if (minutes <= 59) return " (min.)\t";
    if (minutes <= 1439) return " (hour)\t";
    return " (day)\t";
}

// Works in whole seconds: at second 1000, five minutes end at 1300 with 300 remaining. The caller
// must keep the result, since no field is set here.
unsigned long Error::startWindow(const char* text, const char* op, unsigned minutes) {
    const unsigned long t = static_cast<unsigned long>(now.tv_sec);
    const unsigned long end = t + minutes * 60ul;
    RTRACE(COMMENTS, errLoc, tod, text, op);
    timeStamp(now, 1);
    RTRACE(COMMENTS, errLoc, tod, rt::FOR_MIN_UNTIL, int(minutes));
    timeStamp(timeval{time_t(end), 0}, 1);
    RTRACE(COMMENTS, errLoc, tod, rt::SEC_REMAINING, long(end - t));
    return end;
}

void Error::printTitle() const {
    recovLog << "\n"
             << std::left << std::setfill(' ') << std::setw(16) << "Time" << std::setw(32)
             << "Error Name" << std::setw(8) << "Count" << std::setw(16) << "Log Threshold"
             << std::setw(8) << "Policy"
             << "\n"
             << std::setw(16) << "----" << std::setw(32) << "----------" << std::setw(8) << "-----"
             << std::setw(16) << "---------" << std::setw(8) << "------";
    recovLog.flush();
}

void Error::print() const {
    // Name and count share 35 columns, so a name of 20 characters leaves 15 for the count. The
    // clamp to 0 covers longer names, which push the row to the right.
    int fill = 35 - int(name.size());
    recovLog << "\n"
             << std::left << std::setw(16) << long(now.tv_sec) << name << std::right
             << std::setw(fill > 0 ? fill : 0) << errorCount << std::setw(7) << logThresh << "/"
             << logIntvl << intervalLabel(logIntvl) << policyName(pol);
    recovLog.flush();
}
