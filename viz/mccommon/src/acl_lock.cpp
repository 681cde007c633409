// The ACL file's writer lock.
#include "mccommon/acl_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace mcacl {

namespace {

int lockFd(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Whether `path` names the file open on `fd` (0), another or none (1), or
// the check failed (-1, errno set).
int sameFile(int fd, const char* path) {
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) != 0) return -1;
    if (::stat(path, &now) != 0) return errno == ENOENT ? 1 : -1;
    return held.st_dev == now.st_dev && held.st_ino == now.st_ino ? 0 : 1;
}

}  // namespace

AclFileLock::AclFileLock(const char* path) {
    const std::string p = path != nullptr ? path : "";
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : p.substr(0, slash);
    for (;;) {
        itsFd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (itsFd >= 0) {
            if ((itsError = lockFd(itsFd)) != 0) {
                itsCall = "flock";
                break;
            }
            const int same = sameFile(itsFd, p.c_str());
            if (same == 0) return;
            if (same < 0) {
                itsError = errno;
                itsCall = "stat";
                break;
            }
            // Replaced (or removed) while we waited: take the new one.
            ::close(itsFd);
            itsFd = -1;
            continue;
        }
        if (errno != ENOENT) {
            itsError = errno;
            itsCall = "open";
            break;
        }
        itsDirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (itsDirFd < 0) {
            itsError = errno;
            itsCall = "open";
            break;
        }
        if ((itsError = lockFd(itsDirFd)) != 0) {
            itsCall = "flock";
            break;
        }
        if (::access(p.c_str(), F_OK) != 0 && errno == ENOENT) return;
        // Made while we waited for the directory: lock the file instead.
        ::close(itsDirFd);
        itsDirFd = -1;
    }
    if (itsFd >= 0) ::close(itsFd);
    if (itsDirFd >= 0) ::close(itsDirFd);
    itsFd = itsDirFd = -1;
    if (itsError == 0) itsError = EIO;
}

AclFileLock::~AclFileLock() {
    // Closing the descriptor releases its flock.
    if (itsFd >= 0) ::close(itsFd);
    if (itsDirFd >= 0) ::close(itsDirFd);
}

}  // namespace mcacl
