// Bytes of the simulator's request log and tables, as the route tests read
// them: hexadecimal payloads, big-endian words (the request port's
// answers little-endian).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hwsim/simulator.h"

namespace live {

inline std::vector<uint8_t> bytes_of(const std::string& hex) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}
inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return at + 4 <= b.size() ? hwsim::get_be32(b, at) : 0xFFFFFFFFu;
}
inline uint64_t be64(const std::vector<uint8_t>& b, size_t at) {
    return uint64_t(be32(b, at)) << 32 | be32(b, at + 4);
}
// The request port's answers are little-endian.
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

}  // namespace live
