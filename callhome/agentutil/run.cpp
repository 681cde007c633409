// Running commands: by absolute path, never through a shell, with an
// environment of this process's PATH (and CLASSPATH where a tool set it),
// and with the caller's signal state gone.

#include <fcntl.h>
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

[[noreturn]] void child(const Command& cmd, int in_fd) {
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
    if (cmd.out == Output::ToStderr) dup2(2, 1);
    if (cmd.out == Output::Discard) to_null(1);
    if (cmd.discard_err) to_null(2);
    if (cmd.as == RunAs::Agent && !become_agent()) _exit(cmd.exec_fail_status);
    if (cmd.cwd != nullptr && chdir(cmd.cwd) != 0) {
        std::perror(cmd.cwd);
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
    int in[2] = {-1, -1};
    if (cmd.input != nullptr && pipe2(in, O_CLOEXEC) != 0) return -1;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror(text::kForkFailed);
        if (fork_failed != nullptr) *fork_failed = true;
        if (in[0] >= 0) {
            close(in[0]);
            close(in[1]);
        }
        return -1;
    }
    if (pid == 0) {
        if (in[1] >= 0) close(in[1]);
        child(cmd, in[0]);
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

int exec_command(Command cmd) {
    become_root();
    cmd.exec_fail_status = 127;
    pid_t pid = spawn(cmd);
    if (pid < 0) return 127;
    int st = wait_for(pid);
    if (st == -1) return 127;
    if (WIFSIGNALED(st)) return WTERMSIG(st);
    int code = WEXITSTATUS(st);
    return code == 255 ? 0 : code;
}

}  // namespace callhome
