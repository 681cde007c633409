// The configuration propagation on three lab nodes with dom1 defined: a
// round run by remoteopsdrv on node1 against the daemons of nodes 2 and 3,
// whose links are cut, whose hub is stopped or whose daemon is stopped
// (SIGSTOP) or killed; and the server side of "PropagateConfig" through the
// hub with pdclient.
#include <cstdlib>
#include <future>
#include <sstream>

#include "online_lab.h"

namespace {

using pdlab::bin;
using pdlab::has;

class PropagationLab : public onlab::OnlineLab {
  protected:
    // Node k's table entry argument: its id and both addresses.
    static std::string entry(int k) {
        return pdlab::node_id_text(k) + "=" + qvlab::Lab::address(0, k) + "," +
               qvlab::Lab::address(1, k);
    }
    // One round on node1 over the nodes `in` (node1 first).
    qvtest::RunResult round(const std::vector<std::string>& options, const std::vector<int>& in,
                            const std::string& scale = "1") {
        std::vector<std::string> argv = {"env", "QV_TIME_SCALE=" + scale, bin("remoteopsdrv"),
                                         "propagate"};
        argv.insert(argv.end(), options.begin(), options.end());
        for (int k : in) argv.push_back(entry(k));
        qvtest::RunOptions o;
        o.deadline = std::chrono::seconds(300);
        return lab->run(1, argv, o);
    }
    // The number after `key` in the first line that has it (not always
    // the line's first word: "threads M joined J retries R").
    static long number(const std::string& out, const std::string& key) {
        const std::string line = onlab::line_with(out, key + " ");
        return line.empty()
                   ? -1
                   : std::strtol(line.c_str() + line.find(key + " ") + key.size() + 1, nullptr, 10);
    }
    // The retry times (microseconds) that the refusals of the entry of node
    // id `id` set, from a watched round's "refused" lines.
    static std::vector<long long> refusals(const std::string& out, const std::string& id) {
        std::vector<long long> at;
        std::istringstream in(out);
        const std::string head = "refused " + id + " ";
        for (std::string l; std::getline(in, l);)
            if (l.rfind(head, 0) == 0)
                at.push_back(std::strtoll(l.c_str() + head.size(), nullptr, 10));
        return at;
    }
    // The process id the controller gives node k's subsystem.
    std::string pid_of(int k, const std::string& name) {
        std::istringstream in(pdlab::status_of(*lab, k, name));
        for (std::string word; in >> word;)
            if (word.find_first_not_of("0123456789") == std::string::npos) return word;
        return "";
    }
    void signal(int k, const std::string& sig, const std::string& pid) {
        ASSERT_FALSE(pid.empty());
        const auto r = lab->run(k, {"kill", "-" + sig, pid});
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    static std::string address(int k) { return qvlab::Lab::address(0, k); }
};

// A two-node domain whose other node is down: the local node alone is a
// majority once 2 seconds have passed (scaled).
TEST_F(PropagationLab, TwoNodesWithThePeerDownCompleteTheMajorityAfterTwoSeconds) {
    ASSERT_TRUE(lab->cut(2, 0));
    ASSERT_TRUE(lab->cut(2, 1));
    for (const char* scale : {"1", "0.5"}) {
        SCOPED_TRACE(scale);
        const auto r = round({"1", "120"}, {1, 2}, scale);
        ASSERT_EQ(0, r.status) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "complete 1\n")) << r.out;
        const long wait = std::string(scale) == "1" ? 2000 : 1000;
        EXPECT_GE(number(r.out, "elapsed"), wait) << r.out;
        EXPECT_LT(number(r.out, "elapsed"), wait + 20000) << r.out;
        EXPECT_TRUE(has(r.out, "errors 0\n")) << r.out;
    }
}

// Every node's version asked for, one node silent: the round ends at its
// limit without completion, the silent node reported; the answering one
// counted.
TEST_F(PropagationLab, AllNodesWithOneSilentEndAtTheLimit) {
    ASSERT_TRUE(lab->cut(3, 0));
    ASSERT_TRUE(lab->cut(3, 1));
    const auto r = round({"2", "6"}, {1, 2, 3}, "0.5");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "complete 0\n")) << r.out;
    EXPECT_GE(number(r.out, "elapsed"), 3000) << r.out;
    EXPECT_LT(number(r.out, "elapsed"), 30000) << r.out;
    EXPECT_TRUE(has(r.out, "error " + address(3) + ": 2632-099")) << r.out;
    EXPECT_TRUE(has(r.out, "errors 1\n")) << r.out;
    EXPECT_FALSE(has(r.out, "entry " + pdlab::node_id_text(2) + " state 6 version 0x0 ")) << r.out;
}

// A node whose daemon never answers (stopped): the round still ends at its
// limit; its session is ended and its thread joined.
TEST_F(PropagationLab, AHangingNodeIsCutOffAtTheLimitAndItsThreadJoined) {
    const std::string pid = pid_of(3, "Zyb.ReroruVO");
    signal(3, "STOP", pid);
    const auto r = round({"2", "4"}, {1, 2, 3});
    signal(3, "CONT", pid);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "complete 0\n")) << r.out;
    EXPECT_GE(number(r.out, "elapsed"), 4000) << r.out;
    EXPECT_LT(number(r.out, "elapsed"), 40000) << r.out;
    EXPECT_TRUE(has(r.out, "error " + address(3) + ": 2632-100")) << r.out;
    EXPECT_EQ(number(r.out, "threads"), 2) << r.out;
    EXPECT_TRUE(has(r.out, "threads 2 joined 2 ")) << r.out;
}

// Nodes that do not know the domain count as having no configuration.
TEST_F(PropagationLab, NodesNotKnowingTheDomainCountAsNoConfiguration) {
    ASSERT_EQ(0, client(3, {"action", "RemoveConfig", "s:dom1", "h:dom1"}).status);
    const auto r = round({"2", "60"}, {1, 2, 3});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "complete 1\n")) << r.out;
    // Answered with the no-configuration version; finished too, unless the
    // round ended in the pass that saw the answer (an answered entry is moved
    // on at the next pass, and a round that meets its criterion has none).
    const std::string node3 = "entry " + pdlab::node_id_text(3) + " state ";
    EXPECT_TRUE(has(r.out, node3 + "6 version 0x8000000000000000") ||
                has(r.out, node3 + "5 version 0x8000000000000000"))
        << r.out;
    EXPECT_TRUE(has(r.out, "errors 0\n")) << r.out;
}

// A daemon killed under a request: its hub's answer (2610-417, the manager
// terminated) is that node's error and the node is done.  A node without a
// hub refuses the session (2610-602): asked again once a second, reported
// at the limit as reached but not served.  (0x4000a, asked again at once,
// is the unit table's: the hub answers it only for a manager that ends
// before it binds its class.)
TEST_F(PropagationLab, AKilledDaemonIsReportedARefusedSessionIsAskedAgainAfterASecond) {
    const std::string pid = pid_of(3, "Zyb.ReroruVO");
    signal(3, "STOP", pid);
    auto pending = std::async(std::launch::async, [&] { return round({"2", "120"}, {1, 2, 3}); });
    // The request waits in node3's hub for the stopped daemon; its end
    // answers it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    signal(3, "KILL", pid);
    const auto r = pending.get();
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "complete 0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "error " + address(3) + ": 2632-024")) << r.out;
    EXPECT_TRUE(has(r.out, "2610-417")) << r.out;
    EXPECT_LT(number(r.out, "elapsed"), 60000) << r.out;

    // node3's hub starts the killed daemon again for the next request of
    // its class, and the daemon's start in no domain starts the hub: the
    // start is let finish, then both are stopped, the daemon first, so that
    // neither starts the other again.
    pdlab::start_peerdomd(*lab, 3);
    if (HasFatalFailure()) return;
    for (const char* name : {"Zyb.ReroruVO", "qvrmc"}) {
        ASSERT_EQ(0, lab->run(3, {bin("subsyshalt"), "-s", name}).status) << name;
        ASSERT_TRUE(qvtest::eventually([&] { return pdlab::is_stopped(*lab, 3, name); })) << name;
    }
    // Asked again a second after each refusal, not at once: the round is
    // watched until node3 was refused three times (two retries, however
    // long a loaded machine takes for them).  No retry came besides those
    // the watch saw, and each came a second after the refusal before it.
    const auto watched = round({"-w", "3", "2", "120"}, {1, 2, 3});
    ASSERT_EQ(0, watched.status) << watched.out << watched.err;
    const std::vector<long long> at = refusals(watched.out, pdlab::node_id_text(3));
    ASSERT_EQ(3u, at.size()) << watched.out;
    EXPECT_LE(number(watched.out, "retries"), 3) << watched.out;
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GT(at[i] - at[i - 1], 1000000) << watched.out;
    // At the limit node3 is reported as reached but not served.
    const auto refused = round({"2", "4"}, {1, 2, 3});
    ASSERT_EQ(0, refused.status) << refused.out << refused.err;
    EXPECT_TRUE(has(refused.out, "complete 0\n")) << refused.out;
    EXPECT_LE(number(refused.out, "retries"), 5) << refused.out;
    EXPECT_TRUE(has(refused.out, "errors 1\n")) << refused.out;
    EXPECT_TRUE(has(refused.out, "error " + address(3) + ": 2632-100")) << refused.out;
}

// A round stopped midway returns 1 with all its threads joined.
TEST_F(PropagationLab, AStoppedRoundReturnsAtOnceWithItsThreadsJoined) {
    const std::string pid = pid_of(3, "Zyb.ReroruVO");
    signal(3, "STOP", pid);
    const auto r = round({"-s", "1500", "2", "600"}, {1, 2, 3});
    signal(3, "CONT", pid);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "stopped 1\n")) << r.out;
    EXPECT_TRUE(has(r.out, "complete 0\n")) << r.out;
    EXPECT_LT(number(r.out, "elapsed"), 20000) << r.out;
    EXPECT_TRUE(has(r.out, "threads 2 joined 2 ")) << r.out;
}

// The server side through node2's hub: input that is not eight typed
// elements, and an answer that starts with the node's own version record.
TEST_F(PropagationLab, RequestsAreCheckedAndAnswered) {
    const auto seven = client(
        2, {"action", "PropagateConfig", "u:1", "s:dom1", "u:5", "U:1", "u:0", "u:0", "u:60"});
    EXPECT_TRUE(has(seven.out, "2632-022")) << seven.out << seven.err;
    const auto typed = client(2, {"action", "PropagateConfig", "u:1", "s:dom1", "u:5", "u:1", "u:0",
                                  "u:0", "u:60", "u:1"});
    EXPECT_TRUE(has(typed.out, "2632-022")) << typed.out << typed.err;
    const auto r = client(2, {"action", "PropagateConfig", "u:1", "s:dom1", "u:5", "U:1", "u:0",
                              "u:0", "u:60", "u:1"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // A kind-1 record with node2's id, then node records of every node
    // (the sender's version 1 is older than any real one).
    EXPECT_TRUE(has(r.out, "out 0 0 3 1\nout 0 1 5 0x2002\n")) << r.out;
    for (int k = 1; k <= 3; ++k) EXPECT_TRUE(has(r.out, address(k))) << r.out;
}

}  // namespace
