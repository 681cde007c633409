// sysinfod: the host resource manager "Zyb.HostRM", started by the hub
// through its resource-manager definition (subsystem "sysinfod").  Its
// classes are made when the hub first binds each.
#include <signal.h>

#include <exception>

#include "HostRM.h"
#include "rmshell/Shell.h"

namespace sysinfod {

namespace {

// Every thread started after this inherits the mask: the daemon foundation
// takes the signals it needs itself.
void BlockSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGCONT})
        sigaddset(&set, s);
    for (int s = 20; s <= 30; ++s) sigaddset(&set, s);
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

}  // namespace

}  // namespace sysinfod

int main() {
    rmshell::Startup startup;
    startup.beforeRmcp = sysinfod::BlockSignals;
    startup.newRmcp = [](const rmshell::DaemonTable& t, const rmshell::ClassFactory* f) {
        return static_cast<rmshell::ShellRmcp*>(new sysinfod::HostRMRmcp(t, f));
    };
    return rmshell::runDaemon(rmshell::kSysinfodTable, sysinfod::kHostFactories, startup);
}
