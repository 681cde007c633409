// The registry face end to end: a C user in two processes, handles, mounts,
// templates, several threads and several processes on one tree.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../../lib/test/test_dir.h"
#include "nodeutil/cu_error.h"
#include "qvtest/testsupport.h"
#include "regengine/sr_codes.h"
#include "regengine/sr_face.h"

namespace {

using mapsfx::TestDir;

// The column layout used throughout these tests: a string primary key, an unsigned Id and a
// resource handle column. The names are literals, so the pointers hold for as long as the program
// runs.
struct Columns {
    sr_column_struct_t c[3];
    Columns() {
        std::memset(c, 0, sizeof c);
        c[0] = {const_cast<char*>("Name"), QV_CHAR_PTR, SR_PRIMARY_KEY, {}, nullptr, 0};
        c[0].default_value.ptr_char = const_cast<char*>("");
        c[1] = {const_cast<char*>("Id"), QV_UINT32, SR_STANDARD, {}, nullptr, 0};
        c[2] = {
            const_cast<char*>("ResourceHandle"), QV_RSRC_HANDLE_PTR, SR_STANDARD, {}, nullptr, 0};
    }
};

// Gives back the result code and asserts nothing, so that threads and forked children can count
// failures themselves. ResourceHandle is left out of the row. The pointer into `name` has to last
// only for the call.
int AddRow(sr_opaque_handle_t t, const std::string& name, unsigned id) {
    char* names[2] = {const_cast<char*>("Name"), const_cast<char*>("Id")};
    qv_value_t v[2];
    qv_value_t* p[2] = {&v[0], &v[1]};
    qv_data_type_t types[2] = {QV_CHAR_PTR, QV_UINT32};
    v[0].ptr_char = const_cast<char*>(name.c_str());
    v[1].val_uint32 = id;
    return sr_add_row(t, names, p, types, 2);
}

// Copies the structure and frees the original before returning. The copied name would then point
// at freed memory, so it is set to null. A failed call shows as ~0u rows, a count none of the
// tests expects.
sr_table_metadata_t Metadata(sr_opaque_handle_t t) {
    sr_table_metadata_t* md = nullptr;
    sr_table_metadata_t out{};
    if (sr_get_table_metadata(t, 0, &md) != 0) {
        out.number_of_rows = ~0u;
        return out;
    }
    out = *md;
    out.name = nullptr;
    sr_free_table_metadata(md);
    return out;
}

// One open tree with the persistent tree of `root` at "/Server".
struct Mounted {
    sr_opaque_handle_t tree = 0;
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. After a failure the object exists with whatever handle it got.
    explicit Mounted(const std::string& root) {
        EXPECT_EQ(sr_open_tree(&tree, 0, nullptr, nullptr), 0);
        EXPECT_EQ(sr_mount_local_tree(tree, const_cast<char*>("/Server"),
                                      const_cast<char*>(root.c_str()), 1),
                  0);
    }
    // Unmounts while the tree handle is still open, then closes it. The results are ignored, so
    // this also runs quietly after a failed constructor.
    ~Mounted() {
        sr_unmount_directory(tree, const_cast<char*>("/Server"));
        sr_close_tree(tree);
    }
    // The caller owns the handle and closes it. It is 0 when the creation failed, which the test
    // has then already recorded.
    sr_opaque_handle_t create(const char* path) {
        Columns c;
        sr_opaque_handle_t t = 0;
        EXPECT_EQ(sr_create_table(tree, const_cast<char*>(path), c.c, 3, &t), 0) << path;
        return t;
    }
};

TEST(FaceEndToEnd, CUserRunsTheCallingOrderAndASecondProcessSeesIt) {
    TestDir dir;
    const std::string root = dir / "tree";
    auto run = qvtest::run({qvtest::bin("regface_order"), root, "run"});
    // Stops the test here, since the second process can only check what a complete first run left
    // behind. The program's error output says which step failed.
    ASSERT_EQ(run.status, 0) << run.err;
    auto verify = qvtest::run({qvtest::bin("regface_order"), root, "verify"});
    ASSERT_EQ(verify.status, 0) << verify.err;

    // Lists a directory without the entries that start with a dot, "." and ".." among them. A
    // directory that cannot be opened gives an empty list, which the counts below then turn into a
    // failure.
    auto names = [](const std::string& path) {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            }
            ::closedir(d);
        }
        return out;
    };
    const auto metadata = names(root + "/Metadata");
    int topology = 0;
    // Its ten files and the readers' latch.
    for (const auto& n : metadata) topology += n.rfind("TopologyTable.", 0) == 0;
    EXPECT_EQ(topology, 11);
    EXPECT_NE(std::find(metadata.begin(), metadata.end(), "registry_creation_lock_file"),
              metadata.end());
    // Tables: Foo/Resources, Foo/d/u, Moved/Resources, Moved/d/u, Foo/Again.
    const std::regex tableFile(
        "-?[0-9]+\\.-?[0-9]+\\.-?[0-9]+\\.-?[0-9]+\\.-?[0-9]+\\."
        "(key|lock|latch|(state|columns|rows|variable)\\.[01])");
    const auto data = names(root + "/Data");
    // The pattern asks for five numbers and one of eleven endings: key, lock and latch, plus four
    // kinds of file in two versions, .0 and .1. Any leftover temporary file in Data would fail
    // here.
    for (const auto& n : data) EXPECT_TRUE(std::regex_match(n, tableFile)) << n;
    // Ten files a table, and a latch for those written since their creation.
    const auto latches = std::count_if(data.begin(), data.end(), [](const std::string& n) {
        // ".latch" has six characters. The size test comes first because size() - 6 would wrap for
        // a shorter name and compare would throw.
        return n.size() > 6 && n.compare(n.size() - 6, 6, ".latch") == 0;
    });
    // Five tables of ten files each make 50 once the latches are taken out. The latches are
    // counted apart, since a table may or may not have one.
    EXPECT_EQ(data.size() - std::size_t(latches), 5u * 10u);
    EXPECT_LE(latches, 5);
}

TEST(FaceHandles, BadHandlesAndArgumentsGiveCodesOnly) {
    TestDir dir;
    Mounted m(dir / "t");
    sr_opaque_handle_t t = m.create("/Server/t");
    // Kept after its close as the stale table handle for the cases below.
    sr_opaque_handle_t closed = m.create("/Server/c");
    ASSERT_EQ(sr_close_table(closed), 0);
    sr_opaque_handle_t closedTree = 0;
    // The slot just freed by the closed table is the next to be handed out, so this tree takes it
    // over. The old table handle is thus tried against a slot that has since had another owner.
    // The 5 is an ignored argument.
    ASSERT_EQ(sr_open_tree(&closedTree, 5, nullptr, nullptr), 0);
    ASSERT_EQ(sr_close_tree(closedTree), 0);
    // 308 characters in all. Opening such a path reports a table not found, 400, while creating it
    // is refused with 31.
    const std::string longPath = "/Server/" + std::string(300, 'x');
    sr_opaque_handle_t out = 0;
    char* text = nullptr;
    qv_value_t v{};
    // The calls run while the array is being built, in the order written; the loop after it only
    // compares. They share `out`, and none of the opens is expected to write it.
    struct Case {
        const char* what;
        int got;
        int want;
    } cases[] = {
        {"open table, tree 0", sr_open_table(0, const_cast<char*>("/Server/t"), 1, &out), 207},
        {"open table, closed tree",
         sr_open_table(closedTree, const_cast<char*>("/Server/t"), 1, &out), 36},
        {"open table, random tree",
         sr_open_table(0x1234567800000003ull, const_cast<char*>("/Server/t"), 1, &out), 36},
        {"open table, null path", sr_open_table(m.tree, nullptr, 1, &out), 207},
        {"open table, null out", sr_open_table(m.tree, const_cast<char*>("/Server/t"), 1, nullptr),
         207},
        {"open table, long path",
         sr_open_table(m.tree, const_cast<char*>(longPath.c_str()), 1, &out), 400},
        {"create table, long path",
         sr_create_table(m.tree, const_cast<char*>(longPath.c_str()), Columns().c, 3, &out), 31},
        {"open a directory", sr_open_table(m.tree, const_cast<char*>("/Server"), 1, &out), 400},
        {"metadata, table 0", sr_get_table_metadata(0, 0, nullptr), 207},
        {"metadata, closed",
         [&] {
             // Needs a real place for the result: with a null pointer the call would stop at the
             // argument check with 207 and would not reach the closed handle.
             sr_table_metadata_t* md = nullptr;
             return sr_get_table_metadata(closed, 0, &md);
         }(),
         400},
        {"field, random",
         sr_get_field_by_index(0xdeadbeef00000001ull, 0, const_cast<char*>("Name"), &v), 400},
        {"field, tree handle as table",
         sr_get_field_by_index(m.tree, 0, const_cast<char*>("Name"), &v), 400},
        {"close tree, table handle", sr_close_tree(t), 36},
        {"current dir, null out", sr_get_current_directory(m.tree, nullptr), 207},
        {"current dir, tree 0", sr_get_current_directory(0, &text), 207},
        {"delete rows, closed", sr_delete_rows(closed, nullptr), 400},
        {"add row, null values", sr_add_row(t, nullptr, nullptr, nullptr, 0), 207},
        {"mount, null root", sr_mount_local_tree(m.tree, const_cast<char*>("/X"), nullptr, 1), 207},
        {"lock set begin", sr_begin_transaction(qv_resource_id_t{}), 25},
        {"lock set commit", sr_commit_transaction(qv_resource_id_t{1, 2, 3, 4}), 25},
        {"lock set unlock", sr_unlock_tables(qv_resource_id_t{}), 25},
        {"free empty list", sr_free_directory_list(nullptr, 0), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // A failure describes itself in the thread's error object.
    EXPECT_EQ(sr_open_table(m.tree, const_cast<char*>("/Server/none"), 1, &out), 400);
    cu_error_t* error = nullptr;
    // Read straight after the failing open, because the next successful face call would reset the
    // thread's error. The object obtained here is given back with cu_rel_error_1.
    ASSERT_EQ(cu_get_error_1(&error), 0);
    EXPECT_EQ(error->cu_error_id, 400);
    EXPECT_STREQ(error->cu_msg_cat, "qv_sr.cat");
    cu_rel_error_1(error);
    EXPECT_EQ(sr_close_table(t), 0);
}

TEST(FaceTables, TwoHandlesOneTableAndResultTables) {
    TestDir dir;
    Mounted m(dir / "t");
    sr_opaque_handle_t a = m.create("/Server/t"), b = 0;
    // The mode 3 is not enforced, so rows can be added through this handle further down.
    ASSERT_EQ(sr_open_table(m.tree, const_cast<char*>("/Server/t"), 3, &b), 0);
    ASSERT_NE(a, b);
    ASSERT_EQ(AddRow(a, "one", 1), 0);
    // Closing the handle that wrote the row must not disturb the other one, which has to show the
    // row at once.
    ASSERT_EQ(sr_close_table(a), 0);
    EXPECT_EQ(Metadata(b).number_of_rows, 1u);
    // A name holding a quote, a backslash and a dollar is one literal.
    const std::string odd = "a\"b\\c$S";
    ASSERT_EQ(AddRow(b, odd, 2), 0);
    ASSERT_EQ(AddRow(b, "a", 3), 0);
    sr_opaque_handle_t r = 0;
    // The odd name travels as a parameter and not as part of the selection text, so its quote,
    // backslash and "$S" are not parsed.
    ASSERT_EQ(sr_select(b, nullptr, 1, &r, const_cast<char*>("Name == $S"), odd.c_str()), 0);
    EXPECT_EQ(Metadata(r).number_of_rows, 1u);
    qv_value_t id{};
    ASSERT_EQ(sr_get_field_by_index(r, 0, const_cast<char*>("Id"), &id), 0);
    // Id 2 shows that the row found is the odd one, and not "one" with 1 or "a" with 3.
    EXPECT_EQ(id.val_uint32, 2u);
    EXPECT_EQ(sr_close_table(r), 0);
    // A $S inside a literal is text and takes no parameter.
    ASSERT_EQ(sr_select(b, nullptr, 1, &r, const_cast<char*>("Name == \"$S\" || Id == $UI"), 3u),
              0);
    // The match is the row "a" with Id 3. Had the quoted $S taken a parameter, the 3u would have
    // been read as a string pointer.
    EXPECT_EQ(Metadata(r).number_of_rows, 1u);
    EXPECT_EQ(sr_close_table(r), 0);
    ASSERT_EQ(sr_delete_rows(b, const_cast<char*>("Name == $S"), odd.c_str()), 0);
    // Three rows less the odd one; "a", which is how the odd name begins, must stay.
    EXPECT_EQ(Metadata(b).number_of_rows, 2u);
    EXPECT_EQ(sr_close_table(b), 0);
}

// A held write bracket: the holder sees its changes; they are committed
// together, or none of them when it rolls back or one of them failed.
TEST(FaceTables, AHeldWriteCommitsItsChangesTogetherOrNone) {
    TestDir dir;
    Mounted m(dir / "t");
    sr_opaque_handle_t a = m.create("/Server/t");
    ASSERT_EQ(AddRow(a, "one", 1), 0);
    // Counts the rows through a second tree handle that mounts the same root and opens the table
    // by its path. It is called after the bracket has ended, and its mount is gone again when it
    // returns.
    auto rowsSeenAfresh = [&] {
        Mounted other(dir / "t");
        sr_opaque_handle_t t = 0;
        EXPECT_EQ(sr_open_table(other.tree, const_cast<char*>("/Server/t"), 1, &t), 0);
        const unsigned rows = Metadata(t).number_of_rows;
        sr_close_table(t);
        return rows;
    };
    // The order matters: each case starts from the single row "one", and the committing case comes
    // last because its two rows stay in the table.
    const struct {
        const char* what;
        std::vector<std::string> names;
        int commit, ended;
        unsigned rowsAfter;
    } cases[] = {
        {"rolled back", {"two", "three"}, 0, 0, 1},
        {"one change failed", {"two", "one", "three"}, 1, SR_DUPLICATE_KEY, 1},
        {"committed", {"two", "three"}, 1, 0, 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(sr_begin_held_write(a), 0);
        // The refused second begin must leave the first bracket in force, as the rows added next
        // still belong to it.
        EXPECT_EQ(sr_begin_held_write(a), -1) << "brackets do not nest";
        unsigned added = 0;
        // Counts the accepted rows only. In the second case "one" repeats an existing primary key
        // and is refused, so the count expected inside the bracket leaves it out.
        for (const std::string& n : k.names) added += AddRow(a, n, 2) == 0;
        EXPECT_EQ(Metadata(a).number_of_rows, 1u + added);
        // In the second case commit is 1 and the end still returns the earlier duplicate key
        // error. The rows accepted inside the bracket are dropped with it and the count falls back
        // to 1.
        EXPECT_EQ(sr_end_held_write(a, k.commit), k.ended);
        EXPECT_EQ(Metadata(a).number_of_rows, k.rowsAfter);
        EXPECT_EQ(rowsSeenAfresh(), k.rowsAfter);
    }
    EXPECT_EQ(sr_end_held_write(a, 1), -1) << "no bracket is held";
    // A transient table cannot roll a bracket back: it holds none.
    ASSERT_EQ(sr_create_directory(m.tree, const_cast<char*>("/scratch"), SR_TRANSIENT, 1), 0);
    // "/scratch" lies outside the "/Server" mount and so in the handle's own tree. That place, and
    // not the SR_TRANSIENT argument, is what makes the table transient.
    sr_opaque_handle_t s = m.create("/scratch/t");
    EXPECT_EQ(sr_begin_held_write(s), -1);
    EXPECT_EQ(sr_close_table(s), 0);
    EXPECT_EQ(sr_close_table(a), 0);
}

TEST(FaceMounts, MountPointsAndTwoTreesOnOneRoot) {
    TestDir dir;
    const std::string root = dir / "r", other = dir / "o";
    sr_opaque_handle_t tree = 0;
    ASSERT_EQ(sr_open_tree(&tree, 0, nullptr, nullptr), 0);
    // "A" without a slash lands in the current directory of the new tree and is listed as "/A"
    // below.
    ASSERT_EQ(sr_mount_local_tree(tree, const_cast<char*>("A"), const_cast<char*>(root.c_str()), 1),
              0);
    ASSERT_EQ(sr_create_directory(tree, const_cast<char*>("/x"), SR_TRANSIENT, 0), 0);
    // The parent "/x" is an ordinary directory of the handle's own tree and has to exist before
    // something can be mounted in it.
    ASSERT_EQ(
        sr_mount_local_tree(tree, const_cast<char*>("/x/B"), const_cast<char*>(other.c_str()), 1),
        0);
    // "/A/in" would lie inside a tree that is itself mounted; such a mount is refused with 205.
    EXPECT_EQ(
        sr_mount_local_tree(tree, const_cast<char*>("/A/in"), const_cast<char*>(other.c_str()), 1),
        205);
    sr_entry_metadata_t* list = nullptr;
    int length = 0;
    ASSERT_EQ(sr_get_directory_list(tree, const_cast<char*>("/"), 0, &list, &length), 0);
    // The listing is not recursive, so the mount at /x/B does not appear. The test stops on
    // another length, as the next lines read both entries.
    ASSERT_EQ(length, 2);
    EXPECT_STREQ(list[0].name, "/A");
    EXPECT_EQ(list[0].type, SR_MOUNT_POINT);
    EXPECT_STREQ(list[1].name, "/x");
    sr_free_directory_list(list, length);
    Columns c;
    sr_opaque_handle_t t = 0;
    ASSERT_EQ(sr_create_table(tree, const_cast<char*>("/A/t"), c.c, 3, &t), 0);
    ASSERT_EQ(sr_close_table(t), 0);
    ASSERT_EQ(sr_create_directory(tree, const_cast<char*>("/A/sub"), SR_PERSISTENT, 0), 0);
    // /A/sub exists but is no mount point, which gives 25; a path that does not exist gives 200.
    EXPECT_EQ(sr_unmount_directory(tree, const_cast<char*>("/A/sub")), 25);
    EXPECT_EQ(sr_unmount_directory(tree, const_cast<char*>("/nowhere")), 200);
    // "/AB" is not below "/A".
    EXPECT_EQ(sr_create_directory(tree, const_cast<char*>("/AB"), SR_TRANSIENT, 0), 0);
    // /A/t exists, so a plain prefix comparison that took "/AB" for part of the mount "/A" could
    // go wrong here.
    EXPECT_EQ(sr_open_table(tree, const_cast<char*>("/AB/t"), 1, &t), 400);

    // A second tree handle mounts the same root; unmounting one leaves the
    // other working.
    sr_opaque_handle_t second = 0;
    ASSERT_EQ(sr_open_tree(&second, 0, nullptr, nullptr), 0);
    ASSERT_EQ(sr_mount_local_tree(second, const_cast<char*>("Server"),
                                  const_cast<char*>(root.c_str()), 1),
              0);
    ASSERT_EQ(sr_unmount_directory(tree, const_cast<char*>("/A")), 0);
    // The path is gone from this handle, while the same table still opens through the second one
    // and takes a row.
    EXPECT_EQ(sr_open_table(tree, const_cast<char*>("/A/t"), 1, &t), 400);
    ASSERT_EQ(sr_open_table(second, const_cast<char*>("/Server/t"), 1, &t), 0);
    EXPECT_EQ(AddRow(t, "still", 1), 0);
    EXPECT_EQ(sr_close_table(t), 0);
    // Remounting after the last unmount builds the tree anew from its files.
    ASSERT_EQ(sr_unmount_directory(second, const_cast<char*>("Server")), 0);
    ASSERT_EQ(sr_mount_local_tree(tree, const_cast<char*>("A"), const_cast<char*>(root.c_str()), 1),
              0);
    ASSERT_EQ(sr_open_table(tree, const_cast<char*>("/A/t"), 1, &t), 0);
    // The one row is "still", written through the second handle: it has outlived the unmounting of
    // both.
    EXPECT_EQ(Metadata(t).number_of_rows, 1u);
    EXPECT_EQ(sr_close_table(t), 0);
    EXPECT_EQ(sr_close_tree(second), 0);
    // Closed with "/A" and "/x/B" still mounted; sr_close_tree takes the remaining mounts down
    // itself.
    EXPECT_EQ(sr_close_tree(tree), 0);
}

TEST(FaceConcurrency, EightThreadsOnOneTreeHandle) {
    // /dev/shm is held in memory on Linux, so the many small writes do not wait for a disk.
    TestDir dir("/dev/shm");
    Mounted m(dir / "t");
    ASSERT_EQ(sr_create_directory(m.tree, const_cast<char*>("/Server/d"), SR_PERSISTENT, 0), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        // k is taken by value, since the loop variable changes while the threads run. The rest is
        // shared by reference and outlives them, because they are joined before the test ends.
        threads.emplace_back([&, k] {
            const std::string path = "/Server/d/t" + std::to_string(k);
            Columns c;
            sr_opaque_handle_t t = 0;
            if (sr_create_table(m.tree, const_cast<char*>(path.c_str()), c.c, 3, &t) != 0) {
                ++failures;
                return;
            }
            for (int i = 0; i < 50; ++i) {
                if (AddRow(t, "r" + std::to_string(i), unsigned(i)) != 0) ++failures;
                sr_opaque_handle_t again = 0;
                // A failed open is not counted: thread 0 may not have created t0 yet. When the
                // open works, the metadata is read while t0 is being written, and the handle is
                // closed so that slots are reused under load.
                if (sr_open_table(m.tree, const_cast<char*>("/Server/d/t0"), 1, &again) == 0) {
                    Metadata(again);
                    sr_close_table(again);
                }
                sr_entry_metadata_t* list = nullptr;
                int length = 0;
                // 400 recursion-free listings in all, made while tables are being created beside
                // them. None may fail, whichever tables exist at that moment.
                if (sr_get_directory_list(m.tree, const_cast<char*>("/Server/d"), 0, &list,
                                          &length) != 0) {
                    ++failures;
                } else {
                    sr_free_directory_list(list, length);
                }
            }
            // Each thread is the one writer of its own table, so exactly its 50 rows must be
            // there.
            if (Metadata(t).number_of_rows != 50u) ++failures;
            sr_close_table(t);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Three processes add 1,000 rows each to one table at once.
TEST(FaceConcurrency, ThreeProcessesAddRowsToOneTable) {
    TestDir dir("/dev/shm");
    const std::string root = dir / "t";
    unsigned long long before;
    {
        // This mount is closed at the end of the block, before the forks, so the children inherit
        // no open tree and mount the root themselves.
        Mounted m(root);
        sr_opaque_handle_t t = m.create("/Server/shared");
        before = Metadata(t).table_change_counter;
        sr_close_table(t);
    }
    std::vector<pid_t> children;
    for (int p = 0; p < 3; ++p) {
        const pid_t pid = ::fork();
        // The child counts its errors and reports them through its exit status. Leaving by _exit
        // skips the destructors of the parent's objects, `dir` among them, which the parent still
        // needs.
        if (pid == 0) {
            int bad = 0;
            sr_opaque_handle_t tree = 0, t = 0;
            bad += sr_open_tree(&tree, 0, nullptr, nullptr) != 0;
            bad += sr_mount_local_tree(tree, const_cast<char*>("Server"),
                                       const_cast<char*>(root.c_str()), 1) != 0;
            bad += sr_open_table(tree, const_cast<char*>("/Server/shared"), 2, &t) != 0;
            // Stops at the first failure, a failed mount or open included.
            for (int i = 0; i < 1000 && bad == 0; ++i) {
                // Names and ids do not collide between the children: child 1 adds "p1.17" with Id
                // 1017.
                bad += AddRow(t, "p" + std::to_string(p) + "." + std::to_string(i),
                              unsigned(p * 1000 + i)) != 0;
            }
            ::_exit(bad == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit code means something only after a normal exit, so WIFEXITED is tested first; a
        // child killed by a signal counts as a failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Mounted m(root);
    sr_opaque_handle_t t = 0;
    ASSERT_EQ(sr_open_table(m.tree, const_cast<char*>("/Server/shared"), 1, &t), 0);
    const sr_table_metadata_t md = Metadata(t);
    EXPECT_EQ(md.number_of_rows, 3000u);
    // The change counter must rise by one for each added row, whichever process added it. A lost
    // update would show here or in the row count.
    EXPECT_EQ(md.table_change_counter, before + 3000u);
    for (int p = 0; p < 3; ++p) {
        sr_opaque_handle_t r = 0;
        const std::string prefix = "p" + std::to_string(p) + ".";
        // Child 1's rows are those with Id from 1000 up to, but not including, 2000. The upper
        // bound is exclusive, so the three ranges do not overlap.
        ASSERT_EQ(sr_select(t, nullptr, 1, &r, const_cast<char*>("Id >= $UI && Id < $UI"),
                            unsigned(p * 1000), unsigned(p * 1000 + 1000)),
                  0);
        EXPECT_EQ(Metadata(r).number_of_rows, 1000u);
        sr_close_table(r);
    }
    sr_close_table(t);
}

// A table another process deleted and created anew is never read through
// the old files.
TEST(FaceConcurrency, TableReplacedByAnotherProcess) {
    TestDir dir;
    const std::string root = dir / "t";
    Mounted m(root);
    sr_opaque_handle_t t = m.create("/Server/t");
    ASSERT_EQ(AddRow(t, "old", 1), 0);
    // Reads the table before the fork, so this process has already used the old files when they
    // are replaced.
    EXPECT_EQ(Metadata(t).number_of_rows, 1u);
    // The parent's tree and table are open at this point. The child leaves the inherited handles
    // alone, mounts the root through a tree of its own, and ends with _exit so that the destructor
    // of `m` does not run there.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int bad = 0;
        sr_opaque_handle_t tree = 0, n = 0;
        bad += sr_open_tree(&tree, 0, nullptr, nullptr) != 0;
        bad += sr_mount_local_tree(tree, const_cast<char*>("Server"),
                                   const_cast<char*>(root.c_str()), 1) != 0;
        bad += sr_delete_table(tree, const_cast<char*>("/Server/t")) != 0;
        Columns c;
        bad += sr_create_table(tree, const_cast<char*>("/Server/t"), c.c, 3, &n) != 0;
        bad += AddRow(n, "new1", 1) != 0;
        bad += AddRow(n, "new2", 2) != 0;
        ::_exit(bad == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    sr_table_metadata_t* md = nullptr;
    // Called directly because Metadata hides the code. The handle itself is still open; the 400
    // comes from the table behind it, which must not show the new table's two rows.
    EXPECT_EQ(sr_get_table_metadata(t, 0, &md), 400);
    EXPECT_EQ(AddRow(t, "late", 3), 400);
    // A handle whose table was deleted still occupies its slot and has to be closed like any
    // other.
    sr_close_table(t);
    ASSERT_EQ(sr_open_table(m.tree, const_cast<char*>("/Server/t"), 1, &t), 0);
    // A fresh open of the same path reaches the new table, with "new1" and "new2" and neither
    // "old" nor "late".
    EXPECT_EQ(Metadata(t).number_of_rows, 2u);
    sr_close_table(t);
}

}  // namespace
