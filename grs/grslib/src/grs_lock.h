// The one lock of the thread-safe build (libgrpsvc_r): every entry point
// holds it, so the process-wide state is changed by one thread at a time.
// It is recursive (a callback may call back into the library, set-up runs
// dispatch) and is let go entirely while a callback runs or a thread
// waits for the daemon, so that other threads' requests never wait for a
// dispatching thread.  In the plain build (libgrpsvc) all of it is empty.
#pragma once

#include <poll.h>

namespace grs {

#ifdef GRS_THREAD_SAFE

struct Group;

// Held for the life of an entry point.
class Guard {
  public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// Lets go of the lock for a callback or a wait, and takes it back.
class Unlocked {
  public:
    Unlocked();
    ~Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

  private:
    int depth_;
};

// One notification of a group at a time: two dispatching threads never
// decode into one group record or run its callbacks at once, and its
// notifications keep the order in which they were read.  Waits (lock let
// go) until the earlier ones of the group have been delivered.
class Delivery {
  public:
    explicit Delivery(Group* g);
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

  private:
    Group* g_;
};

inline constexpr bool kThreadSafe = true;

#else

struct Group;

struct Guard {
    Guard() {}
};
struct Unlocked {
    Unlocked() {}
};
struct Delivery {
    explicit Delivery(Group*) {}
};

inline constexpr bool kThreadSafe = false;

#endif

// Waits until the descriptor is readable (the lock let go meanwhile in
// the thread-safe build); poll's result.
int wait_readable(int fd, int timeout_ms);

}  // namespace grs
