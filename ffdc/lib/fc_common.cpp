// Code names for debug notes and the library's way of reporting results.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "fc_internal.h"
#include "fc_msgtab.h"
#include "nodeutil/cu_error.h"

// Translates result codes into their names for debug notes, and records library errors where
// callers can fetch them. Inner FFDC_ codes and public FC_ codes are separate sets with a function
// each, so a code must go to the function of its own set or it may get a wrong name. Both return
// string literals, which the caller must not free and which stay valid for the whole run. Errors
// take another path: fc_set_lib_error packages a code with its message and makes it the current
// error.
const char* fc_inner_code_name(int code) {
    switch (code) {
        case FFDC_SUCCESS:
            return "FFDC_SUCCESS";
        case FFDC_FAILURE:
            return "FFDC_FAILURE";
        case FFDC_INV_PARAM1:
            return "FFDC_INV_PARAM1";
        case FFDC_INV_PARAM2:
            return "FFDC_INV_PARAM2";
        case FFDC_INV_PARAM3:
            return "FFDC_INV_PARAM3";
        case FFDC_INV_PARAM4:
            return "FFDC_INV_PARAM4";
        case FFDC_INV_PARAM5:
            return "FFDC_INV_PARAM5";
        case FFDC_INV_PARAM6:
            return "FFDC_INV_PARAM6";
        case FFDC_INV_PARAM7:
            return "FFDC_INV_PARAM7";
        case FFDC_INV_PARAM8:
            return "FFDC_INV_PARAM8";
        case FFDC_INV_PARAM9:
            return "FFDC_INV_PARAM9";
        case FFDC_INV_PARAMCOMBO:
            return "FFDC_INV_PARAMCOMBO";
        case FFDC_DIR_PERM:
            return "FFDC_DIR_PERM";
        case FFDC_DIR_MISSING:
            return "FFDC_DIR_MISSING";
        case FFDC_STALE:
            return "FFDC_STALE";
        case FFDC_CANT_CREATE:
            return "FFDC_CANT_CREATE";
        case FFDC_NOT_DIR:
            return "FFDC_NOT_DIR";
        case FFDC_NO_SPACE:
            return "FFDC_NO_SPACE";
        case FFDC_NO_MEMORY:
            return "FFDC_NO_MEMORY";
        case FFDC_FILE_LIMIT:
            return "FFDC_FILE_LIMIT";
        case FFDC_LINK_LOOP:
            return "FFDC_LINK_LOOP";
        case FFDC_NAME_LONG:
            return "FFDC_NAME_LONG";
        case FFDC_IS_DIR:
            return "FFDC_IS_DIR";
        case FFDC_FILE_MISSING:
            return "FFDC_FILE_MISSING";
        case FFDC_FILE_PERM:
            return "FFDC_FILE_PERM";
        case FFDC_FILE_CORRUPT:
            return "FFDC_FILE_CORRUPT";
        case FFDC_FILE_EXIST:
            return "FFDC_FILE_EXIST";
        case FFDC_LOCK:
            return "FFDC_LOCK";
        case FFDC_UNLOCK:
            return "FFDC_UNLOCK";
        case FFDC_IO_ERROR:
            return "FFDC_IO_ERROR";
        case FFDC_INV_ENV:
            return "FFDC_INV_ENV";
        case FFDC_INV_STACKNAME:
            return "FFDC_INV_STACKNAME";
        case FFDC_INV_RECLEN:
            return "FFDC_INV_RECLEN";
        case FFDC_INV_RECVERSN:
            return "FFDC_INV_RECVERSN";
        case FFDC_REC_CORRUPT:
            return "FFDC_REC_CORRUPT";
        case FFDC_INV_FID:
            return "FFDC_INV_FID";
        case FFDC_REMOTE_FID:
            return "FFDC_REMOTE_FID";
        case FFDC_REC_TRUNC:
            return "FFDC_REC_TRUNC";
        case FFDC_UNSUPPORTED:
            return "FFDC_UNSUPPORTED";
        // Unlisted values get a name too, so the result is not null and can go straight to a "%s".
        // A new inner code reads as unknown until it is added above.
        default:
            return "FFDC_UNKNOWN";
    }
}

// Works like its inner counterpart, for the codes that callers of the library see. Since two equal
// case labels do not compile, a new constant that repeats the value of a listed one is caught as
// soon as it is added here.
const char* fc_public_code_name(int code) {
    switch (code) {
        case FC_SUCCESS:
            return "FC_SUCCESS";
        case FC_INHERIT_SUCCESS:
            return "FC_INHERIT_SUCCESS";
        case FC_UNKNOWN_OPTION:
            return "FC_UNKNOWN_OPTION";
        case FC_INHERIT_INV:
            return "FC_INHERIT_INV";
        case FC_ENV_EXIST:
            return "FC_ENV_EXIST";
        case FC_NO_FC_ENVIR:
            return "FC_NO_FC_ENVIR";
        case FC_ENV_FAILED:
            return "FC_ENV_FAILED";
        case FC_ENV_CORRUPT:
            return "FC_ENV_CORRUPT";
        case FC_NO_MEMORY:
            return "FC_NO_MEMORY";
        case FC_STACK_DIR_ACCESS:
            return "FC_STACK_DIR_ACCESS";
        case FC_STACK_ACCESS:
            return "FC_STACK_ACCESS";
        case FC_STACK_EXISTS:
            return "FC_STACK_EXISTS";
        case FC_STACK_LOCK:
            return "FC_STACK_LOCK";
        case FC_STACK_CORRUPT:
            return "FC_STACK_CORRUPT";
        case FC_STACK_IS_DIR:
            return "FC_STACK_IS_DIR";
        case FC_DETAIL_BOTH:
            return "FC_DETAIL_BOTH";
        case FC_EID_INV:
            return "FC_EID_INV";
        case FC_NO_RESOURCE:
            return "FC_NO_RESOURCE";
        case FC_NO_FILE_INFO:
            return "FC_NO_FILE_INFO";
        case FC_NO_DEFAULT_MSG:
            return "FC_NO_DEFAULT_MSG";
        case FC_NO_CAT_INFO:
            return "FC_NO_CAT_INFO";
        case FC_DUMP_NOT_COPIED:
            return "FC_DUMP_NOT_COPIED";
        case FC_BAD_EVENT:
            return "FC_BAD_EVENT";
        case FC_NO_SYSLOG_MSG:
            return "FC_NO_SYSLOG_MSG";
        case FC_NO_DETAIL:
            return "FC_NO_DETAIL";
        case FC_DETAIL_LEN:
            return "FC_DETAIL_LEN";
        case FC_NO_EID:
            return "FC_NO_EID";
        case FC_NO_SPACE:
            return "FC_NO_SPACE";
        case FC_IO_FAILED:
            return "FC_IO_FAILED";
        case FC_STACK_DISABLED:
            return "FC_STACK_DISABLED";
        case FC_REC_TRUNCATED:
            return "FC_REC_TRUNCATED";
        case FC_INTERNAL:
            return "FC_INTERNAL";
        // The fallback differs from the inner one by its prefix, so a note still shows which set
        // was searched.
        default:
            return "FC_UNKNOWN";
    }
}

// Gives back the code it was passed, so a library routine can record an error and return in one
// statement. The values after msgnum are inserts for the message; the compiler does not check
// them, so their number and types must match that message's text.
int fc_set_lib_error(int code, int msgnum, ...) {
    va_list ap;
    va_start(ap, msgnum);
    cu_error_t* err = nullptr;
    // The same set and number select both the catalogue message and the built-in default text, so
    // the two must expect the same inserts in the same order. A change to one needs the same
    // change in the other.
    cu_vpkg_error_1(&err, code, nullptr, "ffdc.cat", FC_SET_LIB, msgnum,
                    fc_default_msg(FC_SET_LIB, msgnum), ap);
    va_end(ap);
    // The error is made current before this function gives up its own hold on it; in the reverse
    // order a released object would be handed over. If no object could be built, an earlier error
    // may remain current, but the caller still receives the right code. Commands read the recorded
    // code back with fc_cmd_error_code.
    if (err != nullptr) {
        cu_pset_error_1(err);
        cu_rel_error_1(err);
    }
    return code;
}
