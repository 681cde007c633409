/*
 * ackrelay: reliable messaging between the nodes of a cluster over UDP.
 *
 * Every message is one datagram that begins with the 16-byte header
 * PrmHdr_t; acknowledged messages are retransmitted until the peer
 * acknowledges them or the retry limit is reached.  Each peer node has a
 * send window of one message; further messages wait in the node's
 * pre-transmit queue.  The library starts no thread and takes no lock: the
 * caller's single event loop drives it (PrmNextTime, PrmRecvMsg or
 * PrmRecvFrom, PrmRecvICMP, PrmRetry) and the completion callback runs
 * inside these calls, from where it may call PrmGiveUp or PrmTryAgain.
 *
 * Operations return 0 or -1 with the code in PrmErrno (system error numbers
 * below 1000, library codes 1000 to 1036 and 1099; PrmStrerror gives the
 * text), unless said otherwise.
 */
#ifndef QV_ACKRELAY_PRM_H
#define QV_ACKRELAY_PRM_H

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "msgguard/msgguard.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PRM_EXPORT __attribute__((visibility("default")))

typedef uint16_t PrmMsgType_t;
typedef uint16_t PrmSeq_t;

/* The datagram header.  MsgType travels big-endian; the other fields in the
 * byte order of the sender, which the tag in MsgType names. */
typedef struct _PrmHdr {
    PrmMsgType_t MsgType;
    int16_t Length;
    int16_t SrcNode;
    int16_t DestNode;
    int16_t ConnNbr;
    PrmSeq_t PresumedNxt;
    PrmSeq_t SeqNbr1;
    PrmSeq_t SeqNbr2;
} PrmHdr_t;

#define PRM_MSG_DATA 0x0001
#define PRM_MSG_DATAACK 0x0002
#define PRM_MSG_SYN 0x0004
#define PRM_MSG_SYNACK 0x0008
#define PRM_MSG_REXMIT 0x0010
#define PRM_MSG_HB 0x0040
#define PRM_MSG_HBACK 0x0080
#define PRM_MSG_SECEXT 0x0100
#define PRM_MSG_DRCEXT 0x0200
#define PRM_ENDIAN_MASK 0x0C00
#define PRM_ENDIAN_LITTLE 0x0800
#define PRM_ENDIAN_BIG 0x0400
#define PRM_MSG_NOACK 0x4000
#define PRM_MSG_OOB 0x8000

/* DestNode that every node accepts (out-of-band multicast through the
 * heartbeat daemon's routing). */
#define PRM_ANY_NODE 0x7FFF

/* What a completion reports; handed to the callback by value. */
typedef struct _PrmResult {
    int Node;
    int ApplHandle;
    int RC;
    int Errno;
    int UseCnt;
} PrmResult_t;

typedef void (*PrmCallback_t)(PrmResult_t);

typedef int PrmInitFlags_t;
#define PRM_INIT_ENABLE_SECERR_CB 0x1
#define PRM_INIT_ENABLE_EAGAIN 0x2

/* Send flags. */
#define PRM_SEND_NOACK 0x80000000UL
#define PRM_SEND_EXPEDITE 0x40000000UL
#define PRM_SEND_OOB 0xC0000000UL
#define PRM_SEND_HOSTDOWN 0x20000000UL

/* Results of the receive calls besides 0 and -1. */
#define PRM_NODATA (-2)
#define PRM_SECERR (-3)
#define PRM_HBRECV (-5)
#define PRM_EAGAIN (-7)

/* Cluster indexes of the completion callbacks. */
#define PrmSRCIndex 0
#define PrmDRCIndex 1

/* Library error codes. */
#define PRM_EUNKNOWN 1000
#define PRM_EQFULL 1001
#define PRM_EQEMPTY 1002
#define PRM_ENOTINCONFIG 1003
#define PRM_ENOROUTE 1004
#define PRM_EBADMSG 1005
#define PRM_ESHORTICMP 1006
#define PRM_ENOMSG 1007
#define PRM_ENOSERVICE 1008
#define PRM_ESELF 1009
#define PRM_EINITDATA 1010
#define PRM_EUDPSOCK 1011
#define PRM_EICMPSOCK 1012
#define PRM_ENOMEM 1013
#define PRM_EENQ 1014
#define PRM_EDESTNOTINCONFIG 1015
#define PRM_ENOHANDLE 1016
#define PRM_EWINDOWEMPTY 1017
#define PRM_EBADSEQ 1018
#define PRM_ENOTIME 1019
#define PRM_EUNKNOWNSTATE 1020
#define PRM_EDAEMONROUTE 1021
#define PRM_ENOSEC 1022
#define PRM_ENOKEY 1023
#define PRM_EBADSIG 1024
#define PRM_ENOTSECURE 1025
#define PRM_ESECURE 1026
#define PRM_ETOOOLD 1027
#define PRM_EGIVEUPQ 1028
#define PRM_ENODEUP 1029
#define PRM_ENODEDOWN 1030
#define PRM_ENODEREMOVED 1031
#define PRM_ECLUSTER 1032
#define PRM_ENODRCNODES 1033
#define PRM_ENOHBSCHED 1034
#define PRM_ESESSKEYRECV 1035
#define PRM_ESESSKEYSEND 1036
#define PRM_EINTERNAL 1099

PRM_EXPORT extern int PrmErrno;
PRM_EXPORT extern int PrmPrtTime;
PRM_EXPORT extern int PrmPrtIcmp;
PRM_EXPORT extern int PrmPrtXmit;
PRM_EXPORT extern int PrmPrtDbg;
PRM_EXPORT extern FILE* PrmPrtFile;

/* Initialisation (once) and settings. */
PRM_EXPORT int PrmInit(char* ServiceName, PrmCallback_t CallbackFn, int* ReadSock, int* ICMPSock);
PRM_EXPORT int PrmSRCInit(char* ServiceName, PrmCallback_t CallbackFn, int* ReadSock, int* ICMPSock,
                          PrmInitFlags_t InitFlags);
PRM_EXPORT int PrmSet(int IntervalSecs, int Intervals, int TotalSecs, int SendWindow);
PRM_EXPORT void PrmSetDelayFactor(int usec);

/* Sending.  The buffers stay the caller's and must stay valid and unchanged
 * until the message has completed. */
PRM_EXPORT int PrmSendMsg(int Node, struct iovec* Iov, int IovCnt, int ApplHandle,
                          unsigned long Flags);
PRM_EXPORT int PrmSendTo(int Node, char* Message, int Length, int ApplHandle, unsigned long Flags);
PRM_EXPORT int PrmMcastMsg(int* Node, int NodeCnt, struct iovec* Iov, int IovCnt, int ApplHandle,
                           unsigned long Flags);
PRM_EXPORT int PrmMcastTo(int* Node, int NodeCnt, char* Message, int Length, int ApplHandle,
                          unsigned long Flags);

/* The caller's decision on a failed message, and purging. */
PRM_EXPORT int PrmGiveUp(PrmResult_t PrmResult, int OneOrAll);
PRM_EXPORT int PrmTryAgain(PrmResult_t PrmResult);
PRM_EXPORT int PrmPurge(int ApplHandle);

/* Receiving and timers. */
PRM_EXPORT int PrmRecvMsg(int* Node, struct iovec* Iov, int IovCnt, int* Length,
                          unsigned long* Flags);
PRM_EXPORT int PrmRecvFrom(int* Node, char* Message, int* Length, unsigned long* Flags);
PRM_EXPORT int PrmRecvICMP(void);
PRM_EXPORT struct timeval PrmNextTime(void);
PRM_EXPORT int PrmRetry(void);

/* Counters, state and texts. */
PRM_EXPORT int PrmWaiting(void);
PRM_EXPORT int PrmMessages(void);
PRM_EXPORT int PrmDumpState(int Node);
PRM_EXPORT int PrmMaxTrailerSize(void);
PRM_EXPORT const char* PrmStrerror(int errorCode);

/* Peer-domain mode.  A node token carries 0x10000000 for a managed node
 * (heartbeated actively from the moment it is added) or 0x20000000 for a
 * server node (watched passively); the rest (mask 0xCFFFFFFF) is the index
 * in its table.  Node events reach the DRC callback with RC -4 and Errno
 * PRM_ENODEUP, PRM_ENODEDOWN or PRM_ENODEREMOVED. */
typedef int PrmDRCNodeToken_t;
typedef uint64_t PrmDRCNodeID_t;
typedef uint16_t PrmDRCUserToken_t;
#define PRM_DRC_MANAGED 0x10000000
#define PRM_DRC_SERVER 0x20000000
#define PRM_DRC_INDEX_MASK 0xCFFFFFFF
#define PRM_NODE_EVENT (-4)

typedef enum { PRM_NODEDN = 1, PRM_NODEUP = 2 } PrmDRCNodeState_t;
typedef enum {
    PRM_SECPOLICY_DISABLED = 1,
    PRM_SECPOLICY_ENABLED = 2,
    PRM_SECPOLICY_REQUIRED = 4
} PrmDRCSecPolicy_t;

typedef struct _PrmHBTuning {
    uint16_t Frequency;   /* seconds for a whole heartbeat round */
    uint16_t Sensitivity; /* rounds without an answer before a node is down */
    uint16_t Reserved1;
    uint16_t Reserved2;
} PrmHBTuning_t;

typedef struct _PrmDRCSecTuning {
    uint32_t SessKeyType;
    uint32_t SessKeyExp;
    uint32_t SessKeyOverlap;
    int GlobalPolicy;
} PrmDRCSecTuning_t;

/* 0 with the token of a known node identifier, non-zero for an unknown one. */
typedef int (*PrmDRCGetNodeTokenCB_t)(PrmDRCNodeID_t* pNodeID, PrmDRCNodeToken_t* pToken);
/* Kept, never called. */
typedef int (*PrmDRCRefreshSecKeysCB_t)(int status);

PRM_EXPORT int PrmDRCInit(char* ServiceName, PrmCallback_t CallbackFn, int* ReadSock, int* ICMPSock,
                          PrmDRCNodeID_t* pNodeID, PrmDRCGetNodeTokenCB_t GetTokenFn,
                          int ClientToken, PrmDRCRefreshSecKeysCB_t RefreshKeysFn,
                          sec_key_t PrivateKey, PrmInitFlags_t InitFlags);
PRM_EXPORT int PrmDRCAddNode(PrmDRCNodeToken_t token, PrmDRCNodeID_t* pNodeID,
                             struct in_addr* pIPAddr, uint32_t NumAddrs,
                             PrmDRCSecPolicy_t SecPolicy, sec_key_t PublicKey);
PRM_EXPORT int PrmDRCRemNode(PrmDRCNodeToken_t token, PrmDRCNodeID_t* pNodeID);
PRM_EXPORT int PrmDRCGetRemoteToken(PrmDRCNodeToken_t token, PrmDRCUserToken_t* pToken);
PRM_EXPORT int PrmDRCAddIPAddr(PrmDRCNodeToken_t token, struct in_addr* pIPAddr);
PRM_EXPORT int PrmDRCRemIPAddr(PrmDRCNodeToken_t token, struct in_addr* pIPAddr);
PRM_EXPORT int PrmDRCNodeRecovered(PrmDRCNodeToken_t token);
PRM_EXPORT int PrmDRCTuneHeartbeat(PrmHBTuning_t* pHbParms);
PRM_EXPORT struct timeval PrmDRCNextHBTime(void);
PRM_EXPORT int PrmDRCRedriveHB(void);
PRM_EXPORT int PrmDRCTuneSecurity(PrmDRCSecTuning_t* pParms);
PRM_EXPORT int PrmDRCChangePublicKey(PrmDRCNodeToken_t token, sec_key_t new_key);
PRM_EXPORT int PrmDRCChangePrivateKey(sec_key_t new_key);

/* Message security of single-cluster mode: 1 when the heartbeat daemon has
 * security on; *keyversion (may be null) the current key's version. */
PRM_EXPORT int PrmSecStatus(long* keyversion);

/* Debug trace. */
PRM_EXPORT void PrmTraceOn(int level);
PRM_EXPORT void PrmTraceOff(void);
PRM_EXPORT void PrmStartDebug(FILE* file);
PRM_EXPORT void PrmStopDebug(void);

#ifdef __cplusplus
}
#endif

#endif
