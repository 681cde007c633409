/*
 * libringlog: trace components, levels and the per-process circular trace
 * file.
 *
 * A process registers trace components; each owns one level byte per
 * category that its own code reads before recording.  Specifications
 * "component:category=level,..." (patterns are case-insensitive extended
 * regular expressions, "*" matches everything) set the levels, also for
 * components registered later.  Records go into the memory-mapped file named
 * by QV_TR_FILENAME or tr_set_filename_1 while some level is non-zero.
 *
 * Control operations return 0 (thread's error object cleared) or a code with
 * the thread's error object set (see cu_error.h).  Record operations return
 * 0 when accepted (whether or not anything was written) or a code, and never
 * touch the thread's error object.
 */
#ifndef QV_RINGLOG_H
#define QV_RINGLOG_H

#include <stdarg.h>
#include <stdint.h>

#include "nodeutil/cu_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char tr_detail_level_t;

typedef struct tr_category_description {
    uint32_t category_id;             /* index into the level array */
    const char* category_name;        /* non-empty */
    uint32_t default_level_of_detail; /* below 256 */
    uint32_t minimum_level_of_detail; /* below 256 */
} tr_category_description_t;

/* Result codes (the thread's error object carries the message). */
enum {
    TR_OK = 0,
    TR_BAD_CATEGORY_COUNT = 1,
    TR_NO_COMPONENT_ID = 2,
    TR_NO_CATEGORY_LIST = 3,
    TR_NO_LEVEL_ARRAY = 4,
    TR_NO_CATEGORY_NAME = 5,
    TR_BAD_CATEGORY_ID = 6,
    TR_BAD_DEFAULT_LEVEL = 7,
    TR_BAD_MINIMUM_LEVEL = 8,
    TR_LOCK_FAILED = 9,
    TR_SPEC_NO_COMPONENT = 10,
    TR_SPEC_NO_SEPARATOR = 11,
    TR_SPEC_NO_CATEGORY = 12,
    TR_SPEC_NO_LEVEL = 13,
    TR_NO_MEMORY = 14,
    TR_SPEC_BAD_COMPONENT_RE = 15,
    TR_SPEC_BAD_CATEGORY_RE = 16,
    TR_BAD_FILENAME = 17,
    TR_OPEN_FAILED = 18,
    TR_STAT_FAILED = 19,
    TR_NOT_REGULAR_FILE = 20,
    TR_MMAP_FAILED = 21,
    TR_RESIZE_FAILED = 22,
    TR_CLEAR_FAILED = 23,
    TR_NOT_ACTIVE = 25,
    TR_NOT_REGISTERED = 26,
    TR_NULL_STRING = 27,
    TR_TOO_MANY_BLOCKS = 29,
    TR_NULL_BLOCK = 30,
    TR_BAD_BLOCK_LENGTH = 31,
    TR_FLUSH_FAILED = 32,
    TR_NULL_FORMAT = 33,
    TR_TOO_MANY_STRINGS = 34,
    TR_NO_SPACE = 35,
    TR_INVALID_FILE = 36,
    TR_BAD_QUERY_HANDLE = 37
};

/* ---- control ----------------------------------------------------------- */

/* `levels` (n bytes) must stay valid until the component is unregistered. */
int tr_register_component_1(const char* component_id, tr_detail_level_t* levels,
                            tr_category_description_t* categories, unsigned int n);
int tr_unregister_component_1(const char* component_id);
/* NULL or "" clears the file name (and stops tracing). */
int tr_set_filename_1(const char* path);
/* `buffer` must hold 4096 bytes. */
int tr_get_filename_1(char* buffer);
int tr_set_size_1(unsigned int size);
/* 0 and the mapped length while tracing; otherwise 25 and the requested size. */
int tr_get_size_1(unsigned int* size);
int tr_flush_1(void);
int tr_set_trace_levels_1(const char* specification);

/* The same functions under their second exported names. */
int __tr_register_component_1(const char* component_id, tr_detail_level_t* levels,
                              tr_category_description_t* categories, unsigned int n);
int __tr_unregister_component_1(const char* component_id);
int __tr_set_filename_1(const char* path);
int __tr_set_size_1(unsigned int size);
int __tr_set_trace_levels_1(const char* specification);

/* ---- records ----------------------------------------------------------- */

int tr_record_id_1(const char* component_id, uint32_t trace_point);

/* n (at most 16) blocks, each given as two arguments: a pointer and an int
 * byte length (0 to 1048576). */
int tr_record_data_1(const char* component_id, uint32_t trace_point, unsigned int n, ...);
int tr_record_data_v_1(const char* component_id, uint32_t trace_point, unsigned int n,
                       va_list blocks);

/* n values passed as 32-bit ints / unsigned ints. */
int tr_record_values_32_1(const char* component_id, uint32_t trace_point, unsigned int n, ...);
int tr_record_values_32_v_1(const char* component_id, uint32_t trace_point, unsigned int n,
                            va_list values);
int tr_record_int32_1(const char* component_id, uint32_t trace_point, int32_t value);
int tr_record_uint32_1(const char* component_id, uint32_t trace_point, uint32_t value);
int tr_record_int32_2_1(const char* component_id, uint32_t trace_point, int32_t value1,
                        int32_t value2);
int tr_record_uint32_2_1(const char* component_id, uint32_t trace_point, uint32_t value1,
                         uint32_t value2);

/* n values passed as 64-bit (long long / unsigned long long) values. */
int tr_record_values_64_1(const char* component_id, uint32_t trace_point, unsigned int n, ...);
int tr_record_values_64_v_1(const char* component_id, uint32_t trace_point, unsigned int n,
                            va_list values);
int tr_record_int64_1(const char* component_id, uint32_t trace_point, int64_t value);
int tr_record_uint64_1(const char* component_id, uint32_t trace_point, uint64_t value);
int tr_record_int64_2_1(const char* component_id, uint32_t trace_point, int64_t value1,
                        int64_t value2);
int tr_record_uint64_2_1(const char* component_id, uint32_t trace_point, uint64_t value1,
                         uint64_t value2);

/* n (1 to 32) non-empty strings. */
int tr_record_strings_1(const char* component_id, uint32_t trace_point, unsigned int n, ...);
int tr_record_strings_v_1(const char* component_id, uint32_t trace_point, unsigned int n,
                          va_list strings);
/* One string with trace point 0xFFFFFFFF. */
int tr_record_string_1(const char* component_id, const char* string);

int tr_record_fmt_string_1(const char* component_id, uint32_t trace_point, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int tr_record_vfmt_string_1(const char* component_id, uint32_t trace_point, const char* format,
                            va_list args) __attribute__((format(printf, 3, 0)));
/* Trace point 0xFFFFFFFF. */
int tr_record_printf_1(const char* component_id, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int tr_record_vprintf_1(const char* component_id, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

/* Records *error when error and *error are non-NULL, else the thread's
 * current error (nothing when its id is 0).  When `error` points to NULL the
 * fetched error is handed back through it and the caller releases it. */
int tr_record_error_1(const char* component_id, uint32_t trace_point, const char* routine,
                      uint32_t line, const char* file, cu_error_t** error);

/* ---- read-only queries of a trace file ---------------------------------- */

typedef struct tr_query_handle tr_query_handle_t;

int tr_open_query_1(const char* path, tr_query_handle_t** handle);
int tr_close_query_1(tr_query_handle_t* handle);
int tr_query_pid_1(tr_query_handle_t* handle, unsigned int* pid);
/* *name is a new string the caller frees with free(). */
int tr_query_prog_1(tr_query_handle_t* handle, char** name);
int tr_query_platform_1(tr_query_handle_t* handle, unsigned int* platform);

#ifdef __cplusplus
}
#endif

#endif /* QV_RINGLOG_H */
