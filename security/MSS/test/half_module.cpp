// A broken cipher module for tests: it lacks the decryption entry point.
#include "msgguard/msgguard.h"

extern "C" __attribute__((visibility("default"))) int mss__encrypt_message(sec_key_t, sec_buffer_t,
                                                                           sec_buffer_t) {
    return 0;
}
