#include "frameucode/ucode_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "qv/timescale.h"

namespace ucode_clock {

namespace {
std::atomic<int64_t> slept{0};
std::atomic<void (*)(int)> sleep_hook{nullptr};
}  // namespace

int64_t now_ms() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return static_cast<int64_t>(static_cast<double>(us) / qv::time_scale() / 1000.0);
}

void sleep_ms(int ms) {
    if (auto hook = sleep_hook.load()) hook(ms);
    if (ms <= 0) return;
    const auto d = qv::scaled_seconds(ms / 1000.0);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(d);
    slept +=
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
}

int64_t slept_us() { return slept.load(); }

void set_sleep_hook(void (*hook)(int ms)) { sleep_hook.store(hook); }

}  // namespace ucode_clock
