// How long fabricd's route task takes to bring routes into every adapter of
// generated fabrics (16 to 128 endpoints per plane, one and two planes, an
// adapter on every switch port), with the simulator answering at once,
// after 1 ms or after 10 ms: from the first VN_SMANEEDSROUTES the route
// task takes to the tally that counts every adapter, and the table
// requests per adapter.  Run it in the sandbox: tools/sandbox
// build/bin/fabricd_route_bench.  Not a test: it prints its figures.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "vnm/msgtypes.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_route_bench.scn";
constexpr const char* FIRST = "Routing received cmd: VN_SMANEEDSROUTES";

size_t routeCount(const std::string& part) {
    return count_in(ROUTE_LOG, part) + count_in(std::string(ROUTE_LOG) + ".old", part);
}

struct Result {
    double ms = -1;
    double perAdapter = 0;
    int adapters = 0;
};

Result one_run(int planes, int isbs, int nsbs, int delay_ms) {
    Result r;
    fresh_logs();
    auto f = fabricgen::generate(fabricgen::Shape::uniform(1, planes, isbs, nsbs));
    r.adapters = int(f.adapterCables.size());
    fabricgen::Fabric::CspOptions o;
    o.states = {"window"};
    if (!f.writeScenario(SCENARIO, true, o).empty()) return r;
    std::string err;
    auto scn = hwsim::Scenario::load(SCENARIO, &err);
    if (!scn) return r;
    hwsim::Simulator sim(std::move(*scn));
    if (sim.listen(HWSERVER) != HWSERVER) return r;
    sim.set_reply_delay_ms(delay_ms);
    sim.start();
    Daemon d;
    d.start({}, "1");
    const std::string done = " Success SMAs=" + std::to_string(r.adapters) + " ";
    using clock = std::chrono::steady_clock;
    const auto limit = clock::now() + std::chrono::seconds(600);
    clock::time_point first{};
    bool seen = false;
    while (clock::now() < limit) {
        if (!seen && routeCount(FIRST) > 0) {
            first = clock::now();
            seen = true;
        }
        if (seen && routeCount(done) > 0) {
            r.ms = std::chrono::duration<double, std::milli>(clock::now() - first).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    size_t table = 0;
    for (const auto& q : sim.request_log())
        table += q.frame >= 1 && q.frame < int(fabricgen::kSwitchFrame) &&
                 (q.msgtype == CSP_OPENWRITETABLE || q.msgtype == CSP_WRITETBL ||
                  q.msgtype == CSP_CLOSETBL);
    // The bring-up's own table writes (adapter init table, valid words) are
    // in the count too; the route task's are route + path + 6 per adapter.
    r.perAdapter = r.adapters > 0 ? double(table) / r.adapters : 0;
    d.signal(SIGINT);
    d.wait_exit();
    sim.stop();
    return r;
}

}  // namespace

int main() {
    struct Size {
        int n, isbs, nsbs;
    };
    std::printf(
        "endpoints planes adapters delay  SMANEEDSROUTES -> all routed  table requests/adapter\n");
    for (Size s : {Size{16, 0, 1}, Size{32, 0, 2}, Size{64, 2, 4}, Size{128, 4, 8}})
        for (int planes : {1, 2})
            for (int delay : {0, 1, 10}) {
                Result r = one_run(planes, s.isbs, s.nsbs, delay);
                std::printf("%9d %6d %8d %4dms  %10.0f ms  %8.1f\n", s.n, planes, r.adapters, delay,
                            r.ms, r.perAdapter);
                std::fflush(stdout);
            }
    return 0;
}
