// The operational quorum and the protection of critical resources on the
// three-node online lab: the state every node reads through the client
// class library as nodes are lost, an owner's registration arming the
// topology services' dead-man switch and group services' strict check, the
// protection carried out on losing quorum, and no halt from a host
// membership that group services dissolved.
#include <algorithm>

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

    bool wait_quorum(int k, long state) {
        return eventually([&] { return dom_attr(*lab, k, "OpQuorumState") == state; },
                          onlab::kSequencePatience);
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
    std::vector<std::string> gs_log(int k, const std::string& what) {
        hbsim::Control c(pdlab::gs_control(*lab, k, id));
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
    size_t syslog_count(const std::string& what) {
        const auto lines = qvtest::lines_of(slurp(pdlab::kSyslog));
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return has(l, what); }));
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
    // sandbox's non-root account is refused before the daemon sees it.
    if (slurp("/proc/self/uid_map").find("4294967295") != std::string::npos) {
        qvtest::RunOptions o;
        o.deadline = std::chrono::seconds(300);
        const auto r =
            lab->run(1,
                     {"setpriv", "--reuid=qvtest1", "--regid=qvtest1", "--clear-groups", "--",
                      pdlab::bin("pdclient"), "action", "InformCritRsrc", "s:U", "u:1"},
                     o);
        EXPECT_NE(0, r.status) << r.out << r.err;
        EXPECT_TRUE(has(r.out + r.err, "error 0x40010")) << r.out << r.err;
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

// Group services tell node1 that "HostMembership" dissolved (no members):
// the subscriber subscribes again, and until the next full membership the
// node keeps its quorum and protects nothing, though it has an owner.
TEST_F(QuorumLab, ADissolvedHostMembershipHaltsNothing) {
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
    std::string text;
    ASSERT_EQ(0, inform(1, "A", 1, &text)) << text << report();
    const size_t protectedBefore = syslog_count("critical resource protection method");
    const size_t subscribes = gs_log(1, "group=HostMembership").size();

    hbsim::Control gs(pdlab::gs_control(*lab, 1, id));
    const std::string answer = gs.command("push all dissolved HostMembership");
    ASSERT_TRUE(has(answer, "ok ") && !has(answer, "ok 0")) << answer;
    // The new subscription and its full membership.
    EXPECT_TRUE(eventually([&] { return gs_log(1, "group=HostMembership").size() > subscribes; }))
        << pdlab::lines_text(gs_log(1, "subscribe"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, dom_attr(*lab, 1, "OpQuorumState"));
    EXPECT_EQ(protectedBefore, syslog_count("critical resource protection method")) << report();
}

}  // namespace
