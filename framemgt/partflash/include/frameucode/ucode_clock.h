// The one clock of the FRU handshake: every sleep, poll interval and
// deadline of the download goes through it.  Its milliseconds are the
// handshake's own: the monotonic clock divided by the test scale
// (QV_TIME_SCALE), so a limit of 130000 ms stays 130000 here while it
// passes in 130 ms at a scale of 0.001.
#pragma once

#include <cstdint>

namespace ucode_clock {

int64_t now_ms();
void sleep_ms(int ms);
// Real time spent in sleep_ms since the program started, in microseconds.
int64_t slept_us();
// Called with each sleep's length before it is slept (tests); null: none.
void set_sleep_hook(void (*hook)(int ms));

}  // namespace ucode_clock
