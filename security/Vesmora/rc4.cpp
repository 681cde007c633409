// RC4 stream cipher; the indices live in the caller's state so a stream
// continues across calls.
#include <cstdlib>
#include <utility>

#include "vesmora/kryl.h"

uint8_t* Kryl_rc4Key(const uint8_t* key, size_t keyLen, uint8_t* state) {
    if (!key || keyLen == 0) {
        Kryl_errno = KRYL_E_ARG;
        return nullptr;
    }
    if (!state && !(state = static_cast<uint8_t*>(std::malloc(Kryl_RC4_STATE_BYTES)))) {
        Kryl_errno = KRYL_E_NOMEM;
        return nullptr;
    }
    for (int i = 0; i < 256; ++i) state[i] = uint8_t(i);
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = uint8_t(j + state[i] + key[i % keyLen]);
        std::swap(state[i], state[j]);
    }
    state[256] = state[257] = 0;
    return state;
}

void Kryl_rc4(uint8_t* state, const uint8_t* in, uint8_t* out, size_t len) {
    // The two swapped entries stay in registers, so the output byte does not
    // wait for them to be stored and read back.
    unsigned i = state[256], j = state[257];
    for (size_t n = 0; n < len; ++n) {
        i = (i + 1) & 0xff;
        const unsigned x = state[i];
        j = (j + x) & 0xff;
        const unsigned y = state[j];
        state[i] = uint8_t(y);
        state[j] = uint8_t(x);
        out[n] = uint8_t(in[n] ^ state[(x + y) & 0xff]);
    }
    state[256] = uint8_t(i);
    state[257] = uint8_t(j);
}
