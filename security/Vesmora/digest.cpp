// MD5 (RFC 1321) and SHA-1 (FIPS 180-1) over caller-held contexts.
#include <string.h>

#include <cstdlib>
#include <cstring>

#include "qv/coding.h"
#include "vesmora/kryl.h"

namespace {

// Computes MD5 and SHA-1 digests, either in one call or piecewise over a context the caller keeps.
// A context must first pass through its Init function; Kryl_md5 and Kryl_sha then count and
// compress the whole 64-byte blocks of their input, and when a digest is wanted pass the leftover
// bytes to the Final function. Both Final functions share the finish template, which pads and runs
// the same compression function once more. The compression functions change only the state words,
// so whoever calls them directly must keep the block count, because the padding encodes the
// message length from it.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The rounds are written out one by one (constants and message words fixed
// at each step), so no step branches or indexes a table.
inline uint32_t md5F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// Bitwise choice with z as the selector: x where z has a one, y where it has a zero. md5F does the
// same with x selecting between y and z.
inline uint32_t md5G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t md5H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t md5I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// F is a template argument, so each round's function is fixed at compile time and can be inlined
// into the step.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void md5Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t,
                    int s) {
    // Sums wrap modulo 2^32, as the algorithm requires. Only a changes; callers rotate the
    // argument order instead of moving values between registers, and after four steps the order is
    // back to a, b, c, d.
    a = b + rotl(a + F(b, c, d) + x + t, s);
}

inline uint32_t shaCh(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t shaParity(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Bitwise majority: a result bit is one when at least two of the three inputs have it set.
inline uint32_t shaMaj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

// Message schedule word i >= 16, kept in a ring of 16.
inline uint32_t next(uint32_t* w, int i) {
    // Masking with 15 makes slot i hold word i - 16 until it is overwritten here. For i = 16 it
    // reads slots 13, 8, 2 and 0 and stores into slot 0. Each i must therefore be requested
    // exactly once and in rising order, since a skipped or repeated call would feed wrong words to
    // the later ones.
    return w[i & 15] = rotl(w[(i - 3) & 15] ^ w[(i - 8) & 15] ^ w[(i - 14) & 15] ^ w[i & 15], 1);
}

template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void shaStep(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t w,
                    uint32_t k) {
    // e receives what the algorithm calls the new a, and the next call names it first by rotating
    // its arguments. F has to see b before the rotation below, so these two statements cannot be
    // swapped.
    e += rotl(a, 5) + F(b, c, d) + w + k;
    b = rotl(b, 30);
}

// Padding and length for a final block; `be` selects SHA-1's byte order.
template <typename Ctx, void (*Compress)(Ctx*, const uint8_t*, size_t)>
void finish(Ctx* ctx, const uint8_t* tail, size_t tailLen, bool be) {
    // Room for two blocks, zeroed so that the gap between the 0x80 marker and the length is
    // already filled. tailLen must be below 64.
    uint8_t last[128] = {};
    // The guard keeps a null tail with zero length away from memcpy, for which a null pointer is
    // undefined even when nothing is copied.
    if (tailLen) std::memcpy(last, tail, tailLen);
    last[tailLen] = 0x80;
    // The marker byte and the 8-byte length must fit after the tail. A tail of 55 bytes still fits
    // one block (55 + 1 + 8 = 64), while 56 bytes need a second one.
    size_t total = tailLen + 1 <= 56 ? 64 : 128;
    // The block count is widened before multiplying, as a 32-bit product would wrap from 2^23
    // blocks on. The count covers only whole blocks already compressed; a 3-byte message gives 0 *
    // 512 + 24 bits.
    uint64_t bits = uint64_t(ctx->blocks) * 512 + uint64_t(tailLen) * 8;
    if (be)
        qv::put_be64(last + total - 8, bits);
    else
        qv::put_le64(last + total - 8, bits);
    Compress(ctx, last, total / 64);
    // The buffer holds message bytes and is not read again, so a plain memset could be optimised
    // away.
    explicit_bzero(last, sizeof last);
}

}  // namespace

// Compresses nblocks blocks of 64 bytes into the state. It leaves ctx->blocks alone, which lets
// finish push padding through it without counting that as message. Zero blocks leave the state as
// it was and read no data.
void md5Internal(Kryl_md5_t* ctx, const uint8_t* data, size_t nblocks) {
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    for (; nblocks; --nblocks, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = qv::get_le32(data + 4 * i);
        // Kept for the addition after the last step, which makes the block function hard to run
        // backwards.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
        md5Step<md5F>(a, b, c, d, x[0], 0xd76aa478, 7);
        md5Step<md5F>(d, a, b, c, x[1], 0xe8c7b756, 12);
        md5Step<md5F>(c, d, a, b, x[2], 0x242070db, 17);
        md5Step<md5F>(b, c, d, a, x[3], 0xc1bdceee, 22);
        md5Step<md5F>(a, b, c, d, x[4], 0xf57c0faf, 7);
        md5Step<md5F>(d, a, b, c, x[5], 0x4787c62a, 12);
        md5Step<md5F>(c, d, a, b, x[6], 0xa8304613, 17);
        md5Step<md5F>(b, c, d, a, x[7], 0xfd469501, 22);
        md5Step<md5F>(a, b, c, d, x[8], 0x698098d8, 7);
        md5Step<md5F>(d, a, b, c, x[9], 0x8b44f7af, 12);
        md5Step<md5F>(c, d, a, b, x[10], 0xffff5bb1, 17);
        md5Step<md5F>(b, c, d, a, x[11], 0x895cd7be, 22);
        md5Step<md5F>(a, b, c, d, x[12], 0x6b901122, 7);
        md5Step<md5F>(d, a, b, c, x[13], 0xfd987193, 12);
        md5Step<md5F>(c, d, a, b, x[14], 0xa679438e, 17);
        md5Step<md5F>(b, c, d, a, x[15], 0x49b40821, 22);
        // From here the message words are taken in a new order, index (5i + 1) mod 16 for step i
        // of the round: 1, 6, 11, 0 and so on.
        md5Step<md5G>(a, b, c, d, x[1], 0xf61e2562, 5);
        md5Step<md5G>(d, a, b, c, x[6], 0xc040b340, 9);
        md5Step<md5G>(c, d, a, b, x[11], 0x265e5a51, 14);
        md5Step<md5G>(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        md5Step<md5G>(a, b, c, d, x[5], 0xd62f105d, 5);
        md5Step<md5G>(d, a, b, c, x[10], 0x02441453, 9);
        md5Step<md5G>(c, d, a, b, x[15], 0xd8a1e681, 14);
        md5Step<md5G>(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        md5Step<md5G>(a, b, c, d, x[9], 0x21e1cde6, 5);
        md5Step<md5G>(d, a, b, c, x[14], 0xc33707d6, 9);
        md5Step<md5G>(c, d, a, b, x[3], 0xf4d50d87, 14);
        md5Step<md5G>(b, c, d, a, x[8], 0x455a14ed, 20);
        md5Step<md5G>(a, b, c, d, x[13], 0xa9e3e905, 5);
        md5Step<md5G>(d, a, b, c, x[2], 0xfcefa3f8, 9);
        md5Step<md5G>(c, d, a, b, x[7], 0x676f02d9, 14);
        md5Step<md5G>(b, c, d, a, x[12], 0x8d2a4c8a, 20);
        // Third round, word index (3i + 5) mod 16: 5, 8, 11, 14.
        md5Step<md5H>(a, b, c, d, x[5], 0xfffa3942, 4);
        md5Step<md5H>(d, a, b, c, x[8], 0x8771f681, 11);
        md5Step<md5H>(c, d, a, b, x[11], 0x6d9d6122, 16);
        md5Step<md5H>(b, c, d, a, x[14], 0xfde5380c, 23);
        md5Step<md5H>(a, b, c, d, x[1], 0xa4beea44, 4);
        md5Step<md5H>(d, a, b, c, x[4], 0x4bdecfa9, 11);
        md5Step<md5H>(c, d, a, b, x[7], 0xf6bb4b60, 16);
        md5Step<md5H>(b, c, d, a, x[10], 0xbebfbc70, 23);
        md5Step<md5H>(a, b, c, d, x[13], 0x289b7ec6, 4);
        md5Step<md5H>(d, a, b, c, x[0], 0xeaa127fa, 11);
        md5Step<md5H>(c, d, a, b, x[3], 0xd4ef3085, 16);
        md5Step<md5H>(b, c, d, a, x[6], 0x04881d05, 23);
        md5Step<md5H>(a, b, c, d, x[9], 0xd9d4d039, 4);
        md5Step<md5H>(d, a, b, c, x[12], 0xe6db99e5, 11);
        md5Step<md5H>(c, d, a, b, x[15], 0x1fa27cf8, 16);
        md5Step<md5H>(b, c, d, a, x[2], 0xc4ac5665, 23);
        // Fourth round, word index 7i mod 16: 0, 7, 14, 5.
        md5Step<md5I>(a, b, c, d, x[0], 0xf4292244, 6);
        md5Step<md5I>(d, a, b, c, x[7], 0x432aff97, 10);
        md5Step<md5I>(c, d, a, b, x[14], 0xab9423a7, 15);
        md5Step<md5I>(b, c, d, a, x[5], 0xfc93a039, 21);
        md5Step<md5I>(a, b, c, d, x[12], 0x655b59c3, 6);
        md5Step<md5I>(d, a, b, c, x[3], 0x8f0ccc92, 10);
        md5Step<md5I>(c, d, a, b, x[10], 0xffeff47d, 15);
        md5Step<md5I>(b, c, d, a, x[1], 0x85845dd1, 21);
        md5Step<md5I>(a, b, c, d, x[8], 0x6fa87e4f, 6);
        md5Step<md5I>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
        md5Step<md5I>(c, d, a, b, x[6], 0xa3014314, 15);
        md5Step<md5I>(b, c, d, a, x[13], 0x4e0811a1, 21);
        md5Step<md5I>(a, b, c, d, x[4], 0xf7537e82, 6);
        md5Step<md5I>(d, a, b, c, x[11], 0xbd3af235, 10);
        md5Step<md5I>(c, d, a, b, x[2], 0x2ad7d2bb, 15);
        md5Step<md5I>(b, c, d, a, x[9], 0xeb86d391, 21);
        // 64 steps are a multiple of four, so every variable is back in its own role and can be
        // added to its saved value directly.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    ctx->state[0] = a;
    ctx->state[1] = b;
    ctx->state[2] = c;
    ctx->state[3] = d;
}

// A null ctx is allocated with malloc and must be freed by the caller; nullptr comes back only
// when that allocation fails. Calling it on a used context starts a new message.
Kryl_md5_t* Kryl_md5Init(Kryl_md5_t* ctx) {
    if (!ctx && !(ctx = static_cast<Kryl_md5_t*>(std::malloc(sizeof *ctx)))) return nullptr;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->blocks = 0;
    return ctx;
}

// The padding is compressed into ctx itself, so afterwards the context needs Kryl_md5Init before
// it can take another message. The digest is the four state words in little-endian order.
void Kryl_md5Final(Kryl_md5_t* ctx, const uint8_t* tail, size_t tailLen, uint8_t digest[16]) {
    finish<Kryl_md5_t, md5Internal>(ctx, tail, tailLen, false);
    for (int i = 0; i < 4; ++i) qv::put_le32(digest + 4 * i, ctx->state[i]);
}

// With a null ctx this digests the one buffer using a context on the stack. With a context it
// continues an earlier message, and a null digest means more data will follow. Bytes past the last
// whole block are used only when a digest is requested, so every call but the last must pass a
// multiple of 64 bytes.
void Kryl_md5(Kryl_md5_t* ctx, const void* data, size_t len, uint8_t* digest) {
    Kryl_md5_t local;
    if (!ctx) ctx = Kryl_md5Init(&local);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t whole = len / 64;
    // Must come before Kryl_md5Final, which derives the message length from this count. For len =
    // 150 it adds 2, and the 22 bytes from offset 128 become the tail.
    ctx->blocks += uint32_t(whole);
    md5Internal(ctx, p, whole);
    if (digest) Kryl_md5Final(ctx, p + whole * 64, len % 64, digest);
}

// SHA-1 counterpart of md5Internal, with the same contract: the block count is the caller's
// business and zero blocks change nothing.
void shaInternal(Kryl_sha_t* ctx, const uint8_t* data, size_t nblocks) {
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3],
             e = ctx->state[4];
    for (; nblocks; --nblocks, data += 64) {
        // Sixteen words are enough for all 80 steps because next overwrites the oldest one each
        // time.
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = qv::get_be32(data + 4 * i);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        shaStep<shaCh>(a, b, c, d, e, w[0], 0x5a827999);
        shaStep<shaCh>(e, a, b, c, d, w[1], 0x5a827999);
        shaStep<shaCh>(d, e, a, b, c, w[2], 0x5a827999);
        shaStep<shaCh>(c, d, e, a, b, w[3], 0x5a827999);
        shaStep<shaCh>(b, c, d, e, a, w[4], 0x5a827999);
        shaStep<shaCh>(a, b, c, d, e, w[5], 0x5a827999);
        shaStep<shaCh>(e, a, b, c, d, w[6], 0x5a827999);
        shaStep<shaCh>(d, e, a, b, c, w[7], 0x5a827999);
        shaStep<shaCh>(c, d, e, a, b, w[8], 0x5a827999);
        shaStep<shaCh>(b, c, d, e, a, w[9], 0x5a827999);
        shaStep<shaCh>(a, b, c, d, e, w[10], 0x5a827999);
        shaStep<shaCh>(e, a, b, c, d, w[11], 0x5a827999);
        shaStep<shaCh>(d, e, a, b, c, w[12], 0x5a827999);
        shaStep<shaCh>(c, d, e, a, b, w[13], 0x5a827999);
        shaStep<shaCh>(b, c, d, e, a, w[14], 0x5a827999);
        shaStep<shaCh>(a, b, c, d, e, w[15], 0x5a827999);
        // The message words are used up after step 15, so from here each step generates its own.
        // The round function stays the same until step 19.
        shaStep<shaCh>(e, a, b, c, d, next(w, 16), 0x5a827999);
        shaStep<shaCh>(d, e, a, b, c, next(w, 17), 0x5a827999);
        shaStep<shaCh>(c, d, e, a, b, next(w, 18), 0x5a827999);
        shaStep<shaCh>(b, c, d, e, a, next(w, 19), 0x5a827999);
        // Function and constant change every 20 steps. As 20 is a multiple of five, each group
        // starts again with the arguments in a, b, c, d, e order.
        shaStep<shaParity>(a, b, c, d, e, next(w, 20), 0x6ed9eba1);
        shaStep<shaParity>(e, a, b, c, d, next(w, 21), 0x6ed9eba1);
        shaStep<shaParity>(d, e, a, b, c, next(w, 22), 0x6ed9eba1);
        shaStep<shaParity>(c, d, e, a, b, next(w, 23), 0x6ed9eba1);
        shaStep<shaParity>(b, c, d, e, a, next(w, 24), 0x6ed9eba1);
        shaStep<shaParity>(a, b, c, d, e, next(w, 25), 0x6ed9eba1);
        shaStep<shaParity>(e, a, b, c, d, next(w, 26), 0x6ed9eba1);
        shaStep<shaParity>(d, e, a, b, c, next(w, 27), 0x6ed9eba1);
        shaStep<shaParity>(c, d, e, a, b, next(w, 28), 0x6ed9eba1);
        shaStep<shaParity>(b, c, d, e, a, next(w, 29), 0x6ed9eba1);
        shaStep<shaParity>(a, b, c, d, e, next(w, 30), 0x6ed9eba1);
        shaStep<shaParity>(e, a, b, c, d, next(w, 31), 0x6ed9eba1);
        shaStep<shaParity>(d, e, a, b, c, next(w, 32), 0x6ed9eba1);
        shaStep<shaParity>(c, d, e, a, b, next(w, 33), 0x6ed9eba1);
        shaStep<shaParity>(b, c, d, e, a, next(w, 34), 0x6ed9eba1);
        shaStep<shaParity>(a, b, c, d, e, next(w, 35), 0x6ed9eba1);
        shaStep<shaParity>(e, a, b, c, d, next(w, 36), 0x6ed9eba1);
        shaStep<shaParity>(d, e, a, b, c, next(w, 37), 0x6ed9eba1);
        shaStep<shaParity>(c, d, e, a, b, next(w, 38), 0x6ed9eba1);
        shaStep<shaParity>(b, c, d, e, a, next(w, 39), 0x6ed9eba1);
        shaStep<shaMaj>(a, b, c, d, e, next(w, 40), 0x8f1bbcdc);
        shaStep<shaMaj>(e, a, b, c, d, next(w, 41), 0x8f1bbcdc);
        shaStep<shaMaj>(d, e, a, b, c, next(w, 42), 0x8f1bbcdc);
        shaStep<shaMaj>(c, d, e, a, b, next(w, 43), 0x8f1bbcdc);
        shaStep<shaMaj>(b, c, d, e, a, next(w, 44), 0x8f1bbcdc);
        shaStep<shaMaj>(a, b, c, d, e, next(w, 45), 0x8f1bbcdc);
        shaStep<shaMaj>(e, a, b, c, d, next(w, 46), 0x8f1bbcdc);
        shaStep<shaMaj>(d, e, a, b, c, next(w, 47), 0x8f1bbcdc);
        shaStep<shaMaj>(c, d, e, a, b, next(w, 48), 0x8f1bbcdc);
        shaStep<shaMaj>(b, c, d, e, a, next(w, 49), 0x8f1bbcdc);
        shaStep<shaMaj>(a, b, c, d, e, next(w, 50), 0x8f1bbcdc);
        shaStep<shaMaj>(e, a, b, c, d, next(w, 51), 0x8f1bbcdc);
        shaStep<shaMaj>(d, e, a, b, c, next(w, 52), 0x8f1bbcdc);
        shaStep<shaMaj>(c, d, e, a, b, next(w, 53), 0x8f1bbcdc);
        shaStep<shaMaj>(b, c, d, e, a, next(w, 54), 0x8f1bbcdc);
        shaStep<shaMaj>(a, b, c, d, e, next(w, 55), 0x8f1bbcdc);
        shaStep<shaMaj>(e, a, b, c, d, next(w, 56), 0x8f1bbcdc);
        shaStep<shaMaj>(d, e, a, b, c, next(w, 57), 0x8f1bbcdc);
        shaStep<shaMaj>(c, d, e, a, b, next(w, 58), 0x8f1bbcdc);
        shaStep<shaMaj>(b, c, d, e, a, next(w, 59), 0x8f1bbcdc);
        // The last group reuses the parity function of steps 20 to 39 and differs only in its
        // constant.
        shaStep<shaParity>(a, b, c, d, e, next(w, 60), 0xca62c1d6);
        shaStep<shaParity>(e, a, b, c, d, next(w, 61), 0xca62c1d6);
        shaStep<shaParity>(d, e, a, b, c, next(w, 62), 0xca62c1d6);
        shaStep<shaParity>(c, d, e, a, b, next(w, 63), 0xca62c1d6);
        shaStep<shaParity>(b, c, d, e, a, next(w, 64), 0xca62c1d6);
        shaStep<shaParity>(a, b, c, d, e, next(w, 65), 0xca62c1d6);
        shaStep<shaParity>(e, a, b, c, d, next(w, 66), 0xca62c1d6);
        shaStep<shaParity>(d, e, a, b, c, next(w, 67), 0xca62c1d6);
        shaStep<shaParity>(c, d, e, a, b, next(w, 68), 0xca62c1d6);
        shaStep<shaParity>(b, c, d, e, a, next(w, 69), 0xca62c1d6);
        shaStep<shaParity>(a, b, c, d, e, next(w, 70), 0xca62c1d6);
        shaStep<shaParity>(e, a, b, c, d, next(w, 71), 0xca62c1d6);
        shaStep<shaParity>(d, e, a, b, c, next(w, 72), 0xca62c1d6);
        shaStep<shaParity>(c, d, e, a, b, next(w, 73), 0xca62c1d6);
        shaStep<shaParity>(b, c, d, e, a, next(w, 74), 0xca62c1d6);
        shaStep<shaParity>(a, b, c, d, e, next(w, 75), 0xca62c1d6);
        shaStep<shaParity>(e, a, b, c, d, next(w, 76), 0xca62c1d6);
        shaStep<shaParity>(d, e, a, b, c, next(w, 77), 0xca62c1d6);
        shaStep<shaParity>(c, d, e, a, b, next(w, 78), 0xca62c1d6);
        shaStep<shaParity>(b, c, d, e, a, next(w, 79), 0xca62c1d6);
        // After 80 steps the five roles are back in place, so the saved values add up name by
        // name.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
    }
    ctx->state[0] = a;
    ctx->state[1] = b;
    ctx->state[2] = c;
    ctx->state[3] = d;
    ctx->state[4] = e;
}

// Same ownership rule as Kryl_md5Init. SHA-1 starts from the same first four words as MD5 and adds
// a fifth.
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

// Passes true for big-endian length, and writes the five state words big-endian too. The context
// is used up, as with Kryl_md5Final.
void Kryl_shaFinal(Kryl_sha_t* ctx, const uint8_t* tail, size_t tailLen, uint8_t digest[20]) {
    finish<Kryl_sha_t, shaInternal>(ctx, tail, tailLen, true);
    for (int i = 0; i < 5; ++i) qv::put_be32(digest + 4 * i, ctx->state[i]);
}

// Works like Kryl_md5, including the rule that calls without a digest must pass whole 64-byte
// blocks.
void Kryl_sha(Kryl_sha_t* ctx, const void* data, size_t len, uint8_t* digest) {
    Kryl_sha_t local;
    // Init cannot fail here, since it allocates only for a null pointer.
    if (!ctx) ctx = Kryl_shaInit(&local);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t whole = len / 64;
    ctx->blocks += uint32_t(whole);
    shaInternal(ctx, p, whole);
    if (digest) Kryl_shaFinal(ctx, p + whole * 64, len % 64, digest);
}
