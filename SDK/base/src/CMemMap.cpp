// Heap in a mapped file.  The layout is binding to the byte (the audit log
// lives in such a file): every field is a native 32-bit word at a fixed
// offset, read and written through explicit accessors.
#include "telk_base/CMemMap.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "qv/coding.h"
#include "telk_base/CException.h"
#include "telk_base/CTraceComponent.h"

namespace telk_base {

namespace {

// File header.
constexpr uint32_t kMagic = 0x0AB00FE0;
constexpr uint32_t kOffMagic = 0;
constexpr uint32_t kOffFreeList = 4;
constexpr uint32_t kOffFirstBlk = 8;
constexpr uint32_t kOffLastBlk = 12;
constexpr uint32_t kOffFreeSize = 16;
constexpr uint32_t kOffZero32 = 32;
constexpr uint32_t kOffZero44 = 44;
constexpr uint32_t kOffZero48 = 48;
constexpr uint32_t kOffFreeing = 52;
constexpr uint32_t kHeaderSize = 56;

// Block header and the free block's extra fields, relative to the block.
constexpr uint32_t kBlkPrev = 0;
constexpr uint32_t kBlkNext = 4;
constexpr uint32_t kBlkPrevFree = 8;
constexpr uint32_t kBlkNextFree = 12;
constexpr uint32_t kBlkSize = 16;
constexpr uint32_t kBlkHeader = 8;
constexpr uint32_t kMinBlock = 20;
constexpr uint32_t kFreeBit = 0x80000000u;
constexpr uint32_t kMinGrowth = 0x4000;

enum : unsigned int {
    kTrAlloc = 70,
    kTrFree = 71,
    kTrExtend = 72,
    kTrInitialised = 73,
    kTrBadOffset = 74,
    kTrBadPrev = 75,
    kTrBadLast = 76,
    kTrBadFreeLink = 77,
    kTrBadFreeSize = 79,
    kTrBadFreeCount = 80,
    kTrClosed = 81,
    kTrSyncStart = 82,
    kTrSyncEnd = 83,
    kTrNotFree = 84,
};

// The fill pattern 0x00..0xFF, restarting at the start of each written stretch.
void fill(unsigned char* buffer, size_t length) {
    for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(i & 0xFF);
}

uint32_t roundUp(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

}  // namespace

struct MemMapData {
    int fd = -1;
    unsigned char* map = nullptr;
    unsigned char* header = nullptr;
    uint32_t itsTotalSize = 0;
    int maxSize = 0;
    long pageSize = 0;
    pthread_mutex_t lock;
    bool lockReady = false;
    int corrupted = 0;
    int blockCount = 0;
    CTraceComponent* trace = nullptr;

    // The words an alloc changes, held while it runs and written at its end
    // run by run (adjacent words, or words one apart, in one write): every
    // write of the file is a system call, and an alloc changes a dozen words
    // in three or four places.  Reads see them meanwhile.
    std::vector<std::pair<uint32_t, uint32_t>> pending;
    bool gathering = false;

    uint32_t word(uint32_t off) const {
        for (auto it = pending.rbegin(); it != pending.rend(); ++it)
            if (it->first == off) return it->second;
        return qv::get_ne32(map + off);
    }
    // Written through the descriptor: the shared mapping shows the bytes at
    // once, and on ext4 a page written through a mapping makes the next
    // fdatasync commit the journal too, several times what the data's own
    // flush costs.  Should the write fail, the bytes go through the mapping,
    // so that the heap stays whole in memory.
    bool writeAt(uint32_t off, const void* bytes, size_t length) {
        const unsigned char* from = static_cast<const unsigned char*>(bytes);
        size_t done = 0;
        while (done < length) {
            ssize_t w = pwrite(fd, from + done, length - done, static_cast<off_t>(off + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        if (done == length) return true;
        memcpy(map + off + done, from + done, length - done);
        return false;
    }
    void writePending() {
        gathering = false;
        // Sorted by offset, a later value of a word after an earlier one.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        unsigned char run[64];
        for (size_t i = 0; i < pending.size();) {
            const uint32_t lo = pending[i].first;
            uint32_t hi = lo + 4;
            size_t j = i + 1;
            while (j < pending.size() && pending[j].first <= hi + 4 &&
                   pending[j].first + 4 - lo <= sizeof run) {
                hi = std::max(hi, pending[j].first + 4);
                ++j;
            }
            // A word between two written ones is written as it stands.
            std::memcpy(run, map + lo, hi - lo);
            for (size_t k = i; k < j; ++k)
                qv::put_ne32(run + (pending[k].first - lo), pending[k].second);
            writeAt(lo, run, hi - lo);
            i = j;
        }
        pending.clear();
    }
    void set(uint32_t off, uint32_t v) {
        if (gathering) {
            pending.emplace_back(off, v);
            return;
        }
        unsigned char b[4];
        qv::put_ne32(b, v);
        writeAt(off, b, sizeof b);
    }
    uint32_t blk(uint32_t b, uint32_t field) const { return word(b + field); }
    void setBlk(uint32_t b, uint32_t field, uint32_t v) { set(b + field, v); }
    bool isFree(uint32_t b) const { return (blk(b, kBlkPrev) & kFreeBit) != 0; }
    uint32_t prevOf(uint32_t b) const { return blk(b, kBlkPrev) & ~kFreeBit; }
    // The most blocks a heap of this size can hold: bounds every walk.
    uint32_t maxBlocks() const {
        uint32_t first = word(kOffFirstBlk);
        return first < itsTotalSize ? (itsTotalSize - first) / kBlkHeader + 1 : 1;
    }
    // Whether a block's header and free-list links at `b` lie wholly within
    // the file, after its header: a damaged word may name any offset.
    bool blockWithin(uint32_t b) const {
        return b >= word(kOffFirstBlk) && b % 4 == 0 &&
               static_cast<uint64_t>(b) + kMinBlock <= itsTotalSize;
    }
    // Whether `b`, reached on the free list from `prevFree` (0: from the
    // list's head), is a free block within the file that links back to it.
    // A walk that steps only to such blocks stays in the file and cannot come
    // back to a block it has been at.
    bool freeLinkHolds(uint32_t b, uint32_t prevFree) const {
        return blockWithin(b) && isFree(b) && blk(b, kBlkPrevFree) == prevFree;
    }
    // Whether the free block at `b` can be taken off the free list, split or
    // merged: its size spans it to the next block, the block before leads to
    // it, and each free-list link is confirmed from its other end (or, when
    // 0, by the list's head).
    // Unlinking one whose links do not hold would write wherever they point.
    bool freeBlockHolds(uint32_t b) const {
        uint32_t after = blk(b, kBlkNext), before = prevOf(b);
        if (after <= b || after > itsTotalSize || after - b < kMinBlock ||
            (after != itsTotalSize && !blockWithin(after)) || blk(b, kBlkSize) != after - b)
            return false;
        if (before == 0 ? b != word(kOffFirstBlk)
                        : before >= b || !blockWithin(before) || blk(before, kBlkNext) != b)
            return false;
        uint32_t pf = blk(b, kBlkPrevFree), nf = blk(b, kBlkNextFree);
        if (pf == 0 ? word(kOffFreeList) != b
                    : pf == b || !blockWithin(pf) || !isFree(pf) || blk(pf, kBlkNextFree) != b)
            return false;
        return nf == 0 || (nf != b && freeLinkHolds(nf, b));
    }
    void unlinkFree(uint32_t b) {
        uint32_t pf = blk(b, kBlkPrevFree), nf = blk(b, kBlkNextFree);
        if (pf != 0)
            setBlk(pf, kBlkNextFree, nf);
        else
            set(kOffFreeList, nf);
        if (nf != 0) setBlk(nf, kBlkPrevFree, pf);
    }
    // Whether the free list's head is none, or a free block within the file
    // that is first on the list: a block pushed writes its back link there.
    bool headHolds() const {
        uint32_t head = word(kOffFreeList);
        return head == 0 || freeLinkHolds(head, 0);
    }
    // Whether `b` went onto the free list: a damaged head is not written
    // through, and the heap is refused from then on.
    bool pushFree(uint32_t b) {
        uint32_t head = word(kOffFreeList);
        if (head == b || !headHolds()) {
            mark(kTrBadFreeLink, head);
            return false;
        }
        setBlk(b, kBlkNextFree, head);
        setBlk(b, kBlkPrevFree, 0);
        if (head != 0) setBlk(head, kBlkPrevFree, b);
        set(kOffFreeList, b);
        return true;
    }
    void mark(unsigned int id, uint32_t value) {
        trace->recordUint32(kTraceInfo, 1, id, value);
        corrupted = 1;
    }
};

void CMemMap::release() {
    MemMapData* d = pItsData;
    if (d->map != nullptr) munmap(d->map, d->itsTotalSize);
    if (d->fd >= 0) close(d->fd);
    if (d->lockReady) pthread_mutex_destroy(&d->lock);
    if (d->trace != nullptr) CTraceManager::deleteComponent(d->trace);
    delete d;
    pItsData = nullptr;
}

CMemMap::CMemMap(const char* path, int headerSize, int maxSize, char* address)
    : pItsData(new (std::nothrow) MemMapData) {
    if (pItsData == nullptr) throw CNoMemory();
    MemMapData* d = pItsData;
    try {
        d->pageSize = sysconf(_SC_PAGESIZE);
        d->maxSize = maxSize;
        d->pending.reserve(32);  // more than an alloc changes: it never allocates midway
        d->trace = CTraceManager::newComponent("_SDK", nullptr, 3);
        if (headerSize < 0) throw CInvalidParameter();
        // The heap later holds the audit log: never follow a planted link.
        do {
            d->fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (d->fd < 0 && errno == EINTR);
        if (d->fd < 0) throw COpenError(errno);
        struct statfs sfs;
        if (fstatfs(d->fd, &sfs) != 0) throw CBadStatfs(errno);
        if (sfs.f_type == 0) throw CNoMapAFS();
        struct stat st;
        if (fstat(d->fd, &st) != 0) throw CBadStat(errno);
        if (!S_ISREG(st.st_mode)) throw CNotRegFile();
        uint32_t page = static_cast<uint32_t>(d->pageSize);
        uint32_t firstBlk = kHeaderSize + roundUp(static_cast<uint32_t>(headerSize), 4);
        bool fresh = st.st_size < d->pageSize;
        if (fresh) {
            // One page, or as many as the caller's header and one block need.
            uint32_t size = roundUp(firstBlk + kMinBlock, page);
            if (size < page) size = page;
            unsigned char* pattern = static_cast<unsigned char*>(malloc(size));
            if (pattern == nullptr) throw CNoMemory();
            fill(pattern, size);
            ssize_t w = pwrite(d->fd, pattern, size, 0);
            int e = errno;
            ::free(pattern);
            if (w != static_cast<ssize_t>(size)) throw CBadWrite(w < 0 ? e : ENOSPC);
            fsync(d->fd);
            d->itsTotalSize = size;
        } else {
            uint64_t whole = static_cast<uint64_t>(st.st_size) / page * page;
            if (whole > 0x80000000ull) whole = 0x80000000ull;  // offsets are 32-bit with a flag bit
            d->itsTotalSize = static_cast<uint32_t>(whole);
        }
        void* m = mmap(address, d->itsTotalSize, PROT_READ | PROT_WRITE, MAP_SHARED, d->fd, 0);
        if (m == MAP_FAILED) throw CBadMMap(errno);
        d->map = static_cast<unsigned char*>(m);
        d->header = d->map + kHeaderSize;
        if (fresh || d->word(kOffMagic) != kMagic) {
            if (firstBlk + kMinBlock > d->itsTotalSize) throw CInvalidParameter();
            initialise(headerSize);
        } else {
            openCheck(firstBlk);
        }
        int rc = pthread_mutex_init(&d->lock, nullptr);
        if (rc != 0) throw CPthreadMutexError(rc);
        d->lockReady = true;
    } catch (...) {
        release();
        throw;
    }
}

void CMemMap::initialise(int headerSize) {
    MemMapData* d = pItsData;
    uint32_t total = d->itsTotalSize;
    uint32_t first = kHeaderSize + roundUp(static_cast<uint32_t>(headerSize), 4);
    d->set(kOffMagic, kMagic);
    d->set(kOffFreeList, first);
    d->set(kOffFirstBlk, first);
    d->set(kOffLastBlk, first);
    d->set(kOffFreeSize, total - first);
    d->set(kOffZero32, 0);
    d->set(kOffZero44, 0);
    d->set(kOffZero48, 0);
    d->set(kOffFreeing, 0);
    d->setBlk(first, kBlkPrev, kFreeBit);
    d->setBlk(first, kBlkNext, total);
    d->setBlk(first, kBlkPrevFree, 0);
    d->setBlk(first, kBlkNextFree, 0);
    d->setBlk(first, kBlkSize, total - first);
    memset(d->header, 0, static_cast<size_t>(headerSize));
    d->blockCount = 0;
    sync();
    d->trace->recordId(kTraceInfo, 1, kTrInitialised);
}

void CMemMap::openCheck(uint32_t firstNeeded) {
    MemMapData* d = pItsData;
    uint32_t total = d->itsTotalSize;
    uint32_t first = d->word(kOffFirstBlk);
    // A heap made with another header size: the caller's header and the
    // first block would overlap, or leave a gap nobody owns.
    if (first != firstNeeded) {
        d->mark(kTrBadOffset, first);
        return;
    }
    uint32_t limit = d->maxBlocks();
    long freeBlocks = 0;
    // File order: offsets strictly rising, so the walk ends.
    uint32_t expected = 0, last = 0;
    uint32_t off = first;
    while (off != total && off != 0) {
        if (off < first || off > total - kBlkHeader || (expected != 0 && off <= expected)) {
            d->mark(kTrBadOffset, off);
            return;
        }
        uint32_t prev = d->blk(off, kBlkPrev);
        if ((prev & ~kFreeBit) != expected) {
            d->mark(kTrBadPrev, prev);
            return;
        }
        if (prev & kFreeBit)
            ++freeBlocks;
        else
            ++d->blockCount;
        last = off;
        expected = off;
        off = d->blk(off, kBlkNext);
    }
    if (last != d->word(kOffLastBlk)) {
        d->mark(kTrBadLast, d->word(kOffLastBlk));
        return;
    }
    uint32_t visited = 0;
    for (off = d->word(kOffFreeList); off != 0; off = d->blk(off, kBlkNextFree)) {
        if (++visited > limit) {
            d->mark(kTrBadFreeCount, static_cast<uint32_t>(freeBlocks));
            return;
        }
        if (off < first || off > total - kMinBlock) {
            d->mark(kTrBadFreeLink, off);
            return;
        }
        uint32_t prev = d->blk(off, kBlkPrev);
        if (!(prev & kFreeBit)) {
            d->mark(kTrNotFree, prev);
            return;
        }
        --freeBlocks;
        prev &= ~kFreeBit;
        if (prev != 0) {
            if (prev < first || prev > total - kBlkHeader) {
                d->mark(kTrBadFreeLink, prev);
                return;
            }
            if (d->blk(prev, kBlkNext) != off) {
                d->mark(kTrBadFreeLink, d->blk(prev, kBlkNext));
                return;
            }
        }
        uint32_t next = d->blk(off, kBlkNext);
        if (next != 0) {
            uint32_t size = d->blk(off, kBlkSize);
            if (next < off || next - off < size) {
                d->mark(kTrBadFreeSize, size);
                return;
            }
            if (next < first || next > total) {
                d->mark(kTrBadFreeLink, next);
                return;
            }
            if (next != total && d->prevOf(next) != off) {
                d->mark(kTrBadFreeLink, d->prevOf(next));
                return;
            }
        }
    }
    if (freeBlocks != 0) d->mark(kTrBadFreeCount, static_cast<uint32_t>(freeBlocks));
}

CMemMap::~CMemMap() {
    MemMapData* d = pItsData;
    d->trace->recordId(kTraceInfo, 1, kTrClosed);
    if (d->map != nullptr && !d->corrupted) msync(d->map, d->itsTotalSize, MS_SYNC);
    release();
}

void* CMemMap::alloc(unsigned int size, int extendAllowed) {
    CLockMemMap hold(this);
    MemMapData* d = pItsData;
    if (d->corrupted || d->map == nullptr || size > 0x7FFFFFF0u) return nullptr;
    uint32_t need = roundUp(size + kBlkHeader, 4);
    if (need < kMinBlock) need = kMinBlock;
    auto firstFit = [&]() -> uint32_t {
        uint32_t limit = d->maxBlocks(), visited = 0, prevFree = 0;
        for (uint32_t b = d->word(kOffFreeList); b != 0; b = d->blk(b, kBlkNextFree)) {
            // The block taken is split and unlinked through its own words:
            // they must hold.
            const bool linked = d->freeLinkHolds(b, prevFree);
            const bool fits = linked && d->blk(b, kBlkSize) >= need;
            if (++visited > limit || !linked || (fits && !d->freeBlockHolds(b))) {
                d->mark(kTrBadFreeLink, b);
                return 0;
            }
            if (fits) return b;
            prevFree = b;
        }
        return 0;
    };
    uint32_t b = firstFit();
    if (b == 0 && !d->corrupted) {
        if (extendAllowed != 1) return nullptr;
        extend(need > kMinGrowth ? need : kMinGrowth);
        if (d->map == nullptr) return nullptr;
        b = firstFit();
    }
    if (b == 0 || d->corrupted) return nullptr;
    struct Gathered {
        MemMapData* d;
        explicit Gathered(MemMapData* data) : d(data) { d->gathering = true; }
        ~Gathered() { d->writePending(); }
    } gathered(d);
    uint32_t blockSize = d->blk(b, kBlkSize);
    uint32_t next = d->blk(b, kBlkNext);
    bool split = blockSize > need + kMinBlock;
    uint32_t r = 0;
    if (split) {
        r = b + need;
        d->setBlk(r, kBlkPrev, b | kFreeBit);
        d->setBlk(r, kBlkNext, next);
        d->setBlk(r, kBlkSize, blockSize - need);
        if (next != d->itsTotalSize)
            d->setBlk(next, kBlkPrev, r | (d->blk(next, kBlkPrev) & kFreeBit));
        d->setBlk(b, kBlkNext, r);
        if (d->word(kOffLastBlk) == b) d->set(kOffLastBlk, r);
    } else {
        need = blockSize;
    }
    d->unlinkFree(b);
    d->setBlk(b, kBlkPrev, d->prevOf(b));
    if (split) d->pushFree(r);
    uint32_t freeSize = d->word(kOffFreeSize);
    d->set(kOffFreeSize, freeSize > need ? freeSize - need : 0);
    ++d->blockCount;
    d->trace->recordMultUint32(kTraceInfo, 2, kTrAlloc, 2u, need, b);
    return d->map + b + kBlkHeader;
}

void CMemMap::free(void* p) {
    CLockMemMap hold(this);
    MemMapData* d = pItsData;
    if (d->corrupted || d->map == nullptr || p == nullptr) return;
    uint32_t total = d->itsTotalSize;
    uint32_t first = d->word(kOffFirstBlk);
    uintptr_t at = reinterpret_cast<uintptr_t>(p), base = reinterpret_cast<uintptr_t>(d->map);
    // Only the start of an allocated block is accepted: a stray or doubly
    // released pointer must not rewrite the file.
    if (at < base + first + kBlkHeader || at >= base + total || (at - base) % 4 != 0) return;
    uint32_t b = static_cast<uint32_t>(at - base) - kBlkHeader;
    uint32_t prevWord = d->blk(b, kBlkPrev);
    uint32_t next = d->blk(b, kBlkNext);
    if (prevWord & kFreeBit) return;
    if (next <= b || next > total || next - b < kMinBlock) return;
    if (prevWord == 0 ? b != first
                      : (prevWord < first || prevWord >= b || d->blk(prevWord, kBlkNext) != b))
        return;
    if (next != total && (!d->blockWithin(next) || d->prevOf(next) != b)) return;
    // Refused before anything is written: the block may go onto the list.
    if (!d->headHolds()) {
        d->mark(kTrBadFreeLink, d->word(kOffFreeList));
        return;
    }
    uint32_t size = next - b;
    uint32_t freeSize = d->word(kOffFreeSize);
    if (static_cast<uint64_t>(freeSize) + size >= total) {
        d->corrupted = 1;  // the totals no longer add up
        return;
    }
    d->trace->recordMultUint32(kTraceInfo, 2, kTrFree, 2u, size, b);
    d->setBlk(b, kBlkSize, size);
    d->set(kOffFreeSize, freeSize + size);
    --d->blockCount;
    d->set(kOffFreeing, b);
    bool merged = false;
    // A block before that looks free but whose size or links do not hold is
    // left as it stands, as if allocated, like the block after.
    if (prevWord != 0 && d->isFree(prevWord) && d->freeBlockHolds(prevWord)) {
        uint32_t pb = prevWord;
        d->setBlk(pb, kBlkNext, next);
        d->setBlk(pb, kBlkSize, d->blk(pb, kBlkSize) + size);
        if (d->word(kOffLastBlk) == b) d->set(kOffLastBlk, pb);
        b = pb;
        merged = true;
    }
    next = d->blk(b, kBlkNext);
    if (next != total) {
        // A next block that looks free but whose header or links do not
        // hold is left as it stands, as if allocated.
        if (d->isFree(next) && d->freeBlockHolds(next)) {
            if (d->word(kOffLastBlk) == next) d->set(kOffLastBlk, b);
            uint32_t after = d->blk(next, kBlkNext);
            d->setBlk(b, kBlkNext, after);
            d->setBlk(b, kBlkSize, d->blk(b, kBlkSize) + d->blk(next, kBlkSize));
            d->unlinkFree(next);
            if (after != total)
                d->setBlk(after, kBlkPrev, b | (d->blk(after, kBlkPrev) & kFreeBit));
        } else {
            d->setBlk(next, kBlkPrev, b | (d->blk(next, kBlkPrev) & kFreeBit));
        }
    }
    if (!merged) {
        d->setBlk(b, kBlkPrev, d->blk(b, kBlkPrev) | kFreeBit);
        d->pushFree(b);
    }
    d->set(kOffFreeing, 0);
}

void CMemMap::extend(unsigned int size) {
    MemMapData* d = pItsData;
    if (d->map == nullptr) return;
    uint32_t total = d->itsTotalSize;
    uint32_t last = d->word(kOffLastBlk);
    // The growth is added to the last block or linked after it: a damaged
    // last-block word would have it written wherever that word points.
    if (!d->blockWithin(last) || d->blk(last, kBlkNext) != total ||
        (d->isFree(last) && !d->freeBlockHolds(last))) {
        d->mark(kTrBadLast, last);
        return;
    }
    bool lastFree = d->isFree(last);
    if (lastFree) {
        uint32_t have = d->blk(last, kBlkSize);
        size = size > have ? size - have : 0;
    }
    uint32_t page = static_cast<uint32_t>(d->pageSize);
    size = roundUp(size, page);
    if (size == 0 || static_cast<uint64_t>(total) + size > 0x80000000ull) return;
    unsigned char* pattern = static_cast<unsigned char*>(malloc(size));
    if (pattern == nullptr) return;
    fill(pattern, size);
    size_t written = 0;
    while (written < size) {
        ssize_t w = pwrite(d->fd, pattern + written, size - written,
                           static_cast<off_t>(total) + static_cast<off_t>(written));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        written += static_cast<size_t>(w);
    }
    ::free(pattern);
    if (written == 0) return;
    if (written < size) {
        size = static_cast<uint32_t>(written) / page * page;
        if (ftruncate(d->fd, static_cast<off_t>(total) + size) != 0 || size == 0) return;
    }
    munmap(d->map, total);
    d->map = nullptr;
    void* m = mmap(nullptr, total + size, PROT_READ | PROT_WRITE, MAP_SHARED, d->fd, 0);
    if (m == MAP_FAILED) {
        int rc = ftruncate(d->fd, total);
        (void)rc;
        m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, d->fd, 0);
        if (m == MAP_FAILED) {
            d->header = nullptr;
            throw CBadMMap(errno);
        }
        d->map = static_cast<unsigned char*>(m);
        d->header = d->map + kHeaderSize;
        d->trace->recordId(kTraceInfo, 2, kTrExtend);
        return;
    }
    d->map = static_cast<unsigned char*>(m);
    d->header = d->map + kHeaderSize;
    if (lastFree) {
        d->setBlk(last, kBlkSize, d->blk(last, kBlkSize) + size);
        d->setBlk(last, kBlkNext, d->blk(last, kBlkNext) + size);
    } else {
        uint32_t nb = total;
        d->setBlk(nb, kBlkPrev, last | kFreeBit);
        d->setBlk(nb, kBlkNext, total + size);
        d->setBlk(nb, kBlkSize, size);
        d->setBlk(last, kBlkNext, total);
        d->set(kOffLastBlk, nb);
        d->pushFree(nb);
    }
    d->itsTotalSize = total + size;
    d->set(kOffFreeSize, d->word(kOffFreeSize) + size);
    d->trace->recordData(kTraceInfo, 2, kTrExtend, 2u, &d->map, 4, &d->itsTotalSize, 4);
}

bool CMemMap::write(unsigned int offset, const void* data, unsigned int length) {
    MemMapData* d = pItsData;
    if (d->map == nullptr || offset > d->itsTotalSize || length > d->itsTotalSize - offset)
        return false;
    return d->writeAt(offset, data, length);
}

unsigned int CMemMap::getBlkSize(void* p) {
    MemMapData* d = pItsData;
    uint32_t b = static_cast<uint32_t>(static_cast<unsigned char*>(p) - d->map) - kBlkHeader;
    uint32_t next = d->blk(b, kBlkNext);
    return next != 0 ? next - b : d->itsTotalSize - b;
}

unsigned int CMemMap::getFreeSize() {
    // Saturates: a heap without room reports 0, not a wrapped huge value.
    uint32_t freeSize = pItsData->map ? pItsData->word(kOffFreeSize) : 0;
    return freeSize > kMinBlock ? freeSize - kMinBlock : 0;
}

void* CMemMap::getHeader() { return pItsData->header; }
int CMemMap::offset(void* p) {
    return static_cast<int>(static_cast<unsigned char*>(p) - pItsData->map);
}
void* CMemMap::getPtr(int off) { return pItsData->map + off; }
void* CMemMap::getPtr(void* where) {
    return pItsData->map + static_cast<int32_t>(qv::get_ne32(where));
}
void CMemMap::putPtr(void* where, void* p) {
    qv::put_ne32(where, static_cast<uint32_t>(offset(p)));
}
unsigned int CMemMap::getTotalSize() { return pItsData->itsTotalSize; }
int CMemMap::isCorrupted() { return pItsData->corrupted; }
int CMemMap::getBlockCount() { return pItsData->blockCount; }

int CMemMap::getFd() { return pItsData->fd; }

bool CMemMap::sync() {
    MemMapData* d = pItsData;
    d->trace->recordData(kTraceInfo, 1, kTrSyncStart, 2u, &d->map, 4, &d->itsTotalSize, 4);
    const bool stored = d->map == nullptr || msync(d->map, d->itsTotalSize, MS_SYNC) == 0;
    const int err = errno;
    d->trace->recordId(kTraceInfo, 1, kTrSyncEnd);
    errno = err;
    return stored;
}

int CMemMap::check(int) {
    MemMapData* d = pItsData;
    if (d->map == nullptr) return kTrBadOffset;
    // A heap found broken is written no more: alloc and free refuse it.
    int broken = brokenInvariant();
    if (broken != 0) d->mark(static_cast<unsigned int>(broken), d->word(kOffFirstBlk));
    return broken;
}

int CMemMap::brokenInvariant() {
    MemMapData* d = pItsData;
    uint32_t total = d->itsTotalSize, first = d->word(kOffFirstBlk), limit = d->maxBlocks();
    uint64_t sum = 0;
    uint32_t prevFree = 0, visited = 0;
    for (uint32_t b = d->word(kOffFreeList); b != 0; b = d->blk(b, kBlkNextFree)) {
        if (++visited > limit || b < first || b > total - kMinBlock) return kTrBadFreeLink;
        if (!d->isFree(b)) return kTrNotFree;
        if (d->blk(b, kBlkPrevFree) != prevFree) return kTrBadFreeLink;
        sum += d->blk(b, kBlkSize);
        prevFree = b;
    }
    if (sum != d->word(kOffFreeSize)) return kTrBadFreeSize;
    uint32_t expected = 0;
    for (uint32_t b = first; b != total;) {
        if (b < first || b > total - kBlkHeader || (expected != 0 && b <= expected))
            return kTrBadOffset;
        if (d->prevOf(b) != expected) return kTrBadPrev;
        expected = b;
        b = d->blk(b, kBlkNext);
    }
    return 0;
}

void CMemMap::mutexLock() {
    int rc = pthread_mutex_lock(&pItsData->lock);
    if (rc != 0) throw CPthreadMutexError(rc);
}

void CMemMap::mutexUnlock() {
    int rc = pthread_mutex_unlock(&pItsData->lock);
    if (rc != 0) throw CPthreadMutexError(rc);
}

}  // namespace telk_base
