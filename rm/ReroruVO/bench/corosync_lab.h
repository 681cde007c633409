// What the benchmarks need to run Corosync beside the domain on the same
// lab nodes: the configuration of nodes 1..n on network 0, with its log
// and state in a directory of the node's own.
#pragma once

#include <string>

#include "qvlab/lab.h"

namespace benchcs {

inline std::string corosyncConf(const std::string& cluster, const std::string& dir, int n) {
    std::string c = "totem {\n  version: 2\n  cluster_name: " + cluster +
                    "\n  transport: knet\n  crypto_cipher: none\n  crypto_hash: none\n}\n"
                    "nodelist {\n";
    for (int k = 1; k <= n; ++k)
        c += "  node {\n    ring0_addr: " + qvlab::Lab::address(0, k) +
             "\n    nodeid: " + std::to_string(k) + "\n    name: node" + std::to_string(k) +
             "\n  }\n";
    return c + "}\nquorum {\n  provider: corosync_votequorum\n}\nlogging {\n  to_stderr: no\n" +
           "  to_syslog: no\n  to_logfile: yes\n  logfile: " + dir +
           "/corosync.log\n}\nsystem {\n  state_dir: " + dir +
           "/state\n  move_to_root_cgroup: no\n  sched_rr: no\n}\n";
}

}  // namespace benchcs
