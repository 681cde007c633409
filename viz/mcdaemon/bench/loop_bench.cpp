// How fast the hub's loop turns and its scheduler works (a program, not a
// test):
//   - turns of the control loop per second with 200 idle descriptors
//     registered and one that is always readable, next to a bare select loop
//     over the same descriptors (the limit: one select per turn, no signal
//     mask changes, no queues);
//   - timed actions scheduled and run per second for 10,000 timers, next to
//     a binary heap of the same deadlines.
// The ratio of the loop to the bare select loop is printed last.
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "mcd_parts.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void busy_callback(intptr_t) {}

// Turns per second of `turn` for about `seconds`.
double rate(const std::function<void()>& turn, double seconds) {
    long n = 0;
    auto t0 = Clock::now();
    while (true) {
        for (int i = 0; i < 1000; ++i) turn();
        n += 1000;
        double s = seconds_since(t0);
        if (s >= seconds) return static_cast<double>(n) / s;
    }
}

int g_ran = 0;
void count_action(void*, void*) { ++g_ran; }

}  // namespace

int main() {
    init_callback_tables();
    init_signals();

    // 100 socket pairs, both ends registered and never written: 200 idle.
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
        for (int fd : sv) {
            set_read_callback(fd, busy_callback, fd);
            idle.push_back(fd);
        }
    }
    int busy[2];
    if (pipe(busy) != 0 || write(busy[1], "x", 1) != 1) return 1;
    set_read_callback(busy[0], busy_callback, busy[0]);

    double loop = rate([] { ctrl_loop_turn(); }, 2.0);
    double bare = rate(
        [] {
            fd_set rd = read_select_mask;
            int ready = select(highest_fd + 1, &rd, nullptr, nullptr, nullptr);
            for (int d = 0; d <= highest_fd && ready > 0; ++d) {
                if (!FD_ISSET(d, &rd)) continue;
                soc_call_tbl[d].func(soc_call_tbl[d].arg);
                --ready;
            }
        },
        2.0);

    // 10,000 timers over ten minutes, scheduled, then run batch by batch as
    // their SIGALRM would have them run (the timer is stopped afterwards).
    constexpr int kTimers = 10000;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> halves(1, 1200);
    std::vector<double> delays(kTimers);
    for (double& d : delays) d = halves(rng) * 0.5;
    auto t0 = Clock::now();
    for (double d : delays) sched_action(count_action, nullptr, d);
    double insert_s = seconds_since(t0);
    t0 = Clock::now();
    while (g_ran < kTimers) sched_process_work_queue();
    double expire_s = seconds_since(t0);
    struct itimerval stop {};
    setitimer(ITIMER_REAL, &stop, nullptr);
    caught_alrm = 0;

    t0 = Clock::now();
    std::priority_queue<double, std::vector<double>, std::greater<>> heap;
    for (double d : delays) heap.push(d);
    double heap_insert_s = seconds_since(t0);
    t0 = Clock::now();
    int popped = 0;
    while (!heap.empty()) {
        heap.pop();
        count_action(nullptr, nullptr);
        ++popped;
    }
    double heap_expire_s = seconds_since(t0);

    std::printf(
        "scheduler, %d timers: %.0f scheduled/s (delta list, 2 setitimer calls each), "
        "%.0f run/s\n",
        kTimers, kTimers / insert_s, kTimers / expire_s);
    std::printf("binary heap, same deadlines: %.0f pushed/s, %.0f popped/s\n",
                kTimers / heap_insert_s, popped / heap_expire_s);
    std::printf("loop with 200 idle descriptors: %.0f turns/s\n", loop);
    std::printf("bare select over the same descriptors: %.0f turns/s\n", bare);
    std::printf("ratio loop / bare select: %.2f\n", loop / bare);
    return 0;
}
