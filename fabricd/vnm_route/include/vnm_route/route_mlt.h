// Multicast lookup words of the switch chips of one network size, and the
// broadcast register values of an adapter's ports.
#pragma once

#include <cstdint>
#include <vector>

#include "vnm_route/route_types.h"

struct MltEntry {
    int level = 0;
    uint32_t reg_value = 0;
};

class MltGeneration {
  public:
    explicit MltGeneration(Topology_t t) : topology(t) {}

    void generateMltEntries();
    void createBcastRegValue();
    uint64_t getBcastReg(int port) const { return port != 0 ? bcastreg_port1 : bcastreg_port0; }
    // Appends the words of switch board swt, chip 0 first.
    void getMltEntry(unsigned short swt, std::vector<unsigned int>& out) const;
    // Writes "MLTEntries.dump" in the working directory.
    void dumpMltEntries();

    Topology_t topology;
    std::vector<MltEntry> mlt_entry;
    uint64_t bcastreg_port0 = 0;
    uint64_t bcastreg_port1 = 0;
};
