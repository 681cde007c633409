// Conditions across nodes with real hubs on three lab nodes: evrespd on node
// 1 watches the sensor of node 3's cmdgauged through the session of its
// condition's scope, the management domain (node 1 its control point,
// nodes 2 and 3 managed nodes) or the peer domain of the three nodes.  Node
// 3's hub is killed by its process id and started again: node 1's hub tells
// the registration of the node's loss (0x40011), and the registration holds
// again once node 3 is back, without evrespd registering anew.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "peer_lab_support.h"

namespace {

// The product's classes of the managers the lab runs.
const std::string kProductCdb = "/var/qv/product/condlab_mc.cdb";
// In the node's own /tmp: the command runs as the sensor's user.
const std::string kSensorFile = "/tmp/sensor.value";
const std::string kWatchLog = "/tmp/condlab_watch.log";
// One line per run of the sensor's command, in the node's /tmp.
const std::string kRunsFile = "/tmp/sensor.runs";

// Node k's heartbeat daemon knows the three nodes, always alive.
const char kLabDescription[] =
    "max_nodes 4\nadapters_per_node 2\nheartbeat off\n"
    "network 0 qvnet0 ether\nnetwork 1 qvnet1 ether\n"
    "node 1 node1\nnode 2 node2\nnode 3 node3\n"
    "adapter 1 0 10.61.0.1 ether\nadapter 1 1 10.61.1.1 ether\n"
    "adapter 2 0 10.61.0.2 ether\nadapter 2 1 10.61.1.2 ether\n"
    "adapter 3 0 10.61.0.3 ether\nadapter 3 1 10.61.1.3 ether\n";

class ConditionLab : public HubSuite {
  protected:
    static void SetUpTestSuite() {
        start_suite({"qvrmc"});
        // The class database of evrespd's and cmdgauged's descriptions.
        fs::remove_all("/var/qv/product/condlab");
        fs::create_directories("/var/qv/product/condlab");
        for (const char* d : {"Zyb.ZAZI", "Zyb.SensorRM"}) {
            auto r =
                qvtest::run({bin("cdbfixture"), "--cdef",
                             std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/" + d + ".desc",
                             "/var/qv/product/condlab"});
            ASSERT_EQ(0, r.status) << r.err;
        }
        auto r = qvtest::run(
            {bin("classdbgen"), std::string(QV_SOURCE_DIR) + "/viz/mcconfig/qv_class_ids"},
            {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/product/condlab",
             "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/product",
             "VIZ_CLASSDBGEN_OUTPUT_FILENAME=condlab_mc.cdb"});
        ASSERT_EQ(0, r.status) << r.err;
    }
};

// The lab's nodes with their hubs, evrespd and cmdgauged (the hubs start
// them from their definition files; the definitions directory is shared by
// the nodes), the "unix" mechanism for root on every node, and a sensor on
// nodes 2 and 3 whose command prints the node's sensor file.
class Nodes {
  public:
    // `peer`: the three nodes a peer domain, else a management domain.
    explicit Nodes(bool peer) : tables_((peerlab::write_tables(3), 3)), lab(3), peer_(peer) {
        if (!lab.ok()) return;
        fs::remove_all(kRmDefs);
        fs::create_directories(kRmDefs);
        for (const char* m : {"Zyb.ZAZI", "Zyb.SensorRM"})
            fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/" + m + ".mdef",
                          kRmDefs + "/" + m + ".mdef", fs::copy_options::overwrite_existing);
        for (int k = 1; k <= 3; ++k) {
            for (const char* d : {"/var/qv/IW/run/mc/Zyb.ZAZI", "/var/qv/IW/log/mc/Zyb.ZAZI",
                                  "/var/qv/IW/run/mc/Zyb.SensorRM",
                                  "/var/qv/IW/log/mc/Zyb.SensorRM", "/var/qv/lib"})
                fs::create_directories(lab.path(k, d));
            // The sensor commands run as guest, in its home: without it on
            // the node no command would start.
            if (const passwd* guest = getpwnam("guest")) {
                const std::string home = lab.path(k, guest->pw_dir);
                fs::create_directories(home);
                EXPECT_EQ(0, chown(home.c_str(), guest->pw_uid, guest->pw_gid)) << home;
            }
            fs::copy_file(std::string(QV_LIB_DIR) + "/unix.mpm",
                          lab.path(k, "/var/qv/lib/unix.mpm"),
                          fs::copy_options::overwrite_existing);
            chmod(lab.path(k, "/var/qv/lib/unix.mpm").c_str(), 0755);
            peerlab::put(lab, k, "/var/qv/cfg/qvsec.cfg", "10 unix 1 /var/qv/lib/unix.mpm I\n");
            peerlab::put(lab, k, "/var/qv/cfg/unix.map", "SERVICE:qvrmc:root\n");
            chmod(lab.path(k, "/var/qv/cfg/unix.map").c_str(), 0644);
            peerlab::put(lab, k, "/var/qv/cfg/qvrmc.acls", "DEFAULT\n * * rw\n");
            peerlab::put(lab, k, "/var/qv/cfg/mc.tunehb", "FREQUENCY=2\nSENSITIVITY=3\n");
            sensor(k, 1);
        }
        for (const char* m : {"evrespd", "cmdgauged"})
            qvlab::add_subsystem(
                lab, 1,
                {"-s", m, "-u", "0", "-o", std::string("/var/qv/") + m + ".out", "-e",
                 std::string("/var/qv/") + m + ".out", "-i", "/dev/null", "-p", "/usr/bin/env",
                 "-a", std::string("QV_TIME_SCALE=0.2 ") + bin(m), "-K"});
    }
    ~Nodes() {
        for (int k = 1; k <= 3; ++k) lab.run(k, {bin("subsyshalt"), "-s", "qvrmc"});
    }

    // Node k's sensor file: "Int32=<value>", readable by the command's user.
    void sensor(int k, int value) {
        peerlab::put(lab, k, kSensorFile, "Int32=" + std::to_string(value) + "\n");
        chmod(lab.path(k, kSensorFile).c_str(), 0644);
    }
    // What node 1's hub traced about node k: its domain's name of it.
    std::string ofNode(int k) const {
        return "node " + std::to_string(k) + " of domain " + (peer_ ? "0" : "1");
    }

    // Every hub, node 1 first, then each node up at node 1.
    void start() {
        if (peer_) return startPeerDomain();
        for (int k = 1; k <= 3; ++k) {
            peerlab::start_hub(lab, k, 3, hubEnv(), "-d pci=1", kProductCdb);
            if (testing::Test::HasFatalFailure()) return;
        }
        for (int k = 2; k <= 3; ++k) ASSERT_TRUE(nodeUp(k, 1));
    }

    // Node 3's hub killed by its process id; node 1 sees the node go.
    void killHub3() { peerlab::kill_hub(lab, 3); }

    // Node 3's hub started again as the controller starts it.
    void restartHub3() {
        const std::string options = peer_ ? "-d pci=1 -d gsi=1 -d rmctrl=1" : "-d pci=1";
        auto r = lab.run(3, {bin("subsysstart"), "-s", "qvrmc", "-e", hubEnv(3), "-a", options});
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }

    // Node k has come up at node 1 for the `times`-th time.
    bool nodeUp(int k, size_t times) {
        const std::string up =
            peer_ ? "pci: registrations to " + ofNode(k) : "pci: " + ofNode(k) + ": event 1029";
        const bool ok = qvtest::eventually([&] { return count_of(trace(1), up) >= times; },
                                           std::chrono::seconds(120));
        EXPECT_TRUE(ok) << up << " x" << times << "\n" << trace(1) << trace(k);
        return ok;
    }

    // A VIZ program on node k as root, in the local scope.
    qvtest::RunResult program(int k, const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), bin(name));
        args.insert(args.begin(), {"env", "QV_SEC_CONFIG=/var/qv/cfg/qvsec.cfg", "LC_ALL=C.UTF-8"});
        return lab.run(k, args);
    }
    std::string trace(int k) { return peerlab::hub_trace(lab, k); }
    std::string evrespdTrace() {
        return lab.run(1, {bin("ringdump"), "/var/qv/IW/log/mc/Zyb.ZAZI/trace"}).out;
    }
    std::string sensorTrace(int k) {
        return lab.run(k, {bin("ringdump"), "/var/qv/IW/log/mc/Zyb.SensorRM/trace"}).out;
    }
    // How many times node k's sensor command has run.
    size_t runs(int k) { return count_of(slurp(lab.path(k, kRunsFile)), "\n"); }

  private:
    std::string hubEnv(int k = 0) const {
        std::string e = "PATH=" + fs::path(bin("subsysstart")).parent_path().string() +
                        ":/usr/bin:/bin QV_SEC_CONFIG=/var/qv/cfg/qvsec.cfg";
        if (peer_)
            e += " MONITORD_FORCE_CLUSTER_MODE=1 NODEUTIL_STANDIN_NODE_NUMBER=" + std::to_string(k);
        return e;
    }
    void startPeerDomain() {
        for (int k = 1; k <= 3; ++k) {
            peerlab::start_peer_node(lab, k, kLabDescription, kProductCdb,
                                     "/tmp/condlab_daemons" + std::to_string(k) + ".log");
            if (::testing::Test::HasFatalFailure()) return;
            ASSERT_TRUE(qvlab::start_controller(lab, k));
            ASSERT_TRUE(qvlab::add_subsystem(
                lab, k,
                {"-s", "qvrmc", "-u", "0", "-o", "/var/qv/qvrmc.out", "-e", "/var/qv/qvrmc.out",
                 "-i", "/dev/null", "-p", bin("monitord"), "-K"}));
            auto r = lab.run(
                k, {bin("domaintab"), peerlab::node_id_text(1) + ":1:node1",
                    peerlab::node_id_text(2) + ":2:node2", peerlab::node_id_text(3) + ":3:node3"});
            ASSERT_EQ(0, r.status) << r.out << r.err;
            r = lab.run(k, {bin("subsysstart"), "-s", "qvrmc", "-e", hubEnv(k), "-a",
                            "-d pci=1 -d gsi=1 -d rmctrl=1"});
            ASSERT_EQ(0, r.status) << r.out << r.err;
        }
        for (int k = 2; k <= 3; ++k) ASSERT_TRUE(nodeUp(k, 1));
    }

    int tables_;  // the tables are written before the lab starts

  public:
    qvlab::Lab lab;

  private:
    bool peer_;
};

// The condition of `scope` on node 1 watching node 3's sensor, a client
// monitoring its EventOccurred, node 3's sensor crossing the expression,
// node 3's hub killed and started again, the sensor crossing again.
void WatchNode3(Nodes& nodes, int scope) {
    nodes.start();
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(qvtest::eventually([&] {
        // The class answers (6: no resources), not a session refused yet.
        const int s = nodes.program(1, "reslister", {"-s", "Zyb.Condition::"}).status;
        return s == 0 || s == 6;
    })) << "evrespd serves on node 1";
    for (int k = 2; k <= 3; ++k) {
        auto r =
            nodes.program(k, "resmaker",
                          {"Zyb.Sensor::Name::s" + std::to_string(k) + "::Command::echo ran >>" +
                           kRunsFile + "; cat " + kSensorFile + "::RefreshInterval::10"});
        ASSERT_EQ(0, r.status) << r.out << r.err << nodes.trace(k);
    }
    auto r = nodes.program(1, "resmaker",
                           {"Zyb.Condition::Name::c3::ResourceClass::Zyb.Sensor::EventExpression::"
                            "Int32 > 5::RearmExpression::Int32 <= 5::ManagementScope::" +
                            std::to_string(scope) + "::NodeNames::{node3}"});
    ASSERT_EQ(0, r.status) << r.out << r.err << nodes.evrespdTrace();

    // The client: a registration on the condition's EventOccurred.
    unlink(kWatchLog.c_str());
    const pid_t watch =
        nodes.lab.spawn(1,
                        {"env", "QV_SEC_CONFIG=/var/qv/cfg/qvsec.cfg", bin("sensorwatch"), "-c",
                         "Zyb.Condition", "-k", "Name", "c3", "EventOccurred.Occurred >= 0"},
                        kWatchLog);
    ASSERT_TRUE(qvtest::eventually([&] {
        return slurp(kWatchLog).find("registered::c3::0x0") != std::string::npos;
    })) << slurp(kWatchLog);
    // evrespd registers on its session of the scope.
    auto status = [&] {
        return nodes.program(1, "reslister", {"-s", "Zyb.Condition::Name=='c3'::MonitorStatus"})
            .out;
    };
    EXPECT_TRUE(qvtest::eventually([&] { return status().find("[2,") == 0; }))
        << status() << nodes.evrespdTrace();
    // Node 3's hub passed the registration to cmdgauged, whose monitor runs
    // the command at the sensor's refresh interval while it is watched.
    const size_t ranBefore = nodes.runs(3);
    EXPECT_TRUE(qvtest::eventually([&] { return nodes.runs(3) >= ranBefore + 2; },
                                   std::chrono::seconds(120)))
        << nodes.runs(3) << " runs\n"
        << nodes.sensorTrace(3) << nodes.trace(3);
    const std::string sent = "pci: registrations to " + nodes.ofNode(3);
    const size_t sentBefore = count_of(nodes.trace(1), sent);

    // Node 3's hub goes: node 1's hub fails the registration's part there
    // (the error 0x40011 to evrespd's session: the registration reached
    // node 3); the condition stays registered, and as 0x40011 is none of the
    // node errors, its error-event flag shows the client's reason as not
    // served (0x12) until a normal notification comes.
    nodes.killHub3();
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            return nodes.trace(1).find("kind 1: " + nodes.ofNode(3) + " failed") !=
                   std::string::npos;
        },
        std::chrono::seconds(120)))
        << nodes.trace(1);
    EXPECT_TRUE(qvtest::eventually([&] { return status().find("[18,") == 0; })) << status();
    // Node 3 back: node 1's hub gives it the registration again, without
    // anything from evrespd, whose condition stays registered; the sensor
    // crossing the expression there brings a normal notification, which
    // clears the flag.
    nodes.restartHub3();
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(nodes.nodeUp(3, 2));
    EXPECT_TRUE(qvtest::eventually([&] { return count_of(nodes.trace(1), sent) > sentBefore; },
                                   std::chrono::seconds(120)))
        << nodes.trace(1);
    // In either domain the sensor's command runs again on node 3 once the
    // registration is back there, so its next crossing brings a normal
    // notification, which clears the flag.
    nodes.sensor(3, 7);
    EXPECT_TRUE(
        qvtest::eventually([&] { return status().find("[2,") == 0; }, std::chrono::seconds(120)))
        << status()
        << nodes.program(1, "reslister", {"-s", "Zyb.Condition::Name=='c3'::EventOccurred"}).out
        << nodes.runs(3) << " runs\n"
        << nodes.sensorTrace(3) << nodes.trace(3) << nodes.trace(1);

    kill(watch, SIGTERM);
    int st = 0;
    waitpid(watch, &st, 0);
}

}  // namespace

TEST_F(ConditionLab, AManagementDomainConditionWatchesNode3AcrossItsHubRestart) {
    Nodes nodes(false);
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    WatchNode3(nodes, 4);
}

TEST_F(ConditionLab, APeerDomainConditionWatchesNode3AcrossItsHubRestart) {
    Nodes nodes(true);
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    WatchNode3(nodes, 2);
}
