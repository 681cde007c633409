// nodekeeperd: the managed-node resource manager "Zyb.VIVID", started by the
// hub through its definition file (subsystem "nodekeeperd").  Its class
// control points are made at start, in the class table's order; a class
// without one yet is answered as not recognised.
#include <cstring>

#include "VividRmcp.h"
#include "rmf/RMErrors.h"
#include "vivid/vivid_log.h"
#include "vivid/vivid_messages.h"

namespace vivid {
namespace {

constexpr const char* kFile = "dms/vivid/nodekeeperd";

// A failed opening is traced and the daemon runs on; a later record opens
// the log then.
void startAuditLog() {
    const int rc = openAuditLog();
    if (rc == CLOG_SUCCESS) return;
    cu_error_t* error = nullptr;
    char* text = nullptr;
    if (cu_error_t* why = clogHandle ? clog_get_error(clogHandle) : nullptr)
        cu_get_errmsg_1(why, &text);
    if (text)
        cu_pkg_error_1(&error, 267, nullptr, kCatalogue, kMessageSet, kMsgLogInitWithText,
                       messageText(kMsgLogInitWithText), rc, text);
    else
        cu_pkg_error_1(&error, 267, nullptr, kCatalogue, kMessageSet, kMsgLogInit,
                       messageText(kMsgLogInit), rc);
    if (text) cu_rel_errmsg_1(text);
    rmshell::traceError("VIVID main", error);
    cu_rel_error_1(error);
}

// The class control points that exist, in start order.
void createClasses(rmshell::ShellRmcp& rmcp) {
    static const char* const kStartOrder[] = {"Zyb.DmsCtrl", "Zyb.NodeAuthenticate",
                                              "Zyb.PreManagedNode", "Zyb.ManagedNode",
                                              "Zyb.NodeGroup"};
    for (const char* name : kStartOrder) {
        unsigned i = 0;
        while (i < kClassCount && std::strcmp(kClassNames[i], name) != 0) ++i;
        if (i == kClassCount || kClassFactories[i] == nullptr) continue;
        cu_error_t* error = nullptr;
        telk_rmf::RMRccp* rccp = rmcp.createRCCP(const_cast<char*>(name), &error);
        if (error) cu_rel_error_1(error);
        if (!rccp) {
            const std::string step = std::string("new ") + (std::strchr(name, '.') + 1);
            throw telk_rmf::RMOperError("main", __LINE__, kFile, step.c_str(), 0);
        }
    }
}

}  // namespace
}  // namespace vivid

int main() {
    vivid::initTrace();
    rmshell::Startup startup;
    startup.beforeRmcp = rmshell::blockDaemonSignals;
    startup.newRmcp = [](const rmshell::DaemonTable& t, const rmshell::ClassFactory* f) {
        return static_cast<rmshell::ShellRmcp*>(new vivid::VIVIDRmcp(t, f));
    };
    startup.beforeThreads = [](rmshell::ShellRmcp& rmcp) {
        vivid::isOnAnPym();
        vivid::startAuditLog();
        vivid::createClasses(rmcp);
    };
    const int rc = rmshell::runDaemon(vivid::kNodekeeperdTable, vivid::kClassFactories, startup);
    vivid::closeAuditLog();
    return rc;
}
