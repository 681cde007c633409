// Two nodes of the multi-node lab, hbsimd and gssimd on each: a class-layer
// provider per node (gscltestd) in one group, a two-phase state change
// voted on by both through GSProvider's vote, and node 2's gssimd killed.
#include <gtest/gtest.h>

#include "../../grslib/test/gs_test.h"
#include "hbsim_lab.h"

namespace {

using gstest::Client;
using gstest::has;

class GsclLab : public hbsimtest::HbsimLabTest {
  protected:
    GsclLab() : HbsimLabTest(20) {}
    void SetUp() override {
        HbsimLabTest::SetUp();
        if (HasFatalFailure()) return;
        for (int k = 1; k <= 2; ++k)
            lab->spawn(
                k, {"env", "QV_TIME_SCALE=0.25", qvtest::bin("gssimd"), "-m", "/var/ha/lab.desc"},
                "/tmp/gssimd" + std::to_string(k) + ".log");
        for (int k = 1; k <= 2; ++k)
            ASSERT_TRUE(qvtest::eventually([&] {
                const std::string s = gs_state(k);
                return has(s, "coordinator 1\n") && has(s, "peer " + std::to_string(3 - k) + " up");
            })) << gs_state(k);
    }
    hbsim::Control& gs(int k) {
        const std::string path = lab->path(k, gstest::kControl);
        auto& c = gs_[k];
        if (!c || paths_[k] != path) {
            c = std::make_unique<hbsim::Control>(path);
            paths_[k] = path;
        }
        return *c;
    }
    std::string gs_state(int k) {
        std::string s;
        for (const auto& l : gs(k).lines("state")) s += l + "\n";
        return s;
    }
    std::unique_ptr<Client> member(int k) {
        auto c = std::make_unique<Client>(
            std::vector<std::string>{},
            std::vector<std::string>{QV_SOURCE_DIR "/tools/lab", "run", std::to_string(k)},
            std::vector<std::string>{qvtest::bin("gscltestd"), "-i"});
        c->send("init");
        EXPECT_EQ("init rc=0", c->expect("init"));
        return c;
    }

  private:
    std::map<int, std::unique_ptr<hbsim::Control>> gs_;
    std::map<int, std::string> paths_;
};

TEST_F(GsclLab, ProvidersOnTwoNodesVoteAndOneSeesTheOthersFailure) {
    auto p1 = member(1), p2 = member(2);
    p1->send("join G 1 2");
    EXPECT_EQ("join rc=0", p1->expect("join"));
    p1->send("wait 60");
    EXPECT_EQ("wait rc=2 type=4 proto=1", p1->expect("wait"));
    p2->send("join G 1 2");
    EXPECT_EQ("join rc=0", p2->expect("join"));
    p2->send("wait 60");
    EXPECT_EQ("wait rc=2 type=4 proto=1", p2->expect("wait"));
    // Node 1 hears of node 2's join through its own notification, which may
    // come after node 2's wait has ended; only then does it count both.
    for (std::string l; !has(l, "members={1/1,2/1}");) {
        l = p1->expect("approved proto=1");
        ASSERT_FALSE(l.empty()) << "node 1 never heard of node 2's join";
    }
    // Provider ids are node/instance.
    p1->send("members");
    EXPECT_EQ("members state=2 {1/1,2/1}", p1->expect("members"));

    // Two phases: both are asked, both vote through the class layer.
    p1->send("state both 2");
    EXPECT_EQ("state rc=0", p1->expect("state"));
    for (Client* c : {p1.get(), p2.get()}) {
        EXPECT_EQ("nphase proto=5", c->expect("nphase proto=5"));
        EXPECT_EQ("vote rc=0", c->expect("vote"));
    }
    p1->send("wait 60");
    EXPECT_EQ("wait rc=2 type=4 proto=5", p1->expect("wait"));
    EXPECT_TRUE(has(p2->expect("approved proto=5"), "members={1/1,2/1}"));

    // Node 2's gssimd dies: node 1's provider hears node 2's provider fail.
    std::string pid;
    for (const auto& l : gs(2).lines("state"))
        if (l.rfind("pid ", 0) == 0) pid = l.substr(4);
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(0, lab->run(2, {"kill", pid}).status);
    const std::string f = p1->expect("approved proto=2");
    EXPECT_TRUE(has(f, "members={1/1}")) << f;
    p1->send("members");
    EXPECT_EQ("members state=2 {1/1}", p1->expect("members"));
}

}  // namespace
