// The protocol between the hub and its resource managers: stream messages
// of packets on one UNIX stream connection per manager, the announcement a
// manager sends on the hub's "rmsrv" socket, the notifications both sides
// send and the headers of command and response packets.
//
// Everything on this wire is little-endian and 32-bit: the structures below
// are images of the records (fixed-width fields in wire order, no padding,
// sizes asserted) and are read and written only through the coders of
// qv/coding.h at explicit offsets, never by casting a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv/coding.h"

namespace mcrm {

// ---- stream header ----------------------------------------------------------

constexpr uint8_t kStreamVersion = 1;
constexpr uint8_t kOrderLittle = 2;
constexpr uint8_t kProtoRm = 2;

struct StreamHeader {
    uint32_t length;  // header and every packet
    uint8_t version;  // kStreamVersion
    uint8_t order;    // 1 big-endian, 2 little-endian
    uint8_t proto;    // kProtoRm
    uint8_t zero7;
    uint32_t count;  // packets
    uint32_t zero12;
};
static_assert(sizeof(StreamHeader) == 16);

struct PacketOffset {
    uint32_t offset;  // from the start of the stream message
    uint32_t zero;
};
static_assert(sizeof(PacketOffset) == 8);

constexpr uint32_t kStreamHeader = sizeof(StreamHeader);
constexpr uint64_t stream_header_len(uint64_t packets) {
    return kStreamHeader + packets * sizeof(PacketOffset);
}

// Offsets inside the stream header.
constexpr uint32_t kStreamLength = 0;
constexpr uint32_t kStreamVersionAt = 4;
constexpr uint32_t kStreamOrderAt = 5;
constexpr uint32_t kStreamProtoAt = 6;
constexpr uint32_t kStreamCount = 8;
constexpr uint32_t kStreamOffsets = 16;

// Writes the header of `count` packets of a message `total` bytes long;
// the offsets are written by the caller (put_packet_offset).
inline void put_stream_header(uint8_t* p, uint32_t total, uint32_t count) {
    qv::put_le32(p + kStreamLength, total);
    p[kStreamVersionAt] = kStreamVersion;
    p[kStreamOrderAt] = kOrderLittle;
    p[kStreamProtoAt] = kProtoRm;
    p[7] = 0;
    qv::put_le32(p + kStreamCount, count);
    qv::put_le32(p + 12, 0);
}
inline void put_packet_offset(uint8_t* p, uint32_t index, uint32_t offset) {
    qv::put_le32(p + kStreamOffsets + 8 * index, offset);
    qv::put_le32(p + kStreamOffsets + 8 * index + 4, 0);
}

// ---- packets ----------------------------------------------------------------

// Word 0 of every packet: the kind in bits 24-31, the length (word 0
// included) in bits 0-23.
enum PacketKind : uint8_t {
    kKindNotification = 1,
    kKindCommand = 2,
    kKindResponse = 3,
};
constexpr uint32_t kMaxPacketLen = 0x00ffffff;
constexpr uint32_t packet_word(uint8_t kind, uint32_t length) {
    return (uint32_t{kind} << 24) | (length & kMaxPacketLen);
}
constexpr uint8_t packet_kind(uint32_t word) { return static_cast<uint8_t>(word >> 24); }
constexpr uint32_t packet_len(uint32_t word) { return word & kMaxPacketLen; }

// The 12-byte target of a notification (at packet byte 8) and of a
// command or response entry.
enum TargetType : uint16_t {
    kTargetRm = 0,
    kTargetRmcp = 1,  // commands: the resource manager's control point
    kTargetClass = 2,
    kTargetResource = 3,
};

struct NotificationHead {
    uint32_t word;  // packet_word(kKindNotification, length)
    uint16_t code;
    uint16_t zero6;
    uint16_t target_type;  // TargetType
    uint16_t zero10;
    uint16_t class_id;
    uint16_t zero14;
    uint32_t rcp_index;  // target type 3
};
static_assert(sizeof(NotificationHead) == 20);

constexpr uint32_t kNotifyCode = offsetof(NotificationHead, code);
constexpr uint32_t kNotifyTarget = offsetof(NotificationHead, target_type);
constexpr uint32_t kNotifyClass = offsetof(NotificationHead, class_id);
constexpr uint32_t kNotifyRcp = offsetof(NotificationHead, rcp_index);
constexpr uint32_t kNotifyBody = sizeof(NotificationHead);

// Notification codes: the hub's, then the resource manager's.
enum NotifyCode : uint16_t {
    kNtfClientId = 0x1001,
    kNtfShmSegId = 0x1002,
    kNtfError = 0x1003,
    kNtfRecoveryComplete = 0x1006,
    kNtfRmId = 0x2001,  // the announcement
    kNtfShmSeg = 0x2002,
    kNtfRsrcsUndefined = 0x2003,
    kNtfPattrModified = 0x2004,
    kNtfDattrModified = 0x2005,
    kNtfNewCoordinator = 0x2006,
    kNtfMessage = 0x2007,
    kNtfMatchSetChanged = 0x2008,
    kNtfShmSegExhausted = 0x2009,
    kNtfRsrcMoved = 0x200a,
};

// A resource handle on the wire: 20 bytes; its class is the low 13 bits of
// the first 16-bit word.
constexpr uint32_t kHandleLen = 20;
inline uint16_t handle_class(const uint8_t* handle) { return qv::get_le16(handle) & 0x1fff; }

// Bodies of the resource manager's notifications (offsets from the packet).
constexpr uint32_t kShmSegLen = 24;  // i32 segment id at 20, -1 none
constexpr uint32_t kShmSegId = 20;
constexpr uint32_t kUndefCount = 20;  // u32 count, handles from 24
constexpr uint32_t kUndefHandles = 24;
constexpr uint32_t kAttrDataArea = 20;  // 0x2004/0x2005: data-area offset at 20,
constexpr uint32_t kAttrCount = 28;     // count at 28, 16-byte entries from 32
constexpr uint32_t kAttrEntries = 32;
constexpr uint32_t kAttrEntryLen = 16;
constexpr uint32_t kMatchHandle = 20;  // 0x2008: handle at 20, count at 40,
constexpr uint32_t kMatchCount = 40;   // 12-byte entries from 48
constexpr uint32_t kMatchEntries = 48;
constexpr uint32_t kMatchEntryLen = 12;
constexpr uint32_t kMovedHandle = 20;  // 0x200a: handle at 20, node id at 40
constexpr uint32_t kMovedNode = 40;
constexpr uint32_t kMovedLen = 48;

// ---- the announcement ---------------------------------------------------------

// One stream message of one packet: header 24 bytes, the 28-byte
// identification packet at 24 with the manager's id at packet byte 20.
constexpr uint32_t kAnnounceLen = 52;
constexpr uint32_t kAnnouncePacket = 24;
constexpr uint32_t kAnnouncePacketLen = 28;
constexpr uint32_t kAnnounceRmId = 20;

// ---- the hub's notifications ------------------------------------------------

constexpr uint32_t kClientIdLen = 24;  // client ID 1 at +20
constexpr uint32_t kShmSegIdLen = 24;  // segment id at +20
constexpr uint32_t kErrorLen = 76;     // kind at +20, record offset 32 at +24
constexpr uint32_t kRecoveryLen = 20;  // class id at +12
constexpr uint32_t kErrorKind = 20;
constexpr uint32_t kErrorRecordAt = 24;
constexpr uint32_t kErrorRecord = 32;

enum ErrorKind : uint32_t {
    kErrProtocol = 1,
    kErrClusterStatus = 2,  // value: the domain-state bits + 0x1000
};

// An error record as the resource manager library writes and reads it
// (offsets from the packet start, -1 none); arguments of 12 bytes follow
// from record byte 32.
struct ErrorRecord {
    uint32_t error_id;
    int32_t ffdc_id;
    int32_t catalogue;
    uint32_t msg_set;
    uint32_t msg_number;
    int32_t default_msg;
    uint16_t arg_count;
    uint16_t zero26;
    uint32_t zero28;
};
static_assert(sizeof(ErrorRecord) == 32);
static_assert(kErrorRecord + sizeof(ErrorRecord) <= kErrorLen);

inline void put_notification_head(uint8_t* p, uint16_t code, uint32_t length, uint16_t target,
                                  uint16_t class_id) {
    qv::put_le32(p, packet_word(kKindNotification, length));
    qv::put_le16(p + kNotifyCode, code);
    qv::put_le16(p + 6, 0);
    qv::put_le16(p + kNotifyTarget, target);
    qv::put_le16(p + 10, 0);
    qv::put_le16(p + kNotifyClass, class_id);
    qv::put_le16(p + 14, 0);
    qv::put_le32(p + kNotifyRcp, 0);
}

// The hub's notifications, each in a zeroed buffer of its length.
inline void put_client_id(uint8_t* p) {
    put_notification_head(p, kNtfClientId, kClientIdLen, 0, 0);
    qv::put_le16(p + 20, 1);
    qv::put_le16(p + 22, 0);
}
inline void put_shmseg_id(uint8_t* p, int32_t segment) {
    put_notification_head(p, kNtfShmSegId, kShmSegIdLen, 0, 0);
    qv::put_le32(p + 20, static_cast<uint32_t>(segment));
}
inline void put_error(uint8_t* p, uint32_t kind, uint32_t value) {
    put_notification_head(p, kNtfError, kErrorLen, 1, 0);
    qv::put_le32(p + kErrorKind, kind);
    qv::put_le32(p + kErrorRecordAt, kErrorRecord);
    qv::put_le32(p + 28, 0);
    uint8_t* r = p + kErrorRecord;
    qv::put_le32(r + offsetof(ErrorRecord, error_id), value);
    qv::put_le32(r + offsetof(ErrorRecord, ffdc_id), 0xffffffffu);
    qv::put_le32(r + offsetof(ErrorRecord, catalogue), 0xffffffffu);
    qv::put_le32(r + offsetof(ErrorRecord, msg_set), 0);
    qv::put_le32(r + offsetof(ErrorRecord, msg_number), 0);
    qv::put_le32(r + offsetof(ErrorRecord, default_msg), 0xffffffffu);
    qv::put_le16(r + offsetof(ErrorRecord, arg_count), 0);
}
inline void put_recovery_complete(uint8_t* p, uint16_t class_id) {
    put_notification_head(p, kNtfRecoveryComplete, kRecoveryLen, 2, 0);
    qv::put_le32(p + 12, class_id);
    qv::put_le32(p + 16, 0);
}

// ---- command packets ------------------------------------------------------------

struct CommandHead {
    uint32_t word;  // packet_word(kKindCommand, length)
    uint32_t command_id;
    uint32_t zero8;
    uint32_t zero12;
    uint32_t target_count;
    uint32_t command_count;
    uint32_t zero24;
    uint32_t locale_len;
    int32_t minus_one;
    uint32_t zero36;
    uint32_t locale_at;
    uint32_t zero44;
    uint32_t targets_at;
    uint32_t zero52;
    // then per command {u32 offset, u32 0}
};
static_assert(sizeof(CommandHead) == 56);

struct CommandTarget {
    uint16_t type;
    uint16_t command;
    uint16_t class_id;
    uint16_t position;
    uint32_t rcp_index;
};
static_assert(sizeof(CommandTarget) == 12);

constexpr uint16_t kCmdBindRccp = 0x4002;

// The bind-class-control-points command of k classes: its body length B
// (14 + 2k bytes padded to a multiple of 8) and the packet length for a
// locale block of `locale_len` bytes.
constexpr uint32_t bind_body_len(uint32_t k) { return (2 * k + 21) / 8 * 8; }
constexpr uint32_t bind_packet_len(uint32_t locale_len, uint32_t k) {
    return 64 + locale_len + 16 + bind_body_len(k);
}

// ---- response packets -------------------------------------------------------------

struct ResponseHead {
    uint32_t word;  // packet_word(kKindResponse, length)
    uint16_t code;
    uint16_t flags;  // 1 last for its target, 2 redirected
    uint32_t word8;  // copied from the command packet (the command id)
    uint32_t word12;
    uint32_t command_index;
    CommandTarget target;
    uint64_t node_id;  // a redirected response
};
static_assert(sizeof(ResponseHead) == 40);

// ---- answers whose bodies the manager library builds ---------------------------------
//
// The forms below are what the manager library writes and the hub reads;
// both sides take their offsets from here.  The hub sends the ACL commands
// (0x4019-0x401c) to no manager and reads no answer of theirs; the get-ACL
// layout is kept so that the two sides still agree on it.

// Get persistent attributes (0x4013) and invoke action (0x4011): the
// data area holding the values' pointed-to parts, then `count` entries
// from byte 56.
struct ListAnswerHead {
    ResponseHead head;
    uint32_t data_at;  // from the packet start, -1 none
    uint32_t data_len;
    uint32_t count;
    uint32_t zero52;
};
static_assert(sizeof(ListAnswerHead) == 56);

// One attribute value of a get-attributes answer.
struct AttrValueEntry {
    uint32_t attr_id;
    uint32_t type;
    uint64_t value;     // a pointer type: an offset into the data area
    uint32_t error_at;  // its error record, -1 none
    uint32_t zero20;
};
static_assert(sizeof(AttrValueEntry) == 24);
static_assert(offsetof(AttrValueEntry, error_at) == 16);

// One result of an invoke-action answer: the response word, then either
// the structured-data result (type 11, its offset as the value) with no
// error record, or the error record with no result.
struct ActionResultEntry {
    uint32_t word;
    uint32_t zero4;
    uint32_t type;
    uint32_t zero12;
    uint64_t value;
    uint32_t error_at;
    uint32_t zero28;
};
static_assert(sizeof(ActionResultEntry) == 32);
static_assert(offsetof(ActionResultEntry, type) == 8 && offsetof(ActionResultEntry, value) == 16 &&
              offsetof(ActionResultEntry, error_at) == 24);
constexpr uint32_t kActionResultType = 11;  // structured data

// Get ACL (0x4019, 0x401b): one value after the error record's offset.
struct GetAclAnswer {
    ResponseHead head;
    uint32_t error_at;
    uint32_t zero44;
    uint32_t data_at;
    uint32_t data_len;
    uint32_t type;
    uint32_t zero60;
    uint64_t value;
};
static_assert(sizeof(GetAclAnswer) == 72);
static_assert(offsetof(GetAclAnswer, error_at) == 40 && offsetof(GetAclAnswer, type) == 56 &&
              offsetof(GetAclAnswer, value) == 64);

}  // namespace mcrm
