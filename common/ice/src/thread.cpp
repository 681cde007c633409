/*
 * Wraps POSIX threads, mutexes and condition variables, mostly turning their returned error
 * numbers into -1 with errno set. ThreadMgr starts threads through Thread::spawn and lists their
 * ids under table_lock; exit, kill and kill_all take ids off that list again. Condition waits on
 * the native mutex inside a Mutex, and measures its time limits on the same monotonic clock that
 * TimeVal::getMonoTime reads.
 */
#include "ice/thread.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>

#include "ice/icelog.h"
#include "ice_texts.h"

// ---------------------------------------------------------------- Thread

int Thread::spawn(THR_FUNC func, void* arg, long flags, thread_t* tid) {
    bool detached = (flags & THREAD_DETATCHED) != 0;
    ice::Line() << (detached ? ice_text::SPAWN_DETACHED : ice_text::SPAWN_JOINABLE);

    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0) {
        errno = r;
        return -1;
    }
    pthread_attr_setdetachstate(&attr,
                                detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    // Linux offers system scope only; asking for process scope fails there,
    // and a thread of system scope is what every caller gets anyway.
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    thread_t id{};
    r = pthread_create(&id, &attr, func, arg);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        errno = r;
        return -1;
    }
    // The new thread may already be running by now, so it must not count on finding its id in
    // *tid.
    if (tid != nullptr) *tid = id;
    return 0;
}

// Stops at the first failure; threads started before it keep running. The ids are not handed back.
int Thread::spawn_n(int n, THR_FUNC func, void* arg, long flags) {
    for (int i = 0; i < n; ++i) {
        thread_t scratch;
        if (spawn(func, arg, flags, &scratch) != 0) return -1;
    }
    return 0;
}

// The pthread calls return their error number and do not set errno.
static int posix_result(int r) {
    if (r == 0) return 0;
    errno = r;
    return -1;
}

int Thread::join(thread_t* tid, void** status) { return posix_result(pthread_join(*tid, status)); }
// The deadline is an absolute wall-clock time, not a duration. On a time-out the thread remains
// joinable.
int Thread::join(thread_t* tid, void** status, const timespec& deadline) {
    return posix_result(pthread_timedjoin_np(*tid, status, &deadline));
}
int Thread::detach(thread_t* tid) { return posix_result(pthread_detach(*tid)); }
int Thread::kill(thread_t* tid, int sig) { return posix_result(pthread_kill(*tid, sig)); }
int Thread::sigsetmask(int how, const sigset_t* set, sigset_t* oset) {
    return posix_result(pthread_sigmask(how, set, oset));
}

thread_t Thread::self() {
    thread_t id = pthread_self();
    ice::Line() << ice_text::SELF_TID << static_cast<unsigned long>(id);
    return id;
}

// Only a request: the target normally ends at its next cancellation point, which may be after this
// returns.
void Thread::cancel(thread_t tid) { pthread_cancel(tid); }
void Thread::exit(void* status) { pthread_exit(status); }

// ---------------------------------------------------------------- ThreadMgr

std::atomic<ThreadMgr*> ThreadMgr::my_thd_mngr{nullptr};

ThreadMgr* ThreadMgr::instance() {
    static std::once_flag once;
    // Threads that race for the first call wait here until the one manager is stored, so none of
    // them sees a null pointer.
    std::call_once(once, [] {
        ThreadMgr* m = new ThreadMgr;
        char addr[32];
        std::snprintf(addr, sizeof addr, "%lx", reinterpret_cast<unsigned long>(m));
        ice::Line() << ice_text::MGR_ALLOCATE << addr;
        my_thd_mngr.store(m);
    });
    return my_thd_mngr.load();
}

int ThreadMgr::spawn(THR_FUNC func, void* args, long flags, thread_t* tid) {
    thread_t scratch;
    thread_t* where = tid != nullptr ? tid : &scratch;
    // Held across creation so that the id is listed before the new thread
    // can look for itself (exit).
    std::lock_guard<std::mutex> g(table_lock);
    int r = Thread::spawn(func, args, flags, where);
    // Only threads that really started are listed, detached ones included.
    if (r == 0) mythreads.push_back(*where);
    return r;
}

// Unlike Thread::spawn_n, this goes on after a failure and returns the result of the last start.
int ThreadMgr::spawn_n(int n, THR_FUNC func, void* args, long flags) {
    int r = 0;
    for (int i = 0; i < n; ++i) r = spawn(func, args, flags, nullptr);
    return r;
}

// Ends the calling thread only if this manager lists it; for any other thread, such as main, the
// call simply returns. The inner block frees table_lock before Thread::exit, which does not come
// back.
void ThreadMgr::exit(void* status) {
    thread_t me = Thread::self();
    {
        std::lock_guard<std::mutex> g(table_lock);
        // thread_t is opaque, so ids are compared with pthread_equal and not with ==.
        auto it = std::find_if(mythreads.begin(), mythreads.end(),
                               [me](thread_t t) { return pthread_equal(t, me); });
        if (it == mythreads.end()) return;
        mythreads.erase(it);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%p", status);
    ice::Line() << ice_text::MGR_EXIT << text;
    Thread::exit(status);
}

// The id leaves the list whatever the signal does to the thread, so a second kill for it sends
// nothing and returns 0. The arguments are in the opposite order to Thread::kill.
int ThreadMgr::kill(int sig, thread_t tid) {
    std::lock_guard<std::mutex> g(table_lock);
    auto it = std::find_if(mythreads.begin(), mythreads.end(),
                           [tid](thread_t t) { return pthread_equal(t, tid); });
    if (it == mythreads.end()) return 0;
    mythreads.erase(it);
    return Thread::kill(&tid, sig);
}

int ThreadMgr::kill_all(int sig) {
    std::lock_guard<std::mutex> g(table_lock);
    int r = 0;
    // One failed signal does not keep the others from being sent; the result is that of the last.
    for (thread_t t : mythreads) r = Thread::kill(&t, sig);
    mythreads.clear();
    return r;
}

int ThreadMgr::print_all() {
    std::lock_guard<std::mutex> g(table_lock);
    ice::Line line;
    line << ice_text::MGR_PRINT_ALL;
    for (thread_t t : mythreads) line << ' ' << static_cast<unsigned long>(t);
    return static_cast<int>(mythreads.size());
}

ThreadMgr::~ThreadMgr() {
    // Cancels without joining, so threads may still be running when the manager is gone.
    for (thread_t t : mythreads) Thread::cancel(t);
    mythreads.clear();
}

// ---------------------------------------------------------------- Mutex

Mutex::Mutex() : rc(0), locked(false), init(0) {
    int r = pthread_mutex_init(&mutex, nullptr);
    if (r == 0) {
        // init is 0 if the mutex was never made, 1 while it is usable and 2 once remove() has
        // destroyed it. Locking calls refuse anything but 1.
        init = 1;
    } else {
        rc = r;
        errno = r;
    }
}

Mutex::~Mutex() {
    if (init == 1) pthread_mutex_destroy(&mutex);
}

// Leaves 0 or -1 in rc and the error number itself in errno.
int Mutex::checkrc(int result) {
    if (result != 0) {
        errno = result;
        result = -1;
    }
    rc = result;
    return result;
}

// The mutex has default attributes and is not recursive: a thread must not acquire it again while
// holding it.
int Mutex::acquire() {
    if (init != 1) return -1;
    int r = checkrc(pthread_mutex_lock(&mutex));
    if (r == 0) locked = true;
    return r;
}

bool Mutex::acquired() { return locked; }

int Mutex::release() {
    if (init != 1) return -1;
    // Cleared before the unlock: once unlocked, another thread may take the
    // mutex and set the flag itself.
    bool was = locked.exchange(false);
    int r = checkrc(pthread_mutex_unlock(&mutex));
    // After a failed unlock the flag goes back to its earlier value, as the state of the mutex has
    // not changed.
    if (r != 0) locked = was;
    return r;
}

int Mutex::remove() {
    if (init != 1) return -1;
    int r = checkrc(pthread_mutex_destroy(&mutex));
    locked = false;
    // Destroyed once only: the destructor must not destroy it again.
    if (r == 0) init = 2;
    return r;
}

// Returns 1 when the mutex was taken and 0 when not, the reverse of acquire(), where 0 is success.
int Mutex::try_acquire() {
    if (init != 1) return 0;
    int r = pthread_mutex_trylock(&mutex);
    // Holds the plain error number here, such as EBUSY, and errno is left alone.
    rc = r;
    // The flag tells whether the last lock operation took the mutex.
    locked = (r == 0);
    return r == 0 ? 1 : 0;
}

pthread_mutex_t* Mutex::get_mutex() { return &mutex; }

// ---------------------------------------------------------------- Condition

Condition::Condition(Mutex& m) : mutex(m), count(0), rc(0), live(true) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Time limits must run on the clock that wait() computes them from; on the default wall clock,
    // a monotonic end time would lie far in the past.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
}

Condition::~Condition() {
    if (live) pthread_cond_destroy(&cond);
}

int Condition::checkrc(int result) {
    if (result != 0) {
        errno = result;
        result = -1;
    }
    rc = result;
    return result;
}

// The caller must hold the mutex; it is released during the wait and held again on return, also
// after a time-out, which gives -1 with errno ETIMEDOUT. Wake-ups can be spurious, so callers test
// their condition in a loop.
int Condition::wait(TimeVal* t) {
    ++count;
    int r;
    if (t == nullptr) {
        r = pthread_cond_wait(&cond, mutex.get_mutex());
    } else {
        // t is a duration, while pthread_cond_timedwait takes an end time: 1.5 s asked at 100.25 s
        // gives 101.75 s. A zero t therefore times out at once rather than waiting for ever.
        timespec until = TimeVal::getMonoTime() + *t;
        r = pthread_cond_timedwait(&cond, mutex.get_mutex(), &until);
    }
    --count;
    return checkrc(r);
}

// A signal is not remembered: with no thread waiting it has no effect.
int Condition::signal() { return checkrc(pthread_cond_signal(&cond)); }
int Condition::broadcast() { return checkrc(pthread_cond_broadcast(&cond)); }
int Condition::remove() {
    int r = checkrc(pthread_cond_destroy(&cond));
    // Keeps the destructor from destroying the condition a second time.
    if (r == 0) live = false;
    return r;
}
