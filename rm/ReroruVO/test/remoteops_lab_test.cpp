// The remote operations against the real hubs of lab nodes: the key query
// reads another node's public host token without authentication, which
// that node's hub admits for "Zyb.HostPublic" (served by rmstub until the
// host resource manager lands) and nothing else.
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
        for (int k = 1; k <= nodes(); ++k) {
            serve_hostpublic(*lab, k);
            if (HasFatalFailure()) return;
            start_hub(*lab, k, "-d sec=2");
            if (HasFatalFailure()) return;
        }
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
    // The query set nothing in the driver's environment for its children.
    EXPECT_FALSE(has(r.out, "QV_SEC_MECH"));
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

}  // namespace
