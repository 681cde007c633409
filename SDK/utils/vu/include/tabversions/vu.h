/*
 * Versioned updates (libtabversions): a fixed set of registry tables and
 * ordinary files ("objects") kept identical on every node of a cluster.
 *
 * A node records changes into an update buffer, ships the buffer to every
 * node (itself included), and each node applies it to temporary copies and
 * then commits it (the copies replace the objects and the versions advance)
 * or aborts it.  A node that fell behind sends its versions buffer to a peer
 * and applies what the peer builds with vu_bld_changes_1.
 *
 * Every function returns 0 on success or one of the VU_ results below, with
 * the calling thread's error object (cu_error_t, catalogue "qv_vu.cat") set.
 *
 * Buffers passed to vu_apply_updates_1 and vu_bld_changes_1 are checked
 * against their own total-length word (the first 4 bytes), which is the only
 * length these calls are given: callers must pass buffers at least as long
 * as that word says.  A buffer applied stays owned by the caller, who keeps
 * it unchanged until the commit or abort that follows (texts handed to the
 * callbacks point into it).
 *
 * A handle serves one thread at a time; the library starts no threads and
 * holds no locks.
 */
#ifndef TABVERSIONS_VU_H
#define TABVERSIONS_VU_H

#include <stdint.h>

#include "nodeutil/qv_value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t vu_version_t;

/* Object types. */
#define VU_OBJECT_FILE 1u
#define VU_OBJECT_TABLE 2u

typedef struct vu_object {
    uint32_t type;
    uint32_t id;
    char* path_p; /* a format expanded with vu_init_1's variable arguments */
} vu_object_t;

typedef struct vu_handle_state* vu_handle_t;

/* Results. */
enum {
    VU_OK = 0,
    VU_TRACE_REGISTER = 1,
    VU_BAD_OBJECT = 2,
    VU_NO_MEMORY = 3,
    VU_BAD_HANDLE = 4, /* also: a peer's committed version is newer */
    VU_BAD_VERSION_PATH = 5,
    VU_OPEN_FAILED = 6,
    VU_STAT_FAILED = 7,
    VU_INCOMPATIBLE_OBJECT = 8,
    VU_WRITE_FAILED = 9,
    VU_NO_BUFFER = 10,
    VU_RENAME_FAILED = 11,
    VU_REGISTRY_FAILED = 12,
    VU_READ_FAILED = 13,
    VU_UNPACK_FAILED = 14,
    VU_CALLBACK_FAILED = 15,
    VU_BAD_CALLBACK_ID = 16,
    VU_BAD_BUFFER = 17,
    VU_TOO_LARGE = 18
};

/* Callback identifiers (the record kind each serves in brackets). */
#define VU_CB_REP_FILE 1u  /* file replacement (1)   */
#define VU_CB_ADD_ROW 2u   /* row addition (3)       */
#define VU_CB_SET_KEY 3u   /* field change by key (4) */
#define VU_CB_SET_INDEX 4u /* field change by index (5) */
#define VU_CB_DEL_ROW 5u   /* row deletion (6)       */
#define VU_CB_REP_TABLE 6u /* table replacement (2)  */

typedef int (*vu_rep_file_cb_t)(void* data, char* path, void* content, uint32_t length,
                                qv_structured_data_t* sd);
typedef int (*vu_add_row_cb_t)(void* data, char* path, char** names, qv_value_t** values,
                               qv_data_type_t* types, uint32_t count, qv_structured_data_t* sd);
typedef int (*vu_set_row_key_cb_t)(void* data, char* path, qv_value_t key, qv_data_type_t keyType,
                                   char** names, qv_value_t** values, qv_data_type_t* types,
                                   uint32_t count, qv_structured_data_t* sd);
typedef int (*vu_set_row_index_cb_t)(void* data, char* path, int32_t rowIndex, char** names,
                                     qv_value_t** values, qv_data_type_t* types, uint32_t count,
                                     qv_structured_data_t* sd);
typedef int (*vu_del_row_cb_t)(void* data, char* path, char* selection, qv_structured_data_t* sd);
typedef int (*vu_apply_rep_table_cb_t)(void* data, uint64_t workingTable, qv_structured_data_t* sd);
typedef int (*vu_rep_table_cb_t)(void* data, char* path, qv_structured_data_t* sd);

int vu_init_1(vu_object_t* objects, uint32_t count, char* versionPath, uint64_t tree,
              vu_handle_t* handle, ...);
int vu_term_1(vu_handle_t handle);

int vu_add_row_1(vu_handle_t handle, uint32_t id, char** names, qv_value_t** values,
                 qv_data_type_t* types, uint32_t count, qv_structured_data_t* sd);
int vu_set_fields_by_key_1(vu_handle_t handle, uint32_t id, qv_value_t key, qv_data_type_t keyType,
                           char** names, qv_value_t** values, qv_data_type_t* types, uint32_t count,
                           qv_structured_data_t* sd);
int vu_set_fields_by_index_1(vu_handle_t handle, uint32_t id, int32_t rowIndex, char** names,
                             qv_value_t** values, qv_data_type_t* types, uint32_t count,
                             qv_structured_data_t* sd);
int vu_delete_rows_1(vu_handle_t handle, uint32_t id, char* selection, qv_structured_data_t* sd);
int vu_replace_table_1(vu_handle_t handle, uint32_t id, char* sourcePath, uint64_t tree,
                       qv_structured_data_t* sd);
int vu_replace_file_1(vu_handle_t handle, uint32_t id, char* sourcePath, qv_structured_data_t* sd);

int vu_get_updates_1(vu_handle_t handle, void** buffer, uint32_t* length);
int vu_clear_updates_1(vu_handle_t handle);

int vu_get_committed_version_1(vu_handle_t handle, vu_version_t* version);
int vu_get_applied_version_1(vu_handle_t handle, vu_version_t* version);
int vu_get_object_version_1(vu_handle_t handle, uint32_t id, vu_version_t* version);
int vu_get_object_type_1(vu_handle_t handle, uint32_t id, uint32_t* type);
int vu_get_object_path_1(vu_handle_t handle, uint32_t id, char** path);
int vu_get_num_objects_1(vu_handle_t handle, uint32_t* count);
int vu_get_versions_1(vu_handle_t handle, void** buffer, uint32_t* length);

int vu_apply_updates_1(vu_handle_t handle, void* buffer, uint64_t tree);
int vu_commit_updates_1(vu_handle_t handle, uint64_t tree);
int vu_abort_updates_1(vu_handle_t handle, uint64_t tree);
int vu_bld_changes_1(vu_handle_t handle, void* peerVersions, uint64_t tree, void** buffer,
                     uint32_t* length);

/* n triples follow: identifier (uint32_t), function pointer, data pointer. */
int vu_set_apply_callbacks_1(vu_handle_t handle, uint32_t n, ...);
int vu_set_commit_callbacks_1(vu_handle_t handle, uint32_t n, ...);
int vu_set_abort_callbacks_1(vu_handle_t handle, uint32_t n, ...);

#ifdef __cplusplus
}
#endif

#endif /* TABVERSIONS_VU_H */
