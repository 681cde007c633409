// Cleared blocks that come from the C library's per-thread cache.
//
// glibc's calloc always takes the allocator's slow path: it never serves a
// block from the per-thread cache, while free puts every block back there,
// so a code path that callocs a dozen small blocks a request both misses the
// cache and overfills it (the frees behind it then take the slow path too).
// malloc and clearing a small block costs a fraction of that.  Large blocks
// keep calloc, which may get pages that are already clear.
#pragma once

#include <cstdlib>
#include <cstring>

namespace qv {

// calloc(count, size): a cleared block, or nullptr (no memory, or a size
// that overflows).
inline void* clear_alloc(size_t count, size_t size) {
    constexpr size_t kSmall = 16384;
    if (size != 0 && count > kSmall / size) return std::calloc(count, size);
    const size_t bytes = count * size;
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    // The compiler would turn malloc and a clear of its block back into
    // calloc: the empty statement hides where the pointer came from.
    __asm__("" : "+r"(p));
    return p == nullptr ? nullptr : std::memset(p, 0, bytes);
}

}  // namespace qv
