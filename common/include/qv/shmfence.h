// Orders plain reads or writes of a shared-memory segment against the
// sequence words around them, for a peer that is another process.
//
// ThreadSanitizer does not take fences (GCC refuses them under it) and does
// not see the other process either, so a compiler barrier does there.
#pragma once

#include <atomic>

namespace qv {

inline void segment_fence(std::memory_order order) {
#if defined(__SANITIZE_THREAD__)
    std::atomic_signal_fence(order);
#else
    std::atomic_thread_fence(order);
#endif
}

}  // namespace qv
