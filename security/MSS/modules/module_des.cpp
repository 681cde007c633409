// Cipher module of the DES and triple DES families.
#include "mss_internal.h"

// Exports the two unmangled entry points through which this module is called. Each passes its key
// and buffers unchanged to the DES routine, which checks the arguments, refuses key types outside
// the family and supplies the status returned.
extern "C" __attribute__((visibility("default"))) int mss__encrypt_message(sec_key_t key,
                                                                           sec_buffer_t in,
                                                                           sec_buffer_t out) {
    return mss_des_encrypt_message(key, in, out);
}
extern "C" __attribute__((visibility("default"))) int mss__decrypt_message(sec_key_t key,
                                                                           sec_buffer_t in,
                                                                           sec_buffer_t out) {
    return mss_des_decrypt_message(key, in, out);
}
