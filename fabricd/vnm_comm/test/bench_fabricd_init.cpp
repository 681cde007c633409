// How long fabricd takes from its start to PROCESS_SMAS and on to
// OPERATIONAL against generated fabrics of 4, 16 and 48 switch boards with
// 4, 16 and 32 CECs of eight adapters, with the simulator answering at once
// or after 1 ms.  Every CEC boots inside its download window, so each goes
// the whole way: system and link information, the window, the MP-flag and
// microcode-level reads.  Run it in the sandbox: tools/sandbox
// build/bin/fabricd_init_bench.  Not a test: it prints its figures.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_init_bench.scn";
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";

struct Times {
    double smas = -1, operational = -1;  // milliseconds from the start; -1 not reached
};

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

Times one_run(int isbs, int nsbs, int cecs, int delay_ms) {
    Times t;
    fresh_logs();
    auto shape = fabricgen::Shape::uniform(1, 1, isbs, nsbs);
    shape.cecs = cecs;
    auto f = fabricgen::generate(shape);
    fabricgen::Fabric::CspOptions o;
    o.states = {"window"};
    if (std::string e = f.writeScenario(SCENARIO, true, o); !e.empty()) {
        std::fprintf(stderr, "scenario: %s\n", e.c_str());
        return t;
    }
    std::string err;
    auto scn = hwsim::Scenario::load(SCENARIO, &err);
    if (!scn) {
        std::fprintf(stderr, "scenario: %s\n", err.c_str());
        return t;
    }
    hwsim::Simulator sim(std::move(*scn));
    if (sim.listen(HWSERVER) != HWSERVER) return t;
    sim.set_reply_delay_ms(delay_ms);
    sim.start();
    Daemon d;
    auto t0 = std::chrono::steady_clock::now();
    d.start({}, "1");
    auto limit = t0 + std::chrono::seconds(300);
    while (t.operational < 0 && std::chrono::steady_clock::now() < limit) {
        if (t.smas < 0 && count_init(TO_PROCESS_SMAS) > 0) t.smas = since(t0);
        if (count_init(TO_OPERATIONAL) > 0) t.operational = since(t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    d.signal(SIGINT);
    d.wait_exit();
    sim.stop();
    return t;
}

}  // namespace

int main() {
    struct Size {
        int isbs, nsbs, cecs;
    };
    std::printf("boards  CECs  delay  start -> PROCESS_SMAS  start -> OPERATIONAL  (best of 3)\n");
    for (Size s : {Size{2, 2, 4}, Size{4, 12, 16}, Size{16, 32, 32}}) {
        for (int delay : {0, 1}) {
            Times best;
            for (int i = 0; i < 3; ++i) {
                Times t = one_run(s.isbs, s.nsbs, s.cecs, delay);
                if (t.operational >= 0 &&
                    (best.operational < 0 || t.operational < best.operational))
                    best = t;
            }
            std::printf("%6d  %4d  %2d ms  %17.1f ms  %17.1f ms\n", s.isbs + s.nsbs, s.cecs, delay,
                        best.smas, best.operational);
        }
    }
    return 0;
}
