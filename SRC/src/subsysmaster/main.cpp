// subsysmaster: start-up, sockets, the request loop, the checks every request
// passes and the dispatch to the operations on subsystems.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <vector>

#include "master.h"
#include "qv/nodelay.h"
#include "qv/timescale.h"

namespace master {

std::list<Subsys> g_table;
std::list<Active> g_active;
bool g_flag_B = false;
int g_sock[kSockCount] = {-1, -1, -1, -1, -1};
Request g_req;
bool g_rewrite_needed = false;
pid_t g_watcher_pid = 0;
int g_watcher_restarts = 0;

int16_t Request::action() const { return demn().action; }

namespace {

bool g_flag_r = false, g_flag_R = false, g_flag_x = false;
struct sockaddr_un g_tunnel_addr {};  // the tunnel socket of the request in progress
bool g_tcp_child = false;
int g_sigpipe[2] = {-1, -1};
volatile sig_atomic_t g_got_chld = 0, g_got_alrm = 0, g_got_term = 0;
std::deque<std::pair<pid_t, int>> g_deaths;

constexpr int kRecvBuf = 45000;
constexpr int kSendBuf = 8192;
constexpr int kLocalOnlyFirst = 10;

// Signal handlers only note the signal; the request loop does the work.
void on_signal(int sig) {
    int e = errno;
    if (sig == SIGCHLD) g_got_chld = 1;
    if (sig == SIGALRM) g_got_alrm = 1;
    if (sig == SIGTERM) g_got_term = 1;
    char c = (char)sig;
    (void)!write(g_sigpipe[1], &c, 1);
    errno = e;
}

void log_fatal(int kind, int code, const char* a1) {
    openlog("subsysmaster", LOG_CONS | LOG_NDELAY | LOG_NOWAIT, LOG_DAEMON);
    srcerr(kind, code, 0, a1, nullptr, nullptr, nullptr);
    exit(1);
}

void set_cloexec(int fd) {
    if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void close_sock(SockSlot i) {
    if (g_sock[i] < 0) return;
    close(g_sock[i]);
    g_sock[i] = -1;
}

// Opens the UDP or the TCP socket; 0, or the error code, logged, when it
// cannot be opened.
int open_inet(int which) {
    const SockSlot idx = which == SRCADDINET ? kSockUdp : kSockTcpListen;
    if (g_sock[idx] >= 0) return 0;
    struct sockaddr_un addr {};
    struct sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    std::memcpy(&addr, &in, sizeof in);
    int rc = srcgetport(&addr);
    if (rc < 0) {
        srcelog(nullptr, 0, rc, 0, __FILE__, __LINE__);
        return rc;
    }
    int fd = src_setup_socket(&addr, idx == kSockUdp ? 2 : 1, kRecvBuf, kSendBuf);
    if (fd < 0) {
        srcelog(nullptr, 0, fd, errno, __FILE__, __LINE__);
        return fd;
    }
    set_cloexec(fd);
    if (idx == kSockTcpListen && listen(fd, 1024) != 0) {
        srcelog(nullptr, 0, SRC_SOCK, errno, __FILE__, __LINE__);
        close(fd);
        return SRC_SOCK;
    }
    g_sock[idx] = fd;
    return 0;
}

// A tunnel socket stands for a TCP requester's return address, so that the
// subsystem's replies can be relayed on the connection.
bool make_tunnel() {
    unlink(SRC_TUNNEL_SOCK);
    for (int tries = 0; tries < 100; ++tries) {
        struct sockaddr_un a;
        srcafunixsockaddr(&a, 1);
        int fd = src_setup_socket(&a, 2, kRecvBuf, kSendBuf);
        if (fd >= 0) {
            set_cloexec(fd);
            g_sock[kSockTunnel] = fd;
            g_tunnel_addr = a;
            return true;
        }
        if (fd != SRC_SOCK || errno != EADDRINUSE) break;
    }
    return false;
}

void close_tunnel() {
    if (g_sock[kSockTunnel] >= 0) {
        close_sock(kSockTunnel);
        unlink(g_tunnel_addr.sun_path);
    }
    std::memset(&g_tunnel_addr, 0, sizeof g_tunnel_addr);
}

// The IPv4 address of a network requester.
in_addr_t peer_address(const Request& r) {
    struct sockaddr_in in;
    std::memcpy(&in, &r.retaddr, sizeof in);
    return in.sin_addr.s_addr;
}

// The children serving TCP requests, with the peer address each serves.
// Each may wait its whole relay time for a subsystem that does not answer:
// one peer may keep only a few at a time, so that it cannot fill the
// process table and the memory with them.
std::map<pid_t, in_addr_t> g_tcp_children;
constexpr size_t kMaxTcpChildren = 64;
constexpr size_t kMaxTcpChildrenPerPeer = 16;

void reap_children() {
    for (;;) {
        int st = 0;
        pid_t p = waitpid(-1, &st, WNOHANG);
        if (p > 0) {
            if (g_tcp_children.erase(p) == 0) g_deaths.emplace_back(p, st);
            continue;
        }
        if (p < 0 && errno == EINTR) continue;
        break;
    }
}

void handle_signals() {
    char buf[64];
    while (read(g_sigpipe[0], buf, sizeof buf) > 0) {
    }
    if (g_got_term) {
        g_got_term = 0;
        terminate_all();
    }
    if (g_got_chld) {
        g_got_chld = 0;
        reap_children();
    }
    if (g_got_alrm) {
        g_got_alrm = 0;
        cancel_timer();
    }
}

int (*g_sec_setup)(int) = nullptr;

void load_security() {
    if (srcsecload(1) != 0) return;
    void* h = dlopen("libsubsysauth.so", RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr) g_sec_setup = reinterpret_cast<int (*)(int)>(dlsym(h, "srcsec_setup"));
}

// Receives one datagram on a controller socket, with the sender's
// credentials on the UNIX-domain socket; one longer than the buffer is
// marked cut.
int recv_datagram(int fd, Request& r) {
    struct iovec iov = {r.buf, sizeof r.buf};
    alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr mh {};
    mh.msg_name = &r.retaddr;
    mh.msg_namelen = sizeof r.retaddr;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(fd, &mh, 0);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN)
            srcelog(nullptr, 0, SRC_SOCK, errno, __FILE__, __LINE__);
        return 0;
    }
    r.cut = (mh.msg_flags & MSG_TRUNC) != 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            struct ucred uc;
            std::memcpy(&uc, CMSG_DATA(c), sizeof uc);
            r.sender_pid = uc.pid;
            r.sender_uid = uc.uid;
            r.sender_gid = uc.gid;
        }
    }
    return (int)n;
}

// A TCP requester's connection while its request is still coming in.  The
// controller serves one request at a time and never waits on one
// connection for it: a peer that sends nothing would hold every other
// requester, local ones too, for the whole time-out of the read, and a few
// such peers one after another would starve them all.  One peer address
// may have only a few connections waiting, so that it cannot take the
// places of the others.
struct Incoming {
    int fd;
    struct sockaddr_in peer;
    long long deadline;  // monotonic microseconds
    size_t got = 0;      // bytes of the frame read so far
    std::vector<char> frame = std::vector<char>(sizeof(struct srctcphdr));
};
std::list<Incoming> g_incoming;
constexpr size_t kMaxIncoming = 512;  // below FD_SETSIZE with the controller's own
constexpr size_t kMaxIncomingPerPeer = 16;
constexpr double kTcpReadSeconds = 3;
constexpr unsigned kRelaySeconds = 60;

void drop_incoming(std::list<Incoming>::iterator it) {
    close(it->fd);
    g_incoming.erase(it);
}

void close_incoming() {
    while (!g_incoming.empty()) drop_incoming(g_incoming.begin());
}

// With a security library loaded, it vouches for the peer; false when it
// refuses the connection.
bool authorise_tcp(int fd) {
    return srcsec_meth == 0 || g_sec_setup == nullptr || g_sec_setup(fd) == 0;
}

// Takes a new TCP connection; its request is read as it comes in.  Beyond
// the connections already waiting for their request, in all or of its
// peer's address, a new one is refused.
void accept_tcp() {
    struct sockaddr_in peer {};
    socklen_t plen = sizeof peer;
    int c = accept4(g_sock[kSockTcpListen], reinterpret_cast<struct sockaddr*>(&peer), &plen,
                    SOCK_CLOEXEC);
    if (c < 0) return;
    size_t same = std::count_if(g_incoming.begin(), g_incoming.end(), [&](const Incoming& in) {
        return in.peer.sin_addr.s_addr == peer.sin_addr.s_addr;
    });
    if (c >= FD_SETSIZE || g_incoming.size() >= kMaxIncoming || same >= kMaxIncomingPerPeer ||
        !authorise_tcp(c)) {
        close(c);
        return;
    }
    qv::no_delay(c);  // the answer goes out as it is written
    fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
    g_incoming.push_back({c, peer, deadline_after(kTcpReadSeconds)});
}

enum class Frame { kMore, kDone, kBad };

// Reads what the connection has of its framed request.
Frame read_incoming(Incoming& in) {
    const size_t head = sizeof(struct srctcphdr);
    for (;;) {
        struct srctcphdr h;
        std::memcpy(&h, in.frame.data(), head);
        size_t want = in.got < head ? head : head + h.pktlen;
        if (in.got == want) return Frame::kDone;
        ssize_t n = read(in.fd, in.frame.data() + in.got, want - in.got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Frame::kMore;
        if (n <= 0) return Frame::kBad;
        in.got += (size_t)n;
        if (in.got == head) {
            std::memcpy(&h, in.frame.data(), head);
            if (srctcphdr_check(&h, kReqBuf) != 0) return Frame::kBad;
            in.frame.resize(head + h.pktlen);
        }
    }
}

// The first connection whose request has come in completely becomes the
// request; connections that fail or run out of time are closed.  False
// when no request is complete yet.
bool take_incoming(const fd_set& rd, Request& r) {
    bool taken = false;
    long long now = now_usec();
    for (auto it = g_incoming.begin(); it != g_incoming.end();) {
        auto next = std::next(it);
        Frame f = !taken && FD_ISSET(it->fd, &rd) ? read_incoming(*it) : Frame::kMore;
        if (f == Frame::kDone) {
            int fd = it->fd;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            g_sock[kSockTcpConn] = fd;
            r.via = kViaTcp;
            std::memcpy(&r.retaddr, &it->peer, sizeof it->peer);
            r.tunout = fd;
            r.len = (int)(it->got - sizeof(struct srctcphdr));
            std::memcpy(r.buf, it->frame.data() + sizeof(struct srctcphdr), (size_t)r.len);
            g_incoming.erase(it);
            taken = true;
        } else if (f == Frame::kBad || now >= it->deadline) {
            drop_incoming(it);
        }
        it = next;
    }
    return taken;
}

// How long the wait for a request may last: until the first connection's
// time is up, or for ever.
struct timeval* incoming_wait(struct timeval& tv) {
    if (g_incoming.empty()) return nullptr;
    long long first = g_incoming.front().deadline;
    for (auto& in : g_incoming) first = std::min(first, in.deadline);
    long long left = std::max(0LL, first - now_usec());
    tv.tv_sec = (time_t)(left / 1000000);
    tv.tv_usec = (suseconds_t)(left % 1000000);
    return &tv;
}

// A serving child's relay time is up (its alarm): it ends at once, and
// removes its tunnel socket file first, so that one is not left behind for
// each request that a subsystem did not answer.  Only async-signal-safe
// calls: the alarm may interrupt anything.
void end_relay_child(int) {
    if (g_tunnel_addr.sun_path[0] != '\0') unlink(g_tunnel_addr.sun_path);
    _exit(0);
}

// Whether the children serving TCP requesters, those of the peer address or
// all of them, are as many as there may be.
bool tcp_children_full(in_addr_t peer) {
    size_t same = std::count_if(g_tcp_children.begin(), g_tcp_children.end(),
                                [&](const auto& c) { return c.second == peer; });
    return g_tcp_children.size() >= kMaxTcpChildren || same >= kMaxTcpChildrenPerPeer;
}

// Forks a child that serves the TCP requester, unless the children of its
// peer address, or of all, are too many already: -1 then or when the fork
// fails, 0 in the child, the child's pid in the controller.
pid_t fork_for_peer() {
    const in_addr_t peer = peer_address(g_req);
    pid_t pid = tcp_children_full(peer) ? -1 : fork();
    if (pid > 0) g_tcp_children[pid] = peer;
    if (pid != 0) return pid;
    g_tcp_child = true;
    g_tcp_children.clear();
    close_sock(kSockUdp);
    close_sock(kSockTcpListen);
    close_incoming();
    signal(SIGCHLD, SIG_DFL);
    signal(SIGALRM, end_relay_child);
    return 0;
}

// Any request of a TCP requester but a start or a stop is served by a child
// of the controller, which ends after it.  True in that child; false in the
// controller, which has nothing more to do with the request.
bool fork_tcp_server() {
    pid_t pid = fork_for_peer();
    if (pid < 0) {
        reply16(SRC_NOSTART);
        return false;
    }
    if (pid > 0) close_sock(kSockTcpConn);
    return pid == 0;
}

// The tunnel socket stands for the TCP requester's return address.
void open_request_tunnel(Request& r) {
    if (!make_tunnel()) log_fatal(SRC_MSG_KIND, SRC_SOCK, nullptr);
    r.tunnel = true;
    r.tunaddr = g_tunnel_addr;
}

// Hands the rest of a TCP request to a child with its own tunnel; true in
// that child.
bool serve_in_tcp_child(Request& r) {
    if (!fork_tcp_server()) return false;
    open_request_tunnel(r);
    return true;
}

bool readable(SockSlot slot, const fd_set& rd) {
    return g_sock[slot] >= 0 && FD_ISSET(g_sock[slot], &rd);
}

// A request of a TCP requester: false when there is none to serve here.
// It is checked by the controller, which keeps its peer's password
// failures, and then served (serve_checked_tcp).
bool take_tcp_request(const fd_set& rd, Request& r) {
    if (readable(kSockTcpListen, rd)) accept_tcp();
    return take_incoming(rd, r);
}

// After its checks, a TCP request but a start or a stop is handed to a
// child; false in the controller when the child serves it.  A start-first
// request is forked only after its start (dispatch): a subsystem started by
// the short-lived child would be none of ours.
bool serve_checked_tcp(Request& r) {
    if (r.via != kViaTcp || g_tcp_child) return true;
    int16_t act = (int16_t)(r.action() & ~SRCEXTREQ);
    if (act == SRCSTOP) {
        // Its subsystems' answers are relayed by a child: without one to
        // spare the controller would wait for them itself, and a peer that
        // keeps its children waiting for subsystems that do not answer
        // would hold every other requester with one stop after another.
        if (tcp_children_full(peer_address(r))) {
            reply16(SRC_NOSTART);
            return false;
        }
        open_request_tunnel(r);
        return true;
    }
    return act == SRCSTART || act == SRCSTARTREQ || serve_in_tcp_child(r);
}

// Waits for the next request; false when there is none yet (signals or
// queued deaths need attention first).
bool next_request() {
    if (g_tcp_child) exit(0);
    close_tunnel();
    close_sock(kSockTcpConn);
    fd_set rd;
    FD_ZERO(&rd);
    int maxfd = g_sigpipe[0];
    FD_SET(g_sigpipe[0], &rd);
    for (int i = 0; i < kSockRequestCount; ++i)
        if (g_sock[i] >= 0) {
            FD_SET(g_sock[i], &rd);
            if (g_sock[i] > maxfd) maxfd = g_sock[i];
        }
    for (auto& in : g_incoming) {
        FD_SET(in.fd, &rd);
        maxfd = std::max(maxfd, in.fd);
    }
    struct timeval tv;
    int rc = select(maxfd + 1, &rd, nullptr, nullptr, incoming_wait(tv));
    if (rc < 0) {
        if (errno != EINTR) srcelog(nullptr, 0, SRC_SOCK, errno, __FILE__, __LINE__);
        return false;
    }
    if (FD_ISSET(g_sigpipe[0], &rd)) return false;
    g_req = Request{};
    Request& r = g_req;
    if (readable(kSockDaemon, rd)) {
        r.via = kViaUnix;
        r.len = recv_datagram(g_sock[kSockDaemon], r);
    } else if (readable(kSockUdp, rd)) {
        r.via = kViaUdp;
        r.len = recv_datagram(g_sock[kSockUdp], r);
    } else if (!take_tcp_request(rd, r)) {
        return false;
    }
    return r.len > 0;
}

bool is_local_only(int a) { return a == SRCDEATH || (a >= kLocalOnlyFirst && a <= SRCRMTCPINET); }

// Where the user block of an extended request sits, by its action.
const struct srcextreq* user_block(const Request& r, int base) {
    size_t off = base == SRCSTART                              ? 46
                 : (base == SRCREQUEST || base == SRCSTARTREQ) ? 82
                 : (base <= SRCSTATUS)                         ? 44
                                                               : 0;
    if (off == 0 || (size_t)r.len < off + sizeof(struct srcextreq)) return nullptr;
    return reinterpret_cast<const struct srcextreq*>(r.buf + off);
}

// A request from the network: never one of the notices that only this
// host's own programs send (a death notice taken from a peer would have its
// subsystem's socket removed and its entry dropped from the state file);
// by datagram only from a privileged port of a named host that this host
// trusts.  False when it is dropped.
bool check_inet_sender(const Request& r, int base) {
    if (is_local_only(base)) {
        // A datagram's sender address may be forged: it gets no answer.
        if (r.via == kViaTcp) reply16(SRC_BADREQ);
        return false;
    }
    if (r.via == kViaTcp) return true;
    struct sockaddr_in in;
    std::memcpy(&in, &r.retaddr, sizeof in);
    if (ntohs(in.sin_port) >= IPPORT_RESERVED) {
        reply16(SRC_REMOTE_NOTROOT);
        return false;
    }
    int16_t refused = peer_trust(in.sin_addr);
    if (refused != 0) {
        reply16(refused);
        return false;
    }
    return true;
}

// A request of this host: its reply socket lies in the reply directory and
// its sender is root or of the system group.  False when it is dropped.
bool check_unix_sender(const Request& r, int base) {
    std::string path = field(r.retaddr.sun_path);
    if (base == SRCDEATH) {
        // Only the watcher reports deaths to us.
        bool watcher = path == SRC_WATCH_SOCK && g_watcher_pid > 0 && r.sender_pid == g_watcher_pid;
        if (!watcher) {
            reply16(SRC_BADRETADDR);
            return false;
        }
        return true;
    }
    if (path == SRC_DAEMON_SOCK) return false;
    std::string dir = std::string(SRC_BASE_DIR) + "/";
    if (path.compare(0, dir.size(), dir) != 0 || path.find("/..") != std::string::npos) {
        reply16(SRC_BADRETADDR);
        return false;
    }
    // Notices go without waiting for an answer: their socket may be
    // gone already, the sender's credentials still tell who sent them.
    bool notice = is_local_only(base);
    struct stat st;
    if (!notice && lstat(path.c_str(), &st) != 0) return false;
    if (r.sender_uid != 0 && r.sender_gid != 0) {
        if (!notice) reply16(SRC_LOCAL_NOTAUTH);
        return false;
    }
    if (!notice && !S_ISSOCK(st.st_mode)) return false;
    return true;
}

// Password failures of TCP peer addresses.  A few in a row hold the address
// off, for longer with each further failure, so that a peer cannot try
// password after password at the controller's pace; while it is held its
// extended requests are refused (0513-135) unchecked, the right password
// too, and what it tries then does not count.  The right password forgets
// the failures, and so does a long enough quiet.
struct PasswordFailures {
    unsigned count = 0;
    long long held_until = 0;  // monotonic microseconds
    long long last = 0;        // the last failure
};
std::map<in_addr_t, PasswordFailures> g_password_failures;
constexpr unsigned kPasswordTries = 3;      // failures before the first hold
constexpr double kPasswordHoldSeconds = 5;  // the first hold, doubled with each failure after it
constexpr double kPasswordHoldMaxSeconds = 300;  // the longest hold
constexpr double kPasswordForgetSeconds = 900;   // failures this old are forgotten
constexpr size_t kMaxPasswordPeers = 4096;       // addresses remembered at once

bool password_held(in_addr_t peer) {
    auto it = g_password_failures.find(peer);
    return it != g_password_failures.end() && now_usec() < it->second.held_until;
}

void note_password_failure(in_addr_t peer) {
    long long now = now_usec();
    const long long forget = qv::scaled_seconds(kPasswordForgetSeconds).count();
    if (g_password_failures.size() >= kMaxPasswordPeers && g_password_failures.count(peer) == 0) {
        // The address whose last failure is oldest makes room.
        auto oldest = std::min_element(
            g_password_failures.begin(), g_password_failures.end(),
            [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
        g_password_failures.erase(oldest);
    }
    PasswordFailures& f = g_password_failures[peer];
    if (f.count > 0 && now - f.last >= forget) f = PasswordFailures{};
    f.last = now;
    if (++f.count < kPasswordTries) return;
    double hold = kPasswordHoldSeconds;
    for (unsigned i = kPasswordTries; i < f.count && hold < kPasswordHoldMaxSeconds; ++i) hold *= 2;
    f.held_until = deadline_after(std::min(hold, kPasswordHoldMaxSeconds));
}

// Who the request acts for: a TCP requester names a user of this host and
// proves it with the password, and is then held to that user's subsystems.
// False when it is dropped.
bool authorise_user(Request& r, int full, int base) {
    bool ext = (full & SRCEXTREQ) != 0;
    if (g_flag_x && !ext) {
        reply16(SRC_EXTONLY);
        return false;
    }
    r.requid = 0;
    bool network = r.retaddr.sun_family == AF_INET;
    bool secured = r.via == kViaTcp && srcsec_meth != 0;
    if (r.via == kViaTcp && !secured && !ext) {
        // Without a security library nothing vouches for a TCP peer.
        reply16(SRC_EXTONLY);
        return false;
    }
    if (!ext || !network) return true;
    const struct srcextreq* x = user_block(r, base);
    bool has_pass = x != nullptr && x->xupass[0] != '\0';
    if (!secured && has_pass) {
        reply16(SRC_SECMETHOD);
        return false;
    }
    if (r.via != kViaTcp) return true;
    if (base > SRCSTARTREQ || x == nullptr) {
        reply16(SRC_BADREQ);
        return false;
    }
    const in_addr_t peer = peer_address(r);
    if (password_held(peer)) {
        reply16(SRC_AUTHFAIL);
        return false;
    }
    std::string user = field(x->xuname), pass = field(x->xupass);
    struct passwd* pw = user.empty() ? nullptr : getpwnam(user.c_str());
    if (pw == nullptr || pass.empty() || !password_ok(user.c_str(), pass.c_str())) {
        note_password_failure(peer);
        reply16(SRC_AUTHFAIL);
        return false;
    }
    g_password_failures.erase(peer);
    r.requid = pw->pw_uid;
    return true;
}

// The checks of a received request; false when it is dropped.
bool check_request() {
    Request& r = g_req;
    if (r.len < (int)sizeof(struct demnreq)) return false;
    if (r.demn().dversion != SRCVERSION) {
        struct srcverreply v = {SRC_BADVERSION, SRCVERSION};
        reply(&v, sizeof v);
        return false;
    }
    int full = r.action();
    int base = full & ~SRCEXTREQ;
    bool sender_ok = r.retaddr.sun_family == AF_INET ? check_inet_sender(r, base)
                     : r.retaddr.sun_family == AF_UNIX && r.via == kViaUnix
                         ? check_unix_sender(r, base)
                         : false;
    if (sender_ok && r.cut) {
        // Served as far as it fitted, it would be some other request; a
        // notice's sender waits for no answer.
        if (!is_local_only(base)) reply16(SRC_BADREQ);
        return false;
    }
    return sender_ok && authorise_user(r, full, base);
}

void add_to_table(const char* name) {
    if (opensubsys() == -1) {
        srcelog(name, 0, SRC_QUIBERR, quiberrno, __FILE__, __LINE__);
        return;
    }
    Subsys s;
    int rc = readclass(1, name, s.body());
    closeclass();
    if (rc == -1) srcelog(name, 0, SRC_QUIBERR, quiberrno, __FILE__, __LINE__);
    if (rc == 1) g_table.push_back(s);
}

void delete_from_table(const char* name) {
    for (auto it = g_table.begin(); it != g_table.end(); ++it) {
        if (it->deleted || std::strncmp(it->rec.subsysname, name, SRCNAMESZ) != 0) continue;
        it->deleted = true;
        if (it->forked == 0) g_table.erase(it);
        return;
    }
}

void dispatch() {
    Request& r = g_req;
    int base = r.action() & ~SRCEXTREQ;
    char name[SRCNAMESZ + 1] = {};
    std::memcpy(name, r.demn().subsysname, SRCNAMESZ);
    switch (base) {
        case SRCSTART:
            do_start();
            break;
        case SRCSTOP:
            if (g_active.empty())
                reply16(SRC_INOPERATIVE);
            else
                do_stop();
            break;
        case SRCSTATUS:
            do_status();
            if (!g_flag_B && g_rewrite_needed) rewrite_or_flag();
            break;
        case SRCREQUEST:
        case SRCSTARTREQ: {
            // Without its length fields there is no request to pass on: the
            // length left for it would be below nothing.
            if (r.len < (int)offsetof(struct sndreq, req)) {
                reply16(SRC_BADREQ);
                break;
            }
            if (base == SRCSTARTREQ && r.demn().pid == 0) {
                bool running = false;
                for (auto& a : g_active)
                    if (std::strncmp(a.ss->rec.subsysname, name, SRCNAMESZ) == 0) running = true;
                if (!running) {
                    Subsys* found = nullptr;
                    char out[SRCNAMESZ];
                    if (start_one(name, out, "", "", 0, &found) < 0) audit("SRC_Start", 1, name);
                }
            }
            // The forwarding waits for the subsystem's replies: not here.
            if (r.via == kViaTcp && !g_tcp_child && !serve_in_tcp_child(r)) break;
            if ((r.action() & SRCEXTREQ) && run_ext_methods()) break;
            do_forward();
            break;
        }
        case SRCDEATH:
            if (r.len >= (int)sizeof(struct hvn)) {
                const struct hvn* h = reinterpret_cast<const struct hvn*>(r.buf);
                do_death(h->svrpid, h->stat);
            }
            break;
        case SRCADDSSYS:
            add_to_table(name);
            break;
        case SRCDELSSYS:
            delete_from_table(name);
            break;
        case SRCADDINET:
            if (g_flag_r) open_inet(SRCADDINET);
            break;
        case SRCRMINET:
            close_sock(kSockUdp);
            break;
        case SRCADDTCPINET:
            if (g_flag_R) open_inet(SRCADDTCPINET);
            break;
        case SRCRMTCPINET:
            close_sock(kSockTcpListen);
            break;
        default:
            reply16(SRC_BADREQ);
            break;
    }
}

void startup(int argc, char** argv) {
    setlocale(LC_ALL, "");
    set_src_trace_header("subsysmaster");
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "rRBxl:d:b:")) != -1) {
        switch (c) {
            case 'r':
                g_flag_r = true;
                break;
            case 'R':
                g_flag_R = true;
                break;
            case 'B':
                g_flag_B = true;
                break;
            case 'x':
                g_flag_x = true;
                break;
            case 'l':
                set_src_trace_loglines(std::atoi(optarg));
                break;
            case 'd':
                set_src_trace_file(optarg);
                break;
            case 'b':
                putenv(const_cast<char*>("QUIBERR=1"));
                set_subsysobj_trace_file(optarg);
                break;
            default:
                break;
        }
    }
    src_trace("flags: r=%d R=%d B=%d x=%d\n", g_flag_r, g_flag_R, g_flag_B, g_flag_x);

    for (int fd = 0; fd < 256; ++fd) close(fd);
    default_signals();
    open("/dev/null", O_RDONLY);
    open("/dev/null", O_WRONLY);
    open("/dev/null", O_WRONLY);
    // A session of our own: the daemons we start recognise us by it.
    setsid();

    if (lock_subsysmaster(0) != 0) log_fatal(SRC_MSG_KIND, SRC_DAEMONACTIVE, nullptr);

    if (opensubsys() == -1) log_fatal(QUIB_MSG_KIND, quiberrno, nullptr);
    for (int mode = 1;; mode = 2) {
        Subsys s;
        int rc = readclass(mode, nullptr, s.body());
        // A class that cannot be read (a damaged file) leaves the table
        // short; that is said, not passed over.
        if (rc == -1) srcelog(nullptr, 0, SRC_QUIBERR, quiberrno, __FILE__, __LINE__);
        if (rc != 1) break;
        g_table.push_back(s);
    }
    closeclass();

    if (pipe2(g_sigpipe, O_CLOEXEC | O_NONBLOCK) != 0)
        log_fatal(SRC_MSG_KIND, SRC_NOPIPE, "subsysmaster");
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) signal(s, SIG_IGN);

    struct sockaddr_un addr;
    srcafunixsockaddr(&addr, 0);
    int fd = src_setup_socket(&addr, 2, kRecvBuf, kSendBuf);
    if (fd < 0) log_fatal(SRC_MSG_KIND, fd, nullptr);
    set_cloexec(fd);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    // Requests are authorised by their sender; nobody else may even write here.
    chown(SRC_DAEMON_SOCK, 0, 0);
    chmod(SRC_DAEMON_SOCK, 0660);
    g_sock[kSockDaemon] = fd;

    // A controller asked for a network socket that it cannot open would run
    // on without it and refuse every remote request unseen: the start ends.
    if (g_flag_r && open_inet(SRCADDINET) != 0) exit(1);
    if (g_flag_R && open_inet(SRCADDTCPINET) != 0) exit(1);

    if (!g_flag_B) {
        mkdir("/var/adm/SRC", 0660);
        chmod("/var/adm/SRC", 0660);
        chown("/var/adm/SRC", 0, 0);
        recover();
    }
    if (g_active.empty()) {
        remove_tree(SRC_BASE_DIR);
        umask(007);
        mkdir(SRC_BASE_DIR, 0770);
        chown(SRC_BASE_DIR, 0, 0);
    }
    if (g_flag_R) {
        if (!make_tunnel()) log_fatal(SRC_MSG_KIND, SRC_SOCK, nullptr);
        close_tunnel();
        load_security();
    }
    // Ready only now: a requester that finds us ready must not lose its
    // reply socket to the clearing of the reply directory above, nor talk to
    // a controller about to end for want of a network socket.
    lock_subsysmaster(1);
}

}  // namespace

PeerLookups& peer_lookups() {
    static PeerLookups system{
        [](const struct in_addr& addr) {
            struct sockaddr_in in {};
            in.sin_family = AF_INET;
            in.sin_addr = addr;
            char host[NI_MAXHOST];
            if (getnameinfo(reinterpret_cast<struct sockaddr*>(&in), sizeof in, host, sizeof host,
                            nullptr, 0, NI_NAMEREQD) != 0)
                return std::string();
            return std::string(host);
        },
        [](const std::string& name) {
            std::vector<struct in_addr> found;
            struct addrinfo hints {};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_DGRAM;
            struct addrinfo* res = nullptr;
            if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return found;
            for (struct addrinfo* a = res; a != nullptr; a = a->ai_next)
                if (a->ai_family == AF_INET)
                    found.push_back(reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr);
            freeaddrinfo(res);
            return found;
        },
        [](const std::string& host) { return ruserok(host.c_str(), 1, "root", "root") == 0; },
    };
    return system;
}

// The rhosts rules name hosts, and whoever answers for the reverse zone of
// an address can give it any name: a name counts for the peer only when
// its own addresses lead back to the peer.
int16_t peer_trust(const struct in_addr& addr) {
    PeerLookups& look = peer_lookups();
    const std::string host = look.name_of(addr);
    if (host.empty()) return SRC_NOHOSTNAME;
    const std::vector<struct in_addr> back = look.addresses_of(host);
    if (std::none_of(back.begin(), back.end(),
                     [&](const struct in_addr& a) { return a.s_addr == addr.s_addr; }))
        return SRC_NOHOSTNAME;
    return look.trusts_root_of(host) ? 0 : SRC_NOTTRUSTED;
}

long long now_usec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

long long deadline_after(double seconds) {
    return now_usec() + (long long)qv::scaled_seconds(seconds).count();
}

void remove_tree(const char* path) {
    DIR* d = opendir(path);
    if (d != nullptr) {
        while (struct dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            std::string p = std::string(path) + "/" + e->d_name;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(p.c_str());
            else
                unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(path);
}

void default_signals() {
    for (int s = 1; s < 64; ++s)
        if (s != SIGKILL && s != SIGSTOP && s != SIGTRAP) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// Replies wait in their requesters' queues, charged to our socket's small
// send buffer, until they are read; with many requesters at once the buffer
// is full for a moment.  A reply then waits a while for room instead of
// being lost (its requester would wait its whole time for nothing).  When
// our buffer still has room, the requester's own queue is the one full: it
// reads nothing, and its reply is not waited for, so that it holds up no
// one.  Not scaled for tests: it is the time the other requesters take to
// be scheduled and read.
constexpr long long kReplyRoomUsec = 5000000;
// What the kernel charges a datagram beyond its bytes, at most.
constexpr int kDatagramOverhead = 1024;

bool send_buffer_has_room(int fd, int len) {
    int queued = 0, size = 0;
    socklen_t sl = sizeof size;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &sl) != 0)
        return false;
    return (long long)queued + len + kDatagramOverhead <= size;
}

int send_datagram_reply(int fd, const void* data, int len, const struct sockaddr_un* to,
                        int tolen) {
    const long long end = now_usec() + kReplyRoomUsec;
    for (;;) {
        int rc = srcsendpkt(fd, data, len, MSG_DONTWAIT, to, tolen);
        if (rc >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return rc;
        if (now_usec() >= end || send_buffer_has_room(fd, len)) {
            errno = EAGAIN;
            return rc;
        }
        struct pollfd pf = {fd, POLLOUT, 0};
        poll(&pf, 1, 1);
    }
}

}  // namespace

int reply(const void* data, int len) {
    const Request& r = g_req;
    int rc;
    if (r.via == kViaTcp) {
        rc = srcsendtcppkt(r.tunout, data, len);
    } else {
        int fd = r.via == kViaUdp ? g_sock[kSockUdp] : g_sock[kSockDaemon];
        int tolen = r.retaddr.sun_family == AF_INET ? (int)sizeof(struct sockaddr_in)
                                                    : src_what_sockaddr_size(&r.retaddr);
        rc = fd < 0 ? SRC_SOCK : send_datagram_reply(fd, data, len, &r.retaddr, tolen);
    }
    if (rc < 0) {
        srcelog(nullptr, 0, SRC_SOCK, errno, __FILE__, __LINE__);
        return SRC_NOPASS;
    }
    return 0;
}

int reply16(int16_t code) { return reply(&code, sizeof code); }

struct sockaddr_un subsys_retaddr() {
    return g_req.tunnel ? g_req.tunaddr : g_req.retaddr;
}

void queue_death(pid_t pid, int status) { g_deaths.emplace_back(pid, status); }

void close_sockets_in_child() {
    close_incoming();
    for (int i = 0; i < kSockCount; ++i)
        if (g_sock[i] >= 0) {
            close(g_sock[i]);
            g_sock[i] = -1;
        }
    if (g_sigpipe[0] >= 0) close(g_sigpipe[0]);
    if (g_sigpipe[1] >= 0) close(g_sigpipe[1]);
}

// The whole relay lasts at most its 60 seconds, in a TCP child (its alarm)
// and in the controller itself (a stop, for all the subsystems stopped): a
// subsystem that sends continued replies without end must not hold the
// controller for ever.
void relay_tunnel(int ends) {
    if (!g_req.tunnel || g_sock[kSockTunnel] < 0) return;
    if (g_tcp_child) alarm(kRelaySeconds);
    const long long end = deadline_after(kRelaySeconds);
    char buf[2048];
    for (;;) {
        long long left = end - now_usec();
        if (left <= 0) break;
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(g_sock[kSockTunnel], &rd);
        struct timeval tv = {(time_t)(left / 1000000), (suseconds_t)(left % 1000000)};
        int rc = select(g_sock[kSockTunnel] + 1, &rd, nullptr, nullptr, &tv);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        int n = (int)recv(g_sock[kSockTunnel], buf, sizeof buf, 0);
        if (n <= 0) break;
        if (srcsendtcppkt(g_req.tunout, buf, n) < 0) break;
        if (n < (int)sizeof(struct srchdr)) break;
        int16_t cont;
        std::memcpy(&cont, buf + offsetof(struct srchdr, cont), sizeof cont);
        if ((cont == SRC_END || cont == SRC_ENDREPLY) && --ends <= 0) break;
    }
    if (g_tcp_child) alarm(0);
}

// A stop's relay may wait its whole time for a subsystem that does not
// answer: a child of the controller, which takes the tunnel socket and the
// connection, waits for it, and the controller serves the others meanwhile.
// A stop is refused while its peer has no child to spare (serve_checked_tcp);
// only when the fork fails does the controller relay the answers itself.
void relay_tunnel_apart(int ends) {
    if (g_tcp_child || !g_req.tunnel) return relay_tunnel(ends);
    pid_t pid = fork_for_peer();
    if (pid < 0) return relay_tunnel(ends);
    if (pid > 0) {
        // The tunnel's file is the child's now: it removes it when done.
        close_sock(kSockTunnel);
        std::memset(&g_tunnel_addr, 0, sizeof g_tunnel_addr);
        close_sock(kSockTcpConn);
        return;
    }
    relay_tunnel(ends);
}

void close_all_sockets() {
    for (int i = 0; i < kSockCount; ++i) close_sock(SockSlot(i));
    unlink(SRC_DAEMON_SOCK);
    close_tunnel();
}

}  // namespace master

int master::run(int argc, char** argv) {
    startup(argc, argv);
    for (;;) {
        handle_signals();
        if (!g_deaths.empty()) {
            auto d = g_deaths.front();
            g_deaths.pop_front();
            do_death(d.first, d.second);
            continue;
        }
        if (!next_request()) continue;
        if (check_request() && serve_checked_tcp(g_req)) dispatch();
        if (g_tcp_child) {
            close_tunnel();
            exit(0);
        }
    }
}
