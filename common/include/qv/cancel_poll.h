// poll as a cancellation point that ThreadSanitizer can follow.  The
// sanitizer stops following the lock operations of a thread cancelled inside
// a blocking call it intercepts (poll, nanosleep): the call's interceptor
// state stays behind on the unwind, so whatever the thread's clean-up does
// under a lock looks unordered against the other threads, and a lock it
// gives back still looks held.  Under the sanitizer the cancellation is
// taken between short waits instead, outside the call; other builds keep
// poll itself as the cancellation point.
#pragma once

#include <poll.h>
#include <pthread.h>

#if defined(__SANITIZE_THREAD__)
#define QV_CANCEL_POLL_SLICED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_CANCEL_POLL_SLICED 1
#endif
#endif

#if defined(QV_CANCEL_POLL_SLICED)
#include <chrono>
#endif

namespace qv {

// As poll(fds, count, timeoutMs); a cancel is taken when the calling thread
// accepts one, as it would be inside poll.
inline int cancellable_poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
#if defined(QV_CANCEL_POLL_SLICED)
    constexpr int kSliceMs = 10;
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        pthread_testcancel();
        int slice = kSliceMs;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            slice = left < kSliceMs ? (left > 0 ? int(left) : 0) : kSliceMs;
        }
        int old = PTHREAD_CANCEL_ENABLE;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        const int n = poll(fds, count, slice);
        pthread_setcancelstate(old, nullptr);
        if (n != 0 || (timeoutMs >= 0 && Clock::now() >= end)) return n;
    }
#else
    return poll(fds, count, timeoutMs);
#endif
}

}  // namespace qv
