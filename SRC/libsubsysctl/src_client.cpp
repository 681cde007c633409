// Requests of commands, libraries and daemons to the controller, and the
// replies of subsystems to their requesters.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qv/coding.h"
#include "srcint.h"

char srcargusername[SRCNAMESZ] = "";
char srcarguserpass[SRCNAMESZ] = "";

namespace {

constexpr int kReplyTimeout = 60;  // seconds
constexpr int kRecvSize = 45000;

void* g_srqt_handle = nullptr;
void* g_stat_handle = nullptr;
void* g_sbuf_handle = nullptr;
struct srchdr g_rrqs_hdr;

// Library-owned record of a srcsbuf_r sequence.
struct src_lib_req {
    char* reqptr;       // SRCPKTMAX-byte reply buffer
    void* call_handle;  // handle of srcsrqt_r or srcstat_r
};

struct Handle {
    struct src_socket sock;
    struct sockaddr_un dest;
};

Handle* new_handle() {
    Handle* h = static_cast<Handle*>(std::calloc(1, sizeof(Handle)));
    if (h != nullptr && srcflag_R) h->sock.srcsec = 1;
    return h;
}

void end_handle(void** handle) {
    Handle* h = static_cast<Handle*>(*handle);
    if (h != nullptr) {
        src_close_socket(&h->sock);
        std::free(h);
    }
    *handle = nullptr;
}

// Fills a user block from the process-wide user name and password, at most
// maxchars characters each (a full 30-character field carries no NUL).
void fill_user(struct srcextreq* x, size_t maxchars) {
    std::memset(x->xuname, 0, sizeof x->xuname);
    std::memset(x->xupass, 0, sizeof x->xupass);
    if (maxchars > sizeof x->xuname) maxchars = sizeof x->xuname;
    std::memcpy(x->xuname, srcargusername, strnlen(srcargusername, maxchars));
    const char* pw = srcarguserpass[0] != '\0' ? srcarguserpass : getenv("SRC_PASSWORD");
    if (pw != nullptr) std::memcpy(x->xupass, pw, strnlen(pw, maxchars));
}

bool extended() { return srcargusername[0] != '\0'; }

int send_req(Handle* h, const void* pkt, int len) {
    if (srcflag_R && h->dest.sun_family == AF_INET) return srcsendtcppkt(h->sock.sock_id, pkt, len);
    return srcsendpkt(h->sock.sock_id, pkt, len, 0, &h->dest, src_what_sockaddr_size(&h->dest));
}

int recv_reply(int fd, const struct sockaddr_un& dest, void* buf, int size) {
    if (srcflag_R && dest.sun_family == AF_INET) return srcrecvtcppkt(fd, buf, size, kReplyTimeout);
    return srcrecvpkt(fd, buf, size, 0, nullptr, nullptr, kReplyTimeout);
}

// Packets hold the controller's structures as they lie in memory.
int16_t get16(const void* buf, size_t off) {
    return static_cast<int16_t>(qv::get_ne16(static_cast<const char*>(buf) + off));
}

void put16(void* buf, size_t off, int16_t v) {
    qv::put_ne16(static_cast<char*>(buf) + off, static_cast<uint16_t>(v));
}

// A one-shot request socket for srcstop and srcstrt.
struct OneShot {
    struct src_socket sock {};
    struct sockaddr_un dest {};
    ~OneShot() { src_close_socket(&sock); }
};

// Starts a request: a new handle with its socket open towards the
// controller.  0, or an error code with no handle left behind.
int open_handle(void** handle, const char* host, int sndsize) {
    end_handle(handle);
    Handle* h = new_handle();
    if (h == nullptr) return SRC_MMRY;
    int fd = srcsockset(&h->sock, &h->dest, host, kRecvSize, sndsize);
    if (fd < 0) {
        std::free(h);
        return fd;
    }
    *handle = h;
    return 0;
}

// A continuation needs the open handle of the request it continues.
int continue_handle(void** handle) {
    Handle* h = static_cast<Handle*>(*handle);
    if (h == nullptr || !h->sock.open) {
        end_handle(handle);
        return SRC_NOCONTINUE;
    }
    return 0;
}

std::string name_or_pid(const char* name, pid_t pid) {
    if (name != nullptr && *name != '\0') return name;
    return std::to_string(pid);
}

}  // namespace

extern "C" {

int srcsrqt_r(const char* host, const char* name, pid_t pid, short reqlen, const void* req,
              short* replen, void* reply, int startfirst, int* cont, void** handle) {
    if (cont == nullptr || handle == nullptr || replen == nullptr || reply == nullptr)
        return SRC_NOCONTINUE;
    int size = *replen;
    if (*cont == SRC_NEWREQUEST) {
        if (reqlen < 0 || reqlen > SRCREQMAX) return SRC_REQ_LEN;
        struct sndreq pkt {};
        pkt.demn.action = (int16_t)(startfirst ? SRCSTARTREQ : SRCREQUEST);
        if (reqlen == (short)sizeof(struct subxreq)) pkt.demn.action |= SRCEXTREQ;
        pkt.demn.dversion = SRCVERSION;
        pkt.demn.pid = pid;
        srcint::copy_field(pkt.demn.subsysname, sizeof pkt.demn.subsysname, name);
        pkt.reqlen = reqlen;
        if (reqlen > 0 && req != nullptr) std::memcpy(pkt.req, req, (size_t)reqlen);
        pkt.replen = (int16_t)size;
        int sendlen = reqlen + (int)offsetof(struct sndreq, req);
        int rc = open_handle(handle, host, sendlen);
        if (rc != 0) return rc;
        if (int rc = send_req(static_cast<Handle*>(*handle), &pkt, sendlen); rc < 0) {
            end_handle(handle);
            return rc;
        }
    } else if (continue_handle(handle) != 0) {
        return SRC_NOCONTINUE;
    }
    Handle* h = static_cast<Handle*>(*handle);
    int n;
    for (;;) {
        std::memset(reply, 0, (size_t)size);
        n = recv_reply(h->sock.sock_id, h->dest, reply, size);
        if (n < 0) {
            end_handle(handle);
            return n;
        }
        if (n == 2) {
            // An error code from the controller itself.
            int16_t code = get16(reply, 0);
            *cont = SRC_END;
            if (size >= (int)sizeof(struct srchdr))
                put16(reply, offsetof(struct srchdr, cont), SRC_END);
            if (size >= (int)sizeof(struct srcrep)) {
                struct srcrep* r = static_cast<struct srcrep*>(reply);
                srcint::copy_field(r->svrreply.objname, sizeof r->svrreply.objname,
                                   name_or_pid(name, pid).c_str());
            }
            end_handle(handle);
            *replen = 2;
            return code;
        }
        if (n < (int)sizeof(struct srchdr)) {
            end_handle(handle);
            return SRC_SOCK;
        }
        *cont = get16(reply, offsetof(struct srchdr, cont));
        if (*cont != SRC_CONTINUED) break;
        const struct srcrep* r = static_cast<const struct srcrep*>(reply);
        if (n > (int)offsetof(struct srcrep, svrreply.rtnmsg)) {
            size_t avail = (size_t)n - offsetof(struct srcrep, svrreply.rtnmsg);
            std::printf(
                "%.*s\n",
                (int)strnlen(r->svrreply.rtnmsg, std::min(avail, sizeof r->svrreply.rtnmsg)),
                r->svrreply.rtnmsg);
            std::fflush(stdout);
        }
    }
    if (n >= (int)(offsetof(struct srcrep, svrreply.rtncode) + 2)) {
        int16_t rc = get16(reply, offsetof(struct srcrep, svrreply.rtncode));
        if (rc < 0) {
            end_handle(handle);
            *replen = (short)n;
            return rc;
        }
    }
    if (*cont == SRC_END || *cont == SRC_ENDREPLY) end_handle(handle);
    *replen = (short)n;
    return 0;
}

int srcsrqt(const char* host, const char* name, pid_t pid, short reqlen, const void* req,
            short* replen, void* reply, int startfirst, int* cont) {
    return srcsrqt_r(host, name, pid, reqlen, req, replen, reply, startfirst, cont, &g_srqt_handle);
}

int srcstat_r(const char* host, const char* name, pid_t pid, short* replen, void* reply, int* cont,
              void** handle) {
    if (cont == nullptr || handle == nullptr || replen == nullptr || reply == nullptr)
        return SRC_NOCONTINUE;
    int size = *replen;
    if (*cont == SRC_NEWREQUEST) {
        int rc = open_handle(handle, host, (int)sizeof(struct stopstatx));
        if (rc != 0) return rc;
        struct stopstatx pkt {};
        pkt.demn.action = SRCSTATUS;
        pkt.demn.dversion = SRCVERSION;
        pkt.demn.pid = pid;
        srcint::copy_field(pkt.demn.subsysname, sizeof pkt.demn.subsysname, name);
        pkt.parm1 = 0;
        pkt.parm2 = (int16_t)size;
        int len = (int)sizeof(struct stopstat);
        if (extended()) {
            pkt.demn.action |= SRCEXTREQ;
            fill_user(&pkt.extreq, SRCNAMESZ - 1);
            len = (int)sizeof(struct stopstatx);
        }
        if (int rc = send_req(static_cast<Handle*>(*handle), &pkt, len); rc < 0) {
            end_handle(handle);
            return rc;
        }
    } else if (continue_handle(handle) != 0) {
        return SRC_NOCONTINUE;
    }
    Handle* h = static_cast<Handle*>(*handle);
    std::memset(reply, 0, (size_t)size);
    int n = recv_reply(h->sock.sock_id, h->dest, reply, size);
    if (n < 0) {
        end_handle(handle);
        return n;
    }
    if (n == 2) {
        end_handle(handle);
        *cont = SRC_END;
        *replen = 2;
        return get16(reply, 0);
    }
    if (n < (int)sizeof(struct srchdr)) {
        end_handle(handle);
        return SRC_SOCK;
    }
    *cont = get16(reply, offsetof(struct srchdr, cont));
    if (*cont == SRC_END || *cont == SRC_ENDREPLY) end_handle(handle);
    *replen = (short)n;
    return 0;
}

int srcstat(const char* host, const char* name, pid_t pid, short* replen, void* reply, int* cont) {
    return srcstat_r(host, name, pid, replen, reply, cont, &g_stat_handle);
}

int srcstop_f(const char* host, const char* name, pid_t pid, short stoptype, short* replen,
              void* reply, int display, int* failed) {
    if (stoptype != SRC_STOP_NORMAL && stoptype != SRC_STOP_FORCED && stoptype != SRC_STOP_CANCEL)
        return SRC_PARMLEN;
    OneShot s;
    if (srcflag_R) s.sock.srcsec = 1;
    int fd = srcsockset(&s.sock, &s.dest, host, kRecvSize, (int)sizeof(struct stopstatx));
    if (fd < 0) return fd;
    struct stopstatx pkt {};
    pkt.demn.action = SRCSTOP;
    pkt.demn.dversion = SRCVERSION;
    pkt.demn.pid = pid;
    srcint::copy_field(pkt.demn.subsysname, sizeof pkt.demn.subsysname, name);
    pkt.parm1 = stoptype;
    int len = (int)sizeof(struct stopstat);
    if (extended()) {
        pkt.demn.action |= SRCEXTREQ;
        fill_user(&pkt.extreq, SRCNAMESZ - 1);
        len = (int)sizeof(struct stopstatx);
    }
    Handle tmp;
    tmp.sock = s.sock;
    tmp.dest = s.dest;
    if (int rc = send_req(&tmp, &pkt, len); rc < 0) return rc;
    int size = (replen != nullptr && reply != nullptr) ? *replen : 0;
    struct srcrep rep;
    std::memset(&rep, 0, sizeof rep);
    int n = recv_reply(fd, s.dest, &rep, sizeof rep);
    if (n < 0) return n;
    if (n < 2) return SRC_SOCK;
    int16_t count = get16(&rep, 0);
    if (size > 0) {
        std::memcpy(reply, &rep, (size_t)std::min(size, n));
        *replen = (short)n;
    }
    if (count < 0) return count;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        std::memset(&rep, 0, sizeof rep);
        n = recv_reply(fd, s.dest, &rep, sizeof rep);
        if (n < 0) {
            result = n;
            break;
        }
        if (size > 0) {
            std::memcpy(reply, &rep, (size_t)std::min(size, n));
            *replen = (short)n;
        }
        if (n == 2)
            result = get16(&rep, 0);
        else if (rep.svrreply.rtncode < 0)
            result = rep.svrreply.rtncode;
        else
            result = SRC_STOPREQUESTED;
        if (display == 1) {
            rep.svrreply.objname[sizeof rep.svrreply.objname - 1] = '\0';
            rep.svrreply.rtnmsg[sizeof rep.svrreply.rtnmsg - 1] = '\0';
            srcerr(GEN_MSG_KIND, result, 1, rep.svrreply.objname, nullptr, nullptr,
                   rep.svrreply.rtnmsg);
            if (failed != nullptr && result != SRC_STOPREQUESTED && result != SRC_INOPERATIVE)
                ++*failed;
            result = 0;
        }
    }
    return result;
}

int srcstop(const char* host, const char* name, pid_t pid, short stoptype, short* replen,
            void* reply, int display) {
    return srcstop_f(host, name, pid, stoptype, replen, reply, display, nullptr);
}

int srcstrt_f(const char* host, const char* name, const char* env, const char* args,
              unsigned int restart, int display, int* failed) {
    size_t envlen = env ? std::strlen(env) : 0, parmlen = args ? std::strlen(args) : 0;
    if (envlen + parmlen > SRCPARMMAX - 1) return parmlen > 2401 ? SRC_ARG_LEN : SRC_ENV_LEN;
    OneShot s;
    if (srcflag_R) s.sock.srcsec = 1;
    int fd = srcsockset(&s.sock, &s.dest, host, kRecvSize, (int)sizeof(struct startx));
    if (fd < 0) return fd;
    struct startx pkt {};
    pkt.demn.action = SRCSTART;
    pkt.demn.dversion = SRCVERSION;
    srcint::copy_field(pkt.demn.subsysname, sizeof pkt.demn.subsysname, name);
    pkt.envlen = (int16_t)envlen;
    pkt.parmlen = (int16_t)parmlen;
    pkt.rstrt = (int16_t)restart;
    int len;
    char* parm;
    if (extended()) {
        pkt.demn.action |= SRCEXTREQ;
        fill_user(&pkt.extreq, SRCNAMESZ - 1);
        parm = pkt.parm;
        len = (int)offsetof(struct startx, parm);
    } else {
        // The plain start packet has the text right after the three int16s.
        parm = reinterpret_cast<char*>(&pkt) + offsetof(struct start, parm);
        len = (int)offsetof(struct start, parm);
    }
    if (parmlen) std::memcpy(parm, args, parmlen);
    if (envlen) std::memcpy(parm + parmlen, env, envlen);
    len += (int)(parmlen + envlen);
    Handle tmp;
    tmp.sock = s.sock;
    tmp.dest = s.dest;
    if (int rc = send_req(&tmp, &pkt, len); rc < 0) return rc;
    char cnt[SRCPKTMAX];
    int n = recv_reply(fd, s.dest, cnt, sizeof cnt);
    if (n < 0) return n;
    if (n < 2) return SRC_SOCK;
    int16_t count = get16(cnt, 0);
    if (count <= 0) return count;
    int last = 0, lost = 0;
    for (int i = 0; i < count; ++i) {
        struct strtreply rep;
        std::memset(&rep, 0, sizeof rep);
        n = recv_reply(fd, s.dest, &rep, sizeof rep);
        if (n < 0) {
            last = lost = n;
            break;
        }
        rep.subsysname[sizeof rep.subsysname - 1] = '\0';
        last = rep.pid;
        if (display == 1) {
            if (rep.pid > 0) {
                std::string pidtext = std::to_string(rep.pid);
                srcerr(SRC_MSG_KIND, SRC_STARTED, 1, rep.subsysname, pidtext.c_str(), nullptr,
                       nullptr);
            } else {
                srcerr(GEN_MSG_KIND, rep.pid, 1, rep.subsysname, nullptr, nullptr, nullptr);
                if (failed != nullptr && rep.pid != SRC_ALREADYACTIVE) ++*failed;
            }
        }
    }
    if (display != 1) return last;
    return failed != nullptr ? lost : 0;
}

int srcstrt(const char* host, const char* name, const char* env, const char* args,
            unsigned int restart, int display) {
    return srcstrt_f(host, name, env, args, restart, display, nullptr);
}

int srcsbuf_r(const char* host, short object, const char* name, const char* subobj, pid_t pid,
              short stattype, int display, char** text, int* cont, void** handle) {
    if (text == nullptr || cont == nullptr || handle == nullptr) return SRC_NOCONTINUE;
    *text = nullptr;
    src_lib_req* lr;
    if (*cont == SRC_NEWREQUEST) {
        if (*handle != nullptr) {
            lr = static_cast<src_lib_req*>(*handle);
            end_handle(&lr->call_handle);
            std::free(lr->reqptr);
            std::free(lr);
            *handle = nullptr;
        }
        lr = static_cast<src_lib_req*>(std::calloc(1, sizeof(src_lib_req)));
        if (lr != nullptr) lr->reqptr = static_cast<char*>(std::malloc(SRCPKTMAX));
        if (lr == nullptr || lr->reqptr == nullptr) {
            std::free(lr);
            if (display == 1) srcerr(SRC_MSG_KIND, SRC_MMRY, 1, nullptr, nullptr, nullptr, nullptr);
            return SRC_MMRY;
        }
        *handle = lr;
    } else {
        lr = static_cast<src_lib_req*>(*handle);
        if (lr == nullptr) return SRC_NOCONTINUE;
    }
    auto release = [&] {
        end_handle(&lr->call_handle);
        std::free(lr->reqptr);
        std::free(lr);
        *handle = nullptr;
    };
    std::memset(lr->reqptr, 0, SRCPKTMAX);
    short replen = SRCPKTMAX;
    int rc;
    bool controller_status = object == SRC_SUBSYSTEM && stattype != SRC_LONGSTAT;
    if (controller_status) {
        rc = srcstat_r(host, name, pid, &replen, lr->reqptr, cont, &lr->call_handle);
    } else {
        struct subxreq req {};
        req.req.object = object;
        req.req.action = SRC_ACT_STATUS;
        req.req.parm1 = stattype;
        req.req.parm2 = SRCPKTMAX;
        srcint::copy_field(req.req.objname, sizeof req.req.objname,
                           object == SRC_SUBSYSTEM ? name : subobj);
        short reqlen = (short)sizeof(struct subreq);
        if (extended()) {
            req.req.action |= SRCEXTREQ;
            fill_user(&req.ext, SRCNAMESZ - 1);
            reqlen = (short)sizeof(struct subxreq);
        }
        rc = srcsrqt_r(host, name, pid, reqlen, &req, &replen, lr->reqptr, 0, cont,
                       &lr->call_handle);
    }
    if (rc < 0) {
        // Only a failure comes as a srcrep; a status packet's lines lie
        // where its fields would be and must not be cut.
        struct srcrep* rep = reinterpret_cast<struct srcrep*>(lr->reqptr);
        rep->svrreply.objname[sizeof rep->svrreply.objname - 1] = '\0';
        rep->svrreply.rtnmsg[sizeof rep->svrreply.rtnmsg - 1] = '\0';
        if (display == 1) {
            srcerr(GEN_MSG_KIND, rc, 1, rc == SRC_UHOST ? host : rep->svrreply.objname, nullptr,
                   nullptr, rep->svrreply.rtnmsg);
        } else if (!controller_status) {
            *text = strdup(rep->svrreply.rtnmsg);
        }
        release();
        *cont = SRC_END;
        return rc;
    }
    if (*cont == SRC_END || *cont == SRC_ENDREPLY) {
        // The final header carries no lines.
        int lines =
            replen > (short)sizeof(struct srchdr) ? (replen - (int)sizeof(struct srchdr)) / 100 : 0;
        if (lines == 0) {
            release();
            return 0;
        }
    }
    int lines =
        replen > (short)sizeof(struct srchdr) ? (replen - (int)sizeof(struct srchdr)) / 100 : 0;
    std::string out;
    const struct statrep* sr = reinterpret_cast<const struct statrep*>(lr->reqptr);
    for (int i = 0; i < lines && i < SRC_STATREP_MAXLINES; ++i) {
        const struct statcode& sc = sr->statcode[i];
        char objtext[65], objname[SRCNAMESZ], st[SRC_STATTXT_MAX];
        std::memcpy(objtext, sc.objtext, 64);
        objtext[64] = '\0';
        std::memcpy(objname, sc.objname, sizeof objname);
        objname[sizeof objname - 1] = '\0';
        out += objname;
        out += ' ';
        out += objtext;
        out += ' ';
        out += srcstattxt_r(sc.status, st);
        out += '\n';
    }
    if (*cont == SRC_END || *cont == SRC_ENDREPLY) release();
    *text = strdup(out.c_str());
    if (*text == nullptr) return SRC_MMRY;
    return (int)out.size();
}

int srcsbuf(const char* host, short object, const char* name, const char* subobj, pid_t pid,
            short stattype, int display, char** text, int* cont) {
    return srcsbuf_r(host, object, name, subobj, pid, stattype, display, text, cont,
                     &g_sbuf_handle);
}

struct srchdr* srcrrqs_r(const void* request, struct srchdr* dest) {
    if (request == nullptr || dest == nullptr) return nullptr;
    std::memcpy(dest, request, sizeof *dest);
    return dest;
}

struct srchdr* srcrrqs(const void* request) {
    return srcrrqs_r(request, &g_rrqs_hdr);
}

int srcsrpy(const struct srchdr* hdr, void* reply, int replen, unsigned short cont) {
    if (replen != 2 && (replen < (int)sizeof(struct srchdr) || replen > SRCPKTMAX))
        return SRC_BADRPYLEN;
    if (hdr == nullptr || reply == nullptr) return SRC_BADRPYLEN;
    struct src_socket rec {};
    struct sockaddr_un local {};
    int fd;
    if (hdr->retaddr.sun_family == AF_INET) {
        struct sockaddr_in in {};
        in.sin_family = AF_INET;
        std::memcpy(&local, &in, sizeof in);
        fd = src_setup_socket(&local, 2, 0, replen);
    } else {
        fd = SRC_SOCK;
        for (int tries = 0; tries < 100; ++tries) {
            srcafunixsockaddr(&local, 1);
            fd = src_setup_socket(&local, 2, 0, replen);
            if (fd != SRC_SOCK || errno != EADDRINUSE) break;
        }
    }
    if (fd < 0) return SRC_SOCK;
    rec.sock_id = fd;
    rec.open = 1;
    rec.sun = local;
    if (replen != 2) put16(reply, offsetof(struct srchdr, cont), (int16_t)cont);
    struct sockaddr_un to = hdr->retaddr;
    int tolen = to.sun_family == AF_INET ? (int)sizeof(struct sockaddr_in)
                                         : (int)strnlen(to.sun_path, sizeof to.sun_path) + 3;
    if (tolen > (int)sizeof to) tolen = (int)sizeof to;
    int rc = srcsendpkt(fd, reply, replen, 0, &to, tolen);
    src_close_socket(&rec);
    return rc < 0 ? rc : 0;
}

}  // extern "C"
