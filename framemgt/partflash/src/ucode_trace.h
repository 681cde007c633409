// One trace record of the frame microcode classes: application
// "Frame_Ucode", the frame's MTMS as entity, the source file and line.
#pragma once

#include <cstdint>

void ucode_trace(unsigned level, const char* file, unsigned line, const void* data,
                 unsigned data_len, const char* fmt, ...) __attribute__((format(printf, 6, 7)));

#define UC_TRACE(level, ...) ucode_trace(level, __FILE__, __LINE__, nullptr, 0, __VA_ARGS__)
#define UC_TRACE_DATA(level, data, len, ...) \
    ucode_trace(level, __FILE__, __LINE__, data, len, __VA_ARGS__)
