// The management server and a managed node on two lab nodes, each with its
// own controller and hub: node 1 runs nodekeeperd and logkeepd, node 2
// nodestub's management-server records.
#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>

#include "MgmtSvrSession.h"
#include "vivid_lab.h"

namespace {

using vividlab::Nodes;

class VividLab : public HubSuite {
  protected:
    static void SetUpTestSuite() {
        start_suite({"qvrmc"});
        vividlab::assemble();
    }
};

// A record of node 2 made there and reached from node 1 through the
// management domain: listed, its SyncData run with the scripted answer, the
// input nodestub received, and nodekeeperd serving node 1 beside it.
TEST_F(VividLab, NodestubAnswersThroughNode2sHub) {
    Nodes nodes;
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    nodes.startHubs();
    if (HasFatalFailure()) return;

    auto r = nodes.program(2, "resmaker",
                           {"Zyb.ManagementServer::Name::ms1::Hostname::node1::ManagerType::Dyx"});
    ASSERT_EQ(0, r.status) << r.out << r.err << nodes.trace(2) << nodes.output(2, "nodestub");

    // Node 1 in the management domain sees node 2's record.
    r = nodes.program(1, "reslister",
                      {"-s", "Zyb.ManagementServer::Hostname==\"node1\"::Hostname::ManagerType"},
                      3);
    EXPECT_EQ(0, r.status) << r.out << r.err << nodes.trace(1);
    EXPECT_NE(std::string::npos, r.out.find("node1::Dyx")) << r.out;

    // The action reaches nodestub on node 2, which answers its script.
    nodes.stubScript("uint32 0\nint32 4\nstring HW-7\n");
    r = nodes.program(1, "actrunner", {"-s", "Zyb.ManagementServer::Name==\"ms1\"::SyncData"}, 3);
    EXPECT_EQ(0, r.status) << r.out << r.err << nodes.trace(1) << nodes.trace(2);
    EXPECT_NE(std::string::npos, r.out.find("HW-7")) << r.out;
    EXPECT_NE(std::string::npos, nodes.stubCalls().find("SyncData 0")) << nodes.stubCalls();

    // nodekeeperd answers on node 1 itself; its start rewrites the hub's
    // table of the domain (no managed node yet), and the hub checks its
    // sessions again: a command in flight then may be cut.
    ASSERT_TRUE(qvtest::eventually([&] {
        r = nodes.program(1, "reslister", {"-s", "Zyb.DmsCtrl::::RemoteShell"});
        return r.status == 0;
    })) << r.out
        << r.err << nodes.output(1, "nodekeeperd");
    EXPECT_NE(std::string::npos, r.out.find("/usr/bin/ssh")) << r.out;
}

}  // namespace

namespace {

const std::string kProbeEnv[] = {"env", "QV_SEC_CONFIG=" + vividlab::kSecConfig,
                                 "QV_TESTMECH_SCRIPT=/var/qv/testmech.script"};

// mgmtsvrprobe run on node 1 to its end.
qvtest::RunResult Probe(Nodes& nodes, std::vector<std::string> args) {
    args.insert(args.begin(), bin("mgmtsvrprobe"));
    args.insert(args.begin(), std::begin(kProbeEnv), std::end(kProbeEnv));
    return nodes.lab.run(1, args);
}

void DefineRecord(Nodes& nodes, const std::string& name, const std::string& server) {
    auto r = nodes.program(
        2, "resmaker",
        {"Zyb.ManagementServer::Name::" + name + "::Hostname::" + server + "::ManagerType::Dyx"});
    ASSERT_EQ(0, r.status) << r.out << r.err << nodes.trace(2);
}

// Both hubs up and this server's record ms1 on node 2.
void StartWithRecord(Nodes& nodes) {
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    nodes.startHubs();
    if (testing::Test::HasFatalFailure()) return;
    DefineRecord(nodes, "ms1", "node1");
}

void Touch(Nodes& nodes, const std::string& name) {
    auto r = nodes.program(2, "actrunner",
                           {"-s", "Zyb.ManagementServer::Name==\"" + name + "\"::Touch"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
}

// The distributed set-up retried until node 1's hub answers; then each event
// of node 2's records: its hub down at first (the node not reachable), a
// ConfigChanged (reachable), the hub killed (left) and back, and the record
// undefined there (this server dropped).  Each line of the probe is what
// the managed-node class is told.
TEST_F(VividLab, TheServersSessionFollowsNode2) {
    Nodes nodes;
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    const std::string log = "/tmp/vividlab_probe.log";
    unlink(log.c_str());
    std::vector<std::string> watch(std::begin(kProbeEnv), std::end(kProbeEnv));
    watch.insert(watch.end(), {"QV_TIME_SCALE=0.1", bin("mgmtsvrprobe"), "watch"});
    nodes.lab.spawn(1, watch, log);
    auto seen = [&](const std::string& line, size_t times = 1) {
        const bool ok = qvtest::eventually(
            [&] { return count_of(slurp(log), line + "\n") >= times; }, vividlab::kPatience);
        EXPECT_TRUE(ok) << line << " x" << times << "\n" << slurp(log);
        return ok;
    };
    // No hub yet: the set-up fails and is tried again (2 s at this scale).
    ASSERT_TRUE(seen("retry", 2));
    nodes.startHub(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(seen("registered"));
    // Node 2 is in the domain but its hub is not up.
    EXPECT_TRUE(seen("heartbeat node2 0"));

    nodes.startHub(2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(nodes.nodeUp(2, 1));
    DefineRecord(nodes, "ms1", "node1");
    if (HasFatalFailure()) return;
    // A change of the record is an event of the reachable node; the
    // registration covers records made after it.
    Touch(nodes, "ms1");
    EXPECT_TRUE(seen("heartbeat node2 1"));

    peerlab::kill_hub(nodes.lab, 2);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(seen("heartbeat node2 0", 2));
    auto r = nodes.lab.run(
        2, {bin("subsysstart"), "-s", "qvrmc", "-e",
            qvtest::daemon_path() + " " + vividlab::kSecEnv, "-a", vividlab::kHubOptions});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    ASSERT_TRUE(nodes.nodeUp(2, 2));
    // The registration holds again once node 2 is back (its hub restarts
    // nodestub at the first command).
    ASSERT_TRUE(qvtest::eventually(
        [&] {
            Touch(nodes, "ms1");
            return count_of(slurp(log), "heartbeat node2 1\n") >= 2;
        },
        vividlab::kPatience))
        << slurp(log) << nodes.trace(1);

    // This server's record goes on node 2: the event names the server.
    r = nodes.program(2, "resremover", {"-s", "Zyb.ManagementServer::Name==\"ms1\""});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(seen("undefined node2 node1"));
    // The set-up ran once: no retry after it.
    EXPECT_EQ(1u, count_of(slurp(log), "registered\n")) << slurp(log);
}

// The last SyncData input nodestub recorded.
std::string LastSyncData(Nodes& nodes) {
    std::istringstream calls(nodes.stubCalls());
    std::string last;
    for (std::string l; std::getline(calls, l);)
        if (l.rfind("SyncData ", 0) == 0) last = l;
    return last;
}

// 35 pairs of distinct attributes of their own types (ids 2 .. 38 but the
// server's own name and node list).
std::string ThirtyFivePairs() {
    std::string s = "uint32 0\n";
    for (unsigned id = 2; id <= 38; ++id) {
        if (vivid::nodeAttrServers(id)) continue;
        s += "uint32 " + std::to_string(id) + "\n";
        switch (vivid::nodeAttrType(id)) {
            case QV_UINT64:
                s += "uint64 " + std::to_string(id) + "\n";
                break;
            case QV_UINT32:
                s += "uint32 1\n";
                break;
            case QV_INT32:
                s += "int32 -" + std::to_string(id) + "\n";
                break;
            default:
                s += "string v" + std::to_string(id) + "\n";
                break;
        }
    }
    return s;
}

// "SyncData" with a node: the input the node receives (9 elements, 5 on
// the console), its answer read whole or refused, a node without this
// server's record or without a hub; then this server's record removed
// there with the options {1}, a second removal finding nothing, and a node
// that cannot be reached.
TEST_F(VividLab, SyncDataAndTheServersRecordOnANode) {
    Nodes nodes;
    StartWithRecord(nodes);
    if (HasFatalFailure()) return;

    struct Case {
        const char* what;
        std::string script;
        std::vector<std::string> args;  // after "sync"
        std::string out;                // the probe's whole output, or
        std::string starts;             // its start (an error's text)
        size_t valueLines;              // values expected (with `starts`)
    };
    const std::vector<Case> cases = {
        {"pairs, an id above 41 skipped",
         "uint32 0\nuint32 4\nstring HW-7\nint32 50\nstring x\nuint32 20\nuint64 77\n",
         {"node2", "node1"},
         "value 4 string HW-7\nvalue 20 uint64 77\n",
         "",
         0},
        {"an id given twice: the last value",
         "uint32 0\nint32 6\nstring a\nint32 6\nstring b\n",
         {"node2", "node1"},
         "value 6 string b\n",
         "",
         0},
        {"35 pairs all taken",
         ThirtyFivePairs(),
         {"node2", "node1"},
         "",
         "value 2 string v2\n",
         35},
        {"a value of the wrong type",
         "uint32 0\nuint32 4\nstring a\nuint32 20\nstring 5\n",
         {"node2", "node1"},
         "",
         "error 0x10a 2655-050",
         0},
        {"a pair cut short",
         "uint32 0\nuint32 4\nstring a\nuint32 5\n",
         {"node2", "node1"},
         "",
         "error 0x10a 2655-050",
         0},
        {"an id that is no number",
         "uint32 0\nstring 4\nstring a\n",
         {"node2", "node1"},
         "",
         "error 0x10a 2655-050",
         0},
        {"no value", "uint32 0\n", {"node2", "node1"}, "nothing\n", "", 0},
        {"no record of this server",
         "uint32 0\n",
         {"node2", "node9"},
         "",
         "error 0x10b 2655-057",
         0},
        {"no hub on the node", "uint32 0\n", {"node3", "node1"}, "", "error ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nodes.stubScript(c.script);
        std::vector<std::string> args = {"sync"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = Probe(nodes, args);
        if (!c.out.empty()) {
            EXPECT_EQ(c.out, r.out) << r.err;
        } else {
            EXPECT_EQ(0u, r.out.find(c.starts)) << r.out << r.err;
            if (c.valueLines) {
                EXPECT_EQ(c.valueLines, count_of(r.out, "value ")) << r.out;
            }
        }
    }

    // What the node was given: the domain's settings and both name lists,
    // without the settings on the console.
    nodes.stubScript("uint32 0\n");
    const std::string names =
        "|int32:8|string_array:[node1]|int32:1000|string_array:[" + qvlab::Lab::address(0, 1) + "]";
    for (bool console : {false, true}) {
        std::vector<std::string> args = {"sync", "node2", "node1"};
        if (console) args.push_back("console");
        const size_t before = count_of(nodes.stubCalls(), "SyncData ");
        EXPECT_EQ("nothing\n", Probe(nodes, args).out);
        const std::string last = LastSyncData(nodes);
        EXPECT_EQ(before + 1, count_of(nodes.stubCalls(), "SyncData "));
        EXPECT_EQ(console
                      ? "SyncData 5|uint32:1" + names
                      : "SyncData 9|uint32:1|int32:10|string:5823-470|int32:11|string:SN42" + names,
                  last);
    }

    // This server's record removed on node 2 with the options {1}.
    auto r = Probe(nodes, {"remove", "node2", "node1"});
    EXPECT_EQ("removed 0\n", r.out) << r.err;
    EXPECT_NE(std::string::npos, nodes.stubCalls().find("Undefine 1|uint32:1\n"))
        << nodes.stubCalls();
    r = nodes.program(2, "reslister", {"-s", "Zyb.ManagementServer::::Name"});
    EXPECT_EQ(std::string::npos, r.out.find("ms1")) << r.out;
    // Nothing left to remove is no failure; a node without a hub is.
    EXPECT_EQ("removed 0\n", Probe(nodes, {"remove", "node2", "node1"}).out);
    EXPECT_EQ("removed -1\n", Probe(nodes, {"remove", "node3", "node1"}).out);
}

// One attribute of the managed node node2 as node 1's nodekeeperd answers.
std::string NodeAttr(Nodes& nodes, const std::string& attr) {
    auto r = nodes.program(1, "reslister", {"-s", "Zyb.ManagedNode::Hostname==\"node2\"::" + attr});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.status == 0 ? out : "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

// On node 2 a record of another server (ms9 of node9) made and undefined,
// then this server's record ms1 undefined.
void AnotherServersRecordThenThisOnesGo(Nodes& nodes) {
    DefineRecord(nodes, "ms9", "node9");
    if (testing::Test::HasFatalFailure()) return;
    for (const char* name : {"ms9", "ms1"}) {
        auto r = nodes.program(2, "resremover",
                               {"-s", std::string("Zyb.ManagementServer::Name==\"") + name + "\""});
        ASSERT_EQ(0, r.status) << name << r.out << r.err;
    }
}

// Node 2's record changed until node 1's nodekeeperd has node2 reachable
// (node 2's hub starts nodestub at the first command; the registration
// reaches a node only once it has joined).
bool TouchedUntilReachable(Nodes& nodes) {
    return qvtest::eventually(
        [&] {
            Touch(nodes, "ms1");
            return NodeAttr(nodes, "Status") == "1";
        },
        vividlab::kPatience);
}

// Managed node node2 (UniversalId 0x2002) through its records on node 2
// under nodekeeperd itself: node 2's hub stopped at first (unknown), then a
// change of its record (reachable), its hub killed and back; its own
// data fetched with SyncData; another server's record going changes
// nothing, this server's record going makes it unknown and pre-managed and
// takes it out of the hub's table; an undefine removes this server's
// record there, one of a node without a hub still succeeds.
TEST_F(VividLab, ManagedNode2FollowsItsRecords) {
    Nodes nodes;
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    nodes.startHub(1);
    if (HasFatalFailure()) return;
    qvtest::RunResult r;
    // nodekeeperd starts with the first request for one of its classes.
    ASSERT_TRUE(qvtest::eventually(
        [&] {
            r = nodes.program(1, "reslister", {"-s", "Zyb.DmsCtrl::::RemoteShell"});
            return r.status == 0;
        },
        vividlab::kPatience))
        << r.out << r.err << nodes.output(1, "nodekeeperd") << nodes.output(1, "qvrmc")
        << nodes.trace(1) << slurp("/var/adm/syslog.log");
    nodes.quickHeartbeats();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(qvtest::eventually([&] {
        r = nodes.program(1, "resmaker", {"Zyb.ManagedNode::Hostname::node2::UniversalId::0x2002"});
        return r.status == 0;
    })) << r.out
        << r.err << nodes.output(1, "nodekeeperd");
    auto status = [&](const std::string& want) {
        const bool ok = qvtest::eventually([&] { return NodeAttr(nodes, "Status") == want; },
                                           vividlab::kPatience);
        // The hub's own words first: a node 1 hub gone shows only as
        // session errors in the manager's trace.
        EXPECT_TRUE(ok) << want << " / " << NodeAttr(nodes, "Status") << "\n"
                        << nodes.output(1, "qvrmc")
                        << slurp(nodes.lab.path(1, "/var/qv/IW/log/mc/default"))
                        << slurp("/var/adm/syslog.log") << nodes.managerTrace(1, "Zyb.VIVID");
        return ok;
    };
    // Node 2 has no hub, and the node's share of the registration waits
    // for it to join: nothing is known of it yet.
    EXPECT_EQ("127", NodeAttr(nodes, "Status"));
    // Each Status value the daemon reports, as a client of node 1 sees it.
    const std::string reported = "/tmp/vividlab_status.log";
    unlink(reported.c_str());
    std::vector<std::string> watch(std::begin(kProbeEnv), std::end(kProbeEnv));
    watch.insert(watch.end(), {bin("mgmtsvrprobe"), "status", "node2"});
    nodes.lab.spawn(1, watch, reported);
    ASSERT_TRUE(qvtest::eventually([&] { return slurp(reported).find("watching\n") == 0; }))
        << slurp(reported);
    // From the first time node 2 is seen reachable.
    auto statusReports = [&] {
        const std::string all = slurp(reported);
        const size_t first = all.find("status 1\n");
        return first == std::string::npos ? "" : all.substr(first);
    };
    auto heartbeats = [&] {
        return count_of(nodes.managerTrace(1, "Zyb.VIVID"), "setHeartbeat: node2 1\n");
    };

    nodes.startHub(2);
    if (HasFatalFailure()) return;
    DefineRecord(nodes, "ms1", "node1");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(TouchedUntilReachable(nodes)) << NodeAttr(nodes, "Status") << nodes.trace(1);
    // Reachable again and again: reported once.
    const size_t seen = heartbeats();
    Touch(nodes, "ms1");
    Touch(nodes, "ms1");
    EXPECT_TRUE(qvtest::eventually([&] { return heartbeats() >= seen + 2; }))
        << nodes.managerTrace(1, "Zyb.VIVID");

    // The node's own data: an id above 41 ignored, the others stored.
    nodes.stubScript("uint32 0\nuint32 4\nstring HW-7\nint32 50\nstring x\nuint32 36\nstring c1\n");
    r = nodes.program(1, "actrunner",
                      {"-s", "Zyb.ManagedNode::Hostname==\"node2\"::SyncData::OperationFlag::0"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("node2")) << r.out;
    EXPECT_EQ("HW-7::c1", NodeAttr(nodes, "HWType::UserComment"));

    peerlab::kill_hub(nodes.lab, 2);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(status("0"));
    r = nodes.lab.run(
        2, {bin("subsysstart"), "-s", "qvrmc", "-e",
            qvtest::daemon_path() + " " + vividlab::kSecEnv, "-a", vividlab::kHubOptions});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    ASSERT_TRUE(TouchedUntilReachable(nodes)) << NodeAttr(nodes, "Status") << nodes.trace(1);

    // Another server's record going is nothing to this server; this one's
    // makes the node unknown, pre-managed, out of the hub's table.
    AnotherServersRecordThenThisOnesGo(nodes);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(status("127"));
    // Each change reported once, however many events told it.
    EXPECT_TRUE(qvtest::eventually([&] {
        return statusReports().find("status 127\n") != std::string::npos;
    })) << slurp(reported);
    EXPECT_EQ("status 1\nstatus 0\nstatus 1\nstatus 127\n", statusReports());
    EXPECT_EQ("0::PreManaged", NodeAttr(nodes, "UniversalId::Mode"));
    const std::string table = nodes.lab.path(1, "/var/qv/cfg/qvrmc.mntbl");
    EXPECT_EQ(std::string::npos, slurp(table).find("node2")) << slurp(table);

    // Undefining a node with an id removes this server's record there.
    r = nodes.program(1, "reschanger",
                      {"-s", "Zyb.ManagedNode::Hostname==\"node2\"::UniversalId::0x2002"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    DefineRecord(nodes, "ms1", "node1");
    if (HasFatalFailure()) return;
    // The node is slow to remove the record: the class takes a define
    // meanwhile, and the undefine is answered once the node has answered.
    const std::string hold = nodes.lab.path(2, "/var/qv/nodestub/hold");
    put(nodes.lab, 2, "/var/qv/nodestub/hold", "");
    const std::string removed = "/tmp/vividlab_remover.log";
    unlink(removed.c_str());
    nodes.lab.spawn(1,
                    {"sh", "-c",
                     "env " + vividlab::kSecEnv + " " + bin("resremover") +
                         " -s 'Zyb.ManagedNode::Hostname==\"node2\"'; echo status $?"},
                    removed);
    ASSERT_TRUE(qvtest::eventually(
        [&] { return nodes.stubCalls().find("Undefine 1|uint32:1\n") != std::string::npos; },
        vividlab::kPatience))
        << nodes.stubCalls() << slurp(removed);
    r = nodes.program(1, "resmaker", {"Zyb.ManagedNode::Hostname::node4::UniversalId::0x4004"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(fs::exists(hold)) << "the define waited for the node's answer";
    EXPECT_EQ(std::string::npos, slurp(removed).find("status")) << slurp(removed);
    fs::remove(hold);
    EXPECT_TRUE(
        qvtest::eventually([&] { return slurp(removed).find("status 0\n") != std::string::npos; },
                           vividlab::kPatience))
        << slurp(removed);
    r = nodes.program(1, "resremover", {"-s", "Zyb.ManagedNode::Hostname==\"node4\""});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    r = nodes.program(2, "reslister", {"-s", "Zyb.ManagementServer::::Name"});
    EXPECT_EQ(std::string::npos, r.out.find("ms1")) << r.out;
    // A node this server cannot reach: its record stays, the undefine holds.
    r = nodes.program(1, "resmaker", {"Zyb.ManagedNode::Hostname::node3::UniversalId::0x3003"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = nodes.program(1, "resremover", {"-s", "Zyb.ManagedNode::Hostname==\"node3\""});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", nodes.program(1, "reslister", {"-s", "Zyb.ManagedNode::::Hostname"}).out);
    // ... and is logged.
    EXPECT_NE(std::string::npos,
              nodes.managerTrace(1, "Zyb.VIVID")
                  .find("2655-052 Failed to remove ManagementServer resource entry on node node3."))
        << nodes.managerTrace(1, "Zyb.VIVID");
}

// The console's command, there while the test runs: nodekeeperd reads it
// once at its start.
struct Console {
    static inline const std::string kCommand = "/opt/vyt/bin/lsvyt";
    Console() {
        fs::create_directories(fs::path(kCommand).parent_path());
        std::ofstream(kCommand) << "#!/bin/sh\nexit 0\n";
        chmod(kCommand.c_str(), 0755);
    }
    ~Console() { unlink(kCommand.c_str()); }
};

// On the console the node is asked for its data without the domain's
// settings (5 elements), and this server's record going on the node
// removes the managed node, its table entry with it.
TEST_F(VividLab, OnTheConsoleTheServersRecordGoingRemovesTheNode) {
    Console console;
    Nodes nodes;
    StartWithRecord(nodes);
    if (HasFatalFailure()) return;
    qvtest::RunResult r;
    ASSERT_TRUE(qvtest::eventually([&] {
        r = nodes.program(1, "resmaker", {"Zyb.ManagedNode::Hostname::node2::UniversalId::0x2002"});
        return r.status == 0;
    })) << r.out
        << r.err << nodes.output(1, "nodekeeperd");
    EXPECT_NE(std::string::npos,
              nodes.managerTrace(1, "Zyb.VIVID").find("We are running on the Pym"));
    ASSERT_TRUE(TouchedUntilReachable(nodes)) << NodeAttr(nodes, "Status") << nodes.trace(1);

    nodes.stubScript("uint32 0\nuint32 36\nstring c5\n");
    const size_t before = count_of(nodes.stubCalls(), "SyncData ");
    r = nodes.program(1, "actrunner",
                      {"-s", "Zyb.ManagedNode::Hostname==\"node2\"::SyncData::OperationFlag::0"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("c5", NodeAttr(nodes, "UserComment"));
    const std::string last = LastSyncData(nodes);
    EXPECT_EQ(before + 1, count_of(nodes.stubCalls(), "SyncData "));
    EXPECT_EQ("SyncData 5|uint32:1|int32:8|string_array:[node1]|int32:1000|string_array:[" +
                  qvlab::Lab::address(0, 1) + "]",
              last);
    const std::string table = nodes.lab.path(1, "/var/qv/cfg/qvrmc.mntbl");
    EXPECT_NE(std::string::npos, slurp(table).find("node2")) << slurp(table);

    // Another server's record going is nothing; this one's removes the node.
    AnotherServersRecordThenThisOnesGo(nodes);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            return nodes.program(1, "reslister", {"-s", "Zyb.ManagedNode::::Hostname"}).out == "";
        },
        vividlab::kPatience))
        << nodes.managerTrace(1, "Zyb.VIVID");
    EXPECT_EQ(std::string::npos, slurp(table).find("node2")) << slurp(table);
}

}  // namespace
