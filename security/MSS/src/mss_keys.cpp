// Key type and key validity rules, shared by the library and its modules.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "mss_internal.h"

namespace {
template <size_t N>
bool in(const uint32_t (&table)[N], uint32_t type) {
    return std::find(std::begin(table), std::end(table), type) != std::end(table);
}
}  // namespace

bool mss__key_type_valid(uint32_t type) { return in(mss__key_types, type); }
bool mss__sym_key_type_valid(uint32_t type) { return in(mss__sym_key_types, type); }
bool mss__asym_key_type_valid(uint32_t type) { return in(mss__asym_key_types, type); }

bool mss__key_valid2(const sec_key_desc* key) {
    if (!key) return false;
    switch (key->type) {
        case SEC_KEY_DES_CBC:
        case SEC_KEY_DES_MD5:
            return key->length == 8;
        case SEC_KEY_3DES_MD5:
            return key->length == 24;
        case SEC_KEY_AES256_MD5:
            return key->length == 32;
        case SEC_KEY_RSA512_SHA:
            return key->length == 131 || key->length == 69;
        case SEC_KEY_RSA1024_SHA:
            return key->length == 259 || key->length == 133;
        default:
            return false;
    }
}

bool mss__key_valid(const sec_key_desc* key) {
    if (!mss__key_valid2(key) || !key->value) return false;
    if (mss__sym_key_type_valid(key->type)) return key->schedule != nullptr;
    // An RSA blob must say what its length says: a private key of form 17 or
    // a public key of form 18 with the modulus size of its type, whose
    // one-byte exponent is odd and above 1.  An exponent of 1 (one flipped
    // bit of the system's 3) leaves every block as it is, so anyone could
    // make a signature that such a key verifies; 0 and even ones are no RSA.
    const uint8_t* v = static_cast<const uint8_t*>(key->value);
    const int bits = qv::get_be16(v + 1);
    const int want = key->type == SEC_KEY_RSA512_SHA ? 512 : 1024;
    const int k = want / 8;
    if (bits != want) return false;
    if (key->length == 2 * k + 3) return v[0] == 17;
    const uint8_t e = v[4 + k];
    return v[0] == 18 && v[3 + k] == 1 && e >= 3 && (e & 1);
}

void mss__wipe_free(void* p, size_t n) {
    if (!p) return;
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) b[i] = 0;
    std::free(p);
}

int mss__release_buffer(sec_buffer_t buffer) {
    if (buffer && buffer->length != 0 && buffer->value) {
        mss__wipe_free(buffer->value, size_t(buffer->length));
        buffer->length = 0;
        buffer->value = nullptr;
    }
    return 0;
}
