/*
 * The public session calls: opening a session with its handshake (version
 * negotiation, reconciliation of authentication mechanisms, authentication,
 * protection, session information), its status, ending one or all sessions,
 * and the session's pollable descriptor.  The six handshake commands run
 * through the ordinary command layer, one command per group.
 */
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "imc_cmd.h"
#include "imc_session.h"
#include "resclient/mc_api.h"

namespace {

// Opens, inspects and ends sessions. Opening creates the session, its security and its
// communication path, starts the reader and writer threads, and then runs handshake commands in
// turn: a create routine builds the command, run_handshake sends it and waits, and a proc routine
// applies the response and frees it. The version found along the way decides which steps follow.
// The session mutex is held by the opening thread from creation until the handle is published, and
// the failure path and the cancellation handler share StartState to know what to undo. Ending a
// session takes it apart in nearly the same order as a failed start.
constexpr uint32_t kStartFixed = 96;
// Stands in an offset word for "no data", since 0 would be a possible offset. Commands write it
// and hs_bld_clnt_rsp looks for it in responses.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kNegotiationFlag = 4;
// imc_negotiate_pver_create_pcmd sends these four with a count written as 4, and the response is
// checked against the range 16 to 19. A new version has to be added in all of these places.
constexpr uint32_t kVersionsOffered[] = {16, 17, 18, 19};

// Copies the value in the machine's own byte order and needs no alignment of the target.
inline void wr64(uint8_t* p, int64_t v) { std::memcpy(p, &v, 8); }

/* Words 48 to 95 of the start-session and session-information commands. */
void put_identity(const imc_sess_t* s, uint8_t* c, uint32_t progname_off) {
    // The start-session command and the session-information command share this layout; they differ
    // only in where the program name lies, which the caller passes in.
    wr64(c + 48, int64_t(s->ses_pid));
    wr64(c + 56, int64_t(s->ses_start_time[0]));
    imc_wr32(c + 64, uint32_t(s->ses_start_time[1]));
    imc_wr32(c + 68, progname_off);
    imc_wr32(c + 72, 0xFFFF);
    imc_wr32(c + 76, 16);
    imc_wr32(c + 80, 0xFFFF);
    imc_wr32(c + 84, 0);
    imc_wr32(c + 88, s->ses_options);
    imc_wr32(c + 92, 0);
}

/* A built command whose write position is not where its sizing said. */
int misbuilt(uint8_t* cmd) {
    // The command is freed here, so callers can return the result directly and leave their output
    // pointer null.
    std::free(cmd);
    return imc_set_error(IMC_SRC, IMC_ESEVERE);
}

/* ---- the handshake responses ---------------------------------------------------------- */

/* Every handshake response: at least 64 bytes, the header's code equal to
 * the command's, and, for the commands whose words at 56 and 60 name data,
 * that data inside the response. */
template <uint32_t Code, bool Data>
int hs_free_clnt_rsp(imc_clnt_rsp_blk_t* b) {
    // Messages and elements are walked in step, the n-th message with the n-th element. The count
    // is checked before the element is fetched, and again after the loop for too few messages.
    uint32_t n = 0;
    for (imc_pmsg_rsp_t* r = imc_clnt_rsp_next_msg(b, nullptr); r;
         r = imc_clnt_rsp_next_msg(b, r), ++n) {
        if (!r->prl_msg || r->prl_len < 64 || imc_rd32(r->prl_msg + 4) != Code ||
            n >= b->crb_rsp_cnt)
            return imc_set_error(IMC_SRC, IMC_EBADRSP);
        auto* e = static_cast<imc_hs_rsp_t*>(imc_clnt_rsp_elem(b, sizeof(imc_hs_rsp_t), n));
        imc_free_clnt_rsp_error(r->prl_msg, r->prl_len, &e->hs_error);
    }
    if (n != b->crb_rsp_cnt) return imc_set_error(IMC_SRC, IMC_EBADRSP);
    // The messages go last, because the element errors are freed with their message and length as
    // arguments.
    imc_free_clnt_rsp_msgs(b);
    return 0;
}

template <uint32_t Code, bool Data>
int hs_bld_clnt_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    // Installed before the first check that can fail, so hs_rsp_ptr already has the matching free
    // routine in the block when it gives up on a response.
    b->crb_free_rtn = hs_free_clnt_rsp<Code, Data>;
    uint32_t n = 0;
    for (imc_pmsg_rsp_t* r = imc_clnt_rsp_next_msg(b, nullptr); r;
         r = imc_clnt_rsp_next_msg(b, r), ++n) {
        const uint8_t* m = r->prl_msg;
        if (!m || r->prl_len < 64 || imc_rd32(m + 4) != Code || n >= b->crb_rsp_cnt)
            return imc_set_error(IMC_SRC, IMC_ESEVERE);
        auto* e = static_cast<imc_hs_rsp_t*>(imc_clnt_rsp_elem(b, sizeof(imc_hs_rsp_t), n));
        e->hs_flags = imc_rd32(m + 12);
        e->hs_word56 = imc_rd32(m + 56);
        e->hs_word60 = imc_rd32(m + 60);
        if (Data && e->hs_word56 != kNone) {
            // The sum is formed in 64 bits so that it cannot wrap. Offset 64 with length 100 needs
            // a message of at least 164 bytes; offset 0xFFFFFFF0 with length 0x20 would come to 16
            // in 32 bits and pass.
            if (uint64_t(e->hs_word56) + e->hs_word60 > r->prl_len)
                return imc_set_error(IMC_SRC, IMC_ESEVERE);
            // Points into the message without a copy, so the data lasts only until hs_done frees
            // the response. Whatever must outlive it is copied by the proc routine.
            e->hs_data = m + e->hs_word56;
            e->hs_length = e->hs_word60;
        }
        if (int rc = imc_bld_clnt_rsp_error(conv, m, r->prl_len, m + 32, &e->hs_error)) return rc;
    }
    if (n != b->crb_rsp_cnt) return imc_set_error(IMC_SRC, IMC_ESEVERE);
    return 0;
}

/* Pointer delivery: exactly one response, no count. */
template <uint32_t Code, bool Data>
int hs_rsp_ptr(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b, void** slot, uint32_t* count) {
    int rc = 0;
    // On a failure the block is freed here and the slot is not written, so the caller has no
    // response to release.
    if (count != nullptr || b->crb_rsp_cnt != 1)
        rc = imc_set_error(IMC_SRC, IMC_ESEVERE);
    else
        rc = hs_bld_clnt_rsp<Code, Data>(conv, b);
    if (rc != 0) {
        imc_free_clnt_rsp(b);
        return rc;
    }
    *slot = b->crb_elements;
    return 0;
}

/* The client response is freed in every case; after an earlier failure the
 * earlier error stays the thread's, whatever freeing did to it. */
int hs_done(imc_hs_rsp_t* r, int rc) {
    cu_error_t* saved = nullptr;
    if (rc != 0) cu_get_error_1(&saved);
    // The result of freeing counts only if the step itself went well.
    const int frc = imc_free_internal_response(r);
    if (rc != 0 && saved) imc_pset_error(IMC_SRC, saved);
    if (saved) cu_rel_error_1(saved);
    return rc != 0 ? rc : frc;
}

/* Daemon error 0x70001 with a routine name and a code: the security routine
 * that failed in the daemon. */
bool is_daemon_security_error(const mc_errnum_t& e) {
    // The argument count, pointer and types are tested in this order before the unions are read,
    // because the response comes from the other side and may hold something else under the same
    // error number.
    return e.mc_errnum == 0x70001 && e.mc_arg_count == 2 && e.mc_args &&
           e.mc_args[0].cu_arg_type == CU_ERROR_ARG_CHAR_STR &&
           e.mc_args[0].cu_arg_value.cu_arg_char_str &&
           e.mc_args[1].cu_arg_type == CU_ERROR_ARG_INT;
}

int daemon_security_error(const mc_errnum_t& e) {
    if (is_daemon_security_error(e))
        return imc_set_error(IMC_SRC, IMC_EDAEMONSEC, e.mc_args[0].cu_arg_value.cu_arg_char_str,
                             e.mc_args[1].cu_arg_value.cu_arg_int);
    return imc_set_error(IMC_SRC, IMC_ESEVERE);
}

/* Runs one handshake command (taken over) and hands back its client response. */
int run_handshake(imc_sess_t* s, uint8_t* cmd, imc_rsp_ptr_rtn_t* ptr, imc_hs_rsp_t** out) {
    // The response is written to the caller's pointer through rs_arg1, and it is reset first, so a
    // response from an earlier step is never taken for this one.
    imc_rsp_spec_t spec{};
    spec.rs_type = IMC_RSP_SINGLE;
    spec.rs_rsp_ptr = ptr;
    spec.rs_clnt_rsp_size = sizeof(imc_hs_rsp_t);
    spec.rs_arg1 = out;
    *out = nullptr;
    /* The daemon may have hung up right after its last answer (a hub that
     * stops): the reader has ended the session then, and no writer, reader
     * or end of the session would ever come for a command sent now. */
    if (s->ses_flags != 0) {
        // The command belongs to this routine even if it is not sent, so it is freed here. A
        // failed session hands its stored error to this thread; one that ended otherwise reports
        // an interruption, which start_result later rewords.
        std::free(cmd);
        return s->ses_flags & IMC_SES_FAILED ? imc_pset_error(IMC_SRC, s->ses_error)
                                             : imc_set_error(IMC_SRC, IMC_ESESS_INTR_SENT);
    }
    int rc = imc_run_cmd(s, cmd, &spec, nullptr, 1);
    // Success without a response becomes an error, so the proc routines can use their response
    // pointer without testing it.
    if (rc == 0 && *out == nullptr) rc = imc_set_error(IMC_SRC, IMC_ESEVERE);
    return rc;
}

/* ---- opening a session ---------------------------------------------------------------- */

/* What the failure path and the cancellation handler share. */
struct StartState {
    imc_sess_t* s = nullptr;
    bool comm_ref = false; /* the handshake's communication reference is held */
    // Chooses the clean-up: while false there are no threads and no references to consider, and
    // the session can be destroyed directly.
    bool path_open = false;
};

/* Failure clean-up once the path is open: stop the threads, take the
 * descriptor when nothing communicates any more, release security when
 * nothing references the session, unlock, close, destroy, join. */
void start_failed(StartState* st) {
    imc_sess_t* s = st->s;
    // The normal path drops this reference itself before it calls here; after a cancellation it is
    // still held. The flag prevents a second decrement.
    if (st->comm_ref) {
        --s->ses_comm_refcnt;
        st->comm_ref = false;
    }
    imc_session_cancel_wait_rdwr_threads(s);
    // The thread ids are copied while the lock is held, because the session may be gone by the
    // time they are joined.
    pthread_t ids[2];
    int n = 0;
    imc_session_identify_rdwr_threads(s, IMC_THR_RUNNING, ids, &n);
    int fd = -1;
    // Taken out of the session under the lock and closed after unlocking. With ses_fd at -1,
    // nobody else finds the descriptor and closes it again.
    if (s->ses_comm_refcnt == 0) {
        fd = s->ses_fd;
        s->ses_fd = -1;
    }
    // Command groups are destroyed only when no reader, dispatching thread or waiting thread can
    // still be using them.
    if (s->ses_reader_state == IMC_THR_DONE && s->ses_dispatching_thread_cnt == 0 &&
        s->ses_waiting_thread_cnt == 0)
        imc_unlink_destroy_sess_active_cmdgrps(s);
    // Read while the mutex is held and remembered, since the count may not be looked at after
    // unlocking. If references remain, neither the security state nor the session is released
    // here.
    const bool last = s->ses_refcnt == 0;
    if (last) imc_sec_cleanup_session(s);
    imc_unlock(&s->ses_mutex);
    if (fd >= 0) {
        qv::NoCancel nc;
        close(fd);
    }
    if (last) imc_destroy_sess(s);
    // Joined last and without the mutex, which a thread may still need on its way out.
    imc_session_join_rdwr_threads(ids, n);
}

void start_cleanup(void* arg) {
    auto* st = static_cast<StartState*>(arg);
    // Runs only if the thread is cancelled while the handler is pushed. The session mutex is held
    // at both places where that happens, and both branches release it.
    if (!st->path_open) {
        imc_sec_cleanup_session(st->s);
        imc_unlock(&st->s->ses_mutex);
        imc_destroy_sess(st->s);
        return;
    }
    start_failed(st);
}

/* Steps 10 to 16: the handshake. */
int handshake(imc_sess_t* s) {
    // With a daemon that answers without the negotiation flag the version stays 16, and only the
    // start and authentication steps run. With one that settles on 19, the order is start,
    // negotiate, reconcile if there is a choice, authenticate, protection, session information.
    // The first failure skips everything after it.
    uint8_t* cmd = nullptr;
    imc_hs_rsp_t* r = nullptr;
    int rc = imc_start_session_create_pcmd_0(s, &cmd);
    if (rc == 0) rc = run_handshake(s, cmd, hs_rsp_ptr<IMC_HS_START_SESSION, true>, &r);
    if (rc == 0) rc = imc_start_session_proc_rsp_0(s, r);
    // At this point 17 is a marker left by the start response: the daemon wants to negotiate. The
    // negotiation then replaces it with the agreed version, which may again be 17.
    if (rc == 0 && s->ses_pver == 17) {
        rc = imc_negotiate_pver_create_pcmd(s, &cmd);
        if (rc == 0) rc = run_handshake(s, cmd, hs_rsp_ptr<IMC_HS_NEGOTIATE, false>, &r);
        if (rc == 0) rc = imc_negotiate_pver_proc_rsp(s, r);
    }
    // IP authentication needs version 18. The check stands before authentication, so no token is
    // made for a session that cannot go on.
    if (rc == 0 && s->ses_pver <= 17 && (s->ses_options & MC_SESSION_OPTS_IP_AUTHENTICATION))
        rc = imc_set_error(IMC_SRC, IMC_EIPAUTHVERSION, int(s->ses_pver), 18);
    if (rc == 0 && s->ses_pver > 16) {
        rc = imc_recon_auth_mechs_create_pcmd(s, &cmd);
        // A null command with rc 0 means there is nothing to reconcile. Afterwards cmd is only
        // tested for null, as run_handshake has taken the command over.
        if (rc == 0 && cmd) rc = run_handshake(s, cmd, hs_rsp_ptr<IMC_HS_RECONCILE, true>, &r);
        if (rc == 0 && cmd) rc = imc_recon_auth_mechs_proc_rsp(s, r);
    }
    // One round for each token exchanged. The proc routine sets done once the security context is
    // complete, and an error ends the loop through rc.
    for (int done = 0; rc == 0 && !done;) {
        rc = imc_authenticate_create_pcmd(s, &cmd);
        if (rc == 0) rc = run_handshake(s, cmd, hs_rsp_ptr<IMC_HS_AUTHENTICATE, true>, &r);
        if (rc == 0) rc = imc_authenticate_proc_rsp(s, r, &done);
    }
    if (rc == 0 && s->ses_pver > 17) {
        rc = imc_protection_create_pcmd(s, &cmd);
        if (rc == 0) rc = run_handshake(s, cmd, hs_rsp_ptr<IMC_HS_PROTECTION, false>, &r);
        if (rc == 0) rc = imc_protection_proc_rsp(s, r);
    }
    if (rc == 0 && s->ses_pver > 16) {
        rc = imc_session_info_create_pcmd(s, &cmd);
        if (rc == 0) rc = run_handshake(s, cmd, hs_rsp_ptr<IMC_HS_SESSION_INFO, false>, &r);
        if (rc == 0) rc = imc_session_info_proc_rsp(s, r);
    }
    return rc;
}

// Both versions of the start call share this control, so the component is registered once for the
// process however many sessions are opened.
pthread_once_t g_trace_once = PTHREAD_ONCE_INIT;

void trace_register() { imc_trace_register_component(); }

/* The session's outcome: an interruption before an answer is a session
 * that could not be established. */
int start_result(int rc) {
    // Sets a new error as well as changing the code, so it has to run before the thread's error is
    // saved.
    if (rc == IMC_ESESS_INTR_SENT) return imc_set_error(IMC_SRC, IMC_ENOSESSION);
    return rc;
}

}  // namespace

/* ---- the handshake commands ----------------------------------------------------------------- */

int imc_build_protocol_locale_error(int rc) {
    return imc_set_error(IMC_SRC, rc == 6 ? IMC_ENOMEM : IMC_ESEVERE);
}

// Lays out 96 fixed bytes, the locale block, the mechanism list if it is sent, and the program
// name, then rounds up to 8. With a locale block of 40 bytes, a list of 20 and a name of 3, they
// start at 96, 136 and 156; 159 bytes are used and 160 allocated.
int imc_start_session_create_pcmd_0(imc_sess_t* s, uint8_t** out) {
    *out = nullptr;
    void* mechs = nullptr;
    uint32_t mlen = 0, mcnt = 0;
    if (int rc = imc_sec_get_auth_methods(s, &mechs, &mlen, &mcnt)) return rc;
    uint8_t* locale = nullptr;
    uint32_t llen = 0;
    if (int rc = imc_build_locale_block(s, &locale, &llen)) return rc;
    char progname[40];
    imc_get_progname(progname, sizeof progname);
    const uint32_t plen = uint32_t(std::strlen(progname)) + 1;
    /* The list goes only when there is a choice to make. */
    const bool with_mechs = mcnt > 1 && mlen > 0;
    uint32_t used = kStartFixed;
    int rc = imc_size_add(&used, llen);
    if (rc == 0 && with_mechs) rc = imc_size_add(&used, mlen);
    if (rc == 0) rc = imc_size_add(&used, plen);
    uint32_t len = used;
    if (rc == 0) rc = imc_size_round8(&len);
    uint8_t* c = nullptr;
    if (rc == 0) rc = imc_new_pcmd(len, IMC_HS_START_SESSION, &c);
    // Sizing and allocation failures meet here, because the locale block has to be freed for each
    // of them.
    if (rc != 0) {
        std::free(locale);
        return rc;
    }
    imc_wr32(c + 12, 4);
    imc_wr32(c + 32, kStartFixed);
    imc_wr32(c + 36, llen);
    std::memcpy(c + kStartFixed, locale, llen);
    std::free(locale);
    uint32_t pos = kStartFixed + llen;
    // Written as absent first and overwritten only if a list is really copied in.
    imc_wr32(c + 40, kNone);
    imc_wr32(c + 44, 0);
    if (with_mechs && mechs) {
        imc_wr32(c + 40, pos);
        imc_wr32(c + 44, mlen);
        std::memcpy(c + pos, mechs, mlen);
        pos += mlen;
    }
    put_identity(s, c, pos);
    std::memcpy(c + pos, progname, plen);
    pos += plen;
    // The write position must match the sizing. The one difference allowed is a list that was
    // counted but whose pointer is null: its bytes were reserved and never written.
    if (pos != used && !(with_mechs && !mechs && pos + mlen == used)) return misbuilt(c);
    *out = c;
    return 0;
}

int imc_negotiate_pver_create_pcmd(imc_sess_t* s, uint8_t** out) {
    *out = nullptr;
    uint8_t* locale = nullptr;
    uint32_t llen = 0;
    if (int rc = imc_build_locale_block(s, &locale, &llen)) return rc;
    uint32_t len = 60;
    int rc = imc_size_add(&len, llen);
    // Kept before rounding, for the comparison at the end. A locale block of 21 bytes gives 81
    // used and 88 allocated.
    const uint32_t used = len;
    if (rc == 0) rc = imc_size_round8(&len);
    uint8_t* c = nullptr;
    if (rc == 0) rc = imc_new_pcmd(len, IMC_HS_NEGOTIATE, &c);
    if (rc != 0) {
        std::free(locale);
        return rc;
    }
    imc_wr32(c + 32, 60);
    imc_wr32(c + 36, llen);
    imc_wr32(c + 40, 4);
    // Four versions of 4 bytes from offset 44 end at 60, which is where the locale block begins.
    // Offering another version moves that offset.
    for (int i = 0; i < 4; ++i) imc_wr32(c + 44 + 4 * i, kVersionsOffered[i]);
    std::memcpy(c + 60, locale, llen);
    std::free(locale);
    if (60 + llen != used) return misbuilt(c);
    *out = c;
    return 0;
}

int imc_recon_auth_mechs_create_pcmd(imc_sess_t* s, uint8_t** out) {
    *out = nullptr;
    void* mechs = nullptr;
    uint32_t mlen = 0, mcnt = 0;
    if (int rc = imc_sec_get_auth_methods(s, &mechs, &mlen, &mcnt)) return rc;
    // One mechanism or none leaves no choice. The output stays null with rc 0, which the handshake
    // reads as a skipped step.
    if (mcnt <= 1 || mlen == 0) return 0; /* nothing to reconcile: the step is skipped */
    uint32_t len = 40;
    int rc = imc_size_add(&len, mlen);
    if (rc == 0) rc = imc_size_round8(&len);
    uint8_t* c = nullptr;
    if (rc == 0) rc = imc_new_pcmd(len, IMC_HS_RECONCILE, &c);
    if (rc != 0) return rc;
    imc_wr32(c + 32, mechs ? 40 : kNone);
    imc_wr32(c + 36, mechs ? mlen : 0);
    if (mechs) std::memcpy(c + 40, mechs, mlen);
    *out = c;
    return 0;
}

int imc_authenticate_create_pcmd(imc_sess_t* s, uint8_t** out) {
    *out = nullptr;
    void* token = nullptr;
    uint32_t tlen = 0;
    // Called in every round: the first call starts the context, later ones fetch the token left by
    // the previous server answer.
    if (int rc = imc_sec_get_client_creds(s, &token, &tlen)) return rc;
    // Without a token the command is still sent, with an absent offset and length 0, so the daemon
    // gets its turn.
    if (!token) tlen = 0;
    uint32_t len = 40;
    int rc = imc_size_add(&len, tlen);
    if (rc == 0) rc = imc_size_round8(&len);
    uint8_t* c = nullptr;
    if (rc == 0) rc = imc_new_pcmd(len, IMC_HS_AUTHENTICATE, &c);
    if (rc != 0) return rc;
    imc_wr32(c + 32, token ? 40 : kNone);
    imc_wr32(c + 36, tlen);
    if (token) std::memcpy(c + 40, token, tlen);
    *out = c;
    return 0;
}

int imc_protection_create_pcmd(imc_sess_t* s, uint8_t** out) {
    *out = nullptr;
    int supported = 0;
    // A local session has no contact and never asks for signing, so the security library is not
    // consulted for it.
    if (s->ses_contact)
        if (int rc = imc_sec_signing_supported(s, &supported)) return rc;
    const bool sign = s->ses_contact && supported;
    uint8_t* c = nullptr;
    if (int rc = imc_new_pcmd(40, IMC_HS_PROTECTION, &c)) return rc;
    imc_wr32(c + 32, sign ? 1 : 0);
    imc_wr32(c + 36, 0);
    // Recorded before the command goes out, because imc_protection_proc_rsp compares the daemon's
    // answer with it.
    imc_set_signing_requested(s, sign);
    *out = c;
    return 0;
}

int imc_session_info_create_pcmd(imc_sess_t* s, uint8_t** out) {
    *out = nullptr;
    char progname[40];
    imc_get_progname(progname, sizeof progname);
    const uint32_t plen = uint32_t(std::strlen(progname)) + 1;
    uint32_t len = kStartFixed;
    int rc = imc_size_add(&len, plen);
    if (rc == 0) rc = imc_size_round8(&len);
    uint8_t* c = nullptr;
    if (rc == 0) rc = imc_new_pcmd(len, IMC_HS_SESSION_INFO, &c);
    if (rc != 0) return rc;
    // No locale block or mechanisms here, so the name follows the fixed part directly: 96 + 3 = 99
    // bytes, rounded to 104.
    put_identity(s, c, kStartFixed);
    std::memcpy(c + kStartFixed, progname, plen);
    *out = c;
    return 0;
}

/* ---- applying the handshake responses ---------------------------------------------------- */

int imc_start_session_proc_rsp_0(imc_sess_t* s, imc_hs_rsp_t* r) {
    int rc = 0;
    // The flag is looked at first: when it is set, an error or data in the same response is
    // ignored, since negotiation comes next. Otherwise the version stays at the 16 set when the
    // session was opened.
    if (r->hs_flags & kNegotiationFlag)
        s->ses_pver = 17;
    else if (r->hs_error.mc_errnum != 0)
        rc = daemon_security_error(r->hs_error);
    else if (r->hs_data)
        rc = imc_sec_reconcile_auth_methods(s, r->hs_data, r->hs_length);
    return hs_done(r, rc);
}

int imc_negotiate_pver_proc_rsp(imc_sess_t* s, imc_hs_rsp_t* r) {
    int rc = 0;
    const uint32_t v = r->hs_word60;
    // The version arrives in word 60, which other responses use as a data length. An answer
    // outside 16 to 19 was not offered and fails the session.
    if (r->hs_error.mc_errnum != 0 || v < 16 || v > 19) {
        rc = imc_set_error(IMC_SRC, IMC_ESEVERE);
    } else {
        s->ses_pver = v;
        // Of the versions offered, only 19 turns sequence checking on.
        if (v > 18) s->ses_check_seq = true;
    }
    return hs_done(r, rc);
}

int imc_recon_auth_mechs_proc_rsp(imc_sess_t* s, imc_hs_rsp_t* r) {
    int rc = 0;
    // No error and no data is a valid answer: the client keeps the list it sent.
    if (r->hs_error.mc_errnum != 0)
        rc = daemon_security_error(r->hs_error);
    else if (r->hs_data)
        rc = imc_sec_reconcile_auth_methods(s, r->hs_data, r->hs_length);
    return hs_done(r, rc);
}

int imc_authenticate_proc_rsp(imc_sess_t* s, imc_hs_rsp_t* r, int* done) {
    int rc = 0;
    switch (r->hs_error.mc_errnum) {
        case 0:
            // Missing data is passed on with length 0. That is accepted if the context is already
            // complete, and otherwise means that the server did not authenticate itself.
            rc = imc_sec_authenticate_server(s, r->hs_data, r->hs_data ? r->hs_length : 0, done);
            break;
        case 0x70001:
            rc = daemon_security_error(r->hs_error);
            break;
        case 0x70002:
            rc = imc_set_error(IMC_SRC, IMC_ENOTAUTHENTICATED);
            break;
        case 0x70003:
            rc = imc_set_error(IMC_SRC, IMC_ENOTAUTHORIZED);
            break;
        default:
            rc = imc_set_error(IMC_SRC, IMC_ESEVERE);
            break;
    }
    return hs_done(r, rc);
}

int imc_protection_proc_rsp(imc_sess_t* s, imc_hs_rsp_t* r) {
    int rc = 0;
    // Bit 0 of the answer must equal what this side asked for. If signing was requested and the
    // daemon answers 0, the session fails instead of going on unsigned.
    if (r->hs_error.mc_errnum != 0 || bool(r->hs_word56 & 1) != imc_signing(s))
        rc = imc_set_error(IMC_SRC, IMC_ESEVERE);
    return hs_done(r, rc);
}

int imc_session_info_proc_rsp(imc_sess_t*, imc_hs_rsp_t* r) {
    int rc = 0;
    if (r->hs_error.mc_errnum == 0x30044)
        rc = imc_set_error(IMC_SRC, IMC_EBADSCOPE);
    else if (r->hs_error.mc_errnum != 0)
        rc = imc_set_error(IMC_SRC, IMC_ESEVERE);
    return hs_done(r, rc);
}

/* ---- the public calls --------------------------------------------------------------------------
 */

int imc_start_session(const qv_contact_t* contacts, unsigned count, uint32_t options,
                      mc_sess_hndl_t* handle, uint32_t api_version) {
    StartState st;
    if (int rc = imc_create_sess(&st.s)) return rc;
    imc_sess_t* s = st.s;
    imc_lock(&s->ses_mutex);
    int rc = imc_set_session_i18n_info(s);
    if (rc == 0) {
        s->ses_pid = int32_t(getpid());
        s->ses_options = options;
        rc = imc_sec_start_session(s);
    }
    // No cleanup handler has been pushed and no path opened yet, so the undoing is written out
    // here.
    if (rc != 0) {
        imc_unlock(&s->ses_mutex);
        imc_destroy_sess(s);
        return rc;
    }
    // Push and pop are macros that must pair in the same block. Popping with 0 removes the handler
    // without running it, so ordinary failures are undone by the code below instead.
    pthread_cleanup_push(start_cleanup, &st);
    rc = imc_open_commpath(s, contacts, count);
    pthread_cleanup_pop(0);
    if (rc == 0) rc = imc_set_session_time(s);
    if (rc != 0) {
        imc_close_commpath(s);
        imc_sec_cleanup_session(s);
        imc_unlock(&s->ses_mutex);
        imc_destroy_sess(s);
        return rc;
    }
    st.path_open = true;
    s->ses_api_version = api_version;
    // The starting version; only the responses to the start and negotiation commands change it.
    s->ses_pver = 16;
    // Held for the whole handshake, so that the count cannot reach zero, and the descriptor be
    // given up, while commands are still to be sent.
    ++s->ses_comm_refcnt;
    st.comm_ref = true;
    // The threads must exist before the handshake, whose commands travel through the ordinary
    // command layer. If creation fails, the handshake is skipped and the common failure path
    // cleans up.
    rc = imc_session_create_rdwr_threads(s);
    pthread_cleanup_push(start_cleanup, &st);
    s->ses_starting = true;
    if (rc == 0) rc = handshake(s);
    s->ses_starting = false;
    pthread_cleanup_pop(0);
    --s->ses_comm_refcnt;
    st.comm_ref = false;
    // After the handshake, security is needed only for signing. A local session that does not sign
    // gives it up now; a session with a contact keeps it until it ends.
    if (rc == 0 && !s->ses_contact && !imc_signing(s)) imc_sec_cleanup_session(s);
    uint32_t h = IMC_NO_HANDLE;
    if (rc == 0) rc = imc_dispatch_thread_data_enable();
    if (rc == 0) {
        /* Nobody can reach the session before its handle exists; the handle
         * is made with the table's lock taken first, as look-ups take them. */
        imc_unlock(&s->ses_mutex);
        rc = imc_publish_sess_hndl(s, &h);
        if (rc == 0) {
            *handle = imc_sess_hndl(h);
            return imc_set_no_error(IMC_SRC);
        }
        // start_failed expects the mutex to be held and releases it itself.
        imc_lock(&s->ses_mutex);
    }
    rc = start_result(rc);
    // The clean-up may set errors of its own, so the reason for the failure is saved before it and
    // put back after it.
    cu_error_t* saved = nullptr;
    cu_get_error_1(&saved);
    start_failed(&st);
    if (saved) {
        imc_pset_error(IMC_SRC, saved);
        cu_rel_error_1(saved);
    }
    return rc;
}

extern "C" IMC_API int mc_start_session_2(const qv_contact_t* contacts, unsigned count,
                                          mc_session_opts_t options, mc_sess_hndl_t* handle) {
    pthread_once(&g_trace_once, trace_register);
    const void* items[] = {&contacts, &count, &options, &handle};
    const int sizes[] = {8, 4, 4, 8};
    imc_trace_api_entry(IMC_TR_START_SESSION_2, 4, items, sizes);
    if (imc_tl(IMC_TC_API, 8)) {
        imc_trace_contact_array(contacts, count);
        imc_trace_session_options_2(options);
    }
    int rc = imc_check_session_options(options);
    // Options are checked before the handle, so their error wins if both are wrong. A null handle
    // never reaches imc_start_session, which writes through it.
    if (rc == 0) rc = handle ? 0 : imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (rc == 0) rc = imc_start_session(contacts, count, options, handle, 2);
    const void* out[] = {handle};
    const int out_sizes[] = {8};
    imc_trace_api_exit(IMC_TR_START_SESSION_2, rc, rc == 0 ? 1 : 0, out, out_sizes);
    return rc;
}

extern "C" IMC_API int mc_start_session_1(const qv_contact_t* contacts, unsigned count,
                                          mc_session_opts_t options, mc_sess_hndl_t* handle) {
    pthread_once(&g_trace_once, trace_register);
    const void* items[] = {&contacts, &count, &options, &handle};
    const int sizes[] = {8, 4, 4, 8};
    imc_trace_api_entry(IMC_TR_START_SESSION_1, 4, items, sizes);
    if (imc_tl(IMC_TC_API, 8)) {
        imc_trace_contact_array(contacts, count);
        imc_trace_session_option_1(options);
    }
    int rc = handle ? 0 : imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (rc == 0)
        rc = imc_start_session(contacts, count, uint32_t(options) & MC_SESSION_OPTS_LOCAL_SCOPE,
                               handle, 1);
    const void* out[] = {handle};
    const int out_sizes[] = {8};
    imc_trace_api_exit(IMC_TR_START_SESSION_1, rc, rc == 0 ? 1 : 0, out, out_sizes);
    return rc;
}

int imc_check_session_options(uint32_t options) {
    constexpr uint32_t kScopes = 0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200;
    const uint32_t scopes = options & kScopes;
    // Options 0x3 have two scope bits set and are refused; 0 and a single scope pass. The private
    // option goes only with no scope at all or with the local one.
    if (__builtin_popcount(scopes) > 1) return imc_set_error(IMC_SRC, IMC_EMANYSCOPES);
    if ((options & MC_SESSION_OPTS_PRIVATE) && scopes != 0 && scopes != MC_SESSION_OPTS_LOCAL_SCOPE)
        return imc_set_error(IMC_SRC, IMC_EPRIVATESCOPE);
    return 0;
}

extern "C" IMC_API int mc_session_status_2(mc_sess_hndl_t handle, mc_sess_status_t* status) {
    const void* items[] = {&handle, &status};
    const int sizes[] = {4, 8};
    imc_trace_api_entry(IMC_TR_SESSION_STATUS_2, 2, items, sizes);
    int rc = status ? 0 : imc_set_error(IMC_SRC, IMC_ESEVERE);
    if (rc == 0) {
        *status = MC_SESS_STATUS_NONE;
        imc_sess_t* s = nullptr;
        // On success the session comes back with its mutex held, so each caller here must unlock
        // it.
        rc = imc_access_sess_by_hndl(imc_hndl_of(handle), &s, false);
        if (rc == 0) {
            if (s->ses_flags & IMC_SES_INTERRUPTED) *status = MC_SESS_STATUS_INTRPT;
            imc_unlock(&s->ses_mutex);
            imc_set_no_error(IMC_SRC);
        }
    }
    if (rc == 0 && imc_tl(IMC_TC_API, 8)) imc_trace_sess_status(*status);
    const void* out[] = {status};
    const int out_sizes[] = {4};
    imc_trace_api_exit(IMC_TR_SESSION_STATUS_2, rc, rc == 0 ? 1 : 0, out, out_sizes);
    return rc;
}

extern "C" IMC_API int mc_set_answer_limit_1(mc_sess_hndl_t handle, qv_uint32_t milliseconds) {
    const void* items[] = {&handle, &milliseconds};
    const int sizes[] = {4, 4};
    imc_trace_api_entry(IMC_TR_SET_ANSWER_LIMIT_1, 2, items, sizes);
    imc_sess_t* s = nullptr;
    int rc = imc_access_sess_by_hndl(imc_hndl_of(handle), &s, false);
    if (rc == 0) {
        // Widened before multiplying, because the largest 32-bit count of milliseconds times 1000
        // does not fit in 32 bits. A limit of 5000 is stored as 5000000 microseconds.
        s->ses_answer_limit_us = uint64_t(milliseconds) * 1000;
        imc_unlock(&s->ses_mutex);
        imc_set_no_error(IMC_SRC);
    }
    imc_trace_api_exit(IMC_TR_SET_ANSWER_LIMIT_1, rc, 0, nullptr, nullptr);
    return rc;
}

extern "C" IMC_API int mc_end_session_1(mc_sess_hndl_t handle) {
    const void* items[] = {&handle};
    const int sizes[] = {4};
    imc_trace_api_entry(IMC_TR_END_SESSION_1, 1, items, sizes);
    imc_sess_t* s = nullptr;
    int rc = imc_access_sess_by_hndl(imc_hndl_of(handle), &s, true);
    if (rc == 0) {
        imc_ses_pipe_destroy(s);
        // The flag is set and passed on to the registration groups before the threads are woken,
        // so that they already see an ended session when they look.
        s->ses_flags |= IMC_SES_ENDED;
        imc_propagate_reggrp_sess_flags(s);  // nothing more is delivered
        imc_session_cancel_wait_rdwr_threads(s);
        pthread_t ids[2];
        int n = 0;
        // As in a failed start, the ids are copied under the lock and joined at the very end, when
        // the session may already be destroyed.
        imc_session_identify_rdwr_threads(s, IMC_THR_RUNNING, ids, &n);
        if (s->ses_reader_state == IMC_THR_DONE && s->ses_dispatching_thread_cnt == 0 &&
            s->ses_waiting_thread_cnt == 0)
            imc_unlink_destroy_sess_active_cmdgrps(s);
        const bool last = s->ses_refcnt == 0;
        // If references remain, the registration groups, security state and session are left
        // standing here, and only the flags mark the session as ended.
        if (last) {
            imc_unlink_destroy_sess_reggrps(s);
            imc_sec_cleanup_session(s);
        }
        imc_unlock(&s->ses_mutex);
        if (last) imc_destroy_sess(s);
        imc_session_join_rdwr_threads(ids, n);
        rc = imc_set_no_error(IMC_SRC);
    }
    imc_trace_api_exit(IMC_TR_END_SESSION_1, rc, 0, nullptr, nullptr);
    return rc;
}

extern "C" IMC_API int mc_fini(void) {
    imc_trace_api_entry(IMC_TR_FINI, 0, nullptr, nullptr);
    uint32_t h = 0;
    // h carries the position from one step to the next. Results are ignored, so a session that
    // another thread has ended in the meantime does not stop the walk; the error it left is
    // cleared afterwards.
    for (bool first = true; imc_next_sess_hndl(&h, first); first = false)
        mc_end_session_1(imc_sess_hndl(h));
    imc_set_no_error(IMC_SRC);
    imc_trace_api_exit(IMC_TR_FINI, 0, 0, nullptr, nullptr);
    return 0;
}

extern "C" IMC_API int mc_free_descriptor_1(mc_sess_hndl_t handle, int fd) {
    const void* items[] = {&handle, &fd};
    const int sizes[] = {4, 4};
    imc_trace_api_entry(IMC_TR_FREE_DESCRIPTOR_1, 2, items, sizes);
    imc_sess_t* s = nullptr;
    int rc = imc_access_sess_by_hndl(imc_hndl_of(handle), &s, false);
    if (rc == 0) {
        // Only the read end of the session's existing pipe is accepted, so a stale or foreign
        // number closes nothing and is reported in the error. The session itself goes on without
        // the pipe.
        if (fd < 0 || !(s->ses_pipe_bits & IMC_PIPE_EXISTS) || s->ses_pipe_fd[0] != fd) {
            rc = imc_set_error(IMC_SRC, IMC_ENOTDESC, fd);
        } else {
            imc_ses_pipe_destroy(s);
            rc = imc_set_no_error(IMC_SRC);
        }
        imc_unlock(&s->ses_mutex);
    }
    imc_trace_api_exit(IMC_TR_FREE_DESCRIPTOR_1, rc, 0, nullptr, nullptr);
    return rc;
}
