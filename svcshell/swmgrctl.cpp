// swmgrctl [-q|-a|-d]: runs the switch-manager control script as root with
// the option given last, and kills the script when it is itself
// interrupted.  The signals stay blocked from before the fork until the
// script's id is stored, and the handler signals only a script that runs:
// never process 0 (our whole process group) nor an id already reaped.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agentutil.h"
#include "identity.h"
#include "svcshell_texts.h"

using namespace svcshell;

namespace {

volatile sig_atomic_t g_script = 0;
// Read before main, so that the handler has it from its start.
const Caller g_caller;

void on_signal(int) {
    if (g_script > 0) kill(g_script, SIGKILL);
    g_caller.restore();  // ending at once all the same
    _exit(0);
}

sigset_t handled() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGTERM}) sigaddset(&s, sig);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_mask = handled();
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGTERM}) sigaction(sig, &sa, nullptr);
    // With the handler in place: a signal pending since before the start is
    // handled here, before anything runs.
    callhome::secure_start();
    const char* option = nullptr;
    int c;
    while ((c = getopt(argc, argv, "qad")) != -1) {
        switch (c) {
            case 'q':
                option = "-q";
                break;
            case 'a':
                option = "-a";
                break;
            case 'd':
                option = "-d";
                break;
            default:
                std::fprintf(stderr, text::kBadOption, "swmgrctl", '?');
                return 1;
        }
    }
    g_caller.become_root();  // not set-user-id root: the script runs as the caller
    if (option != nullptr) {
        sigset_t block = handled(), old;
        sigprocmask(SIG_BLOCK, &block, &old);
        pid_t pid = callhome::spawn(callhome::Command{{path::kScript, option}});
        g_script = pid > 0 ? pid : 0;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (pid > 0) {
            // Waited for without reaping, so that the handler's id names the
            // script until it is forgotten.
            siginfo_t info;
            while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
                   errno == EINTR) {
            }
            g_script = 0;
            callhome::wait_for(pid);
        }
    }
    g_caller.restore();  // root is given up as the caller came: nothing is left to do
    return 0;
}
