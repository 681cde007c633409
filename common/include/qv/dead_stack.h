// A thread cancelled inside a blocking call unwinds past frames that never
// ran their epilogues, so AddressSanitizer's poison of their stack redzones
// stays below the clean-up code the unwind runs.  A clean-up that calls a
// function then lays that function's frame over the stale poison, and its
// own locals read as a stack-buffer-overflow (or the runtime's own step
// before the unwinding resumes writes there, reports one, and hangs).  That
// stack is dead: a clean-up clears it first.  Other builds do nothing.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/asan_interface.h>

#include <cstddef>
#endif

namespace qv {

// Clears the sanitizer's poison of the calling thread's stack below the
// caller's frame.
__attribute__((always_inline)) inline void unpoison_dead_stack() {
#if defined(__SANITIZE_ADDRESS__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* lowest = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &lowest, &size) == 0;
    pthread_attr_destroy(&attr);
    auto* here = static_cast<char*>(__builtin_frame_address(0));
    auto* low = static_cast<char*>(lowest);
    // Everything below this frame's base: its own redzones, cleared anyway
    // on return, and the dead frames.
    if (known && here > low)
        __asan_unpoison_memory_region(low, static_cast<std::size_t>(here - low));
#endif
}

}  // namespace qv
