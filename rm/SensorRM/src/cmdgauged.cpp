// cmdgauged: the sensor resource manager "Zyb.SensorRM", started by the hub
// through its resource-manager definition (subsystem "cmdgauged").  Its one
// class, Zyb.Sensor, is made when the hub first binds it.
//
// At a stop, the runs going on are ended before the session with the hub
// and the control points go: a command that hangs holds up neither.
#include "Sensor.h"
#include "rmshell/Shell.h"

namespace cmdgauged {

namespace {
const rmshell::ClassFactory kFactories[] = {initSensor};
static_assert(sizeof kFactories / sizeof kFactories[0] == 1, "one factory per class of the table");
}  // namespace

}  // namespace cmdgauged

int main() {
    rmshell::Startup startup;
    startup.afterLoop = [](rmshell::ShellRmcp&) { cmdgauged::SensorRccp::stopAll(); };
    return rmshell::runDaemon(rmshell::kCmdgaugedTable, cmdgauged::kFactories, startup);
}
