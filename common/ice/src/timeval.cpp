/*
 * Normalises times to whole seconds plus 0 to 999999 microseconds, and reads the clocks.
 */
#include "ice/timeval.h"

void TimeVal::set(long secs, long usec) {
    // Floor division, so that a negative microsecond count borrows seconds.
    long carry = usec / 1000000;
    long rest = usec % 1000000;
    // For 2 s and -1 us, rest -1 becomes 999999 and carry -1, giving 1 s 999999 us.
    if (rest < 0) {
        rest += 1000000;
        --carry;
    }
    t.tv_sec = secs + carry;
    t.tv_usec = rest;
}

TimeVal TimeVal::getCurTime() {
    timeval now;
    ::gettimeofday(&now, nullptr);
    return TimeVal(now);
}

TimeVal TimeVal::getMonoTime() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return TimeVal(ts.tv_sec, ts.tv_nsec / 1000);
}
