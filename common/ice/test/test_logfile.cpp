// The rotating log file's edge cases, as one table of cases each run on a
// fresh path of its own, and a log that holds its lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <regex>
#include <string>

#include "daemon_fixture.h"
#include "ice/logfile.h"
#include "jotter/traceit.h"
#include "qvtest/testsupport.h"

namespace {

using qvtest::slurp;

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

const std::regex kTimeLine(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\n)");
constexpr size_t kTimeLen = 18;

// A path of exactly n characters under /tmp.
std::string path_of_length(size_t n) {
    std::string p = "/tmp/";
    p += std::string(n - p.size() - 4, 'p');
    return p + ".log";
}

void fresh(const std::string& path) {
    ::unlink(path.c_str());
    ::unlink((path + ".old").c_str());
}

// Runs fn in a child that the alarm ends if fn blocks: fn's own status, or
// 128 + the signal.
int in_child(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);
        ::_exit(fn());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(LogFile, EdgeCases) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> run;
    };
    const Case cases[] = {
        {"rotates when checked at exactly the limit",
         [](const std::string& path) {
             LogFile log(path.c_str());
             log.setByteLimit(1000);
             log << std::string(1000 - kTimeLen - 2, 'x') << std::endl;  // 999 bytes
             log.checkLogSize();
             EXPECT_FALSE(exists(path + ".old")) << "rotated at limit - 1";
             log << 'y' << std::flush;  // 1000 bytes
             log.checkLogSize();
             ASSERT_TRUE(exists(path + ".old"));
             EXPECT_EQ(slurp(path + ".old").size(), 1000u);
             EXPECT_EQ(slurp(path), "");
         }},
        {"a limit of 0 or below rotates even an empty file",
         [](const std::string& path) {
             for (int limit : {0, -5}) {
                 LogFile log(path.c_str());
                 log.setByteLimit(limit);
                 log.checkLogSize();  // the time line only
                 EXPECT_TRUE(std::regex_match(slurp(path + ".old"), kTimeLine));
                 log.checkLogSize();  // an empty file
                 EXPECT_EQ(slurp(path + ".old"), "");
                 EXPECT_EQ(slurp(path), "");
             }
         }},
        {"the first file starts with the time, a rotated one without it",
         [](const std::string& path) {
             { std::ofstream(path) << "previous run\n"; }
             { std::ofstream(path + ".old") << "older run\n"; }
             LogFile log(path.c_str());
             EXPECT_EQ(slurp(path + ".old"), "previous run\n");
             log << "one" << std::endl;
             std::string first = slurp(path);
             EXPECT_TRUE(std::regex_match(first.substr(0, kTimeLen), kTimeLine)) << first;
             EXPECT_EQ(first.substr(kTimeLen), "one\n");
             log.setByteLimit(1);
             log.checkLogSize();
             log << "two" << std::endl;
             EXPECT_EQ(slurp(path), "two\n");
         }},
        {"a last line a kill cut short is ended in the file moved aside",
         [](const std::string& path) {
             for (const std::string before : {"previous run\nhalf a li", "no line end", ""}) {
                 { std::ofstream(path) << before; }
                 LogFile log(path.c_str());
                 EXPECT_EQ(slurp(path + ".old"), before.empty() ? "" : before + "\n") << before;
                 EXPECT_TRUE(std::regex_match(slurp(path), kTimeLine));
             }
         }},
        {"a rotation resets the stream's format",
         [](const std::string& path) {
             LogFile log(path.c_str());
             log << std::hex << std::setfill('0') << std::setprecision(2);
             log.setByteLimit(0);
             log.checkLogSize();
             log << 255 << ' ' << std::setw(4) << 7 << ' ' << 3.14159265 << std::endl;
             EXPECT_EQ(slurp(path), "255    7 3.14159\n");
         }},
        {"the enabling flag false creates nothing and never rotates",
         [](const std::string& path) {
             { std::ofstream(path) << "kept\n"; }
             LogFile log(path.c_str(), false);
             log << "lost" << std::endl;
             log.setByteLimit(0);
             EXPECT_EQ(log.checkLogSize(), 0);
             EXPECT_FALSE(log.is_open());
             EXPECT_EQ(slurp(path), "kept\n");
             EXPECT_FALSE(exists(path + ".old"));
             // openLogFile opens it later, rotation still off.
             log.openLogFile(path.c_str());
             EXPECT_TRUE(log.is_open());
             EXPECT_EQ(log.byteLimit(), LogFile::DEFAULT_BYTE_LIMIT);
             log.setByteLimit(0);
             log.checkLogSize();
             EXPECT_EQ(slurp(path + ".old"), "kept\n");
         }},
        {"an unwritable directory stays silent",
         [](const std::string&) {
             LogFile log("/nonexistent-dir/x.log");
             log << "lost" << std::endl;
             log.setByteLimit(0);
             EXPECT_EQ(log.checkLogSize(), 0);
             EXPECT_FALSE(log.is_open());
             EXPECT_FALSE(exists("/nonexistent-dir"));
         }},
        {"a path of 123 characters is kept, one of 124 refused",
         [](const std::string&) {
             const std::string ok = path_of_length(123);
             const std::string too_long = path_of_length(124);
             fresh(ok);
             fresh(too_long);
             {
                 LogFile kept(ok.c_str());
                 EXPECT_TRUE(kept.is_open());
                 EXPECT_EQ(std::string(kept.oldPath()), ok + ".old");
             }
             EXPECT_TRUE(exists(ok));
             LogFile refused(too_long.c_str());
             refused << "lost" << std::endl;
             refused.setByteLimit(0);
             refused.checkLogSize();
             EXPECT_FALSE(refused.is_open());
             EXPECT_FALSE(exists(too_long));
             EXPECT_FALSE(exists(too_long.substr(0, 123)));
             EXPECT_STREQ(refused.path(), "");
         }},
        {"a pipe at the path is moved aside, not waited on",
         [](const std::string& path) {
             ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
             EXPECT_EQ(in_child([&] {
                           LogFile log(path.c_str());
                           log << "one" << std::endl;
                           return log.is_open() ? 0 : 1;
                       }),
                       0);
             struct stat st {};
             ASSERT_EQ(::stat((path + ".old").c_str(), &st), 0);
             EXPECT_TRUE(S_ISFIFO(st.st_mode));
             EXPECT_EQ(slurp(path).substr(kTimeLen), "one\n");
             // One left in place (it could not be moved) is not opened.
             std::ofstream out;
             EXPECT_EQ(in_child([&] { return open_fresh(out, path + ".old") ? 0 : 1; }), 1);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/tmp/logfile_edge_" + std::to_string(n++) + ".log";
        fresh(path);
        c.run(path);
    }
}

// The refusal of a path too long is traced under the source's file name
// alone: an installed library carries no path of the machine it was built on
// into the trace.
TEST(LogFile, ATooLongPathsRefusalIsTracedUnderTheSourcesOwnName) {
    ::unlink(qvtest::kTraceFile);
    qvtest::Jotterd daemon;
    // A refusal traced earlier in this process, with no daemon to take it,
    // paused the connection attempts: the record waits for the pause's end.
    ASSERT_TRUE(qvtest::eventually([] { return !Traceit::connect_paused(); }));
    const std::string too_long = path_of_length(124);
    fresh(too_long);
    LogFile refused(too_long.c_str());
    EXPECT_FALSE(refused.is_open());
    // The header's two lines, then the record.
    const auto lines = qvtest::wait_lines(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(" localhost 0 LogFile logfile.cpp 1 "), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("\"LogFile: path longer than 123 characters refused: "),
              std::string::npos)
        << lines[2];
}

#if defined(__SANITIZE_ADDRESS__)
// The leak checker that runs at exit cannot stop a forked child's threads as
// it lists them: the child still lists its parent's flushing thread, and
// reports it ("Running thread ... was not suspended").  A child of these
// tests that ends normally therefore leaves, once its own exit handlers have
// run, before that check: this handler, registered before any test runs,
// comes after every handler a test registers, and before the checker's
// (with status 0, the one such a child ends with).
const pid_t g_test_process = ::getpid();
[[maybe_unused]] const int g_child_leaves_unchecked = std::atexit([] {
    if (::getpid() != g_test_process) ::_exit(0);
});
#endif

// ThreadSanitizer does not let a child of a threaded process start threads,
// and a child that holds lines starts the flushing thread.
#if defined(__SANITIZE_THREAD__)
#define SKIP_FORKED_WRITERS() GTEST_SKIP() << "no threads in a forked child under ThreadSanitizer"
#else
#define SKIP_FORKED_WRITERS() (void)0
#endif

// Held lines: what reaches the file, and when.
TEST(LogFileHeld, LinesReachTheFileWholeAndInOrder) {
    const std::string path = "/tmp/logfile_held.log";
    fresh(path);
    LogFile log(path.c_str());
    log.holdLines();
    const size_t start = slurp(path).size();  // the time line, written before holding
    log << "one " << 1 << std::endl;
    log << "two" << std::flush;
    EXPECT_EQ(slurp(path).size(), start) << "a line end wrote at once";
    log.writeHeld();
    EXPECT_EQ(slurp(path).substr(start), "one 1\ntwo");
    log << " ended" << std::endl << "three\nfour";
    // Nobody writes again: the flushing thread must, whole lines only.
    EXPECT_TRUE(qvtest::eventually(
        [&] { return slurp(path).substr(start) == "one 1\ntwo ended\nthree\n"; }));
    log << std::endl;
    EXPECT_EQ(log.bytesWritten(), static_cast<long long>(start) + 27);

    // Rotation cuts after the same byte as without holding.
    log.setByteLimit(200);
    const std::string line(99, 'x');
    log << line << std::endl;
    log.checkLogSize();
    EXPECT_FALSE(exists(path + ".old"));
    log << line << std::endl;
    log.checkLogSize();
    ASSERT_TRUE(exists(path + ".old"));
    EXPECT_EQ(slurp(path + ".old").substr(start),
              "one 1\ntwo ended\nthree\nfour\n" + line + "\n" + line + "\n");
    log << "after" << std::endl;
    log.writeHeld();
    EXPECT_EQ(slurp(path), "after\n");
}

// A child that ends normally writes none of its parent's held lines again,
// nor the line its parent has half written.
TEST(LogFileHeld, AForkWritesHeldLinesOnce) {
    SKIP_FORKED_WRITERS();
    const std::string path = "/tmp/logfile_fork.log";
    fresh(path);
    LogFile log(path.c_str());
    log.holdLines();
    const size_t start = slurp(path).size();
    log << "parent" << std::endl << "par";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        log << "child" << std::endl;
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    log << "ent" << std::endl;
    log.writeHeld();
    EXPECT_EQ(slurp(path).substr(start), "parent\nchild\nparent\n");
}

// A program that stops the flushing thread before it forks (to go on as a
// daemon) forks a process of one thread: the child's held lines are written
// by a flusher of its own, and the parent's start one again.  Also run under
// ThreadSanitizer, which refuses threads in a child of a threaded process.
TEST(LogFileHeld, AfterStopFlushingEachSideOfAForkFlushesItsOwnLines) {
    const std::string path = "/tmp/logfile_stopped.log";
    fresh(path);
    LogFile log(path.c_str());
    log.holdLines();
    const size_t start = slurp(path).size();
    log << "parent" << std::endl;
    LogFile::stopFlushing();
    EXPECT_EQ(slurp(path).substr(start), "parent\n");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        log << "child" << std::endl;
        // Without exit handlers: only the child's flusher can write it.
        const bool written =
            qvtest::eventually([&] { return slurp(path).substr(start) == "parent\nchild\n"; });
        ::_exit(written ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    log << "again" << std::endl;
    EXPECT_TRUE(
        qvtest::eventually([&] { return slurp(path).substr(start) == "parent\nchild\nagain\n"; }));
}

// A writer killed outright leaves whole lines, and all but its last moments.
TEST(LogFileHeld, AKilledWriterLeavesOnlyWholeLines) {
    SKIP_FORKED_WRITERS();
    const std::string path = "/tmp/logfile_killed.log";
    fresh(path);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        LogFile log(path.c_str());
        log.holdLines();
        for (unsigned n = 0;; ++n)
            log << "line " << n << ' ' << std::string(n % 97, 'z') << std::endl;
    }
    EXPECT_TRUE(qvtest::eventually([&] { return slurp(path).size() > 200000; }));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string text = slurp(path);
    auto lines = qvtest::lines_of(text);
    ASSERT_FALSE(text.empty());
    // A write stays within one page of the file but for a line that itself
    // crosses into the next; the kernel may end a killed process's write at
    // a page, so such a line, and only there, may be torn.
    if (text.back() != '\n') {
        EXPECT_EQ(0u, text.size() % 4096) << "a line torn inside a page";
        lines.pop_back();
    }
    ASSERT_GT(lines.size(), 2u);
    for (size_t i = 1; i < lines.size(); ++i) {
        const unsigned n = unsigned(i - 1);
        ASSERT_EQ(lines[i], "line " + std::to_string(n) + ' ' + std::string(n % 97, 'z'));
    }
}
