// The route model's pure computation: route words, the chip route
// catalogue, endpoint routes, path words and multicast words, against the
// values the route model is defined by.  No route writer exists here, so
// nothing is logged.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vnm_route/path_generator.h"
#include "vnm_route/route_base.h"
#include "vnm_route/route_format.h"
#include "vnm_route/route_logging.h"
#include "vnm_route/route_mlt.h"
#include "vnm_route/route_status.h"

// This program must not open the fixed route log.
extern "C" bool vnm_claim_before_log() { return false; }

namespace {

// The nibbles 0 to n-1 of a route.
std::vector<unsigned> nibbles(uint64_t route, int n) {
    RouteWord w;
    w.route = route;
    std::vector<unsigned> v;
    for (int i = 0; i < n; ++i) v.push_back(w.getRouteNibble(i));
    return v;
}

using V = std::vector<unsigned>;

}  // namespace

TEST(RouteWordTest, NibbleOperations) {
    RouteWord w;
    w.setRouteNibble(15, 1);
    EXPECT_EQ(w.route, 0x1ull);
    w.setRouteNibble(0, 0x1F);  // only the low four bits are stored
    EXPECT_EQ(w.route, 0xF000000000000001ull);
    w.setRouteNibble(0, 0);
    EXPECT_EQ(w.getRouteNibble(15), 1u);

    // The example route 0, 6, 7, 2, F with hop count 3.
    RouteWord r;
    for (int i = 0; unsigned n : {0u, 6u, 7u, 2u, 0xFu}) r.setRouteNibble(i++, n);
    r.hop_count = 3;
    r.insertRouteNibble(0);
    EXPECT_EQ(nibbles(r.route, 7), (V{0, 0, 6, 7, 2, 0xF, 0}));
    EXPECT_EQ(r.hop_count, 4);
    r.insertRouteNibble(1);
    EXPECT_EQ(nibbles(r.route, 8), (V{0, 0, 6, 7, 2, 1, 0xF, 0}));
    EXPECT_EQ(r.hop_count, 5);

    RouteWord s;
    s.route = 0x123456789ABCDEF0ull;
    s.shiftRouteNibbles();
    EXPECT_EQ(s.route, 0x0123456789ABCDEFull);
    EXPECT_EQ(PAIR_ROUTE_WORD, 0x0F00000000000001ull);
    EXPECT_EQ(nibbles(PAIR_ROUTE_WORD, 16), (V{0, 0xF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(ScnTest, Decomposition) {
    struct Case {
        int scn, board, quad, chip, port;
    } cases[] = {{0, 0, 0, 4, 0},  {5, 0, 0, 5, 1},  {14, 0, 0, 7, 2},
                 {63, 3, 0, 7, 3}, {64, 4, 1, 4, 0}, {127, 7, 1, 7, 3}};
    for (const Case& c : cases) {
        ScnParts p = decomposeScn(c.scn);
        EXPECT_EQ(p.board, c.board) << c.scn;
        EXPECT_EQ(p.quad, c.quad) << c.scn;
        EXPECT_EQ(p.chip, c.chip) << c.scn;
        EXPECT_EQ(p.port, c.port) << c.scn;
    }
}

TEST(ChipManagerTest, GroupsOfTop16) {
    ChipManager m(TOP_16);
    ASSERT_EQ(m.numGroups(), 5);
    EXPECT_EQ(m.num_endchips, 4);
    for (int e = 0; e < 16; ++e) EXPECT_EQ(m.getRoute(0, e), 0u) << e;
    for (int c = 4; c <= 7; ++c)
        for (int e = 0; e < 16; ++e)
            EXPECT_EQ(nibbles(m.getRoute(c - 3, e), 16), (V{0, unsigned(4 + e / 4), unsigned(c), 0,
                                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
                << c << " " << e;
    EXPECT_EQ(nibbles(m.getRoute(1, 0), 3), (V{0, 4, 4}));
    EXPECT_EQ(nibbles(m.getRoute(1, 15), 3), (V{0, 7, 4}));
}

TEST(ChipManagerTest, GroupCountsAndEmptyGroups) {
    const int counts[] = {5, 9, 13, 21, 85, 69, 53};
    for (int t = TOP_16; t <= TOP_512; ++t) {
        ChipManager m(static_cast<Topology_t>(t));
        EXPECT_EQ(m.numGroups(), counts[t - 1]) << t;
        EXPECT_EQ(m.num_endchips, topologyEndpoints(t) / 4) << t;
    }
    // The inter-quad groups of the two largest sizes have no routes.
    for (Topology_t t : {TOP_256, TOP_512}) {
        auto m = std::make_unique<ChipManager>(t);
        for (int g = 21; g < m->numGroups(); ++g)
            for (int e = 0; e < 16; ++e) {
                ASSERT_EQ(m->getRoute(g, e), 0u);
                RouteWord w = m->setRoute(e, g, 2, 5);
                ASSERT_EQ(w.route, 0u);
                ASSERT_EQ(w.hop_count, 0);
            }
        EXPECT_NE(m->getRoute(5, 0), 0u);
        m.reset();  // destruction with empty entries
    }
    ChipManager none(TOP_0);
    EXPECT_EQ(none.numGroups(), 0);
    EXPECT_EQ(none.addRouteGroup(static_cast<ChipRouteGroup_t>(18)), -1);
    EXPECT_EQ(none.numGroups(), 0);
}

TEST(ChipManagerTest, GroupContents) {
    ChipManager m64(TOP_64);
    // ON_QUAD toward chip 5, board 2: group 5 + 4 + 2.
    EXPECT_EQ(nibbles(m64.getRoute(11, 0), 6), (V{0, 4, 3, 2, 5, 0}));
    ChipManager m32(TOP_32);
    EXPECT_EQ(nibbles(m32.getRoute(6, 6), 5), (V{0, 5, 2, 5, 0}));  // BB_32 chip 5
    ChipManager m48(TOP_48);
    // BB_48_1 leaves through the odd ports, BB_48_2 through the even ones.
    EXPECT_EQ(nibbles(m48.getRoute(5, 3), 5), (V{0, 4, 3, 4, 0}));
    EXPECT_EQ(nibbles(m48.getRoute(5, 0), 5), (V{0, 4, 1, 4, 0}));
    EXPECT_EQ(nibbles(m48.getRoute(12, 2), 5), (V{0, 4, 2, 7, 0}));
    EXPECT_EQ(nibbles(m48.getRoute(12, 1), 5), (V{0, 4, 0, 7, 0}));
    ChipManager m128(TOP_128);
    // QQ_128_2 (s = 1) toward chip 6, board 1: entry 5 (i 5, j 1).
    EXPECT_EQ(nibbles(m128.getRoute(37 + 8 + 1, 5), 7), (V{0, 5, 2, 6, 2, 6, 0}));
}

TEST(ChipManagerTest, SelectRoute) {
    ChipManager m16(TOP_16);
    RouteWord w = m16.selectRoute(5, 14, 9);
    EXPECT_EQ(nibbles(w.route, 6), (V{0, 6, 7, 2, 0xF, 0}));
    EXPECT_EQ(w.hop_count, 3);
    w = m16.selectRoute(4, 6, 3);  // the same chip
    EXPECT_EQ(nibbles(w.route, 4), (V{0, 2, 0xF, 0}));
    EXPECT_EQ(w.hop_count, 1);

    ChipManager m64(TOP_64);
    // Another board of the quad: an ISB's port p leads to board 3 - p.
    w = m64.selectRoute(0, 37, 0);  // board 2, chip 5, port 1
    EXPECT_EQ(nibbles(w.route, 7), (V{0, 4, 3, 1, 5, 1, 0xF}));
    EXPECT_EQ(w.hop_count, 5);

    // The TOP_48 boards: the odd ports lead 0 -> 1, 1 -> 0 and 2 -> 0.
    ChipManager m48(TOP_48);
    struct Case {
        int src, dest;
        bool odd;
    } cases[] = {{0, 16, true}, {0, 32, false}, {16, 32, false},
                 {16, 0, true}, {32, 0, true},  {32, 16, false}};
    for (const Case& c : cases)
        for (int e = 0; e < 16; ++e) {
            RouteWord r = m48.selectRoute(c.src, c.dest, e);
            EXPECT_EQ(r.getRouteNibble(2) % 2 == 1, c.odd) << c.src << " -> " << c.dest;
            EXPECT_EQ(r.hop_count, 4);
        }

    // TOP_128: the ISB half facing quad 0 reverses the boards, the half
    // facing quad 1 keeps them.
    ChipManager m128(TOP_128);
    w = m128.selectRoute(0, 64 + 20, 0);  // quad 0 board 0 -> quad 1 board 5, chip 5
    EXPECT_EQ(w.hop_count, 6);
    EXPECT_EQ(nibbles(w.route, 8), (V{0, 4, 3, 4, 1, 5, 0, 0xF}));
    w = m128.selectRoute(64, 64 + 20, 0);  // within quad 1, board 4 -> 5
    EXPECT_EQ(nibbles(w.route, 7), (V{0, 4, 3, 1, 5, 0, 0xF}));
    w = m128.selectRoute(64, 20, 0);  // quad 1 -> quad 0 board 1
    EXPECT_EQ(nibbles(w.route, 8), (V{0, 4, 3, 4, 2, 5, 0, 0xF}));

    // No group: another quad below TOP_128, any quad change of TOP_256.
    ChipManager m256(TOP_256);
    for (RouteWord r : {m64.selectRoute(0, 64 + 64, 0), m256.selectRoute(0, 64, 3)}) {
        EXPECT_EQ(r.route, 0u);
        EXPECT_EQ(r.hop_count, 0);
    }
}

TEST(EndpointTest, FourRoutesOfScn5) {
    ChipManager m(TOP_16);
    Endpoint ep(TOP_16, 5);
    EXPECT_EQ(ep.ep_chip, 5);
    EXPECT_EQ(ep.ep_port, 1);
    EXPECT_EQ(ep.num_endpoints, 16);
    ep.generateEndpointRoutes(&m);
    // Entries 9, 13, 1, 5: first hops 6, 7, 4, 5, each with j = 1.
    const unsigned first[] = {6, 7, 4, 5};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(ep.route(k, 14).route, m.setRoute((9 + 4 * k) % 16, 4, 2, 3).route) << k;
        EXPECT_EQ(ep.route(k, 14).getRouteNibble(1), first[k]) << k;
    }
    EXPECT_EQ(nibbles(ep.route(0, 14).route, 5), (V{0, 6, 7, 2, 0xF}));

    // A plane-1 endpoint is numbered within its plane.
    Endpoint p1(TOP_32, 32 + 21);
    EXPECT_EQ(p1.ep_plane, 1);
    EXPECT_EQ(p1.ep_board, 1);
    EXPECT_EQ(p1.ep_chip, 5);
    EXPECT_EQ(p1.ep_port, 1);
    // Another quad below TOP_128 stays empty.
    ChipManager m64(TOP_64);
    Endpoint q(TOP_64, 0);
    q.generateEndpointRoutes(&m64);
    EXPECT_NE(q.route(0, 63).route, 0u);
}

TEST(PathTableTest, Words) {
    PathTable one(TOP_16);
    one.setPathTable(3, 1);
    for (int d = 0; d < PathTable::TABLE_ENTRIES; ++d) {
        const uint64_t want =
            d < 16 ? (0x27ull << 56) + (3ull << 40) + (1ull << 36) + (uint64_t(d) << 24) : 0;
        ASSERT_EQ(one.getPath(d), want) << d;
    }
    PathTable two(TOP_64);
    two.setPathTable(100, 2);
    for (int d = 0; d < PathTable::TABLE_ENTRIES; ++d)
        ASSERT_EQ(two.getPath(d) >> 56, d < 128 ? 0x26u : 0u) << d;
    PathTable out(TOP_16);
    out.setPathTable(16, 1);
    for (int d = 0; d < PathTable::TABLE_ENTRIES; ++d) ASSERT_EQ(out.getPath(d), 0u);

    const struct {
        int option;
        unsigned byte;
    } options[] = {{1, 0x24}, {2, 0x00}, {3, 0x28}, {4, 0x2E}, {5, 0x22},
                   {6, 0x21}, {7, 0x27}, {8, 0x26}, {0, 0x2F}, {9, 0x2F}};
    for (auto o : options)
        EXPECT_EQ(PathTable::getPathDelta(5, 300, o.option),
                  (uint64_t(o.byte) << 56) | (5ull << 40) | (1ull << 36) | (300ull << 24))
            << o.option;
    EXPECT_EQ(PathTable::getPathDelta(5, 300, 2), 0x000005112C000000ull);
}

TEST(MltTest, WordsOfEverySize) {
    using W = std::vector<unsigned>;
    auto words = [](Topology_t t, unsigned short swt) {
        MltGeneration g(t);
        g.generateMltEntries();
        W out;
        g.getMltEntry(swt, out);
        return out;
    };
    auto rep = [](unsigned a, int n, unsigned b, int m) {
        W v(size_t(n), a);
        v.insert(v.end(), size_t(m), b);
        return v;
    };
    const struct Case {
        Topology_t t;
        unsigned short swt;
        W want;
    } cases[] = {
        {TOP_16, 1, rep(0x80000878, 4, 0x8000ff80, 4)},
        {TOP_32, 9, rep(0x8010fc78, 4, 0x8000ff80, 4)},
        {TOP_48, 2, rep(0x8010fe78, 4, 0x8000ff80, 4)},
        {TOP_64, 0, rep(0x801f0000, 8, 0, 0)},
        {TOP_64, 2, rep(0x801f0000, 8, 0, 0)},
        {TOP_64, 3, rep(0x8000ff80, 4, 0x8010fc00, 4)},
        {TOP_64, 4, rep(0x8000ff80, 4, 0x8010fa00, 4)},
        {TOP_64, 5, rep(0x8000ff80, 4, 0x8010f900, 4)},
        {TOP_64, 6, rep(0x8000ff80, 4, 0x8010f880, 4)},
        {TOP_64, 7, rep(0x8000ff80, 4, 0, 0)},
        {TOP_128, 4, rep(0x801f8f80, 8, 0, 0)},
        {TOP_128, 5, rep(0x8000ff80, 4, 0x8010fc00, 4)},
        {TOP_128, 10, rep(0x8000ff80, 4, 0x8010fa00, 4)},
        {TOP_128, 12, rep(0x8000ff80, 4, 0x8010f880, 4)},
        {TOP_128, 13, rep(0x8000ff80, 4, 0, 0)},
        {TOP_256, 8,
         W{0x8010af80, 0x8010af80, 0x8010af80, 0x80000fd0, 0x8010af80, 0x8010af80, 0x8010af80,
           0x8010af80}},
        {TOP_256, 9, rep(0x8010fc00, 4, 0, 0)},  // level 1 has no entry
        {TOP_256, 10, rep(0x8010f900, 4, 0, 0)},
        {TOP_256, 13, rep(0x8010fa00, 4, 0, 0)},
        {TOP_256, 24, rep(0x8010f880, 4, 0, 0)},
        {TOP_256, 25, W{}},
        {TOP_512, 6,
         W{0x8010ff80, 0x8010ff80, 0x8010ff80, 0x80000ff8, 0x8010ff80, 0x8010ff80, 0x8010ff80,
           0x8010ff80}},
        {TOP_512, 7,
         W{0x8010ff80, 0x8010ff80, 0x8010ff80, 0x8010ff80, 0x80000ff8, 0x8010ff80, 0x8010ff80,
           0x8010ff80}},
        {TOP_512, 17, rep(0x80008f80, 4, 0x8010fc00, 4)},
        {TOP_512, 20, rep(0x80004f80, 4, 0x8010f900, 4)},
        {TOP_512, 40, rep(0x80001f80, 4, 0x8010f880, 4)},
        {TOP_512, 49, W{}},
        {TOP_0, 1, W{}},
        {static_cast<Topology_t>(8), 1, W{}},
    };
    for (const Case& c : cases) EXPECT_EQ(words(c.t, c.swt), c.want) << c.t << "/" << c.swt;

    // A second generation appends copies and changes no word.
    MltGeneration g(TOP_64);
    g.generateMltEntries();
    g.generateMltEntries();
    EXPECT_EQ(g.mlt_entry.size(), 12u);
    W out;
    g.getMltEntry(4, out);
    EXPECT_EQ(out, rep(0x8000ff80, 4, 0x8010fa00, 4));

    g.createBcastRegValue();
    EXPECT_EQ(g.getBcastReg(0), 0u);
    EXPECT_EQ(g.getBcastReg(1), 0x0000100000000000ull);
    EXPECT_EQ(g.getBcastReg(7), 0x0000100000000000ull);
}

TEST(BadLinksTest, Levels) {
    const struct {
        dev_type_t type;
        unsigned chip, port, level;
    } rows[] = {{SMA, 3, 1, 0}, {NSB, 5, 2, 0}, {NSB, 6, 5, 1}, {NSB, 2, 7, 1},
                {NSB, 1, 2, 2}, {ISB, 6, 3, 2}, {ISB, 0, 4, 3}, {DCA, 1, 1, 9}};
    BadLinks head;
    BadLinks* last = &head;
    bool first = true;
    for (auto r : rows) {
        BadLinks* node = last;
        if (!first) {
            last->next = std::make_unique<BadLinks>();
            node = last->next.get();
        }
        first = false;
        addBadLink(node, 1, 0, 3, r.chip, r.port, r.type);
        node->level = 9;  // an invalid type keeps its level
        last = node;
    }
    head.setBadLinkLevel();
    int i = 0;
    for (BadLinks* b = &head; b != nullptr; b = b->next.get(), ++i)
        EXPECT_EQ(b->level, rows[i].level) << i;
    EXPECT_EQ(i, 8);
}

namespace {

// The route formatter and the C library give the same text, the same
// result and leave the same bytes, whole, cut and into no room at all.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <class... A>
void expectAsCLibrary(const char* f, A... a) {
    for (size_t size : {size_t(300), size_t(127), size_t(9), size_t(1), size_t(0)}) {
        char mine[300], theirs[300];
        std::memset(mine, 'Z', sizeof mine);
        std::memset(theirs, 'Z', sizeof theirs);
        const int rm = routeFormat(mine, size, f, a...);
        const int rt = std::snprintf(theirs, size, f, a...);
        EXPECT_EQ(rm, rt) << f << " in " << size;
        EXPECT_EQ(std::string(mine, sizeof mine), std::string(theirs, sizeof theirs))
            << f << " in " << size;
    }
}
// The same through a record: the arguments kept on one thread, the text
// made from them on another.
std::string recordedText(const char* f, ...) {
    static RouteFormats keeping, making;
    char rec[512];
    va_list ap;
    va_start(ap, f);
    char* end = routeRecordArgs(keeping, rec, rec + sizeof rec, f, ap);
    va_end(ap);
    if (end == nullptr) return "(not recorded)";
    char out[128];
    const char* at = rec;
    routeFormatRecorded(making, out, sizeof out, f, at);
    EXPECT_EQ(at, end) << f;
    return out;
}
template <class... A>
void expectRecordedAsCLibrary(const char* f, A... a) {
    char theirs[128];
    std::snprintf(theirs, sizeof theirs, f, a...);
    EXPECT_EQ(recordedText(f, a...), theirs) << f;
}
// The same through a record the macros make, typed when the program is
// built.
template <class... A>
void expectTypedAsCLibrary(route_log::Format<std::type_identity_t<A>...> f, const A&... a) {
    ASSERT_TRUE(f.fits) << f.text;
    char rec[512];
    size_t need = 0;
    const char* end = route_log::encode(rec, rec + sizeof rec, need, 0, loc_id_t{}, f.text, a...);
    ASSERT_NE(end, nullptr) << f.text;
    EXPECT_EQ(size_t(end - rec), need);
    // Too little room: nothing written, the size asked for.
    size_t again = 0;
    EXPECT_EQ(route_log::encode(rec, rec + need - 1, again, 0, loc_id_t{}, f.text, a...), nullptr);
    EXPECT_EQ(again, need);
    route_log::Head h;
    std::memcpy(&h, rec, sizeof h);
    EXPECT_EQ(size_t(h.argBytes), need - sizeof h);
    static RouteFormats making;
    char out[128];
    const char* at = rec + sizeof h;
    routeFormatRecorded(making, out, sizeof out, f.text, at);
    EXPECT_EQ(at, end) << f.text;
    char theirs[128];
    std::snprintf(theirs, sizeof theirs, f.text, route_log::vararg(a)...);
    EXPECT_STREQ(out, theirs);
}
#pragma GCC diagnostic pop

}  // namespace

// Each argument is kept as its type gives it and read back as the
// conversion reads a va_list: a narrower or wider type, signed or not.
TEST(RouteFormatTest, TypedRecordsGiveTheCLibrarysText) {
    expectTypedAsCLibrary("%d %x %u %X|%hx %hhd", -1, -1, -2, 0xabc, 70000, 300);
    expectTypedAsCLibrary("%d %u %d %c %d|%x", static_cast<unsigned short>(65535),
                          static_cast<uint8_t>(250), static_cast<signed char>(-3), 'k', true,
                          static_cast<short>(-2));
    expectTypedAsCLibrary("%d %u", 4000000000u, -7);
    expectTypedAsCLibrary("%lld %llx %.16llx %llu|%ld %lu", LLONG_MIN, ~0ull, 0xabull,
                          static_cast<unsigned long long>(-5), -9l, 9ul);
    char mutableText[] = "on the stack";
    const std::string kept = "kept";
    expectTypedAsCLibrary("%s|%-6s|%.3s|%5s|%s|%s", "abc", kept.c_str(), "fghij", mutableText,
                          reinterpret_cast<const unsigned char*>("uv"), "");
    expectTypedAsCLibrary("%s and more %d", std::string(300, 's').c_str(), 5);
    // A null text is not recorded: the line is formatted at once.
    size_t need = 1;
    char rec[64];
    EXPECT_EQ(route_log::encode(rec, rec + sizeof rec, need, 0, loc_id_t{}, "%s",
                                static_cast<const char*>(nullptr)),
              nullptr);
    EXPECT_EQ(need, 0u);
}

// Formats the route log's formatter does not give exactly as printf, for
// these arguments, are left to the C library when the program is built.
static_assert(route_log::Format<int>("%d").fits);
static_assert(!route_log::Format<double>("%5.2f").fits);
static_assert(!route_log::Format<int>("%+d").fits);
static_assert(!route_log::Format<int>("%lld").fits);
static_assert(!route_log::Format<long long>("%d").fits);
static_assert(!route_log::Format<const char*>("%d").fits);
static_assert(!route_log::Format<int, int>("%d").fits);
static_assert(!route_log::Format<int>("%d %d").fits);
static_assert(!route_log::Format<const char*>("%05s").fits);

TEST(RouteFormatTest, RecordedLinesGiveTheCLibrarysText) {
    expectRecordedAsCLibrary("%d %x %u %X|%hx %hhd", -1, -1, -2, 0xabc, 70000, 300);
    expectRecordedAsCLibrary("%lld %llx %.16llx %16.16llx", LLONG_MIN, ~0ull, 0xabull, 0xcdull);
    expectRecordedAsCLibrary("%s|%-6s|%.3s|%c|100%%", "abc", "de", "fghij", 'k');
    expectRecordedAsCLibrary("%s and more", std::string(300, 's').c_str());
    // A format the C library must read, or one that may change after the
    // call, is not recorded: the line is formatted at once instead.
    EXPECT_EQ(recordedText("%5.2f", 1.5), "(not recorded)");
    EXPECT_EQ(recordedText("%s", static_cast<const char*>(nullptr)), "(not recorded)");
    char onTheStack[] = "%d";
    EXPECT_EQ(recordedText(onTheStack, 1), "(not recorded)");
    uint32_t place = 0;
    EXPECT_TRUE(route_fmt::placeOf("a literal", place));
    EXPECT_STREQ(route_fmt::atPlace(place), "a literal");
    EXPECT_FALSE(route_fmt::placeOf(onTheStack, place));
}

TEST(RouteFormatTest, GivesTheCLibrarysText) {
    const std::string longText(200, 'q');
    expectAsCLibrary("no conversion at all");
    expectAsCLibrary("");
    expectAsCLibrary("100%% of %d", 7);
    expectAsCLibrary("%d %d %d %d", 0, -1, INT_MAX, INT_MIN);
    expectAsCLibrary("%4d|%-4d|%04d|%-04d|%.3d|%6.3d|%06.3d|%.0d|", -5, 5, -5, 5, -5, 12, 7, 0);
    expectAsCLibrary("%u %x %X %08x %.0x", 4000000000u, 0xdeadbeefu, 0xabcu, 0x1fu, 0u);
    expectAsCLibrary("%llx %.16llx %16llx %16.16llx %llu %lld", 0x123456789abcdefull, 0xabull,
                     0xcdull, 0xefull, ~0ull, LLONG_MIN);
    expectAsCLibrary("%ld %lu %lx", -9l, 9ul, 255ul);
    expectAsCLibrary("%hd %hu %hhd %hhx", 70000, 70000, 300, 300);
    expectAsCLibrary("%s|%5s|%-5s|%.2s|%.0s|%s", "abc", "ab", "ab", "abc", "abc", "");
    expectAsCLibrary("%s and %d", longText.c_str(), 42);
    expectAsCLibrary("%c%3c%-3c|", 'a', 'b', 'c');
    // Left to the C library: flags, conversions and strings it handles alone.
    expectAsCLibrary("%+d % d %#x %*d", 5, 5, 255, 6, 7);
    expectAsCLibrary("%5.1f %e %o %p", 3.25, 1.5, 8u, static_cast<void*>(nullptr));
    expectAsCLibrary("%s", static_cast<const char*>(nullptr));
    expectAsCLibrary("%05s %05c", "ab", 'c');
    expectAsCLibrary("%5000d|", 1);
    expectAsCLibrary("trailing %");
}
