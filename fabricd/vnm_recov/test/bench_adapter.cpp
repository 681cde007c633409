// Adapter alerts and a CEC flood episode through the real fabricd (a child
// process) against the hardware-server simulator in this process, with two
// NSBs and two IPLed CECs of eight adapters, at reply delays of 0, 1 and
// 10 ms.  Prints the alert-to-acknowledgement latency (p50, p99), the time
// from the 100th alert of one CEC to its last mask write, and the time the
// re-enable takes from its first unmask write to its last.  Part of the
// recovery benchmark program; run it in the sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "vnm/msgtypes.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_adapter_bench.scn";
constexpr const char* RECOV_LOG = "/var/vyt/log/VNM_Recov.log";
constexpr int kAlerts = 100;

uint32_t csp(int cec) { return fabricgen::kCecVport + uint32_t(cec); }

class AdapterBench : public ::testing::Test {
  protected:
    void TearDown() override { stop(); }
    void stop() {
        end_child(daemon);
        if (sim) sim->stop();
        sim.reset();
    }
    ::testing::AssertionResult start() {
        fresh_logs();
        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = 2;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = {"past", "past"};
        if (f.writeScenario(SCENARIO, true, o) != "") return ::testing::AssertionFailure();
        std::istringstream in(slurp(SCENARIO));
        std::string err;
        auto scn = hwsim::Scenario::parse(in, &err);
        if (!scn) return ::testing::AssertionFailure() << err;
        sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
        if (sim->listen(HWSERVER) != HWSERVER) return ::testing::AssertionFailure() << "port";
        sim->start();
        daemon.start({}, "0.05");
        if (!wait_init("VNM_Init state change PROCESS_SMAS -> OPERATIONAL") || !eventually([] {
                return count_in(RECOV_LOG, "No non-fatal errors found in CSP") >= 2;
            }))
            return ::testing::AssertionFailure() << slurp(RECOV_LOG);
        return ::testing::AssertionSuccess();
    }
    // SCOM lists of 15 entries to CEC 1 whose first entry has command
    // `cmd` and, for writes, the value `value` (hex).
    std::vector<int64_t> lists(const std::string& cmd, const std::string& value) {
        std::vector<int64_t> at;
        for (const auto& r : sim->request_log()) {
            if (r.frame != 1 || r.msgtype != CSP_ACCESSSCOMREG || r.payload.size() < 28) continue;
            std::string p = r.payload;
            for (auto& c : p) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (p.substr(16, 4) == "000f" && p.substr(26, 2) == cmd &&
                p.find(value) != std::string::npos)
                at.push_back(r.received_ms);
        }
        return at;
    }
    size_t clearNotes() {
        size_t n = 0;
        for (const auto& r : sim->request_log()) n += r.frame == 1 && r.msgtype == CSP_CLEARNOTE;
        return n;
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon;
};

TEST_F(AdapterBench, AlertsAndCecFlood) {
    using clk = std::chrono::steady_clock;
    const int bits[] = {0, 1, 3, 4, 5, 7, 8, 9, 43, 44, 45, 46, 49, 50};
    const std::string sp = " " + std::to_string(csp(1)) + " ";
    for (int delay : {0, 1, 10}) {
        ASSERT_TRUE(start());
        sim->set_reply_delay_ms(delay);
        sim->clear_log();
        std::vector<double> lat;
        // 99 alerts one after the other over the adapters and ARBITER rows
        // (none turns hot), each to its acknowledgement.
        for (int i = 0; i < kAlerts - 1; ++i) {
            const size_t before = clearNotes();
            const auto t0 = clk::now();
            ASSERT_EQ(sim->control("smaerr" + sp + std::to_string(i % 8) + " 80 " +
                                   std::to_string(bits[i / 8]) + " RECOVERABLE"),
                      "OK\n");
            ASSERT_TRUE(eventually([&] { return clearNotes() > before; }));
            lat.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
        }
        // The 100th: the CEC's eight adapters are masked.
        const std::string ones = "ffffffffffffffff";
        const auto t100 = clk::now();
        ASSERT_EQ(
            sim->control("smaerr" + sp + "7 80 " + std::to_string(bits[99 / 8]) + " RECOVERABLE"),
            "OK\n");
        // Polled closely: the figure is the time until the last write.
        while (lists("01", ones).size() < 16) {
            ASSERT_LT(clk::now() - t100, std::chrono::seconds(60)) << slurp(RECOV_LOG);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const double toMasked =
            std::chrono::duration<double, std::milli>(clk::now() - t100).count();
        // The re-enable writes 0 to the masks: 16 more lists.
        ASSERT_TRUE(eventually([&] { return lists("01", "").size() == 32; })) << slurp(RECOV_LOG);
        auto w = lists("01", "");
        std::sort(w.begin(), w.end());
        const double unmask = double(w[31] - w[16]);
        std::sort(lat.begin(), lat.end());
        std::printf(
            "delay %2d ms  adapter alert p50 %7.2f ms  p99 %7.2f ms  100th alert to last mask "
            "write %8.2f ms  re-enable first to last unmask write %6.0f ms\n",
            delay, lat[lat.size() / 2], lat[lat.size() * 99 / 100], toMasked, unmask);
        std::fflush(stdout);
        stop();
    }
}

}  // namespace
