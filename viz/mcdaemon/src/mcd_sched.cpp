// Everything that must happen later, run from the control loop: timed
// actions on one interval timer (a delta list, delays in half seconds),
// waits on a key, and waits on an instance's availability mask.  SIGALRM
// only wakes the loop; no action ever runs in a signal catcher.
#include <errno.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "mcd_parts.h"

int (*sched_setitimer)(int, const struct itimerval*, struct itimerval*) = ::setitimer;

namespace {

struct WwqQueue {
    wwq* first = nullptr;
    wwq* last = nullptr;

    void append(wwq* e) {
        e->next = nullptr;
        if (last != nullptr) {
            last->next = e;
        } else {
            first = e;
        }
        last = e;
    }
    wwq* take() {
        wwq* e = first;
        if (e != nullptr) {
            first = e->next;
            if (first == nullptr) last = nullptr;
            e->next = nullptr;
        }
        return e;
    }
};

wwq* work_queue = nullptr;  // delta list
// The list's last element and the sum of all deltas (when the last batch is
// due): an action later than every other one (a new client's time-outs, one
// or two a session) joins at the end at once instead of walking the whole
// list.
wwq* queue_tail = nullptr;
double queue_span = 0;
bool queue_being_processed = false;
WwqQueue wq_delayed;
WwqQueue wait_queue;
WwqQueue awake_queue;
WwqQueue qry_awake_queue;
wwq* free_wwqs = nullptr;

constexpr int kRefill = 16;

wwq* get_wwq() {
    if (free_wwqs == nullptr) {
        auto* block = static_cast<wwq*>(monitord_malloc(sizeof(wwq) * kRefill));
        for (int i = 0; i < kRefill; ++i) block[i].next = i + 1 < kRefill ? &block[i + 1] : nullptr;
        free_wwqs = block;
        daemon_cntrs[CNT_SCHED_ELEMS] += kRefill;
        daemon_cntrs[CNT_SCHED_FREE] += kRefill;
    }
    wwq* e = free_wwqs;
    free_wwqs = e->next;
    --daemon_cntrs[CNT_SCHED_FREE];
    *e = wwq{};
    return e;
}

void put_wwq(wwq* e) {
    e->next = free_wwqs;
    free_wwqs = e;
    ++daemon_cntrs[CNT_SCHED_FREE];
}

void timer_call(const struct itimerval& value, struct itimerval* old) {
    if (sched_setitimer(ITIMER_REAL, &value, old) != 0) MCD_SYSCALL_EXIT("setitimer", errno);
}

// Arms the timer for the front element, or, when it is due already, has
// the next turn of the loop run it without waiting in select.
void arm_for_front() {
    if (work_queue == nullptr) return;
    double t = work_queue->t.delta;
    if (t > 0) {
        struct itimerval v {};
        // Under a microsecond left still arms: a zero value would disarm.
        const long long us = std::max(std::llround(t * 1e6), 1LL);
        v.it_value.tv_sec = static_cast<time_t>(us / 1000000);
        v.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
        timer_call(v, nullptr);
    } else {
        caught_alrm = 1;
        monitord_flags |= kFlagNoWait;
    }
}

// The time left on a stopped timer, as it is: rounding it to the half
// second on every stop would move the front action on by up to a quarter
// second each time, so that actions scheduled more often than that (one
// per client connection) would keep it from ever running.
double time_left(const struct timeval& left) {
    return static_cast<double>(left.tv_sec) + static_cast<double>(left.tv_usec) / 1e6;
}

void queue_insert(wwq* e) {
    double r = e->t.delta;
    int passed = 0;
    // Later than the last instant by more than the sums' rounding can move
    // it: a batch of its own at the end.
    if (queue_tail != nullptr && r > queue_span + 1e-6) {
        e->t.delta = r - queue_span;
        e->next = nullptr;
        queue_tail->next = e;
        queue_tail = e;
        queue_span = r;
        MCD_TRACE_ID(TRC_SCHED, 3, 32, 1, -1);
        if (MCD_TRC_ON(TRC_SCHED, 4)) sched_dump();
        return;
    }
    wwq** link = &work_queue;
    for (wwq* q = work_queue; q != nullptr; link = &q->next, q = q->next, ++passed) {
        if (q->t.delta == r) {
            // Same instant: runs in q's batch, after q and before the
            // elements already queued behind it at that time.
            e->t.delta = 0;
            e->next = q->next;
            q->next = e;
            if (queue_tail == q) queue_tail = e;
            r = -1;
            break;
        }
        if (r < q->t.delta) {
            e->t.delta = r;
            q->t.delta -= r;
            e->next = q;
            *link = e;
            r = -1;
            break;
        }
        r -= q->t.delta;
    }
    if (r >= 0) {
        e->t.delta = r;
        e->next = nullptr;
        *link = e;
        queue_tail = e;
        queue_span += r;
    }
    MCD_TRACE_ID(TRC_SCHED, 3, 32, 1, passed);
    if (MCD_TRC_ON(TRC_SCHED, 4)) sched_dump();
}

}  // namespace

double sched_round_delay(double seconds) {
    double whole;
    double f = std::modf(seconds, &whole);
    double d = f <= 0 ? whole : f <= 0.5 ? whole + 0.5 : whole + 1;
    return d < 0 ? 0 : d;
}

void sched_action(SchedFunc* func, void* arg, double seconds) {
    sched_action2(func, arg, nullptr, seconds);
}

void sched_action2(SchedFunc* func, void* arg1, void* arg2, double seconds) {
    wwq* e = get_wwq();
    e->w1.func = func;
    e->w2.arg1 = arg1;
    e->w3.arg2 = arg2;
    e->t.delta = sched_round_delay(seconds);
    if (queue_being_processed) {
        wq_delayed.append(e);
        return;
    }
    struct itimerval stop {
    }, old{};
    timer_call(stop, &old);
    if (work_queue != nullptr) {
        const double left = time_left(old.it_value);
        queue_span += left - work_queue->t.delta;
        work_queue->t.delta = left;
    }
    queue_insert(e);
    arm_for_front();
}

void sched_process_work_queue() {
    if (work_queue == nullptr) return;
    queue_being_processed = true;
    int ran = 0;
    do {
        wwq* e = work_queue;
        work_queue = e->next;
        queue_span -= e->t.delta;
        if (e == queue_tail) {
            queue_tail = nullptr;
            queue_span = 0;
        }
        e->w1.func(e->w2.arg1, e->w3.arg2);
        put_wwq(e);
        ++ran;
    } while (work_queue != nullptr && work_queue->t.delta == 0);
    MCD_TRACE_ID(TRC_SCHED, 3, 33, 1, ran);
    queue_being_processed = false;
    // Actions scheduled while these ran join the queue now, in their order;
    // none of them ran in this batch.
    while (wwq* e = wq_delayed.take()) queue_insert(e);
    arm_for_front();
}

size_t sched_queue_times(double* out, size_t room) {
    size_t n = 0;
    for (wwq* e = work_queue; e != nullptr; e = e->next, ++n)
        if (n < room) out[n] = e->t.delta;
    return n;
}

void sched_dump() {
    if (work_queue == nullptr) {
        tr_record_id_1(kTraceComponent, 30);
        return;
    }
    tr_record_data_1(kTraceComponent, 30, 1, work_queue, static_cast<int>(sizeof(wwq)));
    for (wwq* e = work_queue; e != nullptr; e = e->next)
        tr_record_data_1(kTraceComponent, 31, 1, e, static_cast<int>(sizeof(wwq)));
}

// ---- key waits ---------------------------------------------------------------

void sched_wait(SchedWaitFunc* func, void* key, void* data) {
    wwq* e = get_wwq();
    e->w1.key = key;
    e->w2.wfunc = func;
    e->w3.data = data;
    wait_queue.append(e);
}

void sched_wakeup(void* key, void* data, uint32_t wake) {
    int examined = 0;
    bool moved = false;
    WwqQueue keep;
    while (wwq* e = wait_queue.take()) {
        ++examined;
        if (e->w1.key == key && (data == kAnyData || e->w3.data == data)) {
            e->t.v.wake = wake;
            awake_queue.append(e);
            moved = true;
        } else {
            keep.append(e);
        }
    }
    wait_queue = keep;
    if (moved) monitord_flags |= kFlagAwake;
    MCD_TRACE_ID(TRC_SCHED, 3, 34, 1, examined);
}

void sched_cancel_wait(void* key, void* data) {
    for (WwqQueue* q : {&wait_queue, &awake_queue}) {
        WwqQueue keep;
        while (wwq* e = q->take()) {
            if (e->w1.key == key && (data == kAnyData || e->w3.data == data)) {
                put_wwq(e);
            } else {
                keep.append(e);
            }
        }
        *q = keep;
    }
}

void sched_process_awake_queue() {
    while (wwq* e = awake_queue.take()) {
        e->w2.wfunc(e->w1.key, e->w3.data, e->t.v.wake);
        put_wwq(e);
    }
    monitord_flags &= ~kFlagAwake;
}

// ---- instance waits -----------------------------------------------------------

void sched_wait_ri(SchedInst* inst, void* context, const uint32_t* required, uint32_t caller) {
    wwq* e = get_wwq();
    e->w1.inst = inst;
    e->w2.context = context;
    e->w3.mask = required;
    e->t.v.caller = caller;
    WwqQueue list{inst->first, inst->last};
    list.append(e);
    inst->first = list.first;
    inst->last = list.last;
    inst->waiters = true;
}

void sched_wakeup_ri(SchedInst* inst, uint32_t wake) {
    WwqQueue list{inst->first, inst->last}, keep;
    int examined = 0;
    uint32_t words = inst->mask_len / 4u;
    while (wwq* e = list.take()) {
        ++examined;
        MCD_ASSERT(e->w1.inst == inst, 0, 0, "waiter of another instance");
        bool satisfied = wake == 1;
        if (!satisfied) {
            satisfied = true;
            for (uint32_t i = 0; i < words; ++i)
                if ((e->w3.mask[i] & ~inst->avail[i]) != 0) satisfied = false;
        }
        if (satisfied) {
            e->t.v.wake = wake;
            qry_awake_queue.append(e);
            monitord_flags |= kFlagQryAwake;
        } else {
            keep.append(e);
        }
    }
    MCD_ASSERT(wake != 1 || keep.first == nullptr, wake, 0, "waiters left after wake 1");
    inst->first = keep.first;
    inst->last = keep.last;
    if (inst->first == nullptr) inst->waiters = false;
    MCD_TRACE_ID(TRC_SCHED, 3, 35, 1, examined);
}

void (*sched_qry_awake_fn)(SchedInst*, void*, uint32_t, uint32_t) = query_wait_for_insts;

void sched_process_qry_awake_queue() {
    while (wwq* e = qry_awake_queue.take()) {
        sched_qry_awake_fn(e->w1.inst, e->w2.context, e->t.v.wake, e->t.v.caller);
        put_wwq(e);
    }
    monitord_flags &= ~kFlagQryAwake;
}
