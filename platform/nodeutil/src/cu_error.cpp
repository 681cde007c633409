// The calling thread's error object and standalone error objects.
#include "nodeutil/cu_error.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cu_conv.h"

namespace {

// Keeps one error object per thread and builds, copies, renders and frees standalone ones. New
// errors pass through build, which has the default text parsed to learn the types of the variadic
// inserts and then lets fill deep-copy everything; duplicating and installing an existing error
// call fill directly. An object owns its strings and its insert array, and free_contents is the
// common way to release them. A new error is prepared aside before the thread's object is touched,
// and each function that stores into that object also sets t_error_held.
constexpr int kNoMemory = 15;
// cu_format_args_1 returns these two codes as the literals 17 and 15, so the values must change
// together.
constexpr int kBadArgs = 17;

// The flag is only ever set, not cleared, so a caller can make several copies and test it once at
// the end. A null source stays null and is no failure.
char* dup_or_null(const char* s, bool& failed) {
    if (s == nullptr) return nullptr;
    char* d = strdup(s);
    if (d == nullptr) failed = true;
    return d;
}

// Resets the object to all zeros after freeing, so it can be released again or refilled. The
// struct itself is left alone because it may be the thread's own object, which is not on the heap.
void free_contents(cu_error_t* e) {
    if (e == nullptr) return;
    free(e->cu_ffdc_id);
    free(e->cu_msg_cat);
    free(e->cu_msg_default);
    cu_rel_error_args_1(e->cu_args, e->cu_arg_cnt);
    *e = cu_error_t{};
}

// Fills *e (which must be empty) with copies; false when out of memory
// (then *e is empty again).
bool fill(cu_error_t* e, int id, const char* ffdc_id, const char* msg_cat, int msg_set, int msg_num,
          const char* msg_default, const cu_error_arg_t* args, unsigned count) {
    bool failed = false;
    e->cu_error_id = id;
    e->cu_ffdc_id = dup_or_null(ffdc_id, failed);
    e->cu_msg_cat = dup_or_null(msg_cat, failed);
    e->cu_msg_set = msg_set;
    e->cu_msg_num = msg_num;
    e->cu_msg_default = dup_or_null(msg_default, failed);
    // A count without an array is recorded as no inserts, leaving cu_arg_cnt at 0.
    if (count > 0 && args != nullptr) {
        e->cu_args = static_cast<cu_error_arg_t*>(calloc(count, sizeof(cu_error_arg_t)));
        if (e->cu_args == nullptr) {
            failed = true;
        } else {
            // Set before the strings are copied, so that free_contents reaches the copies already
            // made if a later one fails.
            e->cu_arg_cnt = count;
            for (unsigned i = 0; i < count; ++i) {
                // The plain assignment brings in the source's string pointer; the copy below must
                // replace it at once, or both objects would free the same string.
                e->cu_args[i] = args[i];
                if (args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
                    e->cu_args[i].cu_arg_value.cu_arg_char_str =
                        dup_or_null(args[i].cu_arg_value.cu_arg_char_str, failed);
            }
        }
    }
    if (failed) free_contents(e);
    return !failed;
}

// The thread's error; freed when the thread ends.
struct ThreadError {
    cu_error_t err{};
    ~ThreadError() { free_contents(&err); }
};
thread_local ThreadError t_error;
// Whether t_error may hold anything.  Functions that succeed clear the
// error object, and some run once per row of a selection: clearing an empty
// one then costs a test of this byte (fixed offset from the thread pointer)
// instead of the guarded access to t_error and three calls of free.
thread_local bool t_error_held __attribute__((tls_model("initial-exec"))) = false;

// Builds an object from a va_list of inserts typed by the default text.
int build(cu_error_t* e, int id, const char* ffdc_id, const char* msg_cat, int msg_set, int msg_num,
          const char* msg_default, va_list ap) {
    cu_error_arg_t* args = nullptr;
    unsigned count = 0;
    // Both outputs are cleared before parsing, so after a refusal args is null and count is 0,
    // which fill accepts.
    int rc = cu_set_error_args_1(msg_default, ap, &args, &count);
    if (rc == kNoMemory) return kNoMemory;
    // An unusable default text still records the error, without inserts.
    bool ok = fill(e, id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args, count);
    // fill made its own copies, so the temporary array is released whether it succeeded or not.
    cu_rel_error_args_1(args, count);
    return ok ? 0 : kNoMemory;
}

}  // namespace

extern "C" {

// Reads one variadic argument for each argument index, in index order and not in order of
// appearance: "%2$s %1$d" gives the types int, string, so the int is fetched first. The outputs
// stay null and 0 unless the whole list was read.
int cu_set_error_args_1(const char* msg_default, va_list args, cu_error_arg_t** inserts,
                        unsigned int* count) {
    if (inserts == nullptr || count == nullptr) return kBadArgs;
    *inserts = nullptr;
    *count = 0;
    cu::ParsedFormat pf;
    try {
        pf = cu::parse_format(msg_default);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    // Nothing may be fetched for an invalid text: reading a variadic argument with the wrong type
    // is undefined behaviour.
    if (!pf.valid) return kBadArgs;
    if (pf.arg_types.empty()) return 0;
    auto* out = static_cast<cu_error_arg_t*>(calloc(pf.arg_types.size(), sizeof(cu_error_arg_t)));
    if (out == nullptr) return kNoMemory;
    va_list ap;
    // Works on a copy so that the caller's list is not advanced.
    va_copy(ap, args);
    bool failed = false;
    unsigned n = 0;
    for (cu_error_arg_type_t t : pf.arg_types) {
        cu_error_arg_t& a = out[n++];
        a.cu_arg_type = t;
        switch (t) {
            case CU_ERROR_ARG_INT:
                a.cu_arg_value.cu_arg_int = va_arg(ap, int);
                break;
            case CU_ERROR_ARG_LONG:
                a.cu_arg_value.cu_arg_long = va_arg(ap, long);
                break;
            case CU_ERROR_ARG_LONG_LONG:
                a.cu_arg_value.cu_arg_long_long = va_arg(ap, long long);
                break;
            case CU_ERROR_ARG_DOUBLE:
                a.cu_arg_value.cu_arg_double = va_arg(ap, double);
                break;
            case CU_ERROR_ARG_LONG_DOUBLE:
                a.cu_arg_value.cu_arg_long_double = va_arg(ap, long double);
                break;
            case CU_ERROR_ARG_CHAR_STR: {
                const char* s = va_arg(ap, const char*);
                // A failed copy does not end the loop; the flag is tested after va_end, when every
                // entry has its type and n covers the array.
                a.cu_arg_value.cu_arg_char_str = dup_or_null(s, failed);
                break;
            }
            case CU_ERROR_ARG_VOID_PTR:
                a.cu_arg_value.cu_arg_void_ptr = va_arg(ap, void*);
                break;
        }
    }
    va_end(ap);
    if (failed) {
        cu_rel_error_args_1(out, n);
        return kNoMemory;
    }
    *inserts = out;
    *count = n;
    return 0;
}

// The count must be the one that belongs to the array. Only string inserts own memory; a pointer
// insert is just a recorded address and is not freed.
void cu_rel_error_args_1(cu_error_arg_t* inserts, unsigned int count) {
    if (inserts == nullptr) return;
    for (unsigned i = 0; i < count; ++i)
        if (inserts[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            free(inserts[i].cu_arg_value.cu_arg_char_str);
    free(inserts);
}

// Returns id even when memory runs out, so a caller can return the result directly as its own
// failure code.
int cu_set_error_1(int id, const char* ffdc_id, const char* msg_cat, int msg_set, int msg_num,
                   const char* msg_default, ...) {
    cu_error_t fresh{};
    va_list ap;
    va_start(ap, msg_default);
    int rc = build(&fresh, id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, ap);
    va_end(ap);
    free_contents(&t_error.err);
    if (rc != 0) {
        // Keep at least the id so that the caller's failure is not lost.
        t_error.err.cu_error_id = id;
    } else {
        // Ownership of the strings and inserts moves with this assignment, so fresh must not be
        // freed afterwards.
        t_error.err = fresh;
    }
    t_error_held = true;
    return id;
}

// The early return is right only while every function that fills t_error also sets the flag.
int cu_set_no_error_1(void) {
    if (!t_error_held) return 0;
    free_contents(&t_error.err);
    t_error_held = false;
    return 0;
}

// A null source gives an empty object, not an error. The caller owns the copy and releases it with
// cu_rel_error_1.
int cu_dup_error_1(const cu_error_t* source, cu_error_t** copy) {
    if (copy == nullptr) return kBadArgs;
    *copy = nullptr;
    auto* e = static_cast<cu_error_t*>(calloc(1, sizeof(cu_error_t)));
    if (e == nullptr) return kNoMemory;
    if (source != nullptr &&
        !fill(e, source->cu_error_id, source->cu_ffdc_id, source->cu_msg_cat, source->cu_msg_set,
              source->cu_msg_num, source->cu_msg_default, source->cu_args, source->cu_arg_cnt)) {
        // fill has already emptied the object, so only the struct remains to be freed.
        free(e);
        return kNoMemory;
    }
    *copy = e;
    return 0;
}

int cu_get_error_1(cu_error_t** error) { return cu_dup_error_1(&t_error.err, error); }

// Copies first and frees second, so running out of memory leaves the thread's previous error in
// place. Null installs an empty error.
int cu_pset_error_1(const cu_error_t* error) {
    cu_error_t fresh{};
    if (error != nullptr &&
        !fill(&fresh, error->cu_error_id, error->cu_ffdc_id, error->cu_msg_cat, error->cu_msg_set,
              error->cu_msg_num, error->cu_msg_default, error->cu_args, error->cu_arg_cnt))
        return kNoMemory;
    free_contents(&t_error.err);
    t_error.err = fresh;
    t_error_held = true;
    return 0;
}

void cu_rel_error_1(cu_error_t* error) {
    if (error == nullptr) return;
    free_contents(error);
    free(error);
}

// Success returns id and failure returns 15 or 17. Since an id could have the same value, *error,
// which is null on failure, tells the two apart.
int cu_vpkg_error_1(cu_error_t** error, int id, const char* ffdc_id, const char* msg_cat,
                    int msg_set, int msg_num, const char* msg_default, va_list inserts) {
    if (error == nullptr) return kBadArgs;
    *error = nullptr;
    auto* e = static_cast<cu_error_t*>(calloc(1, sizeof(cu_error_t)));
    if (e == nullptr) return kNoMemory;
    if (build(e, id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, inserts) != 0) {
        free(e);
        return kNoMemory;
    }
    *error = e;
    return id;
}

int cu_pkg_error_1(cu_error_t** error, int id, const char* ffdc_id, const char* msg_cat,
                   int msg_set, int msg_num, const char* msg_default, ...) {
    va_list ap;
    va_start(ap, msg_default);
    int rc = cu_vpkg_error_1(error, id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, ap);
    va_end(ap);
    return rc;
}

int cu_get_errmsg_1(const cu_error_t* error, char** text) {
    if (text == nullptr) return kBadArgs;
    *text = nullptr;
    if (error == nullptr) return kBadArgs;
    const char* fmt = error->cu_msg_default;
    if (error->cu_msg_cat != nullptr) {
        // Gives back the default text when the catalogue has no usable message, so fmt changes
        // only for a text that takes the same arguments.
        const char* cat = cu_get_msg_1(error->cu_msg_cat, error->cu_msg_set, error->cu_msg_num,
                                       error->cu_msg_default);
        if (cat != nullptr) fmt = cat;
    }
    return cu_format_args_1(fmt != nullptr ? fmt : "", error->cu_args, error->cu_arg_cnt, text);
}

void cu_rel_errmsg_1(char* text) { free(text); }

}  // extern "C"
