// The 26 request classes: their copies of the arguments and the four
// execution forms, each a call of one client API variant.
#include "rmac/RMACRequests.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "resclient/mc_api.h"
#include "rmac/RMACCommandGroup.h"
#include "rmac/RMACErrors.h"
#include "rmac/RMACSession.h"
#include "rmac/RMACUtils.h"
#include "rmac_internal.h"

using rmac::kDetail;
using rmac::kFyi;
using rmac::kRequest;
using rmac::record;

namespace {

// The constructors' trace: nothing at level 0, `first` (no data) at FYI,
// `second` with the arguments above it, then `third` (0: none).
template <class... T>
void traceGate(unsigned int first, unsigned int second, unsigned int third, const T&... args) {
    // The component is tested before its level is read, so requests can be built while no trace
    // component exists; their arguments are then simply not recorded.
    telk_base::CTraceComponent* c = rmac::component();
    if (c == nullptr) return;
    const unsigned char level = c->getDetailLevel(static_cast<int>(kRequest));
    if (level == kFyi)
        record(kRequest, kFyi, first);
    else if (level > kFyi)
        record(kRequest, kDetail, second, args...);
    // With the ids 126, 127 and 128, FYI level records 126 and 128, and a higher level records 127
    // with the arguments and then 128. The two action requests pass 0 as the third id and skip
    // this record.
    if (level >= kFyi && third != 0) record(kRequest, kFyi, third);
}

// Gives a request its own text, so that the caller may change or free the original afterwards. The
// classes below release these copies with std::free; delete[] would be the wrong partner.
char* copyText(const char* text, const char* location) {
    return rmac::duplicate(text, kRequest, location);
}

// The handle an argument points to; a missing one stays all zeros, which
// the client API refuses as no valid handle.
qv_resource_handle_t handleAt(const qv_resource_handle_t* handle) {
    qv_resource_handle_t h{};
    if (handle != nullptr) h = *handle;
    return h;
}

}  // namespace

// ---- the execution forms -------------------------------------------------------------------

// The response object's slots: an array result stores its count too; a
// result of one structure makes the object hold one.
#define RMAC_SLOTS_ARRAY(Rsp, r) responseSlot<Rsp>(r), countSlot(r)
// The parentheses make this one macro result and one function argument: the comma operator first
// stores the count 1, then yields the slot. The array form above expands to two arguments instead,
// the slot and the address of the count.
#define RMAC_SLOTS_ONE(Rsp, r) (expectOne(r), responseSlot<Rsp>(r))

// Writes the four overloads of a request. The suffix follows the target and the receiver: bc and
// bp for a session with callback or response, ac and ap for a command group. For the
// unregistration request the first becomes mc_unreg_event_bc_1(h, RMACStubUnregEventCallback, arg,
// unregID). The target is checked before anything is linked, so a wrong session or group throws
// and leaves the links as they were. KIND selects RMAC_SLOTS_ARRAY or RMAC_SLOTS_ONE and must
// match the result of the client call.
#define RMAC_FORMS(Class, Name, fn, V, Stub, Rsp, KIND, ...)                                \
    int Class::executeRequest(RMACSessionV1* _session, RMACCallbackBaseV1* _callback) {     \
        checkTarget(_session, Name "::executeRequest");                                     \
        void* arg = linkCallback(_callback);                                                \
        const mc_sess_hndl_t h = clientHandle(_session);                                    \
        return finish(mc_##fn##_bc_##V(h, Stub, arg, __VA_ARGS__));                         \
    }                                                                                       \
    int Class::executeRequest(RMACSessionV1* _session, RMACResponseBaseV1* _response) {     \
        checkTarget(_session, Name "::executeRequest");                                     \
        linkResponse(_response);                                                            \
        const mc_sess_hndl_t h = clientHandle(_session);                                    \
        return finish(mc_##fn##_bp_##V(h, RMAC_SLOTS_##KIND(Rsp, _response), __VA_ARGS__)); \
    }                                                                                       \
    int Class::executeRequest(RMACCommandGroupV1* _group, RMACCallbackBaseV1* _callback) {  \
        checkTarget(_group, Name "::executeRequest");                                       \
        void* arg = linkCallback(_callback);                                                \
        const mc_cmdgrp_hndl_t h = clientHandle(_group);                                    \
        return finish(mc_##fn##_ac_##V(h, Stub, arg, __VA_ARGS__));                         \
    }                                                                                       \
    int Class::executeRequest(RMACCommandGroupV1* _group, RMACResponseBaseV1* _response) {  \
        checkTarget(_group, Name "::executeRequest");                                       \
        linkResponse(_response);                                                            \
        const mc_cmdgrp_hndl_t h = clientHandle(_group);                                    \
        return finish(mc_##fn##_ap_##V(h, RMAC_SLOTS_##KIND(Rsp, _response), __VA_ARGS__)); \
    }

// Removes the parentheses around an argument list. A list such as (resourceHandle, attributes,
// attributeCount) travels through the macro below as one argument and is opened again inside the
// call.
#define RMAC_UNPAREN(...) __VA_ARGS__
// A request addressed by handle (a result of one structure) or by class and
// selection (an array of them): `handleSpecified` picks the variant.
#define RMAC_SELECTABLE_FORMS(Class, Name, hfn, sfn, Stub, Rsp, HARGS, SARGS)                \
    int Class::executeRequest(RMACSessionV1* _session, RMACCallbackBaseV1* _callback) {      \
        checkTarget(_session, Name "::executeRequest");                                      \
        void* arg = linkCallback(_callback);                                                 \
        const mc_sess_hndl_t h = clientHandle(_session);                                     \
        return finish(handleSpecified ? mc_##hfn##_bc_1(h, Stub, arg, RMAC_UNPAREN HARGS)    \
                                      : mc_##sfn##_bc_1(h, Stub, arg, RMAC_UNPAREN SARGS));  \
    }                                                                                        \
    int Class::executeRequest(RMACSessionV1* _session, RMACResponseBaseV1* _response) {      \
        checkTarget(_session, Name "::executeRequest");                                      \
        linkResponse(_response);                                                             \
        const mc_sess_hndl_t h = clientHandle(_session);                                     \
        return finish(                                                                       \
            handleSpecified                                                                  \
                ? mc_##hfn##_bp_1(h, RMAC_SLOTS_ONE(Rsp, _response), RMAC_UNPAREN HARGS)     \
                : mc_##sfn##_bp_1(h, RMAC_SLOTS_ARRAY(Rsp, _response), RMAC_UNPAREN SARGS)); \
    }                                                                                        \
    int Class::executeRequest(RMACCommandGroupV1* _group, RMACCallbackBaseV1* _callback) {   \
        checkTarget(_group, Name "::executeRequest");                                        \
        void* arg = linkCallback(_callback);                                                 \
        const mc_cmdgrp_hndl_t h = clientHandle(_group);                                     \
        return finish(handleSpecified ? mc_##hfn##_ac_1(h, Stub, arg, RMAC_UNPAREN HARGS)    \
                                      : mc_##sfn##_ac_1(h, Stub, arg, RMAC_UNPAREN SARGS));  \
    }                                                                                        \
    int Class::executeRequest(RMACCommandGroupV1* _group, RMACResponseBaseV1* _response) {   \
        checkTarget(_group, Name "::executeRequest");                                        \
        linkResponse(_response);                                                             \
        const mc_cmdgrp_hndl_t h = clientHandle(_group);                                     \
        return finish(                                                                       \
            handleSpecified                                                                  \
                ? mc_##hfn##_ap_1(h, RMAC_SLOTS_ONE(Rsp, _response), RMAC_UNPAREN HARGS)     \
                : mc_##sfn##_ap_1(h, RMAC_SLOTS_ARRAY(Rsp, _response), RMAC_UNPAREN SARGS)); \
    }

// ---- event registration -----------------------------------------------------------------------

RMACEventRegBaseRequestV1::RMACEventRegBaseRequestV1(mc_reg_opts_t opts, char** _returnAttrs,
                                                     unsigned int _attrCount,
                                                     const char* _expression,
                                                     const char* _reArmExpression,
                                                     RMACCallbackBaseV1* _eventCallback)
    : options(opts),
      returnAttrs(_returnAttrs),
      attrCount(_attrCount),
      expression(_expression),
      reArmExpression(_reArmExpression),
      eventCallback(_eventCallback) {
    // Traced in the base, so the three kinds of registration share these ids. The attribute list
    // and the callback are recorded as addresses.
    traceGate(126, 127, 128, static_cast<const void*>(this), options,
              static_cast<const void*>(returnAttrs), attrCount, expression, reArmExpression,
              static_cast<const void*>(eventCallback));
}

// Nothing is freed: the base keeps the pointers it was given and does not own what they point to.
RMACEventRegBaseRequestV1::~RMACEventRegBaseRequestV1() = default;

// Besides setting the link that checkTarget compares on execution, this passes the session on to
// the event callback. A registration without an event callback is allowed for, hence the null
// test.
void RMACEventRegBaseRequestV1::setSession(RMACSessionV1* s) {
    session = s;
    // The event stub accepts only events of the session its object is bound to.
    if (eventCallback != nullptr) eventCallback->setSession(s);
}

RMACEventRegSelectRequestV1::RMACEventRegSelectRequestV1(
    mc_reg_opts_t opts, const char* className, const char* selectString, char** _returnAttrs,
    unsigned int _attrCount, const char* _expression, const char* _reArmExpression,
    RMACEventCallbackV1* _eventCallback)
    : RMACEventRegBaseRequestV1(opts, _returnAttrs, _attrCount, _expression, _reArmExpression,
                                _eventCallback) {
    // The class name and the selection are kept as given, without a copy, unlike in the query
    // requests further down. The caller's texts must stay valid until the request has been
    // executed.
    resourceClassName = className;
    selectAttrs = selectString;
}

// Two callbacks are involved. RMACStubEventRegCallback receives the answer to the registration
// itself, while RMACStubEventCallback, passed among the arguments with eventCallback behind it, is
// registered for the events. Without an event callback its argument is null.
RMAC_FORMS(RMACEventRegSelectRequestV1, "RMACEventRegSelectRequest", reg_event_select, 2,
           RMACStubEventRegCallback, mc_reg_rsp_t, ONE, options, resourceClassName, selectAttrs,
           returnAttrs, attrCount, expression, reArmExpression, RMACStubEventCallback,
           eventCallback != nullptr ? rmacCallbackArgument(eventCallback) : nullptr)

RMACEventRegHandleRequestV1::RMACEventRegHandleRequestV1(
    mc_reg_opts_t opts, qv_resource_handle_t handle, char** _returnAttrs, unsigned int _attrCount,
    const char* _expression, const char* _reArmExpression, RMACEventCallbackV1* _eventCallback)
    : RMACEventRegBaseRequestV1(opts, _returnAttrs, _attrCount, _expression, _reArmExpression,
                                _eventCallback) {
    // The handle is held by value, so it does not depend on the caller's variable; the names and
    // expressions of the base still do.
    resourceHandle = handle;
    // Marks the registration as one by handle; the class and selection forms do not set it.
    usingResHandle = true;
}

// The resource handle takes the place of the class name and selection; the remaining arguments and
// both callbacks are those of the selection form.
RMAC_FORMS(RMACEventRegHandleRequestV1, "RMACEventRegHandleRequest", reg_event_handle, 2,
           RMACStubEventRegCallback, mc_reg_rsp_t, ONE, options, resourceHandle, returnAttrs,
           attrCount, expression, reArmExpression, RMACStubEventCallback,
           eventCallback != nullptr ? rmacCallbackArgument(eventCallback) : nullptr)

RMACEventRegClassRequestV1::RMACEventRegClassRequestV1(mc_reg_opts_t opts, const char* className,
                                                       char** _returnAttrs, unsigned int _attrCount,
                                                       const char* _expression,
                                                       const char* _reArmExpression,
                                                       RMACClassEventCallbackV1* _eventCallback)
    : RMACEventRegBaseRequestV1(opts, _returnAttrs, _attrCount, _expression, _reArmExpression,
                                _eventCallback) {
    // Kept as a pointer, as in the selection form, so the caller's text has to outlive the
    // execution.
    resourceClassName = className;
}

// Events of a class go through their own stub, RMACStubClassEventCallback, since the object behind
// the argument is a class event callback. The call has no selection and uses variant 1, where the
// two resource registrations use variant 2.
RMAC_FORMS(RMACEventRegClassRequestV1, "RMACEventRegClassRequest", reg_class_event, 1,
           RMACStubEventRegCallback, mc_reg_rsp_t, ONE, options, resourceClassName, returnAttrs,
           attrCount, expression, reArmExpression, RMACStubClassEventCallback,
           eventCallback != nullptr ? rmacCallbackArgument(eventCallback) : nullptr)

RMACUnregEventRequestV1::RMACUnregEventRequestV1(mc_registration_id_t id) : unregID(id) {
    // The id is recorded as a pointer value, not as a number.
    traceGate(216, 217, 218, static_cast<const void*>(unregID));
}

RMACUnregEventRequestV1::~RMACUnregEventRequestV1() = default;

// The registration id is the whole input, and the answer is one structure.
RMAC_FORMS(RMACUnregEventRequestV1, "RMACUnregEventRequest", unreg_event, 1,
           RMACStubUnregEventCallback, mc_unreg_rsp_t, ONE, unregID)

// ---- definition queries ------------------------------------------------------------------------

RMACQdefResClassRequestV1::RMACQdefResClassRequestV1(const char* className, mc_qdef_opts_t opts)
    : options(opts) {
    // Traced before the copy, so the record exists even when copying throws.
    traceGate(129, 130, 131, className, options);
    // There is no null test here: a null class name goes on to copyText, whereas the other
    // definition queries throw RMACNoClassName for it.
    resourceClassName = copyText(className, "RMACQdefResClassRequest::RMACQdefResClassRequest");
}

RMACQdefResClassRequestV1::~RMACQdefResClassRequestV1() {
    record(kRequest, kFyi, 132);
    // Partner of the copyText in the constructor.
    std::free(resourceClassName);
    record(kRequest, kFyi, 133);
}

// Returns a fresh copy that the caller has to free; the request's own text stays untouched.
char* RMACQdefResClassRequestV1::getClassName() {
    return copyText(resourceClassName, "RMACQdefResClassRequest::getClassName");
}

// The answer is an array of class definitions, so the response object receives a count as well.
RMAC_FORMS(RMACQdefResClassRequestV1, "RMACQdefResClassRequest", qdef_resource_class, 1,
           RMACStubQdefClassCallback, mc_qdef_rsrc_class_rsp_t, ARRAY, options, resourceClassName)

#define RMAC_QDEF_IMPL(Class, Name, SelectorType, selector, names, count, t1, t2, t3, t4, fn,     \
                       Stub, Rsp)                                                                 \
    Class::Class(const char* className, mc_qdef_opts_t opts, SelectorType _selector,              \
                 char** _names, unsigned int _count)                                              \
        : options(opts), selector(_selector), count(_count) {                                     \
        if (className == nullptr) throw RMACNoClassNameV1(Name "::" Name, RMAC_LOCATION);         \
        record(kRequest, kFyi, t1, className, options, selector, count);                          \
        try {                                                                                     \
            resourceClassName = copyText(className, Name "::" Name);                              \
            names = rmac::nameBlock(_names, count, kRequest, Name "::" Name);                     \
        } catch (...) {                                                                           \
            freeCopies();                                                                         \
            throw;                                                                                \
        }                                                                                         \
        record(kRequest, kFyi, t2);                                                               \
    }                                                                                             \
    void Class::freeCopies() {                                                                    \
        std::free(resourceClassName);                                                             \
        resourceClassName = nullptr;                                                              \
        std::free(names);                                                                         \
        names = nullptr;                                                                          \
    }                                                                                             \
    Class::~Class() {                                                                             \
        record(kRequest, kFyi, t3);                                                               \
        freeCopies();                                                                             \
        record(kRequest, kFyi, t4);                                                               \
    }                                                                                             \
    char* Class::getClassName() { return copyText(resourceClassName, Name "::getClassName"); }    \
    RMAC_FORMS(Class, Name, fn, 1, Stub, Rsp, ARRAY, options, resourceClassName, selector, names, \
               count)

RMAC_QDEF_IMPL(RMACQdefPAttrRequestV1, "RMACQdefPAttrRequest", unsigned int, queryClassAttrs,
               attrNames, attrCount, 414, 416, 417, 418, qdef_p_attribute,
               RMACStubQdefPAttrCallback, mc_qdef_pattr_rsp_t)
RMAC_QDEF_IMPL(RMACQdefDAttrRequestV1, "RMACQdefDAttrRequest", unsigned int, queryClassAttrs,
               attrNames, attrCount, 438, 440, 441, 442, qdef_d_attribute,
               RMACStubQdefDAttrCallback, mc_qdef_dattr_rsp_t)
RMAC_QDEF_IMPL(RMACQdefSDRequestV1, "RMACQdefSDRequest", mc_sd_usage_t, sdUsage, names, count, 462,
               464, 465, 466, qdef_sd, RMACStubQdefSDCallback, mc_qdef_sd_rsp_t)
RMAC_QDEF_IMPL(RMACQdefVVRequestV1, "RMACQdefVVRequest", mc_vv_usage_t, vvUsage, names, count, 486,
               488, 489, 490, qdef_valid_values, RMACStubQdefVVCallback, mc_qdef_valid_vals_rsp_t)
RMAC_QDEF_IMPL(RMACQdefActionRequestV1, "RMACQdefActionRequest", unsigned int, queryClassAction,
               names, count, 510, 512, 513, 514, qdef_actions, RMACStubQdefActionCallback,
               mc_qdef_actions_rsp_t)
#undef RMAC_QDEF_IMPL

// ---- enumeration and attribute queries ---------------------------------------------------------

namespace {
// Shared by the null check and both copies, so that their errors name the same place. The
// one-argument constructor delegates and reports it too.
constexpr const char* kEnumLocation =
    "RMACEnumerateResourcesRequest::RMACEnumerateResourcesRequest";
// Also used by copyNames, which runs for the handle constructor as well as the class ones.
constexpr const char* kQueryLocation = "RMACQueryAttributesRequest::RMACQueryAttributesRequest";
}  // namespace

// Delegates with a null selection, so checks and cleanup exist once, in the constructor below.
RMACEnumerateResourcesRequestV1::RMACEnumerateResourcesRequestV1(const char* className)
    : RMACEnumerateResourcesRequestV1(className, nullptr) {}

RMACEnumerateResourcesRequestV1::RMACEnumerateResourcesRequestV1(const char* className,
                                                                 const char* selectString) {
    // Thrown outside the try block, as nothing has been copied yet.
    if (className == nullptr) throw RMACNoClassNameV1(kEnumLocation, RMAC_LOCATION);
    try {
        resourceClassName = copyText(className, kEnumLocation);
        selectionString = copyText(selectString, kEnumLocation);
    } catch (...) {
        // A constructor that throws runs no destructor, so a class name copied before the
        // selection failed has to be released here. This needs both members to be null until their
        // copy is made; std::free accepts null.
        freeCopies();
        throw;
    }
}

// Serves the destructor and the constructor's failure path. The pointers are reset, so a second
// call would free nothing twice.
void RMACEnumerateResourcesRequestV1::freeCopies() {
    std::free(resourceClassName);
    std::free(selectionString);
    resourceClassName = selectionString = nullptr;
}

RMACEnumerateResourcesRequestV1::~RMACEnumerateResourcesRequestV1() { freeCopies(); }

// The caller owns the returned copy and may keep it longer than the request lives.
char* RMACEnumerateResourcesRequestV1::getClassName() {
    return copyText(resourceClassName, "RMACEnumerateResourcesRequest::getClassName");
}
// Like getClassName, but for the selection, which is null in a request built from a class name
// alone.
char* RMACEnumerateResourcesRequestV1::getSelectString() {
    return copyText(selectionString, "RMACEnumerateResourcesRequest::getSelectString");
}

// Both texts are the request's own copies, so they remain valid for the call even if the caller
// has freed his.
RMAC_FORMS(RMACEnumerateResourcesRequestV1, "RMACEnumerateResourcesRequest", enumerate_resources, 1,
           RMACStubEnumerateResourcesCallback, mc_enumerate_rsp_t, ARRAY, resourceClassName,
           selectionString)

RMACQueryAttributesRequestV1::RMACQueryAttributesRequestV1(const char* className, char** names,
                                                           unsigned int count)
    : RMACQueryAttributesRequestV1(className, nullptr, names, count) {}

RMACQueryAttributesRequestV1::RMACQueryAttributesRequestV1(const char* className,
                                                           const char* selectString, char** names,
                                                           unsigned int count) {
    // A query by class needs a name; the handle constructor below has no such check, because it
    // uses none.
    if (className == nullptr) throw RMACNoClassNameV1(kQueryLocation, RMAC_LOCATION);
    try {
        resourceClassName = copyText(className, kQueryLocation);
        selectionString = copyText(selectString, kQueryLocation);
        // The last of the three copies: if it throws, the two texts before it are released in the
        // handler.
        copyNames(names, count);
    } catch (...) {
        freeCopies();
        throw;
    }
}

// Sets handleSpecified, which makes the execution forms call the handle variant. The class name
// and selection are not set. No handler is needed, since the name block is the one thing allocated
// here.
RMACQueryAttributesRequestV1::RMACQueryAttributesRequestV1(qv_resource_handle_t handle,
                                                           char** names, unsigned int count)
    : resourceHandle(handle), handleSpecified(true) {
    copyNames(names, count);
}

void RMACQueryAttributesRequestV1::copyNames(char** names, unsigned int count) {
    // The count is stored before the block is made. That does no harm when nameBlock throws,
    // because the constructor then fails as a whole.
    returnAttributeCount = count;
    returnAttributes = rmac::nameBlock(names, count, kRequest, kQueryLocation);
}

void RMACQueryAttributesRequestV1::freeCopies() {
    std::free(resourceClassName);
    std::free(selectionString);
    resourceClassName = selectionString = nullptr;
    // One free covers the table of pointers and the texts, because nameBlock puts them in one
    // block. Freeing the names one by one would be wrong.
    std::free(returnAttributes);
    returnAttributes = nullptr;
}

RMACQueryAttributesRequestV1::~RMACQueryAttributesRequestV1() { freeCopies(); }

// A copy for the caller to free, taken from the request's own text.
char* RMACQueryAttributesRequestV1::getClassName() {
    return copyText(resourceClassName, "RMACQueryAttributesRequest::getClassName");
}
char* RMACQueryAttributesRequestV1::getSelectString() {
    return copyText(selectionString, "RMACQueryAttributesRequest::getSelectString");
}

// Answers false for a request by class and then leaves *handle as it was, so the result must be
// tested before the handle is used.
bool RMACQueryAttributesRequestV1::getResourceHandle(qv_resource_handle_t* handle) {
    if (!handleSpecified) return false;
    *handle = resourceHandle;
    return true;
}

unsigned int RMACQueryAttributesRequestV1::getReturnInformation(char*** names) {
    // With no names the caller's pointer is not written, so a caller must not read it when the
    // result is 0.
    if (returnAttributeCount == 0) return 0;
    *names = rmac::duplicateNames(returnAttributes, returnAttributeCount, kRequest,
                                  "RMACQueryAttributesRequest::getReturnInformation");
    // The names handed out are a duplicate; changing or releasing them does not disturb the block
    // the execution forms still pass on.
    return returnAttributeCount;
}

// Repeats the three public ways to build an attribute query: by class, by class and selection, and
// by handle. Each passes its arguments straight to the base, which makes the copies and picks the
// variant.
#define RMAC_QUERY_CTORS(Class)                                                  \
    Class::Class(const char* className, char** names, unsigned int count)        \
        : RMACQueryAttributesRequestV1(className, names, count) {}               \
    Class::Class(const char* className, const char* selectString, char** names,  \
                 unsigned int count)                                             \
        : RMACQueryAttributesRequestV1(className, selectString, names, count) {} \
    Class::Class(qv_resource_handle_t handle, char** names, unsigned int count)  \
        : RMACQueryAttributesRequestV1(handle, names, count) {}
// The persistent and the dynamic query are built alike; they differ in the client functions their
// execution forms call, query_p_ for one and query_d_ for the other.
RMAC_QUERY_CTORS(RMACQueryPersistentResAttrsRequestV1)
RMAC_QUERY_CTORS(RMACQueryDynamicResAttrsRequestV1)
#undef RMAC_QUERY_CTORS

RMAC_SELECTABLE_FORMS(RMACQueryPersistentResAttrsRequestV1, "RMACQueryPersistentResAttrsRequest",
                      query_p_handle, query_p_select, RMACStubQueryResourcesCallback,
                      mc_query_rsp_t, (resourceHandle, returnAttributes, returnAttributeCount),
                      (resourceClassName, selectionString, returnAttributes, returnAttributeCount))
RMAC_SELECTABLE_FORMS(RMACQueryDynamicResAttrsRequestV1, "RMACQueryDynamicResAttrsRequest",
                      query_d_handle, query_d_select, RMACStubQueryResourcesCallback,
                      mc_query_rsp_t, (resourceHandle, returnAttributes, returnAttributeCount),
                      (resourceClassName, selectionString, returnAttributes, returnAttributeCount))

RMACQueryPersistentClassAttrsRequestV1::RMACQueryPersistentClassAttrsRequestV1(
    const char* className, char** names, unsigned int count)
    : RMACQueryAttributesRequestV1(className, names, count) {}
// Queries of the class itself are built by name only. They use the base constructor without a
// selection, and there is no handle form.
RMACQueryDynamicClassAttrsRequestV1::RMACQueryDynamicClassAttrsRequestV1(const char* className,
                                                                         char** names,
                                                                         unsigned int count)
    : RMACQueryAttributesRequestV1(className, names, count) {}

// The selection is not passed, as the attributes belong to the class and not to chosen resources.
// For the same reason one structure comes back and not an array.
RMAC_FORMS(RMACQueryPersistentClassAttrsRequestV1, "RMACQueryPersistentClassAttrsRequest",
           class_query_p, 1, RMACStubQueryResourceClassCallback, mc_class_query_rsp_t, ONE,
           resourceClassName, returnAttributes, returnAttributeCount)
RMAC_FORMS(RMACQueryDynamicClassAttrsRequestV1, "RMACQueryDynamicClassAttrsRequest", class_query_d,
           1, RMACStubQueryResourceClassCallback, mc_class_query_rsp_t, ONE, resourceClassName,
           returnAttributes, returnAttributeCount)

// ---- definitions, actions and state changes
// ------------------------------------------------------

RMACDefineResourceRequestV1::RMACDefineResourceRequestV1(const char* className,
                                                         const mc_attribute_t* _attrs,
                                                         unsigned int _attrCount,
                                                         const qv_structured_data_t* _options) {
    constexpr const char* kLocation = "RMACDefineResourceRequest::RMACDefineResourceRequest";
    // Traced ahead of the null check, so a refused definition leaves a record as well.
    traceGate(238, 239, 240, className, _attrCount);
    if (className == nullptr) throw RMACNoClassNameV1(kLocation, RMAC_LOCATION);
    try {
        resourceClassName = copyText(className, kLocation);
        // List and count are taken together or not at all: a null list with a count of 3 leaves
        // both members at their defaults, so the client call is not told of three attributes that
        // are not there.
        if (_attrs != nullptr && _attrCount != 0) {
            attrs = RMACUtilsV1::allocAndCopyAttrList(_attrs, _attrCount);
            attrCount = _attrCount;
        }
        // Options are copied after the attributes; if this throws, the handler frees both the
        // class name and the attribute copy.
        options = RMACUtilsV1::allocAndCopySd(_options);
    } catch (...) {
        freeCopies();
        throw;
    }
}

// Two kinds of release are needed: std::free for the text from copyText, rmacFreeCopy for the
// structures that RMACUtilsV1 built. Each pointer is cleared, which keeps a repeated call
// harmless.
void RMACDefineResourceRequestV1::freeCopies() {
    std::free(resourceClassName);
    resourceClassName = nullptr;
    rmacFreeCopy(options);
    options = nullptr;
    rmacFreeCopy(attrs);
    attrs = nullptr;
}

RMACDefineResourceRequestV1::~RMACDefineResourceRequestV1() { freeCopies(); }

// Passes the copies, so the attribute list and the options given to the constructor need not live
// until the execution.
RMAC_FORMS(RMACDefineResourceRequestV1, "RMACDefineResourceRequest", define_resource, 1,
           RMACStubDefineResourceCallback, mc_define_rsrc_rsp_t, ONE, resourceClassName, attrs,
           attrCount, options)

RMACUndefineResourceRequestV1::RMACUndefineResourceRequestV1(const qv_resource_handle_t* handle,
                                                             const qv_structured_data_t* _options)
    : rsrcHndl(handleAt(handle)) {
    // Records the handle after handleAt has read it, so a null argument shows up as the all-zero
    // handle.
    traceGate(260, 261, 262, rsrcHndl);
    // The one allocation of this constructor; if it throws there is nothing else to release, hence
    // no handler.
    options = RMACUtilsV1::allocAndCopySd(_options);
}

// The handle is held by value, so the options are all there is to give back.
RMACUndefineResourceRequestV1::~RMACUndefineResourceRequestV1() { rmacFreeCopy(options); }

// A missing handle was not refused at construction; it reaches the client call as zeros and the
// failure shows in the code that finish receives.
RMAC_FORMS(RMACUndefineResourceRequestV1, "RMACUndefineResourceRequest", undefine_resource, 1,
           RMACStubUndefineResourceCallback, mc_undefine_rsrc_rsp_t, ONE, rsrcHndl, options)

namespace {
constexpr const char* kClassActionLocation =
    "RMACInvokeClassActionRequest::RMACInvokeClassActionRequest";
}

// The names, the node names in one block (a table of pointers, then the
// texts in order), before the input.
void RMACInvokeClassActionRequestV1::copyNames(const char* className, const char* action,
                                               char** names, unsigned int n) {
    traceGate(282, 283, 0, className, action, n);
    // The class name is tested before the action, so when both are null the exception is
    // RMACNoClassName.
    if (className == nullptr) throw RMACNoClassNameV1(kClassActionLocation, RMAC_LOCATION);
    if (action == nullptr) throw RMACNoActionNameV1(kClassActionLocation, RMAC_LOCATION);
    resourceClassName = copyText(className, kClassActionLocation);
    actionName = copyText(action, kClassActionLocation);
    nodeNames = rmac::nameBlock(names, n, rmac::kSession, "RMACInvokeClassActionRequest");
    // The count is set only when a block exists, so a null list always goes with a count that was
    // not raised by n.
    if (nodeNames != nullptr) nodeNameCount = n;
}

// Used by the destructor and by both constructors' handlers, at whatever point the copying
// stopped. Members not yet set must therefore be null.
void RMACInvokeClassActionRequestV1::freeCopies() {
    std::free(resourceClassName);
    std::free(actionName);
    std::free(nodeNames);
    resourceClassName = actionName = nullptr;
    nodeNames = nullptr;
    nodeNameCount = 0;
    rmacFreeCopy(input);
    input = nullptr;
}

RMACInvokeClassActionRequestV1::RMACInvokeClassActionRequestV1(const char* className,
                                                               const char* action, char** names,
                                                               unsigned int n,
                                                               const qv_structured_data_t* _input) {
    // The null checks inside copyNames throw through this handler too; freeCopies then has nothing
    // to release.
    try {
        copyNames(className, action, names, n);
        // Made last, after the names, so a bad class or action name is reported before any work on
        // the input.
        input = RMACUtilsV1::allocAndCopySd(_input);
    } catch (...) {
        freeCopies();
        throw;
    }
}

// The variadic form: inputCount tells how many input elements follow, and the argument list
// carries no other sign of its end. A count above what was passed makes the copy read arguments
// that do not exist.
RMACInvokeClassActionRequestV1::RMACInvokeClassActionRequestV1(const char* className,
                                                               const char* action, char** names,
                                                               unsigned int n,
                                                               unsigned int inputCount, ...) {
    va_list args;
    // inputCount has to be named here, as it is the last parameter before the ellipsis.
    va_start(args, inputCount);
    try {
        copyNames(className, action, names, n);
        // With a count of 0 the variable arguments are not read at all and no input is made.
        if (inputCount != 0) input = RMACUtilsV1::allocAndCopySd(inputCount, args);
    } catch (...) {
        // va_end is due on this way out as well: it must run in the function that called va_start,
        // before the exception leaves it.
        va_end(args);
        freeCopies();
        throw;
    }
    va_end(args);
}

RMACInvokeClassActionRequestV1::~RMACInvokeClassActionRequestV1() { freeCopies(); }

// Variant 2 of the call delivers mc_class_action_rsp_2_t structures; the variant number and the
// response type have to be changed together. The answer is an array, so a count is stored with it.
RMAC_FORMS(RMACInvokeClassActionRequestV1, "RMACInvokeClassActionRequest", invoke_class_action, 2,
           RMACStubClassActionCallback, mc_class_action_rsp_2_t, ARRAY, resourceClassName,
           actionName, nodeNames, nodeNameCount, input)

void RMACInvokeActionRequestV1::start(const char* action) {
    constexpr const char* kLocation = "RMACInvokeActionRequest::RMACInvokeActionRequest";
    // Called with resourceHandle already set by the initialiser list, so the record shows the real
    // handle.
    traceGate(304, 305, 0, resourceHandle, action);
    if (action == nullptr) throw RMACNoActionNameV1(kLocation, RMAC_LOCATION);
    // The copy is the last step, so when start throws there is no action name left to free. Both
    // constructors rely on this and call it outside their try blocks.
    actionName = copyText(action, kLocation);
}

RMACInvokeActionRequestV1::RMACInvokeActionRequestV1(qv_resource_handle_t handle,
                                                     const char* action,
                                                     const qv_structured_data_t* _input)
    : resourceHandle(handle) {
    start(action);
    try {
        input = RMACUtilsV1::allocAndCopySd(_input);
    } catch (...) {
        // The destructor will not run after a throw, so the action name copied by start is freed
        // here. The input needs no release, as its copy is what failed.
        std::free(actionName);
        throw;
    }
}

RMACInvokeActionRequestV1::RMACInvokeActionRequestV1(qv_resource_handle_t handle,
                                                     const char* action, unsigned int inputCount,
                                                     ...)
    : resourceHandle(handle) {
    // Runs before va_start, so that an exception from a null action name needs no va_end.
    start(action);
    va_list args;
    va_start(args, inputCount);
    try {
        // A count of 0 means an action without input; the pointer then keeps its default and is
        // passed on like that.
        if (inputCount != 0) input = RMACUtilsV1::allocAndCopySd(inputCount, args);
    } catch (...) {
        // Closes the argument list before the rethrow; the normal path does so after the try
        // block.
        va_end(args);
        std::free(actionName);
        throw;
    }
    va_end(args);
}

RMACInvokeActionRequestV1::~RMACInvokeActionRequestV1() {
    // The text came from copyText and the input from RMACUtilsV1, hence the two different
    // releases.
    std::free(actionName);
    rmacFreeCopy(input);
}

// Although a single resource is addressed, the answer is an array, so the response object needs
// the count slot too.
RMAC_FORMS(RMACInvokeActionRequestV1, "RMACInvokeActionRequest", invoke_action, 1,
           RMACStubActionCallback, mc_action_rsp_t, ARRAY, resourceHandle, actionName, input)

RMACOnlineRequestV1::RMACOnlineRequestV1(const qv_resource_handle_t* handle, char** names,
                                         unsigned int n, const qv_structured_data_t* _options)
    : rsrcHndl(handleAt(handle)) {
    // The number of node names is recorded, the names themselves are not.
    traceGate(326, 327, 328, rsrcHndl, n);
    // Two allocations follow, so unlike the offline and reset requests this constructor needs a
    // handler: if the options fail, the node names must still be freed.
    try {
        nodeCount = n;
        nodeNames = rmac::nameBlock(names, n, kRequest, "RMACOnlineRequest::RMACOnlineRequest");
        options = RMACUtilsV1::allocAndCopySd(_options);
    } catch (...) {
        freeCopies();
        throw;
    }
}

// The node names are one block and go with one free; the options need rmacFreeCopy.
void RMACOnlineRequestV1::freeCopies() {
    std::free(nodeNames);
    nodeNames = nullptr;
    rmacFreeCopy(options);
    options = nullptr;
}

RMACOnlineRequestV1::~RMACOnlineRequestV1() { freeCopies(); }

// The answer is a single structure for the one resource handle, whatever the number of node names.
RMAC_FORMS(RMACOnlineRequestV1, "RMACOnlineRequest", online, 2, RMACStubOnlineCallback,
           mc_rsrc_hndl_rsp_t, ONE, rsrcHndl, nodeNames, nodeCount, options)

RMACOfflineRequestV1::RMACOfflineRequestV1(const qv_resource_handle_t* handle,
                                           mc_offline_opts_t _offlineOptions,
                                           const qv_structured_data_t* _options)
    : rsrcHndl(handleAt(handle)), offlineOptions(_offlineOptions) {
    // The offline options are not part of this record; it holds the handle alone.
    traceGate(348, 349, 350, rsrcHndl);
    // Sole allocation here, so a throw needs no cleanup.
    options = RMACUtilsV1::allocAndCopySd(_options);
}

RMACOfflineRequestV1::~RMACOfflineRequestV1() { rmacFreeCopy(options); }

// Here the offline options come before the handle. The online and reset calls begin with the
// handle, so an argument list must not be carried over from one to the other.
RMAC_FORMS(RMACOfflineRequestV1, "RMACOfflineRequest", offline, 2, RMACStubOfflineCallback,
           mc_rsrc_hndl_rsp_t, ONE, offlineOptions, rsrcHndl, options)

RMACResetRequestV1::RMACResetRequestV1(const qv_resource_handle_t* handle,
                                       const qv_structured_data_t* _options)
    : rsrcHndl(handleAt(handle)) {
    // The handle shown is the request's copy, all zeros when the caller passed none.
    traceGate(370, 371, 372, rsrcHndl);
    options = RMACUtilsV1::allocAndCopySd(_options);
}

RMACResetRequestV1::~RMACResetRequestV1() { rmacFreeCopy(options); }

// Besides the handle this passes only the copied options; the answer has the same type as that of
// online and offline.
RMAC_FORMS(RMACResetRequestV1, "RMACResetRequest", reset, 2, RMACStubResetCallback,
           mc_rsrc_hndl_rsp_t, ONE, rsrcHndl, options)

RMACValidateRHRequestV1::RMACValidateRHRequestV1(const qv_resource_handle_t* handles,
                                                 unsigned int count)
    : rsrcHndlCnt(count) {
    traceGate(392, 393, 394, count);
    if (handles == nullptr || count == 0) return;
    // An array from newArray, which the destructor returns with delete[]. The other copies in
    // these requests use std::free or rmacFreeCopy, and the pairs must not be mixed.
    rsrcHndl = rmac::newArray<qv_resource_handle_t>(count, kRequest,
                                                    "RMACValidateRHRequest::RMACValidateRHRequest");
    // The byte count is worked out in size_t, so with a 64-bit size_t a large number of handles
    // does not wrap at 32 bits.
    std::memcpy(rsrcHndl, handles, sizeof(qv_resource_handle_t) * size_t(count));
}

// Deleting null is allowed, which covers a request built without handles.
RMACValidateRHRequestV1::~RMACValidateRHRequestV1() { delete[] rsrcHndl; }

// The count goes in with the handles, and the response object receives an array with a count of
// its own.
RMAC_FORMS(RMACValidateRHRequestV1, "RMACValidateRHRequest", validate_rsrc_hndl, 1,
           RMACStubValidateRHCallback, mc_rsrc_hndl_rsp_t, ARRAY, rsrcHndl, rsrcHndlCnt)

RMACRefreshRequestV1::RMACRefreshRequestV1(const char* className) {
    constexpr const char* kLocation = "RMACRefreshRequest::RMACRefreshRequest";
    // Recorded before the check below, so a null class name appears in the trace before the
    // exception.
    traceGate(534, 535, 536, className);
    if (className == nullptr) throw RMACNoClassNameV1(kLocation, RMAC_LOCATION);
    // The only copy, so there is no handler: a throw here leaves nothing behind.
    resourceClassName = copyText(className, kLocation);
}

RMACRefreshRequestV1::~RMACRefreshRequestV1() { std::free(resourceClassName); }

// One class name goes in, while the result is treated as an array of class name structures with
// its count.
RMAC_FORMS(RMACRefreshRequestV1, "RMACRefreshRequest", refresh_config, 1, RMACStubRefreshCallback,
           mc_class_name_rsp_t, ARRAY, resourceClassName)

namespace {
// Used by start for the two constructors that take a class name; the handle constructor copies no
// text and does not need it.
constexpr const char* kSetLocation = "RMACSetResAttrRequest::RMACSetResAttrRequest";
}

// Common part of the class constructors. The class name and selection are copied, but the
// attribute array is not: the caller must keep it alive and unchanged until the request has been
// executed.
void RMACSetResAttrRequestV1::start(const char* className, const char* selectString,
                                    mc_attribute_t* attrs, unsigned int count) {
    if (className == nullptr) throw RMACNoClassNameV1(kSetLocation, RMAC_LOCATION);
    resourceClassName = copyText(className, kSetLocation);
    // Only the second copy is guarded: when the first throws there is nothing to free, when this
    // one does the class name is.
    try {
        selectionString = copyText(selectString, kSetLocation);
    } catch (...) {
        std::free(resourceClassName);
        throw;
    }
    // With a count of 0 the pointer is ignored even if it is not null, so the request does not
    // point at an array it has no use for.
    if (count != 0) {
        attributes = attrs;
        attributeCount = count;
    }
}

// A null selection stands for none; it is passed through the same copying step as a real one.
RMACSetResAttrRequestV1::RMACSetResAttrRequestV1(const char* className, mc_attribute_t* attrs,
                                                 unsigned int count) {
    start(className, nullptr, attrs, count);
}

RMACSetResAttrRequestV1::RMACSetResAttrRequestV1(const char* className, const char* selectString,
                                                 mc_attribute_t* attrs, unsigned int count) {
    start(className, selectString, attrs, count);
}

// The form by handle. handleSpecified makes the execution forms call set_handle with one expected
// structure in place of set_select with an array. No class name is asked for, and the attribute
// array is borrowed here too.
RMACSetResAttrRequestV1::RMACSetResAttrRequestV1(qv_resource_handle_t handle, mc_attribute_t* attrs,
                                                 unsigned int count)
    : resourceHandle(handle), handleSpecified(true) {
    if (count != 0) {
        attributes = attrs;
        attributeCount = count;
    }
}

// Frees the two texts and leaves the attributes alone, as they belong to the caller. For a request
// by handle both pointers are null and the calls do nothing.
RMACSetResAttrRequestV1::~RMACSetResAttrRequestV1() {
    std::free(resourceClassName);
    std::free(selectionString);
}

// The two argument lists differ in how the resources are named; the attributes and their number
// come last in both. Since the flag is read at execution, all four forms follow the constructor
// that was used.
RMAC_SELECTABLE_FORMS(RMACSetResAttrRequestV1, "RMACSetResAttrRequest", set_handle, set_select,
                      RMACStubSetResAttrCallback, mc_set_rsp_t,
                      (resourceHandle, attributes, attributeCount),
                      (resourceClassName, selectionString, attributes, attributeCount))

RMACSetClassAttrRequestV1::RMACSetClassAttrRequestV1(const char* className, mc_attribute_t* attrs,
                                                     unsigned int count)
    : attributes(attrs), attributeCount(count) {
    constexpr const char* kLocation = "RMACSetClassAttrRequest::RMACSetClassAttrRequest";
    // The array and count were stored in the initialiser list already; as plain borrowed values
    // they need no cleanup when this throws.
    if (className == nullptr) throw RMACNoClassNameV1(kLocation, RMAC_LOCATION);
    // The text is copied while the attribute array is not, so the caller may drop the name at once
    // but has to keep the array until the execution.
    resourceClassName = copyText(className, kLocation);
}

// The attribute array is left out on purpose of ownership: the request did not allocate it.
RMACSetClassAttrRequestV1::~RMACSetClassAttrRequestV1() { std::free(resourceClassName); }

// One class is changed, so one structure is expected and the count 1 is stored ahead of the call.
RMAC_FORMS(RMACSetClassAttrRequestV1, "RMACSetClassAttrRequest", class_set, 1,
           RMACStubSetClassAttrCallback, mc_class_set_rsp_t, ONE, resourceClassName, attributes,
           attributeCount)
