// The fake hub's resource-manager side against a real resource manager, as
// two processes in the sandbox: fakehubd takes rmstub's announcement,
// connects, runs command groups from its group file and sends notifications
// and drops the connection on request; rmstub answers from its table and
// writes down every call.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "cdb_fixture.h"
#include "fakehub/control.h"
#include "qvtest/testsupport.h"

using namespace mgrlink_test;

namespace {

const char kGroups[] = R"(
group bind-class              # bind RCCP for class 2 (IBM.Alpha) and 99
  target 1/0/0/0
  cmd 0x4002 u32:2 u16:0 u16:2 u16:99
end
group bind-resource           # bind RCP: handle word 7, the hub's reference 9
  target 2/0/2/0
  cmd 0x400b u32:1 u32:0 u32:7 u32:0 u32:0 u32:0 u32:9
end
group enumerate
  target 2/0/2/0
  cmd 0x4006
end
group get-attributes          # OpState, Count, Usage of RCP token 0
  target 3/0/2/0
  cmd 0x4013 u32:3 u32:0 u32:1 u32:2
end
)";

const char kTable[] = R"(
class 2
resource 2 7 0=int32:3 1=int64:123456789012
resource 2 8 0=int32:1
)";

class HubRm : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, qvtest::shell("mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc /var/qv/IW/soc/mc && "
                                   "chmod 0755 /var/qv/IW/lck/mc")
                         .status);
        ASSERT_TRUE(write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb"));
        std::ofstream("/tmp/rm.groups") << kGroups;
        std::ofstream("/tmp/rm.table") << kTable;
        unlink("/tmp/rm.calls");
        unlink("/tmp/rm.ready");
        unlink("/tmp/rm.until");
        hub =
            fakehub::start_hub(qvtest::bin("fakehubd"), {"-R", "TestRM:1", "-G", "/tmp/rm.groups"});
        ASSERT_GT(hub, 0);
        rm = qvtest::start_orphan({qvtest::bin("rmstub"), "TestRM", "1", "--table", "/tmp/rm.table",
                                   "--calls", "/tmp/rm.calls", "--ready", "/tmp/rm.ready",
                                   "--until", "/tmp/rm.until"});
        ASSERT_GT(rm, 0);
    }

    void TearDown() override {
        EXPECT_TRUE(fakehub::stop_hub(hub));
        if (rm > 0) {
            std::ofstream("/tmp/rm.until") << "";
            // Not our child (process 1 is its parent): it has ended when
            // its process is gone or a zombie.
            EXPECT_TRUE(qvtest::eventually([&] {
                std::ifstream stat("/proc/" + std::to_string(rm) + "/stat");
                std::string pid, comm, state;
                return !(stat >> pid >> comm >> state) || state == "Z";
            }));
        }
    }

    // The dump lines from `from` up to `n`, once there are at least `n`.
    std::vector<std::string> dump(size_t from, size_t n) {
        std::vector<std::string> lines;
        EXPECT_TRUE(ctl.request("rm-wait-dump " + std::to_string(n))) << ctl.error();
        EXPECT_TRUE(ctl.request("rm-dump " + std::to_string(from), &lines)) << ctl.error();
        // Later lines may already be there (a reconnection follows a drop
        // at once): only [from, n) is asked for.
        if (lines.size() > n - from) lines.resize(n - from);
        for (auto& l : lines) l = l.substr(l.find(' ', 5) + 1);  // "dump I " off
        return lines;
    }

    // The method calls so far, without time and thread.
    static std::vector<std::string> calls() {
        std::vector<std::string> v;
        for (auto& l : qvtest::read_lines("/tmp/rm.calls"))
            v.push_back(l.substr(l.find(' ', l.find(' ') + 1) + 1));
        return v;
    }

    static bool called(const std::string& c) {
        return qvtest::eventually([&] {
            for (auto& x : calls())
                if (x == c) return true;
            return false;
        });
    }

    pid_t hub = -1, rm = -1;
    fakehub::Control ctl;
};

TEST_F(HubRm, AnnouncedConnectedServedDroppedAndBack) {
    ASSERT_TRUE(ctl.request("rm-wait-announce 1")) << ctl.error();
    std::vector<std::string> lines;
    ASSERT_TRUE(ctl.request("rm-announcements", &lines));
    EXPECT_EQ(std::vector<std::string>{"announce 0 socket=rmsrv id=1 version=1"}, lines);
    auto first = dump(0, 2);
    lines.clear();
    ASSERT_TRUE(ctl.request("rm-segment", &lines));
    ASSERT_EQ(1u, lines.size());
    const std::string shm = lines[0].substr(8);
    ASSERT_NE("-1", shm);
    // The identification and the segment are answered with the segment id.
    EXPECT_EQ((std::vector<std::string>{"connected TestRM", "N 0x2002 t=0/0 shm=" + shm}), first);
    EXPECT_TRUE(called("ConnectionChanged rm 1"));

    ASSERT_TRUE(ctl.request("rm-run bind-class")) << ctl.error();
    // Class 99 is not this manager's: the library answers it, BindRCCP sees 2.
    EXPECT_EQ(std::vector<std::string>{"R 0x4002 final idx=0 t=1/0/0 [class=99 err=0x10007] "
                                       "[class=2 ok]"},
              dump(2, 3));
    EXPECT_TRUE(called("BindRCCP 2"));
    ASSERT_TRUE(ctl.request("rm-run bind-resource enumerate")) << ctl.error();
    EXPECT_EQ((std::vector<std::string>{"R 0x400b final idx=0 t=2/2/0 [h=7 class=2 tok=0 ref=9 ok]",
                                        "R 0x4006 final idx=0 t=2/2/0 ok n=2"}),
              dump(3, 5));
    ASSERT_TRUE(ctl.request("rm-run get-attributes")) << ctl.error();
    EXPECT_EQ(std::vector<std::string>{"R 0x4013 final idx=0 t=3/2/0 [0:2=3 ok] "
                                       "[1:4=123456789012 ok] [2:0=0 err=0x10006]"},
              dump(5, 6));

    // Recovery complete for the class reaches its ConnectionChanged.
    ASSERT_TRUE(ctl.request("rm-notify 0x1006 0 2/0/2/0")) << ctl.error();
    EXPECT_TRUE(called("ConnectionChanged 2 2"));

    // Dropped: the session's work is undone, the manager announces itself
    // again and the hub reconnects.
    ASSERT_TRUE(ctl.request("rm-drop"));
    EXPECT_EQ(std::vector<std::string>{"closed"}, dump(6, 7));
    ASSERT_TRUE(ctl.request("rm-wait-announce 2")) << ctl.error();
    EXPECT_TRUE(called("UnbindRCCP 2"));
    auto c = calls();
    auto at = [&](const std::string& s) { return std::find(c.begin(), c.end(), s) - c.begin(); };
    EXPECT_LT(at("UnbindRCP 7"), at("UnbindRCCP 2"));
    EXPECT_EQ((std::vector<std::string>{"connected TestRM", "N 0x2002 t=0/0 shm=" + shm}),
              dump(7, 9));
}

}  // namespace
