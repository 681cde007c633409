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

// Starts subsystem `name` (subsysstart with `options` before "-s NAME")
// whose process ends on its own at once, and waits for the controller's
// final word on it.  The start is answered "has been started" or, when the
// process ended before the controller looked at it, "ended abnormally";
// both are right, so the test waits for neither alone but for the
// subsystem to read inoperative.
struct ShortStart {
    bool ok = false;  // one of the two answers, then inoperative
    int pid = -1;     // the process the answer named, -1 when it ended first
    std::string out;  // what subsysstart printed, and the last status seen
};
ShortStart start_short_lived(const std::string& name, const std::string& options = "");

}  // namespace qvtest
