// subsysmaster: starting subsystems as children with their user, files and
// channel, and stopping them normally, forcibly or by cancel.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "master.h"

namespace master {
namespace {

int g_alarmset = 0;      // instances warned to stop with a kill pending
time_t g_nextalarm = 0;  // earliest pending kill
constexpr size_t kMaxArgs = 295;
constexpr size_t kMaxEnv = 252;
constexpr int kOpenTimeout = 15;  // seconds per standard file

// Ends the child start: the error code goes back through the pipe.
[[noreturn]] void child_fail(int code, int qid = -1) {
    if (qid >= 0) msgctl(qid, IPC_RMID, nullptr);
    int32_t c = code;
    (void)!write(3, &c, sizeof c);
    _exit(255);
}

void noop(int) {}

// In a user namespace whose groups cannot be changed at all ("deny" in
// /proc/self/setgroups) the groups we have are the only ones there are.
bool groups_fixed() {
    if (errno != EPERM) return false;
    FILE* f = std::fopen("/proc/self/setgroups", "r");
    if (f == nullptr) return false;
    char buf[16] = {};
    bool deny = std::fgets(buf, sizeof buf, f) != nullptr && std::strncmp(buf, "deny", 4) == 0;
    std::fclose(f);
    return deny;
}

int open_std(const char* path, int flags, int fd) {
    alarm(kOpenTimeout);
    int n = open(path, flags | O_NOCTTY, 0777);
    alarm(0);
    if (n < 0) {
        alarm(kOpenTimeout);
        n = open(path, flags | O_NOCTTY | O_NONBLOCK, 0777);
        alarm(0);
        if (n >= 0) fcntl(n, F_SETFL, fcntl(n, F_GETFL) & ~O_NONBLOCK);
    }
    if (n < 0) return -1;
    if (n != fd) {
        if (dup2(n, fd) < 0) return -1;
        close(n);
    }
    return 0;
}

// The new process: everything up to the exec of the subsystem's program.
[[noreturn]] void child_start(Active& a, int wpipe) {
    const SRCsubsys& s = a.ss->rec;
    setpgid(0, 0);
    // The controller's own sockets go before the pipe takes descriptor 3:
    // one of them may be descriptor 3, and closing it afterwards would close
    // the pipe, so that a failed exec read as a successful start.
    close_sockets_in_child();
    if (wpipe != 3) {
        dup2(wpipe, 3);
        close(wpipe);
    }
    fcntl(3, F_SETFD, FD_CLOEXEC);
    for (int fd = 4; fd < 256; ++fd) close(fd);
    default_signals();

    errno = 0;
    int cur = getpriority(PRIO_PROCESS, 0);
    if (s.priority != 0 && errno == 0 && s.priority != cur + 20)
        (void)!nice(s.priority - (cur + 20));

    struct passwd* pw = getpwuid((uid_t)s.uid);
    if (pw == nullptr) child_fail(SRC_NOUSERID);
    std::string user = pw->pw_name, home = pw->pw_dir;
    gid_t gid = pw->pw_gid;

    if (s.contact == SRCSOCKET) {
        struct sockaddr_un addr = a.sun;
        int fd = src_setup_socket(&addr, 2, 8192, 0);
        if (fd < 0) child_fail(SRC_NOCOMMSOCK);
        if (fd != 0) {
            if (dup2(fd, 0) < 0) child_fail(SRC_NOCOMMSOCK);
            close(fd);
        }
    }
    a.pid = getpid();
    a.starttime = proc_starttime(a.pid);
    if (!g_flag_B && write_instance_file(a) != 0)
        srcelog(field(s.subsysname).c_str(), 0, SRC_NOINSTFILE, errno, __FILE__, __LINE__);

    // No supplementary group of root may stay with the subsystem.
    if (!set_user_groups(user.c_str(), gid)) child_fail(SRC_NOUSERID);
    if (setresgid(gid, gid, gid) != 0) child_fail(SRC_NOUSERID);
    if (setresuid((uid_t)s.uid, (uid_t)s.uid, (uid_t)s.uid) != 0) child_fail(SRC_NOUSERID);

    struct sigaction sa {
    }, old{};
    sa.sa_handler = noop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    if (s.contact != SRCSOCKET && open_std(field(s.standin).c_str(), O_RDONLY | O_CREAT, 0) != 0)
        child_fail(SRC_NOSTDIN);
    if (open_std(field(s.standout).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 1) != 0)
        child_fail(SRC_NOSTDOUT);
    if (open_std(field(s.standerr).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 2) != 0)
        child_fail(SRC_NOSTDERR);
    alarm(0);
    sigaction(SIGALRM, &old, nullptr);

    int qid = -1;
    if (s.contact == SRCIPC) {
        qid = msgget(s.svrkey, IPC_CREAT | IPC_EXCL | 0666);
        if (qid < 0 && errno == EEXIST) {
            int old_q = msgget(s.svrkey, 0);
            if (old_q < 0 || msgctl(old_q, IPC_RMID, nullptr) != 0) child_fail(SRC_NOCOMMQUEUE);
            qid = msgget(s.svrkey, IPC_CREAT | IPC_EXCL | 0666);
        }
        if (qid < 0) child_fail(SRC_NOCOMMQUEUE);
    }

    const std::string path = field(s.path);
    std::vector<std::string> args{path};
    for (auto& w : split_words(s.cmdargs, strnlen(s.cmdargs, sizeof s.cmdargs))) args.push_back(w);
    for (auto& w : split_words(a.parm.data(), a.parm.size())) args.push_back(w);
    std::vector<std::string> env;
    for (auto& w : split_words(a.env.data(), a.env.size())) env.push_back(w);
    env.push_back("USER=" + user);
    env.push_back("LOGNAME=" + user);
    env.push_back("HOME=" + home);
    if (args.size() > kMaxArgs || env.size() > kMaxEnv) child_fail(SRC_MMRY, qid);
    std::vector<char*> argv, envp;
    for (auto& w : args) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& w : env) envp.push_back(w.data());
    envp.push_back(nullptr);
    if (chdir(home.c_str()) != 0) {
    }
    execve(path.c_str(), argv.data(), envp.data());
    child_fail(SRC_NOSTART, qid);
}

void arm_cancel(const Active& a) {
    time_t due = a.warntime + a.ss->rec.waittime;
    if (g_alarmset == 0 || g_nextalarm == 0 || due < g_nextalarm) {
        g_nextalarm = due;
        alarm(a.ss->rec.waittime <= 0 ? 1 : (unsigned)a.ss->rec.waittime);
    }
    ++g_alarmset;
}

struct __attribute__((packed)) StopMsg {
    long mtype;
    struct srchdr hdr;
    struct subreq req;
};

// Stops one instance: 1 when a stop request was sent on its channel, 0
// when it was signalled or is already going, else an error code.
int stop_one(Active& a, int16_t type) {
    const SRCsubsys& s = a.ss->rec;
    if (a.state == kWarned || (a.state == kStopping && type != SRC_STOP_CANCEL)) {
        if (process_gone(a)) {
            queue_death(a.pid, 0);
            return 0;
        }
        return SRC_STOPPING;
    }
    if (type == SRC_STOP_CANCEL) {
        kill(a.pid, SIGTERM);
        a.warntime = time(nullptr);
        a.state = kWarned;
        arm_cancel(a);
        return 0;
    }
    if (s.contact == SRCSIGNAL) {
        bool forced = type == SRC_STOP_FORCED;
        int sig = forced ? s.sigforce : s.signorm;
        if (sig <= 0 || kill(a.pid, sig) != 0) {
            if (sig > 0 && errno == ESRCH) return SRC_INOPERATIVE;
            if (sig <= 0 || errno == EINVAL) return forced ? SRC_BADFSIG : SRC_BADNSIG;
            return SRC_NOTROOT;
        }
        a.state = kStopping;
        return 0;
    }
    const demnreq& d = g_req.demn();
    const struct stopstat* ss = reinterpret_cast<const struct stopstat*>(g_req.buf);
    StopMsg m{};
    m.mtype = s.svrmtype;
    m.hdr.retaddr = subsys_retaddr();
    m.hdr.dversion = d.dversion;
    m.hdr.cont = SRC_END;
    m.req.object = SRC_SUBSYSTEM;
    m.req.action = SRC_ACT_STOP;
    m.req.parm1 = type;
    m.req.parm2 = ss->parm2;
    std::memcpy(m.req.objname, s.subsysname, SRCNAMESZ);
    if (s.contact == SRCIPC) {
        int q = msgget(s.svrkey, 0400);
        int rc = -1;
        if (q >= 0) {
            do rc = msgsnd(q, &m, sizeof m - sizeof(long), IPC_NOWAIT);
            while (rc != 0 && errno == EINTR);
        }
        if (rc != 0) {
            srcelog(field(s.subsysname).c_str(), 0, SRC_QUEUEPROBLEM, errno, __FILE__, __LINE__);
            return SRC_INOPERATIVE;
        }
    } else {
        if (srcsendpkt(g_sock[kSockDaemon], &m.hdr, sizeof m.hdr + sizeof m.req, MSG_DONTWAIT,
                       &a.sun, src_what_sockaddr_size(&a.sun)) < 0)
            return SRC_NOPASS;
    }
    a.state = kStopping;
    return 1;
}

}  // namespace

bool set_user_groups(const char* user, gid_t gid) {
    return initgroups(user, gid) == 0 || setgroups(0, nullptr) == 0 || groups_fixed();
}

std::list<Subsys>::iterator find_entry(const char* name, std::list<Subsys>::iterator from) {
    if ((unsigned char)name[0] == SRCGROUPMARK) {
        for (auto it = from; it != g_table.end(); ++it)
            if (!it->deleted && it->rec.grpname[0] != '\0' && same_name(it->rec.grpname, name + 1))
                return it;
        return g_table.end();
    }
    for (auto it = from; it != g_table.end(); ++it)
        if (!it->deleted && same_name(it->rec.subsysname, name)) return it;
    return g_table.end();
}

void audit(const char* event, int result, const char* name) {
    std::string n(name, strnlen(name, SRCNAMESZ));
    if (!n.empty() && (unsigned char)n[0] == SRCGROUPMARK) n.erase(0, 1);
    src_auditlog(event, result, n.c_str(), (int)n.size());
}

int64_t proc_starttime(pid_t pid, pid_t* ppid, uid_t* uid) {
    char path[40], buf[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return -1;
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    char* p = std::strrchr(buf, ')');
    if (p == nullptr) return -1;
    // fields after the command name: 3 state, 4 ppid, ... 22 start time
    char state;
    long pp;
    unsigned long long start = 0;
    if (std::sscanf(
            p + 2,
            "%c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
            &state, &pp, &start) != 3)
        return -1;
    if (state == 'Z' || state == 'X') return -1;
    if (ppid != nullptr) *ppid = (pid_t)pp;
    if (uid != nullptr) {
        std::snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
        f = std::fopen(path, "r");
        if (f == nullptr) return -1;
        char line[256];
        long u = -1;
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "Uid", 3) == 0) {
                const char* c = std::strchr(line, ':');
                if (c != nullptr) u = std::strtol(c + 1, nullptr, 10);
                break;
            }
        std::fclose(f);
        if (u < 0) return -1;
        *uid = (uid_t)u;
    }
    return (int64_t)start;
}

bool process_gone(const Active& a) { return proc_starttime(a.pid) != a.starttime; }

std::list<std::string> split_words(const char* text, size_t len) {
    std::list<std::string> out;
    std::string in(text, strnlen(text, len));
    std::vector<wchar_t> w(in.size() + 1);
    size_t n = mbstowcs(w.data(), in.c_str(), w.size());
    if (n == (size_t)-1) {
        // Not valid in the locale: take the bytes as they are.
        n = 0;
        for (unsigned char c : in) w[n++] = c;
    }
    size_t i = 0;
    auto emit = [&](const std::wstring& word) {
        std::vector<char> mb(word.size() * MB_CUR_MAX + 1);
        size_t m = wcstombs(mb.data(), word.c_str(), mb.size());
        if (m == (size_t)-1) {
            std::string b;
            for (wchar_t c : word) b.push_back((char)c);
            out.push_back(b);
        } else {
            out.emplace_back(mb.data(), m);
        }
    };
    while (i < n) {
        while (i < n && iswspace((wint_t)w[i])) ++i;
        if (i >= n) break;
        std::wstring word;
        if (w[i] == L'\'' || w[i] == L'"') {
            wchar_t q = w[i++];
            while (i < n && w[i] != q) {
                if (w[i] == L'\\' && i + 1 < n) word.push_back(w[i++]);
                word.push_back(w[i++]);
            }
            if (i < n) ++i;  // the closing quote
            emit(word);
            continue;
        }
        while (i < n && w[i] != L' ') {
            if (w[i] == L'\\' && i + 1 < n) {
                word.push_back(w[i++]);
                word.push_back(w[i++]);
                continue;
            }
            if (w[i] == L'\'' || w[i] == L'"') {
                wchar_t q = w[i];
                word.push_back(w[i++]);
                while (i < n && w[i] != q) {
                    if (w[i] == L'\\' && i + 1 < n) word.push_back(w[i++]);
                    word.push_back(w[i++]);
                }
                if (i < n) word.push_back(w[i++]);
                if (i < n) ++i;  // the separator after the closing quote
                break;
            }
            word.push_back(w[i++]);
        }
        emit(word);
    }
    return out;
}

int spawn(Active& a) {
    const SRCsubsys& s = a.ss->rec;
    int p[2];
    if (pipe(p) != 0) return SRC_NOPIPE;
    fcntl(p[1], F_SETFD, FD_CLOEXEC);
    fcntl(p[0], F_SETFD, FD_CLOEXEC);
    if (s.contact == SRCSOCKET) {
        srcafunixsockaddr(&a.sun, 1);
    } else {
        std::memset(&a.sun, 0, sizeof a.sun);
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return SRC_NOSTART;
    }
    if (pid == 0) {
        close(p[0]);
        child_start(a, p[1]);
    }
    close(p[1]);
    int32_t code = 0;
    size_t got = 0;
    for (;;) {
        ssize_t n = read(p[0], reinterpret_cast<char*>(&code) + got, sizeof code - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(p[0]);
            return SRC_NOPIPE;
        }
        if (n == 0) break;
        got += (size_t)n;
        if (got == sizeof code) break;
    }
    close(p[0]);
    if (got == sizeof code) return code;
    int64_t st = proc_starttime(pid);
    if (st < 0) return SRC_DIED_NORESTART;
    a.pid = pid;
    a.starttime = st;
    return pid;
}

int start_one(const char* name, char* nameout, const std::string& env, const std::string& parm,
              int16_t rstrt, Subsys** found) {
    static std::list<Subsys>::iterator group_pos;
    std::list<Subsys>::iterator it;
    if (name != nullptr) {
        it = find_entry(name, g_table.begin());
    } else {
        it = group_pos == g_table.end()
                 ? g_table.end()
                 : find_entry(reinterpret_cast<const char*>(g_req.demn().subsysname),
                              std::next(group_pos));
    }
    if (it == g_table.end()) {
        group_pos = g_table.end();
        return SRC_INOPERATIVE;
    }
    group_pos = it;
    Subsys& ss = *it;
    *found = &ss;
    if (g_req.requid != 0 && (uid_t)ss.rec.uid != g_req.requid) return SRC_AUTHFAIL;
    std::memcpy(nameout, ss.rec.subsysname, SRCNAMESZ);
    Active a;
    a.ss = &ss;
    a.env = env;
    a.parm = parm;
    a.action = rstrt == 1 ? ONCE : ss.rec.action;
    if (ss.rec.multi == 0 || ss.rec.contact == SRCIPC) {
        for (auto& o : g_active) {
            bool conflict = same_name(o.ss->rec.subsysname, ss.rec.subsysname);
            if (!conflict && ss.rec.contact == SRCIPC && o.ss->rec.contact == SRCIPC &&
                o.ss->rec.svrkey == ss.rec.svrkey && (ss.rec.multi == 0 || o.ss->rec.multi == 0))
                conflict = true;
            if (conflict) {
                if (process_gone(o)) queue_death(o.pid, 0);
                return SRC_ALREADYACTIVE;
            }
        }
    }
    int rc = spawn(a);
    if (rc < 0) return rc;
    a.state = kActive;
    a.recount = 0;
    a.stoptime = 0;
    a.warntime = 0;
    ++ss.forked;
    g_active.push_back(a);
    if (!g_flag_B) {
        if (rewrite_active_list() != 0) {
            srcelog(field(ss.rec.subsysname).c_str(), 0, SRC_NOFILE, errno, __FILE__, __LINE__);
            g_rewrite_needed = true;
        } else {
            remove_instance_file(g_active.back());
        }
    }
    audit("SRC_Start", 0, ss.rec.subsysname);
    return rc;
}

void do_start() {
    const Request& r = g_req;
    const char* name = r.demn().subsysname;
    bool ext = (r.action() & SRCEXTREQ) != 0;
    const struct start* st = reinterpret_cast<const struct start*>(r.buf);
    int16_t count = 1;
    if ((unsigned char)name[0] == SRCGROUPMARK) {
        count = 0;
        for (auto& s : g_table)
            if (!s.deleted && s.rec.grpname[0] != '\0' && same_name(s.rec.grpname, name + 1))
                ++count;
        if (count == 0) {
            audit("SRC_Start", 1, name);
            reply16(SRC_INOPERATIVE);
            return;
        }
    }
    reply16(count);
    const char* parm = ext ? reinterpret_cast<const struct startx*>(r.buf)->parm : st->parm;
    int envlen = std::max<int>(0, st->envlen), parmlen = std::max<int>(0, st->parmlen);
    int room = (int)(r.buf + sizeof r.buf - parm);
    parmlen = std::min(parmlen, room);
    envlen = std::min(envlen, room - parmlen);
    std::string args(parm, (size_t)parmlen), env(parm + parmlen, (size_t)envlen);
    char tname[SRCNAMESZ + 1] = {};
    std::memcpy(tname, name, SRCNAMESZ);
    for (int i = 0; i < count; ++i) {
        struct strtreply rep {};
        Subsys* found = nullptr;
        int rc = start_one(i == 0 ? tname : nullptr, rep.subsysname, env, args, st->rstrt, &found);
        if (rc < 0) {
            audit("SRC_Start", 1, found ? found->rec.subsysname : tname);
            if (found == nullptr) std::memcpy(rep.subsysname, tname, SRCNAMESZ);
        }
        rep.subsysname[SRCNAMESZ - 1] = '\0';
        rep.pid = rc;
        reply(&rep, sizeof rep);
    }
}

void do_stop() {
    const Request& r = g_req;
    const struct stopstat* ss = reinterpret_cast<const struct stopstat*>(r.buf);
    const char* name = r.demn().subsysname;
    pid_t pid = r.demn().pid;
    unsigned char mark = (unsigned char)name[0];
    std::string display;
    if (mark == SRCGROUPMARK)
        display = std::string(name + 1, strnlen(name + 1, SRCNAMESZ - 1));
    else if (mark == SRCALLMARK)
        display = "ALL";
    else if (name[0] != '\0')
        display = std::string(name, strnlen(name, SRCNAMESZ));
    else
        display = std::to_string(pid);
    const Target target{name, pid};
    std::vector<pid_t> targets;
    for (auto& a : g_active)
        if (target.matches(a)) targets.push_back(a.pid);
    if (targets.empty()) {
        src_auditlog("SRC_Stop", 1, display.c_str(), (int)display.size());
        reply16(SRC_INOPERATIVE);
        return;
    }
    reply16((int16_t)targets.size());
    int asked = 0;  // subsystems sent a stop request on their channel
    for (pid_t p : targets) {
        auto it = std::find_if(g_active.begin(), g_active.end(),
                               [&](const Active& a) { return a.pid == p; });
        struct srcrep rep {};
        rep.srchdr.dversion = r.demn().dversion;
        if (it == g_active.end()) {
            rep.svrreply.rtncode = SRC_INOPERATIVE;
        } else {
            std::memcpy(rep.svrreply.objname, it->ss->rec.subsysname, SRCNAMESZ);
            int rc = (r.requid != 0 && (uid_t)it->ss->rec.uid != r.requid)
                         ? SRC_AUTHFAIL
                         : stop_one(*it, ss->parm1);
            if (rc < 0) audit("SRC_Stop", 1, it->ss->rec.subsysname);
            if (rc == 1) ++asked;
            rep.svrreply.rtncode = (int16_t)rc;
        }
        reply(&rep, sizeof rep);
    }
    // A TCP requester reads our replies, one per instance, as they come on
    // its connection; the subsystems' own answers come after them, or one
    // would take the place of a later instance's reply (its name shown
    // twice, the last ones never, a failed stop taken for a success).
    if (asked > 0 && r.tunnel) relay_tunnel_apart(asked);
}

void cancel_timer() {
    if (g_alarmset == 0) return;
    time_t now = time(nullptr);
    g_nextalarm = 0;
    for (auto it = g_active.begin(); it != g_active.end();) {
        auto next = std::next(it);
        if (it->state == kWarned) {
            time_t due = it->warntime + it->ss->rec.waittime;
            if (due <= now) {
                pid_t pg = it->pid;
                remove_instance(it);
                kill(-pg, SIGKILL);
            } else if (g_nextalarm == 0 || due < g_nextalarm) {
                g_nextalarm = due;
            }
        }
        it = next;
    }
    if (g_alarmset > 0 && g_nextalarm > 0) alarm((unsigned)std::max<time_t>(1, g_nextalarm - now));
}

void note_kill_done() {
    if (g_alarmset > 0) --g_alarmset;
}

void terminate_all() {
    close_all_sockets();
    alarm(0);
    signal(SIGALRM, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    int wait = 0;
    for (auto& a : g_active) {
        kill(a.pid, SIGTERM);
        if (a.ss->rec.contact == SRCSOCKET && a.sun.sun_path[0] != '\0') unlink(a.sun.sun_path);
        wait = std::max<int>(wait, a.ss->rec.waittime);
    }
    if (!g_active.empty() && wait > 0) sleep((unsigned)wait);
    for (auto& a : g_active) kill(-a.pid, SIGKILL);
    g_active.clear();
    g_table.clear();
    if (!g_flag_B) {
        if (g_watcher_pid > 0) kill(g_watcher_pid, SIGTERM);
        remove_tree("/var/adm/SRC");
    }
    // The directory goes before the lock: a controller started the moment
    // the lock is free must not lose the directory it has just made.
    remove_tree(SRC_BASE_DIR);
    unlock_subsysmaster();
    exit(0);
}

}  // namespace master
