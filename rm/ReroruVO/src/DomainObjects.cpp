// The objects of a domain's versioned-update journal.
#include "DomainObjects.h"

#include "CurrentDomain.h"
#include "PeerNodeRccp.h"
#include "TelkParametersRccp.h"

std::vector<telk_rmf::RMVuObject> domainJournalObjects() {
    return {
        {telk_rmf::kRmVuClass, kObjectPeerNode, &peerNodeClassDef},
        {telk_rmf::kRmVuClass, kObjectTelkParameters, &telkParamsClassDef},
        {telk_rmf::kRmVuFile, kObjectTelkParamsFile, const_cast<char*>(kTelkParamsFilePath)},
    };
}
