#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "map_files.h"
#include "regengine/SRException.h"
#include "regengine/SRMap.h"
#include "regengine/sr_codes.h"

using sr_files::OpenFailure;
using sr_files::WriteAll;
using sr_files::WriteFailure;

namespace {

unsigned PagesFor(unsigned bytes) { return bytes == 0 ? 1 : (bytes - 1) / SRMap::PageSize + 1; }

// Appends or writes `pages` pages of the ResizeBytes pattern; 0, 602, 603, or
// the errno in `error` with 603 when the device is full (the caller decides
// what to put back before it throws).
int WritePages(int fd, off_t offset, int whence, unsigned pages, int& error) {
    error = 0;
    const off_t at = ::lseek(fd, offset, whence);
    if (at < 0) return SR_FILE_SEEK;
    std::vector<unsigned char> page(SRMap::PageSize);
    for (unsigned i = 0; i < SRMap::PageSize; i += 256) {
        std::memcpy(page.data() + i, ResizeBytes, std::min(256u, SRMap::PageSize - i));
    }
    for (unsigned p = 0; p < pages; ++p) {
        if (!WriteAll(fd, page.data(), page.size(), at + off_t(p) * SRMap::PageSize)) {
            error = errno;
            return SR_FILE_WRITE;
        }
    }
    return SR_OK;
}

off_t FileSize(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

}  // namespace

int SRPersistentMap::InitializePages(int fd, int offset, int whence, unsigned pages) {
    int error;
    const int rc = WritePages(fd, offset, whence, pages, error);
    if (rc == SR_FILE_WRITE) return WriteFailure(error);
    return rc;
}

SRPersistentMap::SRPersistentMap(const SRString& path, unsigned initialSize, SRMapMode mode)
    : SRMap(initialSize) {
    finalPath0_ = path + ".0";
    finalPath1_ = path + ".1";
    if (mode == SRMapMode::Create) {
        copyPath0_ = finalPath0_ + ".new";
        copyPath1_ = finalPath1_ + ".new";
        creating_ = 1;
        ::unlink(copyPath0_);
        ::unlink(copyPath1_);
        try {
            createCopy(copyPath0_, initialSize);
            createCopy(copyPath1_, initialSize);
        } catch (...) {
            ::unlink(copyPath0_);
            ::unlink(copyPath1_);
            throw;
        }
        return;
    }
    copyPath0_ = finalPath0_;
    copyPath1_ = finalPath1_;
    struct stat st;
    if (::stat(copyPath0_, &st) != 0 || ::stat(copyPath1_, &st) != 0)
        throw SRException(SR_FILE_STAT);
    // Learn the access rights: both copies writable, or both only readable.
    int fd0 = ::open(copyPath0_, O_RDWR | O_CLOEXEC);
    if (fd0 < 0 && errno == EACCES) {
        writable_ = 0;
        fd0 = ::open(copyPath0_, O_RDONLY | O_CLOEXEC);
        if (fd0 < 0) throw SRException(errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN);
    } else if (fd0 < 0) {
        throw SRException(SR_FILE_OPEN);
    }
    ::close(fd0);
    int fd1 = ::open(copyPath1_, O_RDWR | O_CLOEXEC);
    if (fd1 < 0 && errno == EACCES) {
        if (writable_) throw SRException(SR_NO_PERMISSION);
        fd1 = ::open(copyPath1_, O_RDONLY | O_CLOEXEC);
        if (fd1 < 0) throw SRException(errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN);
    } else if (fd1 < 0) {
        throw SRException(SR_FILE_OPEN);
    }
    ::close(fd1);
}

void SRPersistentMap::createCopy(const SRString& file, unsigned initialSize) {
    const int fd = ::open(file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw SRException(OpenFailure(errno, SR_FILE_OPEN));
    int error;
    const int rc = WritePages(fd, 0, SEEK_SET, PagesFor(initialSize), error);
    ::close(fd);
    if (rc == SR_FILE_WRITE) throw SRException(WriteFailure(error));
    if (rc != SR_OK) throw SRException(rc);
}

SRPersistentMap::~SRPersistentMap() {
    unmap();
    if (deleted_ || creating_) {
        ::unlink(copyPath0_);
        ::unlink(copyPath1_);
    }
}

const SRString& SRPersistentMap::copyPath(unsigned char copy) const {
    return copy ? copyPath1_ : copyPath0_;
}

void SRPersistentMap::unmap() {
    if (mapped_ && base_ != nullptr) ::munmap(base_, length_);
    mapped_ = 0;
    base_ = nullptr;
}

// A file of 0 bytes is "mapped" as an empty area; the table's state checks
// then refuse it.
int SRPersistentMap::mapFile(const SRString& file, unsigned size, bool forWrite) {
    unmap();
    const bool rw = forWrite || writable_;
    const int fd = ::open(file, (rw ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN;
    void* p = nullptr;
    if (size > 0) {
        p = ::mmap(nullptr, size, rw ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (p == MAP_FAILED) return SR_FILE_MAP;
    base_ = static_cast<unsigned char*>(p);
    length_ = size;
    mapped_ = 1;
    return SR_OK;
}

int SRPersistentMap::doReadMap(const SRString& file, unsigned size) {
    return mapFile(file, size, false);
}

int SRPersistentMap::doWriteMap(const SRString& file, unsigned size) {
    return mapFile(file, size, true);
}

namespace {

// The size of a copy as a map length: 601 when it is gone, 605 when it is
// beyond what a map can address.
int CopySize(const SRString& file, unsigned& size) {
    struct stat st;
    if (::stat(file, &st) != 0) return SR_FILE_STAT;
    if (st.st_size > off_t(0xffffffffu)) return SR_FILES_DAMAGED;
    size = unsigned(st.st_size);
    return SR_OK;
}

}  // namespace

// Another process may have grown the copy, or shrunk it at its commit: a
// mapping that reached past the end of the file would fault, so any change
// of size remaps.
int SRPersistentMap::mapCopy(unsigned char copy, bool forWrite) {
    copy = copy ? 1 : 0;
    unsigned size;
    const int rc = CopySize(copyPath(copy), size);
    if (rc != SR_OK) return rc;
    if (mapped_ && currentCopy_ == copy && length_ == size) return SR_OK;
    const int mapped =
        forWrite ? doWriteMap(copyPath(copy), size) : doReadMap(copyPath(copy), size);
    if (mapped == SR_OK) currentCopy_ = copy;
    return mapped;
}

int SRPersistentMap::beginRead(unsigned char copy) { return mapCopy(copy, false); }

int SRPersistentMap::mapForWrite(unsigned char copy) {
    return writable_ ? mapCopy(copy, true) : SR_NO_PERMISSION;
}

// Writes only the pages of the other copy that differ from the mapped one,
// so the files end byte-identical over `length` bytes at a fraction of the
// writes.  The other copy may be longer; its tail is left as it was.  A
// device that fills up puts the copy's old size back and throws 666.
int SRPersistentMap::snapshotToOther() {
    const SRString& other = copyPath(currentCopy_ ? 0 : 1);
    const int fd = ::open(other, O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN;
    const off_t oldSize = FileSize(fd);
    constexpr unsigned kChunk = 256 * 1024;
    std::vector<unsigned char> buffer(std::min(kChunk, std::max(length_, 1u)));
    int rc = SR_OK;
    int error = 0;
    for (unsigned at = 0; at < length_ && rc == SR_OK; at += kChunk) {
        const unsigned want = std::min(kChunk, length_ - at);
        unsigned got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd, buffer.data() + got, want - got, off_t(at) + got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += unsigned(n);
        }
        // Runs of differing pages go out in one write each.
        unsigned run = 0, runLength = 0;
        for (unsigned p = 0; p <= want; p += PageSize) {
            const unsigned n = p < want ? std::min(PageSize, want - p) : 0;
            const bool differs =
                n > 0 && (p + n > got || std::memcmp(buffer.data() + p, base_ + at + p, n) != 0);
            if (differs) {
                if (runLength == 0) run = p;
                runLength += n;
                continue;
            }
            if (runLength > 0 && !WriteAll(fd, base_ + at + run, runLength, off_t(at) + run)) {
                error = errno;
                rc = SR_FILE_WRITE;
                break;
            }
            runLength = 0;
        }
    }
    if (rc != SR_OK) {
        if (oldSize >= 0 && FileSize(fd) > oldSize) {
            if (::ftruncate(fd, oldSize) != 0) {
                // The copy is not the committed one; its size no longer matters.
            }
        }
        ::close(fd);
        return WriteFailure(error);
    }
    const int synced = ::fdatasync(fd);
    ::close(fd);
    return synced == 0 ? SR_OK : SR_INTERNAL;
}

int SRPersistentMap::beginWrite(unsigned char copy) {
    const int rc = mapForWrite(copy);
    return rc != SR_OK ? rc : snapshotToOther();
}

// Grows the mapped copy by writing real pages (a store into the mapping can
// then never fault for want of space) and widens the mapping.  On failure the
// file gets its old size back and the mapping stays as it was.
int SRPersistentMap::increase(std::ptrdiff_t& displacement, unsigned bytes) {
    displacement = 0;
    if (!mapped_) return SR_INTERNAL;
    const int fd = ::open(copyPath(currentCopy_), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN;
    const unsigned pages = PagesFor(bytes);
    const off_t oldSize = FileSize(fd);
    if (oldSize < 0 || std::uint64_t(oldSize) + std::uint64_t(pages) * PageSize > 0xffffffffu) {
        ::close(fd);
        return SR_INTERNAL;
    }
    int error;
    const int rc = WritePages(fd, 0, SEEK_END, pages, error);
    if (rc != SR_OK) {
        if (::ftruncate(fd, oldSize) != 0) {
            // Whole pages of the fill pattern at the end carry no meaning.
        }
        ::close(fd);
        return rc == SR_FILE_WRITE ? WriteFailure(error) : rc;
    }
    const unsigned newLength = unsigned(FileSize(fd));
    ::close(fd);
    void* p;
    if (base_ == nullptr) {
        const int mfd = ::open(copyPath(currentCopy_), O_RDWR | O_CLOEXEC);
        if (mfd < 0) return SR_INTERNAL;
        p = ::mmap(nullptr, newLength, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
        ::close(mfd);
    } else {
        p = ::mremap(base_, length_, newLength, MREMAP_MAYMOVE);
    }
    if (p == MAP_FAILED) return SR_INTERNAL;
    displacement = std::ptrdiff_t(reinterpret_cast<std::uintptr_t>(p) -
                                  reinterpret_cast<std::uintptr_t>(base_));
    base_ = static_cast<unsigned char*>(p);
    length_ = newLength;
    return SR_OK;
}

int SRPersistentMap::truncateTo(unsigned size, unsigned char copy) {
    if (size == 0 || size > length_) return SR_OK;
    const unsigned newLength = PageSize * (size / PageSize + 1);
    if (newLength >= length_) return SR_OK;
    const int fd = ::open(copyPath(copy ? 1 : 0), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return SR_INTERNAL;
    if (::ftruncate(fd, newLength) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == ENOSPC) throw SRException(SR_NO_SPACE);
        return SR_INTERNAL;
    }
    ::close(fd);
    if (mapped_ && base_ != nullptr) ::munmap(base_ + newLength, length_ - newLength);
    length_ = newLength;
    return SR_OK;
}

int SRPersistentMap::commitWrite(unsigned char) {
    if (!mapped_ || base_ == nullptr || length_ == 0) return SR_OK;
    return ::msync(base_, length_, MS_SYNC) == 0 ? SR_OK : SR_INTERNAL;
}

int SRPersistentMap::prepareToPublish() {
    if (!mapped_ || currentCopy_ != 0) {
        const int rc = mapForWrite(0);
        if (rc != SR_OK) return rc;
    }
    const int rc = snapshotToOther();
    if (rc != SR_OK) return rc;
    // The copy was grown with write(): its size must be on disk too.
    const int fd = ::open(copyPath0_, O_RDWR | O_CLOEXEC);
    if (fd < 0) return SR_FILE_OPEN;
    const int synced = ::fdatasync(fd);
    ::close(fd);
    return synced == 0 ? SR_OK : SR_INTERNAL;
}

namespace {

int RenameFailure(int error) {
    if (error == EEXIST) return SR_TABLE_EXISTS;
    return sr_files::OpenFailure(error, SR_INTERNAL);
}

}  // namespace

int SRPersistentMap::publish() {
    int e = sr_files::RenameNoReplace(copyPath0_, finalPath0_);
    if (e != 0) return RenameFailure(e);
    copyPath0_ = finalPath0_;
    e = sr_files::RenameNoReplace(copyPath1_, finalPath1_);
    if (e != 0) return RenameFailure(e);
    copyPath1_ = finalPath1_;
    creating_ = 0;
    return SR_OK;
}
