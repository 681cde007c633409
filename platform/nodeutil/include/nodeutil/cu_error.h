/*
 * Error objects and message catalogues of the common-utilities library.
 *
 * Every flat C interface of the cluster-technology side returns an integer
 * code and leaves the details in the calling thread's error object: the
 * error id, an FFDC id, the message catalogue, set and number, a default
 * text (a printf format) and the typed inserts for that format.
 *
 * Catalogue texts come from outside (XPG catalogues found through NLSPATH),
 * so a catalogue text is only ever used when its conversions agree with those
 * of the compiled-in default text; otherwise the default is used.  Formatting
 * with recorded inserts checks every conversion against its insert's type and
 * never honours %n, so a mismatched text cannot crash the caller.
 */
#ifndef QV_CU_ERROR_H
#define QV_CU_ERROR_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Type of one insert; the printf conversion that takes it is given. */
typedef enum cu_error_arg_type {
    CU_ERROR_ARG_INT = 0,         /* %d %i %o %u %x %X %c (and h, hh)   */
    CU_ERROR_ARG_LONG = 1,        /* %ld and kin                        */
    CU_ERROR_ARG_LONG_LONG = 2,   /* %lld and kin (also j, z, t)        */
    CU_ERROR_ARG_DOUBLE = 3,      /* %f %e %g %E %G %a %A               */
    CU_ERROR_ARG_LONG_DOUBLE = 4, /* %Lf and kin                        */
    CU_ERROR_ARG_CHAR_STR = 5,    /* %s (null prints "(null)")          */
    CU_ERROR_ARG_VOID_PTR = 6     /* %p                                 */
} cu_error_arg_type_t;

typedef union cu_error_arg_value {
    int cu_arg_int;
    long cu_arg_long;
    long long cu_arg_long_long;
    double cu_arg_double;
    long double cu_arg_long_double;
    char* cu_arg_char_str; /* owned by the error object */
    void* cu_arg_void_ptr;
} cu_error_arg_value_t;

typedef struct cu_error_arg {
    cu_error_arg_type_t cu_arg_type;
    cu_error_arg_value_t cu_arg_value;
} cu_error_arg_t;

typedef struct cu_error {
    int cu_error_id;  /* 0 = no error                          */
    char* cu_ffdc_id; /* may be NULL                           */
    char* cu_msg_cat; /* catalogue name, e.g. "qv_tr.cat"      */
    int cu_msg_set;
    int cu_msg_num;
    char* cu_msg_default; /* default text, a printf format         */
    unsigned int cu_arg_cnt;
    cu_error_arg_t* cu_args; /* cu_arg_cnt inserts                    */
} cu_error_t;

/* ---- the calling thread's error object --------------------------------- */

/* Sets the thread's error; the inserts follow the default text's conversions
 * in order (positional "%n$" conversions count by their numbers).  Returns id.
 * Strings (ffdc_id, catalogue, default, %s inserts) are copied. */
int cu_set_error_1(int id, const char* ffdc_id, const char* msg_cat, int msg_set, int msg_num,
                   const char* msg_default, ...);
/* Clears the thread's error; returns 0. */
int cu_set_no_error_1(void);
/* A copy of the thread's current error (id 0 when none) that the caller owns
 * and releases with cu_rel_error_1.  Returns 0, or 15 when out of memory
 * (*error is then NULL). */
int cu_get_error_1(cu_error_t** error);
/* Makes a copy of `error` the thread's error; the caller keeps `error` and
 * still releases it.  A NULL error clears.  Returns 0, or 15. */
int cu_pset_error_1(const cu_error_t* error);
/* Deep copy; returns 0, or 15 (*copy NULL). */
int cu_dup_error_1(const cu_error_t* source, cu_error_t** copy);
/* Frees an object from cu_get_error_1, cu_dup_error_1 or cu_pkg_error_1. */
void cu_rel_error_1(cu_error_t* error);

/* A new error object; the thread's error is not touched.  Returns id, or 15
 * when out of memory (*error is then NULL). */
int cu_pkg_error_1(cu_error_t** error, int id, const char* ffdc_id, const char* msg_cat,
                   int msg_set, int msg_num, const char* msg_default, ...);
int cu_vpkg_error_1(cu_error_t** error, int id, const char* ffdc_id, const char* msg_cat,
                    int msg_set, int msg_num, const char* msg_default, va_list inserts);

/* Collects the inserts for `msg_default` from `args`, typed by its
 * conversions.  *inserts is a new array of *count entries (NULL, 0 when the
 * text has no conversions).  Returns 0, 15 out of memory, or 17 when the
 * text's conversions are unusable (for example %n, or a positional gap). */
int cu_set_error_args_1(const char* msg_default, va_list args, cu_error_arg_t** inserts,
                        unsigned int* count);
void cu_rel_error_args_1(cu_error_arg_t* inserts, unsigned int count);

/* The message of `error` (its catalogue text when the catalogue has one that
 * agrees with the default, else the default) with the inserts, in a new
 * string released with cu_rel_errmsg_1.  A conversion that does not match its
 * insert is printed literally.  Returns 0, 15 out of memory, 17 bad args. */
int cu_get_errmsg_1(const cu_error_t* error, char** text);
void cu_rel_errmsg_1(char* text);

/* ---- message catalogues ------------------------------------------------ */

/* The text of message (set, number) of catalogue `msg_cat` when the
 * catalogue can be opened, holds the message and its conversions agree with
 * those of `msg_default`; otherwise `msg_default`.  The result stays valid
 * for the life of the process, so it may be used as a format with the
 * arguments that fit `msg_default`.  Thread-safe. */
const char* cu_get_msg_1(const char* msg_cat, int msg_set, int msg_num, const char* msg_default);

/* 1 when every conversion of `text` takes the same kind of argument, in the
 * same order, as the conversions of `reference`; else 0.  %n is never
 * accepted. */
int cu_msg_conversions_match_1(const char* text, const char* reference);

/* Formats `format` with the typed inserts into a new string (free with
 * cu_rel_errmsg_1).  Each conversion is checked against its insert's type; a
 * conversion that does not match, names a missing insert, or is %n, is
 * printed literally.  Returns 0 or 15. */
int cu_format_args_1(const char* format, const cu_error_arg_t* inserts, unsigned int count,
                     char** text);

#ifdef __cplusplus
}
#endif

#endif /* QV_CU_ERROR_H */
