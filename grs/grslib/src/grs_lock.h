// The one lock of the thread-safe build (libgrpsvc_r): every entry point
// holds it, so the process-wide state is changed by one thread at a time.
// It is recursive (a callback may call back into the library, set-up runs
// dispatch) and is let go entirely while a callback runs or a thread
// waits for the daemon, so that other threads' requests never wait for a
// dispatching thread.  In the plain build (libgrpsvc) all of it is empty.
#pragma once

#include <poll.h>

#include <functional>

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

// The delivery of one group's notifications, held by one thread at a
// time: two dispatching threads never decode into one group record or run
// its callbacks at once.  Waits (lock let go) while another thread holds
// it; the notification path never waits here but keeps what it reads for
// the holder (see Group::pending).
class Delivery {
  public:
    explicit Delivery(Group* g);
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

  private:
    Group* g_;
};

// Lets the lock go until `ready()` holds (looked at each time another
// thread lets go of it), then holds it again.
void wait_for(const std::function<bool()>& ready);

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
// Nothing is ever kept for a group here: no thread waits.
inline void wait_for(const std::function<bool()>&) {}

inline constexpr bool kThreadSafe = false;

#endif

// Waits until the descriptor is readable (the lock let go meanwhile in
// the thread-safe build); poll's result.
int wait_readable(int fd, int timeout_ms);

}  // namespace grs
