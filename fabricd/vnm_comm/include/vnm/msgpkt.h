// Payload records that the switch manager's messages carry behind the
// hardware-server header, and the small byte-order and formatting helpers the
// decoders and dumps share.
//
// Every wire record here is made of single bytes and byte arrays only, so its
// in-memory layout is its wire layout on any host; multi-byte fields are read
// and written through the explicit big- or little-endian accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "qv/coding.h"
#include "qv/locid.h"

// ------------------------------------------------------------------ byte order

using qv::get_be16;
using qv::get_be32;
using qv::get_be64;
using qv::put_be16;
using qv::put_be32;
using qv::put_be64;

// Payload area sizes.
constexpr size_t HW_PKT_SIZE = 1448;
constexpr size_t EXT_PKT_SIZE = 1448;
constexpr size_t BPA_PKT_SIZE = 258;
constexpr size_t DCA_PKT_SIZE = 131;
constexpr size_t DCA70_PKT_SIZE = 129;
constexpr size_t CSP_PKT_SIZE = 264;
constexpr size_t CSP2_PKT_SIZE = 1408;
constexpr size_t CSP_ATTN_SIZE = 44;
constexpr size_t DCA_ASYNC_SIZE = 128;
constexpr size_t DCA_SCRATCH_SIZE = 32;
constexpr size_t SMA_LINK_INFO_SIZE = 72;
constexpr size_t MP_REGS_CMD_SIZE = 32;

// DCA data area: 116 bytes, 58 16-bit words.
constexpr size_t DCA_DATA_BYTES = 116;
constexpr size_t DCA_DATA_WORDS = 58;

// ------------------------------------------------------------------ wire records

struct HW_PKT {
    uint8_t payload[HW_PKT_SIZE];
};
struct EXT_PKT {
    uint8_t payload[EXT_PKT_SIZE];
};

struct BPA_PKT {
    uint8_t cmd = 0;  // request: command; reply: the BPA's return code
    uint8_t seq = 0;
    uint8_t b[256] = {};
};

struct DCA_PKT {
    uint8_t cmd = 0x71;  // BPA pass-through command
    uint8_t bpaseq = 0;
    uint8_t cageid = 0;
    uint8_t srcid = 0;
    uint8_t seqnum = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t ring = 0;
    uint8_t chipmask = 0;
    uint8_t wordcnt = 0;
    uint8_t regcnt = 0;
    uint8_t status3 = 0;
    uint8_t status2 = 0;
    uint8_t status1 = 0;
    uint8_t status0 = 0;
    uint8_t b[DCA_DATA_BYTES] = {};

    // Data words, most significant byte first.
    uint16_t w(size_t i) const { return get_be16(b + 2 * i); }
    void set_w(size_t i, uint16_t v) { put_be16(b + 2 * i, v); }
    uint32_t d(size_t i) const { return get_be32(b + 4 * i); }
    void set_d(size_t i, uint32_t v) { put_be32(b + 4 * i, v); }
    uint32_t status() const { return get_be32(&status3); }
};

struct DCA70_PKT {
    uint8_t cmd = 0x70;
    uint8_t bpaseq = 0;
    uint8_t cageid = 0;
    uint8_t srcid = 0;
    uint8_t seqnum = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t ring = 0;  // the DCA's return code in replies
    uint8_t checksum = 0;
    uint8_t wordcnt = 0;
    uint8_t regcnt = 0;
    uint8_t chipmask = 0;
    uint8_t notused = 0;
    uint8_t b[DCA_DATA_BYTES] = {};

    uint8_t returncode() const { return ring; }
};

template <size_t N>
struct CSP_PKT_T {
    uint8_t funcid = 0x80;
    uint8_t nodeid = 0;
    uint8_t pad1 = 0;
    uint8_t pad2 = 0;
    uint8_t status = 0;
    uint8_t command = 0;
    uint8_t resouce = 0;
    uint8_t opcode = 0;
    uint8_t b[N] = {};
};
using CSP_PKT = CSP_PKT_T<256>;
using CSP2_PKT = CSP_PKT_T<1400>;

// A service-processor alert as it arrives (multi-byte fields big-endian).
struct CSP_ATTN {
    uint8_t funcid = 0x80;
    uint8_t nodeid = 0;
    uint8_t pad1 = 0;
    uint8_t pad2 = 0;
    uint8_t status = 8;
    uint8_t type = 5;
    uint8_t pad3 = 0;
    uint8_t pad4 = 0;
    uint8_t seqnum_be[2] = {};
    uint8_t event = 8;
    uint8_t alert = 0;
    uint8_t selectmode = 1;
    uint8_t datasize = 0;
    uint8_t cspinfo = 0;
    uint8_t pad5 = 0;
    uint8_t smaid_be[4] = {};
    uint8_t prdchip_be[4] = {};
    uint8_t prdsig_be[4] = {};
    uint8_t fileid_be[4] = {};
    uint8_t tod_be[8] = {};
    uint8_t b[4] = {};
};

// The second alert layout.
struct CSP_ATTN2 {
    uint8_t funcid = 0x80;
    uint8_t nodeid = 0;
    uint8_t pad1 = 0;
    uint8_t pad2 = 0;
    uint8_t status = 8;
    uint8_t type = 5;
    uint8_t pad3 = 0;
    uint8_t pad4 = 0;
    uint8_t seqnum_be[2] = {};
    uint8_t event = 8;
    uint8_t alert = 0;
    uint8_t selectmode = 1;
    uint8_t pad5 = 0;
    uint8_t pad6 = 0;
    uint8_t pad7 = 0;
    uint8_t smaid_be[4] = {};
    uint8_t datasize = 0;
    uint8_t cspinfo = 0;
    uint8_t pad8 = 0;
    uint8_t pad9 = 0;
    uint8_t prdchip_be[4] = {};
    uint8_t prdsig_be[4] = {};
    uint8_t fileid_be[4] = {};
    uint8_t filesize_be[4] = {};
    uint8_t b[4] = {};
};

// A DCA async record as the message holds it (the relay's two leading bytes
// already removed).
struct DCA_ASYNC {
    uint8_t type = 0;
    uint8_t cage = 0;
    uint8_t framemsb = 0;
    uint8_t framelsb = 0;
    uint8_t seqno_be[2] = {};
    uint8_t tod_be[8] = {};
    uint8_t b[114] = {};
};

static_assert(sizeof(HW_PKT) == HW_PKT_SIZE && sizeof(EXT_PKT) == EXT_PKT_SIZE);
static_assert(sizeof(BPA_PKT) == BPA_PKT_SIZE);
static_assert(sizeof(DCA_PKT) == DCA_PKT_SIZE && offsetof(DCA_PKT, b) == 15);
static_assert(sizeof(DCA70_PKT) == DCA70_PKT_SIZE && offsetof(DCA70_PKT, b) == 13);
static_assert(sizeof(CSP_PKT) == CSP_PKT_SIZE && sizeof(CSP2_PKT) == CSP2_PKT_SIZE);
static_assert(sizeof(CSP_ATTN) == CSP_ATTN_SIZE && offsetof(CSP_ATTN, tod_be) == 32);
static_assert(sizeof(CSP_ATTN2) == CSP_ATTN_SIZE && offsetof(CSP_ATTN2, filesize_be) == 36);
static_assert(sizeof(DCA_ASYNC) == DCA_ASYNC_SIZE && offsetof(DCA_ASYNC, b) == 14);

// ------------------------------------------------------------------ DCA scratchpad

// The 32 bytes a switch board's DCA keeps for the manager.  Its two 16-bit
// fields travel least significant byte first.
struct DCAscratch {
    uint8_t nw_pl = 0;
    uint8_t switch_number = 0;
    uint16_t epmask = 0;
    uint16_t scn_low = 0;
    uint8_t unused[26] = {};

    unsigned getNetwork() const { return nw_pl >> 4; }
    unsigned getPlane() const { return nw_pl & 0xF; }
    void setNetwork(unsigned n) { nw_pl = static_cast<uint8_t>((nw_pl & 0x0F) | (n << 4)); }
    void setPlane(unsigned p) { nw_pl = static_cast<uint8_t>((nw_pl & 0xF0) | (p & 0x0F)); }
    static int portInd(int chip, int port) { return (chip - 4) * 4 + port; }
    void markScn(int n) { epmask = static_cast<uint16_t>(epmask | (0x8000u >> n)); }
    bool scnInUse(int n) const { return (epmask & (0x8000u >> n)) != 0; }

    void encode(uint8_t out[DCA_SCRATCH_SIZE]) const;
    void decode(const uint8_t in[DCA_SCRATCH_SIZE]);
};

// ------------------------------------------------------------------ link records

// One adapter chip's link record of a CSP_GETSMALINKINFO reply, in host order.
struct SmaLinkInfo {
    uint32_t smadevice = 0;
    uint32_t chipid = 0;
    uint64_t mac0a = 0;
    uint64_t mac0b = 0;
    uint64_t mac0status = 0;
    uint64_t mac1a = 0;
    uint64_t mac1b = 0;
    uint64_t mac1status = 0;
    uint32_t link0status = 0;
    uint32_t link1status = 0;
    uint32_t physid = 0;
    uint32_t pad1 = 0;

    // From the 72 big-endian wire bytes.
    static SmaLinkInfo decode(const uint8_t in[SMA_LINK_INFO_SIZE]);
};

struct fru_info {
    uint8_t uid = 0;
    uint8_t fru = 0;
    uint32_t codelevel = 0;
    fru_info() = default;
    fru_info(uint8_t u, uint8_t f) : uid(u), fru(f) {}
    bool operator<(const fru_info& o) const { return uid != o.uid ? uid < o.uid : fru < o.fru; }
};

struct SMAlink_t {
    uint32_t device_num = 0;
    bool link0Timing = false;
    bool link1Timing = false;
    uint16_t physicalID_reg = 0;
    loc_id_t SMAloc{};
    loc_id_t port0_nbr_loc{};
    loc_id_t port1_nbr_loc{};
    uint8_t port0_link_enable = 0;
    uint8_t port0_port_enable = 0;
    uint8_t port1_link_enable = 0;
    uint8_t port1_port_enable = 0;
    uint8_t port0_nbr_port = 0;
    uint8_t port1_nbr_port = 0;

    unsigned getEPid() const { return physicalID_reg & 0x0FFF; }
    unsigned getNetwork() const { return physicalID_reg >> 12; }
};

struct frs_register_t {
    uint32_t addr = 0;
    uint32_t value = 0;
    bool operator==(const frs_register_t&) const = default;
};

union membits {
    uint64_t l;
    uint32_t i;
    uint16_t s[4];
    uint8_t c[8];

    static void swapc(uint8_t& a, uint8_t& b) {
        uint8_t t = a;
        a = b;
        b = t;
    }
    void ushort2() { swapc(c[0], c[1]); }
    void int2() {
        swapc(c[0], c[3]);
        swapc(c[1], c[2]);
    }
    void huge2() {
        for (int k = 0; k < 4; ++k) swapc(c[k], c[7 - k]);
    }
    void ushort2(uint16_t& v);
    void int2(uint32_t& v);
    void huge2(uint64_t& v);
};

enum MSSReasonCode {
    MASTER_TAKEOVER = 0,
    MSS_RESIGNATION = 1,
    SMA_LINK_DOWN = 2,
    SMA_DOWN = 3,
    CEC_DOWN = 4
};

// ------------------------------------------------------------------ helpers

// Device number of a switch-chip index in the service processor's adapter
// masks (0 above chip 7).
unsigned ChipToDev(unsigned chip);
// The mask bit of that device (bits counted from the most significant end).
inline uint32_t DevBit(unsigned chip) { return 0x80000000u >> ChipToDev(chip); }

std::string byteToHex(unsigned value);
// The text at p, at most max bytes long, ended by its first zero byte.
std::string bounded_text(const uint8_t* p, size_t max);
// A location id word of an adapter (type 1) keeps its cage in bits 4 to 7:
// bits 8 to 11 move there and become 0; other ids stay as they are.
uint32_t adapter_loc_fixup(uint32_t word);
int countbits(uint8_t byte);

// One labelled line per format letter over `data` (see the dumps).  At most
// `size` bytes are read; a letter whose field would pass the end stops.
// Appends v in lower-case hexadecimal, with leading zeros to `width` digits
// (as a stream set to hex, fill '0' and that width writes it).
void put_hex_field(std::string& out, uint64_t v, int width);
void dumpfields(std::ostream& os, const uint8_t* data, size_t size, const char* format,
                const char* const* names);
