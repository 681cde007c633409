/*
 * Internals of the client API library: the session, command-group and
 * registration objects, the error routines, session security and locale,
 * the client protocol framing and the communication path with its reader
 * and writer threads.
 *
 * Lock order: a handle table's mutex, then a session's, then a command
 * group's or a registration group's.  IMC_ASSERT guards internal invariants
 * only; nothing read from the peer ever reaches one (ids from the wire are
 * looked up first and an unknown one is a protocol error).
 */
#ifndef RESCLIENT_IMC_INT_H
#define RESCLIENT_IMC_INT_H

#include <pthread.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "imc_room.h"
#include "imc_spare.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_iconv.h"
#include "qv/no_cancel.h"
#include "qvsec/sec_types.h"
#include "resclient/mc_client.h"
#include "viztables/ih.h"
#include "viztables/rst.h"

#define IMC_API __attribute__((visibility("default")))

/* ---- invariants ---------------------------------------------------------- */

[[noreturn]] IMC_API void imc_assert_fail(const char* expr, const char* file, int line);
#define IMC_ASSERT(expr) ((expr) ? (void)0 : imc_assert_fail(#expr, __FILE__, __LINE__))

/* ---- error numbers (message 2610-6nn is error nn) ---------------------- */

enum {
    IMC_ESEVERE = 1,
    IMC_ENOSESSION = 2,
    IMC_EINTERRUPTED = 3,
    IMC_EENDED = 4,
    IMC_EBADSESS = 5,
    IMC_ENODESC = 6,
    IMC_ENOTDESC = 7,
    IMC_EBADCMDGRP = 8,
    IMC_ESESS_INTR_SENT = 11,
    IMC_EPIPE_EXISTS = 17,
    IMC_ENOMEM = 18,
    IMC_ENORESOURCE = 19,
    IMC_ENOMEM_UNUSABLE = 25,
    IMC_EBADCONTACT = 32,
    IMC_EBADCONTACTNAME = 35,
    IMC_ESECLIB = 37,
    IMC_ENOTAUTHENTICATED = 39,
    IMC_ESRVNOTAUTH = 41,
    IMC_EIPAUTHNOIP = 50,
    IMC_MSG_COUNT = 52
};

/* Connection lost: the result of imc_readv/imc_writev, not an error number. */
constexpr int IMC_CONN_LOST = 3;

/* The source arguments of the error routines. */
#define IMC_SRC __FILE__, "1.1", __LINE__

/* The thread's error object gets message n with its inserts; returns n. */
IMC_API int imc_set_error(const char* file, const char* version, int line, int n, ...);
IMC_API int imc_pset_error(const char* file, const char* version, int line, const cu_error_t* e);
IMC_API int imc_set_no_error(const char* file, const char* version, int line);
/* The error goes into *slot (a previous one released) instead. */
IMC_API int imc_pkg_error(cu_error_t** slot, const char* file, const char* version, int line, int n,
                          ...);
/* Default text of message n, as the catalogue table holds it. */
IMC_API const char* imc_msg_default(int n);

/* ---- lists --------------------------------------------------------------- */

struct imc_link_t {
    imc_link_t* next;
    imc_link_t* prev;
};
/* Inline: the query path walks a dozen lists, and a call each costs more
 * than the list step. */
inline void imc_list_init(imc_link_t* head) { head->next = head->prev = head; }
inline bool imc_list_empty(const imc_link_t* head) { return head->next == head; }
inline void imc_list_append(imc_link_t* head, imc_link_t* l) {
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
}
/* Leaves l unlinked (self-pointing). */
inline void imc_list_remove(imc_link_t* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = l;
}
inline bool imc_link_on_list(const imc_link_t* l) { return l->next != nullptr && l->next != l; }

#define IMC_CONTAINER(ptr, type, member) \
    reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

/* ---- protocol message records -------------------------------------------- */

struct imc_pmsg_cmd_t { /* one protocol command */
    imc_link_t link;
    uint8_t* pcm_cmd;
};

struct imc_pmsg_cmdgrp_t { /* a command group's message */
    imc_link_t link;
    imc_link_t pcg_cmds; /* imc_pmsg_cmd_t in link order */
    uint32_t pcg_cmd_cnt;
    /* The group header and offset table (a group of a few commands in the room). */
    imc_room_t<uint8_t, 64> pcg_hdr;
};

enum : uint8_t {
    IMC_PRL_OWN_ALLOC = 0x01, /* allocated with its message, freed with it */
    IMC_PRL_DELAYED = 0x02,
    IMC_PRL_EVENT = 0x04,
    IMC_PRL_QUERY_ANSWER = 0x08, /* an event notification's body bit 9 */
    IMC_PRL_EVENT_STALE = 0x10,
    IMC_PRL_WITH_MSG = 0x20 /* the message follows the record in its block, freed with it */
};

struct imc_pmsg_rsp_t {
    imc_link_t prl_prime_link;
    imc_link_t prl_secnd_link;
    uint8_t prl_flags;
    uint32_t prl_rsp_id; /* rh_cmd_id of a response, rh_reg_id of an event */
    uint8_t* prl_msg;    /* the response; null for a group's end marker */
    uint32_t prl_len;
};

IMC_API void imc_free_pmsg_cmd(imc_pmsg_cmd_t* m);
/* Written commands of up to this many bytes keep their block for the next
 * command their session builds. */
constexpr uint32_t IMC_KEPT_CMD_BYTES = 1024;
IMC_API void imc_free_pmsg_cmdgrp(imc_pmsg_cmdgrp_t* m);
struct imc_sess_t;
/* As imc_free_pmsg_cmdgrp, the block kept as the session's spare when it has none. */
IMC_API void imc_release_pmsg_cmdgrp(imc_sess_t* s, imc_pmsg_cmdgrp_t* m);
IMC_API void imc_free_pmsg_rsp(imc_pmsg_rsp_t* r);
/* Where a received message starts in the block it shares with its record. */
constexpr size_t IMC_PRL_MSG_AT = (sizeof(imc_pmsg_rsp_t) + 15) & ~size_t(15);

/* ---- objects --------------------------------------------------------------- */

constexpr uint64_t IMC_SESS_MAGIC = 0x524D434173657373ull;
constexpr uint64_t IMC_CMDGRP_MAGIC = 0x524D434163677270ull;
constexpr uint64_t IMC_CMD_MAGIC = 0x524D4341636D6E64ull;
constexpr uint64_t IMC_REGGRP_MAGIC = 0x524D434172656767ull;
constexpr uint64_t IMC_REG_MAGIC = 0x524D434165726567ull;

constexpr uint32_t IMC_NO_HANDLE = 0xFFFFFF00u;
constexpr uint32_t IMC_NO_ID = 0xFFFF;

enum : uint32_t { IMC_SES_INTERRUPTED = 1, IMC_SES_FAILED = 2, IMC_SES_ENDED = 4 };
enum : uint32_t { IMC_THR_NONE = 0, IMC_THR_RUNNING = 1, IMC_THR_CANCEL = 2, IMC_THR_DONE = 3 };
enum : uint32_t { IMC_PIPE_EXISTS = 1, IMC_PIPE_READY = 2, IMC_PIPE_WCLOSED = 4 };
/* Who may read the session's socket: the reader thread (which then waits
 * for input), nobody (nothing is expected: the reader thread watches only
 * for the daemon hanging up, and a thread waiting for its own group may take
 * the socket), or such a waiting thread. */
enum : uint32_t { IMC_RD_READER = 0, IMC_RD_PARKED = 1, IMC_RD_CALLER = 2 };
/* What the reader thread waits for: nothing (it runs), input, a hang-up
 * only, no socket event at all (a caller reads and the daemon has hung up),
 * or nothing because it is inside a message: until the message's end the
 * socket and the bytes read ahead are its own, touched without the lock. */
enum : uint32_t {
    IMC_RP_RUNNING = 0,
    IMC_RP_INPUT = 1,
    IMC_RP_HANGUP = 2,
    IMC_RP_IDLE = 3,
    IMC_RP_READING = 4
};

struct imc_sec_block_t;
struct imc_cmdgrp_t;
struct imc_cmd_t;
IMC_API void imc_destroy_cmdgrp(imc_cmdgrp_t* grp);

struct imc_contact_rec_t { /* the contact a TCP session reached */
    qv_contact_type_t type;
    uint16_t port;
    char address[16];
};

struct imc_sess_t {
    uint64_t ses_magic;
    pthread_mutex_t ses_mutex;
    uint32_t ses_refcnt;
    uint32_t ses_sess_hndl;
    uint32_t ses_flags;
    cu_error_t* ses_error;
    /* the seven values of cu_get_locale_info_1 */
    int ses_li_cat_cnt;
    int* ses_li_cat_ids;
    char** ses_li_cat_names;
    int ses_li_item_cnt;
    int* ses_li_item_ids;
    char** ses_li_item_texts;
    char* ses_li_code_set;
    bool ses_li_held;
    cu_iconv_t* ses_to_utf8;
    cu_iconv_t* ses_from_utf8;
    int32_t ses_pid;
    int32_t ses_start_time[2];
    imc_contact_rec_t* ses_contact;
    uint32_t ses_options;
    int ses_fd;
    uint32_t ses_comm_refcnt;
    uint32_t ses_api_version;
    uint32_t ses_pver;
    imc_sec_block_t* ses_security;
    bool ses_signing;
    /* What the protection command asked for: the peer's answer must agree. */
    bool ses_signing_requested;
    pthread_t ses_reader_tid;
    pthread_t ses_writer_tid;
    uint32_t ses_reader_state;
    uint32_t ses_writer_state;
    pthread_cond_t ses_rdwr_cond;
    /* Made readable when the reader is asked to stop, so that its wait for
     * the next message returns to its cancellation point (and a caller
     * reading the socket sees the stop); never drained. */
    int ses_wake_fd;
    /* Made readable when the reader thread must wait for something else
     * than it waits for (ses_rd_poll); drained by the reader thread. */
    int ses_unpark_fd;
    uint32_t ses_rd_owner; /* IMC_RD_ */
    uint32_t ses_rd_poll;  /* IMC_RP_ */
    /* Counts the callers that took the socket: input the reader thread saw
     * before a caller read the socket may be gone. */
    uint32_t ses_rd_takes;
    /* A write is under way (writer thread or a caller writing its own group). */
    bool ses_wr_busy;
    /* Callers reading or writing the socket themselves; each holds one
     * ses_comm_refcnt reference meanwhile. */
    uint32_t ses_direct_cnt;
    /* Bytes read ahead of the message being taken apart; whoever reads the
     * socket next starts with them. */
    uint8_t* ses_rbuf;
    uint32_t ses_rbuf_start;
    uint32_t ses_rbuf_end;
    ih_heap_t ses_cmdgrp_heap;
    /* A blocking command's group, emptied, for the next one. */
    imc_spare_t<imc_cmdgrp_t, imc_destroy_cmdgrp> ses_spare_cmdgrp;
    /* The last blocking command's group as it finished (unreferenced,
     * unlinked): emptied into ses_spare_cmdgrp once the next command is
     * on its way, so that emptying it delays no command. */
    imc_spare_t<imc_cmdgrp_t, imc_destroy_cmdgrp> ses_used_cmdgrp;
    /* A written group's message block for the next group: the writer gives
     * it back outside ses_mutex. */
    imc_spare_t<imc_pmsg_cmdgrp_t> ses_spare_pmsg;
    /* Its command's block, emptied. */
    imc_spare_t<imc_cmd_t> ses_spare_cmd;
    /* And the record of its command's message, given back with the message,
     * keeping the command's bytes when they are few (imc_cmd_bytes_offer_t). */
    imc_spare_t<imc_pmsg_cmd_t, imc_free_pmsg_cmd> ses_spare_pcmd;
    uint32_t ses_cmdgrp_cnt;
    uint32_t ses_cmdgrp_active_cnt;
    ih_heap_t ses_reggrp_heap;
    uint32_t ses_reggrp_cnt;
    uint32_t ses_events_active_cnt;
    pthread_cond_t ses_send_cond;
    imc_link_t ses_send_queue; /* imc_pmsg_cmdgrp_t */
    uint32_t ses_send_queue_cnt;
    pthread_cond_t ses_recv_cond;
    imc_link_t ses_recv_queue; /* imc_pmsg_rsp_t by prl_prime_link */
    uint32_t ses_recv_queue_cnt;
    uint32_t ses_recv_queue_only_cnt;
    uint32_t ses_dispatching_thread_cnt;
    uint32_t ses_waiting_thread_cnt;
    int ses_pipe_fd[2];
    uint32_t ses_pipe_bits;
    uint8_t* ses_hdr_sig;
    uint32_t ses_hdr_sig_size;
    uint32_t ses_hdr_sig_len;
    uint8_t* ses_rsp_sig;
    uint32_t ses_rsp_sig_size;
    uint32_t ses_rsp_sig_len;
    uint32_t ses_send_seq;
    uint32_t ses_recv_seq;
    bool ses_check_seq;
    /* The handshake is under way: each of its answers is awaited at most
     * imc_peer_limit() (imc_wait_cmdgrp). */
    bool ses_starting;
    /* The caller's limit on the answers of each group it waits for, in
     * microseconds (0: none; mc_set_answer_limit_1). */
    uint64_t ses_answer_limit_us;
};

enum : uint32_t {
    IMC_CGP_ACTIVE = 1,
    IMC_CGP_WAITED = 2,
    IMC_CGP_ABANDONED = 4,
    IMC_CGP_PTR_RSPS_BUILT = 8,
    IMC_CGP_COMPLETE = 16
};

/* The response specification a command module hands to the group layer
 * (the routines' types and the response block are in imc_cmd.h). */
struct imc_clnt_rsp_blk_t;
typedef int imc_rsp_ptr_rtn_t(cu_iconv_t* conv, imc_clnt_rsp_blk_t* blk, void** rsp,
                              uint32_t* count);
typedef int imc_rsp_cb_rtn_t(cu_iconv_t* conv, mc_sess_hndl_t sess, imc_clnt_rsp_blk_t* blk,
                             void* cb, void* arg);
struct imc_rsp_spec_t {
    uint32_t rs_type; /* IMC_RSP_SINGLE, IMC_RSP_PTR or IMC_RSP_CB */
    imc_rsp_cb_rtn_t* rs_rsp_cb;
    imc_rsp_ptr_rtn_t* rs_rsp_ptr;
    uint32_t rs_clnt_rsp_size;
    uint32_t rs_rsrc_hndl_off; /* of the handle callbacks are ordered by, 0 none */
    void* rs_arg1;             /* response pointer's address, or the callback */
    void* rs_arg2;             /* count's address, or the callback's argument */
};

struct imc_event_spec_t {
    void* es_notify_cb;
    uint32_t es_clnt_event_size;
    uint32_t es_rsrc_hndl_off;
    void* es_event_cb;
    void* es_event_arg;
};

/* Per-resource-handle node of the response and event trees: the responses
 * (by prl_prime_link, oldest first) about one resource being delivered or
 * waiting for a later dispatch. */
struct imc_rsrc_hndl_rsps_t {
    qv_resource_handle_t rhr_rsrc_hndl;
    imc_link_t rhr_responses;
    uint32_t rhr_response_cnt;
    imc_link_t rhr_orphan_link;
};

struct imc_reggrp_t;

struct imc_cmdgrp_t {
    uint64_t cgp_magic;
    /* A group a session keeps for its next blocking command keeps these
     * (and its message's block); every member from cgp_refcnt on starts
     * cleared (imc_recycle_cmdgrp). */
    pthread_mutex_t cgp_mutex;
    pthread_cond_t cgp_cond;
    ih_heap_t cgp_cmd_heap;
    rst_tree_t cgp_rsrc_hndl_tree;
    imc_pmsg_cmdgrp_t* cgp_pmsg;
    uint32_t cgp_refcnt;
    uint32_t cgp_cmdgrp_hndl;
    uint32_t cgp_cmdgrp_id;
    uint32_t cgp_sess_hndl;
    imc_sess_t* cgp_session;
    uint32_t cgp_sess_flags;
    cu_error_t* cgp_error;
    cu_iconv_t* cgp_to_utf8;
    uint32_t cgp_api_version;
    uint32_t cgp_pver;
    uint32_t cgp_options;
    uint32_t cgp_bits; /* IMC_CGP_ */
    imc_reggrp_t* cgp_reggrp;
    void* cgp_targets;
    uint32_t cgp_cmd_cnt;
    uint32_t cgp_qevent_cmd_cnt;
    uint32_t cgp_unreg_cmd_cnt;
    uint32_t cgp_ptr_cmd_cnt;
    uint32_t cgp_rsp_outstanding;
    uint32_t cgp_cmd_done_cnt;
    uint32_t cgp_cb_active_cnt;
    uint32_t cgp_delayed_rsp_cnt;
    mc_complete_cb_t* cgp_complete_cb;
    void* cgp_complete_arg;
    uint32_t cgp_rsrc_hndl_cnt;
    imc_link_t cgp_rsrc_hndl_orphans;
    uint32_t cgp_rsrc_hndl_orphan_cnt;
    imc_link_t cgp_recv_list; /* imc_pmsg_rsp_t by prl_secnd_link */
    uint32_t cgp_recv_queue_cnt;
    uint32_t cgp_ses_recv_queue_cnt;
    imc_pmsg_rsp_t cgp_orphans_rsp_link;
    imc_pmsg_rsp_t cgp_rsp_link; /* the group's end marker */
};

struct imc_cmd_t {
    uint64_t cmd_magic;
    uint32_t cmd_cmdmem_id;
    uint32_t cmd_delayed_rsp_cnt;
    uint32_t cmd_cb_active_cnt;
    uint8_t cmd_flags; /* 1 last response seen, 2 outstanding */
    imc_link_t cmd_rsp_list;
    uint32_t cmd_rsp_cnt;
    imc_rsp_spec_t cmd_rsp_spec;
    uint32_t cmd_qevent_cnt;
    imc_pmsg_cmd_t* cmd_msg; /* the command's message until it is sent */
};

struct imc_reggrp_t {
    uint64_t rgp_magic;
    pthread_mutex_t rgp_mutex;
    uint32_t rgp_refcnt;
    uint32_t rgp_reggrp_id;
    uint32_t rgp_sess_flags;
    cu_iconv_t* rgp_to_utf8;
    cu_iconv_t* rgp_from_utf8;
    ih_heap_t rgp_reg_heap;
    uint32_t rgp_reg_cnt;
};

struct imc_reg_t {
    uint64_t reg_magic;
    uint32_t reg_regmem_id;
    imc_event_spec_t reg_event_spec;
    uint8_t reg_class : 1, reg_registered : 1, reg_unreg_pending : 1, reg_qevent_active : 1,
        reg_qevent_rsp_recvd : 1, reg_unregistered : 1;
    uint32_t reg_qevent_recv_cnt;
    uint32_t reg_qevent_dlvr_cnt;
    imc_pmsg_rsp_t* reg_qevent_rsp;
    rst_tree_t reg_rsrc_hndl_tree;
    uint32_t reg_rsrc_hndl_cnt;
    imc_link_t reg_rsrc_hndl_orphans;
    uint32_t reg_rsrc_hndl_orphan_cnt;
    imc_pmsg_rsp_t* reg_unreg_rsp;
    imc_link_t reg_ses_recv_queue_events; /* imc_pmsg_rsp_t by prl_secnd_link */
    uint32_t reg_ses_recv_queue_event_cnt;
    imc_pmsg_rsp_t reg_orphans_rsp_link;
};

IMC_API int imc_create_sess(imc_sess_t** sess);
IMC_API void imc_destroy_sess(imc_sess_t* sess);
IMC_API int imc_check_sess_ok(uint32_t flags, const cu_error_t* error);
IMC_API int imc_create_cmdgrp(imc_cmdgrp_t** grp);
IMC_API int imc_link_cmdgrp(imc_sess_t* sess, imc_cmdgrp_t* grp, bool by_handle = true);
IMC_API void imc_unlink_cmdgrp(imc_sess_t* sess, imc_cmdgrp_t* grp);
IMC_API void imc_destroy_cmdgrp(imc_cmdgrp_t* grp);
/* An unreferenced group, unlinked, made as imc_create_cmdgrp makes one (its
 * mutex, condition and tables kept); false: it is to be destroyed. */
IMC_API bool imc_recycle_cmdgrp(imc_sess_t* sess, imc_cmdgrp_t* grp);
/* The session's last used blocking group, if any, made ready for the next
 * blocking command (or destroyed). */
IMC_API void imc_ready_used_cmdgrp(imc_sess_t* sess);
/* While one lives, a command this thread builds (imc_new_pcmd) may take the
 * block of the session's last written command instead of a new one. */
class IMC_API imc_cmd_bytes_offer_t {
  public:
    explicit imc_cmd_bytes_offer_t(imc_sess_t* sess);
    ~imc_cmd_bytes_offer_t();
    imc_cmd_bytes_offer_t(const imc_cmd_bytes_offer_t&) = delete;
    imc_cmd_bytes_offer_t& operator=(const imc_cmd_bytes_offer_t&) = delete;

  private:
    imc_sess_t* sess_;
    imc_pmsg_cmd_t* rec_;
};
/* A cleared block of `length` bytes from the offer of this thread, or null. */
IMC_API uint8_t* imc_take_offered_cmd_bytes(uint32_t length);
/* reuse, reuse_msg: blocks a session kept (imc_recycle_cmdgrp, imc_release_pmsg_cmdgrp),
 * taken over (freed on failure). */
IMC_API int imc_create_cmd(const imc_rsp_spec_t* spec, imc_cmd_t** cmd, imc_pmsg_cmd_t** msg,
                           imc_cmd_t* reuse = nullptr, imc_pmsg_cmd_t* reuse_msg = nullptr);
/* msg->pcm_cmd must hold a protocol command; the group takes the record. */
IMC_API int imc_link_cmd(imc_cmdgrp_t* grp, imc_cmd_t* cmd, imc_pmsg_cmd_t* msg);
IMC_API void imc_destroy_cmd(imc_cmd_t* cmd, imc_pmsg_cmd_t* msg);
IMC_API int imc_send_cmdgrp(imc_sess_t* sess, imc_cmdgrp_t* grp, mc_complete_cb_t* cb, void* arg);
/* The same for a group its caller waits for: when the caller may write it
 * itself, the message comes back through *direct (else null) for
 * imc_wait_cmdgrp to write. */
IMC_API int imc_send_cmdgrp_waited(imc_sess_t* sess, imc_cmdgrp_t* grp, imc_pmsg_cmdgrp_t** direct);
IMC_API int imc_create_reggrp(imc_reggrp_t** grp);
IMC_API int imc_link_reggrp(imc_sess_t* sess, imc_reggrp_t* grp);
IMC_API void imc_unlink_reggrp(imc_sess_t* sess, imc_reggrp_t* grp);
IMC_API void imc_destroy_reggrp(imc_reggrp_t* grp);
IMC_API int imc_create_reg(int class_flag, const imc_event_spec_t* spec, imc_reg_t** reg);
IMC_API int imc_link_reg(imc_reggrp_t* grp, imc_reg_t* reg, imc_pmsg_cmd_t* msg);
IMC_API void imc_unlink_reg(imc_reggrp_t* grp, imc_reg_t* reg);
IMC_API void imc_destroy_reg(imc_reg_t* reg);
IMC_API void imc_unlink_destroy_sess_active_cmdgrps(imc_sess_t* sess);
IMC_API void imc_unlink_destroy_active_cmdgrp(imc_sess_t* sess, imc_cmdgrp_t* grp);
IMC_API void imc_unlink_destroy_sess_reggrps(imc_sess_t* sess);
IMC_API void imc_unlink_destroy_reggrp(imc_sess_t* sess, imc_cmdgrp_t* grp, imc_reggrp_t* rgrp);
IMC_API void imc_discard_reg_events(imc_sess_t* sess, imc_reggrp_t* rgrp, imc_reg_t* reg);
/* A registration group whose last reference has gone (it has left the
 * session): its registrations with everything queued are discarded and it
 * is destroyed.  Session and group locked; the group is unlocked on return. */
IMC_API void imc_release_reggrp_locked(imc_sess_t* sess, imc_reggrp_t* rgrp);
/* The session's flags copied into every registration group (session
 * locked, no registration group locked): delivery reads the copy under the
 * group's lock alone. */
IMC_API void imc_propagate_reggrp_sess_flags(imc_sess_t* sess);
/* A resource-handle record of this 20-byte handle with empty lists, or null. */
IMC_API imc_rsrc_hndl_rsps_t* imc_create_rsrc_hndl_rsps(const uint8_t* handle);
IMC_API void imc_sess_set_error(imc_sess_t* sess, int n_is_stored_already, cu_error_t* err);
IMC_API void imc_sess_dup_error(imc_sess_t* sess, imc_cmdgrp_t* grp);

/* Session handles. */
IMC_API int imc_create_sess_hndl(uint32_t* handle, imc_sess_t* sess);
/* The same for a caller that does not hold the session's lock: the table's
 * lock is taken first, as every look-up takes it (no lock-order inversion). */
IMC_API int imc_publish_sess_hndl(imc_sess_t* sess, uint32_t* handle);
IMC_API int imc_access_sess_by_hndl(uint32_t handle, imc_sess_t** sess, bool disable);
IMC_API void imc_destroy_sess_hndl(uint32_t handle);
/* Session handles in handle order: first, then the next after *handle. */
IMC_API bool imc_next_sess_hndl(uint32_t* handle, bool first);

/* Signing is switched by the reader (protection answer) and read by the
 * writer without the session lock. */
inline bool imc_signing(const imc_sess_t* s) {
    return __atomic_load_n(&s->ses_signing, __ATOMIC_ACQUIRE);
}
inline void imc_set_signing(imc_sess_t* s, bool on) {
    __atomic_store_n(&s->ses_signing, on, __ATOMIC_RELEASE);
}

/* Whether the converter keeps this text as it is (7-bit bytes alone, and a
 * code set that keeps them): its conversion is then a copy, made without a
 * call. */
inline bool imc_text_kept(const cu_iconv_t* conv, const char* text, size_t n) {
    if (!conv || !(conv->cui_flags & CU_ICONV_KEEPS_ASCII)) return false;
    unsigned char any = 0;
    for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(text[i]);
    return any < 0x80;
}

/* A 32-bit word of a message in this machine's order. */
inline uint32_t imc_rd32(const uint8_t* p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

/* Locks whose failure is a broken invariant. */
inline void imc_lock(pthread_mutex_t* m) { IMC_ASSERT(pthread_mutex_lock(m) == 0); }
inline void imc_unlock(pthread_mutex_t* m) { IMC_ASSERT(pthread_mutex_unlock(m) == 0); }

/* ---- locale, identity and security (session set-up) ----------------------- */

IMC_API int imc_set_session_i18n_info(imc_sess_t* sess);
IMC_API int imc_set_session_time(imc_sess_t* sess);
IMC_API void imc_get_progname(char* buffer, size_t size);
/* The locale block of the session's locale: a new zeroed buffer. */
IMC_API int imc_build_locale_block(imc_sess_t* sess, uint8_t** block, uint32_t* length);

IMC_API int imc_sec_start_session(imc_sess_t* sess);
IMC_API int imc_sec_setup_socket(imc_sess_t* sess, int is_ip);
IMC_API void imc_sec_undo_setup_socket(imc_sess_t* sess);
IMC_API int imc_sec_get_auth_methods(imc_sess_t* sess, void** list, uint32_t* length,
                                     uint32_t* count);
IMC_API int imc_sec_reconcile_auth_methods(imc_sess_t* sess, const void* data, uint32_t length);
IMC_API int imc_sec_get_client_creds(imc_sess_t* sess, void** token, uint32_t* length);
IMC_API int imc_sec_authenticate_server(imc_sess_t* sess, const void* data, uint32_t length,
                                        int* done);
IMC_API int imc_sec_signing_supported(imc_sess_t* sess, int* supported);
IMC_API int imc_sec_generate_signature_for_data(imc_sess_t* sess, struct iovec* iov, int count,
                                                void** signature, uint32_t* length,
                                                cu_error_t** slot);
IMC_API void imc_sec_release_signature(void* signature, uint32_t length);
IMC_API int imc_sec_verify_data_with_signature(imc_sess_t* sess, struct iovec* iov, int count,
                                               uint32_t length, const void* signature,
                                               cu_error_t** slot);
IMC_API void imc_sec_cleanup_session(imc_sess_t* sess);
IMC_API int imc_sec_set_error(const char* routine, int rc, int establishing);
/* The directory the security library binds a local session's socket file in. */
IMC_API int imc_sec_socket_dir(char* buffer, size_t size, long long pid);
/* Whether every socket file name the security library makes in `dir` fits
 * the 108 bytes of a UNIX socket address. */
IMC_API bool imc_sec_socket_name_fits(const char* dir);

/* ---- client protocol framing ------------------------------------------------ */

constexpr uint32_t IMC_GH_MAGIC = 0x524D4350;
constexpr uint16_t IMC_GH_CMD_GROUP = 0x4344;
constexpr uint16_t IMC_GH_RSP_GROUP = 0x5253;
constexpr uint32_t IMC_GH_FIXED = 28;
constexpr uint32_t IMC_CMD_HDR = 32;
constexpr uint32_t IMC_RSP_HDR = 56;
constexpr uint32_t IMC_SIG_MAX = 4096;
constexpr uint32_t IMC_CODE_EVENT = 0x20000000u;
constexpr uint32_t IMC_CODE_REGISTER = 0x40000000u;
constexpr uint32_t IMC_CODE_QEVENT = 0x02000000u;
constexpr uint32_t IMC_CODE_PROTECTION = 0x01000000u;
constexpr uint32_t IMC_DEFAULT_MAX_MSG = 64u << 20;

/* The largest response group accepted (a setting; default 64 MiB). */
IMC_API void imc_set_max_msg_size(uint32_t bytes);
IMC_API uint32_t imc_max_msg_size();

/* Next sequence number: after 0xFFFFFFFF comes 1. */
inline uint32_t imc_next_seq(uint32_t s) { return s == 0xFFFFFFFFu ? 1 : s + 1; }

/* The checks of a response group's first 32 bytes (converted to this
 * machine's order in place when *convert).  Every sum in 64 bits. */
IMC_API int imc_check_rsp_group_hdr(uint8_t hdr[32], int* convert, uint32_t* total,
                                    uint32_t* hdr_len, uint32_t* count, cu_error_t** slot);
/* Unit lengths from the rest of the offset table (`rest`, hdr_len - 32
 * bytes, converted in place); the padding after the table must be zero. */
IMC_API int imc_rsp_unit_lengths(const uint8_t hdr[32], uint8_t* rest, int convert, uint32_t total,
                                 uint32_t hdr_len, uint32_t count, uint32_t* lengths,
                                 cu_error_t** slot);
/* One unit: at least 56 bytes, converted through the bounded converter,
 * rh_length equal to its span. */
IMC_API int imc_check_rsp_unit(uint8_t* unit, uint32_t length, int convert, cu_error_t** slot);

IMC_API int imc_writev(int fd, struct iovec* iov, int count, cu_error_t** slot);
IMC_API int imc_readv(int fd, struct iovec* iov, int count, cu_error_t** slot);
/* imc_readv through the session's read-ahead bytes: each read also takes
 * whatever has arrived beyond the entries, for the next read. */
IMC_API int imc_read_session(int fd, imc_sess_t* sess, struct iovec* iov, int count,
                             cu_error_t** slot);
IMC_API bool imc_read_ahead_pending(const imc_sess_t* sess);
/* Forgets the read-ahead bytes (the stream is lost after a read error). */
IMC_API void imc_read_ahead_drop(imc_sess_t* sess);
IMC_API int imc_write_pmsg_cmdgrp(int fd, imc_sess_t* sess, imc_pmsg_cmdgrp_t* msg,
                                  cu_error_t** slot);
IMC_API int imc_read_pmsg_signatures(int fd, imc_sess_t* sess, cu_error_t** slot);
IMC_API int imc_read_pmsg_rsp(int fd, imc_sess_t* sess, imc_link_t* pending, uint32_t* pending_cnt,
                              imc_pmsg_rsp_t** rsp, cu_error_t** slot);
IMC_API void imc_clean_srs(imc_link_t* pending, uint32_t* pending_cnt);

/* ---- communication path and threads ------------------------------------------ */

/* A non-zero port of an IP contact is used as given; 0 takes the port of
 * the service "viz". */
IMC_API int imc_open_commpath(imc_sess_t* sess, const qv_contact_t* contacts, unsigned count);
IMC_API void imc_shutdown_commpath(imc_sess_t* sess);
IMC_API void imc_close_commpath(imc_sess_t* sess);
/* How long the path waits for a daemon that takes or gives nothing (a
 * connect, a write, an answer of the session start), scaled by QV_TIME_SCALE. */
IMC_API std::chrono::microseconds imc_peer_limit();
/* Session locked: the answer awaited did not come within the limit.  The
 * session ends as when the connection is lost (waiting threads get
 * 2610-611), and a read inside a message is released. */
IMC_API void imc_answer_overdue(imc_sess_t* sess);
IMC_API int imc_session_create_rdwr_threads(imc_sess_t* sess);
IMC_API void imc_session_cancel_rdwr_threads(imc_sess_t* sess);
IMC_API void imc_session_cancel_wait_rdwr_threads(imc_sess_t* sess);
IMC_API void imc_session_identify_rdwr_threads(imc_sess_t* sess, uint32_t min_state, pthread_t* ids,
                                               int* count);
IMC_API void imc_session_join_rdwr_threads(pthread_t* ids, int count);
/* The protection command was sent asking for signed messages or not. */
IMC_API void imc_set_signing_requested(imc_sess_t* sess, bool on);
/* Routing of one read record (session locked): 0 consumed, 1 session queue
 * only, 2 also the command group's own list; 601 for an unknown or idle id. */
IMC_API int imc_route_pmsg_rsp(imc_sess_t* sess, imc_pmsg_rsp_t* rsp, cu_error_t** slot);
IMC_API void imc_cancel_writer_and_signal_recv_queues(imc_sess_t* sess, int r, cu_error_t* err);

/* A thread waiting for its own group reads and writes the socket itself
 * when nothing else needs either, so that a blocking command costs one write
 * and one read and no hand-off to the session's threads.  All with the
 * session locked unless said otherwise. */
/* Whether a group about to be sent and waited for may be written by the
 * waiting thread (nothing queued or being written); marks the write busy. */
IMC_API bool imc_take_direct_write(imc_sess_t* sess);
/* Writes the group (session unlocked meanwhile, locked again on return)
 * and ends the write; a failure ends the session as a writer failure does. */
IMC_API void imc_direct_write(imc_sess_t* sess, imc_pmsg_cmdgrp_t* msg);
/* The right to read the socket, when nobody needs the reader thread. */
IMC_API bool imc_take_read_token(imc_sess_t* sess);
/* Gives it back: to nobody when nothing needs reading, else to the reader
 * thread.  `waiting`: the caller's own group, still active, is not counted
 * (its waiter goes on reading for it). */
IMC_API void imc_release_read_token(imc_sess_t* sess, bool waiting);
/* Session unlocked, the token held: waits for input (a cancellation point
 * when the caller allows it); false when the session is being stopped. */
IMC_API bool imc_direct_wait_input(imc_sess_t* sess);
/* Session unlocked, the token held: reads one message and routes every
 * response of it as the reader thread would; locked on return.  A failure
 * ends the session as a reader failure does. */
IMC_API void imc_direct_read_route(imc_sess_t* sess);
/* Nothing is expected any more: the reader thread stops waiting for input. */
IMC_API void imc_park_reader_if_idle(imc_sess_t* sess);
/* Something may arrive that no waiting thread reads: the reader thread
 * waits for input again. */
IMC_API void imc_unpark_reader(imc_sess_t* sess);
/* Tests only (null: nothing): called, session unlocked, when the reader
 * thread's or a caller's wait for the socket returned, before either acts
 * on what it saw. */
enum : int { IMC_WOKE_READER = 0, IMC_WOKE_CALLER = 1 };
IMC_API extern std::atomic<void (*)(imc_sess_t*, int who)> imc_socket_woke_hook;

IMC_API int imc_ses_pipe_create(imc_sess_t* sess);
IMC_API void imc_ses_pipe_ready(imc_sess_t* sess);
IMC_API void imc_ses_pipe_notready(imc_sess_t* sess);
IMC_API void imc_ses_pipe_destroy(imc_sess_t* sess);

/* ---- trace ------------------------------------------------------------------ */

enum {
    IMC_TC_ERRORS = 0,
    IMC_TC_INFO = 1,
    IMC_TC_API = 2,
    IMC_TC_PROTOCOL = 6,
    IMC_TC_COMMPATH = 9,
    IMC_TC_THREAD = 10,
    IMC_TC_THREADCTRL = 11,
    IMC_TC_RAWPROTOCOL = 12,
    IMC_TC_SIGNATURES = 13,
    IMC_TC_COUNT = 14
};
IMC_API extern unsigned char imc_trace_detail_levels[IMC_TC_COUNT];
IMC_API void imc_trace_register_component();
inline bool imc_tl(int category, unsigned level) {
    return imc_trace_detail_levels[category] >= level && imc_trace_detail_levels[category] != 0;
}
IMC_API void imc_trace_id(uint32_t id);
/* Up to 16 (pointer, length) pieces. */
IMC_API void imc_trace_data(uint32_t id, unsigned n, ...);
/* A whole command or response as traced: headers and lengths kept, the
 * bytes that may carry secrets (mechanism data, context tokens, value data
 * of action commands, error texts of their answers) replaced by zeros. */
IMC_API void imc_trace_unit(uint32_t id, int fd, const uint8_t* unit, uint32_t length,
                            bool command);
IMC_API void imc_trace_redact_unit(const uint8_t* unit, uint32_t length, bool command,
                                   uint8_t* out);

#endif /* RESCLIENT_IMC_INT_H */
