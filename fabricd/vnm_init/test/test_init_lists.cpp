// The initialisation control's bring-up jobs: outstanding requests, the
// message filter, the end of discovery, and the clean-up of finished and
// failed boards.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TestInputs.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "tables_support.h"
#include "vnm/msg.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/pktlib.h"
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

// ------------------------------------------------------------------ CEC jobs

namespace {

std::unique_ptr<CSPInit> cspJob(unsigned frame, unsigned cage, CSPInit::csp_state_t s,
                                CSPInit::cec_state_t cs = CSPInit::INITIAL) {
    auto j = std::make_unique<CSPInit>(0, 0, SMA, frame, cage);
    j->changeState("test", s);
    j->changeCecState("test", cs);
    return j;
}

std::unique_ptr<SMAEvent> smaJob(unsigned frame, unsigned chip, unsigned type, bool started) {
    auto j = std::make_unique<SMAEvent>(0, 0, SMA, frame, 1);
    j->locid.chip = chip;
    j->setEventType(type);
    j->eventInProgress = started;
    return j;
}

std::vector<unsigned> cagesOf(const VNM_Init::CSPJobs& l) {
    std::vector<unsigned> out;
    for (const auto& j : l) out.push_back(j->locid.uid);
    return out;
}

}  // namespace

TEST(CecLists, LocateByFrameAndCage) {
    VNM_Init vi;
    vi.CSPInitList.push_back(cspJob(30, 1, CSPInit::CSP_INIT_IN_PROGRESS));
    vi.CSPInitList.push_back(cspJob(30, 2, CSPInit::CSP_INIT_IN_PROGRESS));
    vi.SMAEventList.push_back(smaJob(30, 3, 1, false));
    vi.SMAEventList.push_back(smaJob(30, 5, 1, false));
    loc_id_t l = cec(30, 2, 6);  // the adapter's chip does not matter to the CEC's job
    l.network = 2;
    ASSERT_NE(vi.locateCSPInit(l), vi.CSPInitList.end());
    EXPECT_EQ((*vi.locateCSPInit(l))->locid.uid, 2u);
    l.uid = 3;
    EXPECT_EQ(vi.locateCSPInit(l), vi.CSPInitList.end());
    l.uid = 1;
    ASSERT_NE(vi.locateSMAEvent(l, 5), vi.SMAEventList.end());
    EXPECT_EQ((*vi.locateSMAEvent(l, 5))->locid.chip, 5u);
    EXPECT_EQ(vi.locateSMAEvent(l, 4), vi.SMAEventList.end());
    l.frame = 31;
    EXPECT_EQ(vi.locateSMAEvent(l, 5), vi.SMAEventList.end());
}

TEST(CecLists, AllCspInfoReceived) {
    struct Row {
        const char* name;
        bool smasExist;
        int ack;  // -1 none
        unsigned id;
        bool received;
    } rows[] = {
        {"no adapters", false, -1, 0, false},
        {"adapters, no jobs", true, -2, 0, true},
        {"job with nothing out", true, -1, 0, true},
        {"link information out", true, GET_LINK, 6, false},
        {"MP-flag read out", true, TBL_READ, 3, false},
        {"another table's read out", true, TBL_READ, 7, true},
        {"a write out", true, TBL_WRITE, 3, true},
    };
    for (const Row& r : rows) {
        VNM_Init vi;
        vi.SMAsExist = r.smasExist;
        if (r.ack != -2) {
            vi.CSPInitList.push_back(cspJob(32, 1, CSPInit::CSP_INIT_IN_PROGRESS));
            vi.CSPInitList.push_back(
                cspJob(32, 2, CSPInit::CSP_INIT_IN_PROGRESS, CSPInit::DOWNLOAD));
            if (r.ack >= 0) vi.CSPInitList.back()->addACK(ACK_type_t(r.ack), r.id);
        }
        std::string out = written_by([&] { EXPECT_EQ(vi.allCSPInfoRcvd(), r.received) << r.name; });
        EXPECT_EQ(has(out, "No SMAs!\n"), !r.smasExist) << r.name << out;
        if (r.smasExist && !r.received) {
            EXPECT_TRUE(has(out, "VNM_Init::allCSPInfoRcvd: CSP info pending for f32-2 CEC state " +
                                     std::string(CSPInit::CecStateStr(CSPInit::DOWNLOAD))))
                << r.name << out;
        }
    }
}

TEST(CecLists, CleanCspInitList) {
    // Empty lists: whether adapters are known decides.
    for (bool smas : {false, true}) {
        VNM_Init vi;
        vi.SMAsExist = smas;
        EXPECT_EQ(vi.cleanCSPInitList(), smas ? VNM_Init::RC_SMAS_EXIST : 0);
    }
    struct Row {
        const char* name;
        CSPInit::csp_state_t state;
        CSPInit::cec_state_t cec;
        bool acks, kept;
        int rc;
        const char* line;  // when it is dropped
    } rows[] = {
        {"at work", CSPInit::CSP_INIT_IN_PROGRESS, CSPInit::INITIAL, false, true, 7, nullptr},
        {"waiting", CSPInit::CSP_WAIT_FOR_READY, CSPInit::IPL_READY, false, true, 7, nullptr},
        {"tracking", CSPInit::CSP_TRACKING_DOWNLOAD, CSPInit::DOWNLOAD, false, true, 7, nullptr},
        {"no adapters", CSPInit::CSP_NO_SMAS, CSPInit::INITIAL, false, false, 0,
         "frame has no SMAs, deleting CSPInit object for f33-"},
        {"no adapters, acks", CSPInit::CSP_NO_SMAS, CSPInit::INITIAL, true, true, 0, nullptr},
        {"errors", CSPInit::CSP_INIT_ERRORS, CSPInit::DOWNLOAD, false, false, 0,
         "deleting CSPInit object for f33-6 - CSP Initialization errors"},
        {"errors, acks", CSPInit::CSP_INIT_ERRORS, CSPInit::DOWNLOAD, true, true, 0, nullptr},
        {"no links", CSPInit::CSP_NO_SWITCHLINKS, CSPInit::INITIAL, false, false, 0,
         "frame has no Switch connections, deleting CSPInit object for f33-"},
        {"no links, acks", CSPInit::CSP_NO_SWITCHLINKS, CSPInit::INITIAL, true, true, 0, nullptr},
        {"done, IPL ready", CSPInit::CSP_INIT, CSPInit::IPL_READY, false, false, 0,
         "deleting CSPInit object for f33-10 in state "},
        {"done, acks", CSPInit::CSP_INIT, CSPInit::IPL_READY, true, true, 0, nullptr},
        {"done, in the window", CSPInit::CSP_INIT, CSPInit::DOWNLOAD, false, true, 0, nullptr},
    };
    unsigned cage = 1;
    for (const Row& r : rows) {
        VNM_Init vi;
        vi.SMAsExist = true;
        vi.CSPInitList.push_back(cspJob(33, cage, r.state, r.cec));
        if (r.acks) vi.CSPInitList.back()->addACK(TBL_CLOSE, 7);
        int rc = -1;
        std::string out = written_by([&] { rc = vi.cleanCSPInitList(); });
        EXPECT_EQ(rc, r.rc) << r.name;
        EXPECT_EQ(vi.CSPInitList.size(), r.kept ? 1u : 0u) << r.name << out;
        EXPECT_TRUE(has(out, "VNM_Init::cleanCSPInitList: CSPInit list (size is 1):\n")) << out;
        if (r.line != nullptr) {
            EXPECT_TRUE(has(out, r.line)) << r.name << out;
        }
        ++cage;
    }
    // Only finished jobs: the list is done, whatever stays in it.
    VNM_Init vi;
    vi.SMAsExist = true;
    vi.CSPInitList.push_back(cspJob(34, 1, CSPInit::CSP_INIT, CSPInit::DOWNLOAD));
    vi.CSPInitList.push_back(cspJob(34, 2, CSPInit::CSP_INIT, CSPInit::IPL_READY));
    vi.CSPInitList.push_back(cspJob(34, 3, CSPInit::CSP_INIT, CSPInit::INITIAL));
    EXPECT_EQ(vi.cleanCSPInitList(), 0);
    EXPECT_EQ(cagesOf(vi.CSPInitList), (std::vector<unsigned>{1, 3}));
}

TEST(CecLists, CleanSmaEventList) {
    VNM_Init vi;
    EXPECT_EQ(vi.cleanSMAEventList(), 0);
    vi.SMAEventList.push_back(smaJob(35, 0, 1, false));  // a bring-in not started yet
    vi.SMAEventList.push_back(smaJob(35, 1, 1, true));   // started, nothing out: done
    vi.SMAEventList.push_back(smaJob(35, 2, 0, false));  // nothing out: done
    vi.SMAEventList.push_back(smaJob(35, 3, 0, false));
    vi.SMAEventList.back()->addACK(SCOM_READ, 0x20000);  // still waiting
    std::string out = written_by([&] { EXPECT_EQ(vi.cleanSMAEventList(), 0); });
    std::vector<unsigned> left;
    for (const auto& j : vi.SMAEventList) left.push_back(j->locid.chip);
    EXPECT_EQ(left, (std::vector<unsigned>{0, 3}));
    EXPECT_TRUE(has(out, "VNM_Init::cleanSMAEventList: deleting SMAEvent object for f35-1 SMA 2\n"))
        << out;
    // A remaining job of type 2 makes the result 8.
    vi.SMAEventList.push_back(smaJob(35, 4, 2, false));
    vi.SMAEventList.back()->addACK(SCOM_READ, 0x20000);
    EXPECT_EQ(vi.cleanSMAEventList(), 8);
    EXPECT_EQ(vi.SMAEventList.size(), 3u);
}

TEST(CecLists, CountSmasInMap) {
    DeviceDB db;
    EP_map map;
    const unsigned frame = freshFrame();
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t a = cec(frame, 1, c);
        ASSERT_EQ(db.createDeviceEntry(a), 0);
    }
    VNM_Init vi;
    // No network yet: none, even with entries in the map.
    loc_id_t a = cec(frame, 1, 2);
    a.network = 3;
    ASSERT_EQ(map.addToMap(a, 3900, 3900), 0);
    EXPECT_EQ(vi.countSmasInMap(cec(frame, 1)), 0);
    // On network 3: the chips that have an entry.
    loc_id_t l = cec(frame, 1);
    ASSERT_EQ(db.setNetworkPlane(l, 3, 0), 0);
    a.chip = 5;
    ASSERT_EQ(map.addToMap(a, 3905, 3905), 0);
    EXPECT_EQ(vi.countSmasInMap(cec(frame, 1)), 2);
}

TEST(CecLists, SummaryReportWithoutNetworks) {
    DeviceDB db;
    db.clearNetworkTable();
    VNM_Init vi;
    std::string out = written_by([&] { vi.summaryReport(); });
    EXPECT_TRUE(has(out, "\nNetwork Identification has not run\nNetworks defined: 0\n")) << out;
    // No plane lines and no blank line after them: the next block or the
    // closing dashes follow at once.
    const std::string dashes(82, '-');
    const std::string rest = out.substr(out.find("Networks defined: 0\n") + 20);
    EXPECT_TRUE(rest.rfind(dashes, 0) == 0 || rest.rfind("\nSwitch Link summary:\n", 0) == 0 ||
                rest.rfind("\nCEC summary:\n", 0) == 0)
        << out;
    EXPECT_FALSE(has(out, "Network 1: ")) << out;
    EXPECT_EQ(out.substr(0, 83), dashes + "\n");
    EXPECT_TRUE(has(out, "Topology Recognition has not run\n"));
}

// A new master resumes only the downloads it was tracking whose CEC is still
// inside the old master's window: the window extended (correlator 2), the
// scratchpad read back, six takeover replies awaited, the phase back to
// processing the CECs.
TEST(CecLists, ChangeToMasterResumesTrackedDownloads) {
    using CS_t = CecState::cec_state_t;
    {
        VNM_Init vi;
        std::string out = written_by([&] { vi.changeToSNM(); });
        EXPECT_TRUE(has(out, "VNM_Init::changeToSNM: CSPInit list is empty - no work to do\n"))
            << out;
    }
    struct Row {
        const char* name;
        CSPInit::csp_state_t state;
        CS_t cs;
        bool resumed;
    } rows[] = {
        {"tracking, in the window", CSPInit::CSP_TRACKING_DOWNLOAD, CS_t::DOWNLOAD, true},
        {"tracking, window closed", CSPInit::CSP_TRACKING_DOWNLOAD, CS_t::TABLES_LOCKED, false},
        {"tracking, IPL ready", CSPInit::CSP_TRACKING_DOWNLOAD, CS_t::IPL_READY, false},
        {"at work, in the window", CSPInit::CSP_INIT_IN_PROGRESS, CS_t::DOWNLOAD, false},
    };
    VNM_Glob::setSNM(true);
    for (const Row& r : rows) {
        const unsigned frame = freshFrame();
        CS.addCec(cec(frame, 1));
        CS.changeCecState(cec(frame, 1), r.cs);
        VNM_Init vi;
        vi.changeState(VNM_Init::OPERATIONAL);
        vi.CSPInitList.push_back(cspJob(frame, 1, r.state, CSPInit::DOWNLOAD));
        (void)sentTypes();
        std::string out = written_by([&] { vi.changeToSNM(); });
        CSPInit& j = *vi.CSPInitList.front();
        EXPECT_TRUE(has(out, "VNM_Init::changeToSNM: CSPInit list is non-empty\n")) << out;
        EXPECT_TRUE(has(out, "   f" + std::to_string(frame) + "-1 CSPInit state " +
                                 CSPInit::StateStr(r.state) + " CecState " +
                                 CecState::stateText(r.cs)))
            << r.name << out;
        EXPECT_EQ(has(out, "state indicates we need to resume a download operation"), r.resumed)
            << r.name;
        EXPECT_EQ(j.takeOverInProgress(), r.resumed) << r.name;
        EXPECT_EQ(j.isTakeOverDataOutstanding(), r.resumed) << r.name;
        EXPECT_EQ(vi.state, r.resumed ? VNM_Init::PROCESS_SMAS : VNM_Init::OPERATIONAL) << r.name;
        const auto sent = sentTypes();
        if (!r.resumed) {
            EXPECT_EQ(j.getState(), r.state) << r.name;
            EXPECT_TRUE(sent.empty()) << r.name;
            continue;
        }
        EXPECT_EQ(j.getState(), CSPInit::CSP_INIT_IN_PROGRESS);
        EXPECT_EQ(sent, (std::vector<uint8_t>{CSP_BEGINDOWNLOAD, CSP_OPENREADTABLE, CSP_READTBL,
                                              CSP_CLOSETBL}));
        EXPECT_EQ(CS.getWindowUseCount(cec(frame, 1)), 1);
        EXPECT_TRUE(j.findACK(BEGIN_DLOAD, 8) && j.findACK(TBL_OPEN, 7) && j.findACK(TBL_READ, 7) &&
                    j.findACK(TBL_CLOSE, 7));
        EXPECT_TRUE(has(out,
                        "CSPInit::ReadTakeoverData: send CspBeginDownload, read CSP "
                        "scratchpad and MP_Flags LID for f" +
                            std::to_string(frame) + "-1, window use_count 1"))
            << out;
    }
    VNM_Glob::setSNM(false);
}

// A refused begin download answers one job's request: that job's use goes
// back, and another user of the CEC (the route task, downloading in the
// window it opened) keeps its own, so its release is the last and closes
// the window (the refusal zeroed every use: the route task's release found
// no user and left the window open to its time-out, and the next user's
// release closed it under the route task).
TEST(CecLists, ARefusedWindowTakesOnlyItsRequestersUse) {
    VNM_Glob::setSNM(true);
    VNM_Glob::myip = 0x0a000001;
    for (uint8_t user1 : {uint8_t(128), uint8_t(0)}) {
        SCOPED_TRACE(user1 != 0 ? "adapter job" : "CEC job");
        const unsigned frame = freshFrame();
        const loc_id_t l = cec(frame, 1, 2);
        CS.addCec(l);
        CS.changeCecState(l, CecState::cec_state_t::IPL_READY);
        CS.setWindowClosed(l);
        // The route task's window, granted.
        ASSERT_EQ(CS.beginWindow(l), 1);
        CS.windowResponse(l, CSP_BEGINDOWNLOAD, 0);
        VNM_Init vi;
        if (user1 != 0) {
            vi.SMAEventList.push_back(std::make_unique<SMAEvent>(l));
            vi.SMAEventList.back()->windowHeld = true;
            vi.SMAEventList.back()->addACK(BEGIN_DLOAD, 8);
        } else {
            vi.CSPInitList.push_back(std::make_unique<CSPInit>(0, 0, SMA, frame, 1));
            vi.CSPInitList.back()->addACK(BEGIN_DLOAD, 8);
        }
        ASSERT_EQ(CS.beginWindow(l), 2);
        auto refused = std::make_unique<CspBeginDownload_MSG>();
        refused->hw.msgtype = CSP_BEGINDOWNLOAD;
        refused->hw.loc = l;
        refused->hw.ip = VNM_Glob::myip;
        refused->hw.user1 = user1;
        refused->hw.user2 = 2;
        refused->returncode = 7;
        refused->csp.status = 5;
        vi.cspReply(refused.get());
        EXPECT_EQ(CS.getWindowUseCount(l), 1);
        CecState::cec_state_t s{};
        CS.getCecState(l, s);
        EXPECT_EQ(s, CecState::cec_state_t::IPL_DOWNLOAD);
        if (user1 != 0) {
            EXPECT_FALSE(vi.SMAEventList.back()->windowHeld);
        }
        // The route task's release is the last.
        EXPECT_EQ(CS.endWindow(l), 0);
        sentTypes();
    }
    VNM_Glob::setSNM(false);
}

// Another manager's begin download reply moves a CEC whose adapters are
// configured to DOWNLOAD only when the CEC granted that manager its window:
// a refusal, or a reply with no answer of the CEC, leaves it to be asked
// for again.  (Every reply moved it, so a refused one left the CEC counted
// downloading with no window open.)
TEST(CecLists, AnotherManagersBeginMovesTheCecOnlyWhenGranted) {
    VNM_Glob::myip = 0x0a000001;
    using St = CecState::cec_state_t;
    struct Case {
        const char* name;
        int rc;
        uint8_t status;
        St to;
    };
    const Case cases[] = {{"granted", 0, 0, St::DOWNLOAD},
                          {"open already", RC_CSP_ERROR, 18, St::DOWNLOAD},
                          {"refused", RC_CSP_ERROR, 5, St::SMAS_CONFIGD},
                          {"unanswered", RC_TIMEOUT, 0, St::SMAS_CONFIGD}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const loc_id_t l = cec(freshFrame(), 1);
        CS.addCec(l);
        CS.changeCecState(l, St::SMAS_CONFIGD);
        CspBeginDownload_MSG reply;
        reply.hw.msgtype = CSP_BEGINDOWNLOAD;
        reply.hw.loc = l;
        reply.hw.ip = 0x0a000002;
        reply.returncode = c.rc;
        reply.csp.status = c.status;
        VNM_Init vi;
        vi.cspReply(&reply);
        St s{};
        CS.getCecState(l, s);
        EXPECT_EQ(s, c.to);
        EXPECT_EQ(CS.getWindowUseCount(l), 0);
    }
}

// A CEC found past its download window when it comes in has a window left
// open ended through the table: with no user the end goes, and with a task
// already writing in it (the route task for an internal command on the
// CEC) none goes, that task's release being the last and ending it.  (The
// end went straight out, closing the window under that task's writes.)
TEST(CecLists, ACecPastItsWindowEndsOnlyAnUnusedWindow) {
    VNM_Glob::setSNM(true);
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "in use" : "unused");
        const unsigned frame = freshFrame();
        const loc_id_t l = cec(frame, 1);
        CS.addCec(l);
        if (held) {
            ASSERT_EQ(CS.beginWindow(l), 1);
            CS.windowResponse(l, CSP_BEGINDOWNLOAD, 0);
        }
        CSPInit j(0, 0, SMA, frame, 1);
        GetCspSysInfo_MSG info;
        info.hw.loc = l;
        info.stateInfo = 0xE0;  // adapters ready, past the window, table access
        (void)sentTypes();
        j.GetCspSysInfoResp(&info);
        const auto sent = sentTypes();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), CSP_ENDDOWNLOAD), held ? 0 : 1);
        // The recovery task is asked to check the CEC's errors either way.
        EXPECT_EQ(sentTypes(RECOV_MSGQ), std::vector<uint8_t>{VN_CHKCSPERR});
        EXPECT_EQ(j.getCecState(), CSPInit::IPL_READY);
        if (held) {
            bool ended = false;
            EXPECT_EQ(CS.endWindow(
                          l, [] { return true; }, &ended),
                      0);
            EXPECT_TRUE(ended);
        }
    }
    VNM_Glob::setSNM(false);
}

// A test script's clearing of the adapter tables (CLEARLIDS, which the
// system task runs on request while the fabric is up) uses the CEC's window
// through the table.  With the route task writing in the window it sends no
// end, and the answer to its begin, granted or refused, takes no one's use
// back: the route task's release is the last and ends the window.  (Its
// begin and end went straight out: the end closed the window under the
// route task, and the table took the end's answer, its last request the
// route task's begin, for nothing and counted the window open; a refused
// begin gave the route task's use back as the requester's.)
TEST(CecLists, ClearedLidsShareTheCecsWindow) {
    VNM_Glob::setSNM(true);
    VNM_Glob::myip = 0x0a000001;
    for (uint8_t status : {uint8_t(18), uint8_t(5)}) {
        SCOPED_TRACE(status == 18 ? "granted" : "refused");
        const unsigned frame = freshFrame();
        const loc_id_t l = cec(frame, 1);
        CS.addCec(l);
        CS.changeCecState(l, CecState::cec_state_t::IPL_READY);
        CS.setWindowClosed(l);
        // The route task's window, granted.
        ASSERT_EQ(CS.beginWindow(l), 1);
        CS.windowResponse(l, CSP_BEGINDOWNLOAD, 0);
        (void)sentTypes();
        PktLib via(INIT_MSGQ);
        EXPECT_EQ(ZeroLIDs(via, int(frame), 1), 0);
        std::vector<std::unique_ptr<MSG>> begins;
        size_t ends = 0, writes = 0;
        MSG* m = nullptr;
        timeval none{0, 1000};
        while (MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(m, &none) == 0 && m != nullptr) {
            std::unique_ptr<MSG> own(m);
            ends += m->hw.msgtype == CSP_ENDDOWNLOAD;
            writes += m->hw.msgtype == CSP_WRITETBL;
            if (m->hw.msgtype == CSP_BEGINDOWNLOAD) begins.push_back(std::move(own));
        }
        EXPECT_EQ(writes, 9u);
        EXPECT_EQ(ends, 0u);
        ASSERT_EQ(begins.size(), 1u);
        EXPECT_EQ(CS.getWindowUseCount(l), 1);
        VNM_Init vi;
        MSG& begin = *begins.front();
        begin.hw.ip = VNM_Glob::myip;
        begin.returncode = RC_CSP_ERROR;
        dynamic_cast<CSP_MSG&>(begin).csp.status = status;
        vi.cspReply(&begin);
        EXPECT_EQ(CS.getWindowUseCount(l), 1);
        bool ended = false;
        EXPECT_EQ(CS.endWindow(
                      l, [] { return true; }, &ended),
                  0);
        EXPECT_TRUE(ended);
        (void)sentTypes();
    }
    VNM_Glob::setSNM(false);
}
