// How long fabricd takes from its start to PROCESS_SMAS against generated
// fabrics of 4, 16 and 48 switch boards, with the simulator answering at
// once or after 1 ms.  Run it in the sandbox: tools/sandbox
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

bool reached() { return count_init(TO_PROCESS_SMAS) > 0; }

// Milliseconds from the start to PROCESS_SMAS, or -1.
double one_run(int isbs, int nsbs, int delay_ms) {
    fresh_logs();
    auto f = fabricgen::generate(fabricgen::Shape::uniform(1, 1, isbs, nsbs));
    if (!f.writeScenario(SCENARIO).empty()) return -1;
    std::string err;
    auto scn = hwsim::Scenario::load(SCENARIO, &err);
    if (!scn) return -1;
    hwsim::Simulator sim(std::move(*scn));
    if (sim.listen(HWSERVER) != HWSERVER) return -1;
    sim.set_reply_delay_ms(delay_ms);
    sim.start();
    Daemon d;
    auto t0 = std::chrono::steady_clock::now();
    d.start({}, "1");
    auto limit = t0 + std::chrono::seconds(300);
    while (!reached() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    double ms =
        reached() ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count()
                  : -1;
    d.signal(SIGINT);
    d.wait_exit();
    sim.stop();
    return ms;
}

}  // namespace

int main() {
    struct Size {
        int isbs, nsbs;
    };
    std::printf("boards  delay  start -> PROCESS_SMAS (best of 3)\n");
    for (Size s : {Size{0, 4}, Size{4, 12}, Size{16, 32}}) {
        for (int delay : {0, 1}) {
            double best = -1;
            for (int i = 0; i < 3; ++i) {
                double ms = one_run(s.isbs, s.nsbs, delay);
                if (ms >= 0 && (best < 0 || ms < best)) best = ms;
            }
            std::printf("%6d  %3d ms  %8.1f ms\n", s.isbs + s.nsbs, delay, best);
        }
    }
    return 0;
}
