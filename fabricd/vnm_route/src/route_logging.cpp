#include "vnm_route/route_logging.h"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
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
// format's place and the arguments it reads) and are formatted and
// written by a thread of the log's own: one generation writes millions of
// lines, whose text costs several times the routing.  The order of lines,
// their text and the size checks' cut are those of lines written at once.
//
// A record: a Head, then for a line formatted later the recorded arguments,
// or for a line already formatted its characters.  A size check is a
// record of its own, so the file is moved aside after the same line.
using route_log::Head;
using route_log::kFormatLater, route_log::kFormatted, route_log::kSizeCheck;
using route_log::kLocAfter, route_log::kLocBefore, route_log::kTooLong;
using route_log::recorder;

// A chunk's lines as text, with the places where a size check falls.
struct Text {
    std::unique_ptr<char[]> buf;
    size_t size = 0, cap = 0;
    std::vector<size_t> checks;

    // Room for n more characters at buf[size].
    char* room(size_t n) {
        if (cap - size < n) {
            size_t c = cap < 4096 ? 4096 : cap;
            while (c - size < n) c *= 2;
            std::unique_ptr<char[]> more(new char[c]);
            if (size != 0) std::memcpy(more.get(), buf.get(), size);
            buf = std::move(more);
            cap = c;
        }
        return buf.get() + size;
    }
    void clear() {
        size = 0;
        checks.clear();
    }
};

// What a formatting thread keeps: each format read once, the text of the
// locations met.
class Formatter {
  public:
    // The text of every record of a chunk.
    void format(const char* p, const char* const end, Text& out) {
        while (p < end) {
            Head h;
            std::memcpy(&h, p, sizeof h);
            p += sizeof h;
            if (h.kind == kSizeCheck) {
                out.checks.push_back(out.size);
                continue;
            }
            const size_t text = h.kind == kFormatLater ? LINE_BUF : h.value;
            char* o = out.room(std::strlen(t::MSG_TOO_LONG) + 2 * kLocLen + text + 2);
            if (h.flags & kTooLong) {
                const size_t n = std::strlen(t::MSG_TOO_LONG);
                std::memcpy(o, t::MSG_TOO_LONG, n);
                o[n] = '\n';
                o += n + 1;
            }
            const loc_id_t loc = loc_id_t::from_u32(h.loc);
            if (h.flags & kLocBefore) o = putLoc(o, loc);
            if (h.kind == kFormatLater) {
                const char* args = p;
                const int n =
                    routeFormatRecorded(formats_, o, LINE_BUF, route_fmt::atPlace(h.value), args);
                p += h.argBytes;
                o += static_cast<size_t>(n) < LINE_BUF ? static_cast<size_t>(n) : LINE_BUF - 1;
            } else {
                std::memcpy(o, p, h.value);
                o += h.value;
                p += h.value;
            }
            if (h.flags & kLocAfter) o = putLoc(o, loc);
            *o++ = '\n';
            out.size = static_cast<size_t>(o - out.buf.get());
        }
    }

  private:
    static constexpr size_t kLocLen = 96;

    // A fabric's lines name few locations many times over.
    char* putLoc(char* o, loc_id_t loc) {
        const uint32_t w = loc.to_u32();
        Loc& c = locs_[(w * 0x9E3779B1u) >> (32 - kLocBits)];
        if (!c.valid || c.word != w) {
            routeLocText(loc, c.text, sizeof c.text);
            c.len = std::strlen(c.text);
            c.word = w;
            c.valid = true;
        }
        std::memcpy(o, c.text, c.len);
        return o + c.len;
    }

    RouteFormats formats_;
    struct Loc {
        bool valid = false;
        uint32_t word = 0;
        size_t len = 0;
        char text[kLocLen];
    };
    static constexpr unsigned kLocBits = 10;
    std::unique_ptr<Loc[]> locs_{new Loc[1u << kLocBits]};
};

class HeldLines {
  public:
    ~HeldLines() {
        write();
        std::unique_lock<std::mutex> l(m_);
        stop_ = true;
        work_.notify_all();
        formatted_.notify_all();
        l.unlock();
        for (std::thread& th : threads_)
            if (th.joinable()) th.join();
    }

    // A line whose arguments could be recorded; false leaves nothing.
    bool later(uint8_t flags, loc_id_t loc, const char* format, va_list ap) {
        uint32_t place = 0;
        if (!route_fmt::placeOf(format, place)) return false;
        char* const at = room(sizeof(Head));
        char* const end = routeRecordArgs(recording_, at + sizeof(Head), recorder.end, format, ap);
        if (end == nullptr || end - (at + sizeof(Head)) > 0xffff) return false;
        const Head h{kFormatLater, flags, static_cast<uint16_t>(end - (at + sizeof(Head))),
                     loc.to_u32(), place};
        std::memcpy(at, &h, sizeof h);
        recorder.at = end;
        added();
        return true;
    }
    void formatted(uint8_t flags, loc_id_t loc, const char* text) {
        // A line is the route code's own text, never near 4 GiB.
        const size_t len = std::min<size_t>(std::strlen(text), UINT32_MAX);
        char* const at = room(sizeof(Head) + len);
        const Head h{kFormatted, flags, 0, loc.to_u32(), static_cast<uint32_t>(len)};
        std::memcpy(at, &h, sizeof h);
        std::memcpy(at + sizeof h, text, len);
        recorder.at = at + sizeof h + len;
        added();
    }
    void sizeCheck() {
        char* const at = room(sizeof(Head));
        const Head h{kSizeCheck, 0, 0, 0, 0};
        std::memcpy(at, &h, sizeof h);
        recorder.at = at + sizeof h;
    }

    // Room for n more bytes in the route task's chunk, at recorder.at.
    char* room(size_t n) {
        if (static_cast<size_t>(recorder.end - recorder.at) >= n) return recorder.at;
        if (used() != 0) handOff();
        if (cur_.buf.size() < n || cur_.buf.size() < kChunk)
            cur_.buf.resize(n > kChunk ? n : kChunk);
        recorder.at = cur_.buf.data();
        recorder.end = recorder.at + cur_.buf.size();
        recorder.check = first_ms_ < 0 || direct_ ? recorder.at : recorder.at + kEnough;
        return recorder.at;
    }

    // The clock is read once a chunk, for its first line: the writing
    // thread tells when the chunk has been held 100 ms (recorder.due).
    // Without the log's threads every line comes here and asks the clock.
    void added() {
        if (first_ms_ < 0) {
            startTiming();
            recorder.check = cur_.buf.data() + (direct_ ? 0 : kEnough);
        }
        if (used() >= kEnough || recorder.due.load(std::memory_order_relaxed) ||
            (direct_ && now_ms() - first_ms_ >= kLongestWaitMs))
            handOff();
    }

    // Every line recorded so far is in the file when this returns.
    void write() {
        if (used() != 0) handOff(true);
        std::unique_lock<std::mutex> l(m_);
        done_.wait(l, [this] { return written_ == handed_; });
    }

  private:
    static constexpr size_t kEnough = 64 * 1024;
    static constexpr long long kLongestWaitMs = 100;
    // Chunks handed off and not yet in the file: a few milliseconds of the
    // log's work, so that a killed process loses little more than the
    // recent lines.
    static constexpr size_t kMostUnwritten = 16;
    // While chunks keep coming, a formatting thread looks for the next one
    // every millisecond unasked, up to this long after the last: waking it
    // costs the route task a system call a chunk.  The route task wakes one
    // when none is looking, when this many chunks wait, or when it needs
    // every line in the file.
    static constexpr long long kKeepLookingMs = 20;
    static constexpr size_t kWakeAt = 3;

    // Records of a chunk: the route task fills its own; the log's threads
    // format those handed to them.
    struct Chunk {
        std::string buf;
        size_t used = 0;
        unsigned long long seq = 0;
    };
    // A chunk holds kEnough and a record more, unless the record is larger.
    static constexpr size_t kChunk = kEnough + 8 * 1024;

    // The bytes recorded in the route task's chunk.
    size_t used() const {
        return recorder.at == nullptr ? 0 : static_cast<size_t>(recorder.at - cur_.buf.data());
    }

    // Asked for every line: the coarse clock (a few ms) is enough for a
    // wait of 100 ms and costs a fraction of the precise one.
    static long long now_ms() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    void startTiming() {
        first_ms_ = now_ms();
        if (!direct_ && threads_.empty()) {
            std::lock_guard<std::mutex> l(m_);
            start();
        }
        if (direct_) return;
        held_since_.store(first_ms_);
        // The writing thread waits without a deadline only while no chunk
        // of the route task holds lines (the stores and loads here and in
        // writing() are sequentially consistent: one of them sees the
        // other's).
        if (timer_idle_.load()) {
            std::lock_guard<std::mutex> l(m_);
            formatted_.notify_all();
        }
    }

    void handOff(bool now = false) {
        first_ms_ = -1;
        held_since_.store(-1, std::memory_order_relaxed);
        recorder.due.store(false, std::memory_order_relaxed);
        const size_t n = used();
        std::unique_lock<std::mutex> l(m_);
        if (!direct_ && threads_.empty()) start();
        if (direct_) {
            // No threads of its own (not started, or a forked child): the
            // lines are written here.
            l.unlock();
            direct_text_.clear();
            direct_formatter_.format(cur_.buf.data(), cur_.buf.data() + n, direct_text_);
            writeText(direct_text_);
            recorder.at = recorder.check = cur_.buf.data();
            return;
        }
        // The route task keeps filling its own chunk, which stays in its
        // processor's cache: the records are copied out in one piece
        // (writing into memory another processor has just read costs more
        // per line than the copy).
        Chunk out;
        if (!spare_.empty()) {
            out = std::move(spare_.back());
            spare_.pop_back();
        }
        l.unlock();
        if (out.buf.size() < n) out.buf.resize(n < kChunk ? kChunk : n);
        copyPast(out.buf.data(), cur_.buf.data(), n);
        out.used = n;
        l.lock();
        out.seq = handed_++;
        waiting_.push_back(std::move(out));
        if (now || parked_ == formatters_ || waiting_.size() >= kWakeAt) {
            // Woken with the lock given back, so that the formatting thread
            // does not wake only to wait for it.
            l.unlock();
            work_.notify_one();
            l.lock();
        }
        done_.wait(l, [this] { return handed_ - written_ <= kMostUnwritten; });
        recorder.at = recorder.check = cur_.buf.data();
    }

    // The copy goes around the route task's caches: a chunk a generation
    // copies out every few hundred microseconds would otherwise push as
    // much of the routing's own data out of them.  The lock taken to hand
    // the chunk over orders the stores before the formatting thread's
    // reads (an sfence first, as the streaming stores are weakly ordered).
    static void copyPast(char* to, const char* from, size_t n) {
#if defined(__SSE2__)
        size_t i = 0;
        if ((reinterpret_cast<uintptr_t>(to) & 15) == 0) {
            for (; i + 64 <= n; i += 64) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
                const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
                const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
                _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
                _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
                _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
                _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
            }
            _mm_sfence();
        }
        std::memcpy(to + i, from + i, n - i);
#else
        std::memcpy(to, from, n);
#endif
    }

    // Under m_.  The formatting threads share the chunks; the writing one
    // puts their text into the file in the order the chunks were made.
    void start() {
        try {
            const unsigned cores = std::thread::hardware_concurrency();
            const unsigned formatters = cores >= 4 ? 2 : 1;
            for (unsigned i = 0; i < formatters; ++i) {
                threads_.emplace_back([this] { formatting(); });
                ++formatters_;
            }
            threads_.emplace_back([this] { writing(); });
            static bool once = (::pthread_atfork(&HeldLines::beforeFork, &HeldLines::afterFork,
                                                 &HeldLines::inChild),
                                true);
            (void)once;
        } catch (const std::system_error&) {
            if (threads_.empty()) {
                direct_ = true;
                return;
            }
            // Without the writing thread the started ones are told to end.
            stop_ = true;
            work_.notify_all();
            m_.unlock();
            for (std::thread& th : threads_) th.join();
            m_.lock();
            threads_.clear();
            formatters_ = 0;
            stop_ = false;
            direct_ = true;
        }
    }

    void formatting() {
        Formatter formatter;
        long long found = -1;  // when this thread last found a chunk
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            if (waiting_.empty() && !stop_) {
                if (found >= 0 && now_ms() - found < kKeepLookingMs) {
                    work_.wait_for(l, std::chrono::milliseconds(1));
                } else {
                    ++parked_;
                    work_.wait(l, [this] { return stop_ || !waiting_.empty(); });
                    --parked_;
                }
                continue;
            }
            if (waiting_.empty()) return;
            found = now_ms();
            Chunk chunk = std::move(waiting_.front());
            waiting_.pop_front();
            Done d;
            d.seq = chunk.seq;
            if (!spare_text_.empty()) {
                d.text = std::move(spare_text_.back());
                spare_text_.pop_back();
            }
            l.unlock();
            d.text.clear();
            formatter.format(chunk.buf.data(), chunk.buf.data() + chunk.used, d.text);
            l.lock();
            if (spare_.size() < kMostUnwritten + 1) spare_.push_back(std::move(chunk));
            done_text_.push_back(std::move(d));
            formatted_.notify_all();
        }
    }

    // Also the route task's timer: recorder.due once its chunk has held
    // lines for 100 ms.
    void writing() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            auto next = std::find_if(done_text_.begin(), done_text_.end(),
                                     [this](const Done& d) { return d.seq == written_; });
            if (next == done_text_.end()) {
                if (stop_ && written_ == handed_) return;
                timer_idle_.store(true);
                const long long since = held_since_.load();
                if (since < 0 || recorder.due.load(std::memory_order_relaxed)) {
                    formatted_.wait(l);
                } else if (now_ms() - since >= kLongestWaitMs) {
                    recorder.due.store(true, std::memory_order_relaxed);
                } else {
                    timer_idle_.store(false);
                    formatted_.wait_for(
                        l, std::chrono::milliseconds(since + kLongestWaitMs - now_ms()));
                }
                timer_idle_.store(false);
                continue;
            }
            Done d = std::move(*next);
            done_text_.erase(next);
            l.unlock();
            writeText(d.text);
            l.lock();
            ++written_;
            if (spare_text_.size() < kMostUnwritten + 1) spare_text_.push_back(std::move(d.text));
            done_.notify_all();
        }
    }

    // The text into the file, with the size checks where they fell.  A kill
    // stops a write to a file only between pages: the writes end at line
    // ends and cross a page only inside their first line, so that only a
    // line that crosses into the next page can be cut (and is ended when the
    // log is next opened).
    static void writeText(const Text& text) {
        size_t from = 0;
        auto put = [&text, &from](size_t to) {
            if (to > from) routeLog.writeLines(text.buf.get() + from, to - from);
            from = to;
        };
        for (size_t at : text.checks) {
            if (routeLog.bytesWritten() + static_cast<long long>(at - from) >= routeLog.byteLimit())
                put(at);
            routeLog.checkLogSize();
        }
        put(text.size);
    }

    // A fork finds nothing waiting; the child, without the threads, writes
    // only its own lines.
    static void beforeFork();
    static void afterFork();
    static void inChild();

    // The route task's side.
    Chunk cur_;
    RouteFormats recording_;
    long long first_ms_ = -1;
    // Its chunk's first line's time (-1: none held); the writing thread
    // waits without a deadline (timer_idle_) and is woken when a chunk
    // starts.
    std::atomic<long long> held_since_{-1};
    std::atomic<bool> timer_idle_{false};
    Formatter direct_formatter_;
    Text direct_text_;

    // Shared, under m_.
    std::mutex m_;
    std::condition_variable work_, formatted_, done_;
    std::deque<Chunk> waiting_;
    std::vector<Chunk> spare_;
    struct Done {
        unsigned long long seq = 0;
        Text text;
    };
    std::vector<Done> done_text_;
    std::vector<Text> spare_text_;
    unsigned long long handed_ = 0, written_ = 0;
    // The formatting threads, and those waiting to be woken.
    unsigned formatters_ = 0, parked_ = 0;
    bool stop_ = false;
    bool direct_ = false;
    std::vector<std::thread> threads_;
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
    recorder.at = recorder.check = held.cur_.buf.data();
    held.first_ms_ = -1;
    held.held_since_ = -1;
    recorder.due = false;
    // The parent's threads do not exist here: their handles are dropped
    // without asking the thread library about them.
    for (std::thread& th : held.threads_) new (&th) std::thread();
    held.threads_.clear();
    held.formatters_ = held.parked_ = 0;
    held.m_.unlock();
}

}  // namespace

route_log::Recorder route_log::recorder;

char* route_log::room(size_t n) { return held.room(n); }

void route_log::added() { held.added(); }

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
