// A "Zyb.PeerNode" resource: its operational state as the group shows the
// node, its monitored dynamic attributes, the persistent attributes of its
// row (get, set and notification), the start, stop and reset of the node,
// where its operations run, and what a committed change of its row brings.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClassAttrOps.h"
#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "NetworkInterfaceRccp.h"
#include "PeerNodeRccp.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "rmf/RMErrorList.h"
#include "rmf/RMErrors.h"
#include "rmf/RMResponse.h"
#include "rmf/RMVerUpd.h"

namespace {

// The state values of attribute OpState. A resource starts at 2, offline, so the first online
// state found for it counts as a change and is reported.
constexpr int kOnline = 1, kOffline = 2, kUnknown = 0, kPendingOnline = 5, kPendingOffline = 6;
// Dynamic attribute ids run from 0 to 2: OpState, ConfigChanged and CritRsrcActive. Start, stop
// and report all bound their ids by this count.
constexpr int kDynAttrs = 3;
// Compared with the domain's active version number. Below it the node states are not consulted and
// a node is not asked to serve its own events.
constexpr uint32_t kMembershipVersion = 0x0203000A;
// Includes the terminating zero that snprintf writes, so a payload has at most 511 bytes.
constexpr size_t kPayloadBuffer = 512;
// The highest method a set accepts; 0 is accepted as well and leaves the node with the method of
// its class.
constexpr int kMaxCritRsrcProtMethod = 6;

// The error of an exception as this daemon answers it.
cu_error_t* errorOf(std::exception& ex) {
    cu_error_t* e = telk_rmf::RMMapExceptionToError(ex);
    // Takes the address of the pointer, so what is returned is whatever `e` holds after this call.
    // The caller owns the result and releases it once it has been answered.
    CFDMapError(-1, &e);
    return e;
}

// The value-specific checks of a set, after the id, type and read-only
// checks: the node-name rules for Name (so that the stop payload always
// fits), the active version and the range for CritRsrcProtMethod.
cu_error_t* checkSetValue(const rm_attribute_value_t& v, const char* where) {
    const int id = int(v.rm_attribute_id);
    if (id == kPnrName && !isValidName(NameKind::Node, v.rm_value.ptr_char))
        return pkg_error(0x1000f, 30, where, __LINE__, __FILE__, nullptr, "Name");
    // Name has no further rule, and neither has another id that came through the earlier checks.
    if (id != kPnrCritRsrcProtMethod) return nullptr;
    CurrentDomain* domain = pCurrentDomain;
    // The version is tested before the range: in a domain that is too old, even a value of 9 gets
    // the version error and not the range error.
    if (domain == nullptr || domain->getTelkActiveVersionNum() < kOpQuorumVersion) {
        // The domain may be absent or its version text null. The message then gets an empty text,
        // because its insert must not be a null string.
        const char* active = domain != nullptr ? domain->getTelkActiveVersion() : nullptr;
        return pkg_error(32, 103, where, __LINE__, __FILE__, nullptr, kOpQuorumVersionText,
                         active != nullptr ? active : "");
    }
    // The value is unsigned, so one upper bound is enough: 0 to 6 pass, 7 is refused.
    if (v.rm_value.val_uint32 > uint32_t(kMaxCritRsrcProtMethod))
        return pkg_error(39, 90, where, __LINE__, __FILE__, nullptr);
    return nullptr;
}

}  // namespace

// Works from its arguments alone. Host membership outranks everything else; the group's own
// membership comes next, and the state held so far decides only when the host is up but the node
// is not a member. A node that stops goes 1, then 6 when its membership ends, then 2 when its host
// leaves. When the host returns it goes to 5, and to 1 once it is a member with its hub connected.
int peerNodeOpState(int current, bool hostMember, bool member, bool vizConnected, uint32_t active) {
    if (!hostMember) return kOffline;
    // Older domains keep no membership of their own in the node states.
    if (active < kMembershipVersion) return kOnline;
    // A member whose hub is not connected yet counts as still starting, even if it was online
    // before.
    if (member) return vizConnected ? kOnline : kPendingOnline;
    // Leaving the group while the host stays up means stopping. Pending offline maps to itself, so
    // repeated evaluations do not turn a stopping node into a starting one.
    if (current == kOnline || current == kPendingOffline) return kPendingOffline;
    if (current == kOffline || current == kPendingOnline) return kPendingOnline;
    // Reached from state 0 or a value outside the five; such a node stays unknown until its
    // membership or its host changes.
    return kUnknown;
}

// Node 7 named "nodeA" gives the 7 bytes "7-nodeA". A null name leaves just the number and the
// dash. `out` is written only on success.
bool stopNodePayload(uint32_t nodeNumber, const char* name, std::string* out) {
    char buffer[kPayloadBuffer];
    const int n =
        std::snprintf(buffer, sizeof buffer, "%d-%s", int(nodeNumber), name != nullptr ? name : "");
    // snprintf returns the length the full text needs, not what it stored. A result of 511
    // therefore fits, while 512 means the last character was cut off; a negative result is a
    // formatting error.
    if (n < 0 || size_t(n) >= sizeof buffer) return false;
    out->assign(buffer, size_t(n));
    return true;
}

// Collects the group's view of the node and lets peerNodeOpState judge it. Without a group
// provider there is no view at all, and the node counts as offline.
void PeerNodeRcp::updateOpState() {
    ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
    int state = kOffline;
    if (provider != nullptr) {
        const int node = int(itsNodeNumber);
        CurrentDomain* domain = pCurrentDomain;
        const bool host = provider->testHostMembership(node) != 0;
        const bool member = provider->testMembership(node) != 0;
        const bool connected = provider->testVIZConnected(node) != 0;
        // The present state goes in as well, since the pending states depend on it. Outside a
        // domain the version is passed as 0, which is below kMembershipVersion, so host membership
        // alone then decides between online and offline.
        state = peerNodeOpState(itsOpState, host, member, connected,
                                domain != nullptr ? domain->getTelkActiveVersionNum() : 0);
        if (pTrace)
            pTrace->recordMultInt32(kCfdInfo, 1, kTrcValues, 5, int(itsOpState), int(host),
                                    int(member), int(connected), state);
    }
    setOpState(state);
}

void PeerNodeRcp::setOpState(int state) {
    if (pTrace) pTrace->recordInt32(kCfdInfo, 1, kTrcValues, state);
    // The exchange stores and compares in one step, so when two threads bring the same new state
    // only one of them goes on to report it.
    if (itsOpState.exchange(state) == state) return;
    int id = 0;
    // No request is being answered here, hence the null response. The change is reported before
    // the monitoring moves to the other node.
    reportDynAttributeValues(&id, 1, nullptr);
    if (state == kOnline) moveMonitoring();
}

void PeerNodeRcp::moveMonitoring() {
    // The local node already serves its own events, so there is nothing to hand over.
    if (pRmcp == nullptr || itsNodeId == pRmcp->getNodeId()) return;
    // The node serves its own resource's events from now on.
    if (isBoundTo() && (testMonitoringFlag(0) || testMonitoringFlag(1)))
        getRccp()->notifyResourceMoved(const_cast<qv_resource_handle_t*>(getResourceHandle()),
                                       itsNodeId);
    // Done whether or not the node's own resource is monitored, because its interfaces are
    // resources of another class with monitoring of their own.
    if (NetworkInterfaceRccp* interfaces = pNetIfClass)
        interfaces->moveAllMonitoringForNode(itsNodeId);
}

// The local node's answer comes straight from the domain object; for another node the group
// provider's record is used. Either way the result is reduced to 0 or 1, and a missing domain or
// provider gives 0.
uint32_t PeerNodeRcp::getCritRsrcState() {
    if (pRmcp != nullptr && itsNodeId == pRmcp->getNodeId()) {
        CurrentDomain* domain = pCurrentDomain;
        return domain != nullptr && domain->hasCritRsrc() != 0 ? 1 : 0;
    }
    ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
    return provider != nullptr && provider->testCritRsrcActive(int(itsNodeNumber)) != 0 ? 1 : 0;
}

// Unlike setOpState this compares nothing, so a repeated call reports again even if the value is
// the same.
void PeerNodeRcp::setCritRsrcState(uint32_t) {
    int id = 2;
    reportDynAttributeValues(&id, 1, nullptr);
}

// Each id stands alone: with ids 0, 7 and 2, id 7 gets its own error while 0 and 2 are started and
// answered together by one report. The response is completed once, after all of them, also when no
// id was valid.
void PeerNodeRcp::startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                               rm_monitoring_data_t* data, unsigned int count) {
    std::vector<int> started;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(data[i].rm_attribute_id);
        if (id < 0 || id >= kDynAttrs) {
            cu_error_t* e = commonError(0x10006, "PeerNodeRcp::startMonitoring", __LINE__);
            resp->attributeValueErrorResponse(id, e);
            // The error is released here only after the response has been given it.
            cu_rel_error_1(e);
            continue;
        }
        // The flag is set before the first value is reported, so a change that comes between the
        // two already finds the attribute monitored.
        setMonitoringFlag(id);
        started.push_back(id);
    }
    if (!started.empty()) reportDynAttributeValues(started.data(), unsigned(started.size()), resp);
    resp->responseComplete();
}

// Every id gets an answer in request order, with a null error for success. Stopping an attribute
// that was not started is not an error here.
void PeerNodeRcp::stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                              unsigned int count) {
    for (unsigned int i = 0; i < count; ++i) {
        cu_error_t* e = nullptr;
        if (ids[i] < 0 || ids[i] >= kDynAttrs)
            e = commonError(0x10006, "PeerNodeRcp::stopMonitoring", __LINE__);
        else
            clearMonitoringFlag(ids[i]);
        resp->attributeIdResponse(ids[i], e);
        if (e != nullptr) cu_rel_error_1(e);
    }
    resp->responseComplete();
}

void PeerNodeRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                           telk_rmf::RMAttributeValueResponse* resp) {
    // The function passed in turns an id into its value. Id 1, ConfigChanged, reads as 0 at all
    // times: its report tells that something changed and carries no state. The cast holds because
    // the resource handed over is `this`.
    reportDynUint32(
        this, ids, count, kDynAttrs,
        [](telk_rmf::RMRcp* rcp, int id) {
            auto* n = static_cast<PeerNodeRcp*>(rcp);
            return id == 0 ? uint32_t(n->getOpState()) : id == 1 ? 0u : n->getCritRsrcState();
        },
        resp);
}

void PeerNodeRcp::offline(telk_rmf::RMSimpleResponse* resp, rm_offline_opts_t,
                          qv_structured_data_t* input) {
    // A copy, so that the trace and the payload use the same name even if a rename is committed
    // meanwhile.
    const std::string name = getName();
    if (pTrace)
        pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "PeerNodeRcp::offline %u %s",
                                unsigned(itsNodeNumber), name.c_str());
    // Only the offline state ends here, with success and no message. A node in a pending or
    // unknown state is still sent the request.
    if (itsOpState == kOffline) {
        resp->simpleResponse(nullptr);
        return;
    }
    cu_error_t* error = nullptr;
    try {
        // Force needs exactly one element, of type uint32 and value 1. Any other input, including
        // none, gives an ordinary stop and no error.
        const bool force = input != nullptr && input->element_count == 1 &&
                           input->elements[0].data_type == QV_UINT32 &&
                           input->elements[0].value.val_uint32 == 1;
        std::string payload;
        // A name that passed the name check always fits.
        if (!stopNodePayload(itsNodeNumber, name.c_str(), &payload))
            throw telk_rmf::RMOperError("PeerNodeRcp::offline", __LINE__, __FILE__, "snprintf",
                                        ENAMETOOLONG);
        ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
        if (provider == nullptr)
            throw telk_rmf::RMOperError("PeerNodeRcp::offline", __LINE__, __FILE__,
                                        "getGroupProvider", ENOTCONN);
        // Segment, proposal and payload share this scope, so all three are alive until
        // send_message has returned.
        groupMessage_send_t segment;
        du_di_proposal_info_t proposal;
        provider->setup_send_message_proposal(&proposal, &segment,
                                              force ? StopNodeRequest_Force : StopNodeRequest,
                                              int32_t(payload.size()), payload.data());
        const int rc = provider->send_message(&proposal);
        if (rc != 0)
            throw telk_rmf::RMOperError("PeerNodeRcp::offline", __LINE__, __FILE__, "send_message",
                                        rc);
    } catch (std::exception& ex) {
        error = telk_rmf::RMMapExceptionToError(ex);
        CFDMapError(-1, &error);
    }
    // Success means that the request was sent, not that the node has stopped. The state is left
    // alone here and follows later through updateOpState.
    resp->simpleResponse(error);
    if (error != nullptr) cu_rel_error_1(error);
}

// The caller is answered first, and the two reports follow. The state is stored directly and not
// through setOpState, which would drop a report of an unchanged state; this way both reports are
// made even for a node that is offline already.
void PeerNodeRcp::reset(telk_rmf::RMSimpleResponse* resp, qv_structured_data_t*) {
    resp->simpleResponse(nullptr);
    int id = 0;
    itsOpState = kPendingOffline;
    reportDynAttributeValues(&id, 1, nullptr);
    itsOpState = kOffline;
    reportDynAttributeValues(&id, 1, nullptr);
}

// Membership alone is not enough: a member whose hub is not connected is the pending-online case
// of peerNodeOpState.
bool PeerNodeRcp::isAvailable() {
    ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
    return provider != nullptr && provider->testMembership(int(itsNodeNumber)) != 0 &&
           provider->testVIZConnected(int(itsNodeNumber)) != 0;
}

namespace {

// Null when the resource's class point is missing or of another type, so callers may hand on a
// null table.
telk_rmf::RMBaseTable* rowsOf(PeerNodeRcp* rcp) {
    auto* rccp = dynamic_cast<PeerNodeRccp*>(rcp->getRccp());
    return rccp != nullptr ? rccp->getTable() : nullptr;
}

}  // namespace

void PeerNodeRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                     unsigned int count) {
    answerResourceAttrs(this, rowsOf(this), kPeerNodeAttrTable, getResourceVariety(), ids, count,
                        resp, true);
}

void PeerNodeRcp::enablePersResourceAttrsNotification(telk_rmf::RMAttributeValueResponse* resp,
                                                      int* ids, unsigned int count) {
    enableResourceNotification(this, rowsOf(this), kPeerNodeAttrTable, getResourceVariety(), resp,
                               ids, count);
}

// Needs no row table, unlike enabling: the answer holds ids and no attribute values.
void PeerNodeRcp::disablePersResourceAttrsNotification(telk_rmf::RMAttributeIdResponse* resp,
                                                       int* ids, unsigned int count) {
    disableResourceNotification(this, kPeerNodeAttrTable, getResourceVariety(), resp, ids, count);
}

void PeerNodeRcp::reportPersAttributeValues(int* ids, unsigned int count,
                                            telk_rmf::RMAttributeValueResponse* resp) {
    reportResourceAttrs(this, rowsOf(this), kPeerNodeAttrTable, getResourceVariety(), ids, count,
                        resp);
}

// All or nothing: every value is checked first, and the update is sent only if none failed. The
// write lock is taken before the first check and held until return, so the checks and the send
// form one step for other holders of that lock. The members of this object are not touched here;
// they change in chgResourceCommitted.
void PeerNodeRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                     rm_attribute_value_t* values, unsigned int count) {
    const char* where = "PeerNodeRcp::setAttributeValues";
    ConfigWriteLock lock;
    if (count == 0) {
        resp->responseComplete();
        return;
    }
    const int firstId = int(values[0].rm_attribute_id);
    // A refusal concerns the request as a whole and is answered once, under the first id. The
    // empty request was dealt with above, so values[0] exists.
    if (cu_error_t* e = domainChangeRefusal(where)) {
        resp->attributeIdResponse(firstId, e);
        cu_rel_error_1(e);
        resp->responseComplete();
        return;
    }
    const telk_rmf::RMPersAttrDefs* defs = kPeerNodeAttrTable.defs;
    const uint32_t variety = getResourceVariety();
    // One place per value and not per id, so that the answers can follow the request's order.
    std::vector<cu_error_t*> errors(count, nullptr);
    bool failed = false;
    SeenIds seen;
    for (unsigned int i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = int(v.rm_attribute_id);
        if (pTrace) pTrace->recordInt32(kCfdInfo, 1, kTrcValues, id);
        // The order of the checks matters. `defs` is indexed only after the id was accepted, and
        // checkSetValue reads the value as a text or a number only after the type matched; each
        // later check is skipped once an error is set.
        cu_error_t* e = resourceIdError(seen, id, kPeerNodeAttrTable, variety, where);
        if (e == nullptr && (defs[id].properties & 0x20) != 0)
            e = commonError(0x10005, where, __LINE__);
        if (e == nullptr && v.rm_data_type != defs[id].dataType)
            e = commonError(0x10014, where, __LINE__);
        if (e == nullptr) e = checkSetValue(v, where);
        errors[i] = e;
        failed |= e != nullptr;
    }
    if (failed) {
        // Nothing of the request is sent: each value has its own error or
        // the framework's "error in another attribute", in request order.
        for (unsigned int i = 0; i < count; ++i) {
            // For example, a valid Name sent with CritRsrcProtMethod 9 is not applied: Name is
            // answered as failed because of another attribute, and the method gets its range
            // error.
            const int id = int(values[i].rm_attribute_id);
            if (errors[i] != nullptr)
                resp->attributeIdResponse(id, errors[i]);
            else
                answerOtherAttrFailed(resp, kPeerNodeAttrTable, &id, 1);
            cu_rel_error_1(errors[i]);
        }
        resp->responseComplete();
        return;
    }
    try {
        // Every node, this one too, takes the values into its row when the
        // group commits them.
        sendRecordedUpdate(
            [&](telk_rmf::RMVerUpd* verUpd) {
                verUpd->chgResource(kObjectPeerNode,
                                    const_cast<qv_resource_handle_t*>(getResourceHandle()), values,
                                    count, nullptr);
            },
            UpdateConfigRequest_NoTopology);
    } catch (std::exception& ex) {
        cu_error_t* e = errorOf(ex);
        // The update travels as one, so its failure is answered once, under the first id, and not
        // for every value.
        resp->attributeIdResponse(firstId, e);
        cu_rel_error_1(e);
    }
    resp->responseComplete();
}

// The node ids and options of the call are ignored; the node started is the one this resource
// stands for. The domain pointer is read once and used throughout, so the test and the later uses
// agree.
void PeerNodeRcp::online(telk_rmf::RMSimpleResponse* resp, unsigned long long*, unsigned int,
                         qv_structured_data_t*) {
    const std::string name = getName();
    if (pTrace)
        pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "PeerNodeRcp::online %u %s %d",
                                unsigned(itsNodeNumber), name.c_str(),
                                pRmcp != nullptr ? pRmcp->getNodeNumber() : -1);
    CurrentDomain* domain = pCurrentDomain;
    // Only the online state is refused. A node that is pending online, for instance, can be
    // started again.
    if (itsOpState == kOnline) {
        const char* domainName = domain != nullptr ? domain->getName() : nullptr;
        cu_error_t* e = pkg_error(13, 20, "PeerNodeRcp::online", __LINE__, __FILE__, nullptr,
                                  domainName != nullptr ? domainName : "");
        resp->simpleResponse(e);
        cu_rel_error_1(e);
        return;
    }
    cu_error_t* error = nullptr;
    try {
        if (domain == nullptr)
            throw telk_rmf::RMOperError("PeerNodeRcp::online", __LINE__, __FILE__, "pCurrentDomain",
                                        ENOENT);
        telk_rmf::RMErrorList errors;
        domain->startPeerNode(name.c_str(), itsNodeId, &errors);
        // startPeerNode can fail in two ways: it may throw, or it may return with entries in the
        // list. The entries are folded into one error in the client's locale, or with a null
        // locale if that cannot be read.
        if (errors.getNumErrors() > 0) {
            char* locale = nullptr;
            if (resp->getClientLocale(RM_LOCALE_CATEGORY, LC_MESSAGES, &locale) != 0)
                locale = nullptr;
            error = errors.getCompositeError(nullptr, 21, nullptr, locale);
        }
    } catch (std::exception& ex) {
        error = errorOf(ex);
    }
    // The node's start may have changed what the domain knows of it.
    if (domain != nullptr) domain->invalidateNodeNameMap();
    // Sent on every path that got past the online check, with a null error for success.
    resp->simpleResponse(error);
    if (error != nullptr) cu_rel_error_1(error);
    if (pTrace)
        pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "PeerNodeRcp::online done %u %s",
                                unsigned(itsNodeNumber), name.c_str());
}

unsigned long long PeerNodeRcp::getTargetNodeId(telk_rmf::RMResourceOps op) {
    // Configuration changes go to the leader whatever the state of this node or the version of the
    // domain.
    if (isConfigResourceOp(op)) return leaderNodeId();
    // Of the other operations only enabling notification and starting monitoring are directed to a
    // node; 0 names none.
    if (op != telk_rmf::RM_RESOPS_ENABLE_PERS_ATTR_NOTIFICATION &&
        op != telk_rmf::RM_RESOPS_START_MONITORING)
        return 0;
    // A node of a domain that keeps node states serves its own resource's
    // notifications while it is up.
    CurrentDomain* domain = pCurrentDomain;
    if (domain == nullptr || domain->getTelkActiveVersionNum() < kMembershipVersion) return 0;
    // The local node needs no redirection, and a node that is not available could not serve the
    // request. When such a node comes online, moveMonitoring hands the monitoring over to it.
    if (pRmcp == nullptr || itsNodeId == pRmcp->getNodeId() || !isAvailable()) return 0;
    return itsNodeId;
}

// Queues host-name changes with the class point while the update is being applied; nothing of this
// object changes yet. Other attributes and values of another type are passed over.
void PeerNodeRcp::chgResourceApplied(rm_attribute_value_t* values, unsigned int count,
                                     qv_structured_data_t*) {
    auto* rccp = dynamic_cast<PeerNodeRccp*>(getRccp());
    if (rccp == nullptr) return;
    for (unsigned int i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        if (int(v.rm_attribute_id) != kPnrNodeNames || v.rm_data_type != QV_CHAR_PTR_ARRAY)
            continue;
        NodeChange change;
        change.operation = kNodeTableChange;
        change.nodeId = itsNodeId;
        change.nodeNumber = itsNodeNumber;
        // A null array still gives a change, with an empty list of host names. A null element
        // becomes an empty text, because a std::string cannot be built from a null pointer.
        if (const qv_array_t* a = v.rm_value.ptr_array)
            for (uint32_t k = 0; k < a->element_count; ++k)
                change.hostNames.push_back(
                    a->elements[k].ptr_char != nullptr ? a->elements[k].ptr_char : "");
        rccp->addNodeChange(std::move(change));
    }
}

// Takes the committed values into this object. They are handled in the order given, and the quorum
// is left until all have been taken.
void PeerNodeRcp::chgResourceCommitted(rm_attribute_value_t* values, unsigned int count,
                                       qv_structured_data_t*) {
    bool quorumChanged = false;
    for (unsigned i = 0; i < count; ++i) {
        const rm_attribute_value_t& v = values[i];
        switch (int(v.rm_attribute_id)) {
            case kPnrTelkVersion:
                // The type is checked before the union is read as a text; versionCommitted gets
                // the pointer as it is, which may be null.
                if (v.rm_data_type == QV_CHAR_PTR) versionCommitted(v.rm_value.ptr_char);
                break;
            case kPnrPublicKey:
                try {
                    updNodeTHL(this);
                } catch (std::exception& ex) {
                    // The failure is only traced: the change is committed already, and the
                    // remaining values must still be taken.
                    if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, ex.what());
                }
                break;
            case kPnrCritRsrcProtMethod: {
                const uint32_t method = v.rm_value.val_uint32 & 0xFFu;
                // Committing the value already held is no change: 2 over 2 leaves the flag alone,
                // 3 over 2 sets it.
                if (itsCritRsrcProtMethod.exchange(method) != method) quorumChanged = true;
                break;
            }
            case kPnrName:
                if (v.rm_data_type == QV_CHAR_PTR && v.rm_value.ptr_char != nullptr) {
                    // The lock orders writers of the list; getName reads the atomic pointer
                    // without it. Each text is its own allocation, so growth of the vector moves
                    // the owning pointers but not the characters, and pointers handed out earlier
                    // stay valid. The text must be in the list before its pointer is published.
                    std::lock_guard<std::mutex> l(itsNameLock);
                    itsNames.push_back(std::make_unique<std::string>(v.rm_value.ptr_char));
                    itsName = itsNames.back()->c_str();
                }
                break;
            default:
                break;
        }
    }
    // Runs once, after the loop, so the evaluation sees every value of this commit. Outside a
    // domain there is no quorum to evaluate.
    if (quorumChanged)
        if (CurrentDomain* domain = pCurrentDomain) domain->updateOpQuorumState();
}
