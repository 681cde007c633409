// The method-table stubs: trace, redirect, wrap, call, and never let an
// exception into the library's C frames.
#include "rmf/RMStubs.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <new>

#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTree.h"

// Cancellation of a dispatch thread unwinds through the stubs as
// abi::__forced_unwind, which has no object behind it; the null-reference
// sanitizer must not look at the handlers that rethrow it.
#define RMF_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace telk_rmf {

namespace {

// Source name that goes with __LINE__ into the error records and the internal errors raised below.
const char kFile[] = "SDK/rmf/RMStubs";
// Marks a stub that has no operation code. Zero cannot serve, because stubGetAttributeValues
// passes 0 as a real code; ~0u is 4294967295 with a 32-bit unsigned, far from the codes 0 to 16
// used here. The stub macros compare Op with it and skip the target-node lookup when they match.
constexpr unsigned kNoOp = ~0u;

// Holds a pointer as a 64-bit number so that a trace record always gets 8 bytes for it, whatever
// the width of a pointer. What is traced is the address itself, never the memory behind it. The
// value must stay the sole member: the callers record 8 bytes starting at the struct's own
// address.
struct Ptr {
    uint64_t v;
    // Going through uintptr_t first makes a narrower pointer widen as an unsigned number, so the
    // upper half is zero and not a copy of the sign bit.
    explicit Ptr(const void* p) : v(reinterpret_cast<uintptr_t>(p)) {}
};

// Entry: the bare id at level 1; at 2 and above the data record, then the
// per-element records.
template <typename Data, typename Elements>
void Enter(unsigned id, unsigned dataId, Data data, Elements elements) {
    // Read once, so both tests below judge the same level even if it changes meanwhile. Level 0
    // records nothing, level 1 the bare id, level 2 and up the data forms; the bare id is then
    // left out, so one entry never shows up under both ids.
    const unsigned level = RMInfoLevel();
    if (level == 1) pRmfTrace->recordId(kRmfInfo, 1, id);
    if (level >= 2) {
        // Both callables run only from level 2 up, so the work inside them, such as a strlen or a
        // walk over an array, costs nothing at lower levels. Anything a stub needs for the request
        // itself must therefore stay out of them.
        data(dataId);
        elements();
    }
}

// Closes what Enter opened, with the same id at every level from 1 up. A stub that redirects its
// request returns before reaching this, and its redirect record is then the last one.
void Exit(unsigned id) {
    if (RMInfoLevel() >= 1) pRmfTrace->recordId(kRmfInfo, 1, id);
}

// The Rec overloads differ in how many items follow the response address. The number before &r
// counts the pointer and length pairs after it and has to match them, since recordData takes a
// variable list; here it is 1, for the address alone.
void Rec(unsigned id, const void* resp) {
    const Ptr r(resp);
    pRmfTrace->recordData(kRmfInfo, 2, id, 1, &r, 8);
}
// Two items. Rec(id, response, &count, 4) gives 8 bytes of address and 4 bytes of count, 12 bytes
// of data in all.
void Rec(unsigned id, const void* resp, const void* a, int alen) {
    const Ptr r(resp);
    pRmfTrace->recordData(kRmfInfo, 2, id, 2, &r, 8, a, alen);
}
// Three items. The item pointers are handed on as they are, so they must point at live storage of
// at least the stated length; that is why stubs pass the address of a local or a parameter.
void Rec(unsigned id, const void* resp, const void* a, int alen, const void* b, int blen) {
    const Ptr r(resp);
    pRmfTrace->recordData(kRmfInfo, 2, id, 3, &r, 8, a, alen, b, blen);
}
// Four items, the longest form. stubStartMonitoringMatchSet uses it for the response address, 8
// bytes of match set, 4 bytes of options and the selection text.
void Rec(unsigned id, const void* resp, const void* a, int alen, const void* b, int blen,
         const void* c, int clen) {
    const Ptr r(resp);
    pRmfTrace->recordData(kRmfInfo, 2, id, 4, &r, 8, a, alen, b, blen, c, clen);
}

// Does nothing without a trace object or without an error, so callers may pass an err that was
// never filled in. The error is only read for the record here and is not released; that remains
// with the caller. __LINE__ is the line of this call, the same for every stub, so the stub name is
// what tells the records apart.
void TraceError(const char* stub, cu_error_t* err) {
    if (pRmfTrace != nullptr && err != nullptr)
        pRmfTrace->recordError(kRmfErrors, 1, 1, stub, __LINE__, kFile, &err);
}

// A wrapper could not be allocated: the request can neither be served nor
// answered, so the daemon is told and the process ends.
[[noreturn]] void NoWrapper(RMRmcp* rmcp) {
    // The notice is a best effort: whatever asyncError throws must not keep the process from
    // ending, and a null rmcp simply skips it.
    try {
        if (rmcp != nullptr) rmcp->asyncError(RM_ASYNC_ERROR_SEVERE, 0x10001, nullptr);
    } catch (...) {
    }
    // _exit ends the process at once, without atexit handlers or static destructors. Serve counts
    // on this call not returning, since it uses the wrapper pointer right after its null test.
    _exit(1);
}

// The error an escaping exception stands for.
cu_error_t* ErrorOf(std::exception* e) {
    // Null stands for something thrown that is not a std::exception. It is turned into an internal
    // error, so both cases go through the same mapping. The caller owns the returned error and
    // must release it.
    if (e != nullptr) return RMMapExceptionToError(*e);
    RMInternalError internal("telk_rmf::stub", __LINE__, kFile, 0);
    return RMMapExceptionToError(internal);
}

// Creates the wrapper, calls the operation and, when an exception escapes,
// answers it through the wrapper if the request is still open (else traces
// it).  `fail` gives the kind's error answer.
template <typename W, typename Lib, typename Call, typename Fail>
RMF_CATCHES_FORCED_UNWIND void Serve(const char* stub, RMRmcp* rmcp, Lib* resp, Call call,
                                     Fail fail) {
    // These are declared outside the try because the answer is sent after the handlers have ended.
    // Each pointer may still be null by then: w and done if construction threw, err if the mapping
    // threw. Hence the separate failed flag, which says that something went wrong even when there
    // is no error object to show for it.
    W* w = nullptr;
    // Shared ownership keeps the completion flag readable after the call, whatever has become of
    // the wrapper by then. The wrapper itself must not be asked, because nothing in this function
    // controls how long it lives.
    std::shared_ptr<const std::atomic<bool>> done;
    std::exception* caught = nullptr;
    bool failed = false;
    cu_error_t* err = nullptr;
    try {
        // The nothrow form turns a failed allocation into a null pointer, which goes to NoWrapper.
        // An exception thrown by the constructor of W is a different case and lands in the
        // handlers below with w still null.
        w = new (std::nothrow) W(resp);
        if (w == nullptr) NoWrapper(rmcp);
        // Taken before the operation starts. Afterwards it would be too late, as the operation may
        // already have finished the request through w.
        done = w->watchCompletion();
        call(w);
    } catch (abi::__forced_unwind&) {
        // Thread cancellation must go on unwinding. With glibc, a catch (...) that swallows it
        // ends the whole process, so this handler has to stand before the general ones and
        // rethrow.
        throw;
    } catch (std::exception& e) {
        // The address is good only while this handler runs, so the error is built here and not at
        // the point where the answer is sent.
        caught = &e;
        failed = true;
        try {
            // The mapping has its own try because it may throw as well. In that case err stays
            // null and the request is still treated as failed.
            err = ErrorOf(caught);
        } catch (...) {
        }
    } catch (...) {
        // Reached by thrown objects that are not derived from std::exception, for which ErrorOf
        // supplies the internal error.
        failed = true;
        try {
            err = ErrorOf(nullptr);
        } catch (...) {
        }
    }
    // A call that returned normally is left alone even if the request is still open, so an
    // operation may keep the wrapper and answer later.
    if (!failed) return;
    try {
        // Decides between answering and tracing. If the operation threw before completing, done
        // reads false and fail sends the error. If it completed and threw afterwards, done reads
        // true; a second answer would be wrong and w may no longer be usable, so the error is only
        // traced. The tests run left to right, so a null w or an empty done is never dereferenced.
        if (w != nullptr && done && !done->load())
            fail(w, err);
        else
            TraceError(stub, err);
    } catch (abi::__forced_unwind&) {
        // The release at the end of the function is not reached when the unwind is rethrown, so
        // the error is released here as well; each path releases it once.
        if (err) cu_rel_error_1(err);
        throw;
    } catch (...) {
        // Sending the answer threw. There is no second attempt, since part of the answer may
        // already have gone out; the error is traced and then released below.
        TraceError(stub, err);
    }
    // Released only after fail or TraceError has returned, as both are given this same pointer.
    if (err) cu_rel_error_1(err);
}

// The deleted-resource answer: error 0x1000A through the library's own
// response object, no wrapper, no virtual operation.
template <typename Answer>
bool DeletedAnswer(RMRcp* rcp, const char* stub, Answer answer) {
    // False tells the calling stub to carry on with redirect and wrap. True means the request has
    // been answered in full and the stub must stop.
    if (!rcp->isDeleted()) return false;
    cu_error_t* err = nullptr;
    RMPkgCommonError(0x1000A, nullptr, &err);
    TraceError(stub, err);
    // The callable sends the answer form that fits the stub, for instance one error per attribute
    // id followed by the completion. It must be done with err when it returns, because the next
    // line releases it.
    answer(err);
    if (err) cu_rel_error_1(err);
    return true;
}

template <typename Lib>
bool Redirected(unsigned long long node, Lib* resp, unsigned id) {
    // Node 0 means that the request is to be served here. Any other number is the node to which
    // the library is told to send it.
    if (node == 0) return false;
    // Goes straight to the library's response object. No wrapper exists yet, and none may be made
    // afterwards, as the request has now been dealt with; the stub returns as soon as it sees
    // true.
    resp->RedirectResponse(resp, node);
    // Written from level 1 up and carrying the 8-byte node number, so even the shortest trace
    // shows where a request went. It takes the place of the exit record: a redirected
    // stubEnumerateResources leaves 74 and then 77 at level 1, without 76.
    if (RMInfoLevel() >= 1) pRmfTrace->recordData(kRmfInfo, 1, id, 1, &node, 8);
    return true;
}

// ---- error answers of each kind ----------------------------------------------

auto FailSimple = [](RMSimpleResponse* w, cu_error_t* e) { w->simpleResponse(e); };
// One call ends the enumeration with the error; unlike the list answers further down, no
// responseComplete follows.
auto FailEnum = [](RMEnumResourcesResponse* w, cu_error_t* e) { w->responseCompleteError(e); };
// The first argument is null because a failed definition has no result to hand over. FailAcl does
// the same.
auto FailDefine = [](RMDefineResourceResponse* w, cu_error_t* e) {
    w->defineResourceResponse(nullptr, e);
};
auto FailAcl = [](RMGetAclResponse* w, cu_error_t* e) { w->getAclResponse(nullptr, e); };

// Builds an error answer for a list of attribute ids: every id gets the same error, then the
// response is completed once. Three ids give three error responses and one completion; a null list
// or a count of 0 gives the completion alone. The lambda copies the pointer and not the array, so
// the array must stay valid until Serve returns, which holds for the stubs because Serve runs fail
// before returning.
auto FailValues(const int* ids, unsigned n) {
    return [ids, n](RMAttributeValueResponse* w, cu_error_t* e) {
        for (unsigned i = 0; ids && i < n; ++i) w->attributeValueErrorResponse(ids[i], e);
        w->responseComplete();
    };
}
// As FailValues, but the ids are taken from the monitoring records, so each error names the
// attribute whose monitoring was asked for.
auto FailMonitor(const rm_monitoring_data_t* d, unsigned n) {
    return [d, n](RMAttributeValueResponse* w, cu_error_t* e) {
        for (unsigned i = 0; d && i < n; ++i)
            w->attributeValueErrorResponse(d[i].rm_attribute_id, e);
        w->responseComplete();
    };
}
// For responses that report ids without values. The same attributeIdResponse call is used whatever
// the outcome, and its error argument is what marks the id as failed.
auto FailIds(const int* ids, unsigned n) {
    return [ids, n](RMAttributeIdResponse* w, cu_error_t* e) {
        for (unsigned i = 0; ids && i < n; ++i) w->attributeIdResponse(ids[i], e);
        w->responseComplete();
    };
}
// The answer for a set request. Only the id of each value record is used; the value that could not
// be set is not sent back.
auto FailSet(const rm_attribute_value_t* v, unsigned n) {
    return [v, n](RMAttributeIdResponse* w, cu_error_t* e) {
        for (unsigned i = 0; v && i < n; ++i) w->attributeIdResponse(v[i].rm_attribute_id, e);
        w->responseComplete();
    };
}
// There is one action per request, so there is one error and one completion. The number is
// captured by value and needs no storage of the caller.
auto FailAction(int action) {
    return [action](RMActionResponse* w, cu_error_t* e) {
        w->actionErrorResponse(action, e);
        w->responseComplete();
    };
}
// Each answer is given the address of the element in the caller's own array, so the array has to
// outlive the answer; a copy made in the loop would not do if the address were kept.
auto FailHandles(qv_resource_handle_t* h, unsigned n) {
    return [h, n](RMValidateResourceHandlesResponse* w, cu_error_t* e) {
        for (unsigned i = 0; h && i < n; ++i) w->validateResourceHandlesResponse(&h[i], e);
        w->responseComplete();
    };
}
// The same pattern for undefine: one error for each handle, then the completion.
auto FailUndefine(qv_resource_handle_t* h, unsigned n) {
    return [h, n](RMUndefineResourcesResponse* w, cu_error_t* e) {
        for (unsigned i = 0; h && i < n; ++i) w->undefineResourcesResponse(&h[i], e);
        w->responseComplete();
    };
}

// Views the library's id array as the int array the C++ classes take, without copying. It relies
// on viz_attribute_id_t having the size and representation of int. Null stays null, which the
// loops above test for.
int* Ids(viz_attribute_id_t* ids) { return reinterpret_cast<int*>(ids); }

// Finds the daemon object that NoWrapper would notify. A null object falls back to the global
// pRMRmcp, so the error path has someone to tell even when the token was null.
RMRmcp* RmcpOf(RMRccp* c) { return c ? c->getRmcp() : pRMRmcp; }
RMRmcp* RmcpOf(RMRcp* r) { return r ? r->getRmcp() : pRMRmcp; }

// A step outside the wrapper's call that threw: answered through a wrapper
// made for the purpose.
template <typename W, typename Lib, typename Fail>
void AnswerEarly(const char* stub, RMRmcp* rmcp, Lib* resp, Fail fail) {
    // The lambda throws in place of an operation, which sends Serve down its failure path: it
    // makes the wrapper, maps the internal error and calls fail. The operation itself is never
    // run. The exception that led here is not passed on, so the client sees the internal error in
    // its place.
    Serve<W>(
        stub, rmcp, resp, [](W*) { throw RMInternalError("telk_rmf::stub", __LINE__, kFile, 0); },
        fail);
}

}  // namespace

// Every RCCP and RCP stub with an operation code: trace, (deleted,)
// redirect, wrap and call, exit record.
#define RMF_GUARD_BEGIN try {
// Closes the try opened by RMF_GUARD_BEGIN around the steps that run before Serve. It expects a
// parameter named exactly response and a function returning void, since it returns after
// answering. A stub that leaves this way writes no exit record. The fail object must be declared
// before the guard opens, or it would be out of scope in this handler.
#define RMF_GUARD_END(W, rmcp, fail)                    \
    }                                                   \
    catch (abi::__forced_unwind&) {                     \
        throw;                                          \
    }                                                   \
    catch (...) {                                       \
        AnswerEarly<W>(__func__, rmcp, response, fail); \
        return;                                         \
    }

// ---- RMCP stubs ---------------------------------------------------------------------

RMF_CATCHES_FORCED_UNWIND void stubBindRCCP(rm_object_handle_t token,
                                            rm_bind_RCCP_response_t* response,
                                            rm_bind_RCCP_data_t* data, uint32_t count) {
    // An unchecked cast: the token has to hold the address of the RMRmcp object itself.
    RMRmcp* rmcp = static_cast<RMRmcp*>(token);
    // Answers each element under its own rm_lib_token, so the library can tell which bind failed,
    // and then completes the response. Null data gives only the completion.
    auto fail = [data, count](RMBindRCCPResponse* w, cu_error_t* e) {
        for (unsigned i = 0; data && i < count; ++i)
            w->bindRCCPErrorResponse(data[i].rm_lib_token, e);
        w->responseComplete();
    };
    // Only tracing is guarded here, as a bind is neither redirected nor checked for deletion. At
    // level 1 the stub leaves ids 33 and 36; at level 2 it leaves 34, the records of
    // trace_bind_RCCP_data and then 36.
    RMF_GUARD_BEGIN
    Enter(
        33, 34, [&](unsigned id) { Rec(id, response, &count, 4); },
        [&] { trace_bind_RCCP_data(data, count); });
    RMF_GUARD_END(RMxBindRCCPResponse, rmcp, fail)
    Serve<RMxBindRCCPResponse>(
        "stubBindRCCP", rmcp, response,
        [&](RMxBindRCCPResponse* w) { rmcp->bindRCCP(w, data, count); }, fail);
    // Reached after failures inside Serve too, because Serve deals with them and returns. The exit
    // record thus means that the stub has finished, not that the operation succeeded or that its
    // answer has been sent.
    Exit(36);
}

// Follows stubBindRCCP, except that its failure answer carries no error: the lambda ignores the
// argument and just completes the response.
RMF_CATCHES_FORCED_UNWIND void stubUnbindRCCP(rm_object_handle_t token,
                                              rm_unbind_RCCP_response_t* response,
                                              rm_object_handle_t* rccps, uint32_t count) {
    RMRmcp* rmcp = static_cast<RMRmcp*>(token);
    auto fail = [](RMUnbindRCCPResponse* w, cu_error_t*) { w->responseComplete(); };
    RMF_GUARD_BEGIN
    Enter(
        37, 38, [&](unsigned id) { Rec(id, response, &count, 4); },
        [&] { trace_unbind_RCCP_data(rccps, count); });
    RMF_GUARD_END(RMxUnbindRCCPResponse, rmcp, fail)
    Serve<RMxUnbindRCCPResponse>(
        "stubUnbindRCCP", rmcp, response,
        [&](RMxUnbindRCCPResponse* w) {
            // The array of tokens is viewed in place as an array of object pointers. This needs
            // every token to be the plain address of its RMRccp, the same assumption the cast in
            // C() makes.
            rmcp->unbindRCCP(w, reinterpret_cast<RMRccp**>(rccps), count);
        },
        fail);
    Exit(40);
}

// A notification without a response object, so there is nobody to answer and neither Serve nor a
// wrapper is involved. A std::exception is mapped, traced and released; anything else apart from a
// forced unwind is dropped, as it must not reach the C caller.
RMF_CATCHES_FORCED_UNWIND void stubConnectionChangedRmcp(rm_object_handle_t token,
                                                         rm_conn_changed_t state) {
    try {
        Enter(
            44, 45, [&](unsigned id) { pRmfTrace->recordInt32(kRmfInfo, 2, id, int32_t(state)); },
            [] {});
        static_cast<RMRmcp*>(token)->connectionChanged(state);
        // Inside the try and after the operation, so a notification that threw has an error record
        // in place of the exit record.
        Exit(46);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (std::exception& e) {
        cu_error_t* err = RMMapExceptionToError(e);
        TraceError("stubConnectionChangedRmcp", err);
        if (err) cu_rel_error_1(err);
    } catch (...) {
    }
}

// Another call without a response, handled like stubConnectionChangedRmcp. The error argument is
// passed on to the operation but neither traced nor released here.
RMF_CATCHES_FORCED_UNWIND void stubAsyncError(rm_object_handle_t token,
                                              rm_async_error_level_t level, int32_t code,
                                              cu_error_t* error) {
    try {
        Enter(
            41, 42,
            [&](unsigned id) {
                // Copied into an int32_t so that exactly 4 bytes can be recorded, whatever size
                // the enum has.
                int32_t l = level;
                pRmfTrace->recordData(kRmfInfo, 2, id, 2, &l, 4, &code, 4);
            },
            [] {});
        static_cast<RMRmcp*>(token)->asyncError(level, code, error);
        Exit(43);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (std::exception& e) {
        cu_error_t* err = RMMapExceptionToError(e);
        TraceError("stubAsyncError", err);
        if (err) cu_rel_error_1(err);
    } catch (...) {
    }
}

// ---- RCCP stubs ---------------------------------------------------------------------

namespace {

// C and R turn the library's opaque token into the object it stands for, without any check. A
// class stub must use C and a resource stub R; the compiler cannot notice a mix-up, because both
// take the same token type.
RMRccp* C(rm_object_handle_t t) { return static_cast<RMRccp*>(t); }
RMRcp* R(rm_object_handle_t t) { return static_cast<RMRcp*>(t); }

// Binds resources under a class and works as stubBindRCCP does one level up. The daemon object
// comes from RmcpOf, as the token here is the class object.
RMF_CATCHES_FORCED_UNWIND void stubBindRCP(rm_object_handle_t t, rm_bind_RCP_response_t* response,
                                           rm_bind_RCP_data_t* data, uint32_t count) {
    RMRccp* c = C(t);
    auto fail = [data, count](RMBindRCPResponse* w, cu_error_t* e) {
        for (unsigned i = 0; data && i < count; ++i)
            w->bindRCPErrorResponse(data[i].rm_lib_token, e);
        w->responseComplete();
    };
    RMF_GUARD_BEGIN
    Enter(
        66, 67, [&](unsigned id) { Rec(id, response, &count, 4); },
        [&] { trace_bind_RCP_data(data, count); });
    RMF_GUARD_END(RMxBindRCPResponse, RmcpOf(c), fail)
    Serve<RMxBindRCPResponse>(
        "stubBindRCP", RmcpOf(c), response,
        [&](RMxBindRCPResponse* w) { c->bindRCP(w, data, count); }, fail);
    Exit(69);
}

// The failure answer only completes the response and carries no error, as with stubUnbindRCCP.
RMF_CATCHES_FORCED_UNWIND void stubUnbindRCP(rm_object_handle_t t,
                                             rm_unbind_RCP_response_t* response,
                                             rm_object_handle_t* rcps, uint32_t count) {
    RMRccp* c = C(t);
    auto fail = [](RMUnbindRCPResponse* w, cu_error_t*) { w->responseComplete(); };
    RMF_GUARD_BEGIN
    Enter(
        70, 71, [&](unsigned id) { Rec(id, response, &count, 4); },
        [&] { trace_unbind_RCP_data(rcps, count); });
    RMF_GUARD_END(RMxUnbindRCPResponse, RmcpOf(c), fail)
    Serve<RMxUnbindRCPResponse>(
        "stubUnbindRCP", RmcpOf(c), response,
        [&](RMxUnbindRCPResponse* w) { c->unbindRCP(w, reinterpret_cast<RMRcp**>(rcps), count); },
        fail);
    Exit(73);
}

// A class stub with an operation code.  ENTRY_DATA records the data record;
// ELEMENTS the per-element records.
#define RMF_CLASS_STUB(Stub, Op, W, E0, E1, X, Redir, Fail, DataRec, Elements, Call)        \
    {                                                                                       \
        RMRccp* c = C(t);                                                                   \
        auto fail = Fail;                                                                   \
        RMF_GUARD_BEGIN                                                                     \
        Enter(                                                                              \
            E0, E1, [&](unsigned id) { DataRec; }, [&] { Elements; });                      \
        if (Op != kNoOp && Redirected(c->getTargetNodeId(RMClassOps(Op)), response, Redir)) \
            return;                                                                         \
        RMF_GUARD_END(W, RmcpOf(c), fail)                                                   \
        Serve<W>(                                                                           \
            #Stub, RmcpOf(c), response, [&](W* w) { Call; }, fail);                         \
        Exit(X);                                                                            \
    }

// The body is the whole macro, with the token expected under the name t. At level 1 a request
// served here leaves 74 and 76, a redirected one 74 and 77. The operation code 1 goes to
// getTargetNodeId; a stub with kNoOp skips that lookup, so its redirect id of 0 is never used.
// DataRec, Elements and Call may hold several statements, but a comma in them must stand inside
// parentheses, or the preprocessor would split the argument.
RMF_CATCHES_FORCED_UNWIND void stubEnumerateResources(rm_object_handle_t t,
                                                      rm_enum_resources_response_t* response)
    RMF_CLASS_STUB(stubEnumerateResources, 1, RMxEnumResourcesResponse, 74, 75, 76, 77, FailEnum,
                   Rec(id, response), (void)0, c->enumerateResources(w))

    // A client's selection is finished text: a "$" outside a quoted literal
    // (the registry's rule: either quote, escapes honoured) would make the
    // registry read arguments the call never has.
    void RefuseSelection(RMEnumResourcesResponse* w) {
    // The refusal is sent as an ordinary answer and not thrown, so Serve sees a normal return and
    // does not add an answer of its own. The error is created and released here, and the class
    // operation is not called.
    cu_error_t* err = nullptr;
    RMPkgCommonError(0x1000F, nullptr, &err);  // "2610-815 The data provided is not correct ..."
    w->responseCompleteError(err);
    if (err) cu_rel_error_1(err);
}

// The trace takes the selection with its closing zero byte: "a>1" is recorded as 4 bytes. A null
// selection is recorded as an empty string of 1 byte, so strlen never sees null. The directive
// test is part of Call and therefore runs inside Serve, where w exists to carry the refusal.
RMF_CATCHES_FORCED_UNWIND void stubEnumerateSelectResources(rm_object_handle_t t,
                                                            rm_enum_resources_response_t* response,
                                                            char* select)
    RMF_CLASS_STUB(stubEnumerateSelectResources, 2, RMxEnumResourcesResponse, 78, 79, 80, 81,
                   FailEnum,
                   Rec(id, response, select ? select : "", int(select ? strlen(select) + 1 : 1)),
                   (void)0, if (RMSelectionHasDirective(select)) RefuseSelection(w);
                   else c->enumerateSelectResources(w, select))

        RMF_CATCHES_FORCED_UNWIND
    void stubValidateResourceHandles(rm_object_handle_t t, rm_validate_handles_response_t* response,
                                     qv_resource_handle_t* handles, uint32_t count)
        RMF_CLASS_STUB(stubValidateResourceHandles, 3, RMxValidateResourceHandlesResponse, 82, 83,
                       84, 85, FailHandles(handles, count), Rec(id, response, &count, 4),
                       traceRHList(handles, count), c->validateResourceHandles(w, handles, count))

            RMF_CATCHES_FORCED_UNWIND
    void stubDefineResource(rm_object_handle_t t, rm_define_resource_response_t* response,
                            qv_structured_data_t* options, rm_attribute_value_t* values,
                            uint32_t count)
        RMF_CLASS_STUB(stubDefineResource, 4, RMxDefineResourceResponse, 94, 95, 96, 97, FailDefine,
                       Ptr o(options);
                       Rec(id, response, &o, 8, &count, 4),
                       traceDefineParms(options, values, count),
                       c->defineResource(w, options, values, count))

            RMF_CATCHES_FORCED_UNWIND
    void stubUndefineResources(rm_object_handle_t t, rm_undefine_resources_response_t* response,
                               qv_structured_data_t* options, qv_resource_handle_t* handles,
                               uint32_t count)
        RMF_CLASS_STUB(stubUndefineResources, 5, RMxUndefineResourcesResponse, 98, 99, 100, 101,
                       FailUndefine(handles, count), Rec(id, response, &count, 4),
                       traceUndefineParms(options, handles, count),
                       c->undefineResources(w, options, handles, count))

            RMF_CATCHES_FORCED_UNWIND
    void stubRefreshConfig(rm_object_handle_t t, rm_simple_response_t* response)
        RMF_CLASS_STUB(stubRefreshConfig, 6, RMxSimpleResponse, 102, 103, 104, 105, FailSimple,
                       Rec(id, response), (void)0, c->refreshConfig(w))

            RMF_CATCHES_FORCED_UNWIND
    void stubGetClassAttributeValues(rm_object_handle_t t, rm_attribute_value_response_t* response,
                                     viz_attribute_id_t* ids, uint32_t count)
        RMF_CLASS_STUB(stubGetClassAttributeValues, 7, RMxAttributeValueResponse, 106, 107, 108,
                       109, FailValues(Ids(ids), count), Rec(id, response, &count, 4),
                       traceAttrIds(118, Ids(ids), count),
                       c->getClassAttributeValues(w, Ids(ids), count))

            RMF_CATCHES_FORCED_UNWIND
    void stubSetClassAttributeValues(rm_object_handle_t t, rm_attribute_id_response_t* response,
                                     rm_attribute_value_t* values, uint32_t count)
        RMF_CLASS_STUB(stubSetClassAttributeValues, 8, RMxAttributeIdResponse, 110, 111, 112, 113,
                       FailSet(values, count), Rec(id, response, &count, 4),
                       traceAttrValues(values, count), c->setClassAttributeValues(w, values, count))

            RMF_CATCHES_FORCED_UNWIND
    void stubInvokeClassAction(rm_object_handle_t t, rm_action_response_t* response,
                               viz_action_id_t action, qv_structured_data_t* data)
        RMF_CLASS_STUB(stubInvokeClassAction, 9, RMxActionResponse, 114, 115, 116, 117,
                       FailAction(int(action)), Ptr p(data);
                       Rec(id, response, &action, 4, &p, 8), traceSd(87, data),
                       c->invokeClassAction(w, int(action), data))

            RMF_CATCHES_FORCED_UNWIND
    void stubEnablePersClassAttrsNotification(rm_object_handle_t t,
                                              rm_attribute_value_response_t* response,
                                              viz_attribute_id_t* ids, uint32_t count)
        RMF_CLASS_STUB(stubEnablePersClassAttrsNotification, 11, RMxAttributeValueResponse, 121,
                       122, 123, 124, FailValues(Ids(ids), count), Rec(id, response, &count, 4),
                       traceAttrIds(118, Ids(ids), count),
                       c->enablePersClassAttrsNotification(w, Ids(ids), count))

            RMF_CATCHES_FORCED_UNWIND
    void stubDisablePersClassAttrsNotification(rm_object_handle_t t,
                                               rm_attribute_id_response_t* response,
                                               viz_attribute_id_t* ids, uint32_t count)
        RMF_CLASS_STUB(stubDisablePersClassAttrsNotification, kNoOp, RMxAttributeIdResponse, 125,
                       126, 127, 0, FailIds(Ids(ids), count), Rec(id, response, &count, 4),
                       traceAttrIds(118, Ids(ids), count),
                       c->disablePersClassAttrsNotification(w, Ids(ids), count))

            RMF_CATCHES_FORCED_UNWIND
    void stubStartMonitoringClassAttrs(rm_object_handle_t t,
                                       rm_attribute_value_response_t* response,
                                       rm_monitoring_data_t* data, uint32_t count)
        RMF_CLASS_STUB(stubStartMonitoringClassAttrs, 12, RMxAttributeValueResponse, 147, 148, 149,
                       150, FailMonitor(data, count), Rec(id, response, &count, 4),
                       trace_start_mon_parms(data, count),
                       c->startMonitoringClassAttrs(w, data, count))

            RMF_CATCHES_FORCED_UNWIND
    void stubStopMonitoringClassAttrs(rm_object_handle_t t, rm_attribute_id_response_t* response,
                                      viz_attribute_id_t* ids, uint32_t count)
        RMF_CLASS_STUB(stubStopMonitoringClassAttrs, kNoOp, RMxAttributeIdResponse, 151, 152, 153,
                       0, FailIds(Ids(ids), count), Rec(id, response, &count, 4),
                       traceAttrIds(118, Ids(ids), count),
                       c->stopMonitoringClassAttrs(w, Ids(ids), count))

            RMF_CATCHES_FORCED_UNWIND
    void stubStartMonitoringMatchSet(rm_object_handle_t t, rm_enum_resources_response_t* response,
                                     char* select, uint64_t matchSet,
                                     rm_match_set_monitor_opts_t options)
        RMF_CLASS_STUB(stubStartMonitoringMatchSet, 10, RMxEnumResourcesResponse, 601, 602, 603,
                       604, FailEnum, int32_t o = options;
                       Rec(id, response, &matchSet, 8, &o, 4, select ? select : "",
                           int(select ? strlen(select) + 1 : 1)),
                       (void)0, if (RMSelectionHasDirective(select)) RefuseSelection(w);
                       else c->startMonitoringMatchSet(w, select, matchSet, options))

            RMF_CATCHES_FORCED_UNWIND
    void stubStopMonitoringMatchSet(rm_object_handle_t t, rm_simple_response_t* response,
                                    uint64_t matchSet)
        RMF_CLASS_STUB(stubStopMonitoringMatchSet, kNoOp, RMxSimpleResponse, 605, 606, 607, 0,
                       FailSimple, Rec(id, response, &matchSet, 8), (void)0,
                       c->stopMonitoringMatchSet(w, matchSet))

            RMF_CATCHES_FORCED_UNWIND
    void stubCoordinatorElected(rm_object_handle_t t, rm_simple_response_t* response)
        RMF_CLASS_STUB(stubCoordinatorElected, kNoOp, RMxSimpleResponse, 620, 621, 622, 0,
                       FailSimple, Rec(id, response), (void)0, c->coordinatorElected(w))

            RMF_CATCHES_FORCED_UNWIND
    void stubConnectionChanged(rm_object_handle_t t, rm_conn_changed_t state) {
    // The class counterpart of stubConnectionChangedRmcp. Without a response it cannot use the
    // stub macro, whose guard and redirect both need one, so it repeats the handlers by hand.
    try {
        Enter(
            128, 129, [&](unsigned id) { pRmfTrace->recordInt32(kRmfInfo, 2, id, int32_t(state)); },
            [] {});
        // The cast and the call stay within the try, after the entry record, so an exception from
        // the operation ends in the handlers below.
        C(t)->connectionChanged(state);
        Exit(130);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (std::exception& e) {
        cu_error_t* err = RMMapExceptionToError(e);
        TraceError("stubConnectionChanged", err);
        if (err) cu_rel_error_1(err);
    } catch (...) {
    }
}

// If the operation throws, FailAcl answers with a null ACL and the error. The matching set stubs
// answer with a simple response and trace the ACL from level 2 up, whereas a get has no input to
// trace beyond the response address.
RMF_CATCHES_FORCED_UNWIND void stubGetClassACL(rm_object_handle_t t,
                                               rm_get_acl_response_t* response)
    RMF_CLASS_STUB(stubGetClassACL, 13, RMxGetAclResponse, 131, 132, 133, 134, FailAcl,
                   Rec(id, response), (void)0, c->getClassACL(w))

        RMF_CATCHES_FORCED_UNWIND
    void stubSetClassACL(rm_object_handle_t t, rm_simple_response_t* response, qv_binary_t* acl)
        RMF_CLASS_STUB(stubSetClassACL, 14, RMxSimpleResponse, 135, 136, 137, 138, FailSimple,
                       Rec(id, response), traceAclData(acl), c->setClassACL(w, acl))

            RMF_CATCHES_FORCED_UNWIND
    void stubGetNewResourceACL(rm_object_handle_t t, rm_get_acl_response_t* response)
        RMF_CLASS_STUB(stubGetNewResourceACL, 15, RMxGetAclResponse, 139, 140, 141, 142, FailAcl,
                       Rec(id, response), (void)0, c->getNewResourceACL(w))

            RMF_CATCHES_FORCED_UNWIND
    void stubSetNewResourceACL(rm_object_handle_t t, rm_simple_response_t* response,
                               qv_binary_t* acl)
        RMF_CLASS_STUB(stubSetNewResourceACL, 16, RMxSimpleResponse, 143, 144, 145, 146, FailSimple,
                       Rec(id, response), traceAclData(acl), c->setNewResourceACL(w, acl))

// ---- RCP stubs ---------------------------------------------------------------------

// A resource stub; Deleted answers a deleted RCP through the library
// (nothing for the commands that still reach the operation).
#define RMF_RSRC_STUB(Stub, Op, W, E0, E1, X, Redir, Fail, DataRec, Elements, Deleted, Call) \
    {                                                                                        \
        RMRcp* r = R(t);                                                                     \
        auto fail = Fail;                                                                    \
        RMF_GUARD_BEGIN                                                                      \
        Enter(                                                                               \
            E0, E1, [&](unsigned id) { DataRec; }, [&] { Elements; });                       \
        if (Op != kNoOp) {                                                                   \
            if (DeletedAnswer(r, #Stub, [&](cu_error_t* err) { Deleted; })) {                \
                Exit(X);                                                                     \
                return;                                                                      \
            }                                                                                \
            if (Redirected(r->getTargetNodeId(RMResourceOps(Op)), response, Redir)) return;  \
        }                                                                                    \
        RMF_GUARD_END(W, RmcpOf(r), fail)                                                    \
        Serve<W>(                                                                            \
            #Stub, RmcpOf(r), response, [&](W* w) { Call; }, fail);                          \
        Exit(X);                                                                             \
    }

#define RMF_DELETED_VALUES(list, n, idOf)                                               \
    for (unsigned i = 0; list && i < n; ++i)                                            \
        response->AttributeValueErrorResponse(response, viz_attribute_id_t(idOf), err); \
    response->ResponseComplete(response)

            RMF_CATCHES_FORCED_UNWIND
    void stubGetAttributeValues(rm_object_handle_t t, rm_attribute_value_response_t* response,
                                viz_attribute_id_t* ids, uint32_t count)
        RMF_RSRC_STUB(stubGetAttributeValues, 0, RMxAttributeValueResponse, 188, 189, 190, 191,
                      FailValues(Ids(ids), count), Rec(id, response, &count, 4),
                      traceAttrIds(118, Ids(ids), count), RMF_DELETED_VALUES(ids, count, ids[i]),
                      r->getAttributeValues(w, Ids(ids), count))

            RMF_CATCHES_FORCED_UNWIND
    void stubSetAttributeValues(rm_object_handle_t t, rm_attribute_id_response_t* response,
                                rm_attribute_value_t* values, uint32_t count)
        RMF_RSRC_STUB(stubSetAttributeValues, 1, RMxAttributeIdResponse, 192, 193, 194, 195,
                      FailSet(values, count), Rec(id, response, &count, 4),
                      traceAttrValues(values, count),
                      for (unsigned i = 0; values && i < count; ++i)
                          response->AttributeIdResponse(response, values[i].rm_attribute_id, err);
                      response->ResponseComplete(response), r->setAttributeValues(w, values, count))

            RMF_CATCHES_FORCED_UNWIND
    void stubInvokeAction(rm_object_handle_t t, rm_action_response_t* response,
                          viz_action_id_t action, qv_structured_data_t* data)
        RMF_RSRC_STUB(stubInvokeAction, 2, RMxActionResponse, 196, 197, 198, 199,
                      FailAction(int(action)), Ptr p(data);
                      Rec(id, response, &action, 4, &p, 8), traceSd(87, data),
                      response->ActionErrorResponse(response, action, err);
                      response->ResponseComplete(response), r->invokeAction(w, int(action), data))

            RMF_CATCHES_FORCED_UNWIND
    void stubEnablePersResourceAttrsNotification(rm_object_handle_t t,
                                                 rm_attribute_value_response_t* response,
                                                 viz_attribute_id_t* ids, uint32_t count)
        RMF_RSRC_STUB(stubEnablePersResourceAttrsNotification, 3, RMxAttributeValueResponse, 209,
                      210, 211, 212, FailValues(Ids(ids), count), Rec(id, response, &count, 4),
                      traceAttrIds(118, Ids(ids), count), RMF_DELETED_VALUES(ids, count, ids[i]),
                      r->enablePersResourceAttrsNotification(w, Ids(ids), count))

            RMF_CATCHES_FORCED_UNWIND
    void stubDisablePersResourceAttrsNotification(rm_object_handle_t t,
                                                  rm_attribute_id_response_t* response,
                                                  viz_attribute_id_t* ids, uint32_t count)
        RMF_RSRC_STUB(stubDisablePersResourceAttrsNotification, kNoOp, RMxAttributeIdResponse, 213,
                      214, 215, 0, FailIds(Ids(ids), count), Rec(id, response, &count, 4),
                      traceAttrIds(118, Ids(ids), count), (void)err,
                      r->disablePersResourceAttrsNotification(w, Ids(ids), count))

            RMF_CATCHES_FORCED_UNWIND
    void stubStartMonitoringResourceAttrs(rm_object_handle_t t,
                                          rm_attribute_value_response_t* response,
                                          rm_monitoring_data_t* data, uint32_t count)
        RMF_RSRC_STUB(stubStartMonitoringResourceAttrs, 4, RMxAttributeValueResponse, 216, 217, 218,
                      219, FailMonitor(data, count), Rec(id, response, &count, 4),
                      trace_start_mon_parms(data, count),
                      RMF_DELETED_VALUES(data, count, data[i].rm_attribute_id),
                      r->startMonitoringResourceAttrs(w, data, count))

            RMF_CATCHES_FORCED_UNWIND
    void stubStopMonitoringResourceAttrs(rm_object_handle_t t, rm_attribute_id_response_t* response,
                                         viz_attribute_id_t* ids, uint32_t count)
        RMF_RSRC_STUB(stubStopMonitoringResourceAttrs, kNoOp, RMxAttributeIdResponse, 220, 221, 222,
                      0, FailIds(Ids(ids), count), Rec(id, response, &count, 4),
                      traceAttrIds(120, Ids(ids), count), (void)err,
                      r->stopMonitoringResourceAttrs(w, Ids(ids), count))

            RMF_CATCHES_FORCED_UNWIND
    void stubOnline(rm_object_handle_t t, rm_simple_response_t* response, uint64_t* nodes,
                    uint32_t count, qv_structured_data_t* options)
        RMF_RSRC_STUB(stubOnline, 5, RMxSimpleResponse, 223, 224, 225, 226, FailSimple,
                      Ptr o(options);
                      Rec(id, response, &count, 4, &o, 8),
                      traceOnlineParms(options, reinterpret_cast<unsigned long long*>(nodes),
                                       count),
                      response->SimpleResponse(response, err),
                      r->online(w, reinterpret_cast<unsigned long long*>(nodes), count, options))

            RMF_CATCHES_FORCED_UNWIND
    void stubOffline(rm_object_handle_t t, rm_simple_response_t* response, rm_offline_opts_t option,
                     qv_structured_data_t* options)
        RMF_RSRC_STUB(stubOffline, 6, RMxSimpleResponse, 227, 228, 229, 230, FailSimple,
                      int32_t o = option;
                      Rec(id, response, &o, 4), traceSd(90, options),
                      response->SimpleResponse(response, err), r->offline(w, option, options))

            RMF_CATCHES_FORCED_UNWIND
    void stubReset(rm_object_handle_t t, rm_simple_response_t* response,
                   qv_structured_data_t* options)
        RMF_RSRC_STUB(stubReset, 7, RMxSimpleResponse, 231, 232, 233, 234, FailSimple,
                      Rec(id, response), traceSd(91, options),
                      response->SimpleResponse(response, err), r->reset(w, options))

            RMF_CATCHES_FORCED_UNWIND
    void stubGetResourceACL(rm_object_handle_t t, rm_get_acl_response_t* response)
        RMF_RSRC_STUB(stubGetResourceACL, 8, RMxGetAclResponse, 241, 242, 243, 244, FailAcl,
                      Rec(id, response), (void)0, response->GetAclResponse(response, nullptr, err),
                      r->getResourceACL(w))

            RMF_CATCHES_FORCED_UNWIND
    void stubSetResourceACL(rm_object_handle_t t, rm_simple_response_t* response, qv_binary_t* acl)
        RMF_RSRC_STUB(stubSetResourceACL, 9, RMxSimpleResponse, 245, 246, 247, 248, FailSimple,
                      Rec(id, response), traceAclData(acl), response->SimpleResponse(response, err),
                      r->setResourceACL(w, acl))

}  // namespace

// Fills the caller's table and returns the same pointer, so the call can be used as an expression.
// The pointer must not be null, and entries not named here keep what they held. The stubs are
// local to this source, so this table is how the library gets at them; a new class stub has no
// effect until it is entered here.
rm_RCCP_methods_t* setRCCPStubAddresses(rm_RCCP_methods_t* m) {
    m->BindRCP = stubBindRCP;
    m->UnbindRCP = stubUnbindRCP;
    m->EnumerateResources = stubEnumerateResources;
    m->EnumerateSelectResources = stubEnumerateSelectResources;
    // Starting has an operation code and may be redirected to another node. Stopping, in the next
    // entry, has none and is always carried out on this node.
    m->StartMonitoringMatchSet = stubStartMonitoringMatchSet;
    m->StopMonitoringMatchSet = stubStopMonitoringMatchSet;
    m->ValidateResourceHandles = stubValidateResourceHandles;
    // The traced data holds the address of the options and the count; the options and the values
    // themselves go into the per-element records.
    m->DefineResource = stubDefineResource;
    m->UndefineResources = stubUndefineResources;
    m->RefreshConfig = stubRefreshConfig;
    // Has no operation code, so it is never redirected: the object that receives the call handles
    // it.
    m->CoordinatorElected = stubCoordinatorElected;
    m->GetClassAttributeValues = stubGetClassAttributeValues;
    m->SetClassAttributeValues = stubSetClassAttributeValues;
    m->InvokeClassAction = stubInvokeClassAction;
    m->EnablePersClassAttrsNotification = stubEnablePersClassAttrsNotification;
    // Disabling has no operation code although enabling has 11, so the first is always served here
    // while the second may be redirected. Stop and start of class monitoring are paired in the
    // same way.
    m->DisablePersClassAttrsNotification = stubDisablePersClassAttrsNotification;
    m->StartMonitoringClassAttrs = stubStartMonitoringClassAttrs;
    m->StopMonitoringClassAttrs = stubStopMonitoringClassAttrs;
    m->ConnectionChanged = stubConnectionChanged;
    m->GetClassACL = stubGetClassACL;
    m->SetClassACL = stubSetClassACL;
    m->GetNewResourceACL = stubGetNewResourceACL;
    m->SetNewResourceACL = stubSetNewResourceACL;
    return m;
}

// The counterpart for resource objects, with the same rules for the pointer and for unnamed
// entries. The stubs entered here also check for a deleted resource when they have an operation
// code, and do so before looking for a target node, so a request on a deleted resource is answered
// and not redirected.
rm_RCP_methods_t* setRCPStubAddresses(rm_RCP_methods_t* m) {
    // On a deleted resource with ids 5 and 7 the library gets an error for 5, an error for 7 and
    // one completion. At level 1 that leaves 188 and 190 as entry and exit, with any error record
    // between them; a redirect would leave 188 and 191.
    m->GetAttributeValues = stubGetAttributeValues;
    m->SetAttributeValues = stubSetAttributeValues;
    // An action on a deleted resource gets one action error and then the completion, the same
    // sequence FailAction sends through a wrapper.
    m->InvokeAction = stubInvokeAction;
    m->EnablePersResourceAttrsNotification = stubEnablePersResourceAttrsNotification;
    // Carries kNoOp, which skips both the deletion check and the redirect. The operation is
    // therefore still called on a deleted resource, so its implementation must cope with that
    // state. StopMonitoringResourceAttrs behaves alike.
    m->DisablePersResourceAttrsNotification = stubDisablePersResourceAttrsNotification;
    m->StartMonitoringResourceAttrs = stubStartMonitoringResourceAttrs;
    m->StopMonitoringResourceAttrs = stubStopMonitoringResourceAttrs;
    // The node list is viewed as unsigned long long without copying, which relies on uint64_t
    // having the same size and representation. A deleted resource is answered with a single simple
    // response, as for Offline, Reset and SetResourceACL.
    m->Online = stubOnline;
    m->Offline = stubOffline;
    m->Reset = stubReset;
    // A deleted resource gets a null ACL together with the error, the same form that FailAcl sends
    // when the operation throws.
    m->GetResourceACL = stubGetResourceACL;
    m->SetResourceACL = stubSetResourceACL;
    return m;
}

}  // namespace telk_rmf
