// DES and triple DES (FIPS 46-3, encrypt-decrypt-encrypt) with combined
// S-box and permutation tables.
#include <cstdlib>
#include <cstring>

#include "qv/coding.h"
#include "vesmora/kryl.h"

namespace {

// Encrypts and decrypts 8-byte blocks under one, two or three DES keys, chained through an IV when
// one is given. Kryl_desKey expands the keys into a schedule whose word 0 is the key count, and
// Kryl_des reads that count back to choose single or triple DES, so the schedule has to be built
// first. The permutation and S-box arrays feed makeTables at compile time, while makeKey walks the
// key-selection arrays at run time. Entries of the permutation arrays number bits from 1 at the
// most significant end.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// The first 28 entries fill C and the last 28 fill D. Positions 8, 16 and so on up to 64 do not
// appear, so the low bit of each key byte has no effect on the schedule.
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, a full turn of each 28-bit half.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

struct Tables {
    uint32_t sp[8][64]{};   // S-box i followed by the P permutation
    uint64_t ip[8][256]{};  // initial permutation, one table per input byte
    uint64_t fp[8][256]{};  // final permutation
};

constexpr Tables makeTables() {
    Tables t{};
    for (int i = 0; i < 8; ++i)
        for (int v = 0; v < 64; ++v) {
            // The outer two bits of v pick the row and the middle four the column. For v = 27
            // (011011) that is row 1, column 13, and S-box 0 yields 5.
            int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 15;
            uint32_t pre = uint32_t(kS[i][row * 16 + col]) << (28 - 4 * i);
            uint32_t out = 0;
            // Output bit j, counted from the top, comes from bit kP[j] of pre. Each S-box owns a
            // different nibble of pre, so entries from different boxes never set the same output
            // bit.
            for (int j = 0; j < 32; ++j)
                if ((pre >> (32 - kP[j])) & 1) out |= 1u << (31 - j);
            t.sp[i][v] = out;
        }
    uint8_t inv[64]{};
    // Inverts kIP. Since kIP[39] is 1, inv[0] becomes 40, and the final permutation takes its
    // first bit from position 40.
    for (int j = 0; j < 64; ++j) inv[kIP[j] - 1] = uint8_t(j + 1);
    for (int j = 0; j < 64; ++j) {
        int s = kIP[j] - 1, f = inv[j] - 1;
        for (int v = 0; v < 256; ++v) {
            // Each byte value with source bit s set contributes output bit j. For j = 0, s is 57,
            // so bit 6 of input byte 7 sets the top output bit.
            if ((v >> (7 - s % 8)) & 1) t.ip[s / 8][v] |= 1ull << (63 - j);
            if ((v >> (7 - f % 8)) & 1) t.fp[f / 8][v] |= 1ull << (63 - j);
        }
    }
    return t;
}

constexpr Tables T = makeTables();

// n must lie in 1..31 here and in rotr; 0 would shift a 32-bit value by 32, which is undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint64_t permute(const uint64_t (&tab)[8][256], uint64_t x) {
    uint64_t r = 0;
    // Byte 0 is the most significant. The eight lookups set disjoint bits, so OR joins them.
    for (int p = 0; p < 8; ++p) r |= tab[p][(x >> (56 - 8 * p)) & 0xff];
    return r;
}

// The two rotations stand in for the E expansion. rotr by 1 lines up the six-bit groups for
// S-boxes 0, 2, 4 and 6, and rotl by 3 those for 1, 3, 5 and 7; the groups overlap, so one word
// cannot hold all eight. k[0] and k[1] must be packed with the same split, as makeKey does.
inline uint32_t f(uint32_t r, const uint32_t* k) {
    uint32_t t = rotr(r, 1) ^ k[0], u = rotl(r, 3) ^ k[1];
    return T.sp[0][(t >> 26) & 63] ^ T.sp[2][(t >> 18) & 63] ^ T.sp[4][(t >> 10) & 63] ^
           T.sp[6][(t >> 2) & 63] ^ T.sp[1][(u >> 26) & 63] ^ T.sp[3][(u >> 18) & 63] ^
           T.sp[5][(u >> 10) & 63] ^ T.sp[7][(u >> 2) & 63];
}

// One DES core on (l, r) after the initial permutation; leaves the swapped
// pre-output in (l, r) so that cores chain for triple DES.
inline void core(uint32_t& l, uint32_t& r, const uint32_t* ks, bool decrypt) {
    for (int i = 0; i < 16; ++i) {
        // Decryption runs the same rounds with the round keys in reverse, two words to a round.
        const uint32_t* k = ks + 2 * (decrypt ? 15 - i : i);
        uint32_t t = r;
        r = l ^ f(r, k);
        l = t;
    }
    uint32_t t = l;
    l = r;
    r = t;
}

// Writes 32 words for one 8-byte key, a pair for each round in encryption order; core reverses
// them when it decrypts.
void makeKey(const uint8_t* key, uint32_t* out) {
    const uint64_t k = qv::get_be64(key);
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        c = c << 1 | uint32_t((k >> (64 - kPC1[i])) & 1);
        d = d << 1 | uint32_t((k >> (64 - kPC1[i + 28])) & 1);
    }
    for (int r = 0; r < 16; ++r) {
        for (int s = 0; s < kShifts[r]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        uint64_t cd = uint64_t(c) << 28 | d;
        uint32_t g[8] = {};
        for (int j = 0; j < 48; ++j)
            g[j / 6] = g[j / 6] << 1 | uint32_t((cd >> (56 - kPC2[j])) & 1);
        // Shifts 26, 18, 10 and 2 match the ones f extracts with. Changing either side alone
        // breaks the cipher.
        out[2 * r] = g[0] << 26 | g[2] << 18 | g[4] << 10 | g[6] << 2;
        out[2 * r + 1] = g[1] << 26 | g[3] << 18 | g[5] << 10 | g[7] << 2;
    }
}

uint64_t block(const uint32_t* sched, uint64_t in, bool decrypt) {
    int n = int(sched[0]);
    const uint32_t* k1 = sched + 1;
    // With one key this points just past the end of the 33-word schedule and is not read.
    const uint32_t* k2 = sched + 33;
    // Two keys mean K1, K2, K1.
    const uint32_t* k3 = n == 3 ? sched + 65 : k1;
    uint64_t x = permute(T.ip, in);
    uint32_t l = uint32_t(x >> 32), r = uint32_t(x);
    if (n == 1) {
        core(l, r, k1, decrypt);
    } else if (!decrypt) {
        core(l, r, k1, false);
        core(l, r, k2, true);
        core(l, r, k3, false);
    } else {
        // Undoes the three encryption stages last to first, each in the opposite direction.
        core(l, r, k3, true);
        core(l, r, k2, false);
        core(l, r, k1, true);
    }
    return permute(T.fp, uint64_t(l) << 32 | r);
}

}  // namespace

namespace {

// The four weak and twelve semi-weak DES keys (FIPS 74), odd parity.
constexpr uint8_t weakKeys[16][8] = {{0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
                                     {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
                                     {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
                                     {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
                                     {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
                                     {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
                                     {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
                                     {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
                                     {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
                                     {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
                                     {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
                                     {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
                                     {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
                                     {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
                                     {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
                                     {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1}};

}  // namespace

// The incoming low bit is discarded and recomputed: 0x13 keeps 0x12, which has two one bits, and
// so ends as 0x13, while 0x11 keeps 0x10 and ends as 0x10.
void Kryl_desFixParity(uint8_t key[8]) {
    for (int i = 0; i < 8; ++i) {
        const uint8_t upper = key[i] & 0xfe;
        key[i] = uint8_t(upper | ((__builtin_popcount(upper) & 1) ? 0 : 1));
    }
}

// Compares all 64 bits, parity included. Eight 0xFF bytes give the same schedule as eight 0xFE
// bytes but do not match until Kryl_desFixParity has run.
bool Kryl_desIsWeakKey(const uint8_t key[8]) {
    for (const auto& w : weakKeys)
        if (std::memcmp(w, key, 8) == 0) return true;
    return false;
}

// keys holds nkeys * 8 contiguous bytes. A null sched is allocated with malloc and belongs to the
// caller; otherwise it needs Kryl_desScheduleBytes(nkeys) bytes, 388 for three keys. Returns
// nullptr with Kryl_errno set on failure.
uint32_t* Kryl_desKey(const uint8_t* keys, int nkeys, uint32_t* sched) {
    if (!keys || nkeys < 1 || nkeys > 3) {
        Kryl_errno = KRYL_E_ARG;
        return nullptr;
    }
    if (!sched && !(sched = static_cast<uint32_t*>(std::malloc(Kryl_desScheduleBytes(nkeys))))) {
        Kryl_errno = KRYL_E_NOMEM;
        return nullptr;
    }
    sched[0] = uint32_t(nkeys);
    for (int i = 0; i < nkeys; ++i) makeKey(keys + 8 * i, sched + 1 + 32 * i);
    return sched;
}

// A null iv processes each block on its own; otherwise blocks are chained as CBC. Errors show only
// in Kryl_errno, which success leaves untouched, so a caller that tests it must clear it first.
void Kryl_des(int decrypt, const uint32_t* sched, uint8_t* iv, const uint8_t* in, uint8_t* out,
              size_t len) {
    if (!sched || len % 8 || sched[0] < 1 || sched[0] > 3) {
        Kryl_errno = KRYL_E_ARG;
        return;
    }
    uint64_t chain = iv ? qv::get_be64(iv) : 0;
    for (size_t off = 0; off < len; off += 8) {
        uint64_t x = qv::get_be64(in + off), y;
        if (!decrypt) {
            y = block(sched, iv ? x ^ chain : x, false);
            chain = y;
        } else {
            y = block(sched, x, true);
            if (iv) {
                y ^= chain;
                // The ciphertext was read into x before out is written, so in and out may be the
                // same buffer.
                chain = x;
            }
        }
        // With a null out only iv changes, so an encrypting call leaves just the last cipher block
        // there.
        if (out) qv::put_be64(out + off, y);
    }
    // Lets the next call continue the chain where this one stopped.
    if (iv) qv::put_be64(iv, chain);
}
