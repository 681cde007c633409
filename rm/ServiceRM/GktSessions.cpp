// The VIZ sessions of Zyb.Gkt: the session records and their table, the
// local session, the dispatch thread of each session with its restarts, and
// the scheduled refresh.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "GKTSurveillance.h"
#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceRM.h"
#include "qv/timescale.h"
#include "resclient/mc_api.h"
#include "rmf/RMErrors.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

namespace {

// These three values are compared with what mc_dispatch_1 returns in RMCdispatch. Ended leaves the
// loop for good, while interrupted and bad both lead to a restart.
const int kSessionEnded = 4;
const int kSessionInterrupted = 3;
// RMCdispatch also sets this value itself when a record has no handle, so a node whose session did
// not start takes the same restart path as one whose session broke.
const int kSessionBad = 5;
const double kRestartPauseSeconds = 60;
const double kUnhandledPauseSeconds = 1;
// The hub's domain settles before the distributed session is asked for.
const double kStartPauseSeconds = 5;
const unsigned int kRefreshOperationPeriodMs = 60000; /* per minute */
const int NODE_SYNC = 32;

// Cuts a name that is too long and still terminates it, because snprintf counts the terminator in
// room. A null source gives an empty string.
void copyName(char* to, size_t room, const char* from) {
    snprintf(to, room, "%s", from != nullptr ? from : "");
}

// The thread of one session: its dispatch, then the count the daemon's
// stop waits for.
class CondVIZRunnable : public RMRunnable {
  public:
    CondVIZRunnable(GktRccp* gkt, const char* name, std::mutex& m, std::condition_variable& done,
                    unsigned int& finished)
        : RMRunnable(0, 0, 1, 0), gkt(gkt), name(name), m(m), done(done), finished(finished) {}
    void* run(void*) override {
        // The runnable works on its own copy of the name, because the record it came from can be
        // freed or renamed while the thread runs.
        if (name == kDRMCSessionName)
            gkt->DRMCDispatch(name.c_str());
        else
            gkt->RMCdispatch(name.c_str());
        // The count changes under the mutex that endSessions waits with, so the last thread cannot
        // finish between that wait's test and its sleep. All waiters are notified because
        // pauseUnlessEnding sleeps on the same condition variable.
        std::lock_guard<std::mutex> hold(m);
        ++finished;
        done.notify_all();
        return nullptr;
    }

  private:
    // The object, mutex, condition variable and counter belong to the GktRccp and are only
    // borrowed here. They must outlive run(), which is why endSessions waits for the finished
    // count.
    GktRccp* gkt;
    std::string name;
    std::mutex& m;
    std::condition_variable& done;
    unsigned int& finished;
};

// The scheduler hands back the pointer that addScheduler registered, so arg must be a GktRccp.
void doRefresh(void* arg) {
    if (arg != nullptr) static_cast<GktRccp*>(arg)->refreshRemoteSessions(NODE_SYNC);
}

}  // namespace

// Puts the session's return code into a fixed frame as at least four hex digits. A sessRc of 4
// gives B301000400000070. A negative code is printed as unsigned and widens the field: -1 gives
// B301ffffffff00000070, 20 characters, which still fits the buffer.
std::string survReferenceCode(int32_t sessRc) {
    char code[32];
    snprintf(code, sizeof code, "B301%04x00000070", static_cast<unsigned int>(sessRc));
    return code;
}

// ---- the record ---------------------------------------------------------------------------------

void NodeSession::setNodeFree() {
    // Marking the slot free makes it invisible to the name and machine lookups and lets
    // getFreeSessionSlot hand it out again. The record itself stays allocated, so pointers to it
    // remain valid but may later describe another node.
    activeFlag = kNodeFree;
    havePropEvent = 0;
    memset(&resourceHandle, 0, sizeof resourceHandle);
    syncInProgress = resyncRequested = 0;
    // The handle is only forgotten here, not ended. A record with an open session has to go
    // through closeSession first, or that session stays open with nothing left to end it.
    sessHndl = nullptr;
    pGkt = nullptr;
    Name[0] = '\0';
    sessRc = -1;
    MTypeModel[0] = MSerial[0] = LParID[0] = OSName[0] = KernelVersion[0] = '\0';
    PowerStatus = Status = 0;
    configEventCB = configNameEventCB = EventCBack{0, nullptr, nullptr};
    changesRegisteredOn[0] = changesRegisteredOn[1] = nullptr;
    CapMasks = 0;
    syncFailed = 0;
}

// This and closeSession call each other, and either may be called first. The flag is set before
// the call, so closeSession finds the record inactive and does not call back. Entered through
// closeSession, the handle is already null when this runs, so the session is ended once.
void NodeSession::setNodeInactive() {
    activeFlag = kNodeInactive;
    if (sessHndl != nullptr) closeSession();
}

// The session is ended whenever there is one: an interrupted session set
// inactive first still holds the client library's session.
void NodeSession::closeSession() {
    // A distributed record has no session of its own to end, so its handle is just cleared. A
    // failed end is only logged, and the handle is dropped all the same.
    if (!(CapMasks & kCapDistributed) && sessHndl != nullptr && mc_end_session_1(sessHndl) != 0)
        __VWarning("_end_session fails!");
    sessHndl = nullptr;
    if (activeFlag != kNodeInactive) setNodeInactive();
}

mc_sess_hndl_t NodeSession::getSessHandle() {
    // A distributed node is reached through the one session kept in the DRMC record, so the answer
    // comes from there and not from this record. Callers must then name the node in the call
    // itself, as sendPymLocale does.
    if (!(CapMasks & kCapDistributed)) return sessHndl;
    GktRccp* gkt = pGkt;
    if (gkt == nullptr) {
        __VError("getSessHandle pGkt=NULL");
        return nullptr;
    }
    return gkt->getDRMCSession()->sessHndl;
}

// A null argument matches nothing, not even a record whose fields are empty.
bool NodeSession::isMTMS(const char* mt, const char* ms) const {
    return mt != nullptr && ms != nullptr && strcmp(MTypeModel, mt) == 0 &&
           strcmp(MSerial, ms) == 0;
}

bool NodeSession::isMTMSLParID(const char* mt, const char* ms, const char* lpar) const {
    return isMTMS(mt, ms) && lpar != nullptr && strcmp(LParID, lpar) == 0;
}

// ---- the table ----------------------------------------------------------------------------------

unsigned int GktRccp::getRemSessionCount() {
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    // This is the size of the table with its free slots, an upper bound for indexes and not a
    // number of nodes.
    return remSessionCount;
}

// Inactive records are found as well, which the restart in RMCdispatch relies on. An index says
// nothing lasting about the node: once the lock is released, the slot can be freed and reused.
int GktRccp::getSessionIndex(const char* name) {
    if (name == nullptr) return -1;
    // The mutex is recursive because callers such as getRemSession(name) already hold it when they
    // come here.
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    for (unsigned int i = 0; i < remSessionCount; ++i)
        if (remSessions[i]->activeFlag != kNodeFree && strcmp(remSessions[i]->Name, name) == 0)
            return int(i);
    return -1;
}

// Returns the first free slot, or doubles the table and returns the first new one: with 8 slots
// all taken it grows to 16 and returns 8. The table must already hold at least one slot, since
// doubling zero adds none. The slot is not marked as taken, so the caller has to hold sessionMutex
// until the record is filled, or a second caller gets the same one.
int GktRccp::getFreeSessionSlot() {
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    for (unsigned int i = 0; i < remSessionCount; ++i)
        if (remSessions[i]->activeFlag == kNodeFree) return int(i);
    // Doubled, the new records separate blocks: the old ones stay put.
    const unsigned int first = remSessionCount;
    remSessions.reserve(size_t(first) * 2);
    for (unsigned int i = first; i < first * 2; ++i)
        remSessions.push_back(std::make_unique<NodeSession>());
    // The count is raised after the records exist, so if an allocation throws, loops up to
    // remSessionCount still meet no missing record.
    remSessionCount = first * 2;
    return int(first);
}

// Free slots are returned too, so the caller has to look at activeFlag. The pointer survives
// growth of the table, but the fields behind it are guarded by sessionMutex.
NodeSession* GktRccp::getRemSession(int index) {
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    if (index < 0 || unsigned(index) >= remSessionCount) return nullptr;
    return remSessions[size_t(index)].get();
}

NodeSession* GktRccp::getRemSession(const char* name) {
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    // Lookup and access share one hold of the lock, otherwise the slot could change owner between
    // the two steps.
    const int i = getSessionIndex(name);
    return i < 0 ? nullptr : remSessions[size_t(i)].get();
}

NodeSession* GktRccp::getRemSession(const char* mt, const char* ms, const char* lpar) {
    // Three nulls together mean the local node. A mix of null and given values is refused, so that
    // a half-filled request is not taken for the local node.
    if (mt == nullptr && ms == nullptr && lpar == nullptr) return &localSession;
    if (mt == nullptr || ms == nullptr || lpar == nullptr) {
        __VWarning("Invalid MTMS LparID");
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    for (unsigned int i = 0; i < remSessionCount; ++i) {
        NodeSession* r = remSessions[i].get();
        // Inactive records count as a match here, unlike in the lookup by machine alone.
        if (r->activeFlag != kNodeFree && r->isMTMSLParID(mt, ms, lpar)) return r;
    }
    return nullptr;
}

NodeSession* GktRccp::getRemSession(const char* mt, const char* ms) {
    // With just one of the two null the search still runs but finds nothing, because isMTMS
    // rejects null.
    if (mt == nullptr && ms == nullptr) return &localSession;
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    for (unsigned int i = 0; i < remSessionCount; ++i) {
        NodeSession* r = remSessions[i].get();
        // Several records may carry the same pair and differ in LParID. The first in table order
        // that is neither free nor inactive is taken, so one whose session is down does not hide a
        // usable one.
        if (r->activeFlag != kNodeFree && r->activeFlag != kNodeInactive && r->isMTMS(mt, ms))
            return r;
    }
    return nullptr;
}

mc_sess_hndl_t GktRccp::intGetMTMSHandle(const char* mt, const char* ms) {
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    NodeSession* r = getRemSession(mt, ms);
    // This is the handle stored in the record itself; the DRMC handle that getSessHandle gives for
    // distributed nodes is not looked up here.
    return r != nullptr ? r->sessHndl : nullptr;
}

void GktRccp::printAllNodes() {
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    for (unsigned int i = 0; i < remSessionCount; ++i) {
        const NodeSession* r = remSessions[i].get();
        if (r->activeFlag == kNodeFree) continue;
        __VTrace("%u=NodeName=[%s] ActiveFlag=<%d> CapMasks=0x%x", i, r->Name, r->activeFlag,
                 r->CapMasks);
        __VDebug("\tActive       =%d", r->activeFlag == kNodeActive ? 1 : 0);
        __VDebug("\tPowerStatus  =%d, rc=%d", r->PowerStatus, r->sessRc);
        __VDebug("\tStatus       =%d", r->Status);
        __VDebug("\tHavePropEvent=%d", r->havePropEvent);
        __VDebug("\tMTypeModel   =%s", r->MTypeModel);
        __VDebug("\tMSerial      =%s", r->MSerial);
    }
}

// ---- the local session and start-up
// --------------------------------------------------------------

void GktRccp::initLocalSession() {
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    // The record has to be set inactive before a restart, as RMCdispatch does; an active one is
    // left alone so that its open session is not overwritten.
    if (localSession.activeFlag == kNodeActive) {
        __VWarning("session has been initialized.");
        return;
    }
    // The dispatch thread is given this name, and dispatchRecord uses it to get back to
    // localSession, which is not part of the table.
    copyName(localSession.Name, sizeof localSession.Name, kLocalSessionName);
    localSession.pGkt = this;
    mc_sess_hndl_t h = nullptr;
    // The result stays in the record because intNotifySurvDisconnect later builds its reference
    // code from it.
    localSession.sessRc = mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &h);
    if (localSession.sessRc != 0) {
        // A start can fail and still deliver a handle, which is ended here so that it does not
        // leak.
        if (h != nullptr) mc_end_session_1(h);
        localSession.sessHndl = nullptr;
        __VError("Can't start localsession rc=%d!", localSession.sessRc);
        return;
    }
    localSession.sessHndl = h;
    localSession.activeFlag = kNodeActive;
    // A bridge that has not answered yet hears of it with the others.
    if (!bridgeSessionsReported) {
        __VTrace("initLocalSession: the surveillance bridge hears of it once it answers");
        return;
    }
    const int rc = Surveillance_localConnected();
    if (rc != 0) __VError("Surveillance_localConnected failed - rc=%d", rc);
}

bool GktRccp::startUp(int, char**) {
    __VTrace("Enter startUp ###############");
    scheduler = nullptr;
    refreshOperation = nullptr;
    scheduler = new RMSchedule();
    __VTrace("############### Add Scheduler(0x%lx), cmdRccp",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(refreshOperation)));
    onVyt = true;
    __VTrace("onVyt=%d, GktDEBUG=%d", 1, GktDEBUG);
    initLocalSession();
    __VTrace("############### finish initLocalSession");
    // The local session is the one condition for start-up to succeed. Remote nodes without a
    // session only cause warnings further down.
    if (localSession.activeFlag != kNodeActive) {
        __VError("startUp: No local session available.");
        return false;
    }
    // The result can be ignored: if the stop comes during the pause, assignEventCBThread sees the
    // ending flag and starts no thread.
    pauseUnlessEnding(kStartPauseSeconds);
    initDRMCSession();
    __VTrace("############### finish initDRMCSession");
    createPropTables();
    __VTrace("############### finish createPropTable");
    initRemoteSessions();
    __VTrace("############### finish initRemoteSessions");
    getVytInfo();
    __VTrace("############### finish getVytInfo");
    const std::string address = getIPAddr();
    __VTrace("############### finish getIPAddr (%s)", address.c_str());
    // Records are sorted into two lists under the lock and worked on after it is released, as
    // syncing calls the nodes. An inactive record with PowerStatus 0 and Status 1 goes to waiting;
    // with both 0 it gets no thread here.
    std::vector<NodeSession*> active, waiting;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        for (unsigned int i = 0; i < remSessionCount; ++i) {
            NodeSession* r = remSessions[i].get();
            if (r->activeFlag == kNodeActive)
                active.push_back(r);
            else if (r->activeFlag == kNodeInactive && !(r->CapMasks & kCapDistributed) &&
                     (r->PowerStatus == 1 || r->Status == 1))
                waiting.push_back(r);
        }
    }
    for (NodeSession* r : active) {
        syncWithManagedNode(r);
        assignEventCBThread(r);
    }
    // A node that is on but whose session did not start: its thread
    // restarts it.
    for (NodeSession* r : waiting) assignEventCBThread(r);
    __VTrace("############### finish RegisterEvent/syncWithManagedNode");
    // Events changed while a node was away (rows kept over a restart).
    processPropTable();
    __VTrace("############### finish procUnpropagatedEvents");
    // Registration comes before the dispatch thread for the local node too, in the same order as
    // the sync and thread start of the active remote nodes.
    RegisterManagedNodeEvent(&localSession);
    assignEventCBThread(&localSession);
    __VTrace("############### finish RegisterManagedNodeEvent for localNode");
    {
        // A node that is on but got no session: its dispatch thread goes on
        // trying, the operator is told now.
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        for (unsigned int i = 0; i < remSessionCount; ++i) {
            const NodeSession* r = remSessions[i].get();
            if (r->PowerStatus == 1 && r->activeFlag == kNodeInactive)
                __VWarning("Uncomplete session %s", r->Name);
        }
    }
    printAllNodes();
    __VTrace("Exit startUp ###############");
    return true;
}

// ---- dispatch -----------------------------------------------------------------------------------

int GktRccp::assignEventCBThread(NodeSession* record) {
    bool distributed;
    {
        // The masks change under the session lock while the node's session
        // is being opened on another thread.
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        distributed = (record->CapMasks & kCapDistributed) != 0;
    }
    // A distributed node has no session of its own to dispatch, so a thread for it would have
    // nothing to wait on.
    if (distributed) {
        __VTrace("Skip assignEventCBthread DRMC (%s)", record->Name);
        return 0;
    }
    {
        std::lock_guard<std::mutex> hold(dispatchMutex);
        // The test and the count share one hold of dispatchMutex. Either endSessions sees this
        // thread in dispatchStarted and waits for it, or the thread is not started at all.
        if (ending) return 0;
        ++dispatchStarted;
    }
    // Ownership depends on how far the start gets: deleted here if no thread starts, kept in
    // unslotted for endSessions if the framework has no slot, and otherwise left with the
    // framework.
    auto* runnable =
        new CondVIZRunnable(this, record->Name, dispatchMutex, dispatchDone, dispatchFinished);
    try {
        runnable->start(nullptr);
    } catch (std::exception& e) {
        __VError("assignEventCBThread: no thread for <%s>: %s", record->Name, e.what());
        delete runnable;
        std::lock_guard<std::mutex> hold(dispatchMutex);
        // No run() will raise dispatchFinished for this one, so the start is taken back. Otherwise
        // the two counts would never meet and endSessions would wait forever.
        --dispatchStarted;
        return 0;
    }
    try {
        getRmcp()->startCallbackThread(nullptr, runnable);
    } catch (std::exception& e) {
        // The framework's 256 callback threads are taken: the session is
        // ended, so the thread leaves at once, and the record stays
        // inactive; the thread is joined at the stop.
        __VError(
            "assignEventCBThread: no callback thread left for <%s> (%s); the node stays "
            "inactive",
            record->Name, e.what());
        {
            std::lock_guard<std::recursive_mutex> hold(sessionMutex);
            record->closeSession();
        }
        std::lock_guard<std::mutex> hold(dispatchMutex);
        unslotted.push_back(runnable);
    }
    return 0;
}

// Returns null once a remote record has been freed or renamed, which tells the dispatch thread to
// leave.
NodeSession* GktRccp::dispatchRecord(const std::string& name) {
    if (name == kLocalSessionName) return &localSession;
    return getRemSession(name.c_str());
}

bool GktRccp::stopping() {
    std::lock_guard<std::mutex> hold(dispatchMutex);
    return ending;
}

bool GktRccp::pauseUnlessEnding(double seconds) {
    std::unique_lock<std::mutex> hold(dispatchMutex);
    // True means the full time passed, false that the stop has begun, at once if it had begun
    // already. Finishing threads also notify this condition variable, and the predicate sends the
    // pause back to sleep for the rest of its time.
    return !dispatchDone.wait_for(hold, qv::scaled_seconds(seconds), [this] { return ending; });
}

int GktRccp::RMCdispatch(const char* given) {
    __VTrace("========> Enter RMCdispatch(%s)", given);
    // The record may be freed or given to another node while this runs:
    // every lookup is by this copy of the name.
    const std::string name = given;
    if (dispatchRecord(name) == nullptr) {
        __VWarning("Can't find node <%s>!", name.c_str());
        return 0;
    }
    for (;;) {
        // Only the handle is copied under the lock. The dispatch call blocks for as long as the
        // session lives, and holding sessionMutex across it would stall every other user of the
        // table.
        mc_sess_hndl_t h;
        {
            std::lock_guard<std::recursive_mutex> hold(sessionMutex);
            NodeSession* r = dispatchRecord(name);
            h = r != nullptr ? r->sessHndl : nullptr;
        }
        __VDebug("RMCdispatch: before mc_dispatch<%s>!", name.c_str());
        int rc = h != nullptr ? mc_dispatch_1(h, MC_DISPATCH_OPTS_ASSIGN) : kSessionBad;
        __VDebug("RMCdispatch: Session disrupted <%s> rc=%d!", name.c_str(), rc);
        // Ended because a call on it got no answer in time: not the end a
        // node asks for, so the session is restarted.
        if (rc == kSessionEnded && takeCut(h)) rc = kSessionInterrupted;
        {
            std::lock_guard<std::mutex> hold(dispatchMutex);
            // endSessions ends the sessions to make the dispatch calls return, so this test has to
            // come before the restart code, which would open them again.
            if (ending) break;
        }
        std::unique_lock<std::recursive_mutex> hold(sessionMutex);
        NodeSession* r = dispatchRecord(name);
        if (r == nullptr) {
            __VWarning("Can't find node <%s>!", name.c_str());
            break;
        }
        // The record is checked again because the node may have been removed while the dispatch
        // call was blocking.
        if (r->activeFlag == kNodeFree) break;
        if (rc == kSessionEnded) {
            __VTrace("RMCdispatch ... MC_ESESSEND");
            r->setNodeInactive();
            break;
        }
        if (rc == kSessionInterrupted || rc == kSessionBad) {
            __VWarning("MC_ESESSINTRPT PowerStatus=%d", r->PowerStatus);
            // This also ends the old session and clears its handle, so the restart begins without
            // one.
            if (r->activeFlag == kNodeActive) r->setNodeInactive();
            if (r == &localSession) {
                initLocalSession();
                if (localSession.activeFlag == kNodeActive) {
                    hold.unlock();
                    RegisterManagedNodeEvent(&localSession);
                    // Nodes may have come or gone while the local session was down, so the table
                    // is brought up to date once it is back.
                    refreshRemoteSessions(2 /* NODE_NEW */ | 4 /* NODE_DELETE */);
                    hold.lock();
                }
            } else {
                // The calls to the hubs block: made without the lock, the
                // record found again by name afterwards.
                hold.unlock();
                __ObsoleteManagedNode(&localSession, r);
                qv_resource_handle_t handle;
                {
                    // The handle is copied under the lock because the record can be refilled
                    // meanwhile. The pointer r itself stays valid, since records are reused and
                    // not deallocated.
                    std::lock_guard<std::recursive_mutex> again(sessionMutex);
                    handle = r->resourceHandle;
                }
                initOneRemoteSession(name.c_str(), handle, 1);
                hold.lock();
                r = dispatchRecord(name);
                // During the unlocked calls the node may have been deleted. In that case the
                // thread ends instead of restarting a session nobody wants.
                if (r == nullptr || r->activeFlag == kNodeFree) break;
                __VDebug("RMCdispatch... init Session rc=%d", r->sessRc);
                if (r->activeFlag == kNodeActive) {
                    __VTrace("RMCdispatch: new session<%s>!", name.c_str());
                    hold.unlock();
                    syncWithManagedNode(r);
                    bool owed;
                    {
                        std::lock_guard<std::recursive_mutex> again(sessionMutex);
                        // The flag is read under the lock but acted on after it is released, so
                        // that the pass over the property table does not block other threads.
                        owed = r->havePropEvent != 0;
                    }
                    if (owed) processPropTable();
                    hold.lock();
                } else {
                    __VWarning("RMCdispatch: Can't start session<%s> rc=%d!", name.c_str(),
                               r->sessRc);
                }
                printAllNodes();
            }
            // The attempt failed, so the bridge is told and the thread sleeps before the next one.
            // With the handle still null, the next round gets kSessionBad straight away and tries
            // again, about once a minute at normal time scale.
            if (r->activeFlag == kNodeInactive) {
                intNotifySurvDisconnect(r);
                hold.unlock();
                if (!pauseUnlessEnding(kRestartPauseSeconds)) break;
            }
            continue;
        }
        __VWarning("RMCdispatch. Unhandled case rc=%d!", rc);
        // Other codes, including 0, leave the session as it is. The short pause keeps a dispatch
        // call that returns immediately from spinning this loop.
        hold.unlock();
        if (!pauseUnlessEnding(kUnhandledPauseSeconds)) break;
    }
    __VTrace("========> Exit RMCdispatch(%s)", name.c_str());
    return 1;
}

void GktRccp::intNotifySurvDisconnect(NodeSession* record) {
    if (record->activeFlag == kNodeActive) {
        __VTrace("Exit intNotifySurvDisconnect: ACTIVE node - do nothing");
        return;
    }
    // Both kinds of record use the code of the latest start attempt, not the one with which
    // dispatch ended.
    const std::string code = survReferenceCode(record->sessRc);
    char id[25], name[25];
    {
        // The identity is copied so that cecMutex is not held during the bridge call. Both sources
        // must be at least 25 bytes long, because memcpy takes the whole buffer.
        std::lock_guard<std::mutex> hold(cecMutex);
        memcpy(id, vytID, sizeof id);
        memcpy(name, vytName, sizeof name);
    }
    if (record == &localSession) {
        const int rc = Surveillance_localDisconnected(code.c_str(), id, name);
        if (rc != 0) __VError("Surveillance_localDisconnected failed - surv_rc=%d", rc);
        return;
    }
    const int rc = Surveillance_disconnected(record->LParID, record->Name, record->MTypeModel,
                                             record->MSerial, code.c_str(), id, name);
    if (rc != 0) __VError("Surveillance_disconnected failed - surv_rc=%d", rc);
}

void GktRccp::reportSessionsToBridge() {
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    // The flag is set under the same lock as the reports. A local session that starts earlier is
    // reported below, and one that starts later sees the flag and reports itself.
    bridgeSessionsReported = true;
    for (unsigned int i = 0; i < remSessionCount; ++i) {
        const NodeSession* r = remSessions[i].get();
        if (r->activeFlag != kNodeActive) continue;
        const int rc = Surveillance_connected(r->LParID, r->Name, r->MTypeModel, r->MSerial);
        if (rc != 0) __VError("Surveillance_connected failed - rc=%d", rc);
    }
    if (localSession.activeFlag == kNodeActive) {
        const int rc = Surveillance_localConnected();
        if (rc != 0) __VError("Surveillance_localConnected failed - rc=%d", rc);
    }
}

void GktRccp::endSessions() {
    {
        std::lock_guard<std::mutex> hold(dispatchMutex);
        // The flag has to be set before any session is ended, or a dispatch thread that wakes
        // would take the end for a disruption and restart it. It also stops new threads from being
        // counted.
        ending = true;
    }
    dispatchDone.notify_all();
    removeScheduler();
    // Each dispatch returns once its session has ended.  The handles are
    // taken under the lock and ended outside it: ending a session waits for
    // its callbacks, which may want the lock.
    std::vector<mc_sess_hndl_t> open;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        auto take = [&](NodeSession& r) {
            if (r.sessHndl == nullptr) return;
            // Handles of distributed records are cleared but not ended, as the session they use is
            // ended through drmcSession.
            if (!(r.CapMasks & kCapDistributed)) open.push_back(r.sessHndl);
            // Clearing the handle here keeps closeSession on another thread from ending the same
            // session a second time.
            r.sessHndl = nullptr;
            r.activeFlag = kNodeInactive;
        };
        take(localSession);
        take(drmcSession);
        for (unsigned int i = 0; i < remSessionCount; ++i) take(*remSessions[i]);
    }
    for (mc_sess_hndl_t h : open)
        if (mc_end_session_1(h) != 0) __VWarning("_end_session fails!");
    std::vector<RMRunnable*> joined;
    {
        std::unique_lock<std::mutex> hold(dispatchMutex);
        // With 3 threads started, this returns when the third has raised dispatchFinished. Threads
        // in a restart pause are woken by the notification above and count themselves too.
        dispatchDone.wait(hold, [this] { return dispatchStarted == dispatchFinished; });
        joined.swap(unslotted);
    }
    for (RMRunnable* r : joined) {
        // A thread has counted itself shortly before run() returns, so it may still be on its way
        // out. It is joined before its object is deleted.
        r->syncStop();
        delete r;
    }
    delete scheduler;
    scheduler = nullptr;
}

// ---- the scheduled refresh ----------------------------------------------------------------------

void GktRccp::addScheduler(int minutes) {
    __VTrace("Enter addScheduler minutes=%d, query=0x%lx", minutes,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(refreshOperation)));
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    // Does nothing before startUp has made the scheduler, or while a refresh is already
    // registered. A new period therefore takes removeScheduler first.
    if (scheduler == nullptr || refreshOperation != nullptr) return;
    __VDebug("--- add Scheduler");
    // Calculated in double, so many minutes do not overflow an int. At scale 1, 5 minutes give
    // 300000 ms; at scale 0.001 they give 300. Results under 1, such as for zero minutes, are
    // raised to 1 below.
    const double period = double(minutes) * kRefreshOperationPeriodMs * qv::time_scale();
    refreshOperation = scheduler->addOperation("refreshRemoteSession", doRefresh, this,
                                               static_cast<unsigned int>(period < 1 ? 1 : period));
}

void GktRccp::removeScheduler() {
    void* token;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        // The token is taken and cleared in one step, so a second caller finds null and the
        // operation is removed once. The removal is made after the lock is released, so a refresh
        // that needs the lock is not held up by it.
        token = refreshOperation;
        refreshOperation = nullptr;
    }
    if (token == nullptr || scheduler == nullptr) return;
    __VDebug("--- remove Scheduler");
    scheduler->removeOperation(token);
}

// ---- the console's locale
// -------------------------------------------------------------------------

void GktRccp::sendPymLocale(const char* locale) {
    // The records are collected first because each send blocks on its node, and the lock must not
    // be held that long.
    std::vector<NodeSession*> active;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        for (unsigned int i = 0; i < remSessionCount; ++i)
            if (remSessions[i]->activeFlag == kNodeActive) active.push_back(remSessions[i].get());
    }
    for (NodeSession* r : active) sendPymLocale(r, locale);
}

void GktRccp::sendPymLocale(NodeSession* record) {
    // The cast gives null both when no such class is found and when it has another type; then
    // there is no locale to send.
    auto* se = dynamic_cast<ServiceEventRccp*>(getRmcp()->findRccpByName(kServiceEventClass));
    if (se == nullptr) return;
    // The string is kept in a local variable so that the pointer passed on stays valid during the
    // blocking call.
    const std::string locale = se->getLocale();
    sendPymLocale(record, locale.c_str());
}

void GktRccp::sendPymLocale(NodeSession* record, const char* locale) {
    const size_t len = locale != nullptr ? strlen(locale) : 0;
    __VTrace("Enter sendPymLocale(lc=%s), len=%zu", locale != nullptr ? locale : "NULL", len);
    if (len == 0) return;
    if (localeUntranslated(locale)) {
        __VTrace("Exit sendPymLocale - ignore");
        return;
    }
    // The call blocks on the node: it is made on copies, outside the lock.
    mc_sess_hndl_t session;
    char name[100];
    bool distributed;
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        session = record->getSessHandle();
        // The whole array is copied, so Name must be at least as long as this buffer.
        memcpy(name, record->Name, sizeof name);
        distributed = (record->CapMasks & kCapDistributed) != 0;
    }
    if (session == nullptr) return;
    // SetID 1, Args1 the locale, Args2 empty.
    std::unique_ptr<qv_structured_data_t, void (*)(void*)> input(
        static_cast<qv_structured_data_t*>(
            calloc(1, sizeof(qv_structured_data_t) + 2 * sizeof(qv_structured_data_element_t))),
        free);
    if (input == nullptr) return;
    qv_structured_data_element_t* e = input->elements;
    // One element is part of the structure itself and the calloc added two more, so this count and
    // that size have to change together.
    input->element_count = 3;
    e[0].data_type = QV_INT32;
    e[0].value.val_int32 = 1;
    e[1].data_type = QV_CHAR_PTR;
    // The strings are only borrowed for the call, and free releases just the block. The casts are
    // needed because the field is not const.
    e[1].value.ptr_char = const_cast<char*>(locale);
    e[2].data_type = QV_CHAR_PTR;
    e[2].value.ptr_char = const_cast<char*>("");
    // The name list is passed for a distributed node alone, since the DRMC session serves several
    // nodes and needs to know which one is meant. A node's own session gets null and a count of 0.
    char* nodes[1] = {name};
    mc_class_action_rsp_2_t* answers = nullptr;
    qv_uint32_t count = 0;
    const int rc = callNode(session, [&] {
        return mc_invoke_class_action_bp_2(session, &answers, &count, kServiceEventClass,
                                           "SetServiceInfo", distributed ? nodes : nullptr,
                                           distributed ? 1 : 0, input.get());
    });
    if (rc != 0)
        __VWarning("SetServiceInfo(locale) failed rc=%d", rc);
    else if (count == 0 || answers == nullptr || answers[0].mc_count == 0)
        __VDebug("remote SetServiceInfo ct=%u", count);
    // Released after a failed call as well, since an answer may have been allocated before the
    // error.
    if (answers != nullptr) mc_free_response_1(answers);
}
