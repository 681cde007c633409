// The topology update on three lab nodes through domclassdrv: interfaces
// recorded by the leader's UpdateIPConfig run the update there (the input
// files, the builder stand-in "qvhats -b"), travel as one update with
// topology, and every node commits the builder's machine list, the same
// bytes everywhere, as the domain's machine list.
#include "peerdom_lab.h"

namespace {

using pdlab::bin;
using pdlab::Driver;
using pdlab::has;
using qvtest::eventually;

std::string block(const Driver& d, const std::string& command) {
    return pdlab::answer_block(d, command);
}

// An UpdateIPConfig record of 12 elements: name, variety 1, no handle, the
// node, heartbeat on, the address, mask and subnet.
std::string record(const std::string& name, int node, const std::string& ip,
                   const std::string& subnet) {
    return " s:" + name + " u:1 h:0 l:" + pdlab::node_id_text(node) + " u:1 s:" + ip +
           " s:255.255.255.0 s:" + subnet + " s: s:" + name + " s: u:1";
}

class TopologyLab : public pdlab::PeerDomLab {
  protected:
    int nodes() const override { return 3; }
};

TEST_F(TopologyLab, MachineListArrivesUnchangedOnEveryNode) {
    // Three nodes with the peer-node, interface and group classes, joined,
    // the peer nodes committed.  Any id: resource ids may hold '+'.
    const std::string id = pdlab::new_id();
    pdlab::start_domain(*lab, 3, id);
    if (HasFatalFailure()) return;
    Driver d[4];
    size_t commits[4] = {0, 0, 0, 0};
    auto committedEverywhere = [&] {
        for (int k = 1; k <= 3; ++k) {
            ++commits[k];
            ASSERT_TRUE(eventually(
                [&] {
                    size_t n = 0;
                    for (size_t p = d[k].out().find("committed "); p != std::string::npos;
                         p = d[k].out().find("committed ", p + 1))
                        ++n;
                    return n >= commits[k];
                },
                std::chrono::seconds(60)))
                << d[k].out();
        }
    };
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(
            d[k].start(*lab, k, "domclass", "env QV_TIME_SCALE=0.01 " + bin("domclassdrv")));
        ASSERT_TRUE(has(block(d[k], "init"), "init ok")) << d[k].out();
        ASSERT_TRUE(has(block(d[k], "connect"), "connect rc=0")) << d[k].out();
        for (const char* cls : {"Zyb.PeerNode", "Zyb.NetworkInterface", "Zyb.CommunicationGroup"})
            ASSERT_TRUE(has(block(d[k], std::string("rccp ") + cls), "rccp made")) << d[k].out();
    }
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(has(block(d[k], "join"), "join rc=0")) << d[k].out();
    for (int k = 1; k <= 3; ++k)
        ASSERT_TRUE(eventually([&] { return has(block(d[k], "members"), " count=3 "); },
                               std::chrono::seconds(60)))
            << d[k].out();
    for (int k = 1; k <= 3; ++k)
        block(d[1], "addnode " + std::to_string(k) + " " + pdlab::node_id_text(k) + " node" +
                        std::to_string(k) + " node" + std::to_string(k));
    ASSERT_TRUE(has(block(d[1], "sendupdates topo"), "sendupdates rc=0")) << d[1].out();
    committedEverywhere();
    if (HasFatalFailure()) return;
    const std::string m = block(d[1], "members");
    const int leader = std::stoi(m.substr(m.find("leader=") + 7));

    // Interfaces of nodes 1, 2 and 3 on one subnet, recorded by the leader.
    const std::string out = block(d[leader], "action Zyb.NetworkInterface 0 u:7" +
                                                 record("eth7", 1, "10.77.0.1", "10.77.0.0") +
                                                 record("eth7", 2, "10.77.0.2", "10.77.0.0") +
                                                 record("eth7", 3, "10.77.0.3", "10.77.0.0"));
    ASSERT_FALSE(has(out, "action 0 error")) << out;
    committedEverywhere();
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
