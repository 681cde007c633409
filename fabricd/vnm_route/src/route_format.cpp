#include "vnm_route/route_format.h"

#include <link.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Counts every character as vsnprintf does and keeps those that fit.
class Out {
  public:
    Out(char* p, size_t size) : p_(p), cap_(size > 0 ? size - 1 : 0) {}

    void put(const char* s, size_t len) {
        if (n_ < cap_) std::memcpy(p_ + n_, s, len < cap_ - n_ ? len : cap_ - n_);
        n_ += len;
    }
    void pad(char c, size_t len) {
        if (n_ < cap_) std::memset(p_ + n_, c, len < cap_ - n_ ? len : cap_ - n_);
        n_ += len;
    }
    size_t count() const { return n_; }
    void end(size_t size) {
        if (size > 0) p_[n_ < cap_ ? n_ : cap_] = '\0';
    }

  private:
    char* p_;
    size_t cap_;
    size_t n_ = 0;
};

using route_fmt::readConversion;
using route_fmt::Spec;

void putField(Out& o, const Spec& s, const char* text, size_t len) {
    const size_t w = static_cast<size_t>(s.width);
    if (!s.left && w > len) o.pad(' ', w - len);
    o.put(text, len);
    if (s.left && w > len) o.pad(' ', w - len);
}

// The digits of v end at end; the divisors are constants, so that no
// division instruction is left, and a value that fits 32 bits is divided
// as such.
template <unsigned Base, class U>
size_t digitsOf(char* end, U v, const char* set) {
    size_t nd = 0;
    while (v != 0) {
        *--end = set[v % Base];
        v /= Base;
        ++nd;
    }
    return nd;
}

template <unsigned Base>
size_t digitsOf(char* end, unsigned long long v, const char* set) {
    if (v <= 0xffffffffull) return digitsOf<Base, unsigned>(end, static_cast<unsigned>(v), set);
    return digitsOf<Base, unsigned long long>(end, v, set);
}

void putNumber(Out& o, const Spec& s, unsigned long long v, bool negative, unsigned base,
               bool upper) {
    char digits[24];
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* end = digits + sizeof digits;
    const size_t nd = base == 10 ? digitsOf<10>(end, v, set) : digitsOf<16>(end, v, set);
    // The precision is the least number of digits; a zero with precision
    // 0 has none.
    const size_t least = s.prec < 0 ? 1 : static_cast<size_t>(s.prec);
    const size_t zeros = least > nd ? least - nd : 0;
    const size_t len = (negative ? 1 : 0) + zeros + nd;
    const size_t w = static_cast<size_t>(s.width);
    const bool zeroPad = s.zero && !s.left && s.prec < 0;
    if (!s.left && !zeroPad && w > len) o.pad(' ', w - len);
    if (negative) o.put("-", 1);
    if (zeroPad && w > len) o.pad('0', w - len);
    o.pad('0', zeros);
    o.put(digits + sizeof digits - nd, nd);
    if (s.left && w > len) o.pad(' ', w - len);
}

// The arguments as a va_list gives them.
struct FromList {
    va_list& ap;
    long long sint(int m) {
        return m == 2 ? va_arg(ap, long long) : m == 1 ? va_arg(ap, long) : va_arg(ap, int);
    }
    unsigned long long uint(int m) {
        return m == 2   ? va_arg(ap, unsigned long long)
               : m == 1 ? va_arg(ap, unsigned long)
                        : va_arg(ap, unsigned);
    }
    // len: the characters up to the terminator, but no more than most.
    const char* str(size_t& len, size_t most) {
        const char* p = va_arg(ap, const char*);
        if (p != nullptr) len = strnlen(p, most);
        return p;
    }
};

// A string is kept up to this length: a route line is cut far shorter.
constexpr size_t kLongestKept = 4096;

// The arguments as routeRecordArgs and route_log::record keep them: a
// number in 4 bytes, or 8 for a "l" or "ll" conversion, a string as its
// 2-byte length and its characters or as its place.
struct FromRecord {
    const char*& p;
    template <class T>
    T take() {
        T v;
        std::memcpy(&v, p, sizeof v);
        p += sizeof v;
        return v;
    }
    // Read as the conversion reads a va_list's argument.
    long long sint(int m) {
        return m > 0 ? static_cast<long long>(take<uint64_t>())
                     : static_cast<int>(take<uint32_t>());
    }
    unsigned long long uint(int m) { return m > 0 ? take<uint64_t>() : take<uint32_t>(); }
    const char* str(size_t& len, size_t most) {
        const uint16_t n = take<uint16_t>();
        if (n == route_fmt::kTextAtPlace) {
            const char* s = route_fmt::atPlace(take<uint32_t>());
            len = strnlen(s, most < kLongestKept ? most : kLongestKept);
            return s;
        }
        const char* s = p;
        p = s + n;
        len = n < most ? n : most;
        return s;
    }
};

constexpr int kHandOver = INT_MIN;

// kHandOver when the format needs the C library.
template <class Args>
int format(char* out, size_t size, const char* f, Args args) {
    Out o(out, size);
    for (;;) {
        const char* pct = std::strchr(f, '%');
        if (pct == nullptr) {
            o.put(f, std::strlen(f));
            break;
        }
        o.put(f, static_cast<size_t>(pct - f));
        f = pct + 1;
        Spec s;
        int lenMod = 0;
        const char c = readConversion(f, s, lenMod);
        switch (c) {
            case '%':
                o.put("%", 1);
                break;
            case 'd':
            case 'i': {
                long long v = args.sint(lenMod);
                if (lenMod == -1) v = static_cast<short>(v);
                if (lenMod == -2) v = static_cast<signed char>(v);
                const bool neg = v < 0;
                const unsigned long long mag = neg ? 0ull - static_cast<unsigned long long>(v)
                                                   : static_cast<unsigned long long>(v);
                putNumber(o, s, mag, neg, 10, false);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                unsigned long long v = args.uint(lenMod);
                if (lenMod == -1) v = static_cast<unsigned short>(v);
                if (lenMod == -2) v = static_cast<unsigned char>(v);
                putNumber(o, s, v, false, c == 'u' ? 10 : 16, c == 'X');
                break;
            }
            case 'c': {
                const char ch = static_cast<char>(args.sint(0));
                putField(o, s, &ch, 1);
                break;
            }
            case 's': {
                size_t len = 0;
                const char* str = args.str(len, s.prec >= 0 ? size_t(s.prec) : SIZE_MAX);
                if (str == nullptr) return kHandOver;
                putField(o, s, str, len);
                break;
            }
            default:
                return kHandOver;
        }
    }
    if (o.count() > static_cast<size_t>(INT_MAX)) return kHandOver;
    o.end(size);
    return static_cast<int>(o.count());
}

}  // namespace

int routeVformat(char* out, size_t size, const char* fmt, va_list ap) {
    va_list mine;
    va_copy(mine, ap);
    int rc = format(out, size, fmt, FromList{mine});
    va_end(mine);
    if (rc == kHandOver) {
        _Pragma("GCC diagnostic push");
        _Pragma("GCC diagnostic ignored \"-Wformat-nonliteral\"");
        rc = std::vsnprintf(out, size, fmt, ap);
        _Pragma("GCC diagnostic pop");
    }
    return rc;
}

int routeFormat(char* out, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = routeVformat(out, size, fmt, ap);
    va_end(ap);
    return rc;
}

// ---- formats read once

namespace {

constexpr unsigned kMostSteps = 16;
constexpr unsigned kSlots = 1024;

struct Step {
    uint16_t litAt = 0, litLen = 0;  // the literal text before the conversion
    char conv = 0;
    int8_t lenMod = 0;
    Spec spec;
};

}  // namespace

struct RouteFormats::Steps {
    const char* fmt = nullptr;
    bool handled = false;
    uint8_t n = 0;
    uint16_t tailAt = 0, tailLen = 0;
    Step step[kMostSteps];
};

RouteFormats::RouteFormats() : slots_(new Steps[kSlots]) {}
RouteFormats::~RouteFormats() { delete[] slots_; }

namespace {

void compile(RouteFormats::Steps& st, const char* fmt) {
    st = RouteFormats::Steps{};
    st.fmt = fmt;
    const size_t total = std::strlen(fmt);
    if (total > 0xffff) return;
    const char* f = fmt;
    for (;;) {
        const char* pct = std::strchr(f, '%');
        if (pct == nullptr) break;
        if (st.n == kMostSteps) return;
        Step& s = st.step[st.n++];
        s.litAt = static_cast<uint16_t>(f - fmt);
        s.litLen = static_cast<uint16_t>(pct - f);
        f = pct + 1;
        int lenMod = 0;
        s.conv = readConversion(f, s.spec, lenMod);
        s.lenMod = static_cast<int8_t>(lenMod);
        if (s.conv == 0) return;
    }
    st.tailAt = static_cast<uint16_t>(f - fmt);
    st.tailLen = static_cast<uint16_t>(total - st.tailAt);
    st.handled = true;
}

// format() over the steps.
template <class Args>
int formatSteps(char* out, size_t size, const RouteFormats::Steps& st, Args args) {
    Out o(out, size);
    for (unsigned i = 0; i < st.n; ++i) {
        const Step& s = st.step[i];
        o.put(st.fmt + s.litAt, s.litLen);
        switch (s.conv) {
            case '%':
                o.put("%", 1);
                break;
            case 'd':
            case 'i': {
                long long v = args.sint(s.lenMod);
                if (s.lenMod == -1) v = static_cast<short>(v);
                if (s.lenMod == -2) v = static_cast<signed char>(v);
                const bool neg = v < 0;
                const unsigned long long mag = neg ? 0ull - static_cast<unsigned long long>(v)
                                                   : static_cast<unsigned long long>(v);
                putNumber(o, s.spec, mag, neg, 10, false);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                unsigned long long v = args.uint(s.lenMod);
                if (s.lenMod == -1) v = static_cast<unsigned short>(v);
                if (s.lenMod == -2) v = static_cast<unsigned char>(v);
                putNumber(o, s.spec, v, false, s.conv == 'u' ? 10 : 16, s.conv == 'X');
                break;
            }
            case 'c': {
                const char ch = static_cast<char>(args.sint(0));
                putField(o, s.spec, &ch, 1);
                break;
            }
            default: {  // 's'
                size_t len = 0;
                const char* str = args.str(len, s.spec.prec >= 0 ? size_t(s.spec.prec) : SIZE_MAX);
                if (str == nullptr) return kHandOver;
                putField(o, s.spec, str, len);
                break;
            }
        }
    }
    o.put(st.fmt + st.tailAt, st.tailLen);
    o.end(size);
    return static_cast<int>(o.count());
}

// The read-only segment that holds kPlaceBase.
route_fmt::ReadOnly findReadOnly() {
    route_fmt::ReadOnly found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* out = static_cast<route_fmt::ReadOnly*>(data);
            const uintptr_t base = reinterpret_cast<uintptr_t>(route_fmt::kPlaceBase);
            for (unsigned i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
                const uintptr_t from = info->dlpi_addr + ph.p_vaddr;
                if (base - from >= ph.p_memsz || ph.p_memsz >= (uintptr_t{1} << 31)) continue;
                *out = {from, ph.p_memsz};
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

}  // namespace

const char route_fmt::kPlaceBase[1] = {0};
route_fmt::ReadOnly route_fmt::readOnly = findReadOnly();

const RouteFormats::Steps* RouteFormats::steps(const char* fmt) {
    const uint64_t h = (reinterpret_cast<uintptr_t>(fmt) * 0x9E3779B97F4A7C15ull) >> 54;
    Steps& st = slots_[h % kSlots];
    if (st.fmt != fmt) compile(st, fmt);
    return st.handled ? &st : nullptr;
}

char* routeRecordArgs(RouteFormats& formats, char* at, const char* end, const char* f, va_list ap) {
    uint32_t place = 0;
    if (!route_fmt::placeOf(f, place)) return nullptr;
    const RouteFormats::Steps* st = formats.steps(f);
    if (st == nullptr) return nullptr;
    va_list mine;
    va_copy(mine, ap);
    FromList args{mine};
    for (unsigned i = 0; at != nullptr && i < st->n; ++i) {
        const Step& s = st->step[i];
        uint64_t word;
        switch (s.conv) {
            case '%':
                continue;
            case 'd':
            case 'i':
            case 'c':
                word = static_cast<unsigned long long>(args.sint(s.lenMod));
                break;
            case 'u':
            case 'x':
            case 'X':
                word = args.uint(s.lenMod);
                break;
            default: {  // 's'
                size_t len = 0;
                const size_t most = s.spec.prec >= 0 && size_t(s.spec.prec) < kLongestKept
                                        ? size_t(s.spec.prec)
                                        : kLongestKept;
                const char* str = args.str(len, most);
                if (str == nullptr || static_cast<size_t>(end - at) < sizeof(uint16_t) + len) {
                    at = nullptr;
                    continue;
                }
                const uint16_t n = static_cast<uint16_t>(len);
                std::memcpy(at, &n, sizeof n);
                std::memcpy(at + sizeof n, str, n);
                at += sizeof n + n;
                continue;
            }
        }
        const size_t bytes = s.lenMod > 0 ? sizeof word : sizeof(uint32_t);
        if (static_cast<size_t>(end - at) < bytes) {
            at = nullptr;
            continue;
        }
        if (bytes == sizeof word) {
            std::memcpy(at, &word, sizeof word);
        } else {
            const uint32_t narrow = static_cast<uint32_t>(word);
            std::memcpy(at, &narrow, sizeof narrow);
        }
        at += bytes;
    }
    va_end(mine);
    return at;
}

int routeFormatRecorded(RouteFormats& formats, char* out, size_t size, const char* fmt,
                        const char*& args) {
    const RouteFormats::Steps* st = formats.steps(fmt);
    if (st != nullptr) return formatSteps(out, size, *st, FromRecord{args});
    return format(out, size, fmt, FromRecord{args});
}
