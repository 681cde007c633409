// FRU register access and microcode downloads against the hardware-server
// simulator's FEPROM model (in-process on 8877), with the real jotterd
// where a test reads traces.  The release of ucode_fixture.h lies in the
// sandbox's private DCF directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>

#include "daemon_fixture.h"
#include "frameconn/HwServrComm.h"
#include "frameucode/Dcf.h"
#include "frameucode/Fru.h"
#include "frameucode/ucode_clock.h"
#include "frameucode/ucode_globals.h"
#include "hwsim/feprom.h"
#include "hwsim/simulator.h"
#include "qvtest/testsupport.h"
#include "ucode_fixture.h"

Traceit trace;
std::string current_hostname = "qvconsole";
std::string trace_mtms = "9458-100*FRAME01";

// The register steps the download is built of, for the tests.
struct FruProbe {
    static int bytes(Fru& f, uint8_t cmd, uint32_t reg, const uint8_t* out, uint16_t len,
                     uint8_t* in = nullptr) {
        return f.bytesToFromRegister(cmd, reg, out, len, in);
    }
    static int bit(Fru& f, uint8_t cmd, uint32_t reg, uint8_t mask, bool* out) {
        return f.bitToRegister(cmd, reg, mask, out);
    }
    static bool wait_clear(Fru& f, uint32_t reg, uint8_t mask, int timeout, int interval) {
        return f.waitForBitToClear(reg, mask, timeout, interval);
    }
    static int sdes(Fru& f, uint32_t reg, uint16_t size) { return f.checkSDES(reg, size); }
    static int level(Fru& f, uint32_t reg, uint16_t level) { return f.testCodeLevel(reg, level); }
};

namespace {

using hwsim::FepromBit;
using hwsim::FepromView;
using namespace hwsim::feprom_reg;
using ucfix::Release;

constexpr unsigned long kA = 0x101, kB = 0x102, kLone = 0x103;
constexpr long kSrc = 0x9A665E;
const char* const kDir = "/var/vyt/correctiveservice/frame/";

// Side A's state has bit 0x40, so its partner's state decides redundancy:
// side B's passes (0x91), the lone BPA's fails.  0xE4 also ends a BPC's
// state poll after its download at once.
const char* const kScenario =
    "bpa vport=0x101 frame=1 level=0x1a00 side=A bpastate=0xE4\n"
    "bpa vport=0x102 frame=1 level=0x1a00 side=B bpastate=0x91\n"
    "bpa vport=0x103 frame=2 level=0x1a52 bpastate=0x80\n"
    "fru bpa=0x101 cage=255 id=0x80 code=0xF6 level=0x1a00\n"
    "fru bpa=0x101 cage=255 id=0x88 code=0xFD level=0x0100\n"
    "fru bpa=0x101 cage=255 id=0x89 code=0xFD level=0x0100 feprom=dual\n"
    "fru bpa=0x101 cage=255 id=0x8F code=0x53 level=0x0100\n"
    "fru bpa=0x102 cage=255 id=0x80 code=0xF6 level=0x1a00 feprom=dual\n"
    "fru bpa=0x101 cage=2 id=0x90 code=0x46 level=0x0100 port=0x20 feprom=dual\n"
    "fru bpa=0x101 cage=2 id=0x92 code=0x43 level=0x0100 port=0x22 redundant=0\n"
    "fru bpa=0x101 cage=2 id=0x98 code=0x52 level=0x0100 port=0x28 feprom=dsp\n"
    "fru bpa=0x101 cage=2 id=0x99 code=0x52 level=0x0100 port=0x29 feprom=dsp dsplimit=0x40\n"
    "fru bpa=0x103 cage=255 id=0x88 code=0xFD level=0x521a\n";

class JotterdEnv : public ::testing::Environment {
  public:
    void SetUp() override { jotterd = std::make_unique<qvtest::Jotterd>(); }
    void TearDown() override { jotterd.reset(); }
    std::unique_ptr<qvtest::Jotterd> jotterd;
};

// Sleeps of the handshake as they happen, each with the number of requests
// the simulator had seen by then.
hwsim::Simulator* g_sim = nullptr;
std::vector<std::pair<int, size_t>> g_sleeps;
void note_sleep(int ms) { g_sleeps.emplace_back(ms, g_sim ? g_sim->request_log().size() : 0); }

class Downloads : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir("/var/vyt/correctiveservice", 0755);
        mkdir(kDir, 0755);
        release = ucfix::write_release(kDir);
        start();
    }
    void TearDown() override {
        ucode_clock::set_sleep_hook(nullptr);
        g_sim = nullptr;
        comm.reset();
        if (sim) sim->stop();
    }
    // A fresh simulator (every FEPROM as the scenario has it) and client.
    void start() {
        comm.reset();
        if (sim) sim->stop();
        sim.reset();
        std::istringstream in(kScenario);
        std::string err;
        auto scn = hwsim::Scenario::parse(in, &err);
        ASSERT_TRUE(scn.has_value()) << err;
        sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
        ASSERT_EQ(sim->listen(8877), 8877);
        sim->start();
        comm = std::make_unique<HwServrComm>();
        dcf = std::make_unique<Dcf>(0x1a52);
    }
    void control(const std::string& line) { ASSERT_EQ(sim->control(line), "OK\n") << line; }
    // A FRU as the frame layer makes it: level read, down-level.
    Fru fru(uint8_t cage, uint8_t id, unsigned long bpa = kA, unsigned long sec = kB) {
        Fru f(cage, id, bpa, sec, comm.get());
        EXPECT_EQ(f.retriveUcodeLevel(), 0);
        f.mismatch();
        return f;
    }
    FepromView view(unsigned long bpa, uint8_t cage, uint8_t id) {
        FepromView v;
        EXPECT_TRUE(sim->feprom(static_cast<uint32_t>(bpa), cage, id, v));
        return v;
    }
    // The payloads of the BPA commands the simulator saw, in order.
    std::vector<std::string> commands() {
        std::vector<std::string> v;
        for (const auto& r : sim->request_log())
            if (r.major == 0x80) v.push_back(r.payload);
        return v;
    }
    size_t count(const std::string& prefix) {
        size_t n = 0;
        for (const auto& c : commands()) n += c.rfind(prefix, 0) == 0;
        return n;
    }
    DcfFru record(int type) {
        DcfFru* d = dcf->getDcfFru(type);
        EXPECT_NE(d, nullptr);
        return d != nullptr ? *d : DcfFru{};
    }
    // Trace lines from here on that hold the text.
    bool traced(size_t from, const std::string& text) {
        return qvtest::eventually([&] {
            auto lines = qvtest::read_lines(qvtest::kTraceFile);
            for (size_t i = from; i < lines.size(); ++i)
                if (lines[i].find(text) != std::string::npos) return true;
            return false;
        });
    }
    size_t trace_lines() { return qvtest::read_lines(qvtest::kTraceFile).size(); }

    Release release;
    std::unique_ptr<hwsim::Simulator> sim;
    std::unique_ptr<HwServrComm> comm;
    std::unique_ptr<Dcf> dcf;
};

// The image's sectors as the FEPROM must hold them.
std::map<uint32_t, std::vector<uint8_t>> sector_map(const std::vector<ucfix::Sector>& secs) {
    std::map<uint32_t, std::vector<uint8_t>> m;
    for (const auto& s : secs) m[s.address] = s.data;
    return m;
}

// ------------------------------------------------------------ register access

TEST_F(Downloads, RegisterCommandLayout) {
    Fru dca = fru(2, 0x90);
    EXPECT_EQ(dca.getFruPortAddr(), 0x20);
    EXPECT_EQ(dca.getFruType(), 0x46);
    EXPECT_EQ(dca.getUcodeLevel(), 0x0100u);
    sim->clear_log();
    // A code the bit command does not send: nothing goes out.
    EXPECT_EQ(FruProbe::bit(dca, Fru::CMD_WRITE, kControl, 1, nullptr), 1342);
    EXPECT_TRUE(commands().empty());
    // A paged register read becomes READ_EXT with the page in byte 7.
    uint8_t in[2] = {9, 9};
    EXPECT_EQ(FruProbe::bytes(dca, Fru::CMD_READ_ACK, 0x012345, nullptr, 2, in), 0);
    EXPECT_EQ(commands(), std::vector<std::string>{"780020162345"
                                                   "02"
                                                   "01"});
    // A bit read: 7 bytes, count 1; the bit set command: the mask in byte 7.
    sim->clear_log();
    bool set = true;
    EXPECT_EQ(FruProbe::bit(dca, Fru::CMD_READ_ACK, kRomBad, 0x01, &set), 0);
    EXPECT_FALSE(set);
    EXPECT_EQ(FruProbe::bit(dca, Fru::CMD_OR_ACK, kRomBad, 0x01, nullptr), 0);
    EXPECT_EQ(FruProbe::bit(dca, Fru::CMD_AND_ACK, kRomBad, 0x01, nullptr), 0);
    EXPECT_EQ(commands(),
              (std::vector<std::string>{"78002013010301", "7800201101030101", "78002012010301fe"}));
}

TEST_F(Downloads, LevelQueryAndRedundancy) {
    // Without a BPA port nothing is sent.
    Fru lost(2, 0x90, NO_BPC_PORT, NO_BPC_PORT, comm.get());
    sim->clear_log();
    EXPECT_EQ(lost.retriveUcodeLevel(), 1330);
    EXPECT_TRUE(commands().empty());
    // The 9-byte answer: level, type (its low byte) and port address.
    Fru bpc = fru(255, 0x80);
    EXPECT_EQ(bpc.getUcodeLevel(), 0x1a00u);
    EXPECT_EQ(bpc.getFruType(), 0xF6);
    EXPECT_EQ(bpc.getFruPortAddr(), 0);
    EXPECT_EQ(bpc.getSubType(), Fru::SUB_TYPE_BPC);
    // A FRU side A lacks is asked of side B once.
    sim->clear_log();
    Fru missing(2, 0x94, kA, kB, comm.get());
    EXPECT_EQ(missing.retriveUcodeLevel(), 33);  // side B has no cage 2
    EXPECT_EQ(commands(), (std::vector<std::string>{"a2000294"
                                                    "03",
                                                    "a2000294"
                                                    "03"}));
    Fru partner(255, 0x88, kA, kLone, comm.get());
    EXPECT_EQ(partner.retriveUcodeLevel(), 0);
    EXPECT_EQ(partner.getUcodeLevel(), 0x0100u);
    // Redundancy in the FRU's own cage.
    EXPECT_EQ(fru(2, 0x90).retriveRedundency(), 0);
    EXPECT_NE(fru(2, 0x92).retriveRedundency(), 0);
    EXPECT_TRUE(bpc.isDownloadNow(0xF6, EDOWNLOAD_MISMATCH));
    EXPECT_FALSE(bpc.isDownloadNow(0xFD, EDOWNLOAD_MISMATCH));
}

TEST_F(Downloads, BitWaitReadsOnceAfterItsInterval) {
    Fru dca = fru(2, 0x90);
    control("feprom 0x101 2 0x90 stuckbit erase");
    ASSERT_EQ(FruProbe::bit(dca, Fru::CMD_OR_ACK, kControl, 0x08, nullptr), 0);
    sim->clear_log();
    g_sim = sim.get();
    g_sleeps.clear();
    ucode_clock::set_sleep_hook(note_sleep);
    EXPECT_TRUE(FruProbe::wait_clear(dca, kControl, 0x08, 0, 250));
    ucode_clock::set_sleep_hook(nullptr);
    // The interval, then one read (then the second after every bit command).
    EXPECT_EQ(g_sleeps, (std::vector<std::pair<int, size_t>>{{250, 0}, {1000, 1}}));
    EXPECT_EQ(commands(), std::vector<std::string>{"78002013010001"});
    // A bit that clears: the wait answers false.
    control("feprom 0x101 2 0x90 stuckbit erase off");
    EXPECT_FALSE(FruProbe::wait_clear(dca, kControl, 0x08, 0, 1));
}

TEST_F(Downloads, SdesAreaChecks) {
    Fru dca = fru(2, 0x90);
    struct Case {
        const char* name;
        std::vector<uint8_t> area;  // written to the SDES area first
        uint16_t size;              // the DCF's sdes_size
        int rc;
        std::vector<std::pair<int, uint8_t>> after;  // area bytes afterwards
        const char* answer = nullptr;  // the read answered with these data bytes instead
    };
    const Case cases[] = {
        {"no entries", {1}, 28, 0, {{0, 1}}},
        {"count 7 and entry 0x35: acknowledged at 7",
         {7, 0x10, 0x11, 0x35, 0, 0, 0, 0x66},
         28,
         0x35,
         {{0, 7}, {7, 0xB4}, {3, 0x35}}},
        {"count 3 and entry 0x42: count 4, acknowledged at 4",
         {3, 0x42, 0, 0, 0x66},
         28,
         0x42,
         {{0, 4}, {4, 0xB4}}},
        {"a failure entry wins over an acknowledged one",
         {3, 0x30, 0xB1},
         28,
         0xB1,
         {{0, 3}, {1, 0x30}}},
        {"an entry past the count is not read", {2, 0x10, 0xB1}, 28, 0, {{0, 2}}},
        {"count 40 passes the area", {40, 0xB1}, 28, 40, {{0, 40}}},
        {"count 28 leaves no room to acknowledge", {28, 0x31}, 28, 28, {{0, 28}, {1, 0x31}}},
        {"a DCF size of 40 reads 28 bytes", {7, 0, 0, 0, 0, 0, 0x35}, 40, 0x35, {{7, 0xB4}}},
        // Answers short of what the count needs, whatever the area holds:
        // the missing entries, taken as 0, read as a clean area.
        {"an answer without data", {3, 0xB1}, 28, 1341, {{0, 3}}, ""},
        {"an answer of the count alone", {3, 0xB1}, 28, 3, {{0, 3}}, "03"},
        {"an answer short of its count's entries", {3, 0x30, 0xB1}, 28, 3, {{0, 3}}, "0330"},
        {"an acknowledgement past the bytes answered",
         {3, 0x42, 0, 0x66},
         28,
         3,
         {{3, 0x66}},
         "034200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> area(28, 0);
        std::copy(c.area.begin(), c.area.end(), area.begin());
        ASSERT_EQ(FruProbe::bytes(dca, Fru::CMD_WRITE_ACK, kSdes, area.data(), 28), 0);
        auto answer = [&](const std::string& how) {
            const std::string r = sim->control("bpa 0x101 answer 7800200301201c " + how);
            ASSERT_EQ(r.substr(r.size() - 3), "OK\n") << r;
        };
        if (c.answer != nullptr) answer(std::string("0 ") + c.answer);
        sim->clear_log();
        EXPECT_EQ(FruProbe::sdes(dca, kSdes, c.size), c.rc);
        if (c.answer != nullptr) answer("off");
        const auto cmds = commands();
        ASSERT_FALSE(cmds.empty());
        EXPECT_EQ(cmds[0], "7800200301201c");  // 28 bytes, never more
        if (c.answer != nullptr) {
            EXPECT_EQ(cmds.size(), 1u);  // nothing written back
        }
        const FepromView v = view(kA, 2, 0x90);
        for (auto [at, value] : c.after) EXPECT_EQ(v.sdes[at], value) << at;
    }
}

TEST_F(Downloads, LevelRegisterByteOrder) {
    // The lone BPA's BPC (level 0x1a52) and BPR (0x521a) both hold the bytes
    // 1a 52: a BPC reads them most significant first, the others least.
    Fru bpc = fru(255, 0x80, kLone, kA);
    Fru bpr = fru(255, 0x88, kLone, kA);
    for (Fru* f : {&bpc, &bpr}) {
        uint8_t b[2] = {};
        ASSERT_EQ(FruProbe::bytes(*f, Fru::CMD_READ, kThisLevel, nullptr, 2, b), 0);
        EXPECT_EQ(b[0], 0x1a);
        EXPECT_EQ(b[1], 0x52);
    }
    EXPECT_EQ(FruProbe::level(bpc, kThisLevel, 0x1a52), 0);
    EXPECT_EQ(FruProbe::level(bpc, kThisLevel, 0x521a), 1333);
    EXPECT_EQ(FruProbe::level(bpr, kThisLevel, 0x521a), 0);
    EXPECT_EQ(FruProbe::level(bpr, kThisLevel, 0x1a52), 1333);
    // An answer of one byte holds no level, whatever the missing byte
    // would have been (taken as 0 it made 0x1a00 and 0x001a equal).
    control("feprom 0x103 255 0x80 shortlevel");
    control("feprom 0x103 255 0x88 shortlevel");
    EXPECT_EQ(FruProbe::level(bpc, kThisLevel, 0x1a00), 1333);
    EXPECT_EQ(FruProbe::level(bpr, kThisLevel, 0x001a), 1333);
}

TEST_F(Downloads, RetriedWriteSendsItsOwnBytes) {
    Fru dca = fru(2, 0x90);
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    const auto source = data;
    control("feprom 0x101 2 0x90 busy 1");
    sim->clear_log();
    EXPECT_EQ(FruProbe::bytes(dca, Fru::CMD_WRITE_ACK, kSectorBuffer + 16, data.data(), 1000), 0);
    // Refused busy (1006), sent again byte for byte; the reply's
    // acknowledgement never lands in the source.
    const auto cmds = commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], cmds[1]);
    EXPECT_EQ(data, source);
    // The buffer holds the bytes: program them and compare.
    const uint8_t address[4] = {0, 0, 1, 0};
    ASSERT_EQ(FruProbe::bytes(dca, Fru::CMD_WRITE_ACK, kProgramAddress, address, 4), 0);
    ASSERT_EQ(FruProbe::bit(dca, Fru::CMD_OR_ACK, kControl, 0x01, nullptr), 0);
    const FepromView v = view(kA, 2, 0x90);
    ASSERT_EQ(v.sectors[1].count(0x10000), 1u);
    const auto& sector = v.sectors[1].at(0x10000);
    ASSERT_EQ(sector.size(), 1016u);
    EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 16, sector.end()), source);
}

// ------------------------------------------------------------ live downloads

TEST_F(Downloads, SingleFepromBpc) {
    Fru bpc = fru(255, 0x80);
    DcfFru d = record(0xF6);
    bpc.forceBootMode();
    sim->clear_log();
    EXPECT_EQ(bpc.downloadUcode(&d, kSrc), 0);
    EXPECT_FALSE(bpc.getForceBootMode());
    EXPECT_EQ(bpc.getFaultSrc(), 0);
    const FepromView v = view(kA, 255, 0x80);
    EXPECT_EQ(v.sectors[0], sector_map(release.bpc));
    EXPECT_EQ(v.this_level, Release::kBpcLevel);
    EXPECT_EQ(v.erases, 1u);
    EXPECT_EQ(v.programs, 3u);
    EXPECT_FALSE(v.rom_bad);
    // Boot mode skips the redundancy check: the download starts with the
    // stop-application bit.
    const auto cmds = commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds[0], "7800001101010101");
    // The level query reads the new level.
    Fru again = fru(255, 0x80);
    EXPECT_EQ(again.getUcodeLevel(), Release::kBpcLevel);
}

TEST_F(Downloads, SingleFepromBprIsDeactivatedFirst) {
    Fru bpr = fru(255, 0x88);
    DcfFru d = record(0xFD);
    sim->clear_log();
    EXPECT_EQ(bpr.downloadUcode(&d, kSrc), 0);
    const auto cmds = commands();
    // Redundancy (this side's state, the other side's power), then the
    // deactivation, then the first register command.
    ASSERT_GE(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], "9000");
    EXPECT_EQ(cmds[1], "9700");
    EXPECT_EQ(cmds[2], "1000ff88");
    EXPECT_EQ(cmds[3].substr(0, 6), "780088");
    const FepromView v = view(kA, 255, 0x88);
    EXPECT_EQ(v.sectors[0], sector_map(release.bpr));
    EXPECT_EQ(v.this_level, Release::kBprLevel);
}

TEST_F(Downloads, DualFepromDca) {
    Fru dca = fru(2, 0x90);
    DcfFru d = record(0x46);
    sim->clear_log();
    EXPECT_EQ(dca.downloadUcode(&d, kSrc), 0);
    EXPECT_EQ(count("9b"), 0u);  // a dual FEPROM needs no partner
    const FepromView v = view(kA, 2, 0x90);
    EXPECT_EQ(v.swaps, 1u);
    EXPECT_EQ(v.copies, 1u);
    EXPECT_EQ(v.erases, 1u);
    EXPECT_EQ(v.programs, 3u);
    EXPECT_EQ(v.this_level, Release::kDcaLevel);
    EXPECT_EQ(v.other_level, Release::kDcaLevel);
    EXPECT_EQ(v.sectors[0], sector_map(release.dca));
    EXPECT_EQ(v.sectors[1], sector_map(release.dca));
    EXPECT_FALSE(v.rom_bad);
}

TEST_F(Downloads, DspImage) {
    Fru dsp = fru(2, 0x98);
    DcfFru d = record(0x52);
    EXPECT_EQ(dsp.downloadUcode(&d, kSrc), 0);
    const FepromView v = view(kA, 2, 0x98);
    EXPECT_EQ(v.records, release.dsp.records);
    EXPECT_EQ(v.this_level, Release::kDspLevel);
    EXPECT_FALSE(v.rom_bad);
}

TEST_F(Downloads, DspRecordsAfterAFailedAttemptAreTheImage) {
    // The first attempt fails late (a record refused three times), the
    // second sends every record again: the wait record written to the
    // program address keeps the image's bytes, whatever the replies said.
    Fru dsp = fru(2, 0x98);
    DcfFru d = record(0x52);
    control("feprom 0x101 2 0x98 dsp 0x82 after=3 times=3");
    EXPECT_EQ(dsp.downloadUcode(&d, kSrc), 0);
    const FepromView v = view(kA, 2, 0x98);
    const auto& want = release.dsp.records;
    ASSERT_GE(v.records.size(), want.size());
    EXPECT_EQ(
        std::vector<std::vector<uint8_t>>(v.records.end() - long(want.size()), v.records.end()),
        want);
}

// ------------------------------------------------------------ faults

// The FRUs the fault cases download: cage, id, BPA and partner.
struct Target {
    uint8_t cage, id;
    unsigned long bpa, sec;
};
constexpr Target kBpc{255, 0x80, kA, kB}, kDualBpc{255, 0x80, kB, kA}, kBpr{255, 0x88, kA, kB},
    kDualBpr{255, 0x89, kA, kB}, kBprAlone{255, 0x88, kA, NO_BPC_PORT},
    kBprBadPartner{255, 0x88, kA, kLone}, kDca{2, 0x90, kA, kB}, kCageFru{2, 0x92, kA, kB},
    kDsp{2, 0x98, kA, kB}, kShortDsp{2, 0x99, kA, kB};

TEST_F(Downloads, Faults) {
    using Log = std::vector<std::string>;
    using Check = std::function<void(const Log&)>;
    struct Case {
        const char* name;
        Target t;
        int type;           // the DCF record's
        int feprom;         // a record of another kind; 0: as in the DCF
        const char* file;   // another image file; null: the record's
        const char* fault;  // a feprom fault of the FRU; null: none
        int rc;
        bool bad_rom;
        long charged;
        Check check;  // what the simulator's log must show
        // Boot mode set before (it skips the redundancy check, which passes
        // for these FRUs anyway): it must be clear afterwards.
        bool boot_mode;
    };
    const Check none_sent = [](const Log& c) { EXPECT_TRUE(c.empty()); };
    const Check no_register_command = [](const Log& c) {
        for (const auto& x : c) EXPECT_NE(x.substr(0, 2), "78") << x;
    };
    const Check one_erase = [this](const Log&) { EXPECT_EQ(view(kA, 255, 0x88).erases, 1u); };
    const Check one_dca_erase = [this](const Log&) { EXPECT_EQ(view(kA, 2, 0x90).erases, 1u); };
    const Check bpa_states = [](const Log& c) { EXPECT_EQ(c, (Log{"9000", "9700"})); };
    const Check cage_redundancy = [](const Log& c) { EXPECT_EQ(c, Log{"9b000292"}); };
    // clang-format off
    const Case cases[] = {
        {"stuck program bit, dual BPC", kDualBpc, 0xF6, 2, nullptr, "stuckbit program",
         1334, true, kSrc, nullptr, true},
        {"stuck program bit, dual BPR", kDualBpr, 0xFD, 2, nullptr, "stuckbit program",
         1334, true, 0, nullptr, true},
        {"SDES entry 0xB1", kBpr, 0xFD, 0, nullptr, "sdes 0xB1",
         0xB1, true, 0, nullptr, true},
        {"a BPA FRU without a second BPA, before its image", kBprAlone, 0xFD, 0, "missing.img", nullptr,
         1332, false, 0, none_sent, false},
        {"a BPA FRU whose partner is not redundant", kBprBadPartner, 0xFD, 0, nullptr, nullptr,
         1332, false, 0, bpa_states, false},
        {"boot mode skips the redundancy check", kBprAlone, 0xFD, 0, nullptr, nullptr,
         0, false, 0, nullptr, true},
        {"a cage FRU that is not redundant", kCageFru, 0xFD, 0, nullptr, nullptr,
         1332, false, 0, cage_redundancy, false},
        {"status 0x55 while programming a BPC", kBpc, 0xF6, 0, nullptr, "refuse buffer 0x55",
         0x55, true, kSrc, nullptr, true},
        {"status 0x55 while programming a BPR", kBpr, 0xFD, 0, nullptr, "refuse buffer 0x55",
         0x55, true, 0, nullptr, true},
        {"a refused program bit after the erase ends at once", kBpr, 0xFD, 0, nullptr, "refuse program 0x41",
         0x41, true, 0, one_erase, true},
        {"a sector out of sequence after the erase", kDca, 0x46, 0, "seq.img", nullptr,
         1351, true, 0, one_dca_erase, true},
        {"another level before anything is erased", kDca, 0x46, 0, "level.img", nullptr,
         1350, false, 0, no_register_command, true},
        {"an image of 3000 bytes", kDca, 0x46, 0, "short.img", nullptr,
         1353, false, 0, no_register_command, true},
        {"a data length beyond its packet", kDca, 0x46, 0, "long.img", nullptr,
         1353, false, 0, no_register_command, true},
        {"a missing image", kDca, 0x46, 0, "missing.img", nullptr,
         1303, false, 0, no_register_command, true},
        {"a BPC at the wrong level after its download", kBpc, 0xF6, 0, nullptr, "wronglevel",
         1337, true, kSrc, nullptr, true},
        {"a dual copy at the wrong level", kDca, 0x46, 0, nullptr, "wronglevel",
         1337, true, 0, nullptr, true},
        {"a copy that never ends", kDca, 0x46, 0, nullptr, "stuckbit copyprogress",
         1336, true, 0, nullptr, true},
        {"an erase that never ends, dual BPC", kDualBpc, 0xF6, 2, nullptr, "stuckbit erase",
         1343, true, kSrc, nullptr, true},
        {"a stuck SDES reset", kDca, 0x46, 0, nullptr, "stuckbit sdesreset",
         1349, true, 0, nullptr, true},
        {"a DSP record longer than the FRU takes", kShortDsp, 0x52, 0, nullptr, nullptr,
         1355, true, 0, nullptr, true},
        {"a DSP image of another type", kDsp, 0x52, 0, "dsp46.img", nullptr,
         1354, false, 0, no_register_command, true},
    };
    // clang-format on
    // Images with one fault each, beside the release's.
    const std::string dir = kDir;
    auto img = ucfix::packet_image(Release::kDcaLevel, release.dca);
    img[3 * 1024 + 1] = 2;  // the second sector (3 packets a sector) says it is the third
    ucfix::write_file(dir + "seq.img", img);
    ucfix::write_file(dir + "level.img", ucfix::packet_image(Release::kDcaLevel + 1, release.dca));
    img = ucfix::packet_image(Release::kDcaLevel, release.dca);
    img.resize(3000);
    ucfix::write_file(dir + "short.img", img);
    img = ucfix::packet_image(Release::kDcaLevel, release.dca);
    img[1024 + 6] = 0xF9;  // 1017 bytes
    img[1024 + 7] = 0x03;
    ucfix::write_file(dir + "long.img", img);
    ucfix::write_file(dir + "dsp46.img", ucfix::dsp_image(0x46, Release::kDspLevel, 3).bytes);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        Fru f = fru(c.t.cage, c.t.id, c.t.bpa, c.t.sec);
        DcfFru d = record(c.type);
        if (c.feprom != 0) d.feprom_type = static_cast<uint8_t>(c.feprom);
        if (c.file != nullptr) snprintf(d.code_file_id, sizeof d.code_file_id, "%s", c.file);
        if (c.boot_mode) f.forceBootMode();
        if (c.fault != nullptr) {
            std::ostringstream line;
            line << "feprom " << c.t.bpa << " " << unsigned(c.t.cage) << " " << unsigned(c.t.id)
                 << " " << c.fault;
            control(line.str());
        }
        sim->clear_log();
        EXPECT_EQ(f.downloadUcode(&d, kSrc), c.rc);
        EXPECT_FALSE(f.getForceBootMode());
        EXPECT_EQ(f.getFaultSrc(), c.charged);
        EXPECT_EQ(view(c.t.bpa, c.t.cage, c.t.id).rom_bad, c.bad_rom);
        if (c.check) c.check(commands());
    }
}

TEST_F(Downloads, NothingWithoutALevelOrAnOrder) {
    DcfFru d = record(0x46);
    // Order 0: nothing to do.
    Fru done = fru(2, 0x90);
    done.installed();
    done.forceBootMode();
    sim->clear_log();
    EXPECT_EQ(done.downloadUcode(&d, kSrc), 0);
    EXPECT_TRUE(commands().empty());
    EXPECT_FALSE(done.getForceBootMode());
    // A FRU whose level query failed has no port address: port 0 is the
    // BPC's, so not one register command goes out.
    const size_t from = trace_lines();
    Fru missing(2, 0x94, kA, kB, comm.get());
    EXPECT_NE(missing.retriveUcodeLevel(), 0);
    missing.mismatch();
    missing.forceBootMode();
    sim->clear_log();
    EXPECT_EQ(missing.downloadUcode(&d, kSrc), 1330);
    EXPECT_TRUE(commands().empty());
    EXPECT_FALSE(missing.getForceBootMode());
    EXPECT_TRUE(traced(from, "Level not read - no port address, rc=1330"));
    // No record (a boot-mode recovery whose DCF lacks the BPC's).
    Fru bpc = fru(255, 0x80);
    bpc.forceBootMode();
    sim->clear_log();
    EXPECT_EQ(bpc.downloadUcode(nullptr, kSrc), 1301);
    EXPECT_TRUE(commands().empty());
    EXPECT_FALSE(bpc.getForceBootMode());
}

TEST_F(Downloads, FailuresAreTraced) {
    // A malformed DCF names its field and offset; a marker by version is
    // refused with its offset.
    const std::string head = "D 1a61 release\n";
    ucfix::write_text(std::string(kDir) + "dcf.1a61", head + "f6 bpc.img 1a52 1 80zz\n");
    ucfix::write_text(std::string(kDir) + "dcf.1a62", "D 1a62 release\n23\n");
    size_t from = trace_lines();
    EXPECT_THROW(Dcf(0x1a61), int);
    EXPECT_TRUE(
        traced(from, "Malformed record, field sector_buffer_address at offset 33. rc = 1301."));
    EXPECT_THROW(Dcf(0x1a62), int);
    EXPECT_TRUE(traced(from, "Marker record at offset 15. rc = 1301. DCF name = " +
                                 std::string(kDir) + "dcf.1a62."));
    // An SDES count that passes the area.
    Fru dca = fru(2, 0x90);
    std::vector<uint8_t> area(28, 0);
    area[0] = 40;
    ASSERT_EQ(FruProbe::bytes(dca, Fru::CMD_WRITE_ACK, kSdes, area.data(), 28), 0);
    from = trace_lines();
    EXPECT_EQ(FruProbe::sdes(dca, kSdes, 28), 40);
    EXPECT_TRUE(traced(from, "SDES count=40 does not fit the 28 bytes read."));
    // A stop-application bit that stays set: traced, and the download goes on.
    Fru bpr = fru(255, 0x88);
    DcfFru d = record(0xFD);
    control("feprom 0x101 255 0x88 stuckbit stop");
    from = trace_lines();
    EXPECT_EQ(bpr.downloadUcode(&d, kSrc), 0);
    EXPECT_TRUE(traced(from, "Stop appl bit still set. continue."));
    EXPECT_EQ(view(kA, 255, 0x88).this_level, Release::kBprLevel);
    // No record.
    from = trace_lines();
    EXPECT_EQ(bpr.downloadUcode(nullptr, kSrc), 1301);
    EXPECT_TRUE(traced(from, "No DCF record for the FRU, rc=1301"));
}

TEST_F(Downloads, MdaFullFunctionCheck) {
    for (bool full : {true, false}) {
        SCOPED_TRACE(full);
        start();
        if (!full) control("feprom 0x101 255 0x8F fullfunction off");
        Fru mda = fru(255, 0x8F);
        DcfFru d = record(0x53);
        sim->clear_log();
        EXPECT_EQ(mda.downloadUcode(&d, kSrc), full ? 0 : 1);
        const FepromView v = view(kA, 255, 0x8F);
        EXPECT_FALSE(v.rom_bad);
        EXPECT_EQ(v.erases, 1u);  // one attempt
        // Passing, the first poll ends it; failing, six polls.
        EXPECT_EQ(count("93"
                        "00"
                        "ff"),
                  full ? 1u : 6u);
    }
}

TEST_F(Downloads, DspRecordFaults) {
    const auto& want = release.dsp.records;
    // A refused record is sent again and applied once; a record whose
    // answer never came may have run: the attempt fails without it going
    // out again, and the second attempt sends the image from its start.
    struct Case {
        const char* control;
        size_t sends_of_record_3;
        size_t records_seen;
    };
    const Case cases[] = {
        {"feprom 0x101 2 0x98 dsp 0x81 after=2", 2, want.size()},
        {"feprom 0x101 2 0x98 dsp noreply after=2", 2, 4 + want.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        start();
        Fru dsp = fru(2, 0x98);
        DcfFru d = record(0x52);
        control(c.control);
        sim->clear_log();
        EXPECT_EQ(dsp.downloadUcode(&d, kSrc), 0);
        // Record 2 is the wait record (a program-address write); record 3 the
        // third sent with 0xAD.
        const std::string rec3 = "ad000298" + hwsim::hex(want[3].data(), want[3].size());
        const auto cmds = commands();
        size_t sends = 0;
        for (size_t i = 0; i < cmds.size(); ++i) {
            if (cmds[i] != rec3) continue;
            ++sends;
            // After the time-out the next command is the attempt's end.
            if (sends == 1 && std::string(c.control).find("noreply") != std::string::npos) {
                ASSERT_LT(i + 1, cmds.size());
                EXPECT_NE(cmds[i + 1], rec3);
                EXPECT_EQ(cmds[i + 1].substr(0, 6), "780028");
            }
        }
        EXPECT_EQ(sends, c.sends_of_record_3);
        const FepromView v = view(kA, 2, 0x98);
        EXPECT_EQ(v.records.size(), c.records_seen);
        EXPECT_EQ(
            std::vector<std::vector<uint8_t>>(v.records.end() - long(want.size()), v.records.end()),
            want);
        EXPECT_EQ(v.this_level, Release::kDspLevel);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The handshake's seconds pass in hundredths; the client's answer limit
    // (120 s) becomes 1.2 s, far above a busy machine's delays.
    setenv("QV_TIME_SCALE", "0.01", 0);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new JotterdEnv);
    return RUN_ALL_TESTS();
}
