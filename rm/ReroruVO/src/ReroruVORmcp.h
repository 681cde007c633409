// The resource-manager control point of "Zyb.ReroruVO": the node-local
// registry tree, the scheduler, the group-services controller with the
// provider of "Zyb.ReroruVO", the two membership subscribers and the two
// group threads, the daemon-wide configuration lock, and the table of the
// six resource classes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "rmf/RMClasses.h"
#include "rmf/RMSchedule.h"

class ReroruVOController;
class ReroruVOProvider;
class ReroruVOSubscriber;
class ReroruVOGroupThread;

// Framework flags of the control point: bit 1 leaves the resource manager
// API uninitialised (the test drivers, which serve no hub).
inline constexpr unsigned int kRmcpNoApi = 2;

class ReroruVORmcp : public telk_rmf::RMRmcp {
  public:
    // Anything that cannot be made (tree, lock, scheduler, controller,
    // provider, subscribers, group threads) is released again and the
    // failure passes on: the daemon does not run with half a control point.
    ReroruVORmcp(const char* name, int version, unsigned int frameworkFlags = 0);
    ~ReroruVORmcp() override;
    ReroruVORmcp(const ReroruVORmcp&) = delete;
    ReroruVORmcp& operator=(const ReroruVORmcp&) = delete;

    void connectionChanged(rm_conn_changed_t change) override;
    telk_rmf::RMRccp* createRCCP(char* className, cu_error_t** error) override;
    void asyncError(rm_async_error_level_t level, int code, cu_error_t* error) override;

    void cleanup();

    // Schedules "timeoutRMgrApiConn" for now plus `seconds`, replacing a
    // pending one; its handle.
    void* schedTimeoutOp(int seconds);
    void handleTimeoutOp();

    void startCallbackThreads();
    void waitCallbackThreads();
    void RMapiInit();
    void RMapiTerm();

    // 0 or the group-services return code of the connection; once the
    // control point's clean-up has begun, no connection is made.
    int connectGS(long long timeLimitMicroseconds);
    // Ends the connection and collects its group threads, also those that
    // ended by themselves.
    void disconnectGS();

    void rdlock();
    void wrlock();
    void rwunlock();

    telk_rmf::RMTree* getIWTree() const { return itsIWTree; }
    telk_rmf::RMSchedule* getScheduler() const { return itsScheduler; }
    ReroruVOController* getGSController() const { return itsController; }
    ReroruVOProvider* getGroupProvider() const { return itsProvider; }
    ReroruVOSubscriber* getHostMembershipSubscriber() const { return itsHostSubscriber; }
    ReroruVOSubscriber* getAdapterMembershipSubscriber() const { return itsAdapterSubscriber; }
    // Index 0 or 1; another index is traced and yields none.
    ReroruVOGroupThread* getGroupThread(int index) const;
    int isVIZConnected() const { return itsVIZConnected.load(); }
    // Set by the online and offline sequences from their stop of the hub
    // until the resource manager API is started again.
    void setHubRestarting(bool restarting) { itsHubRestarting.store(restarting); }
    int isRMapiInited() const { return itsApiInited; }
    int getRMThreadsActive() {
        std::lock_guard<std::mutex> hold(itsCallbackLock);
        return itsCallbackThreads;
    }

    // The connection attempts of the last connectGS (for the drivers).
    int getConnectTries() const { return itsConnectTries; }

  private:
    void release();

    telk_rmf::RMTree* itsIWTree = nullptr;
    telk_rmf::RMSchedule* itsScheduler = nullptr;
    ReroruVOController* itsController = nullptr;
    ReroruVOProvider* itsProvider = nullptr;
    ReroruVOSubscriber* itsHostSubscriber = nullptr;
    ReroruVOSubscriber* itsAdapterSubscriber = nullptr;
    ReroruVOGroupThread* itsGroupThreads[2] = {nullptr, nullptr};
    std::mutex itsCallbackLock;
    int itsCallbackThreads = 1;
    int itsApiInited = 1;
    pthread_rwlock_t itsLock;
    bool itsLockInited = false;
    // The hub connection's timeout: scheduled and removed on the library's
    // callback threads, cleared by the scheduler's thread when it runs.
    std::atomic<void*> itsTimeoutOp{nullptr};
    // Removes the scheduled timeout, if any.
    void cancelTimeoutOp();
    // Written by the library's callback threads, read by the scheduler's
    // time-out and by the group threads' joins.
    std::atomic<int> itsVIZConnected{0};
    int itsConnectTries = 0;
    std::atomic<bool> itsHubRestarting{false};
    // Set when the clean-up begins: no timeout and no group connection
    // starts after it.
    std::atomic<bool> itsStopping{false};
    // The group threads' start and collection: a sequence on the state
    // change thread and the clean-up may connect or disconnect at once.
    std::mutex itsGroupConnLock;
    bool itsGroupThreadsStarted = false;  // under itsGroupConnLock
};

// The classes of "Zyb.ReroruVO" and the functions that make their class
// control points.
struct ResourceClassEntry {
    const char* className;
    telk_rmf::RMRccp* (*init)(const char* className, ReroruVORmcp* rmcp);
};
inline constexpr int numberOfClasses = 6;
extern const ResourceClassEntry resourceClasses[numberOfClasses];

// The daemon's control point (set once by main or a driver).
extern ReroruVORmcp* pRmcp;
// Set by the daemon's refresh while "/var/qv/cfg/DEBUG" exists.
extern int ReroruVODebug;
