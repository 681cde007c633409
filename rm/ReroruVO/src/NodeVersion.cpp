// The product version each node records of itself in "Zyb.PeerNode": the
// scheduled update of the local node's record, the class action
// UpdateTelkVersion through which the group leader records it, and the
// compatibility of a joining node's version.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <string>
#include <thread>

#include "ClassAttrOps.h"
#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "NetworkInterfaceRccp.h"
#include "PeerNodeRccp.h"
#include "Propagation.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "nodeutil/cu_ext.h"
#include "qv/timescale.h"
#include "rmac/RMACRequests.h"
#include "rmac/RMACResponses.h"
#include "rmac/RMACSession.h"
#include "rmac/RMACTrace.h"
#include "rmf/RMErrors.h"
#include "rmf/RMResponse.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMVerUpd.h"

namespace {

const char kFile[] = "rm/ReroruVO/NodeVersion";
// A domain at or below it takes a node's own record of its version.
constexpr uint32_t kDirectUpdateVersion = 0x0202FFFF;
// One value serves as both the delay before the next attempt and, through kAnswerSeconds, the wait
// for the leader's answer.
constexpr int kRetrySeconds = 10;
// The leader's answer comes within a second or two; one retry period
// without it counts the attempt as failed, so the schedule goes on.
constexpr int kAnswerSeconds = kRetrySeconds;

// The scheduler hands back the plain pointer given to addOperation, so that pointer must have been
// passed as a PeerNodeRccp, as schedVersionUpd does with this.
void stubVersionUpd(void* rccp) { static_cast<PeerNodeRccp*>(rccp)->doVersionUpd(); }

// Gives an empty text when the version cannot be read. checkUpdateVersionInput refuses an empty
// text, so sent to the leader it ends in an error and not in a record.
std::string installedVersion() {
    char text[64] = "";
    if (cu_get_version_1(text, sizeof text) != 0) text[0] = '\0';
    return text;
}

void traceError(const char* where, std::exception& ex) {
    if (pTrace) pTrace->recordFmtString(kCfdErrors, 1, kTrcText, "%s: %s", where, ex.what());
}

}  // namespace

// Adds the delay to a copy of now. A single carry is enough only while microseconds stays below
// one million, which the caller ensures by splitting off whole seconds. For example 5 s 999999000
// ns plus 2 s and 3 us gives 1000002000 ns, carried to 6 s 2000 ns, and then 8 s 2000 ns.
struct timespec versionUpdTime(struct timespec now, int seconds, int microseconds) {
    now.tv_nsec += long(microseconds) * 1000;
    if (now.tv_nsec >= 1000000000L) {
        now.tv_nsec -= 1000000000L;
        ++now.tv_sec;
    }
    now.tv_sec += seconds;
    return now;
}

// The order of the tests matters: the count before any element is read, the type before the union
// member, null before the first character. Elements past the second are ignored. A null result
// means accepted; otherwise the caller owns the error block and releases it.
cu_error_t* checkUpdateVersionInput(const qv_structured_data_t* input) {
    const bool ok = input != nullptr && input->element_count >= 2 &&
                    input->elements[0].data_type == QV_UINT64 &&
                    input->elements[1].data_type == QV_CHAR_PTR &&
                    input->elements[1].value.ptr_char != nullptr &&
                    *input->elements[1].value.ptr_char != '\0' &&
                    isValidVersionText(input->elements[1].value.ptr_char);
    return ok ? nullptr
              : pkg_error(4, 10, "PeerNodeRccp::invokeClassAction", __LINE__, __FILE__, nullptr);
}

// A version equal to or above the committed one passes on the number alone; equivTelkVersions is
// asked only for a lower one. So 0x02030000 against 0x0202FFFF passes at once, while the reverse
// depends on that call.
bool versionCompatible(uint32_t version, uint32_t committed) {
    return version >= committed || equivTelkVersions(version, committed) != 0;
}

// ================================================================ schedule

void PeerNodeRccp::schedVersionUpd(int seconds, int microseconds) {
    // Without a control point or scheduler nothing is scheduled, and the caller is not told.
    telk_rmf::RMSchedule* s = itsRmcp != nullptr ? itsRmcp->getScheduler() : nullptr;
    if (s == nullptr) return;
    if (pTrace) pTrace->recordMultInt32(kCfdInfo, 1, kTrcValues, 2, seconds, microseconds);
    // The delay is scaled as one number and then split again, so that the microsecond part stays
    // below one million for versionUpdTime. Unscaled, 2 s and 500000 us become 2500000 and split
    // back into 2 and 500000.
    const long long us =
        qv::scaled_seconds(double(seconds) + double(microseconds) / 1000000.0).count();
    struct timespec now {};
    getCurrentTime(&now);
    struct timespec when = versionUpdTime(now, int(us / 1000000), int(us % 1000000));
    // An operation still pending is withdrawn first, since storing the new one would overwrite the
    // only handle to it. This comes before the lock is taken because the helper is given the same
    // mutex, which a thread cannot lock twice.
    unschedVersionUpd();
    std::lock_guard<std::mutex> hold(itsVersionLock);
    // Tested under the lock that also covers the store below. Either stopVersionUpd sees the new
    // operation and withdraws it, or the flag is seen here and none is added.
    if (itsVersionClosing) return;
    itsVersionUpdOp = s->addOperation("UpdNodeVersion", stubVersionUpd, this, &when);
}

void PeerNodeRccp::unschedVersionUpd() {
    removeScheduledOp(itsVersionLock, &itsVersionUpdOp,
                      itsRmcp != nullptr ? itsRmcp->getScheduler() : nullptr);
}

// The order is what makes the stop final: the flag bars new operations, then the pending one is
// withdrawn, then a running one is waited for. The inner block gives the lock back before
// unschedVersionUpd needs it.
void PeerNodeRccp::stopVersionUpd() {
    {
        std::lock_guard<std::mutex> hold(itsVersionLock);
        itsVersionClosing = true;
    }
    unschedVersionUpd();
    // A run under way ends first; it schedules no other once closing.
    if (telk_rmf::RMSchedule* s = itsRmcp != nullptr ? itsRmcp->getScheduler() : nullptr)
        s->waitOperation(1, "UpdNodeVersion");
}

// Called from versionCommitted once the local node's record is applied. The separate flag tells a
// recorded empty version from none recorded yet.
void PeerNodeRccp::setLocalVersion(const char* version) {
    std::lock_guard<std::mutex> hold(itsVersionLock);
    itsLocalVersion = version != nullptr ? version : "";
    itsHaveLocalVersion = true;
}

// The text is copied out under the lock, so the caller holds no reference to the shared string. It
// is written even when the result is false.
bool PeerNodeRccp::getLocalVersion(std::string* version) {
    std::lock_guard<std::mutex> hold(itsVersionLock);
    *version = itsLocalVersion;
    return itsHaveLocalVersion;
}

// One scheduled attempt: the version is recorded directly or asked of the leader, and another
// attempt is scheduled until the local node's committed record matches what is installed.
void PeerNodeRccp::doVersionUpd() {
    {
        std::lock_guard<std::mutex> hold(itsVersionLock);
        // The operation has started, so its handle is spent and must not be withdrawn later by
        // unschedVersionUpd.
        itsVersionUpdOp = nullptr;
    }
    bool done = false;
    try {
        ReroruVORmcp* rmcp = itsRmcp;
        CurrentDomain* domain = pCurrentDomain;
        if (domain != nullptr && rmcp != nullptr && haveQuorum(rmcp->getGroupProvider(), 0) != 0) {
            const std::string installed = installedVersion();
            // The bound is inclusive: an active version of 0x0202FFFF still records directly,
            // 0x02030000 goes through the leader.
            if (domain->getTelkActiveVersionNum() <= kDirectUpdateVersion) {
                updateVersion(rmcp->getNodeId(), installed.c_str());
                done = true;
            } else {
                // The element order and types are those checkUpdateVersionInput demands: the node
                // id, then the text.
                SdBlock input(2);
                input.setUint64(0, rmcp->getNodeId());
                input.setText(1, installed.c_str());
                RMACSessionV1 session(RMACTrace::RMAC_TRACE_LEVEL_FYI, nullptr, 0,
                                      MC_SESSION_OPTS_SR_SCOPE);
                RMACInvokeClassActionRequestV1 request("Zyb.PeerNode", "UpdateTelkVersion", nullptr,
                                                       0, input.get());
                UpdVersionCB answer;
                if (pTrace)
                    pTrace->recordFmtString(kCfdInfo, 1, kTrcText,
                                            "doVersionUpd: %s asked of the leader",
                                            installed.c_str());
                // Each attempt has its session: an answer that comes after
                // the cut arrives on an ended session and is dropped, never
                // taken for a later attempt's.
                // A scaled test run still gives a busy leader two seconds.
                const bool answered = runWithin(
                    std::max<std::chrono::microseconds>(qv::scaled_seconds(kAnswerSeconds),
                                                        std::chrono::seconds(2)),
                    [&] { session.submitRequest(&request, &answer); },
                    [&] { session.endSession(); });
                if (!answered) {
                    if (pTrace)
                        pTrace->recordFmtString(kCfdErrors, 1, kTrcText,
                                                "doVersionUpd: no answer within %d s, cut",
                                                kAnswerSeconds);
                } else if (pTrace) {
                    pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "doVersionUpd: answered");
                }
                if (request.haveError()) {
                    cu_error_t* e = request.getErrorBlock();
                    // A request can be marked failed without carrying an error block, so one is
                    // made to have something to report.
                    if (e == nullptr)
                        e = pkg_error(32, 78, "doVersionUpd", __LINE__, __FILE__, nullptr, "");
                    CFDException("PeerNodeRccp::doVersionUpd", __LINE__, kFile, e);
                }
                if (cu_error_t* e = answer.getError())
                    CFDException("PeerNodeRccp::doVersionUpd", __LINE__, kFile, e);
            }
        } else if (pTrace) {
            pTrace->recordFmtString(kCfdInfo, 1, kTrcText,
                                    "doVersionUpd: no configuration quorum, nothing sent");
        }
    } catch (std::exception& ex) {
        // Caught here so that a failure does not reach the scheduler; done is still false, so the
        // retry below applies.
        traceError("PeerNodeRccp::doVersionUpd", ex);
    }
    // An answer from the leader is not taken as proof. Only the committed record counts, so with
    // 10 s to the next attempt the schedule goes on until versionCommitted has stored a text equal
    // to the installed one. The same test covers a missing quorum, a cut request and an exception.
    if (!done) {
        std::string recorded;
        if (!getLocalVersion(&recorded) || recorded != installedVersion())
            schedVersionUpd(kRetrySeconds, 0);
    }
}

// Used by both the direct path and the leader's class action. It does not touch the local version,
// which changes only when the update is committed.
void PeerNodeRccp::updateVersion(uint64_t nodeId, const char* version) {
    if (pTrace)
        pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "updateVersion 0x%llx %s",
                                static_cast<unsigned long long>(nodeId), version);
    PeerNodeRcp* rcp = findRcpByNodeId(nodeId);
    // An unknown node id ends here without an error and without a message.
    if (rcp == nullptr) return;
    rm_attribute_value_t value{};
    value.rm_attribute_id = viz_attribute_id_t(kPnrTelkVersion);
    value.rm_data_type = QV_CHAR_PTR;
    value.rm_value.ptr_char = const_cast<char*>(version);
    // The control point is looked up beforehand because the callback runs under the journal's lock
    // and may wait for nothing. The value borrows the caller's text, which must stay valid until
    // this call returns.
    sendRecordedUpdate(
        [&](telk_rmf::RMVerUpd* verUpd) {
            verUpd->chgResource(kObjectPeerNode,
                                const_cast<qv_resource_handle_t*>(rcp->getResourceHandle()), &value,
                                1, nullptr);
        },
        UpdateConfigRequest_NoTopology);
}

int PeerNodeRccp::isVersionCompat(uint32_t version) {
    return versionCompatible(version, itsCommittedVersionNum) ? 1 : 0;
}

// ================================================================ class action

void PeerNodeRccp::invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                                     qv_structured_data_t* input) {
    // Action 0 is the only one handled; any other id gets an error, and the response is still
    // completed.
    if (actionId != 0) {
        cu_error_t* e = commonError(0x1000E, "PeerNodeRccp::invokeClassAction", __LINE__);
        resp->actionErrorResponse(actionId, e);
        cu_rel_error_1(e);
        resp->responseComplete();
        return;
    }
    updateVersionAction(actionId, input, resp);
}

void PeerNodeRccp::updateVersionAction(int actionId, qv_structured_data_t* input,
                                       telk_rmf::RMActionResponse* resp) {
    cu_error_t* error = checkUpdateVersionInput(input);
    // Input errors take precedence over a missing quorum. The null tests stand before haveQuorum
    // because it needs the group provider.
    if (error == nullptr && (pCurrentDomain == nullptr || itsRmcp == nullptr ||
                             haveQuorum(itsRmcp->getGroupProvider(), 0) == 0))
        error = pkg_error(33, 72, "PeerNodeRccp::invokeClassAction", __LINE__, __FILE__, nullptr);
    if (error == nullptr) {
        try {
            updateVersion(input->elements[0].value.val_uint64, input->elements[1].value.ptr_char);
        } catch (std::exception& ex) {
            // Turned into an error block so that the response below is completed on this path too.
            error = telk_rmf::RMMapExceptionToError(ex);
        }
    }
    if (error != nullptr) {
        // The mapping receives the address of the pointer and may change it, so the response and
        // the release both use the pointer as it stands afterwards.
        CFDMapError(-1, &error);
        resp->actionErrorResponse(actionId, error);
        cu_rel_error_1(error);
    }
    resp->responseComplete();
}

// ================================================================ commit

void PeerNodeRcp::versionCommitted(const char* text) {
    const char* version = text != nullptr ? text : "";
    if (CurrentDomain* domain = pCurrentDomain) {
        const char* active = domain->getTelkActiveVersion();
        // The flag is only raised here, never lowered: with "3.2" active, a commit of "3.1" sets
        // it, and a later commit of "3.2" leaves it set.
        if (domain->getMixedVersions() == 0 &&
            std::string(version) != (active != nullptr ? active : ""))
            domain->setMixedVersions(1);
    }
    // Commits for other nodes stop here. Storing their version as the local one would mislead the
    // comparison that ends the retries in doVersionUpd.
    auto* rccp = dynamic_cast<PeerNodeRccp*>(getRccp());
    if (rccp != nullptr && rccp->getPeerRmcp() != nullptr &&
        getNodeId() == rccp->getPeerRmcp()->getNodeId())
        rccp->setLocalVersion(version);
}
