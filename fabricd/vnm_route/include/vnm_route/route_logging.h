// The route subsystem's trace writer: one line per call into the route log
// "/var/vyt/log/VNM_Route.log" and, when the caller asks for it, one record
// to the console trace daemon; plus the two event-log entries of the route
// side.  Used by the route task's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ice/logfile.h"
#include "qv/locid.h"

class Traceit;

constexpr const char* ROUTE_LOG_PATH = "/var/vyt/log/VNM_Route.log";

// The route log; opens before main unless the program's single-instance
// claim (vnm_claim_before_log) refuses the start.
extern LogFile routeLog;

// Returns once every route log line made so far is in routeLog's file.
// The lines are recorded compactly and formatted and written by a thread
// of the log's own, in large writes of whole lines; they are handed to it
// at the latest with the first line made 100 ms after the oldest held one,
// when the route task is about to wait for its next message, and at exit.
void flushRouteLog();
// routeLog.checkLogSize, in the order of the lines: the file is moved aside
// after the same line as when every line was written at once.
void checkRouteLogSize();

class RouteLogging;
// The route task's writer; null until the route task creates it.
extern RouteLogging* logIt;

// Console trace levels used by the route side.
constexpr unsigned RT_COMMENTS = 4;
constexpr unsigned RT_SOFTWARE_ERR = 64;

class RouteLogging {
  public:
    RouteLogging();
    ~RouteLogging();
    RouteLogging(const RouteLogging&) = delete;
    RouteLogging& operator=(const RouteLogging&) = delete;

    // type 0: route log only; 1: route log and a console record; 2 and 3:
    // the location text after or before the text (in the overloads that
    // take it).  The text is cut to 126 characters.
    // Without arguments the text is written as it is, unformatted.
    void RouteTrace(loc_id_t loc, const char* text, unsigned level, const char* file, int line,
                    int type);
    void RouteTrace(loc_id_t loc, const char* format, unsigned long long a, unsigned level,
                    const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, const char* a, unsigned level,
                    const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, const char* a, const char* b, unsigned level,
                    const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, int a, unsigned long long b, unsigned level,
                    const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, int a, int b, unsigned long long c,
                    unsigned level, const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, int a, int b, int c, int d, unsigned level,
                    const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, int a, int b, int c, int d, int e,
                    unsigned level, const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, int a, int b, int c, int d, int e, int f,
                    unsigned level, const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, int a, int b, int c, int d, int e, int f,
                    int g, unsigned level, const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, int a, int b, int c, int d, int e, int f,
                    int g, int h, unsigned level, const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, const char* a, int b, unsigned level,
                    const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, const char* a, int b, int c, unsigned level,
                    const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, int a, const char* b, unsigned level,
                    const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, int a, const char* b, int c, unsigned level,
                    const char* file, int line, int type);
    void RouteTrace(loc_id_t loc, const char* format, int a, int b, int c, const char* d,
                    unsigned level, const char* file, int line, int type);

    // A microcode event-log entry for a route failure.
    void RouteError(unsigned long long refcode, const unsigned char* text);
    // System event 4061 for a path that stays bad.
    void SysEvent(unsigned short value);

    // Where the location text goes and when the console record is sent.
    enum class Form {
        locAfter,  // type 2 puts it after the text; console only for type 1
        locBoth,   // types 2 and 3; console only for type 1
        noLoc,     // never; console for every type but 0
    };
    // One line, formatted here (printf conventions).
    void write(Form form, loc_id_t loc, unsigned level, const char* file, int line, int type,
               const char* format, ...) __attribute__((format(printf, 8, 9)));

    bool routeLogOn = true;

  private:
    // Whether a line of this form, type and level goes to the console
    // trace too.
    bool sends(Form form, int type, unsigned level) const;
    void emit(Form form, loc_id_t loc, unsigned level, const char* file, int line, int type,
              const char* text, int rc);
    std::unique_ptr<Traceit> tr;
};

// " nwk N plane P type T frame F slot S chip C "
void routeLocText(loc_id_t loc, char* out, size_t size);

// The route side's own lines, written through logIt when it exists:
// (log), (trace N), (loc) and (loc before) in the route model's notation.
#define RT_LOG(loc, ...)                                                                         \
    do {                                                                                         \
        if (logIt != nullptr)                                                                    \
            logIt->write(RouteLogging::Form::locBoth, (loc), RT_COMMENTS, __FILE__, __LINE__, 0, \
                         __VA_ARGS__);                                                           \
    } while (0)
#define RT_TRACE(level, loc, ...)                                                            \
    do {                                                                                     \
        if (logIt != nullptr)                                                                \
            logIt->write(RouteLogging::Form::locBoth, (loc), (level), __FILE__, __LINE__, 1, \
                         __VA_ARGS__);                                                       \
    } while (0)
#define RT_LOC(loc, ...)                                                                         \
    do {                                                                                         \
        if (logIt != nullptr)                                                                    \
            logIt->write(RouteLogging::Form::locBoth, (loc), RT_COMMENTS, __FILE__, __LINE__, 2, \
                         __VA_ARGS__);                                                           \
    } while (0)
#define RT_LOC_BEFORE(loc, ...)                                                                  \
    do {                                                                                         \
        if (logIt != nullptr)                                                                    \
            logIt->write(RouteLogging::Form::locBoth, (loc), RT_COMMENTS, __FILE__, __LINE__, 3, \
                         __VA_ARGS__);                                                           \
    } while (0)
