/*
 * Wraps the system calls behind table and lock files, so that a caller gets either a finished step
 * or an error it can turn into a result code. The open and write helpers leave errno set, and
 * OpenFailure or WriteFailure translates the value handed to it. A full device or quota leaves
 * both translators as a thrown SRException, other errors as a returned code.
 */
#include "map_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "regengine/SRException.h"
#include "regengine/sr_codes.h"

namespace sr_files {

int OpenFailure(int error, int other) {
    if (error == EACCES || error == EPERM || error == EROFS) return SR_NO_PERMISSION;
    if (error == ENOSPC || error == EDQUOT) throw SRException(SR_NO_SPACE);
    return other;
}

int OpenTableFile(const char* path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int OpenLockFile(const char* path, int flags, mode_t mode) {
    return OpenTableFile(path, flags | O_NONBLOCK, mode);
}

bool WriteAll(int fd, const void* data, size_t length, off_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, p, length, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // pwrite sets no errno when it writes nothing, so the caller would otherwise translate
            // a stale value.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        p += n;
        length -= size_t(n);
        offset += n;
    }
    return true;
}

int WriteFailure(int error) {
    if (error == ENOSPC || error == EDQUOT) throw SRException(SR_NO_SPACE);
    return SR_FILE_WRITE;
}

int RenameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // Just these two errors lead to the fallback; an existing target (EEXIST) is returned at once.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link refuses an existing name
    // the same way.
    if (::link(from, to) != 0) return errno;
    ::unlink(from);
    return 0;
}

int SyncDirectoryOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    // `a/b` gives `a`, `/b` gives `/`, and a bare `b` gives the current directory.
    std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = ::fsync(fd);
    ::close(fd);
    return rc == 0 ? 0 : -1;
}

}  // namespace sr_files
