/*
 * wireconv: the protocol form of VIZ values, the locale information block and
 * the byte-order conversion of client protocol messages.
 *
 * A value in a message holds no pointer: every pointer of the client form
 * becomes an anchor {offset, length} into the same message.  All routines
 * return a small result code (0 success); see QV_PMSG_RC_*.
 */
#ifndef WIRECONV_QV_PMSG_H
#define WIRECONV_QV_PMSG_H

#include <stddef.h>
#include <stdint.h>

#include "nodeutil/cu_iconv.h"
#include "nodeutil/qv_value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t qv_pmsg_len_t;
typedef uint32_t qv_pmsg_off_t;
typedef uint32_t qv_pmsg_cnt_t;
typedef uint32_t qv_pmsg_enum_t;

/* Result codes. */
#define QV_PMSG_RC_OK 0
#define QV_PMSG_RC_BAD_TYPE 1       /* data type outside 1 .. 22 */
#define QV_PMSG_RC_BAD_POINTER 2    /* null pointer / anchor without data */
#define QV_PMSG_RC_BAD_SBS_LENGTH 3 /* structured byte string of negative length */
#define QV_PMSG_RC_NOT_ALLOWED 4    /* a type not allowed at this place */
#define QV_PMSG_RC_NO_SPACE 5       /* area exhausted, or data outside its area */
#define QV_PMSG_RC_NO_MEMORY 6      /* allocation failed / packed block too small */
#define QV_PMSG_RC_BAD_CHAR 8       /* a string not valid in its code set */
#define QV_PMSG_RC_FAILED 9         /* any other failure or inconsistency */
#define QV_PMSG_RC_LOC_BAD_CATEGORY 10
#define QV_PMSG_RC_LOC_BAD_NAME 11
#define QV_PMSG_RC_LOC_BAD_ITEM 12
#define QV_PMSG_RC_LOC_BAD_TEXT 13
#define QV_PMSG_RC_LOC_TOO_SMALL 14
#define QV_PMSG_RC_BAD_BYTE_ORDER 15
#define QV_PMSG_RC_BAD_PROTO_TYPE 16

/* An absent structured-data value. */
#define QV_PMSG_NULL_OFFSET 0xFFFFFFFFu

typedef struct qv_pmsg_value_anchor {
    qv_pmsg_off_t offset;
    qv_pmsg_len_t length;
} qv_pmsg_value_anchor_t;

typedef union qv_pmsg_value {
    qv_int32_t val_int32;
    qv_uint32_t val_uint32;
    qv_int64_t val_int64;
    qv_uint64_t val_uint64;
    qv_float32_t val_float32;
    qv_float64_t val_float64;
    qv_pmsg_value_anchor_t val_anchor;
} qv_pmsg_value_t;

typedef struct qv_pmsg_binary {
    qv_pmsg_len_t length;
    qv_uint8_t data[4];
} qv_pmsg_binary_t;

typedef struct qv_pmsg_sbs {
    qv_int32_t length;
    qv_uint8_t data[4];
} qv_pmsg_sbs_t;

typedef struct qv_pmsg_sd_elem {
    qv_pmsg_enum_t data_type;
    qv_uint32_t spare;
    qv_pmsg_value_t value;
} qv_pmsg_sd_elem_t;

typedef struct qv_pmsg_sd {
    qv_pmsg_cnt_t element_count;
    qv_uint32_t spare;
    qv_pmsg_sd_elem_t elements[1];
} qv_pmsg_sd_t;

typedef struct qv_pmsg_array {
    qv_pmsg_cnt_t element_count;
    qv_uint32_t spare;
    qv_pmsg_value_t elements[1];
} qv_pmsg_array_t;

/* First 8 bytes of every VIZ message. */
typedef struct qv_pmsg_header {
    qv_pmsg_len_t qv_pmsg_length;
    qv_uint8_t qv_pmsg_version;
    qv_uint8_t qv_pmsg_arch_props; /* low two bits: 1 big-endian, 2 little-endian */
    qv_uint8_t qv_pmsg_proto_type; /* 1 client protocol, 2 resource-manager protocol */
    qv_uint8_t qv_pmsg_spare;
} qv_pmsg_header_t;

#define QV_PMSG_BIG_ENDIAN 1
#define QV_PMSG_LITTLE_ENDIAN 2
#define QV_PMSG_PROTO_CLIENT 1
#define QV_PMSG_PROTO_RM 2

/* The byte-order code of this build. */
extern const qv_uint8_t qv_pmsg_arch_props;

typedef struct qv_pmsg_rmccp_hdr {
    qv_pmsg_header_t gh_hdr;
    qv_uint32_t gh_magic;
    qv_uint16_t gh_msg_type;
    qv_uint16_t gh_flags;
    qv_uint32_t gh_sequence;
    qv_pmsg_len_t gh_hdr_length;
    qv_pmsg_cnt_t gh_unit_count;
    qv_pmsg_off_t gh_offsets[1];
} qv_pmsg_rmccp_hdr_t;

typedef struct qv_pmsg_rmccp_cmd_hdr {
    qv_pmsg_len_t ch_length;
    qv_uint32_t ch_code;
    qv_uint32_t ch_cmd_id;
    qv_uint32_t ch_flags;
    qv_uint32_t ch_reg_id;
    qv_pmsg_off_t ch_data_offset;
    qv_pmsg_len_t ch_data_length;
    qv_uint32_t ch_reserved;
} qv_pmsg_rmccp_cmd_hdr_t;

typedef struct qv_pmsg_rmccp_error {
    qv_uint32_t error_number;
    qv_pmsg_off_t ffdc_id;
    qv_pmsg_off_t message;
    qv_pmsg_off_t arg_offset;
    qv_pmsg_cnt_t arg_count;
} qv_pmsg_rmccp_error_t;

typedef struct qv_pmsg_rmccp_rsp_hdr {
    qv_pmsg_len_t rh_length;
    qv_uint32_t rh_code;
    qv_uint32_t rh_cmd_id;
    qv_uint32_t rh_flags;
    qv_uint32_t rh_reg_id;
    qv_pmsg_off_t rh_data_offset;
    qv_pmsg_len_t rh_data_length;
    qv_uint32_t rh_reserved;
    qv_pmsg_rmccp_error_t rh_error;
    qv_uint32_t rh_reserved2;
} qv_pmsg_rmccp_rsp_hdr_t;

/* The locale information block; texts follow the 36 bytes. */
typedef struct qv_pmsg_locale_info {
    qv_pmsg_len_t locale_info_length;
    qv_uint8_t locale_info_version;
    qv_uint8_t spare[3];
    qv_pmsg_off_t lc_collate;
    qv_pmsg_off_t lc_ctype;
    qv_pmsg_off_t lc_messages;
    qv_pmsg_off_t lc_monetary;
    qv_pmsg_off_t lc_numeric;
    qv_pmsg_off_t lc_time;
    qv_pmsg_off_t nl_radixchar;
} qv_pmsg_locale_info_t;

#define QV_PMSG_LOCALE_INFO_HDR 36

/* ---- values ---- */

int qv_pmsg_size_conv_protocol_values_1(qv_uint16_t multiplier, int in_sd, qv_data_type_t data_type,
                                        qv_uint32_t count, const void* first, size_t stride,
                                        size_t value_offset, size_t type_offset, qv_uint32_t* size,
                                        qv_uint32_t* count_done);
int qv_pmsg_size_conv_protocol_value_1(qv_uint16_t multiplier, int in_sd, qv_data_type_t data_type,
                                       const qv_value_t* value, qv_uint32_t* size);
int qv_pmsg_size_conv_protocol_sd_1(qv_uint16_t multiplier, const qv_structured_data_t* sd,
                                    qv_uint32_t* size);

int qv_pmsg_build_conv_protocol_values_1(cu_iconv_t* conv, int in_sd, qv_data_type_t data_type,
                                         qv_uint32_t count, const void* first, size_t client_stride,
                                         size_t client_value_offset, size_t client_type_offset,
                                         void* first_slot, size_t protocol_stride,
                                         size_t protocol_value_offset, void* base,
                                         qv_uint32_t area_size, qv_uint32_t* next_free,
                                         qv_uint32_t* count_done);
int qv_pmsg_build_conv_protocol_value_1(cu_iconv_t* conv, int in_sd, qv_data_type_t data_type,
                                        const qv_value_t* value, qv_pmsg_value_t* slot, void* base,
                                        qv_uint32_t area_size, qv_uint32_t* next_free);
int qv_pmsg_build_conv_protocol_sd_1(cu_iconv_t* conv, const qv_structured_data_t* sd,
                                     qv_pmsg_value_t* slot, void* base, qv_uint32_t area_size,
                                     qv_uint32_t* next_free);

/* The client form of received values.  Pointers written into the message
 * (in place) need 8-aligned slots and records: otherwise 9. */
int qv_pmsg_build_conv_client_values_1(cu_iconv_t* conv, int in_sd, qv_data_type_t data_type,
                                       qv_uint32_t count, void* first, size_t client_stride,
                                       size_t client_value_offset, const void* first_slot,
                                       size_t protocol_stride, size_t protocol_value_offset,
                                       size_t client_type_offset, void* base, qv_uint32_t area_size,
                                       qv_uint32_t* count_done);
int qv_pmsg_build_conv_client_value_1(cu_iconv_t* conv, int in_sd, qv_data_type_t data_type,
                                      qv_value_t* value, const qv_pmsg_value_t* slot, void* base,
                                      qv_uint32_t area_size);
int qv_pmsg_build_conv_client_sd_1(cu_iconv_t* conv, qv_structured_data_t** sd,
                                   const qv_pmsg_value_t* slot, void* base, qv_uint32_t area_size);

/* One value and all its indirect data in one block: free(value->ptr_...). */
int qv_pmsg_build_conv_packed_client_value_1(cu_iconv_t* conv, int in_sd, qv_data_type_t data_type,
                                             qv_value_t* value, const qv_pmsg_value_t* slot,
                                             const void* base, qv_uint32_t area_size);
int qv_pmsg_build_conv_packed_client_sd_1(cu_iconv_t* conv, qv_structured_data_t** sd,
                                          const qv_pmsg_value_t* slot, const void* base,
                                          qv_uint32_t area_size);

int qv_pmsg_free_client_values_1(int in_sd, qv_data_type_t data_type, qv_uint32_t count,
                                 void* first, size_t stride, size_t value_offset,
                                 size_t type_offset, const void* base, qv_uint32_t area_size,
                                 qv_uint32_t* count_done);
int qv_pmsg_free_client_value_1(int in_sd, qv_data_type_t data_type, qv_value_t* value,
                                const void* base, qv_uint32_t area_size);
int qv_pmsg_free_client_sd_1(qv_structured_data_t** sd, const void* base, qv_uint32_t area_size);

int qv_pmsg_client_values_built_conv_without_alloc_1(int conversion);

/* ---- locale information block ---- */

int qv_pmsg_size_protocol_locale_info_1(int* category_count, const int* category_ids,
                                        char* const* category_names, int* item_count,
                                        const int* item_ids, char* const* item_texts,
                                        qv_uint32_t* size);
int qv_pmsg_build_protocol_locale_info_1(int* category_count, const int* category_ids,
                                         char* const* category_names, int* item_count,
                                         const int* item_ids, char* const* item_texts, void* block,
                                         qv_uint32_t block_size);
/* A block whose offsets or texts lie outside its length gives 9. */
int qv_pmsg_get_locale_1(const void* block, int category, const char** text);
int qv_pmsg_get_langinfo_1(const void* block, int item, const char** text);

/* ---- byte order of client protocol messages ---- */

int qv_pmsg_cnv_required_1(void* header, int* convert);
int qv_pmsg_convert_rmccp_hdr_1(void* group, int count);
int qv_pmsg_convert_rmccp_offsets_1(void* first_offset, int count);
/* Every unit is checked against the group length and its own length. */
int qv_pmsg_convert_rmccp_commands_1(void* group);
/* `response` holds rh_length bytes once its first word is converted; the
 * caller passes how many bytes it holds so nothing beyond is touched. */
int qv_pmsg_convert_rmccp_response_1(void* response, qv_uint32_t length);

#ifdef __cplusplus
}

/* The daemon's one-value forms: the slot at +0 followed by the indirect
 * data, every offset counted from the buffer's start.  `size` includes the
 * slot. */
int qv_pmsg_size_conv_protocol_value_1(qv_data_type_t data_type, const qv_value_t* value,
                                       qv_uint32_t* size);
int qv_pmsg_build_conv_protocol_value_1(qv_data_type_t data_type, const qv_value_t* value,
                                        void* buffer, qv_uint32_t buffer_size, qv_uint32_t* used);
#endif

#endif /* WIRECONV_QV_PMSG_H */
