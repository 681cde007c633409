// What every part of switch error recovery shares: the task-wide objects
// (trace client, trace buffer, request builder, the three recovery logs),
// the one clock every duration comes from, the result codes, and the way a
// trace line leaves.  Everything here is used on the recovery thread only.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

#include "ice/logfile.h"
#include "jotter/trace_rec.h"
#include "jotter/traceit.h"
#include "qv/locid.h"
#include "vnm/pktlib.h"

namespace recov {

// The daemon-exit message arrived while an operation waited.
constexpr int RC_SHUTDOWN = 99;
// A backup manager sends no request: the hardware step was skipped.
constexpr int RC_NOT_MASTER = -7;

// Every duration of recovery: the reply waits, pauses, the queue wait and
// all windows.  The daemon's clock is real time run 1/QV_TIME_SCALE times
// faster; unit tests set a manual one.
class Clock {
  public:
    virtual ~Clock() = default;
    virtual timeval now() = 0;
    // Pauses the thread for s clock seconds.
    virtual void sleep(double s) = 0;
    // The real wait on a queue that lasts s clock seconds.
    virtual timeval queueWait(double s) = 0;
};

class ScaledClock : public Clock {
  public:
    ScaledClock();
    timeval now() override;
    void sleep(double s) override;
    timeval queueWait(double s) override;

  private:
    double scale;
    double base;  // real seconds at construction
};

// Time moves only when the test sets it or the code sleeps; a queue wait
// lasts a short real while and moves nothing.
class ManualClock : public Clock {
  public:
    explicit ManualClock(long start) { t.tv_sec = start; }
    timeval now() override { return t; }
    void sleep(double s) override { t.tv_sec += long(s); }
    timeval queueWait(double) override { return realWait; }
    // How long a queue wait really lasts.
    timeval realWait{2, 0};
    void set(long sec) { t.tv_sec = sec; }
    void advance(long sec) { t.tv_sec += sec; }
    timeval t{};
};

// A location id names something: not 0, and for an adapter more than its
// type.
bool validLoc(const loc_id_t& l);

Clock& clock();
// Replaces the clock (tests); null goes back to the scaled real clock.
void setClock(Clock* c);
inline long nowSec() { return clock().now().tv_sec; }

}  // namespace recov

// Task-wide objects.
class DeviceDB;
DeviceDB& devDB();
extern char cName[10];
extern char host[64];
extern char traceMSG[128];
extern Traceit recov_tr;
extern PktLib pLib;
extern LogFile recovLog;
extern LogFile recovLog2;
extern LogFile recovLog3;
// The three recovery logs hold their lines (written many at a time); the
// task writes them out before it waits for its next message.
void writeHeldRecovLines();

// Writes text to the recovery log as it is (held, see above).
void TraceIt(const char* text);
// The date and time of `when` to the recovery log (and as a trace record);
// target 2 also to the switch list log, 3 to the adapter list log.
void timeStamp(timeval when, int target);

// Formats one trace line into traceMSG, writes it to the recovery log and
// sends it as one record tagged with the link and time of day.
void recovTrace(unsigned level, const lnk_id_t& loc, uint64_t tod, const char* file, unsigned line,
                const char* fmt, ...) __attribute__((format(printf, 6, 7)));
#define RTRACE(level, loc, tod, ...) recovTrace(level, loc, tod, __FILE__, __LINE__, __VA_ARGS__)
