#include "wire.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "qv/coding.h"

namespace hbsim {

namespace {

int32_t get_i32(const uint8_t* p) { return static_cast<int32_t>(qv::get_ne32(p)); }
void put_i32(uint8_t* p, int32_t v) { qv::put_ne32(p, static_cast<uint32_t>(v)); }

// Request head offsets.
constexpr size_t kKindAt = 8, kLenAt = 12, kPidAt = 64;
// Reply head offsets.
constexpr size_t kRKind = 0, kRLeader = 4, kRGroup = 12, kRStatus = 20, kRName = 24, kRValue = 56,
                 kRFfdc = 60, kRSeq = 104;
// Subscription record offsets.
constexpr size_t kSType = 0, kSEvents = 8, kSName = 12, kSCount = 44, kSList = 48;
constexpr size_t kNodeListBytes = 257, kAdapterListBytes = 12294;

bool bit(const uint8_t* list, size_t n) { return (list[n / 8] >> (7 - n % 8)) & 1; }

}  // namespace

std::string text_of(const Bytes& data) {
    if (data.empty()) return {};
    const char* p = reinterpret_cast<const char*>(data.data());
    return std::string(p, strnlen(p, data.size()));
}

bool decode_request(const uint8_t* body, size_t size, Request& r, std::string& why) {
    if (size < kRequestHead) {
        why = "request shorter than its 76-byte head";
        return false;
    }
    r.kind = get_i32(body + kKindAt);
    r.len = get_i32(body + kLenAt);
    r.pid = get_i32(body + kPidAt);
    if (r.len < 0 || static_cast<size_t>(r.len) != size - kRequestHead) {
        why = "request length " + std::to_string(r.len) + " does not match its frame of " +
              std::to_string(size) + " bytes";
        return false;
    }
    const bool numbered = r.kind == NODE_MAY_BE_DOWN || r.kind == NODE_IS_DOWN ||
                          r.kind == ADAPTER_MAY_BE_DOWN || r.kind == ADAPTER_IS_DOWN ||
                          r.kind == GET_ROUTE;
    if (!numbered && static_cast<size_t>(r.len) > kRequestData) {
        why = "request data longer than 12344 bytes";
        return false;
    }
    r.data.assign(body + kRequestHead, body + size);
    return true;
}

Bytes encode_reply(const Reply& r) {
    Bytes b(kReplyHead + r.message.size(), 0);
    put_i32(&b[kRKind], r.kind);
    qv::put_ne32(&b[kRLeader], r.leader_id[0]);
    qv::put_ne32(&b[kRLeader + 4], r.leader_id[1]);
    qv::put_ne32(&b[kRGroup], r.group_id[0]);
    qv::put_ne32(&b[kRGroup + 4], r.group_id[1]);
    put_i32(&b[kRStatus], r.group_status);
    std::memcpy(&b[kRName], r.subscription_name.data(),
                std::min<size_t>(31, r.subscription_name.size()));
    put_i32(&b[kRValue], r.value);
    std::memcpy(&b[kRFfdc], r.ffdc_id.data(), std::min<size_t>(42, r.ffdc_id.size()));
    qv::put_ne32(&b[kRSeq], r.sequence);
    if (!r.message.empty()) std::memcpy(&b[kReplyHead], r.message.data(), r.message.size());
    return b;
}

Bytes frame(const Bytes& body) {
    Bytes f(4 + body.size());
    qv::put_ne32(f.data(), static_cast<uint32_t>(body.size()));
    if (!body.empty()) std::memcpy(f.data() + 4, body.data(), body.size());
    return f;
}

Bytes encode_config(const Description& d, int local_node) {
    // Network records go to the start of the client's table in order, the
    // n-th record into slot n: every number up to the highest is sent, a gap
    // as an empty (unconfigured) record.
    const size_t networks =
        d.networks.empty() ? 0 : static_cast<size_t>(d.networks.rbegin()->first) + 1;
    Bytes b(kConfigHead + d.adapters.size() * kAdapterRecord + networks * kNetworkRecord, 0);
    qv::put_ne16(&b[0], static_cast<uint16_t>(local_node));
    put_i32(&b[4], d.max_nodes);
    put_i32(&b[8], d.adapters_per_node);
    put_i32(&b[12], static_cast<int32_t>(d.adapters.size()));
    put_i32(&b[16], static_cast<int32_t>(networks));
    size_t at = kConfigHead;
    for (const auto& [n, a] : d.adapters) {
        std::memcpy(&b[at], &a.addr, 4);  // as stored in a struct in_addr
        qv::put_ne16(&b[at + 4], static_cast<uint16_t>(a.network));
        std::memcpy(&b[at + 6], a.type.data(), std::min(kTypeMax, a.type.size()));
        qv::put_ne32(&b[at + 16], a.number);
        at += kAdapterRecord;
    }
    for (const auto& [n, net] : d.networks) {
        const size_t rec = at + static_cast<size_t>(n) * kNetworkRecord;
        std::memcpy(&b[rec], net.name.data(), std::min(kNetNameMax, net.name.size()));
        std::memcpy(&b[rec + 48], net.type.data(), std::min(kNetTypeMax, net.type.size()));
    }
    return b;
}

Bytes encode_adapter_list(const std::vector<Member>& members) {
    Bytes b(4 + 8 * members.size(), 0);
    put_i32(&b[0], static_cast<int32_t>(members.size()) - 1);
    size_t at = 4;
    for (const auto& m : members) {
        std::memcpy(&b[at], &m.addr, 4);
        qv::put_ne32(&b[at + 4], m.incarnation);
        at += 8;
    }
    return b;
}

Bytes encode_node_list(int max_nodes, const std::set<int>& nodes) {
    Bytes b(4 * static_cast<size_t>(max_nodes), 0);
    for (int n : nodes)
        if (n >= 0 && n < max_nodes) put_i32(&b[4 * static_cast<size_t>(n)], 1);
    return b;
}

Bytes encode_route(const std::vector<uint32_t>& hops) {
    Bytes b(4 * kRouteAddrs, 0);
    for (size_t i = 0; i < hops.size() && i < kRouteAddrs; ++i) std::memcpy(&b[4 * i], &hops[i], 4);
    return b;
}

bool decode_subscription(const Bytes& data, Subscription& s, std::string& why) {
    if (data.size() != kSubscriptionSize) {
        why = "subscription record of " + std::to_string(data.size()) + " bytes, not 12344";
        return false;
    }
    const uint8_t* p = data.data();
    s.type = get_i32(p + kSType);
    s.events = get_i32(p + kSEvents);
    s.name.assign(reinterpret_cast<const char*>(p + kSName),
                  strnlen(reinterpret_cast<const char*>(p + kSName), 32));
    s.count = get_i32(p + kSCount);
    s.members.clear();
    if (s.type < NodeSub || s.type > DiffInstSub) {
        why = "unknown subscription type " + std::to_string(s.type);
        return false;
    }
    if (s.nodes()) {
        for (size_t n = 0; n < static_cast<size_t>(kMaxNodes); ++n)
            if (bit(p + kSList, n)) s.members.insert(static_cast<uint32_t>(n));
    } else if (s.adapters()) {
        for (size_t n = 0; n < static_cast<size_t>(kMaxAdapters); ++n)
            if (bit(p + kSList, n)) s.members.insert(static_cast<uint32_t>(n));
    }
    return true;
}

Bytes encode_subscription(const Subscription& s) {
    Bytes b(kSubscriptionSize, 0);
    put_i32(&b[kSType], s.type);
    put_i32(&b[kSEvents], s.events);
    std::memcpy(&b[kSName], s.name.data(), std::min<size_t>(31, s.name.size()));
    put_i32(&b[kSCount], s.count);
    const size_t limit = (s.nodes() ? kNodeListBytes : kAdapterListBytes) * 8;
    for (uint32_t n : s.members)
        if (n < limit) b[kSList + n / 8] |= static_cast<uint8_t>(0x80u >> (n % 8));
    return b;
}

bool decode_daemon_route(const Bytes& data, int max_nodes, DaemonRoute& r, std::string& why) {
    const size_t size = data.size();
    if (size < kDaemonRouteHead) {
        why = "daemon-routing message shorter than 60 bytes";
        return false;
    }
    if (size > kDaemonRouteMax) {
        why = "daemon-routing message longer than 10000 bytes";
        return false;
    }
    const uint8_t* p = data.data();
    r.port = get_i32(p);
    r.ttl = get_i32(p + 4);
    r.version = get_i32(p + 8);
    const int32_t n = get_i32(p + 52);
    if (n < 1 || n > kMaxNodes || static_cast<size_t>(n) > (size - kDaemonRouteHead) / 4) {
        why = "node count " + std::to_string(n) + " outside the message";
        return false;
    }
    r.nodes.clear();
    for (int32_t i = 0; i < n; ++i) {
        const int32_t node = get_i32(p + 56 + 4 * static_cast<size_t>(i));
        if (node < 0 || node >= max_nodes) {
            why = "node " + std::to_string(node) + " out of range";
            return false;
        }
        if (!r.nodes.empty() && node <= r.nodes.back()) {
            why = "nodes not ascending";
            return false;
        }
        r.nodes.push_back(node);
    }
    const size_t at = 56 + 4 * static_cast<size_t>(n);
    const int32_t len = get_i32(p + at);
    if (len < 1 || static_cast<size_t>(len) != size - at - 4) {
        why = "datagram size " + std::to_string(len) + " does not match the message";
        return false;
    }
    if (r.version != 1) {
        why = "daemon-routing version " + std::to_string(r.version);
        return false;
    }
    if (r.port < 1 || r.port > 65535) {
        why = "port " + std::to_string(r.port) + " out of range";
        return false;
    }
    r.datagram.assign(p + at + 4, p + size);
    return true;
}

std::string describe_request(const Request& r) {
    std::ostringstream o;
    auto i32 = [&](size_t at) { return r.data.size() >= at + 4 ? get_i32(&r.data[at]) : 0; };
    auto i16 = [&](size_t at) {
        return r.data.size() >= at + 2 ? static_cast<int16_t>(qv::get_ne16(&r.data[at])) : 0;
    };
    switch (r.kind) {
        case NODE_MAY_BE_DOWN:
        case NODE_IS_DOWN:
        case GET_ROUTE:
            o << "node=" << r.len;
            break;
        case ADAPTER_MAY_BE_DOWN:
        case ADAPTER_IS_DOWN:
            o << "adapter=" << r.len;
            break;
        case ENABLE_ADAPTER:
        case DISABLE_ADAPTER:
        case IFCONFIG_DOWN:
        case IFCONFIG_UP:
        case UNCONFIGURE_ADAPTER:
            o << "network=" << i16(0);
            break;
        case CONFIGURE_ADAPTER:
        case SWAP_ADAPTERS:
            o << "network=" << i16(0);
            if (r.data.size() >= 8) {
                uint32_t a;
                std::memcpy(&a, &r.data[4], 4);
                o << " address=" << addr_text(a);
            }
            break;
        case ADAPTER_GRACE_REQ:
            o << "network=" << i16(0) << " seconds=" << i32(4);
            break;
        case SIMULATE_DEATH:
        case CLIENT_HEARTBEAT:
            o << "value=" << i32(0);
            break;
        case UNSUBSCRIBE:
            o << "name=" << text_of(r.data);
            break;
        case SUBSCRIBE: {
            Subscription s;
            std::string why;
            if (!decode_subscription(r.data, s, why)) {
                o << "bad: " << why;
                break;
            }
            o << "type=" << s.type << " events=" << s.events << " name=" << s.name
              << " count=" << s.count << " members=";
            const char* sep = "";
            for (uint32_t m : s.members) {
                o << sep << m;
                sep = ",";
            }
            break;
        }
        case DAEMON_ROUTING: {
            DaemonRoute d;
            std::string why;
            if (!decode_daemon_route(r.data, kMaxNodes, d, why)) {
                o << "bad: " << why;
                break;
            }
            o << "port=" << d.port << " ttl=" << d.ttl << " version=" << d.version << " nodes=";
            const char* sep = "";
            for (int32_t n : d.nodes) {
                o << sep << n;
                sep = ",";
            }
            o << " size=" << d.datagram.size();
            break;
        }
        default:
            o << "-";
    }
    return o.str();
}

}  // namespace hbsim
