// Encryption and decryption through the cipher module of the key's family.
#include "mss_internal.h"
#include "nodeutil/cu_error.h"

namespace {

// Shared body of both exported calls. The input is tested before the key, so a call with both null
// reports argument 2, not argument 1. Each path falls through to the exit trace.
int crypt(bool encrypt, sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    const char* name = encrypt ? "sec_encrypt_message" : "sec_decrypt_message";
    mss__init();
    cu_set_no_error_1();
    if (encrypt)
        mss__trace(164, 165, {mss__tv(key), mss__tv(in), mss__tv(out)});
    else
        mss__trace(169, 170, {mss__tv(key), mss__tv(in), mss__tv(out)});
    int rc;
    if (!in) {
        rc = mss__arg_error(name, 2, 0);
    } else if (!key) {
        rc = mss__arg_error(name, 1, 0);
    } else if (!mss__key_valid(key)) {
        rc = mss__error(MSS_S_KEY_TYPE_ERR, MSS_MSG_BAD_KEY, key->type);
    } else if (in->length <= 0 || !in->value) {
        rc = mss__arg_error(name, 2, reinterpret_cast<uintptr_t>(in));
    } else if (!out) {
        rc = mss__arg_error(name, 3, 0);
    } else {
        // Cleared before the module is loaded, so a failed load hands back an empty buffer; the
        // argument errors above leave the caller's buffer as it was.
        out->length = 0;
        out->value = nullptr;
        // Must return 0 before the slot's routine pointers are read, because the encrypt and
        // decrypt entries are called without a null test.
        rc = mss__load_crypto_module(key->type);
        if (rc == 0) {
            const auto& slot = mss__state.e_algos[mss__family_slot(key->type)];
            rc = (encrypt ? slot.encrypt_message : slot.decrypt_message)(key, in, out);
        }
    }
    if (encrypt)
        mss__trace(167, 168, {uint32_t(rc)});
    else
        mss__trace(172, 173, {uint32_t(rc)});
    return rc;
}

}  // namespace

int sec_encrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    return crypt(true, key, in, out);
}
int sec_decrypt_message(sec_key_t key, sec_buffer_t in, sec_buffer_t out) {
    return crypt(false, key, in, out);
}
