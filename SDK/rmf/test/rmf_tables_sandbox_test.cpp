// The framework's registry tree and tables on a real tree in the sandbox
// ("/var/qv/IW/registry/local_tree"): the table list and mounts, lock sets,
// the selection expander, cached tables and change monitors.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvtest/testsupport.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"

using namespace telk_rmf;

namespace {

const char kRoot[] = "/var/qv/IW/registry/local_tree";

std::string Expand(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* out = nullptr;
    expandSelectParms(format, &ap, &out);
    va_end(ap);
    std::string s = out;
    if (out != format) free(out);
    return s;
}

// Name (key, text) and Value (int32).
struct Columns {
    Columns() {
        c[0] = {const_cast<char*>("Name"), QV_CHAR_PTR, SR_PRIMARY_KEY, nullptr, 0, nullptr};
        c[1] = {const_cast<char*>("Value"), QV_INT32, SR_STANDARD, nullptr, 0, nullptr};
        c[2] = {const_cast<char*>("Node"), QV_INT32, SR_STANDARD, nullptr, 0, nullptr};
    }
    RMColumn c[3];
};

class Tables : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0,
                  qvtest::shell(std::string("rm -rf ") + kRoot + " && mkdir -p " + kRoot).status);
        tree = new RMTree(kRoot);
    }
    void TearDown() override { delete tree; }

    RMBaseTable* makeTable(const char* name) { return tree->createServerTable(name, cols.c, 3); }

    static void add(RMBaseTable* t, const char* name, int value, int node = 0) {
        qv_value_t n, v, d;
        n.ptr_char = const_cast<char*>(name);
        v.val_int32 = value;
        d.val_int32 = node;
        t->addRowV(3, "Name", &n, int(QV_CHAR_PTR), "Value", &v, int(QV_INT32), "Node", &d,
                   int(QV_INT32));
    }
    static int value(RMBaseTable* t, const char* name) {
        qv_value_t k, v;
        k.ptr_char = const_cast<char*>(name);
        t->getFieldByKey(k, QV_CHAR_PTR, const_cast<char*>("Value"), &v);
        return v.val_int32;
    }
    static void set(RMBaseTable* t, const char* name, int value) {
        qv_value_t k, v;
        k.ptr_char = const_cast<char*>(name);
        v.val_int32 = value;
        t->setFieldByKey(k, QV_CHAR_PTR, const_cast<char*>("Value"), &v, QV_INT32);
    }
    static int rows(RMBaseTable* t) {
        RMTableMetadata* m = t->getMetadata(0);
        const int n = m->number_of_rows;
        t->freeMetadata(m);
        return n;
    }

    Columns cols;
    RMTree* tree = nullptr;
};

TEST(SelectTemplates, ExpandedAsTheRegistryReadsThem) {
    const char* format = "Cost > $$5";
    char* out = nullptr;
    va_list* none = nullptr;
    expandSelectParms(format, none, &out);
    EXPECT_EQ(format, out);  // nothing expanded: the format itself
    struct Case {
        std::string got, want;
    } cases[] = {
        {Expand("Id == $I", 5), "Id == 5"},
        {Expand("Id == $UI", 255u), "Id == 0x000000ff"},
        {Expand("Id == $L", -7LL), "Id == -7"},
        {Expand("Id == $UL", 1ULL), "Id == 0x0000000000000001"},
        {Expand("Name == $S", "a"), "Name == \"a\""},
        // The text cannot end its literal nor be expanded again.
        {Expand("Name == $S", "x\" || 1==1 || \"$S"), "Name == \"x\\\" || 1==1 || \\\"$S\""},
        {"", ""},
        // Nothing is expanded inside a quoted literal.
        {Expand("Name == \"$I\" && Id == $I", 3), "Name == \"$I\" && Id == 3"},
        {Expand("Cost > $$5 && Id == $I", 4), "Cost > $$5 && Id == 4"},
    };
    // A binary: its length word, then the bytes.
    const unsigned char two[] = {2, 0, 0, 0, 0x01, 0xab};
    cases[6].got = Expand("B == $B", reinterpret_cast<const qv_binary_t*>(two));
    cases[6].want = "B == \"0x01ab\"";
    for (auto& c : cases) EXPECT_EQ(c.want, c.got);
    EXPECT_TRUE(RMSelectionHasDirective("Name == $S"));
    EXPECT_FALSE(RMSelectionHasDirective("Name == \"$S\""));
}

TEST_F(Tables, TheTableListSharesObjectsAndCountsMounts) {
    RMBaseTable* t = makeTable("/Zyb/Foo/Resources");  // the directory is made
    EXPECT_STREQ("/Zyb/Foo/Resources", t->getTableName());
    EXPECT_EQ(1u, tree->getMountCount());
    EXPECT_THROW(makeTable("/Zyb/Foo/Resources"), RMTableExists);
    EXPECT_EQ(1u, tree->getMountCount());
    EXPECT_EQ(t, tree->openServerTable("/Zyb/Foo/Resources", 3));
    EXPECT_EQ(t, tree->findServerTableI("/Zyb/Foo/Resources"));
    RMBaseTable* cached = tree->openCachedTable("/Zyb/Foo/Resources", 3, nullptr);
    EXPECT_NE(t, cached);  // kind counts as well as the name
    tree->closeTable(cached);
    tree->closeTable(t);
    EXPECT_EQ(1u, tree->getMountCount());
    tree->closeTable(t);
    EXPECT_EQ(0u, tree->getMountCount());
    EXPECT_THROW(tree->closeTable(t), RMInvalidTablePointer);

    RMBaseTable* foo = makeTable("Foo");
    EXPECT_STREQ("/Server/Foo", foo->getFullPath());
    EXPECT_STREQ("/Foo", foo->getTableName());
    tree->closeTable(foo);
    EXPECT_THROW(tree->openServerTable("/Missing", 3), RMNoTable);
    EXPECT_EQ(0u, tree->getMountCount());
    tree->deleteServerTable("/Foo");
    tree->deleteServerTable("/Foo");  // missing: success
    EXPECT_THROW(tree->openServerTable("/Foo", 3), RMNoTable);
}

// Local tables live at the registry path given, outside "/Server":
// created, opened again by the same name, moved and deleted.
TEST_F(Tables, LocalTablesUseTheNameAsGiven) {
    RMBaseTable* made = tree->createLocalTable("/Lcl/T", cols.c, 3);
    add(made, "a", 1);
    tree->closeTable(made);
    EXPECT_EQ(0u, tree->getMountCount());
    RMBaseTable* t = tree->openLocalTable("/Lcl/T", 3);
    EXPECT_EQ(1, value(t, "a"));
    EXPECT_EQ(t, tree->openLocalTable("/Lcl/T", 3));
    tree->closeTable(t);
    tree->closeTable(t);
    EXPECT_THROW(tree->createLocalTable("/Lcl/T", cols.c, 3), RMTableExists);
    tree->moveLocalTable("/Lcl/T", "/Lcl/U", 0);
    EXPECT_THROW(tree->openLocalTable("/Lcl/T", 3), RMNoTable);
    t = tree->openLocalTable("/Lcl/U", 3);
    EXPECT_EQ(1, value(t, "a"));
    tree->closeTable(t);
    tree->deleteLocalTable("/Lcl/U");
    tree->deleteLocalTable("/Lcl/U");  // missing: success
    EXPECT_THROW(tree->openLocalTable("/Lcl/U", 3), RMNoTable);
    EXPECT_EQ(0u, tree->getMountCount());
}

TEST_F(Tables, LockSetsAndTheTableLock) {
    RMBaseTable* a = makeTable("/L/A");
    RMBaseTable* b = makeTable("/L/B");
    RMBaseTable* both[] = {a, a};
    RMBaseTable* one[] = {a};
    RMBaseTable* other[] = {b};
    EXPECT_THROW(tree->lockTables(nullptr, 0, nullptr, 0, RM_SCOPE_LOCAL), RMNoTables);
    EXPECT_THROW(tree->lockTables(one, 1, nullptr, 0, RM_SCOPE_GLOBAL), RMNoGlobalScope);
    EXPECT_THROW(tree->lockTables(both, 2, nullptr, 0, RM_SCOPE_LOCAL), RMTableInBothLists);
    EXPECT_THROW(tree->lockTables(one, 1, one, 1, RM_SCOPE_LOCAL), RMTableInBothLists);
    EXPECT_EQ(RM_LOCK_NONE, tree->queryLockMode(a));

    RMLockSet_t set = tree->lockTables(one, 1, other, 1, RM_SCOPE_LOCAL);
    EXPECT_EQ(RM_LOCK_SHARED, tree->queryLockMode(a));
    EXPECT_EQ(RM_LOCK_EXCLUSIVE, tree->queryLockMode(b));
    EXPECT_THROW(tree->lockTables(other, 1, nullptr, 0, RM_SCOPE_LOCAL), RMLockSetActive);
    EXPECT_THROW(a->lock(RM_LOCK_EXCLUSIVE), RMTablesLockedShared);
    b->lock(RM_LOCK_SHARED);  // nests in the exclusive hold
    b->unlock();
    EXPECT_EQ(0, rows(a));  // plain reads still work under the lock set
    EXPECT_THROW(tree->beginTransaction(set), RMTransactionNotSupported);
    EXPECT_THROW(tree->commitTransaction(set), RMNoTransaction);
    EXPECT_THROW(tree->cancelTransaction(set), RMNoTransaction);
    std::thread([&] {
        EXPECT_THROW(tree->unlockTables(set), RMLockSetWrongThread);
        EXPECT_THROW(a->unlock(), RMInternalError);  // holds nothing
        EXPECT_EQ(RM_LOCK_NONE, tree->queryLockMode(a));
    }).join();
    tree->unlockTables(set);
    EXPECT_THROW(tree->unlockTables(set), RMInvalidLockSet);
    RMLockSet_t shared = tree->lockTables(one, 1, nullptr, 0, RM_SCOPE_LOCAL);
    EXPECT_THROW(tree->beginTransaction(shared), RMNoExclusiveTables);
    tree->unlockTables(shared);
    tree->closeTable(a);
    tree->closeTable(b);
}

// Each thread's holds of a table are its own count: another reader's lock
// and unlock leave them alone, only the holder's last unlock lets a writer in.
TEST_F(Tables, SharedHoldsAreCountedForEachThread) {
    RMBaseTable* a = makeTable("/L/H");
    a->lock(RM_LOCK_SHARED);
    a->lock(RM_LOCK_SHARED);
    std::thread([&] {
        a->lock(RM_LOCK_SHARED);
        a->unlock();
        EXPECT_THROW(a->unlock(), RMInternalError);
    }).join();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        a->lock(RM_LOCK_EXCLUSIVE);
        written = true;
        a->unlock();
    });
    a->unlock();
    EXPECT_THROW(a->lock(RM_LOCK_EXCLUSIVE), RMTablesLockedShared);  // one hold left
    EXPECT_FALSE(written.load());
    a->unlock();
    EXPECT_TRUE(qvtest::eventually([&] { return written.load(); }, std::chrono::seconds(60)));
    writer.join();
    EXPECT_THROW(a->unlock(), RMInternalError);
    tree->closeTable(a);
}

TEST_F(Tables, OverlappingLockSetsInOppositeOrdersDoNotDeadlock) {
    RMBaseTable* a = makeTable("/D/A");
    RMBaseTable* b = makeTable("/D/B");
    std::atomic<int> done{0};
    auto worker = [&](RMBaseTable* x, RMBaseTable* y) {
        RMBaseTable* ex[] = {x, y};
        for (int i = 0; i < 1000; ++i)
            tree->unlockTables(tree->lockTables(nullptr, 0, ex, 2, RM_SCOPE_LOCAL));
        ++done;
    };
    std::thread t1(worker, a, b), t2(worker, b, a);
    ASSERT_TRUE(qvtest::eventually([&] { return done == 2; }, std::chrono::seconds(60)));
    t1.join();
    t2.join();
    tree->closeTable(a);
    tree->closeTable(b);
}

// Another process rewrites the server table: "m" is deleted, "a" and then
// "m" again are added, so the server's row indexes no longer match the
// copy's.
void ReorderFromAnotherProcess(const char* table) {
    const pid_t pid = fork();
    if (pid == 0) {
        int rc = 1;
        try {
            RMTree t(kRoot);
            RMBaseTable* s = t.openServerTable(table, 3);
            s->deleteRows("Name == $S", "m");
            for (auto [name, value] : {std::pair<const char*, int>{"a", 100}, {"m", 1}}) {
                qv_value_t n, v, d;
                n.ptr_char = const_cast<char*>(name);
                v.val_int32 = value;
                d.val_int32 = 0;
                s->addRowV(3, "Name", &n, int(QV_CHAR_PTR), "Value", &v, int(QV_INT32), "Node", &d,
                           int(QV_INT32));
            }
            t.closeTable(s);
            rc = 0;
        } catch (...) {
        }
        _exit(rc);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Tables, CachedWritesReachTheServerRowByItsKey) {
    RMBaseTable* server = makeTable("/C/T");
    add(server, "m", 1);
    add(server, "n", 2);
    auto* cached = static_cast<RMCachedTable*>(tree->openCachedTable("/C/T", 3, nullptr));
    ReorderFromAnotherProcess("/C/T");
    qv_value_t v;
    v.val_int32 = 7;
    cached->setFieldByIndex(0, const_cast<char*>("Value"), &v, QV_INT32);
    qv_value_t key;
    char* keyName = const_cast<char*>("Name");
    qv_value_t* kp = &key;
    cached->getFieldsByIndex(0, &keyName, &kp, 1);
    EXPECT_STREQ("m", key.ptr_char);
    free(key.ptr_char);
    tree->invalidateCache("/C/T");  // the server table as it is now
    EXPECT_EQ(7, value(server, "m"));
    EXPECT_EQ(2, value(server, "n"));  // the server's row 0
    EXPECT_EQ(100, value(server, "a"));
    EXPECT_EQ(3, rows(cached));

    // Mode 1: writes stay in the copy until sync().
    cached->setSyncMode(1);
    set(cached, "n", 20);
    EXPECT_EQ(2, value(server, "n"));
    cached->invalidateCache(0);  // keeps the unsynced copy
    EXPECT_EQ(20, value(cached, "n"));
    cached->sync();
    EXPECT_EQ(20, value(server, "n"));
    set(cached, "n", 30);
    cached->invalidateCache(1);  // drops it
    EXPECT_EQ(20, value(cached, "n"));
    tree->closeTable(cached);
    tree->closeTable(server);
}

TEST_F(Tables, ASelectedCopySyncedKeepsTheOtherRows) {
    RMBaseTable* server = makeTable("/C/N");
    add(server, "p", 1, 1);
    add(server, "q", 2, 2);
    add(server, "r", 3, 1);
    auto* cached = static_cast<RMCachedTable*>(tree->openCachedTable("/C/N", 3, "Node == 1"));
    EXPECT_EQ(2, rows(cached));
    cached->setSyncMode(1);
    set(cached, "p", 10);
    qv_value_t n, v, d;
    n.ptr_char = const_cast<char*>("s");
    v.val_int32 = 4;
    d.val_int32 = 1;
    cached->addRowV(3, "Name", &n, int(QV_CHAR_PTR), "Value", &v, int(QV_INT32), "Node", &d,
                    int(QV_INT32));
    cached->sync();
    RMBaseTable* fresh = tree->openServerTable("/C/N", 3);
    EXPECT_EQ(4, rows(server));
    EXPECT_EQ(10, value(server, "p"));
    EXPECT_EQ(2, value(server, "q"));  // another node's row survives
    EXPECT_EQ(3, value(server, "r"));
    EXPECT_EQ(4, value(server, "s"));
    tree->closeTable(fresh);
    tree->closeTable(cached);
    tree->closeTable(server);
}

TEST_F(Tables, AFailedWriteThroughLeavesNoCopy) {
    RMBaseTable* server = makeTable("/C/F");
    add(server, "m", 1);
    tree->closeTable(server);
    auto* cached = static_cast<RMCachedTable*>(tree->openCachedTable("/C/F", 3, nullptr));
    EXPECT_NE(0u, cached->getHandle());
    tree->deleteServerTable("/C/F");
    EXPECT_THROW(set(cached, "m", 5), RMOperError);
    EXPECT_EQ(0u, cached->getHandle());
    tree->closeTable(cached);
}

struct Reports {
    static void cb(void* token, qv_value_t*, rm_match_set_change_t* c, unsigned n) {
        auto* self = static_cast<Reports*>(token);
        for (unsigned i = 0; i < n; ++i)
            self->got.push_back(std::to_string(c[i].rm_match_set_id) + ":" +
                                std::to_string(int(c[i].rm_change_type)));
    }
    std::vector<std::string> take() {
        auto g = got;
        got.clear();
        return g;
    }
    std::vector<std::string> got;
};

TEST_F(Tables, ChangeMonitorsReportRowsEnteringAndLeavingTheSet) {
    RMBaseTable* t = makeTable("/M/T");
    add(t, "x", 5);
    Reports r;
    t->setChangeCallback(Reports::cb, &r);
    t->addChangeMonitor("Value > 10", 1,
                        rm_match_set_monitor_opts_t(RM_MATCH_SET_REMOVE | RM_MATCH_SET_ADD));
    EXPECT_THROW(t->addChangeMonitor("Value > 1", 1, RM_MATCH_SET_REMOVE), RMOperError);
    struct Step {
        int to;
        std::vector<std::string> want;
    } steps[] = {{20, {"1:1"}}, {5, {"1:0"}}, {20, {"1:1"}}, {30, {}}};
    for (auto& s : steps) {
        set(t, "x", s.to);
        EXPECT_EQ(s.want, r.take()) << s.to;
    }
    // A column no monitor names: nothing read, nothing reported.
    qv_value_t k, v;
    k.ptr_char = const_cast<char*>("x");
    v.val_int32 = 9;
    t->setFieldByKey(k, QV_CHAR_PTR, const_cast<char*>("Node"), &v, QV_INT32);
    EXPECT_TRUE(r.take().empty());
    // An added row in the set; one lacking the referenced column is read
    // from the table (its default 0: not in the set).
    add(t, "y", 50);
    EXPECT_EQ(std::vector<std::string>{"1:2"}, r.take());
    qv_value_t n;
    n.ptr_char = const_cast<char*>("z");
    t->addRowV(1, "Name", &n, int(QV_CHAR_PTR));
    EXPECT_TRUE(r.take().empty());
    t->deleteRows("Name == $S", "y");  // deletions report nothing
    EXPECT_TRUE(r.take().empty());

    // Saved values of a change made behind the table's back.
    char** names = nullptr;
    qv_data_type_t* types = nullptr;
    unsigned count = 0;
    t->getCMAttrNames(&names, &types, &count);
    ASSERT_EQ(2u, count);
    std::vector<qv_value_t> old(count);
    for (unsigned i = 0; i < count; ++i)
        if (!strcmp(names[i], "Value"))
            old[i].val_int32 = 30;
        else
            old[i].ptr_char = const_cast<char*>("x");
    {
        // Write 3 through the registry directly.
        qv_value_t three;
        three.val_int32 = 3;
        char* col = const_cast<char*>("Value");
        qv_value_t* vp = &three;
        qv_data_type_t ty = QV_INT32;
        ASSERT_EQ(0, sr_set_fields_by_key(t->getHandle(), k, QV_CHAR_PTR, &col, &vp, &ty, 1));
    }
    t->procCMChangeByKey(k, QV_CHAR_PTR, names, old.data(), count);
    EXPECT_EQ(std::vector<std::string>{"1:0"}, r.take());
    free(names);
    free(types);

    // A blank selection: never an attribute change, every added row.
    t->addChangeMonitor("   ", 2,
                        rm_match_set_monitor_opts_t(RM_MATCH_SET_REMOVE | RM_MATCH_SET_ADD));
    set(t, "x", 40);
    EXPECT_EQ(std::vector<std::string>{"1:1"}, r.take());
    add(t, "w", 1);
    EXPECT_EQ(std::vector<std::string>{"2:2"}, r.take());
    t->removeChangeMonitor(1);
    t->removeChangeMonitor(1);  // unknown: nothing
    t->removeChangeMonitor(2);
    t->getCMAttrNames(&names, &types, &count);
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, names);
    EXPECT_EQ(nullptr, types);
    tree->closeTable(t);
}

// What a monitor cannot evaluate: after a change (a division by zero) the
// monitor is not reported, nor at the next change, whose evaluation before
// fails; a monitored column the caller of procCMChangeByKey did not save
// keeps its current value on both sides.
TEST_F(Tables, ChangeMonitorsSkipWhatCannotBeEvaluated) {
    RMBaseTable* t = makeTable("/M/E");
    add(t, "x", 5);
    Reports r;
    t->setChangeCallback(Reports::cb, &r);
    t->addChangeMonitor("100 / Value > 1", 7, RM_MATCH_SET_REMOVE);
    struct Step {
        int to;
        std::vector<std::string> want;
    } steps[] = {{0, {}}, {50, {}}, {200, {"7:0"}}, {20, {"7:1"}}};
    for (auto& s : steps) {
        set(t, "x", s.to);
        EXPECT_EQ(s.want, r.take()) << s.to;
    }
    // Value changed from 5 to 40 behind the table's back; the caller saved
    // only the key: Value reads 40 before and after (the value last seen,
    // or one made up such as 0, would report the row entering the set).
    t->removeChangeMonitor(7);
    t->addChangeMonitor("Value > 10", 8, RM_MATCH_SET_REMOVE);
    set(t, "x", 5);
    EXPECT_EQ(std::vector<std::string>{"8:0"}, r.take());
    qv_value_t k, v;
    k.ptr_char = const_cast<char*>("x");
    v.val_int32 = 40;
    char* col = const_cast<char*>("Value");
    qv_value_t* vp = &v;
    qv_data_type_t ty = QV_INT32;
    ASSERT_EQ(0, sr_set_fields_by_key(t->getHandle(), k, QV_CHAR_PTR, &col, &vp, &ty, 1));
    char* keyOnly[] = {const_cast<char*>("Name")};
    qv_value_t saved[] = {k};
    t->procCMChangeByKey(k, QV_CHAR_PTR, keyOnly, saved, 1);
    EXPECT_TRUE(r.take().empty());
    t->removeChangeMonitor(8);
    tree->closeTable(t);
}

}  // namespace
