// RSA key generation, key blobs and the raw RSA operation; Diffie-Hellman.

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mont.h"
#include "qv/coding.h"
#include "vesmora/kryl.h"

namespace {

// Owns a number for the length of one routine.
struct Num {
    bn_t* p = nullptr;
    Num() = default;
    Num(const Num&) = delete;
    Num& operator=(const Num&) = delete;
    ~Num() { bn_free(p); }  // cleared there
    bn_t** operator&() { return &p; }
    operator bn_t*() const { return p; }
};

inline int bitsOf(const uint8_t* blob) { return qv::get_be16(blob + 1); }
inline int bytesOf(int bits) { return (bits + 7) / 8; }

int primeTest(int bits, int test) {
    if (test == 0) return bits >= 512 ? -12 : -80;
    if (test < 12) return test;  // Fermat with that base
    return -test;                // Miller-Rabin with that certainty
}

bool isOne(const bn_t* n) { return n && n[BN_LEN] == 1 && n[BN_DIGITS] == 1 && !n[BN_SIGN]; }

// A prime of h bits with its two top bits set, below 2^h, with gcd(e, p-1) = 1.
bool findRsaPrime(int h, const bn_t* e, const bn_t* bound, int test, Kryl_byteSource src,
                  const bn_t* other, bn_t** out) {
    Num r, one, pm1, g;
    if (!bn_fromLong(bn_new(&one, 1), 1, 1)) return false;
    for (;;) {
        if (!bn_random(bound, src, &r)) return false;
        if (!bn_setBit(&r, h - 1, 1) || !bn_setBit(&r, h - 2, 1) || !bn_setBit(&r, 0, 1))
            return false;
        if (!bn_findPrime(r, bound, test, 0, src, out)) return false;
        if (!(*out)[BN_LEN]) continue;
        if (other && bn_compare(*out, other) == 0) continue;
        if (!bn_subtract(*out, one, &pm1) || !bn_gcd(e, pm1, &g)) return false;
        if (isOne(g)) return true;
    }
}

// Reads a length byte and that many exponent bytes.
bn_t* readExp(const uint8_t* p, bn_t** out) { return bn_fromData(1, p + 1, p[0], out); }

// The check of a result with the public exponent works on public values
// only: its operations are left out of the operation trace, which shows
// those on secrets.
struct UntracedOps {
    void (*saved)(char) = kryl::g_opTrace;
    UntracedOps() { kryl::g_opTrace = nullptr; }
    ~UntracedOps() { kryl::g_opTrace = saved; }
    UntracedOps(const UntracedOps&) = delete;
    UntracedOps& operator=(const UntracedOps&) = delete;
};

// Hands a test the half of a CRT result taken modulo p (big-endian, `len`
// bytes, changeable in place) while a fault hook is set.
thread_local void (*g_crtFault)(uint8_t* half, size_t len) = nullptr;

// The public exponent that undoes the private exponent of CRT parts: the
// least e with e * dp = 1 mod (p - 1) and e * dq = 1 mod (q - 1), which for
// a key whose public exponent lies below its primes is that exponent.  False
// when the parts belong to no RSA key.
bool crtPublicExponent(const bn_t* p, const bn_t* q, const bn_t* dp, const bn_t* dq, bn_t** e) {
    Num one, pm1, qm1, ep, eq;
    if (!bn_fromLong(bn_new(&one, 1), 1, 1) || !bn_subtract(p, one, &pm1) ||
        !bn_subtract(q, one, &qm1) || !bn_modInverse(dp, pm1, &ep) || !bn_modInverse(dq, qm1, &eq))
        return false;
    if (bn_compare(ep, eq) == 0) return bn_shiftLeft(ep, 0, e) != nullptr;
    // e = ep + (p - 1) t with (p - 1) t = eq - ep mod (q - 1): solvable when
    // g = gcd(p - 1, q - 1) divides eq - ep.
    Num g, diff, rest, a, b, ai, t;
    if (!bn_gcd(pm1, qm1, &g) || !bn_divide(ep, qm1, nullptr, &diff) || !bn_add(eq, qm1, &t) ||
        !bn_subtract(t, diff, &diff) || !bn_divide(diff, g, &diff, &rest) || rest.p[BN_LEN] != 0 ||
        !bn_divide(pm1, g, &a, nullptr) || !bn_divide(qm1, g, &b, nullptr))
        return false;
    if (isOne(b)) return bn_shiftLeft(ep, 0, e) != nullptr;
    return bn_modInverse(a, b, &ai) && bn_multiply(diff, ai, &t) && bn_divide(t, b, nullptr, &t) &&
           bn_multiply(pm1, t, &t) && bn_add(ep, t, e);
}

// Shows the p half of a CRT result (hb bytes) to the fault hook.
void showCrtHalf(bn_t** m1, int hb) {
    if (!g_crtFault) return;
    kryl::Bytes half(static_cast<size_t>(hb));
    bn_toData(*m1, half.data(), hb, 1);
    g_crtFault(half.data(), half.size());
    bn_fromData(1, half.data(), hb, m1);
}

// The RSA operation on the big numbers, for keys the limb path turns away
// (an even or zero modulus or exponent, CRT parts that do not fit together).
// A CRT result leaves only when its public exponent gives the input back.
int rsaOnNumbers(const uint8_t* key, uint8_t* data) {
    const int bits = bitsOf(key), k = bytesOf(bits), hb = bytesOf((bits + 1) / 2);
    const uint8_t form = key[0];
    Num c, r;
    if (!bn_fromData(1, data, k, &c)) return 0;
    if (form == Kryl_RSA_FORM_CRT) {
        Num p, q, dp, dq, qinv, m1, m2, t, n;
        if (!bn_fromData(1, key + 3, hb, &p) || !bn_fromData(1, key + 3 + hb, hb, &q) ||
            !bn_fromData(1, key + 3 + 2 * hb, hb, &dp) ||
            !bn_fromData(1, key + 3 + 3 * hb, hb, &dq) ||
            !bn_fromData(1, key + 3 + 4 * hb, hb, &qinv) || !bn_multiply(p, q, &n))
            return 0;
        Num e, back;
        // Primes whose product is longer than the bit count: a result would
        // not fit the data's bytes.
        if (bn_bitLength(n) > bits) {
            Kryl_errno = KRYL_E_KEY;
            return 0;
        }
        if (!crtPublicExponent(p, q, dp, dq, &e)) {
            Kryl_errno = KRYL_E_KEY;
            return 0;
        }
        if (bn_compare(c, n) >= 0 && !bn_divide(c, n, nullptr, &c)) return 0;
        if (!bn_power(c, dp, p, &m1)) return 0;
        showCrtHalf(&m1.p, hb);
        // h = qinv * (m1 - m2) mod p, with m2 taken mod p first: q may lie
        // above p, and a negative difference would leave a negative h.
        Num m2p;
        if (!bn_power(c, dq, q, &m2) || !bn_divide(m2, p, nullptr, &m2p) || !bn_add(m1, p, &t) ||
            !bn_subtract(t, m2p, &t) || !bn_multiply(qinv, t, &t) ||
            !bn_divide(t, p, nullptr, &t) || !bn_multiply(t, q, &t) || !bn_add(m2, t, &r))
            return 0;
        UntracedOps untraced;
        if (!bn_power(r, e, n, &back)) return 0;
        if (bn_compare(back, c) != 0) {
            Kryl_errno = KRYL_E_CHECK;
            return 0;
        }
    } else {
        Num n, x;
        if (!bn_fromData(1, key + 3, k, &n)) return 0;
        if (form == Kryl_RSA_FORM_PRIVATE ? !bn_fromData(1, key + 3 + k, k, &x)
                                          : !readExp(key + 3 + k, &x))
            return 0;
        if (bn_compare(c, n) >= 0 && !bn_divide(c, n, nullptr, &c)) return 0;
        if (!bn_power(c, x, n, &r)) return 0;
    }
    bn_toData(r, data, k, 1);
    return k;
}

}  // namespace

size_t Kryl_rsaBlobSize(const uint8_t* key) {
    if (!key) return 0;
    const int bits = bitsOf(key), k = bytesOf(bits), hb = bytesOf((bits + 1) / 2);
    switch (key[0]) {
        case Kryl_RSA_FORM_CRT:
            return 3 + 5 * size_t(hb);
        case Kryl_RSA_FORM_PRIVATE:
            return 3 + 2 * size_t(k);
        case Kryl_RSA_FORM_PUBLIC:
            return 3 + size_t(k) + 1 + key[3 + k];
        default:
            return 0;
    }
}

uint8_t* Kryl_rsaKeyGen(int bits, int formAndTest, const uint8_t* pubExp, uint8_t* key,
                        Kryl_byteSource src) {
    const int form = formAndTest & 0x7f;
    if (bits < 16 || bits % 2 || bits > 0xffff || !pubExp || !src ||
        (form != Kryl_RSA_FORM_CRT && form != Kryl_RSA_FORM_PRIVATE)) {
        Kryl_errno = KRYL_E_ARG;
        return nullptr;
    }
    const int test = primeTest(bits, (formAndTest >> 8) & 0xff);
    const int k = bytesOf(bits), h = (bits + 1) / 2, hb = bytesOf(h);
    const size_t size = form == Kryl_RSA_FORM_PRIVATE ? 3 + 2 * size_t(k) : 3 + 5 * size_t(hb);
    bool allocated = false;
    if (!key) {
        if (!(key = static_cast<uint8_t*>(std::calloc(1, size)))) {
            Kryl_errno = KRYL_E_NOMEM;
            return nullptr;
        }
        allocated = true;
    }
    auto failed = [&]() -> uint8_t* {
        if (allocated) {
            std::memset(key, 0, size);
            std::free(key);
        }
        return nullptr;
    };
    Num e, bound, p, q, one, pm1, qm1, phi, d, n, dp, dq, qinv;
    if (!readExp(pubExp, &e) || !bn_fromLong(bn_new(&one, 1), 1, 1) ||
        !bn_shiftLeft(one, h, &bound))
        return failed();
    key[0] = uint8_t(form);
    qv::put_be16(key + 1, uint16_t(bits));
    if (!findRsaPrime(h, e, bound, test, src, nullptr, &p) ||
        !findRsaPrime(h, e, bound, test, src, p, &q))
        return failed();
    if (!bn_subtract(p, one, &pm1) || !bn_subtract(q, one, &qm1) || !bn_multiply(pm1, qm1, &phi) ||
        !bn_modInverse(e, phi, &d))
        return failed();
    if (form == Kryl_RSA_FORM_PRIVATE) {
        if (!bn_multiply(p, q, &n)) return failed();
        bn_toData(n, key + 3, k, 1);
        bn_toData(d, key + 3 + k, k, 1);
        return key;
    }
    if (bn_compare(p, q) < 0) std::swap(p.p, q.p);
    if (!bn_subtract(p, one, &pm1) || !bn_subtract(q, one, &qm1) ||
        !bn_divide(d, pm1, nullptr, &dp) || !bn_divide(d, qm1, nullptr, &dq) ||
        !bn_modInverse(q, p, &qinv))
        return failed();
    const bn_t* parts[5] = {p, q, dp, dq, qinv};
    for (int i = 0; i < 5; ++i) bn_toData(parts[i], key + 3 + i * hb, hb, 1);
    return key;
}

int Kryl_rsaComputeModulus(const uint8_t* key, uint8_t* out) {
    if (!key || !out) {
        Kryl_errno = KRYL_E_ARG;
        return 0;
    }
    const int bits = bitsOf(key), k = bytesOf(bits), hb = bytesOf((bits + 1) / 2);
    if (key[0] == Kryl_RSA_FORM_PRIVATE) {
        std::memcpy(out, key + 3, size_t(k));
        return k;
    }
    if (key[0] != Kryl_RSA_FORM_CRT) {
        Kryl_errno = KRYL_E_ARG;
        return 0;
    }
    Num p, q, n;
    if (!bn_fromData(1, key + 3, hb, &p) || !bn_fromData(1, key + 3 + hb, hb, &q) ||
        !bn_multiply(p, q, &n))
        return 0;
    return bn_toData(n, out, 0, 1);
}

uint8_t* Kryl_rsaMakePublicKey(const uint8_t* key, const uint8_t* pubExp, uint8_t* out) {
    if (!key || !pubExp || (key[0] != Kryl_RSA_FORM_CRT && key[0] != Kryl_RSA_FORM_PRIVATE)) {
        Kryl_errno = KRYL_E_ARG;
        return nullptr;
    }
    const int bits = bitsOf(key), k = bytesOf(bits);
    const size_t size = size_t(pubExp[0]) + size_t(k) + 4;
    if (!out && !(out = static_cast<uint8_t*>(std::malloc(size)))) {
        Kryl_errno = KRYL_E_NOMEM;
        return nullptr;
    }
    uint8_t modulus[0x2000];
    int got = Kryl_rsaComputeModulus(key, modulus);
    if (got <= 0 || got > k) return nullptr;
    out[0] = Kryl_RSA_FORM_PUBLIC;
    out[1] = key[1];
    out[2] = key[2];
    std::memset(out + 3, 0, size_t(k - got));
    std::memcpy(out + 3 + (k - got), modulus, size_t(got));
    std::memcpy(out + 3 + k, pubExp, size_t(pubExp[0]) + 1);
    return out;
}

namespace {

using kryl::limb;
using kryl::Limbs;
using kryl::Mont;

// One key made ready for the limb path: parsed numbers and Montgomery
// contexts, and for a private key its blinding pair.  Kept per thread, so
// a key used again (one host key signs many messages) skips the set-up.
struct PreparedKey {
    kryl::Bytes blob;
    size_t nn = 0, np = 0;  // limbs of the modulus and of each prime
    int ebits = 0;          // exponent bits read (the width of the exponent field)
    Mont mn, mp, mq;
    bool crt = false;  // the two half-size exponentiations (form 16, or 17 with its primes found)
    Limbs e;           // public exponent, or d (form 17 without its primes)
    Limbs dp, dq, q, qinvM;  // the CRT parts; qinvM in Montgomery form mod p
    Limbs blindM, unblindM;  // r and (r^d)^-1 mod n, Montgomery form
    unsigned blindUses = 0;
    unsigned blindFork = 0;  // fork generation the pair was drawn in
    // The CRT path's public exponent (`checkBits` bits), with which every
    // result is raised back to its input before it leaves: a fault in one
    // half would otherwise hand out a value that factors the modulus.
    Limbs checkE;
    int checkBits = 0;
    Limbs in, out, work, given, back;  // per-call scratch (the entry is this thread's)

    ~PreparedKey() {
        for (Limbs* v : {&e, &dp, &dq, &q, &qinvM, &blindM, &unblindM, &in, &out, &work, &given})
            kryl::wipe(*v);
        kryl::wipe(blob);
    }
    bool isPrivate() const { return blob[0] != Kryl_RSA_FORM_PUBLIC; }
};

// A blinding pair serves this many operations (squared after each) before a
// fresh one is drawn.
constexpr unsigned kBlindUses = 32;
constexpr size_t kPreparedSlots = 4;
thread_local std::unique_ptr<PreparedKey> g_prepared[kPreparedSlots];
thread_local size_t g_nextSlot = 0;

bool nonZero(const Limbs& v) {
    limb acc = 0;
    for (limb x : v) acc |= x;
    return acc != 0;
}

// The private operation without blinding: x < n in, x^d mod n out (nn limbs).
void privateCore(const PreparedKey& k, const limb* x, limb* out) {
    if (!k.crt) {
        k.mn.powConst(out, x, k.e.data(), k.ebits);
        return;
    }
    const size_t np = k.np;
    Limbs xp(np), xq(np), m1(np), m2(np), h(np), hq(2 * np);
    k.mp.reduceWide(xp.data(), x, k.nn);
    k.mq.reduceWide(xq.data(), x, k.nn);
    k.mp.powConst(m1.data(), xp.data(), k.dp.data(), k.ebits);
    if (g_crtFault) {
        kryl::Bytes half(np * sizeof(limb));
        kryl::toBytes(m1.data(), np, half.data(), half.size());
        g_crtFault(half.data(), half.size());
        kryl::fromBytes(m1.data(), np, half.data(), half.size());
    }
    k.mq.powConst(m2.data(), xq.data(), k.dq.data(), k.ebits);
    // h = qinv * (m1 - m2) mod p, with m2 < q < p; no branch on the values.
    limb borrow = 0;
    for (size_t i = 0; i < np; ++i) {
        kryl::dlimb s = kryl::dlimb(m1[i]) - m2[i] - borrow;
        h[i] = limb(s);
        borrow = limb(s >> kryl::kLimbBits) & 1;
    }
    const limb mask = 0 - borrow;
    const limb* p = k.mp.modulus();
    limb carry = 0;
    for (size_t i = 0; i < np; ++i) {
        kryl::dlimb s = kryl::dlimb(h[i]) + (p[i] & mask) + carry;
        h[i] = limb(s);
        carry = limb(s >> kryl::kLimbBits);
    }
    k.mp.mul(h.data(), h.data(), k.qinvM.data());
    // result = m2 + h * q, below n: it fits the modulus's limbs, which may be
    // one fewer than the two primes' (form 17 of an odd limb count).
    kryl::mulPlain(hq.data(), h.data(), np, k.q.data(), np);
    carry = 0;
    for (size_t i = 0; i < 2 * np; ++i) {
        kryl::dlimb s = kryl::dlimb(hq[i]) + (i < np ? m2[i] : 0) + carry;
        hq[i] = limb(s);
        carry = limb(s >> kryl::kLimbBits);
    }
    for (size_t i = 0; i < k.nn; ++i) out[i] = i < 2 * np ? hq[i] : 0;
}

// Draws a blinding pair: r at random, and the inverse of r^d.  Blinding needs
// nothing but the operation being multiplicative, so keys without their
// public exponent are blinded too.
bool refreshBlinding(PreparedKey& k) {
    const size_t nn = k.nn, bytes = nn * sizeof(limb);
    kryl::Bytes buf(bytes + 8);
    Limbs r(nn), rd(nn), inv(nn), wide(kryl::limbsFor(buf.size()));
    bool done = false;
    for (int attempt = 0; attempt < 8; ++attempt) {
        Kryl_kernelRandom(buf.data(), buf.size());
        kryl::fromBytes(wide.data(), wide.size(), buf.data(), buf.size());
        kryl::modReduce(r.data(), wide.data(), wide.size(), k.mn.modulus(), nn);
        if (!nonZero(r)) continue;
        privateCore(k, r.data(), rd.data());
        kryl::Bytes rdBytes(bytes), nBytes(bytes);
        kryl::toBytes(rd.data(), nn, rdBytes.data(), bytes);
        kryl::toBytes(k.mn.modulus(), nn, nBytes.data(), bytes);
        Num a, n, x;
        const bool ok = bn_fromData(1, rdBytes.data(), int(bytes), &a) &&
                        bn_fromData(1, nBytes.data(), int(bytes), &n) && bn_modInverse(a, n, &x);
        kryl::wipe(rdBytes);
        if (!ok) continue;
        kryl::Bytes invBytes(bytes);
        bn_toData(x, invBytes.data(), int(bytes), 1);
        kryl::fromBytes(inv.data(), nn, invBytes.data(), bytes);
        kryl::wipe(invBytes);
        k.blindM.resize(nn);
        k.unblindM.resize(nn);
        k.mn.toMont(k.blindM.data(), r.data());
        k.mn.toMont(k.unblindM.data(), inv.data());
        k.blindUses = 0;
        k.blindFork = Kryl_forkGeneration();
        done = true;
        break;
    }
    for (Limbs* v : {&r, &rd, &inv, &wide}) kryl::wipe(*v);
    kryl::wipe(buf);
    return done;
}

// Reads the CRT parts p, q, dp, dq and qinv (hb bytes each, as form 16 holds
// them) into the key; `n` gets p * q (2 * np limbs).  False when they do not
// fit together (q not below p, a zero exponent, qinv not the inverse).
bool takeCrtParts(PreparedKey& k, const uint8_t* parts, int hb, Limbs& n) {
    const size_t np = kryl::limbsFor(size_t(hb));
    k.np = np;
    k.ebits = 8 * hb;
    Limbs p(np), qinv(np), check(np);
    n.assign(2 * np, 0);
    k.q.resize(np);
    k.dp.resize(np);
    k.dq.resize(np);
    kryl::fromBytes(p.data(), np, parts, size_t(hb));
    kryl::fromBytes(k.q.data(), np, parts + hb, size_t(hb));
    kryl::fromBytes(k.dp.data(), np, parts + 2 * hb, size_t(hb));
    kryl::fromBytes(k.dq.data(), np, parts + 3 * hb, size_t(hb));
    kryl::fromBytes(qinv.data(), np, parts + 4 * hb, size_t(hb));
    bool ok = kryl::less(k.q.data(), p.data(), np) && nonZero(k.dp) && nonZero(k.dq) &&
              k.mp.init(p.data(), np) && k.mq.init(k.q.data(), np);
    if (ok) {
        kryl::modReduce(qinv.data(), qinv.data(), np, p.data(), np);
        k.qinvM.resize(np);
        k.mp.toMont(k.qinvM.data(), qinv.data());
        k.mp.mul(check.data(), k.qinvM.data(), k.q.data());
        Limbs one(np, 0);
        one[0] = 1;
        ok = check == one;  // else qinv is not the inverse of q mod p
    }
    if (ok) kryl::mulPlain(n.data(), p.data(), np, k.q.data(), np);
    kryl::wipe(p);
    kryl::wipe(qinv);
    kryl::wipe(check);
    k.crt = ok;
    return ok;
}

// x^e mod n for a public exponent of `ebits` bits: square and multiply from
// the top bit in Montgomery form; a final multiplication by the plain x
// leaves the normal form directly (for e = 3: three multiplications in
// all).  `xm` is scratch of the modulus's size; out must not alias x.
void publicPower(const Mont& mn, const limb* x, const limb* e, int ebits, limb* xm, limb* out) {
    const size_t nn = mn.size();
    auto bit = [e](int i) { return (e[size_t(i) / kryl::kLimbBits] >> (i % kryl::kLimbBits)) & 1; };
    int top = ebits - 1;
    while (!bit(top)) --top;
    if (top == 0) {  // e = 1
        std::memcpy(out, x, nn * sizeof(limb));
        return;
    }
    mn.toMont(xm, x);
    std::memcpy(out, xm, nn * sizeof(limb));
    for (int i = top - 1; i > 0; --i) {
        mn.sqr(out, out);
        if (bit(i)) mn.mul(out, out, xm);
    }
    mn.sqr(out, out);
    if (bit(0))
        mn.mul(out, out, x);
    else
        mn.fromMont(out, out);
}

int bitLength(const Limbs& v) {
    for (size_t i = v.size(); i-- > 0;)
        if (v[i]) return int(i) * kryl::kLimbBits + int(std::bit_width(v[i]));
    return 0;
}

bool equalsWord(const Limbs& v, limb w) {
    limb acc = v[0] ^ w;
    for (size_t i = 1; i < v.size(); ++i) acc |= v[i];
    return acc == 0;
}

// The public exponents a plain private key may belong to: the system's
// own, then the usual one of keys made elsewhere.
constexpr limb kRecoveryExponents[] = {3, 65537};
// Bases tried for one exponent: each finds the primes with a chance of at
// least one half.
constexpr limb kRecoveryBases = 48;

// Finds the primes of a plain private key (n in `mn`, d in nn limbs) by the
// standard method: for the right public exponent e, k = e * d - 1 is a
// multiple of the order of every unit mod n, so g^k = 1; with k = 2^s * t
// (t odd) the powers g^t, g^2t, ... reach 1, and the one before the first 1,
// when it is not -1, is a square root of 1 that shares exactly one prime
// with n.  Writes p, q, dp, dq and qinv as form 16 holds them (5 * hb
// bytes) and returns the exponent, or 0.  The test of an exponent (g^k = 1
// with k of a fixed width) runs the same operations for every key; what
// follows runs once per key and thread, with the constant-time
// exponentiation, and takes the greatest common divisor and the inverse of
// blinded values.
limb recoverPrimes(const Mont& mn, const Limbs& d, int hb, kryl::Bytes& parts) {
    const size_t nn = mn.size(), kn = nn + 1;
    const limb* n = mn.modulus();
    const int kbits = int(kn) * kryl::kLimbBits;
    Limbs k(kn), t(kn), y(nn), z(nn), g(nn, 0), nm1(n, n + nn);
    nm1[0] -= 1;  // n is odd
    bool found = false;
    limb exponent = 0;
    for (limb e : kRecoveryExponents) {
        // k = e * d - 1 (d >= 1)
        kryl::mulPlain(k.data(), d.data(), nn, &e, 1);
        for (size_t i = 0; i < kn && k[i]-- == 0; ++i) {
        }
        g.assign(nn, 0);
        g[0] = 2;
        mn.powConst(y.data(), g.data(), k.data(), kbits);
        if (!equalsWord(y, 1)) continue;  // not this key's exponent
        if (k[0] & 1) continue;
        int s = 0;
        while (!((k[size_t(s) / kryl::kLimbBits] >> (s % kryl::kLimbBits)) & 1)) ++s;
        const int ls = s % kryl::kLimbBits;
        for (size_t i = 0; i < kn; ++i) {
            const size_t from = i + size_t(s) / kryl::kLimbBits;
            const limb low = from < kn ? k[from] : 0, high = from + 1 < kn ? k[from + 1] : 0;
            t[i] = ls ? (low >> ls) | (high << (kryl::kLimbBits - ls)) : low;
        }
        for (limb base = 2; base < 2 + kRecoveryBases && !found; ++base) {
            g.assign(nn, 0);
            g[0] = base;
            mn.powConst(y.data(), g.data(), t.data(), kbits);
            if (equalsWord(y, 1) || y == nm1) continue;
            for (int i = 0; i < s; ++i) {
                Limbs ym(nn);
                mn.toMont(ym.data(), y.data());
                mn.mul(z.data(), ym.data(), y.data());  // y^2
                kryl::wipe(ym);
                if (equalsWord(z, 1)) {
                    found = true;  // y is a square root of 1 other than 1 and -1
                    break;
                }
                if (z == nm1) break;  // this base tells nothing
                y = z;
            }
        }
        if (found) {
            exponent = e;
            break;
        }
    }
    kryl::wipe(k);
    kryl::wipe(t);
    kryl::wipe(z);
    if (!found) {
        kryl::wipe(y);
        return 0;
    }
    // gcd(y - 1, n), of (y - 1) * r mod n for a random r: the same divisor,
    // from a value that tells nothing of y.
    const size_t bytes = nn * sizeof(limb);
    kryl::Bytes buf(bytes + 8), vb(bytes), nb(bytes);
    Limbs r(nn), rm(nn), wide(kryl::limbsFor(buf.size())), v(nn);
    Kryl_kernelRandom(buf.data(), buf.size());
    kryl::fromBytes(wide.data(), wide.size(), buf.data(), buf.size());
    kryl::modReduce(r.data(), wide.data(), wide.size(), n, nn);
    for (size_t i = 0; i < nn && y[i]-- == 0; ++i) {  // y - 1 (y is above 1)
    }
    mn.toMont(rm.data(), r.data());
    mn.mul(v.data(), rm.data(), y.data());
    kryl::toBytes(v.data(), nn, vb.data(), bytes);
    kryl::toBytes(n, nn, nb.data(), bytes);
    for (Limbs* x : {&y, &r, &rm, &wide, &v}) kryl::wipe(*x);
    kryl::wipe(buf);
    Num bv, bn, p, q, rest, one, pm1, qm1, dp, dq, qinv, bd, rb, qr, inv;
    kryl::Bytes db(bytes);
    kryl::toBytes(d.data(), nn, db.data(), bytes);
    bool ok = bn_fromData(1, vb.data(), int(bytes), &bv) &&
              bn_fromData(1, nb.data(), int(bytes), &bn) && bn_gcd(bv, bn, &p) &&
              bn_fromLong(bn_new(&one, 1), 1, 1) && bn_compare(p, one) > 0 &&
              bn_compare(p, bn) < 0 && bn_divide(bn, p, &q, &rest) && rest.p[BN_LEN] == 0;
    kryl::wipe(vb);
    if (ok && bn_compare(p, q) < 0) std::swap(p.p, q.p);
    // qinv = r * (q * r)^-1 mod p for a random r, so that the inverse is
    // taken of a value that tells nothing of q.
    Kryl_kernelRandom(vb.data(), vb.size());
    ok = ok && bn_bitLength(p) <= 8 * hb && bn_fromData(1, db.data(), int(bytes), &bd) &&
         bn_subtract(p, one, &pm1) && bn_subtract(q, one, &qm1) &&
         bn_divide(bd, pm1, nullptr, &dp) && bn_divide(bd, qm1, nullptr, &dq) &&
         bn_fromData(1, vb.data(), int(bytes), &rb) && bn_divide(rb, pm1, nullptr, &rb) &&
         bn_add(rb, one, &rb) && bn_multiply(q, rb, &qr) && bn_divide(qr, p, nullptr, &qr) &&
         bn_modInverse(qr, p, &inv) && bn_multiply(inv, rb, &qinv) &&
         bn_divide(qinv, p, nullptr, &qinv);
    kryl::wipe(vb);
    kryl::wipe(db);
    if (!ok) return 0;
    parts.assign(5 * size_t(hb), 0);
    const bn_t* each[5] = {p, q, dp, dq, qinv};
    for (int i = 0; i < 5; ++i) bn_toData(each[i], parts.data() + i * hb, hb, 1);
    return exponent;
}

// Gives a plain private key the CRT path when its primes are found and the
// result of that path, raised to the public exponent, gives the input back.
// Otherwise the key keeps the full-size path.
void takePrimes(PreparedKey& k, int hb) {
    kryl::Bytes parts;
    const limb e = recoverPrimes(k.mn, k.e, hb, parts);
    if (!e) return;
    const size_t nn = k.nn;
    Limbs n, x(nn, 0), y(nn), back(nn), scratch(nn);
    x[0] = 2;
    bool ok = takeCrtParts(k, parts.data(), hb, n);
    kryl::wipe(parts);
    if (ok) {
        // p * q is n: its limbs past the modulus's are zero.
        limb diff = 0;
        for (size_t i = 0; i < n.size() || i < nn; ++i)
            diff |= (i < n.size() ? n[i] : 0) ^ (i < nn ? k.mn.modulus()[i] : 0);
        ok = diff == 0;
    }
    if (ok) {
        privateCore(k, x.data(), y.data());
        publicPower(k.mn, y.data(), &e, kryl::kLimbBits, scratch.data(), back.data());
        ok = back == x;
    }
    kryl::wipe(y);
    if (ok) {
        kryl::wipe(k.e);  // d is not needed any more
        k.checkE.assign(1, e);
        k.checkBits = kryl::kLimbBits;
        return;
    }
    k.crt = false;
    k.ebits = 8 * bytesOf(bitsOf(k.blob.data()));
    for (Limbs* v : {&k.dp, &k.dq, &k.q, &k.qinvM}) {
        kryl::wipe(*v);
        v->clear();
    }
}

// The public exponent of form 16's parts (p, q, dp, dq, hb bytes each), for
// the check of every result; false when the parts have none.
bool takeCheckExponent(PreparedKey& k, const uint8_t* parts, int hb) {
    Num p, q, dp, dq, e;
    if (!bn_fromData(1, parts, hb, &p) || !bn_fromData(1, parts + hb, hb, &q) ||
        !bn_fromData(1, parts + 2 * hb, hb, &dp) || !bn_fromData(1, parts + 3 * hb, hb, &dq) ||
        !crtPublicExponent(p, q, dp, dq, &e))
        return false;
    const int bytes = bn_toData(e, nullptr, 0, 1);
    kryl::Bytes be(static_cast<size_t>(bytes));
    bn_toData(e, be.data(), bytes, 1);
    k.checkE.assign(kryl::limbsFor(be.size()), 0);
    kryl::fromBytes(k.checkE.data(), k.checkE.size(), be.data(), be.size());
    k.checkBits = int(k.checkE.size()) * kryl::kLimbBits;
    return true;
}

// Whether a private result (`out`) raised to the CRT path's public exponent
// gives back the input it was computed from (`given`).
bool resultChecks(PreparedKey& k) {
    UntracedOps untraced;
    publicPower(k.mn, k.out.data(), k.checkE.data(), k.checkBits, k.work.data(), k.back.data());
    limb diff = 0;
    for (size_t i = 0; i < k.nn; ++i) diff |= k.back[i] ^ k.given[i];
    kryl::wipe(k.back);
    return diff == 0;
}

// Parses and checks a key for the limb path; null sends the key to the
// big-number path.  A plain private key whose primes are found takes the
// CRT path like form 16.
std::unique_ptr<PreparedKey> prepare(const uint8_t* key, size_t size) {
    auto k = std::make_unique<PreparedKey>();
    k->blob.assign(key, key + size);
    const int bits = bitsOf(key), kb = bytesOf(bits), hb = bytesOf((bits + 1) / 2);
    if (key[0] == Kryl_RSA_FORM_CRT) {
        Limbs n;
        // The big numbers' path refuses a product longer than the bit count.
        if (!takeCrtParts(*k, key + 3, hb, n) || bitLength(n) > bits ||
            !takeCheckExponent(*k, key + 3, hb))
            return nullptr;
        k->nn = n.size();
        if (!k->mn.init(n.data(), n.size())) return nullptr;
        kryl::wipe(n);
    } else {
        const size_t nn = kryl::limbsFor(size_t(kb));
        k->nn = nn;
        Limbs n(nn);
        kryl::fromBytes(n.data(), nn, key + 3, size_t(kb));
        if (!k->mn.init(n.data(), nn)) return nullptr;
        if (key[0] == Kryl_RSA_FORM_PRIVATE) {
            k->ebits = 8 * kb;
            k->e.resize(nn);
            kryl::fromBytes(k->e.data(), nn, key + 3 + kb, size_t(kb));
        } else {
            const size_t elen = key[3 + kb];
            k->ebits = int(8 * elen);
            k->e.resize(kryl::limbsFor(elen) + 1);
            kryl::fromBytes(k->e.data(), k->e.size(), key + 4 + kb, elen);
        }
        if (!nonZero(k->e)) return nullptr;  // x^0: the big numbers keep their rule for 0^0
        if (key[0] == Kryl_RSA_FORM_PRIVATE) takePrimes(*k, hb);
    }
    if (k->isPrivate() && !refreshBlinding(*k)) return nullptr;
    k->in.resize(std::max(k->nn, kryl::limbsFor(size_t(kb))));
    k->out.resize(k->nn);
    k->work.resize(k->nn);
    k->given.resize(k->nn);
    k->back.resize(k->nn);
    return k;
}

PreparedKey* preparedFor(const uint8_t* key) {
    const size_t size = Kryl_rsaBlobSize(key);
    for (auto& slot : g_prepared)
        if (slot && slot->blob.size() == size && std::memcmp(slot->blob.data(), key, size) == 0)
            return slot.get();
    std::unique_ptr<PreparedKey> k = prepare(key, size);
    if (!k) return nullptr;
    auto& slot = g_prepared[g_nextSlot++ % kPreparedSlots];
    slot = std::move(k);
    return slot.get();
}

}  // namespace

int Kryl_rsa(const uint8_t* key, uint8_t* data) {
    if (!key || !data) {
        Kryl_errno = KRYL_E_ARG;
        return 0;
    }
    const int bits = bitsOf(key), k = bytesOf(bits);
    const uint8_t form = key[0];
    if ((form != Kryl_RSA_FORM_CRT && form != Kryl_RSA_FORM_PRIVATE &&
         form != Kryl_RSA_FORM_PUBLIC) ||
        (form == Kryl_RSA_FORM_CRT && bits % 2)) {
        Kryl_errno = KRYL_E_FORM;
        return 0;
    }
    PreparedKey* pk = preparedFor(key);
    if (!pk) return rsaOnNumbers(key, data);
    const size_t nn = pk->nn;
    limb* c = pk->in.data();
    limb* out = pk->out.data();
    kryl::fromBytes(c, pk->in.size(), data, size_t(k));
    // Data not below the modulus is reduced first.
    bool below = true;
    for (size_t i = nn; i < pk->in.size(); ++i) below = below && !c[i];
    if (!below || !kryl::less(c, pk->mn.modulus(), nn))
        kryl::modReduce(c, c, pk->in.size(), pk->mn.modulus(), nn);
    if (!pk->isPrivate()) {
        publicPower(pk->mn, c, pk->e.data(), pk->ebits, pk->work.data(), out);
    } else {
        if ((pk->blindUses >= kBlindUses || pk->blindFork != Kryl_forkGeneration()) &&
            !refreshBlinding(*pk))
            return rsaOnNumbers(key, data);
        if (pk->crt) std::memcpy(pk->given.data(), c, nn * sizeof(limb));
        pk->mn.mul(c, c, pk->blindM.data());
        privateCore(*pk, c, out);
        pk->mn.mul(out, out, pk->unblindM.data());
        pk->mn.sqr(pk->blindM.data(), pk->blindM.data());
        pk->mn.sqr(pk->unblindM.data(), pk->unblindM.data());
        ++pk->blindUses;
        // Checked after the unblinding, whose pair a fault may have hit as
        // well; a failed check also draws a fresh pair for the next call.
        if (pk->crt && !resultChecks(*pk)) {
            pk->blindUses = kBlindUses;
            for (Limbs* v : {&pk->in, &pk->out, &pk->given}) kryl::wipe(*v);
            Kryl_errno = KRYL_E_CHECK;
            return 0;
        }
    }
    kryl::toBytes(out, nn, data, size_t(k));
    kryl::wipe(pk->in);
    kryl::wipe(pk->out);
    if (pk->crt) kryl::wipe(pk->given);
    return k;
}

void Kryl_testCrtFault(void (*hook)(uint8_t* half, size_t length)) { g_crtFault = hook; }

// ----------------------------------------------------------- Diffie-Hellman

namespace {

constexpr uint8_t kDhForm = 0x32;

bool dhForm(uint8_t f) { return f >= 0x30 && f <= 0x32; }

// The built-in safe-prime groups: 2^512 - 38117 and 2^1024 - 1093337, g = 7.
void builtinGroup(int bits, uint8_t* p) {
    const int nb = bits / 8;
    std::memset(p, 0xff, size_t(nb));
    if (bits == 512) {
        p[nb - 2] = 0x6b;
        p[nb - 1] = 0x1b;
    } else {
        p[nb - 3] = 0xef;
        p[nb - 2] = 0x51;
        p[nb - 1] = 0x27;
    }
}

}  // namespace

uint8_t* Kryl_dhParams(int bits, uint8_t* buf, Kryl_byteSource src) {
    const bool builtin = !src && (bits == 512 || bits == 1024);
    if (bits < 16 || bits > 0xffff || (!src && !builtin)) {
        Kryl_errno = KRYL_E_ARG;
        return nullptr;
    }
    const int nb = bytesOf(bits);
    if (!buf && !(buf = static_cast<uint8_t*>(std::malloc(size_t(nb) + 5)))) {
        Kryl_errno = KRYL_E_NOMEM;
        return nullptr;
    }
    buf[0] = kDhForm;
    qv::put_be16(buf + 1, uint16_t(bits));
    if (builtin) {
        builtinGroup(bits, buf + 3);
        buf[3 + nb] = 1;
        buf[4 + nb] = 7;
        return buf;
    }
    const int test = bits >= 512 ? -12 : -80;
    Num one, bound, r, p, q, g, y;
    if (!bn_fromLong(bn_new(&one, 1), 1, 1) || !bn_shiftLeft(one, bits, &bound)) return nullptr;
    for (;;) {
        if (!bn_random(bound, src, &r) || !bn_setBit(&r, bits - 1, 1) || !bn_setBit(&r, 0, 1) ||
            !bn_findPrime(r, bound, test, 1, src, &p))
            return nullptr;
        if (!p.p[BN_LEN]) continue;
        if (!bn_shiftRight(p, 1, &q) || !bn_new(&g, 1)) return nullptr;
        for (int cand = 8; cand <= 255; ++cand) {
            bn_fromLong(g, cand, 1);
            Num two;
            if (!bn_fromLong(bn_new(&two, 1), 2, 1) || !bn_power(g, two, p, &y)) return nullptr;
            if (isOne(y)) continue;
            if (!bn_power(g, q, p, &y)) return nullptr;
            if (isOne(y)) continue;
            bn_toData(p, buf + 3, nb, 1);
            buf[3 + nb] = 1;
            buf[4 + nb] = uint8_t(cand);
            return buf;
        }
    }
}

int Kryl_dhKey(const uint8_t* params, uint8_t* priv, uint8_t* pub, Kryl_byteSource src) {
    if (!params || !priv || !pub || !src || !dhForm(params[0])) {
        Kryl_errno = KRYL_E_ARG;
        return 0;
    }
    const int nb = bytesOf(bitsOf(params));
    Num p, g, x, y;
    if (!bn_fromData(1, params + 3, nb, &p) || !readExp(params + 3 + nb, &g) ||
        !bn_random(p, src, &x) || !bn_power(g, x, p, &y))
        return 0;
    bn_toData(x, priv, nb, 1);
    bn_toData(y, pub, nb, 1);
    return nb;
}

int Kryl_dh(const uint8_t* params, const uint8_t* priv, const uint8_t* otherPub, uint8_t* shared) {
    if (!params || !otherPub || !shared || !dhForm(params[0])) {
        Kryl_errno = KRYL_E_ARG;
        return 0;
    }
    const int nb = bytesOf(bitsOf(params));
    if (!priv) {
        if (params[0] != 0x30) {
            Kryl_errno = KRYL_E_ARG;
            return 0;
        }
        priv = params + 3 + nb + 1 + params[3 + nb];
    }
    Num p, x, y, s;
    if (!bn_fromData(1, params + 3, nb, &p) || !bn_fromData(1, priv, nb, &x) ||
        !bn_fromData(1, otherPub, nb, &y) || !bn_power(y, x, p, &s))
        return 0;
    bn_toData(s, shared, nb, 1);
    return nb;
}
