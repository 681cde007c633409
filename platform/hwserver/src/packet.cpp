/*
 * Turns packets into wire bytes and back, and reads and writes numbers in byte vectors. Header
 * fields are little-endian, while the put_be and get_be helpers serve big-endian payload data. The
 * vector readers give 0 past the end and the writers grow the vector, so callers need no size
 * checks of their own.
 */
#include "hwsim/packet.h"

#include "qv/coding.h"

namespace hwsim {

// The correlation bytes double as fields: the sequence number in bytes 0 to 3, loc in 4 to 7, ip
// in 8 to 11.
uint32_t Header::seqnum() const { return qv::get_le32(corr); }
void Header::set_seqnum(uint32_t v) { qv::put_le32(corr, v); }
uint32_t Header::loc() const { return qv::get_le32(corr + 4); }
uint32_t Header::ip() const { return qv::get_le32(corr + 8); }

// Fills bytes 0 to 29, the correlation bytes last, from 14; decode_header() must keep the same
// offsets.
void encode_header(const Header& h, uint8_t out[kHeaderSize]) {
    qv::put_le32(out, h.start);
    out[4] = h.major;
    out[5] = h.minor;
    qv::put_le16(out + 6, h.length);
    qv::put_le32(out + 8, h.vport);
    out[12] = h.cageid;
    out[13] = h.internal_use;
    for (int i = 0; i < 16; ++i) out[14 + i] = h.corr[i];
}

Header decode_header(const uint8_t in[kHeaderSize]) {
    Header h;
    h.start = qv::get_le32(in);
    h.major = in[4];
    h.minor = in[5];
    h.length = qv::get_le16(in + 6);
    h.vport = qv::get_le32(in + 8);
    h.cageid = in[12];
    h.internal_use = in[13];
    for (int i = 0; i < 16; ++i) h.corr[i] = in[14 + i];
    return h;
}

// The length is set from the payload in a copy of the header, so hdr.length need not be kept up to
// date.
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
    qv::put_le32(v.data() + v.size() - 4, x);
}
uint32_t get_le32(const std::vector<uint8_t>& v, size_t at) {
    if (v.size() < at + 4) return 0;
    return qv::get_le32(v.data() + at);
}

// Writing at 6 into a vector of 3 bytes makes it 8 long, with zeros in bytes 3 to 5.
void put_be16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    if (v.size() < at + 2) v.resize(at + 2);
    qv::put_be16(v.data() + at, x);
}
void put_be32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    if (v.size() < at + 4) v.resize(at + 4);
    qv::put_be32(v.data() + at, x);
}
void put_be64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    if (v.size() < at + 8) v.resize(at + 8);
    qv::put_be64(v.data() + at, x);
}
uint32_t get_be32(const std::vector<uint8_t>& v, size_t at) {
    if (v.size() < at + 4) return 0;
    return qv::get_be32(v.data() + at);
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
