/*
 * The calls of the VIZ client API.  Every call returns 0 or the number of
 * the message (2610-6nn is nn) it left in the calling thread's error object.
 *
 * Responses handed out by pointer or to a callback belong to the receiver
 * until it gives them to mc_free_response_1.  Callbacks run in a thread
 * that waits for their command group or calls mc_dispatch_1, with no lock
 * of the library held; responses about one resource of one group are
 * delivered one at a time, in the order they arrived.
 */
#ifndef RESCLIENT_MC_API_H
#define RESCLIENT_MC_API_H

#include "resclient/mc_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- sessions ---- */

/* Opens a session with the daemon of the first contact that answers (a null
 * list or a count of 0: the local daemon).  Version 2 checks the options
 * (at most one scope; the private option only alone or with the local
 * scope); version 1 keeps only MC_SESSION_OPTS_LOCAL_SCOPE. */
int mc_start_session_2(const qv_contact_t* contacts, unsigned count, mc_session_opts_t options,
                       mc_sess_hndl_t* session);
int mc_start_session_1(const qv_contact_t* contacts, unsigned count, mc_session_opts_t options,
                       mc_sess_hndl_t* session);
/* MC_SESS_STATUS_INTRPT when the connection was lost (not an error). */
int mc_session_status_2(mc_sess_hndl_t session, mc_sess_status_t* status);
int mc_end_session_1(mc_sess_hndl_t session);
/* From now on each command group of the session that a thread waits for (a
 * blocking command, mc_send_cmd_grp_wait_1) has its answers within
 * `milliseconds`, or the daemon counts as gone, as one that hangs up: the
 * waiting calls return 2610-611 and the session is interrupted.  0, the
 * default, waits without limit. */
int mc_set_answer_limit_1(mc_sess_hndl_t session, qv_uint32_t milliseconds);
/* Ends every session of the process; always 0.  No fork handler is installed. */
int mc_fini(void);
/* Destroys the descriptor mc_get_descriptor_1 returned. */
int mc_free_descriptor_1(mc_sess_hndl_t session, int descriptor);

/* ---- enumerate and queries ----
 * Each command has four variants: _bp_1 (session, runs alone, responses by
 * pointer), _ap_1 (added to an unsent command group, by pointer), _bc_1
 * and _ac_1 (the same with a callback).  Array commands store the count
 * too.  p: persistent attributes, d: dynamic ones. */
#define MC_DECLARE_CMD_V(name, V, rsp_t, cb_t, COUNT, ...)                                       \
    int mc_##name##_bp_##V(mc_sess_hndl_t session, rsp_t** response COUNT, __VA_ARGS__);         \
    int mc_##name##_ap_##V(mc_cmdgrp_hndl_t group, rsp_t** response COUNT, __VA_ARGS__);         \
    int mc_##name##_bc_##V(mc_sess_hndl_t session, cb_t* callback, void* argument, __VA_ARGS__); \
    int mc_##name##_ac_##V(mc_cmdgrp_hndl_t group, cb_t* callback, void* argument, __VA_ARGS__);
#define MC_DECLARE_READ_CMD(name, rsp_t, cb_t, COUNT, ...)                                     \
    int mc_##name##_bp_1(mc_sess_hndl_t session, rsp_t** response COUNT, __VA_ARGS__);         \
    int mc_##name##_ap_1(mc_cmdgrp_hndl_t group, rsp_t** response COUNT, __VA_ARGS__);         \
    int mc_##name##_bc_1(mc_sess_hndl_t session, cb_t* callback, void* argument, __VA_ARGS__); \
    int mc_##name##_ac_1(mc_cmdgrp_hndl_t group, cb_t* callback, void* argument, __VA_ARGS__);
#define MC_READ_CMD_COUNT , qv_uint32_t* count
#define MC_READ_CMD_ONE

MC_DECLARE_READ_CMD(enumerate_resources, mc_enumerate_rsp_t, mc_enumerate_cb_t, MC_READ_CMD_COUNT,
                    const qv_char_t* class_name, const qv_char_t* selection)
MC_DECLARE_READ_CMD(query_p_select, mc_query_rsp_t, mc_query_cb_t, MC_READ_CMD_COUNT,
                    const qv_char_t* class_name, const qv_char_t* selection, qv_char_t** attr_names,
                    qv_uint32_t attr_count)
MC_DECLARE_READ_CMD(query_d_select, mc_query_rsp_t, mc_query_cb_t, MC_READ_CMD_COUNT,
                    const qv_char_t* class_name, const qv_char_t* selection, qv_char_t** attr_names,
                    qv_uint32_t attr_count)
MC_DECLARE_READ_CMD(query_p_handle, mc_query_rsp_t, mc_query_cb_t, MC_READ_CMD_ONE,
                    qv_resource_handle_t resource, qv_char_t** attr_names, qv_uint32_t attr_count)
MC_DECLARE_READ_CMD(query_d_handle, mc_query_rsp_t, mc_query_cb_t, MC_READ_CMD_ONE,
                    qv_resource_handle_t resource, qv_char_t** attr_names, qv_uint32_t attr_count)
MC_DECLARE_READ_CMD(class_query_p, mc_class_query_rsp_t, mc_class_query_cb_t, MC_READ_CMD_ONE,
                    const qv_char_t* class_name, qv_char_t** attr_names, qv_uint32_t attr_count)
MC_DECLARE_READ_CMD(class_query_d, mc_class_query_rsp_t, mc_class_query_cb_t, MC_READ_CMD_ONE,
                    const qv_char_t* class_name, qv_char_t** attr_names, qv_uint32_t attr_count)

/* ---- definition queries ----
 * Arrays, one response per definition.  The selector is queryClassAttrs
 * (attributes: 0 those of the resources, else the class's own), the
 * mc_sd_usage_t or mc_vv_usage_t, or queryClassAction; no names ask for
 * every definition of the kind. */
MC_DECLARE_READ_CMD(qdef_resource_class, mc_qdef_rsrc_class_rsp_t, mc_qdef_rsrc_class_cb_t,
                    MC_READ_CMD_COUNT, mc_qdef_opts_t options, const qv_char_t* class_name)
MC_DECLARE_READ_CMD(qdef_p_attribute, mc_qdef_pattr_rsp_t, mc_qdef_pattr_cb_t, MC_READ_CMD_COUNT,
                    mc_qdef_opts_t options, const qv_char_t* class_name, qv_uint32_t selector,
                    qv_char_t** names, qv_uint32_t name_count)
MC_DECLARE_READ_CMD(qdef_d_attribute, mc_qdef_dattr_rsp_t, mc_qdef_dattr_cb_t, MC_READ_CMD_COUNT,
                    mc_qdef_opts_t options, const qv_char_t* class_name, qv_uint32_t selector,
                    qv_char_t** names, qv_uint32_t name_count)
MC_DECLARE_READ_CMD(qdef_sd, mc_qdef_sd_rsp_t, mc_qdef_sd_cb_t, MC_READ_CMD_COUNT,
                    mc_qdef_opts_t options, const qv_char_t* class_name, mc_sd_usage_t selector,
                    qv_char_t** names, qv_uint32_t name_count)
MC_DECLARE_READ_CMD(qdef_valid_values, mc_qdef_valid_vals_rsp_t, mc_qdef_valid_vals_cb_t,
                    MC_READ_CMD_COUNT, mc_qdef_opts_t options, const qv_char_t* class_name,
                    mc_vv_usage_t selector, qv_char_t** names, qv_uint32_t name_count)
MC_DECLARE_READ_CMD(qdef_actions, mc_qdef_actions_rsp_t, mc_qdef_actions_cb_t, MC_READ_CMD_COUNT,
                    mc_qdef_opts_t options, const qv_char_t* class_name, qv_uint32_t selector,
                    qv_char_t** names, qv_uint32_t name_count)

/* ---- changes, actions, online, offline and reset ----
 * Validate, refresh, set by selection and the actions answer with an array
 * (one response per resource or node).  The class action's _1 entry points
 * work only on a session of mc_start_session_1, its _2 ones only on one of
 * mc_start_session_2 (else 2610-642); online, offline and reset (_2) need a
 * session of mc_start_session_2 at protocol version 17 or above (else
 * 2610-642 or 2610-647).  A null node array with a non-zero count is
 * refused with 2610-601 and nothing is sent. */
MC_DECLARE_READ_CMD(validate_rsrc_hndl, mc_rsrc_hndl_rsp_t, mc_val_rsrc_hndl_cb_t,
                    MC_READ_CMD_COUNT, const qv_resource_handle_t* handles,
                    qv_uint32_t handle_count)
MC_DECLARE_READ_CMD(define_resource, mc_define_rsrc_rsp_t, mc_def_rsrc_cb_t, MC_READ_CMD_ONE,
                    const qv_char_t* class_name, const mc_attribute_t* attrs,
                    qv_uint32_t attr_count, const qv_structured_data_t* args)
MC_DECLARE_READ_CMD(undefine_resource, mc_undefine_rsrc_rsp_t, mc_undef_rsrc_cb_t, MC_READ_CMD_ONE,
                    qv_resource_handle_t resource, const qv_structured_data_t* args)
MC_DECLARE_READ_CMD(refresh_config, mc_class_name_rsp_t, mc_refresh_cfg_cb_t, MC_READ_CMD_COUNT,
                    const qv_char_t* class_name)
MC_DECLARE_READ_CMD(set_select, mc_set_rsp_t, mc_set_cb_t, MC_READ_CMD_COUNT,
                    const qv_char_t* class_name, const qv_char_t* selection,
                    const mc_attribute_t* attrs, qv_uint32_t attr_count)
MC_DECLARE_READ_CMD(set_handle, mc_set_rsp_t, mc_set_cb_t, MC_READ_CMD_ONE,
                    qv_resource_handle_t resource, const mc_attribute_t* attrs,
                    qv_uint32_t attr_count)
MC_DECLARE_READ_CMD(class_set, mc_class_set_rsp_t, mc_class_set_cb_t, MC_READ_CMD_ONE,
                    const qv_char_t* class_name, const mc_attribute_t* attrs,
                    qv_uint32_t attr_count)
MC_DECLARE_READ_CMD(invoke_action, mc_action_rsp_t, mc_action_cb_t, MC_READ_CMD_COUNT,
                    qv_resource_handle_t resource, const qv_char_t* action,
                    const qv_structured_data_t* input)
MC_DECLARE_READ_CMD(invoke_class_action, mc_class_action_rsp_1_t, mc_class_action_cb_t,
                    MC_READ_CMD_COUNT, const qv_char_t* class_name, const qv_char_t* action,
                    const qv_structured_data_t* input)
MC_DECLARE_CMD_V(invoke_class_action, 2, mc_class_action_rsp_2_t, mc_class_action_cb_2_t,
                 MC_READ_CMD_COUNT, const qv_char_t* class_name, const qv_char_t* action,
                 qv_char_t** nodes, qv_uint32_t node_count, const qv_structured_data_t* input)
MC_DECLARE_CMD_V(online, 2, mc_rsrc_hndl_rsp_t, mc_online_cb_t, MC_READ_CMD_ONE,
                 qv_resource_handle_t resource, qv_char_t** nodes, qv_uint32_t node_count,
                 const qv_structured_data_t* data)
MC_DECLARE_CMD_V(offline, 2, mc_rsrc_hndl_rsp_t, mc_offline_cb_t, MC_READ_CMD_ONE,
                 mc_offline_opts_t options, qv_resource_handle_t resource,
                 const qv_structured_data_t* data)
MC_DECLARE_CMD_V(reset, 2, mc_rsrc_hndl_rsp_t, mc_reset_cb_t, MC_READ_CMD_ONE,
                 qv_resource_handle_t resource, const qv_structured_data_t* data)

/* ---- event registrations ----
 * A registration's response carries its identifier; its events go to
 * event_cb (mc_event_1_t for the _1 routines, mc_event_2_t for _2,
 * mc_class_event_t for class registrations) in a thread that calls
 * mc_dispatch_1, one at a time and in arrival order for each resource.
 * An event callback may not wait for a group holding an unregistration or
 * a query event (2610-634). */
#define MC_DECLARE_REG_CMD(name, V, ev_cb_t, ...)                                                \
    MC_DECLARE_CMD_V(name, V, mc_reg_rsp_t, mc_reg_cb_t, MC_READ_CMD_ONE, mc_reg_opts_t options, \
                     __VA_ARGS__, qv_char_t** attr_names, qv_uint32_t attr_count,                \
                     const qv_char_t* expr, const qv_char_t* rearm, ev_cb_t* event_cb,           \
                     void* event_arg)
MC_DECLARE_REG_CMD(reg_event_select, 1, mc_event_cb_t, const qv_char_t* class_name,
                   const qv_char_t* selection)
MC_DECLARE_REG_CMD(reg_event_select, 2, mc_event_cb_2_t, const qv_char_t* class_name,
                   const qv_char_t* selection)
MC_DECLARE_REG_CMD(reg_event_handle, 1, mc_event_cb_t, qv_resource_handle_t resource)
MC_DECLARE_REG_CMD(reg_event_handle, 2, mc_event_cb_2_t, qv_resource_handle_t resource)
MC_DECLARE_REG_CMD(reg_class_event, 1, mc_class_event_cb_t, const qv_char_t* class_name)
MC_DECLARE_CMD_V(unreg_event, 1, mc_unreg_rsp_t, mc_unreg_cb_t, MC_READ_CMD_ONE,
                 mc_registration_id_t reg_id)
MC_DECLARE_CMD_V(query_event, 2, mc_query_event_rsp_t, mc_query_event_cb_t, MC_READ_CMD_ONE,
                 mc_registration_id_t reg_id)
#undef MC_DECLARE_REG_CMD

/* ---- entry points kept for the interface only ----
 * Each returns 2610-633 at once: it checks no handle, writes none of the
 * caller's pointers and sends nothing. */
MC_DECLARE_READ_CMD(qdef_sbs, mc_qdef_sbs_rsp_t, mc_qdef_sbs_cb_t, MC_READ_CMD_COUNT,
                    mc_qdef_opts_t options, const qv_char_t* class_name, qv_uint32_t word,
                    qv_char_t** attr_names, qv_uint32_t attr_count)
MC_DECLARE_READ_CMD(qdef_err_inject, mc_qdef_err_inject_rsp_t, mc_qdef_err_inject_cb_t,
                    MC_READ_CMD_COUNT, mc_qdef_opts_t options, const qv_char_t* class_name)
MC_DECLARE_READ_CMD(qdef_dependencies, mc_qdef_rsrc_deps_rsp_t, mc_qdef_rsrc_deps_cb_t,
                    MC_READ_CMD_COUNT, const qv_char_t* class_name)
MC_DECLARE_READ_CMD(do_integrity_check, mc_integrity_chk_rsp_t, mc_integrity_chk_cb_t,
                    MC_READ_CMD_COUNT, mc_integrity_check_opts_t options,
                    viz_integrity_check_type_t check_type, const qv_char_t* class_name)
MC_DECLARE_READ_CMD(online, mc_rsrc_hndl_rsp_t, mc_online_cb_t, MC_READ_CMD_ONE,
                    qv_resource_handle_t resource, qv_uint32_t word,
                    const qv_structured_data_t* data)
MC_DECLARE_READ_CMD(offline, mc_rsrc_hndl_rsp_t, mc_offline_cb_t, MC_READ_CMD_ONE,
                    qv_resource_handle_t resource, const qv_structured_data_t* data)
MC_DECLARE_READ_CMD(reset, mc_rsrc_hndl_rsp_t, mc_reset_cb_t, MC_READ_CMD_ONE,
                    qv_resource_handle_t resource, const qv_structured_data_t* data)
MC_DECLARE_READ_CMD(enum_constraints, mc_constraint_rsp_t, mc_enum_constraints_cb_t,
                    MC_READ_CMD_ONE, qv_resource_handle_t resource)
MC_DECLARE_READ_CMD(define_constraint, mc_rsrc_hndl_rsp_t, mc_define_constraint_cb_t,
                    MC_READ_CMD_ONE, qv_resource_handle_t resource,
                    const viz_constraint_t* constraint)
MC_DECLARE_READ_CMD(undefine_constraint, mc_rsrc_hndl_rsp_t, mc_undefine_constraint_cb_t,
                    MC_READ_CMD_ONE, qv_resource_handle_t resource, qv_uint32_t word)
MC_DECLARE_READ_CMD(constraint_advisory, mc_rsrc_hndl_rsp_t, mc_advisory_cb_t, MC_READ_CMD_ONE,
                    qv_resource_handle_t resource, const void* advisory, qv_uint32_t count)
MC_DECLARE_READ_CMD(get_control_log, mc_control_log_rsp_t, mc_get_control_log_cb_t, MC_READ_CMD_ONE,
                    qv_resource_handle_t resource)
MC_DECLARE_READ_CMD(inject_error, mc_rsrc_hndl_rsp_t, mc_inject_error_cb_t, MC_READ_CMD_ONE,
                    qv_resource_handle_t resource, const qv_char_t* error_name,
                    const qv_structured_data_t* data)

#undef MC_DECLARE_READ_CMD
#undef MC_READ_CMD_COUNT
#undef MC_READ_CMD_ONE
#undef MC_DECLARE_CMD_V

/* ---- command groups ---- */

/* MC_CMD_GRP_OPTS_NO_INTERLEAVE and _STOP_ON_ERROR imply _ORDERED. */
int mc_start_cmd_grp_1(mc_sess_hndl_t session, mc_cmd_grp_opts_t options, mc_cmdgrp_hndl_t* group);
/* Discards an unsent group; the handle is no longer valid. */
int mc_cancel_cmd_grp_1(mc_cmdgrp_hndl_t group);
/* Sends and returns; routine(session, result, argument) runs when the group
 * is complete (not when the session failed: mc_dispatch_1 reports that).
 * A null routine is refused and leaves the group unsent. */
int mc_send_cmd_grp_1(mc_cmdgrp_hndl_t group, mc_complete_cb_t* routine, void* argument);
/* Sends and returns when the group is complete. */
int mc_send_cmd_grp_wait_1(mc_cmdgrp_hndl_t group);

/* ---- responses and dispatch ---- */

/* MC_DISPATCH_OPTS_WAIT delivers exactly one queued item (waiting for one);
 * MC_DISPATCH_OPTS_ASSIGN dispatches until the session is over or an item
 * fails. */
int mc_dispatch_1(mc_sess_hndl_t session, mc_dispatch_opts_t option);
/* Frees a response or response array returned by pointer or handed to a
 * callback, or an event notification. */
int mc_free_response_1(void* response);
/* A descriptor that is readable while work waits for mc_dispatch_1. */
int mc_get_descriptor_1(mc_sess_hndl_t session, int* descriptor);

#ifdef __cplusplus
}
#endif

#endif /* RESCLIENT_MC_API_H */
