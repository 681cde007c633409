// The registry commands as a user runs them, inside the sandbox: a whole
// session checked byte for byte (and read back by a second process through
// the registry face), the value syntax of every type, paths and the
// environment, the edge cases of the table, directory and row commands,
// and a property test of the value printer against the reader.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nodeutil/cu_ext.h"
#include "qvtest/testsupport.h"
#include "srcli.h"

namespace {

const std::string kDefaultHome = "/var/qv/IW/registry/local_tree";

struct Out {
    int status = -1;
    std::string out, err;
};

// The tree of the running test, made empty for it.
std::string Home() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string home =
        std::string("/tmp/srcli/") + info->test_suite_name() + "." + info->name();
    ::mkdir("/tmp/srcli", 0755);
    qvtest::empty_dir(home);
    return home;
}

// Runs a command (argv[0] its bare name, as the messages show it) on the
// tree `home`; `env` adds or removes variables after that.
Out Reg(const std::string& home, const std::vector<std::string>& argv,
        const std::vector<std::string>& env = {}) {
    qvtest::RunOptions o;
    o.program = qvtest::bin(argv[0]);
    std::vector<std::string> e = {"QV_SR_FS_HOME=" + home, "QV_SR_CURRENT_DIRECTORY", "LANG",
                                  "LC_ALL", "NLSPATH"};
    e.insert(e.end(), env.begin(), env.end());
    const auto r = qvtest::run(argv, e, o);
    return {r.status, r.out, r.err};
}

std::string Show(const Out& o) {
    return "status " + std::to_string(o.status) + "\nout:\n" + o.out + "err:\n" + o.err;
}

// A second process's view: the rows of a table through the registry face,
// each value printed by the commands' printer.
std::vector<std::string> FaceRows(const std::string& home, const std::string& table) {
    std::vector<std::string> rows;
    sr_opaque_handle_t tree = 0, t = 0;
    if (sr_open_tree(&tree, 0, nullptr, nullptr) != 0) return {"(no tree)"};
    if (sr_mount_local_tree(tree, const_cast<char*>("/Face"), const_cast<char*>(home.c_str()), 1) ==
        0) {
        const std::string path = "/Face" + table;
        if (sr_open_table(tree, const_cast<char*>(path.c_str()), 1, &t) == 0) {
            sr_table_metadata_t* md = nullptr;
            if (sr_get_table_metadata(t, 1, &md) == 0) {
                for (uint32_t r = 0; r < md->number_of_rows; ++r) {
                    std::string row;
                    for (uint32_t c = 1; c < md->number_of_columns; ++c) {
                        const sr_column_t& col = md->column_definitions[c];
                        qv_value_t v;
                        if (c > 1) row += "|";
                        if (sr_get_field_by_index(t, int(r), col.name, &v) != 0) {
                            row += "?";
                            continue;
                        }
                        srcli_format_value(row, col.type, &v);
                        srcli_free_registry_value(col.type, &v);
                    }
                    rows.push_back(row);
                }
                sr_free_table_metadata(md);
            }
            sr_close_table(t);
        }
        sr_unmount_directory(tree, const_cast<char*>("/Face"));
    }
    sr_close_tree(tree);
    return rows;
}

// ---- a whole session ---------------------------------------------------------------

TEST(Session, EveryCommandOnceEachOutputByteForByte) {
    const std::string h = Home();
    struct Step {
        std::vector<std::string> argv;
        const char* out;
    };
    const std::string table =
        "TableName::/a/b/T::number_of_columns::3::number_of_rows::1::table_change_counter::3\n";
    const std::string cols =
        "col::Id::type::int32::qual::pk::def::0\n"
        "col::Name::type::char_ptr::qual::st::def::\n";
    const std::vector<Step> before = {
        {{"regfoldernew", "-p", "/a/b"}, ""},
        {{"regsheetnew", "/a/b/T::col::Id::type::int32::qual::pk::col::Name::type::S"}, ""},
        {{"regrecadd", "/a/b/T::Id::1::Name::x"}, ""},
        {{"regrowshow", "-s", "/a/b/T"}, "1::x\n"},
    };
    for (const Step& s : before) {
        const Out o = Reg(h, s.argv);
        EXPECT_EQ(o.status, 0) << s.argv[0] << "\n" << Show(o);
        EXPECT_EQ(o.out, s.out) << s.argv[0];
        EXPECT_EQ(o.err, "") << s.argv[0];
    }
    // Another process sees the row the commands added.
    EXPECT_EQ(FaceRows(h, "/a/b/T"), std::vector<std::string>{"1|x"});
    const std::vector<Step> after = {
        {{"regcellset", "-k", "/a/b/T::Id::1::::Name::y"}, ""},
        {{"regrowshow", "-n", "-s", "/a/b/T"}, "Id::1::Name::y\n"},
        {{"regrowshow", "-m", "-n", "-D", ";", "-s", "/a/b/T"}, "/a/b/T;Id;1;Name;y\n"},
        {{"regschemashow", "/a/b/T"}, nullptr},
        {{"regschemashow", "-p", "/a/b/T"}, nullptr},
        {{"regschemashow", "-M", "/a/b/T"}, nullptr},
        {{"regschemashow", "-p", "-M", "/a/b/T"}, nullptr},
        // One line per entry, a directory's with "/".
        {{"regdirshow", "-R", "/"}, "/a/\n/a/b/\n/a/b/T\n"},
        {{"regdirshow", "/a/b"}, "/a/b/T\n"},
        {{"regrecdrop", "-s", "/a/b/T::Id==1"}, ""},
        {{"regrowshow", "-s", "/a/b/T"}, ""},
        {{"regsheetdrop", "/a/b/T"}, ""},
        {{"regfolderdrop", "-R", "/a"}, ""},
        {{"regdirshow", "-R", "/"}, ""},
    };
    const std::vector<std::string> schema = {table + cols, cols, table, table + cols};
    size_t next_schema = 0;
    for (const Step& s : after) {
        const Out o = Reg(h, s.argv);
        const std::string want = s.out != nullptr ? s.out : schema[next_schema++];
        EXPECT_EQ(o.status, 0) << s.argv[0] << "\n" << Show(o);
        EXPECT_EQ(o.out, want) << s.argv[0] << " " << s.argv[1];
        EXPECT_EQ(o.err, "") << s.argv[0];
    }
    EXPECT_EQ(FaceRows(h, "/a/b/T"), std::vector<std::string>{});
}

// ---- values --------------------------------------------------------------------------

// A table with a column of every kind of value the commands read.
const char kAllTypes[] =
    "T::col::Id::type::int32::qual::pk::col::U::type::ui::col::L::type::l::col::UL::type::UL"
    "::col::F::type::f::col::D::type::float64::col::S::type::S::col::B::type::B"
    "::col::H::type::RH::col::SD::type::SD::sd_defn::name::n::type::I::name::s::type::S::::"
    "col::SS::type::SD::sd_defn::name::n::type::I::name::x::type::SD::::"
    "col::AI::type::int32_array::col::AS::type::char_ptr_array"
    "::col::SA::type::sd_ptr_array::sd_defn::name::n::type::I::name::s::type::S";

TEST(Values, EveryTypeReadWholeOrRefusedAndPrintedAsSpecified) {
    const std::string h = Home();
    ASSERT_EQ(Reg(h, {"regsheetnew", kAllTypes}).status, 0);
    struct Case {
        const char* column;
        std::string value;
        const char* printed;  // null: refused with `message`, the table unchanged
        const char* message;
    };
    const std::string handleForm =
        "2607-357 A resource handle must be entered using the following format:\\n\"0x0000 "
        "0x0000 0x00000000 0x00000000 0x00000000 0x00000000\" \\ninstead of: \\n\"";
    const std::vector<Case> cases = {
        {"U", "0x10", "16", nullptr},
        {"U", "010", "8", nullptr},
        {"U", "4294967295", "4294967295", nullptr},
        {"L", "-9223372036854775808", "-9223372036854775808", nullptr},
        {"UL", "18446744073709551615", "18446744073709551615", nullptr},
        {"F", "1.5", "1.500000", nullptr},
        {"D", "-2.25e2", "-225.000000", nullptr},
        {"B", "0x", "", nullptr},
        {"B", "", "", nullptr},
        {"B", "0xAbcD", "0xabcd", nullptr},
        {"B", "0xABC", nullptr, "2607-358 The binary value \"0xABC\" is not valid."},
        {"B", "ABCD", nullptr, "2607-358 The binary value \"ABCD\" is not valid."},
        {"H", "0x1 2 3 4 5 6", "0x0001 0x0002 0x00000003 0x00000004 0x00000005 0x00000006",
         nullptr},
        {"H", "65535 0xffff 4294967295 0 0 1",
         "0xffff 0xffff 0xffffffff 0x00000000 0x00000000 0x00000001", nullptr},
        {"H", "0x10000 2 3 4 5 6", nullptr, nullptr},  // message below: the handle form
        {"H", "1 2 3", nullptr, nullptr},
        {"SD", "[1,abc]", "[1,abc]", nullptr},
        {"SD", "[1,\"a,]b\"]", "[1,\"a,]b\"]", nullptr},
        {"SD", "[1]", nullptr,
         "2607-359 The structured data value \"[1]\" does not have valid syntax."},
        {"SD", "[1,abc", nullptr,
         "2607-359 The structured data value \"[1,abc\" does not have valid syntax."},
        // A structured-data field inside structured data has no definition.
        {"SS", "[1,[2]]", nullptr,
         "2607-359 The structured data value \"[1,[2]]\" does not have valid syntax."},
        {"AI", "{}", "{}", nullptr},
        {"AI", "{1,2,3,4,5,6,7,8,9}", "{1,2,3,4,5,6,7,8,9}", nullptr},
        {"AI", "{1,2", nullptr, "2607-360 The array value \"{1,2\" does not have valid syntax."},
        {"AI", "{1;2}", nullptr, "2607-360 The array value \"{1;2}\" does not have valid syntax."},
        {"AI", "{12abc}", nullptr,
         "2607-360 The array value \"{12abc}\" does not have valid syntax."},
        {"AI", "{99999999999}", nullptr,
         "2607-021 The value \"99999999999\" is not a valid int32 value."},
        {"SD", "[1;abc]", nullptr,
         "2607-359 The structured data value \"[1;abc]\" does not have valid syntax."},
        {"AS", "{\"a\"x}", nullptr,
         "2607-360 The array value \"{\"a\"x}\" does not have valid syntax."},
        {"AS", "{a,\"b,c\",\"d}\"}", "{a,\"b,c\",\"d}\"}", nullptr},
        {"SA", "{[1,a],[2,\"b,]\"]}", "{[1,a],[2,\"b,]\"]}", nullptr},
        // Outside arrays a comma needs no quotes; a quoted value loses them.
        {"S", "a,b", "a,b", nullptr},
        {"S", "'q u'", "q u", nullptr},
        {"S", "x\ny", "x\\ny", nullptr},
        {"S", "\"a\\\\b\\\"c\"", "a\\b\"c", nullptr},
        {"S", "\"a\\qb\"", "a\\qb", nullptr},
        // Read whole or refused.
        {"U", "12abc", nullptr, "2607-021 The value \"12abc\" is not a valid uint32 value."},
        {"Id", "2147483648", nullptr,
         "2607-021 The value \"2147483648\" is not a valid int32 value."},
        {"U", "4294967296", nullptr,
         "2607-021 The value \"4294967296\" is not a valid uint32 value."},
        {"UL", "-1", nullptr, "2607-021 The value \"-1\" is not a valid uint64 value."},
        {"L", "", nullptr, "2607-021 The value \"\" is not a valid int64 value."},
        {"F", "1.5x", nullptr, "2607-021 The value \"1.5x\" is not a valid float32 value."},
        {"F", "1e39", nullptr, "2607-021 The value \"1e39\" is not a valid float32 value."},
        {"S", "'abc", nullptr, "2607-021 The value \"'abc\" is not a valid char_ptr value."},
    };
    int id = 100;
    for (const Case& c : cases) {
        ++id;
        const std::string operand =
            "T::Id::" + std::to_string(id) + "::" + c.column + "::" + c.value;
        const Out o = Reg(h, {"regrecadd", operand});
        const Out shown =
            Reg(h, {"regrowshow", "-s", "T::Id==" + std::to_string(id) + "::" + c.column});
        if (c.printed != nullptr) {
            EXPECT_EQ(o.status, 0) << operand << "\n" << Show(o);
            EXPECT_EQ(shown.out, std::string(c.printed) + "\n") << operand;
            continue;
        }
        const std::string message = c.message != nullptr ? c.message : handleForm + c.value + "\".";
        EXPECT_EQ(o.status, 5) << operand;
        EXPECT_EQ(o.err, "ERROR::" + operand + "::5::::0::regrecadd: " + message + "\n");
        EXPECT_EQ(shown.out, "") << operand << ": nothing added";
    }
    // A default value is read by its column's type, with its definition.
    const Out made = Reg(h, {"regsheetnew",
                             "D::col::K::type::I::qual::pk::def::7::col::Q::type::SD::sd_defn::"
                             "name::a::type::S::name::b::type::rh::::def::[z,1 2 3 4 5 6]"});
    EXPECT_EQ(made.status, 0) << Show(made);
    EXPECT_EQ(Reg(h, {"regschemashow", "-p", "D"}).out,
              "col::K::type::int32::qual::pk::def::7\n"
              "col::Q::type::sd_ptr::qual::st::def::[z,0x0001 0x0002 0x00000003 0x00000004 "
              "0x00000005 0x00000006]\n");
    const Out bad = Reg(h, {"regsheetnew", "E::col::K::type::I::qual::pk::def::7z"});
    EXPECT_EQ(bad.status, 5);
    EXPECT_NE(bad.err.find("2607-021 The value \"7z\" is not a valid int32 value."),
              std::string::npos)
        << bad.err;
}

TEST(Values, PrinterEdgeForms) {
    char name[] = "regrowshow";
    char* argv[] = {name, nullptr};
    srcli_init(1, argv, 30);
    struct Case {
        qv_data_type_t type;
        qv_value_t value;
        const char* printed;
    };
    qv_value_t none{};
    none.ptr_char = nullptr;
    qv_binary_t empty{};
    qv_value_t emptyBinary{};
    emptyBinary.ptr_binary = &empty;
    const Case cases[] = {
        {QV_RSRC_HANDLE_PTR, none, "\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\""},
        {QV_BINARY_PTR, emptyBinary, ""},
        {QV_BINARY_PTR, none, ""},
        {QV_CHAR_PTR, none, ""},
        {QV_SD_PTR, none, "[]"},
        {QV_INT32_ARRAY, none, "{}"},
    };
    for (const Case& c : cases) {
        std::string out;
        srcli_format_value(out, c.type, &c.value);
        EXPECT_EQ(out, c.printed) << c.type;
    }
    const std::pair<int, const char*> names[] = {
        {0, "uknown"},        {1, ""}, {2, "int32"}, {11, "sd_ptr"}, {12, ""}, {16, "uint64_array"},
        {22, "sd_ptr_array"}, {23, ""}};
    for (const auto& [code, text] : names) EXPECT_EQ(srcli_print_datatype(code), text) << code;
    // A newline at the very end is dropped, one inside prints as "\n".
    std::string s;
    srcli_quote_string(s, "a\nb\n");
    EXPECT_EQ(s, "a\\nb");
}

// Every printed value (no newline, no separator text) reads back to a value
// that prints the same: random values of every type, in and out of arrays.
TEST(Values, EveryPrintedValueReadsBack) {
    char name[] = "regrecadd";
    char* argv[] = {name, nullptr};
    srcli_init(1, argv, 39);
    std::mt19937_64 rng(87);
    // Characters that matter to the reader and the printer.
    const std::string alphabet = "ab ,]}[{\"'\\x";
    auto text = [&](bool topLevel) {
        std::string t;
        const size_t n = rng() % 6;
        for (size_t i = 0; i < n; ++i) t += alphabet[rng() % alphabet.size()];
        // At the top level a text is never quoted: one that begins with a
        // quote reads as a quoted text, and blanks around it are not kept.
        if (topLevel) {
            while (!t.empty() && (t[0] == '"' || t[0] == '\'' || t[0] == ' ')) t.erase(0, 1);
            while (!t.empty() && t.back() == ' ') t.pop_back();
        }
        return t;
    };
    // A two-field definition (int32, char_ptr) for structured data.
    std::vector<char> block(sizeof(sr_sd_def_t) + sizeof(sr_typed_field_t));
    auto* sd = reinterpret_cast<sr_sd_def_t*>(block.data());
    sd->number_of_fields = 2;
    sd->fields[0] = {QV_INT32, const_cast<char*>("n")};
    sd->fields[1] = {QV_CHAR_PTR, const_cast<char*>("s")};
    auto number = [&](qv_data_type_t t) {
        switch (t) {
            case QV_INT32:
                return std::to_string(int32_t(rng()));
            case QV_UINT32:
                return std::to_string(uint32_t(rng()));
            case QV_INT64:
                return std::to_string(int64_t(rng()));
            case QV_UINT64:
                return std::to_string(uint64_t(rng()));
            default:
                return std::to_string(double(int64_t(rng() % 2000001) - 1000000) / 64.0);
        }
    };
    std::function<std::string(qv_data_type_t, bool)> element = [&](qv_data_type_t base,
                                                                   bool topLevel) -> std::string {
        switch (base) {
            case QV_CHAR_PTR: {
                std::string t = text(topLevel);
                if (topLevel) return t;
                std::string q = "\"";
                for (char c : t) {
                    if (c == '"' || c == '\\') q += '\\';
                    q += c;
                }
                return q + "\"";
            }
            case QV_BINARY_PTR: {
                std::string b = "0x";
                const size_t n = rng() % 4;
                for (size_t i = 0; i < n; ++i) b += "0123456789abcdef"[rng() % 16];
                return b.size() % 2 ? b + "0" : b;
            }
            case QV_RSRC_HANDLE_PTR: {
                std::string h = std::to_string(rng() % 65536) + " " + std::to_string(rng() % 65536);
                for (int i = 0; i < 4; ++i) h += " " + std::to_string(uint32_t(rng()));
                return h;
            }
            case QV_SD_PTR:
                return "[" + std::to_string(int32_t(rng())) + "," + element(QV_CHAR_PTR, false) +
                       "]";
            default:
                return number(base);
        }
    };
    const qv_data_type_t scalars[] = {QV_INT32,           QV_UINT32,  QV_INT64,    QV_UINT64,
                                      QV_FLOAT32,         QV_FLOAT64, QV_CHAR_PTR, QV_BINARY_PTR,
                                      QV_RSRC_HANDLE_PTR, QV_SD_PTR};
    for (int round = 0; round < 300; ++round) {
        for (qv_data_type_t t : scalars) {
            for (bool array : {false, true}) {
                const qv_data_type_t type = array ? qv_data_type_t(t + 11) : t;
                std::string input;
                if (array) {
                    input = "{";
                    const size_t n = rng() % 10;
                    for (size_t i = 0; i < n; ++i) input += (i ? "," : "") + element(t, false);
                    input += "}";
                } else {
                    input = element(t, true);
                }
                qv_value_t v{}, back{};
                ASSERT_EQ(srcli_text_to_value(&v, input, type, sd), 0) << input << " " << type;
                std::string printed;
                srcli_format_value(printed, type, &v);
                ASSERT_EQ(srcli_text_to_value(&back, printed, type, sd), 0)
                    << printed << " (from " << input << ")";
                std::string again;
                srcli_format_value(again, type, &back);
                EXPECT_EQ(again, printed) << "from " << input;
                srcli_free_value(type, &v);
                srcli_free_value(type, &back);
            }
        }
    }
}

// ---- paths and the environment ------------------------------------------------------------

TEST(Paths, HomeCurrentDirectoryAndTheNamesInMessages) {
    const std::string h = Home();
    ASSERT_EQ(Reg(h, {"regfoldernew", "-p", "/a/b"}).status, 0);
    // An absolute operand is below the mount point whatever the current
    // directory; a relative one below the current directory.
    EXPECT_EQ(Reg(h, {"regsheetnew", "/a/b/Abs::col::K::type::I::qual::pk"},
                  {"QV_SR_CURRENT_DIRECTORY=/a"})
                  .status,
              0);
    EXPECT_EQ(
        Reg(h, {"regsheetnew", "b/Rel::col::K::type::I::qual::pk"}, {"QV_SR_CURRENT_DIRECTORY=/a"})
            .status,
        0);
    EXPECT_EQ(Reg(h, {"regdirshow", "/a/b"}).out, "/a/b/Abs\n/a/b/Rel\n");
    EXPECT_EQ(Reg(h, {"regdirshow", "b"}, {"QV_SR_CURRENT_DIRECTORY=/a"}).out,
              "/a/b/Abs\n/a/b/Rel\n");
    struct Case {
        std::vector<std::string> env;
        const char* operand;
        const char* named;
    };
    const Case cases[] = {
        {{}, "sub", "/sub"},
        {{"QV_SR_CURRENT_DIRECTORY="}, "sub", "/sub"},
        {{"QV_SR_CURRENT_DIRECTORY=/"}, "sub", "/sub"},
        {{"QV_SR_CURRENT_DIRECTORY=/a"}, "sub", "/a/sub"},
        {{"QV_SR_CURRENT_DIRECTORY=/a"}, "/x/sub", "/x/sub"},
    };
    for (const Case& c : cases) {
        const Out o = Reg(h, {"regdirshow", c.operand}, c.env);
        EXPECT_EQ(o.status, 5);
        EXPECT_EQ(o.err, std::string("ERROR::") + c.operand +
                             "::5::sr_get_directory_list::200::regdirshow: 2607-372 The "
                             "directory " +
                             c.named + " does not exist.\n");
    }
    // -V shows both settings; unset and empty give the defaults.
    qvtest::empty_dir(kDefaultHome);
    const std::pair<std::vector<std::string>, const char*> unset[] = {
        {{"QV_SR_FS_HOME"}, "/v1"}, {{"QV_SR_FS_HOME=", "QV_SR_CURRENT_DIRECTORY="}, "/v2"}};
    for (const auto& [env, dir] : unset) {
        const Out o = Reg(h, {"regfoldernew", "-V", dir}, env);
        EXPECT_EQ(o.status, 0) << Show(o);
        EXPECT_EQ(o.out,
                  "\nEnvironment Variables being used are: \nQV_SR_CURRENT_DIRECTORY: /\n"
                  "QV_SR_FS_HOME: " +
                      kDefaultHome + "\n\nCreating directory " + dir + "\n");
    }
    // Without a home of its own the command works on the local tree.
    EXPECT_EQ(Reg(h, {"regdirshow", "/"}, {"QV_SR_FS_HOME"}).out, "/v1/\n/v2/\n");
    EXPECT_EQ(Reg(h, {"regdirshow", "/"}).out, "/a/\n");
}

// ---- the table and directory commands ---------------------------------------------------------

struct Row {
    std::vector<std::string> argv;
    int status;
    std::string out, err;
};

void RunRows(const std::string& h, const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        const Out o = Reg(h, r.argv);
        std::string cmd;
        for (const std::string& a : r.argv) cmd += a + " ";
        EXPECT_EQ(o.status, r.status) << cmd << "\n" << Show(o);
        EXPECT_EQ(o.out, r.out) << cmd;
        EXPECT_EQ(o.err, r.err) << cmd;
    }
}

std::string Usage(int set) { return srcli_default_text(set, 1); }

TEST(TableCommands, EdgeCases) {
    const std::string h = Home();
    const std::string sheetUsage = Usage(34), widenUsage = Usage(35);
    const std::string bad013 =
        ": 2607-013 A column was specified with an invalid name, type, qualifier, or default "
        "value.\n";
    const std::vector<Row> rows = {
        {{"regfoldernew", "/d"}, 0, "", ""},
        {{"regsheetnew", "/d/T::col::Id::type::I::qual::pk::col::Name::type::S"}, 0, "", ""},
        // Refused before the registry is opened (no "Calling" line).
        {{"regsheetnew", "-T", "/d/X::col::A::type::I::kind::x"},
         5,
         sheetUsage,
         "regsheetnew" + bad013 + "Program exited with code 5\n"},
        {{"regsheetnew", "/d/X::col::A::type::I::xcol::B"}, 5, sheetUsage, "regsheetnew" + bad013},
        // "::col::" stands twice (once inside a definition), one column is
        // given.
        {{"regsheetnew", "-T", "/d/X::col::A::type::SD::sd_defn::name::col::type::I::::"},
         5,
         sheetUsage,
         "regsheetnew" + bad013 + "Program exited with code 5\n"},
        {{"regsheetnew", "/d/X::col::A::type::SD::sd_defn::name::n::type::I::::qual::pk"},
         5,
         "",
         "ERROR::/d/X::col::A::type::SD::sd_defn::name::n::type::I::::qual::pk::5::sr_create_"
         "table::419::regsheetnew: 2607-406 A column was specified  with an invalid name, type, "
         "qualifier, or default value.\n"},
        {{"regsheetnew", "/d/X::type::I::col::A"}, 5, sheetUsage, "regsheetnew" + bad013},
        {{"regsheetnew", "/d/X::col::A::type::SD::sd_defn::name::a::name::b::type::I::::"},
         5,
         sheetUsage,
         "regsheetnew: 2607-352 Invalid structured data definition.\n"},
        {{"regsheetnew", "::col::A::type::I"},
         4,
         sheetUsage,
         "regsheetnew: 2607-003 Not a recognized operand: ::col::A::type::I\n"},
        {{"regsheetnew", "a", "b"}, 4, "", "regsheetnew: 2607-003 Not a recognized operand: a\n"},
        {{"regsheetnew", "/d/X::col::A::type::I::qual::pk::col::B::type::I::qual::pk"},
         5,
         "",
         "ERROR::/d/X::col::A::type::I::qual::pk::col::B::type::I::qual::pk::5::sr_create_"
         "table::406::regsheetnew: 2607-404 More than one primary key column specified.\n"},
        {{"regsheetnew", "/d/X::col::A::type::I"},
         5,
         "",
         "ERROR::/d/X::col::A::type::I::5::sr_create_table::404::regsheetnew: 2607-403 No "
         "primary key column specified for table /d/X.\n"},
        {{"regsheetnew", "/d/T::col::A::type::I::qual::pk"},
         5,
         "",
         "ERROR::/d/T::col::A::type::I::qual::pk::5::sr_create_table::204::regsheetnew: "
         "2607-402 Table /d/T could not be made because it already exists in the current "
         "System Registry working directory.\n"},
        {{"regwiden", "/d/T::col::Q::type::I::qual::st"}, 5, widenUsage, "regwiden" + bad013},
        {{"regwiden", "/d/None::col::Q::type::I"},
         5,
         "",
         "ERROR::/d/None::col::Q::type::I::5::sr_open_table::400::regwiden: 2607-015 Table "
         "/d/None not found.\n"},
        {{"regwiden", "/d/T::col::Name::type::I"},
         5,
         "",
         "ERROR::/d/T::col::Name::type::I::5::sr_add_columns::402::regwiden: 2607-413 "
         "Duplicate column name found in column definition data.\n"},
        {{"regwiden", "/d/T::col::Extra::type::ul::def::5"}, 0, "", ""},
        {{"regschemashow", "-p", "/d/T"},
         0,
         "col::Id::type::int32::qual::pk::def::0\ncol::Name::type::char_ptr::qual::st::def::\n"
         "col::Extra::type::uint64::qual::st::def::5\n",
         ""},
        {{"regschemashow", "-p", "-D", ";", "/d/T::Extra::Id"},
         0,
         "col;Extra;type;uint64;qual;st;def;5\ncol;Id;type;int32;qual;pk;def;0\n",
         ""},
        {{"regschemashow", "/d/T::"},
         5,
         "",
         "regschemashow: 2607-422 Column name is missing on the command line.\n"},
        {{"regschemashow", "/d/T::Id::Nope"},
         5,
         "",
         "ERROR::/d/T::Id::Nope::5::::0::regschemashow: 2607-228 Column name Nope was not found "
         "in the table.\n"},
        {{"regschemashow", "-D", "-p", "/d/T"},
         3,
         Usage(36),
         "regschemashow: 2607-014 Improper usage of command line flag: -D\n"},
        {{"regfolderdrop", "/d"},
         5,
         "",
         "ERROR::/d::5::sr_delete_directory::201::regfolderdrop: 2607-442 Directory /d is not "
         "empty, it will not be removed.\n"},
        {{"regfolderdrop", "/nodir"},
         5,
         "",
         "ERROR::/nodir::5::sr_delete_directory::200::regfolderdrop: 2607-443 Directory /nodir "
         "could not be removed because it does not exist.\n"},
        {{"regfoldernew", "/d"},
         5,
         "",
         "ERROR::/d::5::sr_create_directory::203::regfoldernew: 2607-432 Directory /d already "
         "exists.\n"},
        {{"regfoldernew", "/p/q"},
         5,
         "",
         "ERROR::/p/q::5::sr_create_directory::200::regfoldernew: 2607-433 Path for directory "
         "/p/q does not exist.\n"},
        {{"regsheetdrop", "a", "b"}, 4, "", "regsheetdrop: 2607-003 Not a recognized operand: b\n"},
        {{"regsheetdrop", "/d/None"},
         5,
         "",
         "ERROR::/d/None::5::sr_delete_table::400::regsheetdrop: 2607-382 The table /d/None does "
         "not exist in the System Registry.\n"},
        {{"regdirshow", "-D", ";", "/nodir"},
         5,
         "",
         "ERROR;/nodir;5;sr_get_directory_list;200;regdirshow: 2607-372 The directory /nodir "
         "does not exist.\n"},
        {{"regfoldernew", "/d/empty"}, 0, "", ""},
        {{"regdirshow", "/d/empty"}, 0, "", ""},
        // Recursively: the direct entries in the registry's order, then what
        // lies below each directory, every entry on one line only.
        {{"regfoldernew", "-p", "/d/sub/deeper"}, 0, "", ""},
        {{"regsheetnew", "/d/sub/U::col::Id::type::I::qual::pk"}, 0, "", ""},
        {{"regdirshow", "-R", "/d"}, 0, "/d/T\n/d/empty/\n/d/sub/\n/d/sub/U\n/d/sub/deeper/\n", ""},
        {{"regdirshow", "-R", "/d/sub/deeper"}, 0, "", ""},
        {{"regfolderdrop", "-R", "/d"}, 0, "", ""},
        {{"regdirshow", "/"}, 0, "", ""},
    };
    RunRows(h, rows);
}

// ---- a damaged tree ------------------------------------------------------------------------

// A tree whose topology table is lost while its tables are not is refused
// by every command and loses nothing: a fresh topology would have named no
// table, and every table's files would have gone as an unfinished creation.
TEST(DamagedTree, LostTopologyIsRefusedAndRemovesNoTable) {
    namespace fs = std::filesystem;
    const std::string damaged =
        "::1::sr_mount_local_tree::605::2622-001 The registry function sr_mount_local_tree "
        "failed with result 605: table files are damaged.\n";
    const struct {
        const char* what;
        std::function<void(const fs::path& metadata)> damage;
    } cases[] = {
        {"key removed", [](const fs::path& m) { fs::remove(m / "TopologyTable.key"); }},
        {"every file removed", [](const fs::path& m) { fs::remove_all(m); }},
    };
    for (const auto& c : cases) {
        const std::string h = Home();
        ASSERT_EQ(Reg(h, {"regsheetnew", "/T::col::Id::type::I::qual::pk"}).status, 0);
        ASSERT_EQ(Reg(h, {"regrecadd", "/T::Id::1"}).status, 0);
        const fs::path metadata = fs::path(h) / "Metadata", saved = fs::path(h + ".saved");
        fs::remove_all(saved);
        fs::copy(metadata, saved);
        const auto tableFiles = [&] {
            return std::distance(fs::directory_iterator(fs::path(h) / "Data"),
                                 fs::directory_iterator{});
        };
        const auto files = tableFiles();
        c.damage(metadata);
        RunRows(h, {{{"regdirshow", "/"}, 1, "", "ERROR::/" + damaged},
                    {{"regsheetnew", "/U::col::Id::type::I::qual::pk"},
                     1,
                     "",
                     "ERROR::/U::col::Id::type::I::qual::pk" + damaged}});
        EXPECT_EQ(tableFiles(), files) << c.what;
        fs::remove_all(metadata);
        fs::copy(saved, metadata);
        RunRows(h, {{{"regrowshow", "-s", "/T"}, 0, "1\n", ""}});
    }
}

// ---- standard output ---------------------------------------------------------------------

// Output that does not reach standard output (here a full device) is no
// success: a listing cut short would read as the whole table.
TEST(Output, WhatDoesNotReachAFullDeviceIsReported) {
    const std::string h = Home();
    ASSERT_EQ(Reg(h, {"regsheetnew", "/T::col::Id::type::I::qual::pk"}).status, 0);
    ASSERT_EQ(Reg(h, {"regrecadd", "/T::Id::1"}).status, 0);
    const std::string full = h + ".full";
    ::mkdir(full.c_str(), 0755);
    ASSERT_EQ(::mount("srcli", full.c_str(), "tmpfs", 0, "size=4k"), 0) << std::strerror(errno);
    FILE* fill = std::fopen((full + "/fill").c_str(), "w");
    ASSERT_NE(fill, nullptr);
    const std::string page(4096, 'x');
    std::fwrite(page.data(), 1, page.size(), fill);
    std::fclose(fill);
    const struct {
        std::vector<std::string> argv;
        int status;
        bool reported;
    } cases[] = {
        {{"regrowshow", "-s", "/T"}, 1, true},
        {{"regschemashow", "/T"}, 1, true},
        {{"regdirshow", "/"}, 1, true},
        // A failure keeps its own code; a command that writes nothing is done.
        {{"regrowshow", "-V", "-s", "/None"}, 5, true},
        {{"regfoldernew", "/d"}, 0, false},
    };
    for (const auto& c : cases) {
        std::string line = "QV_SR_FS_HOME=" + h + " exec " + qvtest::bin(c.argv[0]);
        for (size_t i = 1; i < c.argv.size(); ++i) line += " " + c.argv[i];
        const auto r = qvtest::shell(line + " > " + full + "/out");
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        const std::string lost = ": 2607-023 The output could not be written completely.\n";
        EXPECT_EQ(r.err.find(lost) != std::string::npos, c.reported) << line << "\n" << r.err;
    }
    EXPECT_EQ(::umount(full.c_str()), 0);
}

// ---- the row commands ----------------------------------------------------------------------

TEST(RowCommands, EdgeCases) {
    const std::string h = Home();
    const std::string showUsage = Usage(30), addUsage = Usage(39), setUsage = Usage(40),
                      dropUsage = Usage(33);
    ASSERT_EQ(Reg(h, {"regsheetnew", "T::col::Id::type::I::qual::pk::col::Name::type::S"}).status,
              0);
    for (const char* r : {"T::Id::1::Name::a", "T::Id::2::Name::b", "T::Id::3::Name::c"})
        ASSERT_EQ(Reg(h, {"regrecadd", r}).status, 0);
    ASSERT_EQ(
        Reg(h, {"regsheetnew", "A::col::Id::type::I::qual::pk::col::V::type::int32_array"}).status,
        0);
    ASSERT_EQ(Reg(h, {"regrecadd", "A::Id::1::V::{1}"}).status, 0);
    const std::string badArray = "::5::::0::regcellset: 2607-360 The array value ";
    const std::vector<Row> rows = {
        {{"regrowshow", "-s", "T::::Name"}, 0, "a\nb\nc\n", ""},
        // An element followed by anything but "," or "}" is the array's
        // error; an element that does not read as its type is its own.
        {{"regcellset", "-k", "A::Id::1::::V::{1;2}"},
         5,
         "",
         "ERROR::A::Id::1::::V::{1;2}" + badArray + "\"{1;2}\" does not have valid syntax.\n"},
        {{"regcellset", "-s", "A::Id==1::V::{3x}"},
         5,
         "",
         "ERROR::A::Id==1::V::{3x}" + badArray + "\"{3x}\" does not have valid syntax.\n"},
        {{"regcellset", "-s", "A::Id==1::V::{2147483648}"},
         5,
         "",
         "ERROR::A::Id==1::V::{2147483648}::5::::0::regcellset: 2607-021 The value "
         "\"2147483648\" is not a valid int32 value.\n"},
        {{"regrowshow", "-s", "A::::V"}, 0, "{1}\n", ""},
        {{"regcellset", "-k", "A::Id::1::::V::{3, 4}"}, 0, "", ""},
        {{"regrowshow", "-s", "A::::V"}, 0, "{3,4}\n", ""},
        {{"regrowshow", "-s", "T::Id>1::Name::Id::"}, 0, "b::2\nc::3\n", ""},
        {{"regrowshow", "-s", "T::Id==9"}, 0, "", ""},
        {{"regrowshow", "-D", "-n", "-s", "T"},
         3,
         showUsage,
         "regrowshow: 2607-014 Improper usage of command line flag: -D\n"},
        {{"regrowshow", "-s", "T", "extra"},
         4,
         "",
         "regrowshow: 2607-003 Not a recognized operand: extra\n"},
        {{"regrowshow", "-s", "::Id==1"},
         4,
         showUsage,
         "regrowshow: 2607-003 Not a recognized operand: ::Id==1\n"},
        {{"regrowshow", "-s", "None"},
         5,
         "",
         "ERROR::None::5::sr_open_table::400::regrowshow: 2607-015 Table None not found.\n"},
        // Names are data: an insert is never read as a format again.
        {{"regrowshow", "-s", "N%s%n"},
         5,
         "",
         "ERROR::N%s%n::5::sr_open_table::400::regrowshow: 2607-015 Table N%s%n not found.\n"},
        {{"regrowshow", "-s", "T::Id==1::Nope"},
         5,
         "",
         "ERROR::T::Id==1::Nope::5::sr_select::410::regrowshow: 2607-362 Invalid column name "
         "specified in the column list for table T.\n"},
        // The selection is data: a "$" outside a literal is never expanded.
        {{"regrowshow", "-s", "T::Name==$x"},
         5,
         "",
         "ERROR::T::Name==$x::5::::0::regrowshow: 2607-022 The selection string \"Name==$x\" "
         "holds a \"$\" outside a quoted literal.\n"},
        {{"regrowshow", "-s", "T::Name==\"$x\""}, 0, "", ""},
        {{"regrecadd", "T::Id::1::Name::dup"},
         5,
         "",
         "ERROR::T::Id::1::Name::dup::5::sr_add_row::406::regrecadd: 2607-454 Duplicate primary "
         "key column value found.\n"},
        {{"regrecadd", "T::Id::4::Nope::x"},
         5,
         "",
         "ERROR::T::Id::4::Nope::x::5::::0::regrecadd: 2607-228 Column name Nope was not found in "
         "the table.\n"},
        {{"regrecadd", "T"}, 5, addUsage, "regrecadd: 2607-018 No column data given.\n"},
        {{"regrecadd", "T::Id::4", "more"},
         4,
         "",
         "regrecadd: 2607-003 Not a recognized operand: more\n"},
        {{"regcellset", "-k", "T::Id::1::::Name::z", "-s", "T::Id==1::Name::w"}, 0, setUsage, ""},
        {{"regcellset", "-k", "T::Id::5"},
         5,
         setUsage,
         "regcellset: 2607-465 Incorrect format for key column definition Id::5.\n"},
        {{"regcellset", "-k", "T::Id::9::::Name::z"},
         5,
         "",
         "ERROR::T::Id::9::::Name::z::5::sr_set_fields_by_key::405::regcellset: 2607-462 The key "
         "value was not found in the table.\n"},
        {{"regcellset", "-k", "T::Nope::1::::Name::z"},
         5,
         "",
         "ERROR::T::Nope::1::::Name::z::5::::0::regcellset: 2607-228 Column name Nope was not "
         "found in the table.\n"},
        {{"regcellset", "-k", "T::Id::1::::"},
         5,
         "",
         "ERROR::T::Id::1::::::5::::0::regcellset: 2607-018 No column data given.\n"},
        {{"regcellset", "-s", "T::Id==9::Name::z"}, 0, "", ""},
        {{"regrecdrop", "-s", "T::Id==9"},
         5,
         "",
         "ERROR::T::Id==9::5::sr_delete_rows::411::regrecdrop: 2607-392 No rows were found to "
         "satisfy the selection criteria.\n"},
        {{"regrecdrop", "-s", "T"},
         5,
         dropUsage,
         "regrecdrop: 2607-393 Selection string is required for this command.\n"},
        {{"regrowshow", "-s", "T"}, 0, "1::a\n2::b\n3::c\n", ""},
    };
    RunRows(h, rows);
}

// -s changes every matching row; a row whose change fails is reported as it
// happens and the worst code is the exit status.
TEST(RowCommands, CellSetOverSeveralRowsReportsEveryFailure) {
    const std::string h = Home();
    ASSERT_EQ(Reg(h, {"regsheetnew", "T::col::Id::type::I::qual::pk::col::Name::type::S"}).status,
              0);
    for (const char* r : {"T::Id::1::Name::a", "T::Id::2::Name::b", "T::Id::3::Name::c"})
        ASSERT_EQ(Reg(h, {"regrecadd", r}).status, 0);
    const Out all = Reg(h, {"regcellset", "-V", "-s", "T::Id>0::Name::n"});
    EXPECT_EQ(all.status, 0) << Show(all);
    size_t written = 0;
    for (size_t at = 0;
         (at = all.out.find("Changing fields in table T (T).\n", at)) != std::string::npos; ++at)
        ++written;
    EXPECT_EQ(written, 3u) << all.out;
    EXPECT_EQ(Reg(h, {"regrowshow", "-s", "T"}).out, "1::n\n2::n\n3::n\n");
    // A key cannot be changed: every row's change fails, and each failure
    // has its own line (the registry's own text: no message of the command,
    // code 1).
    const Out o = Reg(h, {"regcellset", "-s", "T::Id>0::Id::3"});
    EXPECT_EQ(o.status, 1) << Show(o);
    const auto lines = qvtest::lines_of(o.err);
    EXPECT_EQ(lines.size(), 3u) << o.err;
    for (const std::string& l : lines)
        EXPECT_EQ(l.rfind("ERROR::T::Id>0::Id::3::1::sr_set_fields_by_key::419::", 0), 0u) << l;
    EXPECT_EQ(Reg(h, {"regrowshow", "-s", "T"}).out, "1::n\n2::n\n3::n\n");
}

// ---- the catalogue's default texts ----------------------------------------------------------

// The usage texts and the notes of set 1 are written by no error line the
// cases above check: their binding texts, by set and number.
TEST(Catalogue, DefaultTextsBySetAndNumber) {
    struct Entry {
        int set, number;
        const char* text;
    };
    const Entry entries[] = {
        {1, 0, "Reserved: DO NOT USE!"},
        {1, 2, "Unsupported data type found for column %1$s. Continuing to process data. \n"},
        {1, 3, "Long form output uses headers. -x flag ignored.\n"},
        {1, 4, "row %1$s:\n"},
        {1, 5, "column %1$s:\n"},
        {1, 6, "The flag with the highest precedence will be used to set the display.\n"},
        {1, 7, "Target entry %1$s is a table.\n"},
        {1, 8, "Target entry %1$s is a directory.\n"},
        {1, 9, "Source entry %1$s is a table.\n"},
        {1, 10, "Source entry %1$s is a directory.\n"},
        {1, 80, "%1$s: 2607-356 Required memory could not be allocated.\n"},
        {30, 1,
         "Usage: To list table data based on a selection criteria.\n  regrowshow "
         "[-D<OutDelimiter>] [-I<InDelimiter>] [-m][-n][-h] [-T][-V]\n              [-s "
         "<TableName>[::<SelectionString>][::<ColumnName>[::<ColumnName>...]]\n"},
        {31, 1,
         "Usage: To list directory contents. \n       regdirshow [-D<outDelimiter>] [-R] [-h] "
         "[-TV] Directory \n"},
        {32, 1, "Usage: To remove SR table. \n       regsheetdrop [-h] [-TV] <TableName> \n"},
        {33, 1,
         "Usage: To remove rows from SR table satisfying given selection criteria. \n       "
         "regrecdrop [-I<InDelimiter>] [-h] [-TV] \n                   [-s "
         "<TableName>::<SelectionString>] \n"},
        {34, 1,
         "Usage: To create table in System Registry.\n       regsheetnew "
         "[-h][-TV][-I<inDelimiter>] "
         "Table::col::Name::\n                  type::data_type::[qual::Qualifier::\n            "
         "      sd_defn::name::Element_name::type::Element_data_type ..::::\n                  "
         "def::Default_value] ...\n"},
        {35, 1,
         "Usage: To add new columns to existing System Registry Table.\n       regwiden "
         "[-h][-TV][-I<inDelimiter>] Table::col::Name::\n                   "
         "type::data_type::[sd_defn::name::Element_name::\n                   "
         "type::Element_data_type ...::::def::Default_value] ...\n"},
        {36, 1,
         "Usage: To list table definition.\n regschemashow [-D<OutDelimiter>] [-I<InDelimiter>] "
         "[-p][-M][-h] [-T][-V]\n           <TableName>[::<ColumnName>[::<ColumnName>...]] \n"},
        {37, 1, "Usage: To create directory. \n       regfoldernew [-p] [-h] [-TV] Directory \n"},
        {38, 1, "Usage: To delete directory. \n       regfolderdrop [-R] [-h] [-TV] Directory \n"},
        {39, 1,
         "Usage: To add a new row to an existing SR Table. \n       regrecadd [-I<inDelimiter>] "
         "[-h] [-TV] <TableName>::<ColumnName>\n                   "
         "::<ColumnValue>::<ColumnName>::<ColumnValue> \n"},
        {40, 1,
         "Usage: To update fields in a SR Table. \n       regcellset [-I<inDelimiter>] [-h] "
         "[-TV] \n                   [-k <TableName>::<KeyColumnName>::<KeyColumnValue>::::\n    "
         "                    <ColumnName>::<ColumnValue>..] \n                   [-s "
         "<TableName>::<'SelectionString'>::<ColumnName>:: \n                   "
         "<ColumnValue>....\n"},
        {40, 3, "\nCommand Line Input:%1$s\n\n"},
        // Added after the 85 entries of set 1.
        {1, 85, "%1$s: 2607-021 The value \"%2$s\" is not a valid %3$s value.\n"},
        {1, 86,
         "%1$s: 2607-022 The selection string \"%2$s\" holds a \"$\" outside a quoted "
         "literal.\n"},
        {1, 87, "%1$s: 2607-023 The output could not be written completely.\n"},
    };
    for (const Entry& e : entries) {
        const char* text = srcli_default_text(e.set, e.number);
        ASSERT_NE(text, nullptr) << e.set << "." << e.number;
        EXPECT_STREQ(text, e.text) << e.set << "." << e.number;
    }
    // The usage text is what -h writes.
    const Out o = Reg("/tmp", {"regrowshow", "-h"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, entries[11].text);
}

}  // namespace
