/*
 * Errors and logging of the daemon: every error it raises is packaged with
 * its catalogue, recorded in the trace of the component "_DMD" and written
 * as a record to the audit log, whose one handle all threads share.
 */
#ifndef QV_VIVID_LOG_H
#define QV_VIVID_LOG_H

#include <stdarg.h>
#include <time.h>

#include "clog/clog.h"
#include "nodeutil/cu_error.h"
#include "telk_base/CTraceComponent.h"

namespace vivid {

/* The trace component "_DMD" (Errors 0, Info 1); null before initTrace. */
extern telk_base::CTraceComponent* pTrace;
/* The audit-log handle; null until an opening succeeds. */
extern qv_clog_ptr clogHandle;

inline constexpr unsigned int kTrErrors = 0;
inline constexpr unsigned int kTrInfo = 1;

/* Registers "_DMD" with its two categories; null when the trace manager
 * gives none. */
telk_base::CTraceComponent* initTrace();
/* Opens the audit log unless it is open; its result (CLOG_SUCCESS when
 * already open). */
int openAuditLog();
/* Closes the audit log when it is open. */
void closeAuditLog();

/* An error of the daemon's catalogue (the bad-id text outside 1 .. 79);
 * traced and logged; the caller releases it. */
cu_error_t* pkg_error_at(const char* file, int line, int errorId, int messageNumber,
                         const char* functionName, const char* ffdcId, ...);
/* An error of the resource manager API's common table (its catalogue, set,
 * number and text); traced, and logged as message 49 when it has a text. */
cu_error_t* pkg_common_error_at(const char* file, int line, int errorId, const char* functionName,
                                const char* ffdcId, ...);
/* Logs message 49 (function name, the error's text) when error has a text. */
void dmsrmlog_error_at(const char* file, int line, const char* functionName,
                       const cu_error_t* error);
/* Logs message messageNumber with its inserts as an informational record. */
void dmsrmlog_info_at(const char* file, int line, int messageNumber, ...);
/* A formatted Info trace string when Info is on. */
void dmsrminfo_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* The time of day as seconds and nanoseconds (microseconds x 1000). */
void getCurrentTime(struct timespec* now);

/* The records written and dropped so far (for the tests). */
unsigned long auditRecordsWritten();
unsigned long auditRecordsDropped();

}  // namespace vivid

#define pkg_error(...) ::vivid::pkg_error_at(__FILE__, __LINE__, __VA_ARGS__)
#define pkg_common_error(...) ::vivid::pkg_common_error_at(__FILE__, __LINE__, __VA_ARGS__)
#define dmsrmlog_error(fn, err) ::vivid::dmsrmlog_error_at(__FILE__, __LINE__, fn, err)
#define dmsrmlog_info(...) ::vivid::dmsrmlog_info_at(__FILE__, __LINE__, __VA_ARGS__)

#endif
