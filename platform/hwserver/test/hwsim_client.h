// A raw client of the hardware-server protocol for tests of the simulator
// and of the scenarios written for it: packets built by hand, read back
// whole, and the switch boards' DCA commands behind the BPA pass-through.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <vector>

#include "hwsim/packet.h"

namespace hwsim_client {

using hwsim::Packet;

// How long a test waits for something that is bound to come.
constexpr int kPatienceMs = 60000;

inline bool read_exact(int fd, uint8_t* p, size_t n, int ms) {
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0) return false;
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline std::optional<Packet> read_packet(int fd, int ms = kPatienceMs) {
    uint8_t h[hwsim::kHeaderSize];
    if (!read_exact(fd, h, hwsim::kHeaderSize, ms)) return std::nullopt;
    Packet p;
    p.hdr = hwsim::decode_header(h);
    p.payload.resize(p.hdr.length);
    if (p.hdr.length > hwsim::kMaxPayload) {
        return p;  // the caller looks at the header only
    }
    if (!read_exact(fd, p.payload.data(), p.hdr.length, ms)) return std::nullopt;
    return p;
}

inline Packet request(uint8_t major, uint8_t minor, uint32_t vport, uint8_t cage,
                      std::vector<uint8_t> payload, uint32_t seq = 7, uint8_t type = 46) {
    Packet p;
    p.hdr.major = major;
    p.hdr.minor = minor;
    p.hdr.vport = vport;
    p.hdr.cageid = cage;
    p.hdr.set_seqnum(seq);
    p.hdr.corr[12] = type;
    p.hdr.corr[13] = 8;
    p.hdr.corr[14] = 0x11;
    p.hdr.corr[15] = 0x22;
    p.payload = std::move(payload);
    return p;
}

inline bool send_packet(int fd, const Packet& p) {
    auto w = p.wire();
    return write(fd, w.data(), w.size()) == ssize_t(w.size());
}

// Sends a request and reads the next packet; nothing when none comes.
inline std::optional<Packet> ask(int fd, const Packet& req) {
    if (!send_packet(fd, req)) return std::nullopt;
    return read_packet(fd);
}

// The pass-through payload of a DCA command (major 2): the 15-byte head,
// then the data.  Its reply carries the data from byte 14.
inline std::vector<uint8_t> dca_payload(uint8_t cage, uint8_t minor, uint8_t mask, uint8_t wordcnt,
                                        uint8_t regcnt, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> p = {0x71, 0, cage, 0, 0, 2, minor, 0, mask, wordcnt, regcnt, 0, 0, 0, 0};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}
constexpr size_t kDcaReplyData = 14;

// A JTAG read of `addrs` from the chips of `mask`: per chip, the values in
// the order asked.  Empty when the answer is short or has a DCA status.
inline std::map<unsigned, std::vector<uint32_t>> jtag_read(int fd, uint32_t vport, uint8_t cage,
                                                           uint8_t mask,
                                                           const std::vector<uint16_t>& addrs,
                                                           uint8_t type = 65) {
    std::vector<uint8_t> data;
    for (uint16_t a : addrs) hwsim::put_be16(data, data.size(), a);
    const size_t n = addrs.size();
    auto r = ask(fd, request(0x80, 0x54, vport, cage,
                             dca_payload(cage, 0x72, mask, static_cast<uint8_t>(n),
                                         static_cast<uint8_t>(n), data),
                             7, type));
    std::map<unsigned, std::vector<uint32_t>> out;
    if (!r || r->payload.size() < kDcaReplyData) return out;
    for (size_t i = 11; i < 14; ++i)
        if (r->payload[i] != 0) return out;
    std::vector<unsigned> chips;
    for (unsigned c = 0; c < 8; ++c)
        if (mask >> c & 1) chips.push_back(c);
    const size_t values = kDcaReplyData + 2 * n;
    if (r->payload.size() < values + 4 * n * chips.size()) return out;
    for (size_t j = 0; j < n; ++j)
        for (size_t t = 0; t < chips.size(); ++t)
            out[chips[t]].push_back(
                hwsim::get_be32(r->payload, values + 4 * (j * chips.size() + t)));
    return out;
}

}  // namespace hwsim_client
