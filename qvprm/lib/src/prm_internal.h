// Internal state and routines of ackrelay, shared by its sources and its
// tests.  Everything here is process-wide and driven from the caller's one
// event loop: no locks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "ackrelay/prm.h"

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
    void* hb_get_security_infomation;
    void* hb_free_security_info_keys;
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
PRM_HIDDEN extern int DepthKickProtocol, DepthSendMsg, DepthMcastMsg, DepthGiveUp, DepthTryAgain,
    DepthXmit;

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

// Counts the nesting of an operation while it runs (shown by the state dump).
struct Depth {
    explicit Depth(int& d) : d_(d) { ++d_; }
    ~Depth() { --d_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    int& d_;
};
