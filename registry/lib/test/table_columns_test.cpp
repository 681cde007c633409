// Columns, selection, merge and compaction of tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "table_fixture.h"
#include "table_selection.h"

using namespace tabletest;

namespace {

// Gives each test a fresh table of five rows whose keys are in order while their values are not: a
// 5, b 11, c 20, d 10, e 42. A condition on Value therefore picks rows that do not all lie side by
// side, and the tests below count on exactly these numbers.
struct ColumnsTest : ::testing::Test {
    SRTableDat table{nullptr, nullptr};
    void SetUp() override {
        ASSERT_EQ(table.checkpoint(1, 0), 0);
        ASSERT_EQ(addNameValueColumns(table), 0);
        const char* names[] = {"a", "b", "c", "d", "e"};
        const int values[] = {5, 11, 20, 10, 42};
        for (int i = 0; i < 5; ++i) ASSERT_EQ(addNameValueRow(table, names[i], values[i]), 0);
    }
};

TEST_F(ColumnsTest, AddingAColumnGivesEveryRowTheDefaultAndDeletingGivesTheRowsBack) {
    std::string before = dumpOf(table);
    sr_column_struct_t note = column("Note", QV_CHAR_PTR, SR_STANDARD, text("none"));
    ASSERT_EQ(table.addColumns(&note, 1, 1), 0);
    for (int r = 0; r < 5; ++r) {
        qv_value_t out{};
        ASSERT_EQ(table.getFieldByIndex(r, str("Note"), &out), 0);
        EXPECT_STREQ(out.ptr_char, "none");
        SRTableDat::FreeField(QV_CHAR_PTR, out);
    }
    EXPECT_EQ(valueOf(table, "e"), 42);
    char* doomed[] = {const_cast<char*>("Note")};
    ASSERT_EQ(table.deleteColumns(doomed, 1), 0);
    EXPECT_EQ(dumpOf(table), before);
}

TEST_F(ColumnsTest, SelectByExpressionKeepsRowCounters) {
    qv_value_t key = text("c"), v = int32(21);
    // A second checkpoint sets the change to c apart from the rows of SetUp: c then carries the
    // table's present counter, b still a lower one.
    ASSERT_EQ(table.checkpoint(1, 0), 0);
    ASSERT_EQ(table.setFieldByKey(key, str("Value"), &v, 0, 0), 0);
    const unsigned long long changed = table.state().tableChangeCounter();
    SRTableDat* result = nullptr;
    // With c now at 21, the values are 5, 11, 21, 10 and 42; d with exactly 10 falls out, so b, c
    // and e remain in key order.
    ASSERT_EQ(table.select(nullptr, 0, result, "Value > 10"), 0);
    // select hands a new table to the caller, who has to delete it; hold does that and is reset
    // for each later result.
    std::unique_ptr<SRTableDat> hold(result);
    ASSERT_EQ(result->getNumberOfRows(), 3u);
    EXPECT_EQ(nameAt(*result, 0), "b");
    EXPECT_EQ(nameAt(*result, 1), "c");
    EXPECT_EQ(nameAt(*result, 2), "e");
    qv_value_t counter{};
    ASSERT_EQ(result->getFieldByIndex(1, str("RowChangeCounter"), &counter), 0);
    EXPECT_EQ(counter.val_uint64, changed);
    ASSERT_EQ(result->getFieldByIndex(0, str("RowChangeCounter"), &counter), 0);
    EXPECT_LT(counter.val_uint64, changed);
    EXPECT_EQ(result->state().tableChangeCounter(), changed + 1);
    // Names: the key always comes along; an unknown name is 410.
    char* names[] = {const_cast<char*>("RowChangeCounter"), const_cast<char*>("Value")};
    ASSERT_EQ(table.select(names, 2, result, "Name == \"e\""), 0);
    hold.reset(result);
    EXPECT_EQ(result->getNumberOfColumns(), 3u);
    EXPECT_EQ(result->getNumberOfRows(), 1u);
    char* unknown[] = {const_cast<char*>("Nope")};
    EXPECT_EQ(table.select(unknown, 1, result, nullptr), 410);
    // The pointer is cleared on failure, so the caller cannot mistake the former result for a new
    // one. The former table still belongs to hold.
    EXPECT_EQ(result, nullptr);
    // Nothing matches: an empty result.
    ASSERT_EQ(table.select(nullptr, 0, result, "Value > 1000"), 0);
    hold.reset(result);
    EXPECT_EQ(result->getNumberOfRows(), 0u);
}

TEST_F(ColumnsTest, SelectionThatDoesNotCompileGivesANegativeCode) {
    // Starts as a pointer that is neither null nor usable, so the null below proves that select
    // itself wrote it; it is never followed.
    SRTableDat* result = reinterpret_cast<SRTableDat*>(1);
    int rc = table.select(nullptr, 0, result, "Value >");
    EXPECT_LT(rc, 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_LT(table.select(nullptr, 0, result, "Unknown == 1"), 0);
    EXPECT_LT(table.deleteRows("Value >"), 0);
    EXPECT_EQ(table.getNumberOfRows(), 5u);
}

TEST_F(ColumnsTest, DeleteRowsBySelection) {
    ASSERT_EQ(table.deleteRows("Value >= 11 && Value < 40"), 0);
    ASSERT_EQ(table.getNumberOfRows(), 3u);
    EXPECT_EQ(nameAt(table, 0), "a");
    EXPECT_EQ(nameAt(table, 1), "d");
    EXPECT_EQ(nameAt(table, 2), "e");
    EXPECT_EQ(table.deleteRows("Value > 1000"), 0);
    EXPECT_EQ(table.getNumberOfRows(), 3u);
    // A null selection means every row. On the table that is then empty the same call is answered
    // with 411, while a selection without a match on a filled table gives 0.
    EXPECT_EQ(table.deleteRows(nullptr), 0);
    EXPECT_EQ(table.getNumberOfRows(), 0u);
    EXPECT_EQ(table.deleteRows(nullptr), 411);
}

// A selection that holds the key to some values finds its rows by the key's
// order; it must find exactly the rows a look at every row finds, whatever
// else the selection asks, for every type a key can have, in select and in
// deleteRows.  Row i holds Key k(i), Value i % 7, Also k(i % 7) (the key's
// type in a column that is not the key) and Row i.
TEST(KeySelection, FindsExactlyWhatAScanFinds) {
    // One selection and the rows it has to find. wanted works out the answer from the row number
    // alone, apart from the engine; keyed is what keyRows has to return for it.
    struct Case {
        std::string selection;
        bool (*wanted)(int i);
        bool keyed = true;  // holds the key to some values: found by the key's order
    };
    // Describes one key type. key builds the value of row i, taking memory from the Owned it is
    // given where the type needs any, so that object has to outlive the use of the value; literal
    // writes the same key as text for a selection.
    struct Kind {
        const char* what;
        qv_data_type_t type;
        // The key of row i as a value and as a literal of the language.
        std::function<qv_value_t(int, Owned&)> key;
        std::function<std::string(int)> literal;
        std::vector<Case> cases;
    };
    auto printed = [](const char* format, auto... args) {
        char out[256];
        std::snprintf(out, sizeof out, format, args...);
        return std::string(out);
    };
    auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
    // Class 5 in the header's low half, the node number in its high half
    // (which no comparison of handles looks at).
    auto handleText = [printed](int i, unsigned node, unsigned cls = 5) {
        return printed("0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", cls, node, unsigned(i), 0u, 0u,
                       7u);
    };
    // One to three bytes, the first i: a length of its own for each third.
    auto binaryText = [printed](int i) {
        // The length follows i % 3: row 42 gives 0x2a, row 43 gives 0x2b00 and row 44 gives
        // 0x2c0000.
        return printed("0x%02x", unsigned(i)) + std::string(size_t(2 * (i % 3)), '0');
    };
    std::vector<Kind> kinds;
    // Row 42 has Value 0, as 42 is six times 7, so adding Value == 0 keeps it and Value == 1
    // removes it. An or with another column, an inequality or a condition on Also does not hold
    // the key to some values, so those expect keyed to be false. A key that no row has, such as
    // k1999, still counts as keyed and finds nothing.
    kinds.push_back(
        {"text",
         QV_CHAR_PTR,
         [printed](int i, Owned& o) {
             std::string s = printed("k%03d", i);
             char* p = static_cast<char*>(o.alloc(s.size() + 1));
             std::memcpy(p, s.c_str(), s.size() + 1);
             return text(p);
         },
         [printed, quoted](int i) { return quoted(printed("k%03d", i)); },
         {{"Key == \"k042\"", [](int i) { return i == 42; }},
          {"Key = \"k042\"", [](int i) { return i == 42; }},
          {"\"k042\" == Key", [](int i) { return i == 42; }},
          {"Key == \"k042\" || Key == \"k007\" || Key == \"zz\"",
           [](int i) { return i == 42 || i == 7; }},
          {"Key == \"k042\" && Value == 0", [](int i) { return i == 42; }},
          {"Key == \"k042\" && Value == 1", [](int) { return false; }},
          {"Key == \"k042\" || Value == 3", [](int i) { return i == 42 || i % 7 == 3; }, false},
          {"Key != \"k042\"", [](int i) { return i != 42; }, false},
          {"Key == \"\"", [](int) { return false; }},
          {"Key == \"k1999\"", [](int) { return false; }},
          {"Also == \"k003\"", [](int i) { return i % 7 == 3; }, false}}});
    // Ranges are keyed here as well as single values. Key > 190 && Value == 2 leaves rows 191 and
    // 198; in the list with 9999 the value without a row is passed over. 4.5 can equal no integer
    // and is not keyed, though the answer is just as empty.
    kinds.push_back(
        {"integer",
         QV_INT32,
         [](int i, Owned&) { return int32(i); },
         [](int i) { return std::to_string(i); },
         {{"Key == 42", [](int i) { return i == 42; }},
          {"Key >= 10 && Key < 15", [](int i) { return i >= 10 && i < 15; }},
          {"Key == 3 || Key == 150 || Key == 9999", [](int i) { return i == 3 || i == 150; }},
          {"Key > 190 && Value == 2", [](int i) { return i > 190 && i % 7 == 2; }},
          {"Key < 0", [](int) { return false; }},
          {"Key == 4 || Value == 5", [](int i) { return i == 4 || i % 7 == 5; }, false},
          {"Key != 4", [](int i) { return i != 4; }, false},
          {"Key == 4.5", [](int) { return false; }, false},
          {"Also == 3", [](int i) { return i % 7 == 3; }, false}}});
    // The node takes no part in equality: row 42 has node 2, yet the literal with node 9 finds it,
    // while class 6 in place of 5 finds nothing. A set after |< and a negated inequality are keyed
    // like plain equality, but an order such as Key > is not keyed for handles.
    kinds.push_back(
        {"handle",
         QV_RSRC_HANDLE_PTR,
         [](int i, Owned& o) {
             auto* h = static_cast<qv_resource_handle_t*>(o.alloc(sizeof(qv_resource_handle_t)));
             h->header_halves[0] = 5;
             h->header_halves[1] = uint16_t(i % 4);  // the node: not part of the key's order
             h->id = qv_resource_id_t{uint32_t(i), 0, 0, 7};
             qv_value_t v{};
             v.ptr_rsrc_handle = h;
             return v;
         },
         [handleText, quoted](int i) { return quoted(handleText(i, unsigned(i % 4))); },
         {{"Key == " + quoted(handleText(42, 2)), [](int i) { return i == 42; }},
          {"Key == " + quoted(handleText(42, 9)), [](int i) { return i == 42; }},
          {quoted(handleText(42, 2)) + " == Key", [](int i) { return i == 42; }},
          {"Key == " + quoted(handleText(500, 0)), [](int) { return false; }},
          {"Key == " + quoted(handleText(42, 2, 6)), [](int) { return false; }},
          {"Key == " + quoted(handleText(3, 3)) + " || Key == " + quoted(handleText(150, 2)) +
               " || Key == " + quoted(handleText(999, 0)),
           [](int i) { return i == 3 || i == 150; }},
          {"Key == " + quoted(handleText(42, 2)) + " && Value == 0", [](int i) { return i == 42; }},
          {"Key == " + quoted(handleText(42, 2)) + " && Value == 1", [](int) { return false; }},
          {"Key == " + quoted(handleText(42, 2)) + " || Value == 3",
           [](int i) { return i == 42 || i % 7 == 3; }, false},
          {"Key |< {" + quoted(handleText(3, 3)) + ", " + quoted(handleText(150, 1)) + "}",
           [](int i) { return i == 3 || i == 150; }},
          {"!(Key != " + quoted(handleText(42, 2)) + ")", [](int i) { return i == 42; }},
          {"Key != " + quoted(handleText(42, 2)), [](int i) { return i != 42; }, false},
          {"Key > " + quoted(handleText(190, 0)), [](int i) { return i > 190; }, false},
          {"Also == " + quoted(handleText(3, 3)), [](int i) { return i % 7 == 3; }, false}}});
    // Equality covers the length too: row 42 is the single byte 2a, so 0x2a00 finds nothing
    // although the first byte agrees. 0xff stands for 255, beyond the last row.
    kinds.push_back(
        {"binary",
         QV_BINARY_PTR,
         [](int i, Owned& o) {
             // The longest key has three bytes. Only the first is written here; those behind it
             // have to be zero to match literals such as 0x2b00.
             auto* b = static_cast<qv_binary_t*>(o.alloc(sizeof(qv_binary_t) + 3));
             b->length = uint32_t(1 + i % 3);
             b->data[0] = static_cast<unsigned char>(i);
             qv_value_t v{};
             v.ptr_binary = b;
             return v;
         },
         [binaryText, quoted](int i) { return quoted(binaryText(i)); },
         {{"Key == \"0x2a\"", [](int i) { return i == 42; }},
          {"Key == \"0x2a00\"", [](int) { return false; }},
          {"Key == \"0x2b00\" || Key == \"0x2c0000\" || Key == \"0xff\"",
           [](int i) { return i == 43 || i == 44; }},
          {"Key == \"0x2a\" && Value == 0", [](int i) { return i == 42; }},
          {"Key == \"0x2a\" || Value == 3", [](int i) { return i == 42 || i % 7 == 3; }, false},
          {"Key != \"0x2a\"", [](int i) { return i != 42; }, false},
          {"Also == \"0x03\"", [](int i) { return i % 7 == 3; }, false}}});
    // Quarters are exact in binary, so a decimal literal can meet a key exactly: 10.5 is row 42.
    // Key > 49 begins after row 196, whose key is 49 itself, and leaves 197 to 199 beside row 0.
    kinds.push_back({"double",
                     QV_FLOAT64,
                     [](int i, Owned&) {
                         qv_value_t v{};
                         v.val_float64 = i * 0.25;
                         return v;
                     },
                     [printed](int i) { return printed("%.17g", i * 0.25); },
                     {{"Key == 10.5", [](int i) { return i == 42; }},
                      {"Key == 10.6", [](int) { return false; }},
                      {"Key >= 2.5 && Key < 3.75", [](int i) { return i >= 10 && i < 15; }},
                      {"Key > 49 || Key == 0", [](int i) { return i > 196 || i == 0; }},
                      {"Key == 10.5 && Value == 1", [](int) { return false; }},
                      {"Key != 10.5", [](int i) { return i != 42; }, false},
                      {"Also == 0.75", [](int i) { return i % 7 == 3; }, false}}});
    // Keys are compared as doubles. The float nearest to 42.1 is about 42.0999985, so the literal
    // 42.1 misses row 42 and only its widened value, printed with 17 digits, finds it. 1e300 lies
    // outside the range of a float and must neither match nor upset the other half of its
    // condition.
    kinds.push_back(
        {"float",
         QV_FLOAT32,
         [](int i, Owned&) {
             qv_value_t v{};
             v.val_float32 = float(i) + 0.1f;
             return v;
         },
         [printed](int i) { return printed("%.17g", double(float(i) + 0.1f)); },
         // A float holds 42.1 only nearly: the double 42.1 is no key.
         {{"Key == 42.1", [](int) { return false; }},
          {"Key == " + printed("%.17g", double(42.1f)), [](int i) { return i == 42; }},
          {"Key > 42.1 && Key < 45",
           [](int i) {
               // Repeats the key's own arithmetic and then compares in double, as the selection
               // does. Row 42 falls just under 42.1 and is out; rows 43 and 44 remain.
               const double k = double(float(i) + 0.1f);
               return k > 42.1 && k < 45;
           }},
          {"Key <= 2.1 || Key >= 1e300", [](int i) { return double(float(i) + 0.1f) <= 2.1; }},
          {"Key > 3.4e38", [](int) { return false; }},
          {"Key != 5", [](int) { return true; }, false}}});
    // Row numbers up to 199 fit into the single byte that starts a binary key, so no two keys are
    // equal.
    const int rows = 200;
    for (const Kind& kind : kinds) {
        for (const Case& c : kind.cases) {
            SCOPED_TRACE(std::string(kind.what) + ": " + c.selection);
            // Built anew for each case, because deleteRows at the end of the case uses the table
            // up.
            SRTableDat table(nullptr, nullptr);
            ASSERT_EQ(table.checkpoint(1, 0), 0);
            sr_column_struct_t cols[] = {column("Key", kind.type, SR_PRIMARY_KEY),
                                         column("Value", QV_INT32), column("Also", kind.type),
                                         column("Row", QV_INT32)};
            ASSERT_EQ(table.addColumns(cols, 4, 1), 0);
            // Rows go in from the last to the first, so the order of arrival is the reverse of the
            // row numbers and the engine has to bring about the key order itself.
            for (int i = rows - 1; i >= 0; --i) {
                Owned o;
                qv_value_t k = kind.key(i, o), v = int32(i % 7), also = kind.key(i % 7, o),
                           row = int32(i);
                char* names[] = {cols[0].name, cols[1].name, cols[2].name, cols[3].name};
                qv_value_t* values[] = {&k, &v, &also, &row};
                ASSERT_EQ(table.addRow(names, values, 4, 0, 0), 0);
            }
            std::vector<int> expected, kept;
            // Each row number goes into exactly one list: expected is what select must return,
            // kept what deleteRows must leave.
            for (int i = 0; i < rows; ++i) (c.wanted(i) ? expected : kept).push_back(i);
            regengine::Selection filter(&table);
            ASSERT_EQ(filter.compile(c.selection.c_str()), 0);
            std::vector<unsigned> candidates;
            // Both ways of searching have to give the same rows, so the results cannot tell which
            // one was used; keyRows is asked directly. Without this check a selection that fell
            // back to looking at every row would pass unnoticed.
            EXPECT_EQ(filter.keyRows(candidates), c.keyed);
            // Reads the Row column, which holds the plain row number for every key type, and sorts
            // it, because tables are ordered by key.
            auto held = [&](SRTableDat& t) {
                std::vector<int> out;
                for (unsigned r = 0; r < t.getNumberOfRows(); ++r) {
                    qv_value_t v{};
                    EXPECT_EQ(t.getFieldByIndex(r, str("Row"), &v), 0);
                    out.push_back(v.val_int32);
                }
                std::sort(out.begin(), out.end());
                return out;
            };
            SRTableDat* result = nullptr;
            ASSERT_EQ(table.select(nullptr, 0, result, c.selection.c_str()), 0);
            std::unique_ptr<SRTableDat> hold(result);
            EXPECT_EQ(held(*result), expected);
            ASSERT_EQ(table.deleteRows(c.selection.c_str()), 0);
            EXPECT_EQ(held(table), kept);
        }
        // The literal of every row finds that row alone.
        SRTableDat table(nullptr, nullptr);
        ASSERT_EQ(table.checkpoint(1, 0), 0);
        sr_column_struct_t cols[] = {column("Key", kind.type, SR_PRIMARY_KEY),
                                     column("Row", QV_INT32)};
        ASSERT_EQ(table.addColumns(cols, 2, 1), 0);
        for (int i = 0; i < rows; ++i) {
            Owned o;
            qv_value_t k = kind.key(i, o), row = int32(i);
            char* names[] = {cols[0].name, cols[1].name};
            qv_value_t* values[] = {&k, &row};
            ASSERT_EQ(table.addRow(names, values, 2, 0, 0), 0);
        }
        // Every thirteenth row from 0 to 195, sixteen in all, which meets each of the binary
        // lengths and handle nodes used above.
        for (int i = 0; i < rows; i += 13) {
            const std::string selection = "Key == " + kind.literal(i);
            SCOPED_TRACE(std::string(kind.what) + ": " + selection);
            SRTableDat* result = nullptr;
            ASSERT_EQ(table.select(nullptr, 0, result, selection.c_str()), 0);
            std::unique_ptr<SRTableDat> hold(result);
            ASSERT_EQ(result->getNumberOfRows(), 1u);
            qv_value_t v{};
            EXPECT_EQ(result->getFieldByIndex(0, str("Row"), &v), 0);
            EXPECT_EQ(v.val_int32, i);
        }
    }
}

// A selection by the values of columns that are not the key leaves out the
// rows whose values lie outside what the selection allows before the
// expression is evaluated on them; it must find exactly the rows a look at
// every row finds, for every fixed-size type, with negative, large and NaN
// values, in select and in deleteRows.  Row i holds Name "n<i>", Row i,
// I32 i - 100, U32 i * 1000, I64 (i - 100) * 2^40, U64 i * 2^56 (wrapping),
// F32 i / 4 and F64 i / 8, but NaN in both at row 77.
TEST(ValueSelection, FindsExactlyWhatAScanFinds) {
    constexpr int kRows = 200;
    // Row 77 has no number in either floating-point column. A comparison with NaN is false except
    // for !=, and predicates below that call these functions get that result from the language
    // itself.
    auto f32 = [](int i) { return i == 77 ? std::nanf("") : float(i) / 4; };
    auto f64 = [](int i) { return i == 77 ? std::nan("") : double(i) / 8; };
    struct Case {
        const char* selection;
        std::function<bool(int)> wanted;
    };
    // Some answers worked out: I32 > 50.5 starts at row 151. I64 < -98 * 2^40 leaves rows 0 and 1.
    // F64 == 9.625 would be row 77, as 77 / 8 is 9.625, but that row holds NaN and nothing is
    // found; for the same reason F32 != 5 keeps row 77. In the last case but one I32 < -80 ends
    // the range at row 19 and F64 > 2 starts it at row 17.
    const Case cases[] = {
        {"I32 > 50", [](int i) { return i - 100 > 50; }},
        {"I32 < -90 || I32 >= 95", [](int i) { return i - 100 < -90 || i - 100 >= 95; }},
        {"I32 == -3 && Row > 0", [](int i) { return i == 97; }},
        {"I32 > 50.5", [](int i) { return i - 100 > 50.5; }},
        {"I32 != 0", [](int i) { return i != 100; }},
        {"!(I32 <= 90)", [](int i) { return i - 100 > 90; }},
        {"I32 * 2 > 150", [](int i) { return (i - 100) * 2 > 150; }},
        {"I32 |< {-100, 0, 5..7, 1000}",
         [](int i) { return i == 0 || i == 100 || (i >= 105 && i <= 107); }},
        {"U32 >= 150000 && U32 < 152000", [](int i) { return i == 150 || i == 151; }},
        {"U32 > 4294967295", [](int) { return false; }},
        {"I64 < -98 * 1099511627776", [](int i) { return i < 2; }},
        {"I64 >= 0 && Row < 110", [](int i) { return i >= 100 && i < 110; }},
        {"U64 >= 0xFF00000000000000", [](int i) { return uint8_t(i) == 0xFF; }},
        {"U64 < 0x0300000000000000", [](int i) { return uint8_t(i) < 3; }},
        {"F32 > 40.1", [&](int i) { return double(f32(i)) > 40.1; }},
        {"F32 >= 10 && F32 <= 10.25", [&](int i) { return f32(i) >= 10 && f32(i) <= 10.25f; }},
        {"F32 != 5", [&](int i) { return !(f32(i) == 5); }},
        {"F64 < 1.5 || F64 > 24.5", [&](int i) { return f64(i) < 1.5 || f64(i) > 24.5; }},
        {"F64 == 9.5", [](int i) { return i == 76; }},
        {"F64 == 9.625", [](int) { return false; }},
        {"F64 > 1e308", [](int) { return false; }},
        {"Row >= 10 && I32 < -80 && F64 > 2", [](int i) { return i >= 17 && i < 20; }},
        {"Name == \"n150\" || I32 == 60", [](int i) { return i == 150 || i == 160; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection);
        SRTableDat table(nullptr, nullptr);
        ASSERT_EQ(table.checkpoint(1, 0), 0);
        sr_column_struct_t cols[] = {column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY),
                                     column("Row", QV_INT32),
                                     column("I32", QV_INT32),
                                     column("U32", QV_UINT32),
                                     column("I64", QV_INT64),
                                     column("U64", QV_UINT64),
                                     column("F32", QV_FLOAT32),
                                     column("F64", QV_FLOAT64)};
        ASSERT_EQ(table.addColumns(cols, 8, 1), 0);
        for (int i = 0; i < kRows; ++i) {
            const std::string name = "n" + std::to_string(i);
            qv_value_t v[8]{};
            v[0] = text(name.c_str());
            v[1].val_int32 = i;
            v[2].val_int32 = i - 100;
            v[3].val_uint32 = uint32_t(i) * 1000;
            v[4].val_int64 = int64_t(i - 100) << 40;
            // The row number becomes the top byte. From row 128 on the value would be negative if
            // it were read as signed, so U64 < 0x0300000000000000 finds just rows 0, 1 and 2 only
            // if the comparison is unsigned. Row 199 reaches 0xC7, which is below 0xFF.
            v[5].val_uint64 = uint64_t(i) << 56;
            v[6].val_float32 = f32(i);
            v[7].val_float64 = f64(i);
            char* names[8];
            qv_value_t* values[8];
            for (int k = 0; k < 8; ++k) {
                names[k] = cols[k].name;
                values[k] = &v[k];
            }
            ASSERT_EQ(table.addRow(names, values, 8, 0, 0), 0);
        }
        // The fixture "n1" < "n10" < ... order is the key's; rows are found
        // by their Row column.
        auto held = [](SRTableDat& t) {
            std::vector<int> out;
            for (unsigned r = 0; r < t.getNumberOfRows(); ++r) {
                qv_value_t v{};
                EXPECT_EQ(t.getFieldByIndex(int(r), str("Row"), &v), 0);
                out.push_back(v.val_int32);
            }
            std::sort(out.begin(), out.end());
            return out;
        };
        std::vector<int> expected, kept;
        for (int i = 0; i < kRows; ++i) (c.wanted(i) ? expected : kept).push_back(i);
        SRTableDat* result = nullptr;
        ASSERT_EQ(table.select(nullptr, 0, result, c.selection), 0);
        std::unique_ptr<SRTableDat> hold(result);
        EXPECT_EQ(held(*result), expected);
        ASSERT_EQ(table.deleteRows(c.selection), 0);
        EXPECT_EQ(held(table), kept);
    }
}

// A table whose client code set is Latin-1: a text of ASCII characters
// alone is kept as it is without the converter (both code sets agree on
// it), any other is converted on its way in and out, and a selection text
// with a Latin-1 character finds the row.
TEST(CodeSets, TextsOutsideAsciiAreConvertedBothWays) {
    // to converts the client's texts on their way in and from, opened with CU_ICONV_FROM_UTF8,
    // converts them back on the way out; the table is given them in this order.
    cu_iconv_t *to = nullptr, *from = nullptr;
    ASSERT_EQ(cu_iconv_open_1("ISO8859-1", 0, &to), 0);
    ASSERT_EQ(cu_iconv_open_1("ISO8859-1", CU_ICONV_FROM_UTF8, &from), 0);
    {
        // The inner block ends the table and the result before the converters are closed.
        SRTableDat table(to, from);
        ASSERT_EQ(table.checkpoint(1, 0), 0);
        sr_column_struct_t cols[] = {column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY),
                                     column("Note", QV_CHAR_PTR)};
        ASSERT_EQ(table.addColumns(cols, 2, 1), 0);
        // e9 and e8 are single Latin-1 bytes; in UTF-8 each of them becomes two bytes, c3 a9 and
        // c3 a8.
        const char* rows[][2] = {{"plain", "ascii only"}, {"caf\xe9", "cr\xe8me"}};
        for (auto& row : rows) {
            qv_value_t name = text(row[0]), note = text(row[1]);
            char* names[] = {cols[0].name, cols[1].name};
            qv_value_t* values[] = {&name, &note};
            ASSERT_EQ(table.addRow(names, values, 2, 0, 0), 0);
        }
        // Stored in UTF-8; keys are looked up as stored.
        const struct {
            const char* key;
            const char* stored;
            const char* read;
        } cases[] = {{"plain", "ascii only", "ascii only"},
                     {"caf\xc3\xa9", "cr\xc3\xa8me", "cr\xe8me"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.key);
            unsigned r = 0;
            ASSERT_EQ(table.rowIndexForKey(text(c.key), r, 0), 0);
            // The row begins at byte r * 3 * 8: the counter, Name and Note take eight bytes each,
            // so row 1 starts at 24. value(2) is Note as it is stored, past any conversion, to be
            // set against what getFieldByKey returns.
            RowRecord row(&table, r * 3 * 8);
            EXPECT_STREQ(static_cast<char*>(row.value(2).value()), c.stored);
            qv_value_t out{};
            ASSERT_EQ(table.getFieldByKey(text(c.key), str("Note"), &out), 0);
            EXPECT_STREQ(out.ptr_char, c.read);
            SRTableDat::FreeField(QV_CHAR_PTR, out);
        }
        SRTableDat* result = nullptr;
        // The condition comes in Latin-1 and the note is stored in UTF-8, so a match means that
        // the selection text was converted before the comparison.
        ASSERT_EQ(table.select(nullptr, 0, result, "Note == \"cr\xe8me\""), 0);
        std::unique_ptr<SRTableDat> hold(result);
        EXPECT_EQ(result->getNumberOfRows(), 1u);
    }
    cu_iconv_close_1(to);
    cu_iconv_close_1(from);
}

TEST(ColumnRules, EdgeCases) {
    InfoDefinition info;
    // The longest name that is taken has 255 bytes; one more is refused. Both strings stay in
    // scope for the whole test, as the columns below are given pointers into them.
    std::string longName(255, 'a'), tooLong(256, 'a');
    // userRequest separates a user's call, 1, from the engine's own, 0: a system column gets 419
    // from the first and is accepted from the second. The refusals split into 404 without a key,
    // 406 for two, 402 for a name used twice, 35 for a type a table cannot hold, and 419 for a
    // name, qualifier or key type that is not allowed or a definition that is absent.
    struct Case {
        const char* what;
        std::vector<sr_column_struct_t> columns;
        unsigned char userRequest;
        int expected;
    } cases[] = {
        {"no key among the first columns", {column("A", QV_INT32)}, 1, 404},
        {"two keys",
         {column("K", QV_INT32, SR_PRIMARY_KEY), column("L", QV_INT32, SR_PRIMARY_KEY)},
         1,
         406},
        {"structured key", {column("K", QV_SD_PTR, SR_PRIMARY_KEY, {}, info.def)}, 1, 419},
        {"array key", {column("K", QV_INT32_ARRAY, SR_PRIMARY_KEY)}, 1, 419},
        {"structured without definition",
         {column("K", QV_INT32, SR_PRIMARY_KEY), column("S", QV_SD_PTR)},
         1,
         419},
        {"system name",
         {column("K", QV_INT32, SR_PRIMARY_KEY), column("RowChangeCounter", QV_INT32)},
         1,
         419},
        {"system qualifier",
         {column("K", QV_INT32, SR_PRIMARY_KEY), column("S", QV_INT32, SR_SYSTEM)},
         1,
         419},
        {"qualifier 0",
         {column("K", QV_INT32, SR_PRIMARY_KEY), column("S", QV_INT32, SR_UNKNOWN_QUALIFIER)},
         1,
         419},
        {"name 1a", {column("1a", QV_INT32, SR_PRIMARY_KEY)}, 1, 419},
        {"name _a", {column("_a", QV_INT32, SR_PRIMARY_KEY)}, 1, 419},
        {"name a b", {column("a b", QV_INT32, SR_PRIMARY_KEY)}, 1, 419},
        {"name a-b", {column("a-b", QV_INT32, SR_PRIMARY_KEY)}, 1, 419},
        {"empty name", {column("", QV_INT32, SR_PRIMARY_KEY)}, 1, 419},
        {"256-byte name", {column(tooLong.c_str(), QV_INT32, SR_PRIMARY_KEY)}, 1, 419},
        {"non-ASCII letter", {column("\xe4x", QV_INT32, SR_PRIMARY_KEY)}, 1, 419},
        {"255-byte name", {column(longName.c_str(), QV_INT32, SR_PRIMARY_KEY)}, 1, 0},
        {"a_1", {column("a_1", QV_INT32, SR_PRIMARY_KEY)}, 1, 0},
        {"duplicate name", {column("K", QV_INT32, SR_PRIMARY_KEY), column("K", QV_INT32)}, 1, 402},
        {"type 0", {column("K", QV_UNKNOWN, SR_PRIMARY_KEY)}, 1, 35},
        {"type 23", {column("K", qv_data_type_t(23), SR_PRIMARY_KEY)}, 1, 35},
        {"structured byte string",
         {column("K", QV_INT32, SR_PRIMARY_KEY), column("B", QV_SBS_PTR)},
         1,
         35},
        {"engine adds a system column", {column("X", QV_UINT64, SR_SYSTEM)}, 0, 0},
    };
    for (Case& c : cases) {
        SRTableDat t(nullptr, nullptr);
        std::string before = dumpOf(t);
        EXPECT_EQ(t.addColumns(c.columns.data(), unsigned(c.columns.size()), c.userRequest),
                  c.expected)
            << c.what;
        // Every refusal comes before the first column is appended.
        if (c.expected) {
            EXPECT_EQ(dumpOf(t), before) << c.what;
        }
    }
    SRTableDat t(nullptr, nullptr);
    // An absent array is answered with 207 even though the count is 1; a count of 0 with a real
    // array gives 410.
    EXPECT_EQ(t.addColumns(nullptr, 1, 1), 207);
    sr_column_struct_t k = column("K", QV_INT32, SR_PRIMARY_KEY);
    EXPECT_EQ(t.addColumns(&k, 0, 1), 410);
    ASSERT_EQ(t.addColumns(&k, 1, 1), 0);
    // Neither of these two is a key, and none is needed: K is already there. The 404 above
    // concerns the first columns of a table alone.
    sr_column_struct_t more[] = {column("A", QV_INT32), column("B", QV_CHAR_PTR)};
    ASSERT_EQ(t.addColumns(more, 2, 1), 0);
    // Renaming and deleting.
    EXPECT_EQ(t.changeColumnName(str("A"), str("B")), 25);
    EXPECT_EQ(t.changeColumnName(str("K"), str("Z")), 25);
    EXPECT_EQ(t.changeColumnName(str("RowChangeCounter"), str("Z")), 25);
    EXPECT_EQ(t.changeColumnName(str("A"), str("1x")), 419);
    EXPECT_EQ(t.changeColumnName(str("A"), str(tooLong.c_str())), 419);
    EXPECT_EQ(t.changeColumnName(str("Q"), str("Z")), 410);
    EXPECT_EQ(t.changeColumnName(str("A"), str("C")), 0);
    // One unknown name refuses the whole call, so C is not deleted although it exists; naming C
    // twice or naming the key is refused in the same way.
    char* two[] = {const_cast<char*>("C"), const_cast<char*>("Nope")};
    EXPECT_EQ(t.deleteColumns(two, 2), 419);
    char* twice[] = {const_cast<char*>("C"), const_cast<char*>("C")};
    EXPECT_EQ(t.deleteColumns(twice, 2), 419);
    char* key[] = {const_cast<char*>("K")};
    EXPECT_EQ(t.deleteColumns(key, 1), 419);
    // RowChangeCounter, K, C and B: the three refused calls have removed nothing.
    EXPECT_EQ(t.getNumberOfColumns(), 4u);
    qv_value_t v = int32(3);
    EXPECT_EQ(t.setColumnDefaultValue(str("K"), v), 25);
    EXPECT_EQ(t.setColumnDefaultValue(str("Nope"), v), 410);
    qv_data_type_t type;
    EXPECT_EQ(t.getColumnType(str("Nope"), type), 1127);
    // type had no value before the call, so getColumnType has to write it even when it fails.
    EXPECT_EQ(type, QV_UNKNOWN);
}

TEST(Merge, ColumnsRowsAndTheWholeCounter) {
    SRTableDat source(nullptr, nullptr), target(nullptr, nullptr);
    ASSERT_EQ(source.checkpoint(1, 0), 0);
    // The number needs 33 bits. Row a must arrive in the target with it; if the counter were cut
    // to 32 bits on the way, the check below would see 5.
    ASSERT_EQ(source.setTableChangeCounter(0x100000005ULL), 0);
    ASSERT_EQ(target.checkpoint(1, 0), 0);
    ASSERT_EQ(addNameValueColumns(source), 0);
    ASSERT_EQ(addNameValueColumns(target), 0);
    sr_column_struct_t extra = column("Extra", QV_CHAR_PTR, SR_STANDARD, text("x"));
    ASSERT_EQ(source.addColumns(&extra, 1, 1), 0);
    ASSERT_EQ(addNameValueRow(source, "a", 1), 0);
    ASSERT_EQ(addNameValueRow(source, "b", 2), 0);
    ASSERT_EQ(addNameValueRow(target, "a", 9), 0);
    // The argument is the target: rows go from source into it. Row a is in both and takes the
    // source's 1 in place of 9, b is added, and Extra comes along as the fourth column beside the
    // counter, Name and Value.
    ASSERT_EQ(source.mergeTable(&target), 0);
    EXPECT_EQ(target.getNumberOfColumns(), 4u);
    EXPECT_EQ(valueOf(target, "a"), 1);
    EXPECT_EQ(valueOf(target, "b"), 2);
    qv_value_t key = text("a"), counter{};
    ASSERT_EQ(target.getFieldByKey(key, str("RowChangeCounter"), &counter), 0);
    EXPECT_EQ(counter.val_uint64, 0x100000005ULL);
    // Another type under the same name: 402 before any row is touched.
    SRTableDat other(nullptr, nullptr);
    sr_column_struct_t cols[] = {column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY),
                                 column("Value", QV_INT64)};
    ASSERT_EQ(other.addColumns(cols, 2, 1), 0);
    std::string before = dumpOf(target);
    EXPECT_EQ(other.mergeTable(&target), 402);
    EXPECT_EQ(dumpOf(target), before);
}

TEST(Compaction, HalfUnusedTriggersReorganizeAndValuesSurvive) {
    SRTableDat t(nullptr, nullptr);
    ASSERT_EQ(t.checkpoint(1, 0), 0);
    ASSERT_EQ(addNameValueColumns(t), 0);
    sr_column_struct_t note = column("Note", QV_CHAR_PTR);
    ASSERT_EQ(t.addColumns(&note, 1, 1), 0);
    char name[16];
    for (int i = 0; i < 20; ++i) {
        snprintf(name, sizeof name, "r%02d", i);
        ASSERT_EQ(addNameValueRow(t, name, i), 0);
    }
    // Each round's notes are ten characters longer than the last, so a new text does not fit into
    // the old one's place and the old bytes become unused.
    std::string longer(40, 'x');
    bool compacted = false;
    for (int round = 0; round < 3 && !compacted; ++round) {
        for (int i = 0; i < 20; ++i) {
            snprintf(name, sizeof name, "r%02d", i);
            qv_value_t key = text(name);
            std::string value = longer + std::to_string(round * 100 + i);
            qv_value_t v = text(value.c_str());
            unsigned before = t.state().variableUnusedBytes();
            ASSERT_EQ(t.setFieldByKey(key, str("Note"), &v, 0, 0), 0);
            // Replacing a text leaves its old bytes unused, so a drop is the sign that the table
            // was reorganized inside this call; nothing unused may be left then. The loop stops
            // here, because later writes would add unused bytes again.
            if (t.state().variableUnusedBytes() < before) {
                compacted = true;
                EXPECT_EQ(t.state().variableUnusedBytes(), 0u);
                break;
            }
        }
        longer += "yyyyyyyyyy";
    }
    ASSERT_TRUE(compacted);
    for (int i = 0; i < 20; ++i) {
        snprintf(name, sizeof name, "r%02d", i);
        EXPECT_EQ(valueOf(t, name), i);
    }
    // While a control lives nothing is compacted; at its end it is.
    unsigned total;
    {
        // Holds compaction back until the end of this block, whose closing brace is the event the
        // checks below depend on.
        TableReorganizationControl control(&t);
        // Long values, then short ones in their place.
        for (const std::string& fill : {std::string(200, 'z'), std::string("s")}) {
            for (int i = 0; i < 20; ++i) {
                snprintf(name, sizeof name, "r%02d", i);
                qv_value_t key = text(name);
                std::string value = fill + std::to_string(i);
                qv_value_t v = text(value.c_str());
                ASSERT_EQ(t.setFieldByKey(key, str("Note"), &v, 0, 0), 0);
            }
        }
        EXPECT_GE(t.state().variableUnusedBytes(), t.state().variableTotalBytes() / 2);
        total = t.state().variableTotalBytes();
    }
    EXPECT_EQ(t.state().variableUnusedBytes(), 0u);
    EXPECT_LT(t.state().variableTotalBytes(), total);
    qv_value_t key = text("r07"), out{};
    ASSERT_EQ(t.getFieldByKey(key, str("Note"), &out), 0);
    EXPECT_STREQ(out.ptr_char, "s7");
    SRTableDat::FreeField(QV_CHAR_PTR, out);
}

}  // namespace

namespace {

// Fields of structured data resolve through the column's stored definition.
TEST(Selection, StructuredDataFields) {
    InfoDefinition info;
    SRTableDat t(nullptr, nullptr);
    ASSERT_EQ(t.checkpoint(1, 0), 0);
    sr_column_struct_t cols[] = {column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY),
                                 column("Info", QV_SD_PTR, SR_STANDARD, {}, info.def)};
    ASSERT_EQ(t.addColumns(cols, 2, 1), 0);
    Owned o;
    const char* labels[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) {
        std::string name = "n" + std::to_string(i);
        qv_value_t n = text(name.c_str()), sd = o.sd(i, labels[i]);
        char* names[] = {const_cast<char*>("Name"), const_cast<char*>("Info")};
        qv_value_t* values[] = {&n, &sd};
        ASSERT_EQ(t.addRow(names, values, 2, 0, 0), 0);
    }
    SRTableDat* result = nullptr;
    // The label finds n1 and the number finds n2, one row through each half of the or.
    ASSERT_EQ(t.select(nullptr, 0, result, "Info.Label == \"two\" || Info.Number == 2"), 0);
    std::unique_ptr<SRTableDat> hold(result);
    ASSERT_EQ(result->getNumberOfRows(), 2u);
    EXPECT_EQ(nameAt(*result, 0), "n1");
    EXPECT_EQ(nameAt(*result, 1), "n2");
    EXPECT_LT(t.select(nullptr, 0, result, "Info.Missing == 1"), 0);
    // Only n0 has a number below 1, so n1 moves up to index 0.
    ASSERT_EQ(t.deleteRows("Info.Number < 1"), 0);
    EXPECT_EQ(t.getNumberOfRows(), 2u);
    EXPECT_EQ(nameAt(t, 0), "n1");
}

}  // namespace
