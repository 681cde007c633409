// The monitoring of conditions over the hub's client sessions: sessions
// per scope and their dispatch threads, registration and unregistration
// (one per condition, however many reasons), the recovery of lost sessions
// with its retry, MonitorStatus, EventOccurred and the event-status query.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "Association.h"
#include "Condition.h"
#include "ZAzi.h"
#include "qv/timescale.h"
#include "resclient/mc_api.h"
#include "rmf/RMErrors.h"
#include "rmf/RMValues.h"

namespace evrespd {

namespace {

constexpr int kMsgBadCondHandle = 25;  // 2636-051
constexpr int kMsgVizError = 37;       // 2636-063
// The local scope comes first, so retryLoop restores the session used for class checks and
// auditing before it registers conditions of the other scopes.
const int kScopes[3] = {erLCtype, erDMtype, erHAtype};

// The class mutex held for a scope.
struct ClassHold {
    // Holds nest: adjustAll keeps one while regAdjust takes another on the same thread, so the
    // mutex must allow that. Calls that may wait for the hub are made inside a DropClassLock.
    explicit ClassHold(ConditionRccp* c) : p(c) { p->CondLock(); }
    ~ClassHold() { p->CondUnlock(); }
    ConditionRccp* p;
};

// A condition's own mutex held for a scope.
struct OwnHold {
    // Also nests, as updateMonitorStatus reports while holding it. Where both mutexes are needed,
    // the class mutex is taken first and this one second; keep that order.
    explicit OwnHold(ConditionRcp* c) : p(c) { p->CondLock(); }
    ~OwnHold() { p->CondUnlock(); }
    ConditionRcp* p;
};

// Null gives an empty string. "refused \n" becomes "refused", so the text fits inside a trace line
// or an audit record.
std::string Trimmed(const char* text) {
    std::string t = text != nullptr ? text : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

// The client library's error text of this thread's last failed call.
std::string ClientError(int rc) {
    // Must be called on the thread of the failed call and before its next client call, since the
    // error is kept per thread. If no text is found, an rc of 5 gives "client error 5".
    std::string text;
    cu_error_t* e = nullptr;
    if (cu_get_error_1(&e) == 0 && e != nullptr) {
        char* m = nullptr;
        if (cu_get_errmsg_1(e, &m) == 0 && m != nullptr) {
            text = Trimmed(m);
            cu_rel_errmsg_1(m);
        }
        cu_rel_error_1(e);
    }
    return text.empty() ? "client error " + std::to_string(rc) : text;
}

// The message text of an error object (empty without one).
std::string TextOf(const cu_error_t* e) {
    // Reads the error without releasing it; the object stays with the caller.
    if (e == nullptr) return std::string();
    char* m = nullptr;
    std::string text;
    if (cu_get_errmsg_1(e, &m) == 0 && m != nullptr) {
        text = Trimmed(m);
        cu_rel_errmsg_1(m);
    }
    return text;
}

// Every condition of the class, reserved while the caller works on them.
std::vector<ConditionRcp*> Conditions(ConditionRccp* rccp) {
    // Each reservation keeps its condition alive after the enumeration ends, even while the class
    // mutex is dropped for a hub call. The list must go to Release, or its conditions are never
    // deleted.
    std::vector<ConditionRcp*> all;
    rccp->enumerateRcps(
        [](void* user, telk_rmf::RMRcp* rcp, int) -> int {
            if (auto* c = dynamic_cast<ConditionRcp*>(rcp)) {
                c->reserve();
                static_cast<std::vector<ConditionRcp*>*>(user)->push_back(c);
            }
            return 1;
        },
        &all);
    return all;
}

void Release(std::vector<ConditionRcp*>& all) {
    for (ConditionRcp* c : all) c->unreserve();
    all.clear();
}

}  // namespace

// ---- NodeList ------------------------------------------------------------------------

void NodeList::addNodeName(const char* name, int32_t code) {
    // Does not look for duplicates; cond_event_cb asks isNodeNameExisted first, under the same
    // lock.
    if (name == nullptr) return;
    itsEntries.push_back({name, code});
}

// Removes the first entry with that name and returns 0; an unknown or null name gives -1 and
// changes nothing.
int NodeList::removeNodeName(const char* name) {
    for (auto it = itsEntries.begin(); name != nullptr && it != itsEntries.end(); ++it)
        if (it->name == name) {
            itsEntries.erase(it);
            return 0;
        }
    return -1;
}

int NodeList::isNodeNameExisted(const char* name) const {
    for (const Entry& e : itsEntries)
        if (name != nullptr && e.name == name) return 1;
    return 0;
}

// The pointer leads into the list and holds only until the list changes. An index past the end
// gives null.
const char* NodeList::getNodeName(size_t i) const {
    return i < itsEntries.size() ? itsEntries[i].name.c_str() : nullptr;
}

// Makes two parallel arrays: entries {n1, 1} and {n2, 1} give names [n1, n2] and codes [1, 1]. The
// caller owns both and releases them with free.
size_t NodeList::getNamesCodes(size_t& count, qv_array_t*& names, qv_array_t*& codes) const {
    count = itsEntries.size();
    std::vector<const char*> n;
    std::vector<int32_t> c;
    for (const Entry& e : itsEntries) {
        n.push_back(e.name.c_str());
        c.push_back(e.code);
    }
    names = telk_rmf::RMMakeArray(QV_CHAR_PTR_ARRAY, unsigned(count), n.data());
    codes = telk_rmf::RMMakeArray(QV_INT32_ARRAY, unsigned(count), c.data());
    return count;
}

// ---- CondSessions ----------------------------------------------------------------------

int CondSessions::slot(int scope) {
    switch (scope) {
        case erLCtype:
            return 0;
        case erDMtype:
            return 1;
        case erHAtype:
            return 2;
        default:
            return -1;
    }
}

// Returns the scope's open session or starts one. opened is true only for the call that really
// started it; that caller must attach the dispatch thread, while the others just use the handle.
// May wait for the hub, so callers drop the class mutex first.
mc_sess_hndl_t CondSessions::startSession(int scope, bool* opened) {
    if (opened != nullptr) *opened = false;
    const int s = slot(scope);
    if (s < 0) return nullptr;
    std::lock_guard<std::mutex> g(itsStartLock);
    // The class is ending: a session opened now would outlive it, with no
    // dispatcher and nobody left to end it.
    if (itsEnded) return nullptr;
    Slot& sl = itsSlots[s];
    // Both are checked because they are not changed together: resetSessHndl takes the handle out
    // before it changes the status, so an open status can briefly stand beside a null handle.
    if (sl.status.load() == kOpen && sl.handle.load() != nullptr) return sl.handle.load();
    mc_sess_hndl_t h = nullptr;
    const int rc = mc_start_session_2(nullptr, 0, mc_session_opts_t(scope), &h);
    if (rc == 0 && h != nullptr) {
        // Stored before the status, so a thread that sees kOpen finds the new handle.
        sl.handle.store(h);
        sl.status.store(kOpen);
        sl.completed.store(0);
        if (opened != nullptr) *opened = true;
        rmshell::traceLine(kTrNotice, "session of scope %d opened", scope);
        return h;
    }
    rmshell::traceLine(kTrNotice, "session of scope %d not opened: %s", scope,
                       ClientError(rc).c_str());
    if (h != nullptr) mc_end_session_1(h);  // whatever the failed start left
    sl.handle.store(nullptr);
    // Return code 43 marks the scope as unsupported, which retryLoop leaves alone; other failures
    // are marked kFailed and may be tried again.
    sl.status.store(rc == 43 ? kUnsupported : kFailed);
    return nullptr;
}

int CondSessions::endSession(mc_sess_hndl_t session) {
    if (session == nullptr) return 0;
    const int rc = mc_end_session_1(session);
    if (rc != 0) rmshell::traceLine(kTrNotice, "session end: %s", ClientError(rc).c_str());
    return rc;
}

void CondSessions::resetSessHndl(int scope) {
    const int s = slot(scope);
    if (s < 0) return;
    // The exchange hands the handle to one caller only, so two threads resetting the same scope do
    // not end the session twice.
    mc_sess_hndl_t h = itsSlots[s].handle.exchange(nullptr);
    // kNever rather than kFailed: the scope counts as not yet tried, and the next startSession
    // opens a new session.
    itsSlots[s].status.store(kNever);
    endSession(h);
}

void CondSessions::endAllSessions() {
    {
        // Waits for a start under way (a lost session's recovery), so that
        // the session it opens is ended below too, and refuses every later
        // one.  Not held while ending: a session's end may wait for its
        // callbacks.
        std::lock_guard<std::mutex> g(itsStartLock);
        itsEnded = true;
    }
    for (int scope : kScopes) resetSessHndl(scope);
}

mc_sess_hndl_t CondSessions::getSessHndl(int scope) const {
    const int s = slot(scope);
    return s < 0 ? nullptr : itsSlots[s].handle.load();
}

int CondSessions::getSessStatus(int scope) const {
    const int s = slot(scope);
    return s < 0 ? 0 : itsSlots[s].status.load();
}

int CondSessions::getEventCBStatus(int scope) const {
    const int s = slot(scope);
    return s < 0 ? 0 : itsSlots[s].completed.load();
}

void CondSessions::setSessStatus(int scope, int value) {
    const int s = slot(scope);
    if (s >= 0) itsSlots[s].status.store(value);
}

void CondSessions::setEventCBCompleted(int scope, int value) {
    const int s = slot(scope);
    if (s >= 0) itsSlots[s].completed.store(value);
}

// ---- dispatch threads -------------------------------------------------------------------

void* CondVIZRunnable::run(void*) {
    itsRccp->RMCdispatch(itsScope, itsSession);
    return nullptr;
}

void ConditionRccp::assignEventCBthread(int scope, mc_sess_hndl_t session) {
    if (session == nullptr) return;
    ClassHold hold(this);
    // Checked under the class mutex, under which the class's end is marked:
    // once it waits for the dispatch threads, none is added.
    if (isTerminating()) return;
    // Threads without a slot that have returned are joined.
    for (auto it = itsUnslotted.begin(); it != itsUnslotted.end();) {
        // A thread still running stays in the list for a later call; joining it here would block
        // with the class mutex held.
        if ((*it)->getRunning() != 0) {
            ++it;
            continue;
        }
        (*it)->join(nullptr);
        delete *it;
        it = itsUnslotted.erase(it);
    }
    auto* runnable = new (std::nothrow) CondVIZRunnable(this, scope, session);
    if (runnable == nullptr) throw telk_base::CNoMemory();
    // Counted before the thread runs, so that the class's end never sees a
    // thread that has not counted itself yet.
    itsStarted.fetch_add(1);
    // If the thread does not start, it is counted as finished at once. Otherwise the two counters
    // would never meet and stopMonitoring would wait forever.
    try {
        runnable->start(nullptr);
    } catch (...) {
        {
            std::lock_guard<std::mutex> g(itsRunsLock);
            itsFinished.fetch_add(1);
        }
        delete runnable;
        throw;
    }
    try {
        // The framework's slot owns it from here; an ended thread's slot is
        // taken back at the next start.
        getRmcp()->startCallbackThread(nullptr, runnable);
    } catch (std::exception& e) {
        // No slot: the thread still runs its session, and the class keeps
        // it until it can be joined.
        rmshell::traceLine(kTrNotice, "dispatch thread of scope %d without a slot: %s", scope,
                           e.what());
        itsUnslotted.push_back(runnable);
    }
}

// Body of a dispatch thread: it delivers the session's notifications until the session ends or
// fails. A failure leads to recovery on this same thread, so the thread is counted as finished
// only after the recovery.
void ConditionRccp::RMCdispatch(int scope, mc_sess_hndl_t session) {
    // After a replacement the scope's slot describes the new session, and the old session's thread
    // must not alter its completion flag.
    if (getSessHndl(scope) == session) itsSessions.setEventCBCompleted(scope, 0);
    const int rc = mc_dispatch_1(session, MC_DISPATCH_OPTS_ASSIGN);
    if (getSessHndl(scope) == session) itsSessions.setEventCBCompleted(scope, 1);
    // Code 4 is taken as the session's ordinary end. Other codes count as a loss, unless the class
    // is ending and has closed the sessions itself.
    if (rc == 4)
        rmshell::traceLine(kTrNotice, "session of scope %d ended", scope);
    else if (!isTerminating())
        doRptSessLost(scope, session, rc);
    // The thread's last use of the class: the class's end may go on once
    // it is counted.
    std::lock_guard<std::mutex> g(itsRunsLock);
    // Counted and notified under itsRunsLock: the waiting stopMonitoring cannot go on until the
    // lock is released, so the condition variable still exists when it is notified.
    itsFinished.fetch_add(1);
    itsRunsDone.notify_all();
}

// Call it without the class mutex and not from a dispatch or retry thread: it waits for those
// threads, and they need the mutex to finish. The order matters: mark the end, stop the retry, end
// the sessions, and only then wait.
void ConditionRccp::stopMonitoring() {
    {
        ClassHold hold(this);
        itsTerminating.store(1);
    }
    {
        // The flag is set under the lock retryLoop tests it with, so the wake-up cannot fall
        // between that test and the wait.
        std::lock_guard<std::mutex> g(itsRetryLock);
        itsRetryStop = true;
    }
    itsRetryCv.notify_all();
    // A hub call waiting on a session returns once it has ended; a start
    // under way is waited for, and none opens after.
    itsSessions.endAllSessions();
    if (itsRetry != nullptr && itsRetry->joinable()) itsRetry->join();
    // Every dispatch thread returns once its session has ended, and with it
    // every recovery, which works on the conditions.
    {
        std::unique_lock<std::mutex> l(itsRunsLock);
        // With three threads started and one still in recovery, finished is 2 and the wait goes on
        // until that recovery returns.
        itsRunsDone.wait(l, [this] { return itsStarted.load() == itsFinished.load(); });
    }
    ClassHold hold(this);
    auditSession(nullptr);
    for (CondVIZRunnable* r : itsUnslotted) {
        r->join(nullptr);
        delete r;
    }
    itsUnslotted.clear();
}

unsigned ConditionRccp::retryMillis() {
    const auto us = qv::scaled_seconds(30.0).count();
    // Converts to milliseconds with a floor of 1: a count of 30000000 gives 30000, while 500 would
    // divide to 0 and turn the retry into a busy loop.
    return us < 1000 ? 1u : unsigned(us / 1000);
}

// Makes sure there is a local session and returns its handle, or null. With replace set, a new one
// is opened even if the status says open. Both uses of the class mutex leave it dropped during the
// start, so the caller's earlier readings may be stale afterwards.
mc_sess_hndl_t ConditionRccp::armLocalSession(bool replace) {
    ClassHold hold(this);
    if (!replace && getSessStatus(erLCtype) == CondSessions::kOpen) return getSessHndl(erLCtype);
    bool opened = false;
    mc_sess_hndl_t h;
    {
        DropClassLock unlocked(this);
        if (replace) {
            // A new local session beside the old one, whose own dispatch
            // thread reports its loss.
            itsSessions.setSessStatus(erLCtype, CondSessions::kNever);
        }
        h = itsSessions.startSession(erLCtype, &opened);
    }
    // If another thread opened the session while the mutex was dropped, opened is false, and that
    // thread attaches the audit log and the dispatcher.
    if (h == nullptr || !opened) return h;
    auditSession(h);
    assignEventCBthread(erLCtype, h);
    auditDefine();
    return h;
}

// Returns 0 even without a local session, because the retry thread, started first, brings it up
// later. Conditions can then collect their reasons before any session exists.
int ConditionRccp::StartUp() {
    if (itsRetry == nullptr) itsRetry.reset(new std::thread([this] { retryLoop(); }));
    if (armLocalSession(false) == nullptr) {
        // The checks of defines and sets and the audit log need it: tried
        // again every retry period.
        rmshell::traceLine(kTrStart, "condition class started without a local session");
        wakeRetry();
    }
    regAssoActiveRes();
    rmshell::traceLine(kTrStart, "condition class started");
    return 0;
}

void ConditionRccp::processClusterCfg() {
    rmshell::traceLine(kTrNotice, "cluster configuration changed");
    if (armLocalSession(false) == nullptr) return;
    // Scope 0 matches each condition in regAdjust, so conditions of all scopes that are wanted but
    // unregistered are tried again.
    adjustAll(0);
}

// Runs on the dispatch thread of the session that failed. It decides whether that session can be
// kept, replaces what is gone, marks the affected conditions, and then either registers them again
// at once or leaves that to the retry.
void ConditionRccp::doRptSessLost(int scope, mc_sess_hndl_t session, int rc) {
    rmshell::traceLine(kTrNotice, "dispatch of scope %d returned %d", scope, rc);
    ClassHold hold(this);
    if (isTerminating()) return;
    if (getSessHndl(scope) != session) {
        // Replaced already: only the old session is ended.
        DropClassLock unlocked(this);
        itsSessions.endSession(session);
        return;
    }
    // The probe of the local session.
    mc_sess_hndl_t local = getSessHndl(erLCtype);
    bool alive = false;
    if (local != nullptr) {
        // The probe may wait for the hub, so other threads are let in meanwhile. That is why the
        // end of the class is checked again before the conditions are touched.
        DropClassLock unlocked(this);
        mc_qdef_rsrc_class_rsp_t* rsp = nullptr;
        uint32_t n = 0;
        if (mc_qdef_resource_class_bp_1(local, &rsp, &n, MC_QDEF_OPTS_NODSCRP, "Zyb.Condition") ==
            0) {
            alive = true;
            if (rsp != nullptr) mc_free_response_1(rsp);
        }
    }
    mc_sess_hndl_t kept = nullptr;
    if (scope == erLCtype) {
        // A session gets one second chance: its first failure stores it in itsRedispatched and
        // keeps it if the probe succeeded; at the next failure the handles are equal and it is
        // replaced.
        if (alive && itsRedispatched != session) {
            // The session still answers: kept, with a new dispatcher so that
            // its notifications are delivered now; its registrations are
            // made again on it.  A second failure of the same session ends it.
            itsRedispatched = session;
            kept = session;
            assignEventCBthread(erLCtype, session);
        } else {
            auditSession(nullptr);
            {
                DropClassLock unlocked(this);
                itsSessions.resetSessHndl(erLCtype);
            }
            alive = armLocalSession(false) != nullptr;
        }
    } else {
        {
            // Ending a session may wait for its callbacks, so the class mutex is not held across
            // it.
            DropClassLock unlocked(this);
            itsSessions.resetSessHndl(scope);
        }
        // The local session did not answer the probe either, so a new one takes its slot. The old
        // one's dispatcher later finds another handle there and only ends its own session.
        if (!alive) alive = armLocalSession(true) != nullptr;
    }
    if (isTerminating()) return;
    // Must come before adjustAll: regAdjust passes over conditions that still count as registered,
    // and this step withdraws that mark or asks for a new registration.
    lostAll(scope, kept);
    if (alive)
        adjustAll(scope);
    else
        wakeRetry();
}

void ConditionRccp::lostAll(int scope, mc_sess_hndl_t kept) {
    std::vector<ConditionRcp*> all = Conditions(this);
    for (ConditionRcp* c : all) c->rptSessLost(scope, kept);
    Release(all);
}

// regAdjust can drop the class mutex during hub calls, so conditions may change between two turns
// of the loop; the reservations keep the pointers valid.
void ConditionRccp::adjustAll(int scope) {
    ClassHold hold(this);
    std::vector<ConditionRcp*> all = Conditions(this);
    for (ConditionRcp* c : all) c->regAdjust(scope);
    Release(all);
}

void ConditionRccp::wakeRetry() {
    {
        // Requests are a flag, not a count: several wake-ups before the next attempt lead to one
        // attempt, and one set during an attempt stays for the next.
        std::lock_guard<std::mutex> g(itsRetryLock);
        itsRetryWanted = true;
    }
    itsRetryCv.notify_all();
}

// Sleeps until a retry is wanted, waits one full period, then makes one attempt without
// itsRetryLock. A scope that still has no session asks for another round.
void ConditionRccp::retryLoop() {
    std::unique_lock<std::mutex> l(itsRetryLock);
    while (!itsRetryStop) {
        if (!itsRetryWanted) {
            itsRetryCv.wait(l, [this] { return itsRetryStop || itsRetryWanted; });
            continue;
        }
        // Only a stop cuts this wait short; a further wake-up does not, so a hub that keeps
        // failing is asked at most once per period.
        itsRetryCv.wait_for(l, std::chrono::milliseconds(retryMillis()),
                            [this] { return itsRetryStop; });
        if (itsRetryStop) break;
        // Cleared before the attempt, so that a wakeRetry during it is not wiped out.
        itsRetryWanted = false;
        // Released for the attempt because adjustAll may reach wakeRetry on this very thread,
        // which would then block on a lock it already holds.
        l.unlock();
        // Each scope left without a session while a condition of it has a
        // reason: tried again.
        bool again = false;
        {
            ClassHold hold(this);
            for (int scope : kScopes) {
                // Open, unsupported and untried scopes are passed over; only a failed start is
                // repeated.
                if (getSessStatus(scope) != CondSessions::kFailed) continue;
                // The local session carries the checks and the audit log:
                // always wanted.
                bool needed = scope == erLCtype;
                std::vector<ConditionRcp*> all = Conditions(this);
                for (ConditionRcp* c : all)
                    if (c->getItsManagementScope() == scope && c->isWanted() && !c->isRegistered())
                        needed = true;
                Release(all);
                if (!needed) continue;
                // Only the local session is opened here directly. For the other scopes adjustAll
                // leads to runRegistration, which starts the session when it finds none open.
                if (scope == erLCtype && armLocalSession(false) == nullptr) {
                    again = true;
                    continue;
                }
                adjustAll(scope);
                if (getSessStatus(scope) == CondSessions::kFailed) again = true;
            }
        }
        l.lock();
        // The flag is only set, not cleared, since another thread may have asked for a retry while
        // the lock was free.
        if (again) itsRetryWanted = true;
    }
}

// ---- reasons from the associations --------------------------------------------------

int ConditionRccp::regCondRcp(const qv_resource_handle_t* handle, cu_error_t** err) {
    // Adds one association reason to the condition named by the handle. The reservation taken by
    // the lookup is given back on each path, including the one for a deleted condition.
    auto* rcp = dynamic_cast<ConditionRcp*>(findAndReserveRcp(handle));
    if (rcp == nullptr || rcp->isDeleted()) {
        if (rcp != nullptr) rcp->unreserve();
        cu_error_t* e = zaziError("ConditionRccp::regCondRcp", 0x10008, kMsgBadCondHandle);
        // With an err argument the error object passes to the caller; without one it is released
        // here.
        if (err != nullptr)
            *err = e;
        else
            cu_rel_error_1(e);
        return 0x10008;
    }
    const int rc = rcp->regVIZ(err, kRegAudit | kRegAssoc);
    rcp->unreserve();
    return rc;
}

// Takes back one reason added by regCondRcp. A call without a matching reason gets kRcNoReason
// from unregVIZ.
int ConditionRccp::unregCondRcp(const qv_resource_handle_t* handle, cu_error_t** err) {
    auto* rcp = dynamic_cast<ConditionRcp*>(findAndReserveRcp(handle));
    if (rcp == nullptr || rcp->isDeleted()) {
        if (rcp != nullptr) rcp->unreserve();
        cu_error_t* e = zaziError("ConditionRccp::unregCondRcp", 0x10008, kMsgBadCondHandle);
        if (err != nullptr)
            *err = e;
        else
            cu_rel_error_1(e);
        return 0x10008;
    }
    const int rc = rcp->unregVIZ(err, kRegAudit | kRegAssoc);
    rcp->unreserve();
    return rc;
}

int ConditionRccp::regAssoActiveRes() {
    if (auto* associations =
            dynamic_cast<AssociationRccp*>(getRmcp()->findRccpByName("Zyb.Association")))
        return associations->registerActiveRes();
    traceAndRelease(
        "ConditionRccp::regAssoActiveRes",
        zaziError("ConditionRccp::regAssoActiveRes", kRcNoAssociationRccp, kMsgNoAssociationRccp));
    return kRcNoAssociationRccp;
}

// ---- a condition's registration -------------------------------------------------------

void ConditionRccp::runnerDone() {
    { std::lock_guard<std::mutex> g(itsIdleLock); }
    // itsBusy is cleared without itsIdleLock. Taking and leaving that lock first means a waiter
    // has either seen the cleared flag or is already asleep, so this wake-up cannot fall between
    // its check and its sleep.
    itsIdle.notify_all();
}

// Waits until no thread works on the condition's registration. The caller holds the class mutex,
// which is dropped meanwhile because the runner needs it; state read before the call must be read
// again.
void ConditionRccp::waitIdle(ConditionRcp* rcp) {
    if (!rcp->itsBusy.load()) return;
    DropClassLock unlocked(this);
    // Declared after the class lock is dropped, so it is released before the class mutex is taken
    // back. The reverse would deadlock with a runner that holds the class mutex and enters
    // runnerDone.
    std::unique_lock<std::mutex> l(itsIdleLock);
    itsIdle.wait(l, [rcp] { return !rcp->itsBusy.load(); });
}

int ConditionRcp::readRegArgs(RegArgs& args, cu_error_t** err) {
    rm_attribute_value_t v[5] = {};
    const int ids[5] = {kCondResourceClass, kCondSelectionString, kCondEventExpression,
                        kCondRearmExpression, kCondNodeNames};
    for (int k = 0; k < 5; ++k) v[k].rm_attribute_id = ids[k];
    if (getPersResourceAttrsFromTable(v, 5, err) != 0) return kRcReadFailed;
    args.resourceClass = v[0].rm_value.ptr_char != nullptr ? v[0].rm_value.ptr_char : "";
    args.selection = v[1].rm_value.ptr_char != nullptr ? v[1].rm_value.ptr_char : "";
    args.expression = v[2].rm_value.ptr_char != nullptr ? v[2].rm_value.ptr_char : "";
    // An empty rearm expression counts as none, so no rearm events are asked for.
    args.hasRearm = v[3].rm_value.ptr_char != nullptr && *v[3].rm_value.ptr_char != '\0';
    args.rearm = args.hasRearm ? v[3].rm_value.ptr_char : "";
    buildRegSelStr(args.selection, v[4].rm_value.ptr_array);
    // The five columns are strings or an array, so each holds a pointer to free, reached here
    // through one union member. The strings were copied into args beforehand.
    for (auto& x : v) std::free(x.rm_value.ptr_char);
    return 0;
}

// Whether the class defines the persistent attribute (asked on the local
// session).
static bool isPattrExisted(mc_sess_hndl_t local, const std::string& cls, const char* name) {
    if (local == nullptr) return false;
    mc_qdef_pattr_rsp_t* rsp = nullptr;
    uint32_t n = 0;
    char* names[] = {const_cast<char*>(name)};
    const int rc =
        mc_qdef_p_attribute_bp_1(local, &rsp, &n, MC_QDEF_OPTS_NODSCRP, cls.c_str(), 0, names, 1);
    const bool defined = rc == 0 && rsp != nullptr && n > 0 && rsp[0].mc_error.mc_errnum == 0;
    if (rsp != nullptr) mc_free_response_1(rsp);
    return defined;
}

int ConditionRcp::registerOn(mc_sess_hndl_t session, mc_sess_hndl_t local, const RegArgs& args,
                             mc_registration_id_t* id, cu_error_t** err) {
    static const char kRoutine[] = "ConditionRcp::regVIZ_I";
    *id = nullptr;
    // Name goes before NodeNameList, and cond_event_cb relies on that order when it reads the
    // attributes at index 1 and 2.
    std::vector<char*> names;
    if (isPattrExisted(local, args.resourceClass, "Name"))
        names.push_back(const_cast<char*>("Name"));
    if (isPattrExisted(local, args.resourceClass, "NodeNameList"))
        names.push_back(const_cast<char*>("NodeNameList"));
    mc_reg_opts_t opts =
        mc_reg_opts_t(MC_REG_OPTS_IMMED_EVAL | (args.hasRearm ? MC_REG_OPTS_REARM_EVENT : 0));
    // Empty selection, names and rearm expression are passed as null. The last argument, this,
    // comes back as the callback's arg, which reserveNotified compares with the live conditions.
    mc_reg_rsp_t* rsp = nullptr;
    const int rc = mc_reg_event_select_bp_2(
        session, &rsp, opts, args.resourceClass.c_str(),
        args.selection.empty() ? nullptr : args.selection.c_str(),
        names.empty() ? nullptr : names.data(), uint32_t(names.size()), args.expression.c_str(),
        args.hasRearm ? args.rearm.c_str() : nullptr, cond_event_cb, this);
    if (rc != 0) {
        *err = zaziError(kRoutine, kRcRegRefused, kMsgVizError, ClientError(rc).c_str());
        return kRcRegRefused;
    }
    // The call itself succeeded, but the hub's answer can still carry a refusal. A missing
    // response is a failure too, as there is no registration id to keep.
    if (rsp == nullptr || rsp->mc_error.mc_errnum != 0) {
        std::string text = rsp != nullptr ? Trimmed(rsp->mc_error.mc_error_msg) : "";
        // A refusal without text still gets one: error number 7 becomes "error 7".
        if (text.empty() && rsp != nullptr)
            text = "error " + std::to_string(rsp->mc_error.mc_errnum);
        if (rsp != nullptr) mc_free_response_1(rsp);
        *err = zaziError(kRoutine, kRcRegRefused, kMsgVizError, text.c_str());
        return kRcRegRefused;
    }
    *id = rsp->mc_registration_id;
    mc_free_response_1(rsp);
    return 0;
}

int ConditionRcp::unregisterOn(mc_sess_hndl_t session, mc_registration_id_t id, cu_error_t** err) {
    static const char kRoutine[] = "ConditionRcp::unregVIZ_I";
    mc_unreg_rsp_t* rsp = nullptr;
    const int rc = mc_unreg_event_bp_1(session, &rsp, id);
    if (rc != 0) {
        *err = zaziError(kRoutine, kRcRegRefused, kMsgVizError, ClientError(rc).c_str());
        return kRcUnregRefused;
    }
    // Here a missing response counts as success, unlike in registerOn, because nothing from the
    // answer is needed.
    if (rsp != nullptr && rsp->mc_error.mc_errnum != 0) {
        std::string text = Trimmed(rsp->mc_error.mc_error_msg);
        if (text.empty()) text = "error " + std::to_string(rsp->mc_error.mc_errnum);
        mc_free_response_1(rsp);
        *err = zaziError(kRoutine, kRcRegRefused, kMsgVizError, text.c_str());
        return kRcUnregRefused;
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    return 0;
}

void ConditionRcp::audit(uint32_t templateId, const char* errorText) {
    itsRccp->packLog(this, templateId, nullptr, nullptr, errorText, nullptr);
}

void ConditionRcp::runRegistration() {
    // The caller holds the class mutex.  One runner per condition: a change
    // asked for while another thread runs is done by that one.
    if (itsBusy.load()) return;
    // Set and cleared under the class mutex, but atomic because waitIdle reads it while that mutex
    // is dropped.
    itsBusy.store(true);
    // Each turn does one step and then looks at the flags afresh, since they may have changed
    // while the mutex was dropped. Registering again takes a turn to unregister, a turn to
    // register, and a last one that finds nothing to do.
    for (;;) {
        // The class is ending and its sessions with it: nothing more is
        // asked of them (a call on a session while it ends gains nothing).
        if (itsRccp->isTerminating()) break;
        // An existing registration is ended first if its reasons are gone, if it has to be made
        // again, or if its end is forced. itsReregister stays set here, so the next turn registers
        // anew.
        if (itsRegistered && (!isWanted() || itsReregister || itsForceUnreg)) {
            // Copied and the request flags cleared before the mutex is dropped: the call uses a
            // consistent pair, and a request made meanwhile survives for the next turn.
            const mc_sess_hndl_t session = itsRegSession;
            const mc_registration_id_t id = itsRegId;
            const bool audited = itsAuditUnreg;
            itsAuditUnreg = false;
            itsForceUnreg = false;
            cu_error_t* err = nullptr;
            int rc;
            {
                DropClassLock unlocked(itsRccp);
                rc = unregisterOn(session, id, &err);
            }
            // Whatever the hub answered, the registration is gone for us.
            itsRegistered = false;
            itsRegId = nullptr;
            itsRegSession = nullptr;
            itsErrEvent.store(false);
            if (audited) {
                const std::string text = TextOf(err);
                audit(rc == 0 ? kTpMonitorStopped : kTpStopFailed,
                      rc == 0 ? nullptr : text.c_str());
            } else if (err != nullptr) {
                // The trace call releases the error, so the pointer is cleared to keep it from
                // being released a second time below.
                traceAndRelease("ConditionRcp::unregVIZ", err);
                err = nullptr;
            }
            cu_rel_error_1(err);
            {
                OwnHold own(this);
                itsEvent.occurred = 0;
            }
            updateMonitorStatus(kUnregistered);
            continue;
        }
        // Nothing is registered at this point, so a forced end is already met. Left set, the flag
        // would undo the next registration at once.
        itsForceUnreg = false;
        if (itsReregister) {
            itsReregister = false;
            // A new scope takes effect only here, after the registration under the old one has
            // ended. Zero means no change was asked for.
            if (itsNextScope != 0) itsScope = itsNextScope;
            itsNextScope = 0;
            if (isWanted()) itsPendingReg = true;
        }
        if (!itsRegistered && isWanted() && itsPendingReg) {
            // Used up before the attempt, so a refusal is not repeated in this loop; a later
            // regAdjust or regVIZ has to ask again.
            itsPendingReg = false;
            const bool audited = itsAuditReg;
            const uint32_t success = itsPendingTemplate;
            itsAuditReg = false;
            const int scope = itsScope;
            if (itsRccp->getSessStatus(scope) != CondSessions::kOpen) {
                bool opened = false;
                mc_sess_hndl_t h;
                {
                    DropClassLock unlocked(itsRccp);
                    h = itsRccp->itsSessions.startSession(scope, &opened);
                }
                // Only the thread that opened the session attaches a dispatcher and, for the local
                // scope, the audit log. A second dispatcher on one session is thus avoided.
                if (opened) {
                    if (scope == erLCtype) itsRccp->auditSession(h);
                    itsRccp->assignEventCBthread(scope, h);
                    if (scope == erLCtype) itsRccp->auditDefine();
                }
                // The class may have begun to end while the start waited
                // for the hub: its sessions are ending now.
                if (itsRccp->isTerminating()) break;
            }
            // The scope will not work here, so the attempt is dropped without waking the retry.
            // The next turn finds nothing pending and ends the loop.
            if (itsRccp->getSessStatus(scope) == CondSessions::kUnsupported) {
                if (audited) audit(kTpNoValidSession, nullptr);
                updateMonitorStatus(0);
                continue;
            }
            const mc_sess_hndl_t session = itsRccp->getSessHndl(scope);
            const mc_sess_hndl_t local = itsRccp->getSessHndl(erLCtype);
            RegArgs args;
            cu_error_t* err = nullptr;
            mc_registration_id_t id = nullptr;
            int rc = readRegArgs(args, &err);
            if (rc == 0) {
                // The mutex is dropped because the hub may take its time. Session, local session
                // and arguments were read before, so the call does not touch fields that can
                // change.
                DropClassLock unlocked(itsRccp);
                rc = registerOn(session, local, args, &id, &err);
            }
            if (rc == 0) {
                itsRegistered = true;
                itsRegId = id;
                itsRegSession = session;
                if (session != itsRccp->getSessHndl(scope)) {
                    // The session was lost while the hub answered: made again
                    // on the current one.
                    itsRegistered = false;
                    itsRegId = nullptr;
                    itsRegSession = nullptr;
                    // Tried again at once only if the scope already has an open session; otherwise
                    // the recovery asks for it. Template and audit wish are put back, so the
                    // record is written for the registration that lasts.
                    itsPendingReg = itsRccp->getSessStatus(scope) == CondSessions::kOpen;
                    itsPendingTemplate = success;
                    itsAuditReg = audited;
                } else if (audited) {
                    audit(success, nullptr);
                }
            } else {
                if (audited) {
                    const std::string text = TextOf(err);
                    audit(kTpStartFailed, err != nullptr ? text.c_str() : nullptr);
                } else {
                    traceAndRelease("ConditionRcp::regVIZ", err);
                    err = nullptr;
                }
                // The retry thread helps only where the session is missing. A refusal on an open
                // session, such as for a bad expression, would just be repeated.
                if (itsRccp->getSessStatus(scope) == CondSessions::kFailed) itsRccp->wakeRetry();
            }
            cu_rel_error_1(err);
            updateMonitorStatus(0);
            continue;
        }
        break;
    }
    // Cleared while the class mutex is still held, so a change made afterwards finds no runner and
    // starts one itself.
    itsBusy.store(false);
    itsRccp->runnerDone();
}

// Adds a reason for monitoring and registers on the first one. The result is 0 even if the hub
// refuses: failures show in MonitorStatus and in the audit log or trace.
int ConditionRcp::regVIZ(cu_error_t** err, CondRegOpt_t options) {
    ClassHold hold(itsRccp);
    if (err != nullptr) *err = nullptr;
    if (isDeleted() || itsDeleting) return 0;
    // A forced call adds no reason; it only asks for a new attempt, which still needs a reason to
    // be present.
    if (!(options & kRegForced)) {
        const int before = getRegCnt();
        if (options & kRegAssoc) ++itsAssocCount;
        if (options & kRegClient) ++itsClientCount;
        // The first reason of its kind changes a status bit. With one client counted and none for
        // associations, a kRegAssoc call turns on the association bit here and returns below
        // without a hub call.
        if ((options & kRegAssoc && itsAssocCount == 1) ||
            (options & kRegClient && itsClientCount == 1))
            updateMonitorStatus(0);
        if (before > 0) return 0;  // registered (or tried) for another reason
    }
    itsPendingReg = true;
    itsPendingTemplate = kTpMonitorStarted;
    itsAuditReg = (options & kRegAudit) != 0;
    runRegistration();
    return 0;
}

// Takes back one reason and ends the registration with the last one. With one association and one
// client, dropping the association updates the status and leaves the registration in place.
int ConditionRcp::unregVIZ(cu_error_t** err, CondRegOpt_t options) {
    ClassHold hold(itsRccp);
    if (err != nullptr) *err = nullptr;
    if (isDeleted()) return 0;
    if (!(options & kRegForced)) {
        if (getRegCnt() == 0) return kRcNoReason;
        if (options & kRegAssoc) {
            if (itsAssocCount == 0) return kRcNoReason;
            if (--itsAssocCount == 0) updateMonitorStatus(0);
        }
        if (options & kRegClient) {
            if (itsClientCount == 0) return kRcNoReason;
            if (--itsClientCount == 0) updateMonitorStatus(0);
        }
        if (getRegCnt() > 0) return 0;
        // Cancels a registration that was asked for but not yet made, so the runner does not make
        // it for a condition nobody wants.
        itsPendingReg = false;
    } else {
        // A forced end leaves the reasons counted and asks for no new registration, so the
        // condition stays unregistered until a later request.
        itsForceUnreg = true;
    }
    itsAuditUnreg = (options & kRegAudit) != 0;
    runRegistration();
    {
        // Repeated here because runRegistration does this only when it really ends a registration;
        // a condition that never got one must be reset as well.
        OwnHold own(this);
        itsEvent.occurred = 0;
    }
    updateMonitorStatus(kUnregistered);
    return 0;
}

void ConditionRcp::regAdjust(int scope) {
    ClassHold hold(itsRccp);
    // Registered and not to be made again on a session that lives on: done.
    if (isDeleted() || itsDeleting || !isWanted() || (itsRegistered && !itsReregister)) return;
    // Scope 0 stands for all scopes; otherwise only conditions of the given scope go on.
    if (scope != 0 && itsScope != scope) return;
    itsPendingReg = true;
    itsPendingTemplate = kTpResumed;
    itsAuditReg = true;
    runRegistration();
}

// Only marks the condition; nothing here talks to the hub. The registration itself is made again
// later by regAdjust, so lostAll has to run before adjustAll.
void ConditionRcp::rptSessLost(int scope, mc_sess_hndl_t kept) {
    ClassHold hold(itsRccp);
    if (isDeleted() || itsDeleting || itsScope != scope || getRegCnt() == 0) return;
    if (itsRccp->getSessHndl(erLCtype) != nullptr) audit(kTpNoValidSession, nullptr);
    if (itsRegistered && kept != nullptr && itsRegSession == kept) {
        // The session lives on: its registration is ended before it is made
        // again.
        itsReregister = true;
        itsAuditUnreg = false;
    } else {
        // The registration went with its session, so it is forgotten without an unregister call,
        // for which no session is left.
        itsRegistered = false;
        itsRegId = nullptr;
        itsRegSession = nullptr;
    }
    updateMonitorStatus(0);
}

// ---- MonitorStatus, EventOccurred ----------------------------------------------------

void ConditionRcp::updateMonitorStatus(unsigned flags) {
    OwnHold own(this);
    if ((itsAssocCount == 0 && itsClientCount == 0) || (flags & kUnregistered))
        itsErrNodes.cleanNodeList();
    // An error event counts like a missing registration, since in both cases no usable events
    // arrive.
    const bool down = !itsRegistered || itsErrEvent.load();
    // One association, no client and no registration give kStatusAssociation with
    // kStatusAssocNotReg; once registered and without errors, kStatusAssociation alone remains.
    int32_t s = 0;
    if (itsAssocCount > 0) s |= kStatusAssociation;
    if (itsClientCount > 0) s |= kStatusClient;
    if (itsErrNodes.getErrCount() > 0) s |= kStatusNodeErrors;
    if (itsAssocCount > 0 && down) s |= kStatusAssocNotReg;
    if (itsClientCount > 0 && down) s |= kStatusClientNotReg;
    const int32_t old = itsStatus.exchange(s);
    // An unchanged status is not reported unless the caller insists, which it does when only the
    // list of nodes changed.
    if ((old != s || (flags & kReportAnyway)) && testMonitoringFlag(kMonitorStatus)) {
        int id = kMonitorStatus;
        reportDynAttributeValues(&id, 1, nullptr);
    }
}

namespace {

// A structured value laid out in one frame of elements (the header in the
// first slot), as AuditRecord does.
class SdFrame {
  public:
    void add(qv_data_type_t type, qv_value_t value) {
        qv_structured_data_element_t e{};
        e.data_type = type;
        e.value = value;
        itsElements.push_back(e);
    }
    // The result points into this object and holds until the next data() call or the object's end.
    // Pointers inside the elements are borrowed, so their targets must live as long.
    qv_structured_data_t* data() {
        // One slot more than there are elements makes room for the header: three elements take
        // four zeroed slots.
        itsFrame.assign(itsElements.size() + 1, qv_structured_data_element_t{});
        auto* sd = reinterpret_cast<qv_structured_data_t*>(itsFrame.data());
        sd->element_count = uint32_t(itsElements.size());
        std::memcpy(sd->elements, itsElements.data(),
                    itsElements.size() * sizeof(qv_structured_data_element_t));
        return sd;
    }

  private:
    std::vector<qv_structured_data_element_t> itsElements, itsFrame;
};

qv_value_t Int32(int32_t v) {
    qv_value_t x{};
    x.val_int32 = v;
    return x;
}
qv_value_t Int64(int64_t v) {
    qv_value_t x{};
    x.val_int64 = v;
    return x;
}
// Keeps only a pointer to the string's text, so the argument must not be a temporary and must
// outlive the frame.
qv_value_t Text(const std::string& t) {
    qv_value_t x{};
    x.ptr_char = const_cast<char*>(t.c_str());
    return x;
}

}  // namespace

// Builds the values of the requested attributes and either answers resp or, without one, notifies
// the subscribers. The own mutex is held to the end because the values point into itsEvent.
void ConditionRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                            telk_rmf::RMAttributeValueResponse* resp) {
    OwnHold own(this);
    bool seen[kCondDynCount] = {};
    std::vector<rm_attribute_value_t> list;
    // Frames, arrays and handle are declared outside the loop, because list keeps pointers to them
    // until the final call.
    SdFrame status, event;
    std::unique_ptr<qv_array_t, void (*)(void*)> names(nullptr, std::free),
        codes(nullptr, std::free);
    static const qv_resource_handle_t kNoHandle = {};
    qv_resource_handle_t handle{};
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        // Unknown ids, repeats and attributes nobody monitors are skipped. A repeat would also
        // append its fields to the same frame a second time.
        if (id < 0 || id >= kCondDynCount || seen[id] || !testMonitoringFlag(id)) continue;
        seen[id] = true;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        if (id == kCondConfigChanged) {
            v.rm_data_type = QV_UINT32;
            v.rm_value.val_uint32 = takeConfigChanged();
        } else if (id == kMonitorStatus) {
            size_t n = 0;
            qv_array_t* a = nullptr;
            qv_array_t* c = nullptr;
            itsErrNodes.getNamesCodes(n, a, c);
            names.reset(a);
            codes.reset(c);
            // MonitorStatus is laid out as the status bits, the names of the error nodes and their
            // codes, the two arrays running in parallel.
            status.add(QV_INT32, Int32(itsStatus.load()));
            qv_value_t x{};
            x.ptr_array = names.get();
            status.add(QV_CHAR_PTR_ARRAY, x);
            x.ptr_array = codes.get();
            status.add(QV_INT32_ARRAY, x);
            v.rm_data_type = QV_SD_PTR;
            v.rm_value.ptr_sd = status.data();
        } else {
            const CondOccurrence& o = itsEvent;
            // The fixed part has ten elements, from occurred to the node name, so the value's own
            // elements start at index 10. Readers depend on this order.
            event.add(QV_INT32, Int32(o.occurred));
            event.add(QV_INT32, Int32(o.errNum));
            event.add(QV_CHAR_PTR, Text(o.errMsg));
            event.add(QV_INT32, Int32(o.flags));
            event.add(QV_INT64, Int64(o.sec));
            event.add(QV_INT64, Int64(o.usec));
            handle = o.hasHandle ? o.handle : kNoHandle;
            qv_value_t h{};
            h.ptr_rsrc_handle = &handle;
            event.add(QV_RSRC_HANDLE_PTR, h);
            event.add(QV_INT32, Int32(o.dataType));
            event.add(QV_CHAR_PTR, Text(o.rsrcName));
            event.add(QV_CHAR_PTR, Text(o.nodeName));
            // The value of the last event's attribute follows the fixed part.
            for (uint32_t k = 0; o.value != nullptr && k < o.value->element_count; ++k)
                event.add(o.value->elements[k].data_type, o.value->elements[k].value);
            v.rm_data_type = QV_SD_PTR;
            v.rm_value.ptr_sd = event.data();
        }
        list.push_back(v);
    }
    if (list.empty()) return;
    if (resp != nullptr)
        resp->attributeValueResponse(list.data(), unsigned(list.size()));
    else
        notifyDynamicResourceAttrsModified(list.data(), unsigned(list.size()));
}

void ConditionRcp::startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                                rm_monitoring_data_t* data, unsigned int count) {
    // Monitoring EventOccurred is what counts as a client's reason. A request that names it twice
    // still adds one reason, and stopMonitoringResourceAttrs takes one back in the same way.
    bool eventOccurred = false;
    for (unsigned i = 0; i < count; ++i)
        if (data[i].rm_attribute_id == kEventOccurred) eventOccurred = true;
    rmshell::startMonitoringResourceAttrs(*this, attrs(), errors(), resp, data, count);
    // Answered first: the registration talks to the hub.
    if (eventOccurred) regVIZ(nullptr, kRegAudit | kRegClient);
}

void ConditionRcp::stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                               unsigned int count) {
    bool eventOccurred = false;
    for (unsigned i = 0; i < count; ++i)
        if (ids[i] == kEventOccurred) eventOccurred = true;
    rmshell::stopMonitoringResourceAttrs(*this, attrs(), errors(), resp, ids, count);
    // Done after the request is answered, because ending the last reason leads to a hub call.
    if (eventOccurred) unregVIZ(nullptr, kRegAudit | kRegClient);
}

void ConditionRcp::queryEventStatus(telk_rmf::RMActionResponse* resp, int actionId,
                                    qv_structured_data_t*) {
    mc_sess_hndl_t session = nullptr;
    mc_registration_id_t id = nullptr;
    {
        // Session and id are copied together under the class mutex, and the query is made without
        // it, as the hub may take its time.
        ClassHold hold(itsRccp);
        if (itsRegistered) {
            session = itsRegSession;
            id = itsRegId;
        }
    }
    int32_t result = kRcNotRegistered;
    if (session != nullptr) {
        mc_query_event_rsp_t* rsp = nullptr;
        if (mc_query_event_bp_2(session, &rsp, id) != 0) {
            result = kRcQueryFailed;
        } else {
            // The hub's error number, 0 for success, is the action's result. The status itself
            // comes as a notification flagged as a query event, which cond_event_cb stores in
            // EventOccurred.
            result = rsp != nullptr ? int32_t(rsp->mc_error.mc_errnum) : 0;
            if (rsp != nullptr) mc_free_response_1(rsp);
        }
    }
    SdFrame out;
    out.add(QV_INT32, Int32(result));
    resp->actionResponse(actionId, out.data());
    resp->responseComplete();
}
}  // namespace evrespd
