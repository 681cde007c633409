// A thread's kept blocks: which block serves a request and which one a full
// cache gives up, as its policy says; every block is released once.
#include "qv/kept_blocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <vector>

namespace {

std::multiset<void*> g_released;

// Serves blocks of at least the size asked; a full cache gives up its slots
// in turn; blocks above 100 bytes are not kept.
struct TestPolicy {
    static bool keeps(std::size_t size) { return size <= 100; }
    static qv::KeptSlot* serving(qv::KeptSlot* first, qv::KeptSlot* last, std::size_t size) {
        for (qv::KeptSlot* k = first; k != last; ++k)
            if (k->block != nullptr && k->size >= size) return k;
        return nullptr;
    }
    static qv::KeptSlot* victim(qv::KeptSlot* first, qv::KeptSlot* last, unsigned& turn,
                                std::size_t) {
        return qv::next_in_turn(first, last, turn);
    }
    static void release(void* b) { g_released.insert(b); }
};

}  // namespace

TEST(KeptBlocks, PolicyDecidesWhatServesAndWhatGoes) {
    char blocks[6];
    g_released.clear();
    {
        qv::KeptBlocks<2, TestPolicy> kept;
        EXPECT_EQ(kept.take(10), nullptr);  // nothing kept yet
        kept.keep(nullptr, 10);             // nothing to keep
        kept.keep(&blocks[0], 200);         // not kept: released at once
        EXPECT_EQ(g_released, std::multiset<void*>{&blocks[0]});
        kept.keep(&blocks[1], 20);
        kept.keep(&blocks[2], 50);
        EXPECT_EQ(kept.take(60), nullptr);  // none is large enough
        EXPECT_EQ(kept.take(30), &blocks[2]);
        EXPECT_EQ(kept.take(30), nullptr);  // taken out of the cache
        kept.keep(&blocks[2], 50);
        // Full: the slots are given up in turn.
        kept.keep(&blocks[3], 40);
        kept.keep(&blocks[4], 40);
        EXPECT_EQ(g_released, (std::multiset<void*>{&blocks[0], &blocks[1], &blocks[2]}));
        EXPECT_EQ(kept.take(40), &blocks[3]);
        kept.keep(&blocks[5], 10);
    }
    // The cache's end releases what it still keeps, each block once.
    EXPECT_EQ(g_released,
              (std::multiset<void*>{&blocks[0], &blocks[1], &blocks[2], &blocks[4], &blocks[5]}));
}
