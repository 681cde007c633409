// Messages of the client protocol built by hand from its tables, in either
// byte order, for the tests and the fuzz target.
#ifndef RESCLIENT_TEST_WIRE_SUPPORT_H
#define RESCLIENT_TEST_WIRE_SUPPORT_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv/coding.h"

namespace wiretest {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes& b, size_t off, uint32_t v) { qv::put_le32(b.data() + off, v); }
inline void put_be(Bytes& b, size_t off, uint32_t v) { qv::put_be32(b.data() + off, v); }

/* A protocol command as a builder leaves it: header, zero body. */
inline uint8_t* command(uint32_t code, uint32_t length) {
    auto* c = static_cast<uint8_t*>(std::calloc(1, length));
    const uint32_t w[8] = {length, code, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0};
    for (int i = 0; i < 8; ++i) qv::put_le32(c + 4 * i, w[i]);
    return c;
}

inline uint32_t cmd_id_of(uint32_t i) { return i; }

struct UnitSpec {
    uint32_t code = 0x8000000C;
    uint32_t cmd_id = 0;
    uint32_t flags = 1;
    uint32_t reg_id = 0xFFFFFFFF;
    uint32_t word56 = 0;
    uint32_t length = 88;
};

/* A response group of the given units (88-byte query answers with no
 * attributes unless said otherwise), sequence number `seq`. */
inline Bytes response_group(const std::vector<UnitSpec>& units, bool big_endian, uint32_t seq = 1) {
    const uint32_t n = uint32_t(units.size());
    const uint32_t hl = n == 1 ? 32 : (28 + 4 * n + 7) & ~7u;
    uint32_t total = hl;
    for (const UnitSpec& u : units) total += u.length;
    Bytes b(total, 0);
    auto w = [&](size_t off, uint32_t v) { big_endian ? put_be(b, off, v) : put(b, off, v); };
    w(0, total);
    b[4] = 19;
    b[5] = big_endian ? 1 : 2;
    b[6] = 1;
    w(8, 0x524D4350);
    if (big_endian)
        qv::put_be16(b.data() + 12, 0x5253);
    else
        qv::put_le16(b.data() + 12, 0x5253);
    w(16, seq);
    w(20, hl);
    w(24, n);
    uint32_t off = hl;
    for (uint32_t i = 0; i < n; ++i) {
        w(28 + 4 * i, off);
        const UnitSpec& u = units[i];
        w(off, u.length);
        w(off + 4, u.code);
        w(off + 8, u.cmd_id);
        w(off + 12, u.flags);
        w(off + 16, u.reg_id);
        w(off + 20, 0xFFFFFFFF);
        if (u.length >= 60) w(off + 56, u.word56);
        off += u.length;
    }
    return b;
}

inline Bytes response_group(uint32_t n, bool big_endian, uint32_t length = 88) {
    std::vector<UnitSpec> units(n);
    for (uint32_t i = 0; i < n; ++i) {
        units[i].cmd_id = cmd_id_of(i);
        units[i].length = length;
    }
    return response_group(units, big_endian);
}

}  // namespace wiretest

#endif
