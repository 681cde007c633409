// logkeepd: the audit-log resource manager "Zyb.AuditRM", started by the hub
// through its resource-manager definition (subsystem "logkeepd").
//
// Before any request is served, main builds the audit-log class control
// point, then the template class's (which attaches every stored template to
// its log), then prepares the record file; only then do the four dispatch
// threads start.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "AuditLog.h"
#include "rmf/RMErrors.h"
#include "rmshell/Shell.h"

namespace logkeepd {

class AuditRMDaemon : public rmshell::ShellDaemon {
  public:
    using rmshell::ShellDaemon::ShellDaemon;
};

class AuditRMRmcp : public rmshell::ShellRmcp {
  public:
    using rmshell::ShellRmcp::ShellRmcp;
};

namespace {

const rmshell::ClassFactory kFactories[] = {initAuditLog, initAuditLogTemplate};
static_assert(sizeof kFactories / sizeof kFactories[0] == 2, "one factory per class of the table");

void BuildClasses(rmshell::ShellRmcp& rmcp) {
    auto* logs = new (std::nothrow) AuditLogRccp("Zyb.AuditLog", RM_OBJECT_BASIC, &rmcp);
    if (logs == nullptr)
        throw telk_rmf::RMOperError("main", __LINE__, __FILE__, "new AuditLogRccp", ENOMEM);
    auto* templates =
        new (std::nothrow) AuditLogTemplateRccp("Zyb.AuditLogTemplate", RM_OBJECT_BASIC, &rmcp);
    if (templates == nullptr)
        throw telk_rmf::RMOperError("main", __LINE__, __FILE__, "new AuditLogTemplateRccp", ENOMEM);
    logs->prepareFile();
    // The benchmark's comparison: every change flushed as a flush of the
    // whole mapping instead of the pages it wrote.
    const char* flush = std::getenv("LOGKEEPD_FLUSH");
    if (flush != nullptr && std::strcmp(flush, "whole") == 0) logs->setWholeFlush(true);
}

}  // namespace

}  // namespace logkeepd

int main() {
    rmshell::Startup startup;
    startup.newDaemon = [](const rmshell::DaemonTable& t) -> rmshell::ShellDaemon* {
        return new (std::nothrow) logkeepd::AuditRMDaemon(t);
    };
    startup.newRmcp = [](const rmshell::DaemonTable& t,
                         const rmshell::ClassFactory* f) -> rmshell::ShellRmcp* {
        return new (std::nothrow) logkeepd::AuditRMRmcp(t, f);
    };
    startup.beforeThreads = logkeepd::BuildClasses;
    return rmshell::runDaemon(rmshell::kLogkeepdTable, logkeepd::kFactories, startup);
}
