/*
 * The registry's flat function face (libregface): every registry user opens
 * trees and tables through handles and gets a result code back, 0 for
 * success, the engine's codes (sr_codes.h) otherwise.  On failure the
 * calling thread's error object (cu_error_t) describes it.
 *
 * Handles are non-zero 64-bit values; 0 means "no handle".
 */
#ifndef REGENGINE_SR_FACE_H
#define REGENGINE_SR_FACE_H

#include <stdint.h>
#include <sys/types.h>

#include "nodeutil/qv_value.h"
#include "regengine/sr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t sr_opaque_handle_t;

typedef enum sr_lock { SR_NO_LOCK = 0, SR_READ_LOCK = 1, SR_WRITE_LOCK = 2 } sr_lock_t;

typedef struct sr_lock_owner {
    int32_t node_id;
    uid_t user_id;
    int32_t process_id;
} sr_lock_owner_t;

typedef enum sr_module { SR_UNKNOWN_MODULE = 0, SR_CLIENT = 1, SR_SERVER = 2 } sr_module_t;

typedef struct sr_server_id {
    char* ip_addr;
    int32_t port_number;
    char* host_name;
} sr_server_id_t;

typedef struct sr_topology_entry {
    char* path;
    sr_entry_t type;
    sr_storage_t storage;
    qv_resource_handle_t id;
    uint32_t acls;
    void* objectPointer;
    uint32_t persistentDirectory;
} sr_topology_entry_t;

/* Trees. */
int sr_open_tree(sr_opaque_handle_t* tree, int options, void* reserved1, void* reserved2);
int sr_close_tree(sr_opaque_handle_t tree);
int sr_mount_local_tree(sr_opaque_handle_t tree, char* mountPoint, char* root,
                        int lockAcrossProcesses);
int sr_unmount_directory(sr_opaque_handle_t tree, char* mountPoint);
int sr_change_current_directory(sr_opaque_handle_t tree, char* path);
/* The text belongs to the tree handle: valid until the next call on it. */
int sr_get_current_directory(sr_opaque_handle_t tree, char** directory);

/* Directories and entries. */
int sr_create_directory(sr_opaque_handle_t tree, char* path, sr_storage_t storage,
                        int createParents);
int sr_delete_directory(sr_opaque_handle_t tree, char* path, int recursive);
int sr_get_directory_list(sr_opaque_handle_t tree, char* path, int recursive,
                          sr_entry_metadata_t** list, int* length);
int sr_free_directory_list(sr_entry_metadata_t* list, int length);
int sr_copy_entry(sr_opaque_handle_t tree, char* sourcePath, char* targetPath, int replaceExisting);
int sr_move_entry(sr_opaque_handle_t tree, char* sourcePath, char* targetPath, int replaceExisting);

/* Tables. */
int sr_create_table(sr_opaque_handle_t tree, char* path, sr_column_struct_t* columns,
                    unsigned count, sr_opaque_handle_t* table);
int sr_delete_table(sr_opaque_handle_t tree, char* path);
int sr_open_table(sr_opaque_handle_t tree, char* path, int mode, sr_opaque_handle_t* table);
int sr_close_table(sr_opaque_handle_t table);
int sr_copy_table(sr_opaque_handle_t table, char* targetPath, int replaceExisting);
int sr_get_table_metadata(sr_opaque_handle_t table, int withColumns,
                          sr_table_metadata_t** metadata);
int sr_free_table_metadata(sr_table_metadata_t* metadata);
int sr_add_columns(sr_opaque_handle_t table, sr_column_struct_t* columns, unsigned count);

/* Rows and fields. */
int sr_add_row(sr_opaque_handle_t table, char** names, qv_value_t** values, qv_data_type_t* types,
               unsigned count);
int sr_select(sr_opaque_handle_t table, char** names, unsigned count, sr_opaque_handle_t* result,
              char* selection, ...);
int sr_get_field_by_index(sr_opaque_handle_t table, int rowIndex, char* column, qv_value_t* value);
int sr_get_fields_by_index(sr_opaque_handle_t table, int rowIndex, char** names,
                           qv_value_t** values, unsigned count);
int sr_get_fields_by_key(sr_opaque_handle_t table, qv_value_t key, qv_data_type_t keyType,
                         char** names, qv_value_t** values, unsigned count);
int sr_set_field_by_key(sr_opaque_handle_t table, qv_value_t key, qv_data_type_t keyType,
                        char* column, qv_value_t* value, qv_data_type_t type);
int sr_set_fields_by_key(sr_opaque_handle_t table, qv_value_t key, qv_data_type_t keyType,
                         char** names, qv_value_t** values, qv_data_type_t* types, unsigned count);
int sr_set_fields_by_index(sr_opaque_handle_t table, int rowIndex, char** names,
                           qv_value_t** values, qv_data_type_t* types, unsigned count);
int sr_delete_rows(sr_opaque_handle_t table, char* selection, ...);

/* One write bracket held on a table by the calling thread across several
 * changes made through the handle (SRTable::beginHeldWrite): the changes
 * are committed together, or rolled back together when `commit` is 0 or one
 * of them failed (that failure's result is returned).  Reads through the
 * handle meanwhile see the changes made so far. */
int sr_begin_held_write(sr_opaque_handle_t table);
int sr_end_held_write(sr_opaque_handle_t table, int commit);

/* Lock sets: no function of the face hands out their identifiers, so every
 * identifier is unknown (25). */
int sr_begin_transaction(qv_resource_id_t lockSet);
int sr_commit_transaction(qv_resource_id_t lockSet);
int sr_unlock_tables(qv_resource_id_t lockSet);

#ifdef __cplusplus
}
#endif

#endif /* REGENGINE_SR_FACE_H */
