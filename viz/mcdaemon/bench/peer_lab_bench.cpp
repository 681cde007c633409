// monitord_peer_lab_bench: the hub's round trips to other nodes of the lab
// next to reliable messaging's own between the same nodes, in the same run.
//
// For 2, 3 and 8 nodes: the hub on node 1 as management control point (DD),
// `vizpeer -A` as the managed nodes (each command answered at once with an
// enumerate-shaped answer without handles; the last node answering after a
// delay for the "one node slow" figures).  A client on node 1 in
// management-domain scope times enumerates and persistent queries of
// Test.B by selection (node 1's own manager answers too); p50 and p99.
// Before the hub starts, `prmnode` in the same DRC form on the same nodes
// times ackrelay's round trip (one message in flight per node, the size of
// the enumerate's peer command) as prm_bench does.  Then the no-node error
// latency: a peer's daemon killed (SIGKILL) with an enumerate outstanding, the time
// until the client has its answer (heartbeats every 2 s, down after 3).
//
//   tools/sandbox build/bin/monitord_peer_lab_bench [ROUNDS]   (default 300)
//
// It uses the hub tests' lab support (a gtest program for their fixtures;
// not a test: nothing here passes or fails on a time).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

#include "mcd_peermsg.h"
#include "peer_lab_support.h"
#include "resclient/mc_api.h"

namespace {

using Clock = std::chrono::steady_clock;
int g_rounds = 300;
std::string g_self;
constexpr int kSlowMs = 5;
constexpr int kCommandBytes = 384;  // the enumerate's peer command

// ---- the client, run on node 1 ------------------------------------------------------------

double micros_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// One command; its first response's error, or -1 when it failed whole.
long one(mc_sess_hndl_t h, bool query) {
    qv_uint32_t n = 0;
    long error = -1;
    if (query) {
        mc_query_rsp_t* r = nullptr;
        qv_char_t name[] = "Name";
        qv_char_t* names[] = {name};
        if (mc_query_p_select_bp_1(h, &r, &n, "Test.B", "Name == \"x\"", names, 1) == 0 && n > 0)
            error = static_cast<long>(r[0].mc_error.mc_errnum);
        if (r != nullptr) mc_free_response_1(r);
    } else {
        mc_enumerate_rsp_t* r = nullptr;
        if (mc_enumerate_resources_bp_1(h, &r, &n, "Test.B", "Name == \"x\"") == 0 && n > 0)
            error = static_cast<long>(r[n - 1].mc_error.mc_errnum);
        if (r != nullptr) mc_free_response_1(r);
    }
    return error;
}

int client(const std::string& what, int rounds) {
    mc_sess_hndl_t h{};
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_DM_SCOPE, &h) != 0) {
        std::printf("no session\n");
        return 1;
    }
    if (what == "one") {
        const auto t0 = Clock::now();
        const long e = one(h, false);
        std::printf("one us=%.0f error=0x%lx\n", micros_since(t0), e);
        return 0;
    }
    const bool query = what == "query";
    for (int i = 0; i < 5; ++i) one(h, query);  // the manager started and bound
    std::vector<double> us;
    long errors = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (one(h, query) < 0) ++errors;
        us.push_back(micros_since(t0));
    }
    std::sort(us.begin(), us.end());
    std::printf("%s p50=%.1f p99=%.1f failed=%ld\n", what.c_str(), us[us.size() / 2],
                us[std::min(us.size() - 1, us.size() * 99 / 100)], errors);
    mc_end_session_1(h);
    return 0;
}

// ---- the lab --------------------------------------------------------------------------------

std::map<std::string, double> fields(const std::string& line) {
    std::map<std::string, double> m;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        if (auto eq = w.find('='); eq != std::string::npos)
            m[w.substr(0, eq)] = std::atof(w.c_str() + eq + 1);
    return m;
}

std::string line_of(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::string found;
    for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) found = l;
    return found;
}

// A program on a node reading its commands from a FIFO, its output in a log.
struct Fed {
    int fd = -1;
    pid_t pid = -1;
    std::string log;
    void start(qvlab::Lab& lab, int k, const std::string& name, const std::string& cmd) {
        const std::string fifo = lab.path(k, "/tmp/" + name + ".in");
        unlink(fifo.c_str());
        mkfifo(fifo.c_str(), 0600);
        fd = open(fifo.c_str(), O_RDWR);
        log = "/tmp/peer_lab_bench_" + name + std::to_string(k) + ".log";
        unlink(log.c_str());
        pid = lab.spawn(k, {"sh", "-c", "exec " + cmd + " < /tmp/" + name + ".in"}, log);
    }
    void say(const std::string& c) const {
        const std::string l = c + "\n";
        if (write(fd, l.data(), l.size()) < 0) std::perror("write");
    }
    bool seen(const std::string& text, int seconds = 120) const {
        if (qvtest::eventually([&] { return slurp(log).find(text) != std::string::npos; },
                               std::chrono::seconds(seconds)))
            return true;
        std::fprintf(stderr, "no \"%s\" in %s:\n%s\n", text.c_str(), log.c_str(),
                     slurp(log).c_str());
        return false;
    }
    void stop() {
        say("quit");
        int status = 0;
        qvtest::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                           std::chrono::seconds(30));
        close(fd);
    }
};

std::string node_id(int k) { return "0x" + std::to_string(k * 1001); }
// ackrelay's tokens: node k as node 1 knows it, node 1 as the others do.
std::string managed_token(int k) { return std::to_string(0x10000000 | k); }

// The last "bench" line of a prmnode log that is not `but`.
std::map<std::string, double> bench_line(const Fed& p, const std::string& but) {
    std::string l;
    qvtest::eventually(
        [&] {
            l = line_of(slurp(p.log), "bench ");
            return !l.empty() && l != but;
        },
        std::chrono::minutes(10));
    return fields(l);
}

// ackrelay's round trip from node 1 to the others, one message in flight
// to each, in the DRC form the hub uses; with two nodes also its rate of
// fragment-sized messages from node 2 to node 1 (MB/s, into `rate`).
double prm_round_trip(qvlab::Lab& lab, int nodes, double* rate) {
    std::vector<Fed> p(static_cast<size_t>(nodes + 1));
    p[1].start(lab, 1, "prm", bin("prmnode") + " -D 0x1001");
    for (int k = 2; k <= nodes; ++k) {
        p[k].start(lab, k, "prm", bin("prmnode") + " -D " + node_id(k));
        p[k].seen("ready");
        p[k].say("add " + managed_token(1) + " 0x1001 10.61.0.1 2");
    }
    p[1].seen("ready");
    std::string targets;
    for (int k = 2; k <= nodes; ++k) {
        p[1].say("add " + managed_token(k) + " " + node_id(k) + " " + qvlab::Lab::address(0, k) +
                 " 2");
        targets += (k > 2 ? "," : "") + managed_token(k);
    }
    for (int k = 2; k <= nodes; ++k) p[1].seen("complete " + managed_token(k) + " 0 -4 1029");
    p[1].say("quiet on");
    p[1].say("bench " + targets + " 200 " + std::to_string(kCommandBytes));
    qvtest::eventually([&] { return !line_of(slurp(p[1].log), "bench ").empty(); },
                       std::chrono::minutes(5));
    const std::string warm = line_of(slurp(p[1].log), "bench ");
    p[1].say("bench " + targets + " " + std::to_string(g_rounds * 10) + " " +
             std::to_string(kCommandBytes));
    qvtest::eventually(
        [&] {
            const std::string l = line_of(slurp(p[1].log), "bench ");
            return !l.empty() && l != warm;
        },
        std::chrono::minutes(10));
    const double rtt = fields(line_of(slurp(p[1].log), "bench ")).at("rtt_us");
    if (nodes == 2) {
        p[2].seen("complete " + managed_token(1) + " 0 -4 1029");
        p[2].say("quiet on");
        p[2].say("bench " + managed_token(1) + " 5000 " + std::to_string(kPeerFragMax));
        *rate = bench_line(p[2], "")["rate"] * kPeerFragMax / 1e6;
    }
    for (int k = 1; k <= nodes; ++k) p[k].stop();
    return rtt;
}

struct Figures {
    double prm = 0, prm_rate = 0, hub_rate = 0;
    std::map<std::string, double> enumerate, query, enumerate_slow, query_slow;
    double no_node_ms = 0;
};

class PeerLabBench : public HubSuite {
  protected:
    static void SetUpTestSuite() { start_suite({}); }
};

// The management domain's tables of 2, 3 and 8 nodes, written by the
// library before any hub is defined (the library tells a defined one).
std::map<int, std::string> g_tables;

Figures run(int nodes) {
    Figures f;
    write_file("/var/qv/cfg/qvrmc.mntbl", g_tables[nodes]);
    qvlab::Lab lab(nodes);
    if (!lab.ok()) {
        ADD_FAILURE() << lab.error();
        return f;
    }
    f.prm = prm_round_trip(lab, nodes, &f.prm_rate);
    std::fprintf(stderr, "%d nodes: ackrelay round trip %.0f us\n", nodes, f.prm);

    const std::string mech = peerlab::use_testmech(lab);
    peerlab::serve_test_b(lab, 1, "class 13\nresource 13 7 0=string:a\nname 13 0 Name\n",
                          "DEFAULT\n * * rw\n");
    peerlab::put(lab, 1, "/var/qv/cfg/mc.tunehb", "FREQUENCY=2\nSENSITIVITY=3\n");
    peerlab::start_hub(lab, nodes, mech, "-d pci=1");
    if (::testing::Test::HasFatalFailure()) return f;
    std::vector<Fed> peers(static_cast<size_t>(nodes + 1));
    for (int k = 2; k <= nodes; ++k) {
        peers[k].start(lab, k, "viz", bin("vizpeer") + " -A 0 -D " + node_id(k));
        peers[k].seen("ready");
        peers[k].say("add " + std::to_string(peerlab::kHubToken) + " " + peerlab::kHubId +
                     " 10.61.0.1");
    }
    for (int k = 2; k <= nodes; ++k) {
        const std::string up = "pci: node " + std::to_string(k) + " of domain 1: event 1029";
        qvtest::eventually([&] { return peerlab::hub_trace(lab).find(up) != std::string::npos; },
                           std::chrono::seconds(120));
    }
    auto timed = [&](const std::string& what) {
        const auto r = lab.run(1, {"env", mech, g_self, "client", what, std::to_string(g_rounds)},
                               {.deadline = std::chrono::minutes(20)});
        std::fprintf(stderr, "%d nodes: %s", nodes, line_of(r.out, what + " ").c_str());
        std::fprintf(stderr, "\n");
        return fields(line_of(r.out, what + " "));
    };
    std::fprintf(stderr, "%d nodes: the hub has its peers\n", nodes);
    f.enumerate = timed("enumerate");
    f.query = timed("query");
    peers[nodes].say("delay " + std::to_string(kSlowMs));
    f.enumerate_slow = timed("enumerate");
    f.query_slow = timed("query");

    // Responses of 1 MB from node 2 (fragmented by the peer format's
    // builder) into the hub: checked, gathered, converted and dispatched
    // there (they answer nothing), each fragment acknowledged.
    if (nodes == 2) {
        peers[2].say("rate " + std::to_string(peerlab::kHubToken) + " 1000000 50");
        peers[2].seen("rate ", 600);
        f.hub_rate = fields(line_of(slurp(peers[2].log), "rate "))["mbps"];
    }

    // The slow node stops answering; its daemon is killed once the
    // enumerate is there (the hub has sent to it).
    peers[nodes].say("delay 600000");
    const std::string out = "/tmp/peer_lab_bench_one.log";
    unlink(out.c_str());
    const pid_t c = lab.spawn(1, {"env", mech, g_self, "client", "one", "1"}, out);
    peers[nodes].seen("held ");
    std::fprintf(stderr, "%d nodes: node %d holds the enumerate\n", nodes, nodes);
    const auto t0 = Clock::now();
    peers[nodes].say("die");
    int status = 0;
    qvtest::eventually([&] { return waitpid(c, &status, WNOHANG) == c; },
                       std::chrono::seconds(300));
    f.no_node_ms = micros_since(t0) / 1000;
    std::fprintf(stderr, "%d nodes: timed\n", nodes);
    const std::string one = line_of(slurp(out), "one ");
    if (one.find("error=0x40007") == std::string::npos)
        std::fprintf(stderr, "the no-node answer was not 0x40007: %s\n", one.c_str());
    close(peers[nodes].fd);
    qvtest::eventually([&] { return waitpid(peers[nodes].pid, &status, WNOHANG) != 0; },
                       std::chrono::seconds(30));
    for (int k = 2; k < nodes; ++k) peers[k].stop();
    lab.run(1, {bin("subsyshalt"), "-s", "qvrmc"});
    qvtest::eventually(
        [&] {
            return lab.run(1, {bin("subsysls"), "-s", "qvrmc"}).out.find("inoperative") !=
                   std::string::npos;
        },
        std::chrono::seconds(60));
    return f;
}

std::map<int, Figures> g_all;

TEST_F(PeerLabBench, RoundTrips) {
    for (int nodes : {2, 3, 8}) {
        peerlab::write_mn_table(nodes);
        g_tables[nodes] = slurp("/var/qv/cfg/qvrmc.mntbl");
    }
    for (int nodes : {2, 3, 8}) {
        g_all[nodes] = run(nodes);
        // A set-up that failed fails the rest alike.
        ASSERT_FALSE(HasFatalFailure()) << nodes << " nodes";
    }
}

// The figures, after gtest's own lines: the ratio last.
void report() {
    std::map<int, Figures>& all = g_all;
    std::printf(
        "hub round trips through vizpeer -A peers against ackrelay's (prmnode, %d-byte "
        "messages, one in flight per node), %d rounds each, microseconds\n",
        kCommandBytes, g_rounds);
    std::printf("%-6s %-22s %10s %10s %12s %8s\n", "nodes", "", "p50", "p99", "ackrelay rtt",
                "p50/rtt");
    for (auto& [n, f] : all) {
        auto row = [&](const char* what, std::map<std::string, double>& m) {
            std::printf("%-6d %-22s %10.0f %10.0f %12.0f %8.1f\n", n, what, m["p50"], m["p99"],
                        f.prm, m["p50"] / f.prm);
        };
        row("enumerate", f.enumerate);
        row("query", f.query);
        row("enumerate, one slow", f.enumerate_slow);
        row("query, one slow", f.query_slow);
    }
    std::printf("(one slow: the last node answers after %d ms)\n", kSlowMs);
    for (auto& [n, f] : all)
        std::printf("no-node error after a kill, %d nodes: %.0f ms\n", n, f.no_node_ms);
    Figures& f2 = all[2];
    std::printf(
        "1 MB responses node 2 -> hub (fragments of %u bytes): %.1f MB/s; ackrelay's "
        "%u-byte messages node 2 -> node 1: %.1f MB/s\n",
        kPeerFragMax, f2.hub_rate, kPeerFragMax, f2.prm_rate);
    Figures& f8 = all[8];
    // The ratios last, where a reader of the run looks first.
    std::printf("ratio 2 nodes 1 MB responses into the hub / ackrelay's messages (MB/s): %.2f\n",
                f2.hub_rate / f2.prm_rate);
    std::printf("ratio 8 nodes enumerate p50 / ackrelay round trip: %.1f\n",
                f8.enumerate["p50"] / f8.prm);
}

}  // namespace

int main(int argc, char** argv) {
    g_self = argv[0];
    if (argc >= 4 && std::string(argv[1]) == "client") return client(argv[2], std::atoi(argv[3]));
    if (getenv("QV_SANDBOX") == nullptr) {
        std::fprintf(stderr, "monitord_peer_lab_bench: run it inside tools/sandbox\n");
        return 2;
    }
    if (argc >= 2) g_rounds = std::max(20, std::atoi(argv[1]));
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    report();
    return rc;
}
