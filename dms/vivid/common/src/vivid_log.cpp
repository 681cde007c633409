#include "vivid/vivid_log.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "mgrlink/rm_api.h"
#include "ringlog/ringlog.h"
#include "vivid/vivid_messages.h"

namespace vivid {

telk_base::CTraceComponent* pTrace = nullptr;
qv_clog_ptr clogHandle = nullptr;

namespace {

constexpr const char* kComponent = "_DMD";
constexpr const char* kPackage = "dyx.server";
constexpr int kInformational = 4;
constexpr unsigned int kTrErrorEntry = 0xFFFFFFFFu;
constexpr unsigned int kTrDropped = 1;
constexpr unsigned int kTrText = 2;

// Opening the handle and every record through it: the handle has one
// session slot, so records pass to the library one at a time.
std::mutex auditLock;
std::atomic<unsigned long> written{0}, dropped{0};

int openLocked() {
    if (clogHandle) return CLOG_SUCCESS;
    const int rc = clog_init(&clogHandle, kComponent, kPackage, kCatalogue, kMessageSet);
    if (rc != CLOG_SUCCESS && clogHandle) {
        clog_fini(clogHandle);
        clogHandle = nullptr;
    }
    return rc;
}

void traceError(const char* file, int line, const char* functionName, cu_error_t* error) {
    if (pTrace)
        pTrace->recordError(kTrErrors, 1, kTrErrorEntry, functionName ? functionName : "",
                            unsigned(line), file, &error);
}

void record(const char* file, int line, int number, const char* text, va_list inserts) {
    std::lock_guard<std::mutex> hold(auditLock);
    int rc = openLocked();
    if (rc == CLOG_SUCCESS)
        rc = clog_rec_v(clogHandle, file, line, "%I", kInformational, number, text, inserts);
    if (rc == CLOG_SUCCESS) {
        ++written;
        return;
    }
    ++dropped;
    if (pTrace && pTrace->getDetailLevel(kTrErrors) >= 1) {
        char note[160];
        std::snprintf(note, sizeof note, "audit record %d dropped: %d", number, rc);
        pTrace->recordString(kTrErrors, 1, kTrDropped, note);
    }
}

void recordf(const char* file, int line, int number, const char* text, ...) {
    va_list inserts;
    va_start(inserts, text);
    record(file, line, number, text, inserts);
    va_end(inserts);
}

void logFunctionError(const char* file, int line, const char* functionName,
                      const cu_error_t* error) {
    if (!error) return;
    char* text = nullptr;
    if (cu_get_errmsg_1(error, &text) != 0 || !text) return;
    if (*text)
        recordf(file, line, kMsgFunctionError, messageText(kMsgFunctionError),
                functionName ? functionName : "", text);
    cu_rel_errmsg_1(text);
}

}  // namespace

telk_base::CTraceComponent* initTrace() {
    static tr_category_description_t categories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
    if (!pTrace) pTrace = telk_base::CTraceManager::newComponent(kComponent, categories, 2);
    return pTrace;
}

int openAuditLog() {
    std::lock_guard<std::mutex> hold(auditLock);
    return openLocked();
}

void closeAuditLog() {
    std::lock_guard<std::mutex> hold(auditLock);
    if (clogHandle) clog_fini(clogHandle);
    clogHandle = nullptr;
}

cu_error_t* pkg_error_at(const char* file, int line, int errorId, int messageNumber,
                         const char* functionName, const char* ffdcId, ...) {
    const char* text = messageText(messageNumber);
    cu_error_t* error = nullptr;
    va_list inserts;
    va_start(inserts, ffdcId);
    cu_vpkg_error_1(&error, errorId, ffdcId, kCatalogue, kMessageSet, messageNumber, text, inserts);
    va_end(inserts);
    traceError(file, line, functionName, error);
    va_start(inserts, ffdcId);
    record(file, line, messageNumber, text, inserts);
    va_end(inserts);
    return error;
}

cu_error_t* pkg_common_error_at(const char* file, int line, int errorId, const char* functionName,
                                const char* ffdcId, ...) {
    const rm_common_error_t* common = rm_get_common_error(errorId);
    cu_error_t* error = nullptr;
    va_list inserts;
    va_start(inserts, ffdcId);
    if (common)
        cu_vpkg_error_1(&error, errorId, ffdcId, common->rm_msg_cat, common->rm_msg_set,
                        common->rm_msg_num, common->rm_msg_default, inserts);
    else
        cu_vpkg_error_1(&error, errorId, ffdcId, kCatalogue, kMessageSet, 0, cu_badid_VIVID_set,
                        inserts);
    va_end(inserts);
    traceError(file, line, functionName, error);
    logFunctionError(file, line, functionName, error);
    return error;
}

void dmsrmlog_error_at(const char* file, int line, const char* functionName,
                       const cu_error_t* error) {
    logFunctionError(file, line, functionName, error);
}

void dmsrmlog_info_at(const char* file, int line, int messageNumber, ...) {
    va_list inserts;
    va_start(inserts, messageNumber);
    record(file, line, messageNumber, messageText(messageNumber), inserts);
    va_end(inserts);
}

void dmsrminfo_trace(const char* format, ...) {
    if (!pTrace || pTrace->getDetailLevel(kTrInfo) == 0) return;
    va_list args;
    va_start(args, format);
    tr_record_vfmt_string_1(kComponent, kTrText, format, args);
    va_end(args);
}

void getCurrentTime(struct timespec* now) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    now->tv_sec = tv.tv_sec;
    now->tv_nsec = tv.tv_usec * 1000;
}

unsigned long auditRecordsWritten() { return written.load(); }
unsigned long auditRecordsDropped() { return dropped.load(); }

}  // namespace vivid
