// The route subsystem's trace writer: one line per call into the route log
// "/var/vyt/log/VNM_Route.log" and, when the caller asks for it, one record
// to the console trace daemon; plus the two event-log entries of the route
// side.  Used by the route task's thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "ice/logfile.h"
#include "qv/locid.h"
#include "vnm_route/route_format.h"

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

// The lines made through RT_LOG and the other macros below are recorded as
// the format's place and the values of its arguments, written by a
// template for each list of argument types: no va_list, and nothing read
// from the format while the route task runs.  The format is known when the
// program is built (the macros take only such a one); its conversions are
// checked against the argument types then.
namespace route_log {

// The C library's formatter is left a line whose format holds anything the
// route log's own formatter does not do exactly as it (route_format.h).
enum class Kind : uint8_t { number, text, other };

template <class T>
constexpr Kind kindOf() {
    using U = std::remove_cvref_t<T>;
    using E = std::remove_cv_t<std::remove_pointer_t<std::decay_t<U>>>;
    if constexpr (std::is_integral_v<U> || (std::is_enum_v<U> && std::is_convertible_v<U, int>))
        return sizeof(U) <= sizeof(long long) ? Kind::number : Kind::other;
    else if constexpr (std::is_pointer_v<std::decay_t<U>> &&
                       (std::is_same_v<E, char> || std::is_same_v<E, signed char> ||
                        std::is_same_v<E, unsigned char>))
        return Kind::text;
    else
        return Kind::other;
}
// The size of each number argument: a 64-bit one is read by a "l" or "ll"
// conversion, a narrower one by none, "h" or "hh".
template <class T>
constexpr bool wide() {
    return sizeof(std::remove_cvref_t<T>) > sizeof(int);
}

struct ArgType {
    Kind kind;
    bool wide;
};

// Whether the route log's formatter gives exactly printf's text for this
// format and these arguments (and then reads them one conversion each).
consteval bool recordable(const char* f, const ArgType* args, size_t nargs) {
    size_t used = 0, steps = 0, length = 0;
    for (const char* p = f; *p != '\0'; ++p) ++length;
    if (length > 0xffff) return false;
    while (*f != '\0') {
        if (*f++ != '%') continue;
        if (++steps > 16) return false;
        route_fmt::Spec spec;
        int size = 0;
        const char c = route_fmt::readConversion(f, spec, size);
        if (c == 0) return false;
        if (c == '%') continue;
        if (used == nargs) return false;
        const ArgType a = args[used++];
        if (c == 's' ? a.kind != Kind::text : a.kind != Kind::number || a.wide != (size > 0))
            return false;
    }
    return used == nargs;
}

// A format given to the macros and whether its line may be recorded as it
// is for the log's thread: a text written into the program (checked when
// it is built), not one chosen while it runs (a pointer, which takes the
// way through write()).
template <class... A>
struct Format {
    template <class S>
    requires std::is_array_v<S>
    consteval Format(const S& s)  // NOLINT: a format is written as its text
        : text(s), fits(check(s)) {}
    template <class S>
    requires std::is_pointer_v<S> Format(const S& s)  // NOLINT
        : text(s), fits(false) {}
    const char* text;
    bool fits;

  private:
    static consteval bool check(const char* s) {
        const ArgType types[sizeof...(A) + 1] = {{kindOf<A>(), wide<A>()}..., {Kind::other, false}};
        return recordable(s, types, sizeof...(A));
    }
};

// A line's record: this head, then each argument, a number in 4 bytes (8
// when wider than an int, read by a "l" or "ll" conversion) and a text as
// its 2-byte length and its characters or its place (route_fmt::placeOf);
// or, for a line formatted already, its characters.
struct Head {
    uint8_t kind;
    uint8_t flags;
    uint16_t argBytes;  // the arguments' bytes behind the head
    uint32_t loc;
    uint32_t value;  // the format's place, or the text's length
};
static_assert(sizeof(Head) == 12);
enum : uint8_t { kFormatLater, kFormatted, kSizeCheck };
enum : uint8_t { kLocAfter = 1, kLocBefore = 2, kTooLong = 4 };
// A text argument is kept up to this length: a route line is cut far
// shorter.
constexpr size_t kLongestText = 4096;

// The route task's place in the chunk of records it fills.  A line is
// written at `at` when it fits before `end`; once `at` passes `check`, or
// the log's writing thread marks the chunk `due` (its oldest line 100 ms
// old), added() runs: it hands the chunk off, or starts timing a fresh one.
struct Recorder {
    char* at = nullptr;
    char* end = nullptr;
    char* check = nullptr;
    std::atomic<bool> due{false};
};
extern Recorder recorder;
// Room for n bytes at recorder.at (the full chunk handed to the log's
// threads first).
char* room(size_t n);
void added();

template <class T>
constexpr size_t numberBytes() {
    return wide<T>() ? sizeof(uint64_t) : sizeof(uint32_t);
}

// A text argument's characters.
template <class T>
const char* textOf(const T& a) {
    if constexpr (std::is_array_v<T>)
        return reinterpret_cast<const char*>(&a[0]);
    else
        return reinterpret_cast<const char*>(a);
}

// The bytes of a text argument (0: a null one); len gets its length, or
// kTextAtPlace and place its place.
template <class T>
size_t argBytes(const T& a, size_t& len, uint32_t& place) {
    if constexpr (kindOf<T>() == Kind::text) {
        const char* s = textOf(a);
        if (s == nullptr) return 0;
        if (route_fmt::placeOf(s, place)) {
            len = route_fmt::kTextAtPlace;
            return sizeof(uint16_t) + sizeof place;
        }
        len = strnlen(s, kLongestText);
        return sizeof(uint16_t) + len;
    } else {
        (void)a;
        (void)place;
        return numberBytes<T>();
    }
}

template <class T>
char* putArg(char* p, const T& a, size_t len, uint32_t place) {
    if constexpr (kindOf<T>() == Kind::text) {
        const uint16_t n = static_cast<uint16_t>(len);
        std::memcpy(p, &n, sizeof n);
        if (n == route_fmt::kTextAtPlace) {
            std::memcpy(p + sizeof n, &place, sizeof place);
            return p + sizeof n + sizeof place;
        }
        std::memcpy(p + sizeof n, textOf(a), len);
        return p + sizeof n + len;
    } else {
        (void)len;
        (void)place;
        // As the conversion would read it from a va_list, widened: the low
        // 4 bytes of an int are all its conversion reads.
        using P = decltype(+a);
        const uint64_t w = std::is_signed_v<P> ? static_cast<uint64_t>(static_cast<long long>(+a))
                                               : static_cast<uint64_t>(+a);
        if constexpr (wide<T>()) {
            std::memcpy(p, &w, sizeof w);
        } else {
            const uint32_t n = static_cast<uint32_t>(w);
            std::memcpy(p, &n, sizeof n);
        }
        return p + numberBytes<T>();
    }
}

// Writes one line's record at `at` and returns where it ends; null when it
// does not fit before `end` (need: its size) or cannot be recorded at all
// (need 0: a format without a place, a null text argument, or arguments
// too large).
template <class... A>
char* encode(char* at, const char* end, size_t& need, uint8_t flags, loc_id_t loc,
             const char* format, const A&... a) {
    uint32_t fmt = 0;
    size_t lens[sizeof...(A) + 1] = {};
    uint32_t places[sizeof...(A) + 1] = {};
    size_t i = 0, args = 0;
    bool null = !route_fmt::placeOf(format, fmt);
    auto add = [&](const auto& x) {
        const size_t b = argBytes(x, lens[i], places[i]);
        ++i;
        null |= b == 0;
        args += b;
    };
    (add(a), ...);
    need = null || args > 0xffff ? 0 : sizeof(Head) + args;
    if (need == 0 || at == nullptr || static_cast<size_t>(end - at) < need) return nullptr;
    const Head h{kFormatLater, flags, static_cast<uint16_t>(args), loc.to_u32(), fmt};
    std::memcpy(at, &h, sizeof h);
    char* p = at + sizeof h;
    i = 0;
    ((p = putArg(p, a, lens[i], places[i]), ++i), ...);
    return p;
}

// Records one line with a text argument that has no place (copied) in the
// route task's chunk; false (nothing recorded) when encode cannot.
template <class... A>
[[gnu::noinline]] bool recordTexts(uint8_t flags, loc_id_t loc, const char* format, const A&... a) {
    size_t need = 0;
    char* p = encode(recorder.at, recorder.end, need, flags, loc, format, a...);
    if (p == nullptr) {
        if (need == 0) return false;
        p = encode(room(need), recorder.end, need, flags, loc, format, a...);
        if (p == nullptr) return false;
    }
    recorder.at = p;
    return true;
}

// The bytes of an argument recorded at the call: a number, or a text by
// its place.
template <class T>
constexpr size_t fixedBytes() {
    if constexpr (kindOf<T>() == Kind::text)
        return sizeof(uint16_t) + sizeof(uint32_t);
    else
        return numberBytes<T>();
}

// Records one line in the route task's chunk; false (nothing recorded)
// when it cannot be.  A line of numbers and texts of the program's own,
// nearly every one of a generation, is written here at the call: its size
// is known when the program is built.
template <class... A>
inline bool record(uint8_t flags, loc_id_t loc, const char* format, const A&... a) {
    uint32_t fmt = 0;
    if (!route_fmt::placeOf(format, fmt)) return false;
    constexpr size_t texts = (size_t{0} + ... + (kindOf<A>() == Kind::text ? 1 : 0));
    uint32_t places[texts + 1];
    bool placed = true;
    if constexpr (texts > 0) {
        size_t i = 0;
        auto find = [&](const auto& x) {
            if constexpr (kindOf<decltype(x)>() == Kind::text)
                placed = placed && route_fmt::placeOf(textOf(x), places[i++]);
        };
        (find(a), ...);
    }
    if (placed) [[likely]] {
        constexpr size_t args = (size_t{0} + ... + fixedBytes<A>());
        constexpr size_t need = sizeof(Head) + args;
        char* p = recorder.at;
        if (static_cast<size_t>(recorder.end - p) < need) [[unlikely]]
            p = room(need);
        const Head h{kFormatLater, flags, static_cast<uint16_t>(args), loc.to_u32(), fmt};
        std::memcpy(p, &h, sizeof h);
        p += sizeof h;
        size_t i = 0;
        auto put = [&](const auto& x) {
            if constexpr (kindOf<decltype(x)>() == Kind::text)
                p = putArg(p, x, route_fmt::kTextAtPlace, places[i++]);
            else
                p = putArg(p, x, 0, 0);
        };
        (put(a), ...);
        recorder.at = p;
    } else if (!recordTexts(flags, loc, format, a...)) {
        return false;
    }
    if (recorder.at >= recorder.check || recorder.due.load(std::memory_order_relaxed)) [[unlikely]]
        added();
    return true;
}

// An argument as a C variadic function takes it.
template <class T>
auto vararg(const T& a) {
    if constexpr (std::is_array_v<T>)
        return static_cast<const std::remove_extent_t<T>*>(a);
    else
        return a;
}

inline void formatCheck(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void formatCheck(const char*, ...) {}

}  // namespace route_log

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

    // One line of the macros below: a line for the route log alone is
    // recorded and formatted by the log's thread.
    template <Form F, int Type, class... A>
    void line(loc_id_t loc, unsigned level, const char* file, int ln,
              route_log::Format<std::type_identity_t<A>...> format, const A&... args) {
        constexpr bool console = F == Form::noLoc ? Type != 0 : Type == 1;
        constexpr uint8_t flags = (Type == 2 && F != Form::noLoc ? route_log::kLocAfter : 0) |
                                  (Type == 3 && F == Form::locBoth ? route_log::kLocBefore : 0);
        if (format.fits && routeLogOn && (!console || !sends(F, Type, level)) &&
            route_log::record(flags, loc, format.text, args...))
            return;
        _Pragma("GCC diagnostic push");
        _Pragma("GCC diagnostic ignored \"-Wformat-nonliteral\"");
        _Pragma("GCC diagnostic ignored \"-Wformat-security\"");
        write(F, loc, level, file, ln, Type, format.text, route_log::vararg(args)...);
        _Pragma("GCC diagnostic pop");
    }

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
// The format is checked as printf's (the call is never made), and its
// arguments are evaluated once.
#define RT_LINE(type, level, loc, ...)                                                         \
    do {                                                                                       \
        if (false) route_log::formatCheck(__VA_ARGS__);                                        \
        if (logIt != nullptr)                                                                  \
            logIt->line<RouteLogging::Form::locBoth, type>((loc), (level), __FILE__, __LINE__, \
                                                           __VA_ARGS__);                       \
    } while (0)
#define RT_LOG(loc, ...) RT_LINE(0, RT_COMMENTS, loc, __VA_ARGS__)
#define RT_TRACE(level, loc, ...) RT_LINE(1, level, loc, __VA_ARGS__)
#define RT_LOC(loc, ...) RT_LINE(2, RT_COMMENTS, loc, __VA_ARGS__)
#define RT_LOC_BEFORE(loc, ...) RT_LINE(3, RT_COMMENTS, loc, __VA_ARGS__)
