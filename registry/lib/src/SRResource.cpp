/*
 * Scoped guards that tie a resource's locks to C++ scopes. A read operation only locks and
 * unlocks; a write operation also takes a checkpoint on entry and, on leaving, synchronizes or
 * recovers before it unlocks. A failed lock or checkpoint throws from the operation's constructor,
 * so a constructed operation holds its lock.
 */
#include "regengine/SRResource.h"

#include <pthread.h>

#include <exception>

#include "regengine/SRException.h"
#include "regengine/sr_codes.h"

SRResource::SRResource(const SRString& name) : resourceName_(name) {}
SRResource::~SRResource() = default;

// A guard's destructor throws only when its scope ends normally: while an
// exception (or a thread's cancellation) unwinds the stack, a second throw
// would end the process.
SRResource::ReadOperation::ReadOperation(SRResource* resource)
    : resource_(resource), unwinding_(std::uncaught_exceptions()) {
    const int rc = resource_->lockRead();
    if (rc != SR_OK) throw SRException(rc);
}

SRResource::ReadOperation::~ReadOperation() noexcept(false) {
    const int rc = resource_->unlockRead();
    if (rc != SR_OK && std::uncaught_exceptions() == unwinding_) throw SRException(rc);
}

SRResource::WriteOperation::WriteOperation(SRResource* resource)
    : WriteOperation(resource, nullptr) {}

SRResource::WriteOperation::WriteOperation(SRResource* resource, int* rc)
    : resource_(resource), rc_(rc), commit_(1), unwinding_(std::uncaught_exceptions()) {
    int code = resource_->lockWrite(0);
    if (code != SR_OK) throw SRException(code);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState_);
    code = resource_->checkpoint();
    if (code != SR_OK) {
        // No destructor runs for a guard whose constructor throws, so the lock and the cancel
        // state are given back here.
        resource_->unlockWrite();
        pthread_setcancelstate(cancelState_, nullptr);
        throw SRException(code);
    }
}

SRResource::WriteOperation::~WriteOperation() noexcept(false) {
    const bool quiet = std::uncaught_exceptions() != unwinding_;
    // The caller's code is read only now, so its last value decides: SR_OK commits, anything else
    // rolls back. Without a pointer commit_ decides, and an unwinding exception rolls back either
    // way.
    const bool commit = !quiet && (rc_ ? *rc_ == SR_OK : commit_ != 0);
    int code = commit ? resource_->synchronize() : resource_->recover();
    const int unlocked = resource_->unlockWrite();
    if (code == SR_OK) code = unlocked;
    pthread_setcancelstate(cancelState_, nullptr);
    if (code != SR_OK && !quiet) throw SRException(code);
}

SRResource::WriteLock::WriteLock(SRResource* resource) : resource_(resource) {
    resource_->lockWrite(0);
}

SRResource::WriteLock::~WriteLock() { resource_->unlockWrite(); }
