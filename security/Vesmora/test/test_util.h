// Small helpers shared by the crypto tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kryltest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

inline std::mt19937_64& rng() {
    thread_local std::mt19937_64 r(20261217);
    return r;
}
inline Bytes randomBytes(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng()());
    return b;
}
// Deterministic byte source for the public-key routines.
inline uint8_t testByte() { return uint8_t(rng()()); }

}  // namespace kryltest
