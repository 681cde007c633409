/*
 * The framework's method-table stubs: the functions the resource manager API
 * calls for every request.  Each traces its arguments, asks the control point
 * whether another node serves the request, wraps the library's response
 * object and calls the control point's virtual operation.  No exception
 * leaves a stub.
 */
#ifndef RMF_RMSTUBS_H
#define RMF_RMSTUBS_H

#include "mgrlink/rm_api.h"

namespace telk_rmf {

rm_RCCP_methods_t* setRCCPStubAddresses(rm_RCCP_methods_t* methods);
rm_RCP_methods_t* setRCPStubAddresses(rm_RCP_methods_t* methods);

void stubBindRCCP(rm_object_handle_t rmcp, rm_bind_RCCP_response_t* response,
                  rm_bind_RCCP_data_t* data, uint32_t count);
void stubUnbindRCCP(rm_object_handle_t rmcp, rm_unbind_RCCP_response_t* response,
                    rm_object_handle_t* rccps, uint32_t count);
void stubConnectionChangedRmcp(rm_object_handle_t rmcp, rm_conn_changed_t state);
void stubAsyncError(rm_object_handle_t rmcp, rm_async_error_level_t level, int32_t code,
                    cu_error_t* error);

}  // namespace telk_rmf

#endif /* RMF_RMSTUBS_H */
