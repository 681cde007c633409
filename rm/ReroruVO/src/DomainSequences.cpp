// The online and offline sequences of a domain on the state-change thread,
// the class actions StartNode and GetDomainState, and the reservation of
// the state-change thread against a harvest.
#include "PeerDomainRccp.h"
#include "PeerDomainRcp.h"
#include "PeerNodeRccp.h"
#include "cfd_errors.h"

int PeerDomainRccp::suspendStateChange() {
    if (trylock() != 0) return 0;
    if (itsStateChange) {
        unlock();
        return 0;
    }
    return 1;
}

void PeerDomainRccp::resumeStateChange() { unlock(); }

void PeerDomainRccp::doOnline(PeerDomainRcp* domain, int) { (void)domain; }

void PeerDomainRccp::doOffline(PeerDomainRcp* domain) {
    if (domain == nullptr) offlineNoDomain();
}

void PeerDomainRccp::startNodeAction(int, qv_structured_data_t*, telk_rmf::RMActionResponse*) {}

void PeerDomainRccp::getDomainStateAction(int, qv_structured_data_t*,
                                          telk_rmf::RMActionResponse*) {}

int PeerDomainRccp::scanNodes(void*, telk_rmf::RMRcp*, int) { return 1; }
