/*
 * Registration groups: the bookkeeping of registration, query-event and
 * unregistration commands when they are added to a command group or run
 * (mc_reggrp.cpp), and the application of the daemon's answers to them and
 * the serial, per-resource delivery of event notifications
 * (mc_reggrp_event.cpp).
 *
 * Lock order: session, command group, registration group.
 */
#ifndef RESCLIENT_IMC_REGGRP_H
#define RESCLIENT_IMC_REGGRP_H

#include "imc_cmd.h"

enum { IMC_EBADREGID = 15, IMC_EQEVENT_ACTIVE = 46, IMC_ECLASS_REGID = 49 };

/* Entered with the command group locked (the session is locked and
 * unlocked inside).  The registration's identifier is written into the
 * command. */
IMC_API int imc_add_event_reg_cmd(imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg,
                                  const imc_event_spec_t* espec);
IMC_API int imc_add_event_query_cmd(imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg);
IMC_API int imc_add_event_unreg_cmd(imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg);
IMC_API void imc_add_event_reg_cmd_undo(imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg);
IMC_API void imc_add_event_query_cmd_undo(imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg);
IMC_API void imc_add_event_unreg_cmd_undo(imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg);

/* Session and command group locked. */
IMC_API int imc_run_event_reg_cmd(imc_sess_t* sess, imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg,
                                  const imc_event_spec_t* espec);
IMC_API int imc_run_event_query_cmd(imc_sess_t* sess, imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg);
IMC_API int imc_run_event_unreg_cmd(imc_sess_t* sess, imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg);
IMC_API int imc_run_event_reg_cmd_undo(imc_sess_t* sess, imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg);
IMC_API int imc_run_event_query_cmd_undo(imc_sess_t* sess, imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg);
IMC_API int imc_run_event_unreg_cmd_undo(imc_sess_t* sess, imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg);

/* The bookkeeping a command of any code needs (none for most): 0 or the
 * error; `undo` takes it back again. */
IMC_API int imc_event_cmd_bookkeeping(imc_sess_t* sess, imc_cmdgrp_t* grp, imc_pmsg_cmd_t* msg,
                                      const imc_event_spec_t* espec, bool add);
IMC_API void imc_event_cmd_bookkeeping_undo(imc_sess_t* sess, imc_cmdgrp_t* grp,
                                            imc_pmsg_cmd_t* msg, bool add);

/* Takes the session's lock while the command group's is held, keeping the
 * order session before command group. */
IMC_API int imc_upstream_sess_lock(imc_cmdgrp_t* grp, imc_sess_t** sess);

/* An unsent group's query-event and unregistration marks undone (session
 * and group locked). */
IMC_API void imc_unmark_cmdgrp_qevents_unregs(imc_sess_t* sess, imc_cmdgrp_t* grp);
/* A sent group lets go of its registration group (group locked). */
IMC_API void imc_disassociate_cmdgrp_reggrp(imc_cmdgrp_t* grp);

/* Applies a registration, unregistration or query-event response to its
 * registration (session locked).  *rsp becomes null when the registration
 * holds the response back (it is then marked IMC_PRL_DELAYED). */
IMC_API int imc_process_reggrp_ereg_related_pmsg_rsp(imc_sess_t* sess, imc_pmsg_rsp_t** rsp);

/* One event element taken off the receive queue (session and registration
 * group locked on entry and return).  *released: a held response that may
 * now go on to its command group. */
IMC_API int imc_handle_reggrp_pmsg_event(imc_sess_t* sess, imc_reggrp_t* grp, imc_pmsg_rsp_t* rsp,
                                         int one_item, imc_pmsg_rsp_t** released);

#endif /* RESCLIENT_IMC_REGGRP_H */
