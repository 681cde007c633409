// parallel_ops_bench: the parallel VIZ operation of peerdomd on lab nodes.
//
//   tools/sandbox build/bin/parallel_ops_bench [ROUNDS]
//
// GetDomainState section (this file): three lab nodes, each with its hub,
// host authentication daemon and peerdomd; from node 1 one parallel
// GetDomainState over 1, 3, 32 and 128 targets (the lab nodes' six
// addresses, then loopback addresses of node 1, which reach node 1's hub
// over TCP), with none and 10 % of the targets unreachable (addresses of
// network 0 that no node holds: their pings are lost).  Each run is a
// fresh vector, as the daemon makes one per operation; the median of
// ROUNDS (default 5) runs is printed, with the answers' errors.  The ratio
// of 128 targets to one target is printed last: 1.0 is the parallel limit
// (128 targets cost what one costs).  The other sections (ping round trips,
// a define split into its steps) come from their own files when they are
// in the tree.  A program, not a test: nothing here passes or fails on a
// time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ParallelOps.h"
#include "RemoteOps.h"
#include "nodeutil/cu_error.h"
#include "parallel_ops_sections.h"
#include "peerdom_lab.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_self;
int g_rounds = 5;
// Ratios of 128 targets to one: none and 10 % unreachable (-1: not measured).
double g_ratio[2] = {-1, -1};

// ---- on node 1: the measured runs ----------------------------------------------------------
// --inner ROUNDS ADDRESS...: one GetDomainState target per address; prints
// "run-ms" per round, then the errors of the last round.
int inner(int argc, char** argv) {
    const int rounds = std::atoi(argv[2]);
    std::vector<std::string> addresses(argv + 3, argv + argc);
    std::vector<double> times;
    unsigned errors = 0, answered = 0;
    std::string firstError;
    for (int r = 0; r < rounds; ++r) {
        VIZTargetVector vector(static_cast<unsigned>(addresses.size()));
        for (size_t i = 0; i < addresses.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "t%zu", i + 1);
            char* list[] = {addresses[i].data()};
            vector.addTarget(new GetDomainStateOp(name, i + 1, list, 1));
        }
        const auto start = Clock::now();
        vector.doParallelOperation(nullptr);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        errors = vector.getNumErrors();
        answered = 0;
        for (unsigned i = 0; i < vector.getNumTargets(); ++i)
            if (vector.getTargetByIndex(i)->getState() == TARGET_DONE) ++answered;
        if (r + 1 == rounds && errors > 0) {
            cu_error_t* e = vector.getError();
            char* text = nullptr;
            if (e != nullptr && cu_get_errmsg_1(e, &text) == 0 && text != nullptr) {
                firstError = text;
                cu_rel_errmsg_1(text);
            }
            cu_rel_error_1(e);
        }
    }
    for (double t : times) std::printf("run-ms %.1f\n", t);
    std::printf("answered %u\nerrors %u\n", answered, errors);
    std::replace(firstError.begin(), firstError.end(), '\n', ' ');
    if (!firstError.empty()) std::printf("first-error %s\n", firstError.c_str());
    return 0;
}

// ---- the lab ---------------------------------------------------------------------------------
struct Result {
    double median = 0;
    unsigned answered = 0, errors = 0;
    std::string firstError;
};

Result measure(qvlab::Lab& lab, int targets, int unreachable) {
    std::vector<std::string> argv = {g_self, "--inner", std::to_string(g_rounds)};
    // Unreachable ones spread evenly among the others.
    const int every = unreachable > 0 ? targets / unreachable : 0;
    int lost = 0, loop = 2, pool = 0;
    for (int i = 0; i < targets; ++i) {
        if (every > 0 && lost < unreachable && i % every == every - 1) {
            argv.push_back("10.61.0." + std::to_string(100 + lost++));
        } else if (pool < 6) {
            argv.push_back(lab.address(pool / 3, pool % 3 + 1));
            ++pool;
        } else {
            argv.push_back("127.0.0." + std::to_string(loop++));
        }
    }
    const auto r = lab.run(1, argv);
    Result out;
    std::vector<double> times;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("run-ms ", 0) == 0) times.push_back(std::atof(line.c_str() + 7));
        if (line.rfind("answered ", 0) == 0) out.answered = std::atoi(line.c_str() + 9);
        if (line.rfind("errors ", 0) == 0) out.errors = std::atoi(line.c_str() + 7);
        if (line.rfind("first-error ", 0) == 0) out.firstError = line.substr(12);
    }
    if (times.empty()) {
        std::printf("  the run on node 1 failed (%d): %s%s\n", r.status, r.out.c_str(),
                    r.err.c_str());
        return out;
    }
    std::sort(times.begin(), times.end());
    out.median = times[times.size() / 2];
    return out;
}

}  // namespace

void benchDomainStateSection() {
    std::printf("== GetDomainState from node 1 over parallel sessions (median of %d runs)\n",
                g_rounds);
    if (!qvtest::start_syslog() || !qvtest::install_subsyswatch()) {
        std::printf("  the sandbox's logger or the controller's watcher is missing\n");
        return;
    }
    pdlab::install_telk();
    qvlab::Lab lab(3);
    if (!lab.ok()) {
        std::printf("  no lab: %s\n", lab.error().c_str());
        return;
    }
    for (int k = 1; k <= 3; ++k) pdlab::install_node(lab, k, 3);
    if (!qvlab::start_controller(lab, 1)) return;
    pdlab::define_subsystems(lab);
    for (int k = 2; k <= 3; ++k)
        if (!qvlab::start_controller(lab, k)) return;
    for (int k = 1; k <= 3; ++k) {
        pdlab::start_hub(lab, k);
        pdlab::start_peerdomd(lab, k);
    }
    std::printf("  %-8s %-12s %12s %10s %8s\n", "targets", "unreachable", "median ms", "answered",
                "errors");
    std::string firstError;
    for (int share = 0; share < 2; ++share) {
        double one = 0;
        for (int n : {1, 3, 32, 128}) {
            const int unreachable = share == 0 || n == 1 ? 0 : n / 10;
            const Result r = measure(lab, n, unreachable);
            std::printf("  %-8d %-12d %12.1f %10u %8u\n", n, unreachable, r.median, r.answered,
                        r.errors);
            if (firstError.empty()) firstError = r.firstError;
            if (n == 1) one = r.median;
            if (n == 128 && one > 0) g_ratio[share] = r.median / one;
        }
    }
    if (!firstError.empty())
        std::printf("  an answer's error (the nodes' GetDomainState): %s\n", firstError.c_str());
}

int main(int argc, char** argv) {
    g_self = argv[0][0] == '/' ? argv[0] : std::string(getenv("PWD")) + "/" + argv[0];
    if (argc >= 3 && std::strcmp(argv[1], "--inner") == 0) return inner(argc, argv);
    if (argc > 1) g_rounds = std::max(1, std::atoi(argv[1]));
    benchDomainStateSection();
#ifdef QV_BENCH_PING
    benchPingSection();
#endif
#ifdef QV_BENCH_DEFINE
    benchDefineSection();
#endif
    std::printf("== ratio of 128 targets to one (1.0 is the parallel limit)\n");
    for (int share = 0; share < 2; ++share) {
        if (g_ratio[share] < 0)
            std::printf("  %s unreachable: not measured\n", share == 0 ? "none" : "10 %");
        else
            std::printf("  %s unreachable: %.2f\n", share == 0 ? "none" : "10 %", g_ratio[share]);
    }
    return 0;
}
