// Line edits of a root-owned file (the inittab): whole lines, under a lock,
// and replaced in one rename with the file's mode and owner, so that init
// never reads half a file and two tools editing at once lose nothing.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agentutil.h"
#include "files.h"

namespace callhome {

namespace {

// The editors' lock is a file beside the edited one that only its owner may
// open: the edited file is readable by everyone, and anyone could hold a
// lock of it for as long as they like, every tool waiting.  Its holder
// removes it before letting go, so that a waiter whose lock file was
// removed meanwhile takes the one the path names now; nothing is left.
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

void drop_lock(const std::string& lock, int fd) {
    unlink(lock.c_str());
    close(fd);
}

// Job-control stops held back while the lock is wanted or held: stopped
// from its caller's terminal (^Z) with the lock in hand, a tool held every
// other tool's edit of the file for as long as its caller liked.  A stop
// that came meanwhile takes effect once the lock is given up.
class StopsHeld {
  public:
    StopsHeld() {
        sigset_t stops;
        sigemptyset(&stops);
        for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&stops, sig);
        sigprocmask(SIG_BLOCK, &stops, &old_);
    }
    ~StopsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    StopsHeld(const StopsHeld&) = delete;
    StopsHeld& operator=(const StopsHeld&) = delete;

  private:
    sigset_t old_{};
};

// Opens the edited file (a regular one) for reading.
int open_edited(const char* path, struct stat& st) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    int e = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (e == 0) return fd;
    close(fd);
    errno = e;
    return -1;
}

// A line holds the text when it contains it, line ends aside.
bool holds(const std::string& line, const std::string& text) {
    std::string body = line;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    return body.find(text) != std::string::npos;
}

}  // namespace

int file_manage(const char* path, const char* text, char mode) {
    const std::string lock_path = std::string(path) + ".twl.lock";
    const StopsHeld held;
    int lock = take_lock(lock_path);
    if (lock < 0) {
        std::perror(lock_path.c_str());
        return -1;
    }
    struct stat st {};
    int fd = open_edited(path, st);
    std::string content;
    if (fd < 0 || !files::read_all(fd, content)) {
        std::perror(path);
        if (fd >= 0) close(fd);
        drop_lock(lock_path, lock);
        return -1;
    }
    std::string wanted = text;
    if (!wanted.empty() && wanted.back() == '\n') wanted.pop_back();
    bool found = false;
    std::string kept;
    size_t at = 0;
    while (at < content.size()) {
        size_t nl = content.find('\n', at);
        size_t end = nl == std::string::npos ? content.size() : nl + 1;
        std::string line = content.substr(at, end - at);
        if (holds(line, wanted)) {
            found = true;
        } else {
            kept += line;
        }
        at = end;
    }
    int rc = 0;
    if (mode == 'a' && !found) {
        // A last line without its newline would run into the new one.
        if (!content.empty() && content.back() != '\n') content += '\n';
        rc = files::replace(path, content + text, st, true) ? 0 : -1;
    } else if (mode == 'd' && found) {
        rc = files::replace(path, kept, st, true) ? 0 : -1;
    }
    close(fd);
    drop_lock(lock_path, lock);
    return rc;
}

}  // namespace callhome
