// The requests of a "Zyb.PeerDomain" resource as a client sees them on the
// lab of three nodes with dom1 defined: the refused and accepted sets of
// its persistent attributes, the online request's options and refusals, a
// second online of an online domain, another domain's online and
// quorum state, and an online while a propagation round runs (node3 lost
// before: the StartNode requests that fail are its alone).
#include <future>

#include "online_lab.h"

namespace {

using onlab::dom_attr;
using onlab::heads_text;
using pdlab::has;
using qvtest::eventually;

namespace fs = std::filesystem;

class RequestLab : public onlab::OnlineLab {
  protected:
    // The clusters line of the domain's id on node k ("" when none).
    std::string clusters_line(int k) {
        return onlab::line_with(pdlab::node_file(*lab, k, deflab::kClusters), id + " ");
    }
    // Where "/var/qv/NAME" on node k points ("" when it is no link).
    std::string link_of(int k, const std::string& name) {
        const fs::path p = lab->path(k, "/var/qv/" + name);
        std::error_code ec;
        return fs::is_symlink(fs::symlink_status(p, ec)) ? fs::read_symlink(p).string() : "";
    }
    long long_attr(int k, const std::string& attr, const std::string& domain = "dom1") {
        return dom_attr(*lab, k, attr, domain);
    }
    // How many propagation rounds node1's daemon started (its trace).
    size_t rounds_started() {
        const std::string t =
            lab->run(1, {pdlab::bin("ringdump"), "/var/qv/IW/log/mc/Zyb.ReroruVO/trace"}).out;
        size_t n = 0;
        for (size_t p = t.find("round starts"); p != std::string::npos;
             p = t.find("round starts", p + 1))
            ++n;
        return n;
    }
};

TEST_F(RequestLab, SetsOfTheDomainsAttributes) {
    const long gsPort = long_attr(1, "GSPort");
    ASSERT_GT(gsPort, 0);
    // Refused sets while the domain is offline, and what they answer (an
    // attribute named twice the client library refuses itself).
    const struct {
        std::vector<std::string> attrs;
        std::string answer;
    } refused[] = {
        {{"VIZPort=u:700"}, "error 0x10005"},
        {{"TSPort=u:80"}, "2632-014"},
        {{"TSPort=u:" + std::to_string(gsPort)}, "2632-011"},
        {{"Name=s:IW"}, "2632-007"},
        {{"Name=s:a/b"}, "2632-007"},
        {{"Name=s:x;touch"}, "2632-007"},
        {{"ResourceHandle=h:dom1"}, "error 0x10005"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {"set", "dom1"};
        args.insert(args.end(), c.attrs.begin(), c.attrs.end());
        const auto r = client(1, args);
        EXPECT_EQ(1, r.status) << c.attrs[0] << ": " << r.out << r.err;
        EXPECT_TRUE(has(r.out, c.answer)) << c.attrs[0] << ": " << r.out;
    }
    EXPECT_EQ(gsPort, long_attr(1, "GSPort"));
    // A new name renames the link and the clusters line with the row.
    const std::string dir = link_of(1, "dom1");
    ASSERT_FALSE(dir.empty());
    auto r = client(1, {"set", "dom1", "Name=s:domx", "TSPort=u:12400"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(dir, link_of(1, "domx"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(lab->path(1, "/var/qv/dom1"))));
    EXPECT_EQ(id + " domx", clusters_line(1));
    EXPECT_EQ(12400, long_attr(1, "TSPort", "domx"));
    // Only this node's row: the others still know dom1.
    EXPECT_EQ(id + " dom1", clusters_line(2));
    r = client(1, {"set", "domx", "Name=s:dom1"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(id + " dom1", clusters_line(1));
    EXPECT_EQ(dir, link_of(1, "dom1"));
    // A domain that is not the node's current one has no quorum of its own.
    EXPECT_EQ(2, long_attr(1, "OpQuorumState"));
    EXPECT_EQ(2, long_attr(1, "OpState"));
    // End criteria 0..3 are known; 5 is not.
    r = client(1, {"online", "dom1", "u:5", "u:10"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(has(r.out, "2632-049 The value 5 ")) << r.out;
    EXPECT_EQ(2, long_attr(1, "OpState"));

    // Once the domain runs its ports and name stay what its services use.
    online_all();
    if (HasFatalFailure()) return;
    for (const char* a : {"Name=s:domy", "TSPort=u:12401", "GSPort=u:12402"}) {
        r = client(2, {"set", "dom1", a});
        EXPECT_EQ(1, r.status) << a;
        EXPECT_TRUE(has(r.out, "error 0x10005")) << a << ": " << r.out;
    }
    EXPECT_EQ(id + " dom1", clusters_line(2));
}

TEST_F(RequestLab, OnlineRequestsOfAnOnlineAndAPendingDomain) {
    // The first online answers once the state change runs; a second one
    // while that sequence still runs finds the state-change thread taken.
    auto r = client(1, {"online", "dom1"});
    ASSERT_EQ(0, r.status) << r.out << r.err << report();
    r = client(1, {"online", "dom1"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(has(r.out, "2632-021")) << r.out;
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(onlab::wait_opstate(*lab, k, 1)) << "node" << k << "\n" << report();
        ASSERT_TRUE(onlab::wait_providers(*lab, k, 3)) << "node" << k << "\n" << report();
    }
    EXPECT_EQ(0, long_attr(1, "OpQuorumState") < 0 ? 1 : 0);
    // Online of the online domain: nothing to start, no state change.
    const size_t mark = pdlab::journal(*lab, 1).size();
    r = client(1, {"online", "dom1"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(1, long_attr(1, "OpState"));
    EXPECT_TRUE(onlab::journal(*lab, 1, mark).empty()) << heads_text(onlab::journal(*lab, 1, mark));
    // RemoveConfig, as another node's define or removal asks it, leaves
    // the online domain where it is online: 2632-017 naming the node.
    r = client(2, {"action", "RemoveConfig", "s:dom1", "h:dom1"});
    EXPECT_TRUE(has(r.out, "2632-017")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, node(2))) << r.out;
    EXPECT_EQ(1, long_attr(2, "OpState"));
    EXPECT_TRUE(has(pdlab::slurp(lab->path(2, deflab::kClusters)), id + " dom1"))
        << pdlab::slurp(lab->path(2, deflab::kClusters));
    // Another domain of node1 cannot come online beside dom1; it reads no
    // quorum of its own.
    r = client(1, {"define", "Name=s:dom2", "TSPort=u:12500", "GSPort=u:12501", "VIZPort=u:12502",
                   "-n", node(1)});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = client(1, {"online", "dom2"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(has(r.out, "2632-020")) << r.out;
    EXPECT_TRUE(has(r.out, "dom1")) << r.out;
    EXPECT_EQ(2, long_attr(1, "OpQuorumState", "dom2"));
    EXPECT_EQ(2, long_attr(1, "OpState", "dom2"));
}

TEST_F(RequestLab, OnlineWhileAPropagationRuns) {
    // node3 is down: a round that waits for every node's version runs
    // until its time limit.
    ASSERT_TRUE(lab->kill(3));
    const auto first = [&](const std::vector<std::string>& options) {
        return std::async(std::launch::async, [this, options] {
            std::vector<std::string> args = {"online", "dom1"};
            args.insert(args.end(), options.begin(), options.end());
            return client(1, args);
        });
    };
    // Until the round runs the online asked first holds the state-change
    // thread: the next one waits for the round's start in the trace.
    const auto round_running = [&](size_t before) {
        return eventually([&] { return rounds_started() > before; }, std::chrono::seconds(120));
    };
    size_t before = rounds_started();
    auto waiting = first({"u:1", "u:600"});
    ASSERT_TRUE(round_running(before)) << report();
    // A forced new round is refused while one runs.
    auto r = client(1, {"online", "dom1", "u:3", "u:600"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(has(r.out, "2632-021")) << r.out;
    // An online while the round runs changes its criterion and limit and
    // answers at once: a shorter limit ends the waiting round without
    // completion.
    r = client(1, {"online", "dom1", "u:1", "u:2"});
    EXPECT_EQ(0, r.status) << r.out;
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(120))) << report();
    auto answer = waiting.get();
    EXPECT_EQ(1, answer.status) << answer.out;
    EXPECT_TRUE(has(answer.out, "2632-046")) << answer.out;
    EXPECT_TRUE(has(answer.out, "node3")) << answer.out;
    EXPECT_EQ(2, long_attr(1, "OpState"));
    // A criterion a majority meets ends the next waiting round complete:
    // node1 comes online, and of the StartNode requests only lost node3's
    // failed.
    before = rounds_started();
    waiting = first({"u:1", "u:600"});
    ASSERT_TRUE(round_running(before)) << report();
    r = client(1, {"online", "dom1", "u:0", "u:600"});
    EXPECT_EQ(0, r.status) << r.out;
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(120))) << report();
    answer = waiting.get();
    EXPECT_EQ(1, answer.status) << answer.out;
    EXPECT_TRUE(has(answer.out, "2632-048")) << answer.out;
    EXPECT_TRUE(has(answer.out, "node3")) << answer.out;
    EXPECT_FALSE(has(answer.out, "node2")) << answer.out;
    for (int k = 1; k <= 2; ++k)
        ASSERT_TRUE(onlab::wait_opstate(*lab, k, 1)) << "node" << k << "\n" << report();
    // The online domain's online starts no state change here and asks
    // only the nodes not online again: node3 is the one that fails.
    const size_t mark = pdlab::journal(*lab, 1).size();
    r = client(1, {"online", "dom1"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(has(r.out, "2632-048")) << r.out;
    EXPECT_TRUE(has(r.out, "node3")) << r.out;
    EXPECT_FALSE(has(r.out, "node2")) << r.out;
    EXPECT_EQ(1, long_attr(1, "OpState"));
    EXPECT_TRUE(onlab::journal(*lab, 1, mark).empty()) << heads_text(onlab::journal(*lab, 1, mark));
}

TEST_F(RequestLab, UndefineOfTheOnlineDomainTakesEveryNodeOfflineAndRemovesIt) {
    online_all();
    if (HasFatalFailure()) return;
    // Every node goes offline and then removes the definition: its
    // files, clusters line, link and resource.
    const auto r = client(1, {"undefine", "dom1"});
    ASSERT_EQ(0, r.status) << r.out << r.err << report();
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        EXPECT_TRUE(eventually(
            [&] {
                return clusters_line(k).empty() && !fs::exists(lab->path(k, "/var/qv/" + id)) &&
                       !has(client(k, {"attrs", "dom1", "Name"}).out, "Name=dom1");
            },
            onlab::kSequencePatience))
            << report();
        EXPECT_EQ(iw[k] + "\n", pdlab::node_file(*lab, k, onlab::kCurrent));
        EXPECT_EQ(iw[k] + "\n", pdlab::node_file(*lab, k, onlab::kDefault));
        EXPECT_TRUE(link_of(k, "dom1").empty());
        EXPECT_FALSE(fs::exists(lab->path(k, onlab::kMarker)));
    }
}

}  // namespace
