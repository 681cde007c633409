/*
 * Keeps errors by name and puts each incoming one through an analysis before storing it.
 * addError() looks the name up with contains(): a known name goes to updateError(), which carries
 * counts and windows over and replaces the entry, while a new one is analysed and appended.
 * analyze() sends MP_FATAL errors through the count and window shared by the whole list, and
 * others to their own analyzeError(). Only an analysis that returns 0 stores a copy. Entries leave
 * through removeError() or checkForStaleErrors().
 */
#include "ErrorList.h"

#include "recov_base.h"
#include "recov_texts.h"
#include "vnm/vnm_glob.h"

namespace rt = recov_text;

// The count goes up before the rule runs, because processMPfatalError() expects a number that
// already includes this error.
int ErrorList::analyze(Error& e) {
    if (e.getAttnType() == attnType::MP_FATAL) {
        incrementMPfatalCount();
        return processMPfatalError(e);
    }
    return e.analyzeError();
}

// Returns the index of the stored error. A shutdown comes back negated to keep it apart from an
// index, while updateError() and analyze() report it unnegated.
int ErrorList::addError(Error& e) {
    static const char* const op = "addError";
    const lnk_id_t at = e.getLocation();
    RTRACE(TRACE_NOTIFY, at, e.getTOD(), rt::ENTERED_LIST, op);
    if (!list.empty()) {
        int i = contains(e);
        if (i >= 0) {
            int r = updateError(unsigned(i), e);
            if (r == 0) return i;
            return r == recov::RC_SHUTDOWN ? -recov::RC_SHUTDOWN : -1;
        }
        RTRACE(COMMENTS, at, e.getTOD(), rt::I_EQ, op, i);
        // Only an error new to the list is stamped here; a repeat goes to updateError() with the
        // time it already has.
        e.setTime(recov::clock().now());
        int r = analyze(e);
        if (r == 0) {
            list.push_back(e.clone());
            return int(list.size()) - 1;
        }
        return r == recov::RC_SHUTDOWN ? -recov::RC_SHUTDOWN : r;
    }
    e.setTime(recov::clock().now());
    int r = analyze(e);
    if (r == 0) {
        list.push_back(e.clone());
        RTRACE(COMMENTS, at, e.getTOD(), rt::ADDED_AT_0, op, e.getName().c_str());
        return 0;
    }
    if (r == recov::RC_SHUTDOWN) return -recov::RC_SHUTDOWN;
    RTRACE(COMMENTS, at, e.getTOD(), rt::NOT_ADDED_TO_LIST, op, e.getName().c_str());
    return r;
}

// i must be an index that contains() has just returned, since only an empty list is turned away
// here. Returns 0, RC_SHUTDOWN or -1.
int ErrorList::updateError(unsigned int i, Error& e) {
    static const char* const op = "updateError";
    const lnk_id_t at = e.getLocation();
    const uint64_t tod = e.getTOD();
    RTRACE(TRACE_NOTIFY, at, tod, rt::ENTERED_LIST, op);
    if (list.empty()) {
        RTRACE(COMMENTS, at, tod, rt::NO_UPDATE, op);
        return -1;
    }
    Error& s = *list[i];
    // The stored entry is counted first and e takes the result: a stored 3 becomes 4 in both. If
    // the analysis then fails, the entry stays in the list with count 4 and its old windows.
    s.incrementCount();
    e.setCount(s.getCount());
    RTRACE(COMMENTS, at, tod, rt::COUNT, op, e.getCount());
    e.setHotCount(s.getHotCount());
    RTRACE(COMMENTS, at, tod, rt::HOT_COUNT_L, op, e.getHotCount());
    e.setLogFloodCount(s.getLogFloodCount());
    RTRACE(COMMENTS, at, tod, rt::FLOOD_COUNT_L, op, e.getLogFloodCount());
    e.setLogCount(s.getLogCount());
    RTRACE(COMMENTS, at, tod, rt::LOG_COUNT_L, op, e.getLogCount());
    auto window = [&](const char* text, unsigned long end) {
        RTRACE(COMMENTS, at, tod, text, op);
        timeStamp(timeval{time_t(end), 0}, 1);
        RTRACE(COMMENTS, at, tod, "%s", rt::NL);
    };
    // analyze() is given only e, so the open windows must be copied into it first; the clone
    // stored below would otherwise lose them.
    e.setTimeHotIntervalExpires(s.getTimeHotIntervalExpires());
    window(rt::HOT_EXPIRES, e.getTimeHotIntervalExpires());
    e.setTimeLogFloodIntervalExpires(s.getTimeLogFloodIntervalExpires());
    window(rt::LOG_FLOOD_EXPIRES, e.getTimeLogFloodIntervalExpires());
    e.setTimeLogIntervalExpires(s.getTimeLogIntervalExpires());
    window(rt::LOG_EXPIRES, e.getTimeLogIntervalExpires());
    // Location and name are copied out because storing the clone destroys the object s refers to,
    // and the trace after it still needs them.
    const lnk_id_t sl = s.getLocation();
    const std::string sname = s.getName();
    int r = analyze(e);
    const loc_id_t& l = sl.loc_id;
    if (r == 0) {
        list[i] = e.clone();
        RTRACE(COMMENTS, at, tod, rt::UPDATED_AT, op, sname.c_str(), int(l.network), int(l.plane),
               int(l.type), int(l.frame), int(l.uid), int(l.chip), int(sl.port), int(i));
        return 0;
    }
    if (r == recov::RC_SHUTDOWN) return recov::RC_SHUTDOWN;
    RTRACE(COMMENTS, at, tod, rt::NOT_UPDATED_AT, op, sname.c_str(), int(l.network), int(l.plane),
           int(l.type), int(l.frame), int(l.uid), int(l.chip), int(sl.port));
    return -1;
}

// With the defaults, threshold 5 and 1440 minutes, errors 1 to 4 of a window do not call
// logError(), the fifth does, and from the sixth on the method returns 0 at once. The first five
// also reset the adapter when mpresetoption is set, unless logging reported a shutdown.
int ErrorList::processMPfatalError(Error& e) {
    static const char* const op = "processMPfatalError";
    const lnk_id_t at = e.getLocation();
    const uint64_t tod = e.getTOD();
    RTRACE(TRACE_NOTIFY, at, tod, rt::ENTERED_LIST, op);
    const timeval nowTv = recov::clock().now();
    const unsigned long now = static_cast<unsigned long>(nowTv.tv_sec);
    // The end starts at 0, so the first fatal error opens a window. An error in the very second of
    // the end still belongs to the old window.
    if (now > MPfatalTimeIntervalExpires) {
        const bool first = MPfatalCount == 1;
        // The interval is in minutes and the end in seconds: 1440 minutes put it 86400 seconds
        // after now.
        MPfatalTimeIntervalExpires = now + MPfatalIntvl * 60ul;
        if (first) {
            recovLog << op << ": Initialize MP Fatal Interval beginning at ";
            RTRACE(COMMENTS, at, tod, rt::INIT_MP, op);
            timeStamp(nowTv, 1);
            recovLog << " for " << MPfatalIntvl << " min. until ";
            RTRACE(COMMENTS, at, tod, rt::FOR_MIN_UNTIL, int(MPfatalIntvl));
            timeStamp(timeval{time_t(MPfatalTimeIntervalExpires), 0}, 1);
            recovLog << " (" << long(MPfatalTimeIntervalExpires - now) << " sec.)\n";
            RTRACE(COMMENTS, at, tod, rt::MP_SECONDS, long(MPfatalTimeIntervalExpires - now));
        } else {
            recovLog << op << ": MP Fatal Interval expired. Interval reset.\n";
            RTRACE(COMMENTS, at, tod, rt::MP_EXPIRED, op);
            // The error that restarts the window is its first.
            MPfatalCount = 1;
        }
        recovLog << op << ": MP Fatal count = " << MPfatalCount << "\n";
        RTRACE(COMMENTS, at, tod, rt::MP_COUNT, op, MPfatalCount);
        // The second call finds the window just set and takes the counting path below, without
        // counting the error again. Of its result only a shutdown is passed on; anything else
        // becomes 0, so addError() or updateError() stores the error.
        int r = processMPfatalError(e);
        return r == recov::RC_SHUTDOWN ? r : 0;
    }
    if (MPfatalCount > MPfatalThresh) {
        recovLog << op << ": Received error that should have been disabled!!!!\n";
        RTRACE(COMMENTS, at, tod, rt::SHOULD_BE_DISABLED, op);
        return 0;
    }
    recovLog << op << ": MP Fatal count = " << MPfatalCount << "\n";
    recovLog.flush();
    int r = 0;
    if (MPfatalCount == MPfatalThresh) r = e.logError();
    if (r == recov::RC_SHUTDOWN) return r;
    if (e.getAttnType() == attnType::MP_FATAL && VNM_Glob::mpresetoption) r = e.resetAdapter();
    return r;
}

// Compares names only, as the list belongs to one location, and returns the first match or -1.
int ErrorList::contains(Error& e) {
    static const char* const op = "contains";
    const lnk_id_t at = e.getLocation();
    RTRACE(TRACE_NOTIFY, at, e.getTOD(), rt::ENTERED_LIST, op);
    if (list.empty()) {
        RTRACE(COMMENTS, at, e.getTOD(), rt::NO_ERRORS, op);
        return -1;
    }
    const std::string n = e.getName();
    for (size_t i = 0; i < list.size(); ++i) {
        RTRACE(COMMENTS, at, e.getTOD(), rt::POS_NAME, op, int(i), list[i]->getName().c_str());
        if (list[i]->getName() == n) {
            RTRACE(COMMENTS, at, e.getTOD(), rt::INDEX, op, int(i));
            return int(i);
        }
    }
    RTRACE(COMMENTS, at, e.getTOD(), rt::ERR_NOT_FOUND, op, n.c_str());
    return -1;
}

// Entries behind i move down by one, so indexes obtained earlier may no longer fit, and a pointer
// from getError(i) is dead afterwards.
bool ErrorList::removeError(unsigned int i) {
    static const char* const op = "removeError";
    RTRACE(TRACE_NOTIFY, loc_ID, 0, rt::ENTERED_LIST, op);
    if (list.empty() || i >= list.size()) {
        RTRACE(COMMENTS, loc_ID, 0, rt::NO_REMOVE, op);
        return false;
    }
    RTRACE(COMMENTS, loc_ID, 0, rt::REMOVED, op, list[i]->getName().c_str());
    list.erase(list.begin() + i);
    return true;
}

bool ErrorList::removeError(Error& e) {
    static const char* const op = "removeError";
    RTRACE(TRACE_NOTIFY, e.getLocation(), e.getTOD(), rt::ENTERED_LIST, op);
    if (list.empty()) {
        RTRACE(COMMENTS, e.getLocation(), e.getTOD(), rt::NO_REMOVE, op);
        return false;
    }
    int k = contains(e);
    if (k < 0) {
        RTRACE(COMMENTS, e.getLocation(), e.getTOD(), rt::CANNOT_REMOVE, k);
        return false;
    }
    if (!removeError(unsigned(k))) return false;
    RTRACE(COMMENTS, e.getLocation(), e.getTOD(), rt::REMOVED_FROM, op, e.getName().c_str(), k);
    return true;
}

// With windows ending at 100, 150 and 200 an entry goes at 201, not yet at 200. A purged name
// starts over: its next error is added as new, with none of the old counts.
unsigned int ErrorList::checkForStaleErrors() {
    RTRACE(TRACE_NOTIFY, loc_ID, 0, rt::ENTERED_LIST, "checkForStaleErrors");
    unsigned n = 0;
    // i moves on only when nothing was erased, because erase() brings the next entry to the same
    // index.
    for (size_t i = 0; i < list.size();) {
        const unsigned long t = static_cast<unsigned long>(recov::nowSec());
        const Error& s = *list[i];
        // Stale only once no window of the error is open any more.
        if (t > s.getTimeHotIntervalExpires() && t > s.getTimeLogIntervalExpires() &&
            t > s.getTimeLogFloodIntervalExpires()) {
            list.erase(list.begin() + long(i));
            ++n;
        } else {
            ++i;
        }
    }
    return n;
}

void ErrorList::print() const {
    for (const auto& e : list) e->print();
}
