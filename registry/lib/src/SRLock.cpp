#include "regengine/SRLock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "map_files.h"
#include "regengine/SRException.h"
#include "regengine/sr_codes.h"

namespace {

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

constexpr unsigned long long kLongestTry = 5;  // seconds

}  // namespace

SRLock::SRLock() { pthread_mutex_init(&mutex_, nullptr); }
SRLock::SRLock(const SRLock&) { pthread_mutex_init(&mutex_, nullptr); }
SRLock::~SRLock() { pthread_mutex_destroy(&mutex_); }

int SRLock::lock() { return pthread_mutex_lock(&mutex_) == 0 ? SR_OK : SR_MUTEX_LOCK; }

int SRLock::unlock() { return pthread_mutex_unlock(&mutex_) == 0 ? SR_OK : SR_MUTEX_UNLOCK; }

int SRLock::trylock(unsigned long long seconds) {
    int rc = pthread_mutex_trylock(&mutex_);
    if (rc == 0) return SR_OK;
    if (rc != EBUSY) return SR_MUTEX_LOCK;
    if (seconds > kLongestTry) seconds = kLongestTry;
    const double until = Now() + double(seconds);
    while (Now() < until) {
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        rc = pthread_mutex_trylock(&mutex_);
        if (rc == 0) return SR_OK;
        if (rc != EBUSY) return SR_MUTEX_LOCK;
    }
    return SR_LOCK_TIMEOUT;
}

void SRLock::UnlockMutexOfCancelledThread(pthread_mutex_t* mutex) { pthread_mutex_unlock(mutex); }

SRRWLock::SRRWLock(char* lockFilePath, bool readersCheckRemoval)
    : lockFilePath_(lockFilePath), readersCheckRemoval_(readersCheckRemoval) {
    pthread_cond_init(&readersMayProceed_, nullptr);
    pthread_cond_init(&writerMayProceed_, nullptr);
    if (lockFilePath_ == nullptr) return;
    const int fd = ::open(lockFilePath_, O_CREAT | O_EXCL | O_RDONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno == ENOSPC) {
        pthread_cond_destroy(&readersMayProceed_);
        pthread_cond_destroy(&writerMayProceed_);
        std::free(lockFilePath_);
        lockFilePath_ = nullptr;
        throw SRException(SR_NO_SPACE);
    }
}

SRRWLock::SRRWLock(const SRRWLock& other) : SRLock(other) {
    pthread_cond_init(&readersMayProceed_, nullptr);
    pthread_cond_init(&writerMayProceed_, nullptr);
}

SRRWLock::~SRRWLock() {
    if (openFileDescriptor_ >= 0) ::close(openFileDescriptor_);
    std::free(lockFilePath_);
    pthread_cond_destroy(&readersMayProceed_);
    pthread_cond_destroy(&writerMayProceed_);
}

namespace {

// Counts forks: a child must not flock through the open file it inherited,
// since a flock belongs to the open file and the parent's lock would simply
// become the child's.
std::atomic<unsigned> ForkGeneration{0};

unsigned CurrentForkGeneration() {
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr,
                         [] { ForkGeneration.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return ForkGeneration.load(std::memory_order_relaxed);
}

int Flock(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

// Flocks the lock file (LOCK_SH or LOCK_EX); 0 or 1077.  The file stays open
// between locks.  It is opened for reading in both cases: flock needs no
// write access, so a process that may only read a table still gets as far
// as the write and is refused there with 22.  A lock file that was removed
// (its table deleted) is dropped after the flock and opened again by name,
// which then fails or finds the file that took its place.
int SRRWLock::takeFileLock(int operation) {
    if (lockFilePath_ == nullptr) return SR_OK;
    if (openFileDescriptor_ >= 0 && openedInGeneration_ != CurrentForkGeneration()) {
        ::close(openFileDescriptor_);
        openFileDescriptor_ = -1;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (openFileDescriptor_ < 0) {
            openFileDescriptor_ = sr_files::OpenLockFile(lockFilePath_, O_RDONLY);
            if (openFileDescriptor_ < 0) return SR_LOCK_FILE;
            openedInGeneration_ = CurrentForkGeneration();
        }
        if (Flock(openFileDescriptor_, operation) != 0) {
            ::close(openFileDescriptor_);
            openFileDescriptor_ = -1;
            return SR_LOCK_FILE;
        }
        struct stat st;
        const bool check = operation == LOCK_EX || readersCheckRemoval_;
        if (attempt == 0 && check && ::fstat(openFileDescriptor_, &st) == 0 && st.st_nlink == 0) {
            ::close(openFileDescriptor_);  // drops the flock with it
            openFileDescriptor_ = -1;
            continue;
        }
        lockFileDescriptor_ = openFileDescriptor_;
        return SR_OK;
    }
    return SR_LOCK_FILE;
}

bool SRRWLock::fileRemoved() {
    struct stat st;
    if (lockFileDescriptor_ < 0 || ::fstat(lockFileDescriptor_, &st) != 0 || st.st_nlink > 0)
        return false;
    ::close(lockFileDescriptor_);  // the flock goes with it
    if (openFileDescriptor_ == lockFileDescriptor_) openFileDescriptor_ = -1;
    lockFileDescriptor_ = -1;
    return true;
}

void SRRWLock::dropFileLock() {
    if (lockFileDescriptor_ >= 0) {
        if (Flock(lockFileDescriptor_, LOCK_UN) != 0) {
            // Closing the file drops the flock in any case.
            ::close(lockFileDescriptor_);
            if (openFileDescriptor_ == lockFileDescriptor_) openFileDescriptor_ = -1;
        }
        lockFileDescriptor_ = -1;
    }
}

// The counts are kept with atomic stores so that the diagnostic getters may
// read them without the mutex.
namespace {

void Add(unsigned& count, int n) { __atomic_store_n(&count, count + n, __ATOMIC_RELAXED); }
void Set(int& holders, int n) { __atomic_store_n(&holders, n, __ATOMIC_RELAXED); }

}  // namespace

// A leaving writer wakes the waiting readers instead of a waiting writer;
// when the last of those readers is cancelled before it got in, the writer
// gets the signal after all.
void SRRWLock::DecrementReadersIfThreadCancelled(void* lock) {
    auto* self = static_cast<SRRWLock*>(lock);
    Add(self->waitingReaders_, -1);
    if (self->holders_ == 0 && self->waitingReaders_ == 0) {
        pthread_cond_signal(&self->writerMayProceed_);
    }
    UnlockMutexOfCancelledThread(&self->mutex_);
}

// A waiting writer may have taken the signal meant for the next writer just
// before it was cancelled: it passes that signal on.
void SRRWLock::DecrementWritersIfThreadCancelled(void* lock) {
    auto* self = static_cast<SRRWLock*>(lock);
    Add(self->waitingWriters_, -1);
    if (self->holders_ == 0) pthread_cond_signal(&self->writerMayProceed_);
    UnlockMutexOfCancelledThread(&self->mutex_);
}

int SRRWLock::lockRead(unsigned mode, unsigned long long seconds) {
    return lockReadWith(mode, seconds, true);
}

int SRRWLock::lockReadInProcess() { return lockReadWith(1, 0, false); }

int SRRWLock::lockReadWith(unsigned mode, unsigned long long seconds, bool fileLock) {
    if ((mode == 1 ? lock() : trylock(seconds)) != SR_OK) return SR_READ_LOCK_MUTEX;
    while (holders_ == -1) {
        Add(waitingReaders_, 1);
        int rc;
        pthread_cleanup_push(DecrementReadersIfThreadCancelled, this);
        rc = pthread_cond_wait(&readersMayProceed_, &mutex_);
        pthread_cleanup_pop(0);
        Add(waitingReaders_, -1);
        if (rc != 0) {
            unlock();
            return SR_READ_LOCK_WAIT;
        }
    }
    Set(holders_, holders_ + 1);
    if (fileLock && fileReaders_++ == 0) {
        if (takeFileLock(LOCK_SH) != SR_OK) {
            // Not granted: as if this reader had never come.
            fileReaders_ = 0;
            Set(holders_, holders_ - 1);
            if (holders_ == 0) pthread_cond_signal(&writerMayProceed_);
            unlock();
            return SR_LOCK_FILE;
        }
    }
    return unlock() == SR_OK ? SR_OK : SR_READ_LOCK_RELEASE;
}

int SRRWLock::unlockRead() { return unlockReadWith(true); }

int SRRWLock::unlockReadInProcess() { return unlockReadWith(false); }

int SRRWLock::unlockReadWith(bool fileLock) {
    if (lock() != SR_OK) return SR_READ_UNLOCK_MUTEX;
    Set(holders_, holders_ - 1);
    // A writer counts itself waiting under the mutex before it waits, and
    // one that comes later finds no holder: without one waiting, nobody
    // needs the signal.
    if (holders_ == 0 && waitingWriters_ != 0 && pthread_cond_signal(&writerMayProceed_) != 0) {
        Set(holders_, holders_ + 1);
        unlock();
        return SR_READ_UNLOCK_SIGNAL;
    }
    if (fileLock && --fileReaders_ == 0) dropFileLock();
    return unlock() == SR_OK ? SR_OK : SR_READ_UNLOCK_RELEASE;
}

int SRRWLock::lockWrite(unsigned mode, unsigned long long seconds) {
    if ((mode == 1 ? lock() : trylock(seconds)) != SR_OK) return SR_WRITE_LOCK_MUTEX;
    while (holders_ != 0) {
        Add(waitingWriters_, 1);
        int rc;
        pthread_cleanup_push(DecrementWritersIfThreadCancelled, this);
        rc = pthread_cond_wait(&writerMayProceed_, &mutex_);
        pthread_cleanup_pop(0);
        Add(waitingWriters_, -1);
        if (rc != 0) {
            unlock();
            return SR_WRITE_LOCK_WAIT;
        }
    }
    Set(holders_, -1);
    if (takeFileLock(LOCK_EX) != SR_OK) {
        Set(holders_, 0);
        if (waitingReaders_ > 0) {
            pthread_cond_broadcast(&readersMayProceed_);
        } else {
            pthread_cond_signal(&writerMayProceed_);
        }
        unlock();
        return SR_LOCK_FILE;
    }
    return unlock() == SR_OK ? SR_OK : SR_WRITE_LOCK_RELEASE;
}

int SRRWLock::unlockWrite() {
    if (lock() != SR_OK) return SR_WRITE_UNLOCK_MUTEX;
    const int before = holders_;
    Set(holders_, 0);
    if (waitingReaders_ > 0) {
        if (pthread_cond_broadcast(&readersMayProceed_) != 0) {
            Set(holders_, before);
            unlock();
            return SR_WRITE_UNLOCK_BROADCAST;
        }
    } else if (pthread_cond_signal(&writerMayProceed_) != 0) {
        Set(holders_, before);
        unlock();
        return SR_WRITE_UNLOCK_SIGNAL;
    }
    dropFileLock();
    return unlock() == SR_OK ? SR_OK : SR_WRITE_UNLOCK_RELEASE;
}
