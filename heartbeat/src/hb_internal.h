// What the parts of pulseclient share: the wire layout of requests and
// replies, the shared-memory layouts and the process-wide state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "hb_csock.h"
#include "pulseclient/hb_client.h"

namespace hb {

// Request head (the first 76 bytes of the 12,420-byte packet).  The original
// daemon ran 32-bit: the time value and the origin union keep their 32-bit
// widths here on every platform.
struct RequestHead {
    int32_t Treceive[2];
    int32_t kind;
    int32_t len;
    uint16_t vers_major, vers_minor;
    uint32_t from_id[2];
    uint32_t from_group[2];
    uint32_t to_id[2];
    uint32_t to_group[2];
    uint32_t requestor;
    uint32_t reserved;
    int32_t status;
    union {
        struct {
            int32_t pid;
            int32_t sfd;
            int32_t extra3;
        } client;
        struct {
            uint32_t machinesId;
            int32_t fromOffset;
            uint32_t machinesInst;
        } server;
    } origin;
};
static_assert(sizeof(RequestHead) == 76);
static_assert(offsetof(RequestHead, kind) == 8 && offsetof(RequestHead, len) == 12);
static_assert(offsetof(RequestHead, status) == 60 && offsetof(RequestHead, origin) == 64);

constexpr int kRequestHead = 76;
constexpr int kPacketSize = 12420;
constexpr int kRequestMessageMax = kPacketSize - kRequestHead;  // 12344

// Reply and notification head (108 bytes); the body follows.
struct ReplyHead {
    int32_t kind;
    uint32_t leader_id[2];
    uint32_t group_id[2];
    int32_t group_status;
    char subscription_name[32];
    int32_t value;
    char ffdc_id[43];
    char pad;
    uint32_t notification_sequence_no;
};
static_assert(sizeof(ReplyHead) == 108);
static_assert(offsetof(ReplyHead, subscription_name) == 24 && offsetof(ReplyHead, value) == 56);
static_assert(offsetof(ReplyHead, ffdc_id) == 60 &&
              offsetof(ReplyHead, notification_sequence_no) == 104);

constexpr int kReplyHead = 108;
constexpr int kReplyMessageMax = 1970132;
constexpr int kClientPacketSize = kReplyHead + kReplyMessageMax;  // 1,970,240

// Configuration message: five counts, then the adapter and network records.
constexpr int kConfigHead = 20;
constexpr int kAdapterRecord = 20;
constexpr int kNetworkRecord = 64;
static_assert(sizeof(Hb_Adapter) == kAdapterRecord && sizeof(Hb_Network) == kNetworkRecord);
static_assert(offsetof(Hb_Adapter, Hb_adapter_type) == 6 &&
              offsetof(Hb_Adapter, Hb_adapter_num) == 16);
static_assert(sizeof(Hb_Configuration) == kReplyMessageMax);
static_assert(sizeof(Hb_Group) == 393480);
static_assert(sizeof(Hb_Subscription_Group) == kRequestMessageMax);
static_assert(offsetof(Hb_Subscription_Group, Hb_subscription_grp_union) == 44);
static_assert(sizeof(fc_eid_t) == 43);

// Daemon-routing message: header of 56 bytes, node numbers, size, datagram.
constexpr int kDaemonRoutingMax = 10000;
constexpr int kDaemonRoutingFixed = 60;

// Shared segments.
constexpr int kConfigSegment = 12;
constexpr int kRouteEntry = 52;
constexpr int kSecuritySegment = 3152;
constexpr int kSecBufferDesc = 260;
constexpr int kSecKeyMax = 256;
constexpr int kSharedStatus = 272;
constexpr int kSecPrevious = 4;
constexpr int kSecCurrent = kSecPrevious + kSharedStatus;
constexpr int kSecCache = kSecCurrent + kSharedStatus;
constexpr int kSecCacheCount = kSecCache + 10 * kSecBufferDesc;
static_assert(kSecCacheCount + 4 == kSecuritySegment);

// Error numbers.
enum Errno {
    E_NO_MORE = 1,
    E_TIMEOUT = 2,
    E_WRONG_EVENT = 3,
    E_INVALID = 4,
    E_WRONG_GROUP_TYPE = 5,
    E_NO_ROUTE = 6,
    E_ADAPTER_NOT_CONFIGURED = 7,
    E_NETWORK_NOT_CONFIGURED = 8,
    E_NODE_NOT_CONFIGURED = 9,
    E_UNEXPECTED = 10,
    E_WRONG_SUBSCRIPTION = 11,
    E_SOCKET = 12,
    E_SOCKET_CREATE = 13,
    E_SOCKET_BUFFERS = 14,
    E_CONNECT = 15,
    E_CLOSED = 16,
    E_NO_MEMORY = 17,
    E_ONLY_DAEMON_ROUTE = 49,
    E_ROUTING_TOO_BIG = 53,
};

struct State {
    bool initialized = false;
    bool exit_registered = false;
    int client_pid = 0;
    std::unique_ptr<Hb_Csock> client_socket;
    std::unique_ptr<Hb_Select> client_select;
    char server_socket_base[108] = {};
    char server_sock_fname[108] = {};
    int global_node_tbl[HB_MAX_NODES] = {};
    int global_num_nodes = 0;
    int hb_errno = 0;
    const volatile unsigned char* data_for_client = nullptr;
    const volatile unsigned char* shared_route_info = nullptr;
    const volatile unsigned char* security_info = nullptr;
    int shm_id[3] = {-1, -1, -1};
    int shm_sem_id = -1;
    uint32_t route_entries = 0;  // entries of the route segment attached
    // Lowest configured adapter number of each address.
    std::unordered_map<uint32_t, Hb_Adapter_Number> adapter_by_address;
    int bad_pack_len = 0;
};

State& state();
Hb_Configuration& config();
unsigned char* bad_pack();  // kClientPacketSize bytes

inline Hb_Rc fail(int e) {
    state().hb_errno = e;
    return Hb_Failure;
}

// The number of adapter numbers in use: Hb_max_nodes x Hb_adapters_per_node.
inline uint32_t adapter_limit() {
    const Hb_Configuration& c = config();
    if (c.Hb_max_nodes <= 0 || c.Hb_adapters_per_node <= 0) return 0;
    return static_cast<uint32_t>(c.Hb_max_nodes) * static_cast<uint32_t>(c.Hb_adapters_per_node);
}
inline bool adapter_valid(Hb_Adapter_Number a) { return a < adapter_limit(); }
inline bool adapter_configured(Hb_Adapter_Number a) {
    return a < HB_MAX_ADAPTERS && config().Hb_global_adapter_list[a].Hb_ip_address != 0xFFFFFFFFu;
}
inline bool node_valid(int n) { return n >= 0 && n < config().Hb_max_nodes && n < HB_MAX_NODES; }
inline bool node_configured(int n) { return node_valid(n) && state().global_node_tbl[n] == 1; }
inline int network_limit() {
    int n = config().Hb_adapters_per_node;
    return n < HB_MAX_NETWORKS ? n : HB_MAX_NETWORKS;
}
inline bool network_valid(int n) { return n >= 0 && n < network_limit(); }
inline bool network_configured(int n) {
    return network_valid(n) && config().Hb_global_network_list[n].Hb_network_name[0] != '\0';
}
// The lowest configured adapter number with the address, or false.
bool adapter_by_address(uint32_t address, Hb_Adapter_Number* adapter);

// The socket path from the environment into server_sock_fname: 0, or 13
// when it does not fit 108 bytes with its NUL.
int compose_socket_path();

// Loads a configuration message of `len` bytes; 0, or 10 when the counts
// do not fit the message (the table is left as it was).
int load_configuration(const unsigned char* msg, int len);

// Sends request `kind` with `len` bytes of `data` (zeros when null): the
// frame carries exactly 76 + len bytes.  Sets the error number on failure.
Hb_Rc send_request(int kind, const void* data, int len);

}  // namespace hb
