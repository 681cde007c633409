// Controller channel of the daemon set-up library: receives the controller's
// requests, calls the daemon's handlers and packs what they write into the
// controller's reply packets.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dae_int.h"
#include "subsysctl/srcctl.h"

namespace dae {
namespace {

// Text a handler writes goes through generic_puts, which folds it into lines in a Channel buffer;
// the channel's pack function then places the lines in a packet or, for errors, in a text kept for
// the final reply. src_init opens the chosen channel and allocates the buffers, so it must succeed
// before dae_SRC_req can serve anything. dae_SRC_req reads one request, stores its return address
// in g_hdr and dispatches on the action. The writing calls work between output_open and
// output_close and return -1 at other times. All of this state is global and unlocked, so one
// request is handled at a time.
constexpr int kReqOffset = (int)sizeof(long);  // queue messages carry a long type first
constexpr int kReqLenOther = 2000;
// Less the 4 bytes dae_SRC_req holds back, this leaves 156, exactly one request head, so a daemon
// without an other_req handler gets no trailing data.
constexpr int kReqLenPlain = 160;
constexpr int kReqHead = (int)sizeof(struct srcreq);  // 156
constexpr int kStatusLines = 80;

// Codes a daemon answers with.
constexpr int kNotSupported = -9129;
constexpr int kNotUnderstood = -9087;

int SRC_d = -1;
char* SRC_reqbuf = nullptr;
int SRC_reqbuf_len = 0;

char* printf_buf = nullptr;
constexpr int kPrintfBuf = 4096;

// Return address of the request being handled (null while idle).
struct srchdr g_hdr;
struct srchdr* SRC_srchdr = nullptr;
// Set for a status request alone, while SRC_srchdr is set for each handler run; xmit_status sends
// nothing while this is null.
struct srchdr* STATUS_srchdr = nullptr;

struct statrep_full {
    struct srchdr srchdr;
    struct statcode line[kStatusLines];
};
// The struct is sent as raw bytes, so its layout is the packet format; padding or a changed line
// count would break it and stops the build here.
static_assert(sizeof(statrep_full) == 8118);
statrep_full* STATUS_statrep = nullptr;
int STATUS_cur = 0;  // index of the line being filled
char* STATUS_short_statrep = nullptr;
constexpr int kShortStatLen = 318;

// Packet for information text. INFORM_reply_len counts the bytes used in rtnmsg, including the
// newline that ends each packed line.
struct srcrep* INFORM_srcrep = nullptr;
int INFORM_reply_len = 0;
constexpr int kInformMax = 137;

// Error lines gather here for the whole handler run and travel in the final reply. output_close
// hands out this buffer itself, so the text lasts until the next output_open empties it.
char* ERROR_msgs = nullptr;
int ERROR_msgs_len = 0;
constexpr int kErrorMax = 136;

// State of one output stream. buf holds the unfinished line and fill its length; margin is the
// column where ordinary text starts, capped by maxmargin, and width is the room after it. With pct
// set, a percent sign in ordinary text is doubled. pack takes a finished line without its newline,
// and flush sends what has been packed.
struct Channel {
    int maxmargin;
    int width;
    int margin;
    bool pct;
    void (*pack)(const char* line, int len);
    void (*flush)();
    char* buf;
    int size;
    int fill;
    bool open;
};

void pack_status(const char* line, int len);
void flush_status();
void pack_inform(const char* line, int len);
void flush_inform();
void pack_error(const char* line, int len);
void flush_error() {}

enum { kStatus = 0, kInform = 1, kError = 2 };
// Indexed by kStatus, kInform and kError, so the order must match that enum. A status line is at
// most 29 + 64 = 93 bytes, which is also the size output_init allocates for its buffer; a wider
// limit needs a larger buffer there.
Channel output_ctl[3] = {
    {29, 64, 0, true, pack_status, flush_status, nullptr, 93, 0, false},
    {0, 137, 0, false, pack_inform, flush_inform, nullptr, 137, 0, false},
    {0, 136, 0, true, pack_error, flush_error, nullptr, 136, 0, false},
};

// ---- status lines ----

struct statcode& cur_line() {
    return STATUS_statrep->line[STATUS_cur];
}

bool line_empty(const struct statcode& l) { return l.objname[0] == '\0' && l.objtext[0] == '\0'; }

void clear_line(struct statcode& l) { std::memset(&l, 0, sizeof l); }

// Sends the first n lines as one packet marked as continued; the reply that ends the request comes
// later from SRC_reply. The length covers the header and n lines, so stale lines further on are
// not sent.
void xmit_status(int n) {
    if (n <= 0 || STATUS_srchdr == nullptr) return;
    srcsrpy(STATUS_srchdr, STATUS_statrep,
            (int)sizeof(struct srchdr) + (int)sizeof(struct statcode) * n, SRC_STATCONTINUED);
}

// Finishes the current line and moves to an empty one, sending the packet when all 80 lines are
// used. Lines are cleared one at a time as they become current, so code that sets STATUS_cur must
// also clear the line it points to.
void change_cur_statcode() {
    struct statcode& l = cur_line();
    size_t tl = std::strlen(l.objtext);
    // A nameless text that starts with a newline consists of blank lines alone, since packed text
    // holds no newline of its own. One newline is dropped because the entry itself already counts
    // as a line: three blank lines are stored as three newlines and leave with two.
    if (l.objname[0] == '\0' && tl > 0 && l.objtext[0] == '\n' && l.objtext[tl - 1] == '\n')
        l.objtext[tl - 1] = '\0';
    if (STATUS_cur == kStatusLines - 1) {
        xmit_status(kStatusLines);
        STATUS_cur = 0;
    } else {
        ++STATUS_cur;
    }
    clear_line(cur_line());
}

// Splits a line at the margin into name and text. With margin 10, ten bytes go to objname,
// trailing blanks included, and the rest to objtext. An empty line takes no entry of its own but
// adds a newline to the current text, unless that text is full, in which case a new entry is
// started first.
void pack_status(const char* line, int len) {
    if (len == 0) {
        if (std::strlen(cur_line().objtext) >= SRCOBJTEXT - 1) change_cur_statcode();
        size_t tl = std::strlen(cur_line().objtext);
        cur_line().objtext[tl] = '\n';
        cur_line().objtext[tl + 1] = '\0';
        return;
    }
    if (!line_empty(cur_line())) change_cur_statcode();
    struct statcode& l = cur_line();
    int n = std::min({output_ctl[kStatus].margin, len, SRCNAMESZ - 1});
    std::memcpy(l.objname, line, (size_t)n);
    l.objname[n] = '\0';
    int t = std::min(len - n, SRCOBJTEXT - 1);
    std::memcpy(l.objtext, line + n, (size_t)t);
    l.objtext[t] = '\0';
}

// The null test matters because output_init allocates the packet only for daemons with a long
// status handler. A line in progress is closed first, so that STATUS_cur equals the number of
// finished lines to send.
void flush_status() {
    if (STATUS_statrep == nullptr) return;
    if (!line_empty(cur_line())) change_cur_statcode();
    xmit_status(STATUS_cur);
    STATUS_cur = 0;
    clear_line(cur_line());
}

// ---- information text ----

void xmit_inform() {
    if (INFORM_reply_len == 0 || SRC_srchdr == nullptr) return;
    char* msg = INFORM_srcrep->svrreply.rtnmsg;
    // The last packed newline becomes the terminator, so the length sent, 218 + INFORM_reply_len,
    // includes the ending zero just as 219 + strlen does in SRC_reply.
    msg[INFORM_reply_len - 1] = '\0';
    srcsrpy(SRC_srchdr, INFORM_srcrep, 218 + INFORM_reply_len, SRC_CONTINUED);
    std::memset(msg, 0, sizeof INFORM_srcrep->svrreply.rtnmsg);
    INFORM_reply_len = 0;
}

void pack_inform(const char* line, int len) {
    if (len > kInformMax) len = kInformMax;
    // The 1 is for the newline. With 100 bytes packed, a line of 36 makes 137 and still fits,
    // while a line of 37 sends the packet first and starts the next one.
    if (INFORM_reply_len > 0 && INFORM_reply_len + len + 1 > kInformMax) xmit_inform();
    char* msg = INFORM_srcrep->svrreply.rtnmsg;
    std::memcpy(msg + INFORM_reply_len, line, (size_t)len);
    INFORM_reply_len += len;
    msg[INFORM_reply_len++] = '\n';
    msg[INFORM_reply_len] = '\0';
}

void flush_inform() { xmit_inform(); }

// ---- error text ----

void pack_error(const char* line, int len) {
    if (ERROR_msgs_len > kErrorMax) return;
    len = std::min(len, kErrorMax - ERROR_msgs_len);
    std::memcpy(ERROR_msgs + ERROR_msgs_len, line, (size_t)len);
    ERROR_msgs_len += len;
    ERROR_msgs[ERROR_msgs_len++] = '\n';
    ERROR_msgs[ERROR_msgs_len] = '\0';
}

// ---- writing text ----

void pass_line(Channel& ch) {
    ch.pack(ch.buf, ch.fill);
    ch.fill = 0;
}

// Adds text to the channel's pending line, passing lines on at newlines and where the limit is
// reached. An unfinished line stays in buf for the next call unless flush is set. Returns the
// length of the input text, not of the folded output, or -1 on refusal; a multibyte error found
// midway returns -1 after earlier parts have been taken.
int generic_puts(const char* text, Channel& ch, bool margin_mode, int margin, bool flush) {
    if (!ch.open) return -1;
    int total = (int)std::strlen(text);
    if (margin_mode) {
        // Margin text ends up in objname, where percent signs are not doubled, so it may not
        // contain one.
        if (std::strchr(text, '%') != nullptr) return -1;
        // A negative margin keeps the current one. A real change first passes on the pending line,
        // because pack_status splits that line by ch.margin and must still see the old value.
        if (margin >= 0) {
            margin = std::min(margin, ch.maxmargin);
            if (margin != ch.margin) {
                if (ch.fill > 0) pass_line(ch);
                ch.margin = margin;
            }
        }
        // Without a margin there is no room for margin text, so newlines are all that is accepted.
        if (ch.margin == 0 && std::strspn(text, "\n") != (size_t)total) return -1;
    }
    // Margin text must stay left of the margin and ordinary text may run to margin + width. With
    // margin 10 on the status channel the limits are 10 and 74.
    int limit = margin_mode ? ch.margin : ch.margin + ch.width;
    bool pct = ch.pct && !margin_mode;
    int mbmax = (int)MB_CUR_MAX;
    const char* p = text;
    while (*p != '\0') {
        // one segment: up to the next newline, or just past a "%"
        const char* nl = std::strchr(p, '\n');
        int seglen = nl ? (int)(nl - p) : (int)std::strlen(p);
        if (pct) {
            const char* pc = static_cast<const char*>(std::memchr(p, '%', (size_t)seglen));
            if (pc != nullptr) seglen = (int)(pc - p) + 1;
        }
        // Pads to the margin so that ordinary text starts in the text column, whether or not
        // margin text came before it. A bare newline is not padded and so can still pass as an
        // empty line.
        if (seglen > 0 && !margin_mode)
            while (ch.fill < ch.margin) ch.buf[ch.fill++] = ' ';
        int avail = limit - ch.fill;
        if (avail < 0) avail = 0;
        // The segment was ended just past the percent sign so that the second one can be appended
        // here: "50%" has seglen 3 and needs 4 bytes. The pair is kept together; when there is
        // room for just one, both move to the next line.
        bool ends_pct = pct && seglen > 0 && p[seglen - 1] == '%';
        int need = seglen + (ends_pct ? 1 : 0);
        bool cut = false;
        int take = seglen;
        if (need > avail) {
            cut = true;
            if (ends_pct && seglen <= avail) {
                take = seglen - 1;  // the "%" starts the next line
            } else {
                // cut at the limit on a whole multibyte character
                take = 0;
                int m = std::min(mbmax, std::max(avail, 1));
                // Counts whole characters while they fit. With 5 bytes available and three-byte
                // characters, one is taken and the second, which would need 6, waits for the next
                // line. Bytes that are invalid in the current locale end the call with -1.
                while (take < avail) {
                    int l = mblen(p + take, (size_t)std::min(m, seglen - take));
                    if (l < 0 || l > m) return -1;
                    if (l == 0) l = 1;
                    if (take + l > avail) break;
                    take += l;
                }
            }
            ends_pct = false;
        }
        std::memcpy(ch.buf + ch.fill, p, (size_t)take);
        ch.fill += take;
        if (ends_pct) ch.buf[ch.fill++] = '%';
        p += take;
        // A line that exactly reaches the limit is not cut, so a newline right after it ends that
        // same line and no extra blank line appears.
        bool newline = !cut && *p == '\n';
        if (cut || newline) {
            pass_line(ch);
            if (newline) ++p;
        }
        if (cut && take == 0 && limit <= 0) return -1;  // nothing can ever fit
    }
    if (flush) {
        if (ch.fill > 0) pass_line(ch);
        ch.flush();
    }
    return total;
}

// Formats into the shared 4096-byte buffer, so output beyond 4095 bytes is dropped and the result
// counts just the kept part.
int generic_vprintf(Channel& ch, bool margin_mode, int margin, const char* format, va_list ap) {
    if (!ch.open || printf_buf == nullptr) return -1;
    int n = std::vsnprintf(printf_buf, kPrintfBuf, format, ap);
    if (n < 0) return -1;
    return generic_puts(printf_buf, ch, margin_mode, margin, false);
}

// ---- request handling ----

void output_open(bool status) {
    for (int i = kInform; i <= kError; ++i) {
        output_ctl[i].fill = 0;
        output_ctl[i].margin = 0;
        output_ctl[i].open = true;
    }
    INFORM_reply_len = 0;
    std::memset(INFORM_srcrep, 0, sizeof *INFORM_srcrep);
    ERROR_msgs_len = 0;
    ERROR_msgs[0] = '\0';
    SRC_srchdr = &g_hdr;
    if (status && STATUS_statrep != nullptr) {
        Channel& s = output_ctl[kStatus];
        s.fill = 0;
        s.margin = 0;
        s.open = true;
        STATUS_srchdr = &g_hdr;
        std::memset(STATUS_statrep, 0, sizeof *STATUS_statrep);
        STATUS_cur = 0;
    }
}

// Finishes the channels; returns the error text (empty when none).
const char* output_close() {
    for (int i = kStatus; i <= kError; ++i) {
        Channel& c = output_ctl[i];
        if (!c.open) continue;
        // A last line without a newline is still in buf and must be packed before the flush. The
        // return addresses are cleared after the loop, since the flush functions send nothing once
        // they are null.
        if (c.fill > 0) pass_line(c);
        c.flush();
        c.open = false;
    }
    SRC_srchdr = nullptr;
    STATUS_srchdr = nullptr;
    return ERROR_msgs != nullptr ? ERROR_msgs : "";
}

// Sends the single packet that ends a request. It goes to g_hdr, which dae_SRC_req must have
// filled, and not through SRC_srchdr, which is null again by this time. The length is 219 +
// strlen: 218 bytes before the message and 1 for its terminator.
void SRC_reply(int code, int objtype, const struct subreq& req, const char* msg) {
    struct srcrep rep;
    std::memset(&rep, 0, sizeof rep);
    rep.svrreply.rtncode = (int16_t)code;
    rep.svrreply.objtype = (int16_t)objtype;
    std::memcpy(rep.svrreply.objname, req.objname, sizeof rep.svrreply.objname);
    rep.svrreply.objname[SRCNAMESZ - 1] = '\0';
    std::snprintf(rep.svrreply.rtnmsg, sizeof rep.svrreply.rtnmsg, "%s", msg ? msg : "");
    srcsrpy(&g_hdr, &rep, 219 + (int)std::strlen(rep.svrreply.rtnmsg), SRC_END);
}

// Runs a handler with the channels open and then ends the request. Any error text makes the return
// code -1, so a handler reports failure simply by writing to the error channel. The channels are
// closed first so that continued packets precede the ending one.
void run_handler(const struct subreq& req, bool status, void (*call)(void*), void* arg) {
    output_open(status);
    call(arg);
    const char* err = output_close();
    SRC_reply(err[0] != '\0' ? -1 : 0, SRC_SUBSYSTEM, req, err);
}

void SRC_stop(const struct subreq& req) {
    if (req.parm1 != SRC_STOP_NORMAL && req.parm1 != SRC_STOP_FORCED) {
        SRC_reply(kNotUnderstood, SRC_SUBSYSTEM, req, "");
        return;
    }
    // The reply goes out before the handler runs, because the process may end there. The output
    // channels are not opened, so text written by a stop handler is refused with -1.
    SRC_reply(0, SRC_SUBSYSTEM, req, "");
    void (*h)(void) = req.parm1 == SRC_STOP_NORMAL ? prof.stop_normal : prof.stop_forced;
    if (h == nullptr) exit(0);
    h();
}

void SRC_status(const struct subreq& req) {
    if (req.parm1 == SRC_LONGSTAT && prof.long_status != nullptr)
        run_handler(
            req, true, [](void*) { prof.long_status(); }, nullptr);
    else
        SRC_reply(kNotSupported, SRC_SUBSYSTEM, req, "");
}

void SRC_trace(const struct subreq& req) {
    if (req.parm2 == SRC_TRACEON) {
        if (prof.trace_begin == nullptr) return SRC_reply(kNotSupported, SRC_SUBSYSTEM, req, "");
        int longtrace = req.parm1 == SRC_LONGTRACE ? 1 : 0;
        run_handler(
            req, false, [](void* a) { prof.trace_begin(*static_cast<int*>(a)); }, &longtrace);
    } else if (req.parm2 == SRC_TRACEOFF) {
        if (prof.trace_end == nullptr) return SRC_reply(kNotSupported, SRC_SUBSYSTEM, req, "");
        run_handler(
            req, false, [](void*) { prof.trace_end(); }, nullptr);
    } else {
        SRC_reply(kNotUnderstood, SRC_SUBSYSTEM, req, "");
    }
}

void SRC_refresh(const struct subreq& req) {
    if (prof.refresh == nullptr) return SRC_reply(kNotSupported, SRC_SUBSYSTEM, req, "");
    run_handler(
        req, false, [](void*) { prof.refresh(); }, nullptr);
}

// Passes actions from 256 up to the daemon. A non-zero result is answered as not supported and the
// error text is dropped, though information packets sent by then have already gone out. data is
// null and len 0 when nothing followed the request head.
void SRC_other(const struct subreq& req, char* data, int len) {
    if (prof.other_req == nullptr) return SRC_reply(kNotSupported, SRC_SUBSYSTEM, req, "");
    output_open(false);
    int rc = prof.other_req(req.action, req.parm1, req.parm2, data, len);
    const char* err = output_close();
    if (rc != 0)
        SRC_reply(kNotSupported, SRC_SUBSYSTEM, req, "");
    else
        SRC_reply(err[0] != '\0' ? -1 : 0, SRC_SUBSYSTEM, req, err);
}

// ---- opening the channel ----

int fail_errno(const char* call) {
    detail_errno(call, errno, __LINE__);
    return 11;
}

int fail_tag(const char* tag) {
    detail_error(tag, __LINE__);
    return 11;
}

int SRC_init_reqbuf() {
    SRC_reqbuf_len = prof.other_req != nullptr ? kReqLenOther : kReqLenPlain;
    // The extra long is the message type that msgrcv puts first, and the extra byte is for the
    // zero dae_SRC_req writes after the data.
    SRC_reqbuf = static_cast<char*>(std::calloc(1, (size_t)SRC_reqbuf_len + sizeof(long) + 1));
    return SRC_reqbuf == nullptr ? fail_errno("malloc") : 0;
}

int set_cancel() {
    struct sigaction sa {};
    sa.sa_handler = prof.stop_cancel ? prof.stop_cancel : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = prof.restart ? SA_RESTART : 0;
    return sigaction(SIGTERM, &sa, nullptr) == 0 ? 0 : fail_errno("sigaction");
}

void exit_handler(int) { _exit(0); }

// Installs the stop signals for the signal channel. Signal 0 means that kind of stop is not used
// and may not come with a handler; a signal without a handler gets exit_handler. Both stop signals
// are in the mask, so neither interrupts the handler of the other.
int SRC_init_sig() {
    int ns = prof.stop_sig_normal, fs = prof.stop_sig_forced;
    if (ns > 30 || fs > 30 || ns < 0 || fs < 0) return fail_tag(DAE_EM_SRC_SIG);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    if (ns > 0) sigaddset(&sa.sa_mask, ns);
    if (fs > 0) sigaddset(&sa.sa_mask, fs);
    sa.sa_flags = prof.restart ? SA_RESTART : 0;
    auto one = [&](int sig, sighandler h) -> int {
        if (sig == 0) return h != nullptr ? fail_tag(DAE_EM_SRC_SIG) : 0;
        // SIGTERM is installed at the end with the cancel handler, which would replace anything
        // set here, so it is accepted as a stop signal only when both handlers are the same.
        if (sig == SIGTERM) return h != prof.stop_cancel ? fail_tag(DAE_EM_SRC_SIG) : 0;
        sa.sa_handler = h ? h : exit_handler;
        return sigaction(sig, &sa, nullptr) == 0 ? 0 : fail_errno("sigaction");
    };
    if (ns != 0 && ns == fs && prof.sig_stop_normal != prof.sig_stop_forced)
        return fail_tag(DAE_EM_SRC_SIG);
    int rc = one(ns, prof.sig_stop_normal);
    if (rc == 0) rc = one(fs, prof.sig_stop_forced);
    if (rc != 0) return rc;
    sa.sa_handler = prof.stop_cancel ? prof.stop_cancel : SIG_DFL;
    return sigaction(SIGTERM, &sa, nullptr) == 0 ? 0 : fail_errno("sigaction");
}

int SRC_init_msq() {
    // Either effective user 0 or effective group 0 is enough; the call is refused when both are
    // non-zero.
    if (geteuid() != 0 && getegid() != 0) return fail_tag(DAE_EM_SRC_MSQ_PERM);
    int rc = SRC_init_reqbuf();
    if (rc != 0) return rc;
    // There is no IPC_CREAT, so the queue must already exist.
    int id = msgget(prof.msq_key, 0660);
    if (id < 0) return fail_errno("msgget");
    SRC_d = id;
    return set_cancel();
}

// Kind 0 changes the file status flags and kind 1 the descriptor flags. The present flags are read
// first and combined with the new bits, so those already set stay set.
int set_file_flags(int fd, int kind, int bits) {
    int getc = kind == 0 ? F_GETFL : kind == 1 ? F_GETFD : -1;
    if (getc < 0) return fail_tag(DAE_EM_FLAGSET);
    int f = fcntl(fd, getc);
    if (f < 0) return fail_errno("fcntl");
    if (fcntl(fd, kind == 0 ? F_SETFL : F_SETFD, f | bits) < 0) return fail_errno("fcntl");
    return 0;
}

int SRC_init_sock() {
    if (geteuid() != 0 && getegid() != 0) return fail_tag(DAE_EM_SRC_SOCK_PERM);
    int rc = SRC_init_reqbuf();
    if (rc != 0) return rc;
    char addr[110];
    socklen_t alen = sizeof addr;
    // Standard input must be the controller's socket; the address is not used, the call just fails
    // when descriptor 0 is no socket.
    if (getsockname(0, reinterpret_cast<struct sockaddr*>(addr), &alen) != 0)
        return fail_errno("getsockname");
    int want = prof.sock_fd;
    if (want >= 0 && want <= 2) return fail_tag(DAE_EM_SRC_SOCK_FD);
    // F_DUPFD returns the lowest free descriptor from the given number up. If 5 was asked for but
    // is in use, 6 or higher comes back, which the test below turns into an error. Starting at 3
    // keeps clear of the standard descriptors.
    int fd = fcntl(0, F_DUPFD, want < 0 ? 3 : want);
    if (fd < 0) return fail_errno("fcntl");
    if (want >= 0 && fd != want) {
        close(fd);
        return fail_tag(DAE_EM_SRC_SOCK_DUP);
    }
    if (close(0) != 0) return fail_errno("close");
    if (!prof.sock_block && (rc = set_file_flags(fd, 0, O_NONBLOCK)) != 0) return rc;
    if ((rc = set_file_flags(fd, 1, FD_CLOEXEC)) != 0) return rc;
    SRC_d = fd;
    return set_cancel();
}

int output_init() {
    printf_buf = static_cast<char*>(std::malloc(kPrintfBuf));
    output_ctl[kInform].buf = static_cast<char*>(std::malloc(137));
    output_ctl[kError].buf = static_cast<char*>(std::malloc(136));
    INFORM_srcrep = static_cast<struct srcrep*>(std::calloc(1, sizeof(struct srcrep)));
    ERROR_msgs = static_cast<char*>(std::calloc(1, 138));
    if (!printf_buf || !output_ctl[kInform].buf || !output_ctl[kError].buf || !INFORM_srcrep ||
        !ERROR_msgs)
        return fail_errno("malloc");
    // Status buffers exist just for daemons with a long status handler. The short status buffer
    // may already have been made by dae_subsysname, so it is kept.
    if (prof.long_status != nullptr) {
        output_ctl[kStatus].buf = static_cast<char*>(std::malloc(93));
        STATUS_statrep = static_cast<statrep_full*>(std::calloc(1, sizeof(statrep_full)));
        if (STATUS_short_statrep == nullptr)
            STATUS_short_statrep = static_cast<char*>(std::calloc(1, kShortStatLen));
        if (!output_ctl[kStatus].buf || !STATUS_statrep || !STATUS_short_statrep)
            return fail_errno("malloc");
    }
    return 0;
}

// Asks the controller for this process's short status and gives take one line at a time, with an
// index that runs on across packets. replen is set again for each call because srcstat overwrites
// it with the received length. A failure after some lines still returns 0; one before any line
// returns -1.
int ask_short_status(void (*take)(const struct statcode&, int index)) {
    int cont = SRC_NEWREQUEST;
    int index = 0;
    for (;;) {
        short replen = kShortStatLen;
        if (srcstat("", "", getpid(), &replen, STATUS_short_statrep, &cont) != 0)
            return index == 0 ? -1 : 0;
        int n = (replen - (int)sizeof(struct srchdr)) / (int)sizeof(struct statcode);
        const struct statcode* lines =
            reinterpret_cast<const struct statcode*>(STATUS_short_statrep + sizeof(struct srchdr));
        for (int i = 0; i < n; ++i) {
            struct statcode l;
            std::memcpy(&l, &lines[i], sizeof l);
            take(l, index++);
        }
        if (cont == SRC_END || cont == SRC_ENDREPLY) return 0;
    }
}

}  // namespace

int src_init() {
    SRC_d = -1;
    int rc;
    switch (prof.src_comm) {
        case kCommSig:
            rc = SRC_init_sig();
            break;
        case kCommMsq:
            rc = SRC_init_msq();
            break;
        case kCommSock:
            rc = SRC_init_sock();
            break;
        default:
            rc = fail_tag(DAE_EM_SRC_COMM);
            break;
    }
    // Written on failure too, and -1 for the signal channel, which has no descriptor.
    if (prof.src_fd_out != nullptr) *prof.src_fd_out = SRC_d;
    if (rc == 0 && prof.src_comm != kCommSig) rc = output_init();
    return rc;
}

}  // namespace dae

using namespace dae;

extern "C" {

// Reads and answers one request, leaving errno as it was. It returns quietly when the process is
// not the daemon, when there is no request buffer, as with the signal channel, or when fewer than
// 156 bytes arrive, since no complete return address and request can be taken from those.
void dae_SRC_req(void) {
    int saved = errno;
    detail_detach();
    if (!dae_process_is_the_daemon() || SRC_reqbuf == nullptr) {
        errno = saved;
        return;
    }
    char* req = SRC_reqbuf + kReqOffset;
    // Keeping 4 bytes back gives 2000 - 4 = 1996 with an other_req handler, so up to 1996 - 156 =
    // 1840 bytes of data can follow the head.
    int cap = SRC_reqbuf_len - 4;
    ssize_t got = 0;
    if (prof.src_comm == kCommSock) {
        char from[110];
        socklen_t flen = sizeof from;
        got = recvfrom(SRC_d, req, (size_t)cap, 0, reinterpret_cast<struct sockaddr*>(from), &flen);
    } else if (prof.src_comm == kCommMsq) {
        // The size counts the bytes after the type, which land at req. IPC_NOWAIT returns at once
        // on an empty queue, and MSG_NOERROR cuts an overlong message instead of leaving it
        // queued.
        got = msgrcv(SRC_d, SRC_reqbuf, (size_t)cap, prof.msq_type, IPC_NOWAIT | MSG_NOERROR);
    }
    if (got < kReqHead) {
        errno = saved;
        return;
    }
    // Must come before the dispatch, since replies are addressed through g_hdr.
    srcrrqs_r(req, &g_hdr);
    struct subreq sr;
    std::memcpy(&sr, req + sizeof(struct srchdr), sizeof sr);
    char* data = nullptr;
    int dlen = 0;
    if (got > kReqHead) {
        data = req + kReqHead;
        dlen = (int)got - kReqHead;
        data[dlen] = '\0';
    }
    int16_t action = sr.action;
    if (sr.object != SRC_SUBSYSTEM) {
        SRC_reply(kNotSupported, sr.object, sr, "");
    } else if (action == 0) {
        SRC_reply(kNotSupported, sr.object, sr, "");
    } else if (action == SRC_ACT_STOP) {
        SRC_stop(sr);
    } else if (action == SRC_ACT_STATUS) {
        SRC_status(sr);
    } else if (action == SRC_ACT_TRACE) {
        SRC_trace(sr);
    } else if (action == SRC_ACT_REFRESH) {
        SRC_refresh(sr);
    } else if (action >= 256) {
        SRC_other(sr, data, dlen);
    } else {
        SRC_reply(kNotUnderstood, sr.object, sr, "");
    }
    errno = saved;
}

namespace {
// Refuses text outside a handler run and keeps errno unchanged for the caller. Nothing is flushed
// here, so text may wait in the channel until a newline, a flush call or output_close.
int guarded_v(int ch, bool mm, int margin, const char* fmt, va_list ap) {
    int saved = errno;
    int r = SRC_srchdr ? generic_vprintf(output_ctl[ch], mm, margin, fmt, ap) : -1;
    errno = saved;
    return r;
}
int guarded_puts(int ch, bool mm, int margin, const char* text) {
    int saved = errno;
    int r = (SRC_srchdr && text) ? generic_puts(text, output_ctl[ch], mm, margin, false) : -1;
    errno = saved;
    return r;
}
}  // namespace

int dae_status_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = guarded_v(kStatus, false, -1, format, ap);
    va_end(ap);
    return r;
}
int dae_status_vprintf(const char* format, va_list ap) {
    return guarded_v(kStatus, false, -1, format, ap);
}
int dae_status_puts(char* text) { return guarded_puts(kStatus, false, -1, text); }
int dae_margin_printf(int margin, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = guarded_v(kStatus, true, margin, format, ap);
    va_end(ap);
    return r;
}
int dae_margin_vprintf(int margin, const char* format, va_list ap) {
    return guarded_v(kStatus, true, margin, format, ap);
}
int dae_margin_puts(int margin, char* text) { return guarded_puts(kStatus, true, margin, text); }
int dae_inform_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = guarded_v(kInform, false, -1, format, ap);
    va_end(ap);
    return r;
}
int dae_inform_vprintf(const char* format, va_list ap) {
    return guarded_v(kInform, false, -1, format, ap);
}
int dae_inform_puts(char* text) { return guarded_puts(kInform, false, -1, text); }
int dae_error_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = guarded_v(kError, false, -1, format, ap);
    va_end(ap);
    return r;
}
int dae_error_vprintf(const char* format, va_list ap) {
    return guarded_v(kError, false, -1, format, ap);
}
int dae_error_puts(char* text) { return guarded_puts(kError, false, -1, text); }

int dae_status_flush(void) {
    if (STATUS_srchdr == nullptr || !output_ctl[kStatus].open) return -1;
    int saved = errno;
    // Empty text with flush set adds nothing; it passes on the pending line, even without a
    // newline, and sends the packet.
    generic_puts("", output_ctl[kStatus], false, -1, true);
    errno = saved;
    return 0;
}

int dae_inform_flush(void) {
    if (SRC_srchdr == nullptr || !output_ctl[kInform].open) return -1;
    int saved = errno;
    generic_puts("", output_ctl[kInform], false, -1, true);
    errno = saved;
    return 0;
}

int dae_status_short(void) {
    if (STATUS_srchdr == nullptr || STATUS_short_statrep == nullptr) return -1;
    int saved = errno;
    // Closes an entry in progress so that the copied line does not overwrite it.
    if (!line_empty(cur_line())) change_cur_statcode();
    ask_short_status([](const struct statcode& l, int) {
        cur_line() = l;
        change_cur_statcode();
    });
    errno = saved;
    return 0;
}

// Returns the subsystem name in a newly allocated buffer that the caller owns, or null when no
// second status line arrives.
char* dae_subsysname(void) {
    if (!dae_process_is_the_daemon()) return nullptr;
    if (STATUS_short_statrep == nullptr)
        STATUS_short_statrep = static_cast<char*>(std::calloc(1, kShortStatLen));
    if (STATUS_short_statrep == nullptr) return nullptr;
    int saved = errno;
    // Static because the callback is a plain function pointer and cannot capture a local;
    // concurrent calls would share it.
    static char* found;
    found = nullptr;
    ask_short_status([](const struct statcode& l, int index) {
        // Indexes start at 0, so this picks the second line.
        if (index != 1 || found != nullptr) return;
        found = static_cast<char*>(std::calloc(1, SRCNAMESZ));
        if (found == nullptr) return;
        char name[SRCNAMESZ];
        std::memcpy(name, l.objname, sizeof name);
        name[SRCNAMESZ - 1] = '\0';
        // Skips leading blanks and stops at the next one, with 29 characters and the terminator
        // filling the 30-byte buffer. A blank name gives an empty string, not null.
        if (std::sscanf(name, " %29s", found) != 1) found[0] = '\0';
    });
    errno = saved;
    return found;
}

}  // extern "C"
