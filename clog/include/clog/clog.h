/*
 * libauditpost: informational records into the console's audit log.
 *
 * A caller opens a handle with clog_init (its component id, program-package
 * id, message catalogue and set), records messages with clog_rec and ends
 * it with clog_fini.  The library keeps one log resource "CLOG" of the
 * class Zyb.AuditLog and its record template (subsystem "CLOG", template 0)
 * and creates both when they are missing.  Each record opens a session
 * with the local hub, validates the log handle, adds the record and ends
 * the session; a record that cannot be delivered is traced ("_CLG") and
 * counted, never retried.
 */
#ifndef QV_CLOG_H
#define QV_CLOG_H

#include <stdarg.h>
#include <stddef.h>

#include "nodeutil/cu_error.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CLOG_EXPORT __attribute__((visibility("default")))
#else
#define CLOG_EXPORT
#endif

typedef struct qv_clog qv_clog_t;
typedef qv_clog_t* qv_clog_ptr;

typedef enum CLOGMessageTypes {
    CLOG_ALL_MSGS = -1,
    CLOG_ERROR_MSG = 1,
    CLOG_WARNING_MSG = 2,
    CLOG_INFO_MSG = 4,
    CLOG_LAST_MESSAGE_TYPE_VAL = 4
} CLOGMessageTypes;

typedef enum CLOGReturnCodes {
    CLOG_SUCCESS = 0,
    CLOG_ALLOC_FAILURE = 1,
    CLOG_INVALID_ENV = 2,
    CLOG_INVALID_CATALOG = 3,
    CLOG_INVALID_MESSAGE_SET = 4,
    CLOG_INVALID_MESSAGE_ID = 5,
    CLOG_INVALID_COMP_ID = 6,
    CLOG_INVALID_LPP_ID = 7,
    CLOG_FFDC_ERROR = 8,
    CLOG_VIZ_CONN_ERROR = 9,
    CLOG_VIZ_PERM_DENIED = 10,
    CLOG_VIZ_ERROR = 11,
    CLOG_BAD_NODE_ID = 12,
    CLOG_BAD_DETAIL_DATA = 13,
    CLOG_DETAIL_DATA_OVERSIZE = 14,
    CLOG_BAD_ULX_TEMP_ID = 15,
    CLOG_INVALID_MSG_TYPE = 16,
    CLOG_INVALID_DEF_MSG = 17,
    CLOG_ERROR_LOG_NOT_ENABLED = 18,
    CLOG_MSG_TYPE_NOT_ENABLED = 19,
    CLOG_BAD_PARAMS = 20,
    CLOG_TRUE = 21,
    CLOG_FALSE = 22,
    CLOG_INTERNAL_ERROR = 23,
    CLOG_LAST_RETURN_CODE_VAL = 23
} CLOGReturnCodes;

/* Component and program-package ids are at most this many characters. */
#define CLOG_MAX_ID_LENGTH 15
/* A recorded message text is at most this many bytes (cut on a character
 * boundary). */
#define CLOG_MAX_MESSAGE 511

CLOG_EXPORT int clog_init(qv_clog_ptr* clogptr, const char* compID, const char* lppName,
                          const char* messageCatalog, int messageSet);
CLOG_EXPORT int clog_fini(qv_clog_ptr clogptr);
CLOG_EXPORT int clog_enable_msgs(qv_clog_ptr clogptr, int messageType);
CLOG_EXPORT int clog_disable_msgs(qv_clog_ptr clogptr, int messageType);
CLOG_EXPORT int clog_is_enabled(qv_clog_ptr clogptr, int messageType);
CLOG_EXPORT int clog_set_message_catalog(qv_clog_ptr clogptr, const char* messageCatalog);
CLOG_EXPORT int clog_set_message_set(qv_clog_ptr clogptr, int messageSet);
CLOG_EXPORT int clog_set_catalog_and_set(qv_clog_ptr clogptr, const char* messageCatalog,
                                         int messageSet);
CLOG_EXPORT int clog_set_component_id(qv_clog_ptr clogptr, const char* componentID);
CLOG_EXPORT int clog_set_lpp_id(qv_clog_ptr clogptr, const char* LPPID);
/* defaultMessage is the caller's compiled-in format; a catalogue text
 * replaces it only when its conversions agree with it. */
CLOG_EXPORT int clog_rec(qv_clog_ptr clogptr, const char* fileName, int lineNumber,
                         const char* sccsID, int messageType, int messageID,
                         const char* defaultMessage, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 7, 8)))
#endif
    ;
CLOG_EXPORT int clog_rec_v(qv_clog_ptr clogptr, const char* fileName, int lineNumber,
                           const char* sccsID, int messageType, int messageID,
                           const char* defaultMessage, va_list fields);
CLOG_EXPORT int clog_set_error_log_info(qv_clog_ptr clogptr, unsigned int UlxErrorLogTemplateID,
                                        void* detailedData, size_t detailedDataSize);
/* The error last stored on the handle (owned by the handle), or null. */
CLOG_EXPORT cu_error_t* clog_get_error(qv_clog_ptr clogptr);

#ifdef __cplusplus
}
#endif

#endif /* QV_CLOG_H */
