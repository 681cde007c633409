// ackrelay's peer-domain mode between nodes of the multi-node lab: prmnode
// on each node names the other by its 64-bit identifier and token, the
// heartbeat ring watches it, and the impairing relay sits between them
// where a test wants loss, duplicates and reordering.
#include <sys/stat.h>

#include "prm_lab.h"

namespace {

constexpr int kTok1 = 0x10000001;  // node 1 as node 2 knows it (managed)
constexpr int kTok2 = 0x10000002;  // node 2 as node 1 knows it (managed)
const std::string kId1 = "0x1001000000000001";
const std::string kId2 = "0x2002000000000002";

std::string event(int token, int errno_, int handle = 0, int use = 0) {
    return "complete " + std::to_string(token) + " " + std::to_string(handle) + " -4 " +
           std::to_string(errno_) + " " + std::to_string(use);
}

class PrmDRCLab : public PrmLab {
  protected:
    int nodes() const override { return 2; }
    void tune(int k, const std::string& text) {
        const std::string dir = lab->path(k, "/var/qv/cfg");
        ASSERT_EQ(qvtest::run({"mkdir", "-p", dir}).status, 0);
        std::ofstream(dir + "/mc.tunehb") << text;
    }
    // prmnode in peer-domain mode on node k.
    void start_drc(int k, const std::string& args, const std::string& scale = "0.05") {
        start_prm(
            k,
            "-D " + (k == 1 ? kId1 : kId2) + " -T " + std::to_string(k == 1 ? 3 : 7) + " " + args,
            scale);
    }
    // Each node adds the other at the given address; both come up.
    void pair(const std::string& addr_of_2, const std::string& addr_of_1) {
        cmd(1, "add " + std::to_string(kTok2) + " " + kId2 + " " + addr_of_2 + " 2");
        cmd(2, "add " + std::to_string(kTok1) + " " + kId1 + " " + addr_of_1 + " 2");
        ASSERT_TRUE(seen(1, event(kTok2, 1029)));
        ASSERT_TRUE(seen(2, event(kTok1, 1029)));
    }
    size_t count(int k, const std::string& line) {
        size_t n = 0;
        for (auto& l : lines(k)) n += l == line;
        return n;
    }
};

TEST_F(PrmDRCLab, TwoNodesComeUpKnowEachOthersTokenAndExchangeMessagesExactlyOnce) {
    start_relay({"-s", "43", "-l", "10", "-d", "5", "-r", "5", "-D", "0"});
    start_drc(1, "-n 50", "0.005");
    start_drc(2, "-n 50", "0.005");
    // A node not added yet is refused.
    cmd(1, "rtoken " + std::to_string(kTok2));
    ASSERT_TRUE(qvtest::eventually([&] { return !with(1, "error rtoken").empty(); }));
    pair("10.61.0.202", "10.61.0.201");
    cmd(1, "rtoken " + std::to_string(kTok2));
    cmd(2, "rtoken " + std::to_string(kTok1));
    EXPECT_TRUE(seen(1, "ok rtoken " + std::to_string(kTok2) + " 7"));
    EXPECT_TRUE(seen(2, "ok rtoken " + std::to_string(kTok1) + " 3"));
    cmd(1, "burst " + std::to_string(kTok2) + " 1000 64 1");
    cmd(2, "burst " + std::to_string(kTok1) + " 1000 64 1");
    for (int k : {1, 2})
        ASSERT_TRUE(qvtest::eventually(
            [&] { return counts(k)["completed"] + counts(k)["failed"] >= 1000; }, 240s))
            << "node " << k << " completed " << counts(k)["completed"];
    for (int k : {1, 2}) {
        auto c = counts(k);
        EXPECT_EQ(c["completed"], 1000) << k;
        EXPECT_EQ(c["failed"], 0) << k;
        EXPECT_EQ(c["messages"], 0) << k;
        const int from = k == 1 ? kTok2 : kTok1;
        std::vector<std::string> got = with(k, "recv " + std::to_string(from) + " ");
        ASSERT_EQ(got.size(), 1000u) << k;
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(split(got[i])[4], std::to_string(i + 1)) << "node " << k << " at " << i;
        // Neither side ever took the other for down.
        EXPECT_TRUE(with(k, "complete " + std::to_string(from) + " 0 -4 1030").empty()) << k;
    }
    kill(relay_, SIGTERM);
    waitpid(relay_, nullptr, 0);
    relay_ = -1;
    const std::string r = qvtest::slurp("/tmp/prm_relay.log");
    EXPECT_EQ(r.find("dropped=0 "), std::string::npos) << r;
    EXPECT_EQ(r.find("doubled=0 "), std::string::npos) << r;
}

TEST_F(PrmDRCLab, AKilledPeerIsDeclaredDownAndARestartedOneComesBackUp) {
    // Heartbeat rounds of one second; two missed rounds make a node down.
    tune(1, "FREQUENCY=1\nSENSITIVITY=2\n");
    tune(2, "FREQUENCY=1\nSENSITIVITY=2\n");
    // Retransmissions every 100 ms (scaled), three of them.
    start_drc(1, "-n 3", "0.1");
    start_drc(2, "-n 3", "0.1");
    cmd(1, "ondown recover");
    ASSERT_TRUE(seen(1, "ok ondown"));
    pair("10.61.0.2", "10.61.0.1");

    // B dies with a message of A on its way: the message fails after its
    // transmissions, then the missed rounds take B down.
    kill_prm(2);
    cmd(1, "send " + std::to_string(kTok2) + " 41 100");
    ASSERT_TRUE(seen(1, "complete " + std::to_string(kTok2) + " 41 -1 110 1"));
    ASSERT_TRUE(qvtest::eventually([&] {
        for (auto& l : with(1, "complete " + std::to_string(kTok2) + " "))
            if (split(l)[3] == "-4" && split(l)[4] == "1030") return true;
        return false;
    }));
    EXPECT_TRUE(seen(1, "cb recovered " + std::to_string(kTok2) + " 0 0"));

    // B comes back: both sides up again.
    start_drc(2, "-n 3", "0.1");
    cmd(2, "add " + std::to_string(kTok1) + " " + kId1 + " 10.61.0.1 2");
    ASSERT_TRUE(seen(2, event(kTok1, 1029)));
    ASSERT_TRUE(seen(1, event(kTok2, 1029), 2));

    // A quick restart, before any round could miss: B's new session takes it
    // down at A, A recovers it at once, and both come up.
    cmd(1, "tune 60 8");
    ASSERT_TRUE(seen(1, "ok tune"));
    kill_prm(2);
    start_drc(2, "-n 3", "0.1");
    cmd(2, "add " + std::to_string(kTok1) + " " + kId1 + " 10.61.0.1 2");
    ASSERT_TRUE(seen(2, event(kTok1, 1029)));
    ASSERT_TRUE(seen(1, event(kTok2, 1030)));
    ASSERT_TRUE(seen(1, event(kTok2, 1029), 3));

    // Removing B completes its messages with "removed", then the node.
    cmd(1, "ondown none");
    ASSERT_TRUE(seen(1, "ok ondown", 2));
    kill_prm(2);
    cmd(1, "send " + std::to_string(kTok2) + " 51 100");
    cmd(1, "send " + std::to_string(kTok2) + " 52 100");
    cmd(1, "rem " + std::to_string(kTok2) + " " + kId2);
    ASSERT_TRUE(seen(1, "ok rem"));
    const std::string t = std::to_string(kTok2);
    EXPECT_TRUE(seen(1, "complete " + t + " 51 -4 1030 1"));
    EXPECT_TRUE(seen(1, "complete " + t + " 51 -1 1031 0"));
    EXPECT_TRUE(seen(1, "complete " + t + " 52 -1 1031 0"));
    EXPECT_TRUE(seen(1, event(kTok2, 1031)));
    auto c = counts(1);
    EXPECT_EQ(c["messages"], 0);
    EXPECT_EQ(c["waiting"], 0);
}

TEST_F(PrmDRCLab, ALiveNodeUnderHeartbeatIsNeverDeclaredDown) {
    tune(1, "FREQUENCY=1\nSENSITIVITY=2\n");
    tune(2, "FREQUENCY=1\nSENSITIVITY=2\n");
    start_drc(1, "-n 3", "0.1");
    start_drc(2, "-n 3", "0.1");
    pair("10.61.0.2", "10.61.0.1");
    // Ten rounds with traffic going on: no down report on either side.
    cmd(1, "burst " + std::to_string(kTok2) + " 300 1000 1");
    ASSERT_TRUE(qvtest::eventually([&] { return counts(1)["completed"] >= 300; }, 120s));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(with(1, event(kTok2, 1030)).empty());
        ASSERT_TRUE(with(2, event(kTok1, 1030)).empty());
        qvtest::eventually([] { return false; }, 500ms);
    }
}

}  // namespace
