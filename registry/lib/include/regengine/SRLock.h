// The engine's locks: a process-local mutex and the reader-writer lock that
// also excludes other processes through flock on a lock file.
#ifndef REGENGINE_SRLOCK_H
#define REGENGINE_SRLOCK_H

#include <pthread.h>

// One mutex (default attributes).  Copying copies nothing: a copy is a new,
// free mutex.
class SRLock {
  public:
    SRLock();
    SRLock(const SRLock&);
    SRLock& operator=(const SRLock&) { return *this; }
    virtual ~SRLock();

    int lock();    // 0, or 1090
    int unlock();  // 0, or 1091
    // One attempt; a busy mutex is tried again every 10 ms for at most
    // `seconds` (capped at 5): 0 when taken, 501 when the time ran out, 1090
    // for any other failure.  0 seconds makes one attempt only.
    int trylock(unsigned long long seconds);

    // Clean-up handler of a thread cancelled while waiting on a condition of
    // the lock: releases the mutex the wait took back.
    static void UnlockMutexOfCancelledThread(pthread_mutex_t* mutex);

  protected:
    pthread_mutex_t mutex_;
};

// Many readers or one writer.  Readers are admitted whenever no writer holds
// the lock, even while writers wait; a leaving writer wakes waiting readers
// before a waiting writer.  With a lock file, the first reader of the process
// holds a shared flock on it and a writer an exclusive one, so the lock also
// excludes other processes; a failed open or flock is reported as 1077 and
// the lock is not granted.  The lock file stays open between locks.
class SRRWLock : public SRLock {
  public:
    // Takes ownership of lockFilePath (malloc'ed; may be null for a lock that
    // works inside the process only).  A missing lock file is created (mode
    // 0644); no space on the device throws SRException 666, other failures
    // are left for the lock calls to report.
    // `readersCheckRemoval` 0: a reader's flock does not look whether the
    // lock file was removed (a table's maps notice a removed table
    // themselves, and the table then asks fileRemoved()); writers always do.
    explicit SRRWLock(char* lockFilePath = nullptr, bool readersCheckRemoval = true);
    SRRWLock(const SRRWLock&);
    SRRWLock& operator=(const SRRWLock&) { return *this; }
    ~SRRWLock() override;

    // mode 1 waits for the mutex; any other mode uses trylock(seconds).
    int lockRead(unsigned mode = 1, unsigned long long seconds = 0);
    int unlockRead();
    int lockWrite(unsigned mode = 1, unsigned long long seconds = 0);
    int unlockWrite();
    // A read lock among this process's threads only (no flock): for a reader
    // that keeps other processes' writers out by other means.
    int lockReadInProcess();
    int unlockReadInProcess();

    const char* lockFilePath() const { return lockFilePath_; }
    // While the flock is held: whether its file was removed since it was
    // opened.  The file is then dropped, so the next lock opens it again by
    // its name.
    bool fileRemoved();
    // For diagnostics: read without the mutex, so only a hint.
    int holders() const { return __atomic_load_n(&holders_, __ATOMIC_RELAXED); }
    unsigned waitingReaders() const { return __atomic_load_n(&waitingReaders_, __ATOMIC_RELAXED); }
    unsigned waitingWriters() const { return __atomic_load_n(&waitingWriters_, __ATOMIC_RELAXED); }

    // Clean-up handlers of threads cancelled while they wait (argument: the
    // lock).  Each leaves its waiting count and releases the mutex.
    static void DecrementReadersIfThreadCancelled(void* lock);
    static void DecrementWritersIfThreadCancelled(void* lock);

  private:
    int lockReadWith(unsigned mode, unsigned long long seconds, bool fileLock);
    int unlockReadWith(bool fileLock);
    int takeFileLock(int operation);
    void dropFileLock();

    int holders_ = 0;      // readers, or -1 while a writer holds the lock
    int fileReaders_ = 0;  // the readers among them that hold the shared flock
    unsigned waitingReaders_ = 0;
    unsigned waitingWriters_ = 0;
    pthread_cond_t readersMayProceed_;
    pthread_cond_t writerMayProceed_;
    char* lockFilePath_ = nullptr;
    int lockFileDescriptor_ = -1;  // while the flock is held
    int openFileDescriptor_ = -1;  // the lock file, kept open between locks
    unsigned openedInGeneration_ = 0;
    bool readersCheckRemoval_ = true;
};

#endif
