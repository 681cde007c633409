// VPD collection of the real fabricd against a generated fabric whose BPAs
// answer the VPD reads: the records it stores for the frame's power
// assemblies, the switch chassis with their risers and the adapters (golden
// files, and partreport's text of them), riser pulls and plugs, a read that
// fails, a FRU list sent again and a full file system under the VPD files.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <list>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "partdata/vpddb.h"
#include "qvtest/testsupport.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_vpd.scn";
constexpr const char* TO_OPERATIONAL = "VNM_Init state change PROCESS_SMAS -> OPERATIONAL";
constexpr const char* GOLDEN = QV_SOURCE_DIR "/fabricd/vnm_comm/test/golden/vpd/";
constexpr const char* DATA_DIR = "/opt/vyt/data";
constexpr unsigned kFrame = fabricgen::kSwitchFrame;
// The frame's two power assemblies: the generator's and a second one.
constexpr unsigned kSide1 = fabricgen::kBpaVport + kFrame;
constexpr unsigned kSide2 = 0x3000 + kFrame;

off_t size_of(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_size : -1;
}

std::string hex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// Where a record's time stamp lies in its file image: found by encoding a
// record whose stamp is all 'T'.
template <class Rec>
size_t stamp_at() {
    Rec r;
    std::memset(r.timestamp, 'T', sizeof r.timestamp);
    std::string img(Rec::SIZE, '\0');
    partdata::encode(r, reinterpret_cast<uint8_t*>(img.data()));
    return img.find(std::string(VPD_TIMESTAMP_SIZE, 'T'));
}

// A table file as compared with its golden file: each record's time stamp
// replaced by 'T's, and the records in the order of their bytes (location
// word first).  Both depend on the run: a record is appended when its
// device's last reply comes, and the two CECs answer in either order.
template <class Rec>
std::string masked(const std::string& bytes) {
    const size_t at = stamp_at<Rec>();
    std::vector<std::string> recs;
    for (size_t r = 0; r + Rec::SIZE <= bytes.size(); r += Rec::SIZE) {
        recs.push_back(bytes.substr(r, Rec::SIZE));
        recs.back().replace(at, VPD_TIMESTAMP_SIZE, VPD_TIMESTAMP_SIZE, 'T');
    }
    std::sort(recs.begin(), recs.end());
    std::string out;
    for (const std::string& r : recs) out += r;
    return out + bytes.substr(recs.size() * Rec::SIZE);
}

// partreport -y all's text in the same order: each table's records sorted
// (a record is its "location id:" block with the blocks up to the next
// one: a chassis' risers stay with it), the table headers kept in place.
std::string in_order(const std::string& text) {
    std::string out;
    std::vector<std::string> records;
    auto flush = [&] {
        std::sort(records.begin(), records.end());
        for (const std::string& r : records) out += r;
        records.clear();
    };
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find("\n\n", from);
        end = end == std::string::npos ? text.size() : end + 2;
        std::string block = text.substr(from, end - from);
        from = end;
        if (block.rfind("show ", 0) == 0) {
            flush();
            const size_t nl = block.find('\n') + 1;
            out += block.substr(0, nl);
            block = block.substr(nl);
        }
        if (block.empty()) continue;
        if (records.empty() || block.rfind("location id:", 0) == 0)
            records.push_back(block);
        else
            records.back() += block;
    }
    flush();
    return out;
}

// Compares a table file byte for byte with its golden file (stamps masked);
// QV_REGEN_GOLDEN=1 writes the golden file from this run instead.
template <class Rec>
::testing::AssertionResult same_as_golden(const char* path, const std::string& name) {
    const std::string got = masked<Rec>(slurp(path));
    const std::string file = GOLDEN + name;
    if (std::getenv("QV_REGEN_GOLDEN") != nullptr) {
        std::ofstream(file, std::ios::binary) << got;
        return ::testing::AssertionSuccess();
    }
    const std::string want = slurp(file);
    if (got == want) return ::testing::AssertionSuccess();
    auto out = ::testing::AssertionFailure();
    out << path << " differs from " << file << ": " << got.size() << " bytes, golden "
        << want.size() << " (" << Rec::SIZE << " per record)";
    const size_t n = std::min(got.size(), want.size());
    size_t i = 0;
    while (i < n && got[i] == want[i]) ++i;
    if (i < n) {
        out << "; first difference in record " << i / Rec::SIZE << " (in byte order) at its byte "
            << i % Rec::SIZE << ": got";
        for (size_t k = i; k < std::min(n, i + 16); ++k) out << ' ' << hex(uint8_t(got[k]));
        out << ", golden";
        for (size_t k = i; k < std::min(n, i + 16); ++k) out << ' ' << hex(uint8_t(want[k]));
    }
    return out;
}

// partreport's text with every time stamp ("Fri Dec 18 14:58:44 UTC 2026")
// masked, its records in order (in_order) for -y all, against its golden
// file (QV_REGEN_GOLDEN=1 writes it).
::testing::AssertionResult report_as_golden(const std::vector<std::string>& args,
                                            const std::string& name) {
    std::vector<std::string> argv{qvtest::bin("partreport")};
    argv.insert(argv.end(), args.begin(), args.end());
    const qvtest::RunResult r = qvtest::run(argv, {"QV_TIME_SCALE=0.1"});
    static const std::regex stamp(
        "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:"
        "[0-9]{2} [A-Z]+ [0-9]{4}");
    std::string got = std::regex_replace(r.out, stamp, "<time stamp>");
    if (args.size() == 2 && args[1] == "all") got = in_order(got);
    const std::string file = GOLDEN + name;
    if (std::getenv("QV_REGEN_GOLDEN") != nullptr) std::ofstream(file) << got;
    const std::string want = slurp(file);
    // A sanitized build reports on the standard error.
    if (r.err.find("Sanitizer") != std::string::npos ||
        r.err.find("runtime error:") != std::string::npos)
        return ::testing::AssertionFailure() << "partreport: " << r.err;
    if (got == want && r.status == 0) return ::testing::AssertionSuccess();
    std::istringstream g(got), w(want);
    std::string gl, wl;
    int line = 1;
    while (std::getline(g, gl) && std::getline(w, wl) && gl == wl) ++line;
    return ::testing::AssertionFailure()
           << "partreport status " << r.status << "; its text differs from " << file << " at line "
           << line << ":\n  got:    " << gl << "\n  golden: " << wl;
}

class FabricdVpdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The records' time stamps are local time: the same zone every run.
        setenv("TZ", "UTC", 1);
        tzset();
        fresh_logs();
    }
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
        if (mounted) ::umount2(DATA_DIR, MNT_DETACH);
    }

    // Two NSBs of one plane (frame 1, cages 1 and 2) and two CECs of eight
    // adapters; the BPA lists and answers the VPD FRUs.
    // `before`: control lines given to the simulator before fabricd starts.
    // `two_bpas`: the frame has a second power assembly, and a console
    // lists both (partreport's network stanzas).
    void start(const std::vector<std::string>& before = {}, bool two_bpas = false) {
        auto s = fabricgen::Shape::uniform(1, 1, 0, 2);
        s.cecs = 2;
        auto f = fabricgen::generate(s);
        fabricgen::Fabric::CspOptions o;
        o.states = {"window", "past"};
        o.vpd = true;
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        std::string text = slurp(SCENARIO);
        if (two_bpas) {
            text += "bpa vport=" + hex(kSide2) + " frame=" + std::to_string(kFrame) +
                    " level=0x02010304 vpd=1\n" +
                    "console ip=127.0.0.1 mtms=7315-C01*HMC0001 bpas=" + hex(kSide1) + "," +
                    hex(kSide2) + "\n";
        }
        std::string err;
        sim = simulator_on(text, &err);
        ASSERT_TRUE(sim) << err;
        for (const std::string& line : before)
            ASSERT_EQ(sim->control(line).substr(0, 2), "OK") << line;
        daemon.start({});
        ASSERT_TRUE(wait_init(TO_OPERATIONAL)) << slurp(INIT_LOG) << daemon.out_text();
    }

    // Every device's record is in: the BPA, both chassis, 16 adapters.
    ::testing::AssertionResult collected(size_t chassis_writes = 2) {
        if (wait_init("write to bpa table", 1) &&
            wait_init("write to switch table", chassis_writes) &&
            wait_init("write to sma table", 16))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << slurp(INIT_LOG);
    }

    chassisVPD chassis(unsigned cage) {
        chassisVPD c;
        EXPECT_EQ(vpdDB(0).getSwitchvpd(fabricgen::kSwitchFrame, cage, c), 0);
        return c;
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon;
    bool mounted = false;
};

// A frame with two power assemblies, two switch chassis with their risers
// and two CECs of eight adapters: the three files equal their golden files,
// and partreport prints them as its golden text.
TEST_F(FabricdVpdTest, TheFabricsRecordsAreTheGoldenOnes) {
    ASSERT_NO_FATAL_FAILURE(start({}, true));
    ASSERT_TRUE(collected());
    bpaVPD b;
    ASSERT_TRUE(eventually([&] {
        return vpdDB(0).getBPAvpd(kFrame, 255, b) == 0 && !b.bpc2_fru.getPN().empty();
    })) << slurp(INIT_LOG);
    EXPECT_EQ(b.bpc2_fru.getYL(), "P2-X4");
    // Each side's FRUs are read from its own power assembly.
    EXPECT_NE(b.bpc2_fru.getSN(), b.bpc1_fru.getSN());
    EXPECT_EQ(b.bpd2_fru[2].getYL(), "P2-X1");
    EXPECT_FALSE(b.bpr1_fru[0].getPN().empty());
    EXPECT_TRUE(same_as_golden<chassisVPD>(VPD_CHASSIS_FILE, "chassis_vpd.db"));
    EXPECT_TRUE(same_as_golden<bpaVPD>(VPD_BPA_FILE, "bpa_vpd.db"));
    EXPECT_TRUE(same_as_golden<smaVPD>(VPD_SMA_FILE, "sma_vpd.db"));

    // The switch-list client's stand-in names the two chassis of network 1.
    ::mkdir("/opt/vyt/bin", 0755);
    ::unlink("/opt/vyt/bin/swnetcli");
    ASSERT_EQ(::symlink(QV_SOURCE_DIR "/partreport/test/swnetcli.sh", "/opt/vyt/bin/swnetcli"), 0);
    std::ofstream("/tmp/swnetcli.lines") << kFrame << " 1 SW_CHIP 0 0x1a 1 0 7 0x0\n"
                                         << kFrame << " 2 SW_CHIP 4 0x1a 1 0 7 0x0\n";
    EXPECT_TRUE(report_as_golden({"-y", "all"}, "partreport_all.txt"));
    EXPECT_TRUE(report_as_golden({"-y", "netvpd", "-n", "1"}, "partreport_netvpd.txt"));
}

// The list of the frame's first power assembly sent again (the assembly
// went down and came back): its FRUs stay side 1's, no side-2 reads are
// made and the record stays one.
TEST_F(FabricdVpdTest, AListSentAgainBySide1StaysSide1) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(collected());
    const size_t lists = count_init("VN_FRUINFO");
    ASSERT_EQ(sim->control("async bpadown " + hex(kSide1)).substr(0, 2), "OK");
    ASSERT_EQ(sim->control("async bpaup " + hex(kSide1)).substr(0, 2), "OK");
    ASSERT_TRUE(wait_init("VN_FRUINFO", lists + 1)) << slurp(INIT_LOG);
    // A riser pulled and put back: its read goes out after any read the
    // list made, so once it is stored those replies are in.
    ASSERT_EQ(sim->control("riser unplug 1001 1 5").substr(0, 2), "OK");
    ASSERT_TRUE(eventually([&] { return chassis(1).riser[5].riser_fru.getPN().empty(); }));
    ASSERT_EQ(sim->control("riser plug 1001 1 5").substr(0, 2), "OK");
    ASSERT_TRUE(eventually([&] { return chassis(1).riser[5].riser_fru.getPN() == "24P7010"; }))
        << slurp(INIT_LOG);
    bpaVPD b;
    ASSERT_EQ(vpdDB(0).getBPAvpd(kFrame, 255, b), 0);
    EXPECT_EQ(b.bpc2_fru.getPN(), "");
    EXPECT_EQ(b.bpr2_fru[0].getPN(), "");
    EXPECT_FALSE(b.bpc1_fru.getPN().empty());
    EXPECT_EQ(size_of(VPD_BPA_FILE), off_t(bpaVPD::SIZE));
    EXPECT_EQ(count_init(" BPA number 2 "), 0u) << slurp(INIT_LOG);
}

// The VPD files on a full file system: the last run's files are kept as
// ".old", every store fails with a trace and the daemon goes on; once
// there is room again the next update stores every record.
TEST_F(FabricdVpdTest, AFullFileSystemLosesNoRecord) {
    ASSERT_EQ(::mount("qvtest", DATA_DIR, "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    mounted = true;
    const std::string old_chassis(2 * chassisVPD::SIZE, 'C'), old_bpa(bpaVPD::SIZE, 'B');
    std::ofstream(VPD_CHASSIS_FILE, std::ios::binary) << old_chassis;
    std::ofstream(VPD_BPA_FILE, std::ios::binary) << old_bpa;
    std::ofstream(VPD_SMA_FILE, std::ios::binary) << "";
    {
        // A file that takes every byte left.
        std::ofstream fill(std::string(DATA_DIR) + "/filler", std::ios::binary);
        const std::string page(4096, 'x');
        while (fill.write(page.data(), long(page.size())) && fill.flush()) {
        }
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(collected());
    EXPECT_TRUE(wait_init("failed, kept for the next update", 19)) << slurp(INIT_LOG);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(slurp(std::string(VPD_CHASSIS_FILE) + ".old"), old_chassis);
    EXPECT_EQ(slurp(std::string(VPD_BPA_FILE) + ".old"), old_bpa);
    EXPECT_EQ(size_of(VPD_SMA_FILE), 0);

    // Room again; a riser change is a message the task takes, and its
    // VPD step updates every device.
    ASSERT_EQ(::unlink((std::string(DATA_DIR) + "/filler").c_str()), 0);
    ASSERT_EQ(sim->control("riser unplug 1001 2 3").substr(0, 2), "OK");
    // Any message the task takes stores the records again; the riser
    // change may come after that one.
    EXPECT_TRUE(eventually([&] {
        chassisVPD c;
        return size_of(VPD_SMA_FILE) == off_t(16 * smaVPD::SIZE) &&
               size_of(VPD_BPA_FILE) == off_t(bpaVPD::SIZE) &&
               size_of(VPD_CHASSIS_FILE) == off_t(2 * chassisVPD::SIZE) &&
               vpdDB(0).getSwitchvpd(kFrame, 2, c) == 0 && c.riser[3].riser_fru.getPN().empty();
    })) << slurp(INIT_LOG);
    bpaVPD b;
    ASSERT_EQ(vpdDB(0).getBPAvpd(kFrame, 255, b), 0);
    EXPECT_EQ(b.frame_mtms.getTM(), "9458-100");
    std::list<smaVPD> smas;
    ASSERT_EQ(vpdDB(0).getSMAvpd(1, 1, 2, smas), 0);
    ASSERT_FALSE(smas.empty());
    EXPECT_EQ(smas.front().loc_id.network, 1u);
    EXPECT_EQ(chassis(2).riser[3].riser_fru.getPN(), "");
    EXPECT_EQ(chassis(2).riser[4].riser_fru.getPN(), "24P7010");
    EXPECT_TRUE(daemon.running());
}

TEST_F(FabricdVpdTest, CollectsTheFabricsVpd) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(collected());

    bpaVPD b;
    ASSERT_EQ(vpdDB(0).getBPAvpd(fabricgen::kSwitchFrame, 255, b), 0);
    EXPECT_EQ(b.frame_mtms.getTM(), "9458-100");
    EXPECT_EQ(b.bpc1_fru.getYL(), "P1-X4");
    EXPECT_EQ(b.bpc1_fru.getCC(), "2B5A");
    EXPECT_EQ(b.bpr1_fru[2].getYL(), "P1-V3");
    EXPECT_FALSE(b.bpd1_fru[0].getPN().empty());

    const chassisVPD c = chassis(1);
    EXPECT_EQ(c.sw_mtms.getTM(), "9458-SW1");
    EXPECT_EQ(c.sw_fru.getDS(), "Switch board");
    EXPECT_EQ(c.sw_fru.getYL(), "P1");
    EXPECT_EQ(c.dca1_fru.getYL(), "E1");
    EXPECT_EQ(c.dca1_fru.getCC(), "51F9");
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(c.riser[r].riser_fru.getYL(), "P1-C" + std::to_string(r + 1));
        EXPECT_EQ(c.riser[r].riser_fru.getPN(), "24P7010");
    }
    // Slot 8 carries chip 0, ports 2 and 3: the cable to the other NSB or
    // an adapter shows as its neighbour.
    EXPECT_EQ(c.loc_id.network, 1u);

    std::list<smaVPD> smas;
    ASSERT_EQ(vpdDB(0).getSMAvpd(1, 1, 1, smas), 0);
    ASSERT_FALSE(smas.empty());
    EXPECT_EQ(smas.front().sma_fru.getDS(), "Switch adapter");
    EXPECT_EQ(smas.front().cec_mtms.getTM(), "8155-412");
    EXPECT_EQ(smas.front().cec_mtms.getSE(), "1000001");
    EXPECT_NE(smas.front().neighbor_id.to_u32(), 0u);
    EXPECT_EQ(smas.front().loc_id.network, 1u);
}

// A riser pulled and put back: the chassis record is rewritten in place,
// without and then with the riser.
TEST_F(FabricdVpdTest, RiserPullAndPlugRewriteTheChassis) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(collected());
    const off_t before = size_of(VPD_CHASSIS_FILE);
    ASSERT_EQ(sim->control("riser unplug 1001 1 5").substr(0, 2), "OK");
    EXPECT_TRUE(eventually([&] { return chassis(1).riser[5].riser_fru.getPN().empty(); }))
        << slurp(INIT_LOG);
    ASSERT_EQ(sim->control("riser plug 1001 1 5").substr(0, 2), "OK");
    EXPECT_TRUE(eventually([&] { return chassis(1).riser[5].riser_fru.getPN() == "24P7010"; }))
        << slurp(INIT_LOG);
    EXPECT_EQ(chassis(1).riser[5].riser_fru.getYL(), "P1-C6");
    EXPECT_EQ(size_of(VPD_CHASSIS_FILE), before);
}

// The first EEPROM read is answered with a remote error: every record is
// still stored, the failed FRU counted as one without VPD and logged so.
TEST_F(FabricdVpdTest, ARemoteErrorLosesNoRecord) {
    ASSERT_NO_FATAL_FAILURE(start({"fault bpastatus 6 type=18"}));
    ASSERT_TRUE(collected());
    EXPECT_EQ(count_init("remote error 6 for frame 1001"), 1u) << slurp(INIT_LOG);
    EXPECT_NE(slurp(XLOG).find("F0F3"), std::string::npos) << slurp(XLOG);
    size_t empty = 0;
    for (unsigned cage : {1u, 2u}) {
        const chassisVPD c = chassis(cage);
        empty += c.sw_mtms.getTM().empty() + c.sw_fru.getPN().empty() + c.dca1_fru.getPN().empty();
        for (const riser_vpd_t& r : c.riser) empty += r.riser_fru.getPN().empty();
    }
    bpaVPD b;
    ASSERT_EQ(vpdDB(0).getBPAvpd(fabricgen::kSwitchFrame, 255, b), 0);
    empty += b.frame_mtms.getTM().empty() + b.bpc1_fru.getPN().empty();
    for (int i = 0; i < 3; ++i)
        empty += b.bpd1_fru[i].getPN().empty() + b.bpr1_fru[i].getPN().empty();
    EXPECT_EQ(empty, 1u);
}

}  // namespace
