// The daemon object of the configuration resource manager.
#include "ReroruVODaemon.h"

#include <sys/stat.h>

#include "CurrentDomain.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "cfd_errors.h"
#include "telk_base/CDaemon.h"

namespace {
// Only the existence of the file counts; its content is not read.
constexpr const char* kDebugFile = "/var/qv/cfg/DEBUG";
}

ReroruVODaemon::ReroruVODaemon(const char* name, unsigned int traceFileSize,
                               unsigned int workingSpaceSize, const char* traceLevels,
                               const char* traceOnLevels)
    : telk_rmf::RMDaemon(name, traceFileSize, workingSpaceSize, traceLevels, traceOnLevels, 0) {
    // The qualified call names this class's own refresh, which is what a virtual call inside a
    // constructor would reach anyway. It gives the debug flag a value from the start.
    ReroruVODaemon::refresh();
}

ReroruVODaemon::~ReroruVODaemon() = default;

void ReroruVODaemon::refresh() {
    struct stat st;
    // Any stat failure, not just a missing file, turns the flag off. Creating or removing the file
    // takes effect at the next refresh.
    ReroruVODebug = stat(kDebugFile, &st) == 0 ? 1 : 0;
    if (pTrace != nullptr)
        pTrace->recordFmtString(kCfdInfo, 1, kTrcStartup, "debug flag %d", ReroruVODebug);
}

void ReroruVODaemon::getStatus() {
    // Before pRmcp is set there is no provider or domain to report on, so only the short status is
    // printed.
    if (pRmcp == nullptr) {
        telk_base::CDaemon::printShortStatus();
        telk_base::CDaemon::printString("\n");
        return;
    }
    outputBasicStatus();
    outputStatusString();
    ReroruVOProvider* p = pRmcp->getGroupProvider();
    if (pCurrentDomain != nullptr && p != nullptr) {
        // The version prints as 0 when there is no journal or reading it fails; a status request
        // does not fail over it.
        unsigned long long version = 0;
        if (DomainJournal* j = pCurrentDomain->getJournal()) {
            try {
                version = j->getCommittedVersion();
            } catch (...) {
            }
        }
        // Pairs with getJournal above on every path, also when that returned no journal or the
        // version read threw.
        pCurrentDomain->relJournal();
        telk_base::CDaemon::printString("ConfigVersion: 0x%llx\n", version);
        telk_base::CDaemon::printString("Group %s:\n", p->getGroupName());
        telk_base::CDaemon::printString("   Providers: %d\n", p->getMemberCount());
        du_di_provider_t leader{};
        // The leader is the first member of the group's list. If that lookup does not yield
        // exactly one entry, the leader number the provider remembered last is used.
        const int number = p->getMemberAt(0, &leader) == 1
                               ? leader._gs_provider_info._gs_node_number
                               : p->getGroupLeader();
        uint64_t id = 0;
        const char* name = pCurrentDomain->getNodeNameByNumber(number, &id);
        // A number without a name in the domain is still printed, on its own.
        if (name != nullptr)
            telk_base::CDaemon::printString("   GroupLeader: %s, 0x%llx, %d\n", name,
                                            static_cast<unsigned long long>(id), number);
        else
            telk_base::CDaemon::printString("   GroupLeader: %d\n", number);
        telk_base::CDaemon::printString("\n");
    }
    outputMemoryStatus();
}
