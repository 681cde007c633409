// The endpoint map's listing as a whole, in a process whose map holds only
// what this test puts there.
#include <gtest/gtest.h>

#include "fabric_fixture.h"
#include "fabricmap/ep_map.h"

TEST(EpMapListing, EqualsTheGoldenText) {
    ASSERT_TRUE(fmtest::traceDaemon().ok());
    EP_map ep;
    loc_id_t a = fmtest::loc(7, 2, 1, SMA);
    a.network = 2;
    a.plane = 1;
    ep.addEntries(2, 2);
    ASSERT_EQ(ep.addToMap(a, 2, 18), 0);
    ep.addInfoEntries(fmtest::loc(12, 3, 5, SMA), 0);  // network 0: refused
    fmtest::newLogLines();
    ep.PrintEPmap();
    // A zero id prints as blanks, a frame with three digits; new rows hold
    // switch-chip number 4095; network 4 is listed though never accepted.
    const std::vector<std::string> golden = {
        "Endpoint map for network 1 (size 0)",
        "          --- loc id ---",
        "  EP in_use network plane frame cage  bus   cur_scn valid",
        "Endpoint map for network 2 (size 3)",
        "          --- loc id ---",
        "  EP in_use network plane frame cage  bus   cur_scn valid",
        "       0      0     0      000   0     0      4095    0",
        "  1    0      0     0      000   0     0      4095    0",
        "  2    1      2     1      007   2     1        18    1",
        "Endpoint map for network 3 (size 0)",
        "          --- loc id ---",
        "  EP in_use network plane frame cage  bus   cur_scn valid",
        "Endpoint map for network 4 (size 0)",
        "          --- loc id ---",
        "  EP in_use network plane frame cage  bus   cur_scn valid",
    };
    EXPECT_EQ(fmtest::newLogLines(), golden);
}
