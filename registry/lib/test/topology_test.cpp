// The topology table: entries, listings, deletions, renames, file names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "regengine/SRTopologyTable.h"
#include "regengine/sr_codes.h"
#include "test_dir.h"

namespace {

using Listing = std::vector<std::pair<std::string, int>>;

// A directory /a holding a table t and a directory d with a table u, and
// siblings whose names begin with /a.
void Fill(SRTopologyTable& t) {
    // Parents come before their children. The siblings /a-b and /ab test prefix handling: '-'
    // sorts before '/', so /a-b falls between /a and /a/d in key order, and a walk below /a must
    // step over it without stopping or including it.
    const std::pair<const char*, sr_entry_t> entries[] = {
        {"/", SR_DIRECTORY},  {"/a", SR_DIRECTORY}, {"/a/t", SR_TABLE}, {"/a/d", SR_DIRECTORY},
        {"/a/d/u", SR_TABLE}, {"/ab", SR_TABLE},    {"/a-b", SR_TABLE}, {"/x", SR_TABLE},
    };
    for (auto [path, type] : entries) {
        SRTopologyTable::Entry e(path, type, 0, nullptr);
        ASSERT_EQ(t.addEntry(e), 0) << path;
    }
}

Listing Paths(SRTopologyTable& t) {
    Listing out;
    // The walk takes in the root entry itself and yields paths in key order. first() already
    // stands on an entry, so the loop reads before it advances.
    SRTopologyTable::Iterator it(&t, SRString("/"));
    if (!it.first(SRString())) return out;
    do out.emplace_back(it.getPath(), it.getType());
    while (it++);
    return out;
}

}  // namespace

TEST(Topology, Listings) {
    SRTopologyTable t(SRString("T"), SR_TRANSIENT, nullptr, nullptr);
    Fill(t);
    // Type 1 is a table and 2 a directory. In a recursive listing a subdirectory appears twice:
    // among its parent's entries as type 2, then as type 4 ahead of its own contents. Listing a
    // table's path gives the same code as a missing directory.
    const struct {
        const char* path;
        unsigned recursive;
        int rc;
        Listing expected;
    } cases[] = {
        {"/", 0, 0, {{"/a", 2}, {"/a-b", 1}, {"/ab", 1}, {"/x", 1}}},
        {"/a", 0, 0, {{"/a/d", 2}, {"/a/t", 1}}},
        {"/a", 1, 0, {{"/a/d", 2}, {"/a/t", 1}, {"/a/d", 4}, {"/a/d/u", 1}}},
        {"/a/d", 1, 0, {{"/a/d/u", 1}}},
        {"/a/t", 0, SR_DIR_MISSING, {}},
        {"/nope", 1, SR_DIR_MISSING, {}},
    };
    for (const auto& c : cases) {
        // The length of -1 is no valid result, so a successful call that failed to fill the list
        // would show up as a difference.
        sr_directory_list_t list{-1, nullptr};
        EXPECT_EQ(t.listDirectory(c.path, &list, SR_PERSISTENT, c.recursive), c.rc) << c.path;
        if (c.rc != 0) continue;
        Listing got;
        for (int i = 0; i < list.length; ++i) {
            got.emplace_back(list.list[i].name, list.list[i].type);
            EXPECT_EQ(list.list[i].storage, SR_PERSISTENT);
            // The caller owns the result: each name is freed on its own, then the array that held
            // them.
            std::free(list.list[i].name);
        }
        std::free(list.list);
        EXPECT_EQ(got, c.expected) << c.path << " recursive " << c.recursive;
    }
}

TEST(Topology, Deletions) {
    const Listing all = {{"/", 2},      {"/a", 2},   {"/a-b", 1}, {"/a/d", 2},
                         {"/a/d/u", 1}, {"/a/t", 1}, {"/ab", 1},  {"/x", 1}};
    // Drops the named paths from the full listing and keeps the order of the rest, so each case
    // states only what it removes.
    auto without = [&](std::initializer_list<const char*> gone) {
        Listing out;
        for (const auto& e : all) {
            bool keep = true;
            for (const char* g : gone) keep = keep && e.first != g;
            if (keep) out.push_back(e);
        }
        return out;
    };
    // For a missing path, mustBeDirectory decides between SR_DIR_MISSING and SR_NO_ENTRY. Without
    // recursion, /a is either refused as not empty or, with keep set, removed alone while its
    // children stay. Recursive deletion of /a spares /a-b and /ab, and that of / keeps the root
    // entry.
    const struct {
        const char* path;
        unsigned recursive;
        unsigned char keep, mustBeDirectory;
        int rc;
        Listing left;
    } cases[] = {
        {"/a/t", 0, 1, 0, 0, without({"/a/t"})},
        {"/a/t", 0, 0, 1, SR_DIR_MISSING, all},
        {"/missing", 0, 1, 0, SR_NO_ENTRY, all},
        {"/missing", 1, 0, 1, SR_DIR_MISSING, all},
        {"/a", 0, 0, 1, SR_DIR_NOT_EMPTY, all},
        {"/a", 0, 1, 0, 0, without({"/a"})},
        {"/a", 1, 0, 1, 0, without({"/a", "/a/t", "/a/d", "/a/d/u"})},
        {"/", 1, 0, 1, 0, {{"/", 2}}},
    };
    for (const auto& c : cases) {
        // Each case gets a freshly filled table, so earlier deletions do not add up, and a refused
        // one can be checked against the full listing.
        SRTopologyTable t(SRString("T"), SR_TRANSIENT, nullptr, nullptr);
        Fill(t);
        EXPECT_EQ(t.deleteEntry(c.path, c.recursive, c.keep, c.mustBeDirectory), c.rc) << c.path;
        EXPECT_EQ(Paths(t), c.left) << c.path;
    }
    SRTopologyTable t(SRString("T"), SR_TRANSIENT, nullptr, nullptr);
    Fill(t);
    // The form that takes an entry reports an absent path as SR_KEY_NOT_FOUND, where the form that
    // takes a path gives SR_NO_ENTRY.
    SRTopologyTable::Entry missing("/none", SR_TABLE, 0, nullptr);
    EXPECT_EQ(t.deleteEntry(missing), SR_KEY_NOT_FOUND);
    SRTopologyTable::Entry x("/x", SR_TABLE, 0, nullptr);
    EXPECT_EQ(t.deleteEntry(x), 0);
    EXPECT_EQ(Paths(t), without({"/x"}));
}

TEST(Topology, RenamesAndEntries) {
    SRTopologyTable t(SRString("T"), SR_TRANSIENT, nullptr, nullptr);
    Fill(t);
    const Listing before = Paths(t);
    EXPECT_EQ(t.renameEntry("/x", "/ab"), SR_DUPLICATE_KEY);  // onto an existing path
    EXPECT_EQ(t.renameEntry("/none", "/y"), SR_NO_ENTRY);
    EXPECT_EQ(Paths(t), before);
    // A directory with entries below is not renamed (they would be left
    // without a parent): the new row goes again.
    EXPECT_EQ(t.renameEntry("/a", "/b"), SR_DIR_NOT_EMPTY);
    EXPECT_EQ(Paths(t), before);
    EXPECT_EQ(t.renameEntry("/a/d/u", "/a/d/v"), 0);
    SRTopologyTable::Entry e;
    EXPECT_FALSE(t.locateEntry("/a/d/u", e));
    ASSERT_TRUE(t.locateEntry("/a/d/v", e));
    EXPECT_EQ(e.type, SR_TABLE);
    EXPECT_EQ(e.setMask, unsigned(SRTopologyTable::Entry::PersistentPathSet));

    // Entry fields, set marks and copies.
    qv_resource_handle_t h{};
    h.header = 9;
    SRTopologyTable::Entry made("/p", SR_TABLE, 3, "1.2.3.4.5", &h);
    // The set marks record calls to the setters, not constructor arguments: the copy below has
    // only the acls and id marks although it also carries a persistent path. The 4 replaces the 3
    // given at construction.
    made.setAcls(4);
    made.setId(&h);
    SRTopologyTable::Entry copy(made);
    EXPECT_EQ(copy.setMask,
              unsigned(SRTopologyTable::Entry::AclsSet | SRTopologyTable::Entry::IdSet));
    EXPECT_STREQ(copy.persistentPath, "1.2.3.4.5");
    // A null path becomes an empty text rather than a null pointer, and the source entry keeps its
    // own path.
    copy.setPath(nullptr);
    EXPECT_STREQ(copy.path, "");
    EXPECT_STREQ(made.path, "/p");
    ASSERT_EQ(t.addEntry(made), 0);
    // Adding the entry clears its marks, since everything set in it is now stored.
    EXPECT_EQ(made.setMask, 0u);
    ASSERT_TRUE(t.locateEntry("/p", e));
    EXPECT_EQ(e.acls, 4u);
    EXPECT_EQ(e.id.header, 9u);
    EXPECT_STREQ(e.persistentPath, "1.2.3.4.5");
}

TEST(Topology, PersistentNames) {
    // Each 32-bit part is printed as a signed number: 0xFFFFFFFF becomes -1, 0xFFFFFFFE becomes -2
    // and 0x80000000 becomes -2147483648. The header comes first, then the four id parts, joined
    // by dots. A null handle gives an empty name.
    const struct {
        qv_resource_handle_t handle;
        const char* name;
    } cases[] = {
        {{{0xFFFFFFFFu}, {1, 2, 3, 4}}, "-1.1.2.3.4"},
        {{{1}, {2, 3, 4, 5}}, "1.2.3.4.5"},
        {{{0x80000000u}, {0, 0xFFFFFFFEu, 7, 0}}, "-2147483648.0.-2.7.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SRTopologyTable::PersistentNameFromResourceId(&c.handle), c.name);
    EXPECT_EQ(SRTopologyTable::PersistentNameFromResourceId(nullptr), "");
}

TEST(Topology, PersistentTableKeepsItsEntries) {
    mapsfx::TestDir dir;
    // The test makes the Metadata directory itself, before the table creates its files there.
    ASSERT_EQ(::mkdir((dir / "Metadata").c_str(), 0755), 0);
    const std::string base = dir / "Metadata/TopologyTable";
    {
        SRTopologyTable t(SRString(base.c_str()), SR_PERSISTENT, nullptr, nullptr);
        ASSERT_EQ(t.checkpoint(1, 0), 0);
        SRTopologyTable::Entry root("/", SR_DIRECTORY, 0, nullptr);
        ASSERT_EQ(t.addEntry(root), 0);
        ASSERT_EQ(t.synchronize(), 0);
    }
    struct stat st;
    EXPECT_EQ(::stat((base + ".key").c_str(), &st), 0);
    // The constructor without a storage type opens the files written in the block above. The maps
    // must be obtained before columns, counter or entries are read.
    SRTopologyTable t(SRString(base.c_str()), nullptr, nullptr);
    ASSERT_EQ(t.obtainCurrentMaps(), 0);
    EXPECT_EQ(t.getNumberOfColumns(), 6u);  // the change counter and the five
    // The single checkpoint in the block above accounts for the 1.
    EXPECT_EQ(t.state().tableChangeCounter(), 1u);
    EXPECT_EQ(Paths(t), Listing({{"/", 2}}));
}
