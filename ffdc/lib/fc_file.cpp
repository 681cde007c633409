// Reservation of FFDC files ahead of use, and the file and directory tests.
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "fc_internal.h"

namespace {

std::string dir_of(const char* path) {
    std::string copy(path);
    return std::string(dirname(copy.data()));
}

struct fs_blocks {
    long long total, avail, bsize;
};

int fs_error(const fc_dbg& dbg, const char* what, int e) {
    fc_note(dbg, "fc_determine_max_fsize", "statfs(%s) failed, errno %d", what, e);
    if (e == ENOENT || e == ENOTDIR) return FFDC_DIR_MISSING;
    if (e == EACCES) return FFDC_DIR_PERM;
    if (e == ESTALE) return FFDC_STALE;
    return FFDC_FAILURE;
}

fs_blocks blocks_of(const struct statfs& sfs) {
    fs_blocks fs;
    fs.total = static_cast<long long>(sfs.f_blocks);
    fs.avail = static_cast<long long>(sfs.f_bavail);
    fs.bsize = static_cast<long long>(sfs.f_bsize);
    if (fs.bsize <= 0) fs.bsize = 1;
    return fs;
}

int query_fs(const fc_dbg& dbg, const char* filename, fs_blocks& fs) {
    std::string dir = dir_of(filename);
    struct statfs sfs;
    if (statfs(dir.c_str(), &sfs) != 0) return fs_error(dbg, dir.c_str(), errno);
    fs = blocks_of(sfs);
    return FFDC_SUCCESS;
}

// The file system of an open directory.
int query_fs(const fc_dbg& dbg, int dir, const char* filename, fs_blocks& fs) {
    struct statfs sfs;
    if (fstatfs(dir, &sfs) != 0) return fs_error(dbg, filename, errno);
    fs = blocks_of(sfs);
    return FFDC_SUCCESS;
}

// The largest size from requested_size down (in steps of two blocks) that
// leaves 5% of the file system free.
int grant_size(const fc_dbg& dbg, const fs_blocks& fs, const char* filename, int requested_size,
               int min_size, int* file_size) {
    long long used = fs.total - fs.avail;
    long long keep = fs.total * 5 / 100;
    if (used > fs.total - keep) {
        fc_note(dbg, "fc_determine_max_fsize", "file system of %s already beyond 95%%", filename);
        return FFDC_NO_SPACE;
    }
    long long r = requested_size;
    for (;;) {
        if (r / fs.bsize + 1 + used < fs.total - keep) {
            *file_size = static_cast<int>(r);
            fc_note(dbg, "fc_determine_max_fsize", "granted %d bytes for %s", *file_size, filename);
            return FFDC_SUCCESS;
        }
        r -= 2 * fs.bsize;
        if (r <= min_size) break;
    }
    fc_note(dbg, "fc_determine_max_fsize", "no room for %d bytes for %s", min_size, filename);
    return FFDC_NO_SPACE;
}

const char* base_of(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

int fc_make_reserve_header(char out[37], int offset, int wraps, int size) {
    return snprintf(out, 37, "%s%-5d %s%-5d %s%-5d\n", "FCTFO=", offset, "FCTFW=", wraps,
                    "FCTFS=", size);
}

int fc_determine_max_fsize(const fc_dbg& dbg, const char* filename, int requested_size,
                           int min_size, int* file_size) {
    if (filename == nullptr || *filename == '\0') return FFDC_INV_PARAM1;
    if (file_size == nullptr) return FFDC_INV_PARAM4;
    fs_blocks fs;
    int rc = query_fs(dbg, filename, fs);
    if (rc != FFDC_SUCCESS) return rc;
    return grant_size(dbg, fs, filename, requested_size, min_size, file_size);
}

long fclear(int fildes, long offset) {
    if (fildes < 0) return -1;
    if (lseek(fildes, 0, SEEK_CUR) < 0) return -1;
    static const char zeros[1024] = {};
    long left = offset;
    while (left > 0) {
        size_t chunk = left > 1024 ? 1024 : static_cast<size_t>(left);
        ssize_t n = write(fildes, zeros, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        left -= n;
    }
    return offset;
}

int fc_allocate_file(const fc_dbg& dbg, const char* filename, int requested_size, int min_size,
                     int* actual_size, bool* existed, bool (*prepare)(int, int)) {
    if (existed) *existed = false;
    if (filename == nullptr || *filename == '\0') return FFDC_INV_PARAM1;
    if (actual_size == nullptr) return FFDC_INV_PARAM5;
    // The file is created, and removed again on failure, relative to its
    // directory opened once, so that a failure never removes another file
    // that took the name's place.
    std::string parent = dir_of(filename);
    int dir;
    do dir = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    if (dir < 0) return fs_error(dbg, parent.c_str(), errno);
    int rc = fc_allocate_file_at(dbg, dir, filename, requested_size, min_size, actual_size, existed,
                                 prepare);
    close(dir);
    return rc;
}

int fc_allocate_file_at(const fc_dbg& dbg, int dir, const char* filename, int requested_size,
                        int min_size, int* actual_size, bool* existed, bool (*prepare)(int, int)) {
    static const char* me = "fc_allocate_file";
    if (existed) *existed = false;
    if (filename == nullptr || *filename == '\0') return FFDC_INV_PARAM1;
    if (actual_size == nullptr) return FFDC_INV_PARAM5;
    const char* name = base_of(filename);
    auto taken = [&] {
        fc_note(dbg, me, "%s exists already", filename);
        if (existed) *existed = true;
        *actual_size = 0;
        return FFDC_SUCCESS;
    };
    int request = requested_size;
    static unsigned serial = 0;
    int planted = 0;  // scratch names someone else holds
    for (;;) {
        int granted = 0;
        fs_blocks fs;
        int rc = query_fs(dbg, dir, filename, fs);
        if (rc == FFDC_SUCCESS) rc = grant_size(dbg, fs, filename, request, min_size, &granted);
        if (rc != FFDC_SUCCESS) return rc;
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return taken();
        // The file is reserved and prepared under a name of its own and only
        // then given its name, so that the other processes of the family
        // never find it half made: one that opened it between its creation
        // and its first control block took it for a corrupted file.
        char scratch[64];
        snprintf(scratch, sizeof scratch, ".fcreserve.%ld.%ld.%u", static_cast<long>(getpid()),
                 static_cast<long>(gettid()), __atomic_fetch_add(&serial, 1, __ATOMIC_RELAXED));
        // Owner-only and never through a symbolic link: these files hold
        // what the process family recorded.
        int fd = openat(dir, scratch, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        if (fd < 0) {
            int e = errno;
            if (e == EINTR || (e == EEXIST && ++planted < 100)) continue;
            fc_note(dbg, me, "open(%s) failed, errno %d", filename, e);
            if (e == EACCES || e == EPERM || e == EROFS) return FFDC_CANT_CREATE;
            if (e == EMFILE || e == ENFILE || e == EFBIG || e == EDQUOT) return FFDC_FILE_LIMIT;
            if (e == ENOSPC) return FFDC_NO_SPACE;
            if (e == ENOENT || e == ENOTDIR) return FFDC_DIR_MISSING;
            return FFDC_FAILURE;
        }
        auto give_up = [&](bool locked) {
            if (locked) fc_unlock_file(fd);
            close(fd);
            unlinkat(dir, scratch, 0);
        };
        if (fc_lock_file(fd) != 0) {
            give_up(false);
            return FFDC_LOCK;
        }
        char header[37];
        fc_make_reserve_header(header, 36, 0, granted);
        if (fclear(fd, granted) != granted || !fc_pwrite_all(fd, header, 36, 0)) {
            give_up(true);
            return FFDC_NO_SPACE;
        }
        rc = query_fs(dbg, dir, filename, fs);
        if (rc == FFDC_SUCCESS && fs.total - fs.avail > fs.total * 95 / 100) {
            give_up(true);
            request = granted - 2 * static_cast<int>(fs.bsize);
            fc_note(dbg, me, "file system beyond 95%% after reserving %s; retrying with %d",
                    filename, request);
            if (request > 8192) continue;
            return FFDC_NO_SPACE;
        }
        if (prepare != nullptr && !prepare(fd, granted)) {
            int e = errno;
            give_up(true);
            errno = e;
            return FFDC_IO_ERROR;
        }
        // Never over a file that another process gave the name meanwhile.
        rc = renameat2(dir, scratch, dir, name, RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL && linkat(dir, scratch, dir, name, 0) == 0) {
            unlinkat(dir, scratch, 0);
            rc = 0;
        }
        if (rc != 0) {
            int e = errno;
            give_up(true);
            if (e == EEXIST) return taken();
            fc_note(dbg, me, "naming %s failed, errno %d", filename, e);
            if (e == EACCES || e == EPERM || e == EROFS) return FFDC_CANT_CREATE;
            if (e == ENOSPC) return FFDC_NO_SPACE;
            if (e == ENOENT || e == ENOTDIR) return FFDC_DIR_MISSING;
            return FFDC_FAILURE;
        }
        fc_unlock_file(fd);
        close(fd);
        *actual_size = granted;
        fc_note(dbg, me, "reserved %s with %d bytes", filename, granted);
        return FFDC_SUCCESS;
    }
}

int fc_test_for_file(const fc_dbg& dbg, const char* check_file) {
    static const char* me = "fc_test_for_file";
    if (check_file == nullptr || *check_file == '\0') return FFDC_INV_PARAM1;
    std::string dir = dir_of(check_file);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno == EACCES) return FFDC_DIR_PERM;
        if (errno == ENOENT || errno == ENOTDIR) return FFDC_DIR_MISSING;
        fc_note(dbg, me, "stat(%s) failed, errno %d", dir.c_str(), errno);
        return FFDC_FAILURE;
    }
    if (!S_ISDIR(st.st_mode)) return FFDC_DIR_MISSING;
    if (lstat(check_file, &st) == 0) return S_ISDIR(st.st_mode) ? FFDC_IS_DIR : FFDC_SUCCESS;
    switch (errno) {
        case ENOENT:
            return FFDC_FILE_MISSING;
        case EACCES:
            return FFDC_FILE_PERM;
        case ENOTDIR:
            return FFDC_DIR_MISSING;
        default:
            fc_note(dbg, me, "lstat(%s) failed, errno %d", check_file, errno);
            return FFDC_FAILURE;
    }
}

int fc_test_for_dir(const fc_dbg& dbg, const char* check_dir) {
    int rc = fc_test_for_file(dbg, check_dir);
    if (rc == FFDC_IS_DIR) return FFDC_SUCCESS;
    if (rc == FFDC_SUCCESS) return FFDC_NOT_DIR;
    return rc;
}

int fc_open_dir(const fc_dbg& dbg, const char* dir, int* rc) {
    int fd;
    do fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int e = errno;
        fc_note(dbg, "fc_open_dir", "open(%s) failed, errno %d", dir, e);
        *rc = e == ENOENT                  ? FFDC_DIR_MISSING
              : e == ELOOP || e == ENOTDIR ? FFDC_NOT_DIR
              : e == EACCES                ? FFDC_DIR_PERM
              : e == EMFILE || e == ENFILE ? FFDC_FILE_LIMIT
                                           : FFDC_FAILURE;
        return -1;
    }
    // Only root (or the caller) may own it, and a directory others may write
    // must keep them from removing or replacing what is not theirs.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
        fc_note(dbg, "fc_open_dir", "%s refused: owner %d, mode %o", dir,
                static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode));
        close(fd);
        *rc = FFDC_DIR_PERM;
        return -1;
    }
    *rc = FFDC_SUCCESS;
    return fd;
}

int fc_open_existing(int dir, const char* name, bool owner_check) {
    int fd;
    do fd = openat(dir, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (owner_check) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            close(fd);
            errno = EACCES;
            return -1;
        }
    }
    return fd;
}

namespace {

// Moves all len bytes at off, retrying interrupted and partial transfers.
template <class Buffer, class Io>
bool transfer_all(int fd, Buffer* buf, size_t len, off_t off, Io io) {
    while (len > 0) {
        ssize_t n = io(fd, buf, len, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<size_t>(n);
        off += n;
    }
    return true;
}

}  // namespace

bool fc_pread_all(int fd, void* buf, size_t len, off_t off) {
    return transfer_all(fd, static_cast<char*>(buf), len, off, pread);
}

bool fc_pwrite_all(int fd, const void* buf, size_t len, off_t off) {
    return transfer_all(fd, static_cast<const char*>(buf), len, off, pwrite);
}

int fc_lock_file(int fd) {
    if (lseek(fd, 0, SEEK_SET) < 0) return -1;
    for (;;) {
        if (lockf(fd, F_LOCK, 0) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EDEADLK) return -1;
        // The kernel looks for deadlocks by process, not by thread: one
        // thread holding a stack and waiting for the debug file, which a
        // thread of another process holds while a second thread there waits
        // for that stack, makes a cycle of the two processes, though the
        // holder of the debug file waits for nothing.  An FFDC routine that
        // holds a stack waits for the debug file alone, and one that holds
        // the debug file for nothing, so such a cycle is never a real one:
        // the lock comes free; wait for it.
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

int fc_unlock_file(int fd) {
    if (lseek(fd, 0, SEEK_SET) < 0) return -1;
    return lockf(fd, F_ULOCK, 0);
}
