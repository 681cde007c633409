#include "frameucode/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

FileRead read_regular_file(const std::string& path, size_t max_size, size_t max_line,
                           std::string& text) {
    // Never blocks: a pipe is refused below, not waited on.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return FileRead::NoFile;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) return FileRead::NoFile;
    if (!S_ISREG(st.st_mode)) return FileRead::NotRegular;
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
