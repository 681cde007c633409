// Failure records: the start, the stop and every failure an administrator
// must act on, as first-failure data capture records in the system log.
// Each record has a routine of its own with a fixed template identifier,
// event type, message format and layout of binary detail data; the texts
// are the table below and nowhere else.
//
// Detail data: fields appended in a fixed order into 100 bytes; a text
// field of width N is the text cut to N bytes and padded with zeros to N,
// an integer is 4 bytes in the machine's order, and whatever does not fit
// is cut at the buffer's end.  A record that cannot be written is lost
// silently: its callers go on with their own failure handling.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "casd_internal.h"

namespace {

constexpr const char* kResource = CASD_NAME;
constexpr const char* kPackage = "telk.core.sec";

// ---- the records' fixed parts -------------------------------------------------------

struct Record {
    int event;
    uint32_t templ;
    const char* format;
};

const Record kUpIn{FFDC_STATE, 0x532F32BFu, "hostauthd Daemon Started"};
const Record kDnIn{FFDC_STATE, 0xCFFB2385u, "hostauthd Daemon Stopped"};
const Record kTraceEr{FFDC_STATE, 0x79BA186Eu,
                      "hostauthd Daemon was unable to start trace. Trace Settings: QV_TR_TRACE=%s, "
                      "QV_TR_TRACELEVELS=%s, QV_TR_TRACEFILE=%s,QV_TR_SIZE=%s"};
const Record kEnvVarEr{FFDC_STATE, 0xD05219CBu,
                       "hostauthd Daemon trace Environment Variable has incorrect value. Trace "
                       "Settings: QV_TR_TRACE=%s, QV_TR_TRACELEVELS=%s, QV_TR_TRACEFILE=%s,"
                       "QV_TR_SIZE=%s"};
const Record kIntEr{FFDC_ERROR, 0x1492448Du,
                    "hostauthd Daemon Internal Failure, Terminating: Failing routine %s, Failure "
                    "code from routine %d, Caller of failing routine %s"};
const Record kArgIntEr{FFDC_ERROR, 0x9989B3C6u,
                       "hostauthd Daemon Internal Failure, Terminating: Failing routine %s, "
                       "Positional paramter in error %d, Value 0x%x, Caller of failing routine %s"};
const Record kKeyfQcrea{FFDC_ERROR, 0xFAE1DEE9u,
                        "hostauthd Daemon unable to create private key file %s - verify that "
                        "directory exists and has correct permissions"};
const Record kKeyfPcrea{FFDC_ERROR, 0x7A717E8Eu,
                        "hostauthd Daemon unable to create public key file %s - verify that "
                        "directory exists and has correct permissions"};
const Record kKeyfQlck{FFDC_ERROR, 0xDDF09299u,
                       "hostauthd Daemon unable to lock private key file %s - verify that file is "
                       "not locked by system management applications, delete and recreate the "
                       "file ONLY if the problem cannot be identified and cleared."};
const Record kKeyfPlck{FFDC_ERROR, 0x2FF038FFu,
                       "hostauthd Daemon unable to lock public key file %s - verify that file is "
                       "not locked by system management applications, delete and recreate the "
                       "file ONLY if the problem cannot be identified and cleared."};
const Record kKeyfQspc{FFDC_ERROR, 0xCCCBC792u,
                       "hostauthd Daemon cannot create privaate key file %s, no space in file "
                       "system - remove obsolete files or extend the file system space"};
const Record kKeyfPspc{FFDC_ERROR, 0x3ECB6DF4u,
                       "hostauthd Daemon cannot create public key file %s, no space in file system "
                       "- remove obsolete files or extend the file system space"};
const Record kKeyfQdir{FFDC_ERROR, 0x90C248ECu,
                       "hostauthd Daemon unable to create private key file %s because of directory "
                       "access failure - verify existence and permissions on the directory"};
const Record kKeyfPdir{FFDC_ERROR, 0x62C2E28Au,
                       "hostauthd Daemon unable to create public key file %s because of directory "
                       "access failure - verify existence and permissions on the directory"};
const Record kKeyfAcc{FFDC_ERROR, 0x579093BAu,
                      "hostauthd Daemon cannot access key file %s, file may be removed or access "
                      "to file or directory restricted - verify that file exists, recreate file "
                      "if necessary, verify permissions on the file and directory"};
const Record kKeyfStat{FFDC_ERROR, 0xF413F2AAu,
                       "hostauthd Daemon failure, unexpected failure in stat() of file %s (error "
                       "code %d) - The operating system may need additional memory resources"};
// The same template as ERRID_KEYF_ACC_ER: the two share one identifier.
const Record kKeyfCfg{FFDC_ERROR, 0x579093BAu,
                      "hostauthd Daemon Configuration Failure, key file %s not present - recreate "
                      "public and private key files for this system, verify that the file was "
                      "not intentionally removed, monitor the file for removal attempts"};
const Record kThlCreat{FFDC_ERROR, 0xB9331914u,
                       "hostauthd Initialization Failure, cannot created trusted host list file %s "
                       "- verify that the directory exists and has correct permissions"};
const Record kThlAcc{FFDC_ERROR, 0xCCE04164u,
                     "hostauthd Daemon cannot access trusted host list file %s, file may be "
                     "removed or access to file or directory restricted - verify that file "
                     "exists, recreate file if necessary, verify permissions on the file and "
                     "directory"};
const Record kThlSpc{FFDC_ERROR, 0xE1F010C4u,
                     "hostauthd Daemon cannot create trusted host list file %s, no space in file "
                     "system - remove obsolete files or extend the file system space"};
const Record kThlDir{FFDC_ERROR, 0xBDF99FBAu,
                     "hostauthd Daemon unable to create trusted host list file %s because of "
                     "directory access failure - verify existence and permissions on the "
                     "directory"};
const Record kThlKey{FFDC_ERROR, 0x514CF318u,
                     "hostauthd Daemon check of the Trusted Host List %s to ensure that the public "
                     "key for the host name matches the public key in the HBA_PUBKEYFILE %s "
                     "failed. "};
const Record kThlMem{FFDC_ERROR, 0x56A8DBC4u,
                     "hostauthd Daemon Failure, cannot create trusted host list cache - memory "
                     "allocation failure."};
const Record kHidMem{FFDC_ERROR, 0xE7878D86u,
                     "hostauthd Daemon Failure, Unable to create a host identifier in routine %s - "
                     "memory may not be available, retry request at a later time, identify "
                     "processes using large amounts of memory and consider terminating them"};
const Record kI18nMem{FFDC_ERROR, 0x533FE735u,
                      "hostauthd Daemon Failure, unable to construct internationalization control "
                      "information in routine %s - memory may be temporarily unavailable, or the "
                      "process may be using a locale that does not support "
                      "internationalization."};
const Record kCtsEnv{FFDC_ERROR, 0x2655A6ABu,
                     "hostauthd Initialization Failure, incorrect execution environment detected "
                     "by routine %s - cannot find or create socket directory %s, or cannot change "
                     "to working directory %s, or cannot submit to System Resource Controller "
                     "control."};
const Record kCtsDcfg{FFDC_ERROR, 0xC12A41C7u,
                      "hostauthd Demon Initialization Failure, error in configuration file - file "
                      "does not exist, cannot be accessed, or the contents of the file are "
                      "incorrect. Verify that the file:%s exists and the contents are correct."};
const Record kCtsThrdi{FFDC_ERROR, 0x816334E0u,
                       "hostauthd Daemon Initialization Failure, thread initialization failure in "
                       "%s - Contact the cluster software service provider and report this "
                       "failure condition."};
const Record kCtsQue{FFDC_ERROR, 0x3E408659u,
                     "hostauthd Daemon Failure, unable to allocate 0x%x bytes of memory for "
                     "internal queue in routine %s - retry this operation at a later time, "
                     "identify processes using large amounts of memory and consider terminating "
                     "them."};
const Record kCtsThrd{FFDC_ERROR, 0x1397BFCDu,
                      "hostauthd Daemon Initialization Failure, cannot create or detatch from "
                      "thread in %s - %s return code %d. The daemon may be reaching a per-process "
                      "or system thread limit. Reduce thread limits in the hostauthd "
                      "configuration file. Consider reducing thread usage by other processes."};
const Record kGeneric{FFDC_ERROR, 0x82C05000u, "Telk QvSec Daemon Failure - %s"};

// ---- detail fields --------------------------------------------------------------------

void text_field(febuf_t* b, const char* text, size_t width) {
    unsigned char field[CASD_FEBUF_SIZE] = {};
    const size_t n = text != nullptr ? strnlen(text, width) : 0;
    if (n > 0) std::memcpy(field, text, n);
    febuf_assign(field, width, b);
}

void int_field(febuf_t* b, int value) { febuf_assign(&value, sizeof value, b); }

// `text` cut to `width` characters into `out` (width + 1 bytes).
void cut(char* out, const char* text, size_t width) {
    std::snprintf(out, width + 1, "%s", text != nullptr ? text : "");
}

// Every record names the daemon and its package and carries no detail file.
#define FEB_LOG(rec, buffer, ...)                                                                  \
    fc_log_error_1(fid, nullptr, kResource, kPackage, source, version, line, nullptr, (rec).event, \
                   (rec).templ, (buffer).data, static_cast<int>(febuf_len(&(buffer))), nullptr,    \
                   (rec).format, __VA_ARGS__)
#define FEB_LOG0(rec, buffer)                                                                      \
    fc_log_error_1(fid, nullptr, kResource, kPackage, source, version, line, nullptr, (rec).event, \
                   (rec).templ, (buffer).data, static_cast<int>(febuf_len(&(buffer))), nullptr,    \
                   (rec).format)

void file_record(const Record& rec, CASD_FEB_ARGS, const char* file) {
    febuf_t b;
    febuf_init(&b);
    text_field(&b, file, 60);
    FEB_LOG(rec, b, file != nullptr ? file : "");
}

// The four trace variables as the two trace records show them: "NULL" when
// not set, cut to the working buffers' sizes.  The daemon's file variable
// is QV_TR_FILENAME; the record keeps its old label QV_TR_TRACEFILE.
void trace_record(const Record& rec, CASD_FEB_ARGS) {
    struct Var {
        const char* name;
        size_t width, field;
        char value[256];
    } vars[] = {{"QV_TR_TRACE", 7, 8, {}},
                {"QV_TR_TRACELEVELS", 63, 30, {}},
                {"QV_TR_FILENAME", 255, 40, {}},
                {"QV_TR_SIZE", 15, 10, {}}};
    febuf_t b;
    febuf_init(&b);
    for (Var& v : vars) {
        const char* set = std::getenv(v.name);
        cut(v.value, set != nullptr ? set : "NULL", v.width);
        text_field(&b, v.value, v.field);
    }
    FEB_LOG(rec, b, vars[0].value, vars[1].value, vars[2].value, vars[3].value);
}

}  // namespace

void febuf_init(febuf_t* buffer) { std::memset(buffer, 0, sizeof *buffer); }

void febuf_assign(const void* data, size_t length, febuf_t* buffer) {
    const size_t room = CASD_FEBUF_SIZE - buffer->used;
    const size_t n = length < room ? length : room;
    if (n == 0) return;
    std::memcpy(buffer->data + buffer->used, data, n);
    buffer->used += n;
}

size_t febuf_len(const febuf_t* buffer) { return buffer->used; }

void feb_ERRID_CASD_UP_IN(CASD_FEB_ARGS) {
    febuf_t b;
    febuf_init(&b);
    FEB_LOG0(kUpIn, b);
}

void feb_ERRID_CASD_DN_IN(CASD_FEB_ARGS) {
    febuf_t b;
    febuf_init(&b);
    FEB_LOG0(kDnIn, b);
}

void feb_ERRID_CASD_TRACE_ER(CASD_FEB_ARGS) { trace_record(kTraceEr, fid, source, version, line); }

void feb_ERRID_CASD_ENV_VAR_ER(CASD_FEB_ARGS) {
    trace_record(kEnvVarEr, fid, source, version, line);
}

namespace {

// The error object of the calling thread when it is one of the two
// "incorrect parameters" messages of the catalogue, with its inserts.
bool parameter_error(const cu_error_t* e) {
    return e != nullptr && e->cu_msg_cat != nullptr &&
           std::strcmp(e->cu_msg_cat, CAS_CATALOG) == 0 && e->cu_msg_set == CAS_MSG_SET &&
           (e->cu_msg_num == 26 || e->cu_msg_num == 44);
}

const char* insert_text(const cu_error_t* e, unsigned int i) {
    if (i >= e->cu_arg_cnt || e->cu_args[i].cu_arg_type != CU_ERROR_ARG_CHAR_STR) return "";
    return e->cu_args[i].cu_arg_value.cu_arg_char_str;
}

int insert_int(const cu_error_t* e, unsigned int i) {
    if (i >= e->cu_arg_cnt) return 0;
    switch (e->cu_args[i].cu_arg_type) {
        case CU_ERROR_ARG_INT:
            return e->cu_args[i].cu_arg_value.cu_arg_int;
        case CU_ERROR_ARG_LONG:
            return static_cast<int>(e->cu_args[i].cu_arg_value.cu_arg_long);
        case CU_ERROR_ARG_LONG_LONG:
            return static_cast<int>(e->cu_args[i].cu_arg_value.cu_arg_long_long);
        default:
            return 0;
    }
}

void parameter_fields(const char* caller, febuf_t* b, char* routine_out, int* first, int* second) {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);  // a copy: the thread's error stays as it was
    routine_out[0] = '\0';
    *first = 0;
    if (second != nullptr) *second = 0;
    if (parameter_error(e)) {
        cut(routine_out, insert_text(e, 0), 30);
        *first = insert_int(e, 1);
        if (second != nullptr) *second = insert_int(e, 2);
    }
    cu_rel_error_1(e);
    text_field(b, routine_out, 30);
    int_field(b, *first);
    if (second != nullptr) int_field(b, *second);
    text_field(b, caller, 30);
}

}  // namespace

void feb_get_interror_info(const char* caller, febuf_t* buffer, char* routine_out, int* code) {
    parameter_fields(caller, buffer, routine_out, code, nullptr);
}

void feb_get_argerror_info(const char* caller, febuf_t* buffer, char* routine_out, int* position,
                           int* value) {
    parameter_fields(caller, buffer, routine_out, position, value);
}

void feb_ERRID_CASD_INT_ER(CASD_FEB_ARGS, const char* caller) {
    febuf_t b;
    febuf_init(&b);
    char routine[31];
    int code = 0;
    feb_get_interror_info(caller, &b, routine, &code);
    FEB_LOG(kIntEr, b, routine, code, caller != nullptr ? caller : "");
}

void feb_ERRID_CASD_INT_ER_full(CASD_FEB_ARGS, const char* routine, int code, const char* caller) {
    febuf_t b;
    febuf_init(&b);
    text_field(&b, routine, 30);
    int_field(&b, code);
    text_field(&b, caller, 30);
    FEB_LOG(kIntEr, b, routine != nullptr ? routine : "", code, caller != nullptr ? caller : "");
}

void feb_ERRID_ARG_INT_ER(CASD_FEB_ARGS, const char* caller) {
    febuf_t b;
    febuf_init(&b);
    char routine[31];
    int position = 0, value = 0;
    feb_get_argerror_info(caller, &b, routine, &position, &value);
    FEB_LOG(kArgIntEr, b, routine, position, static_cast<unsigned int>(value),
            caller != nullptr ? caller : "");
}

void feb_ERRID_KEYF_QCREA_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kKeyfQcrea, fid, source, version, line, file);
}
void feb_ERRID_KEYF_PCREA_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kKeyfPcrea, fid, source, version, line, file);
}
void feb_ERRID_KEYF_QLCK_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kKeyfQlck, fid, source, version, line, file);
}
void feb_ERRID_KEYF_PLCK_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kKeyfPlck, fid, source, version, line, file);
}
void feb_ERRID_KEYF_QSPC_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kKeyfQspc, fid, source, version, line, file);
}
void feb_ERRID_KEYF_PSPC_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kKeyfPspc, fid, source, version, line, file);
}
void feb_ERRID_KEYF_QDIR_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kKeyfQdir, fid, source, version, line, file);
}
void feb_ERRID_KEYF_PDIR_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kKeyfPdir, fid, source, version, line, file);
}
void feb_ERRID_KEYF_ACC_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kKeyfAcc, fid, source, version, line, file);
}
void feb_ERRID_KEYF_CFG_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kKeyfCfg, fid, source, version, line, file);
}
void feb_ERRID_THL_CREAT_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kThlCreat, fid, source, version, line, file);
}
void feb_ERRID_THL_ACC_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kThlAcc, fid, source, version, line, file);
}
void feb_ERRID_THL_SPC_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kThlSpc, fid, source, version, line, file);
}
void feb_ERRID_THL_DIR_ER(CASD_FEB_ARGS, const char* file) {
    file_record(kThlDir, fid, source, version, line, file);
}

void feb_ERRID_KEYF_STAT_ER(CASD_FEB_ARGS, const char* file, const char* routine, int code) {
    febuf_t b;
    febuf_init(&b);
    text_field(&b, file, 60);
    text_field(&b, routine, 30);
    int_field(&b, code);
    FEB_LOG(kKeyfStat, b, file != nullptr ? file : "", code);
}

void feb_ERRID_THL_KEY_ER(CASD_FEB_ARGS, const char* thl_file, const char* pubkey_file) {
    febuf_t b;
    febuf_init(&b);
    text_field(&b, thl_file, 60);
    text_field(&b, pubkey_file, 40);
    FEB_LOG(kThlKey, b, thl_file != nullptr ? thl_file : "",
            pubkey_file != nullptr ? pubkey_file : "");
}

void feb_ERRID_THL_MEM_ER(CASD_FEB_ARGS) {
    febuf_t b;
    febuf_init(&b);
    FEB_LOG0(kThlMem, b);
}

void feb_ERRID_HID_MEM_ERR(CASD_FEB_ARGS, const char* routine) {
    febuf_t b;
    febuf_init(&b);
    text_field(&b, routine, 60);
    FEB_LOG(kHidMem, b, routine != nullptr ? routine : "");
}

void feb_ERRID_I18N_MEM_ERR(CASD_FEB_ARGS, const char* routine) {
    febuf_t b;
    febuf_init(&b);
    text_field(&b, routine, 30);
    FEB_LOG(kI18nMem, b, routine != nullptr ? routine : "");
}

void feb_ERRID_CTS_ENV_ER(CASD_FEB_ARGS, const char* routine, const char* socket_dir,
                          const char* work_dir) {
    febuf_t b;
    febuf_init(&b);
    text_field(&b, routine, 30);
    text_field(&b, socket_dir, 30);
    text_field(&b, work_dir, 30);
    FEB_LOG(kCtsEnv, b, routine != nullptr ? routine : "", socket_dir != nullptr ? socket_dir : "",
            work_dir != nullptr ? work_dir : "");
}

void feb_ERRID_CTS_DCFG_ER(CASD_FEB_ARGS) {
    const char* file = casd__cfg_file_name();
    struct stat st;
    if (file == nullptr || stat(file, &st) != 0) file = "NULL";
    febuf_t b;
    febuf_init(&b);
    text_field(&b, file, 60);
    FEB_LOG(kCtsDcfg, b, file);
}

void feb_ERRID_CTS_THRDI_ER(CASD_FEB_ARGS, const char* call, const char* object_type,
                            const void* object, size_t size) {
    febuf_t b;
    febuf_init(&b);
    text_field(&b, call, 25);
    text_field(&b, object_type, 25);
    if (object != nullptr) febuf_assign(object, size < 44 ? size : 44, &b);
    FEB_LOG(kCtsThrdi, b, call != nullptr ? call : "");
}

void feb_ERRID_CTS_QUE_ER(CASD_FEB_ARGS, const char* routine, size_t size) {
    febuf_t b;
    febuf_init(&b);
    text_field(&b, routine, 30);
    const unsigned int bytes = static_cast<unsigned int>(size);
    febuf_assign(&bytes, sizeof bytes, &b);
    FEB_LOG(kCtsQue, b, bytes, routine != nullptr ? routine : "");
}

void feb_ERRID_CTS_THRD_ER(CASD_FEB_ARGS, const char* call, int code, const char* routine) {
    febuf_t b;
    febuf_init(&b);
    text_field(&b, call, 30);
    int_field(&b, code);
    text_field(&b, routine, 30);
    FEB_LOG(kCtsThrd, b, routine != nullptr ? routine : "", call != nullptr ? call : "", code);
}

void cas__log_failure(fc_eid_t* fid, const char* assoc_fid, const char* source, int line,
                      const char* version, const char* format, ...) {
    char text[CASD_FEBUF_SIZE];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    text[strcspn(text, "\n")] = '\0';
    febuf_t b;
    febuf_init(&b);
    febuf_assign(text, std::strlen(text), &b);
    fc_eid_t fresh = {};
    fc_log_error_1(&fresh, assoc_fid, kResource, kPackage, source, version, line, nullptr,
                   kGeneric.event, kGeneric.templ, b.data, static_cast<int>(febuf_len(&b)), nullptr,
                   kGeneric.format, text);
    if (fid != nullptr && fresh[0] != '\0') std::memcpy(*fid, fresh, sizeof fresh);
}
