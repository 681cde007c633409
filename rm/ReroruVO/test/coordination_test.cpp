// Which classes a configuration-coordination round asks, and how: the mask
// a class's action names give, the originator rule of a globalized class
// and the local-only round of a subdivided one; what the end of a
// product-version migration announces and brings.
#include <gtest/gtest.h>

#include <vector>

#include "PeerDomainRcp.h"

namespace {

TEST(Coordination, TheMaskComesFromTheWantedActionNames) {
    struct Case {
        std::vector<const char*> names;
        uint32_t mask;
    };
    const Case cases[] = {
        {{}, 0},
        {{"Reset", "Ping"}, 0},
        {{"configCoordination"}, 1},
        {{"configCoordinationAll"}, 2},
        {{"Ping", "configCoordinationAll", "configCoordination"}, 3},
        {{"configcoordination", nullptr}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.mask, coordinationMask(c.names.data(), unsigned(c.names.size())))
            << c.names.size();
}

TEST(Coordination, WhoIsAskedWhere) {
    struct Case {
        uint32_t mask, properties;
        bool originator, asked, localOnly;
    };
    const Case cases[] = {
        // Both actions: asked once, with configCoordinationAll, on every node.
        {3, kClassGlobalized, false, true, false},
        {2, kClassGlobalized, false, true, false},
        // A globalized class with configCoordination only: the originator.
        {1, kClassGlobalized, true, true, false},
        {1, kClassGlobalized, false, false, false},
        // A subdivided one: every node, each asking itself.
        {1, kClassSubdivided, false, true, true},
        {2, kClassSubdivided, false, true, true},
        {0, kClassSubdivided, true, false, true},
    };
    for (const Case& c : cases) {
        const ClassWithAction k{c.mask, c.properties, "Test.Class"};
        EXPECT_EQ(c.asked, coordinationAsks(k, c.originator)) << c.mask << " " << c.properties;
        EXPECT_EQ(c.localOnly, coordinationLocalOnly(k)) << c.mask << " " << c.properties;
    }
}

TEST(Migration, AnnouncementAndTieBreakersByVersion) {
    struct Case {
        uint32_t active, committed;
        bool announced, tieBreakers;
    };
    const Case cases[] = {
        {0x02030009, 0x02030100, true, true},    // 2.3.0.9 to 2.3.1.0
        {0x0203000A, 0x02030100, false, true},   // 2.3.0.10 to 2.3.1.0
        {0x02030009, 0x0203000A, true, true},    // to 2.3.0.10
        {0x02030009, 0x02030009, false, false},  // nothing to leave
        {0x02020000, 0x02030101, true, false},   // no predefined ones at 2.3.1.1
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.announced, migrationAnnounced(c.active, c.committed))
            << std::hex << c.active << " " << c.committed;
        EXPECT_EQ(c.tieBreakers, migrationBringsTieBreakers(c.committed))
            << std::hex << c.committed;
    }
}

}  // namespace
