/*
 * authlink: one request and one reply with the authentication daemon over
 * its UNIX socket "/var/qv/IW/soc/qvcas/server/.quorvantelmisadrupo".
 *
 * Each call opens a fresh connection, sends the request, waits for the reply
 * (every read and write within 60 seconds) and closes.  When the daemon does
 * not answer the connection, the starter "/usr/sbin/telk/bin/authstarter"
 * is run once and the connection tried once more.  Results:
 *
 *   0    the daemon answered; the caller reads reply->status and the payload
 *   4    a missing argument            (2651-005)
 *   6    no memory                      (2651-003)
 *   7    the reply cannot be read       (2651-011)
 *   10   a socket call failed, the peer closed, or a frame was refused
 *        (2651-006, 2651-007, 2651-009, 2651-010)
 *   41   the daemon could not be started (2651-025, 2651-026)
 *   100  the daemon serves no such service             (2651-013)
 *   101  the service serves no such request            (2651-012)
 *   102  a time limit ran out                           (2651-008)
 *   109  the daemon is busy                             (2651-024)
 *
 * On success the reply's payload is a new buffer owned by the caller,
 * released with cas__release_xdata; on failure the reply is left cleared.
 */
#ifndef QV_CAS_AUTHLINK_H
#define QV_CAS_AUTHLINK_H

#include "cas/cas_proto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The client socket is bound to a name of its own in
 * "/var/qv/IW/soc/qvcas/client", so that the daemon can tell the calling
 * user; the name is removed again before the call returns. */
CAS_EXPORT int cas_send_request_uds_bind(const cas_xdata_t* request, cas_xdata_t* reply);

/* The same without binding the client socket. */
CAS_EXPORT int cas_send_request_uds(const cas_xdata_t* request, cas_xdata_t* reply);

#ifdef __cplusplus
}
#endif

#endif /* QV_CAS_AUTHLINK_H */
