/* Crash harness: preloaded into a child, it counts the calls that change
 * files and kills the process with SIGKILL just before the N-th of them
 * (N from QV_CRASH_AT; unset or 0 counts only).  With QV_CRASH_REPORT set to
 * a file name, the count is written there when the process ends normally.
 * A process killed there leaves the files exactly as its earlier calls made
 * them, as a crash of the process would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Each wrapper below takes the place of the libc function of its name, passes through the one
   counter and then hands its arguments on to the real function, whose result it returns. The
   counter and the kill point are shared by the whole process, so N numbers the calls across all
   wrappers, whatever file they touch. A call is counted before it is tried, so one that then fails
   has its number too. */
static long crash_at = -1;
static long calls;

/* The first counted call reads QV_CRASH_AT; -1 marks it as not yet read, because 0 already means
   no kill. With QV_CRASH_AT=3 the first two calls go through, and the third ends the process here,
   before its wrapper reaches the real function. */
static void count_call(void) {
    if (crash_at < 0) {
        const char* at = getenv("QV_CRASH_AT");
        crash_at = at ? atol(at) : 0;
    }
    ++calls;
    if (crash_at > 0 && calls >= crash_at) kill(getpid(), SIGKILL);
}

/* Runs at a normal exit; SIGKILL runs no destructors, so a killed child writes no count. */
__attribute__((destructor)) static void report(void) {
    const char* file = getenv("QV_CRASH_REPORT");
    if (file == NULL) return;
    FILE* f = fopen(file, "w");
    if (f) {
        fprintf(f, "%ld\n", calls);
        fclose(f);
    }
}

/* RTLD_NEXT finds the definition that follows this library in search order; calling the plain name
   would enter the wrapper again. */
#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static mode_t mode_of(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

/* An open that neither creates nor truncates takes no number, so opening a file just to read it
   does not shift N. */
#define OPEN_WRAPPER(name)                             \
    int name(const char* path, int flags, ...) {       \
        va_list ap;                                    \
        va_start(ap, flags);                           \
        const mode_t mode = mode_of(flags, ap);        \
        va_end(ap);                                    \
        if (flags & (O_CREAT | O_TRUNC)) count_call(); \
        return NEXT(name)(path, flags, mode);          \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                              \
    int name(int dir, const char* path, int flags, ...) { \
        va_list ap;                                       \
        va_start(ap, flags);                              \
        const mode_t mode = mode_of(flags, ap);           \
        va_end(ap);                                       \
        if (flags & (O_CREAT | O_TRUNC)) count_call();    \
        return NEXT(name)(dir, path, flags, mode);        \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int creat(const char* path, mode_t mode) {
    count_call();
    return NEXT(creat)(path, mode);
}

ssize_t write(int fd, const void* data, size_t n) {
    count_call();
    return NEXT(write)(fd, data, n);
}

ssize_t writev(int fd, const struct iovec* v, int n) {
    count_call();
    return NEXT(writev)(fd, v, n);
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t at) {
    count_call();
    return NEXT(pwrite)(fd, data, n, at);
}

ssize_t pwrite64(int fd, const void* data, size_t n, off64_t at) {
    count_call();
    return NEXT(pwrite64)(fd, data, n, at);
}

/* A sync takes a number although it changes no bytes, so a kill can fall between a write and its
   sync. */
int fsync(int fd) {
    count_call();
    return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
    count_call();
    return NEXT(fdatasync)(fd);
}

/* Stores into mapped memory pass no wrapper; of that work only the msync is a kill point. */
int msync(void* at, size_t n, int flags) {
    count_call();
    return NEXT(msync)(at, n, flags);
}

int ftruncate(int fd, off_t n) {
    count_call();
    return NEXT(ftruncate)(fd, n);
}

int ftruncate64(int fd, off64_t n) {
    count_call();
    return NEXT(ftruncate64)(fd, n);
}

int truncate(const char* path, off_t n) {
    count_call();
    return NEXT(truncate)(path, n);
}

int rename(const char* from, const char* to) {
    count_call();
    return NEXT(rename)(from, to);
}

int renameat(int a, const char* from, int b, const char* to) {
    count_call();
    return NEXT(renameat)(a, from, b, to);
}

int renameat2(int a, const char* from, int b, const char* to, unsigned flags) {
    count_call();
    return NEXT(renameat2)(a, from, b, to, flags);
}

int link(const char* from, const char* to) {
    count_call();
    return NEXT(link)(from, to);
}

int unlink(const char* path) {
    count_call();
    return NEXT(unlink)(path);
}

int unlinkat(int dir, const char* path, int flags) {
    count_call();
    return NEXT(unlinkat)(dir, path, flags);
}
