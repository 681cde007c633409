// partreport run as a child in the sandbox against the VPD files of the
// fixture, the swnetcli stand-in and the hardware-server simulator on 8877.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>

#include "hwsim/simulator.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"
#include "vpd_fixture.h"

namespace {

const char* const kScenario =
    "bpa vport=0x101 frame=5 mtms=9458-100*BPA0005\n"
    "bpa vport=0x102 frame=6 mtms=9458-100*BPA0006\n"
    "console ip=10.0.0.1 mtms=7315-C01*HMC0001 bpas=0x101,0x102\n"
    "console ip=10.0.0.2 mtms=7315-C02*HMC0002 bpas=0x101\n";

// Device lines: two boards of frame 5 (several chips each, listed twice)
// in network 1, one adapter line and a short line that are not taken.
const char* const kDump =
    "5 2 SW_CHIP 0 0x1a 1 0 7 0x0\n"
    "5 2 SW_CHIP 1 0x1a 1 0 7 0x0\n"
    "5 3 SW_CHIP 0 0x1a 1 0 7 0x0\n"
    "3 2 SMA 0 0x1a 1 0 7 0x0\n"
    "5 2 SW_CHIP 3 0x1a 1\n"
    "5 2 SW_CHIP 2 0x1a 2 0 7 0x0\n"
    "5 3 SW_CHIP 2 0x1a 2 0 7 0x0\n";

class PartReport : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        mkdir("/opt/vyt/data", 0755);
        mkdir("/opt/vyt/bin", 0755);
        vpdfix::write_all();
        std::ofstream(kLines) << kDump;
        install_swnetcli(true);
    }
    static void install_swnetcli(bool present) {
        unlink("/opt/vyt/bin/swnetcli");
        if (present) {
            ASSERT_EQ(
                symlink(QV_SOURCE_DIR "/partreport/test/swnetcli.sh", "/opt/vyt/bin/swnetcli"), 0);
        }
    }
    void start_sim(const char* scenario = kScenario) {
        std::istringstream in(scenario);
        std::string err;
        auto scn = hwsim::Scenario::parse(in, &err);
        ASSERT_TRUE(scn.has_value()) << err;
        sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
        ASSERT_EQ(sim->listen(8877), 8877);
        sim->start();
    }
    void TearDown() override {
        if (sim) sim->stop();
    }
    static qvtest::RunResult partreport(std::vector<std::string> args) {
        args.insert(args.begin(), qvtest::bin("partreport"));
        return qvtest::run(args, {"QV_TIME_SCALE=0.1"});
    }
    static constexpr const char* kLines = "/tmp/swnetcli.lines";
    std::unique_ptr<hwsim::Simulator> sim;
};

std::string golden(const std::string& name) {
    return qvtest::slurp(QV_SOURCE_DIR "/partreport/test/golden/" + name);
}

TEST_F(PartReport, ReportsAgainstTheFiles) {
    struct Case {
        std::vector<std::string> args;
        std::string out;  // text, or "@name" for a golden file
        int status;
    };
    const Case cases[] = {
        {{"-yall"}, "", 2},
        {{"-y", "all"}, "@all.txt", 0},
        {{"-y", "switch", "-f", "5", "-c", "2"}, "5 2 7045-SW4*A100001\n", 0},
        {{"-y", "switch", "-f", "5", "-c", "9"}, "", 1},
        {{"-y", "cec", "-f", "2", "-c", "5"}, "", 0},
        {{"-y", "switch", "-f", "5", "-c", "2", "-r", "planar"},
         "7045-SW4*A100001 11P1234 YL1000001 28D1\n",
         0},
        {{"-y", "switch", "-f", "5", "-c", "2", "-r", "planar", "-h", "1"}, "", 2},
        {{"-y", "switch", "-f", "5", "-c", "2", "-r", "riser", "-h", "15"},
         "7045-SW4*A100001 53P0001 YL3000015 28D1\n",
         0},
        {{"-y", "switch", "-f", "5", "-c", "2", "-r", "riser", "-h", "16"}, "", 2},
        {{"-y", "switch", "-f", "5", "-c", "2", "-r", "dca", "-h", "3"}, "", 0},
        {{"-y", "bpa", "-f", "5", "-c", "255", "-a", "1", "-r", "bpd", "-h", "0"},
         "9458-100*BPA0005 44V0201 BD151 28D1\n",
         0},
        {{"-y", "bpa", "-f", "5", "-c", "255", "-a", "1", "-r", "bpd", "-h", "3"}, "", 2},
        {{"-y", "bpa", "-f", "5", "-c", "255", "-a", "3", "-r", "bpd", "-h", "0"}, "", 2},
        {{"-y", "bpa", "-f", "5", "-c", "255", "-a", "2", "-r", "ibf", "-h", "0"}, "", 0},
        {{"-y", "bpa", "-f", "6", "-c", "255", "-a", "2", "-r", "bpc"},
         "9458-100*BPA0006 44V0001 BC26 28D1\n",
         0},
        {{"-y", "cec", "-f", "3", "-c", "2", "-r", "adapter", "-h", "2"},
         "9119-590*CEC0001 80P0001 AD322 28D1\n",
         0},
        {{"-y", "switch", "-f", "3", "-c", "2", "-r", "adapter", "-h", "1"},
         "5 2 7045-SW4*A100001\n5 2 7045-SW4*A100001\n5 3 7045-SW4*A100002\n"
         "5 3 7045-SW4*A100002\n",
         0},
        {{"-y", "cec", "-t", "2000000000"}, "NoChange\n", 0},
        {{"-y", "cec", "-t", "0"}, "@cec_list.txt", 0},
        {{"-y", "switch", "-f", "4", "-t", "0"}, "", 2},
        {{"-y", "switch", "-f", "5"}, "5 2 7045-SW4*A100001\n5 3 7045-SW4*A100002\n", 0},
        {{"-y", "switch", "-f", "7"}, "", 1},
        {{"-y", "bpa", "-m", "9458-100*BPA0006"}, "6 255 9458-100*BPA0006\n", 0},
        {{"-y", "bpa", "-n", "2"}, "5 255 9458-100*BPA0005\n", 0},
        {{"-y", "switch", "-n", "1"}, "5 2 7045-SW4*A100001\n5 3 7045-SW4*A100002\n", 0},
        {{"-y", "switch", "-n", "4"}, "", 2},
        {{"-f", "5", "-c", "2"}, "", 2},
    };
    for (const auto& c : cases) {
        std::string cmd;
        for (const auto& a : c.args) cmd += a + " ";
        auto r = partreport(c.args);
        std::string want = c.out;
        if (!want.empty() && want[0] == '@') want = golden(want.substr(1));
        if (c.out == "@cec_list.txt") {
            // The first line is the table's modification time.
            ASSERT_NE(r.out.find('\n'), std::string::npos) << cmd;
            r.out = r.out.substr(r.out.find('\n') + 1);
        }
        EXPECT_EQ(r.out, want) << cmd;
        EXPECT_EQ(r.status, c.status) << cmd;
    }
}

TEST_F(PartReport, NetworkStanzasWithTheConsoleList) {
    start_sim();
    auto r = partreport({"-y", "netvpd", "-n", "1"});
    EXPECT_EQ(r.out, golden("netvpd.txt"));
    EXPECT_EQ(r.status, 0);
}

TEST_F(PartReport, FailuresEndWithTheirStatus) {
    // No hardware server: no stanza, "nothing found".
    auto r = partreport({"-y", "netvpd", "-n", "1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    // No switch-list command.
    install_swnetcli(false);
    r = partreport({"-y", "switch", "-n", "1"});
    install_swnetcli(true);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 4);
    // A table that cannot be read.
    ASSERT_EQ(rename(VPD_SMA_FILE, "/opt/vyt/data/sma.keep"), 0);
    r = partreport({"-y", "all"});
    ASSERT_EQ(rename("/opt/vyt/data/sma.keep", VPD_SMA_FILE), 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 3);
    // Nor is a pipe in a table's place one: refused at once, not waited on.
    ASSERT_EQ(rename(VPD_BPA_FILE, "/opt/vyt/data/bpa.keep"), 0);
    ASSERT_EQ(mkfifo(VPD_BPA_FILE, 0644), 0);
    r = partreport({"-y", "all"});
    ASSERT_EQ(rename("/opt/vyt/data/bpa.keep", VPD_BPA_FILE), 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 3);
}

// A report that cannot be written (standard output full or closed) is not
// a success; a report that has nothing to write keeps its status.
TEST_F(PartReport, AReportNotWrittenIsNoSuccess) {
    struct Case {
        std::string args, redirect;
        int status;
        bool told;  // the failure is told on standard error
    };
    const Case cases[] = {
        {"-y all", ">/dev/full", 1, true},
        {"-y all", ">&-", 1, true},
        {"-y all", "<&- >&-", 1, true},
        {"-y switch -f 5 -c 2", ">/dev/full", 1, true},
        {"-y switch -f 5 -c 2", ">&-", 1, true},
        {"-y switch -f 7", ">/dev/full", 1, false},
        {"-y switch -f 5 -c 2 -r dca -h 3", ">&-", 0, false},
        {"-y switch -f 5 -c 2", "", 0, false},
    };
    for (const auto& c : cases) {
        const std::string cmd =
            "exec " + qvtest::bin("partreport") + " " + c.args + " " + c.redirect;
        auto r = qvtest::shell(cmd);
        EXPECT_EQ(r.status, c.status) << cmd;
        EXPECT_EQ(r.err.find("could not be written") != std::string::npos, c.told) << cmd << r.err;
    }
}

// A table that ends in part of a record (a writer stopped mid-record, or an
// outside copy cut short) reads as its whole records, the rest ignored.
TEST_F(PartReport, TablesCutAtOddSizesReadAsTheirWholeRecords) {
    const std::vector<std::string> files = {VPD_CHASSIS_FILE, VPD_BPA_FILE, VPD_SMA_FILE};
    for (const std::string& f : files) {
        std::string bytes = qvtest::slurp(f);
        std::ofstream(f + ".keep", std::ios::binary) << bytes;
        // The first seven bytes of a record that never came whole.
        std::ofstream(f, std::ios::app | std::ios::binary) << bytes.substr(0, 7);
    }
    auto r = partreport({"-y", "all"});
    for (const std::string& f : files) ASSERT_EQ(rename((f + ".keep").c_str(), f.c_str()), 0);
    EXPECT_EQ(r.out, golden("all.txt"));
    EXPECT_EQ(r.status, 0);
}

// A field of a damaged table that holds a newline or a control byte is
// printed up to it: it neither starts a forged report line nor reaches the
// terminal as a control sequence.
TEST_F(PartReport, ControlBytesInAFieldEndItsText) {
    const std::string f = VPD_CHASSIS_FILE;
    std::string bytes = qvtest::slurp(f);
    std::ofstream(f + ".keep", std::ios::binary) << bytes;
    // The switch board of the first record (frame 5, cage 2): its part
    // number and serial number, at 31 and 70 in the FRU at 21.
    const std::string pn("11P\n5 9 FORGED", 13), sn("YL1\x1b[2J\0", 9);
    bytes.replace(21 + 31, pn.size(), pn);
    bytes.replace(21 + 70, sn.size(), sn);
    std::ofstream(f, std::ios::binary) << bytes;
    start_sim();
    auto part = partreport({"-y", "switch", "-f", "5", "-c", "2", "-r", "planar"});
    auto net = partreport({"-y", "netvpd", "-n", "1"});
    ASSERT_EQ(rename((f + ".keep").c_str(), f.c_str()), 0);
    EXPECT_EQ(part.out, "7045-SW4*A100001 11P YL1 28D1\n");
    EXPECT_EQ(part.status, 0);
    std::string want = golden("netvpd.txt");
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"*PN 11P1234\n", "*PN 11P\n"},
          {"*SN YL1000001\n", "*SN YL1\n"}}) {
        const size_t at = want.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        want.replace(at, from.size(), to);
    }
    EXPECT_EQ(net.out, want);
    EXPECT_EQ(net.status, 0);
}

// A CEC whose first adapter is missing or down (no record of chips 0, 1, 4
// and 5) is named by its second: its location line, and the cable lines of
// the boards wired to it, carry its MTMS.
TEST_F(PartReport, ACecIsNamedByEitherAdapter) {
    const std::string f = VPD_SMA_FILE;
    const std::string bytes = qvtest::slurp(f);
    std::ofstream(f + ".keep", std::ios::binary) << bytes;
    std::string second;  // CEC A (frame 3) without its adapter 1
    for (size_t at = 0; at + smaVPD::SIZE <= bytes.size(); at += smaVPD::SIZE) {
        const loc_id_t l =
            loc_id_t::from_u32(qv::get_le32(reinterpret_cast<const uint8_t*>(bytes.data() + at)));
        if (l.frame != 3 || (l.chip & 2) != 0) second += bytes.substr(at, smaVPD::SIZE);
    }
    std::ofstream(f, std::ios::binary) << second;
    start_sim();
    const struct {
        std::vector<std::string> args;
        std::string out;  // text, or "@name" for a golden file
        int status;
    } cases[] = {
        {{"-y", "cec", "-f", "3", "-c", "2"}, "3 2 9119-590*CEC0001\n", 0},
        // The far ends of chip 4 and chip 9 (adapter 1, and no adapter).
        {{"-y", "netvpd", "-n", "1"}, "@netvpd.txt", 0},
        {{"-y", "cec", "-f", "3", "-c", "2", "-r", "adapter", "-h", "1"}, "", 1},
    };
    std::vector<qvtest::RunResult> runs;
    for (const auto& c : cases) runs.push_back(partreport(c.args));
    ASSERT_EQ(rename((f + ".keep").c_str(), f.c_str()), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string want = c.out.rfind('@', 0) == 0 ? golden(c.out.substr(1)) : c.out;
        EXPECT_EQ(runs[i].out, want) << c.args[1];
        EXPECT_EQ(runs[i].status, c.status) << c.args[1];
    }
}

// A board of a frame without a BPA record names no console: the frame has
// no MTMS to match, and a console's power assembly whose MTMS could not be
// learnt (here a vport the server does not know) has none either.
TEST_F(PartReport, AFrameWithoutItsRecordNamesNoConsole) {
    start_sim(
        "bpa vport=0x101 frame=5 mtms=9458-100*BPA0005\n"
        "console ip=10.0.0.3 mtms=7315-C03*HMC0003 bpas=0x1ff,0x101\n");
    std::ofstream(kLines) << "7 1 SW_CHIP 0 0x1a 1 0 7 0x0\n";
    auto r = partreport({"-y", "netvpd", "-n", "1"});
    std::ofstream(kLines) << kDump;
    EXPECT_EQ(r.out,
              "*FC ????????\n*DS 4 GB Switch\n*YL U*\n*SE \n*TM \n*MN Zyb\n*N2 \n*RD \"\" \"\"\n"
              "*FC ????????\n*VC 5.0\n*DS MT/M Serial VPD\n*YK BPA\n*YL U1.35\n*SE \n*TM \n"
              "*VK TX4N\n");
    EXPECT_EQ(r.status, 0);
}

// A double quote in a field printed between quotes ends its text there, so
// it cannot close the quoted value early and forge the ones after it; the
// field's unquoted lines keep it.
TEST_F(PartReport, AQuoteInAFieldEndsItsQuotedText) {
    const std::string f = VPD_CHASSIS_FILE;
    std::string bytes = qvtest::slurp(f);
    std::ofstream(f + ".keep", std::ios::binary) << bytes;
    // The serial of the first record's switch MTMS (frame 5, cage 2), at 9 in
    // the MTMS at 4.
    bytes.replace(4 + 9, 7, "A1\"0000");
    std::ofstream(f, std::ios::binary) << bytes;
    start_sim();
    auto r = partreport({"-y", "netvpd", "-n", "1"});
    ASSERT_EQ(rename((f + ".keep").c_str(), f.c_str()), 0);
    std::string want = golden("netvpd.txt");
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"A100001", "A1\"0000"}, {"SW4A1\"0000", "SW4A1"}})
        for (size_t at = want.find(from); at != std::string::npos; at = want.find(from, at))
            want.replace(at, from.size(), to), at += to.size();
    EXPECT_NE(want.find("*SE A1\"0000\n"), std::string::npos);
    EXPECT_NE(want.find("*CB \"U7045-SW4A1-P1-C1-T1\""), std::string::npos);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
}

// A chassis record whose every text at its start, middle and end carries the
// generation: a record read half old, half new shows two of them.
chassisVPD generation(unsigned frame, unsigned cage, unsigned gen) {
    char g[8];
    snprintf(g, sizeof g, "G%06u", gen % 1000000);
    chassisVPD c;
    c.setLocid(vpdfix::loc(CHASSIS, frame, cage));
    c.setSWmtms(vpdfix::mt("7045-SW4", g));
    c.setSWfru(vpdfix::fru("Switch Board", "11P1234", "11P1235", g, "P1"));
    c.setDca2(vpdfix::fru("Power Converter", "24P0001", "24P0002", g, "E2"));
    for (int i = 0; i < VPD_RISERS; ++i)
        c.setRiser(vpdfix::fru("Riser Card", "53P0001", "53P0002", g, "P1-C1"), i);
    return c;
}

TEST_F(PartReport, ReadersNeverSeeAHalfWrittenRecord) {
    // The writer says when its fresh set stands: before that, the tables are
    // being renamed away and a reader would rightly find none.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(ready[0]);
        vpdDB db;  // a fresh set, as the daemon starts one
        if (write(ready[1], "r", 1) != 1) _exit(1);
        close(ready[1]);
        for (unsigned gen = 1;; ++gen) {
            for (unsigned cage : {2u, 3u}) {
                chassisVPD c = generation(5, cage, gen);
                if (db.putVPD(c.loc_id, &c) != 0) _exit(1);
            }
            if (gen <= 40) {  // and a growing table
                chassisVPD c = generation(100 + gen, 1, gen);
                if (db.putVPD(c.loc_id, &c) != 0) _exit(1);
            }
        }
    }
    close(ready[1]);
    char byte = 0;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started) {
        waitpid(writer, nullptr, 0);
        FAIL() << "the writer did not start";
    }
    const std::regex token("G[0-9]{6}");
    int reports = 0, blocks = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reports < 40 && std::chrono::steady_clock::now() < until) {
        auto r = partreport({"-y", "all"});
        ASSERT_EQ(r.status, 0) << r.out;
        ++reports;
        // One block per record, from its "location id:" line to the next.
        std::set<std::string> seen;
        bool in_chassis = false;
        auto check = [&] {
            if (in_chassis && !seen.empty()) {
                ++blocks;
                EXPECT_EQ(seen.size(), 1u) << r.out;
            }
            seen.clear();
        };
        for (const auto& line : qvtest::lines_of(r.out)) {
            if (line.rfind("location id:", 0) == 0 || line.rfind("show", 0) == 0) {
                check();
                if (line.rfind("show", 0) == 0)
                    in_chassis = line.find("chassis") != std::string::npos;
                continue;
            }
            for (std::sregex_iterator it(line.begin(), line.end(), token), end; it != end; ++it)
                seen.insert(it->str());
        }
        check();
    }
    kill(writer, SIGKILL);
    int st = 0;
    waitpid(writer, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st)) << "the writer failed";
    EXPECT_GT(blocks, reports) << reports;
    vpdfix::write_all();  // the other cases' tables
}

}  // namespace
