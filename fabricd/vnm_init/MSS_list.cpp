#include "MSS_list.h"

#include <cstdio>
#include <iterator>

#include "fabricmap/initlog.h"
#include "init_texts.h"
#include "init_trace.h"

namespace t = mss_text;

namespace {

constexpr InitTraceSource kSource{"fabricd/vnm_init/MSS_list", "1.1"};

const char* statusName(mss_status_t s) {
    auto i = static_cast<uint32_t>(s);
    return i < sizeof t::STATUS_NAMES / sizeof t::STATUS_NAMES[0] ? t::STATUS_NAMES[i] : "";
}

}  // namespace

// Made on first use and never destroyed: the lists outlive every task
// thread that may still use them while the process ends.
std::list<mss_t>& MSS_list::mss_list() {
    static auto* const rows = new std::list<mss_t>;
    return *rows;
}

std::list<loc_id_t>& MSS_list::mss_candidates() {
    static auto* const rows = new std::list<loc_id_t>;
    return *rows;
}
// Error-checking from the start, so that no construction order can let an
// operation meet a mutex not yet made.
pthread_mutex_t MSS_list::mss_mut = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
bool MSS_list::is_inited = false;

MSS_list MSSlist;

MSS_list::MSSmut::MSSmut() : CheckedHold(mss_mut, kSource, "MSSmut") {}

MSS_list::MSS_list() {
    MSSmut g;
    is_inited = true;
}

MSS_list::iterator MSS_list::masterLocked() {
    for (auto it = mss_list().begin(); it != mss_list().end(); ++it)
        if (it->isMaster()) return it;
    return mss_list().end();
}

unsigned char MSS_list::masterIdLocked() {
    auto m = masterLocked();
    return m == mss_list().end() ? NO_ID : m->getID();
}

// Computed on unsigned words as it always was: without a master (id 0xFF)
// the sum wraps and no id passes, and a master above 8 refuses every id
// above its own until the ids wrap.
bool MSS_list::in_legal_range(unsigned char masterid, unsigned char testid) {
    if (masterid <= 8) return true;
    return 16u - unsigned(masterid) + unsigned(testid) <= 7u;
}

MSS_list::iterator MSS_list::findMSSpos(unsigned char id) {
    unsigned char m = masterIdLocked();
    iterator master = masterLocked();
    if (!in_legal_range(m, id)) return mss_list().begin();
    if (id > m) {
        // Within the run of rising ids that starts at the master.
        for (auto it = master; it != mss_list().end(); ++it) {
            if (it->getID() > id) return it;
            auto next = std::next(it);
            if (next != mss_list().end() && next->getID() < it->getID()) return next;
        }
        return mss_list().end();
    }
    // The wrapped part: past the ids above the master's.
    auto it = master == mss_list().end() ? master : std::next(master);
    while (it != mss_list().end() && it->getID() > m) ++it;
    while (it != mss_list().end() && it->getID() < id) ++it;
    return it;
}

int MSS_list::addToListLocked(loc_id_t& loc, unsigned char id, tod_type personality) {
    for (mss_t& m : mss_list()) {
        if (sameCec(m.locid, loc)) return ALREADY_MEMBER;
        if (m.getID() == id) {
            m.setLoc(loc);
            m.setStatus(FUNCTIONAL);
            return ADDED;
        }
    }
    mss_t n;
    n.setLoc(loc);
    n.setID(id);
    n.setStatus(FUNCTIONAL);
    n.setMaster(personality == TOD_MASTER);
    mss_list().insert(findMSSpos(id), n);
    return ADDED;
}

int MSS_list::getNextID(unsigned char& id) {
    if (mss_list().empty()) return NO_ID_LEFT;
    for (const mss_t& m : mss_list()) {
        if (m.getStatus() == REUSEABLE) {
            id = m.getID();
            return 0;
        }
    }
    unsigned char candidate = static_cast<unsigned char>((mss_list().back().getID() + 1) % 16);
    if (!in_legal_range(masterIdLocked(), candidate)) return NO_ID_LEFT;
    id = candidate;
    return 0;
}

bool MSS_list::inMSSlist(loc_id_t& loc) {
    MSSmut g;
    for (const mss_t& m : mss_list())
        if (sameCec(m.locid, loc)) return m.isFunctional();
    return false;
}

void MSS_list::makeAllSlaves() {
    MSSmut g;
    for (mss_t& m : mss_list()) m.setStatus(NONFUNCTIONAL);
}

void MSS_list::setFunctional(loc_id_t& loc) {
    MSSmut g;
    for (mss_t& m : mss_list())
        if (sameCec(m.locid, loc)) m.setStatus(FUNCTIONAL);
}

void MSS_list::setNonFunctional(loc_id_t& loc) {
    MSSmut g;
    for (mss_t& m : mss_list())
        if (sameCec(m.locid, loc)) m.setStatus(NONFUNCTIONAL);
}

void MSS_list::setMaster(loc_id_t& loc, bool master) {
    MSSmut g;
    for (mss_t& m : mss_list())
        if (sameCec(m.locid, loc)) m.setMaster(master);
}

bool MSS_list::isMaster(loc_id_t& loc) {
    MSSmut g;
    for (const mss_t& m : mss_list())
        if (sameCec(m.locid, loc) && m.isMaster()) return true;
    return false;
}

bool MSS_list::isMasterID(unsigned char id) {
    MSSmut g;
    for (const mss_t& m : mss_list())
        if (m.getID() == id && m.isMaster()) return true;
    return false;
}

unsigned char MSS_list::getID(loc_id_t& loc) {
    MSSmut g;
    for (const mss_t& m : mss_list())
        if (m.locid.to_u32() == loc.to_u32()) return m.getID();
    return NO_ID;
}

void MSS_list::getMaster(loc_id_t& loc) {
    MSSmut g;
    auto m = masterLocked();
    loc = m == mss_list().end() ? loc_id_t{} : m->locid;
}

void MSS_list::setMasterLoc(loc_id_t loc, unsigned char id) {
    MSSmut g;
    auto m = masterLocked();
    if (m != mss_list().end()) {
        m->setLoc(loc);
        m->setID(id);
        return;
    }
    mss_t n;
    n.setLoc(loc);
    n.setID(id);
    n.setStatus(FUNCTIONAL);
    n.setMaster(true);
    auto at = mss_list().begin();
    while (at != mss_list().end() && !at->isFunctional()) ++at;
    mss_list().insert(at, n);
}

unsigned char MSS_list::getMasterid() {
    MSSmut g;
    return masterIdLocked();
}

tod_type MSS_list::getPersonality(loc_id_t& loc, unsigned char& id) {
    MSSmut g;
    for (const mss_t& m : mss_list()) {
        if (!sameCec(m.locid, loc)) continue;
        id = m.getID();
        if (m.isMaster()) return TOD_MASTER;
        return m.isFunctional() ? TOD_BACKUP : TOD_SLAVE;
    }
    return TOD_SLAVE;
}

int MSS_list::addToList(loc_id_t& loc, unsigned char id, tod_type personality) {
    MSSmut g;
    return addToListLocked(loc, id, personality);
}

void MSS_list::addMaster(unsigned char id) {
    MSSmut g;
    mss_t n;
    n.setID(id);
    n.setStatus(FUNCTIONAL);
    n.setMaster(true);
    mss_list().push_back(n);
}

void MSS_list::addCandidate(loc_id_t& loc) {
    MSSmut g;
    for (const loc_id_t& c : mss_candidates())
        if (sameCec(c, loc)) return;
    mss_candidates().push_back(loc);
}

// The lists are copied under the mutex and traced after it, so that a
// trace daemon that stalls holds no other task at the list.
void MSS_list::PrintMSSlist() {
    static const char* const kName = "PrintMSSlist";
    std::list<mss_t> rows;
    {
        MSSmut g;
        rows = mss_list();
    }
    initTracef(kSource, COMMENTS, kName, __LINE__, t::LIST_HEAD, kName, int(rows.size()));
    for (const mss_t& m : rows)
        initTracef(kSource, COMMENTS, kName, __LINE__, t::LIST_ROW, int(m.locid.frame),
                   int(m.locid.uid), int(m.id), int(m.is_master), statusName(m.status));
}

void MSS_list::PrintCandidateList() {
    static const char* const kName = "PrintCandidateList";
    std::list<loc_id_t> rows;
    {
        MSSmut g;
        rows = mss_candidates();
    }
    initTracef(kSource, COMMENTS, kName, __LINE__, t::CANDIDATES_HEAD, int(rows.size()));
    for (const loc_id_t& c : rows)
        initTracef(kSource, COMMENTS, kName, __LINE__, t::CANDIDATE_ROW, int(c.frame), int(c.uid));
}

int MSS_list::functionalBackups() {
    MSSmut g;
    int n = 0;
    for (const mss_t& m : mss_list())
        if (m.isFunctional() && !m.isMaster()) ++n;
    return n;
}

bool MSS_list::needsWork() {
    MSSmut g;
    return mss_list().empty() || !mss_candidates().empty();
}

bool MSS_list::isEmpty() {
    MSSmut g;
    return mss_list().empty();
}

void MSS_list::getPriorBackups(std::list<loc_id_t>& priors) {
    MSSmut g;
    while (!mss_list().empty() && !mss_list().front().isMaster()) {
        priors.push_back(mss_list().front().locid);
        mss_list().pop_front();
    }
    for (mss_t& m : mss_list()) {
        if (m.getStatus() == NONFUNCTIONAL && !m.isMaster()) {
            priors.push_back(m.locid);
            m.setStatus(UPDATE_PENDING);
        }
    }
}

void MSS_list::MSSselect(std::list<loc_id_t>& newguys) {
    // The line shows the lists as the selection found them; it is written
    // once the mutex is given back.
    char line[256];
    {
        MSSmut g;
        std::snprintf(line, sizeof line, t::SELECT, int(mss_list().size()),
                      int(mss_candidates().size()));
        if (mss_list().empty() && !mss_candidates().empty()) {
            loc_id_t first = mss_candidates().front();
            addToListLocked(first, 1, TOD_MASTER);
            newguys.push_back(first);
            mss_candidates().pop_front();
        }
        while (!mss_candidates().empty()) {
            if (mss_list().size() >= MAX_MEMBERS) break;
            unsigned char id = 0;
            if (getNextID(id) != 0) break;
            loc_id_t c = mss_candidates().front();
            if (addToListLocked(c, id, TOD_BACKUP) == ADDED) newguys.push_back(c);
            mss_candidates().pop_front();
        }
    }
    traceit(line);
}
