// The membership subscribers of the configuration resource manager.
#include "ReroruVOSubscriber.h"

ReroruVOSubscriber::ReroruVOSubscriber(const char* groupName, du_di_subscription_ctrl_t control,
                                       ReroruVOController* controller)
    : telk_gscl_V1::GSSubscriber(groupName, control), itsController(controller) {}

ReroruVOSubscriber::~ReroruVOSubscriber() { retire(); }
