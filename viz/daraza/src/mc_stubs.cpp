/*
 * The entry points kept only for the interface (imc_stub_table.h): programs
 * built against the whole interface link and run, and each call reports
 * at once that it is not supported.
 */
#include "imc_entry.h"
#include "imc_stub_table.h"
#include "resclient/mc_api.h"

namespace {

/* The trace records of a stub: entry with the argument words, the error,
 * exit with the result and the variant's destination words. */
int stub(const char* insert, uint32_t first, imc_trace_items_t& in, imc_trace_items_t& out) {
    // A zero first means the call has no trace ids, so both records are skipped while the error is
    // still set and returned.
    if (first) imc_trace_api_entry(first, in.n, in.p, in.l);
    // The caller and the exit record get the value imc_set_error returns, so it must run before
    // the exit trace. The insert is the function name that goes with the error.
    const int rc = imc_set_error(IMC_SRC, IMC_EUNSUPPORTED, insert);
    if (first) imc_trace_api_exit(first, rc, out.n, out.p, out.l);
    return rc;
}

}  // namespace

// COUNT or ONE in a table row picks these by token pasting. The comma is part of the macro, so a
// ONE row adds no parameter at all after rsp_.
#define IMC_STUB_COUNT , qv_uint32_t* cnt_
#define IMC_STUB_ONE
// For a ONE row the argument is empty, and the body then calls args() with nothing, so args must
// accept an empty list.
#define IMC_STUB_COUNT_ARG cnt_
#define IMC_STUB_ONE_ARG
// For name foo and variant bp, BASE gives "mc_foo_bp" and FULL gives "mc_foo_bp_1". Only the error
// insert differs; the exported symbol ends in _1 either way.
#define IMC_STUB_BASE(name, v) "mc_" #name "_" #v
#define IMC_STUB_FULL(name, v) "mc_" #name "_" #v "_1"

// ARGS arrives in parentheses so its commas survive as one macro argument. The destination words
// a1 and a2 go into both lists, because the exit record repeats them without the handle or the
// other arguments.
#define IMC_STUB_BODY(name, v, INSERT, first, h, a1, a2, ARGS) \
    imc_trace_items_t in_, out_;                               \
    in_.hndl(h);                                               \
    in_.args(a1);                                              \
    in_.args(a2);                                              \
    in_.args(IMC_STRIP ARGS);                                  \
    out_.args(a1);                                             \
    out_.args(a2);                                             \
    return stub(IMC_STUB_##INSERT(name, v), first, in_, out_);

// One row defines four functions, each with its own trace id. COUNT affects just bp and ap, since
// bc and ac take a callback and its argument instead of response pointers.
#define IMC_DEFINE_STUB_ROW(name, rsp_t, cb_t, COUNT, INSERT, t_bp, t_ap, t_bc, t_ac, PARAMS,   \
                            ARGS)                                                               \
    extern "C" IMC_API int mc_##name##_bp_1(mc_sess_hndl_t h_, rsp_t** rsp_ IMC_STUB_##COUNT,   \
                                            IMC_STRIP PARAMS) {                                 \
        IMC_STUB_BODY(name, bp, INSERT, t_bp, h_, rsp_, IMC_STUB_##COUNT##_ARG, ARGS)           \
    }                                                                                           \
    extern "C" IMC_API int mc_##name##_ap_1(mc_cmdgrp_hndl_t h_, rsp_t** rsp_ IMC_STUB_##COUNT, \
                                            IMC_STRIP PARAMS) {                                 \
        IMC_STUB_BODY(name, ap, INSERT, t_ap, h_, rsp_, IMC_STUB_##COUNT##_ARG, ARGS)           \
    }                                                                                           \
    extern "C" IMC_API int mc_##name##_bc_1(mc_sess_hndl_t h_, cb_t* cb_, void* arg_,           \
                                            IMC_STRIP PARAMS) {                                 \
        IMC_STUB_BODY(name, bc, INSERT, t_bc, h_, cb_, arg_, ARGS)                              \
    }                                                                                           \
    extern "C" IMC_API int mc_##name##_ac_1(mc_cmdgrp_hndl_t h_, cb_t* cb_, void* arg_,         \
                                            IMC_STRIP PARAMS) {                                 \
        IMC_STUB_BODY(name, ac, INSERT, t_ac, h_, cb_, arg_, ARGS)                              \
    }

// A new stub needs just a new row in the table, with t_bp, t_ap, t_bc and t_ac in that order.
IMC_STUB_TABLE(IMC_DEFINE_STUB_ROW)
