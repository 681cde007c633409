// What the peer tests share: a peer's command as its data (section,
// locale, identity, rows, body), with the hub's own locale block and a
// client's identity record, and the little-endian word helpers.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mcd_parts.h"
#include "mcd_peermsg.h"

namespace peertest {

constexpr uint16_t kRowRefreshCfg = 0x1C;  // a class command for a manager

inline void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); }
inline void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(&v[at], &x, 2); }
inline uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A manager's command group of one command: by default the 8 bytes of a
// refresh-configuration command (0x400f).
inline std::vector<uint8_t> group_of(std::vector<uint8_t> cmd, uint32_t count_word = 1) {
    const uint32_t head = 64, loc = daemon_locale_len;
    std::vector<uint8_t> g(head + loc, 0);
    put32(g, 20, count_word);
    put32(g, 28, loc);
    put32(g, 32, 0xFFFFFFFFu);
    put32(g, 40, head);
    put32(g, 56, head + loc);
    std::memcpy(g.data() + head, daemon_locale_info, loc);
    g.insert(g.end(), cmd.begin(), cmd.end());
    while (g.size() % 8) g.push_back(0);
    put32(g, 0, 0x2000000u | static_cast<uint32_t>(g.size()));
    return g;
}
inline std::vector<uint8_t> refresh_group(uint32_t count_word = 1, uint16_t code = 0x400f) {
    std::vector<uint8_t> cmd(8, 0);
    put32(cmd, 0, 8);
    put16(cmd, 4, code);
    return group_of(cmd, count_word);
}

// The identity record of the client a peer's command came from.
inline std::vector<uint8_t> client_identity(const char* network = "root@node2") {
    uint32_t* rec = make_identity_record(network, "root");
    std::vector<uint8_t> v(reinterpret_cast<uint8_t*>(rec),
                           reinterpret_cast<uint8_t*>(rec) + rec[0]);
    std::free(rec);
    return v;
}

struct Cmd {
    uint8_t kind = 4;
    uint16_t class_id = 12;
    uint16_t flags = 0x8;
    uint32_t cmds = 1;
    std::vector<uint16_t> rows{kRowRefreshCfg};
    std::vector<uint8_t> body = refresh_group();
    std::vector<uint8_t> entries;  // 24-byte handle entries
    std::vector<uint8_t> identity = client_identity();
};

inline std::vector<uint8_t> peer_command_data(const Cmd& c) {
    std::vector<uint8_t> d(32, 0);
    const uint32_t rows_len = (2 * static_cast<uint32_t>(c.rows.size()) + 7) & ~7u;
    put16(d, 0, c.class_id);
    put16(d, 2, c.flags);
    d[4] = c.kind;
    d[5] = 19;
    put16(d, 6, 32);
    put32(d, 8, c.cmds);
    put32(d, 12, 4);
    put32(d, 16, daemon_locale_len);
    put32(d, 20, static_cast<uint32_t>(c.identity.size()));
    put32(d, 24, rows_len);
    put32(d, 28, static_cast<uint32_t>(c.body.size()));
    const auto* l = static_cast<const uint8_t*>(daemon_locale_info);
    d.insert(d.end(), l, l + daemon_locale_len);
    d.insert(d.end(), c.identity.begin(), c.identity.end());
    std::vector<uint8_t> rows(rows_len, 0);
    for (size_t i = 0; i < c.rows.size(); ++i) put16(rows, 2 * i, c.rows[i]);
    d.insert(d.end(), rows.begin(), rows.end());
    d.insert(d.end(), c.body.begin(), c.body.end());
    return d;
}

// One response of a peer: 56-byte header, `extra` body bytes, the trailer
// naming the message block it answers.
inline std::vector<uint8_t> response(uint32_t code, uint32_t g, uint32_t error, uint32_t index,
                                     uint32_t number, uint16_t tflags, uint32_t extra = 8) {
    const uint32_t trailer = 56 + extra;
    std::vector<uint8_t> r(trailer + kRespTrailer, 0);
    put32(r, 0, static_cast<uint32_t>(r.size()));
    put32(r, 4, code);
    put32(r, 8, g);
    put32(r, 12, 0x3);  // the peer's own flags: cleared on the way
    put32(r, 16, 0xFFFFFFFFu);
    put32(r, 32, error);
    put32(r, 52, trailer);
    put32(r, trailer, index);
    put32(r, trailer + 4, number);
    put16(r, trailer + 12, tflags);
    return r;
}

// Responses as a response message's data: each behind its 8-byte prefix.
inline std::vector<uint8_t> response_data(const std::vector<std::vector<uint8_t>>& rs) {
    std::vector<uint8_t> d;
    for (const auto& r : rs) {
        std::vector<uint8_t> prefix(8, 0);
        put32(prefix, 0, static_cast<uint32_t>(r.size()));
        d.insert(d.end(), prefix.begin(), prefix.end());
        d.insert(d.end(), r.begin(), r.end());
    }
    return d;
}

}  // namespace peertest
