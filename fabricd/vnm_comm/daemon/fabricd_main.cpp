// fabricd, the switch network manager daemon.
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ice/reactor.h"
#include "qv/timescale.h"
#include "vnm/vnm_glob.h"
#include "vnm_comm.h"
#include "vnm_daemon_texts.h"
#include "vnm_stop.h"

namespace t = vnm_text;

// The single-instance lock is taken before the daemon log opens, so a second
// start neither moves the running daemon's log aside nor writes into it.
extern "C" bool vnm_claim_before_log() { return vnm_claim_lock() != -2; }

namespace {

// Exit status of a daemon that stopped because the hardware-server
// connection was lost or a task thread did not start.
constexpr int EXIT_ABNORMAL_STATUS = 5;
// Exit status of a daemon that a task stopped for an internal failure (a
// plane it cannot size, a queue it cannot read): no normal end, no 4022.
constexpr int EXIT_INTERNAL_STATUS = 6;

int finish(int status) {
    // A task thread that did not end must not meet the statics' destructors.
    if (VNM_Comm::threads_left) {
        std::fflush(nullptr);
        // No exit handlers run: the logs' held lines are written here.
        LogFile::writeAllHeld();
        ::_exit(status);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    VNM_Glob::Trace(t::MAIN_SIG);
    VNM_Glob::startup();
    VNM_Comm comm;
    gettimeofday(&VNM_Comm::startup, nullptr);

    // A start refused by the lock is no start of the daemon.
    if (vnm_claim_lock() != -2) {
        std::string line;
        for (int i = 0; i < argc; ++i) line += std::string(argv[i]) + " ";
        vnm_system_event(VNM_EVENT_START, &line);
    }

    if (comm.GetOptions(argc, argv) != 0) {
        VNM_Glob::Fatal(t::OPTIONS_FAILED);
        VNM_Glob::Log(t::EXIT_OPTIONS);
        return 1;
    }

    for (int setuptries = 0;; ++setuptries) {
        if (comm.Setup() == 0) break;
        if (setuptries > 1) {
            VNM_Glob::Fatal(t::CONNECT_FAILED);
            VNM_Glob::Log(t::EXIT_CONNECT);
            return 2;
        }
        VNM_Glob::Err(t::CONNECT_RETRY);
        std::this_thread::sleep_for(qv::scaled_seconds(30));
    }

    // From the first quit signal on, the stop has a bound; whatever way main
    // returns, the watchdog stands down first.
    if (vnm_stop::start() != 0) VNM_Glob::Err(t::STOP_NO_WATCH);
    struct StandDown {
        ~StandDown() { vnm_stop::stand_down(); }
    } stand_down;
    Sig_Action quit(quit_handler, nullptr, 0);
    for (int sig : vnm_stop::QUIT_SIGNALS) quit.register_action(sig);

    // The role comes first: a backup must not act as the master during the
    // discovery.  The discovery's requests still need the master's rights,
    // so the flag counts as master while it runs and then returns to the
    // role the registration gave.
    if (comm.Register() != 0) {
        VNM_Glob::Fatal(t::REGISTER_FAILED);
        VNM_Glob::Log(t::EXIT_REGISTER);
        return 3;
    }
    VNM_Glob::setSNM(true);
    if (comm.VPortMapping() != 0) {
        if (quitvnmd) VNM_Glob::Log(t::QUIT_CALLED);
        VNM_Glob::Fatal(t::VPORTS_FAILED);
        VNM_Glob::Log(t::EXIT_VPORTS);
        return 4;
    }
    VNM_Glob::setSNM(VNM_Comm::registered_as_master);

    bool threads_started = comm.ThreadStartup() == 0;
    if (!threads_started)
        VNM_Glob::Fatal(t::THREADS_FAILED);
    else if (comm.OutputProcess() != 0)
        VNM_Glob::Err(t::OUTPUT_FAILED);
    // Shutdown also learns of a connection the input task saw fail.
    comm.Shutdown();

    if (const char* task = VNM_Glob::internalStop(); threads_started && task != nullptr) {
        char line[256];
        std::snprintf(line, sizeof line, t::EXIT_INTERNAL, task);
        VNM_Glob::Log(line);
        return finish(EXIT_INTERNAL_STATUS);
    }
    if (!threads_started || !VNM_Comm::hwserver_up) {
        VNM_Glob::Log(t::EXIT_ABNORMAL);
        return finish(EXIT_ABNORMAL_STATUS);
    }
    std::string text = t::EVENT_SHUTDOWN_TEXT;
    vnm_system_event(VNM_EVENT_SHUTDOWN, &text);
    VNM_Glob::Log(t::EXIT_GOOD);
    return finish(0);
}
