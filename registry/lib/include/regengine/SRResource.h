// Base of every named, lockable engine object, with the guards that bracket
// an operation on one.
#ifndef REGENGINE_SRRESOURCE_H
#define REGENGINE_SRRESOURCE_H

#include "regengine/SRString.h"

class SRResource {
  public:
    explicit SRResource(const SRString& name);
    virtual ~SRResource();

    virtual int lockRead() = 0;
    virtual int lockWrite(unsigned char flag) = 0;
    virtual int unlockRead() = 0;
    virtual int unlockWrite() = 0;
    virtual int checkpoint() = 0;
    virtual int synchronize() = 0;
    virtual int recover() = 0;
    virtual void markDeleted() { deletedMark_ = 1; }

    const SRString& name() const { return resourceName_; }
    bool isMarkedDeleted() const { return deletedMark_ != 0; }
    unsigned char writeFlag() const { return writeFlag_; }
    void writeFlag(unsigned char flag) { writeFlag_ = flag; }

    // Read lock for one scope; failures throw SRException.
    class ReadOperation {
      public:
        explicit ReadOperation(SRResource* resource);
        ~ReadOperation() noexcept(false);
        ReadOperation(const ReadOperation&) = delete;
        ReadOperation& operator=(const ReadOperation&) = delete;

      private:
        SRResource* resource_;
        int unwinding_;
    };

    // Write bracket: lockWrite and checkpoint on construction; on leaving the
    // scope synchronize (commit) or, after cancel(), recover (roll back), then
    // unlockWrite.  Failures throw SRException, but never while the scope is
    // left by an exception: then the bracket rolls back and releases quietly.
    // A thread cancelled while it waits for the lock leaves as the lock's
    // clean-up handlers say; once it holds the lock, its cancellation waits
    // until the bracket has ended, so a write is never cut in half.
    class WriteOperation {
      public:
        explicit WriteOperation(SRResource* resource);
        ~WriteOperation() noexcept(false);
        WriteOperation(const WriteOperation&) = delete;
        WriteOperation& operator=(const WriteOperation&) = delete;
        void cancel() { commit_ = 0; }

      protected:
        WriteOperation(SRResource* resource, int* rc);

      private:
        SRResource* resource_;
        int* rc_;
        unsigned char commit_;
        int unwinding_;
        int cancelState_;
    };

    // As WriteOperation, but the caller's result variable decides: 0 commits,
    // anything else rolls back.
    class WriteOperationRC : public WriteOperation {
      public:
        WriteOperationRC(SRResource* resource, int& rc) : WriteOperation(resource, &rc) {}
    };

    // lockWrite/unlockWrite around a scope, results ignored.
    class WriteLock {
      public:
        explicit WriteLock(SRResource* resource);
        ~WriteLock();
        WriteLock(const WriteLock&) = delete;
        WriteLock& operator=(const WriteLock&) = delete;

      private:
        SRResource* resource_;
    };

  private:
    unsigned char deletedMark_ = 0;
    unsigned char writeFlag_ = 0;
    SRString resourceName_;
};

#endif
