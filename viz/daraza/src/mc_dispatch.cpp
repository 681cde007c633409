/*
 * Response processing and dispatch: what happens to a response once the
 * reader (abandoned groups), a waiting thread or a dispatching thread has
 * it.  Pointer responses are collected and handed over when their group
 * completes; callback responses about one resource of one group are
 * delivered one at a time, in arrival order, whichever thread receives
 * them; a group completes exactly once.
 *
 * Callbacks run with no lock of the library held: the delivering thread
 * holds references to the group and the session instead, and relocks
 * session then group afterwards.  Every wait and callback is a cancellation
 * point; the clean-up handlers restore the locks and counts they changed.
 */
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

#include "imc_cmd.h"
#include "imc_event.h"
#include "imc_reggrp.h"
#include "nodeutil/cu_ext.h"
#include "qv/clear_alloc.h"
#include "resclient/mc_api.h"

namespace {
// Top of this thread's stack of running callbacks. Each frame is a local object that points to the
// one below it through up_, so no lock is needed.
thread_local imc_cb_frame_t* t_cb_frames = nullptr;
}  // namespace

imc_cb_frame_t::imc_cb_frame_t(const imc_sess_t* s) : s_(s), up_(t_cb_frames) {
    t_cb_frames = this;
}

/* Frames end innermost first, also when a cancelled thread unwinds. */
imc_cb_frame_t::~imc_cb_frame_t() { t_cb_frames = up_; }

// Walks the whole chain, not just the top: a callback of session A may dispatch session B, and a
// callback of B must still count as being inside A.
bool imc_in_callback_of(const imc_sess_t* s) {
    for (const imc_cb_frame_t* f = t_cb_frames; f != nullptr; f = f->up_)
        if (f->s_ == s) return true;
    return false;
}

namespace {

constexpr uint32_t kDtdMagicLo = 0x74686461u, kDtdMagicHi = 0x524D4341u;

pthread_key_t imc_dispatch_thread_key;
pthread_once_t imc_dispatch_thread_key_once_ctrl = PTHREAD_ONCE_INIT;
// -1 until the key has been created, 0 once it is usable; 1, 2 and 3 are failures that
// imc_dispatch_thread_data_enable turns into errors.
int imc_dispatch_thread_key_status = -1;

// Runs at thread exit for a thread that still has data. Both magic words must match before the
// block is freed, and they are zeroed first, so that a stale pointer no longer passes the test.
void imc_dispatch_thread_data_auto_destroy(void* p) {
    auto* d = static_cast<imc_dispatch_thread_data_t*>(p);
    if (d && d->dtd_magic[0] == kDtdMagicLo && d->dtd_magic[1] == kDtdMagicHi) {
        d->dtd_magic[0] = d->dtd_magic[1] = 0;
        std::free(d);
    }
}

void imc_dispatch_thread_key_create() {
    const int rc =
        pthread_key_create(&imc_dispatch_thread_key, imc_dispatch_thread_data_auto_destroy);
    imc_dispatch_thread_key_status = rc == 0 ? 0 : rc == ENOMEM ? 1 : rc == EAGAIN ? 2 : 3;
}

// Thirty days, or 2,592,000 seconds, ahead on the monotonic clock. It therefore fits only a
// condition variable that was set up with that clock; changes of the wall clock do not move it.
struct timespec far_deadline() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += 30 * 24 * 3600;
    return t;
}

constexpr uint32_t kSesOver = IMC_SES_FAILED | IMC_SES_ENDED;

// Both bits are needed: a group with only one of them set is treated as still wanted.
bool abandoned(const imc_cmdgrp_t* g) {
    return (g->cgp_bits & (IMC_CGP_WAITED | IMC_CGP_ABANDONED)) ==
           (IMC_CGP_WAITED | IMC_CGP_ABANDONED);
}

// The low 16 bits of a response id name the command, the high 16 bits the group. For 0x00030002
// the dispatcher looks up group 3 in the session and this looks up command 2 in that group.
// Returns null if there is none.
imc_cmd_t* find_cmd(imc_cmdgrp_t* g, uint32_t rsp_id) {
    void* e = nullptr;
    if (ih_get_elem(&g->cgp_cmd_heap, rsp_id & 0xFFFF, &e) != 1) return nullptr;
    return static_cast<imc_cmd_t*>(e);
}

// Bit 2 of cmd_flags means the command is still outstanding, bit 1 that its last response has been
// seen. Clearing bit 2 here makes repeated calls harmless, so the group's outstanding count drops
// once per command. Responses in callbacks, waiting behind one, or held back by a registration
// keep the command open even after the last one has arrived.
void cmd_check_complete(imc_cmdgrp_t* g, imc_cmd_t* c) {
    if ((c->cmd_flags & 2) && (c->cmd_flags & 1) && c->cmd_cb_active_cnt == 0 &&
        c->cmd_delayed_rsp_cnt == 0) {
        c->cmd_flags &= uint8_t(~2);
        --g->cgp_rsp_outstanding;
        ++g->cgp_cmd_done_cnt;
    }
}

// Bit 0 of the word at offset 12 marks a command's last response. This reads the message, so it
// must run before the response is freed or handed to a callback.
void set_last(imc_cmd_t* c, const imc_pmsg_rsp_t* r) {
    if (imc_rd32(r->prl_msg + 12) & 1) c->cmd_flags |= 1;
}

// Unlinks from both lists but adjusts no counter; the caller owns the matching decrements. The two
// markers embedded in a group must not come here, as they are not separate allocations.
void free_rsp(imc_pmsg_rsp_t* r) {
    if (imc_link_on_list(&r->prl_prime_link)) imc_list_remove(&r->prl_prime_link);
    if (imc_link_on_list(&r->prl_secnd_link)) imc_list_remove(&r->prl_secnd_link);
    imc_free_pmsg_rsp(r);
}

/* The session fails with error n at this line. */
#define FAIL(s, n) imc_sess_fail((s), __FILE__, __LINE__, (n))

/* ---- delivering one callback response --------------------------------------------------- */

struct DeliverState {
    imc_sess_t* s;
    imc_cmdgrp_t* g;
    cu_iconv_t* conv;
};

// Runs on the normal path as well as on cancellation, so the caller finds both locks held again
// either way. The locks are taken session first, then group, the order used throughout.
void deliver_cleanup(void* arg) {
    auto* d = static_cast<DeliverState*>(arg);
    if (d->conv) cu_iconv_close_1(d->conv);
    imc_lock(&d->s->ses_mutex);
    imc_lock(&d->g->cgp_mutex);
    --d->s->ses_refcnt;
    --d->g->cgp_refcnt;
}

/* Session and group locked on entry and return; both unlocked during the
 * module's routine (and so the program's callback). */
int process_cmdgrp_cb_pmsg_rsp(imc_sess_t* s, imc_cmdgrp_t* g, imc_cmd_t* c, imc_pmsg_rsp_t* r) {
    // The response is consumed on every path. For an abandoned group it is dropped with a result
    // of 0, so the callers do their counting as after a delivery.
    if (abandoned(g)) {
        free_rsp(r);
        return 0;
    }
    /* The routine runs unlocked: it converts with a duplicate of its own. */
    cu_iconv_t* conv = nullptr;
    if (s->ses_from_utf8 && cu_iconv_dup_1(s->ses_from_utf8, &conv) != 0) {
        free_rsp(r);
        return imc_set_error(IMC_SRC, IMC_ENOMEM_UNUSABLE);
    }
    // What the callback needs is copied while the locks are held, since the command and session
    // must not be read after the unlock.
    const imc_rsp_spec_t spec = c->cmd_rsp_spec;
    const mc_sess_hndl_t sh = imc_sess_hndl(s->ses_sess_hndl);
    // The two references keep group and session alive while neither is locked; deliver_cleanup
    // gives them back.
    ++g->cgp_refcnt;
    ++s->ses_refcnt;
    imc_unlock(&g->cgp_mutex);
    imc_unlock(&s->ses_mutex);
    int rc = 0;
    DeliverState d{s, g, conv};
    pthread_cleanup_push(deliver_cleanup, &d);
    imc_clnt_rsp_blk_t* blk = nullptr;
    rc = imc_create_clnt_rsp(&blk, spec.rs_clnt_rsp_size, r);
    if (rc != 0)
        free_rsp(r);
    else {
        // The frame spans just the callback, so a nested dispatch on the same session can tell
        // that it was called from inside one.
        imc_cb_frame_t frame(s);
        rc = spec.rs_rsp_cb(conv, sh, blk, spec.rs_arg1, spec.rs_arg2);
    }
    pthread_cleanup_pop(1);
    return rc;
}

/* ---- serial delivery -------------------------------------------------------------------- */

void queue_marker(imc_sess_t* s, imc_cmdgrp_t* g, imc_pmsg_rsp_t* m) {
    const bool was_empty = imc_list_empty(&s->ses_recv_queue);
    imc_list_append(&s->ses_recv_queue, &m->prl_prime_link);
    ++s->ses_recv_queue_cnt;
    ++g->cgp_ses_recv_queue_cnt;
    // Dispatching threads sleep only while the queue is empty. The broadcast wakes all of them on
    // the first record, so later records need no further signal.
    if (was_empty) pthread_cond_broadcast(&s->ses_recv_cond);
    // A waited group's record goes on two lists, and whichever thread takes it, waiter or
    // dispatcher, must unlink it from both. Other records can be taken by a dispatching thread
    // only and are counted in ses_recv_queue_only_cnt.
    if (g->cgp_bits & IMC_CGP_WAITED) {
        imc_list_append(&g->cgp_recv_list, &m->prl_secnd_link);
        ++g->cgp_recv_queue_cnt;
        pthread_cond_broadcast(&g->cgp_cond);
    } else if (s->ses_recv_queue_only_cnt++ == 0 && s->ses_dispatching_thread_cnt == 0) {
        // The count rises for each such record because it is the left operand of the test; the
        // pipe is signalled just for the first, and only if no thread is dispatching already.
        imc_ses_pipe_ready(s);
    }
}

// One marker embedded in the group stands for any number of orphaned nodes. It can be linked just
// once, hence the tests on both links; process_orphans queues it again while nodes remain.
void queue_orphans_marker(imc_sess_t* s, imc_cmdgrp_t* g) {
    imc_pmsg_rsp_t* m = &g->cgp_orphans_rsp_link;
    if (g->cgp_rsrc_hndl_orphan_cnt > 0 && !imc_link_on_list(&m->prl_prime_link) &&
        !imc_link_on_list(&m->prl_secnd_link))
        queue_marker(s, g, m);
}

// Ends this thread's turn on a node. An empty node leaves the tree and is freed. A node with
// responses left, as after a one-item dispatch, stays in the tree so that newer responses still
// line up behind the older ones, and is offered to another thread as an orphan.
void settle_node(imc_sess_t* s, imc_cmdgrp_t* g, imc_rsrc_hndl_rsps_t* node) {
    if (node->rhr_response_cnt == 0) {
        void* e = node;
        if (rst_delete(&g->cgp_rsrc_hndl_tree, &e) != 1 || e != node) FAIL(s, IMC_ESEVERE);
        --g->cgp_rsrc_hndl_cnt;
        std::free(node);
        return;
    }
    imc_list_append(&g->cgp_rsrc_hndl_orphans, &node->rhr_orphan_link);
    ++g->cgp_rsrc_hndl_orphan_cnt;
    queue_orphans_marker(s, g);
}

struct ListState {
    imc_sess_t* s;
    imc_cmdgrp_t* g;
    imc_rsrc_hndl_rsps_t* node;
    imc_cmd_t* c; /* the command whose response is being delivered */
};

/* Frees what the node still holds, with the count decrements. */
void drop_node_responses(imc_cmdgrp_t* g, imc_rsrc_hndl_rsps_t* node) {
    while (!imc_list_empty(&node->rhr_responses)) {
        auto* r = IMC_CONTAINER(node->rhr_responses.next, imc_pmsg_rsp_t, prl_prime_link);
        --node->rhr_response_cnt;
        if (imc_cmd_t* c = find_cmd(g, r->prl_rsp_id)) {
            // Each queued response was counted in both active counters by process_serial, so
            // dropping it must undo both before completion is tested.
            --c->cmd_cb_active_cnt;
            --g->cgp_cb_active_cnt;
            cmd_check_complete(g, c);
        }
        free_rsp(r);
    }
}

// Runs only on cancellation. The handler inside process_cmdgrp_cb_pmsg_rsp runs before this one
// and relocks session and group, so the counters are changed under the locks here too.
void list_cleanup(void* arg) {
    auto* l = static_cast<ListState*>(arg);
    // The response being delivered has already left the node's list, so drop_node_responses cannot
    // find it; its counts are undone separately.
    if (l->c) {
        --l->c->cmd_cb_active_cnt;
        --l->g->cgp_cb_active_cnt;
        cmd_check_complete(l->g, l->c);
    }
    drop_node_responses(l->g, l->node);
    settle_node(l->s, l->g, l->node);
}

/* Delivers the node's responses in order; in one-item mode stops after the
 * first delivered.  A failure stops delivery and frees the rest. */
int deliver_node_list(imc_sess_t* s, imc_cmdgrp_t* g, imc_rsrc_hndl_rsps_t* node, int one_item) {
    int first_rc = 0;
    ListState st{s, g, node, nullptr};
    pthread_cleanup_push(list_cleanup, &st);
    // The count is read afresh each time round, because other threads may append while the
    // callback runs unlocked. If a node holds one response and another arrives during its
    // callback, the count goes 1, 0, 1 and the loop delivers the second as well.
    while (node->rhr_response_cnt > 0) {
        auto* r = IMC_CONTAINER(node->rhr_responses.next, imc_pmsg_rsp_t, prl_prime_link);
        imc_list_remove(&r->prl_prime_link);
        --node->rhr_response_cnt;
        imc_cmd_t* c = find_cmd(g, r->prl_rsp_id);
        if (!c) {
            free_rsp(r);
            first_rc = FAIL(s, IMC_ESEVERE);
            break;
        }
        int rc = 0;
        bool delivered = false;
        // A failed or ended session drains the list without calling the program. Nothing counts as
        // delivered, so even one-item mode goes on to empty the node.
        if (g->cgp_sess_flags & kSesOver) {
            free_rsp(r);
        } else if (!(c->cmd_flags & 2) || !c->cmd_rsp_spec.rs_rsp_cb) {
            free_rsp(r);
            rc = imc_set_error(IMC_SRC, IMC_ESEVERE);
        } else {
            // Set just around the delivery, so that list_cleanup knows whether a command's counts
            // still have to be undone.
            st.c = c;
            rc = process_cmdgrp_cb_pmsg_rsp(s, g, c, r);
            st.c = nullptr;
            delivered = rc == 0;
        }
        --c->cmd_cb_active_cnt;
        --g->cgp_cb_active_cnt;
        if (rc != 0) {
            // Uses the error the failed routine left in this thread, so nothing that could
            // overwrite it should come in between.
            imc_sess_fail_with_thread_error(s);
            first_rc = rc;
            break;
        }
        // Must follow the decrement, since a command with an active callback count above zero is
        // not complete.
        cmd_check_complete(g, c);
        if (one_item && delivered) break;
    }
    // Leaves the node empty, so that settle_node frees it instead of offering undeliverable
    // responses as orphans.
    if (first_rc != 0) drop_node_responses(g, node);
    pthread_cleanup_pop(0);
    return first_rc;
}

// The tree node for a resource handle acts as a delivery token: the thread that inserts it
// delivers, and the others only append to it. This keeps the callbacks for one resource in order
// although no lock is held while they run.
int process_serial(imc_sess_t* s, imc_cmdgrp_t* g, imc_cmd_t* c, imc_pmsg_rsp_t* r, int one_item) {
    set_last(c, r);
    const uint32_t off = c->cmd_rsp_spec.rs_rsrc_hndl_off;
    // The whole handle must lie inside the message. The sum is made in 64 bits so that a huge
    // offset cannot wrap round and pass the test.
    if (uint64_t(off) + sizeof(qv_resource_handle_t) > r->prl_len) {
        free_rsp(r);
        return FAIL(s, IMC_ESEVERE);
    }
    imc_rsrc_hndl_rsps_t* node = imc_create_rsrc_hndl_rsps(r->prl_msg + off);
    if (!node) {
        free_rsp(r);
        return FAIL(s, IMC_ENOMEM_UNUSABLE);
    }
    void* e = node;
    const int ins = rst_insert(&g->cgp_rsrc_hndl_tree, &e);
    if (ins < 0) {
        std::free(node);
        free_rsp(r);
        return FAIL(s, ins == -2 ? IMC_ENOMEM_UNUSABLE : IMC_ESEVERE);
    }
    // Counted before the response is listed, on both paths below. The last response may be waiting
    // behind an earlier one, and without these counts its command would look complete.
    ++c->cmd_cb_active_cnt;
    ++g->cgp_cb_active_cnt;
    if (ins == 0) {
        /* Another thread delivers for this resource, or its responses wait
         * as orphans: this one goes behind them. */
        auto* existing = static_cast<imc_rsrc_hndl_rsps_t*>(e);
        imc_list_append(&existing->rhr_responses, &r->prl_prime_link);
        ++existing->rhr_response_cnt;
        // The new node served only as a search key; the one already in the tree stays.
        std::free(node);
        return 0;
    }
    imc_list_append(&node->rhr_responses, &r->prl_prime_link);
    node->rhr_response_cnt = 1;
    ++g->cgp_rsrc_hndl_cnt;
    // The node remains in the tree during delivery, which is what sends other threads down the
    // append path above.
    const int rc = deliver_node_list(s, g, node, one_item);
    settle_node(s, g, node);
    return rc;
}

// Takes one orphaned node per call. If the list is empty, *rc is left as the caller set it.
void process_orphans(imc_sess_t* s, imc_cmdgrp_t* g, int one_item, int* rc) {
    if (imc_list_empty(&g->cgp_rsrc_hndl_orphans)) return;
    imc_link_t* l = g->cgp_rsrc_hndl_orphans.next;
    imc_list_remove(l);
    --g->cgp_rsrc_hndl_orphan_cnt;
    // Queued before the delivery, so that another thread can take the next orphaned resource while
    // this one is in a callback. The node taken here is still in the tree and keeps collecting its
    // own responses.
    queue_orphans_marker(s, g);
    auto* node = IMC_CONTAINER(l, imc_rsrc_hndl_rsps_t, rhr_orphan_link);
    *rc = deliver_node_list(s, g, node, one_item);
    settle_node(s, g, node);
}

/* ---- direct delivery ------------------------------------------------------------------- */

struct NonserialState {
    imc_cmdgrp_t* g;
    imc_cmd_t* c;
};

// Runs only on cancellation, after the inner handler has relocked. The normal path does the same
// decrements itself, because it has to look at the result before testing for completion.
void nonserial_cleanup(void* arg) {
    auto* n = static_cast<NonserialState*>(arg);
    --n->c->cmd_cb_active_cnt;
    --n->g->cgp_cb_active_cnt;
    cmd_check_complete(n->g, n->c);
}

// Nothing orders these responses: several threads may be in callbacks for the same command at
// once, and the active counts alone hold back its completion.
int process_nonserial(imc_sess_t* s, imc_cmdgrp_t* g, imc_cmd_t* c, imc_pmsg_rsp_t* r) {
    if (!(c->cmd_flags & 2)) {
        free_rsp(r);
        return FAIL(s, IMC_ESEVERE);
    }
    set_last(c, r);
    ++c->cmd_cb_active_cnt;
    ++g->cgp_cb_active_cnt;
    NonserialState st{g, c};
    int rc;
    pthread_cleanup_push(nonserial_cleanup, &st);
    rc = process_cmdgrp_cb_pmsg_rsp(s, g, c, r);
    pthread_cleanup_pop(0);
    --c->cmd_cb_active_cnt;
    --g->cgp_cb_active_cnt;
    // The command stays outstanding on failure. With the session now failed, check_cmdgrp_complete
    // clears the group's count once none of its records is queued, held back or in a callback.
    if (rc != 0) {
        imc_sess_fail_with_thread_error(s);
        return rc;
    }
    cmd_check_complete(g, c);
    return 0;
}

/* Nobody wants the answer of this group any more: a registration the
 * daemon confirmed for it is withdrawn at once, by an unregistration of the
 * library's own that nobody waits for. */
int unreg_event_rsp_icb(cu_iconv_t*, mc_sess_hndl_t, imc_clnt_rsp_blk_t* blk, void*, void*) {
    // A response that gets as far as this routine is freed and answered with an error, which
    // process_nonserial turns into a failure of the session.
    imc_free_clnt_rsp(blk);
    return imc_set_error(IMC_SRC, IMC_ESEVERE);
}

int withdraw_abandoned_reg(imc_sess_t* s, uint32_t reg_id) {
    uint8_t* cmd = nullptr;
    int rc = imc_unreg_event_create_ipcmd(reg_id, &cmd);
    if (rc == 0) {
        // Zeroed, so the resource offset is 0 and the command takes the direct path rather than
        // the serial one.
        imc_rsp_spec_t spec{};
        spec.rs_type = IMC_RSP_CB;
        spec.rs_rsp_cb = unreg_event_rsp_icb;
        spec.rs_clnt_rsp_size = uint32_t(sizeof(mc_unreg_rsp_t));
        spec.rs_arg1 = reinterpret_cast<void*>(&unreg_event_rsp_icb);
        rc = imc_run_cmd(s, cmd, &spec, nullptr, 0);
    }
    if (rc == 0) return 0;
    // Out of memory is reported with the code that marks the session unusable, because this
    // failure ends the session and not just one call.
    return FAIL(s, rc == IMC_ENOMEM ? int(IMC_ENOMEM_UNUSABLE) : int(IMC_ESEVERE));
}

int process_cmdgrp_pmsg_rsp(imc_sess_t* s, imc_cmdgrp_t* g, imc_pmsg_rsp_t* r, int one_item) {
    imc_cmd_t* c = find_cmd(g, r->prl_rsp_id);
    // Must come before the header words at offsets 4 and 12 are read.
    if (!c || !r->prl_msg || r->prl_len < IMC_RSP_HDR) {
        free_rsp(r);
        return FAIL(s, IMC_ESEVERE);
    }
    const uint32_t code = imc_rd32(r->prl_msg + 4);
    const uint32_t flags = imc_rd32(r->prl_msg + 12);
    if (code & (IMC_CODE_REGISTER | IMC_CODE_UNREG | IMC_CODE_QEVENT)) {
        if (flags & 2) {
            free_rsp(r);
            return FAIL(s, IMC_ESEVERE);
        }
        /* The registration sees its answer first; it may hold it back until
         * the events it must follow have been delivered. */
        imc_pmsg_rsp_t* kept = r;
        if (int rc = imc_process_reggrp_ereg_related_pmsg_rsp(s, &kept)) return rc;
        // The registration now holds the response. The two delayed counts keep command and group
        // open until it comes back flagged IMC_PRL_DELAYED, when imc_handle_cmdgrp_pmsg_rsp lowers
        // them again.
        if (!kept) {
            ++c->cmd_delayed_rsp_cnt;
            ++g->cgp_delayed_rsp_cnt;
            return 0;
        }
        // Done while the message can still be read, as the id at offset 16 is needed. The answer
        // then goes on through the normal path, so that its own command still completes.
        if ((code & IMC_CODE_REGISTER) && abandoned(g) && imc_rd32(r->prl_msg + 32) == 0)
            if (int rc = withdraw_abandoned_reg(s, imc_rd32(r->prl_msg + 16))) {
                free_rsp(r);
                return rc;
            }
    }
    if (flags & 2) { /* abbreviated */
        if (!(c->cmd_flags & 2)) {
            free_rsp(r);
            return FAIL(s, IMC_ESEVERE);
        }
        // An abbreviated response is not shown to the program; all it can do is mark the command
        // as answered.
        set_last(c, r);
        free_rsp(r);
        cmd_check_complete(g, c);
        return 0;
    }
    const imc_rsp_spec_t& spec = c->cmd_rsp_spec;
    if (spec.rs_rsp_ptr) {
        if (!(c->cmd_flags & 2)) {
            free_rsp(r);
            return FAIL(s, IMC_ESEVERE);
        }
        set_last(c, r);
        // An abandoned group's answer is thrown away but still marks the command as answered, so
        // the group can finish and be released.
        if (abandoned(g)) {
            free_rsp(r);
        } else {
            imc_list_append(&c->cmd_rsp_list, &r->prl_prime_link);
            ++c->cmd_rsp_cnt;
        }
        cmd_check_complete(g, c);
        return 0;
    }
    if (spec.rs_rsp_cb) {
        // Offset 0 means that the response names no resource, so there is no order to keep.
        if (spec.rs_rsrc_hndl_off != 0) return process_serial(s, g, c, r, one_item);
        return process_nonserial(s, g, c, r);
    }
    free_rsp(r);
    return FAIL(s, IMC_ESEVERE);
}

/* ---- completion ------------------------------------------------------------------------------ */

/* The pointer responses of a finishing group.  When not every pointer
 * command could be served, the blocks already made are freed again and
 * the caller's variables reset, so no freed block is left in its hands. */
void create_cmdgrp_ptr_rsps(imc_sess_t* s, imc_cmdgrp_t* g) {
    // Leaving early keeps IMC_CGP_PTR_RSPS_BUILT clear and the caller's variables untouched.
    if ((s->ses_flags & IMC_SES_FAILED) && g->cgp_cmd_done_cnt != g->cgp_cmd_cnt) return;
    /* The session stays locked throughout: its own converter is this
     * thread's alone (every other user takes a duplicate). */
    cu_iconv_t* const conv = s->ses_from_utf8;
    /* The commands served so far: a group's pointer commands are few. */
    imc_room_t<imc_cmd_t*, 8> room;
    room.at = nullptr;
    imc_cmd_t** const served = room.take(g->cgp_ptr_cmd_cnt, false);
    if (!served) {
        imc_set_error(IMC_SRC, IMC_ENOMEM);
        imc_sess_fail_with_thread_error(s);
        return;
    }
    size_t n_served = 0;
    bool ok = true;
    // Visits commands by ascending id and stops when all pointer commands have been met. With none
    // in the group the loop does not run, 0 equals 0 at the end, and the group still gets
    // IMC_CGP_PTR_RSPS_BUILT, which it needs to count as complete.
    for (uint32_t id = 0; ok && id < 0xFFFF && n_served < g->cgp_ptr_cmd_cnt; ++id) {
        void* e = nullptr;
        if (ih_get_elem(&g->cgp_cmd_heap, id, &e) != 1) continue;
        auto* c = static_cast<imc_cmd_t*>(e);
        const imc_rsp_spec_t& spec = c->cmd_rsp_spec;
        if (!spec.rs_rsp_ptr) continue;
        served[n_served++] = c;
        // On an interrupted or ended session a command without responses yields a null pointer and
        // a count of 0, and still counts as served.
        if ((s->ses_flags & (IMC_SES_INTERRUPTED | IMC_SES_ENDED)) && c->cmd_rsp_cnt == 0) {
            *static_cast<void**>(spec.rs_arg1) = nullptr;
            if (spec.rs_arg2) *static_cast<uint32_t*>(spec.rs_arg2) = 0;
            continue;
        }
        imc_clnt_rsp_blk_t* blk = nullptr;
        int rc =
            imc_create_clnt_rsp_list(&blk, spec.rs_clnt_rsp_size, c->cmd_rsp_cnt, &c->cmd_rsp_list);
        if (rc == 0) {
            // The responses have gone into the block, so the command must not count them any more.
            c->cmd_rsp_cnt = 0;
            rc = spec.rs_rsp_ptr(conv, blk, static_cast<void**>(spec.rs_arg1),
                                 static_cast<uint32_t*>(spec.rs_arg2));
        }
        if (rc != 0) {
            imc_sess_fail_with_thread_error(s);
            *static_cast<void**>(spec.rs_arg1) = nullptr;
            if (spec.rs_arg2) *static_cast<uint32_t*>(spec.rs_arg2) = 0;
            // The failed command's variables were reset just above, so it is taken off the list
            // that the undo loop walks. If the third of three commands fails, n_served is 2 and
            // the first two blocks are freed.
            --n_served;
            ok = false;
        }
    }
    if (ok && n_served == g->cgp_ptr_cmd_cnt) {
        g->cgp_bits |= IMC_CGP_PTR_RSPS_BUILT;
        room.release();
        return;
    }
    for (size_t i = 0; i < n_served; ++i) {
        imc_cmd_t* c = served[i];
        void** slot = static_cast<void**>(c->cmd_rsp_spec.rs_arg1);
        // The slot is null for a command that was served without responses. Otherwise it holds the
        // pointer given to the caller, from which the owning block is found.
        if (*slot) imc_free_clnt_rsp(imc_clnt_rsp_blk_of(*slot));
        *slot = nullptr;
        if (c->cmd_rsp_spec.rs_arg2) *static_cast<uint32_t*>(c->cmd_rsp_spec.rs_arg2) = 0;
    }
    room.release();
}

struct CompleteState {
    imc_sess_t* s;
    imc_cmdgrp_t* g;
};

// Runs only on cancellation. It also unlinks the group, because the rest of check_cmdgrp_complete
// is then skipped; the id test guards against a group that was unlinked during the callback.
void complete_cb_cleanup(void* arg) {
    auto* st = static_cast<CompleteState*>(arg);
    imc_lock(&st->s->ses_mutex);
    imc_lock(&st->g->cgp_mutex);
    --st->s->ses_refcnt;
    --st->g->cgp_refcnt;
    if (st->g->cgp_cmdgrp_id != IMC_NO_ID) imc_unlink_cmdgrp(st->s, st->g);
}

// A complete group reports 0 whatever the session's state. An incomplete one gets no callback if
// the session failed; otherwise it is told that the session ended or was interrupted, with ended
// taking precedence.
void call_cmdgrp_complete_cb(imc_sess_t* s, imc_cmdgrp_t* g) {
    int result = 0;
    if (!(g->cgp_bits & IMC_CGP_COMPLETE)) {
        if (s->ses_flags & IMC_SES_FAILED) return; /* mc_dispatch_1 reports it */
        result = imc_set_error(IMC_SRC, (s->ses_flags & IMC_SES_ENDED) ? int(IMC_ESESS_ENDED_SENT)
                                                                       : int(IMC_ESESS_INTR_SENT));
    }
    mc_complete_cb_t* cb = g->cgp_complete_cb;
    void* arg = g->cgp_complete_arg;
    const mc_sess_hndl_t sh = imc_sess_hndl(s->ses_sess_hndl);
    ++g->cgp_refcnt;
    ++s->ses_refcnt;
    imc_unlock(&g->cgp_mutex);
    imc_unlock(&s->ses_mutex);
    CompleteState st{s, g};
    pthread_cleanup_push(complete_cb_cleanup, &st);
    {
        imc_cb_frame_t frame(s);
        cb(sh, result, arg);
    }
    pthread_cleanup_pop(0);
    imc_lock(&s->ses_mutex);
    imc_lock(&g->cgp_mutex);
    --s->ses_refcnt;
    --g->cgp_refcnt;
}

void check_cmdgrp_complete(imc_sess_t* s, imc_cmdgrp_t* g, int in_wait) {
    // The active bit is what makes completion happen once: it is cleared below before the callback
    // unlocks, so a second thread that gets here meanwhile returns at once.
    if (!(g->cgp_bits & IMC_CGP_ACTIVE)) return;
    // Once the session has stopped and no record of the group is queued, held back or in a
    // callback, no answer is awaited any more. The done count is not raised: with 5 commands and 3
    // done, outstanding goes from 2 to 0, but 3 is not 5 and the group does not count as complete.
    if (s->ses_flags != 0 && g->cgp_rsp_outstanding > 0 && g->cgp_ses_recv_queue_cnt == 0 &&
        g->cgp_recv_queue_cnt == 0 && g->cgp_delayed_rsp_cnt == 0 && g->cgp_cb_active_cnt == 0)
        g->cgp_rsp_outstanding = 0;
    if (g->cgp_rsp_outstanding != 0) return;
    const bool waited = g->cgp_bits & IMC_CGP_WAITED;
    const bool gone = abandoned(g);
    // A waited group is finished by its waiter, who owns the result variables. Any other thread
    // leaves the end marker on the group's list and wakes the waiter, whose own call with in_wait
    // set then passes this test.
    if (waited && !gone && !in_wait) {
        imc_pmsg_rsp_t* m = &g->cgp_rsp_link;
        if (!imc_link_on_list(&m->prl_secnd_link) && !imc_link_on_list(&m->prl_prime_link)) {
            imc_list_append(&g->cgp_recv_list, &m->prl_secnd_link);
            ++g->cgp_recv_queue_cnt;
        }
        pthread_cond_broadcast(&g->cgp_cond);
        return;
    }
    // For an abandoned group the caller's variables are not written.
    if (!gone) create_cmdgrp_ptr_rsps(s, g);
    g->cgp_bits &= ~IMC_CGP_ACTIVE;
    --s->ses_cmdgrp_active_cnt;
    if (g->cgp_cmd_done_cnt == g->cgp_cmd_cnt && (g->cgp_bits & IMC_CGP_PTR_RSPS_BUILT))
        g->cgp_bits |= IMC_CGP_COMPLETE;
    imc_pmsg_rsp_t* m = &g->cgp_rsp_link;
    // Remembered before unlinking, because ses_recv_queue_only_cnt covers only records that are
    // not on a group's list as well.
    const bool own = imc_link_on_list(&m->prl_secnd_link);
    if (own) {
        imc_list_remove(&m->prl_secnd_link);
        --g->cgp_recv_queue_cnt;
    }
    if (imc_link_on_list(&m->prl_prime_link)) {
        imc_list_remove(&m->prl_prime_link);
        --s->ses_recv_queue_cnt;
        --g->cgp_ses_recv_queue_cnt;
        if (!own) --s->ses_recv_queue_only_cnt;
    }
    if (!waited && g->cgp_complete_cb) call_cmdgrp_complete_cb(s, g);
    if (g->cgp_cmdgrp_id != IMC_NO_ID) imc_unlink_cmdgrp(s, g);
    // Dispatching threads sleep on a stopped session while groups or events are active. The last
    // group to finish wakes them, so that they can return the session's error.
    if (s->ses_flags != 0 && s->ses_cmdgrp_active_cnt == 0 && s->ses_events_active_cnt == 0)
        pthread_cond_broadcast(&s->ses_recv_cond);
}

/* ---- dispatching ----------------------------------------------------------------------------- */

struct GroupRefState {
    imc_sess_t* s;
    imc_cmdgrp_t* g;
    // True until the handler returns normally, which lets the shared clean-up tell a cancellation
    // from an ordinary exit.
    bool cancelled;
};

void group_ref_cleanup(void* arg) {
    auto* st = static_cast<GroupRefState*>(arg);
    /* A delivery cut short by cancellation may have been the group's last. */
    if (st->cancelled) check_cmdgrp_complete(st->s, st->g, 0);
    --st->g->cgp_refcnt;
    // Decided under the lock but acted on after the unlock, since the mutex is part of the group
    // being destroyed.
    const bool destroy = st->g->cgp_refcnt == 0;
    imc_unlock(&st->g->cgp_mutex);
    if (destroy) imc_destroy_cmdgrp(st->g);
}

int dispatch_pmsg_response(imc_sess_t* s, imc_pmsg_rsp_t* r, int one_item) {
    void* e = nullptr;
    if (ih_get_elem(&s->ses_cmdgrp_heap, r->prl_rsp_id >> 16, &e) != 1) {
        free_rsp(r);
        return FAIL(s, IMC_ESEVERE);
    }
    auto* g = static_cast<imc_cmdgrp_t*>(e);
    --g->cgp_ses_recv_queue_cnt;
    imc_lock(&g->cgp_mutex);
    // Takes the record from the waiting thread's list too, so that it is not handled twice.
    if (imc_link_on_list(&r->prl_secnd_link)) {
        imc_list_remove(&r->prl_secnd_link);
        --g->cgp_recv_queue_cnt;
    }
    // Handling may unlock the group or unlink it from the session; this reference keeps it valid
    // until group_ref_cleanup has finished with it.
    ++g->cgp_refcnt;
    GroupRefState st{s, g, true};
    int rc;
    pthread_cleanup_push(group_ref_cleanup, &st);
    rc = imc_handle_cmdgrp_pmsg_rsp(s, g, r, one_item, 0);
    st.cancelled = false;
    pthread_cleanup_pop(1);
    return rc;
}

int dispatch_pmsg_event(imc_sess_t* s, imc_pmsg_rsp_t* r, int one_item) {
    if (r->prl_flags & IMC_PRL_EVENT_STALE) {
        free_rsp(r);
        // Each event is counted as active until it is dealt with. If it were freed without this
        // decrement, threads leaving a stopped session would wait for it.
        --s->ses_events_active_cnt;
        return 0;
    }
    void* e = nullptr;
    if (ih_get_elem(&s->ses_reggrp_heap, r->prl_rsp_id >> 16, &e) != 1) {
        free_rsp(r);
        --s->ses_events_active_cnt;
        return FAIL(s, IMC_ESEVERE);
    }
    auto* g = static_cast<imc_reggrp_t*>(e);
    imc_lock(&g->rgp_mutex);
    imc_pmsg_rsp_t* released = nullptr;
    const int rc = imc_handle_reggrp_pmsg_event(s, g, r, one_item, &released);
    imc_release_reggrp_locked(s, g);
    // Requeueing locks a command group, so it comes after the registration group has been
    // released.
    if (released) imc_requeue_delayed_cmdgrp_pmsg_rsp(s, released);
    return rc;
}

// Called once the session has stopped. Failure outranks ended, and interrupted is what remains.
int sess_state_error(imc_sess_t* s) {
    if (s->ses_flags & IMC_SES_FAILED) return imc_pset_error(IMC_SRC, s->ses_error);
    if (s->ses_flags & IMC_SES_ENDED) return imc_set_error(IMC_SRC, IMC_EENDED);
    return imc_set_error(IMC_SRC, IMC_EINTERRUPTED);
}

// The last thread to leave an ended session, with the reader done and nobody dispatching or
// waiting, clears away the groups that never finished.
void leave_session_check(imc_sess_t* s) {
    if (s->ses_reader_state == IMC_THR_DONE && s->ses_dispatching_thread_cnt == 0 &&
        s->ses_waiting_thread_cnt == 0 && (s->ses_flags & IMC_SES_ENDED))
        imc_unlink_destroy_sess_active_cmdgrps(s);
}

struct DispatchState {
    imc_sess_t* s;
    imc_dispatch_thread_data_t* d;
    int one_item;
    // Tells the cancellation handler whether the reference taken for the wait is still to be given
    // back.
    bool in_cond;
};

void leave_dispatch(DispatchState* st) {
    imc_sess_t* s = st->s;
    // The last dispatching thread makes the pipe ready again if records are left, or if the
    // session has stopped and nothing is active, so that a program polling the descriptor knows to
    // call.
    if (--s->ses_dispatching_thread_cnt == 0 &&
        (s->ses_recv_queue_only_cnt > 0 ||
         (s->ses_flags != 0 && s->ses_cmdgrp_active_cnt == 0 && s->ses_events_active_cnt == 0)))
        imc_ses_pipe_ready(s);
    leave_session_check(s);
    // Depth counts nested dispatch calls in this thread: an inner call takes it from 2 to 1 and
    // must keep the data for the outer one. One-item calls leave the data in place for the next
    // call.
    if (st->d && --st->d->dtd_dispatch_depth == 0 && !st->one_item)
        imc_dispatch_thread_data_destroy();
}

void dispatch_cleanup(void* arg) {
    auto* st = static_cast<DispatchState*>(arg);
    // A cancelled condition wait reacquires the mutex before its handlers run, so the session is
    // locked here.
    if (st->in_cond) --st->s->ses_refcnt;
    leave_dispatch(st);
}

// Entered and left with the session locked. The order of waiting, then taking a record, then
// checking for an end means that records already queued are delivered before the session's state
// is reported.
int imc_dispatch_session(imc_sess_t* s, int one_item) {
    imc_dispatch_thread_data_t* d = nullptr;
    if (int rc = imc_dispatch_thread_data_access(2, &d)) return rc;
    ++d->dtd_dispatch_depth;
    // While a thread is dispatching, the descriptor must not call for another; leave_dispatch
    // restores the signal.
    if (s->ses_dispatching_thread_cnt++ == 0) imc_ses_pipe_notready(s);
    imc_unpark_reader(s);
    DispatchState st{s, d, one_item, false};
    /* Called from inside one of the session's own callbacks, the groups and
     * events still active after the session's end include the one that
     * callback belongs to, which cannot finish before this call returns. */
    const bool nested = imc_in_callback_of(s);
    int rc = 0;
    pthread_cleanup_push(dispatch_cleanup, &st);
    do {
        ++s->ses_refcnt;
        st.in_cond = true;
        struct timespec deadline = far_deadline();
        // A stopped session is still waited on while groups or events are active, because they may
        // yet queue records. A nested call does not wait for them, or it would wait for the
        // callback it was called from.
        while (imc_list_empty(&s->ses_recv_queue) &&
               (s->ses_flags == 0 ||
                (!nested && (s->ses_cmdgrp_active_cnt > 0 || s->ses_events_active_cnt > 0)))) {
            const int w = pthread_cond_timedwait(&s->ses_recv_cond, &s->ses_mutex, &deadline);
            // A timeout just moves the deadline on, so the wait has no real limit.
            if (w == ETIMEDOUT) deadline = far_deadline();
        }
        st.in_cond = false;
        --s->ses_refcnt;
        if (imc_list_empty(&s->ses_recv_queue)) {
            rc = sess_state_error(s);
            break;
        }
        auto* r = IMC_CONTAINER(s->ses_recv_queue.next, imc_pmsg_rsp_t, prl_prime_link);
        imc_list_remove(&r->prl_prime_link);
        --s->ses_recv_queue_cnt;
        if (r->prl_flags & IMC_PRL_EVENT) {
            --s->ses_recv_queue_only_cnt;
            rc = dispatch_pmsg_event(s, r, one_item);
        } else {
            // Must be tested before dispatch_pmsg_response unlinks the second list, or a waited
            // group's record would wrongly lower this count.
            if (!imc_link_on_list(&r->prl_secnd_link)) --s->ses_recv_queue_only_cnt;
            rc = dispatch_pmsg_response(s, r, one_item);
        }
    } while (!one_item && rc == 0);
    pthread_cleanup_pop(0);
    leave_dispatch(&st);
    return rc;
}

struct ApiDispatchState {
    imc_sess_t* s;
};

// Runs only on cancellation, after dispatch_cleanup, and gives up the session lock and the access
// taken by mc_dispatch_1.
void api_dispatch_cleanup(void* arg) {
    if (imc_tl(IMC_TC_THREAD, 1)) imc_trace_id(716);
    imc_sess_release_locked(static_cast<ApiDispatchState*>(arg)->s);
}

}  // namespace

/* ---- the session fails ---------------------------------------------------------------------- */

int imc_sess_fail(imc_sess_t* s, const char* file, int line, int n) {
    // Needs the session locked, like its callers. It returns n unchanged, so a caller can report
    // and leave with a single return statement.
    cu_error_t* e = nullptr;
    imc_pkg_error(&e, file, "1.1", line, n);
    /* The thread's error says the same, for the caller that reports it. */
    if (e) imc_pset_error(file, "1.1", line, e);
    s->ses_flags |= IMC_SES_FAILED;
    imc_sess_set_error(s, 0, e);
    imc_session_cancel_rdwr_threads(s);
    return n;
}

void imc_sess_fail_with_thread_error(imc_sess_t* s) {
    cu_error_t* e = nullptr;
    // If the thread has no usable error, a general severe one is made, so that a failed session
    // has a cause to report.
    if (cu_get_error_1(&e) != 0 || !e || e->cu_error_id == 0) {
        if (e) cu_rel_error_1(e);
        e = nullptr;
        imc_pkg_error(&e, IMC_SRC, IMC_ESEVERE);
    }
    s->ses_flags |= IMC_SES_FAILED;
    imc_sess_set_error(s, 0, e);
    imc_session_cancel_rdwr_threads(s);
}

/* ---- handling a group's record --------------------------------------------------------------- */

int imc_handle_cmdgrp_pmsg_rsp(imc_sess_t* s, imc_cmdgrp_t* g, imc_pmsg_rsp_t* r, int one_item,
                               int in_wait) {
    int rc = 0;
    // An event has no place in a command group. It is freed and uncounted, and r is cleared so
    // that only the completion check still runs.
    if (r && (r->prl_flags & IMC_PRL_EVENT)) {
        free_rsp(r);
        --s->ses_events_active_cnt;
        rc = FAIL(s, IMC_ESEVERE);
        r = nullptr;
    }
    if (r && (r->prl_flags & IMC_PRL_DELAYED)) {
        // Cleared so that the delayed counts are lowered once, and before processing, since a
        // command with a delayed response cannot complete.
        r->prl_flags &= uint8_t(~IMC_PRL_DELAYED);
        imc_cmd_t* c = find_cmd(g, r->prl_rsp_id);
        if (!c) {
            free_rsp(r);
            r = nullptr;
            rc = FAIL(s, IMC_ESEVERE);
        } else {
            --c->cmd_delayed_rsp_cnt;
            --g->cgp_delayed_rsp_cnt;
        }
    }
    if (r == &g->cgp_orphans_rsp_link) {
        process_orphans(s, g, one_item, &rc);
    } else if (r == &g->cgp_rsp_link) {
        /* The end marker only runs the completion check. */
    } else if (r && (s->ses_flags & kSesOver)) {
        free_rsp(r);
    } else if (r) {
        rc = process_cmdgrp_pmsg_rsp(s, g, r, one_item);
    }
    // Runs after failures and for a null r too, as either may be what lets the group finish.
    check_cmdgrp_complete(s, g, in_wait);
    return rc;
}

void imc_requeue_delayed_cmdgrp_pmsg_rsp(imc_sess_t* s, imc_pmsg_rsp_t* r) {
    void* e = nullptr;
    if (ih_get_elem(&s->ses_cmdgrp_heap, r->prl_rsp_id >> 16, &e) != 1) {
        free_rsp(r);
        FAIL(s, IMC_ESEVERE);
        return;
    }
    auto* g = static_cast<imc_cmdgrp_t*>(e);
    imc_lock(&g->cgp_mutex);
    // Nobody waits for an abandoned group, so its released answer is handled at once instead of
    // being queued. The temporary reference protects the group in case handling unlinks it.
    if (abandoned(g)) {
        ++g->cgp_refcnt;
        imc_handle_cmdgrp_pmsg_rsp(s, g, r, 0, 0);
        --g->cgp_refcnt;
        const bool destroy = g->cgp_refcnt == 0;
        imc_unlock(&g->cgp_mutex);
        if (destroy) imc_destroy_cmdgrp(g);
        return;
    }
    queue_marker(s, g, r);
    imc_unlock(&g->cgp_mutex);
}

/* ---- per-thread data ------------------------------------------------------------------------ */

int imc_dispatch_thread_data_enable() {
    pthread_once(&imc_dispatch_thread_key_once_ctrl, imc_dispatch_thread_key_create);
    switch (imc_dispatch_thread_key_status) {
        case 0:
            return 0;
        case 1:
            return imc_set_error(IMC_SRC, IMC_ENOMEM);
        case 2:
            return imc_set_error(IMC_SRC, IMC_ENORESOURCE);
        default:
            return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
}

int imc_dispatch_thread_data_access(int mode, imc_dispatch_thread_data_t** out) {
    *out = nullptr;
    // Mode 0 only looks and accepts that there is no data, mode 1 requires it to exist, and mode 2
    // creates it on first use.
    if (imc_dispatch_thread_key_status != 0) {
        if (mode == 0) return 0;
        if (int rc = imc_dispatch_thread_data_enable()) return rc;
    }
    auto* d =
        static_cast<imc_dispatch_thread_data_t*>(pthread_getspecific(imc_dispatch_thread_key));
    // A block whose magic does not match is reported and neither used nor replaced.
    if (d && (d->dtd_magic[0] != kDtdMagicLo || d->dtd_magic[1] != kDtdMagicHi))
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (!d && mode == 1) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (!d && mode == 2) {
        d = static_cast<imc_dispatch_thread_data_t*>(qv::clear_alloc(1, sizeof *d));
        if (!d) return imc_set_error(IMC_SRC, IMC_ENOMEM);
        d->dtd_magic[0] = kDtdMagicLo;
        d->dtd_magic[1] = kDtdMagicHi;
        const int rc = pthread_setspecific(imc_dispatch_thread_key, d);
        if (rc != 0) {
            std::free(d);
            return imc_set_error(IMC_SRC, rc == ENOMEM ? IMC_ENOMEM : IMC_ESEVERE);
        }
    }
    *out = d;
    return 0;
}

void imc_dispatch_thread_data_destroy() {
    if (imc_dispatch_thread_key_status != 0) return;
    auto* d =
        static_cast<imc_dispatch_thread_data_t*>(pthread_getspecific(imc_dispatch_thread_key));
    if (!d || d->dtd_magic[0] != kDtdMagicLo || d->dtd_magic[1] != kDtdMagicHi) return;
    // Cleared before the free, because the key's destructor runs at thread exit for a value that
    // is not null and would free the block again.
    pthread_setspecific(imc_dispatch_thread_key, nullptr);
    d->dtd_magic[0] = d->dtd_magic[1] = 0;
    std::free(d);
}

/* ---- public calls ------------------------------------------------------------------------------
 */

extern "C" {

IMC_API int mc_dispatch_1(mc_sess_hndl_t sh, mc_dispatch_opts_t option) {
    const uint32_t h = imc_hndl_of(sh);
    const uint32_t opt = uint32_t(option);
    {
        const void* items[] = {&h, &opt};
        const int sizes[] = {4, 4};
        imc_trace_api_entry(21, 2, items, sizes);
        if (imc_tl(IMC_TC_API, 8)) imc_trace_dispatch_option(opt);
    }
    int rc = 0;
    imc_sess_t* s = nullptr;
    // The option is compared as unsigned, so a negative value becomes a large one and is refused
    // too.
    if (opt > MC_DISPATCH_OPTS_ASSIGN) {
        rc = imc_set_error(IMC_SRC, IMC_EBADOPT);
    } else if ((rc = imc_access_sess_by_hndl(h, &s, false)) == 0) {
        ApiDispatchState st{s};
        pthread_cleanup_push(api_dispatch_cleanup, &st);
        // MC_DISPATCH_OPTS_WAIT handles one record and returns. With the other options the loop
        // goes on until an error or the session's end, so it does not return 0.
        rc = imc_dispatch_session(s, opt == MC_DISPATCH_OPTS_WAIT);
        // The handler is dropped without running, as the normal path releases the session itself
        // without the cancellation trace.
        pthread_cleanup_pop(0);
        imc_sess_release_locked(s);
        if (rc == 0) imc_set_no_error(IMC_SRC);
    }
    imc_trace_api_exit(21, rc, 0, nullptr, nullptr);
    return rc;
}

IMC_API int mc_get_descriptor_1(mc_sess_hndl_t sh, int* fd) {
    const uint32_t h = imc_hndl_of(sh);
    {
        const void* items[] = {&h, &fd};
        const int sizes[] = {4, int(sizeof fd)};
        imc_trace_api_entry(13, 2, items, sizes);
    }
    int rc = 0;
    int out = -1;
    imc_sess_t* s = nullptr;
    if (!fd) {
        rc = imc_set_error(IMC_SRC, IMC_ENOTDESC, -1);
    } else if ((rc = imc_access_sess_by_hndl(h, &s, false)) == 0) {
        // A session that is not fit for use yields its error before a pipe is made, and *fd stays
        // unchanged.
        rc = imc_check_sess_ok(s->ses_flags, s->ses_error);
        if (rc == 0) rc = imc_ses_pipe_create(s);
        if (rc == 0) {
            /* A program that polls the descriptor learns of the daemon's
             * end without calling: the reader thread waits for input. */
            imc_unpark_reader(s);
            // Records may have been queued before the pipe existed, so its state is brought up to
            // date; otherwise the program could poll without being told of them.
            if (s->ses_dispatching_thread_cnt == 0 && s->ses_recv_queue_only_cnt > 0)
                imc_ses_pipe_ready(s);
            out = (s->ses_pipe_bits & IMC_PIPE_EXISTS) ? s->ses_pipe_fd[0] : -1;
            *fd = out;
            imc_set_no_error(IMC_SRC);
        }
        // Needed on success and failure alike, since the session is locked once the access has
        // succeeded.
        imc_unlock(&s->ses_mutex);
    }
    const void* items[] = {&out};
    const int sizes[] = {4};
    imc_trace_api_exit(13, rc, 1, items, sizes);
    return rc;
}

}  // extern "C"
