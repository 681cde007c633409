// The reactor's timers: at most one per event handler, each with an absolute
// deadline on the monotonic clock and an optional period.  Due timers fire
// whenever the queue is expired, however the reactor's wait ended, so a busy
// descriptor cannot hold a timer back.
#pragma once

#include <pthread.h>

#include <vector>

#include "ice/event_handler.h"
#include "ice/timeval.h"

class TimerQ {
  public:
    struct Timer {
        Event_Handler* ev;  // not owned
        const void* act;
        int state;
        TimeVal deadline;       // monotonic clock
        TimeVal interval_time;  // zero for a one-shot timer
    };

    TimerQ();
    virtual ~TimerQ();
    TimerQ(const TimerQ&) = delete;
    TimerQ& operator=(const TimerQ&) = delete;

    bool isempty();

    // First firing future_time from now, then every interval (zero: once).
    // A handler that already owns a timer keeps it unchanged.
    virtual int schedule(Event_Handler* ev, const void* act, const TimeVal& future_time,
                         const TimeVal& interval);
    virtual int cancel(Event_Handler* ev);
    // Fires, in queue order, every timer whose deadline is not after now (a
    // monotonic clock reading); a periodic timer restarts its full period
    // from now.  Returns 0, or -1 when the queue's lock failed.
    virtual int expire(const TimeVal& now);
    int expire() { return expire(TimeVal::getMonoTime()); }

    // Time from now until the earliest deadline, 0 when it has passed or
    // when no timer is queued.
    int earliest_time(TimeVal& earliest_tm, const TimeVal& now);
    int earliest_time(TimeVal& earliest_tm) {
        return earliest_time(earliest_tm, TimeVal::getMonoTime());
    }

    // The deadline of ev's timer (monotonic); false when ev owns none.
    bool deadline_of(const Event_Handler* ev, TimeVal& deadline);

  private:
    std::vector<Timer> vec;
    TimeVal zero_time;
    pthread_mutex_t tq_mutex;
};
