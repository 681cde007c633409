// The controller's request commands: subsysstart, subsyshalt, subsystraceon,
// subsystraceoff, refresh, subsysconf, monpolicy, monrefresh and
// monportstart.  One program text, compiled once; each command's main
// (main.cpp) only names its command.
#include "ctl.h"

#include <fcntl.h>
#include <qv/timescale.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "subsysctl/srcobj.h"

using namespace ctlcmd;

namespace {

struct CmdInfo {
    const char* letters;
    int usage;    // message code of the usage text, 0 = the generic one
    int success;  // message on success, 0 = silent
    int16_t action;
};

const CmdInfo kInfo[] = {
    {"h:e:p:s:g:o:t:a:Ru:U:I", SRC_USAGE_START, SRC_SUBSVR_STARTED, SRC_ACT_START},
    {"acfp:s:g:o:t:h:P:Ru:U:", SRC_USAGE_HALT, SRC_SUBSVR_STOPPED, SRC_ACT_STOP},
    {"h:ls:g:o:t:p:P:Ru:U:", SRC_USAGE_TRACEON, SRC_TRACEON_OK, SRC_ACT_TRACE},
    {"h:s:g:o:t:p:P:Ru:U:", SRC_USAGE_TRACEOFF, SRC_TRACEOFF_OK, SRC_ACT_TRACE},
    {"h:s:g:p:Ru:U:", SRC_USAGE_REFRESH, SRC_REFRESH_OK, SRC_ACT_REFRESH},
    {"h:s:p:a:qQu:RU:", SRC_USAGE_CONF, SRC_CONF_PASSED, SRC_ACT_CONFIG},
    {"h:s:g:p:a:", 0, 0, 263},
    {"h:s:g:p:a:", 0, 0, 257},
    {"h:s:g:p:", 0, 0, 259},
};

constexpr size_t kMonTextMax = 1961;

Cmd g_cmd = kStart;
const char* g_prog = "";
char g_host[256] = "";
pid_t g_pid = 0;

void usage() {
    const CmdInfo& ci = kInfo[g_cmd];
    if (ci.usage != 0) {
        srcerr(SRC_MSG_KIND, ci.usage, 1, nullptr, nullptr, nullptr, nullptr);
    } else {
        srcerr(GEN_MSG_KIND, -1, 1, g_prog, "", g_cmd == kMonPortStart ? "" : " [-a argument]",
               "Usage:\n    %1$s [-h host]%2$s%3$s -g group_name\n    %1$s [-h host]%2$s%3$s -s "
               "subsystem_name\n"
               "    %1$s [-h host]%2$s%3$s -p subsystem_pid\n");
    }
    exit(1);
}

// The password of an extended request is asked for on the terminal (or read
// as one line of standard input when there is none); it never comes from
// the command line or the environment.
bool read_password(char* out, size_t n) {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    bool tty = fd >= 0;
    if (!tty) fd = 0;
    struct termios old {};
    bool echo_off = tty && tcgetattr(fd, &old) == 0;
    if (echo_off) {
        struct termios t = old;
        t.c_lflag &= ~(tcflag_t)ECHO;
        tcsetattr(fd, TCSAFLUSH, &t);
        (void)!write(fd, "Password: ", 10);
    }
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (echo_off) {
        tcsetattr(fd, TCSAFLUSH, &old);
        (void)!write(fd, "\n", 1);
    }
    if (tty) close(fd);
    if (line.empty() || line.size() >= n) return false;
    std::memset(out, 0, n);
    std::memcpy(out, line.data(), line.size());
    std::fill(line.begin(), line.end(), '\0');
    return true;
}

bool host_is_local(const char* host) {
    if (host[0] == '\0') return true;
    struct sockaddr_un dest {
    }, me{};
    if (srcsockaddr(&dest, host) < 0) return false;
    char self[256] = "";
    gethostname(self, sizeof self - 1);
    if (srcsockaddr(&me, self) < 0) return false;
    return std::memcmp(reinterpret_cast<char*>(&dest) + 4, reinterpret_cast<char*>(&me) + 4, 4) ==
           0;
}

void report(int rc, const char* objname, const char* rtnmsg, const char* name) {
    if (rc == SRC_SIGNALONLY) {
        std::string t = name[0] != '\0' ? name : std::to_string(g_pid);
        srcerr(SRC_MSG_KIND, SRC_SIGNALONLY, 1, t.c_str(), nullptr, nullptr, nullptr);
    } else if (rc < 0) {
        srcerr(GEN_MSG_KIND, rc, 1, rc == SRC_UHOST ? g_host : objname, g_host, nullptr, rtnmsg);
    } else if (kInfo[g_cmd].success != 0) {
        srcerr(GEN_MSG_KIND, kInfo[g_cmd].success, 1, objname, nullptr, nullptr, rtnmsg);
    }
}

// Sends one request to a subsystem and reports the result; 0 on success.
int send_one(const char* name, const std::vector<char>& req, bool startfirst) {
    struct srcrep reply {};
    short replen = sizeof reply;
    int cont = SRC_NEWREQUEST;
    int rc = srcsrqt(g_host, name, g_pid, (short)req.size(), req.data(), &replen, &reply,
                     startfirst ? 1 : 0, &cont);
    char objname[SRCNAMESZ + 1] = {}, msg[SRCMSG + 1] = {};
    std::memcpy(objname, reply.svrreply.objname, SRCNAMESZ);
    std::memcpy(msg, reply.svrreply.rtnmsg, SRCMSG);
    if (rc >= 0 && objname[0] == '\0') std::snprintf(objname, sizeof objname, "%s", name);
    report(rc, objname, msg, name);
    return rc < 0 ? 1 : 0;
}

std::vector<std::string> group_members(const char* group, bool& ok) {
    std::vector<std::string> out;
    ok = false;
    if (!src_name_ok(group) || src_quib_init() == -1) {
        srcerr(QUIB_MSG_KIND, quiberrno, 1, SRCsubsys_CLASS->classname, nullptr, nullptr, nullptr);
        return out;
    }
    std::string crit = std::string("grpname = '") + group + "'";
    SRCsubsys rec{};
    void* p = quib_get_first(SRCsubsys_CLASS, crit.c_str(), &rec);
    while (p != nullptr && p != QUIB_ERR_PTR) {
        out.emplace_back(rec.subsysname, strnlen(rec.subsysname, sizeof rec.subsysname));
        p = quib_get_next(SRCsubsys_CLASS, &rec);
    }
    int e = quiberrno;
    src_quib_terminate(1);
    if (p == QUIB_ERR_PTR) {
        srcerr(QUIB_MSG_KIND, e, 1, SRCsubsys_CLASS->classname, nullptr, nullptr, nullptr);
        return {};
    }
    ok = true;
    return out;
}

}  // namespace

int ctlcmd::run(Cmd cmd, int argc, char** argv) {
    g_cmd = cmd;
    setlocale(LC_ALL, "");
    const char* slash = std::strrchr(argv[0], '/');
    g_prog = slash ? slash + 1 : argv[0];
    const CmdInfo& ci = kInfo[g_cmd];
    bool monitor = g_cmd == kMonPolicy || g_cmd == kMonRefresh || g_cmd == kMonPortStart;
    if (g_cmd == kStart) Justpid = 0;
    if (g_cmd == kTraceOn) Nolong = 0;
    if (monitor) {
        Long = 0;
        Nolong = 1;
    }
    unsetenv("SRC_PASSWORD");
    char name[SRCNAMESZ + 1] = {}, subobj[SRCNAMESZ] = {};
    static char env[2404] = {}, args[2404] = {};
    short object = SRC_SUBSYSTEM;
    bool takes_text =
        g_cmd == kStart || g_cmd == kConf || g_cmd == kMonPolicy || g_cmd == kMonRefresh;
    int rc = cmdargs(argc, argv, g_host, name, &g_pid, &object, subobj,
                     g_cmd == kStart ? env : nullptr, takes_text ? args : nullptr, ci.letters);
    if (rc == SRC_PARMLEN || srcarguserpass[0] != '\0') usage();
    if (rc < 0) return 1;
    if (srcflag_R) srcsecload(0);
    if (srcargusername[0] != '\0') {
        if (!host_is_local(g_host) && !(srcflag_R && srcsec_meth != 0)) {
            // A password does not travel over a transport nobody protects.
            srcerr(SRC_MSG_KIND, SRC_SECMETHOD, 1, nullptr, nullptr, nullptr, nullptr);
            return 1;
        }
        if (!read_password(srcarguserpass, sizeof srcarguserpass)) {
            srcerr(SRC_MSG_KIND, SRC_AUTHFAIL, 1, nullptr, nullptr, nullptr, nullptr);
            return 1;
        }
    }
    if (monitor && std::strlen(args) > kMonTextMax) usage();
    bool subserver = object != SRC_SUBSYSTEM;
    bool group = (unsigned char)name[0] == SRCGROUPMARK;

    if (g_cmd == kStart && !srcflag_I) {
        std::this_thread::sleep_for(qv::scaled_seconds(3));
    }
    // Every subsystem's reply is reported as it comes; one that failed makes
    // the command fail, all but a start of one already active and a stop of
    // one that is no longer running (the hub starts its managers with this
    // command and takes any other status as a failed start).
    int failed = 0;
    if (g_cmd == kStart && !subserver) {
        rc = srcstrt_f(g_host, name, env, args, 0, 1, &failed);
        if (rc < 0) {
            srcerr(GEN_MSG_KIND, rc, 1, rc == SRC_UHOST ? g_host : (group ? name + 1 : name),
                   nullptr, nullptr, nullptr);
            return 1;
        }
        return failed != 0 ? 1 : 0;
    }
    if (g_cmd == kHalt && !subserver) {
        struct srcrep reply {};
        short replen = sizeof reply;
        int16_t type = Stopforce ? SRC_STOP_FORCED : Stopcancel ? SRC_STOP_CANCEL : SRC_STOP_NORMAL;
        rc = srcstop_f(g_host, name, g_pid, type, &replen, &reply, 1, &failed);
        if (rc < 0) {
            std::string shown = g_pid != 0 && name[0] == '\0' ? std::to_string(g_pid)
                                : group                       ? name + 1
                                                              : name;
            srcerr(GEN_MSG_KIND, rc, 1, rc == SRC_UHOST ? g_host : shown.c_str(), nullptr, nullptr,
                   nullptr);
            return 1;
        }
        return failed != 0 ? 1 : 0;
    }

    // A subsystem request: a subreq, extended with the user block when a user
    // was named (always for subsysconf), followed by the monitor text.
    bool ext = g_cmd == kConf || srcargusername[0] != '\0';
    struct subxreq x {};
    x.req.object = object;
    x.req.action = ci.action;
    if (g_cmd == kTraceOn) {
        x.req.parm1 = Long ? SRC_LONGTRACE : SRC_SHORTTRACE;
        x.req.parm2 = SRC_TRACEON;
    } else if (g_cmd == kHalt) {
        x.req.parm1 = Stopforce ? SRC_STOP_FORCED : SRC_STOP_NORMAL;
    } else if (g_cmd == kConf) {
        x.req.parm1 = srcflag_Q ? 1 : 0;
    }
    if (subserver) std::memcpy(x.req.objname, subobj, SRCNAMESZ);
    if (monitor) {
        std::string target = g_pid != 0 && name[0] == '\0' ? std::to_string(g_pid) : name;
        std::snprintf(x.req.objname, sizeof x.req.objname, "%s", target.c_str());
    }
    if (ext) {
        x.req.action = (int16_t)(x.req.action | SRCEXTREQ);
        size_t maxc = (g_cmd == kConf) ? 29 : 30;
        std::memcpy(x.ext.xuname, srcargusername, strnlen(srcargusername, maxc));
        std::memcpy(x.ext.xupass, srcarguserpass, strnlen(srcarguserpass, maxc));
        if (g_cmd == kConf) {
            size_t l = std::min(std::strlen(args), sizeof x.ext.xdata);
            x.ext.xlen = (int16_t)l;
            std::memcpy(x.ext.xdata, args, l);
        }
    }
    auto build = [&](const char* member) {
        std::vector<char> req;
        if (monitor && member != nullptr)
            std::snprintf(x.req.objname, sizeof x.req.objname, "%s", member);
        const char* p = reinterpret_cast<const char*>(&x);
        req.assign(p, p + (ext ? sizeof(struct subxreq) : sizeof(struct subreq)));
        if (monitor && !ext) req.insert(req.end(), args, args + std::strlen(args));
        return req;
    };
    int status = 0;
    if (group && (g_cmd == kTraceOn || g_cmd == kTraceOff || g_cmd == kRefresh || monitor)) {
        bool ok = false;
        auto members = group_members(name + 1, ok);
        if (!ok) return 1;
        for (auto& m : members) send_one(m.c_str(), build(m.c_str()), false);
        status = 0;
    } else {
        status = send_one(name, build(nullptr), g_cmd == kStart);
    }
    std::memset(srcarguserpass, 0, sizeof srcarguserpass);
    std::memset(x.ext.xupass, 0, sizeof x.ext.xupass);
    return status;
}
