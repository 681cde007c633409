// ackrelay between nodes of the multi-node lab: hbsimd on every node gives
// the node numbers and routes, prmnode drives the library on each node, and
// the impairing relay (qvlabrelay) sits between two nodes where a test
// wants loss, duplicates, reordering and delay.
#include "prm_lab.h"

namespace {

TEST_F(PrmLab, SingleClusterModeOnThreeNodes) {
    // Node 1 reaches node 3 only through its heartbeat daemon.
    start_hbsimd(1, "route 3 daemon\n");
    start_hbsimd(2);
    start_hbsimd(3);
    for (int k = 1; k <= 3; ++k) start_prm(k);

    // Both directions.
    cmd(1, "send 2 101 100");
    cmd(2, "send 1 102 200");
    EXPECT_TRUE(seen(1, "complete 2 101 0 0 0"));
    EXPECT_TRUE(seen(2, "recv 1 100 0 101"));
    EXPECT_TRUE(seen(2, "complete 1 102 0 0 0"));
    EXPECT_TRUE(seen(1, "recv 2 200 0 102"));

    // A multicast completes once per node; node 3's copy went through the
    // daemon.
    cmd(1, "mcast 2,3 103 50");
    EXPECT_TRUE(seen(2, "recv 1 50 0 103"));
    EXPECT_TRUE(seen(3, "recv 1 50 0 103"));
    EXPECT_TRUE(qvtest::eventually([&] {
        return with(1, "complete 2 103 0 0").size() == 1 &&
               with(1, "complete 3 103 0 0").size() == 1;
    }));

    // Out of band to two nodes that only the daemon reaches: one request 153
    // for both, one completion with node -1.
    ASSERT_EQ(control(1).command("route 2 daemon").rfind("ok", 0), 0u);
    ASSERT_EQ(control(1).command("log clear").rfind("ok", 0), 0u);
    cmd(1, "mcast 2,3 104 60 oob");
    EXPECT_TRUE(seen(1, "complete -1 104 0 0 0"));
    EXPECT_TRUE(seen(2, "recv 1 60 c0000000 104"));
    EXPECT_TRUE(seen(3, "recv 1 60 c0000000 104"));
    // The daemon logs the request once it has forwarded it.
    auto requests = [&] {
        std::vector<std::string> r;
        for (auto& l : control(1).lines("log"))
            if (split(l).size() > 1 && split(l)[1] == "153") r.push_back(l);
        return r;
    };
    EXPECT_TRUE(qvtest::eventually([&] { return requests().size() == 1; }));
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_NE(requests()[0].find("nodes=2,3"), std::string::npos) << requests()[0];
    EXPECT_EQ(with(1, "complete -1 104").size(), 1u);

    // A datagram the daemon refuses (too big for its routing) is
    // retransmitted on its timer and completes with a timeout.
    cmd(1, "send 3 105 12000");
    EXPECT_TRUE(seen(1, "complete 3 105 -1 110 1"));
    cmd(1, "giveup 3 105");
    EXPECT_TRUE(seen(1, "ok giveup"));
    auto c = counts(1);
    EXPECT_EQ(c["messages"], 0);
    EXPECT_EQ(c["waiting"], 0);
}

TEST_F(PrmLab, TenThousandMessagesThroughLossDuplicatesAndReordering) {
    start_hbsimd(1, "route 2 hops 10.61.0.202\n");
    start_hbsimd(2, "route 1 hops 10.61.0.201\n");
    start_relay({"-s", "42", "-l", "10", "-d", "5", "-r", "5", "-D", "0"});
    // One retransmission interval is 5 ms; a message may be tried 50 times.
    start_prm(1, "-n 50", "0.005");
    start_prm(2, "-n 50", "0.005");
    cmd(1, "burst 2 10000 64 1");
    ASSERT_TRUE(qvtest::eventually(
        [&] { return counts(1)["completed"] + counts(1)["failed"] >= 10000; }, 240s))
        << "completed " << counts(1)["completed"];
    auto a = counts(1);
    EXPECT_EQ(a["completed"], 10000);
    EXPECT_EQ(a["failed"], 0);
    EXPECT_EQ(a["messages"], 0);
    EXPECT_EQ(a["waiting"], 0);
    // Every message arrived once, in order.
    std::vector<std::string> got = with(2, "recv 1 ");
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(split(got[i])[4], std::to_string(i + 1)) << "at " << i << ": " << [&] {
            std::string around;
            const auto all = lines(2);
            for (size_t j = 0; j < all.size(); ++j)
                if (all[j] == got[i])
                    for (size_t m = j > 8 ? j - 8 : 0; m < j + 4 && m < all.size(); ++m)
                        around += all[m] + "\n";
            return around;
        }();
    }
    EXPECT_EQ(got.size(), 10000u);
    for (auto& l : with(1, "complete ")) ASSERT_EQ(split(l)[3], "0") << l;
    // The relay really impaired the traffic.
    kill(relay_, SIGTERM);
    waitpid(relay_, nullptr, 0);
    relay_ = -1;
    const std::string r = qvtest::slurp("/tmp/prm_relay.log");
    EXPECT_EQ(r.find("dropped=0 "), std::string::npos) << r;
    EXPECT_EQ(r.find("doubled=0 "), std::string::npos) << r;
}

TEST_F(PrmLab, APeerThatDiesTimesOutAndResynchronisesWhenBack) {
    start_hbsimd(1);
    start_hbsimd(2);
    start_prm(1, "-I 1 -n 3", "0.2");  // 200 ms between transmissions
    start_prm(2);
    cmd(1, "send 2 201 10");
    EXPECT_TRUE(seen(1, "complete 2 201 0 0 0"));
    kill_prm(2);
    cmd(1, "send 2 202 10");
    EXPECT_TRUE(seen(1, "complete 2 202 -1 110 1"));
    cmd(1, "giveup 2 202");
    // Back with fresh sequence numbers: the next message brings a SYN from
    // node 2, a SYNACK from node 1, and goes through.
    start_prm(2);
    cmd(1, "send 2 203 10");
    EXPECT_TRUE(seen(1, "complete 2 203 0 0 0"));
    EXPECT_TRUE(seen(2, "recv 1 10 0 203"));
    EXPECT_TRUE(with(2, "recv 1 10 0 202").empty());
    cmd(2, "send 1 204 10");
    EXPECT_TRUE(seen(2, "complete 1 204 0 0 0"));
    EXPECT_TRUE(seen(1, "recv 2 10 0 204"));
}

TEST_F(PrmLab, AClosedPortFailsTheMessageThroughIcmp) {
    start_hbsimd(1);
    start_hbsimd(3);
    start_prm(1, "-i -I 30 -n 3");  // no retransmission before the report
    cmd(1, "send 3 301 10");
    EXPECT_TRUE(seen(1, "complete 3 301 -1 111 1"));
}

}  // namespace
