// One tie-breaker's device: activation, reservation, heartbeat, release.
#include "TieBreakerDevice.h"

#include <chrono>
#include <ctime>
#include <vector>

#include "cfd_errors.h"
#include "cfd_messages.h"
#include "nodeutil/cu_error.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"

namespace {

// Stored in a Ticket so that runTicket can tell which of the two operations has come due. Both
// share one pending slot, so scheduling either replaces the other.
enum OpKind : int { kOpHeartbeat = 1, kOpReleaseRetry = 2 };

void trace(const char* format, int value) {
    if (pTrace) pTrace->recordFmtString(kCfdInfo, 1, kTrcText, format, value);
}

// A module's failure: raised with the details it left in the thread's
// error (its own message, so that the client reads why), else as the
// framework's error of the operation.
[[noreturn]] void raiseModuleError(const char* where, int line, const char* operation, int rc) {
    cu_error_t* e = nullptr;
    // The thread's error is used only if its id equals rc and it names a message and a catalog.
    // Callers that run cu_set_no_error_1 before the module call keep an older error from matching
    // here.
    if (cu_get_error_1(&e) == 0 && e != nullptr && e->cu_error_id == rc && e->cu_msg_num != 0 &&
        e->cu_msg_cat != nullptr) {
        try {
            CFDException(where, line, __FILE__, e);
        } catch (...) {
            // e belongs to this function, so it is released before the exception travels on.
            cu_rel_error_1(e);
            throw;
        }
    }
    cu_rel_error_1(e);
    telk_rmf::RMMapErrorToException(where, unsigned(line), __FILE__, operation, rc);
}

}  // namespace

TieBreakerDevice::TieBreakerDevice(std::string name, telk_rmf::RMSchedule* scheduler,
                                   std::function<void()> lost)
    : itsName(std::move(name)), itsScheduler(scheduler), itsLost(std::move(lost)) {}

TieBreakerDevice::~TieBreakerDevice() {
    try {
        // A failing release or term may throw here, and an exception leaving a destructor would
        // end the process.
        deactivate();
    } catch (std::exception& e) {
        if (pTrace) pTrace->recordString(kCfdErrors, 1, kTrcError, e.what());
    }
    // Every operation ever scheduled is withdrawn: one still due never runs,
    // one running (it may be past the lock, telling of a loss) is waited
    // for.  Finished ones are unknown to the scheduler and return at once.
    std::vector<void*> tokens;
    {
        std::lock_guard<std::mutex> hold(itsLock);
        for (auto& t : itsTickets) tokens.push_back(t->token);
    }
    if (itsScheduler != nullptr)
        for (void* token : tokens) itsScheduler->removeOperation(token);
}

// Expects itsLock to be held. Tickets and the generation count stay untouched, because the
// scheduler may still hold pointers to the tickets.
void TieBreakerDevice::clear() {
    itsSettings = TieBreakerSettings{};
    itsModule = nullptr;
    itsToken = nullptr;
    itsActive = false;
    itsReserved = false;
}

void TieBreakerDevice::activate(const TieBreakerSettings& settings, const tb_func_table_t* module,
                                const char* localInfo) {
    std::lock_guard<std::mutex> hold(itsLock);
    // New settings passed to an active device are ignored; they take effect only after a
    // deactivate.
    if (itsActive) return;
    itsSettings = settings;
    itsModule = module;
    itsToken = nullptr;
    if (itsModule != nullptr && itsModule->init != nullptr) {
        cu_set_no_error_1();
        const int rc = itsModule->init(&itsToken, itsSettings.deviceInfo.c_str(),
                                       itsSettings.reprobeData.c_str(), localInfo);
        if (rc != 0) {
            // Must come before the raise, which does not return. reserve() tests itsModule and not
            // itsActive, so a module left set here could still be called.
            clear();
            raiseModuleError("TieBreakerDevice::activate", __LINE__, "tb_init", rc);
        }
    }
    itsActive = true;
    if (pTrace)
        pTrace->recordFmtString(kCfdInfo, 1, kTrcText, "tie breaker %s of type %s activated",
                                itsName.c_str(), itsSettings.type.c_str());
}

void TieBreakerDevice::deactivate() {
    std::unique_lock<std::mutex> hold(itsLock);
    // Module calls are made with the lock held, so itsReserving can be seen true here only while
    // the reservation is in one of its waits.
    if (itsReserving) {
        itsAbandon = true;
        itsChange.notify_all();
        awaitNoReservation(hold);
        // Reset only once the reservation has ended; left true, it would cut the next
        // reservation's wait short at once.
        itsAbandon = false;
    }
    if (itsReserved) releaseLocked();
    if (!itsActive) return;
    // Comes after releaseLocked, which schedules a retry when the release fails; that retry must
    // not reach the module after term.
    cancelOp();
    const int rc =
        itsModule != nullptr && itsModule->term != nullptr ? itsModule->term(itsToken) : 0;
    // Throwing skips clear(), so the device stays active with its module and token, and
    // deactivate() can be called again.
    if (rc != 0)
        throw telk_rmf::RMOperError("TieBreakerDevice::deactivate", __LINE__, __FILE__, "tb_term",
                                    rc);
    clear();
}

// The scheduler is not told. A ticket made at generation 5 finds 6 when it runs, and returns
// without touching the module.
void TieBreakerDevice::cancelOp() {
    ++itsOpGeneration;
    itsOpPending = false;
}

void TieBreakerDevice::scheduleOp(int kind, uint32_t seconds) {
    cancelOp();
    if (itsScheduler == nullptr) return;
    // Tickets whose operation ran are dropped.
    itsTickets.remove_if([](const std::unique_ptr<Ticket>& t) { return t->done; });
    timespec when{};
    clock_gettime(CLOCK_REALTIME, &when);
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(qv::scaled_seconds(double(seconds)))
            .count();
    when.tv_sec += time_t(us / 1000000);
    when.tv_nsec += long((us % 1000000) * 1000);
    // Carries whole seconds: 2.5 s added to a clock at .7 s gives 1200000000 ns, which becomes one
    // more second and 200000000 ns.
    if (when.tv_nsec >= 1000000000) {
        when.tv_sec += 1;
        when.tv_nsec -= 1000000000;
    }
    itsTickets.push_back(
        std::make_unique<Ticket>(Ticket{this, itsOpGeneration, kind, nullptr, false}));
    Ticket* ticket = itsTickets.back().get();
    // The lock is held until the token is stored, so an operation that starts at once blocks in
    // runTicket until this is finished.
    ticket->token = itsScheduler->addOperation(
        kind == kOpHeartbeat ? "TieBreakerHeartbeat" : "TieBreakerReleaseRetry",
        &TieBreakerDevice::runTicket, ticket, &when);
    itsOpPending = true;
}

void TieBreakerDevice::runTicket(void* arg) {
    auto* ticket = static_cast<Ticket*>(arg);
    TieBreakerDevice* self = ticket->device;
    bool lost = false;
    {
        std::lock_guard<std::mutex> hold(self->itsLock);
        const bool current = self->itsOpPending && ticket->generation == self->itsOpGeneration;
        // Set for outdated tickets too, so that the next scheduleOp can free them.
        ticket->done = true;
        if (!current) return;
        self->itsOpPending = false;
        // Read the ticket no later than this: both calls below may reach scheduleOp, which frees
        // tickets marked done, this one included.
        if (ticket->kind == kOpHeartbeat)
            lost = self->heartbeatLocked() != 0;
        else
            self->releaseLocked();
    }
    // The re-evaluation of the quorum takes the domain resource's lock:
    // asked for only once this lock is given back.
    if (lost && self->itsLost) self->itsLost();
}

void TieBreakerDevice::awaitNoReservation(std::unique_lock<std::mutex>& hold) {
    itsChange.wait(hold, [this] { return !itsReserving; });
}

// Seconds (scaled for the tests, QV_TIME_SCALE) with the lock given back;
// false when a deactivation cut them short.
bool TieBreakerDevice::waitUnlocked(std::unique_lock<std::mutex>& hold, uint32_t seconds) {
    // wait_for returns the predicate's value, so a wait that runs its full time gives false,
    // negated to true.
    return !itsChange.wait_for(hold, qv::scaled_seconds(double(seconds)),
                               [this] { return itsAbandon; });
}

int TieBreakerDevice::reserve() {
    std::unique_lock<std::mutex> hold(itsLock);
    awaitNoReservation(hold);
    // Stops an earlier heartbeat or release retry from acting on the device during the waits
    // below.
    cancelOp();
    if (itsModule == nullptr || itsModule->reserve == nullptr) {
        itsReserved = false;
        return 2;
    }
    // Ends before the lock is given back for good, whichever way it ends.
    struct Reserving {
        TieBreakerDevice* self;
        explicit Reserving(TieBreakerDevice* s) : self(s) { self->itsReserving = true; }
        // Also runs when the module's failure throws; otherwise callers in awaitNoReservation
        // would wait forever.
        ~Reserving() {
            self->itsReserving = false;
            self->itsChange.notify_all();
        }
    } reserving(this);
    if (itsSettings.preReserveWaitTime != 0) {
        trace("tb_reserve waits PreReserveWaitTime=%d", int(itsSettings.preReserveWaitTime));
        if (!waitUnlocked(hold, itsSettings.preReserveWaitTime)) {
            itsReserved = false;
            return 2;
        }
    }
    cu_set_no_error_1();
    const int rc = itsModule->reserve(itsToken);
    trace("p_t_reserve() returns %d", rc);
    if (rc == 1) {
        itsReserved = true;
        if (itsSettings.postReserveWaitTime != 0) {
            trace("tb_reserve waits PostReserveWaitTime=%d", int(itsSettings.postReserveWaitTime));
            // Cut short: granted, so the deactivation releases it.
            if (!waitUnlocked(hold, itsSettings.postReserveWaitTime)) return 2;
            // The device may have been lost during the wait, so the grant is confirmed first. The
            // module is called directly because heartbeatLocked would also schedule the next beat.
            if (itsModule->heartbeat != nullptr && itsModule->heartbeat(itsToken) != 0) {
                if (pTrace)
                    pTrace->recordString(kCfdInfo, 1, kTrcText, "tb_reserve: tb is lost again");
                itsReserved = false;
                return 2;
            }
        }
        if (itsModule->heartbeat != nullptr && itsSettings.heartbeatPeriod != 0)
            scheduleOp(kOpHeartbeat, itsSettings.heartbeatPeriod);
        return 1;
    }
    itsReserved = false;
    // Only -1 throws; any other answer, such as 2 or 3, goes back to the caller unchanged.
    if (rc == -1) raiseModuleError("TieBreakerDevice::reserve", __LINE__, "tb_reserve", rc);
    return rc;
}

// A loss found here is reported only by the return value; itsLost is called from runTicket alone.
int TieBreakerDevice::heartbeat() {
    std::unique_lock<std::mutex> hold(itsLock);
    awaitNoReservation(hold);
    return heartbeatLocked();
}

int TieBreakerDevice::heartbeatLocked() {
    if (itsModule == nullptr || itsModule->heartbeat == nullptr) return 0;
    const int rc = itsModule->heartbeat(itsToken);
    if (rc != 0) {
        trace("tb_reserve_hb: tb is lost, rc=%d", rc);
        itsReserved = false;
        return rc;
    }
    // Replaces any pending beat, so a heartbeat asked for by hand restarts the period. After a
    // loss nothing is scheduled and the beats end.
    if (itsSettings.heartbeatPeriod != 0) scheduleOp(kOpHeartbeat, itsSettings.heartbeatPeriod);
    return 0;
}

// Expects itsLock to be held. On failure itsReserved stays true and, with a nonzero period, the
// retry comes back here through runTicket until a release succeeds or the operation is withdrawn.
int TieBreakerDevice::releaseLocked() {
    cancelOp();
    if (itsModule == nullptr || itsModule->release == nullptr) {
        itsReserved = false;
        return 0;
    }
    const int rc = itsModule->release(itsToken);
    trace("p_tb_release returns %d", rc);
    if (rc == 0)
        itsReserved = false;
    else if (itsSettings.releaseRetryPeriod != 0)
        scheduleOp(kOpReleaseRetry, itsSettings.releaseRetryPeriod);
    return rc;
}

// The module's answer is dropped, so isReserved() is how a caller learns that the release has not
// succeeded yet.
void TieBreakerDevice::release() {
    std::unique_lock<std::mutex> hold(itsLock);
    awaitNoReservation(hold);
    releaseLocked();
}

bool TieBreakerDevice::isActive() {
    std::lock_guard<std::mutex> hold(itsLock);
    return itsActive;
}
// Already true during the wait after a grant, before reserve() has returned 1.
bool TieBreakerDevice::isReserved() {
    std::lock_guard<std::mutex> hold(itsLock);
    return itsReserved;
}
// Returns a copy made under the lock; it is empty once the device is deactivated, as clear()
// resets the settings.
std::string TieBreakerDevice::getType() {
    std::lock_guard<std::mutex> hold(itsLock);
    return itsSettings.type;
}
uint32_t TieBreakerDevice::getHeartbeatPeriod() {
    std::lock_guard<std::mutex> hold(itsLock);
    return itsSettings.heartbeatPeriod;
}
uint32_t TieBreakerDevice::getPreReserveWaitTime() {
    std::lock_guard<std::mutex> hold(itsLock);
    return itsSettings.preReserveWaitTime;
}
uint32_t TieBreakerDevice::getPostReserveWaitTime() {
    std::lock_guard<std::mutex> hold(itsLock);
    return itsSettings.postReserveWaitTime;
}
