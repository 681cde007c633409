/*
 * The communication path of a session (local socket or TCP), its reader and
 * writer threads, the routing of what the reader reads, the end of a
 * session's communication and the session pipe.
 *
 * The threads run with cancellation disabled and accept it only while they
 * wait: the reader for the next message, the writer for the next group.
 * Inside a message they are stopped by the shutdown of the socket (the
 * fourth wait of imc_session_cancel_wait_rdwr_threads), so a cancellation
 * never leaves a half-read or half-written group behind.
 *
 * A thread waiting for its own group does the threads' work itself when
 * nothing stands in the way: it writes its group when nothing is queued or
 * being written, and it reads the socket when nothing but its group is
 * expected (the read token is parked).  Meanwhile the reader thread watches
 * the socket for the daemon hanging up only, and the writer sleeps, so a
 * blocking command costs one write and one read and wakes no other thread.
 * Whoever holds the token routes everything a message holds, so the token
 * changes hands only between messages.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "imc_cmd.h"
#include "imc_int.h"
#include "nodeutil/cu_ext.h"
#include "qv/cancel_poll.h"
#include "qv/clear_alloc.h"
#include "qv/nodelay.h"
#include "qv/timescale.h"

namespace {

constexpr const char* kLocalSocket = "/var/qv/IW/soc/mc/clsrv";
// How long the path waits for a daemon that takes or gives nothing: a
// connection it does not accept, room for a write, an answer of the session
// start.  A slow but working daemon never comes near it.
constexpr double kPeerLimitSeconds = 60;

void close_fd(int fd) {
    qv::NoCancel nc;
    if (imc_tl(IMC_TC_COMMPATH, 1)) imc_trace_data(698, 1, &fd, 4);
    /* A close interrupted by a signal has released the descriptor on Linux. */
    close(fd);
    if (imc_tl(IMC_TC_COMMPATH, 1)) imc_trace_data(699, 1, &fd, 4);
}

/* The connect and every later write of the socket wait at most the limit:
 * a daemon that takes nothing for that long is not answering, and the wait
 * ends (a connect with EAGAIN or EINPROGRESS, not connected; a write with
 * ETIMEDOUT, a lost connection) instead of holding the caller or the
 * session for ever. */
void limit_sends(int fd) {
    const auto limit = imc_peer_limit().count();
    const timeval tv{time_t(limit / 1000000), suseconds_t(limit % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int socket_error(int e) {
    if (e == ENFILE || e == EMFILE || e == ENOSR || e == ENOBUFS)
        return imc_set_error(IMC_SRC, IMC_ENORESOURCE);
    if (e == ENOMEM) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    return imc_set_error(IMC_SRC, IMC_ESEVERE);
}

/* 0 with *connected; an error number only for errors that end the open. */
int open_unix(imc_sess_t* s, bool* connected) {
    *connected = false;
    if (s->ses_options & MC_SESSION_OPTS_IP_AUTHENTICATION)
        return imc_set_error(IMC_SRC, IMC_EIPAUTHNOIP);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (std::strlen(kLocalSocket) >= sizeof addr.sun_path)
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    std::strcpy(addr.sun_path, kLocalSocket);
    const socklen_t alen =
        socklen_t(offsetof(struct sockaddr_un, sun_path) + std::strlen(kLocalSocket) + 1);
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return socket_error(errno);
        if (imc_tl(IMC_TC_COMMPATH, 1)) imc_trace_data(686, 1, &fd, 4);
        limit_sends(fd);
        s->ses_fd = fd;
        if (int rc = imc_sec_setup_socket(s, 0)) {
            s->ses_fd = -1;
            close_fd(fd);
            return rc;
        }
        if (imc_tl(IMC_TC_COMMPATH, 1)) {
            const void* a = &addr;
            imc_trace_data(687, 3, &fd, 4, &a, int(sizeof a), &addr, int(alen));
        }
        const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), alen);
        const int e = errno;
        if (rc == 0) {
            if (imc_tl(IMC_TC_COMMPATH, 1)) imc_trace_data(691, 1, &fd, 4);
            *connected = true;
            return 0;
        }
        imc_sec_undo_setup_socket(s);
        s->ses_fd = -1;
        close_fd(fd);
        if (e == EINTR) {
            if (imc_tl(IMC_TC_COMMPATH, 1)) imc_trace_data(689, 1, &fd, 4);
            continue;
        }
        if (imc_tl(IMC_TC_COMMPATH, 1)) imc_trace_data(690, 2, &fd, 4, &e, 4);
        return 0;
    }
}

void set_socket_options_inet(int fd) {
    int idle = 300, on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    qv::no_delay(fd);  // requests and their answers: nothing to coalesce
}

/* The port of the service "viz"/"tcp" in network order; 0 when unknown. */
int service_port(uint16_t* port) {
    *port = 0;
    std::vector<char> buf(1024);
    for (;;) {
        struct servent se {
        }, *res = nullptr;
        const int rc = getservbyname_r("viz", "tcp", &se, buf.data(), buf.size(), &res);
        if (rc == ERANGE) {
            if (buf.size() > (1u << 20)) return imc_set_error(IMC_SRC, IMC_ENOMEM);
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !res) return 0;
        if (res != &se) return imc_set_error(IMC_SRC, IMC_ESEVERE);
        *port = uint16_t(se.s_port);
        return 0;
    }
}

int open_inet(imc_sess_t* s, const char* host, int contact_port, bool* connected) {
    *connected = false;
    if (!host || !*host) return 0;
    /* A contact's own port is used as given; only 0 means the service's. */
    uint16_t port = 0;
    if (contact_port > 0 && contact_port <= 0xFFFF) {
        port = htons(uint16_t(contact_port));
    } else {
        if (int rc = service_port(&port)) return rc;
        if (port == 0) return 0;
    }
    std::vector<struct in_addr> addrs;
    struct in_addr a {};
    if (inet_pton(AF_INET, host, &a) == 1) {
        addrs.push_back(a);
    } else {
        if (s->ses_options & MC_SESSION_OPTS_IP_AUTHENTICATION)
            return imc_set_error(IMC_SRC, IMC_EIPAUTHNOIP);
        struct hostent* he = nullptr;
        if (cu_gethostbyname_1(host, &he) != 0 || !he || he->h_addrtype != AF_INET ||
            he->h_length != 4)
            return 0;
        for (char** p = he->h_addr_list; p && *p; ++p) {
            std::memcpy(&a, *p, 4);
            addrs.push_back(a);
        }
    }
    for (size_t i = 0; i < addrs.size();) {
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_port = port;
        sin.sin_addr = addrs[i];
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return socket_error(errno);
        if (imc_tl(IMC_TC_COMMPATH, 1)) imc_trace_data(692, 1, &fd, 4);
        limit_sends(fd);
        s->ses_fd = fd;
        if (int rc = imc_sec_setup_socket(s, 1)) {
            s->ses_fd = -1;
            close_fd(fd);
            return rc;
        }
        if (imc_tl(IMC_TC_COMMPATH, 1)) {
            const void* ap = &sin;
            imc_trace_data(693, 3, &fd, 4, &ap, int(sizeof ap), &sin, 16);
        }
        const int rc = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        const int e = errno;
        if (rc == 0) {
            if (imc_tl(IMC_TC_COMMPATH, 1)) imc_trace_data(697, 1, &fd, 4);
            auto* c =
                static_cast<imc_contact_rec_t*>(qv::clear_alloc(1, sizeof(imc_contact_rec_t)));
            if (!c) {
                imc_sec_undo_setup_socket(s);
                s->ses_fd = -1;
                close_fd(fd);
                return imc_set_error(IMC_SRC, IMC_ENOMEM);
            }
            c->type = QV_CONTACT_IP;
            c->port = ntohs(port);
            inet_ntop(AF_INET, &addrs[i], c->address, sizeof c->address);
            std::free(s->ses_contact);
            s->ses_contact = c;
            set_socket_options_inet(fd);
            *connected = true;
            return 0;
        }
        imc_sec_undo_setup_socket(s);
        s->ses_fd = -1;
        close_fd(fd);
        if (e == EINTR) {
            if (imc_tl(IMC_TC_COMMPATH, 1)) imc_trace_data(695, 1, &fd, 4);
            continue;
        }
        if (imc_tl(IMC_TC_COMMPATH, 1)) imc_trace_data(696, 2, &fd, 4, &e, 4);
        ++i;
    }
    return 0;
}

}  // namespace

std::chrono::microseconds imc_peer_limit() { return qv::scaled_seconds(kPeerLimitSeconds); }

int imc_open_commpath(imc_sess_t* s, const qv_contact_t* contacts, unsigned count) {
    bool connected = false;
    int rc = 0;
    if (!contacts || count == 0) {
        rc = open_unix(s, &connected);
    } else {
        for (unsigned i = 0; i < count; ++i) {
            const qv_contact_t& c = contacts[i];
            if (c.type != contacts[0].type ||
                (c.type != QV_CONTACT_IP && c.type != QV_CONTACT_ENV_VAR &&
                 c.type != QV_CONTACT_LOCAL))
                return imc_set_error(IMC_SRC, IMC_EBADCONTACT);
            if (c.type == QV_CONTACT_IP && (!c.point.IP_point.name || !*c.point.IP_point.name))
                return imc_set_error(IMC_SRC, IMC_EBADCONTACTNAME);
        }
        if (contacts[0].type == QV_CONTACT_IP) {
            for (unsigned i = 0; rc == 0 && !connected && i < count; ++i)
                rc = open_inet(s, contacts[i].point.IP_point.name, contacts[i].point.IP_point.port,
                               &connected);
        } else if (contacts[0].type == QV_CONTACT_ENV_VAR) {
            const char* env = getenv("QV_CONTACT");
            rc = env ? open_inet(s, env, 0, &connected) : open_unix(s, &connected);
        } else {
            rc = open_unix(s, &connected);
        }
    }
    if (rc != 0) return rc;
    if (!connected) return imc_set_error(IMC_SRC, IMC_ENOSESSION);
    return 0;
}

void imc_shutdown_commpath(imc_sess_t* s) {
    if (s->ses_fd < 0) return;
    qv::NoCancel nc;
    int fd = s->ses_fd;
    if (imc_tl(IMC_TC_COMMPATH, 1)) imc_trace_data(796, 1, &fd, 4);
    int rc;
    do rc = shutdown(fd, SHUT_RDWR);
    while (rc != 0 && errno == EINTR);
    if (imc_tl(IMC_TC_COMMPATH, 1)) imc_trace_data(797, 2, &fd, 4, &rc, 4);
}

void imc_close_commpath(imc_sess_t* s) {
    if (s->ses_fd < 0) return;
    close_fd(s->ses_fd);
    s->ses_fd = -1;
}

/* ---- the session pipe ----------------------------------------------------------------- */

namespace {

void pipe_failed(imc_sess_t* s) {
    s->ses_flags |= IMC_SES_FAILED;
    cu_error_t* e = nullptr;
    imc_pkg_error(&e, IMC_SRC, IMC_ESEVERE);
    imc_sess_set_error(s, 0, e);
    imc_session_cancel_rdwr_threads(s);
    close_fd(s->ses_pipe_fd[1]);
    s->ses_pipe_fd[1] = -1;
    s->ses_pipe_bits |= IMC_PIPE_WCLOSED;
}

}  // namespace

int imc_ses_pipe_create(imc_sess_t* s) {
    if (s->ses_pipe_bits & IMC_PIPE_EXISTS) return imc_set_error(IMC_SRC, IMC_EPIPE_EXISTS);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (errno == EMFILE || errno == ENFILE) return imc_set_error(IMC_SRC, IMC_ENODESC);
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
    s->ses_pipe_fd[0] = fds[0];
    s->ses_pipe_fd[1] = fds[1];
    s->ses_pipe_bits = IMC_PIPE_EXISTS;
    return 0;
}

void imc_ses_pipe_ready(imc_sess_t* s) {
    if (s->ses_pipe_bits != IMC_PIPE_EXISTS) return; /* none, ready already, or write end closed */
    qv::NoCancel nc;
    ssize_t w;
    do w = write(s->ses_pipe_fd[1], "x", 1);
    while (w < 0 && errno == EINTR);
    if (w == 1)
        s->ses_pipe_bits |= IMC_PIPE_READY;
    else
        pipe_failed(s);
}

void imc_ses_pipe_notready(imc_sess_t* s) {
    if (s->ses_pipe_bits != (IMC_PIPE_EXISTS | IMC_PIPE_READY)) return;
    qv::NoCancel nc;
    char c;
    ssize_t r;
    do r = read(s->ses_pipe_fd[0], &c, 1);
    while (r < 0 && errno == EINTR);
    if (r == 1)
        s->ses_pipe_bits &= ~IMC_PIPE_READY;
    else
        pipe_failed(s);
}

void imc_ses_pipe_destroy(imc_sess_t* s) {
    if (!(s->ses_pipe_bits & IMC_PIPE_EXISTS)) return;
    close_fd(s->ses_pipe_fd[0]);
    if (!(s->ses_pipe_bits & IMC_PIPE_WCLOSED)) close_fd(s->ses_pipe_fd[1]);
    s->ses_pipe_fd[0] = s->ses_pipe_fd[1] = -1;
    s->ses_pipe_bits = 0;
}

/* ---- stopping the reader -----------------------------------------------------------------------
 */

namespace {

void cancel_reader(imc_sess_t* s) {
    if (imc_tl(IMC_TC_THREADCTRL, 1)) imc_trace_data(788, 1, &s->ses_reader_tid, 8);
    pthread_cancel(s->ses_reader_tid);
    s->ses_reader_state = IMC_THR_CANCEL;
    if (s->ses_wake_fd >= 0) {
        const uint64_t one = 1;
        ssize_t w;
        do w = write(s->ses_wake_fd, &one, sizeof one);
        while (w < 0 && errno == EINTR);
    }
    if (imc_tl(IMC_TC_THREADCTRL, 1)) imc_trace_data(789, 1, &s->ses_reader_tid, 8);
}

}  // namespace

/* ---- who reads and writes the socket ------------------------------------------------------- */

namespace {

/* Something may arrive that no waiting thread will read: events of a
 * registration, answers of groups nobody waits for, a dispatcher or a
 * descriptor to serve, bytes already read ahead.  `waiting`: one active
 * group is the caller's own, which it reads for itself. */
bool needs_reader(const imc_sess_t* s, bool waiting) {
    if (s->ses_flags != 0) return false;
    const uint32_t others =
        s->ses_cmdgrp_active_cnt - (waiting && s->ses_cmdgrp_active_cnt ? 1 : 0);
    return others > 0 || s->ses_reggrp_cnt > 0 || s->ses_dispatching_thread_cnt > 0 ||
           (s->ses_pipe_bits & IMC_PIPE_EXISTS) || imc_read_ahead_pending(s);
}

/* Wakes the reader thread when what it waits for no longer fits the token. */
void wake_reader(imc_sess_t* s) {
    bool wake = false;
    switch (s->ses_rd_poll) {
        case IMC_RP_INPUT:
            /* What a caller read ahead is no input on the socket.  (Waiting
             * for input while the token is elsewhere is harmless: the input
             * wakes it and it steps aside.) */
            wake = s->ses_rd_owner == IMC_RD_READER && imc_read_ahead_pending(s);
            break;
        case IMC_RP_HANGUP:
            wake = s->ses_rd_owner == IMC_RD_READER;
            break;
        case IMC_RP_IDLE:
            wake = s->ses_rd_owner != IMC_RD_CALLER;
            break;
        default:
            /* Running or inside a message: it looks before it waits. */
            break;
    }
    if (!wake || s->ses_unpark_fd < 0) return;
    qv::NoCancel nc;
    const uint64_t one = 1;
    ssize_t w;
    do w = write(s->ses_unpark_fd, &one, sizeof one);
    while (w < 0 && errno == EINTR);
    s->ses_rd_poll = IMC_RP_RUNNING;
}

/* The last reference to the path closes it. */
void comm_unref(imc_sess_t* s) {
    IMC_ASSERT(s->ses_comm_refcnt > 0);
    if (--s->ses_comm_refcnt != 0) return;
    const int fd = s->ses_fd;
    s->ses_fd = -1;
    if (fd >= 0) close_fd(fd);
}

void free_received_signatures(imc_sess_t* s) {
    std::free(s->ses_hdr_sig);
    std::free(s->ses_rsp_sig);
    s->ses_hdr_sig = s->ses_rsp_sig = nullptr;
    s->ses_hdr_sig_size = s->ses_hdr_sig_len = s->ses_rsp_sig_size = s->ses_rsp_sig_len = 0;
}

}  // namespace

std::atomic<void (*)(imc_sess_t*, int)> imc_socket_woke_hook{nullptr};

bool imc_take_direct_write(imc_sess_t* s) {
    if (s->ses_flags != 0 || s->ses_wr_busy || !imc_list_empty(&s->ses_send_queue) ||
        s->ses_writer_state != IMC_THR_RUNNING || s->ses_fd < 0)
        return false;
    s->ses_wr_busy = true;
    return true;
}

void imc_direct_write(imc_sess_t* s, imc_pmsg_cmdgrp_t* m) {
    const int fd = s->ses_fd;
    ++s->ses_comm_refcnt;
    ++s->ses_direct_cnt;
    imc_unlock(&s->ses_mutex);
    cu_error_t* err = nullptr;
    int r;
    {
        qv::NoCancel nc;
        r = imc_write_pmsg_cmdgrp(fd, s, m, &err);
    }
    /* The group is out and the session unlocked: the last blocking
     * group's emptying delays neither this answer nor another thread. */
    imc_ready_used_cmdgrp(s);
    imc_lock(&s->ses_mutex);
    s->ses_wr_busy = false;
    if (!imc_list_empty(&s->ses_send_queue)) pthread_cond_signal(&s->ses_send_cond);
    --s->ses_direct_cnt;
    comm_unref(s);
    if (r == 0) return;
    /* As the writer's failure: the session is over, and the reader's end
     * tells every waiting thread. */
    if (r == IMC_CONN_LOST) {
        s->ses_flags |= IMC_SES_INTERRUPTED;
        if (err) cu_rel_error_1(err);
    } else {
        s->ses_flags |= IMC_SES_FAILED;
        imc_sess_set_error(s, 0, err);
    }
    imc_session_cancel_rdwr_threads(s);
}

bool imc_take_read_token(imc_sess_t* s) {
    if (s->ses_flags != 0 || s->ses_rd_owner != IMC_RD_PARKED ||
        s->ses_reader_state != IMC_THR_RUNNING || s->ses_fd < 0)
        return false;
    s->ses_rd_owner = IMC_RD_CALLER;
    ++s->ses_rd_takes;
    ++s->ses_comm_refcnt;
    ++s->ses_direct_cnt;
    ++s->ses_refcnt;
    return true;
}

void imc_release_read_token(imc_sess_t* s, bool waiting) {
    IMC_ASSERT(s->ses_rd_owner == IMC_RD_CALLER && s->ses_direct_cnt > 0 && s->ses_refcnt > 0);
    s->ses_rd_owner = needs_reader(s, waiting) ? IMC_RD_READER : IMC_RD_PARKED;
    --s->ses_refcnt;
    --s->ses_direct_cnt;
    comm_unref(s);
    /* The reader left the signature buffers to the reader of the time. */
    if (s->ses_reader_state == IMC_THR_DONE) free_received_signatures(s);
    wake_reader(s);
}

bool imc_direct_wait_input(imc_sess_t* s) {
    if (imc_read_ahead_pending(s)) return true;
    struct pollfd p[2] = {{s->ses_fd, POLLIN, 0}, {s->ses_wake_fd, POLLIN, 0}};
    for (;;) {
        /* A cancellation point when the caller's thread accepts them, as
         * the wait on its group's condition is. */
        const int n = qv::cancellable_poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (auto hook = imc_socket_woke_hook.load(std::memory_order_acquire))
            hook(s, IMC_WOKE_CALLER);
        /* Another failure is the read's to report. */
        return n < 0 || p[1].revents == 0;
    }
}

void imc_park_reader_if_idle(imc_sess_t* s) {
    /* Not inside a message: the reading changes hands between messages
     * only, and the reader looks again at the message's end. */
    if (s->ses_rd_owner == IMC_RD_READER && s->ses_reader_state == IMC_THR_RUNNING &&
        s->ses_rd_poll != IMC_RP_READING && !needs_reader(s, false))
        s->ses_rd_owner = IMC_RD_PARKED;
}

void imc_unpark_reader(imc_sess_t* s) {
    if (s->ses_rd_owner != IMC_RD_PARKED || s->ses_flags != 0) return;
    s->ses_rd_owner = IMC_RD_READER;
    wake_reader(s);
}

/* ---- routing what the reader read ------------------------------------------------------------ */

namespace {

int route_failed(imc_sess_t* s, imc_pmsg_rsp_t* r, cu_error_t** slot, int line) {
    if (imc_tl(IMC_TC_PROTOCOL, 1)) {
        const uint32_t id = r->prl_rsp_id, flags = r->prl_flags;
        imc_trace_data(948, 3, &s->ses_sess_hndl, 4, &id, 4, &flags, 4);
    }
    imc_free_pmsg_rsp(r);
    return imc_pkg_error(slot, __FILE__, "1.1", line, IMC_ESEVERE);
}

void queue_on_session(imc_sess_t* s, imc_pmsg_rsp_t* r) {
    const bool was_empty = imc_list_empty(&s->ses_recv_queue);
    imc_list_append(&s->ses_recv_queue, &r->prl_prime_link);
    ++s->ses_recv_queue_cnt;
    if (was_empty) pthread_cond_broadcast(&s->ses_recv_cond);
}

void count_only(imc_sess_t* s) {
    if (s->ses_recv_queue_only_cnt++ == 0 && s->ses_dispatching_thread_cnt == 0)
        imc_ses_pipe_ready(s);
}

/* A notification for a registration that does not exist (any more) is the
 * peer's word only: traced and dropped, the session goes on. */
int drop_stale_event(imc_sess_t* s, imc_pmsg_rsp_t* r) {
    if (imc_tl(IMC_TC_PROTOCOL, 1)) {
        const uint32_t id = r->prl_rsp_id, flags = r->prl_flags | IMC_PRL_EVENT_STALE;
        imc_trace_data(948, 3, &s->ses_sess_hndl, 4, &id, 4, &flags, 4);
    }
    imc_free_pmsg_rsp(r);
    return 0;
}

int route_event(imc_sess_t* s, imc_pmsg_rsp_t* r, cu_error_t** slot) {
    void* e = nullptr;
    if (ih_get_elem(&s->ses_reggrp_heap, r->prl_rsp_id >> 16, &e) != 1)
        return drop_stale_event(s, r);
    auto* g = static_cast<imc_reggrp_t*>(e);
    imc_lock(&g->rgp_mutex);
    void* re = nullptr;
    imc_reg_t* reg = nullptr;
    if (ih_get_elem(&g->rgp_reg_heap, r->prl_rsp_id & 0xFFFF, &re) == 1)
        reg = static_cast<imc_reg_t*>(re);
    if (!reg || reg->reg_unregistered) {
        imc_unlock(&g->rgp_mutex);
        return drop_stale_event(s, r);
    }
    bool ok = true;
    if (r->prl_flags & IMC_PRL_QUERY_ANSWER) {
        ok = reg->reg_qevent_active && !reg->reg_qevent_rsp_recvd;
        if (ok) ++reg->reg_qevent_recv_cnt;
    }
    imc_unlock(&g->rgp_mutex);
    if (!ok) return route_failed(s, r, slot, __LINE__);
    imc_list_append(&reg->reg_ses_recv_queue_events, &r->prl_secnd_link);
    ++reg->reg_ses_recv_queue_event_cnt;
    queue_on_session(s, r);
    ++s->ses_events_active_cnt;
    count_only(s);
    return 0;
}

/* Group locked; unlocked (and destroyed when unreferenced) on return. */
void handle_abandoned(imc_sess_t* s, imc_cmdgrp_t* g, imc_pmsg_rsp_t* r) {
    qv::NoCancel nc;
    ++g->cgp_refcnt;
    imc_handle_cmdgrp_pmsg_rsp(s, g, r, 0, 0);
    const bool destroy = --g->cgp_refcnt == 0;
    imc_unlock(&g->cgp_mutex);
    if (destroy) imc_destroy_cmdgrp(g);
}

int route_response(imc_sess_t* s, imc_pmsg_rsp_t* r, cu_error_t** slot) {
    void* e = nullptr;
    if (ih_get_elem(&s->ses_cmdgrp_heap, r->prl_rsp_id >> 16, &e) != 1)
        return route_failed(s, r, slot, __LINE__);
    auto* g = static_cast<imc_cmdgrp_t*>(e);
    if (!(g->cgp_bits & IMC_CGP_ACTIVE) || (g->cgp_bits & IMC_CGP_COMPLETE))
        return route_failed(s, r, slot, __LINE__);
    imc_lock(&g->cgp_mutex);
    void* ce = nullptr;
    if (ih_get_elem(&g->cgp_cmd_heap, r->prl_rsp_id & 0xFFFF, &ce) != 1) {
        imc_unlock(&g->cgp_mutex);
        return route_failed(s, r, slot, __LINE__);
    }
    const uint32_t code = imc_rd32(r->prl_msg + 4);
    const bool has_word = r->prl_len >= IMC_RSP_HDR + 4;
    if (code & IMC_CODE_PROTECTION) {
        /* The session keeps what it asked for: an answer that differs is a
         * protocol error, never a switch. */
        const bool on = has_word && (imc_rd32(r->prl_msg + IMC_RSP_HDR) & 1);
        if (!has_word || on != s->ses_signing_requested) {
            imc_unlock(&g->cgp_mutex);
            return route_failed(s, r, slot, __LINE__);
        }
        imc_set_signing(s, on);
    }
    if (code & IMC_CODE_QEVENT) {
        auto* cmd = static_cast<imc_cmd_t*>(ce);
        if (!has_word) {
            imc_unlock(&g->cgp_mutex);
            return route_failed(s, r, slot, __LINE__);
        }
        cmd->cmd_qevent_cnt += imc_rd32(r->prl_msg + IMC_RSP_HDR);
        if (!(imc_rd32(r->prl_msg + 12) & 1)) {
            imc_unlock(&g->cgp_mutex);
            imc_free_pmsg_rsp(r);
            return 0;
        }
        std::memcpy(r->prl_msg + IMC_RSP_HDR, &cmd->cmd_qevent_cnt, 4);
    }
    if ((g->cgp_bits & (IMC_CGP_WAITED | IMC_CGP_ABANDONED)) ==
        (IMC_CGP_WAITED | IMC_CGP_ABANDONED)) {
        /* Nobody will take it: the group's caller has given up.  Handled
         * here, so the group completes and leaves the session. */
        handle_abandoned(s, g, r);
        return 0;
    }
    queue_on_session(s, r);
    ++g->cgp_ses_recv_queue_cnt;
    if (g->cgp_bits & IMC_CGP_WAITED) {
        const bool was_empty = imc_list_empty(&g->cgp_recv_list);
        imc_list_append(&g->cgp_recv_list, &r->prl_secnd_link);
        ++g->cgp_recv_queue_cnt;
        if (was_empty) pthread_cond_broadcast(&g->cgp_cond);
    } else {
        count_only(s);
    }
    imc_unlock(&g->cgp_mutex);
    return 0;
}

void signal_cmdgrp_recv_queues(imc_sess_t* s) {
    /* An abandoned group finishes here and leaves the session: count from the start. */
    const uint32_t total = s->ses_cmdgrp_cnt;
    for (uint32_t id = 0, seen = 0; id < 0xFFFF && seen < total; ++id) {
        void* e = nullptr;
        if (ih_get_elem(&s->ses_cmdgrp_heap, id, &e) != 1) continue;
        ++seen;
        auto* g = static_cast<imc_cmdgrp_t*>(e);
        imc_lock(&g->cgp_mutex);
        g->cgp_sess_flags = s->ses_flags;
        imc_sess_dup_error(s, g);
        if ((g->cgp_bits & (IMC_CGP_ACTIVE | IMC_CGP_WAITED | IMC_CGP_ABANDONED)) ==
            (IMC_CGP_ACTIVE | IMC_CGP_WAITED | IMC_CGP_ABANDONED)) {
            handle_abandoned(s, g, nullptr);
            continue;
        }
        // A waited group whose answers all came has its end marker on its own
        // list already (not on the session's): queued a second time, the
        // list breaks and the group's count never comes back to nothing.
        if ((g->cgp_bits & IMC_CGP_ACTIVE) && (g->cgp_bits & IMC_CGP_WAITED) &&
            imc_link_on_list(&g->cgp_rsp_link.prl_secnd_link)) {
            pthread_cond_broadcast(&g->cgp_cond);
        } else if ((g->cgp_bits & IMC_CGP_ACTIVE) &&
                   !imc_link_on_list(&g->cgp_rsp_link.prl_prime_link)) {
            queue_on_session(s, &g->cgp_rsp_link);
            ++g->cgp_ses_recv_queue_cnt;
            if (g->cgp_bits & IMC_CGP_WAITED) {
                imc_list_append(&g->cgp_recv_list, &g->cgp_rsp_link.prl_secnd_link);
                ++g->cgp_recv_queue_cnt;
                pthread_cond_broadcast(&g->cgp_cond);
            } else {
                ++s->ses_recv_queue_only_cnt;
            }
        }
        imc_unlock(&g->cgp_mutex);
    }
}

}  // namespace

int imc_route_pmsg_rsp(imc_sess_t* s, imc_pmsg_rsp_t* r, cu_error_t** slot) {
    return (r->prl_flags & IMC_PRL_EVENT) ? route_event(s, r, slot) : route_response(s, r, slot);
}

void imc_set_signing_requested(imc_sess_t* s, bool on) { s->ses_signing_requested = on; }

void imc_cancel_writer_and_signal_recv_queues(imc_sess_t* s, int r, cu_error_t* err) {
    imc_lock(&s->ses_mutex);
    if (r == IMC_CONN_LOST) {
        s->ses_flags |= IMC_SES_INTERRUPTED;
        if (err) cu_rel_error_1(err);
    } else if (r != 0) {
        s->ses_flags |= IMC_SES_FAILED;
        imc_sess_set_error(s, 0, err);
    } else if (err) {
        cu_rel_error_1(err);
    }
    if (s->ses_flags != 0) {
        if (s->ses_writer_state == IMC_THR_RUNNING) {
            pthread_cancel(s->ses_writer_tid);
            s->ses_writer_state = IMC_THR_CANCEL;
        }
        imc_propagate_reggrp_sess_flags(s);
        signal_cmdgrp_recv_queues(s);
        pthread_cond_broadcast(&s->ses_recv_cond);
        if (s->ses_dispatching_thread_cnt == 0 &&
            (s->ses_recv_queue_only_cnt > 0 ||
             (s->ses_cmdgrp_active_cnt == 0 && s->ses_events_active_cnt == 0)))
            imc_ses_pipe_ready(s);
    }
    imc_unlock(&s->ses_mutex);
}

/* ---- threads ------------------------------------------------------------------------------ */

namespace {

struct ThreadArg {
    imc_sess_t* sess;
    int fd;
};

void session_disassociate(imc_sess_t* s, bool reader) {
    imc_lock(&s->ses_mutex);
    if (reader) {
        s->ses_reader_state = IMC_THR_DONE;
        if (s->ses_dispatching_thread_cnt == 0 && s->ses_waiting_thread_cnt == 0 &&
            (s->ses_flags & IMC_SES_ENDED))
            imc_unlink_destroy_sess_active_cmdgrps(s);
        /* A caller in the middle of a message frees them when it is done. */
        if (s->ses_rd_owner != IMC_RD_CALLER) free_received_signatures(s);
    } else {
        s->ses_writer_state = IMC_THR_DONE;
    }
    pthread_cond_broadcast(&s->ses_rdwr_cond);
    IMC_ASSERT(s->ses_comm_refcnt > 0 && s->ses_refcnt > 0);
    int fd = -1;
    if (--s->ses_comm_refcnt == 0) {
        fd = s->ses_fd;
        s->ses_fd = -1;
    }
    const bool last = --s->ses_refcnt == 0;
    if (last) {
        imc_unlink_destroy_sess_reggrps(s);
        imc_sec_cleanup_session(s);
    }
    imc_unlock(&s->ses_mutex);
    if (fd >= 0) close_fd(fd);
    if (last) imc_destroy_sess(s);
}

struct WriterState {
    imc_sess_t* sess;
    bool locked;
};

void writer_cancelled(void* arg) {
    auto* w = static_cast<WriterState*>(arg);
    if (w->locked) imc_unlock(&w->sess->ses_mutex);
    if (imc_tl(IMC_TC_THREAD, 1)) imc_trace_id(713);
    session_disassociate(w->sess, false);
}

void* writer_thread(void* arg) {
    auto* a = static_cast<ThreadArg*>(arg);
    WriterState w{a->sess, false};
    const int fd = a->fd;
    std::free(a);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (imc_tl(IMC_TC_THREAD, 1)) imc_trace_id(712);
    int r = 0;
    cu_error_t* err = nullptr;
    pthread_cleanup_push(writer_cancelled, &w);
    for (;;) {
        imc_lock(&w.sess->ses_mutex);
        w.locked = true;
        /* A waiting thread writing its own group goes first. */
        while (imc_list_empty(&w.sess->ses_send_queue) || w.sess->ses_wr_busy) {
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
            pthread_cond_wait(&w.sess->ses_send_cond, &w.sess->ses_mutex);
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        }
        imc_link_t* l = w.sess->ses_send_queue.next;
        imc_list_remove(l);
        --w.sess->ses_send_queue_cnt;
        w.sess->ses_wr_busy = true;
        w.locked = false;
        imc_unlock(&w.sess->ses_mutex);
        r = imc_write_pmsg_cmdgrp(fd, w.sess, IMC_CONTAINER(l, imc_pmsg_cmdgrp_t, link), &err);
        imc_lock(&w.sess->ses_mutex);
        w.sess->ses_wr_busy = false;
        imc_unlock(&w.sess->ses_mutex);
        if (r != 0) break;
    }
    /* The write failed: the reader ends the session's work. */
    imc_lock(&w.sess->ses_mutex);
    if (r == IMC_CONN_LOST) {
        w.sess->ses_flags |= IMC_SES_INTERRUPTED;
        if (err) cu_rel_error_1(err);
    } else {
        w.sess->ses_flags |= IMC_SES_FAILED;
        imc_sess_set_error(w.sess, 0, err);
    }
    if (w.sess->ses_reader_state == IMC_THR_RUNNING) cancel_reader(w.sess);
    imc_unlock(&w.sess->ses_mutex);
    pthread_cleanup_pop(1);
    return nullptr;
}

/* What one message held has been routed (session locked on return), or the
 * read or the routing failed (the result), or the session turned out to be
 * over (kStopped). */
constexpr int kStopped = -1;

int read_route_message(imc_sess_t* s, int fd, cu_error_t** err) {
    imc_link_t pending;
    imc_list_init(&pending);
    uint32_t pending_cnt = 0;
    imc_pmsg_rsp_t* rsp = nullptr;
    int r = imc_read_pmsg_rsp(fd, s, &pending, &pending_cnt, &rsp, err);
    imc_lock(&s->ses_mutex);
    while (r == 0 && rsp) {
        if (s->ses_flags != 0) {
            imc_free_pmsg_rsp(rsp);
            r = kStopped;
            break;
        }
        r = imc_route_pmsg_rsp(s, rsp, err);
        rsp = nullptr;
        if (r == 0 && !imc_list_empty(&pending))
            imc_read_pmsg_rsp(fd, s, &pending, &pending_cnt, &rsp, err);
    }
    imc_clean_srs(&pending, &pending_cnt);
    return r;
}

struct ReaderState {
    imc_sess_t* sess;
};

void reader_cancelled(void* arg) {
    auto* rs = static_cast<ReaderState*>(arg);
    imc_cancel_writer_and_signal_recv_queues(rs->sess, 0, nullptr);
    if (imc_tl(IMC_TC_THREAD, 1)) imc_trace_id(711);
    session_disassociate(rs->sess, true);
}

void drain(int fd) {
    uint64_t n;
    ssize_t r;
    do r = read(fd, &n, sizeof n);
    while (r < 0 && errno == EINTR);
}

void* reader_thread(void* arg) {
    auto* a = static_cast<ThreadArg*>(arg);
    ReaderState rs{a->sess};
    const int fd = a->fd;
    const int wake_fd = a->sess->ses_wake_fd, unpark_fd = a->sess->ses_unpark_fd;
    std::free(a);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (imc_tl(IMC_TC_THREAD, 1)) imc_trace_id(710);
    imc_sess_t* s = rs.sess;
    int r = 0;
    cu_error_t* err = nullptr;
    /* The daemon hung up while a caller held the token: that caller sees
     * it too; nothing is watched until it gives the token back. */
    bool hangup_seen = false;
    pthread_cleanup_push(reader_cancelled, &rs);
    for (;;) {
        /* The reader's cancellation point: before it waits.  A stop request
         * makes the wake descriptor readable, and the wait comes back here. */
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        pthread_testcancel();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        imc_lock(&s->ses_mutex);
        if (s->ses_rd_owner == IMC_RD_PARKED && needs_reader(s, false))
            s->ses_rd_owner = IMC_RD_READER;
        bool read_now = false;
        uint32_t mode;
        if (s->ses_rd_owner == IMC_RD_READER) {
            read_now = imc_read_ahead_pending(s);
            mode = read_now ? IMC_RP_READING : IMC_RP_INPUT;
            hangup_seen = false;
        } else {
            mode = s->ses_rd_owner == IMC_RD_PARKED || !hangup_seen ? IMC_RP_HANGUP : IMC_RP_IDLE;
        }
        s->ses_rd_poll = mode;
        const uint32_t takes = s->ses_rd_takes;
        imc_unlock(&s->ses_mutex);
        if (!read_now) {
            struct pollfd p[3] = {{mode == IMC_RP_IDLE ? -1 : fd,
                                   short(mode == IMC_RP_INPUT ? POLLIN : POLLRDHUP), 0},
                                  {wake_fd, POLLIN, 0},
                                  {unpark_fd, POLLIN, 0}};
            const int n = poll(p, 3, -1);
            if (n < 0 && errno == EINTR) continue;
            if (p[2].revents) drain(unpark_fd);
            if (auto hook = imc_socket_woke_hook.load(std::memory_order_acquire))
                hook(s, IMC_WOKE_READER);
            imc_lock(&s->ses_mutex);
            s->ses_rd_poll = IMC_RP_RUNNING;
            /* A failed wait leaves the read to report what is wrong. */
            if (p[0].revents || (n < 0 && mode == IMC_RP_INPUT)) {
                if (s->ses_rd_owner == IMC_RD_CALLER) {
                    hangup_seen = mode == IMC_RP_HANGUP;
                } else if (s->ses_rd_takes != takes) {
                    /* A caller had the socket meanwhile and may have read
                     * what woke this thread: a read now could wait for
                     * nothing, holding the socket from the next caller (or,
                     * parked under it, race that caller's read).  The next
                     * wait tells whether anything is left. */
                } else {
                    s->ses_rd_owner = IMC_RD_READER;
                    s->ses_rd_poll = IMC_RP_READING;
                    read_now = true;
                }
            }
            imc_unlock(&s->ses_mutex);
            if (!read_now) continue;
        }
        r = read_route_message(s, fd, &err);
        s->ses_rd_poll = IMC_RP_RUNNING;
        if (r == 0 && s->ses_rd_owner == IMC_RD_READER && !needs_reader(s, false))
            s->ses_rd_owner = IMC_RD_PARKED;
        imc_unlock(&s->ses_mutex);
        if (r != 0) break;
    }
    if (r == kStopped) r = 0;
    imc_cancel_writer_and_signal_recv_queues(s, r, err);
    err = nullptr;
    pthread_cleanup_pop(0);
    if (imc_tl(IMC_TC_THREAD, 1)) imc_trace_id(711);
    session_disassociate(s, true);
    return nullptr;
}

int start_thread(imc_sess_t* s, pthread_attr_t* attr, void* (*body)(void*), pthread_t* tid) {
    auto* a = static_cast<ThreadArg*>(std::malloc(sizeof(ThreadArg)));
    if (!a) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    *a = {s, s->ses_fd};
    ++s->ses_refcnt;
    ++s->ses_comm_refcnt;
    if (imc_tl(IMC_TC_THREADCTRL, 1)) imc_trace_id(786);
    const int rc = pthread_create(tid, attr, body, a);
    if (rc != 0) {
        std::free(a);
        --s->ses_refcnt;
        --s->ses_comm_refcnt;
        return imc_set_error(IMC_SRC, rc == EAGAIN ? IMC_ENORESOURCE : IMC_ESEVERE);
    }
    if (imc_tl(IMC_TC_THREADCTRL, 1)) imc_trace_data(787, 1, tid, int(sizeof *tid));
    return 0;
}

/* The threads' stack: what the 32-bit library gave them, doubled for 64-bit
 * frames (and more again under the address sanitizer's red zones). */
size_t thread_stack_size() {
    size_t n = 98304 * (sizeof(void*) / 4);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    n *= 4;
#endif
    return n;
}

}  // namespace

int imc_session_create_rdwr_threads(imc_sess_t* s) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return imc_set_error(IMC_SRC, rc == ENOMEM ? IMC_ENOMEM : IMC_ESEVERE);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_attr_setstacksize(&attr, thread_stack_size());
    for (int* efd : {&s->ses_wake_fd, &s->ses_unpark_fd}) {
        if (*efd >= 0) continue;
        *efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (*efd < 0) {
            pthread_attr_destroy(&attr);
            return imc_set_error(
                IMC_SRC, errno == EMFILE || errno == ENFILE ? IMC_ENORESOURCE : IMC_ESEVERE);
        }
    }
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig = 1; sig <= 30; ++sig)
        if (sig != SIGILL && sig != SIGTRAP && sig != SIGABRT && sig != SIGBUS && sig != SIGFPE &&
            sig != SIGSEGV)
            sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    rc = start_thread(s, &attr, writer_thread, &s->ses_writer_tid);
    if (rc == 0) {
        s->ses_writer_state = IMC_THR_RUNNING;
        rc = start_thread(s, &attr, reader_thread, &s->ses_reader_tid);
        if (rc == 0) {
            s->ses_reader_state = IMC_THR_RUNNING;
        } else {
            pthread_cancel(s->ses_writer_tid);
            s->ses_writer_state = IMC_THR_CANCEL;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return rc;
}

namespace {

/* The reader's end, from another thread (session locked on entry and on
 * return); the reader thread itself is stopped too. */
void end_as_reader(imc_sess_t* s, int r, cu_error_t* err) {
    imc_unlock(&s->ses_mutex);
    imc_cancel_writer_and_signal_recv_queues(s, r, err);
    imc_lock(&s->ses_mutex);
    imc_session_cancel_rdwr_threads(s);
}

}  // namespace

void imc_direct_read_route(imc_sess_t* s) {
    cu_error_t* err = nullptr;
    int r;
    {
        qv::NoCancel nc;
        r = read_route_message(s, s->ses_fd, &err);
    }
    if (r == 0 || r == kStopped) return;
    end_as_reader(s, r, err);
}

void imc_answer_overdue(imc_sess_t* s) {
    end_as_reader(s, IMC_CONN_LOST, nullptr);
    /* A reader held inside a partly sent message (its cancellation is off
     * there) comes out of its read now. */
    imc_shutdown_commpath(s);
}

namespace {

void request_cancel(imc_sess_t* s, bool first) {
    const uint32_t from = first ? IMC_THR_RUNNING : IMC_THR_CANCEL;
    if (s->ses_reader_state == from) cancel_reader(s);
    if (s->ses_writer_state == from) {
        if (imc_tl(IMC_TC_THREADCTRL, 1)) imc_trace_data(788, 1, &s->ses_writer_tid, 8);
        pthread_cancel(s->ses_writer_tid);
        s->ses_writer_state = IMC_THR_CANCEL;
        if (imc_tl(IMC_TC_THREADCTRL, 1)) imc_trace_data(789, 1, &s->ses_writer_tid, 8);
    }
}

}  // namespace

void imc_session_cancel_rdwr_threads(imc_sess_t* s) { request_cancel(s, true); }

void imc_session_cancel_wait_rdwr_threads(imc_sess_t* s) {
    request_cancel(s, true);
    qv::NoCancel nc;
    ++s->ses_refcnt;
    const auto step = qv::scaled_seconds(0.05);
    int timeouts = 0;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    auto add_step = [&] {
        const long long ns = deadline.tv_nsec + (long long)step.count() * 1000;
        deadline.tv_sec += time_t(ns / 1000000000);
        deadline.tv_nsec = long(ns % 1000000000);
    };
    add_step();
    while (s->ses_reader_state == IMC_THR_CANCEL || s->ses_writer_state == IMC_THR_CANCEL) {
        if (imc_tl(IMC_TC_THREADCTRL, 1)) imc_trace_id(794);
        const int rc = pthread_cond_timedwait(&s->ses_rdwr_cond, &s->ses_mutex, &deadline);
        if (imc_tl(IMC_TC_THREADCTRL, 1)) imc_trace_data(795, 1, &rc, 4);
        if (rc != ETIMEDOUT) continue;
        if (++timeouts > 3) break;
        request_cancel(s, false);
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        add_step();
    }
    --s->ses_refcnt;
    /* A caller writing or reading its own group is released the same way
     * (one waiting for input has seen the wake descriptor already). */
    if (s->ses_reader_state == IMC_THR_CANCEL || s->ses_writer_state == IMC_THR_CANCEL ||
        s->ses_direct_cnt > 0)
        imc_shutdown_commpath(s);
}

void imc_session_identify_rdwr_threads(imc_sess_t* s, uint32_t min_state, pthread_t* ids,
                                       int* count) {
    *count = 0;
    if (s->ses_reader_state >= min_state && s->ses_reader_state != IMC_THR_NONE)
        ids[(*count)++] = s->ses_reader_tid;
    if (s->ses_writer_state >= min_state && s->ses_writer_state != IMC_THR_NONE)
        ids[(*count)++] = s->ses_writer_tid;
}

void imc_session_join_rdwr_threads(pthread_t* ids, int count) {
    qv::NoCancel nc;
    for (int i = 0; i < count; ++i) {
        if (imc_tl(IMC_TC_THREADCTRL, 1)) imc_trace_data(792, 1, &ids[i], int(sizeof ids[i]));
        pthread_join(ids[i], nullptr);
        if (imc_tl(IMC_TC_THREADCTRL, 1)) imc_trace_data(793, 1, &ids[i], int(sizeof ids[i]));
    }
}
