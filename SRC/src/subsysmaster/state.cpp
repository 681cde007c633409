// subsysmaster: the state files that let a restarted controller take over
// running subsystems, and the start of the process watcher.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "master.h"

namespace master {
namespace {

const char kDir[] = "/var/adm/SRC";
const char kList[] = "/var/adm/SRC/active_list";
const char kListTmp[] = "/var/adm/SRC/active_list.tmp";
const char kFilePrefix[] = "/var/adm/SRC/active_file.";
const char kWatchList[] = "/var/adm/SRC/watch_list";
const char kWatcher[] = "/sbin/subsyswatch";
constexpr int kWatcherRestarts = 5;

std::string fix(const char* f, size_t n, const char* empty = "_") {
    std::string s(f, strnlen(f, n));
    return s.empty() ? empty : s;
}

// A text with the characters that would end its field (white space, or
// only a line break when it is a line of its own) and the backslash written
// as a backslash and three octal digits, so that a path with a blank, or
// arguments with a line break, do not make its entry, and every entry after
// it, unreadable.  Texts without them are written as they are.
std::string escaped(const std::string& text, bool blanks) {
    std::string out;
    for (char c : text) {
        if ((blanks ? std::isspace((unsigned char)c) != 0 : c == '\n') || c == '\\') {
            char e[5];
            std::snprintf(e, sizeof e, "\\%03o", (unsigned char)c);
            out += e;
        } else {
            out += c;
        }
    }
    return out;
}

// A field of a line whose fields are separated by blanks.
std::string word(const char* f, size_t n, const char* empty = "_") {
    return escaped(fix(f, n, empty), true);
}

std::string unword(const std::string& w) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] == '\\' && w.size() - i > 3) {
            const std::string d = w.substr(i + 1, 3);
            if (d.find_first_not_of("01234567") == std::string::npos) {
                char c = (char)std::stoi(d, nullptr, 8);
                if (std::isspace((unsigned char)c) || c == '\\') {
                    out += c;
                    i += 3;
                    continue;
                }
            }
        }
        out += w[i];
    }
    return out;
}

std::string entry_text(const Active& a) {
    const SRCsubsys& s = a.ss->rec;
    std::string out;
    char buf[4096];  // the object line holds four paths of 200 characters, escaped
    int64_t st = proc_starttime(a.pid);
    if (st >= 0) {
        std::snprintf(buf, sizeof buf, "%s %" PRId64 "\n", "V01", st);
        out += buf;
    }
    bool sock = s.contact == SRCSOCKET && a.sun.sun_path[0] != '\0';
    std::snprintf(buf, sizeof buf, "%d %hd %hd %d %d %hd %hd %hd %hd %hd %s\n", (int)a.pid,
                  a.recount, a.state, (int)a.stoptime, (int)a.warntime, (short)a.env.size(),
                  (short)a.parm.size(), a.action, (short)0, (short)(sock ? 1 : 0),
                  sock ? a.sun.sun_path : "_");
    out += buf;
    out += (a.env.empty() ? std::string("_") : a.env) + "\n";
    out += (a.parm.empty() ? std::string("_") : a.parm) + "\n";
    out += word(s.subsysname, sizeof s.subsysname) + " " + word(s.synonym, sizeof s.synonym) + "\n";
    out += escaped(fix(s.cmdargs, sizeof s.cmdargs), false) + "\n";
    std::snprintf(buf, sizeof buf, "%s %d %d %s %s %s %hd %hd %hd %d %d %hd %hd %hd %hd %hd %s\n",
                  word(s.path, sizeof s.path).c_str(), s.uid, s.auditid,
                  word(s.standin, sizeof s.standin, "/dev/null").c_str(),
                  word(s.standout, sizeof s.standout, "/dev/null").c_str(),
                  word(s.standerr, sizeof s.standerr, "/dev/null").c_str(), s.action, s.multi,
                  s.contact, s.svrkey, s.svrmtype, s.priority, s.signorm, s.sigforce, s.display,
                  s.waittime, word(s.grpname, sizeof s.grpname).c_str());
    out += buf;
    return out;
}

bool write_all(FILE* f, const std::string& t) {
    return std::fwrite(t.data(), 1, t.size(), f) == t.size();
}

std::string instance_path(const Active& a) {
    return std::string(kFilePrefix) +
           std::string(a.ss->rec.subsysname, strnlen(a.ss->rec.subsysname, SRCNAMESZ)) + "." +
           std::to_string(a.pid);
}

// One recorded instance with the subsystem it belonged to.
struct Recorded {
    Active a;
    Subsys ss;
    bool has_start = false;
};

void copy(char* dst, size_t n, const std::string& v) {
    std::memset(dst, 0, n);
    if (v != "_") std::snprintf(dst, n, "%s", v.c_str());
}

bool read_text(std::istream& in, int len, std::string& out) {
    if (len <= 0) {
        std::string line;
        if (!std::getline(in, line) || line != "_") return false;
        out.clear();
        return true;
    }
    out.assign((size_t)len, '\0');
    if (!in.read(out.data(), len)) return false;
    return in.get() == '\n';
}

bool read_entry(std::istream& in, Recorded& r) {
    std::string line;
    if (!std::getline(in, line)) return false;
    std::istringstream first(line);
    std::string w;
    first >> w;
    if (w == "V01") {
        if (!(first >> r.a.starttime)) return false;
        r.has_start = true;
        if (!std::getline(in, line)) return false;
    }
    std::istringstream l2(line);
    int pid, stoptime, warntime;
    short envlen, parmlen, action, zero, family;
    std::string sockpath;
    if (!(l2 >> pid >> r.a.recount >> r.a.state >> stoptime >> warntime >> envlen >> parmlen >>
          action >> zero >> family >> sockpath))
        return false;
    r.a.pid = pid;
    r.a.stoptime = stoptime;
    r.a.warntime = warntime;
    r.a.action = action;
    if (family == 1 && sockpath != "_") {
        r.a.sun.sun_family = AF_UNIX;
        std::snprintf(r.a.sun.sun_path, sizeof r.a.sun.sun_path, "%s", sockpath.c_str());
    }
    if (!read_text(in, envlen, r.a.env) || !read_text(in, parmlen, r.a.parm)) return false;
    SRCsubsys& s = r.ss.rec;
    std::string name, syn, cmdargs;
    if (!std::getline(in, line)) return false;
    std::istringstream l5(line);
    if (!(l5 >> name >> syn)) return false;
    copy(s.subsysname, sizeof s.subsysname, unword(name));
    copy(s.synonym, sizeof s.synonym, unword(syn));
    if (!std::getline(in, cmdargs)) return false;
    copy(s.cmdargs, sizeof s.cmdargs, unword(cmdargs).substr(0, 199));
    if (!std::getline(in, line)) return false;
    std::istringstream l7(line);
    std::string path, sin, sout, serr, grp;
    if (!(l7 >> path >> s.uid >> s.auditid >> sin >> sout >> serr >> s.action >> s.multi >>
          s.contact >> s.svrkey >> s.svrmtype >> s.priority >> s.signorm >> s.sigforce >>
          s.display >> s.waittime >> grp))
        return false;
    copy(s.path, sizeof s.path, unword(path));
    copy(s.standin, sizeof s.standin, unword(sin));
    copy(s.standout, sizeof s.standout, unword(sout));
    copy(s.standerr, sizeof s.standerr, unword(serr));
    copy(s.grpname, sizeof s.grpname, unword(grp));
    return true;
}

bool same_body(const SRCsubsys& a, const SRCsubsys& b) {
    // Compared as the state file records them: padding bytes do not count.
    SRCsubsys x = a, y = b;
    auto norm = [](SRCsubsys& s) {
        SRCsubsys n{};
        std::memcpy(n.subsysname, s.subsysname, sizeof n.subsysname);
        std::memcpy(n.synonym, s.synonym, sizeof n.synonym);
        std::snprintf(n.cmdargs, sizeof n.cmdargs, "%.199s", s.cmdargs);
        std::snprintf(n.path, sizeof n.path, "%.199s", s.path);
        n.uid = s.uid;
        n.auditid = s.auditid;
        std::snprintf(n.standin, sizeof n.standin, "%.199s",
                      s.standin[0] ? s.standin : "/dev/null");
        std::snprintf(n.standout, sizeof n.standout, "%.199s",
                      s.standout[0] ? s.standout : "/dev/null");
        std::snprintf(n.standerr, sizeof n.standerr, "%.199s",
                      s.standerr[0] ? s.standerr : "/dev/null");
        n.action = s.action;
        n.multi = s.multi;
        n.contact = s.contact;
        n.svrkey = s.svrkey;
        n.svrmtype = s.svrmtype;
        n.priority = s.priority;
        n.signorm = s.signorm;
        n.sigforce = s.sigforce;
        n.display = s.display;
        n.waittime = s.waittime;
        std::memcpy(n.grpname, s.grpname, sizeof n.grpname);
        s = n;
    };
    norm(x);
    norm(y);
    return std::memcmp(reinterpret_cast<char*>(&x) + 12, reinterpret_cast<char*>(&y) + 12,
                       SRC_SUBSYS_BODY) == 0;
}

time_t boot_time() {
    double up = 0;
    FILE* f = std::fopen("/proc/uptime", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%lf", &up) != 1) up = 0;
        std::fclose(f);
    }
    return time(nullptr) - (time_t)up - 1;
}

void take(Recorded& r) {
    for (auto& a : g_active)
        if (a.pid == r.a.pid) return;
    pid_t ppid = 0;
    uid_t uid = 0;
    int64_t st = proc_starttime(r.a.pid, &ppid, &uid);
    if (st < 0 || uid != (uid_t)r.ss.rec.uid || ppid != 1 || (r.has_start && st != r.a.starttime)) {
        if (r.a.sun.sun_path[0] != '\0') unlink(r.a.sun.sun_path);
        return;
    }
    r.a.starttime = st;
    Subsys* entry = nullptr;
    for (auto& s : g_table)
        if (!s.deleted && std::strncmp(s.rec.subsysname, r.ss.rec.subsysname, SRCNAMESZ) == 0 &&
            same_body(s.rec, r.ss.rec))
            entry = &s;
    if (entry == nullptr) {
        r.ss.deleted = true;
        g_table.push_back(r.ss);
        entry = &g_table.back();
    }
    ++entry->forked;
    r.a.ss = entry;
    g_active.push_back(r.a);
}

void read_file(const std::string& path, bool many, time_t boot) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (st.st_mtime < boot) {
        unlink(path.c_str());
        return;
    }
    std::ifstream in(path);
    do {
        Recorded r;
        if (!read_entry(in, r)) break;
        take(r);
    } while (many);
}

}  // namespace

int rewrite_active_list() {
    unlink(kListTmp);
    FILE* f = std::fopen(kListTmp, "a");
    if (f == nullptr) return -1;
    for (auto& a : g_active)
        if (!write_all(f, entry_text(a))) {
            std::fclose(f);
            return -1;
        }
    if (std::fclose(f) != 0) return -1;
    if (rename(kListTmp, kList) != 0) return -1;
    g_rewrite_needed = false;
    return 0;
}

void rewrite_or_flag() {
    if (rewrite_active_list() != 0) {
        srcelog("active_list", 0, SRC_NOFILE, errno, __FILE__, __LINE__);
        g_rewrite_needed = true;
    }
}

int write_instance_file(const Active& a) {
    std::string p = instance_path(a);
    unlink(p.c_str());
    FILE* f = std::fopen(p.c_str(), "a");
    if (f == nullptr) return -1;
    bool ok = write_all(f, entry_text(a));
    return (std::fclose(f) == 0 && ok) ? 0 : -1;
}

void remove_instance_file(const Active& a) { unlink(instance_path(a).c_str()); }

void recover() {
    time_t boot = boot_time();
    read_file(kList, true, boot);
    if (DIR* d = opendir(kDir)) {
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == ".." || n == "active_list") continue;
            names.push_back(n);
        }
        closedir(d);
        for (auto& n : names) {
            std::string p = std::string(kDir) + "/" + n;
            if (n.rfind("active_file.", 0) == 0) {
                read_file(p, false, boot);
                unlink(p.c_str());
            } else {
                struct stat st;
                if (stat(p.c_str(), &st) == 0 && st.st_mtime < boot) unlink(p.c_str());
            }
        }
    }
    if (rewrite_active_list() != 0) {
        srcelog("active_list", 0, SRC_NOFILE, errno, __FILE__, __LINE__);
        g_rewrite_needed = true;
    }
    FILE* f = std::fopen(kWatchList, "w");
    if (f == nullptr) {
        srcelog("watch_list", 0, SRC_NOFILE, errno, __FILE__, __LINE__);
        return;
    }
    std::fprintf(f, "%hd %hd %s\n", (short)0, (short)AF_UNIX, SRC_DAEMON_SOCK);
    for (auto& a : g_active)
        std::fprintf(f, "%d %.*s\n", (int)a.pid, (int)strnlen(a.ss->rec.subsysname, SRCNAMESZ),
                     a.ss->rec.subsysname);
    if (std::fclose(f) != 0) srcelog("watch_list", 0, SRC_NOFILE, errno, __FILE__, __LINE__);
    if (!g_active.empty()) {
        g_watcher_restarts = kWatcherRestarts;
        start_watcher();
    }
}

void start_watcher() {
    pid_t pid = fork();
    if (pid < 0) {
        srcelog("subsyswatch", 0, SRC_NOSTART, errno, __FILE__, __LINE__);
        return;
    }
    if (pid == 0) {
        close_sockets_in_child();
        default_signals();
        execl(kWatcher, kWatcher, (char*)nullptr);
        srcelog("subsyswatch", 0, SRC_NOSTART, errno, __FILE__, __LINE__);
        _exit(255);
    }
    g_watcher_pid = pid;
}

}  // namespace master
