// sysinfod: the host resource manager "Zyb.HostRM", started by the hub
// through its resource-manager definition (subsystem "sysinfod").  Its
// classes are made when the hub first binds each.
#include <exception>

#include "HostRM.h"
#include "rmshell/Shell.h"

int main() {
    rmshell::Startup startup;
    startup.beforeRmcp = rmshell::blockDaemonSignals;
    startup.newRmcp = [](const rmshell::DaemonTable& t, const rmshell::ClassFactory* f) {
        return static_cast<rmshell::ShellRmcp*>(new sysinfod::HostRMRmcp(t, f));
    };
    return rmshell::runDaemon(rmshell::kSysinfodTable, sysinfod::kHostFactories, startup);
}
