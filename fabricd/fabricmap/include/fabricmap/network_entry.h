// One row of the network table: one plane of a network and its sizes.
#pragma once

#include <cstdint>

// The sizes of one plane.
struct topo_t {
    uint32_t num_ISBs = 0;
    uint32_t num_NSBs = 0;  // boards whose chips 4 to 7 face adapters
    uint32_t num_endpoints = 0;
};

struct NetworkTblEntry {
    uint32_t network_id = 0;  // 0 until the plane has been given a network
    uint32_t num_planes = 0;
    uint32_t plane_id = 0;  // recognised plane id, then 0 or 1 within the network
    topo_t logical{};
    topo_t physical{};
};
