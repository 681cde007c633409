// The product-parameters class on lab nodes through domclassdrv: outside a
// domain every get and set answers 2632-012; in a domain of three nodes the
// class get and the refused sets send nothing, a valid set on the leader
// travels as one update with topology that every node commits, writing the
// same telk.params, rebuilding hats.info on the leader and bringing every
// node the machine list built from it; the leader is the changing operations' target; without
// a majority of configuration daemons a set answers 2632-072.
#include <sstream>

#include "domclass_lab.h"

namespace {

using pdlab::bin;
using pdlab::block;
using pdlab::Driver;
using pdlab::has;
using qvtest::eventually;

const std::string kNoDomain =
    "error id=6 msg=12 2632-012 Operation is not available since node is not online in a "
    "domain.";

using TelkParamsNoDomain = pdlab::PeerDomLab;

TEST_F(TelkParamsNoDomain, GetAndSetNeedADomain) {
    Driver d;
    ASSERT_TRUE(d.start(*lab, 1, "domclass", bin("domclassdrv")));
    EXPECT_TRUE(has(block(d, "init nodomain"), "init ok")) << d.out();
    EXPECT_TRUE(has(block(d, "rccp Zyb.TelkParameters"), "rccp made")) << d.out();
    EXPECT_EQ("answer 1 " + kNoDomain + "\nanswer 5 " + kNoDomain + "\ncomplete\n",
              block(d, "get Zyb.TelkParameters 1 5"));
    // A set is answered once, for its first attribute.
    EXPECT_EQ("answer 3 " + kNoDomain + "\ncomplete\n",
              block(d, "set Zyb.TelkParameters 3=u:1 1=i:5"));
}

class TelkParamsLab : public pdlab::DomClassLab {
  protected:
    // Domain dom1 of the three nodes with the peer-node and parameters
    // classes on each, joined, its nodes added in one committed update.
    std::vector<std::string> classes() const override {
        return {"Zyb.PeerNode", "Zyb.TelkParameters"};
    }

    std::string nodeFile(int k, const std::string& name) const {
        return qvtest::slurp(lab->path(k, "/var/qv/" + id + "/cfg/" + name));
    }
    std::string paramsFile(int k) const { return nodeFile(k, "telk.params"); }
    std::string hatsFile(int k) const { return nodeFile(k, "hats.info"); }
    // First segments of updates with topology that node k's group services
    // were asked to send.
    int topologyUpdates(int k) const {
        hbsim::Control g(pdlab::gs_control(*lab, k, id));
        int n = 0;
        // The header's words: flags and request, total length, start.
        const std::string head = "head=0100000002000000";
        for (const auto& l : g.lines("log")) {
            const size_t at = l.find(head);
            n += at != std::string::npos && l.compare(at + head.size() + 8, 8, "00000000") == 0;
        }
        return n;
    }
};

TEST_F(TelkParamsLab, RefusedSetsSendNothingAndAValidOneReachesEveryNodesFile) {
    if (HasFatalFailure()) return;
    Driver& l = d[leader];
    // Defaults on every node; a repeated id is refused after its value.
    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(
            "answer 1 error id=98308 msg=2 2632-002 Attribute TSLogSize appears in request more "
            "than once.\nvalue 1 i -1\nvalue 3 u 0\ncomplete\n",
            block(d[k], "get Zyb.TelkParameters 1 1 3"));
    const int updatesBefore = topologyUpdates(leader);
    size_t before[4] = {0, d[1].out().size(), d[2].out().size(), d[3].out().size()};
    struct Case {
        std::string set;
        std::vector<std::string> answers;
    };
    const std::vector<Case> refused = {
        {"3=u:8",
         {"answer 3 error id=65551 msg=30 2632-030 Attribute \"TSPinnedRegions\" has an invalid "
          "or out of range data value."}},
        {"1=i:100 0=u:2",
         {"answer 1 error id=98342 ", "TSLogSize", "answer 0 error id=65541 ", "2610-805"}},
        {"1=i:5 1=i:6", {"answer 1 error id=98342 ", "answer 1 error id=98308 msg=2"}},
        {"4=u:5", {"answer 4 error id=65556 ", "2610-820"}},
    };
    for (const Case& c : refused) {
        const std::string out = block(l, "set Zyb.TelkParameters " + c.set);
        for (const auto& a : c.answers) EXPECT_TRUE(has(out, a)) << c.set << "\n" << out;
    }
    for (int k = 1; k <= 3; ++k) EXPECT_FALSE(has(since(k, before[k]), "applied ")) << since(k, 0);

    // Setting one value to its default writes the file of the defaults.
    const std::string defaults =
        "TSLogSize  = -1\nTSFixedPriority   = -1\nTSPinnedRegions   = 0\nGSLogSize = -1\n"
        "GSMaxDirSize  = -1\n";
    // A set that passes answers nothing but its completion.
    const auto accepted = [](const std::string& out) {
        // (the protocol's "applied" and "committed" lines may come after it)
        return !has(out, "answer ") &&
               (out.rfind("complete\n", 0) == 0 || has(out, "\ncomplete\n"));
    };
    EXPECT_TRUE(accepted(block(l, "set Zyb.TelkParameters 2=i:-1"))) << l.out();
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(eventually([&] { return has(since(k, before[k]), "committed "); }))
            << d[k].out();
        EXPECT_EQ(defaults, paramsFile(k)) << k;
    }
    EXPECT_TRUE(has(hatsFile(leader), "FIXED_PRI -1\nPIN DEFAULT\nLOGFILELEN -1\n"))
        << hatsFile(leader);
    // A change of three values: one message with topology, committed by
    // every node, the same file and values everywhere.
    for (int k = 1; k <= 3; ++k) before[k] = d[k].out().size();
    EXPECT_TRUE(accepted(block(l, "set Zyb.TelkParameters 1=i:4096 3=u:5 5=i:64"))) << l.out();
    std::string changed =
        "TSLogSize  = 4096\nTSFixedPriority   = -1\nTSPinnedRegions   = 5\nGSLogSize = -1\n"
        "GSMaxDirSize  = 64\n";
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(eventually([&] { return has(since(k, before[k]), "committed "); }))
            << d[k].out();
        EXPECT_EQ(changed, paramsFile(k)) << k;
        EXPECT_EQ("value 1 i 4096\nvalue 3 u 5\nvalue 5 i 64\nvalue 2 i -1\ncomplete\n",
                  block(d[k], "get Zyb.TelkParameters 1 3 5 2"));
    }
    EXPECT_EQ(updatesBefore + 2, topologyUpdates(leader));
    EXPECT_TRUE(has(hatsFile(leader), "FIXED_PRI -1\nPIN TEXT STACK\nLOGFILELEN 4096\n"))
        << hatsFile(leader);

    // A new fixed priority and pinned regions rebuild hats.info where the
    // update ran, and every node commits the machine list built from it.
    for (int k = 1; k <= 3; ++k) before[k] = d[k].out().size();
    EXPECT_TRUE(accepted(block(l, "set Zyb.TelkParameters 2=i:20 3=u:2"))) << l.out();
    changed =
        "TSLogSize  = 4096\nTSFixedPriority   = 20\nTSPinnedRegions   = 2\nGSLogSize = -1\n"
        "GSMaxDirSize  = 64\n";
    for (int k = 1; k <= 3; ++k)
        ASSERT_TRUE(eventually([&] { return has(since(k, before[k]), "committed "); }))
            << d[k].out();
    EXPECT_TRUE(has(hatsFile(leader), "PORT 12347\nFIXED_PRI 20\nPIN DATA\nLOGFILELEN 4096\n"))
        << hatsFile(leader);
    const std::string machine = nodeFile(leader, "machine.lst");
    EXPECT_TRUE(has(machine, "# made by qvhats -b from ")) << machine;
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(changed, paramsFile(k)) << k;
        EXPECT_EQ(machine, nodeFile(k, "machine.lst")) << k;
    }

    // The changing operations go to the leader; the others stay.
    expectLeaderTargets("Zyb.TelkParameters");

    // Without a majority of the configuration daemons: 2632-072, nothing
    // changed.
    leaveLeaderAlone();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(has(block(l, "set Zyb.TelkParameters 1=i:1 3=u:1"),
                    "answer 1 error id=33 msg=72 2632-072 The operation cannot be performed"))
        << l.out();
    EXPECT_EQ(changed, paramsFile(leader));
}

}  // namespace
