// AES / Rijndael (FIPS 197, with Rijndael's 24- and 32-byte blocks) in the
// combined lookup-table form.
#include <array>
#include <cstdlib>
#include <cstring>

#include "qv/coding.h"
#include "vesmora/kryl.h"

namespace {

// Encrypts and decrypts whole blocks of 16, 24 or 32 bytes with lookup tables computed at compile
// time. Kryl_aesKey must run first: it expands a key into a schedule holding the block length, the
// word count n, n words of encryption round keys and n of decryption round keys. Kryl_aes reads
// the block length from that schedule and picks the matching run, which handles byte order and
// chaining around cryptWords. Bad arguments are reported through Kryl_errno.
constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
// Shift-and-add product in GF(2^8): gmul(0x80, 3) adds 0x80 and xtime(0x80) = 0x1b, giving 0x9b.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

struct Tables {
    uint8_t sbox[256]{}, isbox[256]{};
    uint32_t te[4][256]{}, td[4][256]{};
    uint32_t rcon[32]{};
};

// Zero is split off because a 32-bit word shifted by 32 is undefined, which a constant expression
// rejects.
constexpr uint32_t rotr8(uint32_t x, int n) { return n ? (x >> (8 * n)) | (x << (32 - 8 * n)) : x; }

constexpr Tables makeTables() {
    Tables t{};
    // Multiplicative inverse via powers of the generator 3.
    uint8_t expo[256]{}, loga[256]{};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        expo[i] = x;
        loga[x] = uint8_t(i);
        x = gmul(x, 3);
    }
    for (int i = 0; i < 256; ++i) {
        // Zero has no inverse and stays 0. The modulo matters for i = 1, whose log is 0: index 255
        // wraps to expo[0] = 1.
        uint8_t inv = i ? expo[(255 - loga[i]) % 255] : 0;
        uint8_t s = inv;
        uint8_t r = inv;
        // XORs the inverse with its four left rotations: for i = 1 that is 0x1f, and 0x63 then
        // makes it 0x7c.
        for (int k = 0; k < 4; ++k) {
            r = uint8_t((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        t.sbox[i] = s;
        t.isbox[s] = uint8_t(i);
    }
    for (int i = 0; i < 256; ++i) {
        uint8_t s = t.sbox[i];
        // Substitution and column mixing in one word: s = 0x63 gives 0xc66363a5. The other three
        // tables hold it rotated for the other byte positions.
        uint32_t e = uint32_t(gmul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | gmul(s, 3);
        uint8_t is = t.isbox[i];
        uint32_t d = uint32_t(gmul(is, 14)) << 24 | uint32_t(gmul(is, 9)) << 16 |
                     uint32_t(gmul(is, 13)) << 8 | gmul(is, 11);
        for (int k = 0; k < 4; ++k) {
            t.te[k][i] = rotr8(e, k);
            t.td[k][i] = rotr8(d, k);
        }
    }
    uint8_t rc = 1;
    // Starts at 1 because key expansion first needs i / nk = 1. The highest index used is 29, for
    // a 16-byte key with 32-byte blocks (n = 120).
    for (int i = 1; i < 32; ++i) {
        t.rcon[i] = uint32_t(rc) << 24;
        rc = xtime(rc);
    }
    return t;
}

constexpr Tables T = makeTables();

inline uint32_t subWord(uint32_t w) {
    return uint32_t(T.sbox[w >> 24]) << 24 | uint32_t(T.sbox[(w >> 16) & 0xff]) << 16 |
           uint32_t(T.sbox[(w >> 8) & 0xff]) << 8 | T.sbox[w & 0xff];
}
// The td tables undo the S-box before mixing, so applying the S-box first cancels that and leaves
// only the inverse column mixing.
inline uint32_t invMix(uint32_t w) {
    return T.td[0][T.sbox[w >> 24]] ^ T.td[1][T.sbox[(w >> 16) & 0xff]] ^
           T.td[2][T.sbox[(w >> 8) & 0xff]] ^ T.td[3][T.sbox[w & 0xff]];
}

// One block (as words, whitened with the first round key by the caller)
// through the cipher (Dec = false) or the equivalent inverse cipher
// (Dec = true); they differ only in tables and shift direction.
template <int Nb, bool Dec>
inline void cryptWords(const uint32_t* rk, int nr, uint32_t* s) {
    constexpr int s1 = 1, s2 = Nb == 8 ? 3 : 2, s3 = Nb == 8 ? 4 : 3;
    // Decryption shifts the rows the other way: with Nb = 4, a shift of 1 becomes 3.
    constexpr int c1 = Dec ? Nb - s1 : s1, c2 = Dec ? Nb - s2 : s2, c3 = Dec ? Nb - s3 : s3;
    const auto& tab = Dec ? T.td : T.te;
    const uint8_t* box = Dec ? T.isbox : T.sbox;
    uint32_t t[Nb];
    for (int r = 1; r < nr; ++r) {
        rk += Nb;
#pragma GCC unroll 8
        // Results go to t because later columns still read the old words of s.
        for (int j = 0; j < Nb; ++j)
            t[j] = tab[0][s[j] >> 24] ^ tab[1][(s[(j + c1) % Nb] >> 16) & 0xff] ^
                   tab[2][(s[(j + c2) % Nb] >> 8) & 0xff] ^ tab[3][s[(j + c3) % Nb] & 0xff] ^ rk[j];
#pragma GCC unroll 8
        for (int j = 0; j < Nb; ++j) s[j] = t[j];
    }
    rk += Nb;
#pragma GCC unroll 8
    // The last round has no column mixing, so it uses the byte boxes instead of the word tables.
    for (int j = 0; j < Nb; ++j)
        t[j] = (uint32_t(box[s[j] >> 24]) << 24 |
                uint32_t(box[(s[(j + c1) % Nb] >> 16) & 0xff]) << 16 |
                uint32_t(box[(s[(j + c2) % Nb] >> 8) & 0xff]) << 8 | box[s[(j + c3) % Nb] & 0xff]) ^
               rk[j];
#pragma GCC unroll 8
    for (int j = 0; j < Nb; ++j) s[j] = t[j];
}

// Whole blocks in ECB or CBC; the chaining value stays in words between
// blocks, and input and output may be the same buffer.
template <int Nb>
void run(int decrypt, const uint32_t* sched, uint8_t* iv, const uint8_t* in, uint8_t* out,
         size_t len) {
    constexpr size_t B = 4 * Nb;
    const uint32_t n = sched[1];
    // Recovers the round count from the schedule: n = 60 with Nb = 4 gives 14.
    const int nr = int(n / Nb) - 1;
    const uint32_t* rk = sched + 2 + (decrypt ? n : 0);
    // Without an iv, v stays zero and the XORs with it change nothing, which makes this ECB.
    uint32_t v[Nb] = {}, s[Nb], c[Nb];
    if (iv)
        for (int j = 0; j < Nb; ++j) v[j] = qv::get_be32(iv + 4 * j);
    for (size_t off = 0; off < len; off += B) {
        // Copied before the output is written, so decrypting in place still has the cipher text to
        // chain from.
        for (int j = 0; j < Nb; ++j) c[j] = qv::get_be32(in + off + 4 * j);
        if (!decrypt) {
            for (int j = 0; j < Nb; ++j) s[j] = c[j] ^ v[j] ^ rk[j];
            cryptWords<Nb, false>(rk, nr, s);
            if (iv)
                for (int j = 0; j < Nb; ++j) v[j] = s[j];
        } else {
            for (int j = 0; j < Nb; ++j) s[j] = c[j] ^ rk[j];
            cryptWords<Nb, true>(rk, nr, s);
            for (int j = 0; j < Nb; ++j) s[j] ^= v[j];
            if (iv)
                for (int j = 0; j < Nb; ++j) v[j] = c[j];
        }
        for (int j = 0; j < Nb; ++j) qv::put_be32(out + off + 4 * j, s[j]);
    }
    // Hands back the last cipher block, so a further call with the same iv continues the chain.
    if (iv)
        for (int j = 0; j < Nb; ++j) qv::put_be32(iv + 4 * j, v[j]);
}

}  // namespace

// A null sched is allocated here and the caller must free it; otherwise the caller's buffer must
// hold 2 + 2n words. A 32-byte key with 16-byte blocks has 14 rounds, so n = 60 and 122 words are
// written. Returns null with Kryl_errno set on a bad length or failed allocation.
uint32_t* Kryl_aesKey(const uint8_t* key, int keyLen, uint32_t* sched, int blockLen) {
    auto ok = [](int l) { return l == 16 || l == 24 || l == 32; };
    if (!key || !ok(keyLen) || !ok(blockLen)) {
        Kryl_errno = KRYL_E_ARG;
        return nullptr;
    }
    const int nb = blockLen / 4, nk = keyLen / 4;
    const int nr = (nb > nk ? nb : nk) + 6;
    const int n = nb * (nr + 1);
    if (!sched) {
        sched = static_cast<uint32_t*>(std::malloc(Kryl_aesScheduleBytes(keyLen, blockLen)));
        if (!sched) {
            Kryl_errno = KRYL_E_NOMEM;
            return nullptr;
        }
    }
    sched[0] = uint32_t(blockLen);
    sched[1] = uint32_t(n);
    uint32_t* w = sched + 2;
    for (int i = 0; i < nk; ++i) w[i] = qv::get_be32(key + 4 * i);
    for (int i = nk; i < n; ++i) {
        uint32_t t = w[i - 1];
        // The first word of each key-length group is rotated, substituted and given a round
        // constant; 32-byte keys also substitute the fifth.
        if (i % nk == 0)
            t = subWord((t << 8) | (t >> 24)) ^ T.rcon[i / nk];
        else if (nk > 6 && i % nk == 4)
            t = subWord(t);
        w[i] = w[i - nk] ^ t;
    }
    // Equivalent inverse cipher: round keys last round first, inner rounds
    // passed through the inverse column mixing.
    uint32_t* d = sched + 2 + n;
    for (int r = 0; r <= nr; ++r)
        for (int j = 0; j < nb; ++j) {
            uint32_t v = w[(nr - r) * nb + j];
            // The outer two keys stay unmixed, as the inverse cipher applies them where no column
            // mixing is moved past them.
            d[r * nb + j] = (r == 0 || r == nr) ? v : invMix(v);
        }
    return sched;
}

void Kryl_aes(int decrypt, const uint32_t* sched, uint8_t* iv, const uint8_t* in, uint8_t* out,
              size_t len) {
    uint32_t b = sched ? sched[0] : 0;
    // A null schedule gives b = 0 and fails the size tests, so the remainder is never taken by
    // zero. On failure neither out nor iv is touched.
    if ((b != 16 && b != 24 && b != 32) || len % b) {
        Kryl_errno = KRYL_E_ARG;
        return;
    }
    switch (b) {
        case 16:
            run<4>(decrypt, sched, iv, in, out, len);
            break;
        case 24:
            run<6>(decrypt, sched, iv, in, out, len);
            break;
        default:
            run<8>(decrypt, sched, iv, in, out, len);
            break;
    }
}
