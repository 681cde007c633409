// Request/reply connections send each message the moment it is written.
//
// With Nagle's algorithm a short write waits until the peer has acknowledged
// the one before, and the peer delays that acknowledgement (up to some 40 ms
// on Linux) in the hope of sending it with its answer: a caller that writes
// a request in two parts, or a second request before the first answer, waits
// that long for nothing.  A one-way stream that gains from coalescing keeps
// the algorithm; every connection that carries requests and answers turns it
// off on both of its ends.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qv {

// 0, or -1 with errno (a socket that is not TCP refuses the option).
inline int no_delay(int fd) {
    const int on = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace qv
