// The class actions StartNode and GetDomainState between the lab nodes'
// daemons, and the online sequence's failures: dom1 defined over three
// nodes, offline on each.  StartNode on node1 asks it to come online for a
// requester (node2, whose configuration it fetches when the versions
// differ); the answers as the table of the action gives them; the group
// services of node1 refusing its first connection once (services started
// again, online) or twice (the online fails, the node is offline and its
// default domain the no-domain one).
#include "online_lab.h"

namespace {

using onlab::dom_attr;
using onlab::line_with;
using onlab::long_status;
using pdlab::has;
using qvtest::eventually;

namespace fs = std::filesystem;

class SequencesLab : public onlab::OnlineLab {
  protected:
    // Element i of the first answer's structured data ("" when none).
    static std::string element(const std::string& out, int i) {
        const std::string head = "out 0 " + std::to_string(i) + " ";
        const std::string l = line_with(out, head);
        if (l.rfind(head, 0) != 0) return "";
        const size_t type = l.find(' ', head.size());
        return type == std::string::npos ? "" : l.substr(type + 1);
    }
    // StartNode of `domain` on node k for a requester of `version` that
    // is reached at `addresses`.
    qvtest::RunResult start_node(int k, const std::string& domain, const std::string& version,
                                 const std::vector<std::string>& addresses, int startIndex = 0) {
        std::vector<std::string> a = {"action",
                                      "StartNode",
                                      "s:" + domain,
                                      "h:" + domain,
                                      "U:" + version,
                                      "u:" + std::to_string(startIndex),
                                      "u:" + std::to_string(addresses.size())};
        for (const std::string& x : addresses) a.push_back("s:" + x);
        return client(k, a);
    }
    static std::vector<std::string> addresses_of(int k) {
        return {qvlab::Lab::address(0, k), qvlab::Lab::address(1, k)};
    }
    // No lab node answers there.
    static std::vector<std::string> nowhere() { return {qvlab::Lab::address(0, 9)}; }
    // The group services of dom1 on node k refuse their next n client
    // connections (also after being started again).
    void refuse(int k, int n) {
        fs::create_directories(lab->path(k, "/var/qv/" + id + "/soc/qvhags"));
        qvlab::put(*lab, k, "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket.refuse",
                   std::to_string(n) + "\n");
    }
    bool refusals_left(int k) {
        return fs::exists(lab->path(k, "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket.refuse"));
    }
    std::string syslog() { return pdlab::slurp(pdlab::kSyslog); }
    // The daemon's own trace records on node k (its "_CFD" entries), the
    // last `n` of them, and what failed: for a failure's message.
    std::string cfd_trace(int k, size_t n = 80) {
        std::vector<std::string> keep;
        for (const char* t :
             {"/var/qv/IW/log/mc/Zyb.ReroruVO/trace", "/var/qv/dom1/log/mc/Zyb.ReroruVO/trace"}) {
            const std::string dump = lab->run(k, {pdlab::bin("ringdump"), t}).out;
            std::istringstream in(dump);
            bool inCfd = false;
            for (std::string l; std::getline(in, l);) {
                if (l.size() > 16 && l[0] == ' ' && l[1] != ' ') inCfd = has(l, " _CFD ");
                if (inCfd) keep.push_back(l);
            }
        }
        std::string s = "== group services of node" + std::to_string(k) + "\n";
        try {
            hbsim::Control c(pdlab::gs_control(*lab, k, id));
            for (const std::string& l : c.lines("state")) s += l + "\n";
        } catch (std::exception& e) {
            s += std::string(e.what()) + "\n";
        }
        s += "== _CFD trace of node" + std::to_string(k) + "\n";
        for (size_t i = keep.size() > n ? keep.size() - n : 0; i < keep.size(); ++i)
            s += keep[i] + "\n";
        return s;
    }
};

TEST_F(SequencesLab, StartNodeAndGetDomainStateAnswerAsTheirTableSays) {
    // dom2 of node1 alone, offline there too.
    auto r =
        client(1, {"define", "Name=s:dom2", "TSPort=u:12357", "GSPort=u:12358", "-n", "node1"});
    ASSERT_EQ(0, r.status) << r.out << r.err << report();

    // Input that is not a StartNode's.
    const std::vector<std::vector<std::string>> refused = {
        {"action", "StartNode", "s:dom1", "h:dom1", "U:1", "u:0"},
        {"action", "StartNode", "s:dom1", "h:dom1", "u:1", "u:0", "u:0"},
        {"action", "StartNode", "s:dom1", "h:dom1", "U:1", "u:0", "u:2", "s:10.0.0.1"},
        {"action", "StartNode", "s:dom1", "h:dom1", "U:1", "u:0", "u:1", "s:node2"},
        {"action", "StartNode", "s:dom1", "h:dom1", "U:1", "u:1", "u:1", "s:10.0.0.1"},
        {"action", "StartNode", "s:dom1", "h:dom1", "U:1", "u:0", "u:12", "s:1.1.1.1", "s:1.1.1.2",
         "s:1.1.1.3", "s:1.1.1.4", "s:1.1.1.5", "s:1.1.1.6", "s:1.1.1.7", "s:1.1.1.8", "s:1.1.1.9",
         "s:1.1.1.10", "s:1.1.1.11", "s:1.1.1.12"},
    };
    for (const auto& args : refused) {
        r = client(1, args);
        EXPECT_TRUE(has(r.out, "2632-010")) << args.size() << " elements\n" << r.out << r.err;
    }
    // A domain not defined here.
    r = client(1, {"action", "StartNode", "s:dom9", "h:", "U:1", "u:0", "u:0"});
    EXPECT_EQ("4", element(r.out, 0)) << r.out << r.err;
    // No current domain: two elements.
    r = client(1, {"action", "GetDomainState"});
    EXPECT_EQ("0", element(r.out, 0)) << r.out;
    EXPECT_EQ("2", element(r.out, 1)) << r.out;
    EXPECT_EQ("", element(r.out, 2)) << r.out;

    // Another version at a requester that cannot be reached: 2632-027, and
    // the state-change thread is not kept (the same request fails the same
    // way, never "busy").
    for (int i = 0; i < 2; ++i) {
        r = start_node(1, "dom1", "0xfffffffffffffff0", nowhere());
        EXPECT_TRUE(has(r.out, "2632-027")) << r.out << r.err << report();
        EXPECT_TRUE(has(r.out, "dom1")) << r.out;
    }
    EXPECT_EQ(2, dom_attr(*lab, 1, "OpState"));

    // Another version at node2: fetched from it, then started; a second
    // request while the sequence runs finds the thread busy.
    r = start_node(1, "dom1", "0xfffffffffffffff0", addresses_of(2), 1);
    EXPECT_EQ("0", element(r.out, 0)) << r.out << r.err << report();
    r = start_node(1, "dom1", "0xfffffffffffffff0", addresses_of(2));
    EXPECT_EQ("1", element(r.out, 0)) << r.out << r.err;
    ASSERT_TRUE(onlab::wait_opstate(*lab, 1, 1)) << report() << cfd_trace(1);
    EXPECT_TRUE(has(long_status(*lab, 1, "Zyb.ReroruVO"), "Online in dom1"));

    // Online here in dom1: 3; dom2 while dom1 is online: 2.
    r = start_node(1, "dom1", "1", nowhere());
    EXPECT_EQ("3", element(r.out, 0)) << r.out << r.err;
    r = start_node(1, "dom2", "1", nowhere());
    EXPECT_EQ("2", element(r.out, 0)) << r.out << r.err;

    // The online node's state: nine elements.
    r = client(1, {"action", "GetDomainState"});
    EXPECT_EQ("0", element(r.out, 0)) << r.out;
    EXPECT_EQ("1", element(r.out, 1)) << r.out;
    EXPECT_EQ(id, element(r.out, 2)) << r.out;
    const std::string version = element(r.out, 3);
    const std::string shown = line_with(long_status(*lab, 1, "Zyb.ReroruVO"), "ConfigVersion:");
    EXPECT_TRUE(has(shown, version)) << shown << " " << r.out;
    EXPECT_EQ("1", element(r.out, 5)) << "online nodes\n" << r.out;
    EXPECT_EQ("1", element(r.out, 7)) << "lowest online node\n" << r.out;
    char nodeId[24];
    std::snprintf(nodeId, sizeof nodeId, "0x%llx", 0x1001ull);
    EXPECT_EQ(nodeId, element(r.out, 8)) << r.out;

    // node2 asked with its own version by a requester it cannot reach:
    // started without fetching anything.
    r = start_node(2, "dom1", version, nowhere());
    EXPECT_EQ("0", element(r.out, 0)) << r.out << r.err << report();
    EXPECT_TRUE(onlab::wait_opstate(*lab, 2, 1)) << report() << cfd_trace(2);
    EXPECT_TRUE(has(long_status(*lab, 2, "Zyb.ReroruVO"), "ConfigVersion: " + version))
        << long_status(*lab, 2, "Zyb.ReroruVO");
}

TEST_F(SequencesLab, AFirstRefusedGroupServicesConnectionIsMadeAgainOnRestartedServices) {
    refuse(1, 1);
    const auto r = start_node(1, "dom1", "0xfffffffffffffff0", addresses_of(2));
    ASSERT_EQ("0", element(r.out, 0)) << r.out << r.err << report();
    ASSERT_TRUE(onlab::wait_opstate(*lab, 1, 1)) << report() << cfd_trace(1);
    EXPECT_FALSE(refusals_left(1));
    EXPECT_EQ(id + "\n", pdlab::node_file(*lab, 1, onlab::kCurrent));
    EXPECT_EQ(id + "\n", pdlab::node_file(*lab, 1, onlab::kDefault));
    // The topology and group services were started twice.
    int hats = 0;
    for (const std::string& rec : onlab::journal(*lab, 1))
        if (onlab::head_of(rec).rfind("start qvhats", 0) == 0) ++hats;
    EXPECT_EQ(2, hats) << onlab::heads_text(onlab::journal(*lab, 1));
    EXPECT_FALSE(has(syslog(), "being brought online"));
}

TEST_F(SequencesLab, TwoRefusedGroupServicesConnectionsTakeTheNodeOfflineInNoDomain) {
    refuse(1, 2);
    const auto r = start_node(1, "dom1", "0xfffffffffffffff0", addresses_of(2));
    ASSERT_EQ("0", element(r.out, 0)) << r.out << r.err << report();
    // The failure, then the offline sequence back to the no-domain state.
    ASSERT_TRUE(
        eventually([&] { return has(syslog(), "being brought online"); }, onlab::kSequencePatience))
        << report();
    ASSERT_TRUE(
        eventually([&] { return has(syslog(), "The node is offline."); }, onlab::kSequencePatience))
        << report();
    EXPECT_FALSE(refusals_left(1));
    EXPECT_TRUE(eventually([&] { return pdlab::is_active(*lab, 1, "qvrmc"); })) << report();
    EXPECT_TRUE(onlab::wait_opstate(*lab, 1, 2)) << report();
    EXPECT_EQ(iw[1] + "\n", pdlab::node_file(*lab, 1, onlab::kCurrent));
    EXPECT_EQ(iw[1] + "\n", pdlab::node_file(*lab, 1, onlab::kDefault));
    EXPECT_FALSE(fs::exists(lab->path(1, onlab::kMarker)));
    EXPECT_TRUE(pdlab::is_stopped(*lab, 1, "qvhags"));
    EXPECT_TRUE(pdlab::is_stopped(*lab, 1, "qvhats"));
    EXPECT_TRUE(has(long_status(*lab, 1, "Zyb.ReroruVO"), "Offline")) << report();
    // The daemon went on: the online failure is no restart.
    EXPECT_TRUE(pdlab::is_active(*lab, 1, "Zyb.ReroruVO"));
}

}  // namespace
