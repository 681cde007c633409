// Benchmark of the device database (not a test): lookups per second and the
// time whole-table walks hold the link lock, for fabrics of 8, 24, 48 and 96
// switch boards with 16 adapters each.  Every size runs in a child process of
// its own, since the tables are one per process.  Run it in the sandbox:
//   tools/sandbox build/bin/fabricmap_bench
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "fabric_fixture.h"
#include "fabricmap/devicedb.h"

using fmtest::loc;
using Clock = std::chrono::steady_clock;

namespace {

struct Board {
    loc_id_t sw;
};

// Builds a one-network fabric of the given number of boards. Boards fill frames of 16 cages: b =
// 17 lands in frame 2, cage 2. Devices are created before links, statuses and planes are set on
// them.
void build(DeviceDB& db, unsigned boards) {
    for (unsigned b = 0; b < boards; ++b) {
        unsigned frame = 1 + b / 16, cage = 1 + b % 16;
        db.createDeviceAndLinkEntries(frame, cage, NSB);
        db.setTypeSwitch(frame, static_cast<unsigned short>(cage), NSB,
                         static_cast<unsigned short>(b + 1));
        for (unsigned j = 0; j < 16; ++j) {
            // Sixteen adapters per board take two cages of eight chips, and eight boards share a
            // frame. For b = 9 and j = 10 this is frame 201, cage 3, chip 2.
            loc_id_t a = loc(200 + b / 8, (b % 8) * 2 + j / 8, j % 8, SMA);
            db.createSMAEntries(a);
            // The adapters spread over chips 4 to 7, ports 0 to 3, so no two share a port: j = 10
            // goes to chip 6, port 2.
            loc_id_t sw = loc(frame, cage, 4 + j / 4);
            unsigned port = j % 4;
            db.linkNeighbors(a, 0, sw, port);
            db.setStatus(a, 0, INITIALIZED);
            db.setStatus(sw, port, INITIALIZED);
            db.setNetworkPlane(sw, port, 1, 0);
        }
    }
    NetworkTblEntry r;
    r.network_id = 1;
    r.logical = {0, boards, 16 * boards};
    db.createNetworkEntry(r);
    db.setAllScns();
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void run(unsigned boards) {
    DeviceDB db;
    build(db, boards);
    // Seeding with the board count gives the same keys on each run of a size, so timings can be
    // compared.
    std::mt19937 rng(boards);
    constexpr int kLookups = 1000000;
    std::vector<std::pair<loc_id_t, unsigned>> keys;
    // Keys are drawn before the clock starts, which keeps the random generator out of the timings.
    // The count is a power of two because the loops below wrap with "& 4095".
    for (int i = 0; i < 4096; ++i) {
        unsigned b = rng() % boards;
        // Repeats the frame and cage formula of build(), so each key names a board that was
        // created.
        keys.push_back({loc(1 + b / 16, 1 + b % 16, rng() % 8), unsigned(rng() % 8)});
    }
    LinkTblEntry e;
    loc_id_t n;
    unsigned np = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kLookups; ++i)
        db.getLinkEntry(keys[i & 4095].first, keys[i & 4095].second, e);
    auto t1 = Clock::now();
    for (int i = 0; i < kLookups; ++i)
        db.getNeighbor(keys[i & 4095].first, keys[i & 4095].second, n, np);
    auto t2 = Clock::now();
    long sink = 0;
    // The sum is tested at the end of run(), so the compiler cannot drop the calls as unused.
    for (int i = 0; i < kLookups; ++i)
        sink += db.getStatus(keys[i & 4095].first, keys[i & 4095].second);
    auto t3 = Clock::now();
    std::printf("%3u boards: lookups/s getLinkEntry %.2fM getNeighbor %.2fM getStatus %.2fM\n",
                boards, kLookups / seconds(t0, t1) / 1e6, kLookups / seconds(t1, t2) / 1e6,
                kLookups / seconds(t2, t3) / 1e6);

    // A walk holds the link (or device) lock for its whole run.
    auto walk = [&](const char* what, auto f) {
        // The mean over 20 runs is printed in microseconds. It includes making and freeing the
        // result list inside each callback.
        constexpr int kRuns = 20;
        auto a = Clock::now();
        for (int i = 0; i < kRuns; ++i) f();
        auto b = Clock::now();
        std::printf("            %-22s %8.1f us per walk (lock held throughout)\n", what,
                    seconds(a, b) / kRuns * 1e6);
    };
    walk("ListLinkTblEntry", [&] {
        std::list<LinkTblEntry> all;
        db.ListLinkTblEntry(all);
    });
    walk("buildEPmap", [&] { db.buildEPmap(1); });
    walk("ListGoodLinks", [&] {
        std::list<lnk_id_t> good;
        db.ListGoodLinks(1, good);
    });
    walk("ListSMAs", [&] {
        std::list<loc_id_t> smas;
        db.ListSMAs(1, smas);
    });
    if (sink == 42) std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // With an argument, one size runs directly in this process, which is handy under a profiler or
    // debugger.
    if (argc > 1) {
        run(static_cast<unsigned>(std::atoi(argv[1])));
        return 0;
    }
    for (unsigned boards : {8u, 24u, 48u, 96u}) {
        // Output still buffered at the fork would be copied into the child and printed twice.
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0) {
            run(boards);
            // _exit does not flush stdio, so the child's results would be lost without this.
            std::fflush(stdout);
            ::_exit(0);
        }
        // Waiting here runs the sizes one after another, so they do not compete for the processor
        // while being timed.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return 0;
}
