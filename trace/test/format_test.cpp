// The trace records' own formatter gives the text vsnprintf gives, for the
// conversions it writes itself and for those it hands over.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <random>
#include <string>
#include <variant>

#include "tr_format.h"

namespace {

// Checks tr::format_text against vsnprintf: the same format, arguments and buffer size go to both,
// and the text and the returned count must agree. Expected results are thus never spelled out here
// but come from the C library at run time. The fixed tests state their cases through SAME, which
// wraps both(). The random test draws formats and arguments from Maker and calls both() itself, so
// it can print the failing format and stop early.
struct Both {
    std::string ours, libc;
    int ours_n = 0, libc_n = 0;
};

Both both(size_t cap, const char* format, ...) {
    Both b;
    // The Q filling makes a missing terminator visible: c_str() would run on into the Qs and the
    // texts would differ.
    std::string o(cap, 'Q'), l(cap, 'Q');
    va_list ap, again;
    va_start(ap, format);
    // The copy has to be taken before the first formatter runs, since reading arguments leaves ap
    // unusable for a second pass.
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
    // INT_MIN has no positive counterpart in int, so a formatter that simply negates the value
    // would overflow here.
    SAME(256, "%d %d %d %i", 0, -1, INT_MIN, INT_MAX);
    // A minus flag overrides zero filling, and zeros go after the sign: the last two give "-42  "
    // and "-0042".
    SAME(256, "%5d|%-5d|%05d|%-05d|%05d", 42, 42, 42, -42, -42);
    SAME(256, "%x %X %08X %lx %llx %llu", 0xdeadbeefu, 0xabcu, 0x1fu, ULONG_MAX, ULLONG_MAX,
         ULLONG_MAX);
    SAME(256, "%ld %lld %lld", LONG_MIN, LLONG_MIN, 12345678901234ll);
    // The arguments arrive as whole ints and must be narrowed by the length: 70000 prints as 4464,
    // 300 as 44, 0x12345 as 2345.
    SAME(256, "%hd %hu %hhd %hhu %hx", 70000, 70000, 300, 300, 0x12345);
    SAME(256, "%zu %zd %zx", size_t{1} << 40, ptrdiff_t{-5}, size_t{255});
    SAME(256, "[%s] [%8s] [%-8s] [%s] [%c%c] [%3c]", "", "ab", "ab", static_cast<char*>(nullptr),
         'o', 'k', 'z');
    SAME(256, "%--5d|%0-4u|%-0x", 3, 4u, 5u);
    SAME(256, "%3s", "longer than the width");
}

TEST(TraceFormat, OtherConversionsGoToTheCLibrary) {
    // The %u after a precision shows that the argument list is still in step: it must read 9.
    SAME(256, "%.3s %u", "abcdef", 9u);
    SAME(256, "%+d % d %#x %#o", 5, 5, 255u, 8u);
    // Each star takes an int of its own ahead of the value, giving "    12|ab  ".
    SAME(256, "%*d|%-*s", 6, 12, 4, "ab");
    SAME(256, "%f %e %g %a", 1.5, 2.5, 3.25, 1.0);
    SAME(256, "%p %o", static_cast<void*>(nullptr), 8u);
    SAME(256, "%ls", L"wide");
    // The field is wider than the buffer: 255 spaces are kept, yet the count is 600.
    SAME(256, "%600d", 1);
    SAME(256, "ends in a lone %");
}

// Formats made at random of literal text and three conversions, each with
// any mix of the flags, widths, precisions, lengths and conversion
// characters, those written here and those handed over, and an argument of
// the type its conversion takes, into buffers of any size: vsnprintf's text
// and count every time.
using Arg = std::variant<int, unsigned, long, unsigned long, long long, unsigned long long, double,
                         const char*>;

struct Conversion {
    std::string spec;
    Arg arg;
};

class Maker {
  public:
    explicit Maker(uint64_t seed) : g_(seed) {}

    std::string literal() {
        static const char* const kText[] = {"",   "",     "x",  " ", "flags 0x", ": ",
                                            "%%", "a%%b", "\n", "[", "]|"};
        // A percent sign appears here only doubled, so literal text cannot begin a conversion by
        // accident; the empty entries let conversions touch.
        return kText[pick(std::size(kText))];
    }

    Conversion conversion() {
        std::string spec = "%";
        static const char kFlags[] = {'-', '0', '-', '0', '+', ' ', '#'};
        // Up to three flags, repeats included; minus and zero are listed twice to come up more
        // often.
        for (size_t n = pick(4); n > 0; --n) spec += kFlags[pick(std::size(kFlags))];
        switch (pick(6)) {
            case 0:
            case 1:
                break;
            case 2:
                spec += std::to_string(1 + pick(9));
                break;
            case 3:
                spec += std::to_string(10 + pick(40));
                break;
            case 4:
                spec += "0" + std::to_string(pick(20));  // more zeros before the width
                break;
            default:
                spec += std::to_string(400 + pick(300));  // about the formatter's bound
                break;
        }
        if (pick(8) == 0) spec += "." + std::to_string(pick(12));
        static const char kConv[] = {'d', 'i', 'u', 'x', 'X', 'c', 's', 'o', 'f', 'e', 'g'};
        const char conv = kConv[pick(std::size(kConv))];
        Arg arg;
        if (conv == 'c') {
            if (pick(6) == 0) spec += 'l';  // a wide character: ASCII only, as "C" knows
            // A zero character ends the compared text early, as both() reads it with c_str(); the
            // counts still cover what follows.
            arg = pick(6) == 0 ? 0 : int(pick(6) == 0 ? 1 + pick(255) : ' ' + pick(95));
        } else if (conv == 's') {
            static const char* const kStrings[] = {
                "", "a", "samplerm", "text of forty characters, more or less..", nullptr};
            arg = kStrings[pick(std::size(kStrings))];
        } else if (conv == 'f' || conv == 'e' || conv == 'g') {
            if (pick(4) == 0) spec += 'l';
            // The shift keeps the sign and varies the magnitude; the divisor is never zero, so the
            // result is finite.
            arg = double(int64_t(bits()) >> pick(64)) / double(1 + pick(1000));
        } else {
            static const char* const kLengths[] = {"", "", "", "hh", "h", "l", "ll", "z", "j", "t"};
            const std::string length = kLengths[pick(std::size(kLengths))];
            spec += length;
            const bool sign = conv == 'd' || conv == 'i';
            const uint64_t v = value();
            // The alternative chosen must match the length, because the argument later passes
            // through an ellipsis, where nothing converts it. For hh and h the whole int is
            // passed, unnarrowed.
            if (length == "ll")
                arg =
                    sign ? Arg(static_cast<long long>(v)) : Arg(static_cast<unsigned long long>(v));
            else if (length == "l" || length == "z" || length == "j" || length == "t")
                arg = sign ? Arg(static_cast<long>(v)) : Arg(static_cast<unsigned long>(v));
            else
                arg = sign ? Arg(static_cast<int>(v)) : Arg(static_cast<unsigned>(v));
        }
        return {spec + conv, arg};
    }

    // One case in four gets 1 to 48 bytes, to force cuts; even 512 is less than the widest fields,
    // up to 699.
    size_t cap() { return pick(4) == 0 ? 1 + pick(48) : 512; }

  private:
    size_t pick(size_t n) { return size_t(g_() % n); }
    uint64_t bits() { return g_(); }
    // Edges and their neighbours more often than chance gives them.
    uint64_t value() {
        // Negative edges are sign-extended to 64 bits, so casting back to int gives INT_MIN again.
        static const uint64_t kEdges[] = {0,
                                          1,
                                          9,
                                          10,
                                          15,
                                          16,
                                          uint64_t(-1),
                                          uint64_t(INT_MAX),
                                          uint64_t(INT_MIN),
                                          uint64_t(UINT_MAX),
                                          uint64_t(LLONG_MAX),
                                          uint64_t(LLONG_MIN),
                                          uint64_t(SHRT_MIN),
                                          uint64_t(USHRT_MAX) + 1,
                                          uint64_t(CHAR_MIN) - 1};
        switch (pick(3)) {
            case 0:
                // Moves the edge by -1, 0 or +1, wrapping round at zero: 9 becomes 8, 9 or 10,
                // crossing a change in digit count.
                return kEdges[pick(std::size(kEdges))] + pick(3) - 1;
            case 1:
                // A random shift yields short and long numbers alike, where plain random bits
                // would nearly always be long.
                return bits() >> pick(64);
            default:
                return bits();
        }
    }
    std::mt19937_64 g_;
};

TEST(TraceFormat, RandomFormatsMatchTheCLibrary) {
    constexpr uint64_t kSeed = 103;
    Maker make(kSeed);
    int wrong = 0;
    // Ends after five mismatches, so that one fault does not flood the log.
    for (int i = 0; i < 60000 && wrong < 5; ++i) {
        const Conversion a = make.conversion(), b = make.conversion(), c = make.conversion();
        const std::string format = make.literal() + a.spec + make.literal() + b.spec +
                                   make.literal() + c.spec + make.literal();
        const size_t cap = make.cap();
        // Visiting the three variants together passes each argument with its own type, as a
        // variadic call needs.
        const Both got =
            std::visit([&](auto x, auto y, auto z) { return both(cap, format.c_str(), x, y, z); },
                       a.arg, b.arg, c.arg);
        if (got.libc == got.ours && got.libc_n == got.ours_n) continue;
        ++wrong;
        // All cases come from one generator in turn, so repeating case i means drawing those
        // before it too.
        ADD_FAILURE() << "case " << i << " (seed " << kSeed << "): \"" << format << "\" into "
                      << cap << " bytes\n  vsnprintf " << got.libc_n << " \"" << got.libc
                      << "\"\n  ours      " << got.ours_n << " \"" << got.ours << "\"";
    }
}

TEST(TraceFormat, TextBeyondTheBufferIsCutAndCounted) {
    // One byte holds just the terminator: the text is empty, the count 8.
    SAME(1, "%s", "anything");
    SAME(8, "0123456789");
    SAME(8, "%u-%u-%u", 1000u, 2000u, 3000u);
    // The cut falls inside the padding: "ab" and five spaces remain, and the count is 11.
    SAME(8, "%-10s|", "ab");
    SAME(8, "%010d", -7);
    // The cut falls inside the second string: "abcd" is kept out of 6 characters.
    SAME(5, "%s%s", "ab", "cdef");
}

}  // namespace
