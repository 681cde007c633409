/*
 * The resource manager API: the records, enumerations, method tables and
 * response objects through which a resource-manager daemon and the library
 * meet, and the library's public routines.
 *
 * Method tables are named C structures, one member per slot in slot order; a
 * command method is preceded by its flags word.  Only wire and file layouts
 * are byte-exact elsewhere; these records are the native layout of this
 * build (their sizes are what the scheduler's argument buffers use).
 *
 * Every routine returns 0 or an error id and leaves the details in the
 * calling thread's error object (catalogue "qv_rm.cat", set 1).
 */
#ifndef MGRLINK_RM_API_H
#define MGRLINK_RM_API_H

#include <stdint.h>
#include <time.h>

#include "nodeutil/cu_error.h"
#include "nodeutil/qv_value.h"
#include "resclient/viz_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- handles, tokens and identifiers ----------------------------------- */

/* Chosen by the resource manager; the library stores it and never looks in. */
typedef void* rm_object_handle_t;
/* Given by the library for one of its control-point objects. */
typedef void* rm_lib_token_t;

typedef enum rm_object_type { RM_OBJECT_BASIC = 0 } rm_object_type_t;

/* One flags word before each command method.  Only bit 0 is read. */
typedef uint32_t rm_method_flags_t;
#define rm_no_interleave 0x00000001u
#define rm_reserved_bits 0x0000FFFEu

/* ---- enumerations (each travels as a 32-bit word) ---------------------- */

typedef enum rm_match_set_change_type {
    RM_MATCH_SET_CHANGE_REMOVE = 0,
    RM_MATCH_SET_CHANGE_ADD_ATTR_CHG = 1,
    RM_MATCH_SET_CHANGE_ADD_NEW_RSRC = 2
} rm_match_set_change_type_t;

typedef enum rm_match_set_monitor_opts {
    RM_MATCH_SET_REMOVE = 1,
    RM_MATCH_SET_ADD = 2
} rm_match_set_monitor_opts_t;

typedef enum rm_get_locale_type {
    RM_LOCALE_CATEGORY = 0,
    RM_LANGINFO_ITEM = 1
} rm_get_locale_type_t;

typedef enum rm_dispatch_opts {
    RM_DISPATCH_ASSIGN_THREAD = 0,
    RM_DISPATCH_WAIT = 1
} rm_dispatch_opts_t;

typedef enum rm_offline_opts { RM_OFFLINE_NO_OPT = 0, RM_OFFLINE_FAILED = 1 } rm_offline_opts_t;

typedef enum rm_class_independent_actions {
    RM_EXECUTE_COMMAND = 65536
} rm_class_independent_actions_t;

typedef enum rm_conn_changed {
    RM_VIZ_DISCONNECTED = 0,
    RM_VIZ_CONNECTED = 1,
    RM_VIZ_RECOVERY_COMPLETE = 2
} rm_conn_changed_t;

typedef enum rm_async_error_level {
    RM_ASYNC_ERROR_WARNING = 0,
    RM_ASYNC_ERROR_SEVERE = 1,
    RM_ASYNC_INFORMATION = 2
} rm_async_error_level_t;

/* ---- records passed to and from methods -------------------------------- */

typedef struct rm_attribute_value {
    viz_attribute_id_t rm_attribute_id;
    qv_data_type_t rm_data_type;
    qv_value_t rm_value; /* pointers inside belong to the caller */
} rm_attribute_value_t;

typedef struct rm_monitoring_data {
    viz_attribute_id_t rm_attribute_id;
    int32_t rm_reporting_interval;
} rm_monitoring_data_t;

typedef struct rm_bind_RCCP_data {
    viz_resource_class_id_t rm_class_id;
    rm_lib_token_t rm_lib_token;
} rm_bind_RCCP_data_t;

typedef struct rm_bind_RCP_data {
    qv_resource_handle_t* p_resource_handle; /* valid during the call */
    rm_lib_token_t rm_lib_token;
} rm_bind_RCP_data_t;

typedef struct rm_match_set_change {
    uint64_t rm_match_set_id;
    rm_match_set_change_type_t rm_change_type;
} rm_match_set_change_t;

typedef struct rm_rm_control_log_entry {
    viz_log_entry_type_t rm_log_entry_type;
    cu_error_t rm_error_block;
    int32_t rm_timestamp; /* time_t of the original's 32-bit build */
} rm_control_log_entry_t;

typedef struct rm_common_error {
    int32_t rm_error_id;
    const char* rm_msg_cat;
    int32_t rm_msg_set;
    int32_t rm_msg_num;
    const char* rm_msg_default;
} rm_common_error_t;

/* ---- response objects -------------------------------------------------- */
/* A data word (the library's own; not to be touched) and then the methods.
 * Each method takes the response object first and returns 0 or an error id. */

typedef struct rm_bind_RCCP_response rm_bind_RCCP_response_t;
typedef struct rm_unbind_RCCP_response rm_unbind_RCCP_response_t;
typedef struct rm_bind_RCP_response rm_bind_RCP_response_t;
typedef struct rm_unbind_RCP_response rm_unbind_RCP_response_t;
typedef struct rm_enum_resources_response rm_enum_resources_response_t;
typedef struct rm_validate_handles_response rm_validate_handles_response_t;
typedef struct rm_define_resource_response rm_define_resource_response_t;
typedef struct rm_undefine_resources_response rm_undefine_resources_response_t;
typedef struct rm_simple_response rm_simple_response_t;
typedef struct rm_get_acl_response rm_get_acl_response_t;
typedef struct rm_integrity_check_response rm_integrity_check_response_t;
typedef struct rm_attribute_value_response rm_attribute_value_response_t;
typedef struct rm_attribute_id_response rm_attribute_id_response_t;
typedef struct rm_action_response rm_action_response_t;
typedef struct rm_get_control_log_response rm_get_control_log_response_t;

typedef struct rm_RMCP_methods rm_RMCP_methods_t;
typedef struct rm_RCCP_methods rm_RCCP_methods_t;
typedef struct rm_RCP_methods rm_RCP_methods_t;

/* The methods that appear in several response types, with the same
 * arguments everywhere. */
#define RMI_RESPONSE_COMPLETE(T) int (*ResponseComplete)(T * response)
#define RMI_SEND_RESPONSE(T) int (*SendResponse)(T * response)
#define RMI_REDIRECT_RESPONSE(T) int (*RedirectResponse)(T * response, uint64_t node_id)
#define RMI_GET_CLIENT_LOCALE(T) \
    int (*GetClientLocale)(T * response, rm_get_locale_type_t type, int item, char** value)
#define RMI_GET_CLIENT_SECURITY_INFO(T) int (*GetClientSecurityInfo)(T * response, void** info)

struct rm_bind_RCCP_response {
    void* data_p;
    int (*BindRCCPResponse)(rm_bind_RCCP_response_t* response, rm_lib_token_t rccp_token,
                            rm_object_handle_t rccp_handle, rm_RCCP_methods_t* rccp_methods,
                            rm_RCP_methods_t* rcp_methods);
    int (*BindRCCPErrorResponse)(rm_bind_RCCP_response_t* response, rm_lib_token_t rccp_token,
                                 cu_error_t* error);
    RMI_RESPONSE_COMPLETE(rm_bind_RCCP_response_t);
};

struct rm_unbind_RCCP_response {
    void* data_p;
    int (*UnbindRCCPResponse)(rm_unbind_RCCP_response_t* response, rm_lib_token_t rccp_token,
                              cu_error_t* error);
    RMI_RESPONSE_COMPLETE(rm_unbind_RCCP_response_t);
};

struct rm_bind_RCP_response {
    void* data_p;
    int (*BindRCPResponse)(rm_bind_RCP_response_t* response, rm_lib_token_t rcp_token,
                           rm_object_handle_t rcp_handle);
    int (*BindRCPErrorResponse)(rm_bind_RCP_response_t* response, rm_lib_token_t rcp_token,
                                cu_error_t* error);
    RMI_RESPONSE_COMPLETE(rm_bind_RCP_response_t);
};

struct rm_unbind_RCP_response {
    void* data_p;
    int (*UnbindRCPResponse)(rm_unbind_RCP_response_t* response, rm_lib_token_t rcp_token,
                             cu_error_t* error);
    RMI_RESPONSE_COMPLETE(rm_unbind_RCP_response_t);
};

struct rm_enum_resources_response {
    void* data_p;
    int (*EnumerateResourcesResponse)(rm_enum_resources_response_t* response,
                                      qv_resource_handle_t* handle);
    int (*ResponseCompleteError)(rm_enum_resources_response_t* response, cu_error_t* error);
    RMI_RESPONSE_COMPLETE(rm_enum_resources_response_t);
    RMI_REDIRECT_RESPONSE(rm_enum_resources_response_t);
    RMI_GET_CLIENT_LOCALE(rm_enum_resources_response_t);
};

struct rm_validate_handles_response {
    void* data_p;
    int (*ValidateResourceHandlesResponse)(rm_validate_handles_response_t* response,
                                           qv_resource_handle_t* handle, cu_error_t* error);
    RMI_RESPONSE_COMPLETE(rm_validate_handles_response_t);
    RMI_REDIRECT_RESPONSE(rm_validate_handles_response_t);
    RMI_GET_CLIENT_LOCALE(rm_validate_handles_response_t);
};

struct rm_define_resource_response {
    void* data_p;
    int (*DefineResourceResponse)(rm_define_resource_response_t* response,
                                  qv_resource_handle_t* handle, cu_error_t* error);
    RMI_REDIRECT_RESPONSE(rm_define_resource_response_t);
    RMI_GET_CLIENT_LOCALE(rm_define_resource_response_t);
    RMI_GET_CLIENT_SECURITY_INFO(rm_define_resource_response_t);
};

struct rm_undefine_resources_response {
    void* data_p;
    int (*UndefineResourcesResponse)(rm_undefine_resources_response_t* response,
                                     qv_resource_handle_t* handle, cu_error_t* error);
    RMI_RESPONSE_COMPLETE(rm_undefine_resources_response_t);
    RMI_REDIRECT_RESPONSE(rm_undefine_resources_response_t);
    RMI_GET_CLIENT_LOCALE(rm_undefine_resources_response_t);
    RMI_GET_CLIENT_SECURITY_INFO(rm_undefine_resources_response_t);
};

struct rm_simple_response {
    void* data_p;
    int (*SimpleResponse)(rm_simple_response_t* response, cu_error_t* error);
    RMI_REDIRECT_RESPONSE(rm_simple_response_t);
    RMI_GET_CLIENT_LOCALE(rm_simple_response_t);
};

struct rm_get_acl_response {
    void* data_p;
    int (*GetAclResponse)(rm_get_acl_response_t* response, qv_binary_t* acl, cu_error_t* error);
    RMI_REDIRECT_RESPONSE(rm_get_acl_response_t);
    RMI_GET_CLIENT_LOCALE(rm_get_acl_response_t);
};

struct rm_integrity_check_response {
    void* data_p;
    int (*IntegrityCheckResponse)(rm_integrity_check_response_t* response, cu_error_t* error,
                                  uint32_t check_flags, viz_severity_t severity);
    RMI_SEND_RESPONSE(rm_integrity_check_response_t);
    RMI_RESPONSE_COMPLETE(rm_integrity_check_response_t);
    RMI_REDIRECT_RESPONSE(rm_integrity_check_response_t);
    RMI_GET_CLIENT_LOCALE(rm_integrity_check_response_t);
};

struct rm_attribute_value_response {
    void* data_p;
    int (*AttributeValueResponse)(rm_attribute_value_response_t* response,
                                  rm_attribute_value_t* value);
    int (*AttributeValueWarningResponse)(rm_attribute_value_response_t* response,
                                         rm_attribute_value_t* value, cu_error_t* error);
    int (*AttributeValueErrorResponse)(rm_attribute_value_response_t* response,
                                       viz_attribute_id_t attribute_id, cu_error_t* error);
    RMI_RESPONSE_COMPLETE(rm_attribute_value_response_t);
    RMI_REDIRECT_RESPONSE(rm_attribute_value_response_t);
    RMI_GET_CLIENT_LOCALE(rm_attribute_value_response_t);
};

struct rm_attribute_id_response {
    void* data_p;
    int (*AttributeIdResponse)(rm_attribute_id_response_t* response,
                               viz_attribute_id_t attribute_id, cu_error_t* error);
    RMI_RESPONSE_COMPLETE(rm_attribute_id_response_t);
    RMI_REDIRECT_RESPONSE(rm_attribute_id_response_t);
    RMI_GET_CLIENT_LOCALE(rm_attribute_id_response_t);
};

struct rm_action_response {
    void* data_p;
    int (*ActionResponse)(rm_action_response_t* response, viz_action_id_t action_id,
                          qv_structured_data_t* output);
    int (*ActionErrorResponse)(rm_action_response_t* response, viz_action_id_t action_id,
                               cu_error_t* error);
    RMI_SEND_RESPONSE(rm_action_response_t);
    RMI_RESPONSE_COMPLETE(rm_action_response_t);
    RMI_REDIRECT_RESPONSE(rm_action_response_t);
    RMI_GET_CLIENT_LOCALE(rm_action_response_t);
    RMI_GET_CLIENT_SECURITY_INFO(rm_action_response_t);
};

struct rm_get_control_log_response {
    void* data_p;
    int (*GetControlLogResponse)(rm_get_control_log_response_t* response,
                                 rm_control_log_entry_t* entry);
    RMI_RESPONSE_COMPLETE(rm_get_control_log_response_t);
    RMI_REDIRECT_RESPONSE(rm_get_control_log_response_t);
    RMI_GET_CLIENT_LOCALE(rm_get_control_log_response_t);
};

#undef RMI_RESPONSE_COMPLETE
#undef RMI_SEND_RESPONSE
#undef RMI_REDIRECT_RESPONSE
#undef RMI_GET_CLIENT_LOCALE
#undef RMI_GET_CLIENT_SECURITY_INFO

/* ---- method tables ----------------------------------------------------- */
/* Command methods ("library" calls them) return nothing; library routines the
 * resource manager calls through its copy of a table return 0 or an error id. */

struct rm_RMCP_methods {
    rm_method_flags_t BindRCCPFlags;
    void (*BindRCCP)(rm_object_handle_t rmcp, rm_bind_RCCP_response_t* response,
                     rm_bind_RCCP_data_t* data, uint32_t count);
    rm_method_flags_t UnbindRCCPFlags;
    void (*UnbindRCCP)(rm_object_handle_t rmcp, rm_unbind_RCCP_response_t* response,
                       rm_object_handle_t* rccp_handles, uint32_t count);
    rm_method_flags_t ConnectionChangedFlags;
    void (*ConnectionChanged)(rm_object_handle_t object, rm_conn_changed_t status);
    int (*DispatchRequests)(rm_lib_token_t rmcp_token, rm_dispatch_opts_t option);
    int (*GetDescriptor)(rm_lib_token_t rmcp_token, int32_t* descriptor);
    int (*FreeDescriptor)(rm_lib_token_t rmcp_token, int32_t descriptor);
    int (*GetResourceClassId)(rm_lib_token_t rmcp_token, const char* class_name,
                              viz_resource_class_id_t* class_id);
    int (*GetResourceClassName)(rm_lib_token_t rmcp_token, viz_resource_class_id_t class_id,
                                char* buffer, uint32_t size);
    rm_method_flags_t AsyncErrorFlags;
    void (*AsyncError)(rm_object_handle_t rmcp, rm_async_error_level_t level, int32_t error_id,
                       cu_error_t* error);
};

struct rm_RCCP_methods {
    rm_method_flags_t BindRCPFlags;
    void (*BindRCP)(rm_object_handle_t rccp, rm_bind_RCP_response_t* response,
                    rm_bind_RCP_data_t* data, uint32_t count);
    rm_method_flags_t UnbindRCPFlags;
    void (*UnbindRCP)(rm_object_handle_t rccp, rm_unbind_RCP_response_t* response,
                      rm_object_handle_t* rcp_handles, uint32_t count);
    rm_method_flags_t EnumerateResourcesFlags;
    void (*EnumerateResources)(rm_object_handle_t rccp, rm_enum_resources_response_t* response);
    rm_method_flags_t EnumerateSelectResourcesFlags;
    void (*EnumerateSelectResources)(rm_object_handle_t rccp,
                                     rm_enum_resources_response_t* response, char* selection);
    rm_method_flags_t StartMonitoringMatchSetFlags;
    void (*StartMonitoringMatchSet)(rm_object_handle_t rccp, rm_enum_resources_response_t* response,
                                    char* selection, uint64_t match_set_id,
                                    rm_match_set_monitor_opts_t options);
    rm_method_flags_t StopMonitoringMatchSetFlags;
    void (*StopMonitoringMatchSet)(rm_object_handle_t rccp, rm_simple_response_t* response,
                                   uint64_t match_set_id);
    rm_method_flags_t ValidateResourceHandlesFlags;
    void (*ValidateResourceHandles)(rm_object_handle_t rccp,
                                    rm_validate_handles_response_t* response,
                                    qv_resource_handle_t* handles, uint32_t count);
    rm_method_flags_t DefineResourceFlags;
    void (*DefineResource)(rm_object_handle_t rccp, rm_define_resource_response_t* response,
                           qv_structured_data_t* options, rm_attribute_value_t* values,
                           uint32_t count);
    rm_method_flags_t UndefineResourcesFlags;
    void (*UndefineResources)(rm_object_handle_t rccp, rm_undefine_resources_response_t* response,
                              qv_structured_data_t* options, qv_resource_handle_t* handles,
                              uint32_t count);
    rm_method_flags_t RefreshConfigFlags;
    void (*RefreshConfig)(rm_object_handle_t rccp, rm_simple_response_t* response);
    rm_method_flags_t PerformIntegrityChecksFlags;
    void (*PerformIntegrityChecks)(rm_object_handle_t rccp, rm_integrity_check_response_t* response,
                                   viz_integrity_check_type_t check_type, uint32_t check_options);
    rm_method_flags_t GetClassAttributeValuesFlags;
    void (*GetClassAttributeValues)(rm_object_handle_t rccp,
                                    rm_attribute_value_response_t* response,
                                    viz_attribute_id_t* ids, uint32_t count);
    rm_method_flags_t SetClassAttributeValuesFlags;
    void (*SetClassAttributeValues)(rm_object_handle_t rccp, rm_attribute_id_response_t* response,
                                    rm_attribute_value_t* values, uint32_t count);
    rm_method_flags_t InvokeClassActionFlags;
    void (*InvokeClassAction)(rm_object_handle_t rccp, rm_action_response_t* response,
                              viz_action_id_t action_id, qv_structured_data_t* input);
    rm_method_flags_t CoordinatorElectedFlags;
    void (*CoordinatorElected)(rm_object_handle_t rccp, rm_simple_response_t* response);
    int (*NotifyMatchSetsChanged)(rm_object_handle_t rccp, rm_lib_token_t rccp_token,
                                  qv_resource_handle_t* handle, rm_match_set_change_t* changes,
                                  uint32_t count);
    int (*NotifyResourcesUndefined)(rm_object_handle_t rccp, rm_lib_token_t rccp_token,
                                    qv_resource_handle_t** handles, uint32_t count);
    int (*NotifyResourceMoved)(rm_object_handle_t rccp, rm_lib_token_t rccp_token,
                               qv_resource_handle_t* handle, uint64_t node_id);
    int (*NotifyPersistentClassAttrsModified)(rm_object_handle_t rccp, rm_lib_token_t rccp_token,
                                              rm_attribute_value_t* values, uint32_t count);
    int (*NotifyDynamicClassAttrsModified)(rm_object_handle_t rccp, rm_lib_token_t rccp_token,
                                           rm_attribute_value_t* values, uint32_t count);
    int (*NotifyNewCoordinator)(rm_object_handle_t rccp, rm_lib_token_t rccp_token);
    rm_method_flags_t EnablePersClassAttrsNotificationFlags;
    void (*EnablePersClassAttrsNotification)(rm_object_handle_t rccp,
                                             rm_attribute_value_response_t* response,
                                             viz_attribute_id_t* ids, uint32_t count);
    rm_method_flags_t DisablePersClassAttrsNotificationFlags;
    void (*DisablePersClassAttrsNotification)(rm_object_handle_t rccp,
                                              rm_attribute_id_response_t* response,
                                              viz_attribute_id_t* ids, uint32_t count);
    rm_method_flags_t StartMonitoringClassAttrsFlags;
    void (*StartMonitoringClassAttrs)(rm_object_handle_t rccp,
                                      rm_attribute_value_response_t* response,
                                      rm_monitoring_data_t* data, uint32_t count);
    rm_method_flags_t StopMonitoringClassAttrsFlags;
    void (*StopMonitoringClassAttrs)(rm_object_handle_t rccp, rm_attribute_id_response_t* response,
                                     viz_attribute_id_t* ids, uint32_t count);
    rm_method_flags_t MessageReceivedFlags;
    void (*MessageReceived)(rm_object_handle_t rccp, uint64_t node_id, void* message,
                            uint32_t length);
    int (*SendMessage)(rm_object_handle_t rccp, rm_lib_token_t rccp_token, int32_t message_id,
                       uint64_t* node_ids, uint32_t count, void* message, uint32_t length);
    rm_method_flags_t SendMessageErrorFlags;
    void (*SendMessageError)(rm_object_handle_t rccp, int32_t message_id, uint64_t* node_ids,
                             uint32_t count, cu_error_t* error);
    rm_method_flags_t ConnectionChangedFlags;
    void (*ConnectionChanged)(rm_object_handle_t object, rm_conn_changed_t status);
    rm_method_flags_t GetClassACLFlags;
    void (*GetClassACL)(rm_object_handle_t rccp, rm_get_acl_response_t* response);
    rm_method_flags_t SetClassACLFlags;
    void (*SetClassACL)(rm_object_handle_t rccp, rm_simple_response_t* response, qv_binary_t* acl);
    rm_method_flags_t GetNewResourceACLFlags;
    void (*GetNewResourceACL)(rm_object_handle_t rccp, rm_get_acl_response_t* response);
    rm_method_flags_t SetNewResourceACLFlags;
    void (*SetNewResourceACL)(rm_object_handle_t rccp, rm_simple_response_t* response,
                              qv_binary_t* acl);
};

struct rm_RCP_methods {
    rm_method_flags_t GetAttributeValuesFlags;
    void (*GetAttributeValues)(rm_object_handle_t rcp, rm_attribute_value_response_t* response,
                               viz_attribute_id_t* ids, uint32_t count);
    rm_method_flags_t SetAttributeValuesFlags;
    void (*SetAttributeValues)(rm_object_handle_t rcp, rm_attribute_id_response_t* response,
                               rm_attribute_value_t* values, uint32_t count);
    rm_method_flags_t InvokeActionFlags;
    void (*InvokeAction)(rm_object_handle_t rcp, rm_action_response_t* response,
                         viz_action_id_t action_id, qv_structured_data_t* input);
    rm_method_flags_t InjectErrorFlags;
    void (*InjectError)(rm_object_handle_t rcp, rm_simple_response_t* response, uint32_t word,
                        qv_structured_data_t* options);
    rm_method_flags_t EnablePersResourceAttrsNotificationFlags;
    void (*EnablePersResourceAttrsNotification)(rm_object_handle_t rcp,
                                                rm_attribute_value_response_t* response,
                                                viz_attribute_id_t* ids, uint32_t count);
    rm_method_flags_t DisablePersResourceAttrsNotificationFlags;
    void (*DisablePersResourceAttrsNotification)(rm_object_handle_t rcp,
                                                 rm_attribute_id_response_t* response,
                                                 viz_attribute_id_t* ids, uint32_t count);
    rm_method_flags_t StartMonitoringResourceAttrsFlags;
    void (*StartMonitoringResourceAttrs)(rm_object_handle_t rcp,
                                         rm_attribute_value_response_t* response,
                                         rm_monitoring_data_t* data, uint32_t count);
    rm_method_flags_t StopMonitoringResourceAttrsFlags;
    void (*StopMonitoringResourceAttrs)(rm_object_handle_t rcp,
                                        rm_attribute_id_response_t* response,
                                        viz_attribute_id_t* ids, uint32_t count);
    rm_method_flags_t OnlineFlags;
    void (*Online)(rm_object_handle_t rcp, rm_simple_response_t* response, uint64_t* node_ids,
                   uint32_t count, qv_structured_data_t* options);
    rm_method_flags_t OfflineFlags;
    void (*Offline)(rm_object_handle_t rcp, rm_simple_response_t* response,
                    rm_offline_opts_t option, qv_structured_data_t* options);
    rm_method_flags_t ResetFlags;
    void (*Reset)(rm_object_handle_t rcp, rm_simple_response_t* response,
                  qv_structured_data_t* options);
    rm_method_flags_t GetControlLogFlags;
    void (*GetControlLog)(rm_object_handle_t rcp, rm_get_control_log_response_t* response,
                          uint32_t word);
    int (*NotifyPersistentResourceAttrsModified)(rm_object_handle_t rcp, rm_lib_token_t rcp_token,
                                                 rm_attribute_value_t* values, uint32_t count);
    int (*NotifyDynamicResourceAttrsModified)(rm_object_handle_t rcp, rm_lib_token_t rcp_token,
                                              rm_attribute_value_t* values, uint32_t count);
    rm_method_flags_t GetResourceACLFlags;
    void (*GetResourceACL)(rm_object_handle_t rcp, rm_get_acl_response_t* response);
    rm_method_flags_t SetResourceACLFlags;
    void (*SetResourceACL)(rm_object_handle_t rcp, rm_simple_response_t* response,
                           qv_binary_t* acl);
};

/* Slot counts of the three tables (the original's words). */
#define RM_RMCP_METHOD_SLOTS 13
#define RM_RCCP_METHOD_SLOTS 59
#define RM_RCP_METHOD_SLOTS 30

/* ---- public routines --------------------------------------------------- */

int rm_get_default_RMCP_methods(rm_RMCP_methods_t* methods);
int rm_get_default_RCCP_methods(rm_object_type_t type, rm_RCCP_methods_t* methods);
int rm_get_default_RCP_methods(rm_object_type_t type, rm_RCP_methods_t* methods);

int rm_init(const char* rm_name, int rm_version, rm_object_handle_t rmcp_handle,
            rm_RMCP_methods_t* methods, rm_lib_token_t* rmcp_token);
int rm_quiesce(rm_lib_token_t rmcp_token);
int rm_term(rm_lib_token_t rmcp_token);

const rm_common_error_t* rm_get_common_error(int error_id);

#ifdef __cplusplus
}
#endif

#endif /* MGRLINK_RM_API_H */
