// A change of the domain's interfaces or communication groups sent as one
// versioned update with its topology consequences: the current records of
// the domain's tree, the topology update over them (new groups, the input
// files of topology services, the machine list), the resulting records in
// the journal, then the group message to every node.
#include <cstdint>
#include <vector>

#include "CommunicationGroupRccp.h"
#include "CurrentDomain.h"
#include "GroupMessages.h"
#include "NetworkInterfaceRccp.h"
#include "ReroruVORmcp.h"
#include "TopologyConfig.h"
#include "cfd_errors.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

namespace {

const char kFile[] = "rm/ReroruVO/TopologyChange";

// The journal and the domain's node numbers behind the topology update.
class DomainTopologySteps : public TopologySteps {
  public:
    DomainTopologySteps(telk_rmf::RMVerUpd* verUpd, telk_rmf::RMTree* tree) : itsVerUpd(verUpd) {
        if (readNodeList == nullptr) return;
        NodeList* list = readNodeList(kNodeListNumber, tree, nullptr);
        if (list == nullptr) return;
        for (uint32_t i = 0; i < list->count; ++i)
            itsNodes.push_back({list->entries[i].nodeId, list->entries[i].nodeNumber});
        freeNodeList(list);
    }
    int64_t nodeNumber(uint64_t nodeId) override {
        for (const Node& n : itsNodes)
            if (n.id == nodeId) return n.number;
        return -1;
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

  private:
    struct Node {
        uint64_t id;
        uint32_t number;
    };
    telk_rmf::RMVerUpd* itsVerUpd;
    std::vector<Node> itsNodes;
};

// The topology-services parameters of the domain's product parameters
// (their defaults while the tree holds none).
void readTopologyParameters(telk_rmf::RMTree* tree, TopologyDomain& domain) {
    domain.tsLogSize = -1;
    domain.tsFixedPriority = -1;
    domain.tsPinnedRegions = 0;
    telk_rmf::RMBaseTable* table = nullptr;
    tree->mountTree();
    try {
        table = tree->openServerTable("/Zyb/TelkParameters/Class", 0);
        telk_rmf::RMTableMetadata* m = table->getMetadata(0);
        const int rows = m != nullptr ? m->number_of_rows : 0;
        table->freeMetadata(m);
        if (rows > 0) {
            qv_value_t logSize{}, priority{}, pinned{};
            table->getFieldsByIndexV(0, 3, const_cast<char*>("TSLogSize"), &logSize,
                                     const_cast<char*>("TSFixedPriority"), &priority,
                                     const_cast<char*>("TSPinnedRegions"), &pinned);
            domain.tsLogSize = logSize.val_int32;
            domain.tsFixedPriority = priority.val_int32;
            domain.tsPinnedRegions = pinned.val_uint32;
        }
    } catch (std::exception& ex) {
        // A domain whose parameters were never set has no table yet.
        if (pTrace) pTrace->recordString(kCfdInfo, 1, kTrcText, ex.what());
    }
    if (table != nullptr) tree->closeTable(table);
    tree->unmountTree();
}

}  // namespace

void sendTopologyChange(NetIfInfo** interfaces, CGInfo** groups) {
    NetIfInfo* ifChanges = interfaces != nullptr ? *interfaces : nullptr;
    CGInfo* cgChanges = groups != nullptr ? *groups : nullptr;
    if (interfaces != nullptr) *interfaces = nullptr;
    if (groups != nullptr) *groups = nullptr;
    CurrentDomain* domain = pCurrentDomain;
    telk_rmf::RMVerUpd* verUpd = nullptr;
    try {
        if (domain == nullptr || pRmcp == nullptr)
            CFDException("sendTopologyChange", __LINE__, kFile, 6, 12);
        verUpd = getDomainVerUpd();
        telk_rmf::RMTree* tree = verUpd->getTree();
        NetIfInfo* current = nullptr;
        CGInfo* currentGroups = nullptr;
        getNetIfInfo(&current, tree, nullptr);
        try {
            getCGInfo(&currentGroups, tree, nullptr);
        } catch (...) {
            freeNetIfInfo(current);
            throw;
        }
        TopologyDomain description{};
        description.name = domain->getName();
        description.id = domain->getIdText();
        description.localNodeNumber = int32_t(pRmcp->getNodeNumber());
        description.tsPort = domain->getTopologyPort();
        try {
            readTopologyParameters(tree, description);
        } catch (...) {
            freeNetIfInfo(current);
            freeCGInfo(currentGroups);
            throw;
        }
        DomainTopologySteps steps(verUpd, tree);
        // Takes over the four lists.
        updateTopology(verUpd, description, current, currentGroups, &ifChanges, &cgChanges, steps);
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
