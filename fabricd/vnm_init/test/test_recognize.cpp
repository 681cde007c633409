// Recognition and network identification over generated fabrics: planes,
// sizes, board roles and switch numbers, the network table, expected
// neighbours, networks, events, time-of-day candidates, golden dumps, and
// what broken fabrics report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "db_support.h"
#include "fabricgen/fabricgen.h"
#include "fabricmap/devicedb.h"
#include "recognize_support.h"
#include "vnm_init.h"

using namespace fabricgen;

namespace {

const char* const kXlog = "/tmp/vnm_recognize.xlog";
// The tests never empty this log. They remember its size at the start and read only what was
// appended after it, see newLog().
const char* const kInitLog = "/var/vyt/log/VNM_Init.log";

// A file that cannot be opened gives an empty string, so a missing event file reads as no events
// and a missing log as no text.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A system event of the stand-in's file: its number and 4-byte values.
struct Event {
    int id = 0;
    std::vector<int32_t> vals;
    // The order has no meaning of its own. It lets events go into a multiset, where the expected
    // and the logged ones are compared without regard to their sequence.
    bool operator<(const Event& o) const { return std::tie(id, vals) < std::tie(o.id, o.vals); }
    bool operator==(const Event& o) const = default;
};

// Parses the file line by line and returns the events in file order, which the tests that look at
// ev[0] or ev[1] rely on.
std::vector<Event> readEvents() {
    std::vector<Event> out;
    std::istringstream in(slurp(kXlog));
    for (std::string line; std::getline(in, line);) {
        size_t e = line.find(" event=");
        // Only lines that begin with "sysevent" and carry a number count; everything else in the
        // file is passed over.
        if (line.rfind("sysevent", 0) != 0 || e == std::string::npos) continue;
        Event ev;
        // 7 is the length of " event=", so atoi starts at the first digit and stops at the first
        // character that is not one.
        ev.id = std::atoi(line.c_str() + e + 7);
        // vars=[3:4:"\x04\x00\x00\x00",...]
        for (size_t v = line.find("3:4:\""); v != std::string::npos;
             v = line.find("3:4:\"", v + 1)) {
            // Skips the five characters of 3:4:" to reach the first byte of the value.
            size_t i = v + 5;
            std::string bytes;
            while (i < line.size() && line[i] != '"') {
                // A byte is written either as itself or as a four-character escape. For \x04 the
                // two hex digits start at i + 2, and i moves on by 4.
                if (line[i] == '\\') {
                    bytes += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
                    i += 4;
                } else {
                    bytes += line[i++];
                }
            }
            // A value cut short or of another length is dropped rather than padded, so the event
            // then has fewer values and fails its comparison.
            if (bytes.size() != 4) continue;
            uint32_t u = 0;
            // The bytes are little-endian: starting from the last one leaves byte 0 lowest, so 04
            // 00 00 00 gives 4. The cast to unsigned char keeps a byte of 0x80 or more from being
            // sign-extended over the others.
            for (int k = 3; k >= 0; --k) u = u << 8 | static_cast<unsigned char>(bytes[k]);
            ev.vals.push_back(static_cast<int32_t>(u));
        }
        out.push_back(ev);
    }
    return out;
}

// Reads the file anew at each call, so it sees all events logged up to that moment.
std::vector<Event> eventsOf(int id) {
    std::vector<Event> all = readEvents(), out;
    for (const Event& e : all)
        if (e.id == id) out.push_back(e);
    return out;
}

// The size a complete plane would have, as opposed to the boards that are really there.
struct Logical {
    uint32_t isbs, nsbs, eps;
};
// Without ISBs the plane is as large as its NSBs, 16 endpoints each. With ISBs their count alone
// decides: 8 ISBs give 16 NSBs and 256 endpoints, even if only 15 NSBs are present.
Logical logicalOf(const PlaneShape& s) {
    if (s.isbs == 0) return {0, uint32_t(s.nsbs), uint32_t(16 * s.nsbs)};
    return {uint32_t(s.isbs), uint32_t(2 * s.isbs), uint32_t(32 * s.isbs)};
}

class Recognize : public ::testing::Test {
  protected:
    // The path is set once, before the first test of the suite, and stays set for all of them.
    static void SetUpTestSuite() { setenv("XLOG_STANDIN_FILE", kXlog, 1); }
    void SetUp() override {
        // Tables, event file and log offset are reset together. Tests that loop over several
        // fabrics call SetUp() themselves for each one, as gtest calls it only once per test.
        rtest::clear(db);
        unlink(kXlog);
        struct stat st {};
        // With no log yet the offset is 0 and the whole file will count as new.
        logStart = stat(kInitLog, &st) == 0 ? st.st_size : 0;
    }
    void TearDown() override { rtest::clear(db); }

    // The initialisation log written since the test began.
    std::string newLog() {
        std::string all = slurp(kInitLog);
        // If the file has become shorter than the remembered offset, it was started afresh and all
        // of it is taken; substr would throw on an offset past the end.
        return static_cast<size_t>(logStart) <= all.size() ? all.substr(logStart) : all;
    }

    // The plane number every switch row of the board carries; -1 if mixed.
    int planeOfBoard(const Board& b) {
        // Collects the distinct plane numbers over 8 chips of 8 ports. Ports without a link row
        // are skipped, and a board with no rows at all also gives -1, since the set is then empty.
        std::set<uint32_t> planes;
        for (unsigned c = 0; c < 8; ++c)
            for (unsigned p = 0; p < 8; ++p) {
                LinkTblEntry e;
                loc_id_t l = fgtest::locOf(End{false, b.frame, b.cage, c, 0});
                if (db.getLinkEntry(l, p, e) == 0) planes.insert(e.plane_id);
            }
        return planes.size() == 1 ? static_cast<int>(*planes.begin()) : -1;
    }

    // The check is an EXPECT because a function that returns a value cannot use ASSERT. On a
    // failed lookup the test fails but goes on with the entry as constructed.
    DeviceTblEntry device(const Board& b, unsigned chip = 0) {
        DeviceTblEntry d;
        loc_id_t l = fgtest::locOf(End{false, b.frame, b.cage, chip, 0});
        EXPECT_EQ(db.getDeviceEntry(l, d), 0);
        return d;
    }

    // The expected neighbour of one end names the other end.
    void expectExp(const End& from, const End& to, const std::string& what) {
        loc_id_t l = fgtest::locOf(from), n{};
        // 99 is a value no case expects, so an output that was left unwritten cannot pass for a
        // match.
        unsigned port = 99;
        // A failed ASSERT leaves only this helper; the calling test continues with its next cable.
        ASSERT_EQ(db.getExpNeighbor(l, from.port, n, port), 0) << what;
        EXPECT_TRUE(n.same_device(fgtest::locOf(to)) && port == to.port)
            << what << ": " << from.frame << "/" << from.cage << "/" << from.chip << "/"
            << from.port << " expects " << n.frame << "/" << n.uid << "/" << n.chip << "/" << port;
    }

    // VNM_Init is given no handle on this object by the tests that call its steps directly, yet it
    // works on what was loaded through it. The tables outlive a single object, which is why they
    // are cleared before and after each test.
    DeviceDB db;
    off_t logStart = 0;
};

struct ShapeCase {
    const char* name;
    Shape shape;
};

// Network number of each generator network: the pairs with the most votes
// first (votes: one per CEC on each plane), one-plane networks weigh 0.
std::vector<unsigned> networkNumbers(const Fabric& f, size_t networks) {
    std::vector<std::pair<long, size_t>> w;
    for (size_t n = 0; n < networks; ++n) {
        std::vector<long> v;
        for (const Plane& p : f.planes)
            if (p.network == static_cast<int>(n)) v.push_back(16L * p.shape.nsbs);
        // The generator index travels with the weight, as sorting would lose it.
        w.push_back({v.size() == 2 ? v[0] * v[1] : 0, n});
    }
    // The sort must be stable: networks of equal weight, such as four one-plane networks that all
    // weigh 0, keep the generator's order and get 1 to 4.
    std::stable_sort(w.begin(), w.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<unsigned> out(networks);
    // Turns the sorted list round into a table indexed by generator network. Numbers start at 1;
    // the tests read 0 as no network.
    for (size_t i = 0; i < w.size(); ++i) out[w[i].second] = static_cast<unsigned>(i + 1);
    return out;
}

}  // namespace

// Every generated shape through planes, recognition and networks.
TEST_F(Recognize, EveryGeneratedShape) {
    const ShapeCase cases[] = {
        {"1 NSB", Shape::uniform(1, 1, 0, 1)},
        {"2 NSBs", Shape::uniform(1, 1, 0, 2)},
        {"3 NSBs", Shape::uniform(1, 1, 0, 3)},
        {"2+4", Shape::uniform(1, 1, 2, 4)},
        {"4+8", Shape::uniform(1, 1, 4, 8)},
        {"8+16", Shape::uniform(1, 1, 8, 16)},
        {"16+32", Shape::uniform(1, 1, 16, 32)},
        {"2+4 two planes", Shape::uniform(1, 2, 2, 4)},
        {"3 NSBs two planes", Shape::uniform(1, 2, 0, 3)},
        {"2+4 and 3 NSBs", Shape{{{{2, 4}, {2, 4}}, {{0, 3}, {0, 3}}}}},
        {"2 NSBs and 4+8", Shape{{{{0, 2}, {0, 2}}, {{4, 8}, {4, 8}}}}},
        {"four one-plane networks", Shape{{{{0, 1}}, {{0, 2}}, {{0, 3}}, {{2, 4}}}}},
    };
    for (const ShapeCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        // Each shape needs empty tables and a fresh log offset, or rows and events of the previous
        // one would be counted again.
        SetUp();
        Fabric f = generate(sc.shape);
        VNM_Init v;
        rtest::Result r = rtest::run(db, v, f);
        // An ASSERT, since the steps below index and look up by plane and make no sense with a
        // wrong number of them.
        ASSERT_EQ(r.planes, static_cast<int>(f.planes.size()));
        EXPECT_EQ(r.recognize, 0);
        EXPECT_EQ(r.networks, 0);
        std::vector<unsigned> netNum = networkNumbers(f, sc.shape.networks.size());

        // Plane numbers: one per generator plane, its board count kept.
        std::map<int, unsigned> planeNum;
        // Builds the map from generator plane to recognised plane number, which the rest of the
        // case translates through.
        for (const Board& b : f.boards) {
            int p = planeOfBoard(b);
            // Refuses both -1, a board with mixed or no plane numbers, and 0, a board that was put
            // in no plane.
            ASSERT_GT(p, 0);
            // The first board of a plane fixes its number. For the later ones emplace changes
            // nothing and returns the stored entry, which their number must equal.
            auto [it, added] = planeNum.emplace(b.plane, static_cast<unsigned>(p));
            EXPECT_EQ(it->second, static_cast<unsigned>(p));
        }
        ASSERT_EQ(v.sp_vector.size(), f.planes.size());
        for (const numSwitchInPlane& s : v.sp_vector) {
            // sp_vector may list the planes in another order than the generator, so the entry is
            // found by its plane number.
            auto it = std::find_if(planeNum.begin(), planeNum.end(),
                                   [&](auto& x) { return x.second == s.plane_id; });
            ASSERT_NE(it, planeNum.end());
            const PlaneShape& ps = f.planes[static_cast<size_t>(it->first)].shape;
            EXPECT_EQ(s.num_switch, static_cast<uint32_t>(ps.isbs + ps.nsbs));
        }

        // Events: the size of each plane, then each network's planes.
        std::multiset<Event> want35, got35, want36, got36;
        for (const Plane& p : f.planes) {
            // Event 4035 carries the NSB count before the ISB count: a 2+4 plane logs {4, 2}.
            want35.insert(Event{4035, {p.shape.nsbs, p.shape.isbs}});
            Logical l = logicalOf(p.shape);
            // Event 4036 carries the network, the index of the plane within it, then the logical
            // NSB and ISB counts.
            want36.insert(Event{4036,
                                {int32_t(netNum[static_cast<size_t>(p.network)]), p.index,
                                 int32_t(l.nsbs), int32_t(l.isbs)}});
        }
        for (const Event& e : eventsOf(4035)) got35.insert(e);
        for (const Event& e : eventsOf(4036)) got36.insert(e);
        EXPECT_TRUE(got35 == want35);
        EXPECT_TRUE(got36 == want36);

        // Board types, switch numbers, plane and network stamps.
        std::map<std::pair<int, int>, int> num;  // (plane, generator switch) -> number
        // Reads through operator[], so a switch not yet entered would give 0. The loop over the
        // boards has to fill the map before the cables use it.
        auto numOf = [&](int plane, int sw) { return num[std::make_pair(plane, sw)]; };
        for (const Board& b : f.boards) {
            const Plane& pl = f.planes[static_cast<size_t>(b.plane)];
            for (unsigned c = 0; c < 8; ++c) {
                DeviceTblEntry d = device(b, c);
                EXPECT_EQ(d.loc_id.type, b.isb ? unsigned(ISB) : unsigned(NSB));
                EXPECT_EQ(d.plane_id, planeNum[b.plane]);
                EXPECT_EQ(d.loc_id.network, netNum[static_cast<size_t>(pl.network)]);
                EXPECT_EQ(d.loc_id.plane, static_cast<unsigned>(pl.index));
                // Chip 0 comes first and records the number of the board; the check below then
                // holds the other seven chips to it.
                if (c == 0) num[std::make_pair(b.plane, b.sw)] = d.switch_board;
                EXPECT_EQ(d.switch_board, numOf(b.plane, b.sw));
            }
            // The numbering is fixed by the cabling; two NSBs may swap.
            if (pl.shape.isbs != 0 || pl.shape.nsbs != 2) {
                EXPECT_EQ(numOf(b.plane, b.sw), b.sw);
            }
        }
        for (const Cable& c : f.switchCables) {
            // The generator gives each plane a switch frame of its own and uses the cage as the
            // switch number, so a cable end leads straight to its plane and board.
            int q = static_cast<int>(c.a.frame - kSwitchFrame);
            const PlaneShape& ps = f.planes[static_cast<size_t>(q)].shape;
            // The rule is applied to the recognised numbers, not the generator's. It therefore
            // also holds when two NSBs have swapped theirs, and it fails if the numbers do not fit
            // the cabling.
            SwPort far =
                farEnd(ps.isbs, ps.nsbs, numOf(q, int(c.a.cage)), int(c.a.chip), int(c.a.port));
            EXPECT_EQ(far, (SwPort{numOf(q, int(c.b.cage)), int(c.b.chip), int(c.b.port)}));
        }

        // The network table: one row per plane, keyed by network and index.
        for (const Plane& p : f.planes) {
            NetworkTblEntry row;
            ASSERT_EQ(db.getNetworkEntry(int(netNum[size_t(p.network)]), p.index, row), 0);
            Logical l = logicalOf(p.shape);
            // num_planes counts the planes of the whole fabric, not those of the row's own
            // network: two networks of two planes give 4 in every row.
            EXPECT_EQ(row.num_planes, f.planes.size());
            EXPECT_EQ(row.logical.num_ISBs, l.isbs);
            EXPECT_EQ(row.logical.num_NSBs, l.nsbs);
            EXPECT_EQ(row.logical.num_endpoints, l.eps);
            EXPECT_EQ(row.physical.num_ISBs, uint32_t(p.shape.isbs));
            EXPECT_EQ(row.physical.num_NSBs, uint32_t(p.shape.nsbs));
            EXPECT_EQ(row.physical.num_endpoints, 0u);
        }

        // Expected neighbours on both ends of every switch and on-board
        // cable; each adapter expects its network and plane.
        for (const auto* cables : {&f.switchCables, &f.onboardCables})
            for (const Cable& c : *cables) {
                // Both directions are looked up, since each end has its own expected neighbour.
                expectExp(c.a, c.b, "cable");
                expectExp(c.b, c.a, "cable");
            }
        std::map<std::pair<unsigned, unsigned>, std::set<int>> cecPlanes;
        // End a of an adapter cable is the switch port, end b the adapter.
        for (const Cable& c : f.adapterCables) {
            int q = static_cast<int>(c.a.frame - kSwitchFrame);
            const Plane& pl = f.planes[static_cast<size_t>(q)];
            loc_id_t a = fgtest::locOf(c.b), n{};
            // The location n starts as zeros, so its frame would read 0 even if unwritten. The
            // port has to change from 99 to 0, which shows that the call filled in its outputs.
            unsigned port = 99;
            ASSERT_EQ(db.getExpNeighbor(a, 0, n, port), 0);
            EXPECT_EQ(n.network, netNum[static_cast<size_t>(pl.network)]);
            EXPECT_EQ(n.plane, static_cast<unsigned>(pl.index));
            // An adapter's expected neighbour names only a network and a plane. Frame and port
            // stay 0, as no particular switch port is demanded.
            EXPECT_EQ(n.frame, 0u);
            EXPECT_EQ(port, 0u);
            DeviceTblEntry d;
            ASSERT_EQ(db.getDeviceEntry(a, d), 0);
            EXPECT_EQ(d.loc_id.network, netNum[static_cast<size_t>(pl.network)]);
            cecPlanes[{c.b.frame, c.b.cage}].insert(q);
        }

        // Time-of-day candidates: the CECs with an adapter on every plane.
        std::set<std::pair<unsigned, unsigned>> wantCand, gotCand;
        // The comparison is with all planes of the fabric. Where networks are separate, a CEC that
        // reaches every plane of its own network but none of the others is no candidate.
        for (const auto& [cec, planes] : cecPlanes)
            if (planes.size() == f.planes.size()) wantCand.insert(cec);
        for (const loc_id_t& l : r.candidates) gotCand.insert({l.frame, l.uid});
        EXPECT_EQ(gotCand, wantCand);
        // The set above hides repeats; the sizes agree only if no CEC was reported twice.
        EXPECT_EQ(r.candidates.size(), wantCand.size());

        std::string log = newLog();
        EXPECT_NE(log.find("\tNo adapter-to-switch mis-wires!\n"), std::string::npos);
        EXPECT_EQ(log.find("Mis-wire"), std::string::npos);
        TearDown();
    }
}

namespace {

// The log lines that match the pattern.
std::vector<std::string> linesLike(const std::string& log, const std::string& pattern) {
    // The pattern may match anywhere in a line. Lines are tested one at a time without their
    // newline, so ^ and $ stand for the ends of a log line.
    std::regex re(pattern);
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, re)) out.push_back(line);
    return out;
}

}  // namespace

// Cable positions as the miswire lines print them.
TEST(CablePositions, SwitchAndAdapterPorts) {
    struct {
        int chip, port;
        unsigned slot, conn;
    } sw[] = {{3, 1, 2, 2}, {4, 2, 15, 1}, {0, 0, 10, 1}, {7, 3, 7, 2}, {1, 2, 5, 1}};
    for (const auto& c : sw) {
        unsigned slot = 0, conn = 0;
        getSwitchPort(c.chip, c.port, &slot, &conn);
        EXPECT_EQ(slot, c.slot) << c.chip << "/" << c.port;
        EXPECT_EQ(conn, c.conn) << c.chip << "/" << c.port;
    }
    // Chip 8 is out of range. The slot must keep its 77, so a caller has to set its outputs before
    // the call.
    unsigned slot = 77, conn = 0;
    getSwitchPort(8, 0, &slot, &conn);
    EXPECT_EQ(slot, 77u);
    // Position by chip: chip 0 is H1-Q3 and chip 1 is H1-Q4, the texts the adapter mis-wire lines
    // show.
    const unsigned H[8] = {1, 1, 4, 4, 1, 1, 4, 4}, Q[8] = {3, 4, 3, 4, 1, 2, 1, 2};
    for (int chip = 0; chip < 8; ++chip) {
        unsigned h = 0, q = 0;
        getAdapterPort(chip, &h, &q);
        EXPECT_EQ(h, H[chip]);
        EXPECT_EQ(q, Q[chip]);
    }
    unsigned h = 9, q = 9;
    // Both outputs stay at 9 for a negative chip, hence the sum of 18.
    getAdapterPort(-1, &h, &q);
    EXPECT_EQ(h + q, 18u);
}

// The size hypothesis of every board count, and the refusal beyond 48.
TEST_F(Recognize, GuessFromBoardCount) {
    struct {
        int boards, isbs, nsbs;
    } cases[] = {{1, 0, 1},  {3, 0, 3},  {4, 2, 4},   {5, 2, 4},   {6, 2, 4},   {7, 4, 3},
                 {12, 4, 8}, {13, 8, 5}, {24, 8, 16}, {25, 16, 9}, {48, 16, 32}};
    VNM_Init v;
    for (const auto& c : cases) {
        // guessTop returns the NSBs and leaves the ISBs in ISB_count. 4, 5 and 6 boards all give
        // 2+4, while for 7 boards 4 are taken as ISBs and the remaining 3 as NSBs.
        EXPECT_EQ(v.guessTop(c.boards), c.nsbs) << c.boards;
        EXPECT_EQ(v.ISB_count, c.isbs) << c.boards;
    }
    // One board more than 16+32 is refused, and so is none at all; both return 0.
    EXPECT_EQ(v.guessTop(49), 0);
    EXPECT_EQ(v.guessTop(0), 0);
    std::vector<Event> ev = eventsOf(4035);
    // Every call logs its guess, the two refused ones included, hence the 2 added to the number of
    // cases.
    ASSERT_EQ(ev.size(), std::size(cases) + 2);
    // Events follow the order of the calls: ev[1] belongs to the 3 boards and ev[3] to the 5,
    // which are guessed as 4 NSBs and 2 ISBs.
    EXPECT_EQ(ev[1].vals, (std::vector<int32_t>{3, 0}));
    EXPECT_EQ(ev[3].vals, (std::vector<int32_t>{4, 2}));
}

// 8 ISBs and 16 NSBs without ISB 3: the 23 boards are first taken for 8 and
// 15, then the hypothesis is revised to the full size; the plane's physical
// counts lack the ISB.
TEST_F(Recognize, MissingIsbRevisesTheHypothesis) {
    Fabric f = generate(Shape::uniform(1, 1, 8, 16));
    // Leaves 23 boards with a gap in the middle of the ISB numbers.
    ASSERT_TRUE(f.removeBoard(0, 3));
    VNM_Init v;
    rtest::Result r = rtest::run(db, v, f);
    ASSERT_EQ(r.planes, 1);
    EXPECT_EQ(r.recognize, 0);
    EXPECT_EQ(r.networks, 0);
    std::string log = newLog();
    EXPECT_NE(log.find("\t\tISB 3 is missing\n\t\t1 ISB(s) missing -- recompute\n"),
              std::string::npos);
    // With two spaces before "is" this is a different message from the one above, so both have to
    // be in the log.
    EXPECT_NE(log.find("\t\tISB 3  is missing\n"), std::string::npos);
    std::vector<Event> ev = eventsOf(4035);
    ASSERT_EQ(ev.size(), 2u);
    // The first guess is 23 - 8 = 15 NSBs; the second event follows the revision to 16.
    EXPECT_EQ(ev[0].vals, (std::vector<int32_t>{15, 8}));
    EXPECT_EQ(ev[1].vals, (std::vector<int32_t>{16, 8}));
    NetworkTblEntry row;
    ASSERT_EQ(db.getNetworkEntry(1, 0, row), 0);
    EXPECT_EQ(row.logical.num_ISBs, 8u);
    EXPECT_EQ(row.logical.num_NSBs, 16u);
    EXPECT_EQ(row.logical.num_endpoints, 256u);
    EXPECT_EQ(row.physical.num_ISBs, 7u);
    EXPECT_EQ(row.physical.num_NSBs, 16u);
    // The gap stays open: ISB 4 remains 4 and is not moved up to replace the missing 3.
    for (const Board& b : f.boards) EXPECT_EQ(device(b).switch_board, b.sw);
}

// 4 or 5 boards are taken for 2 ISBs and 4 NSBs: the absent NSBs are
// reported missing and left out of the physical count.
TEST_F(Recognize, FourOrFiveBoardsMissNsbs) {
    // With the 2 ISBs these are planes of 4 and of 5 boards.
    for (int nsbs : {2, 3}) {
        SCOPED_TRACE(nsbs);
        SetUp();
        Fabric f = generate(Shape::uniform(1, 1, 2, nsbs));
        VNM_Init v;
        rtest::Result r = rtest::run(db, v, f);
        EXPECT_EQ(r.recognize, 0);
        std::vector<Event> ev = eventsOf(4035);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].vals, (std::vector<int32_t>{4, 2}));
        NetworkTblEntry row;
        ASSERT_EQ(db.getNetworkEntry(1, 0, row), 0);
        EXPECT_EQ(row.logical.num_NSBs, 4u);
        EXPECT_EQ(row.physical.num_ISBs, 2u);
        EXPECT_EQ(row.physical.num_NSBs, static_cast<uint32_t>(nsbs));
        std::string log = newLog();
        // Switch numbers run over the ISBs first and then the NSBs, 1 to 6 here. With 2 NSBs
        // present numbers 5 and 6 are missing, with 3 only number 6.
        for (int x = 2 + nsbs + 1; x <= 6; ++x)
            EXPECT_NE(log.find("\t\tBoard  " + std::to_string(x) + "  is missing\n"),
                      std::string::npos)
                << x;
        for (const Board& b : f.boards) EXPECT_EQ(device(b).switch_board, b.sw);
        TearDown();
    }
}

// Two switch cables exchanged: each port at their ends is reported with
// its cable position, the expected one and the one found.
TEST_F(Recognize, SwappedSwitchCables) {
    {
        SCOPED_TRACE("2 NSBs, chip 1 ports 2 and 3");
        Fabric f = generate(Shape::uniform(1, 1, 0, 2));
        ASSERT_TRUE(f.swapSwitchCables(f.switchPort(0, 1, 1, 2), f.switchPort(0, 1, 1, 3)));
        VNM_Init v;
        rtest::run(db, v, f);
        std::string log = newLog();
        // Two cables have four ends, and each end prints one heading.
        EXPECT_EQ(linesLike(log, "Mis-wire for Switch").size(), 4u);
        // The two NSBs may take either number, so the patterns accept [12] and count two lines,
        // one for each board.
        EXPECT_EQ(
            linesLike(log,
                      "^     Mis-wire for Switch [12], Chip 1, port 2:  frame 1001 cage [12], "
                      "C5-T2$")
                .size(),
            2u);
        EXPECT_EQ(linesLike(log, "^         expected  Switch [12], Chip 1, port 2:  C5-T1$").size(),
                  2u);
        EXPECT_EQ(linesLike(log, "^           actual  Switch [12], Chip 1, port 3:  C5-T2$").size(),
                  2u);
        EXPECT_EQ(linesLike(log, "^          In turn  Switch [12], Chip 1, port 2:  C5-T1$").size(),
                  2u);
        EXPECT_EQ(linesLike(log, "^      connects to  Switch [12], Chip 1, port 3:  C5-T2$").size(),
                  2u);
        EXPECT_EQ(log.find("No switch-to-switch mis-wires"), std::string::npos);
        TearDown();
    }
    {
        SCOPED_TRACE("2 ISBs, ISB 1 chip 0 ports 0 and 1");
        // Moves the log offset past the first case, whose mis-wire lines would otherwise be
        // counted here too.
        SetUp();
        Fabric f = generate(Shape::uniform(1, 1, 2, 4));
        ASSERT_TRUE(f.swapSwitchCables(f.switchPort(0, 1, 0, 0), f.switchPort(0, 1, 0, 1)));
        VNM_Init v;
        rtest::run(db, v, f);
        std::string log = newLog();
        // In a plane with ISBs the same kind of exchange prints two headings, not four.
        EXPECT_EQ(linesLike(log, "^     Mis-wire:$").size(), 2u);
        // Port 0 of ISB 1 should lead to switch 6 but now reaches switch 5, and the expected and
        // the actual line give these two ends.
        EXPECT_NE(log.find("\n     Mis-wire:\n                   Switch 1, Chip 0, port 0:  Frame "
                           "1001 Cage 1, C9-T2\n"),
                  std::string::npos);
        EXPECT_NE(log.find("\n         expected  Switch 6, Chip 0, port 3:   Frame 1001 Cage 6, "
                           "C9-T2\n"),
                  std::string::npos);
        EXPECT_NE(
            log.find("\n           actual  Switch 5, Chip 0, port 3:  Frame 1001 Cage 5, C9-T2\n"),
            std::string::npos);
        // The roles still follow from the other cables.
        for (const Board& b : f.boards) EXPECT_EQ(device(b).switch_board, b.sw);
    }
}

// An adapter cabled to its partner's plane: the two adapters are reported
// with their cable positions and still get their expected neighbours.
TEST_F(Recognize, AdaptersOnTheWrongPlane) {
    Fabric f = generate(Shape::uniform(1, 2, 0, 2));
    ASSERT_TRUE(f.swapAdapters(1, 0, 1));
    VNM_Init v;
    rtest::Result r = rtest::run(db, v, f);
    EXPECT_EQ(r.networks, 0);
    // The numbers of the two planes are not fixed in advance, so they are read back from boards of
    // each plane and put into the expected text.
    unsigned p0 = static_cast<unsigned>(planeOfBoard(*f.board(0, 1)));
    unsigned p1 = static_cast<unsigned>(planeOfBoard(*f.board(1, 1)));
    std::string log = newLog();
    char want[256];
    std::snprintf(want, sizeof want,
                  "\n     Mis-wire of adapter 0, in Frame 1, Cage 1:  H1-Q3\n\n                "
                  "expected Plane %u, actual Plane %u\n",
                  p0, p1);
    EXPECT_NE(log.find(want), std::string::npos) << want;
    std::snprintf(want, sizeof want,
                  "\n     Mis-wire of adapter 1, in Frame 1, Cage 1:  H1-Q4\n\n                "
                  "expected Plane %u, actual Plane %u\n",
                  p1, p0);
    EXPECT_NE(log.find(want), std::string::npos) << want;
    // Only the two exchanged adapters may be reported, none of the correctly cabled ones.
    EXPECT_EQ(linesLike(log, "Mis-wire of adapter").size(), 2u);
    loc_id_t a = fgtest::locOf(End{true, 1, 1, 0, 0}), n{};
    unsigned port = 9;
    // Adapter 0 still expects the plane it should be on, index 0, and not the one its cable leads
    // to.
    ASSERT_EQ(db.getExpNeighbor(a, 0, n, port), 0);
    EXPECT_EQ(n.network, 1u);
    EXPECT_EQ(n.plane, 0u);
}

// A board whose every link is powered off is in no plane and gets no role.
TEST_F(Recognize, PoweredOffBoardHasNoRole) {
    Fabric f = generate(Shape::uniform(1, 1, 0, 3));
    ASSERT_TRUE(f.powerOffBoard(0, 3));
    VNM_Init v;
    rtest::Result r = rtest::run(db, v, f);
    ASSERT_EQ(r.planes, 1);
    EXPECT_EQ(r.recognize, 0);
    DeviceTblEntry d = device(*f.board(0, 3));
    // 0 stands for no switch number and, on the next line, for no plane.
    EXPECT_EQ(d.switch_board, 0u);
    EXPECT_EQ(d.plane_id, 0u);
    NetworkTblEntry row;
    ASSERT_EQ(db.getNetworkEntry(1, 0, row), 0);
    // The two boards left are taken for a complete plane of 2 NSBs with 2 * 16 = 32 endpoints; the
    // dark board is not counted as missing.
    EXPECT_EQ(row.logical.num_NSBs, 2u);
    EXPECT_EQ(row.logical.num_endpoints, 32u);
}

// A plane the sizes cannot hold is an error result, not the end of the
// process; so are more planes than networks can take.
TEST_F(Recognize, PlanesBeyondTheLimits) {
    for (uint32_t boards : {49u, 0u}) {
        VNM_Init v;
        // The plane is entered by hand, as this check needs only a board count and no fabric. 49
        // and 0 are the counts guessTop refuses.
        v.sp_vector.push_back({1, boards});
        EXPECT_LT(v.recognizeTopologies(1), 0) << boards;
        EXPECT_NE(newLog().find("     failed on initial topology guess\n"), std::string::npos);
    }

    // Four networks of two planes make 8 planes, all of which are found and recognised.
    Fabric f = generate(Shape::uniform(4, 2, 0, 1));
    // The steps are called one by one here so that idNetworks can be handed a count of 9.
    fgtest::loadFabric(db, f);
    VNM_Init v;
    ASSERT_EQ(v.findConnectedComponents(), 8);
    ASSERT_EQ(v.recognizeTopologies(8), 0);
    EXPECT_NE(v.idNetworks(9), 0);
    EXPECT_NE(newLog().find("too many planes"), std::string::npos);
    std::list<NetworkTblEntry> rows;
    ASSERT_EQ(db.ListNetworkTblEntry(rows), 0);
    // The refusal must come before anything is written: no network number in the rows, no plane on
    // the adapters' links and no event 4036.
    for (const NetworkTblEntry& row : rows) EXPECT_EQ(row.network_id, 0u);
    for (const Cable& c : f.adapterCables) {
        LinkTblEntry e;
        loc_id_t a = fgtest::locOf(c.b);
        ASSERT_EQ(db.getLinkEntry(a, 0, e), 0);
        EXPECT_EQ(e.plane_id, 0u);
    }
    EXPECT_TRUE(eventsOf(4036).empty());
}

// An event log that refuses its entries stops neither step.
TEST_F(Recognize, RefusedEventsAreCaught) {
    setenv("XLOG_STANDIN_RC", "5", 1);
    Fabric f = generate(Shape::uniform(1, 2, 2, 4));
    VNM_Init v;
    rtest::Result r = rtest::run(db, v, f);
    // The environment belongs to the whole process, so the setting is removed right after the run
    // and before any check; later tests would otherwise have their events refused too.
    unsetenv("XLOG_STANDIN_RC");
    EXPECT_EQ(r.recognize, 0);
    EXPECT_EQ(r.networks, 0);
    EXPECT_EQ(eventsOf(4036).size(), 2u);
    for (const Board& b : f.boards) EXPECT_EQ(device(b).switch_board, b.sw);
}

// The dumps of the device, link and network tables and the topology map
// after recognition and networks, against golden files (their first line,
// the time the file was opened, aside).  RECOGNIZE_GOLDEN_UPDATE=1 writes
// the golden files instead.
TEST_F(Recognize, GoldenDumps) {
    const ShapeCase cases[] = {
        {"nsb1", Shape::uniform(1, 1, 0, 1)},
        {"nsb3", Shape::uniform(1, 1, 0, 3)},
        {"isb2_nsb4", Shape::uniform(1, 1, 2, 4)},
        {"nsb2_two_networks", Shape{{{{0, 2}, {0, 2}}, {{0, 1}}}}},
    };
    // Only the presence of the variable counts: setting it to 0 also rewrites the golden files.
    const bool update = std::getenv("RECOGNIZE_GOLDEN_UPDATE") != nullptr;
    // Drops everything up to the first newline. A file that is missing or has a single line gives
    // an empty string, which the ASSERT below rejects.
    auto body = [](const std::string& path) {
        std::string s = slurp(path);
        size_t nl = s.find('\n');
        return nl == std::string::npos ? std::string() : s.substr(nl + 1);
    };
    for (const ShapeCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        SetUp();
        Fabric f = generate(sc.shape);
        VNM_Init v;
        rtest::Result r = rtest::run(db, v, f);
        ASSERT_EQ(r.networks, 0);
        const std::string dir = "/var/vyt/log/";
        struct {
            const char* kind;
            std::string path;
        } dumps[] = {{"device", dir + "recognize.device"},
                     {"link", dir + "recognize.link"},
                     {"network", dir + "recognize.network"},
                     {"map", dir + "topology.map"}};
        // The indexes follow the order of the array above; the kind at the same index forms the
        // ending of the golden file's name.
        ASSERT_EQ(db.dumpTable(DEVICE_TABLE, dumps[0].path.c_str()), 0);
        ASSERT_EQ(db.dumpTable(LINK_TABLE, dumps[1].path.c_str()), 0);
        ASSERT_EQ(db.dumpTable(NETWORK_TABLE, dumps[2].path.c_str()), 0);
        // Takes no path, so the last entry of the array has to name the place where the map is
        // written.
        ASSERT_EQ(db.writeTopology(), 0);
        for (const auto& d : dumps) {
            std::string golden = std::string(RECOGNIZE_GOLDEN) + "/" + sc.name + "." + d.kind;
            std::string got = body(d.path);
            // Stands ahead of the update branch, so an empty dump can never replace a golden file.
            ASSERT_FALSE(got.empty()) << d.path;
            if (update) {
                std::ofstream(golden, std::ios::binary) << got;
                continue;
            }
            // Compared as a bool, so a failure names the kind and the file but does not print both
            // dumps in full.
            EXPECT_TRUE(got == slurp(golden)) << d.kind << " differs from " << golden;
        }
        TearDown();
    }
}

// A plane recognised again finds its ISBs again (they are read as NSBs
// first) and keeps its numbers; the network table holds one row per plane.
TEST_F(Recognize, RecognisedAgain) {
    Fabric f = generate(Shape::uniform(1, 2, 4, 8));
    VNM_Init v;
    rtest::Result r = rtest::run(db, v, f);
    ASSERT_EQ(r.recognize, 0);
    // Only the recognition is repeated. It starts from device rows that already hold types and
    // switch numbers from the first pass.
    ASSERT_EQ(v.recognizeTopologies(r.planes), 0);
    std::list<NetworkTblEntry> rows;
    ASSERT_EQ(db.ListNetworkTblEntry(rows), 0);
    // Two planes recognised twice must still give two rows: the second pass replaces them and adds
    // none.
    EXPECT_EQ(rows.size(), 2u);
    for (const NetworkTblEntry& row : rows) {
        EXPECT_EQ(row.physical.num_ISBs, 4u);
        EXPECT_EQ(row.physical.num_NSBs, 8u);
    }
    for (const Board& b : f.boards) {
        // Chip 5 is looked at rather than chip 0, since the number and type have to be on the
        // other chips as well.
        DeviceTblEntry d = device(b, 5);
        EXPECT_EQ(d.switch_board, b.sw);
        EXPECT_EQ(d.loc_id.type, b.isb ? unsigned(ISB) : unsigned(NSB));
    }
}

// Planes of every board count from 1 to 48, the NSBs of the larger sizes
// partly present: each board gets its own switch number and type, and the
// physical counts are the boards present.
TEST_F(Recognize, EveryBoardCount) {
    for (int n = 1; n <= 48; ++n) {
        SCOPED_TRACE(n);
        SetUp();
        PlaneShape ps = rtest::planeOf(n);
        Fabric f = generate(Shape{{{ps}}});
        VNM_Init v;
        rtest::Result r = rtest::run(db, v, f);
        ASSERT_EQ(r.recognize, 0);
        EXPECT_EQ(r.networks, 0);
        NetworkTblEntry row;
        ASSERT_EQ(db.getNetworkEntry(1, 0, row), 0);
        EXPECT_EQ(row.physical.num_ISBs, uint32_t(ps.isbs));
        EXPECT_EQ(row.physical.num_NSBs, uint32_t(ps.nsbs));
        for (const Board& b : f.boards) {
            DeviceTblEntry d = device(b);
            // Two NSBs can exchange their numbers, so only that plane is left out of the
            // comparison.
            if (n != 2) {
                EXPECT_EQ(d.switch_board, b.sw) << b.sw;
            }
            EXPECT_EQ(d.loc_id.type, b.isb ? unsigned(ISB) : unsigned(NSB)) << b.sw;
        }
        EXPECT_EQ(newLog().find("Mis-wire"), std::string::npos);
        TearDown();
    }
}

// Without a cabled adapter there is no network to find.
TEST_F(Recognize, NoAdaptersNoNetworks) {
    Fabric f = generate(Shape::uniform(1, 1, 0, 2));
    // Only the adapter cables go; the switch cabling is complete, so recognition itself still
    // succeeds.
    f.adapterCables.clear();
    VNM_Init v;
    rtest::Result r = rtest::run(db, v, f);
    EXPECT_EQ(r.recognize, 0);
    // A result of its own rather than 0: no networks were numbered, so there are no events and no
    // candidates either.
    EXPECT_EQ(r.networks, -2);
    EXPECT_NE(newLog().find("\tNo adapters attached to switch\ni\n"), std::string::npos);
    EXPECT_TRUE(eventsOf(4036).empty());
    EXPECT_TRUE(r.candidates.empty());
}

// Three NSBs get their numbers from their cables whatever order the link
// table lists them in: the boards' cages are permuted, so a board's index
// in discovery order is not its switch number.
TEST_F(Recognize, ThreeNsbsInAnyOrder) {
    // Cages count from 1; element 0 is there only so that a cage number can be used as the index.
    int cage[4] = {0, 1, 2, 3};
    // The body runs before the first permutation, so the unchanged order is tested too. Starting
    // from sorted cages, the loop goes through all 6 orders.
    do {
        SCOPED_TRACE(std::to_string(cage[1]) + std::to_string(cage[2]) + std::to_string(cage[3]));
        SetUp();
        Fabric f = generate(Shape::uniform(1, 1, 0, 3));
        auto move = [&](End& e) {
            // An adapter's cage is that of its CEC and has nothing to do with the boards, so it
            // stays.
            if (!e.adapter) e.cage = static_cast<unsigned>(cage[e.cage]);
        };
        // Boards and cable ends must be moved alike, or the links would lead to other boards than
        // the generator cabled. The board's sw is not touched and remains the expected number.
        for (Board& b : f.boards) b.cage = static_cast<unsigned>(cage[b.cage]);
        for (auto* v : {&f.switchCables, &f.onboardCables, &f.adapterCables})
            for (Cable& c : *v) move(c.a), move(c.b);
        VNM_Init v;
        rtest::Result r = rtest::run(db, v, f);
        ASSERT_EQ(r.recognize, 0);
        // With cages {2, 3, 1} the board with sw 1 sits in cage 2 and must still get number 1.
        for (const Board& b : f.boards) EXPECT_EQ(device(b).switch_board, b.sw) << b.cage;
        std::string log = newLog();
        EXPECT_EQ(log.find("Mis-wire"), std::string::npos);
        EXPECT_NE(log.find("\tNo switch-to-switch mis-wires!\n"), std::string::npos);
        TearDown();
    } while (std::next_permutation(cage + 1, cage + 4));
}
