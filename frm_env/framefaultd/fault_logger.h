// framefaultd's part on top of the frame tools' client: the handlers the
// client calls by name (frmclient/frmclient.h) and what they do with a
// BPA's error event — acknowledge it, fetch its extended error data, write
// one hardware error entry to the console's event log (SNHWErrLog).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frmclient/frmclient.h"

// Events waiting for their extended error data, per BPA session.
inline constexpr size_t FF_MAX_WAITING = 16;
// An event's valid lengths.
inline constexpr int FF_EVENT_MIN = 12, FF_EVENT_MAX = 80;
// Extended-data answers longer than this are bogus; data past the blocks'
// room is not logged.
inline constexpr int FF_EXTDATA_MAX_ANSWER = 1134;
inline constexpr size_t FF_EXTDATA_LOGGED = 96 + 8 * 128;

// The client settings framefaultd runs with (bad input dropped, reconnects).
void ff_configure_client(bool (*reconnect)());
// Forgets the waiting events of every session (before the sessions go).
void ff_forget_events();
// Events waiting on a BPA session (for tests and the benchmark).
size_t ff_waiting(const ssn_t* ssnp);

// Builds and logs the entry; 0, or the code the event log refused it with.
int log_error(uint32_t eventWord, uint32_t refcode, uint8_t cageType, const uint8_t* mtms,
              const uint8_t* data, size_t dataLength);
void log_bpa_error(ssn_t* ssnp, const uint8_t* event, const uint8_t* data, size_t dataLength);
