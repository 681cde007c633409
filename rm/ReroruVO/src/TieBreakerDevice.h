// The device side of one tie-breaker: its type's module opened with the
// copies of its settings, the reservation with its waits, the heartbeat
// and the release retried on the scheduler.  Its own lock guards all of it;
// nothing here takes another lock while holding it, and nothing waits for
// the scheduler while holding it (a scheduled heartbeat or retry is
// withdrawn by a generation count: one already due runs later and does
// nothing).  A reservation's waits give the lock back, so that the reads,
// a stale heartbeat on the scheduler's thread and a deactivation are not
// held up by them; a reservation, release or heartbeat asked for meanwhile
// waits for the one running to end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "tb_modules.h"

namespace telk_rmf {
class RMSchedule;
}

// What activation copies from the tie-breaker's row.
struct TieBreakerSettings {
    std::string type;
    std::string deviceInfo;
    std::string reprobeData;
    uint32_t releaseRetryPeriod = 0;
    uint32_t heartbeatPeriod = 0;
    uint32_t preReserveWaitTime = 0;
    uint32_t postReserveWaitTime = 0;
};

class TieBreakerDevice {
  public:
    // `lost` is called, without the lock, when a heartbeat finds the device
    // lost; `scheduler` runs the heartbeat and the release retry (none: they
    // are not scheduled).
    TieBreakerDevice(std::string name, telk_rmf::RMSchedule* scheduler, std::function<void()> lost);
    // Deactivates, then withdraws what is still scheduled (waiting for one
    // that runs: it needs only this lock, which is free then).
    ~TieBreakerDevice();
    TieBreakerDevice(const TieBreakerDevice&) = delete;
    TieBreakerDevice& operator=(const TieBreakerDevice&) = delete;

    // The module's init with the copies; its failure throws (the module's
    // own message when it left one) and leaves the device inactive.  Active
    // already: nothing.
    void activate(const TieBreakerSettings& settings, const tb_func_table_t* module,
                  const char* localInfo);
    // Releases a held reservation, withdraws the heartbeat or retry, and the
    // module's term; its failure throws "tb_term".  A reservation in one of
    // its waits ends then, denied.
    void deactivate();
    // 1 granted, 2 denied, 3 undecided; the module's -1 throws "tb_reserve".
    int reserve();
    void release();
    // The heartbeat: 0 still held, else the module's answer (the
    // reservation is then gone).
    int heartbeat();

    bool isActive();
    bool isReserved();
    std::string getType();
    uint32_t getHeartbeatPeriod();
    uint32_t getPreReserveWaitTime();
    uint32_t getPostReserveWaitTime();

  private:
    struct Ticket {
        TieBreakerDevice* device;
        uint64_t generation;
        int kind;
        void* token;
        bool done;
    };
    static void runTicket(void* ticket);
    void cancelOp();
    void scheduleOp(int kind, uint32_t seconds);
    void awaitNoReservation(std::unique_lock<std::mutex>& hold);
    bool waitUnlocked(std::unique_lock<std::mutex>& hold, uint32_t seconds);
    int releaseLocked();
    int heartbeatLocked();
    void clear();

    const std::string itsName;
    telk_rmf::RMSchedule* const itsScheduler;
    const std::function<void()> itsLost;
    std::mutex itsLock;
    // Told when a reservation ends or a deactivation asks it to.
    std::condition_variable itsChange;
    bool itsReserving = false;
    bool itsAbandon = false;
    bool itsActive = false;
    bool itsReserved = false;
    TieBreakerSettings itsSettings;
    const tb_func_table_t* itsModule = nullptr;
    void* itsToken = nullptr;
    uint64_t itsOpGeneration = 0;
    bool itsOpPending = false;
    std::list<std::unique_ptr<Ticket>> itsTickets;
};
