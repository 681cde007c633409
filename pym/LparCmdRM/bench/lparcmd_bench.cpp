// The partition listing's cost through the hub, in the sandbox (a program,
// not a test):  tools/sandbox build/bin/lparcmd_bench [N ...]
//
// For each N (default 100 and 1000) managed nodes defined through the
// managed-node stand-in, the median and 90th percentile of `lsguest -dlpar`
// (a process start, a session and one QueryPartition answered with N+1
// structured data) next to one plain class-action round trip of the client
// API on an open session (RemoteCommand id 3, answered from its input:
// the peer, the hub's own cost of one action; the ratios of the medians
// come last).  The nodes are inactive (no
// management software), so no partition is contacted.
//
// Then the same with 1,000 active partitions (QV_BENCH_ACTIVE, default
// 1000; 0 leaves the row out): the fake hub plays the partitions' side
// (PartitionSide), so each was asked for its capabilities and the listing
// carries them; the daemon runs at a small time scale so that the
// capability notices' pacing does not stretch its start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lparcmd_node.h"
#include "resclient/mc_api.h"

namespace {

using namespace lparnode;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pick(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

std::vector<double> RoundTrips(int runs) {
    std::vector<double> t;
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return t;
    qv_structured_data_element_t frame[6] = {};
    auto* sd = reinterpret_cast<qv_structured_data_t*>(frame);
    sd->element_count = 5;
    static char empty[] = "", one[] = "1";
    for (int i = 0; i < 5; ++i) {
        sd->elements[i].data_type = QV_CHAR_PTR;
        sd->elements[i].value.ptr_char = empty;
    }
    sd->elements[3].data_type = QV_INT32;
    sd->elements[3].value.val_int32 = 3;
    sd->elements[4].value.ptr_char = one;
    for (int i = 0; i < runs; ++i) {
        mc_class_action_rsp_2_t* rsp = nullptr;
        qv_uint32_t count = 0;
        const auto t0 = Clock::now();
        const int rc = mc_invoke_class_action_bp_2(s, &rsp, &count, "Zyb.LparCmd", "RemoteCommand",
                                                   nullptr, 0, sd);
        t.push_back(Ms(Clock::now() - t0));
        if (rsp != nullptr) mc_free_response_1(rsp);
        if (rc != 0) break;
    }
    mc_end_session_1(s);
    return t;
}

// The console with guestrelayd started by its hub, run by `launcher`.
bool Start(const std::string& launcher) {
    FreshConsole();
    sh(bin("subsyschange") + " -s guestrelayd -a '" + DaemonArgs("", launcher) + "'");
    sh(bin("subsysstart") + " -s qvrmc -e '" + HubEnv() + "'");
    if (qvtest::eventually([] { return DaemonTrace().find("startUp done") != std::string::npos; },
                           std::chrono::seconds(600)))
        return true;
    std::fprintf(stderr, "guestrelayd did not start\n");
    return false;
}

void Stop() {
    sh(bin("subsyshalt") + " -s qvrmc");
    qvtest::eventually([] { return stopped("qvrmc"); });
    sh(bin("subsyshalt") + " -s mnodefake");
    sh(bin("subsyshalt") + " -s guestrelayd");
}

// The ratio of each row's medians, printed last.
std::vector<std::string> g_ratios;

// Once `lsguest -dlpar` lists `n` entries holding `mark`: its latencies and
// the plain round trip's, as one row.
bool Row(const std::string& label, const char* mark, int n) {
    qvtest::RunResult r;
    if (!qvtest::eventually(
            [&] {
                r = Lsguest({"-dlpar"});
                return count_of(r.out, mark) == size_t(n);
            },
            std::chrono::seconds(300))) {
        std::fprintf(stderr, "%s: %zu of %d listed (%zu entries, exit %d)\n%.2000s\n%.2000s\n",
                     label.c_str(), count_of(r.out, mark), n, count_of(r.out, "Partition:"),
                     r.status, r.out.c_str(), r.err.c_str());
        return false;
    }
    std::vector<double> list;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        r = Lsguest({"-dlpar"});
        list.push_back(Ms(Clock::now() - t0));
    }
    const std::vector<double> trips = RoundTrips(200);
    if (trips.empty()) return false;
    std::printf("%8s %12.2fms %12.2fms %12.3fms %12.3fms\n", label.c_str(), Pick(list, 0.5),
                Pick(list, 0.9), Pick(trips, 0.5), Pick(trips, 0.9));
    std::fflush(stdout);
    char line[128];
    std::snprintf(line, sizeof line,
                  "nodes %s: lsguest -dlpar p50 / class action round trip p50 %.1f", label.c_str(),
                  Pick(list, 0.5) / Pick(trips, 0.5));
    g_ratios.push_back(line);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {100, 1000};
    setenv("QV_TIME_SCALE", "0.25", 1);
    if (!qvtest::start_syslog() || !qvtest::install_subsyswatch()) return 1;
    pid_t master = qvtest::start_controller();
    if (master <= 0) return 1;
    if (std::string e = AddConsole(); !e.empty()) {
        std::fprintf(stderr, "set-up: %s\n", e.c_str());
        return 1;
    }
    std::printf("%8s %14s %14s %14s %14s\n", "nodes", "lsguest p50", "lsguest p90", "action p50",
                "action p90");
    const char* activeEnv = std::getenv("QV_BENCH_ACTIVE");
    const int active = activeEnv != nullptr ? std::atoi(activeEnv) : 1000;
    for (int n : sizes) {
        if (!Start("")) return 1;
        for (int i = 0; i < n; ++i) {
            const std::string id = std::to_string(i + 1);
            const std::string host =
                "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".9";
            if (std::string e = DefineNode("b" + id, host, "9119-595", "BENCH", id, "", 1);
                !e.empty()) {
                std::fprintf(stderr, "define: %s\n", e.c_str());
                return 1;
            }
        }
        if (!Row(std::to_string(n), "Partition:", n)) return 1;
        Stop();
    }
    if (active > 0) {
        const std::string launcher = "QV_TIME_SCALE=0.001 " + PartitionSide(active);
        const pid_t partitions = StartPartitionSide();
        if (partitions <= 0 || !Start(launcher)) return 1;
        // Every partition listed with the capabilities its query gave.
        if (!Row(std::to_string(active) + "a", "DCaps:<0x7>", active)) return 1;
        Stop();
        fakehub::stop_hub(partitions);
    }
    qvtest::stop_controller(master);
    // The ratios last, where a reader of the run looks first.
    std::printf("ratios:\n");
    for (const std::string& r : g_ratios) std::printf("  %s\n", r.c_str());
    return 0;
}
