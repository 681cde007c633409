/*
 * libfaultcap: first-failure data capture.
 *
 * A process establishes an FFDC environment (environment variables that its
 * children inherit), pushes records onto the error stack of its process
 * family and logs incidents to the system log; every record gets a
 * 42-character FFDC error identifier.  The library keeps no state between
 * calls.  Every function returns one of the FC_ codes below and leaves the
 * details in the calling thread's common-utilities error object.
 */
#ifndef QV_FAULTCAP_H
#define QV_FAULTCAP_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 42 identifier characters and a terminating zero; empty = no identifier. */
typedef char fc_eid_t[43];

/* Options of fc_init_1. */
#define FC_LOG 0
#define FC_STACK_CREATE 1
#define FC_STACK_INHERIT 2

/* Event types of fc_log_error_1. */
#define FFDC_EMERG 0
#define FFDC_ERROR 1
#define FFDC_STATE 2
#define FFDC_PERF 3
#define FFDC_TRACE 4
#define FFDC_RECOV 5
#define FFDC_DEBUG 6

/* Public result codes.  Codes below 26 are failures; 26 to 37 and 44 are
 * attentions: the record was made, but something was missing or adjusted. */
#define FC_SUCCESS 0
#define FC_INHERIT_SUCCESS 1
#define FC_UNKNOWN_OPTION 12
#define FC_INHERIT_INV 13
#define FC_ENV_EXIST 14
#define FC_NO_FC_ENVIR 15
#define FC_ENV_FAILED 16
#define FC_ENV_CORRUPT 17
#define FC_NO_MEMORY 18
#define FC_STACK_DIR_ACCESS 19
#define FC_STACK_ACCESS 20
#define FC_STACK_EXISTS 21
#define FC_STACK_LOCK 22
#define FC_STACK_CORRUPT 24
#define FC_STACK_IS_DIR 25
#define FC_DETAIL_BOTH 26
#define FC_EID_INV 27
#define FC_NO_RESOURCE 28
#define FC_NO_FILE_INFO 29
#define FC_NO_DEFAULT_MSG 30
#define FC_NO_CAT_INFO 31
#define FC_DUMP_NOT_COPIED 32
#define FC_BAD_EVENT 33
#define FC_NO_SYSLOG_MSG 34
#define FC_NO_DETAIL 35
#define FC_DETAIL_LEN 36
#define FC_NO_EID 37
#define FC_NO_SPACE 40
#define FC_IO_FAILED 41
#define FC_STACK_DISABLED 42
#define FC_REC_TRUNCATED 44
#define FC_INTERNAL 99

/* Error template tables (constant data of the components). */
typedef enum fc_err_detail_type {
    FC_ERROR_DETAIL_HEX = 0,
    FC_ERROR_DETAIL_DEC = 1,
    FC_ERROR_DETAIL_ALPHA = 2
} fc_err_detail_type_t;

typedef struct fc_err_detail {
    int length; /* bytes of detail data this item occupies */
    int set_number;
    int msg_number;
    const char* default_msg;
    fc_err_detail_type_t detail_type;
} fc_err_detail_t;

typedef struct fc_err_tbl {
    uint32_t error_id;
    const char* error_label;
    int desc_set_number;
    int desc_msg_number;
    const char* desc_default_msg;
    int number_detail;
    const fc_err_detail_t* error_detail;
} fc_err_tbl_t;

/* Message catalogue descriptor (nl_catd). */
typedef void* fc_catd_t;

int fc_init_1(int option_code);
int fc_init_main_1(int option_code, const char* proc_name, pid_t pid_to_use, int display_only);
int fc_test_stack_1(void);
int fc_test_stack_main_1(pid_t pid_to_check);

int fc_push_stack_1(fc_eid_t* fid, const char* assoc_fid, const char* resource,
                    const char* lpp_name, const char* source_file, const char* version,
                    int line_pos, const void* reserved, const char* detail_data,
                    const char* detail_file, const char* msg_catalog, int msg_set, int msg_number,
                    const char* default_msg, ...);
/* The same, recorded on behalf of the caller's parent process. */
int fc_push_stack_cmd_1(fc_eid_t* fid, const char* assoc_fid, const char* resource,
                        const char* lpp_name, const char* source_file, const char* version,
                        int line_pos, const void* reserved, const char* detail_data,
                        const char* detail_file, const char* msg_catalog, int msg_set,
                        int msg_number, const char* default_msg, ...);

int fc_log_error_1(fc_eid_t* fid, const char* assoc_fid, const char* resource, const char* in_lpp,
                   const char* in_src_file, const char* in_sid_lvl, int in_line_pos,
                   const void* reserved, int in_event, uint32_t template_id,
                   const void* detail_data, int detail_len, const char* detail_file,
                   const char* bsdmsg, ...);
int fc_mk_syslog_msg_1(const fc_err_tbl_t* etblp, const void* detail_data, int detail_data_len,
                       char* msgbuf, int msgbufsize, fc_catd_t catd);
int fc_display_fid_1(const char* fid);
int fc_display_fid_main_1(const char* fid, int writeto_stderr);

#ifdef __cplusplus
}
#endif

#endif /* QV_FAULTCAP_H */
