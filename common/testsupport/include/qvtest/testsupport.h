// What every component's tests need around the code under test: running a
// program and collecting what it printed, reading files whole, and waiting
// for something that is bound to happen (a condition, a socket that accepts,
// a text in a file) up to a generous deadline, never for a fixed time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvtest {

// How long a test waits for something that is bound to happen: generous, so
// that a loaded machine only slows a test down and never fails it.
inline constexpr std::chrono::seconds kPatience{60};

// Whether the tests themselves run under the address or the thread
// sanitizer: their runtimes reserve address space no limit can hold and
// slow every step, so some rows cannot be asked of such a build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Polls `cond` until it holds or `limit` has passed; its last answer.  The
// polls start a few milliseconds apart and grow sparser, so that a costly
// condition (one that runs a program) does not load the machine.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = kPatience);

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::string& path);
std::vector<uint8_t> slurp_bytes(const std::string& path);

// A sanitizer's report in the file a program's output went to (a line
// naming a sanitizer, or the undefined-behaviour one's "runtime error:"):
// the whole file then, to show; "" when it holds none or cannot be read.
std::string sanitizer_report(const std::string& path);

// The ASAN_OPTIONS value (ours with one more option) for a program that
// gets a library preloaded: in a sanitized build the library comes ahead
// of the sanitizer's runtime, which the address sanitizer is told to
// accept.
std::string asan_options_for_preload();

// Adds the leak checker's suppressions file `path` to LSAN_OPTIONS, which
// the programs a test runs inherit.  The list of suppressions used stays
// unprinted: with the reports sent to files, a file holding only that list
// would count as a report of a leak that was kept out on purpose.
bool suppress_leaks(const std::string& path);

// The lines of a text (without their newlines) and of a file.
std::vector<std::string> lines_of(const std::string& text);
std::vector<std::string> read_lines(const std::string& path);

// Whether the file holds `text`, waited for up to `limit`.
bool wait_text(const std::string& path, const std::string& text,
               std::chrono::milliseconds limit = kPatience);

// A TCP connection to the port on the loopback address: the socket, or -1.
int connect_local(uint16_t port);
// Whether something accepts TCP connections on the loopback port now, and
// waited for up to `limit`.
bool port_accepts(uint16_t port);
bool wait_port(uint16_t port, std::chrono::milliseconds limit = kPatience);

// The descriptors process `pid` (0: this one) holds open, in order; none
// when it cannot be looked at.
std::vector<int> open_fds(pid_t pid);

// Whether TCP_NODELAY is set on each connected TCP socket of process `pid`
// (0: this one) whose own port is `local` and whose peer's port is `remote`
// (0: any): one entry per such socket, in descriptor order.  Another
// process's socket is looked at through a copy of its descriptor.
std::vector<bool> tcp_nodelay(pid_t pid, uint16_t local, uint16_t remote);

struct RunResult {
    int status = -1;         // exit status, or 128 + the signal that ended it
    std::string out;         // standard output (and error, when merged)
    std::string err;         // standard error
    bool timed_out = false;  // killed at the deadline
};

struct RunOptions {
    std::string input{};        // standard input; /dev/null when empty
    std::string cwd{};          // working directory; ours when empty
    std::string program{};      // the file run, when argv[0] is only the name it sees
    bool merge_stderr = false;  // standard error joins standard output
    // A program still running then is killed: only a fault makes it wait.
    std::chrono::milliseconds deadline = 2 * kPatience;
};

// Runs argv (argv[0] a path, or a name looked up in PATH) to its end and
// collects its output.  env entries "NAME=value" are set in the program's
// environment, "NAME" alone removes the variable.  Output goes to files, so
// a background process the program leaves behind does not hold the call.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const RunOptions& options = {});

// Runs a shell command line ("/bin/sh -c").
RunResult shell(const std::string& command, const RunOptions& options = {});

// Starts argv (argv[0] a path, or a name looked up in PATH) as our child,
// its output and errors appended to the file `log` (made when missing);
// its process id, -1 when it cannot be started.  The caller ends and reaps
// it.
pid_t start_logged(const std::vector<std::string>& argv, const std::string& log);

// Starts a program whose parent is process 1 (as a subsystem controller
// wants its daemons) and returns its process id, -1 when it cannot.
pid_t start_orphan(const std::vector<std::string>& argv);

// The build's directory of programs `dir` by the sandbox's short path
// "/opt/qvtest/bin" (tools/sandbox.d/12-programs.sh), a link made at the
// first call; `dir` itself outside a sandbox.  What the subsystem
// controller bounds in a definition (199 bytes of program path and 199 of
// arguments, which tests fill with environment entries and a program's
// path) then does not grow with the length of the clone's path.
std::string short_program_dir(const std::string& dir);

// A directory of the sandbox's short path ("/opt/qvtest/scaled") in which
// "subsysstart" runs the one of `dir` with QV_TIME_SCALE=`scale`: first in
// the PATH of a daemon that starts subsystems by that name (the hub starts
// its managers so), it scales the command's fixed wait before a start as
// the tests' own calls of it are scaled, and nothing of the daemon's own.
// `dir` itself outside a sandbox.
std::string scaled_start_dir(const std::string& dir, const std::string& scale);

#ifdef QV_BIN_DIR
// A program of the build, in a test program that the build told where they
// are: by the sandbox's short path of the directory.
inline std::string bin(const std::string& name) {
    static const std::string dir = short_program_dir(QV_BIN_DIR);
    return dir + "/" + name;
}

// The PATH entry of a daemon that a test starts under the subsystem
// controller and that runs the build's commands by name: the scaled
// "subsysstart" first (scale 0.25, the tests' own), then the build's
// programs and the system's.
inline std::string daemon_path() {
    const std::string programs = short_program_dir(QV_BIN_DIR);
    return "PATH=" + scaled_start_dir(programs, "0.25") + ":" + programs + ":/usr/bin:/bin";
}
#endif

// Leaves the directory empty, made when missing.  A fixed directory may be a
// mount point of the sandbox, so it is emptied, never removed.
void empty_dir(const std::string& dir);

}  // namespace qvtest
