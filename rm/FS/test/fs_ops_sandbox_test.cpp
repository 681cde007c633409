// The standard operations of Zyb.FileSystem as the hub sends them, ids and
// types as given (what no client can send through the real hub, which
// checks names, types and handles against the class database first): the
// real hub's session makes the resource of a loop device (its handle read
// back with reslister), then the fake hub plays the hub for mountmgrd under
// the real controller and reads every answer back as the hub would.
#include <sys/wait.h>

#include "fakehub/control.h"
#include "fs_node.h"
#include "sandbox_support.h"

namespace {

using fsnode::program;

// The groups of the requests, around the resource's handle words (the
// header word first) and one that names no resource.
std::string Groups(const std::string& handle, const std::string& unknown) {
    return "group bind-classes\n  target 1/0/0/0\n  cmd 0x4002 u32:1 u16:0 u16:46\nend\n"
           "group bind-fs\n  target 2/0/46/0\n  cmd 0x400b u32:1 " +
           handle +
           " u32:9\nend\n"
           // An invalid id, Name, Name again, Log (another variety).
           "group get\n  target 3/0/46/0\n  cmd 0x4013 u32:4 u32:99 u32:1 u32:1 u32:9\nend\n"
           // 99, ResourceType (read-only), DumpInterval as an int32, Frag
           // (another variety), ResourceType again.
           "group set\n  target 3/0/46/0\n  cmd 0x4014 u32:0 u32:0 u32:5 u32:0"
           " u32:99 u32:3 u64:1 u32:4 u32:3 u64:2 u32:28 u32:2 u64:3 u32:15 u32:3 u64:4"
           " u32:4 u32:3 u64:5\nend\n"
           // The resource and one that does not exist.
           "group validate\n  target 2/0/46/0\n  cmd 0x4001 u32:2 " +
           handle + " " + unknown +
           "\nend\n"
           // OpState twice: taken once.
           "group monitor\n  target 3/0/46/0\n  cmd 0x4020 u32:0 u32:2 u16:60 u16:0 u32:1"
           " u16:60 u16:0 u32:1\nend\n";
}

class FsOps : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);
        ASSERT_EQ("", fsnode::prepare(master_, "0.1"));
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        if (const std::string why = fsnode::loopUnavailable(); !why.empty())
            GTEST_SKIP() << "loop devices cannot be attached here (" << why << ")";
        fsnode::fresh();
        std::string why;
        device_ = fsnode::attachImage(fsnode::kImages + "/ops.img", "ext2", 8, why);
        ASSERT_NE("", device_) << why;
        write_file("/etc/fstab", device_ + " " + fsnode::kMounts + "/ops ext2 defaults 0 0\n");
    }
    void TearDown() override {
        manager_.reset();
        EXPECT_TRUE(fsnode::inoperative("mountmgrd"));
        if (hub_ > 0) {
            EXPECT_TRUE(fakehub::stop_hub(hub_));
        }
        if (!device_.empty()) fsnode::detach(device_);
    }

    // The resource's handle as group items: the header word and the four id
    // words, from reslister's six numbers (the header's two halves first).
    std::string harvestedHandle() {
        auto hub = std::make_unique<Daemon>("qvrmc", "", fsnode::hubEnvironment("0.25"));
        EXPECT_GT(hub->pid(), 0) << hub->start_output();
        std::string printed;
        EXPECT_TRUE(qvtest::eventually([&] {
            printed = program("reslister",
                              {"-s", "Zyb.FileSystem::Dev=='" + device_ + "'::ResourceHandle"})
                          .out;
            return !printed.empty();
        }));
        hub.reset();
        EXPECT_TRUE(stopped("qvrmc"));
        EXPECT_TRUE(fsnode::inoperative("mountmgrd"));
        const std::string items = fakehub::handle_items(printed);
        unknown_ = items.substr(0, items.rfind(' ')) + " u32:0x12345678";
        return items;
    }

    // The answer to a group, with each error's text, catalogue and number.
    std::string answer(const std::string& group) { return ctl_.run_answer(group, seen_); }

    static inline pid_t master_ = -1;
    std::string device_, unknown_;
    pid_t hub_ = -1;
    std::unique_ptr<Daemon> manager_;
    size_t seen_ = 0;
    fakehub::Control ctl_;
};

TEST_F(FsOps, RefusedRequestsGetTheirOwnErrors) {
    const std::string handle = harvestedHandle();
    ASSERT_NE(std::string::npos, handle.find("u32:0x")) << handle;
    std::ofstream("/var/qv/fsops.groups") << Groups(handle, unknown_);
    hub_ = fakehub::start_hub(bin("fakehubd"), {"-R", "Zyb.FSRM:0", "-G", "/var/qv/fsops.groups"});
    ASSERT_GT(hub_, 0);
    manager_ = std::make_unique<Daemon>("mountmgrd", "");
    ASSERT_GT(manager_->pid(), 0) << manager_->start_output();
    ASSERT_TRUE(ctl_.request("rm-wait-dump 2")) << ctl_.error();
    seen_ = 2;  // the connection and the manager's hello
    // The refusals come first, each at once, then the values read.
    const struct {
        const char* group;
        std::vector<std::string> parts;  // in this order in the answer
    } cases[] = {
        {"bind-classes", {"[class=46 ok]"}},
        {"bind-fs", {"ref=9 ok]"}},
        {"get",
         {"[99:0=0 err=0x10006", "[1:0=0 err=0x18004 \"2637-006 ", "Zyb.FSrm.cat/1/7",
          "[9:0=0 err=0x10015", "[1:8=", " ok]"}},
        {"set",
         {"[99 err=0x10006", "[4 err=0x10005", "[28 err=0x10014", "[15 err=0x10015",
          "[4 err=0x18004"}},
        {"validate", {" ok]", "err=0x10008"}},
        {"monitor", {"[1 ", "ok]"}},
    };
    for (const auto& c : cases) {
        const std::string a = answer(c.group);
        size_t at = 0;
        for (const std::string& part : c.parts) {
            const size_t found = a.find(part, at);
            EXPECT_NE(std::string::npos, found) << c.group << ": \"" << part << "\" in\n" << a;
            if (found != std::string::npos) at = found + part.size();
        }
        if (std::string(c.group) == "monitor") {
            EXPECT_EQ(1u, count_of(a, "[1 ")) << a;
        }
    }
    // Nothing was written by the set.
    EXPECT_EQ(std::string::npos, fsnode::managerTrace().find("setPraValues"));
}

}  // namespace
