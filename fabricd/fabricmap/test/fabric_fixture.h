// Helpers of the device-database tests: a trace daemon stand-in on TCP 5555,
// the initialisation log's new lines, and a small fabric built with the
// library's own operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fabricmap/devicedb.h"
#include "jotter/trace_rec.h"

namespace fmtest {

loc_id_t loc(unsigned frame, unsigned cage, unsigned chip, unsigned type = NSB);

// Accepts the library's trace connection and hands out its records.
class TraceListener {
  public:
    TraceListener();
    ~TraceListener();
    bool ok() const { return fd >= 0; }
    // Up to n records, waiting for each a generous time.
    std::vector<trace_rec_t> read(size_t n);
    // Takes every waiting connection and reads whatever its clients sent
    // until they have been quiet for a moment (a daemon that stopped
    // reading catches up); the bytes read.
    size_t drain();

  private:
    int fd = -1;
    int client = -1;
    std::vector<int> others;  // connections taken by drain only
};

// The one listener of the test program, made before the first miss.
TraceListener& traceDaemon();

// Lines appended to the initialisation log since the last call.
std::vector<std::string> newLogLines();

// Network 1: two planes (plane ids 1 and 2), each of 2 ISBs (switch numbers
// 1, 2) and 4 NSBs (3 to 6) at frames 10 and 11, cage = switch number; a
// CEC per NSB (frame 20, cage = switch number) whose adapter chip k has
// port 0 cabled to chip 4 + k / 2 of the NSB of plane k % 2, port k % 2.
// Every adapter port 0 and the switch port it meets are INITIALIZED.
struct Fabric {
    static constexpr unsigned kPlane0Frame = 10, kPlane1Frame = 11, kCecFrame = 20;
    std::vector<loc_id_t> adapters;
    void build(DeviceDB& db);
    // The switch port wired to adapter k of the CEC at cage.
    static loc_id_t switchOf(unsigned cage, unsigned k, unsigned& port);
};

}  // namespace fmtest
