// The endpoint-id map on networks 2 and 3 (the fabric tests use network 1).
#include <gtest/gtest.h>

#include "fabric_fixture.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"

using fmtest::loc;

namespace {

loc_id_t adapter(unsigned network, unsigned cage, unsigned chip) {
    loc_id_t a = loc(50, cage, chip, SMA);
    a.network = network;
    return a;
}

class EpMap : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(fmtest::traceDaemon().ok()); }
    EP_map ep;
};

}  // namespace

TEST_F(EpMap, HalfRangeSearchWithThePlane1LowNumber) {
    // Network 3 with 1 NSB per plane: L = 16.
    DeviceDB db;
    NetworkTblEntry r;
    r.logical = {0, 1, 16};
    for (unsigned nw : {1u, 3u}) {
        r.network_id = nw;
        db.createNetworkEntry(r);
    }
    db.setAllScns();
    ASSERT_EQ(DeviceDB::getPlane1LowScn(3), 16);
    ep.addEntries(3, 31);
    for (unsigned id = 0; id <= 31; ++id) ep.setInUse(3, id, true);
    struct Case {
        unsigned short preferred;
        unsigned free_id;
        unsigned short want;
    };
    const Case cases[] = {
        {20, 30, 30},               // upper half covers 16 to 30
        {20, 31, 4095},             // never the half's last id
        {3, 14, 14},                // lower half covers 0 to 14
        {3, 15, 4095},  {3, 3, 3},  // the preferred id itself when free
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preferred);
        ep.setInUse(3, c.free_id, false);
        unsigned short chosen = 1;
        ep.getAvailableEpid(3, c.preferred, chosen);
        EXPECT_EQ(chosen, c.want);
        ep.setInUse(3, c.free_id, true);
    }
    unsigned short chosen = 1;
    ep.getAvailableEpid(0, 3, chosen);
    EXPECT_EQ(chosen, 4095);
}

TEST_F(EpMap, AddToMapResultsAndRecable) {
    loc_id_t a = adapter(2, 1, 0), b = adapter(2, 1, 1), c = adapter(2, 1, 2);
    EXPECT_EQ(ep.addToMap(adapter(0, 1, 0), 5, 5), -2);
    EXPECT_EQ(ep.addToMap(a, 5, 40), 0);
    EXPECT_EQ(ep.addToMap(b, 5, 41), -3);
    EXPECT_EQ(ep.addToMap(a, 6, 40), -4);
    EXPECT_EQ(ep.addToMap(a, 5, 42), 0);  // the same id refreshes the number
    // b is cabled where a was: a's row gives the number up.
    EXPECT_EQ(ep.addToMap(b, 7, 42), 0);
    EXPECT_EQ(ep.findScn(2, 42), 7u);
    unsigned short scn = 0, id = 0;
    EXPECT_EQ(ep.getEPinfo(a, scn, id), 1);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(scn, 4095);
    // invalidateScn, then getEPinfo gives 1.
    ep.invalidateScn(2, 42);
    EXPECT_EQ(ep.getEPinfo(b, scn, id), 1);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(scn, 4095);
    EXPECT_EQ(ep.getEPinfo(c, scn, id), -1);
    // Networks outside 1 to 3 find nothing and change nothing.
    EXPECT_EQ(ep.findScn(0, 4095), 0u);
    EXPECT_EQ(ep.findScn(7, 4095), 0u);
    ep.invalidateScn(4, 4095);
    EXPECT_EQ(ep.getEPid(adapter(4, 1, 0)), 4095);
}

// An adapter the map holds (a scratchpad row's id, not valid yet) is
// given that id whatever it asks for: addToMap takes no other.
TEST_F(EpMap, AnAdapterIsGivenTheIdTheMapHoldsForIt) {
    const loc_id_t a = adapter(2, 2, 0), b = adapter(2, 2, 1);
    ep.addInfoEntries(a, 20);
    EXPECT_EQ(ep.epidFor(a, 9), 20);
    EXPECT_EQ(ep.addToMap(a, ep.epidFor(a, 9), 9), 0);
    EXPECT_EQ(ep.epidFor(a, 9), 20);
    EXPECT_EQ(ep.epidFor(b, 21), 21);  // free: the id asked for
    EXPECT_EQ(ep.epidFor(adapter(0, 2, 2), 22), 4095);
}

TEST_F(EpMap, PrintEPmapGoldenText) {
    loc_id_t a = adapter(3, 2, 1);
    a.frame = 7;
    ep.addEntries(3, 40);  // rows beyond the other tests' ids
    ASSERT_EQ(ep.addToMap(a, 40, 18), 0);
    fmtest::newLogLines();
    ep.PrintEPmap();
    auto lines = fmtest::newLogLines();
    // Network 3's header, the last row and network 4's empty table.
    auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(at("Endpoint map for network 3 (size 41)")) << lines.size();
    EXPECT_TRUE(at(" 40    1      3     0      007   2     1        18    1"));
    EXPECT_TRUE(at("Endpoint map for network 4 (size 0)"));
    EXPECT_TRUE(at("  EP in_use network plane frame cage  bus   cur_scn valid"));
    EXPECT_EQ(lines.back(), "  EP in_use network plane frame cage  bus   cur_scn valid");
}
