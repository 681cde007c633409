// The resource-manager control point of "Zyb.ReroruVO".
#include "ReroruVORmcp.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "CommunicationGroupRccp.h"
#include "CurrentDomain.h"
#include "DomainObjects.h"
#include "NetworkInterfaceRccp.h"
#include "PeerDomainRccp.h"
#include "PeerNodeRccp.h"
#include "ReroruVOController.h"
#include "ReroruVOProvider.h"
#include "ReroruVOSubscriber.h"
#include "TelkParametersRccp.h"
#include "TieBreakerRccp.h"
#include "cfd_errors.h"
#include "cfd_messages.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTree.h"

ReroruVORmcp* pRmcp = nullptr;
int ReroruVODebug = 0;

namespace {

telk_rmf::RMRccp* initPeerDomain(const char* className, ReroruVORmcp* rmcp) {
    return new PeerDomainRccp(className, RM_OBJECT_BASIC, rmcp);
}

telk_rmf::RMRccp* initTelkParameters(const char* className, ReroruVORmcp* rmcp) {
    return new TelkParametersRccp(className, RM_OBJECT_BASIC, rmcp);
}

telk_rmf::RMRccp* initPeerNode(const char* className, ReroruVORmcp* rmcp) {
    return new PeerNodeRccp(className, RM_OBJECT_BASIC, rmcp);
}

// A connection to group services that fails while both services run is
// made again for at most this long (scaled).
constexpr double kConnectSeconds = 600.0;
constexpr auto kRetryPause = std::chrono::milliseconds(100);

void stubTimeout(void* rmcp) { static_cast<ReroruVORmcp*>(rmcp)->handleTimeoutOp(); }

// Whether "qvhags" and "qvhats" are both reported and both active.
bool servicesActive() {
    static const char* const names[] = {"qvhags", "qvhats"};
    ssStatus* list = nullptr;
    int n = 0;
    try {
        PeerDomainRccp::getSubsystemStatus(names, 2, &list, &n);
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        return false;
    }
    int active = 0;
    for (int i = 0; i < n; ++i)
        if (list[i].status == 1 &&
            (std::strcmp(list[i].name, "qvhags") == 0 || std::strcmp(list[i].name, "qvhats") == 0))
            ++active;
    free(list);
    return active == 2;
}

}  // namespace

// The classes whose control points the framework asks for when the hub binds
// them.  A class whose part of the daemon is not there yet has a row
// without its function and answers as an unknown class.
const ResourceClassEntry resourceClasses[numberOfClasses] = {
    {"Zyb.CommunicationGroup", initCommunicationGroup},
    {"Zyb.NetworkInterface", initNetworkInterface},
    {"Zyb.PeerNode", initPeerNode},
    {"Zyb.TelkParameters", initTelkParameters},
    {"Zyb.PeerDomain", initPeerDomain},
    {"Zyb.TieBreaker", initTieBreaker},
};

ReroruVORmcp::ReroruVORmcp(const char* name, int version, unsigned int frameworkFlags)
    : telk_rmf::RMRmcp(name, version, nullptr, 0, frameworkFlags) {
    try {
        itsIWTree = openClusterTree("IW");
        const int rc = pthread_rwlock_init(&itsLock, nullptr);
        if (rc != 0)
            throw telk_rmf::RMOperError("ReroruVORmcp::ReroruVORmcp", __LINE__, __FILE__,
                                        "pthread_rwlock_init", rc);
        itsLockInited = true;
        itsScheduler = new telk_rmf::RMSchedule();
        itsController = new ReroruVOController(this);
        itsProvider = new ReroruVOProvider(getResourceManagerName(), 0, itsController);
        itsHostSubscriber =
            new ReroruVOSubscriber("HostMembership", DU_DI_SUBSCRIBE_DELTAS_ONLY, itsController);
        itsAdapterSubscriber = new ReroruVOSubscriber("allAdapterMembership",
                                                      DU_DI_SUBSCRIBE_DELTAS_ONLY, itsController);
        itsGroupThreads[0] = new ReroruVOGroupThread(itsController);
        itsGroupThreads[1] = new ReroruVOGroupThread(itsController);
        // A domain set up on this node gets its journal over the domain's
        // objects (tests of the files alone set none or their own).
        makeDomainVerUpd = newDomainVerUpd;
    } catch (std::exception& e) {
        // A control point without one of its parts serves nobody: what was
        // made goes again and start-up fails.
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcRmcp, e.what());
        release();
        throw;
    }
    if (pTrace) pTrace->recordId(kCfdInfo, 1, kTrcRmcp);
}

ReroruVORmcp::~ReroruVORmcp() { cleanup(); }

void ReroruVORmcp::release() {
    delete itsScheduler;
    itsScheduler = nullptr;
    if (itsIWTree != nullptr) closeClusterTree(itsIWTree);
    itsIWTree = nullptr;
    // The group threads dispatch through the controller to the provider
    // and the subscribers: they go first.
    for (auto*& t : itsGroupThreads) {
        delete t;
        t = nullptr;
    }
    delete itsProvider;
    itsProvider = nullptr;
    delete itsHostSubscriber;
    itsHostSubscriber = nullptr;
    delete itsAdapterSubscriber;
    itsAdapterSubscriber = nullptr;
    delete itsController;
    itsController = nullptr;
    if (itsLockInited) pthread_rwlock_destroy(&itsLock);
    itsLockInited = false;
}

void ReroruVORmcp::cleanup() {
    // A stop is not the hub staying away: the end of the hub's connection
    // schedules no timeout, and one already due does nothing, for it
    // would step the group down and join it again (or, on the connection
    // ended below, fail and end the daemon) while the stop runs.
    itsStopping.store(true);
    // The hub's requests end first: one may wait for a group protocol that
    // the group threads still carry.  Then the group threads, still
    // dispatching, end with the connection: their callbacks reach the
    // classes, which go only after them.
    termRMapi();
    cancelTimeoutOp();
    disconnectGS();
    telk_rmf::RMRmcp::cleanup();
    release();
}

telk_rmf::RMRccp* ReroruVORmcp::createRCCP(char* className, cu_error_t** error) {
    for (const ResourceClassEntry& row : resourceClasses)
        if (className != nullptr && std::strcmp(row.className, className) == 0 &&
            row.init != nullptr)
            return row.init(className, this);
    if (error != nullptr)
        *error = pkg_error(0x10007, kMsgClassUnknown, "ReroruVORmcp::createRCCP", __LINE__,
                           __FILE__, nullptr, className != nullptr ? className : "");
    return nullptr;
}

void ReroruVORmcp::asyncError(rm_async_error_level_t level, int code, cu_error_t* error) {
    if (pTrace) {
        pTrace->recordMultInt32(kCfdErrors, 1, kTrcError, 2, int(level), code);
        if (error != nullptr)
            pTrace->recordError(kCfdErrors, 1, kTrcError, "ReroruVORmcp::asyncError", __LINE__,
                                __FILE__, &error);
    }
    // The resource manager API cannot go on: the daemon ends abnormally and
    // the controller's record shows it.  Not while a sequence restarts the
    // hub: it stopped the hub itself and ends and starts the API around the
    // restart, so what the library reports of the connection that goes with
    // the hub (an announcement to a hub that is ending) needs no restart.
    if (level == RM_ASYNC_ERROR_SEVERE && !itsHubRestarting.load()) abort();
}

void ReroruVORmcp::connectionChanged(rm_conn_changed_t change) {
    if (pTrace) pTrace->recordInt32(kCfdInfo, 1, kTrcConnection, int(change));
    if (pCurrentDomain == nullptr) return;
    switch (change) {
        case RM_VIZ_DISCONNECTED:
            itsVIZConnected = 0;
            schedTimeoutOp(2);
            break;
        case RM_VIZ_CONNECTED:
            itsVIZConnected = 1;
            try {
                pCurrentDomain->rewriteHubNodeTables();
            } catch (std::exception& e) {
                if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
            }
            cancelTimeoutOp();
            if (itsProvider != nullptr &&
                itsProvider->getClientState() == telk_gscl::GS_IAM_JOINED) {
                try {
                    itsProvider->setVIZConnectedState(1);
                } catch (std::exception& e) {
                    if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
                }
            }
            break;
        case RM_VIZ_RECOVERY_COMPLETE:
            break;
    }
}

// The scheduler's tokens stay unknown once their operation ran, so
// removing one that has just run removes nothing.  No lock is held across
// removeOperation, which waits for a running operation to end.
void ReroruVORmcp::cancelTimeoutOp() {
    void* op = itsTimeoutOp.exchange(nullptr);
    if (op != nullptr && itsScheduler != nullptr) itsScheduler->removeOperation(op);
}

void* ReroruVORmcp::schedTimeoutOp(int seconds) {
    if (itsScheduler == nullptr || itsStopping.load()) return nullptr;
    cancelTimeoutOp();
    struct timespec when {};
    getCurrentTime(&when);
    when.tv_sec += seconds;
    void* op = itsScheduler->addOperation("timeoutRMgrApiConn", stubTimeout, this, &when);
    // Another thread's timeout added meanwhile is displaced, not left to run.
    void* displaced = itsTimeoutOp.exchange(op);
    if (displaced != nullptr) itsScheduler->removeOperation(displaced);
    return op;
}

void ReroruVORmcp::handleTimeoutOp() {
    itsTimeoutOp.store(nullptr);
    // The time-out is for a hub that stayed away.  One the online sequence
    // scheduled after the hub had already connected (its connection
    // cancelled nothing) finds it here.
    if (itsVIZConnected.load() != 0) return;
    if (itsStopping.load() || pCurrentDomain == nullptr || itsProvider == nullptr ||
        itsProvider->getClientState() != telk_gscl::GS_IAM_JOINED)
        return;
    // The hub stayed away: the leader steps down and joins again, so that a
    // node that can serve leads; any other member tells the group.
    if (itsProvider->getGroupLeader() != itsProvider->ownNode()) {
        try {
            itsProvider->setVIZConnectedState(0);
        } catch (std::exception& e) {
            if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        }
        return;
    }
    try {
        du_di_rc_t rc = itsProvider->goodbyeGroup();
        if (rc != DU_DI_OK)
            throw telk_rmf::RMOperError("ReroruVORmcp::handleTimeoutOp", __LINE__, __FILE__,
                                        "goodbyeGroup", rc);
        const auto deadline =
            std::chrono::steady_clock::now() + qv::scaled_seconds(kConnectSeconds);
        while (itsProvider->getClientState() == telk_gscl::GS_IAM_JOINED) {
            // The clean-up waits for this operation before it ends the
            // connection the goodbye needs.
            if (itsStopping.load()) return;
            if (std::chrono::steady_clock::now() >= deadline)
                throw telk_rmf::RMOperError("ReroruVORmcp::handleTimeoutOp", __LINE__, __FILE__,
                                            "goodbyeGroup", -1);
            std::this_thread::sleep_for(kRetryPause);
        }
        // A stop that began as the goodbye ended: the join would hold the
        // clean-up, which waits for this operation, for the length of a
        // group protocol.
        if (itsStopping.load()) return;
        rc = itsProvider->joinGroup();
        if (rc != DU_DI_OK)
            throw telk_rmf::RMOperError("ReroruVORmcp::handleTimeoutOp", __LINE__, __FILE__,
                                        "joinGroup", rc);
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
        _exit(0);
    }
}

void ReroruVORmcp::startCallbackThreads() {
    // main and the state-change thread's sequences (the one at start-up
    // runs beside main) start and clean up the threads.
    std::lock_guard<std::mutex> hold(itsCallbackLock);
    for (int i = 0; i < 2; ++i) {
        startCallbackThread(nullptr, nullptr);
        ++itsCallbackThreads;
    }
}

void ReroruVORmcp::waitCallbackThreads() {
    std::lock_guard<std::mutex> hold(itsCallbackLock);
    if (itsCallbackThreads == 0) return;
    cleanupCallbackThreads();
    itsCallbackThreads = 0;
}

void ReroruVORmcp::RMapiInit() {
    initRMapi();
    itsApiInited = 1;
}

void ReroruVORmcp::RMapiTerm() {
    termRMapi();
    itsApiInited = 0;
}

int ReroruVORmcp::connectGS(long long timeLimit) {
    if (itsController == nullptr) return DU_DI_NOT_OK;
    du_di_responsiveness_t r{};
    itsController->getResponsiveness(&r);
    r.gs_responsiveness_type = static_cast<du_di_responsiveness_type_t>(
        DU_DI_PING_RESPONSIVENESS | DU_DI_ANNOUNCEMENT_WHEN_SLOW);
    r.gs_responsiveness_interval = 3;
    r.gs_responsiveness_response_time_limit = 15;
    itsController->setResponsiveness(&r);
    const auto deadline = std::chrono::steady_clock::now() + qv::scaled_seconds(kConnectSeconds);
    itsConnectTries = 0;
    du_di_rc_t rc;
    for (;;) {
        rc = itsController->initialize();
        ++itsConnectTries;
        if (rc == DU_DI_OK) break;
        // Retried only while the failure is one of the socket's, both
        // services run and the limits allow.
        if (rc != DU_DI_SOCK_CREATE_FAILED && rc != DU_DI_SOCK_INIT_FAILED &&
            rc != DU_DI_CONNECT_FAILED)
            break;
        if (!servicesActive()) break;
        if (timeLimit > 0) {
            timeLimit -= 100000;
            if (timeLimit <= 0) break;
        }
        if (std::chrono::steady_clock::now() + kRetryPause >= deadline) break;
        std::this_thread::sleep_for(kRetryPause);
    }
    traceGroupRc("connectGS", rc);
    if (rc != DU_DI_OK) return rc;
    std::lock_guard<std::mutex> hold(itsGroupConnLock);
    // A sequence that connects while the daemon stops: its group threads
    // would dispatch to classes the clean-up deletes.
    if (itsStopping.load()) {
        itsController->quit();
        return DU_DI_NOT_OK;
    }
    for (auto* t : itsGroupThreads) t->start(nullptr);
    itsGroupThreadsStarted = true;
    return DU_DI_OK;
}

void ReroruVORmcp::disconnectGS() {
    if (itsController == nullptr) return;
    std::lock_guard<std::mutex> hold(itsGroupConnLock);
    if (!itsGroupThreadsStarted) return;
    du_di_responsiveness_t r{};
    itsController->getResponsiveness(&r);
    r.gs_responsiveness_type = DU_DI_NO_RESPONSIVENESS;
    r.gs_responsiveness_interval = 0;
    r.gs_responsiveness_response_time_limit = 0;
    itsController->changeResponsiveness(&r);
    const du_di_rc_t rc = itsController->quit();
    traceGroupRc("disconnectGS", rc);
    // A thread may have seen the end before this join, or group services'
    // end before the quit: it is collected all the same.
    for (auto* t : itsGroupThreads) t->join(nullptr);
    itsGroupThreadsStarted = false;
}

void ReroruVORmcp::rdlock() { pthread_rwlock_rdlock(&itsLock); }
void ReroruVORmcp::wrlock() { pthread_rwlock_wrlock(&itsLock); }
void ReroruVORmcp::rwunlock() { pthread_rwlock_unlock(&itsLock); }

ReroruVOGroupThread* ReroruVORmcp::getGroupThread(int index) const {
    if (index < 0 || index > 1) {
        if (pTrace) pTrace->recordInt32(kCfdInfo, 1, kTrcRmcp, index);
        return nullptr;
    }
    return itsGroupThreads[index];
}
