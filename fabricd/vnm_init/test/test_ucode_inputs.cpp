// The adapter microcode update list and the level rule at every entry
// point, a full disk under the list, and the test inputs of a run without
// hardware: the time-of-day test file, the device database from a file and
// the simulated switch events.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CSPInit.h"
#include "CecState.h"
#include "TestInputs.h"
#include "fabricmap/devicedb.h"
#include "tables_support.h"
#include "vnm/UcodeUpdate.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

using namespace tables_test;
using qvtest::slurp;
namespace fs = std::filesystem;

namespace {

constexpr const char* DIR = "/var/vyt/correctiveservice/adapter";
const std::string LIST = UcodeUpdate::UCODE_FILE;

std::vector<MSG*> drain(int q) {
    std::vector<MSG*> out;
    MSG* m = nullptr;
    timeval none{0, 1000};
    while (MSGtbl::msgtbl[q].GetMsg(m, &none) == 0 && m != nullptr) out.push_back(m);
    return out;
}

loc_id_t at_board(unsigned frame) {
    loc_id_t l = fmtest::loc(frame, 1, 4);
    l.type = NSB;
    return l;
}

struct Ucode : ::testing::Test {
    void SetUp() override {
        std::error_code ec;
        fs::remove_all(DIR, ec);
        fs::create_directories(DIR);
        VNM_Glob::setSNM(true);
        MSGtbl::msgtbl[OUTPUT_MSGQ].EmptyMSGQ();
        MSGtbl::msgtbl[INIT_MSGQ].EmptyMSGQ();
    }
    // What a case queued and did not read.
    void TearDown() override {
        sentTypes();
        for (MSG* m : drain(INIT_MSGQ)) delete m;
    }
    static void put(const std::string& text) { std::ofstream(LIST) << text; }
    static std::string text(const std::list<ucodeInfo>& l) {
        std::string s;
        for (const ucodeInfo& e : l)
            s += std::to_string(e.frame) + " " + std::to_string(e.cage) + " " + e.timestamp + ";";
        return s;
    }
};

}  // namespace

// ------------------------------------------------------------------ the list

TEST_F(Ucode, ListReadsAndUpdates) {
    struct Case {
        const char* file;  // nullptr: no file
        int frame, cage;   // the update; frame 0: a read only
        int rc;
        const char* after;  // the file afterwards (nullptr: gone)
        const char* read;   // the entries a read gives
    } cases[] = {
        {nullptr, 0, 0, -1, nullptr, ""},
        {nullptr, 3, 4, -1, nullptr, ""},
        {"3 4 A\n5 6 B\n3 4 C\n", 3, 4, 0, "5 6 B\n", "3 4 A;5 6 B;3 4 C;"},
        {"3 4 A\n", 3, 4, 0, nullptr, "3 4 A;"},
        {"5 6 B\n", 3, 4, 0, "5 6 B\n", "5 6 B;"},  // nothing of the CEC: as it was
        // A non-numeric frame ends the list; a last line without its
        // newline is kept; a level that is no safe token is skipped.
        {"1 2 A\nx 3 B\n4 5 C\n", 0, 0, 0, "1 2 A\nx 3 B\n4 5 C\n", "1 2 A;"},
        {"1 2 A\n4 5 C", 0, 0, 0, "1 2 A\n4 5 C", "1 2 A;4 5 C;"},
        {"1 2 ../x\n1 3 a/b\n1 4 ok-1.2_X\n", 0, 0, 0, "1 2 ../x\n1 3 a/b\n1 4 ok-1.2_X\n",
         "1 4 ok-1.2_X;"},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(LIST, ec);
        if (c.file != nullptr) put(c.file);
        UcodeUpdate u;
        std::list<ucodeInfo> got{{9, 9, "first"}};
        EXPECT_EQ(u.ucodeRead(got), c.file ? 0 : -1) << c.file;
        // A read appends after what the list held.
        EXPECT_EQ(text(got), std::string("9 9 first;") + c.read) << c.file;
        if (c.frame != 0) {
            EXPECT_EQ(u.ucodeUpdate(c.frame, c.cage), c.rc) << c.file;
        }
        if (c.after == nullptr)
            EXPECT_FALSE(fs::exists(LIST)) << c.file;
        else
            EXPECT_EQ(slurp(LIST), c.after) << c.file;
    }
}

TEST_F(Ucode, LevelsThatAreNoSafeTokenAreRefusedAtEveryEntryPoint) {
    put("1 1 old\n");
    const std::string longest(63, 'a');
    const std::vector<std::string> bads = {"../x", "a b", "a/b", "..", "", std::string(64, 'a'),
                                           "x\n"};
    for (const std::string& bad : bads) {
        UcodeUpdate u;
        EXPECT_EQ(u.ucodeWrite({{1, 1, bad}}), -1) << bad;
        EXPECT_EQ(slurp(LIST), "1 1 old\n") << bad;
        // The download names no file by it and takes no window.
        const unsigned frame = freshFrame();
        CecSummary.addCec(cec(frame, 1));
        CSPInit job(0, 0, SMA, frame, 1);
        EXPECT_EQ(job.writeAdapterUcode(bad), -1) << bad;
        EXPECT_EQ(CS.getWindowUseCount(cec(frame, 1)), 0) << bad;
    }
    EXPECT_EQ(UcodeUpdate().ucodeWrite({{1, 1, longest}, {2, 1, "v1.0_a-b"}}), 0);
    EXPECT_EQ(slurp(LIST), "1 1 " + longest + "\n2 1 v1.0_a-b\n");
}

TEST_F(Ucode, AnImageMissingOrShorterThanTheWindowIsNeverSent) {
    const std::string name = "short";
    std::ofstream(std::string(DIR) + "/" + name + ".ucode") << std::string(600 + 131072 - 1, 'u');
    for (const std::string& level : {name, std::string("missing")}) {
        const unsigned frame = freshFrame();
        CecSummary.addCec(cec(frame, 1));
        CSPInit job(0, 0, SMA, frame, 1);
        EXPECT_EQ(job.writeAdapterUcode(level), -1) << level;
        EXPECT_EQ(CS.getWindowUseCount(cec(frame, 1)), 0) << level;
        EXPECT_TRUE(drain(OUTPUT_MSGQ).empty()) << level;
    }
    // A whole image asks for its window.
    std::ofstream(std::string(DIR) + "/whole.ucode") << std::string(600 + 131072, 'u');
    const unsigned frame = freshFrame();
    CecSummary.addCec(cec(frame, 1));
    CSPInit job(0, 0, SMA, frame, 1);
    EXPECT_EQ(job.writeAdapterUcode("whole"), 0);
    EXPECT_EQ(CS.getWindowUseCount(cec(frame, 1)), 1);
    auto sent = drain(OUTPUT_MSGQ);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->hw.msgtype, CSP_BEGINDOWNLOAD);
    EXPECT_EQ(sent[0]->hw.user1, 0x30);
    for (MSG* m : sent) delete m;
}

// A download whose load fails, step by step as its replies come: the close
// and the window's end follow the last answer, the level is not recorded,
// the entry stays, and the next pass of the control starts it again.
TEST_F(Ucode, AFailedLoadLeavesTheEntryAndTheNextPassTriesAgain) {
    VNM_Glob::myip = 0x0a000001;
    std::ofstream(std::string(DIR) + "/LVL3.ucode") << std::string(600 + 131072, 'u');
    const unsigned frame = freshFrame();
    const loc_id_t loc = cec(frame, 1);
    const std::string entry = std::to_string(frame) + " 1 LVL3\n";
    put(entry);
    CecSummary.addCec(loc);
    CS.changeCecState(loc, CecState::cec_state_t::IPL_READY);
    CS.changeUcodeLevel(loc, "LVL1");
    VNM_Init vi;
    vi.readPendingLevels(loc);
    EXPECT_EQ(CS.getPendingLevel(loc), "LVL3");
    vi.CSPInitList.push_back(std::make_unique<CSPInit>(0, 0, SMA, frame, 1));
    CSPInit& job = *vi.CSPInitList.back();
    auto reply = [&](auto m, unsigned table, int rc, uint8_t user1) {
        m->hw.loc = loc;
        m->hw.ip = VNM_Glob::myip;
        m->hw.user1 = user1;
        m->fileid = table;
        m->returncode = rc;
        m->csp.status = uint8_t(rc);
        return m;
    };
    // One try: the pass asks for the window, the grant sends the image, the
    // answers come (the first `failed` of them refused), then the close's.
    auto attempt = [&](int failed) {
        vi.updateAdapterUcode();
        EXPECT_EQ(sentTypes(), std::vector<uint8_t>{CSP_BEGINDOWNLOAD});
        EXPECT_TRUE(job.isUcodeDownloading());
        auto granted = std::make_unique<CspBeginDownload_MSG>();
        granted->hw.loc = loc;
        granted->hw.user1 = 0x30;
        job.CspBeginDownloadResp(granted.get());
        EXPECT_EQ(sentTypes().size(), 1u + 128);
        for (int k = 0; k < 128; ++k)
            job.TableWriteResp(
                reply(std::make_unique<WriteTableEntries_MSG>(), 8, k < failed ? 29 : 0, 0).get());
        // The close and the window's end follow the 128th answer.
        EXPECT_EQ(sentTypes(), (std::vector<uint8_t>{CSP_CLOSETBL, CSP_ENDDOWNLOAD}));
        EXPECT_EQ(CS.getWindowUseCount(loc), 0);
        job.TableCloseResp(reply(std::make_unique<CloseTableEntries_MSG>(), 8, 0, 8).get());
        EXPECT_FALSE(job.isUcodeDownloading());
        CS.changeCecState(loc, CecState::cec_state_t::IPL_READY);  // the window has ended
    };
    attempt(1);
    EXPECT_EQ(CS.getUcodeLevel(loc), "LVL1");
    EXPECT_EQ(CS.getPendingLevel(loc), "LVL3");
    EXPECT_EQ(slurp(LIST), entry);
    attempt(0);
    EXPECT_EQ(CS.getUcodeLevel(loc), "LVL3");
    EXPECT_EQ(CS.getPendingLevel(loc), "");
    EXPECT_FALSE(fs::exists(LIST));
    // Done: a later pass has nothing to start.
    vi.updateAdapterUcode();
    EXPECT_TRUE(sentTypes().empty());
}

TEST_F(Ucode, AFullDiskLeavesTheOldListWhole) {
    put("1 1 old\n2 1 older\n");
    const std::string before = slurp(LIST);
    // A small file system over the directory, with the list copied in.
    ASSERT_EQ(::mount("qvtest", DIR, "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
    put(before);
    {
        std::ofstream fill(std::string(DIR) + "/filler");
        fill << std::string(64 * 1024, 'f');
    }
    std::list<ucodeInfo> many;
    for (int i = 0; i < 2000; ++i) many.push_back({i + 1, 1, "level-" + std::to_string(i)});
    EXPECT_EQ(UcodeUpdate().ucodeWrite(many), -1);
    EXPECT_EQ(slurp(LIST), before);
    // Removing one CEC's entry rewrites the rest: the same.
    EXPECT_EQ(UcodeUpdate().ucodeUpdate(1, 1), -1);
    EXPECT_EQ(slurp(LIST), before);
    std::list<ucodeInfo> read;
    EXPECT_EQ(UcodeUpdate().ucodeRead(read), 0);
    EXPECT_EQ(read.size(), 2u);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(DIR))
        EXPECT_TRUE(e.path().filename() == "ucode.updates" || e.path().filename() == "filler")
            << e.path();
    ASSERT_EQ(::umount(DIR), 0);
}

// ------------------------------------------------------------------ test inputs

TEST_F(Ucode, TimeOfDayTestFile) {
    const int frame = 7, cage = 3;
    const std::string name = todInfoFileName(frame, cage);
    EXPECT_EQ(name, "vnmtest.TODinfo.f7-3");
    struct Case {
        const char* text;
        int rc;
        std::vector<uint32_t> chips;  // the list's order
        const char* trace;
    } cases[] = {
        {"1 17 16 1 1\n2 18 19 0 1\n3 19 18 0 0\n", 0, {2, 3, 1}, ""},
        {"0 1 2 0 1\n\n4 5 6 0 1\n", 2, {0}, "Error on line 2\n"},
        {"0 1 2 0 1\n0 1 2 x 1\n", 2, {0}, "Error on line 2\n"},
        {"9 1 2 0 1\n", 2, {}, "Error on line 1\n"},
        {"1 17 16 1 1\n5 20 21 1 1\n", 0, {5}, ""},  // the last primary line stands
        {nullptr, 1, {}, "Failed to open file vnmtest.TODinfo.f7-3, errno 2"},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(name, ec);
        if (c.text != nullptr) std::ofstream(name) << c.text;
        std::vector<sma_info> l;
        const std::string added =
            written_by([&] { EXPECT_EQ(readSMAinfo_from_file(frame, cage, l), c.rc) << c.text; });
        std::vector<uint32_t> chips;
        for (const sma_info& s : l) chips.push_back(s.sma_chip);
        EXPECT_EQ(chips, c.chips) << c.text;
        EXPECT_NE(added.find(c.trace), std::string::npos) << c.text << added;
    }
    std::error_code ec;
    fs::remove(name, ec);
}

TEST_F(Ucode, DatabaseFromAFileAndTheAsyncsItStandsFor) {
    // Switch lines only: board jobs waiting for their enables.
    const std::string topo = std::string(DIR) + "/switches.topo";
    const unsigned f = freshFrame();
    std::ofstream(topo) << "S 4 0 " << f << " 1 0 900 1\nS 4 1 " << f << " 2 1 900 1\n";
    const size_t rows = CECdb.cec_info.size();
    VNM_Init vi;
    vi.DBfilename = topo;
    vi.internalMsg();
    EXPECT_TRUE(vi.builtSwitchesFromFile);
    EXPECT_EQ(CECdb.cec_info.size(), rows);
    size_t jobs = 0;
    for (const auto& j : vi.SwInitList) {
        if (j->locid.frame != f) continue;
        ++jobs;
        EXPECT_EQ(j->boardState(), S_INIT_STARTED);
    }
    EXPECT_EQ(jobs, 2u);
    // Once built, the file is not read again.
    vi.internalMsg();
    EXPECT_EQ(vi.SwInitList.size(), jobs);

    // Rows of two CECs, eight each: one SMA-configured async per CEC.
    std::vector<CECinfo_t> cecs;
    for (unsigned frame : {f + 1000, f + 1001})
        for (unsigned c = 0; c < 8; ++c) cecs.emplace_back(cec(frame, 1, c), at_board(f), c, 0);
    MSGtbl::msgtbl[INIT_MSGQ].EmptyMSGQ();
    vi.genSMAconfigured(cecs);
    auto q = drain(INIT_MSGQ);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0]->hw.msgtype, AC_SMACONFIGURED);
    EXPECT_EQ(q[0]->hw.loc.frame, f + 1000);
    EXPECT_EQ(q[1]->hw.loc.frame, f + 1001);
    for (MSG* m : q) delete m;
    std::vector<CECinfo_t> none;
    vi.genSMAconfigured(none);
    EXPECT_TRUE(drain(INIT_MSGQ).empty());
}

TEST_F(Ucode, SimulatedSwitchEventsTakeTheSwitchEventPaths) {
    fakeSwitchLinkUp();
    fakeRiserUnplug();
    auto q = drain(INIT_MSGQ);
    ASSERT_EQ(q.size(), 3u);
    const uint8_t types[] = {AD_SWITCHLINKUP, AD_SWITCHLINKUP, AD_RISERUNPLUG};
    const unsigned cages[] = {7, 9, 7};
    // The boards are known, so the asyncs reach the switch-event jobs.
    DeviceDB db;
    for (unsigned cage : {7u, 9u}) db.createDeviceAndLinkEntries(0, cage, NSB);
    VNM_Init vi;
    const std::string added = written_by([&] {
        for (size_t i = 0; i < q.size(); ++i) {
            EXPECT_EQ(q[i]->hw.msgtype, types[i]);
            EXPECT_EQ(q[i]->hw.loc.frame, 0u);
            EXPECT_EQ(q[i]->hw.loc.uid, cages[i]);
            EXPECT_EQ(vi.dispatch(q[i]), 0);
            delete q[i];
        }
    });
    EXPECT_EQ(vi.SwEventList.size(), 2u);
    EXPECT_NE(added.find("Riser Status Change - event 0 for f0-7"), std::string::npos) << added;
}
