// VPD collection of the real fabricd against a generated fabric whose BPAs
// answer the VPD reads: the records it stores for the frame's power
// assembly, the switch chassis with their risers and the adapters, riser
// pulls and plugs, and a read that fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <list>
#include <memory>
#include <sstream>
#include <string>

#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "partdata/vpddb.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_vpd.scn";
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";

off_t size_of(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_size : -1;
}

class FabricdVpdTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_logs(); }
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
    }

    // Two NSBs of one plane (frame 1, cages 1 and 2) and two CECs of eight
    // adapters; the BPA lists and answers the VPD FRUs.
    // `before`: control lines given to the simulator before fabricd starts.
    void start(const std::vector<std::string>& before = {}) {
        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = 2;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = {"window", "past"};
        o.vpd = true;
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        std::string err;
        sim = simulator_on(slurp(SCENARIO), &err);
        ASSERT_TRUE(sim) << err;
        for (const std::string& line : before)
            ASSERT_EQ(sim->control(line).substr(0, 2), "OK") << line;
        daemon.start({});
        ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG) << daemon.out_text();
    }

    // Every device's record is in: the BPA, both chassis, 16 adapters.
    ::testing::AssertionResult collected(size_t chassis_writes = 2) {
        if (wait_init("write to bpa table", 1) &&
            wait_init("write to switch table", chassis_writes) &&
            wait_init("write to sma table", 16))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << slurp(INIT_LOG);
    }

    chassisVPD chassis(unsigned cage) {
        chassisVPD c;
        EXPECT_EQ(vpdDB(0).getSwitchvpd(fabricgen::kSwitchFrame, cage, c), 0);
        return c;
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon;
};

TEST_F(FabricdVpdTest, CollectsTheFabricsVpd) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(collected());

    bpaVPD b;
    ASSERT_EQ(vpdDB(0).getBPAvpd(fabricgen::kSwitchFrame, 255, b), 0);
    EXPECT_EQ(b.frame_mtms.getTM(), "9458-100");
    EXPECT_EQ(b.bpc1_fru.getYL(), "P1-X4");
    EXPECT_EQ(b.bpc1_fru.getCC(), "2B5A");
    EXPECT_EQ(b.bpr1_fru[2].getYL(), "P1-V3");
    EXPECT_FALSE(b.bpd1_fru[0].getPN().empty());

    const chassisVPD c = chassis(1);
    EXPECT_EQ(c.sw_mtms.getTM(), "9458-SW1");
    EXPECT_EQ(c.sw_fru.getDS(), "Switch board");
    EXPECT_EQ(c.sw_fru.getYL(), "P1");
    EXPECT_EQ(c.dca1_fru.getYL(), "E1");
    EXPECT_EQ(c.dca1_fru.getCC(), "51F9");
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(c.riser[r].riser_fru.getYL(), "P1-C" + std::to_string(r + 1));
        EXPECT_EQ(c.riser[r].riser_fru.getPN(), "24P7010");
    }
    // Slot 8 carries chip 0, ports 2 and 3: the cable to the other NSB or
    // an adapter shows as its neighbour.
    EXPECT_EQ(c.loc_id.network, 1u);

    std::list<smaVPD> smas;
    ASSERT_EQ(vpdDB(0).getSMAvpd(1, 1, 1, smas), 0);
    ASSERT_FALSE(smas.empty());
    EXPECT_EQ(smas.front().sma_fru.getDS(), "Switch adapter");
    EXPECT_EQ(smas.front().cec_mtms.getTM(), "8155-412");
    EXPECT_EQ(smas.front().cec_mtms.getSE(), "1000001");
    EXPECT_NE(smas.front().neighbor_id.to_u32(), 0u);
    EXPECT_EQ(smas.front().loc_id.network, 1u);
}

// A riser pulled and put back: the chassis record is rewritten in place,
// without and then with the riser.
TEST_F(FabricdVpdTest, RiserPullAndPlugRewriteTheChassis) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(collected());
    const off_t before = size_of(VPD_CHASSIS_FILE);
    ASSERT_EQ(sim->control("riser unplug 1001 1 5").substr(0, 2), "OK");
    EXPECT_TRUE(eventually([&] { return chassis(1).riser[5].riser_fru.getPN().empty(); }))
        << slurp(INIT_LOG);
    ASSERT_EQ(sim->control("riser plug 1001 1 5").substr(0, 2), "OK");
    EXPECT_TRUE(eventually([&] { return chassis(1).riser[5].riser_fru.getPN() == "24P7010"; }))
        << slurp(INIT_LOG);
    EXPECT_EQ(chassis(1).riser[5].riser_fru.getYL(), "P1-C6");
    EXPECT_EQ(size_of(VPD_CHASSIS_FILE), before);
}

// The first EEPROM read is answered with a remote error: every record is
// still stored, the failed FRU counted as one without VPD and logged so.
TEST_F(FabricdVpdTest, ARemoteErrorLosesNoRecord) {
    ASSERT_NO_FATAL_FAILURE(start({"fault bpastatus 6 type=18"}));
    ASSERT_TRUE(collected());
    EXPECT_EQ(count_init("remote error 6 for frame 1001"), 1u) << slurp(INIT_LOG);
    EXPECT_NE(slurp(XLOG).find("F0F3"), std::string::npos) << slurp(XLOG);
    size_t empty = 0;
    for (unsigned cage : {1u, 2u}) {
        const chassisVPD c = chassis(cage);
        empty += c.sw_mtms.getTM().empty() + c.sw_fru.getPN().empty() + c.dca1_fru.getPN().empty();
        for (const riser_vpd_t& r : c.riser) empty += r.riser_fru.getPN().empty();
    }
    bpaVPD b;
    ASSERT_EQ(vpdDB(0).getBPAvpd(fabricgen::kSwitchFrame, 255, b), 0);
    empty += b.frame_mtms.getTM().empty() + b.bpc1_fru.getPN().empty();
    for (int i = 0; i < 3; ++i)
        empty += b.bpd1_fru[i].getPN().empty() + b.bpr1_fru[i].getPN().empty();
    EXPECT_EQ(empty, 1u);
}

}  // namespace
