// Trust set up with the operator's commands between two lab nodes, one
// hostauthd each: pairforge makes each node's pair before its daemon
// starts, hostlistedit enters the other node's identifier, and hba_client
// (the clients of both ends) exchanges credentials; removing an entry
// takes effect without a restart.
#include "hba_lab.h"

namespace {

using hbalab::Reply;

class TrustLab : public qvlab::LabTest {
  protected:
    int nodes() const override { return 2; }
    void SetUp() override {
        qvlab::LabTest::SetUp();
        if (HasFatalFailure()) return;
        for (int k : {1, 2}) {
            auto r = lab->run(k, {qvtest::bin("hba_client"), "config", "300"});
            ASSERT_EQ(0, r.status) << r.out << r.err;
            r = lab->run(k, {qvtest::bin("pairforge"), "-n", "-m", "rsa1024"});
            ASSERT_EQ(0, r.status) << r.err;
            r = lab->run(k, {qvtest::bin("pairforge"), "-d"});
            ASSERT_EQ(0, r.status) << r.err;
            ASSERT_NE(std::string::npos, r.out.find("(generation method: rsa1024)")) << r.out;
            id[k] = r.out.substr(0, r.out.find('\n'));
            ASSERT_GT(hbalab::StartDaemon(*lab, k, {qvtest::bin("hostauthd"), "-b"},
                                          "/tmp/hostauthd.node" + std::to_string(k) + ".log"),
                      0);
        }
    }
    qvtest::RunResult hostlistedit(int k, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {qvtest::bin("hostlistedit")};
        argv.insert(argv.end(), args.begin(), args.end());
        return lab->run(k, argv);
    }
    // Credentials of qvtest1 on node `from` for qvtest2 on `host`, verified
    // on node `to`: the acquiring and the verifying answer.
    std::pair<Reply, Reply> exchange(int from, const std::string& host, int to) {
        Reply c = hbalab::Request(*lab, from, {"qvtest1", "acqc", "0", "qvtest2", host});
        EXPECT_EQ("0", c["status"]) << c["msg"];
        Reply a = hbalab::Request(*lab, to, {"qvtest2", "auth", "0", "", "", c["creds"]});
        return {c, a};
    }
    std::string id[3];
};

TEST_F(TrustLab, CommandsSetUpAndWithdrawTrust) {
    ASSERT_NE(id[1], id[2]);
    for (auto [k, other, name] : {std::tuple{1, 2, "node2"}, std::tuple{2, 1, "node1"}}) {
        const auto r = hostlistedit(k, {"-a", "-n", name, "-m", "rsa1024", "-p", id[other]});
        ASSERT_EQ(0, r.status) << r.err;
    }
    auto [c, a] = exchange(2, "node1", 1);
    EXPECT_EQ("0", a["status"]) << a["msg"];
    EXPECT_EQ("qvtest1@node2", a["identity"]);
    EXPECT_EQ(16u, c["key"].size()) << "a DES session key";
    EXPECT_EQ(c["key"], a["key"]);

    // node1 no longer trusts node2: its credentials are refused.
    auto r = hostlistedit(1, {"-d", "-n", "node2"});
    ASSERT_EQ(0, r.status) << r.err;
    std::tie(c, a) = exchange(2, "node1", 1);
    EXPECT_EQ("16", a["status"]) << a["msg"];
    EXPECT_EQ(0u, a["msg"].find("2651-134")) << a["msg"];
    EXPECT_EQ("", a["key"]);

    // node2 no longer knows node1's key: credentials without one.
    ASSERT_EQ(0, hostlistedit(2, {"-d", "-n", "node1"}).status);
    ASSERT_EQ(0, hostlistedit(1, {"-a", "-n", "node2", "-m", "rsa1024", "-p", id[2]}).status);
    std::tie(c, a) = exchange(2, "node1", 1);
    EXPECT_EQ("", c["key"]);
    EXPECT_EQ("00000000", c["keytype"]);
    EXPECT_EQ("0", a["status"]) << a["msg"];
    EXPECT_EQ("", a["key"]);

    // node1 seeds its own names; its local exchange passes.
    r = hostlistedit(1, {"-s", "-l"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Host Identity:                node1\n")) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("Host Identity:                " + qvlab::Lab::address(0, 1) + "\n"))
        << r.out;
    std::tie(c, a) = exchange(1, "node1", 1);
    EXPECT_EQ("0", a["status"]) << a["msg"];
    EXPECT_EQ("qvtest1@node1", a["identity"]);
    EXPECT_EQ(c["key"], a["key"]);
    EXPECT_FALSE(c["key"].empty());
}

}  // namespace
