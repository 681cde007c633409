// The class control point of "Zyb.PeerDomain": the merge negotiation of two
// sub-domains of the online domain that group services found each other.
#include "PeerDomainRccp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "NetworkInterfaceRccp.h"
#include "ParallelOps.h"
#include "PeerDomainRcp.h"
#include "PeerNodeRccp.h"
#include "RemoteOps.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "rmf/RMErrors.h"

namespace {

// Decides whether this node's sub-domain stays or dissolves when it meets another part of the same
// domain. The negotiation takes the class lock, identifies the other node by number or address,
// asks it for its state, gathers the same figures locally and hands both to the comparison. Op
// states 1, 4 and 5 count as being in the domain throughout. A missing precondition, a failed
// query or a caught exception gives 0, so -1 can come only from the comparison.
bool inDomain(int opState) { return opState == 1 || opState == 4 || opState == 5; }

// The interface records of `nodeId` in the daemon's tree (or all of them
// with `all`).
NetIfInfo* interfacesOf(uint64_t nodeId, bool all) {
    NetIfInfo* list = nullptr;
    // The 13 fixed characters, up to 16 hex digits and the terminator need 30 bytes at most.
    char selection[64];
    std::snprintf(selection, sizeof selection, "NodeIDs |< 0x%" PRIx64, nodeId);
    getNetIfInfo(&list, pRmcp->getTree(), all ? nullptr : selection);
    return list;
}

// Frees the list on leaving the scope, also when an exception passes through. Keep one owner per
// list, since a copy would free it again.
struct OwnedIfs {
    NetIfInfo* list;
    ~OwnedIfs() { freeNetIfInfo(list); }
};

}  // namespace

// The first three checks rule the other side out before any ranking, so they must stay ahead of
// the comparisons of quorum, version and size.
int PeerDomainRccp::compareSubDomains(const SubDomainState& here, const SubDomainState& other) {
    if (!inDomain(int(other.opState))) return 1;
    if (std::memcmp(&here.handle, &other.handle, sizeof here.handle) != 0) return 1;
    if (other.knownHereInDomain) return 1;
    // Only a state of 0 wins here: 1 against 2 differs but falls through to the configuration
    // version.
    if (here.opQuorumState != other.opQuorumState) {
        if (other.opQuorumState == 0) return -1;
        if (here.opQuorumState == 0) return 1;
    }
    // Only the low 32 bits count: 0x100000007 against 0x200000005 compares as 7 against 5, so this
    // side stays.
    const uint32_t hereLow = uint32_t(here.configVersion), otherLow = uint32_t(other.configVersion);
    if (hereLow != otherLow) return otherLow > hereLow ? -1 : 1;
    if (here.critRsrc != other.critRsrc) return other.critRsrc ? -1 : 1;
    if (here.onlineNodes != other.onlineNodes) return other.onlineNodes > here.onlineNodes ? -1 : 1;
    // The lower number stays: 2 here against 5 there gives 1, and the same figures seen from the
    // other side give -1.
    return here.lowestNode < other.lowestNode ? 1 : -1;
}

int PeerDomainRccp::negotiateMerge(int nodeNumber, uint32_t ipAddress) {
    if (pTrace)
        pTrace->recordMultInt32(kCfdInfo, 1, kTrcProtocol, 2, nodeNumber,
                                static_cast<int32_t>(ipAddress));
    telk_rmf::lockRccp guard(this);
    try {
        auto* domain = dynamic_cast<PeerDomainRcp*>(pCurrentDomain.load());
        PeerNodeRccp* nodes = PeerNodeRccp::current();
        if (domain == nullptr || nodes == nullptr || pNetworkInterfaceRccp.load() == nullptr ||
            !inDomain(domain->getOpState()))
            return 0;

        // The other node as this sub-domain knows it.
        PeerNodeRcp* known = nullptr;
        std::string address;
        if (nodeNumber != -1) {
            known = nodes->findNodeByNumber(uint32_t(nodeNumber));
        } else {
            char text[INET_ADDRSTRLEN] = {};
            struct in_addr a {};
            a.s_addr = ipAddress;
            if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr)
                throw telk_rmf::RMOperError("PeerDomainRccp::negotiateMerge", __LINE__, __FILE__,
                                            "inet_ntop", errno);
            address = text;
            // Addresses are matched as text. Without a match the node stays unknown and is asked
            // through this one address.
            OwnedIfs all{interfacesOf(0, true)};
            for (NetIfInfo* i = all.list; i != nullptr && known == nullptr; i = i->next)
                if (i->ipAddress != nullptr && address == i->ipAddress)
                    known = nodes->findRcpByNodeId(i->nodeId);
        }
        // A member whose hub is not connected (state 5) already counts as joined, so no query is
        // made.
        if (known != nullptr && inDomain(nodeOpState(known))) return 1;

        // Its own account of its sub-domain.
        VIZTargetVector targets;
        GetDomainStateOp* ask = nullptr;
        if (known != nullptr) {
            // Its addresses in the order the interface types give, as every
            // other session to a node of the domain tries them.
            OwnedIfs own{interfacesOf(known->getNodeId(), false)};
            ask = new GetDomainStateOp(known->getName(), known->getNodeId(), nullptr, 0);
            targets.addTarget(ask);
            for (NetIfInfo* i = own.list; i != nullptr; i = i->next) {
                const int position = i->ipAddress != nullptr ? mapIpAddrType(i) : kAddrNone;
                if (position != kAddrNone) ask->addIpAddr(i->ipAddress, position);
            }
        } else {
            const char* one = address.c_str();
            ask = new GetDomainStateOp(one, 0, &one, 1);
            targets.addTarget(ask);
        }
        targets.doParallelOperation(nullptr);
        // Without this test a node that did not answer could pass for one outside the domain,
        // which compares as 1 instead of no decision.
        if (targets.getNumErrors() != 0 || ask->getState() != TARGET_DONE) return 0;

        SubDomainState other;
        other.opState = ask->getOpState();
        other.handle = *ask->getRH();
        other.opQuorumState = ask->getOpQuorumState();
        other.configVersion = ask->getConfigVersion();
        other.critRsrc = ask->getCritRsrcState();
        other.onlineNodes = ask->getNodeCount();
        other.lowestNode = ask->getMinNodeNumber();
        // An address without a matching record may still belong to a known node, so the node id in
        // the reply gives a second chance to recognise it.
        if (known == nullptr && inDomain(int(other.opState)))
            if (PeerNodeRcp* byId = nodes->findRcpByNodeId(ask->getNodeId()))
                other.knownHereInDomain = inDomain(nodeOpState(byId));

        // The local figures are taken after the remote call, so time spent waiting for the reply
        // does not make them older.
        const NodeScan scan = scanLocalNodes();
        SubDomainState here;
        here.opState = uint32_t(domain->getOpState());
        here.handle = *domain->getResourceHandle();
        here.opQuorumState = domain->getOpQuorumState();
        here.configVersion = domain->getConfigVersion();
        here.critRsrc = scan.critRsrc;
        here.onlineNodes = scan.online;
        here.lowestNode = scan.lowestNode;
        return compareSubDomains(here, other);
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        return 0;
    }
}
