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

#include "rmshell/Shell.h"

namespace vivid {

inline constexpr unsigned int kClassCount = 5;
extern const char* const kClassNames[kClassCount];
extern const rmshell::ClassFactory kClassFactories[kClassCount];
extern const rmshell::DaemonTable kNodekeeperdTable;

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

/* Whether this program runs on the console ("/opt/vyt/bin/lsvyt" opens for
 * reading); looked at once, the first time, and the same for every class. */
bool isOnAnPym();

}  // namespace vivid

#endif
