// Montgomery multiplication (coarsely integrated operand scanning) and the
// fixed-window modular power used for every secret exponent.
#include "mont.h"

#include <cstring>

#include "qv/coding.h"
#include "vesmora/kryl.h"

namespace kryl {

thread_local void (*g_opTrace)(char op) = nullptr;
thread_local void (*g_releaseTrace)(const void* bytes, size_t length) = nullptr;

void release(void* p, size_t bytes) {
    if (!p) return;
    explicit_bzero(p, bytes);
    if (g_releaseTrace) g_releaseTrace(p, bytes);
}

namespace {

inline void trace(char op) {
    if (g_opTrace) g_opTrace(op);
}

inline limb lo(dlimb x) { return limb(x); }
inline limb hi(dlimb x) { return limb(x >> kLimbBits); }

// All ones when a == b, else zero, without a branch.
inline limb eqMask(limb a, limb b) {
    limb d = a ^ b;
    return limb((d | (0 - d)) >> (kLimbBits - 1)) - 1;
}

int windowFor(int ebits) { return ebits > 256 ? 5 : ebits > 32 ? 4 : 2; }

}  // namespace

namespace {
inline limb loadBe(const uint8_t* p) {
    if constexpr (sizeof(limb) == 8)
        return qv::get_be64(p);
    else
        return qv::get_be32(p);
}
inline void storeBe(uint8_t* p, limb v) {
    if constexpr (sizeof(limb) == 8)
        qv::put_be64(p, v);
    else
        qv::put_be32(p, v);
}
}  // namespace

void fromBytes(limb* r, size_t n, const uint8_t* be, size_t len) {
    constexpr size_t L = sizeof(limb);
    std::memset(r, 0, n * sizeof(limb));
    size_t i = 0;
    for (; i < n && (i + 1) * L <= len; ++i) r[i] = loadBe(be + len - (i + 1) * L);
    // A short most significant limb.
    for (size_t k = 0; i < n && k < len - i * L; ++k)
        r[i] |= limb(be[len - i * L - 1 - k]) << (8 * k);
}

void toBytes(const limb* a, size_t n, uint8_t* be, size_t len) {
    constexpr size_t L = sizeof(limb);
    size_t i = 0;
    for (; i < n && (i + 1) * L <= len; ++i) storeBe(be + len - (i + 1) * L, a[i]);
    const size_t rest = len - i * L;  // bytes in front of the whole limbs
    for (size_t k = 0; k < rest; ++k)
        be[len - i * L - 1 - k] = (i < n && k < L) ? uint8_t(a[i] >> (8 * k)) : 0;
}

void fromDigits(limb* r, size_t n, const uint32_t* d, size_t nd) {
    constexpr size_t per = sizeof(limb) / 4;
    std::memset(r, 0, n * sizeof(limb));
    for (size_t i = 0; i < nd && i / per < n; ++i) r[i / per] |= limb(d[i]) << (32 * (i % per));
}

Digits toDigits(const limb* a, size_t n) {
    constexpr size_t per = sizeof(limb) / 4;
    Digits d(n * per);
    for (size_t i = 0; i < d.size(); ++i) d[i] = uint32_t(a[i / per] >> (32 * (i % per)));
    while (!d.empty() && !d.back()) d.pop_back();
    return d;
}

bool less(const limb* a, const limb* b, size_t n) {
    for (size_t i = n; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}

void mulPlain(limb* r, const limb* a, size_t na, const limb* b, size_t nb) {
    std::memset(r, 0, (na + nb) * sizeof(limb));
    for (size_t i = 0; i < na; ++i) {
        limb c = 0;
        for (size_t j = 0; j < nb; ++j) {
            dlimb s = dlimb(a[i]) * b[j] + r[i + j] + c;
            r[i + j] = lo(s);
            c = hi(s);
        }
        r[i + nb] = c;
    }
}

// An empty vector has no buffer: its data() may be null, which the clearing
// call may not be given.
void wipe(Limbs& v) {
    if (!v.empty()) explicit_bzero(v.data(), v.size() * sizeof(limb));
}
void wipe(Bytes& v) {
    if (!v.empty()) explicit_bzero(v.data(), v.size());
}

Mont::~Mont() {
    wipe(m_);
    wipe(rr_);
    wipe(t_);
}

// r = t - m when t (N words and the word `top`) is not below m, else t;
// constant time.
template <size_t N>
inline void finishFixed(limb* r, const limb* t, limb top, const limb* m) {
    limb d[N], borrow = 0;
#pragma GCC unroll 16
    for (size_t j = 0; j < N; ++j) {
        dlimb x = dlimb(t[j]) - m[j] - borrow;
        d[j] = lo(x);
        borrow = hi(x) & 1;
    }
    const limb keep = 0 - limb(top < borrow);
#pragma GCC unroll 16
    for (size_t j = 0; j < N; ++j) r[j] = (t[j] & keep) | (d[j] & ~keep);
}

// Multiplication for a modulus size known when compiling, by rows: the
// running product lives in a local array the compiler knows nothing else
// points to, and the product and reduction steps share one pass.  Kept for
// the large sizes, where the column forms below would unroll into too much
// code.
template <size_t N>
void mulRows(limb* r, const limb* a, const limb* b, const limb* m, limb m0inv) {
    limb t[N + 1] = {};
    for (size_t i = 0; i < N; ++i) {
        const limb bi = b[i];
        dlimb s = dlimb(a[0]) * bi + t[0];
        limb c1 = hi(s);
        const limb q = lo(s) * m0inv;
        dlimb u = dlimb(q) * m[0] + lo(s);
        limb c2 = hi(u);
#pragma GCC unroll 16
        for (size_t j = 1; j < N; ++j) {
            s = dlimb(a[j]) * bi + t[j] + c1;
            c1 = hi(s);
            u = dlimb(q) * m[j] + lo(s) + c2;
            c2 = hi(u);
            t[j - 1] = lo(u);
        }
        s = dlimb(t[N]) + c1 + c2;
        t[N - 1] = lo(s);
        t[N] = hi(s);
    }
    finishFixed<N>(r, t, t[N], m);
}

// The column (product-scanning) forms: each result word is the sum of one
// column of partial products, gathered in three words that stay in
// registers; the reduction's products join the same columns.  The
// multiplication keeps the reduction's products in a second sum (two
// carry chains the processor runs side by side); the squaring gathers each
// cross product once and doubles the column.
struct Acc {
    limb c0 = 0, c1 = 0, c2 = 0;
    void shift() {
        c0 = c1;
        c1 = c2;
        c2 = 0;
    }
};

#if defined(__x86_64__) && defined(__GNUC__) && defined(__SIZEOF_INT128__)
// GCC spills the double-word sums of the portable form to memory; these keep
// each step to a multiplication and three additions with carry.
inline __attribute__((always_inline)) void mac(Acc& x, limb a, limb b) {
    limb l = a, h;
    __asm__("mulq %[b]\n\taddq %[l], %[c0]\n\tadcq %[h], %[c1]\n\tadcq $0, %[c2]"
            : [c0] "+r"(x.c0), [c1] "+r"(x.c1), [c2] "+r"(x.c2), [l] "+a"(l), [h] "=d"(h)
            : [b] "rm"(b)
            : "cc");
}
inline __attribute__((always_inline)) void addAcc(Acc& x, const Acc& y) {
    __asm__("addq %[y0], %[c0]\n\tadcq %[y1], %[c1]\n\tadcq %[y2], %[c2]"
            : [c0] "+r"(x.c0), [c1] "+r"(x.c1), [c2] "+r"(x.c2)
            : [y0] "r"(y.c0), [y1] "r"(y.c1), [y2] "r"(y.c2)
            : "cc");
}
#else
inline void mac(Acc& x, limb a, limb b) {
    const dlimb p = dlimb(a) * b;
    dlimb s = dlimb(x.c0) + lo(p);
    x.c0 = lo(s);
    s = dlimb(x.c1) + hi(p) + hi(s);
    x.c1 = lo(s);
    x.c2 += hi(s);
}
inline void addAcc(Acc& x, const Acc& y) {
    dlimb s = dlimb(x.c0) + y.c0;
    x.c0 = lo(s);
    s = dlimb(x.c1) + y.c1 + hi(s);
    x.c1 = lo(s);
    x.c2 += y.c2 + hi(s);
}
#endif

// Column k < N fixes the reduction multiplier q[k] that clears it; the
// columns from N on are the result.  r may alias a or b (it is written
// last).
template <size_t N>
void mulColumns(limb* r, const limb* a, const limb* b, const limb* m, limb m0inv) {
    limb q[N], t[N];
    Acc x;
#pragma GCC unroll 16
    for (size_t k = 0; k < N; ++k) {
        Acc y;
#pragma GCC unroll 16
        for (size_t j = 0; j < k; ++j) {
            mac(x, a[j], b[k - j]);
            mac(y, q[j], m[k - j]);
        }
        mac(x, a[k], b[0]);
        addAcc(x, y);
        q[k] = x.c0 * m0inv;
        mac(x, q[k], m[0]);
        x.shift();
    }
#pragma GCC unroll 16
    for (size_t k = N; k < 2 * N - 1; ++k) {
        Acc y;
#pragma GCC unroll 16
        for (size_t j = k - N + 1; j < N; ++j) {
            mac(x, a[j], b[k - j]);
            mac(y, q[j], m[k - j]);
        }
        addAcc(x, y);
        t[k - N] = x.c0;
        x.shift();
    }
    t[N - 1] = x.c0;
    finishFixed<N>(r, t, x.c1, m);
}

template <size_t N>
void sqrColumns(limb* r, const limb* a, const limb* m, limb m0inv) {
    limb q[N], t[N];
    Acc x;
#pragma GCC unroll 32
    for (size_t k = 0; k < 2 * N - 1; ++k) {
        Acc y;
#pragma GCC unroll 16
        for (size_t i = k < N ? 0 : k - N + 1; 2 * i < k; ++i) mac(y, a[i], a[k - i]);
        addAcc(x, y);
        addAcc(x, y);
        if (k % 2 == 0) mac(x, a[k / 2], a[k / 2]);
        if (k < N) {
#pragma GCC unroll 16
            for (size_t j = 0; j < k; ++j) mac(x, q[j], m[k - j]);
            q[k] = x.c0 * m0inv;
            mac(x, q[k], m[0]);
        } else {
#pragma GCC unroll 16
            for (size_t j = k - N + 1; j < N; ++j) mac(x, q[j], m[k - j]);
            t[k - N] = x.c0;
        }
        x.shift();
    }
    t[N - 1] = x.c0;
    finishFixed<N>(r, t, x.c1, m);
}

template <size_t N>
void sqrRows(limb* r, const limb* a, const limb* m, limb m0inv) {
    mulRows<N>(r, a, a, m, m0inv);
}

bool Mont::init(const limb* m, size_t n) {
    size_t used = n;
    while (used && !m[used - 1]) --used;
    if (!used || !(m[0] & 1) || (used == 1 && m[0] < 2)) return false;
    n_ = n;
    m_.assign(m, m + n);
    // Newton's iteration doubles the correct low bits of the inverse.
    limb x = m[0];
    for (int i = 0; i < 6; ++i) x *= 2 - m[0] * x;
    m0inv_ = 0 - x;
    Limbs r2(2 * n + 1, 0);
    r2[2 * n] = 1;
    rr_.assign(n, 0);
    modReduce(rr_.data(), r2.data(), r2.size(), m, n);
    t_.assign(3 * n + 2, 0);
    one_.assign(n, 0);
    one_[0] = 1;
    // The sizes of the usual moduli and primes (in 64-bit limbs: 512 to
    // 4096-bit moduli and their halves).
    static constexpr struct {
        size_t n;
        MulFn mul;
        SqrFn sqr;
    } kFixed[] = {{4, mulColumns<4>, sqrColumns<4>},    {6, mulColumns<6>, sqrColumns<6>},
                  {8, mulColumns<8>, sqrColumns<8>},    {12, mulColumns<12>, sqrColumns<12>},
                  {16, mulColumns<16>, sqrColumns<16>}, {24, mulRows<24>, sqrRows<24>},
                  {32, mulRows<32>, sqrRows<32>}};
    fixed_ = nullptr;
    fixedSqr_ = nullptr;
    for (const auto& f : kFixed)
        if (sizeof(limb) == 8 && f.n == n) {
            fixed_ = f.mul;
            fixedSqr_ = f.sqr;
        }
    return true;
}

// r = t - m when t (with its top limb) is not below m, else t; constant time.
void Mont::finish(limb* r, const limb* t, limb top) const {
    limb borrow = 0;
    limb* d = t_.data() + 2 * n_ + 2;  // scratch past the double-length product
    for (size_t j = 0; j < n_; ++j) {
        dlimb s = dlimb(t[j]) - m_[j] - borrow;
        d[j] = lo(s);
        borrow = hi(s) & 1;
    }
    // Keep t when the subtraction went below zero overall.
    const limb keep = 0 - limb(top < borrow);
    for (size_t j = 0; j < n_; ++j) r[j] = (t[j] & keep) | (d[j] & ~keep);
}

// r = t / R mod m for a double-length t < m * R (t is overwritten).  The
// product and the reduction run as separate passes: each inner loop then
// carries a single word, which compilers keep in registers.
void Mont::redc(limb* r, limb* t) const {
    const size_t n = n_;
    const limb* m = m_.data();
    limb top = 0;
    for (size_t i = 0; i < n; ++i) {
        const limb q = t[i] * m0inv_;
        limb c = 0;
        for (size_t j = 0; j < n; ++j) {
            dlimb s = dlimb(q) * m[j] + t[i + j] + c;
            t[i + j] = lo(s);
            c = hi(s);
        }
        dlimb s = dlimb(t[i + n]) + c + top;
        t[i + n] = lo(s);
        top = hi(s);
    }
    finish(r, t + n, top);
}

void Mont::mul(limb* r, const limb* a, const limb* b) const {
    trace('M');
    if (fixed_) {
        fixed_(r, a, b, m_.data(), m0inv_);
        return;
    }
    mulPlain(t_.data(), a, n_, b, n_);
    redc(r, t_.data());
}

void Mont::sqr(limb* r, const limb* a) const {
    trace('S');
    if (fixedSqr_) {
        fixedSqr_(r, a, m_.data(), m0inv_);
        return;
    }
    // Each cross product once, doubled, then the squares added.
    const size_t n = n_;
    limb* t = t_.data();
    std::memset(t, 0, 2 * n * sizeof(limb));
    for (size_t i = 0; i < n; ++i) {
        limb c = 0;
        for (size_t j = i + 1; j < n; ++j) {
            dlimb s = dlimb(a[i]) * a[j] + t[i + j] + c;
            t[i + j] = lo(s);
            c = hi(s);
        }
        t[i + n] = c;
    }
    limb carry = 0;
    for (size_t i = 0; i < 2 * n; ++i) {
        const limb v = t[i];
        t[i] = (v << 1) | carry;
        carry = v >> (kLimbBits - 1);
    }
    limb c = 0;
    for (size_t i = 0; i < n; ++i) {
        dlimb s = dlimb(a[i]) * a[i] + t[2 * i] + c;
        t[2 * i] = lo(s);
        s = dlimb(t[2 * i + 1]) + hi(s);
        t[2 * i + 1] = lo(s);
        c = hi(s);
    }
    redc(r, t);
}

void Mont::fromMont(limb* r, const limb* a) const { mul(r, a, one_.data()); }

void Mont::reduceWide(limb* r, const limb* x, size_t nx) const {
    limb* t = t_.data();
    std::memset(t, 0, 2 * n_ * sizeof(limb));
    std::memcpy(t, x, (nx < 2 * n_ ? nx : 2 * n_) * sizeof(limb));
    // Divide by R, then multiply by R again.
    redc(r, t);
    mul(r, r, rr_.data());
}

// Every entry of the table read and masked; the picked words are gathered
// in a local array the compiler keeps in (vector) registers.
template <size_t N>
void selectFixed(limb* pick, const limb* table, size_t entries, limb v) {
    limb acc[N] = {};
    for (size_t i = 0; i < entries; ++i) {
        const limb mask = eqMask(limb(i), v);
        const limb* row = table + i * N;
#pragma GCC unroll 16
        for (size_t j = 0; j < N; ++j) acc[j] |= row[j] & mask;
    }
    std::memcpy(pick, acc, sizeof acc);
}

void Mont::powConst(limb* r, const limb* a, const limb* e, int ebits) const {
    const size_t n = n_;
    const int w = windowFor(ebits);
    const size_t entries = size_t(1) << w;
    Limbs table(entries * n), acc(n), pick(n);  // cleared when given back
    // table[i] = a^i in Montgomery form.
    toMont(table.data(), one_.data());
    toMont(table.data() + n, a);
    for (size_t i = 2; i < entries; ++i)
        mul(table.data() + i * n, table.data() + (i - 1) * n, table.data() + n);

    auto window = [&](int pos) {  // bits pos .. pos + w - 1 of e (pos is public)
        limb v = 0;
        for (int b = 0; b < w; ++b) {
            const int at = pos + b;
            if (at < ebits) v |= ((e[at / kLimbBits] >> (at % kLimbBits)) & 1) << b;
        }
        return v;
    };
    auto select = [&](limb v) {
        trace('T');
        if (n == 8) {
            selectFixed<8>(pick.data(), table.data(), entries, v);
        } else if (n == 16) {
            selectFixed<16>(pick.data(), table.data(), entries, v);
        } else {
            std::memset(pick.data(), 0, n * sizeof(limb));
            for (size_t i = 0; i < entries; ++i) {
                const limb mask = eqMask(limb(i), v);
                const limb* row = table.data() + i * n;
                for (size_t j = 0; j < n; ++j) pick[j] |= row[j] & mask;
            }
        }
    };

    const int windows = ebits > 0 ? (ebits + w - 1) / w : 1;
    select(window((windows - 1) * w));
    acc = pick;
    for (int k = windows - 2; k >= 0; --k) {
        for (int s = 0; s < w; ++s) sqr(acc.data(), acc.data());
        select(window(k * w));
        mul(acc.data(), acc.data(), pick.data());
    }
    fromMont(r, acc.data());
}

void modReduce(limb* r, const limb* a, size_t na, const limb* m, size_t nm) {
    // Knuth's algorithm D on 32-bit digits through the big-number division.
    Digits u = toDigits(a, na), v = toDigits(m, nm);
    Digits rem = modDigits(u, v);
    fromDigits(r, nm, rem.data(), rem.size());
}

}  // namespace kryl

void Kryl_traceOps(void (*sink)(char op)) { kryl::g_opTrace = sink; }
void Kryl_traceReleases(void (*sink)(const void* bytes, size_t length)) {
    kryl::g_releaseTrace = sink;
}
