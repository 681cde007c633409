// A watcher of a group that topology and group services keep for the
// domain: "HostMembership" (the hosts seen alive) or "allAdapterMembership"
// (the adapter addresses seen alive).  The control point makes both; what
// they do with the memberships they are told (node states, quorum,
// interface states) follows them.
#pragma once

#include "gscl/GSClient.h"

class ReroruVOController;

class ReroruVOSubscriber : public telk_gscl_V1::GSSubscriber {
  public:
    ReroruVOSubscriber(const char* groupName, du_di_subscription_ctrl_t control,
                       ReroruVOController* controller);
    ~ReroruVOSubscriber() override;
    ReroruVOSubscriber(const ReroruVOSubscriber&) = delete;
    ReroruVOSubscriber& operator=(const ReroruVOSubscriber&) = delete;

    ReroruVOController* getController() const { return itsController; }

  private:
    ReroruVOController* itsController;
};
