// What the lab runs of the hub's peer work share: the management domain's
// table of the lab's nodes, and the hub started as control point on node 1
// under a controller of that node's own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nodetabs/di_table.h"
#include "qvlab/lab.h"
#include "qvlab/services.h"
#include "sandbox_support.h"

namespace peerlab {

// Bytes as the peer stand-in's control lines carry them.
inline std::string hex(const std::vector<uint8_t>& b) {
    std::string h;
    char x[3];
    for (uint8_t c : b) {
        std::snprintf(x, sizeof x, "%02x", c);
        h += x;
    }
    return h;
}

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
    ASSERT_EQ(0, di_free_table_1(h));
}

// Node k's id (0xk00k) as the tables and "qv_node_id" give it.
inline uint64_t node_id(int k) { return 0x1001u * static_cast<uint64_t>(k); }
inline std::string node_id_text(int k) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%016llx", static_cast<unsigned long long>(node_id(k)));
    return t;
}

// The control-point table of managed node k (node 1 its control point, the
// name "nodek" the control point knows it by), written by the library to
// the sandbox's own file and returned; the file is removed again, so that
// no later table merges with it.  Made before any hub runs: the library
// asks the hub of the controller that answers (the nodes' controllers
// share the sandbox's socket) to take the file.
inline std::string make_mcp_table(int k) {
    constexpr const char* kPath = "/var/qv/cfg/qvrmc.mcptbl";
    fs::create_directories("/var/qv/cfg");
    fs::remove(kPath);
    di_table_handle_t h = nullptr;
    EXPECT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
    const std::string name = "node" + std::to_string(k);
    const std::string addr = qvlab::Lab::address(0, 1);
    const char* addrs[] = {addr.c_str()};
    EXPECT_EQ(0, di_mcp_table_entry_1(h, node_id(1), "tok1", name.c_str(), addrs, 1));
    EXPECT_EQ(0, di_refresh_table_1(h));
    EXPECT_EQ(0, di_free_table_1(h));
    const std::string text = slurp(kPath);
    fs::remove(kPath);
    return text;
}

// The managed-node table of nodes 1..n and the control-point tables of
// nodes 2..n, before the lab's hubs start.
inline std::map<int, std::string>& mcp_tables() {
    static std::map<int, std::string> tables;
    return tables;
}
inline void write_tables(int n) {
    write_mn_table(n);
    mcp_tables().clear();
    for (int k = 2; k <= n; ++k) mcp_tables()[k] = make_mcp_table(k);
}

using qvlab::put;

// Test.B served on node k by rmstub as FakeRM from `table`, started by
// the hub when a command needs it (four threads: a method the table makes
// sleep holds only one); `acl` the node's ACL file.
inline void serve_test_b(qvlab::Lab& lab, int k, const std::string& table, const std::string& acl) {
    put(lab, k, "/var/qv/cfg/qvrmc.acls", acl);
    put(lab, k, "/var/qv/rmstub/table", table);
    put(lab, k, kRmDefs + "/FakeRM.mdef",
        "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
        "\tStartCommand=\"" +
            bin("rmstub") +
            " FakeRM 1 --table /var/qv/rmstub/table --calls /var/qv/rmstub/calls --ready "
            "/var/qv/rmstub/ready --until /var/qv/rmstub/until --threads 4\"\n");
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

// A program's output lines in order, so that nodes answering in any order
// compare.
inline std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    std::sort(v.begin(), v.end());
    return v;
}

inline std::string hub_trace(qvlab::Lab& lab, int k = 1) {
    return lab.run(k, {bin("ringdump"), "/var/qv/IW/log/mc/trace"}).out;
}

// The class database of the test classes with Test.B fixed on its nodes:
// NodeIDs after its two attributes (id 2), so that NodeNameList names them;
// and the globalized Test.C with a state attribute Load (rmstub's d0) whose
// monitoring a node's manager may say moved.  Made once per program; its
// path.
inline std::string node_class_database() {
    static const std::string path = [] {
        std::string desc = slurp(kTestDir + "/classes/FakeRM.desc");
        const std::string after = "  rpattr Limit int32 props=0x20\n";
        const size_t at = desc.find(after);
        EXPECT_NE(std::string::npos, at);
        if (at != std::string::npos)
            desc.insert(at + after.size(), "  rpattr NodeIDs uint64_array props=0x20\n");
        fs::create_directories("/var/qv/labdesc");
        std::ofstream("/var/qv/labdesc/FakeRM.desc") << desc;
        std::ofstream("/var/qv/labdesc/Globalized.desc")
            << slurp(kTestDir + "/classes/Globalized.desc") << "  rdattr Load int32 state\n";
        fs::remove_all("/var/qv/labcdefs");
        fs::create_directories("/var/qv/labcdefs");
        for (const std::string& d :
             {std::string("/var/qv/labdesc/FakeRM.desc"), kTestDir + "/classes/samplerm.desc",
              std::string("/var/qv/labdesc/Globalized.desc")}) {
            auto r = qvtest::run({bin("cdbfixture"), "--cdef", d, "/var/qv/labcdefs"});
            EXPECT_EQ(0, r.status) << r.err;
        }
        auto r = qvtest::run({bin("classdbgen"), kTestDir + "/classes/class_ids"},
                             {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/labcdefs",
                              "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/fixture",
                              "VIZ_CLASSDBGEN_OUTPUT_FILENAME=lab_mc.cdb"});
        EXPECT_EQ(0, r.status) << r.err;
        return std::string("/var/qv/fixture/lab_mc.cdb");
    }();
    return path;
}

// The hub on node k with everything it needs there: its node id, the
// database `cdb`, its controller, and its domain: node 1 the control point
// (DD mode, the managed-node table written by write_mn_table), any other a
// managed node with its control-point table.  Started with `env` and
// `options`, up once reliable messaging has its last node: node `last` of
// the table on node 1, the control point elsewhere.
inline void start_hub(qvlab::Lab& lab, int k, int last, const std::string& env,
                      const std::string& options, const std::string& cdb) {
    put(lab, k, "/var/qv/cfg/qv_node_id", node_id_text(k) + "\n");
    if (k == 1) {
        put(lab, 1, "/var/qv/cfg/qvrmc.isdd", "");
        put(lab, 1, "/var/qv/cfg/qvrmc.mntbl", slurp("/var/qv/cfg/qvrmc.mntbl"));
    } else {
        ASSERT_EQ(1u, mcp_tables().count(k)) << "write_tables first";
        put(lab, k, "/var/qv/cfg/qvrmc.mcptbl", mcp_tables()[k]);
    }
    put(lab, k, "/var/qv/IW/cfg/mc.cdb", slurp(cdb));
    // The controller as a daemon of the node (the hub checks its parent).
    ASSERT_TRUE(qvlab::start_controller(lab, k));
    // The subsystem definitions are the sandbox's, shared with the nodes:
    // the suite's own may be on file already.
    ASSERT_TRUE(qvlab::add_subsystem(
        lab, k,
        {"-s", "qvrmc", "-u", "0", "-o", "/var/qv/qvrmc.out", "-e", "/var/qv/qvrmc.out", "-i",
         "/dev/null", "-p", bin("monitord"), "-K"}));
    std::vector<std::string> start = {bin("subsysstart"), "-s", "qvrmc"};
    if (!env.empty()) start.insert(start.end(), {"-e", env});
    start.insert(start.end(), {"-a", options});
    auto r = lab.run(k, start);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    // Node ids are 0x10000000 plus the node's number, in hex: past nine
    // nodes the decimal number would name another id.
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", 0x10000000u + unsigned(last));
    const std::string added = k == 1 ? "pci: node " + std::string(id) + " added"
                                     : std::string("pci: node 0x20000001 added");
    ASSERT_TRUE(
        qvtest::eventually([&] { return hub_trace(lab, k).find(added) != std::string::npos; },
                           std::chrono::seconds(60)))
        << hub_trace(lab, k) << slurp(lab.path(k, "/var/qv/qvrmc.out"))
        << slurp(lab.path(k, "/var/qv/IW/log/mc/default")) << slurp("/var/adm/syslog.log");
}

// Node k's hub killed by its process id, as the controller lists it.
inline void kill_hub(qvlab::Lab& lab, int k) {
    const auto r = lab.run(k, {bin("subsysls"), "-s", "qvrmc"});
    std::istringstream in(r.out);
    std::string pid;
    for (std::string line; std::getline(in, line);) {
        if (line.find("qvrmc") == std::string::npos) continue;
        std::istringstream w(line);
        for (std::string word; w >> word;)
            if (std::all_of(word.begin(), word.end(), ::isdigit)) pid = word;
    }
    ASSERT_FALSE(pid.empty()) << r.out;
    ASSERT_EQ(0, lab.run(k, {"kill", "-KILL", pid}).status);
}

// The hub on node 1 in DD mode with the table and the fixture database.
inline void start_hub(qvlab::Lab& lab, int last, const std::string& env,
                      const std::string& options) {
    start_hub(lab, 1, last, env, options, kFixtureCdb);
}

// Node k of a peer domain before its controller starts: the heartbeat
// description, its node id and the class database `cdb`, then the
// heartbeat and group-services simulators, up once both said ready (their
// output in `out`).
inline void start_peer_node(qvlab::Lab& lab, int k, const std::string& description,
                            const std::string& cdb, const std::string& out) {
    put(lab, k, "/var/ha/lab.desc", description);
    put(lab, k, "/var/qv/cfg/qv_node_id", node_id_text(k) + "\n");
    put(lab, k, "/var/qv/IW/cfg/mc.cdb", slurp(cdb));
    lab.spawn(
        k, {bin("hbsimd"), "-m", "/var/ha/lab.desc", "-s", "/var/qv/IW/soc/qvhats/server_socket"},
        out);
    lab.spawn(k, {bin("gssimd"), "-m", "/var/ha/lab.desc"}, out);
    ASSERT_TRUE(qvtest::eventually([&] {
        const std::string l = slurp(out);
        return l.find("hbsimd ready") != std::string::npos &&
               l.find("gssimd ready") != std::string::npos;
    })) << slurp(out);
}

// vizpeer on node k as node `id`, reading its commands from a FIFO of the
// node, its output in `log` (on the sandbox's side).
struct VizPeer {
    int fd = -1;
    std::string log;
    bool start(qvlab::Lab& lab, int k, const std::string& id, const std::string& log_path) {
        log = log_path;
        const std::string fifo = lab.path(k, "/tmp/peer.in");
        if (mkfifo(fifo.c_str(), 0600) != 0) return false;
        fd = open(fifo.c_str(), O_RDWR);
        if (fd < 0) return false;
        unlink(log.c_str());
        lab.spawn(k, {"sh", "-c", "exec " + bin("vizpeer") + " -D " + id + " < /tmp/peer.in"}, log);
        return true;
    }
    void say(const std::string& c) const {
        const std::string l = c + "\n";
        EXPECT_EQ(static_cast<ssize_t>(l.size()), write(fd, l.data(), l.size()));
    }
    std::string out() const { return slurp(log); }
    ~VizPeer() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace peerlab
