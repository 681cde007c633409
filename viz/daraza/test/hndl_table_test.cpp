/*
 * Checks the handle table through create, find, disable, destroy and next, under the mutex of the
 * table being filled. The checks fix the handle's layout: the low eight bits are a generation from
 * 1 to 255, the bits above them an index. An index is taken again once its handle has been
 * disabled and then destroyed, and the new generation is what makes the old handle stale.
 */
#include "viztables/hndl_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace {

using viztables::HandleTable;

// Used for their addresses alone; the values are not read.
int objects[4];

// What the client library does when a session ends: disable, then destroy.
void end(HandleTable& t, uint32_t h) {
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(t.disable(h));
    ASSERT_TRUE(t.destroy(h, true));
}

TEST(HandleTable, FirstHandlesAndStaleHandles) {
    HandleTable t;
    std::lock_guard<std::mutex> lock(t.mutex());
    uint32_t h1 = 0;
    ASSERT_EQ(t.create(&objects[0], &h1), viztables::kHandleOk);
    EXPECT_EQ(h1, 0x00000001u) << "index 0, generation 1";
    void* obj = nullptr;
    ASSERT_TRUE(t.find(h1, &obj));
    EXPECT_EQ(obj, &objects[0]);
    end(t, h1);

    uint32_t h2 = 0;
    ASSERT_EQ(t.create(&objects[1], &h2), viztables::kHandleOk);
    EXPECT_EQ(h2, 0x00000002u) << "index 0 again, generation 2";
    EXPECT_FALSE(t.find(h1, &obj)) << "stale generation";
    EXPECT_FALSE(t.disable(h1));
    EXPECT_FALSE(t.destroy(h1, false));
    EXPECT_TRUE(t.find(h2, &obj));
    // 0x102 is index 1 with generation 2: the generation of a live handle does not help an index
    // without an entry.
    EXPECT_FALSE(t.find(0x00000102u, &obj)) << "index 1 was never used";
    EXPECT_FALSE(t.find(viztables::kNoHandle, &obj));
}

TEST(HandleTable, DisabledHandleStaysUntilDestroyed) {
    HandleTable t;
    std::lock_guard<std::mutex> lock(t.mutex());
    uint32_t h = 0;
    ASSERT_EQ(t.create(&objects[0], &h), 0);
    EXPECT_FALSE(t.destroy(h, true)) << "only a disabled handle is destroyed";
    ASSERT_TRUE(t.disable(h));
    // A real address beforehand, so that the null below shows find wrote it.
    void* obj = &objects[3];
    ASSERT_TRUE(t.find(h, &obj)) << "the entry is still there";
    EXPECT_EQ(obj, nullptr) << "but names no object";
    EXPECT_TRUE(t.destroy(h, true));
    EXPECT_FALSE(t.find(h, &obj));
    EXPECT_EQ(t.count(), 0u);
}

TEST(HandleTable, GenerationWrapsPastZero) {
    HandleTable t;
    std::lock_guard<std::mutex> lock(t.mutex());
    std::vector<uint32_t> seen;
    for (int i = 0; i < 258; ++i) {
        uint32_t h = 0;
        ASSERT_EQ(t.create(&objects[0], &h), 0);
        seen.push_back(h);
        end(t, h);
    }
    // The 255th handle carries generation 255. The step after it skips 0 and gives 1 again, with
    // index 0 throughout.
    EXPECT_EQ(seen[254], 0x000000FFu);
    // Never 0: callers hold the handles as pointers, and null is no handle.
    EXPECT_EQ(seen[255], 0x00000001u);
    EXPECT_EQ(seen[256], 0x00000002u);
    for (uint32_t h : seen) EXPECT_NE(0u, h & 0xFFu);
}

TEST(HandleTable, WalkSkipsDisabledHandles) {
    HandleTable t;
    std::lock_guard<std::mutex> lock(t.mutex());
    uint32_t h[4];
    for (auto& x : h) ASSERT_EQ(t.create(&objects[0], &x), 0);
    ASSERT_TRUE(t.disable(h[1]));
    end(t, h[3]);
    EXPECT_EQ(t.max_used_index(), 3u);
    std::vector<uint32_t> walked;
    // With true the walk may return the entry at cur itself, here index 0; with false it goes on
    // from the handle just returned.
    uint32_t cur = 0;
    for (bool ok = t.next(&cur, true); ok; ok = t.next(&cur, false)) walked.push_back(cur);
    EXPECT_EQ(walked, (std::vector<uint32_t>{h[0], h[2]}));
    cur = 0xFFFFFE00u;
    EXPECT_FALSE(t.next(&cur, false));
    HandleTable never_used;
    EXPECT_FALSE(never_used.next(&cur, true));
}

// A full table refuses a new handle and changes nothing; the largest index a
// table hands out keeps every handle away from "no handle".
TEST(HandleTable, MaximumIsEnforced) {
    static_assert(((viztables::kHandleIndexMax << 8) | 0xFF) < viztables::kNoHandle);
    for (uint32_t max : {3u, 0x10000u}) {
        HandleTable t(max);
        std::lock_guard<std::mutex> lock(t.mutex());
        uint32_t h = 0;
        // The bound is inclusive: a maximum of 3 gives four handles, indexes 0 to 3.
        for (uint64_t i = 0; i <= max; ++i) ASSERT_EQ(t.create(&objects[0], &h), 0);
        EXPECT_EQ(h >> 8, max);
        uint32_t refused = 0x12345678;
        EXPECT_EQ(t.create(&objects[1], &refused), viztables::kHandleFull);
        EXPECT_EQ(refused, 0x12345678u);
        EXPECT_EQ(t.count(), max + 1);
        end(t, h);
        EXPECT_EQ(t.create(&objects[1], &h), 0);
        EXPECT_EQ(h >> 8, max);
    }
    HandleTable t;
    std::lock_guard<std::mutex> lock(t.mutex());
    uint32_t h = 0;
    EXPECT_EQ(t.create(nullptr, &h), viztables::kHandleBadArgument);
}

}  // namespace
