// Three nodes of the lab: the hub as management control point on node 1,
// vizpeer as the managed nodes 2 and 3.  A client's enumerate in
// management-domain scope on node 1 reaches both other nodes as one peer
// command each, with the hub's own message number and index in every
// fragment; their answers (nothing found) end it, one node's answer in
// the other's name not counted, and the client hears
// "no resources found"; or the managed nodes' daemons end with it
// outstanding, and it is answered for each node.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "peer_lab_support.h"

namespace {

using peerlab::kHubId;
using peerlab::kHubToken;

class PeerLabSend : public HubSuite {
  protected:
    static void SetUpTestSuite() { start_suite({}); }
};

// A vizpeer on a node: its commands through a FIFO, its output in a log.
struct Peer {
    int fd = -1;
    std::string log;
    void say(const std::string& c) const {
        const std::string l = c + "\n";
        ASSERT_EQ(static_cast<ssize_t>(l.size()), write(fd, l.data(), l.size()));
    }
    bool seen(const std::string& text) const {
        return qvtest::eventually([&] { return slurp(log).find(text) != std::string::npos; },
                                  std::chrono::seconds(120));
    }
    // The peer commands received: {length, kind, data length, w0, w1, w2,
    // message index, message number}.
    std::vector<std::vector<uint64_t>> commands() const {
        std::vector<std::vector<uint64_t>> v;
        std::istringstream in(slurp(log));
        for (std::string line; std::getline(in, line);) {
            std::istringstream l(line);
            std::string word;
            int token = 0;
            std::vector<uint64_t> f(8);
            if (!(l >> word >> token) || word != "recv" || token != kHubToken) continue;
            if (!(l >> f[0] >> f[1] >> f[2] >> f[3] >> f[4] >> f[5] >> f[6] >> f[7]) || f[1] != 1)
                continue;
            v.push_back(f);
        }
        return v;
    }
};

// The enumerate reaches both managed nodes; then they answer it, or their
// daemons end with it outstanding.
void enumerate_on_managed_nodes(bool answered) {
    peerlab::write_mn_table(3);
    qvlab::Lab lab(3);
    ASSERT_TRUE(lab.ok()) << lab.error();
    // The test mechanism for the client's session.
    const std::string mech = peerlab::use_testmech(lab);
    // Test.B served here by rmstub, its one resource not the one selected,
    // for every client.
    peerlab::serve_test_b(lab, 1, "class 13\nresource 13 7 0=string:a\nname 13 0 Name\n",
                          "DEFAULT\n * * rw\n");
    // Heartbeats every 2 s, a node down after 3 missed.
    peerlab::put(lab, 1, "/var/qv/cfg/mc.tunehb", "FREQUENCY=2\nSENSITIVITY=3\n");
    peerlab::start_hub(lab, 3, mech, "-d pci=1 -d cmdproc=1 -d routg=1");
    auto trace = [&] { return peerlab::hub_trace(lab); };

    Peer peers[2];
    for (int k = 2; k <= 3; ++k) {
        Peer& p = peers[k - 2];
        const std::string fifo = lab.path(k, "/tmp/peer.in");
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        p.fd = open(fifo.c_str(), O_RDWR);
        ASSERT_GE(p.fd, 0);
        p.log = "/tmp/peerlab_send_" + std::to_string(k) + ".log";
        unlink(p.log.c_str());
        lab.spawn(
            k,
            {"sh", "-c",
             "exec " + bin("vizpeer") + " -D 0x" + std::to_string(k * 1001) + " < /tmp/peer.in"},
            p.log);
        ASSERT_TRUE(p.seen("ready\n")) << slurp(p.log);
        p.say("add " + std::to_string(kHubToken) + " " + kHubId + " 10.61.0.1");
    }
    for (int k = 2; k <= 3; ++k) {
        const std::string up = "pci: node " + std::to_string(k) + " of domain 1: event 1029";
        ASSERT_TRUE(qvtest::eventually([&] { return trace().find(up) != std::string::npos; },
                                       std::chrono::seconds(120)))
            << up << "\n"
            << trace();
    }

    // The enumerate of a selection that names no resource here waits for
    // the other nodes' answers.
    const pid_t client = lab.spawn(
        1, {"env", "QV_MANAGEMENT_SCOPE=3", mech, bin("resstarter"), "-s", "Test.B::Name=='x'"},
        "/tmp/peerlab_send_client.log");
    for (const Peer& p : peers) {
        ASSERT_TRUE(
            qvtest::eventually([&] { return !p.commands().empty(); }, std::chrono::seconds(120)))
            << slurp(p.log) << trace() << slurp("/tmp/peerlab_send_client.log");
        const std::vector<uint64_t> c = p.commands().front();
        // One fragment of the section and its data: class Test.B (13),
        // kind 4 in the section, one command.
        EXPECT_EQ(48 + c[2], c[0]);
        EXPECT_EQ(13u, c[3] & 0xFFFF);
        EXPECT_EQ(4u, c[4] & 0xFF);
        EXPECT_EQ(32u, c[4] >> 16);
        EXPECT_EQ(1u, c[5]);
    }
    const std::string t = trace();
    for (const char* to : {"to node 2 of domain 1", "to node 3 of domain 1"})
        EXPECT_NE(std::string::npos, t.find(to)) << t;
    if (!answered) {
        // The managed nodes' daemons end with the command outstanding: once
        // reliable messaging has a node down, the client's command is
        // answered for that node with 0x40007 (2610-425 naming it).
        for (int k : {3, 2}) {
            Peer& p = peers[k - 2];
            p.say("quit");
            close(p.fd);
            const std::string recovered =
                "pci: recovering node " + std::to_string(k) + " of domain 1";
            const std::string failed = "node " + std::to_string(k) + " of domain 1 failed";
            ASSERT_TRUE(qvtest::eventually(
                [&] {
                    const std::string now = trace();
                    return now.find(recovered) != std::string::npos &&
                           now.find(failed) != std::string::npos;
                },
                std::chrono::seconds(120)))
                << trace();
        }
        EXPECT_TRUE(qvtest::eventually(
            [&] {
                const std::string out = slurp("/tmp/peerlab_send_client.log");
                size_t n = 0;
                for (const char* node : {"node2.", "node3."})
                    n += out.find("2610-425 Cannot execute the command on node " +
                                  std::string(node)) != std::string::npos;
                return n == 2;
            },
            std::chrono::seconds(300)))
            << slurp("/tmp/peerlab_send_client.log");
        // Those answers fail nothing: with no handle the enumeration found
        // no resource (exit 6).
        int status = 0;
        EXPECT_TRUE(qvtest::eventually([&] { return waitpid(client, &status, WNOHANG) == client; },
                                       std::chrono::seconds(120)));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 6) << status;
        EXPECT_NE(std::string::npos,
                  slurp("/tmp/peerlab_send_client.log").find("2612-023 No resources found."))
            << slurp("/tmp/peerlab_send_client.log");
        lab.run(1, {bin("subsyshalt"), "-s", "qvrmc"});
        return;
    }
    // Node 2 answering node 3's message in its name is not taken: node 3's
    // own answer still counts.
    {
        const std::vector<uint64_t> theirs = peers[1].commands().front();
        peers[0].say("answer " + std::to_string(kHubToken) + " " + std::to_string(theirs[6]) + " " +
                     std::to_string(theirs[7]) + " 0");
        EXPECT_TRUE(qvtest::eventually(
            [&] {
                return trace().find("dropped: answer for no message of the node (" +
                                    std::to_string(theirs[6])) != std::string::npos;
            },
            std::chrono::seconds(120)))
            << trace();
    }
    // Both nodes find nothing: the enumeration ends, and the client gets
    // its answer and ends.
    for (const Peer& p : peers) {
        const std::vector<uint64_t> c = p.commands().front();
        p.say("answer " + std::to_string(kHubToken) + " " + std::to_string(c[6]) + " " +
              std::to_string(c[7]) + " 0");
    }
    int status = 0;
    EXPECT_TRUE(qvtest::eventually([&] { return waitpid(client, &status, WNOHANG) == client; },
                                   std::chrono::seconds(120)))
        << trace() << slurp("/tmp/peerlab_send_client.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 6) << status;
    EXPECT_NE(std::string::npos,
              slurp("/tmp/peerlab_send_client.log").find("2612-023 No resources found."))
        << slurp("/tmp/peerlab_send_client.log");
    for (const Peer& p : peers) {
        p.say("quit");
        close(p.fd);
    }
    lab.run(1, {bin("subsyshalt"), "-s", "qvrmc"});
}

TEST_F(PeerLabSend, AnEnumerateInManagementScopeReachesTheOtherNodes) {
    enumerate_on_managed_nodes(true);
}

TEST_F(PeerLabSend, ManagedNodesEndingWithAnEnumerateOutstandingAnswerItForEachNode) {
    enumerate_on_managed_nodes(false);
}

}  // namespace
