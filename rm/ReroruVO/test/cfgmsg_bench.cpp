// cfgmsg_bench: group messages of peerdomd's provider on 2 and 3 lab nodes
// of one domain, next to group services' own limit and Corosync's process
// groups between the same nodes, in the same run.
//
// For each lab: the domain's topology and group services started by
// peerdomd's subsystem control, then
//  - gssimd's raw two-phase round trip: a libgrpsvc member of an n-phase
//    group on every node, node 1's changing the group's state, every
//    member approving (what any protocol of the provider costs at least);
//  - cfgprovdrv (controller and provider of "Zyb.ReroruVO") on every node:
//    configuration updates of 1 KB, 64 KB and 1 MB sent by node 1, then by
//    nodes 1 and 2 at once (their sends collide and are retried): the time
//    until send_message returns, every node having voted on every segment
//    and committed (p50, p99) and messages per second;
//  - Corosync (Debian's corosync, one daemon per lab node in its network
//    namespace, configuration and runtime files in the node's /tmp):
//    cfgmsg_cpg_bench multicasts messages of the same sizes with
//    cpg_mcast_joined in agreed order, each done when it came back in order
//    and every other member acknowledged it.
// The ratios last: peerdomd against the raw round trip, and against
// Corosync at 1 KB (the goal: within 3 times).
//
//   tools/sandbox build/bin/cfgmsg_bench [ROUNDS]
//
// ROUNDS (default 200) messages of 1 KB, a quarter as many of 64 KB, a
// twentieth of 1 MB (at least 3).  It uses the tests' lab (a gtest program
// for their fixtures); not a test: nothing here passes or fails on a time.
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

#include "grpsvc/du_di.h"
#include "gs_attrs.h"
#include "peerdom_lab.h"

namespace {

using Clock = std::chrono::steady_clock;
using pdlab::bin;
using pdlab::Driver;
using pdlab::has;

std::string g_self;
int g_rounds = 200;
const std::vector<int> kSizes = {1024, 65536, 1048576};
const std::string kCorosync = "/usr/sbin/corosync";

int rounds_for(int size) {
    return size <= 1024    ? g_rounds
           : size <= 65536 ? std::max(5, g_rounds / 4)
                           : std::max(3, g_rounds / 20);
}

// ---- gssimd's raw two-phase round trip, run on the lab's nodes ------------------------------

int& g_approved = gstest::counting::approved;
int& g_nphase = gstest::counting::nphase;
du_di_descriptor_t g_fd = -1;

// One wait for the daemon (and standard input when `input`): false once
// standard input ended.
bool pump(bool input) {
    pollfd p[2] = {{g_fd, POLLIN, 0}, {0, POLLIN, 0}};
    poll(p, input ? 2 : 1, 1000);
    if (du_di_dispatch(DU_DI_NON_BLOCKING) != DU_DI_OK) {
        std::fprintf(stderr, "cfgmsg_bench: group services went away\n");
        std::exit(1);
    }
    if (input && p[1].revents != 0) {
        char b[64];
        if (read(0, b, sizeof b) <= 0) return false;
    }
    return true;
}

void wait_for(int& counter, int want) {
    while (counter < want) pump(false);
}

// Joins the n-phase group; its token.
du_di_token_t raw_join(du_di_group_attributes_t& a) {
    du_di_responsiveness_t r{};
    if (du_di_setup(12, 7, &g_fd, DU_DI_SOCKET_NO_SIGNAL, &r, nullptr, nullptr,
                    gstest::counting::on_delayed, nullptr) != DU_DI_OK) {
        std::fprintf(stderr, "cfgmsg_bench: group-services set-up failed\n");
        std::exit(1);
    }
    a = gstest::one_phase_attrs("CfgMsgRaw");
    a.gs_num_phases = DU_DI_N_PHASE;
    du_di_proposal_info_t p = gstest::counting::join_proposal(&a);
    du_di_token_t t = -1;
    du_di_join(&t, &p);
    return t;
}

void vote(du_di_token_t t) { du_di_vote(t, DU_DI_VOTE_APPROVE, nullptr, nullptr, DU_DI_NULL_VOTE); }

// A member approving every protocol until its standard input ends.
int raw_member() {
    du_di_group_attributes_t a;
    const du_di_token_t t = raw_join(a);
    int voted = 0;
    bool joined = false;
    while (pump(true)) {
        for (; voted < g_nphase; ++voted) vote(t);
        if (!joined && g_approved > 0) {
            joined = true;
            std::printf("raw joined\n");
            std::fflush(stdout);
        }
    }
    du_di_quit();
    return 0;
}

// The member of node 1: `count` two-phase state changes.
int raw_propose(int count) {
    du_di_group_attributes_t a;
    const du_di_token_t t = raw_join(a);
    wait_for(g_nphase, 1);
    vote(t);
    wait_for(g_approved, 1);
    char value[16] = "state-value";
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        du_di_proposal_info_t s{};
        s._gs_state_change_request = {DU_DI_N_PHASE, 0, {11, value}};
        const int nphase = g_nphase, approved = g_approved;
        const auto t0 = Clock::now();
        du_di_change_state_value(t, &s);
        wait_for(g_nphase, nphase + 1);
        vote(t);
        wait_for(g_approved, approved + 1);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("raw p50=%.1f p99=%.1f\n", us[us.size() / 2],
                us[std::min(us.size() - 1, us.size() * 99 / 100)]);
    du_di_quit();
    return 0;
}

// ---- the figures ----------------------------------------------------------------------------

struct Timing {
    double p50 = 0, p99 = 0, rate = 0, collisions = 0, self50 = 0;
    bool ok = false;
};

Timing timing(const std::string& line) {
    Timing t;
    std::istringstream in(line);
    std::map<std::string, double> m;
    for (std::string w; in >> w;)
        if (auto eq = w.find('='); eq != std::string::npos)
            m[w.substr(0, eq)] = std::atof(w.c_str() + eq + 1);
    t.ok = m.count("p50") != 0;
    t.p50 = m["p50"];
    t.p99 = m["p99"];
    t.rate = m["rate"];
    t.collisions = m["collisions"];
    t.self50 = m["self50"];
    return t;
}

// Two senders at once: the slower one's latencies, their rates together.
Timing together(const Timing& a, const Timing& b) {
    Timing t;
    t.ok = a.ok && b.ok;
    t.p50 = std::max(a.p50, b.p50);
    t.p99 = std::max(a.p99, b.p99);
    t.rate = a.rate + b.rate;
    t.collisions = a.collisions + b.collisions;
    t.self50 = std::max(a.self50, b.self50);
    return t;
}

struct Figures {
    double raw_p50 = 0, raw_p99 = 0;
    // (size, senders) -> timing
    std::map<std::pair<int, int>, Timing> rvo, cpg;
    std::string cpg_missing;
};

std::map<int, Figures> g_all;

// The same benchmark command to node 1 alone, then to nodes 1 and 2 at
// once, for each size: `command` followed by the size and the count.
void each_size(Driver* d, std::map<std::pair<int, int>, Timing>& into, const std::string& command,
               const char* what, int n) {
    const auto patience = std::chrono::minutes(20);
    for (int size : kSizes) {
        const std::string c =
            command + " " + std::to_string(size) + " " + std::to_string(rounds_for(size));
        into[{size, 1}] = timing(d[1].ask(c, "bench ", patience));
        const size_t m1 = d[1].out().size(), m2 = d[2].out().size();
        d[1].tell(c);
        d[2].tell(c);
        into[{size, 2}] = together(timing(d[1].answer_after(m1, "bench ", patience)),
                                   timing(d[2].answer_after(m2, "bench ", patience)));
        std::fprintf(stderr, "%d nodes: %s %d bytes: p50 %.0f us, two senders %.0f us\n", n, what,
                     size, into[{size, 1}].p50, into[{size, 2}].p50);
    }
}

// The configuration of node k's corosync: the lab's nodes 1..n on
// network 0, no encryption (the lab's links are private), its state
// directory in the node's /tmp.
std::string corosync_conf(int n) {
    std::string c =
        "totem {\n  version: 2\n  cluster_name: cfgmsgbench\n  transport: knet\n"
        "  crypto_cipher: none\n  crypto_hash: none\n}\nnodelist {\n";
    for (int k = 1; k <= n; ++k)
        c += "  node {\n    ring0_addr: " + qvlab::Lab::address(0, k) +
             "\n    nodeid: " + std::to_string(k) + "\n    name: node" + std::to_string(k) +
             "\n  }\n";
    return c +
           "}\nlogging {\n  to_stderr: no\n  to_syslog: no\n  to_logfile: yes\n"
           "  logfile: /tmp/cfgmsg-cs/corosync.log\n  timestamp: on\n}\n"
           "system {\n  state_dir: /tmp/cfgmsg-cs/state\n  move_to_root_cgroup: no\n"
           "  sched_rr: no\n}\n";
}

// Corosync on nodes 1..n with cfgmsg_cpg_bench beside each.  corosync keeps
// its lock file in /run and libqb its rings in /dev/shm, which the nodes
// share: each node's pair runs in a mount namespace of its own with both
// private.  The pair ends when cfgmsg_cpg_bench does (corosync by its pid).
void corosync_side(qvlab::Lab& lab, int n, Figures& f) {
    const std::string cpg = bin("cfgmsg_cpg_bench");
    if (access(cpg.c_str(), X_OK) != 0) {
        f.cpg_missing = "not built (no libcpg-dev)";
        return;
    }
    if (access(kCorosync.c_str(), X_OK) != 0) {
        f.cpg_missing = "not installed (no corosync)";
        return;
    }
    std::vector<Driver> d(static_cast<size_t>(n + 1));
    for (int k = 1; k <= n; ++k) {
        std::filesystem::create_directories(lab.path(k, "/tmp/cfgmsg-cs/state"));
        qvlab::put(lab, k, "/tmp/cfgmsg-cs/corosync.conf", corosync_conf(n));
        const std::string inner =
            "mount -t tmpfs cfgmsgrun /run && mount -t tmpfs cfgmsgshm /dev/shm && "
            "{ " +
            kCorosync + " -f -c /tmp/cfgmsg-cs/corosync.conf < /dev/null & cs=$!; " + cpg + " " +
            std::to_string(n) + "; kill $cs; wait $cs; }";
        d[static_cast<size_t>(k)].start(lab, k, "cpg",
                                        "unshare -m --propagation private sh -c '" + inner + "'");
    }
    for (int k = 1; k <= n; ++k)
        if (!has(d[static_cast<size_t>(k)].answer_after(0, "ready ", std::chrono::seconds(120)),
                 "members=" + std::to_string(n))) {
            f.cpg_missing = "did not form a group of " + std::to_string(n) + " (node " +
                            std::to_string(k) + ": " + d[static_cast<size_t>(k)].out() +
                            pdlab::node_file(lab, k, "/tmp/cfgmsg-cs/corosync.log") + ")";
            return;
        }
    each_size(d.data(), f.cpg, "send", "corosync", n);
    for (int k = 1; k <= n; ++k) d[static_cast<size_t>(k)].tell("quit");
    for (int k = 1; k <= n; ++k) {
        int status = 0;
        qvtest::eventually(
            [&] { return waitpid(d[static_cast<size_t>(k)].pid, &status, WNOHANG) != 0; },
            std::chrono::seconds(30));
    }
}

Figures measure(qvlab::Lab& lab, int n) {
    Figures f;
    const std::string id = pdlab::new_id();
    pdlab::start_domain(lab, n, id);
    if (::testing::Test::HasFatalFailure()) return f;

    // The raw round trip: members on nodes 2..n, then node 1's proposer.
    {
        std::vector<Driver> m(static_cast<size_t>(n + 1));
        for (int k = 2; k <= n; ++k) {
            m[static_cast<size_t>(k)].start(lab, k, "raw", g_self + " raw-member");
            EXPECT_TRUE(has(m[static_cast<size_t>(k)].answer_after(0, "raw joined"), "joined"))
                << m[static_cast<size_t>(k)].out();
        }
        const auto r = lab.run(1, {g_self, "raw-propose", std::to_string(g_rounds * 2)},
                               {.deadline = std::chrono::minutes(10)});
        const Timing t = timing(r.out);
        EXPECT_TRUE(t.ok) << r.out << r.err;
        f.raw_p50 = t.p50;
        f.raw_p99 = t.p99;
        std::fprintf(stderr, "%d nodes: raw two-phase round trip p50 %.0f us\n", n, f.raw_p50);
    }

    // peerdomd's provider on every node, joined in turn.
    {
        std::vector<Driver> d(static_cast<size_t>(n + 1));
        for (int k = 1; k <= n; ++k) {
            Driver& x = d[static_cast<size_t>(k)];
            EXPECT_TRUE(x.start(lab, k, "cfgprov", bin("cfgprovdrv")));
            EXPECT_TRUE(has(x.ask("init", "init "), "init ok")) << x.out();
            x.ask("version 5", "version ");
            x.ask("quiet on", "quiet ");
            EXPECT_TRUE(has(x.ask("connect", "connect "), "connect rc=0 ")) << x.out();
        }
        for (int k = 1; k <= n; ++k)
            EXPECT_TRUE(
                has(d[static_cast<size_t>(k)].ask("join", "join rc=", std::chrono::seconds(90)),
                    "join rc=0"))
                << d[static_cast<size_t>(k)].out();
        if (::testing::Test::HasFailure()) return f;
        each_size(d.data(), f.rvo, "bench 3", "peerdomd", n);
        for (int k = 1; k <= n; ++k) d[static_cast<size_t>(k)].tell("exit");
    }

    // The domain's services stop: Corosync has the nodes to itself.
    for (int k = 1; k <= n; ++k) {
        qvtest::RunOptions o;
        o.input = "stop qvhags qvhats\nexit\n";
        lab.run(k, {bin("srcctldrv")}, o);
    }
    corosync_side(lab, n, f);
    return f;
}

class Bench : public pdlab::PeerDomLab {};
class TwoNodes : public Bench {
  protected:
    int nodes() const override { return 2; }
};
class ThreeNodes : public Bench {
  protected:
    int nodes() const override { return 3; }
};

TEST_F(TwoNodes, GroupMessages) { g_all[2] = measure(*lab, 2); }
TEST_F(ThreeNodes, GroupMessages) { g_all[3] = measure(*lab, 3); }

std::string size_text(int size) {
    return size >= 1048576 ? std::to_string(size / 1048576) + " MB"
                           : std::to_string(size / 1024) + " KB";
}

// The figures, after gtest's own lines: the ratios last.
void report() {
    std::printf(
        "\ngroup messages: peerdomd's provider (configuration updates, every node voting on "
        "every segment and committing) and Corosync CPG (cpg_mcast_joined, agreed order, "
        "acknowledged by every other member; cpg order: the median until it came back in order, "
        "before the acknowledgements); latency in microseconds, rate in messages/s; "
        "%d messages of 1 KB, %d of 64 KB, %d of 1 MB\n",
        rounds_for(1024), rounds_for(65536), rounds_for(1048576));
    std::printf("%-5s %-7s %-7s | %10s %10s %9s %6s | %10s %10s %9s %10s | %7s\n", "nodes", "size",
                "senders", "p50", "p99", "rate", "coll.", "cpg p50", "cpg p99", "cpg rate",
                "cpg order", "p50/cpg");
    for (auto& [n, f] : g_all)
        for (auto& [key, t] : f.rvo) {
            const Timing c = f.cpg.count(key) ? f.cpg[key] : Timing{};
            std::printf("%-5d %-7s %-7d | %10.0f %10.0f %9.1f %6.0f | ", n,
                        size_text(key.first).c_str(), key.second, t.p50, t.p99, t.rate,
                        t.collisions);
            if (c.ok)
                std::printf("%10.0f %10.0f %9.1f %10.0f | %7.2f\n", c.p50, c.p99, c.rate, c.self50,
                            t.p50 / c.p50);
            else
                std::printf("%10s %10s %9s %10s | %7s\n", "-", "-", "-", "-", "-");
        }
    for (auto& [n, f] : g_all) {
        std::printf("%d nodes: gssimd raw two-phase round trip p50 %.0f us, p99 %.0f us\n", n,
                    f.raw_p50, f.raw_p99);
        if (!f.cpg_missing.empty())
            std::printf("%d nodes: Corosync CPG: the peer is missing: %s\n", n,
                        f.cpg_missing.c_str());
    }
    for (auto& [n, f] : g_all) {
        const Timing& t = f.rvo[{1024, 1}];
        std::printf("ratio %d nodes 1 KB peerdomd p50 / gssimd raw round trip: %.2f\n", n,
                    f.raw_p50 > 0 ? t.p50 / f.raw_p50 : 0);
    }
    for (auto& [n, f] : g_all) {
        const Timing& t = f.rvo[{1024, 1}];
        if (f.cpg.count({1024, 1}) != 0 && f.cpg[{1024, 1}].ok)
            std::printf("ratio %d nodes 1 KB peerdomd p50 / Corosync CPG p50: %.2f (goal: 3)\n", n,
                        t.p50 / f.cpg[{1024, 1}].p50);
        else
            std::printf("ratio %d nodes 1 KB peerdomd / Corosync CPG: the peer is missing\n", n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_self = bin("cfgmsg_bench");
    if (argc >= 2 && std::string(argv[1]) == "raw-member") return raw_member();
    if (argc >= 3 && std::string(argv[1]) == "raw-propose") return raw_propose(std::atoi(argv[2]));
    if (getenv("QV_SANDBOX") == nullptr) {
        std::fprintf(stderr, "cfgmsg_bench: run it inside tools/sandbox\n");
        return 2;
    }
    if (argc >= 2 && argv[1][0] != '-') g_rounds = std::max(10, std::atoi(argv[1]));
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    report();
    return rc;
}
