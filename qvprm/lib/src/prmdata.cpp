// The protocol engine: node control blocks, the send window of one message,
// SYN/SYNACK synchronisation, acknowledgement and retransmission, the timer
// queue the caller drives, the receive path and the completion routines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "prm_internal.h"
#include "qv/timescale.h"

extern "C" {

// Holds either a system errno or a library code. A successful call does not clear it, so it is
// meaningful only after a failure return.
int PrmErrno = 0;

PrmCb_t PrmCb;
PrmCb_t* pPrmCb = &PrmCb;
int PrmClusterMode = 0;
PrmNodeData_t PrmNodeData[kPrmNumNodes];
PrmMsgList_t PrmMsgList;
// Nodes with a running timer, in the order the timers were started. As they share one interval,
// that is also the order of expiry; PrmNextTime looks only at the head, and PrmRetry stops at the
// first node that is not due.
PrmWorkQ_t PrmWorkQ;
// The time against which retransmission timers are set and compared. It stands still during a
// call, so one protocol step sees one consistent time.
struct timeval PrmNowTime;
// Passed to PrmXmit for datagrams without a message. It must stay null, because PrmXmit reads
// through the pointer it is given.
PrmMsg_t* null_prmmsg_ptr = nullptr;
PrmHbClientRoutines_t PrmHb;
PrmHbClientRoutines_t* pPrmHb = &PrmHb;
int delay_usec_per_kb_send = 0;
// Bytes sent since the last pause that do not yet make a full 1024; the remainder carries over to
// the next datagram.
int delay_undelayed_bytes_sent = 0;
int delay_delayed_kb_bytes_sent = 0;
int DepthKickProtocol = 0, DepthSendMsg = 0, DepthMcastMsg = 0, DepthGiveUp = 0, DepthTryAgain = 0,
    DepthXmit = 0;
int PrmSecWhole = 0;
}

namespace {

constexpr PrmMsgType_t kHostTag =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? PRM_ENDIAN_LITTLE : PRM_ENDIAN_BIG;

// Bits that no datagram carries.
constexpr PrmMsgType_t kUnusedBits = 0x0020 | 0x1000 | 0x2000;

// The length of the source route last set on the shared socket. The option stays on the socket
// between sends, so the next send has to know whether there is one to replace or remove.
int PrevIPSrcRtLen = 0;
// An error is logged only when it differs from the one before it, so a lasting network failure
// does not fill the log.
int LastSendErrno = 0;
// Room for a trailer behind the caller's buffers, so that the caller's last
// buffer need not hold it.
unsigned char TrailerRoom[kPrmMaxTrailer];

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// Returns null for a vector without a first buffer. The size of that buffer is not checked, so
// callers must supply a complete header there.
PrmHdr_t* header_of(struct msghdr* mh) {
    if (mh == nullptr || mh->msg_iovlen == 0 || mh->msg_iov == nullptr ||
        mh->msg_iov[0].iov_base == nullptr)
        return nullptr;
    return static_cast<PrmHdr_t*>(mh->msg_iov[0].iov_base);
}

// A time of {0, 0} means that no timer is set; start_timer takes care never to store that value
// for a running one.
bool timer_set(const struct timeval& t) { return t.tv_sec != 0 || t.tv_usec != 0; }

// The comparison is strict, so equal times are not earlier.
bool earlier(const struct timeval& a, const struct timeval& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

bool is_drc(int node) { return (node & 0x30000000) != 0; }

constexpr bool kHostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Works only while Base is the first member of the peer-domain block. The result is null for a
// single-cluster node, and PrmXmit uses that to tell the two domains apart.
PrmDRCNodeCB_t* as_drc(PrmNodeCB_t* pN) {
    return is_drc(pN->Node) ? reinterpret_cast<PrmDRCNodeCB_t*>(pN) : nullptr;
}

void report(PrmNodeCB_t* pN, int node, int handle, int rc, int err, int use) {
    PrmResult_t r{node, handle, rc, err, use};
    // The callback is chosen by the control block's own number and not by the reported one. A
    // multicast reports node -1, whose bits would look like a peer-domain token.
    PrmCallback_t fn = PrmCb.CbFn[is_drc(pN->Node) ? PrmDRCIndex : PrmSRCIndex];
    // The callback may send, give up or remove nodes, so callers make this their last step or look
    // the node up again afterwards.
    if (fn != nullptr) fn(r);
}

// Only empties the slot. UseCnt and the message itself remain the caller's to settle, so the
// pointer has to be saved beforehand.
void clear_window(PrmNodeCB_t* pN) {
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    *pW->PrmMsg = nullptr;
    pW->Count = 0;
    pW->Retries = 0;
}

// The retransmission timer: the next protocol step after one interval.
void start_timer(PrmNodeCB_t* pN) {
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    // Retries is raised as the timer starts, so it is 1 while the first transmission waits for its
    // answer. With unlimited intervals it stands still.
    if (PrmCb.Intervals != kPrmUnlimited) ++pW->Retries;
    const long long us = static_cast<long long>(PrmCb.IntervalSecs) * 1000000LL;
    const long long scaled = static_cast<long long>(static_cast<double>(us) * qv::time_scale());
    // With 2 seconds and a scale of 0.5, one million microseconds are added. From a current
    // .700000 that gives 1700000, carried as one second and .700000.
    long long t = static_cast<long long>(PrmNowTime.tv_usec) + scaled;
    pW->NextTime.tv_sec = PrmNowTime.tv_sec + static_cast<time_t>(t / 1000000LL);
    pW->NextTime.tv_usec = static_cast<suseconds_t>(t % 1000000LL);
    // A sum of exactly zero would read as no timer at all.
    if (!timer_set(pW->NextTime)) pW->NextTime.tv_usec = 1;
    pr_time("PrmTimer: node %d due %ld.%06ld\n", pN->Node, static_cast<long>(pW->NextTime.tv_sec),
            static_cast<long>(pW->NextTime.tv_usec));
    // A node that is already queued moves to the tail, which keeps the queue in order of expiry.
    PrmPutNodeOnWorkQ(pN, &PrmWorkQ);
}

// Moves the first queued message into the empty window.
bool fill_window(PrmNodeCB_t* pN) {
    // Requires an empty window, as the slot is overwritten. The message's use passes from the
    // queue to the window, so UseCnt does not change, and nothing is sent here.
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    PrmMsg_t* pM = nullptr;
    if (EmptyQ(&pN->PrmPreTxQ) || DeqMsg(&pM, &pN->PrmPreTxQ) != 0) return false;
    *pW->PrmMsg = pM;
    pW->Count = 1;
    pW->Retries = 0;
    return true;
}

// Sends the window's message and then whatever the window takes next, as
// long as each send leaves it empty (no-ack messages).
void send_window_and_queue(PrmNodeCB_t* pN) {
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    // The message that waited for the handshake goes first, ahead of the queue, so the order of
    // sending is kept.
    if (pW->Count > 0) PrmXmit(PRM_MSG_DATA, pN, pW->PrmMsg);
    // A no-ack message completes inside PrmXmit and leaves the window empty, so the next one can
    // follow. An acknowledged one stays and ends the loop. The state is tested again because a
    // callback may have changed it.
    while (pN->State == InSync && pW->Count == 0 && fill_window(pN))
        PrmXmit(PRM_MSG_DATA, pN, pW->PrmMsg);
}

int bad_message(const char* why) {
    prm_dbgf(2, "PrmRecvMsg: %s\n", why);
    PrmErrno = PRM_EBADMSG;
    return -1;
}

// Why a datagram of `type` (its trailer flags `flags`) carrying `data_len`
// bytes is no message for buffers of `room` bytes; nullptr when it is one.
const char* unusable(PrmMsgType_t type, uint16_t flags, int data_len, size_t room) {
    // Type 0 is valid only as a heartbeat or its answer, which the trailer flags tell. For DATA, a
    // length field smaller than header and trailer gives a negative data_len and is refused as
    // well.
    switch (type & 0x1F) {
        case 0:
            return (flags & (kPrmTrailerHb | kPrmTrailerHbAck)) != 0 ? nullptr
                                                                     : "not a message kind";
        case PRM_MSG_DATA:
            return data_len < 0 || static_cast<size_t>(data_len) > room
                       ? "data larger than the buffers"
                       : nullptr;
        case PRM_MSG_DATAACK:
        case PRM_MSG_SYN:
        case PRM_MSG_SYNACK:
            return nullptr;
        default:
            return "not a message kind";
    }
}

// The whole-datagram setting's handshake values apply to single-cluster
// nodes: peer-domain traffic is never signed.
bool whole(const PrmNodeCB_t* pN) { return PrmSecWhole != 0 && !is_drc(pN->Node); }

// The next expected number moves past a DATA taken in order; the
// acknowledgement carries the moved number, a no-ack DATA moves it here, so
// that a copy of it is a duplicate however soon it comes.
void accept_in_order(PrmNodeCB_t* pN, bool noack) {
    if (noack)
        ++pN->RcvNxt;
    else
        PrmXmit(PRM_MSG_DATAACK, pN, &null_prmmsg_ptr);
}

// Answers a SYN.  A node that was never in step with the peer starts the
// peer's numbers afresh under the whole-datagram setting: DATA captured
// from an earlier exchange then carries numbers this one does not expect.
void answer_syn(PrmNodeCB_t* pN) {
    // The number has to be chosen before the SYNACK is sent, because the SYNACK carries it and the
    // peer numbers its next DATA from it.
    if (whole(pN) && pN->State != InSync) pN->RcvNxt = static_cast<PrmSeq_t>(PrmRandom32());
    // One below the next number means that no gap is to be skipped: a DATA numbered 8 then
    // presumes 7, and a receiver expecting neither refuses it.
    pN->PresumedNxt = static_cast<PrmSeq_t>(pN->SndNxt - 1);
    pN->State = InSync;
    PrmXmit(PRM_MSG_SYNACK, pN, &null_prmmsg_ptr);
}

}  // namespace

extern "C" {

// ---- header ----

void SET_ENDIAN_TO_MSGTYPE(PrmMsgType_t* type, PrmMsgType_t tag) {
    *type = static_cast<PrmMsgType_t>((*type & ~PRM_ENDIAN_MASK) | (tag & PRM_ENDIAN_MASK));
}

void RESET_ENDIAN_OF_MSGTYPE(PrmMsgType_t* type) { SET_ENDIAN_TO_MSGTYPE(type, PRM_ENDIAN_LITTLE); }

PrmMsgType_t GET_ENDIAN_FROM_MSGTYPE(PrmMsgType_t type) {
    return static_cast<PrmMsgType_t>(type & PRM_ENDIAN_MASK);
}

// Only the type field is put in network order. The other header words travel in the sender's
// order, and the tag inside the type tells the receiver whether to swap them.
int EncodeEndianToMsgTransfer(struct msghdr* mh) {
    PrmHdr_t* h = header_of(mh);
    if (h == nullptr) {
        prm_dbgf(2, "EncodeEndianToMsgTransfer: Unexpected null MsgHdr.\n");
        return PRM_EBADMSG;
    }
    // The tag has to go in before the conversion, since it is part of the converted field.
    SET_ENDIAN_TO_MSGTYPE(&h->MsgType, kHostTag);
    h->MsgType = htons(h->MsgType);
    return 0;
}

// Serves both directions: a receiver brings a foreign header into host order, and a sender undoes
// its own encoding, where the tag matches and only the type is converted back.
int DecodeEndianFromMsgTransfer(struct msghdr* mh, PrmMsgType_t* tag) {
    PrmHdr_t* h = header_of(mh);
    if (h == nullptr) {
        prm_dbgf(2, "DecodeEndianFromMsgTransfer: Unexpected null MsgHdr.\n");
        return PRM_EBADMSG;
    }
    h->MsgType = ntohs(h->MsgType);
    const PrmMsgType_t t = GET_ENDIAN_FROM_MSGTYPE(h->MsgType);
    if (tag != nullptr) *tag = t;
    // A little-endian host takes every tag but its own for big-endian.
    const bool swap =
        kHostTag == PRM_ENDIAN_LITTLE ? t != PRM_ENDIAN_LITTLE : t == PRM_ENDIAN_LITTLE;
    if (swap) {
        uint16_t* f = reinterpret_cast<uint16_t*>(h);
        // Word 0 is the type, which ntohs has already converted. Swapping it here again would
        // spoil it, so the loop starts at 1.
        for (int i = 1; i < 8; ++i) f[i] = swap16(f[i]);
    }
    // The words are now in host order whatever the sender used, so the tag is set to agree with
    // them.
    SET_ENDIAN_TO_MSGTYPE(&h->MsgType, kHostTag);
    return 0;
}

// Compares numbers that wrap at 65536 by the sign of their 16-bit difference. For 2 and 65535 the
// difference is 3, so 2 is the later one; equal numbers are not later.
int PrmSeqLater(PrmSeq_t a, PrmSeq_t b) { return static_cast<int16_t>(a - b) > 0; }

// Never returns 0, because a SynNonce of 0 stands for no handshake value.
uint32_t PrmRandom32(void) {
    uint32_t v = 0;
    while (v == 0) {
        if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
            // No kernel randomness: the clock's microseconds and the
            // process still differ between incarnations.
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            v = static_cast<uint32_t>(tv.tv_usec) * 2654435761u ^ static_cast<uint32_t>(tv.tv_sec) ^
                static_cast<uint32_t>(getpid()) << 16;
        }
    }
    return v;
}

// ---- state ----

void PrmRefreshNow(void) { gettimeofday(&PrmNowTime, nullptr); }

int PrmInitData(void) {
    // Peer nodes are freed first, while the timer queue they may be linked into is still intact.
    PrmDRCFreeAll();
    memset(&PrmCb, 0, sizeof PrmCb);
    pPrmCb = &PrmCb;
    PrmErrno = 0;
    PrmMsgList = PrmMsgList_t{};
    PrmWorkQ = PrmWorkQ_t{};
    for (int i = 0; i < kPrmNumNodes; ++i) {
        PrmNodeData_t& d = PrmNodeData[i];
        memset(&d, 0, sizeof d);
        d.CB.Node = i;
        d.CB.PrmSendWindow.MaxCount = 1;
        // The window points into its own table entry, and clear_window writes through that
        // pointer. An entry must therefore not be copied or moved.
        d.CB.PrmSendWindow.PrmMsg = &d.Slot;
    }
    PrmCb.NumNodes = kPrmNumNodes;
    PrmDRCHbQueue_t& q = PrmCb.HbQ;
    // The first heartbeat round finds no current group and flips the order, so it runs forward
    // from the head.
    q.Order = PRM_HB_BACK;
    q.MS_RcvBufSz = 0x40000;
    q.Tuning.Frequency = 12;
    q.Tuning.Sensitivity = 8;
    // Makes the first PrmConfigHeartbeat compute interval and group size even though the ring is
    // still empty.
    q.Flags = kHbReconfig;
    q.MaxGrpSz = 64;
    q.MaxMissed = 8;
    q.MaxIPRetries = 3;
    PrevIPSrcRtLen = 0;
    LastSendErrno = 0;
    return 0;
}

int PrmBaseInit(char* ServiceName, int* ReadSock, int* ICMPSock) {
    // This wipes the message list, the timer queue and the control blocks, so it has to come
    // before everything that stores a setting in PrmCb.
    if (PrmInitData() < 0) {
        PrmErrno = PRM_EINITDATA;
        prm_fail("PrmBaseInit", "PrmInitData", PrmErrno);
        return -1;
    }
    if (ServiceName == nullptr) {
        PrmErrno = EINVAL;
        return -1;
    }
    int port = 0;
    const int n = atoi(ServiceName);
    // A number from 1025 to 32767 is used as the port directly. Other text, "80" included, is
    // looked up as a service name.
    if (n >= 1025 && n <= 32767) {
        port = htons(static_cast<uint16_t>(n));
    } else if (ServiceToPort(ServiceName, "udp", &port) != 0) {
        PrmErrno = PRM_ENOSERVICE;
        prm_fail("PrmBaseInit", "ServiceToPort", PrmErrno);
        return -1;
    }
    // Kept in network order, so it can be copied into an address and compared with the ports of a
    // quoted UDP header without conversion.
    PrmCb.Port = port;
    if (ReadSock == nullptr) {
        PrmErrno = EINVAL;
        return -1;
    }
    const int fd = OpenUdpSocket(port);
    if (fd < 0) {
        PrmErrno = PRM_EUDPSOCK;
        prm_fail("PrmBaseInit", "OpenUdpSocket", PrmErrno);
        return -1;
    }
    if (ICMPSock != nullptr) {
        const int ic = OpenICMPSocket(port);
        if (ic < 0) {
            // Without the ICMP socket the base is not set up: a later attempt
            // must be able to bind the port again.
            close(fd);
            PrmErrno = PRM_EICMPSOCK;
            prm_fail("PrmBaseInit", "OpenICMPSocket", PrmErrno);
            return -1;
        }
        PrmCb.ICMPSock = ic;
        *ICMPSock = ic;
    }
    PrmCb.ReadSock = fd;
    *ReadSock = fd;
    delay_undelayed_bytes_sent = 0;
    delay_delayed_kb_bytes_sent = 0;
    // A set variable replaces the delay given earlier through PrmSetDelayFactor; an unset one
    // leaves that delay alone.
    if (const char* d = getenv("PRM_DELAY_USEC_PER_KB_SEND"); d != nullptr)
        delay_usec_per_kb_send = atoi(d);
    // Set last, so that after a failure PrmClusterMode is still 0 and the next initialisation call
    // tries the base again.
    PrmClusterMode |= kModeBase;
    return 0;
}

// The gate for both domains: a node number yields a control block only while its mode is on.
// Callers need no separate mode check, but they must handle null.
PrmNodeCB_t* PrmGetNodeCB(int Node) {
    if (is_drc(Node)) {
        PrmDRCNodeCB_t* d = PrmGetDRCNodeCB(Node);
        return d != nullptr ? &d->Base : nullptr;
    }
    if (Node < 0 || Node >= kPrmNumNodes || !(PrmClusterMode & kModeSRC)) return nullptr;
    return &PrmNodeData[Node].CB;
}

// Unlike PrmGetNodeCB, this does not ask whether single-cluster mode is on; the number only has to
// be in range.
PrmPreTxQ_t* PrmGetPreTxQ(int Node) {
    if (is_drc(Node)) {
        PrmDRCNodeCB_t* d = PrmGetDRCNodeCB(Node);
        return d != nullptr ? &d->Base.PrmPreTxQ : nullptr;
    }
    if (Node < 0 || Node >= kPrmNumNodes) return nullptr;
    return &PrmNodeData[Node].CB.PrmPreTxQ;
}

PrmSendWindow_t* PrmGetSendWindow(int Node) {
    if (is_drc(Node)) {
        PrmDRCNodeCB_t* d = PrmGetDRCNodeCB(Node);
        return d != nullptr ? &d->Base.PrmSendWindow : nullptr;
    }
    if (Node < 0 || Node >= kPrmNumNodes) return nullptr;
    return &PrmNodeData[Node].CB.PrmSendWindow;
}

// Searches the addresses that PrmXmit stored when it last sent. A node that has not been sent to
// has no address family yet and is skipped, so it cannot be found here.
int PrmInaddrToNode(struct in_addr addr) {
    if (!(PrmClusterMode & kModeSRC)) return -1;
    for (int i = 0; i < kPrmNumNodes; ++i) {
        const struct sockaddr_in& s = PrmNodeData[i].CB.Sinaddr;
        if (s.sin_family == AF_INET && s.sin_addr.s_addr == addr.s_addr) return i;
    }
    return -1;
}

int PrmPutNodeOnWorkQ(PrmNodeCB_t* pN, PrmWorkQ_t* q) {
    // Unlinking first allows the call for a node that is already queued; without it the node would
    // be linked twice.
    PrmRemoveNodeFromWorkQ(pN);
    pN->prev = q->tail;
    pN->next = nullptr;
    if (q->tail != nullptr)
        q->tail->next = pN;
    else
        q->head = pN;
    q->tail = pN;
    pN->anchor = q;
    return 0;
}

// The anchor says whether the node is queued at all. A null anchor makes the call harmless, so
// PrmStopTimer can be used without asking first.
int PrmRemoveNodeFromWorkQ(PrmNodeCB_t* pN) {
    PrmWorkQ_t* q = pN->anchor;
    if (q != nullptr) {
        if (pN->prev != nullptr)
            pN->prev->next = pN->next;
        else
            q->head = pN->next;
        if (pN->next != nullptr)
            pN->next->prev = pN->prev;
        else
            q->tail = pN->prev;
    }
    pN->anchor = nullptr;
    pN->next = pN->prev = nullptr;
    return 0;
}

void PrmStopTimer(PrmNodeCB_t* pN) {
    // Time and queue entry are cleared together. PrmNextTime and PrmRetry treat a queued node
    // without a time as an irregularity, log it and remove it.
    pN->PrmSendWindow.NextTime = timeval{0, 0};
    PrmRemoveNodeFromWorkQ(pN);
}

PrmMsg_t* PrmAllocMsg(void) {
    // Zeroed memory is relied on: UseCnt starts at 0 and the header slot starts empty.
    auto* pM = static_cast<PrmMsg_t*>(calloc(1, sizeof(PrmMsg_t)));
    if (pM == nullptr) {
        PrmErrno = ENOMEM;
        prm_fail("PrmAllocMsg", "ENOMEM", PrmErrno);
        return nullptr;
    }
    // Each message is linked here for as long as it exists, whichever window or queues hold it.
    // PrmPurge and PrmDataMessages find messages through this list.
    pM->anchor = &PrmMsgList;
    pM->prev = PrmMsgList.tail;
    if (PrmMsgList.tail != nullptr)
        PrmMsgList.tail->next = pM;
    else
        PrmMsgList.head = pM;
    PrmMsgList.tail = pM;
    return pM;
}

// Unlinks the message from PrmMsgList only. It must already have left the windows and queues,
// which would otherwise keep a pointer to freed memory. The caller's buffers are not touched.
int PrmDeallocMsg(PrmMsg_t* pM) {
    if (pM->prev != nullptr)
        pM->prev->next = pM->next;
    else
        PrmMsgList.head = pM->next;
    if (pM->next != nullptr)
        pM->next->prev = pM->prev;
    else
        PrmMsgList.tail = pM->prev;
    free(pM);
    return 0;
}

void PrmReleaseMsg(PrmMsg_t* pM) { PrmDeallocMsg(pM); }

int PrmInWindow(PrmNodeCB_t* pN) { return pN->PrmSendWindow.Count; }

PrmMsg_t* PrmWindowMsg(PrmNodeCB_t* pN) {
    // Count decides, not the pointer, so the slot is not read when the window is empty.
    return pN->PrmSendWindow.Count > 0 ? *pN->PrmSendWindow.PrmMsg : nullptr;
}

// Clears the waiting queues only. The windows need their sequence numbers and timers settled, and
// PrmPurge does that itself.
int PrmDataPurge(int ApplHandle) {
    if (PrmClusterMode & kModeSRC)
        for (int i = 0; i < kPrmNumNodes; ++i)
            PurgeMsgFromQ(&PrmNodeData[i].CB.PrmPreTxQ, ApplHandle);
    if (PrmClusterMode & kModeDRC)
        PrmForEachDRCNode(
            [&](PrmDRCNodeCB_t* d) { PurgeMsgFromQ(&d->Base.PrmPreTxQ, ApplHandle); });
    return 0;
}

int PrmDataMessages(void) {
    int n = 0;
    // Adds up uses rather than messages, so a multicast that three nodes still hold counts as 3.
    for (PrmMsg_t* m = PrmMsgList.head; m != nullptr; m = m->next) n += m->UseCnt;
    return n;
}

void PrmTraceState(const char* who, PrmNodeCB_t* pN) {
    // The numbers appear in the order state, then SndNxt, RcvNxt, SndUna and PresumedNxt, then the
    // connection number and the window count.
    pr_xmit("%s: Now node %d state = %d:%d.%d.%d.%d:%d:%d\n", who, pN->Node, pN->State, pN->SndNxt,
            pN->RcvNxt, pN->SndUna, pN->PresumedNxt, pN->ConnNbr, pN->PrmSendWindow.Count);
}

// ---- completions (each reports last: the callback may re-enter) ----

int PrmSuccess(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t* /*pW*/) {
    // Use count and handle are copied now because the message may be freed before the report that
    // needs them.
    const int use = --pM->UseCnt;
    const int handle = pM->ApplHandle;
    clear_window(pN);
    // After DATA 7 was acknowledged SndNxt is 8, so SndUna becomes 8 and PresumedNxt 7. The next
    // DATA carries 8 and does not allow a gap before it.
    pN->SndUna = pN->SndNxt;
    pN->PresumedNxt = static_cast<PrmSeq_t>(pN->SndNxt - 1);
    PrmStopTimer(pN);
    // Freed before the report, so a callback that sends again already finds an empty window and a
    // settled message list.
    if (use <= 0) PrmDeallocMsg(pM);
    report(pN, pN->Node, handle, 0, 0, use);
    return 0;
}

namespace {
// A no-ack message leaves the window with the numbers moved past it, sent or
// not: its first transmission took a number (SndNxt), and the receiver, still
// expecting that number, skips it only when the next DATA presumes it may.
int noack_done(PrmMsg_t** ppM, PrmNodeCB_t* pN, int rc = 0, int err = 0) {
    PrmMsg_t* pM = *ppM;
    const int use = --pM->UseCnt;
    const int handle = pM->ApplHandle;
    const bool multi = pM->ApiUsed != 0;
    // An out-of-band message took no number and was not in the window. The window may hold a
    // different message at that moment, and its numbers and timer must not be disturbed.
    if (!(pM->MsgTypeMask & PRM_MSG_OOB) && PrmWindowMsg(pN) == pM) {
        pN->SndUna = pN->PresumedNxt = pN->SndNxt;
        clear_window(pN);
        PrmStopTimer(pN);
    }
    // The caller's pointer is set to null along with the release, which is how PrmMcastMsg learns
    // that its shared message is gone.
    if (use <= 0) {
        PrmDeallocMsg(pM);
        *ppM = nullptr;
    }
    // A multicast to three nodes passes here with use counts 2, 1 and 0, and only the last one is
    // reported, with node -1. A message for one node is reported at once.
    if (!multi || use <= 0) report(pN, multi ? -1 : pN->Node, handle, rc, err, use);
    return 0;
}
}  // namespace

int PrmSealFailed(PrmMsg_t* pM, PrmNodeCB_t* pN) {
    // The message stays in the window with no timer running. Nothing more happens to it until the
    // caller decides through PrmTryAgain or PrmGiveUp.
    PrmStopTimer(pN);
    report(pN, pN->Node, pM->ApplHandle, -1, PRM_ENOSEC, pM->UseCnt);
    return 0;
}

// Nobody is going to acknowledge or retry such a message, so a failed signature completes it, with
// PRM_ENOSEC in the report.
int PrmSealFailedNoack(PrmMsg_t** ppM, PrmNodeCB_t* pN) {
    return noack_done(ppM, pN, -1, PRM_ENOSEC);
}

int PrmSuccessNoack(PrmMsg_t** ppM, PrmNodeCB_t* pN, PrmSendWindow_t*) {
    return noack_done(ppM, pN);
}

int PrmUnreachNoack(PrmMsg_t** ppM, PrmNodeCB_t* pN, PrmSendWindow_t*) {
    return noack_done(ppM, pN);
}

int PrmUnreach(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t*) {
    // As with a timeout, the message keeps its place in the window and waits for the caller's
    // decision, so its use count is reported unchanged.
    PrmStopTimer(pN);
    report(pN, pN->Node, pM->ApplHandle, -1, EHOSTUNREACH, pM->UseCnt);
    return 0;
}

int PrmTimedOut(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t*) {
    // Slot 5 is what PrmDumpState prints as the retry limit count.
    ++pN->Count[5];
    PrmStopTimer(pN);
    report(pN, pN->Node, pM->ApplHandle, -1, ETIMEDOUT, pM->UseCnt);
    return 0;
}

int PrmPortUnreach(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t*) {
    ++pN->Count[6];
    PrmStopTimer(pN);
    // The refusal may arrive when nothing is in the window. The report then carries handle 0 and
    // 0x7FFFFFFF as the use count.
    report(pN, pN->Node, pM != nullptr ? pM->ApplHandle : 0, -1, ECONNREFUSED,
           pM != nullptr ? pM->UseCnt : 0x7FFFFFFF);
    return 0;
}

int PrmCleanPreTxQ(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t*) {
    ++pN->Count[5];
    PrmStopTimer(pN);
    // Reported with a use count of 0 although the message still exists at this point; PrmGiveUp
    // releases it right after the report.
    report(pN, pN->Node, pM->ApplHandle, -1, PRM_EGIVEUPQ, 0);
    return 0;
}

// ---- transmission ----

int PrmXmit(short MsgType, PrmNodeCB_t* pN, PrmMsg_t** ppM) {
    // Builds the header, finds a route, adds the trailer, sends, and then starts the timer or
    // completes the message. A failure on the way is charged to the message concerned, so that it
    // is either completed or left to its timer or the caller.
    Depth depth(DepthXmit);
    const int base = MsgType & 0x0F;
    const bool rexmit = (MsgType & PRM_MSG_REXMIT) != 0;
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    PrmMsg_t* pM = ppM != nullptr ? *ppM : nullptr;
    PrmDRCNodeCB_t* pD = as_drc(pN);
    PrmHdr_t hdr{};
    hdr.MsgType = static_cast<PrmMsgType_t>(base);
    uint16_t trailer_flags = 0;
    if (pD != nullptr) {
        // A token needs more than sixteen bits, so both header fields carry a fixed value. The
        // trailer identifies the peer instead.
        hdr.SrcNode = hdr.DestNode = static_cast<int16_t>(0xFFF0);
        if (MsgType & PRM_MSG_HB)
            trailer_flags = kPrmTrailerHb;
        else if (MsgType & PRM_MSG_HBACK)
            trailer_flags = kPrmTrailerHbAck;
    } else {
        hdr.SrcNode = static_cast<int16_t>(PrmCb.ThisNode);
        hdr.DestNode = static_cast<int16_t>(pN->Node);
    }
    // A heartbeat or its answer alone is a datagram of type 0.
    const bool hb_only = trailer_flags != 0 && base == 0;
    hdr.Length = 16;
    bool oob = false, noack = false;
    switch (base) {
        case PRM_MSG_DATA: {
            // A DATA call without a message only leaves the switch here; the check below turns it
            // into an internal error before anything is sent.
            if (pM == nullptr) break;
            oob = (pM->MsgTypeMask & PRM_MSG_OOB) != 0;
            noack = (pM->MsgTypeMask & PRM_MSG_NOACK) != 0;
            // The slot borrows a header on this function's stack. It is filled in anew for each
            // transmission and has no meaning between calls.
            pM->Message.IoVec[0].iov_base = &hdr;
            pM->Message.IoVec[0].iov_len = sizeof hdr;
            size_t sum = 0;
            // Slot 0 has just been set, so the header is included: 100 bytes of data give a length
            // of 116.
            for (int i = 0; i < pM->Message.VecLen; ++i) sum += pM->Message.IoVec[i].iov_len;
            hdr.Length = static_cast<int16_t>(sum);
            hdr.MsgType |= pM->MsgTypeMask;
            hdr.ConnNbr = static_cast<int16_t>(pN->ConnNbr);
            hdr.PresumedNxt = pN->PresumedNxt;
            if (!rexmit) {
                ++pN->Count[0];
                pW->Retries = 0;
                // A first transmission takes the number even if the send fails later on. With
                // SndNxt at 7 it carries 7, SndNxt becomes 8 and SndUna stays 7, so a
                // retransmission finds its number in SndUna.
                if (!oob) hdr.SeqNbr1 = pN->SndNxt++;
            } else {
                hdr.SeqNbr1 = pN->SndUna;
            }
            break;
        }
        case PRM_MSG_DATAACK:
            hdr.ConnNbr = static_cast<int16_t>(pN->ConnNbr);
            // A first acknowledgement moves RcvNxt past the DATA just taken. A repeated one, for a
            // duplicate, sends the number unchanged.
            if (!rexmit) ++pN->RcvNxt;
            hdr.SeqNbr2 = pN->RcvNxt;
            break;
        case PRM_MSG_SYN:
            if (!rexmit) pW->Retries = 0;
            // A fresh value for each handshake; retransmissions repeat it.
            if (whole(pN)) {
                // PrmKickProtocol sets the value to 0 to begin a new handshake with a
                // retransmission flag, so zero has to draw a new one here as well.
                if (!rexmit || pN->SynNonce == 0) pN->SynNonce = PrmRandom32();
                // The 32-bit value is split over two 16-bit fields: 0x12345678 travels as 0x5678
                // and 0x1234.
                hdr.SeqNbr1 = static_cast<PrmSeq_t>(pN->SynNonce);
                hdr.SeqNbr2 = static_cast<PrmSeq_t>(pN->SynNonce >> 16);
            }
            break;
        case PRM_MSG_SYNACK:
            hdr.ConnNbr = static_cast<int16_t>(pN->ConnNbr);
            // The peer takes SeqNbr1 as the number it expects next and SeqNbr2 as the number it
            // sends next. Sending SndUna means that a message still unacknowledged here is
            // accepted when it goes out.
            hdr.SeqNbr1 = pN->SndUna;
            hdr.SeqNbr2 = pN->RcvNxt;
            if (whole(pN)) {
                // Echoes the value of the peer's SYN, low half here and high half in ConnNbr, so
                // that the peer can tell which SYN this answers.
                hdr.PresumedNxt = static_cast<PrmSeq_t>(pN->PeerSynNonce);
                hdr.ConnNbr = static_cast<int16_t>(pN->PeerSynNonce >> 16);
            }
            break;
        default:
            break;
    }
    if ((!hb_only && base != PRM_MSG_DATA && base != PRM_MSG_DATAACK && base != PRM_MSG_SYN &&
         base != PRM_MSG_SYNACK) ||
        (base == PRM_MSG_DATA && pM == nullptr)) {
        // Anything but the known kinds ends here, before a timer is started or a datagram leaves.
        PrmErrno = PRM_EINTERNAL;
        prm_dbgf(1, "PrmXmit(): hit internal error on line %d drc_snd=%d flags=%d.\n", __LINE__,
                 pD != nullptr, MsgType);
        return -1;
    }
    if (pD != nullptr) {
        // Ordinary traffic doubles as heartbeat: whatever asks for an answer counts as one sent,
        // and an acknowledgement or SYNACK counts as an answer. The heartbeat round judges the
        // node by these bits.
        if (base == PRM_MSG_DATA || base == PRM_MSG_SYN || trailer_flags == kPrmTrailerHb)
            pD->Flags |= kDRCHbSent;
        else
            pD->Flags |= kDRCHbAnsSent;
    }
    // A message that must be answered keeps its timer running, whatever
    // becomes of this transmission.
    const bool timed = (base == PRM_MSG_DATA && !oob) || base == PRM_MSG_SYN;
    // True when a message stands behind this datagram. A SYN counts if the window already holds
    // the message it is meant to make way for.
    const bool holds = base == PRM_MSG_DATA || (base == PRM_MSG_SYN && pW->Count > 0);

    pN->Sinaddr.sin_family = AF_INET;
    pN->Sinaddr.sin_port = static_cast<in_port_t>(PrmCb.Port);
    uint32_t route[kPrmMaxHops] = {};
    uint16_t hops = 0;
    enum { kIp, kDaemon, kNone } how = kNone;
    if (pD != nullptr) {
        struct in_addr ip {};
        // A nonzero last argument keeps the current address until its tries are used up. A
        // heartbeat passes 1 each time, so repeated heartbeats move on through the addresses too.
        if (PrmDRCSelectIP(pD, &ip, hb_only ? 1 : pW->Retries) != 0) {
            prm_dbgf(2, "PrmXmit(): PrmDRCSelectIP() failed.\n");
            pD->Flags &= ~kDRCForceHb;
            // Every message completes: without an address the message's
            // timer still runs, so it times out like an unanswered one.
            if (timed) start_timer(pN);
            return -1;
        }
        pN->Sinaddr.sin_addr = ip;
        how = kIp;
        // Peer-domain datagrams use the same socket, so a source route left by an earlier
        // single-cluster send has to be taken off first.
        if (PrevIPSrcRtLen != 0) {
            PrevIPSrcRtLen = 0;
            SetSrcRt(PrmCb.ReadSock, nullptr, 0);
        }
    } else if (pPrmHb->hb_read_ip_route != nullptr &&
               pPrmHb->hb_read_ip_route(pN->Node, &route, &hops) == kHbSuccess && hops >= 1 &&
               hops <= kPrmMaxHops)
        how = kIp;
    else if (pPrmHb->hb_get_errno != nullptr && pPrmHb->hb_get_errno() == kHbDaemonRouteOnly)
        how = kDaemon;

    if (how == kNone) {
        if (holds) {
            // For a SYN the message concerned is the one waiting in the window, not the null
            // pointer that was passed in.
            PrmMsg_t* held = base == PRM_MSG_DATA ? pM : PrmWindowMsg(pN);
            if (held != nullptr && (held->MsgTypeMask & (PRM_MSG_NOACK | PRM_MSG_OOB))) {
                // A message that is not acknowledged is not retried, so a missing route completes
                // it now.
                PrmUnreachNoack(base == PRM_MSG_DATA ? ppM : pW->PrmMsg, pN, pW);
            } else {
                // The mark is read when the timer expires: PrmKickProtocol then either reports the
                // message as unreachable or tries again, because a route may have come back.
                pN->Unreachable = 1;
                ++pN->Count[7];
                start_timer(pN);
            }
        }
        PrmErrno = EHOSTUNREACH;
        pr_dbg("...PrmXmit: Node %d is unreachable\n", pN->Node);
        return 0;
    }
    if (how == kIp && pD == nullptr) {
        // The last hop is the destination itself. PrmInaddrToNode later matches this address when
        // a port is reported unreachable.
        pN->Sinaddr.sin_addr.s_addr = route[hops - 1];
        if (hops == 1) {
            pN->IPSrcRtLen = 0;
        } else {
            pN->IPSrcRt[0] = 1;     // no operation, for alignment
            pN->IPSrcRt[1] = 0x83;  // loose source and record route
            // With two hops the option length is 3 + 8 = 11, and the leading no-operation byte
            // brings the whole to 12. The addresses thereby start on a four-byte boundary.
            pN->IPSrcRt[2] = static_cast<unsigned char>(3 + 4 * hops);
            pN->IPSrcRt[3] = 4;
            memcpy(pN->IPSrcRt + 4, route, 4 * static_cast<size_t>(hops));
            pN->IPSrcRtLen = 4 + 4 * hops;
        }
        // Two direct sends in a row need no socket call. A direct send after a routed one does,
        // since the length of 0 removes the old route.
        if (pN->IPSrcRtLen != 0 || PrevIPSrcRtLen != 0) {
            PrevIPSrcRtLen = pN->IPSrcRtLen;
            SetSrcRt(PrmCb.ReadSock, pN->IPSrcRt, pN->IPSrcRtLen);
        }
    }

    // The datagram's buffers, with room for a trailer behind them.
    struct iovec v[kPrmMaxIov + 2];
    size_t cnt = 1;
    v[0] = iovec{&hdr, sizeof hdr};
    if (base == PRM_MSG_DATA) {
        cnt = static_cast<size_t>(pM->Message.VecLen);
        // The buffer list is copied so that a trailer can be appended without altering the
        // message, which may be sent again.
        for (size_t i = 0; i < cnt; ++i) v[i] = pM->Message.IoVec[i];
    }
    struct msghdr mh {};
    mh.msg_name = &pN->Sinaddr;
    mh.msg_namelen = sizeof pN->Sinaddr;
    mh.msg_iov = v;
    mh.msg_iovlen = cnt;
    // The length without a trailer. It is restored after the send and is also the amount counted
    // for pacing.
    const int16_t saved_len = hdr.Length;
    unsigned char drc_trailer[kPrmDRCTrailerSize];
    unsigned char sec_trailer[kPrmSecMaxTrailer];
    if (pD != nullptr) {
        PrmDRCTrailer_t t{};
        t.Version = 1;
        t.SessionState = static_cast<uint8_t>(pD->SessionState);
        t.Flags = trailer_flags;
        t.ClientToken = PrmCb.DRCClientToken;
        t.SrcNodeID = PrmCb.NodeID;
        // Our own session goes in as the source and the peer's as the destination. The receiver
        // compares them crosswise in PrmCheckSessionState.
        t.SrcSessId = pD->SrcSessId;
        t.DstSessId = pD->DstSessId;
        // Written in the host's byte order, like the header words, so the one tag in the type
        // field describes both.
        PrmDRCEncodeTrailer(&t, drc_trailer, kHostBig);
        hdr.MsgType |= PRM_MSG_DRCEXT;
        v[mh.msg_iovlen++] = iovec{drc_trailer, sizeof drc_trailer};
        hdr.Length = static_cast<int16_t>(hdr.Length + kPrmDRCTrailerSize);
    } else {
        // Fails closed: what cannot be signed while security is on (or
        // before any key state was loaded) is not sent.
        int why = prmsec_fetch_key_from_hats(&PrmCb);
        // A failed refresh is tolerated when some key state was loaded before; sending then goes
        // on under that state.
        if (why == 0 || prmsec_loaded()) {
            why = 0;
            if (prmsec_am_i_secure(&PrmCb)) {
                memset(sec_trailer, 0, sizeof sec_trailer);
                // Signing comes before the type field is converted for the wire and may extend the
                // buffer list and the length.
                why = prmsec_seal_message_HATS(&mh, sec_trailer);
                if (why == 0) ++pN->N_SecXmitted;
            }
        }
        if (why != 0) {
            hdr.Length = saved_len;
            if (base == PRM_MSG_DATA) pM->Message.IoVec[0] = iovec{nullptr, 0};
            prm_fail("PrmXmit", "prmsec_seal_message_HATS", PRM_ENOSEC);
            // A no-ack or out-of-band message completes with the failure. Any other stays in the
            // window for the caller to decide about.
            if (holds) {
                PrmMsg_t* held = base == PRM_MSG_DATA ? pM : PrmWindowMsg(pN);
                if (held != nullptr && (held->MsgTypeMask & (PRM_MSG_NOACK | PRM_MSG_OOB)))
                    PrmSealFailedNoack(base == PRM_MSG_DATA ? ppM : pW->PrmMsg, pN);
                else if (held != nullptr)
                    PrmSealFailed(held, pN);
            }
            // Set again after the reports, because a callback may have called the library and
            // changed it.
            PrmErrno = PRM_ENOSEC;
            return -1;
        }
    }
    EncodeEndianToMsgTransfer(&mh);

    bool refused = false;
    if (how == kIp) {
        if (sendmsg(PrmCb.ReadSock, &mh, 0) < 0) {
            // A failed send is treated like a lost datagram: the timer below still starts, and the
            // function does not return an error for it.
            PrmErrno = errno;
            if (PrmErrno != LastSendErrno)
                prm_dbgf(0, "PrmSendTo: sendmsg err=%d (%s)\n", PrmErrno, PrmStrerror(PrmErrno));
            LastSendErrno = PrmErrno;
        } else if (delay_usec_per_kb_send > 0) {
            delay_undelayed_bytes_sent += saved_len;
            if (delay_undelayed_bytes_sent >= 1024) {
                // With 3000 bytes pending, n is 2, the pause is twice the configured delay, and
                // 952 bytes are carried over.
                const int n = delay_undelayed_bytes_sent / 1024;
                usleep(static_cast<useconds_t>(n) *
                       static_cast<useconds_t>(delay_usec_per_kb_send));
                delay_undelayed_bytes_sent -= n * 1024;
                delay_delayed_kb_bytes_sent += n;
            }
        }
    } else {
        int node = pN->Node;
        if (pPrmHb->hb_daemon_route_mcast == nullptr ||
            pPrmHb->hb_daemon_route_mcast(mh.msg_iov, static_cast<int>(mh.msg_iovlen), PrmCb.Port,
                                          &node, 1) != kHbSuccess)
            refused = true;
    }
    // Undoes the conversion on the local header. The datagram has already been handed over, so
    // this does not affect what was sent.
    DecodeEndianFromMsgTransfer(&mh, nullptr);
    hdr.MsgType = static_cast<PrmMsgType_t>(hdr.MsgType & ~(PRM_MSG_SECEXT | PRM_MSG_DRCEXT));
    hdr.Length = saved_len;
    if (pD != nullptr) pD->Flags &= ~kDRCForceHb;
    // The borrowed header slot is cleared before the completions, which may run callbacks or free
    // the message.
    if (base == PRM_MSG_DATA) pM->Message.IoVec[0] = iovec{nullptr, 0};

    // The timer has to start before a no-ack message is completed, because that completion stops
    // it. In the reverse order a timer would keep running for an empty window.
    if (timed) start_timer(pN);
    if (refused) {
        // Every message completes: a refused no-ack or out-of-band message
        // now, an acknowledged one through its timer.
        PrmErrno = PRM_EDAEMONROUTE;
        prm_fail("PrmXmit", "hb_daemon_route_mcast", PrmErrno);
        if (base == PRM_MSG_DATA && (oob || noack)) PrmUnreachNoack(ppM, pN, pW);
        // Set a second time because the completion above may have run a callback that changed it.
        PrmErrno = PRM_EDAEMONROUTE;
        return -1;
    }
    // Without an acknowledgement to wait for, the message is done once it has been handed to the
    // network.
    if (base == PRM_MSG_DATA && (oob || noack)) PrmSuccessNoack(ppM, pN, pW);
    return 0;
}

// ---- protocol step ----

int PrmKickProtocol(int Node) {
    // One protocol step for one node. An occupied window is only driven by its timer; an empty one
    // takes the next queued message and, if needed, starts the handshake. The caller must have
    // refreshed PrmNowTime.
    Depth depth(DepthKickProtocol);
    PrmNodeCB_t* pN = PrmGetNodeCB(Node);
    if (pN == nullptr) {
        PrmErrno = PRM_EDESTNOTINCONFIG;
        return -1;
    }
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    const bool expired = timer_set(pW->NextTime) && earlier(pW->NextTime, PrmNowTime);
    if (pW->Count > 0) {
        PrmMsg_t* pM = *pW->PrmMsg;
        if (pN->Unreachable && expired) {
            pN->Unreachable = 0;
            // Without this flag the mark is simply cleared, and the normal retransmission below
            // looks for a route again.
            if (pM->HostDown) {
                PrmUnreach(pM, pN, pW);
                // The report stopped the timer and its callback may have given the message up.
                // Stepping again lets a queued message move in; if the old one is still there, it
                // finds nothing expired.
                PrmKickProtocol(Node);
                return 0;
            }
        }
        if (expired) {
            // Retries is 1 at the first expiry, so that is counted in slot 1. From the fourth on,
            // all are counted in slot 4.
            ++pN->Count[pW->Retries < 4 ? pW->Retries : 4];
            // With Intervals at 3, the first transmission waits with Retries 1 and two
            // retransmissions follow with 2 and 3. The third expiry then reports the timeout.
            if (pW->Retries < PrmCb.Intervals) {
                if (pN->State == SYNSent) {
                    PrmXmit(PRM_MSG_SYN | PRM_MSG_REXMIT, pN, &null_prmmsg_ptr);
                } else if (pN->State == InSync) {
                    PrmXmit(PRM_MSG_DATA | PRM_MSG_REXMIT, pN, pW->PrmMsg);
                } else {
                    // A message waiting in the window of an unsynchronised
                    // node: synchronise first, as a new handshake.
                    pN->State = SYNSent;
                    pN->SynNonce = 0;
                    PrmXmit(PRM_MSG_SYN | PRM_MSG_REXMIT, pN, &null_prmmsg_ptr);
                }
            } else {
                // The message remains in the window after this, without a timer, so the node's
                // queue stands still until the caller decides.
                PrmTimedOut(pM, pN, pW);
            }
        }
    } else {
        switch (pN->State) {
            // A handshake with an empty window comes about when DATA arrives from a node that is
            // not in step.
            case SYNSent:
                if (expired) {
                    ++pN->Count[pW->Retries < 4 ? pW->Retries : 4];
                    if (pW->Retries >= PrmCb.Intervals) {
                        ++pN->Count[5];
                        // A message that has been queued meanwhile gets a fresh SYN with a full
                        // series of retries. With nothing to send, the handshake is abandoned.
                        if (fill_window(pN)) {
                            PrmXmit(PRM_MSG_SYN, pN, &null_prmmsg_ptr);
                        } else {
                            pN->State = NotInSync;
                            PrmStopTimer(pN);
                        }
                    } else {
                        // If a message is taken into the window here, Retries starts again from 0,
                        // so it does not inherit the expiries used up by the bare handshake.
                        fill_window(pN);
                        PrmXmit(PRM_MSG_SYN | PRM_MSG_REXMIT, pN, &null_prmmsg_ptr);
                    }
                    break;
                }
                pN->State = NotInSync;
                [[fallthrough]];  // and a queued message starts the handshake now
            case NotInSync:
                if (fill_window(pN)) {
                    pN->State = SYNSent;
                    PrmXmit(PRM_MSG_SYN, pN, &null_prmmsg_ptr);
                }
                break;
            // The loop runs on past no-ack messages, which leave the window empty, and stops at
            // the first one that has to be acknowledged.
            case InSync:
                while (pW->Count == 0 && fill_window(pN)) PrmXmit(PRM_MSG_DATA, pN, pW->PrmMsg);
                break;
            default:
                ++pN->BadStateCnt;
                PrmErrno = PRM_EUNKNOWNSTATE;
                prm_fail("PrmKickProtocol", "State is Unknown!!!", PrmErrno);
                return -1;
        }
    }
    // A timer that is still due after the step has nothing left to drive.
    if (timer_set(pW->NextTime) && earlier(pW->NextTime, PrmNowTime)) PrmStopTimer(pN);
    return 0;
}

// ---- timers ----

struct timeval PrmNextTime(void) {
    // Gives the caller the time it may wait before calling PrmRetry: {-1, -1} when no timer runs
    // and {0, 0} when one is due already.
    PrmRefreshNow();
    for (;;) {
        PrmNodeCB_t* pN = PrmWorkQ.head;
        if (pN == nullptr) return timeval{-1, -1};
        const struct timeval& t = pN->PrmSendWindow.NextTime;
        if (!timer_set(t)) {
            prm_dbgf(1, "PrmNextTime: node %d queued without a time\n", pN->Node);
            PrmRemoveNodeFromWorkQ(pN);
            continue;
        }
        if (!earlier(PrmNowTime, t)) return timeval{0, 0};
        struct timeval d {
            t.tv_sec - PrmNowTime.tv_sec, t.tv_usec - PrmNowTime.tv_usec
        };
        // Borrows a second: from a due time of 10.2 and a current time of 8.7 the raw difference
        // is 2 s and -500000 us, which becomes 1 s and 500000 us.
        if (d.tv_usec < 0) {
            d.tv_usec += 1000000;
            --d.tv_sec;
        }
        if (d.tv_usec > 999999) d.tv_usec = 999999;
        return d;
    }
}

int PrmRetry(void) {
    PrmRefreshNow();
    PrmNodeCB_t* pN = PrmWorkQ.head;
    while (pN != nullptr) {
        // Read before the step, because a restarted timer moves this node to the tail and changes
        // its successor.
        PrmNodeCB_t* next = pN->next;
        const struct timeval t = pN->PrmSendWindow.NextTime;
        if (!timer_set(t)) {
            prm_dbgf(1, "PrmRetry: node %d queued without a time\n", pN->Node);
            PrmRemoveNodeFromWorkQ(pN);
            pN = next;
            continue;
        }
        // The queue is in order of expiry, so nothing after this node is due. Timers restarted
        // during the walk lie in the future, which is what ends it.
        if (!earlier(t, PrmNowTime)) break;
        if (PrmKickProtocol(pN->Node) < 0) {
            prm_fail("PrmRetry", "PrmKickProtocol", PrmErrno);
            return -1;
        }
        // The step's callbacks may have moved the successor.
        pN = next != nullptr && next->anchor == &PrmWorkQ ? next : PrmWorkQ.head;
    }
    return 0;
}

// ---- receiving ----

int PrmRecvMsg(int* Node, struct iovec* Iov, int IovCnt, int* Length, unsigned long* Flags) {
    // Takes one datagram from the socket and runs the protocol on it. 0 means that data is in the
    // caller's buffers; PRM_NODATA means that the datagram was handled without yielding any.
    PrmRefreshNow();
    if (Iov == nullptr || IovCnt < 0 || IovCnt > kPrmMaxIov || Node == nullptr ||
        Length == nullptr || Flags == nullptr) {
        PrmErrno = EINVAL;
        prm_fail("PrmRecvMsg", "invalid argument", PrmErrno);
        return -1;
    }
    // The caller's capacity, without the extra trailer buffer, against which the length of the
    // data is checked later.
    size_t room = 0;
    for (int i = 0; i < IovCnt; ++i) {
        if (Iov[i].iov_base == nullptr || Iov[i].iov_len == 0) {
            PrmErrno = EINVAL;
            prm_fail("PrmRecvMsg", "invalid iov argument", PrmErrno);
            return -1;
        }
        room += Iov[i].iov_len;
    }
    if (!(PrmClusterMode & kModeBase)) {
        PrmErrno = PRM_ECLUSTER;
        return -1;
    }
    PrmHdr_t hdr{};
    struct iovec v[kPrmMaxIov + 2];
    v[0] = iovec{&hdr, sizeof hdr};
    for (int i = 0; i < IovCnt; ++i) v[i + 1] = Iov[i];
    // The kernel fills the buffers in order, so a trailer lands right behind the data, inside the
    // caller's buffer if there is space. Only the first *Length bytes belong to the message.
    v[IovCnt + 1] = iovec{TrailerRoom, sizeof TrailerRoom};
    struct sockaddr_in from {};
    struct msghdr mh {};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = v;
    mh.msg_iovlen = static_cast<size_t>(IovCnt + 2);
    const ssize_t n = recvmsg(PrmCb.ReadSock, &mh, 0);
    if (n < 0) {
        PrmErrno = errno;
        // An empty nonblocking socket reads as PRM_NODATA unless the caller asked at
        // initialisation to see it as PRM_EAGAIN. A refused connection left over from an earlier
        // send is not an error of this call either.
        if (PrmErrno == EAGAIN && (PrmCb.InitFlags & PRM_INIT_ENABLE_EAGAIN)) return PRM_EAGAIN;
        if (PrmErrno == ECONNREFUSED || PrmErrno == EAGAIN) return PRM_NODATA;
        return -1;
    }
    size_t left = static_cast<size_t>(n);
    for (size_t i = 0; i < mh.msg_iovlen; ++i) {
        // Cuts the lengths down to what arrived. For 120 bytes and one buffer of 200, the header
        // keeps 16, the buffer gets 104 and the trailer room 0.
        if (v[i].iov_len > left) v[i].iov_len = left;
        left -= v[i].iov_len;
    }
    // A datagram longer than all buffers together is cut by the kernel and flagged, and a cut one
    // is not processed.
    if (n < static_cast<ssize_t>(sizeof hdr) || (mh.msg_flags & MSG_TRUNC))
        return bad_message("short or oversized datagram");
    // Converted into a copy, just to choose the domain. The header itself is brought into host
    // order on the unsealing path, and the fields are read from it after that.
    const PrmMsgType_t wire_type = ntohs(hdr.MsgType);
    PrmNodeCB_t* pN = nullptr;
    PrmDRCNodeCB_t* pD = nullptr;
    int data_len = 0;
    int drop = 0;
    PrmDRCTrailer_t trailer{};
    if (wire_type & PRM_MSG_DRCEXT) {
        // Peer-domain datagrams need their mode.
        if (!(PrmClusterMode & kModeDRC)) return bad_message("DRC datagram while DRC mode is off");
        int token = 0;
        const int urc =
            prmsec_unseal_message_DRC(v, mh.msg_iovlen, static_cast<size_t>(n), &trailer, &token);
        if (urc != 0) return urc;
        if (hdr.MsgType & kUnusedBits) return bad_message("unknown type bits");
        *Node = token;
        pD = PrmGetDRCNodeCB(token);
        pN = &pD->Base;
        data_len = hdr.Length - 16 - kPrmDRCTrailerSize;
        // A datagram that is no message changes nothing: its address is not
        // learned and its session identifiers do not take the node down.
        if (const char* why = unusable(hdr.MsgType, trailer.Flags, data_len, room))
            return bad_message(why);
        // The address a peer last sent from is the one used next.
        PrmDRCLearnIPAddr(pD, from.sin_addr);
        // May report the node up or down, and sets drop when the datagram belongs to another
        // session.
        PrmCheckSessionState(pD, &trailer, &drop);
        // The session check's reports may have removed the node.
        pD = PrmGetDRCNodeCB(token);
        if (pD == nullptr) return PRM_NODATA;
        pN = &pD->Base;
    } else {
        if (!(PrmClusterMode & kModeSRC)) return bad_message("SRC datagram while SRC mode is off");
        // Fetching comes first, because the answer to whether security is on depends on the state
        // it loads.
        int urc = prmsec_fetch_key_from_hats(&PrmCb);
        const bool secure = prmsec_am_i_secure(&PrmCb) != 0;
        if (urc != 0 && !prmsec_loaded()) {
            // No key state yet: nothing can be judged.
            PrmErrno = PRM_ENOSEC;
            return -1;
        }
        urc = prmsec_unseal_message_HATS(secure, v, static_cast<int>(mh.msg_iovlen),
                                         static_cast<size_t>(n), &data_len);
        // With security off, a malformed datagram is an ordinary bad message. With it on, the same
        // code goes back as PRM_SECERR and is counted.
        if (urc == PRM_EBADMSG && !secure) {
            PrmErrno = urc;
            return -1;
        }
        if (urc != 0) {
            if (secure) ++PrmCb.N_SecRecvFailed;
            PrmErrno = urc;
            *Node = (urc == PRM_EBADMSG) ? 0 : hdr.SrcNode;
            return PRM_SECERR;
        }
        if (hdr.MsgType & kUnusedBits) return bad_message("unknown type bits");
        *Node = hdr.SrcNode;
        pN = PrmGetNodeCB(*Node);
        // The sender must be a node of this configuration and not this node itself; the number is
        // used below to select the control block.
        if (pN == nullptr || *Node == PrmCb.ThisNode) {
            prm_dbgf(2, "PrmRecvMsg: invalid SrcNode = %d\n", *Node);
            PrmErrno = PRM_EBADMSG;
            return -1;
        }
        if (hdr.DestNode != PrmCb.ThisNode && hdr.DestNode != PRM_ANY_NODE)
            return bad_message("datagram for another node");
        if (secure) ++pN->N_SecRecvGood;
    }
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    int rc = PRM_NODATA;
    // Only peer-domain nodes exchange datagrams of type 0. From a single-cluster node, one falls
    // through to the switch and is refused there.
    if (pD != nullptr && (hdr.MsgType & 0x1F) == 0) {
        // A heartbeat alone, or its answer.
        if (trailer.Flags & kPrmTrailerHb) {
            pD->Flags |= kDRCHbRecv;
            // A heartbeat is answered even when the session check asked for a drop. The answer
            // carries this side's session identifiers, which the peer needs to get back in step.
            PrmXmit(PRM_MSG_HBACK, pN, &null_prmmsg_ptr);
            return PRM_HBRECV;
        }
        if (trailer.Flags & kPrmTrailerHbAck) {
            pD->Flags |= kDRCHbAnsRecv;
            return PRM_HBRECV;
        }
        return bad_message("not a message kind");
    }
    switch (hdr.MsgType & 0x1F) {
        case PRM_MSG_DATA: {
            *Flags = 0;
            if (data_len < 0 || static_cast<size_t>(data_len) > room)
                return bad_message("data larger than the buffers");
            // The message is neither delivered nor acknowledged, so the sender keeps it and its
            // timer sends it again.
            if (drop) break;
            // Out-of-band data has no number, so it is delivered in any state of the connection
            // and without protection against duplicates.
            if (hdr.MsgType & PRM_MSG_OOB) {
                *Flags = PRM_SEND_OOB;
                *Length = data_len;
                rc = 0;
                break;
            }
            const bool noack = (hdr.MsgType & PRM_MSG_NOACK) != 0;
            if (noack) *Flags = PRM_SEND_NOACK;
            // Data that will be acknowledged counts as a heartbeat from the peer, which spares
            // both sides a separate one.
            if (pD != nullptr && !noack) pD->Flags |= kDRCHbRecv;
            if (pN->State == InSync) {
                if (hdr.ConnNbr != pN->ConnNbr) {
                    ++pN->BadConnCnt;
                    break;
                }
                // With RcvNxt at 7, a DATA numbered 7 is taken and RcvNxt becomes 8, whether or
                // not an acknowledgement is sent.
                if (hdr.SeqNbr1 == pN->RcvNxt) {
                    accept_in_order(pN, noack);
                    *Length = data_len;
                    rc = 0;
                } else if (PrmSeqLater(pN->RcvNxt, hdr.SeqNbr1)) {
                    // A number already taken means that the acknowledgement was lost. It is
                    // repeated without moving RcvNxt, and the data is not delivered again.
                    if (!noack) PrmXmit(PRM_MSG_DATAACK | PRM_MSG_REXMIT, pN, &null_prmmsg_ptr);
                } else if (hdr.SeqNbr1 == hdr.PresumedNxt) {
                    // The sender dropped messages and says so by presuming its own number.
                    // Expecting 7, this node takes a DATA numbered 8 that presumes 8 and goes on
                    // to expect 9.
                    pN->RcvNxt = hdr.PresumedNxt;
                    accept_in_order(pN, noack);
                    *Length = data_len;
                    rc = 0;
                } else {
                    // A gap that the sender did not announce. Nothing is acknowledged, and the
                    // caller gets -1 with PRM_EBADSEQ.
                    ++pN->BadSeqCnt;
                    PrmErrno = PRM_EBADSEQ;
                    prm_dbgf(2, "PrmRecvMsg: sequence %u from node %d, expected %u\n", hdr.SeqNbr1,
                             *Node, pN->RcvNxt);
                    rc = -1;
                }
            } else if (pN->State == NotInSync) {
                // The numbers cannot be judged before a handshake, so the data is dropped and a
                // SYN is sent. The sender's retransmission can deliver it afterwards.
                pN->State = SYNSent;
                PrmXmit(PRM_MSG_SYN, pN, &null_prmmsg_ptr);
            } else {
                // This node's own SYN is still unanswered, so the data is only counted and left to
                // be sent again.
                ++pN->BadDATACnt;
            }
            break;
        }
        case PRM_MSG_DATAACK:
            // With nothing in the window there is nothing to acknowledge; a repeated
            // acknowledgement ends here.
            if (pW->Count == 0) break;
            if (pD != nullptr) pD->Flags |= kDRCHbAnsRecv;
            if (drop) break;
            if (pN->State == InSync) {
                // Only the number that acknowledges what was sent completes the
                // window's message.
                if (PrmSeqLater(hdr.SeqNbr2, pN->SndUna) && !PrmSeqLater(hdr.SeqNbr2, pN->SndNxt)) {
                    // With message 7 sent, SndUna is 7 and SndNxt 8, so only 8 completes it. An
                    // old 7 and a 9 that was never earned are both ignored.
                    PrmSuccess(*pW->PrmMsg, pN, pW);
                    // Uses the number and not pN, because the completion's callback may have
                    // removed the peer node.
                    if (PrmKickProtocol(*Node) < 0) rc = -1;
                }
            } else {
                ++pN->BadDATAACKCnt;
            }
            break;
        case PRM_MSG_SYN:
            if (pD != nullptr) pD->Flags |= kDRCHbRecv;
            // Saved before the answer goes out, since the SYNACK has to echo it.
            if (whole(pN))
                pN->PeerSynNonce =
                    static_cast<uint32_t>(hdr.SeqNbr1) | static_cast<uint32_t>(hdr.SeqNbr2) << 16;
            if (pN->State == NotInSync || pN->State == InSync) {
                answer_syn(pN);
            } else if (pN->State == SYNSent) {
                // Both sides sent a SYN at the same time, and one has to yield. Between nodes 3
                // and 5, node 3 keeps its SYN and node 5 answers; in a peer domain, the side whose
                // peer is a server keeps its own.
                const bool preferred = pD != nullptr ? (pD->Base.Node & PRM_DRC_SERVER) != 0
                                                     : PrmCb.ThisNode <= hdr.SrcNode;
                if (preferred) {
                    // With a message in the window the running timer repeats the SYN; without one
                    // it is repeated right away.
                    if (pW->Count == 0) PrmXmit(PRM_MSG_SYN | PRM_MSG_REXMIT, pN, &null_prmmsg_ptr);
                } else {
                    // Yielding puts this side in step without waiting for a SYNACK, so the message
                    // held back for the handshake can go out at once.
                    answer_syn(pN);
                    send_window_and_queue(pN);
                }
            } else {
                ++pN->BadStateCnt;
            }
            break;
        case PRM_MSG_SYNACK:
            if (pD != nullptr) pD->Flags |= kDRCHbAnsRecv;
            // The two halves are put together in the same order in which PrmXmit split them in the
            // SYNACK: low half in PresumedNxt, high half in ConnNbr.
            if (pN->State == SYNSent && whole(pN) &&
                (static_cast<uint32_t>(hdr.PresumedNxt) |
                 static_cast<uint32_t>(static_cast<uint16_t>(hdr.ConnNbr)) << 16) != pN->SynNonce) {
                // Not the answer to this node's current SYN: an old one,
                // captured and sent again.
                ++pN->BadSYNACKCnt;
                prm_dbgf(2, "PrmRecvMsg: SYNACK of node %d answers no SYN of this node\n", *Node);
            } else if (pN->State == SYNSent) {
                pN->State = InSync;
                pN->SynNonce = 0;  // answered: no later SYNACK can match it
                // Each side adopts the other's view. If the peer has 20 unacknowledged and expects
                // 8, this node expects 20 and numbers its next DATA 8.
                pN->RcvNxt = hdr.SeqNbr1;
                pN->SndNxt = pN->SndUna = hdr.SeqNbr2;
                pN->PresumedNxt = static_cast<PrmSeq_t>(pN->SndNxt - 1);
                send_window_and_queue(pN);
            } else {
                ++pN->BadSYNACKCnt;
            }
            break;
        default:
            return bad_message("not a message kind");
    }
    if (rc == 0)
        pr_xmit("PrmRecvMsg: node %d state = %d:%d.%d.%d.%d:%d:%d\n", pN->Node, pN->State,
                pN->SndNxt, pN->RcvNxt, pN->SndUna, pN->PresumedNxt, pN->ConnNbr, pW->Count);
    return rc;
}

int PrmRecvFrom(int* Node, char* Message, int* Length, unsigned long* Flags) {
    // *Length is the size of the buffer on entry and the length of the data on return, so it has
    // to be set again before each call.
    if (Length == nullptr || *Length < 0) {
        PrmErrno = EINVAL;
        prm_fail("PrmRecvMsg", "invalid argument", PrmErrno);
        return -1;
    }
    struct iovec v {
        Message, static_cast<size_t>(*Length)
    };
    return PrmRecvMsg(Node, &v, 1, Length, Flags);
}

// Reads one ICMP report and looks for a peer whose port is closed. Reports about other traffic
// reach the socket too, so whatever does not match is passed over with 0.
int PrmRecvICMP(void) {
    unsigned char buf[4096];
    const ssize_t n = recv(PrmCb.ICMPSock, buf, sizeof buf, 0);
    if (n < 0) {
        PrmErrno = errno;
        return -1;
    }
    // The low four bits give the IP header length in units of four bytes, so 5 stands for 20
    // bytes. The ICMP header follows directly.
    const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
    if (static_cast<size_t>(n) < ihl + 8) {
        PrmErrno = PRM_ESHORTICMP;
        return -1;
    }
    const unsigned char* icmp = buf + ihl;
    pr_icmp("PrmRecvICMP: type %d code %d\n", icmp[0], icmp[1]);
    // Type 3 with code 3 is destination unreachable, port unreachable; other reports are left
    // alone.
    if (icmp[0] != 3 || icmp[1] != 3) return 0;
    // The report quotes the original datagram: its IP header, then at
    // least the UDP header.
    const unsigned char* ip = icmp + 8;
    const size_t quoted = static_cast<size_t>(n) - ihl - 8;
    if (quoted < 20) return 0;
    const size_t qihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    // The quoted header length comes from the packet, so it is checked against the bytes received
    // before anything behind it is read. Byte 9 is the protocol.
    if (qihl < 20 || quoted < qihl + 8 || ip[9] != IPPROTO_UDP) return 0;
    const unsigned char* udp = ip + qihl;
    uint16_t sport, dport;
    // Copied instead of cast, because the quoted header may lie at an odd address. Both ports stay
    // in network order, as PrmCb.Port is.
    memcpy(&sport, udp, 2);
    memcpy(&dport, udp + 2, 2);
    // Only a datagram of this library's socket to a peer's port counts.
    if (dport != static_cast<uint16_t>(PrmCb.Port) || sport != static_cast<uint16_t>(PrmCb.Port))
        return 0;
    struct in_addr dst;
    // The destination address sits at offset 16 of an IPv4 header.
    memcpy(&dst, ip + 16, 4);
    const int node = PrmInaddrToNode(dst);
    PrmNodeCB_t* pN = node >= 0 ? PrmGetNodeCB(node) : nullptr;
    if (pN == nullptr || node == PrmCb.ThisNode) return 0;
    // A report may quote only the UDP header. If it includes the library's header as well, the
    // node numbers must match too; otherwise ports and address have to be enough.
    if (quoted >= qihl + 8 + sizeof(PrmHdr_t)) {
        PrmHdr_t h;
        memcpy(&h, udp + 8, sizeof h);
        struct iovec hv {
            &h, sizeof h
        };
        struct msghdr mh {};
        mh.msg_iov = &hv;
        mh.msg_iovlen = 1;
        // Works on the copy in h, which the one-element vector points at, so the received bytes
        // stay as they were.
        DecodeEndianFromMsgTransfer(&mh, nullptr);
        if (h.SrcNode != PrmCb.ThisNode || (h.DestNode != node && h.DestNode != PRM_ANY_NODE))
            return 0;
    }
    pr_icmp("PrmRecvICMP: port unreachable at node %d\n", node);
    // The report's callback may send or retry, and that sets timers from PrmNowTime.
    PrmRefreshNow();
    PrmPortUnreach(PrmWindowMsg(pN), pN, &pN->PrmSendWindow);
    return 0;
}

}  // extern "C"

// ---- peer domain: tables, addresses, trailer, sessions, heartbeats ----

extern "C" {
PrmDRCNodeTable_t PrmDRCManagedNodes;
PrmDRCNodeTable_t PrmDRCServerNodes;
PrmDRCNodeTable_t* pPrmDRCManagedNodes = &PrmDRCManagedNodes;
PrmDRCNodeTable_t* pPrmDRCServerNodes = &PrmDRCServerNodes;
// The clock reading for the heartbeat schedule, kept apart from PrmNowTime so that asking for the
// next heartbeat does not shift the time used by the retransmission timers.
struct timeval PrmHbNowTime;
const char* PrmTuneFile = "/var/qv/cfg/mc.tunehb";
}

namespace {

uint32_t SessionCounter = 0;  // set at the first identifier

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

// These helpers copy bytes instead of casting, so a trailer may start at any address.
void put16(unsigned char* p, uint16_t v, bool swap) {
    if (swap) v = swap16(v);
    memcpy(p, &v, 2);
}
void put32(unsigned char* p, uint32_t v, bool swap) {
    if (swap) v = swap32(v);
    memcpy(p, &v, 4);
}
void put64(unsigned char* p, uint64_t v, bool swap) {
    if (swap) v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}
uint16_t get16(const unsigned char* p, bool swap) {
    uint16_t v;
    memcpy(&v, p, 2);
    return swap ? swap16(v) : v;
}
uint32_t get32(const unsigned char* p, bool swap) {
    uint32_t v;
    memcpy(&v, p, 4);
    return swap ? swap32(v) : v;
}
uint64_t get64(const unsigned char* p, bool swap) {
    uint64_t v;
    memcpy(&v, p, 8);
    return swap ? __builtin_bswap64(v) : v;
}

bool same_id(const PrmDRCSessionId_t& a, const PrmDRCSessionId_t& b) {
    return a.Parts[0] == b.Parts[0] && a.Parts[1] == b.Parts[1];
}
// An all-zero identifier means that the peer's session is not known yet.
bool zero_id(const PrmDRCSessionId_t& a) { return a.Parts[0] == 0 && a.Parts[1] == 0; }

bool drc_mode() { return (PrmClusterMode & kModeDRC) != 0; }

int drc_fail(const char* op, const char* reason, int code) {
    PrmErrno = code;
    prm_fail(op, reason, code);
    return -1;
}

// Used when the whole state is reset. Queued messages are unlinked without any report;
// PrmDRCRemNode is the path that completes them properly.
void free_node(PrmDRCNodeCB_t* pN) {
    PrmMsg_t* m = nullptr;
    while (DeqMsg(&m, &pN->Base.PrmPreTxQ) == 0) {
    }
    PrmRemoveNodeFromWorkQ(&pN->Base);
    // The node must be off the timer queue before its memory goes, or the queue would keep a
    // pointer to it.
    free(pN->IPTable);
    free(pN);
}

void hb_report(PrmDRCNodeCB_t* pN, int handle, int err, int use) {
    // Node events carry PRM_NODE_EVENT where message reports have their result, which is how the
    // callback tells them apart; the event itself is in the error field.
    PrmResult_t r{pN->Base.Node, handle, PRM_NODE_EVENT, err, use};
    if (PrmCb.CbFn[PrmDRCIndex] != nullptr) PrmCb.CbFn[PrmDRCIndex](r);
}

}  // namespace

extern "C" {

void PrmDRCEncodeTrailer(const PrmDRCTrailer_t* t, unsigned char out[32], int big) {
    // Swaps only when the wanted order differs from the host's, so encoding for the host's own
    // order is a plain copy.
    const bool swap = (big != 0) != kHostBig;
    // Bytes 2 and 3 are not assigned below, so this keeps stray stack contents out of the
    // datagram.
    memset(out, 0, kPrmDRCTrailerSize);
    out[0] = t->Version;
    out[1] = t->SessionState;
    put16(out + 4, t->Flags, swap);
    put16(out + 6, t->ClientToken, swap);
    put64(out + 8, t->SrcNodeID, swap);
    put32(out + 16, t->SrcSessId.Parts[0], swap);
    put32(out + 20, t->SrcSessId.Parts[1], swap);
    put32(out + 24, t->DstSessId.Parts[0], swap);
    put32(out + 28, t->DstSessId.Parts[1], swap);
}

// The exact reverse of PrmDRCEncodeTrailer; offsets and widths in the two must be changed
// together.
void PrmDRCDecodeTrailer(const unsigned char in[32], int big, PrmDRCTrailer_t* t) {
    const bool swap = (big != 0) != kHostBig;
    memset(t, 0, sizeof *t);
    t->Version = in[0];
    t->SessionState = in[1];
    t->Flags = get16(in + 4, swap);
    t->ClientToken = get16(in + 6, swap);
    t->SrcNodeID = get64(in + 8, swap);
    t->SrcSessId.Parts[0] = get32(in + 16, swap);
    t->SrcSessId.Parts[1] = get32(in + 20, swap);
    t->DstSessId.Parts[0] = get32(in + 24, swap);
    t->DstSessId.Parts[1] = get32(in + 28, swap);
}

// Returns 0 on success and 1 for a token of neither kind, in which case the outputs are not set.
// The index is not checked against the table size here.
int PrmLookupDRCNodeToken(int token, PrmDRCNodeTable_t** table, uint32_t* index) {
    if (token & PRM_DRC_MANAGED)
        *table = &PrmDRCManagedNodes;
    else if (token & PRM_DRC_SERVER)
        *table = &PrmDRCServerNodes;
    else
        return 1;
    *index = static_cast<uint32_t>(token) & PRM_DRC_INDEX_MASK;
    return 0;
}

PrmDRCNodeCB_t* PrmGetDRCNodeCB(int token) {
    PrmDRCNodeTable_t* t = nullptr;
    uint32_t i = 0;
    // Slots of removed or never added nodes are null, so a caller gets null for them as well as
    // for an index beyond the table.
    if (!drc_mode() || PrmLookupDRCNodeToken(token, &t, &i) != 0 || i >= t->Size) return nullptr;
    return t->Nodes[i];
}

void PrmDRCFreeAll(void) {
    for (PrmDRCNodeTable_t* t : {&PrmDRCManagedNodes, &PrmDRCServerNodes}) {
        for (uint32_t i = 0; i < t->Size; ++i)
            if (t->Nodes != nullptr && t->Nodes[i] != nullptr) free_node(t->Nodes[i]);
        free(t->Nodes);
        *t = PrmDRCNodeTable_t{};
    }
    // The step sizes by which the tables grow. PrmDRCAddNode divides by them, so this function has
    // to run before the first node is added.
    PrmDRCManagedNodes.NodeAU = 64;
    PrmDRCServerNodes.NodeAU = 2;
}

void PrmGenSessionId(PrmDRCSessionId_t* pId) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The counter of a process starts where no earlier process of the same
    // second is likely to have been: a restart within one second must not
    // make its peers' session ids match again (counting from 1 would).
    if (SessionCounter == 0) {
        SessionCounter =
            (static_cast<uint32_t>(now.tv_usec) << 12) ^ static_cast<uint32_t>(getpid() & 0xFFF);
        if (SessionCounter == 0) SessionCounter = 1;
    }
    // The second identifies the start and the counter separates identifiers made within the same
    // second, so a node that goes down twice quickly still gets two different sessions.
    pId->Parts[0] = static_cast<uint32_t>(now.tv_sec);
    pId->Parts[1] = SessionCounter++;
}

// ---- addresses ----

int PrmDRCSelectIP(PrmDRCNodeCB_t* pN, struct in_addr* pIP, int retry) {
    if (pN->IPCount == 0) {
        prm_dbgf(2, "PrmDRCSelectIP: No IP for node: %p\n", static_cast<void*>(pN));
        return -1;
    }
    // With three tries per address and addresses A and B, a first send uses A, two retries use A
    // again, and the third retry moves to B with a count of 1.
    if (retry && pN->IPCurrent < pN->IPCount) {
        PrmIPEntry_t& e = pN->IPTable[pN->IPCurrent];
        if (e.CurrRetry < PrmCb.HbQ.MaxIPRetries) {
            ++e.CurrRetry;
            *pIP = e.IPAddr;
            return 0;
        }
        ++pN->IPCurrent;
    }
    // Wraps to the first address after the last one. It also catches an index left behind when
    // addresses were removed.
    if (pN->IPCurrent >= pN->IPCount) pN->IPCurrent = 0;
    PrmIPEntry_t& e = pN->IPTable[pN->IPCurrent];
    e.CurrRetry = 1;
    *pIP = e.IPAddr;
    return 0;
}

namespace {
// Shared checks of the address calls: peer-domain mode, a peer-domain token and an existing node.
// Each failure sets EINVAL and yields null.
PrmDRCNodeCB_t* addr_node(const char* op, int token) {
    if (!drc_mode()) {
        drc_fail(op, "PrmDRCMode", EINVAL);
        return nullptr;
    }
    if (!is_drc(token)) {
        drc_fail(op, "PRM_IS_DRC_NODE", EINVAL);
        return nullptr;
    }
    PrmDRCNodeCB_t* pN = PrmGetDRCNodeCB(token);
    if (pN == nullptr) drc_fail(op, "PrmGetNodeCB", EINVAL);
    return pN;
}
}  // namespace

namespace {
// The learned list runs from the address heard least recently to the one heard last. It marks
// which table entries learning may remove again.
int learned_index(const PrmDRCNodeCB_t* pN, struct in_addr a) {
    for (int i = 0; i < pN->LearnedCount; ++i)
        if (pN->Learned[i].s_addr == a.s_addr) return i;
    return -1;
}

void forget_learned(PrmDRCNodeCB_t* pN, int i) {
    memmove(pN->Learned + i, pN->Learned + i + 1,
            sizeof(struct in_addr) * static_cast<size_t>(pN->LearnedCount - i - 1));
    --pN->LearnedCount;
}

int ip_index(const PrmDRCNodeCB_t* pN, struct in_addr a) {
    for (int i = 0; i < pN->IPCount; ++i)
        if (pN->IPTable[i].IPAddr.s_addr == a.s_addr) return i;
    return -1;
}

void remove_ip(PrmDRCNodeCB_t* pN, int i) {
    // Closes the gap without changing IPCurrent, so the caller has to correct that index if the
    // entry in use moved.
    memmove(pN->IPTable + i, pN->IPTable + i + 1,
            sizeof(PrmIPEntry_t) * static_cast<size_t>(pN->IPCount - i - 1));
    --pN->IPCount;
}

// A known address becomes current, an unknown one is appended.
int add_ip(PrmDRCNodeCB_t* pN, struct in_addr a) {
    if (const int i = ip_index(pN, a); i >= 0) {
        if (pN->IPCurrent != i) prm_fail("PrmDRCAddIPAddr", "IP address already known.", 0);
        pN->IPTable[i].CurrRetry = 0;
        pN->IPCurrent = static_cast<uint16_t>(i);
        return 0;
    }
    if (pN->IPCount == pN->IPSize) {
        // The size is a 16-bit count that grows by two, so growth is refused before it could wrap.
        if (pN->IPSize > 0xFFFF - 2) return drc_fail("PrmDRCAddIPAddr", "PrmIPEntry_t", ENOMEM);
        // The result goes to a temporary first. If memory runs out, the old table remains valid
        // and the node keeps its addresses.
        auto* t = static_cast<PrmIPEntry_t*>(
            realloc(pN->IPTable, sizeof(PrmIPEntry_t) * (pN->IPSize + 2u)));
        if (t == nullptr) return drc_fail("PrmDRCAddIPAddr", "PrmIPEntry_t", ENOMEM);
        pN->IPTable = t;
        pN->IPSize = static_cast<uint16_t>(pN->IPSize + 2);
    }
    pN->IPTable[pN->IPCount++] = PrmIPEntry_t{a, 0, 0, 0};
    return 0;
}
}  // namespace

void PrmDRCLearnIPAddr(PrmDRCNodeCB_t* pN, struct in_addr addr) {
    const int heard = learned_index(pN, addr);
    if (heard >= 0) {
        // Taken out here and appended again below, which makes it the most recent entry.
        forget_learned(pN, heard);
    } else if (ip_index(pN, addr) < 0 && pN->LearnedCount == kPrmMaxLearnedIP) {
        // The address heard least recently gives way, never the one in use.
        int j = 0;
        while (j + 1 < pN->LearnedCount && ip_index(pN, pN->Learned[j]) == pN->IPCurrent) ++j;
        // The entry may have left the address table by other means, in which case only the learned
        // list needs trimming.
        const int i = ip_index(pN, pN->Learned[j]);
        forget_learned(pN, j);
        if (i >= 0) {
            remove_ip(pN, i);
            // Entries behind the removed one moved down by one, so the index of the address in use
            // has to follow.
            if (pN->IPCurrent > i) --pN->IPCurrent;
        }
    }
    // Has to be worked out before add_ip, which would make the address known. An address that the
    // caller supplied is in the table but was not learned, so it does not enter the list.
    const bool learned = heard >= 0 || ip_index(pN, addr) < 0;
    if (add_ip(pN, addr) == 0 && learned) pN->Learned[pN->LearnedCount++] = addr;
}

int PrmDRCAddIPAddr(PrmDRCNodeToken_t token, struct in_addr* pIPAddr) {
    PrmDRCNodeCB_t* pN = addr_node("PrmDRCAddIPAddr", token);
    if (pN == nullptr) return -1;
    if (pIPAddr == nullptr) return drc_fail("PrmDRCAddIPAddr", "pIPAddr", EINVAL);
    // An address the caller gives is the caller's to remove, never learning's.
    if (const int i = learned_index(pN, *pIPAddr); i >= 0) forget_learned(pN, i);
    return add_ip(pN, *pIPAddr);
}

int PrmDRCRemIPAddr(PrmDRCNodeToken_t token, struct in_addr* pIPAddr) {
    PrmDRCNodeCB_t* pN = addr_node("PrmDRCRemIPAddr", token);
    if (pN == nullptr) return -1;
    if (pIPAddr == nullptr) return drc_fail("PrmDRCRemIPAddr", "pIPAddr", EINVAL);
    // The address leaves both lists. One that is in neither is no error, so a removal can be
    // repeated.
    if (const int i = learned_index(pN, *pIPAddr); i >= 0) forget_learned(pN, i);
    if (const int i = ip_index(pN, *pIPAddr); i >= 0) remove_ip(pN, i);
    return 0;
}

// ---- heartbeat ring ----

void PrmStartHeartbeat(PrmDRCNodeCB_t* pN) {
    // Appends the node to the ring of nodes that this side probes. The kDRCQueued flag is the
    // record of membership; linking twice would break the list.
    PrmDRCHbQueue_t& q = PrmCb.HbQ;
    if (pN->Flags & kDRCQueued) {
        prm_dbgf(5, "StartHeartbeat(): Node %d is already queued.\n", pN->Base.Node);
        return;
    }
    pN->HbNext = nullptr;
    pN->HbPrev = q.pTail;
    if (q.pTail != nullptr)
        q.pTail->HbNext = pN;
    else
        q.pHead = pN;
    q.pTail = pN;
    pN->Flags |= kDRCQueued;
    pN->HbMissed = 0;
    ++q.Size;
}

void PrmStopHeartbeat(PrmDRCNodeCB_t* pN) {
    PrmDRCHbQueue_t& q = PrmCb.HbQ;
    if (!(pN->Flags & kDRCQueued)) {
        prm_dbgf(5, "StopHeartbeat(): Node %d is NOT queued.\n", pN->Base.Node);
        return;
    }
    // PrmDRCRedriveHB continues from pGroup, so the cursor must not stay on a node that leaves. If
    // it becomes null, the next call starts a new round from the head.
    if (q.pGroup == pN) q.pGroup = q.Order == PRM_HB_BACK ? pN->HbPrev : pN->HbNext;
    if (pN->HbPrev != nullptr)
        pN->HbPrev->HbNext = pN->HbNext;
    else
        q.pHead = pN->HbNext;
    if (pN->HbNext != nullptr)
        pN->HbNext->HbPrev = pN->HbPrev;
    else
        q.pTail = pN->HbPrev;
    pN->HbNext = pN->HbPrev = nullptr;
    pN->Flags &= ~kDRCQueued;
    --q.Size;
}

void PrmConfigHeartbeat(void) {
    PrmDRCHbQueue_t& q = PrmCb.HbQ;
    // The values change only with the tuning or the number of ring members, so an unchanged ring
    // keeps its interval.
    if (!(q.Flags & kHbReconfig) && q.Size == q.LastSize) return;
    if (q.Size > 0) {
        if (q.Tuning.Frequency < 1) q.Tuning.Frequency = 1;
        if (q.Tuning.Frequency > 900) q.Tuning.Frequency = 900;
        q.MaxMissed = q.Tuning.Sensitivity < 2 ? 2 : q.Tuning.Sensitivity;
        if (q.MaxGrpSz < 2) q.MaxGrpSz = 2;
        if (q.MaxGrpSz > 256) q.MaxGrpSz = 256;
        // Both divisions round up. For 100 nodes and a maximum of 64 this gives 2 groups of 50;
        // with a frequency of 12 seconds a group is due every 6, so each node is still probed once
        // in 12.
        const unsigned groups = (q.Size + q.MaxGrpSz - 1u) / q.MaxGrpSz;
        q.GroupSize = static_cast<uint16_t>((q.Size + groups - 1u) / groups);
        const float iv = static_cast<float>(q.Tuning.Frequency) / static_cast<float>(groups);
        q.Interval.tv_sec = static_cast<time_t>(iv);
        q.Interval.tv_usec =
            static_cast<suseconds_t>((iv - static_cast<float>(q.Interval.tv_sec)) * 1000000.0f);
        // With very many groups the division would give tiny intervals; a quarter of a second is
        // the least.
        if (q.Interval.tv_sec == 0 && q.Interval.tv_usec < 250000) q.Interval.tv_usec = 250000;
    } else {
        const uint16_t f = q.Tuning.Frequency > 900 ? 900 : q.Tuning.Frequency;
        // With an empty ring the plain frequency is the interval, at least 1 second, so that
        // servers off the ring are still checked.
        q.Interval = timeval{f == 0 ? 1 : f, 0};
        q.MaxMissed = q.Tuning.Sensitivity < 2 ? 2 : q.Tuning.Sensitivity;
    }
    q.LastSize = q.Size;
    q.Flags &= static_cast<uint16_t>(~kHbReconfig);
}

void PrmDRCCountNodes(uint32_t* servers, uint32_t* managed) {
    *servers = PrmDRCServerNodes.Count;
    *managed = PrmDRCManagedNodes.Count;
}

struct timeval PrmDRCNextHBTime(void) {
    if (!drc_mode()) {
        drc_fail("PrmDRCNextHBTime", "PrmDRCMode", PRM_ECLUSTER);
        prm_dbgf(1, "PrmDRCHbNextTime: ECLUSTER.\n");
        // The caller gets {-1, -1} when there is nothing to schedule, both without the mode and
        // without nodes.
        return timeval{-1, -1};
    }
    uint32_t s = 0, m = 0;
    PrmDRCCountNodes(&s, &m);
    if (s == 0 && m == 0) {
        drc_fail("PrmDRCNextHBTime", "PrmDRCMode", PRM_ENODRCNODES);
        prm_dbgf(1, "PrmDRCHbNextTime: NODRCNODES.\n");
        return timeval{-1, -1};
    }
    PrmDRCHbQueue_t& q = PrmCb.HbQ;
    gettimeofday(&PrmHbNowTime, nullptr);
    PrmConfigHeartbeat();
    // The operator's tuning is in real seconds (QV_TIME_SCALE does not apply).
    const struct timeval iv = q.Interval;
    // The due time is set 0.1 seconds before the end of the interval returned, so a caller that
    // wakes slightly early is not refused by PrmDRCRedriveHB.
    long long t = static_cast<long long>(PrmHbNowTime.tv_sec) * 1000000LL + PrmHbNowTime.tv_usec +
                  iv.tv_sec * 1000000LL + iv.tv_usec - 100000LL;
    q.NextHbTime = timeval{static_cast<time_t>(t / 1000000), static_cast<suseconds_t>(t % 1000000)};
    // PrmDRCRedriveHB requires this mark and clears it once it has run, so the two calls have to
    // alternate.
    q.Flags |= kHbScheduled;
    return iv;
}

namespace {
void judge_ring_member(PrmDRCNodeCB_t* pN) {
    const PrmDRCHbQueue_t& q = PrmCb.HbQ;
    // The node is well if since the last round something was sent that wants an answer and an
    // answer came. Ordinary acknowledged traffic satisfies this too.
    if ((pN->Flags & kDRCHbSent) && (pN->Flags & kDRCHbAnsRecv))
        pN->HbMissed = 0;
    else
        ++pN->HbMissed;
    // Cleared before the next heartbeat goes out, because sending sets the sent mark that the
    // following round relies on.
    pN->Flags &= ~kDRCActivity;
    if (pN->HbMissed >= q.MaxMissed) {
        pN->HbMissed = 0;
        // The count starts over, and the node stays on the ring and is still probed, so it can be
        // found again when it comes back.
        PrmDRCNodeDown(pN, 1);
    } else {
        PrmSendHeartbeat(pN);
    }
}
}  // namespace

int PrmDRCRedriveHB(void) {
    if (!drc_mode()) {
        drc_fail("PrmDRCRedriveHB", "PrmDRCMode", PRM_ECLUSTER);
        prm_dbgf(1, "PrmDRCRedriveHB(): ECLUSTER\n");
        return -1;
    }
    PrmDRCHbQueue_t& q = PrmCb.HbQ;
    // Refused unless PrmDRCNextHBTime was called since the last run.
    if (!(q.Flags & kHbScheduled)) return drc_fail("PrmDRCRedriveHB", "PrmDRCMode", PRM_ENOHBSCHED);
    gettimeofday(&PrmHbNowTime, nullptr);
    if (!timer_set(q.NextHbTime) || !earlier(q.NextHbTime, PrmHbNowTime))
        return drc_fail("PrmDRCRedriveHB", "Not time yet", PRM_ENOHBSCHED);
    PrmRefreshNow();
    if (q.pGroup == nullptr) {
        // Each full round reverses the order within the groups. With a ring A B C D and groups of
        // two, one round takes A B and C D, the next B A and D C.
        q.Order = q.Order == PRM_HB_FWRD ? PRM_HB_BACK : PRM_HB_FWRD;
        q.pGroup = q.pHead;
    }
    // Judging may take members off the ring (down reports re-enter), so the
    // group is collected first and each member checked to be still queued.
    std::vector<PrmDRCNodeCB_t*> group;
    if (q.Order == PRM_HB_FWRD) {
        for (int i = 0; i < q.GroupSize && q.pGroup != nullptr; ++i) {
            group.push_back(q.pGroup);
            q.pGroup = q.pGroup->HbNext;
        }
    } else if (q.pGroup != nullptr) {
        PrmDRCNodeCB_t* s = q.pGroup;
        // Moves the cursor one group ahead first; the members are then collected backwards from
        // there to the old start.
        for (int i = 0; i < q.GroupSize && q.pGroup != nullptr; ++i) q.pGroup = q.pGroup->HbNext;
        for (PrmDRCNodeCB_t* p = q.pGroup != nullptr ? q.pGroup->HbPrev : q.pTail; p != nullptr;
             p = p->HbPrev) {
            group.push_back(p);
            if (p == s) break;
        }
    }
    std::vector<int> tokens;
    // The numbers are read while all pointers are still valid. Judging one member can remove
    // another, and a removed one is then found missing by its number.
    for (PrmDRCNodeCB_t* p : group) tokens.push_back(p->Base.Node);
    for (int tok : tokens) {
        PrmDRCNodeCB_t* p = PrmGetDRCNodeCB(tok);
        if (p != nullptr && (p->Flags & kDRCQueued)) judge_ring_member(p);
    }
    // Servers off the ring are watched passively.
    std::vector<int> servers;
    for (uint32_t i = 0; i < PrmDRCServerNodes.Size; ++i)
        if (PrmDRCServerNodes.Nodes[i] != nullptr &&
            !(PrmDRCServerNodes.Nodes[i]->Flags & kDRCQueued))
            servers.push_back(PrmDRCServerNodes.Nodes[i]->Base.Node);
    for (int tok : servers) {
        PrmDRCNodeCB_t* p = PrmGetDRCNodeCB(tok);
        if (p == nullptr || (p->Flags & kDRCQueued)) continue;
        // A server is expected to probe this node, so it is judged by the reverse pair: something
        // received from it and answered.
        if ((p->Flags & kDRCHbRecv) && (p->Flags & kDRCHbAnsSent))
            p->HbMissed = 0;
        else
            ++p->HbMissed;
        p->Flags &= ~kDRCActivity;
        if (p->HbMissed >= q.MaxMissed) {
            prm_dbgf(2, "PrmDRCRedriveHB(): starting Hb to MS Node=%d Missed=%d\n", tok,
                     p->HbMissed);
            p->HbMissed = 0;
            // After too many silent rounds this side begins to probe the server itself.
            // PrmDRCNodeUp takes it off the ring again.
            PrmStartHeartbeat(p);
        }
    }
    q.Flags &= static_cast<uint16_t>(~kHbScheduled);
    return 0;
}

int PrmDRCTuneHeartbeat(PrmHBTuning_t* pHbParms) {
    if (!drc_mode()) return drc_fail("PrmDRCTuneHeartbeat", "PrmDRCMode", PRM_ECLUSTER);
    if (pHbParms == nullptr) return drc_fail("PrmDRCTuneHeartbeat", "pHbParms", EINVAL);
    // Stored as given. PrmConfigHeartbeat brings the values into range and applies them when the
    // next heartbeat time is asked for.
    PrmCb.HbQ.Tuning.Frequency = pHbParms->Frequency;
    PrmCb.HbQ.Tuning.Sensitivity = pHbParms->Sensitivity;
    PrmCb.HbQ.Flags |= kHbReconfig;
    return 0;
}

// ---- sessions and node events ----

int PrmSendHeartbeat(PrmDRCNodeCB_t* pN) {
    // The mark lasts for one transmission; PrmXmit clears it whether or not it finds an address.
    pN->Flags |= kDRCForceHb;
    return PrmXmit(PRM_MSG_HB, &pN->Base, &null_prmmsg_ptr);
}

void PrmDRCNodeUp(PrmDRCNodeCB_t* pN, uint16_t ClientToken) {
    pN->SessionState = PrmSessionUp;
    pN->ClientToken = ClientToken;
    // A server that is heard from again probes this node itself, so the active heartbeat to it
    // ends. This is done even if the node already counts as up.
    if ((pN->Base.Node & PRM_DRC_SERVER) && (pN->Flags & kDRCQueued)) PrmStopHeartbeat(pN);
    // Repeated confirmations of a session pass through here, so the up event is reported only on
    // the change.
    if (pN->Flags & kDRCUp) return;
    pN->Flags |= kDRCUp;
    pN->HbMissed = 0;
    hb_report(pN, 0, PRM_ENODEUP, 0);
}

void PrmDRCNodeDown(PrmDRCNodeCB_t* pN, int SendHb) {
    const int token = pN->Base.Node;
    if (pN->Flags & kDRCUp) {
        PrmNodeCB_t* b = &pN->Base;
        // Brings a queued message into the window so that the report can name it. PrmGiveUp and
        // PrmTryAgain accept a decision only for the message in the window.
        if (b->PrmSendWindow.Count == 0) fill_window(b);
        PrmMsg_t* pM = PrmWindowMsg(b);
        const int handle = pM != nullptr ? pM->ApplHandle : 0;
        const int use = pM != nullptr ? pM->UseCnt : 0;
        pN->Flags &= ~kDRCUp;
        pN->SessionState = PrmSessionDown;
        // A new identifier makes datagrams of the old session fail the comparison from now on, and
        // the peer's identifier has to be learned again.
        PrmGenSessionId(&pN->SrcSessId);
        pN->DstSessId = PrmDRCSessionId_t{};
        b->State = NotInSync;
        b->ConnNbr = 0;
        // The next session starts with a handshake that sets these numbers, so nothing of the old
        // sequence may remain.
        b->SndNxt = b->RcvNxt = b->SndUna = b->PresumedNxt = 0;
        hb_report(pN, handle, PRM_ENODEDOWN, use);
    }
    if (SendHb) {
        // The callback in the report may have removed the node, so it is looked up again before
        // the heartbeat.
        pN = PrmGetDRCNodeCB(token);
        if (pN != nullptr) PrmSendHeartbeat(pN);
    }
}

int PrmCheckSessionState(PrmDRCNodeCB_t* pN, const PrmDRCTrailer_t* t, int* pDropMsg) {
    // The comparison is crosswise: the sender's source session must be the one learned from it,
    // and its destination session must be this side's own.
    const bool match = same_id(pN->DstSessId, t->SrcSessId) && same_id(pN->SrcSessId, t->DstSessId);
    const int token = pN->Base.Node;
    prm_dbgf(5, "CheckSession(): Enter Node=%d Match=%d NodeState=%d MsgState=%d.\n", token, match,
             pN->SessionState, t->SessionState);
    int drop = 0;
    auto learn = [&]() { pN->DstSessId = t->SrcSessId; };
    switch (pN->SessionState) {
        case PrmSessionUp:
            switch (t->SessionState) {
                case PrmSessionUp:
                    if (!match) {
                        // Both claim to be up but mean different sessions, as after a restart of
                        // the peer. The node is taken down, and the data of the other session is
                        // dropped.
                        PrmDRCNodeDown(pN, 1);
                        drop = 1;
                    }
                    break;
                case PrmSessionRecovered:
                    // A peer that has just recovered may know its own identifier but not yet this
                    // side's, so a zero destination is accepted along with a full match.
                    if (!(match ||
                          (same_id(pN->DstSessId, t->SrcSessId) && zero_id(t->DstSessId)))) {
                        PrmDRCNodeDown(pN, 1);
                        drop = 1;
                    }
                    break;
                case PrmSessionDown:
                    PrmDRCNodeDown(pN, 1);
                    drop = 1;
                    break;
                default:
                    break;
            }
            break;
        case PrmSessionRecovered:
            switch (t->SessionState) {
                case PrmSessionUp:
                    if (match) {
                        PrmDRCNodeUp(pN, t->ClientToken);
                    } else if (same_id(pN->SrcSessId, t->DstSessId) && zero_id(pN->DstSessId)) {
                        learn();
                        PrmDRCNodeUp(pN, t->ClientToken);
                    } else {
                        // The peer still refers to an earlier session. The heartbeat carries the
                        // current identifiers, so the peer can notice the difference.
                        PrmSendHeartbeat(pN);
                        drop = 1;
                    }
                    break;
                case PrmSessionRecovered:
                    // Both sides are ready, so whatever identifier the peer brings is accepted as
                    // its current one.
                    if (!match) learn();
                    PrmDRCNodeUp(pN, t->ClientToken);
                    break;
                case PrmSessionDown:
                    // The peer's new identifier is noted, but the node comes up only when the peer
                    // reports that it has recovered.
                    learn();
                    drop = 1;
                    break;
                default:
                    break;
            }
            break;
        default:  // Down
            // While the node is down here nothing is accepted, until PrmDRCNodeRecovered moves it
            // on. The peer's identifier is still learned, so the later comparison can succeed.
            drop = 1;
            if (t->SessionState == PrmSessionUp)
                PrmSendHeartbeat(pN);
            else if (t->SessionState == PrmSessionRecovered || t->SessionState == PrmSessionDown)
                learn();
            break;
    }
    *pDropMsg = drop;
    // The callbacks may have removed the node: trace from what is left.
    PrmDRCNodeCB_t* now = PrmGetDRCNodeCB(token);
    prm_dbgf(5, "CheckSession(): Exit Node=%d Match=%d NodeState=%d MsgState=%d.\n", token,
             now != nullptr && same_id(now->DstSessId, t->SrcSessId) &&
                 same_id(now->SrcSessId, t->DstSessId),
             now != nullptr ? now->SessionState : -1, t->SessionState);
    return 0;
}

// ---- public node operations ----

int PrmDRCInit(char* ServiceName, PrmCallback_t CallbackFn, int* ReadSock, int* ICMPSock,
               PrmDRCNodeID_t* pNodeID, PrmDRCGetNodeTokenCB_t GetTokenFn, int ClientToken,
               PrmDRCRefreshSecKeysCB_t RefreshKeysFn, sec_key_t PrivateKey,
               PrmInitFlags_t InitFlags) {
    if (drc_mode()) {
        PrmErrno = EINVAL;
        return -1;
    }
    // If PrmSRCInit ran first, its sockets and port are shared, and ServiceName, ReadSock and
    // ICMPSock have no effect on the base.
    if (PrmClusterMode == 0) {
        prm_dbgf(1, "PrmDRCInit: performing base init...\n");
        if (PrmBaseInit(ServiceName, ReadSock, ICMPSock) < 0) return -1;
    }
    // Checked after the base is set up, so a call refused here leaves the base in place, and a
    // second attempt goes straight to these checks.
    if (CallbackFn == nullptr || pNodeID == nullptr || GetTokenFn == nullptr ||
        RefreshKeysFn == nullptr || PrivateKey == nullptr) {
        PrmErrno = EINVAL;
        return -1;
    }
    PrmCb.CbFn[PrmDRCIndex] = CallbackFn;
    PrmCb.NodeID = *pNodeID;
    PrmCb.GetTokenFn = GetTokenFn;
    if (InitFlags & PRM_INIT_ENABLE_SECERR_CB) {
        PrmCb.DRCInitFlags |= PRM_INIT_ENABLE_SECERR_CB;
        prm_dbgf(1, "PrmDRCInit: enabled sec error CB for DRC domain.\n");
    }
    if (InitFlags & PRM_INIT_ENABLE_EAGAIN) {
        PrmCb.InitFlags |= PRM_INIT_ENABLE_EAGAIN;
        prm_dbgf(1, "PrmDRCInit: enabled PRM_EAGAIN RC from receive.\n");
    }
    PrmCb.SecRefreshKeysFn = RefreshKeysFn;
    PrmCb.SecPrivateKey = PrivateKey;
    PrmCb.SecSessKeyType = 0x00030204;
    PrmCb.SecSessKeyExp = 86400;
    PrmCb.SecSessKeyOverlap = 150;
    PrmCb.SecGlobalPolicy = 0;
    // Only 16 bits travel in the trailer: a token of 70000 is sent as 4464.
    PrmCb.DRCClientToken = static_cast<uint16_t>(ClientToken);
    // Runs after the defaults above, so values from the operator's file win over them. Only this
    // one service reads the file.
    if (ServiceName != nullptr && strcmp(ServiceName, "viz") == 0) PrmHbTuningOverride();
    // Set last; until then PrmGetDRCNodeCB finds no node and peer-domain datagrams are refused.
    PrmClusterMode |= kModeDRC;
    prm_dbgf(1, "PrmDRCInit: init OK - PrmClusterMode now: %d.\n", PrmClusterMode);
    return 0;
}

int PrmDRCAddNode(PrmDRCNodeToken_t token, PrmDRCNodeID_t* pNodeID, struct in_addr* pIPAddr,
                  uint32_t NumAddrs, PrmDRCSecPolicy_t SecPolicy, sec_key_t PublicKey) {
    const char* op = "PrmDRCAddNode";
    if (!drc_mode()) return drc_fail(op, "PrmDRCMode", PRM_ECLUSTER);
    if (!is_drc(token)) return drc_fail(op, "PRM_IS_DRC_NODE", EINVAL);
    if (pNodeID == nullptr) return drc_fail(op, "node ID", EINVAL);
    int policy = SecPolicy;
    if (policy != PRM_SECPOLICY_DISABLED && policy != PRM_SECPOLICY_ENABLED &&
        policy != PRM_SECPOLICY_REQUIRED)
        return drc_fail(op, "SecPolicy", EINVAL);
    // A policy from the tuning file replaces the one passed in; zero means that none was set
    // there.
    if (PrmCb.SecGlobalPolicy != 0) {
        prm_dbgf(5, "Overriding sec policy, was=%d global=%d.\n", policy, PrmCb.SecGlobalPolicy);
        policy = PrmCb.SecGlobalPolicy;
    }
    // Peer-domain datagrams are never signed: a node that requires it is
    // refused rather than left unprotected.
    if (policy == PRM_SECPOLICY_REQUIRED) {
        prm_dbgf(1,
                 "PrmDRCAddNode: policy required cannot be met: peer-domain traffic is "
                 "not signed.\n");
        return drc_fail(op, "SecPolicy", EINVAL);
    }
    if (PublicKey == nullptr && policy != PRM_SECPOLICY_DISABLED)
        return drc_fail(op, "PublicKey", EINVAL);
    PrmDRCNodeToken_t t = 0;
    // The caller's own mapping from node identifier to token has to agree with the token given, or
    // the node is refused.
    if (PrmCb.GetTokenFn == nullptr || PrmCb.GetTokenFn(pNodeID, &t) != 0 || t != token)
        return drc_fail(op, "GetTokenFn(token)", EINVAL);
    PrmDRCNodeTable_t* table = nullptr;
    uint32_t index = 0;
    PrmLookupDRCNodeToken(token, &table, &index);
    if (index < table->Size && table->Nodes[index] != nullptr)
        return drc_fail(op, "node index in use", EINVAL);
    if (index >= table->Size) {
        // Rounds up to whole steps: index 70 with a step of 64 gives 128 slots.
        const uint64_t size = (static_cast<uint64_t>(index) / table->NodeAU + 1) * table->NodeAU;
        auto* n = size > 0xFFFFFFFFull ? nullptr
                                       : static_cast<PrmDRCNodeCB_t**>(
                                             realloc(table->Nodes, sizeof(PrmDRCNodeCB_t*) * size));
        if (n == nullptr) return drc_fail(op, "PrmDRCNodeCB_t*", ENOMEM);
        // realloc leaves the new slots undefined, and a null slot is what marks a free index.
        for (uint64_t i = table->Size; i < size; ++i) n[i] = nullptr;
        table->Nodes = n;
        table->Size = static_cast<uint32_t>(size);
    }
    auto* pN = static_cast<PrmDRCNodeCB_t*>(calloc(1, sizeof(PrmDRCNodeCB_t)));
    if (pN == nullptr) return drc_fail(op, "PrmDRCNodeCB_t", ENOMEM);
    pN->Base.Node = token;
    pN->ID = *pNodeID;
    pN->Base.PrmSendWindow.MaxCount = 1;
    // The window points into the node's own block. The table stores pointers, so growing it does
    // not move the blocks.
    pN->Base.PrmSendWindow.PrmMsg = &pN->PrmSendWindowMsg;
    // The node enters the table before its addresses are added, because PrmDRCAddIPAddr finds it
    // by its token.
    table->Nodes[index] = pN;
    ++table->Count;
    // An address that cannot be added is only logged; the node is kept with the others.
    for (uint32_t i = 0; pIPAddr != nullptr && i < NumAddrs; ++i) {
        if (PrmDRCAddIPAddr(token, &pIPAddr[i]) != 0)
            prm_dbgf(1, "PrmDRCAddNode(): bad rc=%d from  PrmDRCAddIPAddr()\n", PrmErrno);
    }
    // The node starts ready but not up. Sends to it are refused until the exchange of session
    // identifiers has brought it up.
    pN->SessionState = PrmSessionRecovered;
    PrmGenSessionId(&pN->SrcSessId);
    pN->DstSessId = PrmDRCSessionId_t{};
    // Managed nodes are probed from the start. A server is watched passively and joins the ring
    // only after it has been silent too long.
    if (token & PRM_DRC_MANAGED) {
        PrmStartHeartbeat(pN);
        if (!(PrmCb.DRCFlags & 0x1)) {
            prm_dbgf(1, "PrmDRCAddNode: local node is MS - resizing rcv buffer...\n");
            // Asks for at least 32768 bytes. The flag bit set below makes this happen once, with
            // the first managed node.
            int want =
                PrmCb.HbQ.MS_RcvBufSz > 32767 ? static_cast<int>(PrmCb.HbQ.MS_RcvBufSz) : 32768;
            if (setsockopt(PrmCb.ReadSock, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0)
                prm_dbgf(1, "PrmDRCAddNode: SO_RCVBUF %d failed errno=%d\n", want, errno);
            int got = 0;
            socklen_t len = sizeof got;
            if (getsockopt(PrmCb.ReadSock, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0)
                prm_dbgf(1, "PrmDRCAddNode: rcv buffer now %d\n", got);
            PrmCb.DRCFlags |= 0x1;
        }
    }
    // The result is not passed on: a node without an address cannot be sent a heartbeat but has
    // still been added.
    PrmSendHeartbeat(pN);
    return 0;
}

int PrmDRCRemNode(PrmDRCNodeToken_t token, PrmDRCNodeID_t* pNodeID) {
    const char* op = "PrmDRCRemNode";
    if (!drc_mode()) return drc_fail(op, "PrmDRCMode", EINVAL);
    if (pNodeID == nullptr) return drc_fail(op, "pNodeID", EINVAL);
    PrmDRCNodeTable_t* table = nullptr;
    uint32_t index = 0;
    if (PrmLookupDRCNodeToken(token, &table, &index) != 0)
        return drc_fail(op, "PrmLookupDRCNodeToken", EINVAL);
    if (index >= table->Size || table->Nodes[index] == nullptr)
        return drc_fail(op, "no such node", EINVAL);
    PrmDRCNodeCB_t* pN = table->Nodes[index];
    // Both the token and the identifier have to match, so an outdated request cannot remove
    // another node that now uses the index.
    if (pN->Base.Node != token || pN->ID != *pNodeID)
        return drc_fail(op, "token|ID mismatch", EINVAL);
    // Taken off the ring first, so the down report cannot meet a heartbeat round that still
    // includes the node.
    PrmStopHeartbeat(pN);
    PrmDRCNodeDown(pN, 0);
    // The down report may have removed it already.
    if (PrmGetDRCNodeCB(token) != pN) return 0;
    PrmNodeCB_t* b = &pN->Base;
    PrmStopTimer(b);
    // The slot is emptied before any report, so callbacks find the node gone and may add a new one
    // at the same index.
    table->Nodes[index] = nullptr;
    --table->Count;
    // Every message completes: the node's window and queue are reported with
    // "removed" and released before the removal itself.
    std::vector<PrmMsg_t*> msgs;
    // The window's message is the oldest and goes first, so the reports follow the order of
    // sending.
    if (b->PrmSendWindow.Count > 0) msgs.push_back(*b->PrmSendWindow.PrmMsg);
    clear_window(b);
    PrmMsg_t* q = nullptr;
    while (DeqMsg(&q, &b->PrmPreTxQ) == 0) msgs.push_back(q);
    std::vector<PrmResult_t> reports;
    for (PrmMsg_t* m : msgs) {
        const int use = --m->UseCnt;
        // Built before the message is freed, because the handle is read from it. A multicast
        // message that other nodes still hold loses only this node's use.
        reports.push_back(PrmResult_t{token, m->ApplHandle, -1, PRM_ENODEREMOVED, use});
        if (use <= 0) PrmDeallocMsg(m);
    }
    free(pN->IPTable);
    free(pN);
    // The callbacks run after the node's memory is gone and use only the copied results, so they
    // may re-enter the library freely.
    for (const PrmResult_t& r : reports)
        if (PrmCb.CbFn[PrmDRCIndex] != nullptr) PrmCb.CbFn[PrmDRCIndex](r);
    PrmResult_t r{token, 0, PRM_NODE_EVENT, PRM_ENODEREMOVED, 0};
    if (PrmCb.CbFn[PrmDRCIndex] != nullptr) PrmCb.CbFn[PrmDRCIndex](r);
    return 0;
}

namespace {
// Fetches a node by its token with a logged reason for each kind of failure; callers only have to
// pass the null on as -1.
PrmDRCNodeCB_t* lookup_existing(const char* op, int token) {
    if (!drc_mode()) {
        drc_fail(op, "PrmDRCMode", EINVAL);
        return nullptr;
    }
    PrmDRCNodeTable_t* table = nullptr;
    uint32_t index = 0;
    if (PrmLookupDRCNodeToken(token, &table, &index) != 0) {
        drc_fail(op, "PrmLookupDRCNodeToken", EINVAL);
        return nullptr;
    }
    if (index >= table->Size || table->Nodes[index] == nullptr) {
        drc_fail(op, "no such node", EINVAL);
        return nullptr;
    }
    return table->Nodes[index];
}
}  // namespace

int PrmDRCGetRemoteToken(PrmDRCNodeToken_t token, PrmDRCUserToken_t* pToken) {
    const char* op = "PrmDRCGetNodeVersion";
    if (!drc_mode()) return drc_fail(op, "PrmDRCMode", EINVAL);
    if (pToken == nullptr) return drc_fail(op, "pToken", EINVAL);
    PrmDRCNodeCB_t* pN = lookup_existing(op, token);
    if (pN == nullptr) return -1;
    // The remote token is learned when the node comes up, so it is not handed out in any other
    // state.
    if (pN->SessionState != PrmSessionUp) return drc_fail(op, "node not up", EINVAL);
    *pToken = pN->ClientToken;
    return 0;
}

int PrmDRCNodeRecovered(PrmDRCNodeToken_t token) {
    const char* op = "PrmDRCNodeRecovered";
    PrmDRCNodeCB_t* pN = lookup_existing(op, token);
    if (pN == nullptr) return -1;
    if (pN->Base.Node != token) return drc_fail(op, "token mismatch", EINVAL);
    // Accepted only after the node was reported down. This is the caller's confirmation that it
    // has dealt with the loss, and without it the node cannot come up again.
    if ((pN->Flags & kDRCUp) || pN->SessionState != PrmSessionDown)
        return drc_fail(op, "node not down", EINVAL);
    pN->SessionState = PrmSessionRecovered;
    // Tells the peer the new state and session identifier, which starts the exchange that brings
    // the node up.
    PrmSendHeartbeat(pN);
    return 0;
}

int PrmDRCTuneSecurity(PrmDRCSecTuning_t* pParms) {
    if (!drc_mode()) return drc_fail("PrmDRCSecTuning", "PrmDRCMode", EINVAL);
    if (pParms == nullptr) return drc_fail("PrmDRCSecTuning", "null parms", EINVAL);
    return 0;
}

int PrmDRCChangePublicKey(PrmDRCNodeToken_t token, sec_key_t new_key) {
    const char* op = "PrmDRCChangePublicKey";
    if (!drc_mode()) return drc_fail(op, "PrmDRCMode", EINVAL);
    if (new_key == nullptr) return drc_fail(op, "null public key", EINVAL);
    if (!is_drc(token)) return drc_fail(op, "PRM_IS_DRC_NODE", EINVAL);
    PrmDRCNodeCB_t* pN = PrmGetDRCNodeCB(token);
    if (pN == nullptr) return drc_fail(op, "PrmGetNodeCB", EINVAL);
    pN->SecPublicKey = new_key;
    return 0;
}

int PrmDRCChangePrivateKey(sec_key_t new_key) {
    if (!drc_mode()) return drc_fail("PrmDRCChangePrivateKey", "PrmDRCMode", EINVAL);
    if (new_key == nullptr) return drc_fail("PrmDRCChangePrivateKey", "null private key", EINVAL);
    PrmCb.SecPrivateKey = new_key;
    return 0;
}

// ---- the operator's tuning file ----

void PrmHbTuningOverride(void) {
    struct stat st;
    // A missing file is normal: the defaults stay, and only a debug line is written.
    if (stat(PrmTuneFile, &st) != 0) {
        prm_dbgf(1, "PrmHbTuningOverride: stat(%s) failed errno=%d.\n", PrmTuneFile, errno);
        return;
    }
    FILE* f = fopen(PrmTuneFile, "re");
    if (f == nullptr) {
        prm_dbgf(1, "PrmHbTuningOverride: open(%s) failed errno=%d.\n", PrmTuneFile, errno);
        return;
    }
    // The position of a key here is its case number in the switch below, and the first five are
    // the ones that affect the ring. A new key has to keep both in step.
    static const char* const kKeys[] = {
        "GROUPSIZE=",        "FREQUENCY=",    "SENSITIVITY=", "IP_RETRIES=",     "MS_RCVBUF=",
        "GLOBAL_SECPOLICY=", "SESSKEY_TYPE=", "SESSKEY_EXP=", "SESSKEY_OVERLAP="};
    PrmDRCHbQueue_t& q = PrmCb.HbQ;
    char line[256];
    int lineno = 0;
    bool ring = false;
    bool continued = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        // A longer line is read in pieces; only its first piece can match.
        const bool piece_of_previous = continued;
        const size_t len = strlen(line);
        // A piece that fills the buffer without a newline has a continuation. At the end of the
        // file the missing newline is not taken for one.
        continued = len > 0 && line[len - 1] != '\n' && !feof(f);
        if (piece_of_previous) continue;
        ++lineno;
        int k = 0;
        for (; k < 9; ++k)
            if (strncmp(line, kKeys[k], strlen(kKeys[k])) == 0) break;
        if (k == 9) {
            prm_dbgf(1, "PrmHbTuningOverride: unknown input on line %d.\n", lineno);
            continue;
        }
        // A value that is no decimal number is refused: the value in force
        // stays.
        const char* num = line + strlen(kKeys[k]);
        while (*num == ' ' || *num == '\t') ++num;
        char* end = nullptr;
        errno = 0;
        const long v = strtol(num, &end, 10);
        // Text after the digits is ignored, so "12 seconds" reads as 12. No digits at all, or a
        // number out of range, leaves the current value.
        if (end == num || errno == ERANGE) {
            prm_dbgf(1, "PrmHbTuningOverride: unknown input on line %d.\n", lineno);
            continue;
        }
        const auto u = static_cast<uint32_t>(v);
        switch (k) {
            case 0:
                q.MaxGrpSz = static_cast<uint16_t>(u);
                break;
            case 1:
                // Narrowed to 16 bits and stored without a range check; PrmConfigHeartbeat brings
                // it between 1 and 900 when it computes the interval.
                q.Tuning.Frequency = static_cast<uint16_t>(u);
                break;
            case 2:
                q.Tuning.Sensitivity = static_cast<uint16_t>(u);
                break;
            case 3:
                q.MaxIPRetries = static_cast<uint16_t>(u);
                break;
            case 4:
                q.MS_RcvBufSz = u;
                break;
            case 5:
                // Another number does not leave the setting open but falls back to 2. With 4,
                // PrmDRCAddNode refuses each node, since it cannot meet that policy.
                if (v == 1 || v == 2 || v == 4) {
                    PrmCb.SecGlobalPolicy = static_cast<int>(v);
                } else {
                    prm_dbgf(1,
                             "PrmHbTuningOverride: Invalid sec policy=%d. Must be 1(disabled),"
                             "2(enabled) or 4(required).\n",
                             static_cast<int>(v));
                    PrmCb.SecGlobalPolicy = 2;
                }
                break;
            case 6:
                if (u == 0x00010101 || u == 0x00010202 || u == 0x00020203 || u == 0x00030204) {
                    PrmCb.SecSessKeyType = u;
                } else {
                    prm_dbgf(1, "PrmHbTuningOverride: unsupported sesskey type %d using default.\n",
                             static_cast<int>(v));
                    PrmCb.SecSessKeyType = 0x00030204;
                }
                break;
            case 7:
                // Short values are raised to a minimum of 60 here and 5 for the overlap below,
                // rather than refused.
                PrmCb.SecSessKeyExp = u < 60 ? 60 : u;
                break;
            default:
                PrmCb.SecSessKeyOverlap = u < 5 ? 5 : u;
                break;
        }
        if (k < 5) ring = true;
    }
    fclose(f);
    // Makes the next PrmConfigHeartbeat recompute the schedule even if the number of ring members
    // has not changed.
    if (ring) q.Flags |= kHbReconfig;
    prm_dbgf(1,
             "PrmHbTuningOverride: GROUPSIZE=%d FREQUENCY=%d SENSITIVITY=%d IP_RETRIES=%d "
             "MS_RCVBUF=%u GLOBAL_SECPOLICY=%d SESSKEY_TYPE=%u SESSKEY_EXP=%u SESSKEY_OVERLAP=%u\n",
             q.MaxGrpSz, q.Tuning.Frequency, q.Tuning.Sensitivity, q.MaxIPRetries, q.MS_RcvBufSz,
             PrmCb.SecGlobalPolicy, PrmCb.SecSessKeyType, PrmCb.SecSessKeyExp,
             PrmCb.SecSessKeyOverlap);
}

}  // extern "C"
