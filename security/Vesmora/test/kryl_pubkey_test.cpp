// RSA, Diffie-Hellman and the random sources.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "test_util.h"
#include "vesmora/kryl.h"

using namespace kryltest;

namespace {

struct Blob {
    uint8_t* p;
    size_t n;
    ~Blob() {
        if (p) std::memset(p, 0, n);
        std::free(p);
    }
};

TEST(KrylRsa, KeyGenerationForms) {
    Kryl_errno = 0;
    EXPECT_EQ(Kryl_rsaKeyGen(511, 17, Kryl_RSA_PUB_EXP_3, nullptr, testByte), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_ARG);

    Blob priv{Kryl_rsaKeyGen(512, 17, Kryl_RSA_PUB_EXP_3, nullptr, testByte), 131};
    ASSERT_NE(priv.p, nullptr);
    EXPECT_EQ(priv.p[0], 17);
    EXPECT_EQ(priv.p[1], 0x02);
    EXPECT_EQ(priv.p[2], 0x00);
    EXPECT_NE(priv.p[3] & 0x80, 0);  // the modulus is exactly 512 bits
    EXPECT_EQ(Kryl_rsaBlobSize(priv.p), 131u);
    Blob pub{Kryl_rsaMakePublicKey(priv.p, Kryl_RSA_PUB_EXP_3, nullptr), 69};
    ASSERT_NE(pub.p, nullptr);
    EXPECT_EQ(Kryl_rsaBlobSize(pub.p), 69u);
    EXPECT_EQ(pub.p[67], 0x01);
    EXPECT_EQ(pub.p[68], 0x03);
    EXPECT_EQ(0, std::memcmp(pub.p + 3, priv.p + 3, 64));
}

// Raw RSA both ways for both private forms, checked against OpenSSL's
// modular exponentiation on the public side.
TEST(KrylRsa, RoundTripBothForms) {
    for (int form : {17, 16})
        for (int bits : {512, 776, 1024}) {            // 776: numbers that end in a part limb
            if (form == 16 && bits == 1024) continue;  // keep the suite fast
            Blob priv{Kryl_rsaKeyGen(bits, form, Kryl_RSA_PUB_EXP_3, nullptr, testByte), 0};
            ASSERT_NE(priv.p, nullptr) << form << "/" << bits;
            priv.n = Kryl_rsaBlobSize(priv.p);
            Blob pub{Kryl_rsaMakePublicKey(priv.p, Kryl_RSA_PUB_EXP_3, nullptr), 0};
            ASSERT_NE(pub.p, nullptr);
            pub.n = Kryl_rsaBlobSize(pub.p);
            const int k = (bits + 7) / 8;
            for (int i = 0; i < 3; ++i) {
                Bytes m = randomBytes(size_t(k));
                m[0] = 0;
                Bytes c = m;
                ASSERT_EQ(Kryl_rsa(pub.p, c.data()), k);
                // OpenSSL oracle: c == m^3 mod n.
                BN_CTX* ctx = BN_CTX_new();
                BIGNUM *bm = BN_bin2bn(m.data(), k, nullptr),
                       *bn = BN_bin2bn(pub.p + 3, k, nullptr), *be = BN_new(), *br = BN_new();
                BN_set_word(be, 3);
                BN_mod_exp(br, bm, be, bn, ctx);
                Bytes ref(static_cast<size_t>(k));
                BN_bn2binpad(br, ref.data(), k);
                BN_free(bm);
                BN_free(bn);
                BN_free(be);
                BN_free(br);
                BN_CTX_free(ctx);
                EXPECT_EQ(toHex(c), toHex(ref));
                ASSERT_EQ(Kryl_rsa(priv.p, c.data()), k);
                EXPECT_EQ(c, m) << form << "/" << bits;
            }
        }
}

std::string g_trace;
void recordOp(char op) { g_trace.push_back(op); }

// The kinds of the modular operations one private-key call runs.
std::string traceOf(const Bytes& key, Bytes& data) {
    g_trace.clear();
    Kryl_traceOps(recordOp);
    const int n = Kryl_rsa(key.data(), data.data());
    Kryl_traceOps(nullptr);
    EXPECT_EQ(n, int(data.size()));
    return g_trace;
}

// x^e mod n by OpenSSL.
Bytes oraclePower(const Bytes& x, const uint8_t* e, size_t elen, const uint8_t* n, size_t nlen) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *bx = BN_bin2bn(x.data(), int(x.size()), nullptr),
           *be = BN_bin2bn(e, int(elen), nullptr), *bn = BN_bin2bn(n, int(nlen), nullptr),
           *br = BN_new();
    BN_mod_exp(br, bx, be, bn, ctx);
    Bytes out(nlen);
    BN_bn2binpad(br, out.data(), int(nlen));
    BN_free(bx);
    BN_free(be);
    BN_free(bn);
    BN_free(br);
    BN_CTX_free(ctx);
    return out;
}

// Private exponents of the same length but with very different bits (few
// ones, all ones, a random one) must make the private path run the same
// operations, table selections included, on the first call of a key (which
// also draws its blinding) and on later ones.
// Whether form 16 parts (hb bytes each) are an RSA key: a public exponent
// undoes dp modulo p - 1 and dq modulo q - 1 (both invertible there, the
// two inverses agreeing modulo gcd(p - 1, q - 1)).
bool hasPublicExponent(const Bytes& key, size_t hb) {
    BN_CTX* ctx = BN_CTX_new();
    auto part = [&](int i) { return BN_bin2bn(key.data() + 3 + i * hb, int(hb), nullptr); };
    BIGNUM *p = part(0), *q = part(1), *dp = part(2), *dq = part(3), *g = BN_new(),
           *diff = BN_new();
    BN_sub_word(p, 1);
    BN_sub_word(q, 1);
    BIGNUM* ep = BN_mod_inverse(nullptr, dp, p, ctx);
    BIGNUM* eq = BN_mod_inverse(nullptr, dq, q, ctx);
    bool ok = ep && eq;
    if (ok) {
        BN_gcd(g, p, q, ctx);
        BN_sub(diff, ep, eq);
        BN_nnmod(diff, diff, g, ctx);
        ok = BN_is_zero(diff);
    }
    for (BIGNUM* v : {p, q, dp, dq, g, diff, ep, eq}) BN_clear_free(v);
    BN_CTX_free(ctx);
    return ok;
}

TEST(KrylRsa, PrivatePathRunsTheSameOperationsForEveryExponent) {
    Blob gen{Kryl_rsaKeyGen(768, 16, Kryl_RSA_PUB_EXP_3, nullptr, testByte), 0};
    ASSERT_NE(gen.p, nullptr);
    gen.n = Kryl_rsaBlobSize(gen.p);
    const size_t hb = 48, k = 96;
    const Bytes crt(gen.p, gen.p + gen.n);
    uint8_t n[96];
    ASSERT_EQ(Kryl_rsaComputeModulus(gen.p, n), int(k));

    // Equal-length exponents: top bit set, then zeros and a final one; all
    // ones; random bits.
    auto exponent = [](size_t len, int kind) {
        Bytes e(len, kind == 1 ? 0xff : 0x00);
        if (kind == 2) e = randomBytes(len);
        e[0] |= 0x80;
        e[len - 1] |= 1;
        return e;
    };
    std::vector<Bytes> keys;
    for (int kind = 0; kind < 3; ++kind) {
        // p, q and qinv kept, dp and dq replaced, on a key whose parts stay an
        // RSA key with them: a CRT result leaves only once its public
        // exponent gave the input back.
        Bytes c;
        for (int attempt = 0; attempt < 2000 && c.empty(); ++attempt) {
            Blob other{Kryl_rsaKeyGen(768, 16, Kryl_RSA_PUB_EXP_3, nullptr, testByte), 0};
            ASSERT_NE(other.p, nullptr);
            other.n = Kryl_rsaBlobSize(other.p);
            Bytes candidate(other.p, other.p + other.n);
            const Bytes dp = exponent(hb, kind), dq = exponent(hb, 2 - kind);
            std::copy(dp.begin(), dp.end(), candidate.begin() + 3 + 2 * long(hb));
            std::copy(dq.begin(), dq.end(), candidate.begin() + 3 + 3 * long(hb));
            if (hasPublicExponent(candidate, hb)) c = candidate;
        }
        ASSERT_FALSE(c.empty()) << kind;
        keys.push_back(c);
    }
    for (int kind = 0; kind < 3; ++kind) {
        Bytes plain(3 + 2 * k);
        plain[0] = 17;
        plain[1] = crt[1];
        plain[2] = crt[2];
        const Bytes d = exponent(k, kind);
        std::memcpy(plain.data() + 3, n, k);
        std::memcpy(plain.data() + 3 + k, d.data(), k);
        keys.push_back(plain);
    }

    std::string first[2], later[2];
    for (size_t i = 0; i < keys.size(); ++i) {
        const int form = keys[i][0] == 16 ? 0 : 1;
        SCOPED_TRACE(i);
        for (int call = 0; call < 2; ++call) {
            Bytes m = randomBytes(k);
            m[0] &= 0x3f;
            Bytes s = m;
            const std::string t = traceOf(keys[i], s);
            ASSERT_NE(t.find('T'), std::string::npos);
            std::string& ref = call == 0 ? first[form] : later[form];
            if (ref.empty())
                ref = t;
            else
                EXPECT_EQ(t, ref);
            if (form == 1) {  // the blinded result is still m^d mod n
                EXPECT_EQ(toHex(s), toHex(oraclePower(m, keys[i].data() + 3 + k, k, n, k)));
            }
        }
    }
    // A 384-bit exponent field in 77 windows of 5 bits: 76 * 5 squarings for
    // each prime, and the two that advance the blinding pair.
    EXPECT_EQ(std::count(later[0].begin(), later[0].end(), 'S'), 2 * 76 * 5 + 2);
}

// Modular powers at every modulus size the unrolled Montgomery forms serve
// (4 to 32 words of 64 bits), against OpenSSL, with the values that carry
// furthest: an all-ones modulus, the base n - 1 and an all-ones exponent.
TEST(KrylMont, PowersAtEveryUnrolledSize) {
    for (int bits : {256, 320, 384, 512, 768, 1024, 1536, 2048}) {
        const size_t len = size_t(bits) / 8;
        for (int kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE(std::to_string(bits) + "/" + std::to_string(kind));
            Bytes m = kind == 0 ? Bytes(len, 0xff) : randomBytes(len);
            m[0] |= 0x80;
            m[len - 1] |= 1;
            Bytes x = randomBytes(len), e = kind < 2 ? Bytes(len, 0xff) : randomBytes(len);
            if (kind == 0 || kind == 1) {  // n - 1
                x = m;
                x[len - 1] &= 0xfe;
            } else {
                x[0] &= 0x7f;
            }
            const Bytes want = oraclePower(x, e.data(), len, m.data(), len);
            bn_t *kx = nullptr, *ke = nullptr, *km = nullptr, *kr = nullptr;
            ASSERT_NE(bn_fromData(1, x.data(), int(len), &kx), nullptr);
            ASSERT_NE(bn_fromData(1, e.data(), int(len), &ke), nullptr);
            ASSERT_NE(bn_fromData(1, m.data(), int(len), &km), nullptr);
            ASSERT_NE(bn_power(kx, ke, km, &kr), nullptr);
            Bytes got(len);
            bn_toData(kr, got.data(), int(len), 1);
            EXPECT_EQ(toHex(got), toHex(want));
            for (bn_t* v : {kx, ke, km, kr}) bn_free(v);
        }
    }
}

// A plain private key (n and d) takes the two half-size exponentiations once
// its primes are found from n and d: for the system's exponent 3, for 65537
// with d taken modulo lcm(p - 1, q - 1) as other tools make it, and not for
// an exponent it does not try (5), which keeps the full-size path.  Every
// result is x^d mod n.
TEST(KrylRsa, PlainPrivateKeyFindsItsPrimes) {
    const int bits = 768;
    const size_t k = 96;
    const size_t halfSquarings = 2 * 76 * 5 + 2, fullSquarings = 153 * 5 + 2;
    struct Case {
        const char* name;
        int e;
        bool lambda;
        size_t squarings;
    } cases[] = {{"e=3", 3, false, halfSquarings},
                 {"e=65537, d mod lcm", 65537, true, halfSquarings},
                 {"e=5", 5, false, fullSquarings}};
    BN_CTX* ctx = BN_CTX_new();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Primes from a form 16 key, d and n by OpenSSL.
        const uint8_t five[] = {0x01, 0x05};
        const uint8_t* exponent = c.e == 3   ? Kryl_RSA_PUB_EXP_3
                                  : c.e == 5 ? five
                                             : Kryl_RSA_PUB_EXP_FERMAT4;
        Blob gen{Kryl_rsaKeyGen(bits, 16, exponent, nullptr, testByte), 0};
        ASSERT_NE(gen.p, nullptr);
        gen.n = Kryl_rsaBlobSize(gen.p);
        BIGNUM *p = BN_bin2bn(gen.p + 3, 48, nullptr), *q = BN_bin2bn(gen.p + 3 + 48, 48, nullptr),
               *n = BN_new(), *e = BN_new(), *p1 = BN_dup(p), *q1 = BN_dup(q), *order = BN_new(),
               *g = BN_new();
        BN_mul(n, p, q, ctx);
        BN_sub_word(p1, 1);
        BN_sub_word(q1, 1);
        BN_mul(order, p1, q1, ctx);
        if (c.lambda) {
            BN_gcd(g, p1, q1, ctx);
            BN_div(order, nullptr, order, g, ctx);
        }
        BN_set_word(e, static_cast<BN_ULONG>(c.e));
        BIGNUM* d = BN_mod_inverse(nullptr, e, order, ctx);
        ASSERT_NE(d, nullptr);
        Bytes plain(3 + 2 * k);
        plain[0] = 17;
        plain[1] = gen.p[1];
        plain[2] = gen.p[2];
        BN_bn2binpad(n, plain.data() + 3, int(k));
        BN_bn2binpad(d, plain.data() + 3 + k, int(k));
        for (int call = 0; call < 3; ++call) {
            Bytes m = randomBytes(k);
            m[0] &= 0x3f;
            Bytes s = m;
            const std::string t = traceOf(plain, s);
            EXPECT_EQ(toHex(s),
                      toHex(oraclePower(m, plain.data() + 3 + k, k, plain.data() + 3, k)));
            if (call > 0) {
                EXPECT_EQ(size_t(std::count(t.begin(), t.end(), 'S')), c.squarings);
            }
        }
        for (BIGNUM* v : {p, q, n, e, p1, q1, order, g, d}) BN_clear_free(v);
    }
    BN_CTX_free(ctx);
}

uint8_t* g_faultyHalf = nullptr;
void flipOneBit(uint8_t* half, size_t length) {
    half[length / 2] ^= 0x10;
    g_faultyHalf = half;
}

// A fault in one half of a CRT private operation: its result, if it left,
// would factor the modulus (gcd(result^e - m, n)).  It must not leave: the
// call fails with KRYL_E_CHECK and the data stay as they were; the next call
// without the fault gives the right result again.  Three roads: form 16 on
// the limb path, form 17 whose primes were found, and form 16 with q above p
// (the big numbers' path, which must also combine the halves right).
TEST(KrylRsa, AFaultInOneCrtHalfNeverLeaves) {
    BN_CTX* ctx = BN_CTX_new();
    for (const char* road : {"form 16", "form 17 with its primes", "form 16, q above p"}) {
        SCOPED_TRACE(road);
        const std::string r = road;
        Blob gen{Kryl_rsaKeyGen(768, 16, Kryl_RSA_PUB_EXP_FERMAT4, nullptr, testByte), 0};
        ASSERT_NE(gen.p, nullptr);
        gen.n = Kryl_rsaBlobSize(gen.p);
        const size_t hb = 48, k = 96;
        uint8_t n[96];
        ASSERT_EQ(Kryl_rsaComputeModulus(gen.p, n), int(k));
        Bytes key(gen.p, gen.p + gen.n);
        auto part = [&](int i) { return BN_bin2bn(gen.p + 3 + i * hb, int(hb), nullptr); };
        BIGNUM *p = part(0), *q = part(1), *dp = part(2), *dq = part(3), *e = BN_new(),
               *phi = BN_new(), *p1 = BN_dup(p), *q1 = BN_dup(q);
        BN_set_word(e, 65537);
        BN_sub_word(p1, 1);
        BN_sub_word(q1, 1);
        BN_mul(phi, p1, q1, ctx);
        if (r == "form 17 with its primes") {
            BIGNUM* d = BN_mod_inverse(nullptr, e, phi, ctx);
            key.assign(3 + 2 * k, 0);
            key[0] = 17;
            key[1] = gen.p[1];
            key[2] = gen.p[2];
            std::memcpy(key.data() + 3, n, k);
            BN_bn2binpad(d, key.data() + 3 + k, int(k));
            BN_clear_free(d);
        } else if (r == "form 16, q above p") {
            BIGNUM* inv = BN_mod_inverse(nullptr, p, q, ctx);
            const BIGNUM* swapped[5] = {q, p, dq, dp, inv};
            for (int i = 0; i < 5; ++i) BN_bn2binpad(swapped[i], key.data() + 3 + i * hb, int(hb));
            BN_clear_free(inv);
        }
        const uint8_t fermat4[] = {0x01, 0x00, 0x01};
        for (int round = 0; round < 3; ++round) {
            Bytes m = randomBytes(k);
            m[0] &= 0x3f;
            Bytes good = m;
            ASSERT_EQ(Kryl_rsa(key.data(), good.data()), int(k));
            EXPECT_EQ(toHex(oraclePower(good, fermat4, 3, n, k)), toHex(m));

            Bytes faulty = m;
            g_faultyHalf = nullptr;
            Kryl_testCrtFault(flipOneBit);
            Kryl_errno = 0;
            EXPECT_EQ(Kryl_rsa(key.data(), faulty.data()), 0);
            Kryl_testCrtFault(nullptr);
            EXPECT_NE(g_faultyHalf, nullptr);  // the fault was made
            EXPECT_EQ(Kryl_errno, KRYL_E_CHECK);
            EXPECT_EQ(toHex(faulty), toHex(m));

            Bytes again = m;
            ASSERT_EQ(Kryl_rsa(key.data(), again.data()), int(k));
            EXPECT_EQ(toHex(again), toHex(good));
        }
        for (BIGNUM* v : {p, q, dp, dq, e, phi, p1, q1}) BN_clear_free(v);
    }
    BN_CTX_free(ctx);
}

// CRT parts that no public exponent undoes are no RSA key: their result
// could not be checked, so none is handed out.
TEST(KrylRsa, CrtPartsWithoutAPublicExponentAreRefused) {
    Blob gen{Kryl_rsaKeyGen(512, 16, Kryl_RSA_PUB_EXP_3, nullptr, testByte), 0};
    ASSERT_NE(gen.p, nullptr);
    gen.n = Kryl_rsaBlobSize(gen.p);
    Bytes key(gen.p, gen.p + gen.n);
    const size_t hb = 32;
    // dp even: no inverse modulo the even p - 1.
    key[3 + 3 * hb - 1] &= 0xfe;
    ASSERT_FALSE(hasPublicExponent(key, hb));
    Bytes m = randomBytes(64);
    m[0] = 0;
    const Bytes before = m;
    Kryl_errno = 0;
    EXPECT_EQ(Kryl_rsa(key.data(), m.data()), 0);
    EXPECT_EQ(Kryl_errno, KRYL_E_KEY);
    EXPECT_EQ(m, before);
}

// CRT parts whose product is longer than the key's bit count say: a result
// may not fit the bits / 8 bytes of the data.  Made from a key of 1008 bits
// whose header then says 1000 (the parts keep their 63 bytes each), as made
// and with the primes swapped (q above p: the big numbers' path).
TEST(KrylRsa, CrtPartsLongerThanTheirBitCountAreRefused) {
    Blob gen{Kryl_rsaKeyGen(1008, 16, Kryl_RSA_PUB_EXP_3, nullptr, testByte), 0};
    ASSERT_NE(gen.p, nullptr);
    gen.n = Kryl_rsaBlobSize(gen.p);
    const size_t hb = 63;
    Bytes made(gen.p, gen.p + gen.n);
    made[1] = 1000 >> 8;
    made[2] = 1000 & 0xff;
    ASSERT_EQ(Kryl_rsaBlobSize(made.data()), 3 + 5 * hb);
    Bytes swapped = made;
    auto part = [&](int i) { return made.data() + 3 + size_t(i) * hb; };
    auto put = [&](int i, const uint8_t* v) { memcpy(swapped.data() + 3 + size_t(i) * hb, v, hb); };
    put(0, part(1));
    put(1, part(0));
    put(2, part(3));
    put(3, part(2));
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_bin2bn(part(0), int(hb), nullptr), *q = BN_bin2bn(part(1), int(hb), nullptr),
           *inv = BN_mod_inverse(nullptr, p, q, ctx);
    ASSERT_NE(inv, nullptr);
    uint8_t invBytes[hb];
    BN_bn2binpad(inv, invBytes, int(hb));
    put(4, invBytes);
    BN_free(p);
    BN_free(q);
    BN_free(inv);
    BN_CTX_free(ctx);
    for (const Bytes* key : {&made, &swapped}) {
        for (int round = 0; round < 8; ++round) {
            Bytes data = randomBytes(125 + 1);  // one canary byte after the 125
            data[0] &= 0x7f;
            const Bytes before = data;
            Kryl_errno = 0;
            EXPECT_EQ(Kryl_rsa(key->data(), data.data()), 0) << (key == &made ? "made" : "swapped");
            EXPECT_EQ(Kryl_errno, KRYL_E_KEY);
            EXPECT_EQ(data, before);
        }
    }
}

std::atomic<size_t> g_released{0}, g_releasedDirty{0};
void noteRelease(const void* bytes, size_t length) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    g_released.fetch_add(1);
    if (std::any_of(b, b + length, [](uint8_t x) { return x != 0; })) g_releasedDirty.fetch_add(1);
}

// Every buffer of the arithmetic (numbers, their temporaries, prepared keys
// pushed out of the per-thread cache) is cleared before it is freed.
TEST(KrylRsa, ArithmeticBuffersAreClearedWhenGivenBack) {
    std::thread worker([] {
        Kryl_traceReleases(noteRelease);
        for (int i = 0; i < 6; ++i) {  // more keys than the cache keeps
            const int form = i % 2 ? 17 : 16;
            Blob priv{Kryl_rsaKeyGen(512, form, Kryl_RSA_PUB_EXP_3, nullptr, testByte), 0};
            ASSERT_NE(priv.p, nullptr);
            priv.n = Kryl_rsaBlobSize(priv.p);
            Blob pub{Kryl_rsaMakePublicKey(priv.p, Kryl_RSA_PUB_EXP_3, nullptr), 0};
            ASSERT_NE(pub.p, nullptr);
            pub.n = Kryl_rsaBlobSize(pub.p);
            Bytes m = randomBytes(64);
            m[0] = 0;
            ASSERT_EQ(Kryl_rsa(priv.p, m.data()), 64);
            ASSERT_EQ(Kryl_rsa(pub.p, m.data()), 64);
        }
        uint8_t* params = Kryl_dhParams(512, nullptr, nullptr);
        ASSERT_NE(params, nullptr);
        uint8_t x[64], y[64], shared[64];
        ASSERT_EQ(Kryl_dhKey(params, x, y, testByte), 64);
        ASSERT_EQ(Kryl_dh(params, x, y, shared), 64);
        std::free(params);
        Kryl_traceReleases(nullptr);
    });
    worker.join();
    EXPECT_GT(g_released.load(), 100u);
    EXPECT_EQ(g_releasedDirty.load(), 0u);
}

TEST(KrylRsa, UnknownFormAndModulus) {
    uint8_t key[80] = {19, 0x02, 0x00};
    uint8_t data[64] = {};
    Kryl_errno = 0;
    EXPECT_EQ(Kryl_rsa(key, data), 0);
    EXPECT_EQ(Kryl_errno, KRYL_E_FORM);
    Blob crt{Kryl_rsaKeyGen(512, 16, Kryl_RSA_PUB_EXP_3, nullptr, testByte), 0};
    ASSERT_NE(crt.p, nullptr);
    crt.n = Kryl_rsaBlobSize(crt.p);
    uint8_t n[64];
    EXPECT_EQ(Kryl_rsaComputeModulus(crt.p, n), 64);
    Kryl_errno = 0;
    EXPECT_EQ(Kryl_rsaComputeModulus(key, n), 0);
    EXPECT_EQ(Kryl_errno, KRYL_E_ARG);
}

TEST(KrylDh, BuiltinGroupsAndAgreement) {
    uint8_t* p512 = Kryl_dhParams(512, nullptr, nullptr);
    ASSERT_NE(p512, nullptr);
    EXPECT_EQ(p512[0], 0x32);
    EXPECT_EQ(toHex(p512 + 3 + 62, 4), "6b1b0107");
    uint8_t* p1024 = Kryl_dhParams(1024, nullptr, nullptr);
    ASSERT_NE(p1024, nullptr);
    EXPECT_EQ(toHex(p1024 + 3 + 125, 5), "ef51270107");
    for (uint8_t* params : {p512, p1024}) {
        const int nb = (params[1] << 8 | params[2]) / 8;
        const size_t w = static_cast<size_t>(nb);
        Bytes xa(w), ya(w), xb(w), yb(w), sa(w), sb(w);
        ASSERT_EQ(Kryl_dhKey(params, xa.data(), ya.data(), testByte), nb);
        ASSERT_EQ(Kryl_dhKey(params, xb.data(), yb.data(), testByte), nb);
        ASSERT_EQ(Kryl_dh(params, xa.data(), yb.data(), sa.data()), nb);
        ASSERT_EQ(Kryl_dh(params, xb.data(), ya.data(), sb.data()), nb);
        EXPECT_EQ(sa, sb);
        Kryl_errno = 0;
        EXPECT_EQ(Kryl_dh(params, nullptr, yb.data(), sa.data()), 0);  // form 0x32 carries no value
        EXPECT_EQ(Kryl_errno, KRYL_E_ARG);
    }
    std::free(p512);
    std::free(p1024);
}

TEST(KrylDh, GeneratedSafePrimeGroup) {
    uint8_t* params = Kryl_dhParams(128, nullptr, testByte);
    ASSERT_NE(params, nullptr);
    bn_t *p = nullptr, *q = nullptr;
    ASSERT_NE(bn_fromData(1, params + 3, 16, &p), nullptr);
    ASSERT_NE(bn_shiftRight(p, 1, &q), nullptr);
    EXPECT_EQ(bn_bitLength(p), 128);
    EXPECT_EQ(bn_isProbablePrime(p, 40, testByte), 1);
    EXPECT_EQ(bn_isProbablePrime(q, 40, testByte), 1);
    EXPECT_EQ(params[19], 1);
    EXPECT_GE(params[20], 8);
    bn_free(p);
    bn_free(q);
    std::free(params);
}

TEST(KrylRandom, Log2Table) {
    EXPECT_EQ(Kryl_log2(0), 0u);
    EXPECT_EQ(Kryl_log2(1), 0u);
    EXPECT_EQ(Kryl_log2(64), 6000u);
    EXPECT_EQ(Kryl_log2(96), 6585u);
    EXPECT_EQ(Kryl_log2(1u << 20), 20000u);
}

TEST(KrylRandom, GathererTakesAtLeast64Samples) {
    Kryl_trng_t st{};
    uint8_t out[8];
    Kryl_trng(&st, out, 8);
    EXPECT_GE(Kryl_trngLastSamples, 64u);
    EXPECT_NE(st.nsam, 0u);
    EXPECT_EQ(st.bytes, 0u);
    // Right after a refill, eight bytes equal the accumulator in order.
    st.bytes = 0;
    uint8_t again[8];
    Kryl_trng(&st, again, 8);
    EXPECT_EQ(0, std::memcmp(again, st.accu, 8));
}

TEST(KrylRandom, SeedLandsReversed) {
    Kryl_prng_t st{};
    uint8_t seed[33];
    for (int i = 0; i < 33; ++i) seed[i] = uint8_t(i + 1);
    Kryl_seedPrng(&st, seed, 33);
    EXPECT_EQ(st.seed[0], 33);  // b32 overwrote b0
    EXPECT_EQ(st.seed[31], 2);
    EXPECT_EQ(st.ri, 1u);
    // Same explicit seed, same stream.
    Kryl_prng_t other{};
    Kryl_seedPrng(&other, seed, 33);
    uint8_t a[64], b[64];
    Kryl_prng(&st, a, 64);
    Kryl_prng(&other, b, 64);
    EXPECT_EQ(0, std::memcmp(a, b, 64));
}

TEST(KrylRandom, FreshGeneratorSeedsItselfFromKernelToo) {
    Kryl_prng_t a{}, b{};
    uint8_t x[32], y[32];
    Kryl_prng(&a, x, 32);
    Kryl_prng(&b, y, 32);
    EXPECT_NE(a.ri, 0u);
    EXPECT_NE(0, std::memcmp(x, y, 32));
    EXPECT_EQ(a.trngState.bytes, 0u);  // trngMix 0: the gatherer is not touched again
    uint8_t more[256];
    Kryl_prng(&a, more, sizeof more);
    EXPECT_EQ(a.trngState.bytes, 0u);
}

}  // namespace
