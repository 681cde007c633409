// quorum_bench: how fast the operational quorum follows a lost node on the
// three-node online lab, next to the heartbeat daemon's own detection limit
// and to Corosync's votequorum on the same nodes.
//
// On the online lab (test/online_lab.h; dom1 online on nodes 1 to 3, node3
// killed once, so that every run starts from a majority of two):
//  - kill to the new OpQuorumState: node2 killed; the time until node1
//    enters NO_QUORUM (its RERORUVO_NOQUORUM_ER row, logged as the state is
//    stored), then OpQuorumState 2 read through the client class library to
//    confirm it; every run on a lab made anew;
//  - minority to the protect call: an owner registered on node1 (method 1),
//    the protect stand-in's system-log line after the same kill, counted
//    from the kill and from the NO_QUORUM row;
//  - hbsimd's own detection limit: interval x sensitivity of node1's
//    heartbeat description (the part of the times above that is the
//    heartbeat's);
//  - ties (a tie to its decision: "Operator" resolved by the test, the
//    SCSI shim): quorum_bench_ties.cpp, its figures printed here;
//  - Corosync (Debian's corosync, one daemon per lab node in a mount
//    namespace of its own, as online_bench runs it): node3's daemon killed,
//    then per run node2's: the kill to node1's quorum lost
//    (corosync-quorumtool), both times taken on the nodes' shared clock.
// QV_BENCH_RUNS sets the number of runs (default 20).  Ratios last.  Not a
// test: nothing here passes or fails on a time.
//
//   QV_SGSHIM_SANDBOX=1 tools/sandbox build/bin/quorum_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "corosync_lab.h"
#include "online_lab.h"
#include "quorum_bench_ties.h"

namespace {

using benchclock::Clock;
using pdlab::Driver;
using pdlab::has;

struct Series {
    std::vector<double> s;
    double at(double q) const {
        if (s.empty()) return 0;
        std::vector<double> v = s;
        std::sort(v.begin(), v.end());
        const size_t i = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
        return v[i];
    }
    double p50() const { return at(0.5); }
    double p99() const { return at(0.99); }
};

struct Figures {
    Series toState, toProtect, stateToProtect, cs;
    double hbInterval = 1, hbSensitivity = 4;
    std::string csMissing;
} g_f;

const std::string kCorosync = "/usr/sbin/corosync";
const std::string kQuorumTool = "/usr/sbin/corosync-quorumtool";
const std::string kCsDir = "/tmp/qbench-cs";

// A node's corosync under a shell that takes commands: "start", "kill"
// (SIGKILL; answers "killed T", T the time of day just before the signal),
// "wait N" (answers "quorate N" once a quorate membership of N votes
// shows), "lost" (answers "lost T" once corosync-quorumtool no longer shows
// a quorate membership, T the time of day it saw that), "quit".  corosync
// keeps its lock in /run and libqb its rings in /dev/shm, which the nodes
// share: both private.
std::string corosync_script() {
    const std::string status = kQuorumTool + " -s 2>/dev/null";
    return "mount -t tmpfs qbrun /run && mount -t tmpfs qbshm /dev/shm || exit 1\n"
           "cs=\n"
           "while read cmd n; do\n"
           "  case $cmd in\n"
           "  start) " +
           kCorosync + " -f -c " + kCsDir +
           "/corosync.conf </dev/null >/dev/null 2>&1 & cs=$!; echo started;;\n"
           "  kill) t=$(date +%s.%N); kill -KILL $cs; wait $cs; echo \"killed $t\";;\n"
           "  wait) until " +
           status + " | grep -q 'Quorate: *Yes' &&\n          [ \"$(" + status +
           " | awk '/Total votes/ {print $3}')\" = \"$n\" ]; do sleep 0.02; done;"
           " echo \"quorate $n\";;\n"
           "  lost) while " +
           status +
           " | grep -q 'Quorate: *Yes'; do :; done; echo \"lost $(date +%s.%N)\";;\n"
           "  quit) kill $cs; wait $cs; echo quit; exit 0;;\n"
           "  esac\n"
           "done\n";
}

double number_after(const std::string& line, const std::string& word) {
    const size_t p = line.find(word);
    return p == std::string::npos ? -1 : std::strtod(line.c_str() + p + word.size(), nullptr);
}

class QuorumBench : public onlab::OnlineLab {
  protected:
    // The system log's part written after `mark` (a size).
    static std::string syslog_after(size_t mark) {
        const std::string s = pdlab::slurp(pdlab::kSyslog);
        return mark < s.size() ? s.substr(mark) : "";
    }
    void heartbeat_limit() {
        std::istringstream in(pdlab::node_file(*lab, 1, "/var/qv/" + id + "/cfg/machine.lst"));
        for (std::string key; in >> key;) {
            if (key == "interval") in >> g_f.hbInterval;
            if (key == "sensitivity") in >> g_f.hbSensitivity;
        }
    }
    // One run on the lab as SetUp made it: dom1 online, an owner on node1,
    // node3 lost, then node2 killed.
    void one_run() {
        online_all();
        if (HasFatalFailure()) return;
        heartbeat_limit();
        // A node just online may have counted part of the membership: the
        // run starts from HAS_QUORUM, or the owner would be refused and a
        // lost node would change nothing.
        for (int k = 1; k <= 3; ++k) ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
        const auto r = client(1, {"action", "InformCritRsrc", "s:bench", "u:1"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        ASSERT_TRUE(has(onlab::line_with(r.out, "out 0 0 "), " 0")) << r.out;
        ASSERT_TRUE(lab->kill(3));
        for (int k = 1; k <= 2; ++k) {
            ASSERT_TRUE(onlab::wait_providers(*lab, k, 2)) << report();
            ASSERT_TRUE(wait_quorum(k, 0)) << "node" << k << report();
        }
        const size_t mark = pdlab::slurp(pdlab::kSyslog).size();
        const auto t = Clock::now();
        ASSERT_TRUE(lab->kill(2));
        double state = -1, protect = -1;
        const auto until = t + onlab::kSequencePatience;
        while ((state < 0 || protect < 0) && Clock::now() < until) {
            const std::string s = syslog_after(mark);
            if (state < 0 && has(s, "RERORUVO_NOQUORUM_ER")) state = seconds_since(t);
            if (protect < 0 && has(s, "critical resource protection method 1 requested"))
                protect = seconds_since(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_GE(state, 0) << "no NO_QUORUM on node1\n" << report();
        ASSERT_GE(protect, 0) << "no protect call on node1\n" << report();
        ASSERT_EQ(2, onlab::dom_attr(*lab, 1, "OpQuorumState")) << report();
        g_f.toState.s.push_back(state);
        g_f.toProtect.s.push_back(protect);
        g_f.stateToProtect.s.push_back(protect - state);
    }
    // A lab made anew for every run: a killed node booted again does not
    // yet rejoin the lab's group services reliably (the stand-in's open
    // fault of a node that comes back), and each run must start from three
    // nodes in one group.
    void peerdomd_runs() {
        for (int i = 0; i < runs(); ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            if (i > 0) {
                lab.reset();
                OnlineLab::SetUp();
                if (HasFatalFailure()) return;
            }
            one_run();
            if (HasFatalFailure()) return;
        }
    }
    void corosync_runs() {
        if (access(kCorosync.c_str(), X_OK) != 0 || access(kQuorumTool.c_str(), X_OK) != 0) {
            g_f.csMissing = "not installed (no corosync or corosync-quorumtool)";
            return;
        }
        std::vector<Driver> d(4);
        for (int k = 1; k <= 3; ++k) {
            pdlab::fs::create_directories(lab->path(k, kCsDir + "/state"));
            qvlab::put(*lab, k, kCsDir + "/corosync.conf",
                       benchcs::corosyncConf("quorumbench", kCsDir, 3));
            qvlab::put(*lab, k, kCsDir + "/run.sh", corosync_script());
            ASSERT_TRUE(d[size_t(k)].start(
                *lab, k, "qbcs", "unshare -m --propagation private sh " + kCsDir + "/run.sh"));
        }
        const auto patience = std::chrono::seconds(120);
        for (int k = 1; k <= 3; ++k) d[size_t(k)].tell("start");
        for (int k = 1; k <= 3; ++k)
            if (!has(d[size_t(k)].ask("wait 3", "quorate ", patience), "quorate 3")) {
                g_f.csMissing = "no quorate membership of 3 (node " + std::to_string(k) + ": " +
                                d[size_t(k)].out() +
                                pdlab::node_file(*lab, k, kCsDir + "/corosync.log") + ")";
                return;
            }
        if (!has(d[3].ask("kill", "killed", patience), "killed") ||
            !has(d[1].ask("wait 2", "quorate ", patience), "quorate 2")) {
            g_f.csMissing = "node3's daemon killed: no quorate membership of 2";
            return;
        }
        for (int i = 0; i < runs(); ++i) {
            const size_t mark = d[1].out().size();
            d[1].tell("lost");
            const std::string killed = d[2].ask("kill", "killed", patience);
            const std::string lost = d[1].answer_after(mark, "lost ", patience);
            const double from = number_after(killed, "killed "), to = number_after(lost, "lost ");
            if (from < 0 || to < 0) {
                g_f.csMissing = "run " + std::to_string(i) + ": no quorum change seen (" + killed +
                                "; " + lost + ")";
                return;
            }
            g_f.cs.s.push_back(to - from);
            d[2].tell("start");
            if (!has(d[1].ask("wait 2", "quorate ", patience), "quorate 2")) {
                g_f.csMissing = "run " + std::to_string(i) + ": node2 did not rejoin";
                return;
            }
        }
        for (int k = 1; k <= 2; ++k) d[size_t(k)].ask("quit", "quit", std::chrono::seconds(30));
    }
};

TEST_F(QuorumBench, KillToQuorumStateAndProtectionAndCorosync) {
    peerdomd_runs();
    if (HasFatalFailure()) return;
    // Corosync on the same nodes made anew: their addresses, none of the
    // domain's services.
    for (int k = 1; k <= 2; ++k) ASSERT_TRUE(lab->kill(k));
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(lab->revive(k));
    corosync_runs();
}

void print(const char* what, const Series& s) {
    std::printf("  %-58s p50 %6.3f  p99 %6.3f  (%zu runs)\n", what, s.p50(), s.p99(), s.s.size());
}

void report() {
    const Figures& f = g_f;
    const double limit = f.hbInterval * f.hbSensitivity;
    std::printf("\noperational quorum on three lab nodes (seconds):\n");
    print("node killed to NO_QUORUM on the survivor", f.toState);
    print("node killed to the protect call (owner registered)", f.toProtect);
    print("NO_QUORUM to the protect call", f.stateToProtect);
    std::printf("  hbsimd's own detection limit: interval %.2f x sensitivity %.0f = %.2f\n",
                f.hbInterval, f.hbSensitivity, limit);
    const QuorumTieFigures& t = quorumTieFigures();
    print("tie to its decision, \"Operator\" resolved by the test", {t.operatorDecision});
    print("tie to HAS_QUORUM by the SCSI shim's free disk", {t.scsiDecision});
    print("tie to PENDING_QUORUM, the disk held elsewhere", {t.scsiRefused});
    if (!t.skipped.empty()) std::printf("  ties skipped: %s\n", t.skipped.c_str());
    if (!f.csMissing.empty()) {
        std::printf("Corosync: the peer is missing: %s\n", f.csMissing.c_str());
    } else {
        std::printf("Corosync votequorum on the same nodes (seconds):\n");
        print("daemon killed to the survivor's quorum lost", f.cs);
    }
    if (limit > 0 && !f.toState.s.empty())
        std::printf("ratio kill to NO_QUORUM / hbsimd's detection limit (p50): %.2f\n",
                    f.toState.p50() / limit);
    if (!t.scsiDecision.empty() && !f.toState.s.empty() && f.toState.p50() > 0)
        std::printf("ratio SCSI tie to its decision / kill to NO_QUORUM (p50): %.2f\n",
                    Series{t.scsiDecision}.p50() / f.toState.p50());
    if (f.csMissing.empty() && f.cs.p50() > 0 && !f.toState.s.empty())
        std::printf("ratio kill to NO_QUORUM / Corosync kill to quorum lost (p50): %.2f\n",
                    f.toState.p50() / f.cs.p50());
}

}  // namespace

int main(int argc, char** argv) {
    if (getenv("QV_SANDBOX") == nullptr) {
        std::fprintf(stderr, "quorum_bench: run it inside tools/sandbox\n");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    report();
    return rc;
}
