// Options, daemonising and the single-instance lock, run through a program
// that starts like the daemon (lock claimed before its log opens).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_test_util.h"
#include "vnm_comm.h"

namespace {

// The tests start this separate program because locking and detaching act on a whole process,
// which must not be the test runner itself.
const std::string PROBE = std::string(QV_BIN_DIR) + "/vnm_options_probe";
const char* const LOG = "/var/vyt/log/VNM_Comm.log";
const char* const LOCK = "/var/vyt/log/vnmlock.lck";

struct ProbeRun {
    int status = -1;
    std::string out, err;
};

// Runs the probe with args to its end; PROBE_HOLD in env keeps it running.
ProbeRun run(const std::string& args, const std::string& env = "") {
    // The variables stand in front of the program's path, so they apply to this one run.
    qvtest::RunResult r = qvtest::shell(env + " " + PROBE + " " + args);
    return {r.status, r.out, r.err};
}

// Starts a probe that stays alive holding the lock. exec keeps the process id and -t does not
// detach, so the returned pid is the one the lock file must show. The caller has to stop and reap
// it.
pid_t start_holder() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("PROBE_HOLD", "1", 1);
        int fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, 1);
        ::execl(PROBE.c_str(), PROBE.c_str(), "-t", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

using qvtest::wait_text;

std::string pid_text(pid_t pid) {
    // The pid is right-aligned in five places: 1234 is written with one extra blank before it.
    char buf[64];
    std::snprintf(buf, sizeof buf, "fabricd pid = %5d", static_cast<int>(pid));
    return buf;
}

// Removes the log, its .old copy and the lock file before each test, so that text found later, or
// a .old file, can only come from that test's own runs.
struct Options : ::testing::Test {
    void SetUp() override {
        ::unlink(LOG);
        ::unlink((std::string(LOG) + ".old").c_str());
        ::unlink(LOCK);
    }
};

}  // namespace

TEST_F(Options, FlagsFromTheCommandLine) {
    // Seven letters behind one dash change seven flags. In the third row the bare word does not
    // stop the parsing, so -t still sets trace=1, and the unknown letter in the last row leaves
    // the defaults in place.
    struct Case {
        const char* args;
        const char* flags;
    } cases[] = {
        {"", "frame=1 commonly=0 daemon=0 tod=1 mpreset=0 register=1 scratch=0 trace=0 swrecov=0"},
        {"-bcemrsx",
         "frame=0 commonly=1 daemon=0 tod=0 mpreset=1 register=0 scratch=1 trace=0 swrecov=1"},
        {"-b word -t",
         "frame=0 commonly=0 daemon=0 tod=1 mpreset=0 register=1 scratch=0 trace=1 swrecov=0"},
        {"-l -q",
         "frame=1 commonly=0 daemon=0 tod=1 mpreset=0 register=1 scratch=0 trace=0 swrecov=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ProbeRun r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("flags ") + c.flags), std::string::npos) << r.out;
    }
    // The last run: the unknown letter is logged, and the version line ends
    // with the command line, each word followed by a blank.
    std::string log = slurp(LOG);
    EXPECT_NE(log.find("Unknown option added to command line"), std::string::npos);
    std::regex version(
        R"(LOG: \d\d:\d\d:\d\d fabricd - development release build date [A-Z][a-z][a-z] [ 1-3]\d \d{4} \d\d:\d\d:\d\d startup options .*vnm_options_probe -l -q \n)");
    EXPECT_TRUE(std::regex_search(log, version)) << log;
    // Fails only if the log opens with this text.
    EXPECT_NE(log.find("LOG: Daemonize"), 0u);
    EXPECT_NE(log.find("fabricd daemon operation started with file lockout"), std::string::npos);
}

TEST_F(Options, VersionStopsBeforeLaterLetters) {
    ProbeRun r = run("-v -d");
    EXPECT_EQ(r.status, 0);
    // No flags line means that the program ended at -v, before reporting its settings or acting on
    // -d.
    EXPECT_EQ(r.out.find("flags"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex(
            R"(^LOG: \d\d:\d\d:\d\d fabricd - development release build date .* startup options .*vnm_options_probe -v -d \n)")))
        << r.out;
    std::string log = slurp(LOG);
    EXPECT_EQ(log.find("Daemonize option selected"), std::string::npos);
    EXPECT_EQ(log.find("file lockout"), std::string::npos);
}

TEST_F(Options, SecondInstanceLeavesTheFirstAlone) {
    pid_t first = start_holder();
    ASSERT_TRUE(wait_text(LOCK, pid_text(first)));
    ASSERT_TRUE(wait_text(LOG, "file lockout"));
    // Taken only after both waits, when the first instance has written its start-up lines; an
    // earlier copy could differ through the first one's own writing.
    std::string log_before = slurp(LOG);
    std::string lock_before = slurp(LOCK);

    ProbeRun second = run("-t");
    EXPECT_EQ(second.status, 1);
    // The group (.|\n)* spans line breaks, which a plain dot does not match, so the two messages
    // may be lines apart but must come in this order.
    std::regex order(
        R"(Another instance of fabricd running! fabricd halted(.|\n)*Multiple fabricds not allowed! fabricd halted)");
    EXPECT_TRUE(std::regex_search(second.err, order)) << second.err;
    EXPECT_EQ(slurp(LOG), log_before);
    EXPECT_EQ(slurp(LOCK), lock_before);
    struct stat st;
    EXPECT_NE(::stat((std::string(LOG) + ".old").c_str(), &st), 0)
        << "the running daemon's log was moved aside";

    ::kill(first, SIGTERM);
    // The waitpid below matters: kill only sends the signal, and the next start may run only once
    // the first process has really ended.
    int status = 0;
    ::waitpid(first, &status, 0);
    // Once the first has gone, a new start takes the lock.
    EXPECT_EQ(run("").status, 0);
}

TEST_F(Options, DaemonChildHoldsTheLockAlone) {
    {
        // Longer than the pid line, so a write that did not truncate the file would leave a tail
        // and fail the full match below.
        std::ofstream old(LOCK);
        old << "an older and much longer content of the lock file";
    }
    ProbeRun r = run("-d", "PROBE_HOLD=1");
    EXPECT_EQ(r.status, 0);  // the parent, at once
    // The lock file names the child, and nothing of the older text is left.
    std::string text;
    // The parent may return before the child has written its pid, so the file is polled, 500 times
    // at 10 ms or about 5 s.
    for (int i = 0; i < 500 && text.find("fabricd pid = ") != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = slurp(LOCK);
        if (text.find("an older") == 0) text.clear();
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(fabricd pid = ( *)(\d+))"))) << text;
    // Blanks and digits together fill the five places, as 1 + 4 do for pid 1234.
    EXPECT_EQ(m[1].length() + m[2].length(), 5);
    pid_t child = std::stoi(m[2]);
    // Signal 0 delivers nothing and only tells whether the process exists.
    EXPECT_EQ(::kill(child, 0), 0);
    EXPECT_EQ(run("").status, 1);
    ::kill(child, SIGTERM);
    // The child was started by the probe, not by this process, so waitpid cannot be used; its end
    // is polled for up to about 2 s.
    for (int i = 0; i < 200 && ::kill(child, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(QuitHandler, OnlyInterruptQuitAndTerminateSetTheFlag) {
    struct Case {
        int sig;
        int flag;
    } cases[] = {{SIGHUP, 0}, {SIGUSR1, 0}, {SIGINT, 1}, {SIGQUIT, 1}, {SIGTERM, 1}};
    for (const Case& c : cases) {
        // Cleared for each signal, or a flag set by one case would carry over to the next.
        quitvnmd = 0;
        quit_handler(c.sig);
        EXPECT_EQ(quitvnmd, c.flag) << c.sig;
    }
    // The flag is global, so it is put back for whatever else runs in this process.
    quitvnmd = 0;
}
