// The clock the lab benchmarks time their steps with, and the seconds since
// a moment of it.
#pragma once

#include <chrono>

namespace benchclock {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace benchclock
