// The peer of the recovery benchmark, run last: one switch register read
// (the request and reply an attention's first read sends) through the
// transfer layer and the simulator, against a raw loopback TCP
// request/reply of the same sizes, both without Nagle.  The read should
// take no more than twice the raw exchange; the ratio is printed last.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "qv/nodelay.h"
#include "vnm/vnm_glob.h"
#include "xfer_fixture.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr int kRounds = 2000;

double p50(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool full(int fd, uint8_t* p, size_t n, bool out) {
    while (n > 0) {
        ssize_t r = out ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// Microseconds of each raw request/reply of these sizes over loopback.
std::vector<double> raw_exchanges(size_t request, size_t reply) {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(ls, 1), 0);
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread server([&] {
        int s = ::accept(ls, nullptr, nullptr);
        qv::no_delay(s);
        std::vector<uint8_t> in(request), out(reply, 0x5A);
        while (full(s, in.data(), in.size(), false) && full(s, out.data(), out.size(), true)) {
        }
        ::close(s);
    });
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    qv::no_delay(c);
    std::vector<uint8_t> out(request, 0xA5), in(reply);
    std::vector<double> us;
    for (int i = 0; i < kRounds; ++i) {
        const auto s = clk::now();
        if (!full(c, out.data(), out.size(), true) || !full(c, in.data(), in.size(), false)) break;
        us.push_back(std::chrono::duration<double, std::micro>(clk::now() - s).count());
    }
    ::close(c);
    server.join();
    ::close(ls);
    return us;
}

class LoopbackPeer : public XferFixture {};

TEST_F(LoopbackPeer, RegisterReadAgainstRawLoopback) {
    VNM_Glob::setSNM(true);
    run_layer();
    PktLib lib(DIAGS_MSGQ);
    loc_id_t l = loc(FRAME1, 1);
    const std::vector<unsigned> addrs{0x0B, 0x0C, 0x0D, 0x0E, 0x13, 0x14,
                                      0x15, 0x16, 0x17, 0x18, 0x19};
    std::vector<double> us;
    for (int i = 0; i < kRounds; ++i) {
        const auto s = clk::now();
        ASSERT_EQ(lib.SwJtagRead(l, 0x01, addrs, 1, uint8_t(i)), 0);
        lib.QueueRequests(0);
        MSG* m = nullptr;
        timeval tv{10, 0};
        ASSERT_EQ(lib.GetReply(m, &tv), 0);
        ASSERT_NE(m, nullptr);
        delete m;
        us.push_back(std::chrono::duration<double, std::micro>(clk::now() - s).count());
        if (i % 100 == 99 && i + 1 < kRounds) sim->clear_log();
    }
    const auto log = sim->request_log();
    ASSERT_FALSE(log.empty());
    const std::string& hex = log.back().payload;
    const size_t request =
        hwsim::kHeaderSize + size_t(std::count_if(hex.begin(), hex.end(), ::isxdigit)) / 2;
    const size_t reply = log.back().reply_bytes;
    const std::vector<double> raw = raw_exchanges(request, reply);
    ASSERT_EQ(raw.size(), size_t(kRounds));
    const double jtag = p50(us), peer = p50(raw);
    std::printf(
        "register read through the layer p50 %7.1f us  raw loopback TCP %u/%u B p50 %7.1f us  "
        "ratio %.2f\n",
        jtag, unsigned(request), unsigned(reply), peer, jtag / peer);
    std::fflush(stdout);
}

}  // namespace
