// Trace client of the console programs: one object holds one TCP connection
// to the trace daemon jotterd (port 5555 of this host), made at the first
// Trace call.  After a failed connection attempt the process tries again at
// most once a second.  Not thread-safe: callers sharing one object
// serialise their calls.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "jotter/trace_rec.h"
#include "qv/locid.h"

class Traceit {
  public:
    static const int TRACE_SERVER_PORT = 5555;

    Traceit();
    ~Traceit();
    Traceit(const Traceit&) = delete;
    Traceit& operator=(const Traceit&) = delete;

    // Builds one record and sends it.  Returns 0 when written; -1 when the
    // write failed, or when the daemon took nothing for 5 seconds (the call
    // gives up; a record it had sent in part is finished before the next
    // one, so the daemon may still write it); or the negative code of the
    // connection attempt (-8 unresolved host, -2 no socket, -4 connect
    // failed), within a second of a failed attempt that attempt's code
    // without trying again.
    int Trace(unsigned int detail_level, unsigned char trace_type, const char* entity_id,
              loc_id_t location_id, unsigned char port_number, const char* appl_name,
              const char* file_name, const char* file_version, unsigned int line_number,
              const char* hostname, uint64_t TOD, timeval appl_ts, uint64_t BPA_ts,
              unsigned int data_len, const char* data, const char* trace_msg_format, ...)
        __attribute__((format(printf, 17, 18)));

    // Whether this object holds its connection to the daemon.
    bool connected() const { return sockfd != -1; }

    // Connection attempts this process has made (for tests and diagnosis).
    static unsigned long connect_attempts();
    // True while the pause after a failed attempt lasts: an unconnected
    // object's call then returns at once without trying.
    static bool connect_paused();

  private:
    int ConnectToServer();
    int connect_once();
    bool wait_writable(int64_t deadline_ns);
    int writen(const void* buf, int n);
    ssize_t send_some(const uint8_t* p, size_t n, int64_t& deadline);

    int sockfd;
    // The rest of a record the daemon stalled in the middle of.
    std::vector<uint8_t> pending;

    // Process-wide: the time (steady clock, ns) before which no new attempt
    // is made (0: none failed), the code that attempt returned, and the count
    // of attempts.
    static std::atomic<int64_t> retry_after;
    static std::atomic<int> last_failure;
    static std::atomic<unsigned long> attempts;
};
