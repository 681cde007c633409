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
/* Ends every session of the process; always 0.  No fork handler is installed. */
int mc_fini(void);
/* Destroys the descriptor mc_get_descriptor_1 returned. */
int mc_free_descriptor_1(mc_sess_hndl_t session, int descriptor);

/* ---- enumerate and queries ----
 * Each command has four variants: _bp_1 (session, runs alone, responses by
 * pointer), _ap_1 (added to an unsent command group, by pointer), _bc_1
 * and _ac_1 (the same with a callback).  Array commands store the count
 * too.  p: persistent attributes, d: dynamic ones. */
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

#undef MC_DECLARE_READ_CMD
#undef MC_READ_CMD_COUNT
#undef MC_READ_CMD_ONE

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
