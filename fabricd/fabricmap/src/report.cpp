#include "report.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "fabricmap/initlog.h"
#include "fabricmap_texts.h"
#include "jotter/traceit.h"
#include "qv/table_hold.h"

// The library's trace client and the host name of its records.  The client
// is one connection shared by every thread that reports, so its calls are
// serialised.
Traceit tr_db;
char db_hostname[255] = "";

namespace fabricmap {
namespace {

std::mutex trace_lock;
std::once_flag host_once;

}  // namespace

const char* hostname() {
    std::call_once(host_once, [] {
        if (::gethostname(db_hostname, sizeof db_hostname) != 0) db_hostname[0] = '\0';
        db_hostname[sizeof db_hostname - 1] = '\0';
    });
    return db_hostname;
}

void report(const ReportFrom& from, loc_id_t loc, unsigned int port, int log_times, const char* fmt,
            va_list ap) {
    char text[256];
    std::vsnprintf(text, sizeof text, fmt, ap);
    timeval tv;
    ::gettimeofday(&tv, nullptr);
    for (int i = 0; i < log_times; ++i) traceit(text);
    // The record goes once the thread holds none of the tables' locks.
    qv::TableHold::after([from, loc, port, tv, line = std::string(text)] {
        const char* host = hostname();
        std::lock_guard<std::mutex> g(trace_lock);
        tr_db.Trace(from.level, 1, fm_text::ENTITY, loc, static_cast<unsigned char>(port & 0xFF),
                    fm_text::APPL, from.file, from.version, static_cast<unsigned>(from.line), host,
                    0, tv, 0, 0, nullptr, "%s", line.c_str());
    });
}

}  // namespace fabricmap
