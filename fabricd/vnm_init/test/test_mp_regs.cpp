// The adapter init table builder: rows, roles, capacity, golden tables; the
// time-of-day command lists; the primary adapter; the scratchpad rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CSPInit.h"
#include "MP_Regs.h"
#include "Switch.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "tables_support.h"
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

using namespace tables_test;

namespace {

constexpr uint8_t kSelect[8] = {2, 3, 6, 7, 8, 9, 12, 13};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

std::string golden(const std::string& name) { return std::string(MPREGS_GOLDEN) + "/" + name; }

// Compares the written rows with a golden file; QV_REGEN_GOLDEN writes it.
void expectGolden(const MP_Regs& t, const std::string& name) {
    const std::string bytes(reinterpret_cast<const char*>(t.bytes()),
                            size_t(t.rowsWritten()) * MP_REGS_CMD_BYTES);
    if (std::getenv("QV_REGEN_GOLDEN") != nullptr) {
        std::ofstream(golden(name), std::ios::binary) << bytes;
        return;
    }
    // Compared whole; a difference names its first byte.
    const std::string want = qvtest::slurp(golden(name));
    size_t at = 0;
    while (at < want.size() && at < bytes.size() && want[at] == bytes[at]) ++at;
    EXPECT_TRUE(want == bytes) << name << ": " << want.size() << " golden bytes, " << bytes.size()
                               << " built, first difference at byte " << at;
}

}  // namespace

TEST(AdapterInitTable, ConfigBlockByPresentMask) {
    const unsigned frame = freshFrame();
    struct Case {
        unsigned chip;
        uint16_t mask;
        uint8_t valid;
    } cases[] = {{5, 0x0400, 1}, {4, 0x0400, 0}, {0, 0x8000, 1}, {7, 0x0100, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        MP_Regs t(cec(frame, 1), TOD_SLAVE, 0, 21);
        t.sma_present_mask = c.mask;
        ASSERT_EQ(t.getTblStorage(), 21 * 32);
        ASSERT_EQ(t.createAdapterConfigEntries(c.chip, 0x123, 0x124), 11);
        const uint32_t regs[11] = {0x2B000,  0x23000, 0x23000, 0x23030, 0x23030, 0x225000,
                                   0x225010, 0x28840, 0x28850, 0x28860, 0x28870};
        for (int i = 0; i < 11; ++i) {
            const uint8_t* p = t.bytes(i);
            // Big-endian "bbbbiiihh": the chip select and register at bytes 4 and 8.
            EXPECT_EQ(be32(p + 4), kSelect[c.chip]) << i;
            EXPECT_EQ(be32(p + 8), regs[i]) << i;
            EXPECT_EQ(p[3], 1) << i;
            // The physical id of an adapter outside any network is never applied.
            EXPECT_EQ(p[0], i == 0 ? 0 : c.valid) << i;
        }
        // The partner id row and the link-enable half of each MAC register.
        EXPECT_EQ(be64(t.bytes(6) + 16), 0x124u);
        EXPECT_EQ(be64(t.bytes(2) + 16), 0x0600000000000000ull);
        EXPECT_EQ(be64(t.bytes(1) + 24), 0x060FFFFFFFF00000ull);
        // The location word: the adapter's cage in bits 8-11, the chip below.
        MP_Regs_Cmd_t mac = t.row(1);
        EXPECT_EQ(mac.getFrame(), frame);
        EXPECT_EQ(mac.getCage(), 1u);
        EXPECT_EQ(mac.getChip(), c.chip);
        EXPECT_EQ(mac.getType(), unsigned(SMA));
    }
}

TEST(AdapterInitTable, PhysicalIdFromTheMap) {
    // An adapter of network 1 with an endpoint id: the row is applied; the
    // partner's id comes from the map too.
    const unsigned frame = freshFrame();
    DeviceDB db;
    for (unsigned c : {6u, 7u}) {
        loc_id_t a = cec(frame, 2, c);
        ASSERT_EQ(db.createSMAEntries(a), 0);
        db.setNetworkPlane(a, 1, 0);
        loc_id_t n = a;
        n.network = 1;
        EP_map map;
        ASSERT_EQ(map.addToMap(n, uint16_t(40 + c), uint16_t(40 + c)), 0);
    }
    MP_Regs t(cec(frame, 2), TOD_SLAVE, 0, 21);
    t.sma_present_mask = 0x0300;
    ASSERT_GT(t.getTblStorage(), 0);
    ASSERT_EQ(t.createAdapterConfigEntries(6, 0xFFFE, 0xFFFE), 11);
    MP_Regs_Cmd_t phys = t.row(0);
    EXPECT_EQ(phys.isValid, 1) << phys.getPhysNetwork() << " " << phys.getPhysEPid();
    EXPECT_EQ(phys.getPhysNetwork(), 1u);
    EXPECT_EQ(phys.getPhysEPid(), 46u);
    EXPECT_EQ(t.row(6).getPartnerAdapterId(), 47u);
}

TEST(AdapterInitTable, TodRowsOfTheRoles) {
    struct Case {
        tod_type role;
        std::vector<uint32_t> regs;
    } cases[] = {
        {TOD_MASTER, {0x21010, 0x21030, 0x21050, 0x21000, 0x20000}},
        {TOD_BACKUP, {0x21030, 0x21010, 0x21050, 0x21000}},
        {TOD_SLAVE, {0x21010, 0x21050, 0x21000}},
        {tod_type(7), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.role));
        MP_Regs t(cec(freshFrame(), 1), c.role, 9, 8);
        ASSERT_GT(t.getTblStorage(), 0);
        ASSERT_EQ(t.createAdapterTodEntries(3), int(c.regs.size()));
        for (size_t i = 0; i < c.regs.size(); ++i) {
            MP_Regs_Cmd_t r = t.row(int(i));
            EXPECT_EQ(r.SCOMaddr, c.regs[i]);
            EXPECT_EQ(r.isValid, 0);
            EXPECT_EQ(r.chipID, 7u);
            if (r.SCOMaddr == 0x21030) {
                EXPECT_EQ(r.regval, 0x9070E00000000000ull);
                EXPECT_EQ(r.dataMask, 0xF0F8F80000000000ull);
            }
            if (r.SCOMaddr == 0x20000) {
                EXPECT_EQ(r.regval, 0x8000000000000000ull);
            }
        }
    }
    MP_Regs osc(cec(freshFrame(), 1), TOD_SLAVE, 0, 8);
    ASSERT_GT(osc.getTblStorage(), 0);
    EXPECT_EQ(osc.createOscEntries(true), 0);  // not the row count
    EXPECT_EQ(osc.rowsWritten(), 8);
    EXPECT_EQ(osc.row(7).chipID, 13u);
    EXPECT_EQ(osc.row(7).regval, 0u);
}

TEST(AdapterInitTable, CompleteTablesAndGoldenBytes) {
    struct Case {
        const char* file;
        tod_type role;
        bool engineering;
        int rows;
    } cases[] = {{"table4_master.bin", TOD_MASTER, true, 130},
                 {"table4_backup.bin", TOD_BACKUP, true, 129},
                 {"table4_slave.bin", TOD_SLAVE, true, 128},
                 {"table4_no_engineering.bin", TOD_BACKUP, false, 144}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A fixed frame so that the location words stay those of the files.
        MP_Regs t(cec(3001, 5), c.role, 4, csptbl::TABLE_ROWS);
        t.sma_present_mask = 0xEF00;  // chip 3 absent
        ASSERT_GT(t.getTblStorage(), 0);
        ASSERT_EQ(t.buildTable(1, c.engineering), c.rows);
        EXPECT_EQ(t.TOD_personality, c.role);
        for (int i = 0; i < c.rows; ++i) {
            MP_Regs_Cmd_t r = t.row(i);
            if (i < 88) {
                EXPECT_EQ(r.chipID, kSelect[i / 11]) << i;
                if (i % 11 != 0) {
                    EXPECT_EQ(r.isValid, (i / 11) == 3 ? 0 : 1) << i;
                }
            } else {
                EXPECT_EQ(r.isValid, 0) << i;
            }
        }
        expectGolden(t, c.file);
    }
}

TEST(AdapterInitTable, FullTableFailsTheBuild) {
    MP_Regs small(cec(freshFrame(), 1), TOD_MASTER, 0, 21);
    ASSERT_GT(small.getTblStorage(), 0);
    EXPECT_EQ(small.createAdapterConfigEntries(0, 1, 2), 11);
    const std::string log = written_by(
        [&] { EXPECT_EQ(small.createAdapterConfigEntries(1, 1, 2), MP_Regs::TABLE_FULL); });
    EXPECT_NE(log.find("adapter init table full"), std::string::npos) << log;
    EXPECT_EQ(small.rowsWritten(), 11);
    EXPECT_EQ(small.createAdapterTodEntries(1), 5);
    EXPECT_EQ(small.createAdapterTodEntries(1), 5);
    EXPECT_EQ(small.createAdapterTodEntries(1), MP_Regs::TABLE_FULL);
    EXPECT_EQ(small.rowsWritten(), 21);

    MP_Regs t(cec(freshFrame(), 1), TOD_MASTER, 0, 129);
    ASSERT_GT(t.getTblStorage(), 0);
    EXPECT_EQ(t.buildTable(1, true), MP_Regs::TABLE_FULL);
    EXPECT_LE(t.rowsWritten(), 129);
    MP_Regs none(cec(freshFrame(), 1), TOD_MASTER, 0, 0);
    EXPECT_EQ(none.getTblStorage(), 0);
    EXPECT_EQ(none.addMP_BcastRegs(), MP_Regs::TABLE_FULL);
}

TEST(TimeOfDay, MasterLoadsTheSecondsUnsigned) {
    EXPECT_EQ(mpreg::todValue(1000000000u), 0x81DCD65000000000ull);
    // Seconds beyond 2^31 stay unsigned: no sign bits above bit 58.
    EXPECT_EQ(mpreg::todValue(0x80000000u), 0x8000000000000000ull | (uint64_t(1) << 58));
    loc_id_t sma = cec(7, 1, 1);
    auto m = mpreg::todMasterCmds(sma, 5, 1000000000u);
    ASSERT_EQ(m.size(), 14u);
    EXPECT_EQ(m[3].SCOMaddr, 0x20000u);
    EXPECT_EQ(m[3].regval, 0x81DCD65000000000ull);
    EXPECT_EQ(m[1].regval, 0x5070E08000000000ull);
    EXPECT_EQ(m[1].dataMask, 0xF0F8F88000000000ull);
    EXPECT_EQ(m[0].chipID, 3u);
    EXPECT_EQ(mpreg::todBackupCmds(sma, 2).size(), 12u);
    EXPECT_EQ(mpreg::todBackupCmds(sma, 2)[5].regval, 0x2070E00000000000ull);
    EXPECT_EQ(mpreg::todSlaveCmds(sma).size(), 11u);
}

namespace {

// A CEC job acts as the manager of its frames without a zeroing start, and
// its requests are the only ones queued; every case sets this up itself,
// whatever the cases run before it left.
struct CecJob : ::testing::Test {
    void SetUp() override {
        VNM_Glob::setSNM(true);
        VNM_Glob::myip = 0x0a000001;
        SwitchInit::zeroScratchPads = false;
        sentTypes();
    }
    void TearDown() override { VNM_Glob::setSNM(false); }
};

}  // namespace

TEST_F(CecJob, SelectPrimarySMA) {
    struct Case {
        const char* name;
        uint16_t present;
        std::vector<unsigned> onboardOff, portOff;
        unsigned primary;
    } cases[] = {
        {"all", 0xFF00, {}, {}, 1},
        {"chip 1 onboard down", 0xFF00, {1}, {}, 4},
        {"chip 1 missing", 0xBF00, {}, {}, 4},
        {"partner 5 cable down", 0xFF00, {1}, {5}, 3},
        {"only the last pair", 0x0300, {}, {}, 6},
        {"none", 0xFF00, {1, 4, 3, 6}, {}, 8},
        {"partner 0 absent", 0x4000, {}, {}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSPInit j(0, 0, SMA, 9, 1);
        j.sma_present_mask = c.present;
        for (unsigned k = 0; k < 8; ++k) {
            const bool p = (c.present & (0x8000u >> k)) != 0;
            j.functional[k] = p;
            j.OnboardTimed[k] = p;
            j.SwPortTimed[k] = p;
        }
        for (unsigned k : c.onboardOff) j.OnboardTimed[k] = false;
        for (unsigned k : c.portOff) j.SwPortTimed[k] = false;
        EXPECT_EQ(j.selectPrimarySMA(), c.primary);
    }
}

TEST_F(CecJob, ScratchpadRowsAreLittleEndian) {
    SMAstate_t s;
    s.scn = 0x0123;
    s.epid = 0x0805;
    s.network = 1;
    s.valid = 1;
    uint8_t b[8];
    csptbl::encodeRow(s, b);
    const uint8_t want[8] = {0x23, 0x01, 0x05, 0x08, 1, 1, 0, 0};
    EXPECT_EQ(std::string(b, b + 8), std::string(want, want + 8));
    SMAstate_t back = csptbl::decodeRow(want);
    EXPECT_EQ(back.scn, 0x0123);
    EXPECT_EQ(back.epid, 0x0805);
    EXPECT_TRUE(back.isValid());
    uint8_t w[4];
    csptbl::putWord(1, w);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(csptbl::getWord(w), 1u);
}

TEST_F(CecJob, StatesConvertByName) {
    EXPECT_EQ(CSPInit::toTable(CSPInit::DOWNLOAD), CecState::cec_state_t::DOWNLOAD);
    EXPECT_EQ(CSPInit::toTable(CSPInit::TABLES_LOCKED), CecState::cec_state_t::TABLES_LOCKED);
    EXPECT_EQ(CSPInit::toTable(CSPInit::IPL_READY), CecState::cec_state_t::IPL_READY);
    EXPECT_EQ(CSPInit::toTable(CSPInit::IPL_DOWNLOAD), CecState::cec_state_t::IPL_DOWNLOAD);
    EXPECT_STREQ(CSPInit::StateStr(CSPInit::CSP_INIT), "CSP_INIT");
    EXPECT_STREQ(CSPInit::StateStr(CSPInit::csp_state_t(9)), "Undefined");
}

namespace {

template <class M>
std::unique_ptr<M> tableReply(unsigned frame, uint32_t ip, unsigned table, int rc,
                              uint8_t user1 = 0) {
    auto m = std::make_unique<M>();
    m->hw.loc = cec(frame, 1);
    m->hw.ip = ip;
    m->hw.user1 = user1;
    m->fileid = table;
    m->returncode = rc;
    m->csp.status = rc != 0 ? 17 : 0;
    return m;
}

}  // namespace

TEST_F(CecJob, FailedTableRepliesEndTheSequenceAndGiveTheWindowBack) {
    // A broken LID-valid write: open, write and close of table 3 all fail.
    {
        const unsigned frame = freshFrame();
        CSPInit j(0, 0, SMA, frame, 1);
        CS.addCec(j.locid);
        ASSERT_EQ(CS.beginWindow(j.locid), 1);
        j.operationCount = 3;
        for (ACK_type_t a : {TBL_OPEN, TBL_WRITE, TBL_CLOSE}) j.addACK(a, 3);
        j.TableOpenWriteResp(tableReply<OpenWriteTable_MSG>(frame, VNM_Glob::myip, 3, 7).get());
        j.TableWriteResp(tableReply<WriteTableEntries_MSG>(frame, VNM_Glob::myip, 3, 7).get());
        EXPECT_EQ(CS.getWindowUseCount(j.locid), 1);
        j.TableCloseResp(tableReply<CloseTableEntries_MSG>(frame, VNM_Glob::myip, 3, 7, 8).get());
        EXPECT_EQ(j.getOpCount(), 0);
        EXPECT_EQ(j.getState(), CSPInit::CSP_INIT_ERRORS);
        EXPECT_EQ(CS.getWindowUseCount(j.locid), 0);
        // The last use given back closes the window.
        EXPECT_EQ(sentTypes(), std::vector<uint8_t>{CSP_ENDDOWNLOAD});
    }
    // A failed write of table 4 counts as a failure.
    {
        const unsigned frame = freshFrame();
        CSPInit j(0, 0, SMA, frame, 1);
        CS.addCec(j.locid);
        ASSERT_EQ(CS.beginWindow(j.locid), 1);
        j.operationCount = 2;
        j.addACK(TBL_WRITE, 4);
        j.addACK(TBL_CLOSE, 4);
        j.TableWriteResp(tableReply<WriteTableEntries_MSG>(frame, VNM_Glob::myip, 4, 7).get());
        EXPECT_EQ(j.RegsTableWriteErrors, 1);
        EXPECT_EQ(j.getState(), CSPInit::CSP_INIT_ERRORS);
        EXPECT_FALSE(j.findACK(TBL_WRITE, 4));
        // The last reply ends the sequence without the LID-valid write.
        j.TableCloseResp(tableReply<CloseTableEntries_MSG>(frame, VNM_Glob::myip, 4, 0).get());
        EXPECT_EQ(j.getOpCount(), 0);
        EXPECT_FALSE(j.findACK(TBL_OPEN, 3));
        EXPECT_TRUE(j.isRegsLidWriteInProgress());
        EXPECT_EQ(CS.getWindowUseCount(j.locid), 0);
        EXPECT_EQ(sentTypes(), std::vector<uint8_t>{CSP_ENDDOWNLOAD});
    }
}

namespace {

// The job of a CEC of frame `frame` holding the one use of its window,
// one operation of its sequence still to be answered.
std::unique_ptr<CSPInit> withWindowUse(unsigned frame) {
    auto j = std::make_unique<CSPInit>(0, 0, SMA, frame, 1);
    CS.addCec(j->locid);
    EXPECT_EQ(CS.beginWindow(j->locid), 1);
    j->operationCount = 1;
    return j;
}

}  // namespace

// A table answer the job did not ask for (a late one of an earlier job of
// the CEC, or another sender's transfer of the table), whether an open, a
// read, a write or a close, received or refused, is no step of the job's
// sequences: it neither counts nor ends a sequence nor marks the job failed
// nor reads the table again nor gives back the window use the job holds,
// and the job's own answers still do (a stray close of the LID-valid write
// ended the job's sequence and closed the window under it, one of the
// microcode table closed its download; a stray open or write of the flag
// table counted for the job's LID-valid write, a refused one ended it
// failed; a stray open-read or read of the flag or microcode table counted
// for the job's reads, a refused read sent the job's read again).
TEST_F(CecJob, AStrayTableAnswerNeitherCountsNorClosesForTheJob) {
    enum Kind { OPEN, WRITE, CLOSE, OPEN_READ, READ };
    struct Case {
        const char* name;
        Kind kind;
        unsigned table;
        uint8_t corr;
        int rc;
    } cases[] = {
        {"LID-valid write", CLOSE, 3, 8, 0},
        {"MP-flag read", CLOSE, 3, 0, 0},
        {"init table", CLOSE, 4, 0, 0},
        {"scratchpad write", CLOSE, 7, 8, 0},
        {"microcode", CLOSE, 8, 8, 0},
        {"LID-valid open", OPEN, 3, 0, 0},
        {"LID-valid open refused", OPEN, 3, 0, 7},
        {"init table open", OPEN, 4, 0, 0},
        {"init table open refused", OPEN, 4, 0, 7},
        {"scratchpad open refused", OPEN, 7, 0, 7},
        {"LID-valid write's load", WRITE, 3, 0, 0},
        {"LID-valid load refused", WRITE, 3, 0, 7},
        {"init table load", WRITE, 4, 0, 0},
        {"init table load refused", WRITE, 4, 0, 7},
        {"scratchpad load refused", WRITE, 7, 0, 7},
        {"microcode load", WRITE, 8, 0, 0},
        {"microcode load refused", WRITE, 8, 0, 29},
        {"MP-flag open-read", OPEN_READ, 3, 0, 0},
        {"MP-flag open-read refused", OPEN_READ, 3, 0, 7},
        {"microcode level open-read", OPEN_READ, 8, 0, 0},
        {"takeover's MP-flag open-read", OPEN_READ, 3, 2, 0},
        {"MP-flag read", READ, 3, 0, 0},
        {"MP-flag read refused", READ, 3, 0, 7},
        {"microcode level read", READ, 8, 0, 0},
        {"microcode level read refused", READ, 8, 0, 7},
        {"takeover's scratchpad read refused", READ, 7, 2, 7},
    };
    static const uint8_t tableBytes[160] = {1, 1, 1, 1, 1, 1, 1, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned frame = freshFrame();
        auto job = withWindowUse(frame);
        CSPInit& j = *job;
        j.changeCecState("test", CSPInit::IPL_DOWNLOAD);
        j.setUcodeDownloading(c.table == 8);
        const auto state = j.getState();
        switch (c.kind) {
            case OPEN:
                j.TableOpenWriteResp(
                    tableReply<OpenWriteTable_MSG>(frame, VNM_Glob::myip, c.table, c.rc, c.corr)
                        .get());
                break;
            case WRITE:
                j.TableWriteResp(
                    tableReply<WriteTableEntries_MSG>(frame, VNM_Glob::myip, c.table, c.rc, c.corr)
                        .get());
                break;
            case CLOSE:
                j.TableCloseResp(
                    tableReply<CloseTableEntries_MSG>(frame, VNM_Glob::myip, c.table, c.rc, c.corr)
                        .get());
                break;
            case OPEN_READ:
                j.TableOpenReadResp(
                    tableReply<OpenReadTable_MSG>(frame, VNM_Glob::myip, c.table, c.rc, c.corr)
                        .get());
                break;
            case READ: {
                auto r =
                    tableReply<ReadTableEntries_MSG>(frame, VNM_Glob::myip, c.table, c.rc, c.corr);
                if (c.rc == 0) {
                    r->dataoffset = tableBytes;
                    r->bytecount = sizeof tableBytes;
                }
                j.TableReadResp(r.get());
                break;
            }
        }
        EXPECT_EQ(j.getOpCount(), 1);
        EXPECT_EQ(j.getState(), state);
        EXPECT_EQ(j.getCecState(), CSPInit::IPL_DOWNLOAD);
        EXPECT_EQ(j.isUcodeDownloading(), c.table == 8);
        EXPECT_FALSE(j.isRegsLidWriteInProgress());
        EXPECT_FALSE(j.MP_Regs_LID_Valid());
        EXPECT_EQ(j.RegsTableWriteErrors, 0);
        EXPECT_FALSE(j.LidWriteErrors);
        EXPECT_FALSE(j.ScratchUnwritten);
        EXPECT_EQ(j.UcodeTableWriteCounts + j.UcodeTableWriteErrors, 0);
        EXPECT_EQ(CS.getWindowUseCount(j.locid), 1);
        EXPECT_TRUE(sentTypes().empty());
        CS.endWindow(j.locid);
    }
    // The job's own open and write of its LID-valid write count for it.
    {
        const unsigned frame = freshFrame();
        auto job = withWindowUse(frame);
        CSPInit& j = *job;
        j.operationCount = 3;
        j.addACK(TBL_OPEN, 3);
        j.addACK(TBL_WRITE, 3);
        j.TableOpenWriteResp(tableReply<OpenWriteTable_MSG>(frame, VNM_Glob::myip, 3, 0).get());
        j.TableWriteResp(tableReply<WriteTableEntries_MSG>(frame, VNM_Glob::myip, 3, 0).get());
        EXPECT_EQ(j.getOpCount(), 1);
        EXPECT_FALSE(j.findACK(TBL_OPEN, 3));
        EXPECT_FALSE(j.findACK(TBL_WRITE, 3));
        CS.endWindow(j.locid);
    }
    // The job's own close of its LID-valid write ends the sequence.
    const unsigned frame = freshFrame();
    auto job = withWindowUse(frame);
    CSPInit& j = *job;
    j.addACK(TBL_CLOSE, 3);
    j.TableCloseResp(tableReply<CloseTableEntries_MSG>(frame, VNM_Glob::myip, 3, 0, 8).get());
    EXPECT_EQ(j.getOpCount(), 0);
    EXPECT_TRUE(j.isRegsLidWriteInProgress());
    EXPECT_EQ(CS.getWindowUseCount(j.locid), 0);
}

// An IPLed CEC's job asks for its window and then reads its MP-flag and
// microcode tables; its init table is written only after the window is
// granted and those reads are in (the MP flags say whether it must be
// written at all), so the writes' answers come after the reads' and the
// sequence ends with the valid words.
TEST_F(CecJob, TheInitTableWaitsForTheWindowAndItsReads) {
    const unsigned frame = freshFrame();
    VNM_Init vi;
    vi.CSPInitList.push_back(std::make_unique<CSPInit>(0, 0, SMA, frame, 1));
    CSPInit& j = *vi.CSPInitList.back();
    CS.addCec(j.locid);
    j.changeCecState("test", CSPInit::IPL_READY);
    ASSERT_EQ(CS.beginWindow(j.locid), 1);
    j.addACK(BEGIN_DLOAD, 8);
    vi.updateAdapterInitTbls();
    EXPECT_TRUE(sentTypes().empty());
    EXPECT_FALSE(j.isRegsLidWriteInProgress());
    auto granted = std::make_unique<CspBeginDownload_MSG>();
    granted->hw.loc = j.locid;
    j.CspBeginDownloadResp(granted.get());
    vi.updateAdapterInitTbls();
    EXPECT_FALSE(j.isRegsLidWriteInProgress());
    // The reads of tables 3 and 8, and nothing written before their answers.
    const std::vector<uint8_t> reads = {CSP_OPENREADTABLE, CSP_READTBL, CSP_CLOSETBL,
                                        CSP_OPENREADTABLE, CSP_READTBL, CSP_CLOSETBL};
    EXPECT_EQ(sentTypes(), reads);
    const uint8_t zeros[0x70] = {};
    for (unsigned t : {3u, 8u}) {
        j.TableOpenReadResp(tableReply<OpenReadTable_MSG>(frame, VNM_Glob::myip, t, 0).get());
        auto r = tableReply<ReadTableEntries_MSG>(frame, VNM_Glob::myip, t, 0);
        r->dataoffset = zeros;
        r->bytecount = t == 3 ? 0x70 : 8;
        j.TableReadResp(r.get());
        vi.updateAdapterInitTbls();
        EXPECT_EQ(j.isRegsLidWriteInProgress(), t == 8) << t;
        j.TableCloseResp(tableReply<CloseTableEntries_MSG>(frame, VNM_Glob::myip, t, 0).get());
    }
    const std::vector<uint8_t> sent = sentTypes();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], CSP_OPENWRITETABLE);
}
