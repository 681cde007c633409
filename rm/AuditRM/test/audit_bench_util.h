// What the audit-log benchmarks share (logkeepd's and evrespd's): their
// clock, the seconds since a moment, and the end of the program on a
// failure, named after the program; the median of a few timings.
#pragma once

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace auditbench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

// The median of `runs` calls of `timed`, each answering its seconds.
template <typename Timed>
double median(int runs, Timed timed) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) t.push_back(timed());
    std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
    return t[size_t(runs / 2)];
}

}  // namespace auditbench
