// The operational quorum of the domain online on this node and the
// protection of its critical resources.
//
// Threads and locks.  Evaluations come from the group-services callback
// threads (host membership), the class callback threads (settings and node
// count), the state-change thread (online) and the quorum worker (timer and
// tie-breaker heartbeat).  Each takes the domain lock (the resource's
// lockRcp, recursive) for the rule itself, and nothing under it waits for a
// device: a tie-breaker's reservation (up to its pre- and post-reserve
// waits and the device time-out) and its release run on the domain's
// quorum worker with no domain lock held, so a group-services callback
// armed "daemon must die when slow" is never held up, and haltOS, which
// takes only the domain lock, never waits behind a reservation.  The worker
// then takes the domain lock to decide, and schedules the broadcast.  Each
// of its runs holds the domain's classes (DomainClassUse) as a group thread
// does, so the classes it reads go only once it is done; the offline steps
// take them away only after the tie-breaker's deactivation has waited for
// a reservation, and with no domain lock held.
//
// The scheduler's removeOperation waits for a running operation; so the
// scheduled callbacks here only post to the worker or send a group
// message, and never take the domain lock, and no removal happens under
// itsQuorumSchedLock.
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "DomainModel.h"
#include "GroupMessages.h"
#include "PeerDomainRccp.h"
#include "PeerDomainRcp.h"
#include "PeerNodeRccp.h"
#include "ReroruVOController.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "ReroruVOSubscriber.h"
#include "VersionGates.h"
#include "cfd_errors.h"
#include "cfd_messages.h"
#include "cfd_utils.h"
#include "nodeutil/cu_ext.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "telk_base/CTraceComponent.h"

namespace {

constexpr uint32_t kHasQuorum = 0;
constexpr uint32_t kPendingQuorum = 1;
constexpr uint32_t kNoQuorum = 2;

// What entering each state logs.
struct QuorumStateRow {
    int syslogRow;
    int eventType;
};
constexpr QuorumStateRow kQuorumStates[] = {
    {RERORUVO_HASQUORUM_ST, FFDC_STATE},
    {RERORUVO_PENDINGQUORUM_ER, FFDC_ERROR},
    {RERORUVO_NOQUORUM_ER, FFDC_ERROR},
};

// The protection methods 0 to 6: what haltOS logs (-1 nothing) and the
// topology-services value that arms the dead-man switch (0 not armed).
struct ProtectionRow {
    int syslogRow;
    uint8_t hatsValue;
};
constexpr ProtectionRow kProtectionMethods[] = {
    {-1, 0},
    {RERORUVO_REBOOTOS_ER, 1},
    {RERORUVO_HALTOS_ER, 2},
    {RERORUVO_REBOOTOS_ER, 3},
    {RERORUVO_HALTOS_ER, 4},
    {-1, 0},
    {RERORUVO_EXITCS_ER, 5},
};
constexpr uint32_t kProtectionMethodCount =
    sizeof kProtectionMethods / sizeof kProtectionMethods[0];
const ProtectionRow& protectionOf(uint32_t method) {
    return kProtectionMethods[method < kProtectionMethodCount ? method : 0];
}

// The topology-services requests that arm and disarm the dead-man switch,
// and the group-services responsiveness that goes with each.
constexpr const char* kTopologySubsystem = "qvhats";
constexpr int kArmRequest = 556;
constexpr int kDisarmRequest = 557;
constexpr int kArmGrace = 10;
constexpr uint32_t kArmedType =
    DU_DI_PING_RESPONSIVENESS | DU_DI_KEEP_CHECK_RESPONSIVENESS | DU_DI_DAEMON_MUST_DIE_WHEN_SLOW;
constexpr uint32_t kArmedInterval = 2, kArmedLimit = 10;
constexpr uint32_t kRelaxedType = DU_DI_PING_RESPONSIVENESS | DU_DI_ANNOUNCEMENT_WHEN_SLOW;
constexpr uint32_t kRelaxedInterval = 3, kRelaxedLimit = 15;

// The owner list starts with room for this many and doubles when full.
constexpr uint16_t kFirstOwnerCapacity = 8;

constexpr double kTieRetrySeconds = 2.0;

void traceQuorum(const char* text) {
    if (pTrace) pTrace->recordString(kCfdInfo, 1, kTrcText, text);
}

void traceError(const char* where, std::exception& e) {
    if (pTrace) pTrace->recordFmtString(kCfdErrors, 1, kTrcText, "%s: %s", where, e.what());
}

telk_rmf::RMSchedule* scheduler() { return pRmcp != nullptr ? pRmcp->getScheduler() : nullptr; }

// The time of day `seconds` (scaled) from now.
struct timespec dueIn(double seconds) {
    struct timespec when {};
    getCurrentTime(&when);
    const long long us = qv::scaled_seconds(seconds < 0 ? 0 : seconds).count();
    when.tv_sec += time_t(us / 1000000);
    when.tv_nsec += long(us % 1000000) * 1000;
    if (when.tv_nsec >= 1000000000) {
        when.tv_nsec -= 1000000000;
        ++when.tv_sec;
    }
    return when;
}

// Takes the token out under the lock, then removes the operation without
// it (the removal waits for a running one).
void unschedule(std::mutex& lock, void*& token) {
    void* t = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        t = token;
        token = nullptr;
    }
    telk_rmf::RMSchedule* s = scheduler();
    if (t != nullptr && s != nullptr) s->removeOperation(t);
}

PeerDomainRcp* currentRcp() { return dynamic_cast<PeerDomainRcp*>(pCurrentDomain.load()); }

// Whether this node is member 0 of the domain's group.
bool isGroupLeader(ReroruVOProvider* provider) {
    if (provider == nullptr) return false;
    du_di_provider_t leader{};
    return provider->getMemberAt(0, &leader) == 1 &&
           leader._gs_provider_info._gs_node_number == provider->ownNode();
}

// The tie-breaker OpQuorumTieBreaker names, none when none is named or it
// does not exist.
TieBreakerResource* namedTieBreaker() {
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    TieBreakerClass* breakers = pTieBreakerRccp.load();
    if (nodes == nullptr || breakers == nullptr) return nullptr;
    const std::string name = nodes->getOpQuorumTieBreaker();
    return name.empty() ? nullptr : breakers->findRcpByName(name.c_str());
}

bool decidedByRule(const std::string& type) { return type == "Operator" || type == "Fail"; }

void changeResponsiveness(uint32_t type, uint32_t interval, uint32_t limit, bool mustSucceed) {
    ReroruVOController* controller = pRmcp != nullptr ? pRmcp->getGSController() : nullptr;
    if (controller == nullptr) return;
    du_di_responsiveness_t r{};
    controller->getResponsiveness(&r);
    r.gs_responsiveness_type = static_cast<du_di_responsiveness_type_t>(type);
    r.gs_responsiveness_interval = interval;
    r.gs_responsiveness_response_time_limit =
        static_cast<decltype(r.gs_responsiveness_response_time_limit)>(limit);
    const du_di_rc_t rc = controller->changeResponsiveness(&r);
    if (rc != DU_DI_OK && mustSucceed)
        throw telk_rmf::RMOperError("PeerDomainRcp::updateCritRsrcProtection", __LINE__, __FILE__,
                                    "GSController::setResponsiveness", int(rc));
}

}  // namespace

int computeReEvalTimeInterval(TieBreakerResource* breaker) {
    if (breaker == nullptr) return 5;
    const long long sum =
        2LL * breaker->getHeartbeatPeriod() + (long long)breaker->getPostReserveWaitTime() + 3;
    return sum <= 0 ? 5 : sum > 0x7FFFFFFF ? 0x7FFFFFFF : int(sum);
}

// The scheduler's callbacks.  They hold no lock of the domain: the
// re-evaluation is handed to the worker, the broadcasts only send.
struct QuorumCallbacks {
    static void reEvaluate(void*) {
        if (PeerDomainRcp* d = currentRcp()) d->postQuorumJob(PeerDomainRcp::kJobEvaluate);
    }
    static void broadcast(void* self) {
        PeerDomainRcp* d = static_cast<PeerDomainRcp*>(self);
        if (currentRcp() != d) return;
        uint32_t state;
        {
            std::lock_guard<std::mutex> g(d->itsQuorumSchedLock);
            d->itsBroadcastOp = nullptr;
            state = d->itsBroadcastState;
        }
        d->broadcastOpQuorumState(int(state));
    }
    static void tieRetry(void* self) {
        PeerDomainRcp* d = static_cast<PeerDomainRcp*>(self);
        if (currentRcp() != d) return;
        int state;
        {
            std::lock_guard<std::mutex> g(d->itsQuorumSchedLock);
            d->itsTieRetryOp = nullptr;
            state = d->itsTieRetryState;
        }
        d->broadcastTieOutcome(state);
    }
};

// ------------------------------------------------------------ the rule

void PeerDomainRcp::setOpQuorumState(int state) {
    telk_rmf::lockRcp guard(this);
    setOpQuorumStateLocked(uint32_t(state));
}

void PeerDomainRcp::setOpQuorumStateLocked(uint32_t state) {
    if (itsOpQuorumState.exchange(state) == state) return;
    int id = kPdOpQuorumState;
    reportDynAttributeValues(&id, 1, nullptr);
    if (state < sizeof kQuorumStates / sizeof kQuorumStates[0])
        log_error(kQuorumStates[state].syslogRow, __FILE__, __LINE__, kCfdVersion,
                  kQuorumStates[state].eventType, nullptr, 0, nullptr);
}

void PeerDomainRcp::updateOpQuorumState() {
    telk_rmf::lockRcp guard(this);
    const uint64_t generation = ++itsEvalGeneration;
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    if (nodes != nullptr && nodes->getOpQuorumOverride() != 0) {
        setOpQuorumStateLocked(kHasQuorum);
        unschedReEvalOpQuorumState();
        return;
    }
    ReroruVORmcp* rmcp = getRccp()->getRmcp();
    ReroruVOSubscriber* hosts = rmcp->getHostMembershipSubscriber();
    // Before a whole membership the subscriber's count is nothing to go by
    // (0 after a dissolve, partial before the first full one): a halt on it
    // would take down a node of a sound domain.
    if (nodes == nullptr || hosts == nullptr || hosts->hostFullMembershipSeen() == 0) {
        traceQuorum("updateOpQuorumState: no full host membership yet, state kept");
        return;
    }
    const uint32_t n = uint32_t(nodes->getNumNodes());
    const uint32_t m = uint32_t(hosts->getMemberCount());
    if (pTrace) pTrace->recordMultInt32(kCfdInfo, 1, kTrcValues, 2, int(n), int(m));
    ReroruVOProvider* provider = rmcp->getGroupProvider();
    TieBreakerResource* breaker = namedTieBreaker();
    if (2 * m > n) {
        setOpQuorumStateLocked(kHasQuorum);
        unschedReEvalOpQuorumState();
        if (breaker != nullptr && isGroupLeader(provider)) postQuorumJob(kJobRelease);
        return;
    }
    if (2 * m < n) {
        unschedReEvalOpQuorumState();
        setOpQuorumStateLocked(kNoQuorum);
        if (hasCritRsrc()) haltOSLocked();
        return;
    }
    setOpQuorumStateLocked(kPendingQuorum);
    if (breaker == nullptr || !isGroupLeader(provider)) return;
    {
        std::lock_guard<std::mutex> g(itsWorkerLock);
        itsReserveGeneration = generation;
    }
    postQuorumJob(kJobReserve);
}

void PeerDomainRcp::reserveAndDecide(uint64_t generation) {
    TieBreakerResource* breaker = namedTieBreaker();
    if (breaker == nullptr) return;
    int r = 2;
    try {
        r = breaker->reserve();
    } catch (std::exception& e) {
        traceError("TieBreakerRcp::reserve", e);
        r = 2;
    }
    telk_rmf::lockRcp guard(this);
    // A later evaluation (a membership change meanwhile) decides instead.
    if (currentRcp() != this || itsEvalGeneration.load() != generation ||
        namedTieBreaker() != breaker)
        return;
    if (r != 1 && !decidedByRule(breaker->getType())) {
        ReroruVOProvider* provider = getRccp()->getRmcp()->getGroupProvider();
        if (hasCritRsrc() || (provider != nullptr && provider->testAnyCritRsrcActiveAmongAll())) {
            r = 2;
        } else {
            schedReEvalOpQuorumState(computeReEvalTimeInterval(breaker));
            r = 3;
        }
    }
    const uint32_t decided = r == 1 ? kHasQuorum : r == 2 ? kNoQuorum : kPendingQuorum;
    // The leader hears its own broadcast like every other node.
    if (decided != kPendingQuorum) schedOpQuorumBroadcast(decided);
}

void PeerDomainRcp::releaseTieBreaker() {
    TieBreakerResource* breaker = namedTieBreaker();
    if (breaker == nullptr) return;
    try {
        breaker->release();
    } catch (std::exception& e) {
        traceError("TieBreakerRcp::release", e);
    }
}

// ------------------------------------------------------------ the worker

void PeerDomainRcp::postQuorumJob(int job) {
    std::lock_guard<std::mutex> g(itsWorkerLock);
    if (itsWorkerStop) return;
    itsWorkerJobs |= job;
    if (!itsWorker.joinable()) itsWorker = std::thread([this] { quorumWorker(); });
    itsWorkerWake.notify_one();
}

void PeerDomainRcp::quorumWorker() {
    std::unique_lock<std::mutex> lock(itsWorkerLock);
    for (;;) {
        itsWorkerWake.wait(lock, [this] { return itsWorkerStop || itsWorkerJobs != 0; });
        if (itsWorkerStop) return;
        const int jobs = itsWorkerJobs;
        const uint64_t generation = itsReserveGeneration;
        itsWorkerJobs = 0;
        lock.unlock();
        try {
            // The peer-node and tie-breaker classes these jobs reach stay
            // until they are done: a domain's offline steps take them away
            // while a reservation or evaluation may still run here.
            const DomainClassUse classes;
            // A release first: a reservation asked for after it is newer.
            if (jobs & kJobRelease) releaseTieBreaker();
            if (jobs & kJobEvaluate) {
                if (currentRcp() == this) updateOpQuorumState();
            }
            if (jobs & kJobReserve) reserveAndDecide(generation);
        } catch (std::exception& e) {
            traceError("quorum worker", e);
        }
        lock.lock();
    }
}

void PeerDomainRcp::stopQuorumWorker() {
    {
        std::lock_guard<std::mutex> g(itsWorkerLock);
        itsWorkerStop = true;
        itsWorkerWake.notify_one();
    }
    if (itsWorker.joinable()) itsWorker.join();
}

// ------------------------------------------------------------ scheduling

void PeerDomainRcp::schedReEvalOpQuorumState(int seconds) {
    unschedReEvalOpQuorumState();
    telk_rmf::RMSchedule* s = scheduler();
    if (s == nullptr) return;
    struct timespec when = dueIn(seconds);
    void* token =
        s->addOperation("ReEvalOpQuorumState", QuorumCallbacks::reEvaluate, nullptr, &when);
    void* old = nullptr;
    {
        std::lock_guard<std::mutex> g(itsQuorumSchedLock);
        old = itsReEvalOp;
        itsReEvalOp = token;
    }
    // Two schedulings at once: the later one stays.
    if (old != nullptr) s->removeOperation(old);
}

void PeerDomainRcp::unschedReEvalOpQuorumState() { unschedule(itsQuorumSchedLock, itsReEvalOp); }

void PeerDomainRcp::unschedQuorumOps() {
    unschedule(itsQuorumSchedLock, itsReEvalOp);
    unschedule(itsQuorumSchedLock, itsBroadcastOp);
    unschedule(itsQuorumSchedLock, itsTieRetryOp);
}

void PeerDomainRcp::schedOpQuorumBroadcast(uint32_t state) {
    telk_rmf::RMSchedule* s = scheduler();
    if (s == nullptr) return;
    std::lock_guard<std::mutex> g(itsQuorumSchedLock);
    itsBroadcastState = state;
    // One pending broadcast carries the latest state.
    if (itsBroadcastOp != nullptr) return;
    struct timespec when = dueIn(0);
    itsBroadcastOp = s->addOperation("OpQuorumBroadcast", QuorumCallbacks::broadcast, this, &when);
}

void PeerDomainRcp::broadcastOpQuorumState(int state) {
    if (!versionHas(kGateStateBroadcasts, getTelkActiveVersionNum())) return;
    if (hostMembershipState() != 0) return;
    unsigned char data[4];
    const uint32_t v = uint32_t(state);
    std::memcpy(data, &v, sizeof data);  // the receiver reads the sender's byte order
    ReroruVOProvider* provider = getRccp()->getRmcp()->getGroupProvider();
    if (provider == nullptr)
        throw telk_rmf::RMOperError("PeerDomainRcp::broadcastOpQuorumState", __LINE__, __FILE__,
                                    "send_message", -1);
    groupMessage_send_t segment;
    du_di_proposal_info_t proposal;
    provider->setup_send_message_proposal(&proposal, &segment, InformOpQuorumState, sizeof data,
                                          data);
    const int rc = int(provider->send_message(&proposal));
    if (rc != 0)
        throw telk_rmf::RMOperError("PeerDomainRcp::broadcastOpQuorumState", __LINE__, __FILE__,
                                    "send_message", rc);
}

void PeerDomainRcp::broadcastTieOutcome(int state) {
    if (currentRcp() != this || getOpState() != 1 || hostMembershipState() != 0) {
        traceQuorum("broadcastTieOutcome: the tie is over, not sent again");
        return;
    }
    try {
        broadcastOpQuorumState(state);
        return;
    } catch (std::exception& e) {
        traceError("broadcastTieOutcome", e);
    }
    telk_rmf::RMSchedule* s = scheduler();
    if (s == nullptr) return;
    void* old = nullptr;
    struct timespec when = dueIn(kTieRetrySeconds);
    void* token = s->addOperation("OpQuorumBroadcast", QuorumCallbacks::tieRetry, this, &when);
    {
        std::lock_guard<std::mutex> g(itsQuorumSchedLock);
        old = itsTieRetryOp;
        itsTieRetryOp = token;
        itsTieRetryState = state;
    }
    if (old != nullptr) s->removeOperation(old);
}

// ------------------------------------------------------- critical resources

int PeerDomainRcp::hasCritRsrc() {
    telk_rmf::lockRcp guard(this);
    return itsOwners != nullptr && itsOwnerCount > 0 ? 1 : 0;
}

uint32_t PeerDomainRcp::getCritRsrcProtMethod() {
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    if (nodes == nullptr) return 1;
    PeerNodeRcp* self = pRmcp != nullptr ? nodes->findRcpByNodeId(pRmcp->getNodeId()) : nullptr;
    const uint32_t own = self != nullptr ? self->getCritRsrcProtMethod() : 0;
    return own != 0 ? own : uint32_t(nodes->getCritRsrcProtMethod());
}

uint32_t PeerDomainRcp::updateCritRsrcOwners(const char* owner, int state) {
    uint32_t result = 0;
    bool crossed = false;
    {
        telk_rmf::lockRcp guard(this);
        result = changeCritRsrcOwners(owner, state, &crossed);
    }
    // The group provider is told after the domain lock is let go: its send
    // takes the controller lock, which a join holds while it reads the
    // owners and while it waits for group callbacks, some of which take the
    // domain lock.  Changes told one after another, each with the list as it
    // is then, leave the node's state as the last change left the list.
    if (!crossed) return result;
    ReroruVOProvider* provider = getRccp()->getRmcp()->getGroupProvider();
    if (provider == nullptr) return result;
    std::lock_guard<std::mutex> tell(itsCritRsrcTellLock);
    provider->setCritRsrcState(hasCritRsrc());
    return result;
}

uint32_t PeerDomainRcp::changeCritRsrcOwners(const char* owner, int state, bool* crossed) {
    int found = -1;
    for (int i = 0; i < itsOwnerCount && found < 0; ++i)
        if (std::strcmp(itsOwners[i], owner) == 0) found = i;
    const uint16_t before = itsOwnerCount;
    uint32_t result = 0;
    bool add = false;
    if (state == 0) {
        if (found >= 0) {
            std::free(itsOwners[found]);
            for (int i = found; i + 1 < itsOwnerCount; ++i) itsOwners[i] = itsOwners[i + 1];
            itsOwners[--itsOwnerCount] = nullptr;
        }
    } else {
        if (state == 2 && itsOpQuorumState.load() == kNoQuorum) {
            haltOSLocked();
            result = 1;
        }
        if (state == 1 && itsOpQuorumState.load() != kHasQuorum)
            result = 1;
        else
            add = found < 0;
    }
    if (add) {
        if (itsOwnerCount == itsOwnerCapacity) {
            const uint32_t capacity =
                itsOwnerCapacity == 0 ? kFirstOwnerCapacity : uint32_t(itsOwnerCapacity) * 2;
            if (capacity > 0xFFFF)
                throw telk_rmf::RMOperError("PeerDomainRcp::updateCritRsrcOwners", __LINE__,
                                            __FILE__, "realloc", ENOMEM);
            void* grown = std::realloc(itsOwners, capacity * sizeof(char*));
            if (grown == nullptr)
                throw telk_rmf::RMOperError("PeerDomainRcp::updateCritRsrcOwners", __LINE__,
                                            __FILE__, "realloc", ENOMEM);
            itsOwners = static_cast<char**>(grown);
            itsOwnerCapacity = uint16_t(capacity);
        }
        char* copy = ::strdup(owner);
        if (copy == nullptr)
            throw telk_rmf::RMOperError("PeerDomainRcp::updateCritRsrcOwners", __LINE__, __FILE__,
                                        "strdup", ENOMEM);
        itsOwners[itsOwnerCount++] = copy;
    }
    updateCritRsrcProtection();
    *crossed = (before == 0) != (itsOwnerCount == 0);
    return result;
}

void PeerDomainRcp::updateCritRsrcProtection() {
    telk_rmf::lockRcp guard(this);
    if (getOpState() != 1) return;
    const uint8_t value = hasCritRsrc() ? protectionOf(getCritRsrcProtMethod()).hatsValue : 0;
    if (value != 0) {
        if (itsProtection == 0) changeResponsiveness(kArmedType, kArmedInterval, kArmedLimit, true);
        if (itsProtection != value) {
            char text[32];
            std::snprintf(text, sizeof text, "-g %d -h %d", kArmGrace, int(value));
            int rc = 0;
            PeerDomainRccp::sendReqSubsystem(kTopologySubsystem, kArmRequest, text, &rc);
            if (rc != 0)
                CFDException("PeerDomainRcp::updateCritRsrcProtection", __LINE__, __FILE__, 27, 112,
                             rc);
        }
        itsProtection = value;
        return;
    }
    if (itsProtection == 0) return;
    // Disarming goes on whatever fails on the way: a switch left armed
    // halts a node that no longer needs it.
    try {
        int rc = 0;
        PeerDomainRccp::sendReqSubsystem(kTopologySubsystem, kDisarmRequest, "", &rc);
    } catch (std::exception& e) {
        traceError("updateCritRsrcProtection", e);
    }
    try {
        changeResponsiveness(kRelaxedType, kRelaxedInterval, kRelaxedLimit, false);
    } catch (std::exception& e) {
        traceError("updateCritRsrcProtection", e);
    }
    itsProtection = 0;
}

void PeerDomainRcp::haltOS() {
    telk_rmf::lockRcp guard(this);
    haltOSLocked();
}

void PeerDomainRcp::haltOSLocked() {
    const uint32_t method = getCritRsrcProtMethod();
    const int row = protectionOf(method).syslogRow;
    if (row >= 0) log_error(row, __FILE__, __LINE__, kCfdVersion, FFDC_ERROR, nullptr, 0, nullptr);
    if (pTrace) pTrace->recordInt32(kCfdErrors, 1, kTrcExit, int(method));
    cu_protect_crit_rsrc_1(int(method));
}

void PeerDomainRcp::freeCritRsrcOwners() {
    telk_rmf::lockRcp guard(this);
    for (int i = 0; i < itsOwnerCount; ++i) std::free(itsOwners[i]);
    std::free(itsOwners);
    itsOwners = nullptr;
    itsOwnerCount = 0;
    itsOwnerCapacity = 0;
}
