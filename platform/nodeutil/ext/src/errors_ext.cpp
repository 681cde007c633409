// Error helpers that complete the error-object calls: setting the thread's
// error from a va_list, building an error from an argument array, and
// formatting typed arguments.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "messages.h"
#include "nodeutil/cu_ext.h"

// Builds a temporary error object, has cu_pset_error_1 set the thread's error from it, and
// releases the temporary whether or not that call worked. The caller gets `id` back only when an
// object was made and the set call returned 0; otherwise it gets -1.
extern "C" int cu_vset_error_1(int id, const char* ffdc_id, const char* msg_cat, int msg_set,
                               int msg_num, const char* msg_default, va_list inserts) {
    cu_error_t* e = nullptr;
    // A va_list that a callee has read through cannot be read again, so the packaging call works
    // on a copy and the caller's `inserts` keeps its position. Each va_copy needs its own va_end.
    va_list ap;
    va_copy(ap, inserts);
    int rc = cu_vpkg_error_1(&e, id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, ap);
    va_end(ap);
    if (!e) return rc == id ? -1 : -1;
    int prc = cu_pset_error_1(e);
    cu_rel_error_1(e);
    return prc == 0 ? id : -1;
}

extern "C" int cu_apkg_error_1(cu_error_t** error, int id, const char* ffdc_id, const char* msg_cat,
                               int msg_set, int msg_num, const char* msg_default,
                               const cu_error_arg_t* args, unsigned int count) {
    // A null `args` is accepted only with a count of 0. This check comes before *error is cleared,
    // so a refused call leaves *error as it was.
    if (!error || (count && !args)) return -1;
    *error = nullptr;
    // Built through the ordinary constructor with no inserts, then the copies
    // of the given arguments are put in; the object is released as any other.
    cu_error_t* e = nullptr;
    cu_pkg_error_1(&e, id, ffdc_id, msg_cat, msg_set, msg_num, "");
    if (!e) return -1;
    // The constructor was given an empty text because it had no inserts to go with a real one. The
    // caller's text replaces it here, unformatted, and a null msg_default leaves the field null.
    std::free(e->cu_msg_default);
    e->cu_msg_default = msg_default ? strdup(msg_default) : nullptr;
    bool failed = msg_default && !e->cu_msg_default;
    if (count && !failed) {
        e->cu_args = static_cast<cu_error_arg_t*>(std::calloc(count, sizeof(cu_error_arg_t)));
        failed = !e->cu_args;
        for (unsigned k = 0; !failed && k < count; ++k) {
            // The struct copy still holds the caller's string pointer. It is replaced by a private
            // copy or null before cu_arg_cnt takes the entry in, so cu_rel_error_1 on the failure
            // path never meets a string owned by the caller.
            e->cu_args[k] = args[k];
            if (args[k].cu_arg_type == CU_ERROR_ARG_CHAR_STR) {
                const char* s = args[k].cu_arg_value.cu_arg_char_str;
                e->cu_args[k].cu_arg_value.cu_arg_char_str = s ? strdup(s) : nullptr;
                if (s && !e->cu_args[k].cu_arg_value.cu_arg_char_str) failed = true;
            }
            e->cu_arg_cnt = k + 1;
        }
    }
    if (failed) {
        cu_rel_error_1(e);
        return -1;
    }
    *error = e;
    return id;
}

extern "C" int cu_fmt_errmsg_1(const char* format, const cu_error_arg_t* args, unsigned int count,
                               char** text) {
    if (!format || !text || (count && !args))
        return cuext::fail(1, cuext::M_BAD_HANDLE_ARG, "cu_fmt_errmsg_1");
    int rc = cu_format_args_1(format, args, count, text);
    if (rc) return cuext::fail(rc, cuext::M_NO_MEMORY);
    return cuext::ok();
}

extern "C" int cu_fmt_msg_1(const char* format, const qv_structured_data_t* inserts,
                            unsigned int count, char** text) {
    if (!format || !text || (count && !inserts))
        return cuext::fail(1, cuext::M_BAD_HANDLE_ARG, "cu_fmt_msg_1");
    // A count above the number of elements is cut down to it: with 5 asked for and element_count
    // 3, three inserts are formatted.
    if (inserts && count > inserts->element_count) count = inserts->element_count;
    std::vector<cu_error_arg_t> args(count);
    for (unsigned k = 0; k < count; ++k) {
        const qv_structured_data_element_t& e = inserts->elements[k];
        cu_error_arg_t& a = args[k];
        switch (e.data_type) {
            case QV_INT32:
                a.cu_arg_type = CU_ERROR_ARG_INT;
                a.cu_arg_value.cu_arg_int = e.value.val_int32;
                break;
            case QV_UINT32:
                a.cu_arg_type = CU_ERROR_ARG_INT;
                // The 32 bits pass through an int, so 4294967295 arrives as -1.
                a.cu_arg_value.cu_arg_int = int(e.value.val_uint32);
                break;
            case QV_INT64:
                a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
                a.cu_arg_value.cu_arg_long_long = e.value.val_int64;
                break;
            case QV_UINT64:
                a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
                a.cu_arg_value.cu_arg_long_long = (long long)e.value.val_uint64;
                break;
            case QV_FLOAT32:
                a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
                a.cu_arg_value.cu_arg_double = e.value.val_float32;
                break;
            case QV_FLOAT64:
                a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
                a.cu_arg_value.cu_arg_double = e.value.val_float64;
                break;
            case QV_CHAR_PTR:
                a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
                // The text is borrowed, not copied; `inserts` must stay valid until the formatting
                // call returns.
                a.cu_arg_value.cu_arg_char_str = e.value.ptr_char;
                break;
            default:
                // The whole call fails on the first element of another type, with its zero-based
                // index in the message. Nothing has been formatted by then and *text has not been
                // written.
                return cuext::fail(1, cuext::M_BAD_ELEMENT, int(k));
        }
    }
    int rc = cu_format_args_1(format, args.data(), count, text);
    if (rc) return cuext::fail(rc, cuext::M_NO_MEMORY);
    return cuext::ok();
}
