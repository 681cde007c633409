// The topology update over a domain's tree (PeerDomainRccp::
// updateTopologyConfig: the current records and product parameters, the
// merge, new groups, the input files of topology services, the machine
// list, the resulting records in the journal), and a change of the
// domain's interfaces or communication groups sent with it as one
// versioned update to every node.
#include <cstdint>

#include "CommunicationGroupRccp.h"
#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "NetworkInterfaceRccp.h"
#include "PeerDomainRccp.h"
#include "PeerNodeRccp.h"
#include "ReroruVORmcp.h"
#include "TelkParametersRccp.h"
#include "TopologyConfig.h"
#include "cfd_errors.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

namespace {

const char kFile[] = "rm/ReroruVO/TopologyChange";

// The journal and the domain's node numbers behind the topology update.
class DomainTopologySteps : public TopologySteps {
  public:
    DomainTopologySteps(telk_rmf::RMVerUpd* verUpd, const NodeIdMap* map)
        : itsVerUpd(verUpd), itsMap(map) {}
    int64_t nodeNumber(uint64_t nodeId) override {
        const uint32_t number = PeerNodeRccp::lookupNodeNumber(itsMap, nodeId);
        return number == kNoNodeNumber ? -1 : int64_t(number);
    }
    void recordChanges(NetIfInfo* interfaces, CGInfo* groups) override {
        unsigned short netIfClass = 0;
        unsigned short groupClass = 0;
        if (pRmcp != nullptr) {
            pRmcp->getResourceClassId("Zyb.NetworkInterface", &netIfClass);
            pRmcp->getResourceClassId("Zyb.CommunicationGroup", &groupClass);
        }
        // Groups first: an interface may name a group this update makes.
        updateCGInfo(groups, itsVerUpd, groupClass);
        updateNetIfInfo(interfaces, itsVerUpd, netIfClass);
    }
    // Groups are joined only when their subnets reach each other.
    int connectivityTest(CGInfo* newGroup, CGInfo* other, NetIfInfo* interfaces) override {
        return PeerDomainRccp::doCGConnectivityTest(newGroup, other, interfaces);
    }

  private:
    // What lookupNodeNumber answers for an id the map does not hold.
    static constexpr uint32_t kNoNodeNumber = 0xFFFFFFFFu;
    telk_rmf::RMVerUpd* itsVerUpd;
    const NodeIdMap* itsMap;
};

// A node id map of the caller's or one read from the tree for the update.
struct NodeMapHolder {
    NodeIdMap* owned = nullptr;
    ~NodeMapHolder() { PeerNodeRccp::freeNodeIdMap(owned); }
};

}  // namespace

void PeerDomainRccp::updateTopologyConfig(telk_rmf::RMVerUpd* update, const char* name,
                                          const char* id, int localNodeNumber, int tsPort,
                                          const NodeIdMap* map, telk_rmf::RMTree* tree,
                                          NetIfInfo** interfaceChanges, CGInfo** groupChanges,
                                          const TelkParamsInfo* parameters) {
    NetIfInfo* ifChanges = interfaceChanges != nullptr ? *interfaceChanges : nullptr;
    CGInfo* cgChanges = groupChanges != nullptr ? *groupChanges : nullptr;
    if (interfaceChanges != nullptr) *interfaceChanges = nullptr;
    if (groupChanges != nullptr) *groupChanges = nullptr;
    NetIfInfo* current = nullptr;
    CGInfo* currentGroups = nullptr;
    try {
        if (update == nullptr || tree == nullptr)
            throw telk_rmf::RMOperError("updateTopologyConfig", __LINE__, kFile, "getTree", EINVAL);
        TelkParamsInfo read = kDefaultTelkParams;
        if (parameters == nullptr) {
            TelkParametersRccp::getTelkParamsInfo(&read, tree);
            parameters = &read;
        }
        TopologyDomain description{};
        description.name = name;
        description.id = id;
        description.localNodeNumber = int32_t(localNodeNumber);
        description.tsPort = int32_t(tsPort);
        description.tsLogSize = parameters->tsLogSize;
        description.tsFixedPriority = parameters->tsFixedPriority;
        description.tsPinnedRegions = parameters->tsPinnedRegions;
        NodeMapHolder own;
        if (map == nullptr) map = own.owned = PeerNodeRccp::getNodeIdMap(tree, 0, nullptr, 0);
        getNetIfInfo(&current, tree, nullptr);
        getCGInfo(&currentGroups, tree, nullptr);
        DomainTopologySteps steps(update, map);
        NetIfInfo* interfaces = current;
        CGInfo* groups = currentGroups;
        current = nullptr;
        currentGroups = nullptr;
        // Takes over the four lists.
        updateTopology(update, description, interfaces, groups, &ifChanges, &cgChanges, steps);
    } catch (...) {
        freeNetIfInfo(current);
        freeCGInfo(currentGroups);
        freeNetIfInfo(ifChanges);
        freeCGInfo(cgChanges);
        throw;
    }
}

void sendTopologyChange(NetIfInfo** interfaces, CGInfo** groups) {
    NetIfInfo* ifChanges = interfaces != nullptr ? *interfaces : nullptr;
    CGInfo* cgChanges = groups != nullptr ? *groups : nullptr;
    if (interfaces != nullptr) *interfaces = nullptr;
    if (groups != nullptr) *groups = nullptr;
    CurrentDomain* domain = pCurrentDomain;
    // Held from before the records to after the send or the clear: a
    // clear of a failed record must not empty another sender's batch.
    const PendingUpdatesSender sender;
    telk_rmf::RMVerUpd* verUpd = nullptr;
    try {
        if (domain == nullptr || pRmcp == nullptr)
            CFDException("sendTopologyChange", __LINE__, kFile, 6, 12);
        verUpd = getDomainVerUpd();
        telk_rmf::RMTree* tree = verUpd->getTree();
        NodeMapHolder map;
        map.owned = PeerNodeRccp::getNodeIdMap(tree, 8, nullptr, 0);
        // Takes over both change lists.
        PeerDomainRccp::updateTopologyConfig(verUpd, domain->getName(), domain->getIdText(),
                                             int(pRmcp->getNodeNumber()), domain->getTopologyPort(),
                                             map.owned, tree, &ifChanges, &cgChanges, nullptr);
    } catch (...) {
        freeNetIfInfo(ifChanges);
        freeCGInfo(cgChanges);
        if (verUpd != nullptr) {
            clearDomainUpdates(verUpd);
            relDomainVerUpd();
        }
        throw;
    }
    relDomainVerUpd();
    sendDomainUpdates(UpdateConfigRequest_WithTopology);
}
