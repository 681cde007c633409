// The cluster description that hbsimd serves (README.md, "Description
// file"): nodes, adapters, networks, heartbeat tuning, routes that differ
// from the direct one, and the security state with its key files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hbsim {

// Limits of the client's tables: node numbers below 2049, adapter numbers
// below 98352, network numbers below 48, adapter types of 7 characters.
inline constexpr int kMaxNodes = 2049;
inline constexpr int kMaxAdapters = 98352;
inline constexpr int kMaxNetworks = 48;
inline constexpr size_t kTypeMax = 7;
inline constexpr size_t kNetNameMax = 47;
inline constexpr size_t kNetTypeMax = 15;

struct Adapter {
    int node = 0;
    int network = 0;    // also the slot: adapter number = node x per_node + network
    uint32_t addr = 0;  // IPv4, network byte order (as in struct in_addr)
    std::string type;
    uint32_t number = 0;
};

struct Network {
    std::string name;
    std::string type;
};

// A route that differs from the direct one.
struct Route {
    enum Kind { Direct, Hops, Daemon, Stale, None } kind = Direct;
    std::vector<uint32_t> hops;  // network byte order, the node's address last
};

struct Keys {
    std::string current, previous;
    std::vector<std::string> cache;  // at most ten
};

struct Description {
    int max_nodes = 0;
    int adapters_per_node = 0;
    uint16_t port = 0;                     // heartbeat UDP port; 0: the service "qvhats"
    double interval = 1.0;                 // seconds between heartbeats (time-scaled)
    int sensitivity = 4;                   // missed intervals that make an adapter dead
    bool heartbeat = true;                 // off: no heartbeats, every adapter counts as alive
    std::string domain;                    // socket path suffix, empty for none
    std::map<int, std::string> nodes;      // number -> name
    std::map<int, Network> networks;       // number -> network
    std::map<uint32_t, Adapter> adapters;  // adapter number -> adapter
    std::map<int, Route> routes;           // node -> route
    bool security = false;
    bool vorn = false;  // the VORN-compatible trailer form
    Keys keys;

    const Adapter* adapter_by_addr(uint32_t addr) const;
    std::vector<const Adapter*> adapters_of(int node) const;
    int node_by_name(const std::string& name) const;  // -1 when unknown
};

// Reads a description; false with `why` ("line N: ...") when it is not sound.
bool load_description(const std::string& path, Description& d, std::string& why);
bool parse_description(const std::string& text, Description& d, std::string& why);

std::string addr_text(uint32_t addr);
bool parse_addr(const std::string& text, uint32_t& addr);

}  // namespace hbsim
