// The node numbers a define of peer nodes gives and the counters it leaves;
// the selection of a node's interface rows and the removal list of a
// node's interfaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PeerNodeRccp.h"

namespace {

// Both ends are included: range(2000, 2046) gives 47 numbers. A `from` above `to` gives an empty
// vector.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t n = from; n <= to; ++n) v.push_back(n);
    return v;
}

TEST(NodeNumbers, AssignmentTable) {
    // A 0 in `wanted` asks for a number to be chosen; any other value asks for that very number.
    // `given` lists the results in the same positions. In rows with `ok` false, `given` and the
    // two counters after it are placeholders that nothing compares.
    struct Case {
        const char* what;
        uint32_t maxAllocated, lastAssigned;
        std::vector<uint32_t> inUse;
        std::vector<uint32_t> wanted;
        bool ok;
        std::vector<uint32_t> given;
        uint32_t maxAfter, lastAfter;
    };
    // Two rows traced. With 511 as both highest and last, the next number would be 512, a multiple
    // of the block size, so the search restarts at 1, passes 1, 2 and 3 and gives 4, while the
    // highest stays 511. With {4, 0} after 3, the explicit 4 is taken first, so the 0 becomes 5.
    const std::vector<Case> cases = {
        {"next after the last", 3, 3, {1, 2, 3}, {0}, true, {4}, 4, 4},
        {"in use above the last is passed over", 3, 3, {1, 2, 3, 4, 5}, {0, 0}, true, {6, 7}, 7, 7},
        {"the search starts after the last, not at the lowest free",
         10,
         10,
         {1},
         {0},
         true,
         {11},
         11,
         11},
        {"a full block of 512 wraps to the bottom", 511, 511, {1, 2, 3}, {0}, true, {4}, 511, 4},
        {"no wrap when the last is below the highest",
         511,
         500,
         {1, 2, 3},
         {0},
         true,
         {501},
         511,
         501},
        {"wanted numbers move no counter", 3, 3, {1, 2, 3}, {2047}, true, {2047}, 3, 4},
        {"wanted and given together", 3, 3, {1, 2, 3}, {4, 0}, true, {4, 5}, 5, 5},
        {"a wanted number in use", 3, 3, {1, 2, 3}, {2}, false, {}, 0, 0},
        {"a wanted number twice", 3, 3, {1}, {7, 7}, false, {}, 0, 0},
        {"a wanted number above the highest", 3, 3, {1}, {2048}, false, {}, 0, 0},
        {"nothing free up to 2046 though lower ones are",
         2000,
         1999,
         range(2000, 2046),
         {0},
         false,
         {},
         0,
         0},
        {"2047 is never given", 3, 2045, {2046}, {0}, false, {}, 0, 0},
        {"numbers outside the range in use are passed over", 3, 3, {0, 4000}, {0}, true, {4}, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The call replaces the zeros in place, so it works on a copy of the const row.
        std::vector<uint32_t> numbers = c.wanted;
        NodeNumberCounters counters{};
        const bool ok =
            planNodeNumbers(c.maxAllocated, c.lastAssigned, c.inUse, &numbers, &counters);
        // A mismatch here ends the whole test, so later rows do not run; the EXPECT checks below
        // let the loop go on.
        ASSERT_EQ(c.ok, ok);
        if (!ok) continue;
        EXPECT_EQ(c.given, numbers);
        EXPECT_EQ(c.maxAfter, counters.maxAllocated);
        EXPECT_EQ(c.lastAfter, counters.lastAssigned);
    }
}

// With an empty request the last number still advances by one, from 6 to 7. From 1023 it wraps to
// 1 although 1 is in use: the counter marks where the search begins, not a number handed out.
TEST(NodeNumbers, NoTargetNeedingANumberStillMovesTheSearchStart) {
    std::vector<uint32_t> none;
    NodeNumberCounters counters{};
    ASSERT_TRUE(planNodeNumbers(7, 6, {1}, &none, &counters));
    EXPECT_EQ(7u, counters.maxAllocated);
    EXPECT_EQ(7u, counters.lastAssigned);
    ASSERT_TRUE(planNodeNumbers(1023, 1023, {1}, &none, &counters));
    EXPECT_EQ(1u, counters.lastAssigned);
}

TEST(NodeRemoval, SelectionAndRemovalList) {
    char text[64];
    PeerNodeRccp::buildNodeIdSelectString(text, sizeof text, 0xA1B2C3D4E5F60718ull);
    EXPECT_STREQ("NodeIDs=={0xa1b2c3d4e5f60718}", text);

    // calloc leaves `next` null, which ends the list walk below. The flag 4 differs from the 2
    // that a removal sets, so the final string shows which records were marked.
    const auto record = [](const char* address) {
        auto* r = static_cast<NetIfInfo*>(std::calloc(1, sizeof(NetIfInfo)));
        r->ipAddress = strdup(address);
        r->changeFlags = 4;
        return r;
    };
    NetIfInfo* kept = record("10.0.0.9");
    NetIfInfo* chain = record("10.0.0.1");
    chain->next = record("10.0.0.2");
    NetIfInfo* removals = kept;
    PeerNodeRccp::addNetIfRemovalList(chain, &removals);
    std::string order;
    for (NetIfInfo* r = removals; r != nullptr; r = r->next)
        order += std::string(r->ipAddress) + ":" + std::to_string(r->changeFlags) + " ";
    // Each record goes to the front as it is moved, marked removed; the
    // list's own records stay as they were.
    EXPECT_EQ("10.0.0.2:2 10.0.0.1:2 10.0.0.9:4 ", order);
    // `kept` and `chain` now point into this one list, so neither may be freed separately.
    freeNetIfInfo(removals);
}

}  // namespace
