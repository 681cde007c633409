// MD5 (RFC 1321) and SHA-1 (FIPS 180-1) over caller-held contexts.
#include <cstdlib>
#include <cstring>

#include "qv/coding.h"
#include "vesmora/kryl.h"

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kMd5S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Padding and length for a final block; `be` selects SHA-1's byte order.
template <typename Ctx, void (*Compress)(Ctx*, const uint8_t*, size_t)>
void finish(Ctx* ctx, const uint8_t* tail, size_t tailLen, bool be) {
    uint8_t last[128] = {};
    if (tailLen) std::memcpy(last, tail, tailLen);
    last[tailLen] = 0x80;
    size_t total = tailLen + 1 <= 56 ? 64 : 128;
    uint64_t bits = uint64_t(ctx->blocks) * 512 + uint64_t(tailLen) * 8;
    if (be)
        qv::put_be64(last + total - 8, bits);
    else
        qv::put_le64(last + total - 8, bits);
    Compress(ctx, last, total / 64);
    std::memset(last, 0, sizeof last);
}

}  // namespace

void md5Internal(Kryl_md5_t* ctx, const uint8_t* data, size_t nblocks) {
    for (; nblocks; --nblocks, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = qv::get_le32(data + 4 * i);
        uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            switch (i >> 4) {
                case 0:
                    f = (b & c) | (~b & d);
                    g = i;
                    break;
                case 1:
                    f = (d & b) | (~d & c);
                    g = (5 * i + 1) & 15;
                    break;
                case 2:
                    f = b ^ c ^ d;
                    g = (3 * i + 5) & 15;
                    break;
                default:
                    f = c ^ (b | ~d);
                    g = (7 * i) & 15;
                    break;
            }
            uint32_t t = d;
            d = c;
            c = b;
            b = b + rotl(a + f + kMd5T[i] + x[g], kMd5S[i >> 4][i & 3]);
            a = t;
        }
        ctx->state[0] += a;
        ctx->state[1] += b;
        ctx->state[2] += c;
        ctx->state[3] += d;
    }
}

Kryl_md5_t* Kryl_md5Init(Kryl_md5_t* ctx) {
    if (!ctx && !(ctx = static_cast<Kryl_md5_t*>(std::malloc(sizeof *ctx)))) return nullptr;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->blocks = 0;
    return ctx;
}

void Kryl_md5Final(Kryl_md5_t* ctx, const uint8_t* tail, size_t tailLen, uint8_t digest[16]) {
    finish<Kryl_md5_t, md5Internal>(ctx, tail, tailLen, false);
    for (int i = 0; i < 4; ++i) qv::put_le32(digest + 4 * i, ctx->state[i]);
}

void Kryl_md5(Kryl_md5_t* ctx, const void* data, size_t len, uint8_t* digest) {
    Kryl_md5_t local;
    if (!ctx) ctx = Kryl_md5Init(&local);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t whole = len / 64;
    ctx->blocks += uint32_t(whole);
    md5Internal(ctx, p, whole);
    if (digest) Kryl_md5Final(ctx, p + whole * 64, len % 64, digest);
}

void shaInternal(Kryl_sha_t* ctx, const uint8_t* data, size_t nblocks) {
    for (; nblocks; --nblocks, data += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) w[i] = qv::get_be32(data + 4 * i);
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3],
                 e = ctx->state[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        ctx->state[0] += a;
        ctx->state[1] += b;
        ctx->state[2] += c;
        ctx->state[3] += d;
        ctx->state[4] += e;
    }
}

Kryl_sha_t* Kryl_shaInit(Kryl_sha_t* ctx) {
    if (!ctx && !(ctx = static_cast<Kryl_sha_t*>(std::malloc(sizeof *ctx)))) return nullptr;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->blocks = 0;
    return ctx;
}

void Kryl_shaFinal(Kryl_sha_t* ctx, const uint8_t* tail, size_t tailLen, uint8_t digest[20]) {
    finish<Kryl_sha_t, shaInternal>(ctx, tail, tailLen, true);
    for (int i = 0; i < 5; ++i) qv::put_be32(digest + 4 * i, ctx->state[i]);
}

void Kryl_sha(Kryl_sha_t* ctx, const void* data, size_t len, uint8_t* digest) {
    Kryl_sha_t local;
    if (!ctx) ctx = Kryl_shaInit(&local);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t whole = len / 64;
    ctx->blocks += uint32_t(whole);
    shaInternal(ctx, p, whole);
    if (digest) Kryl_shaFinal(ctx, p + whole * 64, len % 64, digest);
}
