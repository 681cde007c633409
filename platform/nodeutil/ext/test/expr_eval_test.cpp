// Evaluation of the expression language: one table of expressions with their
// result codes and truth values, checked over the same row in every value
// representation the callers use (client values, stored registry slots, the
// daemon's vector of pointers to protocol forms, a position map).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "expr_fixture.h"
#include "nodeutil/cu_ext.h"

using namespace fixture;

namespace {

// Checks the return code and truth value of expressions compiled against a table of named columns.
// The fixture fills one row with numbers, strings, binaries, handles, structures and arrays, and
// its check method runs each expression over that row as client values, stored slots and a vector,
// which must agree. Other tests damage stored data, share an expression between threads, read
// through a position map, and use a resolver for event names with suffixes.
const qv_resource_handle_t kH1 = {{0x00000005}, {1, 2, 3, 4}};
// Differs from kH1 only in id4, so a comparison has to reach the last word to tell the two apart.
const qv_resource_handle_t kH2 = {{0x00000005}, {1, 2, 3, 9}};

// Each test gets its own instance, so a change to the row does not reach the next test. The order
// of the columns matters: the test of corrupt data addresses Name as 6 and Nodes as 12, so new
// columns belong at the end.
class EvalTable : public ::testing::Test {
  protected:
    void SetUp() override {
        Store& s = store;
        t.add("I32", QV_INT32, i32(-5));
        t.add("U32", QV_UINT32, u32(7));
        t.add("I64", QV_INT64, i64(-3000000000LL));
        // This is 2^64 - 16, above the largest signed 64-bit number. Read as signed it would be
        // -16, and "U64 > 0x7FFFFFFFFFFFFFFF" would come out false; added to itself it no longer
        // fits in 64 bits.
        t.add("U64", QV_UINT64, u64(0xFFFFFFFFFFFFFFF0ULL));
        t.add("F32", QV_FLOAT32, f32(1.5f));
        t.add("F64", QV_FLOAT64, f64(2.25));
        t.add("Name", QV_CHAR_PTR, ptr(s.str("abc")));
        t.add("Bin", QV_BINARY_PTR, ptr(s.bin(std::string("\x01\xab", 2))));
        t.add("RH", QV_RSRC_HANDLE_PTR, ptr(s.handle(kH1)));
        // The field list at the end runs in the same order as the values: Count is 3, Text is "x"
        // and List is {1, 2}.
        t.add("SD", QV_SD_PTR,
              ptr(s.sd({{QV_INT32, i32(3)},
                        {QV_CHAR_PTR, ptr(s.str("x"))},
                        {QV_UINT32_ARRAY, ptr(s.array({u32(1), u32(2)}))}})),
              {{"Count", QV_INT32}, {"Text", QV_CHAR_PTR}, {"List", QV_UINT32_ARRAY}});
        t.add("NodeIDs", QV_UINT64_ARRAY, ptr(s.array({u64(0x10), u64(0x20)})));
        t.add("Names", QV_CHAR_PTR_ARRAY, ptr(s.array({ptr(s.str("a")), ptr(s.str("b"))})));
        qv_structured_data_t* n0 = s.sd({{QV_CHAR_PTR, ptr(s.str("E1"))}, {QV_UINT32, u32(5)}});
        // The column declares Seq but this entry has no such field, so Nodes[1].Seq compiles and
        // then gives 7 when evaluated.
        qv_structured_data_t* n1 = s.sd({{QV_CHAR_PTR, ptr(s.str("E2"))}});  // a short entry
        t.add("Nodes", QV_SD_PTR_ARRAY, ptr(s.array({ptr(n0), ptr(n1)})),
              {{"ErrorClass", QV_CHAR_PTR}, {"Seq", QV_UINT32}});
        // A null pointer stands for an absent value; using it gives 5, which is different from an
        // empty string.
        t.add("Missing", QV_CHAR_PTR, ptr(nullptr));
        t.add("Handles", QV_RSRC_HANDLE_PTR_ARRAY,
              ptr(s.array({ptr(s.handle(kH1)), ptr(s.handle(kH2))})));
        t.add("Empty", QV_INT32_ARRAY, ptr(s.array({})));
        t.add("Host", QV_CHAR_PTR, ptr(s.str("node1.example")));
        // The structure itself is absent while its field is declared, so NoSD.Count compiles and
        // gives 5 when evaluated.
        t.add("NoSD", QV_SD_PTR, ptr(nullptr), {{"Count", QV_INT32}});
        t.add("Zero", QV_UINT32, u32(0));
    }

    // Compiles and evaluates in every representation; all must agree.
    void check(const char* text, int want_rc, int want = 0) {
        SCOPED_TRACE(text);
        cu_expr_t* x = nullptr;
        // Compiled once and run in three modes, so a difference between them can come only from
        // how the values are read.
        ASSERT_EQ(cu_comp_expr_1(text, 0, Table::resolve, &t, &x), 0);
        unsigned n = unsigned(t.cols.size());
        // Both copies must live as long as the loop, because the modes table holds bare pointers
        // into them.
        Table::Stored st = t.stored();
        Table::Vector vec = t.vector();
        struct Mode {
            const char* name;
            unsigned mode;
            const void* values;
            const void* arg1;
        } modes[] = {
            {"client", CU_EXEC_CLIENT, t.row.data(), nullptr},
            {"stored", CU_EXEC_SLOTS, st.slots.data(), st.base()},
            {"vector", CU_EXEC_VECTOR, vec.vals.data(), nullptr},
        };
        for (const Mode& m : modes) {
            SCOPED_TRACE(m.name);
            // -1 is neither truth value, so an evaluation that returns 0 without storing a result
            // fails the comparison below.
            int result = -1;
            int rc = cu_exec_expr_1(x, m.mode, m.values, n, &result, m.arg1);
            EXPECT_EQ(rc, want_rc);
            if (rc == 0) {
                EXPECT_EQ(result, want);
            }
            // The thread's error must agree with the return code. After a success an error object
            // is still expected, with id 0, so an error left by an earlier mode would show up
            // here.
            cu_error_t* e = nullptr;
            cu_get_error_1(&e);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->cu_error_id, want_rc);
            cu_rel_error_1(e);
        }
        cu_free_expr_1(x);
    }

    // The wanted code comes from the compiler, before any value is looked at. x must stay null, so
    // there is nothing to free.
    void compile_fails(const char* text, int want_rc) {
        SCOPED_TRACE(text);
        cu_expr_t* x = nullptr;
        EXPECT_EQ(cu_comp_expr_1(text, 0, Table::resolve, &t, &x), want_rc);
        EXPECT_EQ(x, nullptr);
    }

    Store store;
    Table t;
};

// EvalTable::check compares result only when rc is 0; in rows that expect an error the 0 is a
// filler.
struct Case {
    const char* text;
    int rc;
    int result;
};

// 4294967291 is 2^32 - 5, the 32-bit pattern of -5, yet I32 must not equal it, because operands
// compare by value and not by bits. For the same reason U32 is not equal to -1. A number standing
// alone is true when it is not zero.
TEST_F(EvalTable, NumbersCompareByValueAcrossWidthsSignsAndFloats) {
    const Case cases[] = {
        {"I32 == -5", 0, 1},
        {"I32 < 0", 0, 1},
        {"I32 == 4294967291", 0, 0},
        {"U32 == 7", 0, 1},
        {"U32 = 7", 0, 1},
        {"U32 >= 7.0", 0, 1},
        {"U32 > 6.5", 0, 1},
        {"U32 == 7.5", 0, 0},
        {"I64 < -2999999999", 0, 1},
        {"U64 == 0xFFFFFFFFFFFFFFF0", 0, 1},
        {"U64 > I64", 0, 1},
        {"U64 > 0x7FFFFFFFFFFFFFFF", 0, 1},
        {"I64 < U64", 0, 1},
        {"F32 == 1.5", 0, 1},
        {"F64 > F32", 0, 1},
        {"F32 == 1", 0, 0},
        {"F64 == 2.25", 0, 1},
        {"I32 != -5", 0, 0},
        {"I32 <= -5", 0, 1},
        {"I32 > -5", 0, 0},
        {"F64 >= 2.25e0", 0, 1},
        {"U32 == -1", 0, 0},
        {"Zero", 0, 0},
        {"U32", 0, 1},
    };
    for (const Case& c : cases) check(c.text, c.rc, c.result);
}

// Overflow and division by zero give 8, operands that are not numbers give 6. I64 - U32 is
// -3000000007 and fits, while I64 - U64 falls below the smallest signed 64-bit number. Integer
// division drops the remainder, so 7 / 2 is 3, and a floating-point division by zero is an error,
// not infinity.
TEST_F(EvalTable, ArithmeticIsExactAndReportsOverflowAndDivisionByZero) {
    const Case cases[] = {
        {"I32 + 5 == 0", 0, 1},  {"U32 * 2 - 14 == 0", 0, 1}, {"-I32 == 5", 0, 1},
        {"U32 % 4 == 3", 0, 1},  {"U32 / 2 == 3", 0, 1},      {"F64 * 2 == 4.5", 0, 1},
        {"U32 / 0 == 1", 8, 0},  {"U32 % 0 == 1", 8, 0},      {"F64 / 0 > 1", 8, 0},
        {"U64 + U64 > 0", 8, 0}, {"U64 * U64 > 0", 8, 0},     {"I64 - U64 < 0", 8, 0},
        {"I64 - U32 < 0", 0, 1}, {"Name + 1 == 2", 6, 0},     {"-Name == 1", 6, 0},
    };
    for (const Case& c : cases) check(c.text, c.rc, c.result);
}

// For binaries the length ranks before the bytes: Bin holds 01 ab and is greater than ff, although
// its first byte is smaller. Handle constants may leave out the zero padding. Values of different
// kinds, such as a string and a number, give 6.
TEST_F(EvalTable, StringsBinariesAndHandles) {
    const Case cases[] = {
        {"Name == 'abc'", 0, 1},
        {"Name == \"abc\"", 0, 1},
        {"Name != 'abd'", 0, 1},
        {"Name < 'abd'", 0, 1},
        {"Name == 'ABC'", 0, 0},
        {"Name == 5", 6, 0},
        {"Name > 1", 6, 0},
        {"Name", 0, 1},
        {"Name == Host", 0, 0},
        {"Bin == \"0x01ab\"", 0, 1},
        {"Bin == \"0x01AC\"", 0, 0},
        {"Bin > \"0xff\"", 0, 1},
        {"Bin < \"0x01ab00\"", 0, 1},
        {"Bin", 0, 1},
        {"RH == \"0x0005 0x0000 0x00000001 0x00000002 0x00000003 0x00000004\"", 0, 1},
        {"RH == '0x5 0x0 0x1 0x2 0x3 0x4'", 0, 1},
        {"RH != '0x5 0x0 0x1 0x2 0x3 0x5'", 0, 1},
        {"RH < '0x5 0x0 0x1 0x2 0x3 0x5'", 0, 1},
        {"RH == '0x5 0x0 0x1 0x2 0x3 0x5'", 0, 0},
        // The flags of the header do not make another resource.
        {"RH == '0x4005 0x0 0x1 0x2 0x3 0x4'", 0, 1},
        {"RH", 0, 1},
        {"RH == 5", 6, 0},
    };
    for (const Case& c : cases) check(c.text, c.rc, c.result);
    // Constants set against a handle or a binary are checked when the expression is compiled.
    // Refused are text that is no handle, five numbers where six are needed, a number wider than
    // 32 bits, an odd count of digits and a missing "0x".
    compile_fails("RH == 'abc'", 4);
    compile_fails("RH == '0x5 0x0 0x1 0x2 0x3'", 4);
    compile_fails("RH == '0x5 0x0 0x1 0x2 0x3 0x123456789'", 4);
    compile_fails("Bin == \"0x1\"", 4);
    compile_fails("Bin == \"01ab\"", 4);
}

// A pattern must cover the whole string, so 'b*' does not match "abc". On an array one matching
// element is enough: Names holds "a" and "b" and matches 'b'. The C++ literal with four
// backslashes puts two of them into the expression, and that pattern must not match "abc".
TEST_F(EvalTable, PatternsMatchWithStarQuestionMarkAndEscape) {
    const Case cases[] = {
        {"Host ?= \"*\"", 0, 1},       {"Name ?= 'a*'", 0, 1},      {"Name ?= '?b?'", 0, 1},
        {"Name ?= 'b*'", 0, 0},        {"Name ?= '*c'", 0, 1},      {"Name ?= 'a\\\\*'", 0, 0},
        {"Names ?= 'b'", 0, 1},        {"Names ?= 'c*'", 0, 0},     {"Name ?= 5", 6, 0},
        {"Host ?= '*.example'", 0, 1}, {"Host ?= 'node?.*'", 0, 1},
    };
    for (const Case& c : cases) check(c.text, c.rc, c.result);
}

// Against a scalar, == asks whether an element equals it, so NodeIDs, which holds 0x10 and 0x20,
// equals 0x10. Against another array, length and order count. The operator |< needs one common
// element, and ranges include their ends: {0x5..0x10} meets 0x10. An empty array on either side
// gives 0. A subscript equal to the element count is already out of range and gives 7.
TEST_F(EvalTable, ArraysCompareWholeWithArraysAndContainScalars) {
    const Case cases[] = {
        {"NodeIDs == 0x10", 0, 1},
        {"NodeIDs == 0x30", 0, 0},
        {"NodeIDs != 0x30", 0, 1},
        {"NodeIDs == {0x10,0x20}", 0, 1},
        {"NodeIDs == {0x20,0x10}", 0, 0},
        {"NodeIDs == {0x10}", 0, 0},
        {"NodeIDs == {0x10..0x11}", 0, 0},
        {"NodeIDs |< {0x5..0x10}", 0, 1},
        {"NodeIDs |< {1,2}", 0, 0},
        {"NodeIDs |< 0x20", 0, 1},
        {"NodeIDs|<0x20", 0, 1},
        {"NodeIDs |< {}", 0, 0},
        {"Empty |< {1}", 0, 0},
        {"Empty == {}", 0, 1},
        {"Names |< {'b','c'}", 0, 1},
        {"Names == 'a'", 0, 1},
        {"Names == {'a','b'}", 0, 1},
        {"Names == {\"a\",\"b\",}", 0, 1},
        {"NodeIDs < 5", 6, 0},
        {"NodeIDs[1] == 0x20", 0, 1},
        {"NodeIDs[2] == 0", 7, 0},
        {"Names[0] == 'a'", 0, 1},
        {"Names |< 5", 6, 0},
        {"U32 |< {1..3,5,7,8}", 0, 1},
        {"U32 |< {1..3}", 0, 0},
        {"U32 |< {-3..10}", 0, 1},
        {"Empty", 0, 0},
        {"NodeIDs", 0, 1},
        {"Handles |< '0x5 0x0 0x1 0x2 0x3 0x4'", 0, 1},
        {"Handles == '0x5 0x0 0x1 0x2 0x3 0x9'", 0, 1},
        {"Handles |< {'0x5 0x0 0x1 0x2 0x3 0x7'}", 0, 0},
        {"NodeIDs |< Names", 6, 0},
        {"NodeIDs == NodeIDs", 0, 1},
        {"{1,2} |< U32", 0, 0},
        {"{7} |< U32", 0, 1},
    };
    for (const Case& c : cases) check(c.text, c.rc, c.result);
}

// A subscript past the end and a field that the entry does not carry both give 7, while a
// structure that is absent altogether gives 5.
TEST_F(EvalTable, StructuredDataFieldsAndSubscripts) {
    const Case cases[] = {
        {"SD.Count == 3", 0, 1},
        {"SD.Text == 'x'", 0, 1},
        {"SD.List |< {2}", 0, 1},
        {"SD.List[1] == 2", 0, 1},
        {"SD.List[2] == 2", 7, 0},
        {"Nodes[0].ErrorClass == 'E1'", 0, 1},
        {"Nodes[1].ErrorClass=='E2'", 0, 1},
        {"Nodes[0].Seq == 5", 0, 1},
        {"Nodes[1].Seq == 5", 7, 0},
        {"Nodes[2].ErrorClass == 'E1'", 7, 0},
        {"SD == SD", 0, 1},
        {"SD != SD", 0, 0},
        {"SD == 3", 6, 0},
        {"NoSD.Count == 1", 5, 0},
        {"SD", 0, 1},
        {"(Nodes[0].ErrorClass='E1')&&(Nodes[0].Seq=5)", 0, 1},
    };
    for (const Case& c : cases) check(c.text, c.rc, c.result);
    // These fail on the declared types alone: a field or subscript on a string, a field of an
    // array without a subscript, and a field of a number give 4. A field name that is not declared
    // gives 3.
    compile_fails("Name.x == 1", 4);
    compile_fails("Name[0] == 1", 4);
    compile_fails("SD.Nope == 1", 3);
    compile_fails("Nodes.ErrorClass == 'E1'", 4);
    compile_fails("SD.Count.x == 1", 4);
}

// Operands are evaluated from left to right and only as far as needed, so their order decides the
// result. With Name equal to 'abc', an || that follows is never evaluated and a missing value
// there does no harm; in the opposite order the same expression gives 5. A missing value is not
// false either: negating it still gives 5.
TEST_F(EvalTable, MissingValuesAndShortCircuits) {
    const Case cases[] = {
        {"Missing == 'a'", 5, 0},
        {"Missing == 'a' || Name == 'abc'", 5, 0},
        {"Name == 'abc' || Missing == 'a'", 0, 1},
        {"Name == 'x' && Missing == 'a'", 0, 0},
        {"!(Missing)", 5, 0},
        {"Name == 'abc' && (U32 / 0 == 1)", 8, 0},
        {"Name == 'abc' || (U32 / 0 == 1)", 0, 1},
    };
    for (const Case& c : cases) check(c.text, c.rc, c.result);
}

// U32 is 7, so U32 & 3 is 3 and true, while U32 & 8 is 0 and false. Comparisons bind tighter than
// & and |, which lets "Name == 'abc' & U32 = 7" join two truth values. "!U32 == 0" is true under
// either grouping and so does not settle how ! binds. Floats and strings as bit operands give 6.
TEST_F(EvalTable, LogicalAndBitwiseOperators) {
    const Case cases[] = {
        {"(I32 == -5) && (U32 == 7)", 0, 1},
        {"I32 == 1 || U32 == 7", 0, 1},
        {"!(U32 == 7)", 0, 0},
        {"!U32 == 0", 0, 1},
        {"Name == 'abc' & U32 = 7", 0, 1},
        {"Name == 'x' | U32 == 7", 0, 1},
        {"Name=='abc' & U32=8", 0, 0},
        {"U32 & 3", 0, 1},
        {"U32 & 8", 0, 0},
        {"Zero | 0", 0, 0},
        {"F64 & 1", 6, 0},
        {"Name | 1", 6, 0},
        {"I32 == -5 && U32 == 7 && Name == 'abc' && Host ?= '*'", 0, 1},
    };
    for (const Case& c : cases) check(c.text, c.rc, c.result);
}

TEST_F(EvalTable, BadArgumentsAndCorruptValueData) {
    cu_expr_t* x = nullptr;
    ASSERT_EQ(cu_comp_expr_1("Nodes[0].ErrorClass == 'E1'", 0, Table::resolve, &t, &x), 0);
    int r = 0;
    // This call and the next three must each return 1: a mode that is not accepted, no place for
    // the result, no expression, and slots without a base address.
    EXPECT_EQ(cu_exec_expr_1(x, 3, t.row.data(), unsigned(t.row.size()), &r), 1);
    EXPECT_EQ(cu_exec_expr_1(x, CU_EXEC_CLIENT, t.row.data(), unsigned(t.row.size()), nullptr), 1);
    EXPECT_EQ(cu_exec_expr_1(nullptr, CU_EXEC_CLIENT, t.row.data(), 1, &r), 1);
    EXPECT_EQ(cu_exec_expr_1(x, CU_EXEC_SLOTS, t.row.data(), unsigned(t.row.size()), &r, nullptr),
              1);
    // An id beyond the values handed in.
    EXPECT_EQ(cu_exec_expr_1(x, CU_EXEC_CLIENT, t.row.data(), 3, &r), 13);

    // Stored data whose anchors point outside their blob: never read beyond.
    Table::Stored st = t.stored();
    size_t col = 12;  // Nodes
    // The low 32 bits of the slot are the blob's offset in the variable map. At that offset stands
    // the blob's length in 4 bytes, and the value itself follows.
    uint32_t off = uint32_t(st.slots[col]);
    std::string& vm = st.varmap;
    uint32_t blob_len;
    std::memcpy(&blob_len, &vm[off], 4);
    // First element's anchor: offset at protocol byte 8.
    uint32_t bad = blob_len;  // just past the end
    // The first 4 skips the length word and the 8 leads to the anchor. The blob keeps its true
    // length, so the anchor alone is wrong and has to be noticed as pointing outside.
    std::memcpy(&vm[off + 4 + 8], &bad, 4);
    EXPECT_EQ(
        cu_exec_expr_1(x, CU_EXEC_SLOTS, st.slots.data(), unsigned(st.slots.size()), &r, st.base()),
        13);
    // A count that claims more elements than the blob holds.
    st = t.stored();
    // The fresh copy undoes the earlier damage. The count is the first word after the length, and
    // 0x10000000 is 268435456 elements, far more than this small blob holds, so it must be refused
    // with 13.
    uint32_t huge = 0x10000000;
    std::memcpy(&st.varmap[off + 4], &huge, 4);
    EXPECT_EQ(
        cu_exec_expr_1(x, CU_EXEC_SLOTS, st.slots.data(), unsigned(st.slots.size()), &r, st.base()),
        13);
    cu_free_expr_1(x);

    // A string without its NUL inside the blob.
    ASSERT_EQ(cu_comp_expr_1("Name == 'abc'", 0, Table::resolve, &t, &x), 0);
    st = t.stored();
    off = uint32_t(st.slots[6]);
    // "abc" takes 4 bytes with its NUL. A length of 3 ends the blob just before the NUL, so a
    // reader that looks for the NUL would run past the end.
    uint32_t one = 3;
    std::memcpy(&st.varmap[off], &one, 4);
    EXPECT_EQ(
        cu_exec_expr_1(x, CU_EXEC_SLOTS, st.slots.data(), unsigned(st.slots.size()), &r, st.base()),
        13);
    cu_free_expr_1(x);
}

// A compiled expression is shared by threads without locking.
TEST_F(EvalTable, ThreadsShareOneCompiledExpression) {
    cu_expr_t* x = nullptr;
    ASSERT_EQ(
        cu_comp_expr_1(
            "Nodes[0].ErrorClass == 'E1' && NodeIDs |< {0x20} && (Missing == 'a' || U32 == 7)", 0,
            Table::resolve, &t, &x),
        0);
    Table::Stored st = t.stored();
    std::vector<std::thread> threads;
    // Each thread counts its failures in its own element, so the counters need no lock; they are
    // read only after all threads have been joined.
    std::vector<int> bad(4, 0);
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            for (int n = 0; n < 2000; ++n) {
                int r = 0;
                // Odd threads read client values and even ones stored slots, so both ways of
                // reading use the expression at the same time.
                int rc = k % 2 ? cu_exec_expr_1(x, CU_EXEC_CLIENT, t.row.data(),
                                                unsigned(t.row.size()), &r)
                               : cu_exec_expr_1(x, CU_EXEC_SLOTS, st.slots.data(),
                                                unsigned(st.slots.size()), &r, st.base());
                // The missing value is evaluated first: each thread sees its own error.
                if (rc != 5) ++bad[size_t(k)];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
    cu_free_expr_1(x);
}

// The audit log's records: common fields in fixed slots, template fields
// through the position map, and "Subsystem" as the log's name.
TEST(EvalPositionMap, SlotsThroughThePositionMapAndConstants) {
    // The table only gives names and types here; the values that are evaluated come from the slots
    // array below.
    Table t;
    t.add("Time", QV_INT64, i64(100));
    t.add("Subsystem", QV_CHAR_PTR, ptr(nullptr));
    t.add("SequenceNumber", QV_UINT64, u64(9));
    t.add("Category", QV_UINT32, u32(1));
    t.add("TemplateId", QV_UINT32, u32(4));
    t.add("Detail", QV_CHAR_PTR, ptr(nullptr));
    // Record: slots 0..4 common, slot 5 the template's first field.
    Store s;
    // The padding keeps real data away from offset 0, which stands for no value. The text
    // therefore starts at offset 16, and slot 5 carries that number.
    std::string varmap(16, '\0');
    std::string text = "hello";
    size_t text_off = varmap.size();
    varmap += text;
    varmap.push_back('\0');
    uint64_t slots[6] = {100, 0, 9, 1, 4, text_off};
    const char* logname = "CLOG";
    // Entry k says where variable k is found: a slot number, or -1 with a constant string.
    // Subsystem is variable 1 and so reads logname, while slot 1 stays unused.
    cu_expr_posmap_entry_t map[6] = {{0, nullptr}, {-1, logname}, {2, nullptr},
                                     {3, nullptr}, {4, nullptr},  {5, nullptr}};
    const Case cases[] = {
        {"Subsystem==\"CLOG\" & TemplateId=4", 0, 1},
        {"Subsystem == \"CLOG\" && TemplateId <= 3", 0, 0},
        {"Detail == 'hello' && SequenceNumber == 9 && Time > 50", 0, 1},
        {"Detail ?= 'h*'", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        cu_expr_t* x = nullptr;
        ASSERT_EQ(cu_comp_expr_1(c.text, 0, Table::resolve, &t, &x), 0);
        int r = -1;
        EXPECT_EQ(
            cu_exec_expr_1(x, CU_EXEC_SLOTS | CU_EXEC_POSMAP, slots, 6, &r, varmap.data(), map),
            c.rc);
        EXPECT_EQ(r, c.result);
        cu_free_expr_1(x);
    }
    // An offset of 0 is no value: it reads as the empty string in both
    // slot modes, never as the store's first bytes (here "CLOG", no NUL).
    std::memcpy(varmap.data(), "CLOGCLOGCLOGCLOG", 16);
    slots[5] = 0;
    cu_expr_t* x = nullptr;
    ASSERT_EQ(cu_comp_expr_1("Detail == ''", 0, Table::resolve, &t, &x), 0);
    // map[5] names slot 5, so Detail reaches the same zero offset with the position map and
    // without it.
    for (const int mode : {CU_EXEC_SLOTS | CU_EXEC_POSMAP, CU_EXEC_SLOTS}) {
        int r = -1;
        EXPECT_EQ(cu_exec_expr_1(x, mode, slots, 6, &r, varmap.data(), map), 0) << mode;
        EXPECT_EQ(r, 1) << mode;
    }
    cu_free_expr_1(x);
}

// Event expressions: names carry @P, @R, @PR or @RP; the resolver answers the
// suffix flags as the id, and the values come as {current, previous, raw,
// previous raw}.
struct EventCtx {
    int refused = 0;
    // The first attribute name accepted, empty until then. The resolver refuses a second name, so
    // each compilation needs a fresh context.
    std::string attr;
};

// Returns 0 after filling out, or a code from 1 to 7 for the reason of the refusal. The name is
// taken by its length and need not end in a NUL.
int event_resolver(void* ctx, char* name, unsigned len, unsigned parent, cu_validate_data* out) {
    EventCtx* c = static_cast<EventCtx*>(ctx);
    if (parent != 0xFFFFFFFFu) return 7;
    std::string n(name, len), base = n, suffix;
    size_t at = n.find('@');
    unsigned flags = 0;
    if (at != std::string::npos) {
        base = n.substr(0, at);
        suffix = n.substr(at + 1);
        // The order of these tests decides which code is reported. The first letter is tested
        // before the length and the pair last, so "X" gives 1, "PRX" gives 4 and "PP" gives 3.
        if (suffix.empty()) return 2;
        if (suffix[0] != 'P' && suffix[0] != 'R') return 1;
        if (suffix.size() > 2) return 4;
        if (suffix.size() == 2 && !((suffix == "PR") || (suffix == "RP"))) return 3;
        // P adds 1 and R adds 2, so no suffix, P, R and either pair give 0, 1, 2 and 3, the places
        // of current, previous, raw and previous raw in the vector.
        for (char ch : suffix) flags |= ch == 'P' ? 1 : 2;
    }
    if (base != "PowerStatus" && base != "Quantum") return 5;
    if (!c->attr.empty() && c->attr != base) return 6;
    c->attr = base;
    *out = {base == "Quantum" ? QV_INT32 : QV_UINT32, flags};
    return 0;
}

// The vector makes PowerStatus 1, @P 0, @R 11 and @PR 10, so the raw difference is 1. @RP must
// read the same entry as @PR, the one at index 3.
TEST(EventExpressions, SuffixesSelectTheVectorEntry) {
    qv_value_t vec[4] = {u32(1), u32(0), u32(11), u32(10)};
    const Case cases[] = {
        {"PowerStatus!=PowerStatus@P", 0, 1}, {"PowerStatus@R - PowerStatus@PR > 0", 0, 1},
        {"PowerStatus@RP == 10", 0, 1},       {"(PowerStatus == 1) || (PowerStatus == 0)", 0, 1},
        {"PowerStatus@P == 1", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EventCtx ctx;
        cu_expr_t* x = nullptr;
        ASSERT_EQ(cu_comp_expr_1(c.text, 3, event_resolver, &ctx, &x), 0);
        int r = -1;
        EXPECT_EQ(cu_exec_expr_1(x, CU_EXEC_VECTOR, vec, 4, &r), c.rc);
        EXPECT_EQ(r, c.result);
        cu_free_expr_1(x);
    }
}

// The compiler returns 3 for every refusal; the resolver's own code reaches the caller only as the
// second insert of the error.
TEST(EventExpressions, BadSuffixesAreRefusedWithTheResolversCode) {
    struct Bad {
        const char* text;
        int resolver_code;
    } bad[] = {
        {"PowerStatus@X", 1},   {"PowerStatus@", 2}, {"PowerStatus@PP", 3},
        {"PowerStatus@PRX", 4}, {"Other > 1", 5},    {"PowerStatus == 1 || Quantum", 6},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        EventCtx ctx;
        cu_expr_t* x = nullptr;
        EXPECT_EQ(cu_comp_expr_1(b.text, 3, event_resolver, &ctx, &x), 3);
        cu_error_t* e = nullptr;
        cu_get_error_1(&e);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->cu_error_id, 3);
        ASSERT_EQ(e->cu_arg_cnt, 2u);
        EXPECT_EQ(e->cu_args[1].cu_arg_value.cu_arg_int, b.resolver_code);
        cu_rel_error_1(e);
    }
    // Without the event flag a suffix is a syntax error.
    EventCtx ctx;
    EXPECT_EQ(cu_comp_expr_1("PowerStatus@P == 1", 1, event_resolver, &ctx, nullptr), 2);
    // A lone quantum name is (0, 1, 0); compared with a constant it is not.
    cu_expr_t* x = nullptr;
    unsigned a, b, c;
    // A name kept from the compilation before would make the resolver refuse Quantum with 6, so
    // the context is reset before each one.
    ctx = EventCtx();
    ASSERT_EQ(cu_comp_expr_1("Quantum", 3, event_resolver, &ctx, &x), 0);
    ASSERT_EQ(cu_get_expr_props_1(x, &a, &b, &c), 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(c, 0u);
    cu_free_expr_1(x);
    ctx = EventCtx();
    ASSERT_EQ(cu_comp_expr_1("Quantum@P", 3, event_resolver, &ctx, &x), 0);
    ASSERT_EQ(cu_get_expr_props_1(x, &a, &b, &c), 0);
    // The three numbers are checked at once: 0 + 1 * 10 + 0 * 100 is 10, the same properties that
    // Quantum has without a suffix.
    EXPECT_EQ(a + b * 10 + c * 100, 10u);
    cu_free_expr_1(x);
    ctx = EventCtx();
    ASSERT_EQ(cu_comp_expr_1("Quantum == 1", 3, event_resolver, &ctx, &x), 0);
    ASSERT_EQ(cu_get_expr_props_1(x, &a, &b, &c), 0);
    EXPECT_FALSE(a == 0 && b == 1 && c == 0);
    cu_free_expr_1(x);
}

// The program filters: variables ruser, user (may be absent), args, exec.
TEST(ProgramFilters, AbsentUserNameIsMissingNotAMatch) {
    Table t;
    Store s;
    t.add("ruser", QV_CHAR_PTR, ptr(nullptr));
    t.add("user", QV_CHAR_PTR, ptr(s.str("root")));
    t.add("args", QV_CHAR_PTR_ARRAY, ptr(s.array({ptr(s.str("-d")), ptr(s.str("x"))})));
    t.add("exec", QV_INT32, i32(1));
    cu_expr_t* x = nullptr;
    ASSERT_EQ(cu_comp_expr_1("ruser == 'root'", 8, Table::resolve, &t, &x), 0);
    int r;
    EXPECT_EQ(cu_exec_expr_1(x, CU_EXEC_CLIENT, t.row.data(), 4, &r), 5);
    cu_free_expr_1(x);
    ASSERT_EQ(
        cu_comp_expr_1("user == 'root' && args |< '-d' && exec == 1", 8, Table::resolve, &t, &x),
        0);
    // ruser is still absent, but this filter does not name it; a missing value counts only where
    // it is evaluated.
    EXPECT_EQ(cu_exec_expr_1(x, CU_EXEC_CLIENT, t.row.data(), 4, &r), 0);
    EXPECT_EQ(r, 1);
    cu_free_expr_1(x);
}

}  // namespace
