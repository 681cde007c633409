// Kryl: the small crypto library that message security and the host
// authentication store compute with.  Every deliverable that uses it links
// its own copy; nothing here is exported from a shared object.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char Kryl_RELEASE[] = "Kryl 1.01 (Nov00B)";

// Set by a failing routine before it returns its failure value.  Kept per
// thread so that concurrent callers do not see each other's failures.
extern thread_local constinit int Kryl_errno;

enum : int {
    KRYL_E_DIVZERO = -1,  // division by zero
    KRYL_E_NEGEXP = -2,   // negative exponent
    KRYL_E_TOOBIG = -3,   // unreduced power too large
    KRYL_E_EMPTY = -4,    // empty bound, or prime search start not below limit
    KRYL_E_ARG = -5,      // bad argument (length, count, size)
    KRYL_E_NOINV = -6,    // no modular inverse
    KRYL_E_NOMEM = -7,    // no memory
    KRYL_E_FORM = -8,     // unknown key blob form
    KRYL_E_CHECK = -9,    // a private-key result failed its check with the public exponent
                          // (a fault in the computation): it was not handed out
    KRYL_E_KEY = -10,     // CRT parts that belong to no RSA key (no public exponent undoes them)
};

// Source of random bytes handed to the public-key routines.
using Kryl_byteSource = uint8_t (*)();

// ---------------------------------------------------------------- digests
struct Kryl_md5_t {
    uint32_t state[4];
    uint32_t blocks;  // 64-byte blocks compressed so far
};
struct Kryl_sha_t {
    uint32_t state[5];
    uint32_t blocks;
};
static_assert(sizeof(Kryl_md5_t) == 20);
static_assert(sizeof(Kryl_sha_t) == 24);

Kryl_md5_t* Kryl_md5Init(Kryl_md5_t* ctx);
void Kryl_md5(Kryl_md5_t* ctx, const void* data, size_t len, uint8_t* digest);
void md5Internal(Kryl_md5_t* ctx, const uint8_t* data, size_t nblocks);
Kryl_sha_t* Kryl_shaInit(Kryl_sha_t* ctx);
void Kryl_sha(Kryl_sha_t* ctx, const void* data, size_t len, uint8_t* digest);
void shaInternal(Kryl_sha_t* ctx, const uint8_t* data, size_t nblocks);

// Final padding shared by the one-shot digests and the vectored digests of
// message signing: `tail` holds `tailLen` (< 64) bytes after `blocks` whole
// blocks.
void Kryl_md5Final(Kryl_md5_t* ctx, const uint8_t* tail, size_t tailLen, uint8_t digest[16]);
void Kryl_shaFinal(Kryl_sha_t* ctx, const uint8_t* tail, size_t tailLen, uint8_t digest[20]);

// ---------------------------------------------------------------- ciphers
// AES key schedule: word 0 block length in bytes, word 1 the count N of
// round-key words, then N encryption and N decryption round-key words.
inline constexpr size_t Kryl_aesScheduleBytes(int keyLen, int blockLen) {
    int nb = blockLen / 4, nk = keyLen / 4;
    int n = nb * ((nb > nk ? nb : nk) + 7);
    return 8 + 8 * static_cast<size_t>(n);
}
uint32_t* Kryl_aesKey(const uint8_t* key, int keyLen, uint32_t* sched, int blockLen);
void Kryl_aes(int decrypt, const uint32_t* sched, uint8_t* iv, const uint8_t* in, uint8_t* out,
              size_t len);

// DES key schedule: word 0 the number of keys (1..3), then 32 words a key.
inline constexpr size_t Kryl_desScheduleBytes(int nkeys) {
    return 4 + 128 * static_cast<size_t>(nkeys);
}
uint32_t* Kryl_desKey(const uint8_t* keys, int nkeys, uint32_t* sched);
// Sets the low bit of each of the 8 key bytes so that every byte has an odd
// number of one bits (FIPS 46).
void Kryl_desFixParity(uint8_t key[8]);
// True when the 8 bytes are one of the 4 weak or 12 semi-weak keys of
// FIPS 74 (written with odd parity).
bool Kryl_desIsWeakKey(const uint8_t key[8]);
void Kryl_des(int decrypt, const uint32_t* sched, uint8_t* iv, const uint8_t* in, uint8_t* out,
              size_t len);

// RC4 state: 256-byte permutation, then i and j.
inline constexpr size_t Kryl_RC4_STATE_BYTES = 258;
uint8_t* Kryl_rc4Key(const uint8_t* key, size_t keyLen, uint8_t* state);
void Kryl_rc4(uint8_t* state, const uint8_t* in, uint8_t* out, size_t len);

// ----------------------------------------------------------- big numbers
// A number is one block of 32-bit words: capacity, sign, length, digits
// (base 2^32, least significant first).
using bn_t = uint32_t;
enum : int { BN_CAP = 0, BN_SIGN = 1, BN_LEN = 2, BN_DIGITS = 3 };

bn_t* bn_new(bn_t** where, uint32_t capacity);
void bn_free(bn_t* n);
bn_t* bn_clone(const bn_t* n);
bn_t* bn_fromLong(bn_t* n, int32_t value, int mode);
int32_t bn_toLong(const bn_t* n);
bn_t* bn_fromData(int mode, const uint8_t* data, int count, bn_t** result);
int bn_toData(const bn_t* n, uint8_t* buf, int width, int mode);
char* bn_toString(const bn_t* n, int radix, char* buf);
bn_t* bn_fromString(const char* text, int radix, bn_t** result);
int bn_compare(const bn_t* a, const bn_t* b);
bn_t* bn_changeSign(int sign, const bn_t* n, bn_t** result);
bn_t* bn_add(const bn_t* a, const bn_t* b, bn_t** result);
bn_t* bn_subtract(const bn_t* a, const bn_t* b, bn_t** result);
bn_t* bn_multiply(const bn_t* a, const bn_t* b, bn_t** result);
bn_t* bn_divide(const bn_t* a, const bn_t* b, bn_t** quotient, bn_t** remainder);
int bn_bitLength(const bn_t* n);
int bn_lowestSetBit(const bn_t* n);
int bn_checkBit(const bn_t* n, int bit);
bn_t* bn_setBit(bn_t** n, int bit, int value);
bn_t* bn_shiftLeft(const bn_t* n, int bits, bn_t** result);
bn_t* bn_shiftRight(const bn_t* n, int bits, bn_t** result);
bn_t* bn_random(const bn_t* bound, Kryl_byteSource src, bn_t** result);
bn_t* bn_power(const bn_t* base, const bn_t* exponent, const bn_t* modulus, bn_t** result);
bn_t* bn_extendedEuclid(const bn_t* a, const bn_t* b, bn_t** coefficient, bn_t** gcd);
bn_t* bn_gcd(const bn_t* a, const bn_t* b, bn_t** result);
bn_t* bn_modInverse(const bn_t* a, const bn_t* modulus, bn_t** result);
int bn_isPseudoPrime(const bn_t* n, uint32_t base);
int bn_isProbablePrime(const bn_t* n, int certainty, Kryl_byteSource src);
bn_t* bn_findPrime(const bn_t* start, const bn_t* limit, int test, int safe, Kryl_byteSource src,
                   bn_t** result);

// Test hook: while a sink is set, the modular arithmetic of this thread
// reports each operation's kind ('S' squaring, 'M' multiplication, 'T' a
// table selection); null stops it.  The check of an RSA private result with
// the public exponent (public values only) is not reported.
void Kryl_traceOps(void (*sink)(char op));

// Test hook: while a sink is set, every buffer the arithmetic of this thread
// gives back (numbers, their temporaries, prepared keys) is shown to it just
// before it is freed, after it was cleared; null stops it.
void Kryl_traceReleases(void (*sink)(const void* bytes, size_t length));

// Rounds Miller-Rabin runs for a certainty (exposed for tests).
int bn_millerRabinRounds(int certainty);

// -------------------------------------------------------------------- RSA
enum : uint8_t { Kryl_RSA_FORM_CRT = 16, Kryl_RSA_FORM_PRIVATE = 17, Kryl_RSA_FORM_PUBLIC = 18 };
inline constexpr uint8_t Kryl_RSA_PUB_EXP_3[] = {0x01, 0x03};
inline constexpr uint8_t Kryl_RSA_PUB_EXP_FERMAT4[] = {0x03, 0x01, 0x00, 0x01};

uint8_t* Kryl_rsaKeyGen(int bits, int formAndTest, const uint8_t* pubExp, uint8_t* key,
                        Kryl_byteSource src);
int Kryl_rsaComputeModulus(const uint8_t* key, uint8_t* out);
uint8_t* Kryl_rsaMakePublicKey(const uint8_t* key, const uint8_t* pubExp, uint8_t* out);
// The raw RSA operation in place on `bits`/8 bytes; their count, or 0 with
// Kryl_errno set.  A result of the CRT path leaves only when the public
// exponent gives the input back (else KRYL_E_CHECK, `data` as it was).
int Kryl_rsa(const uint8_t* key, uint8_t* data);
// Test hook: while set, called on this thread with the half of each CRT
// private operation taken modulo p (big-endian bytes, changeable in place),
// so that a test can model a fault in one half; null stops it.
void Kryl_testCrtFault(void (*hook)(uint8_t* half, size_t length));
// Size in bytes of a key blob (from its header), 0 for an unknown form.
size_t Kryl_rsaBlobSize(const uint8_t* key);

// ------------------------------------------------------- Diffie-Hellman
uint8_t* Kryl_dhParams(int bits, uint8_t* buf, Kryl_byteSource src);
int Kryl_dhKey(const uint8_t* params, uint8_t* priv, uint8_t* pub, Kryl_byteSource src);
int Kryl_dh(const uint8_t* params, const uint8_t* priv, const uint8_t* otherPub, uint8_t* shared);

// --------------------------------------------------------- random sources
struct Kryl_trng_t {
    uint32_t syms[16];
    uint8_t sbuf[256];
    uint8_t accu[8];
    uint32_t bytes;
    uint32_t nsam;
};
static_assert(sizeof(Kryl_trng_t) == 336);

struct Kryl_prng_t {
    uint32_t trngMix;
    uint32_t trngTime;
    Kryl_trng_t trngState;
    uint8_t seed[32];
    uint32_t ri;
    uint32_t rt;
};
static_assert(sizeof(Kryl_prng_t) == 384);

void Kryl_trng(Kryl_trng_t* state, uint8_t* out, size_t len);
void Kryl_seedPrng(Kryl_prng_t* state, const uint8_t* seed, size_t len);
void Kryl_prng(Kryl_prng_t* state, uint8_t* out, size_t len);

// Gatherer helpers (exposed for tests).
uint32_t Kryl_log2(uint32_t x);
// Samples taken by the last refill of this thread's gatherer calls.
extern thread_local constinit uint32_t Kryl_trngLastSamples;

// Fills `out` from the kernel's random source; every generator seed passes
// through it so that clock jitter is never the only entropy.
void Kryl_kernelRandom(uint8_t* out, size_t len);

// The forks counted since the first call (a pthread_atfork child handler
// adds one), so a child's count differs from its parent's.  A generator
// state kept across a fork is the child's copy of the parent's: a caller
// notes the count a state was seeded at and seeds it anew when the count
// differs, or parent and child go on with the same bytes.
unsigned Kryl_forkGeneration();
