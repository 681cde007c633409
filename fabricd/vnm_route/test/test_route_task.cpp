// The route task's object in this process: the ideal tables chosen by the
// plane size, the transfer layer's requests, and full downloads driven by
// answering the requests it queued, with a generator replaced while they
// run and a write the service processor refuses.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CecState.h"
#include "route_fabric.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_route/path_generator.h"
#include "vnm_route/route_adapter.h"
#include "vnm_route/route_generator.h"
#include "vnm_route/route_io.h"
#include "vnm_route/route_task.h"

namespace {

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
    EXPECT_TRUE(drain(out()).empty());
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
    // Answers every queued table request, in order, as the service
    // processor would; `fail` picks requests to refuse with a status.
    size_t answer(const std::function<bool(MSG*)>& fail = {}) {
        size_t answered = 0;
        for (int round = 0; round < 20; ++round) {
            auto reqs = drain(out());
            if (reqs.empty()) break;
            for (auto& m : reqs) {
                if (fileOf(m.get()) == 0) {
                    ends += m->hw.msgtype == CSP_ENDDOWNLOAD;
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
    size_t successes() const {
        size_t n = 0;
        for (const routeLocs& r : vr.finishedLocs) n += r.success;
        return n;
    }

    rfab::Loaded f;
    VNM_Route vr;
    size_t ends = 0;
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
    EXPECT_TRUE(vr.pendingLocs.empty());
    ASSERT_EQ(vr.finishedLocs.size(), 2u);
    EXPECT_EQ(successes(), 1u);
    for (const routeLocs& r : vr.finishedLocs) {
        if (r.sentLoc.to_u32() == victim.to_u32()) {
            EXPECT_EQ(r.dlErrors.CSPerrors, 1);
        }
    }
    EXPECT_EQ(ends, 2u);
    EXPECT_FALSE(vr.activeIdealDownLoad);
}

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

}  // namespace
