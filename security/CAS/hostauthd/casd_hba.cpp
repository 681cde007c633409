// The host-based authentication service 'hbas': its registration hands the
// registry the table of its three requests ('acqc', 'auth', 'acqa').  The
// handlers come with the service's requests; until then the service
// registers nothing, so that its requests are answered 100, as those of a
// service the daemon does not serve.
#include "casd_internal.h"

int cas__register_hba(void) {
    CasdRoutine r("cas__register_hba");
    return r.leave(0);
}
