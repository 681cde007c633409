// One row of the device table: a switch chip or an adapter chip.
#pragma once

#include <cstdint>

#include "qv/locid.h"

// An adapter's scratchpad record: the layout of one 8-byte row of the
// adapter's scratchpad table on its service processor.
struct SMAstate_t {
    uint16_t scn = 4095;
    uint16_t epid = 4095;
    uint8_t network = 0;
    uint8_t valid = 0;
    uint8_t unused[2] = {0, 0};

    void setScn(unsigned short s) { scn = s; }
    void setEpid(unsigned short e) { epid = e; }
    void setNetwork(unsigned int n) { network = static_cast<uint8_t>(n); }
    void setValid() { valid = 1; }
    unsigned int getNetwork() const { return network; }
    bool isValid() const { return valid == 1; }
};
static_assert(sizeof(SMAstate_t) == 8, "a scratchpad row is 8 bytes");

struct DeviceTblEntry {
    loc_id_t loc_id{};
    status_t status = UNKNOWN;
    uint16_t switch_board = 0;
    uint16_t endpoint_id = 4095;
    uint32_t plane_id = 0;
    // Switch chips: the chip-reporting mask; adapter chips: non-zero once
    // the route tables are downloaded.
    union {
        uint32_t chip_reporting_mask;
        uint32_t RouteTableValid;
    };
    uint16_t diag_stat = 0;
    SMAstate_t CSPscratch{};

    DeviceTblEntry() : chip_reporting_mask(0xFFFFFFFFu) {}
    // A fresh entry for the location: adapters start with no valid routes.
    explicit DeviceTblEntry(loc_id_t loc)
        : loc_id(loc), chip_reporting_mask(loc.type == SMA ? 0u : 0xFFFFFFFFu) {}
};
