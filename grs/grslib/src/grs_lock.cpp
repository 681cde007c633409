// The lock of the thread-safe build; see grs_lock.h.
#include "grs_lock.h"

#ifdef GRS_THREAD_SAFE
#include <condition_variable>
#include <mutex>
#include <thread>

#include "grs_internal.h"
#endif

namespace grs {

#ifdef GRS_THREAD_SAFE

namespace {

// A recursive lock that can be let go entirely and taken back at the same
// depth, and waited on for a condition of the state it guards.
struct ApiLock {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    int depth = 0;

    void take(int d) {
        std::unique_lock<std::mutex> lk(m);
        const auto me = std::this_thread::get_id();
        if (depth > 0 && owner == me) {
            depth += d;
            return;
        }
        cv.wait(lk, [&] { return depth == 0; });
        owner = me;
        depth = d;
    }
    void give() {
        std::lock_guard<std::mutex> lk(m);
        if (--depth == 0) {
            owner = std::thread::id();
            cv.notify_all();
        }
    }
    int give_all() {
        std::lock_guard<std::mutex> lk(m);
        const int d = depth;
        depth = 0;
        owner = std::thread::id();
        cv.notify_all();
        return d;
    }
    // Called with the lock held: lets it go until `ready()` holds (checked
    // each time another thread lets go), then holds it again.
    template <class Ready>
    void wait(Ready ready) {
        std::unique_lock<std::mutex> lk(m);
        const auto me = std::this_thread::get_id();
        while (!ready()) {
            const int d = depth;
            depth = 0;
            owner = std::thread::id();
            cv.notify_all();
            cv.wait(lk);
            cv.wait(lk, [&] { return depth == 0; });
            owner = me;
            depth = d;
        }
    }
};

ApiLock& api() {
    static ApiLock l;
    return l;
}

}  // namespace

Guard::Guard() { api().take(1); }
Guard::~Guard() { api().give(); }

Unlocked::Unlocked() : depth_(api().give_all()) {}
Unlocked::~Unlocked() { api().take(depth_); }

Delivery::Delivery(Group* g) : g_(g) {
    api().wait([&] { return !g_->delivering; });
    g_->delivering = true;
}
Delivery::~Delivery() {
    g_->delivering = false;
    delivered(g_);
}

void wait_for(const std::function<bool()>& ready) { api().wait(ready); }

int wait_readable(int fd, int timeout_ms) {
    Unlocked gap;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms);
}

#else

int wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms);
}

#endif

}  // namespace grs
