/*
 * Session, command-group, command, registration-group and registration
 * objects: creation, linking, unlinking and destruction, the session
 * handles, and queueing a command group for the writer thread.
 *
 * The destroy routines check their invariants with IMC_ASSERT: reaching one
 * broken is a programming error of this library, never the peer's doing.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "imc_int.h"
#include "nodeutil/cu_ext.h"
#include "qv/clear_alloc.h"
#include "viztables/hndl_table.h"
#include "wireconv/qv_pmsg.h"

namespace {

// Both arguments are cast to whole nodes, not bare handles, so a tree lookup needs a node as its
// key, of which just rhr_rsrc_hndl has to be filled in. The same comparator serves the trees of
// command groups and of registrations.
int rsrc_hndl_compare(const void* key, const void* element) {
    return cu_rsrc_hndl_cmp_1(&static_cast<const imc_rsrc_hndl_rsps_t*>(key)->rhr_rsrc_hndl,
                              &static_cast<const imc_rsrc_hndl_rsps_t*>(element)->rhr_rsrc_hndl);
}

uint32_t free_node_responses(imc_rsrc_hndl_rsps_t* node);

// Passed to rst_init as the element cleanup of both kinds of resource tree. The responses go
// first, because the node holds the head of their list.
void imc_rsrc_hndl_rsps_clean(void* element) {
    auto* node = static_cast<imc_rsrc_hndl_rsps_t*>(element);
    free_node_responses(node);
    std::free(node);
}

// Waits with a timeout on these conditions must give a deadline taken from CLOCK_MONOTONIC, which
// setting the wall clock does not move. A failed attribute init gives -1, which sys_failure
// reports as plain IMC_ESEVERE, since it matches neither ENOMEM nor EAGAIN.
int init_cond(pthread_cond_t* c) {
    pthread_condattr_t a;
    if (pthread_condattr_init(&a) != 0) return -1;
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    const int rc = pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
    return rc;
}

/* Mutex and condition failures: memory and resource causes are recorded
 * first (the trace shows them), then replaced by the final 2610-601. */
int sys_failure(int rc, int line) {
    if (rc == ENOMEM)
        imc_set_error(__FILE__, "1.1", line, IMC_ENOMEM);
    else if (rc == EAGAIN)
        imc_set_error(__FILE__, "1.1", line, IMC_ENORESOURCE);
    return imc_set_error(__FILE__, "1.1", line, IMC_ESEVERE);
}

// Leaves both links off any list, with the id value that means unlinked; the unlink routines put
// the same 0xFFFFFFFF back.
void init_rsp_link(imc_pmsg_rsp_t* r, uint8_t flags) {
    imc_list_init(&r->prl_prime_link);
    imc_list_init(&r->prl_secnd_link);
    r->prl_flags = flags;
    r->prl_rsp_id = 0xFFFFFFFFu;
}

/* A command's answers let go, its block left. */
void empty_cmd(imc_cmd_t* c) {
    IMC_ASSERT(c->cmd_magic == IMC_CMD_MAGIC);
    // The command must already be out of its group's heap, with its id reset, or the heap would
    // keep pointing at an emptied block.
    IMC_ASSERT(c->cmd_cmdmem_id == IMC_NO_ID);
    while (!imc_list_empty(&c->cmd_rsp_list)) {
        imc_link_t* l = c->cmd_rsp_list.next;
        // Unlinking has to come before freeing: imc_free_pmsg_rsp ignores a response that is still
        // on a list, and it would leak.
        imc_list_remove(l);
        imc_free_pmsg_rsp(IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link));
    }
    // With the magic gone, emptying the same command twice trips the first assertion, until
    // imc_create_cmd sets it up again.
    c->cmd_magic = 0;
}

// Takes the address so that the pointer ends up null and a second close does nothing.
void close_conv(cu_iconv_t** c) {
    if (*c) cu_iconv_close_1(*c);
    *c = nullptr;
}

// A null source asks for no copy and leaves its out pointer as it was. Either all requested copies
// exist on return or none does. If the second copy fails, close_conv reads *to_copy even when
// there was no first source, so it must come in null.
int dup_convs(cu_iconv_t* to, cu_iconv_t* from, cu_iconv_t** to_copy, cu_iconv_t** from_copy) {
    if (to && cu_iconv_dup_1(to, to_copy) != 0) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    if (from && cu_iconv_dup_1(from, from_copy) != 0) {
        if (to_copy) close_conv(to_copy);
        return imc_set_error(IMC_SRC, IMC_ENOMEM);
    }
    return 0;
}

// One table serves the sessions of the whole process. Where both locks are needed, its mutex is
// taken before ses_mutex; taking them the other way round could deadlock with a lookup.
viztables::HandleTable imc_sess_hndl_table;

/* Adds an object to an id heap: 0 and its id, else the error recorded. */
int add_to_heap(ih_heap_t* heap, void* obj, uint32_t* id) {
    const int rc = ih_add_elem(heap, id, obj);
    if (rc == 0) return 0;
    // A result of -2 is taken as lack of memory: that cause is recorded first, and the caller
    // still gets IMC_ESEVERE like for other heap failures.
    if (rc == -2) imc_set_error(IMC_SRC, IMC_ENOMEM);
    return imc_set_error(IMC_SRC, IMC_ESEVERE);
}

/* A group joins a session: its id from the session's heap and its own
 * duplicates of the session's converters, of those it asks for (a null
 * out pointer asks for none). */
int link_group(imc_sess_t* s, ih_heap_t* heap, uint32_t linked, void* obj, cu_iconv_t** to,
               cu_iconv_t** from, uint32_t* id) {
    // The id later becomes the upper 16 bits of a response or registration id, so the number of
    // linked objects has to stay within what 16 bits can tell apart.
    if (linked > 0xFFFE) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (int rc = add_to_heap(heap, obj, id)) return rc;
    if (dup_convs(to ? s->ses_to_utf8 : nullptr, from ? s->ses_from_utf8 : nullptr, to, from) !=
        0) {
        // The id is taken back out of the heap, so a failed link leaves no entry for an object the
        // caller may go on to free.
        void* e = nullptr;
        ih_rem_elem(heap, *id, &e);
        return IMC_ENOMEM;
    }
    return 0;
}

/* Frees the responses on a resource-handle node's list; returns how many. */
uint32_t free_node_responses(imc_rsrc_hndl_rsps_t* node) {
    uint32_t n = 0;
    while (!imc_list_empty(&node->rhr_responses)) {
        imc_link_t* l = node->rhr_responses.next;
        imc_list_remove(l);
        imc_free_pmsg_rsp(IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link));
        ++n;
    }
    // The stored count must agree with the list. Callers subtract the returned number from session
    // totals, so a mismatch would spread to those.
    IMC_ASSERT(node->rhr_response_cnt == n);
    node->rhr_response_cnt = 0;
    return n;
}

}  // namespace

/* ---- message records ------------------------------------------------------------ */

void imc_free_pmsg_cmd(imc_pmsg_cmd_t* m) {
    // A record still on a list is left untouched, so whoever wants it freed has to unlink it
    // first.
    if (!m || imc_link_on_list(&m->link)) return;
    std::free(m->pcm_cmd);
    std::free(m);
}

namespace {

/* false: the message is on a list, whose owner frees it. */
bool empty_pmsg_cmdgrp(imc_pmsg_cmdgrp_t* m, imc_sess_t* s = nullptr) {
    // A null message also gives false, which spares the callers a test of their own before they
    // free or keep the block.
    if (!m || imc_link_on_list(&m->link)) return false;
    while (!imc_list_empty(&m->pcg_cmds)) {
        imc_link_t* l = m->pcg_cmds.next;
        imc_list_remove(l);
        auto* c = IMC_CONTAINER(l, imc_pmsg_cmd_t, link);
        if (s) {
            // Blocks whose length word is above the limit are freed, so that one huge command does
            // not stay allocated among the session's spares. Smaller ones stay attached to their
            // record for imc_cmd_bytes_offer_t to offer again.
            if (c->pcm_cmd && imc_rd32(c->pcm_cmd) > IMC_KEPT_CMD_BYTES) {
                std::free(c->pcm_cmd);
                c->pcm_cmd = nullptr;
            }
            s->ses_spare_pcmd.give(c);
        } else {
            imc_free_pmsg_cmd(c);
        }
    }
    // The header bytes belong to the message but are a separate allocation, so they go before the
    // caller frees or keeps the block.
    m->pcg_hdr.release();
    return true;
}

}  // namespace

/* ---- command bytes kept for the next command ---------------------------------- */

namespace {

// The library's default thread-local model: it may be loaded late (the Java
// bindings load it), where an initial-exec variable takes the C library's
// small static reserve.
thread_local imc_pmsg_cmd_t* t_cmd_offer = nullptr;

}  // namespace

// Takes one spare record from the session and shows it to this thread alone for the lifetime of
// the object. With no spare, rec_ is null and nothing is on offer. There is one slot per thread,
// so offers must not be nested: the inner one would replace and then clear the outer.
imc_cmd_bytes_offer_t::imc_cmd_bytes_offer_t(imc_sess_t* sess)
    : sess_(sess), rec_(sess->ses_spare_pcmd.take()) {
    t_cmd_offer = rec_;
}

// The slot is cleared first so that no later call sees a record the session has back. The record
// is returned even when its bytes were taken; its pcm_cmd is then null.
imc_cmd_bytes_offer_t::~imc_cmd_bytes_offer_t() {
    t_cmd_offer = nullptr;
    if (rec_) sess_->ses_spare_pcmd.give(rec_);
}

// Passes ownership of the offered bytes to the caller, or gives null if there are none or they may
// be too short. A block whose length word is 64 serves a request for 48 but not one for 72, even
// if the allocation itself is larger.
uint8_t* imc_take_offered_cmd_bytes(uint32_t length) {
    imc_pmsg_cmd_t* r = t_cmd_offer;
    /* A written command's length word is at most its block's size. */
    if (!r || !r->pcm_cmd || imc_rd32(r->pcm_cmd) < length) return nullptr;
    uint8_t* b = r->pcm_cmd;
    // Both the record and the slot let go of the block, so it cannot be handed out twice or freed
    // with the record. Just the first `length` bytes are zeroed; what lies beyond keeps its old
    // content.
    r->pcm_cmd = nullptr;
    t_cmd_offer = nullptr;
    return static_cast<uint8_t*>(std::memset(b, 0, length));
}

// Frees everything, commands included, without feeding the session's spare lists;
// imc_release_pmsg_cmdgrp is the variant that keeps blocks for reuse.
void imc_free_pmsg_cmdgrp(imc_pmsg_cmdgrp_t* m) {
    if (empty_pmsg_cmdgrp(m)) std::free(m);
}

// With a session, the message and its command records go to the spare lists; with a null one, all
// of it is freed. Either way the caller must have unlinked the message, or nothing happens.
void imc_release_pmsg_cmdgrp(imc_sess_t* s, imc_pmsg_cmdgrp_t* m) {
    if (!empty_pmsg_cmdgrp(m, s)) return;
    if (s)
        s->ses_spare_pmsg.give(m);
    else
        std::free(m);
}

void imc_free_pmsg_rsp(imc_pmsg_rsp_t* r) {
    // A response can be on two lists at once, so it has to be off both before it may go.
    if (!r || imc_link_on_list(&r->prl_prime_link) || imc_link_on_list(&r->prl_secnd_link)) return;
    // The flags tell how the memory was obtained: IMC_PRL_OWN_ALLOC means message and record are
    // two blocks, IMC_PRL_WITH_MSG that freeing the record is enough. With neither, nothing is
    // freed, which is what protects the records embedded in groups and registrations.
    if (r->prl_flags & IMC_PRL_OWN_ALLOC) {
        std::free(r->prl_msg);
        std::free(r);
    } else if (r->prl_flags & IMC_PRL_WITH_MSG) {
        std::free(r);
    }
}

/* ---- session ------------------------------------------------------------------- */

int imc_create_sess(imc_sess_t** out) {
    *out = nullptr;
    // The block comes zeroed, and the rest relies on it: counters start at 0 and pointers at null,
    // as imc_destroy_sess expects of whatever was never set.
    auto* s = static_cast<imc_sess_t*>(qv::clear_alloc(1, sizeof(imc_sess_t)));
    if (!s) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    int rc = pthread_mutex_init(&s->ses_mutex, nullptr);
    if (rc != 0) {
        std::free(s);
        return sys_failure(rc, __LINE__);
    }
    // Counts the steps that succeeded, so the unwinding undoes exactly those, in reverse. If
    // ses_recv_cond fails, stage is 2 and the send and rdwr conditions are destroyed; if the
    // second heap fails, stage is 4 and the first heap is cleaned as well.
    int stage = 0;
    if ((rc = init_cond(&s->ses_rdwr_cond)) == 0 && ++stage &&
        (rc = init_cond(&s->ses_send_cond)) == 0 && ++stage &&
        (rc = init_cond(&s->ses_recv_cond)) == 0 && ++stage &&
        (rc = ih_init(&s->ses_cmdgrp_heap, 0xFFFE)) == 0 && ++stage &&
        (rc = ih_init(&s->ses_reggrp_heap, 0xFFFE)) == 0)
        ++stage;
    if (stage < 5) {
        if (stage > 3) ih_clean(&s->ses_cmdgrp_heap);
        if (stage > 2) pthread_cond_destroy(&s->ses_recv_cond);
        if (stage > 1) pthread_cond_destroy(&s->ses_send_cond);
        if (stage > 0) pthread_cond_destroy(&s->ses_rdwr_cond);
        pthread_mutex_destroy(&s->ses_mutex);
        std::free(s);
        // The heap reports lack of memory as -2, not as an errno value; it is translated so that
        // sys_failure records the cause.
        return sys_failure(rc == -2 ? ENOMEM : rc, __LINE__);
    }
    s->ses_sess_hndl = IMC_NO_HANDLE;
    // Descriptors need -1 because 0 is a valid one, and imc_destroy_sess closes the wake and
    // unpark descriptors whenever they are not negative.
    s->ses_fd = -1;
    s->ses_wake_fd = -1;
    s->ses_unpark_fd = -1;
    s->ses_pipe_fd[0] = s->ses_pipe_fd[1] = -1;
    s->ses_send_seq = s->ses_recv_seq = 1;
    imc_list_init(&s->ses_send_queue);
    imc_list_init(&s->ses_recv_queue);
    s->ses_magic = IMC_SESS_MAGIC;
    *out = s;
    return 0;
}

// The caller must first have ended the threads' use of the session, unlinked its groups and
// emptied its receive queue. What may still be left is the unsent queue, the spares, the handle
// entry and the session's own resources.
void imc_destroy_sess(imc_sess_t* s) {
    IMC_ASSERT(s->ses_magic == IMC_SESS_MAGIC);
    IMC_ASSERT(s->ses_refcnt == 0);
    IMC_ASSERT(s->ses_comm_refcnt == 0);
    IMC_ASSERT(s->ses_cmdgrp_cnt == 0);
    IMC_ASSERT(s->ses_cmdgrp_active_cnt == 0);
    IMC_ASSERT(s->ses_reggrp_cnt == 0);
    IMC_ASSERT(s->ses_events_active_cnt == 0);
    IMC_ASSERT(s->ses_recv_queue_cnt == 0);
    IMC_ASSERT(s->ses_recv_queue_only_cnt == 0);
    IMC_ASSERT(s->ses_dispatching_thread_cnt == 0);
    IMC_ASSERT(s->ses_waiting_thread_cnt == 0);
    IMC_ASSERT(s->ses_direct_cnt == 0);
    IMC_ASSERT(s->ses_security == nullptr);
    IMC_ASSERT((s->ses_pipe_bits & IMC_PIPE_EXISTS) == 0);
    IMC_ASSERT(s->ses_hdr_sig == nullptr && s->ses_hdr_sig_size == 0 && s->ses_hdr_sig_len == 0);
    IMC_ASSERT(s->ses_rsp_sig == nullptr && s->ses_rsp_sig_size == 0 && s->ses_rsp_sig_len == 0);
    // The destroy call is the macro's argument, so IMC_ASSERT has to evaluate its argument in
    // every build. The same holds for the heap calls inside assertions further down.
    IMC_ASSERT(pthread_mutex_destroy(&s->ses_mutex) == 0);
    // The handle's reference is given back when the handle is disabled, so with ses_refcnt at 0
    // just the table entry remains to be removed.
    if (s->ses_sess_hndl != IMC_NO_HANDLE) {
        imc_destroy_sess_hndl(s->ses_sess_hndl);
        s->ses_sess_hndl = IMC_NO_HANDLE;
    }
    if (s->ses_error) cu_rel_error_1(s->ses_error);
    if (s->ses_li_held)
        cu_rel_locale_info_1(s->ses_li_cat_cnt, s->ses_li_cat_ids, s->ses_li_cat_names,
                             s->ses_li_item_cnt, s->ses_li_item_ids, s->ses_li_item_texts,
                             s->ses_li_code_set);
    close_conv(&s->ses_to_utf8);
    close_conv(&s->ses_from_utf8);
    std::free(s->ses_contact);
    pthread_cond_destroy(&s->ses_rdwr_cond);
    if (s->ses_wake_fd >= 0) close(s->ses_wake_fd);
    if (s->ses_unpark_fd >= 0) close(s->ses_unpark_fd);
    std::free(s->ses_rbuf);
    s->ses_spare_cmdgrp.clear();
    s->ses_used_cmdgrp.clear();
    s->ses_spare_pmsg.clear();
    s->ses_spare_cmd.clear();
    s->ses_spare_pcmd.clear();
    ih_clean(&s->ses_cmdgrp_heap);
    ih_clean(&s->ses_reggrp_heap);
    // Once sent, a message belongs to the session and no longer to its group, so those the writer
    // never picked up are freed here. Each is unlinked first, as imc_free_pmsg_cmdgrp skips listed
    // messages.
    while (!imc_list_empty(&s->ses_send_queue)) {
        imc_link_t* l = s->ses_send_queue.next;
        imc_list_remove(l);
        imc_free_pmsg_cmdgrp(IMC_CONTAINER(l, imc_pmsg_cmdgrp_t, link));
        --s->ses_send_queue_cnt;
    }
    IMC_ASSERT(s->ses_send_queue_cnt == 0);
    pthread_cond_destroy(&s->ses_send_cond);
    pthread_cond_destroy(&s->ses_recv_cond);
    s->ses_magic = 0;
    std::free(s);
}

// Several flags can be set at once, and the order decides which is reported: failure first, with
// the session's stored error, then ended, and whatever else is set counts as interrupted.
int imc_check_sess_ok(uint32_t flags, const cu_error_t* error) {
    if (flags == 0) return 0;
    if (flags & IMC_SES_FAILED) return imc_pset_error(IMC_SRC, error);
    if (flags & IMC_SES_ENDED) return imc_set_error(IMC_SRC, IMC_EENDED);
    return imc_set_error(IMC_SRC, IMC_EINTERRUPTED);
}

/* ---- session handles ------------------------------------------------------------- */

int imc_create_sess_hndl(uint32_t* handle, imc_sess_t* sess) {
    // Updates the session without taking ses_mutex. The table lock held to the end keeps a lookup
    // of the new handle out until the session knows it. A caller holding ses_mutex here would
    // reverse the lock order used by imc_access_sess_by_hndl.
    std::lock_guard<std::mutex> lock(imc_sess_hndl_table.mutex());
    const int rc = imc_sess_hndl_table.create(sess, handle);
    if (rc != viztables::kHandleOk) {
        if (rc == viztables::kHandleNoMemory) imc_set_error(IMC_SRC, IMC_ENOMEM);
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
    sess->ses_sess_hndl = *handle;
    // The handle counts as a reference to the session, until imc_access_sess_by_hndl disables it.
    ++sess->ses_refcnt;
    return 0;
}

int imc_publish_sess_hndl(imc_sess_t* sess, uint32_t* handle) {
    std::lock_guard<std::mutex> lock(imc_sess_hndl_table.mutex());
    const int rc = imc_sess_hndl_table.create(sess, handle);
    if (rc != viztables::kHandleOk) {
        if (rc == viztables::kHandleNoMemory) imc_set_error(IMC_SRC, IMC_ENOMEM);
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
    // For a session that other threads may already be using. The table stays locked meanwhile, so
    // a lookup cannot find the new handle before ses_sess_hndl matches it; it would fail with
    // IMC_ESEVERE if it did.
    imc_lock(&sess->ses_mutex);
    sess->ses_sess_hndl = *handle;
    ++sess->ses_refcnt;
    imc_unlock(&sess->ses_mutex);
    return 0;
}

// On success the session comes back with ses_mutex locked and the caller must unlock it; on
// failure no lock is held and *out is not set.
int imc_access_sess_by_hndl(uint32_t handle, imc_sess_t** out, bool disable) {
    std::lock_guard<std::mutex> lock(imc_sess_hndl_table.mutex());
    void* obj = nullptr;
    if (!imc_sess_hndl_table.find(handle, &obj)) return imc_set_error(IMC_SRC, IMC_EBADSESS);
    // An entry without an object is a handle that was valid once, hence a different error than for
    // an unknown handle.
    if (!obj) return imc_set_error(IMC_SRC, IMC_EENDED);
    auto* s = static_cast<imc_sess_t*>(obj);
    // The session is locked while the table still is, so no other thread can disable the handle
    // between finding the session and locking it.
    imc_lock(&s->ses_mutex);
    if (s->ses_sess_hndl != handle) {
        imc_unlock(&s->ses_mutex);
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
    // The entry stays in the table until imc_destroy_sess_hndl, but its reference is dropped now.
    // The count may reach 0 here while the caller still holds the locked session, so the caller
    // has to check it.
    if (disable) {
        imc_sess_hndl_table.disable(handle);
        --s->ses_refcnt;
    }
    *out = s;
    return 0;
}

void imc_destroy_sess_hndl(uint32_t handle) {
    std::lock_guard<std::mutex> lock(imc_sess_hndl_table.mutex());
    imc_sess_hndl_table.destroy(handle, true);
}

// The lock covers one step, not the whole walk, so handles may appear or vanish between two calls.
bool imc_next_sess_hndl(uint32_t* handle, bool first) {
    std::lock_guard<std::mutex> lock(imc_sess_hndl_table.mutex());
    return imc_sess_hndl_table.next(handle, first);
}

/* ---- command groups ----------------------------------------------------------------- */

namespace {

/* The state of a new group, on a block cleared from cgp_refcnt on, its
 * message cleared. */
void start_group(imc_cmdgrp_t* g, imc_pmsg_cmdgrp_t* m) {
    imc_list_init(&m->link);
    imc_list_init(&m->pcg_cmds);
    g->cgp_pmsg = m;
    g->cgp_cmdgrp_hndl = IMC_NO_HANDLE;
    g->cgp_cmdgrp_id = IMC_NO_ID;
    g->cgp_sess_hndl = IMC_NO_HANDLE;
    // A cleared link is not an empty list: each head must be initialised before it can be tested
    // or appended to.
    imc_list_init(&g->cgp_rsrc_hndl_orphans);
    imc_list_init(&g->cgp_recv_list);
    // These two records are part of the group and carry no allocation flag, so they can sit in a
    // queue like answers without imc_free_pmsg_rsp ever freeing them.
    init_rsp_link(&g->cgp_orphans_rsp_link, 0);
    init_rsp_link(&g->cgp_rsp_link, 0);
    g->cgp_magic = IMC_CMDGRP_MAGIC;
}

/* What an unreferenced group holds besides its block, mutex, condition,
 * command heap and resource tree: all let go, but for its first command,
 * emptied, when `keep` is given to hold it. */
void empty_group(imc_cmdgrp_t* g, imc_spare_t<imc_cmd_t>* keep = nullptr) {
    IMC_ASSERT(g->cgp_magic == IMC_CMDGRP_MAGIC);
    IMC_ASSERT(g->cgp_refcnt == 0);
    IMC_ASSERT(g->cgp_cmdgrp_hndl == IMC_NO_HANDLE);
    IMC_ASSERT(g->cgp_cmdgrp_id == IMC_NO_ID);
    IMC_ASSERT(g->cgp_sess_hndl == IMC_NO_HANDLE);
    IMC_ASSERT(g->cgp_session == nullptr);
    IMC_ASSERT((g->cgp_bits & IMC_CGP_ACTIVE) == 0);
    IMC_ASSERT(g->cgp_reggrp == nullptr);
    IMC_ASSERT(g->cgp_rsrc_hndl_cnt == 0 && g->cgp_rsrc_hndl_orphan_cnt == 0);
    IMC_ASSERT(g->cgp_recv_queue_cnt == 0 && g->cgp_ses_recv_queue_cnt == 0);
    IMC_ASSERT(!imc_link_on_list(&g->cgp_rsp_link.prl_prime_link));
    IMC_ASSERT(!imc_link_on_list(&g->cgp_orphans_rsp_link.prl_prime_link));
    if (g->cgp_error) cu_rel_error_1(g->cgp_error);
    g->cgp_error = nullptr;
    close_conv(&g->cgp_to_utf8);
    // This is null when the group was sent, since sending hands the message over; otherwise the
    // unsent commands' bytes go with it.
    imc_free_pmsg_cmdgrp(g->cgp_pmsg);
    g->cgp_pmsg = nullptr;
    std::free(g->cgp_targets);
    g->cgp_targets = nullptr;
    // Ids can have gaps, so the scan goes by id and stops once all counted commands are found.
    // With commands 0, 1 and 3 the count is 3 and the loop ends after i = 3.
    for (uint32_t i = 0, seen = 0; seen < g->cgp_cmd_cnt && i < 0xFFFF; ++i) {
        void* e = nullptr;
        if (ih_rem_elem(&g->cgp_cmd_heap, i, &e) != 1) continue;
        ++seen;
        auto* c = static_cast<imc_cmd_t*>(e);
        // The id is reset right after the heap gave the command up, because empty_cmd asserts it.
        c->cmd_cmdmem_id = IMC_NO_ID;
        if (keep) {
            empty_cmd(c);
            keep->give(c);
            // One command is kept per group; clearing `keep` sends the rest to imc_destroy_cmd.
            keep = nullptr;
        } else {
            imc_destroy_cmd(c, nullptr);
        }
    }
    g->cgp_cmd_cnt = 0;
}

// Where the part of a group that is wiped for reuse begins. The mutex, condition, command heap and
// resource tree are not set up again on recycling, so they must be declared before cgp_refcnt, and
// any state that has to start from zero after it.
constexpr size_t kGroupState = offsetof(imc_cmdgrp_t, cgp_refcnt);

}  // namespace

int imc_create_cmdgrp(imc_cmdgrp_t** out) {
    *out = nullptr;
    auto* g = static_cast<imc_cmdgrp_t*>(qv::clear_alloc(1, sizeof(imc_cmdgrp_t)));
    auto* m = static_cast<imc_pmsg_cmdgrp_t*>(qv::clear_alloc(1, sizeof(imc_pmsg_cmdgrp_t)));
    if (!g || !m) {
        // One of the two may have been allocated; std::free accepts the null other.
        std::free(g);
        std::free(m);
        return imc_set_error(IMC_SRC, IMC_ENOMEM);
    }
    int rc = pthread_mutex_init(&g->cgp_mutex, nullptr);
    if (rc == 0) {
        rc = init_cond(&g->cgp_cond);
        if (rc != 0) pthread_mutex_destroy(&g->cgp_mutex);
    }
    // Each failing step undoes those before it on the spot, so the common exit below has just the
    // two blocks left to free.
    if (rc == 0 && (rc = ih_init(&g->cgp_cmd_heap, 0xFFFE)) != 0) {
        pthread_cond_destroy(&g->cgp_cond);
        pthread_mutex_destroy(&g->cgp_mutex);
        rc = ENOMEM;
    }
    if (rc == 0 && rst_init(&g->cgp_rsrc_hndl_tree, rsrc_hndl_compare, imc_rsrc_hndl_rsps_clean)) {
        ih_clean(&g->cgp_cmd_heap);
        pthread_cond_destroy(&g->cgp_cond);
        pthread_mutex_destroy(&g->cgp_mutex);
        // The cause of a tree failure is not known, so a value is chosen that sys_failure reports
        // as IMC_ESEVERE alone.
        rc = EINVAL;
    }
    if (rc != 0) {
        std::free(g);
        std::free(m);
        return sys_failure(rc, __LINE__);
    }
    start_group(g, m);
    *out = g;
    return 0;
}

// False means the group was emptied but not made ready, and the caller must destroy it. That works
// although imc_destroy_cmdgrp empties it again: the magic is still set, the pointers are null and
// the command count is 0.
bool imc_recycle_cmdgrp(imc_sess_t* s, imc_cmdgrp_t* g) {
    empty_group(g, &s->ses_spare_cmd);
    // The heap and the tree survive the wipe as they are, so leftovers in either would turn up in
    // the next use of the group.
    if (g->cgp_cmd_heap.ih_element_cnt != 0 || g->cgp_rsrc_hndl_tree.rst_node_cnt != 0)
        return false;
    imc_pmsg_cmdgrp_t* m = s->ses_spare_pmsg.take();
    if (m)
        std::memset(m, 0, sizeof *m);
    else
        m = static_cast<imc_pmsg_cmdgrp_t*>(qv::clear_alloc(1, sizeof(imc_pmsg_cmdgrp_t)));
    if (!m) return false;
    // Clears from cgp_refcnt to the end and leaves the initialised mutex, condition, heap and tree
    // before it alone.
    std::memset(reinterpret_cast<char*>(g) + kGroupState, 0, sizeof *g - kGroupState);
    start_group(g, m);
    return true;
}

// Handles at most one used group per call, so the cost of cleaning up is spread out. A group that
// cannot be reused is destroyed.
void imc_ready_used_cmdgrp(imc_sess_t* s) {
    imc_cmdgrp_t* g = s->ses_used_cmdgrp.take();
    if (!g) return;
    if (imc_recycle_cmdgrp(s, g))
        s->ses_spare_cmdgrp.give(g);
    else
        imc_destroy_cmdgrp(g);
}

int imc_link_cmdgrp(imc_sess_t* s, imc_cmdgrp_t* g, bool by_handle) {
    uint32_t id = 0;
    /* Answers are converted with the session's converter under its lock;
     * the group's own copy is only for commands added through its handle,
     * outside the session's lock. */
    if (int rc = link_group(s, &s->ses_cmdgrp_heap, s->ses_cmdgrp_cnt, g,
                            by_handle ? &g->cgp_to_utf8 : nullptr, nullptr, &id))
        return rc;
    g->cgp_cmdgrp_id = id;
    // The lower half 0xFFFF marks the group itself as opposed to one of its commands: group 5 gets
    // 0x0005FFFF, while its command 2 gets 0x00050002 in imc_link_cmd.
    g->cgp_rsp_link.prl_rsp_id = g->cgp_orphans_rsp_link.prl_rsp_id = (id << 16) | 0xFFFF;
    ++s->ses_cmdgrp_cnt;
    // Linking takes a reference in each direction, one on the group and one on the session;
    // imc_unlink_cmdgrp gives both back.
    ++g->cgp_refcnt;
    g->cgp_sess_hndl = s->ses_sess_hndl;
    g->cgp_session = s;
    ++s->ses_refcnt;
    // These are copies as of linking. imc_link_cmd reads cgp_pver, so the group must be linked
    // before commands are added.
    g->cgp_sess_flags = s->ses_flags;
    g->cgp_api_version = s->ses_api_version;
    g->cgp_pver = s->ses_pver;
    return 0;
}

// Undoes the link but never frees the group: the caller has to look at cgp_refcnt afterwards, as a
// handle or another holder may still need it.
void imc_unlink_cmdgrp(imc_sess_t* s, imc_cmdgrp_t* g) {
    void* e = nullptr;
    IMC_ASSERT(ih_rem_elem(&s->ses_cmdgrp_heap, g->cgp_cmdgrp_id, &e) == 1 && e == g);
    g->cgp_cmdgrp_id = IMC_NO_ID;
    g->cgp_rsp_link.prl_rsp_id = g->cgp_orphans_rsp_link.prl_rsp_id = 0xFFFFFFFFu;
    IMC_ASSERT(s->ses_cmdgrp_cnt > 0 && g->cgp_refcnt > 0 && s->ses_refcnt > 0);
    --s->ses_cmdgrp_cnt;
    --g->cgp_refcnt;
    --s->ses_refcnt;
    // empty_group asserts that both are reset, so a group can be neither recycled nor destroyed
    // while linked.
    g->cgp_sess_hndl = IMC_NO_HANDLE;
    g->cgp_session = nullptr;
}

void imc_destroy_cmdgrp(imc_cmdgrp_t* g) {
    // Has to come before ih_clean, since the commands are reached through the heap.
    empty_group(g);
    IMC_ASSERT(pthread_mutex_destroy(&g->cgp_mutex) == 0);
    ih_clean(&g->cgp_cmd_heap);
    rst_clean(&g->cgp_rsrc_hndl_tree);
    pthread_cond_destroy(&g->cgp_cond);
    g->cgp_magic = 0;
    std::free(g);
}

/* ---- commands -------------------------------------------------------------------------- */

int imc_create_cmd(const imc_rsp_spec_t* spec, imc_cmd_t** cmd, imc_pmsg_cmd_t** msg,
                   imc_cmd_t* reuse, imc_pmsg_cmd_t* reuse_msg) {
    *cmd = nullptr;
    *msg = nullptr;
    // Reused blocks are wiped whole, so a recycled command starts out just like one from
    // clear_alloc.
    if (reuse) std::memset(static_cast<void*>(reuse), 0, sizeof *reuse);
    if (reuse_msg) {
        std::free(reuse_msg->pcm_cmd); /* bytes the last build did not take */
        std::memset(static_cast<void*>(reuse_msg), 0, sizeof *reuse_msg);
    }
    auto* c = reuse ? reuse : static_cast<imc_cmd_t*>(qv::clear_alloc(1, sizeof(imc_cmd_t)));
    auto* m = reuse_msg ? reuse_msg
                        : static_cast<imc_pmsg_cmd_t*>(qv::clear_alloc(1, sizeof(imc_pmsg_cmd_t)));
    if (!c || !m) {
        // Blocks passed in for reuse are freed here too: the caller has given them up whether or
        // not the call succeeds.
        std::free(c);
        std::free(m);
        return imc_set_error(IMC_SRC, IMC_ENOMEM);
    }
    c->cmd_cmdmem_id = IMC_NO_ID;
    c->cmd_flags = 2;
    imc_list_init(&c->cmd_rsp_list);
    if (spec) c->cmd_rsp_spec = *spec;
    c->cmd_magic = IMC_CMD_MAGIC;
    imc_list_init(&m->link);
    *cmd = c;
    *msg = m;
    return 0;
}

int imc_link_cmd(imc_cmdgrp_t* g, imc_cmd_t* c, imc_pmsg_cmd_t* m) {
    // The group's id goes into every response id, so the group has to be linked first. A null
    // cgp_pmsg means it was already sent, and a null pcm_cmd that the command was never built.
    if (g->cgp_cmdgrp_id == IMC_NO_ID || g->cgp_cmd_cnt >= 0xFFFF || !g->cgp_pmsg || !m->pcm_cmd)
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    uint32_t len;
    std::memcpy(&len, m->pcm_cmd, 4);
    // Multiples of 8, together with the rounded header in send_cmdgrp, put every command at an
    // offset divisible by 8.
    if (len < IMC_CMD_HDR || len % 8 != 0) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    uint32_t id = 0;
    // Nothing has been changed up to here, so after a failure the command and its message still
    // belong to the caller.
    if (int rc = add_to_heap(&g->cgp_cmd_heap, c, &id)) return rc;
    c->cmd_cmdmem_id = id;
    ++g->cgp_cmd_cnt;
    if (c->cmd_rsp_spec.rs_rsp_ptr) ++g->cgp_ptr_cmd_cnt;
    // Answers find their way back by this id: the upper half selects the group in the session's
    // heap, the lower half the command in the group's heap.
    const uint32_t rsp_id = (g->cgp_cmdgrp_id << 16) | id;
    std::memcpy(m->pcm_cmd + 8, &rsp_id, 4);
    // This word is written for protocol versions above 16; for older ones the bytes stay as the
    // command was built.
    if (g->cgp_pver > 16) {
        const uint32_t all = 0xFFFFFFFFu;
        std::memcpy(m->pcm_cmd + 28, &all, 4);
    }
    // The order of appending is the order in which send_cmdgrp lays out the offsets. From here on
    // the message owns the record.
    imc_list_append(&g->cgp_pmsg->pcg_cmds, &m->link);
    ++g->cgp_pmsg->pcg_cmd_cnt;
    return 0;
}

void imc_destroy_cmd(imc_cmd_t* c, imc_pmsg_cmd_t* m) {
    empty_cmd(c);
    std::free(c);
    // Pass null when the record belongs to a group's message, which frees it itself.
    if (m) imc_free_pmsg_cmd(m);
}

namespace {

/* Frames the group and makes it active; the message goes to the writer,
 * or to the waiting thread through *direct when that may write it. */
int send_cmdgrp(imc_sess_t* s, imc_cmdgrp_t* g, mc_complete_cb_t* cb, void* arg,
                imc_pmsg_cmdgrp_t** direct) {
    imc_pmsg_cmdgrp_t* m = g->cgp_pmsg;
    // Refuses a group that was already sent, has no commands, or whose message does not hold
    // exactly the linked ones.
    if (!m || g->cgp_cmd_cnt == 0 || m->pcg_cmd_cnt != g->cgp_cmd_cnt)
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    const uint32_t count = g->cgp_cmd_cnt;
    // Fixed part plus one 4-byte offset per command, rounded up to a multiple of 8: 52 becomes 56,
    // and 56 stays 56.
    const uint32_t hdr_len = (IMC_GH_FIXED + 4 * count + 7) & ~7u;
    /* A header already made is made again. */
    uint8_t* const h = m->pcg_hdr.take(hdr_len, true);
    if (!h) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    // Summed in 64 bits so that a group too large for the 32-bit length field is noticed instead
    // of wrapping round.
    uint64_t total = hdr_len;
    uint32_t i = 0;
    for (imc_link_t* l = m->pcg_cmds.next; l != &m->pcg_cmds; l = l->next, ++i) {
        // Keeps the offset writes inside the table, which has room for `count` entries.
        if (i >= count) break;
        // Offsets count from the start of the header. With a header of 56 bytes and commands of 64
        // and 72, they are 56 and 120, and the total is 192. A cut-off offset does no harm, as
        // such a total is refused after the loop.
        const uint32_t off = uint32_t(total);
        std::memcpy(h + IMC_GH_FIXED + 4 * i, &off, 4);
        uint32_t len;
        std::memcpy(&len, IMC_CONTAINER(l, imc_pmsg_cmd_t, link)->pcm_cmd, 4);
        total += len;
    }
    // 0xFFFFFFF8 is the largest multiple of 8 that fits the field. On refusal the header is
    // dropped, and the group keeps its message and stays inactive.
    if (i != count || total > 0xFFFFFFF8u) {
        m->pcg_hdr.release();
        return imc_set_error(IMC_SRC, i != count ? IMC_ESEVERE : 24);
    }
    const uint32_t total32 = uint32_t(total);
    uint16_t flags = 0;
    // The other two options count only together with ordering: ordered with stop-on-error gives 5,
    // stop-on-error alone gives 0.
    if (g->cgp_options & MC_CMD_GRP_OPTS_ORDERED) {
        flags = 1;
        if (g->cgp_options & MC_CMD_GRP_OPTS_NO_INTERLEAVE) flags |= 2;
        if (g->cgp_options & MC_CMD_GRP_OPTS_STOP_ON_ERROR) flags |= 4;
    }
    std::memcpy(h, &total32, 4);
    h[4] = uint8_t(s->ses_pver);
    h[5] = qv_pmsg_arch_props;
    h[6] = 1;
    std::memcpy(h + 8, &IMC_GH_MAGIC, 4);
    std::memcpy(h + 12, &IMC_GH_CMD_GROUP, 2);
    std::memcpy(h + 14, &flags, 2);
    std::memcpy(h + 20, &hdr_len, 4);
    std::memcpy(h + 24, &count, 4);
    // When direct writing is granted, the message is put on no queue and the caller has to write
    // it. Otherwise it is queued even for a waiting caller, and *direct stays null.
    if (direct && imc_take_direct_write(s)) {
        *direct = m;
    } else {
        const bool was_empty = imc_list_empty(&s->ses_send_queue);
        imc_list_append(&s->ses_send_queue, &m->link);
        ++s->ses_send_queue_cnt;
        // A signal is needed only when the queue goes from empty to non-empty; with entries
        // already waiting, the writer has been told.
        if (was_empty) pthread_cond_signal(&s->ses_send_cond);
    }
    // The message now belongs to the queue or the direct writer. Left in place, it would be freed
    // with the group while still being written.
    g->cgp_pmsg = nullptr;
    g->cgp_bits |= IMC_CGP_ACTIVE;
    // Starts at one outstanding answer per command. The active count raised below is lowered again
    // by imc_unlink_destroy_active_cmdgrp if the session ends first.
    g->cgp_rsp_outstanding = g->cgp_cmd_cnt;
    g->cgp_complete_cb = cb;
    g->cgp_complete_arg = arg;
    ++s->ses_cmdgrp_active_cnt;
    /* Nobody waits to read what comes back: the reader thread does. */
    if (!direct) imc_unpark_reader(s);
    return 0;
}

}  // namespace

int imc_send_cmdgrp(imc_sess_t* s, imc_cmdgrp_t* g, mc_complete_cb_t* cb, void* arg) {
    return send_cmdgrp(s, g, cb, arg, nullptr);
}

// Meant for a thread that waits for the answers itself, hence no callback. After success a
// non-null *direct is a message the caller must write; null means it went to the writer's queue.
int imc_send_cmdgrp_waited(imc_sess_t* s, imc_cmdgrp_t* g, imc_pmsg_cmdgrp_t** direct) {
    *direct = nullptr;
    return send_cmdgrp(s, g, nullptr, nullptr, direct);
}

/* ---- registration groups and registrations -------------------------------------------- */

int imc_create_reggrp(imc_reggrp_t** out) {
    *out = nullptr;
    auto* g = static_cast<imc_reggrp_t*>(qv::clear_alloc(1, sizeof(imc_reggrp_t)));
    if (!g) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    int rc = pthread_mutex_init(&g->rgp_mutex, nullptr);
    // Whatever the heap's reason, it is reported as lack of memory, after the mutex is undone.
    if (rc == 0 && ih_init(&g->rgp_reg_heap, 0xFFFE) != 0) {
        pthread_mutex_destroy(&g->rgp_mutex);
        rc = ENOMEM;
    }
    if (rc != 0) {
        std::free(g);
        return sys_failure(rc, __LINE__);
    }
    g->rgp_reggrp_id = IMC_NO_ID;
    g->rgp_magic = IMC_REGGRP_MAGIC;
    *out = g;
    return 0;
}

int imc_link_reggrp(imc_sess_t* s, imc_reggrp_t* g) {
    uint32_t id = 0;
    // A registration group takes its own copies of both converters, where a command group asks for
    // one at most.
    if (int rc = link_group(s, &s->ses_reggrp_heap, s->ses_reggrp_cnt, g, &g->rgp_to_utf8,
                            &g->rgp_from_utf8, &id))
        return rc;
    g->rgp_reggrp_id = id;
    ++s->ses_reggrp_cnt;
    // This is the session's reference to the group. Unlike imc_link_cmdgrp, it takes none on the
    // session in return.
    ++g->rgp_refcnt;
    g->rgp_sess_flags = s->ses_flags;
    return 0;
}

// Drops the session's reference but leaves the group alive; imc_release_reggrp_locked destroys it
// once no reference is left.
void imc_unlink_reggrp(imc_sess_t* s, imc_reggrp_t* g) {
    void* e = nullptr;
    IMC_ASSERT(ih_rem_elem(&s->ses_reggrp_heap, g->rgp_reggrp_id, &e) == 1 && e == g);
    IMC_ASSERT(s->ses_reggrp_cnt > 0 && g->rgp_refcnt > 0);
    g->rgp_reggrp_id = IMC_NO_ID;
    --s->ses_reggrp_cnt;
    --g->rgp_refcnt;
}

void imc_destroy_reggrp(imc_reggrp_t* g) {
    IMC_ASSERT(g->rgp_magic == IMC_REGGRP_MAGIC);
    IMC_ASSERT(g->rgp_refcnt == 0);
    IMC_ASSERT(g->rgp_reggrp_id == IMC_NO_ID);
    IMC_ASSERT(g->rgp_reg_cnt == 0);
    // The group must be unlocked by now, since destroying a locked mutex is undefined in POSIX.
    IMC_ASSERT(pthread_mutex_destroy(&g->rgp_mutex) == 0);
    close_conv(&g->rgp_to_utf8);
    close_conv(&g->rgp_from_utf8);
    ih_clean(&g->rgp_reg_heap);
    g->rgp_magic = 0;
    std::free(g);
}

int imc_create_reg(int class_flag, const imc_event_spec_t* spec, imc_reg_t** out) {
    *out = nullptr;
    auto* r = static_cast<imc_reg_t*>(qv::clear_alloc(1, sizeof(imc_reg_t)));
    if (!r) return imc_set_error(IMC_SRC, IMC_ENOMEM);
    if (rst_init(&r->reg_rsrc_hndl_tree, rsrc_hndl_compare, imc_rsrc_hndl_rsps_clean) != 0) {
        std::free(r);
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
    r->reg_regmem_id = IMC_NO_ID;
    if (spec) r->reg_event_spec = *spec;
    r->reg_class = class_flag ? 1 : 0;
    imc_list_init(&r->reg_rsrc_hndl_orphans);
    imc_list_init(&r->reg_ses_recv_queue_events);
    // The event flag lets walks over the receive queue tell this record from those of command
    // groups, whose ids belong to a different heap. It gives no right to free the record, which is
    // part of the registration.
    init_rsp_link(&r->reg_orphans_rsp_link, IMC_PRL_EVENT);
    r->reg_magic = IMC_REG_MAGIC;
    *out = r;
    return 0;
}

int imc_link_reg(imc_reggrp_t* g, imc_reg_t* r, imc_pmsg_cmd_t* m) {
    if (g->rgp_reggrp_id == IMC_NO_ID || g->rgp_reg_cnt >= 0xFFFF || !m || !m->pcm_cmd)
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    uint32_t code;
    std::memcpy(&code, m->pcm_cmd + 4, 4);
    // The message must be a registering command, because the id is stamped into its bytes below.
    if (!(code & IMC_CODE_REGISTER)) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    uint32_t id = 0;
    if (int rc = add_to_heap(&g->rgp_reg_heap, r, &id)) return rc;
    r->reg_regmem_id = id;
    // Built like a response id but from the registration heaps: group 3 and registration 7 give
    // 0x00030007. It goes to byte 16, apart from the response id that imc_link_cmd puts at byte 8;
    // that function is also the one that appends the message.
    const uint32_t reg_id = (g->rgp_reggrp_id << 16) | id;
    r->reg_orphans_rsp_link.prl_rsp_id = reg_id;
    std::memcpy(m->pcm_cmd + 16, &reg_id, 4);
    ++g->rgp_reg_cnt;
    return 0;
}

void imc_unlink_reg(imc_reggrp_t* g, imc_reg_t* r) {
    void* e = nullptr;
    IMC_ASSERT(ih_rem_elem(&g->rgp_reg_heap, r->reg_regmem_id, &e) == 1 && e == r);
    IMC_ASSERT(g->rgp_reg_cnt > 0);
    r->reg_regmem_id = IMC_NO_ID;
    r->reg_orphans_rsp_link.prl_rsp_id = 0xFFFFFFFFu;
    --g->rgp_reg_cnt;
}

// Expects imc_discard_reg_events and imc_unlink_reg to have run, in that order, as
// imc_release_reggrp_locked does.
void imc_destroy_reg(imc_reg_t* r) {
    IMC_ASSERT(r->reg_magic == IMC_REG_MAGIC);
    IMC_ASSERT(r->reg_regmem_id == IMC_NO_ID);
    IMC_ASSERT(r->reg_qevent_rsp == nullptr && r->reg_unreg_rsp == nullptr);
    IMC_ASSERT(r->reg_rsrc_hndl_cnt == 0 && r->reg_rsrc_hndl_orphan_cnt == 0);
    IMC_ASSERT(r->reg_ses_recv_queue_event_cnt == 0);
    IMC_ASSERT(!imc_link_on_list(&r->reg_orphans_rsp_link.prl_prime_link));
    rst_clean(&r->reg_rsrc_hndl_tree);
    r->reg_magic = 0;
    std::free(r);
}

/* ---- discarding an ended session's work --------------------------------------------------- */

void imc_unlink_destroy_sess_active_cmdgrps(imc_sess_t* s) {
    // The first pass takes the groups' answers out of the session's queue, which brings each
    // group's queue counts to 0 as the per-group routine asserts. Events stay for
    // imc_unlink_destroy_sess_reggrps.
    for (imc_link_t* l = s->ses_recv_queue.next; l != &s->ses_recv_queue;) {
        // Saved beforehand, because the current record may be unlinked and freed.
        imc_link_t* next = l->next;
        auto* r = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        if (!(r->prl_flags & IMC_PRL_EVENT)) {
            void* e = nullptr;
            // The upper half of the response id is the group's id: 0x00050002 leads to group 5.
            IMC_ASSERT(ih_get_elem(&s->ses_cmdgrp_heap, r->prl_rsp_id >> 16, &e) == 1);
            auto* g = static_cast<imc_cmdgrp_t*>(e);
            IMC_ASSERT(g->cgp_bits & IMC_CGP_ACTIVE);
            imc_list_remove(l);
            // A record on its second link is also in the group's own queue and counted there; one
            // that is not is counted as being in the session's queue only. Exactly one of the two
            // counters goes down.
            if (imc_link_on_list(&r->prl_secnd_link)) {
                imc_list_remove(&r->prl_secnd_link);
                --g->cgp_recv_queue_cnt;
            } else {
                --s->ses_recv_queue_only_cnt;
            }
            --g->cgp_ses_recv_queue_cnt;
            --s->ses_recv_queue_cnt;
            imc_free_pmsg_rsp(r);
        }
        l = next;
    }
    // Groups leave the heap during the loop, so it goes by id and ends when the active count
    // reaches 0. Inactive groups are passed over and stay linked.
    for (uint32_t id = 0; id < 0xFFFF && s->ses_cmdgrp_active_cnt > 0; ++id) {
        void* e = nullptr;
        if (ih_get_elem(&s->ses_cmdgrp_heap, id, &e) != 1) continue;
        auto* g = static_cast<imc_cmdgrp_t*>(e);
        if (g->cgp_bits & IMC_CGP_ACTIVE) imc_unlink_destroy_active_cmdgrp(s, g);
    }
    IMC_ASSERT(s->ses_cmdgrp_active_cnt == 0);
}

void imc_unlink_destroy_active_cmdgrp(imc_sess_t* s, imc_cmdgrp_t* g) {
    imc_lock(&g->cgp_mutex);
    // The registration group goes first, as empty_group asserts that cgp_reggrp is null. The locks
    // nest as command group, then registration group.
    if (g->cgp_reggrp) imc_unlink_destroy_reggrp(s, g, g->cgp_reggrp);
    imc_unlink_cmdgrp(s, g);
    g->cgp_bits &= ~IMC_CGP_ACTIVE;
    --s->ses_cmdgrp_active_cnt;
    while (!imc_list_empty(&g->cgp_rsrc_hndl_orphans)) {
        imc_link_t* l = g->cgp_rsrc_hndl_orphans.next;
        imc_list_remove(l);
        // Just the responses are freed here; the node itself is left to the resource tree's
        // cleanup.
        free_node_responses(IMC_CONTAINER(l, imc_rsrc_hndl_rsps_t, rhr_orphan_link));
        --g->cgp_rsrc_hndl_orphan_cnt;
        --g->cgp_rsrc_hndl_cnt;
    }
    IMC_ASSERT(g->cgp_rsrc_hndl_cnt == 0);
    if (imc_link_on_list(&g->cgp_rsp_link.prl_secnd_link))
        imc_list_remove(&g->cgp_rsp_link.prl_secnd_link);
    IMC_ASSERT(g->cgp_recv_queue_cnt == 0 && g->cgp_ses_recv_queue_cnt == 0);
    IMC_ASSERT(!imc_link_on_list(&g->cgp_rsp_link.prl_prime_link));
    // Decided under the lock but acted on after unlocking, as the mutex cannot be destroyed while
    // held. If a reference remains, its holder has to destroy the group later.
    const bool destroy = g->cgp_refcnt == 0;
    imc_unlock(&g->cgp_mutex);
    if (destroy) imc_destroy_cmdgrp(g);
}

void imc_discard_reg_events(imc_sess_t* s, imc_reggrp_t*, imc_reg_t* r) {
    while (!imc_list_empty(&r->reg_rsrc_hndl_orphans)) {
        imc_link_t* l = r->reg_rsrc_hndl_orphans.next;
        imc_list_remove(l);
        // The number of freed events comes back from the helper, so the session's total falls by
        // the whole node at once.
        s->ses_events_active_cnt -=
            free_node_responses(IMC_CONTAINER(l, imc_rsrc_hndl_rsps_t, rhr_orphan_link));
        --r->reg_rsrc_hndl_orphan_cnt;
        --r->reg_rsrc_hndl_cnt;
    }
    IMC_ASSERT(r->reg_rsrc_hndl_cnt == 0);
    while (!imc_list_empty(&r->reg_ses_recv_queue_events)) {
        imc_link_t* l = r->reg_ses_recv_queue_events.next;
        auto* ev = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_secnd_link);
        // Each event is on the registration's list and the session's queue at once. It must leave
        // both, or imc_free_pmsg_rsp would not free it.
        imc_list_remove(l);
        imc_list_remove(&ev->prl_prime_link);
        --r->reg_ses_recv_queue_event_cnt;
        --s->ses_recv_queue_cnt;
        --s->ses_recv_queue_only_cnt;
        --s->ses_events_active_cnt;
        imc_free_pmsg_rsp(ev);
    }
    // The registration's own record may be queued to announce its orphans. It is taken off the
    // queue but not freed, and it is not an event, so ses_events_active_cnt stays as it is.
    if (imc_link_on_list(&r->reg_orphans_rsp_link.prl_prime_link)) {
        imc_list_remove(&r->reg_orphans_rsp_link.prl_prime_link);
        --s->ses_recv_queue_cnt;
        --s->ses_recv_queue_only_cnt;
    }
    if (r->reg_unreg_rsp) {
        imc_free_pmsg_rsp(r->reg_unreg_rsp);
        r->reg_unreg_rsp = nullptr;
    }
    if (r->reg_qevent_rsp) {
        imc_free_pmsg_rsp(r->reg_qevent_rsp);
        r->reg_qevent_rsp = nullptr;
    }
}

void imc_unlink_destroy_reggrp(imc_sess_t* s, imc_cmdgrp_t* cg, imc_reggrp_t* g) {
    imc_lock(&g->rgp_mutex);
    if (cg) {
        // The command group's reference to the registration group is dropped together with its
        // pointer. The session-wide teardown passes null and leaves such a reference standing.
        cg->cgp_reggrp = nullptr;
        --g->rgp_refcnt;
    }
    // The session may have unlinked the group earlier while a command group still held it, so a
    // second unlink has to be avoided.
    if (g->rgp_reggrp_id != IMC_NO_ID) imc_unlink_reggrp(s, g);
    // Unlocks the group and may free it, so it must not be touched after this call.
    imc_release_reggrp_locked(s, g);
}

void imc_propagate_reggrp_sess_flags(imc_sess_t* s) {
    // Nothing leaves the heap here, so the loop counts the groups it has seen; the teardown loops
    // watch the falling count instead.
    for (uint32_t id = 0, seen = 0; id < 0xFFFF && seen < s->ses_reggrp_cnt; ++id) {
        void* e = nullptr;
        if (ih_get_elem(&s->ses_reggrp_heap, id, &e) != 1) continue;
        ++seen;
        auto* g = static_cast<imc_reggrp_t*>(e);
        imc_lock(&g->rgp_mutex);
        g->rgp_sess_flags = s->ses_flags;
        imc_unlock(&g->rgp_mutex);
    }
}

// Gives null when memory runs out and records no error, so the caller has to. The handle's bytes
// are copied, and the new node is on no list and in no tree yet.
imc_rsrc_hndl_rsps_t* imc_create_rsrc_hndl_rsps(const uint8_t* handle) {
    auto* node =
        static_cast<imc_rsrc_hndl_rsps_t*>(qv::clear_alloc(1, sizeof(imc_rsrc_hndl_rsps_t)));
    if (!node) return nullptr;
    std::memcpy(&node->rhr_rsrc_hndl, handle, sizeof node->rhr_rsrc_hndl);
    imc_list_init(&node->rhr_responses);
    imc_list_init(&node->rhr_orphan_link);
    return node;
}

// Must be entered with rgp_mutex locked and always leaves it unlocked. With references left, it
// does nothing else.
void imc_release_reggrp_locked(imc_sess_t* s, imc_reggrp_t* g) {
    if (g->rgp_refcnt > 0) {
        imc_unlock(&g->rgp_mutex);
        return;
    }
    for (uint32_t id = 0; id < 0xFFFF && g->rgp_reg_cnt > 0; ++id) {
        void* e = nullptr;
        if (ih_get_elem(&g->rgp_reg_heap, id, &e) != 1) continue;
        auto* r = static_cast<imc_reg_t*>(e);
        // The order matters: unlinking needs the id that destroying expects to be gone, and
        // destroying asserts that no event is left.
        imc_discard_reg_events(s, g, r);
        imc_unlink_reg(g, r);
        imc_destroy_reg(r);
    }
    // Nobody else holds a reference at this point, so the group can be unlocked and then destroyed
    // along with its mutex.
    imc_unlock(&g->rgp_mutex);
    imc_destroy_reggrp(g);
}

void imc_unlink_destroy_sess_reggrps(imc_sess_t* s) {
    for (uint32_t id = 0; id < 0xFFFF && s->ses_reggrp_cnt > 0; ++id) {
        void* e = nullptr;
        if (ih_get_elem(&s->ses_reggrp_heap, id, &e) != 1) continue;
        // A group still held by a command group is unlinked here but lives on until that reference
        // goes, so the count falls either way and the loop ends.
        imc_unlink_destroy_reggrp(s, nullptr, static_cast<imc_reggrp_t*>(e));
    }
    IMC_ASSERT(s->ses_reggrp_cnt == 0);
    for (imc_link_t* l = s->ses_recv_queue.next; l != &s->ses_recv_queue;) {
        imc_link_t* next = l->next;
        auto* r = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        if (r->prl_flags & IMC_PRL_EVENT) {
            // With all registration groups unlinked, an event still queued has to be marked stale:
            // no registration's list holds it, so the session's counters are the ones to adjust.
            IMC_ASSERT(r->prl_flags & IMC_PRL_EVENT_STALE);
            imc_list_remove(l);
            --s->ses_recv_queue_only_cnt;
            --s->ses_recv_queue_cnt;
            --s->ses_events_active_cnt;
            imc_free_pmsg_rsp(r);
        }
        l = next;
    }
    IMC_ASSERT(s->ses_events_active_cnt == 0);
}
