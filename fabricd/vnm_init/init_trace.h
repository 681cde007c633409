// The initialisation unit's console trace client and the one way its lines
// leave: into the initialisation log and, as one record, to the trace daemon.
#pragma once

#include <pthread.h>

#include "jotter/traceit.h"
#include "qv/locid.h"
#include "qv/table_hold.h"

// The host field of the initialisation side's trace records, filled with
// this host's name when the program starts.
extern char _host_n[32];

// The initialisation task's trace client.  Several tasks send through it
// (the CEC window table, the time-of-day service list), so every record is
// sent through initTraceLine, which serialises the calls.
extern Traceit init_tr;

// Where a trace line comes from: source file and its version.
struct InitTraceSource {
    const char* file;
    const char* version;
};

// Writes the line to the initialisation log and sends it as one trace
// record (application "VNM_Init", type 1, location 0, port 0, no data) at
// the level given (TRACE_NOTIFY, COMMENTS, ... of jotter/trace_rec.h), with
// the entity (function or method name) and source line; the record goes
// once the calling thread holds no table lock (qv/table_hold.h).
void initTraceLine(const InitTraceSource& src, unsigned int level, const char* entity,
                   unsigned int line, const char* text);
// The same for a line formatted into 256 bytes.
void initTracef(const InitTraceSource& src, unsigned int level, const char* entity,
                unsigned int line, const char* fmt, ...) __attribute__((format(printf, 5, 6)));

// The scoped hold of a table's error-checking mutex.  A relock by the
// holder is traced and not waited for; the inner scope then leaves the
// outer hold in place.  It is a table hold too: trace records made under
// it go out after the mutex is given back.
class CheckedHold {
  public:
    CheckedHold(pthread_mutex_t& m, const InitTraceSource& src, const char* name);
    ~CheckedHold();
    CheckedHold(const CheckedHold&) = delete;
    CheckedHold& operator=(const CheckedHold&) = delete;

  private:
    qv::TableHold held;  // ends after the mutex is unlocked
    pthread_mutex_t& mut;
    bool locked;
};

// CECs are one row of the shared tables whatever adapter names them.
inline bool sameCec(const loc_id_t& a, const loc_id_t& b) {
    return a.frame == b.frame && a.uid == b.uid;
}
