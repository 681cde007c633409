// guestrelayd with real partitions: lab nodes with their own hubs in the
// management domain, node 1 the console (control point, guestrelayd started
// by its hub, the managed-node stand-in mnodefake), nodes 2 and 3 the
// partitions (managed nodes) with fakedrm answering Zyb.DRM from a fixture
// of the node and holding the Zyb.Host resource the test defines there.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LparCmdTexts.h"
#include "peer_lab_support.h"

namespace {

const std::string kFake = std::string(QV_SOURCE_DIR) + "/pym/LparCmdRM/test";
const std::string kConsoleCdb = "/var/qv/product/lparlab_console.cdb";
const std::string kPartitionCdb = "/var/qv/product/lparlab_partition.cdb";
const std::string kCapLog = "/var/qv/console/setlparcap.log";
const std::string kCapSleep = "/var/qv/console/setlparcap.sleep";
const std::string kAnswers = "/var/qv/fakedrm/answers";
const std::string kCalls = "/var/qv/fakedrm/calls";
const std::string kSecCfg = "/var/qv/cfg/qvsec.cfg";
// guestrelayd's time scale: 1 s between notices, 18 s to the re-query.
const double kTimeScale = 0.1;

// The class database of `descs` with the product's class ids and the
// stand-ins'; "" or what failed.
std::string Database(const std::vector<std::string>& descs, const std::string& out) {
    const std::string defs = out + ".cdefs";
    fs::remove_all(defs);
    fs::create_directories(defs);
    for (const std::string& d : descs) {
        auto r = qvtest::run({bin("cdbfixture"), "--cdef", d, defs});
        if (r.status != 0) return "cdbfixture " + d + ": " + r.err;
    }
    const std::string ids = out + ".ids";
    std::ofstream(ids) << slurp(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/qv_class_ids")
                       << slurp(kFake + "/mnodefake/class_ids")
                       << slurp(kFake + "/fakedrm/class_ids");
    auto r = qvtest::run({bin("classdbgen"), ids},
                         {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + defs,
                          "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=" + fs::path(out).parent_path().string(),
                          "VIZ_CLASSDBGEN_OUTPUT_FILENAME=" + fs::path(out).filename().string()});
    return r.status == 0 ? "" : "classdbgen: " + r.err;
}

class LparLab : public HubSuite {
  protected:
    static void SetUpTestSuite() {
        start_suite({"qvrmc"});
        fs::create_directories("/var/qv/product");
        const std::string drm = kFake + "/fakedrm/fakedrm.desc";
        ASSERT_EQ(
            "", Database({std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/Zyb.LparCmdRM.desc",
                          kFake + "/mnodefake/mnodefake.desc", drm},
                         kConsoleCdb));
        ASSERT_EQ("", Database({drm}, kPartitionCdb));
    }
};

// One capability notice of the console's tool: when it started and its
// arguments.
struct Notice {
    double at;
    std::string args;
};

// The arguments of a capability notice of a partition of server 9119-595*02AB.
std::string Caps(int lpar, unsigned caps, unsigned cmds) {
    return "[-m][9119-595*02AB][-p][" + std::to_string(lpar) + "][-v][" + std::to_string(caps) +
           "][--cmds=" + std::to_string(cmds) + "]";
}

// The lab: the console and its two partitions.
class Nodes {
  public:
    Nodes() : tables_((peerlab::write_tables(3), 3)), lab(3) {
        if (!lab.ok()) return;
        fs::remove_all(kRmDefs);
        fs::create_directories(kRmDefs);
        fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/Zyb.LparCmdRM.mdef",
                      kRmDefs + "/Zyb.LparCmdRM.mdef");
        fs::copy_file(kFake + "/mnodefake/mnodefake.mdef", kRmDefs + "/mnodefake.mdef");
        fs::copy_file(kFake + "/fakedrm/fakedrm.mdef", kRmDefs + "/fakedrm.mdef");
        // The system's refresh at the path the daemon runs it by.
        fs::copy_file(bin("refresh"), "/usr/bin/refresh", fs::copy_options::overwrite_existing);
        for (int k = 1; k <= 3; ++k) {
            for (const char* d :
                 {"/var/qv/IW/log/mc/Zyb.LparCmdRM", "/var/qv/IW/run/mc/Zyb.LparCmdRM",
                  "/var/qv/IW/log/mc/mnodefake", "/var/qv/IW/run/mc/mnodefake",
                  "/var/qv/IW/log/mc/fakedrm", "/var/qv/IW/run/mc/fakedrm", "/var/qv/fakedrm",
                  "/var/qv/IW/registry/local_tree", "/var/qv/console", "/var/qv/lib"})
                fs::create_directories(lab.path(k, d));
            fs::copy_file(std::string(QV_LIB_DIR) + "/unix.mpm",
                          lab.path(k, "/var/qv/lib/unix.mpm"),
                          fs::copy_options::overwrite_existing);
            chmod(lab.path(k, "/var/qv/lib/unix.mpm").c_str(), 0755);
            peerlab::put(lab, k, kSecCfg, "10 unix 1 /var/qv/lib/unix.mpm I\n");
            peerlab::put(lab, k, "/var/qv/cfg/unix.map", "SERVICE:qvrmc:root\n");
            chmod(lab.path(k, "/var/qv/cfg/unix.map").c_str(), 0644);
            peerlab::put(lab, k, "/var/qv/cfg/qvrmc.acls", "DEFAULT\n * * rw\n");
            peerlab::put(lab, k, "/var/qv/cfg/mc.tunehb", "FREQUENCY=2\nSENSITIVITY=3\n");
        }
        const std::string env = "QV_SEC_CONFIG=" + kSecCfg + " QV_TIME_SCALE=";
        char scale[16];
        std::snprintf(scale, sizeof scale, "%g", kTimeScale);
        for (const auto& [name, program] :
             {std::pair<std::string, std::string>{"guestrelayd", bin("guestrelayd")},
              {"mnodefake", bin("mnodefake")},
              {"fakedrm", bin("fakedrm")}})
            qvlab::add_subsystem(lab, 1,
                                 {"-s", name, "-u", "0", "-o", "/var/qv/" + name + ".out", "-e",
                                  "/var/qv/" + name + ".out", "-i", "/dev/null", "-p",
                                  "/usr/bin/env", "-a", env + scale + " " + program, "-K"});
    }
    ~Nodes() {
        for (int k = 3; k >= 1; --k) lab.run(k, {bin("subsyshalt"), "-s", "qvrmc"});
    }

    // Every hub, the console first, each partition up at the console, then
    // guestrelayd's start finished there.
    void start() {
        for (int k = 1; k <= 3; ++k) {
            peerlab::start_hub(lab, k, 3, hubEnv(), "-d pci=1",
                               k == 1 ? kConsoleCdb : kPartitionCdb);
            if (testing::Test::HasFatalFailure()) return;
        }
        for (int k = 2; k <= 3; ++k) ASSERT_TRUE(nodeUp(k));
        ASSERT_TRUE(
            qvtest::eventually([&] { return trace().find("startUp done") != std::string::npos; },
                               std::chrono::seconds(120)))
            << trace() << slurp(lab.path(1, "/var/qv/guestrelayd.out"));
    }

    // start(), then both partitions managed nodes and their capabilities
    // reported.
    void startReported() {
        start();
        if (testing::Test::HasFatalFailure()) return;
        ASSERT_EQ("", partitions());
        ASSERT_TRUE(qvtest::eventually([&] {
            return noticesOf(Caps(2, 3, 1)) == 1 && noticesOf(Caps(3, 5, 0)) == 1;
        })) << slurp(lab.path(1, kCapLog))
            << trace();
    }

    bool nodeUp(int k) {
        const std::string up = "pci: node " + std::to_string(k) + " of domain 1: event 1029";
        const bool ok = qvtest::eventually(
            [&] { return peerlab::hub_trace(lab, 1).find(up) != std::string::npos; },
            std::chrono::seconds(120));
        EXPECT_TRUE(ok) << up << "\n" << peerlab::hub_trace(lab, 1);
        return ok;
    }

    // Node k's hub killed by its process id, then started again as the
    // controller starts it.
    void killHub(int k) {
        std::istringstream in(lab.run(k, {bin("subsysls"), "-s", "qvrmc"}).out);
        std::string pid;
        for (std::string line; std::getline(in, line);) {
            if (line.find("qvrmc") == std::string::npos) continue;
            std::istringstream w(line);
            for (std::string word; w >> word;)
                if (std::all_of(word.begin(), word.end(), ::isdigit)) pid = word;
        }
        ASSERT_FALSE(pid.empty());
        ASSERT_EQ(0, lab.run(k, {"kill", "-KILL", pid}).status);
        ASSERT_TRUE(qvtest::eventually([&] {
            return lab.run(k, {bin("subsysls"), "-s", "qvrmc"}).out.find("inoperative") !=
                   std::string::npos;
        }));
    }
    void restartHub(int k) {
        auto r = lab.run(k, {bin("subsysstart"), "-s", "qvrmc", "-e", hubEnv(), "-a", "-d pci=1"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }

    // A VIZ program on node k as root, in the local scope.
    qvtest::RunResult program(int k, const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), bin(name));
        args.insert(args.begin(), {"env", "QV_SEC_CONFIG=" + kSecCfg, "LC_ALL=C.UTF-8"});
        return lab.run(k, args);
    }
    // A DLParCommand to partition 2 started on the console and left
    // running; its answer lines go to the file `log`.
    pid_t spawnDlpar(const std::string& cmd, int level, const std::string& log) {
        unlink(log.c_str());
        return lab.spawn(
            1,
            {"env", "QV_SEC_CONFIG=" + kSecCfg, bin("lparcall"), "DLParCommand", "s:9119-595",
             "s:02AB", "s:2", "s:" + cmd, "u:" + std::to_string(level), "s:"},
            log);
    }
    // A class action of Zyb.LparCmd on the console: its answers, one per
    // line, after "rc=.. errnum=..".
    std::string call(const std::vector<std::string>& args) {
        const auto r = program(1, "lparcall", args);
        return r.out + r.err;
    }

    // Partition k (node k, LParID k of server 9119-595*02AB) as a managed
    // node of the console, on with management software; "" or what failed.
    std::string definePartition(int k) {
        const auto r = program(
            1, "resmaker",
            {"Zyb.ManagedNode::Name::n" + std::to_string(k) + "::Hostname::node" +
             std::to_string(k) + "::HWType::LPAR::HWModel::9119-595::HWSerialNum::02AB::LParID::" +
             std::to_string(k) + "::DyxVersion::2.1::InitialStatus::1"});
        return r.status == 0 ? "" : r.out + r.err;
    }
    std::string setStatus(int k, int status) {
        const auto r = program(1, "actrunner",
                               {"-s", "Zyb.ManagedNode::Name=='n" + std::to_string(k) +
                                          "'::SetStatus::Status::" + std::to_string(status)});
        return r.status == 0 ? "" : r.out + r.err;
    }
    // Node k's host resource with its operating-system level (one made
    // before is replaced); "" or what failed.
    std::string host(int k, const std::string& kernel) {
        const std::string name = "node" + std::to_string(k);
        program(k, "resremover", {"-s", "Zyb.Host::Name=='" + name + "'"});
        const auto r =
            program(k, "resmaker",
                    {"Zyb.Host::Name::" + name + "::OSName::AIX::KernelVersion::" + kernel +
                     "::DistributionName::none"});
        if (r.status == 0) return "";
        std::string hub;
        std::istringstream in(peerlab::hub_trace(lab, k));
        for (std::string l; std::getline(in, l);)
            if (l.find("fakedrm") != std::string::npos || l.find("rmctrl") != std::string::npos)
                hub += l + "\n";
        return r.out + r.err + slurp(lab.path(k, "/var/qv/fakedrm.out")) + hub +
               slurp(lab.path(k, "/var/qv/IW/log/mc/default")) +
               lab.run(k, {"sh", "-c",
                           bin("ringdump") + " /var/qv/IW/log/mc/fakedrm/trace | grep -A1 Error"})
                   .out;
    }
    void answers(int k, const std::string& text) { peerlab::put(lab, k, kAnswers, text); }
    // Both partitions at level 5.1.2, answering capabilities 0x3/0x1 (2)
    // and 0x5/0x0 (3), managed nodes of the console; "" or what failed.
    std::string partitions() {
        answers(2, "query 0 0x3 0x1\n");
        answers(3, "query 0 0x5 0x0\n");
        for (int k = 2; k <= 3; ++k)
            if (std::string e = host(k, "5.1.2"); !e.empty()) return e;
        for (int k = 2; k <= 3; ++k)
            if (std::string e = definePartition(k); !e.empty()) return e;
        return "";
    }
    std::string calls(int k) { return slurp(lab.path(k, kCalls)); }

    // guestrelayd's own trace lines.
    // The daemon halted through the controller and seen inoperative: an
    // empty text, else what went wrong.
    std::string halt() {
        const auto halted = lab.run(1, {bin("subsyshalt"), "-s", "guestrelayd"});
        if (halted.status != 0) return "subsyshalt: " + halted.out + halted.err;
        const bool stopped = qvtest::eventually(
            [&] {
                return lab.run(1, {bin("subsysls"), "-s", "guestrelayd"}).out.find("inoperative") !=
                       std::string::npos;
            },
            std::chrono::seconds(120));
        return stopped ? "" : "still not inoperative\n" + trace();
    }
    std::string trace() {
        std::string out;
        std::istringstream in(
            lab.run(1, {bin("ringdump"), "/var/qv/IW/log/mc/Zyb.LparCmdRM/trace"}).out);
        for (std::string l; std::getline(in, l);)
            if (l.find(" ILPD ") != std::string::npos) out += l + "\n";
        return out;
    }
    std::vector<Notice> notices() {
        std::vector<Notice> v;
        std::istringstream in(slurp(lab.path(1, kCapLog)));
        for (std::string l; std::getline(in, l);) {
            const size_t sp = l.find(' ');
            if (sp == std::string::npos || l.compare(sp, 5, " end ") == 0) continue;
            v.push_back({std::atof(l.substr(0, sp).c_str()), l.substr(sp + 1)});
        }
        return v;
    }
    size_t noticesOf(const std::string& args) {
        size_t n = 0;
        for (const Notice& x : notices()) n += x.args == args;
        return n;
    }
    std::string lsguest(const std::vector<std::string>& args) {
        const auto r = program(1, "lsguest", args);
        return "exit " + std::to_string(r.status) + "\n" + r.out;
    }

  private:
    std::string hubEnv() const { return qvtest::daemon_path() + " QV_SEC_CONFIG=" + kSecCfg; }
    int tables_;  // the tables are written before the lab starts

  public:
    qvlab::Lab lab;
};

std::string Listed(int index, int k, int active, const std::string& os, const std::string& caps,
                   const std::string& cmds) {
    const std::string id = std::to_string(k);
    return "<#" + std::to_string(index) + "> Partition:<" + id + ", node" + id + ", 10.61.0." + id +
           ">\n\tActive:<" + std::to_string(active) + ">, OS:<" + os + ">, DCaps:<" + caps +
           ">, CmdCaps:<" + cmds + ", " + cmds + ">\n";
}

// Both partitions answer their capabilities: each is reported to the
// console's tool, one notice at most every 10 (scaled) seconds; Status 2
// only makes the table be compared with the database again; an off
// partition is reported with 0/0; kernel level "5.1" is never reported; a
// partition without the class (0x30002) is active with capabilities 0 and
// not asked again, while a failed query is asked again by the re-query
// operation.
TEST_F(LparLab, CapabilitiesAreAskedAndReported) {
    Nodes nodes;
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    nodes.start();
    if (HasFatalFailure()) return;
    // Each run of the tool lasts 2 s: the second notice, within the pacing,
    // runs in the foreground after its wait.
    peerlab::put(nodes.lab, 1, kCapSleep, "2\n");
    ASSERT_EQ("", nodes.partitions());
    EXPECT_TRUE(qvtest::eventually([&] {
        return nodes.noticesOf(Caps(2, 3, 1)) == 1 && nodes.noticesOf(Caps(3, 5, 0)) == 1;
    })) << slurp(nodes.lab.path(1, kCapLog))
        << nodes.trace() << nodes.calls(2) << nodes.calls(3);
    std::vector<Notice> seen = nodes.notices();
    ASSERT_EQ(2u, seen.size()) << slurp(nodes.lab.path(1, kCapLog));
    EXPECT_GE(seen[1].at - seen[0].at, 10 * kTimeScale * 0.9) << slurp(nodes.lab.path(1, kCapLog));
    EXPECT_NE(std::string::npos, nodes.trace().find("Wait for CIM")) << nodes.trace();
    fs::remove(nodes.lab.path(1, kCapSleep));
    // What reached the partitions: one query each, with "C".
    EXPECT_EQ(1u, count_of(nodes.calls(2), " query C\n")) << nodes.calls(2);
    EXPECT_EQ(1u, count_of(nodes.calls(3), " query C\n")) << nodes.calls(3);
    EXPECT_EQ("exit 0\n" + Listed(0, 2, 1, "AIX, 5.1.2", "0x3", "0x1") +
                  Listed(1, 3, 1, "AIX, 5.1.2", "0x5", "0x0"),
              nodes.lsguest({"-dlpar"}));

    // Status 2, neither on nor off: the table is compared with the
    // managed-node database again (nodes known stay as they are), no notice.
    // Each define also brings an event that carries an error (its
    // configuration has no value yet) and refreshes the same way: the
    // refresh of Status 2 is the one no such event explains.
    auto unexplained = [&] {
        const std::string t = nodes.trace();
        return long(count_of(t, "refresh NODE_NEW | NODE_DELETE)")) -
               long(count_of(t, "WARNING: event errnum="));
    };
    ASSERT_EQ(0, unexplained()) << nodes.trace();
    ASSERT_EQ("", nodes.setStatus(2, 2));
    EXPECT_TRUE(qvtest::eventually([&] { return unexplained() == 1; })) << nodes.trace();
    EXPECT_TRUE(qvtest::eventually([&] {
        const std::string t = nodes.trace();
        return count_of(t, "Enter refreshRemoteSession(action=6)") ==
               count_of(t, "refresh NODE_NEW | NODE_DELETE)");
    })) << nodes.trace();
    EXPECT_EQ(std::string::npos, nodes.trace().find("Unknown new Status"));
    EXPECT_EQ(2u, nodes.notices().size()) << slurp(nodes.lab.path(1, kCapLog));
    EXPECT_EQ("exit 0\n" + Listed(0, 2, 1, "AIX, 5.1.2", "0x3", "0x1") +
                  Listed(1, 3, 1, "AIX, 5.1.2", "0x5", "0x0"),
              nodes.lsguest({"-dlpar"}));

    // Off: reported with 0/0 at once.
    ASSERT_EQ("", nodes.setStatus(2, 0));
    EXPECT_TRUE(qvtest::eventually([&] { return nodes.noticesOf(Caps(2, 0, 0)) == 1; }))
        << slurp(nodes.lab.path(1, kCapLog));

    // Kernel level 5.1 (read when the partition comes on): asked (the
    // listing shows its answer), never reported, not even as off.
    ASSERT_EQ("", nodes.host(3, "5.1"));
    ASSERT_EQ("", nodes.setStatus(3, 0));
    EXPECT_TRUE(qvtest::eventually([&] { return nodes.noticesOf(Caps(3, 0, 0)) == 1; }))
        << slurp(nodes.lab.path(1, kCapLog));
    ASSERT_EQ("", nodes.setStatus(3, 1));
    EXPECT_TRUE(qvtest::eventually([&] { return count_of(nodes.trace(), "Skip 5.1") == 1; }))
        << nodes.trace();
    EXPECT_TRUE(qvtest::eventually([&] {
        return nodes.lsguest({"-dlpar", "-c", "9119-595_02AB", "-id", "3"}) ==
               "exit 0\n" + Listed(0, 3, 1, "AIX, 5.1", "0x5", "0x0");
    })) << nodes.lsguest({"-dlpar"});
    EXPECT_EQ(1u, nodes.noticesOf(Caps(3, 5, 0)));

    // No such class on partition 3: active with capabilities 0, and never
    // asked again; partition 2's failed query is asked again by the
    // re-query operation, which then removes itself.
    nodes.answers(3, "query error 0x30002\n");
    ASSERT_EQ("", nodes.setStatus(3, 0));
    ASSERT_EQ("", nodes.setStatus(3, 1));
    EXPECT_TRUE(qvtest::eventually([&] {
        return nodes.lsguest({"-dlpar", "-c", "9119-595_02AB", "-id", "3"}) ==
               "exit 0\n" + Listed(0, 3, 1, "AIX, 5.1", "0x0", "0x0");
    })) << nodes.lsguest({"-dlpar"})
        << nodes.trace();
    EXPECT_NE(std::string::npos, nodes.trace().find("No DRM on partition (AIX, 5.1)"));
    EXPECT_EQ(1u, nodes.noticesOf(Caps(3, 0, 0))) << "off at 5.1 is not reported";
    const size_t asked3 = count_of(nodes.calls(3), " query C\n");
    nodes.answers(2, "query error 0x12345\n");
    const size_t runs = count_of(nodes.trace(), "Enter doRefresh");
    ASSERT_EQ("", nodes.setStatus(2, 1));
    // Asked at once on, and again by the re-query operation.
    EXPECT_TRUE(qvtest::eventually([&] {
        return count_of(nodes.calls(2), " query C\n") >= 3 &&
               count_of(nodes.trace(), "Enter doRefresh") > runs;
    })) << nodes.calls(2)
        << nodes.trace();
    nodes.answers(2, "query 0 0x7 0x1\n");
    EXPECT_TRUE(qvtest::eventually([&] { return nodes.noticesOf(Caps(2, 7, 1)) == 1; },
                                   std::chrono::seconds(120)))
        << slurp(nodes.lab.path(1, kCapLog)) << nodes.trace();
    EXPECT_EQ(asked3, count_of(nodes.calls(3), " query C\n")) << nodes.calls(3);
    EXPECT_EQ("exit 0\n" + Listed(0, 2, 1, "AIX, 5.1.2", "0x7", "0x1") +
                  Listed(1, 3, 1, "AIX, 5.1", "0x0", "0x0"),
              nodes.lsguest({"-dlpar"}));

    // A managed node removed: reported with 0/0, its record gone.
    const auto r = nodes.program(1, "resremover", {"-s", "Zyb.ManagedNode::Name=='n2'"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(qvtest::eventually([&] { return nodes.noticesOf(Caps(2, 0, 0)) == 2; }))
        << slurp(nodes.lab.path(1, kCapLog));
    EXPECT_TRUE(qvtest::eventually([&] {
        return nodes.lsguest({"-dlpar"}) == "exit 0\n" + Listed(0, 3, 1, "AIX, 5.1", "0x0", "0x0");
    })) << nodes.lsguest({"-dlpar"});
}

// The partitions reached by the class actions: what each command sends
// and what the console answers for each of the partition's answers, as one
// table; a text with a character outside the safe set never reaches the
// partition; RemoteCommand id 2 reports every partition again.
TEST_F(LparLab, CommandsReachThePartitionAndItsAnswerIsRelayed) {
    Nodes nodes;
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    nodes.startReported();
    if (HasFatalFailure()) return;

    // The listings of the service manager's partitions (its stand-in on the
    // console answers two, the second with an address as host name).
    nodes.answers(1, "node 0 node2 2 AIX 5.1.2 1\nnode 0 10.9.8.7 3 AIX 5.1 0\n");
    const std::string listed =
        "<#0> Partition:<2, node2, 10.61.0.2>\n\tActive:<1>, OS:<AIX, 5.1.2>\n"
        "<#1> Partition:<3, 10.9.8.7, >\n\tActive:<0>, OS:<AIX, 5.1>\n";
    EXPECT_EQ("exit 0\n" + listed, nodes.lsguest({"-gkt"}));
    EXPECT_EQ("exit 0\n2:10.61.0.2:1;3::0;", nodes.lsguest({"-i"}));
    EXPECT_EQ("exit 0\n2:10.61.0.2:1:node2:AIX:5.1.2;3::0:10.9.8.7:AIX:5.1;",
              nodes.lsguest({"-ix", "-c", "9119-595_02AB"}));
    const std::string debug = nodes.lsguest({"-debug"});
    EXPECT_EQ(0u, debug.find("exit 0\n")) << debug;
    EXPECT_NE(std::string::npos, debug.find("<#0> Partition:<2, node2, 10.61.0.2>\n")) << debug;
    EXPECT_NE(std::string::npos, debug.find("<#1> Partition:<3, 10.9.8.7, >\n")) << debug;
    EXPECT_EQ(1u, count_of(nodes.calls(1), " nodes 9119-595 02AB\n")) << nodes.calls(1);
    EXPECT_EQ(3u, count_of(nodes.calls(1), " nodes  \n")) << nodes.calls(1);

    char vexmod[300];
    std::snprintf(vexmod, sizeof vexmod, lparcmd::kTxtVexmod, 0x40007u);
    auto dlpar = [](const std::string& lpar, const std::string& cmd, int level) {
        return std::vector<std::string>{"DLParCommand",
                                        "s:9119-595",
                                        "s:02AB",
                                        "s:" + lpar,
                                        "s:" + cmd,
                                        "u:" + std::to_string(level),
                                        "s:"};
    };
    auto shutdown = [](const std::string& lpar, const std::string& args) {
        return std::vector<std::string>{"RemoteCommand", "s:9119-595", "s:02AB",
                                        "s:" + lpar,     "i:1",        "s:" + args};
    };
    const struct Case {
        std::string fixture;  // partition 2's answers
        std::vector<std::string> call;
        std::string answer;
        std::string sent;  // what partition 2 logged ("" nothing)
    } cases[] = {
        {"dcommand 0 1 done", dlpar("2", "drmgr -c mem -a -q 1", 3), "i:0|i:0|s:done|s:|i:1|i:0",
         "begin 3 [drmgr -c mem -a -q 1]"},
        {"dcommand 4 0 drmgr failed", dlpar("2", "drmgr -c cpu -r", 0),
         "i:0|i:4|s:drmgr failed|s:|i:0|i:0", "begin 0 [drmgr -c cpu -r]"},
        {"dcommand error 0x40007", dlpar("2", "drmgr -c mem -r", 0),
         "i:0|i:1141|s:" + std::string(vexmod) + "|s:|i:0|i:0", "begin 0 [drmgr -c mem -r]"},
        {"dcommand error 0x40002", dlpar("2", "drmgr -c mem -r", 0),
         "i:0|i:1023|s:VIZ error encountered mc_errnum0x=40002|s:|i:0|i:0",
         "begin 0 [drmgr -c mem -r]"},
        {"dcommand 0 1 done", dlpar("2", "drmgr; reboot", 0),
         "i:1042|i:0|s:Illegal input data for the class action.|s:|i:0|i:0", ""},
        {"dcommand 0 1 done", dlpar("2", "drmgr $(id)", 0),
         "i:1042|i:0|s:Illegal input data for the class action.|s:|i:0|i:0", ""},
        {"dcommand 0 1 done", dlpar("2", "drmgr `id` | sh\nid", 0),
         "i:1042|i:0|s:Illegal input data for the class action.|s:|i:0|i:0", ""},
        {"dcommand 0 0 going down", shutdown("2", "-h now"), "i:0|i:0|s:going down",
         "begin 0 [shutdown -h now]"},
        {"dcommand 0 0 going down", shutdown("2", "-h now|id"),
         "i:1042|i:0|s:Illegal input data for the class action.", ""},
        // Partition 3 cannot shut down (bit 0 of its command capabilities).
        {"dcommand 0 0 going down", shutdown("3", "-h now"), "i:1126|i:0|s:Unsupported function.",
         ""},
    };
    for (const Case& c : cases) {
        nodes.answers(2, "query 0 0x3 0x1\n" + c.fixture + "\n");
        const size_t before = nodes.calls(2).size();
        EXPECT_EQ("rc=0 errnum=0x0\n" + c.answer + "\n", nodes.call(c.call))
            << c.call[4] << c.call[5];
        const std::string sent = nodes.calls(2).substr(before);
        if (c.sent.empty())
            EXPECT_EQ("", sent) << c.call[4] << c.call[5];
        else
            EXPECT_EQ(1u, count_of(sent, " " + c.sent + "\n")) << c.call[4] << c.call[5] << "\n"
                                                               << sent;
    }
    EXPECT_EQ("", nodes.calls(3).substr(nodes.calls(3).find("\n") + 1)) << "only its query";

    // Every partition reported again.
    EXPECT_EQ("rc=0 errnum=0x0\ni:0|i:0|s:\n",
              nodes.call({"RemoteCommand", "s:n/a", "s:", "s:n/a", "i:2", "s:"}));
    EXPECT_TRUE(qvtest::eventually([&] {
        return nodes.noticesOf(Caps(2, 3, 1)) == 2 && nodes.noticesOf(Caps(3, 5, 0)) == 2;
    })) << slurp(nodes.lab.path(1, kCapLog));

    // Two commands to one partition at once: the second starts only after
    // the first ended (it waits for the partition's busy mark).
    nodes.answers(2, "query 0 0x3 0x1\nhold 2\ndcommand 0 1 done\n");
    const size_t before = nodes.calls(2).size();
    std::vector<pid_t> runs;
    for (int i = 0; i < 2; ++i)
        runs.push_back(nodes.spawnDlpar("drmgr -c mem -a -q " + std::to_string(i + 1), 1,
                                        "/tmp/lparlab_dlpar" + std::to_string(i) + ".log"));
    for (int i = 0; i < 2; ++i) {
        int status = 0;
        EXPECT_TRUE(
            qvtest::eventually([&] { return waitpid(runs[i], &status, WNOHANG) == runs[i]; },
                               std::chrono::seconds(120)));
        EXPECT_EQ("rc=0 errnum=0x0\ni:0|i:0|s:done|s:|i:1|i:0\n",
                  slurp("/tmp/lparlab_dlpar" + std::to_string(i) + ".log"));
    }
    std::istringstream in(nodes.calls(2).substr(before));
    std::vector<std::pair<long long, std::string>> steps;
    for (std::string l; std::getline(in, l);) {
        const size_t sp = l.find(' ');
        steps.push_back({std::atoll(l.substr(0, sp).c_str()), l.substr(sp + 1, 5)});
    }
    ASSERT_EQ(4u, steps.size()) << nodes.calls(2);
    EXPECT_EQ("begin", steps[0].second);
    EXPECT_EQ("end", steps[1].second.substr(0, 3));
    EXPECT_EQ("begin", steps[2].second);
    EXPECT_GE(steps[2].first, steps[1].first) << nodes.calls(2);
    EXPECT_NE(std::string::npos, nodes.trace().find("WAITING for other DLPAR op to finish!"))
        << nodes.trace();

    // The partition's hub gone while a command runs there: the command
    // failed (1141), never a success.
    nodes.answers(2, "query 0 0x3 0x1\nhold 30\ndcommand 0 1 done\n");
    const size_t sent = count_of(nodes.calls(2), " begin ");
    const std::string log = "/tmp/lparlab_dlpar_lost.log";
    const pid_t lost = nodes.spawnDlpar("drmgr -c mem -r", 0, log);
    ASSERT_TRUE(qvtest::eventually([&] { return count_of(nodes.calls(2), " begin ") > sent; }))
        << nodes.calls(2);
    nodes.killHub(2);
    if (HasFatalFailure()) return;
    int status = 0;
    EXPECT_TRUE(qvtest::eventually([&] { return waitpid(lost, &status, WNOHANG) == lost; },
                                   std::chrono::seconds(120)));
    // The console's hub answers the lost node's command with 0x40007.
    EXPECT_EQ("rc=0 errnum=0x0\ni:0|i:1141|s:" + std::string(vexmod) + "|s:|i:0|i:0\n", slurp(log));
}

// A command waiting for the partition's busy mark while the partition goes
// off, and while it leaves the managed nodes: once the running command
// ends, the waiting one is refused as inactive (1022) and never reaches the
// partition.
TEST_F(LparLab, ACommandWaitingForThePartitionFollowsItsRecord) {
    Nodes nodes;
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    nodes.startReported();
    if (HasFatalFailure()) return;
    // The running command holds the mark long enough for the change to be
    // seen before it ends (the waiting one is looked at once it has).
    nodes.answers(2, "query 0 0x3 0x1\nhold 20\ndcommand 0 1 done\n");
    const struct Case {
        const char* what;
        std::function<std::string()> change;
    } cases[] = {
        {"Status 0", [&] { return nodes.setStatus(2, 0); }},
        // The record of a removed node a command runs on stays, inactive.
        {"removed",
         [&] {
             const auto r = nodes.program(1, "resremover", {"-s", "Zyb.ManagedNode::Name=='n2'"});
             return r.status == 0 ? std::string() : r.out + r.err;
         }},
    };
    const std::string active = "Partition:<2, node2, 10.61.0.2>\n\tActive:<1>",
                      inactive = "Partition:<2, node2, 10.61.0.2>\n\tActive:<0>";
    for (const Case& c : cases) {
        ASSERT_EQ("", nodes.setStatus(2, 1));
        ASSERT_TRUE(qvtest::eventually([&] {
            return nodes.lsguest({"-dlpar"}).find(active) != std::string::npos;
        })) << c.what
            << nodes.lsguest({"-dlpar"});
        const size_t before = nodes.calls(2).size();
        const size_t waited = count_of(nodes.trace(), "WAITING for other DLPAR op to finish!");
        std::vector<pid_t> runs;
        for (int i = 0; i < 2; ++i) {
            runs.push_back(nodes.spawnDlpar("drmgr -q " + std::to_string(i + 1), 1,
                                            "/tmp/lparlab_follow" + std::to_string(i) + ".log"));
            // The first command runs at the partition before the second is sent.
            if (i == 0) {
                ASSERT_TRUE(qvtest::eventually([&] {
                    return count_of(nodes.calls(2).substr(before), " begin 1 [drmgr -q 1]\n") == 1;
                })) << c.what
                    << nodes.calls(2);
            }
        }
        ASSERT_TRUE(qvtest::eventually([&] {
            return count_of(nodes.trace(), "WAITING for other DLPAR op to finish!") > waited;
        })) << c.what
            << nodes.trace();
        ASSERT_EQ("", c.change()) << c.what;
        ASSERT_TRUE(qvtest::eventually([&] {
            return nodes.lsguest({"-dlpar"}).find(inactive) != std::string::npos;
        })) << c.what
            << nodes.lsguest({"-dlpar"});
        for (pid_t run : runs) {
            int status = 0;
            EXPECT_TRUE(qvtest::eventually([&] { return waitpid(run, &status, WNOHANG) == run; },
                                           std::chrono::seconds(120)))
                << c.what;
        }
        EXPECT_EQ(
            "rc=0 errnum=0x0\ni:1022|i:0|s:No active VIZ session with the partition.|s:|i:0|i:0\n",
            slurp("/tmp/lparlab_follow1.log"))
            << c.what << nodes.trace();
        EXPECT_EQ(0u, count_of(nodes.calls(2).substr(before), "[drmgr -q 2]"))
            << c.what << nodes.calls(2);
    }
}

// A partition that takes long over a command holds up no other client:
// with one command running there and two waiting behind it, another
// client's listing and a command to the other partition are answered
// before the first command ends (the three of them held all three of the
// daemon's dispatch threads, and everything else waited for that
// partition); the waiting ones then run there in their order.  A stop
// while a command runs and another waits ends the daemon; the waiting one
// is refused, never sent.
TEST_F(LparLab, ASlowPartitionHoldsUpNoOtherClient) {
    Nodes nodes;
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    nodes.startReported();
    if (HasFatalFailure()) return;
    nodes.answers(2, "query 0 0x3 0x1\nhold 40 slow\ndcommand 0 1 done\n");
    nodes.answers(3, "query 0 0x5 0x0\ndcommand 0 1 three\n");
    const size_t before = nodes.calls(2).size();
    // Each command reached the daemon before the next is sent: the first
    // the partition (among its calls since this send: counted from the
    // test's start, a second send of one command found the first's begin
    // and, once the partition had taken it again too, two), the others the
    // daemon's wait for it.
    auto send = [&](const std::vector<std::string>& commands, const std::string& log) {
        std::vector<pid_t> runs;
        const size_t sent = nodes.calls(2).size();
        for (size_t i = 0; i < commands.size(); ++i) {
            runs.push_back(nodes.spawnDlpar(commands[i], 1, log + std::to_string(i) + ".log"));
            EXPECT_TRUE(qvtest::eventually([&] {
                return i == 0 ? count_of(nodes.calls(2).substr(sent),
                                         " begin 1 [" + commands[i] + "]\n") == 1
                              : nodes.trace().find("Cmd=" + commands[i] + ",") != std::string::npos;
            })) << commands[i]
                << nodes.calls(2) << nodes.trace();
        }
        return runs;
    };
    auto ended = [&](pid_t run) {
        int status = 0;
        return qvtest::eventually([&] { return waitpid(run, &status, WNOHANG) == run; },
                                  std::chrono::seconds(120));
    };
    const std::vector<std::string> commands = {"drmgr slow", "drmgr -q 2", "drmgr -q 3"};
    std::vector<pid_t> runs = send(commands, "/tmp/lparlab_slow");
    if (HasFailure()) return;
    EXPECT_EQ("exit 0\n" + Listed(0, 2, 1, "AIX, 5.1.2", "0x3", "0x1") +
                  Listed(1, 3, 1, "AIX, 5.1.2", "0x5", "0x0"),
              nodes.lsguest({"-dlpar"}));
    EXPECT_EQ(
        "rc=0 errnum=0x0\ni:0|i:0|s:three|s:|i:1|i:0\n",
        nodes.call({"DLParCommand", "s:9119-595", "s:02AB", "s:3", "s:drmgr -q", "u:1", "s:"}));
    EXPECT_EQ(0u, count_of(nodes.calls(2).substr(before), " end\n"))
        << "answered only once the slow command ended\n"
        << nodes.calls(2);
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(ended(runs[i])) << commands[i];
        EXPECT_EQ("rc=0 errnum=0x0\ni:0|i:0|s:done|s:|i:1|i:0\n",
                  slurp("/tmp/lparlab_slow" + std::to_string(i) + ".log"))
            << commands[i];
    }
    std::string steps;
    std::istringstream in(nodes.calls(2).substr(before));
    for (std::string l; std::getline(in, l);) steps += l.substr(l.find(' ') + 1) + "\n";
    EXPECT_EQ("begin 1 [drmgr slow]\nend\nbegin 1 [drmgr -q 2]\nend\nbegin 1 [drmgr -q 3]\nend\n",
              steps);

    const size_t stopped = nodes.calls(2).size();
    runs = send({"drmgr slow", "drmgr -q 4"}, "/tmp/lparlab_stop");
    if (HasFailure()) return;
    ASSERT_EQ("", nodes.halt());
    for (pid_t run : runs) EXPECT_TRUE(ended(run));
    EXPECT_EQ(
        "rc=0 errnum=0x0\ni:1022|i:0|s:No active VIZ session with the partition.|s:|i:0|i:0\n",
        slurp("/tmp/lparlab_stop1.log"));
    EXPECT_EQ(0u, count_of(nodes.calls(2).substr(stopped), "[drmgr -q 4]")) << nodes.calls(2);
}

// A partition whose capability query never comes back holds the daemon
// only for the query's limit (30 s at the lab's time scale): the
// managed-node event that asked goes on, so the next one (the other
// partition off) is reported; the query counts as failed, and the re-query
// operation does not ask again while it is still out; the daemon's stop
// ends, the query's call returned by the session's end.  Waited for
// without limit, it kept every later event of the console's managed nodes
// untaken and the stop from ending.
TEST_F(LparLab, APartitionThatNeverAnswersItsQueryHoldsNothingForGood) {
    Nodes nodes;
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    nodes.startReported();
    if (HasFatalFailure()) return;
    nodes.answers(2, "query 0 0x7 0x1\nqhold 600\n");
    ASSERT_EQ("", nodes.setStatus(2, 0));
    ASSERT_EQ("", nodes.setStatus(2, 1));
    ASSERT_TRUE(qvtest::eventually([&] { return count_of(nodes.calls(2), " query C\n") == 2; }))
        << nodes.calls(2);
    ASSERT_EQ("", nodes.setStatus(3, 0));
    EXPECT_TRUE(qvtest::eventually([&] { return nodes.noticesOf(Caps(3, 0, 0)) == 1; },
                                   std::chrono::seconds(120)))
        << slurp(nodes.lab.path(1, kCapLog)) << nodes.trace();
    EXPECT_NE(std::string::npos, nodes.trace().find("No answer of partition <node2> in 300 s"))
        << nodes.trace();
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            return nodes.trace().find("Query of partition <node2> still unanswered") !=
                   std::string::npos;
        },
        std::chrono::seconds(120)))
        << nodes.trace();
    EXPECT_EQ(2u, count_of(nodes.calls(2), " query C\n")) << nodes.calls(2);
    ASSERT_EQ("", nodes.halt());
    // The session's end returned the query given up before the daemon went.
    EXPECT_EQ(std::string::npos, nodes.trace().find("still unanswered at the stop"))
        << nodes.trace();
}

// The console's hub killed while a partition's query is under way: the
// query fails with the session, the daemon goes on, starts its local
// session anew when the hub is back and its session to the partitions on
// the hub's domain notice, and the re-query operation asks the partition
// again.
TEST_F(LparLab, AConsoleHubRestartIsSurvivedAndTheFailedQueryAskedAgain) {
    Nodes nodes;
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    nodes.startReported();
    if (HasFatalFailure()) return;
    // Partition 2 asked again, its answer held.
    nodes.answers(2, "query 0 0x7 0x1\nqhold 20\n");
    ASSERT_EQ("", nodes.setStatus(2, 0));
    ASSERT_EQ("", nodes.setStatus(2, 1));
    ASSERT_TRUE(qvtest::eventually([&] { return count_of(nodes.calls(2), " query C\n") == 2; }))
        << nodes.calls(2) << nodes.trace();
    const std::string before = nodes.trace();
    nodes.killHub(1);
    if (HasFatalFailure()) return;
    // The session ended under the call (the client library's 10 or 11).
    EXPECT_TRUE(qvtest::eventually([&] {
        const std::string t = nodes.trace();
        return count_of(t, "mc_invoke_action fails rc=10\n") +
                   count_of(t, "mc_invoke_action fails rc=11\n") >
               count_of(before, "mc_invoke_action fails rc=10\n") +
                   count_of(before, "mc_invoke_action fails rc=11\n");
    })) << nodes.trace();
    nodes.answers(2, "query 0 0x7 0x1\n");
    nodes.restartHub(1);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(qvtest::eventually([&] { return nodes.noticesOf(Caps(2, 7, 1)) == 1; },
                                   std::chrono::seconds(180)))
        << slurp(nodes.lab.path(1, kCapLog)) << nodes.trace() << nodes.calls(2);
    const std::string t = nodes.trace();
    EXPECT_NE(std::string::npos, t.find("MC_ESESSINTRPT")) << t;
    EXPECT_GE(count_of(nodes.calls(2), " query C\n"), 3u) << nodes.calls(2);
    // The daemon that was started with the hub the first time serves on.
    EXPECT_EQ("exit 0\n" + Listed(0, 2, 1, "AIX, 5.1.2", "0x7", "0x1") +
                  Listed(1, 3, 1, "AIX, 5.1.2", "0x5", "0x0"),
              nodes.lsguest({"-dlpar"}));
}

// The daemon stopped while a partition query is held there, the re-query
// operation's and one a managed-node event started on the local session's
// thread: the stop waits for the query, whose answer is taken on the
// session still open (and, for the event's, reported to the console's
// tool), and the daemon ends; it never hangs on the query nor cuts it.
TEST_F(LparLab, AStopDuringAPartitionQueryWaitsForItAndEnds) {
    const struct Case {
        const char* what;
        // Partition 2's answers, each query held long enough for the stop
        // to arrive under the one the case waits for.
        const char* answers;
        // The queries asked when that one is held.
        size_t queries;
        // Where that query's trace lines begin.
        const char* begins;
        // In them once the answer was taken.
        const char* answered;
        // The notice of the answer, if it makes one.
        const char* notice;
    } cases[] = {
        // Asked when it comes on, then again only by the re-query operation.
        {"re-query", "query error 0x12345\nqhold 20\n", 2, "Enter doRefresh",
         "WARNING: Empty rsp_array", ""},
        {"event", "query 0 0x7 0x1\nqhold 10\n", 1, "Status=ON",
         "DRc=0, DlparCaps=7, RemCmdCaps1=0x1", "[-m][9119-595*02AB][-p][2][-v][7][--cmds=1]"},
    };
    for (const Case& c : cases) {
        Nodes nodes;
        ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
        nodes.startReported();
        if (HasFatalFailure()) return;
        nodes.answers(2, c.answers);
        const size_t asked = count_of(nodes.calls(2), " query C\n");
        const size_t runs = count_of(nodes.trace(), c.begins);
        ASSERT_EQ("", nodes.setStatus(2, 0)) << c.what;
        ASSERT_EQ("", nodes.setStatus(2, 1)) << c.what;
        ASSERT_TRUE(qvtest::eventually(
            [&] {
                return count_of(nodes.calls(2), " query C\n") >= asked + c.queries &&
                       count_of(nodes.trace(), c.begins) > runs;
            },
            std::chrono::seconds(120)))
            << c.what << nodes.calls(2) << nodes.trace();
        ASSERT_EQ("", nodes.halt()) << c.what << nodes.calls(2);
        // The held query was answered, not cut by the sessions' end.
        const std::string t = nodes.trace();
        const std::string last = t.substr(t.rfind(c.begins));
        EXPECT_NE(std::string::npos, last.find(c.answered)) << c.what << last;
        EXPECT_EQ(std::string::npos, last.find("mc_invoke_action fails")) << c.what << last;
        if (*c.notice != '\0') {
            EXPECT_EQ(1u, nodes.noticesOf(c.notice)) << c.what << slurp(nodes.lab.path(1, kCapLog));
        }
    }
}

}  // namespace
