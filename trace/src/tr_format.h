// The text of a formatted trace record.  Daemons record a formatted line
// for many of their steps at the default levels, mostly of integers and
// strings; vsnprintf spends about two thousand instructions on a line like
// that.  The conversions those lines use are written here directly, with
// the same text vsnprintf gives; a format with anything else (precision, a
// sign or alternate form flag, a width from the arguments, floating point,
// pointers, positional arguments) goes to vsnprintf as a whole.
#pragma once

#include <string.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tr {

namespace fmt_detail {

// What a conversion specification asks for, or `ok` false when it is not
// one of those written here.
struct Spec {
    bool ok = false;
    bool left = false;
    bool zero = false;
    unsigned width = 0;
    int length = 0;  // 0 int, 1 long, 2 long long, -1 short, -2 char, 3 size_t
    char conv = 0;
    const char* end = nullptr;  // past the conversion character
};

inline Spec parse(const char* f) {
    Spec s;
    for (;; ++f) {
        if (*f == '-') {
            s.left = true;
        } else if (*f == '0') {
            s.zero = true;
        } else {
            break;
        }
    }
    while (*f >= '0' && *f <= '9') {
        s.width = s.width * 10 + unsigned(*f - '0');
        if (s.width > 512) return s;
        ++f;
    }
    if (*f == 'l') {
        s.length = 1;
        if (*++f == 'l') {
            s.length = 2;
            ++f;
        }
    } else if (*f == 'h') {
        s.length = -1;
        if (*++f == 'h') {
            s.length = -2;
            ++f;
        }
    } else if (*f == 'z') {
        s.length = 3;
        ++f;
    }
    s.conv = *f;
    switch (s.conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
            s.ok = true;
            break;
        case 's':
        case 'c':
            // A zero flag on text is not defined; a length on it is a wide one.
            s.ok = !s.zero && s.length == 0;
            break;
        default:
            return s;
    }
    s.end = f + 1;
    return s;
}

// Appends to [*at, stop), counting what does not fit.
struct Out {
    char* at;
    char* stop;
    size_t total = 0;
    void put(char c) {
        if (at < stop) *at++ = c;
        ++total;
    }
    void put(const char* p, size_t n) {
        const size_t room = size_t(stop - at);
        const size_t k = n < room ? n : room;
        std::memcpy(at, p, k);
        at += k;
        total += n;
    }
    void pad(char c, size_t n) {
        for (; n > 0; --n) put(c);
    }
};

}  // namespace fmt_detail

// Formats into out[0, cap) (cap at least 1), NUL-terminated; the length of
// the whole text as vsnprintf counts it.
inline int format_text(char* out, size_t cap, const char* format, va_list ap) {
    using namespace fmt_detail;
    // A conversion not written here hands the whole format, with the
    // arguments as they came, to vsnprintf.
    va_list start;
    va_copy(start, ap);
    Out o{out, out + cap - 1};
    for (const char* f = format; *f != '\0';) {
        if (*f != '%') {
            const char* lit = f;
            f = strchrnul(f, '%');
            o.put(lit, size_t(f - lit));
            continue;
        }
        if (f[1] == '%') {
            o.put('%');
            f += 2;
            continue;
        }
        const Spec s = parse(f + 1);
        if (!s.ok) {
            const int n = vsnprintf(out, cap, format, start);
            va_end(start);
            return n;
        }
        f = s.end;
        char digits[24];
        const char* body = digits;
        size_t len = 0;
        bool negative = false;
        if (s.conv == 's') {
            body = va_arg(ap, const char*);
            if (body == nullptr) body = "(null)";
            len = std::strlen(body);
        } else if (s.conv == 'c') {
            digits[0] = static_cast<char>(va_arg(ap, int));
            len = 1;
        } else {
            unsigned long long v;
            if (s.conv == 'd' || s.conv == 'i') {
                long long x;
                switch (s.length) {
                    case 1:
                        x = va_arg(ap, long);
                        break;
                    case 2:
                        x = va_arg(ap, long long);
                        break;
                    case 3:
                        x = static_cast<long long>(va_arg(ap, ptrdiff_t));
                        break;
                    case -1:
                        x = static_cast<short>(va_arg(ap, int));
                        break;
                    case -2:
                        x = static_cast<signed char>(va_arg(ap, int));
                        break;
                    default:
                        x = va_arg(ap, int);
                        break;
                }
                negative = x < 0;
                v = negative ? 0ull - static_cast<unsigned long long>(x)
                             : static_cast<unsigned long long>(x);
            } else {
                switch (s.length) {
                    case 1:
                        v = va_arg(ap, unsigned long);
                        break;
                    case 2:
                        v = va_arg(ap, unsigned long long);
                        break;
                    case 3:
                        v = va_arg(ap, size_t);
                        break;
                    case -1:
                        v = static_cast<unsigned short>(va_arg(ap, unsigned));
                        break;
                    case -2:
                        v = static_cast<unsigned char>(va_arg(ap, unsigned));
                        break;
                    default:
                        v = va_arg(ap, unsigned);
                        break;
                }
            }
            char* end = digits + sizeof digits;
            char* p = end;
            if (s.conv == 'x' || s.conv == 'X') {
                const char* set = s.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
                do {
                    *--p = set[v & 15];
                    v >>= 4;
                } while (v != 0);
            } else {
                do {
                    *--p = static_cast<char>('0' + v % 10);
                    v /= 10;
                } while (v != 0);
            }
            body = p;
            len = size_t(end - p);
        }
        const size_t used = len + (negative ? 1 : 0);
        const size_t fill = s.width > used ? s.width - used : 0;
        if (s.left) {
            if (negative) o.put('-');
            o.put(body, len);
            o.pad(' ', fill);
        } else if (s.zero) {
            if (negative) o.put('-');
            o.pad('0', fill);
            o.put(body, len);
        } else {
            o.pad(' ', fill);
            if (negative) o.put('-');
            o.put(body, len);
        }
    }
    va_end(start);
    *o.at = '\0';
    return o.total > 0x7fffffff ? 0x7fffffff : static_cast<int>(o.total);
}

}  // namespace tr
