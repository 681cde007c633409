// The standard operations of Zyb.Host as the hub sends them, ids and types
// as given (what no client can send through the real hub, which checks
// names and types against the class database first): the real hub's session
// makes the host resource (its handle read back with reslister), then the
// fake hub plays the hub for sysinfod and reads every answer back.
#include <unistd.h>

#include "HostRM.h"
#include "fakehub/control.h"
#include "host_node.h"
#include "nodeutil/cu_ext.h"
#include "sandbox_support.h"

namespace {

using hostnode::program;

// The binds of Zyb.Host and of its resource (the handle's items and the
// rest of the group follow).
const std::string kBindHost =
    "group bind-classes\n  target 1/0/0/0\n  cmd 0x4002 u32:1 u16:0 u16:10\nend\n"
    "group bind-host\n  target 2/0/10/0\n  cmd 0x400b u32:1 ";

class HostOps : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);
        ASSERT_EQ("", hostnode::prepare(master_, "0.25"));
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }
    void SetUp() override { hostnode::fresh(); }
    void TearDown() override {
        manager_.reset();
        EXPECT_TRUE(hostnode::inoperative("sysinfod"));
        if (hub_ > 0) {
            EXPECT_TRUE(fakehub::stop_hub(hub_));
        }
    }

    // The host resource made through the real hub; its handle's items.
    std::string hostHandle() {
        auto hub = std::make_unique<Daemon>("qvrmc", "", hostnode::hubEnvironment("0.25"));
        EXPECT_GT(hub->pid(), 0) << hub->start_output();
        std::string printed;
        EXPECT_TRUE(qvtest::eventually([&] {
            printed = program("reslister", {"-s", "Zyb.Host::::ResourceHandle"}).out;
            return !printed.empty();
        }));
        hub.reset();
        EXPECT_TRUE(stopped("qvrmc"));
        EXPECT_TRUE(hostnode::inoperative("sysinfod"));
        return fakehub::handle_items(printed);
    }

    // The fake hub with these groups and the manager connected to it.
    void start(const std::string& groups) {
        std::ofstream("/var/qv/hostops.groups") << groups;
        hub_ = fakehub::start_hub(bin("fakehubd"),
                                  {"-R", "Zyb.HostRM:0", "-G", "/var/qv/hostops.groups"});
        ASSERT_GT(hub_, 0);
        manager_ = std::make_unique<Daemon>("sysinfod", "");
        ASSERT_GT(manager_->pid(), 0) << manager_->start_output();
        ASSERT_TRUE(ctl_.request("rm-wait-dump 2")) << ctl_.error();
        seen_ = 2;  // the connection and the manager's hello
    }
    // The next packet the manager sends, "" when none comes.
    std::string next() { return ctl_.next_dump(seen_); }
    std::string answer(const std::string& group) { return ctl_.run_answer(group, seen_); }

    static inline pid_t master_ = -1;
    pid_t hub_ = -1;
    std::unique_ptr<Daemon> manager_;
    size_t seen_ = 0;
    fakehub::Control ctl_;
};

TEST_F(HostOps, RefusedRequestsGetTheirOwnErrors) {
    const std::string handle = hostHandle();
    ASSERT_NE(std::string::npos, handle.find("u32:0x")) << handle;
    start(kBindHost + handle +
          " u32:9\nend\n"
          // An unknown id, Name, Name again.
          "group get\n  target 3/0/10/0\n  cmd 0x4013 u32:3 u32:99 u32:0 u32:0\nend\n"
          // The class's Variety twice.
          "group class-get\n  target 2/0/10/0\n  cmd 0x4013 u32:2 u32:0 u32:0\nend\n"
          // 99, Name as a uint32, NumProcessors (read-only).
          "group set\n  target 3/0/10/0\n  cmd 0x4014 u32:0 u32:0 u32:3 u32:0"
          " u32:99 u32:3 u64:1 u32:0 u32:3 u64:2 u32:4 u32:3 u64:3\nend\n"
          // ProcRunQueue (the other variety) and an unknown id.
          "group monitor\n  target 3/0/10/0\n  cmd 0x4020 u32:0 u32:2 u16:5 u16:0 u32:1"
          " u16:5 u16:0 u32:99\nend\n");
    const struct {
        const char* group;
        std::vector<std::string> parts;  // in this order in the answer
    } cases[] = {
        {"bind-classes", {"[class=10 ok]"}},
        {"bind-host", {"ref=9 ok]"}},
        // A repeated id is answered twice at resource level.
        {"get",
         {"[99:0=0 err=0x18000", "2634-000", "Zyb.HostRM.cat/1/1", "[0:8=", " ok]",
          "[0:8=", " ok]"}},
        {"class-get", {"err=0x18004", "2634-006"}},
        {"set", {"[99 err=0x18000", "[0 err=0x18005", "2634-007", "[4 err=0x10005", "2634-005"}},
        // An id past the table is the manager library's own refusal.
        {"monitor", {"[99 ", "err=0x10006", "[1 ", "err=0x10015", "2634-000"}},
    };
    for (const auto& c : cases) {
        const std::string a = answer(c.group);
        size_t at = 0;
        for (const std::string& part : c.parts) {
            const size_t found = a.find(part, at);
            EXPECT_NE(std::string::npos, found) << c.group << ": \"" << part << "\" in\n" << a;
            if (found != std::string::npos) at = found + part.size();
        }
    }
    // Nothing was stored: the configuration check wrote no changed value.
    EXPECT_EQ(std::string::npos, hostnode::managerTrace().find("configuration check:"));
}

// The daemon's control point in this process, over the node's class
// database (the lock of the manager is free: no sysinfod runs): a bind of a
// served class gets its control point; an unlisted name is refused with
// 0x10007 and the catalogue's message naming the class, leaving no control
// point behind.
TEST_F(HostOps, CreateRccpOfEachKind) {
    // As the daemon foundation does before any control point.
    cu_assume_utf8_1();
    sysinfod::HostRMRmcp rmcp(rmshell::kSysinfodTable, sysinfod::kHostFactories);
    for (const char* name : {"Zyb.Bogus"}) {
        SCOPED_TRACE(name);
        cu_error_t* error = nullptr;
        EXPECT_EQ(nullptr, rmcp.createRCCP(const_cast<char*>(name), &error));
        ASSERT_NE(nullptr, error);
        EXPECT_EQ(0x10007, error->cu_error_id);
        char* text = nullptr;
        ASSERT_EQ(0, cu_get_errmsg_1(error, &text));
        EXPECT_EQ(std::string("2634-008 Resource class name \"") + name +
                      "\" is not recognized by this resource manager.\n",
                  text);
        cu_rel_errmsg_1(text);
        cu_rel_error_1(error);
        EXPECT_EQ(nullptr, rmcp.findRccpByName(name));
    }
    for (const char* name : {"Zyb.TokenRingDevice", "Zyb.Program"}) {
        SCOPED_TRACE(name);
        cu_error_t* error = nullptr;
        telk_rmf::RMRccp* served = rmcp.createRCCP(const_cast<char*>(name), &error);
        EXPECT_NE(nullptr, served);
        EXPECT_EQ(nullptr, error);
        EXPECT_EQ(served, rmcp.findRccpByName(name));
    }
}

// The hub's mode notices as the hub sends them (0x1003 at the information
// level, the code 0x1000 plus the mode bits): 4099 (peer domain and
// management control point) gives ActiveMgtScopes 7; a code past the modes
// (4104) and a mode code at the warning level change nothing, so the next
// notice (4097) is the next change the monitor sees.
TEST_F(HostOps, ModeNoticesSetTheManagementScopes) {
    const std::string handle = hostHandle();
    ASSERT_NE(std::string::npos, handle.find("u32:0x")) << handle;
    start(kBindHost + handle +
          " u32:9\nend\n"
          "group monitor-scopes\n  target 3/0/10/0\n  cmd 0x4020 u32:0 u32:1 u16:5 u16:0"
          " u32:52\nend\n");
    ASSERT_NE(std::string::npos, answer("bind-classes").find("[class=10 ok]"));
    ASSERT_NE(std::string::npos, answer("bind-host").find("ref=9 ok]"));
    // Before any notice: the local scope alone.
    const std::string started = answer("monitor-scopes");
    EXPECT_NE(std::string::npos, started.find("[52 ")) << started;
    EXPECT_NE(std::string::npos, started.find(" ok]")) << started;
    // Level and code of each notice.
    for (const char* notice : {"2 4099", "2 4104", "0 4096", "2 4097"}) {
        ASSERT_TRUE(ctl_.request(std::string("rm-notify 0x1003 ") + notice)) << ctl_.error();
        const std::string level(notice, 1), code(notice + 2);
        // The manager saw the notice (its trace), whatever it made of it.
        EXPECT_TRUE(qvtest::eventually([&] {
            return hostnode::managerTrace().find("notice level " + level + " code " + code) !=
                   std::string::npos;
        })) << notice
            << "\n"
            << hostnode::managerTrace();
    }
    // Exactly two reports of the scopes followed: 7, then 3.
    for (const char* value : {"=7]", "=3]"}) {
        const std::string n = next();
        EXPECT_NE(std::string::npos, n.find("N 0x200")) << n;
        EXPECT_NE(std::string::npos, n.find("[52:")) << n;
        EXPECT_NE(std::string::npos, n.find(value)) << value << " in " << n;
    }
    std::vector<std::string> rest;
    ASSERT_TRUE(ctl_.request("rm-dump " + std::to_string(seen_), &rest));
    EXPECT_TRUE(rest.empty()) << ::testing::PrintToString(rest);
    const std::string trace = hostnode::managerTrace();
    EXPECT_EQ(1u, count_of(trace, "mode 3")) << trace;
    EXPECT_EQ(1u, count_of(trace, "mode 1")) << trace;
}

}  // namespace
