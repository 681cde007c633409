// The switch-manager consoles share their PYM events through the master.
#include "GktRccp.h"
#include "ServiceRM.h"
#include "seUtils.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

void GktRccp::syncSwitchWithPym(SwitchSyncData* data) {
    __VTrace("syncSwitchWithPym %s: pulls between switch managers are not built", data->ip);
    delete data;
}

void GktRccp::initSwitchProcessing() { __VTrace("initSwitchProcessing: not built"); }

void GktRccp::syncOneSwitchEvent(const qv_resource_handle_t* handle) {
    __VTrace("syncOneSwitchEvent: not built");
    PrintRHandle(handle);
}
