#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace callhome::files {

bool read_all(int fd, std::string& out) {
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool replace(const std::string& path, const std::string& content, const struct stat& like,
             bool keep_owner) {
    std::string name = path + ".twl.XXXXXX";
    std::vector<char> scratch(name.begin(), name.end());
    scratch.push_back('\0');
    int fd = mkostemp(scratch.data(), O_CLOEXEC);
    if (fd < 0) {
        std::perror(name.c_str());
        return false;
    }
    bool ok = (!keep_owner || fchown(fd, like.st_uid, like.st_gid) == 0) &&
              fchmod(fd, like.st_mode & 0777) == 0 && write_all(fd, content) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok && rename(scratch.data(), path.c_str()) != 0) ok = false;
    if (!ok) {
        // Removed before the error is told: a caller's closed pipe would end
        // the program in the telling.
        int e = errno;
        unlink(scratch.data());
        errno = e;
        std::perror(path.c_str());
        return false;
    }
    // The rename itself reaches the disk with its directory.
    std::string dir = path.substr(0, path.find_last_of('/') + 1);
    int d = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    return true;
}

namespace {

// The editors' lock is a file beside the edited one that only its owner may
// open: an inittab is readable by everyone, and anyone could hold a lock of
// it for as long as they like, every tool waiting.  Its holder removes it
// before letting go, so that a waiter whose lock file was removed meanwhile
// takes the one the path names now; nothing is left.
int take_lock(const std::string& lock) {
    for (;;) {
        int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        int rc;
        do {
            rc = flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        struct stat held {
        }, now{};
        if (rc != 0 || fstat(fd, &held) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (lstat(lock.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino)
            return fd;
        close(fd);
    }
}

}  // namespace

// What the caller's terminal sends waits while the lock is wanted or held.
// Stopped (^Z) with the lock in hand, a tool held every other tool's edit of
// the file for as long as its caller liked; ended (^C, ^\, a hangup) between
// the scratch file's making and its rename, it left the scratch file and the
// lock file behind.  So did an error told inside the edit to a caller whose
// reader had gone, the SIGPIPE ending the tool there.  Whatever came
// meanwhile takes effect once the edit is done and the lock given up.
EditLock::EditLock(const std::string& path) : name_(path + ".twl.lock") {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGINT, SIGQUIT, SIGHUP, SIGPIPE})
        sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &old_mask_);
    fd_ = take_lock(name_);
}

EditLock::~EditLock() {
    if (fd_ >= 0) {
        unlink(name_.c_str());
        close(fd_);
    }
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace callhome::files
