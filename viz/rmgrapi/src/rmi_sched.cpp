// Work items, the scheduler thread and the dispatcher the resource manager's
// threads run through DispatchRequests.
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "rmi_work.h"

namespace {

// ---- work pool: items go back to the pool, never to the system, until
// rm_term purges it.
rmi_fast_mutex pool_mutex;
std::vector<std::unique_ptr<rmi_work_item>> pool_items;
std::vector<rmi_work_item*> pool_free;

// ---- scheduler state
// The scheduling lock: held by whoever plans work (the scheduler thread, a
// session reader scheduling what it received, a thread whose item has
// completed), never while a method runs.  It guards the control points'
// active counts and pending lists, the sessions' outstanding work and
// phases, sched_state and sequence; taken before sched_mutex.
rmi_fast_mutex plan_mutex;
// Set while this thread holds plan_mutex: what it schedules or completes
// meanwhile goes through the scheduler thread.
thread_local bool planning = false;
pthread_mutex_t sched_mutex = RMI_FAST_MUTEX_INITIALIZER;
pthread_cond_t sched_cond = PTHREAD_COND_INITIALIZER;
std::vector<rmi_work_item*> new_work, completed_work;
uint32_t events = 0;  // bit 0 quiesce, bit 1 session ended; byte 1 the sessions
// Whether new_work or events holds anything: stored under sched_mutex with
// every change of either, so that a reader planning its own commands (under
// plan_mutex) asks without taking sched_mutex (rmi_schedule_received_items).
std::atomic<bool> sched_pending{false};
void note_pending() {
    sched_pending.store(!new_work.empty() || events != 0, std::memory_order_release);
}
rmi_work_item* enomem_item = nullptr;
bool enomem_in_use = false;
int32_t sched_state = 0;  // 0 running, 1 quiescing, 2 ended
uint32_t sequence = 1;
pthread_t sched_thread;
bool sched_joinable = false;
bool sched_done = false;  // under sched_mutex

// Guards the dispatchers' records and sleepers, the wake-ups under way and
// the dispatch queue's overflow; never taken to take an item.
rmi_fast_mutex dispatch_mutex;

// The dispatch queue: items the scheduling lock has found ready, taken by
// the dispatching threads without a lock (a lock every dispatcher took for
// every item cost sixteen threads more in wake-ups of its waiters than the
// threads gained).  Whatever is queued may run at once, since work for one
// control point is released only in its order and exclusive work alone, so
// the order of the takes matters to nobody; it is first in, first out all
// the same.  A ring of sequence-numbered slots: a slot's number says whose
// turn it is, its filler's (the ring's position) or its taker's (one more).
class ready_ring {
  public:
    static constexpr size_t kSlots = 512;

    ready_ring() {
        for (size_t i = 0; i < kSlots; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
    }

    // False when the ring is full.
    bool push(rmi_work_item* w) {
        uint64_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            slot& s = slots_[pos % kSlots];
            const int64_t turn = int64_t(s.seq.load(std::memory_order_acquire)) - int64_t(pos);
            if (turn == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    s.item = w;
                    s.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (turn < 0) {
                return false;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    // Null when nothing is queued (or the next item is still being filled in).
    rmi_work_item* pop() {
        uint64_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            slot& s = slots_[pos % kSlots];
            const int64_t turn = int64_t(s.seq.load(std::memory_order_acquire)) - int64_t(pos + 1);
            if (turn == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    rmi_work_item* w = s.item;
                    s.seq.store(pos + kSlots, std::memory_order_release);
                    return w;
                }
            } else if (turn < 0) {
                return nullptr;
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }

    size_t size() const {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        return tail > head ? size_t(tail - head) : 0;
    }

  private:
    struct slot {
        std::atomic<uint64_t> seq{0};
        rmi_work_item* item = nullptr;
    };
    slot slots_[kSlots];
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) std::atomic<uint64_t> tail_{0};
};
// Never destroyed: a dispatcher may take from it after the library's statics.
ready_ring& ready_items = *new ready_ring;
// What a burst larger than the ring leaves over (dispatch_mutex): later
// items follow it there until it has been taken.
std::deque<rmi_work_item*> spilled;
std::atomic<size_t> spilled_items{0};
std::atomic<bool> dispatch_ended{false};

size_t queued() { return ready_items.size() + spilled_items.load(std::memory_order_relaxed); }

// An item of the dispatch queue, or null.
rmi_work_item* take_ready() {
    rmi_work_item* w = ready_items.pop();
    if (w != nullptr || spilled_items.load(std::memory_order_acquire) == 0) return w;
    dispatch_mutex.lock();
    if (!spilled.empty()) {
        w = spilled.front();
        spilled.pop_front();
        spilled_items.store(spilled.size(), std::memory_order_release);
    }
    dispatch_mutex.unlock();
    return w;
}

// ---- dispatching threads
//
// Waking a thread costs the waker a system call and the woken thread the
// time its processor takes to come back from idle, which on a busy virtual
// machine is often hundreds of microseconds, far longer than a method.  So:
// - a dispatcher that finds no work spins for it a little before it sleeps
//   (yielding its processor to anything else runnable), when its last wait
//   was short and a command is due soon (rmi_more_commands_due): a stream
//   of commands finds threads awake, while a resource manager without
//   steady work, or whose hub asks one command at a time, does not spin; at most half the
//   processors spin at once (one of two, none of one);
// - queued work wakes one sleeping thread at a time, and a thread that takes
//   an item and leaves more behind wakes the next, so a burst starts as many
//   threads as it keeps busy;
// - and only when the threads awake (spinning, or running an item that has
//   not yet run much longer than items do) would not empty the queue before
//   a woken thread could start: a burst of short items runs on the threads
//   already awake, however many the resource manager gives, instead of
//   waking more for items the awake ones take first.  Item and wake-up times
//   are measured as the library runs; a thread running an item far longer
//   than usual no longer counts, and the scheduler thread looks again every
//   millisecond while work waits that way, so no item waits on a guess.
// The thread woken is the one that slept least among those that fell asleep
// on another processor than the waker's and than any dispatcher awake: its
// cache is warm and its processor was free when it left it, where a thread
// of the waker's processor, or of one another dispatcher now runs on, would
// wait there for that thread (the kernel wakes a thread where it last ran,
// and a busy machine's kernel looks for an idle processor only so far).
// All that decides whether to wake anyone is read without dispatch_mutex;
// the lock is taken only to pick the sleeper.
// A sleeping dispatcher waits on a word of its own in the kernel, not on a
// condition: a thread coming back from a condition's wait takes its mutex
// again marked contended, so its next unlock made a system call (a futex
// wake of nobody) for every command.
struct alignas(64) dispatcher_thread {
    // Rung (bumped, then woken in the kernel) by whoever wakes the thread:
    // for work (`woken`) or for the end of dispatching.
    std::atomic<uint32_t> bell{0};
    std::atomic<bool> woken{false};  // set under dispatch_mutex
    int cpu = -1;
    int64_t woken_at = 0;                // when it was signalled, before `woken`
    std::atomic<int64_t> busy_since{0};  // the start of the item it runs, or 0
    std::atomic<int> awake_on{-1};       // its processor when last seen awake, -1 asleep
    int64_t last_wait = 0;               // how long it last waited for work
    // Its own thread's: held to one processor (below) since moved_at.
    bool pinned = false;
    int pin_cpu = -1;
    int64_t moved_at = 0;
    uint32_t moves = 0;
    cpu_set_t allowed;  // what it may run on when not held
};
// Every thread in the dispatcher, and the sleeping ones, the last to fall
// asleep on top (dispatch_mutex).
std::vector<dispatcher_thread*> dispatchers, idle_dispatchers;
// Records of threads that have ended, for the next thread (dispatch_mutex);
// never destroyed, as a thread may end after the library's statics.
std::vector<dispatcher_thread*>& spare_dispatchers = *new std::vector<dispatcher_thread*>;
// Every record made, for the wake rule to read the busy marks without the
// lock (a record not in use is never busy); a thread beyond the table
// counts as not busy, which only wakes more.
constexpr size_t kRecordTable = 256;
std::atomic<dispatcher_thread*> records[kRecordTable];
std::atomic<size_t> record_count{0};
// Written under dispatch_mutex, read without it.
std::atomic<int> waking_dispatchers{0};
// Orders a sleeper's counting itself asleep before its last look at the
// queue against a waker's queueing before its look at the sleepers: each
// changes it after the first and before the second, so of the two the later
// sees what the earlier did.
std::atomic<uint64_t> wake_sync{0};
std::atomic<size_t> idle_count{0};
std::atomic<int> spinning_dispatchers{0};
std::atomic<int> spin_limit{-1};  // set when the scheduler starts
// Moving averages of an item's time on its thread, of a wake-up's delay and
// of the waker's signal; a lost update between two threads only delays one.
std::atomic<int64_t> item_ns{0}, wake_ns{0}, signal_ns{0};
std::atomic<bool> averages_pinned{false};  // by a test
// Wake-ups left to the threads awake, and those the scheduler thread's later
// look made.
std::atomic<uint64_t> deferred_wakes{0}, late_wakes{0};
// Spins begun, for the tests.
std::atomic<uint64_t> spins_begun{0}, reader_runs{0};
// Work waits because the awake threads were expected to take it; the
// scheduler thread then looks at it every kDeferCheckNs while `watching`.
std::atomic<bool> wake_deferred{false}, watching{false};
// The reading threads' rounds (below): a command of a round that has run
// this long leaves those behind it to the dispatchers; the scheduler thread
// looks for that until kRoundWatchNs after the last round of more than one
// command began, so that a stream of windows does not signal it for each.
constexpr int64_t kRoundItemMostNs = 500 * 1000;
constexpr int64_t kRoundWatchNs = 20 * 1000 * 1000;
// Moving averages of each work type's time: commands of a kind that takes
// longer than kRoundLongKindNs (a method that waits for its device, as an
// audit record for its flush) run alone in a round but are not run one
// after another there: on the dispatchers they wait at once, and a manager
// that gathers what several wait for (one flush for several records) sees
// them together.  Through a round, four clients' records each waited for a
// flush of their own.
constexpr int64_t kRoundLongKindNs = 100 * 1000;
std::atomic<int64_t> kind_ns[RMI_WORK_TYPES];
std::atomic<bool> kinds_pinned{false};  // by a test
void note_kind_time(int type, int64_t ns);
bool long_kind(int type) {
    return type >= 0 && type < RMI_WORK_TYPES &&
           kind_ns[type].load(std::memory_order_relaxed) > kRoundLongKindNs;
}
std::atomic<int64_t> last_long_round{0};
// Dispatchers not asleep, as answers see them without the lock; written
// under dispatch_mutex.
std::atomic<size_t> awake_dispatchers{0};
// The sessions' outstanding work whose last answer has not gone yet, as
// the spins read it without the scheduling lock; the most at once since it
// was last none, and in the stretch before (races only blur them).
std::atomic<int32_t> in_hand{0}, peak_in_hand{0}, last_peak_in_hand{0};
void ring(dispatcher_thread* d) {
    d->bell.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, &d->bell, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Waits in the kernel until the bell is rung after `seen` was read of it
// (or at once when it was rung meanwhile).
void wait_bell(dispatcher_thread* d, uint32_t seen) {
    syscall(SYS_futex, &d->bell, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void note_awake() {
    idle_count.store(idle_dispatchers.size());
    awake_dispatchers.store(dispatchers.size() - idle_dispatchers.size(),
                            std::memory_order_relaxed);
}

// A spin outlasts the gap between a hub's windows of commands: a dispatcher
// that sleeps in it comes back wherever the kernel puts it, often on a
// processor another dispatcher already uses.
constexpr int64_t kSpinNs = 300 * 1000;
constexpr int64_t kSpinRearmNs = 800 * 1000;
constexpr int64_t kDeferCheckNs = 1000 * 1000;

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void average_into(std::atomic<int64_t>* avg, int64_t sample) {
    if (averages_pinned.load(std::memory_order_relaxed)) return;
    const int64_t a = avg->load(std::memory_order_relaxed);
    avg->store(a == 0 ? sample : a + (sample - a) / 8, std::memory_order_relaxed);
}

void note_kind_time(int type, int64_t ns) {
    if (type >= 0 && type < RMI_WORK_TYPES && !kinds_pinned.load(std::memory_order_relaxed))
        average_into(&kind_ns[type], ns);
}

inline void cpu_relax() { rmi_cpu_relax(); }

int processors_to_spin_on() {
    cpu_set_t set;
    int n = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    return n / 2;
}

// Spins until work is queued or dispatching ends (true), or for kSpinNs or
// until no command of the hub's is due soon (false).
bool spin_for_work() {
    spins_begun.fetch_add(1, std::memory_order_relaxed);
    const int64_t until = now_ns() + kSpinNs;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (queued() != 0 || dispatch_ended.load(std::memory_order_relaxed)) return true;
            cpu_relax();
        }
        if (now_ns() >= until || !rmi_more_commands_due()) return false;
        sched_yield();
    }
}

// Whether waking another thread would not empty the queue sooner by more
// than it costs.  The n threads awake (spinning, or running an item that has
// not yet run twice as long as items do) drain it in D = ceil(excess / n)
// item times; one more, starting a wake-up's delay w later, takes a share of
// what is left then, which ends the queue (D - w) / (n + 1) sooner, and its
// signal costs the waker s.  So a thread is woken only while
// D > w + (n + 1) s: the more threads awake, the more work each must have
// queued before another is worth waking, by what signals and wake-ups cost
// on this machine at the moment, and a method that runs long (D large)
// still gets every thread the queue needs.
bool awake_ones_suffice(size_t excess) {
    const int64_t item = item_ns.load(std::memory_order_relaxed);
    const int64_t wake = wake_ns.load(std::memory_order_relaxed);
    if (item == 0 || wake == 0) return false;
    const int64_t now = now_ns();
    int64_t n = spinning_dispatchers.load(std::memory_order_relaxed);
    const size_t made = std::min(record_count.load(std::memory_order_acquire), kRecordTable);
    for (size_t i = 0; i < made; ++i) {
        const dispatcher_thread* d = records[i].load(std::memory_order_relaxed);
        if (d == nullptr) continue;
        const int64_t since = d->busy_since.load(std::memory_order_relaxed);
        if (since != 0 && now - since < 2 * item) ++n;
    }
    if (n == 0) return false;
    const int64_t drain = (int64_t(excess) + n - 1) / n * item;
    return drain <= wake + (n + 1) * signal_ns.load(std::memory_order_relaxed);
}

void defer_wake() {
    wake_deferred.store(true, std::memory_order_relaxed);
    deferred_wakes.fetch_add(1, std::memory_order_relaxed);
}

// Picks a sleeping dispatcher to wake when none is on its way and the threads
// awake leave work over, and marks it woken (dispatch_mutex held); the caller
// signals it with signal_dispatcher once it has released the lock, so that
// the system call is not made under the lock, and the woken thread does not
// find it held.
dispatcher_thread* wake_dispatcher() {
    const size_t q = queued(), spin = size_t(spinning_dispatchers.load());
    if (waking_dispatchers.load(std::memory_order_relaxed) != 0 || idle_dispatchers.empty() ||
        q <= spin)
        return nullptr;
    if (awake_ones_suffice(q - spin)) {
        defer_wake();
        return nullptr;
    }
    const int cpu = sched_getcpu();
    size_t pick = idle_dispatchers.size() - 1;
    bool found = false;
    {
        // The processors the dispatchers awake were last seen on.
        uint64_t taken[4] = {};
        const size_t made = std::min(record_count.load(std::memory_order_acquire), kRecordTable);
        for (size_t i = 0; i < made; ++i) {
            const dispatcher_thread* d = records[i].load(std::memory_order_relaxed);
            const int on = d != nullptr ? d->awake_on.load(std::memory_order_relaxed) : -1;
            if (on >= 0 && on < 256) taken[on / 64] |= uint64_t{1} << (on % 64);
        }
        for (size_t i = idle_dispatchers.size(); i-- > 0;) {
            const int c = idle_dispatchers[i]->cpu;
            if (c != cpu && !(c >= 0 && c < 256 && (taken[c / 64] >> (c % 64)) & 1)) {
                pick = i;
                found = true;
                break;
            }
        }
    }
    // Failing that, one of another processor than the waker's.
    if (!found)
        for (size_t i = idle_dispatchers.size(); i-- > 0;)
            if (idle_dispatchers[i]->cpu != cpu) {
                pick = i;
                break;
            }
    dispatcher_thread* d = idle_dispatchers[pick];
    idle_dispatchers.erase(idle_dispatchers.begin() + long(pick));
    note_awake();
    d->woken_at = now_ns();
    // Counted before it is marked: a sleeper that sees the mark counts
    // itself out at once, without the lock, and the count must not dip
    // below zero (the wake rules read a non-zero count as a wake under way).
    waking_dispatchers.fetch_add(1, std::memory_order_relaxed);
    d->woken.store(true, std::memory_order_release);
    return d;
}

// Signals a dispatcher wake_dispatcher marked (dispatch_mutex not held).
// Its record outlives its thread, so a thread that ended meanwhile costs
// nothing but a signal nobody waits for.
void signal_dispatcher(dispatcher_thread* d) {
    if (d == nullptr) return;
    const int64_t t0 = now_ns();
    ring(d);
    if (averages_pinned.load(std::memory_order_relaxed)) return;
    // A signaller preempted in the call measured the machine's load, not the
    // signal: taken in, it would hold back wake-ups, and so the signals that
    // would bring the average down again.
    const int64_t took = now_ns() - t0, avg = signal_ns.load(std::memory_order_relaxed);
    if (avg != 0 && took > 4 * avg) return;
    signal_ns.store(avg == 0 ? took : avg + (took - avg) / 8, std::memory_order_relaxed);
}

// Wakes a sleeper for queued work if the rule above says so (dispatch_mutex
// not held): the lock is taken only to pick one.  A sleeper counts itself
// asleep before it looks at the queue a last time, and the work is queued
// before this looks at the sleepers, so one of the two sees the other.
void wake_for_queued() {
    wake_sync.fetch_add(1, std::memory_order_acq_rel);
    if (idle_count.load(std::memory_order_relaxed) == 0 ||
        waking_dispatchers.load(std::memory_order_relaxed) != 0)
        return;
    const size_t q = queued(), spin = size_t(spinning_dispatchers.load());
    if (q <= spin) return;
    if (awake_ones_suffice(q - spin)) {
        defer_wake();
        return;
    }
    dispatch_mutex.lock();
    dispatcher_thread* woken = wake_dispatcher();
    dispatch_mutex.unlock();
    signal_dispatcher(woken);
}

// Sleeps until woken for work or the end of dispatching, unless work was
// queued meanwhile.
void sleep_dispatcher(dispatcher_thread* me) {
    dispatch_mutex.lock();
    me->woken.store(false, std::memory_order_relaxed);
    me->cpu = sched_getcpu();
    idle_dispatchers.push_back(me);
    note_awake();
    me->awake_on.store(-1, std::memory_order_relaxed);
    wake_sync.fetch_add(1, std::memory_order_acq_rel);
    const bool wait = queued() == 0;
    dispatch_mutex.unlock();
    // Whoever wakes it marks it woken before ringing, and the end of
    // dispatching is set before the bell rings: the bell read before the
    // look at both makes a wait that misses either return at once.
    while (wait) {
        const uint32_t seen = me->bell.load(std::memory_order_seq_cst);
        if (me->woken.load(std::memory_order_acquire) || dispatch_ended.load()) break;
        wait_bell(me, seen);
    }
    auto woken_up = [me] {
        waking_dispatchers.fetch_sub(1, std::memory_order_relaxed);
        average_into(&wake_ns, now_ns() - me->woken_at);
    };
    if (me->woken.load(std::memory_order_acquire)) {
        woken_up();
        return;
    }
    dispatch_mutex.lock();
    // A waker may have picked it since its last look.
    if (me->woken.load(std::memory_order_acquire)) {
        woken_up();
    } else {
        for (size_t i = 0; i < idle_dispatchers.size(); ++i)
            if (idle_dispatchers[i] == me) {
                idle_dispatchers.erase(idle_dispatchers.begin() + long(i));
                note_awake();
                break;
            }
    }
    dispatch_mutex.unlock();
}

bool start_spinning() {
    int n = spinning_dispatchers.load(std::memory_order_relaxed);
    while (n < spin_limit.load(std::memory_order_relaxed))
        if (spinning_dispatchers.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

// Two dispatchers running items on one processor each run at half speed,
// and the kernel does not part them: it wakes a thread where it last ran, or
// onto a processor in use rather than an idle one (an idle virtual
// processor costs its host a wake-up), and its balancer leaves a thread that
// ran within the last half millisecond where it is, which a spinning
// dispatcher always has.  So four dispatchers of a stream of work often had
// three processors between them while others stood idle.  A dispatcher that
// takes an item while another runs one on its processor therefore moves to a
// processor no dispatcher awake was last seen on and none holds, and holds
// it: allowed that one alone, so that its wake-ups bring it back there
// rather than next to another.  Only for items long enough that a shared
// processor costs more than the move (a table lookup's item, its answer
// included, takes 10-30 us: moving those threads lost 10 % of their rate on
// sixteen threads, held threads waiting out the hub and other work on
// processors they could not leave), with at most half the processors held
// (however many dispatchers are awake: sixteen of them spread over half the
// processors as four do) and at most one move in kMoveAgainNs.  The whole set is given back when a
// wait for work was long (the stream has ended), at the first item or wait kHoldMostNs after the
// move (the processor may have been taken by other work since), and when the thread leaves the
// dispatcher.
constexpr int64_t kMoveItemNs = 40 * 1000;
constexpr int64_t kMoveAgainNs = 2 * 1000 * 1000;
constexpr int64_t kHoldMostNs = 20 * 1000 * 1000;
// The dispatcher holding each processor, and how many are held.
std::atomic<dispatcher_thread*> processor_holder[CPU_SETSIZE];
std::atomic<int> processors_held{0};

void release_processor(dispatcher_thread* me) {
    if (!me->pinned) return;
    processor_holder[me->pin_cpu].store(nullptr, std::memory_order_relaxed);
    processors_held.fetch_sub(1, std::memory_order_relaxed);
    me->pinned = false;
    sched_setaffinity(0, sizeof me->allowed, &me->allowed);
}

// Whether another dispatcher is running an item on this processor.
bool shares_processor(const dispatcher_thread* me, int cpu) {
    const size_t made = std::min(record_count.load(std::memory_order_acquire), kRecordTable);
    for (size_t i = 0; i < made; ++i) {
        const dispatcher_thread* d = records[i].load(std::memory_order_relaxed);
        if (d != nullptr && d != me && d->awake_on.load(std::memory_order_relaxed) == cpu &&
            d->busy_since.load(std::memory_order_relaxed) != 0)
            return true;
    }
    return false;
}

// Moves this dispatcher, about to run an item on `cpu`, to a processor of
// its own when another one runs an item there (above).
void part_from_sharer(dispatcher_thread* me, int cpu, int64_t now) {
    if (cpu < 0 || cpu >= CPU_SETSIZE || item_ns.load(std::memory_order_relaxed) < kMoveItemNs ||
        now - me->moved_at < kMoveAgainNs || !shares_processor(me, cpu))
        return;
    cpu_set_t allowed;
    if (me->pinned)
        allowed = me->allowed;
    else if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    const int cpus = CPU_COUNT(&allowed);
    if (!me->pinned && 2 * (processors_held.load(std::memory_order_relaxed) + 1) > cpus) return;
    cpu_set_t free = allowed;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        const dispatcher_thread* h = processor_holder[c].load(std::memory_order_relaxed);
        if (h != nullptr && h != me) CPU_CLR(c, &free);
    }
    const size_t made = std::min(record_count.load(std::memory_order_acquire), kRecordTable);
    for (size_t i = 0; i < made; ++i) {
        const dispatcher_thread* d = records[i].load(std::memory_order_relaxed);
        const int on = d != nullptr ? d->awake_on.load(std::memory_order_relaxed) : -1;
        if (on >= 0 && on < CPU_SETSIZE) CPU_CLR(on, &free);
    }
    CPU_CLR(cpu, &free);
    const int n = CPU_COUNT(&free);
    if (n == 0) return;
    me->moved_at = now;
    // Threads moving at once spread over the free processors.
    int skip = int((me->moves++ + uintptr_t(me) / sizeof(dispatcher_thread)) % uint32_t(n));
    int to = 0;
    for (; to < CPU_SETSIZE; ++to)
        if (CPU_ISSET(to, &free) && skip-- == 0) break;
    dispatcher_thread* none = nullptr;
    if (!processor_holder[to].compare_exchange_strong(none, me)) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(to, &one);
    // The kernel moves the thread before the call returns.
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        processor_holder[to].store(nullptr, std::memory_order_relaxed);
        return;
    }
    if (me->pinned)
        processor_holder[me->pin_cpu].store(nullptr, std::memory_order_relaxed);
    else
        processors_held.fetch_add(1, std::memory_order_relaxed);
    me->pin_cpu = to;
    me->allowed = allowed;
    me->pinned = true;
    me->awake_on.store(sched_getcpu(), std::memory_order_relaxed);
}

// Waits for a queued item (returned) or the end of dispatching (null),
// spinning first when this thread's last wait was short.
rmi_work_item* wait_for_work(dispatcher_thread* me) {
    const int64_t t0 = now_ns();
    rmi_work_item* w = nullptr;
    while (!dispatch_ended.load(std::memory_order_acquire)) {
        if ((w = take_ready()) != nullptr) break;
        if (me->last_wait < kSpinRearmNs && rmi_more_commands_due() && start_spinning()) {
            const bool seen = spin_for_work();
            spinning_dispatchers.fetch_sub(1);
            if (seen || queued() != 0) continue;
        }
        sleep_dispatcher(me);
    }
    const int64_t now = now_ns();
    me->last_wait = now - t0;
    if (me->pinned && (me->last_wait >= kSpinRearmNs || now - me->moved_at >= kHoldMostNs))
        release_processor(me);
    return w;
}

// Has the scheduler thread watch work left to the threads awake (called
// without dispatch_mutex, after a wake-up was decided on).
void watch_deferred_wake() {
    if (wake_deferred.load() && !watching.exchange(true)) {
        pthread_mutex_lock(&sched_mutex);
        pthread_cond_signal(&sched_cond);
        pthread_mutex_unlock(&sched_mutex);
    }
}

// The scheduler thread's look at work left to the threads awake: wakes a
// sleeper when they no longer suffice, and stops watching once no work
// waits that way.
bool check_rounds();

void check_deferred_wake() {
    const bool rounds_watched = check_rounds();
    if (wake_deferred.exchange(false)) {
        dispatch_mutex.lock();
        // Defers again while the threads awake still suffice.
        dispatcher_thread* woken = wake_dispatcher();
        if (woken != nullptr) late_wakes.fetch_add(1, std::memory_order_relaxed);
        dispatch_mutex.unlock();
        signal_dispatcher(woken);
        if (wake_deferred.load()) return;
    }
    if (rounds_watched) return;
    watching.store(false);
    // A deferral (or a round) between the exchange and here finds
    // `watching` clear and signals, or is seen here.
    if (wake_deferred.load() || now_ns() - last_long_round.load() < kRoundWatchNs)
        watching.store(true);
}

void plan_lock() {
    plan_mutex.lock();
    planning = true;
}

void plan_unlock() {
    planning = false;
    plan_mutex.unlock();
}

void release_batch(std::vector<rmi_work_item*>& batch);

// Whether the session reader that planned `batch` may run it itself
// (plan_mutex held): commands of its session only, nothing is queued, and
// every dispatching thread sleeps, so that a dispatcher would only take
// them over, at the cost of its wake-up, on a busy machine often longer than
// the method (a client asking one query after another, or a window of them
// the hub sent together).  The items are never queued, and the
// dispatchers' counts stay as they are: the reader is none of them, so
// whatever an item's end releases wakes a sleeper as any other work does.
std::atomic<bool> window_rounds{true};  // cleared by tests of the dispatchers

bool reader_may_take(const std::vector<rmi_work_item*>& batch) {
    for (const rmi_work_item* w : batch)
        if (w->kind != RMI_WK_GROUP || w->session == nullptr) return false;
    if (!window_rounds.load(std::memory_order_relaxed) &&
        (batch.size() != 1 || in_hand.load(std::memory_order_relaxed) != 1 ||
         rmi_hub_sends_windows()))
        return false;
    return !batch.empty() && idle_count.load(std::memory_order_relaxed) != 0 &&
           awake_dispatchers.load(std::memory_order_relaxed) == 0 &&
           spinning_dispatchers.load(std::memory_order_relaxed) == 0 &&
           waking_dispatchers.load(std::memory_order_relaxed) == 0 && queued() == 0;
}

// ---- the reading threads' rounds
//
// A hub that sends windows of commands sends several in one write, and the
// reader reads them in one: handed to the dispatchers, each window cost a
// wake-up (or a spin kept up between windows, which at sixteen clients was
// nearly half the manager's time) and an answer written by each thread.
// With every dispatcher asleep and nothing queued, the session's reading
// threads instead take the commands they read into the session's round,
// which one of them runs, one command after another, the answers going out
// together at its end, as the echo of a relay answers all it read in one
// write; what the other thread reads meanwhile joins the round.  A command
// that runs long (a method waiting for something only a later command
// brings) must not hold up those behind it, nor the reading: the scheduler
// thread, looking every kDeferCheckNs while rounds are under way, hands what
// is left of a round whose command has run kRoundItemMostNs to the
// dispatchers and sends the session's parked thread back to reading.
rmi_fast_mutex rounds_mutex;
// Every session's round, open or not (rounds_mutex), listed for as long as
// it exists, so that opening and closing one takes no lock of the list;
// never destroyed: a reader may end after the statics.
std::vector<rmi_reader_round*>& rounds = *new std::vector<rmi_reader_round*>;
std::atomic<uint64_t> rounds_run{0}, round_items_handed{0};
// The round this thread runs, while it runs one.
thread_local rmi_reader_round* running_round = nullptr;

}  // namespace

struct rmi_reader_round {
    rmi_fast_mutex mutex;
    // Taken, not yet started: left[head..] (mutex).  A vector emptied in
    // place keeps its room, so a round of one command allocates nothing.
    std::vector<rmi_work_item*> left;
    size_t head = 0;
    std::atomic<size_t> left_count{0};
    std::atomic<int64_t> started{0};    // when its running command started, or 0
    std::atomic<int> running_kind{-1};  // that command's work type
    // The start of the command under way when a command joined behind it
    // alone, or 0: see rmi_look_at_joined_round.
    std::atomic<int64_t> joined_behind{0};
    bool open = false;  // a thread runs it (mutex)
    // From its opening until its thread has let its answers go: the
    // scheduler thread goes on looking while a round is under way.
    std::atomic<bool> under_way{false};
    std::atomic<uint32_t>* park_bell = nullptr;

    size_t waiting() const { return left.size() - head; }
    void forget_started() {
        left.clear();
        head = 0;
    }
};

rmi_reader_round* rmi_make_reader_round(std::atomic<uint32_t>* park_bell) {
    auto* r = new (std::nothrow) rmi_reader_round;
    if (r == nullptr) return nullptr;
    r->park_bell = park_bell;
    bool listed = true;
    rounds_mutex.lock();
    try {
        rounds.push_back(r);
    } catch (const std::bad_alloc&) {
        listed = false;
    }
    rounds_mutex.unlock();
    if (!listed) {
        delete r;
        return nullptr;
    }
    return r;
}

void rmi_drop_reader_round(rmi_reader_round* r) {
    if (r == nullptr) return;
    rounds_mutex.lock();
    rounds.erase(std::remove(rounds.begin(), rounds.end(), r), rounds.end());
    rounds_mutex.unlock();
    delete r;
}

namespace {

void watch_rounds();

}  // namespace

void rmi_watch_rounds() { watch_rounds(); }

namespace {

void watch_rounds() {
    last_long_round.store(now_ns(), std::memory_order_relaxed);
    if (!watching.exchange(true)) {
        pthread_mutex_lock(&sched_mutex);
        pthread_cond_signal(&sched_cond);
        pthread_mutex_unlock(&sched_mutex);
    }
}

// Adds planned commands to the session's round (plan_mutex held): to the
// one under way, or to a new one the caller is to run (`open`, then true).
// False, and nothing taken, when the round is under way and `open` is not
// allowed or the round has ended meanwhile.
bool add_to_round(rmi_reader_round* r, std::vector<rmi_work_item*>& batch, bool may_open,
                  bool* opened) {
    r->mutex.lock();
    *opened = !r->open;
    const int64_t since = r->started.load(std::memory_order_relaxed);
    // Nothing joins a round held up by a command that runs long, nor
    // queues in one behind or before a command of a long kind.
    bool long_work = since != 0 && long_kind(r->running_kind.load(std::memory_order_relaxed));
    for (const rmi_work_item* w : batch) long_work = long_work || long_kind(w->work_type);
    if ((*opened && !may_open) || (since != 0 && now_ns() - since >= kRoundItemMostNs) ||
        (long_work && (since != 0 || r->waiting() + batch.size() > 1))) {
        r->mutex.unlock();
        return false;
    }
    r->open = true;
    if (r->waiting() == 0) r->forget_started();
    r->left.insert(r->left.end(), batch.begin(), batch.end());
    r->left_count.store(r->waiting(), std::memory_order_relaxed);
    // A command alone holds up nothing behind it; whether the reading
    // needs the look is the taker's to say (rmi_watch_rounds).  A look a
    // millisecond for every client asking one query after another cost the
    // manager a futex call on every other query.  One joining alone behind
    // a command under way waits for it, which may be waiting for this very
    // command (a manager's request to its own hub answered at once): its
    // reader has the look made before it sleeps, unless that command has
    // ended by then, as it mostly has (the next query of a client arriving
    // right after the answer).
    const bool watch = r->waiting() > 1;
    if (!watch && !*opened && since != 0) r->joined_behind.store(since, std::memory_order_relaxed);
    r->mutex.unlock();
    batch.clear();
    if (*opened) r->under_way.store(true, std::memory_order_relaxed);
    if (watch) watch_rounds();
    return true;
}

// The scheduler thread's look at the rounds: what is left behind a command
// that has run too long goes to the dispatchers, and the session's other
// thread goes back to reading.  True while it should go on looking.
bool check_rounds() {
    std::vector<rmi_work_item*> handed;
    const int64_t now = now_ns();
    bool any = false;
    rounds_mutex.lock();
    for (rmi_reader_round* r : rounds) {
        any = any || r->under_way.load(std::memory_order_relaxed);
        const int64_t since = r->started.load(std::memory_order_relaxed);
        if (since == 0 || now - since < kRoundItemMostNs) continue;
        r->mutex.lock();
        handed.insert(handed.end(), r->left.begin() + long(r->head), r->left.end());
        r->forget_started();
        r->left_count.store(0, std::memory_order_relaxed);
        r->mutex.unlock();
        // A command of it runs, so its session's reading threads are there.
        if (r->park_bell != nullptr) {
            r->park_bell->fetch_add(1, std::memory_order_release);
            syscall(SYS_futex, r->park_bell, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }
    rounds_mutex.unlock();
    if (!handed.empty()) {
        round_items_handed.fetch_add(handed.size(), std::memory_order_relaxed);
        release_batch(handed);
    }
    any = rmi_look_at_held_answers(now) || any;
    return any || now - last_long_round.load(std::memory_order_relaxed) < kRoundWatchNs;
}

// Hands planned items to the dispatching threads.
void release_batch(std::vector<rmi_work_item*>& batch) {
    if (batch.empty()) return;
    size_t i = 0;
    if (spilled_items.load(std::memory_order_acquire) == 0)
        while (i < batch.size() && ready_items.push(batch[i])) ++i;
    if (i < batch.size()) {
        dispatch_mutex.lock();
        spilled.insert(spilled.end(), batch.begin() + long(i), batch.end());
        spilled_items.store(spilled.size(), std::memory_order_release);
        dispatch_mutex.unlock();
    }
    batch.clear();
    wake_for_queued();
    watch_deferred_wake();
}

// Work-category records of the scheduler's decisions; the item records carry
// the source line, the queue the item came from, its work type, sequence
// number and flags, its control point with that point's exclusive bit and
// active count.
enum : uint32_t {
    TR_WAITS = 430,
    TR_WOKE = 431,
    TR_DISPATCHED = 432,
    TR_QUEUED = 433,
    TR_DISCARDED = 434,
    TR_FINISHED = 435,
    TR_RESUMED = 436,
    TR_PUT_BACK = 437,
};
enum : uint32_t { Q_NEW = 1, Q_COMPLETED = 2, Q_PENDING = 3 };

bool work_traced() { return rmi_trace_detail_levels[RMI_TR_WORK] != 0; }

void trace_item(uint32_t record, int line, uint32_t queue, const rmi_work_item* w) {
    if (!work_traced()) return;
    const rmi_base_object* cp = w->cp;
    tr_record_values_64_1(RMI_TRACE_COMPONENT, record, 8, uint64_t(line), uint64_t(queue),
                          uint64_t(int64_t(w->work_type)), uint64_t(w->sequence),
                          uint64_t(w->flags), uint64_t(reinterpret_cast<uintptr_t>(cp)),
                          uint64_t(cp ? cp->exclusive_running : 0),
                          uint64_t(int64_t(cp ? cp->active_items : 0)));
}
#define TRACE_ITEM(record, queue, w) trace_item(record, __LINE__, queue, w)

void reset_item(rmi_work_item* w) {
    rmi_release_in_hand(w);
    uint32_t gen = w->generation;
    w->msg.reset();
    rmi::free_pkt_buffers(&w->pkt);
    if (w->error != nullptr && !w->error_kept) cu_rel_error_1(w->error);
    if (w->packaged != nullptr) cu_rel_error_1(w->packaged);
    // The item made new where it is: the old one's members are destroyed
    // (what they hold freed, as a reset of the arguments frees theirs) and
    // the new one built once, rather than built aside, moved member by
    // member and destroyed.  The query's id list keeps its room.
    std::vector<int32_t> ids = std::move(w->args.attr_ids);
    ids.clear();
    w->~rmi_work_item();
    ::new (w) rmi_work_item{};
    w->args.attr_ids = std::move(ids);
    w->generation = gen + 1;
}

bool is_exclusive(const rmi_work_item* w) {
    if (w->flags & RMI_WF_NO_INTERLEAVE) return true;
    return w->cp != nullptr && w->work_type >= 0 && w->work_type < RMI_WORK_TYPES &&
           (w->cp->dispatch_flags[w->work_type] & RMI_WT_EXCLUSIVE) != 0;
}

void set_exclusive(rmi_work_item* w) {
    if (is_exclusive(w))
        w->flags |= RMI_WF_EXCLUSIVE;
    else
        w->flags &= uint16_t(~RMI_WF_EXCLUSIVE);
}

// Pending lists stay in ascending sequence order.
void add_pending(rmi_base_object* cp, rmi_work_item* w) {
    rmi_work_item** at = &cp->pending_items;
    while (*at != nullptr && (*at)->sequence <= w->sequence) at = &(*at)->next_pending;
    w->next_pending = *at;
    *at = w;
}

void dispatch_now(rmi_base_object* cp, rmi_work_item* w, std::vector<rmi_work_item*>& batch) {
    ++cp->active_items;
    if (w->flags & RMI_WF_EXCLUSIVE) cp->exclusive_running = 1;
    batch.push_back(w);
}

void drain_pending(rmi_base_object* cp, std::vector<rmi_work_item*>& batch) {
    while (cp->pending_items != nullptr) {
        rmi_work_item* first = cp->pending_items;
        if (cp->active_items > 0 && (cp->exclusive_running || (first->flags & RMI_WF_EXCLUSIVE)))
            break;
        cp->pending_items = first->next_pending;
        first->next_pending = nullptr;
        dispatch_now(cp, first, batch);
        TRACE_ITEM(TR_RESUMED, Q_PENDING, first);
    }
}

// An item the scheduler will not run: a rejected item of a session that is
// to lose all further work, an item whose target does not resolve.
bool inspect(rmi_work_item* w) {
    if (w->kind == RMI_WK_INTERNAL) return true;
    rmi_session* s = w->session;
    if (s->flags & RMI_SESS_DISCARD) return false;
    if (w->cp == nullptr) {
        bool not_found = false;
        rmi_target t{w->target.kind, w->target.class_id, w->target.token};
        w->cp = rmi_find_obj_from_target(rmi_api_rmcp(), t, &not_found);
        if (w->cp == nullptr) {
            // A command for an object the hub never bound: answer it, so
            // the hub is not left waiting.
            if (not_found) s->flags |= RMI_SESS_DISCARD;
            return false;
        }
    }
    if ((w->cp->bound_sessions & s->bit) == 0 && w->work_type != RMI_WT_BIND_RCCP) {
        s->flags |= RMI_SESS_DISCARD;
        return false;
    }
    return true;
}

void advance_session_shutdown(rmi_session* s);

void attempt_shutdown() {
    for (auto& s : rmi_sessions)
        if (s.phase != 9) return;
    sched_state = 2;
}

void finish_item(rmi_work_item* w) {
    rmi_session* s = w->session;
    // Before the item can go back to the pool, where another thread may
    // take it.
    rmi_release_in_hand(w);
    if (w->reserved) {
        rmi_release_response(w);
        pthread_mutex_lock(&sched_mutex);
        enomem_in_use = false;
        pthread_mutex_unlock(&sched_mutex);
    } else {
        rmi_free_work_item(w);
    }
    if (s != nullptr) {
        --s->outstanding;
        if (s->phase != 0 && s->outstanding == 0) advance_session_shutdown(s);
    }
}

// Moves an item to its next command; false when it is finished.
bool next_task(rmi_work_item* w) {
    if (!rmi_has_next_command(w)) return false;
    const uint32_t next = w->cmd_index + 1;
    const rmi::CommandView& c = w->group->commands[next];
    w->cmd_index = next;
    w->work_type = c.work_type;
    w->args.reset();
    w->args_rc = 0;
    return true;
}

void schedule_new(std::vector<rmi_work_item*>& items, std::vector<rmi_work_item*>& batch) {
    for (rmi_work_item* w : items) {
        if (!inspect(w)) {
            // Work that cannot run still gets its answer (the hub must not
            // wait for ever), unless the session is going away.
            if (w->kind == RMI_WK_GROUP && w->session->phase == 0 &&
                w->session->conn_state == RMI_CONN_CONNECTED) {
                rmi_error_disposition none{RMI_RETURN_ONLY, 0, nullptr};
                if (rmi_init_response(w, &none) == 0 || w->pkt.fixed != nullptr)
                    rmi_fail_command(w, RM_EINVALIDHANDLE);
            }
            TRACE_ITEM(TR_DISCARDED, Q_NEW, w);
            rmi_free_work_item(w);
            continue;
        }
        set_exclusive(w);
        if (w->session) {
            ++w->session->outstanding;
            w->in_hand = true;
            const int32_t n = in_hand.fetch_add(1, std::memory_order_relaxed) + 1;
            if (n > peak_in_hand.load(std::memory_order_relaxed))
                peak_in_hand.store(n, std::memory_order_relaxed);
        }
        w->sequence = ++sequence;
        rmi_base_object* cp = w->cp;
        if (cp->active_items == 0 && cp->pending_items == nullptr) {
            dispatch_now(cp, w, batch);
            TRACE_ITEM(TR_DISPATCHED, Q_NEW, w);
        } else if ((w->flags & RMI_WF_EXCLUSIVE) || cp->exclusive_running ||
                   cp->pending_items != nullptr) {
            add_pending(cp, w);
            TRACE_ITEM(TR_QUEUED, Q_NEW, w);
        } else {
            dispatch_now(cp, w, batch);
            TRACE_ITEM(TR_DISPATCHED, Q_NEW, w);
        }
    }
    items.clear();
}

void process_completed(rmi_work_item* const* items, size_t count,
                       std::vector<rmi_work_item*>& batch) {
    for (size_t i = 0; i < count; ++i) {
        rmi_work_item* w = items[i];
        rmi_base_object* cp = w->cp;
        --cp->active_items;
        cp->exclusive_running = 0;
        if (!next_task(w)) {
            TRACE_ITEM(TR_FINISHED, Q_COMPLETED, w);
            finish_item(w);
        } else {
            rmi_release_response(w);
            set_exclusive(w);
            if (w->flags & RMI_WF_NO_INTERLEAVE) {
                ++cp->active_items;
                cp->exclusive_running = 1;
                batch.push_back(w);
                TRACE_ITEM(TR_RESUMED, Q_COMPLETED, w);
            } else {
                add_pending(cp, w);
                TRACE_ITEM(TR_PUT_BACK, Q_COMPLETED, w);
            }
        }
        drain_pending(cp, batch);
    }
}

void advance_session_shutdown(rmi_session* s) {
    rmi_error_disposition disp{sched_state != 0 ? RMI_RETURN_ONLY : RMI_ASYNC, 0, nullptr};
    for (;;) {
        if (s->outstanding != 0) return;
        if (s->phase >= 1 && s->phase <= 7) {
            ++s->phase;
            if (s->phase <= 7) {
                int made = 0;
                rmi_run_shutdown_phase(s, s->phase, &made, &disp);
                if (made != 0) return;
                continue;
            }
        }
        if (s->phase != 8) return;
        s->phase = sched_state != 0 ? 9 : 0;
        s->flags = 0;
        s->outstanding = 0;
        rmi_reset_session(s);
        if (sched_state != 0)
            attempt_shutdown();
        else
            rmi_invite_clients();
        return;
    }
    if (disp.packaged) cu_rel_error_1(disp.packaged);
}

void quiesce() {
    // The session threads it joins may be waiting for the lock.
    plan_unlock();
    rmi_cancel_and_join_server();
    rmi_cancel_session_threads_all();
    plan_lock();
    sched_state = 1;
    for (auto& s : rmi_sessions) {
        pthread_mutex_lock(&s.mutex);
        bool idle = s.conn_state == RMI_CONN_IDLE;
        pthread_mutex_unlock(&s.mutex);
        if (idle && s.phase == 0) s.phase = 9;
    }
    attempt_shutdown();
}

void* scheduler_main(void*) {
    rmi_trace_object(327, 0);
    for (auto& s : rmi_sessions) s.phase = 0, s.outstanding = 0, s.flags = 0;
    in_hand.store(0);
    peak_in_hand.store(0);
    last_peak_in_hand.store(0);
    sequence = 1;
    sched_state = 0;
    if (rmi_api_state() == RMI_STATE_RUNNING) {
        rmi_error_disposition disp{RMI_ASYNC, 0, nullptr};
        rmi_start_server(&disp);
    }
    std::vector<rmi_work_item*> fresh, done, batch;
    // When the look at deferred work, rounds and answers kept back is due
    // (0: not watching).  It is kept to its time whatever wakes the thread:
    // work signalled more often than once a look would put it off for as
    // long as the work kept coming, and answers a round keeps back behind a
    // command that blocks (they wake no writer) would wait as long.
    int64_t next_look = 0;
    // Whether the look is due (the clock read while watching only).
    auto look_due = [&next_look]() {
        if (!watching.load()) {
            next_look = 0;
            return false;
        }
        const int64_t now = now_ns();
        if (next_look == 0) next_look = now + kDeferCheckNs;
        return now >= next_look;
    };
    auto look = [&next_look]() {
        check_deferred_wake();
        next_look = now_ns() + kDeferCheckNs;
    };
    plan_lock();
    while (sched_state != 2) {
        // A thread kept busy looks between its batches, without the
        // planning lock, as the waiting one does.
        if (look_due()) {
            plan_unlock();
            look();
            plan_lock();
        }
        pthread_mutex_lock(&sched_mutex);
        const bool waits = new_work.empty() && completed_work.empty() && events == 0;
        if (waits && work_traced()) tr_record_id_1(RMI_TRACE_COMPONENT, TR_WAITS);
        if (waits) {
            // Others plan while this thread sleeps; it takes the lock again
            // (before sched_mutex) to take what they left it.
            plan_unlock();
            while (new_work.empty() && completed_work.empty() && events == 0) {
                if (look_due()) {
                    pthread_mutex_unlock(&sched_mutex);
                    look();
                    pthread_mutex_lock(&sched_mutex);
                    continue;
                }
                if (next_look == 0) {
                    pthread_cond_wait(&sched_cond, &sched_mutex);
                    continue;
                }
                // A deadline just past times out at once; the next turn looks.
                const timespec until =
                    rmi_realtime_after(std::max<int64_t>(0, next_look - now_ns()));
                pthread_cond_timedwait(&sched_cond, &sched_mutex, &until);
            }
            pthread_mutex_unlock(&sched_mutex);
            plan_lock();
            pthread_mutex_lock(&sched_mutex);
        }
        fresh.insert(fresh.end(), new_work.begin(), new_work.end());
        done.insert(done.end(), completed_work.begin(), completed_work.end());
        new_work.clear();
        completed_work.clear();
        uint32_t ev = events;
        events = 0;
        note_pending();
        pthread_mutex_unlock(&sched_mutex);
        if (waits && work_traced())
            tr_record_values_32_1(RMI_TRACE_COMPONENT, TR_WOKE, 3, uint32_t(fresh.size()),
                                  uint32_t(done.size()), ev);

        if ((ev & 1) && sched_state == 0) quiesce();
        if (!done.empty()) {
            process_completed(done.data(), done.size(), batch);
            done.clear();
        }
        if (!fresh.empty()) schedule_new(fresh, batch);
        if (ev & 2) {
            for (auto& s : rmi_sessions)
                if ((ev >> 8) & s.bit) {
                    s.phase = 1;
                    advance_session_shutdown(&s);
                }
        }
        release_batch(batch);
    }
    plan_unlock();
    pthread_mutex_lock(&sched_mutex);
    enomem_in_use = false;
    rmi_work_item* reserved = enomem_item;
    enomem_item = nullptr;
    pthread_mutex_unlock(&sched_mutex);
    if (reserved) {
        reserved->reserved = false;
        rmi_free_work_item(reserved);
    }
    pthread_mutex_lock(&rmi_API.mutex);
    rmi_API.scheduler_running = 0;
    pthread_mutex_unlock(&rmi_API.mutex);
    dispatch_mutex.lock();
    dispatch_ended.store(true);
    for (dispatcher_thread* d : idle_dispatchers) ring(d);
    dispatch_mutex.unlock();
    pthread_mutex_lock(&sched_mutex);
    sched_done = true;
    pthread_mutex_unlock(&sched_mutex);
    rmi_trace_object(328, 0);
    return nullptr;
}

// Marks a part of the item done: its method returned (1), its final answer
// went (2, when the item has an answer outstanding).  The thread that
// finishes it plans what follows itself, unless the scheduler has more to do
// with it (a session or the library ending).  The parts are marked without
// a lock, the last one clearing the marks for the item's next command in the
// same step, so exactly one thread sees the item complete.
void complete(rmi_work_item* w, uint8_t part) {
    std::atomic_ref<uint8_t> marks(w->completion);
    const bool outstanding = (w->flags & RMI_WF_RSP_OUTSTANDING) != 0;
    uint8_t now = marks.load(std::memory_order_acquire), done = 0;
    bool complete = false;
    do {
        done = uint8_t(now | part);
        complete = (done & 1) && (!outstanding || (done & 2));
    } while (!marks.compare_exchange_weak(now, complete ? 0 : done, std::memory_order_acq_rel));
    if (!complete) return;
    if (planning) {
        pthread_mutex_lock(&sched_mutex);
        completed_work.push_back(w);
        pthread_cond_signal(&sched_cond);
        pthread_mutex_unlock(&sched_mutex);
        return;
    }
    plan_lock();
    if (sched_state != 0 || (w->session != nullptr && w->session->phase != 0)) {
        pthread_mutex_lock(&sched_mutex);
        completed_work.push_back(w);
        pthread_cond_signal(&sched_cond);
        pthread_mutex_unlock(&sched_mutex);
        plan_unlock();
        return;
    }
    std::vector<rmi_work_item*> batch;
    process_completed(&w, 1, batch);
    release_batch(batch);
    plan_unlock();
}

}  // namespace

rmi_work_item* rmi_alloc_work_item(rmi_error_disposition* disp) {
    std::lock_guard<rmi_fast_mutex> g(pool_mutex);
    rmi_work_item* w = nullptr;
    if (!pool_free.empty()) {
        w = pool_free.back();
        pool_free.pop_back();
    } else {
        try {
            pool_items.push_back(std::make_unique<rmi_work_item>());
            w = pool_items.back().get();
        } catch (const std::bad_alloc&) {
            RMI_ERROR(disp, RM_ENOMEM);
            return nullptr;
        }
    }
    w->magic = RMI_WORK_MAGIC;
    return w;
}

void rmi_free_work_item(rmi_work_item* item) {
    if (item == nullptr) return;
    rmi_release_response(item);
    reset_item(item);
    std::lock_guard<rmi_fast_mutex> g(pool_mutex);
    pool_free.push_back(item);
}

void rmi_purge_work_pool() {
    std::lock_guard<rmi_fast_mutex> g(pool_mutex);
    for (auto& w : pool_items) reset_item(w.get());
    pool_free.clear();
    pool_items.clear();
}

void rmi_init_internal_work_item(rmi_work_item* item, rmi_session* s, rmi_base_object* cp,
                                 int work_type) {
    item->magic = RMI_WORK_MAGIC;
    item->session = s;
    item->cp = cp;
    item->work_type = work_type;
    item->kind = RMI_WK_INTERNAL;
    uint8_t target[rmi::kTargetSize] = {};
    rmi::copy_object_to_target(cp, target);
    item->target = rmi::read_target(target);
}

void rmi_sched_test_pin(int64_t item, int64_t wake, int64_t signal) {
    dispatch_mutex.lock();
    item_ns.store(item);
    wake_ns.store(wake);
    signal_ns.store(signal);
    averages_pinned.store(item != 0);
    dispatch_mutex.unlock();
}

void rmi_sched_test_rounds(bool windows) { window_rounds.store(windows); }

void rmi_sched_test_kinds(int64_t ns) {
    for (auto& k : kind_ns) k.store(ns);
    kinds_pinned.store(ns != 0);
}

void rmi_sched_test_nudge() {
    pthread_mutex_lock(&sched_mutex);
    pthread_cond_signal(&sched_cond);
    pthread_mutex_unlock(&sched_mutex);
}

rmi_sched_probe rmi_sched_test_probe() {
    dispatch_mutex.lock();
    rmi_sched_probe p{deferred_wakes.load(), late_wakes.load(),         idle_dispatchers.size(),
                      spins_begun.load(),    reader_runs.load(),        spinning_dispatchers.load(),
                      rounds_run.load(),     round_items_handed.load(), watching.load()};
    dispatch_mutex.unlock();
    return p;
}

int rmi_start_scheduler(rmi_error_disposition* disp) {
    rmi_work_item* reserved = rmi_alloc_work_item(disp);
    if (reserved == nullptr) return RM_ENOMEM;
    rmi_init_internal_work_item(reserved, nullptr, &rmi_api_rmcp()->base, RMI_WT_ASYNC_ERROR);
    reserved->reserved = true;
    pthread_mutex_lock(&sched_mutex);
    new_work.clear();
    completed_work.clear();
    events = 0;
    note_pending();
    enomem_item = reserved;
    enomem_in_use = false;
    sched_done = false;
    pthread_mutex_unlock(&sched_mutex);
    dispatch_mutex.lock();
    // What the last run left queued is not run (no dispatcher is left).
    while (ready_items.pop() != nullptr) {
    }
    spilled.clear();
    spilled_items.store(0);
    dispatch_ended.store(false);
    wake_deferred.store(false);
    watching.store(false);
    if (spin_limit.load() < 0) spin_limit.store(processors_to_spin_on());
    dispatch_mutex.unlock();

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return RMI_SYSCALL(disp, "pthread_attr_init", rc);
    // The library's own threads run with the signals a resource manager
    // handles itself blocked.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig = 1; sig <= 30; ++sig)
        if (sig != 4 && sig != 5 && sig != 6 && sig != 7 && sig != 8 && sig != 9 && sig != 11 &&
            sig != 13 && sig != 16)
            sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    rc = pthread_create(&sched_thread, &attr, scheduler_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        reserved->reserved = false;
        rmi_free_work_item(reserved);
        enomem_item = nullptr;
        return RMI_SYSCALL(disp, "pthread_create", rc);
    }
    sched_joinable = true;
    pthread_mutex_lock(&rmi_API.mutex);
    rmi_API.scheduler_running = 1;
    pthread_mutex_unlock(&rmi_API.mutex);
    return 0;
}

void rmi_request_scheduler_quiesce() {
    pthread_mutex_lock(&sched_mutex);
    events |= 1;
    note_pending();
    pthread_cond_signal(&sched_cond);
    pthread_mutex_unlock(&sched_mutex);
}

bool rmi_scheduler_ended_join() {
    pthread_mutex_lock(&sched_mutex);
    bool done = sched_done;
    pthread_mutex_unlock(&sched_mutex);
    if (!done) return false;
    if (sched_joinable) {
        pthread_join(sched_thread, nullptr);
        sched_joinable = false;
    }
    return true;
}

bool rmi_scheduler_wait_ended(int ms) {
    if (sched_joinable && pthread_equal(pthread_self(), sched_thread)) return false;
    for (int waited = 0;; waited += 2) {
        pthread_mutex_lock(&sched_mutex);
        const bool done = sched_done;
        pthread_mutex_unlock(&sched_mutex);
        if (done) return true;
        if (waited >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void rmi_scheduler_join() {
    // Called once dispatching has ended: the thread has nothing left to do
    // but return.
    if (sched_joinable) {
        pthread_join(sched_thread, nullptr);
        sched_joinable = false;
    }
}

bool rmi_scheduler_quiescing() { return sched_state != 0; }

void rmi_inform_scheduler_session_ended(rmi_session* s) {
    pthread_mutex_lock(&sched_mutex);
    events |= 2u | (uint32_t(s->bit) << 8);
    note_pending();
    pthread_cond_signal(&sched_cond);
    pthread_mutex_unlock(&sched_mutex);
}

void rmi_schedule_work_item(rmi_work_item* item) {
    pthread_mutex_lock(&sched_mutex);
    new_work.push_back(item);
    note_pending();
    pthread_cond_signal(&sched_cond);
    pthread_mutex_unlock(&sched_mutex);
}

int rmi_schedule_received_items(std::vector<rmi_work_item*>& items, rmi_reader_round* round,
                                bool may_open) {
    if (items.empty()) return RMI_ROUND_NONE;
    if (!planning) {
        plan_lock();
        // Nothing waits for the scheduler thread that these must follow
        // (sched_state is plan_mutex's).
        const bool now = sched_state == 0 && !sched_pending.load(std::memory_order_acquire);
        if (now) {
            // The reading threads plan a command or a few at a time, one
            // thread at a time: the list keeps its room.
            static std::vector<rmi_work_item*>& plan_batch = *new std::vector<rmi_work_item*>;
            std::vector<rmi_work_item*>& batch = plan_batch;
            batch.clear();
            schedule_new(items, batch);
            int taken = RMI_ROUND_NONE;
            bool opened = false;
            const size_t n = batch.size();
            if (round != nullptr && reader_may_take(batch) &&
                add_to_round(round, batch, may_open, &opened)) {
                taken = opened ? RMI_ROUND_RUN : RMI_ROUND_JOINED;
                reader_runs.fetch_add(n, std::memory_order_relaxed);
            }
            release_batch(batch);
            batch.clear();
            plan_unlock();
            return taken;
        }
        plan_unlock();
    }
    rmi_schedule_work_items(items);
    return RMI_ROUND_NONE;
}

void rmi_run_reader_round(rmi_reader_round* r) {
    rounds_run.fetch_add(1, std::memory_order_relaxed);
    running_round = r;
    for (;;) {
        r->mutex.lock();
        rmi_work_item* w = nullptr;
        int64_t t0 = 0;
        if (r->waiting() != 0) {
            w = r->left[r->head++];
            if (r->waiting() == 0) r->forget_started();
            r->left_count.store(r->waiting(), std::memory_order_relaxed);
            r->running_kind.store(w->work_type, std::memory_order_relaxed);
            t0 = now_ns();
            r->started.store(t0, std::memory_order_relaxed);
        } else {
            r->open = false;
        }
        r->mutex.unlock();
        if (w == nullptr) break;
        // Not marked dispatching: nothing queued waits for this thread; its
        // answer waits only for those of the round's commands behind it.
        const int kind = w->work_type;
        rmi_dispatch_work_item(w);  // the item may be gone when it returns
        note_kind_time(kind, now_ns() - t0);
        r->started.store(0, std::memory_order_relaxed);
    }
    running_round = nullptr;
    rmi_flush_held_answers();
    r->under_way.store(false, std::memory_order_relaxed);
}

void rmi_look_at_joined_round(rmi_reader_round* r) {
    const int64_t since = r->joined_behind.exchange(0, std::memory_order_relaxed);
    if (since != 0 && r->started.load(std::memory_order_relaxed) == since &&
        r->left_count.load(std::memory_order_relaxed) != 0)
        watch_rounds();
}

bool rmi_round_has_more() {
    return running_round != nullptr &&
           running_round->left_count.load(std::memory_order_relaxed) != 0;
}

void rmi_schedule_work_items(std::vector<rmi_work_item*>& items) {
    if (items.empty()) return;
    pthread_mutex_lock(&sched_mutex);
    new_work.insert(new_work.end(), items.begin(), items.end());
    note_pending();
    pthread_cond_signal(&sched_cond);
    pthread_mutex_unlock(&sched_mutex);
    items.clear();
}

void rmi_schedule_async_error(rm_async_error_level_t level, int error_id, bool keep,
                              cu_error_t* error) {
    rmi_rmcp* rmcp = rmi_api_rmcp();
    pthread_mutex_lock(&sched_mutex);
    bool running = !sched_done && enomem_item != nullptr;
    if (error_id == RM_ENOMEM) {
        if (running && !enomem_in_use) {
            enomem_in_use = true;
            enomem_item->level = level;
            enomem_item->error_id = RM_ENOMEM;
            enomem_item->error = nullptr;
            new_work.push_back(enomem_item);
            note_pending();
            pthread_cond_signal(&sched_cond);
        }
        pthread_mutex_unlock(&sched_mutex);
        if (error && !keep) cu_rel_error_1(error);
        return;
    }
    pthread_mutex_unlock(&sched_mutex);
    rmi_error_disposition none{RMI_RETURN_ONLY, 0, nullptr};
    rmi_work_item* w = (running && rmcp) ? rmi_alloc_work_item(&none) : nullptr;
    if (w == nullptr) {
        if (error && !keep) cu_rel_error_1(error);
        return;
    }
    rmi_init_internal_work_item(w, nullptr, &rmcp->base, RMI_WT_ASYNC_ERROR);
    w->level = level;
    w->error_id = error_id;
    w->error = error;
    w->error_kept = keep;
    rmi_schedule_work_item(w);
}

void rmi_deliver_async_error(rm_async_error_level_t level, int error_id, cu_error_t* error) {
    rmi_schedule_async_error(level, error_id, false, error);
}

void rmi_dispatched_work_method_completed(rmi_work_item* item) { complete(item, 1); }

void rmi_dispatched_work_response_completed(rmi_work_item* item) { complete(item, 2); }

thread_local bool rmi_dispatching = false;

void rmi_release_in_hand(rmi_work_item* w) {
    if (!w->in_hand) return;
    w->in_hand = false;
    if (in_hand.fetch_sub(1, std::memory_order_relaxed) == 1) {
        last_peak_in_hand.store(peak_in_hand.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
        peak_in_hand.store(0, std::memory_order_relaxed);
    }
}

bool rmi_has_next_command(const rmi_work_item* w) {
    return w->kind == RMI_WK_GROUP && !(w->flags & (RMI_WF_STOP | RMI_WF_REDIRECTED)) &&
           w->cmd_index + 1 < w->group->commands.size();
}

bool rmi_hub_sends_windows() {
    return in_hand.load(std::memory_order_relaxed) > 1 ||
           peak_in_hand.load(std::memory_order_relaxed) > 1 ||
           last_peak_in_hand.load(std::memory_order_relaxed) > 1;
}

bool rmi_more_commands_due() {
    return in_hand.load(std::memory_order_relaxed) > 0 || rmi_hub_sends_windows();
}

bool rmi_work_queued() {
    const size_t awake = awake_dispatchers.load(std::memory_order_relaxed);
    return queued() >= (awake > 1 ? awake : 1);
}

namespace {

// A dispatching thread's record, kept for the process's life once made
// (a waker may signal it after the thread has ended) and reused by later
// threads; given back when its thread ends.
struct dispatcher_record {
    dispatcher_thread* d = nullptr;
    ~dispatcher_record() {
        if (d == nullptr) return;
        dispatch_mutex.lock();
        spare_dispatchers.push_back(d);
        dispatch_mutex.unlock();
    }
};

dispatcher_thread& this_dispatcher() {
    static thread_local dispatcher_record record;
    if (record.d == nullptr) {
        dispatch_mutex.lock();
        if (!spare_dispatchers.empty()) {
            record.d = spare_dispatchers.back();
            spare_dispatchers.pop_back();
        }
        dispatch_mutex.unlock();
        // A reused record keeps its condition: a late signal may be on it.
        if (record.d == nullptr) {
            record.d = new dispatcher_thread;
            const size_t at = record_count.fetch_add(1);
            if (at < kRecordTable) records[at].store(record.d, std::memory_order_release);
        }
        record.d->last_wait = 0;
    }
    return *record.d;
}

}  // namespace

int rmi_dispatcher(rm_dispatch_opts_t option) {
    dispatcher_thread& me = this_dispatcher();
    int rc = 0;
    dispatch_mutex.lock();
    dispatchers.push_back(&me);
    note_awake();
    dispatch_mutex.unlock();
    for (;;) {
        if (dispatch_ended.load(std::memory_order_acquire)) {
            rc = RMI_EQUIESCED;
            break;
        }
        rmi_work_item* w = take_ready();
        if (w == nullptr) {
            rmi_flush_held_answers();
            if (option != RM_DISPATCH_WAIT) {
                w = wait_for_work(&me);
            } else if (!dispatch_ended.load(std::memory_order_acquire)) {
                w = take_ready();
                if (w == nullptr) break;  // nothing queued
            }
            if (w == nullptr) {
                rc = RMI_EQUIESCED;
                break;
            }
        }
        const int64_t start = now_ns();
        // A thread that never waits (the queue never ran dry) gives its
        // processor up as one that waits does: other work may have taken it.
        if (me.pinned && start - me.moved_at >= kHoldMostNs) release_processor(&me);
        const int cpu = sched_getcpu();
        me.busy_since.store(start, std::memory_order_relaxed);
        me.awake_on.store(cpu, std::memory_order_relaxed);
        part_from_sharer(&me, cpu, start);
        // A take that leaves work behind wakes the next thread, if any is
        // worth waking.
        if (queued() != 0) wake_for_queued();
        watch_deferred_wake();
        rmi_dispatching = true;
        const int kind = w->work_type;
        rmi_dispatch_work_item(w);
        rmi_dispatching = false;
        const int64_t took = now_ns() - me.busy_since.load(std::memory_order_relaxed);
        average_into(&item_ns, took);
        note_kind_time(kind, took);
        me.busy_since.store(0, std::memory_order_relaxed);
        if (option == RM_DISPATCH_WAIT) break;
    }
    rmi_flush_held_answers();
    // The resource manager gets its thread back as it gave it.
    release_processor(&me);
    // A thread gone keeps no processor from the sleepers.
    me.awake_on.store(-1, std::memory_order_relaxed);
    dispatch_mutex.lock();
    for (size_t i = 0; i < dispatchers.size(); ++i)
        if (dispatchers[i] == &me) {
            dispatchers.erase(dispatchers.begin() + long(i));
            note_awake();
            break;
        }
    dispatch_mutex.unlock();
    pthread_mutex_lock(&rmi_API.mutex);
    int32_t before = rmi_API.dispatching_threads--;
    if (before == 1 && rc == RMI_EQUIESCED && rmi_API.state == RMI_STATE_QUIESCING)
        rmi_API.state = RMI_STATE_QUIESCED;
    pthread_mutex_unlock(&rmi_API.mutex);
    return rc;
}
