// pulseclient subscribers on the nodes of the lab, each beside its own
// hbsimd: a killed node, its return and a link cut on one network, as the
// subscribers on the other nodes read them through the library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "hbsim/control.h"
#include "qvlab/lab.h"
#include "qvtest/testsupport.h"

namespace {

// Three daemons start, then hb_watch subscribers on nodes 1 and 2 only, so node 3 can be killed
// while both witnesses stay up. Each test reads an instance number over the control socket,
// disturbs the lab, and polls a subscriber's text log until the awaited event is there. seen()
// parses that log afresh on each call, and a line count kept from one reading marks where the next
// phase begins.
const std::string kSocket = "/var/ha/soc/hats/server_socket";

// One interval is 1 s x the daemons' time scale (0.25); an adapter is dead
// after 8 of them.  Adapter numbers: node x 2 + network.
const char* kDescription = R"(max_nodes 4
adapters_per_node 2
interval 1
sensitivity 8
network 0 qvnet0 ether
network 1 qvnet1 ether
node 1 node1
node 2 node2
node 3 node3
adapter 1 0 10.61.0.1 ether
adapter 1 1 10.61.1.1 ether
adapter 2 0 10.61.0.2 ether
adapter 2 1 10.61.1.2 ether
adapter 3 0 10.61.0.3 ether
adapter 3 1 10.61.1.3 ether
)";

class HbLab : public qvlab::LabTest {
  protected:
    // All daemons are started before the first wait, because each must report all three nodes
    // alive. Subscribers come last: the link cut test expects no node join from the first log line
    // on, and a join during start-up would break that.
    void SetUp() override {
        LabTest::SetUp();
        for (int k = 1; k <= 3; ++k) start(k);
        for (int k = 1; k <= 3; ++k) ASSERT_TRUE(all_alive(k)) << state(k);
        for (int k = 1; k <= 2; ++k) watch(k);
    }
    void start(int k) {
        std::ofstream(lab->path(k, "/var/ha/lab.desc")) << kDescription;
        lab->spawn(k, {"env", "QV_TIME_SCALE=0.25", qvtest::bin("hbsimd"), "/var/ha/lab.desc"},
                   "/tmp/hbsimd" + std::to_string(k) + ".log");
        ASSERT_TRUE(qvtest::eventually([&] { return control(k).alive(); }))
            << qvtest::slurp("/tmp/hbsimd" + std::to_string(k) + ".log");
    }
    // A subscriber on node k through pulseclient.
    void watch(int k) {
        // seen() with `from` 0 reads the log from its first line, so events left by an earlier
        // test would be counted as this one's.
        unlink(log(k).c_str());  // a fresh log for each test
        lab->spawn(k, {qvtest::bin("hb_watch")}, log(k));
        ASSERT_TRUE(qvtest::wait_text(log(k), "ready")) << qvtest::slurp(log(k));
        // The daemon's own client list must show both subscriptions before a test disturbs
        // anything; otherwise an event could precede them and never be printed.
        ASSERT_TRUE(qvtest::eventually([&] {
            auto c = control(k).lines("clients");
            return c.size() == 1 && c[0].find("adapters:3:3") != std::string::npos &&
                   c[0].find("nodes:1:3") != std::string::npos;
        }));
    }
    static std::string log(int k) { return "/tmp/hb_watch" + std::to_string(k) + ".log"; }
    hbsim::Control& control(int k) {
        const std::string path = lab->path(k, kSocket + ".ctl");
        auto& c = ctl_[k];
        // The path is compared on each call, so a node whose path changes gets a new Control. A
        // reference returned earlier for that node is dead from then on.
        if (!c || paths_[k] != path) {
            c = std::make_unique<hbsim::Control>(path);
            paths_[k] = path;
        }
        return *c;
    }
    std::string state(int k) {
        std::string all;
        for (const auto& l : control(k).lines("state")) all += l + "\n";
        return all;
    }
    bool all_alive(int k) {
        return qvtest::eventually([&] {
            std::string s = state(k);
            for (int n = 1; n <= 3; ++n)
                if (s.find("node " + std::to_string(n) + " node" + std::to_string(n) + " alive") ==
                    std::string::npos)
                    return false;
            return true;
        });
    }
    uint32_t instance(int k) {
        // The prefix "instance " is 9 characters long, so "instance 1234" gives 1234; without such
        // a line the result is 0.
        for (const auto& l : control(k).lines("state"))
            if (l.rfind("instance ", 0) == 0) return static_cast<uint32_t>(std::stoul(l.substr(9)));
        return 0;
    }
    // What node k's subscriber printed from line `from` on: the nodes of the
    // node lines and the adapters (with incarnations) of the adapter lines
    // of the event.
    struct Seen {
        std::set<int> nodes;
        std::map<int, std::string> adapters;
        bool ffdc = true;  // every node line carried an identifier
        size_t lines = 0;
    };
    Seen seen(int k, const std::string& event, size_t from) {
        Seen s;
        auto lines = qvtest::read_lines(log(k));
        // This counts the whole log, not just the lines of the event, so it can serve as `from`
        // for a later call.
        s.lines = lines.size();
        for (size_t i = from; i < lines.size(); ++i) {
            std::istringstream in(lines[i]);
            std::string kind, ev, word;
            in >> kind >> ev;
            if (ev != event) continue;
            bool has_ffdc = false;
            while (in >> word) {
                if (kind == "node" && word.rfind("ffdc=", 0) == 0) {
                    // "ffdc=" is 5 characters and the identifier 42, so an empty or shortened
                    // identifier counts as none.
                    has_ffdc = word.size() == 5 + 42;
                } else if (kind == "node") {
                    s.nodes.insert(std::stoi(word));
                } else if (kind == "adapter") {
                    // A word "6=1234" is stored as adapter 6 with incarnation "1234"; a later line
                    // for the same adapter replaces it.
                    auto eq = word.find('=');
                    s.adapters[std::stoi(word.substr(0, eq))] = word.substr(eq + 1);
                }
            }
            if (kind == "node" && !has_ffdc) s.ffdc = false;
        }
        return s;
    }
    std::map<int, std::unique_ptr<hbsim::Control>> ctl_;
    std::map<int, std::string> paths_;
};

TEST_F(HbLab, KilledNodeDiesAndJoinsForTheSubscribers) {
    // Read before the kill, since this daemon is gone afterwards and the deaths must carry its
    // incarnation.
    const std::string old = std::to_string(instance(3));
    ASSERT_TRUE(lab->kill(3));
    for (int k : {1, 2}) {
        Seen s;
        EXPECT_TRUE(qvtest::eventually([&] {
            s = seen(k, "death", 0);
            return s.nodes.count(3) && s.adapters.size() == 2;
        })) << qvtest::slurp(log(k));
        EXPECT_EQ(s.nodes, std::set<int>{3}) << qvtest::slurp(log(k));
        EXPECT_TRUE(s.ffdc) << qvtest::slurp(log(k));
        // Node 3 owns adapters 3 x 2 + 0 = 6 and 3 x 2 + 1 = 7.
        EXPECT_EQ(s.adapters, (std::map<int, std::string>{{6, old}, {7, old}}))
            << qvtest::slurp(log(k));
    }
    // Indexed by node number, so slot 0 is only filler. The marks are taken once both deaths are
    // logged and before the revival, so that no join is missed.
    size_t mark[3] = {0, seen(1, "", 0).lines, seen(2, "", 0).lines};
    ASSERT_TRUE(lab->revive(3));
    start(3);
    const std::string now = std::to_string(instance(3));
    EXPECT_NE(old, now);
    for (int k : {1, 2}) {
        Seen s;
        EXPECT_TRUE(qvtest::eventually([&] {
            s = seen(k, "join", mark[k]);
            return s.nodes.count(3) && s.adapters.size() == 2;
        })) << qvtest::slurp(log(k));
        EXPECT_EQ(s.nodes, std::set<int>{3});
        EXPECT_EQ(s.adapters, (std::map<int, std::string>{{6, now}, {7, now}}))
            << qvtest::slurp(log(k));
    }
}

TEST_F(HbLab, LinkCutOnOneNetworkGivesAdapterEventsOnly) {
    const std::string inc = std::to_string(instance(2));
    ASSERT_TRUE(lab->cut(2, 1));
    Seen s;
    EXPECT_TRUE(qvtest::eventually([&] {
        s = seen(1, "death", 0);
        return !s.adapters.empty();
    })) << qvtest::slurp(log(1));
    // Node 2 on network 1 is adapter 2 x 2 + 1 = 5. Its daemon kept running, so the incarnation is
    // the one read before the cut.
    EXPECT_EQ(s.adapters, (std::map<int, std::string>{{5, inc}}));
    size_t mark = s.lines;
    ASSERT_TRUE(lab->restore(2, 1));
    EXPECT_TRUE(qvtest::eventually([&] {
        s = seen(1, "join", mark);
        return !s.adapters.empty();
    })) << qvtest::slurp(log(1));
    EXPECT_EQ(s.adapters.count(5), 1u);
    // No node event came of it, on either side of the cut.
    EXPECT_TRUE(seen(1, "death", 0).nodes.empty()) << qvtest::slurp(log(1));
    EXPECT_TRUE(seen(1, "join", 0).nodes.empty()) << qvtest::slurp(log(1));
    EXPECT_TRUE(seen(2, "death", 0).nodes.empty()) << qvtest::slurp(log(2));
}

}  // namespace
