// The initialisation task of the real fabricd, run as a child against the
// hardware-server simulator in this process: the discovery of generated
// fabrics of switch boards up to recognised planes, boards that fail, DCA
// asyncs, a backup manager, and the stop for a plane no topology has.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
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

constexpr const char* SCENARIO = "/tmp/fabricd_init.scn";
constexpr unsigned FRAME = fabricgen::kSwitchFrame;
constexpr uint32_t BPA = fabricgen::kBpaVport + FRAME;

std::vector<int> xlog_events() {
    std::vector<int> out;
    std::istringstream in(slurp(XLOG));
    for (std::string l; std::getline(in, l);) {
        size_t at = l.find(" event=");
        if (at != std::string::npos) out.push_back(std::atoi(l.c_str() + at + 7));
    }
    return out;
}
size_t events(int id) {
    auto e = xlog_events();
    return size_t(std::count(e.begin(), e.end(), id));
}

// Two NSBs cabled as one plane, as the fabric generator writes them; the
// board of cage 1 with extra settings.
std::string two_nsbs(const std::string& board1 = "") {
    auto f = fabricgen::generate(fabricgen::Shape::uniform(1, 1, 0, 2));
    EXPECT_EQ(f.writeScenario(SCENARIO), "");
    std::string text = slurp(SCENARIO);
    const std::string line = "cage=1 type=0";
    size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    if (!board1.empty() && at != std::string::npos) text.insert(at + line.size(), " " + board1);
    return text;
}

class FabricdInitTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_logs(); }

    void TearDown() override {
        end_child(daemon);
        end_child(second);
        if (sim) sim->stop();
    }

    void start_sim(const std::string& text) {
        std::string err;
        sim = simulator_on(text, &err);
        ASSERT_TRUE(sim) << err;
    }

    // The requests to one board, in arrival order.
    std::vector<hwsim::RequestRecord> board_requests(int frame, int cage) {
        std::vector<hwsim::RequestRecord> out;
        for (const auto& r : sim->request_log())
            if (r.frame == frame && r.cage == cage) out.push_back(r);
        return out;
    }
    std::vector<int> types_to(int frame, int cage) {
        std::vector<int> out;
        for (const auto& r : board_requests(frame, cage)) out.push_back(r.msgtype);
        return out;
    }

    ::testing::AssertionResult reaches_process_smas() {
        if (wait_init(TO_PROCESS_SMAS)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << slurp(INIT_LOG) << daemon.out_text();
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon, second;
};

size_t count_of(const std::vector<int>& v, int type) {
    return size_t(std::count(v.begin(), v.end(), type));
}

// ------------------------------------------------------------------ discovery

struct DiscoveryCase {
    const char* name;
    int isbs, nsbs;
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class FabricdDiscoveryTest : public FabricdInitTest,
                             public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(FabricdDiscoveryTest, BringsTheBoardsUpToRecognisedPlanes) {
    const DiscoveryCase& c = GetParam();
    auto f = fabricgen::generate(fabricgen::Shape::uniform(1, 1, c.isbs, c.nsbs));
    ASSERT_EQ(f.writeScenario(SCENARIO), "");
    ASSERT_NO_FATAL_FAILURE(start_sim(slurp(SCENARIO)));
    daemon.start({});
    ASSERT_TRUE(reaches_process_smas());
    const size_t boards = f.boards.size();

    for (const auto& b : f.boards) {
        SCOPED_TRACE("f" + std::to_string(b.frame) + "-" + std::to_string(b.cage));
        // The enables' read-back and the 0x24 multi-write close each board's
        // bring-up: wait for it, then read the whole exchange.
        ASSERT_TRUE(eventually([&] {
            auto t = types_to(int(b.frame), int(b.cage));
            return count_of(t, DCA_SWJTAGMULTI) >= 1 && count_of(t, DCA_SWJTAGWRITE) >= 1;
        })) << ::testing::PrintToString(types_to(int(b.frame), int(b.cage)));
        auto t = types_to(int(b.frame), int(b.cage));
        ASSERT_GE(t.size(), 4u);
        // Power status, riser inventory, scratchpad, then six connection
        // reads (and the error-report reads of an initialised board).
        EXPECT_EQ(t[0], DCA_SWITCHPOWERSTATUS);
        EXPECT_EQ(t[1], DCA_RISERINVENTORY);
        EXPECT_EQ(t[2], DCA_READFSM);
        EXPECT_EQ(count_of(t, DCA_SWITCHPOWERSTATUS), 1u);
        EXPECT_EQ(count_of(t, DCA_RISERINVENTORY), 1u);
        EXPECT_GE(count_of(t, DCA_SWJTAGREAD), 6u + 3u);  // connections, read-back
        // Never two requests outstanding to one board.
        auto rs = board_requests(int(b.frame), int(b.cage));
        for (size_t i = 1; i < rs.size(); ++i) {
            ASSERT_NE(rs[i - 1].replied_ms, -1) << i;
            EXPECT_GE(rs[i].received_ms, rs[i - 1].replied_ms) << i;
        }
    }
    // The power-status request carries 17 in its first user byte.
    EXPECT_EQ(count_init("DCA_SWITCHPOWERSTATUS local reply received (corr 11 0)"), boards);

    // One plane of the expected make-up, in the log and the event log.
    EXPECT_EQ(count_init("VNM_Init::main: Found 1 disjoint planes"), 1u);
    EXPECT_EQ(count_init("Network Table:"), 1u);
    char row[160];
    std::snprintf(row, sizeof row, "log ISBs %d log NSBs %d", c.isbs, c.nsbs);
    EXPECT_EQ(count_init(row), 1u) << slurp(INIT_LOG);
    EXPECT_EQ(events(4031), boards);
    EXPECT_EQ(events(4034), 1u);
    EXPECT_EQ(events(4035), 1u);
    // Every cabled switch port found its neighbour.
    EXPECT_EQ(count_init("do not match devDB"), 0u);
    // The route task hears of the new topology and of each board's table.
    EXPECT_TRUE(eventually([&] { return count_in(ROUTE_LOG, "MltDownLoad. Loc: ") == boards; }))
        << slurp(ROUTE_LOG);
    EXPECT_EQ(count_in(ROUTE_LOG, "Routing received cmd: VN_GENERATEIDEALROUTES"), 1u);

    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fabrics, FabricdDiscoveryTest,
                         ::testing::Values(DiscoveryCase{"TwoNsbs", 0, 2},
                                           DiscoveryCase{"ThreeNsbs", 0, 3},
                                           DiscoveryCase{"TwoIsbsFourNsbs", 2, 4},
                                           DiscoveryCase{"FourIsbsEightNsbs", 4, 8}),
                         [](const auto& i) { return std::string(i.param.name); });

// ------------------------------------------------------------------ board faults

struct FaultCase {
    const char* name;
    std::string board1;                // settings of the board of cage 1
    std::vector<std::string> options;  // fabricd's
    bool malformed;                    // the power status answers 0x80
    std::vector<std::string> lines;    // in the initialisation log
    bool reaches_process_smas;
    int writefsm;  // scratchpad writes to cage 1
    // Entries of the event log that hold this text, and how many.
    const char* entry = nullptr;
    size_t entries = 0;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FabricdBoardFaultTest : public FabricdInitTest,
                              public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FabricdBoardFaultTest, GivesTheBoardUpOrTakesItAsItIs) {
    const FaultCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_sim(two_nsbs(c.board1)));
    if (c.malformed) sim->inject({hwsim::FaultKind::DcaStatus, 0x80, DCA_SWITCHPOWERSTATUS});
    daemon.start(c.options);
    for (const auto& l : c.lines) EXPECT_TRUE(wait_init(l)) << l << "\n" << slurp(INIT_LOG);
    if (c.reaches_process_smas) {
        EXPECT_TRUE(reaches_process_smas());
    }
    EXPECT_EQ(count_of(types_to(int(FRAME), 1), DCA_WRITEFSM), size_t(c.writefsm));
    if (c.entry != nullptr) {
        EXPECT_EQ(count_in(XLOG, c.entry), c.entries) << slurp(XLOG);
    }
    EXPECT_TRUE(daemon.running());
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// The location id of frame 1001 cage 1 chip C in network 1 plane 0, as an
// earlier run wrote it.
std::string earlier_locids() {
    std::string s;
    for (unsigned c = 0; c < 8; ++c) {
        uint32_t v = 1u << 29 | FRAME << 12 | 1u << 4 | c;  // network 1, type NSB
        char one[32];
        std::snprintf(one, sizeof one, "locid%u=0x%08X ", c, v);
        s += one;
    }
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, FabricdBoardFaultTest,
    ::testing::Values(
        FaultCase{"AllRisersBad",
                  "risers=" + std::string(32, '0'),
                  {},
                  false,
                  {"Bad riser 15 in frame 1001 cage 1", "ignoring switch f1001-1"},
                  true,
                  0,
                  "name=\"Riser error\"",
                  16},
        FaultCase{"PoweredOff",
                  "power=0x00",
                  {},
                  false,
                  {"Switch in f1001-1 is powered off", "ignoring switch f1001-1"},
                  true,
                  0},
        FaultCase{"InterfaceLevelTwo",
                  "level=2",
                  {},
                  false,
                  {"is different than DCA_INTERFACE_LEVEL 1", "ignoring switch f1001-1"},
                  true,
                  0},
        FaultCase{"LocationOfAnEarlierRun",
                  earlier_locids(),
                  {},
                  false,
                  {"Switch in f1001-1 is already INITIALIZED",
                   "Sending read error reporting regs for f1001-1"},
                  true,
                  0},
        FaultCase{"WrongLocation",
                  "locid0=0x00012345",
                  {},
                  false,
                  {"Bad Loc ID for f1001-1 chip 0"},
                  true,
                  0,
                  // Frame 0x3E9, cage 1, kind 3, chip 0.
                  "RefcodeExt=0000003E90103000",
                  1},
        FaultCase{"MalformedPacket", "", {}, true, {"remote error - malformed packet"}, false, 0},
        FaultCase{"ZeroedScratchpads", "", {"-s"}, false, {"zeroScratchPads 1"}, true, 1}),
    [](const auto& i) { return std::string(i.param.name); });

// ------------------------------------------------------------------ asyncs

TEST_F(FabricdInitTest, RepeatedPowerOnAsyncIsAcknowledgedTwiceAndHandledOnce) {
    ASSERT_NO_FATAL_FAILURE(start_sim(two_nsbs()));
    daemon.start({});
    ASSERT_TRUE(reaches_process_smas());
    sim->clear_log();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sim->dca_async(BPA, 'P', 1, {}, 0x7A, 0x1234));
    ASSERT_TRUE(wait_init("with seq num 1234 already handled, dropping packet")) << slurp(INIT_LOG);
    EXPECT_EQ(count_init("SNM acking AD_POWERONSEQUENCECOMPLETE for f1001-1 (seqno 1234)"), 2u);
    // Handled once: the phase goes back to DISCOVERY once and comes
    // through it again; the board's job still runs, so nothing is asked.
    ASSERT_TRUE(wait_init(TO_PROCESS_SMAS, 2)) << slurp(INIT_LOG);
    EXPECT_EQ(count_init("VNM_Init state change PROCESS_SMAS -> DISCOVERY"), 1u);
    // Both acknowledgements reach the hardware server.
    EXPECT_TRUE(eventually([&] { return count_of(types_to(int(FRAME), 1), DCA_ASYNCACK) == 2; }));
    EXPECT_EQ(count_of(types_to(int(FRAME), 1), DCA_RISERINVENTORY), 0u);
}

TEST_F(FabricdInitTest, MasterActivatedForAnUnknownBoardStartsItsDiscovery) {
    // Cage 3 is powered but no FRU announces it.
    ASSERT_NO_FATAL_FAILURE(start_sim(two_nsbs()));
    daemon.start({});
    ASSERT_TRUE(reaches_process_smas());
    ASSERT_TRUE(sim->dca_async(BPA, 'M', 3, {}, 0x7A, 7));
    ASSERT_TRUE(wait_init("Received NewSSP  AD_MASTERDCAACTIVATED for frame 1001 cage 3"))
        << slurp(INIT_LOG);
    // Beside the acknowledgement, the board's power status first.
    auto asked = [&] {
        auto t = types_to(int(FRAME), 3);
        t.erase(std::remove(t.begin(), t.end(), int(DCA_ASYNCACK)), t.end());
        return t;
    };
    EXPECT_TRUE(eventually([&] { return !asked().empty(); }));
    EXPECT_EQ(asked().front(), DCA_SWITCHPOWERSTATUS);
    // The phase is not changed by it.
    EXPECT_EQ(count_init("PROCESS_SMAS -> DISCOVERY"), 0u);
}

// ------------------------------------------------------------------ roles

TEST_F(FabricdInitTest, BackupWritesNothingToTheBoards) {
    ASSERT_NO_FATAL_FAILURE(start_sim(two_nsbs()));
    OtherConsole other;
    ASSERT_TRUE(other.register_as(0x0A010203));
    ASSERT_TRUE(eventually([&] { return sim->registrations().size() == 1; }));
    daemon.start({});
    ASSERT_TRUE(reaches_process_smas());
    EXPECT_EQ(count_init("is already initialized, not sending enables"), 2u);
    ASSERT_TRUE(sim->dca_async(BPA, 'P', 1, {}, 0x7A, 9));
    ASSERT_TRUE(wait_init("AD_POWERONSEQUENCECOMPLETE async msg received"));
    ASSERT_TRUE(wait_init(TO_PROCESS_SMAS, 2)) << slurp(INIT_LOG);
    for (int type : {DCA_ASYNCACK, DCA_SWJTAGWRITE, DCA_SWJTAGMULTI, DCA_WRITEFSM})
        for (int cage : {1, 2}) EXPECT_EQ(count_of(types_to(int(FRAME), cage), type), 0u) << type;
    EXPECT_EQ(count_init("SNM acking"), 0u);
}

// ------------------------------------------------------------------ stop

TEST_F(FabricdInitTest, PlaneOfFortyNineBoardsStopsTheDaemonWithStatusSix) {
    auto f = fabricgen::generate(fabricgen::Shape::uniform(1, 1, 16, 32));
    ASSERT_EQ(f.writeScenario(SCENARIO), "");
    // A 49th board, cabled to an adapter port of the last NSB.
    const auto& last = f.boards.back();
    char extra[256];
    std::snprintf(extra, sizeof extra,
                  "board bpa=0x%X cage=200 type=0\ncable from=%u/200/0/0 to=%u/%u/4/0\n",
                  fabricgen::kBpaVport + last.frame, last.frame, last.frame, last.cage);
    ASSERT_NO_FATAL_FAILURE(start_sim(slurp(SCENARIO) + extra));
    daemon.start({});
    ASSERT_EQ(daemon.wait_exit(std::chrono::seconds(120)), 6)
        << slurp(INIT_LOG) << slurp(VNM_Glob::LOG_PATH);
    EXPECT_EQ(count_init("Found 1 disjoint planes"), 1u);
    EXPECT_EQ(count_init("VNM_Init thread exiting"), 1u);
    EXPECT_EQ(count_in(VNM_Glob::LOG_PATH,
                       "main thread exit: stopped by an internal failure in Init_Task - return 6;"),
              1u)
        << slurp(VNM_Glob::LOG_PATH);
    EXPECT_EQ(events(4022), 0u);
    EXPECT_EQ(count_init(TO_PROCESS_SMAS), 0u);
}

}  // namespace
