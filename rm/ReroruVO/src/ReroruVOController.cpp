// The group-services controller of the configuration resource manager.
#include "ReroruVOController.h"

#include <exception>

#include "CurrentDomain.h"
#include "PeerDomainRccp.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "cfd_messages.h"
#include "rmf/RMErrors.h"

// When pthread_rwlock_init fails the constructor throws, so no controller exists without a usable
// lock, and the destructor, which would destroy that lock, does not run.
ReroruVOController::ReroruVOController(ReroruVORmcp* rmcp)
    : telk_gscl_V3::GSController(kGsclVersion), itsRmcp(rmcp) {
    const int rc = pthread_rwlock_init(&itsLock, nullptr);
    if (rc != 0)
        throw telk_rmf::RMOperError("ReroruVOController::ReroruVOController", __LINE__, __FILE__,
                                    "pthread_rwlock_init", rc);
}

ReroruVOController::~ReroruVOController() {
    // A domain-control callback on a group thread reads this class's
    // members: it ends before they go.
    retire();
    pthread_rwlock_destroy(&itsLock);
}

void ReroruVOController::lock() { pthread_rwlock_wrlock(&itsLock); }

void ReroruVOController::unlock() { pthread_rwlock_unlock(&itsLock); }

// Group services reports a discovered or merging sub-domain here. negotiateMerge decides the
// outcome: -1 means this sub-domain has to give way and is dissolved, and any other result leaves
// it as it is.
void ReroruVOController::domainControlCb(const du_di_domain_control_notification_t* n) {
    if (n == nullptr || itsRmcp == nullptr) return;
    // Events about another node's domain are ignored; each node acts on its own only.
    if (n->gs_domain.node_number != itsRmcp->getNodeNumber()) return;
    if (pTrace)
        pTrace->recordMultUint32(
            kCfdInfo, 1, kTrcProtocol, 4, static_cast<uint32_t>(n->gs_domain_event_type),
            n->gs_domain.node_number, n->gs_domain.instance_id, n->gs_domain.size);
    try {
        // Stays 0 for other event types, or while there is no pPeerDomainRccp, so nothing is
        // dissolved then.
        int result = 0;
        if (n->gs_domain_event_type == DU_DI_DOMAIN_DISCOVER) {
            // A discovered sub-domain is known by address only, so the node number is passed as
            // -1. A merge does the reverse: node number given, address 0.
            if (pPeerDomainRccp != nullptr)
                result = pPeerDomainRccp->negotiateMerge(-1, n->info.discover.ip_addr);
        } else if (n->gs_domain_event_type == DU_DI_DOMAIN_MERGE) {
            if (pPeerDomainRccp != nullptr)
                result =
                    pPeerDomainRccp->negotiateMerge(static_cast<int>(n->info.merge.node_number), 0);
        }
        if (result == -1) {
            log_error(RERORUVO_MERGE_ST, __FILE__, __LINE__, kCfdVersion, FFDC_STATE, nullptr, 0,
                      nullptr);
            // The notification is const, so dissolveDomain works on a local copy of the domain.
            du_di_domain_spec_t domain = n->gs_domain;
            const du_di_rc_t rc = dissolveDomain(&domain);
            traceGroupRc("dissolveDomain", rc);
            if (rc != DU_DI_OK)
                throw telk_rmf::RMOperError("ReroruVOController::domainControlCb", __LINE__,
                                            __FILE__, "disolveDomain", rc);
        }
    } catch (std::exception& e) {
        // Standard exceptions end here instead of unwinding into the dispatching thread. With a
        // current domain the daemon then restarts.
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        if (pCurrentDomain != nullptr)
            pCurrentDomain->exitAndRestart(0, RERORUVO_EXIT_GS_ER, FFDC_ERROR, __FILE__, __LINE__,
                                           kCfdVersion, nullptr, 0, 1);
    }
}

ReroruVOGroupThread::ReroruVOGroupThread(ReroruVOController* controller)
    : telk_base::CRunnable(0, 0, 1, 1), itsController(controller) {}

ReroruVOGroupThread::~ReroruVOGroupThread() = default;

void* ReroruVOGroupThread::run(void*) {
    // Any return code other than DU_DI_OK ends the loop and with it the thread.
    while (itsController->dispatch(DU_DI_BLOCKING) == DU_DI_OK) {
    }
    return nullptr;
}
