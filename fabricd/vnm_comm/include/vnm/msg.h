// Base of every switch-manager message: the fields that the queues, the
// transfer layer and the logs read, and the hardware-server header.  A
// message is a heap object owned by whoever holds it; derived classes add a
// typed packet area behind these fields.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "vnm/hw_hdr.h"
#include "vnm/msgtypes.h"

enum MSGSTATE : int16_t {
    MSG_INTERNAL = 0,
    MSG_REQUEST = 1,
    MSG_REPLY = 2,
    MSG_TRAN = 3,
    MSG_COMMIT = 4,
    MSG_ABORT = 5,
    MSG_REQBUSY = 16,
    MSG_TRANBUSY = 32,
};

// Return codes of a message (MSG::GetRet).
enum MSG_RC : int {
    RC_GOOD = 0,
    RC_HS_ERROR = 1,      // refused by the hardware server
    RC_TIMEOUT = 2,       // lifetime ended without a reply
    RC_NOT_SNM = 3,       // master-only command on a backup manager
    RC_NO_VPORT = 4,      // no active vport reaches the target
    RC_BPA_ERROR = 6,     // BPA return code not 0
    RC_CSP_ERROR = 7,     // service-processor status not 0
    RC_DCA_ERROR = 8,     // DCA status not 0
    RC_DECODE_ERROR = 9,  // the reply did not supply every expected value
    RC_PARAM_ERROR = 10,  // invalid builder parameters
    RC_ABORTED = 11,      // transaction or remote call aborted
};

constexpr int32_t MSG_START_MARKER = 0x12345678;

// The message head as it appears in trace records and in the transfer
// buffer: the base fields, 70 bytes, host (least significant first) order.
constexpr size_t MSG_HEAD_SIZE = 70;
// Payload bytes a message dump shows at most.
constexpr size_t MSG_DUMP_MAX = 1400;

class MSG {
  public:
    MSG();
    virtual ~MSG() = default;

    // Turns a reply's packet into typed fields (derived classes).
    virtual void Decode() {}
    // The trace dump; no line end at the end.
    virtual void dump(std::ostream& os);

    // The packet area behind the header and its size; the dump never reads
    // more than this.  The base message has none.
    virtual const uint8_t* packet() const { return nullptr; }
    virtual size_t packet_size() const { return 0; }
    uint8_t* packet() { return const_cast<uint8_t*>(static_cast<const MSG*>(this)->packet()); }
    // Puts received payload bytes into the packet area: at most its size is
    // taken, the rest of the area becomes 0.  Returns the bytes taken.
    size_t set_payload(const uint8_t* data, size_t n);
    // Payload bytes a decoder may read: the header's length, bounded by the
    // packet area.
    size_t payload_avail() const { return hw.length < packet_size() ? hw.length : packet_size(); }

    int GetRet() const { return returncode; }
    // Device number of a switch chip in the service processor's masks.
    static unsigned ChipToDev(unsigned chip);
    const char* msgtypestr() const { return msg_type_name(hw.msgtype); }
    const char* msgqidstr() const { return msg_qid_name(hw.id); }

    void encode_head(uint8_t out[MSG_HEAD_SIZE]) const;
    void decode_head(const uint8_t in[MSG_HEAD_SIZE]);

    int32_t msgstart;
    int16_t msgopcode;
    int16_t msgstate;  // a MSGSTATE
    int32_t tid;
    int16_t tseq;
    int16_t tnum;
    int32_t clientfd;
    int32_t user1;
    int16_t retry;
    int16_t busytry;
    timeval life;  // absolute end of the request's lifetime (wall clock)
    int32_t returncode;
    // Another console's reply forwarded by the hardware server: never taken
    // as the answer to one of our own requests (in memory only).
    bool foreign = false;
    // A request for one of a frame's two power assemblies: it goes to the
    // vport its builder set, not to the frame's first (in memory only).
    bool own_vport = false;
    HW_HDR hw;
};

// Gives a class its packet area: `member` is a byte-only wire record.
#define VNM_PACKET_AREA(member)                                                                  \
    const uint8_t* packet() const override { return reinterpret_cast<const uint8_t*>(&member); } \
    size_t packet_size() const override { return sizeof(member); }                               \
    using MSG::packet;

// The 70-byte message head, field by field, least significant byte first;
// shared by MSG and the transfer buffer, which carry the same fields.
namespace msg_head_offset {
constexpr size_t msgstart = 0, msgopcode = 4, msgstate = 6, tid = 8, tseq = 12, tnum = 14,
                 clientfd = 16, user1 = 20, retry = 24, busytry = 26, life_sec = 28, life_usec = 32,
                 returncode = 36, hw = 40;
static_assert(hw + HW_HDR_SIZE == MSG_HEAD_SIZE, "the message head is 70 bytes");
}  // namespace msg_head_offset

template <class Head>
void put_msg_head(const Head& m, uint8_t* out) {
    namespace o = msg_head_offset;
    put_le32(out + o::msgstart, static_cast<uint32_t>(m.msgstart));
    put_le16(out + o::msgopcode, static_cast<uint16_t>(m.msgopcode));
    put_le16(out + o::msgstate, static_cast<uint16_t>(m.msgstate));
    put_le32(out + o::tid, static_cast<uint32_t>(m.tid));
    put_le16(out + o::tseq, static_cast<uint16_t>(m.tseq));
    put_le16(out + o::tnum, static_cast<uint16_t>(m.tnum));
    put_le32(out + o::clientfd, static_cast<uint32_t>(m.clientfd));
    put_le32(out + o::user1, static_cast<uint32_t>(m.user1));
    put_le16(out + o::retry, static_cast<uint16_t>(m.retry));
    put_le16(out + o::busytry, static_cast<uint16_t>(m.busytry));
    put_le32(out + o::life_sec, static_cast<uint32_t>(m.life.tv_sec));
    put_le32(out + o::life_usec, static_cast<uint32_t>(m.life.tv_usec));
    put_le32(out + o::returncode, static_cast<uint32_t>(m.returncode));
    m.hw.encode(out + o::hw);
}

template <class Head>
void get_msg_head(Head& m, const uint8_t* in) {
    namespace o = msg_head_offset;
    m.msgstart = static_cast<int32_t>(get_le32(in + o::msgstart));
    m.msgopcode = static_cast<int16_t>(get_le16(in + o::msgopcode));
    m.msgstate = static_cast<int16_t>(get_le16(in + o::msgstate));
    m.tid = static_cast<int32_t>(get_le32(in + o::tid));
    m.tseq = static_cast<int16_t>(get_le16(in + o::tseq));
    m.tnum = static_cast<int16_t>(get_le16(in + o::tnum));
    m.clientfd = static_cast<int32_t>(get_le32(in + o::clientfd));
    m.user1 = static_cast<int32_t>(get_le32(in + o::user1));
    m.retry = static_cast<int16_t>(get_le16(in + o::retry));
    m.busytry = static_cast<int16_t>(get_le16(in + o::busytry));
    m.life.tv_sec = static_cast<int32_t>(get_le32(in + o::life_sec));
    m.life.tv_usec = static_cast<int32_t>(get_le32(in + o::life_usec));
    m.returncode = static_cast<int32_t>(get_le32(in + o::returncode));
    m.hw = HW_HDR::decode(in + o::hw);
}

// Writes the local time of a seconds value as "hh:mm:ss " (the dumps' form).
void put_time_stamp(std::ostream& os, time_t secs);
