// What the recognition tests and the benchmark share: a generated fabric in
// the tables, run through planes, recognition and networks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fabricgen/fabricgen.h"
#include "fabricmap/devicedb.h"
#include "vnm_init.h"

namespace rtest {

struct Result {
    int planes = 0;     // findConnectedComponents
    int recognize = 0;  // recognizeTopologies
    int networks = 0;   // idNetworks
    std::vector<loc_id_t> candidates;
};

// Empties the tables (device, link, network) for the next fabric.
void clear(DeviceDB& db);

// Loads the fabric and runs the three steps on v; the time-of-day
// candidates they add to the service list are taken off it.
Result run(DeviceDB& db, VNM_Init& v, const fabricgen::Fabric& f);
// The three steps alone, over what the tables hold.
Result runSteps(VNM_Init& v);

// The one shape of a plane of n boards: 1 to 3 NSBs, then 2, 4, 8 or 16
// ISBs with the rest NSBs.
fabricgen::PlaneShape planeOf(int n);

}  // namespace rtest
