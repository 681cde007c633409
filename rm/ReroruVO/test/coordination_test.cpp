// Which classes a configuration-coordination round asks, and how: the mask
// a class's action names give, the originator rule of a globalized class
// and the local-only round of a subdivided one.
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

}  // namespace
