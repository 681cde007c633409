// The network-interface and communication-group classes on three lab nodes
// through domclassdrv: UpdateIPConfig records travel as one versioned
// update with their topology (a group made for them) that every node
// commits, a refused record sends nothing, a query outside the variety
// answers 0x10015, a heartbeat set keeps the down bit; groups are defined
// with their defaults, reserved names refused, the module path checked and
// cleared, and an undefine removes the groups no interface names.
#include <sstream>

#include "domclass_lab.h"

namespace {

using pdlab::block;
using pdlab::Driver;
using pdlab::has;
using pdlab::ip_record;
using pdlab::occurrences;

// The words of the lines of `text` that start with `head`.
std::vector<std::vector<std::string>> lines(const std::string& text, const std::string& head) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) != 0) continue;
        std::istringstream w(line);
        out.emplace_back();
        for (std::string word; w >> word;) out.back().push_back(word);
    }
    return out;
}

class DomainClassesLab : public pdlab::DomClassLab {
  protected:
    // Domain dom1 of the three nodes with the peer-node, interface and
    // group classes on a driver each, joined, the three peer nodes
    // committed.
    std::vector<std::string> classes() const override {
        return {"Zyb.PeerNode", "Zyb.NetworkInterface", "Zyb.CommunicationGroup"};
    }

    // Interfaces of nodes 1 (down) and 2 on one subnet, as the leader's
    // UpdateIPConfig.
    void twoInterfaces() {
        const std::string out =
            block(d[leader], "action Zyb.NetworkInterface 0 u:7" +
                                 ip_record("eth0", 1, "10.50.0.1", "10.50.0.0", 0x20000001u) +
                                 ip_record("eth0", 2, "10.50.0.2", "10.50.0.0", 1));
        ASSERT_FALSE(has(out, "answer 0 error")) << out;
        ASSERT_TRUE(has(out, "complete")) << out;
        commitsEverywhere();
    }
};

TEST_F(DomainClassesLab, InterfacesThroughUpdateIPConfig) {
    if (HasFatalFailure()) return;
    twoInterfaces();
    if (HasFatalFailure()) return;
    // Every node holds both interfaces in the group the topology update
    // made for their subnet.
    std::string firstHandle;
    for (int k = 1; k <= 3; ++k) {
        const auto rows = lines(block(d[k], "netifrows"), "netif ");
        ASSERT_EQ(2u, rows.size()) << d[k].out();
        EXPECT_EQ((std::vector<std::string>{"netif", "eth0", pdlab::node_id_text(1), "1",
                                            "10.50.0.1", "10.50.0.0", "-", "CG1", "0x20000001"}),
                  std::vector<std::string>(rows[0].begin(), rows[0].end() - 1));
        EXPECT_EQ("CG1", rows[1][7]);
        firstHandle = rows[0][9];
        EXPECT_EQ(1u, lines(block(d[k], "enum Zyb.CommunicationGroup"), "handle ").size())
            << d[k].out();
    }

    // Configuration operations go to the leader; queries run where asked.
    for (int k = 1; k <= 3; ++k) {
        const std::string leaderId =
            k == leader ? "0x0000000000000000" : pdlab::node_id_text(leader);
        EXPECT_TRUE(has(block(d[k], "target Zyb.NetworkInterface 9"), "target " + leaderId))
            << d[k].out();
        EXPECT_TRUE(has(block(d[k], "target Zyb.CommunicationGroup 4"), "target " + leaderId))
            << d[k].out();
        EXPECT_TRUE(has(block(d[k], "target Zyb.NetworkInterface 7"), "target 0x0000000000000000"))
            << d[k].out();
    }

    // A record naming no peer node: 2632-010, nothing sent.
    const std::string refused =
        block(d[leader], "action Zyb.NetworkInterface 0 u:7" +
                             ip_record("eth1", 1, "10.60.0.1", "10.60.0.0", 1) +
                             ip_record("eth1", 9, "10.60.0.9", "10.60.0.0", 1));
    EXPECT_TRUE(has(refused, "answer 0 error id=4 msg=10 2632-010")) << refused;
    const std::string fourteen =
        block(d[leader], "action Zyb.NetworkInterface 0 u:7" +
                             ip_record("eth1", 1, "10.60.0.1", "10.60.0.0", 1) + " u:0");
    EXPECT_TRUE(has(fourteen, "answer 0 error id=4 msg=10")) << fourteen;

    // A query outside the variety: 0x10015 for DstAddress, values for the
    // others; the heartbeat shows its visible bits.
    const std::string get = block(d[3], "rget Zyb.NetworkInterface " + firstHandle + " 1 11 9");
    EXPECT_TRUE(has(get, "value 1 s eth0\n")) << get;
    EXPECT_TRUE(has(get, "answer 11 error id=65557 ")) << get;
    EXPECT_TRUE(has(get, "value 9 u 1\n")) << get;

    // HeartbeatActive 0 on the down interface: every node keeps bit 29.
    const std::string set = block(d[leader], "rset Zyb.NetworkInterface " + firstHandle + " 9=u:0");
    EXPECT_TRUE(has(set, "answer 9 ok")) << set;
    commitsEverywhere();  // one update: the refused actions sent none
    for (int k = 1; k <= 3; ++k) {
        const auto rows = lines(block(d[k], "netifrows"), "netif ");
        ASSERT_EQ(2u, rows.size());
        EXPECT_EQ("0x20000000", rows[0][8]) << d[k].out();
        EXPECT_TRUE(
            has(block(d[k], "rget Zyb.NetworkInterface " + firstHandle + " 9"), "value 9 u 0\n"))
            << d[k].out();
        EXPECT_EQ(commits[k], occurrences(d[k].out(), "committed ")) << d[k].out();
    }
}

// A class operation whose record fails and clears while another sender's
// batch is in flight (held between its take and its send): the clear waits
// for that sender, so a change recorded after the clear is not dropped by
// that sender's own clear, and both changes reach every node, the later
// last.
TEST_F(DomainClassesLab, AFailedRecordsClearLeavesTheBatchInFlight) {
    if (HasFatalFailure()) return;
    twoInterfaces();
    if (HasFatalFailure()) return;
    auto everywhere = [&](const std::string& value) {
        for (int k = 1; k <= 3; ++k)
            EXPECT_TRUE(qvtest::eventually([&] {
                return has(block(d[k], "get Zyb.PeerNode 3"), "value 3 s " + value + "\n");
            })) << k
                << "\n"
                << block(d[k], "get Zyb.PeerNode 3") << d[k].out();
    };
    const std::string r = block(d[leader], "racefail 3=s:2.3.1.3 lost1 3=s:2.3.1.4");
    EXPECT_TRUE(has(r, "defined error ")) << r;
    EXPECT_TRUE(has(r, "racefail held=1 cleared=1 first=ok\n")) << r << d[leader].out();
    everywhere("2.3.1.3");
    const std::string sent = block(d[leader], "sendupdates");
    EXPECT_TRUE(has(sent, "sendupdates rc=0")) << sent << d[leader].out();
    everywhere("2.3.1.4");
}

TEST_F(DomainClassesLab, GroupsDefinedChangedAndRemoved) {
    if (HasFatalFailure()) return;
    twoInterfaces();
    if (HasFatalFailure()) return;
    Driver& l = d[leader];
    const std::string defined = block(l, "define Zyb.CommunicationGroup 0=s:net1");
    ASSERT_TRUE(has(defined, "defined ")) << defined;
    ASSERT_FALSE(has(defined, "defined error")) << defined;
    const std::string net1 = lines(defined, "defined ")[0][1];
    commitsEverywhere();
    // The defaults of a define that gives only the name, on every node.
    for (int k = 1; k <= 3; ++k) {
        const std::string get =
            block(d[k], "rget Zyb.CommunicationGroup " + net1 + " 0 3 4 5 6 7 9");
        for (const char* v : {"value 0 s net1\n", "value 3 u 4\n", "value 4 u 1\n", "value 5 u 1\n",
                              "value 6 u 1\n", "value 7 s \n", "value 9 u 1\n"})
            EXPECT_TRUE(has(get, v)) << v << "\n" << get;
    }
    // Refused defines send nothing.
    EXPECT_TRUE(
        has(block(l, "define Zyb.CommunicationGroup 0=s:CG12"), "defined error id=2 msg=101"));
    EXPECT_TRUE(
        has(block(l, "define Zyb.CommunicationGroup 0=s:a;b"), "defined error id=65551 msg=30"));
    EXPECT_TRUE(
        has(block(l, "define Zyb.CommunicationGroup 0=s:net1"), "defined error id=98340 msg=28"));
    // Topology services' own check ("qvhats -V") refuses a sensitivity of 50.
    EXPECT_TRUE(has(block(l, "define Zyb.CommunicationGroup 0=s:net2 3=u:50"),
                    "defined error id=65551 msg=30 2632-030 Attribute \"Sensitivity\""));
    EXPECT_TRUE(has(block(l, "define Zyb.CommunicationGroup 0=s:net2 4=u:0"),
                    "defined error id=65551 msg=30 2632-030 Attribute \"Period\""));

    // The module path: relative refused, a root-owned program taken, the
    // empty text clears it again.
    EXPECT_TRUE(has(block(l, "rset Zyb.CommunicationGroup " + net1 + " 7=s:bin/nim"),
                    "answer 7 error id=65551 msg=37"));
    EXPECT_TRUE(has(
        block(l, "rset Zyb.CommunicationGroup " + net1 + " 7=s:/usr/sbin/telk/bin/qvhats 9=u:3"),
        "answer 7 ok"));
    commitsEverywhere();
    EXPECT_TRUE(has(block(d[3], "rget Zyb.CommunicationGroup " + net1 + " 7 9"),
                    "value 7 s /usr/sbin/telk/bin/qvhats\nvalue 9 u 3\n"));
    EXPECT_TRUE(has(block(l, "rset Zyb.CommunicationGroup " + net1 + " 7=s:"), "answer 7 ok"));
    commitsEverywhere();
    EXPECT_TRUE(has(block(d[2], "rget Zyb.CommunicationGroup " + net1 + " 7"), "value 7 s \n"));

    // Undefine of the group the interfaces name and of net1: the first
    // refused with 2632-029, net1 removed on every node.
    std::string cg1;
    for (const auto& h : lines(block(l, "enum Zyb.CommunicationGroup"), "handle "))
        if (has(block(l, "rget Zyb.CommunicationGroup " + h[1] + " 0"), "value 0 s CG1\n"))
            cg1 = h[1];
    ASSERT_FALSE(cg1.empty()) << l.out();
    const std::string undefined = block(l, "undefine Zyb.CommunicationGroup " + cg1 + " " + net1);
    EXPECT_TRUE(has(undefined, "undefined " + cg1 +
                                   " error id=17 msg=29 2632-029 The "
                                   "communication group \"CG1\" cannot be removed"))
        << undefined;
    EXPECT_TRUE(has(undefined, "undefined " + net1 + " ok")) << undefined;
    commitsEverywhere();
    for (int k = 1; k <= 3; ++k) {
        const auto left = lines(block(d[k], "enum Zyb.CommunicationGroup"), "handle ");
        ASSERT_EQ(1u, left.size()) << d[k].out();
        EXPECT_EQ(cg1, left[0][1]);
    }
}

// A node-state broadcast asked for again, or sent at once, as the scheduled
// one begins to run (the approvals of joins in quick succession ask on the
// dispatch thread; a loaded machine lets the run begin first) holds up
// neither the asking thread nor the group: an update sent afterwards still
// commits on every node.
TEST_F(DomainClassesLab, BroadcastAskedAgainAsItRuns) {
    if (HasFatalFailure()) return;
    ASSERT_TRUE(has(block(d[1], "bcastrace 3"), "bcastrace rounds=3")) << d[1].out();
    block(d[1], "classupd 3=s:2.3.1.0");
    ASSERT_TRUE(has(block(d[1], "sendupdates"), "sendupdates rc=0")) << d[1].out();
    commitsEverywhere();
}

}  // namespace
