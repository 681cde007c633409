// Switch-chip attentions end to end: the real fabricd as a child against
// the hardware-server simulator in this process, with a fabric of two NSBs
// brought up by the initialisation task; errors injected into the chips'
// error logic reach the recovery task, which reads, resets, masks, marks,
// logs and acknowledges them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// The scenario and log paths are fixed, so two of these tests running at once on one machine would
// read each other's files.
constexpr const char* SCENARIO = "/tmp/fabricd_recov.scn";
constexpr const char* RECOV_LOG = "/var/vyt/log/VNM_Recov.log";
constexpr const char* SW_LIST = "/var/vyt/log/VNM_RecovSwList.log";
constexpr unsigned FRAME = fabricgen::kSwitchFrame;
constexpr uint32_t BPA = fabricgen::kBpaVport + FRAME;
constexpr const char* DB_READY = "main: Device DB ready.";
constexpr const char* ACKED = "SNM ACKed Switch Chip Attention Packet";

// Counts over the recovery log as it has grown since fresh_logs(). Clearing the simulator's
// request log doesn't lower it, so expected numbers add up through a test.
size_t count_recov(const std::string& part) { return count_in(RECOV_LOG, part); }
// Met at times or more occurrences, so a surplus passes here. Tests that need an exact number
// follow up with count_recov().
bool wait_recov(const std::string& part, size_t times = 1) {
    return eventually([&] { return count_recov(part) >= times; });
}
size_t xlog_lines(const std::string& part) { return count_in(XLOG, part); }

// Takes two hex digits per byte. An odd digit at the end is dropped, an empty string gives no
// bytes, and std::stoi throws on a pair that doesn't start with a hex digit.
std::vector<uint8_t> bytes_of(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A JTAG request as the board saw it: its chip mask and registers.
struct Jtag {
    int type;
    uint8_t mask;
    std::vector<std::pair<uint32_t, uint32_t>> regs;  // address, value (writes)
};
// Byte 8 holds the chip mask and byte 10 the register count n. From byte 15 come n two-byte
// addresses, then n four-byte values, high byte first. With n = 2 the addresses take bytes 15 to
// 18 and the values start at 19 and 23.
Jtag decode(const hwsim::RequestRecord& r) {
    Jtag j{r.msgtype, 0, {}};
    auto b = bytes_of(r.payload);
    // A payload too short for the fixed part comes back with mask 0 and no registers, so an exact
    // comparison of registers fails on it instead of reading past the end.
    if (b.size() < 15) return j;
    j.mask = b[8];
    size_t n = b[10];
    for (size_t k = 0; k < n && 15 + 2 * k + 1 < b.size(); ++k) {
        uint32_t a = uint32_t(b[15 + 2 * k]) << 8 | b[16 + 2 * k];
        // Stays 0 for a read, which carries no values. An entry such as {0x002, 0} therefore
        // doesn't tell by itself whether a zero was written; the type does.
        uint32_t v = 0;
        size_t at = 15 + 2 * n + 4 * k;
        if (r.msgtype == DCA_SWJTAGWRITE && at + 3 < b.size())
            v = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
                b[at + 3];
        j.regs.push_back({a, v});
    }
    return j;
}

// The attention payload of one error, as a chip sends it.
std::vector<uint8_t> attention(unsigned chip, std::map<int, uint8_t> bytes) {
    std::vector<uint8_t> d(46, 0);
    d[0] = 1;
    d[1] = uint8_t(chip);
    for (auto [i, v] : bytes) d[size_t(i)] = v;
    return d;
}

// A test calls start(), then normally ready(), and often clears the request log so that later
// checks see just what its own errors caused. ready() has to come before that clearing, because it
// looks for the bring-up's multi-writes in the same log.
class FabricdRecovTest : public ::testing::Test {
  protected:
    void SetUp() override { fresh_logs(); }
    // The child ends before the simulator it talks to. sim is still null when start() failed
    // early, hence the check.
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
    }

    // Uses ASSERT macros, which leave just this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test too. The scale shortens the daemon's times: at 0.01
    // the 300 s flood window lasts 3 s, at 0.05 it lasts 15 s.
    void start(const std::vector<std::string>& options = {}, const std::string& scale = "0.01",
               bool backup = false) {
        auto f = fabricgen::generate(fabricgen::Shape::uniform(1, 1, 0, 2));
        ASSERT_EQ(f.writeScenario(SCENARIO), "");
        std::string err;
        sim = simulator_on(slurp(SCENARIO), &err);
        ASSERT_TRUE(sim) << err;
        // The other console must be registered before the daemon starts, so that the daemon finds
        // it there and comes up as the slave. Waiting for the registration to show up in the
        // simulator fixes that order.
        if (backup) {
            ASSERT_TRUE(other.register_as(0x0A010203));
            ASSERT_TRUE(eventually([&] { return sim->registrations().size() == 1; }));
        }
        daemon.start(options, scale);
    }
    // The database is ready and both boards' bring-up has ended: each had
    // its link-sync multi-write and the boards have been quiet for a second.
    ::testing::AssertionResult ready(bool backup = false) {
        auto brought_up = [&] {
            if (backup) return true;  // a backup writes nothing
            for (int cage : {1, 2}) {
                bool multi = false;
                for (const auto& r : to_board(cage)) multi |= r.msgtype == DCA_SWJTAGMULTI;
                if (!multi) return false;
            }
            return true;
        };
        // Compares the size of the request log one second apart. Requests still arriving make it
        // false, and eventually() tries again, so the bring-up's traffic can't leak into a test's
        // own counts.
        auto quiet = [&] {
            size_t before = sim->request_log().size();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return sim->request_log().size() == before;
        };
        if (wait_recov(DB_READY) && wait_init(TO_PROCESS_SMAS) && eventually(brought_up) &&
            eventually(quiet))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << slurp(RECOV_LOG) << daemon.out_text();
    }
    std::vector<hwsim::RequestRecord> to_board(int cage) {
        std::vector<hwsim::RequestRecord> out;
        for (const auto& r : sim->request_log())
            if (r.frame == int(FRAME) && r.cage == cage) out.push_back(r);
        return out;
    }
    // Keeps reads, writes and acknowledgements in the order they were sent and drops the rest,
    // multi-writes included. An acknowledgement goes through decode() as well, but the tests look
    // at nothing but its type.
    std::vector<Jtag> jtag_to(int cage) {
        std::vector<Jtag> out;
        for (const auto& r : to_board(cage))
            if (r.msgtype == DCA_SWJTAGREAD || r.msgtype == DCA_SWJTAGWRITE ||
                r.msgtype == DCA_ASYNCACK)
                out.push_back(decode(r));
        return out;
    }
    // Reads the simulated chip directly, without a request in the log. An unknown board or
    // register records a failure and yields 0, so a 0 from here counts just when the test has no
    // such failure.
    uint32_t reg(int cage, unsigned chip, uint16_t addr) {
        uint32_t v = 0;
        EXPECT_TRUE(sim->board_register(FRAME, uint8_t(cage), chip, addr, v));
        return v;
    }
    // Injects and waits until the recovery task acknowledged (master) or
    // handled it.
    ::testing::AssertionResult inject(unsigned chip, unsigned row, unsigned port,
                                      size_t acks_after) {
        if (!sim->chip_error(FRAME, 1, chip, row, port))
            return ::testing::AssertionFailure() << "no board";
        if (wait_recov(ACKED, acks_after)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << slurp(RECOV_LOG);
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon;
    OtherConsole other;
};

TEST_F(FabricdRecovTest, OneErrorIsReadResetLoggedAndAcknowledged) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(ready());
    sim->clear_log();
    ASSERT_TRUE(sim->chip_error(FRAME, 1, 2, 1, 0, 1, 0x21));
    ASSERT_TRUE(wait_recov(ACKED)) << slurp(RECOV_LOG);
    // The daemon's log line and the simulator's record of the request are seen separately, so the
    // acknowledgement must also arrive as the last request before the exact count of six is
    // checked.
    ASSERT_TRUE(
        eventually([&] { return !jtag_to(1).empty() && jtag_to(1).back().type == DCA_ASYNCACK; }));
    auto j = jtag_to(1);
    ASSERT_EQ(j.size(), 6u) << ::testing::PrintToString(j.size());
    EXPECT_EQ(j[0].type, DCA_SWJTAGREAD);
    EXPECT_EQ(j[0].regs.size(), 15u);
    EXPECT_EQ(j[1].regs.size(), 16u);
    EXPECT_EQ(j[2].regs.size(), 16u);
    EXPECT_EQ(j[3].regs, (std::vector<std::pair<uint32_t, uint32_t>>{{0x002, 0}}));
    EXPECT_EQ(j[4].type, DCA_SWJTAGWRITE);
    // One bit per chip: chip 2 is 1 << 2 = 0x04.
    EXPECT_EQ(j[4].mask, 0x04);
    EXPECT_EQ(j[4].regs,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0x040, 0x4000FF00}, {0x042, 0}}));
    EXPECT_EQ(j[5].type, DCA_ASYNCACK);
    EXPECT_NE(count_recov("SNM ACKed Switch Chip Attention Packet with 0x21"), 0u);
    EXPECT_EQ(reg(1, 2, 0x003), 0u);  // the FEC is clear again
    ASSERT_TRUE(eventually([&] { return xlog_lines("name=\"Switch Err\"") == 1; })) << slurp(XLOG);
    // The event id is put together from the record's fields: class BB, type 20 and user 0408 give
    // BB200408.
    EXPECT_EQ(
        xlog_lines("record options=0x0300 class=0xBB type=0x20 user=0x0408 name=\"Switch Err\" "
                   "blocks=[3:\"\\x0AEventId=BB200408\\x0ARefcode=BB200408\\x0ARefcodeExt="),
        1u)
        << slurp(XLOG);
    // The FEC has one bit per row, counted from the top: row 1 is 0x80000000 >> 1 = 0x40000000.
    EXPECT_EQ(xlog_lines("18:\"Error Name: LCRC Threshold Error\\x0AFEC: 40000000\\x0ASEC 0x004: "),
              1u);
    // The lists are written out when the task goes back to waiting.
    std::string sw;
    EXPECT_TRUE(eventually([&] {
        sw = slurp(SW_LIST);
        return sw.find("errorTableLookup: Location ID: nwk") != std::string::npos;
    })) << sw;
    for (const char* part :
         {"errorTableLookup: FEC = 0x40000000",
          "errorTableLookup: 7, LCRC Threshold Error at SEC address 0x004",
          "errorTableLookup: SEC value = 0x00800000", "errorTableLookup: Location ID: nwk"})
        EXPECT_NE(sw.find(part), std::string::npos) << part << "\n" << sw;
}

// Row 1, port 0 has its enable bit at 0x00800000 in register 0x023. Nine errors must leave it
// alone and the tenth must clear it, with the register's other bits kept.
TEST_F(FabricdRecovTest, TenthOccurrenceIsHotMaskedAndReported) {
    ASSERT_NO_FATAL_FAILURE(start({}, "0.05"));
    ASSERT_TRUE(ready());
    const uint32_t enable = reg(1, 3, 0x023);
    ASSERT_NE(enable & 0x00800000u, 0u);
    for (size_t i = 1; i <= 9; ++i) ASSERT_TRUE(inject(3, 1, 0, i));
    // Leaves just the tenth error's requests to search for the masking write.
    sim->clear_log();
    ASSERT_TRUE(inject(3, 1, 0, 10));
    bool masked = false;
    for (const auto& j : jtag_to(1))
        if (j.type == DCA_SWJTAGWRITE && j.regs.size() == 1 && j.regs[0].first == 0x023)
            masked = j.regs[0].second == (enable & ~0x00800000u);
    EXPECT_TRUE(masked);
    EXPECT_EQ(reg(1, 3, 0x023), enable & ~0x00800000u);
    EXPECT_EQ(xlog_lines("event=4101 name=\"Err Disable\""), 1u) << slurp(XLOG);
    EXPECT_EQ(count_recov("updateDeviceDB: Loc ID status: ERROR_DISABLED"), 1u);
    // The chip no longer reports that row and port.
    ASSERT_TRUE(sim->chip_error(FRAME, 1, 3, 1, 0));
    EXPECT_NE(sim->control("board 1001 1").find("chip 3 masked=1"), std::string::npos);
}

// The same ten errors as in the masking test. The threshold is still reached, which the single
// event shows, but register 0x023 is neither written nor changed and no location status is set.
TEST_F(FabricdRecovTest, WithOptionXNothingIsMaskedButTheEventIsLogged) {
    ASSERT_NO_FATAL_FAILURE(start({"-x"}, "0.05"));
    ASSERT_TRUE(ready());
    const uint32_t enable = reg(1, 3, 0x023);
    sim->clear_log();
    for (size_t i = 1; i <= 10; ++i) ASSERT_TRUE(inject(3, 1, 0, i));
    for (const auto& j : jtag_to(1))
        for (const auto& r : j.regs) EXPECT_FALSE(j.type == DCA_SWJTAGWRITE && r.first == 0x023);
    EXPECT_EQ(reg(1, 3, 0x023), enable);
    EXPECT_EQ(xlog_lines("event=4101 name=\"Err Disable\""), 1u) << slurp(XLOG);
    EXPECT_EQ(count_recov("Loc ID status:"), 0u);
}

TEST_F(FabricdRecovTest, LinkDownReachesTheRouteTask) {
    ASSERT_NO_FATAL_FAILURE(start({}, "0.05"));
    ASSERT_TRUE(ready());
    // A port whose link-synchronisation error the bring-up enabled.
    unsigned chip = 8, port = 8;
    for (unsigned c = 0; c < 8 && chip == 8; ++c) {
        uint32_t v = reg(1, c, 0x024);
        for (unsigned p = 0; p < 8; ++p)
            if (v & (0x8000u >> p)) {
                chip = c;
                port = p;
                break;
            }
    }
    ASSERT_LT(chip, 8u);
    // The third error on one port reaches the threshold. The status is logged by the time of its
    // acknowledgement, while the route task runs on its own and has to be waited for.
    for (size_t i = 1; i <= 3; ++i) ASSERT_TRUE(inject(chip, 6, port, i));
    EXPECT_EQ(count_recov("updateDeviceDB: Loc ID status: ERROR_THRESHOLD_REACHED"), 1u);
    EXPECT_TRUE(eventually([&] {
        return count_in(ROUTE_LOG, "Routing received cmd: VN_SWITCHLINKDOWN") == 1;
    })) << slurp(ROUTE_LOG);
}

TEST_F(FabricdRecovTest, IgnoreRowsChipRowsAndRepeats) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(ready());
    // Row 0 is masked by the bring-up: sent raw.  It is masked (already),
    // marked, reset, acknowledged and not stored.
    sim->clear_log();
    // Byte 2 carries the row bits from the top and byte 6 + row that row's port bits: row 0, port
    // 0 is 0x80 in byte 2 and 0x80 in byte 6.
    ASSERT_TRUE(sim->dca_async(BPA, 'A', 1, attention(2, {{2, 0x80}, {6, 0x80}}), 0x7A, 0x40));
    ASSERT_TRUE(wait_recov(ACKED)) << slurp(RECOV_LOG);
    EXPECT_EQ(count_recov("Received an error with policy = IGNORE."), 1u);
    EXPECT_EQ(count_recov("Entered WorkArea::addError()"), 0u);
    ASSERT_TRUE(eventually([&] { return jtag_to(1).size() == 4; }));
    auto j = jtag_to(1);
    EXPECT_EQ(j[0].regs, (std::vector<std::pair<uint32_t, uint32_t>>{{0x023, 0}}));
    EXPECT_EQ(j[1].regs, (std::vector<std::pair<uint32_t, uint32_t>>{{0x002, 0}}));
    EXPECT_EQ(j[2].regs,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0x040, 0x80000000}, {0x042, 0}}));
    EXPECT_EQ(j[3].type, DCA_ASYNCACK);
    // Row 45: event 0xBB100A15, reset of 0x042 alone.
    sim->clear_log();
    ASSERT_TRUE(sim->chip_error(FRAME, 1, 2, 45, 0));
    ASSERT_TRUE(wait_recov(ACKED, 2));
    ASSERT_TRUE(eventually([&] { return xlog_lines("EventId=BB100A15") == 1; })) << slurp(XLOG);
    // Overwritten by every write found, so the last one must be the reset of 0x042 alone.
    bool chipReset = false;
    for (const auto& x : jtag_to(1))
        if (x.type == DCA_SWJTAGWRITE)
            chipReset = x.regs == std::vector<std::pair<uint32_t, uint32_t>>{{0x042, 0x00000400}};
    EXPECT_TRUE(chipReset);
    // Sequence 0 first is analysed; a repeat is acknowledged, not analysed.
    const size_t lookups = count_recov("Entered SwitchError::errorTableLookup()");
    ASSERT_TRUE(sim->chip_error(FRAME, 2, 1, 3, 1, 1, 0));
    ASSERT_TRUE(sim->chip_error(FRAME, 2, 1, 3, 1, 1, 0));
    // Four in total: row 0, row 45 and both attentions with sequence 0, since the repeat is
    // acknowledged as well.
    ASSERT_TRUE(wait_recov(ACKED, 4));
    EXPECT_EQ(count_recov("with sequence num 0 already handled. Will not process."), 1u);
    EXPECT_EQ(count_recov("Entered WorkArea::addError()"), 2u);  // row 45 and the first of cage 2
    EXPECT_EQ(count_recov("Entered SwitchError::errorTableLookup()"), lookups + 2);
}

TEST_F(FabricdRecovTest, BadAttentionsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(ready());
    sim->clear_log();
    // The cases cover a chip number beyond 0 to 7, a row bit without any port bit, a TOD byte that
    // matches no error, and a cage outside the two-board fabric. The last one gets no
    // acknowledgement.
    struct Case {
        const char* trace;
        uint8_t cage;
        std::vector<uint8_t> data;
        bool acked;
    } cases[] = {
        {"Chip number 12 in SwChipAttn_MSG is not usable.", 1, attention(12, {{7, 0x80}}), true},
        {"Received an async with no SEC bits set.", 1, attention(2, {{2, 0x40}}), true},
        {"TOD group byte 0x03 in SwChipAttn_MSG names no error.", 1, attention(2, {{32, 0x03}}),
         true},
        {"Switch is not found in Device Database.", 9, attention(2, {{7, 0x80}}), false},
    };
    size_t acks = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(sim->dca_async(BPA, 'A', c.cage, c.data));
        ASSERT_TRUE(wait_recov(c.trace)) << c.trace << slurp(RECOV_LOG);
        // The bool adds 0 or 1, so the expected totals run 1, 2, 3, 3.
        acks += c.acked;
        EXPECT_TRUE(eventually([&] { return count_recov(ACKED) == acks; })) << c.trace;
    }
    EXPECT_EQ(count_recov("Entered WorkArea::addError()"), 0u);
    for (const auto& j : jtag_to(1)) EXPECT_NE(j.type, DCA_SWJTAGREAD);
    for (const auto& j : jtag_to(1)) EXPECT_NE(j.type, DCA_SWJTAGWRITE);
    EXPECT_TRUE(daemon.running());
}

// The flood window (300 s, scaled) must hold all 100 errors, each handled
// and acknowledged before the next; a sanitizer build takes up to a second
// for one.  The board comes back when that window ends, counted from the
// first error.
#ifdef QV_SANITIZER_BUILD
constexpr const char* FLOOD_SCALE = "0.5";
#else
// 300 s at 0.2 is a 60 s window, or 0.6 s for each of the 100 errors. At 0.5 it is 150 s, or 1.5 s
// each.
constexpr const char* FLOOD_SCALE = "0.2";
#endif

// The errors walk through 8 chips, 2 rows and 2 ports, 32 places in all, so 100 errors hit a place
// at most four times. Error 9 goes to chip 1, row 3, port 0 and error 17 to chip 1, row 1, port 1.
// The flood count is reached while the single places stay below their own thresholds.
TEST_F(FabricdRecovTest, FloodDisablesTheBoardAndBringsItBack) {
    ASSERT_NO_FATAL_FAILURE(start({}, FLOOD_SCALE));
    ASSERT_TRUE(ready());
    // Taken before the first error: 8 registers on 8 chips. The bring-up's values differ by chip
    // and register, so the return of the board is checked against these and not against a
    // constant.
    std::map<std::pair<unsigned, uint16_t>, uint32_t> enables;
    for (unsigned c = 0; c < 8; ++c)
        for (uint16_t a = 0x023; a <= 0x02A; ++a) enables[{c, a}] = reg(1, c, a);
    sim->clear_log();
    const auto firstError = std::chrono::steady_clock::now();
    // 100 errors over the board's chips, ports and two rows, one after the
    // other (a chip reports the latched error nearest to its TOD byte);
    // none gets hot.
    for (unsigned i = 0; i < 100; ++i)
        ASSERT_TRUE(inject(i % 8, i / 8 % 2 == 0 ? 1 : 3, i / 16 % 2, i + 1));
    ASSERT_EQ(count_recov("Link Flood Threshold reached."), 1u) << slurp(RECOV_LOG);
    // A disabling write is recognised by its eight registers with a first value of 0; one per chip
    // makes eight.
    auto zeroWrites = [&] {
        size_t n = 0;
        for (const auto& j : jtag_to(1))
            if (j.type == DCA_SWJTAGWRITE && j.regs.size() == 8 && j.regs[0].second == 0) ++n;
        return n;
    };
    // Checked without a wait: the disable must be in the request log by the time the hundredth
    // acknowledgement is logged.
    EXPECT_EQ(zeroWrites(), 8u);
    // What the disable wrote, from the request log: the board may be back
    // by now.
    for (const auto& j : jtag_to(1)) {
        if (j.type != DCA_SWJTAGWRITE || j.regs.size() != 8 || j.regs[0].second != 0) continue;
        // Turns the mask back into a chip number, 0x04 into 2. A mask with no bit or several bits
        // ends at 8 and fails the next check.
        unsigned c = 0;
        while (c < 8 && j.mask != (1u << c)) ++c;
        ASSERT_LT(c, 8u);
        // Register 0x029 keeps its low byte, so 0x12345678 would become 0x78; the other seven go
        // to 0.
        for (const auto& [a, v] : j.regs)
            EXPECT_EQ(v, a == 0x029 ? (enables[{c, 0x029}] & 0xFF) : 0u) << c << " " << a;
    }
    EXPECT_EQ(count_recov("Link Frame 1001, Cage 1 is disabled already"), 0u);
    // With nothing more sent, the board comes back at its time.
    const auto windowEnd =
        firstError + std::chrono::milliseconds(std::lround(300000 * std::stod(FLOOD_SCALE)));
    // Negative if the window has already ended. It is raised to 0 below, so the wait never falls
    // short of the usual patience.
    const auto untilThen = std::chrono::duration_cast<std::chrono::milliseconds>(
        windowEnd - std::chrono::steady_clock::now());
    ASSERT_TRUE(eventually([&] { return count_recov("main: 1 links were reenabled.") >= 1; },
                           qvtest::kPatience + std::max(untilThen, std::chrono::milliseconds(0))))
        << slurp(RECOV_LOG);
    for (unsigned c = 0; c < 8; ++c)
        for (uint16_t a = 0x023; a <= 0x02A; ++a)
            EXPECT_EQ(reg(1, c, a), (enables[{c, a}])) << c << " " << a;
    // Errors must be handled again once the board is back, so one more has to add one more
    // acknowledgement.
    const size_t acks = count_recov(ACKED);
    ASSERT_TRUE(inject(0, 1, 0, acks + 1));
}

// A backup acknowledges nothing, so inject() would wait in vain. The attentions are sent raw, and
// the "main: rc = " lines show how many have been handled.
TEST_F(FabricdRecovTest, BackupCountsMarksAndLogsWithoutTheHardware) {
    ASSERT_NO_FATAL_FAILURE(start({}, "0.1", true));
    ASSERT_TRUE(ready(true));
    ASSERT_NE(count_recov("main: Slave fabricd."), 0u);
    sim->clear_log();
    const auto t0 = std::chrono::steady_clock::now();
    // Row 4 on chip 1 port 0, 20 times: hot at the third (threshold 3).
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(
            sim->dca_async(BPA, 'A', 1, attention(1, {{2, 0x08}, {10, 0x80}}), 0x7A, 100 + i));
    ASSERT_TRUE(wait_recov("main: rc = ", 20)) << slurp(RECOV_LOG);
    // Faster than one reply wait (60 s scaled: 6 s).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    for (const auto& r : sim->request_log())
        EXPECT_TRUE(r.msgtype != DCA_SWJTAGWRITE && r.msgtype != DCA_ASYNCACK &&
                    r.msgtype != DCA_SWJTAGREAD)
            << int(r.msgtype);
    // Row 4 in the FEC is 0x80000000 >> 4 = 0x08000000, and port 0 is the top bit of the value
    // after it.
    EXPECT_GE(xlog_lines("17:\"003:08000000 80000000 \""), 1u) << slurp(XLOG);
    EXPECT_NE(count_recov("updateDeviceDB: Loc ID status: ERROR_DISABLED"), 0u);
    EXPECT_NE(xlog_lines("event=4101"), 0u);
}

TEST_F(FabricdRecovTest, AttentionBeforeTheDatabaseIsHandledAfterIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Slow replies keep the bring-up going while the attention comes; it
    // is sent once the daemon knows the board's BPA.
    sim->set_reply_delay_ms(150);
    // The reply delay must be set before this point, or the bring-up could finish before the
    // attention is sent.
    ASSERT_TRUE(wait_init("DCA_SWITCHPOWERSTATUS local reply received"));
    ASSERT_TRUE(sim->dca_async(BPA, 'A', 1, attention(2, {{2, 0x40}, {7, 0x80}}), 0x7A, 3));
    ASSERT_TRUE(wait_recov("main: Waiting for Device DB to come online"));
    // Shows that the attention really came in before the database was ready; without this the
    // order checked at the end would prove little.
    EXPECT_EQ(count_recov(DB_READY), 0u);
    sim->set_reply_delay_ms(0);
    ASSERT_TRUE(ready());
    ASSERT_TRUE(wait_recov(ACKED)) << slurp(RECOV_LOG);
    // Both positions come from one copy of the log, so they can be compared.
    std::string log = slurp(RECOV_LOG);
    EXPECT_LT(log.find("Device DB ready."),
              log.find("message type AD_SWITCHCHIPATTENTION received"));
}

// At scale 0.2 a 60 s reply wait lasts 12 s, which leaves time to interrupt it.
TEST_F(FabricdRecovTest, InterruptDuringAReplyWaitEndsTheTask) {
    ASSERT_NO_FATAL_FAILURE(start({}, "0.2"));
    ASSERT_TRUE(ready());
    // This is the simulator's own inject(), which sets up a fault, not the fixture's. The read
    // goes unanswered, so the error below is raised directly: no acknowledgement will come to wait
    // for.
    sim->inject({hwsim::FaultKind::NoReply, 0, DCA_SWJTAGREAD});
    ASSERT_TRUE(sim->chip_error(FRAME, 1, 2, 1, 0));
    // The trace marks the start of the register read, so the signal goes out once the task has got
    // that far and not while it is still idle.
    ASSERT_TRUE(wait_recov("Entered SwitchError::readRegister()")) << slurp(RECOV_LOG);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.out_text();
    EXPECT_EQ(count_recov("Thread exiting with exit code = 0"), 1u) << slurp(RECOV_LOG);
}

}  // namespace
