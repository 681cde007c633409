/* Exclusive creations that always lose their race: while QV_TEST_RACE holds
 * a text, every open with O_CREAT and O_EXCL of a path that contains it
 * fails with EEXIST, as when another process made the file first, and the
 * path is appended as a line to the file QV_TEST_RACE_LOG names.
 * Preloaded into a command. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);

static int lost(const char* path, int flags) {
    const char* race = getenv("QV_TEST_RACE");
    if (race == NULL || *race == '\0' || (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL) ||
        strstr(path, race) == NULL)
        return 0;
    const char* log = getenv("QV_TEST_RACE_LOG");
    if (log != NULL && *log != '\0') {
        open_fn real = (open_fn)dlsym(RTLD_NEXT, "open");
        const int fd = real(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dprintf(fd, "%s\n", path);
            close(fd);
        }
    }
    errno = EEXIST;
    return 1;
}

static int forward(const char* name, const char* path, int flags, mode_t mode) {
    if (lost(path, flags)) return -1;
    open_fn real = (open_fn)dlsym(RTLD_NEXT, name);
    return real(path, flags, mode);
}

/* The mode argument, passed only when the file may be made. */
#define MODE_OF(flags, mode)                                              \
    do {                                                                  \
        if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) { \
            va_list ap;                                                   \
            va_start(ap, flags);                                          \
            (mode) = va_arg(ap, mode_t);                                  \
            va_end(ap);                                                   \
        }                                                                 \
    } while (0)

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_OF(flags, mode);
    return forward("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_OF(flags, mode);
    return forward("open64", path, flags, mode);
}
