// rmf_bench: GetAttributeValues round trips per second from the fake hub
// through mgrlink to rmftest, which reads one row by key from its
// "Resources" table (a server table or a cached copy), with 1, 4 and 16
// dispatch threads, in batches of 32 gets; next to a raw UNIX-socket echo
// of a message the size of the answer in the same run, one at a time and in
// batches of 32 (the ratio, last: round trips / batched echoes).  Runs
// as root inside tools/sandbox:
//
//   tools/sandbox build/bin/rmf_bench [seconds per case]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cdb_fixture.h"
#include "fakehub/control.h"
#include "qvtest/testsupport.h"

namespace {

const char kDescription[] = R"(
rm 1 TestRM
class 2 Zyb.Sample
  rpattr First 2
map 2 1 1 3
)";

const char kGroups[] = R"(
group bind-class
  target 1/0/0/0
  cmd 0x4002 u32:1 u16:0 u16:2
end
group bind-resource
  target 2/0/2/0
  cmd 0x400b u32:1 u32:0 u32:7 u32:0 u32:0 u32:0 u32:9
end
group get
  target 3/0/2/0
  cmd 0x4013 u32:1 u32:0
end
)";

constexpr int kBatch = 32;
constexpr size_t kAnswerBytes = 192;

double Hub(const std::string& table, int threads, double seconds) {
    qvtest::shell("rm -rf /var/qv/IW/registry && mkdir -p /var/qv/IW/registry/local_tree");
    unlink("/tmp/bench.until");
    pid_t hub =
        fakehub::start_hub(qvtest::bin("fakehubd"), {"-R", "TestRM:1", "-G", "/tmp/bench.groups"});
    pid_t rm =
        qvtest::start_orphan({qvtest::bin("rmftest"), "TestRM", "1", "--until", "/tmp/bench.until",
                              "--threads", std::to_string(threads), "--table", table});
    fakehub::Control ctl;
    double rate = -1;
    size_t seen = 2;
    auto run = [&](const std::string& groups, size_t answers) {
        if (!ctl.request("rm-run " + groups)) return false;
        seen += answers;
        return ctl.request("rm-wait-dump " + std::to_string(seen));
    };
    if (hub > 0 && rm > 0 && ctl.request("rm-wait-announce 1") && ctl.request("rm-wait-dump 2") &&
        run("bind-class", 1) && run("bind-resource", 1)) {
        std::string batch = "get";
        for (int i = 1; i < kBatch; ++i) batch += " get";
        run(batch, kBatch);  // warm
        long done = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const auto end = t0 + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end && run(batch, kBatch)) done += kBatch;
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rate = done / s;
    } else {
        std::fprintf(stderr, "rmf_bench: set-up failed: %s\n", ctl.error().c_str());
    }
    std::ofstream("/tmp/bench.until") << "";
    fakehub::stop_hub(hub);
    for (int i = 0; i < 500 && rm > 0 && kill(rm, 0) == 0; ++i) usleep(10000);
    return rate;
}

// The peer: a raw UNIX-socket echo of a message the size of the answer
// between two threads, `batch` messages in flight as the hub's batch of
// gets is (1: one round trip at a time).
double Echo(size_t size, int batch, double seconds) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    auto move = [](int fd, char* p, size_t n, bool out) {
        while (n > 0) {
            const ssize_t r = out ? write(fd, p, n) : read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    };
    std::thread echo([&] {
        std::vector<char> b(size);
        while (move(fds[1], b.data(), size, false) && move(fds[1], b.data(), size, true)) {
        }
    });
    std::vector<char> b(size * size_t(batch), 'x');
    long done = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 1000; i += batch) {
            if (!move(fds[0], b.data(), b.size(), true) || !move(fds[0], b.data(), b.size(), false))
                return -1;
            done += batch;
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
    return done / s;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    qvtest::shell(
        "mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc /var/qv/IW/soc/mc && "
        "chmod 0755 /var/qv/IW/lck/mc");
    if (!mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb")) {
        std::fprintf(stderr, "rmf_bench: cannot write mc.cdb\n");
        return 1;
    }
    std::ofstream("/tmp/bench.groups") << kGroups;
    // A command of the hub's (0x4013 for one attribute) and its answer are
    // both under 200 bytes.
    // The gets go in batches: the echo's batches of as many messages are
    // the peer of the same shape, one message at a time the plain round trip.
    const double echo = Echo(kAnswerBytes, 1, seconds);
    const double echoBatch = Echo(kAnswerBytes, kBatch, seconds);
    std::printf("%-8s %8s %14s %10s %14s %10s\n", "table", "threads", "round trips/s", "echo/s",
                "echo x32/s", "ratio x32");
    std::vector<std::string> ratios;
    for (const char* table : {"direct", "cached"})
        for (int threads : {1, 4, 16}) {
            const double r = Hub(table, threads, seconds);
            const double ratio = r > 0 && echoBatch > 0 ? r / echoBatch : 0.0;
            std::printf("%-8s %8d %14.0f %10.0f %14.0f %10.2f\n", table, threads, r, echo,
                        echoBatch, ratio);
            std::fflush(stdout);
            char line[128];
            std::snprintf(line, sizeof line,
                          "%s table, %2d threads: round trips / echoes in batches of %d %.2f",
                          table, threads, kBatch, ratio);
            ratios.push_back(line);
        }
    // The ratios last, where a reader of the run looks first.
    std::printf("ratios:\n");
    for (const std::string& r : ratios) std::printf("  %s\n", r.c_str());
    return 0;
}
