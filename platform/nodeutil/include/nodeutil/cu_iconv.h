/*
 * Code-set conversion of the common-utilities library: between UTF-8 and a
 * named code set.
 */
#ifndef QV_CU_ICONV_H
#define QV_CU_ICONV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results shared by the conversion calls. */
#define CU_ICONV_OK 0
#define CU_ICONV_NO_MEMORY 15
#define CU_ICONV_INTERNAL 17
#define CU_ICONV_NOT_CONVERTIBLE 18
#define CU_ICONV_INVALID_CHAR 19 /* a character not valid in its code set */
#define CU_ICONV_FAILED 20       /* cu_iconv_buf_1: incomplete sequence or held text kept */
#define CU_ICONV_TOO_SMALL 20    /* cu_iconv_str_1: the given buffer is too small */

/* cu_iconv_open_1 flags. */
#define CU_ICONV_FROM_UTF8 1         /* UTF-8 -> code set; without it code set -> UTF-8 */
#define CU_ICONV_OUTPUT 2            /* the command runner's output converter */
#define CU_ICONV_UTF8_NOT_MODIFIED 8 /* UTF-8 is kept as it is (always so here) */
#define CU_ICONV_UTF8_BMP_ONLY 0x20  /* characters beyond U+FFFF are not valid */
/* Set by the library on a handle (and its duplicates) whose conversion turns
 * every 7-bit byte into itself: text of such bytes alone converts to a copy
 * of itself, so a caller may copy it without a call.  Ignored when given. */
#define CU_ICONV_KEEPS_ASCII 0x40

/* cu_iconv_str_1 modes. */
#define CU_ICONV_MODE_DEFAULT 0
#define CU_ICONV_MODE_RECEIVED 1 /* the client API building received texts */

typedef struct cu_iconv {
    unsigned int cui_flags;
    /* Output bytes per input byte: what ordinary text needs, and a bound
     * that no input exceeds. */
    uint16_t cui_nominal_multiplier;
    uint16_t cui_max_multiplier;
    void* cui_private; /* the library's own state */
} cu_iconv_t;

/* Returns 0, 15, 17 or 18 (the code set cannot be converted). */
int cu_iconv_open_1(const char* code_set, unsigned int flags, cu_iconv_t** handle);
/* A second, independent handle converting like `handle` (a handle serves one
 * thread at a time).  Returns 0, 15, 17 or 18. */
int cu_iconv_dup_1(cu_iconv_t* handle, cu_iconv_t** copy);
/* Converts `in` (*in_length bytes; when *in_length is 0 the text runs to its
 * NUL; on return the bytes consumed) with `mode` 0 or 1.
 * - *out NULL: into a new NUL-terminated string *out of *out_length bytes
 *   (without the NUL); free it with free().
 * - *out a buffer of *out_length bytes: writes within it, NUL included, and
 *   sets *out_length to the bytes used, NUL included; 20 when it is too small.
 * Returns 0, 15, 17 (bad arguments), 19 (a character not valid) or 20. */
int cu_iconv_str_1(cu_iconv_t* handle, unsigned int mode, const char* in, size_t* in_length,
                   char** out, size_t* out_length);
/* Converts what fits, advancing *in and *out and lowering the counts.  Returns 0
 * when all input was converted or the output is full, 20 when an incomplete
 * sequence is left at the end of the input for the next call, 17 on invalid
 * input.  With `in` NULL (the text has ended) writes out what the handle's
 * conversion still holds (a character kept back, an open shift); 0, 17, or
 * 20 when the output has no room for it (it stays held for the next call). */
int cu_iconv_buf_1(cu_iconv_t* handle, const char** in, size_t* in_left, char** out,
                   size_t* out_left);
int cu_iconv_close_1(cu_iconv_t* handle);

#ifdef __cplusplus
}
#endif

#endif /* QV_CU_ICONV_H */
