// Line edits of a root-owned file (the inittab): whole lines, under a lock,
// and replaced in one rename with the file's mode and owner, so that init
// never reads half a file and two tools editing at once lose nothing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agentutil.h"
#include "files.h"

namespace callhome {

namespace {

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
    const files::EditLock lock(path);
    if (!lock.held()) {
        std::perror(lock.name().c_str());
        return -1;
    }
    struct stat st {};
    int fd = open_edited(path, st);
    std::string content;
    if (fd < 0 || !files::read_all(fd, content)) {
        std::perror(path);
        if (fd >= 0) close(fd);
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
