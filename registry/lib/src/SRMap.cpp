/*
 * Growable byte storage addressed by offset, so a block may change its address while the offsets
 * into it stay valid. Writes through set() first grow the map through increase() when the range
 * runs past the end, then copy the bytes and report the range to touched(). copy() and move() are
 * built on set(). The transient map keeps its bytes in one heap block and throws SR_NO_MEMORY when
 * it cannot be obtained or resized.
 */
#include "regengine/SRMap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "regengine/SRException.h"
#include "regengine/sr_codes.h"

extern "C" const unsigned char ResizeBytes[256] = {
#define QV_ROW(n)                                                                                 \
    n + 0, n + 1, n + 2, n + 3, n + 4, n + 5, n + 6, n + 7, n + 8, n + 9, n + 10, n + 11, n + 12, \
        n + 13, n + 14, n + 15
    QV_ROW(0),   QV_ROW(16),  QV_ROW(32),  QV_ROW(48),  QV_ROW(64),  QV_ROW(80),
    QV_ROW(96),  QV_ROW(112), QV_ROW(128), QV_ROW(144), QV_ROW(160), QV_ROW(176),
    QV_ROW(192), QV_ROW(208), QV_ROW(224), QV_ROW(240)
#undef QV_ROW
};

const unsigned SRMap::PageSize = unsigned(sysconf(_SC_PAGESIZE));

SRMap::~SRMap() = default;

// `displacement` tells the caller how far growth moved the block; pointers taken into the map
// before the call must be shifted by it. `sourceInMap` must be set when `source` points into this
// map.
int SRMap::set(unsigned offset, const void* source, unsigned count, std::ptrdiff_t& displacement,
               unsigned char sourceInMap, unsigned char overlapping) {
    displacement = 0;
    if (!contains(offset, count)) {
        // With length 100, offset 96 and count 8 the map grows by 4; the 64-bit sum cannot wrap.
        const std::uint64_t shortfall = std::uint64_t(offset) + count - length_;
        const int rc = increase(displacement, unsigned(shortfall));
        if (rc != SR_OK) return rc;
    }
    const unsigned char* from = static_cast<const unsigned char*>(source);
    if (sourceInMap) {
        // Growth may have moved the block, leaving `source` pointing at its old address.
        from = reinterpret_cast<const unsigned char*>(reinterpret_cast<std::uintptr_t>(from) +
                                                      std::uintptr_t(displacement));
    }
    if (count == 0) return SR_OK;
    if (overlapping) {
        std::memmove(locate(offset), from, count);
    } else {
        std::memcpy(locate(offset), from, count);
    }
    touched(offset, count);
    return SR_OK;
}

// Never grows the map: the four bytes must already lie inside it. The byte copy permits an
// unaligned offset.
void SRMap::put32(unsigned offset, std::uint32_t value) {
    std::memcpy(locate(offset), &value, 4);
    touched(offset, 4);
}

// The ranges must not overlap, since set() uses memcpy here; move() handles overlap.
void SRMap::copy(unsigned to, unsigned from, unsigned count) {
    std::ptrdiff_t displacement;
    set(to, locate(from), count, displacement, 1, 0);
}

void SRMap::move(unsigned to, unsigned from, unsigned count) {
    // moveElsewhere() is tried only when neither range needs growth; if it declines, set() does
    // the move.
    if (count != 0 && contains(to, count) && contains(from, count) &&
        moveElsewhere(to, from, count)) {
        touched(to, count);
        return;
    }
    std::ptrdiff_t displacement;
    set(to, locate(from), count, displacement, 1, 1);
}

void SRMap::dump() const {
    std::printf("length(%u) map : \n", length_);
    DumpStorage(base_, length_, 16);
}

void SRMap::DumpStorage(const void* data, unsigned length, unsigned wordsPerLine) {
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned perLine = (wordsPerLine ? wordsPerLine : 1) * 4;
    for (unsigned at = 0; at < length; at += perLine) {
        std::printf("%#lx ", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p + at)));
        for (unsigned i = 0; i < perLine && at + i < length; ++i) {
            std::printf("%.2x", p[at + i]);
            if (i % 4 == 3) std::printf(" ");
        }
        std::printf("\n");
    }
}

// ---------------------------------------------------------------------------
// SRTransientMap

SRTransientMap::SRTransientMap(unsigned size) : SRMap(size) {
    // malloc(0) may return null, which would pass for lack of memory.
    base_ = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    if (base_ == nullptr) throw SRException(SR_NO_MEMORY);
}

SRTransientMap::~SRTransientMap() { std::free(base_); }

int SRTransientMap::increase(std::ptrdiff_t& displacement, unsigned bytes) {
    const std::uint64_t wanted = std::uint64_t(length_) + bytes;
    if (wanted > 0xffffffffu) throw SRException(SR_NO_MEMORY);
    auto* grown = static_cast<unsigned char*>(std::realloc(base_, wanted ? wanted : 1));
    // A failed realloc leaves the old block allocated, and base_ and length_ still describe it.
    if (grown == nullptr) throw SRException(SR_NO_MEMORY);
    displacement = std::ptrdiff_t(reinterpret_cast<std::uintptr_t>(grown) -
                                  reinterpret_cast<std::uintptr_t>(base_));
    base_ = grown;
    length_ = unsigned(wanted);
    return SR_OK;
}

// A size of zero or above the current length changes nothing yet returns SR_OK. Shrinking may also
// move the block, so earlier pointers into it become invalid.
int SRTransientMap::truncateTo(unsigned size, unsigned char) {
    if (size == 0 || size > length_) return SR_OK;
    auto* shrunk = static_cast<unsigned char*>(std::realloc(base_, size));
    if (shrunk == nullptr) throw SRException(SR_NO_MEMORY);
    base_ = shrunk;
    length_ = size;
    return SR_OK;
}
