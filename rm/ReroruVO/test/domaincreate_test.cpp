// The port checks of a define and of the Harvest action: the range of a
// port attribute, and a port that the services database gives another
// service or that two of a domain's services would share.
#include <gtest/gtest.h>

#include <cstring>

#include "PeerDomainRccp.h"
#include "nodeutil/cu_error.h"

namespace {

TEST(DefinePorts, TheRangeOfAPortAttribute) {
    const struct {
        int64_t value;
        bool ok;
    } cases[] = {{1023, false},  {1024, true}, {12347, true}, {65000, true},
                 {65001, false}, {0, false},   {-1, false},   {int64_t(1) << 32, false}};
    for (const auto& c : cases) {
        uint32_t out = 7;
        cu_error_t* e = nullptr;
        const int rc = PeerDomainRccp::validatePort(&out, c.value, "TSPort", &e);
        EXPECT_EQ(c.ok ? 0 : 1, rc) << c.value;
        if (c.ok) {
            EXPECT_EQ(nullptr, e);
            EXPECT_EQ(uint32_t(c.value), out);
            continue;
        }
        ASSERT_NE(nullptr, e) << c.value;
        EXPECT_EQ(8, int(e->cu_error_id));
        EXPECT_EQ(14, int(e->cu_msg_num));
        EXPECT_NE(nullptr, std::strstr(e->cu_msg_default, "2632-014"));
        ASSERT_EQ(1u, e->cu_arg_cnt);
        EXPECT_STREQ("TSPort", e->cu_args[0].cu_arg_value.cu_arg_char_str);
        EXPECT_EQ(7u, out) << "a refused value is not stored";
        cu_rel_error_1(e);
    }
}

TEST(DefinePorts, APortInUseOrSharedIsRefusedWithTheFirstOne) {
    // 1194/udp is openvpn's in the services database; ports the database
    // does not name are free.
    const struct {
        uint32_t ts, gs, viz;
        int port;  // 0: accepted
    } cases[] = {
        {12347, 12348, 657, 0},       {1194, 12348, 657, 1194},   {12347, 1194, 657, 1194},
        {12347, 12348, 1194, 1194},   {12400, 12400, 657, 12400}, {12347, 657, 657, 657},
        {12400, 12348, 12400, 12400},
    };
    for (const auto& c : cases) {
        cu_error_t* e = nullptr;
        const int rc = PeerDomainRccp::checkPortInUse(c.ts, c.gs, c.viz, &e);
        SCOPED_TRACE(std::to_string(c.ts) + " " + std::to_string(c.gs) + " " +
                     std::to_string(c.viz));
        if (c.port == 0) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(nullptr, e);
            continue;
        }
        EXPECT_EQ(1, rc);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(5, int(e->cu_error_id));
        EXPECT_EQ(11, int(e->cu_msg_num));
        ASSERT_EQ(1u, e->cu_arg_cnt);
        EXPECT_EQ(c.port, e->cu_args[0].cu_arg_value.cu_arg_int);
        cu_rel_error_1(e);
    }
}

}  // namespace
