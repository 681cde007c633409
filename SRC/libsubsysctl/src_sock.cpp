// Controller transport: socket set-up, datagrams with time-outs, the framed
// TCP transport and the binding of the optional security library.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <qv/timescale.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "qv/nodelay.h"
#include "srcint.h"

// Non-zero makes srcsockset open a TCP stream instead of a datagram socket, and take a named host
// as remote even when it is this machine.
int16_t srcflag_R = 0;
// 0 means no security method. srcsecload sets it to the library's id; srcsendtcppkt puts it in the
// packet header and srctcphdr_check wants an equal value, so both ends must run the same method.
int srcsec_meth = 0;

namespace {

int g_port = -1;  // port of service "src", looked up once

using sec_init_t = int (*)(int);
using sec_setup_t = int (*)(int);
using sec_connect_t = int (*)(int, const struct sockaddr*, socklen_t);
using sec_read_t = ssize_t (*)(int, void*, size_t);
using sec_write_t = ssize_t (*)(int, const void*, size_t);
using sec_close_t = int (*)(int);
using sec_destroy_t = int (*)(void);
using sec_id_t = int (*)(void);

// The entry points are bound as a set: srcsecload installs a table with no null in it, and
// srcsecload_clear puts back one with nothing but nulls.
struct SecLib {
    sec_init_t init = nullptr;
    sec_setup_t setup = nullptr;
    sec_connect_t connect = nullptr;
    sec_read_t read = nullptr;
    sec_write_t write = nullptr;
    sec_close_t close = nullptr;
    sec_destroy_t destroy = nullptr;
    sec_id_t id = nullptr;
} g_sec;

fd_set g_secfds;  // descriptors that go through the security library
bool g_secfds_init = false;

void secfds_init() {
    if (!g_secfds_init) {
        FD_ZERO(&g_secfds);
        g_secfds_init = true;
    }
}

// The range test comes before FD_ISSET, which would read outside the set for a negative descriptor
// or one of FD_SETSIZE and above. Such descriptors count as plain ones.
bool in_secfds(int fd) {
    secfds_init();
    return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &g_secfds);
}

// Splits microseconds into the two fields: 2500000 gives 2 s and 500000 us. Callers pass no
// negative value, since select refuses one.
struct timeval to_timeval(long long us) {
    struct timeval tv;
    tv.tv_sec = (time_t)(us / 1000000);
    tv.tv_usec = (suseconds_t)(us % 1000000);
    return tv;
}

// The monotonic clock keeps a deadline right when the system time is set while a wait is running.
long long now_usec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

bool is_inet(const struct sockaddr_un* a) { return a->sun_family == AF_INET; }

// A sockaddr_un serves throughout as storage for either family, being the larger of the two.
// Copying the bytes out avoids reading it through a pointer of the wrong type.
struct sockaddr_in get_in(const struct sockaddr_un* a) {
    struct sockaddr_in in;
    std::memcpy(&in, a, sizeof in);
    return in;
}

void put_in(struct sockaddr_un* a, const struct sockaddr_in& in) {
    std::memset(a, 0, sizeof *a);
    std::memcpy(a, &in, sizeof in);
}

// Resolves a host by name, else as a dotted address.
bool resolve(const char* host, struct in_addr& out) {
    struct addrinfo hints {
    }, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
        // The hints ask for AF_INET, so the cast holds; the first address in the list is taken.
        out = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
        return true;
    }
    return inet_aton(host, &out) != 0;
}

}  // namespace

namespace srcint {
long long scaled_usec(double seconds) { return (long long)qv::scaled_seconds(seconds).count(); }
}  // namespace srcint

namespace {

// How long a send waits for a peer that takes nothing: as long as a
// requester waits for its reply.  A controller (or subsystem) that stops
// reading then fails the send as one that does not answer (-9056), instead
// of holding the sender for ever; a datagram towards a full receive queue
// waits for room there, a stream write for room in its buffer.  Sends with
// MSG_DONTWAIT are not touched.
constexpr double kSendLimitSeconds = 60;

// With SO_SNDTIMEO set, a blocked send fails with EAGAIN, which timed_out recognises. The option
// stays on the socket after the call.
void limit_sends(int fd) {
    struct timeval tv = to_timeval(srcint::scaled_usec(kSendLimitSeconds));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool timed_out(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

extern "C" {

int srcsec_is_secured(int fd) { return in_secfds(fd) ? 1 : 0; }

int src_what_sockaddr_size(const struct sockaddr_un* addr) {
    // The 3 is the two bytes of sun_family plus the closing NUL: a path of 10 characters gives 13.
    if (addr->sun_family == AF_UNIX) return (int)strnlen(addr->sun_path, sizeof addr->sun_path) + 3;
    return (int)sizeof(struct sockaddr_in);
}

// Kind 0 gives the controller's name, -1 the tunnel's, and other values a fresh random reply name.
// The buffer must have room for the longest of them, as its size is not passed in.
int src_get_sun_path(char* buf, int kind) {
    if (kind == 0) {
        std::strcpy(buf, SRC_DAEMON_SOCK);
        return 0;
    }
    if (kind == -1) {
        std::strcpy(buf, SRC_TUNNEL_SOCK);
        return 0;
    }
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread: requesters on several threads of a process
    // (a daemon's dispatch and state-change threads) would otherwise race
    // on one generator's state and could draw the same reply socket name.
    static thread_local std::mt19937 rng(std::random_device{}() ^ (unsigned)getpid());
    std::strcpy(buf, SRC_REPLY_TEMPLATE);
    // The last six characters of the template are overwritten, so it must end in six that may be
    // replaced.
    char* x = buf + std::strlen(buf) - 6;
    // A draw of exactly "tunnel" is thrown away and repeated, so no reply socket ends in that
    // word.
    do {
        for (int i = 0; i < 6; ++i) x[i] = chars[rng() % (sizeof chars - 1)];
    } while (std::strcmp(x, "tunnel") == 0);
    return 0;
}

int srcafunixsockaddr(struct sockaddr_un* addr, int kind) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    return src_get_sun_path(addr->sun_path, kind);
}

// Sets the port and keeps the address already in addr. A failed lookup leaves g_port at -1, so the
// next call tries again.
int srcgetport(struct sockaddr_un* addr) {
    if (g_port < 0) {
        struct servent* se = getservbyname("src", "udp");
        if (se == nullptr) return SRC_NOINET;
        g_port = se->s_port;  // already in network order
    }
    struct sockaddr_in in = get_in(addr);
    in.sin_port = (in_port_t)g_port;
    put_in(addr, in);
    return 1;
}

// No host, or an empty one, means the local controller's UNIX-domain socket. Otherwise addr
// receives the host's address and the service port; failures come back as SRC_UHOST or SRC_NOINET.
int srcsockaddr(struct sockaddr_un* addr, const char* host) {
    if (host == nullptr || *host == '\0') {
        srcafunixsockaddr(addr, 0);
        return 1;
    }
    struct sockaddr_in in {};
    in.sin_family = AF_INET;
    if (!resolve(host, in.sin_addr)) return SRC_UHOST;
    put_in(addr, in);
    return srcgetport(addr);
}

// Creates and binds a socket; type 1 is a stream, other values a datagram socket. addr is both
// input and output: for AF_INET it comes back with the address and port really bound. Once the
// socket exists, each failure path closes it before returning a code.
int src_setup_socket(struct sockaddr_un* addr, int type, int rcvsize, int sndsize) {
    int family = is_inet(addr) ? AF_INET : AF_UNIX;
    int fd = socket(family, (type == 1 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno == ESOCKTNOSUPPORT ? SRC_NOUNIXSOCK : SRC_SOCK;
    if (rcvsize > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvsize, sizeof rcvsize);
    if (sndsize > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndsize, sizeof sndsize);
    if (family == AF_INET && type == 1 && get_in(addr).sin_port != 0) {
        // A listener on a fixed port must come back while connections of
        // its predecessor linger in TIME-WAIT; a live listener still refuses.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    // An Internet datagram socket without a port gets a reserved one from bindresvport, which
    // needs privilege; hence the separate code for EPERM and EACCES.
    if (family == AF_INET && type != 1 && get_in(addr).sin_port == 0) {
        struct sockaddr_in in = get_in(addr);
        if (bindresvport(fd, &in) != 0) {
            int e = errno;
            close(fd);
            return (e == EPERM || e == EACCES) ? SRC_REMOTE_NOTROOT : SRC_NOPRIVPORT;
        }
    } else {
        socklen_t len = family == AF_INET ? (socklen_t)sizeof(struct sockaddr_in)
                                          : (socklen_t)src_what_sockaddr_size(addr);
        if (bind(fd, reinterpret_cast<struct sockaddr*>(addr), len) != 0) {
            int e = errno;
            close(fd);
            // close may change errno, and srcsockset's retry loop needs to see EADDRINUSE from the
            // bind.
            errno = e;
            if (e == EPERM || e == EACCES) return SRC_LOCAL_NOTAUTH;
            return SRC_SOCK;
        }
    }
    if (family == AF_INET) {
        struct sockaddr_in in {};
        socklen_t len = sizeof in;
        if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&in), &len) != 0) {
            close(fd);
            return SRC_SOCK;
        }
        put_in(addr, in);
    }
    return fd;
}

// Opens the socket for talking to a controller, fills rec for src_close_socket and dest with the
// address to send to. A remote controller is reached over TCP or a datagram socket, the local one
// over a UNIX-domain datagram socket. Returns the descriptor or a negative code, and rec is marked
// open on success alone.
int srcsockset(struct src_socket* rec, struct sockaddr_un* dest, const char* host, int rcvsize,
               int sndsize) {
    bool remote = false;
    if (host != nullptr && *host != '\0') {
        int rc = srcsockaddr(dest, host);
        if (rc < 0) return rc;
        char self[256] = "";
        gethostname(self, sizeof self - 1);
        struct sockaddr_un me {};
        int src = srcsockaddr(&me, self);
        // A named host counts as local when it has the same address as this machine's own name. If
        // our own name does not resolve, the comparison cannot be made and the host is taken as
        // remote.
        remote =
            srcflag_R || src < 0 || get_in(&me).sin_addr.s_addr != get_in(dest).sin_addr.s_addr;
    }
    if (remote) {
        struct sockaddr_un local {};
        struct sockaddr_in in {};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_ANY);
        put_in(&local, in);
        // The port in local is 0 here: a stream socket then gets one from the kernel at bind, a
        // datagram socket a reserved one.
        int fd = src_setup_socket(&local, srcflag_R ? 1 : 2, rcvsize, sndsize);
        if (fd < 0) return fd;
        rec->sun = local;
        if (srcflag_R) {
            struct sockaddr_in to = get_in(dest);
            int rc;
            // Security needs both a loaded method and a record that asks for it. The descriptor
            // enters g_secfds after connect and setup have succeeded, and from then on io_read and
            // io_write pass it to the library.
            if (srcsec_meth != 0 && rec->srcsec) {
                rc = g_sec.connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
                if (rc >= 0) {
                    rc = g_sec.setup(fd) == 0 ? 0 : -1;
                    if (rc == 0 && fd < FD_SETSIZE) {
                        secfds_init();
                        FD_SET(fd, &g_secfds);
                    }
                }
            } else {
                rc = connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
            }
            if (rc < 0) {
                int e = errno;
                close(fd);
                return e == ECONNREFUSED ? SRC_TCPREFUSED : SRC_SOCK;
            }
            qv::no_delay(fd);  // a request and its answer
        }
        rec->sock_id = fd;
        rec->open = 1;
        return fd;
    }
    // Local: the controller must be there, and replies come to a private
    // UNIX-domain socket of our own.
    if (!active_subsysmaster()) return SRC_DMNA;
    int fd = -1;
    struct sockaddr_un local;
    // Another process may have bound the same random name, so a name in use is drawn again, up to
    // 100 times. Another error, or success, ends the loop at once.
    for (int tries = 0; tries < 100; ++tries) {
        srcafunixsockaddr(&local, 1);
        fd = src_setup_socket(&local, 2, rcvsize, sndsize);
        if (fd != SRC_SOCK || errno != EADDRINUSE) break;
    }
    if (fd < 0) return fd;
    rec->sun = local;
    rec->sock_id = fd;
    rec->open = 1;
    // dest may still hold the Internet address of a host that proved to be this machine; it is
    // replaced by the controller's UNIX-domain name.
    srcafunixsockaddr(dest, 0);
    return fd;
}

int srcsendpkt(int fd, const void* data, int len, int flags, const struct sockaddr_un* to,
               int tolen) {
    const bool waits = (flags & MSG_DONTWAIT) == 0;
    if (waits) limit_sends(fd);
    for (;;) {
        // MSG_NOSIGNAL turns a vanished stream peer into an error return instead of a SIGPIPE that
        // would end the process.
        ssize_t n = sendto(fd, data, (size_t)len, flags | MSG_NOSIGNAL,
                           reinterpret_cast<const struct sockaddr*>(to), (socklen_t)tolen);
        if (n >= 0) return (int)n;
        if (errno != EINTR) return waits && timed_out(errno) ? SRC_NORPLY : SRC_SOCK;
    }
}

// Waits with select, then receives one packet. A timeout of 0 or less waits without limit. A
// recvfrom that fails after the wait gives SRC_NORPLY, just as a time-out does.
int srcrecvpkt(int fd, void* buf, int size, int flags, struct sockaddr_un* from, int* fromlen,
               int timeout) {
    long long deadline = timeout > 0 ? now_usec() + srcint::scaled_usec(timeout) : 0;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        struct timeval tv, *tvp = nullptr;
        if (timeout > 0) {
            // The rest is worked out anew on each pass, so signals do not lengthen the wait: with
            // 30 s unscaled and a signal after 12 s, the next select gets 18 s.
            long long left = deadline - now_usec();
            if (left < 0) left = 0;
            tv = to_timeval(left);
            tvp = &tv;
        }
        int rc = select(fd + 1, &rd, nullptr, nullptr, tvp);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return SRC_SOCK;
        if (rc == 0) return SRC_NORPLY;
        break;
    }
    struct sockaddr_un dummy;
    socklen_t len = sizeof dummy;
    // The caller's length is used when both pointers are given; otherwise the room is taken as a
    // whole sockaddr_un.
    if (from != nullptr && fromlen != nullptr) len = (socklen_t)*fromlen;
    ssize_t n = recvfrom(fd, buf, (size_t)size, flags,
                         reinterpret_cast<struct sockaddr*>(from ? from : &dummy), &len);
    if (n < 0) return SRC_NORPLY;
    if (fromlen != nullptr) *fromlen = (int)len;
    return (int)n;
}

namespace {

ssize_t io_write(int fd, const void* p, size_t n) {
    return in_secfds(fd) ? g_sec.write(fd, p, n) : write(fd, p, n);
}
ssize_t io_read(int fd, void* p, size_t n) {
    return in_secfds(fd) ? g_sec.read(fd, p, n) : read(fd, p, n);
}

// Repeats until everything is written, as a stream may accept part of the data. The send limit
// applies to each write, so a slow peer that keeps taking some bytes does not fail. A write of 0
// counts as a failure, or the loop might never end.
int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = io_write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && timed_out(errno)) return SRC_NORPLY;
        if (w <= 0) return SRC_SOCK;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// Waits until the descriptor is readable or the deadline passes: 1 readable,
// 0 time-out, -1 failure.
int wait_readable(int fd, long long deadline) {
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        long long left = deadline - now_usec();
        // A deadline already past becomes a zero wait, which makes select look once and return.
        if (left < 0) left = 0;
        struct timeval tv = to_timeval(left);
        int rc = select(fd + 1, &rd, nullptr, nullptr, &tv);
        if (rc < 0 && errno == EINTR) continue;
        return rc < 0 ? -1 : rc == 0 ? 0 : 1;
    }
}

// Reads exactly n bytes before the deadline; header reads give up on a
// would-block read, packet reads wait for more.
int read_all(int fd, char* p, size_t n, long long deadline) {
    while (n > 0) {
        // Checked before each read, so a peer that trickles single bytes cannot stretch the call.
        // With n of 0 the loop is skipped and an empty packet succeeds.
        if (now_usec() >= deadline) return SRC_NORPLY;
        ssize_t r = io_read(fd, p, n);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The result can be ignored: the next pass tests the deadline and reads again.
            if (errno != EINTR) wait_readable(fd, deadline);
            continue;
        }
        // 0 means that the peer closed the stream before all n bytes had come.
        if (r <= 0) return SRC_SOCK;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

}  // namespace

// Sends header, then data, and returns the data length without the header. After a failure part of
// a packet may be on the stream, so the receiver can no longer find the next header.
int srcsendtcppkt(int fd, const void* data, int len) {
    struct srctcphdr hdr = {sizeof(struct srctcphdr), (uint32_t)len, (uint32_t)srcsec_meth};
    limit_sends(fd);
    if (int rc = write_all(fd, reinterpret_cast<const char*>(&hdr), sizeof hdr)) return rc;
    if (int rc = write_all(fd, static_cast<const char*>(data), (size_t)len)) return rc;
    return len;
}

int srctcphdr_check(const struct srctcphdr* hdr, int size) {
    if (hdr->cryptmeth != (uint32_t)srcsec_meth) return SRC_SECMETHOD;
    // pktlen comes from the peer and must be checked before the data is read into the buffer: with
    // a size of 4096, a pktlen of 5000 is refused.
    if (hdr->hdrlen != sizeof *hdr || hdr->pktlen > (uint32_t)size) return SRC_SOCK;
    return 0;
}

int srcrecvtcppkt(int fd, void* buf, int size, int timeout) {
    // Header and data share this one deadline. Unlike in srcrecvpkt, a timeout of 0 does not wait
    // without limit.
    long long deadline = now_usec() + srcint::scaled_usec(timeout);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return SRC_SOCK;
    // Non-blocking mode keeps a read from sleeping past the deadline when less data has come than
    // asked for. The old flags are put back at the end, whatever the result.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = wait_readable(fd, deadline);
    int result = rc < 0 ? SRC_SOCK : rc == 0 ? SRC_NORPLY : 0;
    struct srctcphdr hdr;
    // Each step runs if the ones before it gave 0, so the first failure is the one returned.
    if (result == 0) result = read_all(fd, reinterpret_cast<char*>(&hdr), sizeof hdr, deadline);
    if (result == 0) result = srctcphdr_check(&hdr, size);
    if (result == 0) result = read_all(fd, static_cast<char*>(buf), hdr.pktlen, deadline);
    if (result == 0) result = (int)hdr.pktlen;
    fcntl(fd, F_SETFL, flags);
    return result;
}

// A null or already closed record is left alone, so a second call does no harm.
void src_close_socket(struct src_socket* rec) {
    if (rec == nullptr || !rec->open) return;
    if (rec->srcsec && in_secfds(rec->sock_id) && g_sec.close != nullptr) {
        // The bit is cleared before the close, because the kernel may give the same number to a
        // later plain socket.
        FD_CLR(rec->sock_id, &g_secfds);
        g_sec.close(rec->sock_id);
    } else {
        close(rec->sock_id);
    }
    rec->open = 0;
    // Closing does not remove a bound UNIX-domain name from the file system, so our reply socket
    // is unlinked here.
    if (rec->sun.sun_family == AF_UNIX && rec->sun.sun_path[0] != '\0') unlink(rec->sun.sun_path);
}

void srcsecload_clear(void) {
    secfds_init();
    // The set is emptied together with the table; a descriptor left in it would send io_read to a
    // null pointer.
    FD_ZERO(&g_secfds);
    g_sec = SecLib{};
    srcsec_meth = 0;
}

int srcsecload(int mode) {
    void* h = dlopen("libsubsysauth.so", RTLD_LAZY);
    if (h == nullptr) {
        srcsecload_clear();
        return -1;
    }
    // The symbols are gathered in a local table, so g_sec never holds a half-bound library.
    SecLib s;
    s.init = reinterpret_cast<sec_init_t>(dlsym(h, "srcsec_init"));
    s.setup = reinterpret_cast<sec_setup_t>(dlsym(h, "srcsec_setup"));
    s.connect = reinterpret_cast<sec_connect_t>(dlsym(h, "srcsec_connect"));
    s.read = reinterpret_cast<sec_read_t>(dlsym(h, "srcsec_read"));
    s.write = reinterpret_cast<sec_write_t>(dlsym(h, "srcsec_write"));
    s.close = reinterpret_cast<sec_close_t>(dlsym(h, "srcsec_close"));
    s.destroy = reinterpret_cast<sec_destroy_t>(dlsym(h, "srcsec_destroy"));
    s.id = reinterpret_cast<sec_id_t>(dlsym(h, "srcsec_id"));
    // The order matters: init is called after all eight symbols have proved present.
    if (!s.init || !s.setup || !s.connect || !s.read || !s.write || !s.close || !s.destroy ||
        !s.id || s.init(mode) == -1) {
        srcsecload_clear();
        return -1;
    }
    int id = s.id();
    // An id of 0 would read as no security in srcsec_meth, so it is refused.
    if (id == 0) {
        srcsecload_clear();
        return -1;
    }
    g_sec = s;
    srcsec_meth = id;
    secfds_init();
    return 0;
}

// Sends one request to the local controller and does not wait for an answer. Returns the number of
// bytes sent or a negative code.
int tellsrc(int action, const char* name) {
    if (!is_active_subsysmaster()) return SRC_DMNA;
    struct src_socket rec {};
    struct sockaddr_un dest;
    int fd = srcsockset(&rec, &dest, nullptr, 0, 0);
    if (fd < 0) return fd;
    struct demnreq req {};
    req.action = (int16_t)action;
    req.dversion = SRCVERSION;
    srcint::copy_field(req.subsysname, sizeof req.subsysname, name);
    int rc = srcsendpkt(fd, &req, sizeof req, 0, &dest, src_what_sockaddr_size(&dest));
    src_close_socket(&rec);
    if (rc < 0) srcelog(name, 0, SRC_SOCK, errno, __FILE__, __LINE__);
    return rc;
}

int srcaddinet(void) { return tellsrc(SRCADDINET, ""); }
int srcrminet(void) { return tellsrc(SRCRMINET, ""); }
int srcaddtcpinet(void) { return tellsrc(SRCADDTCPINET, ""); }
int srcrmtcpinet(void) { return tellsrc(SRCRMTCPINET, ""); }

}  // extern "C"
