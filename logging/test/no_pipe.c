/* Preloaded into jotterd by its test: every pipe fails as it does in a
   process whose descriptors are all taken, so the daemon runs without the
   pipe that wakes its listener. */
#include <errno.h>
#include <unistd.h>

int pipe(int fds[2]) {
    (void)fds;
    errno = EMFILE;
    return -1;
}

int pipe2(int fds[2], int flags) {
    (void)flags;
    return pipe(fds);
}
