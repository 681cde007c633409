// What ringlog_bench and its LTTng-UST side share: records per second that
// `threads` threads write together, each calling write_one(i) in a loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace ringlog_bench {

// Creates the threads and holds them at a gate until the last one has reported in, so that
// starting them is not timed; then lets them run for about `seconds`, joins them and divides the
// sum of their counts by the time that really passed.
template <class WriteOne>
double records_per_second(int threads, double seconds, WriteOne write_one) {
    using Clock = std::chrono::steady_clock;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<uint64_t> counts(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            uint64_t n = 0;
            // The flag is read once per 256 writes, so a thread can still finish its batch after
            // the stop; the clock is read after the joins, and that time counts too.
            while (!stop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < 256; ++k) write_one(static_cast<uint32_t>(n++));
            }
            counts[static_cast<size_t>(t)] = n;
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto& th : pool) th.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    return static_cast<double>(total) / elapsed;
}

}  // namespace ringlog_bench
