/*
 * Brings up and takes down a subsystem controller with its surroundings, and reads the outcome of
 * starting a subsystem under it. The three set-up calls check the sandbox first and give up with
 * false or -1 outside it. Daemons are started as orphans through start_orphan, so they cannot be
 * reaped here; their end is read from /proc instead. Readiness is polled with eventually, on the
 * socket's existence, the controller's own activity query or the text of its commands.
 */
#include "qvtest/controller.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qvtest/testsupport.h"
#include "subsysctl/srcctl.h"

namespace qvtest {
namespace {

std::string program(const std::string& name) { return std::string(QV_BIN_DIR) + "/" + name; }

// Whether the process is gone (a zombie counts: nobody may be left to reap it).
bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    return !(in >> id >> comm >> state) || state == "Z";
}

// These write the host's fixed paths ("/dev/log", "/sbin", the controller's
// "/dev/SRC"): only a sandbox (tools/sandbox) makes them private, so a test
// program run by hand outside one refuses before it touches any.
bool in_sandbox() {
    const char* sandbox = std::getenv("QV_SANDBOX");
    if (sandbox != nullptr && std::string(sandbox) == "1") return true;
    std::fprintf(stderr,
                 "qvtest: this test uses the fixed paths: run it in the sandbox "
                 "(tools/sandbox PROGRAM)\n");
    return false;
}

}  // namespace

bool start_syslog() {
    if (!in_sandbox()) return false;
    struct stat st;
    // A socket already there is left to its owner. The result of the start is not looked at, as
    // the wait below decides.
    if (stat("/dev/log", &st) != 0) start_orphan({program("qvsyslogd")});
    return eventually([&] { return stat("/dev/log", &st) == 0; });
}

bool install_subsyswatch() {
    if (!in_sandbox()) return false;
    std::error_code ec;
    std::filesystem::create_directories("/sbin", ec);
    return std::filesystem::copy_file(program("subsyswatch"), "/sbin/subsyswatch",
                                      std::filesystem::copy_options::overwrite_existing, ec) &&
           !ec;
}

pid_t start_controller(const std::vector<std::string>& options) {
    if (!in_sandbox()) return -1;
    std::vector<std::string> argv{program("subsysmaster")};
    argv.insert(argv.end(), options.begin(), options.end());
    const pid_t pid = start_orphan(argv);
    if (pid < 0 || !eventually([] { return is_active_subsysmaster() == 1; })) return -1;
    return pid;
}

bool stop_controller(pid_t& pid, int sig) {
    // Zero or a negative id must not reach kill, which would signal a process group or every
    // process it may. The id is copied before it is cleared because the wait still needs it.
    if (pid <= 0) return true;
    kill(pid, sig);
    const pid_t was = pid;
    pid = -1;
    return eventually([was] { return gone(was) && is_active_subsysmaster() == 0; });
}

int started_pid(const std::string& text) {
    const auto at = text.find("Subsystem PID is ");
    // 17 is the length of the phrase searched for, so atoi begins at the digits: "Subsystem PID is
    // 4321." gives 4321, the full stop ending the number.
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 17);
}

ShortStart start_short_lived(const std::string& name, const std::string& options) {
    ShortStart r;
    r.out =
        shell(program("subsysstart") + " " + options + " -s " + name, {.merge_stderr = true}).out;
    const std::string started = "0513-059 The " + name + " Subsystem has been started.";
    const std::string ended = "0513-017 The " + name + " Subsystem ended abnormally.";
    if (r.out.find(started) != std::string::npos) {
        // Only this answer carries a process id; after "ended abnormally" pid stays -1 and the
        // wait below still runs.
        r.pid = started_pid(r.out);
    } else if (r.out.find(ended) == std::string::npos) {
        return r;
    }
    std::string status;
    r.ok = eventually([&] {
        status = shell(program("subsysls") + " -s " + name, {.merge_stderr = true}).out;
        return status.find("inoperative") != std::string::npos;
    });
    r.out += status;
    return r;
}

}  // namespace qvtest
