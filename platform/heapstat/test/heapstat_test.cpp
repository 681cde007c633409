// The memory statistics against what the process itself knows of its memory.
#include "heapstat/heapstat.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// Compares the reported map and heap figures with facts the process can establish about itself.
// Find returns the region holding an address, treating the end as exclusive, or null if none does.
// Its result points into the map, so it must be used before db_free_memmap_1. The second test
// compares figures taken before and after one large allocation.
const db_region_t* Find(const db_memmap_t* map, const void* p) {
    const auto a = reinterpret_cast<unsigned long long>(p);
    for (unsigned i = 0; i < map->count; ++i)
        if (map->regions[i].start <= a && a < map->regions[i].end) return &map->regions[i];
    return nullptr;
}

int local;

}  // namespace

TEST(HeapStat, TheMapOfThisProcessSortsItsRegionsByType) {
    db_memmap_t* map = db_get_memmap_1(getpid());
    ASSERT_NE(nullptr, map);
    unsigned long long sum = 0, typed = 0;
    for (unsigned i = 0; i < map->count; ++i) {
        EXPECT_EQ(map->regions[i].end - map->regions[i].start, map->regions[i].size);
        if (i > 0) {
            // Neighbouring regions may touch but not overlap, and they must come in address order.
            EXPECT_LE(map->regions[i - 1].end, map->regions[i].start);
        }
        sum += map->regions[i].size;
    }
    for (unsigned long long s : map->type_size) typed += s;
    EXPECT_EQ(sum, map->total);
    // Equality with the total shows that every region was counted under exactly one type.
    EXPECT_EQ(sum, typed);

    // Where known things live: this function, a global, the stack, a
    // function of the library itself.
    struct Case {
        const void* address;
        int type;
    } cases[] = {{reinterpret_cast<const void*>(&Find), 0},
                 {&local, 1},
                 {__builtin_frame_address(0), 3},
                 {reinterpret_cast<const void*>(&db_get_memmap_1), 4}};
    for (const Case& c : cases) {
        const db_region_t* r = Find(map, c.address);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(c.type, r->type) << r->name;
        // Only the stack case tests the name; for the others the name is compared with itself.
        EXPECT_STREQ(c.type == 3 ? "[stack]" : r->name, r->name);
    }
    EXPECT_EQ('x', Find(map, reinterpret_cast<const void*>(&Find))->perms[2]);
    db_free_memmap_1(map);

    // The number is above the largest process id Linux allows, so there is no maps file to open.
    EXPECT_EQ(nullptr, db_get_memmap_1(999999999));
    EXPECT_STREQ("Shared Library", db_region_type_names[4]);
}

TEST(HeapStat, MallocFiguresFollowAnAllocation) {
    // The figures are glibc's; another allocator (a sanitizer's) leaves
    // mallinfo2 empty.
    if (mallinfo2().arena == 0) GTEST_SKIP() << "malloc is not glibc's";
    unsigned long long total0, largest, inUse0, blocks, overhead;
    ASSERT_EQ(0, db_malloc_stats_1(&total0, &largest, &inUse0, &blocks, &overhead));
    // At 8388608 bytes the request is far above glibc's default mmap threshold, so it should raise
    // the mapped block count by exactly one and the mapped space by at least its size.
    void* big = malloc(8 << 20);  // mapped on its own
    ASSERT_NE(nullptr, big);
    unsigned long long total1, inUse1;
    ASSERT_EQ(0, db_malloc_stats_1(&total1, &largest, &inUse1, &blocks, &overhead));
    EXPECT_GE(total1, total0 + (8 << 20));
    EXPECT_GE(largest, 8ull << 20);
    EXPECT_EQ(inUse0 + 1, inUse1);
    free(big);
    // Null for the map and the print function is accepted because neither is used.
    EXPECT_EQ(0, db_malloc_list_1(nullptr, "   ", 0, nullptr));
}
