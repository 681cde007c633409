/* The client API header compiled as C11, on its own. */
/* clang-format off */
#include "resclient/mc_client.h"  /* first: it stands alone */
#include <stddef.h>
#include "mc_client_checks.inc"
/* clang-format on */

#define LAYOUT_SIZE(T) sizeof(T),
#define LAYOUT_OFFSET(T, m) offsetof(T, m),
static const size_t layout[] = {
#include "layout_list.inc"
};

const size_t* mc_client_layout_c(size_t* count) {
    *count = sizeof layout / sizeof layout[0];
    return layout;
}
