// A scheduler that cannot be made, for a peerdomd whose start-up must fail:
// linked with -Wl,--wrap=_ZN8telk_rmf10RMScheduleC1Ev, every construction
// of telk_rmf::RMSchedule lands here.
#include "rmf/RMErrors.h"

extern "C" void __wrap__ZN8telk_rmf10RMScheduleC1Ev(void*) {
    throw telk_rmf::RMOperError("RMSchedule::RMSchedule", __LINE__, __FILE__, "pthread_create", 11);
}
