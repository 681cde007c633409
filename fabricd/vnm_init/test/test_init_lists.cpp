// The initialisation control's bring-up jobs: outstanding requests, the
// message filter, the end of discovery, and the clean-up of finished and
// failed boards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fabricmap/devicedb.h"
#include "tables_support.h"
#include "vnm/msg.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

using namespace tables_test;

namespace {

std::unique_ptr<SwitchInit> job(unsigned frame, unsigned cage, board_state_t s) {
    auto j = std::make_unique<SwitchInit>(0, 0, 0, frame, cage);
    j->changeState(s);
    return j;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(SwitchJob, RemoveAck) {
    SwitchInit j(0, 0, 0, 3, 4);
    j.addACK(Switch::JREAD, 0x34);
    j.addACK(Switch::JREAD, 0x34);
    j.addACK(Switch::JREAD, 0x0b);
    j.removeACK(Switch::JREAD, 0x99);  // not there: unchanged
    EXPECT_EQ(j.acks(Switch::JREAD), 3u);
    j.removeACK(Switch::JREAD, 0x34);  // one of two
    EXPECT_EQ(j.acks(Switch::JREAD), 2u);
    j.removeACK(Switch::JWRITE, 0x0b);  // another kind's list
    EXPECT_EQ(j.acks(Switch::JREAD), 2u);
    j.addACK(Switch::QSTAT, 5);
    EXPECT_EQ(j.ACKcount(), 3);
    EXPECT_EQ(j.jtagAcks(), 2u);
}

TEST(SwitchJob, FreshJob) {
    SwitchInit j(2, 1, 0, 0x12, 0x0A);
    EXPECT_EQ(j.boardState(), S_UNKNOWN);
    EXPECT_EQ(j.optype, OP_INIT);
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t l = loc_id_t::from_u32(j.locids[c]);
        EXPECT_EQ(l.chip, c);
        EXPECT_EQ(l.frame, 0x12u);
        EXPECT_EQ(l.uid, 0x0Au);
        EXPECT_EQ(l.network, 2u);
        EXPECT_EQ(j.link_sync_err_rep[c], swregs::REG24_DEFAULT);
    }
    j.noteRcvr(2, 0, swregs::RcvrVerdict::Operational);
    j.noteRcvr(2, 1, swregs::RcvrVerdict::Operational);
    j.noteRcvr(2, 3, swregs::RcvrVerdict::Timing);
    EXPECT_EQ(j.link_sync_err_rep[2], 0xff00c0ffu);
    EXPECT_EQ(j.ports_timing[2], 0x10);
    // Not complete until the location ids went out, even with every chip.
    j.switch_init_state = 0xff;
    EXPECT_FALSE(j.canDelete());
    j.loc_updates_sent = true;
    EXPECT_TRUE(j.canDelete());
}

TEST(InitLists, NiceMessage) {
    DeviceDB db;
    const unsigned frame = freshFrame();
    VNM_Glob::myip = 0x0a000001;
    VNM_Init vi;
    struct Row {
        uint8_t type;
        unsigned frame, cage;
        uint32_t ip;
        bool nice;
    } rows[] = {
        {VN_INTERNAL, 0, 0, 0, true},
        {VN_CHANGETOSNM, 0, 0, 0, true},
        {VN_VNMEXIT, 0, 0, 0, true},
        {DCA_SWITCHPOWERSTATUS, 0, 1, 0x0a000001, false},
        {DCA_SWITCHPOWERSTATUS, 4001, 1, 0x0a000001, false},
        {DCA_SWITCHPOWERSTATUS, 4000, 1, 0x0a000001, true},
        {DCA_SWITCHPOWERSTATUS, frame, 1, 0x0a000001, true},
        {AD_POWERONSEQUENCECOMPLETE, frame, 1, 0x0a000002, true},
        {DCA_SWITCHPOWERSTATUS, frame, 1, 0x0a000002, false},  // unknown board
    };
    for (const Row& r : rows) {
        MSG m;
        m.hw.msgtype = r.type;
        m.hw.loc.frame = r.frame;
        m.hw.loc.uid = r.cage;
        m.hw.ip = r.ip;
        EXPECT_EQ(vi.NiceMessage(&m), r.nice) << int(r.type) << " f" << r.frame;
    }
    // Another console's reply is taken once any chip of the board exists.
    loc_id_t chip5 = fmtest::loc(frame, 1, 5);
    ASSERT_EQ(db.createDeviceEntry(chip5), 0);
    MSG m;
    m.hw.msgtype = DCA_SWITCHPOWERSTATUS;
    m.hw.loc = chip5;
    m.hw.loc.chip = 0;
    m.hw.ip = 0x0a000002;
    std::string out = written_by([&] { EXPECT_TRUE(vi.NiceMessage(&m)); });
    EXPECT_TRUE(has(out, "NiceMessage: f" + std::to_string(frame) + "-1 exists? 1\n")) << out;
}

TEST(InitLists, AllConnxInfoRcvd) {
    VNM_Init vi;
    EXPECT_FALSE(vi.allConnxInfoRcvd());
    vi.SwInitList.push_back(job(1, 1, S_INIT_STARTED));
    EXPECT_FALSE(vi.allConnxInfoRcvd());  // no switch service processor yet
    vi.SSPsExist = true;
    EXPECT_TRUE(vi.allConnxInfoRcvd());
    vi.SwInitList.push_back(job(1, 2, S_POWERED_ON));
    EXPECT_FALSE(vi.allConnxInfoRcvd());
    vi.SwInitList.back()->changeState(S_ENABLE);
    vi.SwInitList.back()->addACK(Switch::JREADCONNX, 0x9c);
    EXPECT_FALSE(vi.allConnxInfoRcvd());
    vi.SwInitList.back()->removeACK(Switch::JREADCONNX, 0x9c);
    vi.SwInitList.back()->addACK(Switch::JREAD, 0x24);  // other reads do not count
    EXPECT_TRUE(vi.allConnxInfoRcvd());
}

TEST(InitLists, CleanSwitchList) {
    DeviceDB db;
    const unsigned frame = freshFrame();
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t l = fmtest::loc(frame, 6, c);
        ASSERT_EQ(db.createDeviceEntry(l), 0);
    }
    VNM_Init vi;
    EXPECT_EQ(written_by([&] { EXPECT_EQ(vi.cleanSwitchList(), 0); }), "");

    auto noLocs = job(frame, 1, S_INITIALIZED);  // every chip, ids not sent
    noLocs->switch_init_state = 0xff;
    auto partial = job(frame, 2, S_ENABLE);  // ids sent, a chip missing
    partial->loc_updates_sent = true;
    partial->switch_init_state = 0xf0;
    partial->chip_error_mask = 0x07;
    auto waiting = job(frame, 3, S_ENABLE);  // done but a write still out
    waiting->loc_updates_sent = true;
    waiting->switch_init_state = 0xff;
    waiting->addACK(Switch::JWRITED, 0x34);
    auto done = job(frame, 4, S_ENABLE);
    done->loc_updates_sent = true;
    done->switch_init_state = 0xf0;
    done->chip_error_mask = 0x0f;
    done->addACK(Switch::QSTAT, 5);  // the queries do not hold a board
    auto early = job(frame, 5, S_POWERED_ON);
    auto failed = job(frame, 6, S_UNUSEABLE);
    for (auto* j : {&noLocs, &partial, &waiting, &done, &early, &failed})
        vi.SwInitList.push_back(std::move(*j));

    std::string out = written_by([&] { EXPECT_EQ(vi.cleanSwitchList(), 0); });
    std::vector<unsigned> left;
    for (const auto& j : vi.SwInitList) left.push_back(j->locid.uid);
    EXPECT_EQ(left, (std::vector<unsigned>{1, 2, 3, 5}));
    const std::string f = std::to_string(frame);
    EXPECT_TRUE(has(out, "VNM_Init::cleanSwitchList: SwitchInit list size is 6\n")) << out;
    EXPECT_TRUE(
        has(out, "VNM_Init::cleanSwitchList: 1 acks outstanding, canDelete = 1 (f" + f + "-3)\n"));
    EXPECT_TRUE(has(out,
                    "Switch board INITIALIZED - deleting SwitchInit object for network 0 "
                    "plane 0 f" +
                        f + "-4\n"));
    EXPECT_TRUE(has(out, "Switch board ERROR - switch management ignoring switch f" + f + "-6\n"));
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t l = fmtest::loc(frame, 6, c);
        EXPECT_EQ(db.getStatus(l), INITIALIZATION_FAILED) << c;
    }
}

TEST(InitLists, ChangeStateAndReports) {
    VNM_Init vi;
    std::string out = written_by([&] {
        vi.changeState(VNM_Init::DISCOVERY);
        vi.changeState(VNM_Init::PROCESS_SMAS);
        vi.changeState(VNM_Init::PROCESS_SMAS);
        vi.changeState(VNM_Init::DISCOVERY);
    });
    // A new object starts in DISCOVERY; only real changes are traced.
    EXPECT_EQ(out,
              "\nVNM_Init state change DISCOVERY -> PROCESS_SMAS\n"
              "\nVNM_Init state change PROCESS_SMAS -> DISCOVERY\n");
    vi.SwInitList.push_back(job(7, 2, S_ENABLE));
    vi.SwInitList.back()->switch_init_state = 0x0f;
    out = written_by([&] { vi.PrintSwInitList(); });
    EXPECT_EQ(out,
              "\nSwitchInit list (size is 1):\n"
              "  nw/p 0/0 type 0 f7-2 chip 0 state: 4 switch_init_state 0f "
              "chip_error_mask 00\n");
    loc_id_t l = fmtest::loc(7, 2, 0);
    EXPECT_EQ(vi.locateSwInit(l), vi.SwInitList.begin());
    l.uid = 3;
    EXPECT_EQ(vi.locateSwInit(l), vi.SwInitList.end());
}
