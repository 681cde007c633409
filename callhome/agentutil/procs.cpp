// The agent's processes, known by the process ids its lock files hold.  The
// lock files are the agent's, so they are read as the agent, and a process
// is signalled only when it is the agent's own.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "agent_texts.h"
#include "agentutil.h"
#include "files.h"

namespace callhome {

namespace {

// The number at the start of a line as atoi reads it; 0 when it is none or
// out of range.
int leading_number(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    bool neg = false;
    if (i < line.size() && (line[i] == '-' || line[i] == '+')) neg = line[i++] == '-';
    long long v = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        v = v * 10 + (line[i] - '0');
        if (v > INT_MAX) return 0;
    }
    return static_cast<int>(neg ? -v : v);
}

std::string proc_path(int pid) { return "/proc/" + std::to_string(pid); }

}  // namespace

int get_pid(const char* lockfile) {
    std::string first;
    int rc = as_agent(
        [lockfile](int out) {
            int fd = open(lockfile, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            struct stat st {};
            if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
            char buf[64];
            ssize_t n = read(fd, buf, sizeof buf);
            close(fd);
            std::string line(buf, n > 0 ? static_cast<size_t>(n) : 0);
            return files::write_all(out, line.substr(0, line.find('\n'))) ? 0 : 1;
        },
        &first);
    if (rc != 0) return -1;
    return leading_number(first);
}

int check_ps(int pid) {
    if (pid <= 0) return -1;
    int fd = open(proc_path(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

namespace {

// The /proc directory of the lock file's process, open, when the process
// is the agent user's; -1 otherwise.  The directory names the process for
// good, so that what is done through it reaches the process whose owner was
// checked, even if the id is reused.  The lock files stay when the agent
// stops, and their ids pass to other processes in time (at once after a
// restart): such a process is no agent's.
int agent_process(int pid) {
    auto agent = agent_account();
    if (pid <= 0 || !agent) return -1;
    int fd = open(proc_path(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_uid == agent->uid) return fd;
    close(fd);
    return -1;
}

int check_one(const char* lockfile, bool print, const char* on, const char* off) {
    int fd = agent_process(get_pid(lockfile));
    bool running = fd >= 0;
    if (running) close(fd);
    if (print) std::fputs(running ? on : off, stdout);
    return running ? 0 : 1;
}

}  // namespace

int check_ps_ess(bool print) {
    return check_one(path::kLockEss, print, text::kEssRunning, text::kEssNotRunning);
}

int check_ps_ods(bool print) {
    return check_one(path::kLockOds, print, text::kOdsRunning, text::kOdsNotRunning);
}

int kill_proc(const char* lockfile) {
    int pid = get_pid(lockfile);
    int fd = agent_process(pid);
    if (fd < 0) return 0;
    if (syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0 && errno == ENOSYS) {
        kill(pid, SIGKILL);
    }
    close(fd);
    return 0;
}

int kill_ess() { return kill_proc(path::kLockEss); }
int kill_ods() { return kill_proc(path::kLockOds); }

}  // namespace callhome
