// Command groups: the client API group, its table of requests and its
// sending.
#include "rmac/RMACCommandGroup.h"

#include "resclient/mc_api.h"
#include "rmac/RMACCallbacks.h"
#include "rmac/RMACErrors.h"
#include "rmac/RMACRequestRoot.h"
#include "rmac/RMACResponses.h"
#include "rmac/RMACSession.h"
#include "rmac_internal.h"

using rmac::kFyi;
using rmac::kGroup;
using rmac::record;
using rmac::TraceScope;

// Being atomic, the two counters can be raised from several threads without a lost count. The
// first rises only at the end of a constructor that succeeded, and a constructor that throws runs
// no destructor, so a failed attempt changes neither; their difference is the number of groups
// alive.
std::atomic<int> RMACCommandGroupV1::numberOfRMACCommandGroupsConstructed{0};
std::atomic<int> RMACCommandGroupV1::numberOfRMACCommandGroupsDestructed{0};

namespace {
// Growth step of the request table, in entries: its capacity goes from 0 to 8, then 16, then 24.
constexpr unsigned int kRequestStep = 8;
}

void RMACCommandGroupV1::initializeData(RMACSessionV1* _session, mc_cmd_grp_opts_t _options) {
    TraceScope t(kGroup, rmac::kGrpInit, static_cast<const void*>(_session), _options);
    groupHandle = nullptr;
    groupIndex = 0;
    groupOK = groupSubmitted = groupBeingWaitedOn = requestError = false;
    startReturn = endReturn = 0;
    requestsTable = nullptr;
    requestsCount = pointerRequestsCount = callbackRequestsCount = requestsCountMax = 0;
    groupOptions = _options;
    // Tested before groupSession is set and, in the constructor, before the mutex exists, so a
    // throw here leaves nothing to undo. A null session and an unconnected one give the same
    // exception.
    if (_session == nullptr || !_session->isSessionConnected())
        throw RMACNoSessionV1("RMACCommandGroup::initializeData", RMAC_LOCATION);
    groupSession = _session;
}

RMACCommandGroupV1::RMACCommandGroupV1(RMACSessionV1* _session, mc_cmd_grp_opts_t _options) {
    initializeData(_session, _options);
    RMACInitMutex(&groupLock);
    // Tells the handler whether a client group exists. It is still false when startGroup threw; it
    // is true when the session's startCommandGroup threw, and the client group must then be
    // cancelled here, because the destructor does not run for an object whose constructor threw.
    bool started = false;
    try {
        startGroup();
        started = true;
        groupSession->startCommandGroup(this);
    } catch (...) {
        if (started) {
            // A failure of the cancel is dropped so that the exception already in flight is the
            // one the caller sees.
            try {
                endGroup();
            } catch (...) {
            }
        }
        pthread_mutex_destroy(&groupLock);
        throw;
    }
    ++numberOfRMACCommandGroupsConstructed;
    record(kGroup, kFyi, rmac::kGrpCtor, static_cast<const void*>(this), groupIndex,
           static_cast<const void*>(groupHandle));
}

RMACCommandGroupV1::~RMACCommandGroupV1() {
    // Taking the lock first waits for a thread that still holds it through lock(). It is released
    // again before the destroy, since POSIX leaves destroying a locked mutex undefined.
    pthread_mutex_lock(&groupLock);
    record(kGroup, kFyi, rmac::kGrpDtor, static_cast<const void*>(this), groupOK, groupSubmitted);
    // An ended session has destroyed its unsent client groups already.
    if (groupOK && groupSession != nullptr && groupSession->isSessionConnected()) {
        // An exception leaving a destructor would end the program, so a failed cancel is
        // swallowed, and the session and the table are still dealt with.
        try {
            endGroup();
        } catch (...) {
        }
    }
    // Index 0 marks a group with no place in a session, as detachFromSession leaves it, and the
    // session is then not called. Otherwise a submitted group is reported as finished and an
    // unsubmitted one as cancelled.
    if (groupIndex != 0 && groupSession != nullptr) {
        try {
            if (groupSubmitted)
                groupSession->finishedCommandGroup(groupIndex, false);
            else
                groupSession->cancelCommandGroup(this, groupIndex);
        } catch (...) {
        }
    }
    // The table holds borrowed pointers: the array goes, the requests themselves are not deleted.
    delete[] requestsTable;
    requestsTable = nullptr;
    ++numberOfRMACCommandGroupsDestructed;
    pthread_mutex_unlock(&groupLock);
    pthread_mutex_destroy(&groupLock);
    record(kGroup, kFyi, rmac::kGrpDtor + 1);
}

// Reports the pthread code instead of throwing, so a caller has to look at the result. submitWith
// and addToRequestTable contain no locking of their own; callers that submit from several threads
// must hold this lock around them.
int RMACCommandGroupV1::lock() {
    const int rc = pthread_mutex_lock(&groupLock);
    record(kGroup, kFyi, rmac::kGrpLock, rc);
    return rc;
}

int RMACCommandGroupV1::unlock() {
    const int rc = pthread_mutex_unlock(&groupLock);
    record(kGroup, kFyi, rmac::kGrpUnlock, rc);
    return rc;
}

bool RMACCommandGroupV1::getHandle(void** _handle) const {
    *_handle = static_cast<void*>(groupHandle);
    record(kGroup, rmac::kDetail, rmac::kGrpGetHandle, *_handle, groupOK);
    return groupOK;
}

// Forgets the client group without cancelling it. With groupOK false and the index 0, both cleanup
// steps of the destructor are skipped, so the session pointer is not used again.
void RMACCommandGroupV1::detachFromSession() {
    groupIndex = 0;
    groupSession = nullptr;
    groupOK = false;
    groupHandle = nullptr;
}

void RMACCommandGroupV1::startGroup() {
    TraceScope t(kGroup, rmac::kGrpStart, static_cast<const void*>(this));
    void* session = nullptr;
    groupSession->getHandle(&session);
    // A group already started keeps its handle; starting again would overwrite it and leave the
    // first client group without an owner.
    if (groupOK) return;
    const int rc =
        mc_start_cmd_grp_1(static_cast<mc_sess_hndl_t>(session), groupOptions, &groupHandle);
    startReturn = rc;
    if (rc != 0)
        throw RMACOperErrorV1(kGroup, "RMACCommandGroup::start", RMAC_LOCATION, "mc_start_cmd_grp",
                              rc);
    groupOK = true;
    t.exit(static_cast<const void*>(groupHandle));
}

void RMACCommandGroupV1::endGroup() {
    TraceScope t(kGroup, rmac::kGrpEnd, static_cast<const void*>(this), groupOK, groupSubmitted);
    if (!groupOK) throw RMACGroupNotStartedV1("RMACCommandGroup::endGroup", RMAC_LOCATION);
    // A submitted group belongs to the client API.
    if (groupSubmitted) return;
    // When the cancel fails, the handle and groupOK keep their values, because they are cleared
    // only after the code has been checked.
    const int rc = mc_cancel_cmd_grp_1(groupHandle);
    endReturn = rc;
    if (rc != 0)
        throw RMACOperErrorV1(kGroup, "RMACCommandGroup::endGroup", RMAC_LOCATION,
                              "mc_cancel_cmd_grp", rc);
    groupHandle = nullptr;
    groupOK = false;
}

// Both forms: the receiver linked to the group, the request's command added
// to the client group, and the request entered in the table only when that
// worked (a refused one keeps its code itself).
template <class Receiver>
void RMACCommandGroupV1::submitWith(RMACRequestRootV1* _request, Receiver* _receiver,
                                    unsigned int traceId) {
    TraceScope t(kGroup, traceId, static_cast<const void*>(_request),
                 static_cast<const void*>(_receiver));
    if (!groupOK) throw RMACGroupNotStartedV1("RMACCommandGroup::submitRequest", RMAC_LOCATION);
    // The links go first: executeRequest compares the group it is given with the request's own and
    // throws RMACWrongGroup when they differ.
    _request->setGroup(this);
    _receiver->setGroup(this);
    const int rc = _request->executeRequest(this, _receiver);
    // A refusal is not an exception here. It sets requestError and leaves the requests accepted
    // earlier in the table, so the group can still be sent with those.
    if (rc == 0) {
        addToRequestTable(_request);
    } else {
        requestError = true;
        record(kGroup, kFyi, rmac::kGrpAddRefused, static_cast<const void*>(_request), rc);
    }
    t.exit(rc);
}

void RMACCommandGroupV1::submitRequest(RMACRequestRootV1* _request, RMACCallbackBaseV1* _callback) {
    submitWith(_request, _callback, rmac::kGrpSubmitCb);
}

void RMACCommandGroupV1::submitRequest(RMACRequestRootV1* _request, RMACResponseBaseV1* _response) {
    submitWith(_request, _response, rmac::kGrpSubmitRsp);
}

int RMACCommandGroupV1::addToRequestTable(RMACRequestRootV1* _request) {
    TraceScope t(kGroup, rmac::kGrpAdd, static_cast<const void*>(_request), requestsCount);
    // When the ninth request arrives with 8 of 8 entries used, a table of 16 is made, the 8
    // pointers are copied and the old array is deleted. The members change only after newArray has
    // returned, so a throw from it leaves the old table intact.
    if (requestsCountMax <= requestsCount) {
        RMACRequestRootV1** bigger = rmac::newArray<RMACRequestRootV1*>(
            size_t(requestsCountMax) + kRequestStep, kGroup, "RMACCommandGroup::addToRequestTable");
        for (unsigned int i = 0; i < requestsCount; ++i) bigger[i] = requestsTable[i];
        delete[] requestsTable;
        requestsTable = bigger;
        requestsCountMax += kRequestStep;
    }
    requestsTable[requestsCount++] = _request;
    if (_request->haveCallback()) {
        ++callbackRequestsCount;
    } else {
        // A request linked to no receiver (the submit path always links
        // one) has nothing to process: it counts with the pointer requests,
        // whose processing of it gives 0.
        if (!_request->haveResponse())
            record(kGroup, rmac::kError, rmac::kGrpNoReceiver, static_cast<const void*>(_request));
        ++pointerRequestsCount;
    }
    return t.exit(static_cast<int>(requestsCount));
}

void RMACCommandGroupV1::send(RMACCompletionCallbackV1* _callback) {
    TraceScope t(kGroup, rmac::kGrpSend, static_cast<const void*>(this),
                 static_cast<const void*>(_callback));
    // Index and group are given to the callback before the send, so that both are in place however
    // soon the completion arrives.
    _callback->setGroupIndex(groupIndex);
    _callback->setGroup(this);
    // Submitted from here on: the client API takes the group over, whatever
    // its send answers.
    submittingGroup(false);
    const int rc =
        mc_send_cmd_grp_1(groupHandle, RMACStubCompletionCallback, rmacCallbackArgument(_callback));
    if (rc != 0)
        throw RMACOperErrorV1(kGroup, "RMACCommandGroup::send", RMAC_LOCATION, "mc_send_cmd_grp",
                              rc);
}

void RMACCommandGroupV1::sendAndWait() {
    TraceScope t(kGroup, rmac::kGrpSendWait, static_cast<const void*>(this));
    submittingGroup(true);
    const int rc = mc_send_cmd_grp_wait_1(groupHandle);
    if (rc != 0)
        throw RMACOperErrorV1(kGroup, "RMACCommandGroup::sendAndWait", RMAC_LOCATION,
                              "mc_send_cmd_grp_wait", rc);
    // Runs on the calling thread once the wait has returned without an error. The number of failed
    // requests is not passed on to the caller.
    processResponse();
}

int RMACCommandGroupV1::processResponse() {
    TraceScope t(kGroup, rmac::kGrpProcess, static_cast<const void*>(this), requestsCount,
                 pointerRequestsCount);
    // With callback requests alone there is no response object to work through, so the loop is
    // skipped.
    if (pointerRequestsCount == 0) return t.exit(0);
    int failed = 0;
    // A failure does not stop the loop: of three requests whose second gives a nonzero result, all
    // three are processed and the answer is 1.
    for (unsigned int i = 0; i < requestsCount; ++i)
        if (requestsTable[i]->processResponse() != 0) ++failed;
    return t.exit(failed);
}
