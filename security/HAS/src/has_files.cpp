// Security file utilities: test, open, lock, seek, write and change the mode
// of the trust store's files, check for room to grow, and convert host names
// between the process's code set and UTF-8.
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "has_internal.h"

// Holds the file layer under the trust store: it opens, locks, reads, writes and replaces files,
// checks room for growth, and converts host names between the local code set and UTF-8. Failures
// go through the has__ error helpers, so a caller sees a status code with its message rather than
// errno. To change a file, a caller opens and locks it through has__lock_named_file and may then
// swap in a finished replacement with has__install_file; the first detects a swap made by the
// second. The two conversion handles are process-wide state, used only under one mutex.
cu_iconv_t* hto_utf8_hdl = nullptr;
cu_iconv_t* hfrom_utf8_hdl = nullptr;

namespace {

// The two conversion handles are shared by the whole process: their set-up,
// use and closing are serialised.
std::mutex utf8Mutex;

// Maps a failed stat/open to its code and message (message 17, 11 or 12).
int fileError(int err, const char* name, const char* call, const char* routine) {
    // A missing name, a file standing where a directory is needed and a loop of links all mean
    // that there is no usable file, code 21; a refused access is 12. For example, looking up /a/b
    // when /a is a regular file gives ENOTDIR, hence 21. The error number comes in as a parameter
    // because later calls may overwrite errno.
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            return has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, name, err);
        case EACCES:
            return has__error(HAS_S_NO_ACCESS, HAS_MSG_FILE_ACCESS, name, err);
        case ENOMEM:
            return has__error(SEC_S_MEMORY_ERR, HAS_MSG_NO_MEMORY, call, 0);
        default:
            return has__internal_error(call, err, routine);
    }
}

// The whole-file lock.  An open-file-description lock belongs to this
// descriptor's open file, so another descriptor of the same file closed
// elsewhere in the process cannot drop it.
int takeLock(int fd, short type, const char* caller, const char* routine, const char* call) {
    if (fd < 0) return has__arg_error(SEC_S_INTERNAL_ERR, routine, 1, unsigned(fd));
    // Two whole seconds of retries, measured on the monotonic clock.
    struct timespec start {};
    // The monotonic clock is not moved by setting the system time, so the wait can be neither cut
    // short nor stretched by it.
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // The structure must start zeroed: open-file-description locks require l_pid to be 0 and
        // fail with EINVAL otherwise.
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        // Length 0 from offset 0 covers the file to its end however far it grows, so appended
        // records fall under the lock too.
        fl.l_len = 0;
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        const int err = errno;
        // EAGAIN and EACCES both mean that another holder has a conflicting lock, and EINTR is a
        // mere interruption; these are retried, and any other error ends the wait at once.
        if (err != EINTR && err != EAGAIN && err != EACCES)
            return has__internal_error(call, err, caller);
        usleep(31);
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waited =
            (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        // The time is looked at only after a failed attempt, so a free lock is taken without delay
        // and at least one attempt is made.
        if (waited >= 2000000000LL) break;
    }
    return has__error(HAS_S_LOCK_TIMEOUT, HAS_MSG_LOCK, caller);
}

// The caller must hold utf8Mutex, since the handle is shared. A null handle, as before set-up or
// after closing, is reported as an argument error and nothing is converted.
int convert(cu_iconv_t* handle, const char* in, size_t* in_length, char** out, size_t* out_length,
            const char* routine) {
    if (!handle || !in || !in_length || !out || !out_length)
        return has__arg_error(SEC_S_INTERNAL_ERR, routine, handle ? 1 : 0, 0);
    *out = nullptr;
    const int rc = cu_iconv_str_1(handle, 0, in, in_length, out, out_length);
    switch (rc) {
        case CU_ICONV_OK:
            return 0;
        case CU_ICONV_NO_MEMORY:
            return has__memory_error("cu_iconv_open", long(*in_length));
        case CU_ICONV_INTERNAL:
        case CU_ICONV_FAILED:
            return has__internal_error("cu_iconv_open", rc, routine);
        // Results other than success, lack of memory and internal failure are put down to the text
        // or its code set and give code 26.
        default:
            return has__error(HAS_S_CODESET, HAS_MSG_TRANSLATE, routine);
    }
}

}  // namespace

void sec__safe_free(void* p, size_t length) {
    if (!p) return;
    // explicit_bzero is not optimised away as a plain memset before free may be, so key bytes do
    // not linger in the heap. The length must not exceed the allocated size.
    explicit_bzero(p, length);
    std::free(p);
}

// Gathers short reads until the length is reached or the file ends, so a result below the length
// means end of file. Asked for 100 bytes with 60 left, it reads 60, then gets 0 and returns 60. An
// error gives -1 even when some bytes have already been stored.
ssize_t has__read_full(int fd, void* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = read(fd, static_cast<char*>(data) + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

int has__store_path(const char* variable, const char* fallback, const char* routine, char** name) {
    // The output pointer must be null on entry, so that an earlier path is not overwritten and
    // leaked. On success the caller owns the new buffer.
    if (!name || *name) return has__arg_error(SEC_S_INTERNAL_ERR, routine, 1, has__pv(name));
    const char* path = fallback;
    // A testing variable may move the trust store only to a file that root
    // owns and that others cannot change.
    if (const char* v = secure_getenv(variable); v && *v) {
        struct stat st {};
        if (stat(v, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & S_IWOTH))
            path = v;
    }
    char* buf = static_cast<char*>(std::calloc(1, SEC_PATH_BUFFER));
    if (!buf) return has__memory_error(routine, long(SEC_PATH_BUFFER));
    // At most one byte less than the zeroed buffer is copied, so the path is terminated at any
    // length.
    std::strncpy(buf, path, SEC_PATH_BUFFER - 1);
    *name = buf;
    return 0;
}

int sec__open_utf8_hdl(const char* code_set, unsigned flags, cu_iconv_t** handle) {
    if (!handle) return has__arg_error(SEC_S_INTERNAL_ERR, "sec__open_utf8_hdl", 3, 0);
    if (!code_set) return has__arg_error(SEC_S_INTERNAL_ERR, "sec__open_utf8_hdl", 1, 0);
    // Only results without a case of their own are tried again, up to five times and without a
    // pause; lack of memory, an internal error and an unknown code set return on the first
    // attempt.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int rc = cu_iconv_open_1(code_set, flags, handle);
        switch (rc) {
            case CU_ICONV_OK:
                return 0;
            case CU_ICONV_NO_MEMORY:
                return has__memory_error("cu_iconv_open", 20);
            case CU_ICONV_INTERNAL:
                return has__internal_error("cu_iconv_open", 17, "sec__utf8_setup");
            case CU_ICONV_NOT_CONVERTIBLE:
                return has__error(HAS_S_CODESET, HAS_MSG_CODESET, "sec__utf8_setup", code_set);
            default:
                break;
        }
    }
    *handle = nullptr;
    return has__error(HAS_S_CODESET, HAS_MSG_ICONV_SETUP, "sec__utf8_setup");
}

int sec__setup_utf8_hdls(cu_iconv_t** to_utf8, cu_iconv_t** from_utf8) {
    if (!to_utf8) return has__arg_error(SEC_S_INTERNAL_ERR, "sec__setup_utf8_hdls", 1, 0);
    if (!from_utf8) return has__arg_error(SEC_S_INTERNAL_ERR, "sec__setup_utf8_hdls", 2, 0);
    std::lock_guard<std::mutex> lock(utf8Mutex);
    // Repeated calls are cheap: with both handles open nothing is done, and with one open only the
    // other is opened below.
    if (*to_utf8 && *from_utf8) return 0;
    std::setlocale(LC_ALL, nullptr);
    char code_set[256] = {};
    // The name is copied because nl_langinfo may return storage that a later call overwrites.
    if (const char* cs = nl_langinfo(CODESET)) std::strncpy(code_set, cs, sizeof code_set - 1);
    if (!*to_utf8) {
        if (int rc = sec__open_utf8_hdl(code_set, 0, to_utf8)) return rc;
    }
    if (!*from_utf8) {
        if (int rc = sec__open_utf8_hdl(code_set, CU_ICONV_FROM_UTF8, from_utf8)) {
            // The handles are kept as a pair: when the second cannot be opened the first is closed
            // and cleared, so a later call starts afresh.
            cu_iconv_close_1(*to_utf8);
            *to_utf8 = nullptr;
            return rc;
        }
    }
    return 0;
}

int sec__close_utf8_hdls(cu_iconv_t** to_utf8, cu_iconv_t** from_utf8) {
    std::lock_guard<std::mutex> lock(utf8Mutex);
    // Either pointer may be null. Clearing each closed handle makes a second call harmless and
    // lets set-up open the pair again.
    for (cu_iconv_t** h : {to_utf8, from_utf8}) {
        if (h && *h) {
            cu_iconv_close_1(*h);
            *h = nullptr;
        }
    }
    return 0;
}

int sec__conv_str_to_utf8(const char* local, size_t* local_length, char** utf8,
                          size_t* utf8_length) {
    // The lock is taken before the global handle is read, so the handle cannot be closed between
    // the reading and the conversion. The mutex is not recursive: nothing called under it may
    // enter these routines again.
    std::lock_guard<std::mutex> lock(utf8Mutex);
    return convert(hto_utf8_hdl, local, local_length, utf8, utf8_length, "sec_conv_str_to_utf8");
}

int sec__conv_utf8_to_str(const char* utf8, size_t* utf8_length, char** local,
                          size_t* local_length) {
    std::lock_guard<std::mutex> lock(utf8Mutex);
    return convert(hfrom_utf8_hdl, utf8, utf8_length, local, local_length, "sec__conv_utf8_to_str");
}

// Tests only that the name leads to something, following links. Any kind of file passes, and since
// stat needs no permission on the file itself, a success does not promise that it can be opened.
int sec__test_file(const char* name) {
    if (!name || !*name)
        return has__arg_error(SEC_S_INTERNAL_ERR, "sec__test_file", 1, has__pv(name));
    struct stat st {};
    if (stat(name, &st) != 0) return fileError(errno, name, "stat", "sec__test_file");
    return 0;
}

int sec__test_file_and_size(const char* name, int64_t* size) {
    if (!name || !*name)
        return has__arg_error(SEC_S_INTERNAL_ERR, "sec__test_file_and_size", 1, has__pv(name));
    struct stat st {};
    if (stat(name, &st) != 0) {
        const int err = errno;
        // Only ENOENT becomes code 1, so a caller can tell a file that does not exist yet from one
        // that is unusable; a path broken by ENOTDIR or ELOOP still gives 21.
        if (err == ENOENT) return has__error(HAS_S_NO_FILE, HAS_MSG_FILE_ACCESS, name, err);
        return fileError(err, name, "stat", "sec__test_file_and_size");
    }
    // An empty file is an error here, unlike in sec__test_file, and the size is then left unset.
    if (st.st_size == 0) return has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, name, 0);
    if (size) *size = int64_t(st.st_size);
    return 0;
}

// Gives the modification time in whole seconds, so two changes within the same second carry the
// same stamp. The stamp is written only on success.
int sec__time_file(const char* name, time_t* stamp) {
    if (!stamp) return has__arg_error(SEC_S_INTERNAL_ERR, "sec__time_file", 2, 0);
    struct stat st {};
    if (int rc = sec__stat_file(name, &st)) return rc;
    *stamp = st.st_mtime;
    return 0;
}

int sec__stat_file(const char* name, struct stat* st) {
    if (!name || !*name)
        return has__arg_error(SEC_S_INTERNAL_ERR, "sec__time_file", 1, has__pv(name));
    if (stat(name, st) != 0) return fileError(errno, name, "stat", "sec__time_file");
    return 0;
}

int sec__open_file(const char* name, int read_write, int* fd) {
    if (!name || !*name)
        return has__arg_error(SEC_S_INTERNAL_ERR, "sec__open_htl", 1, has__pv(name));
    if (!fd) return has__arg_error(SEC_S_INTERNAL_ERR, "sec__open_htl", 3, 0);
    *fd = -1;
    if (int rc = sec__test_file(name)) return rc;
    // Opened without waiting for a writer: a FIFO at a security file's name
    // held the caller (and the daemon's request) in its open for ever, and a
    // device such as /dev/zero read without end.  Only a regular file is one.
    // A file opened to be changed is never reached through a symbolic link:
    // one planted at an operator's key file name had root add to or delete
    // from the key file it named.
    int f;
    do {
        // O_NOFOLLOW concerns only the last part of the path; links among its directories are
        // still followed. O_CLOEXEC keeps the descriptor from programs this process starts.
        f = open(name,
                 (read_write ? O_RDWR | O_NOFOLLOW : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (f < 0 && errno == EINTR);
    // With O_NOFOLLOW, ELOOP most often means that the name itself is a link. It is caught before
    // fileError, which would report 21, and reported as refused access, 12.
    if (f < 0 && read_write && errno == ELOOP)
        return has__error(HAS_S_NO_ACCESS, HAS_MSG_FILE_ACCESS, name, ELOOP);
    if (f < 0) return fileError(errno, name, "open", "sec__open_htl");
    struct stat st {};
    // The kind is checked on the open descriptor, not the name, so what is judged is exactly what
    // will be read or written even if the name changes meanwhile.
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(f);
        return has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, name, 0);
    }
    // Non-blocking mode was wanted for the open alone; the descriptor is handed out in ordinary
    // blocking mode.
    fcntl(f, F_SETFL, fcntl(f, F_GETFL) & ~O_NONBLOCK);
    *fd = f;
    return 0;
}

int sec__close_file(int* fd) {
    // Resetting the descriptor to -1 makes a second close do nothing, rather than hit an unrelated
    // file that was given the same number.
    if (fd && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
    return 0;
}

int sec__readlock_file(int fd, const char* caller) {
    // A shared lock: several readers may hold it together, and it keeps writers out. The
    // descriptor must be open for reading.
    return takeLock(fd, F_RDLCK, caller, "sec__readlock_file", "fcntl(F_RDLCK)");
}

int sec__writelock_file(int fd, const char* caller) {
    // An exclusive lock, which needs a descriptor open for writing. A read lock held on the same
    // open file is converted, but two readers that both try this block each other until the time
    // limit.
    return takeLock(fd, F_WRLCK, caller, "sec__writelock_file", "fcntl(F_WRLCK)");
}

int sec__unlock_file(int fd, const char* caller) {
    if (fd < 0) return has__arg_error(SEC_S_INTERNAL_ERR, "sec__unlock_file", 1, unsigned(fd));
    // Zeroed start and length name the whole file, the same range that takeLock locks.
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    do {
        rc = fcntl(fd, F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return has__internal_error("fcntl(F_UNLCK)", errno, caller);
    return 0;
}

int sec__seek_in_file(int fd, off_t offset, int whence, const char* caller, off_t* new_offset) {
    if (fd < 0) return has__arg_error(SEC_S_INTERNAL_ERR, "sec__seek_in_file", 1, unsigned(fd));
    if (whence < 0 || whence > 2)
        return has__arg_error(SEC_S_INTERNAL_ERR, "sec__seek_in_file", 3, unsigned(whence));
    // The numbers 0, 1 and 2 mean from the start, from the current position and from the end.
    // Offset -4 with 2 in a file of 100 bytes gives position 96.
    const off_t at = lseek(fd, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
    if (at < 0) return has__internal_error("lseek", errno, caller);
    if (new_offset) *new_offset = at;
    return 0;
}

int sec__write_to_file(const char* name, int fd, const void* data, size_t length,
                       const char* caller) {
    if (!name || !*name)
        return has__arg_error(SEC_S_INTERNAL_ERR, "sec__write_to_file", 1, has__pv(name));
    if (fd < 0) return has__arg_error(SEC_S_INTERNAL_ERR, "sec__write_to_file", 2, unsigned(fd));
    if (!data && length) return has__arg_error(SEC_S_INTERNAL_ERR, "sec__write_to_file", 3, 0);
    // A write may take only part of the data, so the loop goes on from where it stopped. After a
    // failure the bytes already written stay in the file, and the caller must deal with them.
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, static_cast<const char*>(data) + done, length - done);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR || err == EAGAIN) continue;
            if (has__no_room(err)) return has__no_space_error(caller, name);
            return has__internal_error("write", err, caller);
        }
        done += size_t(n);
    }
    return 0;
}

// A used-up disk quota counts as a full file system, since in both cases the data found no room.
bool has__no_room(int err) { return err == ENOSPC || err == EDQUOT; }

int has__no_space_error(const char* caller, const char* name) {
    // Code 21 also stands for missing and corrupt files; the separate message is what tells lack
    // of room apart.
    return has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_NO_SPACE, caller, name);
}

int has__sync_data(const char* name, int fd, const char* caller) {
    // The file system may put off allocating blocks, so lack of room can show up here although
    // every write succeeded.
    if (fdatasync(fd) == 0) return 0;
    const int err = errno;
    return has__no_room(err) ? has__no_space_error(caller, name)
                             : has__internal_error("fdatasync", err, caller);
}

int sec__change_file_perms(const char* name, mode_t mode) {
    if (!name || !*name)
        return has__arg_error(SEC_S_INTERNAL_ERR, "sec__change_file_perms", 1, has__pv(name));
    if (int rc = sec__test_file(name)) return rc;
    // The list's rewrite sets the mode of whatever stands at its name; what
    // is no regular file is no security file, and keeps its own.  A symbolic
    // link is not followed: planted at an operator's list name by someone
    // who can write its directory, it had root make the file it names, any
    // file, readable by all.
    struct stat st {};
    // If lstat itself fails, the change below is still attempted and reports the reason.
    if (lstat(name, &st) == 0 && !S_ISREG(st.st_mode))
        return has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, name, 0);
    if (fchmodat(AT_FDCWD, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    const int err = errno;
    switch (err) {
        case EOPNOTSUPP:  // a link put there since the look
            return has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, name, err);
        case EPERM:
        case EACCES:
        case EROFS:
            return has__error(HAS_S_NO_ACCESS, HAS_MSG_FILE_ACCESS, name, err);
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
            return has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, name, err);
        case ENOMEM:
            return has__memory_error("chmod", 0);
        default:
            return has__internal_error("chmod", err, "sec__change_file_perms");
    }
}

int sec__test_filesys_space(const char* name, int fd, int64_t bytes) {
    if (!name || !*name)
        return has__arg_error(SEC_S_INTERNAL_ERR, "sec__test_filesys_space", 1, has__pv(name));
    // A change that does not make the file grow needs no room, so the file system is not asked.
    if (bytes <= 0) return 0;
    struct stat st {};
    if ((fd >= 0 ? fstat(fd, &st) : stat(name, &st)) != 0) {
        const int err = errno;
        switch (err) {
            case ENOENT:
            case EBADF:
            case ENOTDIR:
            case ELOOP:
                return has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, name, err);
            case EACCES:
                return has__error(HAS_S_NO_ACCESS, HAS_MSG_FILE_ACCESS, name, err);
            case ENOMEM:
                return has__memory_error("stat", 0);
            default:
                return has__internal_error("stat", err, "sec__test_filesys_space");
        }
    }
    struct statfs fs {};
    int rc;
    if (fd >= 0) {
        rc = fstatfs(fd, &fs);
    } else {
        // Without a descriptor the directory is asked about, as it lies on the file system where a
        // replacement would be made.
        rc = statfs(has__directory_of(name).c_str(), &fs);
    }
    if (rc != 0) {
        const int err = errno;
        if (err == ENOENT || err == EACCES || err == ESTALE)
            return has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, name, err);
        return has__internal_error("statfs", err, "sec__test_filesys_space");
    }
    const uint64_t b = fs.f_bsize > 0 ? uint64_t(fs.f_bsize) : 1;
    const uint64_t total = uint64_t(fs.f_blocks), free = uint64_t(fs.f_bfree);
    const uint64_t size = uint64_t(st.st_size);
    // Sizes are rounded up to whole blocks. With blocks of 4096, a file of 4000 bytes that gains
    // 200 goes from 1 block to 2.
    const uint64_t current = (size + b - 1) / b;
    const uint64_t grown = (size + uint64_t(bytes) + b - 1) / b;
    const uint64_t cushion = total * 3 / 100;
    // The file's present blocks are taken out of the used count and its grown size put in, plus 3
    // percent of the total as reserve. With 1000 blocks, 40 free and growth from 1 to 2, this is
    // 960 - 1 + 2 + 30 = 991, which fits; with 30 free it is 1001, which does not.
    const uint64_t needed = (total - free) - current + grown + cushion;
    if (needed <= total) return 0;
    return has__no_space_error("sec__test_filesys_space", name);
}

int has__lock_named_file(const char* name, const char* caller, int* fd, struct stat* held,
                         const std::function<int(int* fd)>& open_and_lock) {
    // Each retry follows another writer's finished change, so a few suffice;
    // past them the file is changing faster than anyone can follow.
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (int rc = open_and_lock(fd)) return rc;
        struct stat named {};
        // While this caller waited for the lock, another may have renamed a new file over the
        // name, leaving the lock on a file no longer reachable there. Device and inode must
        // therefore match between descriptor and name. On success the caller gets the locked
        // descriptor, with its status in held.
        if (fstat(*fd, held) == 0 && stat(name, &named) == 0 && named.st_dev == held->st_dev &&
            named.st_ino == held->st_ino)
            return 0;
        sec__unlock_file(*fd, caller);
        sec__close_file(fd);
    }
    return has__error(HAS_S_LOCK_TIMEOUT, HAS_MSG_LOCK, caller);
}

namespace {

int installError(int io_error, const char* call, int err, const char* caller, const char* name) {
    // A nonzero io_error is the caller's own code for such failures and takes precedence, even
    // over lack of room.
    if (io_error) return io_error;
    return has__no_room(err) ? has__no_space_error(caller, name)
                             : has__internal_error(call, err, caller);
}

}  // namespace

std::string has__directory_of(const char* name) {
    const std::string path(name);
    const size_t slash = path.rfind('/');
    // The results are "." for "keys", "/" for "/keys" and "/var/qv" for "/var/qv/keys".
    return slash == std::string::npos ? std::string(".")
           : slash == 0               ? std::string("/")
                                      : path.substr(0, slash);
}

int has__sync_directory_of(const char* name, int io_error, const char* caller) {
    // A rename changes the directory, not the file, so the directory itself must be synced for the
    // new name to survive a crash.
    const int d = ::open(has__directory_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return installError(io_error, "open", errno, caller, name);
    const int rc = fsync(d) == 0 ? 0 : installError(io_error, "fsync", errno, caller, name);
    ::close(d);
    return rc;
}

namespace {

// Closes the new file, and removes it unless it took the old one's place,
// however the installation is left (a cancelled thread included).
struct FreshFile {
    const char* name;
    int fd;
    // Set once the rename has succeeded: the temporary name is then free, and unlinking it could
    // remove a file someone else has since made there.
    bool renamed = false;
    ~FreshFile() {
        if (fd >= 0) ::close(fd);
        if (!renamed) ::unlink(name);
    }
};

}  // namespace

int has__install_file(const char* name, const char* fresh, int tfd, const struct stat& held,
                      mode_t mode, bool sync_dir, int io_error, const char* caller,
                      const std::function<int(int tfd)>& fill) {
    // From here on the descriptor belongs to this object, which closes it on every return; the
    // caller must not close it again.
    FreshFile file{fresh, tfd};
    int rc = 0;
    // The new file takes over the old one's owner and group. The change is skipped when they are
    // already the process's own, so an ordinary user can replace a file of theirs.
    if ((held.st_uid != geteuid() || held.st_gid != getegid()) &&
        fchown(tfd, held.st_uid, held.st_gid) != 0)
        rc = has__error(HAS_S_NO_ACCESS, HAS_MSG_FILE_ACCESS, name, errno);
    if (!rc) rc = fill(tfd);
    // The final mode is set only after the contents are complete, so until then the file keeps the
    // mode it was created with.
    if (!rc && fchmod(tfd, mode) != 0) rc = installError(io_error, "fchmod", errno, caller, name);
    // Synced before the rename in every case: a crash must not leave an
    // empty or half-written file in the old one's place.
    if (!rc && fdatasync(tfd) != 0) rc = installError(io_error, "fdatasync", errno, caller, name);
    // The rename replaces the old file in one step: whoever opens the name gets either the whole
    // old file or the whole new one. Both names must be on the same file system.
    if (!rc && std::rename(fresh, name) != 0)
        rc = installError(io_error, "rename", errno, caller, name);
    file.renamed = rc == 0;
    // An error from this step comes after the swap, so a nonzero result does not mean that the old
    // file is still in place.
    if (file.renamed && sync_dir) rc = has__sync_directory_of(name, io_error, caller);
    return rc;
}
