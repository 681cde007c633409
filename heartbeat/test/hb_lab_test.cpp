// pulseclient subscribers on the nodes of the lab, each beside its own
// hbsimd: a killed node, its return and a link cut on one network, as the
// subscribers on the other nodes read them through the library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "hbsim_lab.h"

namespace {

using hbsimtest::HbsimLabTest;

// An adapter is dead after 8 intervals.
class HbLab : public HbsimLabTest {
  protected:
    HbLab() : HbsimLabTest(8) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HbsimLabTest::SetUp());
        for (int k = 1; k <= 2; ++k) watch(k);
    }
    // A subscriber on node k through pulseclient.
    void watch(int k) {
        unlink(log(k).c_str());  // a fresh log for each test
        lab->spawn(k, {qvtest::bin("hb_watch")}, log(k));
        ASSERT_TRUE(qvtest::wait_text(log(k), "ready")) << qvtest::slurp(log(k));
        ASSERT_TRUE(qvtest::eventually([&] {
            auto c = control(k).lines("clients");
            return c.size() == 1 && c[0].find("adapters:3:3") != std::string::npos &&
                   c[0].find("nodes:1:3") != std::string::npos;
        }));
    }
    static std::string log(int k) { return "/tmp/hb_watch" + std::to_string(k) + ".log"; }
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
        s.lines = lines.size();
        for (size_t i = from; i < lines.size(); ++i) {
            std::istringstream in(lines[i]);
            std::string kind, ev, word;
            in >> kind >> ev;
            if (ev != event) continue;
            bool has_ffdc = false;
            while (in >> word) {
                if (kind == "node" && word.rfind("ffdc=", 0) == 0) {
                    has_ffdc = word.size() == 5 + 42;
                } else if (kind == "node") {
                    s.nodes.insert(std::stoi(word));
                } else if (kind == "adapter") {
                    auto eq = word.find('=');
                    s.adapters[std::stoi(word.substr(0, eq))] = word.substr(eq + 1);
                }
            }
            if (kind == "node" && !has_ffdc) s.ffdc = false;
        }
        return s;
    }
};

TEST_F(HbLab, KilledNodeDiesAndJoinsForTheSubscribers) {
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
        EXPECT_EQ(s.adapters, (std::map<int, std::string>{{6, old}, {7, old}}))
            << qvtest::slurp(log(k));
    }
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
