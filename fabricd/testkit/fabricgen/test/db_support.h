// What the tests that load generated fabrics share.
#pragma once

#include "fabricmap/devicedb.h"

namespace fgtest {

// The tables are one per process: empties the link and device tables (the
// rows the link table names) for the next fabric.
void clearTables(DeviceDB& db);

}  // namespace fgtest
