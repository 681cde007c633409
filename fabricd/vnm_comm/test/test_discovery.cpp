// The start-up discovery against the simulator's demo scenario: the main
// thread's transfer object asks, nothing else reads COMM_MSGQ.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm_task.h"
#include "hwsim/simulator.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"
#include "vnm_comm.h"
#include "vnm_test_util.h"
#include "xfer_fixture.h"

namespace {

// Each test runs the real discovery against a simulator of its own: querybpa first, then querycsp.
// Results are seen in three places: hwconfig, which lists BPAs before service processors, the
// messages left on INIT_MSGQ, and the simulator's request log. hwconfig, hwtbl and the option
// flags are static or global and outlive the comm object, so SetUp resets them before every test.
class Discovery : public ::testing::Test {
  protected:
    void SetUp() override {
        if (scenario().empty())
            start_demo_simulator(sim);
        else
            start_simulator(sim, scenario());
        // A failed ASSERT inside the start helpers returns from the helper alone; without this
        // check SetUp would go on with a simulator that did not start.
        if (HasFatalFailure()) return;
        comm = std::make_unique<VNM_Comm>();
        ASSERT_EQ(comm->xfer.Init(), 0);
        VNM_Comm::hwconfig.clear();
        VNM_Comm::hwtbl = HardwareTbl{};
        VNM_Glob::frameoption = true;
        VNM_Glob::cspoption = false;
        VNM_Glob::setSNM(true);
        vnm_register = true;
        quitvnmd = 0;
        drain(INIT_MSGQ);
        log.mark();
    }
    void TearDown() override {
        // The comm object goes before the simulator it talks to. The simulator may be null here,
        // since TearDown also runs after a failed SetUp.
        comm.reset();
        if (sim) sim->stop();
        for (int q = 0; q < NUM_MSGQ; ++q) drain(q);
        VNM_Glob::frameoption = true;
        vnm_register = true;
    }
    // The simulator's scenario file; empty: the demo's.
    virtual std::string scenario() { return ""; }
    static std::vector<std::unique_ptr<MSG>> drain(int q) { return drain_queue(q); }
    // Counts logged requests by message type since the simulator started or its log was last
    // cleared.
    int sent(uint8_t type) {
        int n = 0;
        for (const auto& r : sim->request_log()) n += r.msgtype == type;
        return n;
    }

    std::unique_ptr<hwsim::Simulator> sim;
    std::unique_ptr<VNM_Comm> comm;
    LogTail log;
};

TEST_F(Discovery, MasterFindsTheDemoHardwareAndTellsTheInitialisationTask) {
    ASSERT_EQ(comm->querybpa(), 0);
    ASSERT_EQ(comm->querycsp(), 0);
    // SetUp turned this option off, so the discovery itself must have turned it on.
    EXPECT_TRUE(VNM_Glob::cspoption);

    const auto& hw = VNM_Comm::hwconfig;
    ASSERT_EQ(hw.size(), 4u);
    EXPECT_TRUE(hw[0].isabpa);
    EXPECT_EQ(hw[0].vport, 0x101u);
    EXPECT_EQ(hw[0].frame, 1u);
    EXPECT_EQ(hw[0].cage, 255u);
    EXPECT_EQ(hw[0].codelevel, "  2010304");
    ASSERT_EQ(hw[0].devices.size(), 2u);  // the two switch boards (FRU 0x90)
    EXPECT_EQ(hw[0].devices[0].uid, 1);
    // The field holds the board's type letter, not the FRU id 0x90 by which it was found.
    EXPECT_EQ(hw[0].devices[0].fru, 'F');
    EXPECT_EQ(hw[0].devices[0].codelevel, 0x101u);
    EXPECT_EQ(hw[1].frame, 2u);
    EXPECT_FALSE(hw[2].isabpa);
    EXPECT_EQ(hw[2].frame, 0x20u);
    EXPECT_EQ(hw[2].cage, 0u);  // 7040-681 needs no location code
    EXPECT_EQ(hw[2].codelevel, "RG030108_d3 2003/01/08");
    EXPECT_EQ(hw[2].devices.size(), 2u);
    EXPECT_EQ(hw[3].frame, 0x21u);

    // Only the 8155-412 is asked for its location code.
    EXPECT_EQ(sent(CSP_GETCECLOCATIONCODE), 1);
    EXPECT_EQ(sent(CSP_VNMSETEVENT), 2);
    comm->CspDeregister();  // one withdrawal per service processor with a frame
    // A withdrawal has the same message type as a registration, so the two add up: 2 + 2 = 4.
    EXPECT_EQ(sent(CSP_VNMSETEVENT), 4);
    EXPECT_EQ(XferLib::vports().GetVPort(0x21, hw[3].cage), 0x202);

    // Message type, then frame and uid. The comparison includes queue order: a frame's VN_FRUINFO
    // comes before its switch boards, and all BPAs before the service processors, whose uid is the
    // cage.
    std::vector<std::pair<int, std::pair<unsigned, unsigned>>> got;
    for (auto& m : drain(INIT_MSGQ))
        got.push_back({m->hw.msgtype, {unsigned(m->hw.loc.frame), unsigned(m->hw.loc.uid)}});
    std::vector<std::pair<int, std::pair<unsigned, unsigned>>> want = {
        {VN_FRUINFO, {1, 0}},           {VN_NEWSSP, {1, 1}}, {VN_NEWSSP, {1, 2}},
        {VN_FRUINFO, {2, 0}},           {VN_NEWSSP, {2, 1}}, {VN_NEWCSP, {0x20, 0}},
        {VN_NEWCSP, {0x21, hw[3].cage}}};
    EXPECT_EQ(got, want);

    std::string text = log.text();
    EXPECT_NE(text.find("This Pym has a BPA on vport 101 frame 1"), std::string::npos);
    EXPECT_NE(text.find("This CSP needs a Location Code to finish processing."), std::string::npos);
}

TEST_F(Discovery, BackupAndOptionRSendNoEventRegistration) {
    struct Case {
        bool master, reg;
    };
    for (Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(std::to_string(c.master) + std::to_string(c.reg));
        // The count must be zero for each case by itself, so the log and the static tables are
        // cleared inside the loop.
        sim->clear_log();
        VNM_Comm::hwconfig.clear();
        VNM_Comm::hwtbl = HardwareTbl{};
        VNM_Glob::setSNM(c.master);
        vnm_register = c.reg;
        ASSERT_EQ(comm->querybpa(), 0);
        ASSERT_EQ(comm->querycsp(), 0);
        comm->CspDeregister();
        // A backup's builder refuses the master-only request, so neither the
        // registration nor its withdrawal goes out.
        EXPECT_EQ(sent(CSP_VNMSETEVENT), 0);
        drain(INIT_MSGQ);
    }
}

TEST_F(Discovery, OptionBTakesFramesFromTheVports) {
    VNM_Glob::frameoption = false;
    ASSERT_EQ(comm->querybpa(), 0);
    EXPECT_EQ(sent(BPA_GETFRAME), 0);
    ASSERT_EQ(VNM_Comm::hwconfig.size(), 2u);
    // With the frame option off no frame request is sent, and the low byte of the vport serves:
    // 0x101 gives frame 1.
    EXPECT_EQ(VNM_Comm::hwconfig[0].frame, 1u);  // 0x101 & 0xFF
}

TEST_F(Discovery, AQuitBeforeARequestStopsTheStartUp) {
    quitvnmd = 1;
    EXPECT_EQ(comm->querybpa(), -1);
    EXPECT_EQ(comm->querycsp(), -1);
    quitvnmd = 0;
}

TEST_F(Discovery, RegistersOfAMissingCspAreZeroNotThePreviousOnes) {
    csp_register reg;
    // Nonzero values go in first, so that a field left untouched by the failed requests would show
    // up.
    reg.eventreg = 0x1234;
    reg.vnmreg = 0x5678;
    reg.freq = 9;
    comm->getcspregister(0x77, 0, reg);  // no such frame: every request fails
    EXPECT_EQ(reg.eventreg, 0u);
    EXPECT_EQ(reg.vnmreg, 0u);
    EXPECT_EQ(reg.freq, 0);
}

// The discovery on a scenario of the case's own.
template <const char* Text>
class DiscoveryOf : public Discovery {
  protected:
    std::string scenario() override {
        const std::string path = "/tmp/discovery_case.scn";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the simulator reads it.
        std::ofstream(path) << Text;
        return path;
    }
    // An ASSERT in here ends this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    void discover() {
        ASSERT_EQ(comm->querybpa(), 0);
        ASSERT_EQ(comm->querycsp(), 0);
    }
};

// Frame 1's BPA with one switch board.
#define FRAME_1_BPA                              \
    "bpa vport=0x101 frame=1 level=0x02010304\n" \
    "fru bpa=0x101 cage=1 id=0x90 type=F level=0x00000101\n"

// Beside frames 1 and 0x20, a BPA and a service processor whose frame
// answers do not fit a location's 12 bits: cut to them they would be frames 1
// and 0x20 again.
constexpr char kWideFrames[] = FRAME_1_BPA
    "bpa vport=0x103 frame=0x1001 level=0x02010304\n"
    "fru bpa=0x103 cage=3 id=0x90 type=F level=0x00000101\n"
    "csp vport=0x201 frame=0x20 mtms=7040-681 serial=10ABCDE\n"
    "adapter csp=0x201 chip=0\n"
    "csp vport=0x203 frame=0x1020 mtms=7040-681 serial=10ABCDF\n"
    "adapter csp=0x203 chip=0\n";
using DiscoveryOfWideFrames = DiscoveryOf<kWideFrames>;

// 4095 is 0xFFF. Cut to 12 bits, 0x1001 would be frame 1 and 0x1020 frame 0x20, so the requests
// meant for those frames could reach the wrong vport.
TEST_F(DiscoveryOfWideFrames, AFrameAbove4095MapsNoVportAndNamesNoOtherFrame) {
    ASSERT_NO_FATAL_FAILURE(discover());
    vstate e;
    ASSERT_EQ(XferLib::vports().GetElement(0x103, e), 0);
    EXPECT_NE(e.state, VP_ACTIVE);
    ASSERT_EQ(XferLib::vports().GetElement(0x203, e), 0);
    EXPECT_NE(e.state, VP_ACTIVE);
    // Frame 1's FRUs and frame 0x20's adapters are asked for once, for their own vports.
    EXPECT_EQ(sent(BPA_GETAVAILABLEFRUS), 1);
    EXPECT_EQ(sent(CSP_GETSMALINKINFO), 1);

    const auto& hw = VNM_Comm::hwconfig;
    // The two cases end differently: the BPA on vport 0x103 gets no entry at all, while the
    // service processor on 0x203 keeps one with frame 0 and no devices. Neither is announced on
    // INIT_MSGQ.
    ASSERT_EQ(hw.size(), 3u);
    EXPECT_EQ(hw[0].vport, 0x101u);
    EXPECT_EQ(hw[1].vport, 0x201u);
    EXPECT_EQ(hw[2].vport, 0x203u);
    EXPECT_EQ(hw[2].frame, 0u);
    EXPECT_TRUE(hw[2].devices.empty());

    std::vector<std::pair<int, std::pair<unsigned, unsigned>>> got;
    for (auto& m : drain(INIT_MSGQ))
        got.push_back({m->hw.msgtype, {unsigned(m->hw.loc.frame), unsigned(m->hw.loc.uid)}});
    std::vector<std::pair<int, std::pair<unsigned, unsigned>>> want = {
        {VN_FRUINFO, {1, 0}}, {VN_NEWSSP, {1, 1}}, {VN_NEWCSP, {0x20, 0}}};
    EXPECT_EQ(got, want);
    std::string text = log.text();
    EXPECT_NE(text.find("Frame number above 4095, vport not mapped: vport 103 frame 1001"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Frame number above 4095, vport not mapped: vport 203 frame 1020"),
              std::string::npos);
}

// A service processor in its frame's BPA's frame whose location code names
// no cage: it is mapped at cage 255, where the BPA is too.
constexpr char kCageless[] = FRAME_1_BPA
    "csp vport=0x201 frame=1 mtms=8155-412 serial=10ABCDE loccode=U8155.7-P1 "
    "firmware=\"RG030108_d3 2003/01/08\"\n"
    "adapter csp=0x201 chip=0\n";
using DiscoveryOfCageless = DiscoveryOf<kCageless>;

// Frame 1 with cage 255 now names two vports, so the lookup must also tell the kinds apart:
// service processor commands belong to 0x201 and BPA commands to 0x101.
TEST_F(DiscoveryOfCageless, EachKindOfRequestGoesToItsOwnKindOfVport) {
    ASSERT_NO_FATAL_FAILURE(discover());
    const auto& hw = VNM_Comm::hwconfig;
    ASSERT_EQ(hw.size(), 2u);
    EXPECT_EQ(hw[1].vport, 0x201u);
    EXPECT_EQ(hw[1].cage, 255u);
    EXPECT_EQ(hw[1].codelevel, "RG030108_d3 2003/01/08");
    EXPECT_EQ(hw[1].devices.size(), 1u);
    for (const auto& r : sim->request_log()) {
        const bool csp = r.major == hwsim::kCspCommand;
        // Requests of other kinds are passed over, as they are not tied to one of the two vports
        // here.
        if (csp || r.major == hwsim::kBpaCommand) {
            EXPECT_EQ(r.vport, csp ? 0x201u : 0x101u) << int(r.msgtype);
        }
    }
}

// Id and type letter decide together: 0x93 is needed as type F but not as type G. The function is
// static, so no simulator or comm object is set up.
TEST(CommTaskReaders, InitNeedsFruTable) {
    struct Case {
        uchar fru, type;
        bool want;
    } cases[] = {{0x45, 'G', true},  {0x93, 'G', false}, {0x93, 'F', true},
                 {0x90, 'D', false}, {0x96, 0, false},   {0x97, 0, true}};
    for (const Case& c : cases)
        EXPECT_EQ(VNM_Comm::initneedsfru(c.fru, c.type), c.want) << std::hex << int(c.fru);
}

}  // namespace
