#include "files.h"

#include <fcntl.h>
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
        std::perror(path.c_str());
        unlink(scratch.data());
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

}  // namespace callhome::files
