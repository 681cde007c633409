// The generator's own checks: the wiring of every size, the shapes it
// cables, its breakages and the files it writes; its scenario output loaded
// by the hardware-server simulator answers, port by port over the protocol,
// as the generated cabling (the one the topology files are written from)
// says.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "hwsim_client.h"
#include "qv/locid.h"
#include "qvtest/testsupport.h"

using namespace fabricgen;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int countLines(const std::string& text, char letter) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += !line.empty() && line[0] == letter;
    return n;
}

std::string tmp(const std::string& name) { return testing::TempDir() + "fabricgen_" + name; }

}  // namespace

// Every size, full and partly populated: rows symmetric, the NSB end the
// inverse of the ISB rows, cables between the stages only.
TEST(FabricgenWiring, EverySizeIsConsistent) {
    const PlaneShape sizes[] = {{0, 1}, {0, 2}, {0, 3},  {2, 3},  {2, 4},  {4, 5},
                                {4, 8}, {8, 5}, {8, 16}, {16, 9}, {16, 32}};
    for (const PlaneShape& s : sizes) {
        std::vector<std::string> bad = checkWiring(s.isbs, s.nsbs);
        EXPECT_TRUE(bad.empty()) << s.isbs << "+" << s.nsbs << ": " << bad.front();
    }
}

TEST(FabricgenWiring, WorkedExamples) {
    struct {
        int isbs, nsbs, sw, chip, port;
        SwPort far;
    } rows[] = {
        {0, 3, 1, 2, 0, {3, 2, 1}},  // port 0 of chip 2 of switch 1: port 1 of chip 2 of switch 3
        {0, 3, 3, 1, 3, {1, 1, 2}},    {0, 3, 1, 1, 1, {2, 1, 1}},
        {0, 2, 2, 3, 2, {1, 3, 2}},    {0, 1, 1, 0, 0, {}},  // a lone NSB has no switch cable
        {0, 3, 1, 4, 0, {}},                                 // chips 4-7 of an NSB face adapters
        {2, 4, 1, 0, 0, {6, 0, 3}},    {2, 4, 2, 4, 3, {3, 3, 0}},
        {4, 8, 3, 5, 2, {11, 2, 1}},   {4, 6, 3, 5, 2, {}},  // NSB 7 (switch 11) is not there
        {8, 16, 1, 0, 0, {20, 2, 3}},  {8, 16, 8, 7, 3, {24, 0, 0}},
        {16, 32, 1, 0, 0, {32, 3, 3}}, {16, 32, 16, 7, 3, {48, 0, 0}},
        {16, 9, 1, 0, 0, {}},           // switch 32 beyond the 9 NSBs
        {16, 32, 32, 3, 3, {1, 0, 0}},  // read from the NSB end
    };
    for (const auto& r : rows)
        EXPECT_EQ(farEnd(r.isbs, r.nsbs, r.sw, r.chip, r.port), r.far)
            << r.isbs << "+" << r.nsbs << " switch " << r.sw << " chip " << r.chip << " port "
            << r.port;
}

// Each shape: its checks pass, and boards, cables and CECs add up.
TEST(FabricgenShape, EveryShapeCablesCompletely) {
    struct {
        Shape shape;
        size_t boards, switchCables, adapterCables;
        int cecs;
    } rows[] = {
        {Shape::uniform(1, 1, 0, 1), 1, 0, 16, 16},
        {Shape::uniform(1, 1, 0, 2), 2, 16, 32, 32},
        {Shape::uniform(1, 1, 0, 3), 3, 24, 48, 48},
        {Shape::uniform(1, 1, 2, 4), 6, 64, 64, 64},
        {Shape::uniform(1, 1, 4, 8), 12, 128, 128, 128},
        {Shape::uniform(1, 1, 8, 16), 24, 256, 256, 256},
        {Shape::uniform(1, 1, 16, 32), 48, 512, 512, 512},
        {Shape::uniform(1, 2, 2, 4), 12, 128, 128, 64},
        {Shape::uniform(4, 2, 0, 1), 8, 0, 128, 16},
        {Shape{{{{2, 4}, {2, 4}}, {{0, 2}}}}, 14, 144, 160, 64},
        {Shape::uniform(1, 1, 4, 6), 10, 96, 96, 96},
    };
    for (const auto& r : rows) {
        Fabric f = generate(r.shape);
        std::vector<std::string> bad = check(f);
        EXPECT_TRUE(bad.empty()) << r.boards << " boards: " << bad.front();
        EXPECT_EQ(f.boards.size(), r.boards);
        EXPECT_EQ(f.switchCables.size(), r.switchCables);
        EXPECT_EQ(f.onboardCables.size(), 16 * r.boards);
        EXPECT_EQ(f.adapterCables.size(), r.adapterCables);
        EXPECT_EQ(f.cecs, r.cecs);
    }
    // Adapter chip 2n + i of a CEC goes to plane i of network n.
    Fabric f = generate(Shape{{{{0, 1}, {0, 1}}, {{0, 1}}}});
    End far;
    ASSERT_TRUE(f.peer(End{true, 3, 1, 2, 0}, far));
    EXPECT_EQ(far, f.switchPort(2, 1, 4, 2));
    ASSERT_TRUE(f.peer(End{true, 3, 1, 1, 0}, far));
    EXPECT_EQ(far.frame, kSwitchFrame + 1);
    EXPECT_FALSE(f.peer(End{true, 3, 1, 3, 0}, far));
}

TEST(FabricgenShape, Breakages) {
    Fabric f = generate(Shape::uniform(1, 2, 8, 16));
    // ISB 3 missing: its 32 switch cables go, no adapter loses its cable.
    ASSERT_TRUE(f.removeBoard(0, 3));
    EXPECT_EQ(f.board(0, 3), nullptr);
    EXPECT_EQ(f.switchCables.size(), 512u - 32u);
    EXPECT_EQ(f.adapterCables.size(), 512u);
    EXPECT_TRUE(check(f, false).empty());
    // An NSB missing takes its 16 adapters with it.
    ASSERT_TRUE(f.removeBoard(1, 9));
    EXPECT_EQ(f.adapterCables.size(), 512u - 16u);
    EXPECT_FALSE(f.removeBoard(1, 9));
    EXPECT_FALSE(f.removeBoard(2, 1));

    // Swapped switch cables: each port now meets the other's far end.
    Fabric g = generate(Shape::uniform(1, 1, 0, 3));
    End x = g.switchPort(0, 1, 2, 0), y = g.switchPort(0, 1, 2, 1), fx, fy;
    ASSERT_TRUE(g.peer(x, fx));
    ASSERT_TRUE(g.peer(y, fy));
    ASSERT_TRUE(g.swapSwitchCables(x, y));
    End nx, ny;
    ASSERT_TRUE(g.peer(x, nx));
    ASSERT_TRUE(g.peer(y, ny));
    EXPECT_EQ(nx, fy);
    EXPECT_EQ(ny, fx);
    EXPECT_TRUE(check(g, false).empty());
    EXPECT_FALSE(check(g).empty());
    EXPECT_FALSE(g.swapSwitchCables(x, x));
    EXPECT_FALSE(g.swapSwitchCables(x, g.switchPort(0, 1, 4, 0)));  // an adapter port

    // Adapters on the wrong plane: chips 0 and 1 of CEC 5 change planes.
    Fabric h = generate(Shape::uniform(1, 2, 0, 2));
    End a0{true, 5, 1, 0, 0}, a1{true, 5, 1, 1, 0}, s0, s1;
    ASSERT_TRUE(h.peer(a0, s0));
    ASSERT_TRUE(h.peer(a1, s1));
    ASSERT_TRUE(h.swapAdapters(5, 0, 1));
    End n0;
    ASSERT_TRUE(h.peer(a0, n0));
    EXPECT_EQ(n0, s1);
    EXPECT_EQ(n0.frame, kSwitchFrame + 1);
    EXPECT_FALSE(h.swapAdapters(5, 0, 2));  // chip 2 is not cabled
    EXPECT_TRUE(check(h, false).empty());

    // Powered off: every port of the board, written as comments.
    ASSERT_TRUE(h.powerOffBoard(1, 2));
    EXPECT_EQ(h.poweredOff.size(), 64u);
    EXPECT_FALSE(h.powerOffBoard(1, 3));
    ASSERT_TRUE(h.writeOlder(tmp("off.topo"), Fabric::Adapters::cLines).empty());
    std::string text = slurp(tmp("off.topo"));
    EXPECT_NE(text.find("# off 1002 2 7 7\n"), std::string::npos);
    EXPECT_EQ(countLines(text, '#'), 1 + 2 + 64);
}

// The files: line counts of each letter, the line forms, "n" lines only
// where every CEC's eight adapters are cabled.
TEST(FabricgenFiles, BothFormats) {
    Fabric f = generate(Shape::uniform(1, 1, 2, 4));
    std::string older = tmp("older.topo"), newer = tmp("newer.topo");
    EXPECT_NE(f.writeOlder(older, Fabric::Adapters::nLines), "");
    ASSERT_EQ(f.writeOlder(older, Fabric::Adapters::cLines, true), "");
    std::string text = slurp(older);
    EXPECT_EQ(countLines(text, 'b'), 6 * 16);
    EXPECT_EQ(countLines(text, 's'), 64);
    EXPECT_EQ(countLines(text, 'c'), 64);
    // ISB first on an ISB-NSB cable, with a switch number above 1000.
    EXPECT_NE(text.find("\ns 1001 0 0 6 0 3 1001 1 1001 6\n"), std::string::npos);
    EXPECT_NE(text.find("\nb 1001 0 4 1001 4 4 1001 1\n"), std::string::npos);
    EXPECT_NE(text.find("\nc 4 0 1001 3 0 1 1\n"), std::string::npos);
    ASSERT_EQ(f.writeNewer(newer), "");
    text = slurp(newer);
    EXPECT_EQ(countLines(text, 'S'), 64);
    EXPECT_EQ(countLines(text, 'C'), 64);
    EXPECT_NE(text.find("\nS 4 0 1001 3 0 1 1\n"), std::string::npos);
    EXPECT_NE(text.find("\nC 4 0 1001 3 0 1 1 0 0 0 0 0 0\n"), std::string::npos);

    Fabric full = generate(Shape::uniform(4, 2, 0, 1));
    ASSERT_EQ(full.writeOlder(older), "");
    text = slurp(older);
    EXPECT_EQ(countLines(text, 'n'), 128);
    // CEC 1's adapters in chip order: planes 0 to 7, chip 4 port 0 of each.
    EXPECT_NE(text.find("\nn 1 4 0 1001 1\nn 1 4 0 1002 1\n"), std::string::npos);
    EXPECT_NE(f.writeNewer("/nonexistent/dir/x"), "");
}

namespace {

bool isOff(const Fabric& f, const End& e) {
    return std::find(f.poweredOff.begin(), f.poweredOff.end(), e) != f.poweredOff.end();
}

// What the far-end register (0x94 + p), the port-id nibble and the
// receiver state of a port should read.
struct PortView {
    uint32_t farLoc = 0, farPort = 0;
    bool up = false;
};

PortView expected(const Fabric& f, const End& e, bool cecs) {
    End far;
    PortView v;
    if (isOff(f, e) || !f.peer(e, far) || isOff(f, far) || (far.adapter && !cecs)) return v;
    loc_id_t l{};
    l.chip = far.chip;
    if (far.adapter) {
        l.type = 1;  // an adapter without a location of its own
    } else {
        const Board* b =
            f.board(static_cast<int>(far.frame - kSwitchFrame), static_cast<int>(far.cage));
        l.type = b->isb ? 2 : 0;
        l.frame = far.frame;
        l.uid = far.cage;
    }
    return {l.to_u32(), far.port, true};
}

// Reads every port of every board of the fabric through the simulator and
// compares with the generated cabling.
void readBack(const Fabric& f, bool cecs) {
    const std::string path = tmp(cecs ? "with_cecs.scn" : "boards.scn");
    ASSERT_EQ(f.writeScenario(path, cecs), "");
    std::string err;
    auto scn = hwsim::Scenario::load(path, &err);
    ASSERT_TRUE(scn.has_value()) << err;
    hwsim::Simulator sim(*scn);
    const int port = sim.listen(0);
    ASSERT_GT(port, 0);
    sim.start();
    const int fd = qvtest::connect_local(static_cast<uint16_t>(port));
    ASSERT_GE(fd, 0);
    // The connection reads' shape: three registers of all eight chips.
    const std::vector<std::vector<uint16_t>> groups = {{0x9c, 0x94, 0x95},
                                                       {0x96, 0x97, 0x98},
                                                       {0x99, 0x9a, 0x9b},
                                                       {0x0b, 0x0c, 0x0d},
                                                       {0x0e, 0x34}};
    for (const Board& b : f.boards) {
        std::map<unsigned, std::map<uint16_t, uint32_t>> regs;
        for (const auto& g : groups) {
            auto v = hwsim_client::jtag_read(fd, kBpaVport + b.frame, static_cast<uint8_t>(b.cage),
                                             0xFF, g);
            ASSERT_EQ(v.size(), 8u) << b.frame << "/" << b.cage;
            for (auto& [chip, values] : v)
                for (size_t j = 0; j < g.size(); ++j) regs[chip][g[j]] = values[j];
        }
        for (unsigned c = 0; c < 8; ++c) {
            loc_id_t own{};
            own.chip = c;
            own.uid = b.cage;
            own.frame = b.frame;
            own.type = b.isb ? 2 : 0;
            EXPECT_EQ(regs[c][0x34], own.to_u32());
            for (unsigned p = 0; p < 8; ++p) {
                const PortView want = expected(f, End{false, b.frame, b.cage, c, p}, cecs);
                const std::string where = std::to_string(b.frame) + "/" + std::to_string(b.cage) +
                                          " chip " + std::to_string(c) + " port " +
                                          std::to_string(p);
                EXPECT_EQ(regs[c][0x94 + p], want.farLoc) << where;
                EXPECT_EQ(regs[c][0x9c] >> (4 * (7 - p)) & 0xF, want.farPort) << where;
                const uint32_t rstate = regs[c][0x0b + p / 2] >> (p % 2 ? 0 : 16);
                EXPECT_EQ((rstate & 0x80) != 0, want.up) << where;  // operational
            }
        }
    }
    close(fd);
    sim.stop();
}

}  // namespace

// Two networks: two NSBs alone, and two ISBs with four NSBs, one switch
// port and one whole board powered off; with and without the CECs.
TEST(FabricgenScenario, AnswersAsCabled) {
    Shape shape;
    shape.networks = {{PlaneShape{0, 2}}, {PlaneShape{2, 4}}};
    Fabric f = generate(shape);
    ASSERT_TRUE(f.powerOff(f.switchCables.back().a));
    ASSERT_TRUE(f.powerOffBoard(1, 6));
    readBack(f, true);
    readBack(f, false);
    const std::string text = slurp(tmp("with_cecs.scn"));
    EXPECT_NE(text.find("board bpa=0x13EA cage=1 type=2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("board bpa=0x13EA cage=6 type=0 off=0,1,2,3,4,5,6,7\n"), std::string::npos);
}

// The demo's scenario is the generator's output for two NSBs in one plane
// and two CECs of eight adapters inside their download windows, whose BPA
// answers the VPD reads.
TEST(FabricgenScenario, DemoScenarioIsGenerated) {
    Shape shape = Shape::uniform(1, 1, 0, 2);
    shape.cecs = 2;
    Fabric f = generate(shape);
    ASSERT_EQ(f.writeScenario(tmp("demo.scn"), true, {{"window"}, {}, true}), "");
    EXPECT_EQ(slurp(tmp("demo.scn")), slurp(HWSIM_SCENARIOS "/fabric-demo.scn"));
}

// CECs of eight adapters: their adapters take the adapter ports in turn,
// as many CECs as there are ports for.
TEST(FabricgenShape, EightAdapterCecs) {
    struct {
        int networks, planes, nsbs, cecs, made;
    } rows[] = {
        {1, 1, 2, 2, 2}, {1, 1, 2, 4, 4}, {1, 1, 2, 5, 4}, {1, 1, 1, 3, 2}, {2, 1, 1, 3, 3}};
    for (const auto& r : rows) {
        Shape shape = Shape::uniform(r.networks, r.planes, 0, r.nsbs);
        shape.cecs = r.cecs;
        Fabric f = generate(shape);
        EXPECT_TRUE(check(f).empty()) << check(f).front();
        EXPECT_EQ(f.cecs, r.made);
        ASSERT_EQ(f.adapterCables.size(), 8u * r.made);
        for (int cec = 1; cec <= r.made; ++cec)
            for (unsigned k = 0; k < 8; ++k) {
                End far;
                ASSERT_TRUE(f.peer(End{true, unsigned(cec), 1, k, 0}, far)) << cec << "/" << k;
                EXPECT_FALSE(far.adapter);
            }
    }
    // The NSBs in turn: CEC 1's chip 1 on NSB 2, CEC 2's chip 0 on the
    // ninth port, NSB 1 chip 5 port 0.
    Shape shape = Shape::uniform(1, 1, 0, 2);
    shape.cecs = 4;
    Fabric f = generate(shape);
    End far;
    ASSERT_TRUE(f.peer(End{true, 1, 1, 1, 0}, far));
    EXPECT_EQ(far, f.switchPort(0, 2, 4, 0));
    ASSERT_TRUE(f.peer(End{true, 2, 1, 0, 0}, far));
    EXPECT_EQ(far, f.switchPort(0, 1, 5, 0));
}

// The scenario of four CECs in varied states, one with a valid scratchpad,
// read through the simulator: each adapter's link record names the switch
// port its cable goes to, the state bits follow the states, and the
// scratchpad rows hold the generated endpoint ids.
TEST(FabricgenScenario, ServiceProcessorsAnswerAsCabled) {
    Shape shape = Shape::uniform(1, 1, 0, 2);
    shape.cecs = 4;
    Fabric f = generate(shape);
    const std::string path = tmp("cecs.scn");
    ASSERT_EQ(f.writeScenario(path, true, {{"window", "notready", "past", "locked"}, {3}}), "");
    std::string err;
    auto scn = hwsim::Scenario::load(path, &err);
    ASSERT_TRUE(scn.has_value()) << err;
    hwsim::Simulator sim(*scn);
    const int port = sim.listen(0);
    ASSERT_GT(port, 0);
    sim.start();
    const int fd = qvtest::connect_local(static_cast<uint16_t>(port));
    ASSERT_GE(fd, 0);
    auto csp = [&](int cec, uint8_t resource, uint8_t opcode) {
        auto r =
            hwsim_client::ask(fd, hwsim_client::request(0x40, 0x57, kCecVport + unsigned(cec), 1,
                                                        {0x80, 0, 0, 0, 0, 1, resource, opcode}));
        EXPECT_TRUE(r && r->payload.size() >= 8 && r->payload[4] == 0);
        return r ? std::vector<uint8_t>(r->payload.begin() + 8, r->payload.end())
                 : std::vector<uint8_t>{};
    };
    const uint8_t states[] = {0xA0, 0x00, 0xE0, 0x80};
    for (int cec = 1; cec <= 4; ++cec) {
        SCOPED_TRACE(cec);
        EXPECT_EQ(csp(cec, 1, 0x50).at(8), states[cec - 1]);
        const auto d = csp(cec, 7, 0x18);
        ASSERT_EQ(d.size(), 8u + 8 * 72);
        EXPECT_EQ(hwsim::get_be32(d, 4), 0x33CC0000u);  // all eight devices
        for (unsigned k = 0; k < 8; ++k) {
            End far;
            ASSERT_TRUE(f.peer(End{true, unsigned(cec), 1, k, 0}, far));
            const size_t at = 8 + 72 * k;
            loc_id_t sw{};
            sw.chip = far.chip;
            sw.uid = far.cage;
            sw.frame = far.frame;
            // MAC 0 status: the switch chip's location and port.
            EXPECT_EQ(hwsim::get_be32(d, at + 28), sw.to_u32()) << k;
            EXPECT_EQ(hwsim::get_be32(d, at + 24) >> 1 & 7, far.port) << k;
            EXPECT_EQ(hwsim::get_be32(d, at + 56) >> 24, 0u);  // port 0 timing
            EXPECT_EQ(hwsim::get_be32(d, at + 60) >> 24, 0u);  // port 1 timing
            // MAC 0 configuration: frame cec, cage 1 at bits 8 to 11, chip k.
            const uint64_t cfg =
                uint64_t(hwsim::get_be32(d, at + 8)) << 32 | hwsim::get_be32(d, at + 12);
            EXPECT_EQ(uint32_t(cfg >> 20), 1u << 24 | unsigned(cec) << 12 | 1u << 8 | k);
        }
    }
    std::vector<uint8_t> t;
    ASSERT_TRUE(sim.csp_table(kCecVport + 3, 7, t));
    for (unsigned k = 0; k < 8; ++k) {
        EXPECT_EQ(t[8 * k] | t[8 * k + 1] << 8, 4095);
        EXPECT_EQ(unsigned(t[8 * k + 2] | t[8 * k + 3] << 8), scratchEpid(3, k));
        EXPECT_EQ(t[8 * k + 4], 1);
        EXPECT_EQ(t[8 * k + 5], 1);
    }
    ASSERT_TRUE(sim.csp_table(kCecVport + 1, 7, t));
    EXPECT_EQ(t, std::vector<uint8_t>(64, 0));
    close(fd);
    sim.stop();
}
