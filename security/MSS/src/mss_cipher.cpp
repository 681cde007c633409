// Encryption and decryption with typed keys: the routines behind the cipher
// modules' two entry points, their header-less block forms (also used for
// signatures) and the key schedules.  The encrypted buffer is a wire format:
// byte 1, the plain length big-endian, then the cipher text.
#include <string.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mss_internal.h"
#include "qv/coding.h"
#include "vesmora/kryl.h"

namespace {

// Encrypts and decrypts in three layers. moduleEntry checks the arguments and the key's family,
// encrypt2 or decrypt2 allocates the result and writes or checks the header, and a block routine
// runs the cipher into memory it is handed. DES and AES share one block implementation driven by a
// SymFamily table, while RSA has its own loops. The symmetric block routines read key->schedule,
// so the matching schedule routine must have filled it before they run. The five header bytes are
// the byte 1 and the four-byte plain length.
constexpr int kHeader = 5;

bool desType(uint32_t t) {
    return t == SEC_KEY_DES_CBC || t == SEC_KEY_DES_MD5 || t == SEC_KEY_3DES_MD5;
}
bool aesType(uint32_t t) { return t == SEC_KEY_AES256_MD5; }
bool rsaType(uint32_t t) { return t == SEC_KEY_RSA512_SHA || t == SEC_KEY_RSA1024_SHA; }

// Symmetric families differ only in block size and primitive.
struct SymFamily {
    int block;
    const char *encName, *decName;
    uint32_t enc[4], dec[4];    // trace ids of the block routines
    uint32_t enc2[4], dec2[4];  // trace ids of the header forms
    // The first argument picks the direction, 0 to encrypt and 1 to decrypt; schedule, chaining
    // value, input, output and byte count follow.
    void (*run)(int, const uint32_t*, uint8_t*, const uint8_t*, uint8_t*, size_t);
};

// Serves single and triple DES alike: run receives no key count, so the two differ only in the
// schedule built by mss__compute_des_schedule.
const SymFamily kDes = {8,
                        "mss__des_encrypt_message",
                        "mss__des_decrypt_message",
                        {178, 179, 180, 181},
                        {194, 195, 196, 197},
                        {288, 289, 290, 291},
                        {304, 305, 306, 307},
                        Kryl_des};
const SymFamily kAes = {16,
                        "mss__aes256_encrypt_message",
                        "mss__aes256_decrypt_message",
                        {174, 175, 176, 177},
                        {190, 191, 192, 193},
                        {284, 285, 286, 287},
                        {300, 301, 302, 303},
                        Kryl_aes};

// Does no null check, so the key's schedule must exist before a symmetric block routine is called.
const uint32_t* schedOf(sec_key_t key) {
    return static_cast<const uint32_t*>(key->schedule->value);
}

// Writes the cipher text to out->value, which the caller must have sized to in->length rounded up
// to the block size; out->length is not set here. Input that already fills whole blocks is
// encrypted straight from the caller's buffer, other input from a zero-padded copy.
int symEncrypt(const SymFamily& f, sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    mss__trace(f.enc[0], f.enc[1], {mss__tv(key), mss__tv(in), mss__tv(out)});
    // Sized for the larger AES block; DES fills only 8 bytes. The primitive takes a writable
    // chaining value, so it gets a copy and key->value stays out of its reach.
    uint8_t iv[16];
    std::memcpy(iv, key->value, size_t(f.block));  // the first chaining value comes from the key
    const size_t len = size_t(in->length);
    int rc = 0;
    if (len % size_t(f.block) == 0) {
        f.run(0, schedOf(key), iv, static_cast<const uint8_t*>(in->value),
              static_cast<uint8_t*>(out->value), len);
    } else {
        sec_buffer_desc padded{0, nullptr};
        rc = mss__pad_data(f.block, in, &padded);
        if (rc == 0) {
            f.run(0, schedOf(key), iv, static_cast<const uint8_t*>(padded.value),
                  static_cast<uint8_t*>(out->value), size_t(padded.length));
            mss__release_buffer(&padded);
        }
    }
    // These are bytes of the key, so they are wiped in a way the compiler may not optimise out.
    explicit_bzero(iv, sizeof iv);
    if (out) mss__trace(f.enc[2], f.enc[3], {uint32_t(rc)});
    return rc;
}

// Needs in->length to be a multiple of the block size, which decrypt2 checks beforehand, and room
// for as many bytes at out->value. Padding is left in the output for decrypt2 to cut. The
// primitive returns no status, so the result is always 0.
int symDecrypt(const SymFamily& f, sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    mss__trace(f.dec[0], f.dec[1], {mss__tv(key), mss__tv(in), mss__tv(out)});
    uint8_t iv[16];
    std::memcpy(iv, key->value, size_t(f.block));
    f.run(1, schedOf(key), iv, static_cast<const uint8_t*>(in->value),
          static_cast<uint8_t*>(out->value), size_t(in->length));
    explicit_bzero(iv, sizeof iv);
    mss__trace(f.dec[2], f.dec[3], {0});
    return 0;
}

// Header-form encryption shared by the three kinds of family.
int encrypt2(const char* name, const uint32_t (&ids)[4], size_t cipherLen, bool clearLenOnFail,
             int (*block)(sec_key_t, sec_buffer_t, sec_buffer_t), sec_key_t key, sec_buffer_t in,
             sec_buffer_t out) {
    mss__trace(ids[0], ids[1], {mss__tv(key), mss__tv(in), mss__tv(out)});
    const size_t total = kHeader + cipherLen;
    int rc;
    // For example, 2147483641 bytes under DES round up to 2147483648, which with the header no
    // longer fits the signed 32-bit length, although the input's own length did.
    if (total > size_t(INT32_MAX)) {
        // The padding or the RSA blocks make the encrypted form longer than
        // a buffer's length can say: refused before anything is allocated.
        out->length = 0;
        out->value = nullptr;
        rc = mss__arg_error(name, 2, reinterpret_cast<uintptr_t>(in));
    } else if (!(out->value = std::calloc(1, total))) {
        // Only DES passes true, so after a failed allocation the length is 0 for DES but the
        // intended total for AES and RSA. Callers should look at the status or the null value, not
        // at the length.
        out->length = clearLenOnFail ? 0 : int32_t(total);
        rc = mss__memory_error(name, long(total));
    } else {
        out->length = int32_t(total);
        uint8_t* p = static_cast<uint8_t*>(out->value);
        p[0] = 1;
        // Zero padding cannot be told from trailing zeros in the message, so the true length has
        // to travel in the header for decrypt2 to restore it.
        qv::put_be32(p + 1, uint32_t(in->length));
        // A view into the new allocation just past the header. It owns nothing and must not be
        // released.
        sec_buffer_desc body{int32_t(cipherLen), p + kHeader};
        rc = block(key, in, &body);
    }
    if (out) mss__trace(ids[2], ids[3], {uint32_t(rc), mss__tv(out->value)});
    return rc;
}

// Header-form decryption: `unit` is the cipher-text granule, `plainPerUnit`
// the plain bytes it yields.
int decrypt2(const char* name, const uint32_t (&ids)[4], size_t unit, size_t plainPerUnit,
             int (*block)(sec_key_t, sec_buffer_t, sec_buffer_t), sec_key_t key, sec_buffer_t in,
             sec_buffer_t out) {
    mss__trace(ids[0], ids[1], {mss__tv(key), mss__tv(in), mss__tv(out)});
    const uint8_t* p = static_cast<const uint8_t*>(in->value);
    const size_t inLen = size_t(in->length);
    int rc = 0;
    // Checked before out is touched, so a malformed buffer leaves it unchanged. At least one byte
    // must follow the header, and the cipher text must be whole units: 21 bytes pass for DES since
    // 16 is a multiple of 8, 20 bytes do not.
    if (inLen < kHeader + 1 || p[0] != 1 || (inLen - kHeader) % unit != 0) {
        rc = mss__error(SEC_S_BUFFER_ERR, MSS_MSG_BAD_CRYPT_BUFFER, name, int(inLen));
    } else {
        const size_t cipherLen = inLen - kHeader;
        const size_t plainLen = cipherLen / unit * plainPerUnit;
        const uint32_t L = qv::get_be32(p + 1);
        // Allocates the cipher length, not plainLen, so symmetric output fits with its padding and
        // RSA output leaves two spare bytes per block.
        out->value = std::calloc(1, cipherLen);
        if (!out->value) {
            rc = mss__memory_error(name, long(cipherLen));
        } else {
            out->length = int32_t(cipherLen);
            sec_buffer_desc body{int32_t(cipherLen), const_cast<uint8_t*>(p + kHeader)};
            rc = block(key, &body, out);
            if (rc == 0) {
                // L comes from the incoming buffer, so it is held against what the blocks can
                // really yield. Without this the memset and realloc below would work with a length
                // beyond the allocation.
                if (L > plainLen) {
                    mss__wipe_free(out->value, cipherLen);
                    out->value = nullptr;
                    out->length = 0;
                    rc = mss__error(SEC_S_BUFFER_ERR, MSS_MSG_BAD_CRYPT_BUFFER, name, int(inLen));
                } else if (L == 0) {
                    mss__wipe_free(out->value, cipherLen);
                    out->value = nullptr;
                    out->length = 0;
                } else {
                    // Cut to L bytes; the bytes dropped are wiped first.
                    uint8_t* v = static_cast<uint8_t*>(out->value);
                    // The wipe must precede realloc, which may move the data and release the old
                    // block with its contents. With 16 decrypted bytes and L of 10, the last 6 are
                    // cleared.
                    std::memset(v + L, 0, cipherLen - L);
                    void* shrunk = std::realloc(v, L);
                    // If shrinking fails the old block remains valid, so it is kept and only the
                    // length is reduced.
                    if (shrunk) out->value = shrunk;
                    out->length = int32_t(L);
                }
            }
        }
    }
    mss__trace(ids[2], ids[3], {uint32_t(rc)});
    return rc;
}

// Common front of the six module routines. The argument check has to come before owns, which reads
// key->type, and both before body, which uses key and buffers unchecked. The first failure decides
// the status and skips the rest.
int moduleEntry(const char* name, bool (*owns)(uint32_t), const uint32_t (&ids)[4],
                int (*body)(sec_key_t, sec_buffer_t, sec_buffer_t), sec_key_t key, sec_buffer_t in,
                sec_buffer_t out) {
    mss__trace(ids[0], ids[1], {mss__tv(key), mss__tv(in), mss__tv(out)});
    int rc = mss__check_args(name, key, in, out);
    if (rc == 0 && !owns(key->type)) rc = mss__error(SEC_S_ARGS_ERR, MSS_MSG_BAD_KEY, key->type);
    if (rc == 0) rc = body(key, in, out);
    if (out) mss__trace(ids[2], ids[3], {uint32_t(rc)});
    return rc;
}

// Rounds up to a multiple of b: 10 with b of 8 gives 17 / 8 * 8 = 16, and 16 stays 16.
size_t roundUp(size_t n, size_t b) { return (n + b - 1) / b * b; }

// Attaches the schedule only after expansion succeeded, so a failure leaves key->schedule as it
// was. On success descriptor and memory both belong to the key. The half-built schedule is wiped
// before it is freed because it derives from the key.
int buildSchedule(sec_key_t key, const char* name, size_t bytes, bool (*expand)(sec_key_t, void*)) {
    auto* desc = static_cast<sec_buffer_desc*>(std::calloc(1, sizeof(sec_buffer_desc)));
    if (!desc) return mss__memory_error(name, 8);
    void* mem = std::calloc(1, bytes);
    if (!mem) {
        std::free(desc);
        return mss__memory_error(name, long(bytes));
    }
    if (!expand(key, mem)) {
        mss__wipe_free(mem, bytes);
        std::free(desc);
        return mss__error(MSS_S_CIPHER_ERR, MSS_MSG_SCHEDULE_FAILED, key->type, key->length);
    }
    desc->length = int32_t(bytes);
    desc->value = mem;
    key->schedule = desc;
    return 0;
}

}  // namespace

// The number given to mss__arg_error is the argument's position. The null test on key must stay
// ahead of mss__key_valid and key->type. Only out itself is tested, not its contents, since the
// header forms fill those in.
int mss__check_args(const char* routine, sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    if (!key) return mss__arg_error(routine, 1, 0);
    if (!in || in->length <= 0 || !in->value)
        return mss__arg_error(routine, 2, reinterpret_cast<uintptr_t>(in));
    if (!out) return mss__arg_error(routine, 3, 0);
    if (!mss__key_valid(key)) return mss__error(SEC_S_ARGS_ERR, MSS_MSG_BAD_KEY, key->type);
    return 0;
}

// Returns a new zero-filled allocation that the caller must release; on failure out is empty and
// nothing needs releasing. The input's length must be positive.
int mss__pad_data(int block, sec_buffer_t in, sec_buffer_t out) {
    const size_t size = roundUp(size_t(in->length), size_t(block));
    out->value = std::calloc(1, size);
    if (!out->value) {
        out->length = 0;
        return mss__memory_error("mss__pad_data", long(size));
    }
    std::memcpy(out->value, in->value, size_t(in->length));
    out->length = int32_t(size);
    return 0;
}

int mss__des_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    return symEncrypt(kDes, key, in, out);
}
int mss__des_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    return symDecrypt(kDes, key, in, out);
}
int mss__aes256_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    return symEncrypt(kAes, key, in, out);
}
int mss__aes256_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    return symDecrypt(kAes, key, in, out);
}

// Splits the input into chunks of k - 2 bytes, each filling one k-byte block laid out as a zero
// byte, the data, then 0xff. With k of 64, 100 bytes make two blocks carrying 62 and 38 bytes, 128
// bytes of output. out->value must already have room for all blocks; out->length is set here.
int mss__rsa_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    mss__trace(186, 187, {mss__tv(key), mss__tv(in), mss__tv(out)});
    const size_t k = size_t(mss__rsa_modulus_bytes(key)), chunk = k - 2;
    const size_t len = size_t(in->length), blocks = (len + chunk - 1) / chunk;
    out->length = int32_t(blocks * k);
    uint8_t* o = static_cast<uint8_t*>(out->value);
    std::memset(o, 0, blocks * k);
    const uint8_t* src = static_cast<const uint8_t*>(in->value);
    int rc = 0;
    for (size_t b = 0; b < blocks && rc == 0; ++b) {
        uint8_t* blk = o + b * k;
        // The last chunk may be short; the bytes between its data and the closing 0xff stay zero
        // from the memset above.
        const size_t n = b + 1 < blocks ? chunk : len - b * chunk;
        std::memcpy(blk + 1, src + b * chunk, n);
        blk[k - 1] = 0xff;
        // Transforms the block in place and returns k on success. The decrypt routine makes the
        // same call, so the direction depends solely on the key material passed.
        if (Kryl_rsa(static_cast<const uint8_t*>(key->value), blk) != int(k))
            rc = mss__error(MSS_S_CIPHER_ERR, MSS_MSG_CIPHER_FAILED, key->type, key->length);
    }
    if (out) mss__trace(188, 189, {uint32_t(rc)});
    return rc;
}

// Strips the first and last byte of each decrypted block and joins the k - 2 bytes between them,
// including any zero fill of the last block, which decrypt2 cuts by the header length. A remainder
// shorter than k would be ignored.
int mss__rsa_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    mss__trace(202, 203, {mss__tv(key), mss__tv(in), mss__tv(out)});
    const size_t k = size_t(mss__rsa_modulus_bytes(key));
    const size_t blocks = size_t(in->length) / k;
    int rc = 0;
    // Kryl_rsa works in place, so each block is copied here to keep the caller's input intact. The
    // buffer ends up holding plain text and is therefore wiped when freed.
    auto* work = static_cast<uint8_t*>(std::malloc(k));
    if (!work) {
        rc = mss__memory_error("mss__rsa_decrypt_message", long(k));
    } else {
        const uint8_t* src = static_cast<const uint8_t*>(in->value);
        uint8_t* o = static_cast<uint8_t*>(out->value);
        for (size_t b = 0; b < blocks && rc == 0; ++b) {
            std::memset(work, 0, k);
            std::memcpy(work, src + b * k, k);
            if (Kryl_rsa(static_cast<const uint8_t*>(key->value), work) != int(k))
                rc = mss__error(MSS_S_CIPHER_ERR, MSS_MSG_CIPHER_FAILED, key->type, key->length);
            else
                std::memcpy(o + b * (k - 2), work + 1, k - 2);
        }
        mss__wipe_free(work, k);
    }
    mss__trace(204, 205, {uint32_t(rc)});
    return rc;
}

int mss__des_encrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    return encrypt2("mss__des_encrypt_message", kDes.enc2, roundUp(size_t(in->length), 8), true,
                    mss__des_encrypt_message, key, in, out);
}
int mss__aes256_encrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    return encrypt2("mss__aes256_encrypt_message", kAes.enc2, roundUp(size_t(in->length), 16),
                    false, mss__aes256_encrypt_message, key, in, out);
}
int mss__rsa_encrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    static constexpr uint32_t ids[4] = {296, 297, 298, 299};
    const size_t k = size_t(mss__rsa_modulus_bytes(key));
    // The same rounding up as in mss__rsa_encrypt_message, (length + chunk - 1) / chunk with chunk
    // = k - 2. The two must agree, or that routine would write past the space allocated from this
    // count.
    const size_t blocks = (size_t(in->length) + k - 3) / (k - 2);
    return encrypt2("mss__rsa_encrypt_message", ids, blocks * k, false, mss__rsa_encrypt_message,
                    key, in, out);
}
int mss__des_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    return decrypt2("mss__des_decrypt_message", kDes.dec2, 8, 8, mss__des_decrypt_message, key, in,
                    out);
}
int mss__aes256_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    return decrypt2("mss__aes256_decrypt_message", kAes.dec2, 16, 16, mss__aes256_decrypt_message,
                    key, in, out);
}
int mss__rsa_decrypt_message2(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    static constexpr uint32_t ids[4] = {312, 313, 314, 315};
    const size_t k = size_t(mss__rsa_modulus_bytes(key));
    return decrypt2("mss__rsa_decrypt_message", ids, k, k - 2, mss__rsa_decrypt_message, key, in,
                    out);
}

int mss_des_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    static constexpr uint32_t ids[4] = {251, 252, 254, 255};
    return moduleEntry("mss_des_encrypt_message", desType, ids, mss__des_encrypt_message2, key, in,
                       out);
}
int mss_des_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    static constexpr uint32_t ids[4] = {270, 271, 273, 274};
    return moduleEntry("mss_des_decrypt_message", desType, ids, mss__des_decrypt_message2, key, in,
                       out);
}
int mss_aes256_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    static constexpr uint32_t ids[4] = {246, 247, 249, 250};
    return moduleEntry("mss_aes256_encrypt_message", aesType, ids, mss__aes256_encrypt_message2,
                       key, in, out);
}
int mss_aes256_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    static constexpr uint32_t ids[4] = {265, 266, 268, 269};
    return moduleEntry("mss_aes256_decrypt_message", aesType, ids, mss__aes256_decrypt_message2,
                       key, in, out);
}
int mss_rsa_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    static constexpr uint32_t ids[4] = {260, 261, 263, 264};
    return moduleEntry("mss_rsa_encrypt_message", rsaType, ids, mss__rsa_encrypt_message2, key, in,
                       out);
}
int mss_rsa_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    static constexpr uint32_t ids[4] = {279, 280, 282, 283};
    return moduleEntry("mss_rsa_decrypt_message", rsaType, ids, mss__rsa_decrypt_message2, key, in,
                       out);
}

// One DES key is 8 bytes, so a 24-byte value gives three keys. The same count sizes the memory and
// drives the expansion, which keeps the two in step.
int mss__compute_des_schedule(sec_key_t key) {
    const int nkeys = key->length / 8;
    return buildSchedule(
        key, "mss__compute_des_schedule", Kryl_desScheduleBytes(nkeys), [](sec_key_t k, void* mem) {
            return Kryl_desKey(static_cast<const uint8_t*>(k->value), k->length / 8,
                               static_cast<uint32_t*>(mem)) != nullptr;
        });
}

// The size is fixed for a 32-byte key and 16-byte block, so expansion first insists on that key
// length; any other ends in MSS_S_CIPHER_ERR.
int mss__compute_aes256_schedule(sec_key_t key) {
    return buildSchedule(key, "mss__compute_aes256_schedule", Kryl_aesScheduleBytes(32, 16),
                         [](sec_key_t k, void* mem) {
                             return k->length == 32 &&
                                    Kryl_aesKey(static_cast<const uint8_t*>(k->value), 32,
                                                static_cast<uint32_t*>(mem), 16) != nullptr;
                         });
}

// RSA needs no schedule, since its block routines hand key->value directly to Kryl_rsa;
// key->schedule is left untouched.
int mss__compute_rsa_schedule(sec_key_t) { return 0; }
