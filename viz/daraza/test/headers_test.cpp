// The client API header compiled as C++ on its own; C and C++ agree on layouts.
// clang-format off
#include "resclient/mc_client.h"  // first: it stands alone
#include <gtest/gtest.h>
#include <cstddef>
#include <vector>
#include "mc_client_checks.inc"
// clang-format on

extern "C" const size_t* mc_client_layout_c(size_t* count);
extern "C" int viz_types_c_opstate_manual(void);

namespace {

#define LAYOUT_SIZE(T) sizeof(T),
#define LAYOUT_OFFSET(T, m) offsetof(T, m),
const std::vector<size_t> kCxxLayout = {
#include "layout_list.inc"
};

TEST(ClientHeaders, CAndCxxAgreeOnLayouts) {
    size_t n = 0;
    const size_t* c = mc_client_layout_c(&n);
    ASSERT_EQ(n, kCxxLayout.size());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(c[i], kCxxLayout[i]) << "layout row " << i;
    EXPECT_EQ(viz_types_c_opstate_manual(), VIZ_OPSTATE_MIXED_MANUAL);
}

// Callbacks of the resource-handle commands are one type; first and second
// versions take their own structures.
void on_handle(mc_sess_hndl_t, mc_rsrc_hndl_rsp_t*, void*) {}
void on_event_1(mc_sess_hndl_t, mc_event_1_t*, void*) {}

TEST(ClientHeaders, CallbackTypes) {
    mc_online_cb_t* online = on_handle;
    mc_inject_error_cb_t* inject = on_handle;
    mc_val_rsrc_hndl_cb_t* validate = online;
    mc_event_cb_t* event = on_event_1;
    EXPECT_EQ(validate, inject);
    EXPECT_NE(reinterpret_cast<void*>(event), nullptr);
}

}  // namespace
