// The class layer's primitives over POSIX threads: objects with a
// read-write lock, a recursive mutex, conditions, a ring queue, an event
// queue, a thread object and a producer/consumer market.  Deadlines are
// absolute wall-clock times; null waits without limit.
#pragma once

#include <pthread.h>
#include <time.h>

#include <new>
#include <utility>

#include "gscl/GSUtil.h"

namespace telk_gscl_V1 {

class GSObject {
  public:
    virtual ~GSObject();
};

class GSBaseMutex {
  public:
    GSBaseMutex();
    ~GSBaseMutex();
    GSBaseMutex(const GSBaseMutex&) = delete;
    GSBaseMutex& operator=(const GSBaseMutex&) = delete;
    int lock();
    int unlock();
    pthread_mutex_t* native() { return &_mutex; }

  private:
    pthread_mutex_t _mutex;
};

class GSBaseCondition {
  public:
    GSBaseCondition();
    ~GSBaseCondition();
    GSBaseCondition(const GSBaseCondition&) = delete;
    GSBaseCondition& operator=(const GSBaseCondition&) = delete;
    int wait(GSBaseMutex* mutex, const timespec* abstime);
    int signal();
    int broadcast();

  private:
    pthread_cond_t _cond;
};

// Writer precedence; the write lock is recursive for its holder.
class GSRWLockImpl {
  public:
    GSRWLockImpl() = default;
    GSRWLockImpl(const GSRWLockImpl&) : GSRWLockImpl() {}  // a fresh lock
    GSRWLockImpl& operator=(const GSRWLockImpl&) = delete;
    int ReadLock(const timespec* abstime);
    int WriteLock(const timespec* abstime);
    int Unlock();
    int ReadUnlock() { return Unlock(); }
    int WriteUnlock() { return Unlock(); }

  private:
    GSBaseMutex _mutex;
    GSBaseCondition _readcond, _writecond;
    int _refcount = 0;
    int _nwriters_waiting = 0, _nreaders_waiting = 0;
    pthread_t _holder{};
};

class GSRWLock {
  public:
    GSRWLock() : pLockImpl(new GSRWLockImpl) {}
    GSRWLock(const GSRWLock&) : pLockImpl(new GSRWLockImpl) {}
    GSRWLock& operator=(const GSRWLock&) { return *this; }
    ~GSRWLock() { delete pLockImpl; }
    int ReadLock(const timespec* = nullptr) { return pLockImpl->ReadLock(nullptr); }
    int ReadUnlock() { return pLockImpl->ReadUnlock(); }
    int WriteLock(const timespec* = nullptr) { return pLockImpl->WriteLock(nullptr); }
    int WriteUnlock() { return pLockImpl->WriteUnlock(); }

  private:
    GSRWLockImpl* pLockImpl;
};

class GSLockableObject : public GSObject {
  public:
    ~GSLockableObject() override;
    int ReadLock(const timespec* t = nullptr) { return _locker.ReadLock(t); }
    int ReadUnlock() { return _locker.ReadUnlock(); }
    int WriteLock(const timespec* t = nullptr) { return _locker.WriteLock(t); }
    int WriteUnlock() { return _locker.WriteUnlock(); }

  private:
    GSRWLock _locker;
};

// Recursive for its holder.
class GSMutexLock {
  public:
    int lock(const timespec* abstime);
    int unlock();

  private:
    GSBaseMutex _mutex;
    GSBaseCondition _cond;
    int _nwaiters = 0;
    int _nholders = 0;
    pthread_t _holder{};
};

class GSCondition {
  public:
    int wait(const timespec* abstime);
    int signal();
    int broadcast();
    // Waits until ready() holds, testing it under the condition's mutex so
    // that a signal between the test and the wait is not lost; 0 or the
    // failed wait's result.
    template <class Ready>
    int wait_until(Ready ready, const timespec* abstime);

  private:
    GSBaseMutex _mutex;
    GSBaseCondition _cond;
    int _nwaiters = 0;
};

// Stops the process on a failed call that cannot fail in a sound program.
void do_assert_rc(int rc, const char* file, int line);

template <class Ready>
int GSCondition::wait_until(Ready ready, const timespec* abstime) {
    do_assert_rc(_mutex.lock(), __FILE__, __LINE__);
    int rc = 0;
    while (!ready()) {
        // A cancelled waiter leaves through the unwinding: its count is
        // taken back, then the mutex is let go.
        struct Unlock {
            GSBaseMutex* m;
            bool on = true;
            ~Unlock() {
                if (on) m->unlock();
            }
        } unlock{&_mutex};
        struct Back {
            GSCondition* c;
            ~Back() { --c->_nwaiters; }
        } back{this};
        ++_nwaiters;
        rc = _cond.wait(&_mutex, abstime);
        unlock.on = false;
        if (rc != 0) break;
    }
    do_assert_rc(_mutex.unlock(), __FILE__, __LINE__);
    return rc;
}

}  // namespace telk_gscl_V1

// A ring of slots that grows by 16; holds at most slots - 1 items.
template <class T>
class GSQueue : public telk_gscl_V1::GSLockableObject {
  public:
    explicit GSQueue(int n) {
        if (n > 0) {
            _data = new T[static_cast<size_t>(n)]();
            _nalloc = n;
        }
    }
    ~GSQueue() override {
        WriteLock();
        delete[] _data;
        _data = nullptr;
        WriteUnlock();
    }
    GSQueue(const GSQueue&) = delete;
    GSQueue& operator=(const GSQueue&) = delete;
    int count() {
        ReadLock();
        const int n = _nitems;
        ReadUnlock();
        return n;
    }
    int enqueue(const T& obj) {
        WriteLock();
        if (_nalloc == 0) {
            _data = new T[16]();
            _nalloc = 16;
            _head = _tail = _nitems = 0;
        } else if (_nitems + 1 >= _nalloc) {
            T* d = new T[static_cast<size_t>(_nalloc) + 16]();
            for (int i = 0, at = _head; i < _nitems; ++i, at = advance(at, _nalloc))
                d[i] = _data[at];
            delete[] _data;
            _data = d;
            _nalloc += 16;
            _head = 0;
            _tail = _nitems;
        }
        _data[_tail] = obj;
        _tail = advance(_tail, _nalloc);
        const int n = ++_nitems;
        WriteUnlock();
        return n;
    }
    int dequeue(T* obj) {
        WriteLock();
        int got = 0;
        if (_nitems > 0) {
            if (obj != nullptr) *obj = _data[_head];
            _head = advance(_head, _nalloc);
            --_nitems;
            got = 1;
        }
        WriteUnlock();
        return got;
    }
    int slots() {
        ReadLock();
        const int n = _nalloc;
        ReadUnlock();
        return n;
    }

  private:
    static int advance(int idx, int nalloc) { return (idx + 1) % nalloc; }
    T* _data = nullptr;
    int _head = 0, _tail = 0, _nitems = 0, _nalloc = 0;
};

namespace telk_gscl_V1 {

template <class T>
class GSEventQueue {
  public:
    virtual ~GSEventQueue() = default;
    virtual int post_event(const T& evt) {
        _queue.enqueue(evt);
        _cond.broadcast();
        return 0;
    }
    // 0 with the oldest event, or ETIMEDOUT; -1 seconds waits without limit.
    virtual int wait_event(T* evt, int wait_secs) {
        timespec t{};
        const timespec* deadline = telk_gscl::GSGetAbsTime(&t, wait_secs);
        bool got = false;
        const int rc = _cond.wait_until([&] { return got = _queue.dequeue(evt) == 1; }, deadline);
        return got ? 0 : rc;
    }

  private:
    GSQueue<T> _queue{0};
    GSCondition _cond;
};

class GSIntegerEventQueue : public GSEventQueue<int> {
  public:
    ~GSIntegerEventQueue() override;
    int post_event(const int& evt) override { return GSEventQueue<int>::post_event(evt); }
    int wait_event(int* evt, int wait_secs) override {
        return GSEventQueue<int>::wait_event(evt, wait_secs);
    }
};

enum GSThreadState { GS_THREAD_IDLE = 0, GS_THREAD_RUNNING = 1 };

struct GSxThreadData {
    unsigned long tid = static_cast<unsigned long>(-1);
    bool tid_valid = false;  // an id is recorded (never told by comparing with -1)
    // The thread created last and not yet joined: a stop forgets its id,
    // but the thread still runs until its cancellation ends, and is
    // waited for before this record goes.
    pthread_t unjoined{};
    bool has_unjoined = false;
    unsigned int stacksize = 0;
    void* start_args = nullptr;
    GSThreadState state = GS_THREAD_IDLE;
    GSIntegerEventQueue sync_events;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // tid and state
};

class GSThread {
  public:
    explicit GSThread(unsigned int stksize);
    virtual ~GSThread();
    GSThread(const GSThread&) = delete;
    GSThread& operator=(const GSThread&) = delete;
    virtual void* run(void* args) = 0;
    virtual int postSyncEvent(int id);
    virtual int waitSyncEvent(int* id, int secs);
    long start(void* args);
    int stop();
    int join(void** status);
    GSThreadState getThreadState();
    void setThreadState(GSThreadState s);
    unsigned long getThreadId();

  private:
    void setThreadId(unsigned long id);
    static void* stub_create_run_me(void* obj);
    GSxThreadData* _thData;
};

class GSMarket {
  public:
    explicit GSMarket(int nque);
    virtual ~GSMarket();
    GSMarket(const GSMarket&) = delete;
    GSMarket& operator=(const GSMarket&) = delete;
    virtual void stopMarket();
    virtual void resumeMarket();
    virtual int produce(GSObject* obj);
    virtual GSObject* consume(const timespec* abstime);
    int IsRunning();
    int QueueCount() { return _queue.count(); }

  private:
    GSQueue<GSObject*> _queue;
    GSCondition* _cond;
    int _running = 1;
    pthread_mutex_t _flag = PTHREAD_MUTEX_INITIALIZER;  // _running
};

}  // namespace telk_gscl_V1
