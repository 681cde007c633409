// The real fabricd against the simulator after the ideal download: an
// adapter whose link came up gets its tables, and every routed adapter a
// delta batch toward it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "live_bytes.h"
#include "vnm/msgtypes.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_delta.scn";
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";
constexpr uint32_t F = fabricgen::kSwitchFrame;

uint32_t csp(int cec) { return fabricgen::kCecVport + uint32_t(cec); }

using live::be32;
using live::be64;
using live::bytes_of;
size_t route_count(const std::string& part) { return count_in(ROUTE_LOG, part); }

// A route word the delta processing sent: the adapter (chip), its
// subtable and index.
struct DeltaWord {
    unsigned frame, chip;
    int subtable, index;
    uint64_t word;
};

// The words of the delta batches in the route log, each under the "Loc:"
// line of its batch.
std::vector<DeltaWord> delta_words() {
    std::vector<DeltaWord> out;
    std::istringstream in(slurp(ROUTE_LOG));
    const std::regex locLine(R"(^  Loc: .* frame (\d+) slot \d+ chip (\d+))");
    const std::regex wordLine(
        R"(downloadDeltaRoutes\. subtable=(\d+)  index=(\d+)  reg=0x([0-9a-f]+))");
    unsigned frame = 0, chip = 0;
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, locLine)) {
            frame = unsigned(std::stoul(m[1]));
            chip = unsigned(std::stoul(m[2]));
        }
        if (std::regex_search(l, m, wordLine))
            out.push_back(
                {frame, chip, std::stoi(m[1]), std::stoi(m[2]), std::stoull(m[3], nullptr, 16)});
    }
    return out;
}

class FabricdDeltaTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_logs(); }
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
    }

    // Two NSBs of one plane and two CECs of eight adapters, routed and IPLed.
    void start(int routed) {
        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = 2;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = {"window"};
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        // Adapter 6's cable is left out: it is plugged in later.
        std::istringstream in(slurp(SCENARIO));
        std::string text;
        char six[32];
        std::snprintf(six, sizeof six, "adapter=0x%X/6/0", csp(2));
        for (std::string l; std::getline(in, l);) {
            if (l.find(six) != std::string::npos) {
                cable6 = l;
                continue;
            }
            text += l + "\n";
        }
        std::istringstream edited(text);
        std::string err;
        auto scn = hwsim::Scenario::parse(edited, &err);
        ASSERT_TRUE(scn.has_value()) << err;
        sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
        ASSERT_EQ(sim->listen(HWSERVER), HWSERVER);
        sim->start();
        daemon.start({});
        ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG) << daemon.out_text();
        ASSERT_TRUE(eventually(
            [&] { return route_count(" Success SMAs=" + std::to_string(routed) + " ") >= 1; },
            std::chrono::milliseconds(60000)))
            << slurp(ROUTE_LOG);
        for (int cec : {1, 2}) {
            control("ipl " + std::to_string(csp(cec)));
            ASSERT_TRUE(wait_init("deleting CSPInit object for f" + std::to_string(cec) +
                                  "-1 in state IPL_READY"))
                << slurp(INIT_LOG);
        }
        // The route task heard the IPL and asked whether deltas may go.
        ASSERT_TRUE(eventually([] {
            return route_count("setDeltaReady - Setting deltaDlReady to: 1") +
                       route_count("setDeltaReady - SETREADY, adding cec to list.") >=
                   2;
        })) << slurp(ROUTE_LOG);
        mark = sim->request_log().size();
    }
    void control(const std::string& line) {
        ASSERT_EQ(sim->control(line).substr(0, 2), "OK") << line;
    }
    // Requests to the CECs (frames 1 and 2) since the mark.
    std::vector<hwsim::RequestRecord> since() {
        auto all = sim->request_log();
        std::vector<hwsim::RequestRecord> out;
        for (size_t i = mark; i < all.size(); ++i)
            if (all[i].frame == 1 || all[i].frame == 2) out.push_back(all[i]);
        return out;
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon;
    size_t mark = 0;
    std::string cable6;  // the scenario line of adapter 6's cable
};

// CEC 2's adapter 6 is cabled only after the IPL: its link comes up, it is brought
// in, and the route task downloads its tables with correlator 25 (reloaded
// from flash), sets its MP-available bit, and sends every routed adapter
// one delta batch toward it inside one window use.
TEST_F(FabricdDeltaTest, LateAdapterLinkUpIsRouted) {
    ASSERT_NO_FATAL_FAILURE(start(15));
    ASSERT_FALSE(cable6.empty());
    // "cable from=F/C/CHIP/PORT adapter=..." -> "F C CHIP PORT"
    std::string end = cable6.substr(cable6.find("from=") + 5);
    end = end.substr(0, end.find(' '));
    for (char& c : end)
        if (c == '/') c = ' ';
    control("cable add " + end + " " + std::to_string(csp(2)) + " 6");
    ASSERT_TRUE(eventually([] { return route_count("Routing received cmd: VN_SMALINKUP") >= 1; }))
        << slurp(INIT_LOG);
    ASSERT_TRUE(eventually(
        [] {
            return route_count("downloadRoutes SNM, Downloading. endPts=32 commitFlag=0x19") >= 1 &&
                   route_count("setMPavail done. rc=0") >= 1;
        },
        std::chrono::milliseconds(60000)))
        << slurp(ROUTE_LOG);
    uint64_t mp = 0;
    EXPECT_TRUE(eventually([&] {
        return sim->adapter_register(csp(2), 6, 0x6050, mp) && (mp >> 60 & 1) == 1;
    })) << std::hex
        << mp;
    // Fifteen adapters had routes: each one batch of one index (12 + 2).
    ASSERT_TRUE(eventually([] { return route_count("deltaProcessing - Complete.") >= 1; }))
        << slurp(ROUTE_LOG);
    const size_t batches = route_count("deltaProcessing - magic number: 14");
    EXPECT_EQ(batches, 15u);
    ASSERT_TRUE(eventually([&] {
        return route_count("This loc is finished with delta's") == batches;
    })) << slurp(ROUTE_LOG);
    size_t deltaWrites = 0, reloads = 0;
    for (const auto& r : since()) {
        auto b = bytes_of(r.payload);
        const uint32_t table = be32(b, 8);
        if (r.msgtype == CSP_WRITETBL && table == 5 && be32(b, 16) == 8) ++deltaWrites;
        if (r.msgtype == CSP_OPENWRITETABLE && table == 5 && be32(b, 16) == 8 && b[20] == 0x82)
            ++reloads;
    }
    EXPECT_EQ(deltaWrites, 4 * batches);
    EXPECT_EQ(reloads, 4 * batches);
    // The tables the service processor holds carry the words sent.
    std::map<unsigned, std::vector<uint8_t>> t5;
    for (int cec : {1, 2}) ASSERT_TRUE(sim->csp_table(csp(cec), 5, t5[unsigned(cec)]));
    auto words = delta_words();
    ASSERT_EQ(words.size(), 4 * batches);
    for (const DeltaWord& w : words)
        EXPECT_EQ(
            be64(t5[w.frame], w.chip * 32768 + (size_t(w.subtable) * 1024 + size_t(w.index)) * 8),
            w.word)
            << "f" << w.frame << " chip " << w.chip << " subtable " << w.subtable << " index "
            << w.index;
    EXPECT_TRUE(eventually([] { return route_count("finishCEC - setNewTopology - TRUE") >= 2; }));
}

}  // namespace
