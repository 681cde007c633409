#include "vnm/xferlib.h"

#include <arpa/inet.h>
#include <poll.h>
#include <qv/timescale.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include "ice/timeval.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"
#include "xfer_texts.h"

namespace t = xfer_text;

int XferLib::XFER_TIMEOUT = 120;
int XferLib::BUSY_DELAY = 30;
VPortTbl XferLib::vt;
TargetTbl XferLib::tmap;
SOCK_Stream XferLib::client;
Mutex XferLib::xferlock;
uint32_t XferLib::seqnum = 0;

namespace {

std::string hex(unsigned long v) {
    std::ostringstream os;
    os << std::hex << v;
    return os.str();
}

std::string names(const MSG* m) { return std::string(m->msgtypestr()) + m->msgqidstr(); }

bool is_dca_type(unsigned type) { return msg_family(type) == MsgFamily::Dca; }

bool has_flag(const MSG* m, uint8_t flag) { return msg_type_info(m->hw.msgtype).flags & flag; }

}  // namespace

// ==================================================================== connection

int XferLib::Init() {
    VNM_Glob::Trace(t::INIT_SIG);
    if (VNM_Glob::pym.xfer_timeout > 0) XFER_TIMEOUT = VNM_Glob::pym.xfer_timeout;
    if (VNM_Glob::pym.busy_delay > 0) BUSY_DELAY = VNM_Glob::pym.busy_delay;
    // A new connection replaces a failed one, never leaks it, and starts
    // with nothing outstanding: the counts of the requests that went out on
    // the old one (and will never be answered) go with it.
    {
        Guard g(xferlock);
        if (client.get_handle() >= 0) {
            ::close(client.get_handle());
            client.set_handle(-1);
        }
        tmap.Clear();
    }
    direct_failed_ = false;
    {
        // Nothing read of the old connection belongs to the new one.
        std::lock_guard<std::mutex> g(readlock_);
        stream_at_ = stream_end_ = 0;
        stream_full_ = false;
        stream_fail_ = 0;
    }
    MSGtbl::ResetSend();
    INET_Addr addr(HWSERVER_PORT, VNM_Glob::hostname);
    SOCK_Connect con;
    const int r = con.connect(client, addr) == 0 ? 0 : -1;
    connection_id_.fetch_add(1, std::memory_order_acq_rel);
    return r;
}

uint32_t XferLib::getipaddr() {
    if (VNM_Glob::myip != 0) return VNM_Glob::myip;
    INET_Addr peer;
    if (client.get_handle() >= 0 && client.get_remote_addr(peer) == 0)
        VNM_Glob::myip = ntohl(peer.addr()->sin_addr.s_addr);
    else
        VNM_Glob::myip = 0xFFFFFFFFu;
    return VNM_Glob::myip;
}

int XferLib::PutMsg(int qid, MSG* m) {
    VNM_Glob::Trace(t::PUTMSG_SIG + names(m));
    return MSGtbl::msgtbl[qid].PutMsg(m);
}

int XferLib::EnQueueMsg(MSG* m) {
    if (m->hw.id < NUM_MSGQ) return PutMsg(m->hw.id, m);
    VNM_Glob::Err(t::ENQUEUE_ILLEGAL);
    delete m;
    return 0;
}

// ==================================================================== output path

std::atomic<bool> XferLib::direct_failed_{false};

int XferLib::GetMsg(MSG*& m) { return take_to_send(m, true); }

int XferLib::take_to_send(MSG*& m, bool direct) {
    int rc = MSGtbl::GetToSend(m, direct);
    holds_send_ = rc == 0 && m != nullptr && m->hw.msgtype != VN_VNMEXIT;
    VNM_Glob::Trace(std::string("\n") + t::GETMSG_SIG + (rc == 0 && m != nullptr ? names(m) : ""));
    return rc;
}

void XferLib::SendDirect(MSG* m) {
    // Only the holder of the send under way uses it (MSGtbl's flag).
    static XferLib direct;
    VNM_Glob::Trace(std::string("\n") + t::GETMSG_SIG + names(m));
    if (direct.SendMsg(m) == -1) {
        VNM_Glob::Fatal(t::DIRECT_SEND_FAILED);
        direct_failed_ = true;
        MSGtbl::SendFailed();
        return;
    }
    MSGtbl::SendDone();
}

int XferLib::SendMsg(MSG* m) {
    // Made first, ended last: the records of the lines logged under the
    // lock go out after it.
    VNM_Glob::TableHold held;
    // The send taken by GetMsg ends once the request is parked, refused or
    // lost, after the lock is given back.
    struct EndSend {
        bool& holds;
        ~EndSend() {
            if (!holds) return;
            holds = false;
            MSGtbl::SendDone();
        }
    } end_send{holds_send_};
    Guard g(xferlock);
    // The lines of the send are made once the request is out; nothing of
    // another thread that reads under this lock comes between them.  A
    // request handed back to its task has its lines written first.
    std::optional<VNM_Glob::LogAfter> lines_after(std::in_place);
    VNM_Glob::Trace(t::SENDMSG_SIG);
    if (AddXfer(m) == -1) {
        lines_after.reset();
        return ReQueueNoDest(m);
    }
    VNM_Glob::Log(t::SEND_HAS + names(m));

    x.clear();
    x.hw = m->hw;
    x.life = m->life;
    size_t len = m->hw.length;
    // The builders never make a request longer than a packet; one that is
    // would be written past the buffer, so it goes nowhere.
    if (len > XFER_PAYLOAD_MAX || len > m->packet_size()) {
        lines_after.reset();
        VNM_Glob::Err(t::SEND_TOO_LONG);
        VNM_Glob::LogMsg(m);
        tmap.DecQ(m);
        m->returncode = RC_PARAM_ERROR;
        int r = EnQueueMsg(m);
        MSGtbl::MoreSerial(OUTPUT_MSGQ);
        return r;
    }
    if (len > 0) std::memcpy(x.payload, m->packet(), len);

    uint8_t wire[HW_HDR_SIZE + XFER_PAYLOAD_MAX];
    x.hw.encode(wire);
    std::memcpy(wire + HW_HDR_SIZE, x.payload, len);
    int fd = client.get_handle();
    size_t total = HW_HDR_SIZE + len, sent = 0;
    while (fd >= 0 && sent < total) {
        ssize_t n = ::send(fd, wire + sent, total - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    if (sent < total) {
        if (sent == 0 && (fd < 0 || errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
            VNM_Glob::Err(t::SEND_CLOSED);
        } else {
            VNM_Glob::Err(t::SEND_PARTIAL);
            VNM_Glob::LogXfer(x, true);
        }
        tmap.DecQ(m);
        delete m;
        return -1;
    }
    VNM_Glob::LogXfer(x, true);
    return PutMsg(INPUT_MSGQ, m);
}

int XferLib::AddXfer(MSG* m) {
    int qlen = tmap.IncQ(m);
    timeval tv;
    GetTimeout(m, &tv, qlen, true);
    m->life = tv;
    m->returncode = 0;
    if (m->hw.seqnum == 0) m->hw.seqnum = ++seqnum;
    if (!NeedsVPort(m)) {
        VNM_Glob::Log(t::NO_MAPPING);
        return 0;
    }
    unsigned frame = m->hw.loc.frame;
    unsigned cage = ForBpa(m) ? 255u : unsigned(m->hw.loc.uid);
    int vp = m->own_vport ? (vt.IsUp(m->hw.vport) ? int(m->hw.vport) : -1)
                          : vt.GetVPort(frame, cage, ForBpa(m));
    if (vp == -1) {
        VNM_Glob::Err(std::string(ForBpa(m) ? t::NO_BPA : t::NO_CSP) + hex(frame) + t::CAGE +
                      hex(cage));
        std::ostringstream os;
        vt.Dump(os);
        VNM_Glob::Log(os.str());
        return -1;
    }
    m->hw.vport = static_cast<uint32_t>(vp);
    return 0;
}

void XferLib::GetTimeout(MSG* m, timeval* tv, int qlen, bool now) {
    double secs = double(qlen) * XFER_TIMEOUT;
    if (ForMOPS(m)) secs += 60;
    TimeVal base = now ? TimeVal::getCurTime() : TimeVal(0, 0);
    TimeVal r = base + TimeVal(qv::scaled_seconds(secs));
    *tv = r;
    if (!now) return;
    // Each request's lifetime is logged before it goes out; the lifetimes
    // of a burst end in the same second, whose text is kept.
    thread_local time_t shown = -1;
    thread_local char buf[32];
    if (tv->tv_sec != shown) {
        time_t s = tv->tv_sec;
        struct tm lt;
        localtime_r(&s, &lt);
        strftime(buf, sizeof buf, "%T ", &lt);
        shown = s;
    }
    VNM_Glob::Log(t::TIMEOUT_A + names(m) + t::TIMEOUT_B + buf);
}

bool XferLib::NeedsVPort(MSG* m) {
    if (m->hw.major != HS_MAJOR_CSP && m->hw.major != HS_MAJOR_BPA) return false;
    return !has_flag(m, MT_BY_FRAME);
}

bool XferLib::ForBpa(MSG* m) { return m->hw.major == HS_MAJOR_BPA; }

bool XferLib::ForMOPS(MSG* m) { return has_flag(m, MT_MOPS); }

bool XferLib::HasNoErrors(MSG* m) {
    int rc = ClassifyReply(x.hw, x.payload, x.hw.length, m->hw.msgtype);
    if (rc == RC_GOOD) return true;
    m->returncode = rc;
    return false;
}

int XferLib::ReQueueNoDest(MSG* m) {
    VNM_Glob::Trace(t::NODEST_SIG + names(m));
    // The count taken for this request goes back with it: it never reaches
    // the hardware server, so no reply or time-out would give it back.
    tmap.DecQ(m);
    m->returncode = RC_NO_VPORT;
    std::string why;
    MSG_Err_String(RC_NO_VPORT, why);
    VNM_Glob::Err(t::NODEST + names(m) + why);
    VNM_Glob::LogMsg(m);
    int r = EnQueueMsg(m);
    MSGtbl::MoreSerial(OUTPUT_MSGQ);
    return r;
}

// ==================================================================== input path

void XferLib::lay_payload(MSG* m, const uint8_t* data, size_t n, bool dca_prefix) {
    size_t want = n + (dca_prefix ? 1 : 0);
    uint8_t tmp[XFER_PAYLOAD_MAX + 1];
    size_t k = 0;
    if (dca_prefix) tmp[k++] = DCA_PASSTHROUGH;
    std::memcpy(tmp + k, data, n);
    if (m->set_payload(tmp, want) < want) m->returncode = RC_DECODE_ERROR;
    // The length is the laid-out packet's: with the pass-through byte put
    // back, a DCA reply's last data byte is one further on.
    if (dca_prefix) m->hw.length = static_cast<uint16_t>(want);
}

uint8_t XferLib::stream_[XferLib::kStreamCap];
size_t XferLib::stream_at_ = 0;
size_t XferLib::stream_end_ = 0;
bool XferLib::stream_full_ = false;
int XferLib::stream_fail_ = 0;

int XferLib::fill(timeval* tv, bool wait) {
    if (stream_fail_ != 0) {
        const int r = stream_fail_;
        stream_fail_ = 0;
        return r;
    }
    stream_at_ = stream_end_ = 0;
    stream_full_ = false;
    const int fd = client.get_handle();
    if (fd < 0) return -2;
    for (;;) {
        if (wait) {
            pollfd p{fd, POLLIN, 0};
            int ms = tv == nullptr ? -1 : int(tv->tv_sec * 1000 + tv->tv_usec / 1000);
            int w = ::poll(&p, 1, ms);
            if (w < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (w == 0) return 0;
        }
        // All the connection holds, up to the buffer: one read for a packet
        // and for whatever came behind it.
        ssize_t r = ::recv(fd, stream_, kStreamCap, wait ? 0 : MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (wait) continue;
                return 0;
            }
            return errno == ECONNRESET ? -2 : -1;
        }
        if (r == 0) return -2;
        stream_end_ = static_cast<size_t>(r);
        stream_full_ = stream_end_ == kStreamCap;
        return 1;
    }
}

int XferLib::read_some(uint8_t* buf, size_t n, timeval* tv, bool wait, size_t& got) {
    if (client.get_handle() < 0) return -2;
    got = 0;
    while (got < n) {
        if (stream_at_ < stream_end_) {
            const size_t k = std::min(n - got, stream_end_ - stream_at_);
            std::memcpy(buf + got, stream_ + stream_at_, k);
            stream_at_ += k;
            got += k;
            continue;
        }
        const int r = fill(tv, wait);
        if (r != 1) return r;
    }
    return 1;
}

int XferLib::read_packet(timeval* tv, bool wait) {
    // 1 when the bytes arrived, else what ReceiveMsg returns for a read that
    // did not finish (0 time-out or not yet, -1 connection failed).
    auto read_part = [&](uint8_t* p, size_t n, const char* bad) {
        size_t got = 0;
        int r = read_some(p, n, tv, wait, got);
        have_ += got;
        if (r == 0) {
            if (wait) VNM_Glob::Err(t::READ_TIMEOUT);
            return 0;
        }
        if (r == -2) {
            VNM_Glob::Err(t::RECV_CLOSED);
            return -1;
        }
        if (r == -1) {
            VNM_Glob::Err(bad);
            VNM_Glob::LogXfer(x, false);
            return -1;
        }
        return 1;
    };
    if (have_ < HW_HDR_SIZE) {
        int r = read_part(head_ + have_, HW_HDR_SIZE - have_, t::BAD_HEADER);
        if (r != 1) return r;
        x.hw = HW_HDR::decode(head_);
        // Past a packet without the start word or with a length beyond the
        // buffer the stream cannot be framed again: the connection is done.
        if (x.hw.start != HW_HDR_START) {
            VNM_Glob::Err(t::BAD_START);
            x.hw.length = 0;
            VNM_Glob::LogXfer(x, false);
            return -1;
        }
        if (x.hw.length > XFER_PAYLOAD_MAX) {
            VNM_Glob::Err(t::TOO_LONG);
            x.hw.length = 0;
            VNM_Glob::LogXfer(x, false);
            return -1;
        }
    }
    size_t done = have_ - HW_HDR_SIZE;
    if (done < x.hw.length) {
        int r = read_part(x.payload + done, x.hw.length - done, t::BAD_PAYLOAD);
        if (r != 1) return r;
    }
    return 1;
}

int XferLib::ReceiveMsg(Received& got, timeval* tv) {
    VNM_Glob::Trace(t::RECEIVE_SIG);
    got = Received{};
    // A wait that ended without the whole packet drops what came of it.
    have_ = 0;
    x.clear();
    int r = read_packet(tv, true);
    if (r != 1) return r;
    have_ = 0;
    return deliver(got);
}

int XferLib::ReceiveMore(Received& got) {
    got = Received{};
    const bool fresh = have_ == 0;
    if (fresh) {
        VNM_Glob::Trace(t::RECEIVE_SIG);
        x.clear();
    }
    int r = read_packet(nullptr, false);
    if (r != 1) {
        if (fresh && have_ != 0) partial_since_ = std::chrono::steady_clock::now();
        return r;
    }
    have_ = 0;
    return deliver(got);
}

std::mutex XferLib::readlock_;
XferLib* XferLib::reader_ = nullptr;
void (*XferLib::reader_failed_hook_)() = nullptr;
void (*XferLib::reader_wake_hook_)() = nullptr;
std::atomic<bool> XferLib::reader_ok_{false};
std::atomic<unsigned> XferLib::watch_order_{0};
std::atomic<unsigned> XferLib::connection_id_{0};

void XferLib::SetReader(XferLib* reader, void (*on_failed)(), void (*on_wake)()) {
    std::lock_guard<std::mutex> g(readlock_);
    reader_ = reader;
    reader_failed_hook_ = on_failed;
    reader_wake_hook_ = on_wake;
    reader_ok_ = reader != nullptr;
}

bool XferLib::CanReadShared() { return reader_ok_.load(std::memory_order_acquire); }

int XferLib::ReadShared() {
    std::lock_guard<std::mutex> g(readlock_);
    if (reader_ == nullptr) return 0;
    if (reader_wake_hook_ != nullptr) reader_wake_hook_();
    if (!reader_ok_) return -1;
    for (bool first = true;; first = false) {
        if (reader_->have_ == 0 && stream_at_ == stream_end_) {
            // What the wake-up found is all read: a packet that comes later
            // wakes a waiter of its own.
            if (!first && !stream_full_) return 0;
            // Every packet wakes one thread that watches the connection;
            // one woken after another read it finds nothing and leaves no
            // trace.  A failure found here is the read's below, with its
            // lines.
            const int r = fill(nullptr, false);
            if (r == 0) return 0;
            if (r < 0) stream_fail_ = r;
        }
        // Each further packet stands for a wake-up of its own.
        if (!first && reader_wake_hook_ != nullptr) reader_wake_hook_();
        Received got;
        if (reader_->ReceiveMore(got) != 0) break;
        // The rest of a packet not yet whole wakes a waiter when it comes.
        if (reader_->have_ != 0) return 0;
    }
    reader_ok_ = false;
    if (reader_failed_hook_ != nullptr) reader_failed_hook_();
    return -1;
}

bool XferLib::GiveUpStalledPacket() {
    std::lock_guard<std::mutex> g(readlock_);
    if (reader_ == nullptr || !reader_ok_ || reader_->have_ == 0) return false;
    // A healthy hardware server writes a packet at once: one that has not
    // come whole within the time the start-up waits for any part of a reply
    // never will, and every byte after it would be framed wrongly.
    const auto bound = qv::scaled_seconds(4.0 * XFER_TIMEOUT);
    if (std::chrono::steady_clock::now() - reader_->partial_since_ < bound) return false;
    VNM_Glob::Err(t::RECV_STALLED);
    VNM_Glob::LogXfer(reader_->x, false);
    reader_ok_ = false;
    {
        // Nothing more goes out on it, and its other waiters see its end.
        Guard held(xferlock);
        if (client.get_handle() >= 0) ::shutdown(client.get_handle(), SHUT_RDWR);
    }
    if (reader_failed_hook_ != nullptr) reader_failed_hook_();
    return true;
}

bool XferLib::WatchConnection(int epfd, unsigned& held, bool last) {
    const int fd = client.get_handle();
    const unsigned id = connection_id_.load(std::memory_order_acquire);
    if (fd >= 0 && held == id && !last) return true;
    // A set loses a closed connection by itself; one still held is put
    // behind the others.
    if (fd >= 0) ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    held = 0;
    if (fd < 0) return false;
    // Exclusive: a packet wakes the first set in the connection's queue
    // whose thread waits in it, and the input task's set comes last.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = fd;
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    held = id;
    if (!last) watch_order_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// The packet in `x` is whole; only from here on is shared state touched.
int XferLib::deliver(Received& got) {
    VNM_Glob::TableHold held;
    Guard g(xferlock);
    bool own = x.hw.ip == getipaddr();
    if (own && x.hw.major != HS_MAJOR_ASYNC) {
        MSG* req = nullptr;
        if (MSGtbl::msgtbl[INPUT_MSGQ].GetSeq(req, x.hw.seqnum) == 0 && req != nullptr) {
            // Once requeued the request belongs to its task: read it first.
            got.made = true;
            got.matched_seq = req->hw.seqnum;
            VNM_Glob::Log(t::VALID_REPLY + names(req));
            tmap.DecQ(req);
            if (HasNoErrors(req))
                ReQueueReply(req);
            else if (CanRetry(req))
                ReSend(req);
            else
                ReQueueError(req);
            VNM_Glob::LogXfer(x, false);
            return 0;
        }
    }
    if (x.hw.major == HS_MAJOR_ASYNC) {
        MSG* a = NewAsync();
        if (a != nullptr) {
            got.made = true;
            int q = CopyNeeded(a);
            RouteAsync(a);
            if (q != 0) {
                MSG* copy = NewAsync();
                if (copy != nullptr) PutMsg(q, copy);
            }
        }
    } else if (own) {
        VNM_Glob::Err(t::INVALID_PACKET);
    } else {
        MSG* b = NewBroadcast();
        if (b != nullptr) {
            got.made = true;
            EnQueueMsg(b);
        }
    }
    VNM_Glob::LogXfer(x, false);
    return 0;
}

void XferLib::ReQueueReply(MSG* m) {
    VNM_Glob::Trace(t::REPLY_SIG + names(m));
    if (m->msgstate == MSG_TRAN)
        m->msgstate = MSG_COMMIT;
    else if (m->msgstate == MSG_REQUEST)
        m->msgstate = MSG_REPLY;
    x.life = m->life;
    m->hw.length = x.hw.length;
    m->hw.major = x.hw.major;
    m->hw.minor = x.hw.minor;
    m->returncode = RC_GOOD;
    lay_payload(m, x.payload, x.hw.length, is_dca_type(m->hw.msgtype));
    VNM_Glob::Log(t::PLACED_GOOD + names(m));
    EnQueueMsg(m);
    MSGtbl::MoreSerial(OUTPUT_MSGQ);
}

void XferLib::ReQueueError(MSG* m) {
    VNM_Glob::Trace(t::ERROR_SIG + names(m));
    m->hw.length = x.hw.length;
    m->hw.major = x.hw.major;
    m->hw.minor = x.hw.minor;
    x.life = m->life;
    int rc = m->returncode;
    lay_payload(m, x.payload, x.hw.length, false);
    m->returncode = rc;  // the status code, not a cut, is what failed
    std::string rctext, stattext;
    MSG_Err_String(rc, rctext);
    if (rc == RC_BPA_ERROR) BPA_Err_String(x.payload[0], stattext);
    if (rc == RC_CSP_ERROR) CSP_Err_String(x.payload[4], stattext);
    if (rc == RC_DCA_ERROR) DCA_Err_String(x.payload[10], stattext);
    VNM_Glob::Log(t::PLACED_ERROR + names(m) + rctext + stattext);
    AbortTransaction(m);
    EnQueueMsg(m);
    MSGtbl::MoreSerial(OUTPUT_MSGQ);
}

bool XferLib::CanRetry(MSG* m) { return m->retry > 0; }

void XferLib::ReSend(MSG* m) {
    VNM_Glob::Trace(t::RESEND_SIG);
    --m->retry;
    VNM_Glob::Log(std::string(t::RESEND_A) + m->msgtypestr() + t::RESEND_B + hex(m->hw.seqnum));
    MSGtbl::msgtbl[OUTPUT_MSGQ].InsertMsg(m);
}

int XferLib::PurgeTimeouts() {
    timeval now = TimeVal::getCurTime();
    int r = 0;
    for (;;) {
        VNM_Glob::TableHold held;
        Guard g(xferlock);
        MSG* m = nullptr;
        r = MSGtbl::msgtbl[INPUT_MSGQ].GetTime(m, now);
        if (r != 0 || m == nullptr) break;
        VNM_Glob::Err(t::PURGED + hex(m->hw.seqnum));
        m->returncode = RC_TIMEOUT;
        tmap.DecQ(m);
        if (CanRetry(m)) {
            ReSend(m);
        } else {
            AbortTransaction(m);
            EnQueueMsg(m);
            MSGtbl::MoreSerial(OUTPUT_MSGQ);
        }
    }
    return r;
}

void XferLib::AbortTransaction(MSG* m) {
    VNM_Glob::Trace(t::ABORT_SIG);
    if (m->msgstate == MSG_TRAN && m->tid != 0) {
        PktLib p(m->hw.id < NUM_MSGQ ? int(m->hw.id) : int(COMM_MSGQ));
        p.AbortTransaction(m->tid);
    }
}

int XferLib::GetRequestLoop() {
    VNM_Glob::Trace(t::LOOP_SIG);
    MSG* m = nullptr;
    if (take_to_send(m, false) != 0 || m == nullptr) {
        VNM_Glob::Fatal(t::LOOP_GETMSG);
        return -1;
    }
    timeval d;
    GetTimeout(m, &d, 4, false);
    m->retry = 0;
    m->returncode = 0;
    if (SendMsg(m) == -1) {
        VNM_Glob::Fatal(t::LOOP_SEND);
        return -1;
    }
    // No other thread exists yet, so m is still ours to read.
    if (m->returncode == RC_NO_VPORT) return 0;
    uint32_t seq = m->hw.seqnum;
    long deadline = m->life.tv_sec + 1;
    for (;;) {
        Received got;
        timeval each = d;
        if (ReceiveMsg(got, &each) == -1) {
            VNM_Glob::Fatal(t::LOOP_RECEIVE);
            return -1;
        }
        if (!got.made) VNM_Glob::Log(t::LOOP_NOPACKET);
        if (TimeVal::getCurTime().sec() > deadline) {
            VNM_Glob::Err(t::LOOP_TIMEOUT);
            PurgeTimeouts();
            return 0;
        }
        // Only our own request's outcome ends the wait: another console's
        // reply of the same type is no answer to ours.
        if (got.matched_seq == seq) return 0;
    }
}

// ==================================================================== asyncs, broadcasts

namespace {

MSG* keyed_async(MsgFamily family, uint8_t key) {
    MSG_TYPE type = msg_type_by_async_key(family, key);
    return type == MSG_ILLEGAL ? nullptr : NewMSG(type);
}

uint8_t hs_event(uint8_t minor) {
    switch (minor) {
        case 0x20:
        case 0x76:
            return HS_REGISTRATION;
        case 0x72:
            return HS_BPAUP;
        case 0x73:
            return HS_BPADOWN;
        case 0x74:
            return HS_CSPUP;
        case 0x75:
            return HS_CSPDOWN;
        default:
            return 0;
    }
}

}  // namespace

MSG* XferLib::NewAsync() {
    MSG* m = nullptr;
    const uint16_t len = x.hw.length;
    switch (x.hw.minor) {
        case 0x70:
            m = keyed_async(MsgFamily::CspAsync, x.payload[11]);
            break;
        case 0x71:
            // The letter and cage sit behind the two relay bytes; a shorter
            // relay carries no DCA record.
            if (len > 2) m = keyed_async(MsgFamily::DcaAsync, x.payload[2]);
            break;
        default:
            if (uint8_t type = hs_event(x.hw.minor); type != 0) {
                m = new HW_MSG;
                m->hw = x.hw;
                m->hw.msgtype = type;
                m->hw.id = COMM_MSGQ;
                lay_payload(m, x.payload, len, false);
            }
            break;
    }
    if (m != nullptr && (x.hw.minor == 0x70 || x.hw.minor == 0x71)) {
        uint8_t keep = m->hw.msgtype;
        m->hw = x.hw;
        m->hw.msgtype = keep;
        if (x.hw.minor == 0x71) m->hw.loc.uid = x.payload[3];
        MapVport(m);
        if (m != nullptr) {
            if (x.hw.minor == 0x71) {
                lay_payload(m, x.payload + 2, len - 2u, false);
                m->hw.length = static_cast<uint16_t>(len - 2u);
            } else {
                lay_payload(m, x.payload, len, false);
            }
        }
    }
    if (m == nullptr) {
        VNM_Glob::Err(t::ASYNC_UNKNOWN);
        return nullptr;
    }
    const char* text;
    int q = AsyncQueue(m, &text);
    VNM_Glob::Trace(std::string(t::NEWASYNC_SIG) + m->msgtypestr() + t::ASYNC_MADE +
                    msg_qid_name(q));
    return m;
}

void XferLib::MapVport(MSG*& m) {
    vstate e;
    if (vt.GetElement(m->hw.vport, e) != 0) {
        VNM_Glob::Err(t::MAP_NOFRAME);
        delete m;
        m = nullptr;
        return;
    }
    if (e.state != VP_ACTIVE) {
        VNM_Glob::Err(t::MAP_NOTUP);
        delete m;
        m = nullptr;
        return;
    }
    m->hw.loc.frame = static_cast<uint32_t>(e.frame) & 0xFFF;
    if (e.type == VP_CSP) m->hw.loc.uid = static_cast<uint32_t>(e.cage) & 0xFF;
}

int XferLib::CopyNeeded(MSG* m) { return has_flag(m, MT_COPY_ROUTE) ? ROUTE_MSGQ : 0; }

int XferLib::AsyncQueue(MSG* m, const char** text) {
    QID q = msg_type_info(m->hw.msgtype).queue;
    switch (q) {
        case DIAGS_MSGQ:
            *text = t::TO_DIAGS;
            return q;
        case RECOV_MSGQ:
            *text = t::TO_RECOV;
            return q;
        case ROUTE_MSGQ:
            *text = t::TO_ROUTE;
            return q;
        case INIT_MSGQ:
            *text = t::TO_INIT;
            return q;
        default:
            *text = t::TO_COMM;
            return COMM_MSGQ;
    }
}

int XferLib::RouteAsync(MSG* m) {
    VNM_Glob::Trace(t::ROUTE_SIG);
    const char* text;
    int q = AsyncQueue(m, &text);
    VNM_Glob::Log(std::string(m->msgtypestr()) + text);
    return PutMsg(q, m);
}

MSG* XferLib::NewBroadcast() {
    VNM_Glob::Trace(t::NEWBCAST_SIG);
    MSG* m = nullptr;
    const uint16_t len = x.hw.length;
    if (x.hw.major == HS_MAJOR_REGISTRATION) {
        m = NewMSG(HS_REGISTRATION);
        if (m == nullptr) return nullptr;
        m->hw = x.hw;
        m->hw.msgtype = HS_REGISTRATION;
        m->hw.id = COMM_MSGQ;
        lay_payload(m, x.payload, len, false);
        return m;
    }
    if (x.hw.major == HS_MAJOR_CSP || x.hw.major == HS_MAJOR_BPA) {
        if (x.hw.id >= 1 && x.hw.id <= 8) {
            m = NewMSG(x.hw.msgtype);
        } else {
            VNM_Glob::Err(t::BCAST_BADQ);
        }
        if (m != nullptr) {
            m->hw = x.hw;
            // Replies of other consoles are no answer to any of our own
            // requests: they belong to no transaction and stay marked by
            // their foreign address.
            m->msgstate = MSG_REPLY;
            m->tid = 0;
            m->foreign = true;
            lay_payload(m, x.payload, len, is_dca_type(x.hw.msgtype));
            if (!HasNoErrors(m)) {
                VNM_Glob::Err(t::BCAST_ERRORS);
                delete m;
                m = nullptr;
            }
        }
    } else {
        VNM_Glob::Err(t::BCAST_UNKNOWN);
    }
    if (m != nullptr)
        VNM_Glob::Trace(std::string(t::NEWBCAST_SIG) + m->msgtypestr() + t::BCAST_MADE +
                        m->msgqidstr());
    return m;
}
