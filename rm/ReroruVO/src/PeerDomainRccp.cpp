// The class control point of "Zyb.PeerDomain".
#include "PeerDomainRccp.h"

#include "ReroruVORmcp.h"
#include "cfd_errors.h"

PeerDomainRccp* pPeerDomainRccp = nullptr;

PeerDomainRccp::PeerDomainRccp(const char* className, rm_object_type_t type, ReroruVORmcp* rmcp)
    : telk_rmf::RMRccp(className, type, rmcp) {
    pPeerDomainRccp = this;
}

PeerDomainRccp::~PeerDomainRccp() {
    if (pPeerDomainRccp == this) pPeerDomainRccp = nullptr;
}

ReroruVORmcp* PeerDomainRccp::getRmcp() { return static_cast<ReroruVORmcp*>(RMRccp::getRmcp()); }

int PeerDomainRccp::negotiateMerge(int nodeNumber, uint32_t ipAddress) {
    if (pTrace)
        pTrace->recordMultInt32(kCfdInfo, 1, kTrcProtocol, 2, nodeNumber,
                                static_cast<int32_t>(ipAddress));
    return 0;
}
