/* Client and subsystem library of the subsystem controller: transport,
 * requests, replies, messages, the controller lock and the library trace. */
#ifndef SUBSYSCTL_SRCCTL_H
#define SUBSYSCTL_SRCCTL_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "subsysctl/srcerr.h"
#include "subsysctl/srcpkt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* kinds of srcerr */
#define SRC_MSG_KIND 9000
#define QUIB_MSG_KIND 5000
#define GEN_MSG_KIND 1000

#define SRC_CATALOG "src.cat"
#define SRC_ERR_SET 3
#define SRC_STAT_SET 1
#define SRC_HDR_SET 2

/* ---- process-wide switches set by the commands' option parsing ---- */
extern int16_t srcflag_R;
extern char srcargusername[SRCNAMESZ];
extern char srcarguserpass[SRCNAMESZ];

/* ---- transport ---- */
int src_setup_socket(struct sockaddr_un* addr, int type, int rcvsize, int sndsize);
int src_what_sockaddr_size(const struct sockaddr_un* addr);
int srcafunixsockaddr(struct sockaddr_un* addr, int kind);
int src_get_sun_path(char* buf, int kind);
int srcsockaddr(struct sockaddr_un* addr, const char* host);
int srcgetport(struct sockaddr_un* addr);
int srcsockset(struct src_socket* rec, struct sockaddr_un* dest, const char* host, int rcvsize,
               int sndsize);
int srcsendpkt(int fd, const void* data, int len, int flags, const struct sockaddr_un* to,
               int tolen);
int srcrecvpkt(int fd, void* buf, int size, int flags, struct sockaddr_un* from, int* fromlen,
               int timeout);
int srcsendtcppkt(int fd, const void* data, int len);
int srcrecvtcppkt(int fd, void* buf, int size, int timeout);
/* The checks of a TCP request's header (its method, header length and a
 * packet of at most size bytes): 0, or the error srcrecvtcppkt answers. */
int srctcphdr_check(const struct srctcphdr* hdr, int size);
void src_close_socket(struct src_socket* rec);
int srcsecload(int mode);
void srcsecload_clear(void);
int tellsrc(int action, const char* name);
int srcaddinet(void);
int srcrminet(void);
int srcaddtcpinet(void);
int srcrmtcpinet(void);
/* entry points of the security library once srcsecload succeeded */
extern int srcsec_meth;
int srcsec_is_secured(int fd);

/* ---- client requests ---- */
int srcsrqt(const char* host, const char* name, pid_t pid, short reqlen, const void* req,
            short* replen, void* reply, int startfirst, int* cont);
int srcsrqt_r(const char* host, const char* name, pid_t pid, short reqlen, const void* req,
              short* replen, void* reply, int startfirst, int* cont, void** handle);
int srcstat(const char* host, const char* name, pid_t pid, short* replen, void* reply, int* cont);
int srcstat_r(const char* host, const char* name, pid_t pid, short* replen, void* reply, int* cont,
              void** handle);
int srcstop(const char* host, const char* name, pid_t pid, short stoptype, short* replen,
            void* reply, int display);
int srcstrt(const char* host, const char* name, const char* env, const char* args,
            unsigned int restart, int display);
/* srcstop and srcstrt as the commands call them: with display 1 they also
 * count in *failed the subsystem replies they reported as failures (a stop
 * of one already inoperative, a start of one already active, is none), and
 * srcstrt_f returns a receive error that ends its replies, which it has not
 * reported.  Otherwise as srcstop and srcstrt. */
int srcstop_f(const char* host, const char* name, pid_t pid, short stoptype, short* replen,
              void* reply, int display, int* failed);
int srcstrt_f(const char* host, const char* name, const char* env, const char* args,
              unsigned int restart, int display, int* failed);
int srcsbuf(const char* host, short object, const char* name, const char* subobj, pid_t pid,
            short stattype, int display, char** text, int* cont);
int srcsbuf_r(const char* host, short object, const char* name, const char* subobj, pid_t pid,
              short stattype, int display, char** text, int* cont, void** handle);
struct srchdr* srcrrqs(const void* request);
struct srchdr* srcrrqs_r(const void* request, struct srchdr* dest);
int srcsrpy(const struct srchdr* hdr, void* reply, int replen, unsigned short cont);
/* each buffer must hold SRC_STATHDR_MAX bytes */
#define SRC_STATHDR_MAX 256
void srcstathdr(char* first, char* second);
char* srcstattxt(short status);
/* buf must hold SRC_STATTXT_MAX bytes */
#define SRC_STATTXT_MAX 64
char* srcstattxt_r(short status, char* buf);

/* status codes */
#define SRCACT 1
#define SRCINACT 2
#define SRCSTPG 3
#define SRCWARN 5
#define SRCSTRTG 6
#define SRCUNKNOWN_TEXT "unknown status"

/* ---- messages ---- */
void srcerr(int kind, int code, int display, const char* a1, const char* a2, const char* a3,
            const char* deftext);
int src_err_msg(int code, char** text);
int src_err_msg_r(int code, char* buf, size_t size);
char* src_get_msg(int set, int num, const char* deftext);
int src_get_msg_r(int set, int num, const char* deftext, char* buf, size_t size);
void srcelog(const char* name, int value, int code, int err, const char* module, int line);
/* Formats a message text safely: %1$s..%3$s and %s take the arguments in
 * turn, %% gives %, any other conversion is copied as it stands. */
char* src_format_msg(const char* text, const char* a1, const char* a2, const char* a3);

/* ---- the controller's lock ---- */
#define SRC_MASTER_PATH "/sbin/subsysmaster"
#define SRC_MASTER_PROJ 'b'
int lock_subsysmaster(int ready);
void unlock_subsysmaster(void);
int is_active_subsysmaster(void);
int active_subsysmaster(void);
key_t src_master_key(void);

/* ---- library trace ---- */
void src_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_src_trace_file(const char* path);
int set_src_trace_loglines(int lines);
void set_src_trace_header(const char* text);
void rename_tracefile_to_backup(void);

#ifdef __cplusplus
}
#endif

#endif
