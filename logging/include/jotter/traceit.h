// Trace client of the console programs: one object holds one TCP connection
// to the trace daemon jotterd (port 5555 of this host), made at the first
// Trace call and never made again after a failed write.  Not thread-safe:
// callers sharing one object serialise their calls.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "jotter/trace_rec.h"
#include "qv/locid.h"

class Traceit {
  public:
    static const int TRACE_SERVER_PORT = 5555;

    Traceit();
    ~Traceit();
    Traceit(const Traceit&) = delete;
    Traceit& operator=(const Traceit&) = delete;

    // Builds one record and sends it.  Returns 0 when written, -1 when the
    // write failed, or the negative code of the connection attempt
    // (-8 unresolved host, -2 no socket, -4 connect failed, -11 not
    // non-blocking).
    int Trace(unsigned int detail_level, unsigned char trace_type, const char* entity_id,
              loc_id_t location_id, unsigned char port_number, const char* appl_name,
              const char* file_name, const char* file_version, unsigned int line_number,
              const char* hostname, uint64_t TOD, timeval appl_ts, uint64_t BPA_ts,
              unsigned int data_len, const char* data, const char* trace_msg_format, ...)
        __attribute__((format(printf, 17, 18)));

  private:
    int ConnectToServer();
    int writen(const void* buf, int n);

    int sockfd;
};
