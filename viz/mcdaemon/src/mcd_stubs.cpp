// Stub bodies of the entry points whose parts are not built yet (see
// mcd_parts.h).  Each is a weak definition: the part that builds the entry
// point defines it in its own file and deletes the stub here.  A stub traces
// its call (category "init", level 1) unless the loop calls it on every
// turn, and does the least that keeps its callers sound.
#include <cstdlib>

#include "mcd_parts.h"

#define MCD_STUB __attribute__((weak))
#define STUB_TRACE(...) MCD_TRACE(TRC_INIT, 1, "stub: " __VA_ARGS__)

// Command validation: until actions are validated, an
// action needs the letter "a".
MCD_STUB uint32_t cmd_action_permission(const ctb*, uint32_t) { return 0x100; }

// Event registrations: nothing registers yet; a closing session's
// registration commands only leave it.
MCD_STUB void reg_unreg_event_all(lccb* session) {
    while (ctb* c = session->reg_ctbs.head) {
        ctb_ring_remove(c);
        c->client = nullptr;
        free_ctb_check(c);
    }
}

// Instance queries.
MCD_STUB void query_wait_for_insts(SchedInst*, void*, uint32_t wake, uint32_t caller) {
    STUB_TRACE("query_wait_for_insts(%u, %u)\n", wake, caller);
}

MCD_STUB void rsrc_moved_not(rsrc_class_ctrl*, const uint8_t*, uint16_t node) {
    STUB_TRACE("rsrc_moved_not(%u)\n", node);
}
// Attribute and match-set notifications: read, not used.
MCD_STUB int rmcnot_pattr_mod(rsrc_mgr_ctrl* rm, const uint8_t*, uint32_t) {
    STUB_TRACE("rmcnot_pattr_mod(%s)\n", rm->name);
    return 0;
}
MCD_STUB int rmcnot_dattr_mod(rsrc_mgr_ctrl* rm, const uint8_t*, uint32_t) {
    STUB_TRACE("rmcnot_dattr_mod(%s)\n", rm->name);
    return 0;
}
// Variable instances: none are kept yet.
MCD_STUB void inst_change_state(rsrc_mgr_ctrl* rm, int stopped) {
    STUB_TRACE("inst_change_state(%s, %d)\n", rm->name, stopped);
}
// Event registrations.
MCD_STUB void free_event_reg(void* registration) { std::free(registration); }
MCD_STUB void dump_reg_events() { STUB_TRACE("dump_reg_events(): no registrations\n"); }

// Instances.
MCD_STUB void dump_instance(void*, uint32_t id) { STUB_TRACE("dump_instance(%u)\n", id); }
MCD_STUB void dump_cached_pattr(void*, void*, uint32_t id) {
    STUB_TRACE("dump_cached_pattr(%u)\n", id);
}

// Peer communication and its library's trace.
MCD_STUB void prm_trace(int level) { STUB_TRACE("prm_trace(%d)\n", level); }

// Group services.
MCD_STUB GsiGroupState gsi_group_state{};
MCD_STUB void gsi_init_grs() { STUB_TRACE("gsi_init_grs()\n"); }
