/*
 * Registration groups at add and run time: a registration command gets its
 * registration (and so its identifier) the moment it joins a command
 * group; query-event and unregistration commands check and mark the
 * registration they name.  Every step has its undo for a command that
 * cannot be linked or a group that is cancelled or cannot be sent.
 */
#include "imc_reggrp.h"

namespace {

// Selects the first argument of imc_create_reg. A registration whose reg_class is set is later
// turned away by imc_run_event_query_cmd.
constexpr uint32_t kClassFlag = 0x04000000u;

uint32_t cmd_code(const imc_pmsg_cmd_t* m) { return imc_rd32(m->pcm_cmd + 4); }
// The identifier is two 16-bit halves, the group above and the registration below: 0x00030005
// means registration 5 of group 3.
uint32_t cmd_reg_id(const imc_pmsg_cmd_t* m) { return imc_rd32(m->pcm_cmd + 16); }

/* The linked group and registration of an identifier; the group is
 * returned locked (even when the registration is missing). */
imc_reggrp_t* lock_reggrp_of(imc_sess_t* s, uint32_t reg_id, imc_reg_t** reg) {
    *reg = nullptr;
    void* e = nullptr;
    // A null return means no group was found and no mutex is held. In every other case the caller
    // must unlock the group, even when *reg is null.
    if (ih_get_elem(&s->ses_reggrp_heap, reg_id >> 16, &e) != 1) return nullptr;
    auto* g = static_cast<imc_reggrp_t*>(e);
    imc_lock(&g->rgp_mutex);
    void* re = nullptr;
    if (ih_get_elem(&g->rgp_reg_heap, reg_id & 0xFFFF, &re) == 1)
        *reg = static_cast<imc_reg_t*>(re);
    return g;
}

/* A group left without registrations leaves the session (and its command
 * group); destroyed once nothing holds it.  The group is unlocked. */
void drop_empty_reggrp(imc_sess_t* s, imc_cmdgrp_t* cg, imc_reggrp_t* g) {
    if (g->rgp_reg_cnt == 0) {
        // The command group's pointer counts as one reference, so pointer and count are given up
        // together, and only if cg still points at this group.
        if (cg && cg->cgp_reggrp == g) {
            cg->cgp_reggrp = nullptr;
            --g->rgp_refcnt;
        }
        if (g->rgp_reggrp_id != IMC_NO_ID) imc_unlink_reggrp(s, g);
    }
    // The release takes over the lock and may destroy the group, so g must not be touched
    // afterwards.
    imc_release_reggrp_locked(s, g);
}

}  // namespace

/* ---- registration ------------------------------------------------------------------------ */

int imc_run_event_reg_cmd(imc_sess_t* s, imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m,
                          const imc_event_spec_t* espec) {
    if (!m || !m->pcm_cmd || !espec) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    imc_reggrp_t* g = cg->cgp_reggrp;
    // Remembered because only a group made by this call is dropped again on failure; one that was
    // already there stays with its other registrations.
    const bool created = g == nullptr;
    if (created)
        if (int rc = imc_create_reggrp(&g)) return rc;
    imc_lock(&g->rgp_mutex);
    if (created) {
        // Linking makes the group reachable through the session's heap, so its mutex is already
        // held. On failure cg does not point to it yet, and unlocking and destroying it is the
        // whole rollback.
        if (int rc = imc_link_reggrp(s, g)) {
            imc_unlock(&g->rgp_mutex);
            imc_destroy_reggrp(g);
            return rc;
        }
        cg->cgp_reggrp = g;
        ++g->rgp_refcnt;
    }
    imc_reg_t* reg = nullptr;
    int rc = imc_create_reg((cmd_code(m) & kClassFlag) ? 1 : 0, espec, &reg);
    if (rc == 0) {
        // The undo finds the registration again only through the identifier in m, so m must carry
        // it once this link succeeds.
        rc = imc_link_reg(g, reg, m);
        if (rc != 0) imc_destroy_reg(reg);
    }
    if (rc != 0 && created) {
        drop_empty_reggrp(s, cg, g);
        return rc;
    }
    imc_unlock(&g->rgp_mutex);
    return rc;
}

int imc_run_event_reg_cmd_undo(imc_sess_t* s, imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m) {
    if (!m || !m->pcm_cmd) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    imc_reg_t* reg = nullptr;
    imc_reggrp_t* g = lock_reggrp_of(s, cmd_reg_id(m), &reg);
    if (!g) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (!reg) {
        imc_unlock(&g->rgp_mutex);
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
    // Queued events are chained to a list headed in the registration, so they are discarded before
    // it is unlinked and destroyed.
    imc_discard_reg_events(s, g, reg);
    imc_unlink_reg(g, reg);
    imc_destroy_reg(reg);
    drop_empty_reggrp(s, cg, g);
    return 0;
}

/* ---- query event and unregistration ------------------------------------------------------- */

namespace {

/* Looks up the registration a query-event or unregistration command names
 * and applies `mark` (0 or the error) or `unmark` to it, group locked. */
template <class F>
int with_named_reg(imc_sess_t* s, imc_pmsg_cmd_t* m, F&& f) {
    if (!m || !m->pcm_cmd) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    imc_reg_t* reg = nullptr;
    imc_reggrp_t* g = lock_reggrp_of(s, cmd_reg_id(m), &reg);
    // f runs even when the lookup failed, possibly with no group locked, so each callable must
    // test reg for null before anything else.
    const int rc = f(reg);
    if (g) imc_unlock(&g->rgp_mutex);
    return rc;
}

/* The undo: the mark cleared and the group's count taken back; a
 * registration that is gone is an internal error. */
int unmark(imc_sess_t* s, imc_pmsg_cmd_t* m, uint32_t& count, bool query) {
    return with_named_reg(s, m, [&](imc_reg_t* reg) {
        if (!reg) return imc_set_error(IMC_SRC, IMC_ESEVERE);
        if (query)
            reg->reg_qevent_active = 0;
        else
            reg->reg_unreg_pending = 0;
        // The count is unsigned: taking one from 0 would wrap to 4294967295, so it stops at 0.
        if (count > 0) --count;
        return 0;
    });
}

}  // namespace

int imc_run_event_query_cmd(imc_sess_t* s, imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m) {
    return with_named_reg(s, m, [&](imc_reg_t* reg) {
        // reg_registered is set only when the daemon's positive answer is processed, so a query
        // added before that gets IMC_EBADREGID.
        if (!reg || !reg->reg_registered || reg->reg_unreg_pending)
            return imc_set_error(IMC_SRC, IMC_EBADREGID);
        if (reg->reg_class) return imc_set_error(IMC_SRC, IMC_ECLASS_REGID);
        // One query at a time per registration, because the flag, the counters and the held
        // response exist once in each. The flag falls when the answer is processed or the command
        // is undone.
        if (reg->reg_qevent_active) return imc_set_error(IMC_SRC, IMC_EQEVENT_ACTIVE);
        reg->reg_qevent_active = 1;
        reg->reg_qevent_rsp_recvd = 0;
        // Both counters start again at zero because the answer is held while deliveries lag behind
        // receipts: with 3 received and 2 delivered it waits, at 3 and 3 it goes on.
        reg->reg_qevent_recv_cnt = reg->reg_qevent_dlvr_cnt = 0;
        ++cg->cgp_qevent_cmd_cnt;
        return 0;
    });
}

int imc_run_event_query_cmd_undo(imc_sess_t* s, imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m) {
    return unmark(s, m, cg->cgp_qevent_cmd_cnt, true);
}

int imc_run_event_unreg_cmd(imc_sess_t* s, imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m) {
    return with_named_reg(s, m, [&](imc_reg_t* reg) {
        if (!reg || !reg->reg_registered || reg->reg_unreg_pending)
            return imc_set_error(IMC_SRC, IMC_EBADREGID);
        // The exclusion works both ways: an active query blocks unregistration here, and a pending
        // unregistration blocks a new query.
        if (reg->reg_qevent_active) return imc_set_error(IMC_SRC, IMC_EQEVENT_ACTIVE);
        // Stays set until the daemon refuses the unregistration or the command is undone; if the
        // daemon accepts, the registration itself is withdrawn.
        reg->reg_unreg_pending = 1;
        ++cg->cgp_unreg_cmd_cnt;
        return 0;
    });
}

int imc_run_event_unreg_cmd_undo(imc_sess_t* s, imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m) {
    return unmark(s, m, cg->cgp_unreg_cmd_cnt, false);
}

/* ---- one entry for the command layer ------------------------------------------------------ */

int imc_event_cmd_bookkeeping(imc_sess_t* s, imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m,
                              const imc_event_spec_t* espec, bool) {
    const uint32_t code = cmd_code(m);
    if (code & IMC_CODE_REGISTER) return imc_run_event_reg_cmd(s, cg, m, espec);
    if (code & IMC_CODE_UNREG) return imc_run_event_unreg_cmd(s, cg, m);
    if (code & IMC_CODE_QEVENT) return imc_run_event_query_cmd(s, cg, m);
    return 0;
}

void imc_event_cmd_bookkeeping_undo(imc_sess_t* s, imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m, bool) {
    // The codes are tested in the same order as in imc_event_cmd_bookkeeping, so each command
    // reaches the undo of the step it ran. Results of the undos are dropped.
    const uint32_t code = cmd_code(m);
    if (code & IMC_CODE_REGISTER)
        imc_run_event_reg_cmd_undo(s, cg, m);
    else if (code & IMC_CODE_UNREG)
        imc_run_event_unreg_cmd_undo(s, cg, m);
    else if (code & IMC_CODE_QEVENT)
        imc_run_event_query_cmd_undo(s, cg, m);
}

// Called with cg locked and returns with cg locked. On success the session is locked too and the
// caller must unlock it; on failure *out is null.
int imc_upstream_sess_lock(imc_cmdgrp_t* cg, imc_sess_t** out) {
    *out = nullptr;
    // Copied while cg is still locked, since the fields may change once the mutex is released.
    const uint32_t sess_hndl = cg->cgp_sess_hndl, id = cg->cgp_cmdgrp_id;
    // The session's mutex comes before the command group's, so cg must be unlocked for a while;
    // this reference keeps it alive meanwhile.
    ++cg->cgp_refcnt;
    imc_unlock(&cg->cgp_mutex);
    imc_sess_t* s = nullptr;
    int rc = imc_access_sess_by_hndl(sess_hndl, &s, false);
    if (rc == 0) rc = imc_check_sess_ok(s->ses_flags, s->ses_error);
    if (rc == 0) {
        void* e = nullptr;
        // Comparing the pointer as well catches an identifier that now belongs to a different
        // command group.
        if (ih_get_elem(&s->ses_cmdgrp_heap, id, &e) != 1 || e != cg)
            rc = imc_set_error(IMC_SRC, IMC_EBADCMDGRP);
    }
    imc_lock(&cg->cgp_mutex);
    --cg->cgp_refcnt;
    // The handle is tested again under cg's own mutex, because the group may have lost it while
    // unlocked.
    if (rc == 0 && cg->cgp_cmdgrp_hndl == IMC_NO_HANDLE)
        rc = imc_set_error(IMC_SRC, IMC_EBADCMDGRP);
    if (rc != 0 && s) {
        /* Group before session would invert the order: let go of both. */
        imc_unlock(&cg->cgp_mutex);
        imc_unlock(&s->ses_mutex);
        imc_lock(&cg->cgp_mutex);
        s = nullptr;
    }
    *out = s;
    return rc;
}

int imc_add_event_reg_cmd(imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m, const imc_event_spec_t* espec) {
    imc_sess_t* s = nullptr;
    if (int rc = imc_upstream_sess_lock(cg, &s)) return rc;
    const int rc = imc_run_event_reg_cmd(s, cg, m, espec);
    imc_unlock(&s->ses_mutex);
    return rc;
}

int imc_add_event_query_cmd(imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m) {
    imc_sess_t* s = nullptr;
    if (int rc = imc_upstream_sess_lock(cg, &s)) return rc;
    const int rc = imc_run_event_query_cmd(s, cg, m);
    imc_unlock(&s->ses_mutex);
    return rc;
}

int imc_add_event_unreg_cmd(imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m) {
    imc_sess_t* s = nullptr;
    if (int rc = imc_upstream_sess_lock(cg, &s)) return rc;
    const int rc = imc_run_event_unreg_cmd(s, cg, m);
    imc_unlock(&s->ses_mutex);
    return rc;
}

namespace {
template <class Undo>
void add_undo(imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m, Undo&& undo) {
    imc_sess_t* s = nullptr;
    // cg is locked on return on this path as well, so callers need not tell the two cases apart.
    if (imc_upstream_sess_lock(cg, &s) != 0) return;
    undo(s, cg, m);
    imc_unlock(&s->ses_mutex);
}
}  // namespace

void imc_add_event_reg_cmd_undo(imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m) {
    add_undo(cg, m, imc_run_event_reg_cmd_undo);
}
void imc_add_event_query_cmd_undo(imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m) {
    add_undo(cg, m, imc_run_event_query_cmd_undo);
}
void imc_add_event_unreg_cmd_undo(imc_cmdgrp_t* cg, imc_pmsg_cmd_t* m) {
    add_undo(cg, m, imc_run_event_unreg_cmd_undo);
}

/* ---- groups beyond their command group ------------------------------------------------------ */

void imc_unmark_cmdgrp_qevents_unregs(imc_sess_t* s, imc_cmdgrp_t* cg) {
    if (!cg->cgp_pmsg) return;
    imc_link_t* head = &cg->cgp_pmsg->pcg_cmds;
    // The undos change only registrations and counters, never the command list, so walking it
    // while calling them is sound.
    for (imc_link_t* l = head->next; l != head; l = l->next) {
        auto* m = IMC_CONTAINER(l, imc_pmsg_cmd_t, link);
        if (!m->pcm_cmd) continue;
        const uint32_t code = cmd_code(m);
        // Registration commands are passed over: only the marks of unregistrations and queries are
        // taken back, and the registrations stay.
        if (code & IMC_CODE_UNREG)
            imc_run_event_unreg_cmd_undo(s, cg, m);
        else if (code & IMC_CODE_QEVENT)
            imc_run_event_query_cmd_undo(s, cg, m);
    }
}

void imc_disassociate_cmdgrp_reggrp(imc_cmdgrp_t* cg) {
    imc_reggrp_t* g = cg->cgp_reggrp;
    if (!g) return;
    imc_lock(&g->rgp_mutex);
    cg->cgp_reggrp = nullptr;
    --g->rgp_refcnt;
    // Decided under the mutex but carried out after unlocking, since the mutex lives inside the
    // group. With no references but 2 registrations left, the group stays for their events.
    const bool destroy = g->rgp_refcnt == 0 && g->rgp_reg_cnt == 0;
    imc_unlock(&g->rgp_mutex);
    if (destroy) imc_destroy_reggrp(g);
}
