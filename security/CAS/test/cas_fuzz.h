// One libFuzzer target per decoder of the daemon's protocol: any bytes go
// to the decoder; what it accepts must encode again and decode again, and
// everything it allocated must be released (the sanitizers watch both).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cas/cas_internal.h"

#define CAS_FUZZ_RECORD(type, decode, encode, release)                              \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {       \
        sec_buffer_desc in{static_cast<int32_t>(size), const_cast<uint8_t*>(data)}; \
        type first{};                                                               \
        if (decode(&in, &first) == 0) {                                             \
            sec_buffer_desc again{0, nullptr};                                      \
            if (encode(&first, &again) != 0) __builtin_trap();                      \
            type second{};                                                          \
            if (decode(&again, &second) != 0) __builtin_trap();                     \
            release(&second);                                                       \
            cas__release_buffer(&again);                                            \
        }                                                                           \
        release(&first);                                                            \
        return 0;                                                                   \
    }
