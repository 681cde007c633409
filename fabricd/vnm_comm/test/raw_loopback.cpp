/*
 * Times request/reply round trips between the calling thread, as client, and one server thread.
 * Both walk the same sizes list in step, which stands in for a length field on the wire; when one
 * side stops early, its closed socket ends the other's loop too. The server thread uses the list
 * and the listener by reference, so it is joined before the function returns.
 */
#include "raw_loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "qv/nodelay.h"

namespace {

bool full(int fd, uint8_t* p, size_t n, bool out) {
    while (n > 0) {
        ssize_t r = out ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

}  // namespace

std::vector<double> raw_loopback_exchanges(const std::vector<std::pair<size_t, size_t>>& sizes) {
    std::vector<double> us;
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left 0, so the kernel picks a free one and getsockname writes it back into a for
    // the connect below.
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(ls, 1) != 0 || ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (ls >= 0) ::close(ls);
        return us;
    }
    std::thread server([&] {
        int s = ::accept(ls, nullptr, nullptr);
        if (s < 0) return;
        qv::no_delay(s);
        std::vector<uint8_t> buf;
        for (const auto& [request, reply] : sizes) {
            buf.assign(request > reply ? request : reply, 0x5A);
            if (!full(s, buf.data(), request, false) || !full(s, buf.data(), reply, true)) break;
        }
        ::close(s);
    });
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        qv::no_delay(c);
        std::vector<uint8_t> buf;
        for (const auto& [request, reply] : sizes) {
            buf.assign(request > reply ? request : reply, 0xA5);
            const auto s = std::chrono::steady_clock::now();
            if (!full(c, buf.data(), request, true) || !full(c, buf.data(), reply, false)) break;
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s)
                    .count());
        }
    }
    // Closing the client ends a server waiting in recv, and the shutdown wakes one still in
    // accept; otherwise the join could hang.
    if (c >= 0) ::close(c);
    ::shutdown(ls, SHUT_RDWR);
    server.join();
    ::close(ls);
    return us;
}
