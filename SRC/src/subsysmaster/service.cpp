// subsysmaster: status listings, forwarding to subsystems, process deaths
// with respawn and notify methods, and the extended methods.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "master.h"

namespace master {
namespace {

constexpr int16_t kInoperative = 11;
constexpr int kMaxLines = 80;
constexpr size_t kMaxMethodWords = 256;
constexpr size_t kMethodLine = 255;
constexpr double kMethodSeconds = 45;  // well within a requester's 60 s wait for a reply

struct StatusPacket {
    struct srchdr hdr;
    struct statcode line[kMaxLines];
};

void fill_name(char* dst, const char* name) {
    char n[SRCNAMESZ] = {};
    std::memcpy(n, name, SRCNAMESZ - 1);
    char buf[64];
    std::snprintf(buf, sizeof buf, " %-16s", n);
    std::memcpy(dst, buf, SRCNAMESZ - 1);
    dst[SRCNAMESZ - 1] = '\0';
}

void fill_text(char* dst, const char* fmt, const char* grp, int pid, bool with_pid) {
    char g[SRCNAMESZ + 1] = {};
    std::memcpy(g, grp, SRCNAMESZ);
    if (with_pid)
        std::snprintf(dst, SRCOBJTEXT, fmt, g, pid);
    else
        std::snprintf(dst, SRCOBJTEXT, fmt, g);
}

// Reads the notify object named name; true when one was found.
bool read_notify(const char* name, SRCnotify& obj) {
    if (name[0] == '\0' || !src_name_ok(name)) return false;
    std::string crit = std::string("notifyname = '") + name + "'";
    void* r = quib_get_first(SRCnotify_CLASS, crit.c_str(), &obj);
    return r != nullptr && r != QUIB_ERR_PTR;
}

void run_notify(const std::string& name, const std::string& group) {
    pid_t pid = fork();
    if (pid != 0) return;
    close_sockets_in_child();
    signal(SIGCHLD, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGALRM, SIG_DFL);
    SRCnotify obj{};
    bool found = false;
    if (src_quib_init() != -1) {
        if (quib_open_class(SRCnotify_CLASS) != -1) {
            found = read_notify(name.c_str(), obj) || read_notify(group.c_str(), obj);
            quib_close_class(SRCnotify_CLASS);
        }
        src_quib_terminate(1);
    }
    if (found) {
        std::string args = name + " " + group;
        quib_run_method(field(obj.notifymethod).c_str(), args.c_str(), nullptr, nullptr);
    }
    _exit(0);
}

void send_srcrep(int16_t cont, int16_t code, const char* name, const char* msg) {
    struct srcrep rep {};
    rep.srchdr.cont = cont;
    rep.srchdr.dversion = SRCVERSION;
    rep.svrreply.rtncode = code;
    rep.svrreply.objtype = SRC_SUBSYSTEM;
    std::memcpy(rep.svrreply.objname, name, SRCNAMESZ);
    rep.svrreply.objname[SRCNAMESZ - 1] = '\0';
    std::snprintf(rep.svrreply.rtnmsg, sizeof rep.svrreply.rtnmsg, "%s", msg);
    reply(&rep, sizeof rep);
}

// Sends the method's output to the requester line by line, each line of at
// most kMethodLine characters (a longer one goes in pieces), until its end
// but for at most kMethodSeconds, so that the final reply comes before the
// requester stops waiting for it: a method that never ends, or leaves its
// output open to a process of its own, or writes without end, must not hold
// the controller for ever.
void relay_method_output(int fd, bool quiet, const char* ssname) {
    const long long end = deadline_after(kMethodSeconds);
    std::string pending;
    auto send_lines = [&](bool at_end) {
        for (;;) {
            size_t nl = pending.find('\n'), len;
            if (nl != std::string::npos && nl <= kMethodLine)
                len = nl;  // a whole line
            else if (pending.size() >= kMethodLine)
                len = kMethodLine;  // the next piece of a longer one
            else if (at_end && !pending.empty())
                len = pending.size();  // the last line, without its newline
            else
                return;
            std::string line = pending.substr(0, len);
            pending.erase(0, len + (nl == len ? 1 : 0));
            if (!quiet) send_srcrep(SRC_CONTINUED, -1, ssname, line.c_str());
        }
    };
    char chunk[1024];
    for (;;) {
        long long left = end - now_usec();
        if (left <= 0) break;
        struct pollfd pf = {fd, POLLIN, 0};
        int rc = poll(&pf, 1, (int)std::min<long long>((left + 999) / 1000, 60000));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, (size_t)n);
        send_lines(false);
    }
    send_lines(true);
}

// Runs one method with its output relayed to the requester; false when it
// could not be started.
bool run_method(const SRCextmeth& m, int action, const struct subxreq* x, bool quiet,
                const char* ssname) {
    std::vector<std::string> words;
    for (auto& w : split_words(m.method, sizeof m.method)) words.push_back(w);
    for (auto& w : split_words(m.methargs, sizeof m.methargs)) words.push_back(w);
    if (action == SRC_ACT_CONFIG && x != nullptr && x->ext.xlen > 0) {
        size_t l = std::min<size_t>((size_t)x->ext.xlen, sizeof x->ext.xdata);
        for (auto& w : split_words(x->ext.xdata, l)) words.push_back(w);
    }
    if (words.empty()) return false;
    if (words.size() > kMaxMethodWords) words.resize(kMaxMethodWords);
    int p[2];
    if (pipe(p) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return false;
    }
    if (pid == 0) {
        if (m.user[0] != '\0') {
            struct passwd* pw = getpwnam(m.user);
            if (pw == nullptr) _exit(1);
            if (!set_user_groups(pw->pw_name, pw->pw_gid) ||
                setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
                setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
                _exit(1);
        }
        close_sockets_in_child();
        close(p[0]);
        dup2(p[1], 1);
        dup2(p[1], 2);
        if (p[1] > 2) close(p[1]);
        for (int s : {SIGCHLD, SIGTERM, SIGALRM, SIGPIPE, SIGINT, SIGQUIT, SIGHUP})
            signal(s, SIG_DFL);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(1);
    }
    close(p[1]);
    relay_method_output(p[0], quiet, ssname);
    close(p[0]);
    return true;
}

}  // namespace

void do_status() {
    const Request& r = g_req;
    const struct stopstat* ss = reinterpret_cast<const struct stopstat*>(r.buf);
    Target t{r.demn().subsysname, r.demn().pid};
    char tname[SRCNAMESZ + 1] = {};
    std::memcpy(tname, t.name, SRCNAMESZ);
    t.name = tname;
    int count = 0;
    bool by_pid = t.pid != 0 && tname[0] == '\0';
    if (t.pid != 0) {
        for (auto& a : g_active)
            if (a.pid == t.pid) count = 1;
    } else {
        for (auto& s : g_table) {
            if (!(t.all() || t.in_group(s.rec) || t.by_name(s.rec))) continue;
            if (s.forked > 0)
                count += s.forked;
            else if (!s.deleted && (s.rec.display || t.by_name(s.rec)))
                count += 1;
        }
    }
    int per = ss->parm2 < (int)sizeof(struct srchdr)
                  ? kMaxLines
                  : (ss->parm2 - (int)sizeof(struct srchdr)) / 100;
    per = std::clamp(per, 1, kMaxLines);
    StatusPacket* pkt = static_cast<StatusPacket*>(std::calloc(1, sizeof(StatusPacket)));
    if (pkt == nullptr) {
        reply16(SRC_MMRY);
        return;
    }
    static char head1[SRC_STATHDR_MAX], head2[SRC_STATHDR_MAX];
    if (head1[0] == '\0') srcstathdr(head1, head2);
    int n = 0;
    auto send = [&](int16_t cont) {
        pkt->hdr.cont = cont;
        reply(pkt, (int)sizeof(struct srchdr) + 100 * n);
        std::memset(pkt, 0, sizeof *pkt);
        n = 0;
    };
    auto add = [&](const statcode& l) {
        pkt->line[n++] = l;
        if (n == per) send(SRC_STATCONTINUED);
    };
    statcode h{};
    std::snprintf(h.objname, sizeof h.objname, "%.29s", head1);
    std::snprintf(h.objtext, sizeof h.objtext, "%.64s", head2);
    add(h);
    for (auto& a : g_active) {
        if (count <= 0) break;
        if (by_pid ? a.pid != t.pid : !t.matches(a)) continue;
        statcode l{};
        l.objtype = SRC_SUBSYSTEM;
        l.status = a.state;
        if (process_gone(a)) {
            l.status = kInoperative;
            queue_death(a.pid, 0);
        }
        fill_text(l.objtext, "%-16s %-5d  ", a.ss->rec.grpname, a.pid, true);
        fill_name(l.objname, a.ss->rec.subsysname);
        add(l);
        --count;
    }
    if (!by_pid)
        for (auto& s : g_table) {
            if (count <= 0) break;
            if (s.forked > 0 || s.deleted) continue;
            if (!(t.by_name(s.rec) || ((t.all() || t.in_group(s.rec)) && s.rec.display))) continue;
            statcode l{};
            l.objtype = SRC_SUBSYSTEM;
            l.status = kInoperative;
            fill_text(l.objtext, "%-16s        ", s.rec.grpname, 0, false);
            fill_name(l.objname, s.rec.subsysname);
            add(l);
            --count;
        }
    if (n > 0) send(SRC_STATCONTINUED);
    send(SRC_END);
    std::free(pkt);
}

void do_forward() {
    const Request& r = g_req;
    const struct sndreq* sr = reinterpret_cast<const struct sndreq*>(r.buf);
    char name[SRCNAMESZ + 1] = {};
    std::memcpy(name, sr->demn.subsysname, SRCNAMESZ);
    pid_t pid = sr->demn.pid;
    auto it = g_active.end();
    for (auto i = g_active.begin(); i != g_active.end(); ++i) {
        bool hit = name[0] != '\0'
                       ? same_name(i->ss->rec.subsysname, name) && (pid == 0 || i->pid == pid)
                       : pid != 0 && i->pid == pid;
        if (hit) {
            it = i;
            break;
        }
    }
    if (it == g_active.end()) {
        reply16(SRC_NOTSTARTED);
        return;
    }
    if (name[0] != '\0' && pid == 0)
        for (auto i = std::next(it); i != g_active.end(); ++i)
            if (same_name(i->ss->rec.subsysname, name)) {
                reply16(SRC_MULTIPLE);
                return;
            }
    const SRCsubsys& s = it->ss->rec;
    if (s.contact == SRCSIGNAL) return (void)reply16(SRC_SIGNALONLY);
    if (it->state == kWarned) return (void)reply16(SRC_STOPPING);
    if (r.requid != 0 && (uid_t)s.uid != r.requid) return (void)reply16(SRC_AUTHFAIL);
    int reqlen = std::clamp<int>(
        sr->reqlen, 0, std::min<int>(SRCREQMAX, r.len - (int)offsetof(struct sndreq, req)));
    struct Msg {
        long mtype;
        struct srchdr hdr;
        char req[SRCREQMAX];
    } m{};
    m.mtype = s.svrmtype;
    m.hdr.retaddr = subsys_retaddr();
    m.hdr.dversion = r.demn().dversion;
    m.hdr.cont = SRC_END;
    std::memcpy(m.req, sr->req, (size_t)reqlen);
    if (reqlen >= (int)sizeof(struct subreq)) {
        struct subreq* q = reinterpret_cast<struct subreq*>(m.req);
        q->action = (int16_t)(q->action & ~SRCEXTREQ);
    }
    int total = (int)sizeof(struct srchdr) + reqlen;
    if (s.contact == SRCIPC) {
        int q = msgget(s.svrkey, 0400);
        int rc = -1;
        if (q >= 0) {
            do rc = msgsnd(q, &m, (size_t)total, IPC_NOWAIT);
            while (rc != 0 && errno == EINTR);
        }
        if (rc != 0) return (void)reply16(SRC_INOPERATIVE);
    } else {
        if (srcsendpkt(g_sock[kSockDaemon], &m.hdr, total, MSG_DONTWAIT, &it->sun,
                       src_what_sockaddr_size(&it->sun)) < 0)
            return (void)reply16(SRC_NOPASS);
    }
    relay_tunnel();
}

void remove_instance(std::list<Active>::iterator it) {
    Subsys* ss = it->ss;
    if (it->state == kWarned) note_kill_done();
    if (!g_flag_B) remove_instance_file(*it);
    g_active.erase(it);
    if (--ss->forked <= 0) {
        ss->forked = 0;
        if (ss->deleted) g_table.remove_if([&](const Subsys& s) { return &s == ss; });
    }
    if (!g_flag_B) rewrite_or_flag();
}

void do_death(pid_t pid, int status) {
    if (pid == g_watcher_pid && g_watcher_pid > 0) {
        g_watcher_pid = 0;
        bool abnormal = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
        if (!g_flag_B && abnormal && g_watcher_restarts > 0) {
            --g_watcher_restarts;
            start_watcher();
        }
        return;
    }
    auto it = std::find_if(g_active.begin(), g_active.end(),
                           [&](const Active& a) { return a.pid == pid; });
    if (it == g_active.end()) return;
    Active& a = *it;
    const SRCsubsys& s = a.ss->rec;
    if (s.contact == SRCSOCKET && a.sun.sun_path[0] != '\0') unlink(a.sun.sun_path);
    std::string name(s.subsysname, strnlen(s.subsysname, SRCNAMESZ));
    bool going = a.state == kStopping || a.state == kWarned;
    std::string group = going ? "" : std::string(s.grpname, strnlen(s.grpname, SRCNAMESZ));
    time_t now = time(nullptr);
    if (now - a.stoptime > s.waittime) {
        a.stoptime = 0;
        a.warntime = 0;
        a.recount = 0;
    }
    if (!going && a.action == RESPAWN && (a.stoptime == 0 || a.recount <= 1)) {
        srcelog(name.c_str(), 0, SRC_DIED_RESTART, 0, __FILE__, __LINE__);
        if (!g_flag_B) remove_instance_file(a);
        int rc = spawn(a);
        if (rc < 0) {
            srcelog(name.c_str(), 0, SRC_NOSTART, 0, __FILE__, __LINE__);
            remove_instance(it);
            run_notify(name, group);
            return;
        }
        if (++a.recount == 1) a.stoptime = now;
        a.state = kActive;
        if (!g_flag_B) {
            rewrite_or_flag();
            if (!g_rewrite_needed) remove_instance_file(a);
        }
        return;
    }
    if (going) {
        audit("SRC_Stop", 0, name.c_str());
        remove_instance(it);
        return;
    }
    if (a.action == RESPAWN)
        srcelog(name.c_str(), 0, SRC_RESPAWN_LIMIT, 0, __FILE__, __LINE__);
    else if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
        srcelog(name.c_str(), 0, SRC_DIED_NORESTART, 0, __FILE__, __LINE__);
    remove_instance(it);
    run_notify(name, group);
}

bool run_ext_methods() {
    const Request& r = g_req;
    const struct sndreq* sr = reinterpret_cast<const struct sndreq*>(r.buf);
    if (r.len < (int)(offsetof(struct sndreq, req) + sizeof(struct subxreq))) return false;
    const struct subxreq* x = reinterpret_cast<const struct subxreq*>(sr->req);
    char name[SRCNAMESZ + 1] = {};
    std::memcpy(name, sr->demn.subsysname, SRCNAMESZ);
    if (src_quib_init() == -1) {
        srcerr(QUIB_MSG_KIND, quiberrno, 1, nullptr, nullptr, nullptr, nullptr);
        return false;
    }
    if (quib_open_class(SRCextmeth_CLASS) == -1) {
        srcerr(QUIB_MSG_KIND, quiberrno, 1, nullptr, nullptr, nullptr, nullptr);
        src_quib_terminate(1);
        return false;
    }
    std::string user(x->ext.xuname, strnlen(x->ext.xuname, sizeof x->ext.xuname));
    std::string pass(x->ext.xupass, strnlen(x->ext.xupass, sizeof x->ext.xupass));
    int action = x->req.action & ~SRCEXTREQ;
    std::vector<SRCextmeth> methods;
    if (src_name_ok(name)) {
        char crit[128];
        std::snprintf(crit, sizeof crit, "subsysname = '%s' and action = '%d'", name, action);
        SRCextmeth m{};
        for (void* p = quib_get_first(SRCextmeth_CLASS, crit, &m);
             p != nullptr && p != QUIB_ERR_PTR; p = quib_get_next(SRCextmeth_CLASS, &m))
            methods.push_back(m);
    }
    quib_close_class(SRCextmeth_CLASS);
    src_quib_terminate(1);
    if (!user.empty() && !password_ok(user.c_str(), pass.c_str())) {
        send_srcrep(SRC_END, SRC_AUTHFAIL, name, "");
        return true;
    }
    int ran = 0, refused = 0;
    for (auto& m : methods) {
        if (m.method[0] == '\0') continue;
        m.user[sizeof m.user - 1] = '\0';
        if (m.user[0] == '\0' || user == m.user) {
            if (run_method(m, action, x, x->req.parm1 != 0, name)) ++ran;
        } else {
            ++refused;
        }
    }
    if (ran > 0) {
        send_srcrep(SRC_END, 0, name, "");
        return true;
    }
    if (refused > 0) {
        send_srcrep(SRC_END, SRC_AUTHFAIL, name, "");
        return true;
    }
    return false;
}

}  // namespace master
