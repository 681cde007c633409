// Owner of the console trace file: turns each record into one text line and
// rotates the file to ".old" at the byte limit.  Used by the writer thread
// only.
#pragma once

#include <sys/time.h>

#include <cstdio>
#include <string>

#include "jotter/trace_rec.h"
#include "messages.h"

// The text line (with its line end) for one record logged at `now`.
std::string format_trace_line(const trace_rec_t& rec, const timeval& now);

// The level word of a detail_level: its lowest set bit among bits 0 to 7.
const char* trace_level_name(uint32_t detail_level);

class TraceMgr {
  public:
    explicit TraceMgr(const std::string& path = jotterd_msg::kTraceFile);
    ~TraceMgr();
    TraceMgr(const TraceMgr&) = delete;
    TraceMgr& operator=(const TraceMgr&) = delete;

    void writeTrace(trace_rec_t rec);
    void setByteLimit(int n) { byte_limit = n; }

  private:
    void openTraceFile();
    int checkLog();
    void printHeader();
    bool open_append();

    std::string traceFile;
    std::string oldTraceFile;
    int byte_limit = 6000000;
    FILE* outfile = nullptr;
    bool failed = false;
};
