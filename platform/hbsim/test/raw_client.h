// A raw client of hbsimd's frame protocol for its tests, written from the
// layouts: requests, frames and subscription records.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qv/coding.h"

namespace hbsimtest {

using Bytes = std::vector<uint8_t>;

inline int32_t i32(const Bytes& b, size_t at) { return static_cast<int32_t>(qv::get_ne32(&b[at])); }

inline uint32_t addr(const char* a) {
    in_addr x{};
    inet_pton(AF_INET, a, &x);
    return x.s_addr;
}

// A raw client of the frame protocol.
class Raw {
  public:
    explicit Raw(const std::string& path = "/var/ha/soc/hats/server_socket") {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Raw() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // A request: `len` defaults to the data's size; the frame carries 76 +
    // len bytes (zeros beyond the data).
    void request(int kind, const Bytes& data = {}, std::optional<int> len = {}) {
        const int l = len ? *len : static_cast<int>(data.size());
        Bytes f(4 + 76 + static_cast<size_t>(l), 0);
        qv::put_ne32(&f[0], static_cast<uint32_t>(76 + l));
        qv::put_ne32(&f[4 + 8], static_cast<uint32_t>(kind));
        qv::put_ne32(&f[4 + 12], static_cast<uint32_t>(l));
        qv::put_ne32(&f[4 + 64], static_cast<uint32_t>(getpid()));
        std::copy(data.begin(), data.end(), f.begin() + 80);
        send_raw(f);
    }
    void send_raw(const Bytes& f) {
        ASSERT_EQ(static_cast<ssize_t>(f.size()), send(fd_, f.data(), f.size(), MSG_NOSIGNAL));
    }
    // The next frame's body; nullopt when none came in `ms` or the daemon
    // closed the connection.
    std::optional<Bytes> frame(int ms = 60000) {
        uint8_t len[4];
        if (!read_n(len, 4, ms)) return std::nullopt;
        last_length_ = qv::get_ne32(len);
        Bytes b(last_length_);
        if (!read_n(b.data(), b.size(), ms)) return std::nullopt;
        return b;
    }
    uint32_t last_length() const { return last_length_; }
    // The next frame of `kind`, skipping others.
    std::optional<Bytes> frame_of(int kind, int ms = 60000) {
        for (;;) {
            auto f = frame(ms);
            if (!f || f->size() < 4 || i32(*f, 0) == kind) return f;
        }
    }
    // The next frame of `kind`, keeping the others it passes for later
    // take() calls, in their order.
    std::optional<Bytes> take(int kind, int ms = 60000) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (i32(*it, 0) == kind) {
                Bytes b = std::move(*it);
                kept_.erase(it);
                return b;
            }
        for (;;) {
            auto f = frame(ms);
            if (!f || f->size() < 4 || i32(*f, 0) == kind) return f;
            kept_.push_back(std::move(*f));
        }
    }
    bool closed(int ms = 60000) {
        uint8_t b;
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 1 && recv(fd_, &b, 1, 0) == 0;
    }

  private:
    bool read_n(uint8_t* p, size_t n, int ms) {
        while (n > 0) {
            pollfd q{fd_, POLLIN, 0};
            if (poll(&q, 1, ms) != 1) return false;
            const ssize_t got = recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    int fd_ = -1;
    uint32_t last_length_ = 0;
    std::vector<Bytes> kept_;
};

inline Bytes subscription(int type, int events, const std::string& name, std::vector<int> members) {
    Bytes b(12344, 0);
    qv::put_ne32(&b[0], static_cast<uint32_t>(type));
    qv::put_ne32(&b[8], static_cast<uint32_t>(events));
    std::memcpy(&b[12], name.data(), name.size());
    qv::put_ne32(&b[44], static_cast<uint32_t>(members.size()));
    for (int m : members)
        b[48 + static_cast<size_t>(m) / 8] |= static_cast<uint8_t>(0x80 >> (m % 8));
    return b;
}

}  // namespace hbsimtest
