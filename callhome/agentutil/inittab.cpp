// Line edits of a root-owned file (the inittab): whole lines, under a lock,
// and replaced in one rename with the file's mode and owner, so that init
// never reads half a file and two tools editing at once lose nothing.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agentutil.h"
#include "files.h"

namespace callhome {

namespace {

// Opens and locks the file that the path names when the lock is granted: a
// rename by another editor while we waited means a new file to lock.
int open_locked(const char* path, struct stat& st) {
    for (;;) {
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return -1;
        int rc;
        do {
            rc = flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0 || fstat(fd, &st) != 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        struct stat now {};
        if (stat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) return fd;
        close(fd);
    }
}

// A line holds the text when it contains it, line ends aside.
bool holds(const std::string& line, const std::string& text) {
    std::string body = line;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    return body.find(text) != std::string::npos;
}

}  // namespace

int file_manage(const char* path, const char* text, char mode) {
    struct stat st {};
    int fd = open_locked(path, st);
    if (fd < 0) {
        std::perror(path);
        return -1;
    }
    std::string content;
    if (!files::read_all(fd, content)) {
        std::perror(path);
        close(fd);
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
    return rc;
}

}  // namespace callhome
