// jotterd in a sandbox, fed by real trace clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "daemon_fixture.h"
#include "trace_rec.h"
#include "traceit.h"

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
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (unsigned level : {1u, 2u, 4u, 8u, 128u}) send_simple(t, level, "OTHER", "o");
    send_simple(t, 1, "FRAMES", "frames-low");
    send_simple(t, 0, "VNM", "vnm-zero");  // VNM is no longer the configured application
    auto lines = settled_lines(5);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[2].find(" warning "), std::string::npos);
    EXPECT_NE(lines[3].find(" hardware_error "), std::string::npos);
    EXPECT_NE(lines[4].find("frames-low"), std::string::npos);

    // Deleting the file brings the defaults back: level 1, application VNM.
    unlink(kConfigFile);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    send_simple(t, 0, "VNM", "vnm-zero-again");
    send_simple(t, 1, "OTHER", "other-one");
    send_simple(t, 0, "OTHER", "dropped");
    lines = settled_lines(7);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[5].find("vnm-zero-again"), std::string::npos);
    EXPECT_NE(lines[6].find("other-one"), std::string::npos);
}

TEST_F(JotterdTest, RotatesAtByteLimitAndRestartAppendsHeader) {
    {
        write_config("byte_limit=600\n");
        Jotterd d;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Traceit t;
        for (int i = 0; i < 6; ++i)
            send_simple(t, 1, "VNM", ("record " + std::to_string(i)).c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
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
    // A record split in two writes with a pause is reassembled.
    int slow = raw_client(nullptr, "127.0.0.1");
    auto whole = encoded(1, "VNM", "split-record");
    ASSERT_EQ(write(slow, whole.data(), 7), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(write(slow, whole.data() + 7, whole.size() - 7), ssize_t(whole.size() - 7));
    lines = settled_lines(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("split-record"), std::string::npos);
    close(slow);
}

TEST_F(JotterdTest, RefusesPeersOfOtherAddresses) {
    // Two addresses of a documentation range on the loopback device of
    // the sandbox's own network: a peer that is neither the local address nor
    // loopback must be refused.
    ASSERT_EQ(std::system("ip addr add 192.0.2.1/32 dev lo && ip addr add 192.0.2.2/32 dev lo"), 0);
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
    auto lines = settled_lines(4);
    ASSERT_EQ(lines.size(), 4u);
    std::string all = lines[2] + lines[3];
    EXPECT_EQ(all.find("from-another-address"), std::string::npos);
    EXPECT_NE(all.find("same-address"), std::string::npos);
    EXPECT_NE(all.find("loopback-peer"), std::string::npos);
    close(same);
    close(lo);
}

TEST_F(JotterdTest, TraceitReturnCodesWithoutAndAfterDaemon) {
    Traceit none;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send_simple(none, 1, "VNM", "x"), -4);

    Traceit t;
    {
        Jotterd d;
        ASSERT_EQ(send_simple(t, 1, "VNM", "first"), 0);
        wait_lines(3);
    }
    // The daemon is gone: the write fails (perhaps after one more record
    // reached the dead socket's buffer) and no new connection is made.
    int rc = 0;
    for (int i = 0; i < 20 && rc == 0; ++i) {
        rc = send_simple(t, 1, "VNM", "lost");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(rc, -1);
    Jotterd again;
    EXPECT_EQ(send_simple(t, 1, "VNM", "still lost"), -1);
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

TEST_F(JotterdTest, DaemonModeRedirectsOutputSafely) {
    // A planted link at the fixed output name must not be followed.
    symlink("/var/vyt/victim", "/tmp/jotterd.stderr");
    pid_t pid = fork();
    if (pid == 0) {
        execl(QV_BIN_DIR "/jotterd", "jotterd", "--make_daemon", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    struct stat st;
    EXPECT_NE(stat("/var/vyt/victim", &st), 0);
    unlink("/tmp/jotterd.stderr");
    pid = fork();
    if (pid == 0) {
        execl(QV_BIN_DIR "/jotterd", "jotterd", "--make_daemon", static_cast<char*>(nullptr));
        _exit(127);
    }
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int i = 0; i < 200 && !port_open(5555); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(port_open(5555));
    auto out = wait_lines(1, "/tmp/jotterd.stdout");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "redirected stdout and stderr");
    ASSERT_EQ(stat("/tmp/jotterd.stdout", &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u);
    std::system("pkill -TERM -x jotterd");
}

}  // namespace
