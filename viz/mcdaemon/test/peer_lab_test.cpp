// Two nodes of the lab: the hub as management control point on node 1 (its
// own controller, database and node tables written by nodetabs), vizpeer as
// a managed node on node 2.  Reliable messaging brings them up to each
// other; a two-fragment response from the big-endian peer reaches the hub
// whole and converted, a command the hub cannot use comes back as one
// 64-byte reject, a command of the peer's client runs at the hub's manager
// (rmstub) and is answered byte for byte, and the peer's end is a node down
// that the hub recovers.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "mcd_ereg.h"
#include "nodeutil/cu_ext.h"
#include "peer_lab_support.h"
#include "peer_support.h"
#include "resclient/mc_api.h"

namespace {

using peerlab::kHubId;
using peerlab::kHubToken;
constexpr const char* kPeerId = "0x0000000000002002";

class PeerLab : public HubSuite {
  protected:
    static void SetUpTestSuite() { start_suite({"qvrmc"}); }
};

// The hub's answer to a refresh of Test.B's configuration that its manager
// took, for the peer's message `number` (index 3), behind its prefix.
std::vector<uint8_t> refresh_answer(uint32_t number) {
    using peertest::put16;
    using peertest::put32;
    std::vector<uint8_t> r(112, 0);
    const uint32_t words[] = {112, 0x1C, 0,           1,           0xFFFFFFFFu, 0xFFFFFFFFu, 0,
                              0,   0,    0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0,           88};
    for (size_t i = 0; i < std::size(words); ++i) put32(r, 4 * i, words[i]);
    qv_resource_handle_t h;
    cu_gen_resource_handle_ext_1(&h, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffff, 13, 0);
    std::memcpy(&r[56], &h, sizeof h);
    put32(r, 76, 80);
    std::memcpy(&r[80], "Test.B", 7);
    put32(r, 88, 3);
    put32(r, 92, number);
    put16(r, 100, 1);  // the command's last answer
    std::vector<uint8_t> d(8, 0);
    put32(d, 0, 112);
    d.insert(d.end(), r.begin(), r.end());
    return d;
}

// vizpeer as the managed node on node 2, its commands through a FIFO in
// the node's /tmp, its output in `log`.
class VizPeer {
  public:
    VizPeer(qvlab::Lab& lab, std::string log) : log_(std::move(log)) {
        const std::string fifo = lab.path(2, "/tmp/peer.in");
        EXPECT_EQ(0, mkfifo(fifo.c_str(), 0600));
        fd_ = open(fifo.c_str(), O_RDWR);
        EXPECT_GE(fd_, 0);
        unlink(log_.c_str());
        lab.spawn(2, {"sh", "-c", "exec " + bin("vizpeer") + " -D " + kPeerId + " < /tmp/peer.in"},
                  log_);
    }
    ~VizPeer() { quit(); }
    VizPeer(const VizPeer&) = delete;
    VizPeer& operator=(const VizPeer&) = delete;
    void say(const std::string& c) {
        const std::string l = c + "\n";
        ASSERT_EQ(static_cast<ssize_t>(l.size()), write(fd_, l.data(), l.size()));
    }
    std::string out() const { return slurp(log_); }
    bool seen(const std::string& text) const {
        return qvtest::eventually([&] { return out().find(text) != std::string::npos; },
                                  std::chrono::seconds(120));
    }
    void quit() {
        if (fd_ < 0) return;
        say("quit");
        close(fd_);
        fd_ = -1;
    }

  private:
    std::string log_;
    int fd_ = -1;
};

TEST_F(PeerLab, APeerOfTheOtherByteOrderIsHeardAndAnswered) {
    peerlab::write_mn_table(2);
    qvlab::Lab lab(2);
    ASSERT_TRUE(lab.ok()) << lab.error();
    // Heartbeats every 2 s, a node down after 3 missed: the peer's end is
    // seen in seconds, not minutes.
    peerlab::put(lab, 1, "/var/qv/cfg/mc.tunehb", "FREQUENCY=2\nSENSITIVITY=3\n");
    // Test.B served by rmstub; the peer's client may do anything.
    peerlab::serve_test_b(lab, 1, "class 13\n", "DEFAULT\n root@node2 * rw\n");
    peerlab::start_hub(lab, 2, "", "-d pci=1 -d dcfg=1");
    auto trace = [&] { return peerlab::hub_trace(lab); };

    // The peer on node 2.
    VizPeer peer(lab, "/tmp/peerlab_vizpeer.log");
    auto say = [&](const std::string& c) { peer.say(c); };
    auto seen = [&](const std::string& text) { return peer.seen(text); };
    const std::string log = "/tmp/peerlab_vizpeer.log";
    ASSERT_TRUE(seen("ready\n")) << slurp(log);
    say("add " + std::to_string(kHubToken) + " " + kHubId + " 10.61.0.1");
    ASSERT_TRUE(seen("complete " + std::to_string(kHubToken) + " 0 -4 1029 ")) << slurp(log);
    ASSERT_TRUE(qvtest::eventually(
        [&] { return trace().find("pci: node 2 of domain 1: event 1029") != std::string::npos; },
        std::chrono::seconds(120)))
        << trace();

    // A response of two fragments, big-endian: one message, converted.
    say("send " + std::to_string(kHubToken) + " 2 be 5000");
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            return trace().find("pci: message kind 2 from node 2 of domain 1, 5008 data bytes") !=
                   std::string::npos;
        },
        std::chrono::seconds(60)))
        << trace();
    // A command whose section claims more than it has: one reject back.
    say("send " + std::to_string(kHubToken) + " 1 le 64");
    EXPECT_TRUE(seen("recv " + std::to_string(kHubToken) + " 64 4 16 1 3 ")) << slurp(log);
    // Bytes no peer could mean (byte order 3), then a big-endian command
    // that cannot be used: the hub goes on and rejects the command too.
    say("raw " + std::to_string(kHubToken) + " 0103010" + std::string(90, '0') + "1");
    say("send " + std::to_string(kHubToken) + " 1 be 64");
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            const std::string l = slurp(log);
            const std::string reject = "recv " + std::to_string(kHubToken) + " 64 4 16 1 3 ";
            size_t n = 0;
            for (size_t at = l.find(reject); at != std::string::npos; at = l.find(reject, at + 1))
                ++n;
            return n == 2;
        },
        std::chrono::seconds(60)))
        << slurp(log);

    // A command of the peer's client: Test.B's configuration refreshed by
    // the hub's manager, answered to the message it came in.
    init_locale_info();
    peertest::Cmd cmd;
    cmd.class_id = 13;
    say("cmd " + std::to_string(kHubToken) + " " + peerlab::hex(peertest::peer_command_data(cmd)));
    ASSERT_TRUE(seen("number ")) << slurp(log);
    const std::string l = slurp(log);
    const uint32_t number = static_cast<uint32_t>(std::stoul(l.substr(l.find("number ") + 7)));
    EXPECT_TRUE(seen("data " + std::to_string(kHubToken) + " " +
                     peerlab::hex(refresh_answer(number)) + "\n"))
        << slurp(log) << trace() << slurp(lab.path(1, "/var/qv/IW/log/mc/default"));
    EXPECT_NE(std::string::npos,
              slurp(lab.path(1, "/var/qv/rmstub/calls")).find("RefreshConfig 13"));
    peer.quit();
    // The peer gone: reliable messaging reports the node down, and with
    // nothing outstanding to it the hub recovers it at once.
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            const std::string t = trace();
            return t.find("pci: node 2 of domain 1: event 1030") != std::string::npos &&
                   t.find("pci: recovering node 2 of domain 1") != std::string::npos;
        },
        std::chrono::seconds(120)))
        << trace();
    lab.run(1, {bin("subsyshalt"), "-s", "qvrmc"});
}

// A peer's commands count against the same bounds as a client's, their
// number and their bytes: past what one connection may hold, the peer
// hears the 64-byte reject for each further command, and the hub holds no
// more of them.  Unbounded, a peer filled the command table (its end is a
// fatal error) with commands the hub's manager had not answered yet, or,
// within the count, held as many bytes as it liked in them.  A
// registration holds the resources it watches too, those of each
// widening (its id again) among them: charged its first size only, one
// registration grew by as many resources as the peer named.
TEST_F(PeerLab, APeerHoldsNoMoreCommandsThanAClientMay) {
    // A refresh of Test.B's configuration carrying `padding` bytes past
    // its own.
    auto refresh = [](size_t padding) {
        peertest::Cmd cmd;
        cmd.class_id = 13;
        std::vector<uint8_t> r(8 + padding, 0);
        peertest::put32(r, 0, static_cast<uint32_t>(r.size()));
        peertest::put16(r, 4, 0x400f);
        cmd.body = peertest::group_of(r);
        return peerlab::hex(peertest::peer_command_data(cmd));
    };
    // A registration of id 0x51 on Test.B's Value of `resources` resources
    // (the same ones each time), with its handle entries.
    auto registration = [](uint64_t resources) {
        peertest::Cmd cmd;
        cmd.kind = 1;
        cmd.class_id = 13;
        cmd.flags = 0x2000;  // routed by node, as Test.B's commands are
        cmd.rows = {5};
        cmd.body.assign(72, 0);
        peertest::put32(cmd.body, 0, 72);
        peertest::put32(cmd.body, kRegCode, kCodeRegHandle);
        peertest::put32(cmd.body, kRegId, 0x51);
        cmd.body[kRegKind] = 'd';
        peertest::put32(cmd.body, kRegExprOff, 56);
        peertest::put32(cmd.body, kRegRearmOff, 0xFFFFFFFFu);
        std::memcpy(&cmd.body[56], "Value > 1", 10);
        std::vector<uint8_t> entries(resources * kRhEntrySize, 0);
        for (uint32_t i = 0; i < resources; ++i) {
            qv_resource_handle_t h;
            cu_gen_resource_handle_ext_1(&h, 0x51, 0x52, 0x53, i, 0xffff, 13, 0);
            std::memcpy(&entries[i * kRhEntrySize], &h, sizeof h);
        }
        return peerlab::hex(peertest::peer_command_data(cmd)) + " " + peerlab::hex(entries);
    };
    init_locale_info();
    struct Case {
        const char* what;
        const char* env;
        std::string command;  // vizpeer's cmd line past the token
        const char* why;
    };
    const Case cases[] = {
        {"commands", "MONITORD_CLIENT_COMMANDS=3", refresh(0),
         "the connection holds more commands than it may"},
        // Three commands of some 20 KB fill 64 KiB; the fourth is refused.
        {"bytes", "MONITORD_CLIENT_BYTES=65536", refresh(20000),
         "the connection holds more than it may"},
        // The registration and two widenings of some 20 KB of resources
        // each fill it.
        {"a widened registration", "MONITORD_CLIENT_BYTES=65536",
         registration(20000 / kRegEntryCost), "the connection holds more than it may"},
    };
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peerlab::write_mn_table(2);
        qvlab::Lab lab(2);
        ASSERT_TRUE(lab.ok()) << lab.error();
        peerlab::put(lab, 1, "/var/qv/cfg/mc.tunehb", "FREQUENCY=2\nSENSITIVITY=3\n");
        peerlab::serve_test_b(lab, 1, "class 13\n", "DEFAULT\n root@node2 * rw\n");
        // A manager that never announces itself: its commands stay with the hub.
        peerlab::put(lab, 1, kRmDefs + "/FakeRM.mdef",
                     "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
                     "\tStartCommand=\"/bin/sleep 6000\"\n");
        peerlab::start_hub(lab, 2, c.env, "-d pci=1");
        auto trace = [&] { return peerlab::hub_trace(lab); };

        VizPeer peer(lab, "/tmp/peerlab_vizpeer_bound.log");
        ASSERT_TRUE(peer.seen("ready\n")) << peer.out();
        peer.say("add " + std::to_string(kHubToken) + " " + kHubId + " 10.61.0.1");
        ASSERT_TRUE(qvtest::eventually(
            [&] {
                return trace().find("pci: node 2 of domain 1: event 1029") != std::string::npos;
            },
            std::chrono::seconds(120)))
            << trace();

        const std::string line = "cmd " + std::to_string(kHubToken) + " " + c.command;
        for (int i = 0; i < 5; ++i) peer.say(line);
        const std::string reject = "recv " + std::to_string(kHubToken) + " 64 4 16 ";
        EXPECT_TRUE(qvtest::eventually([&] { return count(peer.out(), reject) >= 2; },
                                       std::chrono::seconds(120)))
            << peer.out() << trace();
        EXPECT_EQ(count(trace(), "of node 2: ctb "), 3u) << trace();
        EXPECT_EQ(count(trace(), std::string("refused: ") + c.why), 2u) << trace();
        peer.quit();
        lab.run(1, {bin("subsyshalt"), "-s", "qvrmc"});
    }
}

}  // namespace

// ---- real hubs on every node ---------------------------------------------------------------

namespace {

// The management domain of real hubs: the control point on node 1 (DD),
// managed nodes 2 .. n, each with rmstub serving Test.B as fixed resources
// of its own node (resource K "rK", Limit K, NodeIDs {node K's id}; `more`
// resources 100, 101, ... of node K, and `lines` more of its table).
class Hubs {
  public:
    explicit Hubs(int n, std::map<int, int> more = {}, std::map<int, std::string> lines = {})
        : tables_((peerlab::write_tables(n), n)), lab(n), n_(n) {
        if (!lab.ok()) return;
        // The test mechanism for the client's session on node 1.
        peerlab::put(lab, 1, "/var/qv/cfg/qvsec.cfg",
                     "10 test 99 " + std::string(QV_LIB_DIR) + "/testmech.so I\n");
        peerlab::put(lab, 1, "/var/qv/testmech.key", "peer lab key");
        chmod(lab.path(1, "/var/qv/testmech.key").c_str(), 0600);
        peerlab::put(lab, 1, "/var/qv/testmech.script", "key /var/qv/testmech.key\n");
        for (int k = 1; k <= n; ++k) {
            // Heartbeats every 2 s, a node down after 3 missed.
            peerlab::put(lab, k, "/var/qv/cfg/mc.tunehb", "FREQUENCY=2\nSENSITIVITY=3\n");
            std::string table = "class 13\nfixed 13\nname 13 0 Name\nname 13 1 Limit\n";
            table += resource(k, k);
            for (int i = 0; i < more[k]; ++i) table += resource(k, 100 + i);
            peerlab::serve_test_b(lab, k, table + lines[k], "DEFAULT\n * * rw\n");
        }
    }
    static std::string resource(int k, int word) {
        return "resource 13 " + std::to_string(word) + " 0=string:r" + std::to_string(word) +
               " 1=int32:" + std::to_string(k) +
               " 2=uint64_array:" + std::to_string(peerlab::node_id(k)) + "\n";
    }
    // Every hub started, node 1 first, and each managed node up at node 1.
    void start(const std::string& options = "-d pci=1") {
        const std::string cdb = peerlab::node_class_database();
        for (int k = 1; k <= n_; ++k) {
            peerlab::start_hub(lab, k, n_, k == 1 ? mech : "", options, cdb);
            if (testing::Test::HasFatalFailure()) return;
        }
        for (int k = 2; k <= n_; ++k) {
            const std::string up = "pci: node " + std::to_string(k) + " of domain 1: event 1029";
            ASSERT_TRUE(qvtest::eventually(
                [&] { return peerlab::hub_trace(lab).find(up) != std::string::npos; },
                std::chrono::seconds(120)))
                << up << "\n"
                << peerlab::hub_trace(lab) << peerlab::hub_trace(lab, k);
        }
    }
    // A client program on node 1 in management-domain scope, to its end.
    qvtest::RunResult client(std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"env", "QV_MANAGEMENT_SCOPE=3", mech});
        return lab.run(1, argv);
    }
    void stop() {
        for (int k = 1; k <= n_; ++k) lab.run(k, {bin("subsyshalt"), "-s", "qvrmc"});
    }
    const std::string mech = "QV_TESTMECH_SCRIPT=/var/qv/testmech.script";

  private:
    int tables_;  // the tables are written before the lab starts

  public:
    qvlab::Lab lab;

  private:
    int n_;
};

}  // namespace

TEST_F(PeerLab, AClientOfTheControlPointSeesTheResourcesOfEveryNode) {
    Hubs hubs(3);
    ASSERT_TRUE(hubs.lab.ok()) << hubs.lab.error();
    hubs.start();
    if (HasFatalFailure()) return;
    // Enumerated on all three nodes, then each resource queried at the node
    // that serves it: its name, and its node's name from its NodeIDs.
    auto r = hubs.client({bin("reslister"), "-s", "Test.B::::Name::Limit::NodeNameList"});
    EXPECT_EQ(0, r.status) << r.out << r.err << peerlab::hub_trace(hubs.lab);
    EXPECT_EQ((std::vector<std::string>{"r1::1::{node1}", "r2::2::{node2}", "r3::3::{node3}"}),
              peerlab::sorted_lines(r.out))
        << r.out << r.err;
    hubs.stop();
}

// A class action naming nodes of the domain goes to those nodes only (a
// node not named gives no answer; two names were refused); a name the
// domain does not know is refused.
TEST_F(PeerLab, AClassActionNamingANodeGoesToThatNode) {
    Hubs hubs(3);
    ASSERT_TRUE(hubs.lab.ok()) << hubs.lab.error();
    hubs.start();
    if (HasFatalFailure()) return;
    const struct {
        std::string nodes;
        std::vector<std::string> answers;
    } cases[] = {
        {"node2", {"node2::X::5::Tag::hi"}},
        {"node3", {"node3::X::5::Tag::hi"}},
        {"node1", {"node1::X::5::Tag::hi"}},
        {"node1,node3", {"node1::X::5::Tag::hi", "node3::X::5::Tag::hi"}},
        {"node2,node3", {"node2::X::5::Tag::hi", "node3::X::5::Tag::hi"}},
        {"", {"node1::X::5::Tag::hi", "node2::X::5::Tag::hi", "node3::X::5::Tag::hi"}},
    };
    for (const auto& c : cases) {
        auto r =
            hubs.client({bin("actrunner"), "-c", "Test.B::" + c.nodes + "::Ping::X::5::Tag::hi"});
        EXPECT_EQ(0, r.status) << c.nodes << "\n" << r.out << r.err;
        EXPECT_EQ(c.answers, peerlab::sorted_lines(r.out)) << c.nodes << "\n" << r.err;
    }
    auto r = hubs.client({bin("actrunner"), "-c", "Test.B::node9::Ping::X::5::Tag::hi"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("2610-379 An invoke class action command argument "
                                            "specified the node name node9"))
        << r.out << r.err;
    hubs.stop();
}

namespace {

// This program as a client on node 1 (its case PeerLabClient.DISABLED_Run
// below), asked `what`; its runner's process id, its output in `log`.
pid_t lab_client(Hubs& hubs, const std::string& what, const std::string& log) {
    unlink(log.c_str());
    return hubs.lab.spawn(
        1,
        {"env", "LAB_CLIENT=" + what, "LAB_CLIENT_UNTIL=/tmp/client.until", hubs.mech,
         bin("monitord_peer_lab_test"), "--gtest_filter=PeerLabClient.DISABLED_Run",
         "--gtest_also_run_disabled_tests"},
        log);
}

bool ended(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
    int status = 0;
    return qvtest::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
}

// The data bytes of the largest message of `kind` node 1's hub received
// from node `from`.
size_t largest_message(const std::string& trace, int kind, int from) {
    const std::string what = "pci: message kind " + std::to_string(kind) + " from node " +
                             std::to_string(from) + " of domain 1, ";
    size_t most = 0;
    for (size_t at = trace.find(what); at != std::string::npos; at = trace.find(what, at + 1))
        most = std::max(most, std::stoul(trace.substr(at + what.size())));
    return most;
}

}  // namespace

// A selection query at the control point: each node selects its own; node
// 2's 200 answers come back as one message of several fragments, and the
// client gets every answer once.
TEST_F(PeerLab, ASelectionQueryGathersTheAnswersOfEveryNode) {
    Hubs hubs(3, {{2, 199}});
    ASSERT_TRUE(hubs.lab.ok()) << hubs.lab.error();
    hubs.start("-d pci=1 -d cmdproc=1");
    if (HasFatalFailure()) return;
    const std::string log = "/tmp/peerlab_query.log";
    const pid_t client = lab_client(hubs, "query Test.B Name!=\"x\" Name", log);
    ASSERT_TRUE(ended(client)) << slurp(log) << peerlab::hub_trace(hubs.lab)
                               << peerlab::hub_trace(hubs.lab, 2);
    std::vector<std::string> want = {"rsp 0x0 r1", "rsp 0x0 r2", "rsp 0x0 r3"};
    for (int i = 0; i < 199; ++i) want.push_back("rsp 0x0 r" + std::to_string(100 + i));
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    for (const std::string& l : peerlab::sorted_lines(slurp(log)))
        if (l.rfind("rsp ", 0) == 0) got.push_back(l);
    EXPECT_EQ(want, got) << slurp(log);
    const std::string t = peerlab::hub_trace(hubs.lab);
    EXPECT_GT(largest_message(t, 2, 2), 4024u) << t;
    hubs.stop();
}

// A registration at the control point of node 3's resource: its change is
// the registration's event, with the node's name.
TEST_F(PeerLab, ARegistrationAtTheControlPointHearsAManagedNode) {
    Hubs hubs(3, {}, {{3, "value 13 3 1=int32:1 /var/qv/rmstub/op\n"}});
    ASSERT_TRUE(hubs.lab.ok()) << hubs.lab.error();
    hubs.start("-d pci=1 -d cmdproc=1");
    if (HasFatalFailure()) return;
    const std::string log = "/tmp/peerlab_register.log";
    const pid_t client = lab_client(hubs, "register Test.B Op==1 Op==0 Name==\"r3\"", log);
    auto seen = [&](const std::string& text) {
        return qvtest::eventually([&] { return slurp(log).find(text) != std::string::npos; },
                                  std::chrono::seconds(120));
    };
    ASSERT_TRUE(seen("registered 0x0\n")) << slurp(log);
    // Monitoring started at node 3's manager: then the change.
    const std::string calls3 = hubs.lab.path(3, "/var/qv/rmstub/calls");
    ASSERT_TRUE(qvtest::eventually(
        [&] { return slurp(calls3).find("StartMonitoringResourceAttrs 3") != std::string::npos; },
        std::chrono::seconds(120)))
        << slurp(calls3) << peerlab::hub_trace(hubs.lab, 3);
    peerlab::put(hubs.lab, 3, "/var/qv/rmstub/op", "");
    EXPECT_TRUE(seen("event 0x0 ")) << slurp(log) << peerlab::hub_trace(hubs.lab);
    EXPECT_NE(std::string::npos, slurp(log).find(" node3 3\n")) << slurp(log);
    // The client's session ends without an unregister: node 1 unregisters it
    // at node 3 too, whose manager stops monitoring.
    peerlab::put(hubs.lab, 1, "/tmp/client.until", "");
    EXPECT_TRUE(ended(client)) << slurp(log);
    EXPECT_TRUE(qvtest::eventually(
        [&] { return slurp(calls3).find("StopMonitoringResourceAttrs 3") != std::string::npos; },
        std::chrono::seconds(120)))
        << slurp(calls3) << peerlab::hub_trace(hubs.lab) << peerlab::hub_trace(hubs.lab, 3);
    hubs.stop();
}

namespace {

// The process id of the hub on node k, as its controller lists it.
std::string hub_pid(Hubs& hubs, int k) {
    std::istringstream in(hubs.lab.run(k, {bin("subsysls"), "-s", "qvrmc"}).out);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> w = [&] {
            std::vector<std::string> v;
            std::istringstream l(line);
            for (std::string x; l >> x;) v.push_back(x);
            return v;
        }();
        if (w.size() >= 3 && w[0] == "qvrmc" &&
            w[1].find_first_not_of("0123456789") == std::string::npos)
            return w[1];
    }
    return "";
}

size_t lines_with(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Node 3's hub killed while a query waits for its manager: the client gets
// 0x40007 naming node 3 for each of its handles beside the others' answers,
// and the command ends; a registration of node 3's resource gets its node
// error once.  Node 3's hub started again is up at node 1 and serves the
// domain's commands.
TEST_F(PeerLab, AManagedNodesHubLostAndBackIsReportedAndRecovered) {
    Hubs hubs(3, {{3, 1}}, {{3, "sleep GetAttributeValues 20000\n"}});
    ASSERT_TRUE(hubs.lab.ok()) << hubs.lab.error();
    hubs.start("-d pci=1 -d cmdproc=1");
    if (HasFatalFailure()) return;
    const std::string calls3 = hubs.lab.path(3, "/var/qv/rmstub/calls");
    auto calls_seen = [&](const std::string& what, size_t n) {
        return qvtest::eventually([&] { return lines_with(slurp(calls3), what) >= n; },
                                  std::chrono::seconds(120));
    };
    const std::string reg_log = "/tmp/peerlab_loss_reg.log";
    const pid_t reg = lab_client(hubs, "register Test.B Op==1 Op==0 Name==\"r3\"", reg_log);
    ASSERT_TRUE(calls_seen("StartMonitoringResourceAttrs 3", 1)) << slurp(calls3) << slurp(reg_log);
    // The query waits for node 3's manager.
    const std::string q_log = "/tmp/peerlab_loss_query.log";
    const pid_t query = lab_client(hubs, "query Test.B Name!=\"x\" Name", q_log);
    ASSERT_TRUE(calls_seen("GetAttributeValues", 1)) << slurp(calls3);
    const std::string pid = hub_pid(hubs, 3);
    ASSERT_FALSE(pid.empty()) << hubs.lab.run(3, {bin("subsysls"), "-s", "qvrmc"}).out;
    ASSERT_EQ(0, hubs.lab.run(3, {"kill", "-KILL", pid}).status);

    ASSERT_TRUE(ended(query)) << slurp(q_log) << peerlab::hub_trace(hubs.lab);
    const std::string q = slurp(q_log);
    std::vector<std::string> got;
    for (const std::string& l : peerlab::sorted_lines(q))
        if (l.rfind("rsp ", 0) == 0) got.push_back(l);
    EXPECT_EQ(
        (std::vector<std::string>{"rsp 0x0 r1", "rsp 0x0 r2", "rsp 0x40007 -", "rsp 0x40007 -"}),
        got)
        << q;
    EXPECT_EQ(2u, lines_with(q, "msg 2610-425 Cannot execute the command on node node3.")) << q;
    auto reg_seen = [&](const std::string& what, size_t n) {
        return qvtest::eventually([&] { return lines_with(slurp(reg_log), what) >= n; },
                                  std::chrono::seconds(120));
    };
    EXPECT_TRUE(reg_seen("event 0x40011 ", 1)) << slurp(reg_log);

    // Node 3's hub again: node 1 has it up once more, and the domain's
    // commands reach it.
    auto r = hubs.lab.run(3, {bin("subsysstart"), "-s", "qvrmc", "-a", "-d pci=1"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    ASSERT_TRUE(qvtest::eventually(
        [&] {
            return lines_with(peerlab::hub_trace(hubs.lab),
                              "pci: node 3 of domain 1: event 1029") == 2;
        },
        std::chrono::seconds(120)))
        << peerlab::hub_trace(hubs.lab);
    // Its manager serves it again once the query's answer, sent to the hub
    // that was killed, is done with.
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            r = hubs.client({bin("reslister"), "-s", "Test.B::Name==\"r3\"::Name::NodeNameList"});
            return r.status == 0;
        },
        std::chrono::seconds(120)))
        << r.out << r.err;
    EXPECT_EQ("r3::{node3}\n", r.out) << r.err;
    EXPECT_EQ(1u, lines_with(slurp(reg_log), "event 0x40011 ")) << slurp(reg_log);
    peerlab::put(hubs.lab, 1, "/tmp/client.until", "");
    EXPECT_TRUE(ended(reg)) << slurp(reg_log);
    hubs.stop();
}

// A registration by selection at the control point follows node 3's
// resource: its change is an event; node 3's hub killed, one node error;
// node 3's hub back, the selection is sent to it again and its changes are
// events once more.
TEST_F(PeerLab, ARegistrationBySelectionFollowsAManagedNodeThroughItsLoss) {
    Hubs hubs(3, {},
              {{3,
                "value 13 3 1=int32:1 /var/qv/rmstub/op\n"
                "value 13 3 1=int32:0 /var/qv/rmstub/op0\n"
                "value 13 3 1=int32:1 /var/qv/rmstub/op1\n"}});
    ASSERT_TRUE(hubs.lab.ok()) << hubs.lab.error();
    hubs.start("-d pci=1 -d cmdproc=1");
    if (HasFatalFailure()) return;
    const std::string log = "/tmp/peerlab_select.log";
    const pid_t client = lab_client(hubs, "select Test.B Op==1 Op==0 Name==\"r3\"", log);
    auto seen = [&](const std::string& text, size_t n) {
        return qvtest::eventually([&] { return lines_with(slurp(log), text) >= n; },
                                  std::chrono::seconds(120));
    };
    const std::string calls3 = hubs.lab.path(3, "/var/qv/rmstub/calls");
    auto monitored = [&](size_t n) {
        return qvtest::eventually(
            [&] { return lines_with(slurp(calls3), "StartMonitoringResourceAttrs 3") >= n; },
            std::chrono::seconds(120));
    };
    ASSERT_TRUE(seen("registered 0x0\n", 1)) << slurp(log);
    ASSERT_TRUE(monitored(1)) << slurp(calls3) << peerlab::hub_trace(hubs.lab, 3);
    peerlab::put(hubs.lab, 3, "/var/qv/rmstub/op", "");
    ASSERT_TRUE(seen("event 0x0 ", 1)) << slurp(log) << peerlab::hub_trace(hubs.lab);
    EXPECT_EQ(1u, lines_with(slurp(log), " node3 3\n")) << slurp(log);

    const std::string pid = hub_pid(hubs, 3);
    ASSERT_FALSE(pid.empty()) << hubs.lab.run(3, {bin("subsysls"), "-s", "qvrmc"}).out;
    ASSERT_EQ(0, hubs.lab.run(3, {"kill", "-KILL", pid}).status);
    ASSERT_TRUE(seen("event 0x40011 ", 1)) << slurp(log) << peerlab::hub_trace(hubs.lab);

    auto r = hubs.lab.run(3, {bin("subsysstart"), "-s", "qvrmc", "-a", "-d pci=1"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    ASSERT_TRUE(monitored(2)) << slurp(calls3) << peerlab::hub_trace(hubs.lab)
                              << peerlab::hub_trace(hubs.lab, 3);
    // Rearmed, then the change: an event of node 3's resource again.
    const size_t before = lines_with(slurp(log), "event 0x0 ");
    peerlab::put(hubs.lab, 3, "/var/qv/rmstub/op0", "");
    peerlab::put(hubs.lab, 3, "/var/qv/rmstub/op1", "");
    EXPECT_TRUE(seen("event 0x0 ", before + 1))
        << slurp(log) << peerlab::hub_trace(hubs.lab) << slurp(calls3);
    EXPECT_EQ(1u, lines_with(slurp(log), "event 0x40011 ")) << slurp(log);
    // The session's end reaches the hub that came back: its manager stops
    // monitoring the resource it was asked to follow again.
    peerlab::put(hubs.lab, 1, "/tmp/client.until", "");
    EXPECT_TRUE(ended(client)) << slurp(log);
    EXPECT_TRUE(qvtest::eventually(
        [&] { return lines_with(slurp(calls3), "StopMonitoringResourceAttrs 3") >= 1; },
        std::chrono::seconds(120)))
        << slurp(calls3) << peerlab::hub_trace(hubs.lab, 3);
    hubs.stop();
}

// ---- the client on node 1 ------------------------------------------------------------------
//
// This program run on a lab node as a client of its hub in management-domain
// scope (the test mechanism's session), its findings on standard output:
//   LAB_CLIENT="query CLASS SELECTION ATTR"   a selection query: "rsp ERROR
//       VALUE" per response (its message after it, the last marked)
//   LAB_CLIENT="register CLASS EXPR REARM SELECTION"   a registration of the
//       resource the selection enumerates: "registered ERROR", then "event
//       ERROR FLAGS NODE WORD" per event until the file LAB_CLIENT_UNTIL exists
//   LAB_CLIENT="select CLASS EXPR REARM SELECTION"   the same for a
//       registration by the selection

namespace {

std::string attr_text(const mc_attribute_t& a) {
    switch (a.mc_at_dtype) {
        case QV_CHAR_PTR:
            return a.mc_at_value.ptr_char != nullptr ? a.mc_at_value.ptr_char : "";
        case QV_INT32:
            return std::to_string(a.mc_at_value.val_int32);
        default:
            return "type" + std::to_string(a.mc_at_dtype);
    }
}

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> w;
    std::istringstream in(s);
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

void print_event(mc_sess_hndl_t, mc_event_2_t* e, void*) {
    std::printf("event 0x%x 0x%x %s %u\n", static_cast<unsigned>(e->mc_error.mc_errnum),
                static_cast<unsigned>(e->mc_event_flags),
                e->mc_node_name != nullptr ? e->mc_node_name : "-", e->mc_rsrc_hndl.id.id4);
    std::fflush(stdout);
}

}  // namespace

TEST(PeerLabClient, DISABLED_Run) {
    const char* what = std::getenv("LAB_CLIENT");
    ASSERT_NE(nullptr, what);
    const std::vector<std::string> w = words(what);
    ASSERT_EQ(w[0] == "query" ? 4u : 5u, w.size()) << what;
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, mc_start_session_2(&local, 1, MC_SESSION_OPTS_DM_SCOPE, &h));
    if (w[0] == "query") {
        std::string attr = w[3];
        qv_char_t* names[] = {attr.data()};
        mc_query_rsp_t* q = nullptr;
        qv_uint32_t n = 0;
        ASSERT_EQ(0, mc_query_p_select_bp_1(h, &q, &n, w[1].c_str(), w[2].c_str(), names, 1));
        for (qv_uint32_t i = 0; i < n; ++i) {
            std::printf("rsp 0x%x %s\n", static_cast<unsigned>(q[i].mc_error.mc_errnum),
                        q[i].mc_attr_count == 1 ? attr_text(q[i].mc_attrs[0]).c_str() : "-");
            if (q[i].mc_error.mc_error_msg != nullptr)
                std::printf("msg %s", q[i].mc_error.mc_error_msg);
        }
        mc_free_response_1(q);
    } else {
        ASSERT_TRUE(w[0] == "register" || w[0] == "select") << what;
        int fd = -1;
        ASSERT_EQ(0, mc_get_descriptor_1(h, &fd));
        mc_reg_rsp_t* r = nullptr;
        if (w[0] == "select") {
            ASSERT_EQ(0, mc_reg_event_select_bp_2(h, &r, MC_REG_OPTS_NONE, w[1].c_str(),
                                                  w[4].c_str(), nullptr, 0, w[2].c_str(),
                                                  w[3].c_str(), print_event, nullptr));
        } else {
            mc_enumerate_rsp_t* e = nullptr;
            qv_uint32_t n = 0;
            ASSERT_EQ(0, mc_enumerate_resources_bp_1(h, &e, &n, w[1].c_str(), w[4].c_str()));
            qv_resource_handle_t handle{};
            for (qv_uint32_t i = 0; i < n; ++i)
                if (e[i].mc_rsrc_handle_count == 1) handle = e[i].mc_rsrc_handles[0];
            mc_free_response_1(e);
            ASSERT_EQ(0,
                      mc_reg_event_handle_bp_2(h, &r, MC_REG_OPTS_NONE, handle, nullptr, 0,
                                               w[2].c_str(), w[3].c_str(), print_event, nullptr));
        }
        std::printf("registered 0x%x\n", static_cast<unsigned>(r->mc_error.mc_errnum));
        std::fflush(stdout);
        mc_free_response_1(r);
        const char* until = std::getenv("LAB_CLIENT_UNTIL");
        ASSERT_NE(nullptr, until);
        while (access(until, F_OK) != 0) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                ASSERT_EQ(0, mc_dispatch_1(h, MC_DISPATCH_OPTS_WAIT));
            }
        }
    }
    EXPECT_EQ(0, mc_end_session_1(h));
}
