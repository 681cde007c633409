// The one read-modify-write lock of the hub's ACL file, taken by every
// program that rewrites it (the configuration manager, the ACL editor).
// The hub reads the file without a lock: writers replace it by renaming a
// finished temporary over it, so a reader sees the old file or the new one
// whole.  Writers serialise on an exclusive flock of the file itself, so an
// edit made between another writer's read and rename is never lost.
#pragma once

namespace mcacl {

class AclFileLock {
  public:
    // Takes the lock on `path`.  The file held is re-checked after the lock
    // is granted: when a writer renamed a new file over the path meanwhile,
    // the lock moves to that one.  While the file does not exist, the lock
    // of its directory stands for it.  Blocks until granted; on failure
    // ok() is false and failedCall()/error() say why.
    explicit AclFileLock(const char* path);
    ~AclFileLock();
    AclFileLock(const AclFileLock&) = delete;
    AclFileLock& operator=(const AclFileLock&) = delete;

    bool ok() const { return itsError == 0; }
    // The locked file open for reading at offset 0, -1 when it does not
    // exist (the directory is locked instead).  Owned by the lock.
    int fd() const { return itsFd; }
    const char* failedCall() const { return itsCall; }
    int error() const { return itsError; }

  private:
    int itsFd = -1;
    int itsDirFd = -1;
    int itsError = 0;
    const char* itsCall = "";
};

}  // namespace mcacl
