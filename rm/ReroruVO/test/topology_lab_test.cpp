// The topology update on three lab nodes through domclassdrv: interfaces
// recorded by the leader's UpdateIPConfig run the update there (the input
// files, the builder stand-in "qvhats -b"), travel as one update with
// topology, and every node commits the builder's machine list, the same
// bytes everywhere, as the domain's machine list; an interface change
// writes hats.info with the product parameters the domain holds.
#include "domclass_lab.h"

namespace {

using pdlab::has;
using pdlab::ip_record;

// Three nodes with the peer-node, interface, group and product-parameters
// classes, joined, the peer nodes committed.  Any id: resource ids may hold
// '+'.
class TopologyLab : public pdlab::DomClassLab {
  protected:
    std::vector<std::string> classes() const override {
        return {"Zyb.PeerNode", "Zyb.NetworkInterface", "Zyb.CommunicationGroup",
                "Zyb.TelkParameters"};
    }
    std::string cfgFile(int k, const std::string& name) const {
        return pdlab::node_file(*lab, k, "/var/qv/" + id + "/cfg/" + name);
    }
};

TEST_F(TopologyLab, MachineListArrivesUnchangedOnEveryNode) {
    if (HasFatalFailure()) return;
    // Interfaces of nodes 1, 2 and 3 on one subnet, recorded by the leader.
    const std::string out =
        pdlab::block(d[leader], "action Zyb.NetworkInterface 0 u:7" +
                                    ip_record("eth7", 1, "10.77.0.1", "10.77.0.0") +
                                    ip_record("eth7", 2, "10.77.0.2", "10.77.0.0") +
                                    ip_record("eth7", 3, "10.77.0.3", "10.77.0.0"));
    ASSERT_FALSE(has(out, "answer 0 error")) << out;
    commitsEverywhere();
    if (HasFatalFailure()) return;

    const std::string cfg = "/var/qv/" + id + "/cfg/";
    const std::string machine = pdlab::node_file(*lab, leader, cfg + "machine.lst");
    // The builder's output of the leader's topology.info: one network, the
    // three adapters.
    EXPECT_TRUE(has(machine, "# made by qvhats -b from " + cfg + "topology.info\n")) << machine;
    EXPECT_TRUE(has(machine, "network 0 CG1 ether\n")) << machine;
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(has(machine, "adapter " + std::to_string(k) + " 0 10.77.0." +
                                     std::to_string(k) + " ether\n"))
            << machine;
    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(machine, pdlab::node_file(*lab, k, cfg + "machine.lst")) << k;
    EXPECT_TRUE(has(pdlab::node_file(*lab, leader, cfg + "topology.info"),
                    "ADAPTER 10.77.0.3 eth7 3 CG1\n"));
    EXPECT_NE(0, lab->run(leader, {"test", "-e", cfg + "machine.new"}).status)
        << "recorded, removed";
}

// The update of an interface change reads the topology services'
// parameters from the domain's tree: a committed fixed priority and pinned
// regions stay in hats.info.
TEST_F(TopologyLab, InterfaceChangeKeepsTheDomainsParameters) {
    if (HasFatalFailure()) return;
    const std::string set = pdlab::block(d[leader], "set Zyb.TelkParameters 2=i:30 3=u:4 1=i:512");
    ASSERT_FALSE(has(set, "answer ")) << set;
    commitsEverywhere();
    if (HasFatalFailure()) return;
    const std::string out =
        pdlab::block(d[leader], "action Zyb.NetworkInterface 0 u:7" +
                                    ip_record("eth7", 1, "10.77.0.1", "10.77.0.0") +
                                    ip_record("eth7", 2, "10.77.0.2", "10.77.0.0"));
    ASSERT_FALSE(has(out, "answer 0 error")) << out;
    commitsEverywhere();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(has(cfgFile(leader, "topology.info"), "ADAPTER 10.77.0.2 eth7 2 CG1\n"));
    const std::string hats = cfgFile(leader, "hats.info");
    EXPECT_TRUE(has(hats, "FIXED_PRI 30\nPIN STACK\nLOGFILELEN 512\n")) << hats;
}

}  // namespace
