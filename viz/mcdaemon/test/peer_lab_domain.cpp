// Two hubs of one peer domain on two lab nodes: each node with its
// heartbeat and group-services daemons (the simulators), its controller,
// its hub and rmstub as FakeRM; both hubs in the peer group, reliable
// messaging in single-cluster form.  A client on node 1 lists and changes
// a resource of node 2; a registration follows its resource to the node
// that now serves it, and comes back when that node goes; a globalized
// selection follows its class, and a chain of redirects between the two
// nodes stops at its last hop.
#include <sys/wait.h>

#include <algorithm>
#include <sstream>

#include "peer_lab_support.h"

namespace {

// Node k's heartbeat daemon knows the two nodes, always alive.
const char kLabDescription[] =
    "max_nodes 4\nadapters_per_node 2\nheartbeat off\n"
    "network 0 qvnet0 ether\nnetwork 1 qvnet1 ether\n"
    "node 1 node1\nnode 2 node2\n"
    "adapter 1 0 10.61.0.1 ether\nadapter 1 1 10.61.1.1 ether\n"
    "adapter 2 0 10.61.0.2 ether\nadapter 2 1 10.61.1.2 ether\n";

class PeerDomain : public HubSuite {
  protected:
    static void SetUpTestSuite() { start_suite({"qvrmc"}); }
};

// The two nodes, each with `tables[k]` as rmstub's table (Test.B's
// resource rK of Limit K fixed on node K, then what the case adds).
class DomainHubs {
  public:
    explicit DomainHubs(std::map<int, std::string> more) : lab(2) {
        if (!lab.ok()) return;
        mech = peerlab::use_testmech(lab);
        for (int k = 1; k <= 2; ++k) {
            const std::string n = std::to_string(k);
            peerlab::serve_test_b(lab, k,
                                  "class 13\nfixed 13\nname 13 0 Name\nname 13 1 Limit\n"
                                  "resource 13 " +
                                      n + " 0=string:r" + n + " 1=int32:" + n +
                                      " 2=uint64_array:" + std::to_string(peerlab::node_id(k)) +
                                      "\nclass 14\nname 14 0 Name\n" + more[k],
                                  "DEFAULT\n * * rw\n");
        }
    }
    // Every node's daemons, node 1 first; both hubs in the peer group.
    void start() {
        const std::string cdb = peerlab::node_class_database();
        for (int k = 1; k <= 2; ++k) {
            peerlab::start_peer_node(lab, k, kLabDescription, cdb,
                                     "/tmp/peerdomain_daemons" + std::to_string(k) + ".log");
            if (::testing::Test::HasFatalFailure()) return;
            ASSERT_EQ(0, lab.run(k, {"setsid", "-f", bin("subsysmaster")}).status);
            ASSERT_TRUE(qvtest::eventually(
                [&] {
                    return lab.run(k, {bin("subsysls"), "-a"}).status == 0;
                },
                std::chrono::seconds(60)));
            // The peer-domain table, written on the node through the library
            // (which tells the hub through the node's controller).
            auto r = lab.run(k, {bin("domaintab"), peerlab::node_id_text(1) + ":1:node1",
                                 peerlab::node_id_text(2) + ":2:node2"});
            ASSERT_EQ(0, r.status) << r.out << r.err;
            r = lab.run(k, {bin("subsysstart"), "-s", "qvrmc", "-e",
                            "MONITORD_FORCE_CLUSTER_MODE=1 NODEUTIL_STANDIN_NODE_NUMBER=" +
                                std::to_string(k) + " " + mech,
                            "-a", "-d pci=1 -d gsi=1 -d rmctrl=1"});
            ASSERT_EQ(0, r.status) << r.out << r.err;
        }
        // Node 2 joined the group node 1 had formed; node 1 saw it join.
        ASSERT_TRUE(qvtest::eventually(
            [&] {
                return trace(2).find("gsi: joined peer group as 0x00020003, 1 peers up") !=
                           std::string::npos &&
                       trace(1).find("pci: registrations to node 2 of domain 0") !=
                           std::string::npos;
            },
            std::chrono::seconds(120)))
            << trace(1) << trace(2);
    }
    std::string trace(int k) { return peerlab::hub_trace(lab, k); }
    std::string calls(int k) { return slurp(lab.path(k, "/var/qv/rmstub/calls")); }
    // A program on node 1 in peer-domain scope, to its end.
    qvtest::RunResult client(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"env", "QV_MANAGEMENT_SCOPE=2", mech});
        return lab.run(1, argv);
    }
    bool serving(int k) {
        return lab.run(k, {bin("subsysls"), "-l", "-s", "qvrmc"}).out.find("Data segment size") !=
               std::string::npos;
    }
    ~DomainHubs() {
        for (int k = 1; k <= 2; ++k) {
            lab.run(k, {bin("subsyshalt"), "-s", "qvrmc"});
            peerlab::put(lab, k, "/var/qv/rmstub/until", "");
        }
    }
    qvlab::Lab lab;
    std::string mech;
};

// Test.C's resource c5 on both nodes (Load 11 on node 1, 22 on node 2);
// node 1's manager says it is served on node 2 once /var/qv/rmstub/move
// is there.
std::map<int, std::string> c5_moving_to_node_2() {
    return {{1, "resource 14 5 0=string:c5 d0=int32:11\nmove 14 5 " + peerlab::node_id_text(2) +
                    " /var/qv/rmstub/move\n"},
            {2, "resource 14 5 0=string:c5 d0=int32:22\n"}};
}

// A registration of c5's Load on node 1 in peer-domain scope (`vizcall
// watch` until its `events`th event, its output in `log`, its pid in
// `*pid`): once it has node 1's value, node 1's manager says c5 moved.
void watch_c5_move(DomainHubs& hubs, const std::string& log, const char* events, pid_t* pid) {
    unlink(log.c_str());
    *pid = hubs.lab.spawn(1,
                          {"env", hubs.mech, bin("vizcall"), "-s", "peer", "watch", "Test.C",
                           "Name=='c5'", "Load>0", events},
                          log);
    ASSERT_TRUE(qvtest::eventually([&] {
        return slurp(log).find("event::0x0::node1::Load::11\n") != std::string::npos;
    })) << slurp(log)
        << hubs.trace(1);
    peerlab::put(hubs.lab, 1, "/var/qv/rmstub/move", "");
}

}  // namespace

// Test.B is subdivided: each hub's manager serves its own node's resource.
// The client on node 1 sees both with their nodes' names and changes node
// 2's, which node 2's manager is asked to set.
TEST_F(PeerDomain, AClientListsAndChangesAResourceOfTheOtherNode) {
    DomainHubs hubs({});
    ASSERT_TRUE(hubs.lab.ok()) << hubs.lab.error();
    hubs.start();
    if (HasFatalFailure()) return;
    auto r = hubs.client({bin("reslister"), "-s", "Test.B::::Name::Limit::NodeNameList"});
    EXPECT_EQ(0, r.status) << r.out << r.err << hubs.trace(1);
    EXPECT_EQ((std::vector<std::string>{"r1::1::{node1}", "r2::2::{node2}"}),
              peerlab::sorted_lines(r.out))
        << r.err;
    r = hubs.client({bin("reschanger"), "-s", "Test.B::Name=='r2'::Limit::7"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    r = hubs.client({bin("reslister"), "-s", "Test.B::Name=='r2'::Limit"});
    EXPECT_EQ("7\n", r.out) << r.err;
    EXPECT_NE(std::string::npos, hubs.calls(2).find(" SetAttributeValues 2 1=int32:7\n"))
        << hubs.calls(2);
    EXPECT_EQ(std::string::npos, hubs.calls(1).find("SetAttributeValues")) << hubs.calls(1);
}

// Test.C is globalized: both managers know resource c5.  A registration
// on node 1 watches it there until node 1's manager says it is now served
// on node 2: the client hears that monitoring is suspended on node 1,
// whose manager is asked to stop monitoring it, then the registration goes
// on to node 2, whose manager reports its value, and the client hears it
// with node 2's name.  The client's end unregisters it at node 2 too (its
// manager stops the monitoring), and node 1's hub goes on serving.
TEST_F(PeerDomain, ARegistrationFollowsItsResourceToTheNodeThatNowServesIt) {
    DomainHubs hubs(c5_moving_to_node_2());
    ASSERT_TRUE(hubs.lab.ok()) << hubs.lab.error();
    hubs.start();
    if (HasFatalFailure()) return;
    const std::string log = "/tmp/peerdomain_watch.log";
    pid_t watch = -1;
    watch_c5_move(hubs, log, "3", &watch);
    if (HasFatalFailure()) return;
    int status = -1;
    ASSERT_TRUE(qvtest::eventually([&] { return waitpid(watch, &status, WNOHANG) == watch; },
                                   std::chrono::seconds(150)))
        << slurp(log);
    EXPECT_EQ(0, status);
    EXPECT_EQ(
        "registered::0x0\nevent::0x0::node1::Load::11\nevent::0x40015::node1::Load::11\n"
        "event::0x0::node2::Load::22\n",
        slurp(log))
        << hubs.trace(1) << hubs.trace(2);
    EXPECT_TRUE(qvtest::eventually([&] {
        return hubs.calls(1).find(" StopMonitoringResourceAttrs 5 0\n") != std::string::npos;
    })) << hubs.calls(1);
    EXPECT_NE(std::string::npos, hubs.trace(1).find("pci: ctb 0 redirected to node 2"))
        << hubs.trace(1);
    EXPECT_TRUE(qvtest::eventually([&] {
        return hubs.calls(2).find(" StopMonitoringResourceAttrs 5 0\n") != std::string::npos;
    })) << hubs.calls(2);
    EXPECT_TRUE(hubs.serving(1));
    EXPECT_TRUE(hubs.serving(2));
}

// The registration that followed c5 to node 2 loses node 2 (its hub
// stops, and leaves the peer group): the client hears that monitoring is
// suspended there, naming node 2, and the registration is tried on node 1
// again, whose manager, now serving c5, reports its value.  (It stayed
// with the node gone, and the client heard nothing more.)
TEST_F(PeerDomain, ARegistrationWhoseNodeGoesIsWatchedHereAgain) {
    DomainHubs hubs(c5_moving_to_node_2());
    ASSERT_TRUE(hubs.lab.ok()) << hubs.lab.error();
    hubs.start();
    if (HasFatalFailure()) return;
    const std::string log = "/tmp/peerdomain_watch_lost.log";
    pid_t watch = -1;
    watch_c5_move(hubs, log, "5", &watch);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(qvtest::eventually([&] {
        return slurp(log).find("event::0x0::node2::Load::22\n") != std::string::npos;
    })) << slurp(log)
        << hubs.trace(1) << hubs.trace(2);
    auto r = hubs.lab.run(2, {bin("subsyshalt"), "-s", "qvrmc"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    int status = -1;
    ASSERT_TRUE(qvtest::eventually([&] { return waitpid(watch, &status, WNOHANG) == watch; },
                                   std::chrono::seconds(150)))
        << slurp(log) << hubs.trace(1);
    EXPECT_EQ(0, status);
    EXPECT_EQ(
        "registered::0x0\nevent::0x0::node1::Load::11\nevent::0x40015::node1::Load::11\n"
        "event::0x0::node2::Load::22\nevent::0x40015::node2\nevent::0x0::node1::Load::11\n",
        slurp(log))
        << hubs.trace(1);
    EXPECT_NE(std::string::npos, hubs.trace(1).find("redirected to node 1 (hop 1)"))
        << hubs.trace(1);
    EXPECT_TRUE(hubs.serving(1));
}

// A query by selection of Test.C: node 1's manager says the class is
// served on node 2, whose manager says node 1.  The enumeration the hub
// makes for the selection follows each (node 2's hub tells node 1's where
// to go) until its hop count is spent back on node 1, whose answer is that
// the class is not available there.
TEST_F(PeerDomain, AChainOfRedirectsBetweenTheNodesStopsAtItsLastHop) {
    DomainHubs hubs(
        {{1, "redirect 14 EnumerateSelectResources " + peerlab::node_id_text(2) + "\n"},
         {2, "redirect 14 EnumerateSelectResources " + peerlab::node_id_text(1) + "\n"}});
    ASSERT_TRUE(hubs.lab.ok()) << hubs.lab.error();
    hubs.start();
    if (HasFatalFailure()) return;
    auto r = hubs.client({bin("vizcall"), "-s", "peer", "query", "Test.C", "Name=='c5'", "Name"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "ERROR::0x40014::2610-426 The specified resource or resource class is not currently "
        "available on node node1.\n"
        "ERROR::0x40009::2610-408 Resource selection could not be performed.\n",
        r.out)
        << r.err << hubs.trace(1) << hubs.trace(2);
    // Each manager was asked: node 1's twice, node 2's once.
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(2u, count(hubs.calls(1), " EnumerateSelectResources ")) << hubs.calls(1);
    EXPECT_EQ(1u, count(hubs.calls(2), " EnumerateSelectResources ")) << hubs.calls(2);
    EXPECT_NE(std::string::npos, hubs.trace(1).find("redirected to node 1 (hop 1)"))
        << hubs.trace(1);
}
