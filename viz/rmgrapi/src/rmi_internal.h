// Private declarations shared by the library's source files: error ids, the
// error disposition, the error reporting routine and the trace component.
#ifndef MGRLINK_RMI_INTERNAL_H
#define MGRLINK_RMI_INTERNAL_H

#include <cstdint>

#include "mgrlink/rm_api.h"
#include "ringlog/ringlog.h"

extern "C" const char rmi_version_text[];

// Common errors (also answered by rm_get_common_error).
enum : int {
    RM_ENOSERVICE = 0x10000,
    RM_ENOMEM = 0x10001,
    RM_EINVALIDATTRID = 0x10006,
    RM_EINVALIDCLASSID = 0x10007,
    RM_EINVALIDHANDLE = 0x10008,
    RM_EINVALIDCLASSNAME = 0x10009,
    RM_ECMDGRP = 0x10013,
    RM_EINVALIDDATATYPE = 0x10014,
};

// Errors of the library itself.
enum : int {
    RMI_EALREADYINIT = 0x1000001,
    RMI_ENOTINIT = 0x1000002,
    RMI_ENOAUTH = 0x1000003,
    RMI_ELOCKED = 0x1000004,
    RMI_EQUIESCED = 0x1000005,
    RMI_ENOTQUIESCED = 0x1000006,
    RMI_EINTERNAL = 0x1000007,
    RMI_ECDBVERSION = 0x1000008,
    RMI_EBUFTOOSMALL = 0x1000009,
    RMI_ECDBLOAD = 0x100000a,
    RMI_EINVALIDPARM = 0x100000b,
    RMI_EINVALIDTOKEN = 0x100000c,
    RMI_ERMNOTFOUND = 0x100000d,
    RMI_EINVALIDRESPONSE = 0x100000e,
    RMI_ENOTCONNECTED = 0x1000011,
    RMI_ESYSCALL = 0x1000012,
    RMI_ENOTREQUESTED = 0x1000013,
    RMI_ETOOMUCHDATA = 0x1000014,
    RMI_ENORESPONSE = 0x1000015,
    RMI_EWRONGRESPONSE = 0x1000016,
    RMI_EHANDLEMISMATCH = 0x1000017,
    RMI_ENOTMONITORED = 0x1000018,
    RMI_ENOTENABLED = 0x1000019,
    RMI_EMATCHEDPAIR = 0x100001a,
    RMI_EBADPOINTER = 0x100001b,
    RMI_EBADSUBTYPE = 0x100001c,
    RMI_EBADLOCALE = 0x100001d,
};

// Message number of each error id (the default texts are in one table).
int rmi_msg_num_of(int error_id);
// The default text of a message number; a number outside 1..52 gives the
// bad-message-id text.
const char* rmi_msg_default(int msg_num);

#define RMI_MSG_CAT "qv_rm.cat"
#define RMI_MSG_SET 1

// What a routine does with an error it detects.
enum rmi_disposition_mode : int32_t {
    RMI_RETURN_ONLY = 0,
    RMI_SET_THREAD = 1,
    RMI_PACKAGE = 2,
    RMI_ASYNC = 3,
};

struct rmi_error_disposition {
    int32_t mode;
    int32_t caller;  // 1 when the resource manager called into the library
    cu_error_t* packaged;
};

// The disposition every public routine starts with.
inline rmi_error_disposition rmi_caller_disposition() { return {RMI_SET_THREAD, 1, nullptr}; }

enum rmi_error_kind : int { RMI_KIND_ID = 0, RMI_KIND_POOL = 1, RMI_KIND_CONV = 2 };

// Option bits of rmi_set_error_condition.
enum : int { RMI_OPT_INTERNAL_IN_LIBRARY = 1, RMI_OPT_WARNING = 2 };

// Maps a pool or conversion status to an error id and message number in place.
void rmi_get_api_error_info(int kind, int* error_id, int* msg_num);

// Reports an error as the disposition says; the inserts follow the default
// text of the message.  Returns the error id for the caller to return.
int rmi_set_error_condition(int kind, rmi_error_disposition* disp, int options, const char* file,
                            const char* version, int line, const char* ffdc_id, int error_id,
                            int msg_num, ...);

// The same for the two most common shapes.
#define RMI_ERROR(disp, id, ...)                                                              \
    rmi_set_error_condition(RMI_KIND_ID, (disp), 0, __FILE__, rmi_version_text, __LINE__, "", \
                            (id), rmi_msg_num_of(id), ##__VA_ARGS__)
#define RMI_INTERNAL(disp)                                                                    \
    rmi_set_error_condition(RMI_KIND_ID, (disp), 0, __FILE__, rmi_version_text, __LINE__, "", \
                            RMI_EINTERNAL, 28)
// A failed system call: its name, the error number and an empty text.
#define RMI_SYSCALL(disp, call, err)                                                          \
    rmi_set_error_condition(RMI_KIND_ID, (disp), 0, __FILE__, rmi_version_text, __LINE__, "", \
                            RMI_ESYSCALL, 39, (call), (int)(err), "")

// Hands an asynchronous error to the resource manager's AsyncError method
// through the scheduler; the error object goes with it.
void rmi_deliver_async_error(rm_async_error_level_t level, int error_id, cu_error_t* error);

// ---- trace -------------------------------------------------------------
#define RMI_TRACE_COMPONENT "_RMA"
enum rmi_trace_category : int {
    RMI_TR_ERRORS = 0,
    RMI_TR_INFO = 1,
    RMI_TR_API = 2,
    RMI_TR_THREAD = 3,
    RMI_TR_METHOD = 4,
    RMI_TR_OBJECT = 5,
    RMI_TR_PROTOCOL = 6,
    RMI_TR_WORK = 7,
    RMI_TR_COMMPATH = 8,
};
extern tr_detail_level_t rmi_trace_detail_levels[9];
void rmi_trace_register_component();
// Records the id alone at level 1, the id with up to two values above it.
void rmi_trace_api(uint32_t id, int nvalues = 0, uint64_t v1 = 0, uint64_t v2 = 0);
void rmi_trace_object(uint32_t id, uint32_t value);
// Method-category record `id` with the address of the method called.
void rmi_trace_method(uint32_t id, uintptr_t method);
// Errors-category records of one offending value: the source file (base
// name), the version text, the line and the value.  The packet and cell
// routines reach the trace library only through this routine, so that the
// fuzz target, built without it, can stand in for it.
enum : uint32_t { RMI_TR_REC_NO_MEMORY = 3, RMI_TR_REC_INCONSISTENT = 4 };
void rmi_trace_fault(uint32_t record, const char* file, int line, uint32_t value);
#define RMI_TRACE_INCONSISTENCY(value) \
    rmi_trace_fault(RMI_TR_REC_INCONSISTENT, __FILE__, __LINE__, uint32_t(value))

// ---- one-time initialisation -------------------------------------------
void rmi_build_comm_err_tbl();
// Runs the one-time initialisation (once per process).
void rmi_one_time_init();
// 0, or 0x1000007 reported through `disp` when the one-time initialisation
// failed.
int rmi_init_check(rmi_error_disposition* disp);

// Sets close-on-exec on a descriptor; 0x1000012 ("fcntl") on failure.
int rmi_set_fd_cloexec(int fd, rmi_error_disposition* disp);

#endif
