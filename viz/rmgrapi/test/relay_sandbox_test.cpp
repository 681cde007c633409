// Three processes in the sandbox: this test as a client of the public client
// library, fakehubd relaying the client's enumerate and persistent query by
// handle of IBM.Alpha to a resource manager, and rmstub answering from its
// table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "cdb_fixture.h"
#include "fakehub/control.h"
#include "qvtest/testsupport.h"
#include "resclient/mc_api.h"

using namespace mgrlink_test;

namespace {

const char kScenario[] = R"(handshake
class IBM.Alpha 2
  relay TestRM
  persistent OpState 0 int32
  persistent Count 1 int64
  persistent Label 2 string
end
)";

const char kTable[] = R"(
class 2
name 2 0 OpState
name 2 1 Count
resource 2 7 0=int32:3 1=int64:123456789012 2=string:alpha
resource 2 8 0=int32:1 1=int64:5 2=string:beta
resource 2 9 0=int32:1
)";

class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(prepare_manager_dirs());
        client_security("relay");
        write_file("/var/qv/relay.scn", kScenario);
        write_file("/tmp/rm.table", kTable);
        hub = fakehub::start_hub(qvtest::bin("fakehubd"),
                                 {"-s", "/var/qv/relay.scn", "-R", "TestRM:1"});
        ASSERT_GT(hub, 0);
        rm = start_rmstub("/tmp/rm.table", "/tmp/rm");
        ASSERT_GT(rm, 0);
        // Connected and identified: "connected TestRM" and the 0x2002.
        ASSERT_TRUE(ctl.request("rm-wait-dump 2")) << ctl.error();
        qv_contact_t local{};
        local.type = QV_CONTACT_LOCAL;
        ASSERT_EQ(0, mc_start_session_2(&local, 1, MC_SESSION_OPTS_NONE, &session));
    }

    void TearDown() override {
        if (session != mc_sess_hndl_t{}) mc_end_session_1(session);
        EXPECT_TRUE(fakehub::stop_hub(hub));
        if (rm > 0) {
            EXPECT_TRUE(stop_rmstub(rm, "/tmp/rm"));
        }
    }

    // The handles' id words, or the error number.
    std::vector<uint32_t> enumerate(const char* selection, uint32_t* err = nullptr) {
        mc_enumerate_rsp_t* r = nullptr;
        qv_uint32_t n = 0;
        std::vector<uint32_t> ids;
        EXPECT_EQ(0, mc_enumerate_resources_bp_1(session, &r, &n, "IBM.Alpha", selection));
        for (qv_uint32_t k = 0; r != nullptr && k < n; ++k) {
            if (err) *err = r[k].mc_error.mc_errnum;
            for (qv_uint32_t i = 0; i < r[k].mc_rsrc_handle_count; ++i)
                ids.push_back(r[k].mc_rsrc_handles[i].id.id1);
        }
        if (r) mc_free_response_1(r);
        return ids;
    }

    static std::vector<std::string> calls() { return rmstub_calls("/tmp/rm"); }

    pid_t hub = -1, rm = -1;
    fakehub::Control ctl;
    mc_sess_hndl_t session{};
};

TEST_F(Relay, EnumerateWithAndWithoutSelectionReachTheManager) {
    struct Case {
        const char* selection;
        std::vector<uint32_t> ids;
        const char* call;
    } cases[] = {
        {nullptr, {7, 8, 9}, "EnumerateResources"},
        {"OpState == 1", {8, 9}, "EnumerateSelectResources OpState == 1"},
        {"Count > 100 && OpState == 3",
         {7},
         "EnumerateSelectResources Count > 100 && OpState == 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.ids, enumerate(c.selection));
        auto v = calls();
        EXPECT_NE(std::find(v.begin(), v.end(), c.call), v.end());
    }
    // The class was bound once, by the first enumeration.
    auto v = calls();
    EXPECT_EQ(1, std::count(v.begin(), v.end(), "BindRCCP 2"));
    // A selection the manager cannot compile comes back as its error.
    uint32_t err = 0;
    EXPECT_TRUE(enumerate("NoSuch == 1", &err).empty());
    EXPECT_EQ(0x10004u, err);
}

TEST_F(Relay, QueryByHandleReturnsTheManagersValues) {
    ASSERT_EQ((std::vector<uint32_t>{7, 8, 9}), enumerate(nullptr));
    char op[] = "OpState", count[] = "Count", label[] = "Label", other[] = "Nope";
    char* names[] = {op, count, label, other};
    qv_resource_handle_t h{};
    h.header_halves[0] = 2;  // IBM.Alpha, as the enumeration gives it
    h.id.id1 = 7;
    mc_query_rsp_t* q = nullptr;
    ASSERT_EQ(0, mc_query_p_handle_bp_1(session, &q, h, names, 4));
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(0u, q->mc_error.mc_errnum);
    EXPECT_EQ(7u, q->mc_rsrc_hndl.id.id1);
    ASSERT_EQ(3u, q->mc_attr_count);  // "Nope" is not the class's
    EXPECT_STREQ("OpState", q->mc_attrs[0].mc_at_name);
    EXPECT_EQ(QV_INT32, q->mc_attrs[0].mc_at_dtype);
    EXPECT_EQ(3, q->mc_attrs[0].mc_at_value.val_int32);
    EXPECT_STREQ("Count", q->mc_attrs[1].mc_at_name);
    EXPECT_EQ(123456789012, q->mc_attrs[1].mc_at_value.val_int64);
    EXPECT_STREQ("Label", q->mc_attrs[2].mc_at_name);
    EXPECT_STREQ("alpha", q->mc_attrs[2].mc_at_value.ptr_char);
    mc_free_response_1(q);

    // Resource 9 lacks Count: the values that came and the daemon's error.
    h.id.id1 = 9;
    q = nullptr;
    ASSERT_EQ(0, mc_query_p_handle_bp_1(session, &q, h, names, 2));
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(0x40006u, q->mc_error.mc_errnum);
    ASSERT_NE(nullptr, q->mc_error.mc_error_msg);
    EXPECT_STREQ("Cannot obtain values for 1 persistent attributes.", q->mc_error.mc_error_msg);
    ASSERT_EQ(1u, q->mc_attr_count);
    EXPECT_EQ(1, q->mc_attrs[0].mc_at_value.val_int32);
    mc_free_response_1(q);

    // A second query of resource 7 needs no second bind.
    h.id.id1 = 7;
    q = nullptr;
    ASSERT_EQ(0, mc_query_p_handle_bp_1(session, &q, h, names, 1));
    mc_free_response_1(q);
    auto v = calls();
    EXPECT_EQ(1, std::count(v.begin(), v.end(), "BindRCP 7"));
    EXPECT_EQ(1, std::count(v.begin(), v.end(), "BindRCP 9"));
    EXPECT_EQ(1, std::count(v.begin(), v.end(), "GetAttributeValues 7 0 1 2"));
    EXPECT_EQ(1, std::count(v.begin(), v.end(), "GetAttributeValues 7 0"));
    EXPECT_NE(std::find(v.begin(), v.end(), "GetAttributeValues 9 0 1"), v.end());

    // A handle no relayed enumeration returned is the model's: unknown.
    h.id.id1 = 42;
    q = nullptr;
    ASSERT_EQ(0, mc_query_p_handle_bp_1(session, &q, h, names, 1));
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(0x10003u, q->mc_error.mc_errnum);
    mc_free_response_1(q);
}

}  // namespace
