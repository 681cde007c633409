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
void McQdefPAttrCB(mc_sess_hndl_t session, mc_qdef_pattr_rsp_t* r, void* token);
void McQdefDAttrCB(mc_sess_hndl_t session, mc_qdef_dattr_rsp_t* r, void* token);
void McQdefSbsCB(mc_sess_hndl_t session, mc_qdef_sbs_rsp_t* r, void* token);
void McQdefSdCB(mc_sess_hndl_t session, mc_qdef_sd_rsp_t* r, void* token);
void McQdefValidValsCB(mc_sess_hndl_t session, mc_qdef_valid_vals_rsp_t* r, void* token);
void McQdefActionsCB(mc_sess_hndl_t session, mc_qdef_actions_rsp_t* r, void* token);
void McQdefErrInjectCB(mc_sess_hndl_t session, mc_qdef_err_inject_rsp_t* r, void* token);
void McQdefRsrcDepsCB(mc_sess_hndl_t session, mc_qdef_rsrc_deps_rsp_t* r, void* token);
void McRefreshCfgCB(mc_sess_hndl_t session, mc_class_name_rsp_t* r, void* token);
void McIntegrityChkCB(mc_sess_hndl_t session, mc_integrity_chk_rsp_t* r, void* token);
void McEnumConstraintsCB(mc_sess_hndl_t session, mc_constraint_rsp_t* r, void* token);
void McDefineConstraintCB(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t* r, void* token);
void McUndefineConstraintCB(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t* r, void* token);
void McOnlineCB(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t* r, void* token);
void McOfflineCB(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t* r, void* token);
void McResetCB(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t* r, void* token);
void McAdvisoryCB(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t* r, void* token);
void McGetCntlLogCB(mc_sess_hndl_t session, mc_control_log_rsp_t* r, void* token);
void McInjectErrorCB(mc_sess_hndl_t session, mc_rsrc_hndl_rsp_t* r, void* token);

}  // namespace javamon
