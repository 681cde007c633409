// The lab of domain creation: lab nodes as the peer-domain lab installs
// them, each with its "qvcas" (hostauthd, keys of its own), its hub,
// peerdomd and the stand-in server of "Zyb.HostPublic"; nodes
// trust each other's keys under their names and both addresses as the
// key commands that prepare a node would leave them.  pdclient on a node
// speaks to its "Zyb.PeerDomain".
#pragma once

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hostpublic_lab.h"

namespace deflab {

using pdlab::bin;
using pdlab::has;
using pdlab::slurp;

inline const std::string kThl = "/var/qv/cfg/qv_has.thl";
inline const std::string kSecNode = "/var/qv/cfg/qvsec.nodeinfo";
inline const std::string kClusters = "/var/qv/cfg/clusters";
inline const std::string kAcls = "/var/qv/cfg/qvrmc.acls";

// Sandbox-wide, after install_telk: "qvcas" and its configuration where the
// product installs them (its exclusive-run lock is keyed on that path) and
// "Zyb.HostPublic".
inline void install_define_lab() {
    pdlab::fs::copy_file(bin("hostauthd"), pdlab::kTelk + "/bin/hostauthd",
                         pdlab::fs::copy_options::overwrite_existing);
    pdlab::fs::copy_file(pdlab::kSource + "/security/CAS/hostauthd/hostauthd.cfg",
                         pdlab::kTelk + "/cfg/hostauthd.cfg",
                         pdlab::fs::copy_options::overwrite_existing);
    pdlab::install_hostpublic();
}

// Node k's public host key in hex.
inline std::string pubkey(qvlab::Lab& lab, int k) { return pdlab::node_public_key(lab, k); }

// The names a node is known by: its name and its two addresses.
inline std::vector<std::string> names_of(int k) {
    return {"node" + std::to_string(k), qvlab::Lab::address(0, k), qvlab::Lab::address(1, k)};
}

// Every node's key in the trusted host list of every node, except the keys
// of the nodes in `unprepared`, which only they themselves know.
inline bool prepare_trust(qvlab::Lab& lab, int n, const std::set<int>& unprepared,
                          std::string* why) {
    std::map<int, std::string> keys;
    for (int k = 1; k <= n; ++k) {
        keys[k] = pubkey(lab, k);
        if (keys[k].empty()) {
            *why = "no key on node" + std::to_string(k);
            return false;
        }
    }
    // One run per node stores all the records that node holds.
    for (int j = 1; j <= n; ++j) {
        std::vector<std::string> argv = {bin("hba_client"), "trust"};
        for (int k = 1; k <= n; ++k) {
            if (unprepared.count(k) != 0 && j != k) continue;
            for (const std::string& name : names_of(k)) argv.insert(argv.end(), {name, keys[k]});
        }
        const auto r = lab.run(j, argv);
        if (r.status != 0) {
            *why = "trust on node" + std::to_string(j) + ": " + r.out + r.err;
            return false;
        }
    }
    return true;
}

// Sessions authenticated by the host's address map to root as those
// named by the host's name do (the identity of a session with IP
// authentication is "root@<address>").
inline void map_addresses(qvlab::Lab& lab, int n) {
    std::string lines;
    for (int j = 1; j <= n; ++j)
        for (int net = 0; net < 2; ++net)
            lines += "unix: root@" + qvlab::Lab::address(net, j) + " = root\n";
    for (int k = 1; k <= n; ++k)
        std::ofstream(lab.path(k, "/var/qv/cfg/qvsec_map.global"), std::ios::app) << lines;
}

// pdclient on node k.
inline qvtest::RunResult pdclient(qvlab::Lab& lab, int k, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {bin("pdclient")};
    argv.insert(argv.end(), args.begin(), args.end());
    qvtest::RunOptions o;
    o.deadline = std::chrono::seconds(300);
    return lab.run(k, argv, o);
}

// What a node holds of domains: the entries of /var/qv, the clusters file,
// the trusted host list and the security node file.
struct NodeState {
    std::set<std::string> entries;
    std::string clusters;
    std::string thl;
    std::string secNode;
    bool operator==(const NodeState& o) const {
        return entries == o.entries && clusters == o.clusters && thl == o.thl &&
               secNode == o.secNode;
    }
};

// The host names of the trusted host list's records (big-endian record
// length at 0, name length at 24, the name at 28).
inline std::string thl_names(const std::string& thl) {
    const auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | uint8_t(thl[at + i]);
        return v;
    };
    std::string names;
    for (size_t at = 0; at + 28 <= thl.size();) {
        const uint32_t length = be32(at), nameLength = be32(at + 24);
        if (length < 28 || at + length > thl.size() || 28 + nameLength > length) break;
        names += " " + std::string(thl.c_str() + at + 28);
        at += length;
    }
    return names;
}

// The host names of the list's records that take part in lookups (a
// written length at 4 and not inactive, 1, at 12), in file order.
inline std::vector<std::string> active_thl_names(const std::string& thl) {
    const auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | uint8_t(thl[at + i]);
        return v;
    };
    std::vector<std::string> names;
    for (size_t at = 0; at + 28 <= thl.size();) {
        const uint32_t slot = be32(at), written = be32(at + 4), active = be32(at + 12),
                       nameLength = be32(at + 24);
        if (slot < 28 || at + slot > thl.size() || 28 + nameLength > slot) break;
        if (written != 0 && active != 1) names.emplace_back(thl.c_str() + at + 28);
        at += slot;
    }
    return names;
}

inline std::string describe(const NodeState& s) {
    std::string t = "entries:";
    for (const std::string& e : s.entries) t += " " + e;
    return t + "\nclusters:\n" + s.clusters + "thl:" + thl_names(s.thl) + "\nnodeinfo:\n" +
           s.secNode;
}

inline NodeState state_of(qvlab::Lab& lab, int k) {
    NodeState s;
    // The stand-in commands' journal is no trace of a domain.
    for (const auto& e : pdlab::fs::directory_iterator(lab.path(k, "/var/qv")))
        if (e.path().filename() != "telkcmds.journal")
            s.entries.insert(e.path().filename().string());
    s.clusters = slurp(lab.path(k, kClusters));
    s.thl = slurp(lab.path(k, kThl));
    s.secNode = slurp(lab.path(k, kSecNode));
    return s;
}

// The id of domain `name` in node k's clusters file ("" when none).
inline std::string domain_id(qvlab::Lab& lab, int k, const std::string& name) {
    std::istringstream in(slurp(lab.path(k, kClusters)));
    std::string id, n;
    while (in >> id >> n)
        if (n == name) return id;
    return "";
}

}  // namespace deflab
