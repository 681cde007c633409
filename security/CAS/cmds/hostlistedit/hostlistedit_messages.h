// Every text hostlistedit prints: "qvhas.cat" set 1, by message number.
#pragma once

#include "seccmd.h"

namespace hostlistedit {

extern const seccmd::Messages kMessages;

}  // namespace hostlistedit
