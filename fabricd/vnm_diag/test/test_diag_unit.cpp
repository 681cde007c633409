// The diagnostics' tables and write lists, the port operations against a
// chip answered in-process, the log files' trim and the out-of-range
// refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "diags.h"
#include "fabricmap/devicedb.h"
#include "vnm/msgq.h"
#include "vnm/vnm_glob.h"
#include "vnm_test_util.h"

namespace {

namespace fs = std::filesystem;
using Regs = std::vector<frs_register_t>;

// ------------------------------------------------------------------ tables

TEST(DiagTables, RiserSlotsFecNamesRecordAndFruLocation) {
    struct {
        unsigned chip;
        int port, slot, rport;
    } rows[] = {{3, 1, 2, 2}, {0, 2, 9, 1}, {7, 0, 8, 1}, {9, 0, -1, -1}, {3, 5, -1, -1}};
    for (const auto& r : rows) {
        EXPECT_EQ(riserSlot(r.chip, r.port), r.slot) << r.chip << " " << r.port;
        EXPECT_EQ(riserPort(r.chip, r.port), r.rport) << r.chip << " " << r.port;
    }
    // Bits 31 and 25 name the first and the seventh row.
    EXPECT_STREQ(FEC[0].label, "LCRC Error");
    EXPECT_EQ(uint32_t(FEC[0].code), 0x80000000u);
    EXPECT_STREQ(FEC[6].label, "Link Synchronization Failure Error");
    EXPECT_EQ(uint32_t(FEC[6].code), 0x02000000u);
    EXPECT_STREQ(FEC[27].label, "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
    EXPECT_STREQ(other_errors[21].label, "TOD Ring Parity Error");

    uint8_t rec[EXT_DATA_SIZE];
    packExtData({{0x03, 0x02000000}, {0x36, 0x0C5A0003}, {0x31, 0xAA000000}}, rec);
    const uint8_t head[] = {0x03, 0x02, 0, 0, 0, 0x04, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(head, head + sizeof head, rec));
    // The riser type before the signature; then the receivers.
    const uint8_t mid[] = {0x31, 0xAA, 0, 0, 0, 0x36, 0x0C, 0x5A, 0, 3, 0x0B};
    EXPECT_TRUE(std::equal(mid, mid + sizeof mid, rec + 40));
    EXPECT_EQ(rec[65], 0x0E);

    loc_id_t sw{};
    sw.frame = 1001;
    sw.uid = 2;
    EXPECT_EQ(endFru(sw).toLong(), uint64_t(1001) << 28 | 2u << 20 | 0x4000);
    loc_id_t ad = sw;
    ad.type = SMA;
    ad.chip = 6;
    EXPECT_EQ(endFru(ad).toLong(), uint64_t(1001) << 28 | 2u << 20 | 0x12000 | 2 << 8);

    loc_id_t none{};
    EXPECT_FALSE(farEndPresent(none));
    none.type = SMA;
    EXPECT_FALSE(farEndPresent(none));
    loc_id_t chip1{};
    chip1.chip = 1;
    EXPECT_TRUE(farEndPresent(chip1));
    EXPECT_STREQ(DiagMsgStr(64), "DCA_RISERINVENTORY - Query Riser Type response ");
    EXPECT_STREQ(DiagMsgStr(151), "Unknown message type");
}

TEST(DiagTables, SelfTestListsOfPortsZeroAndSeven) {
    const uint32_t en[7] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                            0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    uint32_t m0[7], m7[7];
    for (int i = 0; i < 7; ++i) m0[i] = en[i] & 0x7F7F7F7F, m7[i] = en[i] & 0xFEFEFEFE;
    Regs p0 = selfTestEnable(0, m0, true);
    Regs want0;
    for (unsigned i = 0; i < 7; ++i) want0.push_back({0x23 + i, 0x7F7F7F7F});
    want0.insert(want0.end(), {{0x11E, 0x80800000},
                               {0x11F, 0x13006C4B},
                               {0x127, 0},
                               {0x127, 0x000000FF},
                               {0x127, 0xAB116733},
                               {0x127, 0x877ABB43},
                               {0x127, 0xDD5238B2},
                               {0x127, 0x87BAEFFF},
                               {0x127, 0xCC9378DC},
                               {0x127, 0xCCBD276A},
                               {0x11E, 0x80C00000}});
    EXPECT_EQ(p0, want0);
    Regs p7 = selfTestEnable(7, m7, true);
    ASSERT_EQ(p7.size(), 18u);
    EXPECT_EQ(p7[0], (frs_register_t{0x23, 0xFEFEFEFE}));
    EXPECT_EQ(p7[7], (frs_register_t{0x11E, 0x01800000}));
    EXPECT_EQ(p7[8], (frs_register_t{0x126, 0x13006C4B}));
    EXPECT_EQ(p7[9], (frs_register_t{0x12D, 0x07000000}));
    EXPECT_EQ(p7[17], (frs_register_t{0x11E, 0x01C00000}));
    // The second chip's list stops after the control word.
    Regs short3 = selfTestEnable(3, m0, false);
    ASSERT_EQ(short3.size(), 8u);
    EXPECT_EQ(short3[7], (frs_register_t{0x11E, 0x10800000}));
    Regs d0 = selfTestDisable(0, en), d7 = selfTestDisable(7, en);
    ASSERT_EQ(d0.size(), 10u);
    EXPECT_EQ(d0[0], (frs_register_t{0x11E, 0x80000000}));
    EXPECT_EQ(d0[1], (frs_register_t{0x42, 0x80}));
    EXPECT_EQ(d0[2], (frs_register_t{0x11E, 0}));
    EXPECT_EQ(d0[9], (frs_register_t{0x29, 0xFFFFFFFF}));
    EXPECT_EQ(d7[0], (frs_register_t{0x11E, 0x01000000}));
    EXPECT_EQ(d7[1], (frs_register_t{0x42, 0x01}));
}

// ------------------------------------------------------------------ a chip in-process

// Answers the diagnostics' JTAG requests from the output queue with a
// register file of its own, and keeps every write.
class FakeChips {
  public:
    FakeChips() {
        VNM_Glob::myip = 0x7F000001;
        VNM_Glob::setSNM(true);
        worker = std::thread([this] { run(); });
    }
    ~FakeChips() {
        halt();
        drain_queue(DIAGS_MSGQ);
    }
    // Stops answering; every request sent so far, answered or not.
    int halt() {
        if (!stop.exchange(true)) worker.join();
        return requests + int(drain_queue(OUTPUT_MSGQ).size());
    }
    std::map<std::pair<unsigned, unsigned>, uint32_t> regs;  // (chip, addr)
    std::vector<std::pair<uint8_t, Regs>> writes;            // chip mask, list
    std::vector<uint8_t> types;                              // of every request
    std::atomic<int> requests{0};
    std::atomic<int> reply_rc{0};         // the return code of every reply
    std::atomic<int> answer_first{1000};  // later requests get no reply
    std::mutex mu;

  private:
    void run() {
        while (!stop) {
            MSG* m = nullptr;
            timeval tv{0, 20000};
            if (MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(m, &tv) != 0 || m == nullptr) continue;
            {
                std::lock_guard<std::mutex> g(mu);
                types.push_back(m->hw.msgtype);
            }
            if (++requests > answer_first) {
                delete m;
                continue;
            }
            auto* j = dynamic_cast<SwJtag_MSG*>(m);
            if (j != nullptr) {
                std::lock_guard<std::mutex> g(mu);
                for (unsigned c = 0; c < 8; ++c)
                    for (auto& r : j->regvals[c]) {
                        if (m->hw.msgtype == DCA_SWJTAGREAD) r.value = regs[{c, r.addr}];
                    }
                if (m->hw.msgtype == DCA_SWJTAGWRITE)
                    for (unsigned c = 0; c < 8; ++c)
                        if (!j->regvals[c].empty())
                            writes.push_back({j->dca.chipmask, j->regvals[c]});
            }
            // A BPA answers its status where the request had its command.
            if (auto* b = dynamic_cast<BPA_MSG*>(m)) b->bpa.cmd = 0;
            m->msgstate = MSG_REPLY;
            m->returncode = reply_rc;
            m->hw.ip = VNM_Glob::myip;
            MSGtbl::msgtbl[DIAGS_MSGQ].PutMsg(m);
        }
    }
    std::atomic<bool> stop{false};
    std::thread worker;
};

// A chip of an NSB entered in the device database (cage 1 of `frame`).
loc_id_t boardChip(unsigned frame, unsigned chip) {
    DeviceDB db;
    EXPECT_EQ(db.createDeviceAndLinkEntries(frame, 1, NSB), 0);
    loc_id_t c{};
    c.type = NSB;
    c.frame = frame;
    c.uid = 1;
    c.chip = chip;
    return c;
}

TEST(DiagPorts, EnableAndDisableWriteThePortBits) {
    FakeChips hw;
    Diags d;
    loc_id_t chip3{};
    chip3.frame = 1001;
    chip3.uid = 1;
    chip3.chip = 3;
    hw.regs[{3, 0x1F}] = 0xFFFF0000;
    hw.regs[{3, 0x20}] = 0x0F000000;
    EXPECT_EQ(d.enablePort(chip3, 2), 0);
    // Its write is not waited for.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(hw.mu);
        return hw.writes.size() == 1;
    }));
    EXPECT_EQ(hw.writes[0].first, 0x08);
    EXPECT_EQ(hw.writes[0].second, (Regs{{0x1F, 0xFFFF0400}, {0x20, 0x0B000000}}));

    loc_id_t chip0 = chip3;
    chip0.chip = 0;
    hw.regs[{0, 0x1F}] = 0x0000FF00;
    hw.regs[{0, 0x20}] = 0;
    EXPECT_EQ(d.disablePort(chip0, 7), 0);
    EXPECT_EQ(d.disablePort(chip0, 9), 0);
    // The LED requests wait for their own answers.
    EXPECT_EQ(d.flashLED(chip0, 1), 0);
    EXPECT_EQ(d.stopFlashLED(chip0, 1), 0);
    std::lock_guard<std::mutex> g(hw.mu);
    ASSERT_EQ(hw.writes.size(), 3u);
    EXPECT_EQ(hw.writes[1].second, (Regs{{0x1F, 0x00007F00}, {0x20, 0x80000000}}));
    EXPECT_EQ(hw.writes[2].second, (Regs{{0x1F, 0x0000FF00}, {0x20, 0}}));
    EXPECT_EQ(std::count(hw.types.begin(), hw.types.end(), BPA_LEDCONTROL), 2);
}

TEST(DiagPorts, DiagnosticStateKeepsOtherPortsAndRefusesOutOfRange) {
    FakeChips hw;
    Diags d;
    loc_id_t chip2{};
    chip2.frame = 1001;
    chip2.uid = 1;
    chip2.chip = 2;
    EXPECT_EQ(d.setDiagState(chip2, 1), 0);
    EXPECT_EQ(d.setDiagState(chip2, 7), 0);
    EXPECT_EQ(d.resetDiagState(chip2, 1), 0);
    EXPECT_EQ(d.resetDiagState(chip2, 7), 0);
    {
        std::lock_guard<std::mutex> g(hw.mu);
        ASSERT_EQ(hw.writes.size(), 4u);
        EXPECT_EQ(hw.writes[0].second, (Regs{{0x30, 0x80400000}}));
        EXPECT_EQ(hw.writes[1].second, (Regs{{0x30, 0x80410000}}));
        EXPECT_EQ(hw.writes[2].second, (Regs{{0x30, 0x80010000}}));
        EXPECT_EQ(hw.writes[3].second, (Regs{{0x30, 0}}));
    }
    // Nothing reaches the hardware out of range.
    int before = hw.requests;
    loc_id_t chip12 = chip2;
    chip12.chip = 12;
    loc_id_t ad = chip2;
    ad.type = SMA;
    EXPECT_EQ(d.setDiagState(chip12, 1), -1);
    EXPECT_EQ(d.setDiagState(chip2, 9), -1);
    EXPECT_EQ(d.wrapTestFromAdapter(ad, 2), -1);
    EXPECT_EQ(d.wrapTestFromChip(chip2, 8), -1);
    EXPECT_EQ(d.linkVerifyTest(chip12, 1, ad, 0), -1);
    EXPECT_EQ(d.runLineContinuity(chip2, 1, chip12, 0), -1);
    EXPECT_EQ(d.lineContinTest(chip12, 1, chip2, 0), -1);
    EXPECT_EQ(d.lineContinTest(chip2, 1, ad, 2), -1);
    EXPECT_EQ(d.wrapTestInitPhase(chip2, 9), -1);
    EXPECT_EQ(d.wrapTest(chip12, 1), -1);
    EXPECT_EQ(d.closeTable(ad, 0, 0xE0000008), -1);
    EXPECT_EQ(d.closeTable(ad, 0, 0xDFFFFFFF), -1);
    EXPECT_EQ(hw.requests, before);

    // A refused read is a failure (8), a refused write 9, whatever the step.
    hw.reply_rc = RC_PARAM_ERROR;
    EXPECT_EQ(d.testRiserSeating(chip2, 1), 8);
    EXPECT_EQ(d.testLinkSync(chip2, 1), 8);
    EXPECT_EQ(d.checkFECR(chip2), 8);
    EXPECT_EQ(d.resetDiagState(chip2, 1), 9);
    hw.reply_rc = RC_NOT_SNM;
    EXPECT_EQ(d.disablePort(chip2, 1), 8);
    // A write the builder itself refuses (on a backup) is never sent: 9 at
    // once, and the refusal it leaves on the queue is skipped later.
    hw.reply_rc = 0;
    before = hw.requests;
    VNM_Glob::setSNM(false);
    EXPECT_EQ(d.resetDiagState(chip2, 1), 9);
    VNM_Glob::setSNM(true);
    EXPECT_EQ(hw.requests, before);
    EXPECT_EQ(d.checkFECR(chip2), 0);

    // A table close is sent again on a bad return code, three times at most.
    EXPECT_EQ(d.closeTable(ad, 0, 0xE0000003), 0);
    before = hw.requests;
    hw.reply_rc = RC_CSP_ERROR;
    EXPECT_EQ(d.closeTable(ad, 0, 0xE0000003), -1);
    EXPECT_EQ(hw.requests, before + 3);
}

// Wrap starts on two ports of one chip: the chip's diagnostic state names
// the port started (recomputed at a cancel), each link keeps the status it
// had before its first start, and a status another task set meanwhile stays.
TEST(DiagPorts, WrapStartsKeepEachLinksStatusAndTheChipsPorts) {
    FakeChips hw;
    Diags d;
    DeviceDB db;
    loc_id_t c = boardChip(1003, 2);
    ASSERT_EQ(db.setStatus(c, INITIALIZED), 0);
    for (unsigned p : {1u, 3u}) ASSERT_EQ(db.setStatus(c, p, INITIALIZED), 0);
    auto diagStat = [&] {
        DeviceTblEntry e;
        EXPECT_EQ(db.getDeviceEntry(c, e), 0);
        return e.diag_stat;
    };
    Diags::SavedWrap saved{};

    ASSERT_EQ(d.wrapTestInitPhase(c, 1), 0);
    EXPECT_EQ(diagStat(), 0x8040);
    EXPECT_EQ(db.getStatus(c, 1), DIAGNOSTIC);
    EXPECT_EQ(db.getStatus(c), DIAGNOSTIC);
    // A second start of the same link keeps the first saved status.
    ASSERT_EQ(d.wrapTestInitPhase(c, 1), 0);
    ASSERT_TRUE(d.wrapSaved(c, 1, saved));
    EXPECT_EQ(saved.link, INITIALIZED);
    EXPECT_EQ(saved.chip, INITIALIZED);
    ASSERT_EQ(d.wrapTestInitPhase(c, 3), 0);
    EXPECT_EQ(diagStat(), 0x8010);
    ASSERT_TRUE(d.wrapSaved(c, 3, saved));
    EXPECT_EQ(saved.chip, INITIALIZED);

    ASSERT_EQ(d.wrapTestCleanupPhase(c, 1), 0);
    EXPECT_EQ(diagStat(), 0x8010);
    EXPECT_EQ(d.heldPorts(c), 0x10);
    EXPECT_EQ(db.getStatus(c, 1), INITIALIZED);
    EXPECT_EQ(db.getStatus(c), DIAGNOSTIC);
    EXPECT_FALSE(d.wrapSaved(c, 1, saved));
    ASSERT_EQ(db.setStatus(c, 3, ERROR_DISABLED), 0);
    ASSERT_EQ(d.wrapTestCleanupPhase(c, 3), 0);
    EXPECT_EQ(diagStat(), 0);
    EXPECT_EQ(d.heldPorts(c), 0);
    EXPECT_EQ(db.getStatus(c, 3), ERROR_DISABLED);
    EXPECT_EQ(db.getStatus(c), INITIALIZED);
    std::lock_guard<std::mutex> g(hw.mu);
    std::vector<uint32_t> diagstat;
    for (const auto& w : hw.writes)
        if (w.second.size() == 1 && w.second[0].addr == 0x30) diagstat.push_back(w.second[0].value);
    EXPECT_EQ(diagstat, (std::vector<uint32_t>{0x80400000, 0x80400000, 0x80500000, 0x80100000, 0}));
}

// The daemon stops while a test waits: the test ends with 7 and sends
// nothing more, the link's status comes back, and the exit message goes
// back on the queue for the loop.
TEST(DiagExit, StopDuringAWaitEndsTheTestCleanly) {
    FakeChips hw;
    Diags d;
    DeviceDB db;
    loc_id_t c = boardChip(1004, 3);
    ASSERT_EQ(db.setStatus(c, 1, INITIALIZED), 0);
    // The diagnostic-state write is answered, the riser read is not.
    hw.answer_first = 1;
    std::thread bye([&] {
        if (eventually([&] { return hw.requests == 2; })) {
            MSG* m = new MSG;
            m->hw.msgtype = VN_VNMEXIT;
            MSGtbl::msgtbl[DIAGS_MSGQ].PutMsg(m);
        }
    });
    loc_id_t none{};
    EXPECT_EQ(d.linkVerifyTest(c, 1, none, 0), 7);
    bye.join();
    EXPECT_TRUE(d.exiting());
    EXPECT_EQ(db.getStatus(c, 1), INITIALIZED);
    EXPECT_EQ(hw.halt(), 2);
    MSG* m = nullptr;
    timeval tv{1, 0};
    ASSERT_EQ(MSGtbl::msgtbl[DIAGS_MSGQ].GetMsg(m, &tv), 0);
    std::unique_ptr<MSG> own(m);
    EXPECT_EQ(m->hw.msgtype, VN_VNMEXIT);
}

// ------------------------------------------------------------------ log files

TEST(DiagLogs, TrimAtTheLimit) {
    char tmpl[] = "/tmp/diaglogXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, log = dir + "/VNM_Diag.log";
    setDiagLogDir(dir.c_str());
    auto fill = [&](const std::string& path, size_t n) {
        std::ofstream(path) << std::string(n, 'x');
    };
    fill(log, 199999);
    ASSERT_EQ(openDiagTrFile(), 0);
    EXPECT_FALSE(fs::exists(log + ".old"));
    EXPECT_EQ(trimDiagTrFile(), 0);
    EXPECT_EQ(fs::file_size(log), 199999u + 64u);
    fill(log, 200000);
    ASSERT_EQ(openDiagTrFile(), 0);
    EXPECT_EQ(fs::file_size(log + ".old"), 200000u);
    EXPECT_EQ(fs::file_size(log), 0u);
    // At the limit a trim starts afresh with the separator and the banner.
    fill(log, 200000);
    EXPECT_EQ(trimDiagTrFile(), 0);
    std::ifstream in(log);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first, std::string(63, '='));
    EXPECT_NE(second.find("VNM_Diag thread log file trimmed."), std::string::npos);
    char text[] = "one line\n";
    EXPECT_EQ(traceIt(text), 0);

    std::ofstream(dir + "/DiagSummary.log") << "old summary";
    ASSERT_EQ(openSummaryFile(), 0);
    EXPECT_EQ(fs::file_size(dir + "/DiagSummary.log.old"), 11u);
    EXPECT_EQ(summarizeIt(text), 0);
    fs::remove_all(dir);
}

}  // namespace
