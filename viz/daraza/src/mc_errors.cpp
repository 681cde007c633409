/*
 * The client library's message catalogue, its error routines, lists,
 * invariant checks and trace component.
 */
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imc_int.h"
#include "nodeutil/cu_ext.h"
#include "ringlog/ringlog.h"

namespace {

// Turns an error number into an error object or a current error, and traces it under the "_MCA"
// component. Set and package requests meet in vset, which picks the default text and chooses the
// destination by whether a slot was given. Sessions and command groups each own the error they
// hold, so replacing one releases its predecessor. Trace records for errors are written only when
// the matching category's level is on. The component's levels and categories are registered
// through a one-time call.
constexpr const char* kCatalogue = "qv_mc.cat";
constexpr int kSet = 1;

/* Default texts, indexed by the error number. */
const char* const cu_mesgtbl_qv_mc_set[IMC_MSG_COUNT] = {
    "Reserved: DO NOT USE!\n",
    "2610-601 A severe library or system error occurred in %1$s, %2$s, at line %3$d.\n", /* 1 */
    "2610-602 A session could not be established with the VIZ subsystem.\n",             /* 2 */
    "2610-603 The session with the VIZ subsystem has been interrupted.\n",               /* 3 */
    "2610-604 The session with the VIZ subsystem has been ended.\n",                     /* 4 */
    "2610-605 The specified session handle is not valid.\n",                             /* 5 */
    "2610-606 The DARAZA could not obtain a session descriptor.\n",                      /* 6 */
    "2610-607 The specified file descriptor, %1$d, is not the session descriptor.\n",    /* 7 */
    "2610-608 The specified command group handle is not valid.\n",                       /* 8 */
    "2610-609 The command group contains no commands.\n",                                /* 9 */
    "2610-610 The command group has been sent, but the session ended before all responses could be "
    "received.\n", /* 10 */
    "2610-611 The command group has been sent, but the session was interrupted before all "
    "responses could be received.\n",                                                       /* 11 */
    "2610-612 The specified pointer does not point to a response or event notification.\n", /* 12 */
    "2610-613 The session already contains the maximum number, %1$d, of active command groups.\n", /* 13 */
    "2610-614 The command group already contains the maximum number, %1$d, of commands.\n", /* 14 */
    "2610-615 The specified event registration ID is not valid.\n",                         /* 15 */
    "2610-616 The specified option is not valid.\n",                                        /* 16 */
    "2610-617 A descriptor has already been allocated to the specified session.\n",         /* 17 */
    "2610-618 The DARAZA could not allocate required memory to satisfy the request.\n",     /* 18 */
    "2610-619 The DARAZA could not allocate some required system resource.\n",              /* 19 */
    "2610-620 The specified callback routine is not valid.\n",                              /* 20 */
    "2610-621 The specified response pointer is not valid.\n",                              /* 21 */
    "2610-622 The specified response count pointer is not valid.\n",                        /* 22 */
    "2610-623 The specified resource handle count is not greater than zero.\n",             /* 23 */
    "2610-624 A command group has become too large.\n",                                     /* 24 */
    "2610-625 The DARAZA could not allocate required memory; the session is unusable.\n",   /* 25 */
    "2610-626 An attempt was made to add a command to an ordered command group.\n",         /* 26 */
    "2610-627 An attempt was made to add a command to an ordered command group targeted to a "
    "different resource, or set of resources.\n",                                   /* 27 */
    "2610-628 The data type specified for \"%1$s\", %2$u, is not valid.\n",         /* 28 */
    "2610-629 The pointer specified for \"%1$s\", data type %2$u, is not valid.\n", /* 29 */
    "2610-630 The value for \"%1$s\" is a structured byte string whose length is not valid.\n", /* 30
                                                                                                 */
    "2610-631 \"%1$s\" is structured data that includes a subtype that is not allowed.\n", /* 31 */
    "2610-632 The specified contact type is not valid.\n",                                 /* 32 */
    "2610-633 %1$s() is not a supported routine.\n",                                       /* 33 */
    "2610-634 Possible deadlock detected.\n",                                              /* 34 */
    "2610-635 The specified contact point name is not valid.\n",                           /* 35 */
    "2610-636 A string was provided that is not valid in the current locale.\n",           /* 36 */
    "2610-637 The security library routine %1$s() returned error %2$d: \"%3$s\".\n",       /* 37 */
    "2610-638 The security library routine %1$s() returned error %2$d to the DIZ avorez.\n", /* 38
                                                                                              */
    "2610-639 The user could not be authenticated by the VIZ subsystem.\n",   /* 39 */
    "2610-640 The user is not authorized to use the VIZ subsystem.\n",        /* 40 */
    "2610-641 The VIZ subsystem could not be authenticated by the DARAZA.\n", /* 41 */
    "2610-642 The version of the called DARAZA routine is not compatible with the session.\n", /* 42
                                                                                                */
    "2610-643 The specified session scope is not currently supported.\n",          /* 43 */
    "2610-644 More than one session scope was specified.\n",                       /* 44 */
    "2610-645 The specified session scope does not support the private option.\n", /* 45 */
    "2610-646 A query event command is active for the registration.\n",            /* 46 */
    "2610-647 %1$s() is not a supported routine for protocol version %2$d: protocol version %3$d "
    "needed.\n",                                                                         /* 47 */
    "2610-648 %1$s() is not a supported routine as called for protocol version %2$d.\n", /* 48 */
    "2610-649 The event registration ID specified a class event.\n",                     /* 49 */
    "2610-650 IP authentication was requested, but an IP address was not specified as the contact "
    "point.\n",                                                                       /* 50 */
    "2610-651 IP authentication is not supported by the target node (%1$d, %2$d).\n", /* 51 */
};

}  // namespace

// Never returns null for a number outside the table: 5 gives the "2610-605" text, while 0,
// negatives and IMC_MSG_COUNT or above give the fixed fallback. Entry 0 is a placeholder, which is
// why the lower bound is 1. A new message needs its text at the index equal to its number.
const char* imc_msg_default(int n) {
    if (n < 1 || n >= IMC_MSG_COUNT) return "Bad message id for message set qv_mc_set\n";
    return cu_mesgtbl_qv_mc_set[n];
}

/* ---- invariants ---------------------------------------------------------- */

void imc_assert_fail(const char* expr, const char* file, int line) {
    // The text is written before abort() because nothing after that call runs; control does not go
    // back to the code whose check failed.
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expr);
    std::abort();
}

/* ---- errors ------------------------------------------------------------------ */

namespace {

/* Message 1 carries the reporting source: the routines add it themselves. */
int vset(cu_error_t** slot, const char* file, const char* version, int line, int n, va_list ap) {
    // An unknown number is not rejected here: the error is still built under n, but with the
    // fallback text.
    const char* text = imc_msg_default(n);
    // The caller's variable arguments are ignored on this path. File, version and line are passed
    // instead, in the order the text's %1$s, %2$s and %3$d expect.
    if (n == IMC_ESEVERE) {
        if (slot)
            cu_pkg_error_1(slot, n, nullptr, kCatalogue, kSet, n, text, file, version, line);
        else
            cu_set_error_1(n, nullptr, kCatalogue, kSet, n, text, file, version, line);
        return n;
    }
    // A null slot means the library's set routine is used; a non-null one receives a packaged
    // error. In both cases ap is consumed, so callers may only va_end it afterwards.
    if (slot) {
        cu_vpkg_error_1(slot, n, nullptr, kCatalogue, kSet, n, text, ap);
        return n;
    }
    cu_vset_error_1(n, nullptr, kCatalogue, kSet, n, text, ap);
    return n;
}

// The err argument is null after a set and the caller's slot after a package. The id tells the two
// apart: 2 for set, 3 for packaged.
void trace_error(uint32_t id, const char* file, const char* version, int line, cu_error_t** err) {
    if (!imc_tl(IMC_TC_ERRORS, 1)) return;
    tr_record_error_1("_MCA", id, version, uint32_t(line), file, err);
}

}  // namespace

// The arguments after n must match the conversions in message n's text, in type and position;
// message 7, for example, takes one int. Returning n lets a caller set the error and return its
// code in one statement.
int imc_set_error(const char* file, const char* version, int line, int n, ...) {
    va_list ap;
    va_start(ap, n);
    vset(nullptr, file, version, line, n, ap);
    va_end(ap);
    trace_error(2, file, version, line, nullptr);
    return n;
}

// The result is the id stored in e, or 0 when e is null. The trace record is written in either
// case, if the level allows.
int imc_pset_error(const char* file, const char* version, int line, const cu_error_t* e) {
    cu_pset_error_1(e);
    trace_error(2, file, version, line, nullptr);
    return e ? e->cu_error_id : 0;
}

int imc_set_no_error(const char* file, const char* version, int line) {
    cu_set_no_error_1();
    if (imc_tl(IMC_TC_INFO, 1)) {
        // The line is copied to a 32-bit variable so that the recorded length of 4 always fits the
        // data. The strings are recorded with their terminating NUL, so a version of "1.1" has
        // length 4.
        const int32_t l = line;
        tr_record_data_1("_MCA", 4, 3, file, int(std::strlen(file) + 1), version,
                         int(std::strlen(version) + 1), &l, 4);
    }
    return 0;
}

int imc_pkg_error(cu_error_t** slot, const char* file, const char* version, int line, int n, ...) {
    // The old error goes before the new one is formatted, so the variable arguments must not point
    // into the error held in *slot. The slot must hold null or a valid error on entry, never an
    // uninitialised pointer.
    if (slot && *slot) {
        cu_rel_error_1(*slot);
        *slot = nullptr;
    }
    va_list ap;
    va_start(ap, n);
    // Building into a local keeps vset on its packaging path even when slot is null. Passing the
    // null slot straight through would set the current error instead; here the package is simply
    // released.
    cu_error_t* fresh = nullptr;
    vset(&fresh, file, version, line, n, ap);
    va_end(ap);
    if (slot)
        *slot = fresh;
    else
        cu_rel_error_1(fresh);
    trace_error(3, file, version, line, slot);
    return n;
}

// Takes ownership of err, and a null err clears the session's error. The old error is released
// first, so err must not be the pointer the session already holds. The int parameter is ignored.
// No lock is taken here, so callers must serialise changes to the same session.
void imc_sess_set_error(imc_sess_t* sess, int, cu_error_t* err) {
    if (sess->ses_error) cu_rel_error_1(sess->ses_error);
    sess->ses_error = err;
    if (imc_tl(IMC_TC_ERRORS, 1)) {
        // The session handle goes out as its own record ahead of the error, so the error that
        // follows can be tied to its session.
        tr_record_data_1("_MCA", 0, 1, &sess->ses_sess_hndl, 4);
        tr_record_error_1("_MCA", 1, "1.1", uint32_t(__LINE__), __FILE__, &sess->ses_error);
    }
}

// Gives the group its own duplicate, so group and session can each release their error
// independently. Clearing the pointer first leaves the group with null, not a released error, when
// the session has none.
void imc_sess_dup_error(imc_sess_t* sess, imc_cmdgrp_t* grp) {
    if (grp->cgp_error) cu_rel_error_1(grp->cgp_error);
    grp->cgp_error = nullptr;
    if (sess->ses_error) cu_dup_error_1(sess->ses_error, &grp->cgp_error);
}

/* ---- trace component ------------------------------------------------------------ */

unsigned char imc_trace_detail_levels[IMC_TC_COUNT];

namespace {

pthread_once_t imc_trace_register_once_ctrl = PTHREAD_ONCE_INIT;

// Each row's leading number equals its position, 0 to 13. Keep that when adding a category, and
// keep IMC_TC_COUNT in step, since it also sizes the detail level array registered alongside.
tr_category_description_t imc_trace_categories[IMC_TC_COUNT] = {
    {0, "Errors", 0, 0},       {1, "Info", 0, 0},       {2, "API", 0, 0},
    {3, "Callbacks", 0, 0},    {4, "Responses", 0, 0},  {5, "RspPtrs", 0, 0},
    {6, "Protocol", 0, 0},     {7, "APItoProto", 0, 0}, {8, "PrototoRsp", 0, 0},
    {9, "CommPath", 0, 0},     {10, "Thread", 0, 0},    {11, "ThreadCtrl", 0, 0},
    {12, "RawProtocol", 0, 0}, {13, "Signatures", 0, 0}};

void register_component() {
    tr_register_component_1("_MCA", imc_trace_detail_levels, imc_trace_categories, IMC_TC_COUNT);
}

}  // namespace

// May be called repeatedly and from several threads: pthread_once runs the registration once, and
// concurrent callers wait until it has finished.
void imc_trace_register_component() {
    pthread_once(&imc_trace_register_once_ctrl, register_component);
}

// Unlike the error routines, this and imc_trace_data test no detail level, so a caller that wants
// filtering checks imc_tl first.
void imc_trace_id(uint32_t id) { tr_record_id_1("_MCA", id); }

// The arguments are forwarded without being examined, so n must agree with the data items really
// passed.
void imc_trace_data(uint32_t id, unsigned n, ...) {
    va_list ap;
    va_start(ap, n);
    tr_record_data_v_1("_MCA", id, n, ap);
    va_end(ap);
}
