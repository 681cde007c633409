// Entropy gathered from processor-clock jitter, and the MD5-based
// pseudo-random generator seeded from it.  Every seed drawn without caller
// bytes is also mixed with the kernel's random source.
#include <string.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vesmora/kryl.h"

// Turns repeated readings of the process clock into an eight-byte pool, and stretches a hashed
// seed into output. Kryl_trng hands out the pool and calls refill when it runs empty; Kryl_prng
// seeds itself on first use and can later fold single pool bytes back into its seed. The caller's
// structs carry the state between calls, while the tick width and the last sample count belong to
// the thread. Nothing here locks, so two threads must not use one struct at once.
constinit thread_local uint32_t Kryl_trngLastSamples = 0;

namespace {

// Entry i is 1000 * log2(1 + i/64): entry 32 stands for log2(1.5), hence 585.
constexpr uint16_t logtab[64] = {0,   22,  44,  66,  87,  109, 129, 150, 170, 190, 209, 229, 248,
                                 267, 285, 304, 322, 340, 358, 375, 392, 409, 426, 443, 459, 476,
                                 492, 508, 524, 539, 555, 570, 585, 600, 615, 629, 644, 658, 672,
                                 687, 700, 714, 728, 741, 755, 768, 781, 794, 807, 820, 833, 845,
                                 858, 870, 883, 895, 907, 919, 931, 943, 954, 966, 977, 989};

// A round that never reaches its estimate (a clock without jitter) stops
// here; the kernel bytes mixed into every refill still carry the entropy.
constexpr uint32_t kMaxSamplesPerRound = 1u << 20;

// The processor clock read in ticks of 2^shift nanoseconds.  Reading the
// clock costs more than its own resolution on current kernels, so a raw
// reading would never repeat; the tick is widened until readings do.
thread_local int tickShift = 14;

uint64_t tick() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec)) >> tickShift;
}

// One sample: the number of repeated readings before the clock changes.
uint32_t sample() {
    for (int zeros = 0;; ++zeros) {
        // A run of zero counts means the tick is too fine; doubling it lasts for the thread's
        // later samples too.
        if (zeros == 16 && tickShift < 30) {
            ++tickShift;
            zeros = 0;
        }
        const uint64_t first = tick();
        uint32_t count = 0;
        while (tick() == first) ++count;
        if (count) return count;
    }
}

// Folds the digest in half into accu by XOR, so successive calls add to the pool instead of
// replacing it.
void compress(const uint8_t* buf, size_t len, uint8_t accu[8]) {
    uint8_t d[16];
    Kryl_md5(nullptr, buf, len, d);
    for (int i = 0; i < 16; ++i) accu[i % 8] ^= d[i];
    explicit_bzero(d, sizeof d);
}

void refill(Kryl_trng_t* s) {
    std::memset(s->accu, 0, sizeof s->accu);
    std::memset(s->syms, 0, sizeof s->syms);
    int position = 255;
    bool second = false;
    uint32_t count = 0, weight = 0, remembered = 0;
    for (;;) {
        uint32_t v = sample();
        // Two samples fill a byte, from sbuf[255] downwards.
        s->sbuf[position] = uint8_t(s->sbuf[position] << 4 | (v & 0x0f));
        second = !second;
        if (!second) --position;
        // A count one off the remembered value is taken as the same symbol: after 10, both 9 and
        // 11 count as 10.
        if (!(v == remembered + 1 || remembered == v + 1)) remembered = v;
        // With weight 0 the sample still enters sbuf but not the histogram.
        s->syms[remembered % 16] += weight;
        weight = 1;
        if (position < 0) {
            compress(s->sbuf, sizeof s->sbuf, s->accu);
            weight = 0;
            position = 255;
        }
        ++count;
        if (count < s->nsam && count < kMaxSamplesPerRound) continue;
        if (count >= kMaxSamplesPerRound) break;
        const uint64_t L = Kryl_log2(count);
        // S becomes the histogram's Shannon entropy in thousandths of a bit.
        uint64_t S = 0;
        for (uint32_t c : s->syms)
            if (c) S += uint64_t(c) * (L - Kryl_log2(c));
        // One lone symbol gives no entropy and would make the division below divide by zero.
        if (S == 0) {
            s->nsam = count + 32;
            weight = 0;
            continue;
        }
        // Samples needed for 96 bits at the present rate: 64 samples with S = 64000 give g = 96,
        // so sampling goes on to 99.
        const uint64_t g = 96000ull * count / S;
        s->nsam = uint32_t(g > 0xffffffffu ? 0xffffffffu : g);
        if (g <= count) break;
        s->nsam = S > count ? uint32_t(g + 3 > 0xffffffffu ? 0xffffffffu : g + 3) : count + 32;
        weight = 0;
    }
    compress(s->sbuf, sizeof s->sbuf, s->accu);
    uint8_t kernel[8];
    Kryl_kernelRandom(kernel, sizeof kernel);
    for (int i = 0; i < 8; ++i) s->accu[i] ^= kernel[i];
    explicit_bzero(kernel, sizeof kernel);
    s->bytes = 8;
    Kryl_trngLastSamples = count;
}

uint32_t cpuSeconds() { return uint32_t(clock() / 1000000); }

// Replaces the first 16 seed bytes; the others stay and feed the next hash, but Kryl_prng never
// outputs them.
void rehash(Kryl_prng_t* s) {
    uint8_t d[16];
    Kryl_md5(nullptr, s->seed, sizeof s->seed, d);
    std::memcpy(s->seed, d, sizeof d);
    explicit_bzero(d, sizeof d);
}

uint8_t gathered(Kryl_trng_t* t) {
    uint8_t b;
    Kryl_trng(t, &b, 1);
    return b;
}

}  // namespace

// Returns 1000 * log2(x), rounded by the table, by scaling x into 64..127: 3 becomes 96 with e =
// 1, giving 1585. Zero would never leave the first loop.
uint32_t Kryl_log2(uint32_t x) {
    if (!x) return 0;
    int e = 6;
    while (x < 64) {
        x <<= 1;
        --e;
    }
    while (x >= 128) {
        x >>= 1;
        ++e;
    }
    return uint32_t(1000 * e + logtab[x - 64]);
}

// Fills out from its end; pool bytes left over serve the next call.
void Kryl_trng(Kryl_trng_t* s, uint8_t* out, size_t len) {
    if (s->nsam == 0) s->nsam = 64;
    while (len) {
        if (s->bytes) {
            out[--len] = s->accu[s->bytes - 1];
            --s->bytes;
        } else {
            refill(s);
        }
    }
}

void Kryl_seedPrng(Kryl_prng_t* s, const uint8_t* seed, size_t len) {
    if (seed) {
        for (size_t k = 0; k < len; ++k) s->seed[(len - 1 - k) % 32] = seed[k];
    } else {
        Kryl_trng(&s->trngState, s->seed, len < 32 ? len : 32);
        uint8_t kernel[32];
        Kryl_kernelRandom(kernel, sizeof kernel);
        for (int i = 0; i < 32; ++i) s->seed[i] ^= kernel[i];
        explicit_bzero(kernel, sizeof kernel);
        rehash(s);
    }
    // Zero marks an unseeded state, which Kryl_prng would seed again.
    if (s->ri == 0) s->ri = 1;
    s->rt = cpuSeconds();
}

void Kryl_prng(Kryl_prng_t* s, uint8_t* out, size_t len) {
    if (s->ri == 0) Kryl_seedPrng(s, nullptr, 32);
    for (size_t n = 0; n < len; ++n) {
        ++s->ri;
        const uint32_t k = s->ri % 8;
        // Zero trngMix turns mixing off and must be tested before the modulo.
        if (s->trngMix && s->ri % s->trngMix == 0) {
            if (s->trngState.bytes) {
                s->seed[k] ^= gathered(&s->trngState);
            } else if (cpuSeconds() - s->rt >= s->trngTime) {
                s->rt = cpuSeconds();
                s->seed[k] ^= gathered(&s->trngState);
            }
        }
        // Each hash serves eight bytes: ri = 16 rehashes and gives seed[0], ri = 23 gives seed[7].
        // Mixing comes first so that its byte enters this hash.
        if (k == 0) rehash(s);
        out[n] = s->seed[k];
    }
}
