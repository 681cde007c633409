// Location id of a switch-network device: one 32-bit word whose bit fields,
// from the least significant bit, are chip 4, uid 8 (cage or slot), frame 12,
// type 4, plane 1 and network 3.  It travels in records and packets as that
// word; use to_u32/from_u32 at every wire or file boundary.
#pragma once

#include <cstdint>

enum dev_type_t : uint8_t {
    NSB = 0,
    SMA = 1,
    ISB = 2,
    BPA = 3,
    DCA = 4,
    CHASSIS = 5,
    BOARD = 6,
    RISER = 7,
};

struct loc_id_t {
    uint32_t chip : 4;
    uint32_t uid : 8;
    uint32_t frame : 12;
    uint32_t type : 4;
    uint32_t plane : 1;
    uint32_t network : 3;

    static constexpr loc_id_t from_u32(uint32_t w) {
        loc_id_t id{};
        id.chip = w & 0xFu;
        id.uid = (w >> 4) & 0xFFu;
        id.frame = (w >> 12) & 0xFFFu;
        id.type = (w >> 24) & 0xFu;
        id.plane = (w >> 28) & 0x1u;
        id.network = (w >> 29) & 0x7u;
        return id;
    }
    constexpr uint32_t to_u32() const {
        return uint32_t(chip) | uint32_t(uid) << 4 | uint32_t(frame) << 12 | uint32_t(type) << 24 |
               uint32_t(plane) << 28 | uint32_t(network) << 29;
    }
    // Two ids name the same device when frame, uid and chip are equal.
    constexpr bool same_device(const loc_id_t& o) const {
        return frame == o.frame && uid == o.uid && chip == o.chip;
    }
};
static_assert(sizeof(loc_id_t) == 4, "loc_id_t is one 32-bit word");

// Status of a device or link in the switch manager's device database.
enum status_t : uint32_t {
    UNKNOWN = 1,
    POWERED_OFF = 2,
    POWERED_ON = 3,
    PENDING_NBR_INFO = 4,
    NBR_MISMATCH = 5,
    RCVR_GOOD = 6,
    INITIALIZED = 7,
    INITIALIZATION_FAILED = 8,
    BAD_SIGNATURE = 9,
    BAD_LOCATION_ID = 10,
    BAD_NEIGHBOR = 11,
    DISABLED = 12,
    ERROR_DISABLED = 13,
    MISWIRED = 14,
    DIAGNOSTIC = 15,
    WRAPPED = 16,
    UNREACHABLE_ON_SERVICE_NETWORK = 17,
    UNREACHABLE_ON_SWITCH_NETWORK = 18,
    ERROR = 19,
    ERROR_THRESHOLD_REACHED = 20,
    UNKNOWN_DEVICE = 99,  // no such entry
};
static_assert(sizeof(status_t) == 4, "status_t is a 32-bit word");

// One port of a chip: the chip's location and the port number.
struct lnk_id_t {
    loc_id_t loc_id{};
    uint32_t port = 0;
};
static_assert(sizeof(lnk_id_t) == 8, "lnk_id_t is a location word and a port word");
