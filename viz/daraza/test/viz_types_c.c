/* The definition types header compiled as C11, on its own. */
/* clang-format off */
#include "resclient/viz_types.h"  /* first: it stands alone */
#include <stddef.h>
#include "viz_types_checks.inc"
/* clang-format on */

int viz_types_c_opstate_manual(void) { return VIZ_OPSTATE_MIXED_MANUAL; }
