// Response wrappers: forwarding to the library's response structures, the
// stubs of wrappers that own their structure, tracing and self-deletion.
#include "rmf/RMResponse.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "qv/kept_blocks.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"

namespace telk_rmf {

namespace {

// The blocks of the wrappers and completion flags a thread deleted last, for
// its next request: every request a stub serves makes a wrapper and a flag
// and, most often on the same thread, deletes both.  A block serves a
// request of its very size; one freed when every slot is taken replaces
// them in turn: requests of other kinds leave wrappers of other sizes,
// which must not hold the slots for good.
struct ResponseBlockPolicy {
    // No size is refused. The exact match in serving and the turn in victim are what keep odd
    // sizes from blocking the slots.
    static bool keeps(std::size_t) { return true; }
    static qv::KeptSlot* serving(qv::KeptSlot* first, qv::KeptSlot* last, std::size_t size) {
        // The size has to match exactly: a kept block of 64 bytes does not serve a request for 48.
        // An empty slot has a null block and is passed over.
        for (qv::KeptSlot* k = first; k != last; ++k)
            if (k->block != nullptr && k->size == size) return k;
        return nullptr;
    }
    // The size argument is ignored, since a block of any size may be the one to go. The turn
    // counter moves the choice along, so a slot holding a size that is no longer requested is
    // reused in time.
    static qv::KeptSlot* victim(qv::KeptSlot* first, qv::KeptSlot* last, unsigned& turn,
                                std::size_t) {
        return qv::next_in_turn(first, last, turn);
    }
    // Pairs with the plain ::operator new in both RMResponseBlock overloads. A block from another
    // source must not be handed to RMResponseBlockFree, because it can end up here.
    static void release(void* b) { ::operator delete(b); }
};
// One set per thread, so taking and keeping a block needs no lock. With initial-exec the variable
// sits at an offset fixed when the library is loaded, which saves the lookup call on each access;
// in return it must fit in the static thread storage, which is limited for a library loaded with
// dlopen.
thread_local qv::KeptBlocks<3, ResponseBlockPolicy> t_kept
    __attribute__((tls_model("initial-exec")));

void* KeptBlock(std::size_t size) { return t_kept.take(size); }

}  // namespace

// Tries the calling thread's kept blocks first and goes to the heap when none has this size.
// Exhausted memory shows up as std::bad_alloc; the caller never gets null. A kept block still
// holds old bytes, so the caller must initialize it.
void* RMResponseBlock(std::size_t size) {
    void* b = KeptBlock(size);
    return b != nullptr ? b : ::operator new(size);
}

// Same search as the throwing form, but a failed heap allocation comes back as null.
void* RMResponseBlock(std::size_t size, const std::nothrow_t& t) noexcept {
    void* b = KeptBlock(size);
    return b != nullptr ? b : ::operator new(size, t);
}

// The size must be the one the block was requested with, because later requests are matched
// against it: a block of 48 bytes returned as 64 would be handed out for 64 and overrun. The block
// goes to the thread that frees it, which need not be the one that allocated it.
void RMResponseBlockFree(void* p, std::size_t size) noexcept { t_kept.keep(p, size); }

namespace {

// First argument of the trace calls in this code, both when asking for the detail level and when
// recording.
constexpr unsigned kInfo = 1;

// The completion flag's block (the flag and its counts in one) comes from the
// same kept blocks.
template <typename T>
struct FlagAllocator {
    using value_type = T;
    // The allocator has no state, so default construction, conversion from another element type
    // and the constant equality below are all it needs.
    FlagAllocator() = default;
    // allocate_shared rebinds the allocator to its own internal type, which holds the flag with
    // its counts, and converts through this constructor.
    template <typename U>
    FlagAllocator(const FlagAllocator<U>&) {}
    // The byte count is formed here exactly as in deallocate. The two must stay alike, or a freed
    // block would be kept under a size it does not have.
    T* allocate(std::size_t n) { return static_cast<T*>(RMResponseBlock(n * sizeof(T))); }
    // Runs when the last holder of the flag lets go. That may be a watcher on another thread, and
    // the block then joins that thread's kept blocks.
    void deallocate(T* p, std::size_t n) { RMResponseBlockFree(p, n * sizeof(T)); }
    // Always equal, since memory taken through one instance may be returned through another.
    template <typename U>
    bool operator==(const FlagAllocator<U>&) const {
        return true;
    }
};

// A missing trace object reads as level 0. In, Out and Locale rely on this: they use pRmfTrace
// only after seeing a level above 0 and make no null check of their own.
unsigned Level() { return pRmfTrace != nullptr ? pRmfTrace->getDetailLevel(kInfo) : 0; }

// Entry: a bare id at level 1; above, id + 1 with the structure pointer and
// up to two pieces of data.
void In(unsigned id, const void* resp, const void* a = nullptr, unsigned alen = 0,
        const void* b = nullptr, unsigned blen = 0) {
    // Read once, so that one entry is judged by one level even if the setting changes meanwhile.
    const unsigned level = Level();
    if (level == 0) return;
    if (level == 1) {
        pRmfTrace->recordId(kInfo, 1, id);
        return;
    }
    // Widened to 64 bits so the record has 8 bytes for the pointer whatever the platform's pointer
    // size. The tests below go by a and then b: a null a drops b as well, so a call with one
    // optional piece must pass it as the last one given.
    const uint64_t p = reinterpret_cast<uintptr_t>(resp);
    if (a == nullptr)
        pRmfTrace->recordData(kInfo, 2, id + 1, 1, &p, int(sizeof p));
    else if (b == nullptr)
        pRmfTrace->recordData(kInfo, 2, id + 1, 2, &p, int(sizeof p), a, int(alen));
    else
        pRmfTrace->recordData(kInfo, 2, id + 1, 3, &p, int(sizeof p), a, int(alen), b, int(blen));
}

// Exit counterpart of In, with the same numbering: for id 291 and rc 0, level 1 records the bare
// 291 and level 2 records 292 with the value 0. It takes just the return code, so nothing of the
// response structure is read after the library call.
void Out(unsigned id, int rc) {
    const unsigned level = Level();
    if (level == 1) pRmfTrace->recordId(kInfo, 1, id);
    if (level > 1) pRmfTrace->recordInt32(kInfo, 2, id + 1, rc);
}

// A pointer as the 8 bytes a trace record carries.
struct Ptr {
    // Sole member, so the address of a Ptr is the address of these 8 bytes. Callers pass &e with
    // length 8 and depend on that; a field added before it would change what is recorded.
    uint64_t v;
    // Keeps the address and not what it points to, so a null pointer is fine and is recorded as
    // zero.
    explicit Ptr(const void* p) : v(reinterpret_cast<uintptr_t>(p)) {}
};

// Shared body of the redirectResponse methods. It does not delete the wrapper; the macro does so
// after this returns. The library's code survives only in the exit trace.
template <typename Lib>
int Redirect(Lib* r, unsigned long long node) {
    In(289, r, &node, 8);
    const int rc = r->RedirectResponse(r, node);
    Out(291, rc);
    return 0;  // the request has gone elsewhere whatever the library says
}

// Shared body of the getClientLocale methods. It neither completes the request nor deletes the
// wrapper, so the locale may be asked for repeatedly before the answer is given.
template <typename Lib>
int Locale(Lib* r, rm_get_locale_type_t type, int item, char** out) {
    // Both arguments packed as two 32-bit words, which makes the 8 bytes passed to In below.
    const int32_t args[2] = {int32_t(type), item};
    const Ptr o(out);
    In(293, r, args, 8, &o, 8);
    const int rc = r->GetClientLocale(r, type, item, out);
    // Written out instead of calling Out because the detailed exit record carries the locale
    // string and not the return code.
    const unsigned level = Level();
    if (level == 1) pRmfTrace->recordId(kInfo, 1, 295);
    if (level > 1) {
        // Chosen by the pointers alone, without looking at rc: *out must hold null or a valid
        // string even after a failing call. A null out is accepted by the trace and gives the
        // substitute text.
        const char* locale = out != nullptr && *out != nullptr ? *out : "No Locale";
        // The length includes the terminating zero: "C" is recorded as 2 bytes, "No Locale" as 10.
        pRmfTrace->recordData(kInfo, 2, 296, 1, locale, int(std::strlen(locale) + 1));
    }
    return rc;
}

// Shared body of the responseComplete methods. It works for structures that have a
// ResponseComplete entry, and leaves the deletion of the wrapper and the choice of return value to
// the caller.
template <typename Lib>
int Complete(Lib* r) {
    In(285, r);
    const int rc = r->ResponseComplete(r);
    Out(287, rc);
    return rc;
}

// The wrapper a stub serves.
template <typename W, typename Lib>
W* Self(Lib* r) {
    // Inverse of the constructor, which stored the wrapper's this in data_p as a void pointer. W
    // must be the very class whose constructor passed this; naming a base or derived class here
    // would make the cast back from void invalid.
    return static_cast<W*>(r->data_p);
}

}  // namespace

// Redirecting (which completes) and the locale query are the same in every
// kind.
#define RMF_REDIRECT_AND_LOCALE(Class)                                            \
    int Class::redirectResponse(unsigned long long node) {                        \
        const int rc = Redirect(p_resp, node);                                    \
        delete this;                                                              \
        return rc;                                                                \
    }                                                                             \
    int Class::getClientLocale(rm_get_locale_type_t type, int item, char** out) { \
        return Locale(p_resp, type, item, out);                                   \
    }

// Works in two ways. With a structure from the library the wrapper borrows it and leaves its
// contents alone. With null it allocates one, points data_p at the wrapper and lets fill install
// the stubs, so that C code calling through the structure reaches the C++ methods.
template <typename Lib>
RMResponseData<Lib>::RMResponseData(Lib* resp, void* self, void (*fill)(Lib*), const char* function)
    : p_resp(resp) {
    // Ownership mark read by the destructor: 0 for a borrowed structure, 1 for one allocated here.
    // It has to be set before the early return, or the destructor would read an undefined value.
    data[0] = 0;
    if (resp != nullptr) return;
    // Zeroed memory, so an entry that fill does not set is a null function pointer. It comes from
    // calloc and must be released with free.
    p_resp = static_cast<Lib*>(std::calloc(1, sizeof(Lib)));
    // Throwing here leaves the object unconstructed, so its destructor does not run. The function
    // name comes from the derived class so that the error names the constructor actually called.
    if (p_resp == nullptr) throw RMOperError(function, __LINE__, __FILE_NAME__, "malloc", errno);
    // The stubs find their wrapper through this field alone, so it must be in place before the
    // structure is given to anyone.
    p_resp->data_p = self;
    fill(p_resp);
    data[0] = 1;
}

// Reached through delete this in the answering methods as well as by an outside delete. Whichever
// path is taken, a watcher sees the flag go up.
template <typename Lib>
RMResponseData<Lib>::~RMResponseData() {
    // Empty when nobody asked to watch. The flag lives in its own shared block, so watchers can
    // still read it once the wrapper is gone.
    if (itsDone) itsDone->store(true);
    // A borrowed structure remains the library's and is not freed.
    if (data[0] == 1) std::free(p_resp);
}

// Lets a caller learn that the wrapper is gone without touching it. The call must be made while
// the wrapper still exists, hence before any completing answer. The returned pointer is read-only,
// so the destructor is what raises the flag.
template <typename Lib>
std::shared_ptr<const std::atomic<bool>> RMResponseData<Lib>::watchCompletion() {
    // Created on first request, so wrappers nobody watches pay nothing; later calls share the same
    // flag. The test takes no lock, so two threads must not make the first call at once.
    if (!itsDone)
        itsDone =
            std::allocate_shared<std::atomic<bool>>(FlagAllocator<std::atomic<bool>>(), false);
    return itsDone;
}

// ---- simple -------------------------------------------------------------------

namespace {
using SimpleLib = rm_simple_response_t;
// Pattern of all the stubs: the C caller passes the structure, Self finds the wrapper, and the C++
// method's result is returned unchanged. If the method deletes the wrapper, an owned structure is
// freed with it, so neither the stub nor its caller may use r afterwards.
int stubSimpleResponse(SimpleLib* r, cu_error_t* e) {
    return Self<RMSimpleResponse>(r)->simpleResponse(e);
}
int stubSimpleRedirectResponse(SimpleLib* r, uint64_t n) {
    return Self<RMSimpleResponse>(r)->redirectResponse(n);
}
int stubSimpleGetClientLocale(SimpleLib* r, rm_get_locale_type_t t, int i, char** o) {
    return Self<RMSimpleResponse>(r)->getClientLocale(t, i, o);
}
// A simple response is finished by its single answer, so there is no completion entry to install.
void FillSimple(SimpleLib* r) {
    r->SimpleResponse = stubSimpleResponse;
    r->RedirectResponse = stubSimpleRedirectResponse;
    r->GetClientLocale = stubSimpleGetClientLocale;
}
}  // namespace

// Passing this before the object is fully built is fine here, because the base only stores the
// address and fill only assigns function pointers; no method is called on it yet.
RMSimpleResponse::RMSimpleResponse(rm_simple_response_t* resp)
    : RMResponseData(resp, this, FillSimple, "RMSimpleResponse::RMSimpleResponse") {}
RMSimpleResponse::~RMSimpleResponse() = default;

// The one answer ends the request, so the wrapper goes away whatever the library returns. The
// caller must not use it again, not even after a nonzero result.
int RMxSimpleResponse::simpleResponse(cu_error_t* err) {
    const Ptr e(err);
    In(327, p_resp, &e, 8);
    const int rc = p_resp->SimpleResponse(p_resp, err);
    Out(329, rc);
    // The return code was copied to a local first, since no member may be read past this point.
    delete this;
    return rc;
}
// Redirecting deletes the wrapper too, so it is an alternative to simpleResponse and must not
// follow it.
RMF_REDIRECT_AND_LOCALE(RMxSimpleResponse)
RMxSimpleResponse::~RMxSimpleResponse() = default;

// ---- enumerate resources ----------------------------------------------------------

namespace {
using EnumLib = rm_enum_resources_response_t;
int stubEnumRsrcResponse(EnumLib* r, qv_resource_handle_t* h) {
    return Self<RMEnumResourcesResponse>(r)->enumResourcesResponse(h);
}
int stubEnumRsrcResponseCompleteError(EnumLib* r, cu_error_t* e) {
    return Self<RMEnumResourcesResponse>(r)->responseCompleteError(e);
}
int stubEnumRsrcResponseComplete(EnumLib* r) {
    return Self<RMEnumResourcesResponse>(r)->responseComplete();
}
int stubEnumRsrcRedirectResponse(EnumLib* r, uint64_t n) {
    return Self<RMEnumResourcesResponse>(r)->redirectResponse(n);
}
int stubEnumRsrcGetClientLocale(EnumLib* r, rm_get_locale_type_t t, int i, char** o) {
    return Self<RMEnumResourcesResponse>(r)->getClientLocale(t, i, o);
}
// EnumerateResourcesResponse may be called for one handle after another. The sequence is ended by
// one of ResponseComplete, ResponseCompleteError or RedirectResponse, each of which deletes an RMx
// wrapper.
void FillEnum(EnumLib* r) {
    r->EnumerateResourcesResponse = stubEnumRsrcResponse;
    r->ResponseCompleteError = stubEnumRsrcResponseCompleteError;
    r->ResponseComplete = stubEnumRsrcResponseComplete;
    r->RedirectResponse = stubEnumRsrcRedirectResponse;
    r->GetClientLocale = stubEnumRsrcGetClientLocale;
}
}  // namespace

RMEnumResourcesResponse::RMEnumResourcesResponse(rm_enum_resources_response_t* resp)
    : RMResponseData(resp, this, FillEnum, "RMEnumResourcesResponse::RMEnumResourcesResponse") {}
RMEnumResourcesResponse::~RMEnumResourcesResponse() = default;

// Reports one handle and keeps the wrapper for the next.
int RMxEnumResourcesResponse::enumResourcesResponse(qv_resource_handle_t* handle) {
    // A null handle has length 0 and is left out of the record, which then holds just the
    // structure pointer. The handle is still forwarded as null.
    In(301, p_resp, handle, handle ? 20 : 0);
    const int rc = p_resp->EnumerateResourcesResponse(p_resp, handle);
    Out(303, rc);
    return rc;
}
// Ends the enumeration with an error in a single call; responseComplete must not be called after
// it, as the wrapper no longer exists.
int RMxEnumResourcesResponse::responseCompleteError(cu_error_t* err) {
    const Ptr e(err);
    In(305, p_resp, &e, 8);
    const int rc = p_resp->ResponseCompleteError(p_resp, err);
    Out(307, rc);
    delete this;
    return rc;
}
// The library's code is traced inside Complete and then dropped, unlike in the other kinds, whose
// responseComplete returns it.
int RMxEnumResourcesResponse::responseComplete() {
    Complete(p_resp);
    delete this;
    return 0;  // the enumeration is over whatever the library says
}
RMF_REDIRECT_AND_LOCALE(RMxEnumResourcesResponse)
RMxEnumResourcesResponse::~RMxEnumResourcesResponse() = default;

// ---- attribute values ---------------------------------------------------------------

namespace {
using ValueLib = rm_attribute_value_response_t;
// The C entry carries one value while the C++ method takes an array, hence the count of 1.
int stubAttributeValueResponse(ValueLib* r, rm_attribute_value_t* v) {
    return Self<RMAttributeValueResponse>(r)->attributeValueResponse(v, 1);
}
// The arguments change places: the C entry has the value before the error, the C++ method the
// error before the value.
int stubAttributeValueWarningResponse(ValueLib* r, rm_attribute_value_t* v, cu_error_t* e) {
    return Self<RMAttributeValueResponse>(r)->attributeValueWarningResponse(e, v);
}
int stubAttributeValueErrorResponse(ValueLib* r, viz_attribute_id_t id, cu_error_t* e) {
    return Self<RMAttributeValueResponse>(r)->attributeValueErrorResponse(id, e);
}
int stubAttributeValueResponseComplete(ValueLib* r) {
    return Self<RMAttributeValueResponse>(r)->responseComplete();
}
int stubAttributeValueRedirectResponse(ValueLib* r, uint64_t n) {
    return Self<RMAttributeValueResponse>(r)->redirectResponse(n);
}
int stubAttributeValueGetClientLocale(ValueLib* r, rm_get_locale_type_t t, int i, char** o) {
    return Self<RMAttributeValueResponse>(r)->getClientLocale(t, i, o);
}
// Values, warnings and errors can be mixed freely, one call per attribute; the completion or a
// redirect ends them.
void FillValue(ValueLib* r) {
    r->AttributeValueResponse = stubAttributeValueResponse;
    r->AttributeValueWarningResponse = stubAttributeValueWarningResponse;
    r->AttributeValueErrorResponse = stubAttributeValueErrorResponse;
    r->ResponseComplete = stubAttributeValueResponseComplete;
    r->RedirectResponse = stubAttributeValueRedirectResponse;
    r->GetClientLocale = stubAttributeValueGetClientLocale;
}
}  // namespace

RMAttributeValueResponse::RMAttributeValueResponse(rm_attribute_value_response_t* resp)
    : RMResponseData(resp, this, FillValue, "RMAttributeValueResponse::RMAttributeValueResponse") {}
RMAttributeValueResponse::~RMAttributeValueResponse() = default;

// Sends an array through a library entry that takes one value at a time. A count of 0 makes no
// library call and returns 0, and the request still needs responseComplete.
int RMxAttributeValueResponse::attributeValueResponse(rm_attribute_value_t* values,
                                                      unsigned int count) {
    // One record covers the whole array, so values must be readable for count elements even if
    // sending stops early.
    In(345, p_resp, values, unsigned(count * sizeof(rm_attribute_value_t)));
    int rc = 0;
    for (unsigned i = 0; i < count; ++i) {
        rc = p_resp->AttributeValueResponse(p_resp, &values[i]);
        // The first failure stops the loop and is returned. With count 3 and a nonzero code for
        // the second value, the first two have been passed to the library and the third has not.
        if (rc != 0) break;
    }
    Out(347, rc);
    return rc;
}
// Answers for one attribute that could not be delivered and leaves the request open. The trace
// holds the address of the error, not its contents.
int RMxAttributeValueResponse::attributeValueErrorResponse(int attrId, cu_error_t* err) {
    const Ptr e(err);
    In(349, p_resp, &e, 8);
    const int rc = p_resp->AttributeValueErrorResponse(p_resp, attrId, err);
    Out(351, rc);
    return rc;
}
// Returns the library's code, but the wrapper is deleted even when that code is nonzero, so the
// completion cannot be tried again.
int RMxAttributeValueResponse::responseComplete() {
    const int rc = Complete(p_resp);
    delete this;
    return rc;
}
RMF_REDIRECT_AND_LOCALE(RMxAttributeValueResponse)
int RMxAttributeValueResponse::attributeValueWarningResponse(cu_error_t* err,
                                                             rm_attribute_value_t* value) {
    const Ptr e(err);
    // The value goes last because it may be null: In then records the structure and error pointers
    // and leaves it out.
    In(983, p_resp, &e, 8, value, value ? unsigned(sizeof *value) : 0);
    const int rc = p_resp->AttributeValueWarningResponse(p_resp, value, err);
    Out(985, rc);
    return rc;
}
RMxAttributeValueResponse::~RMxAttributeValueResponse() = default;

// ---- attribute ids ---------------------------------------------------------------------

namespace {
using IdLib = rm_attribute_id_response_t;
int stubAttributeIdResponse(IdLib* r, viz_attribute_id_t id, cu_error_t* e) {
    return Self<RMAttributeIdResponse>(r)->attributeIdResponse(id, e);
}
int stubAttributeIdResponseComplete(IdLib* r) {
    return Self<RMAttributeIdResponse>(r)->responseComplete();
}
int stubAttributeIdRedirectResponse(IdLib* r, uint64_t n) {
    return Self<RMAttributeIdResponse>(r)->redirectResponse(n);
}
int stubAttributeIdGetClientLocale(IdLib* r, rm_get_locale_type_t t, int i, char** o) {
    return Self<RMAttributeIdResponse>(r)->getClientLocale(t, i, o);
}
// Ids are answered one by one, each with its own error pointer, so there is no separate error
// entry.
void FillId(IdLib* r) {
    r->AttributeIdResponse = stubAttributeIdResponse;
    r->ResponseComplete = stubAttributeIdResponseComplete;
    r->RedirectResponse = stubAttributeIdRedirectResponse;
    r->GetClientLocale = stubAttributeIdGetClientLocale;
}
}  // namespace

RMAttributeIdResponse::RMAttributeIdResponse(rm_attribute_id_response_t* resp)
    : RMResponseData(resp, this, FillId, "RMAttributeIdResponse::RMAttributeIdResponse") {}
RMAttributeIdResponse::~RMAttributeIdResponse() = default;

int RMxAttributeIdResponse::attributeIdResponse(int attrId, cu_error_t* err) {
    const Ptr e(err);
    // The id is recorded by value in 4 bytes, the error only by address.
    In(353, p_resp, &attrId, 4, &e, 8);
    const int rc = p_resp->AttributeIdResponse(p_resp, attrId, err);
    Out(355, rc);
    return rc;
}
int RMxAttributeIdResponse::responseComplete() {
    const int rc = Complete(p_resp);
    delete this;
    return rc;
}
RMF_REDIRECT_AND_LOCALE(RMxAttributeIdResponse)
RMxAttributeIdResponse::~RMxAttributeIdResponse() = default;

// ---- actions ------------------------------------------------------------------------------

namespace {
using ActionLib = rm_action_response_t;
int stubActionResponse(ActionLib* r, viz_action_id_t a, qv_structured_data_t* d) {
    return Self<RMActionResponse>(r)->actionResponse(a, d);
}
int stubActionErrorResponse(ActionLib* r, viz_action_id_t a, cu_error_t* e) {
    return Self<RMActionResponse>(r)->actionErrorResponse(a, e);
}
int stubActionSendResponse(ActionLib* r) { return Self<RMActionResponse>(r)->sendResponse(); }
int stubActionResponseComplete(ActionLib* r) {
    return Self<RMActionResponse>(r)->responseComplete();
}
int stubActionRedirectResponse(ActionLib* r, uint64_t n) {
    return Self<RMActionResponse>(r)->redirectResponse(n);
}
int stubActionGetClientLocale(ActionLib* r, rm_get_locale_type_t t, int i, char** o) {
    return Self<RMActionResponse>(r)->getClientLocale(t, i, o);
}
// Action answers and errors leave the request open, and so does SendResponse; the completion or a
// redirect ends it.
void FillAction(ActionLib* r) {
    r->ActionResponse = stubActionResponse;
    r->ActionErrorResponse = stubActionErrorResponse;
    r->SendResponse = stubActionSendResponse;
    r->ResponseComplete = stubActionResponseComplete;
    r->RedirectResponse = stubActionRedirectResponse;
    r->GetClientLocale = stubActionGetClientLocale;
    r->GetClientSecurityInfo = nullptr;  // no stub exists for it
}
}  // namespace

RMActionResponse::RMActionResponse(rm_action_response_t* resp)
    : RMResponseData(resp, this, FillAction, "RMActionResponse:RMActionResponse") {}
RMActionResponse::~RMActionResponse() = default;

// May be called several times for one action request. The structured data is traced by address and
// its contents stay out of the record.
int RMxActionResponse::actionResponse(int action, qv_structured_data_t* data) {
    const Ptr d(data);
    In(357, p_resp, &action, 4, &d, 8);
    const int rc = p_resp->ActionResponse(p_resp, action, data);
    Out(359, rc);
    return rc;
}
int RMxActionResponse::actionErrorResponse(int action, cu_error_t* err) {
    const Ptr e(err);
    In(361, p_resp, &action, 4, &e, 8);
    const int rc = p_resp->ActionErrorResponse(p_resp, action, err);
    Out(363, rc);
    return rc;
}
// Passes the send call on without ending the request: the wrapper stays usable until
// responseComplete or redirectResponse.
int RMxActionResponse::sendResponse() {
    In(341, p_resp);
    const int rc = p_resp->SendResponse(p_resp);
    Out(343, rc);
    return rc;
}
int RMxActionResponse::responseComplete() {
    const int rc = Complete(p_resp);
    delete this;
    return rc;
}
RMF_REDIRECT_AND_LOCALE(RMxActionResponse)
RMxActionResponse::~RMxActionResponse() = default;

// ---- handles: validate, define, undefine -------------------------------------------

namespace {
// A handle answer's entry: the handle, or with an error its first word under
// the error id.
template <typename Lib>
void HandleIn(unsigned id, unsigned errorId, Lib* r, qv_resource_handle_t* h, cu_error_t* e) {
    // An error structure whose id is 0 counts as success. For validation, an error id of 7 is
    // recorded under 311 with those 4 bytes, while a null error or id 0 records the 20 bytes of
    // the handle under 309.
    if (e != nullptr && e->cu_error_id != 0)
        In(errorId, r, &e->cu_error_id, 4);
    else
        In(id, r, h, h ? 20 : 0);
}

using ValidateLib = rm_validate_handles_response_t;
using DefineLib = rm_define_resource_response_t;
using UndefineLib = rm_undefine_resources_response_t;
using AclLib = rm_get_acl_response_t;

// The handle and the error travel together in one call, so the same entry reports success and
// failure for a handle.
int stubValidateResourceHandlesResponse(ValidateLib* r, qv_resource_handle_t* h, cu_error_t* e) {
    return Self<RMValidateResourceHandlesResponse>(r)->validateResourceHandlesResponse(h, e);
}
int stubValidateResourceHandlesResponseComplete(ValidateLib* r) {
    return Self<RMValidateResourceHandlesResponse>(r)->responseComplete();
}
int stubValidateResourceHandlesRedirectResponse(ValidateLib* r, uint64_t n) {
    return Self<RMValidateResourceHandlesResponse>(r)->redirectResponse(n);
}
int stubValidateResourceHandlesGetClientLocale(ValidateLib* r, rm_get_locale_type_t t, int i,
                                               char** o) {
    return Self<RMValidateResourceHandlesResponse>(r)->getClientLocale(t, i, o);
}
// Validation answers handle by handle, so it has a completion entry, unlike the define and ACL
// kinds below.
void FillValidate(ValidateLib* r) {
    r->ValidateResourceHandlesResponse = stubValidateResourceHandlesResponse;
    r->ResponseComplete = stubValidateResourceHandlesResponseComplete;
    r->RedirectResponse = stubValidateResourceHandlesRedirectResponse;
    r->GetClientLocale = stubValidateResourceHandlesGetClientLocale;
}

int stubDefineResourceResponse(DefineLib* r, qv_resource_handle_t* h, cu_error_t* e) {
    return Self<RMDefineResourceResponse>(r)->defineResourceResponse(h, e);
}
int stubDefineResourceRedirectResponse(DefineLib* r, uint64_t n) {
    return Self<RMDefineResourceResponse>(r)->redirectResponse(n);
}
int stubDefineResourceGetClientLocale(DefineLib* r, rm_get_locale_type_t t, int i, char** o) {
    return Self<RMDefineResourceResponse>(r)->getClientLocale(t, i, o);
}
// One resource, one answer: DefineResourceResponse itself ends the request and no completion entry
// is set.
void FillDefine(DefineLib* r) {
    r->DefineResourceResponse = stubDefineResourceResponse;
    r->RedirectResponse = stubDefineResourceRedirectResponse;
    r->GetClientLocale = stubDefineResourceGetClientLocale;
    r->GetClientSecurityInfo = nullptr;  // no stub exists for it
}

int stubUndefineResourcesResponse(UndefineLib* r, qv_resource_handle_t* h, cu_error_t* e) {
    return Self<RMUndefineResourcesResponse>(r)->undefineResourcesResponse(h, e);
}
int stubUndefineResourcesResponseComplete(UndefineLib* r) {
    return Self<RMUndefineResourcesResponse>(r)->responseComplete();
}
int stubUndefineResourcesRedirectResponse(UndefineLib* r, uint64_t n) {
    return Self<RMUndefineResourcesResponse>(r)->redirectResponse(n);
}
int stubUndefineResourcesGetClientLocale(UndefineLib* r, rm_get_locale_type_t t, int i, char** o) {
    return Self<RMUndefineResourcesResponse>(r)->getClientLocale(t, i, o);
}
// Several resources can be undefined by one request, so the answers are followed by a separate
// completion.
void FillUndefine(UndefineLib* r) {
    r->UndefineResourcesResponse = stubUndefineResourcesResponse;
    r->ResponseComplete = stubUndefineResourcesResponseComplete;
    r->RedirectResponse = stubUndefineResourcesRedirectResponse;
    r->GetClientLocale = stubUndefineResourcesGetClientLocale;
    r->GetClientSecurityInfo = nullptr;
}

int stubGetAclResponse(AclLib* r, qv_binary_t* acl, cu_error_t* e) {
    return Self<RMGetAclResponse>(r)->getAclResponse(acl, e);
}
int stubGetAclRedirectResponse(AclLib* r, uint64_t n) {
    return Self<RMGetAclResponse>(r)->redirectResponse(n);
}
int stubGetAclGetClientLocale(AclLib* r, rm_get_locale_type_t t, int i, char** o) {
    return Self<RMGetAclResponse>(r)->getClientLocale(t, i, o);
}
// The ACL is returned in a single answer, which also completes the request.
void FillAcl(AclLib* r) {
    r->GetAclResponse = stubGetAclResponse;
    r->RedirectResponse = stubGetAclRedirectResponse;
    r->GetClientLocale = stubGetAclGetClientLocale;
}
}  // namespace

RMValidateResourceHandlesResponse::RMValidateResourceHandlesResponse(ValidateLib* resp)
    : RMResponseData(resp, this, FillValidate,
                     "RMValidateResourceHandlesResponse::RMValidateResourceHandlesResponse") {}
RMValidateResourceHandlesResponse::~RMValidateResourceHandlesResponse() = default;
RMDefineResourceResponse::RMDefineResourceResponse(DefineLib* resp)
    : RMResponseData(resp, this, FillDefine, "RMDefineResourceResponse::RMDefineResourceResponse") {
}
RMDefineResourceResponse::~RMDefineResourceResponse() = default;
RMUndefineResourcesResponse::RMUndefineResourcesResponse(UndefineLib* resp)
    : RMResponseData(resp, this, FillUndefine,
                     "RMUndefineResourcesResponse::RMUndefineResourcesResponse") {}
RMUndefineResourcesResponse::~RMUndefineResourcesResponse() = default;
RMGetAclResponse::RMGetAclResponse(AclLib* resp)
    : RMResponseData(resp, this, FillAcl, "RMGetAclResponse::RMGetAclResponse") {}
RMGetAclResponse::~RMGetAclResponse() = default;

// Leaves the wrapper alive, so it can be called for each handle of the request before
// responseComplete.
int RMxValidateResourceHandlesResponse::validateResourceHandlesResponse(qv_resource_handle_t* h,
                                                                        cu_error_t* err) {
    HandleIn(309, 311, p_resp, h, err);
    const int rc = p_resp->ValidateResourceHandlesResponse(p_resp, h, err);
    Out(313, rc);
    return rc;
}
int RMxValidateResourceHandlesResponse::responseComplete() {
    const int rc = Complete(p_resp);
    delete this;
    return rc;
}
RMF_REDIRECT_AND_LOCALE(RMxValidateResourceHandlesResponse)
RMxValidateResourceHandlesResponse::~RMxValidateResourceHandlesResponse() = default;

// Completes the request, with success or with an error, so the wrapper is deleted here and no
// responseComplete follows.
int RMxDefineResourceResponse::defineResourceResponse(qv_resource_handle_t* h, cu_error_t* err) {
    HandleIn(315, 317, p_resp, h, err);
    const int rc = p_resp->DefineResourceResponse(p_resp, h, err);
    Out(319, rc);
    delete this;
    return rc;
}
RMF_REDIRECT_AND_LOCALE(RMxDefineResourceResponse)
RMxDefineResourceResponse::~RMxDefineResourceResponse() = default;

// Answers for one handle and keeps the wrapper; the closing call is responseComplete or
// redirectResponse.
int RMxUndefineResourcesResponse::undefineResourcesResponse(qv_resource_handle_t* h,
                                                            cu_error_t* err) {
    HandleIn(321, 323, p_resp, h, err);
    const int rc = p_resp->UndefineResourcesResponse(p_resp, h, err);
    Out(325, rc);
    return rc;
}
int RMxUndefineResourcesResponse::responseComplete() {
    const int rc = Complete(p_resp);
    delete this;
    return rc;
}
RMF_REDIRECT_AND_LOCALE(RMxUndefineResourcesResponse)
RMxUndefineResourcesResponse::~RMxUndefineResourcesResponse() = default;

int RMxGetAclResponse::getAclResponse(qv_binary_t* acl, cu_error_t* err) {
    const Ptr a(acl), e(err);
    // A real error is recorded by address alone. Otherwise the ACL's address and contents are
    // recorded, counted from the start of the structure: 4 bytes for the length and then the data,
    // so a length of 60 gives 64 bytes. A null ACL leaves just its zero address.
    if (err != nullptr && err->cu_error_id != 0)
        In(333, p_resp, &e, 8);
    else
        In(331, p_resp, &a, 8, acl, acl ? 4 + acl->length : 0);
    const int rc = p_resp->GetAclResponse(p_resp, acl, err);
    Out(335, rc);
    // The single answer is also the end of the request, so the wrapper must not be used after this
    // call.
    delete this;
    return rc;
}
RMF_REDIRECT_AND_LOCALE(RMxGetAclResponse)
RMxGetAclResponse::~RMxGetAclResponse() = default;

// ---- binding and unbinding class and resource control points -------------------

namespace {
using BindRccpLib = rm_bind_RCCP_response_t;
// The two method tables are ignored because bindRCCPResponse gets them from the control point
// itself. The handle must have been made from an RMRccp pointer, as that method does, for the cast
// to be valid.
int stubBindRCCPResponse(BindRccpLib* r, rm_lib_token_t t, rm_object_handle_t rccp,
                         rm_RCCP_methods_t*, rm_RCP_methods_t*) {
    return Self<RMBindRCCPResponse>(r)->bindRCCPResponse(t, static_cast<RMRccp*>(rccp));
}
int stubBindRCCPErrorResponse(BindRccpLib* r, rm_lib_token_t t, cu_error_t* e) {
    return Self<RMBindRCCPResponse>(r)->bindRCCPErrorResponse(t, e);
}
int stubBindRCCPResponseComplete(BindRccpLib* r) {
    return Self<RMBindRCCPResponse>(r)->responseComplete();
}
// The four binding kinds have no redirect or locale entries, so responseComplete is their one way
// to finish.
void FillBindRccp(BindRccpLib* r) {
    r->BindRCCPResponse = stubBindRCCPResponse;
    r->BindRCCPErrorResponse = stubBindRCCPErrorResponse;
    r->ResponseComplete = stubBindRCCPResponseComplete;
}

using UnbindRccpLib = rm_unbind_RCCP_response_t;
int stubUnbindRCCPResponse(UnbindRccpLib* r, rm_lib_token_t t, cu_error_t* e) {
    return Self<RMUnbindRCCPResponse>(r)->unbindRCCPResponse(t, e);
}
int stubUnbindRCCPResponseComplete(UnbindRccpLib* r) {
    return Self<RMUnbindRCCPResponse>(r)->responseComplete();
}
void FillUnbindRccp(UnbindRccpLib* r) {
    r->UnbindRCCPResponse = stubUnbindRCCPResponse;
    r->ResponseComplete = stubUnbindRCCPResponseComplete;
}

using BindRcpLib = rm_bind_RCP_response_t;
// As for classes, the handle is cast straight back, so it must stem from an RMRcp pointer. There
// are no method tables in this entry.
int stubBindRCPResponse(BindRcpLib* r, rm_lib_token_t t, rm_object_handle_t rcp) {
    return Self<RMBindRCPResponse>(r)->bindRCPResponse(t, static_cast<RMRcp*>(rcp));
}
int stubBindRCPErrorResponse(BindRcpLib* r, rm_lib_token_t t, cu_error_t* e) {
    return Self<RMBindRCPResponse>(r)->bindRCPErrorResponse(t, e);
}
int stubBindRCPResponseComplete(BindRcpLib* r) {
    return Self<RMBindRCPResponse>(r)->responseComplete();
}
void FillBindRcp(BindRcpLib* r) {
    r->BindRCPResponse = stubBindRCPResponse;
    r->BindRCPErrorResponse = stubBindRCPErrorResponse;
    r->ResponseComplete = stubBindRCPResponseComplete;
}

using UnbindRcpLib = rm_unbind_RCP_response_t;
int stubUnbindRCPResponse(UnbindRcpLib* r, rm_lib_token_t t, cu_error_t* e) {
    return Self<RMUnbindRCPResponse>(r)->unbindRCPResponse(t, e);
}
int stubUnbindRCPResponseComplete(UnbindRcpLib* r) {
    return Self<RMUnbindRCPResponse>(r)->responseComplete();
}
void FillUnbindRcp(UnbindRcpLib* r) {
    r->UnbindRCPResponse = stubUnbindRCPResponse;
    r->ResponseComplete = stubUnbindRCPResponseComplete;
}
}  // namespace

RMBindRCCPResponse::RMBindRCCPResponse(rm_bind_RCCP_response_t* resp)
    : RMResponseData(resp, this, FillBindRccp, "RMBindRCCPResponse::RMBindRCCPResponse") {}
RMBindRCCPResponse::~RMBindRCCPResponse() = default;
RMUnbindRCCPResponse::RMUnbindRCCPResponse(rm_unbind_RCCP_response_t* resp)
    : RMResponseData(resp, this, FillUnbindRccp, "RMUnbindRCCPResponse::RMUnbindRCCPResponse") {}
RMUnbindRCCPResponse::~RMUnbindRCCPResponse() = default;
RMBindRCPResponse::RMBindRCPResponse(rm_bind_RCP_response_t* resp)
    : RMResponseData(resp, this, FillBindRcp, "RMBindRCPResponse::RMBindRCPResponse") {}
RMBindRCPResponse::~RMBindRCPResponse() = default;
RMUnbindRCPResponse::RMUnbindRCPResponse(rm_unbind_RCP_response_t* resp)
    : RMResponseData(resp, this, FillUnbindRcp, "RMUnbindRCPResponse::RMUnbindRCPResponse") {}
RMUnbindRCPResponse::~RMUnbindRCPResponse() = default;

// The binding answers hand the library the class's method tables that hold
// the framework's stubs, and record the token on the control point.
int RMxBindRCCPResponse::bindRCCPResponse(void* token, RMRccp* rccp) {
    const Ptr c(rccp);
    In(257, p_resp, &c, 8);
    // Done before the library call, so the control point already knows its token if the library
    // uses it during the call. The token stays recorded even if the library then returns an error.
    if (rccp != nullptr) rccp->setLibraryToken(token);
    // A null control point is forwarded with null tables instead of being dereferenced.
    const int rc =
        p_resp->BindRCCPResponse(p_resp, token, rccp, rccp ? rccp->getRccpMethods() : nullptr,
                                 rccp ? rccp->getRcpMethods() : nullptr);
    Out(259, rc);
    return rc;
}
// Reports a class that could not be bound. The token identifies it to the library and no control
// point is touched.
int RMxBindRCCPResponse::bindRCCPErrorResponse(void* token, cu_error_t* err) {
    const Ptr e(err);
    In(261, p_resp, &e, 8);
    const int rc = p_resp->BindRCCPErrorResponse(p_resp, token, err);
    Out(263, rc);
    return rc;
}
// One request can bind several classes; this is called once after the last answer and deletes the
// wrapper whatever the library returns.
int RMxBindRCCPResponse::responseComplete() {
    const int rc = Complete(p_resp);
    delete this;
    return rc;
}
RMxBindRCCPResponse::~RMxBindRCCPResponse() = default;

// Reports success or failure through the same call. The token is passed on but not cleared on a
// control point, as none is given here.
int RMxUnbindRCCPResponse::unbindRCCPResponse(void* token, cu_error_t* err) {
    const Ptr t(token), e(err);
    In(269, p_resp, &t, 8, &e, 8);
    const int rc = p_resp->UnbindRCCPResponse(p_resp, token, err);
    Out(271, rc);
    return rc;
}
int RMxUnbindRCCPResponse::responseComplete() {
    const int rc = Complete(p_resp);
    delete this;
    return rc;
}
RMxUnbindRCCPResponse::~RMxUnbindRCCPResponse() = default;

int RMxBindRCPResponse::bindRCPResponse(void* token, RMRcp* rcp) {
    // The token is set ahead of the library call for the same reason as with classes. No method
    // tables are passed, since those went to the library with the class binding.
    if (rcp != nullptr) rcp->setLibraryToken(token);
    const Ptr c(rcp);
    In(277, p_resp, &c, 8);
    const int rc = p_resp->BindRCPResponse(p_resp, token, rcp);
    Out(279, rc);
    return rc;
}
// The failing resource is known by its token alone, and the wrapper remains for further answers.
int RMxBindRCPResponse::bindRCPErrorResponse(void* token, cu_error_t* err) {
    const Ptr e(err);
    In(281, p_resp, &e, 8);
    const int rc = p_resp->BindRCPErrorResponse(p_resp, token, err);
    Out(283, rc);
    return rc;
}
int RMxBindRCPResponse::responseComplete() {
    const int rc = Complete(p_resp);
    delete this;
    return rc;
}
RMxBindRCPResponse::~RMxBindRCPResponse() = default;

// Token and error are both traced by address; the library's code is returned and the wrapper kept.
int RMxUnbindRCPResponse::unbindRCPResponse(void* token, cu_error_t* err) {
    const Ptr t(token), e(err);
    In(297, p_resp, &t, 8, &e, 8);
    const int rc = p_resp->UnbindRCPResponse(p_resp, token, err);
    Out(299, rc);
    return rc;
}
// Last call on the wrapper, after the answers for all tokens have been given.
int RMxUnbindRCPResponse::responseComplete() {
    const int rc = Complete(p_resp);
    delete this;
    return rc;
}
RMxUnbindRCPResponse::~RMxUnbindRCPResponse() = default;

// The template's members are defined in this source file, so other sources can link to them only
// through these instantiations. A new kind of response needs its own line here.
template class RMResponseData<rm_bind_RCCP_response_t>;
template class RMResponseData<rm_unbind_RCCP_response_t>;
template class RMResponseData<rm_bind_RCP_response_t>;
template class RMResponseData<rm_unbind_RCP_response_t>;
template class RMResponseData<rm_validate_handles_response_t>;
template class RMResponseData<rm_define_resource_response_t>;
template class RMResponseData<rm_undefine_resources_response_t>;
template class RMResponseData<rm_get_acl_response_t>;
template class RMResponseData<rm_simple_response_t>;
template class RMResponseData<rm_enum_resources_response_t>;
template class RMResponseData<rm_attribute_value_response_t>;
template class RMResponseData<rm_attribute_id_response_t>;
template class RMResponseData<rm_action_response_t>;

}  // namespace telk_rmf
