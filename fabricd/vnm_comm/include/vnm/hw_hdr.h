// The 30-byte packet header of the hardware-server protocol.  In memory it is
// an ordinary struct; on the wire its fields follow each other without gaps,
// least significant byte first, so it crosses the wire only through
// encode/decode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv/coding.h"
#include "qv/locid.h"

constexpr size_t HW_HDR_SIZE = 30;
constexpr uint32_t HW_HDR_START = 0xABABABABu;

struct HW_HDR {
    uint32_t start = HW_HDR_START;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t length = 0;  // payload bytes after the header
    uint32_t vport = 0;
    uint8_t cageid = 0;
    uint8_t reserved1 = 0;
    // Bytes 14 to 29 are the correlator that the hardware server echoes.
    uint32_t seqnum = 0;
    loc_id_t loc{};
    uint32_t ip = 0;  // IPv4 address as a number, first octet most significant
    uint8_t msgtype = 0;
    uint8_t id = 0;  // requester queue id
    uint8_t user1 = 0;
    uint8_t user2 = 0;

    void encode(uint8_t out[HW_HDR_SIZE]) const;
    static HW_HDR decode(const uint8_t in[HW_HDR_SIZE]);
};

// Wire offsets of the header fields.
namespace hw_hdr_offset {
constexpr size_t start = 0, major = 4, minor = 5, length = 6, vport = 8, cageid = 12,
                 reserved1 = 13, seqnum = 14, loc = 18, ip = 22, msgtype = 26, id = 27, user1 = 28,
                 user2 = 29;
static_assert(user2 + 1 == HW_HDR_SIZE, "the header is 30 bytes");
}  // namespace hw_hdr_offset

// Little-endian access to packet bytes.
using qv::get_le16;
using qv::get_le32;
using qv::put_le16;
using qv::put_le32;
