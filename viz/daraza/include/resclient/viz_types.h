/*
 * VIZ definition types: the enumerations and records that the client API and
 * the resource-manager API share.  Header only; including it links nothing.
 * The enumeration values travel in messages and definition files, so they
 * never change.
 */
#ifndef RESCLIENT_VIZ_TYPES_H
#define RESCLIENT_VIZ_TYPES_H

#include "nodeutil/qv_value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef qv_resource_class_id_t viz_resource_class_id_t;
typedef qv_int32_t viz_attribute_id_t;
typedef qv_int32_t viz_action_id_t;
typedef qv_int32_t viz_error_id_t;

typedef enum viz_variable_type {
    VIZ_COUNTER = 0,
    VIZ_QUANTITY = 1,
    VIZ_STATE = 2,
    VIZ_QUANTUM = 3
} viz_variable_type_t;

typedef enum viz_resource_type {
    VIZ_TYPE_FIXED = 0,
    VIZ_TYPE_FLOATING = 1,
    VIZ_TYPE_CONCURRENT = 2
} viz_resource_type_t;

typedef enum viz_resource_category {
    VIZ_CATEGORY_MANAGED = 0,
    VIZ_CATEGORY_ALIAS = 1,
    VIZ_CATEGORY_NOCONTROL = 2
} viz_resource_category_t;

/* Bits. */
typedef enum viz_config_changed {
    VIZ_CONFIG_CHG_NONE = 0,
    VIZ_CONFIG_CHG_ATTR = 1,
    VIZ_CONFIG_CHG_ACLS = 2,
    VIZ_CONFIG_CHG_CONSTRAINTS = 4
} viz_config_changed_t;

/* A manual-mode state is the plain state plus VIZ_OPSTATE_MANUAL_MODE. */
typedef enum viz_opstate {
    VIZ_OPSTATE_UNKNOWN = 0,
    VIZ_OPSTATE_ONLINE = 1,
    VIZ_OPSTATE_OFFLINE = 2,
    VIZ_OPSTATE_FAILED_OFFLINE = 3,
    VIZ_OPSTATE_STUCK_ONLINE = 4,
    VIZ_OPSTATE_PENDING_ONLINE = 5,
    VIZ_OPSTATE_PENDING_OFFLINE = 6,
    VIZ_OPSTATE_MIXED = 7,
    RMF_OPSTATE_MASK = 127,
    VIZ_OPSTATE_MANUAL_MODE = 128,
    VIZ_OPSTATE_ONLINE_MANUAL = 129,
    VIZ_OPSTATE_OFFLINE_MANUAL = 130,
    VIZ_OPSTATE_FAILED_OFFLINE_MANUAL = 131,
    VIZ_OPSTATE_STUCK_ONLINE_MANUAL = 132,
    VIZ_OPSTATE_PENDING_ONLINE_MANUAL = 133,
    VIZ_OPSTATE_PENDING_OFFLINE_MANUAL = 134,
    VIZ_OPSTATE_MIXED_MANUAL = 135
} viz_opstate_t;

typedef enum viz_constraint_type {
    VIZ_CONST_HARD_DEPENDS_ON = 0,
    VIZ_CONST_SOFT_DEPENDS_ON = 1,
    VIZ_CONST_HARD_DEPENDS_ON_COLOCATED = 2,
    VIZ_CONST_SOFT_DEPENDS_ON_COLOCATED = 3
} viz_constraint_type_t;

typedef enum viz_equivalency_policy {
    VIZ_EQU_DEFAULT_POLICY = 0,
    VIZ_EQU_PREFERRED_HOME_POLICY = 1
} viz_equivalency_policy_t;

/* Bits. */
typedef enum viz_equivalency_modifiers {
    VIZ_EQU_AUTO_RETURN_HOME = 1,
    VIZ_EQU_SERIAL = 2
} viz_equivalency_modifiers_t;

typedef struct viz_constraint {
    qv_int32_t constraint_id;
    qv_resource_handle_t constraint_handle;
    viz_constraint_type_t type;
    qv_resource_handle_t cur_resource;
    viz_equivalency_policy_t equ_policy;
    viz_equivalency_modifiers_t equ_modifiers;
    qv_uint32_t sup_rsrc_count;
    qv_resource_handle_t sup_rsrc_list[1]; /* allocated to sup_rsrc_count */
} viz_constraint_t;

typedef struct viz_constraint_alternate_resource {
    qv_int32_t constraint_id;
    qv_resource_handle_t affected_resource;
    qv_resource_handle_t replacement_resource;
} viz_constraint_alternate_resource_t;

typedef struct viz_constraint_resolved {
    qv_int32_t constraint_id;
    qv_resource_handle_t resource_handle;
} viz_constraint_resolved_t;

typedef enum viz_integrity_check_type {
    VIZ_QUICK_INTEGRITY_CHECK = 0,
    VIZ_THOROUGH_INTEGRITY_CHECK = 1
} viz_integrity_check_type_t;

typedef enum viz_severity {
    VIZ_SEVERITY_INFORMATION = 0,
    VIZ_SEVERITY_WARNING = 1,
    VIZ_SEVERITY_ERROR = 2
} viz_severity_t;

typedef enum viz_log_entry_type {
    VIZ_CTRL_LOG_ONLINE_REQUEST = 0,
    VIZ_CTRL_LOG_OFFLINE_REQUEST = 1,
    VIZ_CTRL_LOG_CONSTRAINT_ADV_REQUEST = 2,
    VIZ_CTRL_LOG_TRANSITION_ONLINE = 3,
    VIZ_CTRL_LOG_TRANSITION_ONLINE_PENDING = 4,
    VIZ_CTRL_LOG_TRANSITION_OFFLINE_PENDING = 5,
    VIZ_CTRL_LOG_TRANSITION_OFFLINE = 6,
    VIZ_CTRL_LOG_TRANSITION_FAILED_OFFLINE = 7,
    VIZ_CTRL_LOG_TRANSITION_FAILED_ONLINE = 8
} viz_log_entry_type_t;

#ifdef __cplusplus
}
#define RESCLIENT_STATIC_ASSERT static_assert
#else
#define RESCLIENT_STATIC_ASSERT _Static_assert
#endif

/* Every enumeration is a 32-bit word wherever it is stored. */
RESCLIENT_STATIC_ASSERT(sizeof(viz_opstate_t) == 4, "viz enumerations are 32 bits");
RESCLIENT_STATIC_ASSERT(sizeof(viz_constraint_resolved_t) == 24, "handle held inline");

#endif /* RESCLIENT_VIZ_TYPES_H */
