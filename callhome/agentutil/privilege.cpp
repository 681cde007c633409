// What a set-user-id root program owes itself before it trusts anything: the
// caller chose its descriptors, umask, signal state, limits and environment.
// And the one way into the agent's identity, for everything that touches
// the agent's files or runs its code.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "agent_texts.h"
#include "agentutil.h"
#include "qv/timescale.h"

namespace callhome {

namespace {

// The exit status of a child that could not become the agent; no body
// returns it.
constexpr int kNoIdentity = 125;

// The least of each limit a program and its children run with.  A caller's
// lower one would cut a step midway: a descriptor limit makes the pipes and
// files of a step fail, the step skipped or read as empty (an agent running
// reported stopped, lock paths left behind, all with a success); a CPU-time
// limit ends a root child (a chown -R, the agent's configuration class)
// partway; an address-space or data limit keeps the Java VM from starting
// and makes an allocation fail; a process-count limit keeps a command run
// as the agent from starting at all (the agent's own processes count).
// Whatever exec_cmd runs is not looked at, so the tool ended with a success
// all the same.  The descriptors' floor is the system's usual soft limit,
// the stack's too (an unlimited one would change the children's memory
// layout).
struct Floor {
    int resource;
    rlim_t least;
};
constexpr Floor kFloors[] = {
    {RLIMIT_NOFILE, 1024},        {RLIMIT_CPU, RLIM_INFINITY},     {RLIMIT_AS, RLIM_INFINITY},
    {RLIMIT_DATA, RLIM_INFINITY}, {RLIMIT_STACK, rlim_t{8} << 20}, {RLIMIT_NPROC, RLIM_INFINITY},
};

// Raises a soft limit below its floor to it, the hard one too where root
// may, and otherwise as far as the caller's hard limit.
void raise_to(const Floor& f) {
    struct rlimit now {};
    if (getrlimit(f.resource, &now) != 0 || now.rlim_cur >= f.least) return;
    struct rlimit raised {
        f.least, std::max(now.rlim_max, f.least)
    };
    if (setrlimit(f.resource, &raised) != 0) {
        raised = {std::min(now.rlim_max, f.least), now.rlim_max};
        setrlimit(f.resource, &raised);
    }
}

bool become(const Account& a) {
    if (a.uid == 0) return false;  // an agent account that is root is no agent
    if (getuid() == a.uid && geteuid() == a.uid) return true;
    if (initgroups(path::kAgentUser, a.gid) != 0) return false;
    if (setgid(a.gid) != 0 || setuid(a.uid) != 0) return false;
    uid_t r, e, s;
    gid_t gr, ge, gs;
    if (getresuid(&r, &e, &s) != 0 || getresgid(&gr, &ge, &gs) != 0) return false;
    return r == a.uid && e == a.uid && s == a.uid && gr == a.gid && ge == a.gid && gs == a.gid;
}

}  // namespace

void secure_start() {
    // The caller's limits reach every root child too.  Raised first, so
    // that even the descriptors 0 to 2 below can be opened.
    for (const Floor& f : kFloors) raise_to(f);
    // A descriptor the caller closed would be the next file opened, and a
    // line printed to standard output would land in it.
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            if (open("/dev/null", O_RDWR) != fd) _exit(1);
        }
    }
    // Any other descriptor is one the caller left open: a root child would
    // inherit it, and a pipe the caller reads would stay open as long as
    // that child runs.
    close_range(3, ~0U, 0);
    umask(022);
    // Interval timers survive exec: the caller's SIGALRM would end this
    // program midway, leaving its root child running unwatched.
    const struct itimerval stopped {};
    for (int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
        setitimer(which, &stopped, nullptr);
    // Ignored signals survive exec and would reach the children (SIGCHLD
    // ignored even loses their statuses); caught ones are already reset.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A file-size limit would cut a rewritten file short: lifted where root
    // may, and otherwise a write past it fails (and the rewrite with it,
    // leaving the file as it was) instead of ending the program midway.
    struct rlimit unlimited {
        RLIM_INFINITY, RLIM_INFINITY
    };
    setrlimit(RLIMIT_FSIZE, &unlimited);
    signal(SIGXFSZ, SIG_IGN);
    (void)qv::time_scale();
    clearenv();
    setenv("PATH", path::kChildPath, 1);
}

void become_root() {
    if (setuid(0) != 0) {
        // Not installed set-user-id root: the steps that need it fail and say so.
    }
}

std::optional<Account> agent_account() {
    static const std::optional<Account> account = []() -> std::optional<Account> {
        struct passwd* pw = getpwnam(path::kAgentUser);
        if (pw == nullptr) {
            std::fputs(text::kNoAgentUser, stderr);
            return std::nullopt;
        }
        return Account{pw->pw_uid, pw->pw_gid};
    }();
    return account;
}

bool become_agent() {
    auto a = agent_account();
    return a && become(*a);
}

int as_agent(const std::function<int(int out_fd)>& body, std::string* out) {
    if (!agent_account()) return -1;
    int p[2] = {-1, -1};
    if (out != nullptr && pipe2(p, O_CLOEXEC) != 0) return -1;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror(text::kForkFailed);
        std::exit(1);
    }
    if (pid == 0) {
        if (p[0] >= 0) close(p[0]);
        if (!become_agent()) _exit(kNoIdentity);
        int rc = body(p[1]);
        std::fflush(nullptr);
        _exit(rc);
    }
    if (out != nullptr) {
        close(p[1]);
        out->clear();
        char buf[4096];
        for (;;) {
            ssize_t n = read(p[0], buf, sizeof buf);
            if (n > 0) {
                out->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        close(p[0]);
    }
    int st = wait_for(pid);
    if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) == kNoIdentity) return -1;
    return WEXITSTATUS(st);
}

}  // namespace callhome
