// The real fabricd against the simulator: an adapter microcode level put
// into the update list reaches the adapters (table 8 of the CEC's service
// processor) and leaves the list, a failed load is tried again, and the
// run without hardware builds the device database from a topology file.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "extclient.h"
#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "vnm/msgtypes.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* SCENARIO = "/tmp/fabricd_ucode.scn";
constexpr const char* UCODE_DIR = "/var/vyt/correctiveservice/adapter";
constexpr const char* UCODE_FILE = "/var/vyt/correctiveservice/adapter/ucode.updates";
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";
constexpr size_t SKIP = 600, WINDOW = 131072;

uint32_t csp(int cec) { return fabricgen::kCecVport + uint32_t(cec); }

std::string hex32(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// An image file of a level: 600 bytes of head, then the window with the
// level text at bytes 8 to 15 and a pattern elsewhere.
std::vector<uint8_t> write_image(const std::string& level, size_t bytes = SKIP + WINDOW) {
    std::vector<uint8_t> img(bytes);
    for (size_t i = 0; i < bytes; ++i) img[i] = uint8_t(i * 7 + i / 1024);
    for (size_t i = 0; i < 8 && SKIP + 8 + i < bytes; ++i)
        img[SKIP + 8 + i] = i < level.size() ? uint8_t(level[i]) : 0;
    std::ofstream(std::string(UCODE_DIR) + "/" + level + ".ucode", std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    return img;
}

class FabricdUcodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fresh_logs();
        std::error_code ec;
        fs::remove_all(UCODE_DIR, ec);
        fs::create_directories(UCODE_DIR, ec);
    }
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
        ::unsetenv("VNM_DBFILENAME");
    }

    // Two NSBs and `cecs` CECs that have IPLed, their adapters at LVL1.
    void start_fabric(int cecs) {
        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = cecs;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = {"past"};
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        std::string text = slurp(SCENARIO);
        for (size_t p = text.find("loccode=U8155.1-P1"); p != std::string::npos;
             p = text.find("loccode=U8155.1-P1", p + 1))
            text.insert(p + 18, " ucode=LVL1");
        start_text(text);
    }
    void start_text(const std::string& text) {
        std::string err;
        sim = simulator_on(text, &err);
        ASSERT_TRUE(sim) << err;
    }

    // Requests of a type to a CEC whose data (after the 8-byte command
    // head) begin with `part` (hex).
    size_t requests(int frame, int type, const std::string& part = "") {
        size_t n = 0;
        for (const auto& r : sim->request_log())
            n += r.frame == frame && r.msgtype == type && r.payload.size() >= 16 + part.size() &&
                 r.payload.compare(16, part.size(), part) == 0;
        return n;
    }
    // The levels the daemon lists over the external request port (243).
    std::string listed_levels() {
        extcall::Request r;
        r.code = EXT_LIST_UCODE;
        auto a = extcall::call(r);
        if (!a) return "?";
        std::string out;
        for (size_t at = 0; at + 16 <= a->data.size(); at += 16) {
            out += std::to_string(a->data[at]) + "-" + std::to_string(a->data[at + 4]) + " ";
            for (size_t i = 8; i < 16 && a->data[at + i] != 0; ++i) out += char(a->data[at + i]);
            out += ";";
        }
        return out;
    }
    // Downloads started and downloads ended (loaded, failed, or not sent at
    // all), from one reading of the initialisation log.
    static std::pair<size_t, size_t> downloads() {
        static const char* const ends[] = {" is loaded on f", " stays pending", " - not sent",
                                           " is not exists", "\" refused for f"};
        std::istringstream in(slurp(INIT_LOG));
        size_t started = 0, ended = 0;
        for (std::string l; std::getline(in, l);) {
            started += l.find("starting microcode download of") != std::string::npos;
            for (const char* e : ends) ended += l.find(e) != std::string::npos;
        }
        return {started, ended};
    }
    // An operator's microcode change over the external request port (242),
    // made again until `line` shows in the initialisation log.  The
    // daemon's own passes start the downloads (every message makes one, and
    // the pass after a failed download tries it again); a request only adds
    // a pass, for when the fabric is quiet or the route task held the
    // window.  So which pass starts which download is left open, and a
    // request is made only while no download runs.  With `answered` the
    // request itself is what is tried (its merge rewrites the list): it is
    // made at least once, and only a line written after its answer counts,
    // since the daemon's own passes may have written the same line before.
    ::testing::AssertionResult ask(const std::string& text, const std::string& line,
                                   bool answered = false) {
        const auto running = [] {
            auto [started, ended] = downloads();
            return started > ended;
        };
        // Lines of `line` that count: all, or those after the last answer.
        size_t before = 0;
        bool asked = false;
        const auto seen_now = [&] { return (asked || !answered) && count_init(line) > before; };
        const bool seen = eventually([&] {
            if (seen_now()) return true;
            if (!running()) {
                const size_t lines = count_init(line);
                extcall::Request r;
                r.code = EXT_CHANGE_UCODE;
                r.payload = extcall::text(text);
                auto a = extcall::call(r);
                if (!a || a->word() != 0) return false;
                if (answered) {
                    before = lines;
                    asked = true;
                }
                // The pass may start a download, or find nothing to do.
                eventually([&] { return seen_now() || running(); }, std::chrono::seconds(5));
            }
            eventually([&] { return seen_now() || !running(); });
            return seen_now();
        });
        if (seen) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << line << " not seen\n" << slurp(INIT_LOG);
    }
    // Closes of table 8 whose answer carried correlator 8.
    size_t ucode_closes() {
        std::istringstream in(slurp(INIT_LOG));
        size_t n = 0;
        bool corr8 = false;
        for (std::string l; std::getline(in, l);) {
            if (l.empty()) continue;
            if (corr8 && l.find("CSP_CLOSETBL: fileid 8") != std::string::npos) ++n;
            corr8 = l.find("CSP_CLOSETBL local reply received (corr 8 0)") != std::string::npos;
        }
        return n;
    }
    std::string level(int cec) {
        std::string l;
        EXPECT_TRUE(sim->csp_ucode(csp(cec), l));
        return l;
    }
    // The CEC's window closes once every use of it is given back; the
    // failure names the uses the tasks took and gave back.
    ::testing::AssertionResult window_closed(int cec) {
        hwsim::WindowView w;
        if (eventually([&] { return sim->csp_window(csp(cec), w) && !w.open; }))
            return ::testing::AssertionSuccess();
        const std::string name = "f" + std::to_string(cec) + "-1";
        return ::testing::AssertionFailure()
               << "window of " << name << " still open\n"
               << lines_both(INIT_LOG, name, "use") << lines_both(ROUTE_LOG, name, "");
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon;
};

// ------------------------------------------------------------------ microcode

TEST_F(FabricdUcodeTest, ALevelInTheListReachesTheAdaptersAndLeavesTheList) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(2));
    const std::vector<uint8_t> image = write_image("LVL2");
    std::ofstream(UCODE_FILE) << "1 1 LVL2\n";
    daemon.start({});
    ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG);
    ASSERT_TRUE(ask("1,1|LVL2|", "adapter microcode level LVL2 is loaded on f1-1"));

    ASSERT_TRUE(eventually([&] { return level(1) == "LVL2"; })) << slurp(INIT_LOG);
    ASSERT_TRUE(wait_init("adapter microcode level LVL2 is loaded on f1-1")) << slurp(INIT_LOG);
    EXPECT_TRUE(window_closed(1));

    // One cleared window of the whole table, 128 loads of 1024 bytes from
    // byte 600 of the file, one committing close with correlator 8.
    const std::string table8 = hex32(8);
    // The microcode's own window (correlator '0').
    EXPECT_EQ(count_both(INIT_LOG, "CSP_BEGINDOWNLOAD local reply received (corr 30 0)", "f1-1"),
              1u);
    EXPECT_EQ(requests(1, CSP_OPENWRITETABLE, table8 + hex32(0) + hex32(WINDOW) + "c1"), 1u);
    for (uint32_t k = 0; k < 128; ++k)
        EXPECT_EQ(requests(1, CSP_WRITETBL, table8 + hex32(k * 1024) + hex32(1024)), 1u) << k;
    EXPECT_EQ(requests(1, CSP_WRITETBL, table8), 128u);
    EXPECT_EQ(requests(1, CSP_CLOSETBL, table8 + "01"), 1u);
    EXPECT_EQ(ucode_closes(), 1u);
    std::vector<uint8_t> t;
    ASSERT_TRUE(sim->csp_table(csp(1), 8, t));
    EXPECT_TRUE(std::equal(t.begin(), t.end(), image.begin() + SKIP));

    // The level is the CEC's own now; the list is gone with its last entry;
    // the other CEC was left alone.
    EXPECT_TRUE(eventually([&] { return listed_levels().find("1-1 LVL2;") != std::string::npos; }))
        << listed_levels();
    EXPECT_TRUE(eventually([] { return !fs::exists(UCODE_FILE); }));
    EXPECT_EQ(level(2), "LVL1");
    EXPECT_EQ(requests(2, CSP_OPENWRITETABLE, table8), 0u);
}

// The level and the list between the two tries, which a live run cannot
// hold still (the pass after the failure retries at once), are shown by
// vnm_init_ucode_test's AFailedLoadLeavesTheEntryAndTheNextPassTriesAgain.
TEST_F(FabricdUcodeTest, AFailedLoadKeepsTheEntryAndALaterPassTriesAgain) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(1));
    write_image("LVL3");
    std::ofstream(UCODE_FILE) << "1 1 LVL3\n";
    // The first load of the image meets a flash conflict.
    ASSERT_EQ(sim->control("fault cspstatus 29 type=" + std::to_string(CSP_WRITETBL) + " table=8")
                  .substr(0, 2),
              "OK");
    daemon.start({});
    ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG);
    ASSERT_TRUE(ask("1,1|LVL3|", "adapter microcode level LVL3 is loaded on f1-1"));
    ASSERT_TRUE(eventually([&] { return level(1) == "LVL3"; })) << slurp(INIT_LOG);
    // The failed try kept the level pending and the entry in the list; the
    // next try loaded it.
    const std::string log = slurp(INIT_LOG);
    const size_t failed =
        log.find("adapter microcode download to f1-1 failed (1 errors), level LVL3 stays pending");
    ASSERT_NE(failed, std::string::npos) << log;
    const size_t again = log.find("starting microcode download of LVL3 to f1-1", failed);
    ASSERT_NE(again, std::string::npos) << log;
    EXPECT_LT(again, log.find("adapter microcode level LVL3 is loaded on f1-1"));
    EXPECT_EQ(log.substr(failed, again - failed).find("removing it from the update list"),
              std::string::npos);
    EXPECT_EQ(count_init("starting microcode download of LVL3 to f1-1"), 2u);
    // Two whole tries, each closed and its window ended; the level was
    // recorded once, after the second.
    const std::string table8 = hex32(8);
    EXPECT_EQ(requests(1, CSP_OPENWRITETABLE, table8), 2u);
    EXPECT_EQ(requests(1, CSP_WRITETBL, table8), 256u);
    EXPECT_EQ(requests(1, CSP_CLOSETBL, table8 + "01"), 2u);
    EXPECT_EQ(count_init("is loaded on f1-1"), 1u);
    EXPECT_TRUE(window_closed(1));
    EXPECT_TRUE(eventually([] { return !fs::exists(UCODE_FILE); }));
}

TEST_F(FabricdUcodeTest, AShortImageOrABadLevelIsNeverSent) {
    ASSERT_NO_FATAL_FAILURE(start_fabric(2));
    write_image("SHORT", SKIP + WINDOW - 1);
    // A level that names another file is skipped when the list is read.
    std::ofstream(UCODE_FILE) << "1 1 SHORT\n2 1 ../x\n";
    std::ofstream("/var/vyt/x.ucode") << std::string(SKIP + WINDOW, 'x');
    daemon.start({});

    ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG);
    // The external request port takes no such level at all.
    extcall::Request bad;
    bad.code = EXT_CHANGE_UCODE;
    bad.payload = extcall::text("2,1|../x|");
    auto refused = extcall::call(bad);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->word(), 51);
    ASSERT_TRUE(ask("1,1|SHORT|", "holds 131671 bytes, 131672 needed - not sent", true));
    EXPECT_TRUE(wait_init("ucodeRead: line 2 of " + std::string(UCODE_FILE) +
                          " skipped: level \"../x\" refused"));
    // No window was asked for the microcode, nothing written into table 8.
    EXPECT_EQ(count_init("CSP_BEGINDOWNLOAD local reply received (corr 30 0)"), 0u);
    EXPECT_EQ(requests(1, CSP_OPENWRITETABLE, hex32(8)), 0u);
    EXPECT_EQ(requests(2, CSP_OPENWRITETABLE, hex32(8)), 0u);
    EXPECT_EQ(level(1), "LVL1");
    // The entry stays for a later try (the request's merge rewrote the
    // list without the refused line).
    EXPECT_EQ(slurp(UCODE_FILE), "1 1 SHORT\n");
}

// ------------------------------------------------------------------ the run without hardware

// The CEC lines in the form the CEC database writes them back.
const char* const kCecLines =
    "C 4 0 1 1 0 5 1 1152921504606846976 0 0 0 0 0\n"
    "C 5 0 1 1 1 5 1 1157425104234217472 0 0 0 0 0\n"
    "C 6 0 1 1 0 6 1 1161928703861587968 0 0 0 0 0\n";

TEST_F(FabricdUcodeTest, ATopologyFileStandsInForTheHardware) {
    const std::string topo = std::string(LOG_DIR) + "/nohw.topo";
    std::ofstream(topo) << "# two CECs on one board\n"
                        << "S 4 0 1 1 0 5 1\nS 5 0 1 1 1 5 1\nS 6 0 1 1 0 6 1\n"
                        << kCecLines;
    ASSERT_NO_FATAL_FAILURE(start_text(""));  // no frames, no service processors
    ::setenv("VNM_DBFILENAME", topo.c_str(), 1);
    daemon.start({});

    ASSERT_TRUE(wait_init("Built DeviceDB from file: no connection to hardware server!"))
        << slurp(INIT_LOG) << daemon.out_text();
    EXPECT_EQ(count_init("size of CECinfo created from " + topo + ": 3"), 1u);
    EXPECT_EQ(count_init("  entry 2: sma frame 6 sma chip 0 swnbr cage 1 swnbr chip 6"), 1u);
    // The database is ready and every chip and port is INITIALIZED, as a
    // client of the external request port sees it.
    for (uint8_t code : {uint8_t(EXT_DEVICE_TABLE), uint8_t(EXT_LINK_TABLE)}) {
        extcall::Request r;
        r.code = code;
        std::optional<extcall::Answer> a;
        ASSERT_TRUE(eventually([&] { return (a = extcall::call(r)).has_value(); }));
        const size_t size = code == EXT_DEVICE_TABLE ? 16 : 28,
                     status = code == EXT_DEVICE_TABLE ? 8 : 20;
        ASSERT_EQ(a->returncode, 0);
        ASSERT_GT(a->data.size(), 0u);
        for (size_t at = 0; at + size <= a->data.size(); at += size)
            EXPECT_EQ(a->data[at + status], 7) << int(code) << " record " << at / size;
    }

    // Shutdown writes the CEC database next to the file; it reads back as
    // the rows that went in.
    daemon.signal(SIGINT);
    ASSERT_TRUE(daemon.wait_exit().has_value()) << daemon.out_text();
    const std::string out = slurp(topo + ".out");
    std::string rows;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
        if (!l.empty() && l[0] == 'C') rows += l + "\n";
    EXPECT_EQ(rows, kCecLines) << out;
    EXPECT_NE(out.find("# two CECs on one board"), std::string::npos);
}

TEST_F(FabricdUcodeTest, ASwitchOnlyFileIsNotTakenForAWholeFabric) {
    const std::string topo = std::string(LOG_DIR) + "/switches.topo";
    std::ofstream(topo) << "S 4 0 1 1 0 5 1\nS 4 1 1 2 1 5 1\n";
    ASSERT_NO_FATAL_FAILURE(start_text(""));
    ::setenv("VNM_DBFILENAME", topo.c_str(), 1);
    daemon.start({});
    ASSERT_TRUE(wait_init("size of CECinfo created from " + topo + ": 0")) << slurp(INIT_LOG);
    // No CEC lines: nothing to announce, nothing marked INITIALIZED, and no
    // ".out" file at the end.
    EXPECT_EQ(count_init("Creating SMA_Configured"), 0u);
    EXPECT_EQ(count_init("Built DeviceDB from file"), 0u);
    daemon.signal(SIGINT);
    ASSERT_TRUE(daemon.wait_exit().has_value());
    EXPECT_FALSE(fs::exists(topo + ".out"));
}

}  // namespace
