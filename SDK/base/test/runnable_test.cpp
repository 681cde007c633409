// Threads: start, stop, join and destruction; cancellation; signal masks;
// the signal handler thread.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "telk_base/CException.h"
#include "telk_base/CRunnable.h"
#include "telk_test_util.h"

using namespace telk_base;
using telk_test::errorCodeOf;
using telk_test::eventually;

namespace {

// Returns its argument.
class Echo : public CRunnable {
  public:
    // The arguments are stack size, own-stack flag, guard and signal blocking, in the order Probe
    // names them; 0, 0 leaves the stack to the platform.
    Echo() : CRunnable(0, 0, 1, 1) {}
    void* run(void* arg) override { return arg; }
};

// Blocks in read() on a pipe until cancelled or fed.
class Reader final : public CRunnable {
  public:
    explicit Reader(int block = 1) : CRunnable(0, 0, 1, block) { EXPECT_EQ(0, pipe(fds)); }
    ~Reader() {
        syncStop();  // the thread reads fds[0]: end it before closing
        close(fds[0]);
        close(fds[1]);
    }
    void* run(void*) override {
        // Set before read(), so a test that sees it knows run() has begun, not that the thread
        // already blocks. A cancel arriving in between still acts at read(), which is a
        // cancellation point.
        entered = true;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        // Reached only when read() returns. Cancellation unwinds past this line, so the flag tells
        // a fed thread from a cancelled one.
        finished = true;
        // The byte count travels in the pointer value itself, so there is nothing to free; one
        // byte fed gives 1.
        return reinterpret_cast<void*>(n);
    }
    int fds[2];
    std::atomic<bool> entered{false}, finished{false};
};

// Reports its signal mask and stack as seen from inside the thread.
class Probe : public CRunnable {
  public:
    Probe(unsigned int stack, char own, unsigned int guard, int block)
        : CRunnable(stack, own, guard, block) {}
    void* run(void*) override {
        // With a null new set the first argument is ignored and the mask is only read.
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstack(&attr, &stackAddr, &stackSize);
        pthread_attr_destroy(&attr);
        // Index -1 is the byte just below the lowest address reported for the stack, where the
        // guard is expected. The volatile access keeps the compiler from dropping the store.
        if (touchGuard) static_cast<volatile char*>(stackAddr)[-1] = 1;
        return nullptr;
    }
    // Holds nothing meaningful until run() has filled it, so read it only after join().
    sigset_t mask;
    void* stackAddr = nullptr;
    size_t stackSize = 0;
    bool touchGuard = false;
};

// What a runnable built with block 1 must block. SIGRTMIN and SIGSEGV are absent, and SignalMasks
// checks them separately.
const int kBlocked[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1,  SIGUSR2, SIGALRM, SIGTERM,
                        SIGCHLD, SIGCONT,   SIGTSTP, SIGTTIN,  SIGTTOU, SIGURG,  SIGXCPU,
                        SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,   SIGPWR};

}  // namespace

TEST(TelkRunnable, StartAndJoinDeliverTheResult) {
    Echo e;
    int value = 42;
    e.start(&value);
    void* result = nullptr;
    e.join(&result);
    // Addresses are compared, not values: the pointer must pass through start(), run() and join()
    // unchanged.
    EXPECT_EQ(&value, result);
    EXPECT_EQ(0, e.getRunning());
    EXPECT_EQ(ESRCH, errorCodeOf([&] { e.join(nullptr); }));  // joined once only
    // A runnable starts again once its thread is over.
    int other = 7;
    // A different address, so a result left over from the first run cannot pass.
    e.start(&other);
    e.join(&result);
    EXPECT_EQ(&other, result);
}

TEST(TelkRunnable, NeverStarted) {
    Echo e;
    e.stop();  // nothing to do
    EXPECT_EQ(ESRCH, errorCodeOf([&] { e.join(nullptr); }));
    EXPECT_EQ(0u, static_cast<unsigned long>(e.getThreadId()));
    e.syncStop();
}

TEST(TelkRunnable, SecondStartIsRefusedAndLeavesTheThread) {
    Reader r;
    pthread_t id = r.start(nullptr);
    ASSERT_TRUE(eventually([&] { return r.entered.load(); }));
    try {
        r.start(nullptr);
        FAIL() << "second start accepted";
    } catch (CException& e) {
        EXPECT_EQ(1, e.getErrorCode());
    }
    EXPECT_TRUE(pthread_equal(id, r.getThreadId()));
    EXPECT_EQ(1, r.getRunning());
    ASSERT_EQ(1, write(r.fds[1], "x", 1));
    void* result;
    r.join(&result);
    EXPECT_EQ(1, reinterpret_cast<ssize_t>(result));
    EXPECT_TRUE(r.finished);
}

TEST(TelkRunnable, CancellingAThreadBlockedInReadKeepsTheProcess) {
    // Cancellation has to work with the signals blocked and with them unblocked.
    for (int block : {0, 1}) {
        Reader r(block);
        r.start(nullptr);
        ASSERT_TRUE(eventually([&] { return r.entered.load(); }));
        // Cancels and joins, so the thread is over before `finished` is read.
        r.syncStop();
        EXPECT_FALSE(r.finished);  // unwound inside read()
        EXPECT_EQ(0, r.getRunning());
        EXPECT_EQ(ESRCH, errorCodeOf([&] { r.join(nullptr); }));  // syncStop joined it
    }
}

TEST(TelkRunnable, StopDoesNotWaitJoinCollects) {
    Reader r;
    r.start(nullptr);
    ASSERT_TRUE(eventually([&] { return r.entered.load(); }));
    r.stop();
    // Already 0 after stop(), although the thread has not been joined and may still be unwinding.
    EXPECT_EQ(0, r.getRunning());
    void* result = nullptr;
    r.join(&result);
    EXPECT_EQ(PTHREAD_CANCELED, result);
}

// A start after a stop (a cancel without a join) waits for the stopped
// thread, which may still be unwinding (here for a while): the new thread
// never runs beside it on the stacks the object gives its thread.
TEST(TelkRunnable, AStartAfterAStopWaitsForTheStoppedThreadToEnd) {
    struct SlowToEnd final : CRunnable {
        SlowToEnd() : CRunnable(0, 0, 1, 1) { EXPECT_EQ(0, pipe(fds)); }
        ~SlowToEnd() {
            syncStop();
            close(fds[0]);
            close(fds[1]);
        }
        void* run(void*) override {
            struct Linger {
                // Runs while the cancelled thread unwinds and holds it for 300 ms, long enough to
                // expose a start() that does not wait. It is constructed before `entered` is set,
                // so a stop() after that wait always meets it.
                ~Linger() { usleep(300000); }
            } linger;
            // The kernel's thread id names a directory under /proc/self/task that exists only
            // while the thread does.
            tid = static_cast<pid_t>(gettid());
            entered = true;
            char c;
            return reinterpret_cast<void*>(read(fds[0], &c, 1));
        }
        int fds[2];
        std::atomic<pid_t> tid{0};
        std::atomic<bool> entered{false};
    } r;
    r.start(nullptr);
    ASSERT_TRUE(eventually([&] { return r.entered.load(); }));
    // Saved now, because the second thread overwrites `tid`.
    const std::string first = "/proc/self/task/" + std::to_string(r.tid.load());
    // Cleared before the restart, so the next wait sees the new thread's store and not the old
    // one.
    r.entered = false;
    r.stop();
    r.start(nullptr);
    EXPECT_NE(0, access(first.c_str(), F_OK)) << "the stopped thread still runs";
    ASSERT_TRUE(eventually([&] { return r.entered.load(); }));
    ASSERT_EQ(1, write(r.fds[1], "x", 1));
    void* result = nullptr;
    r.join(&result);
    EXPECT_EQ(1, reinterpret_cast<ssize_t>(result));
}

TEST(TelkRunnable, DestructionStopsAndJoins) {
    auto* r = new Reader;
    r->start(nullptr);
    ASSERT_TRUE(eventually([&] { return r->entered.load(); }));
    delete r;  // must not hang and must not abort
}

TEST(TelkRunnable, SyncStopAfterTheThreadEndedByItself) {
    Echo e;
    e.start(nullptr);
    // The thread has left run() without being joined; syncStop() must still collect it, which the
    // ESRCH below confirms.
    ASSERT_TRUE(eventually([&] { return e.getRunning() == 0; }));
    e.syncStop();
    EXPECT_EQ(ESRCH, errorCodeOf([&] { e.join(nullptr); }));
}

TEST(TelkRunnable, StopFromItsOwnThreadIsRefused) {
    struct SelfStop : CRunnable {
        SelfStop() : CRunnable(0, 0, 1, 0) {}
        void* run(void*) override {
            // The refusal is thrown inside the thread and caught here, so that it does not escape
            // run() and end the process.
            code = errorCodeOf([this] { stop(); });
            return nullptr;
        }
        int code = 0;
    } s;
    s.start(nullptr);
    s.join(nullptr);
    EXPECT_EQ(1, s.code);
}

TEST(TelkRunnable, SignalMasks) {
    // Whatever the creator blocks, the thread's mask is exactly the list or
    // empty.
    sigset_t creator, old;
    // A new thread inherits its creator's mask. SIGRTMIN is outside the list and must show up in
    // neither round; SIGUSR1 is inside it and must vanish when block is 0.
    sigemptyset(&creator);
    sigaddset(&creator, SIGRTMIN);
    sigaddset(&creator, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &creator, &old);
    for (int block : {0, 1}) {
        Probe p(0, 0, 1, block);
        p.start(nullptr);
        p.join(nullptr);
        // sigismember() returns 1 or 0, so `block` itself is the expected value.
        for (int s : kBlocked) EXPECT_EQ(block, sigismember(&p.mask, s)) << strsignal(s);
        EXPECT_EQ(0, sigismember(&p.mask, SIGRTMIN));
        EXPECT_EQ(0, sigismember(&p.mask, SIGSEGV));
    }
    // The tests share this thread, so its mask must be put back for the later ones.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(TelkRunnable, StackSizes) {
    long page = sysconf(_SC_PAGESIZE);
    Probe platform(0, 0, 1, 0);
    platform.start(nullptr);
    platform.join(nullptr);
    EXPECT_GE(platform.stackSize, static_cast<size_t>(24 * page));
    // With 4096-byte pages this asks for 2097152 bytes, and the thread must report exactly that
    // size.
    Probe own(512 * page, 1, 1, 0);
    own.start(nullptr);
    own.join(nullptr);
    EXPECT_EQ(static_cast<size_t>(512 * page), own.stackSize);
    void* first = own.stackAddr;
    own.start(nullptr);  // the buffer is reused
    own.join(nullptr);
    EXPECT_EQ(first, own.stackAddr);
}

TEST(TelkRunnableDeathTest, WriteIntoTheGuardFaults) {
    // This style runs the death test in a freshly executed copy of the program instead of a bare
    // fork, which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _exit(0) is reached only if the write went through, and a normal exit fails the expectation.
    EXPECT_EXIT(
        {
            Probe own(512 * sysconf(_SC_PAGESIZE), 1, 1, 0);
            own.touchGuard = true;
            own.start(nullptr);
            own.join(nullptr);
            _exit(0);
        },
        testing::KilledBySignal(SIGSEGV), "");
}

TEST(TelkRunnableDeathTest, EscapingExceptionEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Thrower : CRunnable {
        Thrower() : CRunnable(0, 0, 1, 0) {}
        void* run(void*) override { throw CInternal(); }
        void* handleException() override {
            // write() is unbuffered, so the text reaches stderr before the abort, where the
            // expectation looks for it. The process must end even though the handler returns.
            write(2, "handled\n", 8);
            return nullptr;
        }
    };
    EXPECT_EXIT(
        {
            Thrower t;
            t.start(nullptr);
            t.join(nullptr);
            _exit(0);
        },
        testing::KilledBySignal(SIGABRT), "handled");
}

TEST(TelkSignalHandler, ReceivesItsSignal) {
    struct Catcher : CSignalHandler {
        Catcher() : CSignalHandler(0, 0, 1, 1) {}
        void handleSignal(int s) override { last = s; }
        std::atomic<int> last{0};
    };
    sigset_t all;
    CRunnable::asyncSignalSet(&all);
    sigset_t old;
    // Must precede start() and kill(): a signal sent to the process goes to some thread that does
    // not block it, and the default action of SIGUSR1 or SIGHUP would end the program.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    {
        Catcher c;
        c.start(nullptr);
        ASSERT_EQ(0, kill(getpid(), SIGUSR1));
        // `last` keeps one signal only, so the first must be seen before the second is sent.
        ASSERT_TRUE(eventually([&] { return c.last.load() == SIGUSR1; }));
        ASSERT_EQ(0, kill(getpid(), SIGHUP));
        ASSERT_TRUE(eventually([&] { return c.last.load() == SIGHUP; }));
    }  // the destructor cancels the waiting thread
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
