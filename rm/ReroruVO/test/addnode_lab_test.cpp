// Nodes join and leave an online domain: dom1 online on three lab nodes and
// a fourth lab node in no domain, its key trusted as the domain's nodes'
// are.  A define of "Zyb.PeerNode" asked from another node of the group
// leader's is served there: node4 is numbered, harvested, committed on
// every node and seeded, started and stopped through its resource, and
// removed again; refused defines change nothing; a node that cannot be
// seeded is added with a warning and seeded by its start once it can be;
// refused removals leave every node's configuration in place.
#include "online_lab.h"

namespace {

using onlab::leader_number;
using onlab::line_with;
using onlab::long_status;
using pdlab::has;
using qvtest::eventually;

namespace fs = std::filesystem;

const char kNodeClass[] = "Zyb.PeerNode";

class AddNodeLab : public onlab::OnlineLab {
  protected:
    int nodes() const override { return 4; }
    int domain_nodes() const override { return 3; }

    // The hubs a domain's start brings up trace what they route between
    // nodes, for hubRoutes().
    void SetUp() override {
        onlab::OnlineLab::SetUp();
        if (HasFatalFailure()) return;
        const auto r = lab->run(1, {pdlab::bin("subsyschange"), "-s", "qvrmc", "-a",
                                    "-r -d pci=1 -d gsi=1 -d rmctrl=1 -d cmdproc=1"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    // What each hub did with commands between the nodes (redirects, peers'
    // messages, drops) and heard of the peer group: where a read of another
    // node's resource stopped.
    std::string hubRoutes() {
        std::string out;
        for (int k = 1; k <= nodes(); ++k) {
            out += "== node" + std::to_string(k) + " hub, commands between nodes:\n";
            for (const std::string& l : qvtest::lines_of(
                     lab->run(k, {pdlab::bin("ringdump"), "/var/qv/IW/log/mc/trace"}).out))
                if (has(l, "pci:") || has(l, "gsi:") || has(l, "rmctrl:")) out += l + "\n";
        }
        return out;
    }

    // pdclient for the peer-node class: from node k (another node than the
    // leader when k is 0) on the configuration group's leader, whose hub
    // serves the class's changes.  (In the domain's scope the hub passes
    // the request on to the leader, but loses the answer of one that
    // harvests: refused requests come back; a define's answer that reaches
    // the leader's hub after the commit replaced its node table is sent to
    // no node.)
    qvtest::RunResult nodes_client(int k, std::vector<std::string> args) {
        const int leader = leader_number(*lab, 1);
        if (k == 0) k = leader == 2 ? 3 : 2;
        args.insert(args.begin(), {"-H", node(leader), "-C", kNodeClass});
        return client(k, args);
    }
    // Attribute `attr` of node `name`'s resource as node k reads it ("" when
    // it has no such resource or cannot read it).  In the domain's scope
    // (`domain`) the read goes to the node that serves the resource's
    // values, the node itself while it is online; in node k's own scope
    // another online node's OpState is not available (2610-426).
    std::string node_attr(int k, const std::string& name, const std::string& attr,
                          bool domain = false) {
        std::vector<std::string> args = {"-C", kNodeClass, "attrs", name, attr};
        if (domain) args.insert(args.begin(), "-S");
        const auto r = client(k, args);
        const std::string l = line_with(r.out, attr + "=");
        return l.empty() ? "" : l.substr(l.find('=') + 1);
    }
    // dom1's MixedVersions as node k's domain resource answers it.
    std::string mixed_versions(int k) {
        const auto r = client(k, {"attrs", "dom1", "MixedVersions"});
        const std::string l = line_with(r.out, "MixedVersions=");
        return r.status != 0 || l.empty() ? "" : l.substr(l.find('=') + 1);
    }
    std::string class_attr(int k, const std::string& attr) {
        const auto r = client(k, {"-C", kNodeClass, "classattrs", attr});
        const std::string l = line_with(r.out, attr + "=");
        return l.empty() ? "" : l.substr(l.find('=') + 1);
    }
    std::string file(int k, const std::string& p) { return pdlab::node_file(*lab, k, p); }
    bool exists(int k, const std::string& p) { return fs::exists(lab->path(k, p)); }
    // Whether node k holds dom1's configuration: its clusters line and tree.
    bool has_domain(int k) {
        return deflab::domain_id(*lab, k, "dom1") == id && exists(k, "/var/qv/" + id);
    }
    // Waits until node `name` is a peer node on every node in `on` (with
    // NodeList `number`) or on none of them.
    bool wait_listed(const std::set<int>& on, const std::string& name, const std::string& number) {
        return eventually(
            [&] {
                for (int k : on)
                    if (node_attr(k, name, "NodeList") != number) return false;
                return true;
            },
            onlab::kSequencePatience);
    }
    // The domain's group leader as node k's long status names it.
    std::string leader(int k) {
        return line_with(long_status(*lab, k, "Zyb.ReroruVO"), "GroupLeader:");
    }
    // Online of node4's resource asked on node2: StartNode to node4, which
    // comes online in dom1 (seeded first when it holds no configuration),
    // reads its resource online, and every node counts four providers.
    void start_node4() {
        const auto r = client(2, {"-C", kNodeClass, "online", "node4"});
        ASSERT_EQ(0, r.status) << r.out << r.err << report();
        ASSERT_TRUE(onlab::wait_opstate(*lab, 4, 1)) << report();
        EXPECT_TRUE(has_domain(4));
        for (int k = 1; k <= 4; ++k)
            EXPECT_TRUE(onlab::wait_providers(*lab, k, 4)) << "node" << k << "\n" << report();
        // Read where it is served, and then from every other node in the
        // domain's scope through its hub's peer routing to a node it learnt
        // of while online, which has nothing more to wait for.
        for (int k = 4; k >= 1; --k)
            EXPECT_TRUE(eventually([&] { return node_attr(k, "node4", "OpState", k != 4) == "1"; },
                                   k == 4 ? std::chrono::milliseconds(onlab::kSequencePatience)
                                          : std::chrono::milliseconds(60000)))
                << "node" << k << ": "
                << client(k, {"-S", "-C", kNodeClass, "attrs", "node4", "OpState"}).out
                << hubRoutes();
    }
    // Whether node k's peerdomd trace holds `what` (the daemon keeps the
    // trace it opened at its start, in no domain).
    bool traced(int k, const std::string& what) {
        const std::string path = "/var/qv/IW/log/mc/Zyb.ReroruVO/trace";
        return has(lab->run(k, {pdlab::bin("ringdump"), path}).out, what);
    }
};

// The answer lines of a pdclient run that hold `what`.
bool says(const qvtest::RunResult& r, const std::string& what) { return has(r.out, what); }

TEST_F(AddNodeLab, ANodeIsAddedSeededAndRemoved) {
    // node4 runs a newer product version than the domain's active one: the
    // domain runs mixed versions while it belongs to it.
    qvlab::put(*lab, 4, "/var/qv/cfg/qv_version", "2.3.1.5\n");
    online_all();
    if (HasFatalFailure()) return;
    ASSERT_EQ("3", class_attr(1, "LastNodeNumAssigned"));
    for (int k = 1; k <= 3; ++k) EXPECT_EQ("0", mixed_versions(k)) << "node" << k;
    const auto r = nodes_client(0, {"define", "Name=s:node4"});
    ASSERT_EQ(0, r.status) << r.out << r.err << report();
    ASSERT_TRUE(says(r, "handle ")) << r.out;
    // Served on the group leader, under its trace.
    std::set<int> served;
    for (int k = 1; k <= 3; ++k)
        if (traced(k, "add of node4 answered")) served.insert(k);
    ASSERT_EQ(1u, served.size()) << report();
    const std::string leaderName = "node" + std::to_string(*served.begin());
    EXPECT_TRUE(has(leader(2), "GroupLeader: " + leaderName + ",")) << leader(2);
    // Committed on the three online nodes with the next number.
    ASSERT_TRUE(wait_listed({1, 2, 3}, "node4", "4")) << report();
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        EXPECT_EQ("4", class_attr(k, "LastNodeNumAssigned"));
        EXPECT_EQ("4", class_attr(k, "MaxNodeNumAllocated"));
        EXPECT_EQ("2", node_attr(k, "node4", "OpState"));
        EXPECT_EQ("2.3.1.5", node_attr(k, "node4", "TelkVersion"));
        EXPECT_EQ("1", mixed_versions(k));
        // The domain's nodes trust node4 and list it in the security node
        // file; the hub's table holds four nodes.
        EXPECT_TRUE(eventually([&] {
            return has(deflab::thl_names(file(k, deflab::kThl)), "node4") &&
                   has(file(k, deflab::kSecNode), "node4");
        })) << deflab::thl_names(file(k, deflab::kThl))
            << "\n"
            << file(k, deflab::kSecNode);
        std::string hub;
        EXPECT_TRUE(eventually([&] {
            hub = long_status(*lab, k, "qvrmc");
            return has(hub, "Peer domain node count:  4");
        })) << hub;
    }
    // Seeded: node4 holds the domain with all four nodes, trusts them and
    // lists them.
    EXPECT_TRUE(has_domain(4)) << pdlab::slurp(lab->path(4, deflab::kClusters));
    for (int k = 1; k <= 3; ++k) {
        EXPECT_TRUE(has(deflab::thl_names(file(4, deflab::kThl)), "node" + std::to_string(k)));
        EXPECT_TRUE(has(file(4, deflab::kSecNode), "node" + std::to_string(k)))
            << file(4, deflab::kSecNode);
    }
    // Started through its resource: StartNode to node4, which comes online
    // with the others as the fourth provider.
    start_node4();
    if (HasFatalFailure()) return;
    // Stopped through it: the group's stop request names node4 by number
    // and name; node4 leaves for its no-domain state, the others go on.
    const auto off = client(1, {"-C", kNodeClass, "offline", "node4"});
    EXPECT_EQ(0, off.status) << off.out << off.err << report();
    EXPECT_TRUE(eventually([&] { return file(4, onlab::kCurrent) == iw[4] + "\n"; },
                           onlab::kSequencePatience))
        << report();
    for (int k = 1; k <= 3; ++k) EXPECT_TRUE(onlab::wait_providers(*lab, k, 3)) << report();
    std::vector<std::string> stops;
    for (int k = 1; k <= 4; ++k)
        for (const std::string& l : gs_log(k, "head=0100000004000000"))
            if (has(l, "message ")) stops.push_back(l);
    EXPECT_FALSE(stops.empty()) << pdlab::lines_text(gs_log(1, "message "));
    for (const std::string& l : stops) EXPECT_TRUE(has(l, " text=4-node4")) << l;
    EXPECT_TRUE(eventually(
        [&] {
            for (int k = 1; k <= 3; ++k)
                if (node_attr(k, "node4", "OpState") != "2") return false;
            return true;
        },
        onlab::kSequencePatience))
        << client(1, {"-C", kNodeClass, "attrs", "node4", "OpState"}).out << hubRoutes();
    // Removed: from every node, and its configuration from node4.
    const auto undef = nodes_client(0, {"undefine", "node4"});
    EXPECT_EQ(0, undef.status) << undef.out << undef.err << report();
    EXPECT_TRUE(eventually(
        [&] {
            for (int k = 1; k <= 3; ++k)
                if (!node_attr(k, "node4", "NodeList").empty()) return false;
            return true;
        },
        onlab::kSequencePatience))
        << report();
    EXPECT_FALSE(has_domain(4)) << pdlab::slurp(lab->path(4, deflab::kClusters));
    for (int k = 1; k <= 3; ++k) {
        std::string hub;
        EXPECT_TRUE(eventually([&] {
            hub = long_status(*lab, k, "qvrmc");
            return has(hub, "Peer domain node count:  3");
        })) << hub;
        EXPECT_TRUE(eventually([&] { return !has(file(k, deflab::kSecNode), "node4"); }))
            << file(k, deflab::kSecNode);
        // The last node of another version left: no longer mixed.
        EXPECT_EQ("0", mixed_versions(k)) << "node" << k;
    }
}

// A refused define changes nothing on any node; an accepted one gives the
// wanted number 2047.
TEST_F(AddNodeLab, DefineTable) {
    online_all();
    if (HasFatalFailure()) return;
    const std::string unreachable = "192.0.2.7";
    const std::string node1Address = qvlab::Lab::address(1, 1);
    // A second address of node1's on node4: a shared address (on a veth
    // pair, which every kernel of the lab has).
    const auto ip = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), "ip");
        const auto r = lab->run(4, argv);
        EXPECT_EQ(0, r.status) << r.out << r.err;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> answers;  // each in the answer, in order given
    };
    const std::vector<Case> refused = {
        {"NodeList 0", {"NodeList=A:0"}, {"2632-073"}},
        {"NodeList 2048", {"NodeList=A:2048"}, {"2632-073"}},
        {"NodeList of two numbers", {"NodeList=A:5,6"}, {"2632-073"}},
        {"numbers 5 and 5", {"-n", "a", "-n", "b", "-N", "5,5"}, {"2632-066"}},
        {"number 5 for two names", {"-n", "a", "-n", "b", "-N", "5"}, {"2632-065"}},
        {"number 9 twice", {"NodeList=A:9", "-n", "a", "-N", "9"}, {"2632-066"}},
        {"number 2048 in the list", {"-n", "a", "-N", "2048"}, {"2632-066"}},
        {"names not texts", {"-e", "A:1,2"}, {"2632-041"}},
        {"force 2", {"-n", "a", "-N", "", "-f", "2"}, {"2632-064"}},
        {"a number in use", {"NodeList=A:2"}, {"2632-073"}},
        {"an attribute not for define", {"Variety=u:1"}, {"2632-001"}},
        {"the same host twice",
         {"-n", qvlab::Lab::address(0, 4)},
         {"2632-077", "2632-067", "node4"}},
        {"a node that cannot be harvested", {"-n", unreachable}, {"2632-077", unreachable}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"define", "Name=s:node4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = nodes_client(0, args);
        EXPECT_NE(0, r.status) << r.out;
        for (const std::string& a : c.answers) EXPECT_TRUE(says(r, a)) << r.out << r.err;
        EXPECT_FALSE(says(r, "handle ")) << r.out;
    }
    {
        SCOPED_TRACE("an address of node1");
        ip({"link", "add", "dup0", "type", "veth", "peer", "name", "dup1"});
        ip({"addr", "add", node1Address + "/32", "dev", "dup0"});
        ip({"link", "set", "dup0", "up"});
        ip({"link", "set", "dup1", "up"});
        const auto r = nodes_client(0, {"define", "Name=s:node4"});
        EXPECT_TRUE(says(r, "2632-077")) << r.out;
        EXPECT_TRUE(says(r, "2632-075")) << r.out;
        EXPECT_TRUE(says(r, node1Address)) << r.out;
        ip({"link", "del", "dup0"});
    }
    // Nothing reached any node.
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        EXPECT_EQ("", node_attr(k, "node4", "NodeList"));
        EXPECT_EQ("3", class_attr(k, "LastNodeNumAssigned"));
    }
    EXPECT_FALSE(has_domain(4));
    // With force the node that answers is added under its wanted number,
    // with a warning naming the one that did not.
    const auto r = nodes_client(
        0, {"define", "Name=s:node4", "NodeList=A:2047", "-n", unreachable, "-N", "", "-f", "1"});
    EXPECT_TRUE(says(r, "2632-074")) << r.out << report();
    EXPECT_TRUE(says(r, unreachable)) << r.out;
    EXPECT_TRUE(says(r, "handle ")) << r.out;
    EXPECT_TRUE(wait_listed({1, 2, 3}, "node4", "2047")) << report();
    EXPECT_TRUE(has_domain(4));
    // The numbers are given before the harvest: the unreachable node took
    // 4, which the counters keep though it was not added; the wanted 2047
    // moves neither.
    EXPECT_EQ("4", class_attr(1, "MaxNodeNumAllocated"));
    EXPECT_EQ("4", class_attr(1, "LastNodeNumAssigned"));
}

// node4 refuses the domain's configuration: its clusters file names dom1's
// id under another name.  The node is added all the same, with a warning
// naming it; its own files stay as they were.  With that line gone, the
// start of node4 through its resource seeds it and brings it online.
TEST_F(AddNodeLab, AnUnseedableNodeIsAddedWithAWarning) {
    online_all();
    if (HasFatalFailure()) return;
    const std::string clusters = pdlab::slurp(lab->path(4, deflab::kClusters));
    std::ofstream(lab->path(4, deflab::kClusters), std::ios::app) << id << " other\n";
    const auto r = nodes_client(0, {"define", "Name=s:node4"});
    EXPECT_TRUE(says(r, "2632-074")) << r.out << report();
    EXPECT_TRUE(says(r, "node4")) << r.out;
    EXPECT_TRUE(says(r, "handle ")) << r.out;
    ASSERT_TRUE(wait_listed({1, 2, 3}, "node4", "4")) << report();
    EXPECT_FALSE(exists(4, "/var/qv/" + id + "/cfg"));
    EXPECT_EQ(clusters + id + " other\n", pdlab::slurp(lab->path(4, deflab::kClusters)));
    std::ofstream(lab->path(4, deflab::kClusters), std::ios::trunc) << clusters;
    start_node4();
}

// Removals that are refused leave every node's configuration in place.
TEST_F(AddNodeLab, UndefineTable) {
    online_all();
    if (HasFatalFailure()) return;
    const auto add = nodes_client(0, {"define", "Name=s:node4"});
    ASSERT_EQ(0, add.status) << add.out << report();
    ASSERT_TRUE(wait_listed({1, 2, 3}, "node4", "4")) << report();
    {
        SCOPED_TRACE("an online node");
        const auto r = nodes_client(0, {"undefine", "node3"});
        EXPECT_TRUE(says(r, "2632-026")) << r.out;
        EXPECT_TRUE(says(r, "node3")) << r.out;
    }
    {
        SCOPED_TRACE("force 2");
        const auto r = nodes_client(0, {"undefine", "node4", "-o", "u:2"});
        EXPECT_TRUE(says(r, "2632-064")) << r.out;
    }
    {
        SCOPED_TRACE("force of another type");
        const auto r = nodes_client(0, {"undefine", "node4", "-o", "s:1"});
        EXPECT_TRUE(says(r, "2632-064")) << r.out;
    }
    // Two of the four nodes active (node3 stopped, node4 never started) and
    // node4 out of reach: nothing can be removed anywhere.
    const auto off = client(1, {"-C", kNodeClass, "offline", "node3"});
    EXPECT_EQ(0, off.status) << off.out << off.err;
    ASSERT_TRUE(onlab::wait_providers(*lab, 1, 2)) << report();
    ASSERT_TRUE(lab->cut(4, 0));
    ASSERT_TRUE(lab->cut(4, 1));
    const auto r = nodes_client(0, {"undefine", "node4"});
    EXPECT_TRUE(says(r, "2632-072")) << r.out << report();
    ASSERT_TRUE(lab->restore(4, 0));
    ASSERT_TRUE(lab->restore(4, 1));
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        EXPECT_TRUE(has_domain(k));
        EXPECT_EQ("4", node_attr(k == 3 ? 1 : k, "node4", "NodeList"));
    }
    EXPECT_TRUE(has_domain(4));
    // node4 reachable again: its configuration goes, then the domain's
    // record of it.
    const auto again = nodes_client(0, {"undefine", "node4"});
    EXPECT_EQ(0, again.status) << again.out << report();
    EXPECT_FALSE(has_domain(4));
    EXPECT_TRUE(eventually([&] { return node_attr(1, "node4", "NodeList").empty(); })) << report();
    // One undefine of an online node and an offline one (resremover's
    // handles in one command group, on the leader): the online one is
    // refused, the other removed.
    const auto readd = nodes_client(0, {"define", "Name=s:node4"});
    ASSERT_EQ(0, readd.status) << readd.out << report();
    ASSERT_TRUE(wait_listed({1, 2}, "node4", "5")) << report();
    const int leader = leader_number(*lab, 1);
    const auto both = lab->run(
        leader, {pdlab::bin("resremover"), "-s", "Zyb.PeerNode::Name=='node2' || Name=='node4'"});
    EXPECT_TRUE(has(both.err, "2632-026")) << both.out << both.err;
    EXPECT_TRUE(has(both.err, "node2")) << both.out << both.err;
    EXPECT_TRUE(eventually([&] { return node_attr(1, "node4", "NodeList").empty(); }))
        << both.out << both.err << report();
    EXPECT_EQ("2", node_attr(1, "node2", "NodeList"));
    EXPECT_FALSE(has_domain(4));
}

}  // namespace
