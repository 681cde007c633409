// The hardware server's packets as the frame tools' C client reads and
// writes them: the 30-byte header `HsHeader`, the 16-byte correlator
// `JCorrelator` this client writes into it, and the operation codes.  On the
// wire every multi-byte field is in the console's host byte order,
// little-endian; the codecs below write it explicitly.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t HS_PORT = 8877;
inline constexpr size_t HS_HEADER_SIZE = 30;
inline constexpr size_t HS_CORRELATOR_SIZE = 16;
// The longest payload the server sends or takes; a header announcing more
// is a bad packet.
inline constexpr size_t HS_MAX_PAYLOAD = 1448;
inline constexpr size_t HS_MAX_PACKET = HS_HEADER_SIZE + HS_MAX_PAYLOAD;
inline constexpr uint32_t HS_BOP = 0xABABABABu;

// Majors (operation classes).
inline constexpr uint8_t HS_QUERY = 0x10;
inline constexpr uint8_t HS_REGISTER = 0x20;
inline constexpr uint8_t HS_BPA_PASS_THROUGH = 0x80;
inline constexpr uint8_t HS_ASYNC = 0xA0;
inline constexpr uint8_t HS_ERROR = 0xB0;

// Minors.
inline constexpr uint8_t QUERY_GLOBAL_BPAS_REQUEST = 0x1A;
inline constexpr uint8_t QUERY_GLOBAL_BPAS_RESPONSE = 0x1B;
inline constexpr uint8_t REG_EL_REQUEST = 0x37;
inline constexpr uint8_t REG_EL_RESPONSE = 0x38;
inline constexpr uint8_t REG_MASK_REQUEST = 0x40;
inline constexpr uint8_t REG_MASK_RESPONSE = 0x41;
inline constexpr uint8_t BPA_DATA_REQUEST = 0x54;
inline constexpr uint8_t BPA_DATA_RESPONSE = 0x55;
inline constexpr uint8_t BPA_ASYNC = 0x71;
inline constexpr uint8_t BPA_UP_ASYNC = 0x72;
inline constexpr uint8_t BPA_DOWN_ASYNC = 0x73;
inline constexpr uint8_t CSP_UP_ASYNC = 0x74;
inline constexpr uint8_t CSP_DOWN_ASYNC = 0x75;
inline constexpr uint8_t VNM_LIST_ASYNC = 0x76;
inline constexpr uint8_t EL_LIST_ASYNC = 0x77;

// First bytes of an event relayed by a BPA (payload byte 0).
inline constexpr uint8_t BPC_ASYNC_CODE = 0x7B;
inline constexpr uint8_t DCA_ASYNC_CODE = 0x7A;

// Registration masks (`registration_mask` bits); this client registers with
// HS_SWITCH | HS_BPA | HS_SERVER.
inline constexpr uint32_t HS_SWITCH = 0x1, HS_ADAPTER = 0x2, HS_BPA = 0x4, HS_CSP = 0x8,
                          HS_SERVER = 0x10, HS_VNM_MASTER = 0x20, HS_VNM_LISTEN = 0x40,
                          HS_EL_MASTER = 0x80, HS_EL_LISTEN = 0x100;
inline constexpr uint32_t FRM_REGISTRATION_MASK = HS_SWITCH | HS_BPA | HS_SERVER;
inline constexpr size_t HS_REG_ENTRY_SIZE = 12;  // ip_address, uptime

// A time as the correlator carries it: seconds, then microseconds.
struct hs_stamp {
    uint32_t tv_sec = 0;
    uint32_t tv_usec = 0;
};

// The correlator this client writes into every request; the server returns
// it unchanged in the answer.
struct JCorrelator {
    uint32_t Length = 0;  // always 16
    uint32_t Seq_no = 0;  // one more than the session's previous request's
    hs_stamp stamp;       // when the correlator was made
};
static_assert(sizeof(JCorrelator) == HS_CORRELATOR_SIZE);

struct HsHeader {
    uint32_t bop = HS_BOP;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t length = 0;  // payload bytes after the header
    uint32_t vport = 0;
    uint8_t cage_id = 0;
    uint8_t internal_use = 0;
    uint8_t corr[HS_CORRELATOR_SIZE] = {};  // returned unchanged by the server
};

void encode_hs_header(const HsHeader& h, uint8_t out[HS_HEADER_SIZE]);
HsHeader decode_hs_header(const uint8_t in[HS_HEADER_SIZE]);
void encode_correlator(const JCorrelator& c, uint8_t out[HS_CORRELATOR_SIZE]);
JCorrelator decode_correlator(const uint8_t in[HS_CORRELATOR_SIZE]);
