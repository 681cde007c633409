// Debug and trace output of the class layer.  The level and the routines
// are process-wide and set at start-up; the traced function's name and
// nesting belong to each thread.
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gscl/GSUtil.h"

using telk_gscl_V1::GSLocalVar;

// Exported as plain pointers, as callers link them; the library reads and
// swaps them only atomically, since a process may set its routine while a
// dispatching thread writes through the one it had.
gscl_debugf_rtn _gs_debugf_ = _std_debugf;
gscl_tracef_rtn _gs_tracef_ = _std_tracef;

namespace {

std::mutex dbg_mutex;  // the level's first reading, the file, whole lines
int dbg_level = 0;
int dbg_inited = 0;
FILE* debugout = nullptr;
thread_local const char* dbg_trace_name = nullptr;
thread_local int dbg_trace_indent = 0;

// Reads in this code go through atomic_ref, because a plain read running beside the exchange in
// swap_routine would be a data race.
template <class Rtn>
Rtn routine(Rtn& slot) {
    return std::atomic_ref<Rtn>(slot).load(std::memory_order_acquire);
}

template <class Rtn>
Rtn swap_routine(Rtn& slot, Rtn next) {
    return std::atomic_ref<Rtn>(slot).exchange(next, std::memory_order_acq_rel);
}

FILE* out() { return debugout != nullptr ? debugout : stderr; }

// The caller must hold dbg_mutex, or another thread could still be writing to the FILE closed
// here. Mode "w" discards what the named file held. A null name or a failed open leaves debugout
// null, and out() then falls back to stderr.
void set_file_locked(const char* fname) {
    if (debugout != nullptr) std::fclose(debugout);
    debugout = fname != nullptr ? std::fopen(fname, "w") : nullptr;
}

// A null routine turns the output off, and nothing is formatted unless the level lets the message
// through. GSDebugging takes and drops dbg_mutex before rtn runs; the standard routines lock that
// same non-recursive mutex, so it must not be held across the call. Text beyond 2047 characters is
// cut.
void vformat(gscl_debugf_rtn rtn, int lvl, const char* format, va_list ap) {
    if (rtn == nullptr || !GSDebugging(lvl)) return;
    GSLocalVar<char> text(2048);
    std::vsnprintf(text, 2048, format, ap);
    rtn(lvl, text);
}

}  // namespace

// The environment is read on the first call only, and not at all if GSSetDebugLevel ran before it,
// since that also sets dbg_inited.
int GSDebugLevel() {
    std::lock_guard<std::mutex> l(dbg_mutex);
    if (!dbg_inited) {
        dbg_inited = 1;
        if (const char* v = std::getenv("GSCL_DBGLVL"))
            dbg_level = static_cast<int>(HexStrToLong(v));
        set_file_locked(std::getenv("GSCL_DBGFILE"));
    }
    return dbg_level;
}

// Level 0 messages always pass. Any other value is a mask, and one bit in common is enough: with
// the level at 0x28000000, 0x20000000 passes and 0x10000000 does not.
int GSDebugging(int lvl) { return lvl == 0 || (lvl & GSDebugLevel()) != 0 ? 1 : 0; }

int GSSetDebugLevel(int lvl) {
    std::lock_guard<std::mutex> l(dbg_mutex);
    dbg_inited = 1;
    dbg_level = lvl;
    return lvl;
}

void gscl_set_debug_file(const char* fname) {
    std::lock_guard<std::mutex> l(dbg_mutex);
    set_file_locked(fname);
}

gscl_debugf_rtn GSSetDebugRtn(gscl_debugf_rtn newrtn) { return swap_routine(_gs_debugf_, newrtn); }

gscl_tracef_rtn GSSetTraceRtn(gscl_tracef_rtn newrtn) { return swap_routine(_gs_tracef_, newrtn); }

void GSdebugf(int dbglvl, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vformat(routine(_gs_debugf_), dbglvl, format, ap);
    va_end(ap);
}

void GStracef(int trclvl, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vformat(routine(_gs_tracef_), trclvl, format, ap);
    va_end(ap);
}

void _std_debugf(int, char* str) {
    char when[16], tid[32];
    getNowTimeStr(when);
    LongToHexStr(static_cast<long>(telk_gscl::gscl_thread_self()), tid);
    std::lock_guard<std::mutex> l(dbg_mutex);
    std::fprintf(out(), "%s TID=%s ", when, tid);
    if (dbg_trace_name != nullptr) {
        const int blanks = dbg_trace_indent < 30 ? dbg_trace_indent : 30;
        std::fprintf(out(), "%*s %s:", blanks, "", dbg_trace_name);
    }
    std::fprintf(out(), "%s", str);
    std::fflush(out());
}

void _std_tracef(int, char* str) {
    char when[16], tid[32];
    getNowTimeStr(when);
    LongToHexStr(static_cast<long>(telk_gscl::gscl_thread_self()), tid);
    std::lock_guard<std::mutex> l(dbg_mutex);
    std::fprintf(out(), "%s TID=%s TRC_GSCL %s", when, tid, str);
    std::fflush(out());
}

// Depth and name change before "Entering" is written and are put back after "Leaving", so both
// lines carry this function's name. Only the pointer is kept, so the string must outlive the
// object, and nested objects must end in reverse order on the thread that made them.
GSTraceFn::GSTraceFn(const char* n) : last_trace_name(dbg_trace_name) {
    ++dbg_trace_indent;
    dbg_trace_name = n;
    GSdebugf(static_cast<int>(0x80000000u), "Entering....\n");
}

GSTraceFn::~GSTraceFn() {
    GSdebugf(static_cast<int>(0x80000000u), "Leaving...\n");
    --dbg_trace_indent;
    dbg_trace_name = last_trace_name;
}

const char* GSTraceDebugName() { return dbg_trace_name; }

// Only a 0x or 0X prefix selects base 16: "0x10" gives 16, while "10" and "010" both give 10.
long HexStrToLong(const char* s) {
    if (s == nullptr) return 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        return static_cast<long>(std::strtoul(s + 2, nullptr, 16));
    return std::strtol(s, nullptr, 10);
}

char* LongToHexStr(long hex, char* buf) {
    std::sprintf(buf, "0x%lx", static_cast<unsigned long>(hex));
    return buf;
}

char* getNowTimeStr(char* theDate) {
    const time_t now = time(nullptr);
    char text[32] = {};
    tm t{};
    localtime_r(&now, &t);
    asctime_r(&t, text);
    // asctime_r yields text like "Wed Jun 30 21:49:08 1993"; the 15 characters from offset 4 are
    // "Jun 30 21:49:08", so theDate needs 16 bytes.
    std::memcpy(theDate, text + 4, 15);
    theDate[15] = '\0';
    return theDate;
}
