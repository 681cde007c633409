// Class changes asked in the peer domain's scope on a node that is not the
// group leader: dom1 online on three lab nodes, a fourth in no domain (its
// key trusted as the domain's nodes' are).  The asking node's hub passes a
// define or undefine of "Zyb.PeerNode" on to the leader, which harvests,
// commits and replaces its hub's node table before it answers; the answer
// still reaches the client that asked.  And a read in the domain's scope
// while one node's hub is held stopped.
#include <future>

#include "online_lab.h"

namespace {

using onlab::leader_number;
using onlab::long_status;
using pdlab::has;
using qvtest::eventually;

// dom1 on nodes 1 to 3, node4 outside it.
class DomainScopeLab : public onlab::OnlineLab {
  protected:
    int domain_nodes() const override { return 3; }
    int nodes() const override { return domain_nodes() + 1; }

    // pdclient on node k for "Zyb.PeerNode" in the domain's scope.
    qvtest::RunResult scoped(int k, std::vector<std::string> args) {
        for (const char* a : {"Zyb.PeerNode", "-C", "-S"}) args.insert(args.begin(), a);
        return client(k, args);
    }
    // node4's NodeList as node k's reslister reads it in the domain's scope
    // ("" when node k has no such resource).
    std::string node4_list(int k) {
        const auto r = lab->run(k, {"env", "QV_MANAGEMENT_SCOPE=2", pdlab::bin("reslister"), "-s",
                                    "Zyb.PeerNode::Name=='node4'::NodeList"});
        return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
    }
    // Whether node k's hub comes to list `count` nodes of the domain.
    bool hub_counts(int k, int count) {
        return eventually([&] {
            return has(long_status(*lab, k, "qvrmc"),
                       "Peer domain node count:  " + std::to_string(count));
        });
    }
    // The hubs' traces (the hub keeps the one it opened at its start).
    std::string hub_traces() {
        std::string s;
        for (int k = 1; k <= domain_nodes(); ++k) {
            const std::string t =
                lab->run(k, {pdlab::bin("ringdump"), "/var/qv/IW/log/mc/trace"}).out;
            s += "== hub trace of node" + std::to_string(k) + "\n" +
                 (t.size() > 8000 ? t.substr(t.size() - 8000) : t);
        }
        return s;
    }
};

TEST_F(DomainScopeLab, APeerNodeDefineAndUndefineAskedOffTheLeaderAreAnswered) {
    online_all();
    if (HasFatalFailure()) return;
    const int leader = leader_number(*lab, 1);
    const int asking = leader == 2 ? 3 : 2;
    // The answer is the served define's: node4's handle, with nothing
    // refused; the hubs' tables then list four nodes.
    const auto def = scoped(asking, {"define", "Name=s:node4"});
    ASSERT_EQ(0, def.status) << def.out << def.err << hub_traces() << report();
    EXPECT_TRUE(has(def.out, "handle ")) << def.out;
    EXPECT_FALSE(has(def.out, "error ")) << def.out;
    for (int k = 1; k <= 3; ++k) {
        EXPECT_TRUE(has(node4_list(k), "4")) << node4_list(k) << "node" << k;
        EXPECT_TRUE(hub_counts(k, 4)) << "node" << k;
    }
    // The undefine's answer comes back the same road, after the leader's
    // table lost node4 again.
    const auto undef = scoped(asking, {"undefine", "node4"});
    ASSERT_EQ(0, undef.status) << undef.out << undef.err << hub_traces() << report();
    EXPECT_FALSE(has(undef.out, "error ")) << undef.out;
    for (int k = 1; k <= 3; ++k) {
        EXPECT_TRUE(eventually([&] { return node4_list(k).empty(); }, onlab::kSequencePatience))
            << "node" << k;
        EXPECT_TRUE(hub_counts(k, 3)) << "node" << k;
    }
}

// dom1 online on nodes 1 to 3.
class DomainReadLab : public onlab::OnlineLab {
  protected:
    // Every peer node's OpState as node1's reslister reads it in the
    // domain's scope.
    qvtest::RunResult read_all() {
        return lab->run(1, {"env", "QV_MANAGEMENT_SCOPE=2", pdlab::bin("reslister"), "-s",
                            "Zyb.PeerNode::::Name::OpState"});
    }
    // node1's hub trace (the hub keeps the one of the domain it started in).
    std::string hub_trace() {
        return lab
            ->run(1, {"sh", "-c",
                      "for t in /var/qv/*/log/mc/trace; do " + pdlab::bin("ringdump") +
                          " \"$t\"; done"})
            .out;
    }
};

// node3's hub held stopped neither answers its peers nor leaves the peer
// group: node1's hub tries its query there again until group services
// reports the hub not responding (gssimd is told to, as group services
// does once the ping's response time limit has passed).  Then the query
// waiting for node3 ends, and a new one is answered at once: node3's
// resource with 2610-425.  (The hub asked its manager again, which still
// named node3, sent the query there once more, found node3 down and asked
// here again after the redirect delay, without end.)
TEST_F(DomainReadLab, AReadWaitingForAStoppedHubEndsWhenTheHubIsReportedNotResponding) {
    online_all();
    if (HasFatalFailure()) return;
    const auto before = read_all();
    ASSERT_EQ(0, before.status) << before.out << before.err;
    EXPECT_TRUE(has(before.out, "node3::1")) << before.out;
    const pid_t hub = onlab::pid_of(*lab, 3, "qvrmc");
    ASSERT_GT(hub, 0) << pdlab::status_of(*lab, 3, "qvrmc");
    ASSERT_EQ(0, lab->run(3, {"kill", "-STOP", std::to_string(hub)}).status);
    auto pending = std::async(std::launch::async, [&] { return read_all(); });
    const bool waiting = eventually([&] { return has(hub_trace(), "not delivered"); });
    hbsim::Control gs(pdlab::gs_control(*lab, 1, id));
    EXPECT_EQ("ok 3", gs.command("announce viz_peers 64 3/3"));
    const auto during = pending.get();
    const auto after = read_all();
    EXPECT_EQ(0, lab->run(3, {"kill", "-CONT", std::to_string(hub)}).status);
    EXPECT_TRUE(waiting) << tail(hub_trace(), 6000);
    for (const auto& r : {during, after}) {
        ASSERT_FALSE(r.timed_out) << tail(hub_trace(), 6000);
        EXPECT_TRUE(has(r.out, "node1::1") && has(r.out, "node2::1")) << r.out << r.err;
        EXPECT_TRUE(has(r.err, "2610-425 Cannot execute the command on node node3."))
            << r.out << r.err;
    }
}

}  // namespace
