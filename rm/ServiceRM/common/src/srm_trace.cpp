// The trace helpers and the error packaging of the service daemons.
#include "srmcommon/srm_trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "mgrlink/rm_api.h"
#include "ringlog/ringlog.h"

namespace srm {

namespace {

const int kNoDebug = 0;
const char* const kNoMessages[] = {"Reserved: DO NOT USE!"};

CommonSetup g_setup = {"____", nullptr, &kNoDebug, "", kNoMessages, 1, "", ""};

// Formatted-string records carry the id with every bit set.
constexpr uint32_t kLineId = 0xFFFFFFFFu;
// The id of the error records of pkg_error and pkg_common_error.
constexpr uint32_t kErrorRecordId = 17;

void record(const char* text) { tr_record_fmt_string_1(g_setup.component, kLineId, "%s", text); }

void line(const char* prefix, const char* format, va_list args) {
    char buffer[kTraceLineMax];
    formatLine(buffer, prefix, format, args);
    record(buffer);
}

void errorRecord(const char* function, int lineNumber, cu_error_t* error) {
    if (g_setup.trace == nullptr || error == nullptr) return;
    if (g_setup.trace->getDetailLevel(kTraceErrors) == 0) return;
    tr_record_error_1(g_setup.component, kErrorRecordId, function ? function : "",
                      static_cast<unsigned>(lineNumber), g_setup.sourceName, &error);
}

}  // namespace

void setCommonSetup(const CommonSetup& setup) { g_setup = setup; }
const CommonSetup& commonSetup() { return g_setup; }

const char* messageText(int number) {
    if (number <= 0 || static_cast<unsigned>(number) >= g_setup.messageCount)
        return g_setup.badIdText;
    return g_setup.messages[number];
}

void formatLine(char* buffer, const char* prefix, const char* format, va_list args) {
    size_t used = strlen(prefix);
    if (used >= kTraceLineMax) used = kTraceLineMax - 1;
    memcpy(buffer, prefix, used);
    buffer[used] = '\0';
    // vsnprintf cuts at the buffer's end and always terminates it.
    vsnprintf(buffer + used, kTraceLineMax - used, format, args);
}

}  // namespace srm

void __VTrace(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    srm::line("TRC_: ", format, ap);
    va_end(ap);
}

void __VDebug(const char* format, ...) {
    if (srm::g_setup.debugFlag == nullptr || *srm::g_setup.debugFlag == 0) return;
    va_list ap;
    va_start(ap, format);
    srm::line("_DBG:\t", format, ap);
    va_end(ap);
}

void __VWarning(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    srm::line("WARNING: ", format, ap);
    va_end(ap);
}

void __VError(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    srm::line("ERROR: ", format, ap);
    va_end(ap);
    __SystemMessage();
}

void __SystemMessage() {
    cu_error_t* error = nullptr;
    if (cu_get_error_1(&error) != 0 || error == nullptr) return;
    char* text = nullptr;
    if (cu_get_errmsg_1(error, &text) == 0 && text != nullptr) {
        __VTrace("\tErrMessage=%s\n", text);
        cu_rel_errmsg_1(text);
    }
    cu_rel_error_1(error);
    cu_set_no_error_1();
}

void __TRACE_ID(unsigned int category, unsigned int level, uint32_t traceId) {
    if (srm::g_setup.trace != nullptr) srm::g_setup.trace->recordId(category, level, traceId);
}

void PrintRHandle(const qv_resource_handle_t* handle) {
    if (handle == nullptr) return;
    __VDebug("\tRsrcHandle=<%x %x %x %x>", handle->id.id1, handle->id.id2, handle->id.id3,
             handle->id.id4);
}

cu_error_t* pkg_error(int errorId, int number, const char* function, const char* ffdcId, ...) {
    cu_error_t* error = nullptr;
    va_list ap;
    va_start(ap, ffdcId);
    cu_vpkg_error_1(&error, errorId, ffdcId, srm::g_setup.catalogue, 1, number,
                    srm::messageText(number), ap);
    va_end(ap);
    srm::errorRecord(function, __LINE__, error);
    return error;
}

cu_error_t* pkg_common_error(int errorId, const char* function, const char* ffdcId, ...) {
    const rm_common_error_t* e = rm_get_common_error(errorId);
    cu_error_t* error = nullptr;
    va_list ap;
    va_start(ap, ffdcId);
    if (e != nullptr)
        cu_vpkg_error_1(&error, errorId, ffdcId, e->rm_msg_cat, e->rm_msg_set, e->rm_msg_num,
                        e->rm_msg_default, ap);
    va_end(ap);
    srm::errorRecord(function, __LINE__, error);
    return error;
}
