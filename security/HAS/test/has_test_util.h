// Helpers shared by the host authentication store tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qvtest/testsupport.h"
#include "sec_error_util.h"

namespace hastest {

using Bytes = std::vector<uint8_t>;

using sectest::Err;
using sectest::lastError;

inline Bytes readFile(const std::string& path) { return qvtest::slurp_bytes(path); }
// Unlinking first gives the file a new inode, so an existing read-only file, such as one written
// with mode 0444, does not block the open. The fchmod sets the exact mode, since the umask filters
// the one given to open.
inline void writeFile(const std::string& path, const Bytes& data, mode_t mode = 0600) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}
inline mode_t fileMode(const std::string& path) {
    struct stat st {};
    // The mask keeps the set-id and sticky bits too, and no masked value can equal the mode_t(-1)
    // of a failed stat.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}
inline off_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
inline void be32(Bytes& b, uint32_t v) {
    // Highest byte first: 0x01020304 appends 01 02 03 04.
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void le32(Bytes& b, uint32_t v) {
    // Lowest byte first: 0x01020304 appends 04 03 02 01.
    for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(v >> s));
}
inline void append(Bytes& b, const void* p, size_t n) {
    b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
}

// Another process that holds a whole-file lock of `type` (F_RDLCK or
// F_WRLCK) on `path` until it is destroyed.
class LockHolder {
  public:
    // fcntl locks belong to a process and never conflict with its own, so a forked child takes the
    // lock. The constructor waits for the child's one-byte answer, so locked() is settled once it
    // returns.
    LockHolder(const std::string& path, short type) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // A write lock needs a descriptor open for writing.
            const int fd = ::open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
            // Zero start and length cover the file to its end, however far it grows.
            struct flock fl {};
            fl.l_type = type;
            fl.l_whence = SEEK_SET;
            // F_SETLK fails at once on a conflict instead of waiting.
            const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        char ok = 'n';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        locked_ = ok == 'y';
    }
    ~LockHolder() {
        // After a failed pipe pid_ is still -1, which kill would take as every process it may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool locked() const { return locked_; }

  private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// True when another process could take a lock of `type` on `path` now.
inline bool otherProcessCanLock(const std::string& path, short type) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Read-write suits both lock types; a file that cannot be opened so counts as not
        // lockable.
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace hastest
