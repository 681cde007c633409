// Holds off thread cancellation for a scope: a wait for another thread's
// work, or a call that is not cancel-safe (the user database lookups lose
// what they allocated), is not unwound by a cancel; the cancel is taken at
// the thread's next cancellation point after the scope.
#pragma once

#include <pthread.h>

namespace qv {

class NoCancel {
  public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() { pthread_setcancelstate(old_, nullptr); }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

  private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace qv
