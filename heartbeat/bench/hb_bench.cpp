// Benchmark of pulseclient against hbsimd (run it in the sandbox:
// tools/sandbox build/bin/hb_bench [seconds]): route reads from shared memory
// while the daemon rewrites the routes, request round trips through the
// library, and the same round trip as raw frames on a UNIX socket; the
// ratios of the round trips' rates come last.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hbsim/control.h"
#include "pulseclient/hb_client.h"
#include "qv/coding.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSocket = "/var/ha/soc/hats/server_socket";
const char* kDesc = "/var/ha/bench.desc";

// Runs `op` for `seconds`; operations per second.
double rate(double seconds, const std::function<bool()>& op, long* count = nullptr) {
    long n = 0;
    auto start = Clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        for (int i = 0; i < 64; ++i) {
            if (!op()) {
                fprintf(stderr, "operation failed (errno %d)\n", hb_get_errno());
                exit(1);
            }
        }
        n += 64;
    }
    if (count != nullptr) *count = n;
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

bool read_all(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    if (system("mkdir -p /var/ha") != 0) return 1;
    std::ofstream(kDesc) << "max_nodes 8\nadapters_per_node 2\nheartbeat off\n"
                            "network 0 qvnet0 ether\nnetwork 1 qvnet1 ether\n"
                            "node 1 node1\nnode 2 node2\nnode 3 node3\nnode 4 node4\n"
                            "adapter 1 0 127.0.0.1 ether\nadapter 1 1 10.61.1.1 ether\n"
                            "adapter 2 0 127.0.0.2 ether\nadapter 2 1 10.61.1.2 ether\n"
                            "adapter 3 0 127.0.0.3 ether\nadapter 3 1 10.61.1.3 ether\n"
                            "adapter 4 0 127.0.0.4 ether\nadapter 4 1 10.61.1.4 ether\n"
                            "security off\n";
    pid_t pid = fork();
    if (pid == 0) {
        execl(QV_BIN_DIR "/hbsimd", "hbsimd", "-n", "1", "-m", kDesc, static_cast<char*>(nullptr));
        _exit(127);
    }
    hbsim::Control ctl(kSocket + ".ctl");
    for (int i = 0; i < 600 && !ctl.alive(); ++i) usleep(100000);
    if (!ctl.alive()) {
        fprintf(stderr, "hbsimd did not come up\n");
        return 1;
    }
    if (hb_init() != Hb_Success) {
        fprintf(stderr, "hb_init failed: %d\n", hb_get_errno());
        return 1;
    }

    Hb_Source_Route route;
    uint16_t hops;
    auto read_route = [&] { return hb_read_ip_route(2, &route, &hops) == Hb_Success; };
    double quiet = rate(seconds, read_route);
    std::atomic<bool> stop{false};
    std::atomic<long> rewrites{0};
    std::thread writer([&] {
        hbsim::Control own(kSocket + ".ctl");
        for (long i = 0; !stop; ++i) {
            own.command(i % 2 ? "route 2 hops 127.0.0.3 127.0.0.2" : "route 2 direct");
            ++rewrites;
        }
    });
    auto t0 = Clock::now();
    double busy = rate(seconds, read_route);
    stop = true;
    writer.join();
    double rewrite_rate =
        static_cast<double>(rewrites) / std::chrono::duration<double>(Clock::now() - t0).count();

    double configure =
        rate(seconds, [] { return hb_configure_adapter(2, inet_addr("127.0.0.1")) == Hb_Success; });
    double get_route = rate(seconds, [&] { return hb_get_route(2, &route, &hops) == Hb_Success; });
    double reinit =
        rate(seconds / 4, [] { return hb_terminate() == Hb_Success && hb_init() == Hb_Success; });

    // The configure request as raw frames on a connection of our own: the
    // socket and the daemon's work, without the library.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, kSocket.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    std::vector<uint8_t> req(4 + 76 + 8, 0);
    qv::put_ne32(&req[0], 84);
    qv::put_ne32(&req[4 + 8], HB_CONFIGURE_ADAPTER);
    qv::put_ne32(&req[4 + 12], 8);
    qv::put_ne32(&req[4 + 64], static_cast<uint32_t>(getpid()));
    qv::put_ne32(&req[4 + 80], inet_addr("127.0.0.1"));
    std::vector<uint8_t> reply(2000);
    double raw = rate(seconds, [&] {
        if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
        uint32_t n = 0;
        return read_all(fd, &n, 4) && n <= reply.size() && read_all(fd, reply.data(), n);
    });
    close(fd);

    // A bare echo of the same frame between two threads: the socket alone.
    int sp[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sp);
    std::thread echo([&] {
        std::vector<uint8_t> b(req.size());
        while (read_all(sp[1], b.data(), b.size()))
            if (write(sp[1], b.data(), b.size()) != static_cast<ssize_t>(b.size())) break;
    });
    std::vector<uint8_t> back(req.size());
    double bare = rate(seconds, [&] {
        return write(sp[0], req.data(), req.size()) == static_cast<ssize_t>(req.size()) &&
               read_all(sp[0], back.data(), back.size());
    });
    shutdown(sp[0], SHUT_RDWR);
    echo.join();
    close(sp[0]);
    close(sp[1]);

    printf("hb_read_ip_route, routes unchanged:             %12.0f reads/s\n", quiet);
    printf("hb_read_ip_route, while hbsimd rewrites routes:  %12.0f reads/s (%.0f rewrites/s)\n",
           busy, rewrite_rate);
    printf("hb_configure_adapter round trip:                 %12.0f /s (%.1f us)\n", configure,
           1e6 / configure);
    printf("hb_get_route round trip:                         %12.0f /s (%.1f us)\n", get_route,
           1e6 / get_route);
    printf("hb_terminate + hb_init (configuration request):  %12.0f /s (%.1f us)\n", reinit,
           1e6 / reinit);
    printf("raw frames, configure request to hbsimd:         %12.0f /s (%.1f us)\n", raw,
           1e6 / raw);
    printf("raw UNIX-socket echo of the same frame:          %12.0f /s (%.1f us)\n", bare,
           1e6 / bare);
    // The ratios last, where a reader of the run looks first.
    printf("ratios:\n");
    printf("  hb_configure_adapter round trips / raw frames to hbsimd: %.2f\n", configure / raw);
    printf("  hb_configure_adapter round trips / raw UNIX-socket echo: %.2f\n", configure / bare);
    printf("  raw frames to hbsimd / raw UNIX-socket echo: %.2f\n", raw / bare);
    hb_terminate();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return 0;
}
