// The objects of a domain's versioned-update journal.
#include "DomainObjects.h"

#include "CommunicationGroupRccp.h"
#include "CurrentDomain.h"
#include "NetworkInterfaceRccp.h"
#include "PeerNodeRccp.h"
#include "TopologyConfig.h"

std::vector<telk_rmf::RMVuObject> domainJournalObjects() {
    return {
        {telk_rmf::kRmVuClass, kObjectNetworkInterface, &kNetIfClassDef},
        {telk_rmf::kRmVuClass, kObjectPeerNode, &peerNodeClassDef},
        {telk_rmf::kRmVuClass, kObjectCommunicationGroup, &kCommGroupClassDef},
        {telk_rmf::kRmVuFile, kObjectMachineList, const_cast<char*>(kMachineListPath)},
    };
}
