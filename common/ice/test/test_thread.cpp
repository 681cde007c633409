/*
 * Checks the lock, thread, task and signal wrappers by their results and by effects seen from
 * outside. Locks are probed from a second thread or with try_acquire, managed threads through the
 * count print_all returns, and signal masks by reading them back with pthread_sigmask. The thread
 * manager is one instance for the whole process, so its table carries over between tests: one test
 * expects it to be empty at the start, another measures only its growth.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ice/icelog.h"
#include "ice/reactor.h"
#include "ice/task.h"
#include "ice/thread.h"
#include "ice_test_util.h"

TEST(Mutex, TryAcquireOnAMutexHeldElsewhere) {
    Mutex m;
    ASSERT_EQ(m.acquire(), 0);
    EXPECT_TRUE(m.acquired());
    int taken = -1;
    bool seen = true;
    // try_acquire returns 1 when it takes the lock and 0 when it does not, unlike acquire, where 0
    // is success. The losing thread must also see acquired() as false while the owner still holds
    // the mutex.
    std::thread other([&] {
        taken = m.try_acquire();
        seen = m.acquired();
    });
    other.join();
    EXPECT_EQ(taken, 0);
    EXPECT_FALSE(seen);
    EXPECT_EQ(m.release(), 0);
    EXPECT_EQ(m.try_acquire(), 1);
    EXPECT_TRUE(m.acquired());
    EXPECT_EQ(m.release(), 0);
}

TEST(Mutex, RemovedMutexRefusesFurtherUse) {
    Mutex m;
    EXPECT_EQ(m.remove(), 0);
    EXPECT_EQ(m.acquire(), -1);
    EXPECT_EQ(m.release(), -1);
    // A removed mutex gives the same 0 as a busy one, so try_acquire alone cannot tell the two
    // apart.
    EXPECT_EQ(m.try_acquire(), 0);
}

TEST(Guard, ReleasesOnceAndOnlyWhatItTook) {
    Mutex m;
    {
        Guard g(m);
        EXPECT_TRUE(g.locked());
        // The 0 comes on the very thread that holds the lock, so the mutex is not recursive.
        EXPECT_EQ(m.try_acquire(), 0);
        EXPECT_EQ(g.release(), 0);
        EXPECT_FALSE(g.locked());
        // The second release fails without touching the mutex state the guard no longer owns.
        EXPECT_EQ(g.release(), -1);
    }
    Mutex dead;
    dead.remove();
    {
        Guard g(dead);
        EXPECT_FALSE(g.locked());
    }
}

TEST(Condition, ZeroTimeOutAndForgottenSignal) {
    Mutex m;
    Condition c(m);
    ASSERT_EQ(m.acquire(), 0);
    EXPECT_EQ(c.signal(), 0);  // nobody waits: not remembered
    TimeVal zero(0, 0);
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(c.wait(&zero), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // no wait
    // The count of waiters must also go back down when the wait ends by time.
    EXPECT_EQ(c.numwaiting(), 0u);
    m.release();
}

TEST(Condition, TimedWaitEndsBySignalOrTime) {
    Mutex m;
    Condition c(m);
    std::atomic<bool> waiting{false};
    std::thread signaller([&] {
        while (!waiting) std::this_thread::yield();
        m.acquire();
        c.signal();
        m.release();
    });
    m.acquire();
    TimeVal limit(PATIENCE.count(), 0);
    // The flag is set with the mutex held. The signaller then blocks in acquire until wait gives
    // the mutex up, so its signal cannot come before the wait has begun.
    waiting = true;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.wait(&limit), 0);
    // Ending in less than half the limit shows that the signal woke the wait, not the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, PATIENCE / 2);
    m.release();
    signaller.join();

    m.acquire();
    // Nobody signals this time, so the wait must last its 0.2 s; 10 ms are allowed for rounding.
    TimeVal short_limit(0, 200000);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.wait(&short_limit), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
    m.release();
}

namespace {

std::atomic<int> ran{0};
void* count_run(void*) {
    ++ran;
    return nullptr;
}
// Keeps the started thread alive while the manager's table is examined.
std::atomic<bool> release_waiter{false};
void* wait_run(void*) {
    while (!release_waiter) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
}
// Hands its argument on as the exit status. The different return value would reveal an exit that
// came back.
void* self_exit(void* arg) {
    ThreadMgr::instance()->exit(arg);
    return reinterpret_cast<void*>(1);  // not reached for a listed thread
}

}  // namespace

TEST(ThreadMgr, ListsWhatItStartsAndExitsOnlyItsOwn) {
    ThreadMgr* mgr = ThreadMgr::instance();
    EXPECT_EQ(mgr, ThreadMgr::instance());
    EXPECT_EQ(mgr->kill_all(0), 0);  // empty table

    // exit from a thread the manager did not start returns to the caller
    std::thread stranger([mgr] { mgr->exit(nullptr); });
    stranger.join();

    thread_t tid;
    release_waiter = false;
    ASSERT_EQ(mgr->spawn(wait_run, nullptr, Thread::THREAD_JOINABLE, &tid), 0);
    EXPECT_EQ(mgr->print_all(), 1);
    std::string log = iceLogText();
    EXPECT_NE(log.find("Thread::spawn - flags JOINABLE."), std::string::npos);
    EXPECT_NE(
        log.find("ThreadMgr::print_all -  " + std::to_string(static_cast<unsigned long>(tid))),
        std::string::npos);
    EXPECT_EQ(mgr->kill(0, tid), 0);  // listed and alive: signal 0 delivered, entry dropped
    EXPECT_EQ(mgr->print_all(), 0);
    EXPECT_EQ(mgr->kill(0, tid), 0);  // no longer listed: nothing sent
    // Must be set before the join, which would otherwise wait forever on the looping thread. The
    // join goes through the thread id and works although the table entry is gone.
    release_waiter = true;
    EXPECT_EQ(Thread::join(&tid, nullptr), 0);

    // a listed thread that calls exit leaves the table and ends there
    ASSERT_EQ(mgr->spawn(self_exit, reinterpret_cast<void*>(7), Thread::THREAD_JOINABLE, &tid), 0);
    void* status = nullptr;
    EXPECT_EQ(Thread::join(&tid, &status), 0);
    // 7 came through exit; a 1 here would mean the function had returned normally.
    EXPECT_EQ(status, reinterpret_cast<void*>(7));
    EXPECT_EQ(mgr->print_all(), 0);
    EXPECT_NE(iceLogText().find("ThreadMgr::exit - status=0x7"), std::string::npos);

    ran = 0;
    // Starting zero threads succeeds, and the 0 returned for three threads below shows that the
    // result is a status, not a count.
    EXPECT_EQ(Thread::spawn_n(0, count_run, nullptr, Thread::THREAD_DETATCHED), 0);
    EXPECT_EQ(Thread::spawn_n(3, count_run, nullptr, Thread::THREAD_DETATCHED), 0);
    // Detached threads cannot be joined, so the counter is polled.
    EXPECT_TRUE(eventually([] { return ran == 3; })) << ran;
    EXPECT_NE(iceLogText().find("Thread::spawn - flags DETACHED."), std::string::npos);
}

namespace {

class CountingTask : public Task {
  public:
    int open(void*) override {
        return activate(Thread::THREAD_SCOPE_SYSTEM | Thread::THREAD_DETATCHED);
    }
    int svc() override {
        ++runs;
        return 0;
    }
    // Atomic because svc runs in two threads at once while the test reads it.
    std::atomic<int> runs{0};
};

}  // namespace

TEST(Task, OpenRunsSvcInANewThreadEachTime) {
    CountingTask task;
    int before = ThreadMgr::instance()->print_all();
    ASSERT_EQ(task.open(nullptr), 0);
    ASSERT_EQ(task.open(nullptr), 0);
    EXPECT_TRUE(eventually([&] { return task.runs == 2; })) << task.runs;
    // Both entries are still listed after the two runs have been counted.
    EXPECT_EQ(ThreadMgr::instance()->print_all(), before + 2);
}

TEST(Signals, GuardWithoutASetBlocksEverythingUntilDestroyed) {
    sigset_t now;
    {
        Sig_Guard guard;
        // With a null set the call changes nothing and only reads the current mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        EXPECT_EQ(sigismember(&now, SIGINT), 1);
        EXPECT_EQ(sigismember(&now, SIGQUIT), 1);
        EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGINT), 0);

    Sig_Set only;
    only.addset(SIGUSR1);
    EXPECT_EQ(only.is_member(SIGUSR1), 1);
    EXPECT_EQ(only.is_member(SIGUSR2), 0);
    {
        Sig_Guard guard(&only);
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
        EXPECT_EQ(sigismember(&now, SIGUSR2), 0);
    }
}

namespace {
// The type the language allows a signal handler to write.
volatile sig_atomic_t got_signal = 0;
void on_usr1(int sig) { got_signal = sig; }
}  // namespace

TEST(Signals, ActionInstallsAndRestores) {
    Sig_Action act(on_usr1, nullptr, 0);
    Sig_Action old;
    ASSERT_EQ(act.register_action(SIGUSR1, &old), 0);
    ::raise(SIGUSR1);
    // raise returns after the handler has run in this thread, so the value can be checked at once.
    EXPECT_EQ(got_signal, SIGUSR1);
    Sig_Action now;
    ASSERT_EQ(now.retrieve_action(SIGUSR1), 0);
    EXPECT_EQ(now.handler(), on_usr1);
    EXPECT_EQ(act.restore_action(SIGUSR1, &old), 0);
    ASSERT_EQ(now.retrieve_action(SIGUSR1), 0);
    EXPECT_EQ(now.handler(), SIG_DFL);
}
