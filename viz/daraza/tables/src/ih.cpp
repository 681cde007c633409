/*
 * Stores element pointers in a radix tree whose segments each consume 4 or 5 bits of the index,
 * the root taking the highest bits. Adding follows each segment's lowest non-full slot down to a
 * leaf, and removal reopens the slots on its path, so the next add again gets the lowest free
 * index. The tree gains a level on top when the root is full and does not lose levels on removal.
 * While there is just one level, the public calls work on the root directly and skip the recursive
 * helpers, so both paths must keep the same maps, next-free value and element count.
 */
#include "viztables/ih.h"

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "qv/clear_alloc.h"
#include "vt_assert.h"

// Above the leaves a slot can be used without being full: the used map decides when a segment may
// be freed, the full map where the next element goes. In a leaf both maps agree.
struct ih_seg_t {
    uint32_t ih_used_map;      /* bit i: slot i occupied */
    uint32_t ih_next_full_map; /* bit i: slot i's subtree full, or the leaf slot occupied */
    uint32_t ih_next_free;     /* lowest non-full slot, ih_seg_ndx_max + 1 when full */
    void* ih_next_segs[1];     /* allocated to the segment's slots */
};

namespace {

bool valid(const ih_heap_t* heap) { return heap != nullptr && heap->ih_magic == IH_MAGIC; }

// A segment has to start all zero: empty maps, null slots and 0 as its lowest free slot. It is
// released with std::free.
ih_seg_t* new_seg(const ih_heap_t* heap) {
    return static_cast<ih_seg_t*>(qv::clear_alloc(1, heap->ih_seg_size));
}

/* Largest index the current levels can address, capped at the width. */
uint64_t depth_range(const ih_heap_t* heap) {
    // Two levels of 5 bits reach index 1023. Seven levels would give 35 bits, so the result is
    // capped at the 32-bit maximum.
    uint64_t bits = uint64_t{heap->ih_levels} * heap->ih_lvl_bits;
    uint64_t range = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    return range < heap->ih_ndx_max ? range : heap->ih_ndx_max;
}

// slot_of drops bits above the root's, so an index beyond the depth must be refused first. With
// two levels of 5 bits, index 1024 would otherwise land on the slots of index 0.
bool in_range(const ih_heap_t* heap, uint32_t index) {
    return index <= heap->ih_ndx_limit && index <= depth_range(heap);
}

// Levels count from 1 at the leaves. With 5 bits per level, index 37 is slot 1 at level 2 and slot
// 5 at level 1.
uint32_t slot_of(const ih_heap_t* heap, uint32_t index, uint32_t level) {
    uint32_t shift = (level - 1) * heap->ih_lvl_bits;
    return shift >= 32 ? 0 : (index >> shift) & heap->ih_seg_ndx_msk;
}

/* Lowest slot at or above from whose full bit is clear. */
uint32_t lowest_non_full(const ih_heap_t* heap, const ih_seg_t* seg, uint32_t from) {
    // The segment mask removes the upper 16 bits in a 16-slot segment, which have no slots behind
    // them. A full map of binary 1011 searched from 0 gives slot 2. The shift needs from below 32.
    const uint32_t open = ~seg->ih_next_full_map & heap->ih_seg_map_msk & (~0u << from);
    return open == 0 ? heap->ih_seg_ndx_max + 1 : uint32_t(std::countr_zero(open));
}

/* Stores element below seg; *index gets the part of the index from this
 * level down.  1 when seg is full afterwards, 0 when not, -2 when a segment
 * could not be allocated (nothing changed then). */
int add(ih_heap_t* heap, ih_seg_t* seg, uint32_t level, uint64_t* index, void* element) {
    // Every slot below this one is full, so taking it at each level leads to the lowest free
    // index.
    uint32_t s = seg->ih_next_free;
    VT_ASSERT(s <= heap->ih_seg_ndx_max);
    uint32_t bit = 1u << s;
    if (level == 1) {
        VT_ASSERT(seg->ih_next_segs[s] == nullptr);
        *index = s;
        seg->ih_next_segs[s] = element;
        seg->ih_used_map |= bit;
        seg->ih_next_full_map |= bit;
    } else {
        auto* child = static_cast<ih_seg_t*>(seg->ih_next_segs[s]);
        bool fresh = child == nullptr;
        // The new child is not linked until the recursion has stored the element, so a failure
        // further down only has to free it and the tree stays as it was.
        if (fresh && (child = new_seg(heap)) == nullptr) return -2;
        uint64_t below = 0;
        int rc = add(heap, child, level - 1, &below, element);
        if (rc < 0) {
            if (fresh) std::free(child);
            return rc;
        }
        // The slot number supplies this level's digit: slot 1 at level 2 with 5 bits and 5 from
        // below give index 37.
        seg->ih_next_segs[s] = child;
        *index = (uint64_t{s} << ((level - 1) * heap->ih_lvl_bits)) | below;
        seg->ih_used_map |= bit;
        // A child with room left keeps its bit clear, so the next add comes back to the same slot.
        if (rc == 1) seg->ih_next_full_map |= bit;
    }
    if (seg->ih_next_full_map == heap->ih_seg_map_msk) {
        seg->ih_next_free = heap->ih_seg_ndx_max + 1;
        return 1;
    }
    // Slots below s were full already, so the search can start at s.
    seg->ih_next_free = lowest_non_full(heap, seg, s);
    return 0;
}

/* -1 not present; 0 removed; 1 removed and seg is now empty. */
int rem(ih_heap_t* heap, ih_seg_t* seg, uint32_t level, uint32_t index, void** element) {
    uint32_t s = slot_of(heap, index, level);
    uint32_t bit = 1u << s;
    if (seg->ih_next_segs[s] == nullptr) return -1;
    if (level == 1) {
        *element = seg->ih_next_segs[s];
        seg->ih_next_segs[s] = nullptr;
        seg->ih_used_map &= ~bit;
    } else {
        auto* child = static_cast<ih_seg_t*>(seg->ih_next_segs[s]);
        int rc = rem(heap, child, level - 1, index, element);
        if (rc < 0) return rc;
        // An empty child is freed and its slot nulled, so below the root each segment holds at
        // least one element and lookups stop at the null.
        if (rc == 1) {
            seg->ih_used_map &= ~bit;
            std::free(child);
            seg->ih_next_segs[s] = nullptr;
        }
    }
    // One removal is enough to make the whole path non-full, even where the child itself stays. A
    // full 32-slot segment has 32 as its next free slot; removing from slot 5 brings it back to 5.
    seg->ih_next_full_map &= ~bit;
    if (s < seg->ih_next_free) seg->ih_next_free = s;
    return seg->ih_used_map == 0 ? 1 : 0;
}

// The output has room for exactly the element count, so reaching that count both ends the scan
// early and bounds the writes.
void collect(const ih_heap_t* heap, const ih_seg_t* seg, uint32_t level, void** out,
             uint32_t* got) {
    for (uint32_t s = 0; s <= heap->ih_seg_ndx_max && *got < heap->ih_element_cnt; ++s) {
        void* p = seg->ih_next_segs[s];
        if (p == nullptr) continue;
        if (level == 1) {
            out[(*got)++] = p;
        } else {
            collect(heap, static_cast<const ih_seg_t*>(p), level - 1, out, got);
        }
    }
}

// At level 1 the slots hold the caller's elements rather than segments, so the descent stops
// there.
void free_segs(const ih_heap_t* heap, ih_seg_t* seg, uint32_t level) {
    if (level > 1) {
        for (uint32_t s = 0; s <= heap->ih_seg_ndx_max; ++s) {
            if (seg->ih_next_segs[s] != nullptr) {
                free_segs(heap, static_cast<ih_seg_t*>(seg->ih_next_segs[s]), level - 1);
            }
        }
    }
    std::free(seg);
}

}  // namespace

int ih_init(ih_heap_t* heap, uint32_t max_index) {
    if (heap == nullptr || heap->ih_magic == IH_MAGIC) return -3;
    // The heap is built in a local copy and stored only once the root exists, so a failed
    // allocation leaves the caller's structure untouched.
    ih_heap_t h{};
    bool narrow = max_index < 0x10000;
    h.ih_ndx_max = narrow ? 0xFFFFu : 0xFFFFFFFFu;
    h.ih_ndx_limit = max_index;
    h.ih_ndx_bits = narrow ? 16 : 32;
    h.ih_lvl_bits = narrow ? 4 : 5;
    h.ih_seg_ndx_max = (1u << h.ih_lvl_bits) - 1;
    h.ih_seg_ndx_msk = h.ih_seg_ndx_max;
    h.ih_seg_map_msk = narrow ? 0xFFFFu : 0xFFFFFFFFu;
    // The struct declares one slot, so the real size is computed: with 8-byte pointers a 32-slot
    // segment takes 16 + 32 * 8 = 272 bytes.
    h.ih_seg_size = static_cast<uint32_t>(offsetof(ih_seg_t, ih_next_segs) +
                                          sizeof(void*) * (h.ih_seg_ndx_max + 1));
    // Division rounded up: (16 - 1 + 4) / 4 = 4 and (32 - 1 + 5) / 5 = 7.
    h.ih_max_levels = (h.ih_ndx_bits - 1 + h.ih_lvl_bits) / h.ih_lvl_bits;
    h.ih_levels = 1;
    h.ih_1st_level = new_seg(&h);
    if (h.ih_1st_level == nullptr) return -2;
    h.ih_magic = IH_MAGIC;
    *heap = h;
    return 0;
}

int ih_add_elem(ih_heap_t* heap, uint32_t* index, void* element) {
    if (!valid(heap) || index == nullptr || element == nullptr) return -3;
    VT_ASSERT(heap->ih_1st_level != nullptr);
    // The lowest free index never exceeds the element count, so refusing at
    // limit + 1 elements keeps every index within the limit.
    if (uint64_t{heap->ih_element_cnt} > heap->ih_ndx_limit ||
        heap->ih_element_cnt == 0xFFFFFFFFu) {
        // With a limit of 2, indexes 0 to 2 can be in use and a fourth add ends here with a count
        // of 3. The second test keeps the count from wrapping when the limit is the 32-bit
        // maximum.
        return -1;
    }
    if (heap->ih_1st_level->ih_next_free > heap->ih_seg_ndx_max) {
        if (heap->ih_levels >= heap->ih_max_levels) return -1;
        ih_seg_t* top = new_seg(heap);
        if (top == nullptr) return -2;
        // The full old root becomes slot 0 of the new one, which leaves existing indexes unchanged
        // because their new top digit is 0. In a 32-bit heap, the 33rd element adds level 2, goes
        // to slot 1 and gets index 32.
        top->ih_next_segs[0] = heap->ih_1st_level;
        top->ih_used_map = 1;
        top->ih_next_full_map = 1;
        top->ih_next_free = 1;
        heap->ih_1st_level = top;
        heap->ih_levels++;
    }
    ih_seg_t* top = heap->ih_1st_level;
    /* A heap of one segment (every heap of up to 16 or 32 elements, the
     * client's groups and commands): the lowest free slot is the index. */
    if (heap->ih_levels == 1) {
        const uint32_t slot = top->ih_next_free;
        VT_ASSERT(slot <= heap->ih_ndx_limit && top->ih_next_segs[slot] == nullptr);
        top->ih_next_segs[slot] = element;
        top->ih_used_map |= 1u << slot;
        top->ih_next_full_map |= 1u << slot;
        top->ih_next_free = lowest_non_full(heap, top, slot);
        heap->ih_element_cnt++;
        *index = slot;
        return 0;
    }
    uint64_t built = 0;
    int rc = add(heap, top, heap->ih_levels, &built, element);
    // A level added above stays even when this fails; the tree is still consistent and a later add
    // starts from it.
    if (rc < 0) return rc;
    VT_ASSERT(built <= heap->ih_ndx_limit);
    heap->ih_element_cnt++;
    *index = static_cast<uint32_t>(built);
    return 0;
}

int ih_get_elem(const ih_heap_t* heap, uint32_t index, void** element) {
    if (!valid(heap) || element == nullptr) return 0;
    const ih_seg_t* seg = heap->ih_1st_level;
    VT_ASSERT(seg != nullptr);
    /* A heap of one segment (every heap of up to 16 or 32 elements): the
     * index is the slot. */
    if (heap->ih_levels == 1) {
        // The limit can be below the segment size, and the first test keeps the array access in
        // bounds.
        if (index > heap->ih_seg_ndx_max || index > heap->ih_ndx_limit) return 0;
        void* p = seg->ih_next_segs[index];
        if (p == nullptr) return 0;
        *element = p;
        return 1;
    }
    if (!in_range(heap, index)) return 0;
    for (uint32_t level = heap->ih_levels; level >= 1; --level) {
        void* p = seg->ih_next_segs[slot_of(heap, index, level)];
        if (p == nullptr) return 0;
        if (level == 1) {
            *element = p;
            return 1;
        }
        seg = static_cast<const ih_seg_t*>(p);
    }
    return 0;
}

int ih_rem_elem(ih_heap_t* heap, uint32_t index, void** element) {
    if (!valid(heap) || element == nullptr) return 0;
    VT_ASSERT(heap->ih_1st_level != nullptr);
    // The same bookkeeping as rem on a leaf, except that the root is kept even when it becomes
    // empty.
    if (heap->ih_levels == 1) {
        ih_seg_t* seg = heap->ih_1st_level;
        if (index > heap->ih_seg_ndx_max || index > heap->ih_ndx_limit) return 0;
        void* p = seg->ih_next_segs[index];
        if (p == nullptr) return 0;
        seg->ih_next_segs[index] = nullptr;
        seg->ih_used_map &= ~(1u << index);
        seg->ih_next_full_map &= ~(1u << index);
        if (index < seg->ih_next_free) seg->ih_next_free = index;
        VT_ASSERT(heap->ih_element_cnt > 0);
        heap->ih_element_cnt--;
        *element = p;
        return 1;
    }
    if (!in_range(heap, index)) return 0;
    void* found = nullptr;
    // The result 1, an empty root, needs no action: the root stays allocated for the next add.
    if (rem(heap, heap->ih_1st_level, heap->ih_levels, index, &found) < 0) return 0;
    VT_ASSERT(heap->ih_element_cnt > 0);
    heap->ih_element_cnt--;
    *element = found;
    return 1;
}

int ih_get_array(const ih_heap_t* heap, void*** array, uint32_t* count) {
    if (!valid(heap) || array == nullptr || count == nullptr) return -3;
    *array = nullptr;
    *count = 0;
    if (heap->ih_element_cnt == 0) return 0;
    auto** out = static_cast<void**>(std::malloc(sizeof(void*) * heap->ih_element_cnt));
    if (out == nullptr) return -2;
    uint32_t got = 0;
    collect(heap, heap->ih_1st_level, heap->ih_levels, out, &got);
    VT_ASSERT(got == heap->ih_element_cnt);
    *array = out;
    *count = got;
    return 0;
}

int ih_clean(ih_heap_t* heap) {
    if (!valid(heap)) return -3;
    VT_ASSERT(heap->ih_1st_level != nullptr);
    free_segs(heap, heap->ih_1st_level, heap->ih_levels);
    heap->ih_1st_level = nullptr;
    heap->ih_element_cnt = 0;
    // Without the magic the other calls refuse the heap, and ih_init accepts it again.
    heap->ih_magic = 0;
    return 0;
}
