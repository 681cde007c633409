/* Packets of the subsystem controller.  They travel as raw structures in the
 * host's byte order with the alignment of a 32-bit machine; every layout is
 * pinned by the size and offset checks at the end of this file, so that a
 * 64-bit build speaks exactly the same bytes. */
#ifndef SUBSYSCTL_SRCPKT_H
#define SUBSYSCTL_SRCPKT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SRCNAMESZ 30   /* name fields: at most 29 characters */
#define SRCPKTMAX 8192 /* largest reply datagram */
#define SRCMSG 256
#define SRCOBJTEXT 65
#define SRCREQMAX 2000  /* request bytes passed to a subsystem */
#define SRCPARMMAX 4804 /* argument and environment text of a start */
#define SRCXDATAMAX 1280
#define SRCVERSION 1

/* continuation values of srchdr.cont */
#define SRC_END 0
#define SRC_CONTINUED 1
#define SRC_STATCONTINUED 2
#define SRC_NEWREQUEST 3
#define SRC_ENDREPLY 4

/* subreq.object */
#define SRC_SUBSYSTEM 17

/* subreq.action */
#define SRC_ACT_START 0
#define SRC_ACT_STOP 1
#define SRC_ACT_STATUS 2
#define SRC_ACT_TRACE 4
#define SRC_ACT_REFRESH 5
#define SRC_ACT_CONFIG 6
#define SRCEXTREQ 0x4000 /* an extended request: a user block follows */

/* stop types */
#define SRC_STOP_NORMAL 0
#define SRC_STOP_FORCED 1
#define SRC_STOP_CANCEL 2

/* status and trace parameters */
#define SRC_SHORTSTAT 0
#define SRC_LONGSTAT 1
#define SRC_SHORTTRACE 0
#define SRC_LONGTRACE 1
#define SRC_TRACEOFF 0
#define SRC_TRACEON 1

/* controller actions (demnreq.action) */
#define SRCSTART 0
#define SRCSTOP 1
#define SRCSTATUS 2
#define SRCREQUEST 3
#define SRCSTARTREQ 4
#define SRCDEATH 6
#define SRCADDSSYS 10
#define SRCDELSSYS 11
#define SRCADDINET 12
#define SRCRMINET 13
#define SRCADDTCPINET 14
#define SRCRMTCPINET 15

/* target name markers in demnreq.subsysname */
#define SRCGROUPMARK 0x01
#define SRCALLMARK 0x02

#define SRC_BASE_DIR "/dev/.SRC-unix"
#define SRC_DAEMON_SOCK "/dev/SRC"
#define SRC_REPLY_TEMPLATE "/dev/.SRC-unix/SRCXXXXXX"
#define SRC_TUNNEL_SOCK "/dev/.SRC-unix/SRCtunnel"
#define SRC_WATCH_SOCK "/dev/.SRC-unix/SUBSYSWATCH"

/* Return address header: first part of every request to, and reply from, a
 * subsystem.  retaddr holds a UNIX-domain address (family 1 and the path) or
 * an IPv4 address (family 2, port, address, the rest zero). */
struct srchdr {
    struct sockaddr_un retaddr; /* 110 bytes */
    char pad[4];
    int16_t dversion;
    int16_t cont;
};

struct subreq {
    int16_t object;
    int16_t action;
    int16_t parm1;
    int16_t parm2;
    char objname[SRCNAMESZ];
};

struct srcextreq {
    char xuname[SRCNAMESZ];
    char xupass[SRCNAMESZ];
    int16_t xlen;
    char xdata[SRCXDATAMAX];
};

struct subxreq {
    struct subreq req;
    struct srcextreq ext;
};

struct srcreq {
    struct srchdr hdr;
    struct subreq subreq;
};

struct srcxreq {
    struct srchdr hdr;
    struct subxreq subxreq;
};

struct svrreply {
    int16_t rtncode;
    int16_t objtype;
    char objtext[SRCOBJTEXT];
    char objname[SRCNAMESZ];
    char rtnmsg[SRCMSG];
};

struct srcrep {
    struct srchdr srchdr;
    struct svrreply svrreply;
};

struct statcode {
    int16_t objtype;
    int16_t status;
    char objtext[SRCOBJTEXT];
    char objname[SRCNAMESZ];
};

/* statrep: a srchdr followed by n statcode lines (118 + 100 * n bytes). */
#define SRC_STATREP_MAXLINES \
    ((SRCPKTMAX - (int)sizeof(struct srchdr)) / (int)sizeof(struct statcode))
struct statrep {
    struct srchdr srchdr;
    struct statcode statcode[SRC_STATREP_MAXLINES];
};

struct demnreq {
    int16_t action;
    int16_t dversion;
    int32_t pid;
    char subsysname[SRCNAMESZ];
};

struct start {
    struct demnreq demn;
    int16_t envlen;
    int16_t parmlen;
    int16_t rstrt;
    char parm[SRCPARMMAX];
};

struct startx {
    struct demnreq demn;
    int16_t envlen;
    int16_t parmlen;
    int16_t rstrt;
    struct srcextreq extreq;
    char parm[SRCPARMMAX];
};

struct stopstat {
    struct demnreq demn;
    int16_t parm1;
    int16_t parm2;
};

struct stopstatx {
    struct demnreq demn;
    int16_t parm1;
    int16_t parm2;
    struct srcextreq extreq;
};

struct sndreq {
    struct demnreq demn;
    int16_t replen;
    int16_t reqlen;
    char req[SRCREQMAX];
};

struct hvn {
    struct demnreq demn;
    int32_t svrpid;
    int32_t stat;
};

struct srcverreply {
    int16_t rtncode;
    int16_t dversion;
};

struct strtreply {
    int32_t pid;
    char subsysname[SRCNAMESZ];
};

struct srctcphdr {
    uint32_t hdrlen;
    uint32_t pktlen;
    uint32_t cryptmeth;
};

/* One open socket of the library. */
struct src_socket {
    int sock_id;
    int open;
    struct sockaddr_un sun;
    int srcsec;
};

#ifdef __cplusplus
}
#define SRC_PKT_ASSERT(c) static_assert(c, #c)
#else
#define SRC_PKT_ASSERT(c) _Static_assert(c, #c)
#endif

SRC_PKT_ASSERT(sizeof(struct sockaddr_un) == 110);
SRC_PKT_ASSERT(sizeof(struct srchdr) == 118);
SRC_PKT_ASSERT(offsetof(struct srchdr, dversion) == 114);
SRC_PKT_ASSERT(offsetof(struct srchdr, cont) == 116);
SRC_PKT_ASSERT(sizeof(struct subreq) == 38);
SRC_PKT_ASSERT(offsetof(struct subreq, objname) == 8);
SRC_PKT_ASSERT(sizeof(struct srcextreq) == 1342);
SRC_PKT_ASSERT(offsetof(struct srcextreq, xlen) == 60);
SRC_PKT_ASSERT(offsetof(struct srcextreq, xdata) == 62);
SRC_PKT_ASSERT(sizeof(struct subxreq) == 1380);
SRC_PKT_ASSERT(offsetof(struct subxreq, ext) == 38);
SRC_PKT_ASSERT(sizeof(struct srcreq) == 156);
SRC_PKT_ASSERT(sizeof(struct srcxreq) == 1498);
SRC_PKT_ASSERT(sizeof(struct svrreply) == 356);
SRC_PKT_ASSERT(offsetof(struct svrreply, objname) == 69);
SRC_PKT_ASSERT(offsetof(struct svrreply, rtnmsg) == 99);
SRC_PKT_ASSERT(sizeof(struct srcrep) == 474);
SRC_PKT_ASSERT(offsetof(struct srcrep, svrreply) == 118);
SRC_PKT_ASSERT(sizeof(struct statcode) == 100);
SRC_PKT_ASSERT(offsetof(struct statcode, objname) == 69);
SRC_PKT_ASSERT(offsetof(struct statrep, statcode) == 118);
SRC_PKT_ASSERT(sizeof(struct demnreq) == 40);
SRC_PKT_ASSERT(offsetof(struct demnreq, pid) == 4);
SRC_PKT_ASSERT(offsetof(struct demnreq, subsysname) == 8);
SRC_PKT_ASSERT(sizeof(struct start) == 4852);
SRC_PKT_ASSERT(offsetof(struct start, envlen) == 40);
SRC_PKT_ASSERT(offsetof(struct start, rstrt) == 44);
SRC_PKT_ASSERT(offsetof(struct start, parm) == 46);
SRC_PKT_ASSERT(sizeof(struct startx) == 6192);
SRC_PKT_ASSERT(offsetof(struct startx, extreq) == 46);
SRC_PKT_ASSERT(offsetof(struct startx, parm) == 1388);
SRC_PKT_ASSERT(sizeof(struct stopstat) == 44);
SRC_PKT_ASSERT(sizeof(struct stopstatx) == 1388);
SRC_PKT_ASSERT(offsetof(struct stopstatx, extreq) == 44);
SRC_PKT_ASSERT(sizeof(struct sndreq) == 2044);
SRC_PKT_ASSERT(offsetof(struct sndreq, req) == 44);
SRC_PKT_ASSERT(sizeof(struct hvn) == 48);
SRC_PKT_ASSERT(sizeof(struct srcverreply) == 4);
SRC_PKT_ASSERT(sizeof(struct strtreply) == 36);
SRC_PKT_ASSERT(sizeof(struct srctcphdr) == 12);

#undef SRC_PKT_ASSERT

#endif
