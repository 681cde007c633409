// Every text pairforge prints: "qvhas.cat" set 1, by message number.
#pragma once

#include "seccmd.h"

namespace pairforge {

extern const seccmd::Messages kMessages;

}  // namespace pairforge
