/*
 * Checks the timer queue with chosen times and the reactor with real descriptors, signals and
 * waits. The queue tests hand expire a "now" of their own, so seconds pass without any sleeping,
 * and clock readings around a schedule call bound the moment at which it took effect. The reactor
 * tests register probe handlers, make a descriptor ready or let a timer run out, call
 * handle_events, and then compare its result with the counters in the probes. Where input comes
 * from a second thread, that thread is joined before the test ends.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ice/icelog.h"
#include "ice/reactor.h"
#include "ice/timerq.h"
#include "ice_test_util.h"

using namespace std::chrono_literals;

namespace {

// Counts its timer firings; optionally cancels itself or schedules another.
class TimerProbe : public Event_Handler {
  public:
    explicit TimerProbe(int h = 0) : handle(h) {}
    int get_handle() const override { return handle; }
    // The cancelling branch calls back into the queue while expire is still walking it. It returns
    // 1, and the test using it expects expire to return 0 all the same.
    int handle_timeout(const TimeVal&, const void* act) override {
        ++fired;
        last_act = act;
        if (cancel_self != nullptr) {
            cancel_self->cancel(this);
            return 1;
        }
        // 100 s lies far beyond the times used in the test, so the added timer is listed but does
        // not fire.
        if (schedule_other != nullptr)
            schedule_other->schedule(other, nullptr, TimeVal(100, 0), TimeVal(0, 0));
        return 0;
    }
    int handle;
    std::atomic<int> fired{0};
    // Kept for comparing the pointer; it is not dereferenced.
    const void* last_act = nullptr;
    TimerQ* cancel_self = nullptr;
    TimerQ* schedule_other = nullptr;
    Event_Handler* other = nullptr;
};

// Reads what arrives on its descriptor; its result is configurable.
class Reader : public Event_Handler {
  public:
    explicit Reader(int fd, int result = 0) : fd(fd), result(result) {}
    int get_handle() const override { return fd; }
    int handle_input(int h) override {
        char buf[256];
        // Must not block: two readers may share a descriptor, and the first can drain it before
        // the second is called in the same pass.
        ssize_t n = ::recv(h, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) bytes += n;
        // Counted even when nothing was read, so calls measures dispatches and bytes measures
        // data.
        ++calls;
        return result;
    }
    int fd;
    int result;
    std::atomic<int> calls{0};
    std::atomic<long> bytes{0};
};

// Time left from the given moment to the nearest deadline, not the deadline itself.
TimeVal remaining(TimerQ& q, const TimeVal& now) {
    TimeVal tm;
    EXPECT_EQ(q.earliest_time(tm, now), 0);
    return tm;
}

double seconds(const TimeVal& t) { return t.sec() + t.usec() / 1e6; }

// Handlers in these tests mostly listen on fd[0] while the test writes to fd[1]. Both ends are
// closed when the pair goes out of scope.
struct SocketPair {
    int fd[2];
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

}  // namespace

TEST(TimerQ, PeriodicTimerAgesAndRestartsItsPeriod) {
    TimerQ q;
    TimerProbe p;
    int act = 5;
    // The queue reads the clock somewhere between the two readings, so the deadline lies between
    // before + 1 s and after + 1 s.
    TimeVal before = TimeVal::getMonoTime();
    ASSERT_EQ(q.schedule(&p, &act, TimeVal(1, 0), TimeVal(1, 0)), 0);
    TimeVal after = TimeVal::getMonoTime();

    ASSERT_EQ(q.expire(before + TimeVal(0, 400000)), 0);  // not due yet
    EXPECT_EQ(p.fired, 0);
    double left = seconds(remaining(q, before + TimeVal(0, 400000)));
    // 0.4 s after the first reading at least 0.6 s remain, plus at most the time the schedule call
    // took. The extra microsecond covers rounding in the conversion to double.
    EXPECT_GE(left, 0.6);
    EXPECT_LE(left, 0.6 + seconds(after - before) + 1e-6);

    // Counted from the later reading, this moment is at or past the deadline however long the call
    // took.
    TimeVal due = after + TimeVal(1, 0);
    ASSERT_EQ(q.expire(due), 0);
    EXPECT_EQ(p.fired, 1);
    EXPECT_EQ(p.last_act, &act);
    EXPECT_EQ(remaining(q, due), TimeVal(1, 0));  // full period from the firing
    // Late expiry fires once and restarts from then, whatever the lateness.
    ASSERT_EQ(q.expire(due + TimeVal(5, 0)), 0);
    EXPECT_EQ(p.fired, 2);
    EXPECT_EQ(remaining(q, due + TimeVal(5, 0)), TimeVal(1, 0));
}

TEST(TimerQ, EarliestOfTwoAndOneShotRemoval) {
    TimerQ q;
    TimerProbe fast, slow, once;
    TimeVal now = TimeVal::getMonoTime();
    q.schedule(&slow, nullptr, TimeVal(900, 0), TimeVal(900, 0));
    q.schedule(&fast, nullptr, TimeVal(1, 0), TimeVal(1, 0));
    // Time spent between the readings widens the bounds (never by much, but
    // a loaded machine may pause the test anywhere).
    double spent = seconds(TimeVal::getMonoTime() - now);
    EXPECT_GE(seconds(remaining(q, now)), 1.0);
    EXPECT_LE(seconds(remaining(q, now)), 1.0 + spent + 1e-6);
    // At least 1 s after the fast timer was scheduled, so that one is due, while the slow one
    // still has about 899 s to go.
    TimeVal later = TimeVal::getMonoTime() + TimeVal(1, 0);
    q.expire(later);
    EXPECT_EQ(fast.fired, 1);
    EXPECT_EQ(slow.fired, 0);
    TimeVal slow_deadline;
    ASSERT_TRUE(q.deadline_of(&slow, slow_deadline));
    // The slow timer is due 900 s after it was scheduled.
    EXPECT_LE(seconds(slow_deadline - later), 899.0 + 1e-6);
    // Had the slow timer been scheduled right at `now`, its deadline would be 900 s - (later -
    // now) away from `later`, which is this lower bound. Scheduled as late as possible it would be
    // 899 s away, the upper bound above.
    EXPECT_GE(seconds(slow_deadline - later), 899.0 - seconds(later - now - TimeVal(1, 0)) - 1e-6);

    // No delay makes it due at once, and no interval makes it a one-shot that leaves the queue
    // after firing.
    q.schedule(&once, nullptr, TimeVal(0, 0), TimeVal(0, 0));
    q.expire(TimeVal::getMonoTime());
    EXPECT_EQ(once.fired, 1);
    TimeVal dummy;
    EXPECT_FALSE(q.deadline_of(&once, dummy));
    q.expire(TimeVal::getMonoTime() + TimeVal(0, 500000));
    EXPECT_EQ(once.fired, 1);
}

TEST(TimerQ, ScheduleTwiceKeepsTheFirstAndCancelWithoutTimer) {
    TimerQ q;
    TimerProbe a, b, none;
    EXPECT_TRUE(q.isempty());
    // Cancelling a handler without a timer counts as success.
    EXPECT_EQ(q.cancel(&none), 0);
    q.schedule(&a, nullptr, TimeVal(10, 0), TimeVal(0, 0));
    q.schedule(&b, nullptr, TimeVal(20, 0), TimeVal(0, 0));
    TimeVal first_a, first_b, again;
    ASSERT_TRUE(q.deadline_of(&a, first_a));
    ASSERT_TRUE(q.deadline_of(&b, first_b));
    // The second call returns 0 but changes nothing: the deadline stays at 10 s and does not move
    // to 1 s. Two handlers are tried so that more than one position in the queue is covered.
    EXPECT_EQ(q.schedule(&a, nullptr, TimeVal(1, 0), TimeVal(1, 0)), 0);  // first position
    EXPECT_EQ(q.schedule(&b, nullptr, TimeVal(1, 0), TimeVal(1, 0)), 0);
    ASSERT_TRUE(q.deadline_of(&a, again));
    EXPECT_EQ(again, first_a);
    ASSERT_TRUE(q.deadline_of(&b, again));
    EXPECT_EQ(again, first_b);
    EXPECT_EQ(q.cancel(&a), 0);
    EXPECT_FALSE(q.deadline_of(&a, again));
    EXPECT_TRUE(q.deadline_of(&b, again));
    EXPECT_EQ(q.cancel(&b), 0);
    EXPECT_TRUE(q.isempty());
}

TEST(TimerQ, CallbacksMayCancelAndScheduleWithoutDisturbingTheWalk) {
    TimerQ q;
    TimerProbe self_cancel, scheduler, third, added;
    self_cancel.cancel_self = &q;
    scheduler.schedule_other = &q;
    scheduler.other = &added;
    q.schedule(&self_cancel, nullptr, TimeVal(0, 0), TimeVal(1, 0));
    q.schedule(&scheduler, nullptr, TimeVal(0, 0), TimeVal(1, 0));
    q.schedule(&third, nullptr, TimeVal(0, 0), TimeVal(1, 0));
    // Taken after the three schedule calls, so all three timers are due in one walk. The first
    // removes itself and the second adds an entry; the third must still be reached.
    TimeVal now = TimeVal::getMonoTime() + TimeVal(0, 1000);
    ASSERT_EQ(q.expire(now), 0);
    EXPECT_EQ(self_cancel.fired, 1);
    EXPECT_EQ(scheduler.fired, 1);
    EXPECT_EQ(third.fired, 1);
    EXPECT_EQ(added.fired, 0);
    TimeVal d;
    EXPECT_FALSE(q.deadline_of(&self_cancel, d));
    EXPECT_TRUE(q.deadline_of(&added, d));
    // Still listed because it has an interval, unlike the first, which cancelled itself.
    EXPECT_TRUE(q.deadline_of(&third, d));
}

TEST(Reactor, DispatchesInputAndRemovesHandlers) {
    Reactor r(0);
    SocketPair sp;
    Reader reader(sp.fd[0]);
    Reader unrelated(sp.fd[1]);
    EXPECT_EQ(r.remove_handler(&unrelated, READ_MASK), -1);
    ASSERT_EQ(r.register_handler(&reader, READ_MASK), 0);
    // Written before handle_events, which then finds the descriptor ready and does not block.
    ASSERT_EQ(::write(sp.fd[1], "abc", 3), 3);
    EXPECT_EQ(r.handle_events(), 0);
    EXPECT_EQ(reader.calls, 1);
    EXPECT_EQ(reader.bytes, 3);

    // registered twice: one removal leaves one entry, which still dispatches
    ASSERT_EQ(r.register_handler(&reader, READ_MASK), 0);
    EXPECT_EQ(r.remove_handler(&reader, READ_MASK), 0);
    ASSERT_EQ(::write(sp.fd[1], "d", 1), 1);
    EXPECT_EQ(r.handle_events(), 0);
    EXPECT_EQ(reader.calls, 2);
    EXPECT_EQ(r.remove_handler(&reader, READ_MASK), 0);
    EXPECT_EQ(r.remove_handler(&reader, READ_MASK), -1);

    std::string log = iceLogText();
    EXPECT_NE(log.find("Reactor::register_handler mask=1 sock=" + std::to_string(sp.fd[0])),
              std::string::npos);
    EXPECT_NE(log.find("Reactor::handle_events - rdset: type=1\n"), std::string::npos);
    EXPECT_NE(log.find("Demux_Table::remove_ev - found event.\n"), std::string::npos);
}

TEST(Reactor, TableHoldsAtMost1024Handlers) {
    Reactor r(0);
    // One handler fills the whole table, so the limit counts registrations and not distinct
    // handlers. No events are handled here, so descriptor 0 is not waited on.
    Reader h(0);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(r.register_handler(&h, READ_MASK), 0);
    EXPECT_EQ(r.register_handler(&h, READ_MASK), -1);
}

TEST(Reactor, MinusOneStopsThePassOtherResultsDoNot) {
    Reactor r(0);
    SocketPair a, b;
    Reader positive(a.fd[0], 3);
    Reader failing(b.fd[0], -1);
    // Shares the descriptor of the first reader, so it is ready too; being skipped can only come
    // from the -1 returned before it.
    Reader after(a.fd[0], 0);
    r.register_handler(&positive, READ_MASK);
    r.register_handler(&failing, READ_MASK);
    r.register_handler(&after, READ_MASK);
    ASSERT_EQ(::write(a.fd[1], "x", 1), 1);
    ASSERT_EQ(::write(b.fd[1], "y", 1), 1);
    EXPECT_EQ(r.handle_events(), -1);
    EXPECT_EQ(positive.calls, 1);
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(after.calls, 0);

    r.remove_handler(&failing, READ_MASK);
    ASSERT_EQ(::write(a.fd[1], "x", 1), 1);
    // The remaining handlers return 3 and 0, yet the pass gives 0: a positive handler result is
    // not passed on.
    EXPECT_EQ(r.handle_events(), 0);
}

TEST(Reactor, TimerOnlyPassReturnsTheExpiryResult) {
    Reactor r(0);
    TimerProbe p;
    // No handler is registered, so nothing but this timer can end the wait.
    r.schedule_timer(&p, nullptr, TimeVal(0, 200000), TimeVal(0, 0));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.handle_events(), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(p.fired, 1);
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(r.timers().isempty());
}

// Input every 100 ms must not hold back a 300 ms timer.
TEST(Reactor, TimersFireWhileInputKeepsArriving) {
    Reactor r(0);
    SocketPair sp;
    Reader reader(sp.fd[0]);
    TimerProbe periodic, cancelled;
    r.register_handler(&reader, READ_MASK);
    auto start = std::chrono::steady_clock::now();
    r.schedule_timer(&periodic, nullptr, TimeVal(0, 300000), TimeVal(0, 300000));
    // Has the same times as the periodic timer and would fire along with it if the cancel had no
    // effect.
    r.schedule_timer(&cancelled, nullptr, TimeVal(0, 300000), TimeVal(0, 300000));
    r.cancel_timer(&cancelled);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            EXPECT_EQ(::write(sp.fd[1], "p", 1), 1);
            std::this_thread::sleep_for(100ms);
        }
    });
    // Until the timer has fired four times; a loaded machine makes that late,
    // never early.
    auto end = start + PATIENCE;
    // A pass may serve input alone, so many passes are needed before the fourth firing.
    while (periodic.fired < 4 && std::chrono::steady_clock::now() < end)
        EXPECT_GE(r.handle_events(), 0);
    auto took = std::chrono::steady_clock::now() - start;
    // Has to precede the join, since the writer loops until it sees the flag.
    stop = true;
    writer.join();
    EXPECT_EQ(periodic.fired, 4);
    // Four periods of 300 ms make 1200 ms. The start was read before scheduling, so a correct
    // timer cannot finish sooner.
    EXPECT_GE(took, 1200ms);  // the period is kept
    EXPECT_GE(reader.calls, 4);
    EXPECT_EQ(cancelled.fired, 0);
}

TEST(Reactor, FailedSelectDispatchesNothing) {
    Reactor r(0);
    int fd = ::dup(0);
    ASSERT_GE(fd, 0);
    ::close(fd);  // a descriptor that is not open: select fails with EBADF
    Reader stale(fd);
    // With all three masks set, dispatching from sets that a failed select left filled in would
    // call the handler.
    r.register_handler(&stale, READ_MASK | WRITE_MASK | EXCEPT_MASK);
    errno = 0;
    EXPECT_EQ(r.handle_events(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(stale.calls, 0);
}

namespace {
// Does nothing, but has to be installed: the default action of SIGUSR2 would end the process.
void on_alarm(int) {}
}  // namespace

TEST(Reactor, InterruptedWaitIsMadeAgain) {
    Sig_Action act(on_alarm, nullptr, 0);  // no SA_RESTART: select fails with EINTR
    Sig_Action old;
    ASSERT_EQ(act.register_action(SIGUSR2, &old), 0);
    Reactor r(0);
    SocketPair sp;
    Reader reader(sp.fd[0]);
    r.register_handler(&reader, READ_MASK);
    // Taken in the thread that will wait, so that the signal interrupts its select and not the
    // helper.
    pthread_t me = pthread_self();
    std::thread poker([&] {
        // The first pause lets handle_events start waiting. The byte follows 100 ms after the
        // signal, so a result of 0 with one call shows that the wait was taken up again.
        std::this_thread::sleep_for(100ms);
        pthread_kill(me, SIGUSR2);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(::write(sp.fd[1], "z", 1), 1);
    });
    EXPECT_EQ(r.handle_events(), 0);
    poker.join();
    EXPECT_EQ(reader.calls, 1);
    EXPECT_EQ(reader.bytes, 1);
    act.restore_action(SIGUSR2, &old);
}

TEST(Reactor, InstanceIsCreatedOnceAcrossThreads) {
    std::vector<std::thread> threads;
    // Each thread writes its own slot, so no lock is needed. A slot left null would show up as a
    // second value in the set or fail the last check.
    std::vector<Reactor*> seen(8, nullptr);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = Reactor::instance(); });
    for (auto& t : threads) t.join();
    std::set<Reactor*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_NE(*distinct.begin(), nullptr);
}
