#include "hwsim/packet.h"

namespace hwsim {

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t Header::seqnum() const { return le32(corr); }
void Header::set_seqnum(uint32_t v) { put_le32(corr, v); }
uint32_t Header::loc() const { return le32(corr + 4); }
uint32_t Header::ip() const { return le32(corr + 8); }

void encode_header(const Header& h, uint8_t out[kHeaderSize]) {
    put_le32(out, h.start);
    out[4] = h.major;
    out[5] = h.minor;
    out[6] = static_cast<uint8_t>(h.length);
    out[7] = static_cast<uint8_t>(h.length >> 8);
    put_le32(out + 8, h.vport);
    out[12] = h.cageid;
    out[13] = h.internal_use;
    for (int i = 0; i < 16; ++i) out[14 + i] = h.corr[i];
}

Header decode_header(const uint8_t in[kHeaderSize]) {
    Header h;
    h.start = le32(in);
    h.major = in[4];
    h.minor = in[5];
    h.length = static_cast<uint16_t>(in[6] | in[7] << 8);
    h.vport = le32(in + 8);
    h.cageid = in[12];
    h.internal_use = in[13];
    for (int i = 0; i < 16; ++i) h.corr[i] = in[14 + i];
    return h;
}

std::vector<uint8_t> Packet::wire() const {
    Header h = hdr;
    h.length = static_cast<uint16_t>(payload.size());
    std::vector<uint8_t> out(kHeaderSize + payload.size());
    encode_header(h, out.data());
    std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
    return out;
}

void append_le32(std::vector<uint8_t>& v, uint32_t x) {
    v.resize(v.size() + 4);
    put_le32(v.data() + v.size() - 4, x);
}
uint32_t get_le32(const std::vector<uint8_t>& v, size_t at) {
    if (v.size() < at + 4) return 0;
    return le32(v.data() + at);
}

void put_be16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    if (v.size() < at + 2) v.resize(at + 2);
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
}
void put_be32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    if (v.size() < at + 4) v.resize(at + 4);
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}
void put_be64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    put_be32(v, at, static_cast<uint32_t>(x >> 32));
    put_be32(v, at + 4, static_cast<uint32_t>(x));
}
uint32_t get_be32(const std::vector<uint8_t>& v, size_t at) {
    if (v.size() < at + 4) return 0;
    return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
}

std::string hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 0xF];
    }
    return s;
}

}  // namespace hwsim
