// A program whose single-instance claim is refused: its route log must not
// open, so an existing "VNM_Route.log" stays as it is.
#include "vnm_route/route_logging.h"

extern "C" bool vnm_claim_before_log() { return false; }

int main() {
    RouteLogging log;
    logIt = &log;
    RT_LOG(loc_id_t{}, "%s", "this line must go nowhere");
    logIt = nullptr;
    return routeLog.is_open() ? 1 : 0;
}
