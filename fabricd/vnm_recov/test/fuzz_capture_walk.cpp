// The walk over a saved adapter error record as the service processor sent
// it: whatever the bytes, the walk stays inside the record, reads no more
// entries than asked for and keeps a value only of a length it knows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CaptureWalk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the count: the three the recovery task asks for
    // (checkstop, recoverable, other) or any other.
    static const unsigned counts[] = {22, 59, 86};
    const unsigned count = data[0] < 3 ? counts[data[0]] : data[0];
    // The record alone, in a buffer of its exact size, so that AddressSanitizer
    // sees a read one byte past it.
    const size_t n = size - 1;
    std::unique_ptr<uint8_t[]> rec(new uint8_t[n == 0 ? 1 : n]);
    if (n > 0) std::memcpy(rec.get(), data + 1, n);
    const CaptureWalk w = walkCaptureEntries(rec.get(), n, count);
    if (w.walked > count || w.entries.size() != w.walked) std::abort();
    if (w.walked < count && !w.ranPastEnd) std::abort();
    for (const captureRegs& e : w.entries) {
        const bool known = e.length == 8 || e.length == 4 || e.length == 2;
        if (!known && e.value != 0) std::abort();
        if (e.length == 4 && e.value > 0xFFFFFFFFull) std::abort();
        if (e.length == 2 && e.value > 0xFFFFull) std::abort();
    }
    return 0;
}
