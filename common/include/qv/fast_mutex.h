// Locks of short sections that no condition waits on, a word of their own:
// taking and giving back a free one is one atomic operation each, where a
// pthread mutex's calls cost about 60 instructions a pair (a recursive one
// more), and a query of a resource manager passes several of them.
#ifndef QV_FAST_MUTEX_H
#define QV_FAST_MUTEX_H

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace qv {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// State 0 free, 1 held, 2 held with a thread asleep.  A thread that finds it
// held spins a moment before it sleeps: the wake-up of a sleeping waiter
// costs the holder a system call and the waiter far longer than the section.
struct FastMutex {
    std::atomic<uint32_t> state{0};
    void lock() {
        uint32_t free = 0;
        if (!state.compare_exchange_strong(free, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed))
            lock_contended();
    }
    void unlock() {
        if (state.exchange(0, std::memory_order_release) == 2) wake_one();
    }
    // Spins a moment, then sleeps in the kernel until the holder wakes it.
    __attribute__((noinline)) void lock_contended() {
        // About as long as glibc's adaptive mutex spins.
        for (int i = 0; i < 100; ++i) {
            uint32_t free = 0;
            if (state.load(std::memory_order_relaxed) == 0 &&
                state.compare_exchange_weak(free, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return;
            cpu_relax();
        }
        // Marked as having a sleeper from here on, so that its holder wakes one.
        while (state.exchange(2, std::memory_order_acquire) != 0)
            syscall(SYS_futex, &state, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    }
    __attribute__((noinline)) void wake_one() {
        syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
};

// A FastMutex its holder may take again (an operation that nests another):
// released when every lock has its unlock.  Only the holder reads or writes
// the depth; the owner is compared with the calling thread only, which sees
// its own id there exactly while it holds the lock.
class TurnLock {
  public:
    void lock() {
        const pthread_t me = pthread_self();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        word_.lock();
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock() {
        if (--depth_ != 0) return;
        owner_.store(pthread_t{}, std::memory_order_relaxed);
        word_.unlock();
    }

  private:
    FastMutex word_;
    std::atomic<pthread_t> owner_{};
    unsigned depth_ = 0;
};

}  // namespace qv

#endif
