// Time value of the switch manager: a timeval that is always normalised
// (microseconds in 0..999999, whole seconds carried into the seconds), with
// field-wise arithmetic and the current time.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <chrono>

class TimeVal {
  public:
    TimeVal(long secs = 0, long usec = 0) { set(secs, usec); }
    TimeVal(const timeval& tv) { set(tv); }
    explicit TimeVal(std::chrono::microseconds d) { set(0, static_cast<long>(d.count())); }
    TimeVal(const TimeVal& o) = default;
    TimeVal& operator=(const TimeVal& o) = default;

    void set(long secs, long usec);
    void set(const timeval& tv) { set(tv.tv_sec, tv.tv_usec); }

    long sec() const { return t.tv_sec; }
    long usec() const { return t.tv_usec; }

    // The time of day (wall clock, microsecond resolution).
    static TimeVal getCurTime();
    // A reading of the monotonic clock, for deadlines that must not move
    // when the wall clock is set.
    static TimeVal getMonoTime();

    operator timeval() const { return t; }
    operator timespec() const {
        timespec ts;
        ts.tv_sec = t.tv_sec;
        ts.tv_nsec = t.tv_usec * 1000L;
        return ts;
    }

    friend TimeVal operator+(const TimeVal& a, const TimeVal& b) {
        return TimeVal(a.sec() + b.sec(), a.usec() + b.usec());
    }
    friend TimeVal operator-(const TimeVal& a, const TimeVal& b) {
        return TimeVal(a.sec() - b.sec(), a.usec() - b.usec());
    }
    friend bool operator==(const TimeVal& a, const TimeVal& b) {
        return a.sec() == b.sec() && a.usec() == b.usec();
    }
    friend bool operator!=(const TimeVal& a, const TimeVal& b) { return !(a == b); }
    friend bool operator<(const TimeVal& a, const TimeVal& b) {
        return a.sec() != b.sec() ? a.sec() < b.sec() : a.usec() < b.usec();
    }
    friend bool operator>(const TimeVal& a, const TimeVal& b) { return b < a; }
    friend bool operator<=(const TimeVal& a, const TimeVal& b) { return !(b < a); }
    friend bool operator>=(const TimeVal& a, const TimeVal& b) { return !(a < b); }

  private:
    timeval t;
};
