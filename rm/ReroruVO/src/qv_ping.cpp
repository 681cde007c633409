// ICMP echo helpers (see qv_ping.h).
#include "qv_ping.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_map>

namespace {

constexpr size_t kIpHeaderMin = 20;
constexpr size_t kIcmpHeader = 8;

// The addresses each open socket has pinged (network byte order).  Every
// raw socket of the process sees every answer; this is what keeps one
// thread's socket from taking another thread's.
std::mutex gPingedLock;
std::unordered_map<int, std::set<uint32_t>> gPinged;

void notePinged(int socket, uint32_t address) {
    std::lock_guard<std::mutex> hold(gPingedLock);
    gPinged[socket].insert(address);
}

bool wasPinged(int socket, uint32_t address) {
    std::lock_guard<std::mutex> hold(gPingedLock);
    auto it = gPinged.find(socket);
    return it != gPinged.end() && it->second.count(address) != 0;
}

uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

timespec monoNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

int64_t toNanos(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// A caller's time-out in nanoseconds: none or negative parts are 0, and a
// day at most (more would only overflow the arithmetic).
int64_t timeoutNanos(const timeval* timeout) {
    if (timeout == nullptr || timeout->tv_sec < 0 || timeout->tv_usec < 0) return 0;
    constexpr int64_t kDay = 86400;
    if (timeout->tv_sec >= kDay) return kDay * 1000000000;
    return int64_t(timeout->tv_sec) * 1000000000 + int64_t(timeout->tv_usec) * 1000;
}

// Waits up to `nanos` for the socket to become readable: 1 readable, 0 not
// in time, -1 failed (errno kept).  ppoll, unlike select, takes any
// descriptor number.
int waitReadable(int socket, int64_t nanos) {
    pollfd p{socket, POLLIN, 0};
    timespec ts{time_t(nanos / 1000000000), long(nanos % 1000000000)};
    int rc = ppoll(&p, 1, &ts, nullptr);
    if (rc <= 0) return rc;
    return (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? 1 : 0;
}

// One received packet that is an answer to this socket: its bytes and
// sender.  0 an answer, 1 something else (skipped), -1 an interrupted
// receive, -2 another failed receive.
int receiveAnswer(int socket, uint8_t (&buffer)[kQvPingReceiveSize], size_t* length,
                  sockaddr_in* sender) {
    socklen_t size = sizeof *sender;
    std::memset(sender, 0, sizeof *sender);
    ssize_t n = recvfrom(socket, buffer, sizeof buffer, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(sender), &size);
    if (n < 0) return errno == EINTR ? -1 : -2;
    *length = size_t(n);
    if (sender->sin_family != AF_INET) return 1;
    if (!qv_ping_is_answer(buffer, *length, qv_ping_ident(uint32_t(getpid())))) return 1;
    return wasPinged(socket, sender->sin_addr.s_addr) ? 0 : 1;
}

void dotted(const void* address, char (&out)[16]) {
    if (inet_ntop(AF_INET, address, out, sizeof out) == nullptr) out[0] = '\0';
}

}  // namespace

uint16_t qv_ping_ident(uint32_t pid) { return uint16_t(pid & 0xFFFAu); }

uint16_t qv_ping_checksum(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) sum += load16(p + i);
    if (i < length) sum += p[i];
    sum = (sum >> 16) + (sum & 0xFFFFu);
    sum += sum >> 16;
    return uint16_t(~sum & 0xFFFFu);
}

void qv_ping_build_request(uint8_t (&out)[kQvPingPacketSize], uint16_t ident) {
    std::memset(out, 0, sizeof out);
    out[0] = kQvIcmpEchoRequest;
    out[1] = 0;
    const uint16_t sequence = kQvPingSequence;
    std::memcpy(out + 4, &ident, sizeof ident);
    std::memcpy(out + 6, &sequence, sizeof sequence);
    const uint16_t sum = qv_ping_checksum(out, sizeof out);
    std::memcpy(out + 2, &sum, sizeof sum);
}

int qv_ping_is_answer(const uint8_t* packet, size_t length, uint16_t ident) {
    if (packet == nullptr || length < kIpHeaderMin || (packet[0] >> 4) != 4) return 0;
    const size_t header = size_t(packet[0] & 0x0F) * 4;
    if (header < kIpHeaderMin || length < header + kIcmpHeader) return 0;
    const uint8_t* icmp = packet + header;
    // An echo reply echoes our request whole: anything else (our own
    // request looped back, an error quoting it, another program's echo
    // that happens to carry our identifier) is not an answer.
    if (length - header != kQvPingPacketSize) return 0;
    if (icmp[0] != kQvIcmpEchoReply || icmp[1] != 0) return 0;
    if (load16(icmp + 4) != ident || load16(icmp + 6) != kQvPingSequence) return 0;
    for (size_t i = kIcmpHeader; i < kQvPingPacketSize; ++i)
        if (icmp[i] != 0) return 0;
    return qv_ping_checksum(icmp, kQvPingPacketSize) == 0 ? 1 : 0;
}

int qv_init_ping() {
    int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0) return -2;
    // Only echo replies are of interest; the kernel keeps the rest (every
    // ICMP packet of the host) from waking the receiver.  Without the
    // filter the receive still tells them apart.
    icmp_filter filter{};
    filter.data = ~(1u << ICMP_ECHOREPLY);
    (void)setsockopt(s, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    std::lock_guard<std::mutex> hold(gPingedLock);
    gPinged[s].clear();
    return s;
}

void qv_term_ping(int socket) {
    if (socket < 0) return;
    {
        std::lock_guard<std::mutex> hold(gPingedLock);
        gPinged.erase(socket);
    }
    close(socket);
}

int qv_send_ping(int socket, const char* address) {
    if (address == nullptr || *address == '\0') return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &to.sin_addr) != 1) {
        in6_addr six{};
        if (inet_pton(AF_INET6, address, &six) == 1) return -1;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(address, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
        to.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    uint8_t packet[kQvPingPacketSize];
    qv_ping_build_request(packet, qv_ping_ident(uint32_t(getpid())));
    // Noted before the send, so that no answer can come before it.
    notePinged(socket, to.sin_addr.s_addr);
    (void)sendto(socket, packet, sizeof packet, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    return 1;
}

char* qv_receive_ping(int socket, struct timeval* timeout) {
    if (waitReadable(socket, timeoutNanos(timeout)) != 1) return nullptr;
    uint8_t buffer[kQvPingReceiveSize];
    size_t length = 0;
    sockaddr_in sender{};
    if (receiveAnswer(socket, buffer, &length, &sender) != 0) return nullptr;
    char text[16];
    dotted(&sender.sin_addr, text);
    return strdup(text);
}

qv_ping_answer_t* qv_receive_ping_ext(int socket, struct timeval* timeout) {
    const int64_t deadline = toNanos(monoNow()) + timeoutNanos(timeout);
    uint8_t buffer[kQvPingReceiveSize];
    for (;;) {
        int64_t left = deadline - toNanos(monoNow());
        const bool last = left <= 0;
        if (last) left = 0;
        int ready = waitReadable(socket, left);
        if (ready < 0 && errno != EINTR) return nullptr;
        if (ready == 1) {
            size_t length = 0;
            sockaddr_in sender{};
            int rc = receiveAnswer(socket, buffer, &length, &sender);
            if (rc == -1) return nullptr;
            if (rc == 0) {
                auto* answer =
                    static_cast<qv_ping_answer_t*>(std::malloc(sizeof(qv_ping_answer_t)));
                if (answer == nullptr) return nullptr;
                answer->sender = answer->texts[0];
                answer->source = answer->texts[1];
                answer->destination = answer->texts[2];
                dotted(&sender.sin_addr, answer->texts[0]);
                dotted(buffer + 12, answer->texts[1]);
                dotted(buffer + 16, answer->texts[2]);
                return answer;
            }
        }
        if (last) return nullptr;
    }
}
