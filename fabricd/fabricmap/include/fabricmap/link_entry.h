// One row of the link table: one port of a switch or adapter chip.
#pragma once

#include <cstdint>

#include "qv/locid.h"

struct LinkTblEntry {
    lnk_id_t lnk_id{};
    lnk_id_t neighbor_id{};      // found on the hardware; location 0 port 0: none
    lnk_id_t exp_neighbor_id{};  // expected; location 0 port 0: none
    status_t status = UNKNOWN;
    uint16_t switch_board = 0;
    uint8_t riser_type = 0;
    uint32_t plane_id = 0;
    uint32_t link_reporting_mask = 0xFFFFFFFFu;
    uint16_t scn = 4095;

    LinkTblEntry() = default;
    LinkTblEntry(loc_id_t loc, unsigned int port) { lnk_id = {loc, port}; }
};
