#include "vnm_route/route_logging.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "jotter/trace_filter.h"
#include "jotter/traceit.h"
#include "quill/eventlog.h"
#include "route_texts.h"
#include "vnm_route/route_format.h"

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

// The route log's lines leave the route task as compact records (the
// format's address and the arguments it reads) and are formatted and
// written by a thread of the log's own: one generation writes millions of
// lines, whose text costs several times the routing.  The order of lines,
// their text and the size checks' cut are those of lines written at once.
//
// A record: a Head, then for a line formatted later the recorded arguments,
// or for a line already formatted its characters.  A size check is a
// record of its own, so the file is moved aside after the same line.
struct Head {
    uint8_t kind;
    uint8_t flags;
    uint16_t unused;
    uint32_t loc;
    uint64_t value;  // the format's address, or the text's length
};
enum : uint8_t { kFormatLater, kFormatted, kSizeCheck };
enum : uint8_t { kLocAfter = 1, kLocBefore = 2, kTooLong = 4 };

class HeldLines {
  public:
    ~HeldLines() {
        write();
        std::unique_lock<std::mutex> l(m_);
        stop_ = true;
        work_.notify_one();
        l.unlock();
        if (thread_.joinable()) thread_.join();
    }

    // A line whose arguments could be recorded; false leaves nothing.
    bool later(uint8_t flags, loc_id_t loc, const char* format, va_list ap) {
        room(sizeof(Head));
        char* const at = &cur_.buf[cur_.used];
        char* const end = routeRecordArgs(recording_, at + sizeof(Head),
                                          cur_.buf.data() + cur_.buf.size(), format, ap);
        if (end == nullptr) return false;
        const Head h{kFormatLater, flags, 0, loc.to_u32(), reinterpret_cast<uintptr_t>(format)};
        std::memcpy(at, &h, sizeof h);
        cur_.used = static_cast<size_t>(end - cur_.buf.data());
        added();
        return true;
    }
    void formatted(uint8_t flags, loc_id_t loc, const char* text) {
        const size_t len = std::strlen(text);
        room(sizeof(Head) + len);
        put(Head{kFormatted, flags, 0, loc.to_u32(), len});
        std::memcpy(&cur_.buf[cur_.used], text, len);
        cur_.used += len;
        added();
    }
    void sizeCheck() {
        room(sizeof(Head));
        put(Head{kSizeCheck, 0, 0, 0, 0});
    }

    // Every line recorded so far is in the file when this returns.
    void write() {
        if (cur_.used != 0) handOff();
        std::unique_lock<std::mutex> l(m_);
        done_.wait(l, [this] { return written_ == handed_; });
    }

  private:
    static constexpr size_t kEnough = 64 * 1024;
    static constexpr long long kLongestWaitMs = 100;
    // Chunks waiting for the log's thread: a few milliseconds of its work,
    // so that a killed process loses little more than the recent lines.
    static constexpr size_t kMostWaiting = 4;

    // Records of a chunk: the route task fills its own; the log's thread
    // formats those handed to it.
    struct Chunk {
        std::string buf;
        size_t used = 0;
    };
    // A chunk holds kEnough and a record more, unless the record is larger.
    static constexpr size_t kChunk = kEnough + 8 * 1024;

    // Room for n more bytes in the route task's chunk.
    void room(size_t n) {
        if (cur_.buf.size() - cur_.used >= n) return;
        if (cur_.used != 0) handOff();
        if (cur_.buf.size() < n || cur_.buf.size() < kChunk)
            cur_.buf.resize(n > kChunk ? n : kChunk);
    }

    void put(const Head& h) {
        std::memcpy(&cur_.buf[cur_.used], &h, sizeof h);
        cur_.used += sizeof h;
    }

    void added() {
        const long long now = now_ms();
        if (first_ms_ < 0) first_ms_ = now;
        if (cur_.used >= kEnough || now - first_ms_ >= kLongestWaitMs) handOff();
    }

    // Asked for every line: the coarse clock (a few ms) is enough for a
    // wait of 100 ms and costs a fraction of the precise one.
    static long long now_ms() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    void handOff() {
        first_ms_ = -1;
        std::unique_lock<std::mutex> l(m_);
        if (!direct_ && !thread_.joinable()) start();
        if (direct_) {
            // No thread of its own (not started, or a forked child): the
            // lines are written here.
            l.unlock();
            format(cur_);
            writeText();
            cur_.used = 0;
            return;
        }
        waiting_.push_back(std::move(cur_));
        ++handed_;
        work_.notify_one();
        done_.wait(l, [this] { return waiting_.size() <= kMostWaiting; });
        if (!spare_.empty()) {
            cur_ = std::move(spare_.back());
            spare_.pop_back();
        } else {
            cur_ = Chunk{};
        }
        cur_.used = 0;
        if (cur_.buf.size() != kChunk) cur_.buf.assign(kChunk, '\0');
    }

    // Under m_.
    void start() {
        try {
            thread_ = std::thread([this] { run(); });
            static bool once = (::pthread_atfork(&HeldLines::beforeFork, &HeldLines::afterFork,
                                                 &HeldLines::inChild),
                                true);
            (void)once;
        } catch (const std::system_error&) {
            direct_ = true;
        }
    }

    void run() {
        std::unique_lock<std::mutex> l(m_);
        unsigned notWritten = 0;
        for (;;) {
            work_.wait(l, [this] { return stop_ || !waiting_.empty(); });
            if (waiting_.empty()) return;
            Chunk chunk = std::move(waiting_.front());
            waiting_.pop_front();
            done_.notify_all();
            l.unlock();
            format(chunk);
            ++notWritten;
            l.lock();
            // Written once caught up, or once enough text is held.
            if (waiting_.empty() || text_.size() >= kEnough) {
                l.unlock();
                writeText();
                l.lock();
                written_ += notWritten;
                notWritten = 0;
            }
            if (spare_.size() < kMostWaiting + 1) spare_.push_back(std::move(chunk));
            done_.notify_all();
        }
    }

    // The text of every record of a chunk, appended to text_.
    void format(const Chunk& chunk) {
        const char* p = chunk.buf.data();
        const char* const end = p + chunk.used;
        while (p < end) {
            Head h;
            std::memcpy(&h, p, sizeof h);
            p += sizeof h;
            if (h.kind == kSizeCheck) {
                if (routeLog.bytesWritten() + static_cast<long long>(text_.size()) >=
                    routeLog.byteLimit())
                    writeText();
                routeLog.checkLogSize();
                continue;
            }
            if (h.flags & kTooLong) text_.append(t::MSG_TOO_LONG).push_back('\n');
            const loc_id_t loc = loc_id_t::from_u32(h.loc);
            if (h.flags & kLocBefore) appendLoc(loc);
            if (h.kind == kFormatLater) {
                char buf[LINE_BUF + 1];
                const int n = routeFormatRecorded(formatting_, buf, LINE_BUF,
                                                  reinterpret_cast<const char*>(h.value), p);
                text_.append(
                    buf, static_cast<size_t>(n) < LINE_BUF ? static_cast<size_t>(n) : LINE_BUF - 1);
            } else {
                text_.append(p, h.value);
                p += h.value;
            }
            if (h.flags & kLocAfter) appendLoc(loc);
            text_.push_back('\n');
        }
    }

    // A fabric's lines name few locations many times over.
    void appendLoc(loc_id_t loc) {
        const uint32_t w = loc.to_u32();
        Loc& c = locs_[(w ^ (w >> 12) ^ (w >> 24)) % kLocs];
        if (!c.valid || c.word != w) {
            routeLocText(loc, c.text, sizeof c.text);
            c.len = std::strlen(c.text);
            c.word = w;
            c.valid = true;
        }
        text_.append(c.text, c.len);
    }

    // The stream's own buffer is emptied first: the lines then go out in
    // one system call, never cut where that buffer happens to fill.
    void writeText() {
        routeLog.flush();
        if (!text_.empty())
            routeLog.write(text_.data(), static_cast<std::streamsize>(text_.size()));
        routeLog.flush();
        text_.clear();
    }

    // A fork finds nothing waiting; the child, without the thread, writes
    // only its own lines.
    static void beforeFork();
    static void afterFork();
    static void inChild();

    // The route task's side.
    Chunk cur_;
    RouteFormats recording_;
    long long first_ms_ = -1;

    // Shared, under m_.
    std::mutex m_;
    std::condition_variable work_, done_;
    std::deque<Chunk> waiting_;
    std::vector<Chunk> spare_;
    unsigned long long handed_ = 0, written_ = 0;
    bool stop_ = false;
    bool direct_ = false;
    std::thread thread_;

    // The log's thread's side (or the route task's while direct_).
    std::string text_;
    RouteFormats formatting_;
    struct Loc {
        bool valid = false;
        uint32_t word = 0;
        size_t len = 0;
        char text[96];
    };
    static constexpr size_t kLocs = 512;
    Loc locs_[kLocs];
};

HeldLines held;

void HeldLines::beforeFork() {
    held.m_.lock();
    // What was handed off is written before the fork.
    while (held.written_ != held.handed_) {
        held.m_.unlock();
        std::this_thread::yield();
        held.m_.lock();
    }
}
void HeldLines::afterFork() { held.m_.unlock(); }
void HeldLines::inChild() {
    held.direct_ = true;
    // Lines the route task had not handed off yet are the parent's to write.
    held.cur_.used = 0;
    held.first_ms_ = -1;
    // The parent's thread does not exist here: its handle is dropped
    // without asking the thread library about it.
    new (&held.thread_) std::thread();
    held.m_.unlock();
}

}  // namespace

void flushRouteLog() { held.write(); }

void checkRouteLogSize() { held.sizeCheck(); }

void routeLocText(loc_id_t loc, char* out, size_t size) {
    routeFormat(out, size, t::LOC_TEXT, unsigned(loc.network), unsigned(loc.plane),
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

namespace {

uint8_t locFlags(RouteLogging::Form form, int type) {
    uint8_t f = 0;
    if (type == 2 && form != RouteLogging::Form::noLoc) f |= kLocAfter;
    if (type == 3 && form == RouteLogging::Form::locBoth) f |= kLocBefore;
    return f;
}

}  // namespace

bool RouteLogging::sends(Form form, int type, unsigned level) const {
    const bool console = form == Form::noLoc ? type != 0 : type == 1;
    // A record the daemon would drop, by its level or because there is no
    // daemon (an unconnected client returns at once while the pause after
    // a failed attempt lasts), is not built.
    return console && (tr->connected() || !Traceit::connect_paused()) &&
           trace_wanted(level, t::TRACE_APP);
}

void RouteLogging::emit(Form form, loc_id_t loc, unsigned level, const char* file, int line,
                        int type, const char* text, int rc) {
    if (routeLogOn) held.formatted(locFlags(form, type) | (rc < 0 ? kTooLong : 0), loc, text);
    if (!sends(form, type, level)) return;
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
    va_list ap;
    va_start(ap, format);
    // A line for the route log alone is formatted by the log's thread.
    if (routeLogOn && !sends(form, type, level) &&
        held.later(locFlags(form, type), loc, format, ap)) {
        va_end(ap);
        return;
    }
    char buf[LINE_BUF + 1] = "";
    int rc = routeVformat(buf, LINE_BUF, format, ap);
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
