// Bounded calls to nodes and peer consoles, and the node records' side of
// a cut: the session dropped, its dispatch thread told to restart it.
#include "GktCalls.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "GktRccp.h"
#include "qv/timescale.h"
#include "resclient/mc_api.h"
#include "srmcommon/srm_trace.h"

namespace srm {

namespace {

const double kCallSeconds = 120;
const std::chrono::microseconds kLeastCall = std::chrono::seconds(20);

// Every call's watch waits on the one condition: its own end, its bound or
// the stop.
std::mutex gCallsLock;
std::condition_variable gCallsWake;
bool gStopping = false;

// Waits for `done` until the bound; false when the bound passed or the
// stop came first.
bool endedInTime(const bool& done) {
    std::unique_lock<std::mutex> hold(gCallsLock);
    return gCallsWake.wait_for(hold, nodeCallLimit(), [&] { return done || gStopping; }) && done;
}

void markDone(bool& done) {
    {
        std::lock_guard<std::mutex> hold(gCallsLock);
        done = true;
    }
    gCallsWake.notify_all();
}

}  // namespace

std::chrono::microseconds nodeCallLimit() {
    return std::max(qv::scaled_seconds(kCallSeconds), kLeastCall);
}

void cutCallsForStop() {
    {
        std::lock_guard<std::mutex> hold(gCallsLock);
        gStopping = true;
    }
    gCallsWake.notify_all();
}

void openCalls() {
    std::lock_guard<std::mutex> hold(gCallsLock);
    gStopping = false;
}

int callWithin(mc_sess_hndl_t session, const std::function<int()>& call,
               const std::function<void(mc_sess_hndl_t)>& beforeEnd) {
    bool done = false, cut = false;
    // The call runs here; a watch ends its session when it is due.
    std::thread watch([&] {
        if (endedInTime(done)) return;
        cut = true;
        if (beforeEnd) beforeEnd(session);
        mc_end_session_1(session);
    });
    struct Join {
        bool& done;
        std::thread& watch;
        ~Join() {
            markDone(done);
            watch.join();
        }
    };
    int rc;
    {
        const Join join{done, watch};
        rc = call();
    }
    return cut ? kCallCut : rc;
}

int startSessionWithin(const qv_contact_t* contacts, unsigned count, mc_session_opts_t options,
                       mc_sess_hndl_t* handle) {
    // A start that has not finished has no handle to end: it runs on a
    // thread of its own, cancelled when due (the client library gives back
    // what it took when a start is cancelled).
    struct Start {
        const qv_contact_t* contacts;
        unsigned count;
        mc_session_opts_t options;
        int rc = kCallCut;
        mc_sess_hndl_t h = nullptr;
        bool done = false;
        static void* body(void* arg) {
            auto* s = static_cast<Start*>(arg);
            s->rc = mc_start_session_2(s->contacts, s->count, s->options, &s->h);
            int was = 0;
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &was);
            markDone(s->done);
            return nullptr;
        }
    } start{contacts, count, options};
    *handle = nullptr;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &Start::body, &start) != 0) {
        start.rc = mc_start_session_2(contacts, count, options, &start.h);
        *handle = start.h;
        return start.rc;
    }
    if (!endedInTime(start.done)) pthread_cancel(thread);
    void* result = nullptr;
    pthread_join(thread, &result);
    if (result == PTHREAD_CANCELED) return kCallCut;
    *handle = start.h;
    return start.rc;
}

mc_sess_hndl_t openPeerSession(const char* host, const char* before, const char* failed) {
    __VDebug(before, host);
    qv_contact_t contact{};
    contact.type = QV_CONTACT_IP;
    contact.point.IP_point.name = const_cast<char*>(host);
    mc_sess_hndl_t h = nullptr;
    const int rc =
        host[0] == '\0' ? -1 : startSessionWithin(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h);
    if (rc != 0) {
        __VWarning(failed, host, rc);
        if (h != nullptr) mc_end_session_1(h);
        return nullptr;
    }
    return h;
}

}  // namespace srm

namespace {

const size_t kCutMarks = 256;

}  // namespace

int GktRccp::callNode(mc_sess_hndl_t session, const std::function<int()>& call) {
    if (session == nullptr) return -1;
    {
        // The console's own hub answers for itself.
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        if (session == localSession.sessHndl || session == drmcSession.sessHndl) return call();
    }
    bool cut = false;
    const int rc = srm::callWithin(session, call, [&](mc_sess_hndl_t h) {
        cut = true;
        std::lock_guard<std::mutex> hold(cutMutex);
        // A mark no dispatch ever takes (the session had no dispatch
        // thread yet) goes with the oldest once there are many.
        if (cutSessions.size() >= kCutMarks) cutSessions.erase(cutSessions.begin());
        cutSessions.push_back(h);
    });
    if (!cut) return rc;
    // The record no longer has the session; its dispatch thread (or the
    // one started for it) finds it so and takes the restart path.
    std::lock_guard<std::recursive_mutex> hold(sessionMutex);
    for (unsigned int i = 0; i < remSessionCount; ++i) {
        NodeSession* r = remSessions[i].get();
        if (r->sessHndl != session || (r->CapMasks & kCapDistributed)) continue;
        __VWarning("No answer from <%s> in time: its session is ended", r->Name);
        r->sessHndl = nullptr;
        if (r->activeFlag == kNodeActive) r->activeFlag = kNodeInactive;
    }
    return rc;
}

bool GktRccp::takeCut(mc_sess_hndl_t session) {
    std::lock_guard<std::mutex> hold(cutMutex);
    const auto at = std::find(cutSessions.begin(), cutSessions.end(), session);
    if (at == cutSessions.end()) return false;
    cutSessions.erase(at);
    return true;
}
