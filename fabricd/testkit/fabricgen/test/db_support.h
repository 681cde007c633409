// What the tests that load generated fabrics share.
#pragma once

#include "fabricgen/fabricgen.h"
#include "fabricmap/devicedb.h"

namespace fgtest {

// The tables are one per process: empties the link and device tables (the
// rows the link table names) for the next fabric.
void clearTables(DeviceDB& db);

// The fabric straight into the tables, as a brought-up fabric reads before
// recognition: every board with its 8 chips and 64 ports typed NSB (cage =
// the generator's switch number, switch number 0), every CEC's adapters with
// their two ports, every cable on both its ends, every row INITIALIZED but
// the generator's powered-off ports.
void loadFabric(DeviceDB& db, const fabricgen::Fabric& f);

// The location of a generated port, typed as before recognition.
loc_id_t locOf(const fabricgen::End& e);

}  // namespace fgtest
