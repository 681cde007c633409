// The capture-register entries of one saved adapter error record.  Kept
// apart from the rest of the adapter code: the walk reads bytes a service
// processor sent, so it is fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One capture-register entry of a saved error record.
struct captureRegs {
    uint16_t regID = 0;
    uint16_t length = 0;
    uint64_t value = 0;
};

// Where one saved error record's capture-register entries are, and how far
// they may be read.  The walk never reads past `size` bytes of `rec`.
struct CaptureWalk {
    unsigned count = 0;       // entries asked for
    unsigned walked = 0;      // entries read
    bool ranPastEnd = false;  // an entry ran past the record
    std::vector<captureRegs> entries;
};

// Byte of a record where its first capture entry starts.
inline constexpr unsigned kFirstCaptureEntry = 43;

// Reads up to `count` entries from byte 43 of a record of `size` bytes.
CaptureWalk walkCaptureEntries(const uint8_t* rec, size_t size, unsigned count);
