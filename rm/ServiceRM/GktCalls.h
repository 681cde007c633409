/*
 * Calls to a managed node's hub or a peer console bounded in time.  A hub
 * that never answers would otherwise hold the calling thread for ever: the
 * pull thread, the start-up with every step after it, a dispatch thread
 * with the events of its session.  Past the bound the call's session is
 * ended, which makes the call return; the call counts as failed, and its
 * answer, should it come after all, arrives on an ended session and is
 * dropped, never taken for a later call's.
 *
 * Calls on a node's record session go through GktRccp::callNode, which
 * also hands the cut session to the node's restart; calls on a session of
 * their own (a peer console's, opened and ended around its calls) use
 * srm::callWithin and srm::startSessionWithin directly.
 */
#ifndef SERVICERM_GKTCALLS_H
#define SERVICERM_GKTCALLS_H

#include <chrono>
#include <functional>

#include "resclient/mc_client.h"

namespace srm {

/* The bound of one call: two minutes (scaled in tests, but never below
 * 20 s, which a busy partition takes for the longest pull). */
std::chrono::microseconds nodeCallLimit();

/* What a cut call or session start answers: the session was interrupted. */
inline constexpr int kCallCut = 3;

/* Runs `call`, a blocking client call on `session`, within the bound.  Past
 * it `beforeEnd(session)` runs (when given) and the session is ended, from
 * another thread; then the result is kCallCut whatever the call returned
 * (answers it returned are released by the caller, as always). */
int callWithin(mc_sess_hndl_t session, const std::function<int()>& call,
               const std::function<void(mc_sess_hndl_t)>& beforeEnd = {});

/* mc_start_session_2 within the bound.  A start that has not finished by
 * then is cancelled, which leaves no session behind: kCallCut and no
 * handle. */
int startSessionWithin(const qv_contact_t* contacts, unsigned count, mc_session_opts_t options,
                       mc_sess_hndl_t* handle);

/* The daemon's stop: every bounded call and session start still waiting is
 * cut at once (as its bound would cut it), and every later one is cut as it
 * begins, so no thread that the stop waits for hangs on a peer that never
 * answers or never accepts.  openCalls() lets calls run their bound again
 * (a control point made after an earlier one stopped). */
void cutCallsForStop();
void openCalls();

/* A local-scope session to a peer console's hub at `host`, opened within
 * the bound; null when it does not open (warning `failed` with host and rc).
 * `before` is the debug line traced first (host). */
mc_sess_hndl_t openPeerSession(const char* host, const char* before, const char* failed);

}  // namespace srm

#endif /* SERVICERM_GKTCALLS_H */
