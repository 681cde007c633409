/* The public header compiles as C; reports the record sizes of this build. */
#include <stddef.h>

#include "mgrlink/rm_api.h"

size_t mgrlink_c_sizeof_rmcp(void) { return sizeof(rm_RMCP_methods_t); }
size_t mgrlink_c_sizeof_rccp(void) { return sizeof(rm_RCCP_methods_t); }
size_t mgrlink_c_sizeof_rcp(void) { return sizeof(rm_RCP_methods_t); }
size_t mgrlink_c_offsetof_async_error(void) { return offsetof(rm_RMCP_methods_t, AsyncError); }
