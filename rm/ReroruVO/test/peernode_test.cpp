// The node id map of the peer-node class: sorted inserts (equal ids in
// insertion order), a full map, removal, and look-ups by binary search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PeerNodeRccp.h"

namespace {

NodeIdMap* emptyMap(uint32_t capacity) {
    auto* map = static_cast<NodeIdMap*>(
        std::calloc(1, sizeof(NodeIdMap) + (capacity - 1) * sizeof(NodeIdMapEntry)));
    map->capacity = capacity;
    return map;
}

std::string ids(const NodeIdMap* map) {
    std::string s;
    for (uint32_t i = 0; i < map->count; ++i)
        s += (s.empty() ? "" : " ") + std::to_string(map->entries[i].nodeId) + ":" +
             std::to_string(map->entries[i].nodeNumber);
    return s;
}

TEST(NodeIdMap, InsertsInOrderAndKeepsEqualIdsInInsertionOrder) {
    NodeIdMap* map = emptyMap(6);
    // Ids compare as unsigned 64-bit numbers: the top bit sorts last.
    for (const auto& [id, number] : std::vector<std::pair<uint64_t, uint32_t>>{
             {30, 3}, {0x8000000000000000ull, 9}, {10, 1}, {20, 2}, {20, 5}, {10, 4}})
        ASSERT_EQ(0, PeerNodeRccp::insNodeIdMapEntry(map, id, number, "n"));
    EXPECT_EQ("10:1 10:4 20:2 20:5 30:3 9223372036854775808:9", ids(map));
    // Full: -1 and nothing changes.
    EXPECT_EQ(-1, PeerNodeRccp::insNodeIdMapEntry(map, 5, 7, "x"));
    EXPECT_EQ(6u, map->count);
    EXPECT_EQ("10:1 10:4 20:2 20:5 30:3 9223372036854775808:9", ids(map));
    PeerNodeRccp::freeNodeIdMap(map);
}

TEST(NodeIdMap, LookupsAndRemoval) {
    NodeIdMap* map = emptyMap(64);
    for (uint32_t k = 1; k <= 50; ++k)
        ASSERT_EQ(
            0, PeerNodeRccp::insNodeIdMapEntry(
                   map, 0x1001ull * k, k, k % 2 ? ("node" + std::to_string(k)).c_str() : nullptr));
    struct Case {
        uint64_t id;
        uint32_t number;
        const char* name;
    };
    for (const Case& c : std::vector<Case>{{0x1001, 1, "node1"},
                                           {0x1001ull * 50, 50, nullptr},
                                           {0x1001ull * 25, 25, "node25"},
                                           {0x1000, 0xFFFFFFFFu, nullptr},
                                           {0, 0xFFFFFFFFu, nullptr},
                                           {~0ull, 0xFFFFFFFFu, nullptr}}) {
        EXPECT_EQ(c.number, PeerNodeRccp::lookupNodeNumber(map, c.id)) << c.id;
        const char* name = PeerNodeRccp::lookupNodeName(map, c.id);
        EXPECT_EQ(c.name != nullptr, name != nullptr) << c.id;
        if (c.name != nullptr && name != nullptr) {
            EXPECT_STREQ(c.name, name);
        }
    }
    PeerNodeRccp::rmNodeIdMapEntry(map, 0x1001ull * 25);
    PeerNodeRccp::rmNodeIdMapEntry(map, 0x4242);  // absent: nothing
    EXPECT_EQ(49u, map->count);
    EXPECT_EQ(0xFFFFFFFFu, PeerNodeRccp::lookupNodeNumber(map, 0x1001ull * 25));
    EXPECT_EQ(26u, PeerNodeRccp::lookupNodeNumber(map, 0x1001ull * 26));
    PeerNodeRccp::freeNodeIdMap(map);

    // Removing the only entry leaves an empty map; none is accepted.
    NodeIdMap* one = emptyMap(1);
    ASSERT_EQ(0, PeerNodeRccp::insNodeIdMapEntry(one, 7, 1, "only"));
    PeerNodeRccp::rmNodeIdMapEntry(one, 7);
    EXPECT_EQ(0u, one->count);
    EXPECT_EQ(0xFFFFFFFFu, PeerNodeRccp::lookupNodeNumber(one, 7));
    PeerNodeRccp::freeNodeIdMap(one);
    PeerNodeRccp::freeNodeIdMap(nullptr);
    EXPECT_EQ(0xFFFFFFFFu, PeerNodeRccp::lookupNodeNumber(nullptr, 7));
}

}  // namespace
