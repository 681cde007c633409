// Stub bodies of the entry points whose parts are not built yet (see
// mcd_parts.h).  Each is a weak definition: the part that builds the entry
// point defines it in its own file and deletes the stub here.  A stub traces
// its call (category "init", level 1) unless the loop calls it on every
// turn, and does the least that keeps its callers sound.
#include <cstdlib>

#include "mcd_parts.h"
#include "mcd_peer.h"

#define MCD_STUB __attribute__((weak))
#define STUB_TRACE(...) MCD_TRACE(TRC_INIT, 1, "stub: " __VA_ARGS__)

// Command validation: until actions are validated, an
// action needs the letter "a".
MCD_STUB uint32_t cmd_action_permission(const ctb*, uint32_t) { return 0x100; }

MCD_STUB void rsrc_moved_not(rsrc_class_ctrl*, const uint8_t*, uint16_t node) {
    STUB_TRACE("rsrc_moved_not(%u)\n", node);
}
// Event registrations.
MCD_STUB void dump_reg_events() { STUB_TRACE("dump_reg_events(): no registrations\n"); }

// Instances.
MCD_STUB void dump_instance(void*, uint32_t id) { STUB_TRACE("dump_instance(%u)\n", id); }
MCD_STUB void dump_cached_pattr(void*, void*, uint32_t id) {
    STUB_TRACE("dump_cached_pattr(%u)\n", id);
}

// Peer communication and its library's trace.
MCD_STUB void prm_trace(int level) { STUB_TRACE("prm_trace(%d)\n", level); }

// Node loss and redirects of peer commands.
MCD_STUB int pci_no_node_error(smb* m) {
    STUB_TRACE("pci_no_node_error(smb %u)\n", m->index & 0xFFFF);
    return 0;
}
MCD_STUB void cmdu_redirect_response(smb* m, const uint8_t*, uint32_t index, int) {
    STUB_TRACE("cmdu_redirect_response(smb %u, %u)\n", m->index & 0xFFFF, index);
}
MCD_STUB void cmdu_redirect_event(ctb* c, const uint8_t*, const qv_resource_handle_t*) {
    STUB_TRACE("cmdu_redirect_event(ctb %u)\n", c->index & 0xFFFF);
}
MCD_STUB bool sami_redirect(ctb* c, uint32_t node) {
    STUB_TRACE("sami_redirect(ctb %u, node %u)\n", c->index & 0xFFFF, node);
    return false;
}
