// A generated fabric put into the device database as the initialisation
// leaves it for the route task: boards and switch cables read from a
// topology file, adapters cabled, every link up, recognised, networks
// identified, switch-chip numbers and the endpoint map built.  Network 1 is
// the generator's first network.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fabricgen/fabricgen.h"
#include "fabricmap/devicedb.h"
#include "vnm_route/route_types.h"

namespace rfab {

struct Loaded {
    fabricgen::Fabric fabric;
    std::vector<loc_id_t> adapters;  // network 1, as stamped
    Topology_t topology = TOP_0;
    int planes = 0;
};

// One network of the given planes (1 or 2), every plane of isbs ISBs and
// nsbs NSBs, through the initialisation's own steps: planes, recognition
// and network identification, then the switch-chip numbers and the
// endpoint map.  Returns an empty string or what went wrong.
std::string loadRecognized(DeviceDB& db, int planes, int isbs, int nsbs, Loaded& out);
// The same for any shape of one network (its CECs included).  With
// epidOf, each adapter gets the endpoint id it names instead of its
// switch-chip number (as a running manager may have given them).
std::string loadRecognized(DeviceDB& db, const fabricgen::Shape& shape, Loaded& out,
                           const std::function<unsigned short(loc_id_t)>& epidOf = {});
// Empties the tables for the next fabric.
void clear(DeviceDB& db);

loc_id_t switchLoc(const fabricgen::Fabric& f, const fabricgen::End& e);
Topology_t topologyFor(int endpoints);

}  // namespace rfab
