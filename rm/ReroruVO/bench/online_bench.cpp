// online_bench: how long a peer domain of three lab nodes takes to come
// alive and to go away, next to Corosync on the same nodes.
//
// On the online lab (test/online_lab.h: each node's controller, hub,
// peerdomd, hostauthd, hbsimd and gssimd; dom1 defined by pdclient):
//  - online: pdclient online on node1 until all three nodes show "Online
//    in dom1" with 3 providers; the request's own answer comes after the
//    propagation round (0 nodes down);
//  - offline: pdclient offline on node1 until every node is back in "IW";
//  - propagation with 1 node down: node3 killed, the online of nodes 1
//    and 2 (the request's answer: the round);
//  - rejoin: node3 booted again with its disk until it is online in dom1
//    and every node has 3 providers;
//  - the share of the online time spent in the controller's stops and
//    starts of the services (not peerdomd's work): the same stops and starts
//    timed alone on node1 through peerdomd's subsystem control (srcctldrv);
//  - Corosync (Debian's corosync, one daemon per lab node in a mount
//    namespace of its own, as cfgmsg_bench runs it): start on three nodes to
//    a quorate three-node membership (corosync-quorumtool), and a killed
//    daemon's restart to its rejoined three-node membership.
// Ratios last.  Not a test: nothing here passes or fails on a time.
//
//   tools/sandbox build/bin/online_bench
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "bench_clock.h"
#include "corosync_lab.h"
#include "online_lab.h"

namespace {

using benchclock::Clock;
using benchclock::seconds_since;
using pdlab::bin;
using pdlab::Driver;
using pdlab::has;

struct Figures {
    double online = 0, online_answer = 0, offline = 0, one_down_answer = 0, rejoin = 0;
    double services = 0;  // stops and starts alone
    double cs_start = 0, cs_rejoin = 0;
    std::string cs_missing;
} g_f;

const std::string kCorosync = "/usr/sbin/corosync";
const std::string kQuorumTool = "/usr/sbin/corosync-quorumtool";

// A node's corosync under a shell that takes commands: "start", "kill"
// (SIGKILL), "wait N" (answers "quorate N" once corosync-quorumtool shows a
// quorate membership of N nodes), "quit".  corosync keeps its lock in /run
// and libqb its rings in /dev/shm, which the nodes share: both private.
std::string corosync_script() {
    return "mount -t tmpfs onbrun /run && mount -t tmpfs onbshm /dev/shm || exit 1\n"
           "cs=\n"
           "while read cmd n; do\n"
           "  case $cmd in\n"
           "  start) " +
           kCorosync +
           " -f -c /tmp/onbench-cs/corosync.conf </dev/null >/dev/null 2>&1 & cs=$!;"
           " echo started;;\n"
           "  kill) kill -KILL $cs; wait $cs; echo killed;;\n"
           "  wait) until " +
           kQuorumTool +
           " -s 2>/dev/null | grep -q 'Quorate: *Yes' &&\n"
           "          [ \"$(" +
           kQuorumTool +
           " -s 2>/dev/null | awk '/Total votes/ {print $3}')\" = \"$n\" ]; do sleep 0.02; done;"
           " echo \"quorate $n\";;\n"
           "  quit) kill $cs; wait $cs; echo quit; exit 0;;\n"
           "  esac\n"
           "done\n";
}

class OnlineBench : public onlab::OnlineLab {
  protected:
    // Waits for all of `nodes` online in dom1 with `providers` providers.
    void wait_online(const std::set<int>& nodes, int providers) {
        for (int k : nodes) {
            ASSERT_TRUE(onlab::wait_opstate(*lab, k, 1)) << report();
            ASSERT_TRUE(onlab::wait_providers(*lab, k, providers)) << report();
        }
    }
    // With nodes of the domain down the online answers that they could
    // not be started (2632-048) and goes on with the others.
    double timed_online(int k, const std::set<int>& nodes, double* answer) {
        const auto t = Clock::now();
        const auto r = client(k, {"online", "dom1"});
        *answer = seconds_since(t);
        if (static_cast<int>(nodes.size()) == this->nodes())
            EXPECT_EQ(0, r.status) << r.out << r.err;
        else
            EXPECT_TRUE(has(r.out, "2632-048")) << r.out << r.err;
        wait_online(nodes, static_cast<int>(nodes.size()));
        return seconds_since(t);
    }
    // One srcctldrv command on node 1, timed.
    double timed_control(const std::string& command) {
        qvtest::RunOptions o;
        o.input = command + "\nexit\n";
        const auto t = Clock::now();
        const auto r = lab->run(1, {bin("srcctldrv")}, o);
        const double s = seconds_since(t);
        EXPECT_TRUE(has(r.out, " ok")) << command << ": " << r.out << r.err;
        return s;
    }
    void corosync() {
        if (access(kCorosync.c_str(), X_OK) != 0 || access(kQuorumTool.c_str(), X_OK) != 0) {
            g_f.cs_missing = "not installed (no corosync or corosync-quorumtool)";
            return;
        }
        std::vector<Driver> d(4);
        for (int k = 1; k <= 3; ++k) {
            pdlab::fs::create_directories(lab->path(k, "/tmp/onbench-cs/state"));
            qvlab::put(*lab, k, "/tmp/onbench-cs/corosync.conf",
                       benchcs::corosyncConf("onlinebench", "/tmp/onbench-cs", 3));
            qvlab::put(*lab, k, "/tmp/onbench-cs/run.sh", corosync_script());
            ASSERT_TRUE(d[size_t(k)].start(*lab, k, "cs",
                                           "unshare -m --propagation private sh "
                                           "/tmp/onbench-cs/run.sh"));
        }
        const auto patience = std::chrono::seconds(120);
        const auto t = Clock::now();
        for (int k = 1; k <= 3; ++k) d[size_t(k)].tell("start");
        for (int k = 1; k <= 3; ++k)
            if (d[size_t(k)].answer_after(0, "quorate", std::chrono::milliseconds(0)).empty() &&
                !has(d[size_t(k)].ask("wait 3", "quorate ", patience), "quorate 3")) {
                g_f.cs_missing = "no quorate membership of 3 (node " + std::to_string(k) + ": " +
                                 d[size_t(k)].out() +
                                 pdlab::node_file(*lab, k, "/tmp/onbench-cs/corosync.log") + ")";
                return;
            }
        g_f.cs_start = seconds_since(t);
        ASSERT_TRUE(has(d[3].ask("kill", "killed", patience), "killed"));
        // The others see it gone before it comes back.
        d[1].ask("wait 2", "quorate ", patience);
        const auto r = Clock::now();
        d[3].tell("start");
        if (!has(d[3].ask("wait 3", "quorate ", patience), "quorate 3") ||
            !has(d[1].ask("wait 3", "quorate ", patience), "quorate 3")) {
            g_f.cs_missing = "node3 did not rejoin: " + d[3].out();
            return;
        }
        g_f.cs_rejoin = seconds_since(r);
        for (int k = 1; k <= 3; ++k) d[size_t(k)].ask("quit", "quit", std::chrono::seconds(30));
    }
};

TEST_F(OnlineBench, OnlineOfflineRejoinAndCorosync) {
    g_f.online = timed_online(1, {1, 2, 3}, &g_f.online_answer);
    if (HasFatalFailure()) return;
    // node3's disk while it is online in dom1.
    const std::string disk = ::testing::TempDir() + "onbench.node3";
    onlab::copy_tree(lab->path(3, "/var/qv"), disk);
    auto t = Clock::now();
    offline_on(1);
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(onlab::wait_opstate(*lab, k, 2)) << report();
        ASSERT_TRUE(qvtest::eventually(
            [&] { return pdlab::node_file(*lab, k, onlab::kCurrent) == iw[k] + "\n"; },
            onlab::kSequencePatience));
    }
    g_f.offline = seconds_since(t);

    // The controller's share: node1 offline, its services stopped and
    // started alone as the online sequence does it.
    g_f.services = timed_control("start dom1 " + id + " qvhats qvhags") +
                   timed_control("stop @telk_rm") + timed_control("stop qvrmc") +
                   timed_control("start IW " + iw[1] + " qvrmc") +
                   timed_control("stop qvhags qvhats");
    ASSERT_TRUE(qvtest::eventually([&] { return pdlab::is_active(*lab, 1, "qvrmc"); }));
    pdlab::start_peerdomd(*lab, 1);
    if (HasFatalFailure()) return;

    // One node down: the round of nodes 1 and 2.
    ASSERT_TRUE(lab->kill(3));
    double answer = 0;
    timed_online(1, {1, 2}, &answer);
    g_f.one_down_answer = answer;
    if (HasFatalFailure()) return;

    // node3 boots again with the disk it had while dom1 was online on it:
    // its daemon brings it back by itself.
    ASSERT_TRUE(lab->revive(3));
    onlab::copy_tree(disk, lab->path(3, "/var/qv"));
    t = Clock::now();
    ASSERT_TRUE(qvlab::start_controller(*lab, 3));
    pdlab::serve_hostpublic(*lab, 3);
    start_node(3);
    if (HasFatalFailure()) return;
    wait_online({1, 2, 3}, 3);
    g_f.rejoin = seconds_since(t);

    // Corosync with the domain's services stopped.
    offline_on(1);
    if (HasFatalFailure()) return;
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(onlab::wait_opstate(*lab, k, 2)) << report();
    corosync();
}

void report() {
    const Figures& f = g_f;
    std::printf(
        "\npeer domain of three lab nodes (seconds):\n"
        "  online, request to \"Online in dom1\" with 3 providers on all: %.2f"
        " (the request answered after %.2f: the propagation round, 0 nodes down)\n"
        "  offline, request to every node in IW:                        %.2f\n"
        "  propagation round with 1 node down (the online's answer):    %.2f\n"
        "  a lost node booted again to online with 3 providers:         %.2f\n"
        "  the controller's stops and starts alone (srcctldrv):         %.2f"
        " (%.0f%% of the online time)\n",
        f.online, f.online_answer, f.offline, f.one_down_answer, f.rejoin, f.services,
        f.online > 0 ? 100 * f.services / f.online : 0);
    if (!f.cs_missing.empty()) {
        std::printf("Corosync: the peer is missing: %s\n", f.cs_missing.c_str());
        return;
    }
    std::printf(
        "Corosync on the same nodes (seconds): start to a quorate membership of 3: %.2f;"
        " a killed daemon restarted to the membership of 3: %.2f\n",
        f.cs_start, f.cs_rejoin);
    if (f.cs_start > 0) std::printf("ratio online / Corosync start: %.1f\n", f.online / f.cs_start);
    if (f.cs_rejoin > 0)
        std::printf("ratio rejoin / Corosync rejoin: %.1f\n", f.rejoin / f.cs_rejoin);
}

}  // namespace

int main(int argc, char** argv) {
    if (getenv("QV_SANDBOX") == nullptr) {
        std::fprintf(stderr, "online_bench: run it inside tools/sandbox\n");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    report();
    return rc;
}
