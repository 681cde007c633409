// The hub's search trees: the shared treap of viztables with the daemon's
// four key kinds as its comparison routines, its nodes from element pool 1
// and its contents in the "rstree" trace.
#include <cstdlib>
#include <cstring>
#include <string>

#include "mcd_parts.h"

namespace {

// Resource handles compare field by field as unsigned numbers; the second
// 16-bit field counts only when bits 13-14 of the first are 10.
int cmp_handle(const qv_resource_handle_t* a, const qv_resource_handle_t* b) {
    // Yields -1, 0 or 1 by comparison; the difference of two unsigned 32-bit values would wrap and
    // could come out with the wrong sign.
    auto order = [](uint32_t x, uint32_t y) { return x < y ? -1 : x > y ? 1 : 0; };
    uint16_t a0 = a->header_halves[0], b0 = b->header_halves[0];
    if (int c = order(a0, b0)) return c;
    // The first halves are equal by now, so testing a's bits covers both handles. With 0x4001 the
    // second halves decide next; with 0x2001 they are skipped, and handles differing only there
    // count as the same key.
    if ((a0 & 0x6000) == 0x4000) {
        if (int c = order(a->header_halves[1], b->header_halves[1])) return c;
    }
    if (int c = order(a->id.id1, b->id.id1)) return c;
    if (int c = order(a->id.id2, b->id.id2)) return c;
    if (int c = order(a->id.id3, b->id.id3)) return c;
    return order(a->id.id4, b->id.id4);
}

// Reads the object's n-th pointer-sized word without knowing its type; n = 2 is byte offset 16
// where pointers take 8 bytes.
void* word(const void* object, int n) {
    void* w;
    std::memcpy(&w, static_cast<const char*>(object) + n * sizeof(void*), sizeof w);
    return w;
}

// Kind 0 objects begin with the handle itself, so a bare handle can serve as the search key.
int cmp_kind0(const void* key, const void* element) {
    return cmp_handle(static_cast<const qv_resource_handle_t*>(key),
                      static_cast<const qv_resource_handle_t*>(element));
}
// Kind 1 reaches the handle through the pointer in word 2, on both sides: a search key must be
// laid out like an object, with that word filled in.
int cmp_kind1(const void* key, const void* element) {
    return cmp_handle(static_cast<const qv_resource_handle_t*>(word(key, 2)),
                      static_cast<const qv_resource_handle_t*>(word(element, 2)));
}
int cmp_kind2(const void* key, const void* element) {
    return std::strcmp(static_cast<const char*>(word(key, 0)),
                       static_cast<const char*>(word(element, 0)));
}
int cmp_kind3(const void* key, const void* element) {
    return std::strcmp(static_cast<const char*>(word(key, 1)),
                       static_cast<const char*>(word(element, 1)));
}

// What rst_clean does with the objects: kinds 0 and 1 belong to their
// owners; node-name blocks go back to their pool; kind 3 objects are freed.
void keep_object(void*) {}
void free_name_block(void* object) { free_element(POOL_NNB, object); }
// Clears the first word before the block is freed. The text that word 1 points to gets no free of
// its own here.
void free_kind3(void* object) {
    void* none = nullptr;
    std::memcpy(object, &none, sizeof none);
    monitord_free(object);
}

// Both tables are indexed by kind and must stay in step; a new kind also needs the range check in
// rst_init and the choice of key word in print_node.
rst_compare_t* const kCompare[] = {cmp_kind0, cmp_kind1, cmp_kind2, cmp_kind3};
rst_free_t* const kDispose[] = {keep_object, keep_object, free_name_block, free_kind3};

rst_node_t* pool_node() { return static_cast<rst_node_t*>(alloc_element(POOL_RSN)); }
void pool_release(rst_node_t* n) { free_element(POOL_RSN, n); }

constexpr int kMaxPrintedLevels = 24;

// Walks right subtree, node, left subtree, indenting one tab a level, so the trace shows the tree
// turned on its side with the root leftmost. Levels 0 to 23 are printed. The flag is only ever set
// here, so the caller clears it first.
void print_node(const McdRst* tree, const rst_node_t* n, int level, bool* deeper) {
    if (n == nullptr) return;
    if (level >= kMaxPrintedLevels) {
        *deeper = true;
        return;
    }
    print_node(tree, n->rst_right, level + 1, deeper);
    std::string tabs(static_cast<size_t>(level), '\t');
    const void* object = n->rst_element;
    if (tree->kind <= 1) {
        const void* rh = tree->kind == 0 ? object : word(object, 2);
        tr_record_data_1(kTraceComponent, 357, 2, tabs.c_str(), level, rh,
                         static_cast<int>(sizeof(qv_resource_handle_t)));
    } else {
        const char* text = static_cast<const char*>(word(object, tree->kind == 2 ? 0 : 1));
        // The length takes in the terminating null: a three-letter name is recorded as 4 bytes.
        tr_record_data_1(kTraceComponent, 358, 2, tabs.c_str(), level, text,
                         static_cast<int>(std::strlen(text) + 1));
    }
    print_node(tree, n->rst_left, level + 1, deeper);
}

// The level is tested before anything is walked, so insert and delete pay for a full dump only
// when the trace is on.
void trace_tree(const McdRst* tree, const char* label) {
    if (!MCD_TRC_ON(TRC_RSTREE, 4)) return;
    rst_print(tree, label);
}

}  // namespace

void rst_init(McdRst* tree, int kind) {
    // The kind indexes both tables below, so it is checked before use.
    MCD_ASSERT(kind >= 0 && kind <= 3, static_cast<uint32_t>(kind), 0, "key kind");
    // Overwrites the root without releasing nodes; a tree still holding entries must go through
    // rst_clean first.
    tree->tree = rst_tree_t{};
    tree->kind = kind;
    ::rst_init(&tree->tree, kCompare[kind], kDispose[kind]);
    ::rst_set_node_allocator(&tree->tree, pool_node, pool_release);
    // Each tree draws its priorities from a seed of its own.
    tree->tree.rst_seed = static_cast<unsigned>(reinterpret_cast<uintptr_t>(tree));
}

int rst_insert(McdRst* tree, void** object) {
    trace_tree(tree, "pre-insert");
    // Not a recursion: the rst_tree_t argument selects the shared treap's function of the same
    // name. The other wrappers work the same way.
    int rc = ::rst_insert(&tree->tree, object);
    MCD_ASSERT(rc >= 0, static_cast<uint32_t>(rc), static_cast<uint32_t>(tree->kind), "rst_insert");
    trace_tree(tree, "post-insert");
    return rc;
}

int rst_find(McdRst* tree, void** object) {
    int rc = ::rst_find(&tree->tree, object);
    MCD_ASSERT(rc >= 0, static_cast<uint32_t>(rc), static_cast<uint32_t>(tree->kind), "rst_find");
    return rc;
}

int rst_delete(McdRst* tree, void** object) {
    trace_tree(tree, "pre-delete");
    int rc = ::rst_delete(&tree->tree, object);
    MCD_ASSERT(rc >= 0, static_cast<uint32_t>(rc), static_cast<uint32_t>(tree->kind), "rst_delete");
    trace_tree(tree, "post-delete");
    return rc;
}

void rst_array(McdRst* tree, void*** array, uint32_t* count) {
    int rc = ::rst_array(&tree->tree, array, count);
    MCD_ASSERT(rc == 0, static_cast<uint32_t>(rc), tree->tree.rst_node_cnt, "rst_array");
}

void rst_clean(McdRst* tree) {
    // Objects are disposed of by the routine chosen for the kind at rst_init, so pointers kept to
    // kind 2 or 3 objects are dead afterwards.
    int rc = ::rst_clean(&tree->tree);
    MCD_ASSERT(rc == 0, static_cast<uint32_t>(rc), static_cast<uint32_t>(tree->kind), "rst_clean");
}

void rst_print(const McdRst* tree, const char* label) {
    tr_record_printf_1(kTraceComponent, "---- %s (%d).\n", label, tree->kind);
    bool deeper = false;
    print_node(tree, tree->tree.rst_root, 0, &deeper);
    // Reported once, however many subtrees were cut off.
    if (deeper)
        tr_record_printf_1(kTraceComponent,
                           "**** Not all levels printed; there are more than %d levels.\n",
                           kMaxPrintedLevels);
}
