// samplerm under the real subsystem controller, served by the fake hub: the
// daemon shell's start-up, long status, debug control, stop, a failing
// initialisation thread, a stop without restart, the clean-up of leftovers
// of an earlier run, the monitoring of a dynamic counter, and resources
// defined, read, set and watched through the hub.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "cdb_fixture.h"
#include "fakehub/control.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "regengine/sr_face.h"
#include "samplerm_class.h"
#include "subsysctl/srcctl.h"
#include "telk_base/CDaemon.h"

namespace {

const std::string kRun = "/var/qv/IW/run/mc/samplerm", kLog = "/var/qv/IW/log/mc/samplerm";
const std::string kOut = "/var/qv/samplerm.out";
const std::string kVersionFile = "/var/qv/IW/registry/samplerm.vu";

// The rows of a table of the manager's registry tree below its mount point,
// -1 when there is no such table.
int storedRows(const std::string& path) {
    sr_opaque_handle_t tree = 0, table = 0;
    if (sr_open_tree(&tree, 0, nullptr, nullptr) != 0) return -2;
    int rows = -1;
    char mount[] = "/Server", root[] = "/var/qv/IW/registry/local_tree";
    if (sr_mount_local_tree(tree, mount, root, 1) == 0) {
        const std::string full = mount + path;
        if (sr_open_table(tree, const_cast<char*>(full.c_str()), 1, &table) == 0) {
            sr_table_metadata_t* m = nullptr;
            if (sr_get_table_metadata(table, 0, &m) == 0) {
                rows = int(m->number_of_rows);
                sr_free_table_metadata(m);
            }
            sr_close_table(table);
        }
        sr_unmount_directory(tree, mount);
    }
    sr_close_tree(tree);
    return rows;
}

// The upper word of the committed version in the version file, after the
// checks the library makes when it reads the file (committed version, object
// count, 16-byte entries whose path offsets point at terminated paths); -1
// when the file does not parse.
long long committedUpperWord(const std::string& path) {
    const std::string image = qvtest::slurp(path);
    if (image.size() < 12) return -1;
    uint64_t committed = 0;
    uint32_t count = 0;
    memcpy(&committed, image.data(), 8);
    memcpy(&count, image.data() + 8, 4);
    const size_t entries = 12 + size_t(count) * 16;
    if (entries > image.size()) return -1;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t off = 0;
        memcpy(&off, image.data() + 12 + 16 * i + 6, 2);
        if (off < entries || off >= image.size() || image.find('\0', off) == std::string::npos)
            return -1;
    }
    return (long long)(committed >> 32);
}

bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

qvtest::RunResult run(const std::string& cmd) { return qvtest::shell(cmd, {.merge_stderr = true}); }

// Whether the process is gone (a zombie counts).
bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    return !(in >> id >> comm >> state) || state == "Z";
}

// The debug-control request of the controller, with its text.
int debugControl(const std::string& text) {
    struct {
        struct subreq req;
        char data[256];
    } packet;
    memset(&packet, 0, sizeof packet);
    packet.req.object = SRC_SUBSYSTEM;
    packet.req.action = telk_base::kRequestDebugControl;
    strncpy(packet.req.objname, "samplerm", sizeof packet.req.objname - 1);
    memcpy(packet.data, text.c_str(), text.size() + 1);
    struct srcrep reply;
    short replen = sizeof reply;
    int cont = SRC_NEWREQUEST;
    const int rc = srcsrqt("", "samplerm", 0, short(sizeof packet.req + text.size() + 1), &packet,
                           &replen, &reply, 0, &cont);
    return rc < 0 ? rc : reply.svrreply.rtncode;
}

const char kGroups[] = R"(
group bind-class
  target 1/0/0/0
  cmd 0x4002 u32:1 u16:0 u16:2
end
group bind-resource           # handle word 7, the hub's reference 9
  target 2/0/2/0
  cmd 0x400b u32:1 u32:0 u32:7 u32:0 u32:0 u32:0 u32:9
end
group monitor-counter         # Counter (a counter: a cell), every second
  target 3/0/2/0
  cmd 0x4020 u32:1 u32:1 u16:1 u16:0 u32:0
end
group get-class               # Limit twice and an unknown id
  target 2/0/2/0
  cmd 0x4013 u32:3 u32:1 u32:1 u32:99
end
group set-class-two           # Limit 7 and the read-only Variety 2
  target 2/0/2/0
  cmd 0x4014 u32:0 u32:0 u32:2 u32:0 u32:1 u32:3 u64:7 u32:0 u32:3 u64:2
end
group set-class-limit         # Limit 7
  target 2/0/2/0
  cmd 0x4014 u32:0 u32:0 u32:1 u32:0 u32:1 u32:3 u64:7
end
group get-limit
  target 2/0/2/0
  cmd 0x4013 u32:1 u32:1
end
group notify-limit
  target 2/0/2/0
  cmd 0x401e u32:1 u32:1
end
group stop-counter
  target 3/0/2/0
  cmd 0x4021 u16:0 u16:0 u32:1 u32:0
end
group define-a                # Name "a": region at +56, no structured data
  target 2/0/2/0
  cmd 0x400d u32:56 u32:8 u32:11 u32:0 u32:0xFFFFFFFF u32:0 u32:1 u32:0 u32:0 u32:8 u32:0 u32:8 str:a hex:000000000000
end
group define-quote            # Name q"$S
  target 2/0/2/0
  cmd 0x400d u32:56 u32:8 u32:11 u32:0 u32:0xFFFFFFFF u32:0 u32:1 u32:0 u32:0 u32:8 u32:0 u32:8 str:q"$S hex:000000
end
group define-b                # Name "b", Value 15: region at +72
  target 2/0/2/0
  cmd 0x400d u32:72 u32:8 u32:11 u32:0 u32:0xFFFFFFFF u32:0 u32:2 u32:0 u32:0 u32:8 u32:0 u32:8 u32:7 u32:2 u64:15 str:b hex:000000000000
end
group define-c                # Name "c", Value 30
  target 2/0/2/0
  cmd 0x400d u32:72 u32:8 u32:11 u32:0 u32:0xFFFFFFFF u32:0 u32:2 u32:0 u32:0 u32:8 u32:0 u32:8 u32:7 u32:2 u64:30 str:c hex:000000000000
end
group watch-over-10           # match set 0x100000005, "Value > 10": rows that
  target 2/0/2/0              # enter or leave it (1) and new rows in it (2)
  cmd 0x4023 u64:0x100000005 u32:3 hex:56616c7565203e20313000
end
)";

class SampleRm : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The controller and the daemons it starts inherit it: the API's
        // end is retried for 30 s (scaled) while the hub is busy with it.
        setenv("QV_TIME_SCALE", "0.05", 1);
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
    }
    void SetUp() override {
        ASSERT_EQ(0, qvtest::shell("rm -rf /var/qv/IW && mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc "
                                   "/var/qv/IW/soc/mc /var/qv/IW/registry/local_tree " +
                                   kRun + " " + kLog + " && chmod 0755 /var/qv/IW/lck/mc")
                         .status);
        ASSERT_TRUE(mgrlink_test::write_cdb(samplerm::kCdb, "/var/qv/IW/cfg/mc.cdb"));
        std::ofstream("/var/qv/samplerm.groups") << kGroups;
        hub = fakehub::start_hub(qvtest::bin("fakehubd"),
                                 {"-R", "samplerm:1", "-G", "/var/qv/samplerm.groups"});
        ASSERT_GT(hub, 0);
        master = qvtest::start_controller();
        ASSERT_GT(master, 0);
        unlink(kOut.c_str());
    }
    void TearDown() override {
        if (pid > 0 && !gone(pid)) {
            kill(pid, SIGKILL);
            qvtest::eventually([&] { return gone(pid); });
        }
        // The controller is stopped once it has seen its subsystem end (it
        // would otherwise wait for the dead daemon's answer to its stop).
        qvtest::eventually([&] {
            return contains(run(qvtest::bin("subsysls") + " -s samplerm").out, "inoperative");
        });
        qvtest::stop_controller(master);
        EXPECT_TRUE(fakehub::stop_hub(hub));

        qvtest::shell("rm -rf /etc/objrepos/*");
    }
    void add(const std::string& args, bool respawn = false) {
        auto r =
            run(qvtest::bin("subsysadd") + " -s samplerm -u 0 -o " + kOut + " -e " + kOut +
                " -i /dev/null -p " + qvtest::bin("samplerm") +
                (args.empty() ? "" : " -a '" + args + "'") + (respawn ? " -R" : " -O") + " -K");
        ASSERT_EQ(0, r.status) << r.out;
    }
    void start() {
        auto r = run(qvtest::bin("subsysstart") + " -s samplerm");
        pid = qvtest::started_pid(r.out);
        ASSERT_GT(pid, 0) << r.out;
    }
    // Runs a group and answers the dump lines it added (n of them), without
    // their index, in the order they came.
    std::vector<std::string> answers(const std::string& group, size_t n = 1) {
        EXPECT_TRUE(ctl.request("rm-run " + group)) << ctl.error();
        std::vector<std::string> lines;
        EXPECT_TRUE(ctl.request("rm-wait-dump " + std::to_string(seen + n))) << ctl.error();
        EXPECT_TRUE(ctl.request("rm-dump " + std::to_string(seen), &lines)) << ctl.error();
        seen += n;
        if (lines.size() > n) lines.resize(n);
        for (auto& l : lines) l = l.substr(l.find(' ', 5) + 1);
        return lines;
    }
    std::string answer(const std::string& group) {
        const auto lines = answers(group);
        return lines.empty() ? std::string() : lines[0];
    }
    std::string longStatus() { return run(qvtest::bin("subsysls") + " -l -s samplerm").out; }
    // The daemon's exit line, once it wrote it.
    std::string exitLine() {
        std::string line;
        qvtest::eventually([&] {
            std::ifstream in(kOut);
            for (std::string l; std::getline(in, l);)
                if (contains(l, "samplerm: ")) line += l + "\n";
            return contains(line, "samplerm: exit");
        });
        return line;
    }

    pid_t hub = -1, master = -1, pid = -1;
    size_t seen = 2;  // the dump's lines so far: the connection and the manager's hello
    fakehub::Control ctl;
};

TEST_F(SampleRm, StartsReportsLongStatusTakesDebugOptionsAndStops) {
    add("--status ready");
    start();
    ASSERT_TRUE(ctl.request("rm-wait-announce 1")) << ctl.error() << qvtest::slurp(kOut);
    // The working directory is the run directory.
    char cwd[4096] = "";
    ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_EQ(kRun, cwd);

    std::string status;
    ASSERT_TRUE(qvtest::eventually([&] {
        status = longStatus();
        return contains(status, "Daemon State: ready");
    })) << status;

    for (const std::string& line :
         {std::string("Subsystem         : samplerm\n"),
          "PID               : " + std::to_string(pid) + "\n",
          std::string("Cluster Name      : IW\n"), std::string("Node Number       : "),
          std::string("Daemon start time : "),
          std::string("Information from malloc about memory use:\n   Total Space    : 0x"),
          std::string("Information from Mem Debug:\n"),
          std::string("Total Address Space Used : 0x"),
          std::string("   Heap                  : 0x")})
        EXPECT_TRUE(contains(status, line)) << line << "\n" << status;
    EXPECT_FALSE(contains(status, "Heap Regions:"));
    EXPECT_FALSE(contains(status, "Memory Allocations"));

    // "allocs=0x400,memmap": both flags, threshold 1024.
    EXPECT_EQ(0, debugControl("allocs=0x400,memmap"));
    status = longStatus();
    // The region lists (a sanitizer's allocator makes no "[heap]": the
    // stack stands for a listed region).
    EXPECT_TRUE(contains(status, "Heap Regions:\n")) << status;
    EXPECT_TRUE(contains(status, "Stack Regions:\n   0x")) << status;
    EXPECT_TRUE(contains(status, "Memory Allocations (size > 1024)\n")) << status;
    // Unknown, mixed-case and empty items change nothing; then both go.
    EXPECT_EQ(0, debugControl("Allocs=5,,bogus"));
    EXPECT_TRUE(contains(longStatus(), "Memory Allocations (size > 1024)\n"));
    EXPECT_EQ(0, debugControl("noallocs,,nomemmap"));
    status = longStatus();
    EXPECT_FALSE(contains(status, "Heap Regions:")) << status;
    EXPECT_FALSE(contains(status, "Memory Allocations")) << status;
    EXPECT_EQ(0, debugControl("ALLOCS"));
    EXPECT_TRUE(contains(longStatus(), "Memory Allocations (size > 0)\n"));

    const auto asked = std::chrono::steady_clock::now();
    auto r = run(qvtest::bin("subsyshalt") + " -s samplerm");
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(contains(exitLine(), "samplerm: exit 0\n")) << qvtest::slurp(kOut);
    EXPECT_TRUE(qvtest::eventually([&] { return gone(pid); }));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    // The class's tables below the mounted tree: the class row, no
    // resources yet.
    EXPECT_EQ(1, storedRows("/Zyb/Sample/Class"));
    EXPECT_EQ(0, storedRows("/Zyb/Sample/Resources"));
}

TEST_F(SampleRm, TheLongStatusShowsAWholeDaemonStateWhileAnotherThreadSetsIt) {
    add("--status-churn");
    start();
    ASSERT_TRUE(ctl.request("rm-wait-announce 1")) << ctl.error() << qvtest::slurp(kOut);
    const std::regex whole("Daemon State: turn [0-9]+\n\n");
    std::string status;
    ASSERT_TRUE(qvtest::eventually([&] {
        status = longStatus();
        return contains(status, "Daemon State: turn ");
    })) << status;
    // Each answer is read while the text is replaced about every 0.2 ms.
    std::string last;
    for (int i = 0; i < 20; ++i) {
        status = longStatus();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(status, m, whole)) << status;
        EXPECT_NE(last, m.str()) << "the text stood still";
        last = m.str();
    }
    auto r = run(qvtest::bin("subsyshalt") + " -s samplerm");
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(contains(exitLine(), "samplerm: exit 0\n")) << qvtest::slurp(kOut);
    // A sanitizer's report lands on the daemon's standard error: the
    // controller gives it no sanitizer settings.
    EXPECT_FALSE(contains(qvtest::slurp(kOut), "Sanitizer")) << qvtest::slurp(kOut);
}

TEST_F(SampleRm, AFailingInitialisationThreadEndsTheLoopWithItsError) {
    add("--init-fail");
    const auto s = qvtest::start_short_lived("samplerm");
    pid = s.pid;
    ASSERT_TRUE(s.ok) << s.out;
    const std::string out = exitLine();
    EXPECT_TRUE(contains(out, "samplerm: error 0x18001 2645-000 ")) << out;
    EXPECT_TRUE(contains(out, "samplerm: exit 2")) << out;
}

TEST_F(SampleRm, ExitWithoutRestartIsNotRespawned) {
    add("--exit-no-restart 3", true);
    const auto s = qvtest::start_short_lived("samplerm");
    pid = s.pid;
    ASSERT_TRUE(s.ok) << s.out << qvtest::slurp(kOut);
    if (pid > 0) {
        EXPECT_TRUE(qvtest::eventually([&] { return gone(pid); }));
    }
    // A respawned daemon would be running again within the controller's
    // restart delay; it stays inoperative.
    usleep(3000000);
    const std::string status = run(qvtest::bin("subsysls") + " -s samplerm").out;
    EXPECT_TRUE(contains(status, "inoperative")) << status;
    EXPECT_EQ(std::string::npos, status.find("active")) << status;
}

TEST_F(SampleRm, LeftoversOfTheSameProgramAndUserAreKilledAtStartOthersStay) {
    // Three orphans of this executable and user, one of another executable
    // with the same command name, one of another user.
    std::vector<pid_t> planted;
    for (int i = 0; i < 3; ++i)
        planted.push_back(qvtest::start_orphan({qvtest::bin("samplerm"), "--park"}));
    ASSERT_EQ(0, qvtest::shell("mkdir -p /var/qv/other && cp " + qvtest::bin("samplerm") +
                               " /var/qv/other/samplerm")
                     .status);
    const pid_t otherExe = qvtest::start_orphan({"/var/qv/other/samplerm", "--park"});
    const pid_t otherUser =
        qvtest::start_orphan({"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups",
                              qvtest::bin("samplerm"), "--park"});
    for (pid_t p : planted) ASSERT_GT(p, 0);
    ASSERT_GT(otherExe, 0);
    ASSERT_GT(otherUser, 0);
    // The other user's process runs samplerm by now.
    ASSERT_TRUE(qvtest::eventually([&] {
        char exe[4096] = "";
        return readlink(("/proc/" + std::to_string(otherUser) + "/exe").c_str(), exe,
                        sizeof exe - 1) > 0 &&
               contains(exe, "samplerm");
    }));

    add("");
    start();
    ASSERT_TRUE(ctl.request("rm-wait-announce 1")) << ctl.error() << qvtest::slurp(kOut);
    for (pid_t p : planted) EXPECT_TRUE(qvtest::eventually([&] { return gone(p); })) << p;
    EXPECT_FALSE(gone(otherExe));
    EXPECT_FALSE(gone(otherUser));
    // Trace 898 lists the three.
    const std::string trace = run(qvtest::bin("ringdump") + " " + kLog + "/trace").out;
    const auto at = trace.find("_RMF id=0x00000382");
    ASSERT_NE(std::string::npos, at) << trace.substr(0, 4000);
    // The ids as the data block shows them: one 32-bit word each, in this
    // machine's byte order.
    const std::string block = trace.substr(at, trace.find(" _RMF", at + 10) - at);
    for (pid_t p : planted) {
        char word[16];
        const uint32_t v = uint32_t(p);
        snprintf(word, sizeof word, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
                 v >> 24);
        EXPECT_TRUE(contains(block, word)) << p << "\n" << block;
    }
    // Three words, no more (the text column shows bytes that happen to be
    // printable, so only the words are counted).
    EXPECT_TRUE(std::regex_search(block, std::regex("0x00000000:( [0-9a-f]{8}){3} +\\|")))
        << "three ids, no more\n"
        << block;
    kill(otherExe, SIGKILL);
    kill(otherUser, SIGKILL);
    EXPECT_TRUE(qvtest::eventually([&] { return gone(otherExe) && gone(otherUser); }));
}

TEST_F(SampleRm, ClassAttributesAreReadSetAllOrNothingAndNotifiedOnce) {
    add("");
    start();
    ASSERT_TRUE(ctl.request("rm-wait-announce 1")) << ctl.error() << qvtest::slurp(kOut);
    // Connected: the manager's first notification is in.
    ASSERT_TRUE(ctl.request("rm-wait-dump 2")) << ctl.error();
    const std::string& vu = kVersionFile;
    EXPECT_EQ("R 0x4002 final idx=0 t=1/0/0 [class=2 ok]", answer("bind-class"));
    // The errors as they are found, then the value.
    EXPECT_EQ("R 0x4013 final idx=0 t=2/2/0 [1:0=0 err=0x18004] [99:0=0 err=0x10006] [1:3=0 ok]",
              answer("get-class"));
    // All or nothing: the valid value is refused for the other's sake, and
    // nothing is recorded.
    const std::string before = qvtest::slurp(vu);
    EXPECT_EQ("R 0x4014 final idx=0 t=2/2/0 [1 err=0x18026] [0 err=0x10005]",
              answer("set-class-two"));
    EXPECT_EQ(before, qvtest::slurp(vu));
    EXPECT_EQ("R 0x4013 final idx=0 t=2/2/0 [1:3=0 ok]", answer("get-limit"));
    EXPECT_EQ("R 0x4014 final idx=0 t=2/2/0 [1 ok]", answer("set-class-limit"));
    EXPECT_NE(before, qvtest::slurp(vu));
    // Enabling answers the current value; the library itself refuses an id
    // already enabled, so the class is asked once.
    EXPECT_EQ(0u, answer("notify-limit").find("R 0x401e final idx=0 t=2/2/0 [1:3="));
    EXPECT_EQ("R 0x401e final idx=0 t=2/2/0 [1:0=0 err=0x10006]", answer("notify-limit"));
}

TEST_F(SampleRm, MonitoringTheDynamicCounterDeliversValuesUntilStopped) {
    add("");
    start();
    ASSERT_TRUE(ctl.request("rm-wait-announce 1")) << ctl.error() << qvtest::slurp(kOut);
    std::vector<std::string> lines;
    auto dump = [&](size_t n) {
        lines.clear();
        EXPECT_TRUE(ctl.request("rm-wait-dump " + std::to_string(n))) << ctl.error();
        EXPECT_TRUE(ctl.request("rm-dump " + std::to_string(n - 1), &lines)) << ctl.error();
        return lines.empty() ? std::string() : lines[0].substr(lines[0].find(' ', 5) + 1);
    };
    dump(2);  // the manager's hello
    ASSERT_TRUE(ctl.request("rm-run bind-class")) << ctl.error();
    EXPECT_EQ("R 0x4002 final idx=0 t=1/0/0 [class=2 ok]", dump(3));
    ASSERT_TRUE(ctl.request("rm-run bind-resource")) << ctl.error();
    EXPECT_EQ("R 0x400b final idx=0 t=2/2/0 [h=7 class=2 tok=0 ref=9 ok]", dump(4));
    ASSERT_TRUE(ctl.request("rm-run monitor-counter")) << ctl.error();
    const std::string started = dump(5);
    int cell = -1;
    ASSERT_EQ(1, sscanf(started.c_str(), "R 0x4020 final idx=0 t=3/2/0 [0 cell=%d fl=0 ok]", &cell))
        << started;
    auto value = [&] {
        std::vector<std::string> l;
        EXPECT_TRUE(ctl.request("rm-cell " + std::to_string(cell), &l)) << ctl.error();
        long long v = -1;
        if (!l.empty()) sscanf(l[0].c_str(), "cell %*d %lld", &v);
        return v;
    };
    // The monitor samples it every second: the cell climbs.
    const long long first = value();
    EXPECT_GE(first, 1);
    ASSERT_TRUE(qvtest::eventually([&] { return value() >= first + 2; })) << value();
    ASSERT_TRUE(ctl.request("rm-run stop-counter")) << ctl.error();
    EXPECT_EQ("R 0x4021 final idx=0 t=3/2/0 [0 ok]", dump(6));
    const long long stopped = value();
    usleep(2500000);
    EXPECT_EQ(stopped, value());
}

// Whether `got` reads as `want`, where "%" in `want` stands for any run of
// characters other than a blank or "]" (handles, tokens, data offsets).
bool like(const std::string& got, const std::string& want) {
    std::string re;
    for (char c : want)
        re += c == '%' ? std::string("[^ \\]]*")
                       : (std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c)
                                                                      : std::string("\\") + c);
    return std::regex_match(got, std::regex(re));
}

// The word after `key` in an answer line.
std::string word(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key);
    if (at == std::string::npos) return "";
    const auto from = at + 1 + key.size();
    return line.substr(from, line.find_first_of(" ]", from) - from);
}

TEST_F(SampleRm, ResourcesDefinedReadSetAndMatchedThroughTheHub) {
    add("");
    start();
    ASSERT_TRUE(ctl.request("rm-wait-announce 1")) << ctl.error() << qvtest::slurp(kOut);
    // Connected: the manager's first notification is in.
    ASSERT_TRUE(ctl.request("rm-wait-dump 2")) << ctl.error();
    ASSERT_EQ("R 0x4002 final idx=0 t=1/0/0 [class=2 ok]", answer("bind-class"));
    const std::string& vu = kVersionFile;

    // Each step: the group (made here when it has a command), the answers
    // (sorted: a notification and its request's answer may come in either
    // order), and whether the step records a change in the version file.
    struct Step {
        const char* what;
        std::string group, command;
        std::vector<std::string> want;
        bool records;
    };
    auto play = [&](const std::vector<Step>& steps, const std::string& rh, const std::string& tok) {
        for (const Step& s : steps) {
            SCOPED_TRACE(s.what);
            if (!s.command.empty()) {
                std::string c = s.command;
                for (auto [key, value] :
                     {std::pair<std::string, std::string>{"$RH", rh}, {"$TOK", tok}})
                    for (size_t at; (at = c.find(key)) != std::string::npos;)
                        c.replace(at, key.size(), value);
                ASSERT_TRUE(ctl.request("rm-group " + s.group + " " + c)) << ctl.error();
            }
            const std::string before = qvtest::slurp(vu);
            std::vector<std::string> got = answers(s.group, s.want.size());
            std::sort(got.begin(), got.end());
            std::string all;
            for (const std::string& g : got) all += g + "\n";
            ASSERT_EQ(s.want.size(), got.size()) << all;
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_TRUE(like(got[i], s.want[i])) << got[i] << "\nwanted " << s.want[i];
            EXPECT_EQ(s.records, before != qvtest::slurp(vu));
        }
    };

    // Defines: a new name answers its handle; a name taken gives 0x18024
    // and records nothing; a name holding a quote and "$" is stored as it
    // is and then counts as taken.
    const std::string defined = "R 0x400d final idx=0 t=2/2/0 [h=% rh=% ok]",
                      taken = "R 0x400d final idx=0 t=2/2/0 [h=% rh=% err=0x18024]";
    play({{"a", "define-a", "", {defined}, true}}, "", "");
    EXPECT_EQ(1, committedUpperWord(vu)) << "the first committed update";
    play({{"a again", "define-a", "", {taken}, false},
          {"a quote", "define-quote", "", {defined}, true},
          {"a quote again", "define-quote", "", {taken}, false},
          {"b with Value 15", "define-b", "", {defined}, true}},
         "", "");
    // The first define's answer, again, for its handle.
    std::vector<std::string> lines;
    ASSERT_TRUE(ctl.request("rm-dump 3", &lines)) << ctl.error();
    ASSERT_FALSE(lines.empty());
    const std::string rh = word(lines[0], "rh=");
    ASSERT_EQ(40u, rh.size()) << lines[0];

    // The resource "a" bound with the hub's reference 9.
    ASSERT_TRUE(ctl.request("rm-group bind-a 2/0/2/0 0x400b u32:1 hex:" + rh + " u32:9"))
        << ctl.error();
    const std::string bound = answer("bind-a");
    ASSERT_TRUE(like(bound, "R 0x400b final idx=0 t=2/2/0 [h=% class=2 tok=% ref=9 ok]")) << bound;
    const std::string tok = word(bound, "tok=");
    const std::string rcp = "3/0/2/" + tok + " ";

    // Gets, an all-or-nothing set, and the match set "Value > 10" (b is its
    // member) that a joins when its Value goes from 5 to 20 and leaves at 5
    // again, and that the new c joins at its define.
    play({{"NodeIDs twice and 99: the error first, then the value twice",
           "get-nodes",
           rcp + "0x4013 u32:3 u32:2 u32:2 u32:99",
           {"R 0x4013 final idx=0 t=3/2/% [99:0=0 err=0x10006] [2:16=% ok] [2:16=% ok]"},
           false},
          {"Value 20 and the read-only Serial 3",
           "set-two",
           rcp + "0x4014 u32:0 u32:0 u32:2 u32:0 u32:7 u32:2 u64:20 u32:6 u32:3 u64:3",
           {"R 0x4014 final idx=0 t=3/2/% [7 err=0x18026] [6 err=0x10005]"},
           false},
          {"Value and Serial as they were",
           "get-value",
           rcp + "0x4013 u32:2 u32:7 u32:6",
           {"R 0x4013 final idx=0 t=3/2/% [7:2=0 ok] [6:3=1 ok]"},
           false},
          {"Value 5",
           "set-5",
           rcp + "0x4014 u32:0 u32:0 u32:1 u32:0 u32:7 u32:2 u64:5",
           {"R 0x4014 final idx=0 t=3/2/% [7 ok]"},
           true},
          {"Value 5 read back",
           "get-value",
           "",
           {"R 0x4013 final idx=0 t=3/2/% [7:2=5 ok] [6:3=1 ok]"},
           false},
          {"the match set's members",
           "watch-over-10",
           "",
           {"R 0x4023 final idx=0 t=2/2/0 ok n=1"},
           false},
          {"Value 20: a joins the match set by an attribute change",
           "set-20",
           rcp + "0x4014 u32:0 u32:0 u32:1 u32:0 u32:7 u32:2 u64:20",
           {"N 0x2008 t=2/2 [4294967301:1]", "R 0x4014 final idx=0 t=3/2/% [7 ok]"},
           true},
          {"Value 5 again: a leaves the match set",
           "set-5",
           "",
           {"N 0x2008 t=2/2 [4294967301:0]", "R 0x4014 final idx=0 t=3/2/% [7 ok]"},
           true},
          {"c defined with Value 30: a new member",
           "define-c",
           "",
           {"N 0x2008 t=2/2 [4294967301:2]", defined},
           true}},
         rh, tok);
}

// The registry's tables on disk: each table's data files share a name.
std::string tablesOnDisk() {
    return qvtest::shell("ls /var/qv/IW/registry/local_tree/Data | cut -d. -f1-5 | sort -u").out;
}

// A stream of defines through the hub, samplerm killed with SIGKILL in the
// middle of one in each round and started again: every define answered
// without error is there after the restarts (the same name is refused as
// taken), the version file still opens, and no table or ".tmp" file of a
// cut-off update is left.
TEST_F(SampleRm, DefinesKilledAtRandomMomentsKeepEveryAnsweredOne) {
    add("");
    seen = 0;  // every connection's lines are read here
    std::mt19937 random(55);
    // The next dump line that starts with one of the prefixes (others are
    // passed over); empty after 30 s without one.
    auto next = [&](std::vector<std::string> prefixes) -> std::string {
        for (;;) {
            std::vector<std::string> lines;
            if (!ctl.request("rm-wait-dump " + std::to_string(seen + 1) + " 30000") ||
                !ctl.request("rm-dump " + std::to_string(seen), &lines) || lines.empty())
                return "";
            ++seen;
            const std::string line = lines[0].substr(lines[0].find(' ', 5) + 1);
            for (const std::string& p : prefixes)
                if (line.compare(0, p.size(), p) == 0) return line;
        }
    };
    // A define of Name `name` (at most six characters), sent now.
    auto define = [&](const std::string& name) {
        const std::string pad(2 * (8 - name.size() - 1), '0');
        EXPECT_TRUE(ctl.request(
            "rm-group d 2/0/2/0 0x400d u32:56 u32:8 u32:11 u32:0 u32:0xFFFFFFFF u32:0 u32:1 u32:0 "
            "u32:0 u32:8 u32:0 u32:8 str:" +
            name + " hex:" + pad))
            << ctl.error();
        EXPECT_TRUE(ctl.request("rm-run d")) << ctl.error();
    };
    const std::string ok = "R 0x400d final idx=0 t=2/2/0 [h=% rh=% ok]";
    auto serve = [&](int starts) {
        start();
        ASSERT_TRUE(ctl.request("rm-wait-announce " + std::to_string(starts)))
            << ctl.error() << qvtest::slurp(kOut);
        // The announcement is counted before the hub has connected: the
        // manager's first notification says it serves.
        ASSERT_NE("", next({"N 0x2002 "}));
        ASSERT_TRUE(ctl.request("rm-run bind-class")) << ctl.error();
        ASSERT_EQ("R 0x4002 final idx=0 t=1/0/0 [class=2 ok]", next({"R 0x4002 "}));
    };

    std::vector<std::string> answered;
    std::string tables;
    int made = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        serve(round + 1);
        for (int i = 1 + int(random() % 3); i > 0; --i) {
            const std::string name = "n" + std::to_string(made++);
            define(name);
            const std::string line = next({"R 0x400d "});
            ASSERT_TRUE(like(line, ok)) << line;
            answered.push_back(name);
        }
        if (round == 0) tables = tablesOnDisk();
        // One more, killed at some moment of its update.
        const std::string name = "n" + std::to_string(made++);
        define(name);
        usleep(useconds_t(random() % 40000));
        kill(pid, SIGKILL);
        // Its answer counts when it came before the connection closed.
        for (std::string line; (line = next({"R 0x400d ", "closed"})) != "closed";) {
            ASSERT_FALSE(line.empty()) << "the hub saw the connection close";
            if (like(line, ok)) answered.push_back(name);
        }
        ASSERT_TRUE(qvtest::eventually([&] { return gone(pid); }));
        ASSERT_TRUE(qvtest::eventually([&] {
            return contains(run(qvtest::bin("subsysls") + " -s samplerm").out, "inoperative");
        }));
    }
    serve(7);
    for (const std::string& name : answered) {
        define(name);
        EXPECT_TRUE(
            like(next({"R 0x400d "}), "R 0x400d final idx=0 t=2/2/0 [h=% rh=% err=0x18024]"))
            << name;
    }
    EXPECT_EQ(tables, tablesOnDisk()) << "no table of a cut-off update is left";
    // The version file parses (one that did not would have been rebuilt
    // with no versions) and counts at least one commit per answered define.
    EXPECT_GE(committedUpperWord(kVersionFile), (long long)answered.size());
    EXPECT_EQ("", qvtest::shell("find /var/qv/IW/registry -name '*.tmp'").out);
}

}  // namespace
