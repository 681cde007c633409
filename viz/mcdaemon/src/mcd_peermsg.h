// Peer messages: the 48-byte fragment header, the four kinds (command,
// response, select-and-monitor response, reject), how each is cut into
// fragments, and the byte-order conversion and bounds check of a message
// that arrived.  Every field travels in the sender's byte order; the
// receiver converts when its order differs, and checks every count and
// offset against the length it has before it swaps or reads through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Header byte 1: the sender's byte order.
constexpr uint8_t kOrderBig = 1;
constexpr uint8_t kOrderLittle = 2;
constexpr uint8_t kLocalOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? kOrderLittle : kOrderBig;

enum PeerKind : uint8_t {
    PEER_COMMAND = 1,
    PEER_RESPONSE = 2,
    PEER_SAMI_RESPONSE = 3,
    PEER_REJECT = 4,
};

constexpr uint32_t kPeerHeaderSize = 48;
constexpr uint32_t kPeerFragData = 4024;  // data, entries or handles per fragment
constexpr uint32_t kPeerFragMax = kPeerHeaderSize + kPeerFragData;  // 4072
constexpr uint32_t kRhEntrySize = 24;
constexpr uint32_t kRhEntriesPerFrag = 167;
constexpr uint32_t kHandleSize = 20;
constexpr uint32_t kSamiHandlesPerFrag = 200;
constexpr uint32_t kSamiBodySize = 24;
constexpr uint32_t kSamiTextMax = 4000;
constexpr uint32_t kRejectSize = 64;
constexpr uint32_t kRespPrefix = 8;
constexpr uint32_t kRespTrailer = 24;
constexpr uint32_t kCmdSectionSize = 32;
// The most fragments a message may claim (about 64 MiB of data): a peer
// cannot make the hub hold more for one message.
constexpr uint32_t kPeerMaxFrags = 16384;

// The fragment header as it lies in the fragment (natural alignment gives
// the wire offsets; the asserts hold them).
struct PeerHdr {
    uint8_t one;    // 1
    uint8_t order;  // kOrderBig or kOrderLittle
    uint8_t one2;   // 1
    uint8_t kind;
    uint32_t msg_number;
    uint64_t incarnation;
    uint32_t msg_index;
    uint16_t frag_number;
    uint16_t frag_count;
    uint32_t data_len;
    uint16_t rh_offset;
    uint16_t rh_count;
    uint16_t refresh;
    uint8_t zero[14];
};
static_assert(sizeof(PeerHdr) == kPeerHeaderSize);
static_assert(offsetof(PeerHdr, msg_number) == 4 && offsetof(PeerHdr, incarnation) == 8);
static_assert(offsetof(PeerHdr, msg_index) == 16 && offsetof(PeerHdr, frag_number) == 20);
static_assert(offsetof(PeerHdr, frag_count) == 22 && offsetof(PeerHdr, data_len) == 24);
static_assert(offsetof(PeerHdr, rh_offset) == 28 && offsetof(PeerHdr, rh_count) == 30);
static_assert(offsetof(PeerHdr, refresh) == 32 && offsetof(PeerHdr, zero) == 34);

// Kind 1's command section, kind 3's body and kind 4's body.
struct PeerCmdSection {
    uint16_t class_id;
    uint16_t flags;
    uint8_t kind;
    uint8_t version;
    uint16_t length;  // 32
    uint32_t cmd_count;
    uint32_t len_words;  // 4
    uint32_t locale_len;
    uint32_t identity_len;
    uint32_t rows_len;
    uint32_t body_len;
};
static_assert(sizeof(PeerCmdSection) == kCmdSectionSize);
static_assert(offsetof(PeerCmdSection, cmd_count) == 8 && offsetof(PeerCmdSection, body_len) == 28);

struct PeerSamiBody {
    uint32_t error_kind;
    uint32_t index;
    uint32_t number;
    uint32_t action;
    uint32_t words[2];  // two words of the sender's, swapped one by one
};
static_assert(sizeof(PeerSamiBody) == kSamiBodySize);

struct PeerRejectBody {
    uint32_t one;
    uint32_t index;
    uint32_t number;
    uint16_t class_id;
    uint8_t kind;
    uint8_t zero;
};
static_assert(sizeof(PeerRejectBody) == 16 && offsetof(PeerRejectBody, kind) == 14);

struct PeerRespTrailer {
    uint32_t index;
    uint32_t number;
    uint32_t position;
    uint16_t flags;  // 0x1 last, 0x2 redirect
    uint16_t zero;
    uint64_t spare;
};
static_assert(sizeof(PeerRespTrailer) == kRespTrailer && offsetof(PeerRespTrailer, spare) == 16);

using PeerFrag = std::vector<uint8_t>;

// What every fragment of one message shares (the builders fill the rest).
struct PeerMsgId {
    uint8_t kind;
    uint32_t msg_number;
    uint64_t incarnation;
    uint32_t msg_index;
    uint16_t refresh;
};

// A command: its data (section, locale, identity, rows, body) cut at 4024
// bytes; handle entries after the data of the last fragment when its data
// length is a multiple of 8 and they fit, else in fragments of their own
// (at most 167 each).
std::vector<PeerFrag> peer_build_command(const PeerMsgId& id, const uint8_t* data, size_t len,
                                         const uint8_t* entries, uint32_t entry_count);
// Responses: each behind its 8-byte prefix; a response may go on in the
// next fragment, a prefix never is split (7 or fewer bytes free closes the
// fragment).
std::vector<PeerFrag> peer_build_responses(const PeerMsgId& id,
                                           const std::vector<std::vector<uint8_t>>& responses);
// A select-and-monitor response: the body, then the handles (200 a
// fragment) or, with none, the text (at most 4000 bytes with its NUL).
std::vector<PeerFrag> peer_build_sami(const PeerMsgId& id, const PeerSamiBody& body,
                                      const uint8_t* handles, uint32_t handle_count,
                                      const char* text);
// A reject: one fragment of 64 bytes.
PeerFrag peer_build_reject(const PeerMsgId& id, uint32_t index, uint32_t number, uint16_t class_id,
                           uint8_t cmd_kind);

// The header of a fragment in this machine's order (a copy).
PeerHdr peer_header(const uint8_t* frag);

// ---- conversion and checks -------------------------------------------------------------

enum PeerCnvResult : int {
    CNV_OK = 0,
    CNV_UNCONVERTIBLE = 9,  // a command code, kind or value type without a converter
    CNV_BOUNDS = 10,        // a count or offset beyond its part
    CNV_BAD_ORDER = 15,     // byte-order code neither 1 nor 2
};

// 15 when the byte-order code (its low two bits) is neither 1 nor 2; else 0
// with *swap true when the sender's order differs from this machine's.
int qv_peer_cnv_required(const uint8_t* frag, bool* swap);
// Converts (when `swap`) and checks one fragment's header against the
// fragment's length: its kind 1-4, its number within its count, its data
// and entries inside it.  CNV_OK or CNV_BOUNDS; an unknown kind is
// CNV_UNCONVERTIBLE.
int qv_convert_peer_pmh(uint8_t* frag, uint32_t len, bool swap);

// A reassembled message: the first fragment's header, the data of all its
// fragments in order, then kind 1's handle entries or kind 3's handles and
// its text.
struct PeerMessage {
    PeerHdr hdr{};
    std::vector<uint8_t> data;
    std::vector<uint8_t> handles;  // kind 1: 24-byte entries; kind 3: 20-byte handles
    uint32_t handle_count = 0;
    std::string text;  // kind 3 without handles
    bool swap = false;
};
// Gathers the fragments (headers already checked) into one message; the
// fragments of kind 3 and 4 must keep to their layouts.  CNV_OK or
// CNV_BOUNDS.
int peer_gather(const std::vector<const uint8_t*>& frags, const std::vector<uint32_t>& lens,
                PeerMessage* out);
// Converts (when out.swap) and checks every part of a gathered message.
// CNV_OK, CNV_BOUNDS, or CNV_UNCONVERTIBLE (a command that cannot be
// converted: the message is rejected).
int peer_convert_message(PeerMessage* msg);

// The part converters, each over `len` bytes at `p`: CNV_OK, CNV_BOUNDS or
// CNV_UNCONVERTIBLE.  With swap false they only check.
int qv_convert_peer_commands(uint8_t* p, uint32_t len, uint8_t cmd_kind, bool swap);
int convert_peer_value(uint8_t* cmd, uint32_t cmd_len, uint32_t value_off, uint32_t type,
                       uint32_t base_off, bool swap);
