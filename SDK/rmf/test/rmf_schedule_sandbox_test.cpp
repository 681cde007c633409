// The scheduler and the attribute monitor: timing of periodic and one-shot
// operations, removal of running operations and of the record the scheduler
// walks to next, monitor entries that grow, report and forget control
// points that go away, and threads of both cancelled inside an operation.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cdb_fixture.h"
#include "qv/timescale.h"
#include "qvtest/testsupport.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMValues.h"
#include "rmf_test_cdb.h"

using namespace telk_rmf;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Polls until done() holds, up to a generous deadline for a busy machine.
template <class F>
bool Eventually(F done, double seconds = 20) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (done()) return true;
        usleep(2000);
    }
    return done();
}

timespec Ago(int seconds) {
    timespec t;
    RMGetCurrentTime(&t);
    t.tv_sec -= seconds;
    return t;
}

struct Log {
    std::mutex m;
    std::vector<std::string> names;
    std::vector<Clock::time_point> starts;
    std::atomic<int> started{0}, ended{0};
    void add(const std::string& n) {
        std::lock_guard<std::mutex> g(m);
        names.push_back(n);
        starts.push_back(Clock::now());
    }
};

void Named(void* arg) {
    auto* p = static_cast<std::pair<Log*, const char*>*>(arg);
    p->first->add(p->second);
}

TEST(Schedule, APeriodicOperationStartsAgainAPeriodAfterItsRunEnds) {
    Log log;
    RMSchedule s;
    struct Op : RMCallback {
        Log* log;
        void callback(void*) override {
            log->add("p");
            usleep(200000);
        }
    } op;
    op.log = &log;
    void* token = s.addOperation("periodic", &op, nullptr, 1500u);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(log.m);
        return log.starts.size() >= 3;
    }));
    s.removeOperation(token);  // after its run: nothing is cancelled halfway
    std::lock_guard<std::mutex> g(log.m);
    for (size_t i = 1; i < 3; ++i) {
        const double gap = Seconds(log.starts[i - 1], log.starts[i]);
        EXPECT_GE(gap, 1.69) << i;
        EXPECT_LE(gap, 1.7 + 1.3) << i;  // a busy machine wakes late, never early
    }
}

TEST(Schedule, OneShotsDueAtOnePastTimeRunNewestFirst) {
    Log log;
    RMSchedule s;
    std::atomic<bool> release{false};
    struct Gate : RMCallback {
        std::atomic<bool>* release;
        Log* log;
        void callback(void*) override {
            ++log->started;
            while (!*release) usleep(1000);
        }
    } gate;
    gate.release = &release;
    gate.log = &log;
    timespec now = Ago(0);
    s.addOperation("gate", &gate, nullptr, &now);
    ASSERT_TRUE(Eventually([&] { return log.started == 1; }));
    // Both wait for the next pass, in which the newer one runs first.
    const timespec past = Ago(5);
    std::pair<Log*, const char*> older{&log, "older"}, newer{&log, "newer"};
    timespec t1 = past, t2 = past;
    s.addOperation("older", Named, &older, &t1);
    s.addOperation("newer", Named, &newer, &t2);
    release = true;
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(log.m);
        return log.names.size() == 2;
    }));
    std::lock_guard<std::mutex> g(log.m);
    EXPECT_EQ((std::vector<std::string>{"newer", "older"}), log.names);
}

TEST(Schedule, ArgumentErrorsInTheirOrder) {
    RMSchedule s;
    timespec t = Ago(0);
    RMCallback* none = nullptr;
    void (*nofunc)(void*) = nullptr;
    EXPECT_THROW(s.addOperation(nullptr, nofunc, nullptr, 0u), RMInvalidPeriod);
    EXPECT_THROW(s.addOperation(nullptr, none, nullptr, 0u), RMInvalidPeriod);
    EXPECT_THROW(s.addOperation(nullptr, nofunc, nullptr, 10u), RMNoOperationName);
    EXPECT_THROW(s.addOperation("x", nofunc, nullptr, 10u), RMNoFunction);
    EXPECT_THROW(s.addOperation(nullptr, nofunc, nullptr, &t), RMNoFunction);
    EXPECT_THROW(s.addOperation(nullptr, none, nullptr, &t), RMNoFunction);
    EXPECT_THROW(s.addOperation(nullptr, Named, nullptr, &t), RMNoOperationName);
}

TEST(Schedule, RemovingARunningPeriodicOperationWaitsForItsRunAndEndsIt) {
    Log log;
    RMSchedule s;
    struct Op : RMCallback {
        Log* log;
        void callback(void*) override {
            ++log->started;
            usleep(300000);
            ++log->ended;
        }
    } op;
    op.log = &log;
    void* token = s.addOperation("slow", &op, nullptr, 50u);
    ASSERT_TRUE(Eventually([&] { return log.started == 2; }));
    s.removeOperation(token);
    const int runs = log.started;
    EXPECT_EQ(runs, log.ended.load()) << "returned while the operation ran";
    usleep(500000);
    EXPECT_EQ(runs, log.started.load()) << "ran again after its removal";
    s.removeOperation(token);    // unknown by now: nothing happens
    s.waitOperation(1, "slow");  // nothing runs: returns at once

    // From its own run (the scheduler thread) the removal cannot wait for
    // that run: it returns at once, and the operation never runs again.
    struct Self : RMCallback {
        RMSchedule* s;
        // Set on this thread once added, read on the scheduler's.
        std::atomic<void*> token{nullptr};
        std::atomic<int> runs{0}, removed{0};
        void callback(void*) override {
            if (++runs == 2) {
                s->removeOperation(token.load());
                ++removed;
            }
        }
    } self;
    self.s = &s;
    self.token = s.addOperation("self", &self, nullptr, 20u);
    ASSERT_TRUE(Eventually([&] { return self.removed == 1; }));
    usleep(200000);
    EXPECT_EQ(2, self.runs.load());
}

// Calls call() on a thread of its own and cancels that thread once it waits
// in the kernel (for another thread's work, which goes on until `release`
// is set); then sets `release` and collects the thread.  Tells whether the
// call returned before the cancel was taken and what `ended` held when the
// thread's stack unwound.
struct CancelledCall {
    bool returned = false;
    int endedAtUnwind = -1;
};

CancelledCall CancelWhileItWaits(std::function<void()> call, std::atomic<int>& ended,
                                 std::atomic<bool>& release) {
    struct Caller {
        std::function<void()> call;
        std::atomic<int>* ended;
        std::atomic<long> tid{0};
        std::atomic<bool> returned{false};
        std::atomic<int> endedAtUnwind{-1};
    } c{std::move(call), &ended};
    CancelledCall out;
    pthread_t thread;
    EXPECT_EQ(0, pthread_create(
                     &thread, nullptr,
                     [](void* p) -> void* {
                         auto* c = static_cast<Caller*>(p);
                         struct Sentry {
                             Caller* c;
                             ~Sentry() { c->endedAtUnwind = c->ended->load(); }
                         } sentry{c};
                         c->tid = syscall(SYS_gettid);
                         c->call();
                         c->returned = true;
                         for (;;) pause();
                         return nullptr;
                     },
                     &c));
    auto waiting = [&] {
        std::ifstream in("/proc/self/task/" + std::to_string(c.tid.load()) + "/syscall");
        long nr = -1;
        return c.tid != 0 && (in >> nr) && nr == SYS_futex;
    };
    EXPECT_TRUE(Eventually(waiting));
    EXPECT_EQ(0, pthread_cancel(thread));
    // A call that took the cancel in its wait ends the thread now; one that
    // does not waits for the work (this time is lost then).
    const std::string self = "/proc/self/task/" + std::to_string(c.tid.load());
    Eventually([&] { return access(self.c_str(), F_OK) != 0; }, 1);
    release = true;
    void* result = nullptr;
    EXPECT_EQ(0, pthread_join(thread, &result));
    EXPECT_EQ(PTHREAD_CANCELED, result);
    out.returned = c.returned;
    out.endedAtUnwind = c.endedAtUnwind;
    return out;
}

// A thread cancelled while its removal, or its wait for an operation of a
// name, waits for the operation's run (the disarming of a command's run
// limit in the guard's destructor, on an update thread that a monitoring
// stop cancels; a class control point's destructor waiting for its
// harvest, on a state-change thread that a class shutdown cancels) takes
// the cancel once the call has returned: the caller's clean-up, which may
// free what the operation uses, never runs beside the operation, and a call
// in a destructor does not end the process.
void CancelledWhileWaitingForTheRun(bool byName) {
    RMSchedule s;
    struct Op : RMCallback {
        std::atomic<bool> release{false};
        std::atomic<int> started{0}, ended{0};
        void callback(void*) override {
            ++started;
            while (!release) usleep(1000);
            ++ended;
        }
    } op;
    timespec now = Ago(0);
    void* token = s.addOperation("held", &op, nullptr, &now);
    ASSERT_TRUE(Eventually([&] { return op.started == 1; }));
    const CancelledCall c = CancelWhileItWaits(
        [&] {
            if (byName)
                s.waitOperation(2, "other", "held");
            else
                s.removeOperation(token);
        },
        op.ended, op.release);
    EXPECT_TRUE(c.returned) << "the call was unwound by the cancel";
    EXPECT_EQ(1, c.endedAtUnwind) << "the caller's clean-up ran beside the operation";
    if (byName) s.removeOperation(token);
}

TEST(Schedule, ARemovalCancelledWhileItWaitsForTheRunReturnsFirst) {
    CancelledWhileWaitingForTheRun(false);
}

TEST(Schedule, AWaitForANameCancelledWhileTheRunGoesOnReturnsFirst) {
    CancelledWhileWaitingForTheRun(true);
}

TEST(Schedule, AnOperationRemovingItsSuccessorAThousandTimes) {
    // The operation removes the record the scheduler walks to after it; an
    // address sanitizer build shows any use of a freed record.
    RMSchedule s;
    struct Remover : RMCallback {
        RMSchedule* s;
        void* victim = nullptr;
        std::atomic<int> runs{0};
        void callback(void*) override {
            s->removeOperation(victim);
            s->waitOperation(1, "remover");  // on the scheduler thread: returns at once
            ++runs;
        }
    } rm;
    rm.s = &s;
    std::pair<Log*, const char*> never{nullptr, "never"};
    for (int i = 0; i < 1000; ++i) {
        timespec later = Ago(-3600);
        rm.victim = s.addOperation("victim", Named, &never, &later);
        timespec now = Ago(0);
        s.addOperation("remover", &rm, nullptr, &now);
        ASSERT_TRUE(Eventually([&] { return rm.runs == i + 1; })) << i;
        s.waitOperation(2, "other", "remover");
    }
}

TEST(Schedule, WithNoWorkTheThreadSleeps) {
    RMSchedule s;
    std::atomic<long> tid{0};
    struct Op : RMCallback {
        std::atomic<long>* tid;
        void callback(void*) override { *tid = syscall(SYS_gettid); }
    } op;
    op.tid = &tid;
    timespec now = Ago(0);
    s.addOperation("tid", &op, nullptr, &now);
    ASSERT_TRUE(Eventually([&] { return tid != 0; }));
    auto cpu = [&] {
        std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        std::string f;
        std::vector<std::string> fields;
        while (in >> f) fields.push_back(f);
        return fields.size() > 14 ? std::stol(fields[13]) + std::stol(fields[14]) : -1L;
    };
    usleep(100000);
    const long before = cpu();
    usleep(500000);
    EXPECT_EQ(before, cpu());
}

// ---- the monitor -------------------------------------------------------------

class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::setlocale(LC_ALL, "C.UTF-8");
        ASSERT_EQ(0, qvtest::shell("rm -rf /var/qv/IW && mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc "
                                   "/var/qv/IW/soc/mc /var/qv/IW/registry/local_tree && "
                                   "chmod 0755 /var/qv/IW/lck/mc")
                         .status);
        ASSERT_TRUE(mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb"));
        rmcp = new RMRmcp("TestRM", 1, nullptr, 0, 1);
    }
    void TearDown() override { delete rmcp; }
    RMRmcp* rmcp = nullptr;
};

// A class whose monitor is the test's.
class Monitored : public RMRccp {
  public:
    Monitored(RMRmcp* rmcp, RMMonitor* m) : RMRccp("Zyb.Sample", RM_OBJECT_BASIC, rmcp), m(m) {}
    RMMonitor* getMonitor() override { return m; }
    RMMonitor* m;
};

struct Counting : RMRcp {
    Counting(RMRccp* c, int sleepUs) : RMRcp(nullptr, c, 1u), sleepUs(sleepUs) {}
    // Deleted plainly while monitored: out of the monitor while still whole.
    ~Counting() override { leaveMonitor(); }
    void reportDynAttributeValues(int* ids, unsigned count, RMAttributeValueResponse*) override {
        const int now = ++inflight;
        for (int seen = maxInflight; now > seen && !maxInflight.compare_exchange_weak(seen, now);) {
        }
        ++reports;
        // The ids are read after the pause: an entry that grew meanwhile
        // must not have moved them.
        if (sleepUs) usleep(useconds_t(sleepUs));
        lastCount = count;
        lastId = count ? ids[count - 1] : -1;
        ++ended;
        --inflight;
    }
    int sleepUs;
    std::atomic<int> inflight{0}, maxInflight{0};
    std::atomic<int> reports{0}, ended{0};
    std::atomic<unsigned> lastCount{0};
    std::atomic<int> lastId{0};
};

TEST_F(MonitorTest, EntriesGroupGrowAndShrinkByAttribute) {
    RMMonitor mon;
    Monitored cls(rmcp, &mon);
    Counting rcp(&cls, 0);
    mon.addRcpAttribute(&rcp, 3600, 5, 0);
    mon.addRcpAttribute(&rcp, 3600, 5, 0);
    int ids[32];
    unsigned cap = 0;
    EXPECT_EQ(2u, mon.entryIds(&rcp, 3600, ids, 32, &cap));
    EXPECT_EQ(5, ids[1]);
    mon.removeRcpAttribute(&rcp, 5);
    EXPECT_EQ(1u, mon.entryIds(&rcp, 3600, ids, 32, &cap));
    for (int id = 10; id < 18; ++id) mon.addRcpAttribute(&rcp, 3600, id, 0);
    EXPECT_EQ(9u, mon.entryIds(&rcp, 3600, ids, 32, &cap));
    EXPECT_EQ(16u, cap);
    EXPECT_EQ(17, ids[8]);
    mon.addRcpAttribute(&rcp, 7200, 3, 0);  // another interval: another entry
    EXPECT_EQ(2u, mon.countEntries(&rcp));
    mon.removeRcpAttribute(&rcp, 3);
    EXPECT_EQ(1u, mon.countEntries(&rcp));
    mon.removeRcpAttribute(&rcp, 99);  // held by no entry: nothing happens
    EXPECT_EQ(9u, mon.entryIds(&rcp, 3600, ids, 32, &cap));
}

TEST_F(MonitorTest, DueEntriesReportInTheMonitorOrAnUpdateThreadAndSkipBusyTurns) {
    RMMonitor mon;
    Monitored cls(rmcp, &mon);
    auto* held = new Counting(&cls, 0);
    held->reserve();  // deleted below, freed at the end
    Counting& own = *held;
    Counting slow(&cls, 2500000);
    mon.addRcpAttribute(&own, 1, 4, 0);
    mon.addRcpAttribute(&own, 1, 6, 0);
    mon.addRcpAttribute(&slow, 1, 2, 1);
    ASSERT_TRUE(Eventually([&] { return own.reports >= 3; }));
    EXPECT_EQ(2u, own.lastCount.load());
    EXPECT_EQ(6, own.lastId.load());
    // While the slow resource's update thread reports, its entry grows
    // past its first eight ids (moved in memory): the report goes on with
    // the ids it was started with.
    ASSERT_TRUE(Eventually([&] { return slow.inflight == 1; }));
    const int endedBefore = slow.ended;
    for (int id = 10; id < 18; ++id) mon.addRcpAttribute(&slow, 1, id, 1);
    ASSERT_TRUE(Eventually([&] { return slow.ended > endedBefore; }));
    EXPECT_EQ(1u, slow.lastCount.load());
    EXPECT_EQ(2, slow.lastId.load());
    // The slow report takes 2.5 turns: its entry skips the turns it is
    // busy, so no two of its reports ever overlap.
    ASSERT_TRUE(Eventually([&] { return slow.ended >= 2; }));
    EXPECT_EQ(1, slow.maxInflight.load());
    // A deleted resource is no longer reported; its entry stays.
    own.deleteRcp();
    const int was = own.reports;
    usleep(2500000);
    EXPECT_EQ(was, own.reports.load());
    EXPECT_EQ(1u, mon.countEntries(&own));
    held->unreserve();  // the last reservation of a deleted RCP frees it
    EXPECT_EQ(1u, mon.countEntries(&slow));
    // Its update thread is nearly always inside a report: removal ends that
    // report before the entry goes.
    mon.removeObject(&slow);
    EXPECT_EQ(0u, mon.countEntries(&slow));
}

TEST_F(MonitorTest, AResourceDestroyedWhileMonitoredIsNeverTouchedAgain) {
    // Run under AddressSanitizer: any report of a freed RCP shows.
    RMMonitor mon;
    Monitored cls(rmcp, &mon);
    for (int round = 0; round < 3; ++round) {
        auto* inThread = new Counting(&cls, 1500000);
        auto* inMonitor = new Counting(&cls, 0);
        mon.addRcpAttribute(inThread, 1, 1, 1);
        mon.addRcpAttribute(inMonitor, 1, 1, 0);
        ASSERT_TRUE(Eventually([&] { return inThread->reports >= 1 && inMonitor->reports >= 1; }));
        volatile uintptr_t address = reinterpret_cast<uintptr_t>(inThread);
        delete inThread;  // while its update thread reports it
        delete inMonitor;
        EXPECT_EQ(0u, mon.countEntries(reinterpret_cast<void*>(address)));
    }
    usleep(1500000);
}

// What became of the reports of a Dying RCP: kept outside it, as it is freed.
struct DyingLog {
    std::atomic<int> inflight{0};
    std::atomic<bool> touchedWhileDying{false};
};

// An RCP whose report takes a while and whose derived destructor waits for
// any report in flight to end: a report that finds the destructor begun
// called into a half-destroyed object.  The count in flight drops as the
// report's stack unwinds, so a report ended by cancellation counts as ended.
struct Dying : RMRcp {
    Dying(RMRccp* c, DyingLog* log, bool leaves)
        : RMRcp(nullptr, c, 1u), log(log), leaves(leaves) {}
    ~Dying() override {
        if (leaves) leaveMonitor();
        dying = true;
        EXPECT_TRUE(Eventually([&] { return log->inflight == 0; }));
    }
    void reportDynAttributeValues(int*, unsigned, RMAttributeValueResponse*) override {
        struct InFlight {
            std::atomic<int>* n;
            ~InFlight() { --*n; }
        } guard{&log->inflight};
        ++log->inflight;
        usleep(400000);
        if (dying) log->touchedWhileDying = true;
    }
    DyingLog* log;
    bool leaves;
    std::atomic<bool> dying{false};
};

TEST_F(MonitorTest, AResourceGoingAwayLeavesTheMonitorBeforeItsDerivedPartIsDestroyed) {
    RMMonitor mon;
    Monitored cls(rmcp, &mon);
    struct Case {
        const char* name;
        unsigned flags;         // 1: reported on an update thread, 0: by the monitor thread
        bool throughFramework;  // the last unreserve of a deleted RCP, or a plain delete
    };
    const Case cases[] = {
        {"update thread, deleteRcp", 1, true},
        {"monitor thread, deleteRcp", 0, true},
        {"update thread, delete calling leaveMonitor", 1, false},
        {"monitor thread, delete calling leaveMonitor", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DyingLog log;
        auto* rcp = new Dying(&cls, &log, !c.throughFramework);
        mon.addRcpAttribute(rcp, 1, 7, c.flags);
        ASSERT_TRUE(Eventually([&] { return log.inflight == 1; }));
        if (c.throughFramework)
            rcp->deleteRcp();
        else
            delete rcp;
        EXPECT_FALSE(log.touchedWhileDying);
        EXPECT_EQ(0u, mon.countEntries(rcp));
    }
}

// ---- cancellation --------------------------------------------------------------

// An operation or report that, the first time it is called, blocks in read()
// (a cancellation point) on a pipe nobody writes to.  The sentry's destructor
// runs only when the thread's stack unwinds.
struct Blocker {
    int fds[2] = {-1, -1};
    std::atomic<pthread_t> thread{};
    std::atomic<long> tid{0};
    std::atomic<int> calls{0};
    std::atomic<bool> unwound{false};
    Blocker() { EXPECT_EQ(0, pipe(fds)); }
    ~Blocker() {
        close(fds[0]);
        close(fds[1]);
    }
    void block() {
        if (calls++ > 0) return;
        struct Sentry {
            std::atomic<bool>* unwound;
            ~Sentry() { *unwound = true; }
        } sentry{&unwound};
        thread = pthread_self();
        tid = syscall(SYS_gettid);
        char c;
        while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        ADD_FAILURE() << "read returned";
    }
    // Cancels the thread once it blocks; whether it then ended, its stack
    // unwound.
    bool cancel() {
        if (!Eventually([&] { return tid != 0; })) {
            ADD_FAILURE() << "never blocked";
            return false;
        }
        EXPECT_EQ(0, pthread_cancel(thread));
        const std::string task = "/proc/self/task/" + std::to_string(tid.load());
        if (!Eventually([&] { return access(task.c_str(), F_OK) != 0; })) {
            ADD_FAILURE() << "the cancelled thread lives on";
            return false;
        }
        EXPECT_TRUE(unwound) << "cancelled without unwinding its stack";
        return true;
    }
};

// Cancellation unwinds through the handlers around an operation of the
// scheduler and a report of a monitor's update thread: a handler that
// caught it without rethrowing would abort the process.  Only the
// cancelled thread ends.
TEST_F(MonitorTest, ACancelledSchedulerOrUpdateThreadEndsAloneInsideItsWork) {
    {
        SCOPED_TRACE("scheduler thread");
        RMSchedule s;
        Blocker b;
        struct Op : RMCallback {
            Blocker* b;
            void callback(void*) override { b->block(); }
        } op;
        op.b = &b;
        timespec now = Ago(0);
        s.addOperation("blocked", &op, nullptr, &now);
        ASSERT_TRUE(b.cancel());
        void* result = nullptr;
        s.join(&result);
        EXPECT_EQ(PTHREAD_CANCELED, result);
    }
    {
        SCOPED_TRACE("update thread of the monitor");
        RMMonitor mon;
        Monitored cls(rmcp, &mon);
        Blocker b;
        struct Rcp : RMRcp {
            Rcp(RMRccp* c, Blocker* b) : RMRcp(nullptr, c, 1u), b(b) {}
            void reportDynAttributeValues(int*, unsigned, RMAttributeValueResponse*) override {
                b->block();
            }
            Blocker* b;
        } rcp(&cls, &b);
        mon.addRcpAttribute(&rcp, 1, 1, 1);
        ASSERT_TRUE(b.cancel());
        // The monitor joins the ended thread and reports the next turn in a
        // new one.
        EXPECT_TRUE(Eventually([&] { return b.calls >= 2; }));
    }
}

// A dispatcher cancelled while its stop of monitoring joins the entry's
// update thread (a report that takes the update thread's own cancel only
// later) takes the cancel once the stop has returned: the update thread has
// ended by then, and no report outlives the entry.
TEST_F(MonitorTest, AStopOfMonitoringCancelledInItsJoinOfTheUpdateThreadReturnsFirst) {
    RMMonitor mon;
    Monitored cls(rmcp, &mon);
    struct Rcp : RMRcp {
        explicit Rcp(RMRccp* c) : RMRcp(nullptr, c, 1u) {}
        void reportDynAttributeValues(int*, unsigned, RMAttributeValueResponse*) override {
            int was;
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &was);
            ++started;
            while (!release) usleep(1000);
            ++ended;
            pthread_setcancelstate(was, nullptr);
        }
        std::atomic<bool> release{false};
        std::atomic<int> started{0}, ended{0};
    } rcp(&cls);
    mon.addRcpAttribute(&rcp, 1, 1, 1);
    ASSERT_TRUE(Eventually([&] { return rcp.started == 1; }));
    const CancelledCall c =
        CancelWhileItWaits([&] { mon.removeRcpAttribute(&rcp, 1); }, rcp.ended, rcp.release);
    EXPECT_TRUE(Eventually([&] { return rcp.ended == 1; }));
    EXPECT_TRUE(c.returned) << "the stop was unwound by the cancel";
    EXPECT_EQ(1, c.endedAtUnwind) << "the dispatcher left the update thread reporting";
    EXPECT_EQ(0u, mon.countEntries(&rcp));
}

// A report that ends the monitoring of its entry's last attribute (in its
// entry's update thread, or in the monitor thread itself) returns, and the
// entry goes once no report of it runs: the update thread is not joined or
// deleted by itself, the monitor thread does not wait for the mutex it
// holds, and no report follows.
TEST_F(MonitorTest, AReportEndingTheMonitoringOfItsLastAttributeReturnsAndItsEntryGoes) {
    for (const unsigned flags : {1u, 0u}) {
        SCOPED_TRACE(flags ? "in the update thread" : "in the monitor thread");
        RMMonitor mon;
        Monitored cls(rmcp, &mon);
        struct Rcp : RMRcp {
            Rcp(RMRccp* c, RMMonitor& mon) : RMRcp(nullptr, c, 1u), mon(mon) {}
            void reportDynAttributeValues(int* ids, unsigned count,
                                          RMAttributeValueResponse*) override {
                ++reports;
                if (count == 1) mon.removeRcpAttribute(this, ids[0]);
                ++returned;
            }
            RMMonitor& mon;
            std::atomic<int> reports{0}, returned{0};
        } rcp(&cls, mon);
        mon.addRcpAttribute(&rcp, 1, 7, flags);
        ASSERT_TRUE(Eventually([&] { return rcp.returned == 1; }));
        EXPECT_TRUE(Eventually([&] { return mon.countEntries(&rcp) == 0; }));
        EXPECT_EQ(1, rcp.reports.load());
        // The monitor goes on: a new entry of the same resource reports.
        mon.addRcpAttribute(&rcp, 1, 8, flags);
        EXPECT_TRUE(Eventually([&] { return rcp.returned == 2; }));
    }
}

// The resource manager's clean-up deletes a point of a class while the
// class's report, in the monitor's thread, asks the class for a flag (which
// takes the class's internal mutex): the point leaves the monitor before
// that mutex is taken, so the report gets it and both end.  Deleted under
// the mutex, its destructors' removal from the monitor waited for the
// report, and the report for the mutex.
TEST_F(MonitorTest, ACleanUpDeletingAPointWhileAClassReportAsksTheClassEnds) {
    RMMonitor mon;
    struct Cls : RMRccp {
        Cls(RMRmcp* r, RMMonitor* m) : RMRccp("Zyb.Sample", RM_OBJECT_BASIC, r), m(m) {}
        ~Cls() override { m->removeObject(this); }
        RMMonitor* getMonitor() override { return m; }
        void reportDynAttributeValues(int*, unsigned, RMAttributeValueResponse*) override {
            if (reports++ != 0) return;
            // Until the point's destructor runs, which the clean-up reaches
            // only once this report has ended unless it deletes the point
            // under the mutex.
            Eventually([&] { return deleting.load(); }, 2.0 * qv::time_scale());
            testMonitoringFlag(1);
            ++asked;
        }
        RMMonitor* m;
        std::atomic<int> reports{0}, asked{0};
        std::atomic<bool> deleting{false};
    };
    struct Rcp : RMRcp {
        explicit Rcp(Cls* c) : RMRcp(nullptr, c, 1u), c(c) {}
        ~Rcp() override {
            c->deleting = true;
            leaveMonitor();
        }
        Cls* c;
    };
    auto* cls = new Cls(rmcp, &mon);
    new Rcp(cls);
    mon.addRccpAttribute(cls, 1, 1, 0);
    ASSERT_TRUE(Eventually([&] { return cls->reports >= 1; }));
    std::atomic<bool> done{false};
    std::thread cleanup([&] {
        rmcp->cleanup();
        done = true;
    });
    if (!Eventually([&] { return done.load(); }, 60)) {
        // Both threads wait for each other: nothing can end them.
        std::fprintf(stderr, "the clean-up and the class's report deadlocked\n");
        std::_Exit(1);
    }
    cleanup.join();
}

// A class's own scheduler runs an operation at the resource manager's
// clean-up that works on a point of another, newer class (deleted first)
// and on one of its own: the clean-up lets every class end its own threads
// first, so the run ends before either point goes.  Before, the points went
// under the run, and only the class's destructor stopped its scheduler.
TEST_F(MonitorTest, ACleanUpEndsEveryClassesOwnOperationsBeforeAnyPointGoes) {
    struct Seen {
        std::atomic<bool> running{false}, gone{false};
        std::atomic<int> whole{0}, deleted{0};
    } seen;
    struct Own : RMRccp {
        Own(RMRmcp* r, Seen* s) : RMRccp("Zyb.Sample", RM_OBJECT_BASIC, r), seen(s) {}
        ~Own() override { delete scheduler; }
        void stopOwnThreads() override {
            scheduler->waitOperation(1, "work");
            delete scheduler;
            scheduler = nullptr;
        }
        RMSchedule* scheduler = new RMSchedule();
        Seen* seen;
    };
    struct Point : RMRcp {
        Point(RMRccp* c, Seen* s) : RMRcp(nullptr, c, 1u), seen(s) {}
        ~Point() override { seen->gone = true; }
        Seen* seen;
    };
    struct Work : RMCallback {
        Seen* seen;
        void callback(void*) override {
            seen->running = true;
            // Until a point goes, which the clean-up reaches only once this
            // run has ended unless it leaves the run going.
            Eventually([&] { return seen->gone.load(); }, 2.0 * qv::time_scale());
            ++(seen->gone ? seen->deleted : seen->whole);
        }
    } work;
    work.seen = &seen;
    auto* own = new Own(rmcp, &seen);
    new Point(own, &seen);
    auto* other = new RMRccp("Zyb.Sample", RM_OBJECT_BASIC, rmcp);
    new Point(other, &seen);
    timespec now = Ago(0);
    own->scheduler->addOperation("work", &work, nullptr, &now);
    ASSERT_TRUE(Eventually([&] { return seen.running.load(); }));
    rmcp->cleanup();
    EXPECT_EQ(1, seen.whole.load());
    EXPECT_EQ(0, seen.deleted.load()) << "the run went on with a point deleted under it";
    EXPECT_TRUE(seen.gone.load());
}

}  // namespace
