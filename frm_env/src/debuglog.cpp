#include "frmclient/debuglog.h"

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

FILE* g_log = nullptr;
std::string g_path;
int g_lines = 0;

void reopen() {
    if (g_log != nullptr) fclose(g_log);
    g_log = fopen(g_path.c_str(), "we");
    if (g_log == nullptr) g_log = fopen("/dev/null", "we");
    g_lines = 0;
}

}  // namespace

void dbg_open(const char* path) {
    g_path = path;
    reopen();
}

void dbg_close() {
    if (g_log != nullptr) fclose(g_log);
    g_log = nullptr;
}

void dbg_line(const char* file, int line, const char* format, ...) {
    if (g_log == nullptr) return;
    // A line that would make the count exceed the limit starts the file afresh.
    if (g_lines >= DBG_MAX_LINES) reopen();
    if (g_log == nullptr) return;
    char text[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    const size_t n = strlen(text);
    fprintf(g_log, "%s - %d: %s%s", file, line, text, n > 0 && text[n - 1] == '\n' ? "" : "\n");
    fflush(g_log);
    ++g_lines;
}
