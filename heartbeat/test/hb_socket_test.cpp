// The framed socket, the wait on descriptors and the socket path, without a
// daemon.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hb_csock.h"
#include "hb_internal.h"
#include "qv/coding.h"

namespace {

// The send limit (5 s) becomes 1 s.
[[maybe_unused]] const bool kScaled = [] {
    setenv("QV_TIME_SCALE", "0.2", 1);
    return true;
}();

struct Env {
    const char* name;
    const char* value;  // nullptr: unset
};

TEST(HbSocketPath, ComposedFromTheEnvironment) {
    struct Row {
        Env server, domain, syspar;
        const char* path;  // nullptr: refused with 13
    };
    std::string long_base = "/tmp/" + std::string(102, 'b');  // 107 bytes: fits
    std::string longer = long_base + "c";                     // 108: does not
    const Row rows[] = {
        {{"HB_SERVER_SOCKET", nullptr},
         {"HA_DOMAIN_NAME", nullptr},
         {"HA_SYSPAR_NAME", nullptr},
         "/var/ha/soc/hats/server_socket"},
        {{"HB_SERVER_SOCKET", "/tmp/s"},
         {"HA_DOMAIN_NAME", nullptr},
         {"HA_SYSPAR_NAME", nullptr},
         "/tmp/s"},
        {{"HB_SERVER_SOCKET", "/tmp/s"},
         {"HA_DOMAIN_NAME", "dom"},
         {"HA_SYSPAR_NAME", "x"},
         "/tmp/s.dom"},
        {{"HB_SERVER_SOCKET", "/tmp/s"},
         {"HA_DOMAIN_NAME", ""},
         {"HA_SYSPAR_NAME", "x"},
         "/tmp/s.x"},
        {{"HB_SERVER_SOCKET", nullptr},
         {"HA_DOMAIN_NAME", ""},
         {"HA_SYSPAR_NAME", "x"},
         "/var/ha/soc/hats/server_socket.x"},
        {{"HB_SERVER_SOCKET", "/tmp/s"}, {"HA_DOMAIN_NAME", ""}, {"HA_SYSPAR_NAME", ""}, "/tmp/s"},
        {{"HB_SERVER_SOCKET", long_base.c_str()},
         {"HA_DOMAIN_NAME", nullptr},
         {"HA_SYSPAR_NAME", nullptr},
         long_base.c_str()},
        {{"HB_SERVER_SOCKET", longer.c_str()},
         {"HA_DOMAIN_NAME", nullptr},
         {"HA_SYSPAR_NAME", nullptr},
         nullptr},
        {{"HB_SERVER_SOCKET", long_base.c_str()},
         {"HA_DOMAIN_NAME", "d"},
         {"HA_SYSPAR_NAME", nullptr},
         nullptr},
    };
    for (const Row& r : rows) {
        for (const Env& e : {r.server, r.domain, r.syspar}) {
            if (e.value != nullptr) {
                setenv(e.name, e.value, 1);
            } else {
                unsetenv(e.name);
            }
        }
        int rc = hb::compose_socket_path();
        if (r.path == nullptr) {
            EXPECT_EQ(rc, 13) << r.server.value;
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(hb::state().server_sock_fname, r.path);
        }
    }
}

// A listening socket in a directory of its own and the connection the
// library's class makes to it.
class HbCsock : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/hbsock.XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/s";
        lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, path.c_str());
        ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(lfd, 1), 0);
        sock = std::make_unique<Hb_Csock>(path.c_str(), 1000);
        ASSERT_EQ(sock->Error(), 0);
        peer = accept(lfd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        sock.reset();
        if (peer >= 0) close(peer);
        close(lfd);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    void peer_write(const std::vector<uint8_t>& b) {
        ASSERT_EQ(write(peer, b.data(), b.size()), ssize_t(b.size()));
    }
    std::string dir, path;
    int lfd = -1, peer = -1;
    std::unique_ptr<Hb_Csock> sock;
};

TEST_F(HbCsock, EmptyBodyIsTheLengthAlone) {
    ASSERT_EQ(sock->send(nullptr, 0), Hb_Success);
    uint8_t b[8];
    ASSERT_EQ(read(peer, b, sizeof b), 4);
    EXPECT_EQ(qv::get_ne32(b), 0u);
}

TEST_F(HbCsock, FramesInBothDirections) {
    char msg[] = "hello";
    ASSERT_EQ(sock->send(msg, 5), Hb_Success);
    uint8_t b[16];
    ASSERT_EQ(read(peer, b, sizeof b), 9);
    EXPECT_EQ(qv::get_ne32(b), 5u);
    EXPECT_EQ(memcmp(b + 4, "hello", 5), 0);
    // Longer than allowed: read past and refused (11); the next one whole.
    std::vector<uint8_t> big(4 + 1001, 7), small = {3, 0, 0, 0, 'a', 'b', 'c'};
    qv::put_ne32(big.data(), 1001);
    std::thread w([&] {
        peer_write(big);
        peer_write(small);
    });
    char* buf = nullptr;
    int len = 0;
    EXPECT_EQ(sock->receive(&buf, len), Hb_Failure);
    EXPECT_EQ(sock->Error(), 11);
    ASSERT_EQ(sock->receive(&buf, len), Hb_Success);
    w.join();
    EXPECT_EQ(len, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    delete[] buf;
}

TEST_F(HbCsock, PeerClosingMidFrameIsEndOfFile) {
    peer_write({10, 0, 0, 0, 1, 2, 3});
    close(peer);
    peer = -1;
    char* buf = nullptr;
    int len = 0;
    EXPECT_EQ(sock->receive(&buf, len), Hb_Failure);
    EXPECT_EQ(sock->Error(), 14);
    EXPECT_EQ(sock->eof(), Hb_True);
    // A write to the closed peer fails without a signal.
    char c = 0;
    EXPECT_EQ(sock->send(&c, 1), Hb_Failure);
}

// A daemon that stops inside a frame, its end still open, holds a receive
// for the read limit (5 s) at most; the rest could only be misread as the
// next frame's start, so the connection is given up.  Waiting for a frame
// to begin has no limit of its own.
TEST_F(HbCsock, PeerStallingMidFrameEndsAtTheLimit) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"inside the body", {10, 0, 0, 0, 1, 2, 3}},
        {"inside the length", {10, 0}},
        {"inside a frame read past", {0xe9, 0x03, 0, 0, 1, 2, 3}},  // 1001 > 1000
    };
    for (const Case& c : cases) {
        if (&c != cases) {  // a fresh connection for each case
            TearDown();
            SetUp();
        }
        peer_write(c.bytes);
        auto done = std::async(std::launch::async, [&] {
            char* buf = nullptr;
            int len = 0;
            const auto start = std::chrono::steady_clock::now();
            const Hb_Rc rc = sock->receive(&buf, len);
            return std::make_pair(rc, std::chrono::steady_clock::now() - start);
        });
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            shutdown(peer, SHUT_RDWR);  // lets the hung receive end
            ADD_FAILURE() << c.what << ": the receive did not end";
            continue;
        }
        const auto [rc, took] = done.get();
        EXPECT_EQ(rc, Hb_Failure) << c.what;
        EXPECT_EQ(sock->Error(), 10) << c.what;
        EXPECT_EQ(sock->eof(), Hb_True) << c.what;
        EXPECT_GE(took, std::chrono::milliseconds(950)) << c.what;
        char b;
        EXPECT_EQ(recv(peer, &b, 1, 0), 0) << c.what;  // the stream has ended
    }
}

// A daemon that stops reading holds a send for the send limit at most.
// Nothing of the frame gone out, the send fails as would-block (6) and the
// connection stays; cut inside a frame, the connection is given up, so that
// the daemon never reads the rest of a frame as the start of the next.
TEST_F(HbCsock, ASendToAPeerThatStopsReadingEndsAtTheLimit) {
    using Clock = std::chrono::steady_clock;
    auto timed_send = [&](std::vector<char>& frame, Clock::duration& took) {
        const auto start = Clock::now();
        const Hb_Rc rc = sock->send(frame.data(), static_cast<int>(frame.size()));
        took = Clock::now() - start;
        return rc;
    };
    auto drain = [&] {
        std::string got;
        char b[65536];
        for (ssize_t n; (n = recv(peer, b, sizeof b, MSG_DONTWAIT)) > 0;) got.append(b, size_t(n));
        return got;
    };
    std::vector<char> empty, big(100000, 'x');
    Clock::duration took{};
    Hb_Rc rc = Hb_Success;
    int sent = 0;
    for (; sent < 100000 && rc == Hb_Success; ++sent) rc = timed_send(empty, took);
    ASSERT_EQ(rc, Hb_Failure);
    EXPECT_EQ(sock->Error(), 6);
    EXPECT_EQ(sock->eof(), Hb_False);
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(drain(), std::string(4 * size_t(sent - 1), '\0'));

    ASSERT_EQ(timed_send(big, took), Hb_Failure);
    EXPECT_EQ(sock->Error(), 5);
    EXPECT_EQ(sock->eof(), Hb_True);
    EXPECT_GE(took, std::chrono::milliseconds(950));
    const std::string part = drain();
    EXPECT_GT(part.size(), 4u);
    EXPECT_LT(part.size(), big.size() + 4);
    char b;
    EXPECT_EQ(recv(peer, &b, 1, MSG_DONTWAIT), 0);  // the stream has ended
    EXPECT_EQ(sock->send(big.data(), 1), Hb_Failure);
}

TEST(HbSelect, SetsAndZeroLimit) {
    Hb_Select sel;
    sel.rd_set(5);
    sel.rd_clr(5);
    EXPECT_EQ(sel.rd_count(), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    sel.rd_set(p[0]);
    sel.wr_set(p[1]);
    ASSERT_EQ(sel.wait(), Hb_Success);  // the zero limit of a new object
    EXPECT_FALSE(sel.rd_isset(p[0]));
    EXPECT_TRUE(sel.wr_isset(p[1]));
    sel.rd_set(p[0]);
    sel.wr_zero();
    sel.timeout(timeval{0, 10000});
    ASSERT_EQ(sel.wait(), Hb_Success);
    EXPECT_EQ(sel.rd_count(), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    sel.rd_set(p[0]);
    sel.blocking_timeout();
    ASSERT_EQ(sel.wait(), Hb_Success);
    EXPECT_TRUE(sel.rd_isset(p[0]));
    close(p[0]);
    close(p[1]);
    sel.rd_set(p[0]);
    sel.non_blocking_timeout();
    EXPECT_EQ(sel.wait(), Hb_Failure);
    EXPECT_EQ(sel.Error(), 1);
}

TEST(HbSelect, DescriptorsPastFdSetSize) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < 4200) GTEST_SKIP() << "descriptor limit " << rl.rlim_max;
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, 4200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int high = dup2(p[0], 4100);
    ASSERT_EQ(high, 4100);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    Hb_Select sel;
    sel.rd_set(high);
    sel.timeout(timeval{60, 0});
    ASSERT_EQ(sel.wait(), Hb_Success);
    EXPECT_TRUE(sel.rd_isset(high));
    close(high);
    close(p[0]);
    close(p[1]);
}

}  // namespace
