// partflash run as a child in the sandbox: its command table, listings,
// the explorer's edge cases, live frame installations and their faults,
// and the last-install record, against the simulator's frames.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "installer_fixture.h"

namespace {

using namespace installer;
using Log = std::vector<std::string>;

const std::string kRecord = std::string(kDir) + "last_installed";

std::string golden(const std::string& name) {
    return qvtest::slurp(QV_SOURCE_DIR "/framemgt/partflash/test/golden/" + name);
}

// partflash with its arguments (shell words) under a deadline, and outside
// the sanitizer builds with 1 GiB of address space, which a reader without
// bounds soon fills.
qvtest::RunResult bounded_partflash(const std::string& args) {
    qvtest::RunOptions o;
    o.deadline = std::chrono::seconds(30);
#ifdef QV_SANITIZER_BUILD
    const std::string limit;
#else
    const std::string limit = "ulimit -v 1048576; ";
#endif
    return qvtest::shell(
        limit + "export " + kScale + "; exec " + qvtest::bin("partflash") + " " + args, o);
}

// No run of the program grew: the largest child this test process has
// reaped stayed small.
void expect_children_small() {
    struct rusage ru {};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);
    EXPECT_LT(ru.ru_maxrss, 256L * 1024) << "KiB";
}

class Partflash : public Installer {
  protected:
    qvtest::RunResult partflash(std::vector<std::string> args, const std::string& cwd = "") {
        return run("partflash", std::move(args), cwd);
    }
    // The BPA commands to a vport, their payloads.
    std::vector<std::string> payloads(uint32_t vport) {
        std::vector<std::string> v;
        for (const auto& r : sim->request_log())
            if (r.major == 0x80 && r.vport == vport) v.push_back(r.payload);
        return v;
    }
};

// ------------------------------------------------------------ command line

TEST_F(Partflash, CommandTable) {
    start();
    // displaydcf opens by path: "default" the working directory's
    // download/dcf.1a52, any other word as given.
    const std::string cwd = "/var/vyt/dcfcwd";
    mkdir(cwd.c_str(), 0755);
    mkdir((cwd + "/download").c_str(), 0755);
    ucfix::write_text(cwd + "/download/dcf.1a52", qvtest::slurp(std::string(kDir) + "dcf.1a52"));
    const std::string self = qvtest::bin("partflash");
    const std::string nd = "Non-Documented option for 10/02.\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;  // text, or "@name" for a golden file
        int status;
        bool sends;  // whether anything may reach the hardware server
    };
    const Case cases[] = {
        {{}, "@usage.txt", 0, false},
        {{"help"}, "@usage.txt", 0, false},
        {{"help", "all"}, "@usage.txt", 0, false},
        {{"help", "modifylastinstall"}, "@usage.txt", 0, false},
        {{"help", "listfrus"}, "@usage_listfrus.txt", 0, false},
        {{"h", "installframe"}, "@usage_installframe.txt", 0, false},
        {{"installframe", "1a52", "-m"}, "@usage_installframe.txt", 255, false},
        {{"installframe", "1a52", "-x", kMtmsA}, "@usage_installframe.txt", 255, false},
        {{"installframe", "1g52", "-m", kMtmsA}, "@usage_installframe.txt", 255, false},
        {{"listfrus", "-p", "101", "-p", "102"}, "@usage_listfrus.txt", 255, false},
        {{"listfrus", "-e", "1a52"}, "@usage_listfrus.txt", 255, false},
        {{"listfrus", "-p", "101", "-e"}, "@usage_listfrus.txt", 255, false},
        {{"listfrus", "-p", "101", "-x", "1"}, "@usage_listfrus.txt", 255, false},
        {{"querylevel", "-x", kMtmsA}, "@usage_querylevel.txt", 255, false},
        {{"installfru", "1a52"}, "@usage_installfru.txt", 255, false},
        {{"installfru", "1a52", "f6", "-p", "0x101"}, "@usage_installfru.txt", 255, false},
        {{"modifylastinstall"}, "@usage.txt", 255, false},
        {{"displaylastinstall"}, "Wrong option: " + self + ", displaylastinstall\n", 255, false},
        {{"Listframes"}, "Wrong option: " + self + ", Listframes\n", 255, false},
        {{"displaydcf", "default"}, nd + golden("displaydcf_default.txt"), 0, false},
        {{"displaydcf", "1a52"}, nd + "1301\n", 0, false},
        {{"querylevel", "-m", "nosuch"}, "0xffffffff\n", 0, true},
        {{"querylevel", "-m", kMtmsA}, "0x1a00\n", 0, true},
        {{"installfru", "1a52", "f6", "-p", "257"}, nd + "1321\n", 0, true},
        // A frame of one BPA: 1321 before its DCF (there is none) is read.
        {{"installframe", "1a99", "-m", kMtmsB}, "1321\n\n", 0, true},
        {{"installframe", "1a52", "-m", "nosuch"}, "1307\n", 0, true},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        sim->clear_log();
        const auto r = partflash(c.args, cwd);
        EXPECT_EQ(r.out, c.out[0] == '@' ? golden(c.out.substr(1)) : c.out);
        EXPECT_EQ(r.status, c.status);
        if (!c.sends) {
            EXPECT_TRUE(commands().empty());
        }
    }
}

// displaydcf of what is not a control file: a device that never ends, a
// pipe nobody writes, a directory, a file larger than a control file can
// be, a line longer than one can hold.  Each is a damaged control file
// (1301, traced with what is wrong) at once; a control file of the largest
// line still reads.  Outside the sanitizer builds the program runs with 1
// GiB of address space, which a reader without bounds soon fills.
TEST_F(Partflash, DamagedControlFilesAreRefusedAtOnce) {
    const std::string dir = "/var/vyt/hostile";
    qvtest::shell("rm -rf " + dir + " && mkdir -p " + dir);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ucfix::write_text(dir + "/huge", "");
    ASSERT_EQ(truncate((dir + "/huge").c_str(), 1L << 30), 0);
    const std::string head = "D 1a52 release\n";
    std::string widest = "f6 img 1a52 1";
    for (int i = 0; i < 24; ++i) widest += " 0";
    widest += std::string(4096 - widest.size(), ' ') + "\n";
    ucfix::write_text(dir + "/longline", head + "f6" + std::string(4095, ' ') + "img\n");
    ucfix::write_text(dir + "/widest", head + widest);
    const std::string nd = "Non-Documented option for 10/02.\n";
    const struct {
        std::string path, damage;  // damage empty: the file reads
    } cases[] = {
        {"/dev/zero", "not a regular file"},
        {dir + "/fifo", "not a regular file"},
        {dir, "not a regular file"},
        {dir + "/huge", "more than 16 MiB"},
        {dir + "/longline", "a line of more than 4096 bytes"},
        {dir + "/widest", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t from = trace_lines();
        const auto r = bounded_partflash("displaydcf '" + c.path + "'");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        if (c.damage.empty()) {
            EXPECT_EQ(r.out.rfind(nd + "Dcf Version: 1a52 (FRU number=1)\n", 0), 0u) << r.out;
            continue;
        }
        EXPECT_EQ(r.out, nd + "1301\n");
        EXPECT_TRUE(traced(
            from, "Dcf: Damaged DCF, " + c.damage + ". rc = 1301. DCF name = " + c.path + "."));
    }
    expect_children_small();
}

TEST_F(Partflash, Listings) {
    start();
    // Frame A is below any DCF (status 3), frame B at 1a52 with 1a60 in the
    // directory (2); A's two ports in the server's order.
    const std::string frames =
        "Frame-MTMS Frame-ID Installed-Version Status Port-Numbers\n"
        "9458-100A000001 1 1a00 3 101,102\n"
        "9458-100B000002 2 1a52 2 103\n";
    EXPECT_EQ(partflash({"listframes"}).out, frames);
    EXPECT_EQ(partflash({"listfrus", "-p", "103", "-e", "1a52"}).out,
              "Non-Documented option for 10/02.\n"
              "Fru_Id Fru_Type Fru_Cage Fru_Bpa_Addr Fru_Ucode_Level Expected_Ucode_Level\n"
              "90 46 1 90 405 405\n80 f6 ff 0 1a52 1a52\n88 fd ff 88 203 203\n");

    // A third BPA of frame A is traced and left out.
    start("bpa vport=0x104 frame=1 mtms=9458-100*A000001\n");
    const size_t from = trace_lines();
    EXPECT_EQ(partflash({"listframes"}).out, frames);
    EXPECT_TRUE(traced(from,
                       "more than 2 virtual ports with same mtms=9458-100A000001, id=1. "
                       "third vport=0x104."));

    // A BPC at level 0: no DCF is opened (dcf.0 would give levels).
    ucfix::write_text(std::string(kDir) + "dcf.0",
                      ucfix::dcf_text(0, {{0xF6, "bpc.img", 0x1a52}, {0xFD, "bpr.img", 0x0203}}));
    start();
    control("bpa 0x103 answer a200ff80 0 0000000000f600");
    const auto r = partflash({"listfrus", "-p", "103"});
    EXPECT_EQ(r.out,
              "Non-Documented option for 10/02.\n"
              "Fru_Id Fru_Type Fru_Cage Fru_Bpa_Addr Fru_Ucode_Level Expected_Ucode_Level\n"
              "90 46 1 90 405 ffffffff\n"
              "80 f6 ff 0 0 ffffffff\n"
              "88 fd ff 88 203 ffffffff\n");
    EXPECT_EQ(r.status, 0);

    // Without a hardware server.
    stop();
    const auto down = partflash({"listframes"});
    EXPECT_EQ(down.out, "1201\n");
    EXPECT_EQ(down.status, 0);
}

// ------------------------------------------------------------ the explorer

TEST_F(Partflash, ExplorerEdgeCases) {
    const std::string head = "Frame-MTMS Frame-ID Installed-Version Status Port-Numbers\n";
    const std::string a_unexplored = "9458-100A000001 1 ffffffff 1 101,102\n";
    const std::string a_line = "9458-100A000001 1 1a00 3 101,102\n";
    using Check = std::function<void(const std::vector<std::string>& to_b)>;
    struct Case {
        const char* name;
        std::string scenario;  // empty: frames.scn
        std::vector<std::string> controls;
        std::vector<std::string> args;
        std::string out;
        Check check;  // on the payloads sent to frame B's BPA
        const char* trace = nullptr;
    };
    const std::string mtms_cmd = "3100ff0100000f";
    // The MTMS command, then exactly `n` boot-mode steps.
    auto boot_sends = [&](std::vector<int> steps) {
        return [=](const std::vector<std::string>& to_b) {
            static const char* const kSteps[] = {"780000040032020f40", "7800001100250140",
                                                 "78000003002501", "7800000301000f"};
            std::vector<std::string> want = {mtms_cmd};
            for (int s : steps) want.push_back(kSteps[s]);
            ASSERT_GE(to_b.size(), want.size());
            EXPECT_EQ(std::vector<std::string>(to_b.begin(), to_b.begin() + long(want.size())),
                      want);
            if (to_b.size() > want.size()) {
                EXPECT_NE(to_b[want.size()].substr(0, 2), "78");
            }
        };
    };
    const Case cases[] = {
        {"no BPA", "#", {}, {"listframes"}, "", nullptr},
        {"no BPA: querylevel", "#", {}, {"querylevel", "-m", kMtmsA}, "0xffffffff\n", nullptr},
        {"no BPA: installframe",
         "#",
         {},
         {"installframe", "1a52", "-m", kMtmsA},
         "1307\n",
         nullptr},
        {"boot mode: the four steps read the MTMS",
         "",
         {"bpa 0x103 bootmode=1"},
         {"listframes"},
         head + a_line + "9458-100B000002 2 ffffffff 1 103\n",
         boot_sends({0, 1, 2, 3}),
         "Found BPC port 259 in boot-mode (0x53)."},
        {"boot mode: the sequence ends with 0x53 again: an empty MTMS",
         "",
         {"bpa 0x103 bootmode=1 bootfail=3,1"},
         {"listframes"},
         head + " 2 ffffffff 1 103\n" + a_line,
         boot_sends({0, 1, 2, 3}),
         "(boot-mode) Failed after command[3] retry. rc = 0x53."},
        {"boot mode: a filtered exploration skips the empty MTMS",
         "",
         {"bpa 0x103 bootmode=1 bootfail=3,1"},
         {"querylevel", "-m", kMtmsA},
         "0x1a00\n",
         nullptr},
        {"boot mode: two retries of step 0 leave none for step 2, busy once",
         "",
         {"bpa 0x103 bootmode=1 bootfail=0,2,0x41 bootbusy=1"},
         {"listframes"},
         head + a_unexplored,
         boot_sends({0, 0, 0, 1, 2}),
         "(boot-mode) Failed after command[2] retry. rc = 0x40."},
        {"another MTMS failure stops the exploration",
         "",
         {"fault bpastatus 0x41 vport=0x103"},
         {"listframes"},
         head + a_unexplored,
         nullptr,
         "UCode::retriveBpaMtms: Failed. rc = 0x41."},
        {"an MTMS answer under 15 bytes",
         "",
         {"bpa 0x103 answer 3100ff01 0 39343538"},
         {"listframes"},
         head + a_unexplored,
         nullptr,
         "UCode::retriveBpaMtms: Failed. rc = 1313."},
        {"MTMS bytes 0x00 and 0x0A",
         "bpa vport=0x103 frame=2\n"
         "fru bpa=0x103 cage=255 id=1 type=E eeprom=393435382d313030000a4230303032\n",
         {},
         {"listframes"},
         head + "9458-1000aB0002 2 0 3 103\n",
         nullptr},
        {"a frame-number answer under 2 bytes",
         "",
         {"bpa 0x103 answer 6400 0 05"},
         {"listframes"},
         head + a_line + "9458-100B000002 0 1a52 2 103\n",
         nullptr},
        {"a FRU-list group past the data",
         "",
         {"bpa 0x103 answer 3500 0 03ff808805019091"},
         {"listfrus", "-p", "103"},
         "Non-Documented option for 10/02.\n"
         "Fru_Id Fru_Type Fru_Cage Fru_Bpa_Addr Fru_Ucode_Level Expected_Ucode_Level\n"
         "80 f6 ff 0 1a52 1a52\n88 fd ff 88 203 203\n",
         nullptr,
         "fru list group at offset 4 runs past the 8 data bytes."},
        {"a level answer under 7 bytes",
         "",
         {"bpa 0x103 answer a200ff88 0 00000203"},
         {"listfrus", "-p", "103"},
         "Non-Documented option for 10/02.\n"
         "Fru_Id Fru_Type Fru_Cage Fru_Bpa_Addr Fru_Ucode_Level Expected_Ucode_Level\n"
         "90 46 1 90 405 405\n80 f6 ff 0 1a52 1a52\n",
         nullptr,
         "id=0x88, cg=0xff. No level answer, rc=1330 (0x532). Not entered."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.scenario, c.scenario.empty());
        for (const auto& l : c.controls) control(l);
        const size_t from = trace_lines();
        const auto r = partflash(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 0);
        if (c.check) c.check(payloads(kB));
        if (c.trace != nullptr) {
            EXPECT_TRUE(traced(from, c.trace));
        }
    }
}

// ------------------------------------------------------------ installations

// The versions of the record's lines after its header; the newest line's
// date and time (local, "MM/DD/YYYY hh:mm:ss") checked against the clock
// around the run that wrote it.
std::vector<std::string> record_versions(time_t before, time_t after) {
    const auto lines = qvtest::read_lines(kRecord);
    std::vector<std::string> out;
    if (lines.empty()) return out;
    EXPECT_EQ(lines[0], "Version Last-Installed");
    for (size_t i = 1; i < lines.size(); ++i) {
        char ver[16] = {};
        tm t{};
        const bool read = sscanf(lines[i].c_str(), "%15s %d/%d/%d %d:%d:%d", ver, &t.tm_mon,
                                 &t.tm_mday, &t.tm_year, &t.tm_hour, &t.tm_min, &t.tm_sec) == 7;
        EXPECT_TRUE(read && lines[i].size() == strlen(ver) + 20) << lines[i];
        out.push_back(ver);
        if (i + 1 < lines.size()) continue;
        t.tm_mon -= 1;
        t.tm_year -= 1900;
        t.tm_isdst = -1;
        const time_t when = mktime(&t);
        EXPECT_TRUE(when >= before - 1 && when <= after + 1) << lines[i];
    }
    return out;
}

TEST_F(Partflash, FrameInstall) {
    start();
    const time_t before = time(nullptr);
    const auto r = partflash({"installframe", "1a52", "-m", kMtmsA});
    EXPECT_EQ(r.out, "0\n\n");
    // The BPCs side by side, each after minlic on for its side; the BPRs and
    // the BPA's MDA, the other side taken out of minlic before its turn; the
    // cages' DCAs then MDAs (cage 0 never); minlic off for the side in it.
    EXPECT_EQ(install_events(),
              (Log{"on 101",        "dl 101/255/0",  "on 102",      "dl 102/255/0", "on 101",
                   "dl 101/255/88", "dl 101/255/8f", "off 101",     "on 102",       "dl 102/255/88",
                   "off 102",       "on 101",        "dl 101/1/90", "dl 101/1/91",  "dl 101/1/98",
                   "dl 101/1/99",   "dl 101/3/90",   "dl 101/3/91", "dl 101/3/92",  "dl 101/3/98",
                   "off 101"}));
    using R = ucfix::Release;
    struct Want {
        uint32_t vport;
        uint8_t cage, id;
        uint16_t level;
    };
    const Want wants[] = {
        {kA1, 255, 0x80, R::kBpcLevel}, {kA2, 255, 0x80, R::kBpcLevel},
        {kA1, 255, 0x88, R::kBprLevel}, {kA2, 255, 0x88, R::kBprLevel},
        {kA1, 255, 0x8F, R::kMdaLevel}, {kA1, 1, 0x90, R::kDcaLevel},
        {kA1, 3, 0x91, R::kDcaLevel},   {kA1, 3, 0x92, ucfix::FrameRelease::kDcsLevel},
        {kA2, 1, 0x98, R::kDspLevel},   {kA1, 3, 0x98, R::kDspLevel},
        {kA1, 0, 0x90, 0x0100},
    };
    for (const Want& w : wants)
        EXPECT_EQ(view(w.vport, w.cage, w.id).this_level, w.level)
            << std::hex << w.vport << " " << int(w.cage) << " " << int(w.id);
    EXPECT_EQ(view(kA1, 0, 0x90).erases, 0u);
    for (uint32_t v : {kA1, kA2}) EXPECT_NE(bpa_report(v).find("minlic=0"), std::string::npos);
    EXPECT_EQ(record_versions(before, time(nullptr)), Log{"1a52"});

    // At level but for cage 0 (never installed, so the status stays 1):
    // nothing to download, and the record follows.
    EXPECT_EQ(partflash({"listframes"}).out,
              "Frame-MTMS Frame-ID Installed-Version Status Port-Numbers\n"
              "9458-100A000001 1 1a52 1 101,102\n"
              "9458-100B000002 2 1a52 2 103\n");
    sim->clear_log();
    EXPECT_EQ(partflash({"installframe", "1a60", "-m", kMtmsA}).out, "0\n\n");
    EXPECT_TRUE(install_events().empty());
    EXPECT_EQ(record_versions(before, time(nullptr)), (Log{"1a52", "1a60"}));
    EXPECT_EQ(partflash({"installframe", "1a52", "-m", kMtmsA}).out, "0\n\n");
    EXPECT_EQ(record_versions(before, time(nullptr)), (Log{"1a60", "1a52"}));
}

TEST_F(Partflash, InstallFaults) {
    struct Case {
        const char* name;
        std::vector<std::string> controls;
        const char* version;
        std::string out;
        Log events;         // empty: not checked
        const char* trace;  // a trace line it leaves; null none
        std::function<void()> check;
    };
    const std::string a = "on 101";
    const Case cases[] = {
        {"a stuck bit on cage 1's first DCA: its code, and cage 3 is installed",
         {"feprom 0x101 1 0x90 stuckbit program"},
         "1a54",
         "1334\n 10118751\n",
         {"on 101", "dl 101/1/90", "dl 101/1/91", "dl 101/1/98", "dl 101/1/99", "dl 101/3/90",
          "dl 101/3/91", "dl 101/3/92", "dl 101/3/98", "off 101"},
         nullptr,
         [this] {
             EXPECT_TRUE(view(kA1, 1, 0x90).rom_bad);
             EXPECT_EQ(view(kA1, 3, 0x90).this_level, ucfix::Release::kDcaLevel);
             EXPECT_EQ(view(kA1, 3, 0x98).this_level, ucfix::Release::kDspLevel);
         }},
        // The FRU's SDES area names the failure; an answer without the area
        // is no verdict either, not a sector programmed well.
        {"an SDES failure on cage 3's DCA-RH",
         {"feprom 0x101 3 0x92 sdes 0xA2"},
         "1a54",
         "162\n 10118751\n",
         {},
         nullptr,
         nullptr},
        {"the same DCA-RH's SDES read answered without data",
         {"feprom 0x101 3 0x92 sdes 0xA2", "bpa 0x101 answer 7800920301201c 0"},
         "1a54",
         "1341\n 10118751\n",
         {},
         "SDES read of 28 bytes answered without its count. rc=1341.",
         nullptr},
        {"a non-redundant DCA in cage 3 skips its DCAs, not its MDA",
         {"feprom 0x101 3 0x92 redundant 0"},
         "1a54",
         "0\n\n",
         {"on 101", "dl 101/1/90", "dl 101/1/91", "dl 101/1/98", "dl 101/1/99", "dl 101/3/98",
          "off 101"},
         "Frame::install: DCAs in cage=3 are not redundant. Skip group.",
         [this] {
             EXPECT_EQ(view(kA1, 3, 0x90).erases, 0u);
             EXPECT_EQ(view(kA1, 3, 0x98).this_level, ucfix::Release::kDspLevel);
         }},
        // The BPC's failure ends the installation, out of minlic; the
        // reference code is the side's whose power says so, the secondary's
        // winning.
        {"a BPC that fails, sides A and B",
         {},
         "1a55",
         "1303\n 10118751\n",
         {"on 101", "off 101"},
         nullptr,
         nullptr},
        {"a BPC that fails, side bits 0x03 and none",
         {"bpa 0x101 side=3", "bpa 0x102 side=0"},
         "1a55",
         "1303\n 10118751\n",
         {},
         nullptr,
         nullptr},
        {"a BPC that fails, side bits 0x01 and none",
         {"bpa 0x102 side=0"},
         "1a55",
         "1303\n 10118750\n",
         {},
         nullptr,
         nullptr},
        {"a BPC that fails, no side bits",
         {"bpa 0x101 side=0", "bpa 0x102 side=0"},
         "1a55",
         "1303\n\n",
         {},
         nullptr,
         nullptr},
        {"a BPC in boot mode and a DCF without its record",
         {"bpa 0x101 bootmode=1"},
         "1a54",
         "83\n\n",
         {},
         "Frame::install: Error. BPC record (type 0xf6) not in dcf for side=0.",
         [this] {
             for (const auto& c : commands())
                 EXPECT_TRUE(c.find(" 78") == std::string::npos ||
                             c.find(" 780000") != std::string::npos)
                     << c;  // the boot-mode steps only
         }},
        {"no AC", {"bpa 0x102 state=0xC2"}, "1a52", "1320\n\n", {}, nullptr, nullptr},
        {"no AC, the power state answered with the side bits alone",
         {"bpa 0x102 state=0xC2", "bpa 0x102 answer 9700 0 02"},
         "1a52",
         "1312\n\n",
         {},
         nullptr,
         [this] { EXPECT_TRUE(install_events().empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kRecord.c_str());
        start();
        for (const auto& l : c.controls) control(l);
        const size_t from = trace_lines();
        EXPECT_EQ(partflash({"installframe", c.version, "-m", kMtmsA}).out, c.out);
        if (!c.events.empty()) {
            EXPECT_EQ(install_events(), c.events);
        }
        for (uint32_t v : {kA1, kA2}) EXPECT_NE(bpa_report(v).find("minlic=0"), std::string::npos);
        EXPECT_EQ(access(kRecord.c_str(), F_OK), c.out == "0\n\n" ? 0 : -1);
        if (c.trace != nullptr) {
            EXPECT_TRUE(traced(from, c.trace));
        }
        if (c.check) c.check();
    }
}

// An image that is not a regular file, a pipe nobody writes, cannot be
// opened: its FRU fails with 1303 at once, the other FRUs are installed,
// and the BPA leaves minlic.
TEST_F(Partflash, ImageThatIsNotAFile) {
    start();
    const std::string image = std::string(kDir) + "dcs.img";
    unlink(image.c_str());
    ASSERT_EQ(mkfifo(image.c_str(), 0644), 0);
    const size_t from = trace_lines();
    const auto r = bounded_partflash(std::string("installframe 1a54 -m ") + kMtmsA);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "1303\n 10118751\n");
    for (uint32_t v : {kA1, kA2}) EXPECT_NE(bpa_report(v).find("minlic=0"), std::string::npos);
    EXPECT_EQ(view(kA1, 3, 0x90).this_level, ucfix::Release::kDcaLevel);
    EXPECT_EQ(view(kA1, 3, 0x92).erases, 0u);
    EXPECT_TRUE(traced(from, "UcodeFile: Not a regular file=" + image + ". rc=1303"));
    EXPECT_EQ(access(kRecord.c_str(), F_OK), -1);
}

// ------------------------------------------------------------ the record

TEST_F(Partflash, LastInstallRecord) {
    umask(022);
    const std::string old = "Version Last-Installed\n1a00 01/02/2004 03:04:05\n";
    // An entry that cannot be read ends the reading: it and what follows go.
    ucfix::write_text(kRecord, old + "zz 01/02/2004 03:04:05\n1b00 01/02/2004 03:04:05\n");
    const time_t before = time(nullptr);
    auto r = partflash({"modifylastinstall", "1a60"});
    EXPECT_EQ(r.out, "Non-Documented option for 10/02.\n");
    EXPECT_EQ(r.status, 0);
    const auto lines = qvtest::read_lines(kRecord);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "1a00 01/02/2004 03:04:05");
    EXPECT_EQ(record_versions(before, time(nullptr)), (Log{"1a00", "1a60"}));
    struct stat st {};
    ASSERT_EQ(stat(kRecord.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0664 less the umask

    // A link planted where the record used to be prepared is never followed.
    ASSERT_EQ(symlink("/tmp/planted", "/tmp/last_installed.tmp"), 0);
    EXPECT_EQ(partflash({"modifylastinstall", "1a52"}).status, 0);
    char target[64] = {};
    ASSERT_GT(readlink("/tmp/last_installed.tmp", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/tmp/planted");
    EXPECT_EQ(access("/tmp/planted", F_OK), -1);
    EXPECT_EQ(record_versions(before, time(nullptr)), (Log{"1a00", "1a60", "1a52"}));
    unlink("/tmp/last_installed.tmp");

    // A directory that cannot be written: the record stays, nothing lands in
    // /tmp, and the trace names the failure.
    const std::string kept = qvtest::slurp(kRecord);
    ASSERT_EQ(mount(kDir, kDir, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, kDir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    const size_t from = trace_lines();
    EXPECT_EQ(partflash({"modifylastinstall", "1b00"}).status, 0);
    EXPECT_EQ(qvtest::slurp(kRecord), kept);
    EXPECT_TRUE(traced(from,
                       "ver=0x1b00. Error openning /var/vyt/correctiveservice/frame/"
                       "last_installed.XXXXXX for output."));
    EXPECT_EQ(qvtest::shell("ls /tmp | grep last_installed").out, "");
    ASSERT_EQ(umount(kDir), 0);

    // What is not a record, a pipe nobody writes or a device without end,
    // is read without waiting and written anew.
    auto not_a_record = [&](const std::string& what) {
        SCOPED_TRACE(what);
        unlink(kRecord.c_str());
        if (what == "a pipe")
            ASSERT_EQ(mkfifo(kRecord.c_str(), 0644), 0);
        else
            ASSERT_EQ(symlink(what.c_str(), kRecord.c_str()), 0);
        const size_t at = trace_lines();
        const time_t start = time(nullptr);
        const auto run = bounded_partflash("modifylastinstall 1b00");
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, 0);
        struct stat st {};
        ASSERT_EQ(lstat(kRecord.c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode));  // read below without waiting
        EXPECT_EQ(record_versions(start, time(nullptr)), Log{"1b00"});
        EXPECT_TRUE(traced(at, "ver=0x1b00. Record not read (not a regular file), written anew"));
    };
    not_a_record("a pipe");
    not_a_record("/dev/zero");
    expect_children_small();
}

// A damaged record: the entries before the first line that is not one are
// kept as they stand, never words of other lines joined into entries.
TEST_F(Partflash, DamagedLastInstallRecord) {
    const std::string head = "Version Last-Installed\n", a = "1a00 01/02/2004 03:04:05\n",
                      b = "1b00 05/06/2007 08:09:10\n";
    const struct {
        const char* name;
        std::string text;
        Log kept;  // the versions before the new entry's
    } cases[] = {
        {"a line without its time", head + a + "1c00 01/02/2004\n" + b, {"1a00"}},
        {"a line with a word more", head + "1c00 01/02/2004 03:04:05 x\n" + a, {}},
        {"a time cut short", head + a + "1c00 01/02/2004 03:0\n" + b, {"1a00"}},
        {"a date of another form", head + a + "1c00 1/2/2004 03:04:05\n", {"1a00"}},
        {"a version of five digits", head + a + "1ffff 01/02/2004 03:04:05\n" + b, {"1a00"}},
        {"a word of 100000 bytes",
         head + a + "1c00 " + std::string(100000, 'x') + " 0\n",
         {"1a00"}},
        {"no header", a + b, {"1a00", "1b00"}},
        {"blank lines, 0x, the last line without its newline",
         head + "\n" + a + "  \n0x1b00 05/06/2007 08:09:10",
         {"1a00", "1b00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ucfix::write_text(kRecord, c.text);
        const time_t before = time(nullptr);
        EXPECT_EQ(partflash({"modifylastinstall", "1a60"}).status, 0);
        Log want = c.kept;
        want.push_back("1a60");
        EXPECT_EQ(record_versions(before, time(nullptr)), want);
        if (!c.kept.empty()) {
            EXPECT_EQ(qvtest::read_lines(kRecord)[1], a.substr(0, a.size() - 1));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new installer::JotterdEnv);
    return RUN_ALL_TESTS();
}
