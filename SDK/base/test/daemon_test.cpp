// CDaemon end to end: a test daemon defined as a socket subsystem, started,
// traced and stopped by the subsystem controller through its commands.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "subsysctl/srcctl.h"
#include "telk_base/CDaemon.h"
#include "telk_base/CException.h"
#include "telk_test_util.h"

using telk_test::eventually;

namespace {

const std::string kBin = qvtest::short_program_dir(QV_BIN_DIR);
const std::string kName = "telkd";
const std::string kTop = "/var/qv/telk";
const std::string kRun = kTop + "/run", kLog = kTop + "/log", kNotes = kTop + "/notes";

std::string bin(const std::string& c) { return kBin + "/" + c; }

struct Result {
    int rc;
    std::string out;
};

// A shell command line with its standard error joined to its output.
Result run(const std::string& cmd) {
    qvtest::RunResult r = qvtest::shell(cmd, {.merge_stderr = true});
    return {r.status, r.out};
}

using qvtest::slurp;

bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string traceReport() { return run(bin("ringdump") + " " + kLog + "/trace").out; }

// A subsystem-defined request with data, as the controller passes it on.
int otherRequest(short code, const std::string& data) {
    struct {
        struct subreq req;
        char data[256];
    } packet;
    memset(&packet, 0, sizeof packet);
    packet.req.object = SRC_SUBSYSTEM;
    packet.req.action = code;
    strncpy(packet.req.objname, kName.c_str(), sizeof packet.req.objname - 1);
    memcpy(packet.data, data.c_str(), data.size() + 1);
    struct srcrep reply;
    short replen = sizeof reply;
    int cont = SRC_NEWREQUEST;
    int rc = srcsrqt("", kName.c_str(), 0, (short)(sizeof packet.req + data.size() + 1), &packet,
                     &replen, &reply, 0, &cont);
    return rc < 0 ? rc : reply.svrreply.rtncode;
}

class TelkDaemon : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
    }
    void SetUp() override {
        master = qvtest::start_controller();
        ASSERT_GT(master, 0);
        ASSERT_EQ(0, system(("rm -rf " + kTop + " && mkdir -p " + kRun + " " + kLog).c_str()));
    }
    void TearDown() override {
        if (alive(pid)) {
            kill(pid, SIGKILL);
            // Let the controller collect it before it is asked to end.
            eventually([&] { return !alive(pid); });
        }
        qvtest::stop_controller(master);
        system("rm -rf /etc/objrepos/*");
    }
    void add(const std::string& mode = "") {
        auto r = run(bin("subsysadd") + " -s " + kName + " -u 0 -o " + kTop + "/stdout -e " + kTop +
                     "/stdout -i /dev/null -p " + bin("telk_testd") + " -a '" + kRun + " " + kLog +
                     " " + kNotes + (mode.empty() ? "" : " " + mode) + "' -K");
        ASSERT_EQ(0, r.rc) << r.out;
    }
    void start() {
        auto r = run(bin("subsysstart") + " -I -s " + kName);
        pid = qvtest::started_pid(r.out);
        ASSERT_GT(pid, 0) << r.out;
        ASSERT_TRUE(eventually([] { return contains(slurp(kNotes), "init ok"); }))
            << slurp(kNotes) << slurp(kTop + "/stdout");
    }
    void refresh() {
        auto r = run(bin("refresh") + " -s " + kName);
        ASSERT_EQ(0, r.rc) << r.out;
        ASSERT_TRUE(eventually([&] { return count(slurp(kNotes), "refresh") == ++refreshes; }));
    }
    int pid = -1;
    pid_t master = -1;
    size_t refreshes = 0;
};

}  // namespace

TEST_F(TelkDaemon, StartedTracedAndStoppedByTheController) {
    add();
    start();
    EXPECT_TRUE(contains(slurp(kNotes), "cwd=" + kRun)) << slurp(kNotes);
    EXPECT_TRUE(contains(slurp(kNotes), "init ok pid=" + std::to_string(pid)));

    // The trace file in the log directory shows both components.
    std::string report = traceReport();
    EXPECT_TRUE(contains(report, "_SDK id=0x00000007")) << report;  // initialised
    EXPECT_TRUE(contains(report, "_TST id=0x000001f4")) << report;

    // The detail trace point needs more than the plain specification gives.
    refresh();
    EXPECT_EQ(0u, count(traceReport(), "_TST id=0x000001f5"));
    // Trace on, long: the detailed specification applies.
    auto r = run(bin("subsystraceon") + " -l -s " + kName);
    ASSERT_EQ(0, r.rc) << r.out;
    EXPECT_TRUE(eventually([] { return contains(traceReport(), "_SDK id=0x0000000d"); }));
    refresh();
    EXPECT_EQ(1u, count(traceReport(), "_TST id=0x000001f5"));
    // A detailed specification sent as request 1001 takes effect.
    EXPECT_EQ(0, otherRequest(telk_base::kRequestTraceDetail, "_TST:*=0"));
    refresh();
    EXPECT_EQ(1u, count(traceReport(), "_TST id=0x000001f5"));
    EXPECT_EQ(0, otherRequest(telk_base::kRequestTraceDetail, "_TST:Detail=5"));
    refresh();
    EXPECT_EQ(2u, count(traceReport(), "_TST id=0x000001f5"));
    // Other codes are answered and change nothing.
    EXPECT_EQ(0, otherRequest(1003, "ignored"));
    EXPECT_EQ(0, otherRequest(telk_base::kRequestDebugControl, "on"));
    EXPECT_TRUE(eventually([] { return contains(slurp(kNotes), "debugControl on"); }));

    // A normal stop ends the daemon with status 0.
    r = run(bin("subsyshalt") + " -s " + kName);
    EXPECT_EQ(0, r.rc) << r.out;
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << slurp(kNotes);
    std::string notes = slurp(kNotes);
    EXPECT_TRUE(contains(notes, "stopNormal\nhandleSRC rc=0 errno=0\nexit 0\n")) << notes;
    // Nothing went to its standard error (sanitizer reports included).
    EXPECT_EQ("", slurp(kTop + "/stdout"));
}

TEST_F(TelkDaemon, IgnoreStopFlagKeepsItRunning) {
    add("ignore");
    start();
    auto r = run(bin("subsyshalt") + " -s " + kName);
    EXPECT_EQ(0, r.rc) << r.out;
    ASSERT_TRUE(eventually([] { return contains(slurp(kNotes), "stopNormal"); }));
    // It still serves requests after the stop, so its loop went on.
    refresh();
    EXPECT_TRUE(alive(pid));
    EXPECT_FALSE(contains(slurp(kNotes), "handleSRC rc="));
}

TEST_F(TelkDaemon, SubsyshaltOfASubsystemThatIsNotRunning) {
    add();
    telk_base::CDaemon daemon;
    EXPECT_EQ(0, daemon.subsyshalt(kName.c_str()));
    // And of a running one: the controller is asked to stop it.
    start();
    EXPECT_EQ(0, daemon.subsyshalt(kName.c_str()));
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << slurp(kNotes);
}

TEST_F(TelkDaemon, StartedWithoutTheControllerTimesOut) {
    // Started from a shell: the daemon moves into a child of its own and
    // keeps tracing there; with no requests handleSRC(2 s) returns ETIME.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(
        0,
        system(
            (bin("telk_testd") + " " + kRun + " " + kLog + " " + kNotes + " '' 2000000").c_str()));
    ASSERT_TRUE(eventually([] { return contains(slurp(kNotes), "handleSRC"); }, 10));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 1.9);
    EXPECT_TRUE(contains(slurp(kNotes), "handleSRC rc=-1 errno=" + std::to_string(ETIME)));
    EXPECT_TRUE(contains(traceReport(), "_TST id=0x000001f4")) << traceReport();
}

TEST_F(TelkDaemon, SigtermInAnotherThreadEndsTheLoop) {
    ASSERT_EQ(
        0,
        system((bin("telk_testd") + " " + kRun + " " + kLog + " " + kNotes + " selfterm").c_str()));
    ASSERT_TRUE(eventually([] { return contains(slurp(kNotes), "exit"); }, 10)) << slurp(kNotes);
    EXPECT_TRUE(contains(slurp(kNotes), "handleSRC rc=0 errno=0\nexit 0\n")) << slurp(kNotes);
}

TEST_F(TelkDaemon, SavesTheCoreAndTraceOfThePreviousRun) {
    // A crashed earlier run left a core and its trace: they become pair 0.
    ASSERT_EQ(
        0,
        system(
            (bin("telk_testd") + " " + kRun + " " + kLog + " " + kNotes + " '' 100000").c_str()));
    ASSERT_TRUE(eventually([] { return contains(slurp(kNotes), "exit"); }, 10));
    std::ofstream(kRun + "/core") << "core of the previous run";
    ASSERT_EQ(
        0,
        system(
            (bin("telk_testd") + " " + kRun + " " + kLog + " " + kNotes + " '' 100000").c_str()));
    ASSERT_TRUE(eventually([] { return count(slurp(kNotes), "exit") == 2; }, 10));
    EXPECT_EQ("core of the previous run", slurp(kRun + "/core.0"));
    struct stat st;
    EXPECT_EQ(0, stat((kLog + "/trace.0").c_str(), &st));
    EXPECT_EQ(0, stat((kLog + "/trace").c_str(), &st));
}

TEST(TelkDaemonInit, FailuresBeforeDaemonising) {
    telk_base::CDaemon daemon;
    EXPECT_THROW(daemon.init("/nonexistent/run", "/tmp", 65536, 1 << 20, "", ""),
                 telk_base::CNoRuntimeDir);
    EXPECT_THROW(daemon.handleSRC(0), telk_base::CException);
    // A log directory of 4089 characters leaves no room for "/trace".
    std::string dir = "/tmp/l";
    while (dir.size() < 4089) {
        std::string part = "/" + std::string(std::min<size_t>(200, 4089 - dir.size() - 1), 'd');
        if (dir.size() + part.size() > 4089) break;
        dir += part;
        mkdir(dir.c_str(), 0755);
    }
    while (dir.size() < 4089) {
        dir += "x";
    }
    ASSERT_EQ(4089u, dir.size());
    ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
    EXPECT_THROW(daemon.init("/tmp", dir.c_str(), 65536, 1 << 20, "", ""), telk_base::CPathTooLong);
    EXPECT_THROW(daemon.switchDirectories("/tmp", "/nonexistent"), telk_base::CInvalidParameter);
}
