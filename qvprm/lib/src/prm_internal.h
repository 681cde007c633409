// Internal state and routines of ackrelay, shared by its sources and its
// tests.  Everything here is process-wide and driven from the caller's one
// event loop: no locks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>

#include "ackrelay/prm.h"
#include "msgguard/msgguard.h"

static_assert(sizeof(PrmHdr_t) == 16, "the datagram header is 16 bytes");
static_assert(sizeof(PrmResult_t) == 20, "the completion result is five ints");

#define PRM_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

typedef int Boolean_t;

enum PrmState_t { NotInSync = 0, SYNSent = 1, InSync = 2 };

constexpr int kPrmMaxIov = 8;
constexpr int kPrmNumNodes = 2049;
constexpr int kPrmMaxTrailer = 268;
constexpr int kPrmMaxHops = 11;
constexpr int kPrmUnlimited = 0x7FFFFFFF;
constexpr int kPrmMaxLength = 32767;

struct PrmMsgList_t;

struct PrmMsg_t {
    PrmMsgList_t* anchor;
    PrmMsg_t* next;
    PrmMsg_t* prev;
    int ApplHandle;
    int ApiUsed;  // 0 PrmSendMsg, 1 PrmMcastMsg
    int UseCnt;
    Boolean_t HostDown;
    Boolean_t Purged;
    uint16_t MsgTypeMask;
    struct {
        int VecLen;
        struct iovec IoVec[kPrmMaxIov + 1];
    } Message;
};

struct PrmMsgList_t {
    PrmMsg_t* head;
    PrmMsg_t* tail;
};

struct queue_item {
    Boolean_t Expedited;
    PrmMsg_t* pM;
    queue_item* next;
    queue_item* prev;
};

struct PrmPreTxQ_t {
    queue_item* qhead;
    queue_item* qtail;
};

struct PrmSendWindow_t {
    int MaxCount;
    int Count;
    int Retries;
    struct timeval NextTime;
    PrmMsg_t** PrmMsg;
};

struct PrmWorkQ_t;

struct PrmNodeCB_t {
    PrmWorkQ_t* anchor;
    PrmNodeCB_t* next;
    PrmNodeCB_t* prev;
    int Node;
    int State;
    int ConnNbr;
    uint16_t SndNxt;
    uint16_t RcvNxt;
    uint16_t SndUna;
    uint16_t PresumedNxt;
    Boolean_t Unreachable;
    struct sockaddr_in Sinaddr;
    int IPSrcRtLen;
    unsigned char IPSrcRt[48];
    int Count[8];
    PrmPreTxQ_t PrmPreTxQ;
    PrmSendWindow_t PrmSendWindow;
    int N_SecXmitted;
    int N_SecRecvGood;
    int BadStateCnt, BadSeqCnt, BadConnCnt, BadDATACnt, BadDATAACKCnt, BadSYNCnt, BadSYNACKCnt;
    // With the whole-datagram setting (single-cluster nodes only): the value
    // of this node's current SYN, which its SYNACK must carry back, and that
    // of the peer's last SYN, carried back in this node's SYNACK.
    uint32_t SynNonce;
    uint32_t PeerSynNonce;
};

struct PrmWorkQ_t {
    PrmNodeCB_t* head;
    PrmNodeCB_t* tail;
};

// One SRC node: its control block and its single send-window slot.
struct PrmNodeData_t {
    PrmNodeCB_t CB;
    PrmMsg_t* Slot;
};

// The heartbeat daemon's security state as pulseclient hands it over
// (layout-identical to its Hb_Security_Status and Hb_Key_Cache).
struct PrmSecStatus_t {
    int securityOn;
    int keyCount;
    int VORN_compatible;
    sec_key_desc key;
};
struct PrmKeyCache_t {
    sec_key_desc keyCache[10];
    uint32_t keyCacheCount;
};

// ---- peer domain ----

union PrmDRCSessionId_t {
    uint32_t Parts[2];  // seconds when made, process-wide counter
    uint64_t Complete;
};
static_assert(sizeof(PrmDRCSessionId_t) == 8);

enum PrmSessionState_t { PrmSessionUp = 0, PrmSessionRecovered = 1, PrmSessionDown = 2 };

struct PrmIPEntry_t {
    struct in_addr IPAddr;
    uint32_t TotalRecv;
    uint32_t TotalSend;
    uint32_t CurrRetry;
};

// The 32-byte trailer of every peer-domain datagram, in host values; the
// wire form (sender's byte order) goes through PrmDRCEncodeTrailer and
// PrmDRCDecodeTrailer.
struct PrmDRCTrailer_t {
    uint8_t Version;
    uint8_t SessionState;
    uint16_t Spare;
    uint16_t Flags;  // 1 heartbeat, 2 heartbeat answer
    uint16_t ClientToken;
    uint64_t SrcNodeID;
    PrmDRCSessionId_t SrcSessId;
    PrmDRCSessionId_t DstSessId;
};
constexpr int kPrmDRCTrailerSize = 32;
constexpr uint16_t kPrmTrailerHb = 1;
constexpr uint16_t kPrmTrailerHbAck = 2;

// Node flags.
constexpr uint32_t kDRCQueued = 0x1;
constexpr uint32_t kDRCForceHb = 0x2;
constexpr uint32_t kDRCUp = 0x10;
constexpr uint32_t kDRCHbSent = 0x100;
constexpr uint32_t kDRCHbAnsSent = 0x200;
constexpr uint32_t kDRCHbRecv = 0x400;
constexpr uint32_t kDRCHbAnsRecv = 0x800;
constexpr uint32_t kDRCActivity = 0xF00;

constexpr int kPrmMaxLearnedIP = 16;

struct PrmDRCNodeCB_t {
    PrmNodeCB_t Base;  // first: a DRC token's PrmNodeCB_t* is this block
    uint64_t ID;
    uint32_t Flags;
    uint16_t ClientToken;
    PrmDRCNodeCB_t* HbNext;
    PrmDRCNodeCB_t* HbPrev;
    PrmDRCSessionId_t SrcSessId;
    PrmDRCSessionId_t DstSessId;
    int SessionState;
    PrmIPEntry_t* IPTable;
    uint16_t IPCount;
    uint16_t IPSize;
    uint16_t HbMissed;
    uint16_t IPCurrent;
    PrmMsg_t* PrmSendWindowMsg;
    sec_key_t SecPublicKey;
    // The addresses the receive path learned that the caller never gave,
    // least recently heard first: at most kPrmMaxLearnedIP of them stay in
    // IPTable, so a sender writing from ever new addresses cannot grow it.
    struct in_addr Learned[kPrmMaxLearnedIP];
    uint16_t LearnedCount;
};

struct PrmDRCNodeTable_t {
    uint32_t Size;
    uint32_t Count;
    PrmDRCNodeCB_t** Nodes;
    uint16_t NodeAU;
};

enum PrmHbOrder_t { PRM_HB_FWRD = 0, PRM_HB_BACK = 1 };

struct PrmDRCHbQueue_t {
    PrmDRCNodeCB_t* pHead;
    PrmDRCNodeCB_t* pTail;
    PrmDRCNodeCB_t* pGroup;
    int Order;
    uint16_t Size;
    uint16_t LastSize;
    uint32_t MS_RcvBufSz;
    PrmHBTuning_t Tuning;
    uint16_t Flags;  // 0x1 reconfigure, 0x2 a redrive is scheduled
    uint16_t MaxGrpSz;
    uint16_t GroupSize;
    uint16_t MaxMissed;
    uint16_t MaxIPRetries;
    struct timeval Interval;
    struct timeval NextHbTime;
};
constexpr uint16_t kHbReconfig = 0x1;
constexpr uint16_t kHbScheduled = 0x2;

typedef int Hb_RcInt;
// The heartbeat-daemon client routines the library uses, filled from
// pulseclient (prmhbi); tests may put their own in.
struct PrmHbClientRoutines_t {
    int (*hb_get_my_node_number)(short* node);
    int (*hb_read_ip_route)(int node, uint32_t (*route)[kPrmMaxHops], uint16_t* hops);
    int (*hb_get_errno)(void);
    int (*hb_daemon_route_mcast)(struct iovec* iov, int iov_cnt, int port, int* nodes,
                                 int num_nodes);
    int (*hb_read_route)(int node, uint32_t (*route)[kPrmMaxHops], uint16_t* hops);
    int (*hb_get_security_sequence)(uint32_t* sequence);
    int (*hb_get_security_infomation)(PrmSecStatus_t* current, PrmSecStatus_t* previous,
                                      PrmKeyCache_t* cache);
    int (*hb_free_security_info_keys)(PrmSecStatus_t* current, PrmSecStatus_t* previous,
                                      PrmKeyCache_t* cache);
};
constexpr int kHbSuccess = 2;
constexpr int kHbFailure = 3;
constexpr int kHbDaemonRouteOnly = 49;

struct PrmCb_t {
    int ThisNode;
    int NumNodes;
    int Port;  // network byte order
    PrmCallback_t CbFn[2];
    int ReadSock;
    int ICMPSock;
    int IntervalSecs;
    int Intervals;
    int TotalSecs;
    int SendWindow;
    int N_SecRecvFailed;
    int InitFlags;
    int SRCInitFlags;
    int DRCInitFlags;
    // Peer domain.
    uint64_t NodeID;
    PrmDRCGetNodeTokenCB_t GetTokenFn;
    uint32_t DRCFlags;  // 0x1 receive buffer enlarged
    uint16_t DRCClientToken;
    PrmDRCHbQueue_t HbQ;
    sec_key_t SecPrivateKey;
    PrmDRCRefreshSecKeysCB_t SecRefreshKeysFn;
    uint32_t SecSessKeyType;
    uint32_t SecSessKeyExp;
    uint32_t SecSessKeyOverlap;
    int SecGlobalPolicy;
};

// Process-wide state.
PRM_HIDDEN extern PrmCb_t PrmCb;
PRM_HIDDEN extern PrmCb_t* pPrmCb;
PRM_HIDDEN extern int PrmClusterMode;
PRM_HIDDEN extern PrmNodeData_t PrmNodeData[kPrmNumNodes];
PRM_HIDDEN extern PrmMsgList_t PrmMsgList;
PRM_HIDDEN extern PrmWorkQ_t PrmWorkQ;
PRM_HIDDEN extern struct timeval PrmNowTime;
PRM_HIDDEN extern PrmMsg_t* null_prmmsg_ptr;
PRM_HIDDEN extern PrmHbClientRoutines_t PrmHb;
PRM_HIDDEN extern PrmHbClientRoutines_t* pPrmHb;
PRM_HIDDEN extern int delay_usec_per_kb_send;
PRM_HIDDEN extern int delay_undelayed_bytes_sent;
PRM_HIDDEN extern int delay_delayed_kb_bytes_sent;
PRM_HIDDEN extern PrmDRCNodeTable_t PrmDRCManagedNodes, PrmDRCServerNodes;
PRM_HIDDEN extern PrmDRCNodeTable_t *pPrmDRCManagedNodes, *pPrmDRCServerNodes;
PRM_HIDDEN extern struct timeval PrmHbNowTime;
PRM_HIDDEN extern const char* PrmTuneFile;  // tests may point it elsewhere
PRM_HIDDEN extern int DepthKickProtocol, DepthSendMsg, DepthMcastMsg, DepthGiveUp, DepthTryAgain,
    DepthXmit;

// The whole-datagram setting ("PRM_SEC_WHOLE_DATAGRAM=1" when single-cluster
// mode starts), for clusters whose every node runs this library: the
// VORN-compatible trailer signs the whole datagram, a SYN carries a random
// value that its SYNACK must carry back, and a node that answers a SYN
// before it was ever in step starts the peer's numbers at a random value.
PRM_HIDDEN extern int PrmSecWhole;
PRM_HIDDEN uint32_t PrmRandom32(void);  // never 0

constexpr int kModeSRC = 1;
constexpr int kModeDRC = 2;
constexpr int kModeBase = 4;

// Header (prmdata).
PRM_HIDDEN void SET_ENDIAN_TO_MSGTYPE(PrmMsgType_t* type, PrmMsgType_t tag);
PRM_HIDDEN void RESET_ENDIAN_OF_MSGTYPE(PrmMsgType_t* type);
PRM_HIDDEN PrmMsgType_t GET_ENDIAN_FROM_MSGTYPE(PrmMsgType_t type);
PRM_HIDDEN int EncodeEndianToMsgTransfer(struct msghdr* mh);
PRM_HIDDEN int DecodeEndianFromMsgTransfer(struct msghdr* mh, PrmMsgType_t* tag);
PRM_HIDDEN int PrmSeqLater(PrmSeq_t a, PrmSeq_t b);  // a later than b

// Core (prmdata).
PRM_HIDDEN int PrmInitData(void);
PRM_HIDDEN int PrmBaseInit(char* ServiceName, int* ReadSock, int* ICMPSock);
PRM_HIDDEN void PrmRefreshNow(void);
PRM_HIDDEN PrmNodeCB_t* PrmGetNodeCB(int Node);
PRM_HIDDEN PrmPreTxQ_t* PrmGetPreTxQ(int Node);
PRM_HIDDEN PrmSendWindow_t* PrmGetSendWindow(int Node);
PRM_HIDDEN int PrmInaddrToNode(struct in_addr addr);
PRM_HIDDEN int PrmXmit(short MsgType, PrmNodeCB_t* pN, PrmMsg_t** ppM);
PRM_HIDDEN int PrmKickProtocol(int Node);
PRM_HIDDEN int PrmPutNodeOnWorkQ(PrmNodeCB_t* pN, PrmWorkQ_t* q);
PRM_HIDDEN int PrmRemoveNodeFromWorkQ(PrmNodeCB_t* pN);
PRM_HIDDEN void PrmStopTimer(PrmNodeCB_t* pN);
PRM_HIDDEN PrmMsg_t* PrmAllocMsg(void);
PRM_HIDDEN int PrmDeallocMsg(PrmMsg_t* pM);
PRM_HIDDEN int PrmDataPurge(int ApplHandle);
PRM_HIDDEN int PrmDataMessages(void);
PRM_HIDDEN int PrmSuccess(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t* pW);
PRM_HIDDEN int PrmSuccessNoack(PrmMsg_t** ppM, PrmNodeCB_t* pN, PrmSendWindow_t* pW);
PRM_HIDDEN int PrmUnreachNoack(PrmMsg_t** ppM, PrmNodeCB_t* pN, PrmSendWindow_t* pW);
PRM_HIDDEN int PrmUnreach(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t* pW);
PRM_HIDDEN int PrmTimedOut(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t* pW);
PRM_HIDDEN int PrmPortUnreach(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t* pW);
PRM_HIDDEN int PrmCleanPreTxQ(PrmMsg_t* pM, PrmNodeCB_t* pN, PrmSendWindow_t* pW);
PRM_HIDDEN void PrmReleaseMsg(PrmMsg_t* pM);
PRM_HIDDEN int PrmInWindow(PrmNodeCB_t* pN);
PRM_HIDDEN PrmMsg_t* PrmWindowMsg(PrmNodeCB_t* pN);
PRM_HIDDEN void PrmTraceState(const char* who, PrmNodeCB_t* pN);

// Peer domain (prmdata).
PRM_HIDDEN void PrmDRCEncodeTrailer(const PrmDRCTrailer_t* t, unsigned char out[32], int big);
PRM_HIDDEN void PrmDRCDecodeTrailer(const unsigned char in[32], int big, PrmDRCTrailer_t* t);
PRM_HIDDEN int PrmLookupDRCNodeToken(int token, PrmDRCNodeTable_t** table, uint32_t* index);
PRM_HIDDEN PrmDRCNodeCB_t* PrmGetDRCNodeCB(int token);
PRM_HIDDEN int PrmDRCSelectIP(PrmDRCNodeCB_t* pN, struct in_addr* pIP, int retry);
// The receive path's record of a datagram's source address (bounded).
PRM_HIDDEN void PrmDRCLearnIPAddr(PrmDRCNodeCB_t* pN, struct in_addr addr);
PRM_HIDDEN int PrmSendHeartbeat(PrmDRCNodeCB_t* pN);
PRM_HIDDEN int PrmCheckSessionState(PrmDRCNodeCB_t* pN, const PrmDRCTrailer_t* t, int* pDropMsg);
PRM_HIDDEN void PrmGenSessionId(PrmDRCSessionId_t* pId);
PRM_HIDDEN void PrmDRCNodeUp(PrmDRCNodeCB_t* pN, uint16_t ClientToken);
PRM_HIDDEN void PrmDRCNodeDown(PrmDRCNodeCB_t* pN, int SendHb);
PRM_HIDDEN void PrmStartHeartbeat(PrmDRCNodeCB_t* pN);
PRM_HIDDEN void PrmStopHeartbeat(PrmDRCNodeCB_t* pN);
PRM_HIDDEN void PrmConfigHeartbeat(void);
PRM_HIDDEN void PrmDRCCountNodes(uint32_t* servers, uint32_t* managed);
PRM_HIDDEN void PrmHbTuningOverride(void);
PRM_HIDDEN void PrmDRCFreeAll(void);  // every DRC node and its queue

// Message security (prmsec).
constexpr int kPrmSecTrailerHdr = 12;
constexpr int kPrmSecVornTrailer = 20;
constexpr int kPrmSecMaxSig = 128;
constexpr int kPrmSecMaxTrailer = 16 + kPrmSecMaxSig;
constexpr int kPrmSecMaxAge = 120;
PRM_HIDDEN int prmsec_start(void);
PRM_HIDDEN int prmsec_end(void);
PRM_HIDDEN int prmsec_fetch_key_from_hats(PrmCb_t* pCb);
PRM_HIDDEN int prmsec_loaded(void);  // a key state has been loaded at least once
PRM_HIDDEN int prmsec_am_i_secure(PrmCb_t* pCb);
PRM_HIDDEN int prmsec_security_status(long* keyversion);
// Seals a datagram whose header is in host order: appends the trailer in
// `trailer` (144 bytes) as one more buffer of `iov` (room for it needed).
PRM_HIDDEN int prmsec_seal_message_HATS(struct msghdr* mh, unsigned char* trailer);
// Checks a received SRC datagram: `v`/`cnt` the buffers cut to the bytes
// received (header first, undecoded).  0: header decoded, `*data_len` the
// data bytes behind the header.
PRM_HIDDEN int prmsec_unseal_message_HATS(int am_i_secure, struct iovec* v, int cnt,
                                          size_t received, int* data_len);
// Checks a received DRC datagram (same buffers): 0 with the decoded
// trailer and the sender's token; -1 (PrmErrno 1005) or -3 (1026).
PRM_HIDDEN int prmsec_unseal_message_DRC(struct iovec* v, size_t cnt, size_t received,
                                         PrmDRCTrailer_t* trailer, int* pToken);
PRM_HIDDEN sec_key_t prmsec_find_key(int32_t keyver, sec_key_desc* cache, int keyCount);
PRM_HIDDEN int PrmSealFailed(PrmMsg_t* pM, PrmNodeCB_t* pN);
PRM_HIDDEN int PrmSealFailedNoack(PrmMsg_t** ppM, PrmNodeCB_t* pN);
PRM_HIDDEN void prmsec_reset_for_tests(void);

// Queues (prmqueue).
PRM_HIDDEN int EnqMsg(PrmMsg_t* pM, PrmPreTxQ_t* q);
PRM_HIDDEN int EnqUrgentMsg(PrmMsg_t* pM, PrmPreTxQ_t* q);
PRM_HIDDEN int DeqMsg(PrmMsg_t** ppM, PrmPreTxQ_t* q);
PRM_HIDDEN int PurgeMsgFromQ(PrmPreTxQ_t* q, int ApplHandle);
PRM_HIDDEN int RemoveMsgFromQ(PrmPreTxQ_t* q, PrmMsg_t* pM);  // that very message
PRM_HIDDEN int SizeQ(PrmPreTxQ_t* q);
PRM_HIDDEN int EmptyQ(PrmPreTxQ_t* q);

// Sockets (prmsock).
PRM_HIDDEN int OpenUdpSocket(int port);
PRM_HIDDEN int OpenICMPSocket(int port);
PRM_HIDDEN int ServiceToPort(const char* ServName, const char* ProtoName, int* Port);
PRM_HIDDEN int ProtoToNbr(const char* ProtoName, int* ProtoNbr);
PRM_HIDDEN int SetSrcRt(int fd, const unsigned char* SrcRt, int SrcRtLen);

// Heartbeat client (prmhbi).
PRM_HIDDEN int PrmLoadHbClient(PrmHbClientRoutines_t* pHb);

// Trace (prmdbg).
PRM_HIDDEN void prm_dbgf(int lvl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
PRM_HIDDEN void pr_dbg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
PRM_HIDDEN void pr_icmp(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
PRM_HIDDEN void pr_time(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
PRM_HIDDEN void pr_xmit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
PRM_HIDDEN const char* getNowTimeStr(void);
PRM_HIDDEN void PrmDumpMsgPacket(const char* title, struct msghdr* mh, int maxlen);
// The refusal trace "%s : %s (%d)\n" at level 1.
PRM_HIDDEN void prm_fail(const char* op, const char* reason, int code);
PRM_HIDDEN void prm_reset_trace_state(void);  // tests only
}

// Visits every DRC node (both tables).
template <typename F>
void PrmForEachDRCNode(F f) {
    for (PrmDRCNodeTable_t* t : {&PrmDRCManagedNodes, &PrmDRCServerNodes})
        for (uint32_t i = 0; i < t->Size; ++i)
            if (t->Nodes[i] != nullptr) f(t->Nodes[i]);
}

// Counts the nesting of an operation while it runs (shown by the state dump).
struct Depth {
    explicit Depth(int& d) : d_(d) { ++d_; }
    ~Depth() { --d_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    int& d_;
};
