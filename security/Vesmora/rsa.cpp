// RSA key generation, key blobs and the raw RSA operation; Diffie-Hellman.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qv/coding.h"
#include "vesmora/kryl.h"

namespace {

// Owns a number for the length of one routine.
struct Num {
    bn_t* p = nullptr;
    Num() = default;
    Num(const Num&) = delete;
    Num& operator=(const Num&) = delete;
    ~Num() {
        if (p) std::memset(p, 0, (size_t(p[BN_CAP]) + BN_DIGITS) * sizeof(bn_t));
        bn_free(p);
    }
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

int Kryl_rsa(const uint8_t* key, uint8_t* data) {
    if (!key || !data) {
        Kryl_errno = KRYL_E_ARG;
        return 0;
    }
    const int bits = bitsOf(key), k = bytesOf(bits), hb = bytesOf((bits + 1) / 2);
    const uint8_t form = key[0];
    if ((form != Kryl_RSA_FORM_CRT && form != Kryl_RSA_FORM_PRIVATE &&
         form != Kryl_RSA_FORM_PUBLIC) ||
        (form == Kryl_RSA_FORM_CRT && bits % 2)) {
        Kryl_errno = KRYL_E_FORM;
        return 0;
    }
    Num c, r;
    if (!bn_fromData(1, data, k, &c)) return 0;
    if (form == Kryl_RSA_FORM_CRT) {
        Num p, q, dp, dq, qinv, m1, m2, t, n;
        if (!bn_fromData(1, key + 3, hb, &p) || !bn_fromData(1, key + 3 + hb, hb, &q) ||
            !bn_fromData(1, key + 3 + 2 * hb, hb, &dp) ||
            !bn_fromData(1, key + 3 + 3 * hb, hb, &dq) ||
            !bn_fromData(1, key + 3 + 4 * hb, hb, &qinv) || !bn_multiply(p, q, &n))
            return 0;
        if (bn_compare(c, n) >= 0 && !bn_divide(c, n, nullptr, &c)) return 0;
        if (!bn_power(c, dp, p, &m1) || !bn_power(c, dq, q, &m2) || !bn_add(m1, p, &t) ||
            !bn_subtract(t, m2, &t) || !bn_multiply(qinv, t, &t) || !bn_divide(t, p, nullptr, &t) ||
            !bn_multiply(t, q, &t) || !bn_add(m2, t, &r))
            return 0;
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
