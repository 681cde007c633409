// `partflash listframes` run as a child against the hardware-server
// simulator in-process on 8877: 1, 8 and 32 frames of 2 and of 40 FRUs
// each, with the simulator answering at once and after 1 ms.  Per case the
// latency (the best of a few runs), the round trips per frame against the
// listing's own (MTMS, frame number, FRU list, one level query per FRU),
// and the time per round trip, net of the program's start, against plain
// loopback TCP request/answer pairs of the same sizes, one at a time; the
// ratio of the largest case without delay last.
// Run it in the sandbox: tools/sandbox build/bin/partflash_bench
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "hwsim/simulator.h"
#include "qvtest/testsupport.h"
#include "ucode_fixture.h"

namespace {

constexpr int kRuns = 3;
const char* const kDir = "/var/vyt/correctiveservice/frame/";
constexpr uint8_t kCageFruIds[] = {0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x98, 0x99};

using Clock = std::chrono::steady_clock;

// Frames of one BPA each, at the test release's level: the BPC and then
// cage FRUs, eight a cage.
std::string scenario(int frames, int frus) {
    std::ostringstream s;
    char line[160];
    for (int f = 0; f < frames; ++f) {
        const unsigned vport = 0x1000 + static_cast<unsigned>(f);
        snprintf(line, sizeof line, "bpa vport=0x%x frame=%d mtms=9458-100*F%06d\n", vport, f + 1,
                 f + 1);
        s << line;
        snprintf(line, sizeof line, "fru bpa=0x%x cage=255 id=0x80 code=0xF6 level=0x1a52\n",
                 vport);
        s << line;
        for (int i = 0; i + 1 < frus; ++i) {
            snprintf(line, sizeof line,
                     "fru bpa=0x%x cage=%d id=0x%x code=0x46 level=0x405 feprom=dual\n", vport,
                     1 + i / 8, kCageFruIds[i % 8]);
            s << line;
        }
    }
    return s.str();
}

struct Result {
    bool ok = false;
    double wall = 0;  // seconds, the best run
    size_t round_trips = 0, bpa_commands = 0;
    std::vector<std::pair<size_t, size_t>> sizes;
};

double run_once(const std::vector<std::string>& args, std::string* out) {
    const auto t0 = Clock::now();
    const auto r = qvtest::run(args);
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    if (out != nullptr) *out = r.status == 0 ? r.out : "";
    return t;
}

Result measure(int frames, int frus, int delay_ms) {
    Result res;
    std::istringstream in(scenario(frames, frus));
    std::string err;
    auto scn = hwsim::Scenario::parse(in, &err);
    if (!scn) {
        fprintf(stderr, "scenario: %s\n", err.c_str());
        return res;
    }
    hwsim::Simulator sim(std::move(*scn));
    if (sim.listen(8877) != 8877) {
        fprintf(stderr, "port 8877 is taken: run the benchmark in the sandbox\n");
        return res;
    }
    sim.start();
    sim.control("delay " + std::to_string(delay_ms));
    for (int i = 0; i < kRuns; ++i) {
        sim.clear_log();
        std::string out;
        const double t = run_once({qvtest::bin("partflash"), "listframes"}, &out);
        if (qvtest::lines_of(out).size() != static_cast<size_t>(frames) + 1) {
            fprintf(stderr, "listframes listed %zu lines:\n%s", qvtest::lines_of(out).size(),
                    out.c_str());
            sim.stop();
            return res;
        }
        if (i == 0 || t < res.wall) res.wall = t;
    }
    for (const auto& r : sim.request_log()) {
        ++res.round_trips;
        if (r.major == 0x80) ++res.bpa_commands;
        res.sizes.emplace_back(30 + r.payload.size() / 2, r.reply_bytes);
    }
    sim.stop();
    res.ok = true;
    return res;
}

}  // namespace

int main() {
    mkdir("/var/vyt/correctiveservice", 0755);
    mkdir(kDir, 0755);
    ucfix::write_release(kDir);
    // The program's own start and end, without the hardware server.
    double start = 0;
    for (int i = 0; i < kRuns; ++i) {
        const double t = run_once({qvtest::bin("partflash"), "help"}, nullptr);
        if (i == 0 || t < start) start = t;
    }
    printf("partflash_bench: partflash listframes, best of %d runs; the program's start %.2f ms\n",
           kRuns, start * 1e3);
    double ratio = 0;
    for (int delay : {0, 1})
        for (int frames : {1, 8, 32})
            for (int frus : {2, 40}) {
                const Result r = measure(frames, frus, delay);
                if (!r.ok) return 1;
                const double per_frame = static_cast<double>(r.bpa_commands) / frames;
                const double net = r.wall > start ? r.wall - start : r.wall;
                const double per_rt = net / static_cast<double>(r.round_trips);
                const double peer = ucfix::peer_round_trip(r.sizes, 20);
                printf(
                    "delay %d ms, %2d frames of %2d FRUs: %8.2f ms; %5.1f round trips per frame "
                    "(the listing's own %d), %6.1f us per round trip, loopback peer %5.1f us\n",
                    delay, frames, frus, r.wall * 1e3, per_frame, 3 + frus, per_rt * 1e6,
                    peer * 1e6);
                if (delay == 0 && frames == 32 && frus == 40) ratio = per_rt / peer;
            }
    printf("ratio (time per round trip / loopback pair, 32 frames of 40 FRUs, no delay): %.2f\n",
           ratio);
    return 0;
}
