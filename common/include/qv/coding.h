// Fixed-width integers to and from byte buffers.
//
// Contract:
// - `put_le*` / `put_be*` write exactly 2, 4 or 8 bytes at `p` in little- or
//   big-endian order; `get_le*` / `get_be*` read them back.  `p` needs no
//   alignment and the result does not depend on the host's byte order, so
//   every wire and file layout goes through these and nothing else.
// - `put_ne*` / `get_ne*` copy the host's own representation (unaligned
//   memcpy).  They are for files defined as "in the writer's byte order",
//   such as memory-mapped trace files, and nowhere else.
// - The caller guarantees the bytes are there; nothing here checks a length.
#pragma once

#include <cstdint>
#include <cstring>

namespace qv {

inline void put_le16(void* p, uint16_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(void* p, uint64_t v) {
    auto* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t get_le16(const void* p) {
    auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}
inline uint32_t get_le32(const void* p) {
    auto* b = static_cast<const uint8_t*>(p);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
inline uint64_t get_le64(const void* p) {
    auto* b = static_cast<const uint8_t*>(p);
    return uint64_t{get_le32(b)} | uint64_t{get_le32(b + 4)} << 32;
}

inline void put_be16(void* p, uint16_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}
inline void put_be32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put_be64(void* p, uint64_t v) {
    auto* b = static_cast<uint8_t*>(p);
    put_be32(b, static_cast<uint32_t>(v >> 32));
    put_be32(b + 4, static_cast<uint32_t>(v));
}
inline uint16_t get_be16(const void* p) {
    auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t get_be32(const void* p) {
    auto* b = static_cast<const uint8_t*>(p);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}
inline uint64_t get_be64(const void* p) {
    auto* b = static_cast<const uint8_t*>(p);
    return uint64_t{get_be32(b)} << 32 | uint64_t{get_be32(b + 4)};
}

inline void put_ne16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void put_ne32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put_ne64(void* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint16_t get_ne16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t get_ne32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t get_ne64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace qv
