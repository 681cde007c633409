// The protocol engine: node control blocks, the send window of one message,
// SYN/SYNACK synchronisation, acknowledgement and retransmission, the timer
// queue the caller drives, the receive path and the completion routines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "prm_internal.h"
#include "qv/timescale.h"

extern "C" {

int PrmErrno = 0;

PrmCb_t PrmCb;
PrmCb_t* pPrmCb = &PrmCb;
int PrmClusterMode = 0;
PrmNodeData_t PrmNodeData[kPrmNumNodes];
PrmMsgList_t PrmMsgList;
PrmWorkQ_t PrmWorkQ;
struct timeval PrmNowTime;
PrmMsg_t* null_prmmsg_ptr = nullptr;
PrmHbClientRoutines_t PrmHb;
PrmHbClientRoutines_t* pPrmHb = &PrmHb;
int delay_usec_per_kb_send = 0;
int delay_undelayed_bytes_sent = 0;
int delay_delayed_kb_bytes_sent = 0;
int DepthKickProtocol = 0, DepthSendMsg = 0, DepthMcastMsg = 0, DepthGiveUp = 0, DepthTryAgain = 0,
    DepthXmit = 0;
}

namespace {

constexpr PrmMsgType_t kHostTag =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? PRM_ENDIAN_LITTLE : PRM_ENDIAN_BIG;

// Bits that no datagram carries.
constexpr PrmMsgType_t kUnusedBits = 0x0020 | 0x1000 | 0x2000;

int PrevIPSrcRtLen = 0;
int LastSendErrno = 0;
// Room for a trailer behind the caller's buffers, so that the caller's last
// buffer need not hold it.
unsigned char TrailerRoom[kPrmMaxTrailer];

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

PrmHdr_t* header_of(struct msghdr* mh) {
    if (mh == nullptr || mh->msg_iovlen == 0 || mh->msg_iov == nullptr ||
        mh->msg_iov[0].iov_base == nullptr)
        return nullptr;
    return static_cast<PrmHdr_t*>(mh->msg_iov[0].iov_base);
}

bool timer_set(const struct timeval& t) { return t.tv_sec != 0 || t.tv_usec != 0; }

bool earlier(const struct timeval& a, const struct timeval& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

bool is_drc(int node) { return (node & 0x30000000) != 0; }

void report(PrmNodeCB_t* pN, int node, int handle, int rc, int err, int use) {
    PrmResult_t r{node, handle, rc, err, use};
    PrmCallback_t fn = PrmCb.CbFn[is_drc(pN->Node) ? PrmDRCIndex : PrmSRCIndex];
    if (fn != nullptr) fn(r);
}

void clear_window(PrmNodeCB_t* pN) {
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    *pW->PrmMsg = nullptr;
    pW->Count = 0;
    pW->Retries = 0;
}

// The retransmission timer: the next protocol step after one interval.
void start_timer(PrmNodeCB_t* pN) {
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    if (PrmCb.Intervals != kPrmUnlimited) ++pW->Retries;
    const long long us = static_cast<long long>(PrmCb.IntervalSecs) * 1000000LL;
    const long long scaled = static_cast<long long>(static_cast<double>(us) * qv::time_scale());
    long long t = static_cast<long long>(PrmNowTime.tv_usec) + scaled;
    pW->NextTime.tv_sec = PrmNowTime.tv_sec + static_cast<time_t>(t / 1000000LL);
    pW->NextTime.tv_usec = static_cast<suseconds_t>(t % 1000000LL);
    if (!timer_set(pW->NextTime)) pW->NextTime.tv_usec = 1;
    pr_time("PrmTimer: node %d due %ld.%06ld\n", pN->Node, static_cast<long>(pW->NextTime.tv_sec),
            static_cast<long>(pW->NextTime.tv_usec));
    PrmPutNodeOnWorkQ(pN, &PrmWorkQ);
}

// Moves the first queued message into the empty window.
bool fill_window(PrmNodeCB_t* pN) {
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
    if (pW->Count > 0) PrmXmit(PRM_MSG_DATA, pN, pW->PrmMsg);
    while (pN->State == InSync && pW->Count == 0 && fill_window(pN))
        PrmXmit(PRM_MSG_DATA, pN, pW->PrmMsg);
}

int bad_message(const char* why) {
    prm_dbgf(2, "PrmRecvMsg: %s\n", why);
    PrmErrno = PRM_EBADMSG;
    return -1;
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

int EncodeEndianToMsgTransfer(struct msghdr* mh) {
    PrmHdr_t* h = header_of(mh);
    if (h == nullptr) {
        prm_dbgf(2, "EncodeEndianToMsgTransfer: Unexpected null MsgHdr.\n");
        return PRM_EBADMSG;
    }
    SET_ENDIAN_TO_MSGTYPE(&h->MsgType, kHostTag);
    h->MsgType = htons(h->MsgType);
    return 0;
}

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
        for (int i = 1; i < 8; ++i) f[i] = swap16(f[i]);
    }
    SET_ENDIAN_TO_MSGTYPE(&h->MsgType, kHostTag);
    return 0;
}

int PrmSeqLater(PrmSeq_t a, PrmSeq_t b) { return static_cast<int16_t>(a - b) > 0; }

// ---- state ----

void PrmRefreshNow(void) { gettimeofday(&PrmNowTime, nullptr); }

int PrmInitData(void) {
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
        d.CB.PrmSendWindow.PrmMsg = &d.Slot;
    }
    PrmCb.NumNodes = kPrmNumNodes;
    PrevIPSrcRtLen = 0;
    LastSendErrno = 0;
    return 0;
}

int PrmBaseInit(char* ServiceName, int* ReadSock, int* ICMPSock) {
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
    if (n >= 1025 && n <= 32767) {
        port = htons(static_cast<uint16_t>(n));
    } else if (ServiceToPort(ServiceName, "udp", &port) != 0) {
        PrmErrno = PRM_ENOSERVICE;
        prm_fail("PrmBaseInit", "ServiceToPort", PrmErrno);
        return -1;
    }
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
    if (const char* d = getenv("PRM_DELAY_USEC_PER_KB_SEND"); d != nullptr)
        delay_usec_per_kb_send = atoi(d);
    PrmClusterMode |= kModeBase;
    return 0;
}

PrmNodeCB_t* PrmGetNodeCB(int Node) {
    if (is_drc(Node)) return nullptr;  // peer-domain nodes come with their mode
    if (Node < 0 || Node >= kPrmNumNodes || !(PrmClusterMode & kModeSRC)) return nullptr;
    return &PrmNodeData[Node].CB;
}

PrmPreTxQ_t* PrmGetPreTxQ(int Node) {
    if (is_drc(Node) || Node < 0 || Node >= kPrmNumNodes) return nullptr;
    return &PrmNodeData[Node].CB.PrmPreTxQ;
}

PrmSendWindow_t* PrmGetSendWindow(int Node) {
    if (is_drc(Node) || Node < 0 || Node >= kPrmNumNodes) return nullptr;
    return &PrmNodeData[Node].CB.PrmSendWindow;
}

int PrmInaddrToNode(struct in_addr addr) {
    if (!(PrmClusterMode & kModeSRC)) return -1;
    for (int i = 0; i < kPrmNumNodes; ++i) {
        const struct sockaddr_in& s = PrmNodeData[i].CB.Sinaddr;
        if (s.sin_family == AF_INET && s.sin_addr.s_addr == addr.s_addr) return i;
    }
    return -1;
}

int PrmPutNodeOnWorkQ(PrmNodeCB_t* pN, PrmWorkQ_t* q) {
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
    pN->PrmSendWindow.NextTime = timeval{0, 0};
    PrmRemoveNodeFromWorkQ(pN);
}

PrmMsg_t* PrmAllocMsg(void) {
    auto* pM = static_cast<PrmMsg_t*>(calloc(1, sizeof(PrmMsg_t)));
    if (pM == nullptr) {
        PrmErrno = ENOMEM;
        prm_fail("PrmAllocMsg", "ENOMEM", PrmErrno);
        return nullptr;
    }
    pM->anchor = &PrmMsgList;
    pM->prev = PrmMsgList.tail;
    if (PrmMsgList.tail != nullptr)
        PrmMsgList.tail->next = pM;
    else
        PrmMsgList.head = pM;
    PrmMsgList.tail = pM;
    return pM;
}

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
    return pN->PrmSendWindow.Count > 0 ? *pN->PrmSendWindow.PrmMsg : nullptr;
}

int PrmDataPurge(int ApplHandle) {
    if (PrmClusterMode & kModeSRC)
        for (int i = 0; i < kPrmNumNodes; ++i)
            PurgeMsgFromQ(&PrmNodeData[i].CB.PrmPreTxQ, ApplHandle);
    return 0;
}

int PrmDataMessages(void) {
    int n = 0;
    for (PrmMsg_t* m = PrmMsgList.head; m != nullptr; m = m->next) n += m->UseCnt;
    return n;
}

void PrmTraceState(const char* who, PrmNodeCB_t* pN) {
    pr_xmit("%s: Now node %d state = %d:%d.%d.%d.%d:%d:%d\n", who, pN->Node, pN->State, pN->SndNxt,
            pN->RcvNxt, pN->SndUna, pN->PresumedNxt, pN->ConnNbr, pN->PrmSendWindow.Count);
}

// ---- completions (each reports last: the callback may re-enter) ----

int PrmSuccess(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t* /*pW*/) {
    const int use = --pM->UseCnt;
    const int handle = pM->ApplHandle;
    clear_window(pN);
    pN->SndUna = pN->SndNxt;
    pN->PresumedNxt = static_cast<PrmSeq_t>(pN->SndNxt - 1);
    PrmStopTimer(pN);
    if (use <= 0) PrmDeallocMsg(pM);
    report(pN, pN->Node, handle, 0, 0, use);
    return 0;
}

namespace {
int noack_done(PrmMsg_t** ppM, PrmNodeCB_t* pN, bool advance) {
    PrmMsg_t* pM = *ppM;
    const int use = --pM->UseCnt;
    const int handle = pM->ApplHandle;
    const bool multi = pM->ApiUsed != 0;
    if (!(pM->MsgTypeMask & PRM_MSG_OOB) && PrmWindowMsg(pN) == pM) {
        if (advance) pN->SndUna = pN->PresumedNxt = pN->SndNxt;
        clear_window(pN);
        PrmStopTimer(pN);
    }
    if (use <= 0) {
        PrmDeallocMsg(pM);
        *ppM = nullptr;
    }
    if (!multi || use <= 0) report(pN, multi ? -1 : pN->Node, handle, 0, 0, use);
    return 0;
}
}  // namespace

int PrmSuccessNoack(PrmMsg_t** ppM, PrmNodeCB_t* pN, PrmSendWindow_t*) {
    return noack_done(ppM, pN, true);
}

int PrmUnreachNoack(PrmMsg_t** ppM, PrmNodeCB_t* pN, PrmSendWindow_t*) {
    return noack_done(ppM, pN, false);
}

int PrmUnreach(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t*) {
    PrmStopTimer(pN);
    report(pN, pN->Node, pM->ApplHandle, -1, EHOSTUNREACH, pM->UseCnt);
    return 0;
}

int PrmTimedOut(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t*) {
    ++pN->Count[5];
    PrmStopTimer(pN);
    report(pN, pN->Node, pM->ApplHandle, -1, ETIMEDOUT, pM->UseCnt);
    return 0;
}

int PrmPortUnreach(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t*) {
    ++pN->Count[6];
    PrmStopTimer(pN);
    report(pN, pN->Node, pM != nullptr ? pM->ApplHandle : 0, -1, ECONNREFUSED,
           pM != nullptr ? pM->UseCnt : 0x7FFFFFFF);
    return 0;
}

int PrmCleanPreTxQ(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t*) {
    ++pN->Count[5];
    PrmStopTimer(pN);
    report(pN, pN->Node, pM->ApplHandle, -1, PRM_EGIVEUPQ, 0);
    return 0;
}

// ---- transmission ----

int PrmXmit(short MsgType, PrmNodeCB_t* pN, PrmMsg_t** ppM) {
    Depth depth(DepthXmit);
    const int base = MsgType & 0x0F;
    const bool rexmit = (MsgType & PRM_MSG_REXMIT) != 0;
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    PrmMsg_t* pM = ppM != nullptr ? *ppM : nullptr;
    PrmHdr_t hdr{};
    hdr.MsgType = static_cast<PrmMsgType_t>(base);
    hdr.SrcNode = static_cast<int16_t>(PrmCb.ThisNode);
    hdr.DestNode = static_cast<int16_t>(pN->Node);
    hdr.Length = 16;
    bool oob = false, noack = false;
    switch (base) {
        case PRM_MSG_DATA: {
            if (pM == nullptr) break;
            oob = (pM->MsgTypeMask & PRM_MSG_OOB) != 0;
            noack = (pM->MsgTypeMask & PRM_MSG_NOACK) != 0;
            pM->Message.IoVec[0].iov_base = &hdr;
            pM->Message.IoVec[0].iov_len = sizeof hdr;
            size_t sum = 0;
            for (int i = 0; i < pM->Message.VecLen; ++i) sum += pM->Message.IoVec[i].iov_len;
            hdr.Length = static_cast<int16_t>(sum);
            hdr.MsgType |= pM->MsgTypeMask;
            hdr.ConnNbr = static_cast<int16_t>(pN->ConnNbr);
            hdr.PresumedNxt = pN->PresumedNxt;
            if (!rexmit) {
                ++pN->Count[0];
                pW->Retries = 0;
                if (!oob) hdr.SeqNbr1 = pN->SndNxt++;
            } else {
                hdr.SeqNbr1 = pN->SndUna;
            }
            break;
        }
        case PRM_MSG_DATAACK:
            hdr.ConnNbr = static_cast<int16_t>(pN->ConnNbr);
            if (!rexmit) ++pN->RcvNxt;
            hdr.SeqNbr2 = pN->RcvNxt;
            break;
        case PRM_MSG_SYN:
            if (!rexmit) pW->Retries = 0;
            break;
        case PRM_MSG_SYNACK:
            hdr.ConnNbr = static_cast<int16_t>(pN->ConnNbr);
            hdr.SeqNbr1 = pN->SndUna;
            hdr.SeqNbr2 = pN->RcvNxt;
            break;
        default:
            break;
    }
    if ((base != PRM_MSG_DATA && base != PRM_MSG_DATAACK && base != PRM_MSG_SYN &&
         base != PRM_MSG_SYNACK) ||
        (base == PRM_MSG_DATA && pM == nullptr)) {
        PrmErrno = PRM_EINTERNAL;
        prm_dbgf(1, "PrmXmit(): hit internal error on line %d drc_snd=%d flags=%d.\n", __LINE__, 0,
                 MsgType);
        return -1;
    }
    // A message that must be answered keeps its timer running, whatever
    // becomes of this transmission.
    const bool timed = (base == PRM_MSG_DATA && !oob) || base == PRM_MSG_SYN;
    const bool holds = base == PRM_MSG_DATA || (base == PRM_MSG_SYN && pW->Count > 0);

    pN->Sinaddr.sin_family = AF_INET;
    pN->Sinaddr.sin_port = static_cast<in_port_t>(PrmCb.Port);
    uint32_t route[kPrmMaxHops] = {};
    uint16_t hops = 0;
    enum { kIp, kDaemon, kNone } how = kNone;
    if (pPrmHb->hb_read_ip_route != nullptr &&
        pPrmHb->hb_read_ip_route(pN->Node, &route, &hops) == kHbSuccess && hops >= 1 &&
        hops <= kPrmMaxHops)
        how = kIp;
    else if (pPrmHb->hb_get_errno != nullptr && pPrmHb->hb_get_errno() == kHbDaemonRouteOnly)
        how = kDaemon;

    if (how == kNone) {
        if (holds) {
            PrmMsg_t* held = base == PRM_MSG_DATA ? pM : PrmWindowMsg(pN);
            if (held != nullptr && (held->MsgTypeMask & (PRM_MSG_NOACK | PRM_MSG_OOB))) {
                PrmUnreachNoack(base == PRM_MSG_DATA ? ppM : pW->PrmMsg, pN, pW);
            } else {
                pN->Unreachable = 1;
                ++pN->Count[7];
                start_timer(pN);
            }
        }
        PrmErrno = EHOSTUNREACH;
        pr_dbg("...PrmXmit: Node %d is unreachable\n", pN->Node);
        return 0;
    }
    if (how == kIp) {
        pN->Sinaddr.sin_addr.s_addr = route[hops - 1];
        if (hops == 1) {
            pN->IPSrcRtLen = 0;
        } else {
            pN->IPSrcRt[0] = 1;     // no operation, for alignment
            pN->IPSrcRt[1] = 0x83;  // loose source and record route
            pN->IPSrcRt[2] = static_cast<unsigned char>(3 + 4 * hops);
            pN->IPSrcRt[3] = 4;
            memcpy(pN->IPSrcRt + 4, route, 4 * static_cast<size_t>(hops));
            pN->IPSrcRtLen = 4 + 4 * hops;
        }
        if (pN->IPSrcRtLen != 0 || PrevIPSrcRtLen != 0) {
            PrevIPSrcRtLen = pN->IPSrcRtLen;
            SetSrcRt(PrmCb.ReadSock, pN->IPSrcRt, pN->IPSrcRtLen);
        }
    }

    struct iovec hv {
        &hdr, sizeof hdr
    };
    struct msghdr mh {};
    mh.msg_name = &pN->Sinaddr;
    mh.msg_namelen = sizeof pN->Sinaddr;
    if (base == PRM_MSG_DATA) {
        mh.msg_iov = pM->Message.IoVec;
        mh.msg_iovlen = static_cast<size_t>(pM->Message.VecLen);
    } else {
        mh.msg_iov = &hv;
        mh.msg_iovlen = 1;
    }
    const int16_t saved_len = hdr.Length;
    const size_t saved_cnt = mh.msg_iovlen;
    EncodeEndianToMsgTransfer(&mh);

    bool refused = false;
    if (how == kIp) {
        if (sendmsg(PrmCb.ReadSock, &mh, 0) < 0) {
            PrmErrno = errno;
            if (PrmErrno != LastSendErrno)
                prm_dbgf(0, "PrmSendTo: sendmsg err=%d (%s)\n", PrmErrno, PrmStrerror(PrmErrno));
            LastSendErrno = PrmErrno;
        } else if (delay_usec_per_kb_send > 0) {
            delay_undelayed_bytes_sent += saved_len;
            if (delay_undelayed_bytes_sent >= 1024) {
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
    DecodeEndianFromMsgTransfer(&mh, nullptr);
    hdr.MsgType = static_cast<PrmMsgType_t>(hdr.MsgType & ~PRM_MSG_SECEXT);
    hdr.Length = saved_len;
    mh.msg_iovlen = saved_cnt;
    if (base == PRM_MSG_DATA) pM->Message.IoVec[0] = iovec{nullptr, 0};

    if (timed) start_timer(pN);
    if (refused) {
        // Every message completes: a refused no-ack or out-of-band message
        // now, an acknowledged one through its timer.
        PrmErrno = PRM_EDAEMONROUTE;
        prm_fail("PrmXmit", "hb_daemon_route_mcast", PrmErrno);
        if (base == PRM_MSG_DATA && (oob || noack)) PrmUnreachNoack(ppM, pN, pW);
        PrmErrno = PRM_EDAEMONROUTE;
        return -1;
    }
    if (base == PRM_MSG_DATA && (oob || noack)) PrmSuccessNoack(ppM, pN, pW);
    return 0;
}

// ---- protocol step ----

int PrmKickProtocol(int Node) {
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
            if (pM->HostDown) {
                PrmUnreach(pM, pN, pW);
                PrmKickProtocol(Node);
                return 0;
            }
        }
        if (expired) {
            ++pN->Count[pW->Retries < 4 ? pW->Retries : 4];
            if (pW->Retries < PrmCb.Intervals) {
                if (pN->State == SYNSent) {
                    PrmXmit(PRM_MSG_SYN | PRM_MSG_REXMIT, pN, &null_prmmsg_ptr);
                } else if (pN->State == InSync) {
                    PrmXmit(PRM_MSG_DATA | PRM_MSG_REXMIT, pN, pW->PrmMsg);
                } else {
                    // A message waiting in the window of an unsynchronised
                    // node: synchronise first.
                    pN->State = SYNSent;
                    PrmXmit(PRM_MSG_SYN | PRM_MSG_REXMIT, pN, &null_prmmsg_ptr);
                }
            } else {
                PrmTimedOut(pM, pN, pW);
            }
        }
    } else {
        switch (pN->State) {
            case SYNSent:
                if (expired) {
                    ++pN->Count[pW->Retries < 4 ? pW->Retries : 4];
                    if (pW->Retries >= PrmCb.Intervals) {
                        ++pN->Count[5];
                        if (fill_window(pN)) {
                            PrmXmit(PRM_MSG_SYN, pN, &null_prmmsg_ptr);
                        } else {
                            pN->State = NotInSync;
                            PrmStopTimer(pN);
                        }
                    } else {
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
        PrmNodeCB_t* next = pN->next;
        const struct timeval t = pN->PrmSendWindow.NextTime;
        if (!timer_set(t)) {
            prm_dbgf(1, "PrmRetry: node %d queued without a time\n", pN->Node);
            PrmRemoveNodeFromWorkQ(pN);
            pN = next;
            continue;
        }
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
    PrmRefreshNow();
    if (Iov == nullptr || IovCnt < 0 || IovCnt > kPrmMaxIov || Node == nullptr ||
        Length == nullptr || Flags == nullptr) {
        PrmErrno = EINVAL;
        prm_fail("PrmRecvMsg", "invalid argument", PrmErrno);
        return -1;
    }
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
        if (PrmErrno == EAGAIN && (PrmCb.InitFlags & PRM_INIT_ENABLE_EAGAIN)) return PRM_EAGAIN;
        if (PrmErrno == ECONNREFUSED || PrmErrno == EAGAIN) return PRM_NODATA;
        return -1;
    }
    size_t left = static_cast<size_t>(n);
    for (size_t i = 0; i < mh.msg_iovlen; ++i) {
        if (v[i].iov_len > left) v[i].iov_len = left;
        left -= v[i].iov_len;
    }
    if (n < static_cast<ssize_t>(sizeof hdr) || (mh.msg_flags & MSG_TRUNC))
        return bad_message("short or oversized datagram");
    const PrmMsgType_t wire_type = ntohs(hdr.MsgType);
    if (wire_type & PRM_MSG_DRCEXT) {
        // Peer-domain datagrams need their mode.
        return bad_message("DRC datagram while DRC mode is off");
    }
    if (!(PrmClusterMode & kModeSRC)) return bad_message("SRC datagram while SRC mode is off");
    DecodeEndianFromMsgTransfer(&mh, nullptr);
    if (hdr.Length < 16 || hdr.Length > n) return bad_message("length out of range");
    if (hdr.MsgType & kUnusedBits) return bad_message("unknown type bits");
    *Node = hdr.SrcNode;
    PrmNodeCB_t* pN = PrmGetNodeCB(*Node);
    if (pN == nullptr || *Node == PrmCb.ThisNode) {
        prm_dbgf(2, "PrmRecvMsg: invalid SrcNode = %d\n", *Node);
        PrmErrno = PRM_EBADMSG;
        return -1;
    }
    if (hdr.DestNode != PrmCb.ThisNode && hdr.DestNode != PRM_ANY_NODE)
        return bad_message("datagram for another node");
    const int data_len = hdr.Length - 16;
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    int rc = PRM_NODATA;
    switch (hdr.MsgType & 0x1F) {
        case PRM_MSG_DATA: {
            *Flags = 0;
            if (static_cast<size_t>(data_len) > room)
                return bad_message("data larger than the buffers");
            if (hdr.MsgType & PRM_MSG_OOB) {
                *Flags = PRM_SEND_OOB;
                *Length = data_len;
                rc = 0;
                break;
            }
            const bool noack = (hdr.MsgType & PRM_MSG_NOACK) != 0;
            if (noack) *Flags = PRM_SEND_NOACK;
            if (pN->State == InSync) {
                if (hdr.ConnNbr != pN->ConnNbr) {
                    ++pN->BadConnCnt;
                    break;
                }
                if (hdr.SeqNbr1 == pN->RcvNxt) {
                    if (!noack) PrmXmit(PRM_MSG_DATAACK, pN, &null_prmmsg_ptr);
                    *Length = data_len;
                    rc = 0;
                } else if (PrmSeqLater(pN->RcvNxt, hdr.SeqNbr1)) {
                    if (!noack) PrmXmit(PRM_MSG_DATAACK | PRM_MSG_REXMIT, pN, &null_prmmsg_ptr);
                } else if (hdr.SeqNbr1 == hdr.PresumedNxt) {
                    pN->RcvNxt = hdr.PresumedNxt;
                    if (!noack) PrmXmit(PRM_MSG_DATAACK, pN, &null_prmmsg_ptr);
                    *Length = data_len;
                    rc = 0;
                } else {
                    ++pN->BadSeqCnt;
                    PrmErrno = PRM_EBADSEQ;
                    prm_dbgf(2, "PrmRecvMsg: sequence %u from node %d, expected %u\n", hdr.SeqNbr1,
                             *Node, pN->RcvNxt);
                    rc = -1;
                }
            } else if (pN->State == NotInSync) {
                pN->State = SYNSent;
                PrmXmit(PRM_MSG_SYN, pN, &null_prmmsg_ptr);
            } else {
                ++pN->BadDATACnt;
            }
            break;
        }
        case PRM_MSG_DATAACK:
            if (pW->Count == 0) break;
            if (pN->State == InSync) {
                // Only the number that acknowledges what was sent completes the
                // window's message.
                if (PrmSeqLater(hdr.SeqNbr2, pN->SndUna) && !PrmSeqLater(hdr.SeqNbr2, pN->SndNxt)) {
                    PrmSuccess(*pW->PrmMsg, pN, pW);
                    if (PrmKickProtocol(*Node) < 0) rc = -1;
                }
            } else {
                ++pN->BadDATAACKCnt;
            }
            break;
        case PRM_MSG_SYN:
            if (pN->State == NotInSync || pN->State == InSync) {
                pN->PresumedNxt = static_cast<PrmSeq_t>(pN->SndNxt - 1);
                pN->State = InSync;
                PrmXmit(PRM_MSG_SYNACK, pN, &null_prmmsg_ptr);
            } else if (pN->State == SYNSent) {
                if (PrmCb.ThisNode <= hdr.SrcNode) {
                    if (pW->Count == 0) PrmXmit(PRM_MSG_SYN | PRM_MSG_REXMIT, pN, &null_prmmsg_ptr);
                } else {
                    pN->PresumedNxt = static_cast<PrmSeq_t>(pN->SndNxt - 1);
                    pN->State = InSync;
                    PrmXmit(PRM_MSG_SYNACK, pN, &null_prmmsg_ptr);
                    send_window_and_queue(pN);
                }
            } else {
                ++pN->BadStateCnt;
            }
            break;
        case PRM_MSG_SYNACK:
            if (pN->State == SYNSent) {
                pN->State = InSync;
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

int PrmRecvICMP(void) {
    unsigned char buf[4096];
    const ssize_t n = recv(PrmCb.ICMPSock, buf, sizeof buf, 0);
    if (n < 0) {
        PrmErrno = errno;
        return -1;
    }
    const size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
    if (static_cast<size_t>(n) < ihl + 8) {
        PrmErrno = PRM_ESHORTICMP;
        return -1;
    }
    const unsigned char* icmp = buf + ihl;
    pr_icmp("PrmRecvICMP: type %d code %d\n", icmp[0], icmp[1]);
    if (icmp[0] != 3 || icmp[1] != 3) return 0;
    // The report quotes the original datagram: its IP header, then at
    // least the UDP header.
    const unsigned char* ip = icmp + 8;
    const size_t quoted = static_cast<size_t>(n) - ihl - 8;
    if (quoted < 20) return 0;
    const size_t qihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    if (qihl < 20 || quoted < qihl + 8 || ip[9] != IPPROTO_UDP) return 0;
    const unsigned char* udp = ip + qihl;
    uint16_t sport, dport;
    memcpy(&sport, udp, 2);
    memcpy(&dport, udp + 2, 2);
    // Only a datagram of this library's socket to a peer's port counts.
    if (dport != static_cast<uint16_t>(PrmCb.Port) || sport != static_cast<uint16_t>(PrmCb.Port))
        return 0;
    struct in_addr dst;
    memcpy(&dst, ip + 16, 4);
    const int node = PrmInaddrToNode(dst);
    PrmNodeCB_t* pN = node >= 0 ? PrmGetNodeCB(node) : nullptr;
    if (pN == nullptr || node == PrmCb.ThisNode) return 0;
    if (quoted >= qihl + 8 + sizeof(PrmHdr_t)) {
        PrmHdr_t h;
        memcpy(&h, udp + 8, sizeof h);
        struct iovec hv {
            &h, sizeof h
        };
        struct msghdr mh {};
        mh.msg_iov = &hv;
        mh.msg_iovlen = 1;
        DecodeEndianFromMsgTransfer(&mh, nullptr);
        if (h.SrcNode != PrmCb.ThisNode || (h.DestNode != node && h.DestNode != PRM_ANY_NODE))
            return 0;
    }
    pr_icmp("PrmRecvICMP: port unreachable at node %d\n", node);
    PrmRefreshNow();
    PrmPortUnreach(PrmWindowMsg(pN), pN, &pN->PrmSendWindow);
    return 0;
}

}  // extern "C"
