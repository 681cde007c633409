// The debug trace: a level read from PRM_DBGLVL (or set by PrmTraceOn) and
// four channels (protocol, ICMP, timer, transmission) that PrmStartDebug
// sends to a file.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "prm_internal.h"

extern "C" {

int PrmPrtTime = 0;
int PrmPrtIcmp = 0;
int PrmPrtXmit = 0;
int PrmPrtDbg = 0;
FILE* PrmPrtFile = nullptr;
}

namespace {

// The value -1 means PRM_DBGLVL has not been read yet. level() resolves it on first use, and
// prm_reset_trace_state puts it back so that the next message reads the environment again.
int dbglvl = -1;
char time_buf[30];

int level() {
    if (dbglvl < 0) {
        const char* s = getenv("PRM_DBGLVL");
        // atoi gives 0 for text that does not start with a number, so such a value leaves the
        // trace off just as an unset variable does.
        dbglvl = s != nullptr ? atoi(s) : 0;
        if (dbglvl < 0) dbglvl = 0;
        if (dbglvl > 0) {
            fprintf(stderr, "PRM enables debugging with level=%d.\n", dbglvl);
            fflush(stderr);
        }
    }
    return dbglvl;
}

void with_prefix(FILE* f, const char* fmt, va_list ap) {
    fprintf(f, "%s PRM: ", getNowTimeStr());
    vfprintf(f, fmt, ap);
    fflush(f);
}

void vlevel(int lvl, const char* fmt, va_list ap) {
    // With the ICMP and timer channels off and the trace level at 2, a pr_icmp line (level 2)
    // passes this test and a pr_time line (level 3) is dropped.
    if (lvl > level()) return;
    if (PrmPrtDbg && PrmPrtFile != nullptr) {
        va_list cp;
        // vfprintf uses up the va_list it is given, so the file is served from a copy and ap is
        // still good for stderr.
        va_copy(cp, ap);
        with_prefix(PrmPrtFile, fmt, cp);
        va_end(cp);
    }
    with_prefix(stderr, fmt, ap);
}

// A channel that is on writes to PrmPrtFile, or to stderr when there is no file, whatever the
// trace level. One that is off falls back to the level check in vlevel.
void channel(int on, int lvl, bool prefix, const char* fmt, va_list ap) {
    if (!on) {
        vlevel(lvl, fmt, ap);
        return;
    }
    FILE* f = PrmPrtFile != nullptr ? PrmPrtFile : stderr;
    if (prefix) {
        with_prefix(f, fmt, ap);
        fflush(stderr);
        return;
    }
    vfprintf(f, fmt, ap);
    fflush(f);
}

}  // namespace

extern "C" {

void prm_dbgf(int lvl, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlevel(lvl, fmt, ap);
    va_end(ap);
}

void pr_dbg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    channel(PrmPrtDbg, 1, true, fmt, ap);
    va_end(ap);
}

void pr_icmp(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    channel(PrmPrtIcmp, 2, false, fmt, ap);
    va_end(ap);
}

void pr_time(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    channel(PrmPrtTime, 3, false, fmt, ap);
    va_end(ap);
}

void pr_xmit(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    channel(PrmPrtXmit, 4, false, fmt, ap);
    va_end(ap);
}

void prm_fail(const char* op, const char* reason, int code) {
    prm_dbgf(1, "%s : %s (%d)\n", op, reason, code);
}

void PrmTraceOn(int lvl) {
    if (lvl <= 0) {
        dbglvl = 0;
        return;
    }
    dbglvl = lvl;
    fprintf(stderr, "PrmTraceOn: enabling trace with level=%d.\n", lvl);
    fflush(stderr);
}

void PrmTraceOff(void) {
    if (dbglvl > 0) {
        fprintf(stderr, "PrmTraceOff: disabling trace.\n");
        fflush(stderr);
    }
    dbglvl = 0;
}

void PrmStartDebug(FILE* file) {
    PrmPrtFile = file;
    const int on = file != nullptr ? 1 : 0;
    PrmPrtTime = on;
    PrmPrtIcmp = on;
    PrmPrtDbg = on;
    // Transmission stays off even when a file is given, so pr_xmit lines still depend on trace
    // level 4.
    PrmPrtXmit = 0;
}

void PrmStopDebug(void) { PrmStartDebug(nullptr); }

// The result lies in the static time_buf, so the next call overwrites it.
const char* getNowTimeStr(void) {
    time_t now = time(nullptr);
    char buf[32];
    const char* t = ctime_r(&now, buf);
    if (t == nullptr) {
        time_buf[0] = '\0';
        return time_buf;
    }
    // "Www Mmm dd hh:mm:ss yyyy": the month, day and time of day.
    snprintf(time_buf, sizeof time_buf, "%.15s", t + 4);
    return time_buf;
}

void PrmDumpMsgPacket(const char*, struct msghdr*, int) {}

void prm_reset_trace_state(void) {
    dbglvl = -1;
    PrmStopDebug();
}

}  // extern "C"
