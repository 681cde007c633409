// shelltestd: a resource manager built from the shell alone, with any of the
// six daemons' tables, for the shell's tests.  Its class factories make
// plain class control points, except for the class named by --throw, whose
// factory throws; --severe hands the control point, once its threads run,
// the severe notice the resource manager API gives when its session is lost
// for good.  Started by the subsystem controller:
//
//   shelltestd PROGRAM [--throw CLASS] [--severe]
#include <cerrno>
#include <cstring>
#include <string>

#include "rmf/RMErrors.h"
#include "rmshell/Shell.h"

namespace {

std::string g_throw;

telk_rmf::RMRccp* MakeClass(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp) {
    if (g_throw == className)
        throw telk_rmf::RMOperError("MakeClass", __LINE__, __FILE__, "the test's factory", EIO);
    return new telk_rmf::RMRccp(className, type, rmcp);
}

// One factory per class of the largest table.
const rmshell::ClassFactory kFactories[] = {MakeClass, MakeClass, MakeClass, MakeClass,
                                            MakeClass, MakeClass, MakeClass};

}  // namespace

int main(int argc, char** argv) {
    const rmshell::DaemonTable* table = argc > 1 ? rmshell::findTable(argv[1]) : nullptr;
    if (table == nullptr || table->classCount > sizeof kFactories / sizeof kFactories[0]) return 2;
    rmshell::Startup startup;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--throw") == 0 && i + 1 < argc) g_throw = argv[++i];
        if (std::strcmp(argv[i], "--severe") == 0)
            startup.afterThreads = [](rmshell::ShellRmcp& rmcp) {
                rmcp.asyncError(RM_ASYNC_ERROR_SEVERE, 42, nullptr);
            };
    }
    return rmshell::runDaemon(*table, kFactories, startup);
}
