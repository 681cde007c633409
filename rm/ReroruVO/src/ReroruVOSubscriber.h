// A watcher of a group that topology and group services keep for the
// domain: "HostMembership" (the hosts seen alive) or "allAdapterMembership"
// (the adapter addresses seen alive).  The host subscriber mirrors what it
// hears into the provider's host bits, each peer node's operational state
// and the domain's operational quorum; the adapter subscriber into each
// network interface's operational state.  The full membership is applied
// once per subscription; later changes come as deltas, and a dissolved
// group starts the cycle again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "gscl/GSClient.h"

class ReroruVOController;
class PeerNodeClass;
class NetworkInterfaceClass;

// Subscribe attempts refused by group services are made again within this
// many seconds, and the outcome of an accepted one is awaited as long
// (both scaled by QV_TIME_SCALE).
inline constexpr double kSubscribeBudgetSeconds = 360.0;
// One step of the wait for the outcome.
inline constexpr int kSubscribeWaitStepSeconds = 5;

class ReroruVOSubscriber : public telk_gscl_V1::GSSubscriber {
  public:
    ReroruVOSubscriber(const char* groupName, du_di_subscription_ctrl_t control,
                       ReroruVOController* controller);
    ~ReroruVOSubscriber() override;
    ReroruVOSubscriber(const ReroruVOSubscriber&) = delete;
    ReroruVOSubscriber& operator=(const ReroruVOSubscriber&) = delete;

    void delayedErrorCb(const du_di_delayed_error_notification_t* notification) override;
    // 0; a subscription refused for the whole budget or an unexpected wait
    // result throws.  Holds the controller lock throughout.
    du_di_rc_t subscribeGroup() override;
    // The return code of the last of at most two attempts; clears both
    // full-membership-seen flags.
    du_di_rc_t unsubscribeGroup() override;
    void subscribeCb(const du_di_subscription_notification_t* notification) override;

    int enableSubscribe();
    int disableSubscribe();
    int shouldBeSubscribed() const { return itsShouldBeSubscribed; }
    int hostFullMembershipSeen() const { return itsHostFullSeen; }
    int adapterFullMembershipSeen() const { return itsAdapterFullSeen; }
    // Schedules "Subscribe" one second (scaled) from now; forgets or
    // removes the pending one.
    void addOperation();
    void removeOperation();
    bool hasPendingOperation();
    static void stubDoSubscribe(void* subscriber);

    ReroruVOController* getController() const { return itsController; }
    bool isAdapterSubscriber() const { return itsAdapter; }

  private:
    void applyHostMembership(PeerNodeClass* nodes, const du_di_membership_t* members, int join);
    void applyAdapterMembership(NetworkInterfaceClass* interfaces,
                                const du_di_adapter_ip_membership_t* members, int state);
    void reevaluateQuorum();
    std::atomic<int32_t>& fullSeen() { return itsAdapter ? itsAdapterFullSeen : itsHostFullSeen; }

    std::atomic<int32_t> itsShouldBeSubscribed{0};
    void* itsSubscribeOp = nullptr;
    std::atomic<int32_t> itsHostFullSeen{0};
    std::atomic<int32_t> itsAdapterFullSeen{0};
    ReroruVOController* itsController;
    bool itsAdapter;
    // Guards the pending operation's handle (group threads and the
    // scheduler's thread).
    std::mutex itsOpLock;
};
