// The adapter link-up check: which adapters join at once, which were
// recabled or are miswired, and what reaches the route task.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CecState.h"
#include "SMAEvent.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "tables_support.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

using namespace tables_test;

namespace {

std::vector<MSG*> drainRoute() {
    std::vector<MSG*> out;
    MSG* m = nullptr;
    timeval none{0, 1000};
    while (MSGtbl::msgtbl[ROUTE_MSGQ].GetMsg(m, &none) == 0 && m != nullptr) out.push_back(m);
    return out;
}

struct LinkUp : ::testing::Test {
    static void SetUpTestSuite() {
        DeviceDB db;
        fabric.build(db);
        EPmap_db.addEntries(1, 1023);
    }
    void SetUp() override {
        VNM_Glob::setSNM(true);
        MSGtbl::msgtbl[ROUTE_MSGQ].EmptyMSGQ();
        MSGtbl::msgtbl[OUTPUT_MSGQ].EmptyMSGQ();
    }
    void TearDown() override {
        DeviceDB::p1_low_scn.store(4095);
        // The requests the adapter jobs built are nobody's now.
        for (int q : {OUTPUT_MSGQ, ROUTE_MSGQ}) {
            MSG* m = nullptr;
            timeval none{0, 1000};
            while (MSGtbl::msgtbl[q].GetMsg(m, &none) == 0 && m != nullptr) delete m;
        }
    }
    // Adapter k of the CEC at cage 3 with its scratchpad's old number, its
    // switch port's current one, its stored endpoint id and route-table
    // word; the link as a board job hands it over.
    node_lnk_t adapter(unsigned k, unsigned short old_scn, unsigned short cur_scn,
                       unsigned short epid, unsigned routes = 0) {
        DeviceDB db;
        loc_id_t a = fmtest::loc(fmtest::Fabric::kCecFrame, 3, k, SMA);
        unsigned port = 0;
        loc_id_t sw = fmtest::Fabric::switchOf(3, k, port);
        db.setScn(sw, port, cur_scn);
        SMAstate_t st;
        st.setScn(old_scn);
        st.setEpid(epid);
        st.setNetwork(1);
        st.valid = 1;
        db.setScratchData(a, st);
        db.setEPid(a, epid);
        db.setRouteTableValid(a, routes);
        db.setStatus(a, 0, INITIALIZED);
        node_lnk_t n;
        n.setLoc(a);
        n.setSwNbrLoc(sw);
        n.setSwNbrPort(port);
        return n;
    }
    static fmtest::Fabric fabric;
};
fmtest::Fabric LinkUp::fabric;

}  // namespace

TEST_F(LinkUp, RulesOfTheSwitchChipNumbers) {
    struct Case {
        unsigned short low, old_scn, cur_scn;
        bool miswired;
    };
    // A recabled adapter stays in its plane when both numbers lie on the
    // same side of plane 1's lowest number; unknown, nothing is consistent.
    const Case cases[] = {
        {64, 70, 80, false}, {64, 60, 70, true}, {64, 64, 70, false}, {4095, 70, 80, true}};
    unsigned k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "low " << c.low << " old " << c.old_scn << " new " << c.cur_scn);
        DeviceDB::p1_low_scn.store(c.low);
        VNM_Init vi;
        std::list<node_lnk_t> links{adapter(k, c.old_scn, c.cur_scn, 300 + k)};
        loc_id_t a = links.front().getLoc();
        EXPECT_EQ(vi.checkSMALinksUp(links), 0);
        EXPECT_TRUE(links.empty());
        EXPECT_EQ(DeviceDB().getStatus(a, 0), c.miswired ? MISWIRED : INITIALIZED);
        auto msgs = drainRoute();
        ASSERT_EQ(msgs.size(), c.miswired ? 0u : 1u);
        if (!c.miswired) {
            auto* v = dynamic_cast<Vnm_MSG*>(msgs[0]);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->hw.msgtype, VN_SMARECABLE);
            EXPECT_EQ(v->old_scn, c.old_scn);
            EXPECT_EQ(v->new_scn, c.cur_scn);
            EXPECT_EQ(v->epid, 300 + k);
            // Its scratchpad row is rewritten by an adapter job.
            ASSERT_EQ(vi.SMAEventList.size(), 1u);
            EXPECT_EQ(vi.SMAEventList.front()->getEventType(), 2u);
        }
        for (MSG* m : msgs) delete m;
        ++k;
    }
}

TEST_F(LinkUp, WhoNeedsRoutes) {
    VNM_Init vi;
    // Valid routes: joined, but no new routes.
    std::list<node_lnk_t> links{adapter(4, 90, 90, 310, 20)};
    loc_id_t a4 = links.front().getLoc();
    DeviceDB().getNetworkPlane(a4);
    vi.checkSMALinksUp(links);
    EXPECT_TRUE(drainRoute().empty());
    EXPECT_EQ(DeviceDB().getStatus(a4, 0), INITIALIZED);
    EXPECT_EQ(EPmap_db.getEPid(a4), 310);

    // No stored endpoint id: the switch-chip number is asked for.  Two
    // adapters: one message naming both, in order.
    links = {adapter(5, 92, 92, 4095), adapter(6, 94, 94, 311)};
    loc_id_t a5 = links.front().getLoc(), a6 = links.back().getLoc();
    DeviceDB().getNetworkPlane(a5);
    vi.checkSMALinksUp(links);
    EXPECT_EQ(EPmap_db.getEPid(a5), 92);
    auto msgs = drainRoute();
    ASSERT_EQ(msgs.size(), 1u);
    auto* r = dynamic_cast<SmaNeedRoutes_MSG*>(msgs[0]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->hw.msgtype, VN_SMANEEDSROUTES);
    ASSERT_EQ(r->sma_list.size(), 2u);
    EXPECT_TRUE(r->sma_list.front().same_device(a5));
    EXPECT_TRUE(r->sma_list.back().same_device(a6));
    for (MSG* m : msgs) delete m;

    // Nothing found: one line and nothing sent.
    links.clear();
    std::string text = written_by([&] { EXPECT_EQ(vi.checkSMALinksUp(links), 0); });
    EXPECT_NE(text.find("VNM_Init::checkSMALinksUp: no SMA links were detected"),
              std::string::npos);
    EXPECT_TRUE(drainRoute().empty());
}

TEST_F(LinkUp, LinkUpOfAFailedBoardIsAcknowledgedAndDropped) {
    VNM_Init vi;
    DeviceDB db;
    const unsigned frame = freshFrame();
    ASSERT_EQ(db.createDeviceAndLinkEntries(frame, 1, NSB), 0);
    loc_id_t chip0 = fmtest::loc(frame, 1, 0);
    db.setStatuses(chip0, INITIALIZATION_FAILED);
    SwLinkStatChg_MSG m;
    m.hw.msgtype = AD_SWITCHLINKUP;
    m.hw.loc = chip0;
    m.seqno = 7;
    m.prev[2] = 0x09;
    EXPECT_EQ(vi.dispatch(&m), 0);
    EXPECT_TRUE(vi.SwEventList.empty());
    // Acknowledged, and the same number again is a repeat.
    MSG* out = nullptr;
    timeval none{0, 1000};
    ASSERT_EQ(MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(out, &none), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->hw.msgtype, DCA_ASYNCACK);
    delete out;
    EXPECT_TRUE(vi.dcaTracker.AsyncIsHandled(chip0, AD_SWITCHLINKUP, 7));
}

TEST_F(LinkUp, EventJobsOfABoardAreNumbered) {
    VNM_Init vi;
    loc_id_t b = fmtest::loc(freshFrame(), 1, 0);
    unsigned char e = 0;
    for (int k = 0; k < 2; ++k) {
        e = 0;
        vi.locateSwEvent(b, e);
        vi.SwEventList.push_back(std::make_unique<SwitchEvent>(b, e));
    }
    e = 0;
    EXPECT_EQ(vi.locateSwEvent(b, e), vi.SwEventList.end());
    EXPECT_EQ(e, 3);
    e = 2;
    auto it = vi.locateSwEvent(b, e);
    ASSERT_NE(it, vi.SwEventList.end());
    EXPECT_EQ((*it)->getEventCount(), 2);
    // Jobs without outstanding requests are cleaned out.
    EXPECT_EQ(vi.cleanSwEventList(), 0);
    EXPECT_TRUE(vi.SwEventList.empty());
}

// A late adapter's bring-in holds one use of its CEC's window.  When its
// table-4 block fails before its link-up went to the route task, the job
// gives the use back; after, the use is the route task's (its download of
// the adapter gives it back), and the job giving it back too would end a
// use another download holds.
// A service processor's link information whose masks hold a bit of a device
// that is no present adapter (one not present, or no adapter at all) still
// carries a record for it: each adapter takes the record of its own device.
TEST_F(LinkUp, EachAdapterTakesTheLinkRecordOfItsOwnDevice) {
    const struct {
        const char* name;
        uint32_t present, stray;  // stray: a functional bit of no present adapter
        std::vector<unsigned> devices;
    } cases[] = {
        {"functional, not present", DevBit(1), DevBit(0), {2, 3}},
        {"no adapter's device", DevBit(0) | DevBit(1), 0x80000000u >> 4, {2, 4, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned frame = freshFrame();
        CSPInit job(0, 0, SMA, frame, 1);
        GetSmaLinkInfo_MSG m;
        m.SMApresent = c.present;
        m.SMAfunctional = c.present | c.stray;
        // Device d's port 0 is cabled to chip 6 + (d == 3) of NSB 10/3, port
        // 2 + (d == 3); device 4 names chip 4, port 3.
        for (unsigned d : c.devices) {
            SmaLinkInfo r;
            r.smadevice = d;
            const unsigned chip = d == 4 ? 4 : 6 + (d == 3), port = d == 4 ? 3 : 2 + (d == 3);
            r.mac0status = uint64_t(port) << 33 | fmtest::loc(10, 3, chip).to_u32();
            r.link1status = 0x01000000;
            m.smainfo.push_back(r);
        }
        job.GetSMALinkInfoResp(&m);
        DeviceDB db;
        loc_id_t a = fmtest::loc(frame, 1, 1, SMA), nbr{};
        unsigned nport = 0;
        ASSERT_EQ(db.getNeighbor(a, 0, nbr, nport), 0);
        EXPECT_EQ(nbr.frame, 10u);
        EXPECT_EQ(nbr.uid, 3u);
        EXPECT_EQ(nbr.chip, 7u);
        EXPECT_EQ(nport, 3u);
    }
}

TEST_F(LinkUp, AFailedBringInGivesItsWindowUseBackOnce) {
    loc_id_t cec = fmtest::loc(fmtest::Fabric::kCecFrame, 5, 0, SMA);
    CS.addCec(cec);
    for (bool handedOver : {false, true}) {
        SCOPED_TRACE(handedOver ? "after the link-up" : "before the link-up");
        SMAEvent job(1, 0, SMA, fmtest::Fabric::kCecFrame, 5);
        ASSERT_EQ(CS.getWindowUseCount(cec), 0);
        // The bring-in's use, and one of a download of the same CEC.
        CS.beginWindow(cec);
        CS.beginWindow(cec);
        job.windowHeld = true;
        job.useWithRoutes = handedOver;
        job.bringInFailed("test");
        job.bringInFailed("test");  // a second failed reply gives nothing more
        EXPECT_EQ(CS.getWindowUseCount(cec), handedOver ? 2 : 1);
        // The route task's download and the other download give theirs back.
        while (CS.getWindowUseCount(cec) > 0) CS.endWindow(cec);
    }
}

// A refused open-write, write or close of the adapter's table-4 block
// fails the bring-in and gives its window use back; one the job did not ask
// for (a late answer of an earlier job of the adapter, or another sender's
// transfer of the table) is ignored (it failed the bring-in, which then
// gave back a use the job still needed for its own block).  So is a close
// of table 7 a recabled row's job did not send: it neither gives back the
// row's use nor stores the row in the device database.
TEST_F(LinkUp, OnlyTheBringInsOwnRefusedBlockFailsIt) {
    VNM_Glob::myip = 0x0a000001;
    const loc_id_t cec = fmtest::loc(fmtest::Fabric::kCecFrame, 5, 0, SMA);
    CS.addCec(cec);
    // The job of the CEC's adapter 2, holding a use of its window.
    auto holding = [&](VNM_Init& vi, unsigned eventType) -> SMAEvent& {
        vi.SMAEventList.push_back(
            std::make_unique<SMAEvent>(1, 0, SMA, fmtest::Fabric::kCecFrame, 5));
        SMAEvent& job = *vi.SMAEventList.back();
        job.locid.chip = 2;
        job.setEventType(eventType);
        EXPECT_EQ(CS.beginWindow(cec), 1);
        job.windowHeld = true;
        return job;
    };
    // An answer to the job, as the CEC sends it.
    auto answer = [&](auto m, uint8_t type, unsigned table, uint8_t user1) {
        m->hw.msgtype = type;
        m->hw.loc = cec;
        m->hw.ip = VNM_Glob::myip;
        m->hw.user1 = user1;
        m->hw.user2 = 2;
        m->fileid = table;
        return m;
    };
    const uint8_t kTypes[] = {CSP_OPENWRITETABLE, CSP_WRITETBL, CSP_CLOSETBL};
    for (uint8_t type : kTypes) {
        for (bool asked : {false, true}) {
            SCOPED_TRACE(std::to_string(type) + (asked ? ", asked for" : ", not asked for"));
            VNM_Init vi;
            SMAEvent& job = holding(vi, 1);
            const ACK_type_t kind = type == CSP_WRITETBL   ? TBL_WRITE
                                    : type == CSP_CLOSETBL ? TBL_CLOSE
                                                           : TBL_OPEN;
            if (asked) job.addACK(kind, 4);
            // The block's answer, refused.
            auto refused = [&](auto m) {
                m = answer(std::move(m), type, 4, 128);
                m->returncode = 7;
                m->csp.status = 17;
                return std::unique_ptr<MSG>(std::move(m));
            };
            std::unique_ptr<MSG> m =
                type == CSP_WRITETBL   ? refused(std::make_unique<WriteTableEntries_MSG>())
                : type == CSP_CLOSETBL ? refused(std::make_unique<CloseTableEntries_MSG>())
                                       : refused(std::make_unique<OpenWriteTable_MSG>());
            vi.cspReply(m.get());
            EXPECT_EQ(job.windowHeld, !asked);
            EXPECT_EQ(CS.getWindowUseCount(cec), asked ? 0 : 1);
            EXPECT_EQ(job.acks(kind), 0u);
            while (CS.getWindowUseCount(cec) > 0) CS.endWindow(cec);
        }
    }

    // The close of a recabled row of table 7.
    const loc_id_t sma = fmtest::loc(fmtest::Fabric::kCecFrame, 5, 2, SMA);
    DeviceDB db;
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "row close, asked for" : "row close, not asked for");
        SMAstate_t before;
        before.setScn(21);
        ASSERT_EQ(db.setScratchData(sma, before), 0);
        VNM_Init vi;
        SMAEvent& job = holding(vi, 2);
        job.SMAstate.setScn(99);
        if (asked) job.addACK(TBL_CLOSE, 7);
        auto closed = answer(std::make_unique<CloseTableEntries_MSG>(), CSP_CLOSETBL, 7, 136);
        vi.cspReply(closed.get());
        EXPECT_EQ(job.windowHeld, !asked);
        EXPECT_EQ(CS.getWindowUseCount(cec), asked ? 0 : 1);
        EXPECT_EQ(job.acks(TBL_CLOSE), 0u);
        SMAstate_t stored;
        ASSERT_EQ(db.getScratchData(sma, stored), 0);
        EXPECT_EQ(stored.scn, asked ? 99 : 21);
        while (CS.getWindowUseCount(cec) > 0) CS.endWindow(cec);
    }
}

// A recabled adapter's scratchpad row goes only inside a window of its CEC:
// while the CEC has none to give the job waits and sends nothing; at the
// CEC's IPL it asks for the window, writes the row once it is granted, and
// the row's close gives the use back (the last one closes the window).  A
// close refused as outside the window (the window ended under the row)
// goes again in the next window; an open window is joined.  The row used to be written at once,
// outside any window, and the CEC refused it.
TEST_F(LinkUp, ARecabledAdaptersRowIsWrittenInItsCecsWindow) {
    DeviceDB::p1_low_scn.store(64);
    VNM_Glob::myip = 0x0a000001;
    VNM_Init vi;
    std::list<node_lnk_t> links{adapter(7, 100, 101, 330)};
    const loc_id_t cec = fmtest::loc(fmtest::Fabric::kCecFrame, 3, 0, SMA);
    CS.addCec(cec);
    CS.changeCecState(cec, CecState::cec_state_t::TABLES_LOCKED);
    CS.setWindowClosed(cec);
    ASSERT_EQ(CS.getWindowUseCount(cec), 0);
    vi.checkSMALinksUp(links);
    for (MSG* m : drainRoute()) delete m;
    EXPECT_TRUE(sentTypes().empty());
    ASSERT_EQ(vi.SMAEventList.size(), 1u);
    SMAEvent& job = *vi.SMAEventList.front();
    EXPECT_EQ(job.getEventType(), 2u);
    // Waiting, it holds back neither the phase step nor itself.
    EXPECT_EQ(vi.cleanSMAEventList(), 0);
    ASSERT_EQ(vi.SMAEventList.size(), 1u);

    CS.changeCecState(cec, CecState::cec_state_t::IPL_READY);
    vi.bringInNewSMAs();
    EXPECT_TRUE(sentTypes().empty());  // not before the wait for a message
    vi.bringInNewSMAs(true);
    EXPECT_EQ(sentTypes(), std::vector<uint8_t>{CSP_BEGINDOWNLOAD});
    EXPECT_EQ(CS.getWindowUseCount(cec), 1);
    const std::vector<uint8_t> row = {CSP_OPENWRITETABLE, CSP_WRITETBL, CSP_CLOSETBL};
    for (uint8_t status : {uint8_t(0x11), uint8_t(0)}) {
        SCOPED_TRACE(int(status));
        auto granted = std::make_unique<CspBeginDownload_MSG>();
        granted->hw.loc = cec;
        CS.windowResponse(cec, CSP_BEGINDOWNLOAD, 0);
        job.CspBeginDownloadResp(granted.get());
        EXPECT_EQ(sentTypes(), row);
        auto closed = std::make_unique<CloseTableEntries_MSG>();
        closed->hw.loc = cec;
        closed->hw.ip = VNM_Glob::myip;
        closed->hw.user1 = 136;
        closed->fileid = 7;
        closed->returncode = status != 0 ? 7 : 0;
        closed->csp.status = status;
        job.TableCloseResp(closed.get());
        EXPECT_EQ(sentTypes(),
                  std::vector<uint8_t>{status != 0 ? CSP_BEGINDOWNLOAD : CSP_ENDDOWNLOAD});
        EXPECT_EQ(CS.getWindowUseCount(cec), status != 0 ? 1 : 0);
    }
    EXPECT_FALSE(job.windowHeld);
    EXPECT_EQ(job.acks(BEGIN_DLOAD), 0u);

    // Another user's open window: the row joins it without asking, and its
    // close leaves the window to that user.
    ASSERT_EQ(CS.beginWindow(cec), 1);
    CS.windowResponse(cec, CSP_BEGINDOWNLOAD, 0);
    links = {adapter(6, 102, 103, 331)};
    vi.checkSMALinksUp(links);
    for (MSG* m : drainRoute()) delete m;
    vi.bringInNewSMAs(true);
    EXPECT_EQ(sentTypes(), row);
    EXPECT_EQ(CS.getWindowUseCount(cec), 2);
    SMAEvent& joined = *vi.SMAEventList.back();
    auto closed = std::make_unique<CloseTableEntries_MSG>();
    closed->hw.loc = cec;
    closed->hw.ip = VNM_Glob::myip;
    closed->hw.user1 = 136;
    closed->fileid = 7;
    joined.TableCloseResp(closed.get());
    EXPECT_TRUE(sentTypes().empty());
    EXPECT_EQ(CS.getWindowUseCount(cec), 1);
    CS.endWindow(cec);
}

// A recabled adapter's row whose own window is refused waits for the next
// one, asked for from the wait for a message (not at once, into the same
// refusal), and is written once a window is granted; refused every time,
// it gives up after as many tries as a row refused as outside its window
// (the job was dropped at the first refusal, its row never written: the
// row kept the switch chip the adapter had left).
TEST_F(LinkUp, ARecabledAdaptersRowRefusedItsWindowWaitsForTheNext) {
    DeviceDB::p1_low_scn.store(64);
    VNM_Glob::myip = 0x0a000001;
    const loc_id_t cec = fmtest::loc(fmtest::Fabric::kCecFrame, 3, 0, SMA);
    const std::vector<uint8_t> begin = {CSP_BEGINDOWNLOAD};
    // Refusals before a grant, on an adapter of its own.
    const struct {
        int refusals;
        unsigned chip;
    } cases[] = {{1, 5}, {csptbl::QUERY_RESENDS + 1, 4}};
    for (const auto [refusals, chip] : cases) {
        SCOPED_TRACE(refusals);
        VNM_Init vi;
        vi.state = VNM_Init::OPERATIONAL;
        CS.addCec(cec);
        CS.changeCecState(cec, CecState::cec_state_t::IPL_READY);
        CS.setWindowClosed(cec);
        std::list<node_lnk_t> links{adapter(chip, 104, 105, 332)};
        vi.checkSMALinksUp(links);
        for (MSG* m : drainRoute()) delete m;
        ASSERT_EQ(vi.SMAEventList.size(), 1u);
        vi.bringInNewSMAs(true);
        ASSERT_EQ(sentTypes(), begin);
        auto answer = [&](int rc) {
            auto m = std::make_unique<CspBeginDownload_MSG>();
            m->hw.msgtype = CSP_BEGINDOWNLOAD;
            m->hw.loc = cec;
            m->hw.ip = VNM_Glob::myip;
            m->hw.user1 = 128;
            m->hw.user2 = uint8_t(chip);
            m->returncode = rc;
            m->csp.status = rc != 0 ? 5 : 0;
            vi.cspReply(m.get());
        };
        for (int k = 1; k <= refusals; ++k) {
            SCOPED_TRACE(k);
            answer(7);
            EXPECT_EQ(CS.getWindowUseCount(cec), 0);
            EXPECT_TRUE(sentTypes().empty());
            vi.cleanSMAEventList();
            if (k > csptbl::QUERY_RESENDS) {
                EXPECT_TRUE(vi.SMAEventList.empty());
                break;
            }
            ASSERT_EQ(vi.SMAEventList.size(), 1u);
            EXPECT_TRUE(vi.bringInWaits(true));
            vi.bringInNewSMAs(true);
            EXPECT_EQ(sentTypes(), begin);
            EXPECT_EQ(CS.getWindowUseCount(cec), 1);
        }
        if (refusals > csptbl::QUERY_RESENDS) continue;
        answer(0);
        EXPECT_EQ(sentTypes(),
                  (std::vector<uint8_t>{CSP_OPENWRITETABLE, CSP_WRITETBL, CSP_CLOSETBL}));
        SMAEvent& job = *vi.SMAEventList.front();
        EXPECT_TRUE(job.findACK(TBL_CLOSE, 7));
        EXPECT_TRUE(job.windowHeld);
        while (CS.getWindowUseCount(cec) > 0) CS.endWindow(cec);
    }
}
