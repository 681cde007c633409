#include "viztables/ih.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

void* elem(uintptr_t v) { return reinterpret_cast<void*>(v + 1); }

struct Heap {
    ih_heap_t h{};
    explicit Heap(uint32_t max) { EXPECT_EQ(ih_init(&h, max), 0); }
    ~Heap() {
        if (h.ih_magic == IH_MAGIC) ih_clean(&h);
    }
    uint32_t add(uintptr_t v) {
        uint32_t i = 0xDEAD;
        EXPECT_EQ(ih_add_elem(&h, &i, elem(v)), 0);
        return i;
    }
};

TEST(IndexedHeap, LowestFreeIndexIsReused) {
    Heap heap(0xFFFF);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(heap.add(i), i);
    void* out = nullptr;
    EXPECT_EQ(ih_rem_elem(&heap.h, 5, &out), 1);
    EXPECT_EQ(out, elem(5));
    EXPECT_EQ(ih_rem_elem(&heap.h, 1, &out), 1);
    EXPECT_EQ(ih_rem_elem(&heap.h, 1, &out), 0) << "already removed";
    EXPECT_EQ(heap.add(100), 1u);
    EXPECT_EQ(heap.add(101), 5u);
    EXPECT_EQ(heap.add(102), 10u);
    EXPECT_EQ(heap.h.ih_element_cnt, 11u);
}

// The 17th element of a 16-bit heap and the 33rd of a 32-bit heap need a new top level.
TEST(IndexedHeap, GrowsALevelWhenTheTopIsFull) {
    struct Case {
        uint32_t max, per_segment;
    };
    for (Case c : {Case{0xFFFF, 16}, Case{0xFFFFFE, 32}}) {
        Heap heap(c.max);
        for (uint32_t i = 0; i < c.per_segment; ++i) heap.add(i);
        EXPECT_EQ(heap.h.ih_levels, 1u);
        void* out = nullptr;
        EXPECT_EQ(ih_get_elem(&heap.h, c.per_segment, &out), 0) << "beyond the current depth";
        EXPECT_EQ(heap.add(999), c.per_segment);
        EXPECT_EQ(heap.h.ih_levels, 2u);
        EXPECT_EQ(ih_get_elem(&heap.h, c.per_segment, &out), 1);
        EXPECT_EQ(out, elem(999));
        EXPECT_EQ(ih_get_elem(&heap.h, 3, &out), 1);
        EXPECT_EQ(out, elem(3));
    }
}

// No index above the maximum given at initialisation is handed out, in
// either width; a freed index below it can be taken again.
TEST(IndexedHeap, MaximumIsEnforced) {
    for (uint32_t max : {0u, 40u, 0xFFFFu, 0x10000u}) {
        Heap heap(max);
        for (uint64_t i = 0; i <= max; ++i) ASSERT_EQ(heap.add(i), i);
        uint32_t idx = 0;
        EXPECT_EQ(ih_add_elem(&heap.h, &idx, elem(7)), -1) << "max " << max;
        EXPECT_EQ(heap.h.ih_element_cnt, max + 1);
        void* out = nullptr;
        EXPECT_EQ(ih_get_elem(&heap.h, max + 1, &out), 0);
        ASSERT_EQ(ih_rem_elem(&heap.h, max / 2, &out), 1);
        EXPECT_EQ(heap.add(7), max / 2);
    }
}

TEST(IndexedHeap, BadArgumentsAndClean) {
    ih_heap_t h{};
    uint32_t idx = 0;
    void* out = nullptr;
    EXPECT_EQ(ih_init(nullptr, 10), -3);
    EXPECT_EQ(ih_add_elem(&h, &idx, elem(1)), -3) << "not initialised";
    EXPECT_EQ(ih_get_elem(&h, 0, &out), 0);
    EXPECT_EQ(ih_clean(&h), -3);
    ASSERT_EQ(ih_init(&h, 10), 0);
    EXPECT_EQ(ih_init(&h, 10), -3) << "already initialised";
    EXPECT_EQ(ih_add_elem(&h, &idx, nullptr), -3);
    int kept = 5;
    ASSERT_EQ(ih_add_elem(&h, &idx, &kept), 0);
    EXPECT_EQ(ih_clean(&h), 0);
    EXPECT_EQ(kept, 5) << "elements are the caller's";
    EXPECT_EQ(ih_clean(&h), -3);
    EXPECT_EQ(ih_init(&h, 10), 0) << "a cleaned heap can start again";
    EXPECT_EQ(ih_clean(&h), 0);
}

using Model = std::map<uint32_t, void*>;

// An add gets the lowest index the model leaves unused.
void add_lowest(Heap& heap, Model& model, int step) {
    uint32_t expect = 0;
    while (model.count(expect)) ++expect;
    ASSERT_EQ(heap.add(step), expect);
    model[expect] = elem(step);
}

// A removal of any element the model holds gives that element, once.
void remove_any(Heap& heap, Model& model, std::mt19937& rng) {
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    void* out = nullptr;
    ASSERT_EQ(ih_rem_elem(&heap.h, it->first, &out), 1);
    ASSERT_EQ(out, it->second);
    ASSERT_EQ(ih_rem_elem(&heap.h, it->first, &out), 0) << "removed already";
    model.erase(it);
}

// Random adds and removals against a model: every add gets the lowest unused
// index, look-ups and the array agree with the model.
TEST(IndexedHeap, MatchesAModelUnderRandomUse) {
    for (uint32_t max : {0xFFFFu, 0xFFFFFEu}) {
        Heap heap(max);
        Model model;
        std::mt19937 rng(42);
        for (int step = 0; step < 8000; ++step) {
            if (model.empty() || rng() % 3 != 0) {
                ASSERT_NO_FATAL_FAILURE(add_lowest(heap, model, step));
            } else {
                ASSERT_NO_FATAL_FAILURE(remove_any(heap, model, rng));
            }
        }
        ASSERT_EQ(heap.h.ih_element_cnt, model.size());
        void** array = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(ih_get_array(&heap.h, &array, &count), 0);
        ASSERT_EQ(count, model.size());
        uint32_t k = 0;
        for (auto& [index, p] : model) {
            void* out = nullptr;
            EXPECT_EQ(ih_get_elem(&heap.h, index, &out), 1);
            EXPECT_EQ(out, p);
            EXPECT_EQ(array[k++], p);
        }
        std::free(array);
    }
}

// Heaps that stay within their one top segment (the client's groups and
// commands) against the same model, up to a full segment and up to a limit
// below it; indexes past the segment or the limit are absent.
TEST(IndexedHeap, OneSegmentHeapsMatchAModel) {
    struct Case {
        uint32_t max, most;  // the heap's maximum; the most elements it holds at once
    } cases[] = {{0xFFFF, 16}, {0xFFFFFE, 32}, {11, 12}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max);
        Heap heap(c.max);
        Model model;
        std::mt19937 rng(7);
        for (int step = 0; step < 4000; ++step) {
            const bool full = model.size() == c.most;
            if (!full && (model.empty() || rng() % 2 == 0)) {
                ASSERT_NO_FATAL_FAILURE(add_lowest(heap, model, step));
            } else if (full && c.most == c.max + 1 && rng() % 4 == 0) {
                uint32_t idx = 0;
                EXPECT_EQ(ih_add_elem(&heap.h, &idx, elem(step)), -1) << "the limit";
            } else {
                ASSERT_NO_FATAL_FAILURE(remove_any(heap, model, rng));
            }
            ASSERT_EQ(heap.h.ih_levels, 1u);
            ASSERT_EQ(heap.h.ih_element_cnt, model.size());
            for (uint32_t index : {0u, 1u, 5u, 11u, 12u, 15u, 16u, 31u, 32u, 40u}) {
                void* out = nullptr;
                const auto it = model.find(index);
                ASSERT_EQ(ih_get_elem(&heap.h, index, &out), it != model.end() ? 1 : 0) << index;
                if (it != model.end()) {
                    ASSERT_EQ(out, it->second);
                }
            }
        }
        void* out = nullptr;
        for (uint32_t past : {c.max + 1, 40u, 0xFFFFu}) {
            if (past > c.max && model.count(past) == 0) {
                EXPECT_EQ(ih_rem_elem(&heap.h, past, &out), 0) << past;
            }
        }
        EXPECT_EQ(heap.h.ih_element_cnt, model.size());
    }
}

TEST(IndexedHeap, EmptyArray) {
    Heap heap(100);
    void** array = reinterpret_cast<void**>(1);
    uint32_t count = 9;
    EXPECT_EQ(ih_get_array(&heap.h, &array, &count), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(IndexedHeapDeathTest, BrokenHeapAborts) {
    Heap heap(100);
    heap.add(1);
    ih_seg_t* top = heap.h.ih_1st_level;
    heap.h.ih_1st_level = nullptr;
    uint32_t idx = 0;
    EXPECT_DEATH(ih_add_elem(&heap.h, &idx, elem(2)), "ih_1st_level != nullptr");
    heap.h.ih_1st_level = top;
}

}  // namespace
