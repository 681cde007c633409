// What the lab runs of the hub's peer work share: the management domain's
// table of the lab's nodes, and the hub started as control point on node 1
// under a controller of that node's own.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "nodetabs/di_table.h"
#include "qvlab/lab.h"
#include "sandbox_support.h"

namespace peerlab {

constexpr const char* kHubId = "0x0000000000001001";
constexpr int kHubToken = 0x20000001;  // the hub as the peers name it

// The managed-node table of nodes 1..n (node k: id 0xk00k, "nodek",
// 10.61.0.k), written by the library (no hub runs beside the test program:
// it puts the file in place itself).
inline void write_mn_table(int n) {
    fs::create_directories("/var/qv/cfg");
    di_table_handle_t h = nullptr;
    ASSERT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
    for (int k = 1; k <= n; ++k) {
        const std::string name = "node" + std::to_string(k);
        const std::string addr = qvlab::Lab::address(0, k);
        const std::string tok = "tok" + std::to_string(k);
        const char* names[] = {name.c_str()};
        const char* addrs[] = {addr.c_str()};
        ASSERT_EQ(0, di_mn_table_entry_1(h, 0x1001u * static_cast<uint32_t>(k), tok.c_str(), names,
                                         1, addrs, 1));
    }
    ASSERT_EQ(0, di_refresh_table_1(h));
    di_free_table_1(h);
}

// A file of node k's own tree.
inline void put(qvlab::Lab& lab, int k, const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(lab.path(k, p)).parent_path());
    std::ofstream(lab.path(k, p), std::ios::binary) << text;
}

// Test.B served on node k by rmstub as FakeRM from `table`, started by
// the hub when a command needs it; `acl` the node's ACL file.
inline void serve_test_b(qvlab::Lab& lab, int k, const std::string& table, const std::string& acl) {
    put(lab, k, "/var/qv/cfg/qvrmc.acls", acl);
    put(lab, k, "/var/qv/rmstub/table", table);
    put(lab, k, kRmDefs + "/FakeRM.mdef",
        "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
        "\tStartCommand=\"" +
            bin("rmstub") +
            " FakeRM 1 --table /var/qv/rmstub/table --calls /var/qv/rmstub/calls --ready "
            "/var/qv/rmstub/ready --until /var/qv/rmstub/until\"\n");
}

// The test mechanism for client sessions on node 1: the environment a
// client there runs with.
inline std::string use_testmech(qvlab::Lab& lab) {
    put(lab, 1, "/var/qv/cfg/qvsec.cfg",
        "10 test 99 " + std::string(QV_LIB_DIR) + "/testmech.so I\n");
    put(lab, 1, "/var/qv/testmech.key", "peer lab key");
    chmod(lab.path(1, "/var/qv/testmech.key").c_str(), 0600);
    put(lab, 1, "/var/qv/testmech.script", "key /var/qv/testmech.key\n");
    return "QV_TESTMECH_SCRIPT=/var/qv/testmech.script";
}

inline std::string hub_trace(qvlab::Lab& lab) {
    return lab.run(1, {bin("ringdump"), "/var/qv/IW/log/mc/trace"}).out;
}

// The hub on node 1 in DD mode with the table and the fixture database,
// started with `env` and `options`, up once reliable messaging has node
// `last` of the table.
inline void start_hub(qvlab::Lab& lab, int last, const std::string& env,
                      const std::string& options) {
    put(lab, 1, "/var/qv/cfg/qv_node_id", std::string(kHubId) + "\n");
    put(lab, 1, "/var/qv/cfg/qvrmc.isdd", "");
    put(lab, 1, "/var/qv/cfg/qvrmc.mntbl", slurp("/var/qv/cfg/qvrmc.mntbl"));
    put(lab, 1, "/var/qv/IW/cfg/mc.cdb", slurp(kFixtureCdb));
    // The controller as a daemon of the node (the hub checks its parent).
    ASSERT_EQ(0, lab.run(1, {"setsid", "-f", bin("subsysmaster")}).status);
    ASSERT_TRUE(qvtest::eventually(
        [&] {
            return lab.run(1, {bin("subsysls"), "-a"}).status == 0;
        },
        std::chrono::seconds(60)));
    auto r =
        lab.run(1, {bin("subsysadd"), "-s", "qvrmc", "-u", "0", "-o", "/var/qv/qvrmc.out", "-e",
                    "/var/qv/qvrmc.out", "-i", "/dev/null", "-p", bin("monitord"), "-K"});
    // The subsystem definitions are the sandbox's, shared with the nodes:
    // the suite's own may be on file already.
    ASSERT_TRUE(r.status == 0 || (r.out + r.err).find("already on file") != std::string::npos)
        << r.out << r.err;
    std::vector<std::string> start = {bin("subsysstart"), "-s", "qvrmc"};
    if (!env.empty()) start.insert(start.end(), {"-e", env});
    start.insert(start.end(), {"-a", options});
    r = lab.run(1, start);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const std::string added = "pci: node 0x1000000" + std::to_string(last) + " added";
    ASSERT_TRUE(qvtest::eventually([&] { return hub_trace(lab).find(added) != std::string::npos; },
                                   std::chrono::seconds(60)))
        << hub_trace(lab) << slurp(lab.path(1, "/var/qv/qvrmc.out"))
        << slurp(lab.path(1, "/var/qv/IW/log/mc/default")) << slurp("/var/adm/syslog.log");
}

}  // namespace peerlab
