// fakehub_echo: the baseline that benchmarks of the client API measure in
// the same run.  It serves a UNIX stream socket and sends every message
// straight back, so a client's round trip costs only the socket and the
// copies.  A message starts with its length as a 32-bit word in the byte
// order its sixth byte names (as client protocol messages do); anything
// else ends that connection.  One thread per connection.
//   fakehub_echo SOCKET-PATH
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "qv/coding.h"

namespace {

constexpr uint32_t kMaxMessage = 64u << 20;

bool full(int fd, void* p, size_t n, bool out) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        const ssize_t r = out ? send(fd, b, n, MSG_NOSIGNAL) : read(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void echo(int fd) {
    std::vector<uint8_t> m;
    for (;;) {
        uint8_t h[8];
        if (!full(fd, h, 8, false)) break;
        const uint32_t len = (h[5] & 3) == 1 ? qv::get_be32(h) : qv::get_le32(h);
        if (len < 8 || len > kMaxMessage) break;
        m.resize(len);
        std::memcpy(m.data(), h, 8);
        if (!full(fd, m.data() + 8, len - 8, false) || !full(fd, m.data(), len, true)) break;
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fakehub_echo SOCKET-PATH\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof a.sun_path) return 2;
    std::strcpy(a.sun_path, argv[1]);
    struct stat st;
    if (lstat(argv[1], &st) == 0 && S_ISSOCK(st.st_mode)) unlink(argv[1]);
    const int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 64) != 0) {
        std::perror("fakehub_echo");
        return 3;
    }
    for (;;) {
        const int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) std::thread(echo, fd).detach();
    }
}
