#include "bench_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace ucfix {

namespace {

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

double peer_round_trip(const std::vector<std::pair<size_t, size_t>>& sizes, int repeat) {
    if (sizes.empty()) return -1;
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (ls >= 0) close(ls);
        return -1;
    }
    std::thread server([&] {
        int fd = accept(ls, nullptr, nullptr);
        std::vector<uint8_t> buf(4096);
        for (int r = 0; r < repeat; ++r)
            for (auto [req, rep] : sizes)
                if (!read_all(fd, buf.data(), req) || !write_all(fd, buf.data(), rep)) break;
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        shutdown(ls, SHUT_RDWR);
        server.join();
        close(ls);
        return -1;
    }
    std::vector<uint8_t> buf(4096, 0x5A);
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < repeat; ++r)
        for (auto [req, rep] : sizes)
            if (!write_all(fd, buf.data(), req) || !read_all(fd, buf.data(), rep)) break;
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    server.join();
    close(ls);
    return t / static_cast<double>(sizes.size() * static_cast<size_t>(repeat));
}

}  // namespace ucfix
