/*
 * Exercises a balanced search tree that keeps elements in key order and nodes in heap order by
 * priority. A small wrapper initialises and cleans a tree for most tests, and a recursive walk
 * over the raw nodes checks both orders while counting. The tests then compare return codes,
 * stored elements and node counts with what is expected, in the largest case with a std::map
 * driven by the same operations. Ownership runs through everything: an element belongs to the tree
 * once an insert returns 1, and to the caller again once a delete returns 1.
 */
#include "viztables/rst.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

namespace {

// Only key takes part in comparisons; tag tells two items with equal keys apart, which shows whose
// element came back.
struct Item {
    int key;
    int tag;
};

// Comparing with < and > rather than subtracting keeps extreme keys correct, since a difference
// such as INT_MIN - 1 would overflow.
int compare(const void* key, const void* element) {
    int a = static_cast<const Item*>(key)->key;
    int b = static_cast<const Item*>(element)->key;
    return a < b ? -1 : a > b ? 1 : 0;
}

// Shared by all tests and also raised when a Tree is destroyed, so a test must zero it before
// counting.
int freed = 0;
void count_free(void* element) {
    ++freed;
    delete static_cast<Item*>(element);
}

struct Tree {
    rst_tree_t t{};
    Tree() { EXPECT_EQ(rst_init(&t, compare, count_free), 0); }
    ~Tree() { rst_clean(&t); }
    // Anything but 1 means the tree did not take the item. It is deleted through item, not p,
    // because on a duplicate p already points at the element still stored in the tree.
    int insert(int key, int tag = 0) {
        auto* item = new Item{key, tag};
        void* p = item;
        int rc = rst_insert(&t, &p);
        if (rc != 1) delete item;
        return rc;
    }
};

// Search order on keys, heap order on priorities, and the node count; returns the node count.
uint32_t check_invariants(const rst_node_t* n, const int* lo, const int* hi) {
    // lo and hi are exclusive bounds inherited from the ancestors, null where there is none. A
    // duplicate key therefore fails as well as a misplaced one.
    if (n == nullptr) return 0;
    int k = static_cast<const Item*>(n->rst_element)->key;
    if (lo) {
        EXPECT_GT(k, *lo);
    }
    if (hi) {
        EXPECT_LT(k, *hi);
    }
    for (const rst_node_t* c : {n->rst_left, n->rst_right}) {
        if (c) {
            EXPECT_LE(n->rst_priority, c->rst_priority) << "heap order at key " << k;
        }
    }
    // With root 2 and children 1 and 3, the left call gets hi = 2, the right one lo = 2, and the
    // result is 1 + 1 + 1 = 3.
    return 1 + check_invariants(n->rst_left, lo, &k) + check_invariants(n->rst_right, &k, hi);
}

std::vector<int> keys_in_order(const rst_tree_t& t) {
    void** array = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(rst_array(&t, &array, &count), 0);
    std::vector<int> keys;
    for (uint32_t i = 0; i < count; ++i) keys.push_back(static_cast<Item*>(array[i])->key);
    // Only the array is released here; the elements it points to still belong to the tree.
    std::free(array);
    return keys;
}

TEST(SearchTree, EqualElementIsHandedBack) {
    Tree tree;
    Item* first = new Item{7, 1};
    void* p = first;
    ASSERT_EQ(rst_insert(&tree.t, &p), 1);
    Item second{7, 2};
    p = &second;
    EXPECT_EQ(rst_insert(&tree.t, &p), 0);
    EXPECT_EQ(p, first) << "the stored element replaces the caller's pointer";
    EXPECT_EQ(tree.t.rst_node_cnt, 1u);
    Item key{7, 0};
    p = &key;
    EXPECT_EQ(rst_find(&tree.t, &p), 1);
    EXPECT_EQ(static_cast<Item*>(p)->tag, 1);
    Item missing{8, 0};
    p = &missing;
    EXPECT_EQ(rst_find(&tree.t, &p), 0);
    EXPECT_EQ(rst_delete(&tree.t, &p), 0);
}

// The root of a three-node tree has one or two children depending on the
// priorities drawn; many trees cover the shapes.
TEST(SearchTree, DeletingTheRootOfThreeKeepsBothOrders) {
    for (int trial = 0; trial < 30; ++trial) {
        Tree tree;
        // Set before the first insert, so that each trial draws its priorities from its own
        // repeatable seed.
        tree.t.rst_seed = static_cast<unsigned int>(trial);
        for (int k : {2, 1, 3}) ASSERT_EQ(tree.insert(k), 1);
        // A copy on the stack, because key.key is still read after the removed element has been
        // deleted.
        Item key{static_cast<const Item*>(tree.t.rst_root->rst_element)->key, 0};
        void* p = &key;
        ASSERT_EQ(rst_delete(&tree.t, &p), 1);
        EXPECT_EQ(static_cast<Item*>(p)->key, key.key);
        // rst_delete hands the element back through p instead of freeing it, so the caller has to.
        delete static_cast<Item*>(p);
        EXPECT_EQ(check_invariants(tree.t.rst_root, nullptr, nullptr), 2u);
        EXPECT_EQ(tree.t.rst_node_cnt, 2u);
        std::vector<int> expect;
        for (int k : {1, 2, 3}) {
            if (k != key.key) expect.push_back(k);
        }
        EXPECT_EQ(keys_in_order(tree.t), expect);
    }
}

// Random inserts, finds and deletes against std::map; invariants hold throughout.
TEST(SearchTree, MatchesStdMapUnderRandomUse) {
    Tree tree;
    std::map<int, int> model;
    // The fixed seed makes a failure repeatable; 500 possible keys over 5000 steps make both hits
    // and misses frequent.
    std::mt19937 rng(7);
    for (int step = 0; step < 5000; ++step) {
        int k = static_cast<int>(rng() % 500);
        Item key{k, 0};
        void* p = &key;
        switch (rng() % 3) {
            case 0: {
                auto* item = new Item{k, step};
                p = item;
                int rc = rst_insert(&tree.t, &p);
                ASSERT_EQ(rc, model.count(k) ? 0 : 1);
                if (rc == 0) {
                    // If key 42 went in at step 10 and is tried again at step 30, p must show tag
                    // 10, and the model keeps 10 too.
                    EXPECT_EQ(static_cast<Item*>(p)->tag, model[k]);
                    delete item;
                } else {
                    model[k] = step;
                }
                break;
            }
            case 1:
                ASSERT_EQ(rst_find(&tree.t, &p), model.count(k) ? 1 : 0);
                if (model.count(k)) {
                    EXPECT_EQ(static_cast<Item*>(p)->tag, model[k]);
                }
                break;
            default:
                ASSERT_EQ(rst_delete(&tree.t, &p), model.count(k) ? 1 : 0);
                if (model.count(k)) {
                    EXPECT_EQ(static_cast<Item*>(p)->tag, model[k]);
                    delete static_cast<Item*>(p);
                    model.erase(k);
                }
        }
        // The walk visits every node, so it runs only at steps 0, 500 and so on up to 4500, and
        // once more after the loop.
        if (step % 500 == 0) {
            ASSERT_EQ(check_invariants(tree.t.rst_root, nullptr, nullptr), model.size());
        }
    }
    ASSERT_EQ(tree.t.rst_node_cnt, model.size());
    ASSERT_EQ(check_invariants(tree.t.rst_root, nullptr, nullptr), model.size());
    std::vector<int> expect;
    for (auto& kv : model) expect.push_back(kv.first);
    EXPECT_EQ(keys_in_order(tree.t), expect);
}

TEST(SearchTree, CleanFreesEveryElementAndStaysUsable) {
    Tree tree;
    for (int k = 0; k < 50; ++k) tree.insert(k);
    freed = 0;
    EXPECT_EQ(rst_clean(&tree.t), 0);
    EXPECT_EQ(freed, 50);
    EXPECT_EQ(tree.t.rst_node_cnt, 0u);
    EXPECT_TRUE(keys_in_order(tree.t).empty());
    // Works without another rst_init: cleaning empties the tree but leaves it initialised.
    EXPECT_EQ(tree.insert(1), 1);
}

// A tree given a node allocator takes every node from it and gives every
// node back to it, on delete and on clean; an allocator without memory
// makes an insert fail with -2 and leaves the tree as it was.
int nodes_out = 0;
bool allocator_dry = false;
rst_node_t* pool_node() {
    if (allocator_dry) return nullptr;
    ++nodes_out;
    return new rst_node_t{};
}
void pool_release(rst_node_t* n) {
    --nodes_out;
    delete n;
}

TEST(SearchTree, NodesComeFromAndGoBackToTheGivenAllocator) {
    Tree tree;
    EXPECT_EQ(rst_set_node_allocator(&tree.t, pool_node, nullptr), -1);
    ASSERT_EQ(rst_set_node_allocator(&tree.t, pool_node, pool_release), 0);
    for (int k = 0; k < 20; ++k) tree.insert(k);
    EXPECT_EQ(nodes_out, 20);
    // Refused even for the same pair of functions; what counts is that nodes are out.
    EXPECT_EQ(rst_set_node_allocator(&tree.t, pool_node, pool_release), -1) << "nodes in use";
    Item key{7, 0};
    void* p = &key;
    ASSERT_EQ(rst_delete(&tree.t, &p), 1);
    delete static_cast<Item*>(p);
    EXPECT_EQ(nodes_out, 19);
    allocator_dry = true;
    // Key 100 is not among 0 to 19, so this insert needs a new node and cannot end early as a
    // duplicate.
    EXPECT_EQ(tree.insert(100), -2);
    allocator_dry = false;
    EXPECT_EQ(tree.t.rst_node_cnt, 19u);
    EXPECT_EQ(rst_clean(&tree.t), 0);
    EXPECT_EQ(nodes_out, 0);
}

TEST(SearchTree, BadArguments) {
    rst_tree_t t{};
    void* p = nullptr;
    EXPECT_EQ(rst_init(nullptr, compare, count_free), -1);
    EXPECT_EQ(rst_init(&t, nullptr, count_free), -1);
    EXPECT_EQ(rst_init(&t, compare, nullptr), -1);
    // This call and the next need the zeroed, uninitialised tree, so they must come before the
    // successful rst_init.
    EXPECT_EQ(rst_insert(&t, &p), -1) << "not initialised";
    EXPECT_EQ(rst_clean(&t), -1);
    ASSERT_EQ(rst_init(&t, compare, count_free), 0);
    EXPECT_EQ(rst_init(&t, compare, count_free), -1) << "already initialised";
    EXPECT_EQ(rst_insert(&t, &p), -1) << "null element";
    EXPECT_EQ(rst_find(&t, nullptr), -1);
    EXPECT_EQ(rst_delete(&t, nullptr), -1);
}

TEST(SearchTreeDeathTest, WrongNodeCountAborts) {
    Tree tree;
    for (int k = 0; k < 3; ++k) tree.insert(k);
    tree.t.rst_node_cnt = 4;
    void** array = nullptr;
    uint32_t count = 0;
    // The statement runs in a child process, so the abort does not end the test. The pattern is a
    // regular expression matched against the child's error output, hence the escaped asterisk.
    EXPECT_DEATH(rst_array(&tree.t, &array, &count), "\\*obj_cnt == tree->rst_node_cnt");
    // The parent still holds the false count; the true one is restored before the destructor
    // cleans the tree.
    tree.t.rst_node_cnt = 3;
}

}  // namespace
