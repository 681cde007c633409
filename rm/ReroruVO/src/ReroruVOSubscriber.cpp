// The membership subscribers of the configuration resource manager.
#include "ReroruVOSubscriber.h"

#include <arpa/inet.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "CurrentDomain.h"
#include "DomainModel.h"
#include "ReroruVOController.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"

using telk_rmf::RMOperError;

namespace {

// Keeps one group subscription alive and turns its notifications into node, adapter and quorum
// state. enableSubscribe() leads to subscribeGroup(), which repeats refused requests and then
// waits for the outcome under the controller lock. Notifications arrive in subscribeCb(), which
// applies the full membership once per subscription and deltas as they come. When the group is
// dissolved or reported unknown, the callbacks schedule a "Subscribe" operation, and
// stubDoSubscribe() brings control back to subscribeGroup(). The handle of that operation is
// shared between threads, so it is read and written under itsOpLock.
constexpr const char* kAdapterGroup = "allAdapterMembership";
constexpr long long kRetryMicroseconds = 100000;
constexpr int kUnsubscribeTries = 2;

void traceText(unsigned int category, const char* text) {
    if (pTrace) pTrace->recordString(category, 1, kTrcText, text);
}

}  // namespace

// The group name alone decides the kind of subscriber: an exact match with kAdapterGroup makes it
// the adapter one, any other name or a null one the host one. The choice is fixed here and later
// selects the full-seen flag and the membership list that is read.
ReroruVOSubscriber::ReroruVOSubscriber(const char* groupName, du_di_subscription_ctrl_t control,
                                       ReroruVOController* controller)
    : telk_gscl_V1::GSSubscriber(groupName, control),
      itsController(controller),
      itsAdapter(groupName != nullptr && std::strcmp(groupName, kAdapterGroup) == 0) {}

ReroruVOSubscriber::~ReroruVOSubscriber() {
    // No callback may schedule again once the pending one is gone.
    retire();
    removeOperation();
}

int ReroruVOSubscriber::enableSubscribe() {
    // Set before the request is made, so that a "Subscribe" scheduled by a callback during the
    // wait finds the subscription still wanted.
    itsShouldBeSubscribed = 1;
    return subscribeGroup();
}

int ReroruVOSubscriber::disableSubscribe() {
    // Cleared before the group is left: a scheduled "Subscribe" that starts from here on returns
    // at once instead of joining again.
    itsShouldBeSubscribed = 0;
    return unsubscribeGroup();
}

du_di_rc_t ReroruVOSubscriber::subscribeGroup() {
    // The pending "Subscribe" is cancelled once the lock is given up: a run
    // of it that has just begun waits for the lock, and the cancel waits
    // for that run.
    bool subscribed = false;
    try {
        lockController held(itsController);
        // The budget is counted in unscaled microseconds while the pause is scaled, so the number
        // of tries does not depend on the time scale. 360,000,000 less 100,000 per refusal reaches
        // 0 at the 3600th refusal, which ends the loop.
        long long budget = static_cast<long long>(kSubscribeBudgetSeconds * 1e6);
        const auto pause = qv::scaled_seconds(kRetryMicroseconds / 1e6);
        du_di_rc_t rc;
        while ((rc = GSSubscriber::subscribeGroup()) != DU_DI_OK) {
            traceGroupRc("subscribeGroup", rc);
            budget -= kRetryMicroseconds;
            if (budget < 1) break;
            std::this_thread::sleep_for(pause);
        }
        if (rc != DU_DI_OK)
            throw RMOperError("ReroruVOProvider::subscribeGroup", __LINE__, __FILE__,
                              "subscribeGroup", rc);

        // The outcome is awaited in steps; a daemon that never answers ends
        // the wait after the budget, as the other finishing outcomes do, and
        // a subscription notification that comes later is applied as usual.
        const auto end =
            std::chrono::steady_clock::now() + qv::scaled_seconds(kSubscribeBudgetSeconds);
        // The last traced triple. A wait that keeps giving the same result is traced once, not at
        // each step.
        int lastRc = -100, lastType = -1, lastState = -1;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) {
                traceText(kCfdErrors, "ReroruVOSubscriber::subscribeGroup no outcome in time");
                break;
            }
            // The last step is cut to what remains: with 2 seconds left the wait is 2 seconds, not
            // 5, so the total does not run past the end.
            const auto step = std::min<std::chrono::steady_clock::duration>(
                end - now, std::chrono::seconds(kSubscribeWaitStepSeconds));
            struct timespec deadline {};
            // The wait takes its deadline as wall-clock time, while the whole budget is measured
            // on the steady clock. The deadline is computed anew for each step, so a change of the
            // system time does not move the end of the budget.
            clock_gettime(CLOCK_REALTIME, &deadline);
            const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
            deadline.tv_sec += static_cast<time_t>(ns / 1000000000LL);
            deadline.tv_nsec += static_cast<long>(ns % 1000000000LL);
            // Carries into the seconds, since tv_nsec must stay below one billion: 700,000,000
            // plus 500,000,000 becomes one more second and 200,000,000. Both parts are below a
            // billion, so one carry is enough.
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000L;
            }
            du_di_notification_type_t type = DU_DI_RESPONSIVENESS_NOTIFICATION;
            telk_gscl_V1::du_di_notification_summary_t summary{};
            const telk_gscl::GSWaitForRC w = waitForNotification(
                telk_gscl::GS_TRIGGER_AFTER_CALLBACK, &deadline, &type, &summary);
            const telk_gscl::GSClientState state = getClientState();
            if (int(w) != lastRc || int(type) != lastType || int(state) != lastState) {
                if (pTrace)
                    pTrace->recordMultInt32(kCfdInfo, 1, kTrcProtocol, 3, int(w), int(type),
                                            int(state));
                lastRc = int(w), lastType = int(type), lastState = int(state);
            }
            // The client state is looked at before the result of the wait: once subscribed, the
            // call has succeeded whatever the wait returned.
            if (state == telk_gscl::GS_IAM_SUBSCRIBED) {
                subscribed = true;
                break;
            }
            if (w == telk_gscl::GS_WAITFOR_PENDING) continue;
            if (w == telk_gscl::GS_WAITFOR_NOT_REQUESTED) {
                traceText(kCfdInfo, "GS_PROTOCOL_NOT_REQUEST");
                break;
            }
            if (w == telk_gscl::GS_WAITFOR_NOT_A_MEMBER) break;
            if (w != telk_gscl::GS_WAITFOR_RECEIVED)
                throw RMOperError("ReroruVOSubscriber::subscribeGroup", __LINE__, __FILE__,
                                  "GSSubscriber::subscribeGroup Unexpected notification type",
                                  int(w));
            // Either of these is the outcome of the request. A delayed error ends the wait without
            // an exception here; delayedErrorCb() decides whether another try is scheduled.
            if (type == DU_DI_SUBSCRIPTION_NOTIFICATION || type == DU_DI_DELAYED_ERROR_NOTIFICATION)
                break;
            traceText(kCfdInfo,
                      "Notification received, but not subscription nor delayed notificaiton. "
                      "Continue to wait....");
        }
    } catch (std::exception& e) {
        traceText(kCfdErrors, e.what());
        throw;
    }
    // Without a subscription the pending operation is left in place, as it is the next try.
    if (subscribed) removeOperation();
    // This says that the request was accepted, not that the group was joined: a wait that ran out
    // or ended in a delayed error returns it too. getClientState() tells the difference.
    return DU_DI_OK;
}

du_di_rc_t ReroruVOSubscriber::unsubscribeGroup() {
    lockController held(itsController);
    du_di_rc_t rc = DU_DI_OK;
    for (int i = 0; i < kUnsubscribeTries; ++i) {
        rc = GSSubscriber::unsubscribeGroup();
        // Traced for success as well as for failure, before the code decides whether to go on.
        traceGroupRc("unsubscribeGroup", rc);
        if (rc == DU_DI_OK) break;
        // The connection has ended (a stop quits it before the classes
        // release their subscriptions, and the quit leaves the subscriber
        // idle), or the subscriber was never subscribed: nothing is left to
        // end, and asking again only delays the stop.
        if (rc == DU_DI_NO_INIT || getClientState() == telk_gscl::GS_IAM_IDLE) break;
        // Pauses between tries but not after the last one, which would only hold the controller
        // lock longer.
        if (i + 1 < kUnsubscribeTries) std::this_thread::sleep_for(qv::scaled_seconds(1.0));
    }
    // Cleared whatever the return code, so that the first full membership of the next subscription
    // is applied again.
    itsHostFullSeen = 0;
    itsAdapterFullSeen = 0;
    return rc;
}

// The type is a set of bits, so one notification can carry the full membership and a delta; both
// are then applied, the full one first. The base class sees the notification before anything else,
// even a null one.
void ReroruVOSubscriber::subscribeCb(const du_di_subscription_notification_t* n) {
    GSSubscriber::subscribeCb(n);
    if (n == nullptr) return;
    const int type = n->gs_subscription_type;
    if (pTrace) pTrace->recordMultInt32(kCfdInfo, 1, kTrcMembership, 2, type, itsAdapter ? 1 : 0);
    // Tested before the membership bits, so the node and adapter states are not touched by this
    // notification.
    if (type & DU_DI_SUBSCRIPTION_GS_HAS_DIED) {
        traceText(kCfdInfo, "ReroruVOSubscriber::subscribeCb group services has died");
        return;
    }
    if (type & DU_DI_SUBSCRIPTION_DISSOLVED) {
        traceText(kCfdInfo, "ReroruVOSubscriber::subscribeCb group dissolved");
        // Dropping the old operation first keeps at most one "Subscribe" known to itsSubscribeOp;
        // overwriting the handle would leave the earlier one impossible to cancel.
        removeOperation();
        addOperation();
        fullSeen() = 0;
        // Its membership is the empty one of a group that is gone, not the
        // hosts alive: nothing is applied or evaluated until the full
        // membership of the new subscription.
        return;
    }
    // Held to the end: the quorum's evaluation reads the peer-node class too.
    const DomainClassUse classes;
    // Each pointer is loaded once, so the null test and the later use see the same object.
    PeerNodeClass* nodes = pPeerNodeRccp.load();
    NetworkInterfaceClass* interfaces = pNetworkInterfaceRccp.load();
    // The flag is set only where the class object exists. With a null class it stays 0, and a
    // later full membership can still be applied.
    if ((type & DU_DI_SUBSCRIPTION_MEMBERSHIP) && fullSeen() == 0) {
        if (itsAdapter) {
            if (interfaces == nullptr) {
                traceText(kCfdErrors, "pNetWorkInterfaceRccp is NULL");
            } else {
                fullSeen() = 1;
                applyAdapterMembership(interfaces, n->gs_full_ip_membership, 1);
            }
        } else if (nodes == nullptr) {
            traceText(kCfdErrors, "pPeerNodeRccp is NULL");
        } else {
            fullSeen() = 1;
            applyHostMembership(nodes, n->gs_full_membership, 1);
            reevaluateQuorum();
        }
    }
    if (type & (DU_DI_SUBSCRIPTION_DELTA_JOIN | DU_DI_SUBSCRIPTION_DELTA_LEAVE)) {
        // A notification with the join bit counts as a join even if the leave bit is set too. For
        // adapters the result becomes state 1 for a join and 2 for a leave.
        const int join = (type & DU_DI_SUBSCRIPTION_DELTA_JOIN) ? 1 : 0;
        if (itsAdapter) {
            if (interfaces == nullptr)
                traceText(kCfdErrors, "pNetworInterfaceRccp is NULL");
            else
                applyAdapterMembership(interfaces, n->gs_changing_ip_membership, join ? 1 : 2);
        } else {
            if (nodes == nullptr)
                traceText(kCfdErrors, "pPeerNodeRccp is NULL");
            else
                applyHostMembership(nodes, n->gs_changing_membership, join);
            // Runs even if the peer-node class is missing and nothing was applied above.
            reevaluateQuorum();
        }
    }
}

void ReroruVOSubscriber::applyHostMembership(PeerNodeClass* nodes,
                                             const du_di_membership_t* members, int join) {
    // A missing list changes nothing; it is not taken as an empty group.
    if (members == nullptr || members->gs_providers == nullptr) return;
    ReroruVOProvider* provider = itsController->getRmcp()->getGroupProvider();
    for (unsigned int i = 0; i < members->gs_count; ++i) {
        const int node = members->gs_providers[i]._gs_provider_info._gs_node_number;
        if (join)
            provider->setHostMembership(node);
        else
            provider->unsetHostMembership(node);
        // The provider's bit is changed before this lookup, so a host without a peer node resource
        // is still recorded there. Such a host is traced and skipped, and the rest of the list is
        // applied.
        PeerNodeResource* rcp = nodes->findRcpByNodeNumber(node);
        if (rcp == nullptr) {
            if (pTrace)
                pTrace->recordFmtString(kCfdErrors, 1, kTrcText,
                                        "Cannot find PeerNodeRcp for the node number %d", node);
            continue;
        }
        rcp->updateOpState();
    }
}

void ReroruVOSubscriber::applyAdapterMembership(NetworkInterfaceClass* interfaces,
                                                const du_di_adapter_ip_membership_t* members,
                                                int state) {
    if (members == nullptr || members->gs_ip_members == nullptr) return;
    for (unsigned int i = 0; i < members->gs_count; ++i) {
        char text[INET_ADDRSTRLEN] = "";
        // Interfaces are looked up by the dotted text of the address, so the binary IPv4 address
        // is converted first. The buffer holds the longest such text with its terminator.
        inet_ntop(AF_INET, &members->gs_ip_members[i].ip4, text, sizeof text);
        NetworkInterfaceResource* rcp = interfaces->findRcpByIpAddr(text);
        if (rcp == nullptr) {
            if (pTrace)
                pTrace->recordFmtString(kCfdErrors, 1, kTrcText,
                                        "Cannot find NetworkInterfaceRcp for the address %s", text);
            continue;
        }
        rcp->setOpState(state);
    }
}

void ReroruVOSubscriber::reevaluateQuorum() {
    // Outside a domain there is no quorum to evaluate.
    if (pCurrentDomain != nullptr) pCurrentDomain->updateOpQuorumState();
}

void ReroruVOSubscriber::delayedErrorCb(const du_di_delayed_error_notification_t* n) {
    GSSubscriber::delayedErrorCb(n);
    if (n == nullptr) return;
    if (pTrace)
        pTrace->recordMultInt32(kCfdInfo, 1, kTrcGroupRc, 2, int(n->gs_protocol_type),
                                int(n->gs_delayed_return_code));
    // An unknown group may appear later, so another try is scheduled in place of any pending one.
    // Other errors are traced and start no new try.
    if (n->gs_delayed_return_code == DU_DI_UNKNOWN_GROUP) {
        removeOperation();
        addOperation();
    } else if (n->gs_delayed_return_code != DU_DI_OK && pTrace) {
        pTrace->recordFmtString(
            kCfdErrors, 1, kTrcText,
            "ReroruVOSubscriber::delayedErrorCb() Delayed error on subscription, error=%s",
            telk_gscl::gscl_rc_name(n->gs_delayed_return_code));
    }
}

void ReroruVOSubscriber::addOperation() {
    telk_rmf::RMSchedule* scheduler = itsController->getRmcp()->getScheduler();
    if (scheduler == nullptr) return;
    struct timespec when {};
    clock_gettime(CLOCK_REALTIME, &when);
    // The count is in microseconds and is split for the timespec: 250,000 adds no seconds and
    // 250,000,000 nanoseconds.
    const long long us = qv::scaled_seconds(1.0).count();
    when.tv_sec += static_cast<time_t>(us / 1000000);
    when.tv_nsec += static_cast<long>(us % 1000000) * 1000;
    if (when.tv_nsec >= 1000000000L) {
        when.tv_sec += 1;
        when.tv_nsec -= 1000000000L;
    }
    // Held across the scheduling call. Otherwise the operation could run and clear the handle
    // before it is stored here, and a finished operation would look pending.
    std::lock_guard<std::mutex> hold(itsOpLock);
    itsSubscribeOp = scheduler->addOperation("Subscribe", stubDoSubscribe, this, &when);
}

// The handle is taken out under the lock, but the cancel is made without it: the cancel waits for
// a run in progress, and that run needs itsOpLock in stubDoSubscribe(), so holding it would block
// both. A second call finds null and does nothing.
void ReroruVOSubscriber::removeOperation() {
    void* op = nullptr;
    {
        std::lock_guard<std::mutex> hold(itsOpLock);
        op = itsSubscribeOp;
        itsSubscribeOp = nullptr;
    }
    // Without a scheduler (the control point being taken down) nothing is
    // pending any more.
    telk_rmf::RMSchedule* scheduler = itsController->getRmcp()->getScheduler();
    if (op != nullptr && scheduler != nullptr) scheduler->removeOperation(op);
}

bool ReroruVOSubscriber::hasPendingOperation() {
    std::lock_guard<std::mutex> hold(itsOpLock);
    return itsSubscribeOp != nullptr;
}

void ReroruVOSubscriber::stubDoSubscribe(void* arg) {
    auto* s = static_cast<ReroruVOSubscriber*>(arg);
    if (s->itsShouldBeSubscribed != 1) return;
    {
        std::lock_guard<std::mutex> hold(s->itsOpLock);
        // Forgotten before subscribeGroup() is called, because that ends in removeOperation(),
        // which would otherwise cancel, and wait for, the very run it is in.
        s->itsSubscribeOp = nullptr;
    }
    // Another path may have subscribed between the scheduling and this run; then no second request
    // is made.
    if (s->getClientState() != telk_gscl::GS_IAM_SUBSCRIBED) s->subscribeGroup();
}
