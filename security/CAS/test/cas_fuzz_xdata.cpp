// Fuzz target: cas__unmarshal_xdata.  What it accepts marshals back to the
// header and payload it was read from.
#include <cstring>

#include "cas_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const sec_buffer_desc in{static_cast<int32_t>(size), const_cast<uint8_t*>(data)};
    cas_xdata_t record{};
    if (cas__unmarshal_xdata(&in, &record) == 0) {
        sec_buffer_desc again{0, nullptr};
        if (cas__marshal_xdata(&record, &again) != 0) __builtin_trap();
        if (static_cast<size_t>(again.length) > size ||
            std::memcmp(again.value, data, static_cast<size_t>(again.length)) != 0)
            __builtin_trap();
        cas__release_buffer(&again);
    }
    cas__release_xdata(&record);
    return 0;
}
