// Helpers shared by the message security tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "msgguard/msgguard.h"
#include "sec_error_util.h"

namespace msstest {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kAllTypes[6] = {SEC_KEY_DES_CBC,    SEC_KEY_DES_MD5,
                                          SEC_KEY_3DES_MD5,   SEC_KEY_AES256_MD5,
                                          SEC_KEY_RSA512_SHA, SEC_KEY_RSA1024_SHA};

using sectest::Err;
using sectest::lastError;

// A typed key released at scope end.
struct Key : sec_key_desc {
    Key() : sec_key_desc{} {}
    Key(const Key&) = delete;
    ~Key() { sec_release_typed_key(this); }
};

struct Buf : sec_buffer_desc {
    Buf() : sec_buffer_desc{0, nullptr} {}
    explicit Buf(Bytes& b) : sec_buffer_desc{int32_t(b.size()), b.data()} {}
    Buf(const Buf&) = delete;
    Bytes bytes() const {
        auto* p = static_cast<const uint8_t*>(value);
        return p ? Bytes(p, p + length) : Bytes();
    }
};

// A buffer owned by the library's caller: freed at scope end.
struct OwnedBuf : sec_buffer_desc {
    OwnedBuf() : sec_buffer_desc{0, nullptr} {}
    OwnedBuf(const OwnedBuf&) = delete;
    ~OwnedBuf() { free(value); }
    Bytes bytes() const {
        auto* p = static_cast<const uint8_t*>(value);
        return p ? Bytes(p, p + length) : Bytes();
    }
};

inline Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Generates a key pair (RSA) or one symmetric key; for a symmetric type the
// public key is a copy of the private one through marshalling.
inline void makeKeys(uint32_t type, Key& priv, Key& pub) {
    if (type == SEC_KEY_RSA512_SHA || type == SEC_KEY_RSA1024_SHA) {
        ASSERT_EQ(sec_generate_asym_keys(type, &priv, &pub), 0);
        return;
    }
    ASSERT_EQ(sec_generate_sym_key2(type, &priv), 0);
    OwnedBuf m;
    ASSERT_EQ(sec_marshal_typed_key(&priv, &m), 0);
    ASSERT_EQ(sec_unmarshal_typed_key(&m, &pub), 0);
}

}  // namespace msstest
