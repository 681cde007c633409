// The test-support library: a program's output and status, the deadlines,
// and the waits.
#include "qvtest/testsupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "qvtest/controller.h"

using namespace std::chrono_literals;

namespace {

TEST(TestSupportRun, CollectsStreamsStatusAndEnvironment) {
    setenv("QVTEST_GONE", "x", 1);
    auto r = qvtest::run(
        {"/bin/sh", "-c", "echo out; echo err >&2; echo $QVTEST_SET${QVTEST_GONE-unset}; exit 3"},
        {"QVTEST_SET=set-", "QVTEST_GONE"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\nset-unset\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timed_out);
    // The caller's own environment is left as it was.
    EXPECT_STREQ(getenv("QVTEST_GONE"), "x");

    auto merged = qvtest::shell("echo a; echo b >&2; cat; pwd",
                                {.input = "typed\n", .cwd = "/", .merge_stderr = true});
    EXPECT_EQ(merged.status, 0);
    EXPECT_EQ(merged.out, "a\nb\ntyped\n/\n");

    EXPECT_EQ(qvtest::run({"/nonexistent/program"}).status, 127);
    EXPECT_EQ(qvtest::run({"seen-as", "-c", "echo $0"}, {}, {.program = "/bin/sh"}).out,
              "seen-as\n");
    EXPECT_EQ(qvtest::shell("kill -TERM $$").status, 128 + SIGTERM);
}

TEST(TestSupportRun, KillsAtTheDeadlineAndIsNotHeldByBackgroundProcesses) {
    auto start = std::chrono::steady_clock::now();
    auto r = qvtest::shell("echo started; exec sleep 60", {.deadline = 200ms});
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(r.out, "started\n");

    // A process left behind keeps the output open; the call returns anyway.
    r = qvtest::shell("sleep 60 & echo $!");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    kill(std::stoi(r.out), SIGKILL);
}

TEST(TestSupportOrphan, TheProgramRunsOutsideOurChildren) {
    pid_t pid = qvtest::start_orphan({"sleep", "60"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);
    // Not our child: there is no child of ours to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    kill(pid, SIGKILL);
}

// Both streams are appended to the log, after what it held; the child is
// ours to reap, and a program that cannot run ends with 127.
TEST(TestSupportLogged, AppendsBothStreamsAndIsOurChild) {
    char path[] = "/tmp/qvtest-logged.XXXXXX";
    close(mkstemp(path));
    std::ofstream(path) << "before\n";
    int status = 0;
    const pid_t pid = qvtest::start_logged({"sh", "-c", "echo out; echo err >&2; exit 4"}, path);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(qvtest::read_lines(path), (std::vector<std::string>{"before", "out", "err"}));

    const pid_t missing = qvtest::start_logged({"/nonexistent/program"}, path);
    ASSERT_GT(missing, 0);
    ASSERT_EQ(waitpid(missing, &status, 0), missing);
    EXPECT_EQ(WEXITSTATUS(status), 127);
    EXPECT_EQ(qvtest::start_logged({"true"}, "/nonexistent/dir/log"), -1);
    EXPECT_EQ(qvtest::start_logged({}, path), -1);
    unlink(path);
}

TEST(TestSupportFiles, SlurpLinesAndWaitText) {
    char path[] = "/tmp/qvtest-file.XXXXXX";
    close(mkstemp(path));
    EXPECT_EQ(qvtest::slurp("/nonexistent"), "");
    std::ofstream(path) << "one\n\ntwo\nthree";
    EXPECT_EQ(qvtest::read_lines(path), (std::vector<std::string>{"one", "", "two", "three"}));
    EXPECT_EQ(qvtest::slurp_bytes(path).size(), 14u);

    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        std::ofstream(path, std::ios::app) << " ready\n";
    });
    EXPECT_TRUE(qvtest::wait_text(path, "three ready"));
    writer.join();
    EXPECT_FALSE(qvtest::wait_text(path, "never", 100ms));
    unlink(path);
}

TEST(TestSupportFiles, SanitizerReportsAreFound) {
    char path[] = "/tmp/qvtest-report.XXXXXX";
    close(mkstemp(path));
    const struct {
        const char* content;
        bool report;
    } cases[] = {
        {"", false},
        {"started\nruntime error\nstopped\n", false},  // a word of the program's own
        {"==12==ERROR: AddressSanitizer: heap-use-after-free\n", true},
        {"WARNING: ThreadSanitizer: data race\n", true},
        {"x.cpp:3:5: runtime error: signed integer overflow\n", true},
    };
    for (const auto& c : cases) {
        std::ofstream(path) << c.content;
        EXPECT_EQ(c.report ? c.content : "", qvtest::sanitizer_report(path)) << c.content;
    }
    EXPECT_EQ("", qvtest::sanitizer_report("/nonexistent"));
    unlink(path);
}

TEST(TestSupportFiles, PreloadAsanOptionsKeepOurs) {
    const char* saved = std::getenv("ASAN_OPTIONS");
    const std::string kept = saved != nullptr ? saved : "";
    const struct {
        const char* ours;  // nullptr: unset
        const char* expected;
    } cases[] = {
        {nullptr, "verify_asan_link_order=0"},
        {"", "verify_asan_link_order=0"},
        {"detect_leaks=0", "detect_leaks=0:verify_asan_link_order=0"},
    };
    for (const auto& c : cases) {
        if (c.ours != nullptr)
            setenv("ASAN_OPTIONS", c.ours, 1);
        else
            unsetenv("ASAN_OPTIONS");
        EXPECT_EQ(c.expected, qvtest::asan_options_for_preload());
    }
    if (saved != nullptr)
        setenv("ASAN_OPTIONS", kept.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

TEST(TestSupportWait, EventuallyAndPorts) {
    int calls = 0;
    EXPECT_TRUE(qvtest::eventually([&] { return ++calls == 3; }));
    EXPECT_FALSE(qvtest::eventually([] { return false; }, 50ms));

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);
    EXPECT_FALSE(qvtest::port_accepts(port));
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        listen(fd, 4);
    });
    EXPECT_TRUE(qvtest::wait_port(port));
    later.join();
    close(fd);
}

TEST(TestSupportWait, NodelayIsReadAtEitherEndInAnyProcess) {
    const int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lst, 1), 0);
    socklen_t len = sizeof a;
    getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);
    const int client = qvtest::connect_local(port);
    ASSERT_GE(client, 0);
    const int served = accept(lst, nullptr, nullptr);
    ASSERT_GE(served, 0);
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The listener has no peer and is not counted.
    EXPECT_EQ(qvtest::tcp_nodelay(0, port, 0), std::vector<bool>{false});
    EXPECT_EQ(qvtest::tcp_nodelay(0, 0, port), std::vector<bool>{true});
    EXPECT_TRUE(qvtest::tcp_nodelay(0, port + 1, 0).empty());

    // A child holding copies of both ends is looked at from outside.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const pid_t child = fork();
    if (child == 0) {
        char c;
        close(gate[1]);
        while (read(gate[0], &c, 1) < 0) {
        }
        _exit(0);
    }
    close(gate[0]);
    EXPECT_EQ(qvtest::tcp_nodelay(child, port, 0), std::vector<bool>{false});
    EXPECT_EQ(qvtest::tcp_nodelay(child, 0, port), std::vector<bool>{true});
    close(gate[1]);
    waitpid(child, nullptr, 0);
    close(client);
    close(served);
    close(lst);
}

// The helpers that write the host's fixed paths refuse outside a sandbox, so
// a sandbox test run by hand leaves the host as it was.
TEST(TestSupportController, FixedPathHelpersRefuseOutsideTheSandbox) {
    const char* was = std::getenv("QV_SANDBOX");
    const std::string kept = was != nullptr ? was : "";
    unsetenv("QV_SANDBOX");
    EXPECT_FALSE(qvtest::install_subsyswatch());
    EXPECT_FALSE(qvtest::start_syslog());
    EXPECT_EQ(-1, qvtest::start_controller());
    if (was != nullptr) setenv("QV_SANDBOX", kept.c_str(), 1);
}

// A sandbox test program run by hand outside the sandbox stops before its
// first case, with a line that says where it runs; in the sandbox (as its
// environment says) its cases run.
TEST(TestSupportController, SandboxProgramsRunNoCaseOutsideTheSandbox) {
    char dir[] = "/tmp/qvguardXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string mark = std::string(dir) + "/ran";
    qvtest::RunResult r = qvtest::run({QV_GUARD_PROBE}, {"QV_SANDBOX", "QV_PROBE_MARK=" + mark});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("runs only in the sandbox: tools/sandbox ")) << r.err;
    EXPECT_NE(0, access(mark.c_str(), F_OK)) << "no case ran";
    r = qvtest::run({QV_GUARD_PROBE}, {"QV_SANDBOX=1", "QV_PROBE_MARK=" + mark});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(0, access(mark.c_str(), F_OK)) << "its case ran";
    unlink(mark.c_str());
    rmdir(dir);
}

}  // namespace
