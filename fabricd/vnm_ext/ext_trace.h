// The external server's trace client and its one trace operation.
#pragma once

#include "jotter/traceit.h"

extern Traceit ExtTR_svc;
extern char host_name_svc[256];

// One trace record at level TRACE_NOTIFY, named by the function, the source
// unit and the line; the text is formatted into 256 characters.
void ext_trace(const char* func, const char* src, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define EXT_TRACE(src, ...) ext_trace(__func__, src, __LINE__, __VA_ARGS__)
