// The front end's operations: each takes its values from the parsed options
// and returns the status that becomes the exit status.  A usage error prints
// the usage text and ends the process with status 1 before anything is sent.
#pragma once

#include <cstddef>

// The largest timestamp: the path "/var/vyt/correctiveservice/adapter/%s.ucode"
// keeps within 63 characters.
constexpr size_t TIMESTAMP_MAX = 22;

// A frame has 12 bits and a cage 8 in a location: a larger number would
// name another board once cut to its field (4097 is frame 1).
inline bool board_fits(int frame, int cage) { return frame <= 0xFFF && cage <= 0xFF; }

int usage();
[[noreturn]] void usage_exit();

int processLed(const char* name, int frame, int cage, int ring, int state,
               const char* location_text);
int getListPym();
int processDiag(int frame, int cage, int chip, int port, int testType);
int processAdapterUcode(const char* cecs, const char* timestamp);
