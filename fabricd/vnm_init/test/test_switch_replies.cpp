// The bring-up job's replies: power status, risers, location ids, error
// replies and the JTAG read dispatch by register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Switch.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "tables_support.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"

using namespace tables_test;

namespace {

// Fills the device tables with one whole board, eight chips of eight links, and returns chip 0,
// which the tests take as the board's location. The rows outlast the local DeviceDB: the tests
// read them back through instances of their own. Callers pass a frame from freshFrame(), so that
// rows of an earlier case are not met again.
loc_id_t board(unsigned frame, unsigned cage) {
    DeviceDB db;
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t l = fmtest::loc(frame, cage, c);
        EXPECT_EQ(db.createDeviceEntry(l), 0);
        for (unsigned p = 0; p < 8; ++p) EXPECT_EQ(db.createLinkEntry(l, p), 0);
    }
    return fmtest::loc(frame, cage, 0);
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after the last match, not behind it, so overlapping matches
    // count too: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Builds a successful read reply in which the chips in the mask carry the same registers, in the
// order given; mask 0x03 fills chips 0 and 1 and leaves the other six without values.
SwJtagRead_MSG readReply(loc_id_t b, uint8_t mask, std::vector<frs_register_t> regs) {
    SwJtagRead_MSG m;
    m.hw.loc = b;
    m.returncode = 0;
    for (unsigned c = 0; c < 8; ++c)
        if (mask & (1u << c)) m.regvals[c] = regs;
    return m;
}

struct Replies : ::testing::Test {
    // These are process-wide statics which the cases change and do not put back: LocationIds
    // leaves zeroScratchPads true and the backup case leaves SNM false. Messages left in the
    // output queue would show up in the next case's sentTypes().
    void SetUp() override {
        VNM_Glob::setSNM(true);
        SwitchInit::zeroScratchPads = false;
        MSGtbl::msgtbl[OUTPUT_MSGQ].EmptyMSGQ();
    }
};

}  // namespace

TEST_F(Replies, PowerStatus) {
    // One reply and its outcome: the return code, the status of the eight chips, the board state
    // and what is sent next. The first two rows differ only in the interface level, which alone
    // turns a powered-on board into an unknown one.
    struct Row {
        uint8_t status;
        uint16_t level;
        int rc;
        status_t chips;
        board_state_t state;
        std::vector<uint8_t> sent;
    } rows[] = {
        {0x91, 1, 0, POWERED_ON, S_POWERED_ON, {DCA_RISERINVENTORY}},
        {0x91, 2, -1, UNKNOWN, S_UNKNOWN, {}},
        {0x00, 1, 11, POWERED_OFF, S_UNKNOWN, {}},
    };
    for (const Row& r : rows) {
        loc_id_t b = board(freshFrame(), 1);
        SwitchInit j(b);
        ASSERT_EQ(j.sendQryDCAStat(), 0);
        // sentTypes() takes the messages off the queue, so the later check sees only what the
        // reply caused.
        ASSERT_EQ(sentTypes(), std::vector<uint8_t>{DCA_SWITCHPOWERSTATUS});
        EXPECT_EQ(j.acks(Switch::QSTAT), 1u);
        SwitchPowerStat_MSG m;
        m.returncode = 0;
        m.power_status = r.status;
        m.interface_level = r.level;
        EXPECT_EQ(j.SwitchPowerStatusResp(&m), r.rc) << std::hex << int(r.status) << r.level;
        // The reply settles its query even when its content is refused; the two failing rows also
        // end at 0.
        EXPECT_EQ(j.acks(Switch::QSTAT), 0u);
        EXPECT_EQ(j.boardState(), r.state);
        // The riser query is outstanding only where it was sent: 1 for the first row, 0 for the
        // others.
        EXPECT_EQ(j.acks(Switch::QRIS), r.sent.size());
        EXPECT_EQ(sentTypes(), r.sent);
        DeviceDB db;
        for (unsigned c = 0; c < 8; ++c) {
            loc_id_t l = fmtest::loc(b.frame, 1, c);
            EXPECT_EQ(db.getStatus(l), r.chips) << c;
        }
    }
}

TEST_F(Replies, Risers) {
    // Sixteen bad risers: every one logged, the board unusable, nothing read.
    loc_id_t b = board(freshFrame(), 2);
    SwitchInit bad(b);
    RiserInventory_MSG m;
    m.returncode = 0;
    for (auto& x : m.id_bytes) x = 0x83;
    std::string out = written_by([&] { EXPECT_EQ(bad.RiserQueryResp(&m), 0); });
    EXPECT_EQ(count(out, "SYSEVENT: Bad riser "), 16u) << out;
    EXPECT_EQ(count(out, "Begin Log error for RIS_ERROR"), 16u);
    EXPECT_EQ(bad.boardState(), S_UNUSEABLE);
    EXPECT_TRUE(sentTypes().empty());
    DeviceDB db;
    loc_id_t chip0 = b;
    EXPECT_EQ(db.getStatus(chip0), UNREACHABLE_ON_SWITCH_NETWORK);

    // One good riser is enough: scratchpad, then the six connection reads.
    loc_id_t b2 = board(freshFrame(), 3);
    SwitchInit one(b2);
    // The message is reused, so the other fifteen bytes still hold the bad value, hence fifteen
    // log lines below.
    m.id_bytes[5] = 0x81;
    out = written_by([&] { EXPECT_EQ(one.RiserQueryResp(&m), 0); });
    EXPECT_EQ(count(out, "SYSEVENT: Bad riser "), 15u);
    EXPECT_EQ(count(out, "Begin Log the system event SWT_INIT_BEG"), 1u);
    EXPECT_EQ(one.boardState(), S_INIT_STARTED);
    std::vector<uint8_t> want{DCA_READFSM};
    want.insert(want.end(), 6, DCA_SWJTAGREAD);
    EXPECT_EQ(sentTypes(), want);
    // Only the DCA_READFSM message counts here; the six JTAG reads do not raise this counter.
    EXPECT_EQ(one.acks(Switch::DCAREAD), 1u);
    // Riser 5 serves ports 0 and 1 of chip 1.
    loc_id_t chip1 = fmtest::loc(b2.frame, 3, 1);
    LinkTblEntry e;
    ASSERT_EQ(db.getLinkEntry(chip1, 1, e), 0);
    EXPECT_EQ(e.riser_type, 1);
    ASSERT_EQ(db.getLinkEntry(chip1, 2, e), 0);
    // Port 2 hangs on another riser, still a bad one, so a good riser must not mark its whole
    // chip.
    EXPECT_EQ(e.riser_type, swregs::BAD_RISER);
}

TEST_F(Replies, LocationIds) {
    loc_id_t b = board(freshFrame(), 4);
    SwitchInit j(b);
    // The state is set by hand because this case skips the riser reply that normally leads to it.
    j.changeState(S_INIT_STARTED);
    loc_id_t fresh = fmtest::loc(b.frame, 4, 2);  // network 0: normal bring-up
    EXPECT_EQ(j.checkLocID(2, fresh.to_u32()), 0);
    EXPECT_EQ(j.boardState(), S_INIT_STARTED);
    EXPECT_EQ(j.switch_init_state, 0);

    // An earlier run's location: initialised, the error reports read once.
    loc_id_t earlier3 = fmtest::loc(b.frame, 4, 3), earlier4 = fmtest::loc(b.frame, 4, 4);
    // The network number is what tells an earlier run's location from a fresh one.
    earlier3.network = earlier4.network = 3;
    EXPECT_EQ(j.checkLocID(3, earlier3.to_u32()), 0);
    EXPECT_EQ(j.checkLocID(4, earlier4.to_u32()), 0);
    EXPECT_EQ(j.boardState(), S_INITIALIZED);
    // One bit per chip: chips 3 and 4 give 0x08 + 0x10 = 0x18, and chip 2 has added nothing.
    EXPECT_EQ(j.switch_init_state, 0x18);
    EXPECT_TRUE(j.loc_updates_sent);
    // Three reads in total for two recognised chips, so the second chip did not send them again.
    EXPECT_EQ(sentTypes(), std::vector<uint8_t>(3, DCA_SWJTAGREAD));

    // With -s on the master, the location is written again.
    SwitchInit::zeroScratchPads = true;
    // A new job is needed, as bit 3 is already set in j. Here the bit must stay clear although the
    // location is a good one.
    SwitchInit k(b);
    EXPECT_EQ(k.checkLocID(3, earlier3.to_u32()), 0);
    EXPECT_EQ(k.switch_init_state, 0);

    // A wrong one: logged, the chip BAD_LOCATION_ID and done in the error mask.
    loc_id_t wrong = fmtest::loc(b.frame + 1, 4, 6);
    std::string out = written_by([&] { EXPECT_EQ(j.checkLocID(6, wrong.to_u32()), 0); });
    EXPECT_NE(out.find("SYSEVENT: checkLocID: Bad Loc ID for f"), std::string::npos) << out;
    EXPECT_EQ(j.chip_error_mask, 0x40);
    DeviceDB db;
    loc_id_t chip6 = fmtest::loc(b.frame, 4, 6);
    EXPECT_EQ(db.getStatus(chip6), BAD_LOCATION_ID);
    // The links take the chip's bad status too; port 3 stands as a sample.
    EXPECT_EQ(db.getStatus(chip6, 3), BAD_LOCATION_ID);
}

TEST_F(Replies, ErrorReplies) {
    loc_id_t b = board(freshFrame(), 5);
    // With return code 8 the text depends on the first status byte: 0x80 has a message of its own,
    // while 0x12 is printed as raw hex bytes. Return code 1 gives a fixed text.
    struct Row {
        int rc;
        uint8_t status0;
        const char* line;
    } rows[] = {
        {8, 0x80, "DCApktError: remote error - malformed packet\n"},
        {8, 0x12, "DCApktError: remote error. Status bytes 12 00 00\n"},
        {1, 0, "DCApktError: Hardware Server Error\n"},
    };
    for (const Row& r : rows) {
        SwitchInit j(b);
        DCA_MSG m;
        m.returncode = r.rc;
        m.dca.status0 = r.status0;
        std::string out = written_by([&] { EXPECT_EQ(j.DCApktError(&m), r.rc); });
        EXPECT_NE(out.find(r.line), std::string::npos) << out;
    }
    SwitchInit j(b);
    DCA_MSG down;
    // Return code 4 does more than log: it changes the board state and marks the chip unreachable
    // on the service network, not on the switch network as bad risers do.
    down.returncode = 4;
    EXPECT_EQ(j.DCApktError(&down), 4);
    EXPECT_EQ(j.boardState(), S_FRAME_DOWN);
    DeviceDB db;
    loc_id_t chip0 = b;
    EXPECT_EQ(db.getStatus(chip0), UNREACHABLE_ON_SERVICE_NETWORK);
}

TEST_F(Replies, JtagReadDispatch) {
    loc_id_t b = board(freshFrame(), 6);
    DeviceDB db;
    SwitchInit j(b);
    j.sendReadConnx();
    // Drops the connection reads just queued, so that the final check for an empty queue covers
    // the replies alone.
    sentTypes();
    // Receiver states of chips 0 and 1, ports 0 and 1.
    SwJtagRead_MSG rs = readReply(b, 0x03, {{0x0b, 0x00800080}});
    EXPECT_EQ(j.SwJtagReadResp(&rs), 0);
    loc_id_t chip1 = fmtest::loc(b.frame, 6, 1);
    EXPECT_EQ(db.getStatus(chip1, 1), RCVR_GOOD);
    EXPECT_EQ(j.link_sync_err_rep[1], 0xff00c0ffu);
    // Port ids before the neighbour registers: chip 0 port 0 meets chip 5
    // port 2 of the next board.
    loc_id_t far = board(freshFrame(), 1);
    far.chip = 5;
    // The neighbour register is resolved with the port id stored just before it, so the order in
    // this list matters. The leading hex digit of 0x20000000 gives port 0's neighbour port, 2.
    SwJtagRead_MSG ids = readReply(b, 0x01, {{0x9c, 0x20000000}, {0x94, far.to_u32()}});
    EXPECT_EQ(j.SwJtagReadResp(&ids), 0);
    EXPECT_EQ(j.port_ids_rcvd[0], 0x20000000u);
    loc_id_t chip0 = b, nbr{};
    // Starts outside the port range 0 to 7, so a value that was never filled in cannot pass.
    unsigned np = 9;
    ASSERT_EQ(db.getNeighbor(chip0, 0, nbr, np), 0);
    EXPECT_TRUE(nbr.same_device(far));
    EXPECT_EQ(np, 2u);
    EXPECT_EQ(db.getStatus(chip0, 0), PENDING_NBR_INFO);
    // ACKs go down by registers, not by chips: the first reply took one although it covered two
    // chips, the second took two, leaving 14 of 17.
    EXPECT_EQ(j.acks(Switch::JREADCONNX), 17u - 3u);

    // An error reply makes the board unusable; later replies only clear ACKs.
    SwJtagRead_MSG err = readReply(b, 0xff, {{0x0c, 0}, {0x0d, 0}, {0x0e, 0}});
    err.returncode = 8;
    EXPECT_EQ(j.SwJtagReadResp(&err), 8);
    EXPECT_EQ(j.boardState(), S_UNUSEABLE);
    SwJtagRead_MSG late = readReply(b, 0xff, {{0x30, 0x80FF0000}, {0x32, 0}});
    std::string out = written_by([&] { EXPECT_EQ(j.SwJtagReadResp(&late), 0); });
    EXPECT_NE(out.find("is unuseable, ignoring response packet"), std::string::npos);
    // The failed reply still took its three and the ignored one its two: 14 - 3 - 2 = 9.
    EXPECT_EQ(j.acks(Switch::JREADCONNX), 17u - 3u - 3u - 2u);
    EXPECT_TRUE(sentTypes().empty());
}

TEST_F(Replies, BackupCountsRefusedLocationWrites) {
    loc_id_t b = board(freshFrame(), 7);
    SwitchInit j(b);
    SwJtagMulti_MSG m;
    m.returncode = 3;  // a backup's write comes back refused
    for (unsigned c = 0; c < 8; ++c) m.regvals[c] = {{0x34, 0}};
    VNM_Glob::setSNM(false);
    EXPECT_EQ(j.SwJtagMultiResp(&m), 0);
    EXPECT_TRUE(j.loc_updates_sent);
    // The refused write still marks its chip as done, and eight chips give 0xff.
    EXPECT_EQ(j.switch_init_state, 0xff);
    EXPECT_EQ(j.boardState(), S_UNUSEABLE);
    SwJtagMulti_MSG empty;
    empty.returncode = 0;
    // A reply without register values is an error of its own, even with return code 0.
    EXPECT_EQ(j.SwJtagMultiResp(&empty), 2);
}

// An adapter that kept its routes takes its endpoint id back from its
// scratchpad row; one without routes is handed on as a new link.
TEST_F(Replies, AdapterNeighbours) {
    const unsigned frame = freshFrame(), cec = freshFrame();
    loc_id_t b = board(frame, 1);
    DeviceDB db;
    auto adapter = [&](unsigned chip) {
        loc_id_t a = fmtest::loc(cec, 3, chip);
        a.type = SMA;
        EXPECT_EQ(db.createSMAEntries(a), 0);
        // Set only after the rows are created; the returned location, not the one used for
        // creation, carries network 1.
        a.network = 1;
        return a;
    };
    loc_id_t kept = adapter(0), fresh = adapter(1);
    // Only this adapter gets valid routes, and that is what separates the two paths below.
    ASSERT_EQ(db.setRouteTableValid(kept, DeviceDB::DB_ROUTES_VALID), 0);
    SMAstate_t st;
    st.setScn(33);
    st.setEpid(21);
    st.setNetwork(1);
    st.setValid();
    ASSERT_EQ(db.setScratchData(kept, st), 0);
    SwitchInit j(b);
    j.port_ids_rcvd[4] = 0;  // the adapters' port 0 on every port
    loc_id_t chip4 = fmtest::loc(frame, 1, 4);
    // Only the two ports checked below get a good receiver.
    for (unsigned p = 0; p < 2; ++p) db.setStatus(chip4, p, RCVR_GOOD);
    std::string out = written_by([&] {
        EXPECT_EQ(j.checkNbrRcvd(4, 0, kept.to_u32()), 0);
        EXPECT_EQ(j.checkNbrRcvd(4, 1, fresh.to_u32()), 0);
    });
    EXPECT_EQ(EPmap_db.getEPid(kept), 21) << out;
    EXPECT_NE(out.find("add f" + std::to_string(cec) + "-3 SMA 0 to EP map, epid 21 scn 33"),
              std::string::npos)
        << out;
    // The adapter with routes must not appear here as well; it went into the EP map instead.
    ASSERT_EQ(j.node_links.size(), 1u);
    EXPECT_TRUE(j.node_links.front().getLoc().same_device(fresh));
    // This is the switch chip's port, the second argument of checkNbrRcvd, not the adapter's port
    // 0.
    EXPECT_EQ(j.node_links.front().getSwNbrPort(), 1u);
}
