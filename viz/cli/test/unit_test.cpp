// The support library's parts that need no hub: the string-output rule, the
// value syntax of every type, lists, the error forms and exit codes, the
// management scope, the selection an -o operand builds, and the operand forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mccli/mccli.h"
#include "nodeutil/cu_ext.h"

namespace {

// What a routine wrote to a stream.
template <typename F>
std::string written(F f) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* m = open_memstream(&buf, &len);
    f(m);
    std::fclose(m);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

struct Captured {
    std::string err;
    int rc;
};
template <typename F>
Captured stderr_of(F f) {
    testing::internal::CaptureStderr();
    int rc = f();
    return {testing::internal::GetCapturedStderr(), rc};
}

class Lib : public ::testing::Test {
  protected:
    void SetUp() override {
        mccli_reset_state();
        mccli_set_progname("prog");
        unsetenv("QV_CONTACT");
        unsetenv("QV_MANAGEMENT_SCOPE");
        unsetenv("QV_CLI_QUOTE_STRING");
    }
};

TEST_F(Lib, StringOutputRule) {
    const struct {
        const char* env;  // QV_CLI_QUOTE_STRING, or null
        int type;         // top of the output-type stack
        const char* in;
        const char* out;
    } cases[] = {
        {"1", 0, "abc", "\"abc\""},
        {"11", 0, "abc", "abc"},
        {"0", 0, "abc", "abc"},
        {"yes", 0, "abc", "abc"},
        {"1", 0, "a\"b\\c", "\"a\\\"b\\\\c\""},
        {nullptr, 1, "a,b", "\"a,b\""},
        {nullptr, 1, "a}b", "\"a}b\""},
        {nullptr, 1, "a]b", "a]b"},
        {nullptr, 2, "a]b", "\"a]b\""},
        {nullptr, 2, "a,b", "\"a,b\""},
        {nullptr, 2, "a}b", "a}b"},
        {nullptr, 0, "a,b", "a,b"},
        {nullptr, 0, "x\ny", "x\\ny"},
        {nullptr, 0, "line\n", "line"},
        {nullptr, 0, "a\\b\"", "a\\b\""},  // unquoted: nothing escaped
        {nullptr, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " under " + (c.env ? c.env : "-"));
        mccli_reset_state();
        if (c.env)
            setenv("QV_CLI_QUOTE_STRING", c.env, 1);
        else
            unsetenv("QV_CLI_QUOTE_STRING");
        mccli_set_quotestrings(-1);
        if (c.type) mccli_push_output_type(c.type);
        EXPECT_EQ(c.out, written([&](FILE* f) { mccli_output_string(f, c.in); }));
    }
    // Popping never goes below the bottom entry.
    mccli_reset_state();
    mccli_pop_output_type();
    mccli_pop_output_type();
    mccli_push_output_type(1);
    EXPECT_EQ("\"a,b\"", mccli_string_text("a,b"));
}

// A definition of two structured-data elements: an int32 and a string.
mc_qdef_sd_rsp_t two_elements() {
    static mc_sd_element_t e[2] = {
        {const_cast<char*>("X"), nullptr, nullptr, QV_INT32, 0},
        {const_cast<char*>("S"), nullptr, nullptr, QV_CHAR_PTR, 1},
    };
    mc_qdef_sd_rsp_t d{};
    d.mc_sd_elements = e;
    d.mc_element_count = 2;
    return d;
}

TEST_F(Lib, ValuesReadAndPrintedByType) {
    mccli_set_phase(2);
    const mc_qdef_sd_rsp_t sd = two_elements();
    const struct {
        qv_data_type_t type;
        const char* text;
        const char* printed;  // null: refused with the message
        const char* message;
        const char* rest = "";  // where the cursor stops
    } cases[] = {
        {QV_INT32, "0x1F", "31", nullptr},
        {QV_INT32, "017", "15", nullptr},
        {QV_INT32, "  -5  ", "-5", nullptr},
        {QV_INT32, "abc", "0", nullptr, "abc"},
        {QV_INT32, "4294967296", "0", nullptr, "4294967296"},
        {QV_UINT32, "4294967295", "4294967295", nullptr},
        {QV_INT64, "-9223372036854775808", "-9223372036854775808", nullptr},
        {QV_UINT64, "0xFFFFFFFFFFFFFFFF", "18446744073709551615", nullptr},
        {QV_FLOAT32, "1.5", "1.5", nullptr},
        {QV_FLOAT64, "2e10", "2e+10", nullptr},
        {QV_CHAR_PTR, "'a b'", "a b", nullptr},
        {QV_CHAR_PTR, " lead", " lead", nullptr},
        {QV_CHAR_PTR, "\"q\\\"x\\\\y\\z\"", "q\"x\\y\\z", nullptr},
        {QV_CHAR_PTR, "'it\\'s'", "it's", nullptr},
        {QV_CHAR_PTR, "'open", nullptr, "2612-039"},
        {QV_BINARY_PTR, "0x0aFF", "0x0aff", nullptr},
        {QV_BINARY_PTR, "0x", "", nullptr},
        {QV_BINARY_PTR, "0xABC", nullptr, "2612-040"},
        {QV_BINARY_PTR, "ABCD", nullptr, "2612-040"},
        {QV_RSRC_HANDLE_PTR, "0x4002 0 0x1 0x2 0x3 0x4",
         "0x4002 0x0000 0x00000001 0x00000002 0x00000003 0x00000004", nullptr},
        {QV_RSRC_HANDLE_PTR, "0x10000 0 0 0 0 0", nullptr, "2612-004"},
        {QV_RSRC_HANDLE_PTR, "1 2 3 4 5", nullptr, "2612-004"},
        {QV_RSRC_HANDLE_PTR, "1 2 0x100000000 4 5 6", nullptr, "2612-004"},
        {QV_INT32_ARRAY, "{1,2,}", "{1,2}", nullptr},
        {QV_INT32_ARRAY, "{}", "{}", nullptr},
        {QV_INT32_ARRAY, "{1;2}", nullptr, "2612-362"},
        {QV_INT32_ARRAY, "1,2", nullptr, "2612-362"},
        // An element without its number is no 0.
        {QV_INT32_ARRAY, "{1,,2}", nullptr, "2612-362"},
        {QV_INT32_ARRAY, "{,}", nullptr, "2612-362"},
        {QV_CHAR_PTR_ARRAY, "{a,'b,c',d}", "{a,\"b,c\",d}", nullptr},
        {QV_SD_PTR, "[7,x]", "[7,x]", nullptr},
        {QV_SD_PTR, "[1,2,3]", nullptr, "2612-361"},
        {QV_SD_PTR, "[1 2]", nullptr, "2612-361"},
        {QV_SD_PTR, "[,x]", nullptr, "2612-361"},
        {QV_SD_PTR, "[]", "[0]", nullptr},
        {QV_SD_PTR, "[7,'a]b']", "[7,\"a]b\"]", nullptr},
        {QV_SD_PTR_ARRAY, "{[1,a],[2,b]}", "{[1,a],[2,b]}", nullptr},
        {QV_NONE, "anything", "", nullptr, "anything"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(mccli_get_type_name(c.type)) + " " + c.text);
        mccli_reset_state();
        mccli_set_progname("prog");
        mccli_set_phase(2);
        qv_value_t v{};
        const char* cursor = c.text;
        auto r =
            stderr_of([&] { return mccli_string_to_value(&v, &cursor, c.type, nullptr, &sd); });
        if (c.printed == nullptr) {
            EXPECT_EQ(-1, r.rc);
            EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
            EXPECT_EQ(0u, r.err.rfind("ERROR::::5::::0::prog: ", 0)) << r.err;
            EXPECT_EQ(5, mccli_get_exitcode());
            continue;
        }
        ASSERT_EQ(0, r.rc) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_STREQ(c.rest, cursor);
        EXPECT_EQ(c.printed, written([&](FILE* f) { mccli_format_value(&v, c.type, f); }));
        mccli_free_value(&v, c.type);
    }
}

TEST_F(Lib, EveryDataTypeRoundTrips) {
    // Printed text read back gives the same text again.
    const mc_qdef_sd_rsp_t sd = two_elements();
    const struct {
        qv_data_type_t type;
        const char* text;
    } cases[] = {
        {QV_INT32, "-7"},
        {QV_UINT32, "7"},
        {QV_INT64, "-70000000000"},
        {QV_UINT64, "70000000000"},
        {QV_FLOAT32, "0.25"},
        {QV_FLOAT64, "-1.5e-07"},
        {QV_CHAR_PTR, "plain text"},
        {QV_BINARY_PTR, "0x00ff10"},
        {QV_RSRC_HANDLE_PTR, "0x6002 0x0001 0x12345678 0x9abcdef0 0x00000001 0xffffffff"},
        {QV_SD_PTR, "[3,s]"},
        {QV_INT32_ARRAY, "{1,-2}"},
        {QV_UINT32_ARRAY, "{1,2}"},
        {QV_INT64_ARRAY, "{-3}"},
        {QV_UINT64_ARRAY, "{3}"},
        {QV_FLOAT32_ARRAY, "{0.5}"},
        {QV_FLOAT64_ARRAY, "{0.5,1}"},
        {QV_CHAR_PTR_ARRAY, "{a,\"b}c\"}"},
        {QV_BINARY_PTR_ARRAY, "{0x01,0x0203}"},
        {QV_RSRC_HANDLE_PTR_ARRAY, "{0x0002 0x0000 0x00000001 0x00000002 0x00000003 0x00000004}"},
        {QV_SD_PTR_ARRAY, "{[1,a],[2,\"b,c\"]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qv_value_t v{};
        const char* p = c.text;
        ASSERT_EQ(0, mccli_string_to_value(&v, &p, c.type, nullptr, &sd));
        EXPECT_STREQ("", p);
        const std::string once = written([&](FILE* f) { mccli_format_value(&v, c.type, f); });
        EXPECT_EQ(c.text, once);
        mccli_free_value(&v, c.type);
    }
    // A handle the programs print reads back unchanged as an operand.
    qv_resource_handle_t h{}, back{};
    cu_gen_resource_handle_ext_1(&h, 0x01020304, 0x05060708, 0xdeadbeef, 7, 3, 2, 1);
    const std::string text = written([&](FILE* f) { mccli_format_rh(&h, f); });
    ASSERT_EQ(0, mccli_parse_rh(text.c_str(), &back));
    EXPECT_EQ(0, std::memcmp(&h, &back, sizeof h));
    EXPECT_EQ("\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\"",
              written([](FILE* f) { mccli_format_rh(nullptr, f); }));
    // A NodeList of one element prints the element alone.
    qv_value_t nl{};
    const char* p = "{5}";
    ASSERT_EQ(0, mccli_string_to_value(&nl, &p, QV_UINT32_ARRAY, nullptr, nullptr));
    mc_attribute_t a{const_cast<char*>("NodeList"), 0, QV_UINT32_ARRAY, nl};
    EXPECT_EQ("5", written([&](FILE* f) { mccli_format_attr_value(&a, f); }));
    a.mc_at_name = const_cast<char*>("Other");
    EXPECT_EQ("{5}", written([&](FILE* f) { mccli_format_attr_value(&a, f); }));
    mccli_free_value(&nl, QV_UINT32_ARRAY);
}

TEST_F(Lib, TypeNamesAndLookups) {
    EXPECT_STREQ("QV_SD_PTR_ARRAY", mccli_get_type_name(22));
    EXPECT_STREQ("QV_UNKNOWN", mccli_get_type_name(23));
    EXPECT_STREQ("QV_UNKNOWN", mccli_get_type_name(-1));
    EXPECT_EQ(2, mccli_get_data_type("(QV_INT32)"));
    EXPECT_EQ(2, mccli_get_data_type("QV_INT32"));
    EXPECT_EQ(-1, mccli_get_data_type("(QV_INT32"));
    EXPECT_EQ(-1, mccli_get_data_type("int32"));
    EXPECT_STREQ("quantum", mccli_get_vartype_name(3));
    EXPECT_EQ(11, mccli_base_type(22));
    EXPECT_EQ(8, mccli_base_type(8));
}

TEST_F(Lib, NameValueLists) {
    const struct {
        const char* text;
        bool options;
        std::vector<std::string> pairs, opts;
        const char* message;  // null: accepted
    } cases[] = {
        {"A::1::::B::2", true, {"A", "1"}, {"B", "2"}, nullptr},
        {"A::1::::B::2", false, {}, {}, "2612-035"},
        {"A::::B::2", false, {"A", "", "B", "2"}, {}, nullptr},
        {"A::::B::2", true, {"A", "", "B", "2"}, {}, nullptr},
        {"A::1::", false, {"A", "1"}, {}, nullptr},
        {"A", false, {}, {}, "2612-036"},
        {"A::1::B", false, {}, {}, "2612-036"},
        {"::::B", true, {}, {}, "2612-037"},
        {"A::1::::B", true, {}, {}, "2612-038"},
        {"::B::2", true, {}, {"B", "2"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.options ? " with options" : ""));
        mccli_reset_state();
        std::vector<std::string> pairs, opts;
        auto r = stderr_of([&] {
            return mccli_parse_name_value_list(c.text, "::", &pairs, c.options ? &opts : nullptr);
        });
        if (c.message) {
            EXPECT_EQ(-1, r.rc);
            EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
            EXPECT_NE(std::string::npos, r.err.find(std::string("\"") + c.text + "\"")) << r.err;
            EXPECT_EQ(5, mccli_get_exitcode());
            continue;
        }
        EXPECT_EQ(0, r.rc) << r.err;
        EXPECT_EQ(c.pairs, pairs);
        EXPECT_EQ(c.opts, opts);
    }
}

TEST_F(Lib, NameListsAndWildcards) {
    const struct {
        const char* text;
        std::vector<std::string> names;
        bool wild;
        bool ok;
    } cases[] = {
        {"A::B::::C::", {"A", "B", "C"}, false, true},
        {"*", {"*"}, true, true},
        {"A::*p", {"A", "*p"}, true, true},
        {"*d0x20::*b", {"*d0x20", "*b"}, true, true},
        {"*p017", {"*p017"}, true, true},
        {"*x", {}, false, false},
        {"*pz", {}, false, false},
        {"*5", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        mccli_reset_state();
        std::vector<std::string> names;
        bool wild = false;
        auto r = stderr_of([&] { return mccli_parse_name_list(c.text, "::", &names, &wild); });
        if (!c.ok) {
            EXPECT_EQ(-1, r.rc);
            EXPECT_NE(std::string::npos, r.err.find("2612-034")) << r.err;
            continue;
        }
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(c.names, names);
        EXPECT_EQ(c.wild, wild);
    }
    std::vector<std::string> nodes;
    EXPECT_EQ(0, mccli_parse_nodename_list(" n1 , 'n 2',n3", &nodes));
    EXPECT_EQ((std::vector<std::string>{"n1", "n 2", "n3"}), nodes);
    EXPECT_EQ(0, mccli_parse_nodename_list("", &nodes));
    EXPECT_TRUE(nodes.empty());
    for (const char* bad : {"a,,b", "a b", "a,"}) {
        SCOPED_TRACE(bad);
        auto r = stderr_of([&] { return mccli_parse_nodename_list(bad, &nodes); });
        EXPECT_EQ(-1, r.rc);
        EXPECT_NE(std::string::npos, r.err.find("2612-362")) << r.err;
    }
}

TEST_F(Lib, ErrorFormsAndTheExitCodeMaximum) {
    // Phase 1: the catalogue message alone.
    auto r = stderr_of([] { return mccli_flag_error("-T"); });
    EXPECT_EQ("prog: 2612-001 Not a recognized flag: -T.\n", r.err);
    EXPECT_EQ(3, mccli_get_exitcode());
    // Phase 2: one ERROR line; the message's inner newlines as \n, the last dropped.
    mccli_set_phase(2);
    mccli_set_output_delimiter("::");
    mccli_set_operand("Cls::x");
    r = stderr_of([] { return mccli_bad_rsrc_handle_syntax("0x1"); });
    EXPECT_EQ(
        "ERROR::Cls::x::5::::0::prog: 2612-004 A resource handle must be entered using the "
        "following format:\\n\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\" "
        "\\ninstead of: \\n\"0x1\".\n",
        r.err);
    // Always in phase-1 form, whatever the phase.
    r = stderr_of([] { return mccli_inv_arg_name("Bogus", "Cls"); });
    EXPECT_EQ(
        "prog: 2612-363 The command argument name \"Bogus\" is not valid for resource class "
        "Cls.\n",
        r.err);
    r = stderr_of([] { return mccli_attr_missing(); });
    EXPECT_EQ("prog: 2612-367 An attribute name is required.\n", r.err);
    // Errors 5, then 1, then 6 exit with 6.
    mccli_reset_state();
    EXPECT_EQ(5, mccli_set_exitcode(5));
    mccli_set_exitcode(1);
    EXPECT_EQ(5, mccli_get_exitcode());
    mccli_set_exitcode(6);
    EXPECT_EQ(6, mccli_get_exitcode());
    // Texts as given: message 29 keeps its newline before the period.
    EXPECT_STREQ(
        "%1$s: 2612-028 The resource class definition for resource class %2$s, argument %3$s "
        "contains an invalid data type %4$s\n.",
        mccli_default_text(29));
    EXPECT_STREQ("Reserved: DO NOT USE!", mccli_default_text(0));
    EXPECT_EQ(nullptr, mccli_default_text(49));
    EXPECT_STREQ("Missing message in catalog.\n", mccli_fetch_message(1, 99, nullptr));
    // A default whose conversions do not fit the inserts is formatted safely.
    EXPECT_EQ("a b %3$s", mccli_format_message(1, 99, "%1$s %2$s %3$s", {"a", "b"}));
}

TEST_F(Lib, VizErrorsChooseTheirMessage) {
    const struct {
        int phase;
        bool rsp;  // doVIZRspError, else doVIZError
        unsigned number;
        const char* contact;
        bool suppress;
        const char* message;  // a response's message
        std::string err;
        int code;
    } cases[] = {
        {2, false, 2, nullptr, false, nullptr,
         "ERROR::::5::mc_start_session::2::prog: 2612-022 A session could not be established "
         "with the DIZ avorez on \"local_node\".\n",
         5},
        {1, false, 2, "hostA", false, nullptr,
         "prog: 2612-022 A session could not be established with the DIZ avorez on hostA.\n", 1},
        {2, false, 39, nullptr, false, nullptr,
         "ERROR::::5::mc_start_session::39::prog: 2612-024 Could not authenticate user.\n", 5},
        {1, false, 40, nullptr, false, nullptr,
         "prog: 2612-025 User not authorized to access the resource or resource class.\n", 5},
        {1, true, 0x30002, nullptr, false, "hub text",
         "prog: 2612-010 Resource class Cls is not defined.\n", 5},
        {2, true, 0x30002, nullptr, false, "hub text",
         "ERROR::::5::mc_start_session::196610::hub text\n", 5},
        {2, true, 0x30002, nullptr, false, nullptr,
         "ERROR::::5::mc_start_session::196610::prog: 2612-010 Resource class Cls is not "
         "defined.\n",
         5},
        {2, true, 0x40001, nullptr, true, "none", "", 6},
        {2, true, 0x40001, nullptr, false, "none", "ERROR::::1::mc_start_session::262145::none\n",
         1},
        {2, true, 0x70002, nullptr, false, "x",
         "ERROR::::5::mc_start_session::458754::prog: 2612-024 Could not authenticate user.\n", 5},
        {1, true, 0x70003, nullptr, false, "x",
         "prog: 2612-025 User not authorized to access the resource or resource class.\n", 5},
        {1, true, 0x4000F, nullptr, false, "the manager is not known", "the manager is not known\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        mccli_reset_state();
        mccli_set_progname("prog");
        mccli_set_phase(c.phase);
        if (c.contact)
            setenv("QV_CONTACT", c.contact, 1);
        else
            unsetenv("QV_CONTACT");
        if (c.suppress) mccli_suppress_error_messages(MCCLI_SUPPRESS_NO_RSRC);
        auto r = stderr_of([&] {
            return c.rsp ? doVIZRspError(c.number, "mc_start_session", c.message, "Cls")
                         : doVIZError("mc_start_session", static_cast<int>(c.number));
        });
        EXPECT_EQ(-1, r.rc);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.code, mccli_get_exitcode());
    }
    unsetenv("QV_CONTACT");
}

TEST_F(Lib, ManagementScope) {
    const struct {
        const char* value;
        mc_session_opts_t opts;
    } cases[] = {
        {nullptr, MC_SESSION_OPTS_NONE},
        {"0", MC_SESSION_OPTS_NONE},
        {"1", MC_SESSION_OPTS_LOCAL_SCOPE},
        {"2", MC_SESSION_OPTS_SR_SCOPE},
        {"3", MC_SESSION_OPTS_DM_SCOPE},
        {"4", MC_SESSION_OPTS_DM_SR_LOCAL_SCOPE},
        {"0x4", MC_SESSION_OPTS_DM_SR_LOCAL_SCOPE},
        {"03", MC_SESSION_OPTS_DM_SCOPE},
        {"5", MC_SESSION_OPTS_NONE},
        {"-1", MC_SESSION_OPTS_NONE},
        {"local", MC_SESSION_OPTS_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("QV_MANAGEMENT_SCOPE", c.value, 1);
        else
            unsetenv("QV_MANAGEMENT_SCOPE");
        EXPECT_EQ(c.opts, mccli_scope_options());
    }
    unsetenv("QV_MANAGEMENT_SCOPE");
}

// Resolves Name (string, id 0) and NodeNameList (string array, id 1).
int resolve(void*, char* name, unsigned, unsigned, cu_validate_data* out) {
    if (std::strcmp(name, "Name") == 0) {
        *out = {QV_CHAR_PTR, 0};
        return 0;
    }
    if (std::strcmp(name, "NodeNameList") == 0) {
        *out = {QV_CHAR_PTR_ARRAY, 1};
        return 0;
    }
    return 1;
}

// Whether the selection holds for a resource of that name on that node.
bool selects(const std::string& selection, const char* name, const char* node) {
    cu_expr_t* x = nullptr;
    EXPECT_EQ(0, cu_comp_expr_1(selection.c_str(), CU_EXPR_CLIENT, resolve, nullptr, &x))
        << selection;
    if (x == nullptr) return false;
    qv_array_t* nodes = static_cast<qv_array_t*>(std::calloc(1, sizeof(qv_array_t)));
    nodes->element_count = 1;
    nodes->elements[0].ptr_char = const_cast<char*>(node);
    qv_value_t values[2];
    values[0].ptr_char = const_cast<char*>(name);
    values[1].ptr_array = nodes;
    int result = -1;
    EXPECT_EQ(0, cu_exec_expr_1(x, CU_EXEC_CLIENT, values, 2, &result));
    cu_free_expr_1(x);
    std::free(nodes);
    return result == 1;
}

TEST_F(Lib, NodeOperandSelectsExactlyTheNamedResource) {
    bool any = true;
    EXPECT_EQ("", mccli_node_selection("", "", &any));
    EXPECT_FALSE(any);
    EXPECT_EQ("Name==\"res1\"", mccli_node_selection("res1", "", &any));
    EXPECT_TRUE(any);
    EXPECT_EQ("NodeNameList|<{\"nodeA\"}", mccli_node_selection("", "nodeA", &any));
    EXPECT_EQ("(Name==\"r\")&&(NodeNameList|<{\"n\"})", mccli_node_selection("r", "n", &any));
    // Names that would end the literal select exactly themselves.
    for (const char* hostile : {"x' || Name!='", "x\" || Name!=\"", "x\\", "a\\\"b", "'", "\""}) {
        SCOPED_TRACE(hostile);
        const std::string by_name = mccli_node_selection(hostile, "", &any);
        EXPECT_TRUE(selects(by_name, hostile, "n1"));
        EXPECT_FALSE(selects(by_name, "other", "n1"));
        const std::string by_node = mccli_node_selection("r", hostile, &any);
        EXPECT_TRUE(selects(by_node, "r", hostile));
        EXPECT_FALSE(selects(by_node, "r", "n1"));
    }
}

TEST_F(Lib, OperandForms) {
    const struct {
        const char* arg;
        mccli_rd_kind kind;
        const char* sep;
        bool ok;
        const char* cls;
        const char* operand;
        bool has_selection;
        const char* selection;
        std::vector<std::string> list;
    } cases[] = {
        {"Cls::res1", MCCLI_RD_NODE, "::", true, "Cls", "Cls::res1", true, "Name==\"res1\"", {}},
        {"Cls::::nodeA",
         MCCLI_RD_NODE,
         "::",
         true,
         "Cls",
         "Cls::::nodeA",
         true,
         "NodeNameList|<{\"nodeA\"}",
         {}},
        {"Cls", MCCLI_RD_NODE, "::", true, "Cls", "Cls", false, "", {}},
        {"Cls,res1,nodeA",
         MCCLI_RD_NODE,
         ",",
         true,
         "Cls",
         "Cls,res1,nodeA",
         true,
         "(Name==\"res1\")&&(NodeNameList|<{\"nodeA\"})",
         {}},
        {"Cls::res1::nodeA::A::B",
         MCCLI_RD_NODE,
         "::",
         true,
         "Cls",
         "Cls::res1::nodeA",
         true,
         "(Name==\"res1\")&&(NodeNameList|<{\"nodeA\"})",
         {"A", "B"}},
        {"::r", MCCLI_RD_NODE, "::", false, "", "", false, "", {}},
        {"Cls", MCCLI_RD_SELECT, "::", false, "", "", false, "", {}},
        {"Cls::", MCCLI_RD_SELECT, "::", true, "Cls", "Cls::", false, "", {}},
        {"Cls::Name=='x'::A",
         MCCLI_RD_SELECT,
         "::",
         true,
         "Cls",
         "Cls::Name=='x'",
         true,
         "Name=='x'",
         {"A"}},
        {"::x", MCCLI_RD_SELECT, "::", false, "", "", false, "", {}},
        {"Cls::A::B", MCCLI_RD_CLASS, "::", true, "Cls", "Cls", false, "", {"A", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        mccli_reset_state();
        mccli_rsrc_desc d;
        auto r = stderr_of([&] { return mccli_parse_operand(c.arg, c.kind, c.sep, 0, &d); });
        if (!c.ok) {
            EXPECT_EQ(-1, r.rc);
            EXPECT_EQ(std::string("mccli: 2612-002 Not a recognized operand: ") + c.arg + ".\n",
                      r.err);
            EXPECT_EQ(4, mccli_get_exitcode());
            continue;
        }
        ASSERT_EQ(0, r.rc) << r.err;
        EXPECT_EQ(c.cls, d.class_name);
        EXPECT_EQ(c.operand, d.operand);
        EXPECT_EQ(c.has_selection, d.has_selection);
        if (c.has_selection) {
            EXPECT_EQ(c.selection, d.selection);
        }
        EXPECT_EQ(c.list, d.list);
    }
    mccli_rsrc_desc h;
    ASSERT_EQ(0, mccli_parse_operand("0x0002 0 1 2 3 4::Name", MCCLI_RD_HANDLE, "::", 0, &h));
    EXPECT_EQ(2u, cu_get_resource_class_id_1(&h.handle));
    EXPECT_EQ((std::vector<std::string>{"Name"}), h.list);
    auto r = stderr_of([&] { return mccli_parse_operand("0x1 2", MCCLI_RD_HANDLE, "::", 0, &h); });
    EXPECT_NE(std::string::npos, r.err.find("2612-004")) << r.err;
}

}  // namespace
