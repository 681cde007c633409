// The response builders: each native response as its Java object (null for
// a null pointer or a class the Java side lacks).
#pragma once

#include "javamon.h"

namespace javamon {

jobject createMcRegRsp(JNIEnv* env, const mc_reg_rsp_t* r);
jobject createMcUnregRsp(JNIEnv* env, const mc_unreg_rsp_t* r);
jobject createMcQueryEventRsp(JNIEnv* env, const mc_query_event_rsp_t* r);
jobject createMcEnumResourcesRsp(JNIEnv* env, const mc_enumerate_rsp_t* r);
jobject createMcQueryRsp(JNIEnv* env, const mc_query_rsp_t* r);
jobject createMcClassQueryRsp(JNIEnv* env, const mc_class_query_rsp_t* r);
jobject createMcQdefRsrcClassRsp(JNIEnv* env, const mc_qdef_rsrc_class_rsp_t* r);
jobject createMcQdefPAttrRsp(JNIEnv* env, const mc_qdef_pattr_rsp_t* r);
jobject createMcQdefDAttrRsp(JNIEnv* env, const mc_qdef_dattr_rsp_t* r);
jobject createMcQdefSdRsp(JNIEnv* env, const mc_qdef_sd_rsp_t* r);
jobject createMcQdefValidValsRsp(JNIEnv* env, const mc_qdef_valid_vals_rsp_t* r);
jobject createMcQdefActionsRsp(JNIEnv* env, const mc_qdef_actions_rsp_t* r);
jobject createMcRsrcHndlRsp(JNIEnv* env, const mc_rsrc_hndl_rsp_t* r);
jobject createMcDefRsrcRsp(JNIEnv* env, const mc_define_rsrc_rsp_t* r);
jobject createMcUndefRsrcRsp(JNIEnv* env, const mc_undefine_rsrc_rsp_t* r);
jobject createMcClassNameRsp(JNIEnv* env, const mc_class_name_rsp_t* r);
jobject createMcSetRsp(JNIEnv* env, const mc_set_rsp_t* r);
jobject createMcClassSetRsp(JNIEnv* env, const mc_class_set_rsp_t* r);
jobject createMcActionRsp(JNIEnv* env, const mc_action_rsp_t* r);
jobject createMcClassActionRsp(JNIEnv* env, const mc_class_action_rsp_2_t* r);
jobject createMcEvent(JNIEnv* env, const mc_event_2_t* r);
jobject createMcClassEvent(JNIEnv* env, const mc_class_event_t* r);
jobject createMcQdefSbsRsp(JNIEnv* env, const mc_qdef_sbs_rsp_t* r);
jobject createMcQdefErrInjectRsp(JNIEnv* env, const mc_qdef_err_inject_rsp_t* r);
jobject createMcQdefRsrcDepsRsp(JNIEnv* env, const mc_qdef_rsrc_deps_rsp_t* r);
jobject createMcIntegrityChkRsp(JNIEnv* env, const mc_integrity_chk_rsp_t* r);
jobject createMcConstraintRsp(JNIEnv* env, const mc_constraint_rsp_t* r);
jobject createMcControlLogRsp(JNIEnv* env, const mc_control_log_rsp_t* r);
jobject createVizConstraint(JNIEnv* env, const viz_constraint_t* c);
jobject createMcValidValue(JNIEnv* env, const mc_valid_value_t& v, qv_data_type_t type);

// The records are walked with the strides of the client API's structures
// (on x86_64), never with the 32-bit sizes of older consoles.
static_assert(sizeof(mc_attribute_t) == 24, "attribute stride");
static_assert(sizeof(cu_error_arg_t) == 32, "error argument stride");
static_assert(sizeof(qv_contact_t) == 24, "contact stride");
static_assert(sizeof(mc_valid_value_t) == 32, "valid value stride");
static_assert(sizeof(mc_error_attr_t) == 48, "error attribute stride");
static_assert(sizeof(mc_rsrc_mgr_t) == 16, "resource manager stride");
static_assert(sizeof(mc_enumerate_rsp_t) == 64, "enumerate response stride");
static_assert(sizeof(mc_query_rsp_t) == 80, "query response stride");
static_assert(sizeof(mc_set_rsp_t) == 80, "set response stride");
static_assert(sizeof(mc_action_rsp_t) == 80, "action response stride");
static_assert(sizeof(mc_class_action_rsp_2_t) == 72, "class action response stride");

}  // namespace javamon
