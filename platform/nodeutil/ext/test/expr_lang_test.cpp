// The language as the callers write it: every expression form the system
// builds compiles, malformed text is refused with the right code, and probe,
// same and expand keep their promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "expr_fixture.h"
#include "nodeutil/cu_ext.h"

using namespace fixture;

namespace {

// Attributes the callers' selections name, with their types; NodeNameList is
// the daemon's translated pseudo-attribute.
struct Attr {
    const char* name;
    qv_data_type_t type;
    // A field's id is its place in this list, so an SD built for a test must hold its elements in
    // the same order.
    std::vector<std::pair<const char*, qv_data_type_t>> fields;
};

// An attribute's index is its id, except for NodeNameList, so rows are sized by attrs().size() and
// filled at id_of(name). Code that goes through id_of follows a reordering of the list.
const std::vector<Attr>& attrs() {
    static const std::vector<Attr> a = {
        {"NodeIDs", QV_UINT64_ARRAY, {}},
        {"NodeNameList", QV_CHAR_PTR_ARRAY, {}},
        {"Variety", QV_UINT32, {}},
        {"Name", QV_CHAR_PTR, {}},
        {"Id", QV_UINT32, {}},
        {"ResourceHandle", QV_RSRC_HANDLE_PTR, {}},
        {"AggregateResource", QV_RSRC_HANDLE_PTR, {}},
        {"Cost", QV_UINT32, {}},
        {"Value", QV_INT32, {}},
        {"CommGroup", QV_CHAR_PTR, {}},
        {"ConditionHandle", QV_RSRC_HANDLE_PTR, {}},
        {"EventResponseHandle", QV_RSRC_HANDLE_PTR, {}},
        {"ActiveFlag", QV_UINT32, {}},
        {"ProgramName", QV_CHAR_PTR, {}},
        {"Filter", QV_CHAR_PTR, {}},
        {"Nodes",
         QV_SD_PTR_ARRAY,
         {{"ResourceHandle", QV_RSRC_HANDLE_PTR},
          {"ErrorClass", QV_CHAR_PTR},
          {"CSPTimestamp", QV_CHAR_PTR_ARRAY},
          {"OrigTimestamp", QV_CHAR_PTR},
          {"ErrLogSeqNum", QV_UINT32}}},
        {"FRUList",
         QV_SD_PTR_ARRAY,
         {{"LocCode", QV_CHAR_PTR},
          {"PartNum", QV_CHAR_PTR},
          {"RefCode", QV_CHAR_PTR},
          {"LocCodeV3", QV_CHAR_PTR_ARRAY}}},
        {"Status", QV_CHAR_PTR, {}},
        {"ChangeCounter", QV_UINT32, {}},
        {"Hostname", QV_CHAR_PTR, {}},
        {"UniversalId", QV_UINT64, {}},
        {"ManagerType", QV_CHAR_PTR, {}},
        {"Subsystem", QV_CHAR_PTR, {}},
        {"TemplateId", QV_UINT32, {}},
        {"NodeNumber", QV_UINT32, {}},
        {"ConfigChanged", QV_UINT32, {}},
        {"PowerStatus", QV_UINT32, {}},
        {"ResourceDefined", QV_UINT32, {}},
        {"ResourceUndefined", QV_UINT32, {}},
        {"Locator", QV_CHAR_PTR, {}},
        {"Percent", QV_FLOAT64, {}},
        {"Level", QV_INT64, {}},
    };
    return a;
}

// Far beyond the index of the attributes, so it cannot clash with one, and it has no place in a
// row either: expressions with NodeNameList are compiled, probed and expanded in these tests but
// not evaluated.
constexpr uint32_t kNodeNameListId = 0x7FFFFFFF;

// Everything from '@' on is dropped before the lookup, so PowerStatus@P resolves as PowerStatus;
// whether a suffix is allowed is left to the compiler. The parent is an attribute id, and one past
// the list, as kNodeNameListId is, gives -1.
int any_resolver(void*, char* name, unsigned len, unsigned parent, cu_validate_data* out) {
    std::string n(name, len);
    size_t at = n.find('@');
    if (at != std::string::npos) n.resize(at);
    const auto& a = attrs();
    if (parent != 0xFFFFFFFFu) {
        if (parent >= a.size()) return -1;
        const auto& f = a[parent].fields;
        for (size_t k = 0; k < f.size(); ++k)
            if (n == f[k].first) return *out = {f[k].second, uint32_t(k)}, 0;
        return -1;
    }
    for (size_t k = 0; k < a.size(); ++k)
        if (n == a[k].name) {
            *out = {a[k].type, n == "NodeNameList" ? kNodeNameListId : uint32_t(k)};
            return 0;
        }
    return -1;
}

// A failed lookup is reported but still returns 0, the id of the first attribute, since d starts
// zeroed. The name is copied because the resolver takes a non-const char*.
uint32_t id_of(const char* name) {
    cu_validate_data d{};
    std::string n = name;
    EXPECT_EQ(any_resolver(nullptr, n.data(), unsigned(n.size()), 0xFFFFFFFFu, &d), 0);
    return d.id;
}

// Reports a failure without stopping the test and returns null then, so a test that must not go on
// has to assert on the pointer. The caller frees the result.
cu_expr_t* compile(const std::string& text, unsigned flags = 0) {
    cu_expr_t* x = nullptr;
    int rc = cu_comp_expr_1(text.c_str(), flags, any_resolver, nullptr, &x);
    EXPECT_EQ(rc, 0) << text;
    return x;
}

// Just the success of the compile is checked for these. Among them are a trailing comma in a set,
// '=' beside '==', a lone value after |<, both quote styles and escaped quotes, so a grammar
// change that drops one of these shows up here.
const char* const kSelections[] = {
    // Selection prefixes of the daemon.
    "(Locator |< {3}) && (Name == 'x')",
    "(NodeIDs |< {0x00000000000000ab}) && (Name == 'x')",
    "(Variety |< {1..3,5,7,8}) && (NodeIDs |< {0x0000000000000001}) && (Name == 'x')",
    "(Variety |< {1,2,}) && (Name == 'x')",
    "(NodeIDs |< {0x0000000000000001})",
    // Command-line forms.
    "Name=='n1'",
    "(Name=='n1')&&(NodeNameList|<{\"node1\"})",
    "NodeNameList|<{\"node1\"}",
    // Templates after expansion.
    "Name == \"abc\" && Id == 7",
    "ResourceHandle == \"0x0005 0x0000 0x00000001 0x00000002 0x00000003 0x00000004\"",
    "Id == 5",
    "Cost > 5",
    "Id == 0x000000ff",
    "Value > 10",
    "(Name == \"a\") && (AggregateResource != \"0x1 0x0 0x1 0x2 0x3 0x4\")",
    "AggregateResource == '0x0005 0x0000 0x00000001 0x00000002 0x00000003 0x00000004'",
    "ResourceHandle == \"0x1 0x0 0xa 0xb 0xc 0xd\"",
    "NodeIDs |< {0x1f}",
    "NodeIDs |< 0x1f",
    "NodeIDs|<0x1f",
    "Name == \"pd\"",
    "CommGroup == \"cg1\" && NodeIDs |< 0x1f",
    "CommGroup==\"cg1\"",
    "Name==\"n\"",
    "NodeIDs=={0x1f}",
    "Name==\"n\"",
    "NodeNameList |< {\"a\",\"b\"}",
    "NodeNameList |< {\"a\",\"b\"}&&(Name == 'x')",
    "Name == \"ZAZI\"",
    "Subsystem == \"ZAZI\" && TemplateId <= 12",
    "(ConditionHandle == \"0x1 0x0 0x1 0x2 0x3 0x4\") && (ActiveFlag == 1)",
    "ConditionHandle==\"0x1 0x0 0x1 0x2 0x3 0x4\" && EventResponseHandle==\"0x1 0x0 0x1 0x2 0x3 "
    "0x5\"",
    "NodeIDs==0x00000000000000ab",
    // Program patterns.
    "ProgramName == \" \"",
    "ProgramName == \" \" && Filter == \" \"",
    "(NodeIDs |< {1}) && (ProgramName == \" \")",
    "(NodeIDs |< {1}) && (ProgramName == \" \" && Filter == \" \")",
    "(Variety |< {1}) && (ProgramName == \" \")",
    "(Variety |< {1}) && (ProgramName == \" \" && Filter == \" \")",
    "(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == \" \")",
    "(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == \" \" && Filter == \" \")",
    "ProgramName == 'x'",
    "ProgramName == 'x' && Filter == 'f'",
    "ProgramName == 'a' || ProgramName == 'b'",
    // Service events.
    "Nodes[0].ResourceHandle=='0x1 0x0 0x1 0x2 0x3 0x4'",
    "Status==\"Open\"",
    "Status==\"Open\" && FRUList[0].LocCode==\"U1\" && FRUList[0].PartNum==\"P\" && "
    "FRUList[1].RefCode==\"R\"",
    "Status==\"Open\" && FRUList[0].LocCodeV3=={\"a\",\"b\"}",
    "Status==\"Open\" && FRUList[0].LocCodeV3=={}",
    "(Nodes[0].ErrorClass='E')&&(Nodes[0].CSPTimestamp|<{'t'})",
    "(Nodes[0].OrigTimestamp='t')&&(Nodes[0].ErrLogSeqNum=5)",
    "Status==\"a \\\"quoted\\\" \\\\ one\"",
    "ChangeCounter > 0",
    "ChangeCounter<5 && Nodes[0].ErrorClass=='E'",
    "Nodes[0].ErrorClass=='E'",
    "ChangeCounter<5",
    "NodeNameList='n1'",
    // Managed nodes.
    "Hostname?=\"*\"",
    "Hostname==\"h\"",
    "UniversalId==0x00000000000000ab",
    "Hostname == \"h\" && ManagerType == \"Dyx\"",
    // Audit log.
    "Name == \"CLOG\"",
    "Subsystem==\"CLOG\" & TemplateId=3",
    "Name == 'n'",
    "Name=='n'&&NodeNameList|<{'a','b'}",
    "Subsystem == \"CLOG\" && TemplateId == 3",
    // Numbers of every written form.
    "Value == -5",
    "Value == +5",
    "Percent > 1e+20",
    "Percent < .5",
    "Percent >= 1.5E-3",
    "Level == -9223372036854775808",
    "UniversalId == 18446744073709551615",
    "Value == 007",
};

// These compile with flags 3 instead of 1. They add a bare attribute as the whole condition and
// suffixes such as @P, @R and @PR. Status is a string in attrs(), so Status == 1 also shows that
// comparing a string with a number is not refused at compile time.
const char* const kEvents[] = {
    "ConfigChanged",
    "(Status == 1) || (Status == 0) || (Status == 127)",
    "(Status==1) || (Status==0) || (Status==127)",
    "(PowerStatus == 1) || (PowerStatus == 0)",
    "PowerStatus!=PowerStatus@P",
    "ResourceDefined",
    "ResourceUndefined",
    "PowerStatus@R - PowerStatus@PR > 10",
    "PowerStatus@RP",
    "-PowerStatus < 3 * 2 / 1 % 5",
};

TEST(Language, EveryFormTheSystemWritesCompiles) {
    for (const char* s : kSelections) {
        cu_expr_t* x = compile(s, 1);
        cu_free_expr_1(x);
    }
    for (const char* s : kEvents) {
        cu_expr_t* x = compile(s, 3);
        cu_free_expr_1(x);
    }
    // A blank selection is the caller's "none"; the language refuses it.
    EXPECT_EQ(cu_comp_expr_1("   ", 0, any_resolver, nullptr, nullptr), 2);
}

// Code 2 is for malformed text, 3 for a name the resolver does not know, 4 for a reversed range.
// The offset counts bytes from the start of the text: in "Cost > $$5" the first $ is byte 7. An
// unterminated string is reported at its opening quote, byte 8, and a missing closing parenthesis
// at the end of the text, byte 12.
TEST(Language, MalformedTextIsRefusedWithPositionAndToken) {
    struct Bad {
        const char* text;
        int rc;
        int offset;  // -1: not checked
    } bad[] = {
        {"Cost > $$5", 2, 7},
        {"Cost < 1 < 2", 2, 9},
        {"Name == == 'x'", 2, 8},
        {"Name ==", 2, 7},
        {"Name == 'x", 2, 8},
        {"(Name == 'x'", 2, 12},
        {"Name == 'x')", 2, 11},
        {"{1,\"a\"} |< Name", 2, -1},
        {"Name == 'a\\q'", 2, 10},
        {"Cost == 12abc", 2, 8},
        {"Cost == 0x", 2, 8},
        {"Cost == 0x1FFFFFFFFFFFFFFFF", 2, 8},
        {"Cost == 18446744073709551616", 2, 8},
        {"Cost == 1.", 2, 8},
        {"Cost == 1e", 2, 8},
        {"__Other == 1", 2, 0},
        {"Name@P == 'x'", 2, 0},
        {"Cost == 1 Cost", 2, 10},
        {"Cost # 1", 2, 5},
        {"Cost |< {3..1}", 4, -1},
        {"Cost |< {1..'a'}", 2, -1},
        {"NodeIDs[x] == 1", 2, 8},
        {"Name.3 == 1", 2, 4},
        {"Unknown == 1", 3, -1},
        {"", 2, 0},
        {"Cost == - 'x'", 0, -1},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        cu_expr_t* x = nullptr;
        int rc = cu_comp_expr_1(b.text, 0, any_resolver, nullptr, &x);
        EXPECT_EQ(rc, b.rc);
        // The negated string in the last row compiles, so there is an expression to free and no
        // error to fetch.
        if (rc == 0) {
            cu_free_expr_1(x);
            continue;
        }
        EXPECT_EQ(x, nullptr);
        // This is the record of the compile just above: its id must repeat the return code, and
        // its first argument holds the offset as an int. The object is handed back with
        // cu_rel_error_1.
        cu_error_t* e = nullptr;
        cu_get_error_1(&e);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->cu_error_id, b.rc);
        EXPECT_STREQ(e->cu_msg_cat, "qv_cu.cat");
        if (b.offset >= 0) {
            ASSERT_GE(e->cu_arg_cnt, 1u);
            EXPECT_EQ(e->cu_args[0].cu_arg_value.cu_arg_int, b.offset);
        }
        cu_rel_error_1(e);
    }
}

// Code 14 reports an exceeded limit. The cases bracket the limits rather than pin them: 200
// parentheses pass and 256 fail, 300 negations fail, and so does a string of 70000 characters.
TEST(Language, SizeAndNestingLimits) {
    std::string deep(256, '(');
    deep += "Cost == 1";
    deep += std::string(256, ')');
    cu_expr_t* x = nullptr;
    EXPECT_EQ(cu_comp_expr_1(deep.c_str(), 0, any_resolver, nullptr, &x), 14);
    std::string ok(200, '(');
    ok += "Cost == 1" + std::string(200, ')');
    EXPECT_EQ(cu_comp_expr_1(ok.c_str(), 0, any_resolver, nullptr, &x), 0);
    cu_free_expr_1(x);
    std::string nots(300, '!');
    EXPECT_EQ(cu_comp_expr_1((nots + "Cost").c_str(), 0, any_resolver, nullptr, nullptr), 14);
    std::string big = "Name == '" + std::string(70000, 'a') + "'";
    EXPECT_EQ(cu_comp_expr_1(big.c_str(), 0, any_resolver, nullptr, nullptr), 14);
    // A long flat chain is not nesting.
    std::string chain = "Cost == 0";
    // The chain adds operators but no parentheses. 2000 comparisons pass here, and the same string
    // extended to 5000 below is refused.
    for (int k = 1; k < 2000; ++k) chain += " || Cost == " + std::to_string(k);
    EXPECT_EQ(cu_comp_expr_1(chain.c_str(), 0, any_resolver, nullptr, &x), 0);
    cu_free_expr_1(x);
    // ... but its depth is bounded, so evaluation cannot exhaust the stack.
    for (int k = 2000; k < 5000; ++k) chain += "||Cost==" + std::to_string(k);
    EXPECT_EQ(cu_comp_expr_1(chain.c_str(), 0, any_resolver, nullptr, &x), 14);
}

TEST(Language, CompiledBlockUsesTheCallersMemoryFunctions) {
    // Only lambdas without captures convert to function pointers, so the counters are static; the
    // reset lets the test run more than once in one process.
    static int allocs, frees;
    allocs = frees = 0;
    // The realloc function is not counted, so a block that grows while it is built still shows up
    // as one allocation.
    cu_mem_funcs_t mf = {[](size_t n) {
                             ++allocs;
                             return malloc(n);
                         },
                         [](void* p) {
                             ++frees;
                             free(p);
                         },
                         [](void* p, size_t n) { return realloc(p, n); }};
    cu_expr_t* x = nullptr;
    ASSERT_EQ(cu_comp_expr_1("Name == 'a' && Cost > 3", 1, any_resolver, nullptr, &x, &mf), 0);
    // One allocation for the whole expression means that one free releases it. The probe result
    // and the expanded text are likewise one block each, handed straight to cu_free.
    EXPECT_EQ(allocs, 1);
    cu_probe_t* p = nullptr;
    ASSERT_EQ(cu_probe_expr_1(x, 1, id_of("Cost"), &p, &mf), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(allocs, 2);
    mf.cu_free(p);
    char* text = nullptr;
    ASSERT_EQ(cu_expand_expr_1(x, nullptr, nullptr, nullptr, nullptr, &text, &mf), 0);
    EXPECT_EQ(allocs, 3);
    mf.cu_free(text);
    cu_free_expr_1(x, &mf);
    // Freeing null is accepted and calls no cu_free, so the count stays at three: probe, text and
    // expression.
    cu_free_expr_1(nullptr, &mf);
    EXPECT_EQ(frees, 3);
}

// ---- probe -------------------------------------------------------------------

struct Probed {
    // A copy of the probe result that outlives the C block. constrained stays false when the probe
    // yields null, which means that the expression sets no usable bound on the attribute.
    bool constrained = false;
    uint32_t complement = 0, type = 0, count = 0;
    std::vector<qv_value_t> values;
    std::vector<std::string> strings;
};

Probed probe(const std::string& text, const char* attr) {
    Probed r;
    cu_expr_t* x = compile(text, 1);
    if (!x) return r;
    cu_probe_t* p = nullptr;
    EXPECT_EQ(cu_probe_expr_1(x, 1, id_of(attr), &p), 0);
    // The expression goes before the result is read, so the probe block must not depend on it.
    cu_free_expr_1(x);
    if (!p) return r;
    r.constrained = true;
    r.complement = p->complement;
    r.type = p->data_type;
    r.count = p->count;
    r.values.assign(p->values, p->values + p->count);
    // For strings, values holds byte offsets counted from the address of count, not pointers, so
    // they have to be resolved before the block is freed.
    if (p->data_type == QV_CHAR_PTR_ARRAY)
        for (uint32_t k = 0; k < p->count; ++k)
            r.strings.push_back(reinterpret_cast<const char*>(&p->count) + p->values[k].val_uint32);
    free(p);
    return r;
}

// Numbers come back as inclusive low and high pairs, so {0,10} gives four values: 0, 0, 10, 10.
// Strings are listed singly: {"a","b"} gives two. An inequality is the excluded value with
// complement set, so != 4 gives the pair 4, 4 and complement 1.
TEST(Probe, NodeListCasesOfTheDaemon) {
    Probed p = probe("NodeNameList |< {\"a\",\"b\"}", "NodeNameList");
    ASSERT_TRUE(p.constrained);
    EXPECT_EQ(p.complement, 0u);
    EXPECT_EQ(p.type, 19u);
    EXPECT_EQ(p.strings, (std::vector<std::string>{"a", "b"}));

    p = probe("NodeNumber != 4", "NodeNumber");
    ASSERT_TRUE(p.constrained);
    EXPECT_EQ(p.complement, 1u);
    EXPECT_EQ(p.type, 14u);
    ASSERT_EQ(p.count, 2u);
    EXPECT_EQ(p.values[0].val_uint32, 4u);
    EXPECT_EQ(p.values[1].val_uint32, 4u);

    p = probe("NodeNumber |< {0,10}", "NodeNumber");
    ASSERT_EQ(p.count, 4u);
    EXPECT_EQ(p.values[0].val_uint32, 0u);
    EXPECT_EQ(p.values[2].val_uint32, 10u);

    // Wrong literal types keep their own type, so the daemon can refuse them.
    p = probe("NodeNameList == 5", "NodeNameList");
    ASSERT_TRUE(p.constrained);
    EXPECT_NE(cu_dtc_base_types_1[p.type], 8u);
    p = probe("NodeNumber == 1.5", "NodeNumber");
    ASSERT_TRUE(p.constrained);
    EXPECT_EQ(p.type, 18u);

    // A u64 attribute gives full 8-byte values; a string against a string
    // attribute a one-element string array.
    p = probe("(NodeIDs |< {0x00000000000000ab}) && (Name == 'x')", "NodeIDs");
    ASSERT_EQ(p.type, 16u);
    ASSERT_EQ(p.count, 2u);
    EXPECT_EQ(p.values[0].val_uint64, 0xabu);
    p = probe("ProgramName == \"prog\" && Filter == \"f\"", "Filter");
    ASSERT_EQ(p.type, 19u);
    EXPECT_EQ(p.strings, std::vector<std::string>{"f"});
}

// The first six cases must give null. An || whose other side leaves the attribute free admits any
// value, and comparisons with another attribute, arithmetic, patterns and string ordering yield no
// set. Null is the wide answer; too small a set would lose matching rows.
TEST(Probe, SetAlgebraAndUnconstrainedCases) {
    EXPECT_FALSE(probe("Name == 'x'", "NodeNumber").constrained);
    EXPECT_FALSE(probe("NodeNumber == 3 || Name == 'x'", "NodeNumber").constrained);
    EXPECT_FALSE(probe("NodeNumber > Cost", "NodeNumber").constrained);
    EXPECT_FALSE(probe("NodeNumber + 1 == 3", "NodeNumber").constrained);
    EXPECT_FALSE(probe("Name ?= 'a*'", "Name").constrained);
    EXPECT_FALSE(probe("Name < 'm'", "Name").constrained);

    // Strict bounds close up on integers: > 3 starts at 4. The range 4..7 without 5 then splits
    // into 4..4 and 6..7.
    Probed p = probe("NodeNumber > 3 && NodeNumber <= 7 && NodeNumber != 5", "NodeNumber");
    ASSERT_EQ(p.complement, 0u);
    ASSERT_EQ(p.count, 4u);
    EXPECT_EQ(p.values[0].val_uint32, 4u);
    EXPECT_EQ(p.values[1].val_uint32, 4u);
    EXPECT_EQ(p.values[2].val_uint32, 6u);
    EXPECT_EQ(p.values[3].val_uint32, 7u);

    // De Morgan: the negation reaches the atoms.
    p = probe("!(NodeNumber < 3 || NodeNumber > 5)", "NodeNumber");
    // The negation turns < 3 || > 5 into >= 3 && <= 5, the single pair 3, 5, so no complement is
    // needed.
    ASSERT_EQ(p.complement, 0u);
    ASSERT_EQ(p.count, 2u);
    EXPECT_EQ(p.values[0].val_uint32, 3u);
    EXPECT_EQ(p.values[1].val_uint32, 5u);

    // A contradiction: constrained, no value, not complemented.
    p = probe("NodeNumber == 1 && NodeNumber == 2", "NodeNumber");
    // An empty set that is constrained rules out every row, the opposite of a null probe, so
    // callers must keep the two apart.
    ASSERT_TRUE(p.constrained);
    EXPECT_EQ(p.complement, 0u);
    EXPECT_EQ(p.count, 0u);

    // Ranges merge and sort.
    p = probe("NodeNumber |< {9,1..3,4,2}", "NodeNumber");
    // 2 falls inside 1..3 and 4 touches its end, so they merge into 1..4, while 9 stays apart.
    // That leaves the pairs 1, 4 and 9, 9.
    ASSERT_EQ(p.count, 4u);
    EXPECT_EQ(p.values[0].val_uint32, 1u);
    EXPECT_EQ(p.values[1].val_uint32, 4u);
    EXPECT_EQ(p.values[2].val_uint32, 9u);

    // The audit-log clients' form: '&' over two comparisons constrains like '&&'.
    p = probe("Subsystem==\"CLOG\" & TemplateId=3", "TemplateId");
    ASSERT_EQ(p.count, 2u);
    EXPECT_EQ(p.values[0].val_uint32, 3u);

    // An array attribute: a row matches through one element, so a
    // conjunction may not narrow.
    p = probe("NodeIDs |< {1} && NodeIDs |< {5}", "NodeIDs");
    // A row {1,5} satisfies both sides although no single element does, so the result is the
    // union: 1, 1, 5, 5. Intersecting would leave an empty set and lose that row.
    ASSERT_EQ(p.count, 4u);
    EXPECT_EQ(p.values[0].val_uint64, 1u);
    EXPECT_EQ(p.values[2].val_uint64, 5u);
}

// Whether value v is in the set a probe result describes.
bool in_probe(const cu_probe_t* p, int64_t v) {
    bool in = false;
    for (uint32_t k = 0; k + 1 < p->count; k += 2) {
        const qv_value_t &lo = p->values[k], &hi = p->values[k + 1];
        switch (p->data_type) {
            case QV_INT32_ARRAY:
                in = in || (v >= lo.val_int32 && v <= hi.val_int32);
                break;
            case QV_UINT32_ARRAY:
                in = in || (v >= 0 && v >= lo.val_uint32 && v <= hi.val_uint32);
                break;
            case QV_INT64_ARRAY:
                in = in || (v >= lo.val_int64 && v <= hi.val_int64);
                break;
            // A negative v cast to uint64_t would become huge and could fall inside a range, so
            // its sign is tested before the cast.
            case QV_UINT64_ARRAY:
                in = in || (v >= 0 && uint64_t(v) >= lo.val_uint64 && uint64_t(v) <= hi.val_uint64);
                break;
            // The remaining types are read as doubles, so the result of a string probe, which
            // holds offsets, must not be passed in.
            default:
                in = in || (double(v) >= lo.val_float64 && double(v) <= hi.val_float64);
                break;
        }
    }
    return in != (p->complement != 0);
}

// Soundness: over random rows and random expressions, every matching row's
// value of the probed attribute lies in the probe result.
TEST(Probe, NeverNarrowerThanTheTruth) {
    // The seed is fixed, so that a failure can be repeated, and SCOPED_TRACE prints the expression
    // that caused it.
    std::mt19937 rng(12345);
    std::vector<std::string> atoms_num = {"==", "!=", "<", "<=", ">", ">=", "|<"};
    auto rnd = [&](int n) { return int(rng() % unsigned(n)); };
    // Builds one comparison with a literal from -2 to 9, so negative literals meet an unsigned
    // attribute too. A set has up to two entries and may be empty, and its trailing comma is
    // legal.
    auto num_atom = [&](const char* attr) {
        std::string op = atoms_num[size_t(rnd(int(atoms_num.size())))];
        std::string lit;
        if (op == "|<") {
            lit = "{";
            int n = rnd(3);
            for (int k = 0; k < n; ++k) {
                int lo = rnd(12) - 2;
                lit += std::to_string(lo);
                // The upper bound is never below lo, since a reversed range does not compile.
                if (rnd(2)) lit += ".." + std::to_string(lo + rnd(4));
                lit += ",";
            }
            lit += "}";
        } else {
            lit = std::to_string(rnd(12) - 2);
        }
        return std::string("(") + attr + " " + op + " " + lit + ")";
    };
    std::function<std::string(int)> gen = [&](int depth) -> std::string {
        // Past depth 3 the choice is limited to the first three cases, which are plain
        // comparisons, so the recursion ends.
        int c = depth > 3 ? rnd(3) : rnd(8);
        switch (c) {
            case 0:
            case 1:
                return num_atom("NodeNumber");
            case 2:
                return num_atom("Cost");
            case 3:
                return "(" + gen(depth + 1) + " && " + gen(depth + 1) + ")";
            case 4:
                return "(" + gen(depth + 1) + " || " + gen(depth + 1) + ")";
            case 5:
                return "!" + gen(depth + 1);
            case 6:
                return "(" + gen(depth + 1) + " & " + gen(depth + 1) + ")";
            default:
                // The difference of two attributes gives no set for either, so this checks how &&,
                // || and ! treat a part the probe cannot use.
                return "(NodeNumber - Cost > " + std::to_string(rnd(5) - 2) + ")";
        }
    };
    Table t;
    for (const Attr& a : attrs()) t.add(a.name, a.type, u64(0));
    uint32_t nn = id_of("NodeNumber"), cost = id_of("Cost");
    int checked = 0;
    for (int iter = 0; iter < 400; ++iter) {
        std::string text = gen(0);
        SCOPED_TRACE(text);
        cu_expr_t* x = compile(text);
        ASSERT_NE(x, nullptr);
        cu_probe_t* p = nullptr;
        ASSERT_EQ(cu_probe_expr_1(x, 1, nn, &p), 0);
        // Bounds reach at most 9 + 3 = 12, so values 0 to 13 cover each range and one value past
        // the last.
        for (uint32_t v = 0; v < 14; ++v) {
            for (uint32_t c = 0; c < 6; ++c) {
                // The other attributes stay empty, which does not matter because the generator
                // names just these two.
                std::vector<qv_value_t> row(attrs().size());
                row[nn] = u32(v);
                row[cost] = u32(c);
                int match = 0;
                int rc =
                    cu_exec_expr_1(x, CU_EXEC_CLIENT, row.data(), unsigned(row.size()), &match);
                if (rc != 0 || !match) continue;
                // Counted before the null test: a null probe admits any value, so such a row
                // passes by definition. The minimum after the loop guards against a run in which
                // hardly any row matched.
                ++checked;
                if (!p) continue;
                ASSERT_EQ(in_probe(p, v), true) << "value " << v << " cost " << c;
            }
        }
        free(p);
        cu_free_expr_1(x);
    }
    EXPECT_GT(checked, 1000);
}

// The same for an array attribute: a matching row has some element inside.
TEST(Probe, ArrayAttributesKeepSomeElementOfEveryMatchingRow) {
    std::mt19937 rng(777);
    auto rnd = [&](int n) { return int(rng() % unsigned(n)); };
    // Up to three entries from 0 to 7; about one in three is a range that ends at 7, so it cannot
    // be reversed.
    auto set = [&]() {
        std::string s = "{";
        for (int k = rnd(4); k > 0; --k)
            s += std::to_string(rnd(8)) + (rnd(3) ? "," : ".." + std::to_string(7) + ",");
        return s + "}";
    };
    std::function<std::string(int)> gen = [&](int depth) -> std::string {
        // Cases 0 to 4 are comparisons, and past depth 3 only they are drawn, which ends the
        // recursion.
        switch (depth > 3 ? rnd(5) : rnd(9)) {
            case 0:
                return "(NodeIDs |< " + set() + ")";
            case 1:
                return "(NodeIDs == " + std::to_string(rnd(8)) + ")";
            case 2:
                return "(NodeIDs != " + std::to_string(rnd(8)) + ")";
            case 3:
                return "(NodeIDs == " + set() + ")";
            case 4:
                return "(Cost < " + std::to_string(rnd(4)) + ")";
            case 5:
                return "(" + gen(depth + 1) + " && " + gen(depth + 1) + ")";
            case 6:
                return "(" + gen(depth + 1) + " || " + gen(depth + 1) + ")";
            case 7:
                return "!" + gen(depth + 1);
            default:
                return "(NodeIDs != " + set() + ")";
        }
    };
    uint32_t ids = id_of("NodeIDs"), cost = id_of("Cost");
    int checked = 0;
    for (int iter = 0; iter < 300; ++iter) {
        std::string text = gen(0);
        SCOPED_TRACE(text);
        cu_expr_t* x = compile(text);
        ASSERT_NE(x, nullptr);
        cu_probe_t* p = nullptr;
        ASSERT_EQ(cu_probe_expr_1(x, 1, ids, &p), 0);
        for (int row_k = 0; row_k < 60; ++row_k) {
            // Holds the array of this one row, so it must live until the evaluation below is done.
            Store st;
            std::vector<qv_value_t> elems;
            for (int k = rnd(4); k > 0; --k) elems.push_back(u64(uint64_t(rnd(8))));
            std::vector<qv_value_t> row(attrs().size());
            row[ids] = ptr(st.array(elems));
            row[cost] = u32(uint32_t(rnd(4)));
            int match = 0;
            if (cu_exec_expr_1(x, CU_EXEC_CLIENT, row.data(), unsigned(row.size()), &match) != 0 ||
                !match)
                continue;
            // If a row with no elements matches, there is no element that could lie in the set, so
            // the rule says nothing about it and it is not counted.
            if (!p || elems.empty()) continue;
            ++checked;
            bool some = false;
            // One element inside is enough: the probe bounds what some element must be, not all of
            // them.
            for (const qv_value_t& e : elems) some = some || in_probe(p, int64_t(e.val_uint64));
            ASSERT_TRUE(some) << "row of " << elems.size() << " elements";
        }
        free(p);
        cu_free_expr_1(x);
    }
    EXPECT_GT(checked, 500);
}

// ---- same ----------------------------------------------------------------------

TEST(Same, ProgramPatternsAgainstClientAndPrefixedForms) {
    // What counts is the shape: attribute, operator and kind of literal, but not the values or the
    // length of a set. So {1} matches {0x1,0x2} and {1..3,5,}, '=' matches '==', and the operands
    // of && may be swapped. A string against a number, == against != or an extra condition makes a
    // difference.
    struct Pair {
        const char* pattern;
        const char* selection;
        bool same;
    } pairs[] = {
        {"ProgramName == \" \"", "ProgramName == 'sshd'", true},
        {"ProgramName == \" \"", "ProgramName=='sshd'", true},
        {"ProgramName == \" \" && Filter == \" \"",
         "ProgramName == 'x' && Filter == 'user==\"root\"'", true},
        {"ProgramName == \" \" && Filter == \" \"", "Filter == 'f' && ProgramName = 'x'", true},
        {"(NodeIDs |< {1}) && (ProgramName == \" \")",
         "(NodeIDs |< {0x000000000000001f}) && (ProgramName == 'p')", true},
        {"(NodeIDs |< {1}) && (ProgramName == \" \")",
         "(NodeIDs |< {0x1,0x2}) && (ProgramName == 'p')", true},
        // The daemon writes the node prefix before the variety prefix.
        {"(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == \" \")",
         "(NodeIDs |< {0x0000000000000001}) && (Variety |< {1..3,5,}) && (ProgramName == 'p')",
         true},
        {"(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == \" \" && Filter == \" \")",
         "(NodeIDs |< {0x01}) && (Variety |< {2}) && (ProgramName == 'p' && Filter == 'f')", true},
        {"(Variety |< {1}) && (ProgramName == \" \")",
         "(Variety |< {1}) && (ProgramName == 'a' || ProgramName == 'b')", false},
        {"ProgramName == \" \"", "ProgramName != 'x'", false},
        {"ProgramName == \" \"", "ProgramName == 5", false},
        {"ProgramName == \" \"", "Filter == 'x'", false},
        {"ProgramName == \" \" && Filter == \" \"", "ProgramName == 'x'", false},
        {"(NodeIDs |< {1}) && (ProgramName == \" \")", "(NodeIDs |< {'a'}) && (ProgramName == 'p')",
         false},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(std::string(p.pattern) + "  vs  " + p.selection);
        cu_expr_t *a = compile(p.pattern, 8), *b = compile(p.selection, 8);
        int same = -1;
        ASSERT_EQ(cu_same_expr_1(a, b, &same), 0);
        EXPECT_EQ(same, p.same ? 1 : 0);
        // The answer must not depend on which side is the pattern, so the pair is tried the other
        // way round too.
        ASSERT_EQ(cu_same_expr_1(b, a, &same), 0);
        EXPECT_EQ(same, p.same ? 1 : 0);
        cu_free_expr_1(a);
        cu_free_expr_1(b);
    }
}

// ---- expand ---------------------------------------------------------------------

std::string expand(cu_expr_t* x) {
    // Without callbacks the names come out as they were compiled and no literal is translated. A
    // null text becomes an empty string below, because building a std::string from null is
    // undefined.
    char* text = nullptr;
    EXPECT_EQ(cu_expand_expr_1(x, nullptr, nullptr, nullptr, nullptr, &text), 0);
    std::string s = text ? text : "";
    free(text);
    return s;
}

TEST(Expand, CanonicalTextRecompilesToTheSameExpression) {
    Store st;
    Table t;
    // Adding the attributes in the order of attrs() makes each column index equal to the id
    // any_resolver reports, so t.row fits expressions made by compile(). All values start as zero,
    // which for an indirect type is a null pointer.
    for (const Attr& a : attrs()) t.add(a.name, a.type, u64(0));
    // A row to evaluate both on, with values the expressions look at.
    auto set = [&](const char* name, qv_value_t v) { t.row[id_of(name)] = v; };
    set("Name", ptr(st.str("abc")));
    set("Status", ptr(st.str("a \"q\" \\")));
    set("Cost", u32(7));
    set("Value", i32(-3));
    set("NodeIDs", ptr(st.array({u64(0xab), u64(0xFFFFFFFFFFFFFFFFull)})));
    set("ResourceHandle", ptr(st.handle({{0x1}, {1, 2, 3, 4}})));
    set("Percent", f64(0.1));
    set("Level", i64(INT64_MIN));
    set("UniversalId", u64(0xFFFFFFFFFFFFFFFFull));
    // The elements follow FRUList's fields in attrs(): LocCode, PartNum, RefCode, LocCodeV3. The
    // field id is the position, so another order would compare the wrong element.
    qv_structured_data_t* fru = st.sd({{QV_CHAR_PTR, ptr(st.str("U1"))},
                                       {QV_CHAR_PTR, ptr(st.str("P"))},
                                       {QV_CHAR_PTR, ptr(st.str("R"))},
                                       {QV_CHAR_PTR_ARRAY, ptr(st.array({ptr(st.str("a"))}))}});
    set("FRUList", ptr(st.array({ptr(fru)})));
    // NodeNameList has its own id; give it a slot by evaluating without it.
    const char* texts[] = {
        "Name == 'abc' && Cost == 7",
        "Status == \"a \\\"q\\\" \\\\\"",
        "NodeIDs |< {0xab, 5..9}",
        "NodeIDs == 0xFFFFFFFFFFFFFFFF",
        "ResourceHandle == '0x1 0x0 0x1 0x2 0x3 0x4'",
        "Percent > 0.1 || Percent < 0.1",
        "Percent == 0.1",
        "Value == -3 && !(Cost < 2)",
        "-Value == 3",
        "Level == -9223372036854775808",
        "UniversalId == 18446744073709551615",
        "FRUList[0].LocCodeV3 == {'a'}",
        "FRUList[0].PartNum == 'P' & Cost = 7",
        "Name ?= 'a*' | Cost % 2 == 1",
        "Cost * 2 + 1 == 15",
        "Percent == 2",
        "{1,2} |< Cost",
        "Cost |< {}",
    };
    for (const char* s : texts) {
        SCOPED_TRACE(s);
        cu_expr_t* x = compile(s);
        // The row's Percent is 0.1, so a digit lost in printing would change the result of Percent
        // == 0.1. The extreme values of Level and UniversalId do the same for integers.
        std::string e = expand(x);
        SCOPED_TRACE(e);
        cu_expr_t* y = compile(e);
        ASSERT_NE(y, nullptr);
        int same = 0;
        ASSERT_EQ(cu_same_expr_1(x, y, &same), 0);
        EXPECT_EQ(same, 1);
        // The start values differ, so r1 and r2 cannot come out equal unless the calls wrote to
        // them.
        int r1 = -1, r2 = -2;
        int c1 = cu_exec_expr_1(x, CU_EXEC_CLIENT, t.row.data(), unsigned(t.row.size()), &r1);
        int c2 = cu_exec_expr_1(y, CU_EXEC_CLIENT, t.row.data(), unsigned(t.row.size()), &r2);
        // An evaluation error is acceptable as long as both expressions give the same code; the
        // results are compared only on success.
        EXPECT_EQ(c1, c2);
        if (c1 == 0) {
            EXPECT_EQ(r1, r2);
        }
        EXPECT_EQ(expand(y), e);  // canonical: a fixed point
        cu_free_expr_1(x);
        cu_free_expr_1(y);
    }
}

// Parentheses only where the tree needs them: the expansion of anything that
// compiled compiles again (no deeper nesting than the text it came from) and
// expands to itself.
TEST(Expand, ParenthesesOnlyWherePrecedenceNeedsThem) {
    // Builds n comparisons in a row without parentheses: "Cost == 0 && Cost == 1 && Cost == 2" for
    // "&&" and 3. The tree leans left, as the text reads, so the expansion must equal the input.
    auto chain = [](const char* op, int n) {
        std::string s = "Cost == 0";
        for (int k = 1; k < n; ++k) s += std::string(" ") + op + " Cost == " + std::to_string(k);
        return s;
    };
    std::string nested = "Cost == 1 && Cost == 0";  // right-nested: every pair is needed
    // k = 2 gives "Cost == 2 && (Cost == 1 && Cost == 0)". The loop ends with 198 pairs of
    // parentheses, within the depth of 200 that the limits test shows to compile.
    for (int k = 2; k < 200; ++k) nested = "Cost == " + std::to_string(k) + " && (" + nested + ")";
    // Grouping on the left is the default and loses its parentheses; on the right it is a
    // different tree and keeps them, as in Cost - (Id - 1). && binds tighter than ||, and &
    // tighter than |. Comparisons of equal rank keep parentheses even on the left, since Cost < 1
    // < 2 is refused. Two minus signs are kept apart by a space, as in "- -Value".
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Name == 'a' && (Cost > 3 || Id = 0x000000ff)",
         "Name == \"a\" && (Cost > 3 || Id == 255)"},
        {"(NodeIDs |< {0x1f,3..4})",
         "NodeIDs |< {0x000000000000001f,0x0000000000000003..0x0000000000000004}"},
        {chain("&&", 300), chain("&&", 300)},
        {chain("||", 300), chain("||", 300)},
        {nested, nested},
        {"(Cost == 1 && Id == 2) && Value == 3", "Cost == 1 && Id == 2 && Value == 3"},
        {"Cost == 1 && (Id == 2 && Value == 3)", "Cost == 1 && (Id == 2 && Value == 3)"},
        {"Cost == 1 || (Id == 2 && Value == 3)", "Cost == 1 || Id == 2 && Value == 3"},
        {"(Cost == 1 || Id == 2) && Value == 3", "(Cost == 1 || Id == 2) && Value == 3"},
        {"((Cost == 1) & (Id == 2)) | (Value == 3)", "Cost == 1 & Id == 2 | Value == 3"},
        {"(Cost | Id) & 1", "(Cost | Id) & 1"},
        {"(Cost < 2) == (Id < 3)", "Cost < 2 == Id < 3"},
        {"(Cost == 1) != (Id == 2)", "(Cost == 1) != (Id == 2)"},
        {"(Cost < Id) < 3", "(Cost < Id) < 3"},
        {"((Cost - Id) - 1) == 0", "Cost - Id - 1 == 0"},
        {"Cost - (Id - 1) == 0", "Cost - (Id - 1) == 0"},
        {"Cost / (Id * 2) == Cost % (Id % 3)", "Cost / (Id * 2) == Cost % (Id % 3)"},
        {"(Cost * Id) + (Value * 2) > 0", "Cost * Id + Value * 2 > 0"},
        {"Cost * (Id + 1) > 0", "Cost * (Id + 1) > 0"},
        {"-(Value + 1) == 3", "-(Value + 1) == 3"},
        {"(-Value) * 2 == (-6)", "-Value * 2 == -6"},
        {"-(-Value) == 3", "- -Value == 3"},
        {"Cost - -5 == 0", "Cost - -5 == 0"},
        {"!(Cost < 2) && !(!(Id))", "!(Cost < 2) && !!Id"},
        {"!(-Value)", "!-Value"},
        {"(Nodes[0].ErrorClass) == ('E')", "Nodes[0].ErrorClass == \"E\""},
    };
    for (const Case& c : cases) {
        // The chains run to thousands of characters, so the trace shows just the start.
        SCOPED_TRACE(c.in.substr(0, 120));
        cu_expr_t* x = compile(c.in);
        ASSERT_NE(x, nullptr);
        std::string e = expand(x);
        // The text is compared exactly, so number formats count too: 0x000000ff against the 32-bit
        // Id prints as 255, while values for the 64-bit NodeIDs print as 16 hex digits.
        EXPECT_EQ(e, c.out);
        cu_expr_t* y = nullptr;
        ASSERT_EQ(cu_comp_expr_1(e.c_str(), 0, any_resolver, nullptr, &y), 0) << e.substr(0, 120);
        int same = 0;
        ASSERT_EQ(cu_same_expr_1(x, y, &same), 0);
        EXPECT_EQ(same, 1);
        EXPECT_EQ(expand(y), e);
        cu_free_expr_1(x);
        cu_free_expr_1(y);
    }
}

// The daemon's use: names from its tables, and node names turned into node
// ids for the resource manager.
struct DaemonCtx {
    // Counts the callback calls, so the test can tell that each value translate allocates is given
    // back once.
    int translated = 0, freed = 0;
};

// A negative field asks for the attribute itself, otherwise field is the index within an SD.
// NodeNameList goes first because its id is not an index and at() would throw. The type checks
// confirm that the expander passes on the type the resolver gave.
const char* map_name(void*, uint32_t id, int32_t field, qv_data_type_t type) {
    if (id == kNodeNameListId) {
        EXPECT_EQ(type, QV_CHAR_PTR_ARRAY);
        return "NodeIDs";
    }
    const Attr& a = attrs().at(id);
    if (field < 0) {
        EXPECT_EQ(type, a.type);
        return a.name;
    }
    EXPECT_EQ(type, a.fields.at(size_t(field)).second);
    return a.fields.at(size_t(field)).first;
}

// Takes either one string or an array of them and gives back a u64 array, so the type of the
// literal changes as well. The array comes from malloc and stays valid until the expander calls
// free_value.
int translate(void* ctx, uint32_t id, int32_t field, qv_data_type_t type, qv_value_t value,
              qv_data_type_t* ntype, qv_value_t* nvalue) {
    static_cast<DaemonCtx*>(ctx)->translated++;
    EXPECT_EQ(id, kNodeNameListId);
    EXPECT_EQ(field, -1);
    std::vector<std::string> names;
    if (type == QV_CHAR_PTR)
        names.push_back(value.ptr_char);
    else
        for (uint32_t k = 0; k < value.ptr_array->element_count; ++k)
            names.push_back(value.ptr_array->elements[k].ptr_char);
    // "grp" is a group of nodes 1 and 2; "n3" is node 3.
    std::vector<uint64_t> ids;
    // {'grp','n3'} becomes 1, 2, 3; a name that is neither adds nothing.
    for (const std::string& n : names) {
        if (n == "grp")
            ids.insert(ids.end(), {1, 2});
        else if (n == "n3")
            ids.push_back(3);
    }
    // With no known name the list gets the single id 0xffffffffffffffff instead of being empty, so
    // 'nobody' still yields a set with one value.
    if (ids.empty()) ids.push_back(~0ull);
    qv_array_t* a = static_cast<qv_array_t*>(malloc(8 + 8 * ids.size()));
    a->element_count = uint32_t(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) a->elements[k].val_uint64 = ids[k];
    *ntype = QV_UINT64_ARRAY;
    nvalue->ptr_array = a;
    return 0;
}

void free_value(void* ctx, qv_data_type_t type, qv_value_t* value) {
    static_cast<DaemonCtx*>(ctx)->freed++;
    EXPECT_EQ(type, QV_UINT64_ARRAY);
    free(value->ptr_array);
    value->ptr_array = nullptr;
}

// A name can stand for several nodes, so == turns into |< with a set, and != into the negation of
// that.
TEST(Expand, NodeNamesBecomeNodeIdsForTheResourceManager) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"NodeNameList |< {'grp','n3'}",
         "NodeIDs |< {0x0000000000000001,0x0000000000000002,0x0000000000000003}"},
        {"NodeNameList == 'grp'", "NodeIDs |< {0x0000000000000001,0x0000000000000002}"},
        {"NodeNameList != 'n3' && Nodes[0].ErrorClass == 'E'",
         "!(NodeIDs |< {0x0000000000000003}) && Nodes[0].ErrorClass == \"E\""},
        {"(NodeNameList='nobody') == 1", "(NodeIDs |< {0xffffffffffffffff}) == 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        cu_expr_t* x = compile(c.in, 1);
        // The counters start afresh for each case: one NodeNameList literal means one translation
        // and one release, even where a second string, ErrorClass == 'E', is present.
        DaemonCtx ctx;
        char* text = nullptr;
        ASSERT_EQ(cu_expand_expr_1(x, map_name, translate, free_value, &ctx, &text), 0);
        EXPECT_STREQ(text, c.out);
        EXPECT_EQ(ctx.translated, 1);
        EXPECT_EQ(ctx.freed, 1);
        free(text);
        cu_free_expr_1(x);
    }
}

TEST(Quote, NamesWithQuotesCannotChangeASelection) {
    // One of these would close the string and add a second condition if its quotes were copied as
    // they stand; others hold a backslash or nothing at all.
    const char* names[] = {"plain", "it's", "a\"b", "back\\slash", "x\" || Name != \"", ""};
    for (const char* n : names) {
        SCOPED_TRACE(n);
        // The result includes the surrounding quotes, so it goes straight after the operator. It
        // is released with free.
        char* q = cu_quote_expr_string_1(n);
        ASSERT_NE(q, nullptr);
        std::string sel = std::string("Name == ") + q;
        free(q);
        Store st;
        Table t;
        t.add("Name", QV_CHAR_PTR, ptr(st.str(n)));
        cu_expr_t* x = nullptr;
        ASSERT_EQ(cu_comp_expr_1(sel.c_str(), 0, Table::resolve, &t, &x), 0);
        unsigned a, b, c;
        ASSERT_EQ(cu_get_expr_props_1(x, &a, &b, &c), 0);
        // These two values must be the same for the plain name and for the one that contains ||
        // Name !=, which shows that the text stayed a single literal.
        EXPECT_EQ(a, 1u);
        EXPECT_EQ(b, 1u);
        // r goes from 0 to an expected 1 and then to an expected 0, so neither check can pass on a
        // value left from before.
        int r = 0;
        ASSERT_EQ(cu_exec_expr_1(x, CU_EXEC_CLIENT, t.row.data(), 1, &r), 0);
        EXPECT_EQ(r, 1);
        t.row[0] = ptr(st.str("other"));
        ASSERT_EQ(cu_exec_expr_1(x, CU_EXEC_CLIENT, t.row.data(), 1, &r), 0);
        EXPECT_EQ(r, 0);
        cu_free_expr_1(x);
    }
}

}  // namespace
