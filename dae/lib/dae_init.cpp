// Daemon set-up: start-mode detection and the daemonising steps of dae_init.
#include <fcntl.h>
#include <netinet/in.h>
#include <qv/timescale.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "dae_int.h"

extern "C" {
int dae_pid__INTERNAL__ = 0;
}

namespace dae {

Profile prof;

namespace {

dae_error_detail_t* g_detail = nullptr;
bool g_parent_cached = false;
dae_procsinfo_t g_parent;
int g_sem_id = -1;

const char kModule[] = "dae_init.cpp";
const char kVersion[] = "1.1";

// The step that failed gives dae_init its result; the detail says why.
struct Fail {
    int code;
};

void copy_cut(char* dst, size_t n, const char* src) { std::snprintf(dst, n, "%s", src); }

void detail_attach(dae_error_detail_t* d) {
    g_detail = d;
    if (d != nullptr) {
        copy_cut(d->dae_routine, sizeof d->dae_routine, "dae_init");
        d->dae_error_string[0] = '\0';
        d->dae_filename[0] = '\0';
        d->dae_fileversion[0] = '\0';
        d->dae_fileline = 0;
    }
}

template <typename F>
void for_modes(dae_parent_t modes, F f) {
    if (pid_state != 0) return;
    for (int i = 0; i < 3; ++i)
        if (modes & (1 << i)) f(prof.modes[i]);
}

int retry_open(const char* path, int flags) {
    int fd;
    do fd = open(path, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads a small /proc file; false with errno and the failing call's name.
bool read_proc(const char* fmt, pid_t pid, char* buf, size_t size, const char*& call) {
    char path[40];
    std::snprintf(path, sizeof path, fmt, (int)pid);
    int fd = retry_open(path, O_RDONLY | O_NOCTTY);
    if (fd < 0) {
        call = "open";
        return false;
    }
    size_t got = 0;
    while (got < size - 1) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            while (close(fd) != 0 && errno == EINTR) {
            }
            errno = e;
            call = "read";
            return false;
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    buf[got] = '\0';
    while (close(fd) != 0 && errno == EINTR) {
    }
    return true;
}

void sigact(int sig, sighandler h, int flags) {
    struct sigaction sa {};
    sa.sa_handler = h;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    if (sigaction(sig, &sa, nullptr) != 0) {
        detail_errno("sigaction", errno, __LINE__);
        throw Fail{7};
    }
}

bool is_parent_inetd() {
    struct sockaddr_in first {};
    for (int fd = 0; fd < 3; ++fd) {
        unsigned char buf[16] = {};
        socklen_t len = sizeof buf;
        if (getsockname(fd, reinterpret_cast<struct sockaddr*>(buf), &len) != 0) {
            if (errno == EBADF || errno == ENOTSOCK) return false;
            detail_errno("getsockname", errno, __LINE__);
            throw Fail{4};
        }
        struct sockaddr_in in;
        std::memcpy(&in, buf, sizeof in);
        if (in.sin_family != AF_INET) return false;
        if (fd == 0)
            first = in;
        else if (in.sin_port != first.sin_port || in.sin_addr.s_addr != first.sin_addr.s_addr)
            return false;
    }
    return true;
}

const dae_procsinfo_t& get_parent_info() {
    if (!g_parent_cached) {
        pid_t pp = getppid();
        if (dae_getprocs(pp, &g_parent) != 1) throw Fail{4};
        if (g_parent.pi_state <= 2) {
            detail_error(DAE_EM_PPROCENTRYSTATE, __LINE__);
            throw Fail{4};
        }
        if (g_parent.pi_pid != pp) {
            detail_error(DAE_EM_PPROCENTRYPID, __LINE__);
            throw Fail{4};
        }
        g_parent_cached = true;
    }
    return g_parent;
}

bool is_parent_SRC() {
    const dae_procsinfo_t& p = get_parent_info();
    return std::strcmp(p.pi_comm, "subsysmaster") == 0 && p.pi_uid == 0 && p.pi_ppid == 1 &&
           p.pi_pgrp == p.pi_pid && p.pi_sid == p.pi_pgrp && p.pi_ttyp == 0;
}

int verify_parent() {
    int allowed = prof.allowed_parents;
    if (allowed <= 0 || allowed >= 8) {
        detail_error(DAE_EM_PINVALID, __LINE__);
        throw Fail{2};
    }
    if (is_parent_inetd()) {
        if (allowed & DAE_P_INETD) return 1;
        detail_error(DAE_EM_PWRONG_INETD, __LINE__);
        throw Fail{3};
    }
    if (is_parent_SRC()) {
        if (allowed & DAE_P_SRC) return 0;
        detail_error(DAE_EM_PWRONG_SRC, __LINE__);
        throw Fail{3};
    }
    if (allowed & DAE_P_OTHER) return 2;
    detail_error(DAE_EM_PWRONG_OTHER, __LINE__);
    throw Fail{3};
}

void ignore_terminal_signals() {
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) sigact(s, SIG_IGN, 0);
}

// Leaves the starting process behind so that the daemon is nobody's child
// but init's (or a subreaper's): the caller exits, the child goes on once
// its parent has changed.
void migrate_daemon(int mode) {
    if (mode != 2 || getppid() == 1) return;
    int p[2];
    if (pipe(p) != 0) {
        detail_errno("pipe", errno, __LINE__);
        throw Fail{5};
    }
    pid_t me = getpid();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(p[0]);
        close(p[1]);
        detail_errno("fork", e, __LINE__);
        throw Fail{5};
    }
    if (pid > 0) {
        close(p[0]);
        exit(0);
    }
    close(p[1]);
    char c;
    for (;;) {
        ssize_t n = read(p[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    close(p[0]);
    while (getppid() == me) {
        std::this_thread::sleep_for(qv::scaled_seconds(1));
    }
}

void do_set_psalloc(int mode) {
    const ModeOptions& m = prof.modes[mode];
    if (!m.psalloc_set) return;
    if (m.psalloc > DAE_A_EARLY) {
        detail_error(DAE_EM_AINVALID, __LINE__);
        throw Fail{13};
    }
    if (m.psalloc == DAE_A_LATE || m.psalloc == DAE_A_EARLY) {
        detail_error(DAE_EM_NOPSALLOC, __LINE__);
        throw Fail{12};
    }
}

bool has_controlling_terminal() {
    char path[L_ctermid];
    if (ctermid(path) == nullptr || path[0] == '\0') return true;
    int fd = retry_open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) return errno != ENXIO;
    close(fd);
    return true;
}

void release_controlling_terminal() {
    char path[L_ctermid];
    if (ctermid(path) == nullptr) return;
    int fd = retry_open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) return;
    ioctl(fd, TIOCNOTTY, 0);
    close(fd);
}

void create_session() {
    setsid();
    pid_t me = getpid();
    if (getsid(0) != me && getpgrp() != me) {
        detail_error(DAE_EM_SESSION, __LINE__);
        throw Fail{6};
    }
    if (has_controlling_terminal()) {
        release_controlling_terminal();
        if (has_controlling_terminal()) {
            detail_error(DAE_EM_SESSION, __LINE__);
            throw Fail{6};
        }
    }
}

void zombie_killer(int) {
    int e = errno;
    for (;;) {
        pid_t r = waitpid(-1, nullptr, WNOHANG);
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    errno = e;
}

void setup_nonterminal_signals(int mode) {
    sigact(SIGPIPE, SIG_IGN, 0);
    if (mode != 0)
        sigact(SIGTERM, prof.stop_cancel ? prof.stop_cancel : SIG_DFL,
               prof.restart ? SA_RESTART : 0);
    const ModeOptions& m = prof.modes[mode];
    if (m.prevent_zombies)
        sigact(SIGCHLD, zombie_killer, SA_NOCLDSTOP | (m.zombie_restart ? SA_RESTART : 0));
    // No low-paging-space signal exists here: nothing to protect against.
}

void close_files(int mode) {
    if (prof.modes[mode].keep_files_open) return;
    errno = 0;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0) {
        if (errno != 0) {
            detail_errno("sysconf", errno, __LINE__);
            throw Fail{8};
        }
        limit = 2000;
    }
    int from = mode == 2 ? 0 : 3;
    if (limit <= from) return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, (unsigned)from, (unsigned)(limit - 1), 0u) == 0) return;
#endif
    for (long fd = from; fd < limit; ++fd) close((int)fd);
}

void null_files() {
    for (int fd = 0; fd < 3; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0) continue;
        if (errno != EBADF) {
            detail_errno("fstat", errno, __LINE__);
            throw Fail{9};
        }
        int n = retry_open("/dev/null", O_RDWR);
        if (n < 0) {
            detail_errno("open", errno, __LINE__);
            throw Fail{9};
        }
        if (n != fd) {
            close(n);
            detail_error(DAE_EM_DEVNULLFD, __LINE__);
            throw Fail{9};
        }
    }
}

void misc_stuff() {
    if (chdir("/") != 0) {
        detail_errno("chdir", errno, __LINE__);
        throw Fail{10};
    }
    umask(0);
}

void dae_release() {
    if (dae_process_is_the_daemon() && g_sem_id >= 0) semctl(g_sem_id, 0, IPC_RMID);
}

void do_exclusive(int mode) {
    const ModeOptions& m = prof.modes[mode];
    if (!m.exclusive) return;
    if (m.excl_path == nullptr || m.excl_id == 0) {
        detail_error(DAE_EM_EXCLINVALID, __LINE__);
        throw Fail{15};
    }
    key_t key = ftok(m.excl_path, m.excl_id);
    if (key == (key_t)-1) {
        detail_errno("ftok", errno, __LINE__);
        throw Fail{16};
    }
    for (int tries = 0;; ++tries) {
        int id = semget(key, 1, IPC_CREAT | 0664);
        if (id < 0) {
            detail_errno("semget", errno, __LINE__);
            throw Fail{16};
        }
        struct sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
        int rc;
        do rc = semop(id, ops, 2);
        while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            g_sem_id = id;
            atexit(dae_release);
            return;
        }
        if (errno == EAGAIN) {
            detail_error(DAE_EM_EXCLBUSY, __LINE__);
            throw Fail{17};
        }
        if ((errno == EINVAL || errno == EIDRM) && tries < 2) continue;
        detail_errno("semop", errno, __LINE__);
        throw Fail{16};
    }
}

}  // namespace

int pid_state = 0;

void detail_error(const char* tag, int line) {
    if (g_detail == nullptr) return;
    copy_cut(g_detail->dae_error_string, sizeof g_detail->dae_error_string, tag);
    copy_cut(g_detail->dae_filename, sizeof g_detail->dae_filename, kModule);
    copy_cut(g_detail->dae_fileversion, sizeof g_detail->dae_fileversion, kVersion);
    g_detail->dae_fileline = line;
}

void detail_errno(const char* call, int err, int line) {
    char text[80];
    std::snprintf(text, sizeof text, "%s failed: %s", call, std::strerror(err));
    detail_error(text, line);
}

bool detail_is_set() { return g_detail != nullptr && g_detail->dae_fileline != 0; }
void detail_detach() { g_detail = nullptr; }

}  // namespace dae

using namespace dae;

extern "C" {

void dae_init_psalloc(dae_parent_t modes, dae_psalloc_t policy, int value1, int value2) {
    for_modes(modes, [&](ModeOptions& m) {
        m.psalloc = policy;
        m.ps_value1 = value1;
        m.ps_value2 = value2;
        m.psalloc_set = true;
    });
}

void dae_init_lowps(dae_parent_t modes, void (*handler)(int), int restart) {
    for_modes(modes, [&](ModeOptions& m) {
        m.lowps_handler = handler;
        m.lowps_set = true;
        m.lowps_restart = restart != 0;
    });
}

void dae_init_prevent_zombies(dae_parent_t modes, int restart) {
    for_modes(modes, [&](ModeOptions& m) {
        m.prevent_zombies = true;
        m.zombie_restart = restart != 0;
        m.sigchld_handler = zombie_killer;
    });
}

void dae_init_exclusive(dae_parent_t modes, const char* path, int id) {
    for_modes(modes, [&](ModeOptions& m) {
        m.exclusive = true;
        m.excl_path = path;
        m.excl_id = (unsigned char)(id & 0xff);
    });
}

void dae_init_keep_files_open(dae_parent_t modes) {
    for_modes(modes, [&](ModeOptions& m) { m.keep_files_open = true; });
}

namespace {
void clear_channel_handlers() {
    prof.stop_normal = nullptr;
    prof.stop_forced = nullptr;
    prof.trace_begin = nullptr;
    prof.trace_end = nullptr;
    prof.refresh = nullptr;
    prof.long_status = nullptr;
    prof.other_req = nullptr;
}

void set_channel(int comm, const dae_req_msq_t* h, int restart) {
    prof.src_comm = comm;
    prof.stop_sig_normal = prof.stop_sig_forced = 0;
    prof.sig_stop_normal = prof.sig_stop_forced = nullptr;
    clear_channel_handlers();
    prof.stop_cancel = nullptr;
    if (h != nullptr) {
        prof.stop_normal = h->dae_stop_normal;
        prof.stop_forced = h->dae_stop_forced;
        prof.stop_cancel = h->dae_stop_cancel;
        prof.trace_begin = h->dae_trace_begin;
        prof.trace_end = h->dae_trace_end;
        prof.refresh = h->dae_refresh;
        prof.long_status = h->dae_long_status;
        prof.other_req = h->dae_other_req;
    }
    prof.restart = restart;
}
}  // namespace

void dae_init_SRC_sig(int normal_sig, int forced_sig, const dae_req_sig_t* handlers, int restart) {
    if (pid_state != 0) return;
    prof.src_comm = kCommSig;
    prof.stop_sig_normal = normal_sig;
    prof.stop_sig_forced = forced_sig;
    prof.sig_stop_normal = handlers ? handlers->dae_stop_normal : nullptr;
    prof.sig_stop_forced = handlers ? handlers->dae_stop_forced : nullptr;
    prof.stop_cancel = handlers ? handlers->dae_stop_cancel : nullptr;
    prof.restart = restart;
    clear_channel_handlers();
    prof.msq_key = 0;
    prof.msq_type = 0;
    prof.sock_fd = 0;
    prof.src_fd_out = nullptr;
}

void dae_init_term_sig(void (*handler)(int), int restart) {
    dae_req_sig_t h = {handler, handler, handler};
    dae_init_SRC_sig(SIGTERM, SIGTERM, &h, restart);
}

void dae_init_SRC_msq(int* descriptor, key_t key, long type, const dae_req_msq_t* handlers,
                      int restart) {
    if (pid_state != 0) return;
    set_channel(kCommMsq, handlers, restart);
    prof.msq_key = key;
    prof.msq_type = type;
    prof.sock_fd = 0;
    prof.src_fd_out = descriptor;
}

void dae_init_SRC_sock(int* descriptor, const dae_req_sock_t* handlers, int restart) {
    if (pid_state != 0) return;
    set_channel(kCommSock, handlers, restart);
    prof.msq_key = 0;
    prof.msq_type = 0;
    prof.sock_fd = descriptor ? *descriptor : -1;
    prof.src_fd_out = descriptor;
}

void dae_init_SRC_sock_block(void) {
    if (pid_state != 0) return;
    prof.sock_block = 1;
}

int dae_init(dae_parent_t* parents, dae_error_detail_t* detail) {
    int saved = errno;
    if (prof.src_fd_out != nullptr) *prof.src_fd_out = -1;
    detail_attach(detail);
    if (pid_state != 0) {
        detail_error(DAE_EM_NOTAGAIN, __LINE__);
        detail_detach();
        errno = saved;
        return 1;
    }
    int rc = 0;
    try {
        prof.allowed_parents = 0;
        if (parents != nullptr) {
            prof.allowed_parents = *parents;
            *parents = 0;
        }
        int mode = verify_parent();
        if (parents != nullptr) *parents = 1 << mode;
        ignore_terminal_signals();
        migrate_daemon(mode);
        do_set_psalloc(mode);
        create_session();
        setup_nonterminal_signals(mode);
        close_files(mode);
        null_files();
        misc_stuff();
        if (mode == 0) {
            int src = src_init();
            if (src != 0) throw Fail{src};
        }
        null_files();
        do_exclusive(mode);
        pid_state = getpid();
        dae_pid__INTERNAL__ = pid_state;
    } catch (const Fail& f) {
        rc = f.code;
        pid_state = -1;
        dae_pid__INTERNAL__ = -1;
    }
    detail_detach();
    errno = saved;
    return rc;
}

int dae_process_is_the_daemon(void) { return pid_state > 0 && pid_state == getpid() ? 1 : 0; }

int dae_pause_for_debugger(void) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCONT, &sa, &old);
    pause();
    return sigaction(SIGCONT, &old, nullptr);
}

int dae_getprocs(pid_t pid, dae_procsinfo_t* info) {
    char buf[512];
    const char* call = nullptr;
    std::memset(info, 0, sizeof *info);
    if (!read_proc("/proc/%d/stat", pid, buf, sizeof buf, call)) {
        detail_errno(call, errno, __LINE__);
        return -1;
    }
    char* close_paren = std::strrchr(buf, ')');
    char* open_paren = std::strchr(buf, '(');
    if (close_paren == nullptr || open_paren == nullptr || open_paren > close_paren) {
        detail_errno("strrchr", EINVAL, __LINE__);
        return -1;
    }
    char* end = nullptr;
    long p = std::strtol(buf, &end, 10);
    if (end == buf) {
        detail_errno("sscanf", EINVAL, __LINE__);
        return -1;
    }
    size_t clen = (size_t)(close_paren - open_paren - 1);
    if (clen > 15) clen = 15;
    std::memcpy(info->pi_comm, open_paren + 1, clen);
    info->pi_comm[clen] = '\0';
    char state = 0;
    long ppid = 0, pgrp = 0, sid = 0, tty = 0;
    unsigned long flags = 0;
    if (close_paren[1] == '\0' || std::sscanf(close_paren + 2, "%c %ld %ld %ld %ld %*d %lu", &state,
                                              &ppid, &pgrp, &sid, &tty, &flags) != 6) {
        detail_errno("sscanf", EINVAL, __LINE__);
        return -1;
    }
    info->pi_pid = (pid_t)p;
    info->pi_ppid = (pid_t)ppid;
    info->pi_pgrp = (pid_t)pgrp;
    info->pi_sid = (pid_t)sid;
    info->pi_ttyp = tty;
    info->pi_flags = flags;
    info->pi_state = (state == 'D' || state == 'R' || state == 'S') ? 4
                     : state == 'T'                                 ? 3
                     : state == 'Z'                                 ? 2
                                                                    : 0;
    if (!read_proc("/proc/%d/status", pid, buf, sizeof buf, call)) {
        detail_errno(call, errno, __LINE__);
        return -1;
    }
    char* uid = std::strstr(buf, "\nUid:");
    long u = 0;
    if (uid == nullptr) {
        detail_errno("strstr", EINVAL, __LINE__);
        return -1;
    }
    if (std::sscanf(uid, "\nUid:\t%ld", &u) != 1) {
        detail_errno("sscanf", EINVAL, __LINE__);
        return -1;
    }
    info->pi_uid = (uid_t)u;
    return 1;
}

}  // extern "C"
