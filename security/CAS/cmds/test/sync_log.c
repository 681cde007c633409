/* The writes and syncs of a command on the files whose paths contain the
 * text QV_TEST_IO_FILE, one line each in the file QV_TEST_IO_LOG: "write
 * <offset> <length>" and "sync"; a sync of the directory QV_TEST_IO_DIR
 * (the whole path) is "sync directory".  While QV_TEST_SYNC_ERRNO holds a
 * number, every fdatasync and fsync of such a file fails with that error, as
 * on a file system that finds no room only when the data go to disk.
 * Preloaded into a command. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef int (*sync_fn)(int);

/* The path open at fd into path[4096], or 0. */
static int path_of(int fd, char* path) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, 4095);
    if (n <= 0) return 0;
    path[n] = '\0';
    return 1;
}

static int watched(int fd) {
    const char* file = getenv("QV_TEST_IO_FILE");
    char path[4096];
    if (file == NULL || *file == '\0' || !path_of(fd, path)) return 0;
    return strstr(path, file) != NULL;
}

static int watched_directory(int fd) {
    const char* dir = getenv("QV_TEST_IO_DIR");
    char path[4096];
    if (dir == NULL || *dir == '\0' || !path_of(fd, path)) return 0;
    return strcmp(path, dir) == 0;
}

static void note(const char* line) {
    const char* log = getenv("QV_TEST_IO_LOG");
    if (log == NULL || *log == '\0') return;
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_fn real = (write_fn)dlsym(RTLD_NEXT, "write");
    real(fd, line, strlen(line));
    close(fd);
}

static void note_write(int fd, off_t at, size_t length) {
    if (!watched(fd)) return;
    char line[96];
    snprintf(line, sizeof line, "write %lld %zu\n", (long long)at, length);
    note(line);
}

ssize_t write(int fd, const void* data, size_t length) {
    note_write(fd, lseek(fd, 0, SEEK_CUR), length);
    return ((write_fn)dlsym(RTLD_NEXT, "write"))(fd, data, length);
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t at) {
    note_write(fd, at, length);
    return ((pwrite_fn)dlsym(RTLD_NEXT, "pwrite"))(fd, data, length, at);
}

ssize_t pwrite64(int fd, const void* data, size_t length, off_t at) {
    note_write(fd, at, length);
    return ((pwrite_fn)dlsym(RTLD_NEXT, "pwrite64"))(fd, data, length, at);
}

static int sync_as(const char* name, int fd) {
    if (watched_directory(fd)) note("sync directory\n");
    if (watched(fd)) {
        note("sync\n");
        const char* fail = getenv("QV_TEST_SYNC_ERRNO");
        if (fail != NULL && *fail != '\0') {
            errno = atoi(fail);
            return -1;
        }
    }
    return ((sync_fn)dlsym(RTLD_NEXT, name))(fd);
}

int fdatasync(int fd) { return sync_as("fdatasync", fd); }
int fsync(int fd) { return sync_as("fsync", fd); }
