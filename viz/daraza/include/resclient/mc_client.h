/*
 * Public types of the VIZ client API: contact points, handles, option
 * enumerations, records, response structures and callback types.  The value
 * model comes from nodeutil/qv_value.h and the definition types shared with
 * the resource-manager API from resclient/viz_types.h.
 *
 * Responses handed out by pointer or to a callback belong to the receiver
 * until it gives them to mc_free_response_1, which frees everything their
 * pointers reach.  Enumeration values are fixed; bit values combine.
 */
#ifndef RESCLIENT_MC_CLIENT_H
#define RESCLIENT_MC_CLIENT_H

#include <sys/time.h>
#include <time.h>

#include "nodeutil/cu_error.h"
#include "nodeutil/qv_value.h"
#include "resclient/viz_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- contact points ---- */

typedef enum qv_contact_type {
    /* Being 0, this is what a zero-filled qv_contact_t asks for, with a null name. A caller that
       wants the local daemon has to set the type itself, or pass a null list or a count of 0. */
    QV_CONTACT_IP = 0,
    /* qv_contact_point has no member for this kind; its only member describes an IP contact. */
    QV_CONTACT_ENV_VAR = 1,
    /* Needs nothing in the point: the benchmark zeroes the contact and sets just this type. */
    QV_CONTACT_LOCAL = 2
} qv_contact_type_t;

/* The name is a pointer to non-const characters, so C++ callers need a cast to pass a string
   literal. The benchmark does that, and leaves port at 0. */
typedef struct qv_IP_contact_point {
    qv_int32_t port;
    qv_char_ptr_t name; /* host name or address */
} qv_IP_contact_point_t;

typedef union qv_contact_point {
    qv_IP_contact_point_t IP_point;
} qv_contact_point_t;

/* Sessions take an array of these with a count, so the size of this struct is the array's stride.
   A larger member in the union would change it, and callers and library would have to be rebuilt
   together. */
typedef struct qv_contact {
    qv_contact_type_t type;
    qv_contact_point_t point;
} qv_contact_t;

/* ---- handles ---- */

/* Opaque and pointer-sized; the value is never a real address.  Distinct
 * types, so that one kind of handle cannot be passed for another. */
typedef struct mc_sess_hndl_opaque* mc_sess_hndl_t;
/* Comes from mc_start_cmd_grp_1 and is what the _ap_ and _ac_ command variants take. The struct
   behind it is not defined here, so callers can copy and pass the handle but not dereference it. */
typedef struct mc_cmdgrp_hndl_opaque* mc_cmdgrp_hndl_t;
/* Delivered in mc_reg_rsp_t, not returned by the registration call itself; unreg_event and
   query_event take it back. */
typedef struct mc_registration_id_opaque* mc_registration_id_t;

/* ---- option enumerations ---- */

typedef enum mc_sess_status {
    MC_SESS_STATUS_NONE = 0,
    /* Arrives through the status pointer while mc_session_status_2 itself returns 0, so a check of
       the return value alone misses a lost connection. */
    MC_SESS_STATUS_INTRPT = 1,
    /* A value of its own, not a bit added to MC_SESS_STATUS_INTRPT: a comparison with that one
       alone does not match it. */
    MC_SESS_STATUS_INTRPT_CHANGED_SCOPE = 2
} mc_sess_status_t;

/* Each scope has its own bit, the combined ones too: SR_DM_SCOPE is 64, not SR_SCOPE | DM_SCOPE (2
   | 4 = 6). As version 2 accepts at most one scope, 6 is refused there. Version 1 masks instead of
   checking: LOCAL_SCOPE | IP_AUTHENTICATION (1025) becomes 1. In C++ the result of | is an int and
   must be cast back to this type. */
typedef enum mc_session_opts {
    MC_SESSION_OPTS_NONE = 0,
    MC_SESSION_OPTS_LOCAL_SCOPE = 1,
    MC_SESSION_OPTS_SR_SCOPE = 2,
    MC_SESSION_OPTS_DM_SCOPE = 4,
    /* Under the check of mc_start_session_2, 8 alone and 8 | 1 = 9 pass, while 8 | 2 = 10 (with
       SR_SCOPE) does not. */
    MC_SESSION_OPTS_PRIVATE = 8,
    MC_SESSION_OPTS_SR_LOCAL_SCOPE = 16,
    MC_SESSION_OPTS_DM_LOCAL_SCOPE = 32,
    MC_SESSION_OPTS_SR_DM_SCOPE = 64,
    MC_SESSION_OPTS_DM_SR_SCOPE = 128,
    MC_SESSION_OPTS_SR_DM_LOCAL_SCOPE = 256,
    MC_SESSION_OPTS_DM_SR_LOCAL_SCOPE = 512,
    MC_SESSION_OPTS_IP_AUTHENTICATION = 1024
} mc_session_opts_t;

/* Two alternatives rather than bits; WAIT is 0 and cannot be tested with &. A thread given ASSIGN
   stays in mc_dispatch_1 until the session is over or an item fails, so end the session before
   joining such threads, as the benchmark does. The other order can wait forever. */
typedef enum mc_dispatch_opts {
    MC_DISPATCH_OPTS_WAIT = 0,
    MC_DISPATCH_OPTS_ASSIGN = 1
} mc_dispatch_opts_t;

/* As two of the options imply ORDERED, passing 2 means the same as 3 (2 | 1), and 4 the same as 5
   (4 | 1). */
typedef enum mc_cmd_grp_opts {
    MC_CMD_GRP_OPTS_NONE = 0,
    MC_CMD_GRP_OPTS_ORDERED = 1,
    MC_CMD_GRP_OPTS_NO_INTERLEAVE = 2,
    MC_CMD_GRP_OPTS_STOP_ON_ERROR = 4
} mc_cmd_grp_opts_t;

/* Input bits for registrations, numbered apart from the mc_event_flags_t that come back:
   IMMED_EVAL is 2 here, but MC_EVENT_IMMED_EVAL is 4. Do not compare one word with the other. */
typedef enum mc_reg_opts {
    MC_REG_OPTS_NONE = 0,
    MC_REG_OPTS_NO_REG = 1,
    MC_REG_OPTS_IMMED_EVAL = 2,
    MC_REG_OPTS_REARM_EVENT = 4,
    MC_REG_OPTS_KEEP_REG = 8
} mc_reg_opts_t;

typedef enum mc_qdef_opts {
    MC_QDEF_OPTS_NONE = 0,
    MC_QDEF_OPTS_NODSCRP = 1 /* leave descriptions out */
} mc_qdef_opts_t;

/* Only version 2 of the offline commands has a parameter for this; the _1 entry points take no
   options. */
typedef enum mc_offline_opts {
    MC_OFFLINE_OPTS_NONE = 0,
    MC_OFFLINE_OPTS_FAILED = 1
} mc_offline_opts_t;

/* Taken only by do_integrity_check, whose entry points return 2610-633 at once, so FIX repairs
   nothing through this interface. */
typedef enum mc_integrity_check_opts {
    MC_CHK_OPTS_NONE = 0,
    MC_CHK_OPTS_FIX = 1
} mc_integrity_check_opts_t;

typedef enum mc_check_flags { MC_CHECK_FIXED = 1 } mc_check_flags_t;

/* Test single bits with &, not the whole word: a class with resource instances (2), define and
   undefine (8) and the subdivided type (8192) carries 8202. The bits from 512 to 4096 have no name
   here. */
typedef enum mc_rsrc_class_props {
    MC_RSRC_CLASS_RESERVED = 1,
    MC_RSRC_CLASS_HAS_RSRC_INSTS = 2,
    MC_RSRC_CLASS_HAS_CTRL_INTERFACE = 4,
    MC_RSRC_CLASS_CAN_DEFINE_UNDEFINE = 8,
    MC_RSRC_CLASS_INVOKE_PHASE0 = 16,
    MC_RSRC_CLASS_INVOKE_PHASE1 = 32,
    MC_RSRC_CLASS_PERFMON_SUPPORTED = 64,
    MC_RSRC_CLASS_HAS_CONSTRAINTS = 128,
    MC_RSRC_CLASS_VIZ_ELECTS_COORD = 256,
    MC_RSRC_CLASS_MTYPE_SUBDIVIDED = 8192,
    MC_RSRC_CLASS_MTYPE_CENTRALIZED = 16384,
    MC_RSRC_CLASS_MTYPE_GLOBALIZED = 32768
} mc_rsrc_class_props_t;

typedef enum mc_pattr_props {
    MC_RSRC_PATTR_READ_ONLY = 1,
    MC_RSRC_PATTR_REQD_FOR_DEFINE = 2,
    MC_RSRC_PATTR_INVAL_FOR_DEFINE = 4,
    MC_RSRC_PATTR_OPTION_FOR_DEFINE = 8,
    MC_RSRC_PATTR_SELECTABLE = 16,
    MC_RSRC_PATTR_PUBLIC = 32
} mc_pattr_props_t;

/* The same bit as MC_RSRC_PATTR_PUBLIC, but the public bit of actions is 2 and that of errors is
   1. Test each word with the constant of its own type. */
typedef enum mc_dattr_props { MC_RSRC_DATTR_PUBLIC = 32 } mc_dattr_props_t;

/* Consecutive numbers, not bits. They serve twice: as the selector of the qdef_sd commands and as
   mc_usage in their responses. */
typedef enum mc_sd_usage {
    MC_SD_USAGE_PATTR_RSRC_CLASS = 0,
    MC_SD_USAGE_PATTR_RESOURCE = 1,
    MC_SD_USAGE_DATTR_RSRC_CLASS = 2,
    MC_SD_USAGE_DATTR_RESOURCE = 3,
    MC_SD_USAGE_RSRC_ACTION_INPUT = 4,
    MC_SD_USAGE_RSRC_ACTION_RESPONSE = 5,
    MC_SD_USAGE_CLASS_ACTION_INPUT = 6,
    MC_SD_USAGE_CLASS_ACTION_RESPONSE = 7,
    MC_SD_USAGE_ERROR_INPUT = 8,
    MC_SD_USAGE_DEFINE_ARG = 9,
    MC_SD_USAGE_UNDEFINE_ARG = 10,
    MC_SD_USAGE_ONLINE_ARG = 11,
    MC_SD_USAGE_OFFLINE_ARG = 12,
    MC_SD_USAGE_RESET_ARG = 13
} mc_sd_usage_t;

/* Has no response usages, so its numbers differ from mc_sd_usage_t from 5 on. */
typedef enum mc_vv_usage {
    MC_VV_USAGE_PATTR_RSRC_CLASS = 0,
    MC_VV_USAGE_PATTR_RESOURCE = 1,
    MC_VV_USAGE_DATTR_RSRC_CLASS = 2,
    MC_VV_USAGE_DATTR_RESOURCE = 3,
    MC_VV_USAGE_RSRC_ACTION_INPUT = 4,
    /* One below its counterpart in mc_sd_usage_t (6), as one response usage is left out before it.
       From ERROR_INPUT on the gap is two: 8 there is 6 here, and RESET_ARG 13 is 11. Casting
       between the types therefore picks a wrong usage: 6, a class action's input there, means
       ERROR_INPUT here. */
    MC_VV_USAGE_CLASS_ACTION_INPUT = 5,
    MC_VV_USAGE_ERROR_INPUT = 6,
    MC_VV_USAGE_DEFINE_ARG = 7,
    MC_VV_USAGE_UNDEFINE_ARG = 8,
    MC_VV_USAGE_ONLINE_ARG = 9,
    MC_VV_USAGE_OFFLINE_ARG = 10,
    MC_VV_USAGE_RESET_ARG = 11
} mc_vv_usage_t;

typedef enum mc_action_type {
    MC_ACTION_TYPE_RESOURCE = 0,
    MC_ACTION_TYPE_CLASS = 1
} mc_action_type_t;

typedef enum mc_action_props {
    MC_RSRC_ACTION_LONG_RUNNING = 1,
    MC_RSRC_ACTION_PUBLIC = 2
} mc_action_props_t;

typedef enum mc_error_props { MC_RSRC_ERROR_PUBLIC = 1 } mc_error_props_t;

/* Bits of one word. The more specific flags do not contain the general one: UNASSIGN_UNDEF (64)
   has no UNASSIGN bit (32), and ASSIGN_NEW_RESOURCE (2048) has no ASSIGN_RESOURCE bit (1024). A
   test for the general flag sees only its own bit. */
typedef enum mc_event_flags {
    MC_EVENT_RE_ARM = 1,
    MC_EVENT_EXPR_FALSE = 2,
    MC_EVENT_IMMED_EVAL = 4,
    MC_EVENT_REFRESH = 8,
    MC_EVENT_MISSING_PATTR = 16,
    MC_EVENT_UNASSIGN = 32,
    MC_EVENT_UNASSIGN_UNDEF = 64,
    MC_EVENT_UNASSIGN_NO_MATCH = 128,
    MC_EVENT_UNASSIGN_NO_GROUP = 256,
    MC_EVENT_QUERY_EVENT = 512,
    MC_EVENT_ASSIGN_RESOURCE = 1024,
    MC_EVENT_ASSIGN_NEW_RESOURCE = 2048
} mc_event_flags_t;

/* ---- records ---- */

/* First member (mc_error) of every response. */
typedef struct mc_errnum {
    /* Check this as well as the call's return value: that one numbers the library's own message,
       this one reports on a single response. The member shares its name with the struct tag, which
       C++ allows only while the struct declares no constructor. */
    qv_uint32_t mc_errnum;      /* 0 success, else the daemon's or manager's error */
    qv_char_ptr_t mc_ffdc_id;   /* or null */
    qv_char_ptr_t mc_error_msg; /* message with its arguments inserted, or null */
    /* The same arguments that are already inserted in mc_error_msg, mc_arg_count of them, for a
       receiver that builds its own text. */
    cu_error_arg_t* mc_args;
    qv_uint32_t mc_arg_count;
} mc_errnum_t;

/* Used in both directions: responses return arrays of it, and the define and set commands take
   them as input. mc_at_dtype tells how to read mc_at_value, so the two have to be set together. */
typedef struct mc_attribute {
    qv_char_ptr_t mc_at_name;
    viz_attribute_id_t mc_at_id;
    qv_data_type_t mc_at_dtype;
    qv_value_t mc_at_value;
} mc_attribute_t;

typedef struct mc_variety {
    qv_uint32_t mc_first_variety;
    qv_uint32_t mc_last_variety;
} mc_variety_t;

typedef struct mc_rsrc_mgr {
    qv_char_ptr_t mc_mgr_name;
    qv_uint32_t mc_first_key;
    qv_uint32_t mc_last_key;
} mc_rsrc_mgr_t;

/* mc_field_data_type has an enumeration of its own, qv_sbs_field_data_type_t; do not compare it
   with the qv_data_type_t values of the other records. */
typedef struct mc_sbs_field {
    qv_char_ptr_t mc_field_name;
    qv_char_ptr_t mc_display_name;
    qv_char_ptr_t mc_description;
    qv_sbs_field_data_type_t mc_field_data_type;
    qv_value_t mc_min_value;
    qv_value_t mc_max_value;
    qv_int8_t mc_SBS_serial_number;
} mc_sbs_field_t;

typedef struct mc_sd_element {
    qv_char_ptr_t mc_element_name;
    qv_char_ptr_t mc_display_name;
    qv_char_ptr_t mc_description;
    qv_data_type_t mc_element_data_type;
    qv_uint32_t mc_element_index;
} mc_sd_element_t;

/* The only type held here is that of a structured data element. The type of the set as a whole is
   mc_data_type in the enclosing mc_qdef_valid_vals_rsp_t. */
typedef struct mc_valid_value {
    qv_value_t mc_low_value;
    qv_value_t mc_high_value;
    qv_char_ptr_t mc_label;
    qv_uint32_t mc_sd_element_index;
    qv_data_type_t mc_sd_element_data_type;
} mc_valid_value_t;

typedef struct mc_action {
    mc_action_props_t mc_properties;
    qv_char_ptr_t mc_action_name;
    qv_char_ptr_t mc_display_name;
    qv_char_ptr_t mc_description;
    qv_char_ptr_t mc_confirm_prompt;
    viz_action_id_t mc_action_id;
    mc_variety_t* mc_variety_list;
    qv_uint32_t mc_variety_count;
    qv_uint32_t mc_timeout;
    qv_uint32_t mc_permissions;
} mc_action_t;

typedef struct mc_error_injection {
    mc_error_props_t mc_properties;
    qv_char_ptr_t mc_error_name;
    qv_char_ptr_t mc_display_name;
    qv_char_ptr_t mc_description;
    viz_error_id_t mc_error_id;
    mc_variety_t* mc_variety_list;
    qv_uint32_t mc_variety_count;
    qv_uint32_t mc_permissions;
} mc_error_injection_t;

/* One attribute that a set command could not change. */
typedef struct mc_error_attr {
    /* The error of this one attribute, apart from the mc_error of the set response that holds the
       array. */
    mc_errnum_t mc_error;
    qv_char_ptr_t mc_at_name;
} mc_error_attr_t;

/* An element of mc_control_log_rsp_t, not a response itself: do not give it to mc_free_response_1,
   which frees it with the response. Its time is in whole seconds, unlike the timeval of events. */
typedef struct mc_control_log_entry {
    mc_errnum_t mc_log_error;
    viz_log_entry_type_t mc_log_entry_type;
    time_t mc_log_timestamp;
} mc_control_log_entry_t;

/* ---- responses: each begins with mc_error; arrays are followed by their counts ---- */

typedef struct mc_reg_rsp {
    mc_errnum_t mc_error;
    /* Copy this before freeing the response; it is needed later to query or end the registration. */
    mc_registration_id_t mc_registration_id;
} mc_reg_rsp_t;

typedef struct mc_unreg_rsp {
    mc_errnum_t mc_error;
    mc_registration_id_t mc_registration_id;
} mc_unreg_rsp_t;

/* An event callback may not wait for the group that brings this response: the wait is refused with
   2610-634. */
typedef struct mc_query_event_rsp {
    mc_errnum_t mc_error;
    mc_registration_id_t mc_registration_id;
    qv_uint32_t mc_event_count;
} mc_query_event_rsp_t;

typedef struct mc_event_1 {
    mc_errnum_t mc_error;
    mc_event_flags_t mc_event_flags;
    struct timeval mc_timestamp;
    qv_resource_handle_t mc_rsrc_hndl;
    mc_attribute_t* mc_attrs;
    qv_uint32_t mc_attr_count;
} mc_event_1_t;

/* The first version's members, then the node name. */
typedef struct mc_event_2 {
    mc_errnum_t mc_error;
    mc_event_flags_t mc_event_flags;
    struct timeval mc_timestamp;
    qv_resource_handle_t mc_rsrc_hndl;
    mc_attribute_t* mc_attrs;
    qv_uint32_t mc_attr_count;
    /* Stands last so that the members before it keep the order they have in mc_event_1_t. A new
       member placed earlier would shift them. */
    qv_char_ptr_t mc_node_name;
} mc_event_2_t;

/* Names the class where the resource events hold a handle, so the layout parts from theirs after
   mc_timestamp. It must not be read through a pointer to one of those types. */
typedef struct mc_class_event {
    mc_errnum_t mc_error;
    mc_event_flags_t mc_event_flags;
    struct timeval mc_timestamp;
    qv_char_ptr_t mc_class_name;
    mc_attribute_t* mc_attrs;
    qv_uint32_t mc_attr_count;
} mc_class_event_t;

/* There are two levels of counts: the command stores how many of these responses it returned, and
   each one counts its own handles in mc_rsrc_handle_count. */
typedef struct mc_enumerate_rsp {
    mc_errnum_t mc_error;
    qv_char_ptr_t mc_class_name;
    qv_resource_handle_t* mc_rsrc_handles;
    qv_uint32_t mc_rsrc_handle_count;
} mc_enumerate_rsp_t;

typedef struct mc_query_rsp {
    mc_errnum_t mc_error;
    qv_resource_handle_t mc_rsrc_hndl;
    mc_attribute_t* mc_attrs;
    qv_uint32_t mc_attr_count;
} mc_query_rsp_t;

typedef struct mc_class_query_rsp {
    mc_errnum_t mc_error;
    qv_char_ptr_t mc_class_name;
    mc_attribute_t* mc_attrs;
    qv_uint32_t mc_attr_count;
} mc_class_query_rsp_t;

/* Most counts here stand alone: they tell how many definitions the class has, and the definitions
   come from the other qdef commands. Only mc_rsrc_mgr_count measures an array in this response. */
typedef struct mc_qdef_rsrc_class_rsp {
    mc_errnum_t mc_error;
    mc_rsrc_class_props_t mc_properties;
    qv_char_ptr_t mc_class_name;
    viz_resource_class_id_t mc_class_id;
    qv_char_ptr_t mc_display_name;
    qv_char_ptr_t mc_description;
    qv_char_ptr_t mc_locator;
    qv_uint32_t mc_class_pattr_count;
    qv_uint32_t mc_class_dattr_count;
    qv_uint32_t mc_pattr_count;
    qv_uint32_t mc_dattr_count;
    qv_uint32_t mc_action_count;
    qv_uint32_t mc_class_action_count;
    qv_uint32_t mc_error_count;
    mc_rsrc_mgr_t* mc_rsrc_mgrs;
    qv_uint32_t mc_rsrc_mgr_count;
} mc_qdef_rsrc_class_rsp_t;

typedef struct mc_qdef_pattr_rsp {
    mc_errnum_t mc_error;
    mc_pattr_props_t mc_properties;
    qv_char_ptr_t mc_program_name;
    qv_char_ptr_t mc_display_name;
    qv_char_ptr_t mc_group_name;
    qv_char_ptr_t mc_description;
    viz_attribute_id_t mc_attribute_id;
    qv_uint32_t mc_group_id;
    qv_data_type_t mc_data_type;
    mc_variety_t* mc_variety_list;
    qv_uint32_t mc_variety_count;
    qv_value_t mc_default_value; /* of mc_data_type */
} mc_qdef_pattr_rsp_t;

typedef struct mc_qdef_dattr_rsp {
    mc_errnum_t mc_error;
    mc_dattr_props_t mc_properties;
    qv_char_ptr_t mc_program_name;
    qv_char_ptr_t mc_display_name;
    qv_char_ptr_t mc_group_name;
    qv_char_ptr_t mc_description;
    viz_attribute_id_t mc_attribute_id;
    qv_uint32_t mc_group_id;
    qv_data_type_t mc_data_type;
    viz_variable_type_t mc_variable_type;
    mc_variety_t* mc_variety_list;
    qv_uint32_t mc_variety_count;
    qv_value_t mc_init_value;
    qv_value_t mc_min_value;
    qv_value_t mc_max_value;
    qv_char_ptr_t mc_expression;
    qv_char_ptr_t mc_expression_description;
    qv_char_ptr_t mc_rearm_expression;
    qv_char_ptr_t mc_rearm_description;
    qv_char_ptr_t mc_PTX_name;
} mc_qdef_dattr_rsp_t;

typedef struct mc_qdef_sbs_rsp {
    mc_errnum_t mc_error;
    mc_sbs_field_t* mc_sbs_fields;
    qv_uint32_t mc_field_count;
    viz_attribute_id_t mc_attribute_id;
} mc_qdef_sbs_rsp_t;

typedef struct mc_qdef_sd_rsp {
    mc_errnum_t mc_error;
    mc_sd_element_t* mc_sd_elements;
    qv_uint32_t mc_element_count;
    /* A plain number, not one of the typed identifiers of the other records; read it together with
       mc_usage, which tells what kind of definition the elements belong to. */
    qv_uint32_t mc_id;
    qv_char_ptr_t mc_program_name;
    mc_sd_usage_t mc_usage;
} mc_qdef_sd_rsp_t;

typedef struct mc_qdef_valid_vals_rsp {
    mc_errnum_t mc_error;
    mc_valid_value_t* mc_valid_values;
    qv_uint32_t mc_count;
    qv_uint32_t mc_id;
    mc_vv_usage_t mc_usage;
    qv_data_type_t mc_data_type;
    qv_char_ptr_t mc_action_name;
    mc_action_type_t mc_action_type;
} mc_qdef_valid_vals_rsp_t;

/* Actions come in an array inside each response, and the command returns an array of responses, so
   a reader needs two nested loops. */
typedef struct mc_qdef_actions_rsp {
    mc_errnum_t mc_error;
    mc_action_t* mc_actions;
    qv_uint32_t mc_action_count;
    viz_resource_class_id_t mc_class_id;
} mc_qdef_actions_rsp_t;

typedef struct mc_qdef_err_inject_rsp {
    mc_errnum_t mc_error;
    mc_error_injection_t* mc_error_injection;
    qv_uint32_t mc_error_injection_count;
    viz_resource_class_id_t mc_class_id;
} mc_qdef_err_inject_rsp_t;

/* mc_class_ids is the array, with mc_id_count entries; mc_class_id, one letter shorter, is a
   single class outside it. */
typedef struct mc_qdef_rsrc_deps_rsp {
    mc_errnum_t mc_error;
    viz_resource_class_id_t* mc_class_ids;
    qv_uint32_t mc_id_count;
    viz_resource_class_id_t mc_class_id;
} mc_qdef_rsrc_deps_rsp_t;

/* Shared by validate, online, offline, reset and others, and nothing in it says which command it
   answers. A callback that serves several has to learn that from its argument. */
typedef struct mc_rsrc_hndl_rsp {
    mc_errnum_t mc_error;
    qv_resource_handle_t mc_rsrc_hndl;
} mc_rsrc_hndl_rsp_t;

typedef struct mc_define_rsrc_rsp {
    mc_errnum_t mc_error;
    qv_char_ptr_t mc_class_name;
    qv_resource_handle_t mc_rsrc_hndl;
} mc_define_rsrc_rsp_t;

typedef struct mc_undefine_rsrc_rsp {
    mc_errnum_t mc_error;
    qv_char_ptr_t mc_class_name;
    qv_resource_handle_t mc_rsrc_hndl;
} mc_undefine_rsrc_rsp_t;

typedef struct mc_class_name_rsp {
    mc_errnum_t mc_error;
    qv_char_ptr_t mc_class_name;
} mc_class_name_rsp_t;

typedef struct mc_integrity_chk_rsp {
    mc_errnum_t mc_error;
    qv_char_ptr_t mc_class_name;
    mc_check_flags_t mc_check_flags;
    viz_severity_t mc_check_severity;
} mc_integrity_chk_rsp_t;

/* mc_attr_count is the length of mc_error_attrs, not the number of attributes sent: if 5 were sent
   and 2 could not be changed, it is 2. */
typedef struct mc_set_rsp {
    mc_errnum_t mc_error;
    qv_resource_handle_t mc_rsrc_hndl;
    mc_error_attr_t* mc_error_attrs;
    qv_uint32_t mc_attr_count;
} mc_set_rsp_t;

typedef struct mc_class_set_rsp {
    mc_errnum_t mc_error;
    qv_char_ptr_t mc_class_name;
    mc_error_attr_t* mc_error_attrs;
    qv_uint32_t mc_attr_count;
} mc_class_set_rsp_t;

/* mc_data is an array of mc_count pointers to structured data, not one block. All of it goes with
   the response, so do not free the elements singly. */
typedef struct mc_action_rsp {
    mc_errnum_t mc_error;
    qv_resource_handle_t mc_rsrc_hndl;
    qv_sd_ptr_t* mc_data;
    qv_uint32_t mc_count;
} mc_action_rsp_t;

typedef struct mc_class_action_rsp_1 {
    mc_errnum_t mc_error;
    qv_char_ptr_t mc_class_name;
    qv_sd_ptr_t* mc_data;
    qv_uint32_t mc_count;
} mc_class_action_rsp_1_t;

/* The first version's members, then the node name. */
typedef struct mc_class_action_rsp_2 {
    mc_errnum_t mc_error;
    qv_char_ptr_t mc_class_name;
    qv_sd_ptr_t* mc_data;
    qv_uint32_t mc_count;
    /* The class action's version 2 takes a list of nodes and answers with an array; this tells
       which node a response is from. */
    qv_char_ptr_t mc_node_name;
} mc_class_action_rsp_2_t;

typedef struct mc_constraint_rsp {
    mc_errnum_t mc_error;
    qv_resource_handle_t mc_rsrc_hndl;
    /* An array of pointers, so an element is reached with mc_constraints[i]->, whereas mc_log in
       the next response is an array of the records themselves. */
    viz_constraint_t** mc_constraints;
    qv_uint32_t mc_constraint_count;
} mc_constraint_rsp_t;

typedef struct mc_control_log_rsp {
    mc_errnum_t mc_error;
    qv_resource_handle_t mc_rsrc_hndl;
    mc_control_log_entry_t* mc_log;
    qv_uint32_t mc_entry_count;
} mc_control_log_rsp_t;

/* ---- callbacks: (session, response, caller's argument); the response is the receiver's ---- */

#define MC_DECLARE_CB(name, rsp) typedef void name(mc_sess_hndl_t, rsp*, void*)
/* These typedefs name function types, not pointers, which is why the calls declare their
   parameters as cb_t*. A variable that holds a callback needs the * too. */
MC_DECLARE_CB(mc_event_cb_t, mc_event_1_t);
MC_DECLARE_CB(mc_event_cb_2_t, mc_event_2_t);
MC_DECLARE_CB(mc_class_event_cb_t, mc_class_event_t);
MC_DECLARE_CB(mc_reg_cb_t, mc_reg_rsp_t);
MC_DECLARE_CB(mc_unreg_cb_t, mc_unreg_rsp_t);
MC_DECLARE_CB(mc_query_event_cb_t, mc_query_event_rsp_t);
MC_DECLARE_CB(mc_enumerate_cb_t, mc_enumerate_rsp_t);
MC_DECLARE_CB(mc_query_cb_t, mc_query_rsp_t);
MC_DECLARE_CB(mc_class_query_cb_t, mc_class_query_rsp_t);
MC_DECLARE_CB(mc_qdef_rsrc_class_cb_t, mc_qdef_rsrc_class_rsp_t);
MC_DECLARE_CB(mc_qdef_pattr_cb_t, mc_qdef_pattr_rsp_t);
MC_DECLARE_CB(mc_qdef_dattr_cb_t, mc_qdef_dattr_rsp_t);
MC_DECLARE_CB(mc_qdef_sbs_cb_t, mc_qdef_sbs_rsp_t);
MC_DECLARE_CB(mc_qdef_sd_cb_t, mc_qdef_sd_rsp_t);
MC_DECLARE_CB(mc_qdef_valid_vals_cb_t, mc_qdef_valid_vals_rsp_t);
MC_DECLARE_CB(mc_qdef_actions_cb_t, mc_qdef_actions_rsp_t);
MC_DECLARE_CB(mc_qdef_err_inject_cb_t, mc_qdef_err_inject_rsp_t);
MC_DECLARE_CB(mc_qdef_rsrc_deps_cb_t, mc_qdef_rsrc_deps_rsp_t);
MC_DECLARE_CB(mc_val_rsrc_hndl_cb_t, mc_rsrc_hndl_rsp_t);
MC_DECLARE_CB(mc_def_rsrc_cb_t, mc_define_rsrc_rsp_t);
MC_DECLARE_CB(mc_undef_rsrc_cb_t, mc_undefine_rsrc_rsp_t);
MC_DECLARE_CB(mc_refresh_cfg_cb_t, mc_class_name_rsp_t);
MC_DECLARE_CB(mc_integrity_chk_cb_t, mc_integrity_chk_rsp_t);
MC_DECLARE_CB(mc_set_cb_t, mc_set_rsp_t);
MC_DECLARE_CB(mc_class_set_cb_t, mc_class_set_rsp_t);
MC_DECLARE_CB(mc_action_cb_t, mc_action_rsp_t);
MC_DECLARE_CB(mc_class_action_cb_t, mc_class_action_rsp_1_t);
MC_DECLARE_CB(mc_class_action_cb_2_t, mc_class_action_rsp_2_t);
MC_DECLARE_CB(mc_enum_constraints_cb_t, mc_constraint_rsp_t);
MC_DECLARE_CB(mc_get_control_log_cb_t, mc_control_log_rsp_t);
#undef MC_DECLARE_CB

/* Commands whose response is a bare resource handle share one callback type. */
typedef mc_val_rsrc_hndl_cb_t mc_define_constraint_cb_t;
/* These are aliases of one type, so the compiler does not notice when, say, a reset callback is
   passed to an online command. */
typedef mc_val_rsrc_hndl_cb_t mc_undefine_constraint_cb_t;
typedef mc_val_rsrc_hndl_cb_t mc_online_cb_t;
typedef mc_val_rsrc_hndl_cb_t mc_offline_cb_t;
typedef mc_val_rsrc_hndl_cb_t mc_reset_cb_t;
typedef mc_val_rsrc_hndl_cb_t mc_advisory_cb_t;
typedef mc_val_rsrc_hndl_cb_t mc_inject_error_cb_t;

/* Completion of a command group sent with mc_send_cmd_grp_1: (session, result, argument). */
typedef void mc_complete_cb_t(mc_sess_hndl_t, int, void*);

#ifdef __cplusplus
}
#endif

RESCLIENT_STATIC_ASSERT(sizeof(mc_sess_hndl_t) == sizeof(void*), "handles are pointer-sized");
/* Responses embed enumerations between other members, so their size fixes the offsets of what
   follows. A build with short enumerations would store this one, whose largest value is 2048, in 2
   bytes and disagree with the library about the layout; here it stops at compile time. */
RESCLIENT_STATIC_ASSERT(sizeof(mc_event_flags_t) == 4, "enumerations are 32 bits");

#endif /* RESCLIENT_MC_CLIENT_H */
