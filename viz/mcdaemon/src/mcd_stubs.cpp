// Stub bodies of the entry points whose parts are not built yet (see
// mcd_parts.h).  Each is a weak definition: the part that builds the entry
// point defines it in its own file and deletes the stub here.  A stub traces
// its call (category "init", level 1) unless the loop calls it on every
// turn, and does the least that keeps its callers sound.
#include <cstdlib>

#include "mcd_parts.h"
#include "mcd_peer.h"
#include "mcd_peerloss.h"

#define MCD_STUB __attribute__((weak))
#define STUB_TRACE(...) MCD_TRACE(TRC_INIT, 1, "stub: " __VA_ARGS__)

// Command validation: until actions are validated, an
// action needs the letter "a".
MCD_STUB uint32_t cmd_action_permission(const ctb*, uint32_t) { return 0x100; }

// Event registrations.
MCD_STUB void dump_reg_events() { STUB_TRACE("dump_reg_events(): no registrations\n"); }

// Instances.
MCD_STUB void dump_instance(void*, uint32_t id) { STUB_TRACE("dump_instance(%u)\n", id); }
MCD_STUB void dump_cached_pattr(void*, void*, uint32_t id) {
    STUB_TRACE("dump_cached_pattr(%u)\n", id);
}

// Peer communication and its library's trace.
MCD_STUB void prm_trace(int level) { STUB_TRACE("prm_trace(%d)\n", level); }
