// Multi-precision integers for the public-key routines.  Work is done on
// digit vectors and stored into the caller's number last, so a result may
// be one of the operands.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mont.h"
#include "vesmora/kryl.h"

namespace {

// Every magnitude, temporaries included, is cleared when given back.
using Mag = kryl::Digits;

// The count fixes the array size at compile time. It takes in the odd primes from 3 to 8171, and 2
// is left out because bn_findPrime tries odd candidates alone.
constexpr int kSmallPrimeCount = 1025;
constexpr std::array<uint16_t, kSmallPrimeCount> makeSmallPrimes() {
    std::array<uint16_t, kSmallPrimeCount> out{};
    int n = 0;
    for (int c = 3; n < kSmallPrimeCount; c += 2) {
        bool prime = true;
        // Trial division up to the square root is enough, since a composite c has a factor no
        // larger than that; 9 is caught at d = 3 because 3 * 3 <= 9.
        for (int d = 3; d * d <= c; d += 2)
            if (c % d == 0) {
                prime = false;
                break;
            }
        if (prime) out[n++] = uint16_t(c);
    }
    return out;
}
constexpr std::array<uint16_t, kSmallPrimeCount> smallPrimes = makeSmallPrimes();
// bn_findPrime compares its start with the literal 8171, so a change to the count must change
// both, and this stops the build if the table no longer ends there.
static_assert(smallPrimes[kSmallPrimeCount - 1] == 8171);

// Indexed by radix: about 100 times the digits one bit needs, so radix 16 has 25 (a quarter digit
// per bit) and radix 10 has 30. Entries 0 and 1 are fillers, as radices start at 2.
constexpr int logConst[17] = {0, 0, 100, 63, 50, 43, 39, 36, 33, 32, 30, 29, 28, 27, 26, 26, 25};
constexpr char DIGITS[] = "0123456789ABCDEF";

// A null number reads as zero here, in neg and in mag, which is why the arithmetic routines accept
// null operands.
inline uint32_t len(const bn_t* n) { return n ? n[BN_LEN] : 0; }
// The length is tested too, so a zero whose sign word is set still counts as non-negative.
inline bool neg(const bn_t* n) { return n && n[BN_SIGN] && n[BN_LEN]; }

// Magnitudes hold the least significant digit first, with no zero digit at the top and zero as the
// empty vector. cmpMag, bitLen and divideMag depend on this form.
void trim(Mag& m) {
    while (!m.empty() && m.back() == 0) m.pop_back();
}
Mag mag(const bn_t* n) { return n ? Mag(n + BN_DIGITS, n + BN_DIGITS + n[BN_LEN]) : Mag(); }

// Lets a routine set the error code and return null in one statement.
bn_t* fail(int code) {
    Kryl_errno = code;
    return nullptr;
}

// Stores a magnitude and sign through a result address (or into a new
// number when the address is null).
bn_t* store(bn_t** where, bool negative, Mag m) {
    trim(m);
    // This may free the number that *where held, which may be an operand of the running call.
    // Nothing may read the operands after this point; m is already a separate copy.
    bn_t* r = bn_new(where, uint32_t(m.size()));
    if (!r) return nullptr;
    std::copy(m.begin(), m.end(), r + BN_DIGITS);
    r[BN_LEN] = uint32_t(m.size());
    // Zero is stored without a sign, so callers may pass a sign worked out from the operands
    // alone, such as that of 0 * -5.
    r[BN_SIGN] = (negative && !m.empty()) ? 1 : 0;
    return r;
}

int cmpMag(const Mag& a, const Mag& b) {
    // The longer magnitude is the larger one only because both are trimmed; a zero digit left on
    // top would give a wrong order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

Mag addMag(const Mag& a, const Mag& b) {
    const Mag& x = a.size() >= b.size() ? a : b;
    const Mag& y = a.size() >= b.size() ? b : a;
    // One digit more than the longer operand takes the final carry, and trim drops it when it
    // stays zero.
    Mag r(x.size() + 1);
    uint64_t c = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        c += uint64_t(x[i]) + (i < y.size() ? y[i] : 0);
        r[i] = uint32_t(c);
        c >>= 32;
    }
    r[x.size()] = uint32_t(c);
    trim(r);
    return r;
}

// a - b for |a| >= |b|.
Mag subMag(const Mag& a, const Mag& b) {
    Mag r(a.size());
    int64_t borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        int64_t t = int64_t(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
        // A negative difference wraps to the right digit and borrows from the next: 0 - 1 stores
        // 0xFFFFFFFF with a borrow of 1. With a smaller than b the last borrow would be lost.
        borrow = t < 0;
        r[i] = uint32_t(t);
    }
    trim(r);
    return r;
}

Mag mulMag(const Mag& a, const Mag& b) {
    if (a.empty() || b.empty()) return {};
    Mag r(a.size() + b.size(), 0);
    // Equal operands in separate vectors also take the squaring path, which needs about half the
    // digit products.
    if (&a == &b || a == b) {
        // Squaring: each cross product once, doubled, then the squares.
        const size_t n = a.size();
        for (size_t i = 0; i < n; ++i) {
            uint64_t c = 0;
            for (size_t j = i + 1; j < n; ++j) {
                // The sum cannot overflow 64 bits: (2^32 - 1)^2 plus two values of at most 2^32 -
                // 1 is exactly 2^64 - 1.
                c += uint64_t(a[i]) * a[j] + r[i + j];
                r[i + j] = uint32_t(c);
                c >>= 32;
            }
            r[i + n] = uint32_t(c);
        }
        // Doubles the cross products by shifting the whole number left one bit. Nothing falls off
        // the top, because twice their sum is below the square, which fits in 2n digits.
        uint32_t top = 0;
        for (size_t i = 0; i < 2 * n; ++i) {
            uint32_t v = r[i];
            r[i] = (v << 1) | top;
            top = v >> 31;
        }
        uint64_t c = 0;
        // The square of digit i belongs at position 2i, and its carry runs through 2i + 1 before
        // the next square is added.
        for (size_t i = 0; i < n; ++i) {
            c += uint64_t(a[i]) * a[i] + r[2 * i];
            r[2 * i] = uint32_t(c);
            c >>= 32;
            c += r[2 * i + 1];
            r[2 * i + 1] = uint32_t(c);
            c >>= 32;
        }
    } else {
        for (size_t i = 0; i < a.size(); ++i) {
            uint64_t c = 0;
            for (size_t j = 0; j < b.size(); ++j) {
                c += uint64_t(a[i]) * b[j] + r[i + j];
                r[i + j] = uint32_t(c);
                c >>= 32;
            }
            r[i + b.size()] = uint32_t(c);
        }
    }
    trim(r);
    return r;
}

// Short division from the top digit down; returns the remainder and writes the quotient if q is
// given. v must not be zero, and q must not point to u, since it is cleared before u is read.
uint32_t divideByDigit(const Mag& u, uint32_t v, Mag* q) {
    uint64_t rem = 0;
    if (q) q->assign(u.size(), 0);
    for (size_t i = u.size(); i-- > 0;) {
        // rem is below v, so cur / v fits in one digit and the narrowing loses nothing.
        uint64_t cur = rem << 32 | u[i];
        if (q) (*q)[i] = uint32_t(cur / v);
        rem = cur % v;
    }
    if (q) trim(*q);
    return uint32_t(rem);
}

// Long division of magnitudes (Knuth's algorithm D); |v| has 2+ digits.
void divideMag(const Mag& u, const Mag& v, Mag* q, Mag* r) {
    const size_t n = v.size(), m = u.size();
    // A dividend below the divisor is its own remainder. Past this test m >= n holds, which the
    // size m - n + 1 of the quotient needs. The divisor must not be empty.
    if (cmpMag(u, v) < 0) {
        if (q) q->clear();
        if (r) *r = u;
        return;
    }
    // The estimate below looks at the divisor's two top digits, so a one-digit divisor goes to
    // short division.
    if (n == 1) {
        uint32_t rem = divideByDigit(u, v[0], q);
        if (r) *r = rem ? Mag{rem} : Mag{};
        return;
    }
    // Shifting both numbers until the divisor's top bit is set keeps each estimated quotient digit
    // close to the true one without changing the quotient. The tests on s below avoid a shift by
    // 32, which is undefined.
    const int s = __builtin_clz(v[n - 1]);
    Mag vn(n), un(m + 1);
    for (size_t i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (32 - s) : 0);
    vn[0] = v[0] << s;
    un[m] = s ? u[m - 1] >> (32 - s) : 0;
    for (size_t i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (32 - s) : 0);
    un[0] = u[0] << s;
    Mag qq(m - n + 1, 0);
    constexpr uint64_t B = 1ull << 32;
    for (size_t j = m - n + 1; j-- > 0;) {
        uint64_t num = uint64_t(un[j + n]) << 32 | un[j + n - 1];
        uint64_t qhat = num / vn[n - 1], rhat = num % vn[n - 1];
        // Lowers the estimate while the divisor's second digit shows it to be too large. Once rhat
        // reaches 2^32 the test can no longer succeed, and rhat << 32 would overflow.
        while (qhat >= B || qhat * vn[n - 2] > (rhat << 32 | un[j + n - 2])) {
            --qhat;
            rhat += vn[n - 1];
            if (rhat >= B) break;
        }
        // Subtracts qhat times the divisor from the current window of the dividend. k carries the
        // product's high half plus any borrow; t >> 32 is negative after a borrow, so subtracting
        // it raises k.
        int64_t k = 0, t;
        for (size_t i = 0; i < n; ++i) {
            uint64_t p = qhat * vn[i];
            t = int64_t(un[i + j]) - k - int64_t(p & 0xffffffffu);
            un[i + j] = uint32_t(t);
            k = int64_t(p >> 32) - (t >> 32);
        }
        t = int64_t(un[j + n]) - k;
        un[j + n] = uint32_t(t);
        // The estimate can still be one too large, and the subtraction then goes below zero.
        // Adding the divisor back once corrects it, and the carry out of the top digit cancels the
        // borrow.
        if (t < 0) {
            --qhat;
            uint64_t c = 0;
            for (size_t i = 0; i < n; ++i) {
                c += uint64_t(un[i + j]) + vn[i];
                un[i + j] = uint32_t(c);
                c >>= 32;
            }
            un[j + n] += uint32_t(c);
        }
        qq[j] = uint32_t(qhat);
    }
    if (q) {
        trim(qq);
        *q = std::move(qq);
    }
    if (r) {
        r->assign(n, 0);
        // The remainder is what is left in the low digits of un, still scaled by s bits, so it is
        // shifted back down.
        for (size_t i = 0; i < n; ++i) (*r)[i] = (un[i] >> s) | (s ? un[i + 1] << (32 - s) : 0);
        trim(*r);
    }
}

Mag modMag(const Mag& a, const Mag& m) {
    Mag r;
    divideMag(a, m, nullptr, &r);
    return r;
}

// The number of bits up to the highest one set: digits {0, 1} give 32 + 32 - 31 = 33. The top
// digit must not be zero, as __builtin_clz is undefined for it.
int bitLen(const Mag& m) {
    return m.empty() ? 0 : int(32 * (m.size() - 1)) + 32 - __builtin_clz(m.back());
}
// Bits past the top digit read as 0, so callers need no range check, but a negative index is not
// allowed.
bool bit(const Mag& m, int i) { return size_t(i / 32) < m.size() && ((m[i / 32] >> (i % 32)) & 1); }

Mag shl(const Mag& a, int bits) {
    if (a.empty()) return {};
    const int w = bits / 32, b = bits % 32;
    Mag r(a.size() + w + 1, 0);
    for (size_t i = 0; i < a.size(); ++i) {
        r[i + w] |= a[i] << b;
        // The test on b skips whole-digit shifts, where the right shift would be by 32 and
        // undefined.
        if (b) r[i + w + 1] |= a[i] >> (32 - b);
    }
    trim(r);
    return r;
}
Mag shr(const Mag& a, int bits) {
    const size_t w = size_t(bits / 32);
    const int b = bits % 32;
    if (w >= a.size()) return {};
    Mag r(a.size() - w, 0);
    for (size_t i = 0; i < r.size(); ++i) {
        r[i] = a[i + w] >> b;
        if (b && i + w + 1 < a.size()) r[i] |= a[i + w + 1] << (32 - b);
    }
    trim(r);
    return r;
}

// Modular power of magnitudes; base < mod.  An odd modulus (every one RSA,
// Diffie-Hellman and the prime tests meet) goes through Montgomery
// multiplication with fixed windows, so a secret exponent shows in neither
// the operations nor the memory they touch; only its length shows.
Mag powMod(const Mag& base, const Mag& e, const Mag& mod) {
    using namespace kryl;
    // Rounds the modulus's size up to whole limbs: three 32-bit digits take 12 bytes, which is two
    // limbs if a limb has 8 bytes.
    const size_t n = (mod.size() * 4 + sizeof(limb) - 1) / sizeof(limb);
    Limbs m(n), a(n), x((e.size() * 4 + sizeof(limb) - 1) / sizeof(limb) + 1), r(n);
    fromDigits(m.data(), n, mod.data(), mod.size());
    Mont ctx;
    if (ctx.init(m.data(), n)) {
        fromDigits(a.data(), n, base.data(), base.size());
        fromDigits(x.data(), x.size(), e.data(), e.size());
        ctx.powConst(r.data(), a.data(), x.data(), bitLen(e));
        return toDigits(r.data(), n);
    }
    // Plain square and multiply from the top bit of the exponent, for a modulus that ctx.init
    // turns down. Its steps follow the exponent's bits.
    Mag acc{1};
    const int top = bitLen(e);
    // Preparing the cube costs two multiplications, so it is done for exponents longer than 40
    // bits, where pairs of set bits can repay it.
    const bool cube = top > 40;
    Mag sq, cb;
    if (cube) {
        sq = modMag(mulMag(base, base), mod);
        cb = modMag(mulMag(sq, base), mod);
    }
    for (int i = top - 1; i >= 0;) {
        // Two set bits in a row turn acc into acc^4 * base^3, with one multiplication by the cube
        // in place of two by the base.
        if (cube && i >= 1 && bit(e, i) && bit(e, i - 1)) {
            acc = modMag(mulMag(acc, acc), mod);
            acc = modMag(mulMag(acc, acc), mod);
            acc = modMag(mulMag(acc, cb), mod);
            i -= 2;
        } else {
            acc = modMag(mulMag(acc, acc), mod);
            if (bit(e, i)) acc = modMag(mulMag(acc, base), mod);
            --i;
        }
    }
    return acc;
}

// A sign beside a magnitude for sums that may pass through zero; sadd and sneg keep zero
// non-negative.
struct Signed {
    bool neg = false;
    Mag m;
};
// Like signs add the magnitudes. Unlike signs subtract the smaller from the larger, as subMag
// requires, and keep the larger one's sign: 3 + (-5) gives -(5 - 3) = -2.
Signed sadd(const Signed& a, const Signed& b) {
    if (a.neg == b.neg) return {a.neg, addMag(a.m, b.m)};
    int c = cmpMag(a.m, b.m);
    if (c == 0) return {};
    return c > 0 ? Signed{a.neg, subMag(a.m, b.m)} : Signed{b.neg, subMag(b.m, a.m)};
}
Signed sneg(Signed a) {
    if (!a.m.empty()) a.neg = !a.neg;
    return a;
}
Signed sfrom(const bn_t* n) { return {neg(n), mag(n)}; }

// Accepts hexadecimal digits in either case whatever the radix; the caller must still refuse
// digits at or above its radix.
int cvtDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns a value in 0 .. bound - 1 without redrawing. bound must be trimmed and not empty, or the
// top digit's modulus could be zero.
Mag randomBelow(const Mag& bound, Kryl_byteSource src) {
    const size_t n = bound.size();
    Mag r(n, 0);
    auto draw = [&] {
        uint32_t d = 0;
        for (int k = 0; k < 4; ++k) d = d << 8 | src();
        return d;
    };
    for (size_t i = 0; i + 1 < n; ++i) r[i] = draw();
    bool lowerLess = false;
    for (size_t i = n - 1; i-- > 0;)
        if (r[i] != bound[i]) {
            lowerLess = r[i] < bound[i];
            break;
        }
    // The top digit may equal the bound's only if the digits below it are already smaller. For
    // bound {5, 2}, low digit 3 allows tops 0 to 2, while low digit 7 allows 0 or 1. The sum can
    // reach 2^32, hence 64 bits.
    uint64_t modulus = uint64_t(bound[n - 1]) + (lowerLess ? 1 : 0);
    r[n - 1] = uint32_t(draw() % modulus);
    trim(r);
    return r;
}

bool millerRabin(const Mag& n, int certainty, Kryl_byteSource src) {
    // 2 and 3 must be answered here: 2 is even, and for 3 the draw below could give nothing but 0
    // and 1, which are both refused, so it would never end.
    if (n.size() == 1 && (n[0] == 2 || n[0] == 3)) return true;
    if (n.empty() || (n.size() == 1 && n[0] < 2) || !(n[0] & 1)) return false;
    const Mag one{1};
    const Mag nm1 = subMag(n, one);
    // Splits n - 1 into 2^s * d with d odd. For n = 13, 12 gives s = 2 and d = 3. As n is odd
    // here, n - 1 is even and not zero, so the scan ends with s at least 1.
    int s = 0;
    while (!bit(nm1, s)) ++s;
    const Mag d = shr(nm1, s);
    const int rounds = bn_millerRabinRounds(certainty);
    for (int round = 0; round < rounds; ++round) {
        Mag a;
        do {
            // Together with the loop condition this gives a base in 2 .. n - 2; 0, 1 and n - 1
            // would tell nothing about n.
            a = randomBelow(nm1, src);
        } while (a.empty() || (a.size() == 1 && a[0] == 1));
        Mag y = powMod(a, d, n);
        if ((y.size() == 1 && y[0] == 1) || y == nm1) continue;
        bool pass = false;
        // Squares up to s - 1 times in search of n - 1. With n = 13 and a = 2, y starts at 8, and
        // 64 mod 13 = 12 passes the round.
        for (int k = 1; k < s; ++k) {
            y = modMag(mulMag(y, y), n);
            if (y == nm1) {
                pass = true;
                break;
            }
            // From 1, further squaring stays at 1 and can never reach n - 1, so the round has
            // failed.
            if (y.size() == 1 && y[0] == 1) break;
        }
        if (!pass) return false;
    }
    return true;
}

// Tests whether base^(n-1) is 1 modulo n. A pass is no proof of primality: 341 = 11 * 31 passes
// for base 2.
bool fermat(const Mag& n, uint32_t base) {
    if (n.empty() || (n.size() == 1 && n[0] <= 1)) return false;
    // powMod needs a base below the modulus, and the caller's base may be larger than a small n.
    Mag b = modMag(Mag{base}, n);
    Mag y = powMod(b, subMag(n, Mag{1}), n);
    return y.size() == 1 && y[0] == 1;
}

}  // namespace

// Gives other sources the file-local division; m must be trimmed and not zero.
kryl::Digits kryl::modDigits(const kryl::Digits& a, const kryl::Digits& m) { return modMag(a, m); }

// A round lets a composite through with a chance of at most 1/4, which is worth two bits of
// certainty: 80 asks for 40 rounds, and 0 or less still gets one.
int bn_millerRabinRounds(int certainty) { return std::max(1, (certainty + 1) / 2); }

bn_t* bn_new(bn_t** where, uint32_t capacity) {
    // A number with enough room is reused where it lies, so its address stays the same. Its old
    // digits are not erased, only its length and sign are reset.
    if (where && *where && (*where)[BN_CAP] >= capacity) {
        (*where)[BN_SIGN] = 0;
        (*where)[BN_LEN] = 0;
        return *where;
    }
    bn_t* n = static_cast<bn_t*>(std::calloc(size_t(capacity) + BN_DIGITS, sizeof(bn_t)));
    if (!n) return fail(KRYL_E_NOMEM);
    n[BN_CAP] = capacity;
    if (where) {
        // Runs only after the new allocation succeeded, so on failure the caller keeps the old
        // number. Other copies of the old pointer are invalid from here on.
        bn_free(*where);
        *where = n;
    }
    return n;
}

void bn_free(bn_t* n) {
    if (!n) return;
    // The size covers the whole capacity, not just the length, because a reused number may still
    // hold digits of an earlier, longer value.
    kryl::release(n, (size_t(n[BN_CAP]) + BN_DIGITS) * sizeof(bn_t));
    std::free(n);
}

bn_t* bn_clone(const bn_t* n) {
    if (!n) return fail(KRYL_E_ARG);
    bn_t* c = bn_new(nullptr, n[BN_CAP]);
    // The header is copied along with the digits in use; its capacity word is right for the copy
    // because the copy was made with the same capacity.
    if (c) std::memcpy(c, n, (size_t(n[BN_LEN]) + BN_DIGITS) * sizeof(bn_t));
    return c;
}

// Mode 0 reads value as signed; other modes take its 32 bits as unsigned, made negative if mode is
// below 0. So -1 becomes -1 in mode 0, 4294967295 in mode 1 and -4294967295 in mode -1.
bn_t* bn_fromLong(bn_t* n, int32_t value, int mode) {
    if (!n) return fail(KRYL_E_ARG);
    n[BN_SIGN] = n[BN_LEN] = 0;
    if (n[BN_CAP] == 0) return n;
    uint32_t m = uint32_t(value);
    bool negative = mode < 0;
    if (mode == 0 && value < 0) {
        negative = true;
        // Unsigned negation also handles the smallest int32_t, whose magnitude 2^31 has no
        // positive int32_t.
        m = 0u - m;
    }
    if (m) {
        n[BN_DIGITS] = m;
        n[BN_LEN] = 1;
        n[BN_SIGN] = negative;
    }
    return n;
}

// Returns the lowest digit with the sign applied, so larger numbers are cut to their low 32 bits.
int32_t bn_toLong(const bn_t* n) {
    if (!len(n)) return 0;
    uint32_t d = n[BN_DIGITS];
    return neg(n) ? int32_t(0u - d) : int32_t(d);
}

// Reads big-endian bytes, as two's complement in mode 0 and as an unsigned magnitude otherwise. A
// count of 0 gives zero.
bn_t* bn_fromData(int mode, const uint8_t* data, int count, bn_t** result) {
    if (count < 0 || (count && !data)) return fail(KRYL_E_ARG);
    Mag m((size_t(count) + 3) / 4, 0);
    for (int i = 0; i < count; ++i) {
        int k = count - 1 - i;  // byte index from the least significant end
        m[size_t(k / 4)] |= uint32_t(data[i]) << (8 * (k % 4));
    }
    bool negative = mode == 0 && count && (data[0] & 0x80);
    if (negative) {
        // Two's complement: magnitude = 2^(8 count) - value.
        for (auto& d : m) d = ~d;
        // Inverting whole digits also sets the bits above the top byte, so they are masked off.
        // For FF 7F the inverse is FFFF0080, the mask leaves 80, and adding 1 gives 129, so the
        // value is -129.
        int top = (8 * count) % 32;
        if (top) m.back() &= (1u << top) - 1;
        trim(m);
        m = addMag(m, Mag{1});
    }
    return store(result, negative, std::move(m));
}

// Returns the number of bytes needed, which may exceed width, so buf must have room for that many.
// With a null buf nothing is written, and the call serves to ask for the size.
int bn_toData(const bn_t* n, uint8_t* buf, int width, int mode) {
    Mag m = mag(n);
    const int bits = bitLen(m);
    const bool negative = mode == 0 && neg(n);
    // Outside mode 1 there is always room for a leading zero bit: 127 takes one byte, but 128
    // takes two, 00 80. In mode 1, 128 takes one byte and zero takes none.
    int natural = mode == 1 ? (bits + 7) / 8 : bits / 8 + 1;
    if (negative && bits % 8 == 0 && bits) {
        // -2^(8k-1) fits in k bytes; other magnitudes with the top bit set need one more.
        bool power = bitLen(subMag(m, Mag{1})) < bits;
        if (power) natural = bits / 8;
    }
    const int size = std::max(width, natural);
    kryl::Bytes out(size_t(size), 0);
    for (int i = 0; i < natural; ++i) {
        int k = i;  // byte index from the least significant end
        uint8_t b = size_t(k / 4) < m.size() ? uint8_t(m[size_t(k / 4)] >> (8 * (k % 4))) : 0;
        out[size_t(size - 1 - i)] = b;
    }
    if (negative) {
        // Two's complement over the whole width, so the sign extends to the front.
        int carry = 1;
        for (int i = size - 1; i >= 0; --i) {
            // The carry moves on only while the inverted byte is FF: 256 as 01 00 inverts to FE
            // FF, and adding 1 gives FF 00, which is -256.
            int v = uint8_t(~out[size_t(i)]) + carry;
            out[size_t(i)] = uint8_t(v);
            carry = v >> 8;
        }
    }
    if (buf && !out.empty()) std::memcpy(buf, out.data(), out.size());
    return size;
}

char* bn_toString(const bn_t* n, int radix, char* buf) {
    if (radix < 2 || radix > 16 || !n) {
        Kryl_errno = KRYL_E_ARG;
        return nullptr;
    }
    Mag m = mag(n);
    std::vector<char, kryl::Wiping<char>> digits;  // least significant first
    if (m.empty()) digits.push_back('0');
    while (!m.empty()) {
        Mag q;
        uint32_t r = divideByDigit(m, uint32_t(radix), &q);
        digits.push_back(DIGITS[r]);
        m = std::move(q);
    }
    if (neg(n)) digits.push_back('-');
    if (!buf) {
        // Sized from the radix's digits per bit, as callers size their own buffers.
        size_t want = size_t(bitLen(mag(n))) * size_t(logConst[radix]) / 100 + 3;
        // The estimate can fall short for long numbers because the table is rounded: 4096 bits in
        // decimal estimate 1231 characters, but up to 1234 digits and a terminator are needed. The
        // caller frees this buffer.
        buf = static_cast<char*>(std::malloc(std::max(want, digits.size() + 1)));
        if (!buf) {
            Kryl_errno = KRYL_E_NOMEM;
            return nullptr;
        }
    }
    std::reverse_copy(digits.begin(), digits.end(), buf);
    buf[digits.size()] = '\0';
    return buf;
}

bn_t* bn_fromString(const char* text, int radix, bn_t** result) {
    if (!text || radix < 2 || radix > 16) return fail(KRYL_E_ARG);
    bool negative = false;
    if (*text == '-') {
        negative = true;
        ++text;
    }
    while (*text == '0') ++text;
    if (!*text) return fail(KRYL_E_ARG);
    Mag m;
    for (; *text; ++text) {
        int d = cvtDigit(*text);
        if (d < 0 || d >= radix) return fail(KRYL_E_ARG);
        uint64_t c = uint64_t(d);
        // Multiplies the value so far by the radix and adds the new digit, which enters as the
        // first carry: "ff" in radix 16 goes from 15 to 15 * 16 + 15 = 255.
        for (auto& x : m) {
            c += uint64_t(x) * uint32_t(radix);
            x = uint32_t(c);
            c >>= 32;
        }
        if (c) m.push_back(uint32_t(c));
    }
    return store(result, negative, std::move(m));
}

int bn_compare(const bn_t* a, const bn_t* b) {
    bool na = neg(a), nb = neg(b);
    if (na != nb) return na ? -1 : 1;
    int c = cmpMag(mag(a), mag(b));
    // Among negatives the larger magnitude is the smaller number, so the order is reversed: -5
    // comes before -3.
    return na ? -c : c;
}

bn_t* bn_changeSign(int sign, const bn_t* n, bn_t** result) {
    // Sets the sign rather than flipping it: any nonzero sign makes the result negative, and 0
    // makes it positive.
    return store(result, sign != 0, mag(n));
}

bn_t* bn_add(const bn_t* a, const bn_t* b, bn_t** result) {
    Signed s = sadd(sfrom(a), sfrom(b));
    return store(result, s.neg, std::move(s.m));
}

bn_t* bn_subtract(const bn_t* a, const bn_t* b, bn_t** result) {
    Signed s = sadd(sfrom(a), sneg(sfrom(b)));
    return store(result, s.neg, std::move(s.m));
}

bn_t* bn_multiply(const bn_t* a, const bn_t* b, bn_t** result) {
    Mag ma = mag(a);
    // The same number on both sides is copied once, and mulMag then sees it as a square by
    // address.
    Mag r = a == b ? mulMag(ma, ma) : mulMag(ma, mag(b));
    return store(result, neg(a) != neg(b), std::move(r));
}

bn_t* bn_divide(const bn_t* a, const bn_t* b, bn_t** quotient, bn_t** remainder) {
    if (!len(b)) return fail(KRYL_E_DIVZERO);
    Mag q, r;
    divideMag(mag(a), mag(b), &q, &r);
    // Division rounds toward zero and the remainder takes the dividend's sign: -7 by 2 gives -3
    // and -1.
    const bool qneg = neg(a) != neg(b), rneg = neg(a);
    bn_t* qr = nullptr;
    bn_t* rr = nullptr;
    if (quotient && !(qr = store(quotient, qneg, std::move(q)))) return nullptr;
    if (remainder && !(rr = store(remainder, rneg, std::move(r)))) return nullptr;
    // Returns the remainder if it was asked for, otherwise the quotient. An output whose address
    // is null is not stored.
    return remainder ? rr : qr;
}

int bn_bitLength(const bn_t* n) { return bitLen(mag(n)); }

// Zero digits at the low end are skipped, so digits {0, 8} give 32 + 3 = 35; zero has no set bit
// and gives -1.
int bn_lowestSetBit(const bn_t* n) {
    for (uint32_t i = 0; i < len(n); ++i)
        if (n[BN_DIGITS + i]) return int(32 * i) + __builtin_ctz(n[BN_DIGITS + i]);
    return -1;
}

int bn_checkBit(const bn_t* n, int index) {
    if (!n || index < 0) return 0;
    // Looks at the magnitude, so a negative number gives the same bits as its positive
    // counterpart, not those of two's complement.
    return bit(mag(n), index) ? 1 : 0;
}

bn_t* bn_setBit(bn_t** n, int index, int value) {
    if (!n || !*n || index < 0) return fail(KRYL_E_ARG);
    Mag m = mag(*n);
    const bool negative = neg(*n);
    if (size_t(index / 32) >= m.size()) {
        // Clearing a bit beyond the top digit changes nothing, so the number is returned without
        // growing.
        if (!value) return *n;
        m.resize(size_t(index / 32) + 1, 0);
    }
    if (value)
        m[size_t(index / 32)] |= 1u << (index % 32);
    else
        m[size_t(index / 32)] &= ~(1u << (index % 32));
    return store(n, negative, std::move(m));
}

bn_t* bn_shiftLeft(const bn_t* n, int bits, bn_t** result) {
    if (bits < 0) return bn_shiftRight(n, -bits, result);
    return store(result, neg(n), shl(mag(n), bits));
}

bn_t* bn_shiftRight(const bn_t* n, int bits, bn_t** result) {
    if (bits < 0) return bn_shiftLeft(n, -bits, result);
    // The magnitude is shifted, so negative numbers round toward zero: -5 shifted by 1 gives -2,
    // not -3.
    return store(result, neg(n), shr(mag(n), bits));
}

bn_t* bn_random(const bn_t* bound, Kryl_byteSource src, bn_t** result) {
    if (!len(bound)) return fail(KRYL_E_EMPTY);
    if (!src) return fail(KRYL_E_ARG);
    // The result takes the bound's sign, so a bound of -10 gives -9 .. 0.
    return store(result, neg(bound), randomBelow(mag(bound), src));
}

bn_t* bn_power(const bn_t* base, const bn_t* exponent, const bn_t* modulus, bn_t** result) {
    if (neg(exponent)) return fail(KRYL_E_NEGEXP);
    if (modulus && !len(modulus)) return fail(KRYL_E_DIVZERO);
    Mag b = mag(base), e = mag(exponent);
    const Mag m = modulus ? mag(modulus) : Mag();
    bool negative = neg(base);
    auto reduce = [&](Mag x, bool xneg) {
        // A reduced result lies in 0 .. modulus - 1.
        x = modMag(x, m);
        if (xneg && !x.empty()) x = subMag(m, x);
        return x;
    };
    const bool trivial = b.empty() || (b.size() == 1 && b[0] == 1) || (e.size() == 1 && e[0] == 1);
    if (trivial) {
        if (modulus && (negative || cmpMag(b, m) >= 0))
            return store(result, false, reduce(b, negative));
        return store(result, negative, b);
    }
    if (e.empty()) return store(result, false, Mag{1});
    // A negative base is first replaced by its residue, so no sign is left to track: -2 modulo 7
    // is raised as 5.
    if (modulus) return store(result, false, powMod(reduce(b, negative), e, m));
    // The result has at most e * bitLen(b) bits, so this limit keeps it below 2^28 bits, or 32
    // MiB, before any work is done.
    if (bitLen(e) + bitLen(Mag{uint32_t(bitLen(b))}) >= 29) return fail(KRYL_E_TOOBIG);
    Mag r{1};
    for (int i = bitLen(e) - 1; i >= 0; --i) {
        r = mulMag(r, r);
        if (bit(e, i)) r = mulMag(r, b);
    }
    // A negative base gives a negative power only for an odd exponent: (-2)^3 = -8.
    return store(result, negative && bit(e, 0), std::move(r));
}

// Each r is s * |a| plus some multiple of |b|, and only a's coefficient is tracked. For 3 and 7
// the loop ends with gcd 1 and coefficient -2, as 3 * -2 + 7 = 1. Returns the gcd if asked for,
// else the coefficient.
bn_t* bn_extendedEuclid(const bn_t* a, const bn_t* b, bn_t** coefficient, bn_t** gcd) {
    Signed r0{false, mag(a)}, r1{false, mag(b)};
    Signed s0{false, Mag{1}}, s1{};
    while (!r1.m.empty()) {
        Mag q, r;
        divideMag(r0.m, r1.m, &q, &r);
        Signed qs1{s1.neg, mulMag(q, s1.m)};
        Signed s2 = sadd(s0, sneg(qs1));
        r0 = std::move(r1);
        r1 = Signed{false, std::move(r)};
        s0 = std::move(s1);
        s1 = std::move(s2);
    }
    // Coefficient of a's magnitude; a negative a flips it.
    if (neg(a)) s0 = sneg(s0);
    bn_t* g = nullptr;
    bn_t* x = nullptr;
    if (gcd && !(g = store(gcd, false, r0.m))) return nullptr;
    if (coefficient && !(x = store(coefficient, s0.neg, s0.m))) return nullptr;
    return gcd ? g : x;
}

bn_t* bn_gcd(const bn_t* a, const bn_t* b, bn_t** result) {
    bn_t* local = nullptr;
    // A null gcd address means "not wanted" to bn_extendedEuclid, so a local one stands in, and
    // the caller owns the new number returned.
    return bn_extendedEuclid(a, b, nullptr, result ? result : &local);
}

bn_t* bn_modInverse(const bn_t* a, const bn_t* modulus, bn_t** result) {
    if (!len(modulus)) return fail(KRYL_E_DIVZERO);
    const Mag m = mag(modulus);
    Mag am = modMag(mag(a), m);
    // A negative a is moved to its residue in 0 .. m - 1, so the loop works on non-negative
    // values.
    if (neg(a) && !am.empty()) am = subMag(m, am);
    Signed r0{false, am}, r1{false, m}, s0{false, Mag{1}}, s1{};
    while (!r1.m.empty()) {
        Mag q, r;
        divideMag(r0.m, r1.m, &q, &r);
        Signed s2 = sadd(s0, sneg(Signed{s1.neg, mulMag(q, s1.m)}));
        r0 = std::move(r1);
        r1 = Signed{false, std::move(r)};
        s0 = std::move(s1);
        s1 = std::move(s2);
    }
    // r0 now holds the gcd of a and the modulus; an inverse exists only if it is 1.
    if (!(r0.m.size() == 1 && r0.m[0] == 1)) return fail(KRYL_E_NOINV);
    Mag x = s0.m;
    // Moves a negative coefficient into range: for 3 modulo 7 it is -2, which becomes 5, and 3 * 5
    // = 15 leaves 1. The reduction after it also turns a result equal to m into 0.
    if (s0.neg && !x.empty()) x = subMag(m, modMag(x, m));
    x = modMag(x, m);
    bn_t* local = nullptr;
    return store(result ? result : &local, false, std::move(x));
}

int bn_isPseudoPrime(const bn_t* n, uint32_t base) {
    if (base < 2 || neg(n) || (len(n) <= 1 && (len(n) == 0 || n[BN_DIGITS] <= 1))) {
        // Bad arguments return 0 just as a composite does; only Kryl_errno tells the two apart.
        Kryl_errno = KRYL_E_ARG;
        return 0;
    }
    return fermat(mag(n), base) ? 1 : 0;
}

int bn_isProbablePrime(const bn_t* n, int certainty, Kryl_byteSource src) {
    if (neg(n) || !src) return 0;
    return millerRabin(mag(n), certainty, src) ? 1 : 0;
}

bn_t* bn_findPrime(const bn_t* start, const bn_t* limit, int test, int safe, Kryl_byteSource src,
                   bn_t** result) {
    if (!start) return fail(KRYL_E_ARG);
    if (limit) {
        if (neg(limit) || !len(limit) || (len(limit) == 1 && limit[BN_DIGITS] == 1))
            return fail(KRYL_E_ARG);
        if (bn_compare(start, limit) >= 0) return fail(KRYL_E_EMPTY);
    }
    if (neg(start) || (len(start) <= 1 && (len(start) == 0 || start[BN_DIGITS] <= 8171))) {
        uint32_t s = neg(start) || !len(start) ? 0 : start[BN_DIGITS];
        uint32_t p = 2;
        // s is at most 8171, the last entry, so lower_bound always finds a prime to read; 24 gives
        // 29.
        if (s > 2) p = *std::lower_bound(smallPrimes.begin(), smallPrimes.end(), s);
        return store(result, false, Mag{p});
    }
    if (result && *result == start) {
        uint32_t need = limit ? len(limit) + 1 : len(start) + 2;
        // If the result replaces start, store must be able to reuse it in place. Too little room
        // is refused here, as bn_new would otherwise free the number the caller still holds as
        // start.
        if (start[BN_CAP] < need) return fail(KRYL_E_ARG);
    }
    // A positive test is the base for fermat. Zero or less selects millerRabin with certainty
    // -test, which draws its bases from src.
    if (test <= 0 && !src) return fail(KRYL_E_ARG);
    const Mag lim = limit ? mag(limit) : Mag();
    Mag x = mag(start);
    // For a safe prime the search runs over c, and the value returned is p = 2c + 1, so it starts
    // from half of start.
    if (safe) x = shr(x, 1);
    if (x.empty()) x.push_back(0);
    x[0] |= 1;
    std::array<uint32_t, kSmallPrimeCount> rem{};
    // The long divisions are done once. Each later candidate x + f gets its residues from these by
    // a small addition, so most composites are dropped without big-number work.
    for (int i = 0; i < kSmallPrimeCount; ++i)
        rem[size_t(i)] = divideByDigit(x, smallPrimes[size_t(i)], nullptr);
    auto passes = [&](const Mag& c) {
        return test > 0 ? fermat(c, uint32_t(test)) : millerRabin(c, -test, src);
    };
    for (uint32_t f = 0;; f += 2) {
        bool skip = false;
        for (int i = 0; i < kSmallPrimeCount && !skip; ++i) {
            uint64_t p = smallPrimes[size_t(i)];
            // Widened to 64 bits, as the residue plus f could exceed 32.
            uint64_t r = (uint64_t(rem[size_t(i)]) + f) % p;
            // Also drops c when a small prime divides 2c + 1: with residue 3 modulo 7, 2 * 3 + 1 =
            // 7.
            skip = r == 0 || (safe && (2 * r + 1) % p == 0);
        }
        if (skip) continue;
        Mag c = addMag(x, Mag{f});
        if (!safe) {
            // Reaching the limit is not an error: the result is a valid number holding zero, which
            // callers must tell from null.
            if (limit && cmpMag(c, lim) >= 0) return store(result, false, Mag());
            if (passes(c)) return store(result, false, std::move(c));
            continue;
        }
        Mag p = addMag(shl(c, 1), Mag{1});
        if (limit && cmpMag(p, lim) >= 0) return store(result, false, Mag());
        // Both c and 2c + 1 must pass, and the second test is skipped when the first one fails.
        if (passes(c) && passes(p)) return store(result, false, std::move(p));
    }
}
