// The handle of the first resource a selection enumerates, for the test
// clients that register by handle.
#pragma once

#include "resclient/mc_api.h"

namespace vizclient {

// False when the enumeration fails or names no resource without an error.
inline bool FirstHandle(mc_sess_hndl_t h, const char* cls, const char* selection,
                        qv_resource_handle_t* handle) {
    mc_enumerate_rsp_t* e = nullptr;
    qv_uint32_t n = 0;
    if (mc_enumerate_resources_bp_1(h, &e, &n, cls, selection) != 0) return false;
    bool found = false;
    for (qv_uint32_t i = 0; i < n && !found; ++i)
        if (e[i].mc_error.mc_errnum == 0 && e[i].mc_rsrc_handle_count > 0) {
            *handle = e[i].mc_rsrc_handles[0];
            found = true;
        }
    mc_free_response_1(e);
    return found;
}

}  // namespace vizclient
