/*
 * The registry's public value types: column and table descriptions, storage
 * and qualifier codes.  Shared by the engine and its function face; every
 * text is a heap block owned by whoever the call hands it to.
 */
#ifndef REGENGINE_SR_TYPES_H
#define REGENGINE_SR_TYPES_H

#include <stdint.h>

#include "nodeutil/qv_value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum sr_qualifier {
    SR_UNKNOWN_QUALIFIER = 0,
    SR_STANDARD = 1,
    SR_SYSTEM = 2,
    SR_PRIMARY_KEY = 3
} sr_qualifier_t;

typedef enum sr_storage {
    SR_UNKNOWN_STORAGE = 0,
    SR_PERSISTENT = 1,
    SR_TRANSIENT = 2,
    SR_REMOTE = 3
} sr_storage_t;

/* One field of a structured-data column. */
typedef struct sr_typed_field {
    qv_data_type_t type;
    char* name;
} sr_typed_field_t;

/* The field list of a structured-data column; `fields` is allocated to
 * `number_of_fields` entries inside the same block. */
typedef struct sr_sd_def_struct {
    uint32_t number_of_fields;
    sr_typed_field_t fields[1];
} sr_sd_def_struct_t;
typedef sr_sd_def_struct_t sr_sd_def_t;

typedef struct sr_column_struct {
    char* name;
    qv_data_type_t type;
    sr_qualifier_t qualifier;
    qv_value_t default_value;
    sr_sd_def_t* sd_defn; /* structured-data columns only, else NULL */
    int32_t properties;
} sr_column_struct_t;
typedef sr_column_struct_t sr_column_t;

typedef struct sr_table_metadata {
    char* name;
    uint32_t number_of_rows;
    uint32_t number_of_columns;
    uint64_t table_change_counter;
    int32_t properties;
    sr_column_t* column_definitions; /* NULL when not asked for */
} sr_table_metadata_t;

/* What a path of a tree names (the "type" of a topology row). */
typedef enum sr_entry {
    SR_UNKNOWN_ENTRY = 0,
    SR_TABLE = 1,
    SR_DIRECTORY = 2,
    SR_MOUNT_POINT = 3,
    SR_DIRECTORY_CONTAINER = 4,
    SR_LOCAL_PERSISTENCE_MOUNT_POINT = 5,
    SR_TREE = 6,
    SR_REGISTRY = 7
} sr_entry_t;

/* One entry of a directory listing; `name` is a heap text (free()). */
typedef struct sr_entry_metadata {
    char* name;
    sr_entry_t type;
    sr_storage_t storage;
} sr_entry_metadata_t;

/* A directory listing: `list` is a heap array (free()) of `length` entries. */
typedef struct sr_directory_list {
    int32_t length;
    sr_entry_metadata_t* list;
} sr_directory_list_t;

/* What isInDirectory found: a table or a directory of which storage. */
typedef enum sr_entry_list {
    SR_UNKNOWN_ENTRY_LIST = 0,
    SR_PERSISTENT_TABLE = 1,
    SR_TRANSIENT_TABLE = 2,
    SR_PERSISTENT_DIRECTORY = 3,
    SR_TRANSIENT_DIRECTORY = 4
} sr_entry_list_t;

#ifdef __cplusplus
}
#endif

#endif /* REGENGINE_SR_TYPES_H */
