/*
 * Keeps at most one timer per event handler in an unsorted vector guarded by tq_mutex. schedule
 * stores monotonic deadlines, earliest_time tells how long a caller may sleep, and expire runs the
 * callbacks that are due. The now passed to these calls must therefore come from
 * TimeVal::getMonoTime. Handlers are held as bare pointers and have to outlive their timers.
 */
#include "ice/timerq.h"

#include <errno.h>

#include <algorithm>

#include "ice/icelog.h"
#include "ice_texts.h"

TimerQ::TimerQ() : zero_time(0, 0) {
    int r = pthread_mutex_init(&tq_mutex, nullptr);
    ice::Line() << ice_text::TQ_INIT << r;
}

TimerQ::~TimerQ() {
    int r = pthread_mutex_destroy(&tq_mutex);
    vec.clear();
    ice::Line() << ice_text::TQ_DESTROY << r;
}

bool TimerQ::isempty() {
    // Read under the lock: timers are scheduled from other threads.
    pthread_mutex_lock(&tq_mutex);
    bool empty = vec.empty();
    pthread_mutex_unlock(&tq_mutex);
    return empty;
}

static int fail(int r) {
    errno = r;
    return -1;
}

// future_time counts from the present. A handler that already has a timer keeps it unchanged and
// the call still returns 0: asking for 5 s while a 2 s timer is pending leaves the 2 s one.
int TimerQ::schedule(Event_Handler* ev, const void* act, const TimeVal& future_time,
                     const TimeVal& interval) {
    int handle = ev->get_handle();
    int r = pthread_mutex_lock(&tq_mutex);
    ice::Line() << ice_text::TQ_SCHEDULE << handle << ice_text::TQ_LOCKED_RC << r;
    if (r != 0) return fail(r);
    bool owned = std::any_of(vec.begin(), vec.end(), [ev](const Timer& t) { return t.ev == ev; });
    if (!owned) vec.push_back(Timer{ev, act, 0, TimeVal::getMonoTime() + future_time, interval});
    r = pthread_mutex_unlock(&tq_mutex);
    ice::Line() << ice_text::TQ_SCHEDULE << handle << ice_text::TQ_UNLOCKED;
    return r;
}

// A handler without a timer is no error. Since expire calls back without the lock, a cancel from
// another thread can return while that handler's callback is still running.
int TimerQ::cancel(Event_Handler* ev) {
    int handle = ev->get_handle();
    int r = pthread_mutex_lock(&tq_mutex);
    ice::Line() << ice_text::TQ_CANCEL << handle << ice_text::TQ_LOCKED_RC << r;
    if (r != 0) return fail(r);
    auto it = std::find_if(vec.begin(), vec.end(), [ev](const Timer& t) { return t.ev == ev; });
    if (it != vec.end()) vec.erase(it);
    r = pthread_mutex_unlock(&tq_mutex);
    ice::Line() << ice_text::TQ_CANCEL << handle << ice_text::TQ_UNLOCKED_RC << r;
    return r;
}

// Gives the time left, not a point in time: a deadline of 105 s at now = 103.5 s yields 1.5 s, and
// at 106 s yields zero. An empty queue also yields zero, so callers need isempty() to tell the two
// apart.
int TimerQ::earliest_time(TimeVal& earliest_tm, const TimeVal& now) {
    int r = pthread_mutex_lock(&tq_mutex);
    ice::Line() << ice_text::TQ_EARLIEST_LOCKED << r;
    if (r != 0) return fail(r);
    earliest_tm = zero_time;
    if (!vec.empty()) {
        TimeVal first = vec.front().deadline;
        for (const Timer& t : vec)
            if (t.deadline < first) first = t.deadline;
        TimeVal left = first - now;
        earliest_tm = left < zero_time ? zero_time : left;
    }
    ice::Line() << ice_text::TQ_EARLIEST_TIME << earliest_tm.sec() << ":" << earliest_tm.usec();
    r = pthread_mutex_unlock(&tq_mutex);
    ice::Line() << ice_text::TQ_EARLIEST_UNLOCKED << r;
    return r;
}

// Leaves deadline untouched when the handler has no timer.
bool TimerQ::deadline_of(const Event_Handler* ev, TimeVal& deadline) {
    pthread_mutex_lock(&tq_mutex);
    auto it = std::find_if(vec.begin(), vec.end(), [ev](const Timer& t) { return t.ev == ev; });
    bool found = it != vec.end();
    if (found) deadline = it->deadline;
    pthread_mutex_unlock(&tq_mutex);
    return found;
}

int TimerQ::expire(const TimeVal& now) {
    int r = pthread_mutex_lock(&tq_mutex);
    ice::Line() << ice_text::TQ_EXPIRE_TM << now.sec() << ":" << now.usec()
                << ice_text::TQ_LOCKED_RC << r;
    if (r != 0) return fail(r);

    // The walk goes by position: handlers may schedule or cancel timers while
    // the lock is released around their callback.
    size_t pos = 0;
    while (pos < vec.size()) {
        // A deadline equal to now counts as due.
        if (now < vec[pos].deadline) {
            ice::Line() << ice_text::TQ_EXPIRE_UPDATE;
            ++pos;
            continue;
        }
        // Copied because the vector may move or lose its entries once the lock is released.
        Timer due = vec[pos];
        // The mutex is not recursive, so a callback that schedules or cancels would otherwise
        // block on its own thread.
        r = pthread_mutex_unlock(&tq_mutex);
        ice::Line() << ice_text::TQ_EXPIRE_UNLOCK_FOR << r;
        if (r != 0) return r;
        due.ev->handle_timeout(now, due.act);
        r = pthread_mutex_lock(&tq_mutex);
        ice::Line() << ice_text::TQ_EXPIRE_LOCKED_AFTER << r;
        if (r != 0) return r;

        // Judge by what the queue holds now rather than by the result: the
        // callback may have cancelled, rescheduled or added timers.  A fired
        // timer is either gone or due again only a full period after now, so
        // looking at the same position again cannot fire it twice.
        auto it =
            std::find_if(vec.begin(), vec.end(), [&](const Timer& t) { return t.ev == due.ev; });
        // The entry is gone, so pos stays and the loop looks at whatever stands there now.
        if (it == vec.end()) continue;
        if (it->interval_time <= zero_time) {
            vec.erase(it);
            continue;
        }
        // Counted from now, not from the old deadline, so missed periods are dropped: a 2 s timer
        // due at 10 s but served at 15 s fires once and is next due at 17 s.
        it->deadline = now + it->interval_time;
    }

    r = pthread_mutex_unlock(&tq_mutex);
    ice::Line() << ice_text::TQ_EXPIRE_UNLOCKED << r;
    return r;
}
