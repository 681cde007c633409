// The bring-up job's register programming against the device database and
// the output queue: receiver states, diagnostics, enables, location ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Switch.h"
#include "fabricmap/devicedb.h"
#include "tables_support.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"

using namespace tables_test;

namespace {

// A board of eight chips with eight ports each, the first `powered` chips
// POWERED_ON.
loc_id_t board(unsigned frame, unsigned cage, unsigned powered) {
    // Sets up the database only. Chips from `powered` upwards have entries but no status set here,
    // and no link gets one, so a test that needs a port status must set it itself. The returned
    // location is that of chip 0, which the tests pass to SwitchInit to stand for the whole board.
    DeviceDB db;
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t l = fmtest::loc(frame, cage, c);
        EXPECT_EQ(db.createDeviceEntry(l), 0);
        for (unsigned p = 0; p < 8; ++p) EXPECT_EQ(db.createLinkEntry(l, p), 0);
        if (c < powered) db.setStatus(l, POWERED_ON);
    }
    return fmtest::loc(frame, cage, 0);
}

// Drains the output queue and hands the messages to the caller, who must delete them, normally
// through release(). Draining means a later call sees only what was queued since the previous one.
// The 1 ms wait lets GetMsg give up on an empty queue and end the loop.
std::vector<MSG*> sent() {
    std::vector<MSG*> out;
    MSG* m = nullptr;
    timeval none{0, 1000};
    while (MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(m, &none) == 0 && m != nullptr) out.push_back(m);
    return out;
}

// Clearing after the deletes leaves no dangling pointers in the caller's vector.
void release(std::vector<MSG*>& v) {
    for (MSG* m : v) delete m;
    v.clear();
}

struct Programming : ::testing::Test {
    // The queue and the SNM flag are static and outlive each test, so a message left by an earlier
    // test would otherwise be counted by the first sent() of the next one.
    void SetUp() override {
        VNM_Glob::setSNM(true);
        MSGtbl::msgtbl[OUTPUT_MSGQ].EmptyMSGQ();
    }
};

}  // namespace

TEST_F(Programming, ReceiverStates) {
    const unsigned frame = freshFrame();
    loc_id_t b = board(frame, 1, 8);
    DeviceDB db;
    SwitchInit j(b);
    // Each half of the register describes one port, the upper 16 bits the first and the lower 16
    // bits the second. In 0x80000040 the first port reads 0x8000, disabled, and the second 0x0040,
    // discarding; both are stored as DISABLED. The chips differ per row so that one row's results
    // can't hide another's.
    struct Row {
        unsigned chip;
        uint32_t value;
        status_t p0, p1;
    } rows[] = {
        {1, 0x00800080, RCVR_GOOD, RCVR_GOOD},
        {2, 0x80000040, DISABLED, DISABLED},
        {3, 0x03000300, UNKNOWN, UNKNOWN},  // timing: unchanged
        {4, 0x00200020, DISABLED, DISABLED},
    };
    for (const Row& r : rows) {
        loc_id_t chip = fmtest::loc(frame, 1, r.chip);
        frs_register_t reg{0x0b, r.value};
        EXPECT_EQ(j.checkRcvrStates(r.chip, 0, reg, 0), 0);
        EXPECT_EQ(db.getStatus(chip, 0), r.p0) << r.chip;
        EXPECT_EQ(db.getStatus(chip, 1), r.p1) << r.chip;
    }
    // Chip 1 had two good ports, which add 0x8000 and 0x4000 to the default value. Chip 2 had
    // none, so its value stays at the default.
    EXPECT_EQ(j.link_sync_err_rep[1], 0xff00c0ffu);
    EXPECT_EQ(j.link_sync_err_rep[2], swregs::REG24_DEFAULT);
    EXPECT_EQ(j.ports_timing[3], 0xC0);
    // The pair of 0x0e is ports 6 and 7.
    frs_register_t reg{0x0e, 0x00000080};
    // Here the halves differ: port 6 reads 0x0000 and gains nothing, while port 7 reads 0x0080, is
    // operational and adds its bit, 0x0100.
    EXPECT_EQ(j.checkRcvrStates(5, 6, reg, 0), 0);
    EXPECT_EQ(j.link_sync_err_rep[5], swregs::REG24_DEFAULT | 0x0100u);
    // A port the database does not hold is refused: 3, the notable line.
    loc_id_t lone = fmtest::loc(freshFrame(), 1, 0);
    // Only the chip entry is made, without createLinkEntry, so a perfectly good register value
    // still fails when the port status is stored.
    ASSERT_EQ(db.createDeviceEntry(lone), 0);
    SwitchInit k(lone);
    frs_register_t good{0x0b, 0x00800080};
    std::string out = written_by([&] { EXPECT_EQ(k.checkRcvrStates(0, 0, good, 0), 3); });
    EXPECT_NE(out.find("SYSEVENT: checkRcvrStates: setStatus rc"), std::string::npos) << out;
}

TEST_F(Programming, DiagnosticsRegister) {
    const unsigned frame = freshFrame();
    loc_id_t b = board(frame, 2, 8);
    SwitchInit j(b);
    // The length of this list decides what a running diagnostic leads to: with one entry it is
    // reset, with two it is only recorded.
    VNM_Glob::HsRegLst = {HsRegisterItem{1, {}}};
    // An unusable value is reported in the log but is no error to the caller: the return is still
    // 0, and nothing is queued.
    std::string out = written_by([&] { EXPECT_EQ(j.checkDiagStat(3, 0xffffffff), 0); });
    EXPECT_NE(out.find("checkDiagStat: Bad register value 0xffffffff, returning\n"),
              std::string::npos);
    auto none = sent();
    EXPECT_TRUE(none.empty());
    release(none);

    EXPECT_EQ(j.checkDiagStat(3, 0x80FF0000), 0);
    auto w = sent();
    ASSERT_EQ(w.size(), 1u);
    auto* wr = dynamic_cast<SwJtagWrite_MSG*>(w[0]);
    ASSERT_NE(wr, nullptr);
    EXPECT_EQ(wr->dca.chipmask, 1u << 3);  // this chip only
    // regvals is indexed by chip number, so the value for chip 3 sits at index 3, matching bit 3
    // (0x08) of the chip mask.
    ASSERT_EQ(wr->regvals[3].size(), 1u);
    EXPECT_EQ(wr->regvals[3][0], (frs_register_t{0x30, 0}));
    EXPECT_EQ(j.acks(Switch::JWRITE), 1u);
    release(w);

    // With another manager registered the state is recorded, nothing sent.
    VNM_Glob::HsRegLst = {HsRegisterItem{1, {}}, HsRegisterItem{2, {}}};
    EXPECT_EQ(j.checkDiagStat(4, 0x80FF0000), 0);
    auto again = sent();
    EXPECT_TRUE(again.empty());
    release(again);
    DeviceDB db;
    loc_id_t chip4 = fmtest::loc(frame, 2, 4);
    EXPECT_EQ(db.getStatus(chip4), DIAGNOSTIC);
    // The list is static, so it is emptied here to keep two registered managers from leaking into
    // later tests.
    VNM_Glob::HsRegLst.clear();
}

TEST_F(Programming, EnablesOnPoweredChips) {
    const unsigned frame = freshFrame();
    loc_id_t b = board(frame, 3, 4);  // chips 0 to 3
    DeviceDB db;
    loc_id_t chip0 = fmtest::loc(frame, 3, 0);
    // One port is given a good receiver before the enables, to show further down that sendEnables
    // moves such a port on to INITIALIZED along with its chip.
    db.setStatus(chip0, 2, RCVR_GOOD);
    SwitchInit j(b);
    EXPECT_EQ(j.sendEnables(), 0);  // not yet S_INIT_STARTED: nothing
    EXPECT_TRUE(sent().empty());

    j.changeState(S_INIT_STARTED);
    // Stands in for what checkRcvrStates would have gathered for ports 0 and 1 of chip 2, so that
    // one chip's value differs from the rest in the multi-write.
    j.link_sync_err_rep[2] = 0xff00c0ff;
    EXPECT_EQ(j.sendEnables(), 0);
    EXPECT_EQ(j.boardState(), S_ENABLE);
    // One bit per powered chip: chips 0 to 3 give 0x0f, the same mask every message below must
    // carry.
    EXPECT_EQ(j.switch_init_state, 0x0f);
    EXPECT_EQ(db.getStatus(chip0), INITIALIZED);
    EXPECT_EQ(db.getStatus(chip0, 2), INITIALIZED);

    auto v = sent();
    // Write, three reads; write, three reads; the multi-write and its read.
    ASSERT_EQ(v.size(), 10u);
    const uint8_t types[10] = {DCA_SWJTAGWRITE, DCA_SWJTAGREAD, DCA_SWJTAGREAD, DCA_SWJTAGREAD,
                               DCA_SWJTAGWRITE, DCA_SWJTAGREAD, DCA_SWJTAGREAD, DCA_SWJTAGREAD,
                               DCA_SWJTAGMULTI, DCA_SWJTAGREAD};
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i]->hw.msgtype, types[i]) << i;
        auto* d = dynamic_cast<DCA_MSG*>(v[i]);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->dca.chipmask, 0x0f) << i;
    }
    auto* first = dynamic_cast<SwJtagWrite_MSG*>(v[0]);
    // The 18 rows of ENABLE_REGS are split over two writes: the first ends with row 8 and the
    // second starts at row 9.
    ASSERT_EQ(first->regvals[0].size(), 9u);
    EXPECT_EQ(first->regvals[0][8], swregs::ENABLE_REGS[8]);
    auto* second = dynamic_cast<SwJtagWrite_MSG*>(v[4]);
    EXPECT_EQ(second->regvals[1][0], swregs::ENABLE_REGS[9]);
    auto* multi = dynamic_cast<SwJtagMulti_MSG*>(v[8]);
    ASSERT_NE(multi, nullptr);
    std::vector<uint32_t> values;
    // Unlike the table rows, register 0x24 has its own value for each chip, taken from
    // link_sync_err_rep, hence one entry per chip.
    for (unsigned c = 0; c < 4; ++c) {
        ASSERT_EQ(multi->regvals[c].size(), 1u) << c;
        EXPECT_EQ(multi->regvals[c][0].addr, 0x24u);
        values.push_back(multi->regvals[c][0].value);
    }
    EXPECT_EQ(values, (std::vector<uint32_t>{0xff0000ff, 0xff0000ff, 0xff00c0ff, 0xff0000ff}));
    // Acknowledgements are counted per register, not per message: 18 table rows written, then 19
    // registers read back, the 18 plus 0x24. The multi-write has a counter of its own, JWRITED.
    EXPECT_EQ(j.acks(Switch::JWRITE), 18u);
    EXPECT_EQ(j.acks(Switch::JREAD), 19u);
    EXPECT_EQ(j.acks(Switch::JWRITED), 1u);
    release(v);

    // The state is now S_ENABLE, no longer the S_INIT_STARTED that let the first call through.
    EXPECT_EQ(j.sendEnables(), 0);  // once per bring-up
    EXPECT_TRUE(sent().empty());
}

TEST_F(Programming, VerifyEnableReg) {
    SwitchInit j(fmtest::loc(freshFrame(), 4, 0));
    j.link_sync_err_rep[1] = 0xff00c0ff;
    // An empty `want` means the value matched and nothing is logged. The expected value of 0x24
    // comes from the chip's link_sync_err_rep entry, that of other registers from ENABLE_REGS;
    // 0x99 is in neither.
    const struct {
        unsigned chip;
        frs_register_t reg;
        std::string want;
    } cases[] = {
        {1, {0x24, 0xff00c0ff}, ""},
        {1,
         {0x24, 0xff0000ff},
         "verifyEnableReg: chip 1 reg 24 value ff0000ff, expected ff00c0ff\n"},
        {0, {0x1e, 0x01ff0a0a}, ""},
        {0, {0x1e, 0}, "verifyEnableReg: chip 0 reg 1e value 00000000, expected 01ff0a0a\n"},
        {0, {0x99, 0}, "verifyEnableReg: reg 99 not found???\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(written_by([&] { j.verifyEnableReg(c.chip, c.reg); }), c.want);
}

TEST_F(Programming, LocationIdsNeedANetwork) {
    const unsigned frame = freshFrame();
    loc_id_t b = board(frame, 5, 8);
    SwitchInit j(b);
    std::string out = written_by([&] { EXPECT_EQ(j.updateSwitchLocids(), 0); });
    // The step counts as done even though nothing was queued and no acknowledgement is awaited, so
    // a board without a network is not left waiting for replies that cannot come.
    EXPECT_TRUE(j.loc_updates_sent);
    EXPECT_NE(out.find("updateSwitchLocids no network"), std::string::npos) << out;
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(j.acks(Switch::JWRITED), 0u);
}

TEST_F(Programming, ConnectionAndErrorReportReads) {
    // No database entries are made for this board, yet the reads below address all eight chips:
    // unlike the enables, they do not depend on POWERED_ON.
    SwitchInit j(fmtest::loc(freshFrame(), 6, 0));
    EXPECT_EQ(j.sendReadConnx(), 0);
    // This call brings the board into the state sendEnables requires.
    EXPECT_EQ(j.boardState(), S_INIT_STARTED);
    auto v = sent();
    ASSERT_EQ(v.size(), 6u);
    for (MSG* m : v) {
        EXPECT_EQ(m->hw.msgtype, DCA_SWJTAGREAD);
        EXPECT_EQ(dynamic_cast<DCA_MSG*>(m)->dca.chipmask, 0xff);
    }
    EXPECT_EQ(dynamic_cast<SwJtagRead_MSG*>(v[2])->regvals[7][0].addr, 0x9cu);
    // One acknowledgement is expected for each of the 17 distinct registers in CONNX_REGS,
    // although they travel in six messages.
    EXPECT_EQ(j.acks(Switch::JREADCONNX), 17u);
    release(v);
    EXPECT_EQ(j.sendReadErrRep(), 0);
    auto e = sent();
    EXPECT_EQ(e.size(), 3u);
    // The error report reads add to the same counter instead of restarting it: 17 plus the 7
    // registers of ERREP_REGS gives 24.
    EXPECT_EQ(j.acks(Switch::JREADCONNX), 24u);
    release(e);
}
