/*
 * Keeps elements ordered by the compare routine and uses random priorities to keep the tree
 * shallow on average. Insertion places a new node as a leaf and rotates it up; deletion rotates a
 * node down until it can be unlinked. Both work on links, the pointers that lead to a node, so the
 * root needs no special case and nodes need no parent pointer. Where a call takes a pointer to an
 * element or key, the stored element comes back through it.
 */
#include "viztables/rst.h"

#include <cstdlib>
#include <ctime>

#include "vt_assert.h"

namespace {

bool valid(const rst_tree_t* tree) { return tree != nullptr && tree->rst_magic == RST_MAGIC; }

rst_node_t* new_node(const rst_tree_t* tree) {
    if (tree->rst_node_alloc != nullptr) return tree->rst_node_alloc();
    return static_cast<rst_node_t*>(std::malloc(sizeof(rst_node_t)));
}

// Nodes must go back to the source they came from, which holds because the allocator pair can only
// be changed while the tree is empty.
void release_node(const rst_tree_t* tree, rst_node_t* n) {
    if (tree->rst_node_free != nullptr) {
        tree->rst_node_free(n);
    } else {
        std::free(n);
    }
}

// Lifts the left child into the node's place. The child's right subtree has keys between the two,
// so it becomes the node's left subtree and the key order is kept.
void rotate_right(rst_node_t** link) {
    rst_node_t* n = *link;
    rst_node_t* l = n->rst_left;
    n->rst_left = l->rst_right;
    l->rst_right = n;
    *link = l;
}

void rotate_left(rst_node_t** link) {
    rst_node_t* n = *link;
    rst_node_t* r = n->rst_right;
    n->rst_right = r->rst_left;
    r->rst_left = n;
    *link = r;
}

// Descends recursively so that each ancestor's link is at hand on the way back for rotations. Only
// result 1 changes the tree; an equal element or a failed allocation leaves it as it was.
int insert(rst_tree_t* tree, rst_node_t** link, void** element) {
    rst_node_t* n = *link;
    if (n == nullptr) {
        n = new_node(tree);
        if (n == nullptr) return -2;
        n->rst_priority = static_cast<unsigned int>(rand_r(&tree->rst_seed));
        n->rst_element = *element;
        n->rst_left = n->rst_right = nullptr;
        *link = n;
        tree->rst_node_cnt++;
        return 1;
    }
    int c = tree->rst_compare(*element, n->rst_element);
    if (c == 0) {
        *element = n->rst_element;
        return 0;
    }
    bool left = c < 0;
    int rc = insert(tree, left ? &n->rst_left : &n->rst_right, element);
    if (rc == 1) {
        // Restore heap order on the way back up.
        if (left && n->rst_left->rst_priority < n->rst_priority) {
            // The link now leads to the risen node, which the caller compares with its own
            // priority next. A new node of priority 5 below 20 below 10 passes both and ends on
            // top; equal priorities do not rotate.
            rotate_right(link);
        } else if (!left && n->rst_right->rst_priority < n->rst_priority) {
            rotate_left(link);
        }
    }
    return rc;
}

// Returns the link instead of the node, so that rst_delete can redirect it. For a missing key it
// is the null link where the search ended.
rst_node_t* const* find_link(const rst_tree_t* tree, rst_node_t* const* link, const void* key) {
    while (*link != nullptr) {
        int c = tree->rst_compare(key, (*link)->rst_element);
        if (c == 0) break;
        link = c < 0 ? &(*link)->rst_left : &(*link)->rst_right;
    }
    return link;
}

void in_order(const rst_node_t* n, void** out, uint32_t* got, uint32_t room) {
    if (n == nullptr) return;
    in_order(n->rst_left, out, got, room);
    VT_ASSERT(*got < room);
    out[(*got)++] = n->rst_element;
    in_order(n->rst_right, out, got, room);
}

// Both subtrees go first because their pointers are read from this node, and the element is freed
// before the node that names it.
void clean(rst_tree_t* tree, rst_node_t* n) {
    if (n == nullptr) return;
    clean(tree, n->rst_left);
    clean(tree, n->rst_right);
    tree->rst_free(n->rst_element);
    release_node(tree, n);
}

}  // namespace

int rst_init(rst_tree_t* tree, rst_compare_t* compare, rst_free_t* free_element) {
    if (tree == nullptr || tree->rst_magic == RST_MAGIC || compare == nullptr ||
        free_element == nullptr) {
        return -1;
    }
    tree->rst_root = nullptr;
    tree->rst_node_cnt = 0;
    tree->rst_seed = static_cast<unsigned int>(std::time(nullptr));
    tree->rst_compare = compare;
    tree->rst_free = free_element;
    tree->rst_node_alloc = nullptr;
    tree->rst_node_free = nullptr;
    // The magic is what makes a second rst_init fail, so an initialised tree cannot lose its nodes
    // by being set up again.
    tree->rst_magic = RST_MAGIC;
    return 0;
}

int rst_set_node_allocator(rst_tree_t* tree, rst_node_alloc_t* alloc, rst_node_free_t* release) {
    // Nodes already in the tree would otherwise be handed to a release routine that did not
    // allocate them.
    if (!valid(tree) || alloc == nullptr || release == nullptr || tree->rst_root != nullptr) {
        return -1;
    }
    tree->rst_node_alloc = alloc;
    tree->rst_node_free = release;
    return 0;
}

int rst_insert(rst_tree_t* tree, void** element) {
    if (!valid(tree) || element == nullptr || *element == nullptr) return -1;
    return insert(tree, &tree->rst_root, element);
}

int rst_find(const rst_tree_t* tree, void** key) {
    if (!valid(tree) || key == nullptr) return -1;
    rst_node_t* n = *find_link(tree, &tree->rst_root, *key);
    if (n == nullptr) return 0;
    *key = n->rst_element;
    return 1;
}

int rst_delete(rst_tree_t* tree, void** key) {
    if (!valid(tree) || key == nullptr) return -1;
    auto** link = const_cast<rst_node_t**>(find_link(tree, &tree->rst_root, *key));
    rst_node_t* n = *link;
    if (n == nullptr) return 0;
    // Rotate the node down, keeping heap order, until one side is empty.
    while (n->rst_left != nullptr && n->rst_right != nullptr) {
        // The child with the smaller priority has to rise, or it would end up below a larger one.
        // With 4 on the left and 9 on the right, 4 moves up and the node becomes its right child,
        // which is where the link follows.
        if (n->rst_left->rst_priority < n->rst_right->rst_priority) {
            rotate_right(link);
            link = &(*link)->rst_right;
        } else {
            rotate_left(link);
            link = &(*link)->rst_left;
        }
    }
    *key = n->rst_element;
    *link = n->rst_left != nullptr ? n->rst_left : n->rst_right;
    // At most one child was left and the link already leads to it, so the node is no longer
    // reachable from the tree.
    release_node(tree, n);
    VT_ASSERT(tree->rst_node_cnt > 0);
    tree->rst_node_cnt--;
    return 1;
}

int rst_array(const rst_tree_t* tree, void*** array, uint32_t* count) {
    if (!valid(tree) || array == nullptr || count == nullptr) return -1;
    *array = nullptr;
    *count = 0;
    if (tree->rst_node_cnt == 0) return 0;
    auto** out = static_cast<void**>(std::malloc(sizeof(void*) * tree->rst_node_cnt));
    if (out == nullptr) return -2;
    uint32_t got = 0;
    in_order(tree->rst_root, out, &got, tree->rst_node_cnt);
    uint32_t* obj_cnt = &got;
    VT_ASSERT(*obj_cnt == tree->rst_node_cnt);
    *array = out;
    *count = got;
    return 0;
}

int rst_clean(rst_tree_t* tree) {
    if (!valid(tree)) return -1;
    clean(tree, tree->rst_root);
    // The nodes are gone but the magic, routines and node allocator remain, so the tree can be
    // filled again without rst_init.
    tree->rst_root = nullptr;
    tree->rst_node_cnt = 0;
    return 0;
}
