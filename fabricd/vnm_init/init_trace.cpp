#include "init_trace.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "fabricmap/initlog.h"
#include "init_texts.h"

char _host_n[32];
Traceit init_tr;

namespace {

// The trace client keeps one connection and is not safe for concurrent
// callers; this is the only lock around it and nothing is taken inside.
std::mutex& tr_lock() {
    static std::mutex m;
    return m;
}

// Fills the host name before main runs; a name of 32 characters or more
// is cut, and the buffer always ends in a terminator.
[[maybe_unused]] const bool host_filled = [] {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0)
        std::snprintf(_host_n, sizeof _host_n, "%.*s", int(sizeof _host_n - 1), name);
    return true;
}();

}  // namespace

void initTraceLine(const InitTraceSource& src, unsigned int level, const char* entity,
                   unsigned int line, const char* text) {
    traceit(text);
    timeval now{};
    ::gettimeofday(&now, nullptr);
    // The record goes once the thread holds no table lock.
    qv::TableHold::after(
        [=, who = std::string(entity != nullptr ? entity : ""), msg = std::string(text)] {
            loc_id_t none{};
            std::lock_guard<std::mutex> g(tr_lock());
            // A missing trace daemon is not this caller's failure: the line is
            // in the log already.
            (void)init_tr.Trace(level, 1, entity != nullptr ? who.c_str() : nullptr, none, 0,
                                "VNM_Init", src.file, src.version, line, _host_n, 0, now, 0, 0,
                                nullptr, "%s", msg.c_str());
        });
}

void initTracef(const InitTraceSource& src, unsigned int level, const char* entity,
                unsigned int line, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    initTraceLine(src, level, entity, line, buf);
}

CheckedHold::CheckedHold(pthread_mutex_t& m, const InitTraceSource& src, const char* name)
    : mut(m) {
    int rc = pthread_mutex_lock(&mut);
    locked = rc == 0;
    if (!locked) initTracef(src, TRACE_NOTIFY, name, __LINE__, init_text::LOCK_FAILED, name, rc);
}

CheckedHold::~CheckedHold() {
    if (locked) pthread_mutex_unlock(&mut);
}
