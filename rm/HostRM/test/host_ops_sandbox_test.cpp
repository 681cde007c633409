// The standard operations of Zyb.Host as the hub sends them, ids and types
// as given (what no client can send through the real hub, which checks
// names and types against the class database first): the real hub's session
// makes the host resource (its handle read back with reslister), then the
// fake hub plays the hub for sysinfod and reads every answer back.
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "fakehub/control.h"
#include "host_node.h"
#include "sandbox_support.h"

namespace {

using hostnode::program;

// The handle reslister prints ("0x6000 0xffff 0x... ..."), as the five
// handle words of a group's items.
std::string HandleItems(const std::string& printed) {
    std::string text = printed;
    for (char& c : text)
        if (c == '"' || c == '\n' || c == '{' || c == '}' || c == ',') c = ' ';
    std::istringstream in(text);
    unsigned long w[6] = {};
    for (unsigned long& x : w) in >> std::hex >> x;
    char items[160];
    std::snprintf(items, sizeof items, "u32:0x%lx u32:0x%lx u32:0x%lx u32:0x%lx u32:0x%lx",
                  w[0] | (w[1] << 16), w[2], w[3], w[4], w[5]);
    return items;
}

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
        return HandleItems(printed);
    }

    std::string answer(const std::string& group) {
        std::vector<std::string> lines;
        EXPECT_TRUE(ctl_.request("rm-run " + group)) << ctl_.error();
        EXPECT_TRUE(ctl_.request("rm-wait-dump " + std::to_string(seen_ + 1))) << ctl_.error();
        EXPECT_TRUE(ctl_.request("rm-dump " + std::to_string(seen_) + " full", &lines));
        ++seen_;
        return lines.empty() ? "(none)" : lines[0];
    }

    static inline pid_t master_ = -1;
    pid_t hub_ = -1;
    std::unique_ptr<Daemon> manager_;
    size_t seen_ = 0;
    fakehub::Control ctl_;
};

TEST_F(HostOps, RefusedRequestsGetTheirOwnErrors) {
    const std::string handle = hostHandle();
    ASSERT_NE(std::string::npos, handle.find("u32:0x")) << handle;
    std::ofstream("/var/qv/hostops.groups")
        << "group bind-classes\n  target 1/0/0/0\n  cmd 0x4002 u32:1 u16:0 u16:10\nend\n"
           "group bind-host\n  target 2/0/10/0\n  cmd 0x400b u32:1 "
        << handle
        << " u32:9\nend\n"
           // An unknown id, Name, Name again.
           "group get\n  target 3/0/10/0\n  cmd 0x4013 u32:3 u32:99 u32:0 u32:0\nend\n"
           // The class's Variety twice.
           "group class-get\n  target 2/0/10/0\n  cmd 0x4013 u32:2 u32:0 u32:0\nend\n"
           // 99, Name as a uint32, NumProcessors (read-only).
           "group set\n  target 3/0/10/0\n  cmd 0x4014 u32:0 u32:0 u32:3 u32:0"
           " u32:99 u32:3 u64:1 u32:0 u32:3 u64:2 u32:4 u32:3 u64:3\nend\n"
           // ProcRunQueue (the other variety) and an unknown id.
           "group monitor\n  target 3/0/10/0\n  cmd 0x4020 u32:0 u32:2 u16:5 u16:0 u32:1"
           " u16:5 u16:0 u32:99\nend\n";
    hub_ =
        fakehub::start_hub(bin("fakehubd"), {"-R", "Zyb.HostRM:0", "-G", "/var/qv/hostops.groups"});
    ASSERT_GT(hub_, 0);
    manager_ = std::make_unique<Daemon>("sysinfod", "");
    ASSERT_GT(manager_->pid(), 0) << manager_->start_output();
    ASSERT_TRUE(ctl_.request("rm-wait-dump 2")) << ctl_.error();
    seen_ = 2;  // the connection and the manager's hello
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

}  // namespace
