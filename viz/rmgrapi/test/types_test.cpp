// The method tables: slot order, a flags word before every command method,
// and the same layout seen from C and C++.
#include <gtest/gtest.h>

#include <cstddef>

#include "mgrlink/rm_api.h"

extern "C" size_t mgrlink_c_sizeof_rmcp(void);
extern "C" size_t mgrlink_c_sizeof_rccp(void);
extern "C" size_t mgrlink_c_sizeof_rcp(void);
extern "C" size_t mgrlink_c_offsetof_async_error(void);

namespace {

// On this build a slot pair (flags word, pointer) takes two pointer widths
// and a library routine one.
constexpr size_t P = sizeof(void*);

TEST(MgrlinkTypes, TablesHaveTheirSlotsInOrder) {
    EXPECT_EQ(offsetof(rm_RMCP_methods_t, BindRCCPFlags), 0u);
    EXPECT_EQ(offsetof(rm_RMCP_methods_t, BindRCCP), P);
    EXPECT_EQ(offsetof(rm_RMCP_methods_t, DispatchRequests), 6 * P);
    EXPECT_EQ(offsetof(rm_RMCP_methods_t, AsyncErrorFlags), 11 * P);
    EXPECT_EQ(sizeof(rm_RMCP_methods_t), RM_RMCP_METHOD_SLOTS * P);
    EXPECT_EQ(offsetof(rm_RCCP_methods_t, NotifyMatchSetsChanged), 30 * P);
    EXPECT_EQ(offsetof(rm_RCCP_methods_t, SendMessage), 46 * P);
    EXPECT_EQ(offsetof(rm_RCCP_methods_t, SetNewResourceACL), 58 * P);
    EXPECT_EQ(sizeof(rm_RCCP_methods_t), RM_RCCP_METHOD_SLOTS * P);
    EXPECT_EQ(offsetof(rm_RCP_methods_t, NotifyPersistentResourceAttrsModified), 24 * P);
    EXPECT_EQ(offsetof(rm_RCP_methods_t, SetResourceACL), 29 * P);
    EXPECT_EQ(sizeof(rm_RCP_methods_t), RM_RCP_METHOD_SLOTS * P);
}

TEST(MgrlinkTypes, CAndCxxAgree) {
    EXPECT_EQ(mgrlink_c_sizeof_rmcp(), sizeof(rm_RMCP_methods_t));
    EXPECT_EQ(mgrlink_c_sizeof_rccp(), sizeof(rm_RCCP_methods_t));
    EXPECT_EQ(mgrlink_c_sizeof_rcp(), sizeof(rm_RCP_methods_t));
    EXPECT_EQ(mgrlink_c_offsetof_async_error(), offsetof(rm_RMCP_methods_t, AsyncError));
}

TEST(MgrlinkTypes, ResponseObjectsStartWithTheirDataWord) {
    EXPECT_EQ(offsetof(rm_simple_response_t, data_p), 0u);
    EXPECT_EQ(offsetof(rm_simple_response_t, SimpleResponse), P);
    EXPECT_EQ(offsetof(rm_action_response_t, GetClientSecurityInfo), 7 * P);
    EXPECT_EQ(offsetof(rm_define_resource_response_t, GetClientSecurityInfo), 4 * P);
    EXPECT_EQ(offsetof(rm_integrity_check_response_t, GetClientLocale), 5 * P);
}

}  // namespace
