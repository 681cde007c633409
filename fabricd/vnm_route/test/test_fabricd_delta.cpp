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

#include "extclient.h"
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
using live::le32;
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

// "cable from=F/C/CHIP/PORT adapter=..." -> "F C CHIP PORT"
std::string sw_end(const std::string& cableLine) {
    std::string end = cableLine.substr(cableLine.find("from=") + 5);
    end = end.substr(0, end.find(' '));
    for (char& c : end)
        if (c == '/') c = ' ';
    return end;
}

class FabricdDeltaTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_logs(); }
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
    }

    // Two NSBs of one plane and two CECs of eight adapters, routed and IPLed.
    void start(int routed, bool late4 = false) {
        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = 2;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = {"window"};
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        // CEC 2's adapter 6 (and 4) are left out: they are plugged in later.
        std::istringstream in(slurp(SCENARIO));
        std::string text;
        char six[32], four[32];
        std::snprintf(six, sizeof six, "adapter=0x%X/6/0", csp(2));
        std::snprintf(four, sizeof four, "adapter=0x%X/4/0", csp(2));
        for (std::string l; std::getline(in, l);) {
            if (l.find(six) != std::string::npos) {
                cable6 = l;
                continue;
            }
            if (late4 && l.find(four) != std::string::npos) {
                cable4 = l;
                continue;
            }
            text += l + "\n";
        }
        std::string err;
        sim = simulator_on(text, &err);
        ASSERT_TRUE(sim) << err;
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
    // The scenario line of the cable of adapter `sma` of CEC `cec`.
    std::string cable_of(int cec, int sma) {
        char part[40];
        std::snprintf(part, sizeof part, "adapter=0x%X/%d/0", csp(cec), sma);
        std::istringstream in(slurp(SCENARIO));
        for (std::string l; std::getline(in, l);)
            if (l.find(part) != std::string::npos) return l;
        return {};
    }
    // Delta batches sent and finished, each of one index (12 + 2), with
    // the words the route log shows in the service processors' table 5.
    void deltas_reached_the_tables(size_t batches) {
        ASSERT_TRUE(eventually([&] {
            return route_count("deltaProcessing - magic number: 14") == batches &&
                   route_count("This loc is finished with delta's") == batches;
        })) << slurp(ROUTE_LOG);
        std::map<unsigned, std::vector<uint8_t>> t5;
        for (int cec : {1, 2}) ASSERT_TRUE(sim->csp_table(csp(cec), 5, t5[unsigned(cec)]));
        auto words = delta_words();
        ASSERT_EQ(words.size(), 4 * batches);
        for (const DeltaWord& w : words)
            EXPECT_EQ(be64(t5[w.frame],
                           w.chip * 32768 + (size_t(w.subtable) * 1024 + size_t(w.index)) * 8),
                      w.word)
                << "f" << w.frame << " chip " << w.chip << " subtable " << w.subtable << " index "
                << w.index;
    }
    // CEC 1's adapter 0 is moved to the switch port `to`: it is recabled
    // (event 4039 when the port had another adapter), the route task
    // sends every other routed adapter one delta batch toward it and
    // downloads its own tables with correlator 3 (its CEC is IPL-ready)
    // in a window that is ended again.
    void moved_adapter_is_rerouted(const std::string& to, size_t deltaBatches) {
        const std::string from = cable_of(1, 0);
        ASSERT_FALSE(from.empty());
        control("cable move " + sw_end(from) + " " + to);
        ASSERT_TRUE(eventually([] {
            return route_count("Routing received cmd: VN_SMARECABLE") >= 1;
        })) << slurp(INIT_LOG);
        ASSERT_TRUE(eventually([] {
            return route_count("SmaRecable - Route table magic number") >= 1;
        })) << slurp(ROUTE_LOG);
        EXPECT_EQ(route_count("ERROR in needNewRoutes"), 0u);
        EXPECT_EQ(route_count("downloadRoutes SNM, Downloading. endPts=32 commitFlag=0x3"), 1u);
        ASSERT_NO_FATAL_FAILURE(deltas_reached_the_tables(deltaBatches));
        ASSERT_TRUE(eventually([] { return route_count("Recabled=1") >= 1; })) << slurp(ROUTE_LOG);
        EXPECT_TRUE(
            eventually([] { return route_count("finishCEC - setNewTopology - TRUE") >= 1; }));
        every_window_is_ended();
    }
    // Every window begun since the mark is ended.
    void every_window_is_ended() {
        size_t begins = 0, ends = 0;
        EXPECT_TRUE(eventually([&] {
            begins = ends = 0;
            for (const auto& r : since()) {
                begins += r.msgtype == CSP_BEGINDOWNLOAD;
                ends += r.msgtype == CSP_ENDDOWNLOAD;
            }
            return begins >= 1 && begins == ends;
        })) << begins
            << " begins, " << ends << " ends";
    }
    // The reply that closes the next path table sent to CEC `cec` is held
    // back until "release".
    void hold_path_close(int cec) {
        hwsim::Fault hold{hwsim::FaultKind::Hold, 0, CSP_CLOSETBL};
        hold.vport = csp(cec);
        hold.table = 6;
        sim->inject(hold);
    }
    // A path table's close went to CEC `cec` since the mark.
    bool path_close_sent(int cec) {
        return eventually([&] {
            for (const auto& r : since())
                if (r.msgtype == CSP_CLOSETBL && r.frame == cec &&
                    be32(bytes_of(r.payload), 8) == 6)
                    return true;
            return false;
        });
    }
    // CEC 1's adapter 0 is moved to the switch port of `via`, then on to
    // the port of `to`: each move's recable download starts.
    void moved_twice(const std::string& via, const std::string& to) {
        const std::string from = cable_of(1, 0);
        ASSERT_FALSE(from.empty() || via.empty() || to.empty());
        control("cable move " + sw_end(from) + " " + sw_end(via));
        ASSERT_TRUE(eventually([] {
            return route_count("SmaRecable - Route table magic number") == 1;
        })) << slurp(ROUTE_LOG);
        control("cable move " + sw_end(via) + " " + sw_end(to));
        ASSERT_TRUE(eventually([] {
            return route_count("SmaRecable - Route table magic number") == 2;
        })) << slurp(ROUTE_LOG);
    }
    // The held reply goes: CEC `cec` finishes, the new topology is raised
    // again (it was `raised` times before) and every window is ended.
    void released_cec_finishes(int cec, size_t raised) {
        control("release");
        EXPECT_TRUE(eventually([&] {
            return route_count("finishCEC - setNewTopology - TRUE") > raised;
        })) << slurp(ROUTE_LOG);
        every_window_is_ended();
        hwsim::WindowView w;
        EXPECT_TRUE(sim->csp_window(csp(cec), w) && !w.open) << "left " << w.left_ms;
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
    std::string cable6;  // the scenario lines of adapter 6's and 4's cables
    std::string cable4;
};

// CEC 2's adapter 6 is cabled only after the IPL: its link comes up, it is brought
// in, and the route task downloads its tables with correlator 25 (reloaded
// from flash), sets its MP-available bit, and sends every routed adapter
// one delta batch toward it inside one window use.
TEST_F(FabricdDeltaTest, LateAdapterLinkUpIsRouted) {
    ASSERT_NO_FATAL_FAILURE(start(15));
    ASSERT_FALSE(cable6.empty());
    control("cable add " + sw_end(cable6) + " " + std::to_string(csp(2)) + " 6");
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

// CEC 1's adapter 0 is moved onto adapter 2's port: adapter 2 loses its
// cable and leaves the operational adapters (it has no switch chip now),
// so the routes can be computed; the thirteen other routed adapters get
// a delta batch each.
TEST_F(FabricdDeltaTest, AdapterMovedOntoAnotherAdaptersPortIsRerouted) {
    ASSERT_NO_FATAL_FAILURE(start(15));
    const std::string two = cable_of(1, 2);
    ASSERT_FALSE(two.empty());
    ASSERT_NO_FATAL_FAILURE(moved_adapter_is_rerouted(sw_end(two), 13));
    EXPECT_TRUE(eventually([] { return count_in(XLOG, " event=4039 ") == 1; }));
    EXPECT_TRUE(wait_init("f1-1 2 lost its switch port")) << slurp(INIT_LOG);
    EXPECT_TRUE(
        eventually([] { return route_count("needNewRoutes: number of good SMAs 14") >= 1; }));
}

// CEC 1's adapter 0 is moved to the free port of CEC 2's uncabled adapter
// 6: it keeps its endpoint id and is recabled, not taken for a new adapter.
// The link table the console dumps names it at its new switch port only:
// its old port, now without a cable, names no one.
TEST_F(FabricdDeltaTest, AdapterMovedToAFreePortIsRerouted) {
    ASSERT_NO_FATAL_FAILURE(start(15));
    const std::string from = sw_end(cable_of(1, 0)), to = sw_end(cable6);
    ASSERT_NO_FATAL_FAILURE(moved_adapter_is_rerouted(to, 14));
    EXPECT_EQ(count_init("cannot assign"), 0u);
    EXPECT_TRUE(eventually([] { return route_count("SmaRecable. epid=0") == 1; }));

    extcall::Request r;
    r.code = EXT_LINK_TABLE;
    auto ans = extcall::call(r);
    ASSERT_TRUE(ans.has_value());
    ASSERT_EQ(ans->data.size() % 28, 0u);
    // The switch ports' rows; location words without network and plane.
    auto device = [](uint32_t w) { return w & 0x0FFFFFFFu; };
    auto port_of = [](uint32_t w, uint32_t port) {
        return std::to_string(w >> 12 & 0xFFFu) + " " + std::to_string(w >> 4 & 0xFFu) + " " +
               std::to_string(w & 0xFu) + " " + std::to_string(port);
    };
    const uint32_t adapter = 1u << 24 | 1u << 12 | 1u << 4;  // SMA f1-1 chip 0
    std::vector<std::string> naming;
    std::string oldPortNames = "(no row)";
    for (size_t at = 0; at < ans->data.size(); at += 28) {
        const uint32_t lnk = le32(ans->data, at), port = le32(ans->data, at + 4);
        const uint32_t nbr = le32(ans->data, at + 8);
        if ((lnk >> 24 & 0xFu) == 1u) continue;  // the adapters' own rows
        if (device(nbr) == adapter) naming.push_back(port_of(lnk, port));
        if (port_of(lnk, port) == from) oldPortNames = std::to_string(nbr);
    }
    EXPECT_EQ(naming, std::vector<std::string>{to});
    EXPECT_EQ(oldPortNames, "0");
}

// CEC 1's adapter 0 is moved to a free port and back to its own: it comes
// back recabled, its routes made again for its own switch chip (its
// scratchpad row, still naming that chip, took it for an adapter that had
// never moved, whose routes were valid: nothing was downloaded, and the
// route task kept it at the free port's chip).
TEST_F(FabricdDeltaTest, AdapterMovedBackToItsPortIsRerouted) {
    ASSERT_NO_FATAL_FAILURE(start(15));
    const std::string from = sw_end(cable_of(1, 0)), to = sw_end(cable6);
    ASSERT_NO_FATAL_FAILURE(moved_adapter_is_rerouted(to, 14));
    control("cable move " + to + " " + from);
    EXPECT_TRUE(eventually([] {
        return route_count("Routing received cmd: VN_SMARECABLE") == 2 &&
               route_count("SmaRecable - Route table magic number") == 2;
    })) << slurp(INIT_LOG);
    EXPECT_TRUE(wait_init("Enqueue VN_SMARECABLE to VNM_Route. f1-1 0 epid 0 old scn 7 new scn 0"))
        << slurp(INIT_LOG);
}

// The replies to the route task's own window requests to CEC 1 (the
// deltas' and the recabled adapter's) are lost.  The service processor
// opened the window all the same, and a lost reply is answered before any
// later request to that CEC goes: the routes reach the tables, and each
// window is ended by its last user behind the lost reply, so no window
// stays open (a request asked again then would reopen the window the
// deltas had ended already).
TEST_F(FabricdDeltaTest, RecableWhoseWindowRepliesAreLostEndsItsWindows) {
    ASSERT_NO_FATAL_FAILURE(start(15));
    for (int i = 0; i < 2; ++i) {
        hwsim::Fault lost{hwsim::FaultKind::NoReply, 0, CSP_BEGINDOWNLOAD};
        lost.vport = csp(1);
        sim->inject(lost);
    }
    ASSERT_NO_FATAL_FAILURE(moved_adapter_is_rerouted(sw_end(cable6), 14));
    EXPECT_EQ(route_count("ERROR  on CSP_BEGINDOWNLOAD: comm error: 2"), 2u) << slurp(ROUTE_LOG);
    // Every window begun was ended: none is open now, none waits for its
    // time-out.
    for (int cec : {1, 2}) {
        hwsim::WindowView w;
        EXPECT_TRUE(sim->csp_window(csp(cec), w) && !w.open)
            << "CEC " << cec << " left " << w.left_ms;
    }
    // Both CECs are IPL-ready again, their microcode levels listed: the
    // lost replies left no window state behind.
    EXPECT_TRUE(eventually([] {
        extcall::Request r;
        r.code = EXT_LIST_UCODE;
        extcall::Conn c;
        if (!c.open() || !c.send(r)) return false;
        auto ans = c.read();
        return ans.has_value() && ans->length == 2 * 16;  // a 16-byte record a CEC
    }));
}

// CEC 1's adapter 0 is moved again while its recable download is under
// way (the reply that closes its path table held back): the second
// recable's download takes the adapter's place in the download, and the
// CEC finishes, its window is ended and the new topology is raised (a
// second place of the same adapter never saw a reply and held all three
// for good).
TEST_F(FabricdDeltaTest, AdapterMovedAgainDuringItsDownloadFinishesItsCec) {
    ASSERT_NO_FATAL_FAILURE(start(15));
    hold_path_close(1);
    const size_t raised = route_count("finishCEC - setNewTopology - TRUE");
    ASSERT_NO_FATAL_FAILURE(moved_twice(cable6, cable_of(1, 2)));
    // The close held is the first download's, or the second's when the
    // first had not reached its path table yet: it goes once it is held.
    ASSERT_TRUE(path_close_sent(1));
    released_cec_finishes(1, raised);
}

// CEC 2's late adapter 6 is named again while its own download is under
// way (the reply that closes its path table held back): CEC 1's adapter 0
// is moved onto its port and on to adapter 2's, and adapter 6 is cabled
// again to its own port, whose row it still has, so it is named as an
// adapter that needs routes.  That download takes the adapter's place in
// the download, and CEC 2 finishes, its window is ended and the new
// topology is raised (a second place of the same adapter never saw a
// reply: CEC 2, 2 adapters given and 1 processed, held all three for good).
TEST_F(FabricdDeltaTest, AdapterNamedAgainDuringItsDownloadFinishesItsCec) {
    ASSERT_NO_FATAL_FAILURE(start(15));
    ASSERT_FALSE(cable6.empty());
    hold_path_close(2);
    const size_t needs = route_count("Routing received cmd: VN_SMANEEDSROUTES");
    const size_t raised = route_count("finishCEC - setNewTopology - TRUE");
    const std::string add6 = "cable add " + sw_end(cable6) + " " + std::to_string(csp(2)) + " 6";
    control(add6);
    ASSERT_TRUE(path_close_sent(2)) << slurp(ROUTE_LOG);
    ASSERT_NO_FATAL_FAILURE(moved_twice(cable6, cable_of(1, 2)));
    control(add6);
    ASSERT_TRUE(eventually([&] {
        return count_both(ROUTE_LOG, "SmaNeeds - Processing loc: ", " frame 2 slot 1 chip 6 ") == 1;
    })) << slurp(ROUTE_LOG);
    EXPECT_EQ(route_count("Routing received cmd: VN_SMANEEDSROUTES"), needs + 1);
    released_cec_finishes(2, raised);
}

// A late adapter whose link comes up while the route task holds its CEC's
// window (the deltas toward the adapter cabled before it) waits, and is
// brought in once the window is free, though nothing is sent to the
// initialisation task then.
TEST_F(FabricdDeltaTest, LateAdapterWaitsForTheRouteTasksWindow) {
    ASSERT_NO_FATAL_FAILURE(start(14, true));
    ASSERT_FALSE(cable4.empty());
    // Slow answers keep the route task's window open for seconds.
    control("delay 20");
    control("cable add " + sw_end(cable6) + " " + std::to_string(csp(2)) + " 6");
    ASSERT_TRUE(eventually([] { return route_count("Routing received cmd: VN_SMALINKUP") >= 1; }))
        << slurp(INIT_LOG);
    control("cable add " + sw_end(cable4) + " " + std::to_string(csp(2)) + " 4");
    EXPECT_TRUE(wait_init("bringing in new SMA 4, CEC f2-1. State is 8, need 6"))
        << slurp(INIT_LOG);
    EXPECT_TRUE(wait_init("bringInNewSMAs: f2-1 sma 4")) << slurp(INIT_LOG);
    EXPECT_TRUE(eventually([] { return route_count("Routing received cmd: VN_SMALINKUP") == 2; },
                           std::chrono::milliseconds(60000)))
        << slurp(INIT_LOG);
    control("delay 0");
}

// The internal test command reaches the route task through the external
// request server (TCP 9293), as an operator's tool sends it: the lists,
// a manual upload of the route tables inside a window of its own, and a
// path error that the route generator finds not faulty.
TEST_F(FabricdDeltaTest, InternalCommandsOverTheRequestPort) {
    ASSERT_NO_FATAL_FAILURE(start(15));
    loc_id_t a{};
    a.network = 1;
    a.type = SMA;
    a.frame = 1;
    a.uid = 1;
    a.chip = 1;
    auto internal = [&](uint8_t option, uint32_t input) {
        extcall::Request r;
        r.code = VN_INTERNAL;
        r.loc = a.to_u32();
        r.vport = input;
        r.id = 3;  // the route task's queue
        r.user1 = option;
        extcall::Conn c;
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(c.send(r));
        auto ans = c.read();
        ASSERT_TRUE(ans.has_value()) << int(option);
        EXPECT_EQ(ans->length, 0);
        EXPECT_EQ(ans->returncode, 0);
    };
    ASSERT_NO_FATAL_FAILURE(internal(0, 0));
    EXPECT_TRUE(eventually([] {
        return route_count("Internal - List of CEC's downloaded to") == 1;
    })) << slurp(ROUTE_LOG);

    ASSERT_NO_FATAL_FAILURE(internal(19, 0));
    EXPECT_TRUE(eventually([] { return route_count("Internal - Manual CSP Upload") == 1; }));
    // Four subtables of table 5 read from adapter 1 inside one window.
    size_t opens = 0, begins = 0, ends = 0;
    EXPECT_TRUE(eventually([&] {
        opens = begins = ends = 0;
        for (const auto& r : since()) {
            if (r.frame != 1) continue;
            auto b = bytes_of(r.payload);
            opens += r.msgtype == CSP_OPENREADTABLE && be32(b, 8) == 5;
            begins += r.msgtype == CSP_BEGINDOWNLOAD;
            ends += r.msgtype == CSP_ENDDOWNLOAD;
        }
        return opens == 4 && begins == 1 && ends == 1;
    })) << opens
        << " opens, " << begins << " begins, " << ends << " ends";

    // A path error toward endpoint 5 over a fabric without bad links.
    const size_t before = since().size();
    ASSERT_NO_FATAL_FAILURE(internal(24, 0x10005));
    EXPECT_TRUE(eventually([] { return route_count("SmaPathErr - The path is not faulty.") == 1; }))
        << slurp(ROUTE_LOG);
    EXPECT_TRUE(route_count("SmaPathErr. dest_id=5") == 1);
    EXPECT_EQ(since().size(), before);
}

}  // namespace
