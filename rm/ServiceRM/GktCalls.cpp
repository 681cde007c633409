// Bounded calls to nodes and peer consoles, and the node records' side of
// a cut: the session dropped, its dispatch thread told to restart it.
#include "GktCalls.h"

#include <algorithm>

#include "GktRccp.h"
#include "qv/timescale.h"
#include "qv/within.h"
#include "resclient/mc_api.h"
#include "srmcommon/srm_trace.h"

namespace srm {

namespace {

const double kCallSeconds = 120;
const std::chrono::microseconds kLeastCall = std::chrono::seconds(20);

}  // namespace

std::chrono::microseconds nodeCallLimit() {
    return std::max(qv::scaled_seconds(kCallSeconds), kLeastCall);
}

int callWithin(mc_sess_hndl_t session, const std::function<int()>& call,
               const std::function<void(mc_sess_hndl_t)>& beforeEnd) {
    int rc = -1;
    const bool inTime = qv::runWithin(
        nodeCallLimit(), [&] { rc = call(); },
        [&] {
            if (beforeEnd) beforeEnd(session);
            mc_end_session_1(session);
        });
    return inTime ? rc : kCallCut;
}

int startSessionWithin(const qv_contact_t* contacts, unsigned count, mc_session_opts_t options,
                       mc_sess_hndl_t* handle) {
    int rc = kCallCut;
    mc_sess_hndl_t h = nullptr;
    const bool inTime = qv::runCancellableWithin(
        nodeCallLimit(), [&] { rc = mc_start_session_2(contacts, count, options, &h); });
    *handle = inTime ? h : nullptr;
    return inTime ? rc : kCallCut;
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
