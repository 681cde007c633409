/*
 * Registration groups at delivery time: the daemon's registration,
 * unregistration and query-event answers applied to their registrations,
 * and the delivery of event notifications.
 *
 * Events of one registration and one resource handle are delivered one at
 * a time, in arrival order: the thread that files the first event under a
 * handle delivers it and everything filed under that handle while it works;
 * other threads only append.  Callbacks run with no lock of the library
 * held; references on the session and the group keep both alive.  A query
 * answer's response and an unregistration's response wait until the events
 * they must follow have been delivered.
 */
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "imc_reggrp.h"
#include "nodeutil/cu_ext.h"

namespace {

constexpr uint32_t kSesOver = IMC_SES_FAILED | IMC_SES_ENDED;

/* The session fails with error n at this line (session locked). */
#define FAIL(s, n) imc_sess_fail((s), __FILE__, __LINE__, (n))

void free_elem(imc_pmsg_rsp_t* r) {
    if (imc_link_on_list(&r->prl_prime_link)) imc_list_remove(&r->prl_prime_link);
    if (imc_link_on_list(&r->prl_secnd_link)) imc_list_remove(&r->prl_secnd_link);
    imc_free_pmsg_rsp(r);
}

imc_reg_t* find_reg(imc_reggrp_t* g, uint32_t reg_id) {
    void* e = nullptr;
    if (ih_get_elem(&g->rgp_reg_heap, reg_id & 0xFFFF, &e) != 1) return nullptr;
    return static_cast<imc_reg_t*>(e);
}

/* The session fails with the error a delivery captured (session and group
 * locked). */
void fail_with(imc_sess_t* s, imc_reggrp_t* g, cu_error_t* err) {
    s->ses_flags |= IMC_SES_FAILED;
    g->rgp_sess_flags = s->ses_flags;
    imc_sess_set_error(s, 0, err);
    imc_session_cancel_rdwr_threads(s);
}

/* ---- withdrawing a registration ------------------------------------------------------------ */

/* The registration leaves its group, its events still on the receive queue
 * become stale; the group leaves the session when it is empty.  Session and
 * group locked; the group is unlocked (and maybe destroyed) on return. */
void withdraw_reg(imc_sess_t* s, imc_reggrp_t* g, imc_reg_t* reg) {
    while (!imc_list_empty(&reg->reg_ses_recv_queue_events)) {
        imc_link_t* l = reg->reg_ses_recv_queue_events.next;
        auto* r = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_secnd_link);
        imc_list_remove(l);
        --reg->reg_ses_recv_queue_event_cnt;
        if (s->ses_recv_queue_only_cnt < 2) {
            r->prl_flags |= IMC_PRL_EVENT_STALE;
            r->prl_rsp_id = 0xFFFFFFFFu;
        } else {
            imc_list_remove(&r->prl_prime_link);
            imc_free_pmsg_rsp(r);
            --s->ses_events_active_cnt;
            --s->ses_recv_queue_only_cnt;
            --s->ses_recv_queue_cnt;
        }
    }
    imc_pmsg_rsp_t* marker = &reg->reg_orphans_rsp_link;
    if (imc_link_on_list(&marker->prl_prime_link)) {
        imc_list_remove(&marker->prl_prime_link);
        --s->ses_recv_queue_cnt;
        --s->ses_recv_queue_only_cnt;
    }
    imc_unlink_reg(g, reg);
    imc_destroy_reg(reg);
    if (g->rgp_reg_cnt == 0 && g->rgp_reggrp_id != IMC_NO_ID) imc_unlink_reggrp(s, g);
    imc_release_reggrp_locked(s, g);
}

/* ---- delivery ------------------------------------------------------------------------------ */

void queue_orphans_marker(imc_sess_t* s, imc_reg_t* reg) {
    imc_pmsg_rsp_t* m = &reg->reg_orphans_rsp_link;
    if (reg->reg_rsrc_hndl_orphan_cnt == 0 || imc_link_on_list(&m->prl_prime_link)) return;
    if (s->ses_dispatching_thread_cnt == 0) {
        FAIL(s, IMC_ESEVERE);
        return;
    }
    const bool was_empty = imc_list_empty(&s->ses_recv_queue);
    imc_list_append(&s->ses_recv_queue, &m->prl_prime_link);
    ++s->ses_recv_queue_cnt;
    ++s->ses_recv_queue_only_cnt;
    if (was_empty) pthread_cond_broadcast(&s->ses_recv_cond);
}

/* A record with nothing queued leaves the tree; one with events waits as an
 * orphan for a later dispatch (session and group locked). */
void settle_record(imc_sess_t* s, imc_reg_t* reg, imc_rsrc_hndl_rsps_t* node) {
    if (node->rhr_response_cnt == 0) {
        void* e = node;
        if (rst_delete(&reg->reg_rsrc_hndl_tree, &e) != 1 || e != node) {
            FAIL(s, IMC_ESEVERE);
            return;
        }
        --reg->reg_rsrc_hndl_cnt;
        std::free(node);
    } else {
        imc_list_append(&reg->reg_rsrc_hndl_orphans, &node->rhr_orphan_link);
        ++reg->reg_rsrc_hndl_orphan_cnt;
    }
    queue_orphans_marker(s, reg);
}

void wake_drain_waiters(imc_sess_t* s) {
    if (s->ses_flags != 0 && s->ses_cmdgrp_active_cnt == 0 && s->ses_events_active_cnt == 0)
        pthread_cond_broadcast(&s->ses_recv_cond);
}

/* A held response that may go on now, taken from the registration. */
imc_pmsg_rsp_t* releasable_rsp(imc_reggrp_t* g, imc_reg_t* reg) {
    imc_pmsg_rsp_t* out = nullptr;
    if (reg->reg_qevent_active && reg->reg_qevent_rsp &&
        (reg->reg_qevent_dlvr_cnt >= reg->reg_qevent_recv_cnt || (g->rgp_sess_flags & kSesOver))) {
        out = reg->reg_qevent_rsp;
        reg->reg_qevent_rsp = nullptr;
    } else if (reg->reg_rsrc_hndl_cnt == 0 && reg->reg_unreg_rsp) {
        out = reg->reg_unreg_rsp;
        reg->reg_unreg_rsp = nullptr;
    }
    return out;
}

struct RecordState {
    imc_sess_t* s;
    imc_reggrp_t* g;
    imc_reg_t* reg;
    imc_rsrc_hndl_rsps_t* node;
    uint32_t done;                     /* elements taken off the record */
    cu_error_t* err;                   /* the first failure, for the session */
    bool group_locked;                 /* the group's mutex is held */
    bool cb_ref;                       /* the group reference around a callback */
    cu_iconv_t* conv;                  /* the converter duplicate of a callback */
    imc_dispatch_thread_data_t* depth; /* callback depth raised */
};

void capture_thread_error(RecordState& st) {
    if (st.err) return;
    cu_error_t* e = nullptr;
    if (cu_get_error_1(&e) != 0 || !e || e->cu_error_id == 0) {
        if (e) cu_rel_error_1(e);
        e = nullptr;
        imc_pkg_error(&e, IMC_SRC, IMC_ESEVERE);
    }
    st.err = e;
}

/* Calls the registration's notification routine for one element (group
 * locked on entry and return, unlocked around the call). */
int call_notify(RecordState& st, mc_sess_hndl_t sh, imc_pmsg_rsp_t* r) {
    imc_reggrp_t* g = st.g;
    const imc_event_spec_t spec = st.reg->reg_event_spec;
    cu_iconv_t* conv = nullptr;
    if (g->rgp_from_utf8 && cu_iconv_dup_1(g->rgp_from_utf8, &conv) != 0) {
        imc_free_pmsg_rsp(r);
        return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
    }
    ++g->rgp_refcnt;
    st.cb_ref = true;
    st.conv = conv;
    imc_unlock(&g->rgp_mutex);
    st.group_locked = false;
    imc_dispatch_thread_data_t* d = nullptr;
    int rc = imc_dispatch_thread_data_access(1, &d);
    imc_clnt_rsp_blk_t* blk = nullptr;
    if (rc == 0) rc = imc_create_clnt_rsp(&blk, spec.es_clnt_event_size, r);
    if (rc != 0) {
        imc_free_pmsg_rsp(r);
    } else {
        ++d->dtd_callback_depth;
        st.depth = d;
        imc_cb_frame_t frame(st.s);
        rc = reinterpret_cast<imc_rsp_cb_rtn_t*>(spec.es_notify_cb)(conv, sh, blk, spec.es_event_cb,
                                                                    spec.es_event_arg);
        --d->dtd_callback_depth;
        st.depth = nullptr;
    }
    if (conv) cu_iconv_close_1(conv);
    st.conv = nullptr;
    imc_lock(&g->rgp_mutex);
    st.group_locked = true;
    --g->rgp_refcnt;
    st.cb_ref = false;
    return rc;
}

/* The record's elements in order, under the group's mutex alone; in
 * one-item mode only the first.  After a failure or a drop the rest is
 * freed undelivered. */
void deliver_list(RecordState& st, mc_sess_hndl_t sh, int one_item) {
    imc_reggrp_t* g = st.g;
    imc_reg_t* reg = st.reg;
    imc_rsrc_hndl_rsps_t* node = st.node;
    bool stop = false;
    while (!imc_list_empty(&node->rhr_responses)) {
        auto* r = IMC_CONTAINER(node->rhr_responses.next, imc_pmsg_rsp_t, prl_prime_link);
        imc_list_remove(&r->prl_prime_link);
        --node->rhr_response_cnt;
        ++st.done;
        if (stop || (g->rgp_sess_flags & kSesOver) || reg->reg_unregistered) {
            imc_free_pmsg_rsp(r);
            stop = true;
            continue;
        }
        if (!reg->reg_event_spec.es_notify_cb) {
            imc_free_pmsg_rsp(r);
            imc_set_error(IMC_SRC, IMC_ESEVERE);
            capture_thread_error(st);
            stop = true;
            continue;
        }
        const bool query_answer = (r->prl_flags & IMC_PRL_QUERY_ANSWER) != 0;
        if (call_notify(st, sh, r) != 0) {
            capture_thread_error(st);
            stop = true;
            continue;
        }
        if (query_answer) {
            if (reg->reg_qevent_active && reg->reg_qevent_dlvr_cnt < reg->reg_qevent_recv_cnt) {
                ++reg->reg_qevent_dlvr_cnt;
            } else {
                imc_set_error(IMC_SRC, IMC_ESEVERE);
                capture_thread_error(st);
                stop = true;
                continue;
            }
        }
        if (one_item) break;
    }
}

/* Back under both locks after a record's delivery: references and counts
 * restored, the session failed when delivery failed, the record settled. */
void finish_record(RecordState& st) {
    imc_sess_t* s = st.s;
    --st.g->rgp_refcnt;
    --s->ses_refcnt;
    s->ses_events_active_cnt -= st.done;
    st.done = 0;
    if (st.err) {
        fail_with(s, st.g, st.err);
        st.err = nullptr;
    }
    settle_record(s, st.reg, st.node);
}

/* A dispatching thread cancelled inside an event callback: the locks are
 * taken again in order, the record settles as an orphan, a held response
 * that may go on now goes on, and the session is left locked for the
 * dispatcher's own handlers. */
void record_cleanup(void* arg) {
    auto* st = static_cast<RecordState*>(arg);
    if (st->conv) cu_iconv_close_1(st->conv);
    if (st->depth) --st->depth->dtd_callback_depth;
    if (st->group_locked) imc_unlock(&st->g->rgp_mutex);
    imc_lock(&st->s->ses_mutex);
    imc_lock(&st->g->rgp_mutex);
    if (st->cb_ref) --st->g->rgp_refcnt;
    finish_record(*st);
    wake_drain_waiters(st->s);
    imc_pmsg_rsp_t* released = releasable_rsp(st->g, st->reg);
    /* The dispatcher held the group locked around the whole delivery. */
    imc_release_reggrp_locked(st->s, st->g);
    if (released) imc_requeue_delayed_cmdgrp_pmsg_rsp(st->s, released);
}

/* Session and group locked on entry and return. */
void deliver_record(imc_sess_t* s, imc_reggrp_t* g, imc_reg_t* reg, imc_rsrc_hndl_rsps_t* node,
                    int one_item) {
    const mc_sess_hndl_t sh = imc_sess_hndl(s->ses_sess_hndl);
    ++g->rgp_refcnt;
    ++s->ses_refcnt;
    imc_unlock(&g->rgp_mutex);
    imc_unlock(&s->ses_mutex);
    imc_lock(&g->rgp_mutex);
    RecordState st{s, g, reg, node, 0, nullptr, true, false, nullptr, nullptr};
    pthread_cleanup_push(record_cleanup, &st);
    deliver_list(st, sh, one_item);
    pthread_cleanup_pop(0);
    imc_unlock(&g->rgp_mutex);
    imc_lock(&s->ses_mutex);
    imc_lock(&g->rgp_mutex);
    finish_record(st);
}

/* Files an event under its resource handle; the first event of a handle
 * is delivered by this thread, later ones by the thread delivering. */
int file_event(imc_sess_t* s, imc_reggrp_t* g, imc_reg_t* reg, imc_pmsg_rsp_t* r, int one_item) {
    const uint32_t off = reg->reg_event_spec.es_rsrc_hndl_off;
    imc_rsrc_hndl_rsps_t* node = imc_create_rsrc_hndl_rsps(r->prl_msg + off);
    if (!node) {
        free_elem(r);
        --s->ses_events_active_cnt;
        return FAIL(s, IMC_ENOMEM_UNUSABLE);
    }
    void* e = node;
    const int ins = rst_insert(&reg->reg_rsrc_hndl_tree, &e);
    if (ins < 0) {
        std::free(node);
        free_elem(r);
        --s->ses_events_active_cnt;
        return FAIL(s, ins == -2 ? IMC_ENOMEM_UNUSABLE : IMC_ESEVERE);
    }
    if (ins == 0) {
        auto* existing = static_cast<imc_rsrc_hndl_rsps_t*>(e);
        imc_list_append(&existing->rhr_responses, &r->prl_prime_link);
        ++existing->rhr_response_cnt;
        std::free(node);
        return 0;
    }
    imc_list_append(&node->rhr_responses, &r->prl_prime_link);
    node->rhr_response_cnt = 1;
    ++reg->reg_rsrc_hndl_cnt;
    deliver_record(s, g, reg, node, one_item);
    return 0;
}

void process_orphans(imc_sess_t* s, imc_reggrp_t* g, imc_reg_t* reg, int one_item) {
    if (imc_list_empty(&reg->reg_rsrc_hndl_orphans)) return;
    imc_link_t* l = reg->reg_rsrc_hndl_orphans.next;
    imc_list_remove(l);
    --reg->reg_rsrc_hndl_orphan_cnt;
    queue_orphans_marker(s, reg);
    deliver_record(s, g, reg, IMC_CONTAINER(l, imc_rsrc_hndl_rsps_t, rhr_orphan_link), one_item);
}

/* What a notification must be before it is filed: an event code, not
 * abbreviated, long enough to hold the handle it is filed under. */
bool event_ok(const imc_reg_t* reg, const imc_pmsg_rsp_t* r) {
    if (!r->prl_msg || r->prl_len < IMC_RSP_HDR) return false;
    const uint32_t code = imc_rd32(r->prl_msg + 4), flags = imc_rd32(r->prl_msg + 12);
    const uint64_t end = uint64_t(reg->reg_event_spec.es_rsrc_hndl_off) + 20;
    return (code & IMC_CODE_EVENT) && !(flags & 2) && end <= r->prl_len;
}

}  // namespace

int imc_handle_reggrp_pmsg_event(imc_sess_t* s, imc_reggrp_t* g, imc_pmsg_rsp_t* r, int one_item,
                                 imc_pmsg_rsp_t** released) {
    *released = nullptr;
    if (!(r->prl_flags & IMC_PRL_EVENT)) return FAIL(s, IMC_ESEVERE);
    imc_reg_t* reg = find_reg(g, r->prl_rsp_id);
    if (!reg) {
        free_elem(r);
        --s->ses_events_active_cnt;
        return FAIL(s, IMC_ESEVERE);
    }
    const uint32_t flags_before = s->ses_flags;
    if (r == &reg->reg_orphans_rsp_link) {
        process_orphans(s, g, reg, one_item);
    } else {
        if (!imc_link_on_list(&r->prl_secnd_link)) {
            free_elem(r);
            --s->ses_events_active_cnt;
            return FAIL(s, IMC_ESEVERE);
        }
        imc_list_remove(&r->prl_secnd_link);
        --reg->reg_ses_recv_queue_event_cnt;
        if ((s->ses_flags & kSesOver) || reg->reg_unregistered) {
            free_elem(r);
            --s->ses_events_active_cnt;
        } else if (!event_ok(reg, r)) {
            free_elem(r);
            --s->ses_events_active_cnt;
            return FAIL(s, IMC_ESEVERE);
        } else {
            file_event(s, g, reg, r, one_item);
        }
    }
    wake_drain_waiters(s);
    *released = releasable_rsp(g, reg);
    if ((s->ses_flags & IMC_SES_FAILED) && !(flags_before & IMC_SES_FAILED))
        return imc_pset_error(IMC_SRC, s->ses_error);
    return 0;
}

/* ---- answers to registration commands ------------------------------------------------------ */

int imc_process_reggrp_ereg_related_pmsg_rsp(imc_sess_t* s, imc_pmsg_rsp_t** rp) {
    imc_pmsg_rsp_t* r = *rp;
    if (!r || !r->prl_msg || r->prl_len < IMC_RSP_HDR) {
        if (r) free_elem(r);
        *rp = nullptr;
        return FAIL(s, IMC_ESEVERE);
    }
    const uint32_t code = imc_rd32(r->prl_msg + 4);
    const bool failed = imc_rd32(r->prl_msg + 32) != 0;
    int kind;
    if (code & IMC_CODE_REGISTER)
        kind = failed ? 1 : 0;
    else if (code & IMC_CODE_UNREG)
        kind = failed ? 3 : 2;
    else if (code & IMC_CODE_QEVENT)
        kind = failed ? 5 : 4;
    else
        kind = -1;
    const uint32_t reg_id = imc_rd32(r->prl_msg + 16);
    void* e = nullptr;
    imc_reggrp_t* g = nullptr;
    imc_reg_t* reg = nullptr;
    if (kind >= 0 && ih_get_elem(&s->ses_reggrp_heap, reg_id >> 16, &e) == 1) {
        g = static_cast<imc_reggrp_t*>(e);
        imc_lock(&g->rgp_mutex);
        reg = find_reg(g, reg_id);
    }
    auto internal = [&]() {
        if (g) imc_unlock(&g->rgp_mutex);
        free_elem(r);
        *rp = nullptr;
        return FAIL(s, IMC_ESEVERE);
    };
    if (!reg) return internal();
    auto hold = [&](imc_pmsg_rsp_t** slot) {
        *slot = r;
        r->prl_flags |= IMC_PRL_DELAYED;
        *rp = nullptr;
        imc_unlock(&g->rgp_mutex);
        return 0;
    };
    if (kind == 4) {
        if (!reg->reg_qevent_active || reg->reg_qevent_rsp ||
            reg->reg_qevent_recv_cnt < reg->reg_qevent_dlvr_cnt)
            return internal();
        reg->reg_qevent_rsp_recvd = 1;
        if (reg->reg_qevent_dlvr_cnt < reg->reg_qevent_recv_cnt) return hold(&reg->reg_qevent_rsp);
    }
    if (kind == 2) {
        reg->reg_unregistered = 1;
        if (reg->reg_rsrc_hndl_cnt > 0) {
            if (reg->reg_unreg_rsp) return internal();
            return hold(&reg->reg_unreg_rsp);
        }
    }
    switch (kind) {
        case 0:
            reg->reg_registered = 1;
            break;
        case 1:
            /* A registration the daemon refused has no events to deliver. */
            if (reg->reg_ses_recv_queue_event_cnt != 0 || reg->reg_rsrc_hndl_cnt != 0)
                return internal();
            withdraw_reg(s, g, reg);
            return 0;
        case 2:
            withdraw_reg(s, g, reg);
            return 0;
        case 3:
            reg->reg_unreg_pending = 0;
            break;
        case 4:
            if (r->prl_len < IMC_RSP_HDR + 4 ||
                imc_rd32(r->prl_msg + IMC_RSP_HDR) != reg->reg_qevent_recv_cnt)
                return internal();
            reg->reg_qevent_active = 0;
            break;
        default:
            reg->reg_qevent_active = 0;
            break;
    }
    imc_unlock(&g->rgp_mutex);
    return 0;
}
