// The subsystem controller for tests that run daemons under it, inside the
// sandbox: the system logger's socket it writes to, its watcher at the
// fixed path it starts it from, and the controller daemon itself.  Link
// `qvtestcontroller`.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qvtest {

// Serves "/dev/log" with the logger stand-in (qvsyslogd) unless something
// does already; whether it is there.
bool start_syslog();

// Copies the build's subsyswatch to "/sbin/subsyswatch", where the
// controller starts it; whether that worked.
bool install_subsyswatch();

// Starts subsysmaster (with the options given) as a child of process 1 and
// waits until it is active; its process id, or -1 when it did not come up.
pid_t start_controller(const std::vector<std::string>& options = {});

// Sends the controller `sig` and waits until it is no longer active and
// its process is gone; whether it went.  Clears `pid`.
bool stop_controller(pid_t& pid, int sig = SIGTERM);

// A subsystem's process id from the start message of subsysstart, -1 when
// the text has none.
int started_pid(const std::string& subsysstart_output);

}  // namespace qvtest
