// Throughput of the trace library: total records per second with one, two,
// four and eight threads writing at once, for value records and for
// printf-style records, and the cost of a trace point whose level is off.
// The last line is the eight-thread to one-thread ratio.
//   ringlog_bench [SECONDS]      seconds per run (default 1); the file goes
//                                to $TMPDIR or /tmp and is removed after
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ringlog/ringlog.h"

namespace {

tr_detail_level_t g_levels[1];
tr_category_description_t g_cats[1] = {{0, "Bench", 1, 0}};

using Clock = std::chrono::steady_clock;

enum class Kind { Values32, Printf };

void write_one(Kind kind, uint32_t i) {
    if (kind == Kind::Values32)
        tr_record_values_32_1("BNCH", 1, 2, i, 42u);
    else
        tr_record_printf_1("BNCH", "record %u of %s", i, "bench");
}

// Records per second written by `threads` threads together in `seconds`.
double run(Kind kind, int threads, double seconds) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<uint64_t> counts(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {
            }
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < 256; ++k) write_one(kind, static_cast<uint32_t>(n++));
            }
            counts[static_cast<size_t>(t)] = n;
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    auto t0 = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto& th : pool) th.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    return static_cast<double>(total) / elapsed;
}

// Median of three runs.
double measure(Kind kind, int threads, double seconds) {
    double r[3];
    for (double& x : r) x = run(kind, threads, seconds);
    std::sort(r, r + 3);
    return r[1];
}

double level_off_ns() {
    const uint64_t n = 100000000;
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
        if (*static_cast<volatile tr_detail_level_t*>(&g_levels[0]) > 200)
            tr_record_id_1("BNCH", 1);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (seconds <= 0) seconds = 1.0;
    const char* dir = std::getenv("TMPDIR");
    std::string file = std::string(dir != nullptr ? dir : "/tmp") + "/ringlog_bench." +
                       std::to_string(getpid()) + ".trc";
    tr_set_size_1(4u << 20);
    tr_register_component_1("BNCH", g_levels, g_cats, 1);
    tr_set_trace_levels_1("BNCH:*=1");
    if (tr_set_filename_1(file.c_str()) != 0) {
        std::fprintf(stderr, "ringlog_bench: cannot trace to %s\n", file.c_str());
        return 1;
    }
    std::printf("ringlog_bench: %u hardware threads, %.1f s per run, median of 3\n",
                std::thread::hardware_concurrency(), seconds);
    constexpr int kThreads[] = {1, 2, 4, 8};
    double v[4], p[4];
    for (int i = 0; i < 4; ++i) v[i] = measure(Kind::Values32, kThreads[i], seconds);
    for (int i = 0; i < 4; ++i) p[i] = measure(Kind::Printf, kThreads[i], seconds);
    for (int i = 0; i < 4; ++i)
        std::printf("values32 %d thread%s %8.2f M records/s\n", kThreads[i], i ? "s:" : ": ",
                    v[i] / 1e6);
    for (int i = 0; i < 4; ++i)
        std::printf("printf   %d thread%s %8.2f M records/s\n", kThreads[i], i ? "s:" : ": ",
                    p[i] / 1e6);
    const double v1 = v[0], v8 = v[3], p1 = p[0], p8 = p[3];
    tr_set_trace_levels_1("BNCH:*=0");
    std::printf("level off:           %8.2f ns per trace point\n", level_off_ns());
    tr_set_filename_1(nullptr);
    unlink(file.c_str());
    std::printf("ratio 8 threads / 1 thread: values32 %.2f, printf %.2f\n", v8 / v1, p8 / p1);
    return 0;
}
