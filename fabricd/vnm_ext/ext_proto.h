// The wire of the external request port (TCP 9293): the 70-byte header, the
// records of the answers and the framing of a connection's byte stream.
// Everything is encoded field by field, least significant byte first, as
// the 32-bit console wrote it; a message object never goes to the wire.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vnm/hw_hdr.h"

namespace ext {

constexpr int PORT_NUMBER = 9293;
constexpr size_t HEAD_SIZE = 70;
constexpr size_t MAX_PAYLOAD = 1448;

// Record sizes of the answers.
constexpr size_t DEVICE_RECORD_SIZE = 16;
constexpr size_t LINK_RECORD_SIZE = 28;
constexpr size_t NETWORK_RECORD_SIZE = 24;
constexpr size_t HSREG_RECORD_SIZE = 12;
constexpr size_t UCODE_RECORD_SIZE = 16;
constexpr size_t POWER_ENV_SIZE = 22;
constexpr size_t RPM_NAME_SIZE = 30;
constexpr size_t LED_NAME_SIZE = 30;
constexpr size_t LED_LIST_SIZE = 116;
constexpr size_t UCODE_LEVEL_MAX = 63;

// Return codes of the port.
constexpr int32_t RC_OK = 0;
constexpr int32_t RC_NOT_FOUND = 51;
constexpr int32_t RC_NOT_READY = 52;
constexpr int32_t RC_TOO_LARGE = 53;  // the table does not fit the 16-bit length
constexpr int32_t RC_BUSY = 54;       // too many microcode changes wait: nothing changed

// The header: the message fields of the transfer buffer, then the
// hardware-server header.
struct Head {
    int32_t msgstart = 0x12345678;
    int16_t msgopcode = 0;
    int16_t msgstate = 0;
    int32_t tid = 0;
    int16_t tseq = 0;
    int16_t tnum = 0;
    int32_t clientfd = -1;
    int32_t user1 = 0;
    int16_t retry = 0;
    int16_t busytry = 0;
    timeval life{};
    int32_t returncode = 0;
    HW_HDR hw;

    void encode(uint8_t out[HEAD_SIZE]) const;
    static Head decode(const uint8_t in[HEAD_SIZE]);
};

// Answer records.
struct DeviceRecord {
    uint32_t dev_id, pid, status, dev_errbits;
    void encode(uint8_t out[DEVICE_RECORD_SIZE]) const;
};
struct LinkRecord {
    uint32_t lnk_id, port, neighbor_id, neighbor_port;
    uint8_t riser;
    uint32_t status, link_errbits;
    void encode(uint8_t out[LINK_RECORD_SIZE]) const;
};
struct NetworkRecord {
    uint32_t network, num_planes, plane_id, num_ISBs, num_NSBs, num_endpoints;
    void encode(uint8_t out[NETWORK_RECORD_SIZE]) const;
};
struct HsRegRecord {
    uint32_t ip, sec, usec;
    void encode(uint8_t out[HSREG_RECORD_SIZE]) const;
};
struct UcodeRecord {
    int32_t frame, cage;
    std::string level;  // the first 8 characters go out, NUL-padded
    void encode(uint8_t out[UCODE_RECORD_SIZE]) const;
};

// A connection's requests, framed out of its byte stream: a header, then
// `length` payload bytes.  Bytes beyond a request begin the next one.
class RequestReader {
  public:
    enum class Step {
        More,      // nothing complete yet
        Complete,  // head() and payload() hold a request
        Oversize,  // the header declares more than the payload buffer holds
    };

    // Where the next bytes go and how many are wanted at most.
    uint8_t* dest();
    size_t want() const;
    // `n` bytes were put at dest().  After Complete the next call of dest()
    // starts a new request.
    Step advance(size_t n);
    // Feeds bytes that are already in memory; stops at the first complete
    // request (Complete, `used` the bytes taken) or at an oversize header.
    Step feed(const uint8_t* p, size_t n, size_t& used);

    bool in_header() const { return state == State::Header; }
    bool idle() const { return state == State::Start; }
    const uint8_t* head_bytes() const { return head; }
    Head head_fields() const { return Head::decode(head); }
    uint16_t declared_length() const { return get_le16(head + 40 + hw_hdr_offset::length); }
    uint8_t msgtype() const { return head[40 + hw_hdr_offset::msgtype]; }
    const uint8_t* payload() const { return body; }
    size_t payload_size() const { return body_len; }
    size_t have() const { return index; }

  private:
    enum class State { Start, Header, Payload };
    State state = State::Start;
    size_t index = 0;
    size_t body_len = 0;
    uint8_t head[HEAD_SIZE] = {};
    uint8_t body[MAX_PAYLOAD] = {};
};

// The microcode change text: "frame,cage[,frame,cage...]|level|", decimal
// numbers, taken exactly to its length.  False for anything else, or a
// level that could leave the microcode directory (only [A-Za-z0-9._-], at
// most 63 characters, no "..").  A board listed again is kept once, where
// it was first listed.
struct UcodeChange {
    std::vector<std::pair<int, int>> boards;
    std::string level;
};
bool parse_ucode_change(const uint8_t* p, size_t n, UcodeChange& out);
bool valid_ucode_level(const std::string& level);

}  // namespace ext
