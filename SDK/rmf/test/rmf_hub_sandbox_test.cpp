// The request road: the fake hub sends commands through mgrlink to rmftest,
// a resource manager on the framework's control points, and dumps the
// answers.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "cdb_fixture.h"
#include "fakehub/control.h"
#include "qvtest/testsupport.h"

namespace {

const char kDescription[] = R"(
rm 1 TestRM
class 2 Zyb.Sample
  rpattr First 2
  rpattr Second 2
  rpattr Third 2
class 5 Zyb.Other
map 2 1 1 3
map 5 1 1 3
)";

const char kGroups[] = R"(
group bind-class              # Zyb.Sample (listed) and Zyb.Other (not listed)
  target 1/0/0/0
  cmd 0x4002 u32:2 u16:0 u16:2 u16:5
end
group bind-resource           # handle word 7, the hub's reference 9
  target 2/0/2/0
  cmd 0x400b u32:1 u32:0 u32:7 u32:0 u32:0 u32:0 u32:9
end
group get                     # answered by the override
  target 3/0/2/0
  cmd 0x4013 u32:1 u32:0
end
group get-throws              # the override throws before answering
  target 3/0/2/0
  cmd 0x4013 u32:2 u32:0 u32:2
end
group get-late                # the override throws after completing
  target 3/0/2/0
  cmd 0x4013 u32:1 u32:1
end
group delete                  # the override deletes the resource
  target 3/0/2/0
  cmd 0x4019
end
group get-three
  target 3/0/2/0
  cmd 0x4013 u32:3 u32:0 u32:1 u32:2
end
group unbind-resource
  target 2/0/2/0
  cmd 0x400c u32:1 u32:0
end
group enumerate               # the class's default: no resource table
  target 2/0/2/0
  cmd 0x4006
end
group define                  # First = "a"; rmftest sends every define on to node 7
  target 2/0/2/0              # region at +56 (8 bytes), no structured data, one value
  cmd 0x400d u32:56 u32:8 u32:11 u32:0 u32:0xFFFFFFFF u32:0 u32:1 u32:0 u32:0 u32:8 u32:0 u32:8 str:a hex:000000000000
end
)";

class RequestRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, qvtest::shell("mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc /var/qv/IW/soc/mc "
                                   "/var/qv/IW/registry/local_tree && chmod 0755 /var/qv/IW/lck/mc")
                         .status);
        ASSERT_TRUE(mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb"));
        std::ofstream("/tmp/rm.groups") << kGroups;
        unlink("/tmp/rm.ready");
        unlink("/tmp/rm.until");
        hub =
            fakehub::start_hub(qvtest::bin("fakehubd"), {"-R", "TestRM:1", "-G", "/tmp/rm.groups"});
        ASSERT_GT(hub, 0);
        rm = qvtest::start_orphan({qvtest::bin("rmftest"), "TestRM", "1", "--ready",
                                   "/tmp/rm.ready", "--until", "/tmp/rm.until"});
        ASSERT_GT(rm, 0);
        ASSERT_TRUE(ctl.request("rm-wait-announce 1")) << ctl.error();
        dump(0, 2);
    }

    void TearDown() override {
        EXPECT_TRUE(fakehub::stop_hub(hub));
        if (rm > 0) {
            std::ofstream("/tmp/rm.until") << "";
            EXPECT_TRUE(qvtest::eventually([&] {
                std::ifstream stat("/proc/" + std::to_string(rm) + "/stat");
                std::string pid, comm, state;
                return !(stat >> pid >> comm >> state) || state == "Z";
            }));
        }
    }

    std::vector<std::string> dump(size_t from, size_t n) {
        std::vector<std::string> lines;
        EXPECT_TRUE(ctl.request("rm-wait-dump " + std::to_string(n))) << ctl.error();
        EXPECT_TRUE(ctl.request("rm-dump " + std::to_string(from), &lines)) << ctl.error();
        if (lines.size() > n - from) lines.resize(n - from);
        for (auto& l : lines) l = l.substr(l.find(' ', 5) + 1);
        return lines;
    }

    std::vector<std::string> run(const std::string& group) {
        EXPECT_TRUE(ctl.request("rm-run " + group)) << ctl.error();
        ++seen;
        return dump(seen - 1, seen);
    }

    pid_t hub = -1, rm = -1;
    size_t seen = 2;
    fakehub::Control ctl;
};

// Stopped while the hub is connected and objects are bound: the API ends
// well before termRMapi's 30 s give-up (no QV_TIME_SCALE here), so rm_term
// itself returned, and the process is gone.
TEST_F(RequestRoad, StopEndsWithinTheDeadlineWhileTheHubIsConnected) {
    run("bind-class");
    run("bind-resource");
    EXPECT_EQ(std::vector<std::string>{"R 0x4013 final idx=0 t=3/2/0 [0:2=0 ok]"}, run("get"));
    const auto t0 = std::chrono::steady_clock::now();
    std::ofstream("/tmp/rm.until") << "";
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            std::ifstream stat("/proc/" + std::to_string(rm) + "/stat");
            std::string pid, comm, state;
            return !(stat >> pid >> comm >> state) || state == "Z";
        },
        std::chrono::seconds(60)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    rm = -1;
}

TEST_F(RequestRoad, BindServeThrowAndServeAgain) {
    // Zyb.Other is the manager's (the library knows it) but not in the class
    // list: 0x10009; Zyb.Sample is created and bound.
    EXPECT_EQ(std::vector<std::string>{"R 0x4002 final idx=0 t=1/0/0 [class=2 ok] "
                                       "[class=5 err=0x10009]"},
              run("bind-class"));
    // The RCP comes from the class's createRCP.
    EXPECT_EQ(std::vector<std::string>{"R 0x400b final idx=0 t=2/2/0 [h=7 class=2 tok=0 ref=9 ok]"},
              run("bind-resource"));
    EXPECT_EQ(std::vector<std::string>{"R 0x4013 final idx=0 t=3/2/0 [0:2=0 ok]"}, run("get"));
    // Thrown before any answer: every id gets the exception's error.
    EXPECT_EQ(std::vector<std::string>{"R 0x4013 final idx=0 t=3/2/0 [0:0=0 err=0x18001] "
                                       "[2:0=0 err=0x18001]"},
              run("get-throws"));
    // Thrown after completing: only traced; the answer stands.
    EXPECT_EQ(std::vector<std::string>{"R 0x4013 final idx=0 t=3/2/0 [1:2=10 ok]"},
              run("get-late"));
    EXPECT_EQ(std::vector<std::string>{"R 0x4013 final idx=0 t=3/2/0 [0:2=0 ok]"}, run("get"));
    EXPECT_EQ(std::vector<std::string>{"R 0x4006 final idx=0 t=2/2/0 ok n=0"}, run("enumerate"));

    // A deleted resource (the override deletes it at the first ACL
    // request): three ids answered 0x1000A "2610-810", the ACL refused with
    // no ACL; unbinding gives back the last reservation.
    EXPECT_EQ(std::vector<std::string>{"R 0x4019 final idx=0 t=3/2/0 ok vlen=0"}, run("delete"));
    EXPECT_EQ(std::vector<std::string>{"R 0x4013 final idx=0 t=3/2/0 [0:0=0 err=0x1000a] "
                                       "[1:0=0 err=0x1000a] [2:0=0 err=0x1000a]"},
              run("get-three"));
    EXPECT_EQ(std::vector<std::string>{"R 0x4019 final idx=0 t=3/2/0 err=0x1000a vlen=0"},
              run("delete"));
    EXPECT_EQ(std::vector<std::string>{"R 0x400c final idx=0 t=2/2/0 [tok=0 ok]"},
              run("unbind-resource"));
}

TEST_F(RequestRoad, ADefineForAnotherNodeIsRedirectedThere) {
    run("bind-class");
    // The answer names node 7 and carries no entries; the dump shows the
    // redirect and reads nothing behind it.
    EXPECT_EQ(std::vector<std::string>{"R 0x400d final redirect=7 idx=0 t=2/2/0"}, run("define"));
    // The manager serves on, here a group made while the test runs.
    ASSERT_TRUE(ctl.request("rm-group later 2/0/2/0 0x4006")) << ctl.error();
    EXPECT_EQ(std::vector<std::string>{"R 0x4006 final idx=0 t=2/2/0 ok n=0"}, run("later"));
    EXPECT_FALSE(ctl.request("rm-group later 2/0/2/0 0x4006 u32:x"));
}

}  // namespace
