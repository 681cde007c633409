// The route model on fabrics in the device database: the defaults and
// mismatches of needNewRoutes, bad links, route tests and repairs, the
// database access edge cases and the refusals.  The route log is on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include "fabricmap/ep_map.h"
#include "qvtest/testsupport.h"
#include "route_fabric.h"
#include "vnm_route/route_dbaccess.h"
#include "vnm_route/route_generator.h"
#include "vnm_route/route_logging.h"
#include "vnm_route/route_mlt.h"

using namespace fabricgen;

namespace {

// Lines appended to the route log since the last call.
std::vector<std::string> newRouteLines() {
    static size_t seen = 0;
    flushRouteLog();
    std::string text = qvtest::slurp(ROUTE_LOG_PATH);
    std::string fresh = text.size() > seen ? text.substr(seen) : "";
    seen = text.size();
    return qvtest::lines_of(fresh);
}

unsigned nib(uint64_t route, int n) {
    RouteWord w;
    w.route = route;
    return w.getRouteNibble(n);
}

bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

class RouteRepair : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { logIt = new RouteLogging(); }
    static void TearDownTestSuite() {
        delete logIt;
        logIt = nullptr;
    }
    void TearDown() override { rfab::clear(db); }

    // Loads the fabric, builds the generator and indexes the adapters.
    void build(int planes, int isbs, int nsbs) {
        ASSERT_EQ(rfab::loadRecognized(db, planes, isbs, nsbs, f), "");
        gen = std::make_unique<RouteGeneration>(f.topology);
        gen->generateEndpointRtTbl();
        byId.clear();
        for (loc_id_t a : f.adapters) {
            unsigned short scn = 0, id = 0;
            ASSERT_EQ(dba.getEP(a, scn, id), 0);
            byId[id] = a;
        }
    }

    // Both ends of the link at (loc, port).
    void setLink(loc_id_t loc, unsigned port, status_t s) {
        loc_id_t nbr{};
        unsigned nport = 0;
        ASSERT_EQ(db.getNeighbor(loc, port, nbr, nport), 0);
        ASSERT_EQ(db.setStatus(loc, port, s), 0);
        if (nbr.to_u32() != 0) db.setStatus(nbr, nport, s);
    }

    DeviceDB db;
    DBaccess dba;
    rfab::Loaded f;
    std::unique_ptr<RouteGeneration> gen;
    std::map<int, loc_id_t> byId;
};

}  // namespace

// Endpoint ids without an adapter get the 0x800 defaults; an adapter that
// moved is reported once for its SCN and once for its PCN.
TEST_F(RouteRepair, DefaultsAndMismatches) {
    build(1, 2, 4);  // 64 endpoints, one plane
    loc_id_t five = byId.at(5);
    ASSERT_EQ(db.setStatus(five, POWERED_OFF), 0);
    ASSERT_EQ(gen->needNewRoutes(1), 0);
    EXPECT_EQ(gen->num_planes, 1);
    EXPECT_EQ(gen->epscn[5], 5 | 0x800);
    EXPECT_EQ(gen->eppcn[5], 37 | 0x800);
    EXPECT_EQ(gen->epscn[6], 6);
    EXPECT_EQ(gen->eppcn[6], 0xFFFF);  // an adapter without a pair keeps none
    EXPECT_EQ(gen->epscn[64], 0xFFFF);
    EXPECT_TRUE(gen->mismatch_SMAs.empty());
    EXPECT_TRUE(hasLine(newRouteLines(), "needNewRoutes: number of planes: 1"));
    rfab::clear(db);

    build(2, 0, 2);  // 32 endpoints, two planes
    const int N = 32;
    ASSERT_EQ(db.setStatus(byId.at(5), POWERED_OFF), 0);
    ASSERT_EQ(gen->needNewRoutes(1), 0);
    EXPECT_EQ(gen->epscn[5], 5 | 0x800);
    EXPECT_EQ(gen->eppcn[5], (N + 5) | 0x800);
    EXPECT_EQ(gen->eppcn[N + 5], 5);  // its pair is there and names it
    EXPECT_EQ(gen->eppcn[3], N + 3);
    EXPECT_TRUE(gen->mismatch_SMAs.empty());

    // Adapter 3 and its pair move to the SCNs of 5 and N + 5.
    EP_map ep;
    ep.setCurrentSCN(1, 3, 5);
    ep.setCurrentSCN(1, N + 3, N + 5);
    ASSERT_EQ(gen->needNewRoutes(1), 0);
    auto count = [&](loc_id_t l) {
        return std::count_if(gen->mismatch_SMAs.begin(), gen->mismatch_SMAs.end(),
                             [&](loc_id_t m) { return m.same_device(l); });
    };
    EXPECT_EQ(count(byId.at(3)), 2);
    EXPECT_EQ(count(byId.at(N + 3)), 2);
    EXPECT_EQ(gen->mismatch_SMAs.size(), 4u);
    EXPECT_EQ(gen->epscn[3], 5);
    // The stored value is written with bit 0x800 inverted.
    EXPECT_TRUE(hasLine(newRouteLines(),
                        "needNewRoutes: mismatched SMA.  expected scn 2051  actual scn  5"));
}

// An adapter the endpoint map does not know, or with an SCN of N x planes,
// makes needNewRoutes fail.
TEST_F(RouteRepair, ScnOutOfRange) {
    build(1, 0, 2);
    loc_id_t stray = rfab::switchLoc(f.fabric, End{true, 99, 1, 0, 0});
    stray.network = 1;
    ASSERT_EQ(db.createSMAEntries(stray), 0);
    db.setStatus(stray, INITIALIZED);
    EXPECT_EQ(gen->needNewRoutes(1), -1);
    EXPECT_TRUE(hasLine(newRouteLines(), "needNewRoutes: scn 4095 Out of Range for loc "));
}

// Endpoint ids of 2N and 4095 are refused with a trace before any table is
// touched; network 2 is not routed; sizes above TOP_128 are refused.
TEST_F(RouteRepair, Refusals) {
    build(1, 0, 2);  // N = 32: ids 0 to 63
    loc_id_t gone = byId.at(7);
    db.setStatus(gone, POWERED_OFF);
    loc_id_t big = rfab::switchLoc(f.fabric, End{true, 98, 1, 0, 0});
    big.network = 1;
    ASSERT_EQ(db.createSMAEntries(big), 0);
    db.setStatus(big, INITIALIZED);
    EP_map ep;
    ASSERT_EQ(ep.addToMap(big, 64, 7), 0);
    ASSERT_EQ(gen->needNewRoutes(1), 0);
    EXPECT_TRUE(hasLine(newRouteLines(), "needNewRoutes: epID 64 Out of Range for loc "));
    EXPECT_EQ(gen->generateAdapterRoutes(big), -1);
    EXPECT_TRUE(hasLine(newRouteLines(),
                        "generateAdapterRoutes: endpoint id 64 out of range (64 endpoint ids)"));
    for (unsigned short id : {64, 4095}) {
        EXPECT_EQ(gen->generatePathTable(id), -1);
        EXPECT_TRUE(hasLine(newRouteLines(), "generatePathTable: endpoint id " +
                                                 std::to_string(id) + " out of range"));
    }
    loc_id_t a = byId.at(0);
    EXPECT_EQ(gen->modifyAdapterRoutes(a, big), -1);
    EXPECT_EQ(gen->handleBadPath(big, a), -1);
    EXPECT_EQ(gen->handleBadPath(a, big), -1);
    EXPECT_TRUE(gen->DeltaRoutes.empty());

    loc_id_t other = a;
    other.network = 2;
    EXPECT_EQ(gen->generateAdapterRoutes(other), -1);
    EXPECT_EQ(gen->modifyAdapterRoutes(a, other), -1);
    EXPECT_TRUE(
        hasLine(newRouteLines(), "adapter of network 2 is not routed; only network 1 is routed"));
    EXPECT_FALSE(gen->adapt_rtbl_ptr[0]);
    ASSERT_EQ(gen->generateAdapterRoutes(a), 0);  // network 1 is unaffected
    ASSERT_TRUE(gen->adapt_rtbl_ptr[0]);
    EXPECT_EQ(gen->adapt_rtbl_ptr[0]->checkRoutes(1), 0);

    RouteGeneration big256(TOP_256);
    EXPECT_TRUE(big256.refused());
    EXPECT_EQ(big256.getNumGroups(), 0);
    EXPECT_EQ(big256.generatePathTable(0), -1);
    EXPECT_TRUE(hasLine(newRouteLines(),
                        "RouteGeneration: topology 6 is not routed; routes are generated up to 5"));
}

// Link states along a route: the codes of the first and a later switch hop,
// the sister hop, and a missing link.
TEST_F(RouteRepair, TestRouteCodes) {
    build(2, 0, 2);
    const int N = 32;
    ASSERT_EQ(gen->needNewRoutes(1), 0);
    loc_id_t src = byId.at(0);
    ASSERT_EQ(gen->generateAdapterRoutes(src), 0);
    AdapterRoutes& ar = *gen->adapt_rtbl_ptr[0];
    const uint64_t direct = ar.getRoute(20, 0);  // board 1: end chip, chip, other board
    const uint64_t sister = ar.getRoute(20, 3);  // through both pair adapters
    ASSERT_EQ(nib(sister, 15), 1u);
    EXPECT_EQ(ar.testRoute(direct), 0);
    EXPECT_EQ(ar.testRoute(sister), 4);

    // The route's hops: adapter -> end chip (port n1) -> chip (n2) -> ...
    RouteWord w;
    w.route = direct;
    loc_id_t end{}, mid{};
    unsigned p0 = 0, p1 = 0;
    ASSERT_EQ(dba.getNeighbor(src, 0, end, p0), 0);
    ASSERT_EQ(dba.getNeighbor(end, w.getRouteNibble(1), mid, p1), 0);

    struct Case {
        const char* what;
        loc_id_t loc;
        unsigned port;
        uint64_t route;
        int want;
    } cases[] = {
        {"first switch hop", end, w.getRouteNibble(1), direct, 2},
        {"second switch hop", mid, w.getRouteNibble(2), direct, 1},
        {"sister link", src, 1, sister, 8},
    };
    for (const Case& c : cases) {
        setLink(c.loc, c.port, POWERED_OFF);
        EXPECT_EQ(ar.testRoute(c.route), c.want) << c.what;
        setLink(c.loc, c.port, INITIALIZED);
    }
    // A later hop down after an earlier one: the walk goes on to the end.
    setLink(mid, w.getRouteNibble(2), POWERED_OFF);
    EXPECT_EQ(ar.verifyRoute(direct), 20);
    EXPECT_TRUE(hasLine(newRouteLines(), "testRoute: Bad link loc "));
    setLink(mid, w.getRouteNibble(2), INITIALIZED);
    (void)N;
}

// One bad link: listed, its routes test with the switch code, and the
// repair queues one record whose routes test good; earlier records of other
// destinations stay.
TEST_F(RouteRepair, BadLinkRepair) {
    build(2, 0, 2);
    ASSERT_EQ(gen->needNewRoutes(1), 0);
    EXPECT_FALSE(gen->bad_links[0]);
    loc_id_t src = byId.at(0), dest = byId.at(20), other = byId.at(9);
    ASSERT_EQ(gen->generateAdapterRoutes(src), 0);
    ASSERT_EQ(gen->modifyAdapterRoutes(src, other), 0);
    ASSERT_EQ(gen->DeltaRoutes.size(), 1u);
    AdapterRoutes& ar = *gen->adapt_rtbl_ptr[0];

    // The switch-to-switch link of route 0 toward dest goes down.
    RouteWord w;
    w.route = ar.getRoute(20, 0);
    loc_id_t end{}, mid{};
    unsigned p0 = 0, p1 = 0;
    ASSERT_EQ(dba.getNeighbor(src, 0, end, p0), 0);
    ASSERT_EQ(dba.getNeighbor(end, w.getRouteNibble(1), mid, p1), 0);
    setLink(mid, w.getRouteNibble(2), POWERED_OFF);

    ASSERT_EQ(gen->findBadLinks(1), 0);
    int listed = 0;
    for (BadLinks* b = gen->bad_links[0].get(); b != nullptr; b = b->next.get()) {
        ++listed;
        EXPECT_EQ(b->level, 2u);
        EXPECT_EQ(b->port, w.getRouteNibble(2));
        EXPECT_LE(b->chip, 3u);
    }
    EXPECT_EQ(listed, 2);  // both ends
    EXPECT_FALSE(gen->bad_links[1]);
    EXPECT_EQ(ar.testRoute(w.route), 1);

    EXPECT_EQ(gen->handleBadPath(src, dest), 0);
    ASSERT_EQ(gen->DeltaRoutes.size(), 2u);
    EXPECT_EQ(gen->DeltaRoutes.front().index, 9);
    const deltaRoutes& d = gen->DeltaRoutes.back();
    EXPECT_EQ(d.index, 20);
    EXPECT_TRUE(d.deltaLoc.same_device(src));
    ASSERT_EQ(d.routes.size(), 4u);
    EXPECT_EQ(d.routes[1], ar.getRoute(20, 0));  // route-table order 3, 0, 1, 2
    for (uint64_t r : d.routes) {
        const int t = ar.testRoute(r);
        EXPECT_TRUE(t == 0 || t == 4) << std::hex << r;
        EXPECT_EQ(ar.verifyRoute(r), 20);
    }
    // A second report replaces this destination's record only.
    EXPECT_EQ(gen->handleBadPath(src, dest), 1);  // repaired: not faulty now
    setLink(mid, w.getRouteNibble(2), INITIALIZED);
    EXPECT_EQ(gen->DeltaRoutes.size(), 2u);
    EXPECT_TRUE(hasLine(newRouteLines(), "handleBadpath: The repaired routes will be downloaded."));
}

// The links that leave a board are not listed in a one-board network.
TEST_F(RouteRepair, OneBoardSkipsOutgoingLinks) {
    build(1, 0, 1);
    const Board& b = f.fabric.boards.front();
    loc_id_t chip1 = rfab::switchLoc(f.fabric, End{false, b.frame, b.cage, 1, 2});
    // The port is not cabled: its row is made as bring-up would.
    ASSERT_EQ(db.createLinkEntry(chip1, 2), 0);
    ASSERT_EQ(db.setNetworkPlane(chip1, 2, 1, 0), 0);
    ASSERT_EQ(db.setStatus(chip1, 2, POWERED_OFF), 0);
    std::list<lnk_id_t> bad;
    ASSERT_EQ(db.ListBadLinks(1, bad), 0);
    ASSERT_EQ(bad.size(), 1u);  // it is bad in the table
    ASSERT_EQ(gen->findBadLinks(1), 0);
    EXPECT_FALSE(gen->bad_links[0]);
    ASSERT_EQ(db.setStatus(chip1, 5, POWERED_OFF), 0);  // an on-board link is listed
    ASSERT_EQ(gen->findBadLinks(1), 0);
    ASSERT_TRUE(gen->bad_links[0]);
    EXPECT_EQ(gen->bad_links[0]->port, 5u);
    EXPECT_EQ(gen->bad_links[0]->level, 1u);
    EXPECT_EQ(gen->bad_links[0]->board, 1);
}

// Paths that cannot be repaired: both adapters' links (-2), or no
// alternative left (-3).
TEST_F(RouteRepair, Unrepairable) {
    build(2, 0, 2);
    const int N = 32;
    ASSERT_EQ(gen->needNewRoutes(1), 0);
    loc_id_t src = byId.at(0), dest = byId.at(20);
    ASSERT_EQ(gen->generateAdapterRoutes(src), 0);

    // Own link down at the source, the pair's link down at the destination.
    setLink(src, 0, POWERED_OFF);
    setLink(byId.at(N + 20), 0, POWERED_OFF);
    EXPECT_EQ(dba.getSMAlinkStatus(src), 1);
    EXPECT_EQ(dba.getSMAlinkStatus(dest), 2);
    EXPECT_EQ(gen->handleBadPath(src, dest), -2);
    setLink(src, 0, INITIALIZED);
    setLink(byId.at(N + 20), 0, INITIALIZED);

    // Every on-board link of the destination's end chip down: no direct
    // route can reach it.
    loc_id_t end{};
    unsigned port = 0;
    ASSERT_EQ(dba.getNeighbor(dest, 0, end, port), 0);
    for (unsigned p = 4; p < 8; ++p) setLink(end, p, POWERED_OFF);
    EXPECT_EQ(gen->handleBadPath(src, dest), -3);
    EXPECT_TRUE(hasLine(newRouteLines(), "handleBadpath: No alternative routes available."));
}

// fixRoute with status 5 only tries routes that start with the sister hop,
// and starts at the same alternative for the same destination and route.
TEST_F(RouteRepair, FixRouteThroughSister) {
    build(2, 0, 2);
    ASSERT_EQ(gen->needNewRoutes(1), 0);
    loc_id_t src = byId.at(0), dest = byId.at(20);
    ASSERT_EQ(gen->generateAdapterRoutes(src), 0);
    AdapterRoutes& ar = *gen->adapt_rtbl_ptr[0];
    ASSERT_EQ(ar.fixRoute(gen->chip_manager.get(), dest, 1, 5), 1);
    const uint64_t first = ar.getRoute(20, 1);
    EXPECT_EQ(nib(first, 15), 1u);
    EXPECT_EQ(nib(first, 1), 0u);
    EXPECT_EQ(ar.verifyRoute(first), 20);
    ar.setRoute(20, 1, 0);
    ASSERT_EQ(ar.fixRoute(gen->chip_manager.get(), dest, 1, 5), 1);
    EXPECT_EQ(ar.getRoute(20, 1), first);
    EXPECT_TRUE(hasLine(newRouteLines(), "fixRoutes: fixing routes to dest 20"));
}

// The database access edge cases: the computed pair, a neighbour without a
// network, the network count, unknown adapters in the endpoint map.
TEST_F(RouteRepair, DatabaseAccess) {
    build(2, 0, 2);
    loc_id_t a5{};
    for (const auto& [id, l] : byId)
        if (l.chip == 0 && l.frame == 3) a5 = l;
    ASSERT_NE(a5.to_u32(), 0u);
    loc_id_t odd = a5;  // chip 1 of the CEC, plane 1
    odd.chip = 1;
    odd.plane = 1;
    // The pair is not cabled in the table: the computed location.
    loc_id_t next{};
    unsigned np = 0;
    ASSERT_EQ(dba.getNeighbor(odd, 1, next, np), 0);
    EXPECT_EQ(next.chip, 0u);
    EXPECT_EQ(next.plane, 0u);
    EXPECT_EQ(dba.computedPair(odd).to_u32(), a5.to_u32());

    // A neighbour without a network is reported with port 15.
    loc_id_t loose = rfab::switchLoc(f.fabric, End{true, 97, 1, 0, 0});
    ASSERT_EQ(db.createSMAEntries(loose), 0);
    EXPECT_EQ(dba.getNeighbor(loose, 0, next, np), 0);
    EXPECT_EQ(np, 15u);

    std::list<loc_id_t> locs{loose, a5};
    std::list<ep_map_t> eps;
    EXPECT_EQ(dba.getEPmap(locs, eps), 0);
    ASSERT_EQ(eps.size(), 2u);
    EXPECT_EQ(eps.front().ep_id, 4095);
    EXPECT_EQ(eps.front().cur_scn, 4095);
    EXPECT_TRUE(locs.empty());

    // Two networks in the table: still one is routed.
    NetworkTblEntry row;
    row.network_id = 2;
    row.plane_id = 0;
    row.logical = {0, 1, 16};
    db.createNetworkEntry(row);
    EXPECT_EQ(dba.numNets(), 1);
    auto lines = newRouteLines();
    EXPECT_TRUE(hasLine(lines, "numNets - Networks: 2"));
    EXPECT_TRUE(hasLine(lines, "numNets - Fixing Network number"));
    std::vector<int> counts;
    EXPECT_EQ(dba.numEndPoints(counts), 0);
    EXPECT_EQ(counts, (std::vector<int>{32, 32}));
    EXPECT_EQ(dba.getTopology(0), 32);
}

// The table forms without a fabric: the pair route word, destinations
// reached only through their pair adapter, and destinations with neither.
TEST(AdapterTables, OnePlaneForms) {
    ChipManager m(TOP_16);
    std::vector<std::unique_ptr<Endpoint>> eps;
    for (int i = 0; i < 32; ++i) {
        eps.push_back(std::make_unique<Endpoint>(TOP_16, i));
        eps.back()->generateEndpointRoutes(&m);
    }
    AdapterRoutes::ScnTable scn(32, 0xFFFF), pcn(32, 0xFFFF);
    for (int d = 0; d < 8; ++d) scn[size_t(d)] = uint16_t(d), pcn[size_t(d)] = uint16_t(d + 8);
    pcn[9] = 12;   // SCN absent, PCN present
    scn[10] = 10;  // SCN present, PCN absent
    AdapterRoutes withPair(TOP_16, 0);
    withPair.pair_id = 8;
    withPair.generateSinglePlaneRoutes(eps[0].get(), eps[8].get(), scn, pcn);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(withPair.getRoute(8, k), PAIR_ROUTE_WORD);
        const uint64_t r = withPair.getRoute(9, k);
        RouteWord w;
        w.route = r;
        EXPECT_EQ(w.getRouteNibble(15), 1u);
        EXPECT_EQ(w.getRouteNibble(1), 0u);
        int f = 1;
        while (f < 15 && w.getRouteNibble(f) != 0xF) ++f;
        EXPECT_EQ(w.getRouteNibble(f - 1), 1u);
        EXPECT_EQ(withPair.getRoute(10, k), eps[0]->route(k, 10).route);
        EXPECT_EQ(withPair.getRoute(11, k), 0u);  // neither: stays zero
    }
    EXPECT_NE(withPair.getRoute(3, 3), eps[0]->route(3, 3).route);  // route 3 via both pairs

    AdapterRoutes alone(TOP_16, 0);
    alone.generateSinglePlaneRoutes(eps[0].get(), scn, pcn);
    for (int k = 0; k < 4; ++k) {
        RouteWord want = eps[0]->route(k, 12);
        want.insertRouteNibble(1);
        EXPECT_EQ(alone.getRoute(9, k), want.route);
        EXPECT_NE(RouteWord{want}.getRouteNibble(15), 1u);
        EXPECT_EQ(alone.getRoute(3, k), eps[0]->route(k, 3).route);
    }
}

// A rewrite toward a destination without PCN takes the source endpoint's
// four routes toward its SCN, with or without a pair, and queues them in
// route-table order.
TEST_F(RouteRepair, RewriteWithoutDestinationPcn) {
    build(1, 0, 2);
    ASSERT_EQ(gen->needNewRoutes(1), 0);
    loc_id_t src = byId.at(0), dest = byId.at(21);
    ASSERT_EQ(gen->generateAdapterRoutes(src), 0);
    gen->eppcn[0] = 16;  // as if the source had a pair at SCN 16
    ASSERT_EQ(gen->eppcn[21], 0xFFFF);
    ASSERT_EQ(gen->modifyAdapterRoutes(src, dest), 0);
    ASSERT_EQ(gen->DeltaRoutes.size(), 1u);
    const deltaRoutes& d = gen->DeltaRoutes.back();
    EXPECT_EQ(d.index, 21);
    const int order[] = {3, 0, 1, 2};
    for (int i = 0; i < 4; ++i) {
        const uint64_t want = gen->ep_rtbl_ptr[0]->route(order[i], 21).route;
        EXPECT_EQ(d.routes[size_t(i)], want) << i;
        EXPECT_EQ(gen->adapt_rtbl_ptr[0]->getRoute(21, order[i]), want) << i;
    }
}

TEST(MltDump, File) {
    ASSERT_EQ(::chdir("/tmp"), 0);
    MltGeneration g(TOP_16);
    g.dumpMltEntries();
    auto lines = qvtest::lines_of(qvtest::slurp("/tmp/MLTEntries.dump"));
    const std::string stars(46, '*');
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "Broadcast Reg. for Adapter port 0 0");
    EXPECT_EQ(lines[3], "Broadcast Reg. for Adapter port 1 17592186044416");
    EXPECT_EQ(lines[5], stars);
    EXPECT_EQ(lines[6], "Level: 1 Reg Value: 8000ff80");
    EXPECT_EQ(lines[7], "Level: 1 Reg Value: 10000000000000001111111110000000");
    EXPECT_EQ(lines[8], stars);
    EXPECT_EQ(lines[9], "Level: 2 Reg Value: 80000878");
}
