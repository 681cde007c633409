// Signing and verification of messages given as one buffer or as pieces
// whose concatenation is the message.
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mss_internal.h"
#include "nodeutil/cu_error.h"
#include "vesmora/kryl.h"

namespace {

// A digest over pieces: whole 64-byte blocks straight from the pieces, the
// rest through a carry block.
template <typename Ctx, void (*Compress)(Ctx*, const uint8_t*, size_t),
          void (*Final)(Ctx*, const uint8_t*, size_t, uint8_t*)>
void digestPieces(Ctx* ctx, int count, sec_buffer_t pieces, uint8_t* out) {
    // Between pieces the carry holds 0 to 63 bytes, counted by have. With pieces of 50 and 100
    // bytes, the second gives 14 to fill the carry, then one whole block directly, and leaves 22
    // bytes in the carry.
    uint8_t carry[64];
    size_t have = 0;
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(pieces[i].value);
        // A zero or negative length makes the piece empty, and its pointer is then never read.
        // Converting a negative length straight to size_t would give a huge count.
        size_t n = pieces[i].length > 0 ? size_t(pieces[i].length) : 0;
        if (have) {
            const size_t take = std::min(n, 64 - have);
            if (take) std::memcpy(carry + have, p, take);
            have += take;
            p += take;
            n -= take;
            if (have == 64) {
                Compress(ctx, carry, 1);
                // The loop keeps the block count because Final is told only the tail length, while
                // the padding of MD5 and SHA needs the length of the whole message.
                ++ctx->blocks;
                have = 0;
            }
        }
        // Bytes can remain here only if the carry is empty: either it was empty before, or it was
        // filled to 64 and reset. That is why the tail below may be copied to the start of the
        // carry.
        if (n >= 64) {
            Compress(ctx, p, n / 64);
            ctx->blocks += uint32_t(n / 64);
            p += n / 64 * 64;
            n %= 64;
        }
        if (n) {
            std::memcpy(carry, p, n);
            have = n;
        }
    }
    Final(ctx, carry, have, out);
    // The carry may hold message bytes. A plain memset before return could be dropped as a dead
    // store; explicit_bzero is not.
    explicit_bzero(carry, sizeof carry);
}

// With a null ctx a fresh local one is set up. A ctx from the caller is continued as it stands, so
// it must be initialised and at a block boundary, as there is no way to pass in leftover bytes.
// Writes 16 bytes to out.
void mss__md5_v(Kryl_md5_t* ctx, int count, sec_buffer_t pieces, uint8_t* out) {
    if (!out) return;
    Kryl_md5_t local;
    if (!ctx) ctx = Kryl_md5Init(&local);
    digestPieces<Kryl_md5_t, md5Internal, Kryl_md5Final>(ctx, count, pieces, out);
}

void mss__sha_v(Kryl_sha_t* ctx, int count, sec_buffer_t pieces, uint8_t* out) {
    if (!out) return;
    Kryl_sha_t local;
    if (!ctx) ctx = Kryl_shaInit(&local);
    digestPieces<Kryl_sha_t, shaInternal, Kryl_shaFinal>(ctx, count, pieces, out);
}

// Allocates the digest buffer and overwrites whatever digest->value held, so callers pass an empty
// descriptor and free the result with mss__release_buffer. After a failed allocation the
// descriptor is empty and releasing it does nothing.
int mss__generate_md5_digest_v(int count, sec_buffer_t pieces, sec_buffer_t digest) {
    mss__trace(124, 125, {uint32_t(count), mss__tv(pieces), mss__tv(digest)});
    int rc = 0;
    digest->value = std::malloc(16);
    if (!digest->value) {
        digest->length = 0;
        rc = mss__memory_error("mss__generate_md5_digest", 16);
    } else {
        digest->length = 16;
        mss__md5_v(nullptr, count, pieces, static_cast<uint8_t*>(digest->value));
    }
    mss__trace(127, 128, {uint32_t(rc)});
    return rc;
}

int mss__generate_sha_digest_v(int count, sec_buffer_t pieces, sec_buffer_t digest) {
    mss__trace(159, 160, {uint32_t(count), mss__tv(pieces), mss__tv(digest)});
    int rc = 0;
    digest->value = std::malloc(20);
    if (!digest->value) {
        digest->length = 0;
        rc = mss__memory_error("mss__generate_sha_digest", 20);
    } else {
        digest->length = 20;
        mss__sha_v(nullptr, count, pieces, static_cast<uint8_t*>(digest->value));
    }
    mss__trace(162, 163, {uint32_t(rc)});
    return rc;
}

// The CBC-MAC with zero padding; the last cipher block lands in `mac`.
void desCbcMac(sec_key_t key, int count, sec_buffer_t pieces, uint8_t mac[8]) {
    const auto* sched = static_cast<const uint32_t*>(key->schedule->value);
    uint8_t iv[8], carry[8];
    // The chain starts from the key's own 8 bytes. Signer and verifier both come through here, so
    // a change to the start value would make existing signatures fail.
    std::memcpy(iv, key->value, 8);
    std::memset(mac, 0, 8);
    size_t have = 0;
    bool any = false;
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(pieces[i].value);
        size_t n = pieces[i].length > 0 ? size_t(pieces[i].length) : 0;
        if (have) {
            const size_t take = std::min(n, 8 - have);
            if (take) std::memcpy(carry + have, p, take);
            have += take;
            p += take;
            n -= take;
            if (have == 8) {
                // No output buffer is given; the chaining value is kept in iv from call to call,
                // and after the last call it is the MAC.
                Kryl_des(0, sched, iv, carry, nullptr, 8);
                any = true;
                have = 0;
            }
        }
        if (n >= 8) {
            Kryl_des(0, sched, iv, p, nullptr, n / 8 * 8);
            any = true;
            p += n / 8 * 8;
            n %= 8;
        }
        if (n) {
            std::memcpy(carry, p, n);
            have = n;
        }
    }
    if (have) {
        // A last part of 5 bytes gets 3 zero bytes, so that the cipher again sees a full block.
        std::memset(carry + have, 0, 8 - have);
        Kryl_des(0, sched, iv, carry, nullptr, 8);
        any = true;
    }
    // If no block was encrypted, iv is still a copy of the key, and copying it would give the key
    // away as the signature. The zeros set at the start stay in that case.
    if (any) std::memcpy(mac, iv, 8);
    explicit_bzero(iv, sizeof iv);
    explicit_bzero(carry, sizeof carry);
}

bool sameBytes(const void* a, const void* b, size_t n) {
    // Compared without an early exit, so timing tells nothing of where they differ.
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    uint8_t d = 0;
    // A differing bit, once set in d, stays set: 0x41 against 0x43 leaves 0x02 whatever follows.
    // The result is zero only if all n bytes match.
    for (size_t i = 0; i < n; ++i) d |= uint8_t(x[i] ^ y[i]);
    return d == 0;
}

int badSignature(sec_buffer_t sig) {
    return mss__error(SEC_S_SIGN_ERR, MSS_MSG_BAD_SIGNATURE, sig->length, mss__tv(sig->value));
}
// Has the same status code as badSignature; only the message differs. Callers can't tell a
// malformed signature from a wrong one by the code.
int mismatch() { return mss__error(SEC_S_SIGN_ERR, MSS_MSG_SIGNATURE_MISMATCH); }

// Holds what differs between the two ciphers, so that one sign and one verify routine serve both.
// In each group of four trace ids the first two mark entry and the last two exit.
struct SymDigest {
    int block;
    uint32_t sign[4], verify[4];
    const char* verifyName;
    int (*encrypt)(sec_key_t, sec_buffer_t, sec_buffer_t);
    int (*decrypt)(sec_key_t, sec_buffer_t, sec_buffer_t);
};
const SymDigest kDesMd5 = {8,
                           {129, 130, 132, 133},
                           {134, 135, 137, 138},
                           "mss__verify_des_md5",
                           mss__des_encrypt_message,
                           mss__des_decrypt_message};
const SymDigest kAesMd5 = {16,
                           {139, 140, 142, 143},
                           {144, 145, 147, 148},
                           "mss__verify_aes256_md5",
                           mss__aes256_encrypt_message,
                           mss__aes256_decrypt_message};

int signSymDigest(const SymDigest& f, sec_key_t key, int count, sec_buffer_t pieces,
                  sec_buffer_t sig) {
    mss__trace(f.sign[0], f.sign[1],
               {mss__tv(key), uint32_t(count), mss__tv(pieces), mss__tv(sig)});
    sec_buffer_desc digest{0, nullptr};
    int rc = mss__generate_md5_digest_v(count, pieces, &digest);
    if (rc == 0) {
        // The cipher works on a local descriptor over the caller's 16 bytes, so changes it makes
        // to the descriptor don't reach sig. The room must be there already.
        sec_buffer_desc out{16, sig->value};
        rc = f.encrypt(key, &digest, &out);
        sig->length = 16;
    }
    mss__release_buffer(&digest);
    mss__trace(f.sign[2], f.sign[3], {uint32_t(rc)});
    return rc;
}

int verifySymDigest(const SymDigest& f, sec_key_t key, int count, sec_buffer_t pieces,
                    sec_buffer_t sig) {
    mss__trace(f.verify[0], f.verify[1],
               {mss__tv(key), uint32_t(count), mss__tv(pieces), mss__tv(sig)});
    int rc = 0;
    sec_buffer_desc digest{0, nullptr}, plain{0, nullptr};
    // For a block of 8, a length of 20 is reported as a malformed signature, while 24 passes this
    // test and is turned down below as a mismatch. verify has already refused lengths of 0 and
    // less.
    if (sig->length % f.block != 0) {
        rc = badSignature(sig);
    } else if ((rc = mss__generate_md5_digest_v(count, pieces, &digest)) != 0) {
    } else if (sig->length != 16) {
        // Exactly one encrypted digest; trailing bytes would go unchecked.
        rc = mismatch();
    } else if (!(plain.value = std::malloc(size_t(sig->length)))) {
        rc = mss__memory_error(f.verifyName, sig->length);
    } else {
        plain.length = sig->length;
        rc = f.decrypt(key, sig, &plain);
        if (rc == 0 && !sameBytes(plain.value, digest.value, 16)) rc = mismatch();
    }
    // Both descriptors started empty, so these releases are right on every path, including those
    // that never allocated.
    mss__release_buffer(&digest);
    mss__release_buffer(&plain);
    mss__trace(f.verify[2], f.verify[3], {uint32_t(rc)});
    return rc;
}

// Whether a k-byte big-endian value lies below the key's modulus (bytes 3
// to 3 + k of both RSA forms); public values, so the time may vary.
bool belowModulus(const sec_key_desc* key, const uint8_t* value, size_t k) {
    // The modulus follows a three-byte head: the form byte and the 16-bit modulus size that
    // mss__key_valid checks.
    const uint8_t* n = static_cast<const uint8_t*>(key->value) + 3;
    for (size_t i = 0; i < k; ++i)
        if (value[i] != n[i]) return value[i] < n[i];
    // Equal values end here and count as not below, since the modulus itself would reduce to 0.
    return false;
}

bool emptyBuffer(sec_buffer_t b) { return b->length <= 0 || !b->value; }

// Shared checks of the sign forms that write into caller memory.
int signIntoCaller(const char* name, sec_key_t key, int count, sec_buffer_t pieces, void* mem,
                   int* length, bool checkMessage) {
    if (!mss__key_valid(key)) return mss__error(MSS_S_KEY_TYPE_ERR, MSS_MSG_BAD_KEY, key->type);
    const int need = mss__get_signature_length(key);
    // A null mem asks for the size: the length is stored, yet the return is still an error code.
    // This comes before the message check, so the size can be asked for with an empty message,
    // though not with an invalid key.
    if (!mem) {
        *length = need;
        return mss__error(SEC_S_MEMORY_ERR, MSS_MSG_SIGNATURE_ROOM, need);
    }
    if (checkMessage && emptyBuffer(pieces))
        return mss__arg_error(name, 2, reinterpret_cast<uintptr_t>(pieces));
    if (*length < need) {
        *length = need;
        return mss__error(SEC_S_MEMORY_ERR, MSS_MSG_SIGNATURE_ROOM, need);
    }
    *length = need;
    sec_buffer_desc sig{need, mem};
    const int rc =
        mss__state.s_algos[mss__signature_slot(key->type)].sign_message(key, count, pieces, &sig);
    // On a memory error no signature was made and the length says so. Other errors leave it at the
    // needed size, so the caller must go by the return code.
    if (rc == SEC_S_MEMORY_ERR) *length = 0;
    return rc;
}

// Shared body of the allocating sign forms.
int signAllocating(const char* name, sec_key_t key, int count, sec_buffer_t pieces,
                   sec_buffer_t sig) {
    // The old contents are dropped without being freed, so the caller must have released them.
    // Clearing first means that the early error returns leave an empty descriptor.
    sig->length = 0;
    sig->value = nullptr;
    if (!mss__key_valid(key)) return mss__error(MSS_S_KEY_TYPE_ERR, MSS_MSG_BAD_KEY, key->type);
    const int need = mss__get_signature_length(key);
    void* mem = std::calloc(1, size_t(need));
    if (!mem) return mss__memory_error(name, need);
    sig->length = need;
    sig->value = mem;
    const int rc =
        mss__state.s_algos[mss__signature_slot(key->type)].sign_message(key, count, pieces, sig);
    // mss__release_buffer skips a descriptor of length 0, so a sign method must not clear
    // sig->length on failure or the memory would leak. On success the buffer belongs to the
    // caller.
    if (rc != 0) mss__release_buffer(sig);
    return rc;
}

int verify(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig) {
    // The key check must come before the table lookup, and it also guarantees the schedule or the
    // RSA blob size that the methods use unchecked.
    if (!mss__key_valid(key)) return mss__error(MSS_S_KEY_TYPE_ERR, MSS_MSG_BAD_KEY, key->type);
    if (sig->length <= 0 || !sig->value) return badSignature(sig);
    return mss__state.s_algos[mss__signature_slot(key->type)].verify_message(key, count, pieces,
                                                                             sig);
}

}  // namespace

int mss__get_signature_length(const sec_key_desc* key) {
    switch (key->type) {
        case SEC_KEY_DES_CBC:
            return 8;
        case SEC_KEY_DES_MD5:
        case SEC_KEY_3DES_MD5:
        case SEC_KEY_AES256_MD5:
            return 16;
        case SEC_KEY_RSA512_SHA:
        case SEC_KEY_RSA1024_SHA: {
            const int k = mss__rsa_modulus_bytes(key);
            // Rounds up to whole RSA blocks, each with k - 2 bytes of digest between the leading 0
            // and the final 0xFF. For k = 64 this is 81 / 62 = 1 block, so 64 bytes; for k = 128
            // it is 145 / 126 = 1, so 128.
            return k * ((20 + (k - 2) - 1) / (k - 2));
        }
        default:
            return 0;
    }
}

int mss__sign_des_cbc_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig) {
    desCbcMac(key, count, pieces, static_cast<uint8_t*>(sig->value));
    return 0;
}

int mss__verify_des_cbc_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig) {
    auto* mac = static_cast<uint8_t*>(std::calloc(1, 8));
    if (!mac) return mss__memory_error("mss__sign_des_cbc", 8);
    desCbcMac(key, count, pieces, mac);
    // The length is tested first, so a shorter signature is never read past its end.
    const bool ok = sig->length == 8 && sameBytes(mac, sig->value, 8);
    // The computed MAC is a valid signature for this message, so it is wiped before the memory
    // goes back, also after a mismatch.
    mss__wipe_free(mac, 8);
    return ok ? 0 : mismatch();
}

int mss__sign_des_md5_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig) {
    return signSymDigest(kDesMd5, key, count, pieces, sig);
}
int mss__verify_des_md5_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig) {
    return verifySymDigest(kDesMd5, key, count, pieces, sig);
}
int mss__sign_aes256_md5_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig) {
    return signSymDigest(kAesMd5, key, count, pieces, sig);
}
int mss__verify_aes256_md5_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig) {
    return verifySymDigest(kAesMd5, key, count, pieces, sig);
}

int mss__sign_rsa_sha_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig) {
    mss__trace(149, 150, {mss__tv(key), uint32_t(count), mss__tv(pieces), mss__tv(sig)});
    sec_buffer_desc digest{0, nullptr};
    int rc = mss__generate_sha_digest_v(count, pieces, &digest);
    if (rc == 0) rc = mss__rsa_encrypt_message(key, &digest, sig);
    mss__release_buffer(&digest);
    mss__trace(152, 153, {uint32_t(rc)});
    return rc;
}

// The whole decoded block is checked: 0, the digest, zeros, 0xFF.  Checking
// only the digest bytes would let anyone forge signatures for exponent 3 by
// taking a cube root.
int mss__verify_rsa_sha_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t sig) {
    mss__trace(154, 155, {mss__tv(key), uint32_t(count), mss__tv(pieces), mss__tv(sig)});
    const size_t k = size_t(mss__rsa_modulus_bytes(key));
    int rc = 0;
    sec_buffer_desc digest{0, nullptr};
    uint8_t* block = nullptr;
    if (size_t(sig->length) % k != 0) {
        rc = badSignature(sig);
    } else if ((rc = mss__generate_sha_digest_v(count, pieces, &digest)) != 0) {
    } else if (size_t(sig->length) != k) {
        rc = mismatch();
    } else if (!belowModulus(key, static_cast<const uint8_t*>(sig->value), k)) {
        // The operation reduces its input first, so s + n would verify as s:
        // a second signature for the message that nobody signed.
        rc = badSignature(sig);
    } else if (!(block = static_cast<uint8_t*>(std::malloc(k)))) {
        rc = mss__memory_error("mss__verify_rsa_sha", sig->length);
    } else {
        // Kryl_rsa works in place, so it gets a copy and the caller's signature stays unchanged.
        std::memcpy(block, sig->value, k);
        if (Kryl_rsa(static_cast<const uint8_t*>(key->value), block) != int(k)) {
            rc = mss__error(MSS_S_CIPHER_ERR, MSS_MSG_CIPHER_FAILED, key->type, key->length);
        } else {
            // Valid keys give k = 64 or 128, which fits. For k = 64, byte 0 is 0, bytes 1 to 20
            // are the digest, 21 to 62 are zero and 63 is 0xFF.
            uint8_t expect[256] = {};
            std::memcpy(expect + 1, digest.value, 20);
            expect[k - 1] = 0xff;
            if (!sameBytes(block, expect, k)) rc = mismatch();
        }
    }
    mss__wipe_free(block, k);
    mss__release_buffer(&digest);
    mss__trace(157, 158, {uint32_t(rc)});
    return rc;
}

// ------------------------------------------------------------ exported

int sec_sign_message(sec_key_t key, sec_buffer_t message, sec_buffer_t signature) {
    // Initialisation precedes any use of mss__state, and the old error is cleared before the
    // checks, so that one set by them survives the call.
    mss__init();
    cu_set_no_error_1();
    mss__trace(84, 85, {mss__tv(key), mss__tv(message), mss__tv(signature)});
    int rc;
    if (!message)
        rc = mss__arg_error("sec_sign_message", 2, 0);
    else if (!key)
        rc = mss__arg_error("sec_sign_message", 1, 0);
    else if (emptyBuffer(message))
        rc = mss__arg_error("sec_sign_message", 2, reinterpret_cast<uintptr_t>(message));
    else if (!signature)
        rc = mss__arg_error("sec_sign_message", 3, 0);
    else
        rc = signAllocating("sec_sign_message", key, 1, message, signature);
    mss__trace(90, 91, {uint32_t(rc)});
    return rc;
}

int sec_sign_message_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t signature) {
    mss__init();
    cu_set_no_error_1();
    mss__trace(87, 88, {mss__tv(key), uint32_t(count), mss__tv(pieces), mss__tv(signature)});
    int rc;
    // Only the array is checked, not its pieces. Empty pieces are allowed, but one with a positive
    // length must have a valid pointer.
    if (count < 1)
        rc = mss__arg_error("sec_sign_message_v", 2, uint32_t(count));
    else if (!pieces)
        rc = mss__arg_error("sec_sign_message_v", 3, 0);
    else if (!key)
        rc = mss__arg_error("sec_sign_message_v", 1, 0);
    else if (!signature)
        rc = mss__arg_error("sec_sign_message_v", 4, 0);
    else
        rc = signAllocating("sec_sign_message_v", key, count, pieces, signature);
    mss__trace(92, 93, {uint32_t(rc)});
    return rc;
}

// A null signature is not an argument error here but a request for the size, while length must
// always be given.
int sec_sign_message2(sec_key_t key, sec_buffer_t message, void* signature, int* length) {
    mss__init();
    cu_set_no_error_1();
    mss__trace(94, 95, {mss__tv(key), mss__tv(message), mss__tv(signature), mss__tv(length)});
    int rc;
    if (!message)
        rc = mss__arg_error("sec_sign_message2", 2, 0);
    else if (!key)
        rc = mss__arg_error("sec_sign_message2", 1, 0);
    else if (!length)
        rc = mss__arg_error("sec_sign_message2", 4, 0);
    else
        rc = signIntoCaller("sec_sign_message2", key, 1, message, signature, length, true);
    mss__trace(100, 101, {uint32_t(rc)});
    return rc;
}

int sec_sign_message2_v(sec_key_t key, int count, sec_buffer_t pieces, void* signature,
                        int* length) {
    mss__init();
    cu_set_no_error_1();
    mss__trace(
        97, 98,
        {mss__tv(key), uint32_t(count), mss__tv(pieces), mss__tv(signature), mss__tv(length)});
    int rc;
    if (count < 1)
        rc = mss__arg_error("sec_sign_message2_v", 2, uint32_t(count));
    else if (!pieces)
        rc = mss__arg_error("sec_sign_message2_v", 3, 0);
    else if (!key)
        rc = mss__arg_error("sec_sign_message2_v", 1, 0);
    else if (!length)
        rc = mss__arg_error("sec_sign_message2_v", 5, 0);
    else
        rc = signIntoCaller("sec_sign_message2_v", key, count, pieces, signature, length, false);
    mss__trace(102, 103, {uint32_t(rc)});
    return rc;
}

// A null signature descriptor is an argument error, but one that is empty gets past these checks
// and is reported by verify as a signature error.
int sec_verify_message(sec_key_t key, sec_buffer_t message, sec_buffer_t signature) {
    mss__init();
    cu_set_no_error_1();
    mss__trace(104, 105, {mss__tv(key), mss__tv(message), mss__tv(signature)});
    int rc;
    if (!message)
        rc = mss__arg_error("sec_verify_message", 2, 0);
    else if (!key)
        rc = mss__arg_error("sec_verify_message", 1, 0);
    else if (emptyBuffer(message))
        rc = mss__arg_error("sec_verify_message", 2, reinterpret_cast<uintptr_t>(message));
    else if (!signature)
        rc = mss__arg_error("sec_verify_message", 3, 0);
    else
        rc = verify(key, 1, message, signature);
    mss__trace(110, 111, {uint32_t(rc)});
    return rc;
}

// How the message is cut doesn't matter: a signature made over one buffer verifies over pieces
// that join to the same bytes.
int sec_verify_message_v(sec_key_t key, int count, sec_buffer_t pieces, sec_buffer_t signature) {
    mss__init();
    cu_set_no_error_1();
    mss__trace(107, 109, {mss__tv(key), uint32_t(count), mss__tv(pieces), mss__tv(signature)});
    int rc;
    if (count < 1)
        rc = mss__arg_error("sec_verify_message_v", 2, uint32_t(count));
    else if (!pieces)
        rc = mss__arg_error("sec_verify_message_v", 3, 0);
    else if (!key)
        rc = mss__arg_error("sec_verify_message_v", 1, 0);
    else if (!signature)
        rc = mss__arg_error("sec_verify_message_v", 4, 0);
    else
        rc = verify(key, count, pieces, signature);
    mss__trace(112, 113, {uint32_t(rc)});
    return rc;
}
