#include "vnm_route/route_logging.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "jotter/traceit.h"
#include "quill/eventlog.h"
#include "route_texts.h"

namespace t = route_text;

// A program that takes its single-instance lock before its logs open
// defines this; when it answers false the route log is neither moved nor
// opened.
extern "C" bool vnm_claim_before_log() __attribute__((weak));

namespace {

const char* route_log_path() {
    if (vnm_claim_before_log != nullptr && !vnm_claim_before_log()) return "";
    return ROUTE_LOG_PATH;
}

// The text of a line: at most 126 characters.
constexpr size_t LINE_BUF = 127;

}  // namespace

LogFile routeLog(route_log_path());
RouteLogging* logIt = nullptr;

namespace {

// The lines not yet handed to routeLog.  Constructed after routeLog and so
// ended before it: what a program leaves held at its end is written.
class HeldLines {
  public:
    ~HeldLines() { write(); }

    std::string& text() { return text_; }

    // After a line was added: written once enough is held, or once the
    // oldest held line has waited its time.
    void added() {
        const long long now = now_ms();
        if (first_ms_ < 0) first_ms_ = now;
        if (text_.size() >= kEnough || now - first_ms_ >= kLongestWaitMs) write();
    }

    // The stream's own buffer is emptied first: the held lines then go out
    // in one system call, never cut where that buffer happens to fill.
    void write() {
        routeLog.flush();
        if (!text_.empty())
            routeLog.write(text_.data(), static_cast<std::streamsize>(text_.size()));
        routeLog.flush();
        text_.clear();
        first_ms_ = -1;
    }

  private:
    static constexpr size_t kEnough = 64 * 1024;
    static constexpr long long kLongestWaitMs = 100;

    // Asked for every line: the coarse clock (a few ms) is enough for a
    // wait of 100 ms and costs a fraction of the precise one.
    static long long now_ms() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    std::string text_;
    long long first_ms_ = -1;
};

HeldLines held;

}  // namespace

void flushRouteLog() { held.write(); }

void checkRouteLogSize() {
    if (routeLog.bytesWritten() + static_cast<long long>(held.text().size()) >=
        routeLog.byteLimit())
        held.write();
    routeLog.checkLogSize();
}

void routeLocText(loc_id_t loc, char* out, size_t size) {
    std::snprintf(out, size, t::LOC_TEXT, unsigned(loc.network), unsigned(loc.plane),
                  unsigned(loc.type), unsigned(loc.frame), unsigned(loc.uid), unsigned(loc.chip));
}

RouteLogging::RouteLogging() : tr(std::make_unique<Traceit>()) {
    if (std::getenv("4GB_ROUTE_LOG") != nullptr) {
        std::printf("%s\n", t::ENV_ON);
        std::fflush(stdout);
    }
    routeLogOn = true;
}

RouteLogging::~RouteLogging() { flushRouteLog(); }

void RouteLogging::emit(Form form, loc_id_t loc, unsigned level, const char* file, int line,
                        int type, const char* text, int rc) {
    if (routeLogOn) {
        std::string& out = held.text();
        if (rc < 0) out.append(t::MSG_TOO_LONG).push_back('\n');
        char where[96] = "";
        const bool after = type == 2 && form != Form::noLoc;
        const bool before = type == 3 && form == Form::locBoth;
        if (after || before) routeLocText(loc, where, sizeof where);
        if (before) out.append(where);
        out.append(text);
        if (after) out.append(where);
        out.push_back('\n');
        held.added();
    }
    const bool console = form == Form::noLoc ? type != 0 : type == 1;
    if (!console) return;
    // Without a daemon the record would be built only to be dropped: an
    // unconnected client returns at once while the pause after a failed
    // attempt lasts.  The host name and time are not worth asking for.
    if (!tr->connected() && Traceit::connect_paused()) return;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    char host[65] = "";
    ::gethostname(host, 64);
    host[64] = '\0';
    tr->Trace(level, 1, t::TRACE_ENTITY, loc, 0, t::TRACE_APP, file, t::TRACE_VERSION,
              static_cast<unsigned>(line), host, 0, now, 0, 0, nullptr, "%s", text);
}

void RouteLogging::write(Form form, loc_id_t loc, unsigned level, const char* file, int line,
                         int type, const char* format, ...) {
    char buf[LINE_BUF + 1] = "";
    va_list ap;
    va_start(ap, format);
    int rc = std::vsnprintf(buf, LINE_BUF, format, ap);
    va_end(ap);
    emit(form, loc, level, file, line, type, buf, rc);
}

// ---- the overloads of the route Parts

void RouteLogging::RouteTrace(loc_id_t loc, const char* text, unsigned level, const char* file,
                              int line, int type) {
    // Written as it is: no length limit and no "%" processing.
    emit(Form::locAfter, loc, level, file, line, type, text, 0);
}

namespace {

// Whether a format prints its value with a "ll" conversion, so that a
// 64-bit argument is passed as such and a 32-bit one as an int.
bool wantsLongLong(const char* f) {
    for (const char* p = std::strchr(f, '%'); p != nullptr; p = std::strchr(p + 1, '%')) {
        if (p[1] == '%') {
            ++p;
            continue;
        }
        const char* q = p + 1;
        while (*q != '\0' && std::strchr("-+ #0123456789.", *q) != nullptr) ++q;
        if (q[0] == 'l' && q[1] == 'l') return true;
    }
    return false;
}

}  // namespace

#define RT_FWD(form, ...)                                               \
    do {                                                                \
        _Pragma("GCC diagnostic push");                                 \
        _Pragma("GCC diagnostic ignored \"-Wformat-nonliteral\"");      \
        write(form, loc, level, file, line, type, format, __VA_ARGS__); \
        _Pragma("GCC diagnostic pop");                                  \
    } while (0)

void RouteLogging::RouteTrace(loc_id_t loc, const char* format, unsigned long long a,
                              unsigned level, const char* file, int line, int type) {
    if (wantsLongLong(format))
        RT_FWD(Form::locBoth, a);
    else
        RT_FWD(Form::locBoth, static_cast<int>(a));
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, const char* a, unsigned level,
                              const char* file, int line, int type) {
    RT_FWD(Form::locBoth, a);
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, const char* a, const char* b,
                              unsigned level, const char* file, int line, int type) {
    RT_FWD(Form::locBoth, a, b);
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, int a, unsigned long long b,
                              unsigned level, const char* file, int line, int type) {
    if (wantsLongLong(format))
        RT_FWD(Form::locAfter, a, b);
    else
        RT_FWD(Form::locAfter, a, static_cast<int>(b));
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, int a, int b, unsigned long long c,
                              unsigned level, const char* file, int line, int type) {
    if (wantsLongLong(format))
        RT_FWD(Form::locAfter, a, b, c);
    else
        RT_FWD(Form::locAfter, a, b, static_cast<int>(c));
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, int a, int b, int c, int d,
                              unsigned level, const char* file, int line, int type) {
    RT_FWD(Form::noLoc, a, b, c, d);
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, int a, int b, int c, int d, int e,
                              unsigned level, const char* file, int line, int type) {
    RT_FWD(Form::noLoc, a, b, c, d, e);
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, int a, int b, int c, int d, int e,
                              int f, unsigned level, const char* file, int line, int type) {
    RT_FWD(Form::noLoc, a, b, c, d, e, f);
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, int a, int b, int c, int d, int e,
                              int f, int g, unsigned level, const char* file, int line, int type) {
    RT_FWD(Form::noLoc, a, b, c, d, e, f, g);
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, int a, int b, int c, int d, int e,
                              int f, int g, int h, unsigned level, const char* file, int line,
                              int type) {
    RT_FWD(Form::noLoc, a, b, c, d, e, f, g, h);
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, const char* a, int b,
                              unsigned level, const char* file, int line, int type) {
    RT_FWD(Form::noLoc, a, b);
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, const char* a, int b, int c,
                              unsigned level, const char* file, int line, int type) {
    RT_FWD(Form::noLoc, a, b, c);
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, int a, const char* b,
                              unsigned level, const char* file, int line, int type) {
    RT_FWD(Form::noLoc, a, b);
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, int a, const char* b, int c,
                              unsigned level, const char* file, int line, int type) {
    RT_FWD(Form::noLoc, a, b, c);
}
void RouteLogging::RouteTrace(loc_id_t loc, const char* format, int a, int b, int c, const char* d,
                              unsigned level, const char* file, int line, int type) {
    RT_FWD(Form::noLoc, a, b, c, d);
}
#undef RT_FWD

// ---- event-log entries

void RouteLogging::RouteError(unsigned long long refcode, const unsigned char* text) {
    const unsigned len =
        text != nullptr ? static_cast<unsigned>(std::strlen(reinterpret_cast<const char*>(text)))
                        : 0u;
    try {
        SNMicrocodeLog entry(8, 1, 0x100, refcode, t::ERRLOG_NAME,
                             reinterpret_cast<const unsigned char*>(t::ERRLOG_DATA),
                             static_cast<unsigned>(std::strlen(t::ERRLOG_DATA)), 1,
                             static_cast<int>(len), 4, static_cast<const void*>(text));
    } catch (int) {
        std::printf("%s\n", t::ERRLOG_EXCEPTION);
        std::fflush(stdout);
    }
}

void RouteLogging::SysEvent(unsigned short value) {
    uint32_t v = value;
    try {
        SNSystemEventLog entry(4061, t::SYSEVENT_SOURCE, 1, 3, 4, static_cast<void*>(&v));
    } catch (int) {
        std::printf("%s\n", t::SYSEVENT_EXCEPTION);
        std::fflush(stdout);
    }
}
