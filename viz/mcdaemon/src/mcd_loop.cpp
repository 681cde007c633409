// The hub's start-up, options and its one control loop: a wait on up to 256
// descriptors, then, in a fixed order, caught signals, due timers, writable
// and readable descriptors and the internal work queues the other parts
// fill.  SIGALRM, SIGTERM and SIGCHLD are blocked everywhere but in the
// wait; their catchers only set a flag and wake the loop through a
// self-pipe.
//
// The wait is an epoll set kept in step with the select masks (a select
// over every descriptor cost the kernel a poll of each, some 210 at 200
// clients, on every turn), and it takes the signal mask of the wait in the
// same call, as pselect would, instead of unblocking and blocking the
// signals around it (two calls more a turn).  Its ready descriptors are
// handled as a select's would be: the writable ones first, then the
// readable, each side in ascending order.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dae/dae.h"
#include "faultcap/faultcap.h"
#include "mcd_handles.h"
#include "mcd_messages.h"
#include "mcd_parts.h"
#include "qv/timescale.h"
#include "wireconv/qv_pmsg.h"

uint32_t monitord_flags;
SocCallEntry soc_call_tbl[kMaxDescriptors];
SocCallEntry wsoc_call_tbl[kMaxDescriptors];
fd_set read_select_mask;
fd_set write_select_mask;
int num_wfds;
int highest_fd = -1;

volatile sig_atomic_t caught_term;
volatile sig_atomic_t caught_chld;
volatile sig_atomic_t caught_alrm;
int dsig_pfds[2] = {-1, -1};
uint32_t dsig_writes;
sigset_t signal_mask;

CtbQueue routing_queue;
LccbQueue response_queue;
RmQueue command_queue;

std::string peer_group_name = "viz_peers";
double redir_delay_SR = 1.0;
int shm_alloc_size;
uint32_t loop_count;
bool core_signals_set;

void* daemon_locale_info;
uint32_t daemon_locale_len;

namespace {

volatile sig_atomic_t pipe_broken;

void sigmask_or_exit(int how) {
    int rc = pthread_sigmask(how, &signal_mask, nullptr);
    if (rc != 0) MCD_SYSCALL_EXIT("pthread_sigmask", rc);
}

// The wait's epoll set: the events each descriptor is registered for, made
// from the masks (EPOLLIN for the read mask, EPOLLOUT for the write mask).
// Made with the callback tables, so that it takes a low descriptor before
// any connection, and made afresh (with everything in the masks) when its
// descriptor turns out not to be it any more: the daemon foundation closes
// every descriptor it finds at daemonising.
int wait_fd = -1;
dev_t wait_dev;
ino_t wait_ino;
uint32_t wait_events[kMaxDescriptors];
// Descriptors epoll refuses (a regular file is always ready to a select):
// every wait finds them ready.
fd_set always_ready;
int always_ready_count;
// The signal mask of the wait: the loop's own without its three signals.
sigset_t wait_sigmask;
// Descriptors whose input read ahead waits for the next turn.
fd_set input_held;
// Descriptors whose reading is stopped (pause_read), their callbacks kept.
fd_set read_paused;
int input_held_count;

bool is_wait_fd(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == wait_dev && st.st_ino == wait_ino;
}

void register_all();

// The epoll set, made when there is none (with everything in the masks).
int wait_set() {
    if (wait_fd >= 0) return wait_fd;
    wait_fd = epoll_create1(EPOLL_CLOEXEC);
    if (wait_fd < 0) MCD_SYSCALL_EXIT("epoll_create1", errno);
    struct stat st {};
    fstat(wait_fd, &st);
    wait_dev = st.st_dev;
    wait_ino = st.st_ino;
    std::memset(wait_events, 0, sizeof wait_events);
    FD_ZERO(&always_ready);
    always_ready_count = 0;
    register_all();
    return wait_fd;
}

// Forgets a set whose descriptor was closed under the loop (its number may
// be another file's now: it is not closed here).
void lose_wait_set() { wait_fd = -1; }

void sync_descriptor(int fd) {
    const uint32_t want = (FD_ISSET(fd, &read_select_mask) ? uint32_t(EPOLLIN) : 0u) |
                          (FD_ISSET(fd, &write_select_mask) ? uint32_t(EPOLLOUT) : 0u);
    if (wait_fd < 0) {
        wait_set();  // registers this one too
        return;
    }
    if (FD_ISSET(fd, &always_ready)) {
        if (want == 0) {
            FD_CLR(fd, &always_ready);
            --always_ready_count;
        }
        wait_events[fd] = want;
        return;
    }
    if (want == wait_events[fd]) return;
    struct epoll_event e {};
    e.events = want;
    e.data.fd = fd;
    int op = wait_events[fd] == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    int rc = epoll_ctl(wait_fd, op, fd, &e);
    int err = rc == 0 ? 0 : errno;
    // A descriptor closed while registered left the set by itself (and its
    // number may be a new file's); one registered meanwhile is there.
    if (err == ENOENT && op != EPOLL_CTL_ADD) {
        rc = op == EPOLL_CTL_DEL ? 0 : epoll_ctl(wait_fd, EPOLL_CTL_ADD, fd, &e);
        err = rc == 0 ? 0 : errno;
    } else if (err == EEXIST) {
        rc = epoll_ctl(wait_fd, EPOLL_CTL_MOD, fd, &e);
        err = rc == 0 ? 0 : errno;
    }
    if (err == EBADF && is_wait_fd(wait_fd)) {
        // Closed before it was freed: out of the set already.  (One closed
        // while its mask bit is set is never ready; a select would have
        // failed on it.)
        MCD_TRACE(TRC_INIT, 1, "main: fd %d is not open (events 0x%x)\n", fd, want);
        wait_events[fd] = 0;
        return;
    }
    if (err == EPERM && want != 0) {
        FD_SET(fd, &always_ready);
        ++always_ready_count;
        err = 0;
    }
    if (err != 0 && !is_wait_fd(wait_fd)) {
        lose_wait_set();
        wait_set();
        return;
    }
    if (err != 0) MCD_SYSCALL_EXIT("epoll_ctl", err);
    wait_events[fd] = want;
}

void register_all() {
    for (int fd = 0; fd < kMaxDescriptors; ++fd)
        if (FD_ISSET(fd, &read_select_mask) || FD_ISSET(fd, &write_select_mask))
            sync_descriptor(fd);
}

}  // namespace

namespace {

// Clears the part of a set that holds the loop's descriptors (a quarter of
// an fd_set's 1,024 bits: FD_ZERO cost 25 instructions a turn).
void clear_loop_set(fd_set* set) {
    static_assert(kMaxDescriptors % 64 == 0 && kMaxDescriptors <= FD_SETSIZE);
    std::memset(set, 0, kMaxDescriptors / 8);
}

}  // namespace

int wait_for_descriptors(fd_set* rd, fd_set* wr) {
    clear_loop_set(rd);
    if (wr != nullptr) clear_loop_set(wr);
    const int ep = wait_set();
    struct epoll_event ev[kMaxDescriptors];
    int n;
    bool interrupted = false;
    for (;;) {
        n = epoll_pwait(ep, ev, kMaxDescriptors,
                        always_ready_count > 0 || input_held_count > 0 ? 0 : -1, &wait_sigmask);
        if (n >= 0) break;
        const int err = errno;
        if (err == EBADF || err == EINVAL) {
            if (is_wait_fd(ep)) MCD_SYSCALL_EXIT("epoll_pwait", err);
            lose_wait_set();
            return wait_for_descriptors(rd, wr);
        }
        if (err != EINTR) MCD_SYSCALL_EXIT("epoll_pwait", err);
        interrupted = true;
        // A runtime that defers signal handlers (ThreadSanitizer's does)
        // runs them at the next library call that is not a wait; without
        // one the handler's write to the self-pipe never comes and the wait
        // lasts until some other event.  The signals stay blocked.
        sigmask_or_exit(SIG_BLOCK);
        MCD_ASSERT(!pipe_broken, 0, 0, "self-pipe write");
    }
    int ready = 0;
    for (int i = 0; i < n; ++i) {
        const int fd = ev[i].data.fd;
        if (fd < 0 || fd >= kMaxDescriptors) continue;
        const uint32_t got = ev[i].events;
        const bool broken = (got & (EPOLLERR | EPOLLHUP)) != 0;
        // A hang-up or error makes a descriptor readable and writable to
        // select, for whichever side it is registered.
        if (FD_ISSET(fd, &read_select_mask) && (got & EPOLLIN || broken) && !FD_ISSET(fd, rd)) {
            FD_SET(fd, rd);
            ++ready;
        }
        if (wr != nullptr && FD_ISSET(fd, &write_select_mask) && (got & EPOLLOUT || broken) &&
            !FD_ISSET(fd, wr)) {
            FD_SET(fd, wr);
            ++ready;
        }
    }
    for (int fd = 0; input_held_count > 0 && fd < kMaxDescriptors; ++fd)
        if (FD_ISSET(fd, &input_held) && FD_ISSET(fd, &read_select_mask) && !FD_ISSET(fd, rd))
            FD_SET(fd, rd), ++ready;
    for (int fd = 0; always_ready_count > 0 && fd < kMaxDescriptors; ++fd) {
        if (!FD_ISSET(fd, &always_ready)) continue;
        if (FD_ISSET(fd, &read_select_mask) && !FD_ISSET(fd, rd)) FD_SET(fd, rd), ++ready;
        if (wr != nullptr && FD_ISSET(fd, &write_select_mask) && !FD_ISSET(fd, wr))
            FD_SET(fd, wr), ++ready;
    }
    // A wait that ends with descriptors ready lets in no signal still
    // pending (one caught at its start wrote the self-pipe, which ended the
    // next wait at once): those of a turn that caught one come in now, so
    // that signals caught in one wait are handled in one turn.
    if (interrupted ||
        (dsig_pfds[0] >= 0 && dsig_pfds[0] < kMaxDescriptors && FD_ISSET(dsig_pfds[0], rd))) {
        sigmask_or_exit(SIG_UNBLOCK);
        sigmask_or_exit(SIG_BLOCK);
    }
    return ready;
}

namespace {

volatile sig_atomic_t sig_count;
volatile sig_atomic_t sig_pending;

void catch_signal(volatile sig_atomic_t* flag) {
    int saved = errno;
    *flag = 1;
    sig_count = sig_count + 1;
    int before = sig_pending;
    sig_pending = before + 1;
    if (before == 0) {
        int value = sig_count;
        if (write(dsig_pfds[1], &value, sizeof value) != static_cast<ssize_t>(sizeof value)) {
            pipe_broken = 1;
        } else {
            ++dsig_writes;
        }
    }
    errno = saved;
}

void catch_alrm(int) { catch_signal(&caught_alrm); }
void catch_term(int) { catch_signal(&caught_term); }
void catch_chld(int) { catch_signal(&caught_chld); }

// Reads the self-pipe once every signal caught since it was last drained
// has had its turn; the flags themselves are acted on by the loop.
void dsig_read(intptr_t) {
    sig_pending = sig_pending - 1;
    if (sig_pending != 0) return;
    for (;;) {
        int values[64];
        ssize_t n = read(dsig_pfds[0], values, sizeof values);
        if (n > 0) {
            MCD_TRACE(TRC_INIT, 4, "main: dsig_read %d values\n", static_cast<int>(n / 4));
            continue;
        }
        int err = errno;
        MCD_ASSERT(n < 0 && (err == EAGAIN || err == EWOULDBLOCK), static_cast<uint32_t>(n),
                   static_cast<uint32_t>(err), "self-pipe read");
        return;
    }
}

void log_stopped(int detail) {
    uint8_t d[4];
    std::memcpy(d, &detail, 4);
    log_error(TMPL_STOPPED, __FILE_NAME__, __LINE__, kMcdVersion, 2, d, 4, nullptr);
}

void bad_option(const char* what) {
    log_error_text(TMPL_BAD_ARG, __FILE_NAME__, __LINE__, what, 16);
}

}  // namespace

void null_func(intptr_t arg) {
    MCD_TRACE(TRC_INIT, 1, "main: null_func(0x%08x)\n", static_cast<unsigned>(arg));
}

void set_read_callback(int fd, SocCallback* func, intptr_t arg) {
    MCD_ASSERT(fd >= 0 && fd < kMaxDescriptors, static_cast<uint32_t>(fd), 0, "descriptor");
    soc_call_tbl[fd] = {arg, func};
    FD_SET(fd, &read_select_mask);
    if (fd > highest_fd) highest_fd = fd;
    sync_descriptor(fd);
}

void set_write_callback(int fd, SocCallback* func, intptr_t arg) {
    MCD_ASSERT(fd >= 0 && fd < kMaxDescriptors, static_cast<uint32_t>(fd), 0, "descriptor");
    wsoc_call_tbl[fd] = {arg, func};
    if (!FD_ISSET(fd, &write_select_mask)) {
        FD_SET(fd, &write_select_mask);
        ++num_wfds;
    }
    if (fd > highest_fd) highest_fd = fd;
    sync_descriptor(fd);
}

void clear_write_callback(int fd) {
    if (fd < 0 || fd >= kMaxDescriptors || !FD_ISSET(fd, &write_select_mask)) return;
    FD_CLR(fd, &write_select_mask);
    --num_wfds;
    wsoc_call_tbl[fd] = {fd, null_func};
    sync_descriptor(fd);
}

void wait_descriptor_freed(int fd) {
    if (fd < 0 || fd >= kMaxDescriptors) return;
    note_input_held(fd, false);
    sync_descriptor(fd);
}

void pause_read(int fd, bool pause) {
    if (fd < 0 || fd >= kMaxDescriptors) return;
    if (pause) {
        if (!FD_ISSET(fd, &read_select_mask)) return;
        FD_CLR(fd, &read_select_mask);
        FD_SET(fd, &read_paused);
    } else {
        if (!FD_ISSET(fd, &read_paused)) return;
        FD_CLR(fd, &read_paused);
        FD_SET(fd, &read_select_mask);
    }
    sync_descriptor(fd);
}

void note_input_held(int fd, bool held) {
    if (fd < 0 || fd >= kMaxDescriptors || held == (FD_ISSET(fd, &input_held) != 0)) return;
    if (held) {
        FD_SET(fd, &input_held);
        ++input_held_count;
    } else {
        FD_CLR(fd, &input_held);
        --input_held_count;
    }
}

void init_callback_tables() {
    // Made again (the tests do, once per suite), the set starts empty.
    if (wait_fd >= 0 && is_wait_fd(wait_fd)) close(wait_fd);
    lose_wait_set();
    FD_ZERO(&read_select_mask);
    FD_ZERO(&write_select_mask);
    FD_ZERO(&input_held);
    FD_ZERO(&read_paused);
    input_held_count = 0;
    num_wfds = 0;
    for (int i = 0; i < kMaxDescriptors; ++i) {
        soc_call_tbl[i] = {i, null_func};
        wsoc_call_tbl[i] = {i, null_func};
    }
    wait_set();
}

void init_signals() {
    // Set up again (the unit tests do, once per suite), the loop starts
    // from an empty pipe that no caught signal is still owed.
    if (dsig_pfds[0] >= 0) {
        if (FD_ISSET(dsig_pfds[0], &read_select_mask)) free_read_select(dsig_pfds[0]);
        close(dsig_pfds[0]);
        close(dsig_pfds[1]);
        sig_pending = 0;
    }
    if (pipe2(dsig_pfds, O_CLOEXEC) != 0) MCD_SYSCALL_EXIT("pipe", errno);
    MCD_ASSERT(dsig_pfds[0] < kMaxDescriptors, static_cast<uint32_t>(dsig_pfds[0]), 0,
               "self-pipe descriptor");
    for (int fd : dsig_pfds) {
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) MCD_SYSCALL_EXIT("fcntl", errno);
    }
    set_read_callback(dsig_pfds[0], dsig_read, 0);

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &sa, nullptr) != 0) MCD_SYSCALL_EXIT("sigaction", errno);
    sigemptyset(&signal_mask);
    sigaddset(&signal_mask, SIGALRM);
    sigaddset(&signal_mask, SIGTERM);
    sigaddset(&signal_mask, SIGCHLD);
    struct {
        int sig;
        void (*catcher)(int);
        int flags;
    } catchers[] = {{SIGALRM, catch_alrm, SA_RESTART},
                    {SIGTERM, catch_term, SA_RESTART},
                    {SIGCHLD, catch_chld, SA_RESTART | SA_NOCLDSTOP}};
    for (const auto& c : catchers) {
        struct sigaction a {};
        a.sa_handler = c.catcher;
        a.sa_mask = signal_mask;
        a.sa_flags = c.flags;
        if (sigaction(c.sig, &a, nullptr) != 0) MCD_SYSCALL_EXIT("sigaction", errno);
    }
    int rc = pthread_sigmask(SIG_SETMASK, &signal_mask, nullptr);
    if (rc != 0) MCD_SYSCALL_EXIT("pthread_sigmask", rc);
    pthread_sigmask(SIG_BLOCK, nullptr, &wait_sigmask);
    for (int sig : {SIGALRM, SIGTERM, SIGCHLD}) sigdelset(&wait_sigmask, sig);
}

namespace {

// Calls `call` for each descriptor of `set` below `bound`, in ascending
// order, until `ready` of them have been called: a word at a time, as a
// turn finds one or two set among hundreds.
template <typename Call>
void each_ready(const fd_set& set, int bound, int& ready, Call call) {
    constexpr int kBits = 64;
    static_assert(sizeof(fd_set) % sizeof(uint64_t) == 0);
    const int used = (bound + kBits - 1) / kBits;
    for (int w = 0; w < used && ready > 0; ++w) {
        uint64_t word;
        std::memcpy(&word, reinterpret_cast<const char*>(&set) + w * sizeof word, sizeof word);
        for (uint64_t bits = word; bits != 0 && ready > 0; bits &= bits - 1) {
            const int d = w * kBits + __builtin_ctzll(bits);
            if (d >= bound) return;
            call(d);
            --ready;
        }
    }
}

}  // namespace

int ctrl_loop_turn() {
    ++loop_count;
    MCD_TRACE(TRC_INIT, 4, "main: loop %u\n", loop_count);
    fd_set rd, wr;
    fd_set* wp = nullptr;
    int ready = 0;
    if (monitord_flags & kFlagNoWait) {
        // No wait, and no descriptor handled: only the signals caught meanwhile.
        FD_ZERO(&rd);
        sigmask_or_exit(SIG_UNBLOCK);
        sigmask_or_exit(SIG_BLOCK);
    } else {
        // Without a descriptor waiting for write space the wait takes no
        // write set: nothing is cleared that nothing would read.
        if (num_wfds > 0) wp = &wr;
        ready = wait_for_descriptors(&rd, wp);
    }
    monitord_flags &= ~kFlagNoWait;
    MCD_ASSERT(!pipe_broken, 0, 0, "self-pipe write");
    // What a caught signal's work closes or opens meanwhile does not change
    // which descriptors this turn found ready.
    const int bound = kMaxDescriptors;

    if (caught_term) return 3;
    if (caught_chld) {
        caught_chld = 0;
        viz_bury_them();
    }
    if (caught_alrm) {
        caught_alrm = 0;
        sched_process_work_queue();
    }
    if (wp != nullptr) {
        each_ready(*wp, bound, ready, [](int d) {
            MCD_TRACE(TRC_INIT, 4, "main: callback 1 %d\n", d);
            wsoc_call_tbl[d].func(wsoc_call_tbl[d].arg);
        });
    }
    each_ready(rd, bound, ready, [](int d) {
        MCD_TRACE(TRC_INIT, 4, "main: callback 2 %d\n", d);
        soc_call_tbl[d].func(soc_call_tbl[d].arg);
    });

    if (monitord_flags & kFlagQryAwake) {
        sched_process_qry_awake_queue();
        mcp_complete_response_queue();
    }
    if (monitord_flags & kFlagAwake) {
        sched_process_awake_queue();
        mcp_complete_response_queue();
    }
    if (monitord_flags & kFlagImmedObsv) {
        monitord_flags &= ~kFlagImmedObsv;
        rvo_immediate();
        if (monitord_flags & kFlagQryAwake) {
            sched_process_qry_awake_queue();
            mcp_complete_response_queue();
        }
    }
    while (routing_queue.head != nullptr) {
        ctb* list = routing_queue.head;
        routing_queue = CtbQueue{};
        MCD_TRACE_ID(TRC_ROUTG, 2, 4, 1, 0);
        rtg_route_cmds(list);
    }
    pci_send_to_node();
    // Whatever this turn answered goes out now, each client's answers as one
    // message.
    mcp_complete_response_queue();
    send_response_queue();
    pci_send_to_node();
    rsrc_mgr_ctrl* rms = command_queue.head;
    command_queue = RmQueue{};
    while (rsrc_mgr_ctrl* rm = rms) {
        rms = rm->cq_next;
        rm->cq_next = nullptr;
        // Off the queue before it is sent: what the send queues (a closed
        // connection's reconnect, its client ID) queues it again.
        rm->cq_flags &= static_cast<uint8_t>(~kRmCommandQueued);
        viz_send_cmd(rm, 0);
    }
    if (response_queue.head != nullptr || command_queue.head != nullptr)
        monitord_flags |= kFlagNoWait;
    if (rh_check_counts_each_turn) rh_check_counts();

    if (monitord_flags & kFlagStopNormal) return 1;
    if (monitord_flags & kFlagStopForced) return 2;
    return 0;
}

void send_response_queue() {
    // Sessions queued while these are written wait for the next turn, which
    // then does not wait in select.
    lccb* sessions = response_queue.head;
    response_queue = LccbQueue{};
    while (lccb* s = sessions) {
        sessions = s->rq_next;
        s->rq_next = nullptr;
        s->flags &= ~kLccbOnResponseQ;
        if (s->fd < 0) {
            pci_packet_rsp(s);
        } else {
            cci_send_rsp(s);
        }
    }
}

void ctrl_loop() {
    for (;;) {
        int detail = ctrl_loop_turn();
        if (detail != 0) {
            log_stopped(detail);
            exit(0);
        }
    }
}

void monitord_exit(int status) {
    if (status != 0 && core_signals_set) abort();
    exit(status);
}

void monitord_config_exit() { exit(2); }

void set_core_signals() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGABRT, SIGFPE, SIGBUS, SIGSEGV}) sigaddset(&sa.sa_mask, s);
    for (int s : {SIGABRT, SIGFPE, SIGBUS, SIGSEGV}) sigaction(s, &sa, nullptr);
    core_signals_set = true;
    // A core file of any size; descriptors up to the loop's 256 and the
    // few above it that a child's start needs.  Nothing else is raised.
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

void init_locale_info() {
    int cats = 0, items = 0;
    int *cat_ids = nullptr, *item_ids = nullptr;
    char **cat_names = nullptr, **item_texts = nullptr, *code_set = nullptr;
    int rc = cu_get_locale_info_1(&cats, &cat_ids, &cat_names, &items, &item_ids, &item_texts,
                                  &code_set);
    MCD_ASSERT(rc == 0, static_cast<uint32_t>(rc), 0, "cu_get_locale_info_1");
    int cats_in = cats, items_in = items;
    qv_uint32_t size = 0;
    rc = qv_pmsg_size_protocol_locale_info_1(&cats, cat_ids, cat_names, &items, item_ids,
                                             item_texts, &size);
    MCD_ASSERT(rc == 0 && size > 35 && cats == cats_in && items == items_in,
               static_cast<uint32_t>(rc), size, "locale block size");
    monitord_free(daemon_locale_info);  // command blocks keep copies of their own
    daemon_locale_info = monitord_malloc_clear(size);
    rc = qv_pmsg_build_protocol_locale_info_1(&cats, cat_ids, cat_names, &items, item_ids,
                                              item_texts, daemon_locale_info, size);
    MCD_ASSERT(rc == 0 && cats == cats_in && items == items_in, static_cast<uint32_t>(rc), size,
               "locale block");
    daemon_locale_len = size;
    cu_rel_locale_info_1(cats, cat_ids, cat_names, items, item_ids, item_texts, code_set);
}

void kleenup(int first, const int* ignore, const int* keep) {
    auto listed = [](const int* list, int s) {
        for (; list != nullptr && *list != 0; ++list)
            if (*list == s) return true;
        return false;
    };
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) != 0) {
        struct rlimit files {};
        long limit =
            getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<long>(files.rlim_cur) : 1024;
        for (long fd = first; fd < limit; ++fd) close(static_cast<int>(fd));
    }
    for (int s = 1; s < 64; ++s) {
        if (s == SIGTRAP || s == SIGKILL || s == SIGSTOP || listed(keep, s)) continue;
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = listed(ignore, s) ? SIG_IGN : SIG_DFL;
        sigaction(s, &sa, nullptr);
    }
    // The program the child runs must not start with the loop's signals
    // blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void parse_options(int argc, char** argv) {
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, ":R:T:d:mMrs:")) != -1) {
        char opt[4] = {'-', static_cast<char>(optopt), '\0'};
        switch (c) {
            case 'R':
                redir_delay_SR = std::strtod(optarg, nullptr);
                if (!(redir_delay_SR > 0)) redir_delay_SR = 1.0;
                break;
            case 'T':
                peer_group_name = optarg;
                break;
            case 'd':
                if (set_initial_trace_level(optarg) != 0) bad_option(optarg);
                break;
            case 'm':
                monitord_flags = (monitord_flags & ~kFlagPolicyDisabled) | kFlagPolicyRequired;
                break;
            case 'M':
                monitord_flags = (monitord_flags & ~kFlagPolicyRequired) | kFlagPolicyDisabled;
                break;
            case 'r':
                monitord_flags |= kFlagRemote;
                break;
            case 's':
                shm_alloc_size = std::atoi(optarg);
                break;
            default:  // ':' (argument missing) or '?' (unknown option)
                bad_option(opt);
                break;
        }
    }
}

void resp_housekeeping() {
    MCD_TRACE_ID(TRC_OBSV, 2, 10, 1, loop_count);
    ++daemon_cntrs[CNT_GS_RESP_CB];
    get_utilization_stats();
    log_test_default();
    shm_chk_shm_segs();
    cmdu_garbage_collect_rh(mccdb::kNoClass);
}

void resp_check(void*, void*) {
    resp_housekeeping();
    sched_action(resp_check, nullptr, kRespCheckSeconds * qv::time_scale());
}

void open_comm_interfaces() {
    rvo_init_obsv_groups();
    static const double prune_interval = 3600;
    cci_prune_client_sock_files(&prune_interval);
    cci_make_Unix_server();
    if (monitord_flags & kFlagRemote) cci_make_Internet_server(0);
    viz_make_Unix_server();
    monitord_flags |= kFlagComm;
    shm_reclaim_shm_segs();
    viz_check_locks(-1, 0);
}

int monitord_main(int argc, char** argv) {
    const char* debug = std::getenv("DAE_DEBUG");
    if (debug != nullptr && std::strcmp(debug, "stop") == 0) dae_pause_for_debugger();
    umask(022);
    int ffdc_rc = fc_init_1(0);
    putenv(const_cast<char*>("LC__FASTMSG=false"));
    cu_prepare_locale_1();
    setlocale(LC_ALL, "");
    cat_open_cat();
    log_error(TMPL_STARTED, __FILE_NAME__, __LINE__, kMcdVersion, 2, nullptr, 0, nullptr);
    init_locale_info();
    peer_group_name = "viz_peers";
    parse_options(argc, argv);
    cci_read_settings();
    env_set(ffdc_rc);
    init_misc();
    MCD_TRACE(TRC_INIT, 1, "init: redirect delay %.1f seconds\n", redir_delay_SR);
    if (getuid() != 0) {
        uint8_t d[4];
        uint32_t uid = getuid();
        std::memcpy(d, &uid, 4);
        log_error(TMPL_BAD_USER, __FILE_NAME__, __LINE__, kMcdVersion, 1, d, 4, nullptr);
        exit(1);
    }
    if (geteuid() != 0 && seteuid(0) != 0) MCD_SYSCALL_EXIT("seteuid", errno);
    log_open_default();
    init_callback_tables();
    daemonize();
    set_core_signals();
    init_signals();
    dsec_enable_security();
    if (monitord_flags & kFlagSR) dcfg_init_sr_domain();
    if (monitord_flags & kFlagDD) dcfg_init_dd_domain();
    if (monitord_flags & kFlagMN) dcfg_init_mn_domain();
    get_CDB_version_from_CDB();
    MCD_TRACE(TRC_INIT, 1, "init: CDBvers=%s\n", CDB_version);
    read_reloc_cdb();
    if (monitord_flags & kFlagSR) {
        gsi_init_grs();
    } else {
        get_utilization_stats();
        sched_action(resp_check, nullptr, kRespCheckSeconds * qv::time_scale());
    }
    if (monitord_flags & (kFlagDD | kFlagMN)) pci_init_prm_DM();
    open_comm_interfaces();
    ctrl_loop();
}
