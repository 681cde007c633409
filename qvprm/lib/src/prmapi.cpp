// The caller's interface: initialisation in single-cluster mode, settings,
// sending and multicasting, the caller's decision on failed messages,
// purging, counters, the state dump and the error texts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "prm_internal.h"

namespace {

// Texts of the library codes 1000 to 1036, kept as the callers know them.
const char* const _prmErrorCodes[] = {
    "Unknown PRM error",
    "PRM queue full",
    "PRM queue empty",
    "Local node not in configuration for PRM",
    "No PRM route to destination",
    "Bad PRM message",
    "Short PRM ICMP message",
    "No such PRM message",
    "No such PRM service",
    "Cannot send PRM message to self",
    "Cannot allocate PRM init data",
    "Cannot open PRM UDP socket",
    "Cannot open PRM ICMP socket",
    "Cannot allocate memory for PRM",
    "Cannot enqueue PRM message",
    "Destination node not in configuration for PRM",
    "Specified PRM handle does not exist",
    "PRM send window empty",
    "Bad PRM message seqence number receipt",
    "PRM time not set",
    "Unknown PRM state",
    "Daemon routing API returned error",
    "No Security service is available",
    "No key or keyfile exist",
    "PRM message might be corrupted or damaged",
    "PRM message is not secured but expected secure",
    "PRM message is secure but expected not-secure",
    "The received msg is too old",
    "PrmGiveUp() removes PrmPreTxQ msgs",
    "DRC node up",
    "DRC node down",
    "DRC node removed",
    "Cluster type not initialized",
    "There are no DRC nodes defined",
    "Heartbeat was not scheduled",
    "Unable to receive or decrypt session key",
    "Unable to generate or send session key - using asym keys",
};
// PrmStrerror indexes this table with the code minus 1000, and its upper bound of 1036 is a
// literal. A new text therefore needs this count and that bound changed together.
static_assert(sizeof _prmErrorCodes / sizeof _prmErrorCodes[0] == 37);

// The three top bits are the ones a caller may set; PrmSendMsg and PrmMcastMsg refuse a Flags
// value with any other bit.
constexpr unsigned long kFlagBits = 0xE0000000UL;

// Sets PrmErrno and returns -1, so that a caller can refuse in one return statement. A null reason
// sets the code without writing a log entry.
int fail(const char* op, const char* reason, int code) {
    PrmErrno = code;
    if (reason != nullptr) prm_fail(op, reason, code);
    return -1;
}

// Either of two high bits marks a peer-domain token. Single-cluster node numbers are small table
// indexes and have neither.
bool is_drc(int node) { return (node & 0x30000000) != 0; }

// A peer-domain node takes messages only while it is up.
bool drc_down(PrmNodeCB_t* pN) {
    // The cast relies on the common control block being the first member of the peer-domain one;
    // moving Base would break it.
    return is_drc(pN->Node) && !(reinterpret_cast<PrmDRCNodeCB_t*>(pN)->Flags & kDRCUp);
}

// Checks the buffers of a send call to a node of the given mode; 0 or the
// reason of the refusal.  A peer-domain datagram's Length counts its trailer.
const char* check_iov(const struct iovec* Iov, int IovCnt, bool drc) {
    // The sum starts with what the library adds itself. Buffers of 100 and 50 bytes to a
    // single-cluster node make 16 + 100 + 50 = 166 bytes.
    size_t total = sizeof(PrmHdr_t) + (drc ? kPrmDRCTrailerSize : 0);
    for (int i = 0; i < IovCnt; ++i) {
        // An empty buffer is refused, but an IovCnt of 0 passes the loop untouched and gives a
        // message that is a header alone.
        if (Iov[i].iov_base == nullptr || Iov[i].iov_len == 0) return "invalid iov argument";
        total += Iov[i].iov_len;
        // The signed 16-bit length of the header must hold the datagram.
        if (total > static_cast<size_t>(kPrmMaxLength)) return "message too long";
    }
    return nullptr;
}

// Builds a message that holds the caller's buffer addresses, not copies of the bytes.
// Retransmissions read the same memory, so the buffers must stay intact until the message has
// completed. UseCnt is left at 0 for the caller to raise.
PrmMsg_t* make_msg(const char* op, struct iovec* Iov, int IovCnt, int ApplHandle,
                   unsigned long Flags, int api) {
    PrmMsg_t* pM = PrmAllocMsg();
    if (pM == nullptr) {
        fail(op, "PrmAllocMsg", PRM_ENOMEM);
        return nullptr;
    }
    pM->ApplHandle = ApplHandle;
    pM->ApiUsed = api;
    // Slot 0 is kept for the header, which is filled in when the message is sent. Two caller
    // buffers give a VecLen of 3.
    pM->Message.VecLen = IovCnt + 1;
    for (int i = 0; i < IovCnt; ++i) pM->Message.IoVec[i + 1] = Iov[i];
    // The out-of-band value covers the bits of the other kinds, so the masked value is compared as
    // a whole instead of testing single bits. An expedited message gets no type bit, since it
    // differs only in its place in the queue.
    const unsigned long kind = Flags & PRM_SEND_OOB;
    pM->MsgTypeMask = kind == PRM_SEND_OOB     ? PRM_MSG_OOB
                      : kind == PRM_SEND_NOACK ? PRM_MSG_NOACK
                                               : 0;
    // PrmKickProtocol reads this: such a message is reported with EHOSTUNREACH at the first timer
    // expiry after a missing route instead of being retried.
    pM->HostDown = (Flags & PRM_SEND_HOSTDOWN) != 0;
    pM->Purged = 0;
    return pM;
}

int enqueue(PrmMsg_t* pM, PrmNodeCB_t* pN, unsigned long Flags) {
    return (Flags & PRM_SEND_OOB) == PRM_SEND_EXPEDITE ? EnqUrgentMsg(pM, &pN->PrmPreTxQ)
                                                       : EnqMsg(pM, &pN->PrmPreTxQ);
}

// Takes this message out of the queues of the nodes it had joined.
void unqueue(PrmMsg_t* pM, const std::vector<PrmNodeCB_t*>& nodes) {
    // A multicast message is one object shared by several queues, so it has to leave each of them
    // before it is released.
    for (PrmNodeCB_t* pN : nodes) {
        RemoveMsgFromQ(&pN->PrmPreTxQ, pM);
    }
}

// The state after the window's message was dropped: the receiver skips its
// sequence number.
void dropped_window(PrmNodeCB_t* pN, const char* who) {
    // While the SYN is unanswered the window's message has not been given a number, so only the
    // handshake has to start over.
    if (pN->State == SYNSent) {
        pN->State = NotInSync;
    } else if (pN->State == InSync) {
        // With message 7 dropped, SndNxt is 8 and all three become 8. The next DATA then carries 8
        // both as its number and as its presumed number, which lets a receiver still expecting 7
        // accept it.
        pN->SndUna = pN->PresumedNxt = pN->SndNxt;
        PrmTraceState(who, pN);
    }
}

// Finds the node and the window's message for a caller's decision.
PrmNodeCB_t* decision_node(const char* op, const PrmResult_t& r) {
    // A decision is valid only while the message it names is still in the node's window. A late
    // one, for a message that has left, finds an empty window or another handle and is refused.
    PrmNodeCB_t* pN = PrmGetNodeCB(r.Node);
    if (pN == nullptr) {
        fail(op, "PrmGetNodeCB", PRM_EDESTNOTINCONFIG);
        return nullptr;
    }
    if (pN->PrmSendWindow.Count == 0) {
        fail(op, "SendWindow empty", PRM_EWINDOWEMPTY);
        return nullptr;
    }
    if (PrmWindowMsg(pN)->ApplHandle != r.ApplHandle) {
        fail(op, "not same ApplHandle", PRM_ENOHANDLE);
        return nullptr;
    }
    return pN;
}

}  // namespace

extern "C" {

// The same as PrmSRCInit with no optional behaviour switched on.
int PrmInit(char* ServiceName, PrmCallback_t CallbackFn, int* ReadSock, int* ICMPSock) {
    return PrmSRCInit(ServiceName, CallbackFn, ReadSock, ICMPSock, 0);
}

int PrmSRCInit(char* ServiceName, PrmCallback_t CallbackFn, int* ReadSock, int* ICMPSock,
               PrmInitFlags_t InitFlags) {
    prm_dbgf(1, "PrmSRCInit: Called for service %s\n", ServiceName != nullptr ? ServiceName : "");
    if (PrmClusterMode & kModeSRC) return fail("PrmInit", nullptr, EINVAL);
    // The base is set up once for both modes. When PrmDRCInit came first this step is skipped, and
    // ReadSock and ICMPSock are not written here.
    if (PrmClusterMode == 0 && PrmBaseInit(ServiceName, ReadSock, ICMPSock) < 0) {
        prm_fail("PrmInit", "PrmInitData", PrmErrno);
        return -1;
    }
    PrmLoadHbClient(pPrmHb);
    short node = 0;
    if (pPrmHb->hb_get_my_node_number(&node) != kHbSuccess || node < 0 || node >= kPrmNumNodes)
        return fail("PrmInit", "hb_get_my_node_number", PRM_ENOTINCONFIG);
    // This has to follow PrmBaseInit, because PrmInitData clears the whole of PrmCb. The range
    // check before it matters because the number is compared with and used like an index of
    // PrmNodeData.
    PrmCb.ThisNode = node;
    if (CallbackFn == nullptr) return fail("PrmInit", nullptr, EINVAL);
    // Only for clusters whose every node runs this library: the other
    // nodes' signatures and handshakes would not be understood.
    const char* w = getenv("PRM_SEC_WHOLE_DATAGRAM");
    // Only the exact text "1" switches the setting on; an unset variable or any other text
    // switches it off.
    PrmSecWhole = w != nullptr && strcmp(w, "1") == 0;
    if (PrmSecWhole) prm_dbgf(1, "PrmSRCInit: whole datagrams signed, handshakes tied.\n");
    prmsec_start();
    // The result is not needed here, because PrmXmit and PrmRecvMsg fetch the key state again for
    // each single-cluster datagram.
    prmsec_fetch_key_from_hats(&PrmCb);
    PrmCb.CbFn[PrmSRCIndex] = CallbackFn;
    if (InitFlags & PRM_INIT_ENABLE_SECERR_CB) {
        PrmCb.SRCInitFlags |= PRM_INIT_ENABLE_SECERR_CB;
        prm_dbgf(1, "PrmSRCInit: enabled sec error CB for SRC domain.\n");
    }
    if (InitFlags & PRM_INIT_ENABLE_EAGAIN) {
        PrmCb.InitFlags |= PRM_INIT_ENABLE_EAGAIN;
        prm_dbgf(1, "PrmSRCInit: enabled PRM_EAGAIN RC from receive.\n");
    }
    // The mode bit comes last. Until it is set PrmGetNodeCB returns no single-cluster node, so an
    // initialisation that failed earlier leaves sending and receiving closed.
    PrmClusterMode |= kModeSRC;
    return 0;
}

// Each value is stored as soon as it has passed its check. PrmSet(5, 0, 0, 0) therefore sets
// IntervalSecs to 5 and then returns -1 for the second argument.
int PrmSet(int IntervalSecs, int Intervals, int TotalSecs, int SendWindow) {
    if (IntervalSecs <= 0) return fail("PrmSet", nullptr, EINVAL);
    PrmCb.IntervalSecs = IntervalSecs;
    if (Intervals <= 0) return fail("PrmSet", nullptr, EINVAL);
    PrmCb.Intervals = Intervals;
    if (TotalSecs < 0) return fail("PrmSet", nullptr, EINVAL);
    PrmCb.TotalSecs = TotalSecs;
    if (SendWindow < 0) return fail("PrmSet", nullptr, EINVAL);
    PrmCb.SendWindow = SendWindow;
    return 0;
}

// Sets the pause in microseconds that PrmXmit makes per 1024 bytes sent; zero or less means no
// pause.
void PrmSetDelayFactor(int usec) { delay_usec_per_kb_send = usec; }

int PrmSendMsg(int Node, struct iovec* Iov, int IovCnt, int ApplHandle, unsigned long Flags) {
    Depth depth(DepthSendMsg);
    prm_dbgf(1, "PrmSendMsg: Called for Dest=%d ApplHandle = %08x, Flags = %08x\n", Node,
             static_cast<unsigned>(ApplHandle), static_cast<unsigned>(Flags));
    // Timers are computed and compared against PrmNowTime, not the clock, so each entry point has
    // to refresh it before it touches the protocol.
    PrmRefreshNow();
    const char* op = "PrmSendMsg";
    if (is_drc(Node)) {
        if (!(PrmClusterMode & kModeDRC)) return fail(op, "DRC mode not initialized", PRM_ECLUSTER);
    } else {
        if (!(PrmClusterMode & kModeSRC)) return fail(op, "SRC mode not initialized", PRM_ECLUSTER);
        if (Node == PrmCb.ThisNode) return fail(op, nullptr, PRM_ESELF);
    }
    // The limit on IovCnt protects fixed arrays: a message holds the header plus the caller's
    // buffers, and PrmXmit adds one more slot for a trailer.
    if (Iov == nullptr || IovCnt < 0 || IovCnt > kPrmMaxIov || (Flags & ~kFlagBits) != 0)
        return fail(op, "invalid argument", EINVAL);
    if (const char* why = check_iov(Iov, IovCnt, is_drc(Node))) return fail(op, why, EINVAL);
    // From here on the message is in PrmMsgList, so each refusal below has to release it first.
    PrmMsg_t* pM = make_msg(op, Iov, IovCnt, ApplHandle, Flags, 0);
    if (pM == nullptr) return -1;
    PrmNodeCB_t* pN = PrmGetNodeCB(Node);
    if (pN == nullptr) {
        PrmReleaseMsg(pM);
        return fail(op, "PrmGetNodeCB", PRM_EDESTNOTINCONFIG);
    }
    if (drc_down(pN)) {
        PrmReleaseMsg(pM);
        return fail(op, "node not up", PRM_ENODEDOWN);
    }
    // UseCnt is the number of destinations that still hold the message; it is released when the
    // count falls to 0.
    pM->UseCnt = 1;
    // An out-of-band message bypasses queue, window and sequence numbers. PrmXmit may release it
    // and set pM to null, so pM is not used after the call.
    if ((Flags & PRM_SEND_OOB) == PRM_SEND_OOB) {
        prm_dbgf(1, ".PrmSendMsg: OOB message ApplHandle=%08x to Dest=%d\n",
                 static_cast<unsigned>(ApplHandle), Node);
        PrmXmit(PRM_MSG_DATA, pN, &pM);
        return 0;
    }
    if (enqueue(pM, pN, Flags) != 0) {
        PrmReleaseMsg(pM);
        return fail(op, "EnqMsg/EnqUrgentMsg", PRM_EENQ);
    }
    prm_dbgf(1, ".PrmSendMsg: Enqueued ApplHandle=%08x to Dest=%d\n",
             static_cast<unsigned>(ApplHandle), Node);
    // With an empty window this sends the message or starts the handshake at once. If the window
    // is occupied, the new message waits in the queue.
    if (PrmKickProtocol(Node) < 0) {
        prm_fail(op, "PrmKickProtocol", PrmErrno);
        return -1;
    }
    return 0;
}

int PrmSendTo(int Node, char* Message, int Length, int ApplHandle, unsigned long Flags) {
    // A negative Length becomes 0, which check_iov then refuses as an invalid buffer.
    struct iovec v {
        Message, Length < 0 ? 0 : static_cast<size_t>(Length)
    };
    return PrmSendMsg(Node, &v, 1, ApplHandle, Flags);
}

// One message is shared by all listed nodes. It first joins each node's queue and is transmitted
// only after the last one has accepted it, so a refusal can still undo the whole call.
int PrmMcastMsg(int* Node, int NodeCnt, struct iovec* Iov, int IovCnt, int ApplHandle,
                unsigned long Flags) {
    Depth depth(DepthMcastMsg);
    prm_dbgf(1, "PrmMcastMsg: Called for ApplHandle = %08x, Flags = %08x\n",
             static_cast<unsigned>(ApplHandle), static_cast<unsigned>(Flags));
    PrmRefreshNow();
    const char* op = "PrmMcastMsg";
    if (Node == nullptr || Iov == nullptr || IovCnt < 0 || IovCnt > kPrmMaxIov ||
        (Flags & ~kFlagBits) != 0 || NodeCnt < 1)
        return fail(op, "Invalid Argument", EINVAL);
    // The first node decides the domain for the whole list; a node of the other domain makes the
    // loop below refuse the call.
    const bool drc = is_drc(Node[0]);
    if (const char* why = check_iov(Iov, IovCnt, drc)) return fail(op, why, EINVAL);
    if (!(PrmClusterMode & (drc ? kModeDRC : kModeSRC))) return fail(op, nullptr, PRM_ECLUSTER);
    // The last argument marks a multicast. noack_done then reports once for the whole message,
    // with node -1, rather than once per node.
    PrmMsg_t* pM = make_msg(op, Iov, IovCnt, ApplHandle, Flags, 1);
    if (pM == nullptr) return -1;
    const bool oob = (Flags & PRM_SEND_OOB) == PRM_SEND_OOB;
    std::vector<PrmNodeCB_t*> nodes;
    auto undo = [&]() {
        // The code is saved so that the clean-up cannot replace the reason for the refusal.
        const int code = PrmErrno;
        unqueue(pM, nodes);
        PrmReleaseMsg(pM);
        PrmErrno = code;
        return -1;
    };
    for (int i = 0; i < NodeCnt; ++i) {
        const int n = Node[i];
        if (is_drc(n) != drc) {
            PrmErrno = PRM_ECLUSTER;
            return undo();
        }
        if (!drc && n == PrmCb.ThisNode) {
            PrmErrno = PRM_ESELF;
            return undo();
        }
        PrmNodeCB_t* pN = PrmGetNodeCB(n);
        if (pN == nullptr) {
            fail(op, "PrmGetNodeCB", PRM_EDESTNOTINCONFIG);
            return undo();
        }
        if (drc_down(pN)) {
            fail(op, "node not up", PRM_ENODEDOWN);
            return undo();
        }
        if (!oob && enqueue(pM, pN, Flags) != 0) {
            fail(op, "EnqMsg/EnqUrgentMsg", PRM_EENQ);
            return undo();
        }
        // A node is recorded only after its queue took the message. The list is thus exactly what
        // undo has to clear, and UseCnt equals its length.
        nodes.push_back(pN);
        ++pM->UseCnt;
    }
    if (oob && drc) {
        fail(op, "OOB DRC msg", EINVAL);
        return undo();
    }
    if (oob) {
        // Nodes that only the heartbeat daemon reaches share one datagram.
        std::vector<int> daemon;
        std::vector<bool> through(nodes.size(), false);
        for (size_t i = 0; i < nodes.size(); ++i) {
            uint32_t route[kPrmMaxHops];
            uint16_t hops = 0;
            if (pPrmHb->hb_read_ip_route(nodes[i]->Node, &route, &hops) != kHbSuccess &&
                pPrmHb->hb_get_errno() == kHbDaemonRouteOnly) {
                daemon.push_back(nodes[i]->Node);
                through[i] = true;
            }
        }
        // The shared datagram goes out before the individual ones. If the daemon refuses it,
        // nothing has been sent yet and the call can still be undone.
        if (!daemon.empty()) {
            PrmHdr_t hdr{};
            hdr.MsgType = static_cast<PrmMsgType_t>(PRM_MSG_DATA | pM->MsgTypeMask);
            size_t sum = sizeof hdr;
            for (int i = 1; i < pM->Message.VecLen; ++i) sum += pM->Message.IoVec[i].iov_len;
            hdr.Length = static_cast<int16_t>(sum);
            hdr.SrcNode = static_cast<int16_t>(PrmCb.ThisNode);
            // One header serves several nodes here, so it names none of them; PrmRecvMsg accepts
            // this value as well as its own number.
            hdr.DestNode = PRM_ANY_NODE;
            for (size_t i = 0; i < nodes.size(); ++i) {
                if (!through[i]) continue;
                ++nodes[i]->Count[0];
                nodes[i]->PrmSendWindow.Retries = 0;
            }
            // The header lives in this block only, so the message may point at it just for the
            // daemon call; the slot is cleared again afterwards.
            pM->Message.IoVec[0] = iovec{&hdr, sizeof hdr};
            struct msghdr mh {};
            mh.msg_iov = pM->Message.IoVec;
            mh.msg_iovlen = static_cast<size_t>(pM->Message.VecLen);
            EncodeEndianToMsgTransfer(&mh);
            std::vector<int> list = daemon;  // the client sorts what it is given
            const int rc =
                pPrmHb->hb_daemon_route_mcast(pM->Message.IoVec, pM->Message.VecLen, PrmCb.Port,
                                              list.data(), static_cast<int>(list.size()));
            DecodeEndianFromMsgTransfer(&mh, nullptr);
            pM->Message.IoVec[0] = iovec{nullptr, 0};
            if (rc != kHbSuccess) {
                fail(op, "hb_daemon_route_mcast", PRM_EDAEMONROUTE);
                return undo();
            }
            // The completion for the last remaining node releases the message and sets pM to null,
            // which is why both loops test pM on each turn.
            for (size_t i = 0; i < nodes.size() && pM != nullptr; ++i)
                if (through[i]) PrmSuccessNoack(&pM, nodes[i], &nodes[i]->PrmSendWindow);
        }
        for (size_t i = 0; i < nodes.size() && pM != nullptr; ++i)
            if (!through[i]) PrmXmit(PRM_MSG_DATA, nodes[i], &pM);
        return 0;
    }
    for (PrmNodeCB_t* pN : nodes) {
        if (PrmKickProtocol(pN->Node) < 0) {
            prm_fail(op, "PrmKickProtocol", PrmErrno);
            return -1;
        }
    }
    return 0;
}

int PrmMcastTo(int* Node, int NodeCnt, char* Message, int Length, int ApplHandle,
               unsigned long Flags) {
    struct iovec v {
        Message, Length < 0 ? 0 : static_cast<size_t>(Length)
    };
    return PrmMcastMsg(Node, NodeCnt, &v, 1, ApplHandle, Flags);
}

// Drops the window's message without reporting it, since the caller has just decided its fate.
// With OneOrAll set the queue is emptied too, and then the protocol goes on with whatever is left.
int PrmGiveUp(PrmResult_t PrmResult, int OneOrAll) {
    Depth depth(DepthGiveUp);
    prm_dbgf(1, "PrmGiveUp: Called for ApplHandle = %08x, Node = %d\n",
             static_cast<unsigned>(PrmResult.ApplHandle), PrmResult.Node);
    PrmRefreshNow();
    PrmNodeCB_t* pN = decision_node("PrmGiveUp", PrmResult);
    if (pN == nullptr) return -1;
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    // Fetched before Count is cleared, because PrmWindowMsg returns null for an empty window.
    PrmMsg_t* pM = PrmWindowMsg(pN);
    *pW->PrmMsg = nullptr;
    pW->Count = 0;
    pW->Retries = 0;
    PrmStopTimer(pN);
    if (--pM->UseCnt <= 0) PrmReleaseMsg(pM);
    // The sequence state is settled before any callback can send again.
    dropped_window(pN, "PrmGiveUp");
    if (OneOrAll) {
        // Only what waited when the caller gave up: messages that callbacks
        // queue meanwhile stay.
        PrmPreTxQ_t old = pN->PrmPreTxQ;
        pN->PrmPreTxQ = PrmPreTxQ_t{};
        PrmMsg_t* q = nullptr;
        while (DeqMsg(&q, &old) == 0) {
            prm_dbgf(1, ".PrmGiveUp: Dequeued message w/ ApplHandle = %08x\n",
                     static_cast<unsigned>(q->ApplHandle));
            // A multicast message that other nodes still hold only loses this node's use. The last
            // use is reported and then released, in that order, because the report reads the
            // handle.
            if (--q->UseCnt <= 0) {
                PrmCleanPreTxQ(q, pN, pW);
                PrmReleaseMsg(q);
            }
        }
    }
    if (PrmKickProtocol(pN->Node) < 0) {
        prm_fail("PrmGiveUp", "PrmKickProtocol", PrmErrno);
        return -1;
    }
    return 0;
}

int PrmTryAgain(PrmResult_t PrmResult) {
    Depth depth(DepthTryAgain);
    prm_dbgf(1, "PrmTryAgain: Called for ApplHandle = %08x, Node = %d\n",
             static_cast<unsigned>(PrmResult.ApplHandle), PrmResult.Node);
    PrmRefreshNow();
    PrmNodeCB_t* pN = decision_node("PrmTryAgain", PrmResult);
    if (pN == nullptr) return -1;
    PrmSendWindow_t* pW = &pN->PrmSendWindow;
    // A retransmission does not reset Retries by itself. Clearing it here gives the message a full
    // new series of intervals.
    pW->Retries = 0;
    // In step, the DATA goes out again under its old number; otherwise the handshake is repeated
    // and the message stays in the window.
    const int rc = pN->State == InSync
                       ? PrmXmit(PRM_MSG_DATA | PRM_MSG_REXMIT, pN, pW->PrmMsg)
                       : PrmXmit(PRM_MSG_SYN | PRM_MSG_REXMIT, pN, &null_prmmsg_ptr);
    if (rc < 0) return fail("PrmTryAgain", "REXMIT", PRM_EINTERNAL);
    return 0;
}

// Queues are purged before windows. Otherwise the protocol step below could move another message
// of the same handle into the window just emptied.
int PrmPurge(int ApplHandle) {
    PrmRefreshNow();
    PrmDataPurge(ApplHandle);
    // Numbers are collected instead of pointers, because callbacks run by a protocol step may
    // remove a peer node. Each one is looked up again before use.
    std::vector<int> nodes;
    if (PrmClusterMode & kModeSRC)
        for (int i = 0; i < kPrmNumNodes; ++i) nodes.push_back(i);
    if (PrmClusterMode & kModeDRC)
        PrmForEachDRCNode([&](PrmDRCNodeCB_t* d) { nodes.push_back(d->Base.Node); });
    for (int node : nodes) {
        PrmNodeCB_t* pN = PrmGetNodeCB(node);
        PrmMsg_t* pM = pN != nullptr ? PrmWindowMsg(pN) : nullptr;
        if (pM == nullptr || pM->ApplHandle != ApplHandle) continue;
        // Only the use is given back here; the search at the end does the release, since other
        // nodes may still hold the message.
        --pM->UseCnt;
        *pN->PrmSendWindow.PrmMsg = nullptr;
        pN->PrmSendWindow.Count = 0;
        pN->PrmSendWindow.Retries = 0;
        dropped_window(pN, "PrmPurge");
        PrmStopTimer(pN);
        pr_dbg("PrmPurge: ApplHandle %d purged from SW on node %d\n", ApplHandle, node);
        if (PrmKickProtocol(node) < 0) return -1;
    }
    // Release the first message of the handle that nothing holds any more.
    bool known = false;
    for (PrmMsg_t* m = PrmMsgList.head; m != nullptr; m = m->next) {
        if (m->ApplHandle != ApplHandle) continue;
        known = true;
        if (m->UseCnt <= 0) {
            // The entry is gone after this, so the walk must not continue to its successor.
            PrmReleaseMsg(m);
            return 0;
        }
    }
    if (!known) {
        PrmErrno = PRM_ENOMSG;
        return -1;
    }
    return 0;
}

// Counts waiting deliveries, not messages: one multicast waiting at three nodes counts as 3.
int PrmWaiting(void) {
    if (!(PrmClusterMode & kModeBase)) return 0;
    int n = 0;
    for (int i = 0; i < PrmCb.NumNodes && i < kPrmNumNodes; ++i)
        n += PrmNodeData[i].CB.PrmSendWindow.Count + SizeQ(&PrmNodeData[i].CB.PrmPreTxQ);
    if (PrmClusterMode & kModeDRC)
        PrmForEachDRCNode([&](PrmDRCNodeCB_t* d) {
            n += d->Base.PrmSendWindow.Count + SizeQ(&d->Base.PrmPreTxQ);
        });
    return n;
}

int PrmMessages(void) { return PrmDataMessages(); }

int PrmDumpState(int Node) {
    PrmNodeCB_t* pN = PrmGetNodeCB(Node);
    if (pN == nullptr) return fail("PrmDumpState", "PrmGetNodeCB", EINVAL);
    // Slot 0 counts sends, 1 to 4 count timer expiries by retry number, 5 the exhausted retries, 6
    // refused ports and 7 missing routes.
    const int* c = pN->Count;
    printf("State variables for Node %d\n", Node);
    printf("... State       = %d\t\t... Messages sent   = %d\n", pN->State, c[0]);
    printf("... ConnNbr     = %d\t\t... Timeout 1       = %d\n", pN->ConnNbr, c[1]);
    printf("... SndNxt      = %u\t\t... Timeout 2       = %d\n", pN->SndNxt, c[2]);
    printf("... RcvNxt      = %u\t\t... Timeout 3       = %d\n", pN->RcvNxt, c[3]);
    printf("... SndUna      = %u\t\t... Timeout 4       = %d\n", pN->SndUna, c[4]);
    printf("... PresumedNxt = %u\t\t... Retry Limit     = %d\n", pN->PresumedNxt, c[5]);
    printf("... Unreachable = %d\t\t... Unreachable     = %d\n", pN->Unreachable, c[7]);
    printf("... Sinaddr     = %08x\t... Refused         = %d\n", pN->Sinaddr.sin_addr.s_addr, c[6]);
    printf("... IPSrcRtLen  = %d\n", pN->IPSrcRtLen);
    // The first four bytes are option fields and the addresses follow. With two hops the length is
    // 12 and the words at offsets 4 and 8 are printed.
    if (pN->IPSrcRtLen > 4) {
        printf("... IPSrcRt     = ");
        for (int off = 4; off + 4 <= pN->IPSrcRtLen && off + 4 <= 48; off += 4) {
            uint32_t w;
            memcpy(&w, pN->IPSrcRt + off, 4);
            printf("%08x ", w);
        }
        printf("\n");
    }
    printf("+++ Error counts = %d %d %d %d %d %d %d\n", pN->BadStateCnt, pN->BadSeqCnt,
           pN->BadConnCnt, pN->BadDATACnt, pN->BadDATAACKCnt, pN->BadSYNCnt, pN->BadSYNACKCnt);
    printf("+++ Depth counts = %d %d %d %d %d %d\n", DepthKickProtocol, DepthSendMsg, DepthMcastMsg,
           DepthTryAgain, DepthGiveUp, DepthXmit);
    printf("... Sec/Xmitted = %d\t... Sec/RecvGood     = %d\n", pN->N_SecXmitted,
           pN->N_SecRecvGood);
    printf("+++ SecRecvFailed = %d\n", PrmCb.N_SecRecvFailed);
    if (delay_usec_per_kb_send > 0)
        printf("+++ Total delayed KB bytes=%d, delay/KB=%d uSec.\n", delay_delayed_kb_bytes_sent,
               delay_usec_per_kb_send);
    fflush(stdout);
    return 0;
}

int PrmMaxTrailerSize(void) { return kPrmMaxTrailer; }

const char* PrmStrerror(int errorCode) {
    // Codes up to 999 are taken as system errors. Code 1004 gives index 4, "No PRM route to
    // destination", and 1036 is the last index, 36.
    if (errorCode <= 999) return strerror(errorCode);
    if (errorCode == PRM_EINTERNAL) return "Internal PRM error";
    if (errorCode > 1036) return "Unknown PRM error";
    return _prmErrorCodes[errorCode - 1000];
}

}  // extern "C"
