#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "jotter/trace_rec.h"
#include "jotter/traceit.h"
#include "vnm/vnm_glob.h"
#include "vnm_test_util.h"

namespace {

const char* kConfig = "/opt/vyt/data/pymconfig.def";

void write_config(const std::string* text) {
    ::mkdir("/opt/vyt/data", 0755);
    ::unlink(kConfig);
    if (text != nullptr) std::ofstream(kConfig) << *text;
}

std::string values_line(int timeout, int busy) {
    return "LOG: XferLib::XFER_TIMEOUT = " + std::to_string(timeout) +
           "  XferLib::BUSY_DELAY = " + std::to_string(busy);
}

}  // namespace

TEST(VNM_Glob, StartupReadsTheConsoleConfiguration) {
    struct Case {
        const char* what;
        const char* text;  // null: no file
        int timeout, busy;
    } cases[] = {
        {"a lifetime of 90", "PYM_APP_TIMEOUT=90\n", 90, 30},
        {"zero keeps the default", "PYM_APP_TIMEOUT=0\n", 120, 30},
        {"negative keeps the default", "PYM_APP_TIMEOUT=-5\n", 120, 30},
        {"no number keeps the default", "PYM_APP_TIMEOUT=abc\n", 120, 30},
        {"text after a blank is ignored", "PYM_APP_TIMEOUT=45 seconds or so\n", 45, 30},
        {"junk right after the number is ignored", "PYM_APP_TIMEOUT=45abc\n", 45, 30},
        {"a comment", "#PYM_APP_TIMEOUT=45\n", 120, 30},
        {"a blank before = matches no key", "PYM_APP_TIMEOUT =45\n", 120, 30},
        {"a blank after = leaves no value", "PYM_APP_TIMEOUT= 45\n", 120, 30},
        {"keys are case-sensitive", "pym_app_timeout=45\n", 120, 30},
        {"the busy delay", "CSP_MESSAGE_TIMEOUT=12\n", 120, 12},
        {"last valid value wins",
         "PYM_APP_TIMEOUT=50\n\nPYM_APP_TIMEOUT=0\nPYM_APP_TIMEOUT=60\nnoise\n", 60, 30},
        {"both, last line without a line end", "CSP_MESSAGE_TIMEOUT=7\nPYM_APP_TIMEOUT=33", 33, 7},
        {"other keys are ignored", "OTHER=5\nPYM_APP_TIMEOUTX=5\n", 120, 30},
        {"no file", nullptr, 120, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = c.text != nullptr ? c.text : "";
        write_config(c.text != nullptr ? &text : nullptr);
        VNM_Glob::pym = PymSettings{};
        LogTail log;
        ASSERT_EQ(VNM_Glob::startup(), 0);
        EXPECT_EQ(VNM_Glob::pym.xfer_timeout, c.timeout);
        EXPECT_EQ(VNM_Glob::pym.busy_delay, c.busy);
        auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(without_stamp(lines.back()), values_line(c.timeout, c.busy));
        if (c.text == nullptr) {
            std::vector<std::string> plain;
            for (auto& l : lines) plain.push_back(without_stamp(l));
            ASSERT_EQ(plain.size(), 5u);
            EXPECT_EQ(plain[0], "TRACE: int VNM_Glob::startup ()");
            EXPECT_TRUE(std::regex_match(
                plain[1],
                std::regex(
                    R"(LOG: Starting tracing to VNM_Comm\.log @ \d\d/\d\d/\d\d \d\d:\d\d:\d\d)")))
                << plain[1];
            EXPECT_EQ(plain[2], "LOG: qvconsole");
            EXPECT_EQ(plain[3], "ERROR: Failed to open PYM CONFIGURATION FILE, using defaults");
            EXPECT_TRUE(std::regex_match(lines[3],
                                         std::regex(R"(ERROR: \d\d:\d\d:\d\d Failed to open .*)")));
        }
    }
    EXPECT_STREQ(VNM_Glob::hostname, "qvconsole");
    EXPECT_EQ(VNM_Glob::logfile.byteLimit(), 24657920);
    EXPECT_GE(VNM_Glob::filedes[0], 0);
    EXPECT_GE(VNM_Glob::filedes[1], 0);
}

TEST(VNM_Glob, DecStringToInt) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {{"42", 42},
                 {"  -12x", -12},
                 {"+7", 7},
                 {"\t9 9", 9},
                 {"abc", 0},
                 {"", 0},
                 {"-", 0},
                 {"99999999999", INT_MAX},
                 {"-99999999999", INT_MIN},
                 {"0012", 12}};
    for (const Case& c : cases) EXPECT_EQ(VNM_Glob::DecStringToInt(c.text), c.value) << c.text;
}

TEST(VNM_Glob, LogLineFormats) {
    LogTail log;
    VNM_Glob::Trace("int Probe::run ()");
    VNM_Glob::Log("plain text 100%d");
    VNM_Glob::Err("something failed");
    std::ifstream missing("/var/vyt/log/does-not-exist");
    ASSERT_FALSE(missing.is_open());
    errno = ENOENT;  // what the failed open left behind
    VNM_Glob::Fatal("open failed");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "TRACE: int Probe::run ()");
    const std::string stamp = R"(\d\d:\d\d:\d\d )";
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("LOG: " + stamp + "plain text 100%d")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("ERROR: " + stamp + "something failed")))
        << lines[2];
    // No trace daemon listens here, so sending the trace record fails and
    // changes errno; the line must still carry the caller's error.
    EXPECT_TRUE(std::regex_match(
        lines[3],
        std::regex("FATAL: " + stamp + "errno = No such file or directory\\.  open failed")))
        << lines[3];
}

TEST(VNM_Glob, TraceOptionCopiesLinesToStandardOutput) {
    VNM_Glob::traceoption = true;
    testing::internal::CaptureStdout();
    VNM_Glob::Trace("int Probe::copy ()");
    VNM_Glob::Log("copied");
    MSG m;
    VNM_Glob::LogMsg(&m);
    std::string out = testing::internal::GetCapturedStdout();
    VNM_Glob::traceoption = false;
    EXPECT_NE(out.find("TRACE: int Probe::copy ()\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(LOG: \d\d:\d\d:\d\d copied\n)")));
    EXPECT_NE(out.find("MSG: ***** MSG DUMP START: TID:0"), std::string::npos);
    testing::internal::CaptureStdout();
    VNM_Glob::Log("not copied");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(VNM_Glob, PacketDump) {
    uint8_t payload[1448];
    for (size_t i = 0; i < sizeof payload; ++i) payload[i] = static_cast<uint8_t>(i);
    HW_HDR hw;
    hw.major = 0x80;
    hw.minor = 0x54;
    hw.length = 30;
    hw.vport = 0x1f;
    hw.cageid = 3;
    hw.seqnum = 0x1a;
    hw.loc.frame = 2;
    hw.loc.uid = 3;
    hw.loc.chip = 1;
    hw.ip = 0x0a010203;
    hw.msgtype = BPA_NOOP;
    hw.id = 1;
    VNM_Glob::myip = 0x0a010203;
    timeval life{0, 0};
    LogTail log;
    VNM_Glob::LogXfer(hw, life, payload, true);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(without_stamp(lines[0]), "XFER: ===== Dump Request Packet Sent ====");
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(
            R"(\tXFERMSG abababab LIFE:\d\d:\d\d:\d\d  Major:80 Minor:54, seqnum:1a, ip:a010203)")))
        << lines[1];
    EXPECT_EQ(lines[2], "\tmsgtype:15, id:1, vport:1f, cage:3, length:1e user1 0 user2 0");
    EXPECT_EQ(lines[3], "\tloc_id:  nwk 0 plane 0 type 0 frame 2 slot 3 chip 1 ");
    EXPECT_EQ(
        lines[4],
        "\tpayload:[00][01][02][03][04][05][06][07][08][09][0a][0b][0c][0d][0e][0f][10][11][12]"
        "[13][14][15][16][17][18]");
    EXPECT_EQ(lines[5], "\t[19][1a][1b][1c][1d]");

    // who sent it decides the title
    struct Case {
        uint32_t ip;
        uint8_t major, id;
        bool sent;
        const char* title;
    } cases[] = {
        {0x0a010203, 0x10, 9, false, "XFER: ===== Dump Request Packet Received ===="},
        {0x0a0101ff, 0x80, 8, false, "XFER: ===== Dump Broadcast Accepted Packet Received ===="},
        {0x0a0101ff, 0x40, 0, false, "XFER: ===== Dump Broadcast Accepted Packet Received ===="},
        {0x0a0101ff, 0x80, 9, false, "XFER: ===== Dump Broadcast Rejected Packet Received ===="},
        {0x0a0101ff, 0x10, 1, true, "XFER: ===== Dump Broadcast Rejected Packet Sent ===="},
    };
    hw.length = 0;
    for (const Case& c : cases) {
        hw.ip = c.ip;
        hw.major = c.major;
        hw.id = c.id;
        log.mark();
        VNM_Glob::LogXfer(hw, life, payload, c.sent);
        auto l = log.lines();
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(without_stamp(l[0]), c.title);
        EXPECT_EQ(l.back(), "\tpayload:");
    }

    hw.length = 1448;
    log.mark();
    VNM_Glob::LogXfer(hw, life, payload, false);
    std::string text = log.text();
    size_t shown = 0;
    for (size_t at = text.find("\tpayload:"); at < text.size(); ++at) shown += text[at] == '[';
    EXPECT_EQ(shown, 1400u);
}

TEST(VNM_Glob, RegistrationListAndDump) {
    uint8_t payload[40 * 12];
    for (int i = 0; i < 40; ++i) {
        put_le32(payload + i * 12, 0x0a000001 + i);
        put_le32(payload + i * 12 + 4, 1000 + i);
        put_le32(payload + i * 12 + 8, 5 + i);
    }
    HW_HDR hw;
    VNM_Glob::myip = 7;
    VNM_Glob::setSNM(true);
    struct Case {
        uint16_t length;
        size_t entries;
    } cases[] = {{30, 2}, {0, 0}, {12, 1}, {384, 32}, {480, 32}};
    for (const Case& c : cases) {
        hw.length = c.length;
        LogTail log;
        VNM_Glob::SetHsRegLst(hw, payload);
        std::vector<HsRegisterItem> list;
        VNM_Glob::GetHsRegLst(list);
        ASSERT_EQ(list.size(), c.entries) << c.length;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2 + c.entries);
        EXPECT_EQ(lines[0], "VNM_Glob - IP Addr 7, host qvconsoleis SNM 1");
        EXPECT_EQ(lines[1], "REGLIST: -> Registration List <-");
        if (c.entries >= 2) {
            EXPECT_EQ(lines[3], "\tVNM 1: ip 167772162, start secs 1001 usecs 6");
        }
    }
    VNM_Glob::setSNM(false);
}

TEST(VNM_Glob, ConcurrentLoggersWriteWholeLines) {
    LogTail log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) {
                if (i % 2)
                    VNM_Glob::Log("thread " + std::to_string(t) + " line " + std::to_string(i));
                else
                    VNM_Glob::Trace("thread " + std::to_string(t) + " trace " + std::to_string(i));
            }
        });
    for (auto& th : threads) th.join();
    auto lines = log.lines();
    EXPECT_EQ(lines.size(), 400u);
    std::regex whole(R"((LOG: \d\d:\d\d:\d\d thread \d line \d+)|(TRACE: thread \d trace \d+))");
    for (auto& l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

namespace {

// The trace daemon's side: accepts one client on TCP 5555 and collects the
// records it sends.
class TraceListener {
  public:
    TraceListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5555);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    }
    ~TraceListener() { close(); }
    void close() {
        if (client >= 0) ::close(client);
        if (fd >= 0) ::close(fd);
        client = fd = -1;
    }
    // Reads n records (waiting for the client first).
    std::vector<trace_rec_t> read(size_t n) {
        if (client < 0) client = ::accept(fd, nullptr, nullptr);
        std::vector<trace_rec_t> out;
        timeval limit{PATIENCE.count(), 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        while (out.size() < n) {
            uint8_t wire[TRACE_REC_SIZE];
            size_t got = 0;
            while (got < TRACE_REC_SIZE) {
                ssize_t r = ::recv(client, wire + got, TRACE_REC_SIZE - got, 0);
                if (r <= 0) return out;
                got += static_cast<size_t>(r);
            }
            trace_rec_t rec;
            trace_rec_decode(wire, rec);
            out.push_back(rec);
        }
        return out;
    }
    bool ok = false;

  private:
    int fd = -1;
    int client = -1;
};

}  // namespace

namespace {

// Once connected, the daemon's trace client keeps its connection, so the
// tests that need a trace daemon share one and run last.
TraceListener& trace_daemon() {
    static TraceListener listener;
    return listener;
}

}  // namespace

TEST(VNM_Glob, ZZTraceRecordsReachTheTraceDaemon) {
    TraceListener& listener = trace_daemon();
    ASSERT_TRUE(listener.ok);
    // Earlier cases logged with no daemon: the trace client tries again
    // only once the pause after its last failed attempt is over.
    auto until = std::chrono::steady_clock::now() + PATIENCE;
    while (Traceit::connect_paused() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(Traceit::connect_paused());
    std::strcpy(VNM_Glob::hostname, "qvconsole");
    VNM_Glob::Trace("no record for this");
    VNM_Glob::Log("100% done %s %n");
    VNM_Glob::Err("an error");
    errno = EACCES;
    VNM_Glob::Fatal("a fatal one");
    HW_HDR hw;
    hw.length = 4;
    hw.msgtype = BPA_NOOP;
    uint8_t payload[4] = {1, 2, 3, 4};
    VNM_Glob::LogXfer(hw, timeval{0, 0}, payload, true);
    MSG m;
    m.tid = 0x55;
    VNM_Glob::LogMsg(&m);

    auto recs = listener.read(5);
    ASSERT_EQ(recs.size(), 5u);
    struct Want {
        uint32_t level;
        uint8_t type;
        const char* version;
        const char* msg;
        uint32_t data_len;
    } want[] = {
        {COMMENTS, 1, "v1", "100% done %s %n", 0}, {SOFTWARE_ERR, 1, "v1", "an error", 0},
        {SOFTWARE_ERR, 1, "v1", "a fatal one", 0}, {STATUS_REPORT, 4, "Packet", "", 34},
        {STATUS_REPORT, 2, "MSG", "", 70},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const trace_rec_t& r = recs[i];
        EXPECT_STREQ(r.appl_name, "VNM_COMM");
        EXPECT_EQ(r.detail_level, want[i].level);
        EXPECT_EQ(r.trace_type, want[i].type);
        EXPECT_STREQ(r.file_version, want[i].version);
        EXPECT_STREQ(r.trace_msg, want[i].msg);
        EXPECT_EQ(r.data_len, want[i].data_len);
        EXPECT_STREQ(r.hostname, "qvconsole");
        EXPECT_EQ(r.location_id, 0u);
        EXPECT_EQ(r.port_number, 0);
        EXPECT_EQ(r.TOD, 0u);
        EXPECT_EQ(r.BPA_ts, 0u);
        EXPECT_NE(r.appl_ts.tv_sec, 0);
        std::string file = r.file_name;
        EXPECT_NE(file.find("vnm_glob.h"), std::string::npos) << file;
        EXPECT_GT(r.line_number, 0u);
    }
    uint8_t wire[HW_HDR_SIZE];
    hw.encode(wire);
    EXPECT_EQ(std::memcmp(recs[3].data, wire, HW_HDR_SIZE), 0);
    EXPECT_EQ(std::memcmp(recs[3].data + HW_HDR_SIZE, payload, 4), 0);
    uint8_t head[MSG_HEAD_SIZE];
    m.encode_head(head);
    EXPECT_EQ(std::memcmp(recs[4].data, head, MSG_HEAD_SIZE), 0);
}

// A trace daemon that stops reading holds up the thread whose record waits
// for room, but the log itself stays open to every other thread.
TEST(VNM_Glob, ZZStalledTraceDaemonHoldsUpOnlyTheTracingThread) {
    ASSERT_TRUE(trace_daemon().ok);
    constexpr int kRecords = 20000;  // ~50 MB: far past any socket buffering
    std::atomic<int> sent{0};
    std::thread tracer([&] {
        for (int i = 0; i < kRecords; ++i) {
            VNM_Glob::Log("flood " + std::to_string(i));
            ++sent;
        }
    });
    // The flood is stuck once its count stops moving: the socket is full.
    auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    for (int last = -1; sent != last && std::chrono::steady_clock::now() < deadline;) {
        last = sent;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_GE(sent.load(), 100);

    auto others = std::async(std::launch::async, [] {
        for (int i = 0; i < 200; ++i) VNM_Glob::Trace("other thread " + std::to_string(i));
    });
    bool done = others.wait_for(PATIENCE) == std::future_status::ready;
    int sent_meanwhile = sent.load();
    // Closing the daemon's side fails the blocked send and lets the flood end.
    trace_daemon().close();
    others.wait();
    tracer.join();
    EXPECT_TRUE(done) << "logging waited for the trace daemon";
    EXPECT_LT(sent_meanwhile, kRecords);
}
