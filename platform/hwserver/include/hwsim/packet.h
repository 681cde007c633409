// Packets of the hardware server as the simulator reads and writes them.
// Written apart from the switch manager's own codec on purpose: a layout
// error on one side must not be mirrored on the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hwsim {

constexpr size_t kHeaderSize = 30;
constexpr size_t kMaxPayload = 1448;
constexpr uint32_t kStartWord = 0xABABABABu;

// Packet classes (header major).
enum Major : uint8_t {
    kQuery = 0x10,
    kRegistration = 0x20,
    kCspCommand = 0x40,
    kBpaCommand = 0x80,
    kAsync = 0xA0,
    kServerError = 0xB0,
};

// The 30-byte header.  Multi-byte fields are least significant byte first;
// the 16 correlator bytes are returned to the requester unchanged.
struct Header {
    uint32_t start = kStartWord;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t length = 0;
    uint32_t vport = 0;
    uint8_t cageid = 0;
    uint8_t internal_use = 0;
    uint8_t corr[16] = {};

    // Views of the correlator as the switch manager fills it.
    uint32_t seqnum() const;
    void set_seqnum(uint32_t v);
    uint32_t loc() const;
    uint32_t ip() const;
    uint8_t msgtype() const { return corr[12]; }
    uint8_t queue_id() const { return corr[13]; }
};

void encode_header(const Header& h, uint8_t out[kHeaderSize]);
Header decode_header(const uint8_t in[kHeaderSize]);

struct Packet {
    Header hdr;
    std::vector<uint8_t> payload;

    // Header and payload as one block; hdr.length is set from the payload.
    std::vector<uint8_t> wire() const;
};

// Little-endian words of the server's own payloads (lists, error codes).
void append_le32(std::vector<uint8_t>& v, uint32_t x);
uint32_t get_le32(const std::vector<uint8_t>& v, size_t at);

// Big-endian helpers for device payloads.
void put_be16(std::vector<uint8_t>& v, size_t at, uint16_t x);
void put_be32(std::vector<uint8_t>& v, size_t at, uint32_t x);
void put_be64(std::vector<uint8_t>& v, size_t at, uint64_t x);
uint32_t get_be32(const std::vector<uint8_t>& v, size_t at);

std::string hex(const uint8_t* p, size_t n);

}  // namespace hwsim
