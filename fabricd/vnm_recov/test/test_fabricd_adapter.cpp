// Adapter errors end to end: the real fabricd as a child against the
// hardware-server simulator in this process, with two NSBs and two CECs of
// eight adapters that have IPLed; errors injected into the adapters' error
// logic and saved error files reach the recovery task through the service
// processors, which reads, resets, logs and acknowledges them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_adapter.scn";
constexpr const char* RECOV_LOG = "/var/vyt/log/VNM_Recov.log";
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";
constexpr const char* ACKED = "SNM ACKed CSP async message";

uint32_t csp(int cec) { return fabricgen::kCecVport + uint32_t(cec); }
size_t count_recov(const std::string& part) { return count_in(RECOV_LOG, part); }
bool wait_recov(const std::string& part, size_t times = 1) {
    return eventually([&] { return count_recov(part) >= times; });
}
std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class FabricdAdapterTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_logs(); }
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
    }

    // Two NSBs, two CECs that have IPLed; `before` runs on the simulator
    // before the daemon starts.
    void start(const std::vector<std::string>& before = {}) {
        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = 2;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = {"past", "past"};
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        std::istringstream in(slurp(SCENARIO));
        std::string err;
        auto scn = hwsim::Scenario::parse(in, &err);
        ASSERT_TRUE(scn.has_value()) << err;
        sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
        ASSERT_EQ(sim->listen(HWSERVER), HWSERVER);
        sim->start();
        for (const auto& line : before)
            ASSERT_NE(ctl(line).find("OK\n"), std::string::npos) << line;
        daemon.start({});
    }
    // Both CECs' error files were checked and the bring-up is over.
    ::testing::AssertionResult ready() {
        if (wait_init(TO_OPERATIONAL) && wait_recov("No non-fatal errors found in CSP", 2) &&
            eventually([&] {
                size_t before = sim->request_log().size();
                std::this_thread::sleep_for(std::chrono::seconds(1));
                return sim->request_log().size() == before;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << slurp(RECOV_LOG) << daemon.out_text();
    }
    std::string ctl(const std::string& line) { return sim->control(line); }
    std::string cmd(int cec, const std::string& rest) {
        return ctl(rest.substr(0, rest.find(' ')) + " " + std::to_string(csp(cec)) +
                   rest.substr(rest.find(' ')));
    }
    std::vector<hwsim::RequestRecord> to(int cec, int type) {
        std::vector<hwsim::RequestRecord> out;
        for (const auto& r : sim->request_log())
            if (r.frame == cec && r.msgtype == type) out.push_back(r);
        return out;
    }
    size_t with(int cec, int type, const std::string& part) {
        size_t n = 0;
        for (const auto& r : to(cec, type)) n += lower(r.payload).find(part) != std::string::npos;
        return n;
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon;
};

TEST_F(FabricdAdapterTest, RecoverableAlertIsResetLoggedAndAcknowledged) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(ready());
    sim->clear_log();
    const size_t acked = count_recov(ACKED);
    // LHS bit 0, recoverable, CSP info 0x0F, no file.
    ASSERT_EQ(cmd(1, "smaerr 0 16 0 RECOVERABLE alert=3 cspinfo=0x0F seq=0x31"), "OK\n");
    ASSERT_TRUE(wait_recov(ACKED, acked + 1)) << slurp(RECOV_LOG);
    // The complement of bit 0 written to 0x9F060 clears the bit.
    ASSERT_TRUE(eventually([&] {
        return with(1, CSP_ACCESSSCOMREG, "0009f060000000007fffffffffffffff") == 1;
    })) << slurp(RECOV_LOG);
    std::string regs = cmd(1, "scom 0");
    EXPECT_NE(regs.find("9f060=0000000000000000"), std::string::npos) << regs;
    // The acknowledgement carries the sequence number.
    const std::string window = "window " + std::to_string(csp(1));
    EXPECT_TRUE(eventually([&] { return ctl(window).find("cleared 49") != std::string::npos; }))
        << ctl(window);
    // One entry, options 0, block 17 as the error's text.
    ASSERT_TRUE(eventually([&] { return count_in(XLOG, "name=\"Adaptr Err\"") == 1; }));
    std::string x = slurp(XLOG);
    EXPECT_NE(x.find("options=0x0000 class=0xBB type=0x60 user=0x0030"), std::string::npos) << x;
    EXPECT_NE(x.find("17:\"Error Name: Parity error on a packet from the GX bus\\x0ALEM: "
                     "LHS\\x0Abit: 0\\x0A"),
              std::string::npos)
        << x;

    // The same error as alert 2 on another adapter: event 0xBB601000.
    ASSERT_EQ(cmd(1, "smaerr 1 16 0 RECOVERABLE alert=2 cspinfo=0x0F"), "OK\n");
    ASSERT_TRUE(eventually([&] { return count_in(XLOG, "name=\"Adaptr Err\"") == 2; }));
    x = slurp(XLOG);
    EXPECT_NE(x.find("options=0x0300 class=0xBB type=0x60 user=0x1000"), std::string::npos) << x;
}

TEST_F(FabricdAdapterTest, AlertsNotProcessedAreStillAcknowledged) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(ready());
    sim->clear_log();
    const size_t acked = count_recov(ACKED);
    // A signature no row carries: -1, acknowledged, no SCOM request.
    ASSERT_EQ(cmd(2, "alert 3 smaid=0x72 prdsig=0x100040 cspinfo=0x0F seq=7"), "OK\n");
    ASSERT_TRUE(wait_recov(ACKED, acked + 1));
    EXPECT_EQ(count_recov("Adapter Error not found in table"), 1u);
    EXPECT_TRUE(eventually([&] { return to(2, CSP_CLEARNOTE).size() == 1; }));
    EXPECT_TRUE(to(2, CSP_ACCESSSCOMREG).empty());
    EXPECT_TRUE(to(2, CSP_OPENREADTABLE).empty());
}

TEST_F(FabricdAdapterTest, SavedErrorFilesAreReadAtIplReady) {
    // Two fatal files wait in CEC 1's service processor before the start.
    ASSERT_NO_FATAL_FAILURE(start({"smafile " + std::to_string(csp(1)) + " fatal",
                                   "smafile " + std::to_string(csp(1)) + " fatal"}));
    ASSERT_TRUE(ready());
    EXPECT_EQ(to(1, CSP_GETSMAERRORFILE).size(), 2u);
    EXPECT_EQ(with(1, CSP_OPENREADTABLE, "e00000"), 2u);
    EXPECT_EQ(with(1, CSP_READTBL, "e00000"), 2u);
    EXPECT_EQ(with(1, CSP_CLOSETBL, "e00000"), 2u);
    EXPECT_EQ(count_recov("File e0000001 closed successfully") +
                  count_recov("File 0xe0000001 closed successfully"),
              1u);
    // Both errors reached the work area; the lists are empty now.
    EXPECT_GE(count_recov("found in table at index 0"), 2u) << slurp(RECOV_LOG);
    EXPECT_EQ(ctl("smafiles " + std::to_string(csp(1))), "fatal\nnonfatal\nOK\n");
}

TEST_F(FabricdAdapterTest, ManyFilesAreEachReadOnce) {
    std::vector<std::string> before;
    for (int i = 0; i < 25; ++i) before.push_back("smafile " + std::to_string(csp(1)) + " fatal");
    ASSERT_NO_FATAL_FAILURE(start(before));
    ASSERT_TRUE(ready());
    // 23, a new list with the other 2, then the non-fatal list.
    EXPECT_EQ(to(1, CSP_GETSMAERRORFILE).size(), 3u);
    EXPECT_EQ(with(1, CSP_CLOSETBL, "e00000"), 25u);
    EXPECT_EQ(ctl("smafiles " + std::to_string(csp(1))), "fatal\nnonfatal\nOK\n");
}

}  // namespace
