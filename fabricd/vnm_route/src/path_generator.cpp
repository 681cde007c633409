/*
 * Packs source and destination endpoint ids into 64-bit path words and keeps a table of them for
 * one source adapter, indexed by destination. setPathTable builds the table whole and getPath
 * reads it, while getPathDelta makes a single word without touching it.
 */
#include "vnm_route/path_generator.h"

#include <cstddef>

// Option byte 0x26, source 5 and destination 3 give 0x2600051003000000. Wider ids are cut to 16
// and 12 bits.
uint64_t makePathWord(unsigned option_byte, int src_id, int dest_id) {
    return uint64_t(option_byte & 0xFFu) << 56 | uint64_t(uint32_t(src_id) & 0xFFFFu) << 40 |
           uint64_t(1) << 36 | uint64_t(uint32_t(dest_id) & 0xFFFu) << 24;
}

void PathWord::setPathWord(int src_id, int dest_id, int num_eps, int nplanes) {
    const int limit = num_eps * nplanes;
    if (src_id < 0 || dest_id < 0 || src_id >= limit || dest_id >= limit) {
        path = 0;
        return;
    }
    path = makePathWord(nplanes == 1 ? 0x27u : 0x26u, src_id, dest_id);
}

PathTable::PathTable(Topology_t _topology)
    : num_endpoints(topologyEndpoints(_topology)),
      topology(_topology),
      path_table_entry(TABLE_ENTRIES, 0) {}

void PathTable::setPathTable(int src_id, int nplanes) {
    adapt_id = src_id;
    path_table_entry.assign(TABLE_ENTRIES, 0);
    // The table keeps its full length: destinations from num_endpoints * nplanes up get 0, the
    // word for no path.
    for (int i = 0; i < TABLE_ENTRIES; ++i) {
        PathWord w;
        w.setPathWord(src_id, i, num_endpoints, nplanes);
        path_table_entry[static_cast<size_t>(i)] = w.path;
    }
}

uint64_t PathTable::getPath(int dest_id) const {
    if (dest_id < 0 || static_cast<size_t>(dest_id) >= path_table_entry.size()) return 0;
    return path_table_entry[static_cast<size_t>(dest_id)];
}

uint64_t PathTable::getPathDelta(int src_id, int dest_id, int option) {
    static constexpr unsigned bytes[] = {0x24, 0x00, 0x28, 0x2E, 0x22, 0x21, 0x27, 0x26};
    const unsigned b = option >= 1 && option <= 8 ? bytes[option - 1] : 0x2Fu;
    return makePathWord(b, src_id, dest_id);
}
