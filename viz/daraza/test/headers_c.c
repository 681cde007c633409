/* The client API header compiled as C11, on its own. */
#include <stddef.h>

#include "mc_client_checks.inc"
#include "resclient/mc_client.h"

#define LAYOUT_SIZE(T) sizeof(T),
#define LAYOUT_OFFSET(T, m) offsetof(T, m),
static const size_t layout[] = {
#include "layout_list.inc"
};

const size_t* mc_client_layout_c(size_t* count) {
    *count = sizeof layout / sizeof layout[0];
    return layout;
}
