// Zyb.ManagedNode behind the real hub: nodes defined, changed and undefined
// with the command-line programs, their entries in the hub's managed-node
// table (read back with the node-table library's dump), and the registry
// table written back after RegSyncDelay, at a stop, and not half-written by
// a kill.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ManagedNode.h"
#include "fakehub/control.h"
#include "nodetabs/di_table.h"
#include "resclient/mc_api.h"
#include "rm_node.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "sandbox_support.h"
#include "vivid/vivid_messages.h"
#include "vivid_node.h"

namespace {

namespace fs = std::filesystem;
using rmnode::program;

using vividnode::kManagers;
using vividnode::kRegistry;
using vividnode::kVivid;
const std::string kClass = "Zyb.ManagedNode";
const std::string kHosts =
    "10.37.200.11\tnode1.lab node1\n"
    "10.37.200.12\tnode2.lab node2 n2alias\n"
    "10.37.200.13\tnode3.lab node3\n";

std::string Out(const qvtest::RunResult& r) { return r.out + r.err; }

qvtest::RunResult Define(const std::string& pairs) {
    return program("resmaker", {kClass + "::" + pairs});
}

qvtest::RunResult Set(const std::string& host, const std::string& pairs) {
    return program("reschanger", {"-s", kClass + "::Hostname=='" + host + "'::" + pairs});
}

std::string List(const std::string& attrs, const std::string& selection = "") {
    return Out(program("reslister", {"-s", kClass + "::" + selection + "::" + attrs}));
}

// The hub's managed-node table as the node-table library prints it.
std::string NodeTable() { return vividnode::dumpTable(di_mn_dump_table_1); }

// One node's entry: its key token and its names and addresses in order.
std::string Entry(uint64_t id) {
    const std::string t = NodeTable();
    char head[40];
    std::snprintf(head, sizeof head, "Node ID = 0x%016llx", (unsigned long long)id);
    const size_t at = t.find(head);
    if (at == std::string::npos) return "";
    const size_t body = t.find('\n', at) + 1;
    const size_t next = t.find("Node ID", body);
    return t.substr(body, next == std::string::npos ? std::string::npos : next - body);
}

// The stored rows (Hostname and UserComment), read with the daemon's
// columns from the registry itself; "" and what failed on an error.
std::string StoredRows(std::string* failure = nullptr) {
    std::string rows;
    try {
        telk_rmf::RMTree tree(kRegistry.c_str());
        tree.mountTree();
        telk_rmf::RMBaseTable* t = telk_rmf::RMCreateResourceTable(
            &tree, vivid::kManagedNodeResources, vivid::kManagedNodeAttrs, vivid::kMnAttrCount,
            "ResourceHandle", nullptr, 1);
        const int n = rmshell::rowCount(t);
        for (int r = 0; r < n; ++r) {
            qv_value_t host{}, comment{};
            t->getFieldsByIndexV(unsigned(r), 2, const_cast<char*>("Hostname"), &host,
                                 const_cast<char*>("UserComment"), &comment);
            rows += std::string(host.ptr_char ? host.ptr_char : "") + "=" +
                    (comment.ptr_char ? comment.ptr_char : "") + ";";
            std::free(host.ptr_char);
            std::free(comment.ptr_char);
        }
        tree.closeTable(t);
        tree.unmountTree();
    } catch (std::exception& e) {
        if (failure) *failure = e.what();
    }
    return rows;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

size_t WriteBacks() {
    return Count(rmnode::managerTrace(kVivid), "ManagedNodeRccp::tableSync: written");
}

pid_t ManagerPid() {
    const std::string s = rmnode::shell(bin("subsysls") + " -s nodekeeperd");
    std::smatch m;
    if (!std::regex_search(s, m,
                           std::regex("nodekeeperd\\s+(?:[^\\s\\d]\\S*\\s+)?(\\d+)\\s+active")))
        return 0;
    return pid_t(std::stol(m[1]));
}

class ManagedNodeHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::ofstream(kHostsFile, std::ios::app) << kHosts;
        ASSERT_EQ("", vividnode::prepare(master_));
        // A managed node is reached over TCP/IP, where the "unix" mechanism
        // does not serve: the test mechanism after it, with one key for
        // every program (the hub's, the daemon's and the stand-in node's).
        std::ofstream(rmnode::kSecConfig, std::ios::trunc)
            << "10 unix 1 /var/qv/lib/unix.mpm I\n"
            << "20 test 99 " << QV_LIB_DIR << "/testmech.so I\n";
        std::ofstream("/var/qv/testmech.key") << "managed node key";
        chmod("/var/qv/testmech.key", 0600);
        std::ofstream(vividnode::kTestMechScript) << "key /var/qv/testmech.key\n";
        setenv("QV_TESTMECH_SCRIPT", vividnode::kTestMechScript.c_str(), 1);
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        rmnode::fresh(kManagers);
        for (const char* f : {"qvrmc.isdd", "qvrmc.mntbl"})
            unlink((std::string("/var/qv/cfg/") + f).c_str());
        hub();
        // The first request starts the daemon, which sends the table.
        ASSERT_EQ(0, program("reslister", {"-c", kClass + "::Variety"}).status);
    }
    void TearDown() override {
        hub_.reset();
        EXPECT_TRUE(stopped("qvrmc"));
        for (const auto& m : kManagers) {
            EXPECT_TRUE(rmnode::inoperative(m.subsystem));
            EXPECT_EQ("", qvtest::sanitizer_report(rmnode::outputOf(m.subsystem)));
        }
    }
    void hub() {
        hub_ = std::make_unique<Daemon>(
            "qvrmc", "",
            rmnode::hubEnvironment("0.25") + " QV_TESTMECH_SCRIPT=" + vividnode::kTestMechScript);
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        ASSERT_TRUE(qvtest::eventually([] {
            return program("deflister", {"-c", "Zyb.ManagedNode"}).status == 0;
        }));
    }
    // A manager the controller stopped is started again by it.
    static void restart() {
        rmnode::shell(bin("subsysstart") + " -s nodekeeperd");
        ASSERT_TRUE(qvtest::eventually([] { return ManagerPid() > 0; }));
    }
    static void delay(int seconds) {
        ASSERT_EQ(0, program("reschanger",
                             {"-s", "Zyb.DmsCtrl::::RegSyncDelay::" + std::to_string(seconds)})
                         .status);
    }

    static inline const std::string kHostsFile = "/etc/hosts";
    static inline pid_t master_ = 0;
    std::unique_ptr<Daemon> hub_;
};

TEST_F(ManagedNodeHub, ADefinedNodeIsInTheHubsTableUntilItsIdOrItGoes) {
    const qvtest::RunResult made = Define("Hostname::node1::UniversalId::0x1234");
    ASSERT_EQ(0, made.status) << Out(made);
    const std::string nodeIds = Out(program("reslister", {"-s", "Zyb.DmsCtrl::::NodeIDs"}));
    EXPECT_EQ("node1::node1::PreManaged::" + nodeIds.substr(0, nodeIds.find('\n')) + "\n",
              List("Hostname::Name::Mode::NodeIDs"));
    EXPECT_EQ(
        "\tKey Token = node1\n\tNode Name = node1\n\tNode Name = node1.lab\n"
        "\tIP Address = 10.37.200.11\n",
        Entry(0x1234))
        << NodeTable();

    // Its dynamic attributes: unknown reachability and power, its mode.
    EXPECT_EQ("127::127::PreManaged::0\n",
              List("Status::PowerStatus::InstallStatus::ConfigChanged"));
    ASSERT_EQ(0, Set("node1", "Mode::Managed").status);
    EXPECT_EQ("Managed\n", List("InstallStatus"));

    // A name with a domain gives the whole name, the short one, then the
    // resolved ones.
    ASSERT_EQ(0, Define("Hostname::node2.lab::UniversalId::0x22").status);
    EXPECT_EQ(
        "\tKey Token = node2.lab\n\tNode Name = node2.lab\n\tNode Name = node2\n"
        "\tNode Name = n2alias\n\tIP Address = 10.37.200.12\n",
        Entry(0x22))
        << NodeTable();

    // Renamed: the entry moves; Name follows.
    ASSERT_EQ(0, Set("node1", "Hostname::node3").status);
    EXPECT_EQ("node3::node3\n", List("Hostname::Name", "UniversalId==0x1234"));
    EXPECT_NE(std::string::npos, Entry(0x1234).find("Key Token = node3\n")) << NodeTable();

    // A new id moves the entry; id 0 removes it.
    const qvtest::RunResult moved = Set("node3", "UniversalId::5");
    ASSERT_EQ(0, moved.status) << Out(moved) << qvtest::slurp(rmnode::outputOf("nodekeeperd"));
    EXPECT_EQ("", Entry(0x1234));
    EXPECT_NE("", Entry(5)) << NodeTable();
    ASSERT_EQ(0, Set("node3", "UniversalId::0").status);
    EXPECT_EQ("", Entry(5)) << NodeTable();
    EXPECT_NE(std::string::npos, NodeTable().find("Key Token = node2.lab"));

    // Undefined: the entry goes with the node.
    const qvtest::RunResult gone =
        program("resremover", {"-s", kClass + "::Hostname=='node2.lab'"});
    EXPECT_EQ(0, gone.status) << Out(gone);
    EXPECT_EQ("", Entry(0x22)) << NodeTable();
    EXPECT_EQ("node3\n", List("Hostname"));
}

// A client's look-up of one host name is answered from the index, which
// follows every change and is rebuilt from the stored rows at a start; every
// other selection walks the table.  Both answer alike.
TEST_F(ManagedNodeHub, ALookUpByHostNameFollowsEveryChange) {
    ASSERT_EQ(0, Define("Hostname::node1::UniversalId::0x11").status);
    ASSERT_EQ(0, Define("Hostname::node2.lab").status);
    ASSERT_EQ(0, Set("node1", "Hostname::node3").status);
    const std::string none = "2612-023 No resources found.";
    struct Case {
        const char* selection;
        std::string rows;  // sorted
    };
    auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.selection);
            std::string out = List("Hostname", c.selection);
            std::vector<std::string> lines;
            for (std::istringstream in(out); std::getline(in, out);) lines.push_back(out + "\n");
            std::sort(lines.begin(), lines.end());
            std::string rows;
            for (const std::string& l : lines) rows += l;
            if (c.rows == none)
                EXPECT_NE(std::string::npos, rows.find(none)) << rows;
            else
                EXPECT_EQ(c.rows, rows);
        }
    };
    const std::vector<Case> cases = {
        {"Hostname==\"node3\"", "node3\n"},
        {" Hostname == 'node3' ", "node3\n"},
        {"Hostname==\"node1\"", none},  // renamed
        {"Hostname==\"NODE3\"", none},
        {"Hostname==\"node2.lab\"", "node2.lab\n"},
        {"Hostname==\"node3\" || Hostname==\"node2.lab\"", "node2.lab\nnode3\n"},
        {"Hostname==\"\"", none},
        {"UniversalId==0x11", "node3\n"},
    };
    check(cases);
    // Started again: the index is made from the stored rows.
    restart();
    ASSERT_TRUE(
        qvtest::eventually([] { return List("Hostname", "Hostname=='node3'") == "node3\n"; }));
    check(cases);
    // Removed: the name finds nothing.
    ASSERT_EQ(0, program("resremover", {"-s", kClass + "::Hostname=='node2.lab'"}).status);
    check({{"Hostname==\"node2.lab\"", none}, {"Hostname==\"node3\"", "node3\n"}});
}

TEST_F(ManagedNodeHub, ABurstOfChangesIsWrittenOnceAfterTheDelay) {
    delay(8);
    ASSERT_EQ(0, Define("Hostname::node1").status);
    ASSERT_TRUE(qvtest::eventually([] { return StoredRows() == "node1=;"; })) << StoredRows();
    const size_t before = WriteBacks();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(0, Set("node1", "UserComment::c" + std::to_string(i)).status);
    // The ten are one write, RegSyncDelay after the last.
    EXPECT_EQ("node1=;", StoredRows());
    ASSERT_TRUE(qvtest::eventually([] { return StoredRows() == "node1=c9;"; })) << StoredRows();
    ASSERT_TRUE(qvtest::eventually([before] { return WriteBacks() > before; }));
    EXPECT_EQ(before + 1, WriteBacks()) << rmnode::managerTrace(kVivid);
}

TEST_F(ManagedNodeHub, AStopWritesThePendingChangesAKillLosesAtMostThem) {
    delay(59);
    ASSERT_EQ(0, Define("Hostname::node1").status);
    ASSERT_EQ(0, Set("node1", "UserComment::kept").status);
    EXPECT_EQ("", StoredRows());
    // Stopped through the controller within the delay: nothing is lost.
    rmnode::shell(bin("subsyshalt") + " -s nodekeeperd");
    ASSERT_TRUE(rmnode::inoperative("nodekeeperd"));
    EXPECT_EQ("node1=kept;", StoredRows());

    // Killed within the delay: the ten changes may be lost, the table reads
    // whole with what was written before.
    restart();
    ASSERT_EQ("node1::kept\n", List("Hostname::UserComment"));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(0, Set("node1", "UserComment::lost" + std::to_string(i)).status);
    const pid_t pid = ManagerPid();
    ASSERT_GT(pid, 0) << rmnode::shell(bin("subsysls") + " -s nodekeeperd");
    ASSERT_EQ(0, kill(pid, SIGKILL));
    ASSERT_TRUE(qvtest::eventually([pid] { return kill(pid, 0) != 0; }));
    std::string failure;
    EXPECT_EQ("node1=kept;", StoredRows(&failure));
    EXPECT_EQ("", failure);
    ASSERT_TRUE(rmnode::inoperative("nodekeeperd"));
    // Started again, it serves the stored rows.
    restart();
    EXPECT_TRUE(qvtest::eventually([] { return List("Hostname::UserComment") == "node1::kept\n"; }))
        << List("Hostname::UserComment");
    // ... and finds its nodes by name again.
    EXPECT_EQ(0, Set("node1", "UserComment::again").status);
    const qvtest::RunResult dup = Define("Hostname::node1");
    EXPECT_NE(std::string::npos, Out(dup).find("2655-006")) << Out(dup);
}

TEST_F(ManagedNodeHub, RefusedDefinesAndSetsChangeNothing) {
    ASSERT_EQ(0, Define("Hostname::used::UniversalId::0x77::UserComment::u").status);
    ASSERT_EQ(0, Define("Hostname::other").status);
    const std::string rows = List("Hostname::Name::UserComment::AllowManageRequest::UniversalId");
    const std::string table = NodeTable();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"no Hostname", {kClass + "::UserComment::x"}, "2655-005"},
        {"Name given", {kClass + "::Hostname::n1::Name::n1"}, "2655-001"},
        {"a used Hostname", {kClass + "::Hostname::used"}, "2655-006"},
        {"an empty Hostname", {kClass + "::Hostname::\"\""}, "2655-035"},
        {"a quote in the Hostname", {kClass + "::Hostname::'a\"b'"}, "2655-035"},
        {"a leading -", {kClass + "::Hostname::-o"}, "2655-035"},
        {"a blank", {kClass + "::Hostname::'a b'"}, "2655-035"},
        {"a used UniversalId", {kClass + "::Hostname::n2::UniversalId::0x77"}, "2655-032"},
        {"AllowManageRequest 2", {kClass + "::Hostname::n3::AllowManageRequest::2"}, "2655-055"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qvtest::RunResult r = program("resmaker", c.args);
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, Out(r).find(c.message)) << Out(r);
    }
    const Case sets[] = {
        {"a used Hostname", {"Hostname::other"}, "2655-006"},
        {"an empty Hostname", {"Hostname::\"\""}, "2655-035"},
        {"a quote in the Hostname", {"Hostname::'x\"'"}, "2655-035"},
        {"a leading -", {"Hostname::-x"}, "2655-035"},
        {"Name", {"Name::x"}, "2610-805"},
        {"a used UniversalId", {"UniversalId::0x77"}, ""},
        {"AllowManageRequest 2", {"AllowManageRequest::2"}, "2655-055"},
    };
    for (const Case& c : sets) {
        SCOPED_TRACE(c.what);
        const qvtest::RunResult r = Set(*c.message ? "used" : "other", c.args[0]);
        if (*c.message) {
            EXPECT_NE(0, r.status);
            EXPECT_NE(std::string::npos, Out(r).find(c.message)) << Out(r);
        } else {
            EXPECT_NE(std::string::npos, Out(r).find("2655-032")) << Out(r);
        }
    }
    EXPECT_EQ(rows, List("Hostname::Name::UserComment::AllowManageRequest::UniversalId"));
    EXPECT_EQ(table, NodeTable());

    // A refused attribute does not hold up the others of the request.
    const qvtest::RunResult mixed = Set("used", "Name::x::HWType::t1::UserComment::v");
    EXPECT_NE(std::string::npos, Out(mixed).find("2610-805")) << Out(mixed);
    EXPECT_EQ("used::used::t1::v\n",
              List("Hostname::Name::HWType::UserComment", "Hostname=='used'"));
    // The same Hostname again is no rename.
    EXPECT_EQ(0, Set("used", "Hostname::used").status);

    // The class's one attribute is read-only.
    EXPECT_EQ("1\n", Out(program("reslister", {"-c", kClass + "::Variety"})));
    const qvtest::RunResult variety = program("reschanger", {"-c", kClass + "::Variety::2"});
    EXPECT_NE(std::string::npos, Out(variety).find("2610-805")) << Out(variety);
}

TEST_F(ManagedNodeHub, AnUndefineOfThreeHandlesOneUnknownRemovesTwo) {
    std::vector<std::string> handles;
    for (const char* h : {"node1", "node2.lab", "node3"}) {
        const qvtest::RunResult r = Define(std::string("Hostname::") + h);
        ASSERT_EQ(0, r.status) << Out(r);
        handles.push_back(r.out.substr(0, r.out.find('\n')));
    }
    ASSERT_EQ(0, program("resremover", {"-r", handles[2]}).status);
    const qvtest::RunResult r =
        program("resremover", {"-r", handles[0], "-r", handles[1], "-r", handles[2]});
    EXPECT_NE(0, r.status);
    EXPECT_EQ(1u, Count(Out(r), "ERROR")) << Out(r);
    EXPECT_NE(std::string::npos, Out(r).find("2610-808")) << Out(r);
    EXPECT_NE(std::string::npos, List("Hostname").find("2612-023 No resources found."));
}

TEST_F(ManagedNodeHub, SyncDataChecksItsInputBeforeItAsksTheNode) {
    ASSERT_EQ(0, Define("Hostname::node1").status);
    const std::string sel = kClass + "::Hostname=='node1'";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"flag 1", {"-s", sel + "::SyncData::OperationFlag::1"}, "2655-050"},
        {"no input", {"-s", sel + "::SyncData"}, "2655-050"},
        // A good request goes to the node, which this server cannot reach:
        // the client library's error of the session.
        {"flag 0", {"-s", sel + "::SyncData::OperationFlag::0"}, "2610-602"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qvtest::RunResult r = program("actrunner", c.args);
        EXPECT_NE(std::string::npos, Out(r).find(c.message)) << Out(r);
    }
    EXPECT_EQ("node1::PreManaged\n", List("Hostname::Mode"));
}

// A managed node's hub standing in on every address of the sandbox (the
// fake hub on the port of "viz"): it takes the server's sessions, lists the
// record of the server "ms1" and answers SyncData with `answer` (its
// scenario's steps).  Its process id, or -1.
pid_t StandInNode(const std::string& answer, const std::string& blocks = "") {
    const std::string scenario = "/var/qv/standin.scn";
    std::ofstream(scenario, std::ios::trunc) << "handshake\ntcp\n"
                                                "class Zyb.ManagementServer 60\n"
                                                "  persistent Hostname 1 string\n"
                                                "  persistent ManagerType 2 string\n"
                                                "  action SyncData\n"
                                                "  resource 1/0/0/0/0/1\n"
                                                "  set Hostname string:ms1\n"
                                                "  set ManagerType string:Dyx\n"
                                                "end\n"
                                                "on 0x80000033 SyncData\n"
                                             << answer << "end\n"
                                             << blocks;
    return fakehub::start_hub(bin("fakehubd"), {"-s", scenario, "-l", "/var/qv/standin.soc"});
}

// A node whose hub takes the session and lists this server's record but
// never answers SyncData (the fake hub on "qvremote", the sandbox's second
// loopback address): each SyncData is answered with the node's silence once
// the answer limit (60 s, scaled) has passed, so the requests waiting for
// it, and the node's lock, are given back; the node's row is unchanged.
TEST_F(ManagedNodeHub, SyncDataOfANodeThatNeverAnswersEndsAtTheLimit) {
    const pid_t node = StandInNode("  rsp last\n  hold\n");
    ASSERT_GT(node, 0);
    ASSERT_EQ(0, Define("Hostname::qvremote::ManagementServer::ms1::UserComment::c0").status);
    constexpr int kRequests = 2;
    std::vector<qvtest::RunResult> answers(kRequests);
    std::vector<std::thread> requests;
    for (int i = 0; i < kRequests; ++i)
        requests.emplace_back([&, i] {
            answers[i] = program("actrunner", {"-s", kClass + "::Hostname=='qvremote'::SyncData::"
                                                              "OperationFlag::0"});
        });
    // A request still waiting at the runner's deadline is killed.
    for (std::thread& t : requests) t.join();
    fakehub::stop_hub(node);
    for (const qvtest::RunResult& r : answers) {
        EXPECT_FALSE(r.timed_out) << "SyncData still waited for the silent node";
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, Out(r).find("2655-211")) << Out(r);
        EXPECT_NE(std::string::npos, Out(r).find("qvremote")) << Out(r);
    }
    EXPECT_EQ("qvremote::c0\n", List("Hostname::UserComment"));
}

// Nodes whose answers to SyncData, released together, all give the same
// new Hostname while a client defines that name: the answers are applied
// (the node's lock given back, the class lock taken for the name's check
// and write), one node or the define holds the name, and the others are
// refused with 2655-006.
TEST_F(ManagedNodeHub, NodesAnsweringOneNewNameAtOnceLeaveItToOne) {
    constexpr int kNodes = 4;
    constexpr int kRounds = 12;
    {
        std::ofstream hosts(kHostsFile, std::ios::app);
        for (int r = 0; r < kRounds; ++r)
            for (int i = 0; i < kNodes; ++i)
                hosts << "127.0.0." << 2 + i << "\tsd" << r << "-" << i << "\n";
    }
    bool one = true;
    for (int r = 0; r < kRounds && one; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        const std::string name = "renamed" + std::to_string(r);
        const pid_t node = StandInNode(
            "  rsp last\n  handle 1/0/0/0/0/1\n  u32 0\n  u32 0\n  u32 1\n"
            "  value sd(uint32:0, uint32:2, string:" +
                name + ")\n  hold\n",
            "block go\n  send\nend\n");
        ASSERT_GT(node, 0);
        fakehub::Control ctl;
        for (int i = 0; i < kNodes; ++i)
            ASSERT_EQ(0, Define("Hostname::sd" + std::to_string(r) + "-" + std::to_string(i) +
                                "::ManagementServer::ms1")
                             .status);
        std::vector<std::thread> clients;
        for (int i = 0; i < kNodes; ++i)
            clients.emplace_back([r, i] {
                program("actrunner",
                        {"-s", kClass + "::Hostname=='sd" + std::to_string(r) + "-" +
                                   std::to_string(i) + "'::SyncData::OperationFlag::0"});
            });
        // Every node's answer goes out at once, once each has been asked.
        const std::vector<uint8_t> action = {0x33, 0x00, 0x00, 0x80};
        std::set<int> asked;
        const bool allAsked = qvtest::eventually([&] {
            for (const fakehub::RecordedGroup& g : ctl.records())
                if (std::search(g.bytes.begin(), g.bytes.end(), action.begin(), action.end()) !=
                    g.bytes.end())
                    asked.insert(g.session);
            return asked.size() == size_t(kNodes);
        });
        EXPECT_TRUE(allAsked) << asked.size() << " nodes asked";
        std::thread define([name] { Define("Hostname::" + name); });
        for (int session : asked) ctl.push(session, "go");
        define.join();
        for (std::thread& c : clients) c.join();
        fakehub::stop_hub(node);
        const std::string names = List("Hostname");
        one = Count(names, name + "\n") == 1;
        EXPECT_TRUE(one) << names;
    }
}

// Eight clients at once define, rename and change nodes, and race for one
// host name: no deadlock, each name held by one node, and the hub's table
// agreeing with the rows.
TEST_F(ManagedNodeHub, EightClientsAtOnceLeaveOneNodePerName) {
    constexpr int kClients = 8;
    constexpr int kRounds = 8;
    {
        // Every name resolves, each to an address of its own.
        std::ofstream hosts(kHostsFile, std::ios::app);
        hosts << "10.37.202.1\ttaken\n";
        for (int t = 0; t < kClients; ++t)
            for (int i = 0; i < kRounds; ++i) {
                const std::string n = std::to_string(t) + "-" + std::to_string(i);
                hosts << "10.37.203." << t * 10 + i + 1 << "\tc" << n << "\n";
                hosts << "10.37.204." << t * 10 + i + 1 << "\trc" << n << "\n";
            }
    }
    std::vector<std::thread> clients;
    std::atomic<int> sharedMade{0}, failures{0};
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([t, &sharedMade, &failures] {
            if (Define("Hostname::shared").status == 0) ++sharedMade;
            for (int i = 0; i < kRounds; ++i) {
                const std::string name = "c" + std::to_string(t) + "-" + std::to_string(i);
                char id[24];
                std::snprintf(id, sizeof id, "0x%x", 0x1000 + t * 100 + i);
                if (Define("Hostname::" + name + "::UniversalId::" + id).status != 0) ++failures;
                if (Set(name, "Hostname::r" + name).status != 0) ++failures;
                if (Set("r" + name, "UserComment::v" + std::to_string(i)).status != 0) ++failures;
                // Everyone renames a node of its own to the same name: one
                // of them at a time may hold it.
                Set("r" + name, "Hostname::taken");
            }
        });
    for (std::thread& c : clients) c.join();
    EXPECT_EQ(1, sharedMade.load());
    EXPECT_EQ(0, failures.load());

    std::istringstream rows(List("Hostname::Name::UniversalId"));
    std::set<std::string> names;
    size_t withId = 0;
    const std::string table = NodeTable();
    for (std::string line; std::getline(rows, line);) {
        const size_t a = line.find("::"), b = line.find("::", a + 2);
        ASSERT_NE(std::string::npos, b) << line;
        const std::string host = line.substr(0, a);
        EXPECT_EQ(host, line.substr(a + 2, b - a - 2));
        EXPECT_TRUE(names.insert(host).second) << "two nodes named " << host;
        const uint64_t id = std::stoull(line.substr(b + 2), nullptr, 0);
        if (id == 0) continue;
        ++withId;
        EXPECT_NE(std::string::npos, Entry(id).find("Key Token = " + host + "\n"))
            << host << " " << table;
    }
    EXPECT_EQ(size_t(kClients * kRounds + 1), names.size());
    EXPECT_EQ(withId, Count(table, "Node ID = "));
}

// The values of each event a client's registration received.
struct Reports {
    std::vector<std::string> got;
    static void cb(mc_sess_hndl_t, mc_event_2_t* e, void* arg) {
        std::string text;
        for (uint32_t i = 0; i < e->mc_attr_count; ++i) {
            const mc_attribute_t& a = e->mc_attrs[i];
            if (a.mc_at_dtype == QV_CHAR_PTR_ARRAY && a.mc_at_value.ptr_array != nullptr)
                for (uint32_t k = 0; k < a.mc_at_value.ptr_array->element_count; ++k)
                    text +=
                        std::string(k ? "," : "") + a.mc_at_value.ptr_array->elements[k].ptr_char;
            else if (a.mc_at_dtype == QV_CHAR_PTR && a.mc_at_value.ptr_char != nullptr)
                text += a.mc_at_value.ptr_char;
        }
        static_cast<Reports*>(arg)->got.push_back(text);
        mc_free_response_1(e);
    }
};

// A client session of the test's own on the local hub; its events are
// dispatched while a condition is awaited.
struct Client {
    mc_sess_hndl_t h{};
    int fd = -1;
    bool ok = false;
    Client() {
        setenv("QV_SEC_CONFIG", rmnode::kSecConfig.c_str(), 1);
        qv_contact_t local{};
        local.type = QV_CONTACT_LOCAL;
        ok = mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h) == 0 &&
             mc_get_descriptor_1(h, &fd) == 0;
    }
    ~Client() {
        if (ok) mc_end_session_1(h);
    }
    bool until(const std::function<bool()>& done) {
        return qvtest::eventually([&] {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) mc_dispatch_1(h, MC_DISPATCH_OPTS_WAIT);
            return done();
        });
    }
};

// A registration's answer (read after the call: a reference): "" when it
// holds, else what it says.
std::string Registered(int rc, mc_reg_rsp_t*& r) {
    std::string why;
    if (rc != 0 || r == nullptr)
        why = "rc " + std::to_string(rc);
    else if (r->mc_error.mc_errnum != 0)
        why = r->mc_error.mc_error_msg ? r->mc_error.mc_error_msg : "error";
    if (r != nullptr) mc_free_response_1(r);
    r = nullptr;
    return why;
}

TEST_F(ManagedNodeHub, AChangeIsReportedWithTheNamesItWrote) {
    ASSERT_EQ(0, Define("Hostname::node1").status);
    Client client;
    ASSERT_TRUE(client.ok);
    const mc_sess_hndl_t h = client.h;
    struct Watch {
        const char* expression;
        Reports reports;
    } watches[] = {{"ChangedAttributes |< {\"UserComment\"}", {}},
                   {"InstallStatus == \"Managed\"", {}}};
    mc_enumerate_rsp_t* e = nullptr;
    qv_uint32_t n = 0;
    ASSERT_EQ(0, mc_enumerate_resources_bp_1(h, &e, &n, kClass.c_str(), nullptr));
    ASSERT_TRUE(n == 1 && e[0].mc_rsrc_handle_count == 1);
    const qv_resource_handle_t node = e[0].mc_rsrc_handles[0];
    mc_free_response_1(e);
    for (Watch& w : watches) {
        mc_reg_rsp_t* r = nullptr;
        ASSERT_EQ(
            "", Registered(mc_reg_event_handle_bp_2(h, &r, MC_REG_OPTS_NONE, node, nullptr, 0,
                                                    w.expression, nullptr, Reports::cb, &w.reports),
                           r));
    }
    auto awaited = [&](const Reports& r, size_t n) {
        return client.until([&] { return r.got.size() >= n; });
    };
    // The names of the attributes written, in the request's order.
    ASSERT_EQ(0, Set("node1", "HWType::t1::UserComment::c1").status);
    ASSERT_TRUE(awaited(watches[0].reports, 1));
    EXPECT_EQ("HWType,UserComment", watches[0].reports.got[0]);
    // A rename writes Name too; Mode is reported as InstallStatus.
    ASSERT_EQ(0, Set("node1", "UserComment::c2::Hostname::node3::Mode::Managed").status);
    ASSERT_TRUE(awaited(watches[0].reports, 2));
    EXPECT_EQ("UserComment,Hostname,Name,Mode", watches[0].reports.got[1]);
    ASSERT_TRUE(awaited(watches[1].reports, 1));
    EXPECT_EQ("Managed", watches[1].reports.got[0]);
    // A refused set is not reported: the next report is the next change's.
    EXPECT_NE(0, Set("node3", "AllowManageRequest::2").status);
    EXPECT_NE(0, Set("node3", "Hostname::-x").status);
    ASSERT_EQ(0, Set("node3", "UserComment::c3").status);
    ASSERT_TRUE(awaited(watches[0].reports, 3));
    EXPECT_EQ("UserComment", watches[0].reports.got[2]);
}

// The class's ResourceDefined once per node made (by a define or by a
// conversion that finds no node), never for a refused define nor for a
// change of a node that exists.  The ResourceUndefined of a last undefine
// arrives after every earlier event, so by then the count is final.
TEST_F(ManagedNodeHub, ResourceDefinedIsReportedOncePerNodeMade) {
    Client client;
    ASSERT_TRUE(client.ok);
    struct Counted {
        const char* expression;
        std::atomic<int> got{0};
        static void cb(mc_sess_hndl_t, mc_class_event_t* e, void* arg) {
            if (e->mc_error.mc_errnum == 0) ++static_cast<Counted*>(arg)->got;
            mc_free_response_1(e);
        }
    } defined{"ResourceDefined"}, undefined{"ResourceUndefined"};
    for (Counted* c : {&defined, &undefined}) {
        mc_reg_rsp_t* r = nullptr;
        ASSERT_EQ("", Registered(mc_reg_class_event_bp_1(client.h, &r, MC_REG_OPTS_NONE,
                                                         kClass.c_str(), nullptr, 0, c->expression,
                                                         nullptr, Counted::cb, c),
                                 r));
    }
    auto awaited = [&](const Counted& c, int n) {
        return client.until([&] { return c.got.load() >= n; });
    };
    ASSERT_EQ(0, Define("Hostname::node1").status);
    ASSERT_TRUE(awaited(defined, 1));
    ASSERT_EQ(0, program("resmaker", {"Zyb.PreManagedNode::Hostname::pm1"}).status);
    const std::string convert = "Zyb.PreManagedNode::Hostname=='pm1'::ConvertToManagedNode";
    struct Step {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        bool succeeds;
    };
    const Step steps[] = {
        {"a used Hostname", "resmaker", {kClass + "::Hostname::node1"}, false},
        {"no Hostname", "resmaker", {kClass + "::UserComment::x"}, false},
        {"AllowManageRequest 2",
         "resmaker",
         {kClass + "::Hostname::n2::AllowManageRequest::2"},
         false},
        {"a set", "reschanger", {"-s", kClass + "::Hostname=='node1'::UserComment::c"}, true},
        {"a conversion that makes a node", "actrunner", {"-s", convert + "::UniversalId::9"}, true},
        {"a conversion that updates it", "actrunner", {"-s", convert + "::UniversalId::9"}, true},
        {"one that is refused", "actrunner", {"-t", "-s", convert + "::(QV_UINT32)::9"}, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const qvtest::RunResult r = program(s.program, s.args);
        EXPECT_EQ(s.succeeds, r.status == 0) << Out(r);
    }
    const std::string names = List("Hostname");  // in no order of theirs
    EXPECT_TRUE(names == "node1\npm1\n" || names == "pm1\nnode1\n") << names;
    ASSERT_EQ(0, program("resremover", {"-s", kClass + "::Hostname=='pm1'"}).status);
    ASSERT_TRUE(awaited(undefined, 1));
    EXPECT_EQ(2, defined.got.load());
    EXPECT_EQ(1, undefined.got.load());
}

}  // namespace
