// The remote operations against the real hubs of lab nodes: the key query
// reads another node's public host token without authentication, which
// that node's hub admits for "Zyb.HostPublic" (served by rmstub until the
// host resource manager lands) and nothing else; the group merge test.
#include "hostpublic_lab.h"

namespace {

using namespace pdlab;

class RemoteOpsLab : public PeerDomLab {
  protected:
    int nodes() const override { return 2; }
    static void SetUpTestSuite() {
        PeerDomLab::SetUpTestSuite();
        install_hostpublic();
    }
    void SetUp() override {
        PeerDomLab::SetUp();
        if (HasFatalFailure()) return;
        // The nodes' keys, servers and hubs wait on nothing of each other.
        on_each_node(nodes(), [&](int k) {
            serve_hostpublic(*lab, k);
            if (!HasFatalFailure()) start_hub(*lab, k, "-d sec=2");
        });
    }
    std::string hubTrace(int k) {
        return lab->run(k, {bin("ringdump"), "/var/qv/IW/log/mc/trace"}).out;
    }
    qvtest::RunResult driver(int k, std::vector<std::string> args) {
        args.insert(args.begin(), bin("remoteopsdrv"));
        return lab->run(k, args);
    }
};

TEST_F(RemoteOpsLab, TheKeyQueryReadsAnotherNodesKeyUnauthenticated) {
    const std::string address = qvlab::Lab::address(0, 2);
    const std::string key = node_public_key(*lab, 2);
    ASSERT_FALSE(key.empty());
    const auto r = driver(1, {"key", address});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "key " + address + " " + key + "\n")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "errors 0\n")) << r.out;
    EXPECT_TRUE(has(hubTrace(2), "UNAUTHENT")) << hubTrace(2);
    // The query set nothing in the driver's environment, neither for its
    // children nor for a thread reading it while the query runs.
    EXPECT_FALSE(has(r.out, "QV_SEC_MECH")) << r.out;
}

TEST_F(RemoteOpsLab, AnUnreachableNodesKeyIsItsProblemByName) {
    // An address of the lab's second network that no node has.
    const std::string nobody = qvlab::Lab::address(1, 9);
    const std::string address = qvlab::Lab::address(0, 2);
    const auto r = driver(1, {"key", address, nobody});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "key " + address + " ")) << r.out;
    EXPECT_TRUE(has(r.out, "nokey " + nobody + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "errors 1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "error " + nobody + ": 2632-040")) << r.out;
}

// Whether two groups can be one, tested from node 1 (node id 0x1001): its
// own subnet by ICMP, another subnet by a node on it.
TEST_F(RemoteOpsLab, TheGroupMergeTestPingsFromTheLocalSubnetAndAsksTheOthers) {
    const std::string n1a = qvlab::Lab::address(0, 1), n2a = qvlab::Lab::address(0, 2);
    const std::string n2b = qvlab::Lab::address(1, 2);
    const std::string net0 = "10.61.0.0", net1 = "10.61.1.0";
    const struct {
        const char* what;
        std::vector<std::string> interfaces;
        std::string want;
    } cases[] = {
        {"node 2 answers node 1 on the local subnet",
         {"a:0x1001:eth0:" + n1a + ":" + net0, "b:0x2002:eth0:" + n2a + ":" + net0},
         "connected 1\n"},
        // Node 1 reaches node 2's second network only from its own address
        // there, which is no address of the group.
        {"the answer arrives on an address outside the local group",
         {"a:0x1001:eth0:" + n1a + ":" + net0, "b:0x2002:eth1:" + n2b + ":" + net1},
         "connected 0\n"},
        {"a group without members", {"a:0x1001:eth0:" + n1a + ":" + net0}, "connected 0\n"},
        // Neither group holds node 1: each other subnet is asked of a node on
        // it, reached on that node's addresses; one that answers no ping is
        // the test's failure, named by its subnet.
        {"the node of the other subnet cannot be reached",
         {"a:0x9009:eth0:10.61.0.9:" + net0, "b:0x8008:eth1:10.61.1.8:" + net1},
         "error 2632-040 Node 10.61.1.0 cannot be pinged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"cgtest"};
        args.insert(args.end(), c.interfaces.begin(), c.interfaces.end());
        const auto r = driver(1, args);
        EXPECT_TRUE(has(r.out, c.want)) << r.out << r.err;
    }
}

}  // namespace
