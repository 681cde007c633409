// The route task of the real fabricd against the simulator: a generated
// fabric from power-on to routes in every adapter, the tables the service
// processors hold compared with the route model's own output for the same
// fabric, the requests each adapter took, the CECs' windows, the multicast
// words in the switch chips, and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fabricd_child.h"
#include "fabricgen/fabricgen.h"
#include "hwsim/simulator.h"
#include "live_bytes.h"
#include "route_fabric.h"
#include "vnm/msgtypes.h"
#include "vnm_route/path_generator.h"
#include "vnm_route/route_dbaccess.h"
#include "vnm_route/route_generator.h"
#include "vnm_route/route_mlt.h"

namespace {

constexpr const char* SCENARIO = "/tmp/fabricd_route.scn";
constexpr const char* ROUTED = "finishCEC - setNewTopology - TRUE";

uint32_t csp(int cec) { return fabricgen::kCecVport + uint32_t(cec); }

using live::be32;
using live::be64;
using live::bytes_of;
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

size_t count_both_text(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string lines_with(const std::string& path, const std::string& part) {
    std::istringstream in(slurp(path));
    std::string out;
    for (std::string l; std::getline(in, l);)
        if (l.find(part) != std::string::npos) out += l + "\n";
    return out;
}

struct Case {
    const char* name;
    int planes, isbs, nsbs;
    Topology_t topology;
    int endpoints;  // Num_EndPts: the download size
    int cecs;       // of eight adapters; 0: a CEC per adapter pair, one in each plane
};

// The route log and the part of it already moved aside.
size_t route_count(const std::string& part) {
    return count_in(ROUTE_LOG, part) + count_in(std::string(ROUTE_LOG) + ".old", part);
}

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// The route model's output for the fabric fabricd brings up.
struct Model {
    rfab::Loaded fabric;
    std::unique_ptr<RouteGeneration> gen;
    std::map<std::pair<unsigned, unsigned>, unsigned short> epid;  // (frame, chip)
    std::map<unsigned, unsigned short> swnum;                      // board frame << 8 | cage
};

class RouteLive : public ::testing::Test {
  protected:
    void SetUp() override { fresh_logs(); }
    void TearDown() override {
        end_child(daemon);
        if (sim) sim->stop();
    }

    fabricgen::Shape shape(const Case& c) {
        auto s = fabricgen::Shape::uniform(1, c.planes, c.isbs, c.nsbs);
        s.cecs = c.cecs;
        return s;
    }
    // Table requests of one type and table to every CEC.
    size_t all(int type, uint32_t table) {
        size_t n = 0;
        for (const auto& [cec, list] : chips) n += count(table_requests(cec), type, table);
        return n;
    }

    void start_sim(const fabricgen::Shape& s) {
        auto f = fabricgen::generate(s);
        chips.clear();
        for (const fabricgen::Cable& c : f.adapterCables) chips[int(c.b.frame)].push_back(c.b.chip);
        fabricgen::Fabric::CspOptions o;
        o.states = {"window"};
        ASSERT_EQ(f.writeScenario(SCENARIO, true, o), "");
        std::string err;
        auto scn = hwsim::Scenario::load(SCENARIO, &err);
        ASSERT_TRUE(scn.has_value()) << err;
        sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
        ASSERT_EQ(sim->listen(HWSERVER), HWSERVER);
        sim->start();
    }

    // The same fabric through the initialisation's own steps in this
    // process, and its routes.
    // Endpoint ids as fabricd gave them, from the CECs' scratchpads.
    void build_model(const fabricgen::Shape& s, const Case& c, Model& m) {
        std::map<unsigned, std::vector<uint8_t>> scratch;
        for (const auto& [cec, list] : chips)
            ASSERT_TRUE(sim->csp_table(csp(cec), 7, scratch[cec]));
        auto epidOf = [&](loc_id_t a) {
            const auto& t7 = scratch[a.frame];
            return static_cast<unsigned short>(t7[8 * a.chip] | t7[8 * a.chip + 1] << 8);
        };
        DeviceDB db;
        ASSERT_EQ(rfab::loadRecognized(db, s, m.fabric, epidOf), "");
        ASSERT_EQ(m.fabric.topology, c.topology);
        m.gen = std::make_unique<RouteGeneration>(c.topology);
        m.gen->generateEndpointRtTbl();
        ASSERT_EQ(m.gen->needNewRoutes(1), 0);
        DBaccess dba;
        for (loc_id_t a : m.fabric.adapters) {
            unsigned short scn = 0, id = 0;
            ASSERT_EQ(dba.getEP(a, scn, id), 0);
            ASSERT_EQ(m.gen->generateAdapterRoutes(a), 0);
            ASSERT_EQ(m.gen->generatePathTable(id), 0);
            m.epid[{unsigned(a.frame), unsigned(a.chip)}] = id;
        }
        for (const fabricgen::Board& b : m.fabric.fabric.boards) {
            loc_id_t l{};
            l.frame = b.frame;
            l.uid = b.cage;
            l.type = b.isb ? ISB : NSB;
            unsigned short sn = 0;
            db.getSwitchNum(l, sn);
            m.swnum[b.frame << 8 | b.cage] = sn;
        }
        rfab::clear(db);
    }

    // A fault for the next write into a route table.
    void fault_route_write(hwsim::FaultKind kind, int arg) {
        hwsim::Fault f;
        f.kind = kind;
        f.arg = arg;
        f.msgtype = CSP_WRITETBL;
        f.table = 5;
        sim->inject(f);
    }

    // Table requests to a CEC: (type, table id, offset word) in order.
    struct TableReq {
        int type;
        uint32_t table, word;
        int64_t at;
    };
    std::vector<TableReq> table_requests(int cec) {
        std::vector<TableReq> out;
        for (const auto& r : sim->request_log()) {
            if (r.frame != cec) continue;
            if (r.msgtype != CSP_OPENWRITETABLE && r.msgtype != CSP_WRITETBL &&
                r.msgtype != CSP_CLOSETBL && r.msgtype != CSP_ENDDOWNLOAD)
                continue;
            auto b = bytes_of(r.payload);
            out.push_back({r.msgtype, be32(b, 8), be32(b, 12), r.received_ms});
        }
        return out;
    }
    // A CEC's requests to one table (3, or 5 and 6 with their delta ids)
    // as the simulator took them, for a failure's message: which
    // adapter's window each write went into, on which connection, and where
    // a transfer began while the connection's last one of that table was
    // still open ("overlaps") or a write or close found none ("no open").
    std::string table_requests_text(int cec, uint32_t table, bool* odd = nullptr) {
        std::ostringstream os;
        std::map<int, int> open;  // connection: open transfers of the table
        for (const auto& r : sim->request_log()) {
            const bool window = r.msgtype == CSP_BEGINDOWNLOAD || r.msgtype == CSP_ENDDOWNLOAD;
            if (r.frame != cec || (!window && r.msgtype != CSP_OPENWRITETABLE &&
                                   r.msgtype != CSP_OPENREADTABLE && r.msgtype != CSP_WRITETBL &&
                                   r.msgtype != CSP_READTBL && r.msgtype != CSP_CLOSETBL))
                continue;
            auto b = bytes_of(r.payload);
            if (!window && (b.size() < 12 || (be32(b, 8) & 0x7FFF) != table)) continue;
            os << r.received_ms << "-" << r.replied_ms << " conn=" << r.client
               << " type=" << int(r.msgtype) << " corr=" << int(r.user1) << " seq=" << r.seqnum;
            if (b.size() >= 16) os << " table=" << std::hex << be32(b, 8) << " at=" << be32(b, 12);
            os << std::dec;
            int& n = open[r.client];
            const char* mark = "";
            if (r.msgtype == CSP_OPENWRITETABLE || r.msgtype == CSP_OPENREADTABLE) {
                if (n++ > 0) mark = " <- overlaps";
            } else if (!window) {
                if (n == 0) mark = " <- no open";
                if (r.msgtype == CSP_CLOSETBL && n > 0) --n;
            }
            if (*mark != 0 && odd != nullptr) *odd = true;
            os << mark << "\n";
        }
        return os.str();
    }
    // The adapter tables' requests of every CEC where they are out of
    // order, for a failure's message.
    std::string odd_table_requests() {
        std::string odd;
        for (const auto& [cec, list] : chips)
            for (uint32_t table : {3u, 5u, 6u}) {
                bool bad = false;
                const std::string text = table_requests_text(cec, table, &bad);
                if (bad)
                    odd += "CEC " + std::to_string(cec) + " table " + std::to_string(table) +
                           ":\n" + text;
            }
        return odd.empty() ? "every CEC's table transfers in order\n" : odd;
    }
    size_t count(const std::vector<TableReq>& v, int type, uint32_t table) {
        return size_t(std::count_if(v.begin(), v.end(), [&](const TableReq& r) {
            return r.type == type && (type == CSP_ENDDOWNLOAD || r.table == table);
        }));
    }

    ::testing::AssertionResult routed(int adapters) {
        const std::string tally = " Success SMAs=" + std::to_string(adapters) + " ";
        if (eventually([&] { return count_in(ROUTE_LOG, tally) >= 1; },
                       std::chrono::milliseconds(60000)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << lines_with(ROUTE_LOG, "Success SMAs") << lines_with(ROUTE_LOG, "ERROR")
               << lines_with(ROUTE_LOG, "Number of planes")
               << lines_with(ROUTE_LOG, "SMANEEDSROUTES giving") << odd_table_requests();
    }

    std::unique_ptr<hwsim::Simulator> sim;
    Daemon daemon;
    std::map<int, std::vector<unsigned>> chips;  // adapter chips by CEC
};

class FabricdRouteTest : public RouteLive, public ::testing::WithParamInterface<Case> {};

TEST_P(FabricdRouteTest, PowerOnToRoutesInEveryAdapter) {
    const Case c = GetParam();
    const auto s = shape(c);
    ASSERT_NO_FATAL_FAILURE(start_sim(s));
    daemon.start({});
    int adapters = 0;
    for (const auto& [cec, list] : chips) adapters += int(list.size());
    ASSERT_TRUE(routed(adapters));
    Model model;
    ASSERT_NO_FATAL_FAILURE(build_model(s, c, model));
    ASSERT_TRUE(eventually([&] { return route_count(ROUTED) >= 1; }));
    EXPECT_EQ(route_count("GenIdealTables - GENERATEIDEAL completed successfully."), 1u);
    char total[64];
    std::snprintf(total, sizeof total, "Number of EndPoints=%d", c.endpoints);
    EXPECT_GE(route_count(total), 1u) << lines_with(ROUTE_LOG, "Number of planes");

    const int n = c.endpoints;
    const int loads = (n + 127) / 128;
    for (const auto& [cec, list] : chips) {
        const size_t k = list.size();
        SCOPED_TRACE("CEC " + std::to_string(cec));
        std::vector<uint8_t> t3, t5, t6, t7;
        ASSERT_TRUE(sim->csp_table(csp(cec), 3, t3));
        ASSERT_TRUE(sim->csp_table(csp(cec), 5, t5));
        ASSERT_TRUE(sim->csp_table(csp(cec), 6, t6));
        ASSERT_TRUE(sim->csp_table(csp(cec), 7, t7));
        for (unsigned chip : list) {
            SCOPED_TRACE("chip " + std::to_string(chip));
            // The endpoint id fabricd gave the adapter, from its scratchpad.
            const unsigned short id =
                static_cast<unsigned short>(t7[8 * chip] | t7[8 * chip + 1] << 8);
            auto it = model.epid.find({unsigned(cec), chip});
            ASSERT_NE(it, model.epid.end());
            ASSERT_EQ(id, it->second);
            const AdapterRoutes& ar = *model.gen->adapt_rtbl_ptr[id];
            const PathTable& pt = *model.gen->path_tbl_ptr[id];
            int bad = 0, badIn[4] = {};
            for (int t = 0; t < 4; ++t)
                for (int d = 0; d < n; ++d)
                    badIn[t] += be64(t5, size_t(chip) * 32768 + size_t(t) * 8192 + size_t(d) * 8) !=
                                ar.getRoute(d, (t + 3) % 4);
            for (int b : badIn) bad += b;
            EXPECT_EQ(bad, 0) << "by subtable " << badIn[0] << " " << badIn[1] << " " << badIn[2]
                              << " " << badIn[3] << "\n"
                              << table_requests_text(cec, 5);
            bad = 0;
            for (int d = 0; d < n; ++d)
                bad += be64(t6, size_t(chip) * 8192 + size_t(d) * 8) != pt.getPath(d);
            EXPECT_EQ(bad, 0);
            EXPECT_EQ(le32(t3, 48 + 4 * chip), uint32_t(c.topology));
            EXPECT_EQ(le32(t3, 112 + 4 * chip), uint32_t(c.topology));
        }
        // Per adapter: route table open, four subtables of loads, close;
        // path table open, loads, close; two MP-flag words of three.
        auto reqs = table_requests(cec);
        EXPECT_EQ(count(reqs, CSP_OPENWRITETABLE, 5), k);
        EXPECT_EQ(count(reqs, CSP_WRITETBL, 5), k * 4 * size_t(loads));
        EXPECT_EQ(count(reqs, CSP_CLOSETBL, 5), k);
        EXPECT_EQ(count(reqs, CSP_OPENWRITETABLE, 6), k);
        EXPECT_EQ(count(reqs, CSP_WRITETBL, 6), k * size_t(loads));
        EXPECT_EQ(count(reqs, CSP_CLOSETBL, 6), k);
        std::set<uint32_t> flagOffsets;
        for (const auto& r : reqs)
            if (r.type == CSP_OPENWRITETABLE && r.table == 3 && r.word >= 48)
                flagOffsets.insert(r.word);
        EXPECT_EQ(flagOffsets.size(), 2 * k);
        // One end of the window, after the CEC's last table request.
        int64_t lastTable = 0, lastEnd = -1;
        size_t ends = 0;
        const int64_t firstRoute = std::find_if(reqs.begin(), reqs.end(), [](const TableReq& r) {
                                       return r.table == 5;
                                   })->at;
        for (const auto& r : reqs) {
            if (r.type == CSP_ENDDOWNLOAD) {
                if (r.at >= firstRoute) ++ends;
                lastEnd = r.at;
            } else if (r.table == 3 || r.table == 5 || r.table == 6) {
                lastTable = std::max(lastTable, r.at);
            }
        }
        EXPECT_EQ(ends, 1u);
        EXPECT_GE(lastEnd, lastTable);
    }
    // Per adapter in the route log: the counts of each stage.
    char magic[64];
    std::snprintf(magic, sizeof magic, "Route table magic number is %d", 2 + 4 * loads);
    EXPECT_EQ(route_count(magic), size_t(adapters));
    std::snprintf(magic, sizeof magic, "Path table magic number is %d", 2 + loads);
    EXPECT_EQ(route_count(magic), size_t(adapters));
    EXPECT_EQ(route_count("MPflags Table success. Cnt=6"), size_t(adapters));
    EXPECT_EQ(route_count("pathMPflagsBcast - DOWNLOAD COMPLETED."), size_t(adapters));

    // Every switch board's chips hold the multicast words of its number.
    MltGeneration mlt(c.topology);
    mlt.generateMltEntries();
    for (const fabricgen::Board& b : model.fabric.fabric.boards) {
        std::vector<unsigned> words;
        mlt.getMltEntry(model.swnum[b.frame << 8 | b.cage], words);
        if (words.size() != 8) continue;  // such a board gets no download
        for (unsigned chip = 0; chip < 8; ++chip) {
            uint32_t v = 0;
            ASSERT_TRUE(eventually([&] {
                return sim->board_register(b.frame, uint8_t(b.cage), chip, 146, v) &&
                       v == words[chip];
            })) << "board "
                << b.frame << "-" << b.cage << " chip " << chip << " 0x" << std::hex << v;
        }
    }
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// ------------------------------------------------------------------ failure paths

const Case kTwoNsbs{"two_nsbs", 1, 0, 2, TOP_32, 32, 2};

TEST_F(RouteLive, RefusedWriteFailsOneAdapterAndItsCecStillCompletes) {
    ASSERT_NO_FATAL_FAILURE(start_sim(shape(kTwoNsbs)));
    fault_route_write(hwsim::FaultKind::CspStatus, 17);
    daemon.start({});
    ASSERT_TRUE(routed(15));
    EXPECT_TRUE(eventually([&] { return route_count(ROUTED) >= 1; }));
    EXPECT_GE(route_count(" CSP errors=1 "), 1u);
    EXPECT_EQ(route_count("WriteTbl: reply - ERROR from writeRouteTable() error: 7"), 1u);
    EXPECT_EQ(route_count("ERROR. CSP Status: 0x11 - Outside Update Window"), 1u);
    // Its path table was never sent; every other adapter's was.
    EXPECT_EQ(all(CSP_OPENWRITETABLE, 6), 15u);
    // Both windows ended, each once after its routes.
    for (const auto& [cec, list] : chips) {
        auto reqs = table_requests(cec);
        EXPECT_EQ(count(reqs, CSP_ENDDOWNLOAD, 0), 1u) << cec;
        hwsim::WindowView w;
        EXPECT_TRUE(eventually([&] { return sim->csp_window(csp(cec), w) && !w.open; })) << cec;
    }
}

// The route log is written while the download runs, many lines at a
// time.  A kill can stop a write at a page of the file, so the killed
// daemon's log may end inside a line; the next start ends that line in the
// log it moves aside, which holds every line written, the download's start
// among them.
TEST_F(RouteLive, KilledInTheMiddleOfADownloadLeavesWholeLines) {
    ASSERT_NO_FATAL_FAILURE(start_sim(shape(kTwoNsbs)));
    // One adapter's routes are answered only long after the kill.
    fault_route_write(hwsim::FaultKind::Late, 600000);
    daemon.start({});
    ASSERT_TRUE(eventually([&] {
        return count_in(ROUTE_LOG, "downloadRoutes SNM, Downloading.") >= 1 &&
               all(CSP_WRITETBL, 5) >= 1;
    })) << lines_with(ROUTE_LOG, "downloadRoutes");
    daemon.kill_now();
    const std::string killed = slurp(ROUTE_LOG);
    ASSERT_FALSE(killed.empty());
    // Without a hardware server the next start writes a few lines and
    // never reaches the size at which its own log would replace the old.
    sim->stop();
    sim.reset();
    daemon.start({});
    const std::string old = std::string(ROUTE_LOG) + ".old";
    std::string text;
    // The killed daemon's own rotation may have left an older one there.
    const bool moved = eventually([&] {
        text = slurp(old);
        return text.compare(0, killed.size(), killed) == 0;
    });
    ASSERT_TRUE(moved) << text.size() << " of " << killed.size();
    EXPECT_EQ(text.size(), killed.size() + (killed.back() == '\n' ? 0 : 1));
    EXPECT_EQ(text.back(), '\n') << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    EXPECT_GE(count_both_text(text, "downloadRoutes SNM, Downloading."), 1u);
}

TEST_F(RouteLive, AsyncsAreHandledOncePerSequenceNumber) {
    ASSERT_NO_FATAL_FAILURE(start_sim(shape(kTwoNsbs)));
    daemon.start({});
    ASSERT_TRUE(routed(16));
    // Adapters initialised: acknowledged once, with a clear note.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sim->alert(csp(1), 4, 0, 500));
    EXPECT_TRUE(eventually([&] {
        return route_count("SmaInitialized f1-1: AC_SMAINITIALIZED already handled") == 1;
    }));
    EXPECT_EQ(route_count("SmaInitialized f1-1: Acking the AC_SMAINITIALIZED async"), 1u);
    // The clear goes out after the line that names it.
    std::string window;
    EXPECT_TRUE(eventually([&] {
        window = sim->control("window " + std::to_string(csp(1)));
        return count_both_text(window, "cleared 500") >= 1;
    })) << window;
    EXPECT_EQ(count_both_text(window, "cleared 500"), 1u) << window;
    // IPL ready: one system-information request for a sequence number.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sim->alert(csp(1), 7, 0, 600));
    EXPECT_TRUE(
        eventually([&] { return route_count("IplReady f1-1: AC_IPLREADY already handled") == 1; }));
    EXPECT_TRUE(eventually(
        [&] { return route_count("AC_IplReady async f1-1: Received AC_IPLREADY success") == 1; }));
    // Its answer: the readiness of each adapter, once.
    EXPECT_TRUE(eventually([&] { return route_count("ready for deltas") == 8; }))
        << lines_with(ROUTE_LOG, "GetSysInfo");
    EXPECT_EQ(route_count("GetSysInfo reply: Adapters configured"), 1u);
}

// A power-on that comes while routes are being downloaded is neither
// acknowledged nor recorded; the board sends it again until it is
// acknowledged, and once the routes are in it is handled once.
TEST_F(RouteLive, PowerOnDuringTheDownloadIsHandledWhenSentAgain) {
    ASSERT_NO_FATAL_FAILURE(start_sim(shape(kTwoNsbs)));
    sim->set_time_scale(0.1);  // the board repeats the async every second
    // A route write answered three seconds late keeps the download going.
    fault_route_write(hwsim::FaultKind::Late, 3000);
    // Requests of a type to the board, as the simulator saw them.
    auto to_board = [&](int type) {
        size_t n = 0;
        for (const auto& r : sim->request_log())
            n += r.msgtype == type && r.frame == int(fabricgen::kSwitchFrame) && r.cage == 1;
        return n;
    };
    // The transfer layer's request lifetimes (scaled) outlast the late answer.
    daemon.start({}, "0.1");
    ASSERT_TRUE(eventually([&] { return route_count("SmaNeeds - setNewTopology - FALSE") >= 1; }))
        << lines_with(ROUTE_LOG, "SmaNeeds");
    const size_t acks = to_board(DCA_ASYNCACK);
    ASSERT_TRUE(
        sim->dca_async(fabricgen::kBpaVport + fabricgen::kSwitchFrame, 'P', 1, {}, 0x7A, 0x4242));
    ASSERT_TRUE(
        wait_init("Route download in progress for prior topology, postpone handling "
                  "switch power-on"))
        << slurp(INIT_LOG);
    EXPECT_EQ(to_board(DCA_ASYNCACK), acks);
    EXPECT_EQ(route_count(ROUTED), 0u);
    const size_t risers = to_board(DCA_RISERINVENTORY);
    ASSERT_TRUE(routed(16));
    // Sent again after the routes are in: acknowledged and handled (the
    // board's riser inventory is asked for).
    const std::string ack = "SNM acking AD_POWERONSEQUENCECOMPLETE for f1001-1 (seqno 4242)";
    ASSERT_TRUE(wait_init(ack)) << slurp(INIT_LOG);
    EXPECT_TRUE(eventually([&] { return to_board(DCA_RISERINVENTORY) == risers + 1; }));
    EXPECT_EQ(to_board(DCA_ASYNCACK), acks + 1);
    const std::string arrived = "AD_POWERONSEQUENCECOMPLETE async msg received";
    const size_t arrivals = count_init(arrived);
    EXPECT_GE(arrivals, 2u);
    // Acknowledged, the board sends it no more: two more repeat times pass
    // without another arrival or handling.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(count_init(arrived), arrivals);
    EXPECT_EQ(count_init(ack), 1u);
    EXPECT_EQ(count_init("with seq num 4242 already handled"), 0u);
    EXPECT_EQ(to_board(DCA_ASYNCACK), acks + 1);
    EXPECT_EQ(to_board(DCA_RISERINVENTORY), risers + 1);
}

TEST_F(RouteLive, BackupBuildsTablesButWritesNone) {
    ASSERT_NO_FATAL_FAILURE(start_sim(shape(kTwoNsbs)));
    OtherConsole other;
    ASSERT_TRUE(other.register_as(0x0A010203));
    ASSERT_TRUE(eventually([&] { return sim->registrations().size() == 1; }));
    daemon.start({});
    // A backup builds the ideal tables like the master.
    ASSERT_TRUE(eventually([&] {
        return route_count("GenIdealTables - GENERATEIDEAL completed successfully.") == 1;
    })) << lines_with(ROUTE_LOG, "Routing received");
    EXPECT_EQ(route_count("In Route main routine. Slave fabricd."), 1u);
    // Whatever reaches it, a backup writes no table and sends no multicast.
    EXPECT_EQ(all(CSP_OPENWRITETABLE, 5), 0u);
    EXPECT_EQ(all(CSP_OPENWRITETABLE, 6), 0u);
    for (const auto& r : sim->request_log()) EXPECT_NE(r.msgtype, DCA_SWJTAGMULTI);
    EXPECT_EQ(route_count(ROUTED), 0u);
    // Adapters given to it stay pending, their downloads unsent.
    EXPECT_EQ(route_count("downloadRoutes - Not SNM, no download"),
              route_count("SmaNeeds - pendingLocs list pushed"));
    EXPECT_EQ(route_count("removeAck - Removing from pending list"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Fabrics, FabricdRouteTest,
                         ::testing::Values(Case{"two_nsbs", 1, 0, 2, TOP_32, 32, 2},
                                           Case{"two_planes_of_16", 2, 0, 1, TOP_16, 32, 0},
                                           Case{"four_isbs_eight_nsbs", 1, 4, 8, TOP_128, 128, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
