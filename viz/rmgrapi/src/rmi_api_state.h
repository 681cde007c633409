// The library's process-wide record and the lifecycle routines behind it.
#ifndef MGRLINK_RMI_API_STATE_H
#define MGRLINK_RMI_API_STATE_H

#include <pthread.h>

#include "nodeutil/cu_info.h"
#include "rmi_cdb.h"
#include "rmi_objects.h"

enum rmi_api_state : int32_t {
    RMI_STATE_NONE = 0,
    RMI_STATE_RUNNING = 1,
    RMI_STATE_QUIESCING = 2,
    RMI_STATE_QUIESCED = 3,
};

struct rmi_rm_lock {
    int32_t held;
    int32_t fd;
    int16_t slot;
};

struct rmi_api_record {
    int32_t conversion_in_place;
    pthread_mutex_t mutex;
    int32_t state;
    cu_cluster_info_t cluster;
    rmi_rm_lock lock;
    rmi_cdb* cdb;
    rmi_rmcp* rmcp;
    int32_t listen_fd;
    int32_t server_state;
    int32_t scheduler_running;
    int32_t dispatching_threads;
    int32_t dispatch_ended;
    int32_t descriptor;
};

extern rmi_api_record rmi_API;

// The RMCP while the library is initialised (read under the API mutex).
rmi_rmcp* rmi_api_rmcp();
// The API state (read under the API mutex).
int32_t rmi_api_state();

int rmi_obtain_RM_lock(const rmi_cdb* cdb, const cu_cluster_info_t* cluster, rmi_rm_lock* lock,
                       rmi_error_disposition* disp);
void rmi_release_RM_lock(rmi_rm_lock* lock);

// Library routines of the RMCP table.
int rmi_DispatchRequests(rm_lib_token_t token, rm_dispatch_opts_t option);
int rmi_GetDescriptor(rm_lib_token_t token, int32_t* descriptor);
int rmi_FreeDescriptor(rm_lib_token_t token, int32_t descriptor);
int rmi_GetResourceClassId(rm_lib_token_t token, const char* name,
                           viz_resource_class_id_t* class_id);
int rmi_GetResourceClassName(rm_lib_token_t token, viz_resource_class_id_t class_id, char* buffer,
                             uint32_t size);

// Notification routines of the default tables.  They need the daemon's
// session; until one is connected they answer that there is none.
int rmi_default_NotifyMatchSetsChanged(rm_object_handle_t, rm_lib_token_t, qv_resource_handle_t*,
                                       rm_match_set_change_t*, uint32_t);
int rmi_default_NotifyResourcesUndefined(rm_object_handle_t, rm_lib_token_t, qv_resource_handle_t**,
                                         uint32_t);
int rmi_default_NotifyResourceMoved(rm_object_handle_t, rm_lib_token_t, qv_resource_handle_t*,
                                    uint64_t);
int rmi_default_NotifyPersistentAttrsModified(rm_object_handle_t, rm_lib_token_t,
                                              rm_attribute_value_t*, uint32_t);
int rmi_default_NotifyDynamicAttrsModified(rm_object_handle_t, rm_lib_token_t,
                                           rm_attribute_value_t*, uint32_t);
int rmi_default_NotifyNewCoordinator(rm_object_handle_t, rm_lib_token_t);
int rmi_default_SendMessage(rm_object_handle_t, rm_lib_token_t, int32_t, uint64_t*, uint32_t, void*,
                            uint32_t);

#endif
