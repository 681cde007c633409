/*
 * Command groups: the public group routines, the layer every command passes
 * through (adding to a group, running one command alone), the checks of
 * ordered groups, the deadlock check and the wait for a group.
 *
 * A command-group handle holds one group reference; the group's session
 * link holds one session reference, so a linked group keeps its session
 * object alive until the group is sent (and completes) or is cancelled.
 */
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "imc_cmd.h"
#include "imc_reggrp.h"
#include "nodeutil/cu_ext.h"
#include "qv/clear_alloc.h"
#include "resclient/mc_api.h"
#include "viztables/hndl_table.h"

namespace {

viztables::HandleTable imc_cmdgrp_hndl_table;

/* ---- command-group handles -------------------------------------------------------- */

/* The group is not locked by the caller: the table's lock comes first, as
 * in every look-up. */
int create_cmdgrp_hndl(imc_cmdgrp_t* g, uint32_t* handle) {
    std::lock_guard<std::mutex> lock(imc_cmdgrp_hndl_table.mutex());
    const int rc = imc_cmdgrp_hndl_table.create(g, handle);
    if (rc != viztables::kHandleOk) {
        if (rc == viztables::kHandleNoMemory) imc_set_error(IMC_SRC, IMC_ENOMEM);
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
    imc_lock(&g->cgp_mutex);
    g->cgp_cmdgrp_hndl = *handle;
    ++g->cgp_refcnt;
    imc_unlock(&g->cgp_mutex);
    return 0;
}

/* The group of a handle, locked. */
int access_cmdgrp_by_hndl(uint32_t handle, imc_cmdgrp_t** out) {
    std::lock_guard<std::mutex> lock(imc_cmdgrp_hndl_table.mutex());
    void* obj = nullptr;
    if (!imc_cmdgrp_hndl_table.find(handle, &obj) || !obj)
        return imc_set_error(IMC_SRC, IMC_EBADCMDGRP);
    auto* g = static_cast<imc_cmdgrp_t*>(obj);
    imc_lock(&g->cgp_mutex);
    if (g->cgp_cmdgrp_hndl != handle) {
        imc_unlock(&g->cgp_mutex);
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
    *out = g;
    return 0;
}

/* Takes the handle out of the table; the handle's group reference passes to
 * the caller (the group is not locked). */
int take_cmdgrp_hndl(uint32_t handle, imc_cmdgrp_t** out) {
    std::lock_guard<std::mutex> lock(imc_cmdgrp_hndl_table.mutex());
    void* obj = nullptr;
    if (!imc_cmdgrp_hndl_table.find(handle, &obj) || !obj)
        return imc_set_error(IMC_SRC, IMC_EBADCMDGRP);
    imc_cmdgrp_hndl_table.destroy(handle, false);
    auto* g = static_cast<imc_cmdgrp_t*>(obj);
    imc_lock(&g->cgp_mutex);
    g->cgp_cmdgrp_hndl = IMC_NO_HANDLE;
    imc_unlock(&g->cgp_mutex);
    *out = g;
    return 0;
}

void trace_thread_cleanup() {
    if (imc_tl(IMC_TC_THREAD, 1)) imc_trace_id(716);
}

/* ---- response specifications ---------------------------------------------------------- */

int check_rsp_spec(const imc_rsp_spec_t* spec) {
    switch (spec->rs_type) {
        case IMC_RSP_SINGLE:
            if (!spec->rs_arg1) return imc_set_error(IMC_SRC, IMC_EBADRSPPTR);
            if (!spec->rs_rsp_ptr) return imc_set_error(IMC_SRC, IMC_ESEVERE);
            return 0;
        case IMC_RSP_PTR:
            if (!spec->rs_arg1) return imc_set_error(IMC_SRC, IMC_EBADRSPPTR);
            if (!spec->rs_arg2) return imc_set_error(IMC_SRC, IMC_EBADCNTPTR);
            if (!spec->rs_rsp_ptr) return imc_set_error(IMC_SRC, IMC_ESEVERE);
            return 0;
        case IMC_RSP_CB:
            if (!spec->rs_arg1) return imc_set_error(IMC_SRC, IMC_EBADCB);
            if (!spec->rs_rsp_cb) return imc_set_error(IMC_SRC, IMC_ESEVERE);
            return 0;
        default:
            return imc_set_error(IMC_SRC, IMC_ESEVERE);
    }
}

/* Steps 1 to 3 of adding or running a command; the command is freed on failure. */
int check_cmd_args(uint8_t* cmd, const imc_rsp_spec_t* spec, const imc_event_spec_t* espec) {
    if (!cmd) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    int rc = spec ? check_rsp_spec(spec) : imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (rc == 0 && (imc_rd32(cmd + 4) & IMC_CODE_REGISTER)) {
        if (!espec)
            rc = imc_set_error(IMC_SRC, IMC_ESEVERE);
        else if (!espec->es_event_cb)
            rc = imc_set_error(IMC_SRC, IMC_EBADCB);
    }
    if (rc != 0) std::free(cmd);
    return rc;
}

/* A command object holding its protocol command (freed on failure). */
int make_cmd(uint8_t* cmd, const imc_rsp_spec_t* spec, imc_cmd_t** c, imc_pmsg_cmd_t** m,
             imc_cmd_t* reuse = nullptr, imc_pmsg_cmd_t* reuse_msg = nullptr) {
    if (int rc = imc_create_cmd(spec, c, m, reuse, reuse_msg)) {
        std::free(cmd);
        return rc;
    }
    (*m)->pcm_cmd = cmd;
    return 0;
}

/* ---- ordered groups --------------------------------------------------------------------- */

struct imc_cmdgrp_targets_t {
    int type;
    const char* class_name;
    const char* selection;
    qv_resource_handle_t handle;
};

struct Targets {
    const char* class_name = nullptr;
    const char* selection = nullptr;
    const uint8_t* handle = nullptr;
    uint32_t class_word = 0, select_word = 0; /* offsets of the words, 0 none */
};

/* The string an offset word names: -1 none; inside the command and ended
 * before its end, else an error. */
int target_string(const uint8_t* cmd, uint32_t len, uint32_t word, const char** out) {
    if (word < IMC_CMD_HDR || uint64_t(word) + 4 > len) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    const uint32_t off = imc_rd32(cmd + word);
    *out = nullptr;
    if (off == 0xFFFFFFFFu) return 0;
    if (off < IMC_CMD_HDR || off >= len || !std::memchr(cmd + off, 0, len - off))
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    *out = reinterpret_cast<const char*>(cmd + off);
    return 0;
}

int pcmd_targets_off2p(const uint8_t* cmd, int type, int32_t off1, int32_t off2, Targets* t) {
    const uint32_t len = imc_rd32(cmd);
    if (type == IMC_TARGETS_RSRC_HNDL) {
        if (off1 < int32_t(IMC_CMD_HDR) || uint64_t(uint32_t(off1)) + 20 > len)
            return imc_set_error(IMC_SRC, IMC_ESEVERE);
        t->handle = cmd + off1;
        return 0;
    }
    if (off1 < 0) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    t->class_word = uint32_t(off1);
    if (int rc = target_string(cmd, len, t->class_word, &t->class_name)) return rc;
    if (type == IMC_TARGETS_CLASS_SELECT) {
        if (off2 < 0) return imc_set_error(IMC_SRC, IMC_ESEVERE);
        t->select_word = uint32_t(off2);
        if (int rc = target_string(cmd, len, t->select_word, &t->selection)) return rc;
    }
    return 0;
}

bool same_string(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

/* Later commands of an ordered group lose their targets: the daemon applies
 * the first command's to the whole group. */
void pcmd_trim_targets(imc_pmsg_cmd_t* m, const Targets& t) {
    uint8_t* cmd = m->pcm_cmd;
    const uint32_t len = imc_rd32(cmd);
    uint32_t offs[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    int n = 0;
    for (uint32_t word : {t.class_word, t.select_word}) {
        if (word == 0) continue;
        offs[n++] = imc_rd32(cmd + word);
        imc_wr32(cmd + word, 0xFFFFFFFFu);
    }
    /* A removed string followed by nothing but padding was the last thing
     * in the command: cut it (twice, as both may end the command). */
    uint32_t tail = len;
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t& off : offs) {
            if (off == 0xFFFFFFFFu || off >= tail) continue;
            const size_t end = off + std::strlen(reinterpret_cast<const char*>(cmd + off)) + 1;
            bool last = end <= tail;
            for (size_t i = end; last && i < tail; ++i) last = cmd[i] == 0;
            if (!last) continue;
            std::memset(cmd + off, 0, tail - off);
            tail = off;
            off = 0xFFFFFFFFu;
        }
    }
    const uint32_t used = (tail + 7) & ~7u;
    if (used != len) imc_wr32(cmd, used);
}

int ordered_cmdgrp_checks(imc_cmdgrp_t* g, imc_pmsg_cmd_t* m, int type, int32_t off1,
                          int32_t off2) {
    if (!(g->cgp_options & MC_CMD_GRP_OPTS_ORDERED)) return 0;
    if (type == IMC_TARGETS_NONE) return imc_set_error(IMC_SRC, IMC_EORDERED);
    const uint32_t code = imc_rd32(m->pcm_cmd + 4);
    if (type < 0 || type > IMC_TARGETS_RSRC_HNDL || !(code & IMC_CODE_ORDERED))
        return imc_set_error(IMC_SRC, IMC_ESEVERE);
    Targets t;
    if (int rc = pcmd_targets_off2p(m->pcm_cmd, type, off1, off2, &t)) return rc;
    auto* rec = static_cast<imc_cmdgrp_targets_t*>(g->cgp_targets);
    if (!rec) {
        /* The record points into the first command, which lives as long as the group. */
        rec = static_cast<imc_cmdgrp_targets_t*>(qv::clear_alloc(1, sizeof(imc_cmdgrp_targets_t)));
        if (!rec) return imc_set_error(IMC_SRC, IMC_ENOMEM);
        rec->type = type;
        rec->class_name = t.class_name;
        rec->selection = t.selection;
        if (t.handle) std::memcpy(&rec->handle, t.handle, sizeof rec->handle);
        g->cgp_targets = rec;
        return 0;
    }
    bool same = rec->type == type;
    if (same && type == IMC_TARGETS_RSRC_HNDL) {
        qv_resource_handle_t h;
        std::memcpy(&h, t.handle, sizeof h);
        same = cu_rsrcs_are_same_1(&rec->handle, &h) != 0;
    } else if (same) {
        same = same_string(rec->class_name, t.class_name) &&
               (type != IMC_TARGETS_CLASS_SELECT || same_string(rec->selection, t.selection));
    }
    if (!same) return imc_set_error(IMC_SRC, IMC_EORDERED_TARGETS);
    if (type != IMC_TARGETS_RSRC_HNDL) pcmd_trim_targets(m, t);
    return 0;
}

/* ---- waiting ------------------------------------------------------------------------------ */

struct timespec deadline_in(std::chrono::microseconds d) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const long long us = d.count(), ns = t.tv_nsec + (us % 1000000) * 1000;
    t.tv_sec += time_t(us / 1000000 + ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    return t;
}

struct timespec far_deadline() {
    return deadline_in(std::chrono::hours(30 * 24));
}

/* The thread that leaves the session last after its reader ended (and the
 * caller ended it) discards what is still active. */
void leave_session_check(imc_sess_t* s) {
    if (s->ses_reader_state == IMC_THR_DONE && s->ses_dispatching_thread_cnt == 0 &&
        s->ses_waiting_thread_cnt == 0 && (s->ses_flags & IMC_SES_ENDED))
        imc_unlink_destroy_sess_active_cmdgrps(s);
}

/* The record taken off the group's own list (and the session's queue). */
imc_pmsg_rsp_t* take_own_record(imc_sess_t* s, imc_cmdgrp_t* g) {
    if (imc_list_empty(&g->cgp_recv_list)) return nullptr;
    imc_link_t* l = g->cgp_recv_list.next;
    auto* r = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_secnd_link);
    imc_list_remove(l);
    --g->cgp_recv_queue_cnt;
    if (imc_link_on_list(&r->prl_prime_link)) {
        imc_list_remove(&r->prl_prime_link);
        --s->ses_recv_queue_cnt;
        --g->cgp_ses_recv_queue_cnt;
    }
    return r;
}

struct WaitState {
    imc_sess_t* s;
    imc_cmdgrp_t* g;
    bool in_cond;      /* the session reference of the condition wait is held */
    bool group_locked; /* cancelled while handling a record (a callback) */
    bool reading;      /* cancelled waiting for input on the socket, session unlocked */
};

void wait_cmdgrp_cleanup(void* arg) {
    auto* w = static_cast<WaitState*>(arg);
    qv::NoCancel nc;
    if (w->reading) {
        /* The abandoned group's answers are the reader thread's to discard. */
        imc_lock(&w->s->ses_mutex);
        imc_release_read_token(w->s, false);
    }
    if (w->in_cond) --w->s->ses_refcnt;
    if (!w->group_locked) imc_lock(&w->g->cgp_mutex);
    w->g->cgp_bits |= IMC_CGP_ABANDONED;
    while (imc_pmsg_rsp_t* r = take_own_record(w->s, w->g))
        imc_handle_cmdgrp_pmsg_rsp(w->s, w->g, r, 0, 0);
    /* A group whose last delivery was cut short completes here. */
    imc_handle_cmdgrp_pmsg_rsp(w->s, w->g, nullptr, 0, 0);
    --w->g->cgp_refcnt;
    const bool destroy = w->g->cgp_refcnt == 0;
    imc_unlock(&w->g->cgp_mutex);
    if (destroy) imc_destroy_cmdgrp(w->g);
    --w->s->ses_waiting_thread_cnt;
    leave_session_check(w->s);
}

int group_result(imc_cmdgrp_t* g, uint32_t flags, const cu_error_t* err) {
    if (g->cgp_bits & IMC_CGP_COMPLETE) return 0;
    if (flags & IMC_SES_FAILED) return imc_pset_error(IMC_SRC, err);
    if (flags & IMC_SES_ENDED) return imc_set_error(IMC_SRC, IMC_ESESS_ENDED_SENT);
    if (flags & IMC_SES_INTERRUPTED) return imc_set_error(IMC_SRC, IMC_ESESS_INTR_SENT);
    return imc_set_error(IMC_SRC, IMC_ESEVERE);
}

/* Session and group locked on entry and on return.  The group reference
 * taken here is the caller's to drop afterwards.  With `direct`, the group
 * has not been queued: this thread writes it.  While nothing but this group
 * needs the socket read, this thread reads it too (routing whatever comes
 * as the reader thread would), so that the answer costs no hand-off. */
int imc_wait_cmdgrp(imc_sess_t* s, imc_cmdgrp_t* g, imc_pmsg_cmdgrp_t* direct) {
    g->cgp_bits |= IMC_CGP_WAITED;
    ++g->cgp_refcnt;
    imc_unlock(&g->cgp_mutex);
    ++s->ses_waiting_thread_cnt;
    WaitState w{s, g, false, false, false};
    pthread_cleanup_push(wait_cmdgrp_cleanup, &w);
    if (direct)
        imc_direct_write(s, direct);
    else
        imc_ready_used_cmdgrp(s); /* the writer has the group: see imc_direct_write */
    /* A handshake answer comes within the path's limit, and the answers of
     * a session whose caller set a limit within that one, or the daemon
     * (one that accepted and never answers, or stopped inside an answer)
     * counts as lost.  The reader thread reads them, so that this thread,
     * which keeps the time, is never held inside a read. */
    const bool starting = s->ses_starting;
    const std::chrono::microseconds limit =
        starting ? imc_peer_limit() : std::chrono::microseconds(s->ses_answer_limit_us);
    const bool timekeeper = limit.count() > 0;
    bool limited = timekeeper;
    struct timespec limit_at {};
    if (limited) {
        limit_at = deadline_in(limit);
        imc_unpark_reader(s);
    }
    bool active = true;
    while (active) {
        ++s->ses_refcnt;
        w.in_cond = true;
        bool timed = false;
        struct timespec deadline;
        while (imc_list_empty(&g->cgp_recv_list)) {
            if (!timekeeper && imc_take_read_token(s)) {
                imc_unlock(&s->ses_mutex);
                w.reading = true;
                const bool input = imc_direct_wait_input(s);
                w.reading = false;
                if (input)
                    imc_direct_read_route(s);
                else
                    imc_lock(&s->ses_mutex);
                imc_release_read_token(s, true);
                continue;
            }
            if (!timed) deadline = limited ? limit_at : far_deadline(), timed = true;
            const int rc = pthread_cond_timedwait(&g->cgp_cond, &s->ses_mutex, &deadline);
            if (rc != ETIMEDOUT) continue;
            if (limited) {
                /* Its end comes on the group's list as a lost connection's. */
                limited = false;
                imc_answer_overdue(s);
            }
            deadline = far_deadline();
        }
        w.in_cond = false;
        --s->ses_refcnt;
        imc_lock(&g->cgp_mutex);
        w.group_locked = true;
        imc_pmsg_rsp_t* r = take_own_record(s, g);
        imc_handle_cmdgrp_pmsg_rsp(s, g, r, 0, 1);
        active = (g->cgp_bits & IMC_CGP_ACTIVE) != 0;
        w.group_locked = false;
        imc_unlock(&g->cgp_mutex);
    }
    pthread_cleanup_pop(0);
    --s->ses_waiting_thread_cnt;
    leave_session_check(s);
    imc_park_reader_if_idle(s);
    imc_lock(&g->cgp_mutex);
    --g->cgp_refcnt;
    g->cgp_bits |= IMC_CGP_ABANDONED;
    return group_result(g, g->cgp_sess_flags | s->ses_flags,
                        g->cgp_error ? g->cgp_error : s->ses_error);
}

/* A group holding query-event or unregistration commands may not be waited
 * for from inside an event callback. */
int check_cmdgrp_for_deadlock(imc_cmdgrp_t* g) {
    if (g->cgp_qevent_cmd_cnt == 0 && g->cgp_unreg_cmd_cnt == 0) return 0;
    imc_dispatch_thread_data_t* d = nullptr;
    imc_dispatch_thread_data_access(0, &d);
    if (d && d->dtd_callback_depth > 0) return imc_set_error(IMC_SRC, IMC_EDEADLOCK);
    return 0;
}

/* Group locked, unlinked or not: unlock and destroy it when unreferenced. */
void release_group(imc_cmdgrp_t* g) {
    const bool destroy = g->cgp_refcnt == 0;
    imc_unlock(&g->cgp_mutex);
    if (destroy) imc_destroy_cmdgrp(g);
}

/* A group that failed before (or instead of) being sent leaves its session. */
void discard_unsent_group(imc_sess_t* s, imc_cmdgrp_t* g) {
    imc_unmark_cmdgrp_qevents_unregs(s, g);
    if (g->cgp_reggrp) imc_unlink_destroy_reggrp(s, g, g->cgp_reggrp);
    if (g->cgp_cmdgrp_id != IMC_NO_ID) imc_unlink_cmdgrp(s, g);
}

struct RunState {
    imc_sess_t* s;
};

/* A thread cancelled while building under the session's lock lets it go. */
void build_cleanup(void* arg) { imc_unlock(static_cast<pthread_mutex_t*>(arg)); }

void run_cmd_cleanup(void* arg) {
    auto* r = static_cast<RunState*>(arg);
    trace_thread_cleanup();
    imc_sess_release_locked(r->s);
}

}  // namespace

/* ---- sessions after a public call ------------------------------------------------------ */

void imc_sess_release_locked(imc_sess_t* s) {
    if (s->ses_refcnt != 0) {
        imc_unlock(&s->ses_mutex);
        return;
    }
    imc_unlink_destroy_sess_reggrps(s);
    imc_sec_cleanup_session(s);
    imc_unlock(&s->ses_mutex);
    imc_destroy_sess(s);
}

/* ---- converters and versions --------------------------------------------------------------- */

namespace {

int dup_conv(cu_iconv_t* from, cu_iconv_t** out) {
    *out = nullptr;
    if (!from) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    const int rc = cu_iconv_dup_1(from, out);
    if (rc == 0) return 0;
    *out = nullptr;
    return imc_set_error(IMC_SRC, rc == 15 ? IMC_ENOMEM : IMC_ESEVERE);
}

}  // namespace

int imc_access_sess_client_cmd_info(mc_sess_hndl_t h, cu_iconv_t** conv, uint32_t* api,
                                    uint32_t* pver) {
    if (conv) *conv = nullptr;
    imc_sess_t* s = nullptr;
    if (int rc = imc_access_sess_by_hndl(imc_hndl_of(h), &s, false)) return rc;
    int rc = imc_check_sess_ok(s->ses_flags, s->ses_error);
    if (rc == 0 && conv) rc = dup_conv(s->ses_to_utf8, conv);
    if (rc == 0 && api) *api = s->ses_api_version;
    if (rc == 0 && pver) *pver = s->ses_pver;
    imc_unlock(&s->ses_mutex);
    return rc;
}

int imc_access_cmdgrp_client_cmd_info(mc_cmdgrp_hndl_t h, cu_iconv_t** conv, uint32_t* api,
                                      uint32_t* pver) {
    if (conv) *conv = nullptr;
    imc_cmdgrp_t* g = nullptr;
    if (int rc = access_cmdgrp_by_hndl(imc_hndl_of(h), &g)) return rc;
    int rc = imc_check_sess_ok(g->cgp_sess_flags, g->cgp_error);
    if (rc == 0 && conv) rc = dup_conv(g->cgp_to_utf8, conv);
    if (rc == 0 && api) *api = g->cgp_api_version;
    if (rc == 0 && pver) *pver = g->cgp_pver;
    imc_unlock(&g->cgp_mutex);
    return rc;
}

int imc_access_sess_iconv_handle(mc_sess_hndl_t h, cu_iconv_t** conv) {
    return imc_access_sess_client_cmd_info(h, conv, nullptr, nullptr);
}

int imc_access_cmdgrp_iconv_handle(mc_cmdgrp_hndl_t h, cu_iconv_t** conv) {
    return imc_access_cmdgrp_client_cmd_info(h, conv, nullptr, nullptr);
}

/* ---- the command layer ------------------------------------------------------------------------
 */

int imc_add_client_cmd(mc_cmdgrp_hndl_t h, uint8_t* cmd, int type, int32_t off1, int32_t off2,
                       const imc_rsp_spec_t* spec, const imc_event_spec_t* espec) {
    if (int rc = check_cmd_args(cmd, spec, espec)) return rc;
    imc_cmd_t* c = nullptr;
    imc_pmsg_cmd_t* m = nullptr;
    if (int rc = make_cmd(cmd, spec, &c, &m)) return rc;
    imc_cmdgrp_t* g = nullptr;
    int rc = access_cmdgrp_by_hndl(imc_hndl_of(h), &g);
    if (rc != 0) {
        imc_destroy_cmd(c, m);
        return rc;
    }
    rc = imc_check_sess_ok(g->cgp_sess_flags, g->cgp_error);
    if (rc == 0 && g->cgp_cmd_cnt >= 0xFFFF) rc = imc_set_error(IMC_SRC, IMC_EMAXCMDS, 65535);
    if (rc == 0) rc = ordered_cmdgrp_checks(g, m, type, off1, off2);
    /* Registration, query-event and unregistration commands need their
     * registration group, and so the session, whose lock comes first. */
    imc_sess_t* s = nullptr;
    const bool event_cmd =
        (imc_rd32(m->pcm_cmd + 4) & (IMC_CODE_REGISTER | IMC_CODE_QEVENT | IMC_CODE_UNREG)) != 0;
    if (rc == 0 && event_cmd) {
        rc = imc_upstream_sess_lock(g, &s);
        if (rc == 0) {
            rc = imc_event_cmd_bookkeeping(s, g, m, espec, true);
            if (rc != 0) {
                imc_unlock(&g->cgp_mutex);
                imc_unlock(&s->ses_mutex);
                imc_destroy_cmd(c, m);
                return rc;
            }
        }
    }
    if (rc == 0) {
        rc = imc_link_cmd(g, c, m);
        if (rc != 0 && s) imc_event_cmd_bookkeeping_undo(s, g, m, true);
    }
    /* A group cancelled while its lock was let go is this call's to free. */
    const bool destroy = g->cgp_refcnt == 0;
    imc_unlock(&g->cgp_mutex);
    if (s) imc_unlock(&s->ses_mutex);
    if (destroy) imc_destroy_cmdgrp(g);
    if (rc != 0) {
        imc_destroy_cmd(c, m);
        return rc;
    }
    return imc_set_no_error(IMC_SRC);
}

int imc_run_cmd(imc_sess_t* s, uint8_t* cmd, const imc_rsp_spec_t* spec,
                const imc_event_spec_t* espec, int wait) {
    imc_cmd_t* c = nullptr;
    imc_pmsg_cmd_t* m = nullptr;
    imc_cmd_t* reuse = wait ? s->ses_spare_cmd.take() : nullptr;
    imc_pmsg_cmd_t* reuse_msg = wait ? s->ses_spare_pcmd.take() : nullptr;
    if (int rc = make_cmd(cmd, spec, &c, &m, reuse, reuse_msg)) return rc;
    /* A blocking command's group is unreferenced once it returns: the
     * session keeps it for the next one instead of making one each time. */
    imc_cmdgrp_t* g = wait ? s->ses_spare_cmdgrp.take() : nullptr;
    if (!g) {
        if (int rc = imc_create_cmdgrp(&g)) {
            imc_destroy_cmd(c, m);
            return rc;
        }
    }
    imc_lock(&g->cgp_mutex);
    int rc = imc_link_cmdgrp(s, g, false);
    if (rc != 0) {
        imc_unlock(&g->cgp_mutex);
        imc_destroy_cmd(c, m);
        imc_destroy_cmdgrp(g);
        return rc;
    }
    rc = imc_event_cmd_bookkeeping(s, g, m, espec, false);
    if (rc == 0) {
        rc = imc_link_cmd(g, c, m);
        if (rc != 0) {
            imc_event_cmd_bookkeeping_undo(s, g, m, false);
            imc_destroy_cmd(c, m);
        }
    } else {
        imc_destroy_cmd(c, m);
    }
    if (rc == 0 && wait) rc = check_cmdgrp_for_deadlock(g);
    imc_pmsg_cmdgrp_t* direct = nullptr;
    if (rc == 0)
        rc = wait ? imc_send_cmdgrp_waited(s, g, &direct) : imc_send_cmdgrp(s, g, nullptr, nullptr);
    if (rc != 0) {
        discard_unsent_group(s, g);
        release_group(g);
        return rc;
    }
    imc_disassociate_cmdgrp_reggrp(g);
    if (wait) {
        rc = imc_wait_cmdgrp(s, g, direct);
    } else {
        g->cgp_bits |= IMC_CGP_WAITED | IMC_CGP_ABANDONED;
    }
    if (!wait || g->cgp_refcnt != 0) {
        release_group(g);
    } else {
        /* Emptied while the next blocking command's answer is on its way
         * (imc_wait_cmdgrp), not before that command is sent. */
        imc_unlock(&g->cgp_mutex);
        s->ses_used_cmdgrp.give(g);
    }
    return rc;
}

namespace {

/* Session locked: runs the command and lets the session go. */
int run_locked_client_cmd(imc_sess_t* s, uint8_t* cmd, const imc_rsp_spec_t* spec,
                          const imc_event_spec_t* espec) {
    int rc = imc_check_sess_ok(s->ses_flags, s->ses_error);
    if (rc == 0 && s->ses_cmdgrp_cnt >= 0xFFFF) rc = imc_set_error(IMC_SRC, IMC_EMAXGRPS, 65535);
    if (rc != 0) {
        std::free(cmd);
        imc_unlock(&s->ses_mutex);
        return rc;
    }
    RunState r{s};
    pthread_cleanup_push(run_cmd_cleanup, &r);
    rc = imc_run_cmd(s, cmd, spec, espec, 1);
    pthread_cleanup_pop(0);
    imc_sess_release_locked(s);
    return rc == 0 ? imc_set_no_error(IMC_SRC) : rc;
}

}  // namespace

int imc_run_client_cmd(mc_sess_hndl_t h, uint8_t* cmd, const imc_rsp_spec_t* spec,
                       const imc_event_spec_t* espec) {
    if (int rc = check_cmd_args(cmd, spec, espec)) return rc;
    imc_sess_t* s = nullptr;
    if (int rc = imc_access_sess_by_hndl(imc_hndl_of(h), &s, false)) {
        std::free(cmd);
        return rc;
    }
    return run_locked_client_cmd(s, cmd, spec, espec);
}

int imc_build_run_client_cmd(mc_sess_hndl_t h, imc_cmd_builder_t build, void* ctx,
                             const imc_rsp_spec_t* spec) {
    imc_sess_t* s = nullptr;
    if (int rc = imc_access_sess_by_hndl(imc_hndl_of(h), &s, false)) return rc;
    int rc = imc_check_sess_ok(s->ses_flags, s->ses_error);
    if (rc == 0 && !s->ses_to_utf8) rc = imc_set_error(IMC_SRC, IMC_ESEVERE);
    uint8_t* cmd = nullptr;
    const imc_event_spec_t* espec = nullptr;
    if (rc == 0) {
        imc_cmd_bytes_offer_t offer(s);
        pthread_cleanup_push(build_cleanup, &s->ses_mutex);
        rc = build(ctx, s->ses_to_utf8, s->ses_api_version, s->ses_pver, &cmd, &espec);
        pthread_cleanup_pop(0);
    }
    /* A builder that failed made no command (as a create routine does). */
    if (rc == 0) rc = check_cmd_args(cmd, spec, espec);
    if (rc != 0) {
        imc_unlock(&s->ses_mutex);
        return rc;
    }
    return run_locked_client_cmd(s, cmd, spec, espec);
}

/* ---- public command-group routines ---------------------------------------------------------- */

extern "C" {

IMC_API int mc_start_cmd_grp_1(mc_sess_hndl_t sh, mc_cmd_grp_opts_t options,
                               mc_cmdgrp_hndl_t* out) {
    uint32_t opts = uint32_t(options);
    {
        const uint32_t h = imc_hndl_of(sh);
        const void* items[] = {&h, &opts, &out};
        const int sizes[] = {4, 4, int(sizeof out)};
        imc_trace_api_entry(25, 3, items, sizes);
        if (imc_tl(IMC_TC_API, 8)) imc_trace_cmd_grp_options(opts);
    }
    uint32_t handle = IMC_NO_HANDLE;
    int rc = 0;
    imc_cmdgrp_t* g = nullptr;
    imc_sess_t* s = nullptr;
    if (!out) {
        rc = imc_set_error(IMC_SRC, IMC_EBADCMDGRP);
    } else if (opts >= 8) {
        rc = imc_set_error(IMC_SRC, IMC_EBADOPT);
    } else {
        if (opts & (MC_CMD_GRP_OPTS_NO_INTERLEAVE | MC_CMD_GRP_OPTS_STOP_ON_ERROR))
            opts |= MC_CMD_GRP_OPTS_ORDERED;
        rc = imc_create_cmdgrp(&g);
    }
    if (rc == 0) {
        g->cgp_options = opts;
        rc = imc_access_sess_by_hndl(imc_hndl_of(sh), &s, false);
        if (rc != 0) {
            imc_destroy_cmdgrp(g);
        } else {
            rc = imc_check_sess_ok(s->ses_flags, s->ses_error);
            if (rc == 0 && s->ses_cmdgrp_cnt >= 0xFFFF)
                rc = imc_set_error(IMC_SRC, IMC_EMAXGRPS, 65535);
            imc_lock(&g->cgp_mutex);
            if (rc == 0) rc = imc_link_cmdgrp(s, g);
            imc_unlock(&g->cgp_mutex);
            imc_unlock(&s->ses_mutex);
            /* Nobody reaches the linked group before its handle exists. */
            if (rc == 0 && (rc = create_cmdgrp_hndl(g, &handle)) != 0) {
                imc_lock(&s->ses_mutex);
                imc_lock(&g->cgp_mutex);
                imc_unlink_cmdgrp(s, g);
                imc_unlock(&g->cgp_mutex);
                imc_sess_release_locked(s);
            }
            if (rc != 0) imc_destroy_cmdgrp(g);
        }
    }
    if (rc == 0) {
        *out = reinterpret_cast<mc_cmdgrp_hndl_t>(uintptr_t(handle));
        imc_set_no_error(IMC_SRC);
    }
    const void* items[] = {&rc, &handle};
    const int sizes[] = {4, 4};
    imc_trace_api_exit(25, rc, 2, items, sizes);
    return rc;
}

IMC_API int mc_cancel_cmd_grp_1(mc_cmdgrp_hndl_t gh) {
    const uint32_t h = imc_hndl_of(gh);
    {
        const void* items[] = {&h};
        const int sizes[] = {4};
        imc_trace_api_entry(29, 1, items, sizes);
    }
    imc_cmdgrp_t* g = nullptr;
    int rc = take_cmdgrp_hndl(h, &g);
    if (rc == 0) {
        imc_sess_t* s = g->cgp_session;
        imc_lock(&s->ses_mutex);
        imc_lock(&g->cgp_mutex);
        --g->cgp_refcnt;
        discard_unsent_group(s, g);
        release_group(g);
        imc_sess_release_locked(s);
        rc = imc_set_no_error(IMC_SRC);
    }
    imc_trace_api_exit(29, rc, 0, nullptr, nullptr);
    return rc;
}

}  // extern "C"

namespace {

struct SendState {
    imc_sess_t* s;
    imc_cmdgrp_t* g;
};

void send_wait_cleanup(void* arg) {
    auto* st = static_cast<SendState*>(arg);
    trace_thread_cleanup();
    imc_sess_release_locked(st->s);
}

int send_cmdgrp_maybe_wait(uint32_t h, mc_complete_cb_t* cb, void* arg) {
    imc_cmdgrp_t* g = nullptr;
    if (int rc = take_cmdgrp_hndl(h, &g)) return rc;
    imc_sess_t* s = g->cgp_session;
    imc_lock(&s->ses_mutex);
    imc_lock(&g->cgp_mutex);
    --g->cgp_refcnt;
    int rc = 0;
    if (g->cgp_cmd_cnt == 0) rc = imc_set_error(IMC_SRC, IMC_ENOCMDS);
    if (rc == 0) rc = imc_check_sess_ok(s->ses_flags, s->ses_error);
    if (rc == 0 && !cb) rc = check_cmdgrp_for_deadlock(g);
    imc_pmsg_cmdgrp_t* direct = nullptr;
    if (rc == 0) rc = cb ? imc_send_cmdgrp(s, g, cb, arg) : imc_send_cmdgrp_waited(s, g, &direct);
    if (rc != 0) {
        discard_unsent_group(s, g);
        release_group(g);
        imc_sess_release_locked(s);
        return rc;
    }
    imc_disassociate_cmdgrp_reggrp(g);
    if (cb) {
        imc_unlock(&g->cgp_mutex);
        imc_unlock(&s->ses_mutex);
        return imc_set_no_error(IMC_SRC);
    }
    SendState st{s, g};
    pthread_cleanup_push(send_wait_cleanup, &st);
    rc = imc_wait_cmdgrp(s, g, direct);
    pthread_cleanup_pop(0);
    release_group(g);
    imc_sess_release_locked(s);
    return rc == 0 ? imc_set_no_error(IMC_SRC) : rc;
}

}  // namespace

extern "C" {

IMC_API int mc_send_cmd_grp_1(mc_cmdgrp_hndl_t gh, mc_complete_cb_t* cb, void* arg) {
    const uint32_t h = imc_hndl_of(gh);
    {
        const void* items[] = {&h, &cb, &arg};
        const int sizes[] = {4, int(sizeof cb), int(sizeof arg)};
        imc_trace_api_entry(33, 3, items, sizes);
    }
    const int rc = cb ? send_cmdgrp_maybe_wait(h, cb, arg) : imc_set_error(IMC_SRC, IMC_EBADCB);
    imc_trace_api_exit(33, rc, 0, nullptr, nullptr);
    return rc;
}

IMC_API int mc_send_cmd_grp_wait_1(mc_cmdgrp_hndl_t gh) {
    const uint32_t h = imc_hndl_of(gh);
    {
        const void* items[] = {&h};
        const int sizes[] = {4};
        imc_trace_api_entry(37, 1, items, sizes);
    }
    const int rc = send_cmdgrp_maybe_wait(h, nullptr, nullptr);
    imc_trace_api_exit(37, rc, 0, nullptr, nullptr);
    return rc;
}

}  // extern "C"
