// What the two benchmarks of the daemon's socket share: whole reads and
// writes on a stream socket, a connection to a socket path, and the
// throughput and latency of an exchange made by many threads at once.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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
