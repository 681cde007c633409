/*
 * Converts the transfer header between the fields in memory and a fixed byte layout of HW_HDR_SIZE
 * bytes. Both directions take the positions from hw_hdr_offset and treat the multi-byte fields as
 * little-endian, so neither struct padding nor the host's byte order reaches the wire. A field
 * changed in one direction has to change in the other.
 */
#include "vnm/hw_hdr.h"

void HW_HDR::encode(uint8_t out[HW_HDR_SIZE]) const {
    namespace o = hw_hdr_offset;
    put_le32(out + o::start, start);
    out[o::major] = major;
    out[o::minor] = minor;
    put_le16(out + o::length, length);
    put_le32(out + o::vport, vport);
    out[o::cageid] = cageid;
    out[o::reserved1] = reserved1;
    put_le32(out + o::seqnum, seqnum);
    put_le32(out + o::loc, loc.to_u32());
    put_le32(out + o::ip, ip);
    out[o::msgtype] = msgtype;
    out[o::id] = id;
    out[o::user1] = user1;
    out[o::user2] = user2;
}

// Nothing is checked here: the caller supplies HW_HDR_SIZE readable bytes, and start and length
// come back as received.
HW_HDR HW_HDR::decode(const uint8_t in[HW_HDR_SIZE]) {
    namespace o = hw_hdr_offset;
    HW_HDR h;
    h.start = get_le32(in + o::start);
    h.major = in[o::major];
    h.minor = in[o::minor];
    h.length = get_le16(in + o::length);
    h.vport = get_le32(in + o::vport);
    h.cageid = in[o::cageid];
    h.reserved1 = in[o::reserved1];
    h.seqnum = get_le32(in + o::seqnum);
    h.loc = loc_id_t::from_u32(get_le32(in + o::loc));
    h.ip = get_le32(in + o::ip);
    h.msgtype = in[o::msgtype];
    h.id = in[o::id];
    h.user1 = in[o::user1];
    h.user2 = in[o::user2];
    return h;
}
