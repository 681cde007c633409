/*
 * Code-set conversion of the common-utilities library: between UTF-8 and a
 * named code set.
 */
#ifndef QV_CU_ICONV_H
#define QV_CU_ICONV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results shared by the conversion calls. */
#define CU_ICONV_OK 0
#define CU_ICONV_NO_MEMORY 15
#define CU_ICONV_INTERNAL 17
#define CU_ICONV_NOT_CONVERTIBLE 18
#define CU_ICONV_FAILED 20 /* cu_iconv_buf_1: incomplete sequence kept */

/* cu_iconv_open_1 flags. */
#define CU_ICONV_FROM_UTF8 1 /* UTF-8 -> code set; without it code set -> UTF-8 */
#define CU_ICONV_OUTPUT 2    /* the command runner's output converter */

typedef struct cu_iconv {
    unsigned int cui_flags;
    /* Converted text is at most this many times as long as its input. */
    unsigned int cui_nominal_multiplier;
    void* cui_private; /* the library's own state */
} cu_iconv_t;

/* Returns 0, 15, 17 or 18 (the code set cannot be converted). */
int cu_iconv_open_1(const char* code_set, unsigned int flags, cu_iconv_t** handle);
/* Converts `in` (*in_length bytes; when *in_length is 0 the text runs to its
 * NUL) into a new NUL-terminated string *out of *out_length bytes (without
 * the NUL); free it with free().  Returns 0, 15, 17 or 20. */
int cu_iconv_str_1(cu_iconv_t* handle, unsigned int flags, const char* in, size_t* in_length,
                   char** out, size_t* out_length);
/* Converts what fits, advancing *in and *out and lowering the counts.  Returns 0
 * when all input was converted or the output is full, 20 when an incomplete
 * sequence is left at the end of the input for the next call, 17 on invalid
 * input. */
int cu_iconv_buf_1(cu_iconv_t* handle, const char** in, size_t* in_left, char** out,
                   size_t* out_left);
int cu_iconv_close_1(cu_iconv_t* handle);

#ifdef __cplusplus
}
#endif

#endif /* QV_CU_ICONV_H */
