// Big-number arithmetic: the edge cases of our interfaces, and random
// cross-checks of division, powers, inverses and gcd against Python.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "test_util.h"
#include "vesmora/kryl.h"

using namespace kryltest;

namespace {

// Owns one number for the length of a test. Copying is deleted because two owners would free the
// same pointer, and operator& hands out the address of the pointer itself, so a library call can
// store a new or regrown number there.
struct N {
    bn_t* p = nullptr;
    N() = default;
    explicit N(const char* hex16) { bn_fromString(hex16, 16, &p); }
    // A literal 0 picks this constructor, since int is an exact match and a null string pointer
    // needs a conversion.
    explicit N(int32_t v) { bn_fromLong(bn_new(&p, 1), v, 0); }
    N(const N&) = delete;
    ~N() { bn_free(p); }
    bn_t** operator&() { return &p; }
    operator bn_t*() const { return p; }
    // With a null buffer the text comes from the heap and is freed here. A failed conversion
    // becomes "(null)", so the comparison fails instead of building a string from a null pointer.
    std::string str(int radix = 10) const {
        char* s = bn_toString(p, radix, nullptr);
        std::string r = s ? s : "(null)";
        std::free(s);
        return r;
    }
};

// The leading hex digit 1 also fixes the size: one byte gives 0x100 to 0x1ff. Divisors and moduli
// made here are therefore never zero.
std::string randomHex(size_t bytes, bool allowNeg = true) {
    std::string s = toHex(randomBytes(bytes));
    s = "1" + s;  // never all zeros
    if (allowNeg && (rng()() & 1)) s = "-" + s;
    return s;
}

// Quotients round toward zero and the remainder takes the dividend's sign: -7 / 2 is -3 with -1
// left, because -3 * 2 - 1 = -7. Floor division would give -4 and 1.
TEST(KrylBignum, TruncatingDivisionSigns) {
    struct {
        int a, b, q, r;
    } cases[] = {{-7, 2, -3, -1}, {7, -2, -3, 1}, {7, 2, 3, 1},
                 {-7, -2, 3, -1}, {6, 3, 2, 0},   {3, 7, 0, 3}};
    for (auto c : cases) {
        N a(c.a), b(c.b), q, r;
        ASSERT_NE(bn_divide(a, b, &q, &r), nullptr);
        EXPECT_EQ(bn_toLong(q), c.q) << c.a << "/" << c.b;
        EXPECT_EQ(bn_toLong(r), c.r) << c.a << "%" << c.b;
    }
    N a(5), zero(0), q;
    // Cleared first, so that the code read afterwards can only come from the call under test.
    Kryl_errno = 0;
    EXPECT_EQ(bn_divide(a, zero, &q, nullptr), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_DIVZERO);
}

TEST(KrylBignum, PowerEdgeCases) {
    N five(5), zero(0), e0(0), e7(7), m(13), neg(-1), r;
    ASSERT_NE(bn_power(five, e0, m, &r), nullptr);
    EXPECT_EQ(r.str(), "1");
    ASSERT_NE(bn_power(zero, e7, m, &r), nullptr);
    EXPECT_EQ(r.str(), "0");
    // Zero to the power zero is 0 in this interface, not the usual 1.
    ASSERT_NE(bn_power(zero, e0, nullptr, &r), nullptr);
    EXPECT_EQ(r.str(), "0");
    Kryl_errno = 0;
    // A negative exponent is refused even with a modulus, although 5 has an inverse modulo 13.
    EXPECT_EQ(bn_power(five, neg, m, &r), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_NEGEXP);
    ASSERT_NE(bn_power(five, e7, nullptr, &r), nullptr);
    EXPECT_EQ(r.str(), "78125");
    // The result would need 2^33 + 1 bits, about a gigabyte, so the call has to fail with an
    // error.
    N big("100000000"), huge("10000000");  // 2^32 ^ 2^28 is far too large
    Kryl_errno = 0;
    EXPECT_EQ(bn_power(big, huge, nullptr, &r), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_TOOBIG);
}

TEST(KrylBignum, StringsAndData) {
    N r;
    Kryl_errno = 0;
    // The text "0" is refused as an argument error, which is why the zeros in these tests are made
    // from integers.
    EXPECT_EQ(bn_fromString("0", 10, &r), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_ARG);
    EXPECT_EQ(bn_fromString("", 10, &r), nullptr);
    EXPECT_EQ(bn_fromString("12a", 10, &r), nullptr);
    EXPECT_EQ(bn_fromString("12", 17, &r), nullptr);
    ASSERT_NE(bn_fromString("-ff", 16, &r), nullptr);
    EXPECT_EQ(bn_toLong(r), -255);
    ASSERT_NE(bn_fromString("000123", 10, &r), nullptr);
    EXPECT_EQ(r.str(), "123");
    EXPECT_EQ(r.str(2), "1111011");
    EXPECT_EQ(bn_toString(r, 17, nullptr), nullptr);

    N one(0x5a);
    // The 0xEE filling shows that the padding bytes are really written as zeros.
    uint8_t buf[8] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(bn_toData(one, buf, 4, 1), 4);
    EXPECT_EQ(toHex(buf, 4), "0000005a");
    // The first argument of bn_fromData selects the reading: with 0 the bytes are two's
    // complement, 0xff01 - 0x10000 = -255; with 1 they are the plain value 65281.
    uint8_t neg[] = {0xff, 0x01};
    ASSERT_NE(bn_fromData(0, neg, 2, &r), nullptr);
    EXPECT_EQ(bn_toLong(r), -255);
    // Length 0 asks for the shortest form. -255 takes two bytes, as one signed byte reaches only
    // -128.
    EXPECT_EQ(bn_toData(r, buf, 0, 0), 2);
    EXPECT_EQ(toHex(buf, 2), "ff01");
    ASSERT_NE(bn_fromData(1, neg, 2, &r), nullptr);
    EXPECT_EQ(bn_toLong(r), 0xff01);
    Kryl_errno = 0;
    EXPECT_EQ(bn_fromData(1, neg, -1, &r), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_ARG);
}

TEST(KrylBignum, BitsAndShifts) {
    N a("80000001"), r;
    EXPECT_EQ(bn_bitLength(a), 32);
    EXPECT_EQ(bn_lowestSetBit(a), 0);
    N z(0);
    EXPECT_EQ(bn_lowestSetBit(z), -1);
    EXPECT_EQ(bn_checkBit(a, 31), 1);
    EXPECT_EQ(bn_checkBit(a, 500), 0);
    ASSERT_NE(bn_setBit(&a, 100, 1), nullptr);  // grows past its capacity
    EXPECT_EQ(bn_bitLength(a), 101);
    // Clearing the top bit must also drop the empty high part, or the length would stay above 32.
    ASSERT_NE(bn_setBit(&a, 100, 0), nullptr);
    EXPECT_EQ(bn_bitLength(a), 32);
    ASSERT_NE(bn_shiftLeft(a, 40, &r), nullptr);
    EXPECT_EQ(r.str(16), "800000010000000000");
    // The value has 32 + 40 = 72 bits, so this shift removes them all. Source and result are the
    // same number here.
    ASSERT_NE(bn_shiftRight(r, 72, &r), nullptr);
    EXPECT_EQ(r.str(), "0");
}

TEST(KrylBignum, RandomBelowBound) {
    // The bound itself is excluded, so a bound of 1 leaves 0 as the sole result.
    N one(1), r;
    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(bn_random(one, testByte, &r), nullptr);
        EXPECT_EQ(r.str(), "0");
    }
    // 2^64 + 1 has 65 bits, and nearly half of all 65-bit values lie above it, so 200 draws would
    // soon expose a missing range check.
    N bound("10000000000000001");
    for (int i = 0; i < 200; ++i) {
        ASSERT_NE(bn_random(bound, testByte, &r), nullptr);
        EXPECT_LT(bn_compare(r, bound), 0);
    }
    N zero(0);
    Kryl_errno = 0;
    EXPECT_EQ(bn_random(zero, testByte, &r), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_EMPTY);
}

TEST(KrylBignum, PrimeTests) {
    // Half the requested error exponent, but at least one round: each round lets a composite pass
    // with a chance of at most 1/4, so 6 rounds give 2^-12.
    EXPECT_EQ(bn_millerRabinRounds(0), 1);
    EXPECT_EQ(bn_millerRabinRounds(1), 1);
    EXPECT_EQ(bn_millerRabinRounds(12), 6);
    EXPECT_EQ(bn_millerRabinRounds(80), 40);
    N p("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffff6b1b");
    N c("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffff6b1d");
    EXPECT_EQ(bn_isProbablePrime(p, 12, testByte), 1);
    EXPECT_EQ(bn_isProbablePrime(c, 12, testByte), 0);
    EXPECT_EQ(bn_isPseudoPrime(p, 2), 1);
    // 561 = 3 * 11 * 17, and 2^560 is 1 modulo 561 although it is composite. Miller-Rabin also
    // looks at the square roots of 1 and so detects it.
    N carmichael(561);
    EXPECT_EQ(bn_isPseudoPrime(carmichael, 2), 1);  // Fermat is fooled
    EXPECT_EQ(bn_isProbablePrime(carmichael, 20, testByte), 0);
    Kryl_errno = 0;
    // Base 1 is refused because 1 to any power is 1, which would let every number pass.
    EXPECT_EQ(bn_isPseudoPrime(p, 1), 0);
    EXPECT_EQ(Kryl_errno, KRYL_E_ARG);
    N two(2), three(3), four(4);
    EXPECT_EQ(bn_isProbablePrime(two, 1, testByte), 1);
    EXPECT_EQ(bn_isProbablePrime(three, 1, testByte), 1);
    EXPECT_EQ(bn_isProbablePrime(four, 1, testByte), 0);
}

TEST(KrylBignum, FindPrime) {
    // The upper limit is exclusive: 8179 is found below 8180, but with limit 8179 the call
    // succeeds and delivers 0, meaning no prime in the range.
    N s8000(8000), s8172(8172), lim8180(8180), lim8179(8179), r;
    ASSERT_NE(bn_findPrime(s8000, nullptr, -12, 0, testByte, &r), nullptr);
    EXPECT_EQ(r.str(), "8009");
    ASSERT_NE(bn_findPrime(s8172, nullptr, -12, 0, testByte, &r), nullptr);
    EXPECT_EQ(r.str(), "8179");
    ASSERT_NE(bn_findPrime(s8172, lim8180, -12, 0, testByte, &r), nullptr);
    EXPECT_EQ(r.str(), "8179");
    ASSERT_NE(bn_findPrime(s8172, lim8179, -12, 0, testByte, &r), nullptr);
    EXPECT_EQ(r.str(), "0");
    N neg(-5), one(1);
    ASSERT_NE(bn_findPrime(neg, nullptr, 0, 0, testByte, &r), nullptr);
    EXPECT_EQ(r.str(), "2");
    Kryl_errno = 0;
    // The limit 1 also lies below the start, yet the error is the argument one; the empty range
    // error is for a usable limit below the start, as in the next case.
    EXPECT_EQ(bn_findPrime(s8172, one, -12, 0, testByte, &r), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_ARG);
    Kryl_errno = 0;
    EXPECT_EQ(bn_findPrime(lim8180, s8172, -12, 0, testByte, &r), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_EMPTY);
    // Safe prime: p and (p - 1) / 2 both prime.
    N start("8000000000000000"), q, sp;
    ASSERT_NE(bn_findPrime(start, nullptr, -12, 1, testByte, &sp), nullptr);
    // A safe prime is odd, so shifting out its low bit gives exactly (p - 1) / 2.
    ASSERT_NE(bn_shiftRight(sp, 1, &q), nullptr);
    EXPECT_EQ(bn_isProbablePrime(sp, 40, testByte), 1);
    EXPECT_EQ(bn_isProbablePrime(q, 40, testByte), 1);
    EXPECT_GE(bn_compare(sp, start), 0);
    // With the Fermat test (base 2) as well.
    ASSERT_NE(bn_findPrime(start, nullptr, 2, 0, testByte, &r), nullptr);
    EXPECT_EQ(bn_isProbablePrime(r, 40, testByte), 1);
}

TEST(KrylBignum, InverseWithoutOneFails) {
    // 6 and 9 share the factor 3, so 6x modulo 9 can only be 0, 3 or 6, never 1.
    N a(6), m(9), r;
    Kryl_errno = 0;
    EXPECT_EQ(bn_modInverse(a, m, &r), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_NOINV);
    N b(-4), m2(7);
    ASSERT_NE(bn_modInverse(b, m2, &r), nullptr);
    EXPECT_EQ(r.str(), "5");  // -4 * 5 = -20 = 1 mod 7
}

// Every result checked by Python's integers in one run.
TEST(KrylBignum, RandomCrossCheckWithPython) {
    if (system("python3 -c 'pass' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    std::ostringstream py;
    // The script counts mismatches instead of stopping, so one run lists them all. Python's //
    // rounds down, so tdiv divides the magnitudes and then sets the sign to match bn_divide.
    py << "import sys\nbad=0\n"
          "def chk(what, got, want):\n"
          "    global bad\n"
          "    if got != want:\n"
          "        bad += 1\n"
          "        print(what, hex(got), hex(want))\n"
          "def tdiv(a,b):\n"
          "    q=abs(a)//abs(b)\n"
          "    q = q if (a<0)==(b<0) else -q\n"
          "    return q, a-q*b\n";
    for (int i = 0; i < 150; ++i) {
        // Dividends of up to 71 bytes against divisors of up to 41 cover both longer and shorter
        // dividends.
        N a(randomHex(1 + rng()() % 70).c_str()), b(randomHex(1 + rng()() % 40).c_str()), q, r, s,
            d, pr;
        ASSERT_NE(bn_divide(a, b, &q, &r), nullptr);
        ASSERT_NE(bn_add(a, b, &s), nullptr);
        ASSERT_NE(bn_subtract(a, b, &d), nullptr);
        ASSERT_NE(bn_multiply(a, b, &pr), nullptr);
        py << "a=" << a.str() << "\nb=" << b.str() << "\n"
           << "chk('div', " << q.str() << ", tdiv(a,b)[0])\n"
           << "chk('rem', " << r.str() << ", tdiv(a,b)[1])\n"
           << "chk('add', " << s.str() << ", a+b)\n"
           << "chk('sub', " << d.str() << ", a-b)\n"
           << "chk('mul', " << pr.str() << ", a*b)\n"
           << "chk('sqr', ";
        // Both operands are the same number, so squaring is checked too. The script line opened
        // above is finished here.
        N sq;
        ASSERT_NE(bn_multiply(a, a, &sq), nullptr);
        py << sq.str() << ", a*a)\n";
    }
    for (int i = 0; i < 60; ++i) {
        // No signs here, as exponent and modulus must be positive. Moduli are not forced odd, so
        // even ones are covered as well.
        N base(randomHex(1 + rng()() % 64, false).c_str()),
            e(randomHex(1 + rng()() % 64, false).c_str()),
            m(randomHex(1 + rng()() % 64, false).c_str()), pw, g, inv;
        ASSERT_NE(bn_power(base, e, m, &pw), nullptr);
        ASSERT_NE(bn_gcd(base, m, &g), nullptr);
        py << "x=" << base.str() << "\ne=" << e.str() << "\nm=" << m.str() << "\n"
           << "chk('pow', " << pw.str() << ", pow(x,e,m))\n"
           << "import math\nchk('gcd', " << g.str() << ", math.gcd(x,m))\n";
        // A refusal counts as right only if the gcd is not 1. An inverse returned wrongly for such
        // a pair makes Python's pow raise an error, which also fails the run.
        if (bn_modInverse(base, m, &inv))
            py << "chk('inv', " << inv.str() << ", pow(x,-1,m))\n";
        else
            py << "chk('noinv', 1, 0 if math.gcd(x,m)==1 else 1)\n";
    }
    py << "sys.exit(1 if bad else 0)\n";
    char path[] = "/tmp/krylbnXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The temporary stream is flushed and closed at the end of this statement, before Python opens
    // the file.
    std::ofstream(path) << py.str();
    int rc = system(("python3 " + std::string(path)).c_str());
    // Removed before the result is checked, so a mismatch leaves no file behind.
    unlink(path);
    EXPECT_EQ(rc, 0);
}

}  // namespace
