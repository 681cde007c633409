// The host key files and the trusted host list at start (the host check
// of the start-up, exit status 5).  Their creation, checking and recovery
// come with the host authentication store's set-up; until then the step
// finds nothing to do.
#include "casd_internal.h"

// The interface list of the IA-64 emulation: nothing to wait for on a
// native system (the start-up repeats the call while it answers -1).
int ia64compat_init(void) { return 0; }

int cas__setup_has(void) {
    CasdRoutine r("cas__setup_has");
    return r.leave(0);
}
