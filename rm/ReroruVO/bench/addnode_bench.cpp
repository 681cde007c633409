// addnode_bench (a program, not a test: tools/sandbox build/bin/addnode_bench):
// nodes added to dom1 online on three lab nodes of six.
//  - one node (node4), then three at once (node4 to node6), each define
//    sent to the group leader's hub and split by the leader's trace into
//    the harvest (numbers, names, keys, harvest), the checks, the commit
//    (the topology update and the send until every node committed) and
//    the seeding; the undefine of the node between the two;
//  - the raw cost beside it: one session and one class action from the
//    leader to node4 (GetDomainState), timed alone; a define makes three
//    such rounds one after the other (key query, harvest, seeding), which
//    is its limit;
//  - UpdateIPConfig from four nodes at once (node4 started through its
//    resource): each node sends the leader the record a harvest sends for a
//    new interface "zbench0" on network 1's subnet (a second address
//    there), until every node's rows hold all four (each node watched on
//    its own); a send refused for a missing configuration majority is sent
//    again, counted; beside it the raw cost, the same four sessions and
//    class actions at once answered without a commit (a record of a node
//    of no peer node, 2632-010);
//  - Corosync (Debian's corosync) on the same nodes, one daemon per node in
//    a mount namespace of its own: three nodes quorate, then node4 added by
//    the configuration change, `corosync-cfgtool -R` on the three and node4
//    started, until node1 sees a quorate membership of four.
// The ratios come last.  Printed, not asserted.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "corosync_lab.h"
#include "online_lab.h"
#include "trace_records.h"

namespace {

using benchclock::Clock;
using benchclock::seconds_since;
using pdlab::bin;
using pdlab::Driver;
using pdlab::has;

struct Split {
    double harvest = 0, checks = 0, commit = 0, seeding = 0, total = 0, answer = 0;
};

// UpdateIPConfig from four nodes at once.
struct IPConfigFigures {
    double answered = 0, committed = 0, raw = 0;
    size_t refused = 0, resent = 0;  // sends refused at once (2632-072), and again
    double node[5] = {};             // when node k's rows held all four
};

struct Figures {
    Split one, three;
    IPConfigFigures ip;
    double undefine = 0, raw = 0;
    double cs_add = 0;
    std::string cs_missing, missing;
} g_f;

const std::string kCorosync = "/usr/sbin/corosync";
const std::string kCfgTool = "/usr/sbin/corosync-cfgtool";
const std::string kQuorumTool = "/usr/sbin/corosync-quorumtool";
const std::string kCsDir = "/tmp/addbench-cs";
// Network 1 of the lab, 10.61.1.0/24: the bench interfaces take .101 to .104.
const std::string kBenchNet = "10.61.1.";

// A node's corosync under a shell that takes commands: "start", "reload"
// (corosync-cfgtool -R), "wait N" (answers "quorate N" once a quorate
// membership of N shows), "quit".  Its lock in /run and libqb's rings in
// /dev/shm are private to the node.
std::string corosync_script() {
    return "mount -t tmpfs abrun /run && mount -t tmpfs abshm /dev/shm || exit 1\n"
           "cs=\n"
           "while read cmd n; do\n"
           "  case $cmd in\n"
           "  start) " +
           kCorosync + " -f -c " + kCsDir +
           "/corosync.conf </dev/null >/dev/null 2>&1 & cs=$!; echo started;;\n"
           "  reload) " +
           kCfgTool +
           " -R >/dev/null 2>&1; echo reloaded;;\n"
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

class AddNodeBench : public onlab::OnlineLab {
  protected:
    int nodes() const override { return 6; }
    int domain_nodes() const override { return 3; }

    qvtest::RunResult on_leader(std::vector<std::string> args) {
        const int leader = onlab::leader_number(*lab, 1);
        args.insert(args.begin(), {"-H", node(leader), "-C", "Zyb.PeerNode"});
        return client(leader == 2 ? 3 : 2, args);
    }
    // The steps of the define of `name` in the leader's trace.
    bool split_of(const std::string& name, Split* out) {
        const int leader = onlab::leader_number(*lab, 1);
        const auto records = benchtrace::traceOf(*lab, leader);
        int64_t at[5] = {-1, -1, -1, -1, -1};
        const char* const steps[5] = {"begins", "harvested", "checked", "committed", "answered"};
        int next = 0;
        for (size_t i = records.size(); i-- > 0;)
            if (has(records[i].text, "add of " + name + " and ")) {
                at[0] = records[i].us;
                for (size_t j = i; j < records.size() && next < 5; ++j)
                    if (has(records[j].text, "add of " + name + (next == 0 ? " and " : " ")) &&
                        has(records[j].text, steps[next]))
                        at[next++] = records[j].us;
                break;
            }
        if (next < 5) return false;
        out->harvest = (at[1] - at[0]) / 1e6;
        out->checks = (at[2] - at[1]) / 1e6;
        out->commit = (at[3] - at[2]) / 1e6;
        out->seeding = (at[4] - at[3]) / 1e6;
        out->total = (at[4] - at[0]) / 1e6;
        return true;
    }
    void timed_define(const std::vector<std::string>& args, const std::string& name, Split* out) {
        const auto t = Clock::now();
        const auto r = on_leader(args);
        out->answer = seconds_since(t);
        ASSERT_EQ(0, r.status) << r.out << r.err << report();
        if (!split_of(name, out)) g_f.missing += "no trace steps of the add of " + name + "; ";
    }

    // pdclient on nodes 1 to 4 at once, `args(k)` for node k; the seconds
    // until the last answered.  False when one refused with other than
    // `refusal` (nothing: none may refuse).
    // With `busy`, the nodes refused for a missing configuration majority
    // (2632-072, the state a harvest meets while another commit runs) are
    // listed there instead.
    bool at_once(const std::function<std::vector<std::string>(int)>& args, double* seconds,
                 const std::string& refusal = "", std::vector<int>* busy = nullptr) {
        std::vector<qvtest::RunResult> r(5);
        std::vector<std::thread> t;
        const auto t0 = Clock::now();
        for (int k = 1; k <= 4; ++k) t.emplace_back([&, k] { r[size_t(k)] = client(k, args(k)); });
        for (std::thread& x : t) x.join();
        *seconds = seconds_since(t0);
        for (int k = 1; k <= 4; ++k) {
            const auto& x = r[size_t(k)];
            const bool ok = refusal.empty() ? x.status == 0 : has(x.out, refusal);
            if (!ok && busy != nullptr && has(x.out, "2632-072")) {
                busy->push_back(k);
            } else if (!ok) {
                g_f.missing +=
                    "UpdateIPConfig from node" + std::to_string(k) + ": " + x.out + x.err + "; ";
                return false;
            }
        }
        return true;
    }
    // The lines of node k's own rows of "zbench0" (its hub, its daemon's
    // copy of the domain's configuration) that show a bench address.
    size_t bench_rows(int k) {
        const auto r = lab->run(
            k, {bin("reslister"), "-s", "Zyb.NetworkInterface::Name=='zbench0'::IPAddress"});
        size_t n = 0;
        for (const std::string& l : qvtest::lines_of(r.out)) n += l.rfind(kBenchNet + "10", 0) == 0;
        return n;
    }
    void ipconfig_from_four() {
        const int leader = onlab::leader_number(*lab, 1);
        std::string ids[5];
        for (int k = 1; k <= 4; ++k) {
            const auto r = client(1, {"-C", "Zyb.PeerNode", "attrs", node(k), "NodeIDs"});
            const std::string l = onlab::line_with(r.out, "NodeIDs=");
            ids[k] = l.empty() ? "" : l.substr(l.find('=') + 1, l.find(',') - l.find('=') - 1);
            if (ids[k].empty()) {
                g_f.missing += "no node id of " + node(k) + ": " + r.out + "; ";
                return;
            }
        }
        // The record of a new interface as a harvest sends it: added, no
        // handle yet, broadcast, heartbeat on, no group (the leader's
        // topology update gives one).
        const auto update = [&](const std::string& nodeId, int k) {
            return std::vector<std::string>{"-H",
                                            node(leader),
                                            "-C",
                                            "Zyb.NetworkInterface",
                                            "action",
                                            "UpdateIPConfig",
                                            "u:0",
                                            "s:zbench0",
                                            "u:1",
                                            "h:",
                                            "U:" + nodeId,
                                            "u:1",
                                            "s:" + kBenchNet + std::to_string(100 + k),
                                            "s:255.255.255.0",
                                            "s:" + kBenchNet + "0",
                                            "e:",
                                            "s:zbench0",
                                            "e:",
                                            "u:1"};
        };
        if (!at_once([&](int k) { return update("0x1", k); }, &g_f.ip.raw, "2632-010")) return;
        std::vector<std::thread> watch;
        const auto t0 = Clock::now();
        const auto until = t0 + onlab::kSequencePatience;
        for (int k = 1; k <= 4; ++k)
            watch.emplace_back([&, k] {
                while (bench_rows(k) < 4 && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                g_f.ip.node[k] = seconds_since(t0);
            });
        std::vector<int> busy;
        bool sent = at_once([&](int k) { return update(ids[k], k); }, &g_f.ip.answered, "", &busy);
        // A refused harvest sends its record again at its next run; here at
        // once, each time it is refused.
        for (int k : busy)
            for (int tries = 0; sent; ++tries) {
                const auto r = client(k, update(ids[k], k));
                if (r.status == 0) break;
                ++g_f.ip.resent;
                if (!has(r.out, "2632-072") || tries == 50) {
                    g_f.missing += "UpdateIPConfig from " + node(k) + ": " + r.out + r.err + "; ";
                    for (int j = 1; j <= 4; ++j)
                        g_f.missing += node(j) + " " + pdlab::status_of(*lab, j, "Zyb.ReroruVO") +
                                       " " +
                                       onlab::line_with(onlab::long_status(*lab, j, "Zyb.ReroruVO"),
                                                        "Providers:") +
                                       "; ";
                    // Group services' own account of the members that left.
                    for (int j = 1; j <= 4; ++j) {
                        hbsim::Control gs(pdlab::gs_control(*lab, j, id));
                        for (const auto& l : gs.lines("log"))
                            if (has(l, "description") || has(l, "goodbye") || has(l, "leave") ||
                                has(l, "closed") || has(l, "connect id"))
                                g_f.missing += "\n gs" + std::to_string(j) + ": " + l;
                    }
                    sent = false;
                }
            }
        g_f.ip.refused = busy.size();
        for (std::thread& x : watch) x.join();
        if (!sent) return;
        for (int k = 1; k <= 4; ++k) {
            if (bench_rows(k) < 4) g_f.missing += node(k) + " lacks zbench0 rows; ";
            g_f.ip.committed = std::max(g_f.ip.committed, g_f.ip.node[k]);
        }
    }

    void corosync() {
        if (access(kCorosync.c_str(), X_OK) != 0 || access(kCfgTool.c_str(), X_OK) != 0 ||
            access(kQuorumTool.c_str(), X_OK) != 0) {
            g_f.cs_missing = "not installed (no corosync, corosync-cfgtool or corosync-quorumtool)";
            return;
        }
        std::vector<Driver> d(5);
        for (int k = 1; k <= 4; ++k) {
            pdlab::fs::create_directories(lab->path(k, kCsDir + "/state"));
            qvlab::put(*lab, k, kCsDir + "/corosync.conf",
                       benchcs::corosyncConf("addnodebench", kCsDir, k == 4 ? 4 : 3));
            qvlab::put(*lab, k, kCsDir + "/run.sh", corosync_script());
            ASSERT_TRUE(d[size_t(k)].start(
                *lab, k, "cs", "unshare -m --propagation private sh " + kCsDir + "/run.sh"));
        }
        const auto patience = std::chrono::seconds(120);
        for (int k = 1; k <= 3; ++k) d[size_t(k)].tell("start");
        if (!has(d[1].ask("wait 3", "quorate ", patience), "quorate 3")) {
            g_f.cs_missing = "no quorate membership of 3: " + d[1].out();
            return;
        }
        const auto t = Clock::now();
        for (int k = 1; k <= 3; ++k)
            qvlab::put(*lab, k, kCsDir + "/corosync.conf",
                       benchcs::corosyncConf("addnodebench", kCsDir, 4));
        for (int k = 1; k <= 3; ++k) d[size_t(k)].ask("reload", "reloaded", patience);
        d[4].tell("start");
        if (!has(d[1].ask("wait 4", "quorate ", patience), "quorate 4")) {
            g_f.cs_missing = "node4 not in a quorate membership of 4: " + d[1].out() +
                             pdlab::node_file(*lab, 1, kCsDir + "/corosync.log");
            return;
        }
        g_f.cs_add = seconds_since(t);
        for (int k = 1; k <= 4; ++k) d[size_t(k)].ask("quit", "quit", std::chrono::seconds(30));
    }
};

TEST_F(AddNodeBench, AddOneAndThreeNodesAndCorosync) {
    online_all();
    if (HasFatalFailure()) return;
    // The raw round: one session and one class action from the leader.
    const int leader = onlab::leader_number(*lab, 1);
    const auto t = Clock::now();
    const auto raw = client(leader, {"-H", "node4", "action", "GetDomainState"});
    g_f.raw = seconds_since(t);
    if (raw.status == 2) g_f.missing += "GetDomainState not answered: " + raw.out + "; ";

    timed_define({"define", "Name=s:node4"}, "node4", &g_f.one);
    if (HasFatalFailure()) return;
    auto u = Clock::now();
    const auto r = on_leader({"undefine", "node4"});
    g_f.undefine = seconds_since(u);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    timed_define({"define", "Name=s:node4", "-n", "node5", "-n", "node6"}, "node4", &g_f.three);
    if (HasFatalFailure()) return;
    const auto start = client(2, {"-C", "Zyb.PeerNode", "online", "node4"});
    ASSERT_EQ(0, start.status) << start.out << start.err << report();
    for (int k = 1; k <= 4; ++k) ASSERT_TRUE(onlab::wait_providers(*lab, k, 4)) << report();
    ipconfig_from_four();
    offline_on(1);
    corosync();
}

void print_split(const char* what, const Split& s) {
    std::printf(
        "  %s: answer %.3f s; the leader's steps %.3f s: harvest %.3f, checks %.3f, commit "
        "%.3f, seeding %.3f\n",
        what, s.answer, s.total, s.harvest, s.checks, s.commit, s.seeding);
}

void report() {
    const Figures& f = g_f;
    std::printf("\nnodes added to dom1 online on three lab nodes:\n");
    print_split("one node   ", f.one);
    print_split("three nodes", f.three);
    std::printf("  undefine of one node: %.3f s\n", f.undefine);
    std::printf(
        "  raw: one session and class action from the leader to node4: %.3f s"
        " (a define's limit, three such rounds: %.3f s)\n",
        f.raw, 3 * f.raw);
    if (!f.missing.empty()) std::printf("  missing: %s\n", f.missing.c_str());
    std::printf(
        "UpdateIPConfig from four nodes at once: answered %.3f s, committed on every node %.3f s"
        " (node1 %.3f, node2 %.3f, node3 %.3f, node4 %.3f)\n",
        f.ip.answered, f.ip.committed, f.ip.node[1], f.ip.node[2], f.ip.node[3], f.ip.node[4]);
    std::printf(
        "  refused for a missing configuration majority while another commit ran: %zu of 4"
        " (sent again at once, refused again %zu times)\n",
        f.ip.refused, f.ip.resent);
    std::printf(
        "  raw: the same four sessions and class actions, answered without a commit: %.3f s\n",
        f.ip.raw);
    if (f.raw > 0 && f.one.answer > 0)
        std::printf("ratio one node / raw limit: %.1f\n", f.one.answer / (3 * f.raw));
    if (f.ip.raw > 0 && f.ip.committed > 0)
        std::printf("ratio four UpdateIPConfig committed / raw: %.1f\n", f.ip.committed / f.ip.raw);
    if (!f.cs_missing.empty()) {
        std::printf("Corosync: the peer is missing: %s\n", f.cs_missing.c_str());
        return;
    }
    std::printf(
        "Corosync on the same nodes: node4 added (configuration, cfgtool -R, start) to a"
        " quorate membership of 4: %.3f s\n",
        f.cs_add);
    if (f.cs_add > 0 && f.one.answer > 0)
        std::printf("ratio one node / Corosync addition: %.1f\n", f.one.answer / f.cs_add);
}

}  // namespace

int main(int argc, char** argv) {
    if (getenv("QV_SANDBOX") == nullptr) {
        std::fprintf(stderr, "addnode_bench: run it inside tools/sandbox\n");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    report();
    return rc;
}
