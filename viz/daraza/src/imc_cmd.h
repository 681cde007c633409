/*
 * The command layer of the client API library: what every command module
 * (create routine, pointer and callback delivery, response builder, free
 * routine) is given by the command-group layer, the response blocks handed
 * to callers, the builders of protocol commands and client responses, the
 * command-group routines, response processing and dispatch, the entry
 * table from which the four public variants of each command are made, and
 * the tracers of client API structures.
 *
 * Everything here is additive to imc_int.h; the session modules (start,
 * handshake, end) and the command modules include this header.
 */
#ifndef RESCLIENT_IMC_CMD_H
#define RESCLIENT_IMC_CMD_H

#include <cstddef>
#include <cstdint>

#include "imc_int.h"

/* ---- error numbers used by the command layer (2610-6nn is error nn) ------------ */

enum {
    IMC_ENOCMDS = 9,
    IMC_ESESS_ENDED_SENT = 10,
    IMC_EBADRSP = 12,
    IMC_EMAXGRPS = 13,
    IMC_EMAXCMDS = 14,
    IMC_EBADOPT = 16,
    IMC_EPIPE_BAD = 7,
    IMC_EBADCB = 20,
    IMC_EBADRSPPTR = 21,
    IMC_EBADCNTPTR = 22,
    IMC_ENOHANDLES = 23,
    IMC_ETOOLARGE = 24,
    IMC_EORDERED = 26,
    IMC_EORDERED_TARGETS = 27,
    IMC_EBADDTYPE = 28,
    IMC_EBADVALPTR = 29,
    IMC_EBADSBS = 30,
    IMC_EBADSD = 31,
    IMC_EUNSUPPORTED = 33,
    IMC_EDEADLOCK = 34,
    IMC_EBADLOCALE = 36,
    IMC_EAPIVERSION = 42,
    IMC_EPVER_NEEDED = 47,
    IMC_EPVER_AS_CALLED = 48
};

/* ---- response blocks ---------------------------------------------------------------- */

/* The command module's routines (rsp_ptr and rsp_cb are in imc_int.h). */
typedef int imc_bld_clnt_rsp_rtn_t(cu_iconv_t* conv, imc_clnt_rsp_blk_t* blk);
typedef int imc_free_clnt_rsp_rtn_t(imc_clnt_rsp_blk_t* blk);

/* The hidden prefix of every response or response array handed out.  The
 * caller sees only crb_elements; the pointer-sized word just before it
 * holds the block's address.  The prefix takes the smallest whole number of
 * elements that holds it and that word, so the elements form an aligned
 * array.  The protocol messages on crb_rsp_list are kept unchanged: every
 * client record that needs a native pointer is built in memory of its own. */
constexpr uint32_t IMC_CRB_MAGIC_LO = 0x72737063u;
constexpr uint32_t IMC_CRB_MAGIC_HI = 0x524D4341u;
struct imc_clnt_rsp_blk_t {
    uint32_t crb_magic[2];
    uint32_t crb_zero[2];
    imc_link_t crb_rsp_list; /* imc_pmsg_rsp_t by prl_prime_link, in arrival order */
    uint32_t crb_rsp_cnt;    /* elements, equal to the messages on the list */
    imc_free_clnt_rsp_rtn_t* crb_free_rtn;
    void* crb_elements;
};

/* The block of a client response (or of the first of an array): null when
 * the word before it does not lead to a block with the magic. */
IMC_API imc_clnt_rsp_blk_t* imc_clnt_rsp_blk_of(const void* element);
/* The n-th element of a block whose element size is `size`. */
inline void* imc_clnt_rsp_elem(imc_clnt_rsp_blk_t* b, uint32_t size, uint32_t n) {
    return static_cast<char*>(b->crb_elements) + size_t(size) * n;
}
/* Walks the block's messages: first with l == null, then the next; null at the end. */
IMC_API imc_pmsg_rsp_t* imc_clnt_rsp_next_msg(imc_clnt_rsp_blk_t* b, imc_pmsg_rsp_t* prev);

IMC_API int imc_create_clnt_rsp_init(imc_clnt_rsp_blk_t** blk, uint32_t size, uint32_t count);
/* A block of one element keeping this message (taken off every list). */
IMC_API int imc_create_clnt_rsp(imc_clnt_rsp_blk_t** blk, uint32_t size, imc_pmsg_rsp_t* rsp);
/* A block of `count` elements taking over the whole list (left empty). */
IMC_API int imc_create_clnt_rsp_list(imc_clnt_rsp_blk_t** blk, uint32_t size, uint32_t count,
                                     imc_link_t* list);
/* Frees a block keeping the thread's current error; a failure is only traced. */
IMC_API void imc_free_clnt_rsp(imc_clnt_rsp_blk_t* blk);
/* mc_free_response_1 for responses the library built for itself. */
IMC_API int imc_free_internal_response(void* rsp);
/* The protocol messages of a block freed, the list emptied (free routines end with it). */
IMC_API void imc_free_clnt_rsp_msgs(imc_clnt_rsp_blk_t* blk);

/* ---- builders: protocol commands ---------------------------------------------------- */

/* A 32-bit word of a command or response in this machine's order (unaligned). */
inline void imc_wr32(uint8_t* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

/* A new zeroed command of `length` bytes (a multiple of 8) with the header
 * of a command of this code: command id -1, flags 0, registration id -1,
 * value-data offset -1, length 0, reserved 0.  2610-618 without memory. */
IMC_API int imc_new_pcmd(uint32_t length, uint32_t code, uint8_t** cmd);
/* total += add, 2610-624 when it would pass 0xFFFFFFFF. */
IMC_API int imc_size_add(uint32_t* total, uint64_t add);
/* Rounds *total up to a multiple of 8 (2610-624 past the limit). */
IMC_API int imc_size_round8(uint32_t* total);

IMC_API int imc_bld_proto_cmd_string(cu_iconv_t* conv, const char* text, size_t length,
                                     uint8_t* cmd, uint8_t** pos, uint32_t* offset_field);
IMC_API int imc_bld_proto_cmd_attrs_info(uint16_t multiplier, const mc_attribute_t* attrs,
                                         uint32_t count, uint32_t* value_size,
                                         uint32_t* string_size);
IMC_API int imc_bld_proto_cmd_attrs(cu_iconv_t* conv, const mc_attribute_t* attrs, uint32_t count,
                                    uint8_t* cmd, uint8_t** pos, uint32_t* count_field,
                                    uint8_t* first_record);
IMC_API int imc_bld_proto_cmd_attrs_value(cu_iconv_t* conv, const mc_attribute_t* attrs,
                                          uint32_t count, uint8_t* cmd, uint32_t* next_free,
                                          uint8_t* first_record);
IMC_API int imc_bld_proto_cmd_structured_data_info(uint16_t multiplier, const char* name,
                                                   const qv_structured_data_t* sd, uint32_t* size);
IMC_API int imc_bld_proto_cmd_structured_data(cu_iconv_t* conv, const char* name,
                                              const qv_structured_data_t* sd, uint8_t* cmd,
                                              uint32_t* next_free, uint8_t* slot);
IMC_API int imc_build_protocol_value_error(const char* name, uint32_t data_type, int code);

/* The shrink of a built command: the used length (write position minus
 * start) rounded to 8; a shorter command is reallocated and its length
 * word set.  Any mismatch is 2610-601 and frees the command. */
IMC_API int imc_shrink_pcmd(uint8_t** cmd, uint32_t allocated, const uint8_t* pos);

/* ---- builders: client responses ------------------------------------------------------ */

/* Offsets read from a message are checked against its length; texts must
 * end (their NUL) before the message does. */
IMC_API int imc_bld_clnt_rsp_error(cu_iconv_t* conv, const uint8_t* msg, uint32_t msg_len,
                                   const uint8_t* error_block, mc_errnum_t* out);
IMC_API int imc_bld_clnt_rsp_error_args(cu_iconv_t* conv, const uint8_t* msg, uint32_t msg_len,
                                        uint32_t offset, uint32_t count, cu_error_arg_t** args,
                                        uint32_t* out_count);
IMC_API int imc_bld_clnt_rsp_string(cu_iconv_t* conv, const uint8_t* msg, uint32_t msg_len,
                                    uint32_t offset, char** out);
IMC_API int imc_bld_clnt_rsp_value(cu_iconv_t* conv, const uint8_t* msg, uint32_t msg_len,
                                   uint32_t data_type, const uint8_t* slot, qv_value_t* value);
IMC_API int imc_bld_clnt_rsp_attrs(cu_iconv_t* conv, const uint8_t* msg, uint32_t msg_len,
                                   const uint8_t* first, uint32_t count, mc_attribute_t** attrs,
                                   uint32_t* out_count);
IMC_API int imc_bld_clnt_rsp_rsrc_mgrs(cu_iconv_t* conv, const uint8_t* msg, uint32_t msg_len,
                                       const uint8_t* first, uint32_t count, mc_rsrc_mgr_t** out,
                                       uint32_t* out_count);
IMC_API int imc_bld_clnt_rsp_variety_list(const uint8_t* msg, uint32_t msg_len, uint32_t offset,
                                          uint32_t count, mc_variety_t** out, uint32_t* out_count);
IMC_API int imc_build_client_value_error(int code);

IMC_API void imc_free_clnt_rsp_string(const uint8_t* msg, uint32_t msg_len, char** s);
IMC_API void imc_free_clnt_rsp_error(const uint8_t* msg, uint32_t msg_len, mc_errnum_t* e);
IMC_API void imc_free_clnt_rsp_error_args(const uint8_t* msg, uint32_t msg_len,
                                          cu_error_arg_t** args, uint32_t count);
IMC_API int imc_free_clnt_rsp_value(const uint8_t* msg, uint32_t msg_len, uint32_t data_type,
                                    qv_value_t* value);
IMC_API int imc_free_clnt_rsp_attrs(const uint8_t* msg, uint32_t msg_len, mc_attribute_t** attrs,
                                    uint32_t count);
IMC_API void imc_free_clnt_rsp_rsrc_mgrs(const uint8_t* msg, uint32_t msg_len, mc_rsrc_mgr_t** mgrs,
                                         uint32_t count);
IMC_API void imc_free_clnt_rsp_variety_list(const uint8_t* msg, uint32_t msg_len,
                                            mc_variety_t** list, uint32_t count);
IMC_API int imc_free_client_value_error(int code);

/* The common walk of a command's builder: records free_rtn in the block,
 * fills element n from message n in arrival order (a message shorter than
 * min_len or missing is 2610-601), traces each (685 and, at Responses
 * detail, trace_elem), and checks that every element was filled.  A failure
 * stops at that element; the caller frees the block. */
typedef int imc_bld_elem_rtn_t(cu_iconv_t* conv, const uint8_t* msg, uint32_t len, void* element);
typedef void imc_free_elem_rtn_t(const uint8_t* msg, uint32_t len, void* element);
typedef void imc_trace_elem_rtn_t(const void* element);
IMC_API int imc_bld_clnt_rsp_each(cu_iconv_t* conv, imc_clnt_rsp_blk_t* blk, uint32_t size,
                                  uint32_t min_len, imc_free_clnt_rsp_rtn_t* free_rtn,
                                  imc_bld_elem_rtn_t* bld, imc_trace_elem_rtn_t* trace);
/* The common walk of a free routine: releases each element's own memory
 * (free_elem), then the messages.  A missing or short message or a count
 * that differs is 2610-612. */
IMC_API int imc_free_clnt_rsp_each(imc_clnt_rsp_blk_t* blk, uint32_t size, uint32_t min_len,
                                   imc_free_elem_rtn_t* free_elem);

/* The builder and free routine of a command module made from a traits
 * template M<T> (T the client structure): M<T>::min the least length of a
 * response, M<T>::bld(conv, msg, len, T*) and M<T>::free(msg, len, T*) for
 * what follows the error members, M<T>::trace(const T*). */
template <template <class> class M, class T>
struct imc_module {
    static void free_elem(const uint8_t* m, uint32_t len, void* e) {
        auto* t = static_cast<T*>(e);
        imc_free_clnt_rsp_error(m, len, &t->mc_error);
        M<T>::free(m, len, t);
    }
    static int free_rsp(imc_clnt_rsp_blk_t* b) {
        return imc_free_clnt_rsp_each(b, sizeof(T), M<T>::min, free_elem);
    }
    static int bld_elem(cu_iconv_t* conv, const uint8_t* m, uint32_t len, void* e) {
        auto* t = static_cast<T*>(e);
        if (int rc = imc_bld_clnt_rsp_error(conv, m, len, m + 32, &t->mc_error)) return rc;
        return M<T>::bld(conv, m, len, t);
    }
    static void trace_elem(const void* e) { M<T>::trace(static_cast<const T*>(e)); }
    static int bld_rsp(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
        return imc_bld_clnt_rsp_each(conv, b, sizeof(T), M<T>::min, free_rsp, bld_elem, trace_elem);
    }
};

/* ---- the command-group layer --------------------------------------------------------- */

enum : uint32_t { IMC_RSP_SINGLE = 0, IMC_RSP_PTR = 1, IMC_RSP_CB = 2 };
enum : int {
    IMC_TARGETS_NONE = 0,
    IMC_TARGETS_CLASS = 1,
    IMC_TARGETS_CLASS_SELECT = 2,
    IMC_TARGETS_RSRC_HNDL = 3
};
constexpr uint32_t IMC_CODE_ORDERED = 0x80000000u;
constexpr uint32_t IMC_CODE_UNREG = 0x10000000u;

/* Converter duplicate (close it with cu_iconv_close_1) and the versions
 * copied from the session or group; either out pointer may be null. */
IMC_API int imc_access_sess_client_cmd_info(mc_sess_hndl_t sess, cu_iconv_t** conv,
                                            uint32_t* api_version, uint32_t* pver);
IMC_API int imc_access_cmdgrp_client_cmd_info(mc_cmdgrp_hndl_t grp, cu_iconv_t** conv,
                                              uint32_t* api_version, uint32_t* pver);
IMC_API int imc_access_sess_iconv_handle(mc_sess_hndl_t sess, cu_iconv_t** conv);
IMC_API int imc_access_cmdgrp_iconv_handle(mc_cmdgrp_hndl_t grp, cu_iconv_t** conv);

/* Both take over the command (freed on their own failures). */
IMC_API int imc_run_client_cmd(mc_sess_hndl_t sess, uint8_t* cmd, const imc_rsp_spec_t* spec,
                               const imc_event_spec_t* espec);
/* A blocking entry's command, built while the session is locked with the
 * session's own converter (its only direct user, under that lock: no
 * duplicate a call) and run in the same visit.  The builder gets the
 * converter, the session's versions, and sets the command and the event
 * specification (null for none); it frees nothing it did not make. */
using imc_cmd_builder_t = int (*)(void* ctx, cu_iconv_t* conv, uint32_t api_version, uint32_t pver,
                                  uint8_t** cmd, const imc_event_spec_t** espec);
IMC_API int imc_build_run_client_cmd(mc_sess_hndl_t sess, imc_cmd_builder_t build, void* ctx,
                                     const imc_rsp_spec_t* spec);
IMC_API int imc_add_client_cmd(mc_cmdgrp_hndl_t grp, uint8_t* cmd, int target_type, int32_t off1,
                               int32_t off2, const imc_rsp_spec_t* spec,
                               const imc_event_spec_t* espec);
/* Session locked on entry and return.  Takes over the command.  With wait
 * the result is the group's (responses delivered as the response description directs). */
IMC_API int imc_run_cmd(imc_sess_t* sess, uint8_t* cmd, const imc_rsp_spec_t* spec,
                        const imc_event_spec_t* espec, int wait);

/* Session handles as the public calls carry them. */
inline uint32_t imc_hndl_of(mc_sess_hndl_t h) { return uint32_t(reinterpret_cast<uintptr_t>(h)); }
inline mc_sess_hndl_t imc_sess_hndl(uint32_t h) {
    return reinterpret_cast<mc_sess_hndl_t>(uintptr_t(h));
}
inline uint32_t imc_hndl_of(mc_cmdgrp_hndl_t h) { return uint32_t(reinterpret_cast<uintptr_t>(h)); }

/* After a public call that held a session reference: the session locked,
 * destroyed (and unlocked) when the reference was the last. */
IMC_API void imc_sess_release_locked(imc_sess_t* sess);

/* ---- response processing and dispatch ------------------------------------------------- */

struct imc_dispatch_thread_data_t {
    uint32_t dtd_magic[2];
    uint32_t dtd_dispatch_depth;
    uint32_t dtd_callback_depth;
};
/* Marks, for as long as it lives, that this thread runs a callback of the
 * session: a dispatch made from inside it must not wait for the delivery it
 * is itself part of (the outer call finishes that delivery, and waits). */
class imc_cb_frame_t {
  public:
    explicit imc_cb_frame_t(const imc_sess_t* s);
    ~imc_cb_frame_t();
    imc_cb_frame_t(const imc_cb_frame_t&) = delete;
    imc_cb_frame_t& operator=(const imc_cb_frame_t&) = delete;

  private:
    const imc_sess_t* s_;
    imc_cb_frame_t* up_;
    friend bool imc_in_callback_of(const imc_sess_t* s);
};
IMC_API bool imc_in_callback_of(const imc_sess_t* s);
IMC_API int imc_dispatch_thread_data_enable();
/* mode 0: the data or null; 1: required (2610-601 when missing); 2: created when missing. */
IMC_API int imc_dispatch_thread_data_access(int mode, imc_dispatch_thread_data_t** data);
IMC_API void imc_dispatch_thread_data_destroy();

/* Session and group locked. */
IMC_API int imc_handle_cmdgrp_pmsg_rsp(imc_sess_t* sess, imc_cmdgrp_t* grp, imc_pmsg_rsp_t* rsp,
                                       int one_item, int in_wait);
IMC_API void imc_requeue_delayed_cmdgrp_pmsg_rsp(imc_sess_t* sess, imc_pmsg_rsp_t* rsp);
/* The session fails: the error (number n, or the thread's error when
 * n is 0) is stored, the threads are asked to stop; returns n.  Session
 * locked. */
IMC_API int imc_sess_fail(imc_sess_t* sess, const char* file, int line, int n);
IMC_API void imc_sess_fail_with_thread_error(imc_sess_t* sess);

/* ---- the entry table ------------------------------------------------------------------ */

/* The word a caller's enumeration argument holds, read as its bytes: a
 * value outside the enumeration's members is passed on unchanged (the
 * daemon gives the bits their meaning) and never loaded as the enum. */
template <class E>
uint32_t imc_enum_word(const E& e) {
    static_assert(sizeof(E) == 4, "enumerations of the interface are 32 bits");
    uint32_t w;
    __builtin_memcpy(&w, &e, 4);
    return w;
}

/* One row per command family: everything the four entry variants need that
 * is not an argument.  The variants themselves are made by
 * IMC_ENTRY_POINTS_* in imc_entry.h from the rows of imc_cmd_table.h. */
struct imc_cmd_row_t {
    const char* rsp_name;   /* the client structure's name, as traced */
    uint32_t code;          /* the command code the create routine writes */
    uint32_t p_rsp_type;    /* IMC_RSP_PTR (array and count) or IMC_RSP_SINGLE */
    uint32_t clnt_rsp_size; /* sizeof the client structure */
    uint32_t rsrc_hndl_off; /* 56 for per-resource callback order, else 0 */
    int target_type;        /* of the ap/ac variants in an ordered group */
    int32_t target_off1, target_off2;
    uint32_t trace_bp, trace_ap, trace_bc, trace_ac; /* first of four ids each */
    uint32_t trace_cb;                               /* first of three ids */
    imc_bld_clnt_rsp_rtn_t* bld;
    uint32_t code_alt; /* a second code the create routine may write (0: none) */
    int gate;          /* IMC_GATE_*: the sessions the entry points work on */
};

/* Which sessions a row's entry points accept: any; only those of
 * mc_start_session_1 or _2 (else 2610-642); those of _2 at protocol
 * version 17 or above (else 2610-647). */
enum : int { IMC_GATE_ANY = 0, IMC_GATE_API1 = 1, IMC_GATE_API2 = 2, IMC_GATE_API2_PVER17 = 3 };

/* The generic delivery routines of a row (the module's rsp_ptr and rsp_cb). */
IMC_API int imc_row_rsp_ptr(const imc_cmd_row_t* row, cu_iconv_t* conv, imc_clnt_rsp_blk_t* blk,
                            void** rsp, uint32_t* count);
IMC_API int imc_row_rsp_cb(const imc_cmd_row_t* row, cu_iconv_t* conv, mc_sess_hndl_t sess,
                           imc_clnt_rsp_blk_t* blk, void* cb, void* arg);

/* ---- trace ------------------------------------------------------------------------------ */

enum {
    IMC_TC_CALLBACKS = 3,
    IMC_TC_RESPONSES = 4,
    IMC_TC_RSPPTRS = 5,
    IMC_TC_APITOPROTO = 7,
    IMC_TC_PROTOTORSP = 8
};
/* Entry and exit of a public call: ids first .. first + 3. */
IMC_API void imc_trace_api_entry(uint32_t first, unsigned n, const void* const* items,
                                 const int* sizes);
IMC_API void imc_trace_api_exit(uint32_t first, int result, unsigned n, const void* const* items,
                                const int* sizes);

IMC_API void imc_trace_session_option_1(uint32_t opts);
IMC_API void imc_trace_session_options_2(uint32_t opts);
IMC_API void imc_trace_sess_status(uint32_t status);
IMC_API void imc_trace_dispatch_option(uint32_t opt);
IMC_API void imc_trace_cmd_grp_options(uint32_t opts);
IMC_API void imc_trace_reg_options(uint32_t opts);
IMC_API void imc_trace_qdef_options(uint32_t opts);
IMC_API void imc_trace_offline_options(uint32_t opts);
IMC_API void imc_trace_integrity_check_options(uint32_t opts);
IMC_API void imc_trace_integrity_check_type(uint32_t type);
IMC_API void imc_trace_sd_usage(uint32_t usage);
IMC_API void imc_trace_vv_usage(uint32_t usage);
IMC_API void imc_trace_action_type(uint32_t type);
IMC_API void imc_trace_action_props(uint32_t props);

IMC_API void imc_trace_contact_array(const qv_contact_t* contacts, uint32_t count);
IMC_API void imc_trace_class(const char* class_name);
IMC_API void imc_trace_action(const char* action_name);
IMC_API void imc_trace_selection(const char* class_name, const char* selection);
IMC_API void imc_trace_reg_expr(const char* expr, const char* rearm);
IMC_API void imc_trace_return_attrs(const char* const* names, uint32_t count);
IMC_API void imc_trace_attr_names(const char* const* names, uint32_t count);
IMC_API void imc_trace_names(const char* const* names, uint32_t count);
IMC_API void imc_trace_node_names(const char* const* names, uint32_t count);
IMC_API void imc_trace_rsrc_hndl_array(const qv_resource_handle_t* handles, uint32_t count);
IMC_API void imc_trace_misc_string(const char* label, const char* s);
IMC_API void imc_trace_mc_attribute_t_array(const mc_attribute_t* attrs, uint32_t count);
IMC_API void imc_trace_qv_structured_data_t(const qv_structured_data_t* sd);
IMC_API void imc_trace_qv_structured_data_t_ptr_array(qv_sd_ptr_t const* sds, uint32_t count);
IMC_API void imc_trace_mc_errnum_t_strings(const mc_errnum_t* e);

/* Response tracers by structure (one per client response structure). */
IMC_API void imc_trace_mc_reg_rsp_t(const mc_reg_rsp_t* r);
IMC_API void imc_trace_mc_unreg_rsp_t(const mc_unreg_rsp_t* r);
IMC_API void imc_trace_mc_query_event_rsp_t(const mc_query_event_rsp_t* r);
IMC_API void imc_trace_mc_event_1_t(const mc_event_1_t* r);
IMC_API void imc_trace_mc_event_2_t(const mc_event_2_t* r);
IMC_API void imc_trace_mc_class_event_t(const mc_class_event_t* r);
IMC_API void imc_trace_mc_enumerate_rsp_t(const mc_enumerate_rsp_t* r);
IMC_API void imc_trace_mc_query_rsp_t(const mc_query_rsp_t* r);
IMC_API void imc_trace_mc_class_query_rsp_t(const mc_class_query_rsp_t* r);
IMC_API void imc_trace_mc_qdef_rsrc_class_rsp_t(const mc_qdef_rsrc_class_rsp_t* r);
IMC_API void imc_trace_mc_qdef_pattr_rsp_t(const mc_qdef_pattr_rsp_t* r);
IMC_API void imc_trace_mc_qdef_dattr_rsp_t(const mc_qdef_dattr_rsp_t* r);
IMC_API void imc_trace_mc_qdef_sd_rsp_t(const mc_qdef_sd_rsp_t* r);
IMC_API void imc_trace_mc_qdef_valid_vals_rsp_t(const mc_qdef_valid_vals_rsp_t* r);
IMC_API void imc_trace_mc_qdef_actions_rsp_t(const mc_qdef_actions_rsp_t* r);
IMC_API void imc_trace_mc_rsrc_hndl_rsp_t(const mc_rsrc_hndl_rsp_t* r);
IMC_API void imc_trace_mc_define_rsrc_rsp_t(const mc_define_rsrc_rsp_t* r);
IMC_API void imc_trace_mc_undefine_rsrc_rsp_t(const mc_undefine_rsrc_rsp_t* r);
IMC_API void imc_trace_mc_class_name_rsp_t(const mc_class_name_rsp_t* r);
IMC_API void imc_trace_mc_set_rsp_t(const mc_set_rsp_t* r);
IMC_API void imc_trace_mc_class_set_rsp_t(const mc_class_set_rsp_t* r);
IMC_API void imc_trace_mc_action_rsp_t(const mc_action_rsp_t* r);
IMC_API void imc_trace_mc_class_action_rsp_1_t(const mc_class_action_rsp_1_t* r);
IMC_API void imc_trace_mc_class_action_rsp_2_t(const mc_class_action_rsp_2_t* r);

/* Element tracers. */
IMC_API void imc_trace_mc_rsrc_mgr_t_array(const mc_rsrc_mgr_t* a, uint32_t count);
IMC_API void imc_trace_mc_sd_element_t_array(const mc_sd_element_t* a, uint32_t count);
IMC_API void imc_trace_mc_valid_value_t_array(const mc_valid_value_t* a, uint32_t count);
IMC_API void imc_trace_mc_action_t_array(const mc_action_t* a, uint32_t count);
IMC_API void imc_trace_mc_variety_t_array(const mc_variety_t* a, uint32_t count);
IMC_API void imc_trace_mc_error_attr_t_array(const mc_error_attr_t* a, uint32_t count);

/* Builders' and create routines' trace points: 684 (APItoProto), 685
 * (PrototoRsp), 784/785 (RspPtrs). */
IMC_API void imc_trace_built_cmd(const uint8_t* cmd);
IMC_API void imc_trace_built_element(const void* msg, const void* element);
IMC_API void imc_trace_rsp_ptr(const char* name, void* const* rsp_pp, const void* rsp,
                               const uint32_t* count_p, uint32_t count, bool array);

/* Builds a command at the converter's current multiplier and once more at
 * its maximum when a converted text or value did not fit (the attempt sets
 * *retry), then traces it.  At the maximum already: 2610-601. */
template <class Attempt>
int imc_build_pcmd_retry(cu_iconv_t* conv, uint8_t** out, Attempt&& attempt) {
    *out = nullptr;
    const uint16_t nominal = conv ? conv->cui_nominal_multiplier : 1;
    const uint16_t maximum = conv ? conv->cui_max_multiplier : 1;
    uint16_t mult = nominal ? nominal : 1;
    for (;;) {
        bool retry = false;
        const int rc = attempt(mult, out, &retry);
        if (rc == 0) break;
        if (!retry) return rc;
        if (mult >= maximum) return imc_set_error(IMC_SRC, IMC_ESEVERE);
        mult = maximum;
    }
    if (imc_tl(IMC_TC_APITOPROTO, 1)) imc_trace_built_cmd(*out);
    return 0;
}

#endif /* RESCLIENT_IMC_CMD_H */
