// The topology update on three lab nodes through domclassdrv: interfaces
// recorded by the leader's UpdateIPConfig run the update there (the input
// files, the builder stand-in "qvhats -b"), travel as one update with
// topology, and every node commits the builder's machine list, the same
// bytes everywhere, as the domain's machine list.
#include "domclass_lab.h"

namespace {

using pdlab::has;
using pdlab::ip_record;

// Three nodes with the peer-node, interface and group classes, joined, the
// peer nodes committed.  Any id: resource ids may hold '+'.
class TopologyLab : public pdlab::DomClassLab {
  protected:
    std::vector<std::string> classes() const override {
        return {"Zyb.PeerNode", "Zyb.NetworkInterface", "Zyb.CommunicationGroup"};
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
    ASSERT_FALSE(has(out, "action 0 error")) << out;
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
    EXPECT_EQ("", pdlab::node_file(*lab, leader, cfg + "machine.new")) << "recorded, removed";
}

}  // namespace
