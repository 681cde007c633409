// VPD collection and record assembly: images through the builder into the
// VPD files, the jobs' counting of replies, riser changes and the frame
// power assemblies' sides.  The files, the initialisation log and the
// event-log stand-in's file are the fixed ones: the program runs in the
// sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "VPDget.h"
#include "buildVPD.h"
#include "fabric_fixture.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/initlog.h"
#include "hwsim/vpd_images.h"
#include "partdata/vpddb.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm_init.h"

namespace {

const char* const kXlog = "/tmp/vnm_vpd.xlog";
const char* const kInitLog = "/var/vyt/log/VNM_Init.log";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

loc_id_t at(unsigned frame, unsigned cage, unsigned type, unsigned chip = 0) {
    loc_id_t l{};
    l.frame = frame;
    l.uid = cage;
    l.type = type;
    l.chip = chip;
    return l;
}

std::vector<uint8_t> image(std::vector<uint8_t> v) {
    v.resize(256, 0);
    return v;
}

class VpdTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("XLOG_STANDIN_FILE", kXlog, 1);
        std::error_code ec;
        std::filesystem::create_directories("/opt/vyt/data", ec);
        std::filesystem::create_directories("/var/vyt/log", ec);
    }
    void SetUp() override {
        unlink(kXlog);
        vb.reset();
        delete writeVPD;
        writeVPD = new vpdDB();
    }
    void TearDown() override {
        delete writeVPD;
        writeVPD = nullptr;
        // The reads a case built but did not send.
        pkt.QueueRequests(0);
        MSG* m = nullptr;
        timeval none{0, 1000};
        while (MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(m, &none) == 0 && m != nullptr) delete m;
    }
    static chassisVPD storedChassis(unsigned frame, unsigned cage) {
        vpdDB r(0);
        chassisVPD c;
        EXPECT_EQ(r.getSwitchvpd(frame, cage, c), 0);
        return c;
    }
};

// A power FRU image with a valid masked checksum, the tagged example, an
// image without VPD, a bad checksum, truncated and stray-tag images: each
// through the assembly of a chassis whose only FRU is the converter (144)
// or the board (232).
TEST_F(VpdTest, ImageCasesThroughTheAssembly) {
    const std::vector<uint8_t> example = {0x82, 3,   0,   'A', 'B', 'C', 0x84, 6,
                                          0,    'P', 'N', 3,   '1', '2', '3',  0x79};
    auto tagged = [&](uint8_t c) {
        std::vector<uint8_t> v = example;
        v.push_back(c);
        return image(v);
    };
    unsigned sum = 0;
    for (size_t i = 6; i < example.size() - 1; ++i) sum += example[i];
    const uint8_t good = uint8_t((256 - sum % 256) % 256);

    std::vector<uint8_t> bad_power = hwsim::power_image("2B5A", "1234567", "H86000", "YL123");
    bad_power[255] ^= 0x5A;
    std::vector<uint8_t> long_id = image({0x82, 200, 0, 'X', 'Y'});
    std::vector<uint8_t> long_kw = image({0x82, 1, 0, 'D', 0x84, 250, 0, 'P', 'N', 240, 'Q'});
    // A "y" (0x79) inside a value and stray tags after the end tag.
    std::vector<uint8_t> stray = hwsim::tagged_image("Riser y", "y2y", "H1", "F1", "SNy", "CC");
    for (size_t i = 100; i < 110; ++i) stray[i] = i % 2 ? 0x82 : 0x84;
    stray[120] = 0x79;

    struct Case {
        const char* name;
        uint8_t fru;
        std::vector<uint8_t> img;
        const char* pn;
        const char* ds;
        const char* log;  // the error log's reference code, or none
    } cases[] = {
        {"power FRU", 144, hwsim::power_image("51F9", "24P0144", "H800144", "DC1"), "24P0144", "",
         nullptr},
        {"tagged example", 232, tagged(good), "123", "ABC", nullptr},
        {"tagged example, wrong checksum", 232, tagged(uint8_t(good + 1)), "123", "ABC", "F0F4"},
        {"no VPD", 144, hwsim::no_vpd_image(), "", "", "F0F3"},
        {"power FRU, bad checksum", 145, bad_power, "1234567", "", "F0F4"},
        {"identifier past the image", 232, long_id, "", "XY", nullptr},
        {"keywords past the image", 232, long_kw, "Q", "D", nullptr},
        {"stray tags", 232, stray, "y2y", "Riser y", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kXlog);
        vb.reset();
        const loc_id_t l = at(3, 2, CHASSIS);
        vb.initVPD(l, 1);
        vb.processData(l, c.img.data(), c.fru, 1);
        const chassisVPD* r = vb.chassis(l);
        ASSERT_NE(r, nullptr);
        const fru_stanza& f = c.fru == 232 ? r->sw_fru : c.fru == 144 ? r->dca1_fru : r->dca2_fru;
        EXPECT_EQ(f.getPN(), c.pn);
        EXPECT_EQ(f.getDS(), c.ds);
        EXPECT_EQ(f.getYL(), c.fru == 232 ? "P1" : c.fru == 144 ? "E1" : "E2");
        const std::string xlog = slurp(kXlog);
        if (c.log == nullptr) {
            EXPECT_EQ(xlog.find("0F3"), std::string::npos) << xlog;
            EXPECT_EQ(xlog.find("0F4"), std::string::npos) << xlog;
        } else {
            EXPECT_NE(xlog.find(c.log), std::string::npos) << xlog;
            if (std::string(c.log) == "F0F3" && c.fru == 144) {
                EXPECT_NE(xlog.find("name=\"no vpd avai"), std::string::npos) << xlog;
            }
        }
        // The record is stored after its one reply, whatever the image.
        EXPECT_EQ(storedChassis(3, 2).getLocid().frame, 3u);
    }
}

// A BPA's job: a remote error on one FRU still lets the record be stored,
// with that FRU empty; the frame's second side lands in the side-2 fields.
TEST_F(VpdTest, FailedReadCountsAndSidesStayApart) {
    VPDget side1;
    side1.setLoc(at(5, 255, BPA));
    side1.addFRU(128);
    side1.addFRU(136);
    side1.sendVPDreads();
    EXPECT_EQ(side1.getAcks(), 3);
    EXPECT_EQ(vb.expected(at(5, 255, BPA)), 3);

    auto reply = [](uint8_t fru, int side, int rc, const std::vector<uint8_t>& img) {
        auto* m = new ReadEEPROM_MSG;
        m->hw.msgtype = BPA_READEEPROM;
        m->hw.user1 = fru;
        m->hw.user2 = uint8_t(side);
        m->returncode = rc;
        std::copy(img.begin(), img.begin() + std::min<size_t>(img.size(), 256), m->bpa.b);
        return std::unique_ptr<ReadEEPROM_MSG>(m);
    };
    EXPECT_EQ(side1.handleVPDresp(reply(1, 1, 0, hwsim::mtms_image("9458-100", "F5")).get()), 0);
    EXPECT_EQ(side1.handleVPDresp(reply(128, 1, 6, {}).get()), -1);
    EXPECT_FALSE(side1.getWritesToVPD());
    EXPECT_EQ(side1.handleVPDresp(
                  reply(136, 1, 0, hwsim::power_image("2B5C", "1300136", "H1", "S1")).get()),
              0);
    EXPECT_TRUE(side1.getWritesToVPD());

    vpdDB r(0);
    bpaVPD b;
    ASSERT_EQ(r.getBPAvpd(5, 255, b), 0);
    EXPECT_EQ(b.frame_mtms.getTM(), "9458-100");
    EXPECT_EQ(b.bpc1_fru.getPN(), "");  // the remote error: empty
    EXPECT_EQ(b.bpc1_fru.getYL(), "P1-X4");
    EXPECT_EQ(b.bpr1_fru[0].getPN(), "1300136");
    EXPECT_NE(slurp(kXlog).find("name=\"no vpd avai"), std::string::npos);

    // The frame's other power assembly: its FRUs join the same record.
    VPDget side2;
    side2.setLoc(at(5, 255, BPA));
    side2.setBPAnum(2);
    side2.addFRU(137);
    side2.sendVPDreads();
    side2.handleVPDresp(reply(1, 2, 0, hwsim::mtms_image("9458-100", "F5")).get());
    side2.handleVPDresp(reply(137, 2, 0, hwsim::power_image("2B5C", "2200137", "H2", "S2")).get());
    bpaVPD both;
    ASSERT_EQ(vpdDB(0).getBPAvpd(5, 255, both), 0);
    EXPECT_EQ(both.bpr1_fru[0].getPN(), "1300136");
    EXPECT_EQ(both.bpr2_fru[1].getPN(), "2200137");
    EXPECT_EQ(both.bpr2_fru[1].getYL(), "P2-V2");
}

// A failed read by its return code: every one still counts, so the record
// is stored with that FRU empty; a remote error is logged as a FRU without
// VPD, a frame that is down is not.
TEST_F(VpdTest, FailedReadsByReturnCode) {
    struct Case {
        int rc;
        bool logged;
    } cases[] = {{5, true}, {6, true}, {7, true}, {4, false}, {2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        unlink(kXlog);
        vb.reset();
        VPDget j;
        j.setLoc(at(3, 2, CHASSIS));
        j.addFRU(232);
        j.sendVPDreads();
        auto reply = [](uint8_t fru, int rc, const std::vector<uint8_t>& img) {
            auto m = std::make_unique<ReadEEPROM_MSG>();
            m->hw.msgtype = BPA_READEEPROM;
            m->hw.user1 = fru;
            m->returncode = rc;
            std::copy(img.begin(), img.end(), m->bpa.b);
            return m;
        };
        j.handleVPDresp(reply(1, 0, hwsim::mtms_image("9458-SW1", "S003002")).get());
        const auto board = hwsim::tagged_image("Switch board", "24P7001", "H1", "F", "S", "28D5");
        EXPECT_EQ(j.handleVPDresp(reply(232, c.rc, board).get()), c.rc == 2 ? 0 : -1);
        EXPECT_TRUE(j.getWritesToVPD());
        const chassisVPD r = storedChassis(3, 2);
        EXPECT_EQ(r.sw_mtms.getSE(), "S003002");
        EXPECT_EQ(r.sw_fru.getPN(), "");
        EXPECT_EQ(r.sw_fru.getYL(), "P1");
        EXPECT_EQ(slurp(kXlog).find("name=\"no vpd avai") != std::string::npos, c.logged)
            << slurp(kXlog);
    }
}

// A riser change of a board without a VPD job is traced and ignored; with a
// job that has not read yet, the plugged riser joins its list.
TEST_F(VpdTest, RiserChangeWithoutAJob) {
    VNM_Init init;
    RiserStatChg_MSG m;
    m.hw.msgtype = AD_RISERUNPLUG;
    m.hw.loc = at(9, 1, 0);
    m.prev[4] = 0x01;
    m.cur[4] = 0x81;
    EXPECT_EQ(init.RiserVPDChange(&m), 0);
    EXPECT_TRUE(init.VPDgetList.empty());
    EXPECT_NE(slurp(kInitLog).find("RiserVPDChange: riser change for f9-1 without a VPD job, "
                                   "ignored"),
              std::string::npos);
    VPDget job;
    job.setLoc(at(9, 1, CHASSIS));
    job.addFRU(232);
    init.VPDgetList.push_back(job);
    EXPECT_EQ(init.RiserVPDChange(&m), 0);
    ASSERT_EQ(init.VPDgetList.size(), 1u);
    EXPECT_EQ(init.VPDgetList.front().getFRUs(), (std::vector<uint8_t>{232, 164}));
}

// The CEC's MTMS starts as "no VPD": an adapter whose VPD comes first is
// stored with an empty CEC MTMS, not with stray bytes.
TEST_F(VpdTest, AdapterBeforeItsCecMtms) {
    VPDget j;
    EXPECT_EQ(j.getCECmtms()[0], 0xFF);
    j.setLoc(at(7, 0, SMA, 3));
    j.sendVPDreads();
    auto* m = new GetSmaVpd_MSG;
    std::unique_ptr<GetSmaVpd_MSG> own(m);
    m->hw.msgtype = CSP_GETSMAVPD;
    const auto img = hwsim::adapter_vpd_image(7, "10ABCDE", 3);
    std::copy(img.begin(), img.end(), m->VPData);
    EXPECT_EQ(j.handleVPDresp(m), 0);
    std::list<smaVPD> l;
    ASSERT_EQ(vpdDB(0).getSMAvpd(7, 0, 2, l), 0);  // chip 3 is on the second adapter card
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l.front().cec_mtms.getTM(), "");
    EXPECT_EQ(l.front().sma_fru.getSN(), "10ABCDE3");
}

// A riser pulled and put back after the first collection: the chassis
// record is rewritten in place, without and then with the riser.  A riser
// plugged while the collection runs is one more reply of it.
TEST_F(VpdTest, RiserChangesRewriteInPlace) {
    VPDget j;
    const loc_id_t l = at(4, 1, CHASSIS);
    j.setLoc(l);
    j.addFRU(160);
    j.sendVPDreads();
    j.riserCardPlugged(3, 1);  // while the first collection runs
    EXPECT_EQ(j.getAcks(), 3);
    EXPECT_EQ(vb.expected(l), 3);
    auto reply = [](uint8_t fru, const std::vector<uint8_t>& img, int rc = 0) {
        auto m = std::make_unique<ReadEEPROM_MSG>();
        m->hw.msgtype = BPA_READEEPROM;
        m->hw.user1 = fru;
        m->returncode = rc;
        std::copy(img.begin(), img.end(), m->bpa.b);
        return m;
    };
    const auto riser = hwsim::tagged_image("Riser card", "24P7010", "H1", "F", "R1", "28D6");
    j.handleVPDresp(reply(1, hwsim::mtms_image("9458-SW1", "S004001")).get());
    j.handleVPDresp(reply(163, riser).get());
    EXPECT_FALSE(j.getWritesToVPD());
    j.handleVPDresp(reply(160, riser).get());
    EXPECT_TRUE(j.getWritesToVPD());
    EXPECT_EQ(storedChassis(4, 1).riser[3].riser_fru.getYL(), "P1-C4");

    struct stat st0 {};
    ASSERT_EQ(stat(VPD_CHASSIS_FILE, &st0), 0);
    j.riserCardPlugged(3, 0);
    EXPECT_EQ(storedChassis(4, 1).riser[3].riser_fru.getPN(), "");
    j.riserCardPlugged(3, 1);
    j.handleVPDresp(reply(163, riser).get());
    EXPECT_EQ(storedChassis(4, 1).riser[3].riser_fru.getPN(), "24P7010");
    struct stat st1 {};
    ASSERT_EQ(stat(VPD_CHASSIS_FILE, &st1), 0);
    EXPECT_EQ(st0.st_size, st1.st_size);

    // Put back once more, its read failing: the riser is there, without VPD.
    j.riserCardPlugged(3, 0);
    j.riserCardPlugged(3, 1);
    j.handleVPDresp(reply(163, riser, 2).get());
    const chassisVPD c = storedChassis(4, 1);
    EXPECT_EQ(c.riser[3].riser_fru.getPN(), "");
    EXPECT_EQ(c.riser[3].riser_fru.getYL(), "P1-C4");
}

// The FRU list of a frame's power assembly: side by vport; a list sent
// again by side 1 stays side 1.
TEST_F(VpdTest, FruListSidesFollowTheVport) {
    VNM_Init init;
    auto list = [](uint32_t vport) {
        auto m = std::make_unique<FRU_MSG>();
        m->hw.msgtype = VN_FRUINFO;
        m->hw.loc = at(6, 0, 0);
        m->hw.vport = vport;
        m->frutbl = {fru_info(1, 232), fru_info(1, 144), fru_info(255, 128), fru_info(255, 136)};
        return m;
    };
    init.newFRUlist(list(0x101).get());
    init.newFRUlist(list(0x101).get());  // sent again by side 1
    init.newFRUlist(list(0x102).get());  // the other power assembly
    std::vector<std::pair<unsigned, int>> jobs;
    for (const VPDget& j : init.VPDgetList) jobs.emplace_back(j.locid.type, j.BPAnum);
    // The chassis job of the later lists is the same job: no duplicate.
    EXPECT_EQ(jobs, (std::vector<std::pair<unsigned, int>>{{CHASSIS, 1}, {BPA, 1}, {BPA, 2}}));
    init.VPDgetList.back().printIt();
    EXPECT_NE(slurp(kInitLog).find("VPDget object for frame 6 cage 255 type 3 BPA number 2 . "
                                   "Reads initiated 0 Reads outstanding 0\nFRU list (size 2): 80  "
                                   "88 \n"),
              std::string::npos)
        << slurp(kInitLog);
}

// A failed store is traced and the record is stored by the next update: a
// chassis and a frame's power assembly (which has no network to wait for).
TEST_F(VpdTest, FailedStoreIsStoredByTheNextUpdate) {
    const loc_id_t c = at(3, 2, CHASSIS), b = at(3, 255, BPA);
    vb.initVPD(c, 1);
    vb.initVPD(b, 1);
    delete writeVPD;
    writeVPD = nullptr;  // no database: the store fails
    vb.processData(c, hwsim::mtms_image("9458-SW1", "S1").data(), 1, 1);
    vb.processData(b, hwsim::mtms_image("9458-100", "F3").data(), 1, 1);
    EXPECT_NE(slurp(kInitLog).find("store of the record of f3-2 type 5 failed"), std::string::npos);
    EXPECT_NE(slurp(kInitLog).find("store of the record of f3-255 type 3 failed"),
              std::string::npos);
    writeVPD = new vpdDB();
    chassisVPD none;
    EXPECT_NE(vpdDB(0).getSwitchvpd(3, 2, none), 0);
    vb.updateLocid(c);
    vb.updateLocid(b);
    EXPECT_EQ(storedChassis(3, 2).sw_mtms.getTM(), "9458-SW1");
    bpaVPD stored;
    ASSERT_EQ(vpdDB(0).getBPAvpd(3, 255, stored), 0);
    EXPECT_EQ(stored.frame_mtms.getTM(), "9458-100");
}

// A location that does not name a device of its record's table (an adapter
// chip past the CEC's eight, a chassis with a chip) is refused by every
// store, updateLocid's included; a fitting adapter's record is overwritten
// in place once its network is known.
TEST_F(VpdTest, ALocationThatDoesNotFitIsNotStored) {
    const loc_id_t good = at(8, 0, SMA, 2), bad = at(8, 0, SMA, 9), chassis = at(3, 2, CHASSIS, 4);
    const auto img = hwsim::adapter_vpd_image(8, "10ABCDE", 2);
    for (loc_id_t l : {good, bad}) {
        vb.initVPD(l, 1);
        vb.processData(l, img.data(), buildVPD::SMA_FRU_ID, 0);
    }
    vb.initVPD(chassis, 1);
    vb.processData(chassis, hwsim::mtms_image("9458-SW1", "S1").data(), 1, 1);
    EXPECT_EQ(slurp(VPD_CHASSIS_FILE), "");
    EXPECT_EQ(slurp(VPD_SMA_FILE).size(), smaVPD::SIZE);

    // Network 1 assigned to the adapter and to the chassis' chips.
    DeviceDB db;
    for (loc_id_t l : {good, at(3, 2, NSB)}) {
        ASSERT_EQ(db.createDeviceEntry(l), 0);
        ASSERT_EQ(db.setNetworkPlane(l, 1, 0), 0);
    }
    vb.updateLocid(chassis);
    vb.updateLocid(good);
    EXPECT_EQ(slurp(VPD_SMA_FILE).size(), smaVPD::SIZE);
    EXPECT_EQ(slurp(VPD_CHASSIS_FILE), "");
    const std::string log = slurp(kInitLog);
    EXPECT_NE(log.find("processData: location 01008009 (f8-0 type 1 chip 9) does not fit its "
                       "record, not stored"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("updateLocid: location 25003024 (f3-2 type 5 chip 4) does not fit"),
              std::string::npos);
    std::list<smaVPD> l;
    ASSERT_EQ(vpdDB(0).getSMAvpd(8, 0, 2, l), 0);  // chip 2: the second adapter card
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l.front().loc_id.chip, 2u);
    EXPECT_EQ(l.front().loc_id.network, 1u);
}

}  // namespace
