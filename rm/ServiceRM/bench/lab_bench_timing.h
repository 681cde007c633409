// The timing the console's lab benchmarks share: seconds since a start,
// and a pull of events set beside the same events defined through a hub
// and beside the hub's query round trip, its ratios kept for the end of the
// run.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace srmbench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The hub's query round trip of monitord_peer_lab_bench (its README: p50
// 0.23-0.84 ms with 2 to 8 nodes), in seconds.
inline constexpr double kHubQueryFast = 0.00023;
inline constexpr double kHubQuerySlow = 0.00084;

// `seconds` spent on `n` items: the whole and each one's share.
inline std::string totalAndEach(double seconds, int n) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f s, %.2f ms each", seconds, seconds * 1000 / n);
    return text;
}

// A pull of `n` events that took `pull` seconds beside their defines,
// which took `defined`, and beside the hub's query round trip.
inline std::string pullRatios(double pull, double defined, int n) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "pull / defines %.2f; per pulled event / hub query p50 (0.23-0.84 ms) %.1f-%.1f",
                  pull / defined, pull / n / kHubQuerySlow, pull / n / kHubQueryFast);
    return text;
}

// The ratios of the run, printed last (after the test framework's own
// lines), where a reader of the run looks first.
inline std::vector<std::string> g_ratios;

inline void printRatios() {
    std::printf("ratios:\n");
    for (const std::string& r : g_ratios) std::printf("  %s\n", r.c_str());
}

}  // namespace srmbench
