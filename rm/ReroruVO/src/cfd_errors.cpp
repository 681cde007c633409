// The trace component and the error helpers of the configuration resource
// manager.
#include "cfd_errors.h"

#include <nl_types.h>
#include <stdarg.h>
#include <sys/time.h>

#include <cstring>

#include "cfd_messages.h"
#include "gscl/GSUtil.h"
#include "telk_base/CException.h"

// Packages, throws, traces and logs the daemon's errors around one shared trace component, pTrace,
// which stays null until it is set elsewhere. pkg_error and the message form of CFDException take
// their texts from the catalogue and cfdMessageText; the former returns an error object, the
// latter throws. The helpers that record directly test pTrace first, so they may be called before
// tracing exists. The two log functions write to the system log and do not touch the trace.
telk_base::CTraceComponent* pTrace = nullptr;

namespace {

// newComponent is told the count 2 separately, so a new row here needs that number raised too.
tr_category_description_t kCategories[] = {
    {kCfdErrors, "Errors", 1, 0},
    {kCfdInfo, "Info", 1, 0},
};

void traceError(const char* where, int line, const char* file, cu_error_t* error) {
    if (pTrace != nullptr && error != nullptr)
        pTrace->recordError(kCfdErrors, 1, kTrcError, where, static_cast<unsigned>(line), file,
                            &error);
}

}  // namespace

telk_base::CTraceComponent* cfdNewTraceComponent() {
    return telk_base::CTraceManager::newComponent("_CFD", kCategories, 2);
}

cu_error_t* pkg_error(int errorId, int messageNumber, const char* where, int line, const char* file,
                      const char* ffdcId, ...) {
    va_list ap;
    va_start(ap, ffdcId);
    cu_error_t* error = nullptr;
    cu_vpkg_error_1(&error, errorId, ffdcId, kCfdCatalogue, kCfdSet, messageNumber,
                    cfdMessageText(messageNumber), ap);
    va_end(ap);
    traceError(where, line, file, error);
    return error;
}

void CFDException(const char* where, int line, const char* file, int errorId, int messageNumber,
                  ...) {
    va_list ap;
    va_start(ap, messageNumber);
    telk_base::CErrorException e(where, static_cast<unsigned>(line), file, pTrace, kTrcError,
                                 kCfdErrors, 1, errorId, nullptr, kCfdCatalogue, kCfdSet,
                                 messageNumber, cfdMessageText(messageNumber), ap);
    // va_end has to run in this function before the throw leaves it, which is why the exception is
    // built as a local first.
    va_end(ap);
    throw e;
}

void CFDException(const char* where, int line, const char* file, cu_error_t* error) {
    traceError(where, line, file, error);
    // No trace component is handed over here, since traceError has just recorded the error.
    throw telk_base::CErrorException(where, error, static_cast<unsigned>(line), file, nullptr,
                                     kTrcError, kCfdErrors, 1);
}

void log_error(int index, const char* file, int line, const char* version, int eventType,
               const void* detail, int detailLength, const char* detailFile) {
    if (index < 0 || index >= kCfdSyslogRecords) return;
    const fc_err_tbl_t& row = fc_errtbl_ReroruVO[index];
    nl_catd catd = catopen(kCfdCatalogue, NL_CAT_LOCALE);
    char text[946] = {};
    // When the catalogue cannot be opened, a null descriptor is passed in place of catopen's -1,
    // and catclose is skipped below.
    fc_mk_syslog_msg_1(&row, detail, detailLength, text, sizeof text,
                       catd == reinterpret_cast<nl_catd>(-1) ? nullptr : catd);
    fc_eid_t id = {};
    // The text goes through "%s", so percent signs within it are not read as conversions.
    fc_log_error_1(&id, nullptr, "ReroruVO", "Telk", file, version, line, nullptr, eventType,
                   row.error_id, detailLength > 0 ? detail : nullptr,
                   detailLength > 0 ? detailLength : 0, detailFile, "%s", text);
    if (catd != reinterpret_cast<nl_catd>(-1)) catclose(catd);
}

void log_text(const char* file, int line, int eventType, const char* text) {
    if (text == nullptr || text[0] == '\0') return;
    fc_eid_t id = {};
    // The detail length counts the terminating null: "abc" is logged with 4 bytes.
    fc_log_error_1(&id, nullptr, "ReroruVO", "Telk", file, kCfdVersion, line, nullptr, eventType, 0,
                   text, static_cast<int>(std::strlen(text)) + 1, nullptr, "%s", text);
}

void getCurrentTime(struct timespec* now) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    now->tv_sec = tv.tv_sec;
    // Microseconds become nanoseconds: 250000 gives 250000000.
    now->tv_nsec = tv.tv_usec * 1000;
}

void traceGroupRc(const char* what, int rc) {
    if (pTrace == nullptr) return;
    pTrace->recordString(kCfdInfo, 1, kTrcGroupRc, 2, what,
                         telk_gscl::gscl_rc_name(static_cast<du_di_rc_t>(rc)));
}
