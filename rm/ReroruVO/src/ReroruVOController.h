// The process's connection to group services, the two threads that
// dispatch its notifications, and the domain-control events (another
// sub-domain discovered, a merge).
#pragma once

#include <pthread.h>

#include "gscl/GSController.h"
#include "telk_base/CRunnable.h"

class ReroruVORmcp;

// The class library version this controller is built against.
inline constexpr unsigned int kGsclVersion = 0x3000C;

class ReroruVOController : public telk_gscl_V3::GSController {
  public:
    // Built through the V2 constructor: the class layer's own
    // subsystem-controller driver is never started (the framework's daemon
    // shell answers the controller), so the process has one controller
    // connection.
    explicit ReroruVOController(ReroruVORmcp* rmcp);
    ~ReroruVOController() override;
    ReroruVOController(const ReroruVOController&) = delete;
    ReroruVOController& operator=(const ReroruVOController&) = delete;

    ReroruVORmcp* getRmcp() const { return itsRmcp; }
    void domainControlCb(const du_di_domain_control_notification_t* notification) override;

    // The controller lock, held for writing by a join, a send, a subscribe
    // or an unsubscribe for its whole duration: one group-services request
    // of the process at a time.  Callbacks never take it.
    void lock();
    void unlock();

  private:
    ReroruVORmcp* itsRmcp;
    pthread_rwlock_t itsLock;
};

class lockController {
  public:
    explicit lockController(ReroruVOController* controller) : itsController(controller) {
        itsController->lock();
    }
    ~lockController() { itsController->unlock(); }
    lockController(const lockController&) = delete;
    lockController& operator=(const lockController&) = delete;

  private:
    ReroruVOController* itsController;
};

// Dispatches the controller's notifications (blocking) until the
// connection ends.
class ReroruVOGroupThread final : public telk_base::CRunnable {
  public:
    explicit ReroruVOGroupThread(ReroruVOController* controller);
    ~ReroruVOGroupThread();
    void* run(void* arg) override;

  private:
    ReroruVOController* itsController;
};
