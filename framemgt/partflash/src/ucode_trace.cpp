#include "ucode_trace.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "frameucode/frame_trace.h"
#include "frameucode/ucode_globals.h"
#include "ucode_texts.h"

namespace {

void vtrace(const char* appl, const char* version, const char* entity, const char* file,
            unsigned line, unsigned level, unsigned char type, const void* data, unsigned data_len,
            const char* fmt, va_list ap) {
    char msg[256];
    vsnprintf(msg, sizeof msg, fmt, ap);
    timeval now{};
    gettimeofday(&now, nullptr);
    const bool with_data = data != nullptr && data_len != 0;
    trace.Trace(level, type, entity, loc_id_t{}, 0, appl, file, version, line,
                current_hostname.c_str(), static_cast<uint64_t>(now.tv_sec), now, 0,
                with_data ? data_len : 0, static_cast<const char*>(data), "%s", msg);
}

}  // namespace

void frame_trace(const char* appl, const char* version, const char* entity, const char* file,
                 unsigned line, unsigned level, unsigned char type, const void* data,
                 unsigned data_len, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vtrace(appl, version, entity, file, line, level, type, data, data_len, fmt, ap);
    va_end(ap);
}

const char* source_name(const char* path) {
    const char* base = std::strrchr(path, '/');
    return base != nullptr ? base + 1 : path;
}

void ucode_trace(unsigned level, const char* file, unsigned line, const void* data,
                 unsigned data_len, const char* fmt, ...) {
    const char* base = source_name(file);
    const bool with_data = data != nullptr && data_len != 0;
    va_list ap;
    va_start(ap, fmt);
    vtrace(uctext::kAppl, uctext::kVersion, trace_mtms.c_str(), base, line, level,
           with_data ? 3 : 1, data, data_len, fmt, ap);
    va_end(ap);
}
