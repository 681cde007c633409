// Calls bounded in time: a peer that never answers must not hold the
// calling thread, and with it whatever that thread serves, for ever.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace qv {

// Runs `work` on the calling thread; when it has not returned within
// `limit`, `cut` is called once from another thread to make it return
// (ending the session the work waits on, say).  True when `work` returned
// without being cut.  An exception of `work` passes on, uncut.
inline bool runWithin(std::chrono::microseconds limit, const std::function<void()>& work,
                      const std::function<void()>& cut) {
    std::mutex lock;
    std::condition_variable returned;
    bool done = false;
    bool wasCut = false;
    std::thread watch([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (returned.wait_for(hold, limit, [&] { return done; })) return;
        wasCut = true;
        hold.unlock();
        cut();
    });
    struct Join {
        std::mutex& lock;
        std::condition_variable& returned;
        bool& done;
        std::thread& watch;
        ~Join() {
            {
                std::lock_guard<std::mutex> hold(lock);
                done = true;
            }
            returned.notify_all();
            watch.join();
        }
    } join{lock, returned, done, watch};
    work();
    std::lock_guard<std::mutex> hold(lock);
    return !wasCut;
}

// Runs `work` on a thread of its own and waits for it at most `limit`;
// past that the thread is cancelled and joined.  For work that has nothing
// to cut from outside (a session still being opened has no handle yet):
// it must be safe to cancel, every resource it takes given back by its
// cancellation handlers, and must not throw.  `work` cannot be cancelled
// once it has returned.
// True when it returned, false when it was cancelled.  When no thread can
// be made, `work` runs on the calling thread, unbounded.
inline bool runCancellableWithin(std::chrono::microseconds limit,
                                 const std::function<void()>& work) {
    struct Call {
        const std::function<void()>& work;
        std::mutex lock;
        std::condition_variable returned;
        bool done = false;
        static void* body(void* arg) {
            auto* c = static_cast<Call*>(arg);
            c->work();
            int was = 0;
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &was);
            {
                std::lock_guard<std::mutex> hold(c->lock);
                c->done = true;
            }
            c->returned.notify_all();
            return nullptr;
        }
    } call{work, {}, {}, false};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &Call::body, &call) != 0) {
        work();
        return true;
    }
    bool inTime;
    {
        std::unique_lock<std::mutex> hold(call.lock);
        inTime = call.returned.wait_for(hold, limit, [&] { return call.done; });
    }
    if (!inTime) pthread_cancel(thread);
    void* result = nullptr;
    pthread_join(thread, &result);
    return result != PTHREAD_CANCELED;
}

}  // namespace qv
