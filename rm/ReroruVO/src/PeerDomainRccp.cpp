// The class control point of "Zyb.PeerDomain".
#include "PeerDomainRccp.h"

#include "ReroruVORmcp.h"
#include "cfd_errors.h"

int PeerDomainRccp::negotiateMerge(int nodeNumber, uint32_t ipAddress) {
    if (pTrace)
        pTrace->recordMultInt32(kCfdInfo, 1, kTrcProtocol, 2, nodeNumber,
                                static_cast<int32_t>(ipAddress));
    return 0;
}
