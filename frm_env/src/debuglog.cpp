#include "frmclient/debuglog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

FILE* g_log = nullptr;
std::string g_path;
int g_lines = 0;

// The log is a daemon's file in a directory others may share: a link at its
// name is not followed (its target would be emptied and written), a FIFO
// does not hold the program up waiting for a reader, and only a regular
// file with no other name is emptied, after it has been checked.
FILE* open_log() {
    const int fd =
        open(g_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ftruncate(fd, 0) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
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
