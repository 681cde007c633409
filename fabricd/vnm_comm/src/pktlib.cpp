// The request library's hand-over of requests, the takes from the task's
// own queue, the daemon stop and the byte-order walk.
#include "vnm/pktlib.h"

#include <unistd.h>

#include <cassert>
#include <sstream>

#include "qv/table_hold.h"
#include "vnm/msgq.h"
#include "vnm/vnm_glob.h"
#include "vnm/xferlib.h"
#include "vnm_texts.h"

namespace t = vnm_text;

int PktLib::trans_id = 0;
Mutex PktLib::lock;

const char* Qstr(int qid) {
    static const char* const names[] = {" OUTPUT_MSGQ ", " INIT_MSGQ ",  " RECOV_MSGQ",
                                        " ROUTE_MSGQ ",  " DIAGS_MSGQ ", " EXT_MSGQ ",
                                        " SYS_MSGQ ",    " INPUT_MSGQ ", " COMM_MSGQ "};
    return (qid >= 0 && qid < NUM_MSGQ) ? names[qid] : " ILLEGAL MSGQ ";
}

PktLib::PktLib(int q) : qid(q), client(-1), user(0), mlist(), it(mlist.begin()) {}

bool PktLib::is_master() { return VNM_Glob::isaSNM(); }

void PktLib::release_pending() {
    mlist.clear();
    it = mlist.begin();
}

// The built requests reach the output queue as one piece: another task's
// requests to the same target cannot fall between them (a read of a table
// between another transfer's open and its writes takes the service
// processor's one transfer of that table away from it).
//
// When the output loop waits with nothing to send, a task that queues one
// request sends it itself, as the loop would have, and saves the loop's
// wake-up: the task waits for its reply next.  A batch stays the loop's, so
// that the task goes on with its work while its requests go out.  A task
// that holds a table lock leaves its request to the loop too: the send takes
// the transfer layer's lock, which no table lock may come before.
void PktLib::hand_over() {
    const size_t n = mlist.size();
    MSG* direct = nullptr;
    int r = n != 1 || qv::TableHold::held() ? MSGtbl::msgtbl[OUTPUT_MSGQ].PutMsgs(mlist)
                                            : MSGtbl::PutForSend(mlist, direct);
    if (r != 0) {
        // The queue's lock failed: one at a time, as each put can.
        for (MSG* m : mlist) MSGtbl::msgtbl[OUTPUT_MSGQ].PutMsg(m);
    }
    release_pending();
    if (direct != nullptr) XferLib::SendDirect(direct);
}

void PktLib::QueueRequests(int retry) {
    VNM_Glob::Trace(std::string(t::QUEUE_REQUESTS_SIG) + Qstr(qid) + "\n");
    for (MSG* m : mlist) {
        m->msgstate = MSG_REQUEST;
        if (retry != 0) m->retry = static_cast<int16_t>(retry);
    }
    hand_over();
}

// The transaction ids are shared by every request library; `lock` guards
// the counter only (the pending list is its owner's), and nothing is logged
// under it.
int PktLib::next_trans_id() {
    Guard g(lock);
    if (++trans_id == TRANS_ID_WRAP) trans_id = 0;
    return trans_id;
}

int PktLib::QueueTransaction(int retry) {
    int id = next_trans_id();
    std::ostringstream os;
    os << t::QUEUE_TRANSACTION_SIG << t::TID << std::hex << id << t::HAS_ITEMS << mlist.size();
    VNM_Glob::Trace(os.str());
    int16_t k = 0;
    int16_t n = static_cast<int16_t>(mlist.size());
    for (MSG* m : mlist) {
        m->tid = id;
        m->msgstate = MSG_TRAN;
        m->tseq = ++k;
        m->tnum = n;
        if (retry != 0) m->retry = static_cast<int16_t>(retry);
    }
    hand_over();
    return id;
}

int PktLib::QueueRPC(MSG*& m, timeval* tv, int retry) {
    if (mlist.size() != 1) {
        std::list<MSG*> refused;
        refused.swap(mlist);
        release_pending();
        for (MSG* r : refused) {
            r->returncode = RC_ABORTED;
            ReQueueMsg(qid, r);
        }
        return 0;
    }
    int id = next_trans_id();
    std::ostringstream os;
    os << t::QUEUE_RPC_SIG << t::TID << std::hex << id << t::RPC_SINGLE;
    VNM_Glob::Trace(os.str());
    MSG* r = mlist.front();
    r->msgstate = MSG_TRAN;
    r->tid = id;
    r->tseq = 1;
    r->tnum = 1;
    if (retry != 0) r->retry = static_cast<int16_t>(retry);
    hand_over();
    return MSGtbl::msgtbl[qid].GetRPC(m, id, tv);
}

int PktLib::AbortTransaction(int tid) {
    std::ostringstream sig;
    sig << t::ABORT_SIG << t::TID << std::hex << tid;
    VNM_Glob::Trace(sig.str());
    auto abort_from = [tid](int q, const char* text, bool sent) {
        MSG* m = nullptr;
        while (MSGtbl::msgtbl[q].GetTid(m, tid) == 0 && m != nullptr) {
            std::ostringstream os;
            os << text << std::hex << m->tid << t::ABORT_TSEQ << m->tseq;
            VNM_Glob::Err(os.str());
            m->returncode = RC_ABORTED;
            if (sent) XferLib::targets().DecQ(m);
            int home = m->hw.id < NUM_MSGQ ? int(m->hw.id) : int(COMM_MSGQ);
            MSGtbl::msgtbl[home].PutMsg(m);
            if (sent) MSGtbl::MoreSerial(OUTPUT_MSGQ);
            m = nullptr;
        }
    };
    abort_from(INPUT_MSGQ, t::ABORT_INPUT, true);
    abort_from(OUTPUT_MSGQ, t::ABORT_OUTPUT, false);
    return 0;
}

bool PktLib::MsgReady() { return MSGtbl::msgtbl[qid].MsgReady(); }
bool PktLib::ReplyReady() { return MSGtbl::msgtbl[qid].ReplyReady(); }
bool PktLib::AsyncReady() { return MSGtbl::msgtbl[qid].AsyncReady(); }

namespace {
int took(MSG* m, const char* sig) {
    VNM_Glob::Trace(std::string("\n") + sig + m->msgtypestr() + m->msgqidstr());
    m->Decode();
    VNM_Glob::LogMsg(m);
    return 0;
}
}  // namespace

int PktLib::GetMsg(MSG*& m, timeval* tv) {
    int rc = MSGtbl::msgtbl[qid].GetMsg(m, tv);
    return rc != 0 ? rc : took(m, t::GETMSG_SIG);
}

int PktLib::GetReply(MSG*& m, timeval* tv) {
    int rc = MSGtbl::msgtbl[qid].GetReply(m, tv);
    return rc != 0 ? rc : took(m, t::GETREPLY_SIG);
}

int PktLib::GetAsync(MSG*& m, timeval* tv) {
    int rc = MSGtbl::msgtbl[qid].GetAsync(m, tv);
    return rc != 0 ? rc : took(m, t::GETASYNC_SIG);
}

int PktLib::GetOfTypes(MSG*& m, timeval* tv, std::vector<uint8_t> types) {
    int rc = MSGtbl::msgtbl[qid].GetOfTypes(m, tv, std::move(types));
    return rc != 0 ? rc : took(m, t::GETMSG_SIG);
}

int PktLib::ReQueueMsg(int q, MSG* m) {
    VNM_Glob::Trace(std::string(t::REQUEUE_SIG) + t::REQUEUE_FROM + Qstr(qid) + t::REQUEUE_TO +
                    Qstr(q));
    VNM_Glob::LogMsg(m);
    return MSGtbl::msgtbl[q].PutMsg(m);
}

int PktLib::VNMExit() {
    VNM_Glob::Log(std::string(t::EXIT_A) + std::to_string(qid) + t::EXIT_B);
    MSG* m = new MSG;
    assert(m != 0);
    m->hw.msgtype = VN_VNMEXIT;
    int fd = VNM_Glob::filedes[1];
    if (fd != 0 && fd != -1) {
        uint8_t byte = m->hw.msgtype;
        if (::write(fd, &byte, 1) != 1) VNM_Glob::Err(t::EXIT_PIPE_FAILED);
    }
    // Dropped from the queues, deleted at the end of the stop.
    MSGtbl::msgtbl[OUTPUT_MSGQ].SetAside();
    MSGtbl::msgtbl[INPUT_MSGQ].SetAside();
    return MSGtbl::msgtbl[OUTPUT_MSGQ].InsertMsg(m);
}

int PktLib::VNMExit(const char* task) {
    VNM_Glob::setInternalStop(task);
    return VNMExit();
}

void PktLib::EndianConvert(void* buffer, char* fmtstr) {
    if (fmtstr == nullptr || buffer == nullptr) return;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    for (const char* f = fmtstr; *f != '\0'; ++f) {
        size_t width;
        switch (*f) {
            case 'b':
                width = 1;
                break;
            case 's':
                width = 2;
                break;
            case 'i':
                width = 4;
                break;
            case 'h':
                width = 8;
                break;
            default:
                return;
        }
        for (size_t a = 0, b = width - 1; a < b; ++a, --b) {
            uint8_t tmp = p[a];
            p[a] = p[b];
            p[b] = tmp;
        }
        p += width;
    }
}

int PktLib::powerOnReset(int frame, int cage) {
    loc_id_t loc{};
    loc.frame = static_cast<uint32_t>(frame) & 0xFFF;
    loc.uid = static_cast<uint32_t>(cage) & 0xFF;
    if (PowerOffBoundry(loc) != 0 || PowerOnBoundry(loc) != 0 || DcaReset(loc) != 0) {
        release_pending();
        return -1;
    }
    QueueRequests(0);
    return 0;
}
