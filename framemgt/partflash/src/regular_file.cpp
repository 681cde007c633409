#include "frameucode/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Opens `path` for reading without waiting (a pipe is refused below, not
// waited on) and sees what it is.
FileRead open_regular(const std::string& path, Fd& f, struct stat& st) {
    f.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (f.fd < 0 || fstat(f.fd, &st) != 0) return FileRead::NoFile;
    return S_ISREG(st.st_mode) ? FileRead::Ok : FileRead::NotRegular;
}

}  // namespace

FileRead regular_file_at(const std::string& path) {
    Fd f{-1};
    struct stat st {};
    return open_regular(path, f, st);
}

FileRead read_regular_file(const std::string& path, size_t max_size, size_t max_line,
                           std::string& text) {
    Fd f{-1};
    struct stat st {};
    const FileRead what = open_regular(path, f, st);
    if (what != FileRead::Ok) return what;
    const int fd = f.fd;
    if (static_cast<unsigned long long>(st.st_size) > max_size) return FileRead::TooLarge;
    text.clear();
    text.reserve(static_cast<size_t>(st.st_size));
    size_t line = 0;  // bytes of the line read so far
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return FileRead::Ok;
        if (n < 0) {
            if (errno == EINTR) continue;
            return FileRead::Unreadable;
        }
        // A file that grows while it is read is held to the same bound.
        if (text.size() + static_cast<size_t>(n) > max_size) return FileRead::TooLarge;
        if (max_line != 0)
            for (ssize_t i = 0; i < n; ++i) {
                line = buf[i] == '\n' ? 0 : line + 1;
                if (line > max_line) return FileRead::LineTooLong;
            }
        text.append(buf, static_cast<size_t>(n));
    }
}
