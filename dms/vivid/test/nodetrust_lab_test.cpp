// A node's accepted request to be managed as the real daemons then take it:
// node 1 (the console's management server) and node 2 (a node) each run
// their hub and hostauthd; the node's software stores the server's key it
// was answered with, and its root reaches the managed-node class over TCP
// with the "unix" mechanism.  Refused requests leave the server's trust as
// it was.
#include <string>
#include <vector>

#include "hba_lab.h"
#include "vivid_lab.h"

namespace {

using vividlab::Nodes;

const std::string kServer = "9117-570*10ABCDE";
const std::string kConsoleFixture = "/var/qv/dyxconsole";
const std::string kThl = "/var/qv/cfg/qv_has.thl";
const std::string kAcl = "/var/qv/cfg/qvrmc.acls";
const std::string kHostauthd = "/usr/sbin/telk/bin/hostauthd";

class NodeTrustLab : public HubSuite {
  protected:
    static void SetUpTestSuite() {
        start_suite({"qvrmc", "qvcas"});
        vividlab::assemble();
        // hostauthd where the product installs it: its exclusive-run lock
        // is keyed on that path.
        fs::create_directories(fs::path(kHostauthd).parent_path());
        fs::copy_file(bin("hostauthd"), kHostauthd, fs::copy_options::overwrite_existing);
    }
};

// The key the console stand-in was given for the server, as 16 hex digits
// ("" until one was pushed).
std::string PushedKey(Nodes& nodes) {
    std::istringstream in(slurp(nodes.lab.path(1, kConsoleFixture + "/setkeyoncec.log")));
    const std::string head = "[" + kServer + "][8] stdin:";
    std::string hex;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(head, 0) == 0) hex = line.substr(head.size());
    return hex.size() == 16 ? hex : "";
}

// Node 2's root asking node 1's hub for the managed nodes, authenticated by
// the "unix" mechanism alone over TCP.
qvtest::RunResult QueryFromNode2(Nodes& nodes) {
    return nodes.lab.run(2, {"env", "QV_SEC_CONFIG=" + vividlab::kSecConfig, "QV_CONTACT=node1",
                             "QV_SEC_IMP_MECHS=unix", "LC_ALL=C.UTF-8", bin("reslister"), "-s",
                             "Zyb.ManagedNode::::Hostname"});
}

// nodeclient on node 2, on a session without authentication.
qvtest::RunResult Manage(Nodes& nodes, std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "QV_SEC_CONFIG=" + vividlab::kSecConfig, "QV_CONTACT=node1",
                               "QV_SEC_IMP_MECHS=none", bin("nodeclient"), "manage"});
    return nodes.lab.run(2, args);
}

TEST_F(NodeTrustLab, AnAcceptedRequestIsTrustedByTheRealDaemons) {
    Nodes nodes;
    ASSERT_TRUE(nodes.lab.ok()) << nodes.lab.error();
    for (int k : {1, 2}) {
        auto r = nodes.lab.run(k, {bin("hba_client"), "config", "300"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        r = nodes.lab.run(k, {bin("pairforge"), "-n", "-m", "rsa1024"});
        ASSERT_EQ(0, r.status) << r.err;
    }
    // Only node 1's own root has the managed nodes until a node is
    // managed; node 3 is trusted with a key that is not node 2's.
    put(nodes.lab, 1, kAcl, "DEFAULT\n * * rw\nZyb.ManagedNode\n root@LOCALHOST * rw\n");
    auto r = nodes.lab.run(1, {bin("pairforge"), "-d"});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string other = r.out.substr(0, r.out.find('\n'));
    r = nodes.lab.run(1, {bin("hostlistedit"), "-a", "-n", "node3", "-m", "rsa1024", "-p", other});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    // The console: one server, every key push taken.
    fs::create_directories(nodes.lab.path(1, kConsoleFixture));
    put(nodes.lab, 1, kConsoleFixture + "/ceclist.txt", kServer + "\n");
    for (const char* f : {"/ptnlist.txt", "/actptnlist.txt"})
        put(nodes.lab, 1, kConsoleFixture + f, "");
    put(nodes.lab, 1, kConsoleFixture + "/setkeyresult", "0\n");

    nodes.startHubs();
    if (HasFatalFailure()) return;
    for (int k : {1, 2})
        ASSERT_GT(hbalab::StartDaemon(nodes.lab, k, {kHostauthd, "-b"},
                                      "/tmp/nodetrust.hostauthd" + std::to_string(k) + ".log"),
                  0);
    // nodekeeperd starts with the first request for one of its classes and
    // pushes the server's key.
    ASSERT_TRUE(qvtest::eventually([&] {
        r = nodes.program(1, "reslister", {"-s", "Zyb.DmsCtrl::::RemoteShell"});
        return r.status == 0;
    })) << r.out
        << r.err << nodes.output(1, "nodekeeperd");
    std::string key;
    ASSERT_TRUE(qvtest::eventually([&] { return !(key = PushedKey(nodes)).empty(); }))
        << slurp(nodes.lab.path(1, kConsoleFixture + "/setkeyoncec.log"))
        << nodes.managerTrace(1, "Zyb.VIVID");

    // Before any request the node's root is refused the class.
    r = QueryFromNode2(nodes);
    EXPECT_NE(0, r.status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("node2")) << r.out;

    // Refused requests: the server's trust and ACL stay byte for byte.
    const std::string thlBefore = slurp(nodes.lab.path(1, kThl));
    const std::string aclBefore = slurp(nodes.lab.path(1, kAcl));
    std::string wrong = key;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const std::vector<Case> refused = {
        {"another key", {wrong, "node2"}},
        {"host name changed after signing", {key, "node2", "node4"}},
        {"a listed host trusted with another key", {key, "node2", "node2", "node3"}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        r = Manage(nodes, c.args);
        EXPECT_EQ(0u, r.out.find("error ")) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("2655-043")) << r.out;
        EXPECT_EQ(thlBefore, slurp(nodes.lab.path(1, kThl)));
        EXPECT_EQ(aclBefore, slurp(nodes.lab.path(1, kAcl)));
        EXPECT_NE(0, QueryFromNode2(nodes).status);
    }

    // The accepted request: a signed answer of 11 elements carrying the
    // server's key, which the node stores as its own software would.
    r = Manage(nodes, {key, "node2"});
    ASSERT_EQ(0, r.status) << r.out << r.err << nodes.managerTrace(1, "Zyb.VIVID");
    ASSERT_EQ(0u, r.out.find("answer 11 verify 0\nkey ")) << r.out;
    std::istringstream answer(r.out.substr(r.out.find("key ")));
    std::string word, method, hex;
    answer >> word >> method >> hex;
    r = nodes.lab.run(2, {bin("hostlistedit"), "-a", "-n", "node1", "-m", method, "-p", hex});
    ASSERT_EQ(0, r.status) << r.out << r.err;

    // Node 1's hostauthd, never restarted, verifies node 2 from the key just
    // stored, and the refreshed ACL admits node 2's root.
    EXPECT_TRUE(qvtest::eventually([&] {
        r = QueryFromNode2(nodes);
        return r.status == 0;
    })) << r.out
        << r.err << slurp(nodes.lab.path(1, kAcl)) << nodes.trace(1)
        << slurp(nodes.lab.path(1, "/var/qv/qvcas.out"));
    EXPECT_NE(std::string::npos, r.out.find("node2")) << r.out;
}

}  // namespace
