#include "ext_trace.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

#include "ext_texts.h"

Traceit ExtTR_svc;
char host_name_svc[256] = {};

namespace {
// The text of the trace being made; the server's thread alone uses it.
char trace_msg[256];
}  // namespace

void ext_trace(const char* func, const char* src, unsigned line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(trace_msg, sizeof trace_msg, fmt, ap);
    va_end(ap);
    timeval now{};
    ::gettimeofday(&now, nullptr);
    uint64_t tod = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_usec);
    ExtTR_svc.Trace(TRACE_NOTIFY, 1, func, loc_id_t{}, 0, ext_text::APPL, src, ext_text::VERSION,
                    line, host_name_svc, tod, now, 0, 0, nullptr, "%s", trace_msg);
}
