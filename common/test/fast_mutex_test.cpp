// The reader turn lock taken again by its holder: nested takes by one
// thread do not block it, and the lock stays held, excluding every other
// thread, until the outermost unlock; holders that yield inside make the
// waiters spin out and sleep in the kernel, so that hand-over runs too.
#include "qv/fast_mutex.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(TurnLock, NestedTakesByTheHolderExcludeOthersUntilTheOutermostUnlock) {
    qv::TurnLock lock;
    std::atomic<int> inside{0}, overlaps{0};
    long count = 0;  // guarded by the lock only
    constexpr int kThreads = 6, kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const int depth = 1 + (i + t) % 3;
                for (int d = 0; d < depth; ++d) lock.lock();
                if (inside.fetch_add(1) != 0) ++overlaps;
                ++count;
                if (i % 64 == 0) sched_yield();
                inside.fetch_sub(1);
                // Still held after every inner unlock: nobody else gets in.
                for (int d = 1; d < depth; ++d) {
                    lock.unlock();
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    inside.fetch_sub(1);
                }
                lock.unlock();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(long{kThreads} * kRounds, count);
}

TEST(TurnLock, AnotherThreadWaitsForTheOutermostUnlockOnly) {
    qv::TurnLock lock;
    lock.lock();
    lock.lock();
    std::atomic<bool> got{false};
    std::thread other([&] {
        lock.lock();
        got = true;
        lock.unlock();
    });
    lock.unlock();  // the inner one: still held
    // The other thread has had every chance to get in by now if it could.
    for (int i = 0; i < 200 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(got.load());
    lock.unlock();
    other.join();
    EXPECT_TRUE(got.load());
    // Free again: this thread takes it without waiting.
    lock.lock();
    lock.unlock();
}

}  // namespace
