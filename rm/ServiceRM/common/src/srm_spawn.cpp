// Child processes started from argument vectors.
#include "srmcommon/srm_spawn.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

extern char** environ;

namespace srm {

namespace {

// Only async-signal-safe calls between fork and exec: the daemons have
// threads.
[[noreturn]] void execOrDie(const char* path, char* const argv[]) {
    // The daemon's sockets and files stay the daemon's.
    close_range(3, UINT_MAX, 0);
    execv(path, argv);
    _exit(255);
}

}  // namespace

pid_t spawn(const char* path, char* const argv[], int stdoutFd) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    int rc = 0;
    if (stdoutFd >= 0 && stdoutFd != STDOUT_FILENO)
        rc = posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    bool haveAttr = false;
    if (rc == 0) rc = posix_spawnattr_init(&attr);
    if (rc == 0) {
        haveAttr = true;
        // The daemon may have blocked signals in its threads; the child
        // starts with none blocked and default dispositions.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        rc = posix_spawnattr_setsigmask(&attr, &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
        if (rc == 0)
            rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, path, &actions, &attr, argv, environ);
    if (haveAttr) posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

int spawnDetached(const char* path, char* const argv[]) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The grandchild is adopted by init once this child has ended.
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execOrDie(path, argv);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    return waitChild(child) == 0 ? 0 : -1;
}

int waitChild(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace srm
