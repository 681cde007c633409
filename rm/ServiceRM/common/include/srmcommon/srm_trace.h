/*
 * The trace lines and error packaging shared by the service resource
 * manager and the partition-command manager: each daemon names its trace
 * component, message catalogue (set 1, with the default texts by number)
 * and debug flag once, before any thread of its own starts; every helper
 * then reads that setting without a lock.
 *
 * A line is formatted into one text of at most 2048 bytes (prefix
 * included; a longer text is cut) and recorded as one formatted-string
 * record of the component with trace id -1, the text passed as data.
 */
#ifndef SRMCOMMON_SRM_TRACE_H
#define SRMCOMMON_SRM_TRACE_H

#include <stdarg.h>
#include <stdint.h>

#include "nodeutil/cu_error.h"
#include "nodeutil/qv_value.h"
#include "telk_base/CTraceComponent.h"

namespace srm {

inline constexpr unsigned int kTraceLineMax = 2048;
inline constexpr unsigned int kTraceErrors = 0; /* category "Errors" */
inline constexpr unsigned int kTraceInfo = 1;   /* category "Info" */

struct CommonSetup {
    const char* component;             /* the trace component, e.g. "_SED" */
    telk_base::CTraceComponent* trace; /* its registered component; null: no id records */
    const int* debugFlag;              /* non-zero turns the debug lines on */
    const char* catalogue;             /* e.g. "Zyb.ServiceRM.cat" */
    const char* const* messages;       /* default texts of set 1 by number */
    unsigned int messageCount;         /* numbers 1 .. count-1 are valid */
    const char* badIdText;             /* the text of any other number */
    const char* sourceName;            /* source named in pkg_error's error records */
};

/* Replaces the setting (the caller keeps the texts alive). */
void setCommonSetup(const CommonSetup& setup);
const CommonSetup& commonSetup();

/* The default text of message `number` of the catalogue, the bad-id text
 * for 0 and every number outside the table. */
const char* messageText(int number);

/* The formatted line with its prefix, cut at kTraceLineMax - 1 bytes. */
void formatLine(char* buffer, const char* prefix, const char* format, va_list args);

}  // namespace srm

void __VTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void __VDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void __VWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void __VError(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* "\tErrMessage=%s\n" with the calling thread's current error's message;
 * the thread's error is released afterwards. */
void __SystemMessage();
/* An id-only record when `level` is at most the category's current level. */
void __TRACE_ID(unsigned int category, unsigned int level, uint32_t traceId);
/* "\tRsrcHandle=<%x %x %x %x>" (the four words after the header) as a
 * debug line; nothing for a null handle. */
void PrintRHandle(const qv_resource_handle_t* handle);

/* A new error object of the catalogue, set 1, message `number` with its
 * default text (the bad-id text outside the table) and the inserts; with a
 * non-zero "Errors" level an error record is written too.  The caller
 * releases it (cu_rel_error_1). */
cu_error_t* pkg_error(int errorId, int number, const char* function, const char* ffdcId, ...);
/* The same for a common error of the resource manager API (0x10000 ..
 * 0x1003e): catalogue, set, number and text from rm_get_common_error. */
cu_error_t* pkg_common_error(int errorId, const char* function, const char* ffdcId, ...);

#endif /* SRMCOMMON_SRM_TRACE_H */
