/* Preloaded into jotterd by its test: the daemon's non-blocking pipes fail
   as they do in a process whose descriptors are all taken, so it runs
   without the pipe that wakes its listener.  Other pipes are made: the
   sanitizers' runtime probes memory through one of its own. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

int pipe2(int fds[2], int flags) {
    if ((flags & O_NONBLOCK) != 0) {
        errno = EMFILE;
        return -1;
    }
    return (int)syscall(SYS_pipe2, fds, flags);
}
