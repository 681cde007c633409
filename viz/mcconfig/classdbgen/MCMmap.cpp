// The store's file handling: filling, mapping, growing and cutting.
#include "MCMmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using Exception = MCMmap::Exception;

uint64_t page_size() {
    long p = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, which must not reach the divisions in round_pages.
    return p > 0 ? static_cast<uint64_t>(p) : 4096;
}

// Whole pages for `n` bytes, at least one.
uint64_t round_pages(uint64_t n) {
    uint64_t p = page_size();
    // With pages of 4096 bytes, 0 and 4096 both give 4096, and 4097 gives 8192.
    return (std::max<uint64_t>(n, 1) + p - 1) / p * p;
}

// The fill byte at `offset`: the pattern 0x00 .. 0xFF runs on through the
// store.
uint8_t pattern_at(uint64_t offset) { return static_cast<uint8_t>(offset); }

// Writes the pattern into the file from `from` to `to`.  Writing the bytes
// (rather than extending the file) makes a full disk show now as an error,
// not later as a fault in a mapped page.
void fill(int fd, uint64_t from, uint64_t to) {
    // The 256 spare bytes let a full 4096-byte write start at any phase of the pattern. For `at` =
    // 300 the phase is 44, and the write uses chunk bytes 44 to 4139.
    uint8_t chunk[4096 + 256];
    for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = pattern_at(i);
    if (lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0)
        throw Exception(Exception::SEEK_FAILED, errno);
    uint64_t at = from;
    // The file position is set once and advances with each write, in step with `at`. After a short
    // write the phase is worked out anew, so the pattern continues without a break.
    while (at < to) {
        size_t phase = at % 256;
        size_t n = static_cast<size_t>(std::min<uint64_t>(to - at, 4096));
        ssize_t w = write(fd, chunk + phase, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0)
            throw Exception(errno == ENOSPC ? Exception::NO_SPACE : Exception::WRITE_FAILED, errno);
        // A write that takes nothing would repeat this loop forever, so it counts as a full disk.
        if (w == 0) throw Exception(Exception::NO_SPACE, ENOSPC);
        at += static_cast<uint64_t>(w);
    }
}

}  // namespace

MCMmap::MCMmap(uint64_t initial_size) {
    // At least one byte is allocated even for an empty store, since malloc(0) may return null,
    // which would look like a failure. It also gives the doubling in `set` a nonzero start.
    capacity_ = std::max<uint64_t>(initial_size, 1);
    base_ = static_cast<uint8_t*>(std::malloc(capacity_));
    if (base_ == nullptr) throw Exception(Exception::NO_MEMORY, ENOMEM);
    size_ = initial_size;
    for (uint64_t i = 0; i < size_; ++i) base_[i] = pattern_at(i);
}

MCMmap::MCMmap(const char* path, Mapping mapping, uint64_t initial_size)
    : path_(path), mapping_(mapping), file_(true) {
    // A file made here is 0644 whatever the umask: resource managers of
    // other users read the database.
    bool created = false;
    int fd = -1;
    if (mapping == SHARED) {
        // O_EXCL tells a file made here from one that was there. Only a new file has its mode set,
        // and only a new file is unlinked when that fails.
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = fd >= 0;
        if (created && fchmod(fd, 0644) != 0) {
            // errno is saved first because close and unlink may change it.
            int err = errno;
            close(fd);
            unlink(path);
            throw Exception(Exception::ACCESS_DENIED, err);
        }
        // An existing file is written in place, never one a link names.
        if (fd < 0 && errno == EEXIST) fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } else {
        // Read access is enough for a private mapping, even a writable one, since its changes go
        // to copied pages.
        fd = open(path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        throw Exception(
            errno == EACCES || errno == EPERM ? Exception::ACCESS_DENIED : Exception::OPEN_FAILED,
            errno);
    try {
        open_mapped(fd, initial_size);
    } catch (...) {
        close(fd);
        throw;
    }
    // The mapping stays valid without the descriptor, and a later change of length opens the path
    // again.
    close(fd);
}

MCMmap::MCMmap(int fd, const char* path, uint64_t initial_size)
    : path_(path), mapping_(SHARED), file_(true) {
    // The descriptor is not closed here, not even when this throws: it remains the caller's.
    open_mapped(fd, initial_size);
}

void MCMmap::open_mapped(int fd, uint64_t initial_size) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw Exception(Exception::STAT_FAILED, errno);
    // The device and inode identify the file, so that reopen can tell whether the path still leads
    // to it.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    uint64_t length = static_cast<uint64_t>(st.st_size);
    // Only an empty file takes `initial_size`. A file with content keeps its length, even when
    // shorter or not a whole number of pages.
    bool fresh = length == 0;
    if (fresh) {
        length = round_pages(initial_size);
        fill(fd, 0, length);
    }
    map_file(fd, length, fresh);
}

MCMmap::~MCMmap() {
    if (!file_) {
        std::free(base_);
        return;
    }
    // Only the bytes within the file are written back, while the unmapping below must cover the
    // full doubled range.
    if (mapping_ == SHARED) msync(base_, size_, MS_SYNC);
    munmap(base_, mapped_);
}

void MCMmap::map_file(int fd, uint64_t length, bool fresh) {
    int flags = mapping_ == SHARED ? MAP_SHARED : MAP_PRIVATE;
    void* p = mmap(nullptr, 2 * length, PROT_READ | PROT_WRITE, flags, fd, 0);
    // The members change only after mmap has succeeded. `fresh` decides only which error code is
    // reported.
    if (p == MAP_FAILED)
        throw Exception(fresh ? Exception::MAP_NEW_FAILED : Exception::ACCESS_DENIED, errno);
    base_ = static_cast<uint8_t*>(p);
    size_ = length;
    mapped_ = 2 * length;
}

// The store's file again, for a change of length; refused when the path
// now names another file.
int MCMmap::reopen() const {
    // A private store has no file it may change, so a `set` past its end is refused here.
    if (mapping_ != SHARED) throw Exception(Exception::WRITE_FAILED, EBADF);
    int fd = open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw Exception(
            errno == EACCES || errno == EPERM ? Exception::ACCESS_DENIED : Exception::OPEN_FAILED,
            errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        throw Exception(Exception::STAT_FAILED, err);
    }
    // If the path was replaced since the store was opened, filling or cutting would damage a
    // stranger's file, and mapping it would lose this store's content.
    if (st.st_dev != dev_ || st.st_ino != ino_) {
        close(fd);
        throw Exception(Exception::OPEN_FAILED, ESTALE);
    }
    return fd;
}

void MCMmap::resize_file(uint64_t length) {
    int fd = reopen();
    try {
        if (length > size_) {
            // The new part is written while the old mapping still stands, so a full disk throws
            // before the store loses its pages. Filling starts at the old end and leaves existing
            // bytes alone.
            fill(fd, size_, length);
        } else if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
            throw Exception(Exception::WRITE_FAILED, errno);
        }
        // Dirty pages of a shared mapping stay in the file's cache when it
        // is unmapped.
        munmap(base_, mapped_);
        base_ = nullptr;
        map_file(fd, length, false);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
}

void MCMmap::set(uint64_t offset, const void* source, uint64_t length, bool source_inside) {
    uint64_t end = offset + length;
    // A sum that wraps round would look like a small end and pass the size test below.
    if (end < offset) throw Exception(Exception::NO_MEMORY, EOVERFLOW);
    if (end > size_) {
        // Growing can move the store, so a source inside it is remembered as an offset and turned
        // back into an address afterwards.
        uint64_t from = source_inside ? static_cast<const uint8_t*>(source) - base_ : 0;
        if (file_) {
            resize_file(round_pages(end));
        } else {
            if (end > capacity_) {
                // Doubling keeps a run of small appends from reallocating each time: with capacity
                // 10, an end of 11 asks for 20 bytes.
                uint64_t want = std::max(end, 2 * capacity_);
                auto* p = static_cast<uint8_t*>(std::realloc(base_, want));
                // A failed realloc leaves the old buffer in place and still owned by base_.
                if (p == nullptr) throw Exception(Exception::NO_MEMORY, ENOMEM);
                base_ = p;
                capacity_ = want;
            }
            // A write may start beyond the old end, and the gap must hold the pattern rather than
            // uninitialized memory. A heap store ends exactly at `end`, a file store at the next
            // page boundary.
            for (uint64_t i = size_; i < end; ++i) base_[i] = pattern_at(i);
            size_ = end;
        }
        if (source_inside) source = base_ + from;
    }
    // memmove is needed because a source inside the store may overlap the target.
    if (length != 0) std::memmove(base_ + offset, source, length);
}

bool MCMmap::containsAddress(const void* p) const {
    auto* b = static_cast<const uint8_t*>(p);
    // The limit is size_, so addresses in the unbacked part of the mapping don't count as inside.
    return b >= base_ && b < base_ + size_;
}

void MCMmap::truncateTo(uint64_t size) {
    if (!file_) {
        // The buffer keeps its capacity. If the store grows again, `set` refills the bytes with
        // the pattern.
        size_ = std::min(size_, size);
        return;
    }
    // Rounding gives at least one page, so a file store is never cut to nothing, even for size 0.
    uint64_t length = round_pages(size);
    if (length < size_) resize_file(length);
}

void MCMmap::TruncateTo(const char* path, uint64_t length) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw Exception(
            errno == EACCES || errno == EPERM ? Exception::ACCESS_DENIED : Exception::OPEN_FAILED,
            errno);
    try {
        TruncateTo(fd, length);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
}

void MCMmap::TruncateTo(int fd, uint64_t length) {
    // The flush is tried only after the cut has succeeded. No store is told of the change, so one
    // mapped on the same file would keep its old size.
    if (ftruncate(fd, static_cast<off_t>(length)) != 0 || fsync(fd) != 0)
        throw Exception(Exception::WRITE_FAILED, errno);
}

void MCMmap::dump(FILE* out) const {
    for (uint64_t i = 0; i < size_; ++i) {
        std::fprintf(out, "%02x", base_[i]);
        // The last byte ends its line even when the line is short: 40 bytes give a line of 32 and
        // a line of 8. This is tested before the blank because every 32nd byte is also a 4th.
        bool line_end = i % 32 == 31 || i + 1 == size_;
        if (line_end)
            std::fputc('\n', out);
        else if (i % 4 == 3)
            std::fputc(' ', out);
    }
}
