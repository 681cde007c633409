// The route log: line forms, the 126-character cut, the console records, the
// event-log entries through the event-log stand-in, and a refused start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fabric_fixture.h"
#include "qvtest/testsupport.h"
#include "vnm_route/route_logging.h"

namespace {

const char* kEvents = "/tmp/vnm_route_events.log";

std::vector<std::string> newRouteLines() {
    static size_t seen = 0;
    flushRouteLog();
    std::string text = qvtest::slurp(ROUTE_LOG_PATH);
    std::string fresh = text.size() > seen ? text.substr(seen) : "";
    seen = text.size();
    return qvtest::lines_of(fresh);
}

loc_id_t sample() {
    loc_id_t l{};
    l.network = 1;
    l.plane = 1;
    l.type = SMA;
    l.frame = 123;
    l.uid = 45;
    l.chip = 6;
    return l;
}

void writeConfig(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

const std::string kLocText = " nwk 1 plane 1 type 1 frame 123 slot 45 chip 6 ";

}  // namespace

TEST(RouteLog, LineFormsAndConsoleRecords) {
    fmtest::TraceListener& daemon = fmtest::traceDaemon();
    ASSERT_TRUE(daemon.ok());
    RouteLogging log;
    const loc_id_t l = sample();
    newRouteLines();

    // (format, type) -> the line and whether a console record follows.
    log.RouteTrace(l, "value %llu", 7ull, 4, "f.cpp", 10, 2);
    log.RouteTrace(l, "value %llu", 8ull, 4, "f.cpp", 11, 3);
    log.RouteTrace(l, "value %d", 9ull, 4, "f.cpp", 12, 1);
    log.RouteTrace(l, "four %d %d %d %d", 1, 2, 3, 4, 64, "f.cpp", 13, 2);
    log.RouteTrace(l, "100% as it is %d", 4, "f.cpp", 14, 1);
    log.RouteTrace(l, "pair %d at %llx", 5, 0xABCull, 4, "f.cpp", 15, 2);
    log.RouteTrace(l, "%s", std::string(200, 'x').c_str(), 4, "f.cpp", 16, 0);
    auto lines = newRouteLines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "value 7" + kLocText);
    EXPECT_EQ(lines[1], kLocText + "value 8");
    EXPECT_EQ(lines[2], "value 9");
    EXPECT_EQ(lines[3], "four 1 2 3 4");
    EXPECT_EQ(lines[4], "100% as it is %d");
    EXPECT_EQ(lines[5], "pair 5 at abc" + kLocText);
    EXPECT_EQ(lines[6], std::string(126, 'x'));
    for (const std::string& s : lines) EXPECT_LE(s.size(), 126u + kLocText.size());

    // Console records for the type-1 lines and the four-integer line.
    auto recs = daemon.read(3);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_STREQ(recs[0].trace_msg, "value 9");
    EXPECT_STREQ(recs[1].trace_msg, "four 1 2 3 4");
    EXPECT_EQ(recs[1].detail_level, 64u);
    EXPECT_STREQ(recs[2].trace_msg, "100% as it is %d");
    for (const trace_rec_t& r : recs) {
        EXPECT_STREQ(r.appl_name, "VNM_Route");
        EXPECT_STREQ(r.entity_id, "123-1234#1234");
        EXPECT_STREQ(r.file_version, "1.0");
        EXPECT_STREQ(r.file_name, "f.cpp");
        EXPECT_EQ(r.location_id, l.to_u32());
        EXPECT_EQ(r.trace_type, 1);
    }

    // Nothing is written while the log is off.
    log.routeLogOn = false;
    log.RouteTrace(l, "hidden %d", 1ull, 4, "f.cpp", 20, 0);
    EXPECT_TRUE(newRouteLines().empty());
}

// A line's console record is sent only when the trace daemon's configured
// level asks for it; the route log keeps the line either way.
TEST(RouteLog, ConsoleRecordsOnlyAtTheDaemonsLevel) {
    fmtest::TraceListener& daemon = fmtest::traceDaemon();
    ASSERT_TRUE(daemon.ok());
    RouteLogging log;
    const loc_id_t l = sample();
    // Sends a comment and a software error; true when the first record read
    // is the error, that is when the comment was held back.
    int round = 0;
    auto commentHeldBack = [&] {
        ++round;
        const std::string low = "comment " + std::to_string(round);
        const std::string high = "error " + std::to_string(round);
        log.RouteTrace(l, "%s", low.c_str(), RT_COMMENTS, "f.cpp", 1, 1);
        log.RouteTrace(l, "%s", high.c_str(), RT_SOFTWARE_ERR, "f.cpp", 2, 1);
        auto first = daemon.read(1);
        if (first.size() != 1) return false;
        if (first[0].trace_msg == high) return true;
        EXPECT_EQ(std::string(first[0].trace_msg), low);
        EXPECT_EQ(daemon.read(1).size(), 1u);
        return false;
    };
    auto within = [&](bool held, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (commentHeldBack() != held)
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << what;
        return ::testing::AssertionSuccess();
    };
    ::mkdir("/opt/vyt/data", 0755);
    writeConfig("/opt/vyt/data/jotterd.config", "detail_level=WARNING\n");
    EXPECT_TRUE(within(true, "the comments still reach the daemon"));
    EXPECT_TRUE(commentHeldBack());
    // Its own application's records would all pass.
    writeConfig("/opt/vyt/data/jotterd.config", "detail_level=WARNING\nappl_name=VNM_Route\n");
    EXPECT_TRUE(within(false, "the application's comments are still held back"));
    writeConfig("/opt/vyt/data/jotterd.config", "detail_level=WARNING\n");
    EXPECT_TRUE(within(true, "the comments reach the daemon again"));
    // A FIFO or an oversized file planted at the name is refused, the
    // settings read before kept.  The FIFO used to hold the caller in its
    // open until someone wrote to it (here a watchdog, after 10 s).
    const char* cfg = "/opt/vyt/data/jotterd.config";
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "an oversized file");
        ::unlink(cfg);
        if (fifo)
            ASSERT_EQ(0, ::mkfifo(cfg, 0644));
        else
            writeConfig(cfg, "detail_level=COMMENTS\n" + std::string(70000, '#') + "\n");
        std::atomic<bool> done{false}, released{false};
        std::thread watchdog([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!done && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (done || !fifo) return;
            const int fd = ::open(cfg, O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                released = true;
                ::close(fd);
            }
        });
        // The filter looks at the file at most once a second.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        bool held = true;
        while (std::chrono::steady_clock::now() < until) held = commentHeldBack() && held;
        done = true;
        watchdog.join();
        EXPECT_TRUE(held);
        EXPECT_FALSE(released) << "the FIFO held the caller";
    }
    ::unlink("/opt/vyt/data/jotterd.config");
    EXPECT_TRUE(within(false, "without a configuration the comments are still held back"));
    // Every line is in the route log.
    newRouteLines();
    log.RouteTrace(l, "%s", "a comment", RT_COMMENTS, "f.cpp", 3, 1);
    EXPECT_EQ(newRouteLines(), std::vector<std::string>{"a comment"});
    EXPECT_EQ(daemon.read(1).size(), 1u);
}

// The macros' lines, recorded and formatted by the log's threads: their
// forms, and the file gets them without a flush once the oldest has been
// held 100 ms and another line is made.
TEST(RouteLog, MacroLinesReachTheFileAHundredMillisecondsOn) {
    RouteLogging log;
    logIt = &log;
    const loc_id_t l = sample();
    newRouteLines();
    // The offset where the next lines start; read without flushing.
    const size_t from = qvtest::slurp(ROUTE_LOG_PATH).size();
    const auto start = std::chrono::steady_clock::now();
    RT_LOG(l, "plain %d %s", -3, "text");
    RT_LOC(l, "after %u", 7u);
    RT_LOC_BEFORE(l, "before %llx", 0xabcull);
    // The program's own texts are kept by their place, any other text by
    // its characters as they were when the line was made.
    char changing[] = "as made";
    RT_LOG(l, "%s|%.2s|%s|%d", "own", "own text", changing, 5);
    changing[0] = 'X';
    const std::vector<std::string> want{"plain -3 text", "after 7" + kLocText,
                                        kLocText + "before abc", "own|ow|as made|5",
                                        "the next one"};
    // The next line comes only once the first ones are 100 ms old.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(150))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RT_LOG(l, "%s", "the next one");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> got;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = qvtest::slurp(ROUTE_LOG_PATH);
        got = qvtest::lines_of(text.size() > from ? text.substr(from) : "");
        if (got.size() >= want.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(got, want);
    logIt = nullptr;
    newRouteLines();
}

TEST(RouteLog, EventLogEntries) {
    ::unlink(kEvents);
    ::setenv("XLOG_STANDIN_FILE", kEvents, 1);
    ::unsetenv("XLOG_STANDIN_RC");
    RouteLogging log;
    const char* text = "Bad endpoint number";
    log.RouteError(0, reinterpret_cast<const unsigned char*>(text));
    log.SysEvent(0x1234);
    auto lines = qvtest::lines_of(qvtest::slurp(kEvents));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("microcode class=0xBD type=0x08 options=0x00000100 name=\"VNM_Route\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("error_id=0x0001"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("RESOURCE Class:S\\x0A:SRC"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("4:\"Bad endpoint number\""), std::string::npos) << lines[0];
    // The entry's name field holds 11 characters.
    EXPECT_NE(lines[1].find("event=4061 name=\"BadPath Per\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("vars=[3:4:\"4\\x12\\x00\\x00\"]"), std::string::npos) << lines[1];

    // A failing event log is caught and reported on standard output.
    ::setenv("XLOG_STANDIN_RC", "5", 1);
    testing::internal::CaptureStdout();
    log.RouteError(0, reinterpret_cast<const unsigned char*>(text));
    log.SysEvent(1);
    std::string out = testing::internal::GetCapturedStdout();
    ::unsetenv("XLOG_STANDIN_RC");
    EXPECT_EQ(out, "Routing - RouteError exception\nRouting - SysEvent exception\n");
}

TEST(RouteLog, EnvironmentVariableAnnounced) {
    ::setenv("4GB_ROUTE_LOG", "1", 1);
    testing::internal::CaptureStdout();
    { RouteLogging log; }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RouteLog Env variable is ON\n");
    ::unsetenv("4GB_ROUTE_LOG");
    RouteLogging log;
    log.RouteTrace(loc_id_t{}, "still written", 4, "f.cpp", 1, 0);
    newRouteLines();
}

TEST(RouteLog, RefusedStartLeavesTheLogAlone) {
    newRouteLines();
    const std::string before = qvtest::slurp(ROUTE_LOG_PATH);
    ASSERT_FALSE(before.empty());
    const std::string old = qvtest::slurp(std::string(ROUTE_LOG_PATH) + ".old");
    const std::string probe = std::string(QV_BIN_DIR) + "/vnm_route_log_probe";
    int rc = std::system(probe.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
    EXPECT_EQ(qvtest::slurp(ROUTE_LOG_PATH), before);
    EXPECT_EQ(qvtest::slurp(std::string(ROUTE_LOG_PATH) + ".old"), old);
}
