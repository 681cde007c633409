/*
 * Turns a host and port into an IPv4 address, opens a TCP connection to it and moves packets over
 * the connected descriptor. SOCK_Connect hands its descriptor to a SOCK_Stream, whose sends all
 * end in send_all and whose timed reads end in recv_block; both loop over short transfers until
 * the full byte count is done. wait_ready does the waiting with poll, and advance steps a private
 * iovec array past the bytes already moved. Failures come back as negative results.
 */
#include "ice/sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ice/icelog.h"
#include "ice_texts.h"
#include "qv/nodelay.h"

// ---------------------------------------------------------------- INET_Addr

INET_Addr::INET_Addr() { std::memset(&sock_addr, 0, sizeof sock_addr); }

INET_Addr::INET_Addr(unsigned short port, unsigned long host) { set(port, host); }

// A failed lookup is not reported here: the address stays all zero, and SOCK_Connect::connect
// later recognises it by its missing family. The lookup may block.
INET_Addr::INET_Addr(unsigned short port, const char* hostname) {
    std::memset(&sock_addr, 0, sizeof sock_addr);
    addrinfo hints{};
    // Limiting the lookup to IPv4 is what makes the cast of ai_addr to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (hostname == nullptr || ::getaddrinfo(hostname, nullptr, &hints, &res) != 0 ||
        res == nullptr)
        return;
    sock_addr.sin_family = AF_INET;
    // The lookup was given no service, so its result carries no port and the port is filled in
    // here.
    sock_addr.sin_port = htons(port);
    sock_addr.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
}

// Both arguments come in host byte order. Port 8080, 0x1F90, is stored as the bytes 1F 90.
void INET_Addr::set(unsigned short port, unsigned long host) {
    std::memset(&sock_addr, 0, sizeof sock_addr);
    sock_addr.sin_family = AF_INET;
    sock_addr.sin_port = htons(port);
    // The cast keeps the low 32 bits, as unsigned long is wider than that on 64-bit Linux.
    sock_addr.sin_addr.s_addr = htonl(static_cast<uint32_t>(host));
}

// ---------------------------------------------------------------- SOCK_Connect

int SOCK_Connect::connect(SOCK_Stream& s, INET_Addr& host, TimeVal* t) {
    if (connect(host, t) != 0) return -1;
    // sock is not cleared by the hand-over, so close() on this object still closes that
    // descriptor.
    s.set_handle(sock);
    return 0;
}

int SOCK_Connect::connect(INET_Addr& host, TimeVal*) {
    sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock < 0) return -1;
    const sockaddr_in* a = host.addr();
    // An address left empty by a failed lookup has no family; the system
    // would take such a connect for a disconnect and report success.
    if (a->sin_family != AF_INET) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int r;
    do {
        r = ::connect(sock, reinterpret_cast<const sockaddr*>(a), sizeof *a);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    qv::no_delay(sock);  // requests and their answers: nothing to coalesce
    return 0;
}

int SOCK_Connect::close() {
    int r = ::close(sock);
    // Forgotten even if close failed: Linux frees the number anyway, and a second close could hit
    // a descriptor opened since.
    sock = -1;
    return r;
}

// ---------------------------------------------------------------- SOCK_Stream

namespace {

// Waits until fd is ready for the events; limit null or zero: no limit.
// 1 ready, 0 time-out, -1 error.
int wait_ready(int fd, short events, const TimeVal* limit) {
    bool bounded = limit != nullptr && (limit->sec() != 0 || limit->usec() != 0);
    // The limit becomes a fixed end time, so that a poll restarted after a signal waits only for
    // the rest and not for the full limit again.
    TimeVal until = bounded ? TimeVal::getMonoTime() + *limit : TimeVal();
    for (;;) {
        int ms = -1;
        if (bounded) {
            TimeVal left = until - TimeVal::getMonoTime();
            // In the form TimeVal::set produces, 0.3 s overdue is -1 s plus 700000 us, so the sign
            // of the seconds alone shows that time is up.
            if (left.sec() < 0) return 0;
            // Microseconds round up, or the last fraction of a millisecond would become a zero
            // wait and a busy loop. With 2 s and 500 us left, this gives 2000 + 1499 / 1000 = 2001
            // ms.
            ms = static_cast<int>(left.sec() * 1000 + (left.usec() + 999) / 1000);
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, ms);
        // Also reached on a hang-up or socket error; the send or receive that follows then reports
        // it.
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Skips the entries that n bytes filled and shortens the one filled in part.
void advance(iovec*& iov, unsigned int& count, size_t n) {
    // With entries of 4 and 10 bytes and n = 6, the first is skipped and the second then starts 2
    // bytes further on with 8 left. The >= also drops entries of length zero.
    while (count > 0 && n >= iov->iov_len) {
        n -= iov->iov_len;
        ++iov;
        --count;
    }
    if (count > 0 && n > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + n;
        iov->iov_len -= n;
    }
}

}  // namespace

// The time limit has no effect on sends: a full socket buffer is waited on for as long as it
// takes.
int SOCK_Stream::send_n(const void* buf, unsigned int len, TimeVal*, int flags) {
    return sendx(buf, len, flags);
}

int SOCK_Stream::send_n(iovec* iov, unsigned int count, TimeVal*) { return sendx(iov, count); }

int SOCK_Stream::sendx(const void* buf, unsigned int len, int flags) {
    ice::Line() << ice_text::SENDX_LEN << len;
    // iovec has no const form because reads use it too; sendmsg only reads from the buffer.
    iovec one{const_cast<void*>(buf), len};
    return send_all(&one, 1, flags);
}

int SOCK_Stream::sendx(iovec* iov, unsigned int count) {
    ice::Line() << ice_text::SENDX_IOV_COUNT << count;
    return send_all(iov, count, 0);
}

// A packet is only useful whole: an interrupted or would-block send goes on
// where it stopped instead of leaving half a packet on the wire.
int SOCK_Stream::send_all(const iovec* iov_in, unsigned int count, int flags) {
    size_t total = 0;
    for (unsigned int i = 0; i < count; ++i) total += iov_in[i].iov_len;
    // Work on a copy: advancing must not change the caller's vector.
    std::vector<iovec> vec(iov_in, iov_in + count);
    iovec* iov = vec.data();
    size_t left = total;
    // With nothing to send, the loop is skipped and the result is 0 without a system call.
    while (left > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t n = ::sendmsg(sock, &msg, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (wait_ready(sock, POLLOUT, nullptr) < 0) return -1;
                continue;
            }
            return -1;
        }
        // Kept apart from -1, since errno says nothing about this case.
        if (n == 0) return -2;
        left -= static_cast<size_t>(n);
        advance(iov, count, static_cast<size_t>(n));
    }
    return static_cast<int>(total);
}

// Without t this is a single receive that may return fewer than len bytes; with t it returns only
// once len bytes are in or the call has failed.
int SOCK_Stream::recv_n(void* buf, unsigned int len, TimeVal* t, int flags) {
    if (t != nullptr) return recv_block(buf, len, t, flags);
    ssize_t n = ::recv(sock, buf, len, flags);
    ice::Line() << ice_text::RECV_N_RX << n;
    // 0 means nothing was read this time and the caller may try again; a connection closed by the
    // peer gives -1 below.
    if (n < 0) return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    if (n == 0) {
        ice::Line() << ice_text::RECV_N_CLOSED;
        return -1;
    }
    return static_cast<int>(n);
}

int SOCK_Stream::recv_block(void* buf, unsigned int len, TimeVal* t, int flags) {
    // The limit covers the wait for the first bytes only. Once data has begun to arrive, the rest
    // is awaited without a limit.
    int w = wait_ready(sock, POLLIN, t);
    if (w == 0) {
        errno = ETIME;
        return -1;
    }
    if (w < 0) return -1;
    char* p = static_cast<char*>(buf);
    unsigned int got = 0;
    while (got < len) {
        ssize_t n = ::recv(sock, p + got, len - got, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Nothing more yet on a non-blocking socket: wait for it
                // rather than spinning.
                if (wait_ready(sock, POLLIN, nullptr) < 0) return -1;
                continue;
            }
            return -1;
        }
        if (n == 0) {
            // The peer closed before len bytes came; recv sets no errno for that, so one is chosen
            // here.
            errno = ECONNRESET;
            return -1;
        }
        got += static_cast<unsigned int>(n);
    }
    return static_cast<int>(len);
}

int SOCK_Stream::recv_block(iovec* iov_in, unsigned int count, TimeVal* t) {
    size_t total = 0;
    for (unsigned int i = 0; i < count; ++i) total += iov_in[i].iov_len;
    // Returns before any wait, as an empty request would otherwise block until unrelated data
    // arrived.
    if (total == 0) return 0;
    std::vector<iovec> vec(iov_in, iov_in + count);
    iovec* iov = vec.data();
    size_t left = total;
    while (left > 0) {
        // Here t applies afresh to each wait, so a slow sender can stretch the whole call well
        // beyond it.
        int w = wait_ready(sock, POLLIN, t);
        if (w == 0) {
            errno = ETIME;
            return -1;
        }
        if (w < 0) return -1;
        ssize_t n = ::readv(sock, iov, static_cast<int>(count));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return -1;
        }
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        left -= static_cast<size_t>(n);
        advance(iov, count, static_cast<size_t>(n));
    }
    return static_cast<int>(total);
}

int SOCK_Stream::get_remote_addr(INET_Addr& iaddr) {
    // Read into a local first, so that iaddr is unchanged on failure.
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
    *iaddr.addr() = peer;
    return 0;
}
