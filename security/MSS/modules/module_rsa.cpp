// Cipher module of the RSA 512 and RSA 1024 families.
#include "mss_internal.h"

// Exports the same two entry point names as the DES module, so a caller can look up either module
// alike. Argument checks, refusal of keys of other families and allocation of the result happen in
// the RSA routines called.
extern "C" __attribute__((visibility("default"))) int mss__encrypt_message(sec_key_t key,
                                                                           sec_buffer_t in,
                                                                           sec_buffer_t out) {
    return mss_rsa_encrypt_message(key, in, out);
}
extern "C" __attribute__((visibility("default"))) int mss__decrypt_message(sec_key_t key,
                                                                           sec_buffer_t in,
                                                                           sec_buffer_t out) {
    return mss_rsa_decrypt_message(key, in, out);
}
