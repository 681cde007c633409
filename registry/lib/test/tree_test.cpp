// Trees, transactions and copies of the engine (below the face).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "regengine/SRException.h"
#include "regengine/SRTree.h"
#include "regengine/sr_codes.h"
#include "test_dir.h"
#include "tree_fixture.h"

// Every test process checks that a write bracket brought its copies fully up
// to date from the pages it remembered (the engine aborts when not).
inline const bool VerifyCopies = ::setenv("QV_REGISTRY_VERIFY_COPIES", "1", 0) == 0;

namespace {

using mapsfx::TestDir;

using treefx::AddRow;
using treefx::Columns;

// Returns a table's metadata by value, so tests can read one number without owning anything. If
// the call fails the result is all zeros, which a check for 0 rows cannot tell from an empty
// table.
sr_table_metadata_t Meta(SRTable& t) {
    sr_table_metadata_t* md = nullptr;
    sr_table_metadata_t out{};
    if (t.getTableMetadata(0, &md) != 0) return out;
    out = *md;
    // The name belongs to the block freed on the next line, so the copy must not keep the pointer.
    out.name = nullptr;
    SRTable::FreeTableMetadata(md);
    return out;
}

// Turns a thrown SRException into its code so that tables of cases can compare numbers. An
// exception of another type passes through and fails the test.
int ThrownBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const SRException& e) {
        return e.code();
    }
    return 0;
}

// Gives each test a persistent tree in a fresh directory. The member order matters: destruction
// runs backwards, so the tree reference goes first, then the registry, and the directory is
// removed only after both.
class TreeTest : public ::testing::Test {
  protected:
    TestDir dir;
    SRRegistry registry{SRString("test")};
    SRReference<SRTree> tree = registry.persistentTreeReference(SRString(dir.path().c_str()), 1);
    SRReference<SRTable> create(const char* path) {
        Columns c;
        return tree->createTable(SRString(path), c.c, 2);
    }
    bool exists(const char* path) {
        SRTopologyTable::Entry e;
        // The topology is read directly here, past the tree's own methods, so the tree's read lock
        // has to be held for the lookup.
        SRResource::ReadOperation guard(tree.get());
        return dynamic_cast<SRLocalTree*>(tree.get())->topology()->locateEntry(path, e);
    }
};

TEST(TreePaths, SyntaxAndAbsolutePaths) {
    // The leading slash counts towards the length: 1 + 254 = 255 characters is the longest path
    // accepted, and 256 is refused.
    const std::string p255 = "/" + std::string(254, 'a'), p256 = "/" + std::string(255, 'a');
    struct {
        std::string path;
        int want;
    } syntax[] = {{"/a/b", 0},  {"/x_1", 0},  {"", 31},  {"/a//b", 31}, {"/a.b", 31},
                  {"/a-b", 31}, {"/a b", 31}, {p255, 0}, {p256, 31}};
    for (auto& c : syntax) EXPECT_EQ(SRTree::CheckPathSyntax(SRString(c.path.c_str())), c.want);

    SRRegistry registry(SRString("paths"));
    SRReference<SRTree> t = registry.transientTreeReference(SRString("t"));
    // A relative path is joined to the current directory and an absolute one ignores it. A
    // trailing slash is dropped, except for the root, which is nothing but the slash.
    struct {
        const char* cwd;
        const char* path;
        const char* want;
    } absolute[] = {{"/", "x", "/x"}, {"/a", "x", "/a/x"}, {"/", "/a/", "/a"}, {"/", "/", "/"}};
    for (auto& c : absolute) {
        ASSERT_EQ(t->changeCurrentDirectory(SRString(c.cwd)), 0);
        EXPECT_STREQ(t->absolutePath(SRString(c.path)).c_str(), c.want);
    }
    // Changing the current directory checks only the syntax. /nowhere does not exist and is
    // accepted, while the doubled slash is refused with 206.
    EXPECT_EQ(t->changeCurrentDirectory(SRString("/nowhere")), 0);
    EXPECT_STREQ(t->getCurrentDirectory().c_str(), "/nowhere");
    EXPECT_EQ(t->changeCurrentDirectory(SRString("/a//b")), 206);
    // A 0 from ThrownBy does not mean here that nothing was thrown: ResourceNotFound is an
    // SRException whose code is 0, so the next line checks for the type.
    EXPECT_EQ(ThrownBy([&] { registry.treeReference(SRString("never")); }), 0);
    EXPECT_THROW(registry.treeReference(SRString("never")), SRResourceCacheBase::ResourceNotFound);
    EXPECT_EQ(registry.transientTreeReference(SRString("t")).get(), t.get());
}

TEST_F(TreeTest, DirectoriesAndTables) {
    // The last argument asks for missing parents to be made as well. Without it /m/n below fails
    // with 200, and with it an existing final directory is still refused with 203.
    EXPECT_EQ(tree->createDirectory(SRString("/a/b/c"), 1), 0);
    EXPECT_TRUE(exists("/a") && exists("/a/b") && exists("/a/b/c"));
    EXPECT_EQ(tree->createDirectory(SRString("/a/b"), 0), 203);
    EXPECT_EQ(tree->createDirectory(SRString("/a/b/c"), 1), 203);
    EXPECT_EQ(tree->createDirectory(SRString("/m/n"), 0), 200);
    create("/a/t");
    // Asking for parents does not help when one of them is a table: /a/t cannot hold a directory.
    EXPECT_EQ(tree->createDirectory(SRString("/a/t/x"), 1), 200);
    // /a/bc begins with the text of /a/b without lying below it. The recursive deletion of /a/b
    // later must leave it and its open table alone.
    EXPECT_EQ(tree->createDirectory(SRString("/a/bc"), 0), 0);
    SRReference<SRTable> keep = create("/a/bc/t");
    ASSERT_EQ(AddRow(*keep, "k", 1), 0);
    // Still holding /a/b/c, the directory is refused with 201. It can be deleted two lines on,
    // once c is gone, although /a/bc still exists.
    EXPECT_EQ(tree->deleteDirectory(SRString("/a/b"), 0), 201);
    EXPECT_EQ(tree->deleteDirectory(SRString("/a/b/c"), 0), 0);
    EXPECT_EQ(tree->deleteDirectory(SRString("/a/b"), 0), 0);
    EXPECT_TRUE(exists("/a/bc"));
    EXPECT_EQ(tree->createDirectory(SRString("/a/b/x"), 1), 0);
    create("/a/b/x/t");
    EXPECT_EQ(tree->deleteDirectory(SRString("/a/b"), 1), 0);
    EXPECT_FALSE(exists("/a/b/x/t"));
    EXPECT_EQ(Meta(*keep).number_of_rows, 1u);  // /a/bc untouched and open

    // badType differs from the valid columns only in the type of its second column, so the 35
    // expected below comes from that type.
    Columns c, badType(static_cast<qv_data_type_t>(1));
    struct {
        const char* what;
        std::function<void()> f;
        int want;
    } creates[] = {
        {"no columns", [&] { tree->createTable(SRString("/a/n"), nullptr, 0); }, 404},
        {"type 1", [&] { tree->createTable(SRString("/a/n"), badType.c, 2); }, 35},
        {"missing directory", [&] { tree->createTable(SRString("/q/n"), c.c, 2); }, 200},
        {"exists", [&] { tree->createTable(SRString("/a/t"), c.c, 2); }, 204},
        {"bad path", [&] { tree->createTable(SRString("/a/n.x"), c.c, 2); }, 31},
    };
    for (auto& k : creates) EXPECT_EQ(ThrownBy(k.f), k.want) << k.what;
    // The failed creations must not leave an entry behind for the path they tried to use.
    EXPECT_FALSE(exists("/a/n"));

    EXPECT_EQ(tree->deleteTable(SRString("/a/none")), 400);
    EXPECT_EQ(tree->deleteTable(SRString("/a/t")), 0);
    // A table just deleted and a path that names a directory give the same code, 400.
    EXPECT_EQ(ThrownBy([&] { tree->tableReference(SRString("/a/t")); }), 400);
    EXPECT_EQ(ThrownBy([&] { tree->tableReference(SRString("/a")); }), 400);

    sr_entry_list_t kind = SR_UNKNOWN_ENTRY_LIST;
    // A directory does not lie in itself, and the trailing slash makes no difference.
    EXPECT_EQ(tree->isInDirectory(SRString("/a"), SRString("/a/"), &kind), 212);
    // A relative name is resolved below the given directory and may reach down more than one
    // level. The kind tells table from directory and also carries the tree's storage, as the
    // transient tree further down shows.
    EXPECT_EQ(tree->isInDirectory(SRString("/a"), SRString("bc/t"), &kind), 0);
    EXPECT_EQ(kind, SR_PERSISTENT_TABLE);
    EXPECT_EQ(tree->isInDirectory(SRString("/a"), SRString("/a/bc"), &kind), 0);
    EXPECT_EQ(kind, SR_PERSISTENT_DIRECTORY);
    EXPECT_EQ(tree->isInDirectory(SRString("/zz"), SRString("x"), &kind), 200);
    SRReference<SRTree> transient = registry.transientTreeReference(SRString("tt"));
    ASSERT_EQ(transient->createDirectory(SRString("/d"), 0), 0);
    EXPECT_EQ(transient->isInDirectory(SRString("/"), SRString("d"), &kind), 0);
    EXPECT_EQ(kind, SR_TRANSIENT_DIRECTORY);
    // One root, one tree.
    EXPECT_EQ(registry.persistentTreeReference(SRString(dir.path().c_str()), 1).get(), tree.get());
}

TEST_F(TreeTest, Transactions) {
    SRReference<SRTable> a = create("/a"), b = create("/b");
    ASSERT_EQ(AddRow(*a, "x", 1), 0);
    // Taken after the first row has gone in, so that the later comparison measures the commit
    // alone.
    const unsigned long long before = Meta(*a).table_change_counter;

    // Two requests on one table: one checkpoint, so the counter grows by 1.
    SRReference<SRTransaction> t = tree->transactionReference();
    char* names[2] = {const_cast<char*>("Name"), const_cast<char*>("Id")};
    qv_value_t v[2];
    qv_value_t* p[2] = {&v[0], &v[1]};
    v[0].ptr_char = const_cast<char*>("y");
    v[1].val_uint32 = 2;
    qv_value_t key, id;
    key.ptr_char = const_cast<char*>("x");
    id.val_uint32 = 9;
    ASSERT_EQ(a->addRow(t, names, p, 2, nullptr), 0);
    // The last two arguments give the types of the key and of the value, since qv_value_t does not
    // carry its own type.
    ASSERT_EQ(a->setFieldByKey(t, key, SRString("Id"), &id, QV_CHAR_PTR, QV_UINT32), 0);
    EXPECT_EQ(Meta(*a).number_of_rows, 1u);  // queued only
    ASSERT_EQ(t->commit(), 0);
    EXPECT_EQ(Meta(*a).number_of_rows, 2u);
    EXPECT_EQ(Meta(*a).table_change_counter, before + 1);

    // A failing second request rolls the first back.
    v[0].ptr_char = const_cast<char*>("z");
    ASSERT_EQ(b->addRow(t, names, p, 2, nullptr), 0);
    v[0].ptr_char = const_cast<char*>("x");
    ASSERT_EQ(a->addRow(t, names, p, 2, nullptr), 0);  // duplicate key
    EXPECT_EQ(t->commit(), 406);
    EXPECT_EQ(Meta(*b).number_of_rows, 0u);
    EXPECT_EQ(Meta(*a).number_of_rows, 2u);

    // Under the tree's write lock the tables roll back too.
    ASSERT_EQ(tree->createDirectory(t, SRString("/d"), 0), 0);
    v[0].ptr_char = const_cast<char*>("w");
    ASSERT_EQ(b->addRow(t, names, p, 2, nullptr), 0);
    // Queuing succeeds although /missing does not exist. The error, 200, appears only at commit,
    // which must then undo both /d and the row for b queued before it.
    ASSERT_EQ(tree->createDirectory(t, SRString("/missing/d"), 0), 0);
    EXPECT_EQ(t->commit(), 200);
    EXPECT_EQ(Meta(*b).number_of_rows, 0u);
    EXPECT_FALSE(exists("/d"));

    // A queued deletion keeps its expanded selection.
    qv_resource_handle_t h{};
    h.header = 0x00020001u;
    h.id.id1 = 1;
    // The same transaction object is used throughout. That an empty commit returns 0 also shows
    // that the failed commit before it left no request behind, or it would fail again with 200.
    EXPECT_EQ(t->commit(), 0);  // empty
    // The selection takes its values as further arguments, matched to the $ marks. "y" selects one
    // row and the handle none, which is no error. An unknown mark is refused with 552 while
    // queuing and leaves the requests already queued intact.
    ASSERT_EQ(a->deleteRows(t, const_cast<char*>("Name == $S"), "y"), 0);
    ASSERT_EQ(a->deleteRows(t, const_cast<char*>("Name == $RH"), &h), 0);
    EXPECT_EQ(a->deleteRows(t, const_cast<char*>("Name == $x")), 552);
    ASSERT_EQ(t->commit(), 0);
    EXPECT_EQ(Meta(*a).number_of_rows, 1u);

    // A transaction dropped with requests leaves no lock and no change.
    {
        SRReference<SRTransaction> dropped = tree->transactionReference();
        ASSERT_EQ(a->addRow(dropped, names, p, 2, nullptr), 0);
        ASSERT_EQ(tree->createDirectory(dropped, SRString("/e"), 0), 0);
    }
    EXPECT_EQ(Meta(*a).number_of_rows, 1u);
    // This row and the directory below go in only if the dropped transaction released its locks.
    // The 0 for /e, rather than the 203 for an existing directory, also shows that the queued
    // creation never ran.
    EXPECT_EQ(AddRow(*a, "after", 3), 0);
    EXPECT_EQ(tree->createDirectory(SRString("/e"), 0), 0);
}

TEST_F(TreeTest, Copies) {
    ASSERT_EQ(tree->createDirectory(SRString("/a/y"), 1), 0);
    ASSERT_EQ(tree->createDirectory(SRString("/b"), 0), 0);
    // /ab shares its first letters with /a but is no part of it. Copying /a into /b must not bring
    // it along, which the check for /b/ab verifies.
    ASSERT_EQ(tree->createDirectory(SRString("/ab"), 0), 0);
    SRReference<SRTable> x = create("/a/x"), z = create("/a/y/z");
    create("/ab/s");
    ASSERT_EQ(AddRow(*x, "x1", 1), 0);
    ASSERT_EQ(AddRow(*z, "z1", 1), 0);
    ASSERT_EQ(AddRow(*z, "z2", 2), 0);
    SRReference<SRTree> self = tree;
    // The cases run in order and build on one another: the first copy of /a makes the second
    // collide, and /b/u has to exist before a table can be copied onto it. The last two arguments
    // of copyResources are move and replace.
    struct {
        const char* what;
        std::function<int()> f;
        int want;
    } cases[] = {
        {"same path",
         [&] { return tree->copyResources(self, SRString("/a"), SRString("/a"), 0, 0); }, 214},
        {"table onto itself", [&] { return tree->copyTable(x, SRString("/a/x"), 0, 0); }, 204},
        {"missing source",
         [&] { return tree->copyResources(self, SRString("/q"), SRString("/b/q"), 0, 0); }, 212},
        {"missing target directory",
         [&] { return tree->copyResources(self, SRString("/a/x"), SRString("/q/x"), 0, 0); }, 200},
        {"directory into /b",
         [&] { return tree->copyResources(self, SRString("/a"), SRString("/b"), 0, 0); }, 0},
        {"again: in the way",
         [&] { return tree->copyResources(self, SRString("/a"), SRString("/b"), 0, 0); }, 214},
        {"table to new name",
         [&] { return tree->copyResources(self, SRString("/a/x"), SRString("/b/u"), 0, 0); }, 0},
        {"table onto table",
         [&] { return tree->copyResources(self, SRString("/a/y/z"), SRString("/b/u"), 0, 0); },
         214},
        {"table onto table, replacing",
         [&] { return tree->copyResources(self, SRString("/a/y/z"), SRString("/b/u"), 0, 1); }, 0},
        {"table copy onto a directory", [&] { return tree->copyTable(x, SRString("/b"), 0, 0); },
         214},
        {"table copy onto a table", [&] { return tree->copyTable(x, SRString("/b/u"), 0, 0); },
         204},
    };
    // A source copied to an existing directory goes below it under its own name, so /a copied to
    // /b becomes /b/a. A target that does not exist yet becomes the new name, as with /b/u.
    for (auto& c : cases) EXPECT_EQ(c.f(), c.want) << c.what;
    EXPECT_TRUE(exists("/b/a") && exists("/b/a/x") && exists("/b/a/y/z"));
    EXPECT_FALSE(exists("/b/ab"));
    SRReference<SRTable> u = tree->tableReference(SRString("/b/u"));
    // Table x has one row and z has two, so 2 proves that the replacement took effect. The 3
    // columns are the two created and the change counter.
    EXPECT_EQ(Meta(*u).number_of_rows, 2u);  // z's contents
    EXPECT_EQ(Meta(*u).number_of_columns, 3u);
    SRReference<SRTable> copied = tree->tableReference(SRString("/b/a/y/z"));
    EXPECT_EQ(Meta(*copied).number_of_rows, 2u);

    // The whole tree of another tree below /c; then moves.
    SRRegistry& r = registry;
    TestDir otherDir;
    SRReference<SRTree> other = r.persistentTreeReference(SRString(otherDir.path().c_str()), 1);
    ASSERT_EQ(other->createDirectory(SRString("/c"), 0), 0);
    // Copying the root has no name to add below the target, so its contents land directly in /c:
    // /b/a/y/z becomes /c/b/a/y/z.
    EXPECT_EQ(other->copyResources(tree, SRString("/"), SRString("/c"), 0, 0), 0);
    SRTopologyTable::Entry e;
    // exists() looks only at the fixture's tree, so the other tree's topology is asked directly.
    auto* o = dynamic_cast<SRLocalTree*>(other.get());
    EXPECT_TRUE(o->topology()->locateEntry("/c/b/a/y/z", e));
    EXPECT_EQ(other->copyResources(tree, SRString("/"), SRString("/c"), 0, 0), 214);
    // With the move argument set, the source entries disappear. /moved did not exist, so it takes
    // the place of /a itself and y/z lies directly below it.
    EXPECT_EQ(tree->copyResources(self, SRString("/a"), SRString("/moved"), 1, 0), 0);
    EXPECT_FALSE(exists("/a") || exists("/a/x"));
    EXPECT_TRUE(exists("/moved/y/z"));
    // x was opened under its old path. The object still exists after the move but no longer stands
    // for a table, so its use fails with 400 like that of a deleted one.
    EXPECT_EQ(ThrownBy([&] { AddRow(*x, "gone", 1); }), 400);  // the moved-away object
    EXPECT_EQ(other->copyResources(tree, SRString("/moved"), SRString("/m2"), 1, 0), 0);
    EXPECT_FALSE(exists("/moved"));
    EXPECT_TRUE(o->topology()->locateEntry("/m2/y/z", e));
}

// Opposite merges and opposite copies between two trees never wait for
// each other.
TEST(TreeConcurrency, OppositeMergesAndCopies) {
    TestDir d1("/dev/shm"), d2("/dev/shm");
    SRRegistry registry(SRString("c"));
    SRReference<SRTree> t1 = registry.persistentTreeReference(SRString(d1.path().c_str()), 1);
    SRReference<SRTree> t2 = registry.persistentTreeReference(SRString(d2.path().c_str()), 1);
    Columns c;
    SRReference<SRTable> a = t1->createTable(SRString("/m"), c.c, 2);
    SRReference<SRTable> b = t2->createTable(SRString("/m"), c.c, 2);
    ASSERT_EQ(AddRow(*a, "a", 1), 0);
    ASSERT_EQ(AddRow(*b, "b", 2), 0);
    ASSERT_EQ(t1->createDirectory(SRString("/in"), 0), 0);
    ASSERT_EQ(t2->createDirectory(SRString("/in"), 0), 0);
    // The two threads run this with all arguments swapped: one merges a into b and copies from t1
    // to t2, the other does the reverse. If each side kept its first lock while waiting for the
    // other's, the joins would never return.
    auto work = [&](SRReference<SRTable> from, SRReference<SRTable> to, SRReference<SRTree> target,
                    SRReference<SRTree> source, int& bad) {
        for (int i = 0; i < 200; ++i) {
            bad += from->mergeTable(to) != 0;
            // The replace argument is needed from the second round on, when /in/m already exists
            // and a plain copy would return 214.
            bad += target->copyResources(source, SRString("/m"), SRString("/in/m"), 0, 1) != 0;
        }
    };
    // Each thread counts its failures in its own variable, and the sum is read only after both
    // joins, so the counters need no lock.
    int bad1 = 0, bad2 = 0;
    std::thread one(work, a, b, t2, t1, std::ref(bad1));
    std::thread two(work, b, a, t1, t2, std::ref(bad2));
    one.join();
    two.join();
    EXPECT_EQ(bad1 + bad2, 0);
    // However many rounds ran, a holds its own row and the one from b: merging the same keys again
    // adds no rows.
    EXPECT_EQ(Meta(*a).number_of_rows, 2u);
}

// What a tree's lock files may be instead of the files the engine makes: a
// FIFO (an open of one waited for its other end, so every command on the
// tree hung) or a link.  Each case runs in a child, which the test ends when
// it has not finished by a generous deadline: a table opened, a row added and
// counted, or the code the tree's opening threw; nothing made through a link.
// A table's row names its files by one plain name inside the tree's Data
// directory.  A damaged row naming a path through "/" (here to another
// tree's table) is refused with 605: the table was opened, written and
// deleted there.
TEST(TreeTopology, ARowNamingFilesOutsideDataIsRefused) {
    TestDir dir;
    const std::string root = dir / "a", other = dir / "o";
    std::string outside;
    {
        // The registry and its trees end with this block, so the second registry below has to read
        // the altered topology from the files.
        SRRegistry registry{SRString("made")};
        SRReference<SRTree> o = registry.persistentTreeReference(SRString(other.c_str()), 1);
        Columns columns;
        ASSERT_EQ(AddRow(*o->createTable(SRString("/U"), columns.c, 2), "theirs", 1), 0);
        SRTopologyTable::Entry row;
        {
            SRResource::ReadOperation guard(o.get());
            ASSERT_TRUE(dynamic_cast<SRLocalTree*>(o.get())->topology()->locateEntry("/U", row));
        }
        // The path starts from a/Data: two steps up lead to the directory holding both trees, then
        // down into o/Data to the files of /U.
        outside = std::string("../../o/Data/") + row.persistentPath;
        SRReference<SRTree> a = registry.persistentTreeReference(SRString(root.c_str()), 1);
        ASSERT_EQ(AddRow(*a->createTable(SRString("/T"), columns.c, 2), "mine", 1), 0);
        // The topology is changed directly, under the tree's write lock. The proper row for /T is
        // taken out first because its path is the key, and a second row for it would be a
        // duplicate.
        SRResource::WriteOperation guard(a.get());
        SRTopologyTable* topology = dynamic_cast<SRLocalTree*>(a.get())->topology();
        ASSERT_EQ(topology->deleteEntry("/T", 0, 0, 0), 0);
        SRTopologyTable::Entry damaged("/T", SR_TABLE, 0, outside.c_str());
        ASSERT_EQ(topology->addEntry(damaged), 0);
    }
    SRRegistry registry{SRString("again")};
    SRReference<SRTree> a = registry.persistentTreeReference(SRString(root.c_str()), 1);
    // Opening and deleting are tried separately, since both turn the stored name into file paths.
    EXPECT_EQ(ThrownBy([&] { AddRow(*a->tableReference(SRString("/T")), "through", 2); }),
              SR_FILES_DAMAGED);
    EXPECT_EQ(a->deleteTable(SRString("/T")), SR_FILES_DAMAGED);
    // The other tree's table is as it was, its files where they were.
    SRReference<SRTree> o = registry.persistentTreeReference(SRString(other.c_str()), 1);
    EXPECT_EQ(Meta(*o->tableReference(SRString("/U"))).number_of_rows, 1u);
    struct stat st;
    // The file is looked up through the very path in the damaged row. Finding it shows that the
    // row did lead to an existing file and that the refused deletion left it there.
    EXPECT_EQ(::stat((root + "/Data/" + outside + ".key").c_str(), &st), 0);
}

TEST(TreeLockFiles, AFifoOrALinkAtALockFileHoldsNoOne) {
    const struct {
        const char* what;
        std::string file;  // below the tree's root; "*.lock" is the table's
        bool link;         // a link to a file that is not there, else a FIFO
        int want;          // the child's exit: 0 done, else the code thrown
    } cases[] = {
        {"a FIFO at the table's lock file", "Data/*.lock", false, 0},
        {"a FIFO at the tree's lock file", "Metadata/TopologyTable.lock", false, 0},
        {"a FIFO at the creation lock file", "Metadata/registry_creation_lock_file", false,
         SR_NO_PERMISSION},
        {"a link at the creation lock file", "Metadata/registry_creation_lock_file", true,
         SR_NO_PERMISSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        std::string base;
        {
            // The tree is made and closed in this block, so its files exist and the child opens
            // them afresh with no object left over from the parent.
            SRRegistry registry{SRString("made")};
            SRReference<SRTree> tree =
                registry.persistentTreeReference(SRString(dir.path().c_str()), 1);
            Columns columns;
            SRReference<SRTable> t = tree->createTable(SRString("/T"), columns.c, 2);
            ASSERT_EQ(AddRow(*t, "first", 1), 0);
        }
        std::string file = dir / c.file;
        // The table's files have a generated name, so the lock file is found by its ending. The
        // tree holds a single table, so one match is expected.
        if (c.file == "Data/*.lock") {
            DIR* data = ::opendir((dir / "Data").c_str());
            ASSERT_NE(data, nullptr);
            while (dirent* e = ::readdir(data)) {
                const std::string name = e->d_name;
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0)
                    file = dir / ("Data/" + name);
            }
            ::closedir(data);
        }
        // The real file has to go first, because neither mkfifo nor symlink replaces an existing
        // one. The assertion also catches a lock file that was not found under the expected name.
        ASSERT_EQ(::unlink(file.c_str()), 0) << file;
        const std::string target = dir / "made-through-the-link";
        ASSERT_EQ(c.link ? ::symlink(target.c_str(), file.c_str()) : ::mkfifo(file.c_str(), 0644),
                  0);
        // A process rather than a thread, because one stuck in an open can be killed from outside.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The exit status tells the outcomes apart: 0 when the row was added and two are
            // counted, 1 when that failed, otherwise the code of the exception. Leaving through
            // _exit skips the destructors copied from the parent, which would remove the directory
            // the parent still uses.
            int code = 0;
            try {
                SRRegistry registry{SRString("again")};
                SRReference<SRTree> tree =
                    registry.persistentTreeReference(SRString(dir.path().c_str()), 1);
                SRReference<SRTable> t = tree->tableReference(SRString("/T"));
                if (AddRow(*t, "second", 2) != 0 || Meta(*t).number_of_rows != 2) code = 1;
            } catch (const SRException& e) {
                // An exit status carries only 8 bits, so the code is cut to its low byte. The
                // parent cuts the expected value in the same way before comparing.
                code = e.code() & 0xFF;
            }
            ::_exit(code);
        }
        int status = 0;
        pid_t ended = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // With WNOHANG, waitpid returns 0 while the child still runs, so the loop checks every 20
        // ms and stops when the child ends or the deadline passes. A plain wait would hang along
        // with the child.
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            // The failure is recorded without ending the test, so the remaining cases still run.
            // The killed child has been collected by then.
            ADD_FAILURE() << "the child still waited after 60 s";
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.want & 0xFF);
        struct stat st;
        // The link pointed to a name that does not exist. It must still not exist, or the engine
        // created a file through the link.
        EXPECT_NE(::lstat(target.c_str(), &st), 0);
    }
}

}  // namespace
