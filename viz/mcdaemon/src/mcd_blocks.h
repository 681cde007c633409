// The hub's shared control blocks and memory: the message buffer vector
// `xcb`, the command tracking block `ctb`, the send message block `smb`, the
// resource-handle list `rhcl`, index tables, element pools, the daemon
// counters and the scheduler's queue element.  Every field named here is
// used by more than one part of the daemon; the parts that process commands
// own the fields they add, and say so where they add them.
//
// These blocks live in this process's memory only.  Nothing here is written
// to a file or a socket as it stands, so sizes are those of this build
// (`sizeof`), never the 32-bit layouts of the original.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "nodeutil/qv_value.h"
#include "viztables/rst.h"

// Eye-catchers: set when a block is made, cleared just before it is freed,
// so that a stale pointer is recognisable in a core file.
constexpr uint32_t kXcbEye = 0x58434230;   // XCB0
constexpr uint32_t kCtbEye = 0x43544230;   // CTB0
constexpr uint32_t kSmbEye = 0x534d4230;   // SMB0
constexpr uint32_t kRhclEye = 0x5248434c;  // RHCL

// ---- xcb: one message made of several buffers ----------------------------

enum XcbKind : uint8_t {
    XCB_CMDLIST = 0,     // command list (resource manager)
    XCB_MCMDLIST = 1,    // multi-command list
    XCB_CLIENT_CMD = 4,  // client command group (read)
    XCB_CLIENT_RSP = 5,  // client response
    XCB_FROM_PEER = 6,
    XCB_ALL_PEERS = 7,
    XCB_TO_PEER = 8,
    XCB_PEER_RSP = 9,  // response to a peer pseudo-client
    XCB_RM_RSP = 10,
    XCB_RM_CMD = 11,
    XCB_SIGNATURES = 12,  // message trace only: signature blocks ahead of a message read
};

// The entries an xcb may have: its count of them is a 16-bit word.
constexpr int kXcbMaxEntries = 32767;

constexpr uint8_t kXcbTraced = 0x01;    // already recorded in the message trace
constexpr uint8_t kXcbReusable = 0x02;  // kept (not freed) once written

struct XcbEntry {
    uint32_t capacity;  // 0: the buffer belongs to someone else
    void* buf;
    uint32_t len;  // bytes of data in it
};

struct xcb {
    uint32_t eye;
    uint16_t tail;  // cleared bytes after the entries (xcb_tail), none once grown
    xcb* next;      // in a socket's write queue or an smb's message list
    void* owner;    // the ctb of a command list
    uint32_t total_len;
    uint32_t written;  // progress of a partial write
    uint8_t kind;
    uint8_t flags;
    uint16_t used;       // entries in use
    uint16_t first;      // first entry to write
    uint16_t allocated;  // entries allocated
    XcbEntry e[1];       // `allocated` entries
};

struct XcbQueue {
    xcb* first = nullptr;
    xcb* last = nullptr;
};

constexpr size_t xcb_bytes(uint32_t entries) {
    return offsetof(xcb, e) + sizeof(XcbEntry) * (entries == 0 ? 1 : entries);
}
static_assert(xcb_bytes(1) % 8 == 0);

// The room after the entries of an xcb made with one (alloc_xcb_entries).
inline uint8_t* xcb_tail(xcb* x) { return reinterpret_cast<uint8_t*>(x) + xcb_bytes(x->allocated); }

// ---- ctb: one command in progress --------------------------------------

struct ctb;
struct smb;
struct rhcl;

// The circular list of commands an owner (client connection, peer, the
// daemon itself) holds; a ctb on it has `owner` set.
struct CtbRing {
    ctb* head = nullptr;
    uint32_t count = 0;
};

// Flag bits of ctb.flags named by more than one part.
constexpr uint32_t kCtbSingleNode = 1u << 4;      // node_list holds one node number
constexpr uint32_t kCtbUnregNodeList = 1u << 11;  // kind 8: node_list is not the block's
constexpr uint32_t kCtbKeepAlive = 0x21100;       // bits 8, 12, 17
constexpr uint32_t kCtbCmdListWriting = 1u << 19;

// Command kinds 1-11 (set by command formatting); the two memory cares about.
constexpr uint8_t kCmdKindDefQuery = 3;
constexpr uint8_t kCmdKindValidate = 9;
constexpr uint8_t kCmdKindUnregister = 8;
constexpr uint8_t kCmdKindSami = 6;
constexpr uint8_t kCmdKindUnsami = 7;
// Every daemon-made command speaks the first supported protocol version.
constexpr uint8_t kDaemonProtocolVersion = 19;

// One command of the group: w[0] slot flags (low 16 bits) and the command
// table row (high 16), w[1] the client's command identifier, w[2] the
// command's outstanding responses.
struct CtbSlot {
    uint32_t w[3];
};
inline uint16_t ctb_slot_row(const CtbSlot& s) { return static_cast<uint16_t>(s.w[0] >> 16); }

// Flag bits of ctb.flags set when a client's command becomes a ctb.
constexpr uint32_t kCtbClientCmd = 1u << 0;
constexpr uint32_t kCtbClassCmd = 1u << 3;
constexpr uint32_t kCtbOnRoutingQ = 1u << 23;

struct ctb {
    ctb* next;
    ctb* prev;
    CtbRing* owner;  // non-null while on an owner's ring
    uint32_t eye;
    uint32_t index;  // low 16 bits: slot in the command index table
    uint32_t seq;
    // A peer's command: the message index and number of the command message
    // it came in, which its responses carry back in their trailers.
    uint32_t orig_index;
    uint32_t orig_number;
    void* locale;  // private copy of the sender's protocol locale block
    uint32_t locale_len;
    const char* msg_locale;  // the messages locale inside that copy
    uint32_t* identity;      // private copy of the client identity record, or null
    uint16_t hop_count;
    void* lists[2];   // rhcl*, or for kind 3 plain blocks
    int outstanding;  // responses still expected
    uint16_t elem_count;
    uint32_t flags;
    uint8_t kind;
    void* node_list;  // a node range list, or (kCtbSingleNode) one node number
    void* priv2;
    smb* smbs;
    void* ereg;     // event registration
    xcb* cmd_list;  // the command list
    uint16_t slot_count;
    CtbSlot* slots;  // slot_count entries, inside the block
    // Set when a client's command group is admitted.
    struct lccb* client;  // null once the client has gone
    // The bytes of the client's commands it stands for, counted against
    // what the client may hold while it is on the client's ctb list.
    uint32_t client_bytes;
    ctb* rt_next;         // on the routing queue (kCtbOnRoutingQ)
    ctb* wait_next;       // on a class's or manager's waiting queue (command processing)
    int32_t parent;       // index of the originating ctb, -1 none
    uint32_t parent_seq;  // and its sequence number (a reused index is another ctb)
    uint16_t class_index;
    uint16_t cmd_count;
    uint8_t pver;
    // The peer command message (enqueueing to nodes): built once, shared by
    // every node's fragments; size 0 until built.
    uint8_t* peer_msg;
    uint32_t peer_msg_len;
};

// ---- smb: one message sent for a command --------------------------------

struct smb {
    uint32_t eye;
    smb* next;  // in the owning ctb's list
    uint32_t seq;
    uint32_t index;  // low 16 bits: slot in the send-message index table
    ctb* owner;      // cleared when the ctb goes first
    rhcl* handles;
    xcb* msgs;
    uint16_t expected;
    uint16_t responses;
    uint16_t failures;
    void* priv;
    // Enqueueing to nodes: the target node and its domain (0 peer domain,
    // 1 management domain), the flags below, the fragments on `msgs`, and
    // the packed 24-byte handle entries the fragments point into
    // ({capacity, count} then the entries).
    uint16_t node;
    uint16_t domain;
    uint8_t flags;
    uint16_t frag_count;
    uint8_t* rh_buf;
};
constexpr uint8_t kSmbResponseMsg = 0x01;   // a response message: no owner to recover
constexpr uint8_t kSmbCompleted = 0x02;     // completion handled
constexpr uint8_t kSmbRegistration = 0x08;  // once sent, the node joins the registration's map
constexpr uint8_t kSmbRefused = 0x10;
constexpr uint8_t kSmbRedirected = 0x20;
// Held by the transport until its fragments are acknowledged or failed:
// the ctb's going does not free it then.
constexpr uint8_t kSmbInTransit = 0x80;

// ---- resource handles ---------------------------------------------------

// A resource-handle control block (pool 2); the handle-assignment part owns
// everything beyond the handle and its reference count.
struct rhcb {
    void* link;
    qv_resource_handle_t handle;
    uint16_t refs;
    uint16_t flags;
    void* owner;
    // What the manager returned when it bound the resource's control point.
    uint16_t rcp_class;
    uint32_t rcp_index;
    // The resource's instance while the resource is watched (it holds one
    // reference).
    void* inst;
};

struct RhclEntry {
    rhcb* cb;
    uint32_t w1;
    uint32_t w2;
};

struct rhcl {
    uint32_t eye;
    uint32_t w1;
    uint32_t w2;
    uint32_t count;  // entries in use
    uint32_t capacity;
    RhclEntry e[1];
};

// ---- index tables -------------------------------------------------------

// Gives a block a 16-bit index that stands for it in messages and traces.
struct IndexTable {
    uint32_t bytes;     // allocated
    uint16_t highest;   // highest index (slots - 1)
    uint16_t next_try;  // where the next search starts
    uint16_t in_use;
    void* slots[1];
};

// ---- element pools ------------------------------------------------------

enum Pool : int {
    POOL_GQE = 0,   // generic queue elements
    POOL_RSN = 1,   // search tree nodes
    POOL_RHCB = 2,  // resource-handle control blocks
    POOL_PMA = 3,   // peer message anchors
    POOL_CPA = 4,   // cached persistent attributes
    POOL_ERB = 5,   // event resource list elements
    POOL_NRR = 6,   // node-group resource-handle references
    POOL_NNB = 7,   // node-name blocks
    POOL_COUNT = 8,
};

struct GenericQueueElem {
    GenericQueueElem* next;
    void* a;
    void* b;
};

// Peer message anchor: the peer parts own its links.
struct pma {
    void* link[2];
    pma* next;  // next anchor of the domain
    uintptr_t w[3];
    uint16_t node_slot;
    uint16_t domain;
};

// Pool elements whose layout the owning parts give; until then they hold
// as many pointer-sized words as those parts need at most.
struct CachedPattr {
    void* next;
    uintptr_t w[6];
};
struct EventRsrcElem {
    void* next;
    rhcb* cb;
    uintptr_t w[2];
};
struct NgRhRef {
    void* next;
    rhcb* cb;
    uintptr_t w;
};
struct NodeNameBlock {
    char* name;  // the search tree (key kind 2) reads this word
    uintptr_t w;
};

// ---- daemon counters ----------------------------------------------------

enum Counter : int {
    CNT_GS_INIT = 0,
    CNT_GS_JOIN,
    CNT_GS_RESP_CB,
    CNT_WRITEV,
    CNT_MSGS_WRITTEN,
    CNT_MAXD_WRITTEN,
    CNT_CCI_REJECTS,
    CNT_VIZ_REJECTS,
    CNT_RETRY_REQ,
    CNT_RETRY_RSP,
    CNT_INTERVAL_USER,  // 10-15: clock ticks
    CNT_TOTAL_USER,
    CNT_INTERVAL_SYS,
    CNT_TOTAL_SYS,
    CNT_INTERVAL_TIME,
    CNT_TOTAL_TIME,
    CNT_LCCB_CREATED,
    CNT_LCCB_FREED,
    CNT_CTB_CREATED,
    CNT_CTB_FREED,
    CNT_SMB_CREATED,
    CNT_SMB_FREED,
    CNT_SAMI_CREATED,
    CNT_SAMI_FREED,
    CNT_RINST_CREATED,
    CNT_RINST_FREED,
    CNT_VINST_CREATED,
    CNT_VINST_FREED,
    CNT_EVENTS_REG,
    CNT_EVENTS_UNREG,
    CNT_INSTS_ASSIGNED,
    CNT_INSTS_UNASSIGNED,
    CNT_SMEM_OBSERVED,
    CNT_STATE_OBSERVED,
    CNT_PREDS_EVALUATED,
    CNT_EVENTS_GENERATED,
    CNT_PRM_TO_ALL,
    CNT_PRM_TO_PEER,
    CNT_PRM_RSP,
    CNT_PRM_RCVD,
    CNT_PRM_NODATA,
    CNT_PRM_HBRECV,
    CNT_PRM_BADMSG,
    CNT_RESERVED43,
    CNT_SCHED_ELEMS,  // 44
    CNT_SCHED_FREE,   // 45
    CNT_XCB_ALLOC,    // 46
    CNT_XCB_FREE,     // 47; 48-58 by kind
    CNT_XCB_FREE_CMDLIST,
    CNT_XCB_FREE_MCMDLIST,
    CNT_XCB_FREE_CLNTCMD,
    CNT_XCB_FREE_CLNTRSP,
    CNT_XCB_FREE_FROMPEER,
    CNT_XCB_FREE_ALLPEER,
    CNT_XCB_FREE_TOPEER,
    CNT_XCB_FREE_PEERRSP,
    CNT_XCB_FREE_RMRSP,
    CNT_XCB_FREE_RMCMD,
    CNT_XCB_FREE_UNKNOWN,
    CNT_RESERVED59,
    CNT_POOL_FIRST = 60,  // 60-75: created and free counter of each pool
    CNT_RHCL_CREATED = 76,
    CNT_RHCL_FREED,
    CNT_ACL_CREATED,
    CNT_ACL_FREED,
    CNT_SEC_RECONCILE,
    CNT_SEC_AUTHENT,
    CNT_SEC_MISSED,
    CNT_WAKE_SEC,
    CNT_WAKE_MAIN,
    CNT_ENQ_SEC_REQ,
    CNT_DEQ_SEC_REQ,
    CNT_ENQ_SEC_RSP,
    CNT_DEQ_SEC_RSP,
    CNT_COUNT,  // 89
};
static_assert(CNT_COUNT == 89);
static_assert(CNT_XCB_FREE_UNKNOWN == 58 && CNT_DEQ_SEC_RSP == 88);

extern uint32_t daemon_cntrs[CNT_COUNT];
// The names the long status shows, in counter order.
extern const char* const dcounts[CNT_COUNT];

// ---- scheduler queue element ---------------------------------------------

struct SchedInst;
typedef void SchedFunc(void* arg1, void* arg2);
typedef void SchedWaitFunc(void* key, void* data, uint32_t wake);

// One timed action, key wait or instance wait (from the scheduler's own
// free list).
struct wwq {
    wwq* next;
    union {
        SchedFunc* func;  // timed action
        void* key;        // key wait
        SchedInst* inst;  // instance wait
    } w1;
    union {
        void* arg1;
        SchedWaitFunc* wfunc;
        void* context;  // the waiting command's context
    } w2;
    union {
        void* arg2;
        void* data;
        const uint32_t* mask;  // required availability mask
    } w3;
    union {
        double delta;  // seconds after the previous element
        struct {
            uint32_t wake;
            uint32_t caller;
        } v;
    } t;
};

// What an instance (resource and variable instances) carries for waiters on
// its availability mask; the instance part embeds it as its first member.
struct SchedInst {
    wwq* first = nullptr;
    wwq* last = nullptr;
    bool waiters = false;
    uint16_t mask_len = 0;  // bytes of the availability mask
    const uint32_t* avail = nullptr;
};

// ---- logical connections -------------------------------------------------

// A client session or the pseudo-client of a peer daemon (fd -1), from its
// accept to its close (client connections).  Only the control-loop thread
// touches it; the security thread knows a session by its LCID and serial.
constexpr uint32_t kLccbEye = 0x4C434342;  // LCCB

// Flag bits of lccb.flags.
constexpr uint32_t kLccbRemote = 0x01;       // accepted on the TCP socket
constexpr uint32_t kLccbOnResponseQ = 0x02;  // on the loop's response queue
constexpr uint32_t kLccbOnDelayedQ = 0x04;   // a write waits for the socket
constexpr uint32_t kLccbClosed = 0x08;       // freed when the response queue is flushed
constexpr uint32_t kLccbCloseAfter = 0x10;   // close once the queued responses are written
constexpr uint32_t kLccbProtected = 0x20;    // every message both ways carries signatures
constexpr uint32_t kLccbCanProtect = 0x40;   // the context can sign (protection step)
constexpr uint32_t kLccbScopeLocal = 0x20000000;
constexpr uint32_t kLccbScopeSR = 0x40000000;
constexpr uint32_t kLccbScopeDM = 0x80000000;
constexpr uint32_t kLccbScopes = kLccbScopeLocal | kLccbScopeSR | kLccbScopeDM;

struct DcfgDomain;

// What a stream's reader has read beyond the message it assembles: bytes
// [at, end) of buf.  A message then costs one read, not two (its header,
// then the rest), and messages sent together come in one read.  Zeroed is
// empty; buf (room bytes, 4 KiB unless set) is made at the first read.
struct StreamAhead {
    uint8_t* buf;
    uint32_t room;
    uint32_t at;
    uint32_t end;
    // The last read left the socket empty: no read again until the loop
    // finds it readable (its callback clears this).
    bool drained;
};

struct lccb {
    lccb* dq_next;  // delayed-response queue (while kLccbOnDelayedQ)
    lccb* dq_prev;
    uint32_t eye;
    lccb* rq_next;  // response queue (while kLccbOnResponseQ)
    uint32_t flags;
    int fd;                // -1: a peer daemon
    uint32_t peer_addr;    // IPv4 address of a TCP client, network order
    uint16_t node_number;  // a peer's node
    uint16_t lcid;         // index in idxctrl_log_conn_cb
    uint32_t serial;
    uint32_t cmd_seq;  // of the last command group received
    uint32_t rsp_seq;  // of the last response message written
    uint16_t state;    // session state 1..7
    uint16_t version;  // negotiated protocol version, 0 until set
    CtbRing reg_ctbs;  // commands with code bit 0x40000000
    CtbRing ctbs;      // every other outstanding command
    // Signature blocks read ahead of a protected message.
    uint8_t* sig_buf;
    uint32_t sig_size;
    uint16_t sig2_off;  // second header in sig_buf (signature 1 length + 4)
    uint16_t stage_count;
    uint16_t input_state;  // 0 signatures next, 1-3 reading them, 4 the message
    uint16_t sig1_len;
    uint16_t sig2_len;
    // The message being assembled, and what was read beyond it.
    uint8_t* msg;
    uint32_t msg_alloc;
    uint32_t msg_recv;
    StreamAhead ahead;
    int convert;        // the client's byte order differs
    XcbQueue out;       // completed response messages
    xcb* rsp;           // the response message being built
    uint8_t rsp_order;  // its byte-order code
    uint32_t session_opts;
    struct timeval start;  // the client's session start time
    pid_t client_pid;
    void* sec_ctx;       // security context, null when none (or lent to the thread)
    uint32_t* identity;  // client identity record, owned
    char* program;       // owned
    void* locale;        // owned copy of the client's protocol locale block
    uint32_t locale_len;
    const char* msg_locale;  // LC_MESSAGES name inside `locale`
    DcfgDomain* domain;
    const char* node_name;
    uint32_t session_words[4];
    // Beyond the session itself: the peer's user for the connection limits
    // (-1 remote), and security requests still in the thread.
    int64_t peer_uid;
    uint16_t sec_pending;
    // What the connection holds beside its message buffer: responses not
    // yet written and the bytes of its commands not yet answered; the
    // protocol fault found by the reader (message 37's insert).
    uint64_t out_bytes;
    uint64_t cmd_bytes;
    uint32_t fault;
    // Monotonic milliseconds: the accept, the last message received, and
    // the deadline of the next handshake message (0 while the daemon
    // itself works for the handshake).
    int64_t accepted_ms;
    int64_t active_ms;
    int64_t handshake_due_ms;
    // The session's registration-id table (event registrations).
    void* reg_table;
};
// ---- node sets ----------------------------------------------------------------

// A node bit map: bit n of word n/32 stands for node number or slot n.  It
// grows in whole words and is freed when its last bit is cleared.
struct nlm {
    int32_t words;
    int32_t bits;  // bits set
    uint32_t w[1];
};

// A sorted list of node ranges without overlap.
struct NodeRange {
    uint16_t first;
    uint16_t last;
};
struct NodeRangeList {
    uint32_t count;
    NodeRange r[1];
};
constexpr size_t node_range_list_bytes(uint32_t ranges) {
    return offsetof(NodeRangeList, r) + sizeof(NodeRange) * (ranges == 0 ? 1 : ranges);
}

// The two node sets of an event registration (the registration part embeds
// this): kind 1 the nodes it was sent to, kind 2 those that reported an
// error; each holds either a map or, with its direct flag, one node number.
constexpr uint32_t kRegDirect1 = 0x1;
constexpr uint32_t kRegDirect2 = 0x2;
struct RegNodeSets {
    uint32_t flags;
    uintptr_t maps[2];  // nlm* or, direct, the node number
};

// One node of a domain's table (the domain-table part fills them): the
// daemon-wide node ID hash chains it; its domain finds it by node number.
struct DcfgNode {
    DcfgNode* hash_next;
    uint64_t node_id;
    uint32_t table_kind;  // 1 MN, 2 NGN, 3 MCP, 4 SRCN
    uint16_t node_number;
    uint16_t status;
    uint16_t name_count;
    const char* const* names;  // kind 3: its one node name
};

// A node group of a domain (its groups tree: key kind 3, the name in the
// second pointer-sized word).
struct DcfgNodeGroup {
    void* link;
    const char* name;
    uint32_t count;
    DcfgNode** members;
};

// ---- domains ----------------------------------------------------------------

// The three domains: peer domain (SR), management domain as control point
// (DD) and as managed node (MN).  The domain-table part fills the tables;
// memory, the status and the peer parts read these fields.
enum DomainIndex : int { DOM_SR = 0, DOM_DD = 1, DOM_MN = 2, DOM_COUNT = 3 };

struct McdRst {
    rst_tree_t tree{};
    int kind = -1;
};

struct DcfgDomain {
    int index = 0;
    uint32_t token_bits = 0;
    McdRst names;   // node-name blocks (key kind 2; their word: the DcfgNode)
    McdRst groups;  // node groups (key kind 3)
    uint16_t slot_count = 0;
    pma** anchors = nullptr;  // slot_count entries
    pma* first = nullptr;
    pma* last = nullptr;
    uint32_t node_count = 0;      // peer domain / managed nodes / control points
    uint32_t local_node_num = 0;  // this node's number in the domain, 0 none
    // The current node table: its kind (0 none) and its nodes by number.
    uint32_t table_kind = 0;
    DcfgNode** by_number = nullptr;
    uint32_t number_slots = 0;
    const char* node_name = nullptr;  // the local node's name in the domain
};
extern DcfgDomain cluster_domain_info[DOM_COUNT];
