// The native callbacks given to the client API's callback forms; each runs
// inside mc_dispatch_1 on the thread that called JNIdispatch.
#pragma once

#include "javamon.h"

namespace javamon {

void McCompleteCB(mc_sess_hndl_t session, int code, void* token);
void McEventCB(mc_sess_hndl_t session, mc_event_2_t* event, void* token);
void McClassEventCB(mc_sess_hndl_t session, mc_class_event_t* event, void* token);
void McRegCB(mc_sess_hndl_t session, mc_reg_rsp_t* r, void* token);
void McQueryEventCB(mc_sess_hndl_t session, mc_query_event_rsp_t* r, void* token);
void McUnregCB(mc_sess_hndl_t session, mc_unreg_rsp_t* r, void* token);
void McEnumResourcesCB(mc_sess_hndl_t session, mc_enumerate_rsp_t* r, void* token);
void McQueryCB(mc_sess_hndl_t session, mc_query_rsp_t* r, void* token);
void McClassQueryCB(mc_sess_hndl_t session, mc_class_query_rsp_t* r, void* token);
void McQdefRsrcClassCB(mc_sess_hndl_t session, mc_qdef_rsrc_class_rsp_t* r, void* token);
void McValRsrcHndlCB(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t* r, void* token);
void McDefineRsrcCB(mc_sess_hndl_t session, mc_define_rsrc_rsp_t* r, void* token);
void McUndefineRsrcCB(mc_sess_hndl_t session, mc_undefine_rsrc_rsp_t* r, void* token);
void McSetCB(mc_sess_hndl_t session, mc_set_rsp_t* r, void* token);
void McClassSetCB(mc_sess_hndl_t session, mc_class_set_rsp_t* r, void* token);
void McActionCB(mc_sess_hndl_t session, mc_action_rsp_t* r, void* token);
void McClassActionCB(mc_sess_hndl_t session, mc_class_action_rsp_2_t* r, void* token);
void McInjectErrorCB(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t* r, void* token);

}  // namespace javamon
