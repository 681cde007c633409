// The library's own trace file, shared by the controller, the watcher, the
// library and the audit lines of object changes.  The settings travel in the
// environment so that the controller's helper processes inherit them.
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "srcint.h"

namespace {

// An empty name means that tracing is off.
char g_file[200] = "";
int g_maxlines = 5000;
int g_lines = 0;
char g_header[31] = "";
bool g_env_read = false;

}  // namespace

extern "C" {

// Null turns tracing off. Clearing g_env_read makes the next src_trace read both settings from the
// environment again.
void set_src_trace_file(const char* path) {
    setenv("SRC_TRACE_FILE", path ? path : "", 1);
    srcint::copy_field(g_file, sizeof g_file, path ? path : "");
    g_env_read = false;
}

int set_src_trace_loglines(int lines) {
    char v[16];
    std::snprintf(v, sizeof v, "%d", lines);
    setenv("SRC_TRACE_MAXLINES", v, 1);
    // A smaller value goes into the environment but not into force: 50 after the default still
    // returns 5000.
    if (lines >= 100) g_maxlines = lines;
    return g_maxlines;
}

void set_src_trace_header(const char* text) {
    srcint::copy_field(g_header, sizeof g_header, text ? text : "");
}

void rename_tracefile_to_backup(void) {
    if (g_file[0] == '\0') return;
    std::string bak = std::string(g_file) + ".bak";
    // link does not replace an existing name, so an old backup makes it fail and is removed before
    // the second try.
    if (link(g_file, bak.c_str()) != 0) {
        unlink(bak.c_str());
        link(g_file, bak.c_str());
    }
    unlink(g_file);
}

void src_trace(const char* fmt, ...) {
    if (!g_env_read) {
        g_env_read = true;
        if (const char* m = getenv("SRC_TRACE_MAXLINES")) set_src_trace_loglines(atoi(m));
        if (const char* f = getenv("SRC_TRACE_FILE")) {
            set_src_trace_file(f);
            // set_src_trace_file has just cleared the flag; without this, each call would read the
            // environment again.
            g_env_read = true;
        }
    }
    if (g_file[0] == '\0') return;
    // g_lines counts this process's calls since the last rename, not the lines already in the
    // file.
    if (g_maxlines > 0 && g_lines >= g_maxlines) {
        rename_tracefile_to_backup();
        g_lines = 0;
    }
    // Opened and closed for each entry, so writing follows a rename at once.
    FILE* f = std::fopen(g_file, "a");
    if (f == nullptr) return;
    ++g_lines;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    gmtime_r(&tv.tv_sec, &tm);
    std::fprintf(f, "%02d:%02d:%02d.%03d [%s]: ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                 (int)(tv.tv_usec / 1000), g_header);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fflush(f);
    std::fclose(f);
}

}  // extern "C"
