// The test inputs of a run without the full hardware against the
// simulator's service processor: what ZeroLIDs and WriteAdapterInitTables
// send and leave in tables 3 and 4, and link information made up from CEC
// database rows that reads like the service processor's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestInputs.h"
#include "fabricmap/initlog.h"
#include "hwsim/simulator.h"
#include "hwsim_client.h"
#include "msg_test_util.h"
#include "qvtest/testsupport.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"

namespace {

// CEC frame 0x2A, cage 5, inside its download window, with non-zero
// tables 3 and 4; adapters 0 and 1 cabled to chips 4 and 5 of board 1001/1.
constexpr const char* kScenario = R"(
bpa vport=0x13E9 frame=1001
board bpa=0x13E9 cage=1
csp vport=0x2A frame=0x2A cage=5 state=window
adapter csp=0x2A chip=0
adapter csp=0x2A chip=1
cable from=1001/1/4/3 adapter=0x2A/0/0
cable from=1001/1/5/1 adapter=0x2A/1/0
table csp=0x2A id=3 offset=32 data=A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5
table csp=0x2A id=4 offset=32 data=A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5
)";
constexpr int FRAME = 0x2A, CAGE = 5;

// The cage goes into the `uid` field. Frame 0x2A and cage 5 must match the `csp` line of the
// scenario, since the simulator finds its service processor by them.
loc_id_t cec(unsigned chip = 0) {
    loc_id_t l{};
    l.frame = FRAME;
    l.uid = CAGE;
    l.chip = chip;
    l.type = SMA;
    return l;
}

// No output or input thread runs in these tests. The routines under test only leave messages on
// the global queues, and each test takes them off and carries them over `fd` to the simulator
// itself.
class SimTestInputs : public ::testing::Test {
  protected:
    void SetUp() override {
        set_test_ip();
        VNM_Glob::setSNM(true);
        // The queues are static and outlive a test, so a message left by an earlier one would be
        // sent here and upset the expected lists.
        MSGtbl::msgtbl[OUTPUT_MSGQ].EmptyMSGQ();
        MSGtbl::msgtbl[INIT_MSGQ].EmptyMSGQ();
        std::istringstream in(kScenario);
        std::string err;
        auto s = hwsim::Scenario::parse(in, &err);
        ASSERT_TRUE(s.has_value()) << err;
        sim = std::make_unique<hwsim::Simulator>(*s);
        // Port 0 lets the system choose a free port. The number returned is the one to connect to.
        const int port = sim->listen(0);
        ASSERT_GT(port, 0);
        sim->start();
        fd = qvtest::connect_local(static_cast<uint16_t>(port));
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        close(fd);
        sim->stop();
        // The setting is global, so it is put back for the tests that follow.
        VNM_Glob::setSNM(false);
    }

    // Every request the routines queued, to the simulator in order, each
    // after the answer to the one before; the answers' message types.
    std::vector<int> send_queued() {
        // A type is added only once its answer has been read. A failed write or read ends the loop
        // early, and the shorter list then fails the caller's comparison.
        std::vector<int> types;
        MSG* m = nullptr;
        // One millisecond: the wait that ends the loop once the queue has run dry. The routines
        // have returned by then, so nothing more is on its way.
        timeval none{0, 1000};
        while (MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(m, &none) == 0 && m != nullptr) {
            // Taking a message off the queue makes this loop its owner; it is freed at the end of
            // each pass, also on `break`.
            std::unique_ptr<MSG> own(m);
            uint8_t h[HW_HDR_SIZE];
            m->hw.encode(h);
            std::vector<uint8_t> wire(h, h + HW_HDR_SIZE);
            wire.insert(wire.end(), m->packet(), m->packet() + m->hw.length);
            if (write(fd, wire.data(), wire.size()) != ssize_t(wire.size())) break;
            auto r = hwsim_client::read_packet(fd);
            EXPECT_TRUE(r.has_value());
            if (!r) break;
            types.push_back(m->hw.msgtype);
            // Status byte 4 of the service processor's answer.
            EXPECT_TRUE(r->payload.size() > 4 && r->payload[4] == 0) << int(m->hw.msgtype);
        }
        return types;
    }
    std::vector<uint8_t> table(uint32_t id) {
        std::vector<uint8_t> b;
        EXPECT_TRUE(sim->csp_table(0x2A, id, b));
        return b;
    }

    std::unique_ptr<hwsim::Simulator> sim;
    int fd = -1;
};

// `at` throws when the table is shorter than `from + n`, so a short table fails the test instead
// of being read past its end.
bool all_zero(const std::vector<uint8_t>& b, size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
        if (b.at(i) != 0) return false;
    return true;
}

TEST_F(SimTestInputs, ZeroLIDsClearsBothTablesInAWindowOfItsOwn) {
    EXPECT_EQ(ZeroLIDs(FRAME, CAGE), 0);
    // One begin and one end enclose two open-write-close groups, the first with a single write and
    // the second with eight. The order is compared too, not just the counts.
    const std::vector<int> expected = {
        CSP_BEGINDOWNLOAD, CSP_OPENWRITETABLE, CSP_WRITETBL, CSP_CLOSETBL, CSP_OPENWRITETABLE,
        CSP_WRITETBL,      CSP_WRITETBL,       CSP_WRITETBL, CSP_WRITETBL, CSP_WRITETBL,
        CSP_WRITETBL,      CSP_WRITETBL,       CSP_WRITETBL, CSP_CLOSETBL, CSP_ENDDOWNLOAD};
    EXPECT_EQ(send_queued(), expected);
    // The same list again, this time as the simulator recorded it, filtered to this CEC's frame.
    std::vector<int> logged;
    for (const auto& r : sim->request_log())
        if (r.frame == FRAME) logged.push_back(r.msgtype);
    EXPECT_EQ(logged, expected);
    // The scenario put A5 bytes at offset 32 of both tables, so zeros there show that the writes
    // took effect.
    EXPECT_TRUE(all_zero(table(3), 32, 104));
    EXPECT_TRUE(all_zero(table(4), 32, 5120));
    hwsim::WindowView w;
    ASSERT_TRUE(sim->csp_window(0x2A, w));
    EXPECT_FALSE(w.open);
}

TEST_F(SimTestInputs, WriteAdapterInitTablesWritesEachAdaptersBlockAndTheValidWords) {
    // Adapter 1 listed first, then the primary adapter 0; adapter 2 is
    // listed but not present.
    std::ofstream(todInfoFileName(FRAME, CAGE)) << "1 17 16 0 1\n2 18 19 0 0\n0 16 17 1 1\n";
    // The begin request is queued ahead of the call, so it goes out first and the table writes
    // find the window open.
    PktLib own(INIT_MSGQ);
    own.CspBeginDownload(cec(), 1800, 0, 0);
    own.QueueRequests(0);
    EXPECT_EQ(WriteAdapterInitTables(FRAME, CAGE, TOD_MASTER, 3), 0);
    // Ten answers in all, the first of them to the begin request queued above.
    EXPECT_EQ(send_queued().size(), 1u + 1 + 3 + 1 + 1 + 2 + 1);

    const std::vector<uint8_t> t4 = table(4);
    // Indexed by chip: the rows of adapter 1, for example, must carry chip ID 3.
    static constexpr uint32_t kSelect[3] = {2, 3, 6};
    // Each adapter has 11 rows of 32 bytes, 352 in all, starting at offset 32. Row 6 of chip 1 is
    // at 32 + 352 + 192 = 576. The block's place follows the chip number, not the order of lines
    // in the file, which is why the file lists adapter 1 first.
    for (unsigned chip : {0u, 1u, 2u}) {
        for (int r = 0; r < 11; ++r) {
            const size_t at = 32 + 352 * chip + 32 * size_t(r);
            const MP_Regs_Cmd_t row = MP_Regs_Cmd_t::decode(t4.data() + at);
            EXPECT_EQ(row.chipID, kSelect[chip]) << chip << " " << r;
            // Present adapters' rows count; the first (physical id, network
            // 0 here) never does.
            EXPECT_EQ(row.isValid, r != 0 && chip != 2 ? 1 : 0) << chip << " " << r;
        }
        EXPECT_EQ(MP_Regs_Cmd_t::decode(t4.data() + 32 + 352 * chip).SCOMaddr, 0x2B000u);
        const MP_Regs_Cmd_t mac0 = MP_Regs_Cmd_t::decode(t4.data() + 32 + 352 * chip + 32);
        EXPECT_EQ(mac0.SCOMaddr, 0x23000u);
        EXPECT_EQ(mac0.getFrame(), unsigned(FRAME));
        EXPECT_EQ(mac0.getChip(), chip);
        // Row 6 holds the third number of the adapter's line in the file: "0 16 17 1 1" gives 17
        // for chip 0, and "2 18 19 0 0" gives 19 for chip 2, although that one is not present.
        EXPECT_EQ(MP_Regs_Cmd_t::decode(t4.data() + 32 + 352 * chip + 6 * 32).regval,
                  chip == 0   ? 17u
                  : chip == 1 ? 16u
                              : 19u);
    }
    // The file has no line for chip 3, so its block, from offset 1088, must hold nothing.
    EXPECT_TRUE(all_zero(t4, 32 + 352 * 3, 352));
    const std::vector<uint8_t> t3 = table(3);
    // One four-byte word for each of the present adapters 0 and 1.
    EXPECT_EQ(std::vector<uint8_t>(t3.begin() + 32, t3.begin() + 40),
              (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1}));
    // The words after those two, adapter 2's included, must be zero. With the 8 bytes above this
    // covers the same 104 bytes that the `ZeroLIDs` test checks.
    EXPECT_TRUE(all_zero(t3, 40, 96));
    ::unlink(todInfoFileName(FRAME, CAGE).c_str());
}

TEST_F(SimTestInputs, LinkInformationFromTheCecDatabaseReadsLikeTheServiceProcessors) {
    loc_id_t sw4{}, sw5{};
    sw4.frame = sw5.frame = 1001;
    sw4.uid = sw5.uid = 1;
    sw4.chip = 4;
    sw5.chip = 5;
    // The rows repeat the scenario's cables: chip 0 to switch chip 4 port 3, chip 1 to switch chip
    // 5 port 1. The comparison below depends on the two agreeing.
    std::vector<CECinfo_t> rows{{cec(0), sw4, 3, 0x0FFF000000000000ull},
                                {cec(1), sw5, 1, 0x0FFF000000000000ull}};
    // The made-up message lands on the init queue, where a reply would be awaited, and not on the
    // output queue.
    createSMALinkInfo(cec(), rows);
    MSG* made = nullptr;
    timeval none{0, 1000};
    ASSERT_EQ(MSGtbl::msgtbl[INIT_MSGQ].GetMsg(made, &none), 0);
    std::unique_ptr<GetSmaLinkInfo_MSG> mine(dynamic_cast<GetSmaLinkInfo_MSG*>(made));
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->hw.msgtype, CSP_GETSMALINKINFO);
    // Its wire bytes decode to what it holds.
    GetSmaLinkInfo_MSG again(*mine);
    // Decoding a copy leaves `mine` with the fields it was built with, so the two can be compared.
    again.Decode();
    ASSERT_EQ(again.GetRet(), 0);
    ASSERT_EQ(again.smainfo.size(), mine->smainfo.size());
    EXPECT_EQ(again.SMApresent, mine->SMApresent);

    // From here the same question goes to the simulator, to get a real answer to hold against the
    // made-up one.
    PktLib own(INIT_MSGQ);
    own.GetSmaLinkInfo(cec());
    own.QueueRequests(0);
    MSG* q = nullptr;
    ASSERT_EQ(MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(q, &none), 0);
    std::unique_ptr<GetSmaLinkInfo_MSG> req(dynamic_cast<GetSmaLinkInfo_MSG*>(q));
    ASSERT_TRUE(req);
    uint8_t h[HW_HDR_SIZE];
    req->hw.encode(h);
    std::vector<uint8_t> wire(h, h + HW_HDR_SIZE);
    wire.insert(wire.end(), req->packet(), req->packet() + req->hw.length);
    ASSERT_EQ(write(fd, wire.data(), wire.size()), ssize_t(wire.size()));
    auto r = hwsim_client::read_packet(fd);
    ASSERT_TRUE(r.has_value());
    hwsim::encode_header(r->hdr, h);
    // The reply replaces the request's header and payload within the same object. Both must be in
    // place before `Decode`, which fills the fields compared below.
    req->hw = HW_HDR::decode(h);
    req->set_payload(r->payload.data(), r->payload.size());
    req->hw.length = static_cast<uint16_t>(r->payload.size());
    req->Decode();
    ASSERT_EQ(req->GetRet(), 0);
    EXPECT_EQ(again.SMApresent, req->SMApresent);
    EXPECT_EQ(again.SMAfunctional, req->SMAfunctional);
    ASSERT_EQ(req->smainfo.size(), 2u);
    // Both messages are read through `Extract`, so the comparison covers what callers get for each
    // adapter, not the raw bytes.
    for (size_t i = 0; i < 2; ++i) {
        SMAlink_t a, b;
        ASSERT_EQ(again.Extract(i, a), 0);
        ASSERT_EQ(req->Extract(i, b), 0);
        EXPECT_EQ(a.SMAloc.to_u32(), b.SMAloc.to_u32()) << i;
        EXPECT_EQ(a.port0_nbr_loc.to_u32(), b.port0_nbr_loc.to_u32()) << i;
        EXPECT_EQ(a.port0_nbr_port, b.port0_nbr_port) << i;
        EXPECT_EQ(a.port1_nbr_loc.to_u32(), b.port1_nbr_loc.to_u32()) << i;
        EXPECT_EQ(a.port1_nbr_port, b.port1_nbr_port) << i;
        EXPECT_EQ(a.link0Timing, b.link0Timing) << i;
        EXPECT_EQ(a.link1Timing, b.link1Timing) << i;
        EXPECT_EQ(a.physicalID_reg, b.physicalID_reg) << i;
        EXPECT_EQ(a.port0_link_enable, b.port0_link_enable) << i;
    }
}

}  // namespace
