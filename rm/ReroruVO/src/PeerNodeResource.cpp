// A "Zyb.PeerNode" resource's operational state as the group shows the
// node, its monitored dynamic attributes, and the stop and reset of the
// node.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ClassAttrOps.h"
#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "PeerNodeRccp.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "rmf/RMErrors.h"
#include "rmf/RMResponse.h"

namespace {

constexpr int kOnline = 1, kOffline = 2, kUnknown = 0, kPendingOnline = 5, kPendingOffline = 6;
constexpr int kDynAttrs = 3;
constexpr uint32_t kMembershipVersion = 0x0203000A;
constexpr size_t kPayloadBuffer = 512;

}  // namespace

int peerNodeOpState(int current, bool hostMember, bool member, bool vizConnected, uint32_t active) {
    if (!hostMember) return kOffline;
    // Older domains keep no membership of their own in the node states.
    if (active < kMembershipVersion) return kOnline;
    if (member) return vizConnected ? kOnline : kPendingOnline;
    if (current == kOnline || current == kPendingOffline) return kPendingOffline;
    if (current == kOffline || current == kPendingOnline) return kPendingOnline;
    return kUnknown;
}

bool stopNodePayload(uint32_t nodeNumber, const char* name, std::string* out) {
    char buffer[kPayloadBuffer];
    const int n =
        std::snprintf(buffer, sizeof buffer, "%d-%s", int(nodeNumber), name != nullptr ? name : "");
    if (n < 0 || size_t(n) >= sizeof buffer) return false;
    out->assign(buffer, size_t(n));
    return true;
}

void PeerNodeRcp::updateOpState() {
    if (pCurrentDomain != nullptr) pCurrentDomain->peerNodeStateChanged(int(itsNodeNumber), 0, 0);
    ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
    int state = kOffline;
    if (provider != nullptr) {
        const int node = int(itsNodeNumber);
        CurrentDomain* domain = pCurrentDomain;
        const bool host = provider->testHostMembership(node) != 0;
        const bool member = provider->testMembership(node) != 0;
        const bool connected = provider->testVIZConnected(node) != 0;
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
    if (itsOpState.exchange(state) == state) return;
    int id = 0;
    reportDynAttributeValues(&id, 1, nullptr);
}

uint32_t PeerNodeRcp::getCritRsrcState() {
    if (pRmcp != nullptr && itsNodeId == pRmcp->getNodeId()) {
        CurrentDomain* domain = pCurrentDomain;
        return domain != nullptr && domain->hasCritRsrc() != 0 ? 1 : 0;
    }
    ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
    return provider != nullptr && provider->testCritRsrcActive(int(itsNodeNumber)) != 0 ? 1 : 0;
}

void PeerNodeRcp::startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                               rm_monitoring_data_t* data, unsigned int count) {
    std::vector<int> started;
    for (unsigned int i = 0; i < count; ++i) {
        const int id = int(data[i].rm_attribute_id);
        if (id < 0 || id >= kDynAttrs) {
            cu_error_t* e = commonError(0x10006, "PeerNodeRcp::startMonitoring", __LINE__);
            resp->attributeValueErrorResponse(id, e);
            cu_rel_error_1(e);
            continue;
        }
        setMonitoringFlag(id);
        started.push_back(id);
    }
    if (!started.empty()) reportDynAttributeValues(started.data(), unsigned(started.size()), resp);
    resp->responseComplete();
}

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
    if (pTrace)
        pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "PeerNodeRcp::offline %u %s",
                                unsigned(itsNodeNumber), itsName.c_str());
    if (itsOpState == kOffline) {
        resp->simpleResponse(nullptr);
        return;
    }
    cu_error_t* error = nullptr;
    try {
        const bool force = input != nullptr && input->element_count == 1 &&
                           input->elements[0].data_type == QV_UINT32 &&
                           input->elements[0].value.val_uint32 == 1;
        std::string payload;
        // A name that passed the name check always fits.
        if (!stopNodePayload(itsNodeNumber, itsName.c_str(), &payload))
            throw telk_rmf::RMOperError("PeerNodeRcp::offline", __LINE__, __FILE__, "snprintf",
                                        ENAMETOOLONG);
        ReroruVOProvider* provider = pRmcp != nullptr ? pRmcp->getGroupProvider() : nullptr;
        if (provider == nullptr)
            throw telk_rmf::RMOperError("PeerNodeRcp::offline", __LINE__, __FILE__,
                                        "getGroupProvider", ENOTCONN);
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
    resp->simpleResponse(error);
    if (error != nullptr) cu_rel_error_1(error);
}

void PeerNodeRcp::reset(telk_rmf::RMSimpleResponse* resp, qv_structured_data_t*) {
    resp->simpleResponse(nullptr);
    int id = 0;
    itsOpState = kPendingOffline;
    reportDynAttributeValues(&id, 1, nullptr);
    itsOpState = kOffline;
    reportDynAttributeValues(&id, 1, nullptr);
}
