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
group monitor                 # start monitoring Count (a counter: a cell) in mode 1
  target 3/0/2/0
  cmd 0x4020 u32:1 u32:1 u16:0 u16:0 u32:1
end
)";

const char kTable[] = R"(
class 2
resource 2 7 0=int32:3 1=int64:123456789012
resource 2 8 0=int32:1
undefine 2 8 /tmp/rm.undefine
move 2 7 0x1234 /tmp/rm.move
)";

class HubRm : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(prepare_manager_dirs());
        unlink("/tmp/rm.undefine");
        unlink("/tmp/rm.move");
        write_file("/tmp/rm.groups", kGroups);
        write_file("/tmp/rm.table", kTable);
        hub = fakehub::start_hub(qvtest::bin("fakehubd"),
                                 {"-R", "TestRM:1", "-D", "TestRM", "-G", "/tmp/rm.groups"});
        ASSERT_GT(hub, 0);
        rm = start_rmstub("/tmp/rm.table", "/tmp/rm");
        ASSERT_GT(rm, 0);
    }

    void TearDown() override {
        EXPECT_TRUE(fakehub::stop_hub(hub));
        if (rm > 0) {
            EXPECT_TRUE(stop_rmstub(rm, "/tmp/rm"));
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

    static std::vector<std::string> calls() { return rmstub_calls("/tmp/rm"); }

    static bool called(const std::string& c) {
        return qvtest::eventually([&] {
            for (auto& x : calls())
                if (x == c) return true;
            return false;
        });
    }

    // The announcements on one rendezvous socket so far.
    size_t announced(const std::string& socket) {
        std::vector<std::string> lines;
        EXPECT_TRUE(ctl.request("rm-announcements", &lines));
        return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(" socket=" + socket + " id=1 version=1") != std::string::npos;
        }));
    }

    pid_t hub = -1, rm = -1;
    fakehub::Control ctl;
};

TEST_F(HubRm, AnnouncedConnectedServedDroppedAndBack) {
    // Announced on "rmsrv" and on the "dcm.TestRM" listener of -D.
    ASSERT_TRUE(ctl.request("rm-wait-announce 2")) << ctl.error();
    EXPECT_EQ(1u, announced("rmsrv"));
    EXPECT_EQ(1u, announced("dcm.TestRM"));
    std::vector<std::string> lines;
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

    // Monitoring the counter gives a cell past the hub's own page that holds
    // the first value, read by offset.
    ASSERT_TRUE(ctl.request("rm-run monitor")) << ctl.error();
    const std::string mon = dump(6, 7).at(0);
    int cell = -1;
    ASSERT_EQ(1,
              std::sscanf(mon.c_str(), "R 0x4020 final idx=0 t=3/2/0 [1 cell=%d fl=0 ok]", &cell))
        << mon;
    EXPECT_GE(cell, 4096);
    lines.clear();
    ASSERT_TRUE(ctl.request("rm-cell " + std::to_string(cell), &lines)) << ctl.error();
    EXPECT_EQ(std::vector<std::string>{"cell " + std::to_string(cell) + " 123456789012"}, lines);
    EXPECT_FALSE(ctl.request("rm-cell 16384"));  // past the segment

    // Recovery complete for the class reaches its ConnectionChanged.
    ASSERT_TRUE(ctl.request("rm-notify 0x1006 0 2/0/2/0")) << ctl.error();
    EXPECT_TRUE(called("ConnectionChanged 2 2"));

    // Dropped: the session's work is undone, the manager announces itself
    // again and the hub reconnects.
    ASSERT_TRUE(ctl.request("rm-drop"));
    EXPECT_EQ(std::vector<std::string>{"closed"}, dump(7, 8));
    EXPECT_TRUE(qvtest::eventually([&] { return announced("rmsrv") == 2; }));
    EXPECT_TRUE(called("UnbindRCCP 2"));
    auto c = calls();
    auto at = [&](const std::string& s) { return std::find(c.begin(), c.end(), s) - c.begin(); };
    EXPECT_LT(at("StopMonitoringResourceAttrs 7 1"), at("UnbindRCP 7"));
    EXPECT_LT(at("UnbindRCP 7"), at("UnbindRCCP 2"));
    EXPECT_EQ((std::vector<std::string>{"connected TestRM", "N 0x2002 t=0/0 shm=" + shm}),
              dump(8, 10));
}

// The table's trigger files: once the class is bound, each sends its
// notification once, through the library's own calls.  The calls file
// starts with the descriptors rmstub had open.
TEST_F(HubRm, TriggerFilesSendUndefinedAndMoved) {
    ASSERT_TRUE(ctl.request("rm-wait-announce 2")) << ctl.error();
    dump(0, 2);
    ASSERT_TRUE(ctl.request("rm-run bind-class")) << ctl.error();
    dump(2, 3);
    write_file("/tmp/rm.undefine", "");
    EXPECT_NE(std::string::npos, dump(3, 4).at(0).find("N 0x2003"));
    EXPECT_TRUE(called("notified-undefined 8 rc=0"));
    write_file("/tmp/rm.move", "");
    EXPECT_NE(std::string::npos, dump(4, 5).at(0).find("N 0x200a"));
    EXPECT_TRUE(called("notified-moved 7 rc=0"));
    auto c = calls();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(0u, c[0].rfind("fds 0 1 2", 0)) << c[0];
}

}  // namespace
