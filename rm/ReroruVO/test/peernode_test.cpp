// The node id map of the peer-node class: sorted inserts (equal ids in
// insertion order), a full map, removal, and look-ups by binary search; the
// version update's time, its class action's input and the compatibility of
// a joining node's version, and the bound on its wait for the leader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "PeerNodeRccp.h"
#include "nodeutil/cu_ext.h"

namespace {

// Hands the caller a map with count 0, since calloc zeroes it, to be released with freeNodeIdMap.
// NodeIdMap itself provides the room for the first entry, so capacity must be at least 1: capacity
// - 1 is unsigned and would wrap for 0.
NodeIdMap* emptyMap(uint32_t capacity) {
    auto* map = static_cast<NodeIdMap*>(
        std::calloc(1, sizeof(NodeIdMap) + (capacity - 1) * sizeof(NodeIdMapEntry)));
    map->capacity = capacity;
    return map;
}

// Renders the entries in stored order as "id:number" pairs, so one string comparison checks order,
// ids and numbers together. Names are left out, and an empty map gives "".
std::string ids(const NodeIdMap* map) {
    std::string s;
    for (uint32_t i = 0; i < map->count; ++i)
        s += (s.empty() ? "" : " ") + std::to_string(map->entries[i].nodeId) + ":" +
             std::to_string(map->entries[i].nodeNumber);
    return s;
}

TEST(NodeIdMap, InsertsInOrderAndKeepsEqualIdsInInsertionOrder) {
    // Capacity equals the number of inserts in the loop below, so the next insert is the one that
    // meets a full map.
    NodeIdMap* map = emptyMap(6);
    // Ids compare as unsigned 64-bit numbers: the top bit sorts last.
    for (const auto& [id, number] : std::vector<std::pair<uint64_t, uint32_t>>{
             {30, 3}, {0x8000000000000000ull, 9}, {10, 1}, {20, 2}, {20, 5}, {10, 4}})
        ASSERT_EQ(0, PeerNodeRccp::insNodeIdMapEntry(map, id, number, "n"));
    // Id 20 came with number 2 and then 5, id 10 with 1 and then 4, and both pairs keep that
    // order. The top-bit id was inserted second yet stands last; compared as signed it would be
    // negative and come first.
    EXPECT_EQ("10:1 10:4 20:2 20:5 30:3 9223372036854775808:9", ids(map));
    // Full: -1 and nothing changes.
    EXPECT_EQ(-1, PeerNodeRccp::insNodeIdMapEntry(map, 5, 7, "x"));
    EXPECT_EQ(6u, map->count);
    // Id 5 would sort before every stored entry, so an insert that shifted entries before checking
    // the capacity would show up here.
    EXPECT_EQ("10:1 10:4 20:2 20:5 30:3 9223372036854775808:9", ids(map));
    PeerNodeRccp::freeNodeIdMap(map);
}

TEST(NodeIdMap, LookupsAndRemoval) {
    NodeIdMap* map = emptyMap(64);
    // Odd numbers get a name and even ones a null name, so that look-ups also meet entries that
    // exist without a name.
    for (uint32_t k = 1; k <= 50; ++k)
        ASSERT_EQ(
            0, PeerNodeRccp::insNodeIdMapEntry(
                   map, 0x1001ull * k, k, k % 2 ? ("node" + std::to_string(k)).c_str() : nullptr));
    struct Case {
        uint64_t id;
        uint32_t number;
        const char* name;
    };
    // The present ids are the first, the last and one in the middle; the absent ones lie just
    // below the smallest, at zero and above the largest, where a binary search could run off
    // either end.
    for (const Case& c : std::vector<Case>{{0x1001, 1, "node1"},
                                           {0x1001ull * 50, 50, nullptr},
                                           {0x1001ull * 25, 25, "node25"},
                                           {0x1000, 0xFFFFFFFFu, nullptr},
                                           {0, 0xFFFFFFFFu, nullptr},
                                           {~0ull, 0xFFFFFFFFu, nullptr}}) {
        EXPECT_EQ(c.number, PeerNodeRccp::lookupNodeNumber(map, c.id)) << c.id;
        // A null name alone does not mean the id is absent: number 50 is found and has no name.
        // Only the number 0xFFFFFFFF tells an unknown id.
        const char* name = PeerNodeRccp::lookupNodeName(map, c.id);
        EXPECT_EQ(c.name != nullptr, name != nullptr) << c.id;
        if (c.name != nullptr && name != nullptr) {
            EXPECT_STREQ(c.name, name);
        }
    }
    // Id 25 sits at index 24. Its removal must move the later entries down by one, which the
    // look-up of its neighbour 26 checks below.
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
    // Both freeing and looking up accept a null map; the look-up answers as for an unknown id.
    PeerNodeRccp::freeNodeIdMap(nullptr);
    EXPECT_EQ(0xFFFFFFFFu, PeerNodeRccp::lookupNodeNumber(nullptr, 7));
}

TEST(VersionUpdate, TheTimeKeepsItsNanosecondsBelowOneSecond) {
    struct Case {
        long sec, nsec;
        int seconds, micro;
        long wantSec, wantNsec;
    };
    // First row: 400 microseconds are 400000 ns, and 999600000 + 400000 is exactly one second, so
    // the carry gives 101 s and 0 ns. The last row ends at 999999000 ns, just short of a carry.
    const Case cases[] = {
        {100, 999600000, 0, 400, 101, 0},
        {100, 999600000, 10, 401, 111, 1000},
        {100, 0, 5, 0, 105, 0},
        {100, 500000000, 0, 499999, 100, 999999000},
    };
    for (const Case& c : cases) {
        struct timespec now {};
        now.tv_sec = c.sec;
        now.tv_nsec = c.nsec;
        const struct timespec t = versionUpdTime(now, c.seconds, c.micro);
        EXPECT_EQ(c.wantSec, long(t.tv_sec)) << c.nsec << " + " << c.micro;
        EXPECT_EQ(c.wantNsec, long(t.tv_nsec)) << c.nsec << " + " << c.micro;
    }
}

TEST(VersionUpdate, TheActionInputNeedsANodeIdAndAVersionText) {
    // The type decides which of the other two is used: text for QV_CHAR_PTR, number for the
    // integer types.
    struct Element {
        qv_data_type_t type;
        uint64_t number;
        const char* text;
    };
    struct Case {
        const char* what;
        std::vector<Element> elements;
        bool valid;
    };
    const Case cases[] = {
        {"node id and version", {{QV_UINT64, 0x1001, nullptr}, {QV_CHAR_PTR, 0, "2.3.1.0"}}, true},
        {"one element", {{QV_UINT64, 0x1001, nullptr}}, false},
        {"a 32-bit node id", {{QV_UINT32, 0x1001, nullptr}, {QV_CHAR_PTR, 0, "2.3.1.0"}}, false},
        {"an empty version", {{QV_UINT64, 0x1001, nullptr}, {QV_CHAR_PTR, 0, ""}}, false},
        {"no version text", {{QV_UINT64, 0x1001, nullptr}, {QV_CHAR_PTR, 0, nullptr}}, false},
        {"not a.b.c.d", {{QV_UINT64, 0x1001, nullptr}, {QV_CHAR_PTR, 0, "2.3.1"}}, false},
        {"a part above 255", {{QV_UINT64, 0x1001, nullptr}, {QV_CHAR_PTR, 0, "2.3.256.0"}}, false},
    };
    for (const Case& c : cases) {
        // Zeroed room for two elements, the most a case uses; a case with three would need a
        // larger buffer. With one element the second stays zero and element_count excludes it.
        std::vector<unsigned char> bytes(sizeof(qv_structured_data_t) +
                                         2 * sizeof(qv_structured_data_element_t));
        auto* sd = reinterpret_cast<qv_structured_data_t*>(bytes.data());
        sd->element_count = uint32_t(c.elements.size());
        for (size_t i = 0; i < c.elements.size(); ++i) {
            sd->elements[i].data_type = c.elements[i].type;
            // The value is a union, so the member written has to match the data type that the
            // check reads.
            if (c.elements[i].type == QV_CHAR_PTR)
                sd->elements[i].value.ptr_char = const_cast<char*>(c.elements[i].text);
            else if (c.elements[i].type == QV_UINT64)
                sd->elements[i].value.val_uint64 = c.elements[i].number;
            else
                sd->elements[i].value.val_uint32 = uint32_t(c.elements[i].number);
        }
        cu_error_t* e = checkUpdateVersionInput(sd);
        if (c.valid) {
            EXPECT_EQ(nullptr, e) << c.what;
        } else {
            ASSERT_NE(nullptr, e) << c.what;
            EXPECT_EQ(4, e->cu_error_id) << c.what;
            EXPECT_EQ(10, e->cu_msg_num) << c.what;
        }
        // A returned error belongs to the caller and has to be released, also when a valid case
        // fails by returning one.
        if (e != nullptr) cu_rel_error_1(e);
    }
    // Null input is refused with an error as well, not taken as nothing to do.
    cu_error_t* none = checkUpdateVersionInput(nullptr);
    ASSERT_NE(nullptr, none);
    cu_rel_error_1(none);
}

TEST(VersionUpdate, AJoiningNodeIsNotOlderOrIsEquivalent) {
    struct Case {
        uint32_t version, committed;
        bool compatible;
    };
    const Case cases[] = {
        {0x02040000, 0x02030100, true},   // 2.4.0.0 joins 2.3.1.0
        {0x02030100, 0x02030100, true},   // the same
        {0x02030105, 0x02030100, true},   // newer within 2.3.1.x
        {0x02030005, 0x02030100, false},  // 2.3.0.5 is older and not equivalent
        {0x02030100, 0x02030105, true},   // 2.3.1.0 and 2.3.1.5 are equivalent
        {0x02020000, 0x02030000, false},  // below the oldest comparable
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.compatible, versionCompatible(c.version, c.committed))
            << std::hex << c.version << " " << c.committed;
}

TEST(PeerNodeState, OpStateFollowsHostMembershipGroupAndViz) {
    constexpr uint32_t k2310 = 0x0203000A, k2309 = 0x02030009;
    struct Case {
        int current;
        bool host, member, viz;
        uint32_t active;
        int want;
    };
    // The last five rows have the same host, membership and connection, so only the current state
    // separates them: 1 and 6 give 6, 2 and 5 give 5, and 0 stays 0.
    const Case cases[] = {
        {1, false, true, true, k2310, 2},   // no host: offline, whatever else
        {2, true, false, false, k2309, 1},  // an older domain: host member is online
        {2, true, true, true, k2310, 1},    // member and connected
        {2, true, true, false, k2310, 5},   // member, hub not connected
        {1, true, false, true, k2310, 6},   // was online, left the group
        {6, true, false, true, k2310, 6},
        {2, true, false, true, k2310, 5},  // was offline, not yet a member
        {5, true, false, true, k2310, 5},
        {0, true, false, true, k2310, 0},  // any other: unknown
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, peerNodeOpState(c.current, c.host, c.member, c.viz, c.active))
            << c.current << c.host << c.member << c.viz << " " << std::hex << c.active;
}

TEST(PeerNodeState, StopPayloadIsNumberDashNameOrRefused) {
    std::string out;
    ASSERT_TRUE(stopNodePayload(4, "node4", &out));
    EXPECT_EQ("4-node4", out);
    EXPECT_EQ(7u, out.size());
    const std::string longest(509, 'n');  // "4-" and 509 bytes: 511
    ASSERT_TRUE(stopNodePayload(4, longest.c_str(), &out));
    EXPECT_EQ(511u, out.size());
    // One byte more makes 512, and the payload is refused instead of being cut short.
    EXPECT_FALSE(stopNodePayload(4, (longest + "n").c_str(), &out));
}

// A wait that never ends by itself (an answer lost on the way) is cut once
// its limit has passed, and returns; a wait that ends in time is never cut,
// and its failure passes on to the caller.
TEST(VersionUpdate, AnAnswerThatDoesNotComeIsCutAtTheLimit) {
    using namespace std::chrono;
    std::mutex lock;
    std::condition_variable wake;
    bool ended = false;
    std::atomic<int> cuts{0};
    const auto start = steady_clock::now();
    const bool answered = runWithin(
        milliseconds(200),
        [&] {
            // The flag is tested under the lock, so neither a spurious wake-up nor a cut that
            // comes before the wait begins can upset it.
            std::unique_lock<std::mutex> hold(lock);
            wake.wait(hold, [&] { return ended; });
        },
        [&] {
            // The cut is what ends the wait: it sets the flag under the same mutex, so the waiter
            // cannot miss it between testing the flag and going to sleep.
            ++cuts;
            std::lock_guard<std::mutex> hold(lock);
            ended = true;
            wake.notify_all();
        });
    // The wait did return in the end, but false reports that it took the cut to end it.
    EXPECT_FALSE(answered);
    EXPECT_EQ(1, cuts.load());
    // Only the lower bound is checked, as an upper one would depend on how busy the machine is.
    EXPECT_GE(steady_clock::now() - start, milliseconds(200));

    // The count restarts here and is read after both calls below, so neither the normal end nor
    // the exception may cause a cut. Both finish at once, far inside the 60 s limit.
    cuts = 0;
    bool ran = false;
    EXPECT_TRUE(runWithin(
        seconds(60), [&] { ran = true; }, [&] { ++cuts; }));
    EXPECT_TRUE(ran);
    EXPECT_THROW(runWithin(
                     seconds(60), [] { throw std::runtime_error("refused"); }, [&] { ++cuts; }),
                 std::runtime_error);
    EXPECT_EQ(0, cuts.load());
}

}  // namespace
