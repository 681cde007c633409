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

/* ---- command groups ---- */

/* MC_CMD_GRP_OPTS_NO_INTERLEAVE and _STOP_ON_ERROR imply _ORDERED. */
int mc_start_cmd_grp_1(mc_sess_hndl_t session, mc_cmd_grp_opts_t options,
                       mc_cmdgrp_hndl_t* group);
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
