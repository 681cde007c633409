// The definition types header compiled as C++, on its own.
#include <cstddef>

#include "resclient/viz_types.h"
#include "viz_types_checks.inc"
