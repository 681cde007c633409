// What the two benchmarks of the daemon's socket share: whole reads and
// writes on a stream socket, a connection to a socket path, and the
// throughput and latency of an exchange made by many threads at once.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace casbench {

// All n bytes read or written, or false.
inline bool io(int fd, void* buf, size_t n, bool reading) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t k = reading ? recv(fd, p, n, 0) : send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// A connected close-on-exec stream socket, or -1.
inline int connect_to(const char* path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Up to 30 s for `ready` while the child `pid` lives.
inline bool wait_ready(pid_t pid, const std::function<bool()>& ready) {
    for (int i = 0; i < 3000; ++i) {
        if (ready()) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A connection to `path` is accepted.
inline bool accepts(const char* path) {
    const int fd = connect_to(path);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The daemon `program` started with `config` written to `path` (and the
// library `preload` preloaded when not empty): its pid once `ready`; else
// the benchmark `me` ends with a word on standard error.
inline pid_t start_hostauthd(const char* me, const std::string& program, const char* path,
                             const std::string& config, const std::string& preload,
                             const std::function<bool()>& ready) {
    std::ofstream(path, std::ios::trunc) << config;
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("QV_CAS_CONFIG", path, 1);
        if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
        execl(program.c_str(), "hostauthd", "-b", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (wait_ready(pid, ready)) return pid;
    std::fprintf(stderr, "%s: hostauthd does not answer (run it in tools/sandbox)\n", me);
    kill(pid, SIGKILL);
    std::exit(1);
}

// What a benchmark of the daemon does first: line-buffered output, no
// SIGPIPE, the daemon's root directories.
inline bool prepare() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    return std::system("mkdir -p /var/qv/IW/soc /var/qv/IW/run /var/qv/IW/log /var/qv/cfg") == 0;
}

inline void stop_child(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

struct Figures {
    double per_second = 0, p50_us = 0, p99_us = 0, max_us = 0;
    int failures = 0;
};

// `threads` threads each make `each` exchanges one after the other.
inline Figures measure(int threads, int each, const std::function<bool()>& once) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
    std::atomic<int> failures{0};
    const auto began = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            auto& mine = lat[static_cast<size_t>(t)];
            mine.reserve(static_cast<size_t>(each));
            for (int i = 0; i < each; ++i) {
                const auto s = Clock::now();
                if (!once()) ++failures;
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
            }
        });
    for (auto& th : pool) th.join();
    const double secs = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.per_second = static_cast<double>(all.size()) / secs;
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[all.size() * 99 / 100];
    f.max_us = all.back();
    f.failures = failures;
    return f;
}

}  // namespace casbench
