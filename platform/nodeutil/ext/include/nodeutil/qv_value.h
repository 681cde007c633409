/*
 * The value model shared by every VIZ component: data type codes, the 8-byte
 * value union and the indirect records it points to, and the 20-byte
 * resource handle.  In-memory (client) forms only; all integers are in the
 * machine's byte order and pointers are machine pointers.
 */
#ifndef QV_VALUE_H
#define QV_VALUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef char qv_char_t;
typedef int8_t qv_int8_t;
typedef uint8_t qv_uint8_t;
typedef int16_t qv_int16_t;
typedef uint16_t qv_uint16_t;
typedef int32_t qv_int32_t;
typedef uint32_t qv_uint32_t;
typedef int64_t qv_int64_t;
typedef uint64_t qv_uint64_t;
typedef float qv_float32_t;
typedef double qv_float64_t;

typedef qv_uint16_t qv_resource_class_id_t;

/* Data type codes; they travel in messages and files, so they never change. */
typedef enum qv_data_type {
    QV_UNKNOWN = 0,
    QV_NONE = 1,
    QV_INT32 = 2,
    QV_UINT32 = 3,
    QV_INT64 = 4,
    QV_UINT64 = 5,
    QV_FLOAT32 = 6,
    QV_FLOAT64 = 7,
    QV_CHAR_PTR = 8,
    QV_BINARY_PTR = 9,
    QV_RSRC_HANDLE_PTR = 10,
    QV_SD_PTR = 11,
    QV_SBS_PTR = 12,
    QV_INT32_ARRAY = 13,
    QV_UINT32_ARRAY = 14,
    QV_INT64_ARRAY = 15,
    QV_UINT64_ARRAY = 16,
    QV_FLOAT32_ARRAY = 17,
    QV_FLOAT64_ARRAY = 18,
    QV_CHAR_PTR_ARRAY = 19,
    QV_BINARY_PTR_ARRAY = 20,
    QV_RSRC_HANDLE_PTR_ARRAY = 21,
    QV_SD_PTR_ARRAY = 22
} qv_data_type_t;

/* Number of data type codes (0 .. 22). */
#define QV_DATA_TYPE_COUNT 23

typedef struct qv_binary {
    qv_uint32_t length; /* number of data bytes */
    qv_uint8_t data[1]; /* allocated to size */
} qv_binary_t;

typedef struct qv_resource_id {
    qv_uint32_t id1;
    qv_uint32_t id2;
    qv_uint32_t id3;
    qv_uint32_t id4;
} qv_resource_id_t;

/* 20 bytes everywhere.  The header is two 16-bit halves in memory order; a
 * message turned to the other byte order converts each half on its own. */
typedef struct qv_resource_handle {
    union {
        qv_uint32_t header;
        qv_uint16_t header_halves[2];
    };
    qv_resource_id_t id;
} qv_resource_handle_t;

typedef enum qv_sbs_field_data_type {
    QV_SF_INT32 = 0,
    QV_SF_FLOAT32 = 1,
    QV_SF_STRING = 2,
    QV_SF_BINARY = 3
} qv_sbs_field_data_type_t;

typedef struct qv_sbs_field {
    qv_int16_t field_length; /* bytes of field_data */
    qv_int8_t field_dtype;   /* a qv_sbs_field_data_type_t */
    qv_int8_t field_sn;      /* the field's serial number */
    qv_uint8_t field_data[1];
} qv_sbs_field_t;

typedef struct qv_sbs {
    qv_int32_t length; /* bytes of field data that follow; negative is invalid */
    qv_sbs_field_t field1;
} qv_sbs_t;

typedef qv_char_t* qv_char_ptr_t;
typedef qv_binary_t* qv_binary_ptr_t;
typedef qv_resource_handle_t* qv_resource_handle_ptr_t;
typedef struct qv_structured_data* qv_sd_ptr_t;
typedef qv_sbs_t* qv_sbs_ptr_t;
typedef struct qv_array* qv_array_ptr_t;

/* 8 bytes; the type held beside it says which member is meaningful.
 * 4-byte members occupy the first four bytes. */
typedef union qv_value {
    qv_int32_t val_int32;
    qv_uint32_t val_uint32;
    qv_int64_t val_int64;
    qv_uint64_t val_uint64;
    qv_float32_t val_float32;
    qv_float64_t val_float64;
    qv_char_ptr_t ptr_char;
    qv_binary_ptr_t ptr_binary;
    qv_resource_handle_ptr_t ptr_rsrc_handle;
    qv_sd_ptr_t ptr_sd;
    qv_sbs_ptr_t ptr_sbs;
    qv_array_ptr_t ptr_array;
} qv_value_t;

typedef struct qv_structured_data_element {
    qv_data_type_t data_type;
    qv_uint32_t pad;
    qv_value_t value;
} qv_structured_data_element_t;

/* Elements may be of types 2 .. 22 except QV_SD_PTR, QV_SBS_PTR and
 * QV_SD_PTR_ARRAY: structured data does not nest. */
typedef struct qv_structured_data {
    qv_uint32_t element_count;
    qv_uint32_t pad;
    qv_structured_data_element_t elements[1]; /* allocated to size */
} qv_structured_data_t;

/* All elements are of the array type's base type (the code minus 11). */
typedef struct qv_array {
    qv_uint32_t element_count;
    qv_uint32_t pad;
    qv_value_t elements[1]; /* allocated to size */
} qv_array_t;

#ifdef __cplusplus
}
static_assert(sizeof(qv_value_t) == 8, "qv_value_t is 8 bytes");
static_assert(sizeof(qv_resource_id_t) == 16, "resource id is 16 bytes");
static_assert(sizeof(qv_resource_handle_t) == 20, "resource handle is 20 bytes");
static_assert(sizeof(qv_structured_data_element_t) == 16, "SD element is 16 bytes");
static_assert(sizeof(qv_data_type_t) == 4, "data type is 32 bits");
#else
_Static_assert(sizeof(qv_value_t) == 8, "qv_value_t is 8 bytes");
_Static_assert(sizeof(qv_resource_handle_t) == 20, "resource handle is 20 bytes");
#endif

#endif /* QV_VALUE_H */
