// How long fabricd's start-up discovery takes against 2, 8 and 32 frames,
// five runs each: from the first request the simulator receives (the
// registration) to the hardware list written.  The discovery asks one
// request at a time, so its time should grow with the frames alone and
// vary little between runs.  Printed last: the slowest run over the
// fastest of the largest size (steady: at most 1.3), after the time per
// frame of each size (linear: about equal).  Run it in the sandbox:
// tools/sandbox build/bin/fabricd_discovery_bench.  Not a test.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fabricd_child.h"
#include "hwsim/simulator.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_discovery_bench.scn";
constexpr const char* HWCFG = "/var/vyt/log/vnmhw.cfg";

using clk = std::chrono::steady_clock;

struct Run {
    double ms = -1;
    size_t frames = 0, requests = 0;
};

// Frames of one BPA each, with its BPC, a switch board and an I/O drawer.
bool writeFrames(int frames) {
    std::FILE* f = std::fopen(SCENARIO, "w");
    if (f == nullptr) return false;
    for (int i = 1; i <= frames; ++i) {
        std::fprintf(f, "bpa vport=0x%x frame=%d mtms=9458-100*F%06d\n", 0x100 + i, i, i);
        std::fprintf(f, "fru bpa=0x%x cage=255 id=0x80 code=0xF6 level=0x1a00\n", 0x100 + i);
        std::fprintf(f, "fru bpa=0x%x cage=1 id=0x11 code=0x46 level=0x0100\n", 0x100 + i);
        std::fprintf(f, "fru bpa=0x%x cage=2 id=0x05 code=0x46 level=0x0100\n", 0x100 + i);
    }
    return std::fclose(f) == 0;
}

Run one_run(int frames) {
    Run r;
    fresh_logs();
    ::unlink(HWCFG);
    if (!writeFrames(frames)) return r;
    std::string err;
    auto scn = hwsim::Scenario::load(SCENARIO, &err);
    if (!scn) return r;
    hwsim::Simulator sim(std::move(*scn));
    if (sim.listen(HWSERVER) != HWSERVER) return r;
    sim.start();
    Daemon d;
    d.start({}, "1");
    const auto limit = clk::now() + std::chrono::seconds(120);
    clk::time_point first{};
    struct stat st;
    while (clk::now() < limit) {
        if (first == clk::time_point{}) {
            if (!sim.request_log().empty()) first = clk::now();
        } else if (::stat(HWCFG, &st) == 0) {
            r.ms = std::chrono::duration<double, std::milli>(clk::now() - first).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    r.requests = sim.request_log().size();
    r.frames = count_in(HWCFG, "BPA at Vport");
    d.signal(SIGINT);
    d.wait_exit();
    sim.stop();
    return r;
}

}  // namespace

int main() {
    std::printf(
        "frames  requests  five runs (ms)                          per frame  slowest/fastest\n");
    double lastRatio = 0;
    for (int frames : {2, 8, 32}) {
        std::vector<Run> runs;
        for (int i = 0; i < 5; ++i) runs.push_back(one_run(frames));
        std::vector<double> ms;
        for (const Run& r : runs) ms.push_back(r.ms);
        const auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
        std::printf("%6zu  %8zu ", runs[0].frames, runs[0].requests);
        for (double m : ms) std::printf(" %7.1f", m);
        lastRatio = *lo > 0 ? *hi / *lo : 0;
        std::printf("   %7.2f ms  %6.2f\n", runs[0].frames > 0 ? *lo / double(runs[0].frames) : 0,
                    lastRatio);
        std::fflush(stdout);
    }
    std::printf("slowest over fastest at the largest size: %.2f\n", lastRatio);
    return 0;
}
