/*
 * The four public entry variants of a command, made from its row of the
 * entry table (imc_cmd_table.h): nothing but the command's arguments and
 * its create call is written per command.
 *
 *   IMC_DEFINE_CMD_ROW(name, rsp_t, cb_t, delivery, code, rsrc_hndl_off,
 *                      target_type, target_off1, target_off2,
 *                      trace_bp, trace_ap, trace_bc, trace_ac, trace_cb, builder,
 *                      (params...), (args...), create_call, arg_tracers)
 *
 * defines the row imc_row_<name> and mc_<name>_bp_1, _ap_1, _bc_1 and _ac_1.
 * delivery is PTR (array and count) or SINGLE (one response).  create_call
 * is an expression that may use conv_ (the converter duplicate), cmd_
 * (uint8_t**, the command out) and espec_ (the event specification a
 * registration fills in with imc_entry_espec); arg_tracers are the statements traced at
 * the most detailed API level (the structure tracers of the arguments).
 */
#ifndef RESCLIENT_IMC_ENTRY_H
#define RESCLIENT_IMC_ENTRY_H

#include <cstdlib>

#include "imc_cmd.h"

/* The row's module routines as response specifications name them. */
template <const imc_cmd_row_t& R>
int imc_row_rsp_ptr_rtn(cu_iconv_t* conv, imc_clnt_rsp_blk_t* blk, void** rsp, uint32_t* count) {
    return imc_row_rsp_ptr(&R, conv, blk, rsp, count);
}
template <const imc_cmd_row_t& R>
int imc_row_rsp_cb_rtn(cu_iconv_t* conv, mc_sess_hndl_t sess, imc_clnt_rsp_blk_t* blk, void* cb,
                       void* arg) {
    return imc_row_rsp_cb(&R, conv, sess, blk, cb, arg);
}

/* The argument record of an entry: each argument with its size (handles as
 * their 4-byte value, pointers as 8 bytes, a resource handle as 20). */
struct imc_trace_items_t {
    const void* p[16];
    int l[16];
    unsigned n = 0;
    uint32_t handle = 0;
    void hndl(const void* h) {
        handle = uint32_t(reinterpret_cast<uintptr_t>(h));
        add_raw(&handle, 4);
    }
    void add_raw(const void* v, int size) {
        if (n < 16) {
            p[n] = v;
            l[n] = size;
            ++n;
        }
    }
    template <class... A>
    void args(const A&... a) {
        (add_raw(&a, int(sizeof a)), ...);
    }
};

enum : int { IMC_VARIANT_BP = 0, IMC_VARIANT_AP = 1, IMC_VARIANT_BC = 2, IMC_VARIANT_AC = 3 };

/* The row's gate: 0 or the error of a session the entry point does not
 * work on. */
inline int imc_entry_gate(int gate, const char* name, uint32_t api, uint32_t pver) {
    if (gate == IMC_GATE_ANY) return 0;
    if (api != (gate == IMC_GATE_API1 ? 1u : 2u)) return imc_set_error(IMC_SRC, IMC_EAPIVERSION);
    if (gate == IMC_GATE_API2_PVER17 && pver <= 16)
        return imc_set_error(IMC_SRC, IMC_EPVER_NEEDED, name, int(pver), 17);
    return 0;
}

template <const imc_cmd_row_t& R, class Create, class Trace>
int imc_cmd_entry(int variant, const char* name, void* handle, void* a1, void* a2,
                  imc_trace_items_t& items, Create&& create, Trace&& trace_args) {
    const uint32_t ids[4] = {R.trace_bp, R.trace_ap, R.trace_bc, R.trace_ac};
    const uint32_t first = ids[variant];
    imc_trace_api_entry(first, items.n, items.p, items.l);
    if (imc_tl(IMC_TC_API, 8)) trace_args();
    const bool ptr = variant == IMC_VARIANT_BP || variant == IMC_VARIANT_AP;
    const bool blocking = variant == IMC_VARIANT_BP || variant == IMC_VARIANT_BC;
    const bool array = R.p_rsp_type == IMC_RSP_PTR;
    imc_rsp_spec_t spec{};
    spec.rs_type = ptr ? R.p_rsp_type : IMC_RSP_CB;
    spec.rs_rsp_ptr = ptr ? &imc_row_rsp_ptr_rtn<R> : nullptr;
    spec.rs_rsp_cb = ptr ? nullptr : &imc_row_rsp_cb_rtn<R>;
    spec.rs_clnt_rsp_size = R.clnt_rsp_size;
    spec.rs_rsrc_hndl_off = R.rsrc_hndl_off;
    spec.rs_arg1 = a1;
    spec.rs_arg2 = (ptr && !array) ? nullptr : a2;
    /* 0, or the error; the command is checked to be the row's. */
    auto made = [&](int rc, uint8_t** cmd) {
        if (rc == 0 && (!*cmd || (imc_rd32(*cmd + 4) != R.code &&
                                  (R.code_alt == 0 || imc_rd32(*cmd + 4) != R.code_alt)))) {
            std::free(*cmd);
            *cmd = nullptr;
            rc = imc_set_error(IMC_SRC, IMC_ESEVERE);
        }
        return rc;
    };
    imc_event_spec_t es{};
    /* Both paths make the command through one builder: the row's gate, the
     * create call and the check that the command is the row's. */
    struct Ctx {
        const char* name;
        Create& create;
        decltype(made)& check;
        imc_event_spec_t& es;
    } ctx{name, create, made, es};
    constexpr imc_cmd_builder_t build = [](void* p, cu_iconv_t* conv, uint32_t api, uint32_t pver,
                                           uint8_t** cmd, const imc_event_spec_t** esp) -> int {
        auto& c = *static_cast<Ctx*>(p);
        int r = imc_entry_gate(R.gate, c.name, api, pver);
        if (r == 0) r = c.check(c.create(conv, pver, cmd, &c.es), cmd);
        *esp = c.es.es_notify_cb ? &c.es : nullptr;
        return r;
    };
    int rc = 0;
    if (blocking) {
        rc = imc_build_run_client_cmd(static_cast<mc_sess_hndl_t>(handle), build, &ctx, &spec);
    } else {
        cu_iconv_t* conv = nullptr;
        uint32_t api = 0, pver = 0;
        rc = imc_access_cmdgrp_client_cmd_info(static_cast<mc_cmdgrp_hndl_t>(handle), &conv, &api,
                                               &pver);
        uint8_t* cmd = nullptr;
        const imc_event_spec_t* esp = nullptr;
        if (rc == 0) {
            rc = build(&ctx, conv, api, pver, &cmd, &esp);
            cu_iconv_close_1(conv);
        }
        if (rc == 0)
            rc = imc_add_client_cmd(static_cast<mc_cmdgrp_hndl_t>(handle), cmd, R.target_type,
                                    R.target_off1, R.target_off2, &spec, esp);
    }
    imc_trace_items_t out;
    void* stored = nullptr;
    uint32_t count = 0;
    if (variant == IMC_VARIANT_BP) {
        if (a1) stored = *static_cast<void**>(a1);
        out.add_raw(&stored, int(sizeof stored));
        if (array) {
            if (a2) count = *static_cast<uint32_t*>(a2);
            out.add_raw(&count, 4);
        }
    }
    imc_trace_api_exit(first, rc, out.n, out.p, out.l);
    return rc;
}

/* A registration's event specification: its notification routine, the
 * size of its client structure, the caller's event callback and argument. */
inline int imc_entry_espec(imc_event_spec_t* es, imc_rsp_cb_rtn_t* notify, uint32_t size, void* cb,
                           void* arg) {
    es->es_notify_cb = reinterpret_cast<void*>(notify);
    es->es_clnt_event_size = size;
    es->es_rsrc_hndl_off = 60;
    es->es_event_cb = cb;
    es->es_event_arg = arg;
    return 0;
}

#define IMC_STRIP(...) __VA_ARGS__

#define IMC_ENTRY_BODY(row, variant, name, h, a1, a2, ARGS, CREATE, TRACE)                       \
    imc_trace_items_t it_;                                                                       \
    it_.hndl(h);                                                                                 \
    it_.args(a1);                                                                                \
    it_.args(IMC_STRIP a2);                                                                      \
    it_.args(IMC_STRIP ARGS);                                                                    \
    return imc_cmd_entry<row>(                                                                   \
        variant, name, static_cast<void*>(h), (void*)(a1), imc_entry_second(IMC_STRIP a2), it_,  \
        [&]([[maybe_unused]] cu_iconv_t* conv_, [[maybe_unused]] uint32_t pver_, uint8_t** cmd_, \
            [[maybe_unused]] imc_event_spec_t* espec_) -> int {                                  \
            [[maybe_unused]] const char* name_ = name;                                           \
            return CREATE;                                                                       \
        },                                                                                       \
        [&]() { TRACE; })

/* The second caller word of a variant: the count pointer, the callback's
 * argument, or none. */
inline void* imc_entry_second() { return nullptr; }
template <class T>
void* imc_entry_second(T* p) {
    return (void*)p;
}

#define IMC_ENTRY_POINTS_PTR(name, V, row, rsp_t, cb_t, PARAMS, ARGS, CREATE, TRACE)               \
    extern "C" IMC_API int mc_##name##_bp_##V(mc_sess_hndl_t h_, rsp_t** rsp_, qv_uint32_t* cnt_,  \
                                              IMC_STRIP PARAMS) {                                  \
        IMC_ENTRY_BODY(row, IMC_VARIANT_BP, "mc_" #name "_bp_" #V, h_, rsp_, (cnt_), ARGS, CREATE, \
                       TRACE);                                                                     \
    }                                                                                              \
    extern "C" IMC_API int mc_##name##_ap_##V(mc_cmdgrp_hndl_t h_, rsp_t** rsp_,                   \
                                              qv_uint32_t* cnt_, IMC_STRIP PARAMS) {               \
        IMC_ENTRY_BODY(row, IMC_VARIANT_AP, "mc_" #name "_ap_" #V, h_, rsp_, (cnt_), ARGS, CREATE, \
                       TRACE);                                                                     \
    }                                                                                              \
    IMC_ENTRY_POINTS_CB(name, V, row, cb_t, PARAMS, ARGS, CREATE, TRACE)

#define IMC_ENTRY_POINTS_SINGLE(name, V, row, rsp_t, cb_t, PARAMS, ARGS, CREATE, TRACE)            \
    extern "C" IMC_API int mc_##name##_bp_##V(mc_sess_hndl_t h_, rsp_t** rsp_, IMC_STRIP PARAMS) { \
        IMC_ENTRY_BODY(row, IMC_VARIANT_BP, "mc_" #name "_bp_" #V, h_, rsp_, (), ARGS, CREATE,     \
                       TRACE);                                                                     \
    }                                                                                              \
    extern "C" IMC_API int mc_##name##_ap_##V(mc_cmdgrp_hndl_t h_, rsp_t** rsp_,                   \
                                              IMC_STRIP PARAMS) {                                  \
        IMC_ENTRY_BODY(row, IMC_VARIANT_AP, "mc_" #name "_ap_" #V, h_, rsp_, (), ARGS, CREATE,     \
                       TRACE);                                                                     \
    }                                                                                              \
    IMC_ENTRY_POINTS_CB(name, V, row, cb_t, PARAMS, ARGS, CREATE, TRACE)

#define IMC_ENTRY_POINTS_CB(name, V, row, cb_t, PARAMS, ARGS, CREATE, TRACE)                      \
    extern "C" IMC_API int mc_##name##_bc_##V(mc_sess_hndl_t h_, cb_t* cb_, void* arg_,           \
                                              IMC_STRIP PARAMS) {                                 \
        IMC_ENTRY_BODY(row, IMC_VARIANT_BC, "mc_" #name "_bc_" #V, h_, cb_, (arg_), ARGS, CREATE, \
                       TRACE);                                                                    \
    }                                                                                             \
    extern "C" IMC_API int mc_##name##_ac_##V(mc_cmdgrp_hndl_t h_, cb_t* cb_, void* arg_,         \
                                              IMC_STRIP PARAMS) {                                 \
        IMC_ENTRY_BODY(row, IMC_VARIANT_AC, "mc_" #name "_ac_" #V, h_, cb_, (arg_), ARGS, CREATE, \
                       TRACE);                                                                    \
    }

#define IMC_DEFINE_CMD_ROW_V(name, V, gate, code_alt, rsp_t, cb_t, delivery, code, hndl_off,      \
                             target, off1, off2, bp, ap, bc, ac, cbid, builder, PARAMS, ARGS,     \
                             CREATE, TRACE)                                                       \
    static constexpr imc_cmd_row_t imc_row_##name##_##V = {#rsp_t,                                \
                                                           code,                                  \
                                                           IMC_RSP_##delivery,                    \
                                                           uint32_t(sizeof(rsp_t)),               \
                                                           hndl_off,                              \
                                                           target,                                \
                                                           off1,                                  \
                                                           off2,                                  \
                                                           bp,                                    \
                                                           ap,                                    \
                                                           bc,                                    \
                                                           ac,                                    \
                                                           cbid,                                  \
                                                           builder,                               \
                                                           code_alt,                              \
                                                           gate};                                 \
    IMC_ENTRY_POINTS_##delivery(name, V, imc_row_##name##_##V, rsp_t, cb_t, PARAMS, ARGS, CREATE, \
                                TRACE)

#define IMC_DEFINE_CMD_ROW(name, rsp_t, cb_t, delivery, code, hndl_off, target, off1, off2, bp,   \
                           ap, bc, ac, cbid, builder, PARAMS, ARGS, CREATE, TRACE)                \
    IMC_DEFINE_CMD_ROW_V(name, 1, IMC_GATE_ANY, 0, rsp_t, cb_t, delivery, code, hndl_off, target, \
                         off1, off2, bp, ap, bc, ac, cbid, builder, PARAMS, ARGS, CREATE, TRACE)

#endif /* RESCLIENT_IMC_ENTRY_H */
