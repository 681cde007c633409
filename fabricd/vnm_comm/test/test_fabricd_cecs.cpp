// The initialisation task of the real fabricd against generated fabrics with
// CECs: the service processors' bring-up to OPERATIONAL, what was written
// into the simulator, the IPL, and the error paths of tables and windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "extclient.h"
#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_cecs.scn";
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";
constexpr const char* GOLDEN = FABRICD_CEC_GOLDEN;

uint32_t csp(int cec) { return fabricgen::kCecVport + uint32_t(cec); }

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

// The initialisation task's own replies of a type from one CEC.
size_t replies(const std::string& type, int cec) {
    const std::string head = type + " local reply received";
    const std::string tail = "for f" + std::to_string(cec) + "-1";
    std::istringstream in(slurp(INIT_LOG));
    size_t n = 0;
    for (std::string l; std::getline(in, l);)
        n += l.find(head) != std::string::npos && l.find(tail) != std::string::npos;
    return n;
}

size_t count_of(const std::vector<int>& v, int type) {
    return size_t(std::count(v.begin(), v.end(), type));
}

// CEC 2 has IPLed with its tables current: every word of the MP-flag
// table's 112 bytes at offset 32 valid, a valid row per adapter with the
// switch-chip number the daemon gives the adapter (board 1 or 2, chip 5,
// port k / 2: nothing to bring up to date), and its adapters at LVL1.
void currentTables(std::string& text) {
    char vport[16];
    std::snprintf(vport, sizeof vport, "0x%X", fabricgen::kCecVport + 2);
    const std::string head = std::string("table csp=") + vport;
    std::string words;
    for (int w = 0; w < 28; ++w) words += "01000000";
    text += head + " id=3 offset=32 data=" + words + "\n";
    static constexpr unsigned kScn[8] = {4, 20, 5, 21, 6, 22, 7, 23};
    std::string rows;
    for (unsigned k = 0; k < 8; ++k) {
        const unsigned epid = fabricgen::scratchEpid(2, k);
        char row[40];
        std::snprintf(row, sizeof row, "%02x%02x%02x%02x01010000", kScn[k] & 0xFF, kScn[k] >> 8,
                      epid & 0xFF, epid >> 8);
        rows += row;
    }
    text += head + " id=7 offset=0 data=" + rows + "\n";
    text += head + " id=8 offset=8 data=4c564c3100000000\n";
}

// The CEC's adapter microcode level as the external request port lists it.
std::string listed_level(int cec) {
    extcall::Request r;
    r.code = EXT_LIST_UCODE;
    auto a = extcall::call(r);
    for (size_t at = 0; a && at + 16 <= a->data.size(); at += 16)
        if (a->data[at] == cec) {
            const char* l = reinterpret_cast<const char*>(a->data.data() + at + 8);
            return std::string(l, strnlen(l, 8));
        }
    return "?";
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

class FabricdCecTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_logs(); }
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
    }

    // Two NSBs of one plane and `cecs` CECs of eight adapters in the
    // states given in turn.
    void start_fabric(int cecs, std::vector<std::string> states, std::vector<int> validScratch = {},
                      const std::function<void(std::string&)>& edit = {}) {
        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = cecs;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = std::move(states);
        o.validScratchpads = std::move(validScratch);
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        std::string text = slurp(SCENARIO);
        if (edit) edit(text);
        std::string err;
        sim = simulator_on(text, &err);
        ASSERT_TRUE(sim) << err;
    }

    std::vector<int> types_to(int frame) {
        std::vector<int> out;
        for (const auto& r : sim->request_log())
            if (r.frame == frame) out.push_back(r.msgtype);
        return out;
    }
    // Requests of one type to a CEC whose payload holds `part`.
    size_t requests(int frame, int type, const std::string& part = "") {
        size_t n = 0;
        for (const auto& r : sim->request_log())
            n += r.frame == frame && r.msgtype == type && r.payload.find(part) != std::string::npos;
        return n;
    }

    // A request reaches the simulator from the daemon's sending thread, a
    // moment after the step that queued it is logged: it is waited for,
    // then counted exactly.
    ::testing::AssertionResult sent(int frame, int type, size_t n) {
        eventually([&] { return requests(frame, type) >= n; });
        const size_t got = requests(frame, type);
        if (got == n) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << got << " requests of type " << type << " to frame " << frame << ", not " << n;
    }

    std::vector<uint8_t> table(int cec, uint32_t id) {
        std::vector<uint8_t> b;
        EXPECT_TRUE(sim->csp_table(csp(cec), id, b));
        return b;
    }

    ::testing::AssertionResult operational(size_t times = 1) {
        if (wait_init(TO_OPERATIONAL, times)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << slurp(INIT_LOG) << daemon.out_text();
    }
    // Every window use given back and the windows of the CECs closed.
    void expect_windows_closed(const std::vector<int>& cecs) {
        for (int c : cecs) {
            hwsim::WindowView w;
            EXPECT_TRUE(eventually([&] { return sim->csp_window(csp(c), w) && !w.open; }))
                << "CEC " << c << " left " << w.left_ms << "\n"
                << slurp(INIT_LOG);
        }
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon;
};

// ------------------------------------------------------------------ bring-up

TEST_F(FabricdCecTest, BringsFourCecsUpToOperational) {
    // CEC 1 boots inside its window, CEC 2 has IPLed, CEC 3 keeps its tables
    // locked, CEC 4 is not ready yet.
    ASSERT_NO_FATAL_FAILURE(start_fabric(4, {"window", "past", "locked", "notready"}));
    daemon.start({});
    ASSERT_TRUE(operational());

    // System information to every CEC; the one not ready has its scratchpad
    // read for information and its job dropped.
    for (int c = 1; c <= 4; ++c) EXPECT_TRUE(sent(c, CSP_GETSYSINFO, 1));
    EXPECT_EQ(count_init("Cec state INITIAL - deleting CSPInit object for f4-1"), 1u);
    EXPECT_EQ(count_init("CSP_READTBL local reply received (corr 1 0)"), 1u);
    // Link information from the ready ones; a window for the two with table
    // access, and their MP-flag and microcode-level reads.
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(replies("CSP_GETSMALINKINFO", c), c <= 3 ? 1u : 0u) << c;
    // CEC 2 has IPLed: once its window is given back its first adapter's
    // late bring-in asks for it again.
    EXPECT_TRUE(sent(1, CSP_BEGINDOWNLOAD, 1));
    EXPECT_TRUE(eventually([&] { return requests(2, CSP_BEGINDOWNLOAD) >= 1; }));
    EXPECT_LE(count_of(types_to(2), CSP_BEGINDOWNLOAD), 2u);
    // CEC 2's scratchpad read (7) follows its init-table writes, which may
    // still be going out when the fabric turns operational.
    for (int c : {1, 2}) {
        const size_t reads = c == 2 ? 3u : 2u;  // 3, 8 (and 7)
        EXPECT_TRUE(eventually([&] { return count_of(types_to(c), CSP_READTBL) >= reads; })) << c;
        EXPECT_EQ(count_of(types_to(c), CSP_READTBL), reads) << c;
    }
    EXPECT_EQ(count_of(types_to(3), CSP_BEGINDOWNLOAD), 0u);
    // The adapters' device and link entries, the networks, the boards.
    EXPECT_EQ(events(4036), 1u) << slurp(XLOG);
    EXPECT_EQ(events(4032), 2u);
    EXPECT_TRUE(std::filesystem::exists("/var/vyt/log/PROCESS_SMAS.lnk_tab"));
    EXPECT_TRUE(std::filesystem::exists("/var/vyt/log/PROCESS_SMAS.dev_tab"));
    EXPECT_TRUE(std::filesystem::exists("/var/vyt/log/topology.map"));
    // The snapshot is written line by line: its state line may come a
    // moment after its title.
    EXPECT_TRUE(wait_init("Initialization Snapshot"));
    EXPECT_TRUE(wait_init("Current Initialization state: OPERATIONAL")) << slurp(INIT_LOG);
    EXPECT_EQ(count_init("Current Initialization state: OPERATIONAL"), 1u) << slurp(INIT_LOG);

    // Written into the simulator: CEC 1's adapter init table, its valid
    // words and scratchpad.
    ASSERT_TRUE(eventually([&] { return le32(table(1, 3), 36) == 1; })) << slurp(INIT_LOG);
    auto t4 = table(1, 4);
    ASSERT_EQ(t4.size(), 32u + 8160u);
    std::string golden = slurp(std::string(GOLDEN) + "/cec1_table4.bin");
    std::string got(t4.begin() + 32, t4.begin() + 32 + 130 * 32);
    if (std::getenv("QV_REGEN_GOLDEN") != nullptr)
        std::ofstream(std::string(GOLDEN) + "/cec1_table4.bin", std::ios::binary) << got;
    else
        EXPECT_EQ(got, golden);
    auto t3 = table(1, 3);
    EXPECT_EQ(le32(t3, 32), 1u);
    EXPECT_EQ(le32(t3, 36), 1u);
    ASSERT_TRUE(eventually([&] { return table(1, 7)[5] == 1; }));
    auto t7 = table(1, 7);
    for (unsigned k = 0; k < 8; ++k) {
        EXPECT_EQ(t7[8 * k + 4], 1) << k;  // network
        EXPECT_EQ(t7[8 * k + 5], 1) << k;  // valid
        EXPECT_EQ(t7[8 * k + 6], 0) << k;
        // The endpoint id is the switch-chip number of a first assignment.
        EXPECT_EQ(t7[8 * k], t7[8 * k + 2]) << k;
    }
    // Every switch board holds the location ids and its DCA scratchpad.
    EXPECT_EQ(count_init("SwtInitEnd"), 0u);
    EXPECT_TRUE(sent(fabricgen::kSwitchFrame, DCA_WRITEFSM, 2));
    EXPECT_EQ(count_init("DCA scratchpad data for frame 1001 cage 1: nw 1"), 1u) << slurp(INIT_LOG);

    // The route task hears of CEC 1's eight adapters; CEC 2 has IPLed with
    // its window still open, so it needs the late bring-in instead.
    ASSERT_TRUE(eventually(
        [&] { return count_in(ROUTE_LOG, "Routing received cmd: VN_SMANEEDSROUTES") == 1; }));
    // The message's line comes before its adapters' lines.
    EXPECT_TRUE(eventually([&] {
        return count_both(ROUTE_LOG, "SmaNeeds - Processing loc: ", " frame 1 slot 1 ") == 8;
    })) << slurp(ROUTE_LOG);
    EXPECT_EQ(count_both(ROUTE_LOG, "SmaNeeds - Processing loc: ", " frame 2 slot 1 "), 0u);
    // One bring-in at a time: the late adapter keeps its window use until
    // a route download gives it back.
    EXPECT_TRUE(eventually([&] { return events(4040) == 1; })) << slurp(INIT_LOG);

    // CEC 4's adapters come up: configured, acknowledged, the IPL delay,
    // the scratchpad and the link information; then the window.
    sim->clear_log();
    ASSERT_TRUE(sim->alert(csp(4), 1, 0, 0x30));
    ASSERT_TRUE(wait_init("AC_SMACONFIGURED async msg received"));
    ASSERT_TRUE(sim->alert(csp(4), 5, 0, 0x31));
    ASSERT_TRUE(operational(2));
    EXPECT_TRUE(eventually([&] { return requests(4, CSP_READTBL) == 3; }));
    EXPECT_TRUE(sent(4, CSP_CLEARNOTE, 2));
    EXPECT_TRUE(sent(4, CSP_SETIPLDELAY, 1));
    EXPECT_TRUE(sent(4, CSP_GETSMALINKINFO, 1));
    EXPECT_TRUE(sent(4, CSP_BEGINDOWNLOAD, 1));
    EXPECT_TRUE(eventually([&] { return le32(table(4, 3), 36) == 1; })) << slurp(INIT_LOG);

    // After CEC 1's IPL: the recovery task is asked to check it, and the
    // active endpoints of network 1 are logged.
    ASSERT_TRUE(sim->ipl(csp(1)));
    ASSERT_TRUE(wait_init("Enqueue VN_CHKCSPERR for f1-1"));
    EXPECT_TRUE(eventually(
        [&] { return count_in("/var/vyt/log/VNM_Recov.log", "VN_CHKCSPERR received") >= 2; }));
    EXPECT_TRUE(eventually([&] { return events(4037) == 1; }));

    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(FabricdCecTest, ValidScratchpadKeepsItsEndpointIds) {
    // CEC 2 has IPLed: its scratchpad is read with its system information.
    ASSERT_NO_FATAL_FAILURE(start_fabric(2, {"window", "past"}, {2}));
    daemon.start({});
    ASSERT_TRUE(operational());
    // CEC 2's adapters keep the ids of their rows; CEC 1's take their SCN.
    for (unsigned k = 0; k < 8; ++k) {
        char line[96];
        std::snprintf(line, sizeof line, "CSP scratchpad data valid. scn 4095 epid %u",
                      fabricgen::scratchEpid(2, k));
        EXPECT_EQ(count_init(line), 1u) << line;
    }
    EXPECT_EQ(count_init("CSP scratchpad data not valid. Using scn"), 8u);
    ASSERT_TRUE(eventually([&] { return table(2, 7)[5] == 1 && table(1, 7)[5] == 1; }));
    auto t7 = table(2, 7);
    for (unsigned k = 0; k < 8; ++k)
        EXPECT_EQ(unsigned(t7[8 * k + 2] | t7[8 * k + 3] << 8), fabricgen::scratchEpid(2, k));
}

// CEC 2 has IPLed with valid rows in its scratchpad and the reply of its
// read is lost once: the open, read and close go again together and its
// adapters keep their ids (the read went again alone, came after the close,
// was refused, and the adapters took new ids).
TEST_F(FabricdCecTest, ALostScratchpadReadIsReadAgainWithItsOpenAndClose) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(2, {"window", "past"}, {2}));
    hwsim::Fault lost{hwsim::FaultKind::NoReply, 0, CSP_READTBL, 7};
    lost.vport = csp(2);
    sim->inject(lost);
    daemon.start({});
    ASSERT_TRUE(operational());
    EXPECT_EQ(requests(2, CSP_OPENREADTABLE, "00000007"), 2u) << slurp(INIT_LOG);
    for (unsigned k = 0; k < 8; ++k) {
        char line[96];
        std::snprintf(line, sizeof line, "CSP scratchpad data valid. scn 4095 epid %u",
                      fabricgen::scratchEpid(2, k));
        EXPECT_EQ(count_init(line), 1u) << line << "\n" << slurp(INIT_LOG);
    }
    ASSERT_TRUE(eventually([&] { return table(2, 7)[5] == 1; })) << slurp(INIT_LOG);
    auto t7 = table(2, 7);
    for (unsigned k = 0; k < 8; ++k)
        EXPECT_EQ(unsigned(t7[8 * k + 2] | t7[8 * k + 3] << 8), fabricgen::scratchEpid(2, k));
}

// A CEC's adapters come up before it asks for its download window: the
// scratchpad the bring-up writes is refused outside the window, and the
// window, once granted, is the one that writes it.
TEST_F(FabricdCecTest, AScratchpadRefusedOutsideTheWindowIsWrittenInIt) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(2, {"notready", "past"}));
    daemon.start({});
    ASSERT_TRUE(operational());
    ASSERT_TRUE(sim->alert(csp(1), 1, 0, 0x40));
    const char* refused = "CSP_CLOSETBL local reply received (corr 8 0)";
    ASSERT_TRUE(eventually([&] { return count_both(INIT_LOG, refused, "rc 0x7 for f1-1") == 1; }))
        << slurp(INIT_LOG);
    EXPECT_EQ(table(1, 7)[5], 0);
    ASSERT_TRUE(sim->alert(csp(1), 5, 0, 0x41));
    ASSERT_TRUE(eventually([&] {
        const auto t7 = table(1, 7);
        for (unsigned k = 0; k < 8; ++k)
            if (t7[8 * k + 5] != 1) return false;
        return true;
    })) << slurp(INIT_LOG);
    EXPECT_EQ(count_init("writing VNM_SCRATCH_PAD again on CEC frame 1 cage 1"), 1u);
    EXPECT_TRUE(eventually([&] { return le32(table(1, 3), 36) == 1; })) << slurp(INIT_LOG);
}

TEST_F(FabricdCecTest, WithoutTheEngineeringChangeEveryAdapterIsMaster) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(2, {"window", "window"}));
    daemon.start({"-e"});
    ASSERT_TRUE(operational());
    ASSERT_TRUE(eventually([&] { return le32(table(1, 3), 36) == 1; })) << slurp(INIT_LOG);
    auto t4 = table(1, 4);
    // 144 rows, then the cleared rest of the window.
    std::string golden = slurp(std::string(GOLDEN) + "/cec1_table4_e.bin");
    std::string got(t4.begin() + 32, t4.begin() + 32 + 144 * 32);
    if (std::getenv("QV_REGEN_GOLDEN") != nullptr)
        std::ofstream(std::string(GOLDEN) + "/cec1_table4_e.bin", std::ios::binary) << got;
    else
        EXPECT_EQ(got, golden);
    EXPECT_EQ(std::count(t4.begin() + 32 + 144 * 32, t4.end(), 0), long(8160 - 144 * 32));
}

// ------------------------------------------------------------------ errors

// The system-information reply of a CEC that has IPLed is lost once: the
// request goes again and the CEC joins the fabric (its job was dropped, and
// nothing more asked it until its next alert).
TEST_F(FabricdCecTest, ALostSystemInformationReplyIsAskedForAgain) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(2, {"window", "past"}));
    hwsim::Fault lost{hwsim::FaultKind::NoReply, 0, CSP_GETSYSINFO};
    lost.vport = csp(2);
    sim->inject(lost);
    daemon.start({});
    ASSERT_TRUE(operational());
    EXPECT_TRUE(eventually([&] { return replies("CSP_GETSYSINFO", 2) == 1; })) << slurp(INIT_LOG);
    EXPECT_TRUE(eventually([&] { return replies("CSP_GETSMALINKINFO", 2) == 1; }))
        << slurp(INIT_LOG);
    EXPECT_GE(requests(2, CSP_GETSYSINFO), 2u);
    EXPECT_EQ(count_init("Msg rc 0x2 for f2-1"), 0u);
    // Its adapters are in the fabric: their endpoint ids are written into
    // its scratchpad.
    EXPECT_TRUE(eventually([&] { return table(2, 7)[5] == 1; })) << slurp(INIT_LOG);
}

// One reply of a query of a CEC's bring-up is lost: the query goes again and
// the CEC joins the fabric (one lost reply ended the job, or left it
// without adapters, and nothing asked the CEC again until its next alert).
struct LostReply {
    const char* name;
    const char* state;  // of CEC 2, whose reply is lost
    int type;
    // Requests of the type let through first: the start-up's discovery
    // asks every CEC for its link information before the bring-up does.
    int after = 0;
    // CEC 2's adapters report configured, and its download begins, once
    // the fabric is operational.
    bool configuredLater = false;
};

void PrintTo(const LostReply& c, std::ostream* os) { *os << c.name; }

class FabricdCecLostReplyTest : public FabricdCecTest,
                                public ::testing::WithParamInterface<LostReply> {};

TEST_P(FabricdCecLostReplyTest, IsAskedForAgain) {
    const LostReply& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_fabric(2, {"window", c.state}));
    hwsim::Fault lost{hwsim::FaultKind::NoReply, 0, c.type};
    lost.vport = csp(2);
    lost.after = c.after;
    sim->inject(lost);
    daemon.start({});
    ASSERT_TRUE(operational());
    if (c.configuredLater) {
        ASSERT_TRUE(sim->alert(csp(2), 1, 0, 0x30));
        ASSERT_TRUE(wait_init("AC_SMACONFIGURED async msg received"));
        ASSERT_TRUE(sim->alert(csp(2), 5, 0, 0x31));
        ASSERT_TRUE(operational(2));
    }
    EXPECT_TRUE(eventually([&] { return requests(2, c.type) >= size_t(c.after) + 2; }))
        << slurp(INIT_LOG);
    EXPECT_TRUE(eventually([&] { return replies("CSP_GETSMALINKINFO", 2) == 1; }))
        << slurp(INIT_LOG);
    EXPECT_EQ(count_init("Msg rc 0x2 for f2-1"), 0u) << slurp(INIT_LOG);
    // Its adapters are in the fabric: their endpoint ids are written into
    // its scratchpad.
    EXPECT_TRUE(eventually([&] { return table(2, 7)[5] == 1; })) << slurp(INIT_LOG);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, FabricdCecLostReplyTest,
    ::testing::Values(LostReply{"LinkInformationOfAnIPLedCec", "past", CSP_GETSMALINKINFO, 1},
                      LostReply{"LinkInformationInTheWindow", "window", CSP_GETSMALINKINFO, 1},
                      LostReply{"LinkInformationOfLateAdapters", "notready", CSP_GETSMALINKINFO, 1,
                                true}),
    [](const auto& i) { return std::string(i.param.name); });

// The reply to CEC 1's window request is lost: the request goes again, the
// CEC answers that its window is open already, and the bring-up writes its
// tables in that one window and gives its use back (the lost reply failed
// the job, its use stayed taken and the window open, and the CEC's tables
// were never written).
TEST_F(FabricdCecTest, ALostWindowReplyIsAskedForAgain) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(1, {"window"}));
    hwsim::Fault lost{hwsim::FaultKind::NoReply, 0, CSP_BEGINDOWNLOAD};
    lost.vport = csp(1);
    sim->inject(lost);
    daemon.start({});
    ASSERT_TRUE(operational());
    EXPECT_TRUE(eventually([&] { return le32(table(1, 3), 36) == 1; })) << slurp(INIT_LOG);
    EXPECT_EQ(requests(1, CSP_BEGINDOWNLOAD), 2u);
    EXPECT_EQ(count_init("CSP_INIT_ERRORS"), 0u) << slurp(INIT_LOG);
    expect_windows_closed({1});
    EXPECT_EQ(count_init("use_count -"), 0u);
}

// Every reply to CEC 1's window request is lost, the requests sent again
// too: the bring-up fails as on a refusal, gives its use back and closes the
// window the CEC may have opened, and the next download begin is the
// window's only user (the last lost reply counted as a granted window: the
// use stayed taken, the window open until its time-out, and the next
// download's use count was 2, so it never closed the window either).
TEST_F(FabricdCecTest, AWindowWhoseRepliesAreAllLostIsGivenBack) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(1, {"window"}));
    for (int i = 0; i < 3; ++i) {
        hwsim::Fault lost{hwsim::FaultKind::NoReply, 0, CSP_BEGINDOWNLOAD};
        lost.vport = csp(1);
        sim->inject(lost);
    }
    daemon.start({});
    ASSERT_TRUE(operational());
    ASSERT_TRUE(wait_init("CSPInit state change CSP_INIT_IN_PROGRESS -> CSP_INIT_ERRORS"))
        << slurp(INIT_LOG);
    EXPECT_EQ(requests(1, CSP_BEGINDOWNLOAD), 3u);
    expect_windows_closed({1});
    EXPECT_EQ(le32(table(1, 3), 36), 0u);
    // The CEC's adapters report configured again and its download begins:
    // the new bring-up writes its tables and closes the window.
    ASSERT_TRUE(sim->alert(csp(1), 1, 0, 0x30));
    ASSERT_TRUE(wait_init("AC_SMACONFIGURED async msg received"));
    ASSERT_TRUE(sim->alert(csp(1), 5, 0, 0x31));
    ASSERT_TRUE(wait_init("CSPInit::BeginDownload: bump window use count for f1-1, count is"))
        << slurp(INIT_LOG);
    EXPECT_EQ(count_init("CSPInit::BeginDownload: bump window use count for f1-1, count is 1"), 1u)
        << slurp(INIT_LOG);
    EXPECT_TRUE(eventually([&] { return le32(table(1, 3), 36) == 1; })) << slurp(INIT_LOG);
    expect_windows_closed({1});
    EXPECT_EQ(count_init("use_count -"), 0u);
}

// CEC 2 has IPLed and its adapters come in late, one at a time; the reply
// to the first bring-in's window request is lost: the request goes again
// for the same use, and the bring-in hands adapter 0 to the route task (its
// bring-in failed on the lost reply and adapter 1 came in instead).
TEST_F(FabricdCecTest, ALateAdapterAsksForItsLostWindowAgain) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(2, {"window", "past"}));
    hwsim::Fault lost{hwsim::FaultKind::NoReply, 0, CSP_BEGINDOWNLOAD};
    lost.vport = csp(2);
    lost.after = 1;  // the bring-up's own request
    sim->inject(lost);
    daemon.start({});
    ASSERT_TRUE(operational());
    const char* linkUp = "SmaLinkUp:  nwk 1 plane 0 type 1 frame 2 slot 1 chip ";
    ASSERT_TRUE(eventually([&] { return count_in(ROUTE_LOG, linkUp) >= 1; })) << slurp(INIT_LOG);
    // The adapters that follow may be in already: the first one counts.
    const std::string routes = slurp(ROUTE_LOG);
    const size_t at = routes.find(linkUp) + std::strlen(linkUp);
    EXPECT_EQ(routes.substr(at, 2), "0 ") << routes;
    EXPECT_EQ(count_init("new SMA f2-1 0, window use count"), 1u) << slurp(INIT_LOG);
    EXPECT_EQ(count_init("Msg rc 0x2 for f2-1"), 1u) << slurp(INIT_LOG);
    EXPECT_EQ(count_init("use_count -"), 0u);
}

struct CecFault {
    const char* name;
    int status;
    int type;  // of the refused request
    const char* line;
    int table = -1;  // only a request naming this table
};

void PrintTo(const CecFault& c, std::ostream* os) { *os << c.name; }

class FabricdCecFaultTest : public FabricdCecTest,
                            public ::testing::WithParamInterface<CecFault> {};

TEST_P(FabricdCecFaultTest, GivesTheWindowBack) {
    const CecFault& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_fabric(1, {"window"}));
    sim->inject({hwsim::FaultKind::CspStatus, c.status, c.type, c.table});
    daemon.start({});
    ASSERT_TRUE(operational());
    EXPECT_TRUE(wait_init(c.line)) << slurp(INIT_LOG);
    // Long before the 1800 seconds (18 s at this scale) run out.
    expect_windows_closed({1});
    EXPECT_EQ(count_init("use_count -"), 0u);
    if (c.table == 3) {
        // A broken LID-valid write is no success: the words stay clear and
        // the route task hears nothing of the CEC.
        EXPECT_EQ(le32(table(1, 3), 36), 0u);
        EXPECT_EQ(count_in(ROUTE_LOG, "Routing received cmd: VN_SMANEEDSROUTES"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FabricdCecFaultTest,
    ::testing::Values(
        CecFault{"RefusedWindow", 4, CSP_BEGINDOWNLOAD,
                 "CSPInit state change CSP_INIT_IN_PROGRESS -> CSP_INIT_ERRORS"},
        CecFault{"WriteOutsideTheWindow", 17, CSP_WRITETBL, "CSP remote ERROR for frame"},
        // The LID-valid write of the MP-flag table breaks after the adapter
        // init table went in.
        CecFault{"LidValidOpenRefused", 4, CSP_OPENWRITETABLE, "CSPInit::lidWriteFailed", 3},
        CecFault{"LidValidWriteRefused", 17, CSP_WRITETBL, "CSPInit::lidWriteFailed", 3}),
    [](const auto& i) { return std::string(i.param.name); });

// The CEC's download has ended (its tables locked again) when it reports a
// download begin: the window is granted and the MP-flag and microcode-level
// tables read, and with nothing to write the use goes back and the window
// closes (it stayed open with its use held, which no later download gave
// back either).
TEST_F(FabricdCecTest, ADownloadBeginOnLockedTablesGivesTheWindowBack) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(1, {"window"}));
    daemon.start({});
    ASSERT_TRUE(operational());
    expect_windows_closed({1});
    ASSERT_TRUE(sim->alert(csp(1), 6, 0, 0x60));  // download end
    ASSERT_TRUE(wait_init("CSPInit::EndDownload: CEC state change DOWNLOAD -> TABLES_LOCKED"))
        << slurp(INIT_LOG);
    sim->clear_log();
    ASSERT_TRUE(sim->alert(csp(1), 5, 0, 0x61));  // download begin
    EXPECT_TRUE(sent(1, CSP_BEGINDOWNLOAD, 1));
    EXPECT_TRUE(eventually([&] { return requests(1, CSP_ENDDOWNLOAD) == 1; })) << slurp(INIT_LOG);
    expect_windows_closed({1});
    EXPECT_EQ(count_of(types_to(1), CSP_READTBL), 2u);  // tables 3 and 8
    EXPECT_EQ(count_of(types_to(1), CSP_WRITETBL), 0u);
    EXPECT_EQ(count_init("use_count -"), 0u);
}

// CEC 2 has IPLed with a valid adapter init table, valid route flags and
// current scratchpad rows: its bring-up takes a window, reads its tables and
// writes nothing, and its use goes back and the window closes (no write's
// end gave the use back: the window stayed open to its time-out; and a
// window granted after the fabric went on had its adapter init table
// written while its MP-flag read was still out, one run in twenty under
// load).
TEST_F(FabricdCecTest, ABringUpWithNothingToWriteGivesTheWindowBack) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(2, {"window", "past"}, {}, currentTables));
    daemon.start({});
    ASSERT_TRUE(operational());
    ASSERT_TRUE(
        wait_init("CSPInit::GetSMALinkInfoResp: bump window use count for f2-1, count is 1"))
        << slurp(INIT_LOG);
    expect_windows_closed({1, 2});
    EXPECT_EQ(count_init("calling createRegsLID for frame 2"), 0u) << slurp(INIT_LOG);
    EXPECT_EQ(requests(2, CSP_OPENWRITETABLE), 0u) << slurp(INIT_LOG);
    EXPECT_EQ(count_init("use_count -"), 0u);
}

// The simulator's command that cables CEC 2's adapter `k` at switch end `end`.
std::string cable_add(const std::string& end, unsigned k) {
    return "cable add " + end + " " + std::to_string(csp(2)) + " " + std::to_string(k);
}

// CEC 2's adapters `late` left uncabled in the scenario `text`: the switch
// ends ("F C CHIP PORT") of their cables, by adapter.
std::map<unsigned, std::string> uncable(std::string& text, std::vector<unsigned> late) {
    std::map<unsigned, std::string> port;
    std::istringstream in(text);
    text.clear();
    for (std::string l; std::getline(in, l);) {
        bool cut = false;
        for (unsigned k : late) {
            char part[40];
            std::snprintf(part, sizeof part, "adapter=0x%X/%u/0", csp(2), k);
            if (l.rfind("cable ", 0) != 0 || l.find(part) == std::string::npos) continue;
            std::string end = l.substr(l.find("from=") + 5);
            end = end.substr(0, end.find(' '));
            std::replace(end.begin(), end.end(), '/', ' ');
            port[k] = end;
            cut = true;
        }
        if (!cut) text += l + "\n";
    }
    return port;
}

// CEC 2 has IPLed with current rows, but its adapters 4 and 6 were
// uncabled at the start.  Adapter 6, cabled at its own port, keeps the
// endpoint id of its row, its device entry too, and when it is moved on to
// adapter 4's free port it is recabled with that id (its device entry held
// no id: the adapter took its switch chip number instead, which the
// endpoint map, holding the row's id for it, refused; so did every later
// link-up of it).
TEST_F(FabricdCecTest, ALateAdapterWithARowKeepsItsEndpointIdAtEachLinkUp) {
    std::map<unsigned, std::string> port;
    ASSERT_NO_FATAL_FAILURE(start_fabric(2, {"window", "past"}, {}, [&](std::string& text) {
        currentTables(text);
        port = uncable(text, {4, 6});
    }));
    ASSERT_EQ(port.size(), 2u);
    daemon.start({});
    ASSERT_TRUE(operational());
    const unsigned id = fabricgen::scratchEpid(2, 6);
    ASSERT_EQ(sim->control(cable_add(port[6], 6)).substr(0, 2), "OK");
    EXPECT_TRUE(wait_init("added f2-1 6 to Endpoint Map, epid " + std::to_string(id) + " scn 7"))
        << slurp(INIT_LOG);
    ASSERT_EQ(sim->control("cable move " + port[6] + " " + port[4]).substr(0, 2), "OK");
    EXPECT_TRUE(wait_init("Enqueue VN_SMARECABLE to VNM_Route. f2-1 6 epid " + std::to_string(id) +
                          " old scn 7 new scn 6"))
        << slurp(INIT_LOG);
    EXPECT_EQ(count_init("could not add f2-1 6 to Endpoint Map"), 0u);
    // The adapter's device entry holds the id too.
    const std::string both = std::to_string(id);
    EXPECT_EQ(count_init("epid " + both + " (devdb epid " + both + ") old_scn 7 new scn 6"), 1u);
}

// CEC 2 has IPLed with valid rows that name no switch chip, but its
// adapter 6 was uncabled at the start: cabled later, it is brought in as a
// new adapter with its row's endpoint id, and the route task hears of it
// (it was given its switch chip number, which the endpoint map, holding
// the row's id for it, refused: the adapter was never brought in).
TEST_F(FabricdCecTest, ALateNewAdapterWithARowIsBroughtInWithItsId) {
    std::map<unsigned, std::string> port;
    ASSERT_NO_FATAL_FAILURE(start_fabric(2, {"window", "past"}, {2},
                                         [&](std::string& text) { port = uncable(text, {6}); }));
    ASSERT_EQ(port.size(), 1u);
    daemon.start({});
    ASSERT_TRUE(operational());
    ASSERT_EQ(sim->control(cable_add(port[6], 6)).substr(0, 2), "OK");
    EXPECT_TRUE(wait_init("got new EPid " + std::to_string(fabricgen::scratchEpid(2, 6)) +
                          " for f2-1 chip 6"))
        << slurp(INIT_LOG);
    EXPECT_TRUE(wait_init("Enqueue VN_SMALINKUP")) << slurp(INIT_LOG);
    EXPECT_EQ(count_init("cannot bring SMA f2-1 6 in"), 0u);
}

// The reply of the MP-flag read, or of the microcode-level read, of each
// CEC is lost once: the read goes again with its open and close; CEC 1
// writes its tables and closes its window, CEC 2, whose tables are
// current, writes nothing and its level is known (a lost MP-flag read had
// CEC 2's adapter init table and valid words written again; a lost level
// read left its level empty, so an update to LVL1 flashed the CEC again).
class FabricdCecLostReadTest : public FabricdCecTest,
                               public ::testing::WithParamInterface<unsigned> {};

TEST_P(FabricdCecLostReadTest, IsReadAgainWithItsOpenAndClose) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(2, {"window", "past"}, {}, currentTables));
    for (int c : {1, 2}) {
        hwsim::Fault lost{hwsim::FaultKind::NoReply, 0, CSP_READTBL, GetParam()};
        lost.vport = csp(c);
        sim->inject(lost);
    }
    daemon.start({});
    ASSERT_TRUE(operational());
    EXPECT_TRUE(eventually([&] { return le32(table(1, 3), 36) == 1; })) << slurp(INIT_LOG);
    expect_windows_closed({1, 2});
    char id[9];
    std::snprintf(id, sizeof id, "%08x", GetParam());
    for (int c : {1, 2}) EXPECT_EQ(requests(c, CSP_OPENREADTABLE, id), 2u) << c;
    EXPECT_EQ(requests(2, CSP_OPENWRITETABLE), 0u) << slurp(INIT_LOG);
    EXPECT_TRUE(eventually([] { return listed_level(2) == "LVL1"; })) << listed_level(2);
    EXPECT_EQ(count_init("use_count -"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tables, FabricdCecLostReadTest, ::testing::Values(3u, 8u),
                         [](const auto& i) {
                             return std::string(i.param == 3 ? "MpFlags" : "MicrocodeLevel");
                         });

TEST_F(FabricdCecTest, ResetWarningAndTraceLog) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(1, {"window"}));
    // Status 29 on the MP-flag table's open; status 6 on the adapter init
    // table's: the trace log is fetched, and a cut one is reported, not read.
    sim->inject({hwsim::FaultKind::CspStatus, 29, CSP_OPENREADTABLE});
    sim->inject({hwsim::FaultKind::CspStatus, 6, CSP_OPENWRITETABLE});
    sim->inject({hwsim::FaultKind::ShortTrace, 0, -1});
    daemon.start({});
    ASSERT_TRUE(wait_init("Conflicting flash accesses on CSP!!")) << slurp(INIT_LOG);
    EXPECT_TRUE(eventually([&] {
        return slurp(XLOG).find("error_id=0xF0F6") != std::string::npos;
    })) << slurp(XLOG);
    EXPECT_TRUE(wait_init("dumpHcaTrace: Insane value")) << slurp(INIT_LOG);
    expect_windows_closed({1});
}

TEST_F(FabricdCecTest, NetworksFailingThenFoundLogOneEvent) {
    // CEC 1's adapter cables do not time: no adapter names a network. CEC 2
    // comes later and brings the networks.
    ASSERT_NO_FATAL_FAILURE(start_fabric(2, {"window", "notready"}, {}, [](std::string& text) {
        for (int k = 0; k < 8; ++k) {
            std::string line = "adapter csp=0x2001 chip=" + std::to_string(k);
            size_t at = text.find(line);
            ASSERT_NE(at, std::string::npos);
            text.insert(at + line.size(), " link0status=0xFF000000");
        }
    }));
    daemon.start({});
    ASSERT_TRUE(wait_init("NETWORK_CONFIG_FAILED at line")) << slurp(INIT_LOG);
    // More messages: the step is tried again, the event stays one.
    ASSERT_TRUE(sim->alert(csp(1), 1, 0, 0x50));
    ASSERT_TRUE(wait_init("rc from idNetworks:", 2));
    EXPECT_EQ(count_init("begin Log the system event NETWORK_CONFIG_FAILED"), 1u);
    EXPECT_EQ(count_init("No SMAs!"), 0u);
    EXPECT_EQ(count_init(TO_OPERATIONAL), 0u);
    ASSERT_TRUE(sim->alert(csp(2), 1, 0, 0x51));
    ASSERT_TRUE(sim->alert(csp(2), 5, 0, 0x52));
    ASSERT_TRUE(operational()) << slurp(XLOG);
    EXPECT_EQ(events(4033), 1u);
    EXPECT_EQ(events(4036), 1u);
}

}  // namespace
