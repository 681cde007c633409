// The management server and a managed node on two lab nodes, each with its
// own controller and hub: node 1 runs nodekeeperd and logkeepd, node 2
// nodestub's management-server records.
#include <string>

#include "vivid_lab.h"

namespace {

using vividlab::Nodes;

class VividLab : public HubSuite {
  protected:
    static void SetUpTestSuite() {
        start_suite({"qvrmc"});
        vividlab::assemble();
    }
};

// A record of node 2 made there and reached from node 1 through the
// management domain: listed, its SyncData run with the scripted answer, the
// input nodestub received, and nodekeeperd serving node 1 beside it.
TEST_F(VividLab, NodestubAnswersThroughNode2sHub) {
    Nodes nodes;
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    nodes.startHubs();
    if (HasFatalFailure()) return;

    auto r = nodes.program(
        2, "resmaker", {"Zyb.ManagementServer::Name::ms1::Hostname::node1::ManagerType::Dyx"});
    ASSERT_EQ(0, r.status) << r.out << r.err << nodes.trace(2) << nodes.output(2, "nodestub");

    // Node 1 in the management domain sees node 2's record.
    r = nodes.program(1, "reslister",
                      {"-s", "Zyb.ManagementServer::Hostname==\"node1\"::Hostname::ManagerType"},
                      3);
    EXPECT_EQ(0, r.status) << r.out << r.err << nodes.trace(1);
    EXPECT_NE(std::string::npos, r.out.find("node1::Dyx")) << r.out;

    // The action reaches nodestub on node 2, which answers its script.
    nodes.stubScript("uint32 0\nint32 4\nstring HW-7\n");
    r = nodes.program(1, "actrunner", {"-s", "Zyb.ManagementServer::Name==\"ms1\"::SyncData"}, 3);
    EXPECT_EQ(0, r.status) << r.out << r.err << nodes.trace(1) << nodes.trace(2);
    EXPECT_NE(std::string::npos, r.out.find("HW-7")) << r.out;
    EXPECT_NE(std::string::npos, nodes.stubCalls().find("SyncData 0")) << nodes.stubCalls();

    // nodekeeperd answers on node 1 itself.
    r = nodes.program(1, "reslister", {"-s", "Zyb.DmsCtrl::::RemoteShell"});
    EXPECT_EQ(0, r.status) << r.out << r.err << nodes.output(1, "nodekeeperd");
    EXPECT_NE(std::string::npos, r.out.find("/usr/bin/ssh")) << r.out;
}

}  // namespace
