/*
 * Turns the packet header and the correlator into wire bytes and back, field by field at fixed
 * offsets, so neither struct padding nor the host's byte order matters. Multi-byte numbers go
 * least significant byte first. The header carries its correlator as plain bytes, which the second
 * pair of functions packs and unpacks.
 */
#include "frmclient/hsproto.h"

#include <cstring>

#include "qv/coding.h"

// Header layout: bop 0, major 4, minor 5, length 6, vport 8, cage 12,
// internal use 13, correlator 14 to 29.
void encode_hs_header(const HsHeader& h, uint8_t out[HS_HEADER_SIZE]) {
    qv::put_le32(out, h.bop);
    out[4] = h.major;
    out[5] = h.minor;
    qv::put_le16(out + 6, h.length);
    qv::put_le32(out + 8, h.vport);
    out[12] = h.cage_id;
    out[13] = h.internal_use;
    std::memcpy(out + 14, h.corr, HS_CORRELATOR_SIZE);
}

HsHeader decode_hs_header(const uint8_t in[HS_HEADER_SIZE]) {
    HsHeader h;
    h.bop = qv::get_le32(in);
    h.major = in[4];
    h.minor = in[5];
    h.length = qv::get_le16(in + 6);
    h.vport = qv::get_le32(in + 8);
    h.cage_id = in[12];
    h.internal_use = in[13];
    std::memcpy(h.corr, in + 14, HS_CORRELATOR_SIZE);
    return h;
}

// Four words at offsets 0, 4, 8 and 12; validate_resp compares these bytes with the echoed ones.
void encode_correlator(const JCorrelator& c, uint8_t out[HS_CORRELATOR_SIZE]) {
    qv::put_le32(out, c.Length);
    qv::put_le32(out + 4, c.Seq_no);
    qv::put_le32(out + 8, c.stamp.tv_sec);
    qv::put_le32(out + 12, c.stamp.tv_usec);
}

JCorrelator decode_correlator(const uint8_t in[HS_CORRELATOR_SIZE]) {
    JCorrelator c;
    c.Length = qv::get_le32(in);
    c.Seq_no = qv::get_le32(in + 4);
    c.stamp.tv_sec = qv::get_le32(in + 8);
    c.stamp.tv_usec = qv::get_le32(in + 12);
    return c;
}
