#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "map_files.h"
#include "map_syncs.h"
#include "regengine/SRException.h"
#include "regengine/SRMap.h"
#include "regengine/sr_codes.h"
#include "regengine/sr_layout.h"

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

// The size of a copy as a map length: 601 when it is gone, 605 when it is
// beyond what a map can address.
int CopySize(const SRString& file, unsigned& size) {
    struct stat st;
    if (::stat(file, &st) != 0) return SR_FILE_STAT;
    if (st.st_size > off_t(0xffffffffu)) return SR_FILES_DAMAGED;
    size = unsigned(st.st_size);
    return SR_OK;
}

bool Marked(const std::vector<std::uint64_t>& pages, unsigned page) {
    const unsigned word = page / 64;
    return word < pages.size() && (pages[word] >> (page % 64) & 1) != 0;
}

// Descriptors the maps of this process keep open (keptDescriptor).
std::atomic<unsigned> KeptDescriptors{0};

bool TakeKeptDescriptor() {
    unsigned n = KeptDescriptors.load(std::memory_order_relaxed);
    do {
        if (n >= SRPersistentMap::MaxKeptDescriptors) return false;
    } while (!KeptDescriptors.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
}

void ReleaseKeptDescriptor(int fd) {
    ::close(fd);
    KeptDescriptors.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

// A descriptor of one copy's file for one use: the one its map keeps, or
// one opened by name for this use alone.
class CopyFile {
  public:
    CopyFile(SRPersistentMap& map, unsigned char copy, int flags)
        : map_(map), copy_(copy), flags_(flags) {}
    ~CopyFile() {
        if (own_) ::close(fd_);
    }
    CopyFile(const CopyFile&) = delete;
    CopyFile& operator=(const CopyFile&) = delete;
    // -1 with errno set when the file cannot be opened.
    int get() {
        if (fd_ >= 0) return fd_;
        fd_ = map_.keptDescriptor(copy_);
        if (fd_ >= 0) return fd_;
        fd_ = sr_files::OpenTableFile(map_.copyPath(copy_), flags_);
        own_ = fd_ >= 0;
        return fd_;
    }
    bool opened() const { return fd_ >= 0; }

  private:
    SRPersistentMap& map_;
    unsigned char copy_;
    int flags_;
    int fd_ = -1;
    bool own_ = false;
};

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
    int fd0 = sr_files::OpenTableFile(copyPath0_, O_RDWR);
    if (fd0 < 0 && errno == EACCES) {
        writable_ = 0;
        fd0 = sr_files::OpenTableFile(copyPath0_, O_RDONLY);
        if (fd0 < 0) throw SRException(errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN);
    } else if (fd0 < 0) {
        throw SRException(SR_FILE_OPEN);
    }
    ::close(fd0);
    int fd1 = sr_files::OpenTableFile(copyPath1_, O_RDWR);
    if (fd1 < 0 && errno == EACCES) {
        if (writable_) throw SRException(SR_NO_PERMISSION);
        fd1 = sr_files::OpenTableFile(copyPath1_, O_RDONLY);
        if (fd1 < 0) throw SRException(errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN);
    } else if (fd1 < 0) {
        throw SRException(SR_FILE_OPEN);
    }
    ::close(fd1);
}

void SRPersistentMap::createCopy(const SRString& file, unsigned initialSize) {
    const int fd = sr_files::OpenTableFile(file, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) throw SRException(OpenFailure(errno, SR_FILE_OPEN));
    int error;
    const int rc = WritePages(fd, 0, SEEK_SET, PagesFor(initialSize), error);
    ::close(fd);
    if (rc == SR_FILE_WRITE) throw SRException(WriteFailure(error));
    if (rc != SR_OK) throw SRException(rc);
}

SRPersistentMap::~SRPersistentMap() {
    unmap(0);
    unmap(1);
    if (deleted_ || creating_) {
        ::unlink(copyPath0_);
        ::unlink(copyPath1_);
    }
}

const SRString& SRPersistentMap::copyPath(unsigned char copy) const {
    return copy ? copyPath1_ : copyPath0_;
}

int SRPersistentMap::keptDescriptor(unsigned char copy) {
    Mapping& m = mappings_[copy ? 1 : 0];
    if (m.fd >= 0 || !m.present || !m.forWrite || !writable_) return m.fd;
    if (!TakeKeptDescriptor()) return -1;
    m.fd = sr_files::OpenTableFile(copyPath(copy), O_RDWR);
    if (m.fd < 0) KeptDescriptors.fetch_sub(1, std::memory_order_relaxed);
    return m.fd;
}

void SRPersistentMap::unmap(unsigned char copy) {
    Mapping& m = mappings_[copy];
    if (m.present && m.base != nullptr) ::munmap(m.base, m.length);
    if (m.fd >= 0) ReleaseKeptDescriptor(m.fd);
    m = Mapping{};
    settled_[copy] = 0;
    mirrored_ = 0;
    if (mapped_ && currentCopy_ == copy) {
        mapped_ = 0;
        base_ = nullptr;
    }
}

void SRPersistentMap::showMapping(unsigned char copy) {
    base_ = mappings_[copy].base;
    length_ = mappings_[copy].length;
    currentCopy_ = copy;
    mapped_ = 1;
}

bool SRPersistentMap::show(unsigned char copy) {
    copy = copy ? 1 : 0;
    if (!mappings_[copy].present) return false;
    showMapping(copy);
    return true;
}

// A file of 0 bytes is "mapped" as an empty area; the table's state checks
// then refuse it.
int SRPersistentMap::mapFile(unsigned char copy, unsigned size, bool forWrite) {
    unmap(copy);
    const bool rw = forWrite || writable_;
    const int fd = sr_files::OpenTableFile(copyPath(copy), rw ? O_RDWR : O_RDONLY);
    if (fd < 0) return errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN;
    void* p = nullptr;
    if (size > 0) {
        p = ::mmap(nullptr, size, rw ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    }
    // The descriptor of a copy mapped to be written serves its commits'
    // writes and syncs (keptDescriptor).
    const bool keep = p != MAP_FAILED && forWrite && writable_ && TakeKeptDescriptor();
    if (!keep) ::close(fd);
    if (p == MAP_FAILED) return SR_FILE_MAP;
    mappings_[copy] = Mapping{static_cast<unsigned char*>(p), size, true, rw, keep ? fd : -1};
    return SR_OK;
}

// Another process may have grown the copy, or shrunk it at its commit: a
// mapping that reached past the end of the file would fault, so any change
// of size remaps.
int SRPersistentMap::mapCopy(unsigned char copy, bool forWrite) {
    copy = copy ? 1 : 0;
    unsigned size;
    const int rc = CopySize(copyPath(copy), size);
    if (rc != SR_OK) return rc;
    const Mapping& m = mappings_[copy];
    if (!(m.present && m.length == size && (m.forWrite || !forWrite))) {
        const int mapped = mapFile(copy, size, forWrite);
        if (mapped != SR_OK) return mapped;
    }
    showMapping(copy);
    return SR_OK;
}

int SRPersistentMap::beginRead(unsigned char copy) { return mapCopy(copy, false); }

int SRPersistentMap::mapForWrite(unsigned char copy) {
    return writable_ ? mapCopy(copy, true) : SR_NO_PERMISSION;
}

void SRPersistentMap::startWrite(unsigned char copy) {
    copy = copy ? 1 : 0;
    showMapping(copy);
    changed_.clear();
    tracking_ = 1;
    if (mirrored_ != copy + 1) mirrored_ = 0;
}

int SRPersistentMap::stamp(unsigned char copy, const unsigned char bytes[16]) {
    const Mapping& m = mappings_[copy ? 1 : 0];
    using sr_layout::CopyStampAt, sr_layout::CopyStampBytes;
    if (!m.present || !m.forWrite || m.base == nullptr || m.length < CopyStampAt + CopyStampBytes)
        return SR_INTERNAL;
    std::memcpy(m.base + CopyStampAt, bytes, CopyStampBytes);
    return SR_OK;
}

int SRPersistentMap::beginWrite(unsigned char copy) {
    const int rc = mapForWrite(copy);
    if (rc == SR_OK) startWrite(copy);
    return rc;
}

void SRPersistentMap::markPages(std::vector<std::uint64_t>& pages, unsigned offset,
                                unsigned count) {
    const unsigned first = offset / PageSize;
    const unsigned last = unsigned((std::uint64_t(offset) + count - 1) / PageSize);
    if (pages.size() <= last / 64) pages.resize(last / 64 + 1, 0);
    for (unsigned p = first; p <= last; ++p) pages[p / 64] |= std::uint64_t(1) << (p % 64);
}

void SRPersistentMap::touched(unsigned offset, unsigned count) {
    if (count == 0) return;
    dirty_ = 1;
    if (tracking_) markPages(changed_, offset, count);
}

void SRPersistentMap::keepLag() {
    lag_.swap(changed_);
    changed_.clear();
    tracking_ = 0;
    mirrored_ = 0;
}

void SRPersistentMap::forgetLag() {
    lag_.clear();
    changed_.clear();
    tracking_ = 0;
    mirrored_ = 0;
    settled_[0] = settled_[1] = 0;
}

// Rows moved across whole pages in a bracket (a delete at the front of a
// table moves every row behind it) are written into the file from the
// other copy, where they still stand where they stood when the bracket
// began: stores through the mapping would take a write fault on every page
// (the sync of the last commit write-protected them) and have the next
// sync write-protect each again; the file's own write marks the pages dirty
// without either.  The other copy serves only while the bracket has changed
// none of the source's pages (bringUp made the copies equal), and only for
// moves larger than a page, which a store makes as cheaply.
bool SRPersistentMap::moveElsewhere(unsigned to, unsigned from, unsigned count) {
    if (!tracking_ || !mapped_ || mirrored_ != currentCopy_ + 1 || count <= PageSize) return false;
    const Mapping& source = mappings_[currentCopy_ ? 0 : 1];
    if (!source.present || source.base == nullptr || std::uint64_t(from) + count > source.length)
        return false;
    const unsigned last = unsigned((std::uint64_t(from) + count - 1) / PageSize);
    for (unsigned p = from / PageSize; p <= last; ++p)
        if (Marked(changed_, p)) return false;
    const unsigned char* bytes = source.base + from;
    CopyFile file(*this, currentCopy_, O_RDWR);
    if (file.get() < 0 || !WriteAll(file.get(), bytes, count, off_t(to))) {
        // Part of it may be written; the other copy still holds all of it.
        std::memcpy(locate(to), bytes, count);
    }
    return true;
}

namespace {

bool VerifyEnabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("QV_REGISTRY_VERIFY_COPIES");
        return v != nullptr && *v == '1';
    }();
    return enabled;
}

}  // namespace

// Every page that differs is written with pwrite, a page a write: the
// page cache then holds such pages in small folios, and a later store into
// one page makes only that page dirty (a run written at once may be cached
// in large folios, each written whole at every commit that touches one of
// its pages).  Pages inside `to`'s file are not copied through its mapping
// either: the sync of the commit that last wrote them write-protected them,
// so a store takes a write fault on each page and the next sync
// write-protects it again.  Runs past its end extend the file with
// `from`'s pages, so it never has a hole that a store through the mapping
// could fault on.
int SRPersistentMap::bringUp(unsigned char from, unsigned char to, bool everyPage) {
    const Mapping& f = mappings_[from];
    Mapping& t = mappings_[to];
    if (!f.present || !t.present || !t.forWrite) return SR_INTERNAL;
    mirrored_ = 0;
    const unsigned total = f.length;
    const unsigned oldLength = t.length;
    CopyFile file(*this, to, O_RDWR);
    int rc = SR_OK;
    int error = 0;
    bool wrote = false, grew = false;
    for (unsigned at = 0; at < total; at += PageSize) {
        const unsigned n = std::min(PageSize, total - at);
        const bool beyond = at + n > oldLength;
        if (!beyond && !(everyPage || Marked(lag_, at / PageSize))) continue;
        if (!beyond && std::memcmp(f.base + at, t.base + at, n) == 0) continue;
        if (file.get() < 0) {
            rc = errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN;
            break;
        }
        if (!WriteAll(file.get(), f.base + at, n, off_t(at))) {
            error = errno;
            rc = SR_FILE_WRITE;
            break;
        }
        wrote = true;
        grew = grew || beyond;
    }
    if (rc != SR_OK) {
        if (grew && FileSize(file.get()) > off_t(oldLength) &&
            ::ftruncate(file.get(), oldLength) != 0) {
            // The copy is not the committed one; its size no longer matters.
        }
        if (rc == SR_FILE_WRITE) return WriteFailure(error);
        return rc;
    }
    // Pages written past its end gave the file new blocks; a copy compared
    // page by page may have been grown or shrunk by a writer that died.
    if (grew || everyPage) settled_[to] = 0;
    // A copy compared page by page may also hold pages that a writer which
    // died wrote and never synced: the commit syncs it whatever changes.
    if (wrote || everyPage) dirty_ = 1;
    if (total > oldLength) {
        // The file grew: widen the mapping to it.
        void* p =
            t.base == nullptr ? MAP_FAILED : ::mremap(t.base, t.length, total, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) {
            const int mapped = mapFile(to, total, true);
            if (mapped != SR_OK) return mapped;
        } else {
            t.base = static_cast<unsigned char*>(p);
            t.length = total;
        }
    }
    if (!everyPage && VerifyEnabled() &&
        std::memcmp(mappings_[from].base, mappings_[to].base, total) != 0) {
        std::fprintf(stderr, "regengine: %s lags %s outside the pages its last write changed\n",
                     copyPath(to).c_str(), copyPath(from).c_str());
        std::abort();
    }
    mirrored_ = static_cast<unsigned char>(to + 1);
    return SR_OK;
}

// Grows the shown copy by writing real pages (a store into the mapping can
// then never fault for want of space) and widens the mapping.  On failure the
// file gets its old size back and the mapping stays as it was.
int SRPersistentMap::increase(std::ptrdiff_t& displacement, unsigned bytes) {
    displacement = 0;
    if (!mapped_) return SR_INTERNAL;
    Mapping& m = mappings_[currentCopy_];
    CopyFile file(*this, currentCopy_, O_RDWR);
    const int fd = file.get();
    if (fd < 0) return errno == EACCES ? SR_NO_PERMISSION : SR_FILE_OPEN;
    const unsigned pages = PagesFor(bytes);
    const off_t oldSize = FileSize(fd);
    if (oldSize < 0 || std::uint64_t(oldSize) + std::uint64_t(pages) * PageSize > 0xffffffffu) {
        return SR_INTERNAL;
    }
    int error;
    const int rc = WritePages(fd, 0, SEEK_END, pages, error);
    if (rc != SR_OK) {
        if (::ftruncate(fd, oldSize) != 0) {
            // Whole pages of the fill pattern at the end carry no meaning.
        }
        return rc == SR_FILE_WRITE ? WriteFailure(error) : rc;
    }
    const unsigned newLength = unsigned(FileSize(fd));
    void* p;
    if (m.base == nullptr) {
        p = ::mmap(nullptr, newLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    } else {
        p = ::mremap(m.base, m.length, newLength, MREMAP_MAYMOVE);
    }
    if (p == MAP_FAILED) return SR_INTERNAL;
    displacement = std::ptrdiff_t(reinterpret_cast<std::uintptr_t>(p) -
                                  reinterpret_cast<std::uintptr_t>(m.base));
    const unsigned oldLength = m.length;
    m.base = static_cast<unsigned char*>(p);
    m.length = newLength;
    m.present = true;
    m.forWrite = true;
    settled_[currentCopy_] = 0;
    showMapping(currentCopy_);
    // The new pages differ from whatever the other copy holds there.
    touched(oldLength, newLength - oldLength);
    return SR_OK;
}

int SRPersistentMap::truncateTo(unsigned size, unsigned char copy) {
    copy = copy ? 1 : 0;
    Mapping& m = mappings_[copy];
    const unsigned length = m.present ? m.length : length_;
    if (size == 0 || size > length) return SR_OK;
    const unsigned newLength = PageSize * (size / PageSize + 1);
    if (newLength >= length) return SR_OK;
    CopyFile file(*this, copy, O_WRONLY);
    const int fd = file.get();
    if (fd < 0) return SR_INTERNAL;
    settled_[copy] = 0;
    if (::ftruncate(fd, newLength) != 0) {
        if (errno == ENOSPC) throw SRException(SR_NO_SPACE);
        return SR_INTERNAL;
    }
    if (m.present) {
        if (m.base != nullptr) ::munmap(m.base + newLength, m.length - newLength);
        m.length = newLength;
    }
    if (mapped_ && currentCopy_ == copy) length_ = newLength;
    return SR_OK;
}

// Only a copy this bracket wrote needs its sync: an unchanged map costs
// nothing at commit.  The mapping is synced for its data (the kernel's
// msync syncs a shared mapping's range as fdatasync does, the size included
// when it changed, and not the times the stores move), with no descriptor
// to open for it.
int SRPersistentMap::commitWrite(unsigned char) {
    void* base;
    std::size_t length;
    if (!pendingSync(base, length)) return SR_OK;
    if (::msync(base, length, MS_SYNC) != 0) return SR_INTERNAL;
    synced();
    settled_[currentCopy_] = 1;
    return SR_OK;
}

int SRPersistentMap::writeOut() {
    void* base;
    std::size_t length;
    if (!pendingSync(base, length)) return SR_OK;
    CopyFile file(*this, currentCopy_, O_RDONLY);
    if (file.get() < 0 || sr_files::WriteAndWait(file.get(), length) != 0) return SR_INTERNAL;
    synced();
    return SR_OK;
}

void SRPersistentMap::startWriteOut() {
    void* base;
    std::size_t length;
    if (!pendingSync(base, length)) return;
    CopyFile file(*this, currentCopy_, O_RDONLY);
    if (file.get() >= 0) sr_files::StartWriteback(file.get(), length);
}

// The creation's copy 0 was written in place and grown with write(): copy 1
// is made equal to it, and both are synced, sizes included.
int SRPersistentMap::prepareToPublish() {
    int rc = mapCopy(1, true);
    if (rc == SR_OK) rc = mapCopy(0, true);
    if (rc == SR_OK) rc = bringUp(0, 1, true);
    if (rc != SR_OK) return rc;
    for (unsigned char copy : {0, 1}) {
        const Mapping& m = mappings_[copy];
        if (m.base != nullptr && ::msync(m.base, m.length, MS_SYNC) != 0) return SR_INTERNAL;
    }
    showMapping(0);
    dirty_ = 0;
    forgetLag();
    settled_[0] = settled_[1] = 1;
    return SR_OK;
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
