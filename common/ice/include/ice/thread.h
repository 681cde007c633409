// Threads, mutexes and conditions of the switch manager over POSIX threads.
// Operations that wrap a system call return 0, or -1 with the call's error
// number in errno (Mutex::try_acquire: 1 taken, 0 not).
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ice/timeval.h"

using THR_FUNC = void* (*)(void*);
using thread_t = pthread_t;

class Thread {
  public:
    static const long THREAD_SCOPE_SYSTEM = 1;
    static const long THREAD_SCOPE_PROCESS = 2;
    static const long THREAD_NEW_LWP = 4;
    static const long THREAD_DETATCHED = 8;
    static const long THREAD_JOINABLE = 16;

    static int spawn(THR_FUNC func, void* arg, long flags, thread_t* tid);
    static int spawn_n(int n, THR_FUNC func, void* arg, long flags);
    static int join(thread_t* tid, void** status);
    // Waits at most until `deadline` (realtime clock); -1 with ETIMEDOUT
    // when the thread still runs then.
    static int join(thread_t* tid, void** status, const timespec& deadline);
    static int detach(thread_t* tid);
    static int kill(thread_t* tid, int sig);
    static int sigsetmask(int how, const sigset_t* set, sigset_t* oset);
    static thread_t self();
    static void cancel(thread_t tid);
    [[noreturn]] static void exit(void* status);
};

// The table of the threads this process started through it.
class ThreadMgr {
  public:
    static ThreadMgr* instance();

    int spawn(THR_FUNC func, void* args, long flags, thread_t* tid);
    int spawn_n(int n, THR_FUNC func, void* args, long flags);
    void exit(void* status);
    int kill(int sig, thread_t tid);
    int kill_all(int sig);
    int print_all();
    ~ThreadMgr();

  private:
    ThreadMgr() = default;

    // Several threads may start threads or end through the manager at once.
    std::mutex table_lock;
    std::vector<thread_t> mythreads;
    static std::atomic<ThreadMgr*> my_thd_mngr;
};

class Mutex {
  public:
    Mutex();
    virtual ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    virtual int acquire();
    virtual bool acquired();
    virtual int release();
    virtual int remove();
    virtual int try_acquire();
    virtual pthread_mutex_t* get_mutex();

  protected:
    // Applies the error-reporting rule to a call's result: 0 stays 0, an
    // error number goes to errno and becomes -1.  Records it in rc.
    int checkrc(int result);

    pthread_mutex_t mutex;
    // Written by whichever thread called last, so kept atomic.
    std::atomic<int> rc;

  private:
    std::atomic<bool> locked;
    int init;
};

class Guard {
  public:
    explicit Guard(Mutex& m) : mutex(&m), owner(-1) { acquire(); }
    ~Guard() { release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    int acquire() { return owner = mutex->acquire(); }
    int release() {
        if (owner == -1) return -1;
        owner = -1;
        return mutex->release();
    }
    bool locked() const { return owner != -1; }

  private:
    Mutex* mutex;
    int owner;
};

// A condition bound to one Mutex.  Timed waits run on the monotonic clock, so
// setting the wall clock neither ends nor stretches them.
class Condition {
  public:
    explicit Condition(Mutex& m);
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // The caller holds the bound mutex.  t null: wait without limit; else at
    // most *t from now.  -1 with errno ETIMEDOUT when the time ran out.
    int wait(TimeVal* t);
    int signal();
    int broadcast();
    int remove();
    unsigned long numwaiting() const { return count; }

  private:
    int checkrc(int result);

    Mutex& mutex;
    pthread_cond_t cond;
    unsigned long count;
    std::atomic<int> rc;
    bool live;  // false once remove() destroyed the condition
};
