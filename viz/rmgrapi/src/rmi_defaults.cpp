// The default method tables: a command method answers that the command is
// not supported; the library routines are the library's own.
#include <cstring>

#include "rmi_api_state.h"
#include "rmi_objects.h"

namespace {

// The common-error answer handed to response methods (no FFDC id, no
// inserts; the strings belong to the constant table).
cu_error_t common_error(int id) {
    // The result is used unchecked because rm_get_common_error returns a table entry for every id;
    // one outside its range gets the last entry. The call also runs the one-time initialisation,
    // so the table is filled before it is read here.
    const rm_common_error_t* e = rm_get_common_error(id);
    cu_error_t err{};
    err.cu_error_id = e->rm_error_id;
    // The casts only fit the non-const fields of cu_error_t. The strings are shared constants, so
    // whoever receives this error must neither write to them nor free them.
    err.cu_msg_cat = const_cast<char*>(e->rm_msg_cat);
    err.cu_msg_set = e->rm_msg_set;
    err.cu_msg_num = e->rm_msg_num;
    err.cu_msg_default = const_cast<char*>(e->rm_msg_default);
    return err;
}

// Gives each requested attribute the same error and then closes the response. With count 0 the
// loop is skipped and ResponseComplete is the whole answer. R may be any response type that has
// these two methods.
template <typename R>
void attr_errors(R* rsp, const viz_attribute_id_t* ids, uint32_t count, int id) {
    cu_error_t err = common_error(id);
    for (uint32_t i = 0; i < count; ++i) rsp->AttributeValueErrorResponse(rsp, ids[i], &err);
    rsp->ResponseComplete(rsp);
}

// The counterpart for responses that name only the attribute id. def_SetAttrs cannot use it,
// because its ids sit inside rm_attribute_value_t entries and not in a plain array of ids.
void attr_id_errors(rm_attribute_id_response_t* rsp, const viz_attribute_id_t* ids, uint32_t count,
                    int id) {
    cu_error_t err = common_error(id);
    for (uint32_t i = 0; i < count; ++i) rsp->AttributeIdResponse(rsp, ids[i], &err);
    rsp->ResponseComplete(rsp);
}

// A simple response is finished by this one call; no ResponseComplete follows it, unlike the
// responses that answer item by item.
void simple_error(rm_simple_response_t* rsp, int id) {
    cu_error_t err = common_error(id);
    rsp->SimpleResponse(rsp, &err);
}

// The null stands where the ACL would go; the error alone tells the requester that there is none
// to read.
void acl_unsupported(rm_get_acl_response_t* rsp) {
    cu_error_t err = common_error(RM_ENOSERVICE);
    rsp->GetAclResponse(rsp, nullptr, &err);
}

// ---- RMCP ----------------------------------------------------------------

void def_BindRCCP(rm_object_handle_t, rm_bind_RCCP_response_t* rsp, rm_bind_RCCP_data_t* data,
                  uint32_t count) {
    // Every class offered is refused as an invalid class id, since a manager that keeps this
    // default binds no control points. The token from each entry tells the library which bind the
    // refusal belongs to.
    cu_error_t err = common_error(RM_EINVALIDCLASSID);
    for (uint32_t i = 0; i < count; ++i)
        rsp->BindRCCPErrorResponse(rsp, data[i].rm_lib_token, &err);
    rsp->ResponseComplete(rsp);
}

void def_UnbindRCCP(rm_object_handle_t, rm_unbind_RCCP_response_t* rsp, rm_object_handle_t* handles,
                    uint32_t count) {
    // The request carries the manager's own handles while the response wants library tokens, so
    // each handle is looked up in the RCCP table. A handle that matches no entry gets no response
    // of its own.
    cu_error_t err = common_error(RM_EINVALIDHANDLE);
    rmi_rmcp* rmcp = rmi_api_rmcp();
    // The null test is part of the loop condition, so without an RMCP object both loops are
    // skipped and only ResponseComplete runs.
    for (uint32_t i = 0; rmcp != nullptr && i < count; ++i)
        for (uint32_t c = 0; c < rmcp->rccp_table_length; ++c) {
            rmi_rccp* rccp = rmcp->rccps[c];
            // Slots of the table may be empty, hence the null test before the handle is compared.
            if (rccp != nullptr && rccp->base.rm_handle == handles[i]) {
                rsp->UnbindRCCPResponse(rsp, rccp->base.token, &err);
                break;
            }
        }
    rsp->ResponseComplete(rsp);
}

// This method is given no response object, so doing nothing is a complete default. The RMCP and
// RCCP tables both use it.
void def_ConnectionChanged(rm_object_handle_t, rm_conn_changed_t) {}
void def_AsyncError(rm_object_handle_t, rm_async_error_level_t, int32_t, cu_error_t*) {}

// ---- RCCP ----------------------------------------------------------------

void def_BindRCP(rm_object_handle_t, rm_bind_RCP_response_t* rsp, rm_bind_RCP_data_t* data,
                 uint32_t count) {
    // 0x1000a is entry 10 of the common table, message 11: the handle does not correspond to an
    // existing resource. def_ValidateResourceHandles answers with the same id.
    cu_error_t err = common_error(0x1000a);
    for (uint32_t i = 0; i < count; ++i) rsp->BindRCPErrorResponse(rsp, data[i].rm_lib_token, &err);
    rsp->ResponseComplete(rsp);
}

void def_UnbindRCP(rm_object_handle_t rccp_handle, rm_unbind_RCP_response_t* rsp,
                   rm_object_handle_t* handles, uint32_t count) {
    // Works in two steps: find the RCCP whose handle was passed, then translate each RCP handle to
    // its token through that RCCP's slots. If no RCCP matches, the response is completed without
    // any per-handle answer.
    cu_error_t err = common_error(RM_EINVALIDHANDLE);
    rmi_rmcp* rmcp = rmi_api_rmcp();
    rmi_rccp* rccp = nullptr;
    for (uint32_t c = 0; rmcp != nullptr && c < rmcp->rccp_table_length; ++c)
        if (rmcp->rccps[c] != nullptr && rmcp->rccps[c]->base.rm_handle == rccp_handle) {
            rccp = rmcp->rccps[c];
            break;
        }
    if (rccp != nullptr) {
        // The slot array and its capacity are read under the RCCP's lock, which is held for the
        // whole scan except while a response is being made.
        rccp->lock.lock();
        for (uint32_t i = 0; i < count; ++i)
            for (uint32_t s = 0; s < rccp->rcp_capacity; ++s) {
                rmi_rcp* rcp = rccp->rcps[s];
                if (rcp != nullptr && rcp->base.rm_handle == handles[i]) {
                    // The token is copied while the lock is still held, because the rcp pointer
                    // must not be relied on once the lock is released.
                    rm_lib_token_t token = rcp->base.token;
                    // The response routine is called without the lock, so nothing it does can
                    // block on a lock this thread already holds.
                    rccp->lock.unlock();
                    rsp->UnbindRCPResponse(rsp, token, &err);
                    // The lock is taken again before the break, so that every path out of the
                    // inner loop holds it and the unlock after the loops stays balanced. The next
                    // handle starts again at slot 0, so changes made to the slots meanwhile do no
                    // harm to the scan.
                    rccp->lock.lock();
                    break;
                }
            }
        rccp->lock.unlock();
    }
    rsp->ResponseComplete(rsp);
}

void def_EnumerateResources(rm_object_handle_t, rm_enum_resources_response_t* rsp) {
    // A null error ends the enumeration successfully with no resources reported: by default a
    // class is empty, not failing.
    rsp->ResponseCompleteError(rsp, nullptr);
}

void def_EnumerateSelectResources(rm_object_handle_t, rm_enum_resources_response_t* rsp, char*) {
    // Selection is refused, unlike the plain enumeration above, so a requester can tell an
    // unsupported selection from one that matched nothing.
    cu_error_t err = common_error(RM_ENOSERVICE);
    rsp->ResponseCompleteError(rsp, &err);
}

void def_StartMonitoringMatchSet(rm_object_handle_t, rm_enum_resources_response_t* rsp, char*,
                                 uint64_t, rm_match_set_monitor_opts_t) {
    cu_error_t err = common_error(RM_ENOSERVICE);
    rsp->ResponseCompleteError(rsp, &err);
}

void def_StopMonitoringMatchSet(rm_object_handle_t, rm_simple_response_t* rsp, uint64_t) {
    simple_error(rsp, RM_ENOSERVICE);
}

void def_ValidateResourceHandles(rm_object_handle_t, rm_validate_handles_response_t* rsp,
                                 qv_resource_handle_t* handles, uint32_t count) {
    cu_error_t err = common_error(0x1000a);
    for (uint32_t i = 0; i < count; ++i)
        rsp->ValidateResourceHandlesResponse(rsp, &handles[i], &err);
    rsp->ResponseComplete(rsp);
}

void def_DefineResource(rm_object_handle_t, rm_define_resource_response_t* rsp,
                        qv_structured_data_t*, rm_attribute_value_t*, uint32_t) {
    // 0x1000c gives message 13, creation of new resources not supported. The null takes the place
    // of the new resource's handle. One call is the whole answer, as one request defines one
    // resource.
    cu_error_t err = common_error(0x1000c);
    rsp->DefineResourceResponse(rsp, nullptr, &err);
}

void def_UndefineResources(rm_object_handle_t, rm_undefine_resources_response_t* rsp,
                           qv_structured_data_t*, qv_resource_handle_t* handles, uint32_t count) {
    // 0x1000d gives message 14, undefine not supported, reported once for each handle before the
    // response is closed.
    cu_error_t err = common_error(0x1000d);
    for (uint32_t i = 0; i < count; ++i) rsp->UndefineResourcesResponse(rsp, &handles[i], &err);
    rsp->ResponseComplete(rsp);
}

void def_RefreshConfig(rm_object_handle_t, rm_simple_response_t* rsp) {
    // Null means success: with no configuration of its own to reload, the default has nothing that
    // could fail.
    rsp->SimpleResponse(rsp, nullptr);
}

void def_PerformIntegrityChecks(rm_object_handle_t, rm_integrity_check_response_t* rsp,
                                viz_integrity_check_type_t, uint32_t) {
    // Reports a single result with no data, length 0 and the informational severity, so the check
    // ends without a finding.
    rsp->IntegrityCheckResponse(rsp, nullptr, 0, VIZ_SEVERITY_INFORMATION);
    rsp->ResponseComplete(rsp);
}

void def_GetAttrs(rm_object_handle_t, rm_attribute_value_response_t* rsp, viz_attribute_id_t* ids,
                  uint32_t count) {
    // Also fills the second attribute-reading slot in both the RCCP and the RCP table, so a change
    // here affects four entries.
    attr_errors(rsp, ids, count, RM_EINVALIDATTRID);
}

void def_SetAttrs(rm_object_handle_t, rm_attribute_id_response_t* rsp, rm_attribute_value_t* values,
                  uint32_t count) {
    cu_error_t err = common_error(RM_EINVALIDATTRID);
    for (uint32_t i = 0; i < count; ++i)
        rsp->AttributeIdResponse(rsp, values[i].rm_attribute_id, &err);
    rsp->ResponseComplete(rsp);
}

void def_InvokeAction(rm_object_handle_t, rm_action_response_t* rsp, viz_action_id_t action,
                      qv_structured_data_t*) {
    // 0x1000e gives message 15, action not supported. The action id is passed back so that the
    // error can be matched to the request.
    cu_error_t err = common_error(0x1000e);
    rsp->ActionErrorResponse(rsp, action, &err);
    rsp->ResponseComplete(rsp);
}

void def_CoordinatorElected(rm_object_handle_t, rm_simple_response_t* rsp) {
    simple_error(rsp, RM_ENOSERVICE);
}

void def_DisableAttrs(rm_object_handle_t, rm_attribute_id_response_t* rsp, viz_attribute_id_t* ids,
                      uint32_t count) {
    attr_id_errors(rsp, ids, count, RM_EINVALIDATTRID);
}

void def_StartMonitoring(rm_object_handle_t, rm_attribute_value_response_t* rsp,
                         rm_monitoring_data_t* data, uint32_t count) {
    cu_error_t err = common_error(RM_EINVALIDATTRID);
    for (uint32_t i = 0; i < count; ++i)
        rsp->AttributeValueErrorResponse(rsp, data[i].rm_attribute_id, &err);
    rsp->ResponseComplete(rsp);
}

void def_MessageReceived(rm_object_handle_t, uint64_t, void*, uint32_t) {}
void def_SendMessageError(rm_object_handle_t, int32_t, uint64_t*, uint32_t, cu_error_t*) {}

void def_GetACL(rm_object_handle_t, rm_get_acl_response_t* rsp) { acl_unsupported(rsp); }
void def_SetACL(rm_object_handle_t, rm_simple_response_t* rsp, qv_binary_t*) {
    simple_error(rsp, RM_ENOSERVICE);
}

// ---- RCP -----------------------------------------------------------------

void def_InjectError(rm_object_handle_t, rm_simple_response_t* rsp, uint32_t,
                     qv_structured_data_t*) {
    simple_error(rsp, RM_ENOSERVICE);
}

void def_Online(rm_object_handle_t, rm_simple_response_t* rsp, uint64_t*, uint32_t,
                qv_structured_data_t*) {
    // 0x10010 gives message 17, control operations not supported for the resource. Offline, reset
    // and the control log answer with the same id.
    simple_error(rsp, 0x10010);
}

void def_Offline(rm_object_handle_t, rm_simple_response_t* rsp, rm_offline_opts_t,
                 qv_structured_data_t*) {
    simple_error(rsp, 0x10010);
}

void def_Reset(rm_object_handle_t, rm_simple_response_t* rsp, qv_structured_data_t*) {
    simple_error(rsp, 0x10010);
}

void def_GetControlLog(rm_object_handle_t, rm_get_control_log_response_t* rsp, uint32_t) {
    // This response type has no separate error call here, so the refusal travels inside one log
    // entry whose type and timestamp are zero.
    rm_control_log_entry_t entry{};
    entry.rm_log_entry_type = static_cast<viz_log_entry_type_t>(0);
    entry.rm_error_block = common_error(0x10010);
    entry.rm_timestamp = 0;
    rsp->GetControlLogResponse(rsp, &entry);
    rsp->ResponseComplete(rsp);
}

}  // namespace

// The initialisers are positional and must follow the field order of rm_RMCP_methods_t. Each 0
// fills a field of its own, so adding or dropping one shifts every entry after it.
const rm_RMCP_methods_t rmi_default_RMCP_methods = {
    0,
    def_BindRCCP,
    0,
    def_UnbindRCCP,
    0,
    def_ConnectionChanged,
    rmi_DispatchRequests,
    rmi_GetDescriptor,
    rmi_FreeDescriptor,
    rmi_GetResourceClassId,
    rmi_GetResourceClassName,
    0,
    def_AsyncError,
};

// Order matters here beyond what the compiler checks: def_RefreshConfig and
// def_CoordinatorElected, for example, have the same signature, so swapping them would still
// compile and answer the wrong requests.
const rm_RCCP_methods_t rmi_default_RCCP_methods = {
    0,
    def_BindRCP,
    0,
    def_UnbindRCP,
    0,
    def_EnumerateResources,
    0,
    def_EnumerateSelectResources,
    0,
    def_StartMonitoringMatchSet,
    0,
    def_StopMonitoringMatchSet,
    0,
    def_ValidateResourceHandles,
    0,
    def_DefineResource,
    0,
    def_UndefineResources,
    0,
    def_RefreshConfig,
    0,
    def_PerformIntegrityChecks,
    0,
    def_GetAttrs,
    0,
    def_SetAttrs,
    0,
    def_InvokeAction,
    0,
    def_CoordinatorElected,
    rmi_default_NotifyMatchSetsChanged,
    rmi_default_NotifyResourcesUndefined,
    rmi_default_NotifyResourceMoved,
    rmi_default_NotifyPersistentAttrsModified,
    rmi_default_NotifyDynamicAttrsModified,
    rmi_default_NotifyNewCoordinator,
    0,
    def_GetAttrs,
    0,
    def_DisableAttrs,
    0,
    def_StartMonitoring,
    0,
    def_DisableAttrs,
    0,
    def_MessageReceived,
    rmi_default_SendMessage,
    0,
    def_SendMessageError,
    0,
    def_ConnectionChanged,
    0,
    def_GetACL,
    0,
    def_SetACL,
    0,
    def_GetACL,
    0,
    def_SetACL,
};

// Shares the attribute, action and ACL defaults with the RCCP table; the control operations from
// def_InjectError to def_GetControlLog appear only here.
const rm_RCP_methods_t rmi_default_RCP_methods = {
    0,
    def_GetAttrs,
    0,
    def_SetAttrs,
    0,
    def_InvokeAction,
    0,
    def_InjectError,
    0,
    def_GetAttrs,
    0,
    def_DisableAttrs,
    0,
    def_StartMonitoring,
    0,
    def_DisableAttrs,
    0,
    def_Online,
    0,
    def_Offline,
    0,
    def_Reset,
    0,
    def_GetControlLog,
    rmi_default_NotifyPersistentAttrsModified,
    rmi_default_NotifyDynamicAttrsModified,
    0,
    def_GetACL,
    0,
    def_SetACL,
};

namespace {

// Common body of the three public routines. T is deduced from both arguments, so a destination of
// another table type does not compile.
template <typename T>
int copy_default(T* dest, const T& def, uint32_t entry_id) {
    rmi_one_time_init();
    rmi_trace_api(entry_id);
    rmi_error_disposition disp = rmi_caller_disposition();
    int rc = 0;
    if (dest == nullptr) {
        // The caller's disposition sets the thread's error and RMI_EINVALIDPARM is returned;
        // nothing is copied.
        rc = RMI_ERROR(&disp, RMI_EINVALIDPARM);
    } else {
        // The caller gets a whole copy and can replace single methods in it without touching the
        // shared constant table.
        std::memcpy(static_cast<void*>(dest), &def, sizeof def);
        // Clears the error an earlier call may have left on this thread, so that success is not
        // mistaken for it.
        cu_set_no_error_1();
    }
    // The exit record has the entry id plus 2: 18 is paired with 20, 22 with 24 and 26 with 28. It
    // is written on failure too, with the result.
    rmi_trace_api(entry_id + 2, 1, static_cast<uint32_t>(rc));
    return rc;
}

}  // namespace

extern "C" int rm_get_default_RMCP_methods(rm_RMCP_methods_t* methods) {
    return copy_default(methods, rmi_default_RMCP_methods, 18);
}

// The object type is not looked at: every type gets the same defaults.
extern "C" int rm_get_default_RCCP_methods(rm_object_type_t, rm_RCCP_methods_t* methods) {
    return copy_default(methods, rmi_default_RCCP_methods, 22);
}

extern "C" int rm_get_default_RCP_methods(rm_object_type_t, rm_RCP_methods_t* methods) {
    return copy_default(methods, rmi_default_RCP_methods, 26);
}
