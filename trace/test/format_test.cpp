// The trace records' own formatter gives the text vsnprintf gives, for the
// conversions it writes itself and for those it hands over.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>

#include "tr_format.h"

namespace {

struct Both {
    std::string ours, libc;
    int ours_n = 0, libc_n = 0;
};

Both both(size_t cap, const char* format, ...) {
    Both b;
    std::string o(cap, 'Q'), l(cap, 'Q');
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    b.ours_n = tr::format_text(o.data(), cap, format, ap);
    b.libc_n = vsnprintf(l.data(), cap, format, again);
    va_end(again);
    va_end(ap);
    b.ours = o.c_str();
    b.libc = l.c_str();
    return b;
}

#define SAME(cap, ...)                                 \
    do {                                               \
        const Both b = both(cap, __VA_ARGS__);         \
        EXPECT_EQ(b.libc, b.ours) << #__VA_ARGS__;     \
        EXPECT_EQ(b.libc_n, b.ours_n) << #__VA_ARGS__; \
    } while (0)

TEST(TraceFormat, WrittenConversionsMatchTheCLibrary) {
    SAME(256, "plain text, no conversion");
    SAME(256, "100%% of %u", 7u);
    SAME(256, "routg: ctb %u flags 0x%08x kind %u class %u\n", 65535u, 0x20002009u, 4u, 2u);
    SAME(256, "rmctrl: %s: response 0x%04x flags 0x%04x, %u bytes\n", "samplerm", 0x400eu, 0u,
         216u);
    SAME(256, "%d %d %d %i", 0, -1, INT_MIN, INT_MAX);
    SAME(256, "%5d|%-5d|%05d|%-05d|%05d", 42, 42, 42, -42, -42);
    SAME(256, "%x %X %08X %lx %llx %llu", 0xdeadbeefu, 0xabcu, 0x1fu, ULONG_MAX, ULLONG_MAX,
         ULLONG_MAX);
    SAME(256, "%ld %lld %lld", LONG_MIN, LLONG_MIN, 12345678901234ll);
    SAME(256, "%hd %hu %hhd %hhu %hx", 70000, 70000, 300, 300, 0x12345);
    SAME(256, "%zu %zd %zx", size_t{1} << 40, ptrdiff_t{-5}, size_t{255});
    SAME(256, "[%s] [%8s] [%-8s] [%s] [%c%c] [%3c]", "", "ab", "ab", static_cast<char*>(nullptr),
         'o', 'k', 'z');
    SAME(256, "%--5d|%0-4u|%-0x", 3, 4u, 5u);
    SAME(256, "%3s", "longer than the width");
}

TEST(TraceFormat, OtherConversionsGoToTheCLibrary) {
    SAME(256, "%.3s %u", "abcdef", 9u);
    SAME(256, "%+d % d %#x %#o", 5, 5, 255u, 8u);
    SAME(256, "%*d|%-*s", 6, 12, 4, "ab");
    SAME(256, "%f %e %g %a", 1.5, 2.5, 3.25, 1.0);
    SAME(256, "%p %o", static_cast<void*>(nullptr), 8u);
    SAME(256, "%ls", L"wide");
    SAME(256, "%600d", 1);
    SAME(256, "ends in a lone %");
}

TEST(TraceFormat, TextBeyondTheBufferIsCutAndCounted) {
    SAME(1, "%s", "anything");
    SAME(8, "0123456789");
    SAME(8, "%u-%u-%u", 1000u, 2000u, 3000u);
    SAME(8, "%-10s|", "ab");
    SAME(8, "%010d", -7);
    SAME(5, "%s%s", "ab", "cdef");
}

}  // namespace
