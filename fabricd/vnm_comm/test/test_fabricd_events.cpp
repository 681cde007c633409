// The real fabricd on an initialised fabric of the simulator while the
// fabric changes: links that come up again, moved switch and adapter
// cables, a riser pulled and put back, late adapters and the time-of-day
// roles of a CEC that IPLs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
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

constexpr const char* SCENARIO = "/tmp/fabricd_events.scn";
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";
constexpr const char* RECOV_LOG = "/var/vyt/log/VNM_Recov.log";
constexpr uint32_t F = fabricgen::kSwitchFrame;

uint32_t csp(int cec) { return fabricgen::kCecVport + uint32_t(cec); }

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

size_t events(int id) { return count_in(XLOG, " event=" + std::to_string(id) + " "); }
size_t route_got(const std::string& type) {
    return count_in(ROUTE_LOG, "Routing received cmd: " + type);
}

class FabricdEventsTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_logs(); }
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
    }

    // Two NSBs of one plane and `cecs` CECs inside their windows, brought
    // to OPERATIONAL; `edit` changes the scenario's text first.
    void start(int cecs, const std::function<void(std::string&)>& edit = {}) {
        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = cecs;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = {"window"};
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        std::string text = slurp(SCENARIO);
        if (edit) edit(text);
        std::string err;
        sim = simulator_on(text, &err);
        ASSERT_TRUE(sim) << err;
        daemon.start({});
        ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG) << daemon.out_text();
        // The CEC bring-up's writes are over before the fabric changes.
        ASSERT_TRUE(eventually([&] {
            return count_in(ROUTE_LOG, "Routing received cmd: VN_SMANEEDSROUTES") >= size_t(cecs);
        }));
    }
    void control(const std::string& line) {
        ASSERT_EQ(sim->control(line).substr(0, 2), "OK") << line;
    }
    // The CEC IPLs and the initialisation task has taken its IPL-ready.
    void ipl(int cec) {
        control("ipl " + std::to_string(csp(cec)));
        ASSERT_TRUE(wait_init("AC_IPLREADY async msg received", size_t(cec)));
        // Its job is done (time-of-day answers in): adapter links are no
        // longer left to it.
        ASSERT_TRUE(wait_init("deleting CSPInit object for f" + std::to_string(cec) +
                              "-1 in state IPL_READY"))
            << slurp(INIT_LOG);
    }
    ::testing::AssertionResult logged(const std::string& part, size_t times = 1) {
        if (wait_init(part, times)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no \"" << part << "\"\n" << slurp(INIT_LOG);
    }
    // JTAG reads of the event jobs to one board naming register `reg`.
    size_t event_reads(uint8_t cage, unsigned reg) {
        char part[8];
        std::snprintf(part, sizeof part, "%04x", reg);
        size_t n = 0;
        for (const auto& r : sim->request_log())
            n += r.frame == int(F) && r.cage == cage && r.msgtype == DCA_SWJTAGREAD &&
                 (r.payload.find(part) != std::string::npos ||
                  r.payload.find(upper(part)) != std::string::npos);
        return n;
    }

    // Two CECs whose adapters `chips` of CEC 2 are cabled only after
    // OPERATIONAL, both IPLed; `cables` gets those adapters' cable lines.
    void startLate(const std::vector<unsigned>& chips, std::vector<std::string>& cables) {
        const std::string cec2 = "0x" + [] {
            char b[16];
            std::snprintf(b, sizeof b, "%X", csp(2));
            return std::string(b);
        }();
        cables.assign(chips.size(), std::string());
        ASSERT_NO_FATAL_FAILURE(start(2, [&](std::string& t) {
            std::istringstream in(t);
            std::string out;
            for (std::string l; std::getline(in, l);) {
                bool late = false;
                for (size_t k = 0; k < chips.size() && !late; ++k) {
                    late = l.find("adapter=" + cec2 + "/" + std::to_string(chips[k]) + "/0") !=
                           std::string::npos;
                    if (late) cables[k] = l;
                }
                if (!late) out += l + "\n";
            }
            t = out;
        }));
        for (const std::string& c : cables) ASSERT_FALSE(c.empty());
        // The route task's first downloads to the cabled adapters are over
        // and both IPLs heard: a link-up that overtook them would be folded
        // into the running download, not answered with deltas.
        const std::string success = " Success SMAs=" + std::to_string(16 - chips.size()) + " ";
        ASSERT_TRUE(eventually([&] { return count_in(ROUTE_LOG, success) >= 1; },
                               std::chrono::milliseconds(60000)))
            << slurp(ROUTE_LOG);
        ASSERT_NO_FATAL_FAILURE(ipl(1));
        ASSERT_NO_FATAL_FAILURE(ipl(2));
        ASSERT_TRUE(eventually([] {
            return count_in(ROUTE_LOG, "setDeltaReady - Setting deltaDlReady to: 1") +
                       count_in(ROUTE_LOG, "setDeltaReady - SETREADY, adding cec to list.") >=
                   2;
        })) << slurp(ROUTE_LOG);
    }
    // "cable from=F/C/CHIP/PORT adapter=..." -> the control line cabling
    // that switch port to adapter `chip` of CEC 2.
    static std::string cableAdd(std::string l, unsigned chip) {
        l = l.substr(l.find("from=") + 5);
        l = l.substr(0, l.find(' '));
        for (char& c : l)
            if (c == '/') c = ' ';
        return "cable add " + l + " " + std::to_string(csp(2)) + " " + std::to_string(chip);
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon;
};

// ------------------------------------------------------------------ switch links

TEST_F(FabricdEventsTest, LinkUpReadsTheNewPortsAndRestoresErrorReports) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    // Chip 0 of board 1 lost two bits of its first error-report register
    // for port 0 (bits 31 and 15).
    control("jtag set " + std::to_string(F) + " 1 0 0x23 0x007f007f");
    control("link down " + std::to_string(F) + " 1 0 0");
    control("link up " + std::to_string(F) + " 1 0 0");
    // Both ends came up: one event job per board.
    EXPECT_TRUE(logged("Switch Link Up - event 1 for f1001-1"));
    EXPECT_TRUE(logged("Switch Link Up - event 1 for f1001-2"));
    EXPECT_TRUE(logged("Frame 1001 cage 1 chip 0 port 0 newly timed"));
    EXPECT_TRUE(logged("SwitchEvent port ids received for frame 1001 cage 1 chip 0"));
    EXPECT_TRUE(logged("SwitchEvent::SwJtagReadResp entered for register 94"));
    EXPECT_TRUE(logged("SwitchEvent::SwJtagReadResp entered for register 28"));
    // The cable is where the topology expects it.
    EXPECT_TRUE(logged("neighbor info in devDB matches what we read from hardware", 2));
    EXPECT_EQ(count_init("s-s miswire"), 0u);
    // Port 0's two missing bits: two messages to the recovery task and the
    // full mask written back.
    EXPECT_TRUE(eventually([&] {
        return count_in(RECOV_LOG, "message type VN_SWITCHLINKUP received") == 2;
    })) << slurp(RECOV_LOG);
    EXPECT_TRUE(logged("enqueue VN_SWITCHLINKUP for f1001-1, chip 0 port 0", 2));
    uint32_t v = 0;
    EXPECT_TRUE(eventually([&] {
        return sim->board_register(F, 1, 0, 0x23, v) && v == 0x00ff00ffu;
    })) << std::hex
        << v;
    EXPECT_GE(event_reads(1, 0x9c), 1u);
    EXPECT_TRUE(logged("SwitchEvent list (size is"));
}

TEST_F(FabricdEventsTest, MovedSwitchCableIsRecordedAndMiswired) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    // Board 2's end of the chip 0 port 0 cable goes to port 1 (whose cable
    // is pulled).
    control("cable move " + std::to_string(F) + " 2 0 0 " + std::to_string(F) + " 2 0 1");
    EXPECT_TRUE(eventually([&] { return events(4038) >= 1; })) << slurp(INIT_LOG);
    EXPECT_TRUE(logged("Neighbor regs from frame 1001 cage 1 chip 0 port 0 do not match devDB"));
    EXPECT_TRUE(logged("s-s miswire - f1001-1 chip 0 port 0 to f1001-2 chip 0 port 1"));
}

TEST_F(FabricdEventsTest, RiserUnplugAndPlug) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    // Riser 9 carries ports 0 and 1 of chip 0.
    control("riser unplug " + std::to_string(F) + " 1 9");
    EXPECT_TRUE(logged("Riser Status Change - event 0 for f1001-1"));
    EXPECT_TRUE(logged("Riser 9 in frame 1001 cage 1 has been unplugged (riser id byte 0x01)"));
    // The entry's name field keeps its first 11 characters.
    EXPECT_TRUE(eventually([&] { return count_in(XLOG, "type=0x50 user=0xFEEB") == 1; }))
        << slurp(XLOG);
    control("riser plug " + std::to_string(F) + " 1 9");
    EXPECT_TRUE(logged("Riser 9 in f1001-1 has been plugged (riser id byte 0x81)"));
    EXPECT_EQ(count_init("Riser unplug event assumed"), 0u);
    // Its links come up again and end where the topology has them.
    EXPECT_TRUE(logged("Frame 1001 cage 1 chip 0 port 1 newly timed"));
    EXPECT_TRUE(logged("SWITCH_LINK_UP"));
}

TEST_F(FabricdEventsTest, ConsecutiveLinkUpsOfOneBoardAreNumbered) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    // Chip 0 of board 1 answers nothing, so every job stays open.
    control("mute " + std::to_string(F) + " 1 1");
    for (int k = 0; k < 3; ++k) {
        control("link down " + std::to_string(F) + " 1 1 " + std::to_string(k));
        control("link up " + std::to_string(F) + " 1 1 " + std::to_string(k));
    }
    for (int e = 1; e <= 3; ++e)
        EXPECT_TRUE(logged("Switch Link Up - event " + std::to_string(e) + " for f1001-1"));
}

// ------------------------------------------------------------------ adapters

TEST_F(FabricdEventsTest, MovedAdapterIsRecabled) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    ASSERT_NO_FATAL_FAILURE(ipl(1));
    // Adapter 0 (board 1 chip 4 port 0) goes to port 1, where adapter 2
    // was.
    control("cable move " + std::to_string(F) + " 1 4 0 " + std::to_string(F) + " 1 4 1");
    EXPECT_TRUE(eventually([&] { return events(4039) == 1; })) << slurp(INIT_LOG);
    EXPECT_TRUE(eventually([&] { return route_got("VN_SMARECABLE") == 1; }))
        << slurp(VNM_Glob::LOG_PATH);
    EXPECT_TRUE(logged("Enqueue VN_SMARECABLE to VNM_Route, f1-1 0 epid"));
    EXPECT_TRUE(logged("Update CSP scratchpad for f1-1 0"));
}

// The moved adapter's scratchpad row is written inside a download window
// of the IPLed CEC and names its new switch chip, so a restart finds the
// row current and recables nothing (the row was written at once, outside
// any window: the CEC refused it and the restart recabled the adapter's
// routes again).  A row whose own window is refused waits for the next (it
// was dropped unwritten).
TEST_F(FabricdEventsTest, MovedAdaptersRowIsWrittenInAWindow) {
    // The row's own request for a window (correlator 128), refused.
    const std::string refused =
        "fault cspstatus 6 type=" + std::to_string(CSP_BEGINDOWNLOAD) + " user1=128";
    for (const std::string& fault : {std::string(), refused}) {
        SCOPED_TRACE(fault);
        if (sim) {
            end_child(daemon);
            sim.reset();  // its port free for the next
            fresh_logs();
        }
        ASSERT_NO_FATAL_FAILURE(start(1));
        ASSERT_NO_FATAL_FAILURE(ipl(1));
        if (!fault.empty()) control(fault);
        control("cable move " + std::to_string(F) + " 1 4 0 " + std::to_string(F) + " 1 4 1");
        ASSERT_TRUE(logged("Enqueue VN_SMARECABLE to VNM_Route, f1-1 0 epid"));
        const std::string line =
            lines_both(INIT_LOG, "Enqueue VN_SMARECABLE to VNM_Route, f1-1 0 epid", "new_scn");
        const unsigned scn = unsigned(std::stoul(line.substr(line.find("new_scn ") + 8)));
        // The row of chip 0: switch-chip number least significant byte
        // first, then the endpoint id, the network and the valid flag.
        auto row_scn = [&] {
            const std::string r = sim->control("table " + std::to_string(csp(1)) + " 7 0 8");
            const size_t at = r.find(' ');
            if (at == std::string::npos || r.size() < at + 13) return ~0u;
            return unsigned(std::stoul(r.substr(at + 3, 2) + r.substr(at + 1, 2), nullptr, 16));
        };
        EXPECT_TRUE(eventually([&] { return row_scn() == scn; }))
            << "row names " << row_scn() << ", not " << scn << "\n"
            << slurp(INIT_LOG);
        // Every window the daemon asked for is given back.
        EXPECT_TRUE(eventually([&] {
            return sim->control("window " + std::to_string(csp(1))).rfind("window closed", 0) == 0;
        })) << sim->control("window " + std::to_string(csp(1)));

        end_child(daemon);
        fresh_logs();
        daemon.start({});
        ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG) << daemon.out_text();
        EXPECT_EQ(count_init("Enqueue VN_SMARECABLE to VNM_Route. f1-1 0"), 0u) << slurp(INIT_LOG);
    }
}

TEST_F(FabricdEventsTest, LateAdapterIsBroughtIn) {
    std::vector<std::string> cables;
    ASSERT_NO_FATAL_FAILURE(startLate({4, 6}, cables));
    hwsim::WindowView w;

    // Adapter 4 first, its table-4 block refused with status 18 (the route
    // downloads of the IPLed CECs open tables too, hence the table): the
    // adapter fails and the window use is given back.  The route task's
    // deltas toward the adapter may hold a use of the same window at that
    // moment, so the count logged is not fixed; the window's closing below
    // shows every use given back.
    control("fault cspstatus 18 type=" + std::to_string(CSP_OPENWRITETABLE) + " table=4");
    control(cableAdd(cables[0], 4));
    EXPECT_TRUE(logged("schedule SMA event to Make It So for f2-1 sma 4"));
    EXPECT_TRUE(logged("adapter f2-1 4 failed, window use count "));
    EXPECT_TRUE(eventually([&] { return sim->csp_window(csp(2), w) && !w.open; }));
    // The route task answers adapter 4's link-up too (its tables, and
    // deltas toward it in windows of both CECs); a bring-in is only
    // started while its CEC's window is closed, so adapter 6 comes after.
    EXPECT_TRUE(eventually([] { return count_in(ROUTE_LOG, "deltaProcessing - Complete.") >= 1; }))
        << slurp(ROUTE_LOG);
    // Every end-download the route task asked for is answered.
    EXPECT_TRUE(eventually([&] {
        const size_t asked =
            count_in(ROUTE_LOG, "Calling CspEnd") + count_in(ROUTE_LOG, "Closing CspEnd");
        return count_in(ROUTE_LOG, "Routing received cmd: CSP_ENDDOWNLOAD") >= asked &&
               sim->csp_window(csp(2), w) && !w.open;
    })) << slurp(ROUTE_LOG);

    // Adapter 6: configured, event 4040, its block of table 4 and its
    // scratchpad row, and the route task hears of it.
    control(cableAdd(cables[1], 6));
    EXPECT_TRUE(eventually([&] { return events(4040) == 2; })) << slurp(INIT_LOG);
    // One per bring-in: adapter 4's refusal came after its window was
    // granted.
    EXPECT_TRUE(eventually([&] { return route_got("VN_SMALINKUP") == 2; }))
        << slurp(VNM_Glob::LOG_PATH);
    std::vector<uint8_t> t7, t4;
    ASSERT_TRUE(eventually([&] { return sim->csp_table(csp(2), 7, t7) && t7[48 + 5] == 1; }));
    EXPECT_EQ(t7[48 + 4], 1);  // network
    ASSERT_TRUE(sim->csp_table(csp(2), 4, t4));
    const size_t block = 32 + 352 * 6;
    bool written = false;
    for (size_t k = 0; k < 352; ++k) written = written || t4[block + k] != 0;
    EXPECT_TRUE(written);
    uint64_t physid = 0;
    EXPECT_TRUE(sim->adapter_register(csp(2), 6, 0x2B000, physid));
    EXPECT_EQ(physid >> 60, 1u);  // network 1
}

// A late adapter whose own window the CEC refuses waits for the next one
// and is brought in there: its block of table 4 and its scratchpad row are
// written, and it is configured and announced only once.  Refused every
// time, after as many tries as a recabled row gets, it fails.  Both ways
// every window use goes back.  (The refusal dropped the bring-in: the
// adapter stayed configured without its block and row.)
TEST_F(FabricdEventsTest, LateAdapterRefusedItsWindowWaitsForTheNext) {
    constexpr int kTries = 3;  // the first request and two more
    for (int refusals : {1, kTries}) {
        SCOPED_TRACE(refusals);
        if (sim) {
            end_child(daemon);
            sim.reset();  // its port free for the next
            fresh_logs();
        }
        std::vector<std::string> cables;
        ASSERT_NO_FATAL_FAILURE(startLate({6}, cables));
        // The bring-in's own requests for a window (correlator 128).
        for (int k = 0; k < refusals; ++k)
            control("fault cspstatus 6 type=" + std::to_string(CSP_BEGINDOWNLOAD) + " user1=128");
        control(cableAdd(cables[0], 6));
        EXPECT_TRUE(logged("schedule SMA event to Make It So for f2-1 sma 6"));
        EXPECT_TRUE(logged("window refused to the bring-in of new SMA f2-1 6",
                           size_t(std::min(refusals, kTries - 1))));
        hwsim::WindowView w;
        if (refusals == kTries) {
            EXPECT_TRUE(logged("adapter f2-1 6 failed, window use count "));
            EXPECT_EQ(route_got("VN_SMALINKUP"), 0u);
        } else {
            EXPECT_TRUE(eventually([&] { return route_got("VN_SMALINKUP") == 1; }))
                << slurp(INIT_LOG);
            std::vector<uint8_t> t7, t4;
            EXPECT_TRUE(
                eventually([&] { return sim->csp_table(csp(2), 7, t7) && t7[48 + 5] == 1; }));
            ASSERT_TRUE(sim->csp_table(csp(2), 4, t4));
            const size_t block = 32 + 352 * 6;
            bool written = false;
            for (size_t k = 0; k < 352; ++k) written = written || t4[block + k] != 0;
            EXPECT_TRUE(written);
        }
        EXPECT_EQ(events(4040), 1u);
        EXPECT_EQ(count_init("for f2-1 chip 6, added it to EPmap"), 1u) << slurp(INIT_LOG);
        EXPECT_TRUE(eventually([&] { return sim->csp_window(csp(2), w) && !w.open; }));
    }
}

// ------------------------------------------------------------------ time of day

TEST_F(FabricdEventsTest, IplReadyGivesTheAdaptersTheirTimeOfDayRoles) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    ASSERT_NO_FATAL_FAILURE(ipl(1));
    ASSERT_NO_FATAL_FAILURE(ipl(2));
    // Every adapter of each CEC gets one SCOM list; the primary adapter
    // (chip 1) of the master CEC the master's, of the other the backup's or
    // a slave's.
    EXPECT_TRUE(logged("writing regs to make f1-1 1 TOD MASTER with id")) << slurp(INIT_LOG);
    EXPECT_TRUE(logged("writing regs to make f1-1 0 TOD SLAVE"));
    EXPECT_TRUE(logged("writing regs to make f2-1 0 TOD SLAVE"));
    EXPECT_TRUE(logged("TOD SLAVE", 14));
    auto scoms = [&](int cec) {
        std::vector<std::string> out;
        for (const auto& r : sim->request_log())
            if (r.frame == cec && r.msgtype == CSP_ACCESSSCOMREG) out.push_back(r.payload);
        return out;
    };
    EXPECT_TRUE(eventually([&] { return scoms(1).size() >= 8 && scoms(2).size() >= 8; }));
    // The master's list: 14 entries, its time of day loaded into chip 1's
    // TOD value register (0x20000), which reads valid afterwards.
    uint64_t tod = 0;
    EXPECT_TRUE(eventually([&] {
        return sim->adapter_register(csp(1), 1, 0x20000, tod) && (tod >> 63) == 1;
    })) << std::hex
        << tod;
    uint64_t ms = 0;
    EXPECT_TRUE(sim->adapter_register(csp(1), 1, 0x21000, ms));
    EXPECT_EQ(ms >> 63, 1u);
    EXPECT_TRUE(sim->adapter_register(csp(1), 0, 0x21000, ms));
    EXPECT_EQ(ms >> 63, 0u);
    // The answers come back to the CEC's job.
    EXPECT_TRUE(logged("CSPInit::SCOMregResp: SCOM read - addr 21000 value 8"));
}

}  // namespace
