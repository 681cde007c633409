// Sessions: the client API session, its contact, its command-group table,
// the submission of requests and the dispatch of asynchronous results.
#include "rmac/RMACSession.h"

#include <cxxabi.h>

#include <cstring>
#include <new>

#include "resclient/mc_api.h"
#include "rmac/RMACCallbacks.h"
#include "rmac/RMACCommandGroup.h"
#include "rmac/RMACErrors.h"
#include "rmac/RMACRequestRoot.h"
#include "rmac/RMACResponses.h"
#include "rmac/RMACTrace.h"
#include "rmac_internal.h"

using rmac::kFyi;
using rmac::kSession;
using rmac::record;
using rmac::TraceScope;

// Opens a session with the client API, submits requests through it, keeps a table of command
// groups and lends threads to the dispatch of asynchronous results. The constructor builds the
// lock and the optional contact, then starts the session; the destructor gives back the
// descriptor, ends the session and detaches the groups that remain. sessionOK and sessionHandle
// are atomic because another thread may end the session while a call is blocked. A request goes
// either straight to executeRequest or into a group found by its index, where index 0 means no
// group. The table methods take no lock themselves, so threads sharing the table must bring their
// own exclusion.
std::atomic<int> RMACSessionV1::numberOfRMACSessionsConstructed{0};
std::atomic<int> RMACSessionV1::numberOfRMACSessionsDestructed{0};

namespace {

// Slot 0 stays unused, so the first table of 16 slots holds 15 groups and the next step, 32 slots,
// holds 31.
constexpr int kTableStep = 16;

// An exception converted to its error object and written to the trace.
void traceException(std::exception& e) {
    cu_error_t* error = RMACMapExceptionToErrorV1(e);
    // Without an error object there is nothing to record or release. Otherwise the object belongs
    // to this function, which releases it below whether or not the trace level let it be recorded.
    if (error == nullptr) return;
    if (rmac::traceOn(kSession, rmac::kError))
        rmac::component()->recordError(kSession, rmac::kError, rmac::kSesException, e.what(),
                                       __LINE__, __FILE_NAME__, &error);
    cu_rel_error_1(error);
}

}  // namespace

void RMACInitMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        throw RMACOperErrorV1(kSession, "RMACSession::RMACInitMutex", RMAC_LOCATION,
                              "pthread_init_mutex", 0);
    // Recursive, because the owning thread may come back to a lock it already holds: the
    // destructor keeps it while it runs the other shutdown steps. Each lock then needs its own
    // unlock.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(mutex, &attr);
    // The attributes are destroyed before rc is examined, so they are released on the failing path
    // too; a mutex already made does not depend on them.
    pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        throw RMACOperErrorV1(kSession, "RMACSession::RMACInitMutex", RMAC_LOCATION,
                              "pthread_init_mutex", rc);
}

void RMACSessionV1::initializeData(unsigned char useTrace) {
    (void)useTrace;
    sessionHandle.store(nullptr);
    sessionOK.store(false);
    startReturn = 0;
    endReturn.store(0);
    sessionDescriptor = -1;
    haveDescriptor = false;
    contactArray = nullptr;
    numberOfContacts = 0;
    commandGroupTable = nullptr;
    commandGroupCount = 0;
    commandGroupMax = 0;
    RMACTrace::initializeRMACTrace();
}

RMACSessionV1::RMACSessionV1(unsigned char useTrace, const char* host, unsigned int port,
                             mc_session_opts_t opts) {
    // This runs before anything that can fail later in the constructor, because
    // cleanUpConstruction reads the flag, the handle and the contact pointer whatever point was
    // reached.
    initializeData(useTrace);
    record(kSession, kFyi, rmac::kSesHost, host, port, opts);
    bool mutexMade = false;
    try {
        RMACInitMutex(&sessionLock);
        mutexMade = true;
        sessionOpts = opts;
        // A null or empty host leaves contactArray null and numberOfContacts 0, and startSession
        // passes them on just so.
        if (host != nullptr && host[0] != '\0') {
            // One allocation: the contact, then the host text it names.
            const size_t n = std::strlen(host) + 1;
            // The size counts the terminator: for the host "abc", n is 4 and the text starts right
            // behind the contact. The host is copied, so the caller's string need not outlive the
            // constructor.
            char* block = new (std::nothrow) char[sizeof(qv_contact_t) + n];
            if (block == nullptr)
                throw RMACOperErrorV1(kSession, "RMACSession::RMACSession", RMAC_LOCATION, "new",
                                      0);
            char* text = block + sizeof(qv_contact_t);
            std::memcpy(text, host, n);
            // The contact is built in place at the start of the char array, which new aligns
            // suitably. The block must therefore be released as char with delete[], as
            // cleanUpConstruction and the destructor do, and the text must not be freed
            // separately.
            contactArray = new (block) qv_contact_t{};
            contactArray->type = QV_CONTACT_IP;
            contactArray->point.IP_point.port = static_cast<qv_int32_t>(port);
            contactArray->point.IP_point.name = text;
            numberOfContacts = 1;
        }
        startSession();
        // Counted only once the session has started. A constructor that throws gets no destructor
        // call, so counting earlier would leave the two counters apart for good.
        ++numberOfRMACSessionsConstructed;
        record(kSession, kFyi, rmac::kSesCtor, static_cast<const void*>(this));
    } catch (std::exception& e) {
        traceException(e);
        cleanUpConstruction(mutexMade);
        throw;
    } catch (...) {
        // Catches what is not a std::exception, a thread cancellation included, which must be
        // passed on after the cleanup. The destructor does not run for a half-built object, so the
        // cleanup has to happen here.
        cleanUpConstruction(mutexMade);
        throw;
    }
}

void RMACSessionV1::cleanUpConstruction(bool mutexMade) {
    // The exchange reads and clears the flag in one step, so the client API session is ended only
    // if it was started and not yet ended. The return code is dropped because the original
    // exception is already on its way to the caller.
    if (sessionOK.exchange(false)) mc_end_session_1(sessionHandle.exchange(nullptr));
    delete[] reinterpret_cast<char*>(contactArray);
    contactArray = nullptr;
    numberOfContacts = 0;
    if (mutexMade) pthread_mutex_destroy(&sessionLock);
    record(kSession, kFyi, rmac::kSesCtor + 2, static_cast<const void*>(this));
}

RMACSessionV1::~RMACSessionV1() {
    pthread_mutex_lock(&sessionLock);
    record(kSession, kFyi, rmac::kSesDtor, static_cast<const void*>(this), isSessionConnected());
    if (isSessionConnected()) {
        // Each step on its own: the session is ended even when the
        // descriptor cannot be given back.
        try {
            // The descriptor goes first because giving it back needs the session handle, which
            // endSession sets to null.
            freeDescriptor();
        } catch (std::exception& e) {
            traceException(e);
        } catch (...) {
        }
        try {
            endSession();
        } catch (std::exception& e) {
            traceException(e);
        } catch (...) {
        }
    }
    delete[] reinterpret_cast<char*>(contactArray);
    contactArray = nullptr;
    numberOfContacts = 0;
    // Groups the caller left in the table outlive the session: detached,
    // their deletion touches neither this table nor the ended client API.
    for (int i = 1; i < commandGroupMax; ++i)
        if (RMACCommandGroupV1* g = commandGroupTable[i]; g != nullptr) {
            record(kSession, kFyi, rmac::kSesDetached, static_cast<const void*>(g), i);
            g->detachFromSession();
        }
    // Only the array of pointers is deleted; the groups themselves stay with whoever holds them.
    // Slot 0 was skipped above because no group is ever stored there, and without a table
    // commandGroupMax is 0 and the loop does not run.
    delete[] commandGroupTable;
    commandGroupTable = nullptr;
    commandGroupCount = commandGroupMax = 0;
    const int destructed = ++numberOfRMACSessionsDestructed;
    record(kSession, kFyi, rmac::kSesCounters, numberOfRMACSessionsConstructed.load(), destructed);
    // Unlocked before it is destroyed, since destroying a locked mutex is undefined. No other
    // thread may still be using or waiting for the lock at this point.
    pthread_mutex_unlock(&sessionLock);
    pthread_mutex_destroy(&sessionLock);
    record(kSession, kFyi, rmac::kSesDtor + 1);
}

void RMACSessionV1::startSession() {
    TraceScope t(kSession, rmac::kSesStart, static_cast<const void*>(this), numberOfContacts,
                 sessionOpts);
    // A second start on an open session does nothing, so the handle in use is not overwritten and
    // lost.
    if (isSessionConnected()) return;
    mc_sess_hndl_t h = nullptr;
    const int rc = mc_start_session_2(contactArray, numberOfContacts, sessionOpts, &h);
    // Stored before the check so that the code of a failed start is kept as well. The stores below
    // must be reached only when rc is 0, otherwise a session that never started would be marked
    // open.
    startReturn = rc;
    if (rc != 0)
        RMACMapErrorToExceptionV1(kSession, "RMACSession::startSession", RMAC_LOCATION,
                                  "mc_start_session", rc);
    // The handle is published before the flag. getHandle reads them the other way round, so a
    // thread that sees the flag set by this call also sees the handle that goes with it.
    sessionHandle.store(h, std::memory_order_release);
    sessionOK.store(true, std::memory_order_release);
    t.exit(static_cast<const void*>(h));
}

void RMACSessionV1::endSession() {
    TraceScope t(kSession, rmac::kSesEnd, static_cast<const void*>(this));
    // Whoever clears the flag ends the session: the owner, or another
    // thread cutting a blocked request short.
    bool open = true;
    // Of several threads calling at once, exactly one changes the flag from true to false and goes
    // on; the others return without error, perhaps before the end call has finished.
    if (!sessionOK.compare_exchange_strong(open, false, std::memory_order_acq_rel)) return;
    const int rc = mc_end_session_1(sessionHandle.load(std::memory_order_acquire));
    endReturn.store(rc);
    // The handle is dropped even when ending failed. With the flag already cleared a second call
    // would return at once, so a failed end is not retried; its code stays in endReturn.
    sessionHandle.store(nullptr, std::memory_order_release);
    if (rc != 0) {
        record(kSession, rmac::kError, rmac::kSesEndFailed, rc);
        RMACMapErrorToExceptionV1(kSession, "RMACSession::endSession", RMAC_LOCATION,
                                  "mc_end_session", rc);
    }
}

bool RMACSessionV1::getHandle(void** handle) const {
    // The handle is written out even when the result is false, so the caller must test the result
    // before using it. A true result is a snapshot: the session can be ended by another thread
    // right after.
    const bool ok = sessionOK.load(std::memory_order_acquire);
    *handle = static_cast<void*>(sessionHandle.load(std::memory_order_acquire));
    record(kSession, rmac::kDetail, rmac::kSesGetHandle, *handle, ok);
    return ok;
}

int RMACSessionV1::lock() {
    const int rc = pthread_mutex_lock(&sessionLock);
    // Written while the lock is held, whereas the record in unlock comes after the release. Both
    // methods hand back the pthread code instead of throwing, so the caller has to check it.
    record(kSession, kFyi, rmac::kSesLock, rc);
    return rc;
}

int RMACSessionV1::unlock() {
    const int rc = pthread_mutex_unlock(&sessionLock);
    record(kSession, kFyi, rmac::kSesUnlock, rc);
    return rc;
}

// ---- requests -------------------------------------------------------------------------------

void RMACSessionV1::submitRequest(RMACRequestRootV1* request, RMACCallbackBaseV1* callback) {
    TraceScope t(kSession, rmac::kSesSubmitCb, static_cast<const void*>(request),
                 static_cast<const void*>(callback));
    if (!isSessionConnected()) throw RMACNoSessionV1("RMACSession::submitRequest", RMAC_LOCATION);
    // Request and callback are bound to the session before the request is executed, so both
    // already know it when the first result can arrive. Neither pointer may be null.
    request->setSession(this);
    callback->setSession(this);
    t.exit(request->executeRequest(this, callback));
}

void RMACSessionV1::submitRequest(RMACRequestRootV1* request, RMACResponseBaseV1* response) {
    TraceScope t(kSession, rmac::kSesSubmitRsp, static_cast<const void*>(request),
                 static_cast<const void*>(response));
    if (!isSessionConnected()) throw RMACNoSessionV1("RMACSession::submitRequest", RMAC_LOCATION);
    request->setSession(this);
    response->setSession(this);
    request->executeRequest(this, response);
    // The result of processing goes only to the trace. An error inside the answer is not thrown
    // here; the caller finds it in the response object.
    t.exit(request->processResponse());
}

// Both group forms: the request and its receiver bound to this session,
// then handed to the group at the index.
template <class Receiver>
void RMACSessionV1::submitInto(unsigned int groupIndex, RMACRequestRootV1* request,
                               Receiver* receiver, unsigned int traceId) {
    TraceScope t(kSession, traceId, groupIndex, static_cast<const void*>(request),
                 static_cast<const void*>(receiver));
    if (!isSessionConnected()) throw RMACNoSessionV1("RMACSession::submitRequest", RMAC_LOCATION);
    RMACCommandGroupV1* g = findCommandGroup(groupIndex, false);
    // The group is looked up before anything is bound, so a wrong index leaves request and
    // receiver untouched. Index 0 always ends here, because its slot stays empty.
    if (g == nullptr) throw RMACNoGroupV1("RMACSession::submitRequest", RMAC_LOCATION);
    request->setSession(this);
    receiver->setSession(this);
    g->submitRequest(request, receiver);
}

void RMACSessionV1::submitRequest(unsigned int groupIndex, RMACRequestRootV1* request,
                                  RMACCallbackBaseV1* callback) {
    submitInto(groupIndex, request, callback, rmac::kSesSubmitGrpCb);
}

void RMACSessionV1::submitRequest(unsigned int groupIndex, RMACRequestRootV1* request,
                                  RMACResponseBaseV1* response) {
    submitInto(groupIndex, request, response, rmac::kSesSubmitGrpRsp);
}

// ---- the command-group table ----------------------------------------------------------------

int RMACSessionV1::haveCommandGroupTable(bool grow) {
    TraceScope t(kSession, rmac::kSesHaveTable, grow, commandGroupCount, commandGroupMax);
    // One slot less than the size, because slot 0 is never used: 15 groups fill a table of 16.
    // With no table yet this compares 0 with -1 and gives false.
    const bool full = commandGroupCount == commandGroupMax - 1;
    if (commandGroupTable == nullptr) {
        if (!grow) return t.exit(0);
        commandGroupTable = rmac::newArray<RMACCommandGroupV1*>(
            kTableStep, kSession, "RMACSession::haveCommandGroupTable");
        commandGroupMax = kTableStep;
        commandGroupCount = 0;
        // The result is the slot from which to look for a free place: 0 means there is no table, 1
        // that the whole usable range must be searched.
        return t.exit(1);
    }
    if (!full || !grow) return t.exit(1);
    // Full: 16 more slots, the first of them the place for the next group.
    const int first = commandGroupMax;
    // Allocated before the old table is touched, so a failure leaves the session with its table
    // intact. The new slots must come back null, since null is what marks a slot as free.
    RMACCommandGroupV1** bigger = rmac::newArray<RMACCommandGroupV1*>(
        size_t(commandGroupMax) + kTableStep, kSession, "RMACSession::haveCommandGroupTable");
    // Groups keep their positions, because each one remembers its index and findCommandGroup
    // compares the two. Growing from 16 to 32 returns 16, the first new slot.
    for (int i = 0; i < commandGroupMax; ++i) bigger[i] = commandGroupTable[i];
    delete[] commandGroupTable;
    commandGroupTable = bigger;
    commandGroupMax += kTableStep;
    return t.exit(first);
}

RMACCommandGroupV1* RMACSessionV1::findCommandGroup(unsigned int groupIndex, bool remove) {
    TraceScope t(kSession, rmac::kSesFind, groupIndex, remove);
    // An index beyond the table is answered with null and not with an exception; turning that into
    // an error is left to the caller.
    if (commandGroupTable == nullptr || groupIndex >= static_cast<unsigned int>(commandGroupMax))
        return t.exit<RMACCommandGroupV1*>(nullptr);
    RMACCommandGroupV1* g = commandGroupTable[groupIndex];
    if (g == nullptr) return t.exit<RMACCommandGroupV1*>(nullptr);
    // The rule of the table: the group in slot i carries index i. A mismatch means the bookkeeping
    // is broken, so it throws where an empty slot merely gives null.
    if (g->getIndex() != groupIndex)
        throw RMACInternalErrorV1(kSession, "RMACSession::findCommandGroup", RMAC_LOCATION,
                                  RMAC_MSG_GROUP_INDEX);
    if (remove) {
        commandGroupTable[groupIndex] = nullptr;
        if (--commandGroupCount < 0)
            throw RMACInternalErrorV1(kSession, "RMACSession::findCommandGroup", RMAC_LOCATION,
                                      RMAC_MSG_GROUP_COUNT);
        // Index 0 marks the group as being in no table, which lets startCommandGroup store it
        // again later.
        g->setIndex(0);
    }
    return t.exit(g);
}

unsigned int RMACSessionV1::storeCommandGroup(RMACCommandGroupV1* group) {
    TraceScope t(kSession, rmac::kSesStore, static_cast<const void*>(group));
    const int first = haveCommandGroupTable(true);
    for (int i = first; i < commandGroupMax; ++i)
        if (commandGroupTable[i] == nullptr) {
            commandGroupTable[i] = group;
            group->setIndex(static_cast<unsigned int>(i));
            ++commandGroupCount;
            return t.exit(static_cast<unsigned int>(i));
        }
    // A table that is not full has a free slot at or above the first.
    rmac::invariantFailed("a free slot in the command-group table", __FILE_NAME__, __LINE__);
}

unsigned int RMACSessionV1::startCommandGroup(mc_cmd_grp_opts_t opts) {
    TraceScope t(kSession, rmac::kSesStartGrpOpts, opts);
    // The group enters the table itself; a constructor that throws frees
    // its memory.
    RMACCommandGroupV1* g = new (std::nothrow) RMACCommandGroupV1(this, opts);
    // The nothrow form turns only a failed allocation into null; exceptions from the constructor
    // still pass through.
    if (g == nullptr)
        throw RMACOperErrorV1(kSession, "RMACSession::startCommandGroup", RMAC_LOCATION, "new", 0);
    return t.exit(g->getIndex());
}

unsigned int RMACSessionV1::startCommandGroup(RMACCommandGroupV1* group) {
    TraceScope t(kSession, rmac::kSesStartGrp, static_cast<const void*>(group));
    // A group that already has an index is not stored twice; starting it again just returns the
    // same index.
    if (const unsigned int index = group->getIndex(); index != 0) {
        // Only this session's own group can carry an index here.
        RMAC_INVARIANT(findCommandGroup(index, false) == group);
        return t.exit(index);
    }
    return t.exit(storeCommandGroup(group));
}

bool RMACSessionV1::cancelCommandGroup(unsigned int groupIndex) {
    TraceScope t(kSession, rmac::kSesCancelIndex, groupIndex);
    try {
        // This form also deletes the group, so pointers to it are invalid afterwards. Deleting
        // null does nothing, so false is returned only when an exception was caught.
        delete removeCommandGroup(groupIndex);
    } catch (abi::__forced_unwind&) {
        // A thread cancellation travels as this exception and must not be swallowed; the C++
        // runtime aborts the process if a handler ends without passing it on.
        throw;
    } catch (...) {
        return t.exit(false);
    }
    return t.exit(true);
}

bool RMACSessionV1::cancelCommandGroup(RMACCommandGroupV1* group, unsigned int groupIndex) {
    TraceScope t(kSession, rmac::kSesCancelGroup, static_cast<const void*>(group), groupIndex);
    // The null test matters because an empty slot also gives null: a null group with an unused
    // index would otherwise count as a match. The group is only taken out of the table, and
    // deleting it stays with the caller.
    if (findCommandGroup(groupIndex, false) != group || group == nullptr) return t.exit(false);
    removeCommandGroup(groupIndex);
    return t.exit(true);
}

void RMACSessionV1::finishedCommandGroup(unsigned int groupIndex, bool _delete) {
    TraceScope t(kSession, rmac::kSesFinished, groupIndex, _delete);
    RMACCommandGroupV1* g = removeCommandGroup(groupIndex);
    // The group has left the table before it is deleted, so no slot points at freed memory.
    // Without _delete the caller still has to dispose of it.
    if (_delete) delete g;
}

void RMACSessionV1::sendCommandGroup(unsigned int groupIndex,
                                     RMACCompletionCallbackV1* completion) {
    TraceScope t(kSession, rmac::kSesSend, groupIndex, static_cast<const void*>(completion));
    RMACCommandGroupV1* g = findCommandGroup(groupIndex, false);
    if (g == nullptr) throw RMACNoGroupV1("RMACSession::sendCommandGroup", RMAC_LOCATION);
    // The completion is required: without it the client API would have no
    // routine to call (its own code for that).
    if (completion == nullptr)
        throw RMACOperErrorV1(kSession, "RMACSession::sendCommandGroup", RMAC_LOCATION,
                              "mc_send_cmd_grp", 20);
    // A completion already bound to this session is left as it is; any other is bound before the
    // send, so that it knows its session when it is called.
    if (!completion->areWeSessionOwner(this)) completion->setSession(this);
    g->send(completion);
}

void RMACSessionV1::sendAndWaitOnCommandGroup(unsigned int groupIndex) {
    TraceScope t(kSession, rmac::kSesSendWait, groupIndex);
    RMACCommandGroupV1* g = findCommandGroup(groupIndex, false);
    if (g == nullptr) throw RMACNoGroupV1("RMACSession::sendAndWaitOnCommandGroup", RMAC_LOCATION);
    g->sendAndWait();
}

// ---- asynchronous delivery ---------------------------------------------------------------------

void RMACSessionV1::getDescriptor(int* descriptor) {
    TraceScope t(kSession, rmac::kSesGetDesc, haveDescriptor);
    // The descriptor is fetched once and then shared by later callers, so one freeDescriptor takes
    // it from all of them. The flag is set only after success, so a failed call is tried again
    // next time.
    if (!haveDescriptor) {
        const int rc = mc_get_descriptor_1(sessionHandle.load(), &sessionDescriptor);
        if (rc != 0)
            RMACMapErrorToExceptionV1(kSession, "RMACSession::getDescriptor", RMAC_LOCATION,
                                      "mc_get_descriptor", rc);
        haveDescriptor = true;
    }
    *descriptor = sessionDescriptor;
    t.exit(sessionDescriptor);
}

void RMACSessionV1::freeDescriptor() {
    TraceScope t(kSession, rmac::kSesFreeDesc, haveDescriptor, sessionDescriptor);
    if (!haveDescriptor) return;
    const int rc = mc_free_descriptor_1(sessionHandle.load(), sessionDescriptor);
    if (rc != 0)
        RMACMapErrorToExceptionV1(kSession, "RMACSession::freeDescriptor", RMAC_LOCATION,
                                  "mc_free_descriptor", rc);
    // Reached only after success; when the client API refuses, the flag stays set and the
    // descriptor can be given back by a later call.
    haveDescriptor = false;
}

void RMACSessionV1::dispatchAndStay() {
    TraceScope t(kSession, rmac::kSesStay, static_cast<const void*>(this));
    if (!isSessionConnected()) throw RMACNoSessionV1("RMACSession::dispatchAndStay", RMAC_LOCATION);
    ++longStayThreads;
    const int rc = mc_dispatch_1(sessionHandle.load(), MC_DISPATCH_OPTS_ASSIGN);
    // Lowered right after the dispatch returns and before rc is judged, so a call that ends in an
    // exception does not leave the thread counted as still inside.
    --longStayThreads;
    // 4: the session has ended, the normal end.  A session ended by another
    // thread just before the dispatch began leaves a handle the client API
    // no longer knows (5): the same end.
    if (rc == 4 || (rc == 5 && !isSessionConnected())) return;
    RMACMapErrorToExceptionV1(kSession, "RMACSession::dispatchAndStay", RMAC_LOCATION,
                              "mc_dispatch", rc);
}

void RMACSessionV1::dispatchAndReturn() {
    TraceScope t(kSession, rmac::kSesReturn, static_cast<const void*>(this));
    if (!isSessionConnected())
        throw RMACNoSessionV1("RMACSession::dispatchAndReturn", RMAC_LOCATION);
    ++shortStayThreads;
    const int rc = mc_dispatch_1(sessionHandle.load(), MC_DISPATCH_OPTS_WAIT);
    --shortStayThreads;
    // Any code but 0 is an error here, including the 4 that dispatchAndStay takes as a normal end,
    // so a loop around this call sees the end of the session as an exception.
    if (rc != 0)
        RMACMapErrorToExceptionV1(kSession, "RMACSession::dispatchAndReturn", RMAC_LOCATION,
                                  "mc_dispatch", rc);
}
