#include "ucode_trace.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "frameucode/ucode_globals.h"
#include "ucode_texts.h"

void ucode_trace(unsigned level, const char* file, unsigned line, const void* data,
                 unsigned data_len, const char* fmt, ...) {
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // The file's own name, not the build's path to it.
    const char* base = std::strrchr(file, '/');
    base = base != nullptr ? base + 1 : file;
    timeval now{};
    gettimeofday(&now, nullptr);
    const bool with_data = data != nullptr && data_len != 0;
    trace.Trace(level, with_data ? 3 : 1, trace_mtms.c_str(), loc_id_t{}, 0, uctext::kAppl, base,
                uctext::kVersion, line, current_hostname.c_str(), static_cast<uint64_t>(now.tv_sec),
                now, 0, with_data ? data_len : 0, static_cast<const char*>(data), "%s", msg);
}
