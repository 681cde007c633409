/*
 * nodekeeperd's control point "Zyb.VIVID": the class table of its five
 * classes (looked up by exact name; a class without a factory yet is
 * answered as not recognised), the local registry tree, and the lock the
 * node-table writers share.
 */
#ifndef QV_VIVID_RMCP_H
#define QV_VIVID_RMCP_H

#include <functional>
#include <mutex>

#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmshell/Shell.h"

namespace rmshell {
class StdErrors;
}

namespace vivid {

inline constexpr unsigned int kClassCount = 5;
extern const char* const kClassNames[kClassCount];
extern const rmshell::ClassFactory kClassFactories[kClassCount];
extern const rmshell::DaemonTable kNodekeeperdTable;
/* The daemon table's error texts, one instance for every class. */
const rmshell::StdErrors& nodekeeperdErrors();

class VIVIDRmcp : public rmshell::ShellRmcp {
  public:
    VIVIDRmcp(const rmshell::DaemonTable& table, const rmshell::ClassFactory* factories);
    ~VIVIDRmcp() override;

    /* Taken around every change to the hub's node tables, always last. */
    std::mutex tableSyncMutex;

    /* Run before a severe asynchronous error ends the process: what must
     * reach disk first (the managed-node part fills it). */
    static void setStopFlush(std::function<void()> flush);

  protected:
    void onAsyncError(rm_async_error_level_t level, int code, cu_error_t* error) override;
};

/* A class's resource table in the daemon's tree (mounted by the caller),
 * keyed by ResourceHandle; in a peer domain it holds this node's rows
 * alone.  `cached` as the table call takes it. */
telk_rmf::RMBaseTable* openResourceTable(VIVIDRmcp* rmcp, const char* name,
                                         telk_rmf::RMPersAttrDefs* defs, unsigned int count,
                                         int cached);
/* The same, cached, in explicit sync mode: changes reach the stored table
 * at its sync() alone.  Throws naming `routine` when the table is not
 * cached. */
telk_rmf::RMCachedTable* openSyncedTable(VIVIDRmcp* rmcp, const char* name,
                                         telk_rmf::RMPersAttrDefs* defs, unsigned int count,
                                         const char* routine);

/* Calls `make` with the handle and variety of every stored row (a class's
 * constructor making its resources). */
void forEachStoredResource(telk_rmf::RMBaseTable* table,
                           const std::function<void(const qv_resource_handle_t*, unsigned)>& make);

/* Whether this program runs on the console ("/opt/vyt/bin/lsvyt" opens for
 * reading); looked at once, the first time, and the same for every class. */
bool isOnAnPym();

}  // namespace vivid

#endif
