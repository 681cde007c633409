// The class layer's primitives: queue growth and order, the read-write
// lock's writer precedence and recursion, the recursive mutex, event
// queues, the market's stop and resume, and thread objects.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gscl/GSThreads.h"
#include "qvtest/testsupport.h"

namespace {

using namespace telk_gscl_V1;

// Runs the locks, queues and thread objects against real threads. in_ms() builds the absolute
// realtime deadline that the timed lock and the timed consume take. To show that a thread is
// blocked, a test pauses, looks at an atomic flag, then releases the thread and joins it. Plain
// variables written by a thread are read only after that join.
timespec in_ms(int ms) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // The carry has to be taken before the nanoseconds are cut back: 100 ms added at 0.95 s give
    // 1,050,000,000 ns, so one second moves over and 50,000,000 ns remain.
    t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

TEST(GSQueueTest, GrowsBySixteenAndKeepsOrderAcrossTheWrap) {
    GSQueue<int> q(0);
    EXPECT_EQ(0, q.slots());
    for (int i = 1; i <= 15; ++i) EXPECT_EQ(i, q.enqueue(i));
    EXPECT_EQ(16, q.slots()) << "16 slots hold 15 items";
    // The sixteenth item would take the last free slot, so the ring grows to 32 first.
    EXPECT_EQ(16, q.enqueue(16));
    EXPECT_EQ(32, q.slots());
    int v = -7;
    for (int i = 1; i <= 10; ++i) {
        ASSERT_EQ(1, q.dequeue(&v));
        EXPECT_EQ(i, v);
    }
    // Head and tail go round the ring.
    for (int i = 17; i <= 40; ++i) q.enqueue(i);
    // Ten of 16 items have left and 24 came in, which makes 30; that still fits in 32 slots with
    // one free.
    EXPECT_EQ(32, q.slots());
    EXPECT_EQ(1, q.dequeue(nullptr)) << "drops the oldest";
    for (int i = 12; i <= 40; ++i) {
        ASSERT_EQ(1, q.dequeue(&v));
        EXPECT_EQ(i, v);
    }
    v = -7;
    EXPECT_EQ(0, q.dequeue(&v));
    // An empty queue leaves the caller's variable untouched, which the -7 shows.
    EXPECT_EQ(-7, v);
    EXPECT_EQ(0, q.count());
}

TEST(GSRWLockTest, WriterPrecedenceAndRecursiveWriter) {
    GSLockableObject o;
    EXPECT_EQ(0, o.WriteUnlock()) << "nothing held: nothing done";
    ASSERT_EQ(0, o.WriteLock());
    ASSERT_EQ(0, o.WriteLock());
    // Two write locks need two unlocks; after this one the reader must still wait.
    o.WriteUnlock();
    std::atomic<bool> read{false};
    std::thread r([&] {
        o.ReadLock();
        read = true;
        o.ReadUnlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(read.load()) << "one level still held";
    o.WriteUnlock();
    r.join();
    EXPECT_TRUE(read.load());

    // A reader holds; a writer waits; a reader arriving now waits for it.
    std::mutex m;
    // Guarded by its own mutex rather than by the lock under test, so that a failure there can't
    // also garble the record.
    std::vector<std::string> order;
    auto note = [&](const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        order.push_back(s);
    };
    ASSERT_EQ(0, o.ReadLock());
    std::atomic<int> started{0};
    std::thread w([&] {
        // Raised before WriteLock, so it proves only that the thread runs, not that it is already
        // waiting.
        ++started;
        o.WriteLock();
        note("writer");
        o.WriteUnlock();
    });
    ASSERT_TRUE(qvtest::eventually([&] { return started.load() == 1; }));
    // Time for the writer to queue up behind the reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread r2([&] {
        o.ReadLock();
        note("reader");
        o.ReadUnlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Noted before the unlock; the other way round the writer could get in and record itself
    // first.
    note("first reader leaves");
    o.ReadUnlock();
    w.join();
    r2.join();
    EXPECT_EQ((std::vector<std::string>{"first reader leaves", "writer", "reader"}), order);
}

TEST(GSMutexLockTest, RecursiveForItsHolder) {
    GSMutexLock l;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, l.lock(nullptr));
    // The attempt needs a second thread, because the holder itself would simply go one level
    // deeper. A successful attempt unlocks again before its thread ends.
    auto other = [&] {
        int rc = -1;
        std::thread([&] {
            const timespec t = in_ms(100);
            rc = l.lock(&t);
            if (rc == 0) l.unlock();
        }).join();
        return rc;
    };
    EXPECT_EQ(ETIMEDOUT, other());
    l.unlock();
    l.unlock();
    EXPECT_EQ(ETIMEDOUT, other());
    l.unlock();
    EXPECT_EQ(0, other());
}

TEST(GSEventQueueTest, EventsInOrderAndWaitsWithoutLostWakeups) {
    GSIntegerEventQueue q;
    int e = -1;
    // A limit of 0 only looks: with nothing posted it times out at once.
    EXPECT_EQ(ETIMEDOUT, q.wait_event(&e, 0));
    q.post_event(4);
    q.post_event(5);
    EXPECT_EQ(0, q.wait_event(&e, 0));
    EXPECT_EQ(4, e);
    EXPECT_EQ(0, q.wait_event(&e, 0));
    EXPECT_EQ(5, e);
    // Many posts against two waiters without limit: each event reaches
    // exactly one of them.
    std::atomic<int> sum{0};
    std::vector<std::thread> waiters;
    for (int k = 0; k < 2; ++k)
        waiters.emplace_back([&] {
            // Two waiters taking 500 each match the 1000 posts, so a lost wakeup would leave one
            // of them waiting and the join would not return.
            for (int i = 0; i < 500; ++i) {
                int v = 0;
                if (q.wait_event(&v, -1) == 0) sum += v;
            }
        });
    for (int i = 1; i <= 1000; ++i) q.post_event(i);
    for (auto& w : waiters) w.join();
    // 1 + 2 + ... + 1000 = 500500; an event dropped or delivered twice would change the sum.
    EXPECT_EQ(500500, sum.load());
}

// The market passes GSObject pointers, so the test compares addresses and not v.
struct Item : GSObject {
    explicit Item(int v) : v(v) {}
    int v;
};

TEST(GSMarketTest, StopAndResume) {
    GSMarket m(4);
    EXPECT_EQ(1, m.IsRunning());
    Item a(1), b(2);
    EXPECT_EQ(1, m.produce(&a));
    // A null product counts as an item here, hence 2, and is only skipped when consumed.
    EXPECT_EQ(2, m.produce(nullptr));
    EXPECT_EQ(3, m.produce(&b));
    EXPECT_EQ(&a, m.consume(nullptr));
    EXPECT_EQ(&b, m.consume(nullptr)) << "a null product is skipped while running";
    const timespec soon = in_ms(100);
    EXPECT_EQ(nullptr, m.consume(&soon));
    // A consumer waiting without limit is woken by the stop.
    std::atomic<bool> back{false};
    // Starts as non-null so that the null seen after the join must come from consume.
    GSObject* got = &a;
    std::thread c([&] {
        got = m.consume(nullptr);
        back = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(back.load());
    m.stopMarket();
    c.join();
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(nullptr, m.consume(nullptr)) << "stopped and empty: at once";
    m.produce(&b);
    EXPECT_EQ(&b, m.consume(nullptr)) << "stopped: what is there still comes out";
    m.resumeMarket();
    EXPECT_EQ(1, m.IsRunning());
    // After the resume an empty market blocks again instead of returning null, so consume may run
    // before this producer does.
    std::thread p([&] { m.produce(&a); });
    EXPECT_EQ(&a, m.consume(nullptr));
    p.join();
}

class Worker : public GSThread {
  public:
    Worker() : GSThread(0) {}
    // The argument picks the mode: non-null is handed straight back as the exit status, null makes
    // the thread loop on its sync events until it is cancelled.
    void* run(void* args) override {
        self_stop = stop();
        if (args == nullptr) {
            // Waits (a cancellation point) until told to end.
            int id = 0;
            while (waitSyncEvent(&id, -1) == 0) last = id;
        }
        if (announce) postSyncEvent(1);
        return args;
    }
    // A plain bool, so it must be set before start().
    bool announce = false;
    std::atomic<int> self_stop{0};
    std::atomic<int> last{0};
};

TEST(GSThreadTest, StartJoinStopAndSyncEvents) {
    int value = 42;
    Worker w;
    EXPECT_EQ(-1, w.stop()) << "idle";
    EXPECT_EQ(GS_THREAD_IDLE, w.getThreadState());
    ASSERT_NE(-1, w.start(&value));
    void* status = nullptr;
    EXPECT_EQ(0, w.join(&status));
    EXPECT_EQ(&value, status);
    EXPECT_EQ(-1, w.self_stop.load()) << "a thread does not stop itself";
    EXPECT_EQ(GS_THREAD_IDLE, w.getThreadState());

    auto echo = std::make_unique<Worker>();
    ASSERT_NE(-1, echo->start(nullptr));
    EXPECT_EQ(GS_THREAD_RUNNING, echo->getThreadState());
    // What the owner posts, the thread takes.
    EXPECT_EQ(0, echo->postSyncEvent(5));
    // Seeing the 5 proves that the thread has reached its loop before it is stopped.
    ASSERT_TRUE(qvtest::eventually([&] { return echo->last.load() == 5; }));
    EXPECT_NE(static_cast<unsigned long>(-1), echo->getThreadId());
    EXPECT_EQ(0, echo->stop()) << "cancelled inside its wait";
    EXPECT_EQ(GS_THREAD_IDLE, echo->getThreadState());
    echo.reset();  // joins the cancelled thread

    // Destroying an object whose run has returned joins that thread.
    auto done = std::make_unique<Worker>();
    done->announce = true;
    ASSERT_NE(-1, done->start(&value));
    int e = 0;
    // The event is posted just before run returns, so the thread may still be finishing when the
    // object is destroyed.
    ASSERT_EQ(0, done->waitSyncEvent(&e, 60));
    done.reset();
    timespec t{};
    EXPECT_EQ(nullptr, GSGetAbsTime(&t, -1));
}

}  // namespace
