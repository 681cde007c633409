/*
 * The common-utilities library, second layer: resource ids and handles,
 * data-type tables and shared constants, node and host facts, locale facts,
 * error helpers, and the selection and event-expression language.
 *
 * Every call that returns a code returns 0 on success and clears the calling
 * thread's error object; on failure it returns the code and leaves the same
 * code, with its message, in the thread's error object (catalogue "qv_cu.cat",
 * set 1).  Everything here is thread-safe.
 */
#ifndef QV_CU_EXT_H
#define QV_CU_EXT_H

#include <netdb.h>
#include <nl_types.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "nodeutil/cu_error.h"
#include "nodeutil/cu_info.h"
#include "nodeutil/qv_value.h"

#ifdef __cplusplus
#define CU_OPTIONAL(v) = v
extern "C" {
#else
#define CU_OPTIONAL(v)
#endif

/* ---- result codes of the expression calls ------------------------------- */
#define CU_EXPR_OK 0
#define CU_EXPR_BAD_ARGUMENT 1  /* exec: a bad argument                           */
#define CU_EXPR_SYNTAX 2        /* compile: syntax error                          */
#define CU_EXPR_NAME_REFUSED 3  /* compile: the resolver refused a name           */
#define CU_EXPR_BAD_LITERAL 4   /* compile: literal or operator unfit for its type */
#define CU_EXPR_MISSING 5       /* exec: a value is absent                        */
#define CU_EXPR_TYPE_MISMATCH 6 /* exec: operand types do not fit the operator    */
#define CU_EXPR_OUT_OF_RANGE 7  /* exec: subscript or field beyond the value      */
#define CU_EXPR_ARITHMETIC 8    /* exec: divide by zero or overflow               */
#define CU_EXPR_CORRUPT 13      /* exec: id beyond count, value data corrupt      */
#define CU_EXPR_TOO_COMPLEX 14  /* compile: nesting over 256 or text over 64 KiB  */
#define CU_EXPR_NO_MEMORY 15
#define CU_EXPR_INTERNAL 17

/* ---- data-type tables and shared constants ------------------------------ */

/* Flags per data type code 0 .. 22. */
#define CU_DTC_POINTER 0x04   /* the value is held by pointer (caller frees)   */
#define CU_DTC_FLAT 0x08      /* indirect data holds no pointers of its own    */
#define CU_DTC_ARRAY 0x10     /* an array type                                 */
#define CU_DTC_IMMEDIATE 0x20 /* held in the value itself; has a numeric range */
extern const uint16_t cu_dtc_table_1[QV_DATA_TYPE_COUNT];
/* Element type of each array type; every other type gives itself. */
extern const uint32_t cu_dtc_base_types_1[QV_DATA_TYPE_COUNT];

/* Shared canonical values, never written and never freed. */
extern qv_char_t* const cu_ptr_empty_char_1;
extern qv_binary_t* const cu_ptr_empty_binary_1;
extern qv_structured_data_t* const cu_ptr_empty_sd_1;
extern qv_array_t* const cu_ptr_empty_array_1;
extern qv_resource_handle_t* const cu_ptr_invld_rsrc_hndl_1; /* all 20 bytes 0 */

/* ---- resource ids and handles ------------------------------------------- */

/* Handle header, first half: class id in the low 13 bits, then flags. */
#define CU_RH_CLASS_MASK 0x1FFF
#define CU_RH_FIXED 0x2000    /* a fixed resource, bound to one node             */
#define CU_RH_HAS_NODE 0x4000 /* id1:id2 (high word first) is the node's id      */

/* 0 when ids can be made (this node's id is known), else a code. */
int cu_gen_rsrc_ids_init_1(void);
/* `count` new ids unique to this node: id1:id2 is the node id. */
int cu_gen_rsrc_ids_1(qv_resource_id_t* ids, unsigned int count);
int cu_gen_rsrc_ids_for_specified_node_1(uint64_t node_id, qv_resource_id_t* ids,
                                         unsigned int count);
/* A handle from its parts. */
int cu_gen_resource_handle_ext_1(qv_resource_handle_t* handle, uint32_t id1, uint32_t id2,
                                 uint32_t id3, uint32_t id4, uint16_t node_number,
                                 uint16_t class_id, int fixed);
/* A fixed resource's handle (version 1 is the only one). */
int cu_mk_resource_handle_1(qv_resource_handle_t* handle, qv_resource_id_t id, uint16_t class_id,
                            int version);
/* Orders handles (negative, 0, positive); 0 exactly when the two name the
 * same resource (same class and id). */
int cu_rsrc_hndl_cmp_1(const qv_resource_handle_t* a, const qv_resource_handle_t* b);
/* 1 when the two handles name the same resource, else 0. */
int cu_rsrcs_are_same_1(const qv_resource_handle_t* a, const qv_resource_handle_t* b);
int cu_rsrc_is_fixed_1(const qv_resource_handle_t* handle);
unsigned int cu_get_resource_class_id_1(const qv_resource_handle_t* handle);
uint64_t cu_get_resource_node_id_1(const qv_resource_handle_t* handle);
qv_resource_id_t cu_get_resource_id_1(qv_resource_handle_t handle);
qv_resource_id_t cu_get_resource_id_ext_1(const qv_resource_handle_t* handle);
/* The id as 22 characters (no '-', no '/') and a NUL in `text` (24 bytes);
 * returns text.  from_string returns 0, or 1 for a text that is no id. */
char* cu_rsrc_id_to_string_1(qv_resource_id_t id, char* text);
int cu_rsrc_id_from_string_1(const char* text, qv_resource_id_t* id);

/* ---- node and host facts ------------------------------------------------ */

/* This node's 64-bit id, kept in "/var/qv/cfg/qv_node_id" and made there on
 * first use.  0, or non-zero when it cannot be read or made. */
int cu_get_node_id_1(uint64_t* node_id);
/* Cluster facts for the group-services client: those of
 * cu_get_cluster_info_1, except that a non-empty QV_CLUSTER_NAME names the
 * domain (its id and this node's number then come from the clusters file
 * and that domain's nodedef.cfg); 0 is success. */
int cu_get_tsgs_cluster_info_1(cu_cluster_info_t* info);
/* The installed product version text (a.b.c.d) of this node, from
 * "/var/qv/cfg/qv_version" ("2.3.1.0" without one), into `version` of
 * `size` bytes.  0, 1 for a buffer that is too small, 27 for a file that
 * holds no version. */
int cu_get_version_1(char* version, size_t size);
/* Every process of the system: *procs is a new array of *count records the
 * caller frees with free().  0, or a code. */
int cu_get_procs_1(unsigned int* count, cu_proc_info_t** procs);
/* Host look-ups: 0 and *entry (the calling thread's own, valid until its next
 * look-up; never freed by the caller), else non-zero. */
int cu_gethostbyname_1(const char* name, struct hostent** entry);
int cu_gethostbyaddr_1(const void* address, int length, int family, struct hostent** entry);

/* Critical-resource protection with method 1 .. 6 (reboot, halt, reboot,
 * halt, none, recycle the cluster software).  This library logs the request
 * to syslog and does not act on it; returns 0. */
int cu_protect_crit_rsrc_1(int method);

/* ---- locale facts -------------------------------------------------------- */

/* Sets up what later locale calls rely on; call before setlocale(). */
int cu_prepare_locale_1(void);
/* The process's locale: the categories in use (count, LC_ ids, locale names),
 * language items (count, nl_item ids, texts) and the code-set name.  All
 * outputs belong to the library until cu_rel_locale_info_1.  0, or 21 when
 * the locale cannot be read, 22 when out of memory. */
int cu_get_locale_info_1(int* category_count, int** category_ids, char*** category_names,
                         int* item_count, int** item_ids, char*** item_texts, char** code_set);
void cu_rel_locale_info_1(int category_count, int* category_ids, char** category_names,
                          int item_count, int* item_ids, char** item_texts, char* code_set);
/* Process-wide string policy: strings are UTF-8, kept as they are, within the
 * Basic Multilingual Plane.  The setters return 0; the queries 1 or 0. */
int cu_assume_utf8_1(void);
int cu_do_not_modify_utf8_1(void);
int cu_limit_utf8_to_bmp_1(void);
int cu_utf8_is_assumed_1(void);
int cu_utf8_is_not_modified_1(void);
int cu_utf8_is_limited_to_bmp_1(void);
/* The UTF-8 form of a locale name ("de_DE.ISO8859-1" -> "de_DE.UTF-8"), or
 * NULL in *utf8 when it has none; release with cu_rel_utf8_locale_1. */
int cu_get_utf8_locale_1(const char* locale, char** utf8);
void cu_rel_utf8_locale_1(char* utf8);
/* 1 when `name` may stand for one directory in a catalogue path: no '/' and
 * neither "." nor ".." (an empty name adds nothing and is accepted), else 0.
 * A locale name comes from the environment or from a client; any other one
 * would make the catalogue path name a file outside the catalogue tree. */
int cu_locale_is_path_component_1(const char* name);
/* Opens `catalogue` in `locale` (NLSPATH as catopen does); (nl_catd)-1 when
 * it cannot be opened, also when the locale name or its code set is no
 * single path component.  With flag 1 the locale's messages category is
 * used. */
nl_catd cu_catopen_1(const char* locale, const char* catalogue, int flag);

/* ---- error helpers ------------------------------------------------------- */

/* cu_set_error_1 with the inserts as a va_list; returns id, -1 on failure. */
int cu_vset_error_1(int id, const char* ffdc_id, const char* msg_cat, int msg_set, int msg_num,
                    const char* msg_default, va_list inserts);
/* A new error object from an argument array (copied); the thread's error is
 * not touched.  Returns id, or -1 on failure (*error NULL). */
int cu_apkg_error_1(cu_error_t** error, int id, const char* ffdc_id, const char* msg_cat,
                    int msg_set, int msg_num, const char* msg_default, const cu_error_arg_t* args,
                    unsigned int count);

/* Formats `format` with the typed arguments into a new text (release with
 * cu_rel_errmsg_1).  0 or 15. */
int cu_fmt_errmsg_1(const char* format, const cu_error_arg_t* args, unsigned int count,
                    char** text);
/* The same with structured-data elements as inserts (int32, uint32, int64,
 * uint64, float32, float64 and string elements).  0, 15, or 1 for an element
 * of another type. */
int cu_fmt_msg_1(const char* format, const qv_structured_data_t* inserts, unsigned int count,
                 char** text);

/* ---- the selection and event-expression language ------------------------ */

/* Memory functions of the caller; NULL means malloc, free and realloc. */
typedef struct cu_mem_funcs {
    void* (*cu_malloc)(size_t size);
    void (*cu_free)(void* ptr);
    void* (*cu_realloc)(void* ptr, size_t size);
} cu_mem_funcs_t;

/* What a resolver answers for one name: its data type and its id. */
typedef struct cu_validate_data {
    qv_data_type_t type;
    uint32_t id;
} cu_validate_data;

/* Resolver: `name` (NUL-terminated, `length` bytes, with any "@" suffix),
 * `parent` 0xFFFFFFFF for an attribute or column, else the id of the
 * structured-data attribute whose field `name` is.  Returns 0 with *out
 * filled, or non-zero to refuse the name (the value goes into the error). */
typedef int (*cu_validate_cb_t)(void* context, char* name, unsigned int length, unsigned int parent,
                                cu_validate_data* out);

typedef struct cu_expr cu_expr_t;

/* Compile flags. */
#define CU_EXPR_KEEP 0x1   /* keep what probe and expand need              */
#define CU_EXPR_EVENT 0x2  /* event syntax: names may carry "@" suffixes   */
#define CU_EXPR_CLIENT 0x8 /* values will be client form (no grammar change) */

/* Compiles `text`; *expr (when `expr` is not NULL) is the immutable compiled
 * expression, allocated with `mf`, freed with cu_free_expr_1(expr, mf). */
int cu_comp_expr_1(const char* text, unsigned int flags, cu_validate_cb_t resolver, void* context,
                   cu_expr_t** expr, const cu_mem_funcs_t* mf CU_OPTIONAL(NULL));

/* Exec modes: how `values` are laid out. */
#define CU_EXEC_VECTOR 0x1  /* qv_value_t[4] by suffix flags; indirect values in protocol form */
#define CU_EXEC_CLIENT 0x8  /* qv_value_t[count] in client form, indexed by id                 */
#define CU_EXEC_SLOTS 0x10  /* 8-byte slots; pointer types hold a u32 offset from `arg1`       */
#define CU_EXEC_POSMAP 0x20 /* with SLOTS: slot = position map (`arg2`) entry of the id         */

/* One entry of a position map (mode 0x30), `count` entries: a slot index,
 * or, when negative, the value is `constant` itself (a string for a string
 * field, else a pointer to its protocol form). */
typedef struct cu_expr_posmap_entry {
    int32_t position;
    const void* constant;
} cu_expr_posmap_entry_t;

/* Evaluates over one set of values; *result is 1 or 0.  `arg1` is the base
 * address for mode 0x10 and 0x30, `arg2` the position map for 0x30; other
 * modes ignore them.  Never allocates. */
int cu_exec_expr_1(const cu_expr_t* expr, unsigned int mode, const void* values, unsigned int count,
                   int* result, const void* arg1 CU_OPTIONAL(NULL),
                   const void* arg2 CU_OPTIONAL(NULL));

/* Probe result: one block (allocated with the caller's memory functions):
 * values[count] then string bytes.  Numbers come as ranges {low, high}
 * (count even; a 32-bit number in the first 4 bytes of its slot); a text, a
 * binary or a resource handle is one value, whose first 4 bytes hold the
 * offset, counted from the `count` member, of its text, of its qv_binary_t
 * (length, then the bytes; 4-byte aligned) or of its 20-byte handle.  The
 * caller frees it with its own free function. */
typedef struct cu_probe {
    uint32_t complement; /* non-zero: the values are those that cannot match */
    uint32_t data_type;  /* an array type: 13 .. 16 or 18 .. 21 */
    uint32_t count;
    uint32_t pad;
    qv_value_t values[1];
} cu_probe_t;

/* The values of attribute `attr_id` that can satisfy the expression: every
 * value the attribute has in a matching row lies in the result (for arrays,
 * some element does).  *out is NULL when the expression does not constrain
 * the attribute.  `flags` is reserved. */
int cu_probe_expr_1(const cu_expr_t* expr, unsigned int flags, uint32_t attr_id, cu_probe_t** out,
                    const cu_mem_funcs_t* mf CU_OPTIONAL(NULL));

/* (operators, attribute references, literals); parentheses do not count. */
int cu_get_expr_props_1(const cu_expr_t* expr, unsigned int* operators, unsigned int* references,
                        unsigned int* literals);

/* 0 and *same = 1 when the two have the same structure: && and || chains as
 * multisets, references by (id, field, suffix), literals by category only. */
int cu_same_expr_1(const cu_expr_t* a, const cu_expr_t* b, int* same);

/* Callbacks of cu_expand_expr_1. */
typedef const char* (*cu_map_id_to_name_cb_t)(void* context, uint32_t id, int32_t field,
                                              qv_data_type_t type);
typedef int (*cu_translate_value_cb_t)(void* context, uint32_t id, int32_t field,
                                       qv_data_type_t type, qv_value_t value,
                                       qv_data_type_t* new_type, qv_value_t* new_value);
typedef void (*cu_free_value_cb_t)(void* context, qv_data_type_t type, qv_value_t* value);
#define CU_EXPR_TRANSLATED_ID 0x7FFFFFFFu

/* Writes the expression as canonical, re-parseable text into *text (a new
 * string allocated with `mf`).  A NULL map_id_to_name writes the names as
 * compiled; literals compared with attribute 0x7FFFFFFF go through
 * translate_value (when given) and free_value. */
int cu_expand_expr_1(const cu_expr_t* expr, cu_map_id_to_name_cb_t map_id_to_name,
                     cu_translate_value_cb_t translate_value, cu_free_value_cb_t free_value,
                     void* context, char** text, const cu_mem_funcs_t* mf CU_OPTIONAL(NULL));

/* Frees a compiled expression with the memory functions of its compile;
 * NULL is allowed. */
void cu_free_expr_1(cu_expr_t* expr, const cu_mem_funcs_t* mf CU_OPTIONAL(NULL));

/* `text` as a string literal of the language: in double quotes, with '"' and
 * '\' escaped by a backslash.  A new string (free()), NULL when out of memory.
 * Every selection built from a name goes through this. */
char* cu_quote_expr_string_1(const char* text);

#ifdef __cplusplus
}
#endif
#undef CU_OPTIONAL

#endif /* QV_CU_EXT_H */
