// The operational quorum and the protection of critical resources on the
// three-node online lab: the state every node reads through the client
// class library as nodes are lost, an owner's registration arming the
// topology services' dead-man switch and group services' strict check, the
// protection carried out on losing quorum, and no halt from a host
// membership that group services dissolved.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "VersionGates.h"
#include "hbsim/control.h"
#include "online_lab.h"

namespace {

using onlab::dom_attr;
using pdlab::has;
using pdlab::slurp;
using qvtest::eventually;

// The protect stand-in's system-log line for `method`.
std::string protect_line(int method) {
    return "critical resource protection method " + std::to_string(method) + " requested";
}

class QuorumLab : public onlab::OnlineLab {
  protected:
    void SetUp() override {
        onlab::OnlineLab::SetUp();
        if (HasFatalFailure()) return;
        online_all();
    }

    // The control socket of node k's hbsimd, running as "qvhats" of dom1.
    std::string hats_control(int k) {
        return lab->path(k, "/var/qv/" + id + "/soc/qvhats/server_socket.ctl");
    }
    std::vector<std::string> hats_log(int k, const std::string& what) {
        hbsim::Control c(hats_control(k));
        std::vector<std::string> out;
        for (const auto& l : c.lines("log"))
            if (has(l, what)) out.push_back(l);
        return out;
    }
    // InformCritRsrc on node k: its Result, -1 for an error answer.
    long inform(int k, const std::string& owner, int state, std::string* text = nullptr) {
        const auto r =
            client(k, {"action", "InformCritRsrc", "s:" + owner, "u:" + std::to_string(state)});
        if (text != nullptr) *text = r.out + r.err;
        const std::string l = onlab::line_with(r.out, "out 0 0 ");
        if (r.status != 0 || l.empty()) return -1;
        return std::strtol(l.c_str() + l.rfind(' ') + 1, nullptr, 0);
    }
    // A class attribute of Zyb.PeerNode set through the group leader's hub,
    // as a person's command there would (the hub may still be settling its
    // class table).  Another node's hub answers 2610-426: it does not follow
    // the daemon's redirection of a class set to the leader.
    void set_node_class(const std::string& attr, const std::string& value) {
        const std::string status = onlab::long_status(*lab, 1, "Zyb.ReroruVO");
        const size_t at = status.find("GroupLeader: node");
        ASSERT_NE(std::string::npos, at) << status;
        const int k = std::atoi(status.c_str() + at + std::strlen("GroupLeader: node"));
        ASSERT_TRUE(k >= 1 && k <= nodes()) << status;
        qvtest::RunResult r;
        eventually([&] {
            r = lab->run(k,
                         {pdlab::bin("reschanger"), "-c", "Zyb.PeerNode::" + attr + "::" + value});
            return !has(r.out + r.err, "2610-426");
        });
        ASSERT_EQ(0, r.status) << attr << "=" << value << "\n" << r.out << r.err;
    }
    // Node k alone: the others killed, its group down to itself.
    void leave_alone(int k) {
        for (int j = nodes(); j >= 1; --j) {
            if (j == k) continue;
            ASSERT_TRUE(lab->kill(j)) << "node" << j;
        }
        ASSERT_TRUE(onlab::wait_providers(*lab, k, 1)) << report();
    }
    // Group services dissolve "HostMembership" for node k's subscriber,
    // which subscribes again a second later: `meanwhile` runs in between,
    // then the new subscription is waited for.
    void dissolve_host_membership(int k, const std::function<void()>& meanwhile = {}) {
        const size_t subscribes = gs_log(k, "group=HostMembership").size();
        hbsim::Control gs(pdlab::gs_control(*lab, k, id));
        const std::string answer = gs.command("push all dissolved HostMembership");
        ASSERT_TRUE(has(answer, "ok ") && !has(answer, "ok 0")) << answer;
        if (meanwhile) meanwhile();
        ASSERT_TRUE(eventually([&] {
            return gs_log(k, "group=HostMembership").size() > subscribes;
        })) << pdlab::lines_text(gs_log(k, "subscribe"));
    }
};

// Every node has quorum; an owner registered on node1 arms its protection
// once; a lost node leaves the two others a majority; a second one leaves
// node1 alone, without quorum, and it protects its critical resources with
// its method.
TEST_F(QuorumLab, MajorityMinorityAndTheProtectionOfAnOwnersNode) {
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 3; ++k) EXPECT_TRUE(wait_quorum(k, 0)) << "node" << k << report();

    std::string text;
    ASSERT_EQ(0, inform(1, "A", 1, &text)) << text << report();
    EXPECT_TRUE(eventually([&] { return hats_log(1, "text=-g 10 -h 1").size() == 1; }))
        << pdlab::lines_text(hats_log(1, "subsystem request"));
    EXPECT_TRUE(eventually([&] {
        return !gs_log(1, "responsiveness type=0x04010001 interval=2 limit=10").empty();
    })) << pdlab::lines_text(gs_log(1, "responsiveness"));
    // The hub admits class actions of "Zyb.PeerDomain" for root only: the
    // sandbox's non-root account is refused before the daemon sees it.  The
    // sandbox maps every user id, so the switch to the account always runs:
    // an account that cannot be taken shows as a missing refusal.
    {
        qvtest::RunOptions o;
        o.deadline = std::chrono::seconds(300);
        const auto r =
            lab->run(1,
                     {"setpriv", "--reuid=qvtest1", "--regid=qvtest1", "--clear-groups", "--",
                      pdlab::bin("pdclient"), "action", "InformCritRsrc", "s:U", "u:1"},
                     o);
        EXPECT_NE(0, r.status) << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, "error 0x40010"))
            << slurp("/proc/self/uid_map") << r.out << r.err;
    }
    // A second owner: already protected, nothing sent again.
    ASSERT_EQ(0, inform(1, "B", 1, &text)) << text;
    EXPECT_EQ(1u, hats_log(1, " 556 ").size()) << pdlab::lines_text(hats_log(1, " 55"));
    // Removing an owner that is not listed changes nothing.
    EXPECT_EQ(0, inform(1, "C", 0, &text)) << text;
    EXPECT_TRUE(hats_log(1, " 557 ").empty());

    const size_t protectedBefore = syslog_count(protect_line(1));
    ASSERT_TRUE(lab->kill(3));
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    EXPECT_EQ(protectedBefore, syslog_count(protect_line(1)));

    ASSERT_TRUE(lab->kill(2));
    EXPECT_TRUE(wait_quorum(1, 2)) << report();
    EXPECT_TRUE(eventually([&] { return syslog_count(protect_line(1)) > protectedBefore; }))
        << report();
    // Without quorum a new owner is refused and another one who asks to be
    // protected at once is.
    EXPECT_EQ(1, inform(1, "D", 1, &text)) << text;
    const size_t before = syslog_count(protect_line(1));
    EXPECT_EQ(1, inform(1, "E", 2, &text)) << text;
    EXPECT_TRUE(eventually([&] { return syslog_count(protect_line(1)) > before; }));
}

// The owner list and the protection methods on node1 while the domain has
// quorum, row by row: the class method set first (when the row names one),
// then owners registered (1) or removed (0), each answered 0; then what the
// topology services have been told so far (arm requests 556 and the text of
// the latest, disarm requests 557) and group services' responsiveness
// switches.  Then node1 loses quorum with method 5 in force: the stand-in
// is called with 5 and no halt or reboot is logged; a second evaluation in
// the same state logs no second FFDC row; an owner asking to be protected
// at once is.
TEST_F(QuorumLab, CriticalResourceOwnersAndProtectionMethods) {
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    const std::string armed = "responsiveness type=0x04010001 interval=2 limit=10";
    const std::string relaxed = "responsiveness type=0x01000001 interval=3 limit=15";
    const size_t armedBase = gs_log(1, armed).size(), relaxedBase = gs_log(1, relaxed).size();
    const std::vector<std::string> nine = {"O1", "O2", "O3", "O4", "O5", "O6", "O7", "O8", "O9"};
    struct Row {
        const char* what;
        const char* method;
        std::vector<std::string> owners;
        int state;
        size_t arms;
        const char* lastArm;
        size_t disarms, armedSwitches, relaxedSwitches;
    };
    const Row rows[] = {
        {"nine owners: armed once", nullptr, nine, 1, 1, "-g 10 -h 1", 0, 1, 0},
        {"an owner never listed removed", nullptr, {"Z"}, 0, 1, "-g 10 -h 1", 0, 1, 0},
        {"eight of the nine removed: still armed",
         nullptr,
         {nine.begin(), nine.begin() + 8},
         0,
         1,
         "-g 10 -h 1",
         0,
         1,
         0},
        {"the ninth removed: disarmed", nullptr, {"O9"}, 0, 1, "-g 10 -h 1", 1, 1, 1},
        {"method 6 arms with 5", "6", {"A"}, 1, 2, "-g 10 -h 5", 1, 2, 1},
        {"method 5 while armed: disarmed", "5", {}, 1, 2, "-g 10 -h 5", 2, 2, 2},
        {"method 5: a new owner arms nothing", nullptr, {"B"}, 1, 2, "-g 10 -h 5", 2, 2, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.method != nullptr) set_node_class("CritRsrcProtMethod", row.method);
        for (const std::string& o : row.owners) {
            std::string text;
            EXPECT_EQ(0, inform(1, o, row.state, &text)) << o << " " << text;
        }
        const auto told = [&] {
            const auto arms = hats_log(1, " 556 ");
            return arms.size() == row.arms && has(arms.back(), row.lastArm) &&
                   hats_log(1, " 557 ").size() == row.disarms &&
                   gs_log(1, armed).size() == armedBase + row.armedSwitches &&
                   gs_log(1, relaxed).size() == relaxedBase + row.relaxedSwitches;
        };
        EXPECT_TRUE(eventually(told)) << pdlab::lines_text(hats_log(1, " 55"))
                                      << pdlab::lines_text(gs_log(1, "responsiveness"));
    }

    // Owners A and B are listed, method 5 in force.
    const char* const halts[] = {"RERORUVO_REBOOTOS_ER", "RERORUVO_HALTOS_ER",
                                 "RERORUVO_EXITCS_ER"};
    size_t haltRows = 0;
    for (const char* h : halts) haltRows += syslog_count(h);
    const size_t noQuorumRows = syslog_count("RERORUVO_NOQUORUM_ER");
    const size_t protect5 = syslog_count(protect_line(5));
    leave_alone(1);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(wait_quorum(1, 2)) << report();
    EXPECT_TRUE(eventually([&] { return syslog_count(protect_line(5)) > protect5; })) << report();
    EXPECT_EQ(noQuorumRows + 1, syslog_count("RERORUVO_NOQUORUM_ER"));
    // Evaluated again (the subscription renewed and its full membership of
    // one): protected again, NO_QUORUM not logged again.
    const size_t protectedOnce = syslog_count(protect_line(5));
    dissolve_host_membership(1);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return syslog_count(protect_line(5)) > protectedOnce; }))
        << report();
    EXPECT_EQ(2, dom_attr(*lab, 1, "OpQuorumState"));
    EXPECT_EQ(noQuorumRows + 1, syslog_count("RERORUVO_NOQUORUM_ER"));
    size_t haltRowsAfter = 0;
    for (const char* h : halts) haltRowsAfter += syslog_count(h);
    EXPECT_EQ(haltRows, haltRowsAfter);
    // Registering with state 2 without quorum protects at once.
    const size_t before = syslog_count(protect_line(5));
    std::string text;
    EXPECT_EQ(1, inform(1, "E", 2, &text)) << text;
    EXPECT_TRUE(eventually([&] { return syslog_count(protect_line(5)) > before; }));
}

// OpQuorumOverride set while the domain has quorum holds node1 at
// HAS_QUORUM alone (M = 1 of 3) and while group services dissolved its
// host membership (M = 0): nothing is protected though it has an owner.
TEST_F(QuorumLab, AnOverriddenQuorumHoldsWithoutMembers) {
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    set_node_class("OpQuorumOverride", "1");
    std::string text;
    ASSERT_EQ(0, inform(1, "A", 1, &text)) << text << report();
    const size_t protectedBefore = syslog_count("critical resource protection method");
    const size_t noQuorumRows = syslog_count("RERORUVO_NOQUORUM_ER");
    leave_alone(1);
    if (HasFatalFailure()) return;
    dissolve_host_membership(1);
    if (HasFatalFailure()) return;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, dom_attr(*lab, 1, "OpQuorumState")) << report();
    // With quorum held, an owner asking to be protected at once is listed
    // and nothing halts.
    EXPECT_EQ(0, inform(1, "B", 2, &text)) << text;
    EXPECT_EQ(protectedBefore, syslog_count("critical resource protection method")) << report();
    EXPECT_EQ(noQuorumRows, syslog_count("RERORUVO_NOQUORUM_ER"));
}

// Group services tell node1 that "HostMembership" dissolved (no members):
// the subscriber subscribes again a second later.  A change of
// CritRsrcProtMethod committed in that second has every node evaluate the
// quorum, node1 with no members counted; until the next full membership
// it keeps its quorum and protects nothing, though it has an owner.  A few
// rounds, so that a change lands inside the second.
TEST_F(QuorumLab, ADissolvedHostMembershipHaltsNothing) {
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    std::string text;
    ASSERT_EQ(0, inform(1, "A", 1, &text)) << text << report();
    const size_t protectedBefore = syslog_count("critical resource protection method");
    const size_t noQuorumRows = syslog_count("RERORUVO_NOQUORUM_ER");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        dissolve_host_membership(
            1, [&] { set_node_class("CritRsrcProtMethod", round % 2 == 0 ? "2" : "1"); });
        if (HasFatalFailure()) return;
        EXPECT_EQ(0, dom_attr(*lab, 1, "OpQuorumState"));
    }
    EXPECT_EQ(protectedBefore, syslog_count("critical resource protection method")) << report();
    EXPECT_EQ(noQuorumRows, syslog_count("RERORUVO_NOQUORUM_ER"));
}

// An owner registered on node3 arms group services' strict check of its
// configuration manager (keep checking, the daemon must die).  peerdomd
// stopped there answers no ping: past its limit node3's group services
// end (the subsystem's process is gone), and nodes 1 and 2 see node3 leave
// the domain's group, keeping their quorum.
TEST_F(QuorumLab, AStoppedManagerOfAnArmedNodeTakesItsNodeOutOfTheGroup) {
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    std::string text;
    ASSERT_EQ(0, inform(3, "A", 1, &text)) << text << report();
    ASSERT_TRUE(eventually([&] {
        return !gs_log(3, "responsiveness type=0x04010001 interval=2 limit=10").empty();
    })) << pdlab::lines_text(gs_log(3, "responsiveness"));
    const pid_t pid = onlab::pid_of(*lab, 3, "Zyb.ReroruVO");
    const pid_t gsPid = onlab::pid_of(*lab, 3, "qvhags");
    ASSERT_GT(pid, 0) << report();
    ASSERT_GT(gsPid, 0) << report();
    ASSERT_EQ(0, lab->run(3, {"kill", "-STOP", std::to_string(pid)}).status);
    EXPECT_TRUE(eventually([&] { return onlab::pid_of(*lab, 3, "qvhags") != gsPid; })) << report();
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(onlab::wait_providers(*lab, k, 2)) << report();
    for (int k = 1; k <= 2; ++k) EXPECT_EQ(0, dom_attr(*lab, k, "OpQuorumState")) << "node" << k;
    ASSERT_EQ(0, lab->run(3, {"kill", "-CONT", std::to_string(pid)}).status);
}

// dom1 on four lab nodes at the product version of the case, nodes 3 and
// 4 lost: nodes 1 and 2 see a tie.  The leader (node1) holds the tie
// pending (the predefined "Operator", or no tie-breaker at all before
// 2.3.0.10), and an owner registered in that state is refused and not
// listed.  The operator's decision for NO_QUORUM is broadcast as
// InformOpQuorumState (its head in the leader's group-services log) and
// read by both, but a domain at 2.3.0.9 refuses it and never sends one.
struct TieCase {
    const char* version;
    const char* resolveAnswer;  // "" accepted, else the message refusing it
    long stateAfter;
    bool broadcast;
};

class QuorumTieLab : public QuorumLab, public ::testing::WithParamInterface<TieCase> {
  protected:
    int nodes() const override { return 4; }
    const char* product_version() const override { return GetParam().version; }
};

TEST_P(QuorumTieLab, ATieHeldPendingRefusesOwnersAndItsDecisionIsBroadcastByVersion) {
    if (HasFatalFailure()) return;
    const TieCase& c = GetParam();
    for (int k = 1; k <= 4; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    ASSERT_TRUE(lab->kill(4));
    ASSERT_TRUE(lab->kill(3));
    for (int k = 1; k <= 2; ++k) {
        ASSERT_TRUE(onlab::wait_providers(*lab, k, 2)) << report();
        EXPECT_TRUE(wait_quorum(k, 1)) << "node" << k << report();
    }
    std::string text;
    EXPECT_EQ(1, inform(1, "A", 1, &text)) << text;
    EXPECT_TRUE(hats_log(1, " 556 ").empty()) << pdlab::lines_text(hats_log(1, " 55"));
    const size_t protectedBefore = syslog_count("critical resource protection method");

    const auto r = client(1, {"action", "ResolveOpQuorumTie", "u:0"});
    if (*c.resolveAnswer == '\0') {
        EXPECT_EQ(0, r.status) << r.out << r.err;
    } else {
        EXPECT_TRUE(has(r.out, c.resolveAnswer)) << r.out << r.err;
    }
    for (int k = 1; k <= 2; ++k) EXPECT_TRUE(wait_quorum(k, c.stateAfter)) << "node" << k;
    if (c.broadcast) {
        EXPECT_TRUE(eventually([&] { return state_broadcasts(1) > 0; }))
            << pdlab::lines_text(gs_log(1, "message "));
    } else {
        for (int k = 1; k <= 2; ++k)
            EXPECT_EQ(0u, state_broadcasts(k)) << pdlab::lines_text(gs_log(k, "message "));
    }
    // The refused owner was not listed: losing the tie protects nothing.
    EXPECT_EQ(protectedBefore, syslog_count("critical resource protection method")) << report();
}

INSTANTIATE_TEST_SUITE_P(Versions, QuorumTieLab,
                         ::testing::Values(TieCase{"2.3.1.0", "", 2, true},
                                           TieCase{"2.3.0.9", "2632-103", 1, false}),
                         [](const ::testing::TestParamInfo<TieCase>& i) {
                             return i.param.broadcast ? std::string("Current")
                                                      : std::string("Older");
                         });

}  // namespace
