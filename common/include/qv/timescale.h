// Test-only scaling of the long fixed delays (30 s retries, 100 s polls,
// 900 s timers).  Tests set QV_TIME_SCALE (for example 0.01) so that such
// delays pass in a fraction of their time; unset, or not a positive number,
// every delay keeps its full value.
#pragma once

#include <chrono>
#include <cstdlib>

namespace qv {

inline double time_scale() {
    static const double scale = [] {
        const char* s = std::getenv("QV_TIME_SCALE");
        if (s == nullptr || *s == '\0') return 1.0;
        char* end = nullptr;
        double v = std::strtod(s, &end);
        if (end == s || *end != '\0' || !(v > 0.0) || v > 1.0) return 1.0;
        return v;
    }();
    return scale;
}

// A delay of the given length in seconds, scaled for tests.
inline std::chrono::microseconds scaled_seconds(double seconds) {
    return std::chrono::microseconds(static_cast<long long>(seconds * 1e6 * time_scale()));
}

}  // namespace qv
