// Rows and fields: sorted insertion, key lookup, deletion, setters, the
// comparison table and the dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "table_fixture.h"

using namespace tabletest;

namespace {

// Every test starts on its own table, which the checkpoint readies for writing before the columns
// go in. Position 0 is the RowChangeCounter column, position 1 the key Name and position 2 Value;
// the tests that address columns by number rely on this order. The assertions sit in SetUp because
// googletest skips a test's body when SetUp fails fatally.
struct RowsTest : ::testing::Test {
    SRTableDat table{nullptr, nullptr};
    void SetUp() override {
        ASSERT_EQ(table.checkpoint(1, 0), 0);
        ASSERT_EQ(addNameValueColumns(table), 0);
    }
};

TEST_F(RowsTest, ThousandRowsInRandomOrderReadBackSorted) {
    std::vector<int> order(1000);
    for (int i = 0; i < 1000; ++i) order[i] = i;
    // The fixed seed gives the same insertion order on each run, so a failure can be repeated.
    // Shuffled keys make rows land before, between and after those already there.
    std::shuffle(order.begin(), order.end(), std::mt19937(47));
    char name[16];
    for (int i : order) {
        // The zero padding makes text order equal number order: k0002 sorts before k0010, whereas
        // k2 would sort after k10. The read-back below needs this to expect key i at row i.
        snprintf(name, sizeof name, "k%04d", i);
        ASSERT_EQ(addNameValueRow(table, name, i), 0) << name;
    }
    ASSERT_EQ(table.getNumberOfRows(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        snprintf(name, sizeof name, "k%04d", i);
        ASSERT_EQ(nameAt(table, i), name);
        ASSERT_EQ(valueOf(table, name), i);
    }
    // Below every key and above every key: not found, no wrap-around.
    qv_value_t low = text("a"), high = text("z");
    // Starting at 99 shows that the call writes the place even when it returns 1 for not found.
    // The place is where the key would be inserted: 0 for "a", which sorts before k0000, and 1000,
    // one past the last row, for "z".
    unsigned at = 99;
    EXPECT_EQ(table.rowIndexForKey(low, at, 8), 1);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(table.rowIndexForKey(high, at, 8), 1);
    EXPECT_EQ(at, 1000u);
}

TEST_F(RowsTest, ScanAndSearchFindTheSameRow) {
    // 7 rows scan linearly, 8 rows search binarily.
    for (int n : {7, 8}) {
        // A table of its own for each size: in the fixture's table the second round would add "a"
        // again and be refused as a duplicate.
        SRTableDat t(nullptr, nullptr);
        ASSERT_EQ(t.checkpoint(1, 0), 0);
        ASSERT_EQ(addNameValueColumns(t), 0);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(addNameValueRow(t, std::string(1, char('a' + i)).c_str(), i), 0);
        for (int i = 0; i < n; ++i) {
            std::string k(1, char('a' + i));
            qv_value_t key = text(k.c_str());
            // Both lookups take the same key and differ only in the last argument, 8 against 0.
            // They must agree on either side of the boundary between 7 and 8 rows, and both start
            // at 99 so that an unwritten result shows.
            unsigned scan = 99, search = 99;
            ASSERT_EQ(t.rowIndexForKey(key, scan, 8), 0);
            ASSERT_EQ(t.rowIndexForKey(key, search, 0), 0);
            EXPECT_EQ(scan, unsigned(i));
            EXPECT_EQ(search, scan);
        }
    }
}

TEST_F(RowsTest, DuplicateKeyIsRefusedAndTheTableUnchanged) {
    ASSERT_EQ(addNameValueRow(table, "b", 1), 0);
    ASSERT_EQ(addNameValueRow(table, "c", 2), 0);
    // The whole dump is compared, so the refused insertion may change nothing that the dump
    // prints. The refused row carries 9 where the stored one has 1, which would also reveal an
    // overwrite.
    std::string before = dumpOf(table);
    EXPECT_EQ(addNameValueRow(table, "b", 9), 406);
    EXPECT_EQ(dumpOf(table), before);
    // A key below all others goes to row 0 and shifts the others up.
    ASSERT_EQ(addNameValueRow(table, "a", 0), 0);
    EXPECT_EQ(nameAt(table, 0), "a");
    EXPECT_EQ(nameAt(table, 1), "b");
}

TEST_F(RowsTest, AddByNamesCases) {
    // The values are matched to the column names by position in the two arrays, and the count says
    // how many pairs are read.
    qv_value_t n = text("x"), v = int32(5);
    char* badNames[] = {const_cast<char*>("Name"), const_cast<char*>("Nope")};
    qv_value_t* values[] = {&n, &v};
    EXPECT_EQ(table.addRow(badNames, values, 2, 0, 0), 410);
    // The counter column may be named in an added row, unlike in the setters by name, which refuse
    // it with 419. Value is left out here, so the row gets that column's default, -1.
    char* withCounter[] = {const_cast<char*>("Name"), const_cast<char*>("RowChangeCounter")};
    EXPECT_EQ(table.addRow(withCounter, values, 2, 0, 0), 0);
    EXPECT_EQ(valueOf(table, "x"), -1);  // not named: the default
    char* valueOnly[] = {const_cast<char*>("Value")};
    qv_value_t* vv[] = {&v};
    EXPECT_EQ(table.addRow(valueOnly, vv, 1, 0, 0), 404);
    // With a count of 1 the second name, "Nope", is not reached. The 404 therefore comes from the
    // null key value, the same code as for a row that does not name its key at all.
    qv_value_t* nullKey[] = {nullptr, &v};
    EXPECT_EQ(table.addRow(badNames, nullKey, 1, 0, 0), 404);
    EXPECT_EQ(table.addRow(nullptr, values, 2, 0, 0), 207);
    EXPECT_EQ(table.addRow(withCounter, values, 0, 0, 0), 410);
    // This table has had no columns added, so there is no key to sort by and the row is refused
    // with 422.
    SRTableDat keyless(nullptr, nullptr);
    EXPECT_EQ(addNameValueRow(keyless, "a", 1), 422);
}

// A NaN has no place in a sorted order: CompareFields gives 0 for NaN against 1.0, as if they were
// equal. The key 1.0 goes in first, and the expected 404 rather than 406 shows that NaN is refused
// as a key, not as a duplicate.
TEST_F(RowsTest, NaNKeyIsRefused) {
    SRTableDat t(nullptr, nullptr);
    ASSERT_EQ(t.checkpoint(1, 0), 0);
    sr_column_struct_t c = column("F", QV_FLOAT64, SR_PRIMARY_KEY);
    ASSERT_EQ(t.addColumns(&c, 1, 1), 0);
    qv_value_t nan{}, one{};
    nan.val_float64 = std::nan("");
    one.val_float64 = 1.0;
    char* names[] = {const_cast<char*>("F")};
    qv_value_t* a[] = {&one};
    qv_value_t* b[] = {&nan};
    EXPECT_EQ(t.addRow(names, a, 1, 0, 0), 0);
    EXPECT_EQ(t.addRow(names, b, 1, 0, 0), 404);
    EXPECT_EQ(t.getNumberOfRows(), 1u);
}

TEST_F(RowsTest, DeleteRowsByIndex) {
    for (const char* k : {"a", "b", "c", "d", "e", "f"}) ASSERT_EQ(addNameValueRow(table, k, 0), 0);
    // The places count rows as they stand before the call: 5 is "f" and 2 is "c", which leaves a,
    // b, d, e.
    unsigned doomed[] = {5, 2};
    ASSERT_EQ(SRTableDat::DeleteRows(&table, doomed, 2), 0);
    ASSERT_EQ(table.getNumberOfRows(), 4u);
    // The next row goes right after the last one (the state check of the
    // next bracket relies on it).
    EXPECT_EQ(table.state().newRowOffset(), 4u * table.getNumberOfColumns() * 8u);
    EXPECT_EQ(nameAt(table, 0), "a");
    EXPECT_EQ(nameAt(table, 1), "b");
    EXPECT_EQ(nameAt(table, 2), "d");
    EXPECT_EQ(nameAt(table, 3), "e");
    // Four rows are left, at places 0 to 3, so 4 is the first place out of range.
    unsigned beyond[] = {4};
    EXPECT_EQ(SRTableDat::DeleteRows(&table, beyond, 1), 408);
}

// Rows deleted together (in one pass) leave the table as the same rows
// deleted one at a time: the same rows in the same order, the same dead
// space of their names, the next row's offset after the last.  A place
// named twice goes once; a place out of range deletes nothing.
TEST_F(RowsTest, RowsDeletedTogetherLeaveWhatDeletingThemOneByOneLeaves) {
    // The cases cover a descending pair, the first row, the last row, a run in the middle, an
    // unsorted list with a repeat, and the whole table. {9, 0, 4, 4, 6} names five places but
    // removes four rows, leaving six.
    const std::vector<std::vector<unsigned>> cases = {
        {5, 2}, {0}, {9}, {1, 2, 3}, {9, 0, 4, 4, 6}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
    auto filled = [](SRTableDat& t) {
        ASSERT_EQ(t.checkpoint(1, 0), 0);
        ASSERT_EQ(addNameValueColumns(t), 0);
        // Row i has a name of i + 1 letters: "a", "bb", "ccc". The dead space thus depends on
        // which rows went, and a wrong row deleted would change the byte count. The first letters
        // keep the rows in order of i.
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(addNameValueRow(t, std::string(size_t(i + 1), char('a' + i)).c_str(), i), 0);
    };
    for (const auto& doomed : cases) {
        SRTableDat together(nullptr, nullptr), one(nullptr, nullptr);
        filled(together);
        filled(one);
        unsigned unused[2];
        {
            // Held, so that neither compacts its dead space before it is compared.
            TableReorganizationControl a(&together), b(&one);
            std::vector<unsigned> places = doomed;
            ASSERT_EQ(SRTableDat::DeleteRows(&together, places.data(), unsigned(places.size())), 0);
            // The one-by-one side needs each place once and in ascending order: {9, 0, 4, 4, 6}
            // becomes {0, 4, 6, 9}.
            std::vector<unsigned> left = doomed;
            std::sort(left.begin(), left.end());
            left.erase(std::unique(left.begin(), left.end()), left.end());
            // Deleting from the highest place down keeps the remaining places valid, since a
            // deletion moves only the rows after it. Going upwards, removing 0 would turn the old
            // row 4 into row 3.
            for (size_t i = left.size(); i-- > 0;)
                ASSERT_EQ(SRTableDat::DeleteRows(&one, &left[i], 1), 0);
            unused[0] = together.state().variableUnusedBytes();
            unused[1] = one.state().variableUnusedBytes();
        }
        const std::string what = ::testing::PrintToString(doomed);
        ASSERT_EQ(together.getNumberOfRows(), one.getNumberOfRows()) << what;
        for (unsigned r = 0; r < one.getNumberOfRows(); ++r)
            EXPECT_EQ(nameAt(together, int(r)), nameAt(one, int(r))) << what;
        EXPECT_EQ(unused[0], unused[1]) << what;
        // Without this, two counts of zero would pass the comparison above and prove nothing about
        // the dead space.
        EXPECT_GT(unused[0], 0u) << what;
        EXPECT_EQ(together.state().newRowOffset(), one.state().newRowOffset()) << what;
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(addNameValueRow(table, std::string(1, char('a' + i)).c_str(), i), 0);
    // Three rows occupy places 0 to 2. Place 0 is valid and comes first, yet it must survive
    // because 3 is refused.
    unsigned mixed[] = {0, 3};
    EXPECT_EQ(SRTableDat::DeleteRows(&table, mixed, 2), 408);
    EXPECT_EQ(table.getNumberOfRows(), 3u);
    EXPECT_EQ(nameAt(table, 0), "a");
}

TEST_F(RowsTest, SettersRefuseKeyAndSystemColumns) {
    ASSERT_EQ(addNameValueRow(table, "a", 1), 0);
    ASSERT_EQ(table.checkpoint(1, 0), 0);
    qv_value_t key = text("a"), v = int32(7), newKey = text("zz");
    EXPECT_EQ(table.setFieldByKey(key, str("Name"), &newKey, 0, 0), 419);
    EXPECT_EQ(table.setFieldByKey(key, str("RowChangeCounter"), &v, 0, 0), 419);
    EXPECT_EQ(table.setFieldByKey(key, str("Nope"), &v, 0, 0), 410);
    EXPECT_EQ(table.setFieldByKey(key, str("Value"), nullptr, 0, 0), 207);
    // An unknown key gives 405, while a row number past the end gives 408 in the next check.
    qv_value_t missing = text("q");
    EXPECT_EQ(table.setFieldByKey(missing, str("Value"), &v, 0, 0), 405);
    EXPECT_EQ(table.setFieldByIndex(1, str("Value"), &v, 0, 0), 408);
    // By position: the key column is refused too, the counter is allowed.
    EXPECT_EQ(table.setFieldByKey(key, 1u, &newKey, 0, 0), 419);
    EXPECT_EQ(table.setFieldByIndex(0, 1u, &newKey, 0, 0), 419);
    unsigned keyColumn[] = {1};
    qv_value_t* keyValues[] = {&newKey};
    EXPECT_EQ(table.setFieldsByIndex(0, keyColumn, 1, keyValues), 419);
    EXPECT_EQ(nameAt(table, 0), "a");
    // Several by position: the key, or a position past the last column,
    // refuses the whole write, the field before it left unwritten.
    unsigned valueThenKey[] = {2, 1}, valueThenNone[] = {2, 9};
    qv_value_t* pair[] = {&v, &newKey};
    EXPECT_EQ(table.setFieldsByIndex(0, valueThenKey, 2, pair), 419);
    EXPECT_THROW(table.setFieldsByIndex(0, valueThenNone, 2, pair),
                 SRTableDat::InvalidRowFieldIndexException);
    EXPECT_EQ(valueOf(table, "a"), 1);
    qv_value_t counter{};
    // 77 is put into the row's counter by position. The later write to Value must replace it with
    // the table's own change counter, which the read of the row's counter below confirms.
    counter.val_uint64 = 77;
    EXPECT_EQ(table.setFieldByIndex(0, 0u, &counter, 1, 5), 0);
    // Setting a field writes the write's change counter into the row.
    EXPECT_EQ(table.setFieldByKey(key, str("Value"), &v, 0, 0), 0);
    qv_value_t rcc{};
    ASSERT_EQ(table.getFieldByIndex(0, str("RowChangeCounter"), &rcc), 0);
    EXPECT_EQ(rcc.val_uint64, table.state().tableChangeCounter());
    EXPECT_EQ(valueOf(table, "a"), 7);
}

TEST_F(RowsTest, SeveralFieldsWrapAroundInTheColumnSearch) {
    ASSERT_EQ(addNameValueRow(table, "a", 3), 0);
    qv_value_t v{}, n{};
    qv_value_t* outs[] = {&v, &n};
    // The names are given in the reverse of column order, so after finding Value the search for
    // Name has to start again from the front.
    char* names[] = {const_cast<char*>("Value"), const_cast<char*>("Name")};
    ASSERT_EQ(table.getFieldsByIndex(0, names, 2, outs), 0);
    EXPECT_EQ(v.val_int32, 3);
    EXPECT_STREQ(n.ptr_char, "a");
    // Text read from a field is handed to the caller, who releases it with FreeField and the
    // field's type.
    SRTableDat::FreeField(QV_CHAR_PTR, n);
    char* bad[] = {const_cast<char*>("Value"), const_cast<char*>("Nope")};
    EXPECT_EQ(table.getFieldsByIndex(0, bad, 2, outs), 410);
}

TEST(CompareFields, Table) {
    Owned o;
    // b3 is a prefix of b5, and the expected -2 equals the length difference 3 - 5. b3 and b3x
    // have the same length and differ in the last byte, 3 against 4.
    qv_value_t b3 = o.binary({1, 2, 3}), b5 = o.binary({1, 2, 3, 4, 5});
    qv_value_t b3x = o.binary({1, 2, 4});
    qv_value_t e1 = o.binary({}), e2 = o.binary({});
    auto i32 = [](int32_t x) { return int32(x); };
    auto u32 = [](uint32_t x) {
        qv_value_t v{};
        v.val_uint32 = x;
        return v;
    };
    auto i64 = [](int64_t x) {
        qv_value_t v{};
        v.val_int64 = x;
        return v;
    };
    auto u64 = [](uint64_t x) {
        qv_value_t v{};
        v.val_uint64 = x;
        return v;
    };
    auto f64 = [](double x) {
        qv_value_t v{};
        v.val_float64 = x;
        return v;
    };
    qv_value_t nan = f64(std::nan(""));
    Owned s;
    // Two values built from the same arguments are still expected to compare as -1, so equality
    // cannot be relied on for QV_SD_PTR.
    qv_value_t sd1 = s.sd(1, "x"), sd2 = s.sd(1, "x");
    // The numbers expose a wrong sign or width. 0xFFFFFFFF read as signed is -1 and would sort
    // below 1, 1 << 63 would likewise turn negative, and 0x100000000 cut to 32 bits becomes 0.
    struct Case {
        qv_value_t a, b;
        qv_data_type_t type;
        int expected;
    } cases[] = {
        {i32(-1), i32(1), QV_INT32, -1},
        {u32(0xFFFFFFFF), u32(1), QV_UINT32, 1},
        {i64(-(1LL << 40)), i64(1), QV_INT64, -1},
        {i64(0x100000000LL), i64(0xFFFFFFFFLL), QV_INT64, 1},
        {u64(1ULL << 63), u64(1), QV_UINT64, 1},
        {f64(1.5), f64(1.5), QV_FLOAT64, 0},
        {nan, f64(1.0), QV_FLOAT64, 0},
        {text("abc"), text("abc"), QV_CHAR_PTR, 0},
        {b3, b5, QV_BINARY_PTR, -2},
        {b3, b3x, QV_BINARY_PTR, -1},
        {e1, e2, QV_BINARY_PTR, 0},
        {sd1, sd2, QV_SD_PTR, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SRTableDat::CompareFields(c.a, c.b, c.type), c.expected) << c.type;
    // Only the sign is checked for differing text, because the size of the result is not part of
    // what callers may expect.
    EXPECT_LT(SRTableDat::CompareFields(text("abc"), text("abd"), QV_CHAR_PTR), 0);
}

TEST(TableDump, SmallTableEqualsGolden) {
    SRTableDat t(SRString(const_cast<char*>("Small")), SR_TRANSIENT, SRString(), nullptr, nullptr,
                 41);
    ASSERT_EQ(t.checkpoint(1, 0), 0);
    ASSERT_EQ(addNameValueColumns(t), 0);
    sr_column_struct_t ratio = column("Ratio", QV_FLOAT64);
    // 0.25 is exact in binary, so printing it brings in no rounding.
    ratio.default_value.val_float64 = 0.25;
    ASSERT_EQ(t.addColumns(&ratio, 1, 1), 0);
    // The larger key goes in first, so the dump must show the rows in key order and not in order
    // of insertion.
    ASSERT_EQ(addNameValueRow(t, "beta", 2), 0);
    ASSERT_EQ(addNameValueRow(t, "alpha", -7), 0);
    std::ifstream golden(std::string(REGENGINE_TEST_DATA) + "/small_table.dump");
    // A missing golden file stops the test here instead of showing up as a difference from an
    // empty text.
    ASSERT_TRUE(golden.good());
    std::string expected((std::istreambuf_iterator<char>(golden)),
                         std::istreambuf_iterator<char>());
    EXPECT_EQ(dumpOf(t), expected);
    // An empty table ends after "Fields by row:" and an empty line.
    SRTableDat empty(nullptr, nullptr);
    std::string d = dumpOf(empty);
    // "Fields by row:" has 14 characters, and with the two line ends that makes the 16 compared.
    EXPECT_EQ(d.substr(d.size() - 16), "Fields by row:\n\n");
}

}  // namespace
