// The objects of a domain's versioned-update journal.
#include "DomainObjects.h"

#include "CurrentDomain.h"
#include "PeerNodeRccp.h"

std::vector<telk_rmf::RMVuObject> domainJournalObjects() {
    return {
        {telk_rmf::kRmVuClass, kObjectPeerNode, &peerNodeClassDef},
    };
}
