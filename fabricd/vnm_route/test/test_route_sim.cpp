// The route task's loop in this process against the hardware-server
// simulator, through the transfer layer, as the daemon runs it: the test
// puts the internal test command and path errors on the route queue and
// reads the requests in the simulator's log, the tables it holds and the
// route log.  The bring-up's part (the window of a CEC's first download)
// is played by the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "CecState.h"
#include "fabricgen/fabricgen.h"
#include "fabricmap/initlog.h"
#include "live_bytes.h"
#include "route_fabric.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_route/route_adapter.h"
#include "vnm_route/route_base.h"
#include "vnm_route/route_dbaccess.h"
#include "vnm_route/route_generator.h"
#include "vnm_route/route_logging.h"
#include "vnm_route/route_task.h"
#include "xfer_fixture.h"

namespace {

constexpr const char* SCENARIO = "/tmp/vnm_route_sim.scn";
constexpr const char* EVENTS = "/tmp/vnm_route_sim_events.txt";

struct Env : ::testing::Environment {
    void SetUp() override {
        // Option 12's pauses and the windows' time-outs, shortened.
        ::setenv("QV_TIME_SCALE", "0.1", 1);
        ::setenv("XLOG_STANDIN_FILE", EVENTS, 1);
    }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

using live::be32;
using live::be64;
using live::bytes_of;

uint32_t csp(unsigned cec) { return fabricgen::kCecVport + cec; }

std::string slurpFile(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}
std::string hex16(uint64_t w) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%.16llx", static_cast<unsigned long long>(w));
    return b;
}

// A request of the simulator's log as the checks name it.
struct Req {
    unsigned type;
    uint32_t table;  // 0: not a table request
    int user1;
    unsigned frame;
    bool replied;
    std::vector<uint8_t> b;  // payload bytes
};

class RouteSimTest : public XferFixture {
  protected:
    void SetUp() override {
        auto shape = fabricgen::Shape::uniform(1, 1, 0, 2);
        shape.cecs = 2;
        ASSERT_EQ(rfab::loadRecognized(db, shape, f), "");
        fabricgen::Fabric::CspOptions o;
        o.states = {"window"};
        ASSERT_EQ(f.fabric.writeScenario(SCENARIO, true, o), "");
        ASSERT_NO_FATAL_FAILURE(start_simulator(sim, SCENARIO));
        out = std::make_unique<XferLib>();
        ASSERT_EQ(out->Init(), 0);
        ASSERT_TRUE(register_connection(XferLib::connection().get_handle()));
        static bool vports = false;
        if (!vports) {
            vports = true;
            for (unsigned cec : {1u, 2u}) {
                XferLib::vports().NewCSP(csp(cec));
                XferLib::vports().CSPFrame(csp(cec), cec);
                XferLib::vports().CSPID(csp(cec), 1);
            }
        }
        run_layer();
        VNM_Glob::setSNM(true);
        for (loc_id_t a : f.adapters) {
            CS.addCec(a);
            unsigned short scn = 0, id = 0;
            ASSERT_EQ(DBaccess().getEP(a, scn, id), 0);
            endpoints[a.to_u32()] = {scn, id};
        }
        task = std::thread([this] { vr.routeMain(); });
        Vnm_MSG* gen = new Vnm_MSG;
        gen->hw.msgtype = VN_GENERATEIDEALROUTES;
        put(gen);
        ASSERT_TRUE(logged("GenIdealTables - GENERATEIDEAL completed successfully.", 1));
    }
    void TearDown() override {
        stopTask();
        XferFixture::TearDown();
        rfab::clear(db);
    }
    void stopTask() {
        if (!task.joinable()) return;
        Vnm_MSG* e = new Vnm_MSG;
        e->hw.msgtype = VN_VNMEXIT;
        put(e);
        task.join();
    }

    static void put(MSG* m) { MSGtbl::msgtbl[ROUTE_MSGQ].PutMsg(m); }
    static loc_id_t adapter(unsigned cec, unsigned chip) {
        loc_id_t l{};
        l.network = 1;
        l.type = SMA;
        l.frame = cec;
        l.uid = 1;
        l.chip = chip;
        return l;
    }
    // What the route log gained since `mark` (its length then).
    static std::string logSince(size_t mark) {
        const std::string all = slurpFile(ROUTE_LOG_PATH);
        return mark <= all.size() ? all.substr(mark) : all;
    }
    static size_t logMark() { return slurpFile(ROUTE_LOG_PATH).size(); }
    bool logged(const std::string& line, size_t n, size_t mark = 0) {
        const bool ok =
            eventually([&] { return occurrences(logSince(mark), line) >= n; }, PATIENCE);
        if (!ok) ADD_FAILURE() << "route log lacks " << n << " x \"" << line << "\"";
        return ok;
    }
    void internal(unsigned option, uint32_t input, loc_id_t loc) {
        Vnm_MSG* m = new Vnm_MSG;
        m->hw.msgtype = VN_INTERNAL;
        m->hw.loc = loc;
        m->hw.user1 = static_cast<uint8_t>(option);
        m->hw.vport = input;
        put(m);
    }
    void pathError(loc_id_t src, uint32_t index) {
        Vnm_MSG* m = new Vnm_MSG;
        m->hw.msgtype = VN_SMAPATHERR;
        m->hw.loc = src;
        m->index = index;
        m->table = 3;
        put(m);
    }
    // The window the bring-up opens for a CEC's downloads: one use of it.
    static void bringUpWindow(loc_id_t a) {
        CS.beginWindow(a);
        pkt.CspBeginDownload(a, 1800, 0, 0);
        pkt.QueueRequests(0);
    }
    // The full download of one adapter, inside the window the bring-up
    // opens for it (and closes again once the route task is done).
    void startDownload(loc_id_t a) {
        bringUpWindow(a);
        auto* need = new SmaNeedRoutes_MSG;
        need->hw.msgtype = VN_SMANEEDSROUTES;
        need->sma_list.push_back(a);
        put(need);
    }
    void download(loc_id_t a) {
        const size_t mark = logMark();
        startDownload(a);
        ASSERT_TRUE(logged("pathMPflagsBcast - DOWNLOAD COMPLETED.", 1, mark));
        if (CS.endWindow(a) == 0) pkt.CspEndDownload(a);
        pkt.QueueRequests(0);
    }
    // Requests to the CECs since `from`.
    std::vector<Req> since(size_t from) {
        std::vector<Req> v;
        auto all = sim->request_log();
        for (size_t i = from; i < all.size(); ++i) {
            const auto& r = all[i];
            if (r.frame != 1 && r.frame != 2) continue;
            Req q{r.msgtype, 0, r.user1, unsigned(r.frame), r.replied_ms >= 0, bytes_of(r.payload)};
            if (r.msgtype == CSP_OPENWRITETABLE || r.msgtype == CSP_OPENREADTABLE ||
                r.msgtype == CSP_WRITETBL || r.msgtype == CSP_READTBL || r.msgtype == CSP_CLOSETBL)
                q.table = be32(q.b, 8);
            v.push_back(q);
        }
        return v;
    }
    static size_t countOf(const std::vector<Req>& v, unsigned type, uint32_t table = 0,
                          int user1 = -1, unsigned frame = 0) {
        size_t n = 0;
        for (const Req& r : v)
            n += r.type == type && (table == 0 || r.table == table) &&
                 (user1 < 0 || r.user1 == user1) && (frame == 0 || r.frame == frame);
        return n;
    }
    // Everything the route task queued before now has reached the
    // simulator once the answer to a one-word upload of another CEC's path
    // table is logged.
    void barrier(unsigned cec) {
        const size_t from = sim->request_log().size();
        internal(13, 1, adapter(cec, 7));
        ASSERT_TRUE(eventually([&] {
            for (const Req& q : since(from))
                if (q.type == CSP_CLOSETBL && q.table == 0x8006 && q.user1 == 9 && q.frame == cec &&
                    q.replied)
                    return true;
            return false;
        })) << "no answer to the barrier's upload from f"
            << cec << "-1";
    }
    // The cable between the two boards that route set 0 of `src` toward
    // `dest` crosses goes down (set 0 lies in subtable 1 of the simulator's
    // table); the change to master makes the route task look at the links
    // again without building its tables anew.
    void breakRoute0(loc_id_t src, unsigned short dest, uint64_t& route) {
        RouteWord w;
        w.route = be64(table(src.frame, 5), src.chip * 32768u + (1024u + dest) * 8);
        route = w.route;
        loc_id_t first{}, second{}, far{};
        unsigned p0 = 0, p1 = 0, p2 = 0;
        ASSERT_EQ(db.getNeighbor(src, 0, first, p0), 0);
        ASSERT_EQ(db.getNeighbor(first, w.getRouteNibble(1), second, p1), 0) << std::hex << w.route;
        const unsigned out = w.getRouteNibble(2);
        ASSERT_EQ(db.getNeighbor(second, out, far, p2), 0);
        ASSERT_NE(far.uid, second.uid);
        ASSERT_EQ(db.setStatus(second, out, POWERED_OFF), 0);
        ASSERT_EQ(db.setStatus(far, p2, POWERED_OFF), 0);
        const size_t mark = logMark();
        Vnm_MSG* snm = new Vnm_MSG;
        snm->hw.msgtype = VN_CHANGETOSNM;
        put(snm);
        ASSERT_TRUE(logged("ChangeToSnm. I am now the Master fabricd.", 1, mark));
        EXPECT_EQ(occurrences(logSince(mark), "GENERATEIDEAL completed"), 0u);
    }
    // An adapter's four subtables in the simulator's table 5 hold the route
    // model's sets in download order (subtable t: set (t + 3) mod 4), for
    // destinations [from, to).
    static void expectModel(const std::vector<uint8_t>& t5, unsigned chip, const AdapterRoutes& ar,
                            int from, int to) {
        for (int sub = 0; sub < 4; ++sub)
            for (int d = from; d < to; ++d)
                EXPECT_EQ(be64(t5, chip * 32768u + (unsigned(sub) * 1024 + unsigned(d)) * 8),
                          ar.getRoute(d, (sub + 3) % 4))
                    << "subtable " << sub << " dest " << d;
    }
    std::vector<uint8_t> table(unsigned cec, uint32_t id) {
        std::vector<uint8_t> t;
        EXPECT_TRUE(sim->csp_table(csp(cec), id, t));
        return t;
    }

    DeviceDB db;
    rfab::Loaded f;
    // (switch-chip number, endpoint id) of every adapter, read before the
    // route task runs: the route model's database view writes the route
    // log, which is the route task's alone then.
    std::map<uint32_t, std::pair<unsigned short, unsigned short>> endpoints;
    VNM_Route vr;
    std::thread task;
};

// Every option of the internal test command against the simulator: the
// requests each makes, in a window of its own where it writes or reads an
// adapter's tables, and the route log's lines, the uploads printing what
// the service processor holds.
TEST_F(RouteSimTest, InternalCommandOptions) {
    const loc_id_t a = adapter(1, 1);
    const unsigned c = a.chip;
    ASSERT_NO_FATAL_FAILURE(download(a));
    ASSERT_NO_FATAL_FAILURE(barrier(2));
    const auto t5 = table(1, 5);
    const auto [scn, ep] = endpoints.at(a.to_u32());

    struct Row {
        unsigned option;
        uint32_t input;
        std::vector<std::string> lines;  // each once
        // (type, table, correlator, count) of CEC 1's requests
        std::vector<std::tuple<unsigned, uint32_t, int, size_t>> reqs;
        bool window;
    };
    const std::string route31sub3 =
        "Route - 31\t\t " + hex16(be64(t5, c * 32768u + (3 * 1024 + 31) * 8));
    const std::vector<Row> rows = {
        {0,
         5,
         {"Internal - List of successfully downloaded SMA's", "Internal - List of Pending SMA's",
          "Internal - List of CEC's downloaded to", "Internal - internalStore=0"},
         {},
         false},
        {19,
         0,
         {"Internal - Manual CSP Upload", "Internal - uploading Route. table=3", route31sub3},
         {{CSP_OPENREADTABLE, 5, 0, 4}, {CSP_READTBL, 5, 0, 4}, {CSP_CLOSETBL, 5, 9, 4}},
         true},
        // After the download the adapter's two flag words hold the topology
        // code (2: a plane of 32).
        {20,
         0,
         {"Internal - uploading Route MP_flags", "Internal - uploading Path MP_flags"},
         {{CSP_OPENREADTABLE, 3, 0, 2}, {CSP_READTBL, 3, 0, 2}, {CSP_CLOSETBL, 3, 9, 2}},
         true},
        {12,
         0,
         {"Internal - Delta routes manual adapter upload."},
         {{CSP_OPENREADTABLE, 0x8005, 9, 4},
          {CSP_READTBL, 0x8005, 9, 4},
          {CSP_CLOSETBL, 0x8005, 9, 4}},
         true},
        {14,
         0,
         {"Internal - Manual route MPflag adapter download - 1"},
         {{CSP_OPENWRITETABLE, 3, 0, 1}, {CSP_WRITETBL, 3, 0, 1}, {CSP_CLOSETBL, 3, 0, 1}},
         true},
        {15,
         0,
         {"Internal - Manual route MPflag adapter download - 0"},
         {{CSP_WRITETBL, 3, 0, 1}},
         true},
        {16,
         0,
         {"Internal - Manual path MPflag adapter download - 1"},
         {{CSP_WRITETBL, 3, 0, 1}},
         true},
        {17,
         0,
         {"Internal - Manual path MPflag adapter download - 0"},
         {{CSP_WRITETBL, 3, 0, 1}},
         true},
        {21,
         0,
         {"Internal - updating Paths from Flash", "updateHWfromFlash done. rc=0"},
         {{CSP_OPENWRITETABLE, 6, 19, 1}, {CSP_CLOSETBL, 6, 19, 1}, {CSP_WRITETBL, 0, -1, 0}},
         true},
        {21,
         1,
         {"Internal - updating Routes from Flash",
          "CloseTbl: reply - update SMA from flash. Done."},
         {{CSP_OPENWRITETABLE, 5, 19, 1}, {CSP_CLOSETBL, 5, 19, 1}, {CSP_WRITETBL, 0, -1, 0}},
         true},
        {23,
         0,
         {"Internal - Sending GetCspSysInfo to frame: ",
          "GetSysInfo reply f1-1: CSP ready for download"},
         {{CSP_GETSYSINFO, 0, -1, 1}},
         false},
        {24,
         0x10005,
         {"Internal - Sending SmaPATHERR to Routing", "SmaPathErr. dest_id=5",
          "SmaPathErr - The path is not faulty."},
         {},
         false},
        // The CEC is in no state for downloads: nothing is sent, and the
        // adapter (the only one with routes) gets no delta toward itself.
        {25,
         scn,
         {"Internal - Sending SmaRECABLE to Routing",
          "SmaRecable - Cannot perform downloads on CEC: f1-1"},
         {},
         false},
        {26, 0, {"Internal - Unsupported manual download option."}, {}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("option " + std::to_string(r.option) + " input " + std::to_string(r.input));
        const size_t mark = logMark(), from = sim->request_log().size();
        internal(r.option, r.input, a);
        for (const std::string& line : r.lines) EXPECT_TRUE(logged(line, 1, mark));
        // The window's end is answered last: the option's answers are in.
        if (r.window) {
            EXPECT_TRUE(
                logged("EndDownLoad reply f1-1: Received CSP_ENDDOWNLOAD success", 1, mark));
        }
        ASSERT_NO_FATAL_FAILURE(barrier(2));
        const std::string got = logSince(mark);
        for (const std::string& line : r.lines) EXPECT_EQ(occurrences(got, line), 1u) << line;
        const auto s = since(from);
        for (const auto& [type, tbl, corr, n] : r.reqs)
            EXPECT_EQ(countOf(s, type, tbl, corr, 1), n) << type << " table " << tbl;
        EXPECT_EQ(countOf(s, CSP_BEGINDOWNLOAD, 0, -1, 1), r.window ? 1u : 0u);
        EXPECT_EQ(countOf(s, CSP_ENDDOWNLOAD, 0, -1, 1), r.window ? 1u : 0u);
        size_t own = 0;
        for (const Req& q : s) own += q.frame == 1;
        if (!r.window && r.reqs.empty()) {
            EXPECT_EQ(own, 0u);
        }
        if (r.window) {
            // The window's requests frame the option's, in separate batches.
            std::vector<unsigned> kinds;
            for (const Req& q : s)
                if (q.frame == 1) kinds.push_back(q.type);
            ASSERT_FALSE(kinds.empty());
            EXPECT_EQ(kinds.front(), unsigned(CSP_BEGINDOWNLOAD));
            EXPECT_EQ(kinds.back(), unsigned(CSP_ENDDOWNLOAD));
        }
        // Each upload prints the words asked for: the endpoint count.
        if (r.option == 12 || r.option == 19) {
            EXPECT_EQ(occurrences(got, "Route - 31\t\t "), 4u) << got;
            EXPECT_EQ(occurrences(got, "Route - 32\t\t "), 0u) << got;
        }
        if (r.option == 20) {
            EXPECT_EQ(occurrences(got, "MP flags=2"), 2u) << got;
        }
        // The flag words land in the adapter's place of table 3.
        if (r.option >= 14 && r.option <= 17) {
            const auto t3 = table(1, 3);
            const size_t at = (r.option < 16 ? 48u : 112u) + 4 * c;
            ASSERT_GE(t3.size(), at + 4);
            EXPECT_EQ(t3[at], r.option % 2 == 0 ? 1 : 0);
        }
        // Updates from flash open the adapter's whole table with mode 0x82.
        if (r.option == 21)
            for (const Req& q : s)
                if (q.type == CSP_OPENWRITETABLE && q.frame == 1) {
                    EXPECT_EQ(q.b[20], 0x82);
                    EXPECT_EQ(be32(q.b, 12), r.input == 0 ? c * 8192u : c * 32768u);
                    EXPECT_EQ(be32(q.b, 16), 32u * 8);
                }
    }
    // The route table is as the download left it: the updates from flash
    // wrote nothing.
    EXPECT_EQ(table(1, 5), t5);
}

// A recable in a CEC whose window is open gives the adapter its full tables
// with correlator 2, and the simulator's tables then equal the route
// model's.
TEST_F(RouteSimTest, RecableInAnOpenWindowDownloadsWithCorrelator2) {
    const loc_id_t a = adapter(2, 3);
    const auto [scn, ep] = endpoints.at(a.to_u32());
    const size_t mark = logMark(), from = sim->request_log().size();
    bringUpWindow(a);
    CS.changeCecState(a, CecState::cec_state_t::DOWNLOAD);
    internal(25, scn, a);
    ASSERT_TRUE(logged("pathMPflagsBcast - DOWNLOAD COMPLETED.", 1, mark));
    ASSERT_TRUE(logged("finishCEC - setNewTopology - TRUE", 1, mark));
    ASSERT_NO_FATAL_FAILURE(barrier(1));
    auto s = since(from);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5, 2, 2), 1u);
    EXPECT_EQ(countOf(s, CSP_WRITETBL, 5, 2, 2), 4u);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 6, 2, 2), 1u);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 3, 2, 2), 2u);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5, 19, 2), 0u);  // no flash follow-up
    // The bring-up's window use is still held: the route task closes nothing.
    EXPECT_EQ(countOf(s, CSP_BEGINDOWNLOAD, 0, -1, 2), 1u);  // the bring-up's
    EXPECT_EQ(countOf(s, CSP_ENDDOWNLOAD, 0, -1, 2), 0u);
    const auto t5 = table(2, 5), t6 = table(2, 6);
    stopTask();
    EXPECT_EQ(vr.numRecable, 1);
    ASSERT_TRUE(vr.RtTable && vr.RtTable->adapt_rtbl_ptr[ep]);
    ASSERT_TRUE(vr.RtTable->path_tbl_ptr[ep]);
    const AdapterRoutes& ar = *vr.RtTable->adapt_rtbl_ptr[ep];
    expectModel(t5, a.chip, ar, 0, vr.Num_EndPts);
    for (int d = 0; d < vr.Num_EndPts; ++d)
        EXPECT_EQ(be64(t6, a.chip * 8192u + unsigned(d) * 8),
                  vr.RtTable->path_tbl_ptr[ep]->getPath(d))
            << "dest " << d;
}

// Path errors from an IPLed CEC's adapter: a path that is not faulty sends
// nothing; one over a broken link is repaired, its routes go to the delta
// table as one (2, 2) batch, and one path word is read back and printed.
// The adapter's route table in the simulator then equals the repaired
// model.
TEST_F(RouteSimTest, PathErrorOverABrokenLinkIsRepaired) {
    // Not partners (those reach each other over their on-board link), and on
    // the two NSBs.
    const loc_id_t src = adapter(1, 0), dst = adapter(1, 3);
    const unsigned short sid = endpoints.at(src.to_u32()).second;
    const unsigned short did = endpoints.at(dst.to_u32()).second;
    ASSERT_NO_FATAL_FAILURE(download(src));
    size_t mark = logMark();
    ASSERT_EQ(sim->control("ipl " + std::to_string(csp(1))).substr(0, 2), "OK");
    ASSERT_TRUE(logged("GetSysInfo reply f1-1: 0 is ready for deltas", 1, mark));
    ASSERT_NO_FATAL_FAILURE(barrier(2));

    // Not faulty: nothing is sent.
    mark = logMark();
    size_t from = sim->request_log().size();
    pathError(src, did);
    ASSERT_TRUE(logged("SmaPathErr - The path is not faulty.", 1, mark));
    ASSERT_NO_FATAL_FAILURE(barrier(2));
    EXPECT_EQ(countOf(since(from), CSP_OPENWRITETABLE, 0, -1, 1), 0u);
    EXPECT_EQ(countOf(since(from), CSP_OPENREADTABLE, 0, -1, 1), 0u);

    // The link between the two NSBs that route set 0 crosses goes down
    // (set 0 is subtable 1 in the simulator's table); the change to master
    // makes the route task look at the links again.
    uint64_t route0 = 0;
    ASSERT_NO_FATAL_FAILURE(breakRoute0(src, did, route0));

    mark = logMark();
    from = sim->request_log().size();
    pathError(src, 0x10000 + did);  // the high half is not the destination
    ASSERT_TRUE(logged("SmaPathErr - Sending Delta Routes:", 1, mark));
    ASSERT_TRUE(logged("This loc is finished with delta's", 1, mark));
    ASSERT_TRUE(logged("Path - 0\t\t ", 1, mark));
    ASSERT_NO_FATAL_FAILURE(barrier(2));
    auto s = since(from);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 0x8005, 7, 1), 1u);
    EXPECT_EQ(countOf(s, CSP_WRITETBL, 0x8005, 7, 1), 4u);
    EXPECT_EQ(countOf(s, CSP_CLOSETBL, 0x8005, 7, 1), 1u);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5, -1, 1), 0u);  // no flash updates
    EXPECT_EQ(countOf(s, CSP_OPENREADTABLE, 0x8006, 9, 1), 1u);
    ASSERT_EQ(countOf(s, CSP_READTBL, 0x8006, 0x21, 1), 1u);
    for (const Req& q : s) {
        if (q.frame != 1) continue;
        if (q.type == CSP_OPENWRITETABLE) {
            EXPECT_EQ(q.b[20], 2);  // the commit mode
        }
        if (q.type == CSP_WRITETBL) {
            EXPECT_NE(be64(q.b, 20), 0u);  // no zero route reaches the adapter
        }
        if (q.type == CSP_READTBL) {
            EXPECT_EQ(be32(q.b, 12), src.chip * 8192u + did * 8u);
            EXPECT_EQ(be32(q.b, 16), 8u);
        }
    }
    // The one word read back is the path word the adapter holds.
    const auto t6 = table(1, 6);
    const std::string got = logSince(mark);
    EXPECT_EQ(occurrences(got, "Path - 0\t\t " + hex16(be64(t6, src.chip * 8192u + did * 8u))), 1u)
        << got;
    EXPECT_EQ(occurrences(got, "Path - 1\t"), 0u);
    EXPECT_EQ(occurrences(got, "SmaPathErr. dest_id=" + std::to_string(did)), 1u);
    const auto t5 = table(1, 5);
    stopTask();
    ASSERT_TRUE(vr.RtTable && vr.RtTable->adapt_rtbl_ptr[sid]);
    EXPECT_TRUE(vr.RtTable->DeltaRoutes.empty());
    const AdapterRoutes& ar = *vr.RtTable->adapt_rtbl_ptr[sid];
    EXPECT_NE(ar.getRoute(did, 0), route0);
    expectModel(t5, src.chip, ar, 0, vr.Num_EndPts);
}

// Deltas for a CEC that is not ready for them wait in the list: here one
// whose download is still under way (its last answer comes late) when a
// path error of its adapter is repaired.  When the CEC IPLs and its system
// information shows ready adapters they are sent, once.
TEST_F(RouteSimTest, DeltasWaitForTheCecAndGoOnceItIsReady) {
    const loc_id_t src = adapter(2, 0), dst = adapter(2, 3);
    const unsigned short sid = endpoints.at(src.to_u32()).second;
    const unsigned short did = endpoints.at(dst.to_u32()).second;
    ASSERT_EQ(sim->control("fault late 5000 type=" + std::to_string(CSP_CLOSETBL) +
                           " table=3 vport=" + std::to_string(csp(2)) + " after=1")
                  .substr(0, 2),
              "OK");
    size_t mark = logMark();
    startDownload(src);
    ASSERT_TRUE(logged("pathMPflagsBcast - Reached path magic.", 1, mark));

    uint64_t route0 = 0;
    ASSERT_NO_FATAL_FAILURE(breakRoute0(src, did, route0));
    mark = logMark();
    size_t from = sim->request_log().size();
    pathError(src, did);
    ASSERT_TRUE(logged("SmaPathErr - Sending Delta Routes:", 1, mark));
    ASSERT_TRUE(logged("Cannot download delta's to:", 1, mark));
    // The IPL, while the download still waits for its last answer.
    ASSERT_EQ(sim->control("ipl " + std::to_string(csp(2))).substr(0, 2), "OK");
    ASSERT_TRUE(logged("AC_IplReady async f2-1: Received AC_IPLREADY success", 1, mark));
    EXPECT_EQ(occurrences(logSince(mark), "pathMPflagsBcast - DOWNLOAD COMPLETED."), 0u);
    // (The download's flag words may still be going out.)
    EXPECT_EQ(countOf(since(from), CSP_WRITETBL, 5, -1, 2), 0u);
    EXPECT_EQ(countOf(since(from), CSP_WRITETBL, 0x8005, -1, 2), 0u);

    // The deltas go in one batch of the IPL-ready kind (the route table,
    // reloaded from flash) once the system information shows the adapters
    // ready, and no second time.
    ASSERT_TRUE(logged("This loc is finished with delta's", 1, mark));
    ASSERT_NO_FATAL_FAILURE(barrier(1));
    const std::string got = logSince(mark);
    EXPECT_LT(got.find("GetSysInfo reply f2-1: 0 is ready for deltas"),
              got.find("deltaProcessing - magic number: 14"));
    EXPECT_EQ(occurrences(got, "deltaProcessing - magic number: 14"), 1u);
    auto s = since(from);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5, 7, 2), 1u);
    EXPECT_EQ(countOf(s, CSP_WRITETBL, 5, 7, 2), 4u);
    EXPECT_EQ(countOf(s, CSP_OPENWRITETABLE, 5, 19, 2), 4u);
    const auto after = table(2, 5);
    stopTask();
    EXPECT_TRUE(vr.RtTable->DeltaRoutes.empty());
    const AdapterRoutes& ar = *vr.RtTable->adapt_rtbl_ptr[sid];
    expectModel(after, src.chip, ar, did, did + 1);
}

}  // namespace
