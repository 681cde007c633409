// The messages of the group "Zyb.ReroruVO": a request code and a payload of
// any length, cut into segments of at most 1960 data bytes behind a 20-byte
// header, the first starting an n-phase protocol and each further one the
// provider message of the originator's continue vote; and the group state
// value, the packed configuration version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "grpsvc/du_di.h"

// A segment as it travels in a provider message:
//   0  u16 flags    bit 0: the sender is little-endian; other bits 0
//   2  u16 reserved 0
//   4  u32 request  GroupMessageRequest
//   8  i32 totalLen bytes of the whole payload
//  12  i32 startPos offset of this segment's first data byte
//  16  i32 endPos   offset of its last data byte (-1: empty payload)
//  20  data         payload bytes startPos .. endPos
// Header fields are in the sender's byte order.
inline constexpr int kSegmentHeader = 20;
inline constexpr int kSegmentData = 1960;
inline constexpr int kSegmentSize = kSegmentHeader + kSegmentData;
// A payload above this is no configuration message: the segment is dropped.
inline constexpr int32_t kMaxGroupMessage = 16 * 1024 * 1024;
// Time limit of every message protocol, seconds.
inline constexpr uint16_t kMessageTimeLimit = 180;

struct groupMessage_send_t {
    uint8_t bytes[kSegmentSize];
};
static_assert(sizeof(groupMessage_send_t) == 1980, "the sender's segment buffer is 1980 bytes");

enum GroupMessageRequest : uint32_t {
    StopDomainRequest = 0,
    RemoveDomainRequest = 1,
    UpdateConfigRequest_WithTopology = 2,
    UpdateConfigRequest_NoTopology = 3,
    StopNodeRequest = 4,
    RemoveNodeRequest = 5,
    StopDomainRequest_Force = 6,
    RemoveDomainRequest_Force = 7,
    StopNodeRequest_Force = 8,
    InformOpQuorumState = 9,
    InformNodeStateChange = 10
};

// A segment's header read in the receiver's order.
struct SegmentHeader {
    bool senderLittleEndian = false;
    uint16_t flags = 0;
    uint32_t request = 0;
    int32_t totalLen = 0;
    int32_t startPos = 0;
    int32_t endPos = 0;
};

// The message being received by a provider.
struct groupMessage_receive_t {
    uint16_t flags = 0;
    uint32_t request = 0;
    int32_t totalLen = 0;
    int32_t endPos = -1;
    uint8_t* data = nullptr;  // totalLen bytes; none when totalLen is 0 or less
};

// 1 on a little-endian host, else 0.
int getLocalEndian();
// Clears flags and reserved bytes and sets bit 0 to the host's order.
void prepare_group_message_flag(groupMessage_send_t* segment);
// Writes request, totalLen, startPos and endPos in the host's order.
void setSegmentHeader(groupMessage_send_t* segment, uint32_t request, int32_t totalLen,
                      int32_t startPos, int32_t endPos);
// The header of a message of `length` bytes; false when it is shorter than
// the header.  Fields of a sender of the other byte order are swapped.
bool readSegmentHeader(const void* message, int length, SegmentHeader* out);

// A new receive buffer for the first segment of a message (of its totalLen
// bytes); none when its header is unusable (traced).
groupMessage_receive_t* allocateMessageBuffer(const du_di_provider_message_t* segment);
// Adds the segment to the buffer: 0 when it was taken, 1 when the message is
// to be dropped (a position outside the payload, a segment that does not
// continue the one before, data the segment does not carry; traced).
int accumulateMessage(groupMessage_receive_t* buffer, const du_di_provider_message_t* segment);
void freeMessageBuffer(groupMessage_receive_t* buffer);

// The group state value: the configuration version as 8 big-endian bytes.
void packState(uint64_t value, char* buffer, int* length);
// -1 (value 0) for fewer than 8 bytes; 1 for exactly 8 (bytes 0-7); for more,
// the format word (bytes 0-3, big-endian): formats 1 and 2 take bytes 4-11,
// any other format 0.
int unpackState(const char* buffer, int length, uint64_t* value);

// The request's name, "Unknown message request [N]" for another code.
const char* msg_request_name(uint32_t request);
