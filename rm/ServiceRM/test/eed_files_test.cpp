// Where an event's extended error data lies on the console: the slot ring
// and its removals, slot names and file kinds, the area checks, the
// partition-identification split and the argument check, and the partition
// map collected by the console command (its stand-in of the sandbox).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "seEEDFiles.h"
#include "srmcommon/srm_values.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::set<std::string> filesIn(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

struct Area {
    fs::path dir;
    explicit Area(const char* name) : dir(fs::path("/tmp") / name) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
};

TEST(EedSlots, RingPlacesReusesAndRemovesOnlyTheFormerNamesFiles) {
    Area area("eed-ring");
    EedSlots ring(area.dir.string());
    // Slot 1 first; slot 2 holds a name that extends slot 1's.
    EXPECT_EQ(1, ring.add("A_B_C_1"));
    EXPECT_EQ(2, ring.add("A_B_C_1.5"));
    EXPECT_EQ(3, ring.add("A_B_C_10"));
    // A name that begins a stored one reuses its slot and removes nothing.
    touch(area.dir / "A_B_C_1.snap.pax.Z");
    touch(area.dir / "A_B_C_1.PMap");
    touch(area.dir / "A_B_C_1.5.chkstop.pax.Z");
    touch(area.dir / "A_B_C_10.PMap");
    touch(area.dir / "A_B_C_1x");
    EXPECT_EQ(1, ring.add("A_B_C_"));
    EXPECT_EQ(5u, filesIn(area.dir).size());
    for (int n = 4; n <= 19; ++n) EXPECT_EQ(n, ring.add("N_" + std::to_string(n)));
    EXPECT_EQ(0, ring.add("N_20th"));
    ASSERT_TRUE(ring.name(1));
    EXPECT_EQ("A_B_C_1", *ring.name(1));
    // The 21st new name takes slot 1 again.
    EXPECT_EQ(1, ring.add("Z_21st"));
    EXPECT_EQ("Z_21st", *ring.name(1));
    EXPECT_EQ((std::set<std::string>{"A_B_C_1.5.chkstop.pax.Z", "A_B_C_10.PMap", "A_B_C_1x"}),
              filesIn(area.dir));
    EXPECT_FALSE(ring.name(kEEDSlots));
    EXPECT_FALSE(ring.name(-1));
    ASSERT_TRUE(ring.localPath(2, "/tmp/snapH.pax.Z.001"));
    EXPECT_EQ(area.dir.string() + "/A_B_C_1.5.snap.pax.Z",
              *ring.localPath(2, "/tmp/snapH.pax.Z.001"));
    EXPECT_EQ(area.dir.string() + "/A_B_C_10.PMap", *ring.pmapPath(3));
    EXPECT_FALSE(ring.localPath(20, "x"));
}

TEST(EedSlots, NamesAndKinds) {
    EXPECT_EQ("9117-570_10_ABCDE_B1_x_1_2",
              EedSlots::slotName("9117-570", "10 ABCDE", "B1/x", "1*2"));
    EXPECT_EQ("a_b__c_", EedSlots::slotName("a,b", nullptr, "c", ""));
    EXPECT_EQ(kEEDNameMax, EedSlots::slotName(std::string(300, 'm').c_str(), "s", "e", "t").size());
    struct {
        const char* remote;
        const char* kind;
    } const kinds[] = {
        {"/var/adm/ras/snapH.pax.Z.001", "snap.pax.Z"},
        {"snapC.pax.Z", "chkstop.pax.Z"},
        {"/tmp/trace.gz", "trace.gz"},
        {"/tmp/snapX.pax.Z", "snapX.pax.Z"},
    };
    for (const auto& k : kinds) EXPECT_EQ(k.kind, EedSlots::kind(k.remote)) << k.remote;
    EXPECT_FALSE(getEEDPath(20));
}

TEST(EedFiles, PathsInsideAnArea) {
    Area area("eed-inside");
    fs::create_directories("/tmp/eed-outside");
    touch("/tmp/eed-outside/secret");
    touch(area.dir / "kept");
    fs::create_symlink("/tmp/eed-outside/secret", area.dir / "link");
    fs::create_directory_symlink("/tmp/eed-outside", area.dir / "dirlink");
    const std::string a = area.dir.string();
    struct {
        std::string path;
        bool inside;
    } const cases[] = {
        {a + "/kept", true},
        {a + "/not-yet", true},
        {a + "/sub/../kept", true},
        {a, false},
        {a + "/", false},
        {a + "/../eed-outside/secret", false},
        {a + "/link", false},
        {a + "/dirlink/secret", false},
        {a + "x/file", false},
        {"kept", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.inside, pathInside(c.path.c_str(), a.c_str())) << c.path;
    std::string canonical;
    ASSERT_TRUE(pathInside((a + "/./x/../kept").c_str(), a.c_str(), &canonical));
    EXPECT_EQ(a + "/kept", canonical);
    EXPECT_FALSE(pathInside(nullptr, a.c_str()));
}

TEST(EedFiles, PartitionIdentificationsNamesAndOptions) {
    struct {
        std::string text;
        bool ok;
        const char *mt, *ms, *lpar;
    } const cases[] = {
        {"9117_570_10ABCDE_3", true, "9117_570", "10ABCDE", "3"},
        {"9117-570_10ABCDE_12", true, "9117-570", "10ABCDE", "12"},
        {"10ABCDE_3", false, "", "", ""},
        {"noseparator", false, "", "", ""},
        {"_10ABCDE_3", false, "", "", ""},
        {"MT__3", false, "", "", ""},
        {"MT_MS_", false, "", "", ""},
        {"_", false, "", "", ""},
        {std::string(25, 'm') + "_MS_1", false, "", "", ""},
        {std::string(10000, 'x') + "_a_b", false, "", "", ""},
    };
    for (const auto& c : cases) {
        std::string mt = "", ms = "", lpar = "";
        EXPECT_EQ(c.ok, ParseMTMSLParID(c.text, &mt, &ms, &lpar)) << c.text.substr(0, 40);
        EXPECT_EQ(c.mt, mt);
        EXPECT_EQ(c.ms, ms);
        EXPECT_EQ(c.lpar, lpar);
    }
    EXPECT_EQ("inv.xml", ParseRemoteFileName("/var/adm/tesmer/inv.xml"));
    EXPECT_EQ("plain", ParseRemoteFileName("plain"));
    EXPECT_EQ("", ParseRemoteFileName("dir/"));

    std::string v = "old";
    ParseFileDownloadOption("a;CMD_OPTIONS=-x -y;b", &v, ";CMD_OPTIONS=");
    EXPECT_EQ("-x -y", v);
    ParseFileDownloadOption("a;CMD_OPTIONS=tail", &v, ";CMD_OPTIONS=");
    EXPECT_EQ("tail", v);
    ParseFileDownloadOption("a;b", &v, ";CMD_OPTIONS=");
    EXPECT_EQ("", v);
    v = "kept";
    ParseFileDownloadOption("", &v, ";K=");
    EXPECT_EQ("kept", v);

    for (const char* bad : {"a;b", "x>y", ">", ";"}) EXPECT_EQ(1, __IllegalString(bad)) << bad;
    for (const char* good : {"", "-a -b", "a|b", "sub/inv.xml"})
        EXPECT_EQ(0, __IllegalString(good)) << good;
    EXPECT_EQ(0, __IllegalString(nullptr));
}

TEST(PartitionMap, RequestsInABurstArePacedFifteenSecondsApart) {
    PMapPacer pacer;
    const time_t t = 1'800'000'000;
    struct {
        time_t at;
        int count;
    } const requests[] = {{t, 0}, {t + 5, 1}, {t + 10, 2}, {t + 26, 0}, {t + 41, 1}, {t + 57, 0}};
    for (const auto& r : requests) EXPECT_EQ(r.count, pacer.next(r.at)) << r.at - t;
}

// The console command runs with its three arguments, the second of two
// requests in a burst 15 (scaled) seconds after the first.
TEST(PartitionMap, CommandWritesTheMapUnderTheSlotName) {
    fs::create_directories(kEEDArea);
    fs::remove("/var/qv/console/lsvyt.log");
    std::ofstream("/var/qv/console/pmap") << "lpar 1 n1\nlpar 2 n2\n";
    const int slot = CreateEEDPath("9117-570", "10ABCDE", "B1xxxxxx", "12/30/2026 10:00:00");
    ASSERT_GE(slot, 0);
    const std::optional<std::string> first = CollectVytPartitionMap("9117-570", "10ABCDE", slot);
    const std::optional<std::string> second = CollectVytPartitionMap("9117-570", "10ABCDE", slot);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::string(kEEDArea) + "/9117-570_10ABCDE_B1xxxxxx_12_30_2026_10:00:00.PMap",
              *first);
    EXPECT_FALSE(CollectVytPartitionMap("9117-570", "10ABCDE", 20));

    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        lines.clear();
        std::istringstream log(readFile("/var/qv/console/lsvyt.log"));
        for (std::string l; std::getline(log, l);) lines.push_back(l);
        if (lines.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(2u, lines.size());
    const std::regex form(R"(([0-9.]+) (.*))");
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_match(lines[0], m1, form)) << lines[0];
    ASSERT_TRUE(std::regex_match(lines[1], m2, form)) << lines[1];
    const std::string args = "[-c9117-570_10ABCDE][-w][-f" + *first + "]";
    EXPECT_EQ(args, m1[2].str());
    EXPECT_EQ(args, m2[2].str());
    // The stand-in stamps its line once it runs, so the start of each run
    // (tens of milliseconds on a loaded machine) is on both sides of the
    // pace: 0.3 s of pace against none stays apart by far more.
    const double apart = std::stod(m2[1].str()) - std::stod(m1[1].str());
    EXPECT_GE(apart, 15.0 * 0.02 - 0.05);
    // The stand-in writes after it logs: wait for the content.
    while (readFile(*first).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ("lpar 1 n1\nlpar 2 n2\n", readFile(*first));
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QV_TIME_SCALE", "0.02", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
