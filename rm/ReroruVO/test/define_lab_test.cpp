// Domain creation on lab nodes: pdclient on node1 defines dom1 of three
// nodes, which every node then holds offline with its tree, files, keys
// and resource; a table of refused defines after each of which no node
// holds any trace of the domain; a node whose links are cut; undefine.
#include "define_lab.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using deflab::has;
using deflab::NodeState;
using deflab::pdclient;
using deflab::slurp;
using pdlab::bin;

// The lines of `text` that begin with `head`.
std::vector<std::string> lines_with(const std::string& text, const std::string& head) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(head, 0) == 0) out.push_back(l);
    return out;
}

class DefineLab : public pdlab::PeerDomLab {
  protected:
    int nodes() const override { return 3; }
    // Nodes whose key the other nodes do not hold.
    virtual std::set<int> unprepared() const { return {}; }

    static void SetUpTestSuite() {
        pdlab::PeerDomLab::SetUpTestSuite();
        deflab::install_define_lab();
    }
    void SetUp() override {
        pdlab::PeerDomLab::SetUp();
        if (HasFatalFailure()) return;
        // Each node's keys and server, then its hub and peerdomd, the nodes
        // at once: only the trust records need every node's key.
        pdlab::on_each_node(nodes(), [&](int k) { pdlab::serve_hostpublic(*lab, k); });
        if (HasFatalFailure()) return;
        std::string why;
        ASSERT_TRUE(deflab::prepare_trust(*lab, nodes(), unprepared(), &why)) << why;
        deflab::map_addresses(*lab, nodes());
        pdlab::on_each_node(nodes(), [&](int k) {
            pdlab::start_hub(*lab, k, "-d sec=2");
            if (!HasFatalFailure()) pdlab::start_peerdomd(*lab, k);
        });
        if (HasFatalFailure()) return;
        for (int k = 1; k <= nodes(); ++k) before[k] = deflab::state_of(*lab, k);
    }

    // No node holds anything of a domain that `before` did not.
    void expect_untouched(const std::string& what) {
        for (int k = 1; k <= nodes(); ++k) {
            const NodeState now = deflab::state_of(*lab, k);
            EXPECT_TRUE(now == before[k]) << what << ": node" << k << " now\n"
                                          << deflab::describe(now) << "\nbefore\n"
                                          << deflab::describe(before[k]);
        }
    }

    std::string peerdomd_out(int k) { return slurp(lab->path(k, "/var/qv/peerdomd.out")); }

    std::map<int, NodeState> before;
};

std::vector<std::string> define_args(const std::string& name, const std::vector<int>& nodes) {
    std::vector<std::string> a = {"define", "Name=s:" + name};
    for (int k : nodes) a.insert(a.end(), {"-n", "node" + std::to_string(k)});
    return a;
}

TEST_F(DefineLab, ADomainOfThreeNodesIsDefinedOfflineOnEveryNode) {
    const auto r = pdclient(*lab, 1, define_args("dom1", {1, 2, 3}));
    ASSERT_EQ(0, r.status) << r.out << r.err << peerdomd_out(1);
    ASSERT_TRUE(has(r.out, "handle ")) << r.out;
    const std::string id = deflab::domain_id(*lab, 1, "dom1");
    ASSERT_EQ(22u, id.size()) << slurp(lab->path(1, deflab::kClusters));
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        // The clusters line, the 19 directories and the link.
        EXPECT_TRUE(has(slurp(lab->path(k, deflab::kClusters)), id + " dom1\n"));
        for (const std::string& d : pdlab::kTreeDirs)
            EXPECT_TRUE(pdlab::fs::is_directory(lab->path(k, "/var/qv/" + id + d))) << d;
        EXPECT_EQ("/var/qv/" + id, pdlab::fs::read_symlink(lab->path(k, "/var/qv/dom1")).string());
        // nodedef.cfg names the node by its own number.
        const std::string kk = std::to_string(k);
        EXPECT_EQ(kk + " -------- -------- " + id + " dom1 " + kk + "\n",
                  slurp(lab->path(k, "/var/qv/" + id + "/cfg/nodedef.cfg")));
        // Every node's key under its name and both addresses.
        const std::string thl = slurp(lab->path(k, deflab::kThl));
        for (int j = 1; j <= 3; ++j)
            for (const std::string& name : deflab::names_of(j)) EXPECT_TRUE(has(thl, name)) << name;
        // One block per node in the security node file, all of dom1.
        const std::string nodeinfo = slurp(lab->path(k, deflab::kSecNode));
        EXPECT_EQ(3u, lines_with(nodeinfo, "NODE:").size()) << nodeinfo;
        EXPECT_EQ(3u, lines_with(nodeinfo, "    CLUSTER: dom1").size()) << nodeinfo;
        for (int j = 1; j <= 3; ++j)
            EXPECT_TRUE(has(nodeinfo, qvlab::Lab::address(0, j))) << nodeinfo;
        // The daemons' ACL stanzas.
        const std::string acls = slurp(lab->path(k, deflab::kAcls));
        EXPECT_TRUE(has(acls, "Zyb.PeerDomain\n")) << acls;
        EXPECT_TRUE(has(acls, "none:any_root")) << acls;
        // The resource, offline.
        const auto a = pdclient(*lab, k, {"attrs", "dom1", "OpState", "Name"});
        EXPECT_EQ(0, a.status) << a.out << a.err;
        EXPECT_TRUE(has(a.out, "OpState=2")) << a.out;
        EXPECT_TRUE(has(a.out, "Name=dom1")) << a.out;
    }
    // The keys were read without authentication, which the other nodes'
    // hubs admit for "Zyb.HostPublic" only.
    for (int k = 2; k <= 3; ++k) {
        const std::string trace = lab->run(k, {bin("ringdump"), "/var/qv/IW/log/mc/trace"}).out;
        EXPECT_TRUE(has(trace, "UNAUTHENT")) << "node" << k;
    }
    // The keys newly trusted went to the system log.
    EXPECT_TRUE(has(slurp(pdlab::kSyslog), "host key of node node2 trusted"));
}

// The lines of `text`, sorted.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> out = lines_with(text, "");
    std::sort(out.begin(), out.end());
    return out;
}

// node1 defines a domain and stays outside it: the peer-node and interface
// resources its clients see are still only those of the node in no domain,
// none of the new domain's nodes.
TEST_F(DefineLab, TheDefiningNodeListsNoneOfTheNewDomainsResources) {
    const std::map<std::string, std::string> columns = {
        {"Zyb.PeerNode", "Name::NodeIDs::NodeList"},
        {"Zyb.NetworkInterface", "Name::NodeIDs::IPAddress"}};
    auto list = [&](const std::string& cls) {
        return lab->run(1, {bin("reslister"), "-s", cls + "::::" + columns.at(cls)});
    };
    const std::vector<std::string> classes = {"Zyb.PeerNode", "Zyb.NetworkInterface"};
    std::map<std::string, qvtest::RunResult> was;
    for (const std::string& c : classes) was[c] = list(c);
    ASSERT_EQ(0, pdclient(*lab, 1, define_args("dom1", {1, 2, 3})).status) << peerdomd_out(1);
    for (const std::string& c : classes) {
        SCOPED_TRACE(c);
        const auto now = list(c);
        EXPECT_EQ(was[c].status, now.status) << now.out << now.err;
        EXPECT_EQ(sorted_lines(was[c].out), sorted_lines(now.out)) << "before\n"
                                                                   << was[c].out << "now\n"
                                                                   << now.out;
        for (int k = 2; k <= 3; ++k) {
            EXPECT_FALSE(has(now.out, "node" + std::to_string(k))) << now.out;
            EXPECT_FALSE(has(now.out, qvlab::Lab::address(0, k))) << now.out;
        }
    }
}

struct Refusal {
    const char* what;
    std::vector<std::string> args;    // after "define"
    std::vector<std::string> expect;  // texts the answer holds, in order
};

TEST_F(DefineLab, RefusedDefinesLeaveNothingOnAnyNode) {
    // node2 knows a port under another service.
    { std::ofstream(lab->path(2, "/etc/services"), std::ios::app) << "blocker\t12400/udp\n"; }
    const std::string n1 = "node1", n2 = "node2", n3 = "node3";
    const std::string a2 = qvlab::Lab::address(0, 2);
    // 2048 names without numbers: the last one, this node, would be
    // numbered 2048, past the last node number (the others, names no host
    // can have, would be left out under force).
    std::vector<std::string> too_many = {"Name=s:dom1"};
    for (int i = 1; i < 2048; ++i)
        too_many.insert(too_many.end(), {"-n", "x;" + std::to_string(i)});
    too_many.insert(too_many.end(), {"-n", n1, "-f", "1"});
    const std::vector<Refusal> cases = {
        {"no-domain name", {"Name=s:IW", "-n", n1}, {"2632-007"}},
        {"4055 characters", {"Name=s:" + std::string(4055, 'd'), "-n", n1}, {"2632-008"}},
        {"TSPort 1023", {"Name=s:dom1", "TSPort=u:1023", "-n", n1}, {"2632-014", "TSPort"}},
        {"TSPort 65001", {"Name=s:dom1", "TSPort=u:65001", "-n", n1}, {"2632-014", "TSPort"}},
        {"TSPort = GSPort",
         {"Name=s:dom1", "TSPort=u:12400", "GSPort=u:12400", "-n", n1},
         {"2632-011", "12400"}},
        {"handle given", {"Name=s:dom1", "ResourceHandle=h:", "-n", n1}, {"2632-001"}},
        {"no name", {"TSPort=u:12347", "-n", n1}, {"2632-005", "Name"}},
        {"empty node list", {"Name=s:dom1"}, {"2632-041"}},
        {"numbers {5, 5}", {"Name=s:dom1", "-n", n1, "-n", n2, "-N", "5,5"}, {"2632-066"}},
        {"numbers {1}", {"Name=s:dom1", "-n", n1, "-n", n2, "-N", "1"}, {"2632-065"}},
        {"2048 names without numbers", too_many, {"2632-073"}},
        {"force 2", {"Name=s:dom1", "-n", n1, "-f", "2"}, {"2632-064"}},
        {"one host twice", {"Name=s:dom1", "-n", n1, "-n", n2, "-n", a2}, {"2632-044", "2632-067"}},
        {"a shell command", {"Name=s:x;reboot", "-n", n1}, {"2632-007"}},
        {"a substitution", {"Name=s:$(id)", "-n", n1}, {"2632-007"}},
        {"dot dot", {"Name=s:..", "-n", n1}, {"2632-007"}},
        {"a blank", {"Name=s:a b", "-n", n1}, {"2632-007"}},
        {"node named by a command",
         {"Name=s:dom1", "-n", n1, "-n", "x;reboot"},
         {"2632-044", "2632-043"}},
        {"port in use on node2",
         {"Name=s:dom1", "TSPort=u:12400", "-n", n1, "-n", n2, "-n", n3},
         {"2632-044", "node2: 2632-011", "12400"}},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"define"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = pdclient(*lab, 1, args);
        EXPECT_EQ(1, r.status) << r.out << r.err;
        size_t at = 0;
        for (const std::string& e : c.expect) {
            const size_t p = r.out.find(e, at);
            EXPECT_NE(std::string::npos, p) << e << " in " << r.out;
            if (p != std::string::npos) at = p;
        }
        EXPECT_FALSE(has(r.out, "handle ")) << r.out;
        expect_untouched(c.what);
        for (int k = 1; k <= nodes(); ++k)
            EXPECT_NE(0, pdclient(*lab, k, {"attrs", "dom1", "Name"}).status) << "node" << k;
    }
    // An existing name: 2632-006, and the domain it names stays as it was.
    ASSERT_EQ(0, pdclient(*lab, 1, define_args("dom1", {1})).status);
    for (int k = 1; k <= 3; ++k) before[k] = deflab::state_of(*lab, k);
    const auto again = pdclient(*lab, 1, define_args("dom1", {1, 2}));
    EXPECT_TRUE(has(again.out, "2632-006")) << again.out;
    expect_untouched("an existing name");
}

TEST_F(DefineLab, ADefineNotNamingTheLocalNodeLeavesNothingHere) {
    const auto r = pdclient(*lab, 1, define_args("dom2", {2, 3}));
    ASSERT_EQ(0, r.status) << r.out << r.err << peerdomd_out(1);
    const NodeState now = deflab::state_of(*lab, 1);
    EXPECT_EQ(before[1].entries, now.entries) << deflab::describe(now);
    EXPECT_EQ(before[1].clusters, now.clusters);
    EXPECT_NE(0, pdclient(*lab, 1, {"attrs", "dom2", "Name"}).status);
    for (int k = 2; k <= 3; ++k) {
        EXPECT_TRUE(has(slurp(lab->path(k, deflab::kClusters)), " dom2\n")) << k;
        EXPECT_TRUE(has(pdclient(*lab, k, {"attrs", "dom2", "OpState"}).out, "OpState=2")) << k;
    }
}

TEST_F(DefineLab, WithForceTheSameHostTwiceKeepsTheLowerNumber) {
    const std::string a2 = qvlab::Lab::address(0, 2);
    const auto r = pdclient(
        *lab, 1, {"define", "Name=s:dom3", "-n", "node1", "-n", "node2", "-n", a2, "-f", "1"});
    const size_t warning = r.out.find("2632-059");
    ASSERT_NE(std::string::npos, warning) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(a2 + ": 2632-067", warning)) << r.out;
    EXPECT_TRUE(has(r.out, "duplicate of node node2")) << r.out;
    // The warning comes with the new domain's handle.
    const size_t handle = r.out.find("\nhandle ", warning);
    ASSERT_NE(std::string::npos, handle) << r.out;
    const size_t id = handle + std::strlen("\nhandle ");
    const std::string made = r.out.substr(id, r.out.find('\n', id) - id);
    EXPECT_TRUE(has(pdclient(*lab, 1, {"attrs", "dom3", "ResourceHandle"}).out,
                    "ResourceHandle=" + made + "\n"))
        << made;
    for (int k = 1; k <= 2; ++k)
        EXPECT_TRUE(has(pdclient(*lab, k, {"attrs", "dom3", "OpState"}).out, "OpState=2")) << k;
    const std::string nodeinfo = slurp(lab->path(1, deflab::kSecNode));
    EXPECT_EQ(2u, lines_with(nodeinfo, "NODE:").size()) << nodeinfo;
}

// The actions a creating node asks of the others, sent by hand: inputs of
// the wrong shape answer 2632-010; InitConfig of a domain id this node knows
// under another name is refused and leaves that domain as it was.
TEST_F(DefineLab, TheRemoteActionsRefuseWhatTheyCannotTake) {
    ASSERT_EQ(0, pdclient(*lab, 1, define_args("dom1", {1})).status) << peerdomd_out(1);
    const std::string id = deflab::domain_id(*lab, 1, "dom1");
    const NodeState defined = deflab::state_of(*lab, 1);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    std::vector<Case> cases = {
        {"Harvest of five elements",
         {"Harvest", "u:1", "s:dom9", "h:", "u:12347", "u:12348"},
         "2632-010"},
        {"Harvest asking for more",
         {"Harvest", "u:6", "s:dom9", "h:", "u:12347", "u:12348", "u:657"},
         "2632-010"},
        {"InitConfig of eight elements",
         {"InitConfig", "s:dom9", "h:dom1", "u:2", "s:2.3.1.0", "u:0", "u:12347", "u:12348",
          "u:657"},
         "2632-010"},
        {"InitConfig with a text for the data",
         {"InitConfig", "s:dom9", "h:dom1", "u:2", "s:2.3.1.0", "u:0", "u:12347", "u:12348",
          "u:657", "s:00"},
         "2632-010"},
        {"InitConfig with a version of three parts",
         {"InitConfig", "s:dom9", "h:dom1", "u:2", "s:2.3.1", "u:0", "u:12347", "u:12348", "u:657",
          "b:00"},
         "2632-010"},
        {"InitConfig of dom1's id under another name",
         {"InitConfig", "s:dom9", "h:dom1", "u:2", "s:2.3.1.0", "u:0", "u:12347", "u:12348",
          "u:657", "b:00"},
         "2632-006"},
        {"RemoveConfig of one element", {"RemoveConfig", "s:dom1"}, "2632-010"},
        {"RemoveConfig of an unknown domain", {"RemoveConfig", "s:dom9", "h:"}, "2632-023"},
        {"RemoveConfig of dom1's handle under another name",
         {"RemoveConfig", "s:dom9", "h:dom1"},
         "2632-023"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"action"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = pdclient(*lab, 1, args);
        EXPECT_TRUE(has(r.out, c.message)) << r.out << r.err;
        const NodeState now = deflab::state_of(*lab, 1);
        EXPECT_TRUE(now == defined) << deflab::describe(now);
        EXPECT_TRUE(pdlab::fs::is_directory(lab->path(1, "/var/qv/" + id + "/cfg")));
    }
}

// Harvest of a node outside a domain answers its node record and one record
// per interface row the interface harvest keeps (aliases left out, IPv6
// addresses but link-local ones in), loopbacks (every name beginning with
// "lo") left out; RequestedInfo 0 asks for no switch-adapter fields.  The
// rows are the node's own: a second harvest answers the same records, the
// same handles.
TEST_F(DefineLab, HarvestLeavesLoopbacksOut) {
    // node1 has lo, an lo0 with an address of its own (one end of a veth
    // pair, whose other end has no address), and eth0 with an alias and an
    // IPv6 address (eth1 loses its address, so eth0 is the one interface to
    // answer).
    const std::vector<std::vector<std::string>> setup = {
        {"/usr/sbin/ip", "link", "add", "lo0", "type", "veth", "peer", "name", "lo0peer"},
        {"/usr/sbin/ip", "addr", "add", "127.0.0.9/8", "dev", "lo0"},
        {"/usr/sbin/ip", "link", "set", "lo0", "up"},
        {"/usr/sbin/ip", "addr", "flush", "dev", "eth1"},
        {"/usr/sbin/ip", "addr", "add", "10.99.0.9/24", "dev", "eth0", "label", "eth0:1"},
        {"/usr/sbin/ip", "-6", "addr", "add", "fd00:99::9/64", "dev", "eth0", "nodad"},
    };
    for (const auto& argv : setup) {
        const auto r = lab->run(1, argv);
        ASSERT_EQ(0, r.status) << argv[1] << " " << argv[2] << ": " << r.out << r.err;
    }
    struct Harvest {
        std::string out;
        std::map<unsigned, unsigned> elements;  // per structured data
        std::vector<std::string> names;         // of the interface records
        std::vector<std::string> interfaces;    // their elements' lines
    };
    const auto harvest = [&](Harvest* h) {
        const auto r = pdclient(
            *lab, 1, {"action", "Harvest", "u:0", "s:dom9", "h:", "u:12347", "u:12348", "u:657"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        h->out = r.out;
        // Each structured data comes as an answer of its own, after its
        // node's name.
        std::istringstream in(r.out);
        unsigned n = 0;
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("node ", 0) == 0) {
                ++n;
                continue;
            }
            unsigned k = 0, i = 0;
            int type = 0;
            char value[256] = "";
            if (std::sscanf(l.c_str(), "out %u %u %d %255s", &k, &i, &type, value) < 3) continue;
            h->elements[n - 1] = std::max(h->elements[n - 1], i + 1);
            if (n > 1) h->interfaces.push_back(std::to_string(n) + " " + l);
            if (n > 1 && i == 1) h->names.emplace_back(value);
        }
    };
    Harvest first, second;
    harvest(&first);
    if (HasFatalFailure()) return;
    ASSERT_EQ(3u, first.elements.size()) << first.out;
    EXPECT_EQ(5u, first.elements[0]) << first.out;
    EXPECT_EQ(10u, first.elements[1]) << first.out;
    EXPECT_EQ(10u, first.elements[2]) << first.out;
    EXPECT_EQ((std::vector<std::string>{"eth0", "eth0"}), first.names) << first.out;
    EXPECT_TRUE(has(first.out, qvlab::Lab::address(0, 1))) << first.out;
    EXPECT_TRUE(has(first.out, "fd00:99::9")) << first.out;
    EXPECT_FALSE(has(first.out, "10.99.0.9")) << first.out;
    harvest(&second);
    if (HasFatalFailure()) return;
    EXPECT_EQ(first.interfaces, second.interfaces) << first.out << second.out;
}

TEST_F(DefineLab, UndefineRemovesAnOfflineDomainOnlyWithForce) {
    ASSERT_EQ(0, pdclient(*lab, 1, define_args("dom1", {1, 2, 3})).status) << peerdomd_out(1);
    const std::string id = deflab::domain_id(*lab, 1, "dom1");
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        const auto refused = pdclient(*lab, k, {"undefine", "dom1"});
        EXPECT_EQ(1, refused.status);
        EXPECT_TRUE(has(refused.out, "2632-033")) << refused.out;
        EXPECT_TRUE(has(refused.out, "dom1")) << refused.out;
        const auto forced = pdclient(*lab, k, {"undefine", "dom1", "-f"});
        EXPECT_EQ(0, forced.status) << forced.out << forced.err;
        EXPECT_FALSE(has(slurp(lab->path(k, deflab::kClusters)), id)) << k;
        EXPECT_FALSE(pdlab::fs::exists(lab->path(k, "/var/qv/" + id)));
        EXPECT_FALSE(pdlab::fs::is_symlink(lab->path(k, "/var/qv/dom1")));
        EXPECT_NE(0, pdclient(*lab, k, {"attrs", "dom1", "OpState"}).status);
    }
}

// Node3's key is held by no other node, and node3 cannot take a domain
// named dom1 (a directory stands where its link goes): the define fails
// while placing the configuration, after node2 was seeded with it.
class UntrustedLab : public DefineLab {
  protected:
    std::set<int> unprepared() const override { return {3}; }
};

TEST_F(UntrustedLab, AFailedDefineTakesBackWhatItsSeedingTrusted) {
    ASSERT_TRUE(pdlab::fs::create_directory(lab->path(3, "/var/qv/dom1")));
    std::map<int, std::vector<std::string>> trusted;
    for (int k = 1; k <= 2; ++k) {
        trusted[k] = deflab::active_thl_names(slurp(lab->path(k, deflab::kThl)));
        for (const std::string& n : deflab::names_of(3))
            ASSERT_EQ(trusted[k].end(), std::find(trusted[k].begin(), trusted[k].end(), n));
    }
    const auto r = pdclient(*lab, 1, define_args("dom1", {1, 2, 3}));
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "2632-045")) << r.out;
    // No node trusts node3 now as none did before: neither the defining
    // node, whose key query trusted it, nor node2, whose seeding did.
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE("node" + std::to_string(k));
        EXPECT_EQ(trusted[k], deflab::active_thl_names(slurp(lab->path(k, deflab::kThl))));
        EXPECT_EQ("", deflab::domain_id(*lab, k, "dom1"));
    }
}

// A fourth node whose links are cut and whose key no other node holds.
class UnreachableLab : public DefineLab {
  protected:
    int nodes() const override { return 4; }
    std::set<int> unprepared() const override { return {4}; }
    void SetUp() override {
        DefineLab::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(lab->cut(4, 0));
        ASSERT_TRUE(lab->cut(4, 1));
    }
};

TEST_F(UnreachableLab, WithoutForceNothingIsMadeWithForceTheOthersAre) {
    const auto refused = pdclient(*lab, 1, define_args("dom2", {1, 2, 3, 4}));
    EXPECT_EQ(1, refused.status) << refused.out << refused.err;
    const size_t lead = refused.out.find("2632-044");
    EXPECT_NE(std::string::npos, lead) << refused.out;
    EXPECT_NE(std::string::npos, refused.out.find("node4: 2632-040", lead)) << refused.out;
    for (int k = 1; k <= 4; ++k) {
        const NodeState now = deflab::state_of(*lab, k);
        EXPECT_TRUE(now == before[k]) << "node" << k << "\n" << deflab::describe(now);
    }

    const auto made = pdclient(*lab, 1,
                               {"define", "Name=s:dom2", "-n", "node1", "-n", "node2", "-n",
                                "node3", "-n", "node4", "-f", "1"});
    // The answer is the new domain's handle with the warning (pdclient
    // prints the warning).
    const size_t warning = made.out.find("2632-059");
    EXPECT_NE(std::string::npos, warning) << made.out;
    EXPECT_NE(std::string::npos, made.out.find("node4: 2632-040", warning)) << made.out;
    const std::string nodeinfo = slurp(lab->path(1, deflab::kSecNode));
    EXPECT_EQ(3u, lines_with(nodeinfo, "NODE:").size()) << nodeinfo;
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(has(pdclient(*lab, k, {"attrs", "dom2", "OpState"}).out, "OpState=2")) << k;
    EXPECT_FALSE(has(slurp(lab->path(4, deflab::kClusters)), " dom2\n"));
}

}  // namespace
