// cmdgauged: the sensor resource manager "Zyb.SensorRM", started by the hub
// through its resource-manager definition (subsystem "cmdgauged").  Its one
// class, Zyb.Sensor, is made when the hub first binds it.
//
// At a stop, the runs going on are ended before the session with the hub
// and the control points go: a command that hangs holds up neither.
#include <new>

#include "Sensor.h"
#include "rmshell/Shell.h"

namespace cmdgauged {

class SensorRMDaemon : public rmshell::ShellDaemon {
  public:
    using rmshell::ShellDaemon::ShellDaemon;
};

class SensorRMRmcp : public rmshell::ShellRmcp {
  public:
    using rmshell::ShellRmcp::ShellRmcp;
    ~SensorRMRmcp() override {
        if (auto* sensors = dynamic_cast<SensorRccp*>(findRccpByName("Zyb.Sensor")))
            sensors->stopRuns();
    }
};

namespace {
const rmshell::ClassFactory kFactories[] = {initSensor};
static_assert(sizeof kFactories / sizeof kFactories[0] == 1, "one factory per class of the table");
}  // namespace

}  // namespace cmdgauged

int main() {
    rmshell::Startup startup;
    startup.newDaemon = [](const rmshell::DaemonTable& t) -> rmshell::ShellDaemon* {
        return new (std::nothrow) cmdgauged::SensorRMDaemon(t);
    };
    startup.newRmcp = [](const rmshell::DaemonTable& t,
                         const rmshell::ClassFactory* f) -> rmshell::ShellRmcp* {
        return new (std::nothrow) cmdgauged::SensorRMRmcp(t, f);
    };
    return rmshell::runDaemon(rmshell::kCmdgaugedTable, cmdgauged::kFactories, startup);
}
