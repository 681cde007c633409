/*
 * Encodes request headers field by field at fixed little-endian offsets, sends them over a
 * loopback TCP connection and decodes the answers. A request passes through encode and send_bytes;
 * an answer comes back through read, which takes the fixed header first and then as many data
 * bytes as the header declares. The connection's methods share one descriptor, which open must set
 * before anything is sent or read.
 */
#include "extclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace extcall {

namespace {

void le16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Gives -1 when the data ends before word i is complete: word 1 needs at least 8 bytes. A stored
// -1 looks the same.
int32_t Answer::word(size_t i) const {
    return data.size() >= 4 * i + 4 ? int32_t(rd32(data.data() + 4 * i)) : -1;
}

// Each part is masked to its field, so an oversized value loses its high bits instead of spilling
// into its neighbour: frame 1, cage 1, chip 0 gives 0x1010.
uint32_t loc(unsigned frame, unsigned cage, unsigned chip) {
    return (frame & 0xFFFu) << 12 | (cage & 0xFFu) << 4 | (chip & 0xFu);
}

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> encode(const Request& r) {
    std::vector<uint8_t> b(HEADER_BYTES + r.payload.size(), 0);
    le32(b, 0, 0x12345678u);   // msgstart
    le32(b, 16, 0xFFFFFFFFu);  // clientfd
    le32(b, 40, 0xABABABABu);  // the hardware header's start word
    // An explicit length changes only this field; the payload bytes sent stay the same, so header
    // and body can disagree on purpose.
    le16(b, 46, r.length ? *r.length : uint16_t(r.payload.size()));
    le32(b, 48, r.vport);
    le32(b, 58, r.loc);
    b[66] = r.code;
    b[67] = r.id;
    b[68] = r.user1;
    b[69] = r.user2;
    std::copy(r.payload.begin(), r.payload.end(), b.begin() + HEADER_BYTES);
    return b;
}

Conn::~Conn() { close(); }

void Conn::close() {
    if (fd >= 0) ::close(fd);
    // Marks the descriptor as gone, so a second close, or the destructor after one, does nothing.
    fd = -1;
}

bool Conn::open(const std::string& from, uint16_t port) {
    close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Set before connect, because TCP settles its window scaling during the handshake.
    if (tiny) {
        int size = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (!from.empty()) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool Conn::send_bytes(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a connection closed by the peer an error return here instead of a
        // SIGPIPE that would end the process.
        ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

// The deadline is absolute, so bytes that trickle in do not extend it. False can leave part of the
// data already consumed.
bool Conn::read_exact(uint8_t* p, size_t n, std::chrono::steady_clock::time_point end) {
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd pf{fd, POLLIN, 0};
        int r = ::poll(&pf, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = ::read(fd, p + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += size_t(k);
    }
    return true;
}

std::optional<Answer> Conn::read(ms limit) {
    // One deadline covers header and data together.
    auto end = std::chrono::steady_clock::now() + limit;
    Answer a;
    a.header.resize(HEADER_BYTES);
    if (!read_exact(a.header.data(), HEADER_BYTES, end)) return std::nullopt;
    const uint8_t* h = a.header.data();
    a.clientfd = int32_t(rd32(h + 16));
    a.returncode = int32_t(rd32(h + 36));
    a.length = uint16_t(h[46] | h[47] << 8);
    a.msgtype = h[66];
    a.data.resize(a.length);
    if (a.length != 0 && !read_exact(a.data.data(), a.length, end)) return std::nullopt;
    return a;
}

// Discards whatever arrives while waiting for the end of the stream, so unread answers are lost. A
// read error, such as a reset, also counts as closed.
bool Conn::closed_by_peer(ms limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd pf{fd, POLLIN, 0};
        int r = ::poll(&pf, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        uint8_t buf[4096];
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return true;
    }
}

bool Conn::gone_unread(ms limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
        // A FIN from the peer moves the socket out of ESTABLISHED even while data waits unread.
        // Testing this before the deadline gives a limit of 0 one real look.
        if (info.tcpi_state != TCP_ESTABLISHED) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        ::poll(nullptr, 0, 20);
    }
}

std::optional<Answer> call(const Request& r, ms limit, const std::string& from) {
    Conn c;
    if (!c.open(from) || !c.send(r)) return std::nullopt;
    return c.read(limit);
}

}  // namespace extcall
