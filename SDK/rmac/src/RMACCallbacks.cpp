// Callback objects and the stubs the client API calls.
#include "rmac/RMACCallbacks.h"

#include <cxxabi.h>

#include "resclient/mc_api.h"
#include "rmac/RMACCommandGroup.h"
#include "rmac/RMACErrors.h"
#include "rmac/RMACRequestRoot.h"
#include "rmac/RMACResponses.h"
#include "rmac/RMACSession.h"
#include "rmac_internal.h"

using rmac::kCallback;
using rmac::kError;
using rmac::kFyi;
using rmac::record;

RMACCallbackBaseV1::~RMACCallbackBaseV1() = default;

// Goes through setSession so that the session's handle is cached together with the pointer; the
// stubs compare that handle before they hand anything to this object.
RMACCallbackBaseV1::RMACCallbackBaseV1(RMACSessionV1* _session) { setSession(_session); }

// The handle is a copy taken now, not looked up again at delivery. If the session gets another
// handle later, setSession has to run again, because the stubs refuse a callback whose cached
// handle differs from the one the client API passes in.
void RMACCallbackBaseV1::setSession(RMACSessionV1* _session) {
    session = _session;
    // Starts as null so that a null session also clears the handle cached from an earlier one. The
    // result of getHandle is not looked at: whatever it stored is what gets cached.
    void* h = nullptr;
    if (_session != nullptr) _session->getHandle(&h);
    sessionHandle = static_cast<mc_sess_hndl_t>(h);
}

// ---- the completion callback ----------------------------------------------------------------

RMACCompletionCallbackV1::RMACCompletionCallbackV1() {
    record(kCallback, kFyi, rmac::kCbCompletionCtor, static_cast<const void*>(this));
}

RMACCompletionCallbackV1::RMACCompletionCallbackV1(RMACSessionV1* _session)
    : RMACCallbackBaseV1(_session) {
    record(kCallback, kFyi, rmac::kCbCompletionCtor, static_cast<const void*>(this),
           static_cast<const void*>(_session));
}

// The index is only written to the trace. The group that handleCallback drives comes from the
// group member, which this constructor does not set from the index.
RMACCompletionCallbackV1::RMACCompletionCallbackV1(RMACSessionV1* _session, unsigned int _index)
    : RMACCallbackBaseV1(_session) {
    record(kCallback, kFyi, rmac::kCbCompletionCtor, static_cast<const void*>(this),
           static_cast<const void*>(_session), _index);
}

// The object owns its error block, so a pointer obtained from setErrorCode must not be used once
// the callback object is gone.
RMACCompletionCallbackV1::~RMACCompletionCallbackV1() {
    record(kCallback, kFyi, rmac::kCbCompletionDtor, static_cast<const void*>(this));
    if (errorBlock != nullptr) cu_rel_error_1(errorBlock);
}

// Returns the block that goes with the new code, or null when the code is 0 or no block could be
// had. The object keeps ownership: the caller must not release it, and it stays valid only until
// the next setErrorCode or the destructor.
cu_error_t* RMACCompletionCallbackV1::setErrorCode(int _error) {
    record(kCallback, kFyi, rmac::kCbSetErrorCode, static_cast<const void*>(this), _error);
    errorCode = _error;
    // The block always describes the code held now.
    if (errorBlock != nullptr) cu_rel_error_1(errorBlock);
    // Cleared straight after the release because the next step may leave it unset. With code 0,
    // for example, cu_get_error_1 is not called, and a stale pointer here would be released a
    // second time by the destructor.
    errorBlock = nullptr;
    // cu_get_error_1 receives no code, only the place for its result, so the block comes from the
    // library's own record of the latest error. Call this before other library calls can replace
    // that record. After a failed fetch the pointer is forced back to null, whatever was left in
    // it.
    if (_error != 0 && cu_get_error_1(&errorBlock) != 0) errorBlock = nullptr;
    return errorBlock;
}

// Completion carries no response structure, so the argument is only traced and the stub passes
// null. The work is to let the group go over its answers; what the group returns is dropped and
// the result is 0 in either case, also when no group is set.
int RMACCompletionCallbackV1::handleCallback(RMACResponseBaseV1* _response) {
    rmac::TraceScope t(kCallback, rmac::kCbHandle, static_cast<const void*>(this),
                       static_cast<const void*>(_response));
    if (group != nullptr) group->processResponse();
    return t.exit(0);
}

// ---- the per-operation callbacks ------------------------------------------------------------

#define RMAC_CALLBACK_IMPL(Class, ResponseClass)                                            \
    Class::Class() = default;                                                               \
    Class::~Class() = default;                                                              \
    int Class::handleCallback(RMACResponseBaseV1* _response) {                              \
        rmac::TraceScope t(kCallback, rmac::kCbHandle, static_cast<const void*>(this),      \
                           static_cast<const void*>(_response));                            \
        auto* typed = dynamic_cast<ResponseClass*>(_response);                              \
        if (typed == nullptr) {                                                             \
            record(kCallback, kFyi, rmac::kCbWrongResponse, static_cast<const void*>(this), \
                   static_cast<const void*>(_response));                                    \
            return t.exit(-1);                                                              \
        }                                                                                   \
        return t.exit(typed->processResponse());                                            \
    }
// Each expansion accepts just its own response class. A null response or one of another kind fails
// the dynamic_cast, is traced and gives -1 without being processed: RMACEventCallbackV1 handed an
// RMACClassEventResponseV1 returns -1. Otherwise the result is that of processResponse, which a
// program can override.
RMAC_CALLBACK_IMPL(RMACEventCallbackV1, RMACEventResponseV1)
RMAC_CALLBACK_IMPL(RMACClassEventCallbackV1, RMACClassEventResponseV1)
RMAC_CALLBACK_IMPL(RMACEventRegCallbackV1, RMACRegistrationResponseV1)
RMAC_CALLBACK_IMPL(RMACUnregEventCallbackV1, RMACUnregEventResponseV1)
RMAC_CALLBACK_IMPL(RMACQdefResClassCallbackV1, RMACQdefResClassResponseV1)
RMAC_CALLBACK_IMPL(RMACQdefPAttrCallbackV1, RMACQdefPAttrResponseV1)
RMAC_CALLBACK_IMPL(RMACQdefDAttrCallbackV1, RMACQdefDAttrResponseV1)
RMAC_CALLBACK_IMPL(RMACQdefSDCallbackV1, RMACQdefSDResponseV1)
RMAC_CALLBACK_IMPL(RMACQdefVVCallbackV1, RMACQdefVVResponseV1)
RMAC_CALLBACK_IMPL(RMACQdefActionCallbackV1, RMACQdefActionResponseV1)
RMAC_CALLBACK_IMPL(RMACEnumerateResourcesCallbackV1, RMACEnumerateResourcesResponseV1)
RMAC_CALLBACK_IMPL(RMACQueryResourcesCallbackV1, RMACQueryResourcesResponseV1)
RMAC_CALLBACK_IMPL(RMACQueryResourceClassCallbackV1, RMACQueryResourceClassResponseV1)
RMAC_CALLBACK_IMPL(RMACDefineResourceCallbackV1, RMACDefineResourceResponseV1)
RMAC_CALLBACK_IMPL(RMACUndefineResourceCallbackV1, RMACUndefineResourceResponseV1)
RMAC_CALLBACK_IMPL(RMACClassActionCallbackV1, RMACClassActionResponseV1)
RMAC_CALLBACK_IMPL(RMACActionCallbackV1, RMACActionResponseV1)
RMAC_CALLBACK_IMPL(RMACOnlineCallbackV1, RMACOnlineResponseV1)
RMAC_CALLBACK_IMPL(RMACOfflineCallbackV1, RMACOfflineResponseV1)
RMAC_CALLBACK_IMPL(RMACResetCallbackV1, RMACResetResponseV1)
RMAC_CALLBACK_IMPL(RMACValidateRHCallbackV1, RMACValidateRHResponseV1)
RMAC_CALLBACK_IMPL(RMACRefreshCallbackV1, RMACRefreshResponseV1)
RMAC_CALLBACK_IMPL(RMACSetResAttrCallbackV1, RMACSetResAttrResponseV1)
RMAC_CALLBACK_IMPL(RMACSetClassAttrCallbackV1, RMACSetClassAttrResponseV1)
#undef RMAC_CALLBACK_IMPL

#define RMAC_QUERY_CALLBACK_SET_REQUEST(Class)                             \
    void Class::setRequest(RMACRequestRootV1* _request) {                  \
        request = _request;                                                \
        if (_request == nullptr) return;                                   \
        gettingPersistentAttributes = _request->getPersistentAttributes(); \
        gettingDynamicAttributes = _request->getDynamicAttributes();       \
    }
RMAC_QUERY_CALLBACK_SET_REQUEST(RMACQueryResourcesCallbackV1)
RMAC_QUERY_CALLBACK_SET_REQUEST(RMACQueryResourceClassCallbackV1)
#undef RMAC_QUERY_CALLBACK_SET_REQUEST

// ---- the stubs --------------------------------------------------------------------------------

namespace {

// handleCallback runs inside the client API: whatever it lets escape is
// traced and stops here (a thread being cancelled goes on unwinding).
template <class Call>
void callIntoProgram(const void* object, Call call) {
    // The order of the handlers matters: the forced unwind has to be caught ahead of the
    // catch-all, which would otherwise swallow it.
    try {
        call();
    } catch (abi::__forced_unwind&) {
        // Thread cancellation and pthread_exit unwind the stack with this exception under glibc,
        // and the runtime aborts the process if a handler ends without rethrowing it.
        throw;
    } catch (std::exception& e) {
        // The mapped error block belongs to this handler. It is released below whether or not the
        // trace level let the record be written.
        cu_error_t* error = RMACMapExceptionToErrorV1(e);
        if (rmac::traceOn(kCallback, kError) && error != nullptr)
            rmac::component()->recordError(kCallback, kError, rmac::kCbThrew, e.what(), __LINE__,
                                           __FILE_NAME__, &error);
        if (error != nullptr) cu_rel_error_1(error);
    } catch (...) {
        // An exception outside the std::exception family offers no text to record, so the callback
        // object's address is all that identifies it.
        record(kCallback, kError, rmac::kCbThrew, object);
    }
}

// One delivered response: checked against the callback object, wrapped,
// handed to it and freed with the wrapper.
template <class CallbackClass, class Rsp, class Make>
void deliver(unsigned int stub, mc_sess_hndl_t sessionHandle, Rsp* response, void* object,
             Make make) {
    // Trace ids are spaced three apart per stub: the first marks entry and the next one the exit.
    // Stub 11 therefore enters with kCbStub + 33 and leaves with kCbStub + 34.
    const unsigned int id = rmac::kCbStub + 3 * stub;
    record(kCallback, kFyi, id, static_cast<const void*>(sessionHandle),
           static_cast<const void*>(response), static_cast<const void*>(object));
    // A void pointer can only be cast back to the type it was made from, so the code that
    // registers a callback must pass it as an RMACCallbackBaseV1 pointer, and the object must
    // still exist when the answer arrives. Only after this cast can dynamic_cast check the actual
    // class.
    auto* base = static_cast<RMACCallbackBaseV1*>(object);
    auto* callback = base != nullptr ? dynamic_cast<CallbackClass*>(base) : nullptr;
    // Refuses a null object, a callback of another kind, and one bound to a different session
    // handle than the one delivering.
    if (callback == nullptr || callback->getSessionHandle() != sessionHandle) {
        record(kCallback, kError, rmac::kCbRefused, stub, static_cast<const void*>(object),
               static_cast<const void*>(response), static_cast<const void*>(sessionHandle));
        // No wrapper has taken the response at this point, so it has to be freed here or it would
        // leak.
        if (response != nullptr) mc_free_response_1(response);
        return;
    }
    {
        // The wrapper lives in its own block so that the response is freed before the exit record,
        // and also when a cancelled thread unwinds through here. Response objects cannot be
        // copied; returning one from make works because it is constructed directly in this
        // variable. A null response that passed the check is still wrapped and delivered.
        auto wrapper = make(response, callback);
        // The result of handleCallback, including -1 for a wrong response, is ignored: the client
        // API's stub signature has no way to return it.
        callIntoProgram(object, [&] { callback->handleCallback(&wrapper); });
    }
    record(kCallback, kFyi, id + 1);
}

}  // namespace

// A stub: `make` builds the response object around the response for the
// callback object.
#define RMAC_STUB_MAKING(n, Name, Rsp, CallbackClass, make)                                      \
    extern "C" void Name(mc_sess_hndl_t _sessionHandle, Rsp* _response, void* _callbackObject) { \
        deliver<CallbackClass>(n, _sessionHandle, _response, _callbackObject,                    \
                               [](Rsp* r, [[maybe_unused]] CallbackClass* c) { return make; });  \
    }
// For the array kinds: the client API hands a stub one structure per call, hence the count of 1.
#define RMAC_STUB(n, Name, Rsp, CallbackClass, ResponseClass) \
    RMAC_STUB_MAKING(n, Name, Rsp, CallbackClass, ResponseClass(r, 1))
// For the kinds that hold one structure, whose constructor takes no count.
#define RMAC_SINGLE_STUB(n, Name, Rsp, CallbackClass, ResponseClass) \
    RMAC_STUB_MAKING(n, Name, Rsp, CallbackClass, ResponseClass(r))
// The two flags are read from the callback object, where its setRequest copied them from the
// request. This way the response knows which attributes were asked for without touching the
// request at delivery time.
#define RMAC_QUERY_STUB(n, Name, Rsp, CallbackClass, ResponseClass) \
    RMAC_STUB_MAKING(n, Name, Rsp, CallbackClass,                   \
                     ResponseClass(r, 1, c->getPersistentAttributes(), c->getDynamicAttributes()))

// The first argument selects the trace ids, so each stub needs a number of its own. The structure
// type alone does not identify an operation: online, offline, reset and handle validation all
// answer with mc_rsrc_hndl_rsp_t, and the callback class is what keeps them apart.
RMAC_SINGLE_STUB(0, RMACStubEventCallback, mc_event_2_t, RMACEventCallbackV1, RMACEventResponseV1)
RMAC_SINGLE_STUB(1, RMACStubClassEventCallback, mc_class_event_t, RMACClassEventCallbackV1,
                 RMACClassEventResponseV1)
RMAC_SINGLE_STUB(2, RMACStubEventRegCallback, mc_reg_rsp_t, RMACEventRegCallbackV1,
                 RMACRegistrationResponseV1)
RMAC_STUB(3, RMACStubUnregEventCallback, mc_unreg_rsp_t, RMACUnregEventCallbackV1,
          RMACUnregEventResponseV1)
RMAC_STUB(4, RMACStubQdefClassCallback, mc_qdef_rsrc_class_rsp_t, RMACQdefResClassCallbackV1,
          RMACQdefResClassResponseV1)
RMAC_STUB(5, RMACStubQdefPAttrCallback, mc_qdef_pattr_rsp_t, RMACQdefPAttrCallbackV1,
          RMACQdefPAttrResponseV1)
RMAC_STUB(6, RMACStubQdefDAttrCallback, mc_qdef_dattr_rsp_t, RMACQdefDAttrCallbackV1,
          RMACQdefDAttrResponseV1)
RMAC_STUB(7, RMACStubQdefSDCallback, mc_qdef_sd_rsp_t, RMACQdefSDCallbackV1, RMACQdefSDResponseV1)
RMAC_STUB(8, RMACStubQdefVVCallback, mc_qdef_valid_vals_rsp_t, RMACQdefVVCallbackV1,
          RMACQdefVVResponseV1)
RMAC_STUB(9, RMACStubQdefActionCallback, mc_qdef_actions_rsp_t, RMACQdefActionCallbackV1,
          RMACQdefActionResponseV1)
RMAC_STUB(10, RMACStubEnumerateResourcesCallback, mc_enumerate_rsp_t,
          RMACEnumerateResourcesCallbackV1, RMACEnumerateResourcesResponseV1)
RMAC_QUERY_STUB(11, RMACStubQueryResourcesCallback, mc_query_rsp_t, RMACQueryResourcesCallbackV1,
                RMACQueryResourcesResponseV1)
RMAC_QUERY_STUB(12, RMACStubQueryResourceClassCallback, mc_class_query_rsp_t,
                RMACQueryResourceClassCallbackV1, RMACQueryResourceClassResponseV1)
RMAC_STUB(13, RMACStubDefineResourceCallback, mc_define_rsrc_rsp_t, RMACDefineResourceCallbackV1,
          RMACDefineResourceResponseV1)
RMAC_STUB(14, RMACStubUndefineResourceCallback, mc_undefine_rsrc_rsp_t,
          RMACUndefineResourceCallbackV1, RMACUndefineResourceResponseV1)
RMAC_STUB(15, RMACStubClassActionCallback, mc_class_action_rsp_2_t, RMACClassActionCallbackV1,
          RMACClassActionResponseV1)
RMAC_STUB(16, RMACStubActionCallback, mc_action_rsp_t, RMACActionCallbackV1, RMACActionResponseV1)
RMAC_STUB(17, RMACStubOnlineCallback, mc_rsrc_hndl_rsp_t, RMACOnlineCallbackV1,
          RMACOnlineResponseV1)
RMAC_STUB(18, RMACStubOfflineCallback, mc_rsrc_hndl_rsp_t, RMACOfflineCallbackV1,
          RMACOfflineResponseV1)
RMAC_STUB(19, RMACStubResetCallback, mc_rsrc_hndl_rsp_t, RMACResetCallbackV1, RMACResetResponseV1)
RMAC_STUB(20, RMACStubValidateRHCallback, mc_rsrc_hndl_rsp_t, RMACValidateRHCallbackV1,
          RMACValidateRHResponseV1)
RMAC_STUB(21, RMACStubRefreshCallback, mc_class_name_rsp_t, RMACRefreshCallbackV1,
          RMACRefreshResponseV1)
RMAC_STUB(22, RMACStubSetResAttrCallback, mc_set_rsp_t, RMACSetResAttrCallbackV1,
          RMACSetResAttrResponseV1)
RMAC_STUB(23, RMACStubSetClassAttrCallback, mc_class_set_rsp_t, RMACSetClassAttrCallbackV1,
          RMACSetClassAttrResponseV1)
#undef RMAC_STUB
#undef RMAC_SINGLE_STUB
#undef RMAC_QUERY_STUB
#undef RMAC_STUB_MAKING

extern "C" void RMACStubCompletionCallback(mc_sess_hndl_t _sessionHandle, int _errorCode,
                                           void* _callbackObject) {
    record(kCallback, kFyi, rmac::kCbCompletion, static_cast<const void*>(_sessionHandle),
           _errorCode, static_cast<const void*>(_callbackObject));
    auto* base = static_cast<RMACCallbackBaseV1*>(_callbackObject);
    auto* completion = base != nullptr ? dynamic_cast<RMACCompletionCallbackV1*>(base) : nullptr;
    // The same test as in deliver, but a refusal has nothing to free, since only an error code
    // came in.
    if (completion == nullptr || completion->getSessionHandle() != _sessionHandle) {
        record(kCallback, kError, rmac::kCbCompletionRefused,
               static_cast<const void*>(_callbackObject), static_cast<const void*>(_sessionHandle));
        return;
    }
    callIntoProgram(_callbackObject, [&] {
        // The code is stored first so that it is already in place when handleCallback makes the
        // group process its answers. Both calls sit inside callIntoProgram, so an exception from
        // either one stops there.
        completion->setErrorCode(_errorCode);
        completion->handleCallback(nullptr);
    });
    record(kCallback, kFyi, rmac::kCbCompletion + 1);
}
