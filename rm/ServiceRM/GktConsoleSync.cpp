// The consoles that share a machine keep its CECCSP and ROZU events equal:
// each pulls from the other and tells it to pull.
#include "GktRccp.h"
#include "ServiceRM.h"
#include "seUtils.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

void GktRccp::syncWithOneVyt(const char* mtm, const char* ms, const qv_resource_handle_t*) {
    __VTrace("syncWithOneVyt MTMS=<%s,%s>: pulls between consoles are not built", mtm, ms);
}

void GktRccp::syncWithOtherVyts() { __VTrace("syncWithOtherVyts: not built"); }

void GktRccp::setRemoteVytOutOfSync(const char* mtm, const char* ms,
                                    const qv_resource_handle_t* handle) {
    __VTrace("setRemoteVytOutOfSync MTMS=<%s,%s>: not built", mtm, ms);
    PrintRHandle(handle);
}
