// Length-prefixed messages on the hub's non-blocking stream sockets: the
// reader that assembles one message from as many reads as it takes, the
// writer that drains a queue of multi-buffer messages with gathered writes,
// the listening UNIX-domain server and the removal of a descriptor from the
// loop.
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mcd_parts.h"
#include "wireconv/qv_pmsg.h"

namespace {

// Moves whole messages over non-blocking descriptors. read_stream_soc asks stream_read for the
// header, then for the rest that the header's first word announces; its progress lives in the
// caller's buffer, allocated and received, so a later call resumes in mid-message. After a result
// of 1 the caller resets that state with stream_message_done. write_stream_soc resumes from each
// message's written count and takes finished messages off the queue.
constexpr uint32_t kFirstBuffer = 512;
constexpr uint32_t kAheadRoom = 4096;
constexpr int kMaxPieces = 1024;
uint32_t g_max_msg = 64u << 20;

// A stream whose header gives an impossible length is closed here, before
// anything is allocated for it; a client's message longer than its session
// may send now is a protocol fault of that client.
int bad_length(int fd, uint32_t length, uint32_t header_len, uint32_t limit, lccb* session) {
    MCD_TRACE(session != nullptr ? TRC_CCI : TRC_RMCTRL, 1,
              "soc: fd %d closed: message length %u (header %u, limit %u)\n", fd, length,
              header_len, limit);
    // A length below the header size ends the stream too, but leaves no fault on the session. The
    // descriptor is still open at this point; the -1 goes up through read_stream_soc to its
    // caller.
    if (session != nullptr && length > limit) session->fault = kFaultTooLong;
    return -1;
}

void trace_message_read(const uint8_t* buf, uint32_t len, const lccb* session, uint32_t trace1) {
    if (!MCD_TRC_ON(TRC_MSGS, 1)) return;
    // A one-entry vector over the caller's buffer (not freed with it).
    xcb x{};
    x.eye = kXcbEye;
    x.kind = session != nullptr ? XCB_CLIENT_CMD : XCB_RM_RSP;
    x.total_len = len;
    x.used = 1;
    x.allocated = 1;
    x.e[0] = {0, const_cast<uint8_t*>(buf), len};
    dump_msg(&x, session != nullptr ? static_cast<uint32_t>(session->client_pid) : trace1);
}

// The copy needs no alignment of the buffer and swaps no bytes: the word is taken in host order.
uint32_t first_word(const uint8_t* buf) {
    uint32_t v;
    std::memcpy(&v, buf, 4);
    return v;
}

}  // namespace

// A limit under 64 becomes 64, so 0 does not mean unlimited.
void set_max_stream_msg(uint32_t bytes) { g_max_msg = bytes < 64 ? 64 : bytes; }
uint32_t max_stream_msg() { return g_max_msg; }

// Drops bytes read ahead that nobody has taken yet, so it does not belong between two messages of
// a live stream. `room` stays, and the next stream_read allocates that size again.
void free_stream_ahead(StreamAhead* a) {
    monitord_free(a->buf);
    a->buf = nullptr;
    a->at = a->end = 0;
    a->drained = false;
}

// Gives a positive count, 0 when nothing is there for now, or -1 at the end of the stream or on a
// hard error. Bytes read ahead are served first, which keeps the stream in order; such a call
// makes no system call and may return fewer bytes than wanted.
ssize_t stream_read(int fd, StreamAhead* a, uint8_t* dst, uint32_t want, uint32_t trace1,
                    uint32_t trace2) {
    if (a != nullptr && a->end > a->at) {
        const uint32_t n = std::min(want, a->end - a->at);
        std::memcpy(dst, a->buf + a->at, n);
        a->at += n;
        if (a->at == a->end) a->at = a->end = 0;
        return n;
    }
    // An earlier read emptied the socket. This function sets the mark but does not clear it, so it
    // must be cleared elsewhere before newly arrived data can be read.
    if (a != nullptr && a->drained) return 0;
    struct iovec v[2] = {{dst, want}, {nullptr, 0}};
    int pieces = 1;
    if (a != nullptr) {
        if (a->buf == nullptr) {
            if (a->room == 0) a->room = kAheadRoom;
            a->buf = static_cast<uint8_t*>(monitord_malloc(a->room));
        }
        // The second piece catches what lies beyond `want`. With want 16 and 100 bytes waiting, 16
        // land in dst and 84 here, which gives at 0 and end 84.
        v[1] = {a->buf, a->room};
        pieces = 2;
    }
    ssize_t got = readv(fd, v, pieces);
    const int err = got < 0 ? errno : 0;
    if (MCD_TRC_ON(TRC_RMCTRL, 2) || MCD_TRC_ON(TRC_CCI, 2))
        tr_record_values_32_1(kTraceComponent, 331, 5, fd, static_cast<int>(got), err, trace1,
                              trace2);
    // readv reports the end of the stream as 0, but for the callers 0 means "nothing yet", so it
    // becomes -1.
    if (got == 0) return -1;
    if (got < 0) {
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return -1;
        if (a != nullptr) a->drained = true;
        return 0;
    }
    const size_t asked = v[0].iov_len + v[1].iov_len;
    // Fewer bytes than asked for means the socket is empty now; the mark saves a read that would
    // just bring EAGAIN.
    if (a != nullptr && static_cast<size_t>(got) < asked) a->drained = true;
    if (static_cast<size_t>(got) > want) {
        a->at = 0;
        a->end = static_cast<uint32_t>(got - want);
        return want;
    }
    return got;
}

int read_stream_soc(int fd, uint8_t** buffer, uint32_t* allocated, uint32_t* received,
                    uint32_t header_len, lccb* session, uint32_t trace1, uint32_t trace2,
                    StreamAhead* ahead, uint32_t limit) {
    // Ends with 1 for a whole message, 0 when the rest has yet to arrive, -1 when the stream is to
    // be given up. The header length must be at least 4, to hold the first word, and at most
    // kFirstBuffer, since the header is read before the buffer can grow.
    for (;;) {
        uint32_t want;
        if (*buffer == nullptr) {
            *buffer = static_cast<uint8_t*>(monitord_malloc(kFirstBuffer));
            *allocated = kFirstBuffer;
            *received = 0;
            want = header_len;
        } else if (*received < header_len) {
            want = header_len - *received;
        } else {
            // The first word counts the header as well: a 100-byte message with a 16-byte header
            // leaves 84 to read. Asking for no more than that keeps the next message out of this
            // buffer.
            want = first_word(*buffer) - *received;
        }
        const ssize_t got = stream_read(fd, ahead, *buffer + *received, want, trace1, trace2);
        if (got < 0) return -1;
        if (got == 0) return 0;
        *received += static_cast<uint32_t>(got);
        if (*received >= header_len) {
            // No read asks for more than the missing part of the header, so the count stops at
            // exactly header_len once per message and these checks run once, ahead of the body.
            if (*received == header_len && session != nullptr) {
                if ((session->flags & kLccbProtected) && dsec_verify_message(session, 0) != 0)
                    return -1;
                int convert = 0;
                if (qv_pmsg_cnv_required_1(*buffer, &convert) != 0) return -1;
                session->convert = convert;
            }
            uint32_t length = first_word(*buffer);
            const uint32_t most = session != nullptr ? session_message_limit(session)
                                  : limit != 0       ? std::min(limit, g_max_msg)
                                                     : g_max_msg;
            // Must precede the next pass: a length below what was received would make the unsigned
            // subtraction for `want` wrap around.
            if (length < header_len || length > most)
                return bad_length(fd, length, header_len, most, session);
            if (*received == length) {
                if (session != nullptr) {
                    // The header is converted before the second verification and the commands
                    // after it, so that verification meets the commands still in the form in which
                    // they arrived.
                    if (session->convert && qv_pmsg_convert_rmccp_hdr_1(*buffer, 0) != 0) return -1;
                    if ((session->flags & kLccbProtected) && dsec_verify_message(session, 1) != 0)
                        return -1;
                    if (session->convert && qv_pmsg_convert_rmccp_commands_1(*buffer) != 0)
                        return -1;
                }
                trace_message_read(*buffer, length, session, trace1);
                return 1;
            }
            if (length > *allocated) {
                // Rounded up to whole words, 513 to 516 for example. The caller's pointer and size
                // change only once the larger block exists.
                uint32_t size = (length + 3) / 4 * 4;
                auto* grown = static_cast<uint8_t*>(monitord_realloc_no_err_chk(*buffer, size));
                if (grown == nullptr) return -1;
                *buffer = grown;
                *allocated = size;
            }
        }
        // Without read-ahead a short read means the socket is empty; with
        // it, the next pass takes what was read ahead or knows it is.
        if (ahead == nullptr && static_cast<uint32_t>(got) < want) return 0;
    }
}

// A buffer of the first size is kept, so a stream of short messages does not allocate for each; a
// larger one is given back, so one long message does not tie up memory on an idle connection.
void stream_message_done(uint8_t** buffer, uint32_t* allocated, uint32_t* received) {
    *received = 0;
    if (*buffer != nullptr && *allocated == kFirstBuffer) return;
    monitord_free(*buffer);
    *buffer = nullptr;
    *allocated = 0;
}

namespace {

// A message written whole leaves the queue: freed, or kept for reuse.
void message_written(XcbQueue* queue, xcb* x) {
    MCD_ASSERT(x->written == x->total_len, x->written, x->total_len, "written != total");
    queue->first = x->next;
    if (queue->first == nullptr) queue->last = nullptr;
    x->next = nullptr;
    if (x->flags & kXcbReusable) {
        // A reusable message starts over: with the count at 0 and the trace mark off it can be
        // queued again and is sent and traced from its beginning.
        x->written = 0;
        x->flags &= static_cast<uint8_t>(~kXcbTraced);
        if (x->kind == XCB_CMDLIST && x->owner != nullptr)
            static_cast<ctb*>(x->owner)->flags &= ~kCtbCmdListWriting;
    } else {
        free_xcb(x);
    }
}

}  // namespace

// One gathered call takes the unwritten pieces of as many queued messages
// as fit in kMaxPieces, so that a stream header and the packets behind it
// (or several responses) cost one system call, not one each.
int write_stream_soc(int fd, XcbQueue* queue, uint32_t trace, uint64_t* written) {
    // Ends with 0 when the queue is empty, 1 when the rest must wait for the socket, -1 when the
    // connection is lost. `written`, if given, is added to, not set.
    while (queue->first != nullptr) {
        struct iovec iov[kMaxPieces];
        int pieces = 0;
        size_t batch = 0;
        for (xcb* x = queue->first; x != nullptr && pieces < kMaxPieces; x = x->next) {
            if (MCD_TRC_ON(TRC_MSGS, 1) && (x->flags & kXcbTraced) == 0) {
                dump_msg(x, trace);
                x->flags |= kXcbTraced;
            }
            uint32_t entry = x->first;
            uint32_t skip = x->written;
            if (skip == 0) {
                ++daemon_cntrs[CNT_MSGS_WRITTEN];
                if (x->used - x->first > kMaxPieces) ++daemon_cntrs[CNT_MAXD_WRITTEN];
            }
            // A resumed message starts with the unwritten tail of its entry.
            while (entry < x->used && skip >= x->e[entry].len) skip -= x->e[entry++].len;
            // With entries of 16, 100 and 50 bytes and 40 already written, the first entry is
            // skipped and the second starts at offset 24 with 76 bytes left.
            for (uint32_t i = entry; i < x->used && pieces < kMaxPieces; ++i) {
                const XcbEntry& e = x->e[i];
                size_t off = i == entry ? skip : 0;
                iov[pieces].iov_base = static_cast<uint8_t*>(e.buf) + off;
                iov[pieces].iov_len = e.len - off;
                batch += iov[pieces].iov_len;
                ++pieces;
            }
        }
        struct msghdr m {};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(pieces);
        // MSG_NOSIGNAL turns a vanished reader into EPIPE instead of a SIGPIPE for the whole
        // daemon.
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        int err = n < 0 ? errno : 0;
        ++daemon_cntrs[CNT_WRITEV];
        if (MCD_TRC_ON(TRC_RMCTRL, 2) || MCD_TRC_ON(TRC_CCI, 2))
            tr_record_values_32_1(kTraceComponent, 332, 5, fd, pieces, static_cast<int>(n), err,
                                  queue->first->kind);
        if (n < 0) {
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 1;
            // These errors cost just this connection; the messages stay in the queue for the
            // caller to deal with.
            switch (err) {
                case EPIPE:
                case ENETDOWN:
                case ENETUNREACH:
                case ENETRESET:
                case ECONNRESET:
                case ENOBUFS:
                case ETIMEDOUT:
                case EHOSTDOWN:
                case EHOSTUNREACH:
                    return -1;
                default:
                    MCD_SYSCALL_EXIT("writev", err);
            }
        }
        // Hand the bytes written to the messages in order; a message longer
        // than one call's pieces goes on with the next call.
        auto left = static_cast<uint64_t>(n);
        if (written != nullptr) *written += left;
        while (left > 0) {
            xcb* x = queue->first;
            // If 120 bytes went out and the first two messages had 100 and 50 left, the first
            // leaves the queue and the second records 20 more.
            uint64_t rest = x->total_len - x->written;
            if (left < rest) {
                x->written += static_cast<uint32_t>(left);
                break;
            }
            x->written = x->total_len;
            left -= rest;
            message_written(queue, x);
        }
        // The socket took less than it was offered, so another call now would gain nothing.
        if (static_cast<size_t>(n) < batch) return 1;
        // Messages of no bytes left are whole too.
        while (queue->first != nullptr && queue->first->written == queue->first->total_len &&
               queue->first->total_len == 0)
            message_written(queue, queue->first);
    }
    return 0;
}

void make_Unix_server(const char* path, SocCallback* func, mode_t mode) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) MCD_SYSCALL_EXIT("socket", errno);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    MCD_ASSERT(std::strlen(path) < sizeof a.sun_path, 0, 0, path);
    std::strcpy(a.sun_path, path);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        // A socket file outlives the process that bound it, so a leftover path is removed and the
        // bind tried once more.
        if (errno == EADDRINUSE) unlink(path);
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0)
            MCD_SYSCALL_EXIT("bind", errno);
    }
    // Sets the mode whatever the umask made of it, and does so before listen, while connections
    // are still refused.
    chmod(path, mode);
    int on = 1;
    ioctl(fd, FIONBIO, &on);
    if (listen(fd, 128) != 0) MCD_SYSCALL_EXIT("listen", errno);
    set_read_callback(fd, func, fd);
}

void free_read_select(int fd) {
    pause_read(fd, false);
    MCD_ASSERT(fd >= 0 && fd < kMaxDescriptors && FD_ISSET(fd, &read_select_mask),
               static_cast<uint32_t>(fd), 0, "not in the read mask");
    FD_CLR(fd, &read_select_mask);
    soc_call_tbl[fd] = {fd, null_func};
    wait_descriptor_freed(fd);
    if (fd == highest_fd) {
        // The entry was set to null_func above, so the search finds the next one in use: with 9
        // removed and 8 unused, 7 becomes the highest. If none is left, highest_fd keeps its
        // value.
        for (int d = fd - 1; d >= 0; --d) {
            if (soc_call_tbl[d].func != null_func) {
                highest_fd = d;
                break;
            }
        }
    }
}
