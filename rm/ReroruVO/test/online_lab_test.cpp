// A defined domain comes alive on three lab nodes: pdclient onlines dom1 on
// node1 and every node runs the online sequence (journal order, files,
// long status, the hub's domain); configuration changes made through the
// online domain reach every node; a node lost and brought back rejoins by
// itself, a restarted peerdomd without restarting the services; an offline
// asked on one node returns every node to the no-domain state; a node
// whose configuration is older fetches the newer one before it joins, and
// a forced local configuration removes the newer definition elsewhere and
// seeds it again.
#include "online_lab.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

using onlab::dom_attr;
using onlab::env_of;
using onlab::head_of;
using onlab::heads_text;
using onlab::in_order;
using onlab::leader_number;
using onlab::line_with;
using onlab::long_status;
using pdlab::bin;
using pdlab::has;
using qvtest::eventually;

namespace fs = std::filesystem;

class OnlineLab : public onlab::OnlineLab {
  protected:
    // The number of journal records of every node, to read what follows.
    std::map<int, size_t> marks() {
        std::map<int, size_t> m;
        for (int k = 1; k <= nodes(); ++k) m[k] = pdlab::journal(*lab, k).size();
        return m;
    }
    long port(const std::string& attr) {
        const auto r = client(1, {"attrs", "dom1", attr});
        const std::string l = line_with(r.out, attr + "=");
        return l.empty() ? -1 : std::strtol(l.c_str() + l.find('=') + 1, nullptr, 10);
    }
    std::string file(int k, const std::string& p) { return pdlab::node_file(*lab, k, p); }
    bool exists(int k, const std::string& p) { return fs::exists(lab->path(k, p)); }
    // The domain's committed version as node k's long status shows it.
    std::string config_version(int k) {
        return line_with(long_status(*lab, k, "Zyb.ReroruVO"), "ConfigVersion:");
    }
    // A VIZ program on node k; asked again while node k's hub does not
    // serve the class yet (2610-426: the domain's classes come up after the
    // node is online).
    qvtest::RunResult viz(int k, const std::vector<std::string>& argv) {
        qvtest::RunResult r;
        eventually([&] {
            r = lab->run(k, argv);
            return !has(r.out + r.err, "2610-426");
        });
        return r;
    }
    // A VIZ program on node k in the domain's scope: a change made on a
    // node that is not the configuration group's leader goes on to the
    // leader (in the node's own scope it stays there and is refused).
    qvtest::RunResult in_domain(int k, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"env", "QV_MANAGEMENT_SCOPE=2"});
        return viz(k, argv);
    }
};

// The online sequence's records on one node, from `records`: the commands
// and starts of the topology and group services for the domain, then the
// hub stopped, its class database rebuilt for the domain and the hub
// started again.  Both services are asked to start in one round, so the
// order of their two start records is the scheduler's: each is placed
// between the commands and the hub's stop on its own.
void expect_online_order(const std::vector<std::string>& records, const std::string& id,
                         long tsPort, long gsPort, const std::string& who) {
    SCOPED_TRACE(who);
    // at: the sequence with the topology services' start; hagsAt: the
    // group services' start in the same sequence.
    std::vector<int> at;
    int hagsAt = -1;
    for (const char* start : {"start qvhats", "start qvhags"}) {
        const std::vector<std::string> wanted = {"qvhatsctrl -a -p " + std::to_string(tsPort),
                                                 "qvhagsctrl -a -p " + std::to_string(gsPort),
                                                 start,
                                                 "ended qvrmc",
                                                 "start classdbgen",
                                                 "start qvrmc"};
        const std::vector<int> found = in_order(records, wanted);
        for (size_t i = 0; i < wanted.size(); ++i)
            ASSERT_GE(found[i], 0) << "no \"" << wanted[i] << "\" in order in\n"
                                   << heads_text(records);
        if (at.empty())
            at = found;
        else
            hagsAt = found[2];
    }
    const std::string& hats = records[size_t(at[2])];
    const std::string& hags = records[size_t(hagsAt)];
    const std::string& classdbgen = records[size_t(at[4])];
    const std::string& hub = records[size_t(at[5])];
    EXPECT_TRUE(has(head_of(hats), "-m /var/qv/" + id + "/cfg/machine.lst")) << hats;
    EXPECT_EQ("dom1", env_of(hats, "QV_CLUSTER_NAME")) << hats;
    EXPECT_EQ("dom1", env_of(hags, "QV_CLUSTER_NAME")) << hags;
    for (int i : {0, 1}) EXPECT_EQ("dom1", env_of(records[size_t(at[i])], "QV_CLUSTER_NAME"));
    // The hub and the class database generator do not inherit the name.
    EXPECT_FALSE(has(hub, "QV_CLUSTER_NAME=dom1")) << hub;
    EXPECT_FALSE(has(classdbgen, "QV_CLUSTER_NAME=dom1")) << classdbgen;
    EXPECT_EQ("/var/qv/" + id + "/cfg", env_of(classdbgen, "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY"))
        << classdbgen;
}

TEST_F(OnlineLab, OnlineOnThreeNodes) {
    const long tsPort = port("TSPort"), gsPort = port("GSPort");
    ASSERT_GT(tsPort, 0);
    ASSERT_GT(gsPort, 0);
    const auto mark = marks();
    online_all();
    if (HasFatalFailure()) return;
    std::set<std::string> versions, leaders;
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        expect_online_order(onlab::journal(*lab, k, mark.at(k)), id, tsPort, gsPort,
                            "node" + std::to_string(k));
        EXPECT_EQ(1, dom_attr(*lab, k, "OpState"));
        EXPECT_EQ(id + "\n", file(k, onlab::kCurrent));
        EXPECT_EQ(id + "\n", file(k, onlab::kDefault));
        EXPECT_TRUE(exists(k, onlab::kMarker));
        // The hub's node table of the domain.
        EXPECT_TRUE(exists(k, "/var/qv/" + id + "/cfg/qvrmc.srcntbl"));
        const std::string s = long_status(*lab, k, "Zyb.ReroruVO");
        EXPECT_TRUE(has(s, "Online in dom1")) << s;
        EXPECT_TRUE(has(s, "Providers: 3\n")) << s;
        versions.insert(line_with(s, "ConfigVersion:"));
        leaders.insert(line_with(s, "GroupLeader:"));
        // The hub serves the domain of three nodes.
        std::string hub;
        EXPECT_TRUE(eventually([&] {
            hub = long_status(*lab, k, "qvrmc");
            return has(hub, "Peer domain node count:  3");
        })) << hub;
    }
    EXPECT_EQ(1u, versions.size()) << *versions.begin();
    EXPECT_FALSE(versions.begin()->empty());
    EXPECT_EQ(1u, leaders.size()) << *leaders.begin() << " / " << *leaders.rbegin();
    EXPECT_FALSE(leaders.begin()->empty());
}

TEST_F(OnlineLab, OfflineAskedOnOneNodeReturnsEveryNodeToTheNoDomainState) {
    online_all();
    if (HasFatalFailure()) return;
    const auto mark = marks();
    hbsim::Control g(pdlab::gs_control(*lab, 2, id));
    // node2's daemon's membership subscriptions, by group.
    std::map<std::string, std::string> tokens;
    for (const auto& l : g.lines("groups"))
        for (const char* group : {"HostMembership", "allAdapterMembership"})
            if (has(l, "subscription ") && has(l, std::string(" group=") + group + " "))
                tokens[group] = l.substr(l.find("token="), l.find(" group=") - l.find("token="));
    ASSERT_EQ(2u, tokens.size()) << pdlab::lines_text(g.lines("groups"));
    const size_t logged = g.lines("log").size();
    offline_on(2);
    if (HasFatalFailure()) return;
    // The offline steps end both subscriptions as they delete the classes,
    // before they leave the group: read until the peer-node class's
    // (deleted last) is ended, or the services are gone.
    auto ended = [&](const std::vector<std::string>& log, const std::string& group) {
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) {
            const std::string end = "unsubscribe " + tokens[group];
            return l.size() >= end.size() && l.compare(l.size() - end.size(), end.size(), end) == 0;
        });
    };
    std::vector<std::string> log;
    eventually(
        [&] {
            log = g.lines("log");
            return ended(log, "HostMembership") || !g.alive();
        },
        onlab::kSequencePatience);
    ASSERT_TRUE(ended(log, "HostMembership")) << pdlab::lines_text(log);
    EXPECT_TRUE(ended(log, "allAdapterMembership")) << pdlab::lines_text(log);
    // node2 asked the domain to stop through the group: the first segment
    // of a StopDomainRequest (request 0) went to its group services (read
    // at once: the sequence stops them).
    const auto lines = g.lines("log");
    bool sent = false;
    for (size_t i = logged; i < lines.size(); ++i)
        sent = sent || has(lines[i], "head=0100000000000000");
    EXPECT_TRUE(sent) << pdlab::lines_text(lines);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        ASSERT_TRUE(onlab::wait_opstate(*lab, k, 2)) << report();
        EXPECT_TRUE(eventually([&] { return file(k, onlab::kCurrent) == iw[k] + "\n"; },
                               onlab::kSequencePatience))
            << report();
        EXPECT_EQ(iw[k] + "\n", file(k, onlab::kDefault));
        EXPECT_FALSE(exists(k, onlab::kMarker));
        EXPECT_TRUE(eventually([&] { return pdlab::is_active(*lab, k, "qvrmc"); }));
        EXPECT_TRUE(eventually([&] {
            return pdlab::is_stopped(*lab, k, "qvhags") && pdlab::is_stopped(*lab, k, "qvhats");
        }));
        // The offline sequence's order: the hub stopped, started on the
        // no-domain class database, then the services stopped and
        // unconfigured.
        std::vector<std::string> records;
        const std::vector<std::string> wanted = {
            "ended qvrmc",  "start classdbgen", "start qvrmc",  "ended qvhags",
            "ended qvhats", "qvhatsctrl -d",    "qvhagsctrl -d"};
        std::vector<int> at;
        EXPECT_TRUE(eventually([&] {
            records = onlab::journal(*lab, k, mark.at(k));
            at = in_order(records, wanted);
            return at.back() >= 0;
        })) << heads_text(records);
        if (at.back() < 0) continue;
        EXPECT_EQ("/var/qv/" + iw[k] + "/cfg",
                  env_of(records[size_t(at[1])], "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY"));
        for (int i : {5, 6}) EXPECT_EQ("dom1", env_of(records[size_t(at[i])], "QV_CLUSTER_NAME"));
        EXPECT_FALSE(has(records[size_t(at[2])], "QV_CLUSTER_NAME=dom1"));
    }
}

// The nodes' services restarted only where the records say so.
bool restarted_services(const std::vector<std::string>& records) {
    for (const std::string& r : records)
        for (const char* h : {"ended qvhats", "ended qvhags", "start qvhats", "start qvhags"})
            if (head_of(r) == h || head_of(r).rfind(std::string(h) + " ", 0) == 0) return true;
    return false;
}

TEST_F(OnlineLab, ALostNodeComesBackByItselfAndARestartedDaemonRejoinsWithoutRestartingServices) {
    online_all();
    if (HasFatalFailure()) return;
    // node3's disk: what it holds when it goes down.
    const std::string disk = ::testing::TempDir() + "node3.varqv";
    onlab::copy_tree(lab->path(3, "/var/qv"), disk);
    ASSERT_TRUE(lab->kill(3));
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        EXPECT_TRUE(onlab::wait_providers(*lab, k, 2)) << report();
        EXPECT_EQ(1, dom_attr(*lab, k, "OpState"));
        // The leader is one of the nodes left.
        const std::string leader = line_with(long_status(*lab, k, "Zyb.ReroruVO"), "GroupLeader:");
        EXPECT_FALSE(leader.empty());
        EXPECT_FALSE(has(leader, "node3")) << leader;
    }
    // node3 boots again with its disk: its controller, key server, hub and
    // peerdomd; the daemon brings it back into dom1 itself.
    reboot(3, disk);
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        EXPECT_TRUE(onlab::wait_opstate(*lab, k, 1)) << report();
        EXPECT_TRUE(onlab::wait_providers(*lab, k, 3)) << report();
    }
    EXPECT_EQ(config_version(1), config_version(3));

    // Only peerdomd restarted on node2: it rejoins, the services go on.
    const auto mark = marks();
    auto r = lab->run(2, {bin("subsyshalt"), "-s", "Zyb.ReroruVO"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    ASSERT_TRUE(eventually([&] { return pdlab::is_stopped(*lab, 2, "Zyb.ReroruVO"); }))
        << pdlab::status_of(*lab, 2, "Zyb.ReroruVO");
    // The hub runs a manager's start command once in its life (it ran it, or
    // the manager connected, already): the administrator starts the daemon
    // through the controller, and the hub connects to it when it announces
    // itself.
    r = lab->run(2, {bin("subsysstart"), "-s", "Zyb.ReroruVO"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    pdlab::start_peerdomd(*lab, 2);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(onlab::wait_opstate(*lab, 2, 1)) << report();
    for (int k = 1; k <= 3; ++k) EXPECT_TRUE(onlab::wait_providers(*lab, k, 3)) << report();
    const auto records = onlab::journal(*lab, 2, mark.at(2));
    EXPECT_FALSE(restarted_services(records)) << heads_text(records);
    EXPECT_TRUE(pdlab::is_active(*lab, 2, "qvhats"));
    EXPECT_TRUE(pdlab::is_active(*lab, 2, "qvhags"));
}

// A class's resources as reslister lists them on node k, sorted.
std::vector<std::string> listed(qvlab::Lab& lab, int k, const std::string& what) {
    const auto r = lab.run(k, {bin("reslister"), "-s", what});
    std::vector<std::string> lines = qvtest::lines_of(r.out + r.err);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(OnlineLab, ChangesMadeOnOneNodeAreCommittedOnAll) {
    online_all();
    if (HasFatalFailure()) return;
    // The changes are made on node2, where the classes send them to the
    // leader (node3 when node2 leads, so that they still travel).
    const int leader = leader_number(*lab, 1);
    ASSERT_GE(leader, 1) << report();
    const int k = leader == 2 ? 3 : 2;
    SCOPED_TRACE("changes made on node" + std::to_string(k) + ", the leader is node" +
                 std::to_string(leader));
    const std::string cfg = "/var/qv/" + id + "/cfg/";
    const std::string paramsBefore = file(1, cfg + "telk.params");
    const std::string machineBefore = file(leader, cfg + "machine.lst");
    const std::string definedTopology = file(1, cfg + "topology.info");
    ASSERT_NE("", definedTopology);
    // In the node's own scope a change stays on the node, where the class
    // is served for queries but not for changes, and changes nothing.
    auto r = viz(k, {bin("reslister"), "-c", "Zyb.TelkParameters::TSLogSize"});
    ASSERT_EQ(0, r.status) << r.out << r.err << report();
    r = lab->run(k, {bin("reschanger"), "-c", "Zyb.TelkParameters::TSLogSize::7100"});
    EXPECT_NE(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "2610-426")) << r.out << r.err;
    EXPECT_EQ(paramsBefore, file(leader, cfg + "telk.params"));
    // In the domain's scope the changes go on to the leader, which serves
    // them for the root of the node they came from: the parameters first,
    // whose topology update writes the same topology files define wrote
    // (the group services keep every node), then a group.
    r = in_domain(k, {bin("reschanger"), "-c", "Zyb.TelkParameters::TSLogSize::7000"});
    ASSERT_EQ(0, r.status) << r.out << r.err << report();
    EXPECT_TRUE(eventually([&] {
        const std::string p = file(1, cfg + "telk.params");
        return p != paramsBefore && p == file(2, cfg + "telk.params") &&
               p == file(3, cfg + "telk.params");
    })) << report();
    // The leader's update wrote the topology files define wrote on node1
    // (they stay where an update ran); the machine list built from them
    // reaches every node, the same as before.
    EXPECT_EQ(definedTopology, file(leader, cfg + "topology.info"));
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(machineBefore, file(j, cfg + "machine.lst")) << j;
    for (int j = 1; j <= 3; ++j) EXPECT_TRUE(onlab::wait_providers(*lab, j, 3)) << report();
    r = in_domain(k, {bin("resmaker"), "Zyb.CommunicationGroup::Name::grp9"});
    ASSERT_EQ(0, r.status) << r.out << r.err << report();
    // Committed on all three: the same rows and files everywhere.
    EXPECT_TRUE(eventually([&] {
        const std::string p = file(1, cfg + "telk.params");
        return p != paramsBefore && p == file(2, cfg + "telk.params") &&
               p == file(3, cfg + "telk.params");
    })) << file(1, cfg + "telk.params")
        << "\n--\n"
        << file(3, cfg + "telk.params");
    EXPECT_TRUE(has(file(1, cfg + "telk.params"), "7000")) << file(1, cfg + "telk.params");
    const std::string params = "Zyb.TelkParameters::::TSLogSize";
    const std::string groups = "Zyb.CommunicationGroup::::Name";
    for (const std::string& what : {params, groups}) {
        std::vector<std::string> first;
        EXPECT_TRUE(eventually([&] {
            first = listed(*lab, 1, what);
            return first == listed(*lab, 2, what) && first == listed(*lab, 3, what);
        })) << what;
    }
    EXPECT_TRUE(has(pdlab::lines_text(listed(*lab, 3, groups)), "grp9"));
    // The machine list the parameters' topology update brings every node.
    EXPECT_TRUE(eventually([&] {
        const std::string t = file(1, cfg + "machine.lst");
        return !t.empty() && t == file(2, cfg + "machine.lst") && t == file(3, cfg + "machine.lst");
    })) << file(1, cfg + "machine.lst")
        << "\n--\n"
        << file(3, cfg + "machine.lst");
}

// dom1 online on all three, node1 lost (its disk kept, as a node taken
// out of the domain leaves it: the default domain names none), a parameters
// change committed on nodes 2 and 3; node1 booted again with that disk,
// offline in no domain.
class OlderNodeLab : public OnlineLab {
  protected:
    void online_without_node1_and_change() {
        online_all();
        if (HasFatalFailure()) return;
        const std::string disk = ::testing::TempDir() + "node1.varqv";
        onlab::copy_tree(lab->path(1, "/var/qv"), disk);
        std::ofstream(disk + "/cfg/default_cluster") << iw[1] << "\n";
        ASSERT_TRUE(lab->kill(1));
        for (int k = 2; k <= 3; ++k) ASSERT_TRUE(onlab::wait_providers(*lab, k, 2)) << report();
        before = config_version(2);
        // Made on node2, which need not be the leader now.
        const auto r =
            in_domain(2, {bin("reschanger"), "-c", "Zyb.TelkParameters::TSLogSize::7000"});
        ASSERT_EQ(0, r.status) << r.out << r.err << report();
        ASSERT_TRUE(eventually([&] {
            return config_version(2) != before && config_version(3) == config_version(2);
        })) << report();
        newer = config_version(2);
        reboot(1, disk);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(eventually([&] { return file(1, onlab::kCurrent) == iw[1] + "\n"; },
                               onlab::kSequencePatience))
            << report();
        ASSERT_TRUE(onlab::wait_opstate(*lab, 1, 2)) << report();
    }
    std::string before, newer;
};

TEST_F(OlderNodeLab, AnOlderNodeFetchesTheNewerConfigurationBeforeItJoins) {
    online_without_node1_and_change();
    if (HasFatalFailure()) return;
    const std::string cfg = "/var/qv/" + id + "/cfg/";
    const auto r = client(1, {"online", "dom1"});
    ASSERT_EQ(0, r.status) << r.out << r.err << report();
    ASSERT_TRUE(onlab::wait_opstate(*lab, 1, 1)) << report();
    for (int k = 1; k <= 3; ++k) EXPECT_TRUE(onlab::wait_providers(*lab, k, 3)) << report();
    EXPECT_EQ(newer, config_version(1));
    EXPECT_EQ(file(2, cfg + "telk.params"), file(1, cfg + "telk.params"));
    // The newer configuration was fetched, nothing removed: nodes 2 and 3
    // still hold dom1 (online all along).
    for (int k = 2; k <= 3; ++k) {
        EXPECT_EQ(1, dom_attr(*lab, k, "OpState"));
        EXPECT_TRUE(has(file(k, deflab::kClusters), id + " dom1\n"));
    }
}

TEST_F(OlderNodeLab, AForcedLocalConfigurationRemovesTheNewerDefinitionElsewhereAndSeedsItAgain) {
    online_without_node1_and_change();
    if (HasFatalFailure()) return;
    // Nodes 2 and 3 offline, holding the newer version.
    offline_on(2);
    if (HasFatalFailure()) return;
    for (int k = 2; k <= 3; ++k) ASSERT_TRUE(onlab::wait_opstate(*lab, k, 2)) << report();
    // The daemons of nodes 2 and 3 as the controller names them (with their
    // process ids): the controller would start one again that ended.
    std::map<int, std::string> daemons;
    for (int k = 2; k <= 3; ++k) daemons[k] = pdlab::status_of(*lab, k, "Zyb.ReroruVO");
    // End criterion 3 (element 0 = 2): the local configuration is forced.
    const auto r = client(1, {"online", "dom1", "u:2", "u:120"});
    EXPECT_EQ(0, r.status) << r.out << r.err << report();
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        EXPECT_TRUE(onlab::wait_opstate(*lab, k, 1)) << report();
        EXPECT_TRUE(onlab::wait_providers(*lab, k, 3)) << report();
    }
    // The removal and the seeding ran in the same daemons: none ended.
    for (int k = 2; k <= 3; ++k)
        EXPECT_EQ(daemons[k], pdlab::status_of(*lab, k, "Zyb.ReroruVO")) << "node" << k;
    // Every node now runs node1's configuration: the definition of nodes 2
    // and 3 was removed and seeded again from node1.
    const std::string cfg = "/var/qv/" + id + "/cfg/";
    for (int k = 2; k <= 3; ++k) {
        EXPECT_EQ(config_version(1), config_version(k));
        EXPECT_EQ(file(1, cfg + "telk.params"), file(k, cfg + "telk.params"));
        EXPECT_FALSE(has(file(k, cfg + "telk.params"), "7000"));
    }
    EXPECT_NE(newer, config_version(1));
}

// dom1 of four nodes online on all; node1 cut off from the others, so that
// node1 alone and nodes 2 to 4 are two sub-domains; the links back.  The
// side that dissolves ends its daemons, which the controller starts again.
class MergeLab : public OnlineLab {
  protected:
    int nodes() const override { return 4; }
};

// The "domain discover" notification of node k's group services naming
// the node at `address` (the address word as the notification carries it:
// the address in network order).
std::string discover(int k, const std::string& address) {
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    return "domain discover " + std::to_string(k) + " 1 1 " + std::to_string(a.s_addr) + " 2";
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST_F(MergeLab, ADiscoveredSubDomainNegotiatesAndExactlyOneSideDissolves) {
    online_all();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(lab->cut(1, 0));
    ASSERT_TRUE(lab->cut(1, 1));
    // Each side's group services take the other side's providers out.
    ASSERT_TRUE(onlab::wait_providers(*lab, 1, 1)) << report();
    for (int k = 2; k <= 4; ++k) ASSERT_TRUE(onlab::wait_providers(*lab, k, 3)) << report();
    ASSERT_TRUE(lab->restore(1, 0));
    ASSERT_TRUE(lab->restore(1, 1));
    const int before = count_of(pdlab::slurp(pdlab::kSyslog), "RERORUVO_MERGE_ST");
    std::map<int, size_t> logged;
    for (int k = 1; k <= 4; ++k)
        logged[k] = hbsim::Control(pdlab::gs_control(*lab, k, id)).lines("log").size();
    const auto mark = marks();
    // Group services tell both sides: node1's discover node4 of the other
    // sub-domain, node4's discover node1.
    for (const auto& [k, other] : {std::pair{1, 4}, std::pair{4, 1}}) {
        hbsim::Control g(pdlab::gs_control(*lab, k, id));
        const std::string answer = g.command(discover(k, qvlab::Lab::address(0, other)));
        ASSERT_TRUE(has(answer, "ok")) << answer;
    }
    // One side records that it dissolves and asks its group services to
    // dissolve; the other side stays online as it was.
    EXPECT_TRUE(eventually([&] {
        return count_of(pdlab::slurp(pdlab::kSyslog), "RERORUVO_MERGE_ST") == before + 1;
    })) << report();
    // The dissolving side's daemons end their group services when the
    // group is dissolved (the journal keeps it once the log is gone).
    const auto dissolved = [&](int k) {
        for (const std::string& r : onlab::journal(*lab, k, mark.at(k)))
            if (head_of(r) == "ended qvhags") return true;
        const auto lines = hbsim::Control(pdlab::gs_control(*lab, k, id)).lines("log");
        for (size_t i = logged[k]; i < lines.size(); ++i)
            if (has(lines[i], "dissolve domain")) return true;
        return false;
    };
    std::set<int> sides;
    EXPECT_TRUE(eventually([&] {
        sides.clear();
        if (dissolved(1)) sides.insert(1);
        for (int k = 2; k <= 4; ++k)
            if (dissolved(k)) sides.insert(2);
        return !sides.empty();
    })) << report();
    EXPECT_EQ(1u, sides.size()) << report();
    EXPECT_EQ(before + 1, count_of(pdlab::slurp(pdlab::kSyslog), "RERORUVO_MERGE_ST"));
    // The side that stays is still online.
    const std::vector<int> staying =
        sides.count(1) != 0 ? std::vector<int>{2, 3, 4} : std::vector<int>{1};
    for (int k : staying) EXPECT_EQ(1, dom_attr(*lab, k, "OpState")) << "node" << k;
    // The dissolved side comes back online in the domain that stayed: one
    // membership of four.
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        EXPECT_TRUE(onlab::wait_opstate(*lab, k, 1)) << report();
        EXPECT_TRUE(onlab::wait_providers(*lab, k, 4)) << report();
    }
    EXPECT_EQ(before + 1, count_of(pdlab::slurp(pdlab::kSyslog), "RERORUVO_MERGE_ST"));
}

}  // namespace
