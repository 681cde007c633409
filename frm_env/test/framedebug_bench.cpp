// framedebug_bench (a program, not a test; run it inside tools/sandbox):
// JTAG read round trips per second through the real framedebug against the
// simulator in this process, with 1 and 4 ACTIVE DCAs behind one BPA (one
// request outstanding per BPA) and answers 0 or 1 ms late; last the ratio
// of the time per round trip to the peer, a plain loopback TCP
// request/answer pair of the same sizes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "hwsim/simulator.h"
#include "qvtest/testsupport.h"

using Clock = std::chrono::steady_clock;

namespace {

// A BPA with switch cages 1 to 4, each with a board.
constexpr const char* kScenario = R"(
bpa vport=0x301 frame=0x012 side=A
cage bpa=0x301 type=0 mtms=9458-100*F00123
cage bpa=0x301 type=0x30 mtms=9458-SW1*S01201
cage bpa=0x301 type=0x30 mtms=9458-SW1*S01202
cage bpa=0x301 type=0x30 mtms=9458-SW1*S01203
cage bpa=0x301 type=0x30 mtms=9458-SW1*S01204
board bpa=0x301 cage=1
board bpa=0x301 cage=2
board bpa=0x301 cage=3
board bpa=0x301 cage=4
)";
constexpr const char* kRead = "j (0:3) (1a:1d)\n";
// The read's request and answer with their headers.
constexpr size_t kRequest = 30 + 23, kAnswer = 30 + 86;

// Seconds for one framedebug session of `reads` reads to `dcas` DCAs.
double session(int dcas, int reads, int delay_ms) {
    std::istringstream in(kScenario);
    std::string err;
    auto scn = hwsim::Scenario::parse(in, &err);
    hwsim::Simulator sim(std::move(*scn));
    if (sim.listen(8877) != 8877) return -1;
    sim.start();
    sim.set_reply_delay_ms(delay_ms);
    std::string input = "write_ok\n";
    for (int c = 1; c <= dcas; ++c) input += "d 127.0.0.1:1:" + std::to_string(c) + "\n";
    for (int i = 0; i < reads; ++i) input += kRead;
    const std::string dir = "/tmp/framedebug_bench";
    std::filesystem::create_directories(dir);
    qvtest::RunOptions o;
    o.input = input;
    o.cwd = dir;
    const auto t0 = Clock::now();
    const auto r = qvtest::run({qvtest::bin("framedebug")}, {}, o);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    sim.stop();
    if (r.status != 0) {
        fprintf(stderr, "framedebug ended with %d\n%s", r.status, r.out.c_str());
        return -1;
    }
    return s;
}

// Round trips per second: the time of a session with `reads` reads less
// that of one without.
double round_trips(int dcas, int delay_ms, int reads) {
    const double base = session(dcas, 0, delay_ms);
    const double full = session(dcas, reads, delay_ms);
    return reads * dcas / (full - base);
}

bool exact(int fd, uint8_t* buf, size_t n, bool write_it) {
    size_t done = 0;
    while (done < n) {
        const ssize_t k =
            write_it ? write(fd, buf + done, n - done) : read(fd, buf + done, n - done);
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// The peer: microseconds per loopback TCP request/answer pair.
double loopback_pair(int iterations) {
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls, 1);
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    const int one = 1;
    std::thread server([&] {
        const int c = accept(ls, nullptr, nullptr);
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint8_t buf[256] = {};
        for (int i = 0; i < iterations; ++i)
            if (!exact(c, buf, kRequest, false) || !exact(c, buf, kAnswer, true)) break;
        close(c);
    });
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    uint8_t buf[256] = {};
    const auto t0 = Clock::now();
    for (int i = 0; i < iterations; ++i) {
        exact(fd, buf, kRequest, true);
        exact(fd, buf, kAnswer, false);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    server.join();
    close(fd);
    close(ls);
    return us / iterations;
}

}  // namespace

int main() {
    printf("framedebug_bench: JTAG reads of 4 registers from 4 chips through framedebug\n");
    double one_dca = 0;
    for (int delay : {0, 1})
        for (int dcas : {1, 4}) {
            const double rts = round_trips(dcas, delay, delay == 0 ? 2000 : 300);
            if (delay == 0 && dcas == 1) one_dca = rts;
            printf("%d ACTIVE DCA(s) behind 1 BPA, answers %d ms late: %8.0f round trips/s\n", dcas,
                   delay, rts);
        }
    const double peer = loopback_pair(20000);
    const double per_read = 1e6 / one_dca;
    printf(
        "peer: loopback TCP request/answer pair: %.1f us; framedebug (1 DCA, 0 ms): %.1f us per "
        "round trip\n",
        peer, per_read);
    printf("ratio framedebug / peer: %.2f\n", per_read / peer);
    return 0;
}
