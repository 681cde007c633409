/*
 * Event registrations with the hub whose refusal the daemon survives: each
 * is made in turn and a failed one is only traced (its own text), so that a
 * manager that lacks an event still serves the others.
 */
#ifndef SRMCOMMON_SRM_REGS_H
#define SRMCOMMON_SRM_REGS_H

#include <cstddef>

#include "resclient/mc_client.h"
#include "srmcommon/srm_trace.h"

namespace srm {

// A class event of one class: the failed call's text takes the return code,
// the refused answer's its error number and message.
struct ClassEventReg {
    const char* expr;
    void* context;
    const char* callFailed;
    const char* answerFailed;
};

inline void registerClassEvents(mc_sess_hndl_t h, const char* className, const ClassEventReg* regs,
                                size_t count, mc_class_event_cb_t* callback) {
    for (size_t i = 0; i < count; ++i) {
        const ClassEventReg& r = regs[i];
        mc_reg_rsp_t* rsp = nullptr;
        const int rc = mc_reg_class_event_bp_1(h, &rsp, MC_REG_OPTS_NONE, className, nullptr, 0,
                                               r.expr, nullptr, callback, r.context);
        if (rc != 0)
            __VWarning(r.callFailed, rc);
        else if (rsp != nullptr && rsp->mc_error.mc_errnum != 0)
            __VWarning(r.answerFailed, int(rsp->mc_error.mc_errnum),
                       rsp->mc_error.mc_error_msg ? rsp->mc_error.mc_error_msg : "");
        if (rsp != nullptr) mc_free_response_1(rsp);
    }
}

// A selected resource event, evaluated at once; a failed call is traced as
// a warning or, where the daemon depends on it, an error.
struct EventSelectReg {
    const char* expr;
    const char* failed;
    bool error;
};

inline void registerEventSelects(mc_sess_hndl_t h, const char* className, qv_char_t** attrs,
                                 unsigned attrCount, const EventSelectReg* regs, size_t count,
                                 mc_event_cb_2_t* callback, void* context) {
    for (size_t i = 0; i < count; ++i) {
        const EventSelectReg& r = regs[i];
        mc_reg_rsp_t* rsp = nullptr;
        const int rc =
            mc_reg_event_select_bp_2(h, &rsp, MC_REG_OPTS_IMMED_EVAL, className, nullptr, attrs,
                                     attrCount, r.expr, nullptr, callback, context);
        if (rc != 0) {
            if (r.error)
                __VError(r.failed, rc);
            else
                __VWarning(r.failed, rc);
        }
        if (rsp != nullptr) mc_free_response_1(rsp);
    }
}

}  // namespace srm

#endif
