// DES message authentication: a shared 8-byte key and a 24-byte trailer,
// DES-CBC over the MD5 digest of the message followed by the key.
//
// The trailer's form is fixed because the managed-node manager and its
// nodes read it.  Within it: keys come from the kernel's random source, the
// checks compare in constant time, and every key schedule and decrypted
// block is wiped before it goes out of scope.  The initialisation vector is
// eight zero bytes in every program (security/README: legacy).
#include <cstdlib>
#include <cstring>

#include "msgsec/msgsec_internal.h"
#include "sec_internal.h"

namespace {

constexpr size_t KEY = SEC_DES_KEY_LENGTH, DIGEST = 16, TRAILER = SEC_DES_TRAILER_LENGTH;
static_assert(DIGEST + KEY == TRAILER);

// The chaining value every program that makes or checks trailers starts with.
constexpr uint8_t SEC_DES_IV[8] = {0, 0, 0, 0, 0, 0, 0, 0};

void wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Equal in time that does not depend on where the bytes differ.
bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

int done(const char* routine, int rc) {
    sec__trace_routine_end(routine, rc, nullptr);
    return rc;
}

bool flags_ok(uint32_t flags) {
    const uint32_t level = flags & (SEC_F_INTEGRITY | SEC_F_PRIVACY);
    return level == SEC_F_INTEGRITY || level == SEC_F_PRIVACY;
}

bool buffer_ok(const sec_buffer_desc* b) {
    return b && b->length >= 0 && (b->value || b->length == 0);
}

// 0 when `key` holds an 8-byte DES key with odd parity, else 27 (message 43).
int check_key(const sec_buffer_desc* key) {
    if (key->length != int32_t(KEY) || !key->value ||
        !sec__des_check_key_parity(static_cast<const uint8_t*>(key->value)))
        return sec__error(SEC_S_NOT_DES_KEY, 43);
    return 0;
}

// Arguments and flags (4, message 3), then the key (27, message 43).
int check_call(const char* routine, const sec_buffer_desc* key, uint32_t flags,
               const sec_buffer_desc* message, const sec_buffer_desc* trailer) {
    if (!key || !buffer_ok(message) || !trailer || !flags_ok(flags))
        return sec__error(SEC_S_ARGS_ERR, 3, routine);
    return check_key(key);
}

// An empty message and the other protection level carry no trailer.
bool authenticates(uint32_t flags, const sec_buffer_desc* message) {
    return message->length > 0 && (flags & SEC_F_INTEGRITY);
}

// Copies `n` bytes into a new buffer of the caller's and wipes them.
int hand_out(uint8_t* from, size_t n, sec_buffer_t to) {
    auto* out = static_cast<uint8_t*>(malloc(n));
    if (out) memcpy(out, from, n);
    wipe(from, n);
    if (!out) return sec__error(SEC_S_MEMORY_ERR, 5);
    to->value = out;
    to->length = int32_t(n);
    return 0;
}

// MD5 of the message.
void digest_of(const sec_buffer_desc* message, uint8_t out[DIGEST]) {
    Kryl_md5_t ctx;
    Kryl_md5Init(&ctx);
    Kryl_md5(&ctx, message->value, size_t(message->length), out);
    wipe(&ctx, sizeof ctx);
}

// DES-CBC of 24 bytes under `key` from the fixed chaining value; false when
// the schedule cannot be built.
bool des_cbc(int decrypt, const uint8_t key[KEY], const uint8_t* in, uint8_t* out) {
    uint32_t schedule[Kryl_desScheduleBytes(1) / sizeof(uint32_t)];
    bool ok = Kryl_desKey(key, 1, schedule) != nullptr;
    if (ok) {
        uint8_t iv[8];
        memcpy(iv, SEC_DES_IV, sizeof iv);
        Kryl_des(decrypt, schedule, iv, in, out, TRAILER);
        wipe(iv, sizeof iv);
    }
    wipe(schedule, sizeof schedule);
    return ok;
}

}  // namespace

void sec__des_fix_key_parity(uint8_t key[8]) { Kryl_desFixParity(key); }

int sec__des_check_key_parity(const uint8_t key[8]) {
    for (size_t i = 0; i < KEY; ++i)
        if ((__builtin_popcount(key[i]) & 1) == 0) return 0;
    return 1;
}

int sec__des_is_weak_key(const uint8_t key[8]) { return Kryl_desIsWeakKey(key) ? 1 : 0; }

int sec_generate_key(sec_buffer_t key) {
    static const char routine[] = "sec_generate_key";
    if (!key) return done(routine, sec__error(SEC_S_ARGS_ERR, 3, routine));
    uint8_t k[KEY];
    do {
        Kryl_kernelRandom(k, sizeof k);
        sec__des_fix_key_parity(k);
    } while (sec__des_is_weak_key(k));
    return done(routine, hand_out(k, sizeof k, key));
}

int sec_prepare_message(sec_buffer_t key, uint32_t flags, sec_buffer_t message,
                        sec_buffer_t trailer) {
    static const char routine[] = "sec_prepare_message";
    if (int rc = check_call(routine, key, flags, message, trailer)) return done(routine, rc);
    *trailer = {0, nullptr};
    if (!authenticates(flags, message)) return done(routine, 0);

    uint8_t block[TRAILER];
    digest_of(message, block);
    memcpy(block + DIGEST, key->value, KEY);
    uint8_t sealed[TRAILER];
    const bool ok = des_cbc(0, static_cast<const uint8_t*>(key->value), block, sealed);
    wipe(block, sizeof block);
    if (!ok) return done(routine, sec__error(SEC_S_CRYPTO_ERR, 44));
    return done(routine, hand_out(sealed, sizeof sealed, trailer));
}

int sec_process_message(sec_buffer_t key, uint32_t flags, sec_buffer_t message,
                        sec_buffer_t trailer) {
    static const char routine[] = "sec_process_message";
    if (int rc = check_call(routine, key, flags, message, trailer)) return done(routine, rc);
    if (!authenticates(flags, message)) return done(routine, 0);
    if (trailer->length != int32_t(TRAILER) || !trailer->value)
        return done(routine, sec__error(SEC_S_BUFFER_ERR, 45));

    const auto* k = static_cast<const uint8_t*>(key->value);
    uint8_t plain[TRAILER];
    if (!des_cbc(1, k, static_cast<const uint8_t*>(trailer->value), plain))
        return done(routine, sec__error(SEC_S_CRYPTO_ERR, 44));
    uint8_t digest[DIGEST];
    digest_of(message, digest);
    const bool key_matches = same_bytes(plain + DIGEST, k, KEY);
    const bool digest_matches = same_bytes(plain, digest, DIGEST);
    wipe(plain, sizeof plain);
    wipe(digest, sizeof digest);
    int rc = 0;
    if (!key_matches)
        rc = sec__error(SEC_S_DES_SIGN_ERR, 46);
    else if (!digest_matches)
        rc = sec__error(SEC_S_DES_SIGN_ERR, 47);
    return done(routine, rc);
}
