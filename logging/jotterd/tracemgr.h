// Owner of the console trace file: turns each record into one text line and
// rotates the file to ".old" at the byte limit.  Used by the writer thread
// only.  Lines are gathered in a buffer and written when the writer has
// nothing more queued, when the buffer is full, and at least every 100 ms.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "jotter/trace_rec.h"
#include "messages.h"

// No line is longer than this: every field is cut to its width and at most
// 2048 data bytes are dumped.
constexpr size_t TRACE_LINE_MAX = 6144;

// Formats the text line (with its line end) for one record logged at `now`
// into `out`, which holds TRACE_LINE_MAX bytes; returns its length.
size_t format_trace_line(const trace_rec_t& rec, const timeval& now, char* out);
std::string format_trace_line(const trace_rec_t& rec, const timeval& now);

// Asks for the parts of a record that its line reads (the fields, the
// message and the data), ahead of formatting it.
inline void prefetch_record(const trace_rec_t& rec) {
    const char* r = reinterpret_cast<const char*>(&rec);
    for (size_t at = 0; at < offsetof(trace_rec_t, data) + 64; at += 64) __builtin_prefetch(r + at);
    __builtin_prefetch(r + offsetof(trace_rec_t, trace_msg));
    __builtin_prefetch(r + offsetof(trace_rec_t, trace_msg) + 64);
}

// The level word of a detail_level: its lowest set bit among bits 0 to 7.
const char* trace_level_name(uint32_t detail_level);

class TraceMgr {
  public:
    explicit TraceMgr(const std::string& path = jotterd_msg::kTraceFile);
    ~TraceMgr();
    TraceMgr(const TraceMgr&) = delete;
    TraceMgr& operator=(const TraceMgr&) = delete;

    // False when no trace file is open: the record is not written, and the
    // caller keeps it until ready().
    bool writeTrace(const trace_rec_t& rec);
    // Whether a trace file is open; one that is not is tried again here, at
    // most once a second.
    bool ready();
    // How long until ready() tries again.
    std::chrono::milliseconds untilRetry() const;
    void setByteLimit(int n) { byte_limit = n; }
    // Writes the buffered lines to the file.
    void flush();

  private:
    using Clock = std::chrono::steady_clock;

    void openTraceFile();
    int checkLog(Clock::time_point now);
    // Once a second: notices a trace file removed, replaced or cut short
    // from outside.  Returns -1 when the file cannot be examined.
    int lookOutside();
    void printHeader();
    bool open_append();
    void close_file();

    std::string traceFile;
    std::string oldTraceFile;
    int byte_limit = 6000000;
    int fd = -1;
    // The open failure was told; told again only after the file was open.
    bool open_failure_told = false;
    Clock::time_point last_open{};
    // The file's size as this manager wrote it, buffered lines included;
    // the file itself is examined only once a second.
    long long size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool gone = false;  // the file was removed or moved away from outside
    Clock::time_point last_look{};
    Clock::time_point last_flush{};
    // The steady clock's last reading and the time of day it was taken at.
    Clock::time_point steady_for(const timeval& now);
    Clock::time_point steady_at{};
    timeval steady_wall{0, 0};

    std::unique_ptr<char[]> buf;
    size_t used = 0;
};
