// Switch board events of the initialisation control: new, activated and
// powered-on boards, boards given up, enables and multicast downloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fabricmap/devicedb.h"
#include "tables_support.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

using namespace tables_test;

namespace {

// Takes messages off queue q until a read returns non-zero or hands out no message; the wait of
// 1000 microseconds keeps an empty queue from blocking the test. The caller owns what is returned
// and has to delete it.
std::vector<MSG*> drain(int q) {
    std::vector<MSG*> out;
    MSG* m = nullptr;
    timeval none{0, 1000};
    while (MSGtbl::msgtbl[q].GetMsg(m, &none) == 0 && m != nullptr) out.push_back(m);
    return out;
}

// Empties the queue as a side effect, so an expectation on it covers just the messages queued
// since the last drain, and a call whose result is dropped serves as a plain reset.
std::vector<uint8_t> types(int q) {
    std::vector<uint8_t> t;
    for (MSG* m : drain(q)) {
        t.push_back(m->hw.msgtype);
        delete m;
    }
    return t;
}

loc_id_t at(unsigned frame, unsigned cage) { return fmtest::loc(frame, cage, 0); }

// The queues and both flags are static and outlive a test, so each test starts as master, without
// scratchpad clearing and with empty output and route queues. Without the reset of
// zeroScratchPads, the true left behind by NewSSP would put a DCA_WRITEFSM ahead of the power
// query that later tests expect alone.
struct SwitchEvents : ::testing::Test {
    void SetUp() override {
        VNM_Glob::setSNM(true);
        SwitchInit::zeroScratchPads = false;
        MSGtbl::msgtbl[OUTPUT_MSGQ].EmptyMSGQ();
        MSGtbl::msgtbl[ROUTE_MSGQ].EmptyMSGQ();
    }
};

}  // namespace

TEST_F(SwitchEvents, NewSSP) {
    VNM_Init vi;
    const unsigned frame = freshFrame();
    EXPECT_EQ(vi.NewSSP(at(frame, 1)), 0);
    // Created after the call and still sees the new board: the device tables are shared between
    // DeviceDB objects.
    DeviceDB db;
    EXPECT_TRUE(db.DeviceExists(frame, 1));
    auto v = drain(OUTPUT_MSGQ);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->hw.msgtype, DCA_SWITCHPOWERSTATUS);
    EXPECT_EQ(v[0]->hw.user1, 17);
    for (MSG* m : v) delete m;
    ASSERT_EQ(vi.SwInitList.size(), 1u);
    EXPECT_EQ(vi.SwInitList.front()->acks(Switch::QSTAT), 1u);

    // Known already: entries reset, the query sent again; -s clears the
    // scratchpad first.
    loc_id_t chip3 = fmtest::loc(frame, 1, 3);
    db.setStatus(chip3, POWERED_ON);
    SwitchInit::zeroScratchPads = true;
    // A second VNM_Init has an empty job list of its own while the database still holds the board,
    // which is how the path for a known board is reached.
    VNM_Init again;
    EXPECT_EQ(again.NewSSP(at(frame, 1)), 0);
    EXPECT_NE(db.getStatus(chip3), POWERED_ON);
    EXPECT_EQ(types(OUTPUT_MSGQ), (std::vector<uint8_t>{DCA_WRITEFSM, DCA_SWITCHPOWERSTATUS}));
}

TEST_F(SwitchEvents, SwitchActivated) {
    VNM_Init vi;
    const unsigned frame = freshFrame();
    MasterDCA_MSG m;
    // The event names chip 4, but the job made from it stands for the whole board and is located
    // at chip 0.
    m.hw.loc = fmtest::loc(frame, 2, 4);
    m.returncode = 3;  // also "not master": must not stop the daemon
    int rc = vi.SwitchActivated(&m);
    EXPECT_EQ(rc, 3);
    EXPECT_NE(rc, INIT_STOP);
    EXPECT_TRUE(vi.SwInitList.empty());
    m.returncode = 0;
    EXPECT_EQ(vi.SwitchActivated(&m), 0);
    ASSERT_EQ(vi.SwInitList.size(), 1u);
    EXPECT_EQ(vi.SwInitList.front()->locid.chip, 0u);
    EXPECT_EQ(types(OUTPUT_MSGQ), std::vector<uint8_t>{DCA_SWITCHPOWERSTATUS});
    EXPECT_EQ(vi.SwitchActivated(&m), 0);  // a job already: nothing more
    EXPECT_TRUE(types(OUTPUT_MSGQ).empty());
    EXPECT_EQ(vi.SwInitList.size(), 1u);
}

TEST_F(SwitchEvents, POSComplete) {
    DeviceDB db;
    const unsigned frame = freshFrame();
    // The rows have to exist first: a board the database does not hold ends in BOARD_GIVEN_UP, as
    // the last part of this test shows.
    ASSERT_EQ(db.createDeviceAndLinkEntries(frame, 3, NSB), 0);
    VNM_Init vi;
    PowerComplete_MSG m;
    m.hw.loc = at(frame, 3);
    m.returncode = 0;
    // Return code 0 is not enough: at interface level 2 the event is refused with -1, while the
    // same message at level 1 creates the job and marks the board powered on.
    m.interface_level = 2;
    loc_id_t chip0 = at(frame, 3);
    status_t before = db.getStatus(chip0);
    EXPECT_EQ(vi.POSComplete(&m), -1);  // no job: statuses unchanged
    EXPECT_EQ(db.getStatus(chip0), before);

    m.interface_level = 1;
    EXPECT_EQ(vi.POSComplete(&m), 0);
    ASSERT_EQ(vi.SwInitList.size(), 1u);
    EXPECT_EQ(vi.SwInitList.front()->boardState(), S_POWERED_ON);
    EXPECT_EQ(db.getStatus(chip0), POWERED_ON);
    EXPECT_EQ(types(OUTPUT_MSGQ), std::vector<uint8_t>{DCA_RISERINVENTORY});
    EXPECT_EQ(vi.POSComplete(&m), 0);  // repeated: nothing
    EXPECT_TRUE(types(OUTPUT_MSGQ).empty());

    m.interface_level = 2;  // with a job: the board is given up
    EXPECT_EQ(vi.POSComplete(&m), -1);
    EXPECT_TRUE(vi.SwInitList.empty());
    // The message names chip 0, yet giving the board up marks all eight of its chips.
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t l = fmtest::loc(frame, 3, c);
        EXPECT_EQ(db.getStatus(l), INITIALIZATION_FAILED) << c;
    }

    // A board the database refuses is given up, not the daemon stopped.
    PowerComplete_MSG missing;
    missing.hw.loc = at(freshFrame(), 3);
    missing.returncode = 0;
    missing.interface_level = 1;
    EXPECT_EQ(vi.POSComplete(&missing), BOARD_GIVEN_UP);
    EXPECT_TRUE(vi.SwInitList.empty());
    EXPECT_TRUE(types(OUTPUT_MSGQ).empty());
}

TEST_F(SwitchEvents, BackupSendsNoEnables) {
    VNM_Init vi;
    const unsigned frame = freshFrame();
    for (unsigned cage : {1u, 2u, 3u}) {
        vi.SwInitList.push_back(std::make_unique<SwitchInit>(0, 0, 0, frame, cage));
        vi.SwInitList.back()->changeState(S_INIT_STARTED);
    }
    // Cage 3 is the exception: an unuseable board gets no line about enables, whereas cages 1 and
    // 2 in S_INIT_STARTED each get one.
    vi.SwInitList.back()->changeState(S_UNUSEABLE);
    VNM_Glob::setSNM(false);
    std::string out = written_by([&] { vi.enableSwitches(); });
    VNM_Glob::setSNM(true);
    const std::string f = std::to_string(frame);
    for (unsigned cage : {1u, 2u})
        EXPECT_NE(out.find("VNM_Init::enableSwitches: switch in f" + f + "-" +
                           std::to_string(cage) + " is already initialized, not sending enables\n"),
                  std::string::npos)
            << out;
    EXPECT_EQ(out.find("-3 is already initialized"), std::string::npos);
    EXPECT_TRUE(types(OUTPUT_MSGQ).empty());
    EXPECT_EQ(vi.SwInitList.front()->boardState(), S_INIT_STARTED);
}

TEST_F(SwitchEvents, MltDownloadOncePerBoard) {
    VNM_Init vi;
    const unsigned frame = freshFrame();
    for (unsigned cage : {1u, 2u, 3u})
        vi.SwInitList.push_back(std::make_unique<SwitchInit>(0, 0, 0, frame, cage));
    // Cages 1 and 3 get different non-zero states, while cage 2 keeps the one it was constructed
    // with; only the two changed boards are due a download, in list order.
    vi.SwInitList.front()->switch_init_state = 0x0f;
    vi.SwInitList.back()->switch_init_state = 0xff;
    vi.MLTdownload();
    // The second call has to add nothing: two boards over two calls give two messages, not four.
    vi.MLTdownload();
    auto v = drain(ROUTE_MSGQ);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->hw.msgtype, VN_MLTDOWNLOAD);
    EXPECT_EQ(v[0]->hw.loc.uid, 1u);
    EXPECT_EQ(v[1]->hw.loc.uid, 3u);
    for (MSG* m : v) delete m;
}

TEST_F(SwitchEvents, RepliesGiveBoardsUpNeverTheDaemon) {
    VNM_Glob::myip = 0x0a000001;
    DeviceDB db;
    VNM_Init vi;
    const unsigned frame = freshFrame();
    ASSERT_EQ(vi.NewSSP(at(frame, 1)), 0);                                // known to the database
    vi.SwInitList.push_back(std::make_unique<SwitchInit>(at(frame, 2)));  // unknown to it
    ASSERT_EQ(vi.NewSSP(at(frame, 3)), 0);
    // Throws away the queries of the set-up, so that the check at the end of the power replies
    // sees just what those replies caused.
    types(OUTPUT_MSGQ);

    // Runs one power reply through switchReply and returns what was logged meanwhile. The message
    // lives on the lambda's stack, so switchReply must neither delete it nor keep a pointer to it.
    // Status 0x00 is taken as powered off and 0x91 as powered on; the address tells whose reply it
    // is.
    auto power = [&](unsigned cage, uint8_t status, uint32_t ip) {
        SwitchPowerStat_MSG m;
        m.hw.msgtype = DCA_SWITCHPOWERSTATUS;
        m.hw.loc = at(frame, cage);
        m.hw.ip = ip;
        m.returncode = 0;
        m.power_status = status;
        m.interface_level = 1;
        return written_by([&] { vi.switchReply(&m); });
    };
    // Another console's reply is not ours to act on.
    power(1, 0x00, 0x0a000002);
    EXPECT_EQ(vi.SwInitList.size(), 3u);
    // Powered off: the board is given up.
    std::string out = power(1, 0x00, 0x0a000001);
    EXPECT_NE(out.find("Return code 11 from SwitchPowerStatusResp, deleting SwitchInit object\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Switch board ERROR - switch management ignoring switch f" +
                       std::to_string(frame) + "-1\n"),
              std::string::npos);
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t l = fmtest::loc(frame, 1, c);
        EXPECT_EQ(db.getStatus(l), INITIALIZATION_FAILED) << c;
    }
    // A refused database update gives up that board only.
    out = power(2, 0x91, 0x0a000001);
    // Cage 2 has a job but no database rows, so its power-on reply fails at the status update with
    // 3. Cage 1 went before it, which leaves cage 3 as the single job.
    EXPECT_NE(out.find("Bad rc (3) from SwitchPowerStatusResp\n"), std::string::npos) << out;
    ASSERT_EQ(vi.SwInitList.size(), 1u);
    EXPECT_EQ(vi.SwInitList.front()->locid.uid, 3u);
    // The same status succeeds for a board the database holds, so cage 2 failed for its missing
    // rows and not for the reply's content.
    power(3, 0x91, 0x0a000001);
    EXPECT_EQ(vi.SwInitList.front()->boardState(), S_POWERED_ON);
    EXPECT_EQ(types(OUTPUT_MSGQ), std::vector<uint8_t>{DCA_RISERINVENTORY});

    // A reply without a job is reported and dropped.
    SwitchPowerStat_MSG orphan;
    orphan.hw.msgtype = DCA_SWITCHPOWERSTATUS;
    orphan.hw.loc = at(frame, 9);
    orphan.returncode = 0;
    out =
        written_by([&] { EXPECT_EQ(vi.checkSwInit(vi.locateSwInit(orphan.hw.loc), &orphan), 6); });
    EXPECT_EQ(out, "Error: DCA_SWITCHPOWERSTATUS msg for f" + std::to_string(frame) +
                       "-9 has no SwitchInit entry\n");
    // With a non-zero return code the reply's own code is handed back, 8 here, instead of the 6
    // for a missing job.
    orphan.returncode = 8;
    orphan.dca.status0 = 0x80;
    out = written_by([&] { EXPECT_EQ(vi.checkSwInit(vi.SwInitList.end(), &orphan), 8); });
    EXPECT_NE(out.find("checkSwEvent: remote error - malformed packet\n"), std::string::npos);

    // A backup ignores write replies: its writes come back refused.
    SwJtagWrite_MSG w;
    w.hw.msgtype = DCA_SWJTAGWRITE;
    w.hw.loc = at(frame, 3);
    // The reply carries this console's own address, so it is not passed over as another console's;
    // the backup role is what has to stop it.
    w.hw.ip = 0x0a000001;
    w.returncode = 3;
    w.regvals[0] = {{0x30, 0}};
    VNM_Glob::setSNM(false);
    vi.switchReply(&w);
    VNM_Glob::setSNM(true);
    EXPECT_EQ(vi.SwInitList.front()->boardState(), S_POWERED_ON);
}

TEST_F(SwitchEvents, DcaAsyncs) {
    DeviceDB db;
    const unsigned frame = freshFrame();
    ASSERT_EQ(db.createDeviceAndLinkEntries(frame, 4, NSB), 0);
    VNM_Init vi;
    vi.changeState(VNM_Init::PROCESS_SMAS);
    // The sequence number is the one field that varies, so two calls with the same number stand
    // for one packet sent twice.
    auto powerOn = [&](uint16_t seq) {
        PowerComplete_MSG m;
        m.hw.msgtype = AD_POWERONSEQUENCECOMPLETE;
        m.hw.loc = fmtest::loc(frame, 4, 3);
        m.returncode = 0;
        m.seqno = seq;
        m.interface_level = 1;
        vi.dcaAsync(&m);
    };
    // While a route download for the prior topology runs, the master
    // neither acknowledges nor records it.
    VNM_Glob::setNewTopology(false);
    powerOn(7);
    EXPECT_TRUE(types(OUTPUT_MSGQ).empty());
    EXPECT_TRUE(vi.SwInitList.empty());
    EXPECT_EQ(vi.state, VNM_Init::PROCESS_SMAS);
    VNM_Glob::setNewTopology(true);
    // Sent again: acknowledged and handled; repeated: acknowledged, dropped.
    powerOn(7);
    EXPECT_EQ(types(OUTPUT_MSGQ), (std::vector<uint8_t>{DCA_ASYNCACK, DCA_RISERINVENTORY}));
    EXPECT_EQ(vi.state, VNM_Init::DISCOVERY);
    ASSERT_EQ(vi.SwInitList.size(), 1u);
    // With the job left in place, a repeated power-on would change nothing even if it were
    // handled. Once the list is empty, handling it would create a job and queue an inventory
    // request, so the drop can be told apart.
    vi.SwInitList.clear();
    std::string out = written_by([&] { powerOn(7); });
    EXPECT_NE(out.find("with seq num 7 already handled, dropping packet"), std::string::npos)
        << out;
    EXPECT_EQ(types(OUTPUT_MSGQ), std::vector<uint8_t>{DCA_ASYNCACK});
    EXPECT_TRUE(vi.SwInitList.empty());
    // A backup acknowledges nothing.
    VNM_Glob::setSNM(false);
    // A backup still works on the event itself: the inventory request is queued, just without an
    // acknowledgement in front of it.
    powerOn(8);
    VNM_Glob::setSNM(true);
    EXPECT_EQ(types(OUTPUT_MSGQ), std::vector<uint8_t>{DCA_RISERINVENTORY});

    // Master activated for an unknown board starts its discovery and
    // leaves the phase; for a known board the phase returns to DISCOVERY.
    const unsigned fresh = freshFrame();
    MasterDCA_MSG act;
    act.hw.msgtype = AD_MASTERDCAACTIVATED;
    act.hw.loc = fmtest::loc(fresh, 2, 0);
    act.returncode = 0;
    act.seqno = 1;
    // The power-on events above moved the phase to DISCOVERY; it is set back so that staying in
    // PROCESS_SMAS can be observed.
    vi.changeState(VNM_Init::PROCESS_SMAS);
    vi.dcaAsync(&act);
    EXPECT_EQ(vi.state, VNM_Init::PROCESS_SMAS);
    EXPECT_TRUE(vi.SSPsExist);
    EXPECT_TRUE(db.DeviceExists(fresh, 2));
    EXPECT_EQ(types(OUTPUT_MSGQ),
              (std::vector<uint8_t>{DCA_ASYNCACK, DCA_SWITCHPOWERSTATUS, BPA_GETAVAILABLEFRUS}));
    // A new number keeps the second activation from being dropped as a repeat, which would leave
    // the phase unchanged.
    act.seqno = 2;
    vi.dcaAsync(&act);
    EXPECT_EQ(vi.state, VNM_Init::DISCOVERY);
    EXPECT_EQ(types(OUTPUT_MSGQ), std::vector<uint8_t>{DCA_ASYNCACK});  // job exists already
}

// The task's loop on its own queue: replies wait for the first async; a
// frame of 0 is discarded; a type without handler is traced and deleted;
// the exit message ends the loop with 0, first or later.
TEST_F(SwitchEvents, MainLoopWaitsForTheFirstAsyncAndEndsOnExit) {
    // The fixture does not empty this queue. Everything, the exit message last, is queued before
    // main() runs, so the loop can run on the test's own thread and return.
    MSGtbl::msgtbl[INIT_MSGQ].EmptyMSGQ();
    auto put = [](MSG* m, unsigned frame, bool mine) {
        m->hw.loc = fmtest::loc(frame, 2, 0);
        m->hw.ip = mine ? VNM_Glob::myip : VNM_Glob::myip + 1;
        MSGtbl::msgtbl[INIT_MSGQ].PutMsg(m);
    };
    // Queued first yet traced third: a reply is held until an async has been accepted, and the
    // discarded message of frame 0 does not count as one.
    put(NewMSG(BPA_NOOP), 5, true);
    auto* zero = static_cast<Vnm_MSG*>(NewMSG(VN_MSSLISTCHANGE));
    put(zero, 0, false);
    auto* mss = static_cast<Vnm_MSG*>(NewMSG(VN_MSSLISTCHANGE));
    mss->reason = SMA_LINK_DOWN;
    put(mss, 5, false);
    // The exit message also carries frame 0 and is obeyed all the same, so the discarding of frame
    // 0 has to spare this type.
    put(NewMSG(VN_VNMEXIT), 0, false);
    VNM_Init vi;
    int rc = -1;
    std::string out = written_by([&] { rc = vi.main(); });
    EXPECT_EQ(rc, 0);
    size_t discard = out.find("VNM_Init: discarding VN_MSSLISTCHANGE request for f0-2 (my ip? 0)");
    size_t first = out.find("frame 5 cage 2 reason SMA_LINK_DOWN, MSS list changes disabled");
    size_t noop = out.find("unrecognized request type BPA_NOOP");
    size_t exit = out.find("VNM_Init: VN_VNMEXIT async msg received");
    // A missing line gives npos, the largest size_t, which would make the order comparisons below
    // meaningless, so presence is asserted first.
    ASSERT_NE(discard, std::string::npos) << out;
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(noop, std::string::npos) << out;
    ASSERT_NE(exit, std::string::npos) << out;
    EXPECT_LT(discard, first);
    EXPECT_LT(first, noop);
    EXPECT_LT(noop, exit);
    EXPECT_NE(out.find("VNM_Init: BPA_NOOP local reply received"), std::string::npos) << out;
    EXPECT_EQ(vi.state, VNM_Init::DISCOVERY);

    // The exit message as the very first message.
    put(NewMSG(VN_VNMEXIT), 0, false);
    VNM_Init first_only;
    EXPECT_EQ(first_only.main(), 0);
    EXPECT_FALSE(MSGtbl::msgtbl[INIT_MSGQ].MsgReady());
}
