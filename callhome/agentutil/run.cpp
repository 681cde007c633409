// Running commands: by absolute path, never through a shell, with an
// environment of this process's PATH (and CLASSPATH where a tool set it),
// "/" as their directory unless one is given, and with the caller's signal
// state gone.  A command run as the agent gets nothing else of the caller's
// either: no terminal (from it, the agent could type into the caller's
// shell), no descriptor; its output reaches the caller through pipes this
// process reads.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "agent_texts.h"
#include "agentutil.h"
#include "files.h"

namespace callhome {

namespace {

void to_null(int fd) {
    int n = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (n >= 0) {
        dup2(n, fd);
        close(n);
    }
}

// The agent's command: a session of its own (no controlling terminal, so it
// can neither open nor type into the caller's), standard input from the
// given pipe or /dev/null, standard output and error into the given pipes,
// and no other descriptor.
void detach_from_caller(int in_fd, int out_fd, int err_fd) {
    setsid();
    if (in_fd < 0) to_null(0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    close_range(3, ~0U, 0);
}

// Passes on what the agent's command writes until it has ended; then what it
// left in the pipes, but nothing of a process it left behind holding them.
void relay(pid_t pid, int out_fd, int err_fd) {
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);  // a caller gone from its end ends no one
    struct pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    const int to[2] = {1, 2};
    char buf[4096];
    auto pass = [&](int i) {
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
            files::write_all(to[i], std::string(buf, static_cast<size_t>(n)));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            close(p[i].fd);
            p[i].fd = -1;
        }
        return n > 0;
    };
    for (;;) {
        if (p[0].fd < 0 && p[1].fd < 0) break;
        siginfo_t si{};
        if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            si.si_pid == pid) {
            // Ended: the pipes hold at most their size of its output.
            for (int i = 0; i < 2; ++i) {
                if (p[i].fd < 0) continue;
                fcntl(p[i].fd, F_SETFL, O_NONBLOCK);
                int left = fcntl(p[i].fd, F_GETPIPE_SZ);
                for (; left > 0 && p[i].fd >= 0; left -= static_cast<int>(sizeof buf)) {
                    if (!pass(i)) break;
                }
            }
            break;
        }
        if (poll(p, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd >= 0 && p[i].revents != 0) pass(i);
        }
    }
    for (auto& e : p) {
        if (e.fd >= 0) close(e.fd);
    }
    sigaction(SIGPIPE, &old, nullptr);
}

[[noreturn]] void child(const Command& cmd, int in_fd, int out_fd, int err_fd) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (in_fd >= 0) {
        dup2(in_fd, 0);
        close(in_fd);
    }
    if (cmd.as == RunAs::Agent) detach_from_caller(in_fd, out_fd, err_fd);
    if (cmd.out == Output::ToStderr) dup2(2, 1);
    if (cmd.out == Output::Discard) to_null(1);
    if (cmd.discard_err) to_null(2);
    if (cmd.as == RunAs::Agent && !become_agent()) _exit(cmd.exec_fail_status);
    // Never the caller's directory: a root command there would find the
    // caller's files under its relative names (a Java VM without a class
    // path loads its classes from there).
    const char* cwd = cmd.cwd != nullptr ? cmd.cwd : "/";
    if (chdir(cwd) != 0) {
        std::perror(cwd);
        _exit(cmd.exec_fail_status);
    }
    std::vector<char*> argv;
    for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string path = std::string("PATH=") + path::kChildPath;
    std::vector<char*> env{path.data()};
    std::string classpath;
    if (const char* cp = std::getenv("CLASSPATH")) {
        classpath = std::string("CLASSPATH=") + cp;
        env.push_back(classpath.data());
    }
    env.push_back(nullptr);
    execve(argv[0], argv.data(), env.data());
    std::perror(text::kExecFailed);
    _exit(cmd.exec_fail_status);
}

}  // namespace

pid_t spawn(const Command& cmd, bool* fork_failed) {
    if (fork_failed != nullptr) *fork_failed = false;
    if (cmd.argv.empty() || cmd.argv[0].empty() || cmd.argv[0][0] != '/') return -1;
    if (cmd.as == RunAs::Agent && !agent_account()) return -1;
    const bool agent = cmd.as == RunAs::Agent;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_pipes = [&] {
        for (int* pp : {in, out, err}) {
            for (int i = 0; i < 2; ++i) {
                if (pp[i] >= 0) close(pp[i]);
                pp[i] = -1;
            }
        }
    };
    if ((cmd.input != nullptr && pipe2(in, O_CLOEXEC) != 0) ||
        (agent && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0))) {
        close_pipes();
        return -1;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror(text::kForkFailed);
        if (fork_failed != nullptr) *fork_failed = true;
        close_pipes();
        return -1;
    }
    if (pid == 0) {
        if (in[1] >= 0) close(in[1]);
        child(cmd, in[0], out[1], err[1]);
    }
    if (agent) {
        close(out[1]);
        close(err[1]);
    }
    if (cmd.input != nullptr) {
        close(in[0]);
        // A child that ends without reading its input must not end us.
        struct sigaction ign {
        }, old{};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old);
        files::write_all(in[1], *cmd.input);
        close(in[1]);
        sigaction(SIGPIPE, &old, nullptr);
    }
    if (agent) relay(pid, out[0], err[0]);
    return pid;
}

int wait_for(pid_t pid) {
    int st = 0;
    for (;;) {
        if (waitpid(pid, &st, 0) == pid) return st;
        if (errno != EINTR) return -1;
    }
}

int makeargv(const char* text, const char* delims, std::vector<std::string>& argv) {
    try {
        argv.clear();
        const char* p = text;
        while (*p != '\0') {
            p += std::strspn(p, delims);
            size_t n = std::strcspn(p, delims);
            if (n == 0) break;
            argv.emplace_back(p, n);
            p += n;
        }
        return static_cast<int>(argv.size());
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int exec_cmd(const Command& cmd) {
    bool fork_failed = false;
    pid_t pid = spawn(cmd, &fork_failed);
    if (fork_failed) std::exit(1);
    if (pid < 0) return 0;
    wait_for(pid);
    return 0;
}

int exec_cmd(const char* text, RunAs as) {
    Command cmd;
    if (makeargv(text, " \t", cmd.argv) <= 0) {
        std::fputs(text::kNoArgv, stderr);
        return 0;
    }
    cmd.as = as;
    return exec_cmd(cmd);
}

int exec_command(Command cmd, bool* signalled) {
    if (signalled != nullptr) *signalled = false;
    become_root();
    cmd.exec_fail_status = 127;
    pid_t pid = spawn(cmd);
    if (pid < 0) return 127;
    int st = wait_for(pid);
    if (st == -1) return 127;
    if (WIFSIGNALED(st)) {
        if (signalled != nullptr) *signalled = true;
        return WTERMSIG(st);
    }
    int code = WEXITSTATUS(st);
    return code == 255 ? 0 : code;
}

}  // namespace callhome
