/*
 * Holds the recovery task's shared services: its logs, packet library, device database, clock and
 * tracing. A trace line is formatted into one global buffer, written to the main log and then sent
 * from that buffer to the trace daemon. The clock can be replaced through setClock; otherwise a
 * scaled one is created on first use.
 */
#include "recov_base.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "fabricmap/devicedb.h"
#include "qv/timescale.h"
#include "recov_texts.h"

namespace rt = recov_text;

char cName[10] = "VNM_Recov";
char host[64];
// Shared by all trace calls: each overwrites the last, and text beyond 127 characters is cut off.
char traceMSG[128];
Traceit recov_tr;
PktLib pLib(RECOV_MSGQ);
// The three logs must stay above recov_logs_held, whose initialiser calls them; objects within a
// file are constructed in order of declaration.
LogFile recovLog(rt::RECOV_LOG);
LogFile recovLog2(rt::RECOV_SW_LOG);
LogFile recovLog3(rt::RECOV_ADP_LOG);
// An attention writes a hundred lines or more: they are held and written
// many at a time (and before the task waits for its next message).
static const bool recov_logs_held =
    (recovLog.holdLines(), recovLog2.holdLines(), recovLog3.holdLines(), true);

// The lists first: whoever sees an attention's end in the main log then
// finds its lines in the lists too.
void writeHeldRecovLines() {
    recovLog2.writeHeld();
    recovLog3.writeHeld();
    recovLog.writeHeld();
}

namespace recov {

namespace {

double realSeconds() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

ScaledClock& scaledClock() {
    static ScaledClock c;
    return c;
}

Clock* current = nullptr;

}  // namespace

ScaledClock::ScaledClock() : scale(qv::time_scale()), base(realSeconds()) {}

timeval ScaledClock::now() {
    // Only time since construction is scaled. With a scale of 0.5, 10 real seconds count as 20.
    double t = base + (realSeconds() - base) / scale;
    timeval tv{};
    tv.tv_sec = time_t(t);
    tv.tv_usec = suseconds_t((t - double(tv.tv_sec)) * 1e6);
    return tv;
}

void ScaledClock::sleep(double s) { std::this_thread::sleep_for(qv::scaled_seconds(s)); }

timeval ScaledClock::queueWait(double s) {
    auto us = qv::scaled_seconds(s).count();
    // Keeps a strongly shortened wait from becoming a zero timeval.
    if (us < 1000) us = 1000;
    timeval tv{};
    tv.tv_sec = time_t(us / 1000000);
    tv.tv_usec = suseconds_t(us % 1000000);
    return tv;
}

bool validLoc(const loc_id_t& l) {
    uint32_t w = l.to_u32();
    if (w == 0) return false;
    // For an SMA location bits 24 to 27 do not count: if nothing else is set, it is invalid.
    if (l.type == SMA) return (w & ~(uint32_t(0xF) << 24)) != 0;
    return true;
}

Clock& clock() { return current != nullptr ? *current : scaledClock(); }
// The pointer is not owned, so the clock must outlive its use; null brings back the scaled one.
void setClock(Clock* c) { current = c; }

}  // namespace recov

DeviceDB& devDB() {
    static DeviceDB db;
    return db;
}

void TraceIt(const char* text) {
    recovLog << text;
    recovLog.flush();
}

namespace {

const char* baseName(const char* path) {
    const char* s = std::strrchr(path, '/');
    return s != nullptr ? s + 1 : path;
}

void sendRecord(unsigned level, const lnk_id_t& loc, uint64_t tod, const char* file,
                unsigned line) {
    // Records carry real time, not the recovery clock's.
    timeval now{};
    ::gettimeofday(&now, nullptr);
    // A missing trace daemon is no failure of recovery: the line is in the
    // recovery log already.
    (void)recov_tr.Trace(level, 1, "", loc.loc_id, static_cast<unsigned char>(loc.port & 0xFF),
                         cName, baseName(file), rt::VERSION, line, host, tod, now, 0, 0, nullptr,
                         "%s", traceMSG);
}

}  // namespace

void recovTrace(unsigned level, const lnk_id_t& loc, uint64_t tod, const char* file, unsigned line,
                const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(traceMSG, sizeof traceMSG, fmt, ap);
    va_end(ap);
    TraceIt(traceMSG);
    sendRecord(level, loc, tod, file, line);
}

// Every stamp goes to the main log; target 2 or 3 adds one of the lists.
void timeStamp(timeval when, int target) {
    time_t secs = when.tv_sec;
    tm t{};
    ::localtime_r(&secs, &t);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, rt::DATE_FORMAT, t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec);
    recovTrace(COMMENTS, lnk_id_t{}, 0, __FILE__, __LINE__, "%s", stamp);
    if (target == 2) {
        recovLog2 << stamp;
        recovLog2.flush();
    } else if (target == 3) {
        recovLog3 << stamp;
        recovLog3.flush();
    }
}
