// A pthread mutex held for a scope.  jotterd's mutexes are statically
// initialised pthread mutexes, never destroyed: its detached threads may
// still use them while the process ends.
#pragma once

#include <pthread.h>

class HeldLock {
  public:
    // A lock or unlock that fails is told on standard error with the given
    // text (none: not told), and the caller goes on anyway.
    explicit HeldLock(pthread_mutex_t& m, const char* lock_text = nullptr,
                      const char* unlock_text = nullptr);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    // Waits on `c`; without the lock there is nothing to wait with, so it
    // tries to take the lock again instead.
    void wait(pthread_cond_t& c);

  private:
    void lock();

    pthread_mutex_t& m_;
    const char* lock_text_;
    const char* unlock_text_;
    bool held_ = false;
};
