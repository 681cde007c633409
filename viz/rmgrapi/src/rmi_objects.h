// Control-point objects: the RMCP of the process, an RCCP per resource class
// and an RCP per bound resource, and the tokens that name them.
#ifndef MGRLINK_RMI_OBJECTS_H
#define MGRLINK_RMI_OBJECTS_H

#include <pthread.h>

#include <cstdint>

#include "rmi_cdb.h"
#include "rmi_fast_mutex.h"
#include "rmi_internal.h"

constexpr uint32_t RMI_RMCP_MAGIC = 0x726D6370;  // "rmcp"
constexpr uint32_t RMI_RCCP_MAGIC = 0x72636370;  // "rccp"
constexpr uint32_t RMI_RCP_MAGIC = 0x72637020;   // "rcp "

constexpr int RMI_WORK_TYPES = 37;
constexpr uint8_t RMI_WT_VALID = 0x01;
constexpr uint8_t RMI_WT_EXCLUSIVE = 0x02;

// Work types of the methods whose flags word is read.
enum rmi_work_type : int {
    RMI_WT_ASYNC_ERROR = 1,
    RMI_WT_CONN_CHANGED = 2,
    RMI_WT_MESSAGE_RECEIVED = 5,
    RMI_WT_SEND_MESSAGE_ERROR = 6,
    RMI_WT_VALIDATE_HANDLES = 7,
    RMI_WT_BIND_RCCP = 8,
    RMI_WT_UNBIND_RCCP = 9,
    RMI_WT_ENUM_RESOURCES = 10,
    RMI_WT_ENUM_SELECT = 11,
    RMI_WT_BIND_RCP = 12,
    RMI_WT_UNBIND_RCP = 13,
    RMI_WT_DEFINE = 14,
    RMI_WT_UNDEFINE = 15,
    RMI_WT_REFRESH = 16,
    RMI_WT_INTEGRITY = 17,
    RMI_WT_INVOKE_ACTION = 18,
    RMI_WT_GET_ATTRS = 19,
    RMI_WT_SET_ATTRS = 20,
    RMI_WT_ONLINE = 21,
    RMI_WT_OFFLINE = 22,
    RMI_WT_RESET = 23,
    RMI_WT_GET_CONTROL_LOG = 24,
    RMI_WT_START_MONITOR = 32,
    RMI_WT_STOP_MONITOR = 33,
    RMI_WT_START_MATCH_SET = 35,
    RMI_WT_STOP_MATCH_SET = 36,
};

// Flag bytes per work type for each target object type (none, RMCP, RCCP,
// RCP): valid on that type, and exclusive by default.
extern const uint8_t rmi_work_type_rows[4][RMI_WORK_TYPES];

struct rmi_dattr {
    uint8_t data_type;
    uint8_t variable_type;
    uint8_t start_pending;
    uint8_t monitoring;
    void* value_cell;
    int32_t cell_reference;
};

struct rmi_pattr {
    uint8_t data_type;
    uint8_t spare;
    uint8_t enable_pending;
    uint8_t notified;
};

struct rmi_work_item;

struct rmi_base_object {
    uint32_t magic;
    rm_object_handle_t rm_handle;
    void* last_session;
    uint16_t dyn_count;
    uint16_t pers_count;
    rmi_dattr* dyn;
    rmi_pattr* pers;
    uint8_t bound_sessions;
    uint8_t pending_sessions;
    uint8_t* dispatch_flags;
    // Scheduling state (the scheduler's).
    int32_t exclusive_running;
    int32_t active_items;
    rmi_work_item* pending_items;
    // The token handed to the resource manager for this object.
    rm_lib_token_t token;
};

struct rmi_rccp;

struct rmi_rmcp {
    rmi_base_object base;
    const rmi_cdb_rm* rm_definition;
    int32_t version;
    int32_t conn_status;
    uint8_t dispatch_flags[RMI_WORK_TYPES];
    rm_RMCP_methods_t methods;
    uint32_t rccp_count;
    rmi_rccp** rccps;
    uint32_t rccp_table_length;
};

struct rmi_match_set {
    int32_t state;  // 0 free, 1 start in progress, 2 stop in progress, 3 active
    void* session;
    uint64_t id;
};

struct rmi_rcp;

struct rmi_rccp {
    rmi_base_object base;
    const rmi_cdb_class* class_definition;
    viz_resource_class_id_t class_id;
    uint8_t dispatch_flags[RMI_WORK_TYPES];
    bool methods_set;  // the class has been bound and its tables copied
    rm_RCCP_methods_t methods;
    uint8_t rcp_dispatch_flags[RMI_WORK_TYPES];
    rm_RCP_methods_t rcp_methods;
    rmi_fast_mutex lock;  // no condition waits on it
    int32_t daemon_connections;
    rmi_match_set* match_sets;
    uint32_t match_set_length;
    uint32_t match_sets_active;
    uint32_t rcp_count;
    uint32_t next_free_slot;
    rmi_rcp** rcps;
    uint32_t rcp_capacity;
};

struct rmi_rcp {
    rmi_base_object base;
    uint32_t bind_reference;
    const qv_resource_handle_t* resource_handle;
    uint32_t token;  // slot in the RCCP's table
    rmi_rccp* rccp;
    const rm_RCP_methods_t* methods;
};

constexpr uint32_t RMI_RCP_TABLE_STEP = 128;
constexpr uint32_t RMI_MATCH_SET_STEP = 10;

int rmi_create_rmcp(rmi_rmcp** out, rm_object_handle_t handle, const rm_RMCP_methods_t* methods,
                    const rmi_cdb* cdb, int32_t version, rmi_error_disposition* disp);
int rmi_create_rccp(rmi_rccp** out, rmi_rmcp* rmcp, const rmi_cdb* cdb,
                    viz_resource_class_id_t class_id, rmi_error_disposition* disp);
int rmi_create_rcp(rmi_rcp** out, bool lock_held, rmi_rccp* rccp, rmi_error_disposition* disp);
void rmi_destroy_rmcp(rmi_rmcp* rmcp);
void rmi_destroy_rccp(rmi_rccp* rccp);
void rmi_destroy_rcp(rmi_rcp* rcp);  // the RCCP's lock held

rmi_rcp* rmi_find_rcp_by_token(bool lock_held, rmi_rccp* rccp, uint32_t token);

// Target record of a work item.
struct rmi_target {
    uint16_t object_kind;  // 0 none, 1 RMCP, 2 RCCP, 3 RCP
    uint16_t class_id;
    uint32_t rcp_token;
};
rmi_base_object* rmi_find_obj_from_target(rmi_rmcp* rmcp, const rmi_target& target,
                                          bool* not_found);

int rmi_copy_methods_to_rccp(rmi_rccp* rccp, const rm_RCCP_methods_t* rccp_methods,
                             const rm_RCP_methods_t* rcp_methods, rmi_error_disposition* disp);

void rmi_bind_object_to_session(rmi_base_object* object, void* session, uint8_t session_bit);
void rmi_unbind_object_from_session(rmi_base_object* object, void* session, uint8_t session_bit);

// A free match-set record of the RCCP (the table grows by 10), under its
// lock; null when memory is short.
rmi_match_set* rmi_alloc_match_set(rmi_rccp* rccp, void* session, uint64_t id);
void rmi_free_match_set(rmi_rccp* rccp, rmi_match_set* set);

// Tokens: the object a token names when it is live and of the kind whose
// magic word is given; null otherwise.  A token is never dereferenced.
void* rmi_object_from_token(rm_lib_token_t token, uint32_t magic);

// The default method tables.
extern const rm_RMCP_methods_t rmi_default_RMCP_methods;
extern const rm_RCCP_methods_t rmi_default_RCCP_methods;
extern const rm_RCP_methods_t rmi_default_RCP_methods;

#endif
