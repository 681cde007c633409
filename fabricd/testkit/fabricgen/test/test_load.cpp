// Generated fabrics read by the device database's builders: every cable of
// the generator appears on both of its ends, the counts add up.  No trace
// daemon listens: the builders report every chip they meet again, more
// records than a listener that is never read would take.
#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>

#include "db_support.h"
#include "fabric_fixture.h"
#include "fabricgen/fabricgen.h"
#include "fabricmap/cecdb.h"
#include "fabricmap/devicedb.h"

using namespace fabricgen;

namespace {

class FabricgenLoad : public ::testing::Test {
  protected:
    void TearDown() override { clear(); }

    // The tables are one per process: empty them for the next fabric.
    void clear() {
        fgtest::clearTables(db);
        CECdb.cec_info.clear();
        CECdb.comment_lines.clear();
    }

    loc_id_t locOf(const Fabric& f, const End& e) {
        if (e.adapter) return fmtest::loc(e.frame, e.cage, e.chip, SMA);
        const Board* b =
            f.board(static_cast<int>(e.frame - kSwitchFrame), static_cast<int>(e.cage));
        return fmtest::loc(e.frame, e.cage, e.chip, b && b->isb && markIsbs ? ISB : NSB);
    }

    // The row of one end names the other end as its neighbour.
    void expectCable(const Fabric& f, const End& from, const End& to, const std::string& what) {
        loc_id_t l = locOf(f, from);
        LinkTblEntry e;
        ASSERT_EQ(db.getLinkEntry(l, from.port, e), 0)
            << what << " " << from.frame << "/" << from.cage;
        EXPECT_EQ(e.neighbor_id.loc_id.to_u32(), locOf(f, to).to_u32()) << what;
        EXPECT_EQ(e.neighbor_id.port, to.port) << what;
    }

    DeviceDB db;
    bool markIsbs = false;
};

const Shape kShapes[] = {
    Shape::uniform(1, 1, 0, 1),   Shape::uniform(1, 1, 0, 2), Shape::uniform(1, 1, 0, 3),
    Shape::uniform(1, 1, 2, 4),   Shape::uniform(1, 1, 4, 8), Shape::uniform(1, 1, 8, 16),
    Shape::uniform(1, 1, 16, 32), Shape::uniform(1, 2, 4, 8), Shape{{{{2, 4}, {2, 4}}, {{0, 3}}}},
};

}  // namespace

// Older format without adapters: boards and switch cables through
// build_from_file; newer format: the adapter cables and CEC rows through
// build_from_file2.
TEST_F(FabricgenLoad, EveryShapeLoadsInBothFormats) {
    std::string older = "/tmp/fabricgen_load_older.topo", newer = "/tmp/fabricgen_load_newer.topo";
    for (const Shape& shape : kShapes) {
        Fabric f = generate(shape);
        std::string name = std::to_string(f.boards.size()) + " boards";
        ASSERT_EQ(f.writeOlder(older, Fabric::Adapters::none), "");
        ASSERT_EQ(db.build_from_file(older.c_str()), 0);
        EXPECT_EQ(db.numSW(), static_cast<int>(8 * f.boards.size())) << name;
        EXPECT_EQ(db.numSWLinks(),
                  static_cast<int>(2 * (f.switchCables.size() + f.onboardCables.size())))
            << name;
        for (const auto* v : {&f.switchCables, &f.onboardCables})
            for (const Cable& c : *v) {
                expectCable(f, c.a, c.b, name);
                expectCable(f, c.b, c.a, name);
            }
        clear();

        ASSERT_EQ(f.writeNewer(newer), "");
        EXPECT_EQ(db.build_from_file2(newer.c_str()), 3) << name;
        for (const Cable& c : f.adapterCables) expectCable(f, c.a, c.b, name);
        EXPECT_EQ(CECdb.cec_info.size(), f.adapterCables.size()) << name;
        EXPECT_EQ(CECdb.comment_lines.size(), 1 + f.planes.size()) << name;
        clear();
    }
}

// "n" lines: the reader numbers the adapters in line order, which is the
// generator's CEC and chip numbering; ISBs written as such read as ISBs.
TEST_F(FabricgenLoad, OlderFormatAdaptersAndIsbs) {
    std::string older = "/tmp/fabricgen_load_n.topo";
    Fabric f = generate(Shape::uniform(4, 2, 0, 2));
    ASSERT_EQ(f.writeOlder(older), "");
    ASSERT_EQ(db.build_from_file(older.c_str()), 0);
    EXPECT_EQ(db.numSMA(), 8 * f.cecs);
    for (const Cable& c : f.adapterCables) {
        expectCable(f, c.a, c.b, "adapter");
        expectCable(f, c.b, c.a, "adapter");
    }
    clear();

    markIsbs = true;
    Fabric g = generate(Shape::uniform(1, 1, 2, 4));
    ASSERT_EQ(g.writeOlder(older, Fabric::Adapters::none, true), "");
    ASSERT_EQ(db.build_from_file(older.c_str()), 0);
    for (const Cable& c : g.switchCables) {
        expectCable(g, c.a, c.b, "ISB-NSB");
        expectCable(g, c.b, c.a, "ISB-NSB");
    }
    DeviceTblEntry d;
    loc_id_t isb = fmtest::loc(kSwitchFrame, 1, 0, ISB);
    ASSERT_EQ(db.getDeviceEntry(isb, d), 0);
}
