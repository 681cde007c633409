// jotterd in a sandbox, fed by real trace clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "daemon_fixture.h"
#include "jotter/trace_rec.h"
#include "jotter/traceit.h"

using namespace qvtest;

namespace {

timeval ts(long s, long us) {
    timeval t;
    t.tv_sec = s;
    t.tv_usec = us;
    return t;
}

int send_simple(Traceit& t, unsigned level, const char* appl, const char* msg) {
    return t.Trace(level, 0, nullptr, loc_id_t{}, 0, appl, nullptr, nullptr, 1, nullptr, 0,
                   ts(1, 2), 0, 0, nullptr, "%s", msg);
}

void write_config(const std::string& text) {
    std::string tmp = std::string(kConfigFile) + ".new";
    {
        std::ofstream out(tmp);
        out << text;
    }
    rename(tmp.c_str(), kConfigFile);
}

// Raw TCP client from a chosen source address.
int raw_client(const char* src, const char* dst) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (src != nullptr) {
        inet_pton(AF_INET, src, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    }
    a.sin_port = htons(5555);
    inet_pton(AF_INET, dst, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> encoded(unsigned level, const char* appl, const char* msg) {
    trace_rec_t r;
    std::memset(&r, 0, sizeof r);
    r.detail_level = level;
    std::strcpy(r.appl_name, appl);
    std::strcpy(r.trace_msg, msg);
    std::vector<uint8_t> w(TRACE_REC_SIZE);
    trace_rec_encode(r, w.data());
    return w;
}

bool has_line_with(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Sends a marker record through t (every configuration used here writes it)
// and waits for its line: by then the daemon has written or dropped every
// record sent earlier through the same connection.  Returns the lines before
// the marker.
std::vector<std::string> lines_before_marker(Traceit& t) {
    static int count = 0;
    const std::string marker = "\"marker " + std::to_string(++count) + "\"";
    EXPECT_EQ(send_simple(t, 128, "VNM", marker.substr(1, marker.size() - 2).c_str()), 0);
    std::vector<std::string> lines;
    EXPECT_TRUE(eventually([&] {
        lines = read_lines(kTraceFile);
        return !lines.empty() && lines.back().find(marker) != std::string::npos;
    })) << marker;
    if (!lines.empty()) lines.pop_back();
    return lines;
}

// The configuration file is read on a timer: sends a probe that only the
// expected filter lets through until one is written.  Returns the number of
// lines in the trace file then.
size_t wait_for_filter(Traceit& t, unsigned level, const char* appl) {
    std::vector<std::string> lines;
    EXPECT_TRUE(eventually([&] {
        send_simple(t, level, appl, "probe");
        lines = lines_before_marker(t);
        return !lines.empty() && lines.back().find("\"probe\"") != std::string::npos;
    }));
    return lines.size() + 1;  // and the marker
}

// CPU time (user and system) a process has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // After the name: state, then fields 4 to 13, then utime and stime.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int field = 3; field <= 13; ++field) rest >> skip;
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

size_t count_lines_starting(const std::string& path, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : read_lines(path))
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

// Every case starts with no trace file and no configuration.
class JotterdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::remove_all("/var/vyt/log");
        std::filesystem::remove_all("/opt/vyt/data");
        std::filesystem::create_directories("/var/vyt/log");
        std::filesystem::create_directories("/opt/vyt/data");
    }
};

TEST_F(JotterdTest, WritesHeaderAndExactLines) {
    Jotterd d;
    Traceit t;
    loc_id_t loc{};
    loc.network = 1;
    loc.type = 1;
    loc.frame = 3;
    loc.uid = 17;
    loc.chip = 2;
    const char data[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(t.Trace(TRACE_NOTIFY, TRACE_TYPE_HS_PACKET, "7045 SW1", loc, 4, "my app",
                      "dir/a file.cpp", "1 2", 120, "", 0xABC, ts(100, 61000), 0x5, sizeof data,
                      data, "msg with %s", "blanks"),
              0);
    ASSERT_EQ(t.Trace(WARNING, 0, nullptr, loc_id_t{}, 0, nullptr, nullptr, nullptr, 0, nullptr, 0,
                      ts(7, 8), 0, 16, nullptr, nullptr),
              0);
    auto lines = wait_lines(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "#__TRACELOG__");
    EXPECT_EQ(lines[1].rfind("# invocation_time(sec.usec) | log_time(sec.usec) | ", 0), 0u);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 27), "data_type | data_len | data");
    EXPECT_EQ(after_log_time(lines[2]),
              "100.61000 trace_notify 7045_SW1 1 0 1 3 17 2 localhost 4 my_app dir/a_file.cpp "
              "1_2 120 abc 5 \"msg with blanks\" hs_packet 6 0x01020304 0506 ");
    EXPECT_EQ(after_log_time(lines[3]),
              "7.8 warning 0000#0000 0 0 0 0 0 0 localhost 0 VNM vnm_file 1.1 0 0 0 (NULL) "
              "unknown_format 0 (NULL) ");
}

TEST_F(JotterdTest, TraceClientLimits) {
    Jotterd d;
    Traceit t;
    std::string big(5000, 'z');
    std::string long_msg(300, 'm');
    ASSERT_EQ(t.Trace(1, 0, nullptr, loc_id_t{}, 0, "VNM", nullptr, nullptr, 0, nullptr, 0,
                      ts(0, 0), 0, 5000, big.data(), "%s", long_msg.c_str()),
              0);
    auto lines = wait_lines(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("\"" + std::string(127, 'm') + "\" "), std::string::npos);
    EXPECT_EQ(lines[2].find(std::string(128, 'm')), std::string::npos);
    EXPECT_NE(lines[2].find(" 2048 0x7a7a7a7a "), std::string::npos);
}

TEST_F(JotterdTest, FilterAndConfigurationReread) {
    Jotterd d;  // configuration re-read every second (scaled)
    Traceit t;
    write_config("detail_level=WARNING\nappl_name=FRAMES\n");
    size_t base = wait_for_filter(t, 0, "FRAMES");
    for (unsigned level : {1u, 2u, 4u, 8u, 128u}) send_simple(t, level, "OTHER", "o");
    send_simple(t, 1, "FRAMES", "frames-low");
    send_simple(t, 0, "VNM", "vnm-zero");  // VNM is no longer the configured application
    auto lines = lines_before_marker(t);
    ASSERT_EQ(lines.size(), base + 3);
    EXPECT_NE(lines[base].find(" warning "), std::string::npos);
    EXPECT_NE(lines[base + 1].find(" hardware_error "), std::string::npos);
    EXPECT_NE(lines[base + 2].find("frames-low"), std::string::npos);

    // Deleting the file brings the defaults back: level 1, application VNM.
    unlink(kConfigFile);
    base = wait_for_filter(t, 1, "OTHER");
    send_simple(t, 0, "VNM", "vnm-zero-again");
    send_simple(t, 1, "OTHER", "other-one");
    send_simple(t, 0, "OTHER", "dropped");
    lines = lines_before_marker(t);
    ASSERT_EQ(lines.size(), base + 2);
    EXPECT_NE(lines[base].find("vnm-zero-again"), std::string::npos);
    EXPECT_NE(lines[base + 1].find("other-one"), std::string::npos);
}

TEST_F(JotterdTest, RotatesAtByteLimitAndRestartAppendsHeader) {
    {
        write_config("byte_limit=600\n");
        Jotterd d;
        Traceit t;
        // The limit is in force once a file has been rotated.
        int warm = 0;
        ASSERT_TRUE(eventually([&] {
            const std::string text = "warm-up " + std::to_string(++warm);
            send_simple(t, 1, "VNM", text.c_str());
            eventually([&] { return has_line_with(read_lines(kTraceFile), text); });
            return std::filesystem::exists(std::string(kTraceFile) + ".old");
        }));
        for (int i = 0; i < 6; ++i)
            send_simple(t, 1, "VNM", ("record " + std::to_string(i)).c_str());
        ASSERT_TRUE(eventually([] { return has_line_with(read_lines(kTraceFile), "record 5"); }));
        auto old_lines = read_lines(std::string(kTraceFile) + ".old");
        auto cur = read_lines(kTraceFile);
        ASSERT_GE(old_lines.size(), 3u);
        EXPECT_EQ(old_lines[0], "#__TRACELOG__");
        EXPECT_EQ(cur[0], "#__TRACELOG__");
        struct stat st;
        ASSERT_EQ(stat(kTraceFile, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        // The current file ends with the last record and the old one holds
        // the generation just before it (older generations are gone).
        ASSERT_GE(cur.size(), 3u);
        EXPECT_NE(cur.back().find("record 5"), std::string::npos);
        auto number = [](const std::string& l) { return l[l.find("\"record ") + 8] - '0'; };
        EXPECT_EQ(number(old_lines.back()) + 1, number(cur[2]));
    }
    unlink(kConfigFile);
    size_t before = read_lines(kTraceFile).size();
    Jotterd again;
    auto lines = wait_lines(before + 2);
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "#__TRACELOG__");
}

// The trace file removed from outside (to free its space): the lines go on
// into the removed file up to the byte limit, then into a new file at the
// name, with its header, and the removed one is let go.  Written on without
// bound, the removed file held its space (30 MB for a limit of 20 KB) until
// the daemon ended.
TEST_F(JotterdTest, ARemovedTraceFileIsLetGoAtTheByteLimit) {
    write_config("byte_limit=3000\n");
    Jotterd d;
    Traceit t;
    const std::string old_file = std::string(kTraceFile) + ".old";
    int warm = 0;
    ASSERT_TRUE(eventually([&] {  // the limit is in force once a file was rotated
        const std::string text = "warm-up " + std::to_string(++warm);
        send_simple(t, 1, "VNM", text.c_str());
        eventually([&] { return has_line_with(read_lines(kTraceFile), text); });
        return std::filesystem::exists(old_file);
    }));
    ASSERT_EQ(unlink(kTraceFile), 0);
    ASSERT_EQ(unlink(old_file.c_str()), 0);
    int n = 0;
    ASSERT_TRUE(eventually([&] {
        EXPECT_EQ(send_simple(t, 1, "VNM", ("after removal " + std::to_string(++n)).c_str()), 0);
        return eventually([] { return std::filesystem::exists(kTraceFile); },
                          std::chrono::milliseconds(20));
    })) << n
        << " records sent";
    const auto lines = lines_before_marker(t);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "#__TRACELOG__");
    EXPECT_FALSE(std::filesystem::exists(old_file));  // nothing was there to keep
    const std::string fds = "/proc/" + std::to_string(d.pid()) + "/fd/";
    for (int fd : open_fds(d.pid())) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fds + std::to_string(fd), ec).string();
        EXPECT_EQ(target.find("(deleted)"), std::string::npos) << target;
    }
}

TEST_F(JotterdTest, PartialAndStalledClients) {
    Jotterd d;
    auto rec = encoded(1, "VNM", "never-written");
    // One client sends half a record and stalls; another sends a whole one.
    int stalled = raw_client(nullptr, "127.0.0.1");
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(write(stalled, rec.data(), 1000), 1000);
    Traceit t;
    ASSERT_EQ(send_simple(t, 1, "VNM", "served"), 0);
    auto lines = wait_lines(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("served"), std::string::npos);

    // The stalled client closes mid-record: nothing of it is written.
    close(stalled);
    // A record split in two writes with a pause is reassembled (the pause
    // lets the daemon see the first part on its own).
    int slow = raw_client(nullptr, "127.0.0.1");
    auto whole = encoded(1, "VNM", "split-record");
    ASSERT_EQ(write(slow, whole.data(), 7), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(write(slow, whole.data() + 7, whole.size() - 7), ssize_t(whole.size() - 7));
    wait_lines(4);
    lines = lines_before_marker(t);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("split-record"), std::string::npos);

    // A whole record and the start of the next in one piece, the rest
    // later: each line dumps its own data bytes, up to its data_len (the
    // bytes past it, the neighbour's or stale, never show).
    std::vector<uint8_t> two;
    for (int k = 0; k < 2; ++k) {
        trace_rec_t r;
        std::memset(&r, 0, sizeof r);
        r.detail_level = 1;
        std::strcpy(r.appl_name, "VNM");
        std::snprintf(r.trace_msg, sizeof r.trace_msg, "with-data-%d", k);
        r.data_len = k == 0 ? 5 : 6;
        for (size_t i = 0; i < sizeof r.data; ++i) r.data[i] = static_cast<uint8_t>(0x10 * k + i);
        std::vector<uint8_t> w(TRACE_REC_SIZE);
        trace_rec_encode(r, w.data());
        two.insert(two.end(), w.begin(), w.end());
    }
    const size_t first = TRACE_REC_SIZE + 1500;
    ASSERT_EQ(write(slow, two.data(), first), ssize_t(first));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(write(slow, two.data() + first, two.size() - first), ssize_t(two.size() - first));
    wait_lines(7);  // after the earlier marker
    lines = lines_before_marker(t);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[5].find("\"with-data-0\" unknown_format 5 0x00010203 04 "), std::string::npos)
        << lines[5];
    EXPECT_NE(lines[6].find("\"with-data-1\" unknown_format 6 0x10111213 1415 "), std::string::npos)
        << lines[6];
    EXPECT_EQ(lines[6].back(), ' ');
    close(slow);
}

// A client's texts cannot add lines to the trace file: a line end in a
// message wrote a forged header and a forged record of the sender's making
// as lines of their own.
TEST_F(JotterdTest, ARecordStaysOneLineWhateverItsTexts) {
    Jotterd d;
    int fd = raw_client(nullptr, "127.0.0.1");
    ASSERT_GE(fd, 0);
    auto rec = encoded(1, "two\nlines", "a\n#__TRACELOG__\n1.2 3.4 hardware_error forged\r\n");
    ASSERT_EQ(write(fd, rec.data(), rec.size()), ssize_t(rec.size()));
    Traceit t;
    const auto lines = lines_before_marker(t);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(count_lines_starting(kTraceFile, "#__TRACELOG__"), 1u);
    EXPECT_NE(lines[2].find(" two_lines "), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("\"a #__TRACELOG__ 1.2 3.4 hardware_error forged  \""),
              std::string::npos)
        << lines[2];
    close(fd);
}

TEST_F(JotterdTest, RefusesPeersOfOtherAddresses) {
    // Two addresses of a documentation range on the loopback device of
    // the sandbox's own network: a peer that is neither the local address nor
    // loopback must be refused.
    ASSERT_EQ(
        std::system("ip addr replace 192.0.2.1/32 dev lo && ip addr replace 192.0.2.2/32 dev lo"),
        0);
    Jotterd d;
    int fd = raw_client("192.0.2.1", "192.0.2.2");
    ASSERT_GE(fd, 0);
    auto rec = encoded(1, "VNM", "from-another-address");
    (void)!write(fd, rec.data(), rec.size());
    char c;
    EXPECT_LE(read(fd, &c, 1), 0);  // closed (or reset) by the daemon
    close(fd);
    // Same address on both ends, and a loopback peer, are accepted.
    int same = raw_client("192.0.2.2", "192.0.2.2");
    ASSERT_GE(same, 0);
    auto ok = encoded(1, "VNM", "same-address");
    ASSERT_EQ(write(same, ok.data(), ok.size()), ssize_t(ok.size()));
    int lo = raw_client("127.0.0.1", "192.0.2.2");
    ASSERT_GE(lo, 0);
    auto ok2 = encoded(1, "VNM", "loopback-peer");
    ASSERT_EQ(write(lo, ok2.data(), ok2.size()), ssize_t(ok2.size()));
    // The refused connection was closed before anything of it was read.
    auto lines = wait_lines(4);
    ASSERT_EQ(lines.size(), 4u);
    std::string all = lines[2] + lines[3];
    EXPECT_EQ(all.find("from-another-address"), std::string::npos);
    EXPECT_NE(all.find("same-address"), std::string::npos);
    EXPECT_NE(all.find("loopback-peer"), std::string::npos);
    close(same);
    close(lo);
}

TEST_F(JotterdTest, TraceitReturnCodesWithoutAndAfterDaemon) {
    // Nobody listens: every call says so at once, and the process tries to
    // connect at most once a second, not once per call.
    Traceit none;
    const unsigned long before = Traceit::connect_attempts();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(send_simple(none, 1, "VNM", "x"), -4) << i;
    const auto took = std::chrono::steady_clock::now() - start;
    const unsigned long attempts = Traceit::connect_attempts() - before;
    EXPECT_GE(attempts, 1u);
    EXPECT_LE(attempts, 2 + std::chrono::duration_cast<std::chrono::seconds>(took).count());
    EXPECT_LE(attempts, 5u);

    Traceit t;
    {
        Jotterd d;
        // The next attempt comes within a second of the last failed one.
        ASSERT_TRUE(eventually([&] { return send_simple(t, 1, "VNM", "first") == 0; }));
        wait_lines(3);
    }
    // The daemon is gone: the write fails (perhaps after one more record
    // reached the dead socket's buffer) and no new connection is made.
    int rc = 0;
    eventually([&] { return (rc = send_simple(t, 1, "VNM", "lost")) != 0; });
    EXPECT_EQ(rc, -1);
    Jotterd again;
    EXPECT_EQ(send_simple(t, 1, "VNM", "still lost"), -1);
}

namespace {

// Whether every thread of the process has stopped (SIGSTOP takes effect
// a little after kill returns).
bool all_threads_stopped(pid_t pid) {
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(tasks, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream in(it->path() / "stat");
        std::string stat;
        if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) return false;
        const char state = stat[stat.rfind(')') + 2];
        if (state != 'T' && state != 't') return false;
        ++n;
    }
    return !ec && n > 0;
}

constexpr int kFloodClients = 6;
constexpr int kFloodRecords = 3000;  // per client; all of them far past the queue
constexpr unsigned kFloodData = 1024;

// The flood's record i of client c: its message names both, its data is a
// pattern of both.
int send_flood(Traceit& t, int c, int i) {
    char data[kFloodData];
    for (unsigned k = 0; k < kFloodData; ++k) data[k] = static_cast<char>(c * 31 + i + k);
    return t.Trace(WARNING, 0, nullptr, loc_id_t{}, 0, "FLOOD", nullptr, nullptr, 1, nullptr, 0,
                   ts(c, i), 0, kFloodData, data, "c%d n%d", c, i);
}

// The (client, record) of each flood line, in file order.
std::vector<std::pair<int, int>> flood_lines(const std::vector<std::string>& lines) {
    std::vector<std::pair<int, int>> out;
    for (const auto& l : lines) {
        size_t q = l.find(" \"c");
        int c, i;
        if (q != std::string::npos && std::sscanf(l.c_str() + q + 2, "c%d n%d\"", &c, &i) == 2)
            out.emplace_back(c, i);
    }
    return out;
}

}  // namespace

// Clients that send far more than the daemon's queue holds lose nothing:
// the daemon stops reading while its queue is full, and every record ends
// up in the trace file, each client's in the order sent.
TEST_F(JotterdTest, FloodFromSeveralClientsLosesNothing) {
    static_assert(kFloodClients * kFloodRecords > 4 * 4096);
    write_config("appl_name=FLOOD\nbyte_limit=2000000000\n");
    Jotterd d;
    Traceit probe;
    wait_for_filter(probe, 0, "FLOOD");

    std::vector<std::thread> clients;
    std::vector<int> failures(kFloodClients);
    for (int c = 0; c < kFloodClients; ++c)
        clients.emplace_back([c, &failures] {
            Traceit t;
            for (int i = 0; i < kFloodRecords; ++i)
                if (send_flood(t, c, i) != 0) ++failures[c];
        });
    for (auto& t : clients) t.join();
    for (int c = 0; c < kFloodClients; ++c) EXPECT_EQ(failures[c], 0) << "client " << c;

    std::vector<std::pair<int, int>> got;
    EXPECT_TRUE(eventually([&] {
        got = flood_lines(read_lines(kTraceFile));
        return got.size() >= size_t(kFloodClients * kFloodRecords);
    })) << got.size();
    std::vector<int> next(kFloodClients);
    for (auto [c, i] : got) {
        ASSERT_TRUE(c >= 0 && c < kFloodClients) << c;
        ASSERT_EQ(i, next[c]) << "client " << c;
        ++next[c];
    }
    for (int c = 0; c < kFloodClients; ++c) EXPECT_EQ(next[c], kFloodRecords) << c;

    // The lines are whole: one record's data dump, checked byte for byte.
    std::string want = " 1024 0x";
    for (unsigned k = 0; k < kFloodData; ++k) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<uint8_t>(3 * 31 + 7 + k));
        want += hex;
        if (k % 4 == 3) want += ' ';
    }
    bool found = false;
    for (const auto& l : read_lines(kTraceFile))
        if (l.find("\"c3 n7\"") != std::string::npos) {
            found = true;
            EXPECT_EQ(l.substr(l.size() - want.size()), want);
        }
    EXPECT_TRUE(found);
}

// Many clients connecting at once, each record on a connection of its own
// (as the Java bridge sends them), lose no record: every call that reported
// its record written finds it in the trace file.  A listen queue shorter
// than the burst made the kernel answer with SYN cookies, and a record that
// came while the queue was full was refused after its client had closed.
TEST_F(JotterdTest, ABurstOfConnectionsLosesNoRecord) {
    constexpr int kClients = 50, kEach = 200;
    Jotterd d;
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([c, &failures] {
            for (int i = 0; i < kEach; ++i)
                if (Traceit t;
                    t.Trace(WARNING, 0, nullptr, loc_id_t{}, 0, "FLOOD", nullptr, nullptr, 1,
                            nullptr, 0, ts(c, i), 0, 0, nullptr, "c%d n%d", c, i) != 0)
                    ++failures;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures.load(), 0);

    std::vector<std::pair<int, int>> got;
    EXPECT_TRUE(eventually([&] {
        got = flood_lines(read_lines(kTraceFile));
        return got.size() >= size_t(kClients * kEach);
    })) << got.size();
    std::vector<std::vector<int>> seen(kClients, std::vector<int>(kEach));
    for (auto [c, i] : got) {
        ASSERT_TRUE(c >= 0 && c < kClients && i >= 0 && i < kEach) << c << " " << i;
        ++seen[c][i];
    }
    std::string wrong;  // "c/i:times" of each record not found exactly once
    for (int c = 0; c < kClients; ++c)
        for (int i = 0; i < kEach; ++i)
            if (seen[c][i] != 1)
                wrong += " " + std::to_string(c) + "/" + std::to_string(i) + ":" +
                         std::to_string(seen[c][i]);
    EXPECT_EQ(wrong, "");
}

// A daemon that stops reading (here: stopped outright) fills the socket;
// the call that finds no room for 5 seconds reports -1 instead of waiting
// on, and every record reported written reaches the file in order once the
// daemon goes on.  Of those reported not written, only the one the daemon
// stalled in the middle of may still come.
TEST_F(JotterdTest, StalledDaemonMakesTraceitReportTheRecordNotWritten) {
    write_config("appl_name=FLOOD\nbyte_limit=2000000000\n");
    Jotterd d;
    Traceit t;
    wait_for_filter(t, 0, "FLOOD");
    ASSERT_EQ(kill(d.pid(), SIGSTOP), 0);
    // The daemon has stopped reading before the first record goes out.
    ASSERT_TRUE(eventually([&] { return all_threads_stopped(d.pid()); }));
    int sent = 0, rc = 0;
    auto call_start = std::chrono::steady_clock::now();
    for (; sent < 100000; ++sent) {  // far more than the sockets hold
        call_start = std::chrono::steady_clock::now();
        rc = send_flood(t, 0, sent);
        if (rc != 0) break;
    }
    const auto took = std::chrono::steady_clock::now() - call_start;
    // Still stopped (not gone, which would break the connection at once):
    // only the stall limit can have ended the call.
    EXPECT_TRUE(all_threads_stopped(d.pid())) << "the daemon did not stay stopped";
    ASSERT_EQ(kill(d.pid(), SIGCONT), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(took, std::chrono::seconds(4));
    ASSERT_GT(sent, 0);
    // The same client goes on once the daemon reads again.
    ASSERT_EQ(send_flood(t, 0, sent + 1), 0);

    std::vector<std::pair<int, int>> got;
    EXPECT_TRUE(eventually([&] {
        got = flood_lines(read_lines(kTraceFile));
        return !got.empty() && got.back().second == sent + 1;
    }));
    ASSERT_GE(got.size(), size_t(sent) + 1);
    ASSERT_LE(got.size(), size_t(sent) + 2);
    for (int i = 0; i < sent; ++i) ASSERT_EQ(got[i].second, i);
    if (got.size() == size_t(sent) + 2) {
        EXPECT_EQ(got[sent].second, sent);  // the stalled record, finished late
    }
}

TEST_F(JotterdTest, GivesUpWhenThePortStaysTaken) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5555);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QV_TIME_SCALE", "0.001", 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(QV_BIN_DIR "/jotterd", "jotterd", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 253);
    close(fd);
}

// The lines added to a file since the last call (only whole lines).
class FileTail {
  public:
    explicit FileTail(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~FileTail() {
        if (fd_ >= 0) close(fd_);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        char buf[65536];
        for (ssize_t n; fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0;) {
            rest_.append(buf, size_t(n));
            for (size_t nl; (nl = rest_.find('\n')) != std::string::npos; rest_.erase(0, nl + 1))
                out.push_back(rest_.substr(0, nl));
        }
        return out;
    }

  private:
    int fd_;
    std::string rest_;
};

// A flooding client's count of clients whose socket is full: each adds
// itself once, when its socket first has no room.
struct Stall {
    std::atomic<int>& count;
    bool told = false;
    void tell() {
        if (!told) ++count;
        told = true;
    }
};

// Writes all of `rec` to a socket, waiting for room.
bool write_record(int fd, const std::vector<uint8_t>& rec, Stall* stall = nullptr) {
    size_t done = 0;
    while (done < rec.size()) {
        const ssize_t n =
            send(fd, rec.data() + done, rec.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (stall != nullptr) stall->tell();
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, -1);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// One round reads at most 16 records from each ready client and ends when
// the queue (4096 records) is full: 256 busy clients fill it.  Here 400
// clients have sent 30 records each (or what their sockets hold) while the
// daemon was stopped, and 20 more in the last slots one record each: those
// are written before the first client's last record (read from the lowest
// slot on, they waited until the first 256 were done), and every record of
// every client arrives, each client's in order.
TEST_F(JotterdTest, MoreBusyClientsThanOneRoundHoldsAllGetTheirTurn) {
    constexpr int kBusy = 400, kRecords = 30, kLate = 20;
    write_config("appl_name=FLOOD\nbyte_limit=2000000000\n");
    Jotterd d;
    Traceit probe;
    wait_for_filter(probe, 0, "FLOOD");
    auto flood_rec = [](int c, int i) {
        return encoded(WARNING, "FLOOD",
                       ("c" + std::to_string(c) + " n" + std::to_string(i)).c_str());
    };
    // Connected ten at a time, each ten taken before the next: the listen
    // queue holds 15, and a connection request it drops is repeated only a
    // second later.
    std::vector<int> fds(kBusy + kLate, -1);
    const size_t base = open_fds(d.pid()).size();
    for (size_t n = 0; n < fds.size(); ++n) {
        fds[n] = raw_client(nullptr, "127.0.0.1");
        ASSERT_GE(fds[n], 0);
        if (n % 10 == 9 || n + 1 == fds.size()) {
            ASSERT_TRUE(eventually([&] { return open_fds(d.pid()).size() >= base + n + 1; }));
        }
    }
    // The first record of each, so that every client has its slot, the
    // late ones the highest.
    for (int c = 0; c < kBusy; ++c) ASSERT_TRUE(write_record(fds[c], flood_rec(c, 0)));
    FileTail tail(kTraceFile);
    std::vector<std::string> seen;
    auto until = [&](const std::function<bool()>& done) {
        return eventually([&] {
            for (auto& l : tail.lines()) seen.push_back(std::move(l));
            return done();
        });
    };
    auto count = [&](const std::string& part) {
        size_t n = 0;
        for (const auto& l : seen) n += l.find(part) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(until([&] { return count(" \"c") >= size_t(kBusy); }));
    for (int k = 0; k < kLate; ++k)
        ASSERT_TRUE(write_record(
            fds[kBusy + k], encoded(WARNING, "FLOOD", ("hello " + std::to_string(k)).c_str())));
    ASSERT_TRUE(until([&] { return count("\"hello ") >= size_t(kLate); }));

    struct Resumed {
        pid_t pid;
        ~Resumed() { kill(pid, SIGCONT); }
    } resumed{d.pid()};
    ASSERT_EQ(0, kill(d.pid(), SIGSTOP));
    // Every thread of it has stopped before a record is sent.
    ASSERT_TRUE(eventually([&] { return all_threads_stopped(d.pid()); }));
    // Each busy client counts itself once: when its socket is full, or when
    // everything went in.
    std::atomic<int> stalled{0}, failed{0};
    std::vector<std::thread> busy;
    for (int c = 0; c < kBusy; ++c)
        busy.emplace_back([&, c] {
            Stall stall{stalled};
            for (int i = 1; i < kRecords; ++i)
                if (!write_record(fds[c], flood_rec(c, i), &stall)) ++failed;
            stall.tell();
        });
    ASSERT_TRUE(eventually([&] { return stalled == kBusy; }));
    for (int k = 0; k < kLate; ++k)
        ASSERT_TRUE(write_record(fds[kBusy + k],
                                 encoded(WARNING, "FLOOD", ("late " + std::to_string(k)).c_str())));
    kill(d.pid(), SIGCONT);
    for (auto& t : busy) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(until([&] { return count(" \"c") >= size_t(kBusy * kRecords); }));
    EXPECT_TRUE(until([&] { return count("\"late ") >= size_t(kLate); }));

    const std::string first_done = "\"c0 n" + std::to_string(kRecords - 1) + "\"";
    auto at = [&](const std::string& part) {
        size_t n = 0;
        while (n < seen.size() && seen[n].find(part) == std::string::npos) ++n;
        return n;
    };
    ASSERT_LT(at(first_done), seen.size());
    for (int k = 0; k < kLate; ++k)
        EXPECT_LT(at("\"late " + std::to_string(k) + "\""), at(first_done)) << k;
    std::vector<int> next(kBusy);
    for (auto [c, i] : flood_lines(seen)) {
        ASSERT_TRUE(c >= 0 && c < kBusy) << c;
        ASSERT_EQ(i, next[c]) << "client " << c;
        ++next[c];
    }
    for (int c = 0; c < kBusy; ++c) EXPECT_EQ(next[c], kRecords) << c;
    for (int fd : fds) close(fd);
}

constexpr rlim_t kMaxFiles = 40;
constexpr const char* kOutput = "/tmp/jotterd.out";
const std::string kOutOfDescriptors = "Jotterd: out of descriptors";

// Clients connected until the daemon has no descriptor left for another
// (counted by the daemon itself: its own start-up may hold a file open for a
// moment, and a sanitizer runtime takes descriptors of its own), and a few
// more that stay in the listen queue.  Each has sent one record "client N".
void exhaust_descriptors(const Jotterd& d, std::vector<int>& clients) {
    auto connect_one = [&] {
        int fd = raw_client(nullptr, "127.0.0.1");
        ASSERT_GE(fd, 0) << clients.size();
        auto rec = encoded(1, "VNM", ("client " + std::to_string(clients.size())).c_str());
        clients.push_back(fd);
        ASSERT_EQ(write(fd, rec.data(), rec.size()), ssize_t(rec.size()));
    };
    while (count_lines_starting(kOutput, kOutOfDescriptors) == 0) {
        ASSERT_LT(clients.size(), 4 * kMaxFiles) << "the daemon never ran out of descriptors";
        const size_t held = open_fds(d.pid()).size();
        connect_one();
        // Paces the loop: the daemon takes the client or says it cannot.
        eventually(
            [&] {
                return open_fds(d.pid()).size() > held ||
                       count_lines_starting(kOutput, kOutOfDescriptors) > 0;
            },
            std::chrono::seconds(2));
    }
    for (int i = 0; i < 6; ++i) connect_one();
    ASSERT_TRUE(eventually([&] { return open_fds(d.pid()).size() >= kMaxFiles; }));
}

TEST_F(JotterdTest, OutOfDescriptorsClientsWaitWithoutSpinning) {
#ifdef QV_SANITIZER_BUILD
    GTEST_SKIP() << "sanitizer build: the runtime needs descriptors of its own to check a call "
                    "(it probes memory through a pipe) and reports a false error without them";
#endif
    Jotterd d("0.01", kMaxFiles, kOutput);
    std::vector<int> clients;
    exhaust_descriptors(d, clients);
    if (HasFatalFailure()) return;
    const size_t total = clients.size();

    // Waiting for a free descriptor costs next to no CPU time.
    const auto before = cpu_time(d.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpu_time(d.pid()) - before, std::chrono::milliseconds(100));

    // Clients that leave make room for the waiting ones.
    for (size_t i = 0; i < 10; ++i) close(clients[i]);
    auto lines = wait_lines(2 + total);
    ASSERT_EQ(lines.size(), 2 + total);
    for (size_t i = 0; i < total; ++i)
        EXPECT_TRUE(has_line_with(lines, "\"client " + std::to_string(i) + "\"")) << i;
    EXPECT_EQ(count_lines_starting(kOutput, kOutOfDescriptors), 1u);
    for (size_t i = 10; i < total; ++i) close(clients[i]);
}

// With every descriptor taken by clients (and more waiting) the daemon
// still has one for its own files: a changed configuration is read, not
// replaced by the defaults, and the trace file still rotates.
TEST_F(JotterdTest, OutOfDescriptorsTheConfigurationIsReadAndTheFileRotates) {
#ifdef QV_SANITIZER_BUILD
    GTEST_SKIP() << "sanitizer build: the runtime needs descriptors of its own";
#endif
    Jotterd d("0.01", kMaxFiles, kOutput);
    std::vector<int> clients;
    exhaust_descriptors(d, clients);
    if (HasFatalFailure()) return;
    auto send = [&](unsigned level, const char* appl, const std::string& msg) {
        auto rec = encoded(level, appl, msg.c_str());
        return write(clients[0], rec.data(), rec.size()) == ssize_t(rec.size());
    };
    // Level 0 passes for the configured application alone; a limit of 1
    // rotates the file before every line.  The level keeps out the records
    // of the clients still waiting: a rotation frees a descriptor for a
    // moment, one of them may be taken then, and its line, late behind
    // "after 2" on a busy machine, would rotate that into the old file.
    write_config("detail_level=WARNING\nappl_name=SECOND\nbyte_limit=1\n");
    int n = 0;
    ASSERT_TRUE(eventually([&] {
        const std::string msg = "second " + std::to_string(++n);
        EXPECT_TRUE(send(0, "SECOND", msg));
        return eventually([&] { return has_line_with(read_lines(kTraceFile), msg); },
                          std::chrono::milliseconds(200));
    })) << qvtest::slurp(kOutput);
    ASSERT_TRUE(send(0, "SECOND", "after 1"));
    ASSERT_TRUE(send(0, "SECOND", "after 2"));
    ASSERT_TRUE(eventually([] { return has_line_with(read_lines(kTraceFile), "\"after 2\""); }));
    const auto cur = read_lines(kTraceFile);
    ASSERT_EQ(cur.size(), 3u);
    EXPECT_EQ(cur[0], "#__TRACELOG__");
    const auto old_lines = read_lines(std::string(kTraceFile) + ".old");
    ASSERT_EQ(old_lines.size(), 3u);
    EXPECT_NE(old_lines[2].find("\"after 1\""), std::string::npos);
    for (int fd : clients) close(fd);
}

// Whether the daemon has closed the connection (end of stream or a reset),
// waited for up to the patience.
bool closed_by_daemon(int fd) {
    return eventually([fd] {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) return false;
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
    });
}

// How often jotterd tells a text of refused connections at most, at the
// time scale of the test below.
constexpr const char* kRefusalScale = "0.05";
constexpr auto kRefusalInterval = std::chrono::seconds(3);  // 60 s scaled

// The texts a run of refused connections may have given: one, and one more
// for each interval it lasted.
size_t refusal_texts_allowed(std::chrono::steady_clock::time_point since) {
    return 1 + size_t((std::chrono::steady_clock::now() - since) / kRefusalInterval);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A refused connection's text is told at most once a minute, however fast
// one client connects: with every client slot taken, each connection closed
// wrote "Too many clients" (26,000 lines in 2 s), and each connection reset
// before the daemon could look at its peer wrote the address failure (2 MB
// of standard error in 2 s), both without bound.  The clients in the table
// are still served, and a refusal a minute later is told again.
TEST_F(JotterdTest, RefusedConnectionsAreToldAtMostOnceAMinute) {
    Jotterd d(kRefusalScale, 0, kOutput);
    Traceit t;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) {
        const int fd = raw_client(nullptr, "127.0.0.1");
        ASSERT_GE(fd, 0) << i;
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    }
    lines_before_marker(t);  // a later connection: the reset ones were taken before
    EXPECT_LE(occurrences(qvtest::slurp(kOutput), "getpeername()"), refusal_texts_allowed(start));

    std::vector<int> held;
    for (int i = 1; i < 1024; ++i) {  // with t's connection, every slot
        const int fd = raw_client(nullptr, "127.0.0.1");
        ASSERT_GE(fd, 0) << i;
        held.push_back(fd);
    }
    // Taken in the order they connected: the last one's record is written
    // once every one of them has its slot.
    auto last = encoded(1, "VNM", "last held");
    ASSERT_EQ(write(held.back(), last.data(), last.size()), ssize_t(last.size()));
    ASSERT_TRUE(eventually([] { return has_line_with(read_lines(kTraceFile), "\"last held\""); }));
    const std::string kTooMany = "Jotterd: Too many clients";
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        const int fd = raw_client(nullptr, "127.0.0.1");
        ASSERT_GE(fd, 0) << i;
        EXPECT_TRUE(closed_by_daemon(fd)) << i;
        close(fd);
    }
    // After the address failure's text, which ends no line.
    auto too_many = [&] { return occurrences(qvtest::slurp(kOutput), kTooMany); };
    const size_t told = too_many();
    EXPECT_GE(told, 1u);
    EXPECT_LE(told, refusal_texts_allowed(start));
    auto first = encoded(1, "VNM", "first held");
    ASSERT_EQ(write(held[0], first.data(), first.size()), ssize_t(first.size()));
    EXPECT_TRUE(eventually([] { return has_line_with(read_lines(kTraceFile), "\"first held\""); }));
    EXPECT_TRUE(eventually([&] {
        const int fd = raw_client(nullptr, "127.0.0.1");
        const bool closed = fd >= 0 && closed_by_daemon(fd);
        if (fd >= 0) close(fd);
        return closed && too_many() > told;
    }));
    for (int fd : held) close(fd);
}

// Only a regular file of a bounded size is taken for the configuration: a
// FIFO planted under the name held the configuration thread in its open
// for good, and a link to /dev/zero filled the daemon's memory.  Each is
// told once and the settings read before are kept; a regular file written
// afterwards is read again.
TEST_F(JotterdTest, AConfigurationThatIsNoSmallRegularFileIsRefused) {
    Jotterd d("0.01", 0, kOutput);
    Traceit t;
    write_config("appl_name=FIRST\n");
    wait_for_filter(t, 0, "FIRST");
    const std::string name = kConfigFile;
    struct Plant {
        const char* what;
        std::function<void()> make;
        const char* told;
    };
    const Plant plants[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0644), 0); }, "is not a regular file"},
        {"a link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", name.c_str()), 0); },
         "is not a regular file"},
        {"an oversized file",
         [&] { write_config("appl_name=BIG\n" + std::string(70000, '#') + "\n"); },
         "is larger than 65536 bytes"},
    };
    size_t told = 0;
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.what);
        unlink(name.c_str());
        p.make();
        ++told;
        ASSERT_TRUE(eventually([&] {
            size_t n = 0;
            for (const auto& l : read_lines(kOutput))
                if (l.find("configuration file") != std::string::npos) ++n;
            return n == told;
        })) << slurp(kOutput);
        EXPECT_NE(slurp(kOutput).find(name + " " + p.told), std::string::npos) << slurp(kOutput);
        // Still the application read before, at level 0.
        const std::string kept = std::string("kept after ") + p.what;
        send_simple(t, 0, "FIRST", kept.c_str());
        send_simple(t, 0, "BIG", "big-dropped");
        const auto lines = lines_before_marker(t);
        EXPECT_TRUE(has_line_with(lines, kept));
        EXPECT_FALSE(has_line_with(lines, "big-dropped"));
    }
    unlink(name.c_str());
    write_config("appl_name=LAST\n");
    wait_for_filter(t, 0, "LAST");
}

// A trace file that cannot be opened (here a link planted under its name,
// which the daemon never follows) loses no record: the failure is told
// once, the records wait, and once the name is free they are written, in
// order, to a new file.
TEST_F(JotterdTest, ATraceFileThatCannotBeOpenedIsTriedAgainAndLosesNothing) {
    const char* victim = "/var/vyt/victim";
    std::ofstream(victim) << "precious\n";
    ASSERT_EQ(symlink(victim, kTraceFile), 0);
    Jotterd d("0.01", 0, kOutput, false);
    Traceit t;
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(send_simple(t, 1, "VNM", ("held " + std::to_string(i)).c_str()), 0);
    const std::string told = "Error opening log file " + std::string(kTraceFile);
    ASSERT_TRUE(eventually([&] { return count_lines_starting(kOutput, told) > 0; }));
    // Tried again every second meanwhile, but told only once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(count_lines_starting(kOutput, told), 1u) << qvtest::slurp(kOutput);
    EXPECT_EQ(count_lines_starting(kOutput, "caught exception opening trace file"), 1u);
    EXPECT_EQ(read_lines(victim), std::vector<std::string>{"precious"});
    ASSERT_EQ(unlink(kTraceFile), 0);
    const auto lines = wait_lines(22);
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[0], "#__TRACELOG__");
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(lines[2 + i].find("\"held " + std::to_string(i) + "\""), std::string::npos) << i;
    struct stat st;
    ASSERT_EQ(lstat(kTraceFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_lines(victim), std::vector<std::string>{"precious"});
}

// A link that takes the trace file's name while a rotation opens the new
// file: the new file's mode is set on the file itself, never through the
// link on the file it points to.
TEST_F(JotterdTest, ARotationNeverSetsTheModeThroughALinkUnderTheName) {
    const char* victim = "/var/vyt/victim";
    const char* headers = "/var/vyt/headers";
    unlink(headers);
    std::ofstream(victim) << "precious\n";
    ASSERT_EQ(chmod(victim, 0600), 0);
    write_config("byte_limit=600\n");
    setenv("JOTTERD_TEST_LINK_TO", victim, 1);
    Jotterd d("0.01", 0, kOutput, true, QV_LINK_AT_ROTATION_LIBRARY);
    unsetenv("JOTTERD_TEST_LINK_TO");
    Traceit t;
    // Records until a second rotation: the first one's mode was set by then.
    int sent = 0;
    ASSERT_TRUE(eventually([&] {
        send_simple(t, 1, "VNM", ("record " + std::to_string(++sent)).c_str());
        return qvtest::slurp(headers).size() >= 3;
    })) << qvtest::slurp(headers);
    EXPECT_EQ(qvtest::slurp(headers).substr(0, 3), "HLH") << "the link was planted";
    struct stat st;
    ASSERT_EQ(stat(victim, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_lines(victim), std::vector<std::string>{"precious"});
}

// A full queue is read again once the writer has made room, with or
// without the pipe that tells the listener so (without it, when no pipe
// could be made, the listener looks again by itself).  The writer is held
// up by a trace file it cannot open until the records fill the queue and
// the client's socket; then the name is freed and every record must come.
TEST_F(JotterdTest, AFullQueueIsReadAgainOnceTheWriterMadeRoom) {
    for (const char* preload : {static_cast<const char*>(nullptr), QV_NO_PIPE_LIBRARY}) {
        SCOPED_TRACE(preload != nullptr ? "without the wake-up pipe" : "with the wake-up pipe");
        std::filesystem::remove_all(kTraceFile);
        ASSERT_EQ(symlink("/var/vyt/victim", kTraceFile), 0);
        Jotterd d("0.01", 0, kOutput, false, preload);
        const int fd = raw_client(nullptr, "127.0.0.1");
        ASSERT_GE(fd, 0) << qvtest::slurp(kOutput);
        constexpr int kRecords = 3 * 4096;  // three queues' worth
        std::thread sender([fd] {
            for (int i = 0; i < kRecords; ++i) {
                const auto rec = encoded(1, "VNM", ("full " + std::to_string(i)).c_str());
                if (write(fd, rec.data(), rec.size()) != ssize_t(rec.size())) return;
            }
        });
        // The daemon has stopped reading: the client's socket holds what
        // it sent, far more than the records still in flight to a reader.
        ASSERT_TRUE(eventually([&] {
            int queued = 0;
            return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
                   size_t(queued) > 400 * TRACE_REC_SIZE;
        })) << qvtest::slurp(kOutput);
        ASSERT_EQ(unlink(kTraceFile), 0);
        const auto lines = wait_lines(2 + kRecords);
        shutdown(fd, SHUT_RDWR);  // a sender still held up gives up
        sender.join();
        close(fd);
        ASSERT_EQ(lines.size(), size_t(2 + kRecords)) << qvtest::slurp(kOutput);
        for (int i : {0, 4096, kRecords - 1})
            EXPECT_NE(lines[2 + size_t(i)].find("\"full " + std::to_string(i) + "\""),
                      std::string::npos)
                << i;
    }
}

// "jotterd --make_daemon" with its standard output and error in a file.
// Returns the exit status of the launching process; the daemon it leaves
// behind is adopted by this process (see DaemonMode).
int launch_daemon(const char* output) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
        close(fd);
        execl(QV_BIN_DIR "/jotterd", "jotterd", "--make_daemon", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The daemon a launch left behind (running or ended), or -1.
pid_t adopted_daemon() {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat) || stat.find(" (jotterd) ") == std::string::npos) continue;
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid()) return std::stoi(e.path().filename());
    }
    return -1;
}

void stop_adopted_daemon() {
    pid_t pid = adopted_daemon();
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// The output files sit in the world-writable /tmp under fixed names.
class DaemonMode : public JotterdTest {
  protected:
    static constexpr const char* kOut = "/tmp/jotterd.stdout";
    static constexpr const char* kErr = "/tmp/jotterd.stderr";
    static constexpr const char* kLaunch = "/tmp/launch.out";
    void SetUp() override {
        JotterdTest::SetUp();
        // The daemon's launcher exits at once; its child becomes ours.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override { clear(); }
    // Stops a daemon that was started and removes its output files.
    void clear() {
        stop_adopted_daemon();
        std::filesystem::remove_all(kOut);
        std::filesystem::remove_all(kErr);
    }
};

void write_file(const char* path, const char* text, mode_t mode) {
    std::ofstream(path) << text;
    chmod(path, mode);
}

TEST_F(DaemonMode, PlantedEntriesAreReplaced) {
    const char* victim = "/var/vyt/victim";
    const char* absent = "/var/vyt/absent";
    struct Case {
        const char* what;
        const char* path;
        std::function<void(const char*)> plant;
    };
    const Case cases[] = {
        {"link to a file", kOut, [&](const char* p) { ASSERT_EQ(symlink(victim, p), 0); }},
        {"link to a file", kErr, [&](const char* p) { ASSERT_EQ(symlink(victim, p), 0); }},
        {"dangling link", kOut, [&](const char* p) { ASSERT_EQ(symlink(absent, p), 0); }},
        {"another user's file", kOut,
         [](const char* p) {
             write_file(p, "planted\n", 0666);
             ASSERT_EQ(chown(p, 4101, 4101), 0);
         }},
        {"another user's pipe", kErr,
         [](const char* p) {
             ASSERT_EQ(mkfifo(p, 0666), 0);
             ASSERT_EQ(chown(p, 4101, 4101), 0);
         }},
        {"an earlier output file", kOut, [](const char* p) { write_file(p, "old\n", 0644); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " at " + c.path);
        clear();
        write_file(victim, "precious\n", 0600);
        c.plant(c.path);
        EXPECT_EQ(launch_daemon(kLaunch), 0);
        EXPECT_TRUE(eventually([] { return port_accepts(5555); }));
        auto out = wait_lines(1, kOut);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], "redirected stdout and stderr");
        for (const char* p : {kOut, kErr}) {
            struct stat st;
            ASSERT_EQ(lstat(p, &st), 0) << p;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
            EXPECT_EQ(st.st_uid, 0u) << p;
            EXPECT_EQ(st.st_mode & 022, 0u) << p;
        }
        EXPECT_EQ(read_lines(victim), std::vector<std::string>{"precious"});
        EXPECT_FALSE(std::filesystem::exists(absent));
    }
}

// A daemon that has written its records sleeps until the next one comes
// (it used to poll a descriptor that becoming a daemon had closed and the
// reserve had taken again, and never slept).
TEST_F(DaemonMode, AnIdleDaemonSleeps) {
    EXPECT_EQ(launch_daemon(kLaunch), 0);
    ASSERT_TRUE(eventually([] { return port_accepts(5555); }));
    {
        Traceit t;
        lines_before_marker(t);
    }
    const pid_t pid = adopted_daemon();
    ASSERT_GT(pid, 0);
    const auto before = cpu_time(pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpu_time(pid) - before, std::chrono::milliseconds(100));
}

TEST_F(DaemonMode, OutputThatCannotBeOpenedFailsTheStart) {
    // A directory is never removed on the daemon's behalf.
    ASSERT_EQ(mkdir(kErr, 0755), 0);
    write_file((std::string(kErr) + "/kept").c_str(), "kept\n", 0644);
    EXPECT_EQ(launch_daemon(kLaunch), EISDIR);
    auto out = read_lines(kLaunch);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "freopen of stdout or stderr failed, errno " + std::to_string(EISDIR) +
                          " - " + std::strerror(EISDIR));
    EXPECT_TRUE(std::filesystem::exists(std::string(kErr) + "/kept"));
    pid_t child = adopted_daemon();
    if (child > 0) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
    }
    EXPECT_FALSE(port_accepts(5555));
}

}  // namespace
