// Class and resource tables from definitions, and their rebuild when the
// definitions change, on a real tree in the sandbox.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "qvtest/testsupport.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"

using namespace telk_rmf;

namespace {

// Builds tables from one set of definitions, asks for them again with another, and checks both the
// converted values and the absence of leftovers. The fixture gives each of its tests an empty
// tree; makeV1 fills it, while counter and tmpExists show whether a call rebuilt, merely reopened
// or refused. The last test stands outside the fixture, because the process being killed must not
// be the test itself: it drives a helper program through the shell and judges the tree by that
// program's output.
const char kRoot[] = "/var/qv/IW/registry/local_tree";
const char kPath[] = "/Zyb/Sample/Resources";

const int32_t kZero = 0;
const double kHalf = 0.5;
const int64_t kBig = 0;

RMPersAttrDefs V1[] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"Count", QV_INT32, nullptr, &kZero, 1, 0, 2},
    {"Big", QV_INT64, nullptr, &kBig, 1, 0, 2},
};
// Count becomes a FLOAT64 and Weight is added.
RMPersAttrDefs V2[] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"Count", QV_FLOAT64, nullptr, nullptr, 0, 0, 2},
    {"Big", QV_INT64, nullptr, &kBig, 1, 0, 2},
    {"Weight", QV_FLOAT64, nullptr, &kHalf, 1, 0, 2},
};
// Only Count differs from V1, so a refusal can be put down to the INT32 to CHAR_PTR change alone.
RMPersAttrDefs ToText[] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"Count", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"Big", QV_INT64, nullptr, &kBig, 1, 0, 2},
};
// Only Big differs from V1. Whether this change is possible depends on the stored values, not just
// on the types, so the test using it must plant a value too large for INT32.
RMPersAttrDefs Narrow[] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"Count", QV_INT32, nullptr, &kZero, 1, 0, 2},
    {"Big", QV_INT32, nullptr, &kZero, 1, 0, 2},
};

class Schemas : public ::testing::Test {
  protected:
    void SetUp() override {
        // The directory is emptied before the tree is opened on it; tables left by an earlier test
        // would otherwise be reopened or converted instead of created.
        ASSERT_EQ(0,
                  qvtest::shell(std::string("rm -rf ") + kRoot + " && mkdir -p " + kRoot).status);
        tree = new RMTree(kRoot);
    }
    // If SetUp stops at its assertion, tree is still null and the delete does nothing.
    void TearDown() override { delete tree; }

    // Version 1 with rows i = 0..n-1: Count i * 3, Big = big (row 1).
    void makeV1(int n, int64_t big = 7) {
        RMBaseTable* t = RMCreateResourceTable(tree, kPath, V1, 3, "Name", nullptr, 1);
        for (int i = 0; i < n; ++i) {
            std::string name = "r" + std::to_string(i);
            qv_value_t nm, c, b;
            nm.ptr_char = name.data();
            c.val_int32 = i * 3;
            // Row 1 alone carries the chosen value and the others hold 1, so with n below 2 the
            // big argument has no effect.
            b.val_int64 = i == 1 ? big : 1;
            t->addRowV(3, "Name", &nm, int(QV_CHAR_PTR), "Count", &c, int(QV_INT32), "Big", &b,
                       int(QV_INT64));
        }
        tree->closeTable(t);
    }
    // Looks for a table named like the real one plus "_tmp", which must not remain after a
    // rebuild, finished or refused. Only RMNoTable counts as absence; another exception goes on to
    // the test.
    bool tmpExists() {
        try {
            tree->closeTable(tree->openServerTable((std::string(kPath) + "_tmp").c_str(), 3));
            return true;
        } catch (RMNoTable&) {
            return false;
        }
    }
    int64_t counter() {
        RMBaseTable* t = tree->openServerTable(kPath, 3);
        RMTableMetadata* m = t->getMetadata(1);
        // Folds two observations into one number so that a single comparison covers both: a V1
        // table has 3 + 1 columns and yields 4000 plus its change counter. Only equality between
        // two calls is meaningful.
        const int64_t c = m->table_change_counter + m->number_columns * 1000;
        t->freeMetadata(m);
        tree->closeTable(t);
        return c;
    }
    RMTree* tree = nullptr;
};

TEST_F(Schemas, ClassTableHasOneRowAndAResourceTableIsKeyed) {
    const char kind[] = "Sample";
    RMPersAttrDefs cls[] = {{"Variety", QV_UINT32, nullptr, nullptr, 0, 0, 2},
                            {"Kind", QV_CHAR_PTR, nullptr, kind, 1, 0, 2}};
    RMBaseTable* c = RMCreateClassTable(tree, "/Zyb/Sample/Class", cls, 2, "Variety");
    RMTableMetadata* m = c->getMetadata(1);
    EXPECT_EQ(1, m->number_of_rows);
    EXPECT_EQ(3, m->number_columns);  // and RowChangeCounter
    c->freeMetadata(m);
    qv_value_t v;
    c->getFieldByIndex(0, const_cast<char*>("Kind"), &v);
    EXPECT_STREQ("Sample", v.ptr_char);
    // The string read from the table belongs to the caller, who releases it with free.
    free(v.ptr_char);
    tree->closeTable(c);
    // Opened again: not recreated, still one row.
    c = RMCreateClassTable(tree, "/Zyb/Sample/Class", cls, 2, "Variety");
    m = c->getMetadata(0);
    EXPECT_EQ(1, m->number_of_rows);
    c->freeMetadata(m);
    tree->closeTable(c);
}

TEST_F(Schemas, TheOlderDefinitionRecordsMakeTheSameTables) {
    RMPersAttrDefn old[] = {{"Name", QV_CHAR_PTR, nullptr, 0, 0},
                            {"Count", QV_INT32, &kZero, 1, 0}};
    RMBaseTable* t = RMCreateResourceTable(tree, kPath, old, 2, "Name", nullptr);
    EXPECT_EQ(QV_INT32, t->getDataType("Count"));
    tree->closeTable(t);
    RMPersAttrDef cls[] = {{"Variety", QV_UINT32, nullptr, nullptr, 0, 0}};
    t = RMCreateClassTable(tree, "/Zyb/Sample/Class", cls, 1, "Variety");
    RMTableMetadata* m = t->getMetadata(0);
    EXPECT_EQ(1, m->number_of_rows);
    t->freeMetadata(m);
    tree->closeTable(t);
}

TEST_F(Schemas, ANewVersionConvertsEveryValueAndAddsDefaults) {
    makeV1(5);
    const int64_t before = counter();
    tree->closeTable(RMCreateResourceTable(tree, kPath, V1, 3, "Name", nullptr, 1));
    // The counter was read before the second create call, so a rebuild or a write during that call
    // would show as a difference.
    EXPECT_EQ(before, counter());  // identical definitions: only reopened
    EXPECT_FALSE(tmpExists());

    RMBaseTable* t = RMCreateResourceTable(tree, kPath, V2, 4, "Name", nullptr, 1);
    EXPECT_EQ(QV_FLOAT64, t->getDataType("Count"));
    for (int i = 0; i < 5; ++i) {
        std::string name = "r" + std::to_string(i);
        qv_value_t k, c, w;
        k.ptr_char = name.data();
        t->getFieldsByKeyV(k, QV_CHAR_PTR, 2, "Count", &c, "Weight", &w);
        EXPECT_DOUBLE_EQ(i * 3.0, c.val_float64) << name;
        EXPECT_DOUBLE_EQ(0.5, w.val_float64) << name;
    }
    tree->closeTable(t);
    EXPECT_FALSE(tmpExists());
}

TEST_F(Schemas, IncompatibleOrOutOfRangeChangesLeaveTheTableAsItWas) {
    // 1 << 40 is 1099511627776, far above the INT32 maximum of 2147483647. The cast makes the
    // shift happen in 64 bits; in a 32-bit int it would be undefined.
    makeV1(3, int64_t(1) << 40);
    const int64_t before = counter();
    struct Case {
        const char* what;
        RMPersAttrDefs* defs;
    } cases[] = {{"INT32 to CHAR_PTR", ToText}, {"INT64 to INT32 out of range", Narrow}};
    for (auto& c : cases) {
        // Both cases run on the same table, so the second also relies on the first having left it
        // intact.
        EXPECT_THROW(RMCreateResourceTable(tree, kPath, c.defs, 3, "Name", nullptr, 1), RMOperError)
            << c.what;
        EXPECT_EQ(before, counter()) << c.what;
        EXPECT_FALSE(tmpExists()) << c.what;
    }
    RMBaseTable* t = tree->openServerTable(kPath, 3);
    EXPECT_EQ(QV_INT32, t->getDataType("Count"));
    tree->closeTable(t);
}

// Floats become integers truncated toward zero; a non-finite float cannot
// become one, and its rebuild leaves the table as it was.
TEST_F(Schemas, FloatsBackToIntegersTruncateAndNonFiniteOnesAreRefused) {
    makeV1(2);
    auto setCount = [&](const char* name, double x) {
        // Opening with V2 converts the table when it is still V1 and simply reopens it when it is
        // already V2, so the lambda can be called in either state.
        RMBaseTable* t = RMCreateResourceTable(tree, kPath, V2, 4, "Name", nullptr, 1);
        qv_value_t k, c;
        k.ptr_char = const_cast<char*>(name);
        c.val_float64 = x;
        t->setFieldByKey(k, QV_CHAR_PTR, const_cast<char*>("Count"), &c, QV_FLOAT64);
        tree->closeTable(t);
    };
    setCount("r0", 2.7);
    setCount("r1", -2.7);
    RMBaseTable* t = RMCreateResourceTable(tree, kPath, V1, 3, "Name", nullptr, 1);
    // Opposite signs tell truncation from rounding down: 2.7 gives 2 either way, but -2.7 gives -2
    // when truncated and would give -3 when floored.
    for (auto [name, want] : {std::pair<const char*, int>{"r0", 2}, {"r1", -2}}) {
        qv_value_t k, c;
        k.ptr_char = const_cast<char*>(name);
        t->getFieldByKey(k, QV_CHAR_PTR, const_cast<char*>("Count"), &c);
        EXPECT_EQ(want, c.val_int32) << name;
    }
    tree->closeTable(t);
    for (double bad : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
        // The first pass also takes the table from V1 back to V2; since each refusal leaves it at
        // V2, later passes only replace the value. The counter is read after this store so that
        // the store itself is not mistaken for a change by the refused rebuild.
        setCount("r0", bad);
        const int64_t before = counter();
        EXPECT_THROW(RMCreateResourceTable(tree, kPath, V1, 3, "Name", nullptr, 1), RMOperError)
            << bad;
        EXPECT_EQ(before, counter()) << bad;
        EXPECT_FALSE(tmpExists()) << bad;
    }
    t = tree->openServerTable(kPath, 3);
    EXPECT_EQ(QV_FLOAT64, t->getDataType("Count"));
    tree->closeTable(t);
}

// A rebuild killed at every step (every stride-th file-changing call):
// afterwards the table is the old or the new one as a whole, and the next
// start finishes the rebuild.
TEST(SchemaKills, ARebuildKilledAtAnyStepLeavesOldOrNew) {
    delete new RMTree(kRoot);  // nothing of ours stays open
    const std::string node = qvtest::bin("rmf_schema_node");
    const std::string snap = "/tmp/rmf_schema_v1";
    // The 12-row table is built once and copied aside with the helper process finished, giving
    // every kill the same starting state.
    ASSERT_EQ(0, qvtest::shell(std::string("rm -rf ") + kRoot + " " + snap + " && mkdir -p " +
                               kRoot + " && " + node + " v1 12 && cp -a " + kRoot + " " + snap)
                     .status);
    // The crash library comes before the sanitizer's runtime in a sanitized
    // build, which the address sanitizer must be told to accept.
    const std::string preload = std::string("LD_PRELOAD=") + QV_LIB_DIR +
                                "/libregengine_crashkill.so ASAN_OPTIONS='" +
                                qvtest::asan_options_for_preload() + "'";
    // Replaces the whole tree rather than one table, so nothing left by the previous kill can
    // influence the next.
    auto restore = [&] {
        return qvtest::shell(std::string("rm -rf ") + kRoot + " && cp -a " + snap + " " + kRoot)
            .status;
    };
    // An uninterrupted run comes first, to learn how many steps there are to kill at.
    ASSERT_EQ(0, qvtest::shell(preload + " QV_CRASH_REPORT=/tmp/rmf_calls " + node + " v2").status);
    const int total = std::stoi(qvtest::shell("cat /tmp/rmf_calls").out);
    ASSERT_GT(total, 0);
    // Bounds the number of runs: a total of 200 gives stride 5 and 40 runs, 100 gives stride 2 and
    // 50 runs, and up to 79 every step is tried because the division yields 1.
    const int stride = total > 40 ? total / 40 : 1;
    int killed = 0;
    for (int at = 1; at <= total; at += stride) {
        ASSERT_EQ(0, restore());
        auto k = qvtest::shell(preload + " QV_CRASH_AT=" + std::to_string(at) + " " + node + " v2");
        if (k.status != 0) ++killed;
        // The check runs without the preloaded library, so it sees the tree as an ordinary later
        // process would.
        auto c = qvtest::shell(node + " check");
        ASSERT_EQ(0, c.status) << "killed at " << at << ": " << c.out;
        ASSERT_TRUE(c.out == "old 12\n" || c.out == "new 12\n") << c.out;
        // A successful v2 step prints nothing, so the output is the check's line alone; if v2
        // fails, && skips the check and the comparison fails.
        auto again = qvtest::shell(node + " v2 && " + node + " check");
        ASSERT_EQ("new 12\n", again.out) << "after the kill at " << at;
    }
    // Without this the test could pass with every v2 run completing normally and no kill ever
    // tried.
    EXPECT_GT(killed, 0);
}

}  // namespace
