#include "frmclient/debuglog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

FILE* g_log = nullptr;
std::string g_path;
bool g_follow = true;
int g_lines = 0;

FILE* open_log() {
    const int fd =
        open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (g_follow ? 0 : O_NOFOLLOW),
             0644);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) close(fd);
    return f;
}

void reopen() {
    if (g_log != nullptr) fclose(g_log);
    g_log = open_log();
    if (g_log == nullptr) g_log = fopen("/dev/null", "we");
    g_lines = 0;
}

}  // namespace

void dbg_open(const char* path, bool follow_links) {
    g_path = path;
    g_follow = follow_links;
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
