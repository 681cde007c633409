// Product-version migration of dom1 online on three lab nodes with real
// daemons: the domain defined at an older version, every node then
// installed at 2.3.1.0 (the libnodeutil stand-in's version file) and its
// record raised; CompleteMigration asked on a node other than the group
// leader is served on the leader, every node records the new active
// version, group services hear of the completion only when the domain
// leaves 2.3.0.9 or below, and the predefined tie-breakers exist after it.
// A domain whose nodes are all at its active version has nothing to
// migrate (2632-083).
#include <string>

#include "online_lab.h"

namespace {

using onlab::line_with;
using pdlab::bin;
using pdlab::has;
using qvtest::eventually;

struct MigrationCase {
    const char* name;
    const char* defined;    // the version every node has when dom1 is defined
    const char* installed;  // what every node has installed when it goes online
    const char* refusal;    // "" migrates, else the message refusing it
    bool announced;         // whether "qvhags" receives "complete VERSION"
};

class MigrationLab : public onlab::OnlineLab, public ::testing::WithParamInterface<MigrationCase> {
  protected:
    const char* product_version() const override { return GetParam().defined; }

    // Persistent attribute `attr` of dom1 on node k ("" when unread).
    std::string domainText(int k, const std::string& attr) {
        const auto r = client(k, {"attrs", "dom1", attr});
        const std::string l = line_with(r.out, attr + "=");
        return r.status != 0 || l.empty() ? "" : l.substr(l.find('=') + 1);
    }
    // What reslister prints on node k in the domain's scope.
    std::string listed(int k, const std::string& selection) {
        const auto r =
            lab->run(k, {"env", "QV_MANAGEMENT_SCOPE=2", bin("reslister"), "-s", selection});
        return r.status == 0 ? r.out : "";
    }
    std::string telkVersion(int k, int node) {
        const std::string out =
            listed(k, "Zyb.PeerNode::Name=='node" + std::to_string(node) + "'::TelkVersion");
        return out.substr(0, out.find('\n'));
    }
    // The configuration updates (without topology) node k's daemon gave its
    // group services.
    size_t updates(int k) {
        size_t n = 0;
        for (const auto& l : gs_log(k, "head=0100000003000000")) n += has(l, "message ");
        return n;
    }
};

TEST_P(MigrationLab, CompleteMigrationIsServedOnTheLeaderAndRecordedEverywhere) {
    const MigrationCase& c = GetParam();
    for (int k = 1; k <= nodes(); ++k)
        qvlab::put(*lab, k, "/var/qv/cfg/qv_version", std::string(c.installed) + "\n");
    online_all();
    if (HasFatalFailure()) return;
    // Every node's own record follows its installed version first.
    for (int k = 1; k <= nodes(); ++k)
        for (int node = 1; node <= nodes(); ++node)
            ASSERT_TRUE(eventually([&] { return telkVersion(k, node) == c.installed; },
                                   onlab::kSequencePatience))
                << "node" << node << " on node" << k << ": " << telkVersion(k, node) << report();
    const int leader = onlab::leader_number(*lab, 1);
    ASSERT_GE(leader, 1) << report();
    const int asking = leader == 2 ? 3 : 2;
    const bool hadBreakers = has(listed(1, "Zyb.TieBreaker::::Name"), "Operator");
    const size_t leaderSent = updates(leader), askingSent = updates(asking);

    const auto r = client(asking, {"-S", "action", "CompleteMigration", "u:0"});
    if (*c.refusal != '\0') {
        EXPECT_TRUE(has(r.out, c.refusal)) << r.out << r.err;
        for (int k = 1; k <= nodes(); ++k) EXPECT_EQ(c.defined, domainText(k, "TelkActiveVersion"));
        EXPECT_EQ(leaderSent, updates(leader));
    } else {
        ASSERT_EQ(0, r.status) << r.out << r.err << report();
        for (int k = 1; k <= nodes(); ++k) {
            EXPECT_TRUE(
                eventually([&] { return domainText(k, "TelkActiveVersion") == c.installed; },
                           onlab::kSequencePatience))
                << "node" << k << ": " << domainText(k, "TelkActiveVersion") << report();
            EXPECT_EQ("0", domainText(k, "MixedVersions")) << "node" << k;
            const std::string breakers = listed(k, "Zyb.TieBreaker::::Name");
            EXPECT_TRUE(has(breakers, "Operator") && has(breakers, "Fail"))
                << "node" << k << ": " << breakers;
        }
        // The proposals went out from the leader, none from the asking node.
        EXPECT_GT(updates(leader), leaderSent) << pdlab::lines_text(gs_log(leader, "message "));
        EXPECT_EQ(askingSent, updates(asking)) << pdlab::lines_text(gs_log(asking, "message "));
    }
    // Before 2.3.0.10 there were no predefined tie-breakers to begin with.
    if (c.announced) {
        EXPECT_FALSE(hadBreakers);
    }
    for (int k = 1; k <= nodes(); ++k) {
        const auto completes = gs_log(k, " 783 ");
        if (c.announced) {
            EXPECT_TRUE(eventually([&] {
                return !gs_log(k, std::string("text=complete ") + c.installed).empty();
            })) << "node"
                << k << ": " << pdlab::lines_text(gs_log(k, "subsystem request"));
        } else {
            EXPECT_TRUE(completes.empty()) << "node" << k << ": " << pdlab::lines_text(completes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, MigrationLab,
    ::testing::Values(MigrationCase{"From2309", "2.3.0.9", "2.3.1.0", "", true},
                      MigrationCase{"From23010", "2.3.0.10", "2.3.1.0", "", false},
                      MigrationCase{"AtActive", "2.3.1.0", "2.3.1.0", "2632-083", false}),
    [](const ::testing::TestParamInfo<MigrationCase>& i) { return std::string(i.param.name); });

}  // namespace
