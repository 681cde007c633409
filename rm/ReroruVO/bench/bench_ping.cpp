// The ping section of parallel_ops_bench: ICMP echo round trips from lab
// node 1 to node 2 on both networks, one after another, with the daemon's
// helpers (pingdrv: qv_send_ping, then qv_receive_ping_ext until the
// answer) and with Debian's ping (iputils-ping, flood mode: the next
// request as soon as the answer is in).  Printed: per-round-trip p50, p99
// and average of ours (send to answer read, as the caller sees it), ping's
// own average and mdev (from the kernel's receive time stamps, so without
// the wake-up of the receiver), the wall time of both runs, and the ratio
// of the wall time per round trip (ping's / ours: 1.0 means ours is as
// fast as the open-source loop).  Uses the running lab when there is one,
// else starts one of two nodes.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "parallel_ops_sections.h"
#include "qvlab/lab.h"
#include "qvtest/testsupport.h"

namespace {

constexpr int kRoundTrips = 5000;

// A number after `key` in `text`, or a negative value.
double field(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::atof(text.c_str() + at + key.size());
}

bool labRunning() {
    const char* dir = std::getenv("QV_LAB_DIR");
    struct stat st {};
    return stat((std::string(dir != nullptr ? dir : "/tmp/qvlab") + "/nodes").c_str(), &st) == 0;
}

qvtest::RunResult onNode1(const std::vector<std::string>& argv) {
    std::vector<std::string> all{std::string(QV_SOURCE_DIR) + "/tools/lab", "run", "1"};
    all.insert(all.end(), argv.begin(), argv.end());
    return qvtest::run(all, {}, {.merge_stderr = true});
}

void roundTrips(const std::string& address) {
    const std::string count = std::to_string(kRoundTrips);
    // Both start with the neighbour's address resolved (one ping each).
    onNode1({"ping", "-n", "-q", "-c", "1", "-W", "2", address});
    qvtest::RunResult ours = onNode1({qvtest::bin("pingdrv"), "rtt", address, count});
    qvtest::RunResult theirs = onNode1({"ping", "-n", "-q", "-f", "-c", count, "-W", "2", address});
    if (ours.status != 0) {
        std::printf("  %-10s qv_ping: failed: %s", address.c_str(), ours.out.c_str());
        return;
    }
    const double p50 = field(ours.out, "p50_us="), p99 = field(ours.out, "p99_us="),
                 avg = field(ours.out, "avg_us="), total = field(ours.out, "total_us=") / 1000.0;
    const int lost = int(field(ours.out, "lost="));
    std::printf(
        "  %-10s qv_ping     %5d round trips, %d lost: p50 %7.1f us  p99 %7.1f us  "
        "avg %7.1f us  wall %8.1f ms\n",
        address.c_str(), kRoundTrips, lost, p50, p99, avg, total);
    if (theirs.status != 0 && theirs.out.find("rtt") == std::string::npos) {
        std::printf("  %-10s ping        missing or failed (iputils-ping, tools/install-deps): %s",
                    address.c_str(), theirs.out.c_str());
        return;
    }
    // "rtt min/avg/max/mdev = a/b/c/d ms" and "..., time Tms".
    const size_t eq = theirs.out.find("mdev = ");
    double mn = -1, pavg = -1, mx = -1, mdev = -1;
    if (eq != std::string::npos)
        std::sscanf(theirs.out.c_str() + eq + 7, "%lf/%lf/%lf/%lf", &mn, &pavg, &mx, &mdev);
    const double wall = field(theirs.out, "time ");
    std::printf(
        "  %-10s iputils     %5d round trips:            avg %7.1f us  mdev %6.1f us  "
        "wall %8.1f ms\n",
        address.c_str(), kRoundTrips, pavg * 1000, mdev * 1000, wall);
    if (total > 0 && wall > 0)
        std::printf("  %-10s ratio of wall time per round trip, iputils / qv_ping = %.2f\n",
                    address.c_str(), wall / total);
}

}  // namespace

void benchPingSection() {
    std::printf("== ICMP echo round trips, lab node 1 to node 2, one after another\n");
    std::unique_ptr<qvlab::Lab> lab;
    if (!labRunning()) {
        lab = std::make_unique<qvlab::Lab>(2);
        if (!lab->ok()) {
            std::printf("  no lab: %s\n", lab->error().c_str());
            return;
        }
    }
    roundTrips(qvlab::Lab::address(0, 2));
    roundTrips(qvlab::Lab::address(1, 2));
}
