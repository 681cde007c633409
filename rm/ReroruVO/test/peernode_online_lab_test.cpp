// The peer-node resources of dom1 online on three lab nodes with real
// daemons, through the hub: node3's resource read on nodes 1 and 2 shows
// the node online; stopped through its resource (resstopper on node1) the
// node leaves the domain by the group's "StopNodeRequest" and its OpState
// follows; started through it (resstarter) StartNode brings it back; and
// a node that is lost and boots again is seen offline and online again; a
// node's raised product version is recorded on every node (directly by the
// node at 2.2.0.0, through the leader from 2.3.0.10 on), and only once the
// domain has configuration quorum; node3's peerdomd ended under its hub
// answers again once the controller has started it again, and stopped
// after a committed change leaves nothing of it behind.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "online_lab.h"

namespace {

using onlab::line_with;
using onlab::pid_of;
using pdlab::bin;
using pdlab::has;
using qvtest::eventually;

class PeerNodeOnlineLab : public onlab::OnlineLab {
  protected:
    // Attribute `attr` of node `node`'s resource as reslister reads it on
    // node k in the domain's scope ("" when it cannot be read).
    std::string attrOf(int k, int node, const std::string& attr) {
        const auto r =
            lab->run(k, {"env", "QV_MANAGEMENT_SCOPE=2", bin("reslister"), "-s",
                         "Zyb.PeerNode::Name=='node" + std::to_string(node) + "'::" + attr});
        lastRead = r.out + r.err;
        if (r.status != 0) return "";
        return r.out.substr(0, r.out.find('\n'));
    }
    // Its OpState (-1 when it cannot be read).
    long opState(int k, int node) {
        const std::string v = attrOf(k, node, "OpState");
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 0);
        return v.empty() || end == v.c_str() ? -1 : n;
    }
    // Waits until nodes 1 and 2 read node3's OpState as `want` (or, with
    // `other`, as anything else).
    bool node3Seen(long want, bool other = false) {
        for (int k = 1; k <= 2; ++k)
            if (!eventually(
                    [&] {
                        const long s = opState(k, 3);
                        return other ? s != want && s >= 0 : s == want;
                    },
                    onlab::kSequencePatience))
                return false;
        return true;
    }
    // The configuration updates (without topology) node k's daemon gave
    // its group services.
    size_t updates(int k) {
        size_t n = 0;
        for (const std::string& l : gs_log(k, "head=0100000003000000")) n += has(l, "message ");
        return n;
    }
    // What the last read printed.
    std::string lastRead;
    // The state-change programs on node k for node3's resource.
    qvtest::RunResult node3(int k, const std::string& program) {
        return lab->run(
            k, {"env", "QV_MANAGEMENT_SCOPE=2", bin(program), "-s", "Zyb.PeerNode::Name=='node3'"});
    }
    // node3's peerdomd ended by its pid with `signal`, then waited for
    // until the controller has started it again and it is back in the group.
    void endNode3Manager(const char* signal) {
        const pid_t old = pid_of(*lab, 3, "Zyb.ReroruVO");
        ASSERT_GT(old, 0) << pdlab::status_of(*lab, 3, "Zyb.ReroruVO");
        const auto r = lab->run(3, {"kill", signal, std::to_string(old)});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        ASSERT_TRUE(eventually(
            [&] {
                const pid_t now = pid_of(*lab, 3, "Zyb.ReroruVO");
                return now > 0 && now != old && pdlab::is_active(*lab, 3, "Zyb.ReroruVO");
            },
            onlab::kSequencePatience))
            << report();
        ASSERT_TRUE(onlab::wait_providers(*lab, 3, 3)) << report();
    }
};

TEST_F(PeerNodeOnlineLab, ANodeStoppedAndStartedThroughItsResource) {
    online_all();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(node3Seen(1)) << lastRead << "\n" << report();
    // A stop request with node3's number and name goes to the group; node3
    // leaves dom1 and the others go on with two providers.
    auto r = node3(1, "resstopper");
    ASSERT_EQ(0, r.status) << r.out << r.err << report();
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(onlab::wait_providers(*lab, k, 2)) << report();
    EXPECT_TRUE(onlab::wait_opstate(*lab, 3, 2)) << report();
    bool sent = false;
    for (int k = 1; k <= 3; ++k)
        for (const std::string& l : gs_log(k, "head=0100000004000000")) sent |= has(l, "message ");
    EXPECT_TRUE(sent) << pdlab::lines_text(gs_log(1, "message "));
    EXPECT_TRUE(node3Seen(1, true)) << lastRead;
    // Started through its resource: StartNode to node3, which comes online
    // in dom1 again.
    r = node3(2, "resstarter");
    ASSERT_EQ(0, r.status) << r.out << r.err << report();
    EXPECT_TRUE(onlab::wait_opstate(*lab, 3, 1)) << report();
    for (int k = 1; k <= 3; ++k) EXPECT_TRUE(onlab::wait_providers(*lab, k, 3)) << report();
    EXPECT_TRUE(node3Seen(1)) << lastRead;
    // Started again while online: refused with 2632-020.
    r = node3(1, "resstarter");
    EXPECT_NE(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "2632-020")) << r.out << r.err;
}

TEST_F(PeerNodeOnlineLab, ALostNodeIsSeenOfflineAndOnlineAgainWhenItRejoins) {
    online_all();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(node3Seen(1)) << lastRead << "\n" << report();
    const std::string disk = ::testing::TempDir() + "node3.varqv";
    onlab::copy_tree(lab->path(3, "/var/qv"), disk);
    ASSERT_TRUE(lab->kill(3));
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(onlab::wait_providers(*lab, k, 2)) << report();
    EXPECT_TRUE(node3Seen(1, true)) << lastRead;
    reboot(3, disk);
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 3; ++k) EXPECT_TRUE(onlab::wait_providers(*lab, k, 3)) << report();
    EXPECT_TRUE(node3Seen(1)) << lastRead;
}

// node3's peerdomd ended by its pid under a running hub (TERM, then KILL),
// before anyone read node3's resource: the controller starts it again, the
// hub connects to it again, and node3's OpState reads 1 again on node3 in
// local scope and on node1 in the domain's scope (it answered "2610-403
// The resource is stale" for good).
TEST_F(PeerNodeOnlineLab, AManagerEndedUnderTheHubAnswersAgainOnceItIsBack) {
    online_all();
    if (HasFatalFailure()) return;
    for (const char* signal : {"-TERM", "-KILL"}) {
        SCOPED_TRACE(signal);
        endNode3Manager(signal);
        if (HasFatalFailure()) return;
        std::string local;
        EXPECT_TRUE(eventually(
            [&] {
                const auto q = lab->run(
                    3, {bin("reslister"), "-s", "Zyb.PeerNode::Name=='node3'::Name::OpState"});
                local = q.out + q.err;
                return q.status == 0 && has(q.out, "node3") && !has(local, "2610-");
            },
            std::chrono::seconds(60)))
            << local;
        EXPECT_TRUE(eventually([&] { return opState(3, 3) == 1; }, std::chrono::seconds(60)))
            << lastRead;
        EXPECT_TRUE(eventually([&] { return opState(1, 3) == 1; }, std::chrono::seconds(60)))
            << lastRead;
    }
}

// node3's peerdomd ended (KILL) while node3's hub is held stopped: the
// restarted daemon rejoins dom1 before its hub connects and tells the group
// its state (the hub away), so that nodes 1 and 2 count node3 pending online
// rather than online (the rejoin told nothing: the members, which cleared
// node3's state when its old daemon left, took its hub for connected).
TEST_F(PeerNodeOnlineLab, ARejoinBeforeItsHubConnectsTellsTheGroupItsState) {
    online_all();
    if (HasFatalFailure()) return;
    auto told = [&] {
        size_t n = 0;
        for (const std::string& l : gs_log(3, "head=010000000a000000")) n += has(l, "message ");
        return n;
    };
    const size_t before = told();
    const pid_t hub = pid_of(*lab, 3, "qvrmc");
    ASSERT_GT(hub, 0) << pdlab::status_of(*lab, 3, "qvrmc");
    ASSERT_EQ(0, lab->run(3, {"kill", "-STOP", std::to_string(hub)}).status);
    endNode3Manager("-KILL");
    if (!HasFatalFailure()) {
        EXPECT_TRUE(eventually([&] { return told() > before; }, std::chrono::seconds(60)))
            << pdlab::lines_text(gs_log(3, "message "));
    }
    EXPECT_EQ(0, lab->run(3, {"kill", "-CONT", std::to_string(hub)}).status);
}

// node3's peerdomd stopped (TERM) after it committed a change that came
// through the group: the hub's node table its commit made goes with the
// domain's resource (the daemon left it behind: a leak under the sanitizer
// suite, which reports what a stopped daemon leaves).
TEST_F(PeerNodeOnlineLab, AManagerStoppedAfterACommittedChangeLeavesNothingBehind) {
    online_all();
    if (HasFatalFailure()) return;
    const auto r = lab->run(1, {"env", "QV_MANAGEMENT_SCOPE=2", bin("reschanger"), "-c",
                                "Zyb.TelkParameters::TSLogSize::7000"});
    ASSERT_EQ(0, r.status) << r.out << r.err << report();
    std::string seen;
    ASSERT_TRUE(eventually(
        [&] {
            const auto q = lab->run(3, {bin("reslister"), "-c", "Zyb.TelkParameters::TSLogSize"});
            seen = q.out + q.err;
            return q.status == 0 && has(q.out, "7000");
        },
        onlab::kSequencePatience))
        << seen << report();
    endNode3Manager("-TERM");
}

// node1's installed product version raised while it was down: once the
// domain is online its own record follows (through the leader's
// UpdateTelkVersion, the domain being at 2.3.1.0) on every node; the other
// nodes' records stay.
TEST_F(PeerNodeOnlineLab, ANodesRaisedVersionIsRecordedOnEveryNode) {
    qvlab::put(*lab, 1, "/var/qv/cfg/qv_version", "2.3.1.5\n");
    online_all();
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 3; ++k) {
        EXPECT_TRUE(eventually([&] { return attrOf(k, 1, "TelkVersion") == "2.3.1.5"; },
                               onlab::kSequencePatience))
            << "node" << k << ": " << lastRead << report();
        EXPECT_EQ("2.3.1.0", attrOf(k, 2, "TelkVersion")) << lastRead;
    }
}

// Without configuration quorum (dom1 on four nodes, online on nodes 1 and
// 2 alone: half is no majority) node1's raised version is not sent, and
// the attempt repeats: once nodes 3 and 4 are back its record follows on
// every node with nothing else asking for it.
class HalfOnlineLab : public PeerNodeOnlineLab {
  protected:
    int nodes() const override { return 4; }
    // The lines of node1's peerdomd trace about its version updates.
    std::vector<std::string> versionTrace() {
        std::vector<std::string> out;
        for (const char* t :
             {"/var/qv/IW/log/mc/Zyb.ReroruVO/trace", "/var/qv/dom1/log/mc/Zyb.ReroruVO/trace"})
            for (const std::string& l : qvtest::lines_of(lab->run(1, {bin("ringdump"), t}).out))
                if (has(l, "doVersionUpd")) out.push_back(l);
        return out;
    }
    // What each hub did with commands sent between the nodes (redirects to
    // the node that serves a class, messages from peers, drops) and what it
    // heard of the peer group (joins, leaves, peers marked down): where an
    // ask of the leader that is never answered was lost.
    std::string hubRoutes() {
        std::string out;
        for (int k = 1; k <= nodes(); ++k) {
            out += "== node" + std::to_string(k) + " hub, commands between nodes:\n";
            for (const std::string& l :
                 qvtest::lines_of(lab->run(k, {bin("ringdump"), "/var/qv/IW/log/mc/trace"}).out))
                if (has(l, "pci:") || has(l, "gsi:")) out += l + "\n";
        }
        return out;
    }
    // The attempts node1's peerdomd made without quorum.
    size_t attemptsWithoutQuorum() {
        size_t n = 0;
        for (const std::string& l : versionTrace()) n += has(l, "no configuration quorum");
        return n;
    }
};

TEST_F(HalfOnlineLab, WithoutQuorumARaisedVersionWaitsAndIsRecordedOnceQuorumReturns) {
    std::map<int, std::string> disk;
    for (int k = 3; k <= 4; ++k) {
        disk[k] = ::testing::TempDir() + "node" + std::to_string(k) + ".varqv";
        onlab::copy_tree(lab->path(k, "/var/qv"), disk[k]);
        ASSERT_TRUE(lab->kill(k));
    }
    qvlab::put(*lab, 1, "/var/qv/cfg/qv_version", "2.3.1.5\n");
    online_on(1, {1, 2});
    if (HasFatalFailure()) return;
    const size_t before = updates(1) + updates(2);
    // The first attempt comes 5 s after the class is made, the next ones
    // every 10 s: past the second nothing has gone out.
    EXPECT_TRUE(eventually([&] { return attemptsWithoutQuorum() >= 2; }, onlab::kSequencePatience))
        << report();
    EXPECT_EQ(before, updates(1) + updates(2)) << pdlab::lines_text(gs_log(1, "message "));
    for (int k = 1; k <= 2; ++k) EXPECT_EQ("2.3.1.0", attrOf(k, 1, "TelkVersion")) << lastRead;
    // Back, they were never online in this run: started through their
    // resources.
    for (int k = 3; k <= 4; ++k) {
        reboot(k, disk[k]);
        if (HasFatalFailure()) return;
        const auto r = lab->run(1, {"env", "QV_MANAGEMENT_SCOPE=2", bin("resstarter"), "-s",
                                    "Zyb.PeerNode::Name=='node" + std::to_string(k) + "'"});
        ASSERT_EQ(0, r.status) << r.out << r.err << report();
    }
    for (int k = 1; k <= 4; ++k) ASSERT_TRUE(onlab::wait_providers(*lab, k, 4)) << report();
    // One patience for all four nodes: a record that never follows fails
    // the case well inside its limit, with node1's attempts shown.
    std::string seen;
    EXPECT_TRUE(eventually(
        [&] {
            seen.clear();
            bool all = true;
            for (int k = 1; k <= 4; ++k) {
                const std::string v = attrOf(k, 1, "TelkVersion");
                seen += "node" + std::to_string(k) + ": " + v + "\n";
                all = all && v == "2.3.1.5";
            }
            return all;
        },
        onlab::kSequencePatience))
        << seen << pdlab::lines_text(versionTrace()) << hubRoutes() << report();
}

// Nodes 2 and 3 raised at older domain versions: a node that is not the
// leader records its own directly (its own update to the group) at
// 2.2.0.0, through the leader's UpdateTelkVersion at 2.3.0.10 (it sends
// nothing itself).
struct RaisedCase {
    const char* name;
    const char* domain;
    const char* raised;
    bool direct;
};

class RaisedVersionLab : public PeerNodeOnlineLab,
                         public ::testing::WithParamInterface<RaisedCase> {
  protected:
    const char* product_version() const override { return GetParam().domain; }
};

TEST_P(RaisedVersionLab, ANodesRaisedVersionTakesTheRoadOfTheDomainsVersion) {
    const RaisedCase& c = GetParam();
    for (int k = 2; k <= 3; ++k)
        qvlab::put(*lab, k, "/var/qv/cfg/qv_version", std::string(c.raised) + "\n");
    online_all();
    if (HasFatalFailure()) return;
    const int leader = onlab::leader_number(*lab, 1);
    for (int k = 1; k <= 3; ++k) {
        for (int node = 2; node <= 3; ++node)
            EXPECT_TRUE(eventually([&] { return attrOf(k, node, "TelkVersion") == c.raised; },
                                   onlab::kSequencePatience))
                << "node" << node << " on node" << k << ": " << lastRead << report();
        EXPECT_EQ(c.domain, attrOf(k, 1, "TelkVersion")) << lastRead;
    }
    // The leader sends on both roads; the other raised node only directly.
    const int other = leader == 2 ? 3 : 2;
    EXPECT_EQ(c.direct, updates(other) > 0) << pdlab::lines_text(gs_log(other, "message "));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, RaisedVersionLab,
    ::testing::Values(RaisedCase{"Direct", "2.2.0.0", "2.2.0.5", true},
                      RaisedCase{"ThroughTheLeader", "2.3.0.10", "2.3.1.0", false}),
    [](const ::testing::TestParamInfo<RaisedCase>& i) { return std::string(i.param.name); });

}  // namespace
