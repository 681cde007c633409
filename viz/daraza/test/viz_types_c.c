/* The definition types header compiled as C11, on its own. */
#include <stddef.h>

#include "resclient/viz_types.h"
#include "viz_types_checks.inc"

int viz_types_c_opstate_manual(void) { return VIZ_OPSTATE_MIXED_MANUAL; }
