/*
 * Indexed heap: maps small integer indexes to element pointers and always
 * hands out the lowest free index, so ids stay small and the tree shallow.
 * A radix tree of fixed-size segments; not thread-safe (the owner's lock
 * protects it).  Results are integers; nothing sets a thread error.
 */
#ifndef VIZTABLES_IH_H
#define VIZTABLES_IH_H

#include <cstdint>

struct ih_seg_t;

/* Zero-initialise before ih_init: an initialised heap is known by its magic. */
struct ih_heap_t {
    uint32_t ih_magic;
    uint32_t ih_ndx_max;     /* 0xFFFF or 0xFFFFFFFF: the width's largest index */
    uint32_t ih_ndx_limit;   /* the maximum given to ih_init: never handed out above */
    uint32_t ih_ndx_bits;    /* 16 or 32 */
    uint32_t ih_lvl_bits;    /* 4 or 5 */
    uint32_t ih_seg_ndx_max; /* 15 or 31 */
    uint32_t ih_seg_ndx_msk;
    uint32_t ih_seg_map_msk; /* all slots of a segment */
    uint32_t ih_seg_size;    /* bytes */
    uint32_t ih_max_levels;  /* 4 or 7 */
    uint32_t ih_levels;
    uint32_t ih_element_cnt;
    ih_seg_t* ih_1st_level;
};

constexpr uint32_t IH_MAGIC = 0x6E647868; /* "ndxh" */

/* 0; -3 heap null or already initialised; -2 no memory.  A maximum below
 * 0x10000 gives a 16-bit heap, anything else a 32-bit one; either way no
 * index above max_index is ever handed out. */
int ih_init(ih_heap_t* heap, uint32_t max_index);
/* 0 and the lowest free index; -1 full; -2 no memory; -3 bad heap or null element. */
int ih_add_elem(ih_heap_t* heap, uint32_t* index, void* element);
/* 1 and the element; 0 not present, out of range or bad heap. */
int ih_get_elem(const ih_heap_t* heap, uint32_t index, void** element);
/* 1 and the removed element; 0 not present. */
int ih_rem_elem(ih_heap_t* heap, uint32_t index, void** element);
/* 0 and a malloc'ed array of the elements in index order (null and 0 when
 * empty), the caller's to free; -2 no memory; -3 bad heap. */
int ih_get_array(const ih_heap_t* heap, void*** array, uint32_t* count);
/* 0 after freeing every segment (not the elements) and clearing the magic; -3 bad heap. */
int ih_clean(ih_heap_t* heap);

#endif /* VIZTABLES_IH_H */
