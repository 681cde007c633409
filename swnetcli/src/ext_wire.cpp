#include "ext_wire.h"

#include "qv/coding.h"

namespace swnet {

namespace {

using qv::get_le16;
using qv::get_le32;
using qv::put_le16;
using qv::put_le32;

// Offsets of the message fields, then of the hardware-server header's.
constexpr size_t MSGSTART = 0, MSGOPCODE = 4, MSGSTATE = 6, TID = 8, TSEQ = 12, TNUM = 14,
                 CLIENTFD = 16, USER1 = 20, RETRY = 24, BUSYTRY = 26, LIFE_SEC = 28, LIFE_USEC = 32,
                 RETURNCODE = 36, HW = 40;
constexpr size_t HW_START = HW, HW_MAJOR = HW + 4, HW_MINOR = HW + 5, HW_CAGEID = HW + 12,
                 HW_RESERVED1 = HW + 13, HW_SEQNUM = HW + 14, HW_IP = HW + 22;
static_assert(offset::length == HW + 6 && offset::vport == HW + 8 && offset::loc == HW + 18 &&
              offset::msgtype == HW + 26 && offset::user2 + 1 == HEADER_SIZE);
static_assert(HEADER_SIZE + PAYLOAD_SIZE == 1518, "the transfer buffer is 1518 bytes");

}  // namespace

void Header::encode(uint8_t out[HEADER_SIZE]) const {
    put_le32(out + MSGSTART, msgstart);
    put_le16(out + MSGOPCODE, msgopcode);
    put_le16(out + MSGSTATE, msgstate);
    put_le32(out + TID, tid);
    put_le16(out + TSEQ, tseq);
    put_le16(out + TNUM, tnum);
    put_le32(out + CLIENTFD, static_cast<uint32_t>(clientfd));
    put_le32(out + USER1, user1);
    put_le16(out + RETRY, retry);
    put_le16(out + BUSYTRY, busytry);
    put_le32(out + LIFE_SEC, static_cast<uint32_t>(life_sec));
    put_le32(out + LIFE_USEC, static_cast<uint32_t>(life_usec));
    put_le32(out + RETURNCODE, static_cast<uint32_t>(returncode));
    put_le32(out + HW_START, hw.start);
    out[HW_MAJOR] = hw.major;
    out[HW_MINOR] = hw.minor;
    put_le16(out + offset::length, hw.length);
    put_le32(out + offset::vport, hw.vport);
    out[HW_CAGEID] = hw.cageid;
    out[HW_RESERVED1] = hw.reserved1;
    put_le32(out + HW_SEQNUM, hw.seqnum);
    put_le32(out + offset::loc, hw.loc);
    put_le32(out + HW_IP, hw.ip);
    out[offset::msgtype] = hw.msgtype;
    out[offset::id] = hw.id;
    out[offset::user1] = hw.user1;
    out[offset::user2] = hw.user2;
}

Header Header::decode(const uint8_t in[HEADER_SIZE]) {
    Header h;
    h.msgstart = get_le32(in + MSGSTART);
    h.msgopcode = get_le16(in + MSGOPCODE);
    h.msgstate = get_le16(in + MSGSTATE);
    h.tid = get_le32(in + TID);
    h.tseq = get_le16(in + TSEQ);
    h.tnum = get_le16(in + TNUM);
    h.clientfd = static_cast<int32_t>(get_le32(in + CLIENTFD));
    h.user1 = get_le32(in + USER1);
    h.retry = get_le16(in + RETRY);
    h.busytry = get_le16(in + BUSYTRY);
    h.life_sec = static_cast<int32_t>(get_le32(in + LIFE_SEC));
    h.life_usec = static_cast<int32_t>(get_le32(in + LIFE_USEC));
    h.returncode = static_cast<int32_t>(get_le32(in + RETURNCODE));
    h.hw.start = get_le32(in + HW_START);
    h.hw.major = in[HW_MAJOR];
    h.hw.minor = in[HW_MINOR];
    h.hw.length = get_le16(in + offset::length);
    h.hw.vport = get_le32(in + offset::vport);
    h.hw.cageid = in[HW_CAGEID];
    h.hw.reserved1 = in[HW_RESERVED1];
    h.hw.seqnum = get_le32(in + HW_SEQNUM);
    h.hw.loc = get_le32(in + offset::loc);
    h.hw.ip = get_le32(in + HW_IP);
    h.hw.msgtype = in[offset::msgtype];
    h.hw.id = in[offset::id];
    h.hw.user1 = in[offset::user1];
    h.hw.user2 = in[offset::user2];
    return h;
}

DeviceRecord DeviceRecord::decode(const uint8_t* in) {
    DeviceRecord r;
    r.dev_id = loc_id_t::from_u32(get_le32(in));
    r.pid = get_le32(in + 4);
    r.status = get_le32(in + 8);
    r.dev_errbits = get_le32(in + 12);
    return r;
}

LinkRecord LinkRecord::decode(const uint8_t* in) {
    LinkRecord r;
    r.lnk_id = loc_id_t::from_u32(get_le32(in));
    r.port = get_le32(in + 4);
    r.neighbor_id = loc_id_t::from_u32(get_le32(in + 8));
    r.neighbor_port = get_le32(in + 12);
    r.riser = in[16];  // 17-19 are fill
    r.status = get_le32(in + 20);
    r.link_errbits = get_le32(in + 24);
    return r;
}

NetworkRecord NetworkRecord::decode(const uint8_t* in) {
    NetworkRecord r;
    r.network = get_le32(in);
    r.num_planes = get_le32(in + 4);
    r.plane_id = get_le32(in + 8);
    r.num_ISBs = get_le32(in + 12);
    r.num_NSBs = get_le32(in + 16);
    r.num_endpoints = get_le32(in + 20);
    return r;
}

HsRegisterItem HsRegisterItem::decode(const uint8_t* in) {
    HsRegisterItem r;
    r.ip = get_le32(in);
    r.sec = static_cast<int32_t>(get_le32(in + 4));
    r.usec = static_cast<int32_t>(get_le32(in + 8));
    return r;
}

}  // namespace swnet
