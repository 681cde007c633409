#include "desc.h"

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

namespace hbsim {

std::string addr_text(uint32_t addr) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

bool parse_addr(const std::string& text, uint32_t& addr) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    addr = a.s_addr;
    return true;
}

const Adapter* Description::adapter_by_addr(uint32_t addr) const {
    for (const auto& [n, a] : adapters)
        if (a.addr == addr) return &a;
    return nullptr;
}

std::vector<const Adapter*> Description::adapters_of(int node) const {
    std::vector<const Adapter*> out;
    for (const auto& [n, a] : adapters)
        if (a.node == node) out.push_back(&a);
    return out;
}

int Description::node_by_name(const std::string& name) const {
    for (const auto& [n, s] : nodes)
        if (s == name) return n;
    return -1;
}

namespace {

bool to_int(const std::string& s, long lo, long hi, long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtol(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && v >= lo && v <= hi;
}

}  // namespace

bool parse_description(const std::string& text, Description& out, std::string& why) {
    Description d;
    std::istringstream in(text);
    std::string line;
    int no = 0;
    struct PendingAdapter {
        int line;
        long node, net;
        uint32_t addr;
        std::string type;
    };
    std::vector<PendingAdapter> pending;
    std::vector<std::pair<int, std::pair<long, Route>>> routes;
    auto fail = [&](const std::string& msg) {
        why = "line " + std::to_string(no) + ": " + msg;
        return false;
    };
    while (std::getline(in, line)) {
        ++no;
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream ls(line);
        std::vector<std::string> w;
        for (std::string t; ls >> t;) w.push_back(t);
        if (w.empty()) continue;
        const std::string& k = w[0];
        long v = 0, v2 = 0;
        if (k == "max_nodes" && w.size() == 2) {
            if (!to_int(w[1], 1, kMaxNodes, v)) return fail("max_nodes must be 1 to 2049");
            d.max_nodes = static_cast<int>(v);
        } else if (k == "adapters_per_node" && w.size() == 2) {
            if (!to_int(w[1], 1, kMaxNetworks, v)) return fail("adapters_per_node must be 1 to 48");
            d.adapters_per_node = static_cast<int>(v);
        } else if (k == "port" && w.size() == 2) {
            if (!to_int(w[1], 1, 65535, v)) return fail("bad port");
            d.port = static_cast<uint16_t>(v);
        } else if (k == "gsport" && w.size() == 2) {
            // The group-services simulator's port; the file serves both.
            if (!to_int(w[1], 1, 65535, v)) return fail("bad gsport");
        } else if (k == "interval" && w.size() == 2) {
            char* end = nullptr;
            d.interval = std::strtod(w[1].c_str(), &end);
            if (*end != '\0' || !(d.interval > 0) || d.interval > 3600) return fail("bad interval");
        } else if (k == "sensitivity" && w.size() == 2) {
            if (!to_int(w[1], 1, 1000, v)) return fail("sensitivity must be 1 to 1000");
            d.sensitivity = static_cast<int>(v);
        } else if (k == "heartbeat" && w.size() == 2) {
            if (w[1] != "on" && w[1] != "off") return fail("heartbeat on or off");
            d.heartbeat = w[1] == "on";
        } else if (k == "domain" && w.size() == 2) {
            if (w[1].find('/') != std::string::npos) return fail("a domain name holds no '/'");
            d.domain = w[1];
        } else if (k == "network" && w.size() == 4) {
            if (!to_int(w[1], 0, kMaxNetworks - 1, v)) return fail("bad network number");
            if (w[2].size() > kNetNameMax || w[3].size() > kNetTypeMax)
                return fail("network name or type too long");
            if (d.networks.count(static_cast<int>(v))) return fail("network given twice");
            d.networks[static_cast<int>(v)] = Network{w[2], w[3]};
        } else if (k == "node" && w.size() == 3) {
            if (!to_int(w[1], 0, kMaxNodes - 1, v)) return fail("bad node number");
            if (d.nodes.count(static_cast<int>(v))) return fail("node given twice");
            d.nodes[static_cast<int>(v)] = w[2];
        } else if (k == "adapter" && w.size() == 5) {
            uint32_t a = 0;
            if (!to_int(w[1], 0, kMaxNodes - 1, v) || !to_int(w[2], 0, kMaxNetworks - 1, v2))
                return fail("bad node or network number");
            if (!parse_addr(w[3], a)) return fail("bad address " + w[3]);
            if (w[4].size() > kTypeMax) return fail("adapter type longer than 7 characters");
            pending.push_back({no, v, v2, a, w[4]});
        } else if (k == "route" && w.size() >= 3) {
            if (!to_int(w[1], 0, kMaxNodes - 1, v)) return fail("bad node number");
            Route r;
            size_t first = 3;
            if (w[2] == "hops") {
                r.kind = Route::Hops;
            } else if (w[2] == "daemon") {
                r.kind = Route::Daemon;
            } else if (w[2] == "stale" && w.size() == 3) {
                r.kind = Route::Stale;
            } else if (w[2] == "none" && w.size() == 3) {
                r.kind = Route::None;
            } else {
                return fail("route: hops, daemon, stale or none");
            }
            for (size_t i = first; i < w.size(); ++i) {
                uint32_t a = 0;
                if (!parse_addr(w[i], a)) return fail("bad address " + w[i]);
                r.hops.push_back(a);
            }
            if (r.hops.size() > 11) return fail("a route has at most 11 hops");
            if (r.kind == Route::Hops && r.hops.empty()) return fail("route hops: no address");
            routes.push_back({no, {v, r}});
        } else if (k == "security" && (w.size() == 2 || w.size() == 3)) {
            if (w[1] != "on" && w[1] != "off") return fail("security on or off");
            d.security = w[1] == "on";
            if (w.size() == 3) {
                if (w[2] != "vorn" && w[2] != "cluster") return fail("form vorn or cluster");
                d.vorn = w[2] == "vorn";
            }
        } else if (k == "key" && w.size() == 3) {
            if (w[1] == "current") {
                d.keys.current = w[2];
            } else if (w[1] == "previous") {
                d.keys.previous = w[2];
            } else if (w[1] == "cache") {
                if (d.keys.cache.size() == 10) return fail("at most ten cached keys");
                d.keys.cache.push_back(w[2]);
            } else {
                return fail("key current, previous or cache");
            }
        } else {
            return fail("unknown or malformed entry \"" + k + "\"");
        }
    }
    no = 0;
    if (d.max_nodes == 0 || d.adapters_per_node == 0)
        return fail("max_nodes and adapters_per_node are required");
    if (static_cast<long>(d.max_nodes) * d.adapters_per_node > kMaxAdapters)
        return fail("max_nodes x adapters_per_node exceeds 98352");
    for (const auto& [n, s] : d.nodes)
        if (n >= d.max_nodes) return fail("node " + std::to_string(n) + " beyond max_nodes");
    for (const auto& [n, net] : d.networks)
        if (n >= d.adapters_per_node)
            return fail("network " + std::to_string(n) + " beyond adapters_per_node");
    for (const auto& p : pending) {
        no = p.line;
        if (!d.nodes.count(static_cast<int>(p.node))) return fail("adapter of an unknown node");
        if (!d.networks.count(static_cast<int>(p.net)))
            return fail("adapter on an unknown network");
        Adapter a;
        a.node = static_cast<int>(p.node);
        a.network = static_cast<int>(p.net);
        a.addr = p.addr;
        a.type = p.type;
        a.number = static_cast<uint32_t>(a.node * d.adapters_per_node + a.network);
        if (d.adapters.count(a.number)) return fail("a node has one adapter per network");
        d.adapters[a.number] = a;
    }
    for (auto& [line_no, r] : routes) {
        no = line_no;
        if (!d.nodes.count(static_cast<int>(r.first))) return fail("route to an unknown node");
        d.routes[static_cast<int>(r.first)] = r.second;
    }
    out = std::move(d);
    return true;
}

bool load_description(const std::string& path, Description& d, std::string& why) {
    std::ifstream in(path);
    if (!in) {
        why = "cannot read " + path;
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (!parse_description(s.str(), d, why)) {
        why = path + ": " + why;
        return false;
    }
    return true;
}

}  // namespace hbsim
