// Path tables: per adapter one 64-bit path word per destination endpoint
// id, naming source, destination and how the adapter uses its routes.
#pragma once

#include <cstdint>
#include <vector>

#include "vnm_route/route_types.h"

// The word of one destination: option byte (bits 63-56), source id (55-40),
// bit 36 set, destination id (35-24).
class PathWord {
  public:
    uint64_t path = 0;
    void setPathWord(int src_id, int dest_id, int num_eps, int nplanes);
};

uint64_t makePathWord(unsigned option_byte, int src_id, int dest_id);

class PathTable {
  public:
    static constexpr int TABLE_ENTRIES = 1024;

    PathTable() = default;
    explicit PathTable(Topology_t _topology);

    void setPathTable(int src_id, int nplanes);
    uint64_t getPath(int dest_id) const;
    // A word with the option byte of `option`; the table is not touched.
    static uint64_t getPathDelta(int src_id, int dest_id, int option);

    int32_t num_endpoints = 0;
    Topology_t topology = TOP_0;
    int32_t adapt_id = 0;
    std::vector<uint64_t> path_table_entry;
};
