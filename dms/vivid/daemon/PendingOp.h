/*
 * One pending one-shot operation of a class's scheduler, known by its token
 * (the scheduler ignores a token whose operation is gone).  Scheduling again
 * replaces the pending one; removing it waits for it when it is running, so
 * the caller must hold no lock the operation takes.
 */
#ifndef QV_VIVID_PENDINGOP_H
#define QV_VIVID_PENDINGOP_H

#include <time.h>

#include <mutex>

#include "rmf/RMSchedule.h"

namespace vivid {

class PendingOp {
  public:
    /* A new operation due at `due`, replacing the pending one. */
    void schedule(telk_rmf::RMSchedule* scheduler, const char* name, void (*run)(void*), void* arg,
                  timespec due) {
        if (scheduler == nullptr) return;
        void* token = scheduler->addOperation(name, run, arg, &due);
        void* previous = nullptr;
        {
            std::lock_guard<std::mutex> hold(itsLock);
            previous = itsToken;
            itsToken = token;
        }
        // Two callers at once: the later one stands for both.
        if (previous != nullptr) scheduler->removeOperation(previous);
    }
    /* The pending operation removed (a running one ends first). */
    void remove(telk_rmf::RMSchedule* scheduler) {
        void* token = nullptr;
        {
            std::lock_guard<std::mutex> hold(itsLock);
            token = itsToken;
            itsToken = nullptr;
        }
        if (token != nullptr && scheduler != nullptr) scheduler->removeOperation(token);
    }
    /* The token now, and forgetting it if it is still that one. */
    void* current() {
        std::lock_guard<std::mutex> hold(itsLock);
        return itsToken;
    }
    void forget(void* token = nullptr) {
        std::lock_guard<std::mutex> hold(itsLock);
        if (token == nullptr || itsToken == token) itsToken = nullptr;
    }

  private:
    std::mutex itsLock;
    void* itsToken = nullptr;
};

}  // namespace vivid

#endif
