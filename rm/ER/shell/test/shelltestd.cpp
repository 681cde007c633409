// shelltestd: a resource manager built from the shell alone, with any of the
// six daemons' tables, for the shell's tests.  Its class factories make
// plain class control points, except for the class named by --throw, whose
// factory throws; --severe hands the control point, once its threads run,
// the severe notice the resource manager API gives when its session is lost
// for good; the factory of the class named by --hold holds its bind until the
// daemon's stop has begun, then waits a while for the control point's
// destructor and writes into /var/qv/shelltestd.served whether the control
// point was still whole when the request went on ("whole", or "destroyed"),
// having told /var/qv/shelltestd.held that it holds.  Started by the
// subsystem controller:
//
//   shelltestd PROGRAM [--throw CLASS] [--severe] [--hold CLASS]
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "rmf/RMErrors.h"
#include "rmshell/Shell.h"

namespace {

std::string g_throw, g_hold;

// What the held bind waits for: the stop's beginning, then the destructor.
std::mutex g_lock;
std::condition_variable g_changed;
bool g_stopping = false, g_destroying = false;

void Note(bool& flag) {
    std::lock_guard<std::mutex> hold(g_lock);
    flag = true;
    g_changed.notify_all();
}

// A daemon's own control point, as the managers' are: its destructor runs
// first, before the shell's.
class HoldingRmcp : public rmshell::ShellRmcp {
  public:
    using rmshell::ShellRmcp::ShellRmcp;
    ~HoldingRmcp() override { Note(g_destroying); }
};

void Hold() {
    std::ofstream("/var/qv/shelltestd.held") << "held\n";
    std::unique_lock<std::mutex> hold(g_lock);
    g_changed.wait_for(hold, std::chrono::minutes(2), [] { return g_stopping; });
    // A destructor that does not wait for this request begins at once.
    g_changed.wait_for(hold, std::chrono::seconds(1), [] { return g_destroying; });
    std::ofstream("/var/qv/shelltestd.served") << (g_destroying ? "destroyed\n" : "whole\n");
}

telk_rmf::RMRccp* MakeClass(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp) {
    if (g_throw == className)
        throw telk_rmf::RMOperError("MakeClass", __LINE__, __FILE__, "the test's factory", EIO);
    if (g_hold == className) Hold();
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
        if (std::strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
            g_hold = argv[++i];
            startup.newRmcp = [](const rmshell::DaemonTable& t, const rmshell::ClassFactory* f) {
                return static_cast<rmshell::ShellRmcp*>(new HoldingRmcp(t, f));
            };
            startup.afterLoop = [](rmshell::ShellRmcp&) { Note(g_stopping); };
        }
        if (std::strcmp(argv[i], "--severe") == 0)
            startup.afterThreads = [](rmshell::ShellRmcp& rmcp) {
                rmcp.asyncError(RM_ASYNC_ERROR_SEVERE, 42, nullptr);
            };
    }
    return rmshell::runDaemon(*table, kFactories, startup);
}
