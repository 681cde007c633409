// The records of a lab node's peerdomd trace with their times, for the
// benchmarks that split an operation into its steps by the daemon's own
// trace records.
#pragma once

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "peerdom_lab.h"

namespace benchtrace {

// One record: its time of day in microseconds and its text.
struct Record {
    int64_t us;
    std::string text;
};

// The records of node k's trace at `path` (the daemon's trace from its
// start in no domain when none is given).
inline std::vector<Record> traceOf(
    qvlab::Lab& lab, int k, const std::string& path = "/var/qv/IW/log/mc/Zyb.ReroruVO/trace") {
    const std::string out = lab.run(k, {pdlab::bin("ringdump"), path}).out;
    static const std::regex stamp(R"((\d\d):(\d\d):(\d\d)\.(\d{6}))");
    std::vector<Record> records;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, stamp)) continue;
        const int64_t us =
            ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000000 +
            std::stoll(m[4]);
        records.push_back({us, line});
    }
    return records;
}

}  // namespace benchtrace
