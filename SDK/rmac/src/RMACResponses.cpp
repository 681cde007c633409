// The response family: the API's memory owned and freed, the first
// structure's error read once, each element traced.
#include "rmac/RMACResponses.h"

#include "resclient/mc_api.h"
#include "rmac/RMACRequestRoot.h"
#include "rmac_internal.h"

using rmac::kDetail;
using rmac::kFyi;
using rmac::kResponse;
using rmac::record;

// Receives what the client API hands back for a request, keeps it until the object dies and then
// frees it. The base class holds the response pointer, its element count, a plain integer and the
// cached error; its store methods lend out the addresses of those members so that an answer can be
// written into them. RMACResponseOfV1 adds the element type: processResponse walks an array or
// takes a single structure, processIndividualResponse traces an element, and overload resolution
// on contents picks the fields to show. setErrorInfo reaches the error through extractVIZError, so
// the base needs no knowledge of the element type.
RMACResponseBaseV1::RMACResponseBaseV1() = default;

// The response is the one thing released here; the request pointer set by setRequest is borrowed
// and left alone. A failed free is only traced, since a destructor has no caller to report it to.
RMACResponseBaseV1::~RMACResponseBaseV1() {
    if (response == nullptr) return;
    record(kResponse, kFyi, rmac::kRspFree, response);
    // A response the client API does not know is reported by it; there is
    // nothing more to do here.
    if (const int rc = mc_free_response_1(response); rc != 0)
        record(kResponse, kFyi, rmac::kRspFreeFailed, response, rc);
}

// The address of the member itself goes out, so whatever is written through it is what
// getResponse, haveResponse and the destructor then use. An object is good for one answer: a
// second pointer written over the first would leave the first unfreed and the cached error stale.
void** RMACResponseBaseV1::storeResponsePointerAt() { return &response; }
// This count is the loop bound in processResponse for array kinds, so it has to match the memory
// stored through storeResponsePointerAt.
unsigned int* RMACResponseBaseV1::storeUint32At() { return &responseCount; }
int* RMACResponseBaseV1::storeInt32At() { return &responseInt32; }
void* RMACResponseBaseV1::getResponse() { return response; }
bool RMACResponseBaseV1::haveResponse() { return response != nullptr; }
unsigned int RMACResponseBaseV1::getUint32() { return responseCount; }
int RMACResponseBaseV1::getInt32() { return responseInt32; }
void RMACResponseBaseV1::setRequest(RMACRequestRootV1* r) { request = r; }

unsigned int RMACResponseBaseV1::setErrorInfo() {
    if (errorChecked) return errorCode;
    // Read once there is an answer; an empty object has nothing to keep.
    mc_errnum_t* e = extractVIZError();
    // errorChecked stays false on this path, so a call made before the answer arrives returns 0
    // without fixing that 0 for later calls.
    if (e == nullptr) return 0;
    errorCode = e->mc_errnum;
    // Kept only for a real error, so getVIZError gives null both before the check and after a
    // successful one. The pointer leads into the response memory and dies with this object.
    vizError = errorCode != 0 ? e : nullptr;
    errorChecked = true;
    if (errorCode != 0) record(kResponse, kFyi, rmac::kRspError, errorCode, e->mc_error_msg);
    return errorCode;
}

mc_errnum_t* RMACResponseBaseV1::getVIZError() { return vizError; }

// ---- what each kind of element shows in the trace ------------------------------------------

namespace {

void traceAttrs(unsigned int index, const mc_attribute_t* attrs, qv_uint32_t count) {
    // The level is tested before the loop so that a response with many attributes costs nothing
    // when detail tracing is off; a null array is skipped whatever its count says.
    if (!rmac::traceOn(kResponse, kDetail) || attrs == nullptr) return;
    for (qv_uint32_t i = 0; i < count; ++i)
        record(kResponse, kDetail, rmac::kRspElement + 2, index, i, attrs[i].mc_at_name,
               attrs[i].mc_at_dtype);
}

// No level test is needed here or in traceText: both are reached only through contents, which is
// called only when detail tracing is on.
void traceHandle(unsigned int index, const qv_resource_handle_t& h) {
    record(kResponse, kDetail, rmac::kRspElement + 1, index, h);
}
void traceText(unsigned int index, const char* text) {
    record(kResponse, kDetail, rmac::kRspElement + 1, index, text);
}

// An overload for a new element type must stand above processIndividualResponse. That template
// calls contents unqualified, and a function added to this unnamed namespace further down would
// not be found.
void contents(unsigned int i, const mc_event_2_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_event_flags, r.mc_rsrc_hndl,
           r.mc_node_name);
    traceAttrs(i, r.mc_attrs, r.mc_attr_count);
}
void contents(unsigned int i, const mc_class_event_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_event_flags, r.mc_class_name);
    traceAttrs(i, r.mc_attrs, r.mc_attr_count);
}
void contents(unsigned int i, const mc_reg_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_registration_id);
}
void contents(unsigned int i, const mc_unreg_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_registration_id);
}
void contents(unsigned int i, const mc_qdef_rsrc_class_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_class_id, r.mc_class_name);
}
void contents(unsigned int i, const mc_qdef_pattr_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_attribute_id, r.mc_data_type,
           r.mc_program_name);
}
void contents(unsigned int i, const mc_qdef_dattr_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_attribute_id, r.mc_data_type,
           r.mc_program_name);
}
void contents(unsigned int i, const mc_qdef_sd_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_id, r.mc_element_count,
           r.mc_program_name);
}
void contents(unsigned int i, const mc_qdef_valid_vals_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_id, r.mc_count, r.mc_data_type);
}
void contents(unsigned int i, const mc_qdef_actions_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_class_id, r.mc_action_count);
}
void contents(unsigned int i, const mc_enumerate_rsp_t& r) {
    traceText(i, r.mc_class_name);
    // Each handle gets its own record under the same element index, so element 2 with three
    // handles gives one class name record and three handle records, all marked 2.
    if (r.mc_rsrc_handles != nullptr)
        for (qv_uint32_t k = 0; k < r.mc_rsrc_handle_count; ++k)
            traceHandle(i, r.mc_rsrc_handles[k]);
}
void contents(unsigned int i, const mc_query_rsp_t& r) {
    traceHandle(i, r.mc_rsrc_hndl);
    traceAttrs(i, r.mc_attrs, r.mc_attr_count);
}
void contents(unsigned int i, const mc_class_query_rsp_t& r) {
    traceText(i, r.mc_class_name);
    traceAttrs(i, r.mc_attrs, r.mc_attr_count);
}
void contents(unsigned int i, const mc_define_rsrc_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_rsrc_hndl, r.mc_class_name);
}
void contents(unsigned int i, const mc_undefine_rsrc_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_rsrc_hndl, r.mc_class_name);
}
void contents(unsigned int i, const mc_class_action_rsp_2_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_count, r.mc_class_name,
           r.mc_node_name);
}
void contents(unsigned int i, const mc_action_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_rsrc_hndl, r.mc_count);
}
void contents(unsigned int i, const mc_rsrc_hndl_rsp_t& r) { traceHandle(i, r.mc_rsrc_hndl); }
void contents(unsigned int i, const mc_class_name_rsp_t& r) { traceText(i, r.mc_class_name); }
void contents(unsigned int i, const mc_set_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_rsrc_hndl, r.mc_attr_count);
}
void contents(unsigned int i, const mc_class_set_rsp_t& r) {
    record(kResponse, kDetail, rmac::kRspElement + 1, i, r.mc_attr_count, r.mc_class_name);
}

}  // namespace

template <class Rsp, bool Array>
int RMACResponseOfV1<Rsp, Array>::processResponse() {
    Rsp* r = get();
    if constexpr (Array) {
        int result = 0;
        // Array kinds do not call setErrorInfo here; each element carries its own error, and
        // processIndividualResponse looks at it. A null array or a count of 0 gives 0.
        if (r == nullptr) return 0;
        for (unsigned int i = 0; i < responseCount; ++i)
            result = processIndividualResponse(&r[i], i, nullptr);
        return result;
    } else {
        // A single structure with an error ends here: setErrorInfo has already traced it, so it
        // does not go through processIndividualResponse as well. With no response at all
        // setErrorInfo gives 0 and the null test below returns 0 too.
        if (const unsigned int e = setErrorInfo(); e != 0) return static_cast<int>(e);
        return r != nullptr ? processIndividualResponse(r, 0, nullptr) : 0;
    }
}

template <class Rsp, bool Array>
int RMACResponseOfV1<Rsp, Array>::processIndividualResponse(void* element, unsigned int index,
                                                            void* extra) {
    (void)extra;
    if (!rmac::traceOn(kResponse, kFyi) || element == nullptr) return 0;
    const Rsp& r = *static_cast<const Rsp*>(element);
    record(kResponse, kFyi, rmac::kRspElement, index, r.mc_error.mc_errnum);
    // The error and the contents exclude each other: an element that failed shows its number and
    // message, and its other fields are not read.
    if (r.mc_error.mc_errnum != 0)
        record(kResponse, kFyi, rmac::kRspError, r.mc_error.mc_errnum, r.mc_error.mc_error_msg);
    else if (rmac::traceOn(kResponse, kDetail))
        contents(index, r);
    return 0;
}

template <class Rsp, bool Array>
mc_errnum_t* RMACResponseOfV1<Rsp, Array>::extractVIZError() {
    // For an array kind get() points at element 0, so the error cached by setErrorInfo is that of
    // the first element only.
    return response != nullptr ? &get()->mc_error : nullptr;
}

#define RMAC_INSTANTIATE_KIND(Rsp, Array) template class RMACResponseOfV1<Rsp, Array>;
// The member templates are defined in this source file, so other sources can link only against the
// kinds instantiated here. A new kind has to be in the RMAC_RESPONSE_KINDS list and needs a
// contents overload to compile.
RMAC_RESPONSE_KINDS(RMAC_INSTANTIATE_KIND)
#undef RMAC_INSTANTIATE_KIND

#define RMAC_RESPONSE_DTOR(Class) Class::~Class() = default;
RMAC_RESPONSE_DTOR(RMACEventResponseV1)
RMAC_RESPONSE_DTOR(RMACClassEventResponseV1)
RMAC_RESPONSE_DTOR(RMACRegistrationResponseV1)
RMAC_RESPONSE_DTOR(RMACUnregEventResponseV1)
RMAC_RESPONSE_DTOR(RMACQdefResClassResponseV1)
RMAC_RESPONSE_DTOR(RMACQdefPAttrResponseV1)
RMAC_RESPONSE_DTOR(RMACQdefDAttrResponseV1)
RMAC_RESPONSE_DTOR(RMACQdefSDResponseV1)
RMAC_RESPONSE_DTOR(RMACQdefVVResponseV1)
RMAC_RESPONSE_DTOR(RMACQdefActionResponseV1)
RMAC_RESPONSE_DTOR(RMACEnumerateResourcesResponseV1)
RMAC_RESPONSE_DTOR(RMACDefineResourceResponseV1)
RMAC_RESPONSE_DTOR(RMACUndefineResourceResponseV1)
RMAC_RESPONSE_DTOR(RMACClassActionResponseV1)
RMAC_RESPONSE_DTOR(RMACActionResponseV1)
RMAC_RESPONSE_DTOR(RMACOnlineResponseV1)
RMAC_RESPONSE_DTOR(RMACOfflineResponseV1)
RMAC_RESPONSE_DTOR(RMACResetResponseV1)
RMAC_RESPONSE_DTOR(RMACValidateRHResponseV1)
RMAC_RESPONSE_DTOR(RMACRefreshResponseV1)
RMAC_RESPONSE_DTOR(RMACSetResAttrResponseV1)
RMAC_RESPONSE_DTOR(RMACSetClassAttrResponseV1)
RMAC_RESPONSE_DTOR(RMACQueryResourcesResponseV1)
RMAC_RESPONSE_DTOR(RMACQueryResourceClassResponseV1)
#undef RMAC_RESPONSE_DTOR

#define RMAC_QUERY_SET_REQUEST(Class)                               \
    void Class::setRequest(RMACRequestRootV1* r) {                  \
        request = r;                                                \
        if (r == nullptr) return;                                   \
        gettingPersistentAttributes = r->getPersistentAttributes(); \
        gettingDynamicAttributes = r->getDynamicAttributes();       \
    }
RMAC_QUERY_SET_REQUEST(RMACQueryResourcesResponseV1)
RMAC_QUERY_SET_REQUEST(RMACQueryResourceClassResponseV1)
#undef RMAC_QUERY_SET_REQUEST
