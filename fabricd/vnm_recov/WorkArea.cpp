// The error intake with its flood counting, the lookups and the purge.
#include "WorkArea.h"

#include "recov_base.h"
#include "recov_texts.h"

namespace rt = recov_text;

namespace {

// Builds a location with only frame and cage filled in, for trace lines about flood entries. The
// masks keep 12 and 8 bits, so frame 0x1005 would show as 0x005.
lnk_id_t linkOnly(unsigned frame, unsigned cage) {
    lnk_id_t l{};
    l.loc_id.frame = frame & 0xFFF;
    l.loc_id.uid = cage & 0xFF;
    return l;
}

}  // namespace

// Starts a flood entry with the current error as its first. Frame and cage must be set by the
// caller, and now must be fresh, since the window's end is computed from it.
void WorkArea::newLink(Link& l, Error& e) {
    static const char* const op = "addError";
    // Despite its name the field holds the second at which the window ends, not a length: an entry
    // made at second 1000 stores 1300.
    l.setFloodInterval(unsigned(now.tv_sec) + Link::getInterval());
    if (e.getErrorType() == errorType::ADAPTER_ERROR) l.setLinkType(linkType::CEC);
    l.setFloodCount(1);
    RTRACE(COMMENTS, e.getLocation(), e.getTOD(), rt::NEW_LINK, op, int(l.getFrame()),
           int(l.getCage()), int(l.getFloodCount()));
}

// Counts an error against its frame and cage and disables the board when the count reaches the
// threshold inside the window. kase tells what addError found: A, the error itself is on file; B,
// only a list for its location; C, no list there. False means shutdown; a failed disable still
// returns true so that the error is recorded.
bool WorkArea::floodRule(int li, Error& e, char kase) {
    static const char* const op = "addError";
    const lnk_id_t at = e.getLocation();
    const uint64_t tod = e.getTOD();
    Link& k = linkList[size_t(li)];
    k.incrementFloodCount();
    RTRACE(COMMENTS, at, tod, kase == 'B' ? rt::FLOOD_COUNT_B : rt::FLOOD_COUNT_A, op, li,
           int(k.getFrame()), int(k.getCage()), int(k.getFloodCount()));
    const unsigned t = unsigned(now.tv_sec);
    // The end second is outside the window. With an end of 1300, an error at 1299 is counted and
    // one at 1300 starts a new window. The test also keeps the unsigned subtraction below from
    // wrapping.
    if (t < k.getFloodInterval()) {
        RTRACE(COMMENTS, at, tod, rt::NOW, op, long(t));
        RTRACE(COMMENTS, at, tod, rt::LINK_INTERVAL, op, int(k.getFloodInterval()));
        RTRACE(COMMENTS, at, tod, kase == 'A' ? rt::REMAINING_A : rt::REMAINING_B, op,
               long(k.getFloodInterval() - t));
        // Case C acts only on the exact count of 100, the others on 100 or more. After a failed
        // disable, a later A or B error in the same window therefore tries again.
        const bool reached = kase == 'C' ? k.getFloodCount() == Link::getThreshold()
                                         : k.getFloodCount() >= Link::getThreshold();
        if (!reached) return true;
        // One disable per flood episode: a board switched off already is
        // only counted.
        if (k.isDisabled()) {
            RTRACE(COMMENTS, at, tod, rt::FLOOD_ALREADY_DISABLED, op, int(k.getFrame()),
                   int(k.getCage()));
            return true;
        }
        int r = disableLink(li, e);
        if (r == recov::RC_SHUTDOWN) return false;
        if (r != 0) {
            RTRACE(COMMENTS, at, tod, rt::FLOOD_DISABLE_FAILED, op, int(k.getFrame()),
                   int(k.getCage()), r);
            return true;
        }
        // The entry is fetched anew by index because a reference taken before disableLink would
        // dangle if that call made the vector reallocate. The window now ends 60 seconds from t.
        linkList[size_t(li)].setFloodInterval(t + Link::getLinkDownDuration());
        RTRACE(COMMENTS, at, tod, rt::FLOOD_REACHED, op, int(Link::linkFloodInterval / 60));
        return true;
    }
    k.setFloodInterval(t + Link::getInterval());
    // Replaces the count raised above, since the current error is the first of the new window.
    k.setFloodCount(1);
    RTRACE(COMMENTS, at, tod, rt::FLOOD_EXPIRED, op, int(k.getFrame()), int(k.getCage()),
           int(k.getFloodCount()));
    return true;
}

// Takes in one error: finds its location's list, applies the flood rule to its frame and cage,
// then updates or adds it. Shutdown is reported as -RC_SHUTDOWN, a negative value that cannot be
// mistaken for a list position.
int WorkArea::addError(Error& e) {
    static const char* const op = "addError";
    const lnk_id_t at = e.getLocation();
    const uint64_t tod = e.getTOD();
    RTRACE(TRACE_NOTIFY, at, tod, rt::ENTERED_WA, op);
    // floodRule and newLink both work from this one reading, so an error is judged against a
    // single time throughout.
    now = recov::clock().now();
    Link l;
    l.setFrame(at.loc_id.frame);
    l.setCage(at.loc_id.uid);
    const std::string name = e.getName();
    if (!locList.empty()) {
        int index = -1;
        int j = containsError(e, index);
        RTRACE(COMMENTS, at, tod, rt::J_INDEX, op, j, index);
        if (j >= 0) {
            int li = containsLink(l);
            const char kase = index >= 0 ? 'A' : 'B';
            // A missing flood entry, whether -1 or -2, skips the counting but not the recording of
            // the error.
            if (li >= 0 && !floodRule(li, e, kase)) return -recov::RC_SHUTDOWN;
            ErrorList& list = locList[size_t(j)];
            if (kase == 'A') {
                int r = list.updateError(unsigned(index), e);
                if (r == 0)
                    RTRACE(COMMENTS, at, tod, rt::UPDATED, op, name.c_str());
                else if (r == recov::RC_SHUTDOWN)
                    return -recov::RC_SHUTDOWN;
                else
                    RTRACE(COMMENTS, at, tod, rt::NOT_UPDATED, op, name.c_str());
                return index;
            }
            int r = list.addError(e);
            if (r == 0)
                RTRACE(COMMENTS, at, tod, rt::ADDED, op, name.c_str());
            else if (r == -recov::RC_SHUTDOWN)
                return -recov::RC_SHUTDOWN;
            else if (r < 0)
                RTRACE(COMMENTS, at, tod, rt::NOT_ADDED, op, name.c_str());
            return index;
        }
        RTRACE(COMMENTS, at, tod, rt::NO_LIST_HERE, op);
        int li = containsLink(l);
        // Other chips or ports of the same cage may have created the entry already, so a new
        // location does not imply a new flood entry.
        if (li >= 0) {
            if (!floodRule(li, e, 'C')) return -recov::RC_SHUTDOWN;
        } else {
            newLink(l, e);
            addLink(l);
        }
        RTRACE(COMMENTS, at, tod, rt::CREATING_LIST, op);
        ErrorList list;
        list.setLocation(at);
        int r = list.addError(e);
        if (r >= 0) {
            RTRACE(COMMENTS, at, tod, rt::ADDED, op, name.c_str());
            // The list joins locList only after its first error went in, so a rejected error
            // leaves no empty list behind.
            locList.push_back(std::move(list));
            return r;
        }
        if (r == -recov::RC_SHUTDOWN) return r;
        RTRACE(COMMENTS, at, tod, rt::NOT_ADDED, op, name.c_str());
        return r;
    }
    RTRACE(COMMENTS, at, tod, rt::NO_LISTS, op);
    newLink(l, e);
    RTRACE(COMMENTS, at, tod, rt::INIT_FLOOD, op);
    timeStamp(now, 1);
    RTRACE(COMMENTS, at, tod, rt::FOR_SECONDS, int(Link::getInterval()));
    // Flood entries can outlive the error lists. If one exists for this frame and cage, addLink
    // keeps it with its count and drops the new one.
    addLink(l);
    RTRACE(COMMENTS, at, tod, rt::CREATING_LIST, op);
    ErrorList list;
    list.setLocation(at);
    int r = list.addError(e);
    if (r >= 0) {
        locList.push_back(std::move(list));
        const loc_id_t& c = at.loc_id;
        RTRACE(COMMENTS, at, tod, rt::FIRST_ADDED, op, r, name.c_str(), int(c.network),
               int(c.plane), int(c.type), int(c.frame), int(c.uid), int(c.chip), int(at.port));
        RTRACE(COMMENTS, at, tod, rt::ERROR_COUNT, op, int(e.getCount()));
        return r;
    }
    if (r == -recov::RC_SHUTDOWN) return r;
    RTRACE(COMMENTS, at, tod, rt::NOT_ADDED, op, name.c_str());
    return -1;
}

// Gives two answers: the return value is the position of the location's list, or -1, and index is
// the error's position in that list, or -1. A list without the error thus yields, say, 2 with
// index -1, which addError treats as case B.
int WorkArea::containsError(Error& e, int& index) {
    static const char* const op = "containsError";
    const lnk_id_t at = e.getLocation();
    RTRACE(TRACE_NOTIFY, at, e.getTOD(), rt::ENTERED_WA, op);
    for (size_t j = 0; j < locList.size(); ++j) {
        if (!sameLink(locList[j].getLocation(), at)) continue;
        index = locList[j].contains(e);
        if (index >= 0) {
            const loc_id_t& c = at.loc_id;
            RTRACE(COMMENTS, at, e.getTOD(), rt::FOUND_AT, op, e.getName().c_str(), int(c.network),
                   int(c.plane), int(c.type), int(c.frame), int(c.uid), int(c.chip), int(at.port),
                   index);
        } else {
            RTRACE(COMMENTS, at, e.getTOD(), rt::ERR_NOT_FOUND, op, e.getName().c_str());
            index = -1;
        }
        RTRACE(COMMENTS, at, e.getTOD(), rt::LOC_INDEX, op, int(j));
        // The search ends at the first list for the link, even if that list lacks the error. This
        // relies on there being one list per location.
        return int(j);
    }
    index = -1;
    return -1;
}

int WorkArea::containsList(lnk_id_t loc) {
    static const char* const op = "containsList";
    RTRACE(TRACE_NOTIFY, loc, 0, rt::ENTERED_WA, op);
    for (size_t j = 0; j < locList.size(); ++j) {
        if (sameLink(locList[j].getLocation(), loc)) {
            RTRACE(COMMENTS, loc, 0, rt::LIST_FOUND, op, int(j));
            return int(j);
        }
    }
    RTRACE(COMMENTS, loc, 0, rt::LIST_NOT_FOUND, op);
    return -1;
}

// Null covers three cases: no lists at all, no list for the location, and a list that does not
// hold the error.
Error* WorkArea::getError(Error& e) {
    static const char* const op = "getError";
    RTRACE(TRACE_NOTIFY, e.getLocation(), e.getTOD(), rt::ENTERED_WA, op);
    if (locList.empty()) {
        RTRACE(COMMENTS, e.getLocation(), e.getTOD(), rt::LIST_NOT_FOUND, op);
        return nullptr;
    }
    int index = -1;
    int j = containsError(e, index);
    if (j >= 0 && index >= 0) return locList[size_t(j)].getError(unsigned(index));
    return nullptr;
}

bool WorkArea::removeErrorList(unsigned int index) {
    static const char* const op = "removeErrorList";
    RTRACE(TRACE_NOTIFY, lnk_id_t{}, 0, rt::ENTERED_WA, op);
    // The parameter is unsigned, so a search result of -1 passed in turns into a huge number and
    // is refused here.
    if (locList.empty() || index >= locList.size()) {
        RTRACE(COMMENTS, lnk_id_t{}, 0, rt::NO_LIST_REMOVE, op);
        return false;
    }
    // Later lists move down by one, so positions obtained before this call must be looked up
    // again.
    locList.erase(locList.begin() + long(index));
    return true;
}

// Removes the error and, if it was the last one, the whole list. The flood entry of the frame and
// cage is not touched, so its count carries on.
bool WorkArea::removeError(Error& e) {
    static const char* const op = "removeError";
    const lnk_id_t at = e.getLocation();
    RTRACE(TRACE_NOTIFY, at, e.getTOD(), rt::ENTERED_WA, op);
    int index = -1;
    int j = locList.empty() ? -1 : containsError(e, index);
    if (j < 0) {
        RTRACE(COMMENTS, at, e.getTOD(), rt::NO_LIST_REMOVE, op);
        return false;
    }
    ErrorList& list = locList[size_t(j)];
    if (!list.removeError(e)) {
        RTRACE(COMMENTS, at, e.getTOD(), rt::CANNOT_REMOVE_WA, op);
        return false;
    }
    if (list.getSize() > 0) return true;
    // Location and port are copied first: list refers to the element about to be erased, and the
    // trace below still needs them.
    const loc_id_t c = list.getLocation().loc_id;
    const unsigned port = list.getLocation().port;
    bool ok = removeErrorList(unsigned(j));
    RTRACE(COMMENTS, at, e.getTOD(), ok ? rt::LIST_REMOVED : rt::LIST_NOT_REMOVED, op,
           int(c.network), int(c.plane), int(c.type), int(c.frame), int(c.uid), int(c.chip),
           int(port));
    return ok;
}

void WorkArea::addLink(Link l) {
    static const char* const op = "addLink";
    const lnk_id_t at = linkOnly(l.getFrame(), l.getCage());
    RTRACE(TRACE_NOTIFY, at, 0, rt::ENTERED_WA, op);
    // Keeps one entry per frame and cage. A second one would never be found, as containsLink stops
    // at the first match.
    if (!linkList.empty() && containsLink(l) >= 0) {
        RTRACE(COMMENTS, at, 0, rt::LINK_EXISTS, op, int(l.getFrame()), int(l.getCage()));
        return;
    }
    linkList.push_back(l);
    RTRACE(COMMENTS, at, 0, rt::LINK_COUNT, op, int(linkList.size()));
}

// Matches by frame and cage alone, so all chips and ports of a cage share one flood count. Returns
// -2 when there are no entries and -1 when none matches; callers should test for 0 or more.
int WorkArea::containsLink(Link l) {
    static const char* const op = "containsLink";
    const lnk_id_t at = linkOnly(l.getFrame(), l.getCage());
    RTRACE(TRACE_NOTIFY, at, 0, rt::ENTERED_WA, op);
    if (linkList.empty()) {
        RTRACE(COMMENTS, at, 0, rt::NO_LINKS, op);
        return -2;
    }
    for (size_t i = 0; i < linkList.size(); ++i) {
        if (linkList[i].getFrame() == l.getFrame() && linkList[i].getCage() == l.getCage()) {
            RTRACE(COMMENTS, at, 0, rt::LINK_FOUND, op, int(l.getFrame()), int(l.getCage()),
                   int(i));
            return int(i);
        }
    }
    RTRACE(COMMENTS, at, 0, rt::LINK_NOT_FOUND, op, int(l.getFrame()), int(l.getCage()));
    return -1;
}

bool WorkArea::removeLink(unsigned int i) {
    static const char* const op = "removeLink";
    RTRACE(TRACE_NOTIFY, lnk_id_t{}, 0, rt::ENTERED_WA, op);
    if (linkList.empty() || i >= linkList.size()) {
        RTRACE(COMMENTS, lnk_id_t{}, 0, rt::NO_LINKS, op);
        return false;
    }
    // Later entries shift down, so an index held from containsLink is stale after this.
    linkList.erase(linkList.begin() + long(i));
    RTRACE(COMMENTS, lnk_id_t{}, 0, rt::LINK_REMOVED, op);
    return true;
}

// Each list purges its own errors and the returned numbers are summed. locList itself is not
// changed here, so a list stays registered even if the purge empties it.
unsigned int WorkArea::checkForStaleErrors() {
    static const char* const op = "checkForStaleErrors";
    RTRACE(TRACE_NOTIFY, lnk_id_t{}, 0, rt::ENTERED_WA, op);
    unsigned total = 0;
    for (auto& list : locList) {
        const lnk_id_t at = list.getLocation();
        const loc_id_t& c = at.loc_id;
        RTRACE(COMMENTS, at, 0, rt::STALE_LOCATION, op, int(c.network), int(c.plane), int(c.type),
               int(c.frame), int(c.uid), int(c.chip), int(at.port));
        total += list.checkForStaleErrors();
    }
    return total;
}

void WorkArea::print() {
    for (const auto& list : locList) list.print();
}
