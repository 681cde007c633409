// The hub's client connections: the local listener "clsrv" and the TCP
// listener of service "viz", accepting (with the connection limits, and a
// connection closed to make room when the descriptors run out), the session
// block `lccb`, the handshake's deadlines, reading signature blocks and
// messages, what each connection and all of them may hold, writing queued
// responses, closing, the session re-check after a domain change and the
// removal of client socket files that dead clients left in "/tmp".
// Control-loop thread only; every socket is non-blocking.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "mcd_messages.h"
#include "mcd_parts.h"
#include "qv/coding.h"
#include "qv/timescale.h"

int daemon_server_socket = -1;
int ss_bind_attempts;
uint32_t remote_client_count;
double prune_client_sock_files_interval = 3600.0;
CciLimits cci_limits;
uint64_t cci_held_total;
const char* cci_residual_dir = "/tmp";
const char* cci_proc_net_unix = "/proc/net/unix";

namespace {

constexpr char kClientSocket[] = "/var/qv/IW/soc/mc/clsrv";
constexpr double kBindRetrySeconds = 10.0;
constexpr int kSocketBuffer = 32768;
constexpr uint32_t kSigBufferAtAccept = 64;
constexpr uint32_t kMaxSignature = 4096;

void count(Counter c) { ++daemon_cntrs[c]; }

double env_number(const char* name, double fallback, double low) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    return end != v && *end == '\0' && d >= low ? d : fallback;
}

// ---- the delayed-response queue ----

void dq_init() {
    if (delayed_response_queue.dq_next == nullptr)
        delayed_response_queue.dq_next = delayed_response_queue.dq_prev = &delayed_response_queue;
}

void dq_append(lccb* s) {
    dq_init();
    s->dq_prev = delayed_response_queue.dq_prev;
    s->dq_next = &delayed_response_queue;
    delayed_response_queue.dq_prev->dq_next = s;
    delayed_response_queue.dq_prev = s;
    s->flags |= kLccbOnDelayedQ;
}

void dq_remove(lccb* s) {
    if (!(s->flags & kLccbOnDelayedQ)) return;
    s->dq_prev->dq_next = s->dq_next;
    s->dq_next->dq_prev = s->dq_prev;
    s->dq_next = s->dq_prev = nullptr;
    s->flags &= ~kLccbOnDelayedQ;
}

void send_rsp_callback(intptr_t arg) { cci_send_rsp(reinterpret_cast<lccb*>(arg)); }

int64_t now_ms() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void* as_arg(uint32_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// The session a timer names, while it has not opened.
lccb* unopened(void* lcid, void* serial) {
    lccb* s = lccb_for_lcid(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(lcid)));
    if (s == nullptr || s->serial != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(serial)) ||
        s->state == 7 || (s->flags & kLccbClosed))
        return nullptr;
    return s;
}

// A session that has not opened in time is closed.
void session_timeout(void* lcid, void* serial) {
    lccb* s = unopened(lcid, serial);
    if (s == nullptr) return;
    MCD_TRACE(TRC_CCI, 1, "cci: lcid %u fd %d closed: state %u after %.0f seconds\n", s->lcid,
              s->fd, s->state, cci_limits.session_timeout);
    close_client_conn(s);
}

// The handshake's next message is late: the session is closed.  While the
// security thread works for it no deadline runs, and the check comes again.
void handshake_check(void* lcid, void* serial) {
    lccb* s = unopened(lcid, serial);
    if (s == nullptr) return;
    const int64_t now = now_ms();
    const int64_t full = static_cast<int64_t>(cci_limits.handshake_timeout * 1000);
    if (s->handshake_due_ms == 0 || now < s->handshake_due_ms) {
        const int64_t wait = s->handshake_due_ms == 0 ? full : s->handshake_due_ms - now;
        sched_action2(handshake_check, lcid, serial, static_cast<double>(wait) / 1000);
        return;
    }
    MCD_TRACE(TRC_CCI, 1,
              "cci: lcid %u fd %d closed: no handshake message in %.1f seconds (state %u)\n",
              s->lcid, s->fd, cci_limits.handshake_timeout, s->state);
    close_client_conn(s);
}

uint64_t held(const lccb* s) { return uint64_t{s->msg_alloc} + s->out_bytes + s->cmd_bytes; }

// A peer's pseudo-client (no descriptor) is bounded on its own: the
// connections' total is what closing a connection can free, and no
// connection's close frees a peer's commands or what it is owed.
bool in_total(const lccb* s) { return s->fd >= 0; }

// A connection that holds more than it may is closed as a protocol fault.
void close_for_fault(lccb* s, uint32_t bits, const char* why) {
    MCD_LOG_ERR(37, static_cast<int>(bits));
    MCD_TRACE(TRC_CCI, 1, "cci: lcid %u fd %d closed: %s (%llu bytes held)\n", s->lcid, s->fd, why,
              static_cast<unsigned long long>(held(s)));
    close_client_conn(s);
}

// The client connections still open (not peers' pseudo-clients).
template <class F>
void each_connection(F f) {
    for (uint32_t i = 0; idxctrl_log_conn_cb != nullptr && i <= idxctrl_log_conn_cb->highest; ++i) {
        lccb* o = lccb_for_lcid(static_cast<uint16_t>(i));
        if (o != nullptr && o->fd >= 0 && !(o->flags & kLccbClosed)) f(o);
    }
}

// What `s` holds within its own bound, and all connections within theirs:
// over the latter, the connection holding the most pays.  False when `s`
// itself was closed.
bool holds_a_manager(const lccb* s);

bool within_bounds(lccb* s) {
    // A manager stopped for this client bounds what it gets (one message of
    // the manager's more at most); taking none of it for a while closes it.
    if (held(s) > cci_limits.client_bytes && !holds_a_manager(s)) {
        close_for_fault(s, kFaultHolds, "the connection holds more than it may");
        return false;
    }
    while (cci_held_total > cci_limits.total_bytes) {
        // Among equals, the one that has just grown.
        lccb* most = s;
        each_connection([&](lccb* o) {
            if (held(o) > held(most)) most = o;
        });
        if (most == nullptr || held(most) == 0) break;
        const bool self = most == s;
        close_for_fault(most, kFaultHolds,
                        "all connections hold more than they may, this the most");
        if (self) return false;
    }
    return true;
}

// Commands and registrations a connection holds, and all the command
// table holds (with commands whose clients have gone, the daemon's own and
// the peers').
uint32_t commands_of(const lccb* s) { return s->ctbs.count + s->reg_ctbs.count; }
uint32_t commands_total() { return ctb_index_table != nullptr ? ctb_index_table->in_use : 0; }

void uncharge_output(lccb* s, uint64_t bytes) {
    bytes = std::min(bytes, s->out_bytes);
    s->out_bytes -= bytes;
    if (in_total(s)) cci_held_total -= bytes;
}

// Whose a connection is: a remote address, or a local user.
int64_t owner_key(bool remote, uint32_t addr, int64_t uid) {
    return remote ? -1 - static_cast<int64_t>(addr) : uid;
}
int64_t owner_of(const lccb* o) {
    return owner_key((o->flags & kLccbRemote) != 0, o->peer_addr, o->peer_uid);
}

// The connection that goes for a new client when the descriptors have run
// out: the oldest that has no session, else the longest idle of the user
// or address holding the most connections.  Never local root's, and never
// one of the new client's own user or address: a user whose connections
// keep others out is refused, not served at its own connections' cost.
// Null when none may go.
lccb* room_for(int64_t newcomer) {
    auto may_go = [&](const lccb* o) {
        const int64_t k = owner_of(o);
        return k != newcomer && k != 0;
    };
    lccb* oldest = nullptr;
    each_connection([&](lccb* o) {
        if (o->state == 7 || !may_go(o)) return;
        if (oldest == nullptr || o->accepted_ms < oldest->accepted_ms) oldest = o;
    });
    if (oldest != nullptr) return oldest;
    std::unordered_map<int64_t, size_t> holds;
    each_connection([&](lccb* o) { ++holds[owner_of(o)]; });
    lccb* idle = nullptr;
    size_t idle_holds = 0;
    each_connection([&](lccb* o) {
        // Idle: nothing read in part, nothing to write, no command waiting.
        if (!may_go(o) || o->msg != nullptr || o->out.first != nullptr || o->ctbs.count != 0)
            return;
        const size_t n = holds[owner_of(o)];
        if (idle == nullptr || n > idle_holds ||
            (n == idle_holds && o->active_ms < idle->active_ms)) {
            idle = o;
            idle_holds = n;
        }
    });
    return idle;
}

bool make_room(int64_t newcomer) {
    lccb* s = room_for(newcomer);
    if (s == nullptr) return false;
    MCD_TRACE(TRC_CCI, 1, "cci: lcid %u fd %d closed for a new client: %s\n", s->lcid, s->fd,
              s->state == 7 ? "the longest idle of the user or address holding the most"
                            : "the oldest without a session");
    close_client_conn(s);
    return true;
}

bool same_peer(const lccb* a, char kind, int64_t uid, uint32_t addr) {
    if (a->fd < 0 || (a->flags & kLccbClosed)) return false;
    if (kind == 'I') return (a->flags & kLccbRemote) && a->peer_addr == addr;
    return !(a->flags & kLccbRemote) && a->peer_uid == uid;
}

void refuse(int fd, const char* why) {
    MCD_TRACE(TRC_CCI, 1, "cci: fd %d refused: %s\n", fd, why);
    MCD_LOG_ERR(36, "C");
    count(CNT_CCI_REJECTS);
    close(fd);
}

void retry_bind(void*, void*) { cci_make_Internet_server(1); }

void close_tcp_listener() {
    if (daemon_server_socket >= 0) {
        if (FD_ISSET(daemon_server_socket, &read_select_mask))
            free_read_select(daemon_server_socket);
        close(daemon_server_socket);
    }
    daemon_server_socket = -1;
    monitord_flags &= ~kFlagRemote;
}

void tcp_listener_failed(const char* call, int err) {
    log_syscall_err(__FILE_NAME__, __LINE__, kMcdVersion, call, err);
    close_tcp_listener();
}

}  // namespace

void cci_read_settings() {
    cci_limits.per_peer =
        static_cast<uint32_t>(env_number("MONITORD_PEER_CONNECTIONS", cci_limits.per_peer, 1));
    cci_limits.session_timeout =
        env_number("MONITORD_SESSION_TIMEOUT", cci_limits.session_timeout, 0.1);
    cci_limits.handshake_timeout =
        env_number("MONITORD_HANDSHAKE_TIMEOUT", cci_limits.handshake_timeout, 0.1);
    cci_limits.client_bytes = static_cast<uint64_t>(
        env_number("MONITORD_CLIENT_BYTES", static_cast<double>(cci_limits.client_bytes), 65536));
    cci_limits.total_bytes = static_cast<uint64_t>(env_number(
        "MONITORD_CLIENT_TOTAL_BYTES", static_cast<double>(cci_limits.total_bytes), 65536));
    // The table ends at 65,536 commands: what the clients may fill leaves
    // the daemon's own commands room.
    cci_limits.total_commands = static_cast<uint32_t>(std::min(
        env_number("MONITORD_CLIENT_TOTAL_COMMANDS", cci_limits.total_commands, 1), 61440.0));
    cci_limits.client_commands = static_cast<uint32_t>(
        std::min(env_number("MONITORD_CLIENT_COMMANDS", cci_limits.client_commands, 1),
                 static_cast<double>(cci_limits.total_commands)));
    cci_limits.rm_queue_bytes = static_cast<uint64_t>(env_number(
        "MONITORD_RM_QUEUE_BYTES", static_cast<double>(cci_limits.rm_queue_bytes), 65536));
    cci_limits.rm_total_bytes = static_cast<uint64_t>(env_number(
        "MONITORD_RM_TOTAL_BYTES", static_cast<double>(cci_limits.rm_total_bytes), 65536));
    cci_limits.peer_queue_bytes = static_cast<uint64_t>(env_number(
        "MONITORD_PEER_QUEUE_BYTES", static_cast<double>(cci_limits.peer_queue_bytes), 65536));
}

const char* cci_commands_refused(const lccb* s, uint32_t count, bool own_bound, uint64_t bytes) {
    if (own_bound && uint64_t{commands_of(s)} + count > cci_limits.client_commands)
        return "the connection holds more commands than it may";
    // A peer's responses not yet acknowledged are its unread ones.
    if (own_bound && bytes != 0 && s->cmd_bytes + s->out_bytes + bytes > cci_limits.client_bytes)
        return "the connection holds more than it may";
    // Closing another client would not free its commands (they wait for
    // their managers' answers without it): the one asking for more pays.
    if (uint64_t{commands_total()} + count > cci_limits.total_commands)
        return "the command table holds what the clients may fill";
    return nullptr;
}

bool cci_room_for_commands(lccb* s, uint32_t group, bool ordered) {
    // An ordered group takes one entry of the command table, but all its
    // bodies go in one list, with the packet header's entry and a spare one.
    constexpr uint32_t kOrderedMost = kXcbMaxEntries - 2;
    const char* why = ordered && group > kOrderedMost
                          ? "the ordered group holds more commands than one command can carry"
                          : cci_commands_refused(s, ordered ? 1 : group);
    if (why == nullptr) return true;
    MCD_LOG_ERR(37, static_cast<int>(kFaultHolds));
    MCD_TRACE(TRC_CCI, 1, "cci: lcid %u fd %d closed: %s (%u held, %u in all, a group of %u)\n",
              s->lcid, s->fd, why, commands_of(s), commands_total(), group);
    return false;
}

// ---- responses that outrun their client ------------------------------------------------
//
// A manager's answers can come faster than their client reads them (a
// GetRecords of a million records): past a quarter of what a connection may
// hold, the manager connection that brought them is not read until the
// client has taken all but an eighth of it, and the manager waits in its
// sends meanwhile.  A client that takes none of them for kStallSeconds is
// closed as one that holds more than it may: no client keeps a manager from
// the others for long.

namespace {

rsrc_mgr_ctrl* feeding_rm = nullptr;
uint32_t held_rms = 0;
uint32_t held_gens = 0;
constexpr double kStallSeconds = 30;

void release_rm(rsrc_mgr_ctrl* rm) {
    if (!rm->read_held) return;
    rm->read_held = false;
    --held_rms;
    MCD_TRACE(TRC_CCI, 1, "cci: %s read again (lcid %u)\n", rm->name, rm->held_lcid);
    if (rm->fd < 0) return;
    pause_read(rm->fd, false);
    // What it read ahead before the stop is handled at the next turn.
    note_input_held(rm->fd, stream_ahead_holds(rm->in_ahead));
}

void held_check(void* id, void* gen) {
    const auto rmId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id));
    rsrc_mgr_ctrl* rm =
        rsrc_mgr_ctrl_ptrs != nullptr && rmId <= CDB_max_rm_id ? rsrc_mgr_ctrl_ptrs[rmId] : nullptr;
    if (rm == nullptr || !rm->read_held ||
        rm->held_gen != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gen)))
        return;
    lccb* s = lccb_for_lcid(rm->held_lcid);
    if (s == nullptr || s->serial != rm->held_serial || (s->flags & kLccbClosed)) {
        release_rm(rm);
        return;
    }
    if (s->out_bytes < rm->held_out) {  // it reads: looked at again later
        rm->held_out = s->out_bytes;
        sched_action2(held_check, id, gen, kStallSeconds * qv::time_scale());
        return;
    }
    // A peer node that takes nothing is not closed: once a message to it
    // timed out it is owed no more than its queue's share.
    if (s->fd < 0) return release_rm(rm);
    close_for_fault(s, kFaultHolds,
                    "the connection takes none of the responses a manager waits on");
}

}  // namespace

void cci_feeding(rsrc_mgr_ctrl* rm) { feeding_rm = rm; }

void cci_release_rm(rsrc_mgr_ctrl* rm) { release_rm(rm); }

void cci_charge_output(lccb* s, uint64_t bytes) {
    s->out_bytes += bytes;
    if (in_total(s)) cci_held_total += bytes;
    rsrc_mgr_ctrl* rm = feeding_rm;
    if (rm == nullptr || rm->read_held || rm->fd < 0 || s->out_bytes <= cci_limits.client_bytes / 4)
        return;
    rm->read_held = true;
    ++held_rms;
    rm->held_lcid = s->lcid;
    rm->held_serial = s->serial;
    rm->held_out = s->out_bytes;
    rm->held_gen = ++held_gens;
    pause_read(rm->fd, true);
    MCD_TRACE(TRC_CCI, 1, "cci: %s not read while lcid %u holds %llu bytes of responses\n",
              rm->name, s->lcid, static_cast<unsigned long long>(s->out_bytes));
    sched_action2(held_check, as_arg(rm->rm_id), as_arg(rm->held_gen),
                  kStallSeconds * qv::time_scale());
}

namespace {

// Calls `f` with each manager stopped for `s` until it answers true.
template <class F>
bool any_held_for(const lccb* s, F f) {
    for (uint32_t i = 0; held_rms > 0 && rsrc_mgr_ctrl_ptrs != nullptr && i <= CDB_max_rm_id; ++i)
        if (rsrc_mgr_ctrl* rm = rsrc_mgr_ctrl_ptrs[i]; rm != nullptr && rm->read_held &&
                                                       rm->held_lcid == s->lcid &&
                                                       rm->held_serial == s->serial && f(rm))
            return true;
    return false;
}

bool holds_a_manager(const lccb* s) {
    return any_held_for(s, [](rsrc_mgr_ctrl*) { return true; });
}

// The managers that wait for `s` to take its responses are read again.
void release_held_for(const lccb* s) {
    any_held_for(s, [](rsrc_mgr_ctrl* rm) {
        release_rm(rm);
        return false;
    });
}

}  // namespace

void cci_output_taken(lccb* s, uint64_t bytes) {
    uncharge_output(s, bytes);
    if (held_rms > 0 && s->out_bytes <= cci_limits.client_bytes / 8) release_held_for(s);
}

void cci_charge_command(lccb* s, ctb* c, uint32_t bytes) {
    // Registrations count for as long as the client keeps them.
    if ((c->owner != &s->ctbs && c->owner != &s->reg_ctbs) || bytes == 0) return;
    c->client_bytes = bytes;
    s->cmd_bytes += bytes;
    if (in_total(s)) cci_held_total += bytes;
}

void cci_charge_command_more(ctb* c, uint64_t bytes) {
    lccb* s = c->client;
    if (s == nullptr || c->owner == nullptr || c->client_bytes == 0) return;
    bytes = std::min<uint64_t>(bytes, UINT32_MAX - c->client_bytes);
    c->client_bytes += static_cast<uint32_t>(bytes);
    s->cmd_bytes += bytes;
    if (in_total(s)) cci_held_total += bytes;
}

void cci_uncharge_command(ctb* c) {
    if (c->client_bytes == 0) return;
    if (lccb* s = c->client; s != nullptr) {
        const uint64_t bytes = std::min<uint64_t>(c->client_bytes, s->cmd_bytes);
        s->cmd_bytes -= bytes;
        if (in_total(s)) cci_held_total -= bytes;
    }
    c->client_bytes = 0;
}

void cci_handshake_clock(lccb* s) {
    if (s->state == 7) return;
    // Before an authentication (states 3 and 4) the client may be fetching
    // its credentials from the authentication daemon, and while the
    // security thread works for the session the daemon holds it up: only
    // the session time-out runs then.
    const bool client_busy = s->state == 3 || s->state == 4;
    s->handshake_due_ms =
        s->sec_pending != 0 || client_busy
            ? 0
            : now_ms() + static_cast<int64_t>(cci_limits.handshake_timeout * 1000);
}

lccb* lccb_for_lcid(uint16_t lcid) {
    auto* s = static_cast<lccb*>(ptr_for_index(idxctrl_log_conn_cb, lcid));
    return s != nullptr && s->eye == kLccbEye ? s : nullptr;
}

// ---- listeners -------------------------------------------------------------------------

void cci_make_Unix_server() {
    make_Unix_server(kClientSocket, cci_accept_Unix_conn, 0666);
    MCD_TRACE(TRC_CCI, 1, "cci: listening on %s\n", kClientSocket);
}

void cci_make_Internet_server(int retry) {
    if (retry == 0) {
        if (daemon_server_socket >= 0) return;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return tcp_listener_failed("socket", errno);
        daemon_server_socket = fd;
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            return tcp_listener_failed("setsockopt", errno);
        ss_bind_attempts = 3;
    } else if (daemon_server_socket < 0) {
        return;
    }
    const int fd = daemon_server_socket;
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = daemon_port_number;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        if (err == EADDRINUSE && ss_bind_attempts > 0) {
            --ss_bind_attempts;
            MCD_TRACE(TRC_CCI, 1, "cci: port %d busy, bound again in %.0f seconds\n",
                      ntohs(daemon_port_number), kBindRetrySeconds);
            sched_action(retry_bind, nullptr, kBindRetrySeconds * qv::time_scale());
            return;
        }
        return tcp_listener_failed("bind", err);
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
        return tcp_listener_failed("fcntl", errno);
    if (listen(fd, 128) != 0) return tcp_listener_failed("listen", errno);
    set_read_callback(fd, cci_accept_Internet_conn, fd);
    MCD_TRACE(TRC_CCI, 1, "cci: listening on TCP port %d\n", ntohs(daemon_port_number));
}

void cci_rm_Internet_server() {
    close_tcp_listener();
    MCD_TRACE(TRC_CCI, 1, "cci: TCP listener closed\n");
}

// ---- accepting ----------------------------------------------------------------------------

lccb* common_accept(int listener, char kind) {
    struct sockaddr_storage peer {};
    socklen_t len = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    // The process is out of descriptors: a non-root connection that keeps
    // others out goes, and the client is taken.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) &&
        make_room(owner_key(kind == 'I', 0, -1))) {
        len = sizeof peer;
        fd = accept4(listener, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    }
    if (fd < 0) {
        int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED)
            MCD_LOG_ERR(MSG_SYSCALL, "accept", err, std::strerror(err));
        return nullptr;
    }
    int64_t uid = -1;
    uint32_t addr = 0;
    if (kind == 'I') {
        if (peer.ss_family == AF_INET)
            addr = reinterpret_cast<const struct sockaddr_in*>(&peer)->sin_addr.s_addr;
    } else {
        struct ucred cred {};
        socklen_t cl = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0) uid = cred.uid;
    }
    const bool root = kind == 'U' && uid == 0;
    if (!root) {
        uint32_t same = 0;
        for (uint32_t i = 0; idxctrl_log_conn_cb != nullptr && i <= idxctrl_log_conn_cb->highest;
             ++i) {
            const lccb* o = lccb_for_lcid(static_cast<uint16_t>(i));
            if (o != nullptr && same_peer(o, kind, uid, addr)) ++same;
        }
        if (same >= cci_limits.per_peer) {
            refuse(fd, kind == 'I' ? "too many connections from the address"
                                   : "too many connections of the user");
            return nullptr;
        }
    }
    // Descriptors run out: a connection that keeps others out goes, and the
    // new one takes its descriptor.
    const int highest = root ? cci_limits.max_fd : cci_limits.max_fd - cci_limits.root_reserve;
    if (fd > highest && make_room(owner_key(kind == 'I', addr, uid))) {
        const int low = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        close(fd);
        if (low < 0) return nullptr;
        fd = low;
    }
    if (fd > cci_limits.max_fd) {
        refuse(fd, "descriptor above the limit");
        return nullptr;
    }
    if (!root && fd > highest) {
        refuse(fd, "descriptors left are kept for root clients");
        return nullptr;
    }
    int size = kSocketBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        int err = errno;
        MCD_LOG_ERR(MSG_SYSCALL, "setsockopt", err, std::strerror(err));
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        int err = errno;
        MCD_LOG_ERR(MSG_SYSCALL, "fcntl", err, std::strerror(err));
        close(fd);
        return nullptr;
    }
    auto* s = static_cast<lccb*>(monitord_malloc_clear(sizeof(lccb)));
    s->eye = kLccbEye;
    s->lcid = save_ptr_get_index(&idxctrl_log_conn_cb, s);
    s->fd = fd;
    s->serial = next_sequence();
    s->state = 1;
    s->input_state = 4;
    s->sig_buf = static_cast<uint8_t*>(monitord_malloc_clear(kSigBufferAtAccept));
    s->sig_size = kSigBufferAtAccept;
    s->peer_uid = uid;
    s->node_name = "Unknown_Node_Name";
    s->accepted_ms = s->active_ms = now_ms();
    count(CNT_LCCB_CREATED);
    set_read_callback(fd, cci_read_client_soc, reinterpret_cast<intptr_t>(s));
    sched_action2(session_timeout, as_arg(s->lcid), as_arg(s->serial),
                  cci_limits.session_timeout * qv::time_scale());
    // A deadline of the client's own: not scaled, as a test's clients are
    // no faster than others.
    cci_handshake_clock(s);
    sched_action2(handshake_check, as_arg(s->lcid), as_arg(s->serial),
                  cci_limits.handshake_timeout);
    MCD_TRACE(TRC_CCI, 2, "cci: lcid %u serial %u fd %d accepted (%c, uid %lld)\n", s->lcid,
              s->serial, fd, kind, static_cast<long long>(uid));
    return s;
}

void cci_accept_Unix_conn(intptr_t listener) { common_accept(static_cast<int>(listener), 'U'); }

void cci_accept_Internet_conn(intptr_t listener) {
    struct sockaddr_in peer {};
    lccb* s = common_accept(static_cast<int>(listener), 'I');
    if (s == nullptr) return;
    socklen_t len = sizeof peer;
    if (getpeername(s->fd, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0)
        s->peer_addr = peer.sin_addr.s_addr;
    s->flags |= kLccbRemote;
    ++remote_client_count;
}

// ---- reading --------------------------------------------------------------------------------

int read_signatures(lccb* s) {
    for (;;) {
        uint32_t at = 0, want = 0;
        switch (s->input_state) {
            case 0:
                s->stage_count = 0;
                s->input_state = 1;
                continue;
            case 1:
                at = 0;
                want = 4;
                break;
            case 2:
                at = 4;
                want = s->sig1_len + 4u;
                break;
            default:
                at = s->sig2_off + 4u;
                want = s->sig2_len;
                break;
        }
        if (at + want > s->sig_size) {
            s->sig_buf = static_cast<uint8_t*>(monitord_realloc(s->sig_buf, at + want));
            s->sig_size = at + want;
        }
        while (s->stage_count < want) {
            const ssize_t n = stream_read(s->fd, &s->ahead, s->sig_buf + at + s->stage_count,
                                          want - s->stage_count, s->lcid, s->serial);
            if (n <= 0) return static_cast<int>(n);
            s->stage_count = static_cast<uint16_t>(s->stage_count + n);
        }
        s->stage_count = 0;
        const uint8_t* h = s->sig_buf + at;
        if (s->input_state == 1) {
            const uint32_t len = qv::get_be16(h + 1);
            if (h[0] != 0xFF || h[3] != 0xEF || len > kMaxSignature) return -1;
            s->sig1_len = static_cast<uint16_t>(len);
            s->input_state = 2;
        } else if (s->input_state == 2) {
            const uint8_t* h2 = h + s->sig1_len;
            const uint32_t len = qv::get_be16(h2 + 1);
            if (h2[0] != 0xFF || h2[3] != 0xDF || len > kMaxSignature) return -1;
            s->sig2_off = static_cast<uint16_t>(s->sig1_len + 4u);
            s->sig2_len = static_cast<uint16_t>(len);
            s->input_state = 3;
        } else {
            if (MCD_TRC_ON(TRC_MSGS, 1)) {
                xcb x{};
                x.eye = kXcbEye;
                x.kind = XCB_SIGNATURES;
                x.used = 1;
                x.allocated = 1;
                x.total_len = s->sig2_off + 4u + s->sig2_len;
                x.e[0] = {0, s->sig_buf, x.total_len};
                dump_msg(&x, static_cast<uint32_t>(s->client_pid));
            }
            return 1;
        }
    }
}

namespace {

// Reads and handles one message (with its signature blocks); false when the
// connection was closed (and `s` freed).
bool read_client_msg(lccb* s) {
    if (s->input_state != 4) {
        int rc = read_signatures(s);
        if (rc < 0) {
            MCD_TRACE(TRC_CCI, 1, "cci: lcid %u: signature blocks refused or connection gone\n",
                      s->lcid);
            close_client_conn(s);
            return false;
        }
        if (rc == 0) return true;
        s->input_state = 4;
    }
    const uint32_t before = s->msg_alloc;
    int rc = read_stream_soc(s->fd, &s->msg, &s->msg_alloc, &s->msg_recv, 32, s, s->lcid, s->serial,
                             &s->ahead);
    cci_held_total += s->msg_alloc;
    cci_held_total -= before;
    if (rc < 0) {
        if (s->fault != 0) {
            MCD_LOG_ERR(37, static_cast<int>(s->fault));
            MCD_TRACE(TRC_CCI, 1, "cci: lcid %u closed: protocol fault 0x%x\n", s->lcid, s->fault);
        }
        close_client_conn(s);
        return false;
    }
    if (rc == 0) return within_bounds(s);
    uint8_t* m = s->msg;
    cci_held_total -= s->msg_alloc;
    s->msg = nullptr;
    s->msg_alloc = s->msg_recv = 0;
    s->active_ms = now_ms();
    if (s->flags & kLccbCloseAfter) {
        monitord_free(m);
        return true;
    }
    if (parse_cmd_msg(s, m) != 0) return false;  // closed
    if (!within_bounds(s)) return false;
    if (s->flags & kLccbProtected) s->input_state = 0;
    return true;
}

}  // namespace

void cci_read_client_soc(intptr_t arg) {
    auto* s = reinterpret_cast<lccb*>(arg);
    s->ahead.drained = false;
    // One message a turn, as a client gets without reading ahead: the
    // commands of a client that sends faster than the hub answers wait in
    // its socket, where they hold nothing of the hub's.  What was read ahead
    // makes the next wait find the connection readable again.
    if (read_client_msg(s)) note_input_held(s->fd, stream_ahead_holds(s->ahead));
}

// ---- writing --------------------------------------------------------------------------------

void cci_send_rsp(lccb* s) {
    if (s->fd >= 0) clear_write_callback(s->fd);
    if (s->flags & kLccbClosed) {
        s->eye = 0;
        monitord_free(s);
        count(CNT_LCCB_FREED);
        return;
    }
    uint64_t written = 0;
    int rc = write_stream_soc(s->fd, &s->out, static_cast<uint32_t>(s->client_pid), &written);
    cci_output_taken(s, written);
    if (rc < 0) {
        close_client_conn(s);
        return;
    }
    if (rc > 0) {
        // A client that does not read its responses pays for them.
        if (!within_bounds(s)) return;
        if (!(s->flags & kLccbOnDelayedQ)) dq_append(s);
        set_write_callback(s->fd, send_rsp_callback, reinterpret_cast<intptr_t>(s));
        return;
    }
    dq_remove(s);
    if (s->flags & kLccbCloseAfter) close_client_conn(s);
}

// ---- closing --------------------------------------------------------------------------------

void close_client_conn(lccb* s) {
    MCD_ASSERT(s->eye == kLccbEye && s->fd >= 0 && !(s->flags & kLccbClosed), s->lcid, s->flags,
               "closing a session twice");
    MCD_TRACE(TRC_CCI, 2, "cci: lcid %u serial %u fd %d closed\n", s->lcid, s->serial, s->fd);
    reg_unreg_event_all(s);
    while (ctb* c = s->ctbs.head) {
        ctb_ring_remove(c);
        c->client = nullptr;
    }
    monitord_free(s->identity);
    s->identity = nullptr;
    dsec_free_context(s);
    monitord_free(s->program);
    s->program = nullptr;
    monitord_free(s->locale);
    s->locale = nullptr;
    s->msg_locale = nullptr;
    monitord_free(s->sig_buf);
    s->sig_buf = nullptr;
    monitord_free(s->msg);
    s->msg = nullptr;
    cci_held_total -= s->msg_alloc;
    s->msg_alloc = s->msg_recv = 0;
    free_stream_ahead(&s->ahead);
    dq_remove(s);
    mcp_ignore_rsps(s);
    uncharge_output(s, s->out_bytes);
    release_held_for(s);
    if (s->flags & kLccbRemote) --remote_client_count;
    remove_ptr_for_index(&idxctrl_log_conn_cb, s->lcid);
    const int fd = s->fd;
    clear_write_callback(fd);
    free_read_select(fd);
    close(fd);
    if (s->flags & kLccbOnResponseQ) {
        s->flags |= kLccbClosed;  // freed when the loop flushes the queue
    } else {
        s->eye = 0;
        monitord_free(s);
        count(CNT_LCCB_FREED);
    }
}

void cci_check_sessions() {
    for (uint32_t i = 0; idxctrl_log_conn_cb != nullptr && i <= idxctrl_log_conn_cb->highest; ++i) {
        lccb* s = lccb_for_lcid(static_cast<uint16_t>(i));
        // Sessions without a scope yet get theirs at the session information.
        if (s == nullptr || s->fd < 0 || (s->flags & kLccbScopes) == 0) continue;
        if (get_session_scope(s->session_opts) != (s->flags & kLccbScopes)) {
            MCD_TRACE(TRC_CCI, 1, "cci: lcid %u closed: its scope is no longer available\n",
                      s->lcid);
            close_client_conn(s);
        }
    }
}

// ---- client socket files of dead clients ---------------------------------------------------

namespace {

struct Candidate : ResidualSockFile {
    dev_t dev;
    ino_t ino;
};

// The process id of a name ".qv_mc_<pid>_..." (0 when it is not one).
long long socket_file_pid(const char* name) {
    static const char kPrefix[] = ".qv_mc_";
    if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return 0;
    const char* p = name + sizeof kPrefix - 1;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    long long pid = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        pid = pid * 10 + (*p - '0');
        if (pid > INT_MAX) return 0;
    }
    return *p == '_' && pid > 0 ? pid : 0;
}

void file_error(const char* call, const char* path, int err) {
    MCD_LOG_ERR(186, call, path, err, std::strerror(err));
}

bool unlink_if_same(const Candidate& c) {
    struct stat st {};
    if (lstat(c.path, &st) != 0) {
        if (errno != ENOENT) file_error("lstat", c.path, errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_dev != c.dev || st.st_ino != c.ino) return false;
    if (unlink(c.path) != 0) {
        if (errno != ENOENT) file_error("unlink", c.path, errno);
        return false;
    }
    MCD_TRACE(TRC_CCI, 1, "cci: client socket file %s of process %lld removed\n", c.path, c.pid);
    return true;
}

// One "/proc/net/unix" line after the header: seven hexadecimal fields
// ("Num:" first), then nothing, a path from "/" or an abstract name.
// Returns the offset of the path (0 when none), -1 when the line does not
// read.
int unix_line(const char* line, int* fields) {
    const char* p = line;
    *fields = 0;
    for (int i = 0; i < 7; ++i) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return -1;
        while (std::isxdigit(static_cast<unsigned char>(*p))) ++p;
        if (i == 0) {
            if (*p != ':') return -1;
            ++p;
        }
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\0') return -1;
        ++*fields;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\n' || *p == '\0') return 0;
    if (*p != '/' && *p != '@') return -1;
    const char* nl = std::strchr(p, '\n');
    if (nl == nullptr || nl[1] != '\0') return -1;
    return static_cast<int>(p - line);
}

bool header_line(const char* line) {
    static const char* const words[] = {"Num",  "RefCount", "Protocol", "Flags",
                                        "Type", "St",       "Inode",    "Path"};
    const char* p = line;
    for (const char* w : words) {
        while (*p == ' ' || *p == '\t') ++p;
        size_t n = std::strlen(w);
        if (std::strncmp(p, w, n) != 0) return false;
        p += n;
        if (*p != ' ' && *p != '\t' && *p != '\n') return false;
    }
    while (*p == ' ' || *p == '\t') ++p;
    return *p == '\n' && p[1] == '\0';
}

bool g_grammar_logged = false;

}  // namespace

int find_residual_client_sock_files(ResidualSockFile** list) {
    DIR* d = opendir(cci_residual_dir);
    if (d == nullptr) {
        int e = errno;
        MCD_LOG_ERR(MSG_DIRCALL, "opendir", cci_residual_dir, e, std::strerror(e));
        return -1;
    }
    int rc = 0;
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        const long long pid = socket_file_pid(e->d_name);
        if (pid == 0) continue;
        Candidate c{};
        int n = std::snprintf(c.path, sizeof c.path, "%s/%s", cci_residual_dir, e->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof c.path) continue;
        struct stat st {};
        // Never through a link: only a socket itself is a candidate.
        if (lstat(c.path, &st) != 0) {
            if (errno != ENOENT) file_error("lstat", c.path, errno);
            errno = 0;
            continue;
        }
        if (!S_ISSOCK(st.st_mode)) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0) continue;
        if (errno != ESRCH) {
            int err = errno;
            MCD_LOG_ERR(MSG_SYSCALL, "kill", err, std::strerror(err));
            errno = 0;
            continue;
        }
        c.pid = pid;
        c.dev = st.st_dev;
        c.ino = st.st_ino;
        if (list != nullptr) {
            auto* keep = new Candidate(c);
            keep->next = *list;
            *list = keep;
        } else {
            unlink_if_same(c);
        }
        errno = 0;
    }
    if (errno != 0) {
        int e = errno;
        MCD_LOG_ERR(MSG_DIRCALL, "readdir", cci_residual_dir, e, std::strerror(e));
        rc = -1;
    }
    closedir(d);
    return rc;
}

// The list's elements are candidates with the file's identity.
void free_residual_client_sock_files(ResidualSockFile* list) {
    while (list != nullptr) {
        ResidualSockFile* next = list->next;
        delete static_cast<Candidate*>(list);
        list = next;
    }
}

int verify_residual_client_sock_files(ResidualSockFile** list) {
    if (*list == nullptr) return 0;
    FILE* f = std::fopen(cci_proc_net_unix, "re");
    if (f == nullptr) {
        file_error("fopen", cci_proc_net_unix, errno);
        return -1;
    }
    char line[4096 + 256];
    int rc = 0;
    if (std::fgets(line, sizeof line, f) == nullptr) {
        file_error("fgets", cci_proc_net_unix, errno);
        rc = -1;
    } else if (!header_line(line)) {
        rc = -1;
        if (!g_grammar_logged) MCD_LOG_ERR(137, 0, 0, line);
        g_grammar_logged = true;
        MCD_TRACE(TRC_CCI, 1, "cci: %s header not read: %s", cci_proc_net_unix, line);
    }
    for (int number = 1; rc == 0 && std::fgets(line, sizeof line, f) != nullptr; ++number) {
        int fields = 0;
        int at = unix_line(line, &fields);
        if (at < 0) {
            if (!g_grammar_logged) MCD_LOG_ERR(137, number, fields, line);
            g_grammar_logged = true;
            MCD_TRACE(TRC_CCI, 1, "cci: %s line %d not read: %s", cci_proc_net_unix, number, line);
            rc = -1;
            break;
        }
        if (at == 0 || line[at] == '@') continue;  // unnamed or abstract
        std::string path(line + at, std::strlen(line + at) - 1);
        if (path.compare(0, std::strlen(cci_residual_dir), cci_residual_dir) != 0) continue;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        // The kernel still knows the socket: it stays, whatever its name says.
        for (ResidualSockFile** p = list; *p != nullptr;) {
            auto* c = static_cast<Candidate*>(*p);
            if (c->dev == st.st_dev && c->ino == st.st_ino) {
                *p = c->next;
                delete c;
            } else {
                p = &c->next;
            }
        }
    }
    if (rc == 0 && std::ferror(f)) {
        file_error("fgets", cci_proc_net_unix, errno);
        rc = -1;
    }
    std::fclose(f);
    return rc;
}

void cci_prune_client_sock_files(const double* interval) {
    ResidualSockFile* list = nullptr;
    int removed = 0;
    if (find_residual_client_sock_files(&list) == 0 &&
        verify_residual_client_sock_files(&list) == 0) {
        for (ResidualSockFile* c = list; c != nullptr; c = c->next)
            removed += unlink_if_same(*static_cast<Candidate*>(c));
    }
    free_residual_client_sock_files(list);
    MCD_TRACE(TRC_CCI, 2, "cci: client socket files pruned (%d removed)\n", removed);
    if (interval != nullptr) {
        static double every;
        every = *interval;
        sched_action([](void*, void*) { cci_prune_client_sock_files(&every); }, nullptr,
                     every * qv::time_scale());
    }
}
