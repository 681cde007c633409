// The route log's line formatter: the printf conversions the route texts
// use (d i u x X c s and %%, the '-' and '0' flags, a width, a precision,
// and the h, hh, l and ll sizes) written straight into the caller's buffer,
// with exactly vsnprintf's result.  A route generation writes millions of
// lines; the C library's formatter costs several times the routing itself.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace route_fmt {

// A text in the read-only data of the program the route code is built
// into never changes while it runs: a record keeps its place (4 bytes)
// instead of its address or its characters.  The range is learnt when the
// program starts; before that nothing has a place.
extern const char kPlaceBase[];
struct ReadOnly {
    uintptr_t from = 0, size = 0;
};
extern ReadOnly readOnly;

inline bool placeOf(const char* p, uint32_t& place) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (a - readOnly.from >= readOnly.size) return false;
    place = static_cast<uint32_t>(a - reinterpret_cast<uintptr_t>(kPlaceBase));
    return true;
}
inline const char* atPlace(uint32_t place) {
    // The base lies inside the range, far smaller than 2 GiB: a text below
    // it has a negative distance, which 32 bits keep too.
    return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(kPlaceBase) +
                                         static_cast<uintptr_t>(static_cast<int32_t>(place)));
}

// A recorded text argument: its 2-byte length and characters, or this in
// the length and the text's 4-byte place.
constexpr uint16_t kTextAtPlace = 0xffff;

struct Spec {
    bool left = false;
    bool zero = false;
    int width = 0;
    int prec = -1;
};

// Widths and precisions of a route text are small; a larger one is left to
// the C library rather than risk an overflow here.
constexpr int kLargest = 4096;

constexpr int readNumber(const char*& f) {
    int n = 0;
    while (*f >= '0' && *f <= '9') {
        if (n > kLargest) return -1;
        n = n * 10 + (*f++ - '0');
    }
    return n > kLargest ? -1 : n;
}

// The flags, width, precision and size of the conversion after a '%', and
// its letter; 0 for one this formatter leaves to the C library.
constexpr char readConversion(const char*& f, Spec& s, int& lenMod) {
    for (;; ++f) {
        if (*f == '-')
            s.left = true;
        else if (*f == '0')
            s.zero = true;
        else
            break;
    }
    if ((s.width = readNumber(f)) < 0) return 0;
    if (*f == '.') {
        ++f;
        if ((s.prec = readNumber(f)) < 0) return 0;
    }
    lenMod = 0;  // -2 hh, -1 h, 1 l, 2 ll
    if (*f == 'h') {
        lenMod = f[1] == 'h' ? -2 : -1;
        f += lenMod == -2 ? 2 : 1;
    } else if (*f == 'l') {
        lenMod = f[1] == 'l' ? 2 : 1;
        f += lenMod;
    }
    const char c = *f;
    if (c == '\0') return 0;
    ++f;
    switch (c) {
        case '%':
            return s.left || s.zero || s.width != 0 || s.prec >= 0 || lenMod != 0 ? 0 : c;
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
            return c;
        case 'c':
            return lenMod != 0 || s.prec >= 0 || s.zero ? 0 : c;
        case 's':
            return lenMod != 0 || s.zero ? 0 : c;
        default:
            return 0;
    }
}

}  // namespace route_fmt

// As vsnprintf(out, size, format, ap).  A format with anything else (other
// flags or conversions, a '*' width, a null string) is handed to vsnprintf
// itself, so every format gives the C library's text.
int routeVformat(char* out, size_t size, const char* format, va_list ap);
int routeFormat(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The formats one thread has met, each read once into its steps (the
// literal pieces and the conversions): a route text is formatted millions
// of times.  Keyed by the format's address, so only for formats in the
// program's read-only data (placeOf), which never change.
class RouteFormats {
  public:
    RouteFormats();
    ~RouteFormats();
    RouteFormats(const RouteFormats&) = delete;
    RouteFormats& operator=(const RouteFormats&) = delete;

    struct Steps;
    // Null for a format this formatter leaves to the C library.
    const Steps* steps(const char* format);

  private:
    Steps* slots_;
};

// A line formatted later, on another thread: its arguments are stored from
// at (up to end) as the format reads them, a number in 4 bytes (8 for a
// "l" or "ll" conversion), every string copied (up to 4096 characters: a
// line is cut far shorter); returns where they end.  Null for a format
// left to the C library or without a place (placeOf), or when the room is
// too short.
char* routeRecordArgs(RouteFormats& formats, char* at, const char* end, const char* format,
                      va_list ap);
// routeVformat from the arguments routeRecordArgs kept at args, which is
// moved past them.
int routeFormatRecorded(RouteFormats& formats, char* out, size_t size, const char* format,
                        const char*& args);
