// The remote node operations: the client side of the class actions of
// "Zyb.PeerDomain" and the key query of "Zyb.HostPublic".  Every answer
// comes from another node and is read bounded: an element is used only
// when the answer has it and it has the expected type.
#include "RemoteOps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>

#include "CurrentDomain.h"
#include "NetworkInterfaceRccp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "rmac/RMACErrors.h"
#include "rmac/RMACRequests.h"
#include "rmac/RMACResponses.h"
#include "rmac/RMACSession.h"
#include "rmf/RMErrorList.h"
#include "rmf/RMErrors.h"

namespace {

// Deleter behind ErrorHolder: an error block goes back through cu_rel_error_1 both on a normal
// return and while an exception unwinds the stack.
struct ErrorRelease {
    void operator()(cu_error_t* e) const {
        if (e != nullptr) cu_rel_error_1(e);
    }
};
using ErrorHolder = std::unique_ptr<cu_error_t, ErrorRelease>;

// The one class-action answer a callback receives.
const mc_class_action_rsp_2_t* classActionAnswer(RMACResponseBaseV1* response) {
    // A null response or one of another class makes the cast yield null, which ends in the same
    // RMOperError as a response without an answer. Callers can therefore use the result without a
    // null test. ConfigCoordinationCallback does its own cast because it reports this case in its
    // status instead of throwing.
    auto* r = dynamic_cast<RMACClassActionResponseV1*>(response);
    const mc_class_action_rsp_2_t* a = r != nullptr ? r->getClassAction() : nullptr;
    if (a == nullptr)
        throw telk_rmf::RMOperError("classActionAnswer", __LINE__, __FILE__,
                                    "mc_invoke_class_action", 0);
    return a;
}

// Structured data i of an answer, none when it has fewer.
const qv_structured_data_t* answerData(const mc_class_action_rsp_2_t* a, uint32_t i) {
    // The count is the other node's word, so the index is checked against it before the array is
    // read. The null result may be passed straight on to element(), which accepts it.
    if (a->mc_data == nullptr || i >= a->mc_count) return nullptr;
    return a->mc_data[i];
}

// Element i of `sd` when it exists and has type `type`.
const qv_value_t* element(const qv_structured_data_t* sd, uint32_t i, qv_data_type_t type) {
    // The result points into the answer, so values that must outlast the callback have to be
    // copied. Matching the type tag says nothing about the pointer inside: a text, binary or
    // handle element can still hold null, and that test is left to the caller.
    if (sd == nullptr || i >= sd->element_count) return nullptr;
    if (sd->elements[i].data_type != type) return nullptr;
    return &sd->elements[i].value;
}

// Elements first .. first+n-1 of `sd` typed as `types` says, into `out`;
// false when one is missing or of another type.
bool elements(const qv_structured_data_t* sd, uint32_t first,
              std::initializer_list<qv_data_type_t> types, const qv_value_t** out) {
    uint32_t i = first;
    // With first 2 and seven types this reads elements 2 to 8 into out[0] to out[6], so out needs
    // room for as many pointers as there are types. On false the slots before the mismatch are
    // already filled and the rest are untouched; use none of them.
    for (qv_data_type_t t : types) {
        *out = element(sd, i++, t);
        if (*out++ == nullptr) return false;
    }
    return true;
}

// The error of an answer as this daemon's error: messages of this
// daemon's catalogue stay themselves, the rest through the framework's map.
[[noreturn]] void raiseAnswerError(const char* where, mc_errnum_t* err) {
    // The mapping can yield no error block; the answer's bare number is then thrown as an
    // RMOperError, so a failed answer cannot pass as a success.
    ErrorHolder e(CFDMapRspToError(err, 1));
    if (!e)
        throw telk_rmf::RMOperError(where, __LINE__, __FILE__, "mc_invoke_class_action",
                                    static_cast<int>(err->mc_errnum));
    // The holder still owns the block while CFDException throws and releases it during unwinding.
    // This function is declared noreturn, so it relies on CFDException not coming back.
    CFDException(where, __LINE__, __FILE__, e.get());
}

// The answer, its error raised as this daemon's error.
const mc_class_action_rsp_2_t* checkedAnswer(RMACResponseBaseV1* response, const char* where) {
    const mc_class_action_rsp_2_t* a = classActionAnswer(response);
    // Error number 0 means success. The cast is there because raiseAnswerError takes a non-const
    // pointer for the mapping call.
    if (a->mc_error.mc_errnum != 0) raiseAnswerError(where, const_cast<mc_errnum_t*>(&a->mc_error));
    return a;
}

const char* errorText(const mc_errnum_t* err) {
    return err->mc_error_msg != nullptr ? err->mc_error_msg : "";
}

// A length-prefixed copy of `length` bytes.
qv_binary_t* copyBinary(const void* data, uint32_t length, const char* where) {
    // The block is the length field, the data and one spare byte, so 5 bytes of data take 10. It
    // comes from malloc, so owners must release it with std::free, as the unique_ptr users here
    // and the destructors do.
    auto* b = static_cast<qv_binary_t*>(std::malloc(sizeof(uint32_t) + length + 1));
    if (b == nullptr) throw telk_rmf::RMOperError(where, __LINE__, __FILE__, "malloc", 0);
    b->length = length;
    // With length 0 the data pointer may be null, as it is when the domain delivers no block. The
    // copy is skipped then and the caller still gets a valid, empty binary to send.
    if (length > 0) std::memcpy(b->data, data, length);
    return b;
}

// A harvested public key, refused (2632-010) beyond the largest key of the
// key types: it goes into the trusted host list and every node's row.
qv_binary_t* copyHarvestedKey(const qv_binary_t* key, const char* where) {
    // The length is checked before anything is allocated, so an oversized key costs no memory. A
    // key of exactly the limit is accepted.
    if (key->length > kHostKeyTokenLimit) CFDException(where, __LINE__, __FILE__, 4, 10);
    return copyBinary(key->data, key->length, where);
}

char* copyText(const char* text, const char* where) {
    char* s = strdup(text);
    if (s == nullptr) throw telk_rmf::RMOperError(where, __LINE__, __FILE__, "strdup", 0);
    return s;
}

bool optionalAddress(const char* text) {
    // Null and empty both count as "not given", which suits the mask and the far-end address of an
    // interface. The interface's own address is required, so readHarvest checks that one without
    // this helper.
    return text == nullptr || *text == '\0' || isValidName(NameKind::Address, text);
}

}  // namespace

RemoteDomain::~RemoteDomain() = default;

void RemoteOpBase::recordFailure(VIZTargetInfo* target) {
    // The bare throw raises the exception now being handled once more, just to get at its type and
    // text. This method must therefore be called from inside a catch handler; without a current
    // exception the program would terminate. The error is filed under the target's name before the
    // state changes to failed.
    try {
        throw;
    } catch (std::exception& e) {
        addExceptionError(itsErrors, target->getName(), e);
    }
    target->setState(TARGET_OP_FAILED);
}

void RemoteOpBase::submit(RMACSessionV1* session, RMACRequestRootV1* request,
                          RMACCallbackBaseV1* callback) {
    // The operations build their request on the stack and read what the callback stored as soon as
    // submit returns. They depend on the answer having been handled by then, so submitting without
    // waiting would break them.
    session->submitRequest(request, callback);
    // This covers errors of the request itself. An error reported inside an answer reaches
    // handleCallback and is dealt with there. The detailed error block is preferred when the
    // request has one, otherwise just its code is thrown.
    if (!request->haveError()) return;
    if (request->getErrorBlock() != nullptr)
        CFDException("RemoteOpBase::submit", __LINE__, __FILE__, request->getErrorBlock());
    throw telk_rmf::RMOperError("RemoteOpBase::submit", __LINE__, __FILE__, "submitRequest",
                                request->getErrorCode());
}

// ------------------------------------------------------------------ StartNode

StartNodeOp::StartNodeOp(const char* name, uint64_t nodeId, const char* const* addresses,
                         unsigned count, RemoteDomain* domain)
    : VIZTargetInfo(name, nodeId, addresses, count), itsDomain(domain) {}

void StartNodeOp::doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors, void* arg) {
    itsErrors = errors;
    guarded(this, [&] {
        auto* input = static_cast<qv_structured_data_t*>(arg);
        // The loop makes at most two passes. If the node says the domain is not defined there,
        // seed() sends it the configuration and StartNode is sent again; the same reply a second
        // time finds itsSeeded set and raises 6/23 instead of looping on.
        for (;;) {
            // Cleared on each pass, so that a second answer without a result is not judged by the
            // code left over from the first.
            itsHaveResult = false;
            {
                RMACInvokeClassActionRequestV1 request(kPeerDomainClass, "StartNode", nullptr, 0,
                                                       input);
                submit(session, &request, this);
            }
            // The callback has already recorded this failure with its error. Returning quietly
            // keeps the missing result below from adding a second error for the same cause.
            if (getState() == TARGET_OP_FAILED) return;
            // A node that answers no result, or one this daemon does not
            // know, has not started: that is its problem, not a success.
            if (!itsHaveResult || itsResultCode > kStartNodeNotDefined) {
                char text[64];
                if (itsHaveResult)
                    std::snprintf(text, sizeof text, "ResultCode=%u", itsResultCode);
                else
                    std::snprintf(text, sizeof text, "ResultCode=none");
                CFDException("StartNodeOp::doOperation", __LINE__, __FILE__, 15, 24, getName(),
                             text);
            }
            // Three codes count as success: the node was started, is busy, or was online already.
            // CFDException does not return, so the other-domain case needs no break before the
            // default.
            switch (itsResultCode) {
                case kStartNodeStarted:
                case kStartNodeBusy:
                case kStartNodeAlreadyOnline:
                    setState(TARGET_DONE);
                    return;
                case kStartNodeOtherDomain:
                    CFDException("StartNodeOp::doOperation", __LINE__, __FILE__, 13, 50);
                default:  // not defined there
                    if (itsSeeded)
                        CFDException("StartNodeOp::doOperation", __LINE__, __FILE__, 6, 23);
                    seed(session);
                    // A refused InitConfig is recorded by the callback and not thrown out of
                    // seed(), so the state has to be looked at before StartNode is tried again.
                    if (getState() == TARGET_OP_FAILED) return;
                    itsSeeded = true;
            }
        }
    });
}

void StartNodeOp::seed(RMACSessionV1* session) {
    void* data = nullptr;
    uint32_t length = 0;
    itsDomain->buildConfig(&data, &length);
    // Declared right after buildConfig, so the domain's block is given back even when the copy
    // below or the request throws. The configuration sent is the separate malloc copy with its
    // length in front, as QV_BINARY_PTR needs.
    struct Release {
        RemoteDomain* domain;
        void* data;
        ~Release() {
            if (data != nullptr) domain->releaseBlock(data);
        }
    } release{itsDomain, data};
    std::unique_ptr<qv_binary_t, decltype(&std::free)> config(
        copyBinary(data, data != nullptr ? length : 0, "StartNodeOp::seed"), &std::free);
    const char* version = itsDomain->getActiveVersion();
    // Both requests of this operation share one callback, and this flag tells handleCallback that
    // the next answer belongs to InitConfig. It must be down again on success and on failure, or
    // the StartNode answer that follows would be taken for a seeding answer and its result code
    // ignored.
    itsInSeed = true;
    // The 9 counts type and value pairs, and the arguments are variadic: count, tags and values
    // must change together. HarvestInfo::doOperation sends the same InitConfig list, so a change
    // of order or number applies there too.
    RMACInvokeClassActionRequestV1 request(
        kPeerDomainClass, "InitConfig", nullptr, 0, 9u, QV_CHAR_PTR, itsDomain->getName(),
        QV_RSRC_HANDLE_PTR, itsDomain->getResourceHandle(), QV_UINT32,
        static_cast<int>(itsDomain->getNodeNumber(getNodeId())), QV_CHAR_PTR,
        version != nullptr ? version : "", QV_UINT32,
        static_cast<int>(itsDomain->getMixedVersions()), QV_UINT32,
        static_cast<int>(itsDomain->getTSPort()), QV_UINT32,
        static_cast<int>(itsDomain->getGSPort()), QV_UINT32,
        static_cast<int>(itsDomain->getVIZPort()), QV_BINARY_PTR, config.get());
    try {
        submit(session, &request, this);
    } catch (...) {
        itsInSeed = false;
        throw;
    }
    itsInSeed = false;
}

int StartNodeOp::handleCallback(RMACResponseBaseV1* response) {
    guarded(this, [&] {
        const mc_class_action_rsp_2_t* a = classActionAnswer(response);
        // A good seeding answer leaves the state alone, since the operation is complete just when
        // StartNode succeeds. An error is mapped to this daemon's error and thrown, which seed()'s
        // caller then sees as the failed state.
        if (itsInSeed) {
            if (a->mc_error.mc_errnum != 0)
                raiseAnswerError("StartNodeOp::handleCallback",
                                 const_cast<mc_errnum_t*>(&a->mc_error));
            return;
        }
        if (a->mc_error.mc_errnum != 0)
            CFDException("StartNodeOp::handleCallback", __LINE__, __FILE__, 15, 24, getName(),
                         errorText(&a->mc_error));
        // The code is taken from element 0 of each structured data, and the last one of type
        // uint32 wins. An answer without one leaves itsHaveResult false, and doOperation turns
        // that into "ResultCode=none" although the state is set to done here.
        for (uint32_t i = 0; i < a->mc_count; ++i) {
            if (const qv_value_t* v = element(answerData(a, i), 0, QV_UINT32)) {
                itsResultCode = v->val_uint32;
                itsHaveResult = true;
            }
        }
        setState(TARGET_DONE);
    });
    return 0;
}

// ------------------------------------------------------------ GetConfigDeltas

UpdateConfigOp::UpdateConfigOp(const char* name, uint64_t nodeId, RemoteDomain* domain)
    : VIZTargetInfo(name, nodeId, nullptr, 0), itsDomain(domain) {}

void UpdateConfigOp::doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors,
                                 void* /*arg*/) {
    itsErrors = errors;
    // itsResult tells where an update ended: 2 for a failure on this side, before sending or while
    // applying; 3 for a failed request or an error answer; 1 once the answer was good and what it
    // carried, if anything, has been applied. It starts at 2, so an exception from getJournal or
    // getVersions needs no extra step.
    itsResult = 2;
    // Kept outside the guarded block so that the release after it can reach the pointer when the
    // request fails halfway.
    void* versions = nullptr;
    guarded(this, [&] {
        itsJournal = itsDomain->getJournal();
        uint32_t length = 0;
        itsDomain->getVersions(&versions, &length);
        std::unique_ptr<qv_binary_t, decltype(&std::free)> info(
            copyBinary(versions, versions != nullptr ? length : 0, "UpdateConfigOp::doOperation"),
            &std::free);
        RMACInvokeClassActionRequestV1 request(
            kPeerDomainClass, "GetConfigDeltas", nullptr, 0, 3u, QV_CHAR_PTR, itsDomain->getName(),
            QV_RSRC_HANDLE_PTR, itsDomain->getResourceHandle(), QV_BINARY_PTR, info.get());
        try {
            submit(session, &request, this);
        } catch (...) {
            itsResult = 3;
            throw;
        }
    });
    if (versions != nullptr) itsDomain->releaseBlock(versions);
    // The journal is held from before the request until the answer has been applied, because
    // handleCallback works on it. It is given back once, and the pointer is cleared so that a
    // later callback finds no journal and applies nothing.
    if (itsJournal != nullptr) itsDomain->relJournal();
    itsJournal = nullptr;
}

int UpdateConfigOp::handleCallback(RMACResponseBaseV1* response) {
    guarded(this, [&] {
        // Set before the answer is examined, so that a missing answer or one with an error leaves
        // 3 behind when checkedAnswer throws.
        itsResult = 3;
        const mc_class_action_rsp_2_t* a =
            checkedAnswer(response, "UpdateConfigOp::handleCallback");
        itsResult = 1;
        const qv_value_t* v = element(answerData(a, 0), 0, QV_BINARY_PTR);
        // An empty block: the other node has nothing this one lacks.
        if (v != nullptr && v->ptr_binary != nullptr && v->ptr_binary->length > 0 &&
            itsJournal != nullptr) {
            // The versions are noted before the update, because comparing them afterwards is how
            // the operation learns what the block changed.
            const uint64_t nodes = itsJournal->getObjectVersion(kObjectPeerNode);
            const uint64_t netIfs = itsJournal->getObjectVersion(kObjectNetworkInterface);
            try {
                // The order is mount, apply, commit, unmount. Failing to apply or commit leads to
                // abort and unmount before the error goes on, so the tree does not stay mounted.
                // An error from the abort itself is swallowed, because the first error is the one
                // that explains the failure.
                itsJournal->mountTree();
                try {
                    itsJournal->applyUpdates(v->ptr_binary->data, v->ptr_binary->length);
                    itsJournal->commitUpdates(v->ptr_binary->data);
                } catch (std::exception&) {
                    // Nothing of a block that did not apply whole stays.
                    try {
                        itsJournal->abortUpdates();
                    } catch (std::exception&) {
                    }
                    itsJournal->unmountTree();
                    throw;
                }
                itsJournal->unmountTree();
            } catch (...) {
                // The answer itself was good and the failure lies in this node's journal, so the
                // result goes back from 1 to 2.
                itsResult = 2;
                throw;
            }
            const bool nodesChanged = itsJournal->getObjectVersion(kObjectPeerNode) != nodes;
            // The domain is told when nodes or interfaces changed, and the argument says whether
            // nodes did. With the node version still 7 and the interface version going from 3 to
            // 4, the call is configReceived(false). If neither moved, there is no call.
            if (nodesChanged || itsJournal->getObjectVersion(kObjectNetworkInterface) != netIfs)
                itsDomain->configReceived(nodesChanged);
        }
        itsResult = 1;
        setState(TARGET_DONE);
    });
    return 0;
}

// -------------------------------------------------------- TestNetConnectivity

TestConnectivityOp::TestConnectivityOp(const char* name, uint64_t nodeId,
                                       const char* const* addresses, unsigned count,
                                       qv_array_t* localList, qv_array_t** testLists, int n)
    : VIZTargetInfo(name, nodeId, addresses, count) {
    // One element for the local list and one for each test list. With n = 2 there are three:
    // element 0 is localList, 1 is testLists[0] and 2 is testLists[1]. A negative n counts as 0.
    const uint32_t elements = static_cast<uint32_t>(n < 0 ? 0 : n) + 1;
    const size_t size =
        offsetof(qv_structured_data_t, elements) + elements * sizeof(qv_structured_data_element_t);
    itsInput = static_cast<qv_structured_data_t*>(std::calloc(1, size));
    if (itsInput == nullptr)
        throw telk_rmf::RMOperError("TestConnectivityOp::TestConnectivityOp", __LINE__, __FILE__,
                                    "malloc", 0);
    itsInput->element_count = elements;
    for (uint32_t i = 0; i < elements; ++i) {
        itsInput->elements[i].data_type = QV_CHAR_PTR_ARRAY;
        // The block just points to the caller's arrays, so they must stay valid until doOperation
        // has sent it. The destructor frees the block and leaves the arrays alone.
        itsInput->elements[i].value.ptr_array = i == 0 ? localList : testLists[i - 1];
    }
}

TestConnectivityOp::~TestConnectivityOp() { std::free(itsInput); }

void TestConnectivityOp::doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors,
                                     void* /*arg*/) {
    itsErrors = errors;
    guarded(this, [&] {
        RMACInvokeClassActionRequestV1 request(kPeerDomainClass, "TestNetConnectivity", nullptr, 0,
                                               itsInput);
        submit(session, &request, this);
    });
}

int TestConnectivityOp::handleCallback(RMACResponseBaseV1* response) {
    guarded(this, [&] {
        const mc_class_action_rsp_2_t* a =
            checkedAnswer(response, "TestConnectivityOp::handleCallback");
        const qv_value_t* v = element(answerData(a, 0), 0, QV_UINT32);
        // A missing or wrongly typed value counts as no connectivity. The state still becomes
        // done: the state says the question was answered, itsStatus what the answer was.
        itsStatus = v != nullptr && v->val_uint32 != 0 ? 1 : 0;
        setState(TARGET_DONE);
    });
    return 0;
}

// ------------------------------------------------------------- GetDomainState

GetDomainStateOp::GetDomainStateOp(const char* name, uint64_t nodeId, const char* const* addresses,
                                   unsigned count)
    : VIZTargetInfo(name, nodeId, addresses, count) {}

void GetDomainStateOp::doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors,
                                   void* /*arg*/) {
    itsErrors = errors;
    guarded(this, [&] {
        RMACInvokeClassActionRequestV1 request(kPeerDomainClass, "GetDomainState", nullptr, 0, 1u,
                                               QV_UINT32, 0);
        submit(session, &request, this);
    });
}

int GetDomainStateOp::handleCallback(RMACResponseBaseV1* response) {
    guarded(this, [&] {
        const mc_class_action_rsp_2_t* a = classActionAnswer(response);
        if (a->mc_error.mc_errnum != 0)
            CFDException("GetDomainStateOp::handleCallback", __LINE__, __FILE__, 40, 102, getName(),
                         errorText(&a->mc_error));
        for (uint32_t i = 0; i < a->mc_count; ++i) {
            const qv_structured_data_t* sd = answerData(a, i);
            const qv_value_t* result = element(sd, 0, QV_UINT32);
            const qv_value_t* state = element(sd, 1, QV_UINT32);
            // Records that lack the two leading values or carry a nonzero result are passed over.
            // The first usable one ends the loop, even when its state brings no further details.
            if (result == nullptr || state == nullptr || result->val_uint32 != 0) continue;
            itsResultCode = 0;
            itsOpState = state->val_uint32;
            // Online, stuck online or pending online: the domain's state.
            const qv_value_t* v[7];
            // For states 1, 4 and 5 the details sit in elements 2 to 8, so v[0] is element 2 and
            // v[6] element 8. They are taken as a whole: if one is missing or mistyped, itsFound
            // is not set, though itsOpState already holds the state.
            if ((itsOpState == 1 || itsOpState == 4 || itsOpState == 5) &&
                elements(sd, 2,
                         {QV_RSRC_HANDLE_PTR, QV_UINT64, QV_UINT32, QV_UINT32, QV_UINT32, QV_UINT32,
                          QV_UINT64},
                         v) &&
                v[0]->ptr_rsrc_handle != nullptr) {
                // The handle is copied by value, since the pointer leads into the answer.
                itsHandle = *v[0]->ptr_rsrc_handle;
                itsConfigVersion = v[1]->val_uint64;
                itsOpQuorumState = v[2]->val_uint32;
                itsNodeCount = v[3]->val_uint32;
                itsCritRsrcState = v[4]->val_uint32;
                itsMinNodeNumber = v[5]->val_uint32;
                itsNodeId = v[6]->val_uint64;
                itsFound = true;
            }
            break;
        }
        setState(TARGET_DONE);
    });
    return 0;
}

// ---------------------------------------------------------------- HarvestInfo

HarvestInfo::HarvestInfo(const char* name) : VIZTargetInfo(name, 0, nullptr, 0) {}

HarvestInfo::~HarvestInfo() {
    for (uint32_t i = 0; i < itsNetIfCount; ++i) freeNetIfInfo(itsNetIfs[i]);
    std::free(itsNetIfs);
    std::free(itsPublicKey);
    std::free(itsNodeNames);
    std::free(itsVersion);
}

void HarvestInfo::setResourceHandle(const qv_resource_handle_t* handle) {
    std::memcpy(&itsHandle, handle, sizeof itsHandle);
}

void HarvestInfo::setNodeNames(char** names, int n) {
    // The old block goes first and the pointer is cleared, so that a failed allocation below, or a
    // list without usable names, leaves no names instead of a freed pointer.
    std::free(itsNodeNames);
    itsNodeNames = nullptr;
    uint32_t count = 0;
    size_t textBytes = 0;
    for (int i = 0; i < n; ++i)
        if (names[i] != nullptr && names[i][0] != '\0') {
            ++count;
            textBytes += std::strlen(names[i]) + 1;
        }
    if (count == 0) return;
    // The array and its texts share one block, so a single free releases both. The names "a", ""
    // and "bcd" give a count of 2 and 2 + 4 = 6 bytes of text behind the two element slots. Both
    // loops must skip the same names, or the copy would outgrow what was counted.
    const size_t head = offsetof(qv_array_t, elements) + count * sizeof(qv_value_t);
    auto* block = static_cast<qv_array_t*>(std::calloc(1, head + textBytes));
    if (block == nullptr)
        throw telk_rmf::RMOperError("HarvestInfo::setNodeNames", __LINE__, __FILE__, "malloc", 0);
    char* text = reinterpret_cast<char*>(block) + head;
    block->element_count = count;
    uint32_t k = 0;
    for (int i = 0; i < n; ++i) {
        if (names[i] == nullptr || names[i][0] == '\0') continue;
        const size_t len = std::strlen(names[i]) + 1;
        std::memcpy(text, names[i], len);
        block->elements[k++].ptr_char = text;
        text += len;
    }
    itsNodeNames = block;
}

NetIfInfo* HarvestInfo::getNetIfInfo(uint32_t i) {
    return i < itsNetIfCount ? itsNetIfs[i] : nullptr;
}

NetIfInfo* HarvestInfo::getAndForgetNetIfInfo(uint32_t i) {
    // Ownership passes to the caller and the slot becomes null, while the count and the other
    // indexes stay as they are. Code that walks the array must therefore expect null slots. The
    // record's link is cut so that it leaves as a single record.
    if (i >= itsNetIfCount) return nullptr;
    NetIfInfo* r = itsNetIfs[i];
    itsNetIfs[i] = nullptr;
    if (r != nullptr) r->next = nullptr;
    return r;
}

void HarvestInfo::addNetworkInterface(NetIfInfo* record) {
    // The array grows to 8, 16, 32 and so on. This method owns the record from the call on, so a
    // failed realloc frees it before throwing; the old array is still valid then and stays in
    // place.
    if (itsNetIfCount == itsNetIfCapacity) {
        const uint32_t capacity = itsNetIfCapacity == 0 ? 8 : itsNetIfCapacity * 2;
        auto* grown =
            static_cast<NetIfInfo**>(std::realloc(itsNetIfs, capacity * sizeof(NetIfInfo*)));
        if (grown == nullptr) {
            freeNetIfInfo(record);
            throw telk_rmf::RMOperError("HarvestInfo::addNetworkInterface", __LINE__, __FILE__,
                                        "realloc", 0);
        }
        std::memset(grown + itsNetIfCount, 0, (capacity - itsNetIfCount) * sizeof(NetIfInfo*));
        itsNetIfs = grown;
        itsNetIfCapacity = capacity;
    }
    record->next = nullptr;
    // The interface whose address was reached goes to index 0, and the others follow in order of
    // arrival. With three records held, slots 0 to 2 move to 1 to 3; the growth step above
    // guarantees the free slot this needs.
    if ((record->heartbeatActive & kHbReachedAddress) != 0) {
        std::memmove(itsNetIfs + 1, itsNetIfs, itsNetIfCount * sizeof(NetIfInfo*));
        itsNetIfs[0] = record;
    } else {
        itsNetIfs[itsNetIfCount] = record;
    }
    ++itsNetIfCount;
}

void HarvestInfo::addNetworkInterface(const char* name, uint32_t variety, const char* ipAddress,
                                      const char* subnetMask, uint64_t nodeId,
                                      const qv_resource_handle_t* handle, const char* dstAddress,
                                      const char* deviceName, uint32_t flags,
                                      uint32_t deviceSubType, int32_t logicalId,
                                      uint32_t networkId) {
    char subnet[kSubnetTextSize] = "";
    // A subnet that cannot be computed, for instance for want of a usable mask, is stored as empty
    // text and does not stop the interface from being recorded.
    if (computeSubnetId(ipAddress, subnetMask, subnet) != 0) subnet[0] = '\0';
    uint32_t hb = 1;
    // This node decides for itself which interface was reached, by comparing the address text with
    // address 0 of the target. Of the remote flags just the interface-down bit is taken over, so
    // the other node cannot mark an interface as reached.
    const char* reached = getIpAddr(0);
    if (reached != nullptr && ipAddress != nullptr && std::strcmp(reached, ipAddress) == 0)
        hb |= kHbReachedAddress;
    hb |= flags & kHbInterfaceDown;
    addNetworkInterface(allocNetIfInfo(name, 1, handle, nodeId, variety, ipAddress, subnetMask,
                                       subnet, dstAddress, deviceName, nullptr, hb, deviceSubType,
                                       logicalId, networkId));
}

int HarvestInfo::compare(HarvestInfo* other) {
    // For the same node id the result is 1 when both hold equally many interfaces and each address
    // of the other is found here, otherwise -1. A slot emptied by getAndForgetNetIfInfo on the
    // other side gives -1, so compare before records are handed out.
    if (getNodeId() == other->getNodeId()) {
        if (itsNetIfCount != other->itsNetIfCount) return -1;
        for (uint32_t j = 0; j < other->itsNetIfCount; ++j) {
            const NetIfInfo* theirs = other->itsNetIfs[j];
            if (theirs == nullptr || theirs->ipAddress == nullptr) return -1;
            bool found = false;
            for (uint32_t i = 0; i < itsNetIfCount && !found; ++i)
                found = itsNetIfs[i] != nullptr && itsNetIfs[i]->ipAddress != nullptr &&
                        std::strcmp(itsNetIfs[i]->ipAddress, theirs->ipAddress) == 0;
            if (!found) return -1;
        }
        return 1;
    }
    // For two different nodes a shared address is a conflict. The result is 100 plus the index of
    // this node's interface, so a clash on its third one returns 102 and getNetIfInfo(2) finds it;
    // 0 means no address in common. Slots without an address are skipped.
    for (uint32_t j = 0; j < other->itsNetIfCount; ++j) {
        const NetIfInfo* theirs = other->itsNetIfs[j];
        if (theirs == nullptr || theirs->ipAddress == nullptr) continue;
        for (uint32_t i = 0; i < itsNetIfCount; ++i)
            if (itsNetIfs[i] != nullptr && itsNetIfs[i]->ipAddress != nullptr &&
                std::strcmp(itsNetIfs[i]->ipAddress, theirs->ipAddress) == 0)
                return 100 + static_cast<int>(i);
    }
    return 0;
}

void HarvestInfo::doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors, void* arg) {
    itsErrors = errors;
    guarded(this, [&] {
        const auto* args = static_cast<const HarvestOpArgs*>(arg);
        if (args == nullptr)
            throw telk_rmf::RMOperError("HarvestInfo::doOperation", __LINE__, __FILE__,
                                        "HarvestOpArgs", 0);
        // Stored before the request goes out, because handleCallback has just this field to tell
        // which of the three answers it is reading.
        itsOperation = args->operation;
        const char* version = args->activeVersion != nullptr ? args->activeVersion : "";
        std::unique_ptr<RMACInvokeClassActionRequestV1> request;
        switch (args->operation) {
            case kHarvestOpHarvest:
                request = std::make_unique<RMACInvokeClassActionRequestV1>(
                    kPeerDomainClass, "Harvest", nullptr, 0, 6u, QV_UINT32, 1, QV_CHAR_PTR,
                    args->domainName, QV_RSRC_HANDLE_PTR, args->domainHandle, QV_UINT32,
                    static_cast<int>(args->tsPort), QV_UINT32, static_cast<int>(args->gsPort),
                    QV_UINT32, static_cast<int>(args->vizPort));
                break;
            case kHarvestOpSeed:
                request = std::make_unique<RMACInvokeClassActionRequestV1>(
                    kPeerDomainClass, "InitConfig", nullptr, 0, 9u, QV_CHAR_PTR, args->domainName,
                    QV_RSRC_HANDLE_PTR, args->domainHandle, QV_UINT32,
                    static_cast<int>(itsNodeNumber), QV_CHAR_PTR, version, QV_UINT32,
                    static_cast<int>(args->mixedVersions), QV_UINT32,
                    static_cast<int>(args->tsPort), QV_UINT32, static_cast<int>(args->gsPort),
                    QV_UINT32, static_cast<int>(args->vizPort), QV_BINARY_PTR, args->configData);
                break;
            case kHarvestOpRemove:
                request = std::make_unique<RMACInvokeClassActionRequestV1>(
                    kPeerDomainClass, "RemoveConfig", nullptr, 0, 2u, QV_CHAR_PTR, args->domainName,
                    QV_RSRC_HANDLE_PTR, args->domainHandle);
                break;
            default:
                throw telk_rmf::RMOperError("HarvestInfo::doOperation", __LINE__, __FILE__,
                                            "HarvestOpArgs", static_cast<int>(args->operation));
        }
        // Just a new harvest resets these marks. Seeding and removing leave them, so what was
        // harvested earlier still counts as valid.
        if (itsOperation == kHarvestOpHarvest) itsHarvested = itsNodeRead = false;
        submit(session, request.get(), this);
    });
}

void HarvestInfo::readHarvest(const mc_class_action_rsp_2_t* a) {
    for (uint32_t i = 0; i < a->mc_count; ++i) {
        const qv_structured_data_t* sd = answerData(a, i);
        const qv_value_t* kind = element(sd, 0, QV_UINT32);
        if (kind == nullptr) continue;
        // A node record needs its id and handle, while the version (element 3) and the key
        // (element 4) may be missing. A record with unusable id or handle is skipped, and unless
        // another node record follows, the check after the loop refuses the answer.
        if (kind->val_uint32 == 2 && sd->element_count > 2) {
            const qv_value_t* id = element(sd, 1, QV_UINT64);
            const qv_value_t* rh = element(sd, 2, QV_RSRC_HANDLE_PTR);
            if (id == nullptr || rh == nullptr || rh->ptr_rsrc_handle == nullptr) continue;
            setNodeId(id->val_uint64);
            setResourceHandle(rh->ptr_rsrc_handle);
            // The earlier text is dropped and the pointer cleared before the new one is checked,
            // so a refused version leaves null behind and the destructor has nothing to free
            // twice. The key below is handled the same way.
            std::free(itsVersion);
            itsVersion = nullptr;
            const qv_value_t* version = element(sd, 3, QV_CHAR_PTR);
            if (version != nullptr && version->ptr_char != nullptr &&
                version->ptr_char[0] != '\0') {
                // Every node must read the version as the same number.
                if (!isValidVersionText(version->ptr_char))
                    CFDException("HarvestInfo::readHarvest", __LINE__, __FILE__, 4, 10);
                itsVersion = copyText(version->ptr_char, "HarvestInfo::readHarvest");
            }
            std::free(itsPublicKey);
            itsPublicKey = nullptr;
            const qv_value_t* key = element(sd, 4, QV_BINARY_PTR);
            if (key != nullptr && key->ptr_binary != nullptr && key->ptr_binary->length > 0)
                itsPublicKey = copyHarvestedKey(key->ptr_binary, "HarvestInfo::readHarvest");
            itsNodeRead = true;
        } else if (kind->val_uint32 == 1 && sd->element_count > 9) {
            // name, address, mask, node id, handle, variety, far end, device,
            // the remote flags
            const qv_value_t* v[9];
            // Elements 1 to 9 go to v[0] to v[8], so the node id in v[3] is element 4 of the
            // record. A mistyped element skips the whole record, whereas a well-typed but invalid
            // name or address further down fails the harvest.
            if (!elements(sd, 1,
                          {QV_CHAR_PTR, QV_CHAR_PTR, QV_CHAR_PTR, QV_UINT64, QV_RSRC_HANDLE_PTR,
                           QV_UINT32, QV_CHAR_PTR, QV_CHAR_PTR, QV_UINT32},
                          v) ||
                v[4]->ptr_rsrc_handle == nullptr)
                continue;
            const qv_value_t *name = v[0], *address = v[1], *mask = v[2], *id = v[3], *rh = v[4],
                             *variety = v[5], *dst = v[6], *device = v[7], *flags = v[8];
            // The names and addresses reach the topology files and the
            // trusted host list: one this daemon would not write is the
            // node's problem, named by its text.
            const char* bad = nullptr;
            if (name->ptr_char == nullptr || !isValidInterfaceName(name->ptr_char))
                bad = name->ptr_char != nullptr ? name->ptr_char : "";
            else if (address->ptr_char == nullptr ||
                     !isValidName(NameKind::Address, address->ptr_char))
                bad = address->ptr_char != nullptr ? address->ptr_char : "";
            else if (!optionalAddress(mask->ptr_char))
                bad = mask->ptr_char;
            else if (!optionalAddress(dst->ptr_char))
                bad = dst->ptr_char;
            if (bad != nullptr)
                CFDException("HarvestInfo::readHarvest", __LINE__, __FILE__, 23, 43, bad);
            uint32_t subType = 0;
            int32_t logicalId = -1;
            uint32_t networkId = 0;
            const qv_value_t* fabric[3];
            // The three fabric values are elements 10 to 12 and optional as a group. A shorter
            // record, or one with another type among them, keeps the defaults 0, -1 and 0, and the
            // interface is still added.
            if (sd->element_count > 12 &&
                elements(sd, 10, {QV_UINT32, QV_INT32, QV_UINT32}, fabric)) {
                subType = fabric[0]->val_uint32;
                logicalId = fabric[1]->val_int32;
                networkId = fabric[2]->val_uint32;
            }
            addNetworkInterface(name->ptr_char, variety->val_uint32, address->ptr_char,
                                mask->ptr_char, id->val_uint64, rh->ptr_rsrc_handle, dst->ptr_char,
                                device->ptr_char, flags->val_uint32, subType, logicalId, networkId);
        }
    }
    // Without its node record, which comes first, the node has no id,
    // handle or key to be defined with.
    if (!itsNodeRead) CFDException("HarvestInfo::readHarvest", __LINE__, __FILE__, 4, 10);
    // A node answers for its own interfaces only: a record of another
    // node's id would be defined as that node's, beside or in place of its
    // own interface of that name.
    for (uint32_t i = 0; i < itsNetIfCount; ++i)
        if (itsNetIfs[i] != nullptr && itsNetIfs[i]->nodeId != getNodeId())
            CFDException("HarvestInfo::readHarvest", __LINE__, __FILE__, 4, 10);
}

int HarvestInfo::handleCallback(RMACResponseBaseV1* response) {
    guarded(this, [&] {
        const mc_class_action_rsp_2_t* a = classActionAnswer(response);
        switch (itsOperation) {
            case kHarvestOpHarvest:
                if (a->mc_error.mc_errnum != 0) {
                    // A failed harvest both disables the target and clears itsHarvested, whether
                    // the node answered an error or its records did not pass readHarvest. The
                    // original exception then goes on to be recorded under this target's name.
                    disable();
                    itsHarvested = false;
                    raiseAnswerError("HarvestInfo::handleCallback",
                                     const_cast<mc_errnum_t*>(&a->mc_error));
                }
                try {
                    readHarvest(a);
                } catch (...) {
                    disable();
                    itsHarvested = false;
                    throw;
                }
                // Set after readHarvest has accepted the whole answer. Interfaces added before a
                // later record was refused may still be in the array, so this flag and not the
                // interface count tells whether the data may be used.
                itsHarvested = true;
                break;
            case kHarvestOpSeed:
                if (a->mc_error.mc_errnum != 0) {
                    disable();
                    itsSeeded = false;
                    raiseAnswerError("HarvestInfo::handleCallback",
                                     const_cast<mc_errnum_t*>(&a->mc_error));
                }
                itsSeeded = true;
                break;
            default:
                // The remaining operation is the removal, since doOperation refuses unknown ones.
                // An error leaves the target enabled and itsSeeded unchanged, because the node may
                // still hold the configuration; a good answer clears the flag.
                if (a->mc_error.mc_errnum != 0)
                    raiseAnswerError("HarvestInfo::handleCallback",
                                     const_cast<mc_errnum_t*>(&a->mc_error));
                itsSeeded = false;
        }
        setState(TARGET_DONE);
    });
    return 0;
}

// ----------------------------------------------------------------- HarvestKey

HarvestKey::HarvestKey(const char* name, unsigned int index)
    : VIZTargetInfo(name, 0, &name, 1), itsIndex(index) {}

HarvestKey::~HarvestKey() { std::free(itsPublicKey); }

void HarvestKey::doOperation(RMACSessionV1* session, telk_rmf::RMErrorList* errors, void* /*arg*/) {
    itsErrors = errors;
    guarded(this, [&] {
        // A writable local array, since the request takes its attribute names as char pointers. It
        // lives until submit has returned.
        char attr[] = "PublicKeyBinary";
        char* names[] = {attr};
        RMACQueryPersistentResAttrsRequestV1 request(kHostPublicClass, names, 1);
        submit(session, &request, this);
    });
}

int HarvestKey::handleCallback(RMACResponseBaseV1* response) {
    guarded(this, [&] {
        auto* r = dynamic_cast<RMACQueryResourcesResponseV1*>(response);
        const mc_query_rsp_t* q = r != nullptr ? r->getResourceQuery() : nullptr;
        if (q == nullptr)
            throw telk_rmf::RMOperError("HarvestKey::handleCallback", __LINE__, __FILE__,
                                        "mc_query_p_select", 0);
        if (q->mc_error.mc_errnum != 0)
            raiseAnswerError("HarvestKey::handleCallback", const_cast<mc_errnum_t*>(&q->mc_error));
        // The first key found stays: a node answers for its own key.
        if (itsPublicKey == nullptr && q->mc_attrs != nullptr && q->mc_attr_count > 0) {
            // One attribute was asked for, so just the first is examined, and its name, type and
            // length must fit before it is copied. Without a usable key the operation still ends
            // as done with no key stored, so done alone does not prove that there is one.
            const mc_attribute_t& at = q->mc_attrs[0];
            if (at.mc_at_name != nullptr && std::strcmp(at.mc_at_name, kPublicKeyAttr) == 0 &&
                at.mc_at_dtype == QV_BINARY_PTR && at.mc_at_value.ptr_binary != nullptr &&
                at.mc_at_value.ptr_binary->length > 0)
                itsPublicKey =
                    copyHarvestedKey(at.mc_at_value.ptr_binary, "HarvestKey::handleCallback");
        }
        setState(TARGET_DONE);
    });
    return 0;
}

// ------------------------------------------------ ConfigCoordinationCallback

ConfigCoordinationCallback::~ConfigCoordinationCallback() { setError(nullptr); }

void ConfigCoordinationCallback::setError(cu_error_t* error) {
    // The object takes over the error passed in and releases the one it held. The destructor uses
    // this with null to drop the last one.
    if (itsError != nullptr) cu_rel_error_1(itsError);
    itsError = error;
}

void ConfigCoordinationCallback::keep(cu_error_t* error) {
    // The first error stays, because later ones tend to be consequences. The argument is taken
    // over in both cases: a surplus error is released here, so callers must not touch it after the
    // call.
    if (itsError == nullptr)
        itsError = error;
    else if (error != nullptr)
        cu_rel_error_1(error);
}

int ConfigCoordinationCallback::handleCallback(RMACResponseBaseV1* response) {
    // Unlike the operations above, this callback does not throw for a bad answer. The outcome is
    // left in itsStatus, 1 for agreement and 0 for refusal or failure, with the reason in
    // itsError.
    auto* r = dynamic_cast<RMACClassActionResponseV1*>(response);
    const mc_class_action_rsp_2_t* a = r != nullptr ? r->getClassAction() : nullptr;
    if (a == nullptr) {
        itsStatus = 0;
        keep(pkg_error(25, 55, "ConfigCoordinationCallback::handleCallback", __LINE__, __FILE__,
                       nullptr, -1));
        return 0;
    }
    if (a->mc_error.mc_errnum != 0) {
        itsStatus = 0;
        // Tested before mapping, so that no error block is made just to be thrown away when an
        // earlier error is already held.
        if (itsError == nullptr)
            itsError = telk_rmf::RMMapRspToError(const_cast<mc_errnum_t*>(&a->mc_error),
                                                 telk_rmf::RMRspMap, telk_rmf::RMRspMapSize, 1);
        return 0;
    }
    const qv_structured_data_t* sd = answerData(a, 0);
    // An answer with neither error nor data counts as agreement. Data whose first element is no
    // uint32 is a malformed reply instead, and is reported below with -1 in place of a code.
    if (sd == nullptr) {
        itsStatus = 1;
        return 0;
    }
    const qv_value_t* code = element(sd, 0, QV_UINT32);
    if (code == nullptr) {
        itsStatus = 0;
        keep(pkg_error(25, 55, "ConfigCoordinationCallback::handleCallback", __LINE__, __FILE__,
                       nullptr, -1));
        return 0;
    }
    if (code->val_uint32 == 1) {
        itsStatus = 1;
        return 0;
    }
    itsStatus = 0;
    // Code 0 is a refusal with a reason: the class name and the node's text go into message 54.
    // When the text element is missing no error is added, and the status alone shows the refusal.
    if (code->val_uint32 == 0) {
        const qv_value_t* text = element(sd, 1, QV_CHAR_PTR);
        if (text != nullptr && itsError == nullptr)
            itsError =
                pkg_error(25, 54, "ConfigCoordinationCallback::handleCallback", __LINE__, __FILE__,
                          nullptr, a->mc_class_name != nullptr ? a->mc_class_name : "",
                          text->ptr_char != nullptr ? text->ptr_char : "");
        return 0;
    }
    // An unknown code is a failure and is named in the message: a reply of 7 gives status 0 and
    // message 55 with 7.
    keep(pkg_error(25, 55, "ConfigCoordinationCallback::handleCallback", __LINE__, __FILE__,
                   nullptr, static_cast<int>(code->val_uint32)));
    return 0;
}
