#include "vnm/msgq.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "ice/timeval.h"
#include "qv/table_hold.h"
#include "vnm/msgpkt.h"
#include "vnm/vnm_glob.h"
#include "vnm/xferlib.h"
#include "vnm_texts.h"

namespace t = vnm_text;

bool isareply(const MSG* m) {
    unsigned type = m->hw.msgtype;
    return msg_family_is_reply(msg_family(type)) || (msg_type_info(type).flags & MT_NOT_TARGET);
}

bool isaasync(const MSG* m) { return m->hw.msgtype >= ASYNCH_START; }

namespace {

bool same_target(const MSG* a, const MSG* b) {
    return a->hw.loc.frame == b->hw.loc.frame && a->hw.loc.uid == b->hw.loc.uid;
}

// The exit message is no request to a target: it never expires and never
// holds a target busy.
bool not_target(const MSG* m) { return msg_type_info(m->hw.msgtype).flags & MT_NOT_TARGET; }

bool timed_out(int err) { return err == ETIMEDOUT || err == ETIME; }

// As a stream set to hex writes it: the reply's look for its request
// writes one for each request waiting, under the transfer lock.
std::string hex(unsigned long v) {
    std::string out;
    put_hex_field(out, v, 0);
    return out;
}

}  // namespace

MSGQ::MSGQ() : it(mq.end()), newmsg(qlock) {}

// Entries still queued are dropped; the messages are not destroyed.
MSGQ::~MSGQ() {
    if (watch_fd_ >= 0) ::close(watch_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool MSGQ::watch() {
    if (watch_fd_ < 0) {
        watch_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_fd_;
        if (watch_fd_ >= 0 && ::epoll_ctl(watch_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
            ::close(watch_fd_);
            watch_fd_ = -1;
        }
        if (watch_fd_ < 0) return false;
    }
    return XferLib::WatchConnection(watch_fd_, watched_, false);
}

namespace {
// The queue whose reading taker this thread is while it reads the
// connection: what it queues there itself it finds when the read returns.
thread_local const MSGQ* reading_for = nullptr;
}  // namespace

void MSGQ::wake_reader() {
    if (!reader_waiting_ || wake_fd_ < 0 || reading_for == this) return;
    uint64_t one = 1;
    // A counter that is already set wakes the taker just the same.
    if (::write(wake_fd_, &one, sizeof one) < 0) return;
}

int MSGQ::PutMsg(MSG* m) {
    if (qlock.acquire() != 0) return -1;
    mq.push_back(m);
    newmsg.signal();
    wake_reader();
    qlock.release();
    return 0;
}

int MSGQ::PutMsgs(std::list<MSG*>& batch) {
    if (qlock.acquire() != 0) return -1;
    mq.splice(mq.end(), batch);
    newmsg.broadcast();
    wake_reader();
    qlock.release();
    return 0;
}

int MSGQ::InsertMsg(MSG* m) {
    if (qlock.acquire() != 0) return -1;
    mq.push_front(m);
    newmsg.signal();
    wake_reader();
    qlock.release();
    return 0;
}

bool MSGQ::MsgReady() {
    if (qlock.acquire() != 0) return true;
    bool ready = !mq.empty();
    qlock.release();
    return ready;
}

bool MSGQ::ReplyReady() {
    if (qlock.acquire() != 0) return false;
    bool ready = hasreply();
    qlock.release();
    return ready;
}

bool MSGQ::AsyncReady() {
    if (qlock.acquire() != 0) return false;
    bool ready = hasasync();
    qlock.release();
    return ready;
}

bool MSGQ::hasreply() {
    for (MSG* m : mq)
        if (isareply(m) && !m->foreign) return true;
    return false;
}

bool MSGQ::hasasync() {
    for (MSG* m : mq)
        if (isaasync(m)) return true;
    return false;
}

bool MSGQ::hasrpc(int tid) {
    for (MSG* m : mq)
        if (m->tid == tid) return true;
    return false;
}

// Caller holds qlock.  Unlinks the first message that select accepts.
template <class Select>
int MSGQ::take_once(MSG*& m, Select select) {
    for (it = mq.begin(); it != mq.end(); ++it) {
        if (select(*it)) {
            m = *it;
            mq.erase(it);
            it = mq.end();
            return 0;
        }
    }
    return -1;
}

template <class Select>
int MSGQ::blocking_take(MSG*& m, timeval* tv, Select select, const char* fatal_text) {
    if (qlock.acquire() != 0) return -1;
    m = nullptr;
    TimeVal limit;
    if (tv != nullptr) limit.set(*tv);
    for (;;) {
        if (take_once(m, select) == 0) {
            qlock.release();
            return 0;
        }
        if (newmsg.wait(tv != nullptr ? &limit : nullptr) == 0) continue;
        return wait_ended(fatal_text);
    }
}

int MSGQ::wait_ended(const char* fatal_text) {
    int err = errno;
    qlock.release();
    // Logged with the queue given back: no log line goes out under it.
    if (!timed_out(err)) {
        errno = err;
        VNM_Glob::Fatal(fatal_text + std::to_string(err));
    }
    errno = err;
    return -1;
}

template <class Select>
int MSGQ::reading_take(MSG*& m, timeval* tv, Select select, const char* fatal_text) {
    using clk = std::chrono::steady_clock;
    if (qlock.acquire() != 0) return -1;
    m = nullptr;
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // As with the condition, each time something is queued here the wait
    // for the rest starts anew.
    const auto span =
        tv == nullptr
            ? clk::duration::zero()
            : std::chrono::duration_cast<clk::duration>(std::chrono::seconds(tv->tv_sec) +
                                                        std::chrono::microseconds(tv->tv_usec));
    auto end = clk::now() + span;
    for (;;) {
        if (take_once(m, select) == 0) {
            qlock.release();
            return 0;
        }
        int ms = -1;
        if (tv != nullptr) {
            const auto left = end - clk::now();
            if (left <= clk::duration::zero()) {
                qlock.release();
                errno = ETIMEDOUT;
                return -1;
            }
            ms = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        const int fd = XferLib::connection().get_handle();
        if (wake_fd_ < 0 || fd < 0 || !XferLib::CanReadShared()) {
            // No reader to share: the condition, for what is left of the wait.
            TimeVal limit(std::chrono::duration_cast<std::chrono::microseconds>(
                std::max(end - clk::now(), clk::duration::zero())));
            if (newmsg.wait(tv != nullptr ? &limit : nullptr) != 0) return wait_ended(fatal_text);
            end = clk::now() + span;
            continue;
        }
        // Through the queue's own epoll set a packet wakes this thread and
        // not the input task as well (XferLib::WatchConnection).
        const bool watching = watch();
        reader_waiting_ = true;
        qlock.release();
        bool readable = false, woken = false;
        if (watching) {
            epoll_event ev[2];
            const int w = ::epoll_wait(watch_fd_, ev, 2, ms);
            for (int i = 0; i < w; ++i) (ev[i].data.fd == wake_fd_ ? woken : readable) = true;
        } else {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(p, 2, ms) > 0) {
                readable = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                woken = (p[1].revents & POLLIN) != 0;
            }
        }
        // Read outside the queue's lock: handing the packet on takes the
        // transfer layer's lock, which comes before it.  The wake-up was
        // this thread's alone: it reads all the connection holds.
        if (readable) {
            reading_for = this;
            XferLib::ReadShared();
            reading_for = nullptr;
        }
        if (qlock.acquire() != 0) return -1;
        reader_waiting_ = false;
        if (woken) {
            uint64_t n;
            if (::read(wake_fd_, &n, sizeof n) > 0) end = clk::now() + span;
        }
    }
}

int MSGQ::GetMsg(MSG*& m, timeval* tv) {
    return blocking_take(
        m, tv, [](MSG*) { return true; }, t::GETMSG_FATAL);
}

namespace {

// A task waiting for its reply may read the connection itself: not the
// input task (the connection's own reader), and not a thread that holds a
// table lock (reading takes the transfer layer's lock, which no table lock
// may come before).
bool may_read() { return XferLib::CanReadShared() && !qv::TableHold::held(); }

}  // namespace

int MSGQ::GetReply(MSG*& m, timeval* tv) {
    if (may_read())
        return reading_take(
            m, tv, [](MSG* x) { return isareply(x) && !x->foreign; }, t::GETREPLY_FATAL);
    return blocking_take(
        m, tv, [](MSG* x) { return isareply(x) && !x->foreign; }, t::GETREPLY_FATAL);
}

int MSGQ::GetAsync(MSG*& m, timeval* tv) {
    return blocking_take(
        m, tv, [](MSG* x) { return isaasync(x); }, t::GETASYNC_FATAL);
}

int MSGQ::GetOfTypes(MSG*& m, timeval* tv, std::vector<uint8_t> types) {
    return blocking_take(
        m, tv,
        [&types](MSG* x) {
            return std::find(types.begin(), types.end(), x->hw.msgtype) != types.end();
        },
        t::GETMSG_FATAL);
}

int MSGQ::GetRPC(MSG*& m, int tid, timeval* tv) {
    if (may_read())
        return reading_take(
            m, tv, [tid](MSG* x) { return x->tid == tid; }, t::GETRPC_FATAL);
    return blocking_take(
        m, tv, [tid](MSG* x) { return x->tid == tid; }, t::GETRPC_FATAL);
}

// The looks below compose their log line while they hold the queue and
// write it once they have given the queue back.

int MSGQ::GetSeq(MSG*& m, unsigned int seq) {
    if (qlock.acquire() != 0) return -1;
    m = nullptr;
    std::string line = t::GETSEQ;
    for (MSG* x : mq) line += "{" + hex(x->hw.seqnum) + "}";
    int r = take_once(m, [seq](MSG* x) { return x->hw.seqnum == seq; });
    qlock.release();
    if (r == 0)
        line += t::GETSEQ_FOUND + hex(seq);
    else
        line += t::GETSEQ_MISSING_A + hex(seq) + t::GETSEQ_MISSING_B;
    VNM_Glob::Log(line);
    if (r != 0) errno = ENOMSG;
    return r;
}

int MSGQ::GetTime(MSG*& m, timeval now) {
    if (qlock.acquire() != 0) return -1;
    m = nullptr;
    long secs = now.tv_sec;
    int r = take_once(m, [secs](MSG* x) { return x->life.tv_sec < secs && !not_target(x); });
    qlock.release();
    // Taken, the message is the caller's: reading it needs no lock.
    if (r == 0) VNM_Glob::Log(t::GETTIME + hex(m->hw.seqnum));
    if (r != 0) errno = ENOMSG;
    return r;
}

int MSGQ::GetTid(MSG*& m, int tid) {
    if (qlock.acquire() != 0) return -1;
    m = nullptr;
    int r = take_once(m, [tid](MSG* x) { return x->tid == tid; });
    qlock.release();
    if (r == 0)
        VNM_Glob::Log(t::GETTID + hex(static_cast<unsigned>(m->tid)) + t::GETTID_TSEQ +
                      hex(static_cast<unsigned short>(m->tseq)));
    if (r != 0) errno = ENOMSG;
    return r;
}

void MSGQ::EmptyMSGQ() {
    if (qlock.acquire() != 0) return;
    mq.clear();
    it = mq.end();
    qlock.release();
}

void MSGQ::SetAside() {
    if (qlock.acquire() != 0) return;
    {
        std::lock_guard<std::mutex> g(MSGtbl::set_aside_lock);
        MSGtbl::set_aside.splice(MSGtbl::set_aside.end(), mq);
    }
    it = mq.end();
    qlock.release();
}

void MSGQ::DeleteAll() {
    if (qlock.acquire() != 0) return;
    for (MSG* m : mq) delete m;
    mq.clear();
    it = mq.end();
    qlock.release();
}

void MSGQ::Dump(std::ostream& os) {
    if (qlock.acquire() != 0) return;
    os << t::MSGQ_STATE << "\n";
    // A message dump ends without a line break; the next one starts a line.
    for (MSG* m : mq) {
        m->dump(os);
        os << "\n";
    }
    qlock.release();
}

bool MSGQ::SerialReady(MSG* waitm) {
    // The exit message is no request to a target: held behind one whose
    // reply nobody reads any more (the input task has stopped), it would
    // never go and the daemon would never end.
    if (not_target(waitm)) return true;
    // Without the lock the target cannot be shown free: keep it waiting.
    if (qlock.acquire() != 0) return false;
    bool ready = true;
    for (MSG* m : mq) {
        // Nor does an exit message waiting here for the input task make a
        // target busy.
        if (!not_target(m) && same_target(m, waitm)) {
            ready = false;
            break;
        }
    }
    qlock.release();
    return ready;
}

// ------------------------------------------------------------------ MSGtbl

MSGQ MSGtbl::msgtbl[NUM_MSGQ];
std::mutex MSGtbl::set_aside_lock;
std::list<MSG*> MSGtbl::set_aside;

void MSGtbl::DeleteAll() {
    for (MSGQ& q : msgtbl) q.DeleteAll();
    std::lock_guard<std::mutex> g(set_aside_lock);
    for (MSG* m : set_aside) delete m;
    set_aside.clear();
}

namespace {

// The serial send choice over one look through the waiting queue.  A
// request never passes an earlier one to its target: the target's reply may
// arrive while the look goes on, and a later request then found free would
// reach the target first (a table's close before its open or its writes,
// which the service processor refuses).
class SerialChoice {
  public:
    explicit SerialChoice(MSGQ& active) : active_(active) {}
    bool operator()(MSG* x) {
        if (not_target(x)) return true;
        const Target t{unsigned(x->hw.loc.frame), unsigned(x->hw.loc.uid)};
        if (busy_.count(t) != 0) return false;
        if (active_.SerialReady(x)) return true;
        busy_.insert(t);
        return false;
    }

  private:
    // Frame and cage, as same_target compares them.
    using Target = std::pair<unsigned, unsigned>;
    MSGQ& active_;
    std::set<Target> busy_;  // targets whose first waiting request could not go
};

}  // namespace

bool MSGtbl::hasSerial(int waitq, int activeq) {
    SerialChoice ready(msgtbl[activeq]);
    for (MSG* m : msgtbl[waitq].mq)
        if (ready(m)) return true;
    return false;
}

namespace {

std::string serial_line(const char* what, const MSG* m) {
    return what + std::string(m->msgtypestr()) + m->msgqidstr() + t::SERIAL_FRAME +
           std::to_string(unsigned(m->hw.loc.frame)) + t::SERIAL_CAGE +
           std::to_string(unsigned(m->hw.loc.uid));
}

}  // namespace

int MSGtbl::GetSerialMSG(MSG*& m, int waitq, int activeq, timeval* tv) {
    VNM_Glob::Trace(t::SERIAL_SIG);
    MSGQ& wq = msgtbl[waitq];
    MSGQ& aq = msgtbl[activeq];
    // Only the choice is logged, not every request still waiting: a line per
    // waiting request on every send made the comm log grow with the square
    // of the queue, and a download queues thousands.
    if (wq.qlock.acquire() != 0) return -1;
    m = nullptr;
    TimeVal limit;
    if (tv != nullptr) limit.set(*tv);
    while (!hasSerial(waitq, activeq)) {
        if (wq.newmsg.wait(tv != nullptr ? &limit : nullptr) == 0) continue;
        return wq.wait_ended(t::SERIAL_FATAL);
    }
    return take_serial(m, wq, aq, false);
}

int MSGtbl::take_serial(MSG*& m, MSGQ& wq, MSGQ& aq, bool mark_send) {
    int r = wq.take_once(m, SerialChoice(aq));
    if (r == 0 && mark_send && !not_target(m)) sending_ = true;
    wq.qlock.release();
    if (r == 0) {
        VNM_Glob::Log(serial_line(t::SERIAL_SENDING, m));
        return 0;
    }
    errno = ENOMSG;
    return r;
}

bool MSGtbl::sending_ = false;
bool MSGtbl::out_waiting_ = false;
bool MSGtbl::send_failed_ = false;

int MSGtbl::GetToSend(MSG*& m, bool direct) {
    VNM_Glob::Trace(t::SERIAL_SIG);
    MSGQ& wq = msgtbl[OUTPUT_MSGQ];
    if (wq.qlock.acquire() != 0) return -1;
    m = nullptr;
    while (!send_failed_ && (sending_ || !hasSerial(OUTPUT_MSGQ, INPUT_MSGQ))) {
        out_waiting_ = direct;
        int w = wq.newmsg.wait(nullptr);
        out_waiting_ = false;
        if (w != 0) return wq.wait_ended(t::SERIAL_FATAL);
    }
    if (send_failed_) {
        wq.qlock.release();
        errno = EPIPE;
        return -1;
    }
    return take_serial(m, wq, msgtbl[INPUT_MSGQ], true);
}

bool MSGtbl::take_direct(MSG*& m) {
    m = nullptr;
    if (!out_waiting_ || sending_ || send_failed_) return false;
    MSGQ& wq = msgtbl[OUTPUT_MSGQ];
    SerialChoice ready(msgtbl[INPUT_MSGQ]);
    for (auto i = wq.mq.begin(); i != wq.mq.end(); ++i) {
        if (!ready(*i)) continue;
        // The exit message is the output loop's own to take.
        if (not_target(*i)) return false;
        m = *i;
        wq.mq.erase(i);
        wq.it = wq.mq.end();
        sending_ = true;
        return true;
    }
    return false;
}

int MSGtbl::PutForSend(std::list<MSG*>& batch, MSG*& m) {
    m = nullptr;
    MSGQ& wq = msgtbl[OUTPUT_MSGQ];
    if (wq.qlock.acquire() != 0) return -1;
    wq.mq.splice(wq.mq.end(), batch);
    if (!take_direct(m)) wq.newmsg.broadcast();
    wq.qlock.release();
    if (m != nullptr) VNM_Glob::Log(serial_line(t::SERIAL_SENDING, m));
    return 0;
}

int MSGtbl::SendDone() {
    MSGQ& wq = msgtbl[OUTPUT_MSGQ];
    // Without the lock the flag cannot be given back safely; the output
    // loop's own wait then fails on the same lock.
    if (wq.qlock.acquire() != 0) return -1;
    sending_ = false;
    if (hasSerial(OUTPUT_MSGQ, INPUT_MSGQ)) wq.newmsg.signal();
    wq.qlock.release();
    return 0;
}

void MSGtbl::SendFailed() {
    MSGQ& wq = msgtbl[OUTPUT_MSGQ];
    bool locked = wq.qlock.acquire() == 0;
    sending_ = false;
    send_failed_ = true;
    wq.newmsg.broadcast();
    if (locked) wq.qlock.release();
}

void MSGtbl::ResetSend() {
    MSGQ& wq = msgtbl[OUTPUT_MSGQ];
    bool locked = wq.qlock.acquire() == 0;
    sending_ = false;
    send_failed_ = false;
    if (locked) wq.qlock.release();
}

void MSGtbl::MoreSerial(int qid) {
    MSGQ& q = msgtbl[qid];
    bool locked = q.qlock.acquire() == 0;
    // The output loop is woken only when it has something to take: after
    // every reply it would otherwise wake, look and wait again, a thread's
    // wake-up for nothing on each exchange.
    if (!locked || qid != OUTPUT_MSGQ || hasSerial(OUTPUT_MSGQ, INPUT_MSGQ)) q.newmsg.signal();
    if (locked) q.qlock.release();
}
