// The external request protocol as swnetcli speaks it (TCP 9293): the 70-byte
// request and reply header, the records of the answers and the request codes.
// Every field is encoded and decoded on its own, least significant byte first
// (the console's 32-bit order); no structure is ever copied to the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv/locid.h"

namespace swnet {

constexpr uint16_t PORT = 9293;
constexpr size_t HEADER_SIZE = 70;
constexpr size_t PAYLOAD_SIZE = 1448;  // the payload area of the transfer buffer

// Request codes (the header's `msgtype`).
enum Code : uint8_t {
    DCA_ATTNSUPPORT = 49,
    DCA_ATTNLIST = 50,
    DCA_ATTNSETSTATE = 51,
    DCA_ATTNGETSTATE = 52,
    DCA_LEDSUPPORT = 53,
    DCA_LEDLIST = 54,
    DCA_LEDSETSTATE = 55,
    DCA_LEDGETSTATE = 56,
    VN_INTERNAL = 160,
    VN_SYS_SCRIPT = 183,
    EXT_DEVICE_TABLE = 224,
    EXT_LINK_TABLE = 225,
    EXT_NETWORK_TABLE = 226,
    EXT_VNM_EXIT = 227,
    EXT_POWER_ON = 228,
    EXT_POWER_OFF = 229,
    EXT_POWER_ENV = 230,
    EXT_LIST_PYM = 231,
    EXT_LINK_TEST = 232,  // 232 .. 239: the eight link tests
    EXT_RPM_VERSION = 241,
    EXT_CHANGE_UCODE = 242,
    EXT_LIST_UCODE = 243,
};

// Return codes that mean something to the client.
constexpr int RC_NO_ANSWER = 50;  // no connection, or a transfer failed
constexpr int RC_NOT_READY = 52;
constexpr int RC_NO_UCODE_FILE = 55;

// The hardware-server packet header inside the request header.
struct HwHeader {
    uint32_t start = 0xABABABABu;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t length = 0;
    uint32_t vport = 0;
    uint8_t cageid = 0;
    uint8_t reserved1 = 0;
    uint32_t seqnum = 0;
    uint32_t loc = 0;  // loc_id_t as its word
    uint32_t ip = 0;
    uint8_t msgtype = 0;
    uint8_t id = 0;
    uint8_t user1 = 0;
    uint8_t user2 = 0;
};

// The first 70 bytes of the transfer buffer.  Its initial values are those
// every request starts from.
struct Header {
    uint32_t msgstart = 0x12345678u;
    uint16_t msgopcode = 1;
    uint16_t msgstate = 0;
    uint32_t tid = 0;
    uint16_t tseq = 0;
    uint16_t tnum = 0;
    int32_t clientfd = -1;
    uint32_t user1 = 0;
    uint16_t retry = 0;
    uint16_t busytry = 0;
    int32_t life_sec = 0;
    int32_t life_usec = 0;
    int32_t returncode = 0;
    HwHeader hw;

    void encode(uint8_t out[HEADER_SIZE]) const;
    static Header decode(const uint8_t in[HEADER_SIZE]);
};

// Byte offsets in the header of the fields the client sets or reads.
namespace offset {
constexpr size_t length = 46, vport = 48, loc = 58, msgtype = 66, id = 67, user1 = 68, user2 = 69;
}

// Answer records.
constexpr size_t DEVICE_RECORD = 16, LINK_RECORD = 28, NETWORK_RECORD = 24, PYM_RECORD = 12,
                 UCODE_RECORD = 16, POWER_ENV = 22, RPM_TEXT = 30, LOCATION_CODE = 30,
                 LOCATION_LIST = 116, UCODE_TIMESTAMP = 8;

struct DeviceRecord {
    loc_id_t dev_id{};
    uint32_t pid = 0, status = 0, dev_errbits = 0;
    static DeviceRecord decode(const uint8_t* in);
};

struct LinkRecord {
    loc_id_t lnk_id{};
    uint32_t port = 0;
    loc_id_t neighbor_id{};
    uint32_t neighbor_port = 0;
    uint8_t riser = 0;
    uint32_t status = 0, link_errbits = 0;
    static LinkRecord decode(const uint8_t* in);
};

struct NetworkRecord {
    uint32_t network = 0, num_planes = 0, plane_id = 0, num_ISBs = 0, num_NSBs = 0,
             num_endpoints = 0;
    static NetworkRecord decode(const uint8_t* in);
};

// A console of the hardware server's registration list.
struct HsRegisterItem {
    uint32_t ip = 0;  // first address byte most significant
    int32_t sec = 0, usec = 0;
    static HsRegisterItem decode(const uint8_t* in);
};

}  // namespace swnet
