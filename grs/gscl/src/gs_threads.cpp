// The class layer's primitives over POSIX threads; see GSThreads.h.
#include <errno.h>

#include <cstdio>
#include <cstdlib>

#include "gscl/GSThreads.h"

namespace telk_gscl_V1 {

namespace {

// A macro so that __FILE__ and __LINE__ name the place of the failed call. Any nonzero result ends
// the process, so it wraps only calls that must succeed; timed waits return their code instead.
#define ASSERT_RC(call) do_assert_rc((call), __FILE__, __LINE__)

// Runs `undo` when a cancelled thread unwinds through the scope, unless
// dismissed on the normal way out.
template <class Undo>
struct OnCancel {
    Undo undo;
    bool armed = true;
    ~OnCancel() {
        if (armed) undo();
    }
};
template <class Undo>
OnCancel<Undo> on_cancel(Undo u) {
    // Returned as a temporary, which C++17 builds directly in the caller's variable. A separate
    // temporary would run `undo` when it was destroyed, before the wait had begun.
    return OnCancel<Undo>{u};
}

// One wait on `cond` under `mutex` (held), counted in `waiters` while it
// lasts.  A thread cancelled in the wait takes itself off the count and
// leaves `mutex` unlocked on its way out.
int counted_wait(GSBaseCondition& cond, GSBaseMutex& mutex, int& waiters, const timespec* abstime) {
    // Raised while `mutex` is held. Signallers read the count under the same mutex and skip the
    // signal when it is zero, so a waiter must be counted before the wait releases the mutex.
    ++waiters;
    auto undo = on_cancel([&] {
        --waiters;
        // POSIX takes the mutex again before a cancelled wait unwinds, so the count is changed
        // under it, and it must be released here because the caller's own unlock is never reached.
        ASSERT_RC(mutex.unlock());
    });
    const int rc = cond.wait(&mutex, abstime);
    // On a normal return, a timeout included, the caller still holds `mutex` and unlocks it
    // itself, so the undo must not run.
    undo.armed = false;
    --waiters;
    return rc;
}

}  // namespace

void do_assert_rc(int rc, const char* file, int line) {
    if (rc == 0) return;
    std::fprintf(stderr, "asserted: rc=%d in %s (line=%d)\n", rc, file, line);
    std::abort();
}

GSObject::~GSObject() = default;
GSLockableObject::~GSLockableObject() = default;
GSIntegerEventQueue::~GSIntegerEventQueue() = default;

GSBaseMutex::GSBaseMutex() { pthread_mutex_init(&_mutex, nullptr); }
GSBaseMutex::~GSBaseMutex() { pthread_mutex_destroy(&_mutex); }
int GSBaseMutex::lock() { return pthread_mutex_lock(&_mutex); }
int GSBaseMutex::unlock() { return pthread_mutex_unlock(&_mutex); }

GSBaseCondition::GSBaseCondition() { pthread_cond_init(&_cond, nullptr); }
GSBaseCondition::~GSBaseCondition() { pthread_cond_destroy(&_cond); }
// A null `abstime` waits without limit. Otherwise it is an absolute time on the realtime clock,
// the default for a condition created without attributes.
int GSBaseCondition::wait(GSBaseMutex* mutex, const timespec* abstime) {
    return abstime != nullptr ? pthread_cond_timedwait(&_cond, mutex->native(), abstime)
                              : pthread_cond_wait(&_cond, mutex->native());
}
int GSBaseCondition::signal() { return pthread_cond_signal(&_cond); }
int GSBaseCondition::broadcast() { return pthread_cond_broadcast(&_cond); }

// `_refcount` is the number of readers when positive, zero when free, and negative while `_holder`
// has the write lock. New readers also stand back for waiting writers, so a steady flow of readers
// cannot starve them. A thread must therefore not nest read locks: with a writer queued, the
// second would wait for that writer, and the writer for the first.
int GSRWLockImpl::ReadLock(const timespec* abstime) {
    ASSERT_RC(_mutex.lock());
    while (_refcount < 0 || _nwriters_waiting > 0) {
        const int rc = counted_wait(_readcond, _mutex, _nreaders_waiting, abstime);
        if (rc != 0) {
            ASSERT_RC(_mutex.unlock());
            // The wait timed out or failed: no read lock is held and Unlock must not be called.
            return rc;
        }
    }
    ++_refcount;
    ASSERT_RC(_mutex.unlock());
    return 0;
}

// The time limit is ignored: a writer waits as long as it takes. The holder may lock again, and
// each level needs its own Unlock: two locks take `_refcount` to -1 and -2, two unlocks bring it
// back to 0.
int GSRWLockImpl::WriteLock(const timespec*) {
    ASSERT_RC(_mutex.lock());
    if (_refcount < 0 && pthread_equal(_holder, pthread_self())) {
        --_refcount;
    } else {
        // Waits for readers as well as for another writer. A thread that holds a read lock cannot
        // upgrade here, since it would wait for its own count to go.
        while (_refcount != 0) {
            const int rc = counted_wait(_writecond, _mutex, _nwriters_waiting, nullptr);
            if (rc != 0) {
                ASSERT_RC(_mutex.unlock());
                return rc;
            }
        }
        _refcount = -1;
        _holder = pthread_self();
    }
    ASSERT_RC(_mutex.unlock());
    return 0;
}

int GSRWLockImpl::Unlock() {
    ASSERT_RC(_mutex.lock());
    if (_refcount == 0) {
        ASSERT_RC(_mutex.unlock());
        return 0;
    }
    // Moves one step towards zero from either side: 3 readers become 2, a write depth of -2
    // becomes -1.
    _refcount += _refcount > 0 ? -1 : 1;
    // The signal may come before the lock is free, for instance when 3 readers become 2; the woken
    // writer tests `_refcount` again and goes back to waiting. Readers are woken only when no
    // writer waits, as ReadLock would hold them back anyway.
    if (_nwriters_waiting > 0)
        _writecond.signal();
    else if (_nreaders_waiting > 0)
        _readcond.broadcast();
    ASSERT_RC(_mutex.unlock());
    return 0;
}

// Recursive: `_nholders` is the depth of the holding thread, which passes straight through the
// loop. A nonzero result means the lock was not taken.
int GSMutexLock::lock(const timespec* abstime) {
    ASSERT_RC(_mutex.lock());
    while (_nholders > 0 && !pthread_equal(_holder, pthread_self())) {
        const int rc = counted_wait(_cond, _mutex, _nwaiters, abstime);
        if (rc != 0) {
            ASSERT_RC(_mutex.unlock());
            return rc;
        }
    }
    ++_nholders;
    _holder = pthread_self();
    ASSERT_RC(_mutex.unlock());
    return 0;
}

int GSMutexLock::unlock() {
    ASSERT_RC(_mutex.lock());
    if (_nholders < 2) {
        // Signalled before the depth drops, which is harmless: the waiter cannot return from its
        // wait until `_mutex` is released below, and by then it reads the lowered count.
        if (_nwaiters > 0) _cond.signal();
        _holder = pthread_t{};
    } else if (!pthread_equal(_holder, pthread_self())) {
        std::fprintf(stderr, " GSMutexLock::unlock holder(%lx) <> self(%lx)\n",
                     static_cast<unsigned long>(_holder),
                     static_cast<unsigned long>(pthread_self()));
        _mutex.unlock();
        // Aborts, so the depth is not lowered for a thread that does not hold the nested lock.
        do_assert_rc(-1, __FILE__, __LINE__);
    }
    --_nholders;
    ASSERT_RC(_mutex.unlock());
    return 0;
}

// A single wait with no test of its own. It can return without a signal, and a signal sent while
// nobody waits is not remembered, so a caller with a state to wait for must check it under the
// same mutex, as GSMarket::consume does through wait_until.
int GSCondition::wait(const timespec* abstime) {
    ASSERT_RC(_mutex.lock());
    const int rc = counted_wait(_cond, _mutex, _nwaiters, abstime);
    ASSERT_RC(_mutex.unlock());
    return rc;
}

int GSCondition::signal() {
    ASSERT_RC(_mutex.lock());
    if (_nwaiters > 0) _cond.signal();
    ASSERT_RC(_mutex.unlock());
    return 0;
}

int GSCondition::broadcast() {
    ASSERT_RC(_mutex.lock());
    if (_nwaiters > 0) _cond.broadcast();
    ASSERT_RC(_mutex.unlock());
    return 0;
}

GSThread::GSThread(unsigned int stksize) : _thData(new GSxThreadData) {
    _thData->stacksize = stksize;
}

GSThread::~GSThread() {
    pthread_mutex_lock(&_thData->lock);
    const bool recorded = _thData->has_unjoined;
    const pthread_t tid = _thData->unjoined;
    pthread_mutex_unlock(&_thData->lock);
    // A thread cannot join itself, so an object destroyed on its own thread detaches it instead.
    // Otherwise the thread is cancelled and joined before `_thData`, which it uses, is deleted.
    // The lock is released first because stop takes it too.
    if (recorded && !pthread_equal(tid, pthread_self())) {
        stop();
        pthread_join(tid, nullptr);
    } else if (recorded) {
        pthread_detach(tid);
    }
    delete _thData;
}

long GSThread::start(void* args) {
    GStracef(0x20000000, "GSThread[%lx] starts\n", _thData->tid);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    if (_thData->stacksize != 0) pthread_attr_setstacksize(&attr, _thData->stacksize);
    _thData->start_args = args;
    // Set before the thread exists, because setThreadId records the id only in the running state.
    // The arguments are stored earlier for the same reason: the new thread may read them at once.
    setThreadState(GS_THREAD_RUNNING);
    pthread_t t{};
    // The id is recorded here as well as by the thread itself, so that
    // stop, join and the destructor never act on an unset one.
    pthread_mutex_lock(&_thData->lock);
    // Created with the lock held, so the new thread blocks in setThreadId until the fields below
    // are filled in.
    const int rc = pthread_create(&t, &attr, stub_create_run_me, this);
    if (rc == 0) {
        // A thread started earlier and never joined is let go.
        if (_thData->has_unjoined) pthread_detach(_thData->unjoined);
        _thData->tid = static_cast<unsigned long>(t);
        _thData->tid_valid = true;
        _thData->unjoined = t;
        _thData->has_unjoined = true;
    }
    pthread_mutex_unlock(&_thData->lock);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        setThreadState(GS_THREAD_IDLE);
        GStracef(0x20000000, "Error on pthread_create rc=%d\n", rc);
        return -1;
    }
    return static_cast<long>(t);
}

void* GSThread::stub_create_run_me(void* obj) {
    auto* self = static_cast<GSThread*>(obj);
    GStracef(0x20000000, "stub_run_thread tid=%lu\n", telk_gscl::gscl_thread_self());
    self->setThreadId(telk_gscl::gscl_thread_self());
    // The result of run becomes the status that join hands out. The state stays GS_THREAD_RUNNING
    // after run returns, until stop or join changes it.
    return self->run(self->_thData->start_args);
}

// Only requests the cancel and does not wait for the thread to end. Returns -1 when nothing is
// running or the caller is the thread itself, otherwise the result of pthread_cancel.
int GSThread::stop() {
    pthread_mutex_lock(&_thData->lock);
    if (_thData->state != GS_THREAD_RUNNING || !_thData->tid_valid) {
        const unsigned long tid = _thData->tid;
        pthread_mutex_unlock(&_thData->lock);
        GStracef(0x20000000, "GSThread[%lx] is not running\n", tid);
        return -1;
    }
    const auto tid = static_cast<pthread_t>(_thData->tid);
    if (pthread_equal(tid, pthread_self())) {
        pthread_mutex_unlock(&_thData->lock);
        return -1;
    }
    const int rc = pthread_cancel(tid);
    if (rc == 0) {
        _thData->state = GS_THREAD_IDLE;
        // `unjoined` is left alone, so a later join or the destructor can still collect the
        // cancelled thread.
        _thData->tid = static_cast<unsigned long>(-1);
        _thData->tid_valid = false;
    }
    pthread_mutex_unlock(&_thData->lock);
    return rc;
}

int GSThread::join(void** status) {
    pthread_mutex_lock(&_thData->lock);
    const bool recorded = _thData->has_unjoined;
    const pthread_t tid = _thData->unjoined;
    pthread_mutex_unlock(&_thData->lock);
    if (!recorded) return ESRCH;
    // Joined without the lock, since the thread may need it in setThreadId before it can finish.
    const int rc = pthread_join(tid, status);
    pthread_mutex_lock(&_thData->lock);
    _thData->state = GS_THREAD_IDLE;
    // A start during the join may have recorded another thread, whose id must not be wiped.
    if (rc == 0 && _thData->has_unjoined && pthread_equal(_thData->unjoined, tid)) {
        _thData->tid = static_cast<unsigned long>(-1);
        _thData->tid_valid = false;
        _thData->has_unjoined = false;
    }
    pthread_mutex_unlock(&_thData->lock);
    return rc;
}

GSThreadState GSThread::getThreadState() {
    pthread_mutex_lock(&_thData->lock);
    const GSThreadState s = _thData->state;
    pthread_mutex_unlock(&_thData->lock);
    return s;
}

void GSThread::setThreadState(GSThreadState s) {
    pthread_mutex_lock(&_thData->lock);
    _thData->state = s;
    pthread_mutex_unlock(&_thData->lock);
}

unsigned long GSThread::getThreadId() {
    pthread_mutex_lock(&_thData->lock);
    const unsigned long t = _thData->tid;
    pthread_mutex_unlock(&_thData->lock);
    return t;
}

void GSThread::setThreadId(unsigned long id) {
    pthread_mutex_lock(&_thData->lock);
    // A stop may already have come: the id is not recorded again then.
    if (_thData->state == GS_THREAD_RUNNING) {
        _thData->tid = id;
        _thData->tid_valid = true;
    }
    pthread_mutex_unlock(&_thData->lock);
}

int GSThread::postSyncEvent(int id) { return _thData->sync_events.post_event(id); }

int GSThread::waitSyncEvent(int* id, int secs) { return _thData->sync_events.wait_event(id, secs); }

GSMarket::GSMarket(int nque) : _queue(nque), _cond(new GSCondition) {}

GSMarket::~GSMarket() { delete _cond; }

int GSMarket::IsRunning() {
    pthread_mutex_lock(&_flag);
    const int r = _running;
    pthread_mutex_unlock(&_flag);
    return r;
}

void GSMarket::stopMarket() {
    GSdebugf(0x20000000, "GSMarket::stopMarket \n");
    pthread_mutex_lock(&_flag);
    _running = 0;
    pthread_mutex_unlock(&_flag);
    // Sent after `_flag` is released: consumers read it through IsRunning while they hold the
    // condition's mutex, and broadcast takes that mutex, so holding both here in the opposite
    // order could deadlock.
    _cond->broadcast();
}

void GSMarket::resumeMarket() {
    GSdebugf(0x20000000, "GSMarket::resumeMarket \n");
    pthread_mutex_lock(&_flag);
    _running = 1;
    pthread_mutex_unlock(&_flag);
    _cond->broadcast();
}

// Wakes all consumers for one product; those that find the queue empty again go back to waiting.
// The result is that of enqueue.
int GSMarket::produce(GSObject* obj) {
    const int n = _queue.enqueue(obj);
    _cond->broadcast();
    return n;
}

GSObject* GSMarket::consume(const timespec* abstime) {
    for (;;) {
        // The test and the wait share the condition's mutex: a product or
        // a stop between them still wakes this consumer.
        if (_cond->wait_until([&] { return !IsRunning() || _queue.count() > 0; }, abstime) != 0)
            return nullptr;
        GSObject* o = nullptr;
        _queue.dequeue(&o);
        // Null while running means another consumer took the product first, so the loop waits
        // again; `abstime` is absolute, so this does not extend the limit. After a stop, the
        // products left are still handed out one by one, then null.
        if (!IsRunning() || o != nullptr) return o;
    }
}

}  // namespace telk_gscl_V1
