// The objects of a domain's versioned-update journal.
#include "DomainObjects.h"

#include "CommunicationGroupRccp.h"
#include "CurrentDomain.h"
#include "NetworkInterfaceRccp.h"
#include "PeerNodeRccp.h"
#include "ReroruVORmcp.h"
#include "TelkParametersRccp.h"
#include "TieBreakerRccp.h"
#include "TopologyConfig.h"

// Lists the class definitions and files whose changes a domain's journal carries, and builds a
// journal object over that list. Each call returns a fresh vector whose rows only point at shared
// class definitions and path constants.
std::vector<telk_rmf::RMVuObject> domainJournalObjects() {
    return {
        {telk_rmf::kRmVuClass, kObjectNetworkInterface, &kNetIfClassDef},
        {telk_rmf::kRmVuClass, kObjectTelkParameters, &telkParamsClassDef},
        {telk_rmf::kRmVuClass, kObjectPeerNode, &peerNodeClassDef},
        {telk_rmf::kRmVuClass, kObjectCommunicationGroup, &kCommGroupClassDef},
        {telk_rmf::kRmVuFile, kObjectMachineList, const_cast<char*>(kMachineListPath)},
        {telk_rmf::kRmVuFile, kObjectTelkParamsFile, const_cast<char*>(kTelkParamsFilePath)},
        {telk_rmf::kRmVuClass, kObjectTieBreaker, &tieBreakerClassDef},
    };
}

telk_rmf::RMVerUpd* newDomainVerUpd(const char* id) {
    // The journal keeps its own copy of the object rows.
    std::vector<telk_rmf::RMVuObject> objects = domainJournalObjects();
    // pRmcp is read at this call, so the journal is tied to the control point set at that moment.
    return new telk_rmf::RMVerUpd(objects.data(), unsigned(objects.size()), pRmcp, id, nullptr);
}
