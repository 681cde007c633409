/* A device that loses writes, as a test makes it: while the file that
 * QV_TEST_FAIL_SYNC names exists and holds a path, every fdatasync, fsync
 * and msync of that file fails with EIO; the program's other files flush
 * as they do.  A slow device: while the file that QV_TEST_SLOW_SYNC names
 * holds a path (its first line), every fdatasync of that file takes 4 ms
 * more and adds a byte to the end of the naming file, which counts them.
 * And a shared mapping of the file QV_TEST_GUARD_MAP names is followed by a
 * page that cannot be read, so that a read past its end ends the program
 * rather than landing in the next mapping.  And while the file that
 * QV_TEST_HOLD_LOCALE names exists, a look-up of a client's language waits
 * (a GetRecords between its selection's compile and its walk).  Preloaded
 * into the daemon under test. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* The path that the file the variable `env` names holds now, or "" */
static void named(const char* env, char* path, size_t size) {
    path[0] = '\0';
    const char* trigger = getenv(env);
    if (trigger == NULL || *trigger == '\0') return;
    const int fd = open(trigger, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = read(fd, path, size - 1);
    close(fd);
    path[n > 0 ? n : 0] = '\0';
    path[strcspn(path, "\n")] = '\0';
}

/* The path whose flushes fail now, or "" */
static void failing(char* path, size_t size) { named("QV_TEST_FAIL_SYNC", path, size); }

/* Whether `fd` is open on `path`. */
static int is_file(int fd, const char* path) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    return strcmp(target, path) == 0;
}

static int fails_fd(int fd) {
    char path[4096];
    failing(path, sizeof path);
    return path[0] != '\0' && is_file(fd, path);
}

/* Whether the mapping at `addr` is of the failing file. */
static int fails_map(const void* addr) {
    char path[4096], line[4096 + 128];
    failing(path, sizeof path);
    if (path[0] == '\0') return 0;
    FILE* maps = fopen("/proc/self/maps", "re");
    if (maps == NULL) return 0;
    int found = 0;
    const uintptr_t at = (uintptr_t)addr;
    while (!found && fgets(line, sizeof line, maps) != NULL) {
        unsigned long lo = 0, hi = 0;
        int name = 0;
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi, &name) < 2 || name == 0) continue;
        line[strcspn(line, "\n")] = '\0';
        found = at >= lo && at < hi && strcmp(line + name, path) == 0;
    }
    fclose(maps);
    return found;
}

static int sync_fd(int fd, const char* name) {
    if (fails_fd(fd)) {
        errno = EIO;
        return -1;
    }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, name);
    return real(fd);
}

int fdatasync(int fd) {
    char path[4096];
    named("QV_TEST_SLOW_SYNC", path, sizeof path);
    if (path[0] != '\0' && is_file(fd, path)) {
        const int count = open(getenv("QV_TEST_SLOW_SYNC"), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (count >= 0) {
            const ssize_t n = write(count, "f", 1);
            (void)n;
            close(count);
        }
        usleep(4000);
    }
    return sync_fd(fd, "fdatasync");
}

int fsync(int fd) { return sync_fd(fd, "fsync"); }

int msync(void* addr, size_t length, int flags) {
    if (fails_map(addr)) {
        errno = EIO;
        return -1;
    }
    int (*real)(void*, size_t, int) = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, "msync");
    return real(addr, length, flags);
}

/* Not under ThreadSanitizer: its runtime maps memory through the
 * interposed mmap while it starts, before a lookup of the next one can
 * work, and the daemon dies at its start.  There the mapping is left as
 * it is (a read past it lands in whatever is mapped next). */
#if !defined(__SANITIZE_THREAD__)
/* Whether `fd` is the file QV_TEST_GUARD_MAP names. */
static int guarded(int fd) {
    const char* path = getenv("QV_TEST_GUARD_MAP");
    return path != NULL && *path != '\0' && is_file(fd, path);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    void* (*real)(void*, size_t, int, int, int, off_t) =
        (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
    if (addr != NULL || (flags & MAP_SHARED) == 0 || fd < 0 || !guarded(fd))
        return real(addr, length, prot, flags, fd, offset);
    /* The mapping at the start of an area one page longer, whose last page
     * stays inaccessible (an unmap of the mapping leaves it reserved). */
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t whole = (length + page - 1) / page * page;
    void* area = real(NULL, whole + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return area;
    void* m = real(area, length, prot, flags | MAP_FIXED, fd, offset);
    if (m == MAP_FAILED) munmap(area, whole + page);
    return m;
}
#endif

/* A request held between its selection's compile and its walk: while the
 * file QV_TEST_HOLD_LOCALE names exists, a look-up of the client's
 * language (which a GetRecords makes there) makes that name with ".held"
 * added and waits, 120 s at most, until the test removes it. */
int cu_get_utf8_locale_1(const char* locale, char** utf8) {
    const char* hold = getenv("QV_TEST_HOLD_LOCALE");
    if (hold != NULL && *hold != '\0' && access(hold, F_OK) == 0) {
        char held[4096];
        snprintf(held, sizeof held, "%s.held", hold);
        const int fd = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        for (int waited = 0; access(hold, F_OK) == 0 && waited < 24000; ++waited) usleep(5000);
    }
    int (*real)(const char*, char**) =
        (int (*)(const char*, char**))dlsym(RTLD_NEXT, "cu_get_utf8_locale_1");
    return real(locale, utf8);
}
