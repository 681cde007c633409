// The adapters' error logic behind a service processor: the error-report
// and mask registers of the ten error groups, the partitions' status
// registers used by an adapter reset, and the saved SMA error files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hwsim {

// One partition's view of an adapter: enabled, when it reports "safe to
// recover" (after `safe_after` reads of its status register; -1 never) and
// "MP available" (after `avail_after` full resets).
struct LparState {
    bool enabled = false;
    int safe_after = 0;
    int avail_after = 0;
    int reads = 0;
    bool safe_cleared = false;
};

struct SmaFile {
    uint32_t id = 0;
    std::vector<uint8_t> bytes;  // the record from its alert code on
};

// Per service processor.
struct SmaErrorState {
    std::vector<SmaFile> fatal, nonfatal;
    uint32_t next_file = 0xE0000001u;
    // Per adapter chip 0 to 7.
    LparState lpars[8][16];
    int full_resets[8] = {};
    int masked[8] = {};                 // errors a mask register held back
    std::vector<std::string> requests;  // reset and dump requests, as seen
};

// True for the registers the error logic adds to an adapter's SCOM file.
bool sma_register_known(uint32_t addr);

}  // namespace hwsim
