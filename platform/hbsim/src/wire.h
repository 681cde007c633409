// hbsimd's own codec of the heartbeat daemon's client protocol, written from
// the layouts alone and apart from the client library, so that a layout
// slip on one side shows up against the other instead of being mirrored.
// Every integer travels in host byte order (client and daemon share the
// machine); addresses stay as stored in a struct in_addr.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "desc.h"

namespace hbsim {

using Bytes = std::vector<uint8_t>;

// Request packet: a 76-byte head and up to 12344 bytes of data (12420 in
// all).  Requests without data carry a node or adapter number in `len` and
// that many zero bytes, so such a frame may be longer than the packet.
inline constexpr size_t kRequestHead = 76;
inline constexpr size_t kRequestData = 12344;
inline constexpr size_t kRequestFrameMax = kRequestHead + kMaxAdapters;
// Reply and notification packet: a 108-byte head and the message.
inline constexpr size_t kReplyHead = 108;
inline constexpr size_t kConfigHead = 20;
inline constexpr size_t kAdapterRecord = 20;
inline constexpr size_t kNetworkRecord = 64;
inline constexpr size_t kConfigMax =
    kConfigHead + kMaxAdapters * kAdapterRecord + kMaxNetworks * kNetworkRecord;
inline constexpr size_t kClientPacketMax = kReplyHead + kConfigMax;
static_assert(kConfigMax == 1970132 && kClientPacketMax == 1970240);
inline constexpr size_t kSubscriptionSize = 12344;
inline constexpr size_t kRouteAddrs = 11;

enum RequestKind {
    GET_CONFIG_INFO = 133,
    GET_ADAPTER_GROUP = 134,
    NODE_MAY_BE_DOWN = 135,
    NODE_IS_DOWN = 136,
    ADAPTER_MAY_BE_DOWN = 137,
    ADAPTER_IS_DOWN = 138,
    ENABLE_ADAPTER = 139,
    DISABLE_ADAPTER = 140,
    SUBSCRIBE = 141,
    UNSUBSCRIBE = 142,
    GET_ROUTE = 143,
    IFCONFIG_DOWN = 144,
    IFCONFIG_UP = 145,
    CONFIGURE_ADAPTER = 146,
    UNCONFIGURE_ADAPTER = 147,
    ADAPTER_GRACE_REQ = 148,
    SIMULATE_DEATH = 149,
    SWAP_ADAPTERS = 150,
    DISCARD_STALE = 151,
    DONT_DISCARD_STALE = 152,
    DAEMON_ROUTING = 153,
    CLIENT_HEARTBEAT = 154,
    SEND_CONFIG_INFO = 155,
};

enum ReplyKind {
    CONFIGURATION_INFO = 0,
    ADAPTER_GROUP = 1,
    ADAPTER_DEATH = 2,
    ADAPTER_JOIN = 3,
    ADAPTER_NEW_GROUP = 4,
    NODE_DEATH = 5,
    NODE_JOIN = 6,
    NODE_NEW_GROUP = 7,
    ROUTE = 8,
    CONFIGURATION_UPDATE = 9,
    CONFIG_ADAPTER = 10,
    ADAPTER_GRACE = 11,
    FFDC_ID = 12,
    DIFF_INSTANCE_NUM = 13,
};

// Incarnation bit of an adapter that died because it was removed.
inline constexpr uint32_t kRemovedBit = 0x08000000u;

struct Request {
    int32_t kind = 0;
    int32_t len = 0;
    int32_t pid = 0;
    Bytes data;  // the bytes after the head, as many as the frame held
};

// Decodes one request frame body; false with `why` when it is malformed.
bool decode_request(const uint8_t* body, size_t size, Request& r, std::string& why);

struct Reply {
    int32_t kind = 0;
    uint32_t leader_id[2] = {0, 0};
    uint32_t group_id[2] = {0, 0};
    int32_t group_status = 0;
    std::string subscription_name;  // up to 31 characters kept
    int32_t value = 0;
    std::string ffdc_id;  // up to 42 characters kept
    uint32_t sequence = 0;
    Bytes message;
};

Bytes encode_reply(const Reply& r);
// A frame: the 32-bit length in host byte order, then the body.
Bytes frame(const Bytes& body);

// Message bodies.
Bytes encode_config(const Description& d, int local_node);
struct Member {
    uint32_t addr;
    uint32_t incarnation;
};
Bytes encode_adapter_list(const std::vector<Member>& members);
Bytes encode_node_list(int max_nodes, const std::set<int>& nodes);
Bytes encode_route(const std::vector<uint32_t>& hops);

// Subscription record (request 141).
enum SubscriptionType {
    NodeSub = 0,
    AllNodesSub = 1,
    AdapterSub = 2,
    AllAdaptersSub = 3,
    EmptySub = 4,
    NetworkSub = 5,
    DiffInstSub = 6,
};
struct Subscription {
    int32_t type = EmptySub;
    int32_t events = 0;
    std::string name;
    int32_t count = 0;
    std::set<uint32_t> members;  // node numbers or adapter numbers, by type
    bool nodes() const { return type == NodeSub || type == AllNodesSub; }
    bool adapters() const {
        return type == AdapterSub || type == AllAdaptersSub || type == NetworkSub;
    }
};
bool decode_subscription(const Bytes& data, Subscription& s, std::string& why);
// The record as the client lays it out (for tests and pushes).
Bytes encode_subscription(const Subscription& s);

// Daemon-routing message (request 153).
inline constexpr size_t kDaemonRouteHead = 60;
inline constexpr size_t kDaemonRouteMax = 10000;
struct DaemonRoute {
    int32_t port = 0;  // host byte order
    int32_t ttl = 0;
    int32_t version = 0;
    std::vector<int32_t> nodes;
    Bytes datagram;
};
bool decode_daemon_route(const Bytes& data, int max_nodes, DaemonRoute& r, std::string& why);

// The text at the start of `data`, up to its first NUL or its end.
std::string text_of(const Bytes& data);

// The request's data, decoded for the request log.
std::string describe_request(const Request& r);

}  // namespace hbsim
