// The two-node lab of the management server's session work: node 1 the
// management server (its hub the domain's control point, nodekeeperd and
// logkeepd started by it from their definition files), node 2 a managed
// node (its hub with nodestub serving Zyb.ManagementServer).  Each node has
// its own controller and a real hub with the class database classdbgen
// assembles from the managers' descriptions.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peer_lab_support.h"
#include "rm_node.h"
#include "vivid/vivid_messages.h"

namespace vividlab {

using peerlab::put;

// The class database both hubs read.
const std::string kCdb = "/var/qv/product/vividlab_mc.cdb";
const std::string kStubDir = std::string(QV_SOURCE_DIR) + "/dms/vivid/test/nodestub";
// Of the nodes' own trees.
const std::string kStubScript = "/var/qv/nodestub/syncdata";
const std::string kStubCalls = "/var/qv/nodestub/calls";
const std::string kNls = "/var/qv/nls";
const std::string kSecConfig = "/var/qv/cfg/qvsec.cfg";
// The hubs take remote clients: the management server's sessions to a node.
const std::string kHubOptions = "-r -d pci=1";
// How long the lab waits for what is bound to happen: a node that joins
// or leaves the domain is seen after several heartbeats, and each comes
// later on a loaded machine (under a sanitizer, minutes).
inline constexpr std::chrono::seconds kPatience{300};
// What every program of the lab runs with.
const std::string kSecEnv =
    "QV_SEC_CONFIG=" + kSecConfig + " QV_TESTMECH_SCRIPT=/var/qv/testmech.script";

// The database of nodekeeperd's, logkeepd's and nodestub's classes with the
// product's class ids and nodestub's; made once per program.
inline void assemble() {
    const std::string defs = "/var/qv/product/vividlab";
    fs::remove_all(defs);
    fs::create_directories(defs);
    for (const std::string& d :
         {std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/Zyb.VIVID.desc",
          std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/Zyb.AuditRM.desc",
          kStubDir + "/nodestub.desc"}) {
        auto r = qvtest::run({bin("cdbfixture"), "--cdef", d, defs});
        ASSERT_EQ(0, r.status) << d << r.err;
    }
    const std::string ids = "/var/qv/product/vividlab_class_ids";
    std::ofstream(ids) << slurp(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/qv_class_ids") << "\n"
                       << slurp(kStubDir + "/class_ids");
    auto r =
        qvtest::run({bin("classdbgen"), ids}, {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + defs,
                                               "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/product",
                                               "VIZ_CLASSDBGEN_OUTPUT_FILENAME=vividlab_mc.cdb"});
    ASSERT_EQ(0, r.status) << r.err;
}

class Nodes {
  public:
    // `scale`: QV_TIME_SCALE of the managers.
    explicit Nodes(const std::string& scale = "0.25")
        : tables_((peerlab::write_tables(2), 2)), lab(2) {
        if (!lab.ok()) return;
        fs::remove_all(kRmDefs);
        fs::create_directories(kRmDefs);
        for (const char* m : {"Zyb.VIVID", "Zyb.AuditRM"})
            fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/" + m + ".mdef",
                          kRmDefs + "/" + m + ".mdef", fs::copy_options::overwrite_existing);
        fs::copy_file(kStubDir + "/nodestub.mdef", kRmDefs + "/nodestub.mdef",
                      fs::copy_options::overwrite_existing);
        for (int k = 1; k <= 2; ++k) {
            for (const char* d :
                 {"/var/qv/IW/run/mc/Zyb.VIVID", "/var/qv/IW/log/mc/Zyb.VIVID",
                  "/var/qv/IW/run/mc/Zyb.AuditRM", "/var/qv/IW/log/mc/Zyb.AuditRM",
                  "/var/qv/IW/run/mc/nodestub", "/var/qv/IW/log/mc/nodestub",
                  "/var/qv/IW/registry/local_tree", "/var/qv/lib", "/var/qv/nodestub"})
                fs::create_directories(lab.path(k, d));
            fs::copy_file(std::string(QV_LIB_DIR) + "/unix.mpm",
                          lab.path(k, "/var/qv/lib/unix.mpm"),
                          fs::copy_options::overwrite_existing);
            chmod(lab.path(k, "/var/qv/lib/unix.mpm").c_str(), 0755);
            // The test mechanism with one key on both nodes: the management
            // server's sessions to a node go over TCP/IP.
            put(lab, k, kSecConfig,
                "10 test 99 " + std::string(QV_LIB_DIR) +
                    "/testmech.so I\n"
                    "20 unix 1 /var/qv/lib/unix.mpm I\n");
            put(lab, k, "/var/qv/testmech.key", "vivid lab key");
            chmod(lab.path(k, "/var/qv/testmech.key").c_str(), 0600);
            put(lab, k, "/var/qv/testmech.script", "key /var/qv/testmech.key\n");
            put(lab, k, "/var/qv/cfg/unix.map", "SERVICE:qvrmc:root\n");
            chmod(lab.path(k, "/var/qv/cfg/unix.map").c_str(), 0644);
            put(lab, k, "/var/qv/cfg/qvrmc.acls", "DEFAULT\n * * rw\n");
            // Heartbeats every 2 s, a node down after 3 missed.
            put(lab, k, "/var/qv/cfg/mc.tunehb", "FREQUENCY=2\nSENSITIVITY=3\n");
        }
        // node3 has a name and an address but no node: a node the server
        // cannot reach (the lab's stop takes the line out again).
        if (slurp("/etc/hosts").find("\tnode3\n") == std::string::npos)
            std::ofstream("/etc/hosts", std::ios::app) << qvlab::Lab::address(0, 3) << "\tnode3\n";
        // nodekeeperd's audit records name its catalogue.
        fs::create_directories(lab.path(1, kNls));
        EXPECT_EQ("",
                  rmnode::makeCatalogue(lab.path(1, kNls + "/Zyb.VIVID.cat"),
                                        vivid::cu_mesgtbl_VIVID_set, int(vivid::kMessageSlots)));
        // The controller gives a subsystem only its own definition's
        // environment (the definitions are the sandbox's, shared).
        const std::string env =
            "QV_TIME_SCALE=" + scale + " NLSPATH=" + kNls + "/%N " + kSecEnv + " ";
        for (const char* m : {"nodekeeperd", "logkeepd", "nodestub"})
            qvlab::add_subsystem(lab, 1,
                                 {"-s", m, "-u", "0", "-o", std::string("/var/qv/") + m + ".out",
                                  "-e", std::string("/var/qv/") + m + ".out", "-i", "/dev/null",
                                  "-p", "/usr/bin/env", "-a", env + bin(m), "-K"});
    }
    ~Nodes() {
        for (int k = 1; k <= 2; ++k) lab.run(k, {bin("subsyshalt"), "-s", "qvrmc"});
    }

    // Node k's hub; node 1's waits for node 2 in its table, node 2's for
    // its control point.
    void startHub(int k) { peerlab::start_hub(lab, k, 2, hubEnv(), kHubOptions, kCdb); }
    void startHubs() {
        startHub(1);
        if (testing::Test::HasFatalFailure()) return;
        startHub(2);
        if (testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(nodeUp(2, 1));
    }
    // Node 2 has come up at node 1 for the `times`-th time.
    bool nodeUp(int k, size_t times) {
        const std::string up = "pci: node " + std::to_string(k) + " of domain 1: event 1029";
        const bool ok =
            qvtest::eventually([&] { return count_of(trace(1), up) >= times; }, kPatience);
        EXPECT_TRUE(ok) << up << " x" << times << "\n" << trace(1) << trace(k);
        return ok;
    }

    // A VIZ program on node k as root; `scope` the QV_MANAGEMENT_SCOPE (0:
    // none, the local one).
    qvtest::RunResult program(int k, const std::string& name, std::vector<std::string> args,
                              int scope = 0) {
        args.insert(args.begin(), bin(name));
        std::vector<std::string> env = {"env", "QV_SEC_CONFIG=" + kSecConfig,
                                        "QV_TESTMECH_SCRIPT=/var/qv/testmech.script",
                                        "LC_ALL=C.UTF-8"};
        if (scope != 0) env.push_back("QV_MANAGEMENT_SCOPE=" + std::to_string(scope));
        args.insert(args.begin(), env.begin(), env.end());
        return lab.run(k, args);
    }
    // nodekeeperd tunes the domain's heartbeats from its settings when it
    // starts (12 s, 8 missed: a node that goes is seen 100 s later): a
    // heartbeat every 2 s and a node lost after 10 missed, which a loaded
    // machine still keeps to.
    void quickHeartbeats() {
        const auto r =
            program(1, "reschanger", {"-s", "Zyb.DmsCtrl::::Frequency::2::Sensitivity::10"});
        ASSERT_EQ(0, r.status) << r.out << r.err << output(1, "nodekeeperd");
        ASSERT_TRUE(qvtest::eventually(
            [&] { return trace(1).find("dcfg: request 8 \"2:10\"") != std::string::npos; },
            kPatience))
            << trace(1);
    }
    std::string trace(int k) { return peerlab::hub_trace(lab, k); }
    std::string managerTrace(int k, const std::string& rm) {
        return lab.run(k, {bin("ringdump"), "/var/qv/IW/log/mc/" + rm + "/trace"}).out;
    }
    std::string output(int k, const std::string& subsystem) {
        return slurp(lab.path(k, "/var/qv/" + subsystem + ".out"));
    }
    // nodestub's record of its calls on node k.
    std::string stubCalls(int k = 2) { return slurp(lab.path(k, kStubCalls)); }
    void stubScript(const std::string& lines, int k = 2) { put(lab, k, kStubScript, lines); }

  private:
    std::string hubEnv() const { return qvtest::daemon_path() + " " + kSecEnv; }
    int tables_;  // the tables are written before the lab starts

  public:
    qvlab::Lab lab;
};

}  // namespace vividlab
