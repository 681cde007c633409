// The definition types header compiled as C++, on its own.
// clang-format off
#include "resclient/viz_types.h"  // first: it stands alone
#include <cstddef>
#include "viz_types_checks.inc"
// clang-format on
