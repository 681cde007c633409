// guestrelayd: the partition-command resource manager "Zyb.LparCmdRM",
// started by the hub when it starts (its definition file says AutoStart):
// it follows the console's managed nodes from its own start, not from a
// client's first command.  At the start it grants its class to the local
// administrators and makes the hub read its access list again; at the stop
// it ends its own two sessions before the framework goes.
#include <cstring>

#include "LparCmd.h"
#include "LparCmdTexts.h"
#include "rmf/RMErrors.h"
#include "srmcommon/srm_spawn.h"
#include "srmcommon/srm_trace.h"

namespace lparcmd {

namespace {

const rmshell::ClassFactory kFactories[] = {initLparCmd};
static_assert(sizeof kFactories / sizeof kFactories[0] == 1, "one factory per class of the table");

int g_argc = 0;
char** g_argv = nullptr;

// A fixed command line, run without a shell; its result does not matter.
void RunFixed(std::initializer_list<const char*> args) {
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    const pid_t pid = srm::spawn(argv[0], argv.data());
    if (pid > 0) srm::waitChild(pid);
}

class LparCmdRMRmcp : public rmshell::ShellRmcp {
  public:
    using rmshell::ShellRmcp::ShellRmcp;
    // The API's end first: until then a dispatch thread may still call this
    // object's virtual operations (an unbind at the hub's stop), which must
    // not meet the destructor's change of its type.
    ~LparCmdRMRmcp() override { cleanup(); }

  protected:
    // The hub joined a management domain: the partitions are reachable now.
    void onAsyncError(rm_async_error_level_t, int code, cu_error_t*) override {
        if ((code & 0x1000) == 0) return;
        auto* rccp = dynamic_cast<LparCmdRccp*>(findRccpByName("Zyb.LparCmd"));
        if (rccp == nullptr) {
            __VWarning("VIZ enters Cluster Mode: invalid pCmdRccp!");
            return;
        }
        rccp->initDRMCSession();
    }
};

}  // namespace

}  // namespace lparcmd

int main(int argc, char** argv) {
    using namespace lparcmd;
    g_argc = argc;
    g_argv = argv;
    rmshell::Startup startup;
    startup.beforeRmcp = [] {
        rmshell::blockDaemonSignals();
        srm::setCommonSetup({"ILPD", rmshell::trace(), &cmdDEBUG, kCatalogue, kMessages,
                             kMessageCount, kBadMessageId, "pym/LparCmdRM/guestrelayd"});
    };
    startup.newRmcp = [](const rmshell::DaemonTable& t, const rmshell::ClassFactory* f) {
        return static_cast<rmshell::ShellRmcp*>(new LparCmdRMRmcp(t, f));
    };
    startup.beforeThreads = [](rmshell::ShellRmcp& rmcp) {
        RunFixed({kAddAcl, "Zyb.LparCmd", "root@LOCALHOST", "rw"});
        RunFixed({kAddAcl, "Zyb.LparCmd", "vytroot@LOCALHOST", "rw"});
        RunFixed({kRefresh, "-s", "qvrmc"});
        for (int i = 1; i < g_argc; ++i)
            if (std::strncmp(g_argv[i], "Debug", 5) == 0) cmdDEBUG = 1;
        __VTrace("cmdDEBUG=%d", cmdDEBUG);
        cu_error_t* err = nullptr;
        auto* rccp =
            dynamic_cast<LparCmdRccp*>(rmcp.createRCCP(const_cast<char*>("Zyb.LparCmd"), &err));
        if (err != nullptr) cu_rel_error_1(err);
        if (rccp == nullptr)
            throw telk_rmf::RMOperError("main", __LINE__, __FILE__, "new Zyb.LparCmd", 0);
        rccp->initCmdPrivate();
    };
    startup.afterThreads = [](rmshell::ShellRmcp&) {
        if (theRccp()->startUp(g_argc, g_argv) == 0) __VError("Can't startUp pLparCmdRccp.");
    };
    startup.afterLoop = [](rmshell::ShellRmcp&) {
        if (theRccp() != nullptr) theRccp()->stop();
    };
    return rmshell::runDaemon(rmshell::kGuestrelaydTable, kFactories, startup);
}
