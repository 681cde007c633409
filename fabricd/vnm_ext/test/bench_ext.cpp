// Throughput and latency of fabricd's external request port: immediate
// requests (224, 225, 231) per second with 1, 10 and 100 clients, each
// opening a connection per request as swnetcli does, on fabrics of about
// 100, 1,000 and 2,000 links; and the latency of a later answer (228) with
// the simulator answering at once or after 1 ms.  Run it in the sandbox:
// tools/sandbox build/bin/fabricd_ext_bench.  Not a test: it prints its
// figures.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extclient.h"
#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "vnm/msgtypes.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_ext_bench.scn";
using clk = std::chrono::steady_clock;

double rate(uint8_t code, int clients, std::chrono::milliseconds span) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < clients; ++i)
        ts.emplace_back([&] {
            extcall::Request r;
            r.code = code;
            while (!stop.load())
                if (extcall::call(r, extcall::ms(10000))) ++done;
        });
    auto t0 = clk::now();
    std::this_thread::sleep_for(span);
    stop = true;
    for (auto& t : ts) t.join();
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    return double(done.load()) / s;
}

}  // namespace

int main() {
    struct Size {
        int isbs, nsbs;
    };
    std::printf("links  clients   224/s     225/s     231/s\n");
    for (Size sz : {Size{0, 2}, Size{4, 12}, Size{8, 24}}) {
        fresh_logs();
        auto shape = fabricgen::Shape::uniform(1, 1, sz.isbs, sz.nsbs);
        auto f = fabricgen::generate(shape);
        // The largest fabric without its 384 CECs (one per adapter port):
        // their bring-up kept it from answering within the wait.
        if (std::string e = f.writeScenario(SCENARIO, sz.nsbs < 24, {}); !e.empty()) {
            std::fprintf(stderr, "scenario: %s\n", e.c_str());
            return 1;
        }
        std::string err;
        auto scn = hwsim::Scenario::load(SCENARIO, &err);
        if (!scn) {
            std::fprintf(stderr, "scenario: %s\n", err.c_str());
            return 1;
        }
        hwsim::Simulator sim(std::move(*scn));
        if (sim.listen(HWSERVER) != HWSERVER) return 1;
        sim.start();
        Daemon d;
        d.start({}, "1");
        extcall::Request lt;
        lt.code = EXT_LINK_TABLE;
        std::optional<extcall::Answer> a;
        // Ready when the link table answers with records.
        eventually(
            [&] {
                a = extcall::call(lt, extcall::ms(20000));
                return a && a->length != 4 && a->length > 0;
            },
            std::chrono::seconds(300));
        if (!a) return 1;
        int links = a->length / 28;
        for (int clients : {1, 10, 100}) {
            auto span = std::chrono::milliseconds(1500);
            std::printf("%5d  %7d  %8.0f  %8.0f  %8.0f\n", links, clients,
                        rate(EXT_DEVICE_TABLE, clients, span), rate(EXT_LINK_TABLE, clients, span),
                        rate(EXT_LIST_PYM, clients, span));
            std::fflush(stdout);
        }
        if (sz.nsbs == 2) {
            // Later answers: a power-on of the first board, 20 times.
            extcall::Request on;
            on.code = EXT_POWER_ON;
            on.loc = extcall::loc(fabricgen::kSwitchFrame, 1);
            for (int delay : {0, 1}) {
                sim.set_reply_delay_ms(delay);
                double total = 0;
                int n = 0;
                for (int i = 0; i < 20; ++i) {
                    auto t0 = clk::now();
                    if (extcall::call(on)) {
                        total += std::chrono::duration<double, std::milli>(clk::now() - t0).count();
                        ++n;
                    }
                }
                std::printf("228 latency, simulator delay %d ms: %.2f ms (mean of %d)\n", delay,
                            n ? total / n : -1.0, n);
            }
        }
        d.signal(SIGINT);
        d.wait_exit();
        sim.stop();
    }
    return 0;
}
