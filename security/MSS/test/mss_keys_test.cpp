// Typed keys, key generation, signing and verification (no cipher module
// is needed for these).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/des.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "msgguard/msgguard_has.h"
#include "mss_test_util.h"

using namespace msstest;

namespace {

TEST(MssKeyTypes, ListsTheSixCodesInOrder) {
    OwnedBuf b;
    int n = 0;
    uint32_t* types = nullptr;
    ASSERT_EQ(sec_get_key_types(&b, &n, &types), 0);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(b.length, 24);
    EXPECT_EQ(types, b.value);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(types[i], kAllTypes[i]);
    EXPECT_EQ(sec_get_key_types(nullptr, &n, &types), SEC_S_ARGS_ERR);
    OwnedBuf c;
    EXPECT_EQ(sec_get_key_types(&c, nullptr, &types), SEC_S_ARGS_ERR);
    EXPECT_NE(lastError().text.find("Positional parameter number: 2"), std::string::npos);
    EXPECT_EQ(sec_check_typed_key(0x00060307), MSS_S_KEY_TYPE_ERR);
    EXPECT_EQ(lastError().msgId(), "2650-513");
}

TEST(MssKeys, ReleaseOfNullOrEmptyKeyIsHarmless) {
    EXPECT_EQ(sec_release_typed_key(nullptr), 0);
    sec_key_desc k{};
    EXPECT_EQ(sec_release_typed_key(&k), 0);
}

struct UnmarshalCase {
    const char* name;
    Bytes data;
    int code;
    const char* msg;
    const char* inserts;  // text that the formatted message contains
};

Bytes marshalled(uint32_t type, int32_t version, uint32_t len, size_t actual) {
    Bytes b;
    for (uint32_t w : {type, uint32_t(version), len})
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(w >> s));
    b.resize(12 + actual, 0x5a);
    return b;
}

TEST(MssKeys, UnmarshalRefusesMalformedBuffers) {
    const UnmarshalCase cases[] = {
        {"short", Bytes(11, 0), SEC_S_BUFFER_ERR, "2650-516", "= 11)"},
        {"unknown type", marshalled(0x00070707, 0, 0, 0), SEC_S_BUFFER_ERR, "2650-517",
         "(1:0x00070707)"},
        {"des length 16", marshalled(SEC_KEY_DES_MD5, 0, 16, 16), SEC_S_BUFFER_ERR, "2650-517",
         "(2:0x00000010)"},
        {"one byte too many", marshalled(SEC_KEY_DES_MD5, 0, 8, 9), SEC_S_BUFFER_ERR, "2650-517",
         "(3:0x00000015)"},
        {"rsa length 70", marshalled(SEC_KEY_RSA512_SHA, 0, 70, 70), SEC_S_BUFFER_ERR, "2650-517",
         "(2:"},
    };
    for (auto c : cases) {
        Key k;
        k.length = 99;  // overwritten: the key comes back all zero
        Buf in(c.data);
        EXPECT_EQ(sec_unmarshal_typed_key(&in, &k), c.code) << c.name;
        Err e = lastError();
        EXPECT_EQ(e.msgId(), c.msg) << c.name;
        EXPECT_NE(e.text.find(c.inserts), std::string::npos) << c.name << ": " << e.text;
        // Too short a buffer is refused before the key is touched.
        EXPECT_EQ(k.length, std::string(c.name) == "short" ? 99 : 0) << c.name;
        EXPECT_EQ(k.value, nullptr);
        EXPECT_EQ(k.schedule, nullptr);
    }
    EXPECT_EQ(sec_unmarshal_typed_key(nullptr, nullptr), SEC_S_ARGS_ERR);
}

TEST(MssKeys, MarshalRoundTripAndScheduleSizes) {
    struct {
        uint32_t type;
        int length, schedule;
    } cases[] = {{SEC_KEY_DES_CBC, 8, 132},
                 {SEC_KEY_DES_MD5, 8, 132},
                 {SEC_KEY_3DES_MD5, 24, 388},
                 {SEC_KEY_AES256_MD5, 32, 488}};
    for (auto c : cases) {
        Key k, back;
        ASSERT_EQ(sec_generate_sym_key2(c.type, &k), 0);
        EXPECT_EQ(k.version, -1);
        EXPECT_EQ(k.length, c.length);
        ASSERT_NE(k.schedule, nullptr);
        EXPECT_EQ(k.schedule->length, c.schedule);
        OwnedBuf m;
        ASSERT_EQ(sec_marshal_typed_key(&k, &m), 0);
        EXPECT_EQ(m.length, 12 + c.length);
        Bytes raw = m.bytes();
        EXPECT_EQ(raw[0] << 24 | raw[1] << 16 | raw[2] << 8 | raw[3], int(c.type));
        EXPECT_EQ(Bytes(raw.begin() + 4, raw.begin() + 8), Bytes(4, 0xff));  // version -1
        ASSERT_EQ(sec_unmarshal_typed_key(&m, &back), 0);
        EXPECT_EQ(back.type, c.type);
        EXPECT_EQ(back.version, -1);
        ASSERT_NE(back.schedule, nullptr);
        EXPECT_EQ(back.schedule->length, c.schedule);
        EXPECT_EQ(0, memcmp(back.schedule->value, k.schedule->value, size_t(c.schedule)));
    }
    // RSA keys travel without a schedule; an RSA 512 public key in 81 bytes.
    struct {
        uint32_t type;
        int privLen, pubLen;
    } rsa[] = {{SEC_KEY_RSA512_SHA, 131, 69}, {SEC_KEY_RSA1024_SHA, 259, 133}};
    for (auto c : rsa) {
        Key priv, pub;
        ASSERT_EQ(sec_generate_asym_keys(c.type, &priv, &pub), 0);
        for (Key* k : {&priv, &pub}) {
            Key back;
            OwnedBuf m;
            ASSERT_EQ(sec_marshal_typed_key(k, &m), 0);
            EXPECT_EQ(m.length, 12 + k->length);
            ASSERT_EQ(sec_unmarshal_typed_key(&m, &back), 0);
            EXPECT_EQ(back.length, k == &priv ? c.privLen : c.pubLen);
            EXPECT_EQ(back.schedule, nullptr);
            EXPECT_EQ(0, memcmp(back.value, k->value, size_t(back.length)));
        }
    }
    // A DES key without its schedule is not marshalled.
    Key des;
    ASSERT_EQ(sec_generate_sym_key2(SEC_KEY_DES_MD5, &des), 0);
    sec_buffer_t sched = des.schedule;
    des.schedule = nullptr;
    OwnedBuf out;
    EXPECT_EQ(sec_marshal_typed_key(&des, &out), MSS_S_KEY_TYPE_ERR);
    EXPECT_EQ(lastError().msgId(), "2650-510");
    EXPECT_EQ(out.value, nullptr);
    des.schedule = sched;
}

TEST(MssKeyGen, SymmetricKeysBothSources) {
    for (auto gen : {sec_generate_sym_key, sec_generate_sym_key2}) {
        for (uint32_t type : {SEC_KEY_DES_CBC, SEC_KEY_DES_MD5, SEC_KEY_3DES_MD5}) {
            Key k;
            ASSERT_EQ(gen(type, &k), 0);
            auto* v = static_cast<const uint8_t*>(k.value);
            for (int i = 0; i < k.length; ++i) EXPECT_EQ(__builtin_popcount(v[i]) % 2, 1);
            for (int off = 0; off < k.length; off += 8) {
                DES_cblock b;
                memcpy(b, v + off, 8);
                EXPECT_FALSE(DES_is_weak_key(&b));
            }
        }
    }
    std::set<Bytes> seen;
    for (int i = 0; i < 8; ++i) {
        Key k;
        ASSERT_EQ(sec_generate_sym_key(SEC_KEY_AES256_MD5, &k), 0);
        auto* v = static_cast<const uint8_t*>(k.value);
        EXPECT_TRUE(seen.insert(Bytes(v, v + 32)).second);
    }
    sec_mss_seed_prng();
    Key k;
    EXPECT_EQ(sec_generate_sym_key2(SEC_KEY_AES256_MD5, &k), 0);
}

TEST(MssKeyGen, ArgumentErrors) {
    Key k;
    EXPECT_EQ(sec_generate_sym_key2(SEC_KEY_RSA512_SHA, &k), SEC_S_ARGS_ERR);
    Err e = lastError();
    EXPECT_EQ(e.msgId(), "2650-500");
    EXPECT_NE(e.text.find("sec_generate_sym_key2."), std::string::npos);
    EXPECT_NE(e.text.find("number: 1\n"), std::string::npos);
    EXPECT_NE(e.text.find("0x40305"), std::string::npos);
    EXPECT_EQ(sec_generate_sym_key2(SEC_KEY_DES_MD5, nullptr), SEC_S_ARGS_ERR);
    EXPECT_NE(lastError().text.find("number: 2\n"), std::string::npos);
    Key a, b;
    EXPECT_EQ(sec_generate_asym_keys(SEC_KEY_DES_CBC, &a, &b), SEC_S_ARGS_ERR);
    EXPECT_NE(lastError().text.find("sec_generate_asym_key."), std::string::npos);
    EXPECT_EQ(sec_generate_asym_keys(SEC_KEY_RSA512_SHA, &a, nullptr), SEC_S_ARGS_ERR);
    EXPECT_NE(lastError().text.find("number: 3\n"), std::string::npos);
}

TEST(MssKeyGen, RsaPairsAndThreads) {
    Key priv, pub;
    ASSERT_EQ(sec_generate_asym_keys(SEC_KEY_RSA1024_SHA, &priv, &pub), 0);
    EXPECT_EQ(priv.length, 259);
    EXPECT_EQ(pub.length, 133);
    EXPECT_EQ(priv.version, -1);
    EXPECT_EQ(pub.type, SEC_KEY_RSA1024_SHA);
    EXPECT_EQ(priv.schedule, nullptr);
    EXPECT_EQ(pub.schedule, nullptr);
    // Two threads at once, each with its own generator: different keys.
    Bytes moduli[2];
    std::thread t[2];
    for (int i = 0; i < 2; ++i)
        t[i] = std::thread([&moduli, i] {
            Key a, b;
            if (sec_generate_asym_keys(SEC_KEY_RSA512_SHA, &a, &b) == 0) {
                auto* v = static_cast<const uint8_t*>(b.value);
                moduli[i] = Bytes(v + 3, v + 67);
            }
        });
    for (auto& th : t) th.join();
    EXPECT_EQ(moduli[0].size(), 64u);
    EXPECT_NE(moduli[0], moduli[1]);
}

// Several threads draw from the shared generator and sign and verify with
// one shared key at once; the keys they draw are all different.
TEST(MssKeyGen, SharedGeneratorAndKeyAcrossThreads) {
    Key shared;
    ASSERT_EQ(sec_generate_sym_key2(SEC_KEY_AES256_MD5, &shared), 0);
    std::vector<Bytes> drawn[4];
    int failures[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                Key k;
                if (sec_generate_sym_key2(SEC_KEY_3DES_MD5, &k) != 0) ++failures[t];
                auto* v = static_cast<const uint8_t*>(k.value);
                drawn[t].emplace_back(v, v + k.length);
                Bytes msg = text("shared key");
                Buf m(msg);
                OwnedBuf sig;
                if (sec_sign_message(&shared, &m, &sig) != 0 ||
                    sec_verify_message(&shared, &m, &sig) != 0)
                    ++failures[t];
            }
        });
    for (auto& th : threads) th.join();
    std::set<Bytes> all;
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(failures[t], 0);
        all.insert(drawn[t].begin(), drawn[t].end());
    }
    EXPECT_EQ(all.size(), 100u);
}

// Keys made on both sides of a fork are their own: every generator was
// seeded before it (so the child's copy would give what the parent goes on
// to draw), and each side then makes a key.  Symmetric keys must differ and
// RSA moduli may share no prime.  What is left of a generator's gathered or
// fetched bytes at a fork may be too little to repeat a prime, so the RSA
// generators are tried at several points (the host pair's are cheap).
TEST(MssKeyGen, KeysMadeAfterAForkAreEachSidesOwn) {
    auto modulus = [](const uint8_t* blob) { return Bytes(blob + 3, blob + 67); };
    struct Generator {
        const char* name;
        bool rsa;
        int points;  // forks tried
        std::function<Bytes()> make;
    } generators[] = {
        {"shared generator", false, 1,
         [] {
             Key k;
             EXPECT_EQ(sec_generate_sym_key2(SEC_KEY_AES256_MD5, &k), 0);
             auto* v = static_cast<const uint8_t*>(k.value);
             return v ? Bytes(v, v + k.length) : Bytes();
         }},
        {"thread's generator", true, 4,
         [&] {
             Key priv, pub;
             EXPECT_EQ(sec_generate_asym_keys(SEC_KEY_RSA512_SHA, &priv, &pub), 0);
             return pub.value ? modulus(static_cast<const uint8_t*>(pub.value)) : Bytes();
         }},
        {"host key pair", true, 16,
         [&] {
             sec_buffer_t priv = nullptr, pub = nullptr;
             EXPECT_EQ(sec_generate_rsa_localhost_token(SEC_HOSTID_RSA512, &priv, &pub), 0);
             Bytes n = pub ? modulus(static_cast<const uint8_t*>(pub->value) + 8) : Bytes();
             sec_release_host_token(&priv);
             sec_release_host_token(&pub);
             return n;
         }},
    };
    BN_CTX* ctx = BN_CTX_new();
    // Whether the two moduli share a factor.
    auto sharePrime = [ctx](const Bytes& x, const Bytes& y) {
        BIGNUM *a = BN_bin2bn(x.data(), int(x.size()), nullptr),
               *b = BN_bin2bn(y.data(), int(y.size()), nullptr), *d = BN_new();
        BN_gcd(d, a, b, ctx);
        const bool shared = !BN_is_one(d);
        BN_free(a);
        BN_free(b);
        BN_free(d);
        return shared;
    };
    for (const Generator& g : generators) {
        SCOPED_TRACE(g.name);
        int repeatedAt = -1;
        g.make();  // every fork copies a state that has been drawn from
        for (int point = 0; point < g.points && repeatedAt < 0; ++point) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(fds[0]);
                const Bytes made = g.make();
                const bool sent = write(fds[1], made.data(), made.size()) == ssize_t(made.size());
                _exit(sent ? 0 : 1);
            }
            close(fds[1]);
            const Bytes mine = g.make();
            Bytes theirs;
            uint8_t chunk[256];
            for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) != 0;)
                if (n > 0) theirs.insert(theirs.end(), chunk, chunk + n);
            close(fds[0]);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            ASSERT_EQ(theirs.size(), mine.size());
            ASSERT_FALSE(mine.empty());
            if (theirs == mine || (g.rsa && sharePrime(mine, theirs))) repeatedAt = point;
        }
        EXPECT_EQ(repeatedAt, -1) << "the child's key repeated the parent's (or, for RSA, "
                                     "shared a prime with it) at that fork";
    }
    BN_CTX_free(ctx);
}

// Every key type: one-buffer and pieces give the same signature, which
// verifies; a changed byte does not.
TEST(MssSign, EveryTypeSignsAndVerifies) {
    for (uint32_t type : kAllTypes) {
        Key priv, pub;
        makeKeys(type, priv, pub);
        Bytes msg = text("abc"), p1 = text("ab"), p2 = text("c");
        Buf whole(msg);
        sec_buffer_desc pieces[2] = {{2, p1.data()}, {1, p2.data()}};
        OwnedBuf s1, s2;
        ASSERT_EQ(sec_sign_message(&priv, &whole, &s1), 0) << std::hex << type;
        ASSERT_EQ(sec_sign_message_v(&priv, 2, pieces, &s2), 0);
        const int expectLen = type == SEC_KEY_DES_CBC       ? 8
                              : type == SEC_KEY_RSA512_SHA  ? 64
                              : type == SEC_KEY_RSA1024_SHA ? 128
                                                            : 16;
        EXPECT_EQ(s1.length, expectLen);
        EXPECT_EQ(s1.bytes(), s2.bytes()) << std::hex << type;
        EXPECT_EQ(sec_verify_message(&pub, &whole, &s1), 0) << std::hex << type;
        EXPECT_EQ(sec_verify_message_v(&pub, 2, pieces, &s1), 0);
        // A long message cut unevenly across 64-byte blocks.
        Bytes big(1000);
        for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
        Buf bigBuf(big);
        sec_buffer_desc cuts[4] = {
            {1, big.data()}, {0, nullptr}, {130, big.data() + 1}, {869, big.data() + 131}};
        OwnedBuf s3;
        ASSERT_EQ(sec_sign_message_v(&priv, 4, cuts, &s3), 0);
        EXPECT_EQ(sec_verify_message(&pub, &bigBuf, &s3), 0) << std::hex << type;
        // Tampered message.
        msg[1] ^= 1;
        EXPECT_EQ(sec_verify_message(&pub, &whole, &s1), SEC_S_SIGN_ERR);
        EXPECT_EQ(lastError().msgId(), "2650-512");
    }
}

TEST(MssSign, DesCbcMacIsCbcOfZeroPaddedMessage) {
    Key k;
    ASSERT_EQ(sec_generate_sym_key2(SEC_KEY_DES_CBC, &k), 0);
    Bytes msg = text("hello");
    Buf m(msg);
    OwnedBuf sig;
    ASSERT_EQ(sec_sign_message(&k, &m, &sig), 0);
    DES_key_schedule ks;
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(k.value), &ks);
    DES_cblock iv;
    memcpy(iv, k.value, 8);
    uint8_t padded[8] = {'h', 'e', 'l', 'l', 'o', 0, 0, 0}, out[8];
    DES_ncbc_encrypt(padded, out, 8, &ks, &iv, DES_ENCRYPT);
    EXPECT_EQ(sig.bytes(), Bytes(out, out + 8));
}

TEST(MssSign, CallerMemoryForms) {
    Key k;
    ASSERT_EQ(sec_generate_sym_key2(SEC_KEY_DES_MD5, &k), 0);
    Bytes msg = text("payload");
    Buf m(msg);
    uint8_t mem[32];
    int len = 7;
    EXPECT_EQ(sec_sign_message2(&k, &m, mem, &len), SEC_S_MEMORY_ERR);
    EXPECT_EQ(len, 16);
    Err e = lastError();
    EXPECT_EQ(e.msgId(), "2650-518");
    EXPECT_NE(e.text.find("= 16)"), std::string::npos);
    len = 0;
    EXPECT_EQ(sec_sign_message2(&k, &m, nullptr, &len), SEC_S_MEMORY_ERR);
    EXPECT_EQ(len, 16);
    len = 16;
    ASSERT_EQ(sec_sign_message2(&k, &m, mem, &len), 0);
    EXPECT_EQ(len, 16);
    OwnedBuf alloc;
    ASSERT_EQ(sec_sign_message(&k, &m, &alloc), 0);
    EXPECT_EQ(alloc.bytes(), Bytes(mem, mem + 16));
    EXPECT_EQ(sec_sign_message2_v(&k, 1, &m, mem, nullptr), SEC_S_ARGS_ERR);
    EXPECT_NE(lastError().text.find("number: 5\n"), std::string::npos);
    EXPECT_EQ(sec_verify_message(&k, nullptr, &alloc), SEC_S_ARGS_ERR);
    EXPECT_NE(lastError().text.find("number: 2\n"), std::string::npos);
}

// Signatures of the wrong form or length are refused.
TEST(MssSign, WrongLengthsAreRefused) {
    struct {
        uint32_t type;
        int length;
        const char* msg;
    } cases[] = {{SEC_KEY_DES_MD5, 12, "2650-511"},    {SEC_KEY_DES_MD5, 8, "2650-512"},
                 {SEC_KEY_DES_MD5, 24, "2650-512"},    {SEC_KEY_DES_CBC, 16, "2650-512"},
                 {SEC_KEY_AES256_MD5, 32, "2650-512"}, {SEC_KEY_RSA512_SHA, 100, "2650-511"},
                 {SEC_KEY_RSA512_SHA, 128, "2650-512"}};
    for (auto c : cases) {
        Key priv, pub;
        makeKeys(c.type, priv, pub);
        Bytes msg = text("message"), sigmem(size_t(c.length), 0);
        Buf m(msg);
        OwnedBuf good;
        ASSERT_EQ(sec_sign_message(&priv, &m, &good), 0);
        // The correct signature followed by zero bytes, where it fits.
        memcpy(sigmem.data(), good.value, size_t(std::min<int>(good.length, c.length)));
        Buf sig(sigmem);
        EXPECT_EQ(sec_verify_message(&pub, &m, &sig), SEC_S_SIGN_ERR)
            << std::hex << c.type << " " << c.length;
        EXPECT_EQ(lastError().msgId(), c.msg) << std::hex << c.type << " " << std::dec << c.length;
    }
    Key k;
    ASSERT_EQ(sec_generate_sym_key2(SEC_KEY_DES_MD5, &k), 0);
    Bytes msg = text("x");
    Buf m(msg);
    Buf empty;
    EXPECT_EQ(sec_verify_message(&k, &m, &empty), SEC_S_SIGN_ERR);
    EXPECT_EQ(lastError().msgId(), "2650-511");
}

// The cube-root forgery against exponent 3: s^3 begins with 0 and the
// digest, the rest is whatever the cube gives.  Checking only the digest
// bytes would accept it.
TEST(MssSign, CubeRootForgeryIsRefused) {
    Key priv, pub;
    ASSERT_EQ(sec_generate_asym_keys(SEC_KEY_RSA512_SHA, &priv, &pub), 0);
    Bytes msg = text("pay the forger");
    uint8_t digest[20];
    SHA1(msg.data(), msg.size(), digest);
    uint8_t target[64] = {};
    memcpy(target + 1, digest, 20);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *t = BN_bin2bn(target, 64, nullptr), *lo = BN_new(), *hi = BN_new(), *mid = BN_new(),
           *cube = BN_new(), *three = BN_new();
    BN_set_word(three, 3);
    BN_zero(lo);
    BN_one(hi);
    BN_lshift(hi, hi, 180);
    while (BN_cmp(lo, hi) < 0) {  // smallest s with s^3 >= target
        BN_add(mid, lo, hi);
        BN_rshift1(mid, mid);
        BN_exp(cube, mid, three, ctx);
        if (BN_cmp(cube, t) < 0) {
            BN_add_word(mid, 1);
            BN_copy(lo, mid);
        } else {
            BN_copy(hi, mid);
        }
    }
    uint8_t forged[64];
    BN_bn2binpad(lo, forged, 64);
    BN_exp(cube, lo, three, ctx);
    uint8_t cubeBytes[64];
    BN_bn2binpad(cube, cubeBytes, 64);
    ASSERT_EQ(0, memcmp(cubeBytes, target, 21));  // the forgery fools a digest-only check
    BN_free(t);
    BN_free(lo);
    BN_free(hi);
    BN_free(mid);
    BN_free(cube);
    BN_free(three);
    BN_CTX_free(ctx);

    Buf m(msg);
    Bytes f(forged, forged + 64);
    Buf sig(f);
    EXPECT_EQ(sec_verify_message(&pub, &m, &sig), SEC_S_SIGN_ERR);
    EXPECT_EQ(lastError().msgId(), "2650-512");
}

// A public key whose exponent byte is not an RSA exponent is no key: with 1
// the block itself (0, digest, zeros, 0xFF), which anyone can make, would
// verify.  Every use refuses it; the system's exponent 3 verifies.
TEST(MssSign, PublicKeyWithoutAnRsaExponentIsRefused) {
    Key priv, pub;
    ASSERT_EQ(sec_generate_asym_keys(SEC_KEY_RSA512_SHA, &priv, &pub), 0);
    Bytes msg = text("never signed");
    Buf m(msg);
    uint8_t block[64] = {};
    SHA1(msg.data(), msg.size(), block + 1);
    block[63] = 0xff;
    Bytes forged(block, block + 64);
    auto* e = static_cast<uint8_t*>(pub.value) + 3 + 64 + 1;
    ASSERT_EQ(*e, 3);
    for (uint8_t bad : {0, 1, 2, 4}) {
        *e = bad;
        Buf sig(forged);
        EXPECT_EQ(sec_verify_message(&pub, &m, &sig), MSS_S_KEY_TYPE_ERR) << int(bad);
        EXPECT_EQ(lastError().msgId(), "2650-510") << int(bad);
        OwnedBuf marshalled;
        EXPECT_EQ(sec_marshal_typed_key(&pub, &marshalled), MSS_S_KEY_TYPE_ERR) << int(bad);
    }
    *e = 3;
    OwnedBuf good;
    ASSERT_EQ(sec_sign_message(&priv, &m, &good), 0);
    EXPECT_EQ(sec_verify_message(&pub, &m, &good), 0);
}

// A signature s plus the modulus n is s again once reduced: it must not pass
// as a second signature of the message.  Keys are drawn until s + n fits the
// k bytes (about one key in three).
TEST(MssSign, SignatureNotBelowTheModulusIsRefused) {
    Bytes msg = text("signed once");
    Buf m(msg);
    bool tried = false;
    for (int attempt = 0; attempt < 64 && !tried; ++attempt) {
        Key priv, pub;
        ASSERT_EQ(sec_generate_asym_keys(SEC_KEY_RSA512_SHA, &priv, &pub), 0);
        OwnedBuf good;
        ASSERT_EQ(sec_sign_message(&priv, &m, &good), 0);
        ASSERT_EQ(sec_verify_message(&pub, &m, &good), 0);
        const Bytes s = good.bytes();
        const auto* n = static_cast<const uint8_t*>(pub.value) + 3;
        Bytes sum(s.size());
        unsigned carry = 0;
        for (size_t i = s.size(); i-- > 0;) {
            carry += unsigned(s[i]) + n[i];
            sum[i] = uint8_t(carry);
            carry >>= 8;
        }
        if (carry) continue;
        tried = true;
        Bytes modulus(n, n + s.size());
        for (Bytes* bad : {&sum, &modulus}) {
            Buf sig(*bad);
            EXPECT_EQ(sec_verify_message(&pub, &m, &sig), SEC_S_SIGN_ERR);
            EXPECT_EQ(lastError().msgId(), "2650-511");
        }
    }
    EXPECT_TRUE(tried) << "no key gave a signature s with s + n below 2^512";
}

}  // namespace
