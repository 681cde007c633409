// Reading a whole file through its descriptor.  The size a stat gave is no
// measure of what the file holds: a file may grow between the stat and the
// read, and files of the kernel's own report no size at all.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace qv {

// Reads from `fd` to its end into `text` (replacing what it held): 0, or
// EFBIG when the file holds more than `bound` bytes, or the errno of a
// failed read.
inline int readWhole(int fd, size_t bound, std::string* text) {
    text->clear();
    char chunk[8192];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (text->size() + size_t(n) > bound) return EFBIG;
        text->append(chunk, size_t(n));
    }
}

}  // namespace qv
