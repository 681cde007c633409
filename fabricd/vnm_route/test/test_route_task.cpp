// The route task's object in this process: the ideal tables chosen by the
// plane size, the transfer layer's requests, and full downloads driven by
// answering the requests it queued, with a generator replaced while they
// run and a write the service processor refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "CecState.h"
#include "fabricmap/ep_map.h"
#include "route_fabric.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_route/path_generator.h"
#include "vnm_route/route_adapter.h"
#include "vnm_route/route_dbaccess.h"
#include "vnm_route/route_generator.h"
#include "vnm_route/route_io.h"
#include "vnm_route/route_logging.h"
#include "vnm_route/route_task.h"

namespace {

// The internal test command's two-second pauses pass quickly here.
const bool kScaled = ::setenv("QV_TIME_SCALE", "0.01", 1) == 0;
constexpr const char* EVENTS = "/tmp/vnm_route_task_events.txt";
const bool kEvents = ::setenv("XLOG_STANDIN_FILE", EVENTS, 1) == 0;

MSGQ& out() { return MSGtbl::msgtbl[OUTPUT_MSGQ]; }
MSGQ& own() { return MSGtbl::msgtbl[ROUTE_MSGQ]; }

// Takes every request queued so far.
std::vector<std::unique_ptr<MSG>> drain(MSGQ& q) {
    std::vector<std::unique_ptr<MSG>> v;
    for (;;) {
        MSG* m = nullptr;
        timeval tv{0, 0};
        if (q.GetMsg(m, &tv) != 0 || m == nullptr) return v;
        v.emplace_back(m);
    }
}

uint32_t fileOf(MSG* m) {
    if (auto* o = dynamic_cast<OpenWriteTable_MSG*>(m)) return o->fileid;
    if (auto* w = dynamic_cast<WriteTableEntries_MSG*>(m)) return w->fileid;
    if (auto* c = dynamic_cast<CloseTableEntries_MSG*>(m)) return c->fileid;
    return 0;
}

// A byte of a request's service-processor payload (the table id at 8).
int m_byte(MSG* m, size_t at) {
    if (auto* c = dynamic_cast<CSP2_MSG*>(m)) return c->csp.b[at - 8];
    if (auto* c = dynamic_cast<CSP_MSG*>(m)) return c->csp.b[at - 8];
    return -1;
}
uint32_t hwsim_be32(MSG* m, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | uint32_t(m_byte(m, 8 + at + i));
    return v;
}

class RouteTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VNM_Glob::setSNM(true);
        drain(out());
        drain(own());
    }
    void TearDown() override {
        rfab::clear(db);
        drain(out());
        drain(own());
        VNM_Glob::setSNM(true);
    }
    DeviceDB db;
};

// ------------------------------------------------------------------ ideal tables

TEST_F(RouteTaskTest, PlaneSizeChoosesTheTables) {
    struct Row {
        int plane;
        Topology_t top;  // TOP_0: refused
    };
    const Row rows[] = {{16, TOP_16},   {32, TOP_32}, {48, TOP_48}, {64, TOP_64},
                        {128, TOP_128}, {96, TOP_0},  {256, TOP_0}, {512, TOP_0}};
    for (const Row& r : rows) {
        VNM_Route vr;
        vr.start();
        vr.endPtsPlane = r.plane;
        const int rc = vr.GenIdealTables();
        if (r.top == TOP_0) {
            EXPECT_EQ(rc, -1) << r.plane;
            EXPECT_EQ(vr.RtTable, nullptr) << r.plane;
            EXPECT_EQ(vr.topology, TOP_0) << r.plane;
        } else {
            EXPECT_EQ(rc, 0) << r.plane;
            ASSERT_NE(vr.RtTable, nullptr);
            EXPECT_EQ(vr.topology, r.top);
            EXPECT_EQ(vr.RtTable->topology, r.top);
            EXPECT_EQ(vr.BcastP1, 0x0000100000000000ULL);
        }
    }
}

TEST_F(RouteTaskTest, TwoPlanesOf32AreRoutedAsTop32) {
    rfab::Loaded f;
    ASSERT_EQ(rfab::loadRecognized(db, 2, 0, 2, f), "");
    VNM_Route vr;
    vr.start();
    EXPECT_EQ(vr.establishEndPoints(), 1);
    EXPECT_EQ(vr.Num_Planes, 2);
    EXPECT_EQ(vr.endPtsPlane, 32);
    EXPECT_EQ(vr.Num_EndPts, 64);
    EXPECT_EQ(vr.GenIdealTables(), 0);
    EXPECT_EQ(vr.topology, TOP_32);
}

TEST_F(RouteTaskTest, EveryReturnCodeHasAText) {
    EXPECT_STREQ(VNM_Route::commLayerErr(0), " MSG_GOOD ");
    EXPECT_STREQ(VNM_Route::commLayerErr(2), " MSG_TIMEDOUT_ERR ");
    EXPECT_STREQ(VNM_Route::commLayerErr(8), " MSG_REMOTE_ERR_DCA ");
    for (int code : {9, 10, 11}) EXPECT_NE(std::string(VNM_Route::commLayerErr(code)), " UNKNOWN ");
    for (int code : {-1, 12, 255}) EXPECT_STREQ(VNM_Route::commLayerErr(code), " UNKNOWN ");
}

// ------------------------------------------------------------------ transfer layer

// An internal command's window on a CEC, with its row in the window table
// or without one: the begin it asks for is followed by the end once the
// command is done.  (Without a row the end never went, so the window stayed
// open to its time-out.)  A backup, whose writes the builder refuses, asks
// for no window and ends none: the CEC keeps one window for every manager,
// so its end closed the master's under the master's writes.
TEST_F(RouteTaskTest, InternalCommandEndsTheWindowItAskedFor) {
    VNM_Route vr;
    vr.start();
    struct Case {
        bool row, master;
        int frame;
    };
    for (const Case& c : {Case{true, true, 240}, Case{false, true, 241}, Case{true, false, 242},
                          Case{false, false, 243}}) {
        SCOPED_TRACE(std::string(c.row ? "with a row" : "without a row") +
                     (c.master ? ", master" : ", backup"));
        const bool row = c.row;
        VNM_Glob::setSNM(c.master);
        loc_id_t l{};
        l.network = 1;
        l.type = SMA;
        l.frame = c.frame;
        l.uid = 1;
        if (row) CS.addCec(l);
        Vnm_MSG m;
        m.hw.msgtype = VN_INTERNAL;
        m.hw.loc = l;
        m.hw.user1 = 1;  // the switch board's table: none for an adapter
        EXPECT_TRUE(vr.dispatch(&m));
        std::vector<unsigned> window;
        for (auto& r : drain(out()))
            if (r->hw.msgtype == CSP_BEGINDOWNLOAD || r->hw.msgtype == CSP_ENDDOWNLOAD)
                window.push_back(r->hw.msgtype);
        const std::vector<unsigned> asked =
            c.master ? std::vector<unsigned>{CSP_BEGINDOWNLOAD, CSP_ENDDOWNLOAD}
                     : std::vector<unsigned>{};
        EXPECT_EQ(window, asked);
        drain(own());
        EXPECT_EQ(CS.getWindowUseCount(l), row ? 0 : CecStates::NO_ROW);
    }
}

TEST_F(RouteTaskTest, RouteDownloadRequestsByTableSize) {
    VNM_Route vr;
    vr.start();
    vr.endPtsPlane = 128;
    ASSERT_EQ(vr.GenIdealTables(), 0);
    AdapterRoutes ar(TOP_128, 0);
    PathTable pt(TOP_128);
    loc_id_t a{};
    a.network = 1;
    a.type = SMA;
    a.frame = 3;
    a.uid = 1;
    a.chip = 5;
    routeIO io;
    struct Row {
        int n, routes, paths;
    };
    // Open, loads of 128 words per subtable (four of them for routes), close.
    for (const Row& r : {Row{16, 6, 3}, Row{128, 6, 3}, Row{129, 10, 4}, Row{1024, 34, 10}}) {
        int count = -1;
        EXPECT_EQ(io.downloadRoutes(&ar, a, r.n, 1, count), 0);
        EXPECT_EQ(count, r.routes) << r.n;
        auto reqs = drain(out());
        ASSERT_EQ(reqs.size(), size_t(r.routes)) << r.n;
        auto* open = dynamic_cast<OpenWriteTable_MSG*>(reqs.front().get());
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(open->realoffset, 5u * 32768);  // the adapter's part of table 5
        for (auto& m : reqs) EXPECT_EQ(m->hw.user1, 1);
        EXPECT_EQ(io.downloadPaths(&pt, a, r.n, 1, count), 0);
        EXPECT_EQ(count, r.paths) << r.n;
        EXPECT_EQ(drain(out()).size(), size_t(r.paths));
    }
    // A size the tables cannot hold is refused before anything is built.
    int count = -1;
    EXPECT_EQ(io.downloadRoutes(&ar, a, 1025, 1, count), routeIO::RC_BAD_SIZE);
    EXPECT_EQ(io.downloadPaths(&pt, a, 1025, 1, count), routeIO::RC_BAD_SIZE);
    // So is a delta range that passes the end of a subtable or of the path
    // table; the last entry itself may be written.
    EXPECT_EQ(io.downloadDeltaRoutes(a, std::vector<uint64_t>(8, 1), {1023}, 2, 1, 3),
              routeIO::RC_BAD_SIZE);
    EXPECT_EQ(io.downloadDeltaRoutes(a, std::vector<uint64_t>(4, 1), {1024}, 1, 2, 2),
              routeIO::RC_BAD_SIZE);
    EXPECT_EQ(io.downloadDeltaPaths(a, std::vector<uint64_t>(8, 1), 1020), routeIO::RC_BAD_SIZE);
    EXPECT_EQ(io.uploadDeltas(a, 1000, 1, 0, 25, 9), routeIO::RC_BAD_SIZE);
    EXPECT_EQ(io.uploadDeltas(a, -1, 0, 0, 1, 9), routeIO::RC_BAD_SIZE);
    EXPECT_TRUE(drain(out()).empty());
    EXPECT_EQ(io.downloadDeltaRoutes(a, std::vector<uint64_t>(4, 1), {1023}, 1, 2, 2), 0);
    EXPECT_EQ(drain(out()).size(), 6u);
    // Link-up downloads reload the four subtables from flash.
    EXPECT_EQ(io.downloadRoutes(&ar, a, 16, 25, count), 0);
    EXPECT_EQ(drain(out()).size(), 6u + 4 * 2);

    // MP flags of chip 5: one word at 48 + 20 and 112 + 20, least
    // significant byte first.
    EXPECT_EQ(io.downloadMPflags(a, 5, 0, 1), 0);
    EXPECT_EQ(io.downloadMPflags(a, 5, 1, 1), 0);
    auto flags = drain(out());
    ASSERT_EQ(flags.size(), 6u);
    EXPECT_EQ(dynamic_cast<OpenWriteTable_MSG*>(flags[0].get())->realoffset, 68u);
    EXPECT_EQ(dynamic_cast<OpenWriteTable_MSG*>(flags[3].get())->realoffset, 132u);
    auto* w = dynamic_cast<WriteTableEntries_MSG*>(flags[1].get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->csp.b[12], 5);
    EXPECT_EQ(w->csp.b[15], 0);

    // A backup builds no table write.
    VNM_Glob::setSNM(false);
    EXPECT_EQ(io.downloadRoutes(&ar, a, 16, 1, count), 0);
    EXPECT_EQ(io.downloadMPflags(a, 5, 0, 1), 0);
    EXPECT_EQ(io.downloadMLT(a, std::vector<unsigned>(8, 1)), 0);
    EXPECT_TRUE(drain(out()).empty());
}

// ------------------------------------------------------------------ full downloads in process

class RouteDownloadTest : public RouteTaskTest {
  protected:
    // A plane of two NSBs, the ideal tables, and download requests for the
    // first `n` adapters (each the one adapter of its CEC in this fabric).
    void begin(size_t n) {
        ASSERT_EQ(rfab::loadRecognized(db, 1, 0, 2, f), "");
        vr.start();
        Vnm_MSG gen;
        gen.hw.msgtype = VN_GENERATEIDEALROUTES;
        EXPECT_TRUE(vr.dispatch(&gen));
        ASSERT_EQ(vr.topology, TOP_32);
        // One request per CEC, as the bring-up sends them.
        for (size_t i = 0; i < n; ++i) {
            SmaNeedRoutes_MSG need;
            need.hw.msgtype = VN_SMANEEDSROUTES;
            need.sma_list.push_back(f.adapters[i]);
            CS.addCec(f.adapters[i]);
            EXPECT_TRUE(vr.dispatch(&need));
        }
        ASSERT_EQ(vr.pendingLocs.size(), n);
    }
    // One plane of two NSBs whose adapters belong to `cecs` CECs, and the
    // ideal tables.
    void tables(unsigned cecs) {
        auto shape = fabricgen::Shape::uniform(1, 1, 0, 2);
        shape.cecs = cecs;
        ASSERT_EQ(rfab::loadRecognized(db, shape, f), "");
        vr.start();
        Vnm_MSG gen;
        gen.hw.msgtype = VN_GENERATEIDEALROUTES;
        vr.dispatch(&gen);
        ASSERT_TRUE(vr.RtTable);
    }
    // Answers every queued table request, in order, as the service
    // processor would; `fail` picks requests to refuse with a status, and
    // `keep` requests left unanswered for now (in `kept`).
    size_t answer(const std::function<bool(MSG*)>& fail = {},
                  const std::function<bool(MSG*)>& keep = {}) {
        size_t answered = 0;
        for (int round = 0; round < 20; ++round) {
            auto reqs = drain(out());
            if (reqs.empty()) break;
            for (auto& m : reqs) {
                if (fileOf(m.get()) == 0) {
                    ends += m->hw.msgtype == CSP_ENDDOWNLOAD;
                    continue;
                }
                if (keep && keep(m.get())) {
                    kept.push_back(std::move(m));
                    continue;
                }
                m->returncode = 0;
                if (fail && fail(m.get())) {
                    m->returncode = RC_CSP_ERROR;
                    if (auto* c = dynamic_cast<WriteTableEntries_MSG*>(m.get())) c->csp.status = 17;
                }
                vr.dispatch(m.get());
                ++answered;
            }
        }
        return answered;
    }
    // Answers the given requests as the service processor would.
    void answerAll(std::vector<std::unique_ptr<MSG>>& reqs,
                   const std::function<bool(MSG*)>& fail = {}) {
        for (auto& m : reqs) {
            if (fileOf(m.get()) == 0) continue;
            m->returncode = fail && fail(m.get()) ? RC_CSP_ERROR : 0;
            vr.dispatch(m.get());
        }
    }
    size_t successes() const {
        size_t n = 0;
        for (const routeLocs& r : vr.finishedLocs) n += r.success;
        return n;
    }
    // Two adapters' downloads, the first losing its endpoint (leaves) or
    // its path table before its route table is answered.
    void downloadWithoutPathTable(bool leaves) {
        ASSERT_NO_FATAL_FAILURE(begin(2));
        const loc_id_t gone = f.adapters[0];
        const unsigned short ep = EP_map().getEPid(gone);
        if (leaves)
            EP_map().setValid(1, ep, false);
        else
            vr.RtTable->path_tbl_ptr[ep].reset();
        size_t pathOpens = 0;
        answer([&](MSG* m) {
            pathOpens += fileOf(m) == 6 && m->hw.msgtype == CSP_OPENWRITETABLE &&
                         m->hw.loc.to_u32() == gone.to_u32();
            return false;
        });
        EP_map().setValid(1, ep, true);
        EXPECT_EQ(pathOpens, 0u);
        expectFailedAlone(gone, leaves ? 1 : 0, leaves ? 0 : 1);
        EXPECT_TRUE(VNM_Glob::getNewTopology());
    }
    // Of two adapters' downloads only `victim`'s failed, with these errors,
    // and both CECs completed.
    void expectFailedAlone(loc_id_t victim, int dbErrors, int cspErrors) {
        EXPECT_TRUE(vr.pendingLocs.empty());
        ASSERT_EQ(vr.finishedLocs.size(), 2u);
        EXPECT_EQ(successes(), 1u);
        for (const routeLocs& r : vr.finishedLocs) {
            if (r.sentLoc.to_u32() == victim.to_u32()) {
                EXPECT_EQ(r.dlErrors.DBerrors, dbErrors);
                EXPECT_EQ(r.dlErrors.CSPerrors, cspErrors);
            }
        }
        EXPECT_EQ(ends, 2u);
        EXPECT_FALSE(vr.activeIdealDownLoad);
    }

    rfab::Loaded f;
    VNM_Route vr;
    size_t ends = 0;
    std::vector<std::unique_ptr<MSG>> kept;
};

TEST_F(RouteDownloadTest, ReplacedGeneratorStaysAliveForItsDownloads) {
    ASSERT_NO_FATAL_FAILURE(begin(4));
    std::weak_ptr<RouteGeneration> old = vr.RtTable;
    // A larger plane while the route tables are still being written: the
    // tables are built anew, the downloads keep sending the old ones.
    vr.endPtsPlane = 64;
    ASSERT_EQ(vr.GenIdealTables(), 0);
    EXPECT_FALSE(old.expired());
    VNM_Glob::setNewTopology(false);
    answer();
    EXPECT_TRUE(vr.pendingLocs.empty());
    EXPECT_EQ(successes(), 4u);
    EXPECT_FALSE(vr.activeIdealDownLoad);
    EXPECT_TRUE(VNM_Glob::getNewTopology());
    // No download refers to it any more.
    EXPECT_TRUE(old.expired());
    // Each CEC's window use went back, and its window ended.
    EXPECT_EQ(ends, 4u);
}

TEST_F(RouteDownloadTest, RefusedWriteFailsOnlyItsAdapter) {
    ASSERT_NO_FATAL_FAILURE(begin(2));
    const loc_id_t victim = f.adapters[0];
    bool refused = false;
    size_t pathOpens = 0;
    answer([&](MSG* m) {
        if (fileOf(m) == 6 && m->hw.msgtype == CSP_OPENWRITETABLE &&
            m->hw.loc.to_u32() == victim.to_u32())
            ++pathOpens;
        if (refused || m->hw.msgtype != CSP_WRITETBL || m->hw.loc.to_u32() != victim.to_u32())
            return false;
        return refused = true;
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(pathOpens, 0u);
    expectFailedAlone(victim, 0, 1);
}

// An adapter that leaves the endpoint map while its route table goes out
// (another adapter's cable took its port), or whose path table is gone,
// gets no path table: it is finished as failed and its CEC still
// completes.
TEST_F(RouteDownloadTest, AdapterLeavingTheEndpointMapMidDownloadIsFinished) {
    downloadWithoutPathTable(true);
}
TEST_F(RouteDownloadTest, AdapterWithoutAPathTableIsFinished) { downloadWithoutPathTable(false); }

// The generator refuses the third adapter of a CEC's request after two
// were started: it and the rest of the request are finished as failed, the
// two started ones still complete, and the CEC ends its window once, after
// them.
TEST_F(RouteDownloadTest, GeneratorFailingMidRequestFinishesTheRestAndTheCec) {
    // Network 1 listed with three planes of 32: the request takes endpoint
    // ids below 96, the tables of a 32-endpoint plane hold ids below 64, so
    // an adapter with id 70 passes the request's checks and the generator
    // refuses it.
    auto shape = fabricgen::Shape::uniform(1, 1, 0, 2);
    shape.cecs = 1;
    int given = 0;
    ASSERT_EQ(rfab::loadRecognized(db, shape, f,
                                   [&](loc_id_t a) {
                                       return static_cast<unsigned short>(
                                           given++ == 2 ? 70 : db.getScn(a));
                                   }),
              "");
    ASSERT_EQ(f.adapters.size(), 8u);
    NetworkTblEntry row;
    ASSERT_EQ(db.getNetworkEntry(1, 0, row), DeviceDB::DB_OK);
    for (uint32_t plane : {1u, 2u}) {
        NetworkTblEntry more = row;
        more.plane_id = plane;
        db.createNetworkEntry(more);
    }
    vr.start();
    Vnm_MSG gen;
    gen.hw.msgtype = VN_GENERATEIDEALROUTES;
    vr.dispatch(&gen);
    ASSERT_EQ(vr.topology, TOP_32);
    CS.addCec(f.adapters[0]);
    SmaNeedRoutes_MSG need;
    need.hw.msgtype = VN_SMANEEDSROUTES;
    for (loc_id_t a : f.adapters) need.sma_list.push_back(a);
    VNM_Glob::setNewTopology(true);
    vr.dispatch(&need);
    ASSERT_EQ(vr.Num_EndPts, 96);
    // Two started, six finished as failed; the download is still running.
    EXPECT_EQ(vr.pendingLocs.size(), 2u);
    ASSERT_EQ(vr.finishedLocs.size(), 6u);
    for (const routeLocs& r : vr.finishedLocs) {
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.dlErrors.DBerrors, 1);
        EXPECT_EQ(r.gen, nullptr);
    }
    EXPECT_EQ(vr.finishedLocs.front().sentLoc.to_u32(), f.adapters[2].to_u32());
    EXPECT_TRUE(vr.activeIdealDownLoad);
    EXPECT_FALSE(VNM_Glob::getNewTopology());
    EXPECT_EQ(CS.getWindowUseCount(f.adapters[0]), 1);
    answer();
    EXPECT_TRUE(vr.pendingLocs.empty());
    EXPECT_EQ(successes(), 2u);
    EXPECT_EQ(ends, 1u);
    EXPECT_EQ(CS.getWindowUseCount(f.adapters[0]), 0);
    EXPECT_FALSE(vr.activeIdealDownLoad);
    EXPECT_TRUE(VNM_Glob::getNewTopology());
}

// A route generation that fails ends the first CEC's window only when no
// one uses it: a window another user holds stays open.  A backup ends none:
// the CEC keeps one window for every manager, so a backup's end closed the
// master's under the master's writes.
TEST_F(RouteDownloadTest, FailedGenerationEndsOnlyAnUnusedWindow) {
    ASSERT_NO_FATAL_FAILURE(tables(1));
    const loc_id_t cec = f.adapters[0];
    CS.addCec(cec);
    CecState::cec_state_t before = CecState::cec_state_t::UNKNOWN;
    CS.getCecState(cec, before);
    const unsigned short ep = EP_map().getEPid(cec);
    unsigned short scn = 0, epId = 0;
    ASSERT_EQ(EP_map().getEPinfo(cec, scn, epId), 0);
    struct Case {
        bool held, master;
    };
    for (const Case& c : {Case{true, true}, Case{false, true}, Case{false, false}}) {
        const bool held = c.held;
        SCOPED_TRACE(std::string(held ? "held by another user" : "unused") +
                     (c.master ? ", master" : ", backup"));
        VNM_Glob::setSNM(c.master);
        drain(out());
        if (held) {
            ASSERT_EQ(CS.beginWindow(cec), 1);
            CS.windowResponse(cec, CSP_BEGINDOWNLOAD, 0);
        }
        // An SCN beyond the plane makes the generation fail.
        EP_map().setCurrentSCN(1, ep, 500);
        SmaNeedRoutes_MSG need;
        need.hw.msgtype = VN_SMANEEDSROUTES;
        need.sma_list.push_back(cec);
        vr.dispatch(&need);
        EP_map().setCurrentSCN(1, ep, scn);
        size_t sent = 0;
        for (auto& m : drain(out())) sent += m->hw.msgtype == CSP_ENDDOWNLOAD;
        EXPECT_EQ(sent, !held && c.master ? 1u : 0u);
        EXPECT_EQ(CS.getWindowUseCount(cec), held ? 1 : 0);
        EXPECT_TRUE(vr.pendingLocs.empty());
        if (held) {
            CS.endWindow(cec, {});
            CS.windowResponse(cec, CSP_ENDDOWNLOAD, 0);
        }
    }
    VNM_Glob::setSNM(true);
    CS.changeCecState(cec, before);
}

// The bring-up hands its window to the route task by giving its use back
// with no end: left open, the route task writes in it without asking.  An
// end this manager queues before the route task comes (another user's last
// release, a begin granted with no user left, an unused window ended) closes
// it: the route task then asks for the window, and its writes go behind that
// begin.  (They went into the ended window, which the CEC refused.)  So
// does a download for a CEC whose window nobody asked for; either way the
// route task's own release ends the window it asked for, once.
TEST_F(RouteDownloadTest, WindowEndedAfterTheHandOverIsAskedForAgain) {
    ASSERT_NO_FATAL_FAILURE(tables(4));
    enum class Gap { NOTHING, OTHER_USER_LEAVES, LATE_GRANT, UNUSED_ENDED, NEVER_ASKED };
    struct Case {
        Gap gap;
        const char* name;
    };
    const Case cases[] = {{Gap::NOTHING, "nothing in the gap"},
                          {Gap::OTHER_USER_LEAVES, "another user's last release"},
                          {Gap::LATE_GRANT, "another begin granted"},
                          {Gap::UNUSED_ENDED, "the unused window ended"},
                          // The link check names adapters of a CEC whose
                          // window no one of this manager asked for.
                          {Gap::NEVER_ASKED, "no window handed over"}};
    // One adapter of each CEC.
    std::vector<loc_id_t> cecs;
    for (const loc_id_t& a : f.adapters)
        if (cecs.empty() || cecs.back().frame != a.frame || cecs.back().uid != a.uid)
            cecs.push_back(a);
    ASSERT_GE(cecs.size(), std::size(cases));
    size_t at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const loc_id_t cec = cecs[at++];
        CS.addCec(cec);
        ASSERT_EQ(CS.getWindowUseCount(cec), 0);
        drain(out());
        const auto asked = [] {};
        const auto endIt = [] { return true; };
        // The bring-up's window, granted.
        if (c.gap != Gap::NEVER_ASKED) {
            ASSERT_EQ(CS.beginWindow(cec, asked), 1);
            CS.windowResponse(cec, CSP_BEGINDOWNLOAD, 0);
        }
        // Another user whose begin is still out when it leaves (an internal
        // command, which releases as soon as its writes are queued).
        if (c.gap == Gap::LATE_GRANT) {
            CS.beginWindow(cec, asked, CecStates::Asks::EVERY);
            CS.endWindow(cec, endIt);
        }
        // The hand-over.
        if (c.gap != Gap::NEVER_ASKED) {
            ASSERT_EQ(CS.endWindow(cec), 0);
        }
        switch (c.gap) {
            case Gap::NOTHING:
            case Gap::NEVER_ASKED:
                break;
            case Gap::OTHER_USER_LEAVES:
                CS.beginWindow(cec);
                CS.endWindow(cec, endIt);
                break;
            case Gap::LATE_GRANT:
                CS.windowResponse(cec, CSP_BEGINDOWNLOAD, 0, true, 0, endIt);
                break;
            case Gap::UNUSED_ENDED:
                ASSERT_TRUE(CS.endUnused(cec, endIt));
                break;
        }
        SmaNeedRoutes_MSG need;
        need.hw.msgtype = VN_SMANEEDSROUTES;
        need.sma_list.push_back(cec);
        vr.dispatch(&need);
        auto reqs = drain(out());
        ASSERT_FALSE(reqs.empty());
        const bool ended = c.gap != Gap::NOTHING;
        EXPECT_EQ(reqs.front()->hw.msgtype == CSP_BEGINDOWNLOAD, ended);
        size_t begins = 0;
        for (auto& m : reqs) begins += m->hw.msgtype == CSP_BEGINDOWNLOAD;
        EXPECT_EQ(begins, ended ? 1u : 0u);
        // The route task's own release ends the window once its writes are
        // done.
        if (ended) CS.windowResponse(cec, CSP_BEGINDOWNLOAD, 0);
        ends = 0;
        answerAll(reqs);
        answer();
        EXPECT_EQ(ends, 1u);
        EXPECT_EQ(CS.getWindowUseCount(cec), 0);
    }
}

// Late adapters come in one at a time, each bring-in taking a use of its
// CEC's window, which the adapter's link-up hands to the route task.
// However the route task groups their downloads (both before any reply, or
// one after the other), every use goes back exactly once: the count drops
// to 0 and the window ends once.
TEST_F(RouteDownloadTest, LateAdaptersOfOneCecGiveBackEveryWindowUse) {
    ASSERT_NO_FATAL_FAILURE(tables(1));
    ASSERT_EQ(f.adapters.size(), 8u);
    const loc_id_t cec = f.adapters[0];
    CS.addCec(cec);
    CecState::cec_state_t before = CecState::cec_state_t::UNKNOWN;
    CS.getCecState(cec, before);
    auto linkUp = [&](loc_id_t a) {
        Vnm_MSG m;
        m.hw.msgtype = VN_SMALINKUP;
        m.hw.loc = a;
        m.port = 0;
        vr.dispatch(&m);
    };
    for (bool together : {true, false}) {
        SCOPED_TRACE(together ? "together" : "one after the other");
        // The CEC has IPLed; two bring-ins took a use each and the window
        // was granted.
        CS.changeCecState(cec, CecState::cec_state_t::IPL_READY);
        ASSERT_EQ(CS.beginWindow(f.adapters[5]), 1);
        ASSERT_EQ(CS.beginWindow(f.adapters[6]), 2);
        CS.windowResponse(cec, CSP_BEGINDOWNLOAD, 0);
        ends = 0;
        linkUp(f.adapters[5]);
        if (!together) answer();
        linkUp(f.adapters[6]);
        answer();
        EXPECT_TRUE(vr.pendingLocs.empty());
        EXPECT_EQ(CS.getWindowUseCount(cec), 0);
        EXPECT_EQ(ends, 1u);
        // The service processor's answer to the end closes the window.
        CS.windowResponse(cec, CSP_ENDDOWNLOAD, 0);
    }
    CS.changeCecState(cec, before);
}

// A request names an adapter of a CEC again while another adapter of that
// CEC, from an earlier request, is still being downloaded (and another
// CEC's download runs too).  The CEC's counts start over with the adapter
// still under way counted: its window ends once both are done, and the
// whole download ends with the other CEC's (the new topology raised).
TEST_F(RouteDownloadTest, AdapterNamedAgainWhileAnotherOfItsCecDownloads) {
    ASSERT_NO_FATAL_FAILURE(tables(2));
    // a and b of one CEC, d of the other.
    const loc_id_t a = f.adapters[0];
    auto first = [&](bool sameCec) {
        return *std::find_if(f.adapters.begin() + 1, f.adapters.end(),
                             [&](loc_id_t l) { return (l.frame == a.frame) == sameCec; });
    };
    const loc_id_t b = first(true), d = first(false);
    ASSERT_NE(b.frame, d.frame);
    CS.addCec(a);
    CS.addCec(d);
    auto request = [&](std::initializer_list<loc_id_t> locs) {
        SmaNeedRoutes_MSG need;
        need.hw.msgtype = VN_SMANEEDSROUTES;
        need.sma_list.assign(locs);
        vr.dispatch(&need);
    };
    auto notA = [&](MSG* m) { return m->hw.loc.to_u32() != a.to_u32(); };
    request({a, b});
    request({d});
    // a is done; b's and d's route tables wait for their answers.
    answer({}, notA);
    ASSERT_EQ(successes(), 1u);
    ASSERT_EQ(vr.pendingLocs.size(), 2u);
    request({a});
    answer({}, notA);
    ASSERT_EQ(vr.pendingLocs.size(), 2u);
    EXPECT_EQ(ends, 0u) << "a's CEC ended its window under b's download";
    EXPECT_TRUE(vr.activeIdealDownLoad);
    EXPECT_FALSE(VNM_Glob::getNewTopology());
    auto rest = std::move(kept);
    kept.clear();
    answerAll(rest);
    answer();
    EXPECT_TRUE(vr.pendingLocs.empty());
    EXPECT_EQ(successes(), 3u);
    EXPECT_EQ(ends, 2u);
    EXPECT_EQ(CS.getWindowUseCount(a), 0);
    EXPECT_EQ(CS.getWindowUseCount(d), 0);
    EXPECT_FALSE(vr.activeIdealDownLoad);
    EXPECT_TRUE(VNM_Glob::getNewTopology());
    for (loc_id_t l : {a, d}) CS.windowResponse(l, CSP_ENDDOWNLOAD, 0);
}

TEST_F(RouteDownloadTest, AnotherNetworksAdapterIsNotRouted) {
    ASSERT_EQ(rfab::loadRecognized(db, 1, 0, 2, f), "");
    vr.start();
    loc_id_t other = f.adapters[0];
    other.network = 2;
    CS.addCec(other);
    SmaNeedRoutes_MSG need;
    need.hw.msgtype = VN_SMANEEDSROUTES;
    need.sma_list.push_back(other);
    VNM_Glob::setNewTopology(false);
    vr.dispatch(&need);
    EXPECT_TRUE(vr.pendingLocs.empty());
    ASSERT_EQ(vr.finishedLocs.size(), 1u);
    EXPECT_EQ(vr.finishedLocs.front().dlErrors.DBerrors, 1);
    // Nothing is in flight: the CEC completes at once.
    answer();
    EXPECT_EQ(ends, 1u);
    EXPECT_TRUE(VNM_Glob::getNewTopology());
}

// ------------------------------------------------------------------ deltas

std::string slurp(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// The route task's functions run on this thread here: what they hold is
// written first, as the task does before it waits.
std::string routeLog() {
    flushRouteLog();
    return slurp(ROUTE_LOG_PATH);
}
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}
// What the route log gained since `before` (its length then).
std::string logSince(size_t before) {
    const std::string all = routeLog();
    return before <= all.size() ? all.substr(before) : all;
}

struct Req {
    int type;
    uint32_t table;
    int corr;
    loc_id_t loc;
};
std::vector<Req> summary(const std::vector<std::unique_ptr<MSG>>& v) {
    std::vector<Req> out;
    for (const auto& m : v) {
        uint32_t table = fileOf(m.get());
        if (auto* o = dynamic_cast<OpenReadTable_MSG*>(m.get())) table = o->fileid;
        if (auto* r = dynamic_cast<ReadTableEntries_MSG*>(m.get())) table = r->fileid;
        out.push_back({int(m->hw.msgtype), table, int(m->hw.user1), m->hw.loc});
    }
    return out;
}
size_t countOf(const std::vector<Req>& v, int type, uint32_t table = 0, int corr = -1) {
    return size_t(std::count_if(v.begin(), v.end(), [&](const Req& r) {
        return r.type == type && (table == 0 || r.table == table) && (corr < 0 || r.corr == corr);
    }));
}

class DeltaTest : public RouteDownloadTest {
  protected:
    // The ideal tables of a plane of 32, no adapter downloaded yet.
    void tables() {
        ASSERT_EQ(rfab::loadRecognized(db, 1, 0, 2, f), "");
        vr.start();
        Vnm_MSG gen;
        gen.hw.msgtype = VN_GENERATEIDEALROUTES;
        vr.dispatch(&gen);
        ASSERT_TRUE(vr.RtTable);
        ASSERT_EQ(vr.RtTable->needNewRoutes(1), 0);
    }
    void queue(loc_id_t loc, int index) {
        deltaRoutes d;
        d.deltaLoc = loc;
        d.index = index;
        d.routes = {0x10ULL + uint64_t(index), 0x20ULL + uint64_t(index), 0x30ULL, 0x40ULL};
        vr.RtTable->DeltaRoutes.push_back(d);
    }
    static loc_id_t sibling(loc_id_t a, unsigned chip) {
        a.chip = chip;
        return a;
    }
    // The recable notice of an adapter, through the task's loop; the
    // requests it queued.
    std::vector<std::unique_ptr<MSG>> recable(loc_id_t moved, unsigned short ep,
                                              unsigned short oldScn, unsigned short newScn) {
        Vnm_MSG m;
        m.hw.msgtype = VN_SMARECABLE;
        m.hw.loc = moved;
        m.epid = ep;
        m.old_scn = oldScn;
        m.new_scn = newScn;
        vr.dispatch(&m);
        return drain(out());
    }
};

// Delta processing opens and ends its CEC's window around the CEC's
// batches; a backup does neither: the CEC keeps one window for every
// manager, so a backup's end closed the master's under the master's writes,
// and its begin opened one that nobody ended until the CEC's time-out.
// The trace tells only of a begin that went, and of no refusal for an end
// a backup does not send.
TEST_F(DeltaTest, OnlyTheMasterEndsItsDeltaWindow) {
    ASSERT_NO_FATAL_FAILURE(tables());
    const loc_id_t a = f.adapters[0];
    CS.addCec(a);
    const std::string idle = CS.CecStateStr(a);
    for (bool master : {true, false}) {
        SCOPED_TRACE(master ? "master" : "backup");
        VNM_Glob::setSNM(master);
        drain(out());
        queue(a, 3);
        const size_t mark = routeLog().size();
        vr.deltaProcessing(1, 3);
        const auto sent = summary(drain(out()));
        EXPECT_EQ(countOf(sent, CSP_BEGINDOWNLOAD), master ? 1u : 0u);
        EXPECT_EQ(countOf(sent, CSP_ENDDOWNLOAD), master ? 1u : 0u);
        const std::string log = logSince(mark);
        EXPECT_EQ(occurrences(log, "deltaProcessing - Calling CspBegin for"), master ? 1u : 0u)
            << log;
        // A backup's release sends no end: the CEC refused nothing.
        EXPECT_EQ(occurrences(log, "refused its window"), 0u) << log;
        EXPECT_EQ(occurrences(log, "a backup ends no window"), master ? 0u : 1u) << log;
        // No begin out: the backup's CEC waits for no answer.
        if (!master) {
            EXPECT_EQ(CS.CecStateStr(a), idle);
        }
        EXPECT_EQ(CS.getWindowUseCount(a), 0);
        CS.windowResponse(a, CSP_ENDDOWNLOAD, 0);
        vr.deltaLocList.clear();
    }
    VNM_Glob::setSNM(true);
}

// One batch per adapter with its indices in queue order, the adapters of
// one CEC one after the other inside one window use, CECs not ready kept.
TEST_F(DeltaTest, BatchesPerAdapterInsideOneWindowPerCec) {
    ASSERT_NO_FATAL_FAILURE(tables());
    const loc_id_t a1 = f.adapters[0], a2 = sibling(f.adapters[0], 2), b1 = f.adapters[1];
    ASSERT_NE(a1.frame * 16 + a1.uid, b1.frame * 16 + b1.uid);
    CS.addCec(a1);
    CS.addCec(b1);
    drain(out());

    // Nothing queued: no window is touched.
    size_t mark = routeLog().size();
    vr.deltaProcessing(1, 3);
    EXPECT_TRUE(drain(out()).empty());
    EXPECT_EQ(occurrences(logSince(mark), "deltaProcessing - Nothing in DeltaRoutes list."), 1u);

    // Three indices of one adapter (its CEC not listed: the head is sent).
    for (int i : {7, 3, 9}) queue(a1, i);
    vr.deltaProcessing(1, 3);
    auto reqs = drain(out());
    auto s = summary(reqs);
    ASSERT_EQ(vr.deltaLocList.size(), 1u);
    EXPECT_EQ(vr.deltaLocList.front().magic, 38);
    EXPECT_EQ(vr.deltaLocList.front().indices, (std::vector<int>{7, 3, 9}));
    EXPECT_EQ(countOf(s, CSP_BEGINDOWNLOAD), 1u);
    EXPECT_EQ(countOf(s, CSP_ENDDOWNLOAD), 1u);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5, 7), 1u);
    EXPECT_EQ(countOf(s, CSP_WRITETBL, 5, 7), 12u);
    EXPECT_EQ(countOf(s, CSP_CLOSETBL, 5, 7), 1u);
    // Each index and subtable reloaded from flash: an open and a close.
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5, 19) + countOf(s, CSP_CLOSETBL, 5, 19), 24u);
    // Operations answered that complete the batch: 12 x 3 + 2.
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5) + countOf(s, CSP_WRITETBL, 5) +
                  countOf(s, CSP_CLOSETBL, 5),
              38u);
    std::vector<uint32_t> offsets;
    for (const auto& m : reqs)
        if (m->hw.msgtype == CSP_WRITETBL) offsets.push_back(hwsim_be32(m.get(), 4));
    ASSERT_EQ(offsets.size(), 12u);
    EXPECT_EQ(offsets[0], 7u * 8);
    EXPECT_EQ(offsets[3], (3u * 1024 + 7) * 8);
    EXPECT_EQ(offsets[4], 3u * 8);
    EXPECT_EQ(offsets[8], 9u * 8);
    EXPECT_EQ(s.front().type, CSP_BEGINDOWNLOAD);
    // The batch's replies finish it; it leaves the list, its count stays.
    answerAll(reqs);
    EXPECT_TRUE(vr.deltaLocList.empty());
    EXPECT_EQ(vr.deltaDoneFinished, 1);
    EXPECT_EQ(vr.deltaDoneOk, 1);

    // A1, B1, A2 with both CECs ready: batches A1, A2, B1; A's window is
    // begun first and given back after B's was begun; B's at the end.
    vr.setDeltaReady(a1, 23);
    vr.setDeltaReady(b1, 23);
    queue(a1, 1);
    queue(b1, 2);
    queue(a2, 3);
    vr.deltaProcessing(1, 3);
    s = summary(drain(out()));
    std::vector<std::string> order;
    for (const Req& r : s) {
        if (r.type == CSP_BEGINDOWNLOAD || r.type == CSP_ENDDOWNLOAD)
            order.push_back(std::string(r.type == CSP_BEGINDOWNLOAD ? "begin " : "end ") +
                            (r.loc.frame == a1.frame && r.loc.uid == a1.uid ? "A" : "B"));
        if (r.type == CSP_OPENWRITETABLE && r.corr == 7)
            order.push_back(r.loc.to_u32() == a1.to_u32()   ? "A1"
                            : r.loc.to_u32() == a2.to_u32() ? "A2"
                                                            : "B1");
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"begin A", "A1", "A2", "begin B", "B1", "end A", "end B"}));
    EXPECT_EQ(vr.deltaLocList.size(), 3u);
    EXPECT_TRUE(vr.RtTable->DeltaRoutes.empty());
    vr.deltaLocList.clear();

    // A CEC listed and not ready keeps its changes for a later call.
    vr.setDeltaReady(b1, 24);
    queue(b1, 4);
    queue(b1, 5);
    mark = routeLog().size();
    vr.deltaProcessing(1, 3);
    EXPECT_TRUE(drain(out()).empty());
    EXPECT_EQ(vr.RtTable->DeltaRoutes.size(), 2u);
    EXPECT_GE(occurrences(logSince(mark), "Cannot download delta's to:"), 2u);
    // Ready now (system information): sent once.
    vr.setDeltaReady(b1, 23);
    vr.deltaProcessing(1, 3);
    s = summary(drain(out()));
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5, 7), 1u);
    EXPECT_EQ(countOf(s, CSP_WRITETBL, 5, 7), 8u);
    EXPECT_TRUE(vr.RtTable->DeltaRoutes.empty());
}

// Replies count against the first unfinished batch of their adapter; a
// failed one marks it failed, and the tally keeps finished batches.
TEST_F(DeltaTest, RepliesFinishTheOldestBatchFirst) {
    ASSERT_NO_FATAL_FAILURE(tables());
    const loc_id_t a = f.adapters[0];
    CS.addCec(a);
    queue(a, 1);
    vr.deltaProcessing(2, 2);
    queue(a, 2);
    queue(a, 3);
    vr.deltaProcessing(2, 2);
    ASSERT_EQ(vr.deltaLocList.size(), 2u);
    EXPECT_EQ(vr.deltaLocList.front().magic, 6);
    EXPECT_EQ(vr.deltaLocList.back().magic, 10);
    auto reqs = drain(out());
    // Path repairs go to the delta table with the commit mode, no flash.
    auto s = summary(reqs);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 0x8005, 7), 2u);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 0, 19), 0u);
    for (const auto& m : reqs)
        if (m->hw.msgtype == CSP_OPENWRITETABLE) {
            EXPECT_EQ(m_byte(m.get(), 20), 2);
        }
    bool failedOne = false;
    answerAll(reqs, [&](MSG* m) {
        if (failedOne || m->hw.msgtype != CSP_WRITETBL) return false;
        return failedOne = true;
    });
    EXPECT_TRUE(vr.deltaLocList.empty());
    EXPECT_EQ(vr.deltaDoneFinished, 2);
    EXPECT_EQ(vr.deltaDoneFailed, 1);
    const size_t mark = routeLog().size();
    vr.showTally(0);
    EXPECT_EQ(
        occurrences(logSince(mark), " Success Deltas=1    CSP errors=1    Failed=1    Finished=2"),
        1u);
}

// ------------------------------------------------------------------ recabling

// An adapter found at another switch port: every adapter with routes gets
// one delta batch toward it; the adapter itself its full tables by its
// CEC's state, or, in a state where nothing may be sent, no pending entry.
TEST_F(DeltaTest, RecabledAdapterIsRerouted) {
    ASSERT_NO_FATAL_FAILURE(begin(4));
    answer();
    ASSERT_EQ(successes(), 4u);
    const loc_id_t moved = f.adapters[0];
    for (size_t i = 1; i < 4; ++i) vr.setDeltaReady(f.adapters[i], 23);
    unsigned short oldScn = 0, ep = 0, newScn = 0, other = 0;
    DBaccess().getEP(moved, oldScn, ep);
    DBaccess().getEP(f.adapters[5], newScn, other);
    EP_map().setCurrentSCN(1, ep, newScn);
    // The CEC is in no state for downloads: the deltas go, the adapter is
    // finished at once.
    auto reqs = recable(moved, ep, oldScn, newScn);
    auto s = summary(reqs);
    ASSERT_EQ(vr.deltaLocList.size(), 3u);
    for (const deltaLocs& d : vr.deltaLocList) {
        EXPECT_EQ(d.magic, 14);
        EXPECT_EQ(d.indices, std::vector<int>{int(ep)});
        EXPECT_NE(d.sentLoc.to_u32(), moved.to_u32());
    }
    EXPECT_EQ(countOf(s, CSP_WRITETBL, 5, 7), 12u);
    EXPECT_EQ(countOf(s, CSP_BEGINDOWNLOAD), 3u);
    EXPECT_EQ(countOf(s, CSP_ENDDOWNLOAD), 3u);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5, 3), 0u);
    EXPECT_TRUE(vr.pendingLocs.empty());
    EXPECT_FALSE(vr.activeIdealDownLoad);
    answerAll(reqs);
    EXPECT_EQ(vr.deltaDoneFinished, 3);
    EXPECT_EQ(vr.deltaDoneFailed, 0);

    // IPL-ready: the moved adapter's full tables with correlator 3, the
    // flash reloads after them, one window use begun and given back.
    CS.changeCecState(moved, CecState::cec_state_t::IPL_READY);
    ends = 0;
    reqs = recable(moved, ep, oldScn, newScn);
    s = summary(reqs);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5, 3), 1u);
    // Four reloads per delta batch and four after the full route table.
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5, 19), 3u * 4 + 4);
    EXPECT_EQ(countOf(s, CSP_BEGINDOWNLOAD), 4u);  // three delta CECs and the moved one's
    ASSERT_EQ(vr.pendingLocs.size(), 1u);
    EXPECT_EQ(vr.pendingLocs.front().scn, newScn);
    EXPECT_EQ(vr.pendingLocs.front().whichSmaNeedsRoutes, 0);
    answerAll(reqs);
    answer();
    EXPECT_TRUE(vr.pendingLocs.empty());
    EXPECT_EQ(vr.numRecable, 2);
    EXPECT_EQ(vr.finishedLocs.back().sentLoc.to_u32(), moved.to_u32());
    EXPECT_TRUE(vr.finishedLocs.back().success);
    EXPECT_FALSE(vr.activeIdealDownLoad);
    EXPECT_TRUE(VNM_Glob::getNewTopology());
    EXPECT_EQ(ends, 1u);

    EP_map().setCurrentSCN(1, ep, oldScn);
}

// The recabled adapter's own window is refused or its request gets no
// answer, the route task its CEC's only user.  Refused, the writes are
// refused as outside any window and the download's end gives the use back
// but sends no end download, none being open (an end download went for a
// window never opened).  Unanswered (a return code, no status of the
// service processor's), the window does not count as open: the CEC stays
// IPL-ready under the download, and the end gives the use back and ends
// the window the CEC may have opened (the reply counted as granted: the
// table held the window open and the CEC in its download state though the
// CEC never answered).
TEST_F(DeltaTest, ARecableRefusedOrUnansweredItsWindowIsNotOpen) {
    struct Row {
        const char* name;
        int rc;
        unsigned char status;
        size_t ends;
    };
    const Row rows[] = {{"refused", RC_CSP_ERROR, 6, 0},
                        {"timed out", RC_TIMEOUT, 0, 1},
                        {"not sent", RC_HS_ERROR, 0, 1}};
    ASSERT_NO_FATAL_FAILURE(begin(1));
    answer();
    const loc_id_t moved = f.adapters[0];
    unsigned short oldScn = 0, ep = 0, newScn = 0, other = 0;
    DBaccess().getEP(moved, oldScn, ep);
    DBaccess().getEP(f.adapters[5], newScn, other);
    EP_map().setCurrentSCN(1, ep, newScn);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CS.changeCecState(moved, CecState::cec_state_t::IPL_READY);
        ends = 0;
        auto reqs = recable(moved, ep, oldScn, newScn);
        ASSERT_EQ(countOf(summary(reqs), CSP_BEGINDOWNLOAD), 1u);
        for (auto& m : reqs) {
            if (m->hw.msgtype != CSP_BEGINDOWNLOAD) continue;
            m->returncode = r.rc;
            dynamic_cast<CSP_MSG&>(*m).csp.status = r.status;
            vr.dispatch(m.get());
        }
        CecState::cec_state_t under = CecState::cec_state_t::UNKNOWN;
        CS.getCecState(moved, under);
        EXPECT_EQ(under, CecState::cec_state_t::IPL_READY) << CS.CecStateStr(moved);
        EXPECT_EQ(CS.getWindowUseCount(moved), 1);
        auto refused = [](MSG* m) { return m->hw.msgtype == CSP_OPENWRITETABLE; };
        answerAll(reqs, refused);
        answer(refused);
        EXPECT_TRUE(vr.pendingLocs.empty());
        EXPECT_FALSE(vr.finishedLocs.back().success);
        EXPECT_EQ(CS.getWindowUseCount(moved), 0);
        EXPECT_EQ(ends, r.ends);
        CS.windowResponse(moved, CSP_ENDDOWNLOAD, 0);
    }
    EP_map().setCurrentSCN(1, ep, oldScn);
}

// An adapter recabled again and again while the other CECs are not ready
// for deltas: each source keeps one record toward it, and is sent one
// batch of that one index once its CEC is ready.
TEST_F(DeltaTest, RepeatedRecablesWhileHeldKeepOneRecordPerSource) {
    ASSERT_NO_FATAL_FAILURE(begin(4));
    answer();
    ASSERT_EQ(successes(), 4u);
    const loc_id_t moved = f.adapters[0];
    // The moved adapter's CEC takes no download (the states stay for the
    // later cases).
    CecState::cec_state_t was = CecState::cec_state_t::UNKNOWN;
    CS.getCecState(moved, was);
    CS.changeCecState(moved, CecState::cec_state_t::INITIAL);
    // Ready once (the CEC gets its row), then not.
    for (size_t i = 1; i < 4; ++i) {
        vr.setDeltaReady(f.adapters[i], 23);
        vr.setDeltaReady(f.adapters[i], 24);
    }
    unsigned short scn = 0, ep = 0;
    DBaccess().getEP(moved, scn, ep);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(countOf(summary(recable(moved, ep, scn, scn)), CSP_WRITETBL, 5, 7), 0u);
    ASSERT_EQ(vr.RtTable->DeltaRoutes.size(), 3u);
    for (const deltaRoutes& d : vr.RtTable->DeltaRoutes) EXPECT_EQ(d.index, int(ep));

    for (size_t i = 1; i < 4; ++i) vr.setDeltaReady(f.adapters[i], 23);
    vr.deltaProcessing(1, 3);
    auto reqs = drain(out());
    ASSERT_EQ(vr.deltaLocList.size(), 3u);
    for (const deltaLocs& d : vr.deltaLocList) EXPECT_EQ(d.indices, std::vector<int>{int(ep)});
    EXPECT_EQ(countOf(summary(reqs), CSP_WRITETBL, 5, 7), 12u);
    answerAll(reqs);
    EXPECT_EQ(vr.deltaDoneFinished, 3);
    EXPECT_TRUE(vr.RtTable->DeltaRoutes.empty());
    CS.changeCecState(moved, was);
}

// ------------------------------------------------------------------ path errors

class PathErrorTest : public DeltaTest {
  protected:
    void build() {
        ASSERT_EQ(rfab::loadRecognized(db, 2, 0, 2, f), "");
        vr.start();
        Vnm_MSG gen;
        gen.hw.msgtype = VN_GENERATEIDEALROUTES;
        vr.dispatch(&gen);
        ASSERT_TRUE(vr.RtTable);
        vr.establishEndPoints();
        DBaccess dba;
        for (loc_id_t a : f.adapters) {
            unsigned short scn = 0, id = 0;
            ASSERT_EQ(dba.getEP(a, scn, id), 0);
            byId[id] = a;
        }
    }
    void setLink(loc_id_t loc, unsigned port, status_t st) {
        loc_id_t nbr{};
        unsigned nport = 0;
        ASSERT_EQ(db.getNeighbor(loc, port, nbr, nport), 0);
        ASSERT_EQ(db.setStatus(loc, port, st), 0);
        if (nbr.to_u32() != 0) db.setStatus(nbr, nport, st);
    }
    void pathErr(loc_id_t src, uint32_t index) {
        Vnm_MSG m;
        m.hw.msgtype = VN_SMAPATHERR;
        m.hw.loc = src;
        m.index = index;
        m.table = 3;
        vr.dispatch(&m);
    }
    std::map<int, loc_id_t> byId;
};

TEST_F(PathErrorTest, RepairedNotFaultyAndUnrepairable) {
    ASSERT_NO_FATAL_FAILURE(build());
    loc_id_t src = byId.at(0);
    CS.addCec(src);
    ASSERT_EQ(vr.RtTable->needNewRoutes(1), 0);
    loc_id_t s0 = src;
    ASSERT_EQ(vr.RtTable->generateAdapterRoutes(s0), 0);
    drain(out());

    // Not faulty: nothing is downloaded, nothing queued.
    size_t mark = routeLog().size();
    pathErr(src, 20);
    EXPECT_TRUE(drain(out()).empty());
    EXPECT_TRUE(vr.RtTable->DeltaRoutes.empty());
    EXPECT_EQ(occurrences(logSince(mark), "SmaPathErr - The path is not faulty."), 1u);

    // Route 0 toward dest crosses a link that goes down: the repaired
    // routes go out as one (2, 2) batch, and one path word is read back.
    DBaccess dba;
    RouteWord w;
    w.route = vr.RtTable->adapt_rtbl_ptr[0]->getRoute(20, 0);
    loc_id_t end{}, mid{};
    unsigned p0 = 0, p1 = 0;
    ASSERT_EQ(dba.getNeighbor(src, 0, end, p0), 0);
    ASSERT_EQ(dba.getNeighbor(end, w.getRouteNibble(1), mid, p1), 0);
    setLink(mid, w.getRouteNibble(2), POWERED_OFF);
    ASSERT_EQ(vr.RtTable->needNewRoutes(1), 0);
    mark = routeLog().size();
    pathErr(src, 0x10000 + 20);  // the high half is not the destination
    auto reqs = drain(out());
    auto s = summary(reqs);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 0x8005, 7), 1u);
    EXPECT_EQ(countOf(s, CSP_WRITETBL, 0x8005, 7), 4u);
    EXPECT_EQ(countOf(s, CSP_CLOSETBL, 0x8005, 7), 1u);
    EXPECT_EQ(countOf(s, CSP_OPENREADTABLE, 0x8006, 9), 1u);
    ASSERT_EQ(countOf(s, CSP_READTBL, 0x8006, 0x21), 1u);
    for (const auto& m : reqs) {
        if (m->hw.msgtype == CSP_WRITETBL) {
            uint64_t word = 0;
            for (int i = 0; i < 8; ++i) word = word << 8 | m_byte(m.get(), 20 + i);
            EXPECT_NE(word, 0u);  // no zero route reaches the adapter
        }
        if (auto* r = dynamic_cast<ReadTableEntries_MSG*>(m.get())) {
            EXPECT_EQ(r->realoffset, src.chip * 0x2000u + 20 * 8);
        }
    }
    EXPECT_TRUE(vr.RtTable->DeltaRoutes.empty());
    ASSERT_EQ(vr.deltaLocList.size(), 1u);
    EXPECT_EQ(vr.deltaLocList.front().indices, std::vector<int>{20});
    // The read-back prints exactly one word.
    for (auto& m : reqs)
        if (auto* r = dynamic_cast<ReadTableEntries_MSG*>(m.get())) {
            static const uint8_t data[16] = {0x28, 0, 0, 0x10, 0, 0x14, 0, 0,
                                             1,    2, 3, 4,    5, 6,    7, 8};
            r->returncode = 0;
            r->dataoffset = data;
            r->bytecount = 16;
            vr.dispatch(r);
        }
    const std::string got = logSince(mark);
    EXPECT_EQ(occurrences(got, "SmaPathErr. dest_id=20"), 1u);
    EXPECT_EQ(occurrences(got, "Path - 0\t\t 0x2800001000140000"), 1u);
    EXPECT_EQ(occurrences(got, "Path - 1"), 0u);
    setLink(mid, w.getRouteNibble(2), INITIALIZED);

    // Both ends' adapter links down: cannot be repaired, event 4061.
    setLink(src, 0, POWERED_OFF);
    setLink(byId.at(32 + 20), 0, POWERED_OFF);
    ASSERT_EQ(vr.RtTable->needNewRoutes(1), 0);
    mark = routeLog().size();
    const size_t events = occurrences(slurp(EVENTS), " event=4061 ");
    pathErr(src, 20);
    EXPECT_TRUE(drain(out()).empty());
    EXPECT_EQ(occurrences(logSince(mark), "SmaPathErr: ERROR in ERROR in handleBadPath."), 1u);
    EXPECT_EQ(occurrences(slurp(EVENTS), " event=4061 "), events + 1);
    for (const deltaRoutes& d : vr.RtTable->DeltaRoutes)
        for (uint64_t r : d.routes) EXPECT_NE(r, 0u);
    setLink(src, 0, INITIALIZED);
    setLink(byId.at(32 + 20), 0, INITIALIZED);

    // The self-sent request queues no placeholder.
    vr.sendSmaPathErr(src, 5);
    EXPECT_TRUE(vr.RtTable->DeltaRoutes.empty());
    auto mine = drain(own());
    ASSERT_EQ(mine.size(), 1u);
    auto* v = dynamic_cast<Vnm_MSG*>(mine.front().get());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->index, 5u);
    EXPECT_EQ(v->table, 3u);
}

// ------------------------------------------------------------------ internal test command

class InternalTest : public DeltaTest {
  protected:
    std::vector<Req> run(int option, uint32_t input, loc_id_t loc, std::string* log = nullptr) {
        drain(out());
        const size_t mark = routeLog().size();
        Vnm_MSG m;
        m.hw.msgtype = VN_INTERNAL;
        m.hw.loc = loc;
        m.hw.user1 = static_cast<uint8_t>(option);
        m.hw.vport = input;
        vr.dispatch(&m);
        if (log != nullptr) *log = logSince(mark);
        return summary(drain(out()));
    }
    static void writeFile(const char* path, const std::string& text, mode_t mode) {
        ::unlink(path);
        std::ofstream(path) << text;
        ::chmod(path, mode);
    }
};

TEST_F(InternalTest, OptionsAndTheirRequests) {
    ASSERT_NO_FATAL_FAILURE(tables());
    const loc_id_t a = f.adapters[0];
    CS.addCec(a);
    vr.establishEndPoints();
    ASSERT_EQ(vr.Num_EndPts, 32);
    const unsigned char c = static_cast<unsigned char>(a.chip);

    struct Row {
        int option;
        uint32_t input;
        const char* line;
        // (type, table, correlator, count) between the window's begin and end
        std::vector<std::tuple<int, uint32_t, int, size_t>> reqs;
        bool window;
    };
    const std::vector<Row> rows = {
        {14,
         0,
         "Internal - Manual route MPflag adapter download - 1",
         {{CSP_OPENWRITETABLE, 3, 0, 1}, {CSP_WRITETBL, 3, 0, 1}, {CSP_CLOSETBL, 3, 0, 1}},
         true},
        {15,
         0,
         "Internal - Manual route MPflag adapter download - 0",
         {{CSP_WRITETBL, 3, 0, 1}},
         true},
        {16,
         0,
         "Internal - Manual path MPflag adapter download - 1",
         {{CSP_WRITETBL, 3, 0, 1}},
         true},
        {17,
         0,
         "Internal - Manual path MPflag adapter download - 0",
         {{CSP_WRITETBL, 3, 0, 1}},
         true},
        {19,
         0,
         "Internal - Manual CSP Upload",
         {{CSP_OPENREADTABLE, 5, 0, 4}, {CSP_READTBL, 5, 0, 4}, {CSP_CLOSETBL, 5, 9, 4}},
         true},
        {20,
         0,
         "Internal - uploading Route MP_flags",
         {{CSP_OPENREADTABLE, 3, 0, 2}, {CSP_READTBL, 3, 0, 2}, {CSP_CLOSETBL, 3, 9, 2}},
         true},
        {21,
         0,
         "Internal - updating Paths from Flash",
         {{CSP_OPENWRITETABLE, 6, 19, 1}, {CSP_CLOSETBL, 6, 19, 1}},
         true},
        {21,
         1,
         "Internal - updating Routes from Flash",
         {{CSP_OPENWRITETABLE, 5, 19, 1}, {CSP_CLOSETBL, 5, 19, 1}},
         true},
        {12,
         0,
         "Internal - Delta routes manual adapter upload.",
         {{CSP_OPENREADTABLE, 0x8005, 9, 4},
          {CSP_READTBL, 0x8005, 9, 4},
          {CSP_CLOSETBL, 0x8005, 9, 4}},
         true},
        {5,
         0,
         "Internal - Delta paths manual adapter dl. 0x28 opt.",
         {{CSP_OPENWRITETABLE, 0x8006, 7, 1},
          {CSP_WRITETBL, 0x8006, 7, 1},
          {CSP_CLOSETBL, 0x8006, 7, 1}},
         true},
        {2,
         0,
         "Internal - Manual Flash Route download.",
         {{CSP_OPENWRITETABLE, 5, 1, 1}, {CSP_WRITETBL, 5, 1, 4}, {CSP_CLOSETBL, 5, 1, 1}},
         true},
        {23, 0, "Internal - Sending GetCspSysInfo to frame: ", {{CSP_GETSYSINFO, 0, -1, 1}}, false},
        {26, 0, "Internal - Unsupported manual download option.", {}, false},
        {0, 5, "Internal - List of Pending SMA's", {}, false},
    };
    for (const Row& r : rows) {
        std::string log;
        auto s = run(r.option, r.input, a, &log);
        SCOPED_TRACE("option " + std::to_string(r.option) + " input " + std::to_string(r.input));
        EXPECT_EQ(occurrences(log, r.line), 1u) << log;
        size_t own = 0;
        for (const auto& [type, table, corr, n] : r.reqs) {
            EXPECT_EQ(countOf(s, type, table, corr), n) << type << " " << table;
            own += countOf(s, type, table, corr);
        }
        EXPECT_EQ(countOf(s, CSP_BEGINDOWNLOAD), r.window ? 1u : 0u);
        EXPECT_EQ(countOf(s, CSP_ENDDOWNLOAD), r.window ? 1u : 0u);
        if (r.window && !s.empty()) {
            EXPECT_EQ(s.front().type, CSP_BEGINDOWNLOAD);
            EXPECT_EQ(s.back().type, CSP_ENDDOWNLOAD);
        }
    }
    EXPECT_EQ(vr.internalStore, 0);  // option 0 with 5 reset it

    // The value of the MP-flag writes and their place.
    auto flags = [&](int option) {
        drain(out());
        Vnm_MSG m;
        m.hw.msgtype = VN_INTERNAL;
        m.hw.loc = a;
        m.hw.user1 = static_cast<uint8_t>(option);
        vr.dispatch(&m);
        std::pair<uint32_t, int> got{0, -1};
        for (auto& q : drain(out())) {
            if (auto* o = dynamic_cast<OpenWriteTable_MSG*>(q.get())) got.first = o->realoffset;
            if (q->hw.msgtype == CSP_WRITETBL) got.second = m_byte(q.get(), 20);
        }
        return got;
    };
    EXPECT_EQ(flags(14), (std::pair<uint32_t, int>{48u + 4 * c, 1}));
    EXPECT_EQ(flags(15), (std::pair<uint32_t, int>{48u + 4 * c, 0}));
    EXPECT_EQ(flags(16), (std::pair<uint32_t, int>{112u + 4 * c, 1}));
    EXPECT_EQ(flags(17), (std::pair<uint32_t, int>{112u + 4 * c, 0}));

    // Path deltas carry the option byte of their option, for this source.
    unsigned short scn = 0, ep = 0;
    DBaccess().getEP(a, scn, ep);
    for (auto [option, byte] : {std::pair{11, 0x2F}, std::pair{8, 0x27}, std::pair{5, 0x28}}) {
        drain(out());
        Vnm_MSG m;
        m.hw.msgtype = VN_INTERNAL;
        m.hw.loc = a;
        m.hw.user1 = static_cast<uint8_t>(option);
        vr.dispatch(&m);
        for (auto& q : drain(out()))
            if (q->hw.msgtype == CSP_WRITETBL) {
                EXPECT_EQ(m_byte(q.get(), 20), byte) << option;
                uint64_t word = 0;
                for (int i = 0; i < 8; ++i) word = word << 8 | m_byte(q.get(), 20 + i);
                EXPECT_EQ(word, PathTable::getPathDelta(ep, 0,
                                                        option == 11  ? 0
                                                        : option == 8 ? 7
                                                                      : 3));
            }
    }

    // Options 24 and 25 send the route task a request of its own.
    drain(own());
    run(24, 7, a);
    run(25, 0x12345, a);
    auto mine = drain(own());
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0]->hw.msgtype, VN_SMAPATHERR);
    EXPECT_EQ(dynamic_cast<Vnm_MSG*>(mine[0].get())->index, 7u);
    EXPECT_EQ(mine[1]->hw.msgtype, VN_SMARECABLE);
    EXPECT_EQ(dynamic_cast<Vnm_MSG*>(mine[1].get())->new_scn, 0x2345);
    EXPECT_EQ(dynamic_cast<Vnm_MSG*>(mine[1].get())->epid, ep);
}

TEST_F(InternalTest, NoIdealTablesAndUnsafeInputFiles) {
    ASSERT_EQ(rfab::loadRecognized(db, 1, 0, 2, f), "");
    vr.start();
    const loc_id_t a = f.adapters[0];
    CS.addCec(a);
    std::string log;
    for (int option : {2, 5, 22}) {
        auto s = run(option, 0, a, &log);
        EXPECT_EQ(occurrences(log, "Internal - no ideal tables"), 1u) << option;
        EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE), 0u) << option;
    }

    // The route words of the test input file: two words per subtable.
    const char* routes = "/tmp/Routing.routes.in";
    writeFile(routes, "1 2\n3 4 5 6\n7\t8", 0644);
    auto s = run(3, 0, a, &log);
    EXPECT_EQ(occurrences(log, "getRoutesFromFile. regs in vector: 8"), 1u) << log;
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5, 7), 1u);
    EXPECT_EQ(countOf(s, CSP_WRITETBL, 5, 7), 4u);
    EXPECT_EQ(vr.internalStore, 2);
    // Input 1: the delta table with the commit mode 2.
    s = run(3, 1, a, &log);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 0x8005, 7), 1u);
    // Writable by others, or a link to a file: refused, nothing written.
    writeFile(routes, "1 2 3 4", 0666);
    s = run(3, 0, a, &log);
    EXPECT_EQ(occurrences(log, "refused: writable by group or others"), 1u) << log;
    EXPECT_EQ(countOf(s, CSP_WRITETBL), 0u);
    writeFile("/tmp/words.real", "1 2 3 4", 0644);
    ::unlink(routes);
    ASSERT_EQ(::symlink("/tmp/words.real", routes), 0);
    s = run(3, 0, a, &log);
    EXPECT_EQ(occurrences(log, "refused: a symbolic link"), 1u) << log;
    EXPECT_EQ(countOf(s, CSP_WRITETBL), 0u);
    ::unlink(routes);
    ::unlink("/tmp/words.real");
    // Paths: words read up to the first token that is not a number.
    writeFile("/tmp/Routing.paths.in", "2800001000140000 10 zz 11", 0600);
    s = run(4, 0, a, &log);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 0x8006, 7), 1u);
    EXPECT_EQ(vr.internalStore, 2);
    ::unlink("/tmp/Routing.paths.in");
}

}  // namespace
