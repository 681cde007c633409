#include "hb_csock.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "qv/timescale.h"

namespace {

constexpr int kSocketBuffer = 32768;
// How long recvn waits for a descriptor that would block (scaled in tests).
constexpr double kRecvWaitSeconds = 5.0;
// How long a send waits for room in the socket; a daemon that takes nothing
// for that long has stopped reading, and the send fails as would-block
// rather than hold the caller for ever.
constexpr double kSendWaitSeconds = kRecvWaitSeconds;

}  // namespace

Hb_Csock::Hb_Csock(const char* path, int max_frame_len) : max_frame(max_frame_len) {
    socket_un.sun_family = AF_UNIX;
    size_t n = strlen(path);
    // The caller refuses longer paths; this only keeps the copy in bounds.
    n = std::min(n, sizeof socket_un.sun_path - 1);
    memcpy(socket_un.sun_path, path, n);
    socket_un.sun_path[n] = '\0';
    sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        myError = HB_CSOCK_NO_SOCKET;
        return;
    }
    int size = kSocketBuffer;
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        myError = HB_CSOCK_BUFSIZE;
        return;
    }
    const auto wait = qv::scaled_seconds(kSendWaitSeconds).count();
    timeval limit{static_cast<time_t>(wait / 1000000), static_cast<suseconds_t>(wait % 1000000)};
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        myError = HB_CSOCK_BUFSIZE;
        return;
    }
    socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    int rc;
    do {
        rc = connect(sock, reinterpret_cast<sockaddr*>(&socket_un), alen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        myError = HB_CSOCK_CONNECT;
        return;
    }
    socket_eof = Hb_False;
}

Hb_Csock::~Hb_Csock() {
    if (sock >= 0) close(sock);
}

Hb_Rc Hb_Csock::send(char* buf, int len) {
    if (len < 0) {
        myError = HB_CSOCK_SEND_OTHER;
        return Hb_Failure;
    }
    uint32_t head = static_cast<uint32_t>(len);
    iovec iov[2] = {{&head, sizeof head}, {buf, static_cast<size_t>(len)}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = len > 0 ? 2 : 1;
    // MSG_NOSIGNAL: a daemon that went away must give EPIPE, not kill the
    // caller with SIGPIPE.
    ssize_t w = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (w == static_cast<ssize_t>(len) + 4) return Hb_Success;
    if (w >= 0) {
        // Only the send limit ends a blocking send part way.  The daemon
        // cannot find the next frame's start in a stream cut inside one:
        // the connection is given up, as if the daemon had closed it.
        myError = HB_CSOCK_SHORT_WRITE;
        shutdown(sock, SHUT_RDWR);
        socket_eof = Hb_True;
        return Hb_Failure;
    }
    switch (errno) {
        case EFAULT:
            myError = HB_CSOCK_EFAULT;
            break;
        case EAGAIN:
            myError = HB_CSOCK_WOULD_BLOCK;
            break;
        case EINTR:
            myError = HB_CSOCK_INTERRUPTED;
            break;
        case EIO:
            myError = HB_CSOCK_EIO;
            break;
        case EPIPE:
        case ECONNRESET:
            myError = HB_CSOCK_EOF;
            socket_eof = Hb_True;
            break;
        default:
            myError = HB_CSOCK_SEND_OTHER;
            break;
    }
    return Hb_Failure;
}

Hb_Rc Hb_Csock::recvn(char* buf, int len, bool in_frame) {
    int got = 0;
    while (got < len) {
        // Inside a frame the daemon owes the rest: a daemon that sends none
        // of it for the read limit has stopped, and what it might send later
        // could only be misread as the next frame's start.  The connection
        // is given up, as if the daemon had closed it.  Waiting for a frame
        // to begin is the caller's to bound.
        if ((in_frame || got > 0) && !rest_arrives()) return Hb_Failure;
        ssize_t r = read(sock, buf + got, static_cast<size_t>(len - got));
        if (r > 0) {
            got += static_cast<int>(r);
            continue;
        }
        if (r == 0) {
            socket_eof = Hb_True;
            myError = HB_CSOCK_EOF;
            return Hb_Failure;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (myError == HB_CSOCK_READ_BLOCKED) return Hb_Failure;
            myError = HB_CSOCK_READ_BLOCKED;
            Hb_Select sel;
            sel.rd_set(sock);
            auto wait = qv::scaled_seconds(kRecvWaitSeconds).count();
            sel.timeout(timeval{static_cast<time_t>(wait / 1000000),
                                static_cast<suseconds_t>(wait % 1000000)});
            if (sel.wait() != Hb_Success) return Hb_Failure;
            continue;
        }
        if (errno == EIO) return Hb_Failure;
        myError = errno == EFAULT ? HB_CSOCK_EFAULT : HB_CSOCK_READ_OTHER;
        if (errno == ECONNRESET) {
            socket_eof = Hb_True;
            myError = HB_CSOCK_EOF;
        }
        return Hb_Failure;
    }
    myError = HB_CSOCK_OK;
    return Hb_Success;
}

bool Hb_Csock::rest_arrives() {
    const auto wait = qv::scaled_seconds(kRecvWaitSeconds);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{sock, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (rc > 0) return true;
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return true;  // the read that follows reports it
        myError = HB_CSOCK_READ_BLOCKED;
        shutdown(sock, SHUT_RDWR);
        socket_eof = Hb_True;
        return false;
    }
}

// Reads and drops `len` bytes, so that the frames after an oversized one
// still arrive whole.
Hb_Rc Hb_Csock::discard(long len) {
    char chunk[16384];
    while (len > 0) {
        int n = static_cast<int>(std::min<long>(len, sizeof chunk));
        if (recvn(chunk, n, true) != Hb_Success) return Hb_Failure;
        len -= n;
    }
    return Hb_Success;
}

Hb_Rc Hb_Csock::receive(char** buf, int& len) {
    uint32_t n = 0;
    if (recvn(reinterpret_cast<char*>(&n), sizeof n, false) != Hb_Success) return Hb_Failure;
    // The daemon is outside this process: its length is checked before
    // anything is allocated for it.
    if (n > static_cast<uint32_t>(max_frame)) {
        if (discard(static_cast<long>(n)) != Hb_Success) return Hb_Failure;
        myError = HB_CSOCK_FRAME_TOO_LONG;
        return Hb_Failure;
    }
    std::unique_ptr<char[]> body(new (std::nothrow) char[n > 0 ? n : 1]);
    if (!body) {
        myError = HB_CSOCK_READ_OTHER;
        return Hb_Failure;
    }
    if (n > 0 && recvn(body.get(), static_cast<int>(n), true) != Hb_Success) return Hb_Failure;
    *buf = body.release();
    len = static_cast<int>(n);
    return Hb_Success;
}

Hb_Select_Base::Hb_Select_Base() {
    wait_time = {10, 0};
    wait_time_ptr = &wait_time;
}

void Hb_Select_Base::clr(std::vector<int>& s, int fd) {
    s.erase(std::remove(s.begin(), s.end(), fd), s.end());
}

void Hb_Select_Base::set(std::vector<int>& s, int fd) {
    if (fd >= 0 && !isset(s, fd)) s.push_back(fd);
}

int Hb_Select_Base::isset(const std::vector<int>& s, int fd) {
    return std::find(s.begin(), s.end(), fd) != s.end() ? 1 : 0;
}

void Hb_Select_Base::non_blocking_timeout() {
    wait_time = {0, 0};
    wait_time_ptr = &wait_time;
}

void Hb_Select_Base::timeout(const timeval& tv) {
    wait_time = tv;
    wait_time_ptr = &wait_time;
}

void Hb_Select_Base::blocking_timeout() { wait_time_ptr = nullptr; }

Hb_Select::Hb_Select() {
    rd_zero();
    wr_zero();
    ex_zero();
    non_blocking_timeout();
}

Hb_Rc Hb_Select::wait() {
    std::vector<pollfd> fds;
    auto add = [&fds](const std::vector<int>& set, short events) {
        for (int fd : set) {
            auto it =
                std::find_if(fds.begin(), fds.end(), [fd](const pollfd& p) { return p.fd == fd; });
            if (it == fds.end()) {
                fds.push_back(pollfd{fd, events, 0});
            } else {
                it->events = static_cast<short>(it->events | events);
            }
        }
    };
    add(rd_fds, POLLIN);
    add(wr_fds, POLLOUT);
    add(ex_fds, POLLPRI);
    int ms = -1;
    if (wait_time_ptr != nullptr) {
        long long t =
            static_cast<long long>(wait_time.tv_sec) * 1000 + (wait_time.tv_usec + 999) / 1000;
        ms = t > 0x7fffffff ? 0x7fffffff : static_cast<int>(t);
    }
    int rc = poll(fds.data(), fds.size(), ms);
    if (rc < 0) {
        switch (errno) {
            case EBADF:
                myError = HB_SELECT_EBADF;
                break;
            case EAGAIN:
                myError = HB_SELECT_EAGAIN;
                break;
            case EINTR:
                myError = HB_SELECT_EINTR;
                break;
            case EINVAL:
                myError = HB_SELECT_EINVAL;
                break;
            case EFAULT:
                myError = HB_SELECT_EFAULT;
                break;
            default:
                myError = HB_SELECT_OTHER;
                break;
        }
        return Hb_Failure;
    }
    // A descriptor that poll calls invalid is what select refuses with EBADF.
    for (const pollfd& p : fds) {
        if (p.revents & POLLNVAL) {
            myError = HB_SELECT_EBADF;
            return Hb_Failure;
        }
    }
    auto keep = [&fds](std::vector<int>& set, short ready) {
        std::vector<int> out;
        for (int fd : set) {
            for (const pollfd& p : fds) {
                if (p.fd == fd && (p.revents & ready)) out.push_back(fd);
            }
        }
        set.swap(out);
    };
    // End of file and errors make a descriptor readable, as select has it.
    keep(rd_fds, POLLIN | POLLHUP | POLLERR);
    keep(wr_fds, POLLOUT | POLLERR | POLLHUP);
    keep(ex_fds, POLLPRI);
    return Hb_Success;
}
