// Digests and symmetric ciphers: published known answers, the edge cases
// of our interfaces, and random cross-checks against OpenSSL.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "test_util.h"
#include "vesmora/kryl.h"

using namespace kryltest;

namespace {

std::string md5Hex(const std::string& s) {
    uint8_t d[16];
    Kryl_md5(nullptr, s.data(), s.size(), d);
    return toHex(d, 16);
}
std::string shaHex(const std::string& s) {
    uint8_t d[20];
    Kryl_sha(nullptr, s.data(), s.size(), d);
    return toHex(d, 20);
}

struct DigestCase {
    std::string in, md5, sha;
};

TEST(KrylDigest, KnownAnswers) {
    const DigestCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", ""},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", ""},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f", ""},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    std::string digits;
    for (int i = 0; i < 8; ++i) digits += "1234567890";
    EXPECT_EQ(md5Hex(digits), "57edf4a22be3c955ac49da2e2107b67a");
    for (const auto& c : cases) {
        if (!c.md5.empty()) {
            EXPECT_EQ(md5Hex(c.in), c.md5) << c.in.size();
        }
        if (!c.sha.empty()) {
            EXPECT_EQ(shaHex(c.in), c.sha) << c.in.size();
        }
    }
}

TEST(KrylDigest, LongInputCarriesFullBitLength) {
    // 2 MiB + 3 bytes: the bit length no longer fits 24 bits.
    Bytes data = randomBytes((2u << 20) + 3);
    uint8_t mine[20], ref[20];
    Kryl_md5(nullptr, data.data(), data.size(), mine);
    MD5(data.data(), data.size(), ref);
    EXPECT_EQ(toHex(mine, 16), toHex(ref, 16));
    Kryl_sha(nullptr, data.data(), data.size(), mine);
    SHA1(data.data(), data.size(), ref);
    EXPECT_EQ(toHex(mine, 20), toHex(ref, 20));
}

TEST(KrylDigest, CallWithoutDigestDropsPartialBlock) {
    Bytes a = randomBytes(100), rest = randomBytes(30);
    Kryl_md5_t ctx;
    Kryl_md5Init(&ctx);
    Kryl_md5(&ctx, a.data(), a.size(), nullptr);
    uint8_t got[16];
    Kryl_md5(&ctx, rest.data(), rest.size(), got);
    Bytes expectIn(a.begin(), a.begin() + 64);
    expectIn.insert(expectIn.end(), rest.begin(), rest.end());
    uint8_t want[16];
    MD5(expectIn.data(), expectIn.size(), want);
    EXPECT_EQ(toHex(got, 16), toHex(want, 16));
    EXPECT_EQ(ctx.blocks, 1u + 0u);  // the tail of 30 bytes adds no whole block
}

TEST(KrylDigest, RandomCrossCheck) {
    for (int i = 0; i < 200; ++i) {
        Bytes d = randomBytes(rng()() % 300);
        uint8_t m[16], rm[16], s[20], rs[20];
        Kryl_md5(nullptr, d.data(), d.size(), m);
        MD5(d.data(), d.size(), rm);
        Kryl_sha(nullptr, d.data(), d.size(), s);
        SHA1(d.data(), d.size(), rs);
        ASSERT_EQ(toHex(m, 16), toHex(rm, 16)) << d.size();
        ASSERT_EQ(toHex(s, 20), toHex(rs, 20)) << d.size();
    }
}

struct AesCase {
    const char *key, *pt, *ct;
};

TEST(KrylAes, Fips197KnownAnswers) {
    const AesCase cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const auto& c : cases) {
        Bytes key = hex(c.key), pt = hex(c.pt), out(16), back(16);
        uint32_t* s = Kryl_aesKey(key.data(), int(key.size()), nullptr, 16);
        ASSERT_NE(s, nullptr);
        Kryl_aes(0, s, nullptr, pt.data(), out.data(), 16);
        EXPECT_EQ(toHex(out), c.ct);
        Kryl_aes(1, s, nullptr, out.data(), back.data(), 16);
        EXPECT_EQ(toHex(back), c.pt);
        std::free(s);
    }
}

TEST(KrylAes, ScheduleSizesAndBadLengths) {
    uint8_t key[32] = {};
    uint32_t* s = Kryl_aesKey(key, 32, nullptr, 16);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[0], 16u);
    EXPECT_EQ(s[1], 60u);
    EXPECT_EQ(Kryl_aesScheduleBytes(32, 16), 488u);
    std::free(s);
    Kryl_errno = 0;
    EXPECT_EQ(Kryl_aesKey(key, 20, nullptr, 16), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_ARG);
    Kryl_errno = 0;
    EXPECT_EQ(Kryl_aesKey(key, 16, nullptr, 8), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_ARG);
}

TEST(KrylAes, WideBlocksRoundTrip) {
    for (int block : {24, 32})
        for (int keyLen : {16, 24, 32}) {
            Bytes key = randomBytes(size_t(keyLen)), iv = randomBytes(size_t(block)), iv2 = iv;
            Bytes pt = randomBytes(size_t(block) * 3), ct(pt.size()), back(pt.size());
            uint32_t* s = Kryl_aesKey(key.data(), keyLen, nullptr, block);
            ASSERT_NE(s, nullptr);
            Kryl_aes(0, s, iv.data(), pt.data(), ct.data(), ct.size());
            EXPECT_NE(ct, pt);
            Kryl_aes(1, s, iv2.data(), ct.data(), back.data(), back.size());
            EXPECT_EQ(back, pt) << block << "/" << keyLen;
            std::free(s);
        }
}

// AES-CBC against OpenSSL, in one call and in two calls sharing the vector.
TEST(KrylAes, RandomCbcCrossCheck) {
    const EVP_CIPHER* ciphers[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
    for (int i = 0; i < 60; ++i) {
        int kl = 16 + 8 * (i % 3);
        Bytes key = randomBytes(size_t(kl)), iv = randomBytes(16),
              pt = randomBytes(16 * (1 + rng()() % 8));
        Bytes ref(pt.size() + 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, ciphers[i % 3], nullptr, key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, ref.data(), &n, pt.data(), int(pt.size()));
        EVP_CIPHER_CTX_free(ctx);
        ref.resize(size_t(n));

        uint32_t* s = Kryl_aesKey(key.data(), kl, nullptr, 16);
        Bytes v = iv, ct(pt.size());
        size_t half = pt.size() / 32 * 16;
        Kryl_aes(0, s, v.data(), pt.data(), ct.data(), half);
        Kryl_aes(0, s, v.data(), pt.data() + half, ct.data() + half, pt.size() - half);
        ASSERT_EQ(toHex(ct), toHex(ref));
        Bytes v2 = iv;
        Kryl_aes(1, s, v2.data(), ct.data(), ct.data(), ct.size());  // in place
        ASSERT_EQ(ct, pt);
        std::free(s);
    }
}

struct DesCase {
    const char *key, *pt, *ct;
};

TEST(KrylDes, KnownAnswers) {
    const DesCase single[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    };
    for (const auto& c : single) {
        Bytes key = hex(c.key), pt = hex(c.pt), out(8);
        uint32_t* s = Kryl_desKey(key.data(), 1, nullptr);
        ASSERT_NE(s, nullptr);
        Kryl_des(0, s, nullptr, pt.data(), out.data(), 8);
        EXPECT_EQ(toHex(out), c.ct);
        Kryl_des(1, s, nullptr, out.data(), out.data(), 8);
        EXPECT_EQ(toHex(out), c.pt);
        std::free(s);
    }
    // Triple DES example of NIST SP 800-67 (ECB, three keys).
    Bytes keys = hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    Bytes pt(reinterpret_cast<const uint8_t*>("The qufck brown fox jump"),
             reinterpret_cast<const uint8_t*>("The qufck brown fox jump") + 24);
    Bytes out(24);
    uint32_t* s = Kryl_desKey(keys.data(), 3, nullptr);
    Kryl_des(0, s, nullptr, pt.data(), out.data(), 24);
    EXPECT_EQ(toHex(out), "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
    std::free(s);
}

TEST(KrylDes, TripleWithEqualKeysIsSingle) {
    Bytes k = randomBytes(8), k3 = k, pt = randomBytes(32), a(32), b(32);
    k3.insert(k3.end(), k.begin(), k.end());
    k3.insert(k3.end(), k.begin(), k.end());
    uint32_t* s1 = Kryl_desKey(k.data(), 1, nullptr);
    uint32_t* s3 = Kryl_desKey(k3.data(), 3, nullptr);
    Bytes iv1 = randomBytes(8), iv3 = iv1;
    Kryl_des(0, s1, iv1.data(), pt.data(), a.data(), 32);
    Kryl_des(0, s3, iv3.data(), pt.data(), b.data(), 32);
    EXPECT_EQ(a, b);
    EXPECT_EQ(iv1, iv3);
    std::free(s1);
    std::free(s3);
}

TEST(KrylDes, BadLengthTouchesNothing) {
    Bytes k = randomBytes(8), in = randomBytes(12), out(12, 0xAA), iv = randomBytes(8);
    const Bytes inCopy = in, ivCopy = iv;
    uint32_t* s = Kryl_desKey(k.data(), 1, nullptr);
    Kryl_errno = 0;
    Kryl_des(0, s, iv.data(), in.data(), out.data(), 12);
    EXPECT_EQ(Kryl_errno, KRYL_E_ARG);
    EXPECT_EQ(in, inCopy);
    EXPECT_EQ(iv, ivCopy);
    EXPECT_EQ(out, Bytes(12, 0xAA));
    Kryl_errno = 0;
    EXPECT_EQ(Kryl_desKey(k.data(), 4, nullptr), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_ARG);
    EXPECT_EQ(Kryl_desScheduleBytes(1), 132u);
    EXPECT_EQ(Kryl_desScheduleBytes(3), 388u);
    std::free(s);
}

TEST(KrylDes, CbcMacWithoutOutputEqualsLastBlock) {
    Bytes k = randomBytes(8), pt = randomBytes(40), ct(40), iv = randomBytes(8), mac = iv;
    uint32_t* s = Kryl_desKey(k.data(), 1, nullptr);
    Kryl_des(0, s, iv.data(), pt.data(), ct.data(), 40);
    Kryl_des(0, s, mac.data(), pt.data(), nullptr, 40);
    EXPECT_EQ(mac, Bytes(ct.end() - 8, ct.end()));
    std::free(s);
}

TEST(KrylDes, RandomCbcCrossCheck) {
    for (int i = 0; i < 100; ++i) {
        const int nkeys = (i % 2) ? 3 : 1;
        Bytes keys = randomBytes(8 * size_t(nkeys)), iv = randomBytes(8),
              pt = randomBytes(8 * (1 + rng()() % 6));
        Bytes ref(pt.size()), mine(pt.size());
        DES_cblock ivb;
        std::memcpy(ivb, iv.data(), 8);
        DES_key_schedule ks[3];
        for (int k = 0; k < nkeys; ++k)
            DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(keys.data() + 8 * k), &ks[k]);
        if (nkeys == 1)
            DES_ncbc_encrypt(pt.data(), ref.data(), long(pt.size()), &ks[0], &ivb, DES_ENCRYPT);
        else
            DES_ede3_cbc_encrypt(pt.data(), ref.data(), long(pt.size()), &ks[0], &ks[1], &ks[2],
                                 &ivb, DES_ENCRYPT);
        uint32_t* s = Kryl_desKey(keys.data(), nkeys, nullptr);
        Bytes v = iv;
        Kryl_des(0, s, v.data(), pt.data(), mine.data(), mine.size());
        ASSERT_EQ(toHex(mine), toHex(ref));
        EXPECT_EQ(0, std::memcmp(v.data(), ivb, 8));
        std::free(s);
    }
}

TEST(KrylRc4, KnownAnswersAndCrossCheck) {
    struct {
        const char *key, *pt, *ct;
    } cases[] = {
        {"4b6579", "506c61696e74657874", "bbf316e8d940af0ad3"},
        {"57696b69", "7065646961", "1021bf0420"},
        {"0102030405", "00000000000000000000000000000000", "b2396305f03dc027ccc3524a0a1118a8"}};
    for (const auto& c : cases) {
        Bytes key = hex(c.key), pt = hex(c.pt), out(pt.size());
        uint8_t* st = Kryl_rc4Key(key.data(), key.size(), nullptr);
        ASSERT_NE(st, nullptr);
        Kryl_rc4(st, pt.data(), out.data(), 3);  // a stream split across calls
        Kryl_rc4(st, pt.data() + 3, out.data() + 3, pt.size() - 3);
        EXPECT_EQ(toHex(out), c.ct);
        std::free(st);
    }
    for (int i = 0; i < 50; ++i) {
        Bytes key = randomBytes(1 + rng()() % 32), pt = randomBytes(rng()() % 500), a(pt.size()),
              b(pt.size());
        RC4_KEY rk;
        RC4_set_key(&rk, int(key.size()), key.data());
        RC4(&rk, pt.size(), pt.data(), a.data());
        uint8_t st[Kryl_RC4_STATE_BYTES];
        Kryl_rc4Key(key.data(), key.size(), st);
        Kryl_rc4(st, pt.data(), b.data(), pt.size());
        ASSERT_EQ(a, b);
    }
    Kryl_errno = 0;
    uint8_t k = 1;
    EXPECT_EQ(Kryl_rc4Key(&k, 0, nullptr), nullptr);
    EXPECT_EQ(Kryl_errno, KRYL_E_ARG);
}

}  // namespace
