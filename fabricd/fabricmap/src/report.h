// The library's report of a miss: the text to the initialisation log through
// traceit, then one trace record through the library's trace client.
#pragma once

#include <cstdarg>

#include "qv/locid.h"

namespace fabricmap {

struct ReportFrom {
    unsigned int level;   // trace detail level
    const char* version;  // the unit's version text
    const char* file;     // the unit's source name
    int line;
};

// Formats into a buffer of the call (at most 255 characters kept), so that
// reports of different threads never share a buffer.  `log_times` is how
// many times the text goes to the log before the record (the endpoint map
// writes some texts once more after it).
void report(const ReportFrom& from, loc_id_t loc, unsigned int port, int log_times, const char* fmt,
            va_list ap);

// The host name put into every record, NUL-terminated.
const char* hostname();

}  // namespace fabricmap
