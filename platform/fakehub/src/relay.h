// The relay of client commands to a resource manager: for the classes the
// scenario relays (`relay NAME`), enumerate becomes bind RCCP and
// enumerate (select) resources, the persistent query by handle becomes bind
// RCP and get attribute values, and the manager's answers become the
// client responses.  Nothing else is relayed.
#pragma once

#include <vector>

#include "rmside.h"
#include "scenario.h"
#include "wire.h"

namespace fakehub {

// Answers `cmd` (a whole client command in byte order `o`) when it is an
// enumerate of a relayed class or a persistent query by handle of a
// resource a relayed enumeration returned; false when the model answers it.
bool relay_answer(RmSide& rm, const Scenario& sc, Order o, const uint8_t* cmd, size_t len,
                  std::vector<Response>& out);

}  // namespace fakehub
