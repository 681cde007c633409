/*
 * Randomized search tree (treap) keyed by the caller's comparison routine:
 * a binary search tree on the elements and a min-heap on random priorities.
 * Not thread-safe (the owner's lock protects it).  Results are integers;
 * nothing sets a thread error.
 */
#ifndef VIZTABLES_RST_H
#define VIZTABLES_RST_H

#include <cstdint>

/* Negative: key sorts before the element; 0: equal; positive: after. */
typedef int rst_compare_t(const void* key, const void* element);
/* Frees one element during rst_clean. */
typedef void rst_free_t(void* element);
/* Where a tree's nodes come from (sizeof(rst_node_t) bytes each); malloc and
 * free unless rst_set_node_allocator names others.  The allocator returns
 * null when it has no memory. */
typedef struct rst_node_t* rst_node_alloc_t(void);
typedef void rst_node_free_t(struct rst_node_t* node);

struct rst_node_t {
    unsigned int rst_priority;
    void* rst_element;
    rst_node_t* rst_left;  /* smaller keys */
    rst_node_t* rst_right; /* larger keys */
};

/* Zero-initialise before rst_init: an initialised tree is known by its magic. */
struct rst_tree_t {
    uint32_t rst_magic;
    rst_node_t* rst_root;
    uint32_t rst_node_cnt;
    unsigned int rst_seed;
    rst_compare_t* rst_compare;
    rst_free_t* rst_free;
    rst_node_alloc_t* rst_node_alloc; /* null: malloc */
    rst_node_free_t* rst_node_free;   /* null: free */
};

constexpr uint32_t RST_MAGIC = 0x72737472; /* "rstr" */

/* 0; -1 tree null or already initialised, or a routine missing. */
int rst_init(rst_tree_t* tree, rst_compare_t* compare, rst_free_t* free_element);
/* 0; -1 bad tree, a routine missing, or nodes already allocated.  For a
 * process that keeps its small records in pools of its own. */
int rst_set_node_allocator(rst_tree_t* tree, rst_node_alloc_t* alloc, rst_node_free_t* release);
/* 1 inserted; 0 an equal element is stored and handed back in *element;
 * -2 no memory; -1 bad tree or null element. */
int rst_insert(rst_tree_t* tree, void** element);
/* 1 and the stored element in *key; 0 not found; -1 bad arguments. */
int rst_find(const rst_tree_t* tree, void** key);
/* 1 and the removed element in *key; 0 not found; -1 bad arguments. */
int rst_delete(rst_tree_t* tree, void** key);
/* 0 and a malloc'ed array of the elements in key order (null and 0 when
 * empty), the caller's to free; -2 no memory; -1 bad arguments. */
int rst_array(const rst_tree_t* tree, void*** array, uint32_t* count);
/* 0 after the free routine ran on every element and every node is freed; the
 * tree stays initialised and empty.  -1 bad tree. */
int rst_clean(rst_tree_t* tree);

#endif /* VIZTABLES_RST_H */
