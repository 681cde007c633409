// gssimd with hbsimd on three nodes of the multi-node lab: providers on
// every node in one group, votes across the nodes, a node killed, the
// coordinator's gssimd killed.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <sstream>

#include "../../../grs/grslib/test/gs_test.h"
#include "hbsim_lab.h"

namespace {

using gstest::Client;
using gstest::has;

// hbsimd on the three nodes, each seeing the others; gssimd started by
// the test.
class GssimLabNodes : public hbsimtest::HbsimLabTest {
  protected:
    // An adapter is dead after 20 intervals (5 s).
    GssimLabNodes() : HbsimLabTest(20) {}
    void spawn_gs(int k, const std::string& scale = "0.25") {
        lab->spawn(
            k, {"env", "QV_TIME_SCALE=" + scale, qvtest::bin("gssimd"), "-m", "/var/ha/lab.desc"},
            "/tmp/gssimd" + std::to_string(k) + ".log");
    }
    hbsim::Control& gs(int k) {
        const std::string path = lab->path(k, gstest::kControl);
        auto& c = gs_[k];
        if (!c || gs_paths_[k] != path) {
            c = std::make_unique<hbsim::Control>(path);
            gs_paths_[k] = path;
        }
        return *c;
    }
    std::string gs_state(int k) {
        std::string s;
        for (const auto& l : gs(k).lines("state")) s += l + "\n";
        return s;
    }
    // Node k's gssimd names `coordinator` and has links to the other live nodes.
    bool settled(int k, int coordinator, const std::set<int>& live) {
        return qvtest::eventually([&] {
            const std::string s = gs_state(k);
            if (!has(s, "coordinator " + std::to_string(coordinator) + "\n")) return false;
            for (int n : live)
                if (n != k && !has(s, "peer " + std::to_string(n) + " up")) return false;
            return true;
        });
    }
    std::unique_ptr<Client> client(int k, const std::string& setup = "setup") {
        auto c = std::make_unique<Client>(
            std::vector<std::string>{},
            std::vector<std::string>{QV_SOURCE_DIR "/tools/lab", "run", std::to_string(k)});
        EXPECT_EQ("setup rc=0", c->run(setup));
        return c;
    }
    // gssimd on nodes 1 to n, started together; each names node 1 its
    // coordinator and has links to the others.
    void start_gs(int n) {
        std::set<int> live;
        for (int k = 1; k <= n; ++k) {
            spawn_gs(k);
            live.insert(k);
        }
        for (int k = 1; k <= n; ++k)
            ASSERT_TRUE(settled(k, 1, live))
                << gs_state(k) << qvtest::slurp("/tmp/gssimd" + std::to_string(k) + ".log");
    }
    // Providers on nodes 1 to n, one per node, in group G, joined one
    // after another; each saw every join from its own on.
    std::vector<std::unique_ptr<Client>> providers(int n) {
        std::vector<std::unique_ptr<Client>> p;
        for (int k = 1; k <= n; ++k) {
            p.push_back(client(k));
            EXPECT_EQ("join rc=0 token=0", p.back()->run("join G 1 P" + std::to_string(k) + " 1"));
            for (auto& c : p) EXPECT_TRUE(has(c->expect("approved"), "proto=1")) << k;
        }
        return p;
    }
    // Kills node k's gssimd (the node and its hbsimd stay).
    void kill_gs(int k) {
        std::string pid;
        for (const auto& l : gs(k).lines("state"))
            if (l.rfind("pid ", 0) == 0) pid = l.substr(4);
        ASSERT_FALSE(pid.empty());
        ASSERT_EQ(0, lab->run(k, {"kill", pid}).status);
    }
    // Node k's gssimd has noted `what` in its request log.
    bool noted(int k, const std::string& what) {
        return qvtest::eventually([&] {
            for (const auto& l : gs(k).lines("log"))
                if (has(l + "\n", what)) return true;
            return false;
        });
    }
    void two_phase_state(const std::vector<Client*>& members, const std::string& value) {
        EXPECT_EQ("state rc=0", members[0]->run("state 0 2 " + value));
        for (Client* c : members) {
            EXPECT_TRUE(has(c->expect("nphase"), "proposed='" + value + "'"));
            EXPECT_EQ("vote rc=0", c->run("vote 0 1"));
        }
        for (Client* c : members) EXPECT_TRUE(has(c->expect("approved"), "state='" + value + "'"));
    }

  private:
    std::map<int, std::unique_ptr<hbsim::Control>> gs_;
    std::map<int, std::string> gs_paths_;
};

// gssimd started on all three nodes and linked.
class GssimLab : public GssimLabNodes {
  protected:
    void SetUp() override {
        GssimLabNodes::SetUp();
        if (HasFatalFailure()) return;
        start_gs(3);
    }
};

TEST_F(GssimLab, ProvidersOnThreeNodesShareOneGroupAndAKilledNodeLeavesIt) {
    auto p = providers(3);
    auto watcher = client(1);
    EXPECT_EQ("subscribe rc=0 token=0", watcher->run("subscribe HostMembership 8"));
    EXPECT_TRUE(has(watcher->expect("subscription"), "full={1/0,2/0,3/0}"));
    two_phase_state({p[0].get(), p[1].get(), p[2].get()}, "three");
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(has(gs(k).lines("groups")[0], "members=1/1,2/1,3/1 state=7468726565")) << k;
    ASSERT_TRUE(lab->kill(3));
    for (int k = 0; k < 2; ++k) {
        const std::string f = p[static_cast<size_t>(k)]->expect("approved");
        EXPECT_TRUE(has(f, "proto=2")) << f;
        EXPECT_TRUE(has(f, "changing={3/1}")) << f;
        EXPECT_TRUE(has(f, "current={1/1,2/1}")) << f;
    }
    const std::string h = watcher->expect("subscription");
    EXPECT_TRUE(has(h, "changing={3/0}")) << h;
    EXPECT_TRUE(has(h, "full={1/0,2/0}")) << h;
}

TEST_F(GssimLab, KillingTheCoordinatorsDaemonMovesCoordinationOn) {
    auto p = providers(3);
    // A state change proposed on node 1 waits for node 3's vote when node
    // 1's gssimd dies: the others hear it rejected, its proposer failed.
    EXPECT_EQ("state rc=0", p[0]->run("state 0 2 lost"));
    for (auto& c : p) EXPECT_TRUE(has(c->expect("nphase"), "proposed='lost'"));
    EXPECT_EQ("vote rc=0", p[1]->run("vote 0 1"));
    kill_gs(1);
    EXPECT_EQ("dispatch rc=1 errno=0", p[0]->expect("dispatch"));
    for (int k = 2; k <= 3; ++k) ASSERT_TRUE(settled(k, 2, {2, 3})) << gs_state(k);
    for (int k = 1; k <= 2; ++k) {
        const std::string r = p[static_cast<size_t>(k)]->expect("rejected");
        EXPECT_TRUE(has(r, "proto=5 summary=32")) << r;
        const std::string f = p[static_cast<size_t>(k)]->expect("approved");
        EXPECT_TRUE(has(f, "proto=2")) << f;
        EXPECT_TRUE(has(f, "current={2/1,3/1}")) << f;
    }
    two_phase_state({p[1].get(), p[2].get()}, "goes_on");
    auto late = client(3);
    EXPECT_EQ("join rc=0 token=0", late->run("join G 2 P4 1"));
    EXPECT_TRUE(has(late->expect("approved"), "current={2/1,3/1,3/2}"));
}

// A provider on node 3 (not the coordinator) stopped while it asks for
// pings and the announcement: the members on nodes 1 and 2 hear it is not
// responding, then what its setting's options say.  None: its failure
// leave, and every node holds the group without it.  Keep-check: it stays
// a member on every node, and answers again once it runs.  Daemon-must-die
// (with keep-check, as the configuration manager arms it): node 3's gssimd
// ends, so the other nodes see node 3's providers leave by failure, and a
// member on node 3 that answers its pings hears that group services died.
TEST_F(GssimLab, AProviderThatStopsAnsweringItsPingsLeavesOnEveryNode) {
    const struct {
        const char* group;
        const char* options;
        const char* note;  // node 3's request log, or its standard error
        bool stays, daemonEnds;
    } cases[] = {
        {"G", "1000000", ": its providers leave", false, false},
        {"Kept", "1010000", ": kept, checked again", true, false},
        {"Armed", "4010000", ": the daemon ends", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        const std::string group = c.group;
        std::vector<std::unique_ptr<Client>> p;
        std::string pid;  // on node 3, the newest connection there
        for (int k = 1; k <= 3; ++k) {
            p.push_back(client(k, k == 3 ? std::string("setup 0 1 5 ") + c.options : "setup"));
            EXPECT_EQ("join rc=0 token=0",
                      p.back()->run("join " + group + " 1 P" + std::to_string(k) + " 1"));
            for (auto& m : p) EXPECT_TRUE(has(m->expect("approved"), "proto=1")) << k;
        }
        for (const auto& l : gs(3).lines("clients"))
            if (const auto at = l.find(" pid="); at != std::string::npos)
                pid = l.substr(at + 5, l.find(' ', at + 5) - at - 5);
        ASSERT_FALSE(pid.empty());
        // A second member on node 3, answering its pings.
        auto other = client(3);
        EXPECT_EQ("join rc=0 token=0", other->run("join " + group + " 2 Q3 1"));
        for (auto& m : p) m->expect("approved");
        other->expect("approved");
        ASSERT_EQ(0, lab->run(3, {"kill", "-STOP", pid}).status);
        const std::string all = "current={1/1,2/1,3/1,3/2}";
        for (size_t i = 0; i < 2 && !c.daemonEnds; ++i) {
            const std::string a = p[i]->expect("announce");
            EXPECT_TRUE(has(a, "summary=64 members={3/1}")) << a;
        }
        if (c.stays) {
            EXPECT_TRUE(noted(3, c.note));
            EXPECT_TRUE(p[0]->expect("approved", 2500).empty());
            ASSERT_EQ(0, lab->run(3, {"kill", "-CONT", pid}).status);
            EXPECT_TRUE(noted(3, "responsive again"));
            EXPECT_EQ("state rc=0", p[1]->run("state 0 1 x"));
            for (Client* m : {p[0].get(), p[1].get(), p[2].get(), other.get()})
                EXPECT_TRUE(has(m->expect("approved"), all));
            continue;
        }
        // Node 3's providers leave by failure, in one protocol or one each.
        const std::string left3 = c.daemonEnds ? "current={1/1,2/1} " : "current={1/1,2/1,3/2} ";
        for (size_t i = 0; i < 2; ++i)
            for (std::string l;;) {
                l = p[i]->expect("approved");
                ASSERT_TRUE(has(l, "proto=2")) << l;
                if (has(l, left3)) break;
            }
        const std::string left = c.daemonEnds ? "members=1/1,2/1 " : "members=1/1,2/1,3/2 ";
        for (int k = 1; k <= (c.daemonEnds ? 2 : 3); ++k)
            EXPECT_TRUE(qvtest::eventually([&] {
                for (const auto& g : gs(k).lines("groups"))
                    if (has(g, group + " seq=") && has(g, left)) return true;
                return false;
            })) << k;
        if (c.daemonEnds) {
            EXPECT_TRUE(has(other->expect("announce"), "summary=512"));
            EXPECT_TRUE(has(qvtest::slurp("/tmp/gssimd3.log"), c.note));
        } else {
            EXPECT_TRUE(noted(3, c.note));
        }
        ASSERT_EQ(0, lab->run(3, {"kill", "-CONT", pid}).status);
        EXPECT_FALSE(p[2]->expect("dispatch rc=").empty());
        if (c.daemonEnds) {
            spawn_gs(3);
            for (int k = 1; k <= 3; ++k) ASSERT_TRUE(settled(k, 1, {1, 2, 3})) << gs_state(k);
        }
    }
}

TEST_F(GssimLab, ProtocolsAndRequestsOutliveTheCoordinatorsDaemon) {
    auto p = providers(3);
    // A state change proposed on node 2 waits for node 3's vote ...
    EXPECT_EQ("state rc=0", p[1]->run("state 0 2 again"));
    for (auto& c : p) EXPECT_TRUE(has(c->expect("nphase"), "proposed='again'"));
    EXPECT_EQ("vote rc=0", p[0]->run("vote 0 1"));
    EXPECT_EQ("vote rc=0", p[1]->run("vote 0 1"));
    // ... and a join on node 3 is lost on its way to the coordinator.
    ASSERT_EQ("ok", gs(1).command("deaf on"));
    EXPECT_EQ("join rc=0 token=1", p[2]->run("join H 1 Q3 1"));
    ASSERT_TRUE(qvtest::eventually([&] {
        for (const auto& l : gs(1).lines("log"))
            if (has(l, "dropped (deaf)")) return true;
        return false;
    }));
    kill_gs(1);
    EXPECT_EQ("dispatch rc=1 errno=0", p[0]->expect("dispatch"));
    for (int k = 2; k <= 3; ++k) ASSERT_TRUE(settled(k, 2, {2, 3})) << gs_state(k);
    // Node 2 runs the state change again; the members vote again.
    for (int k = 1; k <= 2; ++k) {
        Client& c = *p[static_cast<size_t>(k)];
        EXPECT_TRUE(has(c.expect("nphase token=0"), "proposed='again'"));
        EXPECT_EQ("vote rc=0", c.run("vote 0 1"));
    }
    for (int k = 1; k <= 2; ++k) {
        Client& c = *p[static_cast<size_t>(k)];
        EXPECT_TRUE(has(c.expect("approved token=0 proto=5"), "state='again'"));
        EXPECT_TRUE(has(c.expect("approved token=0 proto=2"), "current={2/1,3/1}"));
    }
    // Node 3 sent its join again, to node 2.
    EXPECT_TRUE(has(p[2]->expect("approved token=1 proto=1"), "current={3/1}"));
    for (int k = 2; k <= 3; ++k)
        EXPECT_EQ(1u, [&] {
            size_t n = 0;
            for (const auto& l : gs(k).lines("groups")) n += has(l, "H seq=1 members=3/1 ");
            return n;
        }()) << k;
}

}  // namespace

namespace {

// "refuse N": the next N client connections are closed as soon as they
// are accepted; the one after is served.
TEST_F(GssimLab, RefusedConnectionsAreClosedAtOnceAndTheNextIsServed) {
    EXPECT_EQ("ok", gs(1).command("refuse 1"));
    auto refused =
        std::make_unique<Client>(std::vector<std::string>{},
                                 std::vector<std::string>{QV_SOURCE_DIR "/tools/lab", "run", "1"});
    EXPECT_NE("setup rc=0", refused->run("setup"));
    auto served = client(1);
    bool noted = false;
    for (const auto& l : gs(1).lines("log")) noted = noted || has(l, " refused pid=");
    EXPECT_TRUE(noted);
    EXPECT_EQ("error refuse N (0 to 1000)", gs(1).command("refuse x"));
}

}  // namespace

namespace {

// Nodes whose gssimd start a moment apart: a client of the node that came
// first is served only once that node has joined the others, so that its
// provider and the next node's share one group.
TEST_F(GssimLabNodes, AClientOfANodeStartedFirstWaitsUntilTheNodesAreLinked) {
    // Unscaled, so that node 1 comes while the others still settle on a
    // coordinator: node 1 is it.
    spawn_gs(2, "1");
    spawn_gs(3, "1");
    ASSERT_TRUE(qvtest::eventually([&] { return gs(2).alive(); }));
    auto early = std::async(std::launch::async, [&] {
        auto c = client(2);
        EXPECT_EQ("join rc=0 token=0", c->run("join G 1 P2 1"));
        return c;
    });
    // Node 2's gssimd holds the client while node 1's is not there yet.
    ASSERT_TRUE(qvtest::eventually([&] {
        for (const auto& l : gs(2).lines("clients"))
            if (!l.empty()) return true;
        return false;
    }));
    spawn_gs(1, "1");
    ASSERT_TRUE(qvtest::eventually([&] { return gs(1).alive(); }));
    auto second = early.get();
    EXPECT_TRUE(has(second->expect("approved"), "current={2/1}"));
    auto first = client(1);
    EXPECT_EQ("join rc=0 token=0", first->run("join G 1 P1 1"));
    for (Client* c : {first.get(), second.get()})
        EXPECT_TRUE(has(c->expect("approved"), "current={2/1,1/1}"));
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(qvtest::eventually([&] {
            const auto g = gs(k).lines("groups");
            return !g.empty() && has(g[0], "G seq=2 members=2/1,1/1 ");
        })) << k
            << gs_state(k);
}

}  // namespace

namespace {

// Node 3 came first and coordinates the others; its whole node goes.
TEST_F(GssimLabNodes, KillingAFirstStartedCoordinatorsNodeTakesItsProvidersOut) {
    spawn_gs(3);
    ASSERT_TRUE(settled(3, 3, {3}));
    ASSERT_TRUE(qvtest::eventually([&] {
        for (const auto& l : gs(3).lines("log"))
            if (has(l, "clients admitted")) return true;
        return false;
    }));
    auto third = client(3);
    EXPECT_EQ("join rc=0 token=0", third->run("join G 1 P3 1"));
    EXPECT_TRUE(has(third->expect("approved"), "current={3/1}"));
    spawn_gs(2);
    spawn_gs(1);
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(settled(k, 3, {1, 2, 3})) << gs_state(k);
    std::vector<std::unique_ptr<Client>> p;
    for (int k : {2, 1}) {
        p.push_back(client(k));
        EXPECT_EQ("join rc=0 token=0", p.back()->run("join G 1 P" + std::to_string(k) + " 1"));
        for (auto& c : p) EXPECT_TRUE(has(c->expect("approved"), "proto=1")) << k;
        EXPECT_TRUE(has(third->expect("approved"), "proto=1")) << k;
    }
    ASSERT_TRUE(lab->kill(3));
    for (auto& c : p) {
        const std::string f = c->expect("approved");
        EXPECT_TRUE(has(f, "changing={3/1}")) << f;
        EXPECT_TRUE(has(f, "current={2/1,1/1}")) << f;
    }
    for (int k = 1; k <= 2; ++k) {
        EXPECT_TRUE(qvtest::eventually([&] {
            const auto g = gs(k).lines("groups");
            return !g.empty() && has(g[0], "G seq=4 members=2/1,1/1 ");
        })) << k
            << gs_state(k) << [&] {
                   std::string s;
                   for (const auto& l : gs(k).lines("log")) s += l + "\n";
                   return s;
               }();
    }
}

}  // namespace

namespace {

// Node 3 cut off forms a side of its own, with a provider of group G on
// each side; linked again, the sides name one coordinator (node 1) and
// each side's provider hears of the other side's as joined, all with one
// membership.
TEST_F(GssimLab, TwoSidesThatLinkAgainShareOneCoordinatorAndOneMembership) {
    auto first = client(1);
    EXPECT_EQ("join rc=0 token=0", first->run("join G 1 P1 1"));
    EXPECT_TRUE(has(first->expect("approved"), "current={1/1}"));
    ASSERT_TRUE(lab->cut(3, 0));
    ASSERT_TRUE(lab->cut(3, 1));
    ASSERT_TRUE(settled(3, 3, {3})) << gs_state(3);
    ASSERT_TRUE(settled(1, 1, {1, 2})) << gs_state(1);
    auto third = client(3);
    EXPECT_EQ("join rc=0 token=0", third->run("join G 1 P3 1"));
    EXPECT_TRUE(has(third->expect("approved"), "current={3/1}"));
    ASSERT_TRUE(lab->restore(3, 0));
    ASSERT_TRUE(lab->restore(3, 1));
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(settled(k, 1, {1, 2, 3})) << gs_state(k);
    const std::string f1 = first->expect("approved");
    EXPECT_TRUE(has(f1, "proto=1")) << f1;
    EXPECT_TRUE(has(f1, "changing={3/1}")) << f1;
    EXPECT_TRUE(has(f1, "current={1/1,3/1}")) << f1;
    const std::string f3 = third->expect("approved");
    EXPECT_TRUE(has(f3, "proto=1")) << f3;
    EXPECT_TRUE(has(f3, "changing={1/1}")) << f3;
    EXPECT_TRUE(has(f3, "current={1/1,3/1}")) << f3;
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(qvtest::eventually([&] {
            const auto g = gs(k).lines("groups");
            return !g.empty() && has(g[0], "members=1/1,3/1 ");
        })) << k
            << gs_state(k);
    // The one group goes on: a state change on node 3 reaches both.
    two_phase_state({first.get(), third.get()}, "one");
}

}  // namespace

namespace {

// The lab's description without node 3, as a domain's machine list reads
// before that node is added.
std::string without_node3(const std::string& desc) {
    std::istringstream in(desc);
    std::string out;
    for (std::string l; std::getline(in, l);)
        if (l.rfind("node 3 ", 0) != 0 && l.rfind("adapter 3 ", 0) != 0) out += l + "\n";
    return out;
}

// Nodes 1 and 2 run with a description of the two of them; the description
// is rewritten with node 3 and their heartbeat daemons refreshed (what a
// node added to a running domain brings): the running gssimd take node 3's
// links, its provider joins their group and the host membership grows.
// Described without it again, node 3's providers leave.
TEST_F(GssimLabNodes, ANodeAddedToTheDescriptionWhileRunningJoinsTheRunningGroup) {
    // Room for a third network from the start, so that one added later
    // keeps every adapter's number.
    const std::string three = std::regex_replace(hbsimtest::lab_description(20),
                                                 std::regex("adapters_per_node 2"),
                                                 "adapters_per_node 3"),
                      two = without_node3(three);
    auto describe = [&](const std::string& text, std::set<int> nodes = {1, 2}) {
        for (int k : nodes) {
            std::ofstream(lab->path(k, "/var/ha/lab.desc")) << text;
            const std::string a = control(k).command("refresh");
            ASSERT_EQ(0u, a.rfind("ok", 0)) << a;
        }
    };
    describe(two);
    describe(three, {3});
    if (HasFatalFailure()) return;
    start_gs(2);
    if (HasFatalFailure()) return;
    auto p = providers(2);
    auto watcher = client(1);
    EXPECT_EQ("subscribe rc=0 token=0", watcher->run("subscribe HostMembership 8"));
    EXPECT_TRUE(has(watcher->expect("subscription"), "full={1/0,2/0}"));

    describe(three);
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 2; ++k)
        EXPECT_TRUE(noted(k, "description read again (new heartbeat configuration): nodes 1,2,3"))
            << k;
    spawn_gs(3);
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(settled(k, 1, {1, 2, 3})) << gs_state(k);
    {
        const std::string h = watcher->expect("subscription");
        EXPECT_TRUE(has(h, "full={1/0,2/0,3/0}")) << h << gs_state(1) << state(1);
    }
    p.push_back(client(3));
    EXPECT_EQ("join rc=0 token=0", p.back()->run("join G 1 P3 1"));
    for (auto& c : p) {
        const std::string f = c->expect("approved");
        EXPECT_TRUE(has(f, "current={1/1,2/1,3/1}")) << f;
    }

    // A new network gives every node another adapter: the links stay, and
    // so do the providers.
    const size_t before = [&] {
        size_t n = 0;
        for (const auto& l : gs(1).lines("log")) n += has(l, "description read again");
        return n;
    }();
    std::string wider = three + "network 2 qvnet2 ether\n";
    for (int k = 1; k <= 3; ++k)
        wider += "adapter " + std::to_string(k) + " 2 10.61.2." + std::to_string(k) + " ether\n";
    describe(wider, {1, 2, 3});
    if (HasFatalFailure()) return;
    EXPECT_TRUE(qvtest::eventually([&] {
        size_t n = 0;
        for (const auto& l : gs(1).lines("log")) n += has(l, "description read again");
        return n > before;
    }));
    two_phase_state({p[0].get(), p[1].get(), p[2].get()}, "wider");

    // Described without it again (as when it is removed), node 3 stays
    // while its gssimd is linked; once that ends its providers leave and
    // it is never dialled again.
    describe(two);
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(noted(k, "node 3 no longer described")) << k;
    two_phase_state({p[0].get(), p[1].get(), p[2].get()}, "kept");
    kill_gs(3);
    for (int k = 0; k < 2; ++k) {
        const std::string f = p[static_cast<size_t>(k)]->expect("approved");
        EXPECT_TRUE(has(f, "changing={3/1}")) << f;
        EXPECT_TRUE(has(f, "current={1/1,2/1}")) << f;
    }
    for (int k = 1; k <= 2; ++k) {
        EXPECT_TRUE(noted(k, "node 3 forgotten")) << k;
        EXPECT_FALSE(has(gs_state(k), "peer 3 ")) << gs_state(k);
    }
}

// A topology made of some nodes' interfaces alone, at addresses no node
// holds yet: every heartbeat daemon takes it and hears nobody under it
// (node 3, left out, keeps its own description).  The running group is
// not disturbed: the same coordinator, links and members, no leave, and a
// protocol of all three still runs.
TEST_F(GssimLab, ADescriptionOfUnheardAdaptersLeavesTheRunningGroupAlone) {
    auto p = providers(3);
    auto watcher = client(2);
    EXPECT_EQ("subscribe rc=0 token=0", watcher->run("subscribe HostMembership 8"));
    EXPECT_TRUE(has(watcher->expect("subscription"), "full={1/0,2/0,3/0}"));
    std::string moved =
        "max_nodes 4\nadapters_per_node 1\ninterval 1\nsensitivity 20\n"
        "network 0 qvnet9 ether\nnode 1 node1\nnode 2 node2\n"
        "adapter 1 0 10.50.0.1 ether\nadapter 2 0 10.50.0.2 ether\n";
    for (int k = 1; k <= 3; ++k) {
        std::ofstream(lab->path(k, "/var/ha/lab.desc")) << moved;
        const std::string a = control(k).command("refresh");
        ASSERT_EQ(0u, a.rfind("ok", 0)) << a;
    }
    for (int k = 1; k <= 2; ++k)
        EXPECT_TRUE(noted(k, "description read again (new heartbeat configuration): nodes 1,2\n"))
            << k;
    two_phase_state({p[0].get(), p[1].get(), p[2].get()}, "unheard");
    for (int k = 1; k <= 3; ++k) {
        EXPECT_TRUE(settled(k, 1, {1, 2, 3})) << gs_state(k);
        EXPECT_TRUE(has(gs(k).lines("groups")[0], "members=1/1,2/1,3/1 ")) << k;
    }
    EXPECT_EQ("", watcher->expect("subscription", 500));
}

}  // namespace

namespace {

// A node whose gssimd links to the others before its heartbeat daemon has
// heard them (the two started together when the node boots): the first
// report names the local node alone.  The node follows the coordinator it
// was linked to, and the group it was given a copy of keeps its members:
// nobody hears a provider of a node that stays leave.
TEST_F(GssimLabNodes, ANodeWhoseHeartbeatHasNotHeardItsLinkedPeersTakesNoProviderOut) {
    start_gs(2);
    if (HasFatalFailure()) return;
    auto p = providers(2);
    // Node 3's heartbeat daemon hears nobody; its gssimd starts without it
    // and links to nodes 1 and 2, then is given it.
    ASSERT_EQ("ok", control(3).command("heartbeat stop"));
    for (const char* n : {"1", "2"})
        ASSERT_TRUE(has(control(3).command(std::string("node ") + n + " dead"), "ok"));
    ASSERT_TRUE(sees(3, {3}, {1, 2})) << state(3);
    lab->spawn(3,
               {"env", "QV_TIME_SCALE=0.25", qvtest::bin("gssimd"), "-m", "/var/ha/lab.desc", "-H",
                "/var/ha/soc/hats/later_socket"},
               "/tmp/gssimd3.log");
    ASSERT_TRUE(settled(3, 1, {1, 2, 3})) << gs_state(3);
    ASSERT_EQ(0,
              lab->run(3, {"ln", "-s", "server_socket", "/var/ha/soc/hats/later_socket"}).status);
    // Its report taken (nodes 1 and 2 are dead hosts there), node 3 still
    // follows node 1.
    ASSERT_TRUE(qvtest::eventually([&] { return has(gs_state(3), "node 1 dead"); })) << gs_state(3);
    EXPECT_TRUE(has(gs_state(3), "coordinator 1\n")) << gs_state(3);
    ASSERT_EQ("ok", control(3).command("heartbeat start"));
    for (const char* n : {"1", "2"})
        ASSERT_TRUE(has(control(3).command(std::string("node ") + n + " alive"), "ok"));
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(sees(k, {1, 2, 3}, {})) << state(k);
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(settled(k, 1, {1, 2, 3})) << gs_state(k);
    // The next thing nodes 1 and 2's providers hear is node 3's join, with
    // both of them still members.
    auto third = client(3);
    EXPECT_EQ("join rc=0 token=0", third->run("join G 1 P3 1"));
    EXPECT_TRUE(has(third->expect("approved"), "current={1/1,2/1,3/1}"));
    for (auto& c : p) {
        const std::string f = c->expect("approved");
        EXPECT_TRUE(has(f, "proto=1")) << f;
        EXPECT_TRUE(has(f, "current={1/1,2/1,3/1}")) << f;
    }
}

}  // namespace
