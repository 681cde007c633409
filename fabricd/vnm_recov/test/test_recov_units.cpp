// The recovery library's rules with the manual clock and the real device
// database: the error record, the switch error table and its lookup, the
// register access and resets (answered by a responder that stands in for
// the hardware server), the log windows, the error list and the work
// area's intake and flood control.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "ErrorList.h"
#include "SwitchError.h"
#include "VNM_Recov.h"
#include "WorkArea.h"
#include "fabric_fixture.h"
#include "qvtest/testsupport.h"
#include "recov_base.h"
#include "vnm/msgq.h"
#include "vnm/vnm_glob.h"

namespace {

using fmtest::Fabric;
using fmtest::loc;

// Suite setup hands this path over in XLOG_STANDIN_FILE. Tests read their log entries back from
// it, and SetUp removes it so that no test sees the entries of the one before.
constexpr const char* XLOG = "/tmp/recov_units_xlog.txt";
// Every test starts its manual clock here, so an expiry can be checked as an exact sum such as T0
// + 300.
constexpr long T0 = 1700000000;

// Answers the recovery requests the way the hardware server would: reads
// from a register map per chip, writes into it; records every request.
class Responder {
  public:
    struct Req {
        uint8_t type;
        uint8_t chipmask;
        std::vector<frs_register_t> regs;  // addresses (read) or items (write)
    };
    Responder() : thread([this] { run(); }) {}
    // The thread must be joined before the maps and the mutex go away. run() passes GetMsg a
    // timeout of 20 ms, so it soon comes round to test the flag.
    ~Responder() {
        stop = true;
        thread.join();
    }
    void setReg(unsigned chip, uint32_t addr, uint32_t value) {
        std::lock_guard<std::mutex> g(mu);
        regs[chip][addr] = value;
    }
    // An address that was never set reads as 0, because operator[] creates the entry. run()
    // answers reads the same way.
    uint32_t reg(unsigned chip, uint32_t addr) {
        std::lock_guard<std::mutex> g(mu);
        return regs[chip][addr];
    }
    // Hands over the recorded requests and empties the record, so a test calls it once to drop
    // what its preparation sent and again to see only the step under test.
    std::vector<Req> take() {
        std::lock_guard<std::mutex> g(mu);
        auto out = log;
        log.clear();
        return out;
    }
    // Chips that answer nothing.
    std::atomic<uint8_t> mute{0};

  private:
    void run() {
        while (!stop) {
            MSG* m = nullptr;
            timeval tv{0, 20000};
            if (MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(m, &tv) != 0 || m == nullptr) continue;
            // A message taken from the queue belongs to this loop: it is either deleted here or
            // passed on as the reply. Anything but a register request is dropped.
            auto* j = dynamic_cast<SwJtag_MSG*>(m);
            if (j == nullptr) {
                delete m;
                continue;
            }
            Req r{m->hw.msgtype, j->dca.chipmask, {}};
            // One muted chip in the mask silences the whole request, the other chips in it
            // included.
            bool muted = (j->dca.chipmask & mute.load()) != 0;
            {
                std::lock_guard<std::mutex> g(mu);
                for (unsigned c = 0; c < 8; ++c) {
                    if (!(j->dca.chipmask & (1u << c))) continue;
                    // Copied from the first addressed chip before any value is filled in, so a
                    // recorded read shows the request and not the answer. It also comes before the
                    // muted test, which is why unanswered requests are recorded too.
                    if (r.regs.empty()) r.regs = j->regvals[c];
                    if (muted) continue;
                    for (auto& x : j->regvals[c]) {
                        if (m->hw.msgtype == DCA_SWJTAGREAD)
                            x.value = regs[c][x.addr];
                        else
                            regs[c][x.addr] = x.value;
                    }
                }
                j->dca.regcnt = uint8_t(r.regs.size());
                // Recorded before the reply is queued. A caller that has received its reply can
                // therefore rely on take() returning the request.
                log.push_back(r);
            }
            if (muted) {
                delete m;
                continue;
            }
            // The request object itself goes back as the reply, its values filled in for a read,
            // and the receiver takes it over.
            MSGtbl::msgtbl[RECOV_MSGQ].PutMsg(m);
        }
    }
    std::mutex mu;
    std::map<unsigned, std::map<uint32_t, uint32_t>> regs;
    std::vector<Req> log;
    std::atomic<bool> stop{false};
    // Declared last on purpose: members are built in declaration order, and run() uses the mutex,
    // the maps and the stop flag as soon as the thread starts.
    std::thread thread;
};

class RecovUnits : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("XLOG_STANDIN_FILE", XLOG, 1);
        DeviceDB db;
        fabric().build(db);
    }
    void SetUp() override {
        std::remove(XLOG);
        clock.set(T0);
        recov::setClock(&clock);
        // The tests run as master unless they say otherwise. Those that switch to the backup role
        // leave it set, and this line undoes that for the next test.
        VNM_Glob::setSNM(true);
        VNM_Glob::swrecovoption = false;
        responder.take();
    }
    // The clock is a member of the fixture and dies with it, so the library must let go of the
    // pointer first.
    void TearDown() override { recov::setClock(nullptr); }
    // Replies of resent requests may still be queued: the queues outlive
    // the tests.
    static void TearDownTestSuite() { MSGtbl::DeleteAll(); }
    static Fabric& fabric() {
        static Fabric f;
        return f;
    }
    static size_t entries() {
        std::istringstream in(qvtest::slurp(XLOG));
        size_t n = 0;
        // Adds 1 for a line that begins with "record " and 0 for others; rfind with position 0 can
        // only match at the start of the line.
        for (std::string l; std::getline(in, l);) n += l.rfind("record ", 0) == 0;
        return n;
    }
    // An error of table row `row` at (frame 10, cage 3, chip, port).
    static SwitchError rowError(unsigned row, unsigned chip = 4, unsigned port = 0) {
        SwitchError e;
        const SwitchErr& t = SwitchError::errTable[row];
        e.setIndex(row);
        e.setName(t.name);
        e.setFEC(t.FECmask);
        e.setPolicy(t.pol);
        e.setLogType(t.logType);
        // The row's log threshold goes into the flood threshold, the same place createSwitchError
        // puts it; the lookup test checks this with 3 for row 1.
        e.setLogFloodThreshold(t.logThresh);
        e.setLogInterval(t.logIntvl);
        e.setHotThreshold(t.hotThresh);
        e.setHotInterval(t.hotIntvl);
        lnk_id_t l{loc(Fabric::kPlane0Frame, 3, chip), port};
        e.setLocation(l);
        // Both masks are derived from the link just set. Chip 2, for example, gives chip mask 1 <<
        // 2 = 0x04, which the reset test finds in the request.
        e.setChipMask(l);
        e.setPortMask(l);
        return e;
    }
    recov::ManualClock clock{T0};
    Responder responder;
};

// ------------------------------------------------------------------ error record

TEST_F(RecovUnits, RiserMapAndFruLocations) {
    SwitchError e;
    EXPECT_EQ(e.getRiser(4, 0), 16u);
    EXPECT_EQ(e.getRiser(4, 2), 15u);
    EXPECT_EQ(e.getRiser(3, 1), 2u);
    EXPECT_EQ(e.getRiser(9, 0), 0u);
    // The last three columns are the expected fields. A switch keeps its chip 4 and port 12 and
    // gets card 1, while the adapters on chips 5 and 6 differ in their card, 1 and 2.
    struct Case {
        ELA::deviceType kind;
        unsigned chip, port;
        uint64_t card, fruChip, fruPort;
    } cases[] = {
        {ELA::deviceType::RISER, 4, 0, 0, 1, 0},  // riser 16 is written as card 0
        {ELA::deviceType::RISER, 4, 13, 15, 1, 1}, {ELA::deviceType::SWITCH, 4, 12, 1, 4, 12},
        {ELA::deviceType::ADAPTER, 5, 0, 1, 5, 0}, {ELA::deviceType::ADAPTER, 6, 0, 2, 6, 0},
    };
    for (const auto& c : cases) {
        FRU_loc_id_t f{};
        e.getExtRefCodeLoc(f, lnk_id_t{loc(20, 3, c.chip), c.port}, c.kind);
        EXPECT_EQ(f.card, c.card) << c.chip << "/" << c.port;
        EXPECT_EQ(f.chip, c.fruChip);
        EXPECT_EQ(f.port, c.fruPort);
    }
    // Plane and network are not part of the reference code; frame 20 is.
    FRU_loc_id_t a{}, b{};
    a.frame = b.frame = 20;
    b.plane = 1;
    b.network = 3;
    EXPECT_EQ(a.extRefCode(), b.extRefCode());
    // The frame starts at bit 28 of the code. 20 << 28 is 0x140000000, which needs more than 32
    // bits, hence the widening before the shift.
    EXPECT_EQ(a.extRefCode(), uint64_t(20) << 28);
}

TEST_F(RecovUnits, NewRecordDefaultsAndListingWidths) {
    Error e("RSEQ Number Error", 3, 5, 10, 60, policy::NOISE);
    // A new record counts itself as the first occurrence, so the error list reaches 2 when the
    // same error comes a second time.
    EXPECT_EQ(e.getCount(), 1u);
    EXPECT_EQ(e.getLogFloodThreshold(), 6u);
    EXPECT_EQ(e.getLogFloodInterval(), 1u);
    EXPECT_EQ(e.getTimeHotIntervalExpires(), 0u);
    EXPECT_EQ(e.getAttnType(), attnType::RECOVERABLE);
    EXPECT_EQ(e.errorTableLookup() + e.analyzeError() + e.logError() + e.resetAdapter(), 0);
    // Held lines are written out before the size is taken. Otherwise they would land behind the
    // offset and be mistaken for output of this test.
    recovLog.writeHeld();
    const size_t before = qvtest::slurp("/var/vyt/log/VNM_Recov.log").size();
    // The values sit on both sides of each change of unit: minutes up to 59, hours from 60 to
    // 1439, days from 1440.
    struct Case {
        unsigned intvl;
        const char* label;
    } cases[] = {
        {59, "59 (min.)\t"}, {60, "60 (hour)\t"}, {1439, "1439 (hour)\t"}, {1440, "1440 (day)\t"}};
    for (const auto& c : cases) {
        e.setLogInterval(c.intvl);
        e.print();
    }
    recovLog.writeHeld();
    std::string text = qvtest::slurp("/var/vyt/log/VNM_Recov.log").substr(before);
    for (const auto& c : cases) EXPECT_NE(text.find(c.label), std::string::npos) << c.label;
    // 17 characters of name: the count fills the 35 columns.
    EXPECT_NE(text.find("RSEQ Number Error                 1"), std::string::npos) << text;
    // The switch listing leaves 1440 out and right-adjusts in 39 columns.
    SwitchError s = rowError(19);
    s.setLogInterval(1440);
    s.print();
    recovLog.writeHeld();
    text = qvtest::slurp("/var/vyt/log/VNM_Recov.log").substr(before);
    EXPECT_NE(text.find("RSEQ Number Error                     1           1/ (day)\tLOG_ONCE"),
              std::string::npos)
        << text;
}

// ------------------------------------------------------------------ table lookup

SwChipAttn_MSG* attention(loc_id_t board, std::map<int, uint8_t> bytes, uint16_t seq = 7) {
    // The caller owns the message; the tests put it into a unique_ptr at once.
    auto* m = new SwChipAttn_MSG;
    m->hw.msgtype = AD_SWITCHCHIPATTENTION;
    m->hw.loc = board;
    for (auto [i, v] : bytes) m->attn.b[i] = v;
    m->seqno = seq;
    // Register k is built from the four attention bytes starting at 2 + 4k, most significant
    // first. Byte 7 = 0x80 falls into k = 1 (bytes 6 to 9) as its second byte, so the register at
    // address 4 becomes 0x00800000.
    static const uint32_t addrs[11] = {3, 4, 5, 6, 7, 8, 9, 10, 50, 51, 52};
    for (size_t k = 0; k < 11; ++k) {
        const uint8_t* p = m->attn.b + 2 + 4 * k;
        m->regs.push_back(
            {addrs[k], uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]});
    }
    return m;
}

TEST_F(RecovUnits, LookupFindsOneRowPerAttention) {
    // Byte 1 carries the chip, so chip 4 is expected although the board location names chip 0. In
    // a port byte 0x80 is port 0: 0x11 has ports 3 and 7 set, and the lower one wins with mask
    // 0x10. The event id follows the port too, ending in 408 for port 0 and 40F for port 3. When
    // bytes 10 and 30 are both set, the row of byte 30 is taken. Rows without a port report port 0
    // and mask 0x80.
    struct Case {
        const char* what;
        std::map<int, uint8_t> bytes;
        int row;
        unsigned port;
        uint32_t event;
        uint8_t portMask;
    } cases[] = {
        {"row 1 port 0", {{1, 4}, {7, 0x80}}, 1, 0, 0xBB200408, 0x80},
        {"row 1 lowest port", {{1, 4}, {7, 0x11}}, 1, 3, 0xBB20040F, 0x10},
        {"CQ before a port byte", {{1, 4}, {10, 0x80}, {30, 0x80}}, 24, 0, 0xBB100A00, 0x80},
        {"TOD bit 2", {{1, 4}, {32, 0x0C}}, 45, 0, 0xBB100A15, 0x80},
        {"Service bit 0", {{1, 4}, {31, 0x81}}, 39, 0, 0xBB100A0F, 0x80},
    };
    for (const auto& c : cases) {
        std::unique_ptr<SwChipAttn_MSG> m(attention(loc(Fabric::kPlane0Frame, 3, 0, NSB), c.bytes));
        SwitchError e;
        EXPECT_EQ(e.createSwitchError(m.get()), c.row) << c.what;
        EXPECT_EQ(e.getLocation().port, c.port) << c.what;
        EXPECT_EQ(e.getEventID(), c.event) << c.what;
        EXPECT_EQ(e.getPortMask(), c.portMask) << c.what;
        EXPECT_EQ(e.getSequenceNum(), 7) << c.what;
        EXPECT_EQ(e.getLocation().loc_id.chip, 4u) << c.what;
    }
    SwitchError e;
    std::unique_ptr<SwChipAttn_MSG> m(
        attention(loc(Fabric::kPlane0Frame, 3, 0), {{1, 4}, {7, 0x80}}));
    e.createSwitchError(m.get());
    EXPECT_EQ(e.getLogFloodThreshold(), 3u);  // the table's log threshold
    EXPECT_EQ(e.getLogThreshold(), 1u);
    EXPECT_EQ(e.getHotThreshold(), 10u);
    EXPECT_EQ(e.getPolicy(), policy::NOISE);
    EXPECT_EQ(e.getFEC(), 0x40000000u);
    // The lookup works from the registers carried in the message and sends no request to the chip.
    EXPECT_TRUE(responder.take().empty());
}

TEST_F(RecovUnits, UnusableAttentionsAreRefusedUntouched) {
    // Each case fails at a different point. Byte 2 = 0x40 makes the register at address 3 equal
    // 0x40000000, the FEC of row 1, but with no SEC bit beside it no row is chosen. The bits 0x02
    // and 0x01 of byte 32 belong to no row either.
    struct Case {
        const char* what;
        loc_id_t board;
        std::map<int, uint8_t> bytes;
        bool attention;
    } cases[] = {
        {"invalid location", loc_id_t{}, {{7, 0x80}}, true},
        {"SMA type only", loc(0, 0, 0, SMA), {{7, 0x80}}, true},
        {"not an attention", loc(Fabric::kPlane0Frame, 3, 0), {{7, 0x80}}, false},
        {"chip 12", loc(Fabric::kPlane0Frame, 3, 0), {{1, 12}, {7, 0x80}}, true},
        {"no SEC bits", loc(Fabric::kPlane0Frame, 3, 0), {{1, 2}, {2, 0x40}}, true},
        {"TOD byte 0x03", loc(Fabric::kPlane0Frame, 3, 0), {{1, 2}, {32, 0x03}}, true},
    };
    for (const auto& c : cases) {
        std::unique_ptr<MSG> m;
        if (c.attention) {
            m.reset(attention(c.board, c.bytes));
        } else {
            auto* v = new Vnm_MSG;
            v->hw.loc = c.board;
            m.reset(v);
        }
        SwitchError e;
        EXPECT_EQ(e.createSwitchError(m.get()), -1) << c.what;
        // A caller that overlooks the -1 still holds a record whose policy is IGNORE.
        EXPECT_EQ(e.getPolicy(), policy::IGNORE) << c.what;
    }
    EXPECT_TRUE(responder.take().empty());
}

// ------------------------------------------------------------------ registers

TEST_F(RecovUnits, ResetWritesTheRowsBits) {
    // Rows 1 to 23 here write their bits to 0x040 or 0x041 and then 0 to 0x042, both in one
    // request. Rows 24 and 45 write their bit to 0x042 itself. The order of the items matters,
    // since the vectors are compared element by element.
    struct Case {
        unsigned row;
        std::vector<frs_register_t> writes;
    } cases[] = {
        {1, {{0x040, 0x4000FF00}, {0x042, 0}}},
        {3, {{0x040, 0x100000FF}, {0x042, 0}}},
        {11, {{0x040, 0x00100000}, {0x042, 0}}},
        {18, {{0x041, 0x1000FF00}, {0x042, 0}}},
        {23, {{0x041, 0x00800000}, {0x042, 0}}},
        {24, {{0x042, 0x80000000}}},
        {45, {{0x042, 0x00000400}}},
    };
    for (const auto& c : cases) {
        SwitchError e = rowError(c.row, 2);
        ASSERT_EQ(e.resetError(), 0) << c.row;
        auto reqs = responder.take();
        // Exactly two requests: a read of 0x002 comes first, then a single write that holds all
        // the items.
        ASSERT_EQ(reqs.size(), 2u) << c.row;
        EXPECT_EQ(reqs[0].type, DCA_SWJTAGREAD);
        EXPECT_EQ(reqs[0].chipmask, 0x04);
        ASSERT_EQ(reqs[0].regs.size(), 1u);
        EXPECT_EQ(reqs[0].regs[0].addr, 0x002u);
        EXPECT_EQ(reqs[1].type, DCA_SWJTAGWRITE);
        EXPECT_EQ(reqs[1].regs, c.writes) << c.row;
    }
}

TEST_F(RecovUnits, EnableRegisterAndMasking) {
    responder.setReg(4, 0x026, 0xFFFFFFFF);
    responder.setReg(4, 0x029, 0xFFFFFFFF);
    responder.setReg(4, 0x025, 0x12345678);
    // A given address of 0 lets the row choose the register; any other address is kept, as the
    // last case shows with 0x025. One bit is cleared and the rest stay: 0x12345678 loses
    // 0x00200000 and becomes 0x12145678.
    struct Case {
        unsigned row, port;
        uint32_t given, addr, after;
    } cases[] = {
        {13, 2, 0, 0x026, 0xFFDFFFFF},
        {30, 0, 0, 0x029, 0xFDFFFFFF},
        {27, 0, 0, 0x029, 0xEFFFFFFF},
        {13, 2, 0x025, 0x025, 0x12145678},
    };
    for (const auto& c : cases) {
        SwitchError e = rowError(c.row, 4, c.port);
        frs_register_t reg{c.given, 0};
        ASSERT_EQ(e.getEnableRegister(reg, e.getLocation()), 0);
        EXPECT_EQ(reg.addr, c.addr);
        ASSERT_EQ(e.disableError(reg, e.getLocation()), 0);
        auto reqs = responder.take();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].regs, (std::vector<frs_register_t>{{c.addr, c.after}}));
        // Masked already: nothing is written.
        reg.value = c.after;
        // The caller passes the current value in, with the bit already clear. That spares the read
        // as well as the write, so no request at all is recorded.
        EXPECT_EQ(e.disableError(reg, e.getLocation()), 0);
        EXPECT_TRUE(responder.take().empty());
        // Puts the full value back for the next case. Rows 30 and 27 share 0x029, and without this
        // the second would end at 0xEDFFFFFF instead of 0xEFFFFFFF.
        responder.setReg(4, c.addr, c.addr == 0x025 ? 0x12345678 : 0xFFFFFFFF);
    }
}

TEST_F(RecovUnits, BackupSendsNothingAndWaitsForNothing) {
    // Both calls must return before they send or wait: the request record stays empty and the
    // manual clock does not move.
    VNM_Glob::setSNM(false);
    SwitchError e = rowError(1, 2);
    SwJtagRead_MSG* reply = nullptr;
    EXPECT_EQ(e.readRegister({0x002}, reply, e.getLocation()), recov::RC_NOT_MASTER);
    EXPECT_EQ(e.writeRegister({{0x042, 0}}, e.getLocation()), recov::RC_NOT_MASTER);
    EXPECT_EQ(clock.now().tv_sec, T0);  // no wait
    EXPECT_TRUE(responder.take().empty());
}

TEST_F(RecovUnits, ExitMessageEndsTheWait) {
    // 0x04 is chip 2, the chip of the error below, so no reply can reach the queue and end the
    // wait in place of the exit message.
    responder.mute = 0x04;
    clock.realWait = {0, 20000};
    auto* exitMsg = new MSG;
    exitMsg->hw.msgtype = VN_VNMEXIT;
    // Queued before the reset starts, on the same queue the replies come in on, so the wait for
    // the first reply finds it.
    MSGtbl::msgtbl[RECOV_MSGQ].PutMsg(exitMsg);
    SwitchError e = rowError(1, 2);
    EXPECT_EQ(e.resetError(), recov::RC_SHUTDOWN);
    responder.mute = 0;
    responder.take();
}

// ------------------------------------------------------------------ log entries

TEST_F(RecovUnits, LogWindowsAndCaps) {
    // With a threshold of 3, HARDWARE logs the first and the third of each run of three: 1 and 3,
    // 4 and 6, then 7. NOISE logs only the third, 3 and 6. A cap of 100 is never reached in seven
    // occurrences.
    struct Case {
        policy pol;
        unsigned logThresh, cap;
        std::vector<size_t> loggedAt;  // occurrences 1.. within one window
    } cases[] = {
        {policy::HARDWARE, 3, 100, {1, 3, 4, 6, 7}},
        {policy::NOISE, 3, 100, {3, 6}},
        {policy::NOISE, 1, 3, {1, 2, 3}},              // the cap stops the fourth
        {policy::NOISE, 1, 0, {1, 2, 3, 4, 5, 6, 7}},  // a cap of 0 never stops
    };
    for (const auto& c : cases) {
        SwitchError e = rowError(1, 2);
        e.setPolicy(c.pol);
        e.setLogThreshold(c.logThresh);
        e.setLogFloodThreshold(c.cap);
        e.setLogInterval(60);
        e.setLogFloodInterval(60);
        std::remove(XLOG);
        std::vector<size_t> logged;
        for (size_t i = 1; i <= 7; ++i) {
            // Stands in for the error list, which raises the count when an error repeats.
            e.setCount(unsigned(i));
            size_t before = entries();
            ASSERT_EQ(e.logError(), 0);
            // logError answers 0 whether it logged or not, so only a new entry in the file tells
            // the two apart.
            if (entries() > before) logged.push_back(i);
            // Seven steps of one second stay well inside the window of 60 minutes; the 3600
            // seconds added further down carry the clock past its end.
            clock.advance(1);
        }
        EXPECT_EQ(logged, c.loggedAt) << policyName(c.pol) << " " << c.logThresh << " " << c.cap;
        if (c.cap == 3) {
            EXPECT_TRUE(e.isLogFloodThreshReached());
            // After the window the count and flag clear and logging resumes.
            clock.advance(3600);
            e.setCount(8);
            size_t before = entries();
            EXPECT_EQ(e.logError(), 0);
            EXPECT_EQ(entries(), before + 1);
            EXPECT_FALSE(e.isLogFloodThreshReached());
        }
    }
}

TEST_F(RecovUnits, EntryCarriesTheBlocks) {
    SwitchError e = rowError(1, 2);
    e.setEventID(0xBB200408);
    e.setSEC(0x00800000);
    ASSERT_EQ(e.logError(), 0);
    std::string x = qvtest::slurp(XLOG);
    EXPECT_NE(x.find("options=0x0300"), std::string::npos) << x;
    EXPECT_NE(x.find("\\x0AEventId=BB200408\\x0ARefcode=BB200408\\x0ARefcodeExt="),
              std::string::npos)
        << x;
    EXPECT_NE(
        x.find("18:\"Error Name: LCRC Threshold Error\\x0AFEC: 40000000\\x0ASEC 0x004: 00800000"),
        std::string::npos)
        << x;
    // The FEC comes from the table row and the SEC from setSEC above. The SEC register named in
    // the text depends on the row: 0x004 for row 1 and 0x00a for row 30 below.
    EXPECT_NE(x.find("003:40000000 00800000 "), std::string::npos) << x;
    // Three dump groups were read: 15, 16 and 16 registers.
    auto reqs = responder.take();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].regs.size(), 15u);
    EXPECT_EQ(reqs[1].regs.size(), 16u);
    EXPECT_EQ(reqs[2].regs.size(), 16u);
    // The backup's entry holds only the capture registers in block 17.
    VNM_Glob::setSNM(false);
    // Without this the searches below could match text from the master's entry.
    std::remove(XLOG);
    SwitchError b = rowError(30, 2);
    b.setSEC(0x02000000);
    ASSERT_EQ(b.logError(), 0);
    x = qvtest::slurp(XLOG);
    EXPECT_NE(x.find("17:\"003:00000080 02000000 \""), std::string::npos) << x;
    EXPECT_NE(x.find("SEC 0x00a: 02000000"), std::string::npos) << x;
}

// ------------------------------------------------------------------ error list

// An error whose analysis result the test chooses and whose log offers it
// counts.
class Probe : public Error {
  public:
    Probe(const char* n, attnType a = attnType::RECOVERABLE)
        : Error(n, 1, 1, 1, 1, policy::HARDWARE) {
        setAttnType(a);
    }
    // Keeps a copy made through the base class a Probe, with the same overrides. The copy shares
    // the logs pointer, so offers made to it reach the counter the test holds.
    std::unique_ptr<Error> clone() const override { return std::make_unique<Probe>(*this); }
    int analyzeError() override {
        // Adds to the value already in the record, so a count of 2 shows that the list handed the
        // old history over before the analysis.
        setHotCount(getHotCount() + 1);
        setTimeHotIntervalExpires(static_cast<unsigned long>(recov::nowSec()) + 60);
        return result;
    }
    int logError() override {
        ++*logs;
        return 0;
    }
    // Steers addError. 0 lets the error in; any other value keeps a new name out and makes a known
    // one answer -1, except that RC_SHUTDOWN comes back negated.
    int result = 0;
    std::shared_ptr<int> logs = std::make_shared<int>(0);
};

TEST_F(RecovUnits, ListCarriesHistoryOver) {
    ErrorList list;
    Probe a("A");
    // The return value is the position in the list, and a repeated name gets the position it
    // already has.
    EXPECT_EQ(list.addError(a), 0);
    Probe again("A");
    EXPECT_EQ(list.addError(again), 0);
    EXPECT_EQ(list.getError(0)->getCount(), 2u);
    EXPECT_EQ(list.getError(0)->getHotCount(), 2u);
    Probe rejected("A");
    rejected.result = 3;
    EXPECT_EQ(list.addError(rejected), -1);
    EXPECT_EQ(list.getError(0)->getCount(), 3u);  // counted all the same
    // The analysis of the rejected error raised the count in its own record, but that record did
    // not replace the stored one, so 2 remains.
    EXPECT_EQ(list.getError(0)->getHotCount(), 2u);
    Probe other("B");
    other.result = 5;
    EXPECT_EQ(list.addError(other), 5);
    // An unknown name with a nonzero result is not stored, and the caller gets that result back
    // unchanged.
    EXPECT_EQ(list.getSize(), 1);
    Probe down("C");
    down.result = recov::RC_SHUTDOWN;
    EXPECT_EQ(list.addError(down), -recov::RC_SHUTDOWN);
}

TEST_F(RecovUnits, MpFatalRule) {
    ErrorList list;
    Probe first("MP", attnType::MP_FATAL);
    // The probe named first is never added to the list; it only supplies the counter that all
    // later errors share.
    auto logs = first.logs;
    std::vector<int> loggedAt;
    for (int i = 1; i <= 7; ++i) {
        Probe e("MP", attnType::MP_FATAL);
        e.logs = logs;
        int before = *logs;
        EXPECT_GE(list.addError(e), 0);
        if (*logs > before) loggedAt.push_back(i);
        clock.advance(60);
    }
    // One error a minute: the fifth in the window is logged, while the sixth and seventh are
    // counted but not logged.
    EXPECT_EQ(loggedAt, std::vector<int>{5});
    EXPECT_EQ(list.getMPfatalCount(), 7u);
    // A restarted window counts the error that restarts it.
    clock.advance(1440 * 60);
    Probe e("MP", attnType::MP_FATAL);
    e.logs = logs;
    list.addError(e);
    EXPECT_EQ(list.getMPfatalCount(), 1u);
    for (int i = 2; i <= 5; ++i) {
        Probe n("MP", attnType::MP_FATAL);
        n.logs = logs;
        list.addError(n);
    }
    EXPECT_EQ(*logs, 2);  // the fifth of the new window
}

TEST_F(RecovUnits, StaleOnlyWhenEveryWindowEnded) {
    ErrorList list;
    Probe a("A"), b("B"), c("C");
    list.addError(a);
    list.addError(b);
    list.addError(c);
    // All three hot windows end at T0 + 60. B gets a log window and C a flood window until T0 +
    // 600, so at T0 + 61 only A has nothing left open. At T0 + 661 the other two go as well.
    list.getError(1)->setTimeLogIntervalExpires(static_cast<unsigned long>(T0) + 600);
    list.getError(2)->setTimeLogFloodIntervalExpires(static_cast<unsigned long>(T0) + 600);
    clock.advance(61);
    EXPECT_EQ(list.checkForStaleErrors(), 1u);
    EXPECT_EQ(list.getSize(), 2);
    clock.advance(600);
    EXPECT_EQ(list.checkForStaleErrors(), 2u);
    EXPECT_EQ(list.getSize(), 0);
}

// ------------------------------------------------------------------ work area

TEST_F(RecovUnits, IntakeCasesAndFloodRule) {
    // The checks below are exact sums from T0, so the test stops here if the library is not using
    // the manual clock.
    ASSERT_EQ(recov::nowSec(), T0);
    ASSERT_EQ(&recov::clock(), static_cast<recov::Clock*>(&clock));
    WorkArea wa;
    auto at = [](unsigned chip, unsigned port, const char* name) {
        Probe p(name);
        p.setLocation(lnk_id_t{loc(Fabric::kPlane0Frame, 5, chip), port});
        return p;
    };
    Probe first = at(0, 0, "A");
    EXPECT_EQ(wa.addError(first), 0);  // first list
    ASSERT_EQ(wa.links().size(), 1u);
    EXPECT_EQ(wa.links()[0].getFloodCount(), 1u);
    EXPECT_EQ(wa.links()[0].getFloodInterval(), unsigned(T0) + 300);
    EXPECT_EQ(wa.links()[0].getLinkType(), linkType::SWITCH);
    Probe knownA = at(0, 0, "A");
    EXPECT_EQ(wa.addError(knownA), 0);  // case A: the position
    Probe newB = at(0, 0, "B");
    EXPECT_EQ(wa.addError(newB), -1);  // case B: -1 even when added
    Probe otherPort = at(1, 3, "A");
    EXPECT_EQ(wa.addError(otherPort), 0);  // case C: new list, same entry
    EXPECT_EQ(wa.listCount(), 2u);
    EXPECT_EQ(wa.links().size(), 1u);
    // Floods are counted per board, whatever the chip, port or name. The four errors so far fall
    // into two lists but one links entry.
    EXPECT_EQ(wa.links()[0].getFloodCount(), 4u);
    // A window end's own second starts a new window.
    clock.set(T0 + 300);
    Probe late = at(0, 0, "A");
    wa.addError(late);
    EXPECT_EQ(wa.links()[0].getFloodCount(), 1u);
    EXPECT_EQ(wa.links()[0].getFloodInterval(), unsigned(T0) + 600);
}

TEST_F(RecovUnits, FloodDisablesOnceAndComesBack) {
    WorkArea wa;
    for (unsigned c = 0; c < 8; ++c)
        for (uint32_t a = 0x023; a <= 0x02A; ++a)
            responder.setReg(c, a, 0xFF000000u | (c << 8) | a);
    // 99 errors spread over eight chips and four ports, all in the same second. Only a count kept
    // for the whole board can reach 100 with the next one.
    for (int i = 1; i <= 99; ++i) {
        SwitchError e = rowError(1, unsigned(i % 8), unsigned(i % 4));
        e.setIndex(1);
        wa.addError(e);
    }
    EXPECT_EQ(wa.getDisabledCount(), 0u);
    responder.take();
    SwitchError e100 = rowError(1, 3, 1);
    wa.addError(e100);  // the 100th in the window
    EXPECT_EQ(wa.getDisabledCount(), 1u);
    ASSERT_EQ(wa.disabled().size(), 1u);
    EXPECT_EQ(wa.disabled()[0].getFloodInterval(), unsigned(T0) + 300);
    EXPECT_EQ(wa.disabled()[0].savedRegs.size(), 8u);
    for (unsigned c = 0; c < 8; ++c) {
        EXPECT_EQ(responder.reg(c, 0x023), 0u);
        // The low byte of 0x029 survives the disable, while 0x023 is cleared entirely. For chip 3,
        // 0xFF000329 becomes 0x29.
        EXPECT_EQ(responder.reg(c, 0x029), (0xFF000000u | (c << 8) | 0x029) & 0xFF);
    }
    // Counted, but no second disable while the board is off.
    SwitchError e101 = rowError(1, 3, 1);
    wa.addError(e101);
    EXPECT_EQ(wa.disabled().size(), 1u);
    EXPECT_EQ(wa.getDisabledCount(), 1u);
    // A purge meanwhile does not lose the snapshot.
    clock.set(T0 + 299);
    EXPECT_EQ(wa.reenableLink(), 0);
    clock.set(T0 + 300);
    // At this second the flood window has ended too, so the purge runs before the re-enable to
    // show that the saved registers do not depend on the error lists.
    wa.checkForStaleErrors();
    EXPECT_EQ(wa.reenableLink(), 1);
    EXPECT_EQ(wa.getDisabledCount(), 0u);
    for (unsigned c = 0; c < 8; ++c)
        for (uint32_t a = 0x023; a <= 0x02A; ++a)
            EXPECT_EQ(responder.reg(c, a), 0xFF000000u | (c << 8) | a) << c << " " << a;
}

TEST_F(RecovUnits, FailedDisableIsUndone) {
    WorkArea wa;
    for (unsigned c = 0; c < 8; ++c)
        for (uint32_t a = 0x023; a <= 0x02A; ++a) responder.setReg(c, a, 0xFFFFFFFF);
    for (int i = 1; i <= 99; ++i) {
        SwitchError e = rowError(3, 0, 0);
        wa.addError(e);
        clock.advance(1);
    }
    // Taken after the 99 errors, so that whatever their handling did to the registers counts as
    // the state the undo has to bring back.
    std::map<std::pair<unsigned, uint32_t>, uint32_t> before;
    for (unsigned c = 0; c < 8; ++c)
        for (uint32_t a = 0x023; a <= 0x02A; ++a) before[{c, a}] = responder.reg(c, a);
    responder.take();
    responder.mute = 0x20;  // chip 5 answers nothing
    clock.realWait = {0, 20000};
    SwitchError e100 = rowError(3, 0, 0);
    wa.addError(e100);
    responder.mute = 0;
    EXPECT_EQ(wa.getDisabledCount(), 0u);
    EXPECT_TRUE(wa.disabled().empty());
    // Chips 0 to 4 were written and are written back.
    std::vector<uint8_t> written;
    // The enable registers 0x023 to 0x02A are eight, so the size picks out the writes of a whole
    // block from smaller ones such as a reset.
    for (const auto& r : responder.take())
        if (r.type == DCA_SWJTAGWRITE && r.regs.size() == 8) written.push_back(r.chipmask);
    // Chips 0 to 4 are switched off in turn, the silent chip 5 stops the sequence before its own
    // block is written, and the same five are then written again. Chips 6 and 7 are never reached.
    EXPECT_EQ(written, (std::vector<uint8_t>{1, 2, 4, 8, 16, 1, 2, 4, 8, 16}));
    for (const auto& [k, v] : before) EXPECT_EQ(responder.reg(k.first, k.second), v) << k.first;
}

TEST_F(RecovUnits, SwitchLinkUpSetsTheSyncBit) {
    WorkArea wa;
    SwitchError e;
    e.setLocation(lnk_id_t{loc(Fabric::kPlane0Frame, 4, 1), 2});
    responder.setReg(1, 0x024, 0);
    EXPECT_EQ(wa.enableSwLink(e), 0);
    // For port 2 the bit is 0x2000. The second call finds it set and still answers 0, so the
    // return value does not tell whether anything was written.
    EXPECT_EQ(responder.reg(1, 0x024), 0x2000u);
    responder.take();
    EXPECT_EQ(wa.enableSwLink(e), 0);
    auto reqs = responder.take();
    ASSERT_EQ(reqs.size(), 1u);  // the read only
    EXPECT_EQ(reqs[0].type, DCA_SWJTAGREAD);
}

// ------------------------------------------------------------------ main loop

// The main loop in this process: link-up notices put on its queue.
TEST_F(RecovUnits, SwitchLinkUpThroughTheMainLoop) {
    DeviceDB::setDBready(true);
    // Written by the task thread and read only after join, so it needs no lock.
    int rc = -1;
    std::thread task([&] {
        VNM_Recov r;
        rc = r.main();
    });
    auto linkUp = [](unsigned port) {
        auto* m = new Vnm_MSG;
        m->hw.msgtype = VN_SWITCHLINKUP;
        m->hw.loc = loc(Fabric::kPlane0Frame, 4, 1);
        m->port = port;
        MSGtbl::msgtbl[RECOV_MSGQ].PutMsg(m);
    };
    auto swList = [] {
        // The list log keeps lines back until writeHeld, so each poll writes them out before it
        // reads the file.
        recovLog2.writeHeld();
        return qvtest::slurp("/var/vyt/log/VNM_RecovSwList.log");
    };
    const std::string line =
        "main: Link at nwk 1 plane 0 type 0 frame a slot 4 chip 1  port 2  is reenabled\n";
    responder.setReg(1, 0x024, 0);
    linkUp(2);
    // The loop runs in its own thread, so effects are polled for. Waiting for the first line also
    // keeps the two notices apart.
    EXPECT_TRUE(qvtest::eventually([&] { return responder.reg(1, 0x024) == 0x2000u; }));
    EXPECT_TRUE(qvtest::eventually([&] { return swList().find(line) != std::string::npos; }))
        << swList();
    // Set already: the handler still reports the link re-enabled (its
    // enable answered 0), but nothing goes to the chip.
    linkUp(2);
    auto count = [&] {
        const std::string s = swList();
        size_t n = 0;
        for (size_t at = s.find(line); at != std::string::npos; at = s.find(line, at + 1)) ++n;
        return n;
    };
    // Both notices must be finished before the exit message goes out; otherwise the counts below
    // could be taken too early.
    EXPECT_TRUE(qvtest::eventually([&] { return count() == 2; })) << swList();
    auto* exitMsg = new MSG;
    exitMsg->hw.msgtype = VN_VNMEXIT;
    MSGtbl::msgtbl[RECOV_MSGQ].PutMsg(exitMsg);
    task.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(count(), 2u);
    size_t writes = 0;
    for (const auto& r : responder.take()) writes += r.type == DCA_SWJTAGWRITE;
    // The request record was not emptied during the test, so this covers both notices: the first
    // wrote the bit and the second wrote nothing.
    EXPECT_EQ(writes, 1u);
}

}  // namespace
