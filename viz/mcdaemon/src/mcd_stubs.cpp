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

// Handle garbage collection: every 120 seconds.
MCD_STUB void cmdu_garbage_collect_rh(uint16_t) {}

// Per-handle error answers: traced until they are built.
MCD_STUB void cmdu_return_rh_errors(ctb* c) {
    STUB_TRACE("cmdu_return_rh_errors(%u)\n", c->index & 0xFFFF);
}
// Resource elements: none are bound yet, so none is found.
MCD_STUB int rsrc_undefined_not(rsrc_class_ctrl*, const uint8_t*, uint32_t count) {
    STUB_TRACE("rsrc_undefined_not(%u)\n", count);
    return 0;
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
MCD_STUB int rmcnot_match_set_change(rsrc_mgr_ctrl* rm, const uint8_t*, uint32_t) {
    STUB_TRACE("rmcnot_match_set_change(%s)\n", rm->name);
    return 0;
}
// Variable instances: none are kept yet.
MCD_STUB void inst_change_state(rsrc_mgr_ctrl* rm, int stopped) {
    STUB_TRACE("inst_change_state(%s, %d)\n", rm->name, stopped);
}
// Shared-memory segments: none are made yet; a manager serves
// without one.
MCD_STUB int shm_new_shm_seg(rsrc_mgr_ctrl* rm) {
    STUB_TRACE("shm_new_shm_seg(%s)\n", rm->name);
    return 0;
}
MCD_STUB int shm_get_shm_seg(rsrc_mgr_ctrl* rm, int32_t id) {
    STUB_TRACE("shm_get_shm_seg(%s, %d)\n", rm->name, id);
    return -1;
}
MCD_STUB void shm_del_shm_seg(rsrc_mgr_ctrl* rm) { STUB_TRACE("shm_del_shm_seg(%s)\n", rm->name); }
MCD_STUB int rmcnot_shmseg_exhausted(rsrc_mgr_ctrl* rm) {
    STUB_TRACE("rmcnot_shmseg_exhausted(%s)\n", rm->name);
    return -2;
}

// Event registrations.
MCD_STUB void free_event_reg(void* registration) { std::free(registration); }
MCD_STUB void dump_reg_events() { STUB_TRACE("dump_reg_events(): no registrations\n"); }

// Instances.
MCD_STUB void dump_instance(void*, uint32_t id) { STUB_TRACE("dump_instance(%u)\n", id); }
MCD_STUB void dump_cached_pattr(void*, void*, uint32_t id) {
    STUB_TRACE("dump_cached_pattr(%u)\n", id);
}

// Observation.
MCD_STUB void rvo_init_obsv_groups() { STUB_TRACE("rvo_init_obsv_groups()\n"); }
MCD_STUB void rvo_immediate() { STUB_TRACE("rvo_immediate()\n"); }
MCD_STUB void dump_obsv_lists() { STUB_TRACE("dump_obsv_lists(): no observation groups\n"); }

// Shared memory.
MCD_STUB void shm_reclaim_shm_segs() { STUB_TRACE("shm_reclaim_shm_segs()\n"); }
MCD_STUB void shm_chk_shm_segs() {}

// Peer communication and its library's trace.
MCD_STUB void pci_init_prm_DM() { STUB_TRACE("pci_init_prm_DM()\n"); }
MCD_STUB void pci_send_to_node() {}
MCD_STUB void pci_packet_rsp(lccb*) { STUB_TRACE("pci_packet_rsp()\n"); }
MCD_STUB void prm_trace(int level) { STUB_TRACE("prm_trace(%d)\n", level); }

// Domain tables.
MCD_STUB void dcfg_init_sr_domain() { STUB_TRACE("dcfg_init_sr_domain()\n"); }
MCD_STUB void dcfg_init_dd_domain() { STUB_TRACE("dcfg_init_dd_domain()\n"); }
MCD_STUB void dcfg_init_mn_domain() { STUB_TRACE("dcfg_init_mn_domain()\n"); }
MCD_STUB int dcfg_request(int parm1, int parm2, const char*) {
    STUB_TRACE("dcfg_request(%d, %d)\n", parm1, parm2);
    return 0;
}
MCD_STUB void dcfg_print_domain_status() { STUB_TRACE("dcfg_print_domain_status()\n"); }
MCD_STUB void dump_cached_tables() { STUB_TRACE("dump_cached_tables(): no tables\n"); }
