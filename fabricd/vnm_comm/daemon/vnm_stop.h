// The bound on the daemon's stop.  The stop begins with the first quit signal
// (SIGINT, SIGQUIT or SIGTERM), or when the output loop has ended for another
// reason; from then on
// the tasks get TASK_TIME to end, and the rest of the stop (withdrawing the
// event registrations, closing the connection) LAST_STEPS more.  A watchdog
// thread ends the process with the lost-connection status when the stop
// overruns that, or at once on a second quit signal: nothing met on the way
// out (a reply stalled in the middle of a packet, an unanswered request, a
// task that does not end) may keep the daemon alive.
#pragma once

#include <signal.h>

#include <chrono>
#include <ctime>

namespace vnm_stop {

// The signals that stop the daemon.  SIGTERM is among them: it is what a
// controller or the system's shutdown sends, and its default action would
// end the daemon at once, without the stop (a master would leave its
// registrations and its peers' view of it behind).
constexpr int QUIT_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM};

constexpr std::chrono::seconds TASK_TIME{5};
constexpr std::chrono::seconds LAST_STEPS{2};
// The status of a daemon that lost its hardware server.
constexpr int OVERRUN_STATUS = 5;

// Starts the watchdog; the quit signals stay blocked in its thread.  0, or
// -1 when it could not start (the stop is then unbounded).
int start();

// For the quit handler, async-signal-safe: the first call begins the stop,
// the second ends the process.
void interrupted();

// The stop begins now, unless it already has.  Returns the tasks' deadline
// on the realtime clock (as a timed join takes it).
timespec begin();

// The process ends by itself now: the watchdog stands down and its thread is
// joined.  Harmless when it never started.
void stand_down();

}  // namespace vnm_stop
