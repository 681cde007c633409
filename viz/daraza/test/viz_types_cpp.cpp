// The definition types header compiled as C++, on its own.
#include "resclient/viz_types.h"

#include <cstddef>

#include "viz_types_checks.inc"
