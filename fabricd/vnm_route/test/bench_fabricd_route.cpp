// How long fabricd's route task takes to bring routes into every adapter of
// generated fabrics (16 to 128 endpoints per plane, one and two planes, an
// adapter on every switch port), with the simulator answering at once,
// after 1 ms or after 10 ms: from the first VN_SMANEEDSROUTES the route
// task takes to the tally that counts every adapter, and the table
// requests per adapter.  Last, the full download of 128 endpoints on two
// planes at 0 ms against its peer: the same request/reply exchanges over a
// raw loopback connection.  Run it in the sandbox: tools/sandbox
// build/bin/fabricd_route_bench [128x2].  Not a test: it prints its figures.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/packet.h"
#include "hwsim/simulator.h"
#include "raw_loopback.h"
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
    // (request, reply) bytes of each exchange from the first
    // VN_SMANEEDSROUTES on.
    std::vector<std::pair<size_t, size_t>> exchanges;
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
    size_t before = 0;  // requests the simulator had seen by then
    while (clock::now() < limit) {
        if (!seen && routeCount(FIRST) > 0) {
            first = clock::now();
            seen = true;
            before = sim.request_log().size();
        }
        if (seen && routeCount(done) > 0) {
            r.ms = std::chrono::duration<double, std::milli>(clock::now() - first).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    size_t table = 0;
    const auto log = sim.request_log();
    for (size_t i = before; i < log.size(); ++i) {
        const std::string& hex = log[i].payload;
        const size_t request =
            hwsim::kHeaderSize + size_t(std::count_if(hex.begin(), hex.end(), ::isxdigit)) / 2;
        r.exchanges.emplace_back(request, log[i].reply_bytes);
    }
    for (const auto& q : log)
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

// "128x2" as the argument runs the full download alone (0 ms) with its
// peer: a generation's route log is the larger part of that size's time.
int main(int argc, char** argv) {
    const bool only128x2 = argc > 1 && std::string(argv[1]) == "128x2";
    struct Size {
        int n, isbs, nsbs;
    };
    std::printf(
        "endpoints planes adapters delay  SMANEEDSROUTES -> all routed  table requests/adapter\n");
    Result full;  // 128 x 2 at 0 ms
    for (Size s : {Size{16, 0, 1}, Size{32, 0, 2}, Size{64, 2, 4}, Size{128, 4, 8}})
        for (int planes : {1, 2})
            for (int delay : {0, 1, 10}) {
                if (only128x2 && (s.n != 128 || planes != 2 || delay != 0)) continue;
                Result r = one_run(planes, s.isbs, s.nsbs, delay);
                std::printf("%9d %6d %8d %4dms  %10.0f ms  %8.1f\n", s.n, planes, r.adapters, delay,
                            r.ms, r.perAdapter);
                std::fflush(stdout);
                if (s.n == 128 && planes == 2 && delay == 0) full = std::move(r);
            }
    // The peer: the same exchanges one after another over a raw loopback
    // connection, the least the wire itself costs.
    const std::vector<double> raw = raw_loopback_exchanges(full.exchanges);
    double rawMs = 0;
    for (double us : raw) rawMs += us / 1000.0;
    if (full.ms > 0 && rawMs > 0 && raw.size() == full.exchanges.size())
        std::printf(
            "full download 128x2 at 0 ms %.0f ms, its %zu exchanges raw over loopback %.0f ms, "
            "ratio %.1f\n",
            full.ms, raw.size(), rawMs, full.ms / rawMs);
    return 0;
}
