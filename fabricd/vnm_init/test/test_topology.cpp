// Planes from generated fabrics: every board of a generated plane carries
// one plane number on all its switch links, adapters none, and the planes'
// board counts are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <string>

#include "db_support.h"
#include "fabricgen/fabricgen.h"
#include "fabricmap/devicedb.h"
#include "vnm_init.h"

using namespace fabricgen;

namespace {

class Planes : public ::testing::Test {
  protected:
    void TearDown() override { clear(); }

    void clear() { fgtest::clearTables(db); }

    // Boards and switch cables from the older format; the adapters as "n"
    // lines where every CEC has its eight; powered-off ports applied.
    void load(const Fabric& f) {
        std::string path = "/tmp/vnm_init_planes.topo";
        bool full = true;
        for (const Plane& p : f.planes) full = full && p.shape.nsbs == f.planes[0].shape.nsbs;
        Fabric::Adapters a =
            full && f.planes.size() == 8 ? Fabric::Adapters::nLines : Fabric::Adapters::none;
        ASSERT_EQ(f.writeOlder(path, a), "");
        ASSERT_EQ(db.build_from_file(path.c_str()), 0);
        for (const End& e : f.poweredOff) {
            loc_id_t l = locOf(e);
            db.setStatus(l, e.port, POWERED_OFF);
        }
    }

    static loc_id_t locOf(const End& e) {
        loc_id_t l{};
        l.frame = e.frame;
        l.uid = e.cage;
        l.chip = e.chip;
        l.type = e.adapter ? SMA : NSB;
        return l;
    }

    // The one plane number on all links of the board, -1 when they differ.
    int planeOf(const Board& b) {
        std::set<uint32_t> planes;
        for (unsigned c = 0; c < 8; ++c)
            for (unsigned p = 0; p < 8; ++p) {
                LinkTblEntry e;
                loc_id_t l = locOf(End{false, b.frame, b.cage, c, 0});
                if (db.getLinkEntry(l, p, e) == 0) planes.insert(e.plane_id);
            }
        return planes.size() == 1 ? static_cast<int>(*planes.begin()) : -1;
    }

    DeviceDB db;
};

}  // namespace

TEST_F(Planes, EmptyTableHasNone) {
    VNM_Init v;
    v.sp_vector.push_back({7, 1});
    EXPECT_EQ(v.findConnectedComponents(), 0);
    ASSERT_EQ(v.sp_vector.size(), 1u);
}

// Every shape: one number per generated plane, the board counts in
// sp_vector, adapter links without a plane.
TEST_F(Planes, EveryShape) {
    const Shape shapes[] = {
        Shape::uniform(1, 1, 0, 1),          Shape::uniform(1, 1, 0, 2),
        Shape::uniform(1, 1, 0, 3),          Shape::uniform(1, 1, 2, 4),
        Shape::uniform(1, 1, 4, 8),          Shape::uniform(1, 1, 8, 16),
        Shape::uniform(1, 1, 16, 32),        Shape::uniform(1, 2, 2, 4),
        Shape{{{{4, 8}}, {{0, 3}, {0, 3}}}}, Shape::uniform(4, 2, 0, 2),
    };
    for (const Shape& shape : shapes) {
        Fabric f = generate(shape);
        load(f);
        VNM_Init v;
        int n = v.findConnectedComponents();
        std::string name =
            std::to_string(f.boards.size()) + " boards in " + std::to_string(f.planes.size());
        ASSERT_EQ(n, static_cast<int>(f.planes.size())) << name;
        ASSERT_EQ(v.sp_vector.size(), f.planes.size()) << name;
        std::map<int, int> planeOfGen;  // generator plane -> number
        std::map<uint32_t, uint32_t> counted;
        for (const numSwitchInPlane& s : v.sp_vector) counted[s.plane_id] = s.num_switch;
        for (const Board& b : f.boards) {
            int p = planeOf(b);
            ASSERT_GT(p, 0) << name;
            auto it = planeOfGen.emplace(b.plane, p).first;
            EXPECT_EQ(it->second, p) << name;
        }
        std::set<int> numbers;
        for (const auto& [q, p] : planeOfGen) {
            numbers.insert(p);
            const PlaneShape& ps = f.planes[static_cast<size_t>(q)].shape;
            EXPECT_EQ(counted[static_cast<uint32_t>(p)], static_cast<uint32_t>(ps.isbs + ps.nsbs))
                << name;
        }
        EXPECT_EQ(numbers.size(), f.planes.size()) << name;
        for (const Cable& c : f.adapterCables) {
            LinkTblEntry e;
            loc_id_t a = locOf(c.b);
            if (db.getLinkEntry(a, 0, e) == 0) {
                EXPECT_EQ(e.plane_id, 0u) << name;
            }
        }
        clear();
    }
}

// A board whose every link is powered off gets no plane and is not counted.
TEST_F(Planes, PoweredOffBoardHasNoPlane) {
    Fabric f = generate(Shape::uniform(1, 1, 0, 3));
    ASSERT_TRUE(f.powerOffBoard(0, 3));
    load(f);
    VNM_Init v;
    ASSERT_EQ(v.findConnectedComponents(), 1);
    ASSERT_EQ(v.sp_vector.size(), 1u);
    EXPECT_EQ(v.sp_vector[0].num_switch, 2u);
    EXPECT_EQ(planeOf(*f.board(0, 3)), 0);
    EXPECT_EQ(planeOf(*f.board(0, 1)), 1);
}

// A chain of new boards behind an old plane joins it in one call: board 3
// reaches plane 1 only through board 2.
TEST_F(Planes, ChainOfNewBoardsJoinsOldPlane) {
    Fabric alone = generate(Shape::uniform(1, 1, 0, 3));
    ASSERT_TRUE(alone.removeBoard(0, 2));
    ASSERT_TRUE(alone.removeBoard(0, 3));
    load(alone);
    VNM_Init v;
    ASSERT_EQ(v.findConnectedComponents(), 1);

    Fabric f = generate(Shape::uniform(1, 1, 0, 3));
    for (const Cable& c : f.switchCables) {
        const Board* a = f.board(0, static_cast<int>(c.a.cage));
        const Board* b = f.board(0, static_cast<int>(c.b.cage));
        if (a->sw + b->sw == 4) {  // the cables between boards 1 and 3
            f.powerOff(c.a);
            f.powerOff(c.b);
        }
    }
    load(f);
    // Board 1 is in plane 1 with all its rows, as a board reported whole.
    for (unsigned c = 0; c < 8; ++c)
        for (unsigned p = 0; p < 4; ++p) {
            loc_id_t l = locOf(f.switchPort(0, 1, c, p));
            LinkTblEntry e;
            if (db.getLinkEntry(l, p, e) == 0) db.setPlaneID(l, p, 1);
        }
    ASSERT_EQ(v.findConnectedComponents(), 1);
    ASSERT_EQ(v.sp_vector.size(), 1u);
    EXPECT_EQ(v.sp_vector[0].num_switch, 3u);
    for (int s = 1; s <= 3; ++s) {
        LinkTblEntry e;
        loc_id_t l = locOf(f.switchPort(0, s, 0, 4));
        ASSERT_EQ(db.getLinkEntry(l, 4, e), 0);
        EXPECT_EQ(e.plane_id, 1u) << "board " << s;
    }
}
