// The frame tools' debug log (framedebug's "framedebug.log", framefaultd's
// "/var/vyt/log/framefaultd.log"): each line begins with the source file's
// name, " - ", the line number and ": "; the file is emptied when a line
// would make its count exceed 999.  One log per process, shared by the
// client and the program.
#pragma once

#include <cstdio>

// Opens the log for writing, emptying it; "/dev/null" when it cannot be
// opened or when the name is not a regular file of one link (a symbolic
// link, a FIFO, a device, a second name of another file), which is left
// as it is.  Until it is opened, lines go nowhere.
void dbg_open(const char* path);
void dbg_close();

// One line: "<file> - <line>: <text>", a line end added unless the text
// ends with one.
void dbg_line(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The debug line of the calling source line.
#define DBG(...) dbg_line(dbg_basename(__FILE__), __LINE__, __VA_ARGS__)

constexpr const char* dbg_basename(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

inline constexpr int DBG_MAX_LINES = 999;
