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
    void start(const std::vector<std::string>& before = {},
               const std::vector<std::string>& options = {}, const std::string& scale = "0.01") {
        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = 2;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = states;
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        std::string err;
        sim = simulator_on(slurp(SCENARIO), &err);
        ASSERT_TRUE(sim) << err;
        if (backup) {
            ASSERT_TRUE(other.register_as(0x0A010203));
            ASSERT_TRUE(eventually([&] { return sim->registrations().size() == 1; }));
        }
        for (const auto& line : before)
            ASSERT_NE(ctl(line).find("OK\n"), std::string::npos) << line;
        daemon.start(options, scale);
    }
    // The CECs' error files were checked (both, or `intakes` of them) and
    // the bring-up is over: every adapter it left to a late bring-in (its
    // CEC's window was open) on a CEC that comes to IPL_READY has had its
    // configuration written and its link-up passed on, and the simulator
    // has had a quiet second.  The late bring-ins take one window at a
    // time, waiting a second between looks, so a quiet second alone can
    // fall between two of them.
    ::testing::AssertionResult ready(size_t intakes = 2) {
        auto late_done = [&] {
            size_t late = 0;
            for (size_t i = 0; i < states.size(); ++i)
                if (states[i] == "past")
                    late += count_init("schedule SMA event to Make It So for f" +
                                       std::to_string(i + 1) + "-1 ");
            return count_init("SMAEvent::CspBeginDownloadResp: Enqueue VN_SMALINKUP") >= late;
        };
        if (wait_init(TO_OPERATIONAL) && wait_recov("No non-fatal errors found in CSP", intakes) &&
            eventually(late_done) && eventually([&] {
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

    std::string sp(int cec) { return " " + std::to_string(csp(cec)) + " "; }

    // The CECs' service processor states, and whether another manager
    // registers first (this one then is the backup).
    std::vector<std::string> states{"past", "past"};
    bool backup = false;
    std::unique_ptr<hwsim::Simulator> sim;
    OtherConsole other;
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

TEST_F(FabricdAdapterTest, ServerWithLockedTablesIsOnlyAcknowledged) {
    states = {"past", "locked"};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(ready(1));
    sim->clear_log();
    const size_t acked = count_recov(ACKED);
    // An alert with a saved file from the server whose tables are locked.
    ASSERT_EQ(cmd(2, "smaerr 0 16 0 RECOVERABLE alert=2 cspinfo=0x0F file=1"),
              "file 0xe0000001\nOK\n");
    ASSERT_TRUE(wait_recov(ACKED, acked + 1)) << slurp(RECOV_LOG);
    EXPECT_EQ(
        count_recov("Adapter is not IPL_READY state but instead is 5. Will not process error."), 1u)
        << slurp(RECOV_LOG);
    EXPECT_TRUE(eventually([&] { return to(2, CSP_CLEARNOTE).size() == 1; }));
    EXPECT_TRUE(to(2, CSP_OPENREADTABLE).empty());
    EXPECT_TRUE(to(2, CSP_ACCESSSCOMREG).empty());
    EXPECT_EQ(count_in(XLOG, "name=\"Adaptr Err\""), 0u);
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

TEST_F(FabricdAdapterTest, LinkSyncFailTellsTheRouteTaskOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(ready());
    const size_t acked = count_recov(ACKED);
    const std::string routed = "Routing received cmd: VN_SMALINKDOWN";
    ASSERT_EQ(ctl("smaerr" + sp(1) + "0 208 7 RECOVERABLE"), "OK\n");
    ASSERT_TRUE(wait_recov(ACKED, acked + 1));
    EXPECT_TRUE(eventually([&] { return count_in(ROUTE_LOG, routed) == 1; })) << slurp(RECOV_LOG);
    ASSERT_EQ(ctl("smaerr" + sp(1) + "0 208 7 RECOVERABLE"), "OK\n");
    ASSERT_TRUE(wait_recov(ACKED, acked + 2));
    EXPECT_EQ(count_recov("Port was already disabled; nothing sent."), 1u);
    EXPECT_EQ(count_in(ROUTE_LOG, routed), 1u);
}

TEST_F(FabricdAdapterTest, RouteParityErrorNamesTheEntry) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(ready());
    ASSERT_EQ(ctl("smareg" + sp(1) + "2 0x28830 0xFFC0000000000000"), "OK\n");
    const size_t acked = count_recov(ACKED);
    ASSERT_EQ(ctl("smaerr" + sp(1) + "2 96 38 RECOVERABLE"), "OK\n");
    ASSERT_TRUE(eventually([&] {
        return count_in(ROUTE_LOG, "Routing received cmd: VN_SMAROUTEPARITYERR") == 1;
    })) << slurp(RECOV_LOG);
    EXPECT_TRUE(wait_recov("processRoutingError: index: 0x000003ff"));
    EXPECT_EQ(count_recov("processRoutingError: table: 2"), 1u);
    EXPECT_EQ(count_recov("processRoutingError: Error enable: true"), 1u);
    // An alert that comes during the wait for the route task's answer is
    // handled after it.
    ASSERT_EQ(ctl("smaerr" + sp(2) + "0 16 0 RECOVERABLE"), "OK\n");
    EXPECT_TRUE(wait_recov(ACKED, acked + 2)) << slurp(RECOV_LOG);
}

TEST_F(FabricdAdapterTest, TimeOfDayRolesReachTheInitialisationTask) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(ready());
    // Chip 0 master, chip 1 slave, chip 2 backup.
    ASSERT_EQ(ctl("smareg" + sp(1) + "0 0x21000 0x8000000000000000"), "OK\n");
    ASSERT_EQ(ctl("smareg" + sp(1) + "2 0x21010 0x8000000000000000"), "OK\n");
    const size_t acked = count_recov(ACKED);
    for (int chip : {0, 1, 2})
        ASSERT_EQ(ctl("smaerr" + sp(1) + std::to_string(chip) + " 96 16 RECOVERABLE"), "OK\n");
    ASSERT_TRUE(wait_recov(ACKED, acked + 3)) << slurp(RECOV_LOG);
    EXPECT_EQ(count_recov("Chip 0 is TOD Master."), 1u);
    EXPECT_EQ(count_recov("Chip 1 is a TOD Slave."), 1u);
    EXPECT_EQ(count_recov("Chip 2 is a TOD backup."), 1u);
    EXPECT_TRUE(wait_init("reason MASTER_TAKEOVER, MSS list changes disabled"));
    EXPECT_TRUE(wait_init("reason MSS_RESIGNATION, MSS list changes disabled"));
    EXPECT_EQ(count_recov("A TOD backup changes nothing in the MSS list"), 1u);
    // One two-entry list read per error.
    EXPECT_EQ(with(1, CSP_ACCESSSCOMREG, "00021000"), 3u);
}

TEST_F(FabricdAdapterTest, MpFatalErrorResetsTheAdapter) {
    const std::string s = " " + std::to_string(csp(1)) + " ";
    ASSERT_NO_FATAL_FAILURE(start(
        {"lpar" + s + "0 2 enabled=1 safe=0 avail=2", "lpar" + s + "0 5 enabled=1 safe=0 avail=2",
         "lpar" + s + "1 3 enabled=1 safe=never"},
        {"-m"}));
    ASSERT_TRUE(ready());
    ASSERT_EQ(ctl("smaerr" + sp(1) + "0 32 12 MP_FATAL tod=0x0102030405060708"), "OK\n");
    ASSERT_TRUE(wait_recov("Full MP Fatal Reset of adapters Complete.")) << slurp(RECOV_LOG);
    EXPECT_EQ(count_recov("resetAdapter: registers: 2"), 1u);
    EXPECT_EQ(ctl("smalog" + sp(1)),
              "ResetSma chip=0 mode=1\nMpFatalDump chip=0 data=0102030405060708\n"
              "ResetSma chip=0 mode=0\nResetSma chip=0 mode=0\nOK\n");
    // The clear: two entries, read-modify-write, mask 0xFF0FFFFFFFFFFFFF.
    size_t clears = 0;
    for (const auto& r : to(1, CSP_ACCESSSCOMREG)) {
        const std::string p = lower(r.payload);
        // The first entry's command byte: 2, read-modify-write.
        if (p.find("ff0fffffffffffff") == std::string::npos || p.substr(26, 2) != "02") continue;
        ++clears;
        EXPECT_EQ(p.substr(16, 4), "0002") << p;  // two entries
    }
    EXPECT_EQ(clears, 1u);

    // A partition that never becomes safe: ten reads, no reset request.
    ASSERT_EQ(ctl("smaerr" + sp(1) + "1 32 12 MP_FATAL"), "OK\n");
    ASSERT_TRUE(wait_recov("Timed out waiting for Safe to Recover bit to come on."))
        << slurp(RECOV_LOG);
    EXPECT_EQ(ctl("smalog" + sp(1)).find("chip=1"), std::string::npos);
}

TEST_F(FabricdAdapterTest, FloodingCecIsMaskedAndComesBack) {
    ASSERT_NO_FATAL_FAILURE(start({}, {}, "0.05"));
    ASSERT_TRUE(ready());
    sim->clear_log();
    // 100 alerts over the adapters and recoverable rows: none turns hot.
    const int bits[] = {0, 1, 3, 4, 5, 7, 8, 9, 43, 44, 45, 46, 49, 50};
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(ctl("smaerr" + sp(1) + std::to_string(i % 8) + " 80 " +
                      std::to_string(bits[i / 8]) + " RECOVERABLE"),
                  "OK\n");
    // Per adapter the 30 report registers read, then all ones written to
    // the 30 mask registers, each in two lists of 15.
    auto lists = [&](const std::string& head, const std::string& value) {
        size_t n = 0;
        for (const auto& r : to(1, CSP_ACCESSSCOMREG)) {
            const std::string p = lower(r.payload);
            n += p.substr(16, 4) == "000f" && p.substr(26, 2) == head &&
                 p.find(value) != std::string::npos;
        }
        return n;
    };
    const std::string ones = "ffffffffffffffff";
    ASSERT_TRUE(eventually([&] { return lists("01", ones) == 16; })) << slurp(RECOV_LOG);
    EXPECT_EQ(lists("00", ""), 16u);
    // Masked: no alert of that CEC comes.
    EXPECT_EQ(ctl("smaerr" + sp(1) + "3 80 2 RECOVERABLE"), "masked\nOK\n");
    // At the re-enable time the masks are written 0 and alerts come again.
    ASSERT_TRUE(wait_recov("reenableLink: Adapter 7 unmasked (0).")) << slurp(RECOV_LOG);
    EXPECT_EQ(lists("01", ones), 16u);
    EXPECT_EQ(lists("01", ""), 32u);  // 16 more, writing 0
    const size_t acked = count_recov(ACKED);
    EXPECT_EQ(ctl("smaerr" + sp(1) + "3 80 2 RECOVERABLE"), "OK\n");
    EXPECT_TRUE(wait_recov(ACKED, acked + 1));
}

TEST_F(FabricdAdapterTest, OscillatorCheckChoosesTheEventId) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(ready());
    ASSERT_EQ(ctl("smareg" + sp(1) + "0 0x21030 0x0000008000000000"), "OK\n");
    ASSERT_EQ(ctl("smaerr" + sp(1) + "0 96 17 RECOVERABLE"), "OK\n");
    ASSERT_TRUE(eventually([&] { return count_in(XLOG, "type=0x30 user=0x6011") == 1; }))
        << slurp(RECOV_LOG);
    ASSERT_EQ(ctl("smaerr" + sp(1) + "1 96 17 RECOVERABLE"), "OK\n");
    EXPECT_TRUE(eventually([&] { return count_in(XLOG, "type=0x30 user=0x60E0") == 1; }))
        << slurp(XLOG);
    EXPECT_EQ(with(1, CSP_ACCESSSCOMREG, "00021030"), 2u);
}

TEST_F(FabricdAdapterTest, BackupTouchesNoHardware) {
    backup = true;
    // A saved fatal file waits in CEC 1's service processor.
    ASSERT_NO_FATAL_FAILURE(start({"smafile " + std::to_string(csp(1)) + " fatal"}));
    ASSERT_TRUE(ready());
    ASSERT_NE(count_recov("main: Slave fabricd."), 0u);
    // The intake lists, opens and reads it (reads are allowed) but does not
    // close it: the file stays listed for the master.
    EXPECT_EQ(with(1, CSP_OPENREADTABLE, "e0000001"), 1u);
    EXPECT_EQ(with(1, CSP_READTBL, "e0000001"), 1u);
    EXPECT_EQ(ctl("smafiles " + std::to_string(csp(1))), "fatal 0xe0000001\nnonfatal\nOK\n");
    // A recoverable error and a checkstop of adapter 0, which is in the
    // adapter list: the checkstop still reaches the initialisation task.
    ASSERT_EQ(ctl("smaerr" + sp(1) + "1 16 0 RECOVERABLE alert=2"), "OK\n");
    ASSERT_EQ(ctl("smaerr" + sp(1) + "0 16 1 CHECKSTOP"), "OK\n");
    EXPECT_TRUE(wait_init("reason SMA_DOWN")) << slurp(RECOV_LOG);
    EXPECT_TRUE(eventually([&] { return count_in(XLOG, "name=\"Adaptr Err\"") >= 2; }))
        << slurp(XLOG);
    // No SCOM access, close, reset or acknowledgement went on the wire.
    for (const auto& r : sim->request_log())
        EXPECT_TRUE(r.msgtype != CSP_ACCESSSCOMREG && r.msgtype != CSP_CLOSETBL &&
                    r.msgtype != CSP_CLEARNOTE && r.msgtype != CSP_RESETSMA)
            << int(r.msgtype);
}

}  // namespace
