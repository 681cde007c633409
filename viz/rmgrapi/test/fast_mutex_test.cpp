// The serving path's own lock word, under contention: holders that yield
// inside the section make the others spin out and sleep in the kernel, so
// both the spinning and the sleeping hand-over are exercised.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "rmi_work.h"

TEST(FastMutex, ExcludesAndWakesEveryWaiter) {
    rmi_fast_mutex m;
    std::atomic<int> inside{0};
    long count = 0;  // guarded by m only
    constexpr int kThreads = 6, kRounds = 20000;
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<rmi_fast_mutex> g(m);
                if (inside.fetch_add(1) != 0) ++overlaps;
                ++count;
                if (i % 64 == 0) sched_yield();
                inside.fetch_sub(1);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(long{kThreads} * kRounds, count);
    EXPECT_EQ(0u, m.state.load());
}
