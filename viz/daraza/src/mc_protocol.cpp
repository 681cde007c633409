/*
 * Client protocol messages: writing command groups (with their signature
 * blocks on a signing session) and reading response groups.
 *
 * Nothing the peer sends sizes an allocation before it is checked: a group
 * is at most imc_max_msg_size() bytes, its unit count is bounded by its
 * header length, every offset sum is taken in 64 bits before any byte-order
 * conversion uses it, and the bytes between the offset table and the first
 * unit (which no signature covers) must be zero.
 */
#include <limits.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "imc_int.h"
#include "qv/clear_alloc.h"
#include "wireconv/qv_pmsg.h"

namespace {

// Upper bound in bytes for one group. It is atomic, so it may be read and set from different
// threads without a lock; a change takes effect at the next header check, not for a group already
// being read.
std::atomic<uint32_t> g_max_msg{IMC_DEFAULT_MAX_MSG};

/* Entries per readv/writev call: the system's limit and the 1024 the
 * protocol was laid out for, whichever is smaller. */
constexpr int kIovChunk = IOV_MAX < 1024 ? IOV_MAX : 1024;

// Copies the bytes because fields in a message buffer need not be aligned for their type. No byte
// order is changed, so the caller must hand in bytes already in host order.
uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Tells errors that mean the peer or the path to it is gone from errors that are reported as
// severe. ETIMEDOUT must stay in the list, since imc_writev turns an expired send limit into it.
bool connection_lost(int e) {
    switch (e) {
        case ECONNRESET:
        case EPIPE:
        case ENETDOWN:
        case ENETUNREACH:
        case ENETRESET:
        case ENOBUFS:
        case ETIMEDOUT:
        case EHOSTDOWN:
        case EHOSTUNREACH:
            return true;
        default:
            return false;
    }
}

/* Moves *iov past n transferred bytes. */
void advance(struct iovec*& iov, int& count, size_t n) {
    // Passes every entry that was filled completely. With entries of 32 and 100 bytes and n = 50,
    // the first is skipped, n becomes 18, and the second is left with its base moved by 18 and a
    // length of 82.
    while (count > 0 && n >= iov->iov_len) {
        n -= iov->iov_len;
        ++iov;
        --count;
    }
    if (count > 0 && n > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + n;
        iov->iov_len -= n;
    }
    // Leaves iov on an entry that still wants bytes, or count at 0. Without this a following readv
    // could be asked for nothing, return 0, and be taken for a closed connection.
    while (count > 0 && iov->iov_len == 0) {
        ++iov;
        --count;
    }
}

/* Zeroes bytes [off, off + len) of a unit, within its length. */
void zero_range(uint8_t* u, uint32_t ulen, uint32_t off, uint32_t len) {
    // An offset of all ones is skipped like one past the end. The end is summed in 64 bits and cut
    // to the unit: with ulen 100, off 90 and len 40, bytes 90 to 99 are cleared.
    if (off == 0xFFFFFFFFu || off >= ulen) return;
    const uint64_t end = uint64_t(off) + len > ulen ? ulen : uint64_t(off) + len;
    std::memset(u + off, 0, size_t(end - off));
}

// Looks at the low 24 bits of the code only, so the bits in the top byte do not change the answer.
// Units with these indexes carry an offset and a length word at 20 and 24, which the trace
// redaction uses.
bool is_action_code(uint32_t code) {
    const uint32_t index = code & 0xFFFFFF;
    return index == 33 || index == 34 || index == 51 || index == 52;
}

// All that a group being written holds. One cleanup routine serves both an early return and a
// cancelled thread, so whatever is acquired during the write must be reachable from here.
struct WriteCleanup {
    imc_sess_t* sess;
    imc_pmsg_cmdgrp_t* msg;
    void* sig[2];
    uint32_t sig_len[2];
    /* A group of a few commands (most hold one) writes from the room. */
    imc_room_t<struct iovec, 8> iov;
};

// Releases the signatures, the entry array and the command group. It is also run when signing
// failed halfway, so the signature slots start as null with length 0.
void write_cleanup(void* arg) {
    auto* c = static_cast<WriteCleanup*>(arg);
    for (int i = 0; i < 2; ++i) imc_sec_release_signature(c->sig[i], c->sig_len[i]);
    c->iov.release();
    imc_release_pmsg_cmdgrp(c->sess, c->msg);
}

/* A group read: its units' lengths and buffers.  Most groups hold one
 * unit (an answer): theirs live here rather than in blocks of their own. */
struct ReadCleanup {
    static constexpr uint32_t kFew = 4;
    imc_room_t<struct iovec, kFew> iov;
    uint32_t count;
    imc_room_t<uint32_t, kFew> lengths;
};

void read_cleanup(void* arg) {
    // Frees the unit buffers nobody has taken over. A null base marks an entry that was never
    // allocated or whose buffer now belongs to a response record. The base points past the record
    // room, so IMC_PRL_MSG_AT is taken off to get back to the start of the block.
    auto* c = static_cast<ReadCleanup*>(arg);
    if (c->iov.at)
        for (uint32_t i = 0; i < c->count; ++i)
            if (c->iov.at[i].iov_base)
                std::free(static_cast<uint8_t*>(c->iov.at[i].iov_base) - IMC_PRL_MSG_AT);
    c->iov.release();
    c->lengths.release();
}

/* The reader and writer threads run with cancellation disabled while they
 * move a message: a thread stopped in the middle of a group is woken by the
 * shutdown of the socket instead, so that no half-read or half-written group
 * and no lock is ever left behind.  The test is kept for callers that run
 * with cancellation enabled. */
void test_cancel() {
    // The second trace point is reached only if the thread was not cancelled in between, so 790
    // without a following 791 shows where a thread ended.
    if (imc_tl(IMC_TC_THREADCTRL, 1)) imc_trace_id(790);
    pthread_testcancel();
    if (imc_tl(IMC_TC_THREADCTRL, 1)) imc_trace_id(791);
}

// The line number comes from the caller, so the error names the check that failed and not this
// helper. Its result is what the callers return.
int severe(cu_error_t** slot, int line) {
    return imc_pkg_error(slot, __FILE__, "1.1", line, IMC_ESEVERE);
}

}  // namespace

// Values below 64 are raised to 64, so a limit of 0 cannot make every group, even a bare 32-byte
// header, fail the length check.
void imc_set_max_msg_size(uint32_t bytes) { g_max_msg = bytes < 64 ? 64 : bytes; }
uint32_t imc_max_msg_size() { return g_max_msg; }

/* ---- trace of whole units ----------------------------------------------------------- */

void imc_trace_redact_unit(const uint8_t* unit, uint32_t length, bool command, uint8_t* out) {
    // out must have room for length bytes. The offsets and lengths are always read from unit,
    // never from out: a range already zeroed in the copy could cover the words that locate the
    // next one.
    std::memcpy(out, unit, length);
    const uint32_t hdr = command ? IMC_CMD_HDR : IMC_RSP_HDR;
    // Too short to hold a code word at 4, so nothing can be located and the copy stays as it is.
    if (length < 8) return;
    const uint32_t code = imc_rd32(unit + 4);
    const uint32_t index = code & 0xFFFFFF;
    if (command) {
        if (index == 1 && length >= 48)
            zero_range(out, length, imc_rd32(unit + 40), imc_rd32(unit + 44));
        else if (index == 2 || index == 45)
            zero_range(out, length, 40, length);
        // Tested apart from the index cases above, with its own minimum of 28 bytes: the two words
        // read here end at byte 27.
        if (is_action_code(code) && length >= 28)
            zero_range(out, length, imc_rd32(unit + 20), imc_rd32(unit + 24));
    } else if (length >= hdr) {
        if (index == 1 || index == 2 || index == 45) {
            // The header length alone does not vouch for the words at 56 and 60, hence the
            // separate test for 64 bytes.
            if (length >= 64) zero_range(out, length, imc_rd32(unit + 56), imc_rd32(unit + 60));
        }
        if (is_action_code(code)) zero_range(out, length, imc_rd32(unit + 20), imc_rd32(unit + 24));
    }
}

void imc_trace_unit(uint32_t id, int fd, const uint8_t* unit, uint32_t length, bool command) {
    // Works on a copy because the unit itself still has to be sent or handed on unredacted. A
    // length of 0 asks for one byte, as malloc(0) may return null. If there is no memory the trace
    // entry is dropped and the I/O goes on.
    auto* copy = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    if (!copy) return;
    imc_trace_redact_unit(unit, length, command, copy);
    // The traced address is that of the real unit, while the traced bytes come from the redacted
    // copy.
    const void* addr = unit;
    imc_trace_data(id, 3, &fd, 4, &addr, int(sizeof addr), copy, int(length));
    std::free(copy);
}

/* ---- raw I/O ------------------------------------------------------------------------ */

int imc_writev(int fd, struct iovec* iov, int count, cu_error_t** slot) {
    // Writes every entry or fails. The entries are changed as bytes go out, so the caller cannot
    // use the array afterwards to find its buffers. A lost connection is returned as IMC_CONN_LOST
    // with *slot untouched; other failures fill *slot.
    while (count > 0 && iov->iov_len == 0) {
        ++iov;
        --count;
    }
    while (count > 0) {
        const int n = count < kIovChunk ? count : kIovChunk;
        struct msghdr mh {};
        mh.msg_iov = iov;
        mh.msg_iovlen = size_t(n);
        test_cancel();
        /* A peer gone away is a lost connection, never a SIGPIPE. */
        ssize_t w = sendmsg(fd, &mh, MSG_NOSIGNAL);
        // sendmsg works on sockets only; for any other kind of descriptor the same entries go
        // through writev.
        if (w < 0 && errno == ENOTSOCK) w = writev(fd, iov, n);
        if (w < 0) {
            // Saved at once, because the trace calls below may change errno.
            int e = errno;
            if (e == EINTR) {
                if (imc_tl(IMC_TC_COMMPATH, 8)) imc_trace_data(701, 1, &fd, 4);
                continue;
            }
            /* The path's send limit ran out: the daemon takes nothing. */
            if (e == EAGAIN || e == EWOULDBLOCK) e = ETIMEDOUT;
            if (connection_lost(e)) {
                if (imc_tl(IMC_TC_COMMPATH, 8)) imc_trace_data(702, 1, &fd, 4);
                return IMC_CONN_LOST;
            }
            if (imc_tl(IMC_TC_COMMPATH, 8)) imc_trace_data(703, 2, &fd, 4, &e, 4);
            return severe(slot, __LINE__);
        }
        if (imc_tl(IMC_TC_COMMPATH, 8)) {
            const int32_t c = int32_t(w);
            imc_trace_data(704, 2, &fd, 4, &c, 4);
        }
        // A short write is normal: the entries are moved past the w bytes taken and the loop sends
        // the rest.
        advance(iov, count, size_t(w));
    }
    return 0;
}

namespace {

/* One readv that moved bytes (*got), traced; interrupted calls are made
 * again. */
int read_some(int fd, struct iovec* iov, int count, size_t* got, cu_error_t** slot) {
    for (;;) {
        test_cancel();
        const ssize_t r = readv(fd, iov, count);
        // At least one entry asks for bytes, so 0 means the peer closed its end. That is a lost
        // connection, not an empty read.
        if (r == 0) {
            if (imc_tl(IMC_TC_COMMPATH, 8)) imc_trace_data(707, 1, &fd, 4);
            return IMC_CONN_LOST;
        }
        if (r < 0) {
            const int e = errno;
            if (e == EINTR) {
                if (imc_tl(IMC_TC_COMMPATH, 8)) imc_trace_data(706, 1, &fd, 4);
                continue;
            }
            if (connection_lost(e)) {
                if (imc_tl(IMC_TC_COMMPATH, 8)) imc_trace_data(707, 1, &fd, 4);
                return IMC_CONN_LOST;
            }
            if (imc_tl(IMC_TC_COMMPATH, 8)) imc_trace_data(708, 2, &fd, 4, &e, 4);
            return severe(slot, __LINE__);
        }
        if (imc_tl(IMC_TC_COMMPATH, 8)) {
            const int32_t c = int32_t(r);
            imc_trace_data(709, 2, &fd, 4, &c, 4);
        }
        *got = size_t(r);
        return 0;
    }
}

}  // namespace

int imc_readv(int fd, struct iovec* iov, int count, cu_error_t** slot) {
    // Fills every entry exactly and takes no byte beyond them. It does not look at the session's
    // read-ahead, so while bytes are pending there the stream must be read with imc_read_session
    // instead. The entries are changed on the way.
    while (count > 0 && iov->iov_len == 0) {
        ++iov;
        --count;
    }
    while (count > 0) {
        size_t r = 0;
        if (int rc = read_some(fd, iov, count < kIovChunk ? count : kIovChunk, &r, slot)) return rc;
        advance(iov, count, r);
    }
    return 0;
}

/* ---- reading through the session's read-ahead ------------------------------------------ */

namespace {

/* Read-ahead per call: a whole response group of a few queries arrives in
 * one read (header, offsets, units and any signature blocks). */
constexpr uint32_t kReadAhead = 16 * 1024;
/* Entries a read-ahead read may fill besides the buffer. */
constexpr int kAheadIov = 8;

}  // namespace

// Bytes held here have already left the socket and no longer make the descriptor readable. Code
// that waits for input has to ask this first, or it may wait for data it already has.
bool imc_read_ahead_pending(const imc_sess_t* s) { return s->ses_rbuf_end > s->ses_rbuf_start; }

// Forgets the held bytes but keeps the buffer for the next read.
void imc_read_ahead_drop(imc_sess_t* s) { s->ses_rbuf_start = s->ses_rbuf_end = 0; }

int imc_read_session(int fd, imc_sess_t* s, struct iovec* iov, int count, cu_error_t** slot) {
    // Bytes read ahead come earlier in the stream than anything still in the socket, so they are
    // used up first. With 40 bytes held and entries of 32 and 100, the first is filled, the second
    // gets 8, and the socket supplies the other 92.
    while (count > 0 && imc_read_ahead_pending(s)) {
        if (iov->iov_len == 0) {
            ++iov;
            --count;
            continue;
        }
        const size_t n = std::min<size_t>(iov->iov_len, s->ses_rbuf_end - s->ses_rbuf_start);
        std::memcpy(iov->iov_base, s->ses_rbuf + s->ses_rbuf_start, n);
        s->ses_rbuf_start += uint32_t(n);
        advance(iov, count, n);
    }
    while (count > 0 && iov->iov_len == 0) {
        ++iov;
        --count;
    }
    if (count == 0) return 0;
    // Entries are still open, so the buffer has been drained. Resetting both marks to 0 lets the
    // next read fill it from its start.
    imc_read_ahead_drop(s);
    // Allocated on first use and kept in the session. A failure here is no error: the loop below
    // then reads just what was asked for.
    if (!s->ses_rbuf) s->ses_rbuf = static_cast<uint8_t*>(std::malloc(kReadAhead));
    while (count > 0) {
        /* Many entries (a group of many units) are read as they are; the
         * last few take the read-ahead buffer along. */
        if (count > kAheadIov || !s->ses_rbuf) {
            // Holds back the last eight entries so that they can share a call with the buffer. For
            // 20 entries, 12 are read exactly and the remaining 8 go out with the buffer as a
            // ninth. Without a buffer nothing is held back.
            const int n = count - (s->ses_rbuf ? kAheadIov : 0);
            if (int rc = imc_readv(fd, iov, n < kIovChunk ? n : kIovChunk, slot)) return rc;
            const int done = n < kIovChunk ? n : kIovChunk;
            iov += done;
            count -= done;
            continue;
        }
        // A copy with one more slot, since the caller's array has no room for the buffer entry.
        // The buffer comes last, so it receives bytes only after every requested entry is full.
        struct iovec v[kAheadIov + 1];
        size_t want = 0;
        for (int i = 0; i < count; ++i) {
            v[i] = iov[i];
            want += iov[i].iov_len;
        }
        v[count] = {s->ses_rbuf, kReadAhead};
        size_t r = 0;
        if (int rc = read_some(fd, v, count + 1, &r, slot)) return rc;
        // More than was asked for: all entries are complete and the surplus lies at the start of
        // the buffer. With want 160 and r 200, 40 bytes stay for the next call.
        if (r > want) {
            s->ses_rbuf_end = uint32_t(r - want);
            break;
        }
        advance(iov, count, r);
    }
    return 0;
}

/* ---- writing a command group ---------------------------------------------------------- */

int imc_write_pmsg_cmdgrp(int fd, imc_sess_t* s, imc_pmsg_cmdgrp_t* m, cu_error_t** slot) {
    // The group is consumed on every path, success or failure, so the caller must not use m
    // afterwards. The header length at 20 must cover the fixed part and one offset word for each
    // command, worked out in 64 bits so that a large count cannot wrap.
    if (!m || !m->pcg_hdr.at || m->pcg_cmd_cnt == 0 ||
        uint64_t(imc_rd32(m->pcg_hdr.at + 20)) < IMC_GH_FIXED + 4 * uint64_t(m->pcg_cmd_cnt)) {
        imc_free_pmsg_cmdgrp(m);
        return severe(slot, __LINE__);
    }
    uint8_t* h = m->pcg_hdr.at;
    const uint32_t count = m->pcg_cmd_cnt;
    // The sequence number is written before signing because the header signature covers these 32
    // bytes. The session's counter moves on here and is not set back if a later step fails.
    wr32(h + 16, s->ses_send_seq);
    s->ses_send_seq = imc_next_seq(s->ses_send_seq);
    const bool sign = imc_signing(s);
    // A signing session puts four entries ahead of the header: marker and signature for the
    // header, then marker and signature for the commands. The header is thus entry 4 and the first
    // command entry 5; unsigned, they are entries 0 and 1.
    const int first = sign ? 4 : 0;
    WriteCleanup c{s, m, {nullptr, nullptr}, {0, 0}, {}};
    const size_t entries = size_t(first) + 1 + count;
    struct iovec* const iov = c.iov.take(entries, false);
    if (!iov) {
        imc_free_pmsg_cmdgrp(m);
        return imc_pkg_error(slot, IMC_SRC, IMC_ENOMEM_UNUSABLE);
    }
    iov[first] = {h, imc_rd32(h + 20)};
    uint32_t i = 0;
    // Stops at the count as well as at the list's end, so a list longer than pcg_cmd_cnt cannot
    // run past the entry array.
    for (imc_link_t* l = m->pcg_cmds.next; l != &m->pcg_cmds && i < count; l = l->next, ++i) {
        uint8_t* cmd = IMC_CONTAINER(l, imc_pmsg_cmd_t, link)->pcm_cmd;
        if (!cmd) break;
        iov[first + 1 + i] = {cmd, imc_rd32(cmd)};
    }
    // The list was shorter than the count or held a record without a command. The header already
    // announces count units, so sending fewer would leave the peer out of step.
    if (i != count) {
        write_cleanup(&c);
        return severe(slot, __LINE__);
    }
    if (imc_tl(IMC_TC_PROTOCOL, 1)) {
        const void* addr = h;
        const bool whole = imc_tl(IMC_TC_PROTOCOL, 8);
        imc_trace_data(whole ? 677 : 676, 3, &fd, 4, &addr, int(sizeof addr), h,
                       int(whole ? imc_rd32(h + 20) : 32));
        for (uint32_t k = 0; k < count; ++k) {
            auto* cmd = static_cast<const uint8_t*>(iov[first + 1 + k].iov_base);
            if (whole) {
                imc_trace_unit(679, fd, cmd, imc_rd32(cmd), true);
            } else {
                const void* ca = cmd;
                imc_trace_data(678, 3, &fd, 4, &ca, int(sizeof ca), cmd, 32);
            }
        }
    }
    // The entries point into this array, so it has to live until imc_writev has returned.
    uint8_t markers[2][4];
    if (sign) {
        // The first signature covers only the 32 fixed bytes. The offset words after them are in
        // neither signature; the second one is taken over the command units.
        struct iovec head = {h, 32};
        int rc = imc_sec_generate_signature_for_data(s, &head, 1, &c.sig[0], &c.sig_len[0], slot);
        if (rc == 0)
            rc = imc_sec_generate_signature_for_data(s, iov + first + 1, int(count), &c.sig[1],
                                                     &c.sig_len[1], slot);
        if (rc != 0) {
            write_cleanup(&c);
            return rc;
        }
        // A marker is 0xFF, the length with its high byte first, and 0xEF for the header or 0xDF
        // for the commands. A signature of 300 bytes gives FF 01 2C EF.
        for (int k = 0; k < 2; ++k) {
            markers[k][0] = 0xFF;
            markers[k][1] = uint8_t(c.sig_len[k] >> 8);
            markers[k][2] = uint8_t(c.sig_len[k]);
            markers[k][3] = k == 0 ? 0xEF : 0xDF;
            iov[2 * k] = {markers[k], 4};
            iov[2 * k + 1] = {c.sig[k], c.sig_len[k]};
            if (imc_tl(IMC_TC_SIGNATURES, 12)) {
                const void* ma = markers[k];
                imc_trace_data(k == 0 ? 940 : 942, 3, &fd, 4, &ma, int(sizeof ma), markers[k], 4);
            }
            if (imc_tl(IMC_TC_SIGNATURES, 16)) {
                /* The signature itself is never traced: only where and how long. */
                const void* sa = c.sig[k];
                imc_trace_data(k == 0 ? 941 : 943, 3, &fd, 4, &sa, int(sizeof sa), &c.sig_len[k],
                               4);
            }
        }
    }
    // Declared ahead of the push because the push and pop macros may open and close a block, and
    // rc is needed after it. For the same reason no return may stand between the two.
    int rc;
    pthread_cleanup_push(write_cleanup, &c);
    rc = imc_writev(fd, iov, first + 1 + int(count), slot);
    // The argument 1 runs the cleanup on the normal path too, so signatures, entries and group are
    // released whether the write succeeded or not.
    pthread_cleanup_pop(1);
    return rc;
}

/* ---- checks of a response group ------------------------------------------------------------ */

int imc_check_rsp_group_hdr(uint8_t hdr[32], int* convert, uint32_t* total, uint32_t* hdr_len,
                            uint32_t* count, cu_error_t** slot) {
    *convert = 0;
    // Sets *convert when the peer's byte order differs. The length is tested before the remaining
    // header fields are converted, and the later routines need the same flag for the offsets and
    // units.
    if (qv_pmsg_cnv_required_1(hdr, convert) != 0) return severe(slot, __LINE__);
    const uint32_t length = imc_rd32(hdr);
    /* Refused before anything is allocated for it. */
    if (length < 32 || length > imc_max_msg_size()) return severe(slot, __LINE__);
    if (*convert && qv_pmsg_convert_rmccp_hdr_1(hdr, 1) != 0) return severe(slot, __LINE__);
    // Held in 64 bits so the products below cannot wrap. With n = 0x40000000, 4 * n would be 0 in
    // 32 bits and pass as a tiny table; here it exceeds any header length.
    const uint64_t hl = imc_rd32(hdr + 20), n = imc_rd32(hdr + 24), first = imc_rd32(hdr + 28);
    if (length % 8 != 0 || hdr[4] < 16 || hdr[4] > 19 || hdr[6] != QV_PMSG_PROTO_CLIENT ||
        imc_rd32(hdr + 8) != IMC_GH_MAGIC || rd16(hdr + 12) != IMC_GH_RSP_GROUP)
        return severe(slot, __LINE__);
    // The first unit must start right where the header ends and at least one byte must follow it.
    // A group without units is refused, so later code can count on n being 1 or more.
    if (hl < 32 || hl >= length || n == 0 || first != hl) return severe(slot, __LINE__);
    // A 32-byte header has room for the first offset alone, hence exactly one unit. A longer one
    // must hold an offset word for every unit.
    if (hl == 32 ? n != 1 : IMC_GH_FIXED + 4 * n > hl) return severe(slot, __LINE__);
    /* Every unit holds at least a response header. */
    if (n * IMC_RSP_HDR > length - hl) return severe(slot, __LINE__);
    *total = length;
    *hdr_len = uint32_t(hl);
    *count = uint32_t(n);
    return 0;
}

int imc_rsp_unit_lengths(const uint8_t hdr[32], uint8_t* rest, int convert, uint32_t total,
                         uint32_t hdr_len, uint32_t count, uint32_t* lengths, cu_error_t** slot) {
    // The first offset sits in the fixed header at 28, so rest holds count - 1 words. With one
    // unit and a 32-byte header rest may be null: none of the loops then touches it.
    const uint32_t more = count - 1; /* offsets after the first, in `rest` */
    if (IMC_GH_FIXED + 4 * uint64_t(count) > hdr_len) return severe(slot, __LINE__);
    if (convert && more > 0) qv_pmsg_convert_rmccp_offsets_1(rest, int(more));
    // Anything after the last offset word has to be zero. With hdr_len 40 and two units, rest has
    // 8 bytes: the first 4 are an offset and bytes 4 to 7 are tested.
    for (uint64_t k = 4 * uint64_t(more); k < hdr_len - 32u; ++k)
        if (rest[k] != 0) return severe(slot, __LINE__);
    uint64_t start = imc_rd32(hdr + 28);
    for (uint32_t i = 0; i < count; ++i) {
        // A unit ends where the next begins, the last one at the group's end. With total 400 and
        // offsets 40, 160 and 280 each length is 120. Requiring every end to lie beyond its start
        // keeps the offsets ascending, so units cannot overlap.
        const uint64_t end = i + 1 < count ? imc_rd32(rest + 4 * i) : total;
        if (end <= start || end > total || end - start < IMC_RSP_HDR) return severe(slot, __LINE__);
        lengths[i] = uint32_t(end - start);
        start = end;
    }
    return 0;
}

int imc_check_rsp_unit(uint8_t* unit, uint32_t length, int convert, cu_error_t** slot) {
    if (length < IMC_RSP_HDR) return severe(slot, __LINE__);
    // Converts the unit in place, so it may be run only once per unit, and only after a signature
    // over the received bytes has been verified.
    if (convert && qv_pmsg_convert_rmccp_response_1(unit, length) != 0)
        return severe(slot, __LINE__);
    // The unit's own length word must agree with the length derived from the offsets. It is
    // compared after conversion, when it is in host order.
    if (imc_rd32(unit) != length) return severe(slot, __LINE__);
    return 0;
}

/* ---- reading a response group -------------------------------------------------------------- */

namespace {

/* Makes sure a signature buffer holds len bytes. */
bool size_sig(uint8_t** buf, uint32_t* size, uint32_t len) {
    // An earlier buffer that is large enough is used again. A larger one replaces it without
    // copying, as old signature bytes are of no further use. On failure pointer and size are both
    // cleared, so they still agree.
    if (*size >= len && *buf) return true;
    std::free(*buf);
    *buf = static_cast<uint8_t*>(std::malloc(len ? len : 1));
    *size = *buf ? len : 0;
    return *buf != nullptr;
}

// The length is stored high byte first whatever the peer's byte order is, so it is put together by
// hand: FF 01 00 EF reads as 256. It is checked against IMC_SIG_MAX before a buffer is sized by
// it.
int check_marker(const uint8_t m[4], uint8_t last, uint32_t* len, cu_error_t** slot) {
    *len = (uint32_t(m[1]) << 8) | m[2];
    if (m[0] != 0xFF || m[3] != last || *len > IMC_SIG_MAX) return severe(slot, __LINE__);
    return 0;
}

void trace_marker(uint32_t id, int fd, const uint8_t* m) {
    if (!imc_tl(IMC_TC_SIGNATURES, 12)) return;
    const void* a = m;
    imc_trace_data(id, 3, &fd, 4, &a, int(sizeof a), m, 4);
}

void trace_sig_read(uint32_t id, int fd, const uint8_t* buf, uint32_t len) {
    if (!imc_tl(IMC_TC_SIGNATURES, 16)) return;
    const void* a = buf;
    imc_trace_data(id, 3, &fd, 4, &a, int(sizeof a), &len, 4);
}

}  // namespace

int imc_read_pmsg_signatures(int fd, imc_sess_t* s, cu_error_t** slot) {
    // Must run before the group header is read, since on the wire both signature blocks come
    // first. The signatures stay in the session's buffers, where the header and unit checks pick
    // them up.
    if (!imc_signing(s)) return severe(slot, __LINE__);
    uint8_t m[4];
    struct iovec v[2] = {{m, 4}, {nullptr, 0}};
    if (int rc = imc_read_session(fd, s, v, 1, slot)) return rc;
    trace_marker(944, fd, m);
    uint32_t len = 0;
    if (int rc = check_marker(m, 0xEF, &len, slot)) return rc;
    if (!size_sig(&s->ses_hdr_sig, &s->ses_hdr_sig_size, len))
        return imc_pkg_error(slot, IMC_SRC, IMC_ENOMEM_UNUSABLE);
    s->ses_hdr_sig_len = len;
    // The length of the first signature is known now, so one read takes it together with the
    // marker that follows. Both entries are set afresh because the previous read moved v[0] along.
    v[0] = {s->ses_hdr_sig, len};
    v[1] = {m, 4};
    if (int rc = imc_read_session(fd, s, v, 2, slot)) return rc;
    trace_sig_read(945, fd, s->ses_hdr_sig, len);
    trace_marker(946, fd, m);
    if (int rc = check_marker(m, 0xDF, &len, slot)) return rc;
    if (!size_sig(&s->ses_rsp_sig, &s->ses_rsp_sig_size, len))
        return imc_pkg_error(slot, IMC_SRC, IMC_ENOMEM_UNUSABLE);
    s->ses_rsp_sig_len = len;
    v[0] = {s->ses_rsp_sig, len};
    if (int rc = imc_read_session(fd, s, v, 1, slot)) return rc;
    trace_sig_read(947, fd, s->ses_rsp_sig, len);
    return 0;
}

void imc_clean_srs(imc_link_t* pending, uint32_t* pending_cnt) {
    // Unlinks each record before freeing it, as the link is part of the record.
    while (!imc_list_empty(pending)) {
        imc_link_t* l = pending->next;
        imc_list_remove(l);
        imc_free_pmsg_rsp(IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link));
    }
    *pending_cnt = 0;
}

namespace {

imc_pmsg_rsp_t* pop(imc_link_t* pending, uint32_t* pending_cnt) {
    // The list must not be empty. The record leaves both list and count, and the caller owns it
    // from here on.
    imc_link_t* l = pending->next;
    imc_list_remove(l);
    --*pending_cnt;
    return IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
}

/* The lengths go to the room of *lengths when they fit, else to a block. */
template <size_t N>
int read_lengths(int fd, imc_sess_t* s, imc_room_t<uint32_t, N>* lengths, uint32_t* count,
                 int* convert, cu_error_t** slot) {
    uint8_t hdr[32];
    struct iovec v = {hdr, 32};
    if (int rc = imc_read_session(fd, s, &v, 1, slot)) return rc;
    if (imc_tl(IMC_TC_RAWPROTOCOL, 1)) {
        const void* a = hdr;
        imc_trace_data(935, 3, &fd, 4, &a, int(sizeof a), hdr, 8);
    }
    if (imc_signing(s)) {
        /* Over the bytes as they came, before any conversion. */
        struct iovec sv = {hdr, 32};
        if (int rc = imc_sec_verify_data_with_signature(s, &sv, 1, s->ses_hdr_sig_len,
                                                        s->ses_hdr_sig, slot))
            return rc;
    }
    // Keeps the header as received for the raw trace, because the check below converts hdr in
    // place.
    uint8_t raw[32];
    std::memcpy(raw, hdr, 32);
    uint32_t total = 0, hdr_len = 0, n = 0;
    if (int rc = imc_check_rsp_group_hdr(hdr, convert, &total, &hdr_len, &n, slot)) return rc;
    if (*convert && imc_tl(IMC_TC_RAWPROTOCOL, 1)) {
        const void* a = hdr;
        imc_trace_data(936, 3, &fd, 4, &a, int(sizeof a), raw, 32);
    }
    if (imc_tl(IMC_TC_PROTOCOL, 1)) {
        const void* a = hdr;
        imc_trace_data(680, 3, &fd, 4, &a, int(sizeof a), hdr, 32);
    }
    const uint32_t seq = imc_rd32(hdr + 16);
    // The expected number moves on even when the received one does not match. A mismatch is an
    // error only in sessions with ses_check_seq set.
    const uint32_t expected = s->ses_recv_seq;
    s->ses_recv_seq = imc_next_seq(s->ses_recv_seq);
    if (s->ses_check_seq && seq != expected) return severe(slot, __LINE__);
    /* Freed by their holders also when the thread is cancelled in a read. */
    uint32_t* const lengths_at = lengths->take(n, false);
    /* Let go again unless they are handed out. */
    struct Guard {
        imc_room_t<uint32_t, N>* held;
        ~Guard() {
            if (held) held->release();
        }
        void release() { held = nullptr; }
    } lens{lengths};
    // hdr_len was checked to be smaller than the group's total, which is itself limited, so this
    // size is bounded. A 32-byte header needs no block and leaves rest null.
    std::unique_ptr<uint8_t, decltype(&std::free)> rest(
        hdr_len > 32 ? static_cast<uint8_t*>(std::malloc(hdr_len - 32)) : nullptr, &std::free);
    if (!lengths_at || (hdr_len > 32 && !rest))
        return imc_pkg_error(slot, IMC_SRC, IMC_ENOMEM_UNUSABLE);
    int rc = 0;
    if (rest) {
        struct iovec rv = {rest.get(), hdr_len - 32};
        rc = imc_read_session(fd, s, &rv, 1, slot);
        if (rc == 0 && *convert && n > 1 && imc_tl(IMC_TC_RAWPROTOCOL, 8)) {
            const void* a = rest.get();
            imc_trace_data(937, 3, &fd, 4, &a, int(sizeof a), rest.get(), int(4 * (n - 1)));
        }
    }
    if (rc == 0)
        rc = imc_rsp_unit_lengths(hdr, rest.get(), *convert, total, hdr_len, n, lengths_at, slot);
    if (rc == 0 && rest && n > 1 && imc_tl(IMC_TC_PROTOCOL, 8)) {
        const void* a = rest.get();
        imc_trace_data(681, 3, &fd, 4, &a, int(sizeof a), rest.get(), int(4 * (n - 1)));
    }
    if (rc != 0) return rc;
    // From here the lengths belong to the caller. On every earlier return the guard gives the room
    // back, so the caller has nothing to clean up after a failure.
    lens.release();
    *count = n;
    return 0;
}

}  // namespace

namespace {

int read_pmsg_rsp(int fd, imc_sess_t* s, imc_link_t* pending, uint32_t* pending_cnt,
                  imc_pmsg_rsp_t** rsp, cu_error_t** slot) {
    if (imc_signing(s))
        if (int rc = imc_read_pmsg_signatures(fd, s, slot)) return rc;
    // Starts zeroed, so the cleanup sees no entries and no unit buffers until they are really
    // there.
    ReadCleanup c{};
    int convert = 0;
    if (int rc = read_lengths(fd, s, &c.lengths, &c.count, &convert, slot)) return rc;
    int rc = 0;
    pthread_cleanup_push(read_cleanup, &c);
    /* Twice the units' entries: imc_readv moves its entries along, so it
     * reads through the second half, a copy. */
    struct iovec* const iov = c.iov.take(2 * size_t(c.count), true);
    const uint32_t* const lengths = c.lengths.at;
    if (!iov) rc = imc_pkg_error(slot, IMC_SRC, IMC_ENOMEM_UNUSABLE);
    for (uint32_t i = 0; rc == 0 && i < c.count; ++i) {
        /* Each unit after the room of its record: one block for both. */
        auto* block = static_cast<uint8_t*>(std::malloc(IMC_PRL_MSG_AT + lengths[i]));
        iov[i].iov_base = block ? block + IMC_PRL_MSG_AT : nullptr;
        iov[i].iov_len = lengths[i];
        if (!block) rc = imc_pkg_error(slot, IMC_SRC, IMC_ENOMEM_UNUSABLE);
    }
    if (rc == 0) {
        struct iovec* work = iov + c.count;
        // The originals must stay intact: the signature check, the loop over the units and the
        // cleanup all need the starting addresses and full lengths, which the read changes in its
        // copy.
        std::memcpy(work, iov, sizeof(struct iovec) * c.count);
        rc = imc_read_session(fd, s, work, int(c.count), slot);
    }
    // Verified over the units as received and ahead of the loop below, which converts them in
    // place and would change the signed bytes.
    if (rc == 0 && imc_signing(s))
        rc = imc_sec_verify_data_with_signature(s, iov, int(c.count), s->ses_rsp_sig_len,
                                                s->ses_rsp_sig, slot);
    for (uint32_t i = 0; rc == 0 && i < c.count; ++i) {
        auto* unit = static_cast<uint8_t*>(iov[i].iov_base);
        const uint32_t len = lengths[i];
        if (convert && imc_tl(IMC_TC_RAWPROTOCOL, 1)) {
            if (imc_tl(IMC_TC_RAWPROTOCOL, 8)) {
                auto* copy = static_cast<uint8_t*>(qv::clear_alloc(1, len));
                if (copy) {
                    // Only the response header goes into the raw trace copy, so the body's
                    // received bytes are not shown there. Each unit is known to be at least that
                    // long from imc_rsp_unit_lengths.
                    std::memcpy(copy, unit, IMC_RSP_HDR);
                    const void* a = unit;
                    imc_trace_data(939, 3, &fd, 4, &a, int(sizeof a), copy, int(len));
                    std::free(copy);
                }
            } else {
                const void* a = unit;
                imc_trace_data(938, 3, &fd, 4, &a, int(sizeof a), unit, int(IMC_RSP_HDR));
            }
        }
        rc = imc_check_rsp_unit(unit, len, convert, slot);
        if (rc != 0) break;
        if (imc_tl(IMC_TC_PROTOCOL, 8)) {
            imc_trace_unit(683, fd, unit, len, false);
        } else if (imc_tl(IMC_TC_PROTOCOL, 1)) {
            const void* a = unit;
            imc_trace_data(682, 3, &fd, 4, &a, int(sizeof a), unit, int(IMC_RSP_HDR));
        }
        // Builds the record at the start of the unit's block, in the space left for it in front of
        // the message.
        auto* r = new (unit - IMC_PRL_MSG_AT) imc_pmsg_rsp_t{};
        imc_list_init(&r->prl_prime_link);
        imc_list_init(&r->prl_secnd_link);
        r->prl_flags = IMC_PRL_WITH_MSG;
        const uint32_t code = imc_rd32(unit + 4);
        // Events carry the identifier at 16, other responses at 8. The word after the header is
        // read only if the unit reaches that far, since an event may end with its header.
        if (code & IMC_CODE_EVENT) {
            r->prl_flags |= IMC_PRL_EVENT;
            r->prl_rsp_id = imc_rd32(unit + 16);
            if (len >= IMC_RSP_HDR + 4 && (imc_rd32(unit + IMC_RSP_HDR) & 0x200))
                r->prl_flags |= IMC_PRL_QUERY_ANSWER;
        } else {
            r->prl_rsp_id = imc_rd32(unit + 8);
        }
        r->prl_msg = unit;
        r->prl_len = len;
        // Ownership passes to the record. The base is cleared before the cleanup runs, or the
        // block would be freed while it is on the pending list.
        iov[i].iov_base = nullptr;
        imc_list_append(pending, &r->prl_prime_link);
        ++*pending_cnt;
    }
    pthread_cleanup_pop(1);
    // A unit that fails its check spoils the whole group: units of it already queued are freed
    // too. The only caller comes here with an empty list, so no answers from an earlier group are
    // lost.
    if (rc != 0) {
        imc_clean_srs(pending, pending_cnt);
        return rc;
    }
    *rsp = pop(pending, pending_cnt);
    return 0;
}

}  // namespace

int imc_read_pmsg_rsp(int fd, imc_sess_t* s, imc_link_t* pending, uint32_t* pending_cnt,
                      imc_pmsg_rsp_t** rsp, cu_error_t** slot) {
    *rsp = nullptr;
    // Units are handed out one per call in the order they arrived. For a group of three, the first
    // call reads the socket and leaves two pending, and the next two calls do no I/O.
    if (!imc_list_empty(pending)) {
        *rsp = pop(pending, pending_cnt);
        return 0;
    }
    const int rc = read_pmsg_rsp(fd, s, pending, pending_cnt, rsp, slot);
    /* After a failed read the stream cannot be taken up again. */
    if (rc != 0) imc_read_ahead_drop(s);
    return rc;
}
