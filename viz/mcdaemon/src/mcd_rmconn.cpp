// Resource-manager connections: the lock check, the announcement socket
// "rmsrv", connecting to a manager's own socket with its retries, running
// its start command with the output captured, reaping it, and cleaning up
// a connection that ended.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mccommon/rm_proto.h"
#include "mcd_messages.h"
#include "mcd_parts.h"
#include "mcd_shm.h"
#include "qv/timescale.h"
#include "ringlog/ringlog.h"

namespace {

constexpr char kRmServer[] = "/var/qv/IW/soc/mc/rmsrv";
constexpr char kTraceFilePath[] = "/var/qv/IW/log/mc/trace";
// Descriptors above this cannot be watched by the loop's select masks.
constexpr int kMaxRmFd = 254;
constexpr int kMaxStartWords = 50;
constexpr size_t kStartOutput = 4095;

// MSG numbers of set 3 this part logs.
enum : int {
    MSG_TOO_MANY_FDS = 36,    // 2610-203
    MSG_NO_USER = 38,         // 2610-205
    MSG_START_OUTPUT = 43,    // 2610-210
    MSG_ANN_INCOMPLETE = 44,  // 2610-211
    MSG_ANN_INCORRECT = 45,   // 2610-212
    MSG_CONNECT_FAILED = 46,  // 2610-213
    MSG_NOT_THE_RM = 189,     // 2610-436
};

std::string rm_path(const char* format, const char* name) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, name);
    return buf;
}

void log_syscall(const char* call, int err) {
    MCD_LOG_ERR(MSG_SYSCALL, call, err, std::strerror(err));
}

rsrc_mgr_ctrl* rm_by_id(uint32_t id) {
    return rsrc_mgr_ctrl_ptrs != nullptr && id <= CDB_max_rm_id ? rsrc_mgr_ctrl_ptrs[id] : nullptr;
}

// The uid of a user by name; false (errno-style `err`) when there is none.
bool uid_of_user(const char* name, struct passwd* pw, std::vector<char>* buf, int* err) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    buf->assign(static_cast<size_t>(size), '\0');
    struct passwd* found = nullptr;
    int e = getpwnam_r(name, pw, buf->data(), buf->size(), &found);
    *err = e != 0 ? e : ENOENT;
    return e == 0 && found != nullptr;
}

// The hub hands a manager its clients' commands and identities and takes
// what comes back as the manager's answers: whoever listens on the
// manager's socket must be root (every manager on the API runs as root) or
// the user the manager is defined to run as.
bool listener_may_serve(const rsrc_mgr_ctrl* rm, int fd, int64_t* uid) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    *uid = -1;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *uid = cred.uid;
    if (cred.uid == 0) return true;
    if (rm->user == nullptr || rm->user[0] == '\0') return false;
    struct passwd pw {};
    std::vector<char> buf;
    int err = 0;
    return uid_of_user(rm->user, &pw, &buf, &err) && pw.pw_uid == cred.uid;
}

bool set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// ---- announcements ----------------------------------------------------------

// An announcement is one message of 52 bytes, sent as soon as its sender
// has connected.  A peer that connects and sends nothing, or claims a long
// message, must not hold what clients and managers need: the message is
// read within its first buffer, and of the connections not yet announced
// only the newest are kept (each new one beyond them ends the oldest).
constexpr uint32_t kAnnounceMost = 512;
constexpr uint32_t kAnnouncingMost = 16;

// One announcement connection while its message is read, on the list of
// those still open, oldest first.
struct AnnConn {
    int fd;
    uint8_t* buf;
    uint32_t allocated;
    uint32_t received;
    AnnConn* prev;
    AnnConn* next;
};

AnnConn* g_ann_first = nullptr;
AnnConn* g_ann_last = nullptr;
uint32_t g_ann_count = 0;

void drop_announcement(AnnConn* c) {
    (c->prev != nullptr ? c->prev->next : g_ann_first) = c->next;
    (c->next != nullptr ? c->next->prev : g_ann_last) = c->prev;
    --g_ann_count;
    free_read_select(c->fd);
    close(c->fd);
    monitord_free(c->buf);
    monitord_free(c);
}

void keep_announcement(int fd, SocCallback* read) {
    if (g_ann_count == kAnnouncingMost) {
        ++daemon_cntrs[CNT_VIZ_REJECTS];
        MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: rmsrv: fd %d closed, never announced\n", g_ann_first->fd);
        drop_announcement(g_ann_first);
    }
    auto* c = static_cast<AnnConn*>(monitord_malloc_clear(sizeof(AnnConn)));
    c->fd = fd;
    c->prev = g_ann_last;
    (g_ann_last != nullptr ? g_ann_last->next : g_ann_first) = c;
    g_ann_last = c;
    ++g_ann_count;
    set_read_callback(fd, read, reinterpret_cast<intptr_t>(c));
}

// The checks in their order: 0 and the manager, or the 2610-212 value (with
// `incomplete` for a message too short to hold the field checked).
bool check_announcement(const uint8_t* m, uint32_t len, rsrc_mgr_ctrl** rm, int64_t* bad,
                        bool* incomplete) {
    using namespace mcrm;
    auto need = [&](uint32_t bytes) {
        if (len >= bytes) return true;
        *incomplete = true;
        return false;
    };
    if (m[kStreamVersionAt] != kStreamVersion) {
        *bad = m[kStreamVersionAt];
        return false;
    }
    if (!need(kStreamOffsets + 4)) return false;
    uint32_t offset = qv::get_le32(m + kStreamOffsets);
    if (offset != kAnnouncePacket) {
        *bad = offset;
        return false;
    }
    if (!need(kAnnouncePacket + 8)) return false;
    uint32_t word = qv::get_le32(m + kAnnouncePacket);
    if (packet_kind(word) != kKindNotification) {
        *bad = packet_kind(word);
        return false;
    }
    if (packet_len(word) != kAnnouncePacketLen) {
        *bad = packet_len(word);
        return false;
    }
    uint16_t code = qv::get_le16(m + kAnnouncePacket + kNotifyCode);
    if (code != kNtfRmId) {
        *bad = code;
        return false;
    }
    if (!need(kAnnouncePacket + kAnnouncePacketLen)) return false;
    uint16_t id = qv::get_le16(m + kAnnouncePacket + kAnnounceRmId);
    *rm = rm_by_id(id);
    if (*rm == nullptr) {
        *bad = id;
        return false;
    }
    return true;
}

void get_rmID(intptr_t arg) {
    auto* c = reinterpret_cast<AnnConn*>(arg);
    int rc = read_stream_soc(c->fd, &c->buf, &c->allocated, &c->received, 8, nullptr, 0, 1, nullptr,
                             kAnnounceMost);
    if (rc == 0) return;
    if (rc < 0) {
        MCD_LOG_ERR(MSG_ANN_INCOMPLETE);
        drop_announcement(c);
        return;
    }
    rsrc_mgr_ctrl* rm = nullptr;
    int64_t bad = 0;
    bool incomplete = false;
    if (!check_announcement(c->buf, c->received, &rm, &bad, &incomplete)) {
        if (incomplete) {
            MCD_LOG_ERR(MSG_ANN_INCOMPLETE);
        } else {
            MCD_LOG_ERR(MSG_ANN_INCORRECT, static_cast<int>(bad));
        }
        drop_announcement(c);
        return;
    }
    if (rm->class_key == 0) {
        MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: announcement of %s (class key 0) dropped\n", rm->name);
        drop_announcement(c);
        return;
    }
    MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: announcement of %s (fd %d)\n", rm->name, rm->fd);
    drop_announcement(c);
    if (rm->fd < 0) {
        connect_to_rm(rm);
    } else {
        ++rm->queued_announcements;
    }
}

void viz_accept_Unix_conn(intptr_t listener) {
    int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
            MCD_TRACE(TRC_RMCTRL, 2, "rmctrl: rmsrv accept: %d\n", err);
        } else {
            log_syscall("accept", err);
        }
        return;
    }
    if (fd > kMaxRmFd) {
        ++daemon_cntrs[CNT_VIZ_REJECTS];
        MCD_LOG_ERR(MSG_TOO_MANY_FDS, "R(from)");
        close(fd);
        return;
    }
    // Every manager on the resource manager API runs as root (it refuses to
    // start otherwise), and an announcement makes the hub connect to a
    // socket of the sender's choosing by name: nobody else may send one.
    struct ucred cred {};
    socklen_t clen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.uid != 0) {
        ++daemon_cntrs[CNT_VIZ_REJECTS];
        MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: rmsrv: peer uid %d pid %d refused\n",
                  static_cast<int>(cred.uid), static_cast<int>(cred.pid));
        close(fd);
        return;
    }
    if (!set_nonblocking(fd)) {
        log_syscall("fcntl", errno);
        close(fd);
        return;
    }
    keep_announcement(fd, get_rmID);
}

// ---- connecting --------------------------------------------------------------

void retry_connect_to_rm(void* arg, void*) {
    auto* rm = static_cast<rsrc_mgr_ctrl*>(arg);
    rm->flags &= ~kRmRetryScheduled;
    if (rm->flags & kRmConnecting) connect_to_rm(rm);
}

void schedule_retry(rsrc_mgr_ctrl* rm, double seconds) {
    if (rm->flags & kRmRetryScheduled) return;
    rm->flags |= kRmRetryScheduled;
    sched_action(retry_connect_to_rm, rm, seconds * qv::time_scale());
}

void give_up_connect(rsrc_mgr_ctrl* rm) {
    rm->flags &= ~kRmConnecting;
    process_disconnect(rm);
}

// ---- starting ------------------------------------------------------------------

void close_output_pipe(rsrc_mgr_ctrl* rm) {
    if (rm->pipe_fd < 0) return;
    free_read_select(rm->pipe_fd);
    close(rm->pipe_fd);
    rm->pipe_fd = -1;
}

void get_startcmd_output(intptr_t arg) {
    auto* rm = reinterpret_cast<rsrc_mgr_ctrl*>(arg);
    char buf[kStartOutput + 1];
    ssize_t n = read(rm->pipe_fd, buf, kStartOutput);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        close_output_pipe(rm);
        return;
    }
    buf[n] = '\0';
    MCD_LOG_ERR(MSG_START_OUTPUT, rm->name, buf);
}

void close_start_window(void* arg, void*) {
    auto* rm = static_cast<rsrc_mgr_ctrl*>(arg);
    rm->flags &= ~kRmStartWindow;
    close_output_pipe(rm);
    rm->flags |= kRmStartedOnce;
    MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: start window of %s closed, flags 0x%04x\n", rm->name,
              rm->flags);
    if ((rm->flags & (kRmConnecting | kRmConnected | kRmDisconnected)) == 0) {
        process_disconnect(rm);
    } else if ((rm->flags & (kRmConnecting | kRmConnected)) == kRmConnecting) {
        // A manager that holds its lock but never accepts would keep its
        // commands waiting as long as the retries go on.
        rm_fail_waiting_cmds(rm);
        mcp_complete_response_queue();
    }
}

// The manager's directory becomes its user's, and only its user may write
// in it (the manager itself runs as root and writes there).  A link at the
// name is refused rather than followed: whatever it names would be handed
// to the user.  False after the 2610-208 entry.
bool give_dir_to(const char* dir, uid_t uid, gid_t gid) {
    const char* call = "chown";
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    bool ok = fd >= 0 && fchown(fd, uid, gid) == 0;
    if (ok && fstat(fd, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH))) {
        call = "chmod";
        ok = fchmod(fd, st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) == 0;
    }
    int e = errno;
    if (fd >= 0) close(fd);
    if (!ok) MCD_LOG_ERR(MSG_DIRCALL, call, dir, e, std::strerror(e));
    return ok;
}

// 0, or -1 after the 2610-205/-208 entry.
int make_rm_dirs(const rsrc_mgr_ctrl* rm) {
    struct passwd pw {};
    std::vector<char> buf;
    int e = 0;
    if (!uid_of_user(rm->user, &pw, &buf, &e)) {
        MCD_LOG_ERR(MSG_NO_USER, rm->user, rm->name, e, std::strerror(e));
        return -1;
    }
    std::vector<const char*> clusters{"IW"};
    if ((monitord_flags & kFlagSR) && std::strcmp(cluster_name, "IW") != 0 &&
        (rm->flags & kRmGlobalized))
        clusters.push_back(cluster_id);
    for (const char* cl : clusters) {
        for (const char* fmt : {"/var/qv/%s/run/mc/%s", "/var/qv/%s/log/mc/%s"}) {
            char dir[512];
            std::snprintf(dir, sizeof dir, fmt, cl, rm->name);
            if (!mcd_ensure_dir(dir, 0755)) {
                int e = errno;
                MCD_LOG_ERR(MSG_DIRCALL, "mkdir", dir, e, std::strerror(e));
                return -1;
            }
            if (!give_dir_to(dir, pw.pw_uid, pw.pw_gid)) return -1;
        }
    }
    return 0;
}

// The child's side of a start: never returns.
[[noreturn]] void run_start_command(const rsrc_mgr_ctrl* rm, int write_end, char** argv,
                                    const char* program) {
    cat_close_cat();
    // Standard input reads nothing, so that the first file the manager
    // opens does not become it.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd != 0) {
        dup2(null_fd, 0);
        if (null_fd > 0) close(null_fd);
    }
    dup2(write_end, 1);
    dup2(write_end, 2);
    kleenup(3, nullptr, nullptr);
    execvp(program, argv);
    int e = errno;
    char path[128];
    std::snprintf(path, sizeof path, "/var/qv/IW/log/mc/default.RMgr.%d", rm->rm_id);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        dup2(fd, 2);
        if (fd != 2) close(fd);
    }
    // The message of a failed load, written without the log's lock (another
    // thread of the parent may have held it at the fork).
    char line[1024];
    int n = std::snprintf(line, sizeof line, "%s/%05d/%s  ", __FILE_NAME__, __LINE__, kMcdVersion);
    if (n > 0 && n < static_cast<int>(sizeof line))
        std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                      monitord_default_msg(MSG_LOADCALL), "execv", e, std::strerror(e), program,
                      "");
    ssize_t ignored = write(2, line, std::strlen(line));
    (void)ignored;
    _exit(127);
}

}  // namespace

std::vector<std::string> split_start_command(const char* command) {
    std::vector<std::string> words;
    const char* p = command;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
        if (words.size() < 1 + kMaxStartWords) words.emplace_back(start, p);
    }
    return words;
}

int check_rm_lock(const rsrc_mgr_ctrl* rm) {
    std::string path = rm_path("/var/qv/IW/lck/mc/RM%s", rm->name);
    // The loop must not wait here: a FIFO at the name would hold open until
    // a writer came.  The manager takes its lock in a plain file and never
    // through a link, so anything else is a manager not running.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT) log_syscall("open", errno);
        return 0;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: lock file is not a plain file\n", rm->name);
        close(fd);
        return 0;
    }
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 4;
    int rc;
    if (fcntl(fd, F_GETLK, &lk) != 0) {
        log_syscall("fcntl", errno);
        rc = -1;
    } else {
        rc = lk.l_type == F_UNLCK ? 0 : 1;
    }
    close(fd);
    return rc;
}

void viz_make_Unix_server() {
    if (const char* v = std::getenv("MONITORD_RMPE_DUMPS"); v != nullptr && *v != '\0') {
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        if (*end == '\0' && n >= 0 && n <= 100000) rmpe_dump_limit = static_cast<uint32_t>(n);
    }
    make_Unix_server(kRmServer, viz_accept_Unix_conn, 0660);
}

int viz_check_locks(int rm_id, int refresh) {
    MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: viz_check_locks(%d, %d)\n", rm_id, refresh);
    uint32_t first = rm_id < 0 ? 0 : static_cast<uint32_t>(rm_id);
    uint32_t last = rm_id < 0 ? CDB_max_rm_id : static_cast<uint32_t>(rm_id);
    for (uint32_t i = first; i <= last && rsrc_mgr_ctrl_ptrs != nullptr; ++i) {
        rsrc_mgr_ctrl* rm = rm_by_id(i);
        if (rm == nullptr || rm->class_key == 0) {
            MCD_TRACE(TRC_RMCTRL, 2, "rmctrl: lock check: no manager %u to serve\n", i);
            continue;
        }
        if (refresh) {
            if (rm->start_cond[0] == '\0' || (rm->props & kRmAutoStart) ||
                access(rm->start_cond, F_OK) != 0)
                continue;
            rm->props |= kRmAutoStart;
        }
        if (check_rm_lock(rm) == 1) {
            connect_to_rm(rm);
        } else {
            if (rm->shm_seg != nullptr) shm_del_shm_seg(rm);
            if (rm->props & kRmAutoStart) viz_start_rm(rm);
        }
    }
    return 0;
}

void connect_to_rm(rsrc_mgr_ctrl* rm) {
    if (rm->flags & kRmConnected) return;
    if (rm->flags & kRmConnecting) {
        if (check_rm_lock(rm) != 1) {
            MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: lock not held, connecting ends\n", rm->name);
            if (rm->fd >= 0) {
                close(rm->fd);
                rm->fd = -1;
            }
            give_up_connect(rm);
            return;
        }
    } else {
        rm->flags |= kRmConnecting;
        rm->connect_attempts = 0;
    }
    if ((rm->cq_flags & kRmCommandQueued) || (rm->flags & kRmWritePending)) {
        schedule_retry(rm, 0.5);
        return;
    }
    ++rm->connect_attempts;
    if (rm->fd < 0) {
        // Non-blocking from the start: a manager whose listen queue is full
        // must not hold the loop in connect.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            log_syscall("socket", errno);
            give_up_connect(rm);
            return;
        }
        if (fd > kMaxRmFd) {
            ++daemon_cntrs[CNT_VIZ_REJECTS];
            MCD_LOG_ERR(MSG_TOO_MANY_FDS, "R(to)");
            close(fd);
            schedule_retry(rm, rm->connect_attempts <= 4 ? 2 : 60);
            return;
        }
        rm->fd = fd;
    }
    std::string path = rm_path("/var/qv/IW/soc/mc/RM%s.0", rm->name);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(rm->fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN) {
            MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: connect attempt %d: %d\n", rm->name,
                      rm->connect_attempts, err);
            schedule_retry(rm, rm->connect_attempts <= 4 ? 2 : 60);
            return;
        }
        MCD_LOG_ERR(MSG_CONNECT_FAILED, rm->name, err, std::strerror(err));
        close(rm->fd);
        rm->fd = -1;
        give_up_connect(rm);
        return;
    }
    if (int64_t uid = -1; !listener_may_serve(rm, rm->fd, &uid)) {
        MCD_LOG_ERR(MSG_NOT_THE_RM, path.c_str(), rm->name, static_cast<int>(uid));
        close(rm->fd);
        rm->fd = -1;
        give_up_connect(rm);
        return;
    }
    rm->flags &= ~kRmConnecting;
    rm->flags |= kRmConnected | kRmStartedOnce;
    // A manager's answers to a window of commands come as messages of many
    // packets, back to back.
    free_stream_ahead(&rm->in_ahead);
    rm->in_ahead.room = kRmAheadRoom;
    set_read_callback(rm->fd, viz_read_resmon_soc, reinterpret_cast<intptr_t>(rm));
    MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: connected to %s on fd %d\n", rm->name, rm->fd);
    queue_client_ID_to_rm(rm);
    if (rm->props & kRmReqClCfgStat)
        viz_queue_error_to_rm(rm, mcrm::kErrClusterStatus, (monitord_flags & 7u) + 0x1000);
    if (rm->flags & kRmDisconnected) {
        rm->flags &= ~kRmDisconnected;
        inst_change_state(rm, 0);
    }
}

int viz_start_rm(rsrc_mgr_ctrl* rm) {
    if ((rm->flags & (kRmConnected | kRmStartWindow)) || rm->pipe_fd >= 0 || rm->pid > 0) return 0;
    rm->flags |= kRmStartWindow;
    sched_action(close_start_window, rm, rm->start_time * qv::time_scale());
    if (rm->flags & kRmStartedOnce) {
        MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: started before, waiting for its announcement\n",
                  rm->name);
        return -1;
    }
    rm->flags &= ~kRmDisconnected;
    if ((rm->props & kRmMkDirs) && make_rm_dirs(rm) != 0) return -1;
    std::vector<std::string> words = split_start_command(rm->start_cmd);
    if (words.empty()) {
        MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: no start command\n", rm->name);
        return -1;
    }
    // argv is made before the fork: the child of a threaded process
    // allocates nothing.
    std::string argv0 = words[0].substr(words[0].rfind('/') + 1);
    std::vector<char*> argv;
    argv.push_back(argv0.data());
    for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
    argv.push_back(nullptr);

    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) MCD_SYSCALL_EXIT("pipe", errno);
    MCD_ASSERT(pfd[0] < kMaxDescriptors, static_cast<uint32_t>(pfd[0]), 0, "pipe read end");
    if (!set_nonblocking(pfd[0])) MCD_SYSCALL_EXIT("fcntl", errno);
    tr_set_filename_1("");
    pid_t pid = fork();
    if (pid < 0) MCD_SYSCALL_EXIT("fork", errno);
    if (pid == 0) {
        close(pfd[0]);
        run_start_command(rm, pfd[1], argv.data(), words[0].c_str());
    }
    tr_set_filename_1(kTraceFilePath);
    close(pfd[1]);
    rm->pipe_fd = pfd[0];
    rm->pid = pid;
    set_read_callback(pfd[0], get_startcmd_output, reinterpret_cast<intptr_t>(rm));
    MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: start command pid %d: %s\n", rm->name,
              static_cast<int>(pid), rm->start_cmd);
    return 0;
}

void viz_bury_them() {
    for (;;) {
        int status = 0;
        pid_t pid = wait3(&status, WNOHANG, nullptr);
        if (pid == 0) return;
        if (pid < 0) {
            if (errno == EINTR) continue;
            if (errno == ECHILD) return;
            MCD_SYSCALL_EXIT("wait3", errno);
        }
        rsrc_mgr_ctrl* owner = nullptr;
        for (uint32_t i = 0; rsrc_mgr_ctrl_ptrs != nullptr && i <= CDB_max_rm_id; ++i)
            if (rsrc_mgr_ctrl* rm = rm_by_id(i); rm != nullptr && rm->pid == pid) owner = rm;
        if (owner == nullptr) {
            MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: reaped pid %d, status 0x%x\n", static_cast<int>(pid),
                      status);
            continue;
        }
        owner->pid = 0;
        int code = (status >> 8) & 0xff;
        MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: start command ended, status 0x%x\n", owner->name,
                  status);
        if (code != 0)
            log_error_num_text(TMPL_RM_START, __FILE_NAME__, __LINE__, code, owner->name);
    }
}

void process_disconnect(rsrc_mgr_ctrl* rm) {
    if (rm->flags & kRmDisconnected) return;
    rm->flags |= kRmDisconnected;
    MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: disconnect processed\n", rm->name);
    // Command lists belong to their commands; the daemon's own packets go.
    XcbQueue keep;
    while (xcb* x = rm->wq.first) {
        rm->wq.first = x->next;
        x->next = nullptr;
        x->written = 0;
        if (x->owner != nullptr) {
            x->flags &= static_cast<uint8_t>(~kXcbTraced);
            if (x->kind == XCB_CMDLIST) static_cast<ctb*>(x->owner)->flags &= ~kCtbCmdListWriting;
            continue;
        }
        free_xcb(x);
    }
    rm->wq = keep;
    rm_queue_uncharge(rm, rm->queued_bytes);
    rm->last_written = nullptr;
    inst_change_state(rm, 1);
    rm_fail_waiting_cmds(rm);
    if (rm->stalled.head != nullptr) cmd_send_stalled_to_RCP(rm);
    monitord_free(rm->pending_binds);
    rm->pending_binds = nullptr;
    mcp_complete_response_queue();
}

void viz_connect_clean(rsrc_mgr_ctrl* rm) {
    MCD_ASSERT(rm->fd >= 0, rm->rm_id, 0, "no manager socket");
    rm->flags &= ~(kRmConnected | kRmReady | kRmProtocolError);
    // A manager still holding its lock reconnects with the segment it has
    // attached; once it is gone, the lock check removes the segment.
    if (rm->shm_seg != nullptr && !(shm_keep_for_reconnect(rm) && check_rm_lock(rm) == 1))
        shm_del_shm_seg(rm);
    monitord_free(rm->in_buf);
    rm->in_buf = nullptr;
    rm->in_alloc = rm->in_recv = 0;
    free_stream_ahead(&rm->in_ahead);
    cci_release_rm(rm);
    process_disconnect(rm);
    if (rm->flags & kRmWritePending) {
        clear_write_callback(rm->fd);
        rm->flags &= ~kRmWritePending;
    }
    free_read_select(rm->fd);
    close(rm->fd);
    MCD_TRACE(TRC_RMCTRL, 1, "rmctrl: %s: connection on fd %d closed\n", rm->name, rm->fd);
    rm->fd = -1;
    if (rm->queued_announcements > 0) {
        --rm->queued_announcements;
        connect_to_rm(rm);
    } else {
        viz_start_rm(rm);
    }
}
