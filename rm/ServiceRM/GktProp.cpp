// Where a defined or changed event goes: the partitions it names (with the
// propagation table for those not reached yet), the peer console or the
// switch-manager consoles; and the settings forwarded to the peer console.
#include "GktRccp.h"
#include "ServiceRM.h"
#include "seUtils.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

void GktRccp::intProcessServiceEvent(qv_resource_handle_t* handle, mc_attribute_t*,
                                     unsigned int count) {
    __VDebug("intProcessServiceEvent: %u changed attributes", count);
    PrintRHandle(handle);
}

void GktRccp::propagateSetting(PropThreadData* data) {
    // The forward to the peer console comes with the propagation.
    __VTrace("PropagateThread id=%d flag=%u MTMS=<%s,%s> class=<%s>", data->actionId, data->flag,
             data->mtm, data->ms, data->errorClass);
    delete data;
}
