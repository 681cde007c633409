// The bytes of a table's files, the flattened image and damaged files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>

#include "qv/coding.h"
#include "table_fixture.h"

using namespace tabletest;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/regengine_layout_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string base(const char* name) const { return path + "/" + name; }
};

std::vector<unsigned char> fileBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

// The copy of a map file that the key names: the one holding the table's
// committed contents.
std::string committed(const std::string& base, const char* map) {
    return base + map + (fileBytes(base + ".key").at(0) ? ".1" : ".0");
}

std::string hex(const unsigned char* p, size_t n) {
    std::ostringstream out;
    for (size_t i = 0; i < n; ++i) {
        out << std::hex << std::setw(2) << std::setfill('0') << unsigned(p[i]);
        if (i % 32 == 31) out << '\n';
    }
    return out.str();
}

// Writes little helpers into an expected byte image.
struct Bytes {
    std::vector<unsigned char> b;
    explicit Bytes(size_t n, unsigned char fill = 0) : b(n, fill) {}
    void u32(size_t at, uint32_t v) { qv::put_le32(&b[at], v); }
    void u64(size_t at, uint64_t v) { qv::put_le64(&b[at], v); }
    void text(size_t at, const char* s) { std::memcpy(&b[at], s, std::strlen(s) + 1); }
    void raw(size_t at, std::initializer_list<unsigned char> v) {
        std::copy(v.begin(), v.end(), b.begin() + at);
    }
};

// Name (text, key), Value (INT32), Tags (text array), Info (structured data)
// and one row.
void fillLayoutTable(SRTableDat& t, const InfoDefinition& info) {
    ASSERT_EQ(t.checkpoint(1, 0), 0);
    sr_column_struct_t cols[] = {column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY),
                                 column("Value", QV_INT32), column("Tags", QV_CHAR_PTR_ARRAY),
                                 column("Info", QV_SD_PTR, SR_STANDARD, {}, info.def)};
    ASSERT_EQ(t.addColumns(cols, 4, 1), 0);
    Owned o;
    qv_value_t name = text("alpha"), value = int32(7), tags = o.textArray({"x", "yz"}),
               sd = o.sd(1, "one");
    char* names[] = {const_cast<char*>("Name"), const_cast<char*>("Value"),
                     const_cast<char*>("Tags"), const_cast<char*>("Info")};
    qv_value_t* values[] = {&name, &value, &tags, &sd};
    ASSERT_EQ(t.addRow(names, values, 4, 0, 0), 0);
    ASSERT_EQ(t.synchronize(), 0);
}

// A persistent table `name` of the layout above made in `dir` and closed;
// the base of its file names.
std::string madeLayoutTable(const TempDir& dir, const char* name, const InfoDefinition& info) {
    const std::string base = dir.base(name);
    SRTableDat t(str(name), SR_PERSISTENT, str(base.c_str()), nullptr, nullptr, 0);
    fillLayoutTable(t, info);
    return base;
}

TEST(TableLayout, PersistentTableFilesAndBytes) {
    TempDir dir;
    const std::string base = dir.base("Layout");
    InfoDefinition info;
    {
        SRTableDat t(str("Layout"), SR_PERSISTENT, str(base.c_str()), nullptr, nullptr, 0);
        fillLayoutTable(t, info);
    }
    // Ten files of the table.
    const std::pair<const char*, off_t> maps[] = {
        {".state", 4096}, {".columns", 4096}, {".rows", 4096}, {".variable", 12288}};
    for (auto [suffix, size] : maps)
        for (const char* copy : {".0", ".1"})
            EXPECT_EQ(fs::file_size(base + suffix + copy), uintmax_t(size)) << suffix << copy;
    EXPECT_EQ(fileBytes(base + ".key").size(), 1u);
    EXPECT_LE(fileBytes(base + ".key")[0], 1);
    EXPECT_EQ(fs::file_size(base + ".lock"), 0u);
    // And the readers' latch, made by the first write bracket after the creation.
    EXPECT_EQ(fs::file_size(base + ".latch"), 4096u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 11);

    // The state: every field at its offset; the reserved bytes 54..99 are
    // never written and keep the fill pattern of a new page.
    std::vector<unsigned char> state = fileBytes(committed(base, ".state"));
    Bytes s(356);
    for (unsigned i = 0; i < 356; ++i) s.b[i] = static_cast<unsigned char>(i);
    s.u32(0, 355);
    s.u32(4, 0);
    s.u32(8, 5);
    s.u32(12, 1);
    s.u64(16, 1);
    s.u32(24, 228);  // variableTotalBytes: the blobs below
    s.u32(28, 0);
    s.u32(32, 0);
    s.u32(36, 1);
    s.b[40] = 1;
    s.u32(41, 5 * 280);
    s.u32(45, 5 * 8);
    s.b[49] = 0;
    s.u32(50, 0);
    s.text(100, "Layout");
    EXPECT_EQ(hex(state.data(), 107), hex(s.b.data(), 107));

    // Column records: name, type, qualifier, default slot, definition slot.
    std::vector<unsigned char> columns = fileBytes(committed(base, ".columns"));
    Bytes c(5 * 280);
    struct Col {
        const char* name;
        uint32_t type, qualifier;
        uint64_t def;
        uint32_t definition;
    } expected[] = {{"RowChangeCounter", QV_UINT64, SR_SYSTEM, 0, 0},
                    {"Name", QV_CHAR_PTR, SR_PRIMARY_KEY, 12, 24},
                    {"Value", QV_INT32, SR_STANDARD, 0, 36},
                    {"Tags", QV_CHAR_PTR_ARRAY, SR_STANDARD, 48, 60},
                    {"Info", QV_SD_PTR, SR_STANDARD, 72, 84}};
    for (unsigned i = 0; i < 5; ++i) {
        size_t at = i * 280;
        // Compare the name up to its NUL and the four fixed fields.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&columns[at])), expected[i].name);
        c.u32(at + 256, expected[i].type);
        c.u32(at + 260, expected[i].qualifier);
        c.u64(at + 264, expected[i].def);
        c.u32(at + 272, expected[i].definition);
        // Fixed defaults fill their slot; a blob offset takes its first 4
        // bytes and leaves the other 4 unused, as is the definition slot's.
        const size_t used = expected[i].type <= QV_FLOAT64 ? 16 : 12;
        EXPECT_EQ(hex(&columns[at + 256], used), hex(&c.b[at + 256], used)) << expected[i].name;
        EXPECT_EQ(hex(&columns[at + 272], 4), hex(&c.b[at + 272], 4)) << expected[i].name;
    }

    // The row: counter 1, blob offset of "alpha", 7, two more blob offsets.
    std::vector<unsigned char> rows = fileBytes(committed(base, ".rows"));
    Bytes r(40);
    r.u64(0, 1);
    r.u32(8, 120);
    r.u32(16, 7);
    r.u32(24, 132);
    r.u32(32, 176);
    EXPECT_EQ(hex(rows.data(), 8), hex(r.b.data(), 8));
    EXPECT_EQ(hex(&rows[8], 4), hex(&r.b[8], 4));
    EXPECT_EQ(hex(&rows[16], 4), hex(&r.b[16], 4));
    EXPECT_EQ(hex(&rows[24], 4), hex(&r.b[24], 4));
    EXPECT_EQ(hex(&rows[32], 4), hex(&r.b[32], 4));

    // Blobs {u32 L, protocol form}: empty definitions are binaries of one
    // count word; defaults are the empty text, array and structured data.
    std::vector<unsigned char> var = fileBytes(committed(base, ".variable"));
    Bytes v(228);
    auto emptyDefinition = [&](size_t at) { v.u32(at, 8), v.u32(at + 4, 4), v.u32(at + 8, 0); };
    emptyDefinition(0);
    v.u32(12, 8);  // Name default: "" padded to 8
    emptyDefinition(24);
    emptyDefinition(36);
    v.u32(48, 8);  // Tags default: no elements
    emptyDefinition(60);
    v.u32(72, 8);  // Info default: no elements
    // Info definition: count 2, (INT32, "Number"), (CHAR_PTR, "Label"),
    // unpadded, as a binary of 25 bytes padded to 32.
    v.u32(84, 32);
    v.u32(88, 25);
    v.u32(92, 2);
    v.u32(96, QV_INT32);
    v.text(100, "Number");
    v.u32(107, QV_CHAR_PTR);
    v.text(111, "Label");
    // "alpha"
    v.u32(120, 8);
    v.text(124, "alpha");
    // ["x", "yz"]: count, spare, two anchors {offset, length}, the texts.
    v.u32(132, 40);
    v.u32(136, 2);
    v.u32(144, 24), v.u32(148, 8), v.u32(152, 32), v.u32(156, 8);
    v.text(160, "x");
    v.text(168, "yz");
    // {1, "one"}: count, spare, (type, spare, value) twice, the text.
    v.u32(176, 48);
    v.u32(180, 2);
    v.u32(188, QV_INT32), v.u32(196, 1);
    v.u32(204, QV_CHAR_PTR), v.u32(212, 40), v.u32(216, 8);
    v.text(220, "one");
    EXPECT_EQ(hex(var.data(), 228), hex(v.b.data(), 228));

    // Opened again, in another object: the same table.
    SRTableDat again(str(base.c_str()), nullptr, nullptr);
    ASSERT_EQ(again.obtainCurrentMaps(), 0);
    EXPECT_STREQ(again.getName(), "Layout");
    EXPECT_EQ(valueOf(again, "alpha"), 7);
    sr_table_metadata_t* m = nullptr;
    ASSERT_EQ(again.getTableMetadata(1, &m), 0);
    ASSERT_NE(m->column_definitions[4].sd_defn, nullptr);
    EXPECT_EQ(m->column_definitions[4].sd_defn->number_of_fields, 2u);
    EXPECT_STREQ(m->column_definitions[4].sd_defn->fields[1].name, "Label");
    SRTableDat::FreeTableMetadata(m);
}

TEST(TableLayout, FlattenAndUnflattenGiveTheSameTable) {
    InfoDefinition info;
    std::string longName(255, 'n');
    SRTableDat source(str(longName.c_str()), SR_TRANSIENT, SRString(), nullptr, nullptr, 9);
    fillLayoutTable(source, info);
    const unsigned size = SRTableDat::Sizeof(&source);
    EXPECT_EQ(size, 16u + 355 + 5 * 280 + 5 * 8 + 228);
    std::vector<char> image(size);
    EXPECT_EQ(SRTableDat::Flatten(&source, image.data()), image.data() + size);
    TempDir dir;
    SRTableDat target(str("Other"), SR_PERSISTENT, str(dir.base("T").c_str()), nullptr, nullptr, 0);
    EXPECT_EQ(SRTableDat::Unflatten(&target, image.data(), nullptr), image.data() + size);
    EXPECT_EQ(dumpOf(target), dumpOf(source));
    EXPECT_EQ(target.state().tableChangeCounter(), 10u);
    EXPECT_EQ(std::string(target.getName()), longName);
    // A new name replaces the image's.
    SRTableDat renamed(nullptr, nullptr);
    SRTableDat::Unflatten(&renamed, image.data(), "Renamed");
    EXPECT_STREQ(renamed.getName(), "Renamed");
    // A new name too long for the state is refused, not dropped in silence.
    std::string before = dumpOf(renamed);
    int code = 0;
    try {
        SRTableDat::Unflatten(&renamed, image.data(), std::string(256, 'r').c_str());
    } catch (const SRException& e) {
        code = e.code();
    }
    EXPECT_EQ(code, 1183);
    EXPECT_EQ(dumpOf(renamed), before);
    // An image whose sizes disagree with its state is refused, the table
    // left as it was.
    qv::put_ne32(image.data() + 8, 0);
    EXPECT_THROW(
        {
            try {
                SRTableDat::Unflatten(&target, image.data(), nullptr);
            } catch (const SRException& e) {
                EXPECT_EQ(e.code(), 605);
                throw;
            }
        },
        SRException);
    SRTableDat reopened(str(dir.base("T").c_str()), nullptr, nullptr);
    ASSERT_EQ(reopened.obtainCurrentMaps(), 0);
    EXPECT_EQ(dumpOf(reopened), dumpOf(source));
}

TEST(TableLayout, FreshTableAndRecordEdges) {
    SRTableDat t(nullptr, nullptr);
    TableState s = t.state();
    EXPECT_EQ(s.totalColumns(), 1u);
    EXPECT_EQ(s.totalRows(), 0u);
    EXPECT_EQ(s.newColumnOffset(), 280u);
    EXPECT_EQ(s.newRowOffset(), 0u);
    EXPECT_EQ(s.keyColumnIsEstablished(), 0);
    EXPECT_EQ(s.keyColumnIndex(), 0u);
    EXPECT_EQ(s.version(), 0u);
    EXPECT_EQ(s.variableUnusedBytes(), 0u);
    EXPECT_EQ(s.variableTotalBytes(), 12u);  // the system column's empty definition
    EXPECT_EQ(SRTableDat::Sizeof(&t), 16u + 355 + 280 + 12);
    EXPECT_EQ(s.tableName(std::string(256, 'x').c_str()), 1183);
    EXPECT_STREQ(s.tableName(), "");
    ASSERT_EQ(t.checkpoint(0xFFFFFFFFu, 1), 0);
    ASSERT_EQ(t.checkpoint(5, 0), 0);
    EXPECT_EQ(t.state().tableChangeCounter(), 0x100000004ULL);
    RowRecord row(&t, 0);
    try {
        row.value(1);
        ADD_FAILURE() << "no exception";
    } catch (const SRTableDat::InvalidRowFieldIndexException& e) {
        EXPECT_EQ(e.index, 1u);
    }
    // Null pointers store the type's empty value; replacing a text by a
    // shorter one keeps its place, by a longer one appends.
    sr_column_struct_t cols[] = {column("K", QV_INT32, SR_PRIMARY_KEY), column("T", QV_CHAR_PTR),
                                 column("H", QV_RSRC_HANDLE_PTR)};
    ASSERT_EQ(t.addColumns(cols, 3, 1), 0);
    qv_value_t k = int32(1), nothing{};
    char* names[] = {const_cast<char*>("K"), const_cast<char*>("T"), const_cast<char*>("H")};
    qv_value_t* values[] = {&k, &nothing, &nothing};
    ASSERT_EQ(t.addRow(names, values, 3, 0, 0), 0);
    qv_value_t out{};
    ASSERT_EQ(t.getFieldByKey(k, str("T"), &out), 0);
    EXPECT_STREQ(out.ptr_char, "");
    SRTableDat::FreeField(QV_CHAR_PTR, out);
    ASSERT_EQ(t.getFieldByKey(k, str("H"), &out), 0);
    EXPECT_EQ(std::memcmp(out.ptr_rsrc_handle, cu_ptr_invld_rsrc_hndl_1, 20), 0);
    SRTableDat::FreeField(QV_RSRC_HANDLE_PTR, out);
    RowRecord first(&t, 0);
    qv_value_t longText = text("0123456789abcdef"), shortText = text("abc");
    ASSERT_EQ(t.setFieldByKey(k, str("T"), &longText, 0, 0), 0);
    const unsigned at = first.valueAsOffset(2);
    const unsigned unused = t.state().variableUnusedBytes();
    ASSERT_EQ(t.setFieldByKey(k, str("T"), &shortText, 0, 0), 0);
    EXPECT_EQ(first.valueAsOffset(2), at);
    EXPECT_EQ(t.state().variableUnusedBytes(), unused + 24 - 8);
    ASSERT_EQ(t.setFieldByKey(k, str("T"), &longText, 0, 0), 0);
    EXPECT_NE(first.valueAsOffset(2), at);
    EXPECT_EQ(t.state().variableUnusedBytes(), unused + 24 - 8 + 8 + 4);
}

// Every type the engine stores, in one persistent table: the flattened
// image (state, column records, rows, blobs) is the on-disk format.
TEST(TableLayout, EveryTypeGoldenBytes) {
    TempDir dir;
    InfoDefinition info;
    SRTableDat t(str("Types"), SR_PERSISTENT, str(dir.base("Types").c_str()), nullptr, nullptr, 0);
    ASSERT_EQ(t.checkpoint(1, 0), 0);
    static const char* const kNames[] = {nullptr, nullptr, "I32",  "U32",     "I64",    "U64",
                                         "F32",   "F64",   "Text", "Bin",     "Handle", "Sd",
                                         nullptr, "I32a",  "U32a", "I64a",    "U64a",   "F32a",
                                         "F64a",  "Texta", "Bina", "Handlea", "Sda"};
    std::vector<sr_column_struct_t> cols;
    for (unsigned type = 2; type <= 22; ++type) {
        if (type == QV_SBS_PTR) continue;
        cols.push_back(column(kNames[type], qv_data_type_t(type),
                              type == QV_INT32 ? SR_PRIMARY_KEY : SR_STANDARD, {},
                              type == QV_SD_PTR || type == QV_SD_PTR_ARRAY ? info.def : nullptr));
    }
    ASSERT_EQ(t.addColumns(cols.data(), unsigned(cols.size()), 1), 0);
    Owned o;
    qv_resource_handle_t handle{};
    handle.header = 0x40000007;
    handle.id = {1, 2, 3, 4};
    auto array = [&](qv_data_type_t base, std::vector<qv_value_t> elems) {
        auto* a = static_cast<qv_array_t*>(o.alloc(sizeof(qv_array_t) + elems.size() * 8));
        a->element_count = uint32_t(elems.size());
        for (size_t i = 0; i < elems.size(); ++i) a->elements[i] = elems[i];
        (void)base;
        qv_value_t v{};
        v.ptr_array = a;
        return v;
    };
    qv_value_t v[23]{};
    v[2].val_int32 = -2;
    v[3].val_uint32 = 3;
    v[4].val_int64 = -(1LL << 40);
    v[5].val_uint64 = 5ULL << 40;
    v[6].val_float32 = 1.5f;
    v[7].val_float64 = -2.25;
    v[8] = text("text");
    v[9] = o.binary({1, 2, 3});
    v[10].ptr_rsrc_handle = &handle;
    v[11] = o.sd(11, "sd");
    v[13] = array(QV_INT32, {int32(-1), int32(2)});
    qv_value_t u{}, l{}, f{}, d{};
    u.val_uint32 = 7;
    l.val_int64 = -9;
    f.val_float32 = 0.5f;
    d.val_float64 = 8.0;
    v[14] = array(QV_UINT32, {u});
    v[15] = array(QV_INT64, {l, l});
    v[16] = array(QV_UINT64, {});
    v[17] = array(QV_FLOAT32, {f});
    v[18] = array(QV_FLOAT64, {d});
    v[19] = array(QV_CHAR_PTR, {text("a"), text("bcd")});
    v[20] = array(QV_BINARY_PTR, {o.binary({9})});
    qv_value_t h{};
    h.ptr_rsrc_handle = &handle;
    v[21] = array(QV_RSRC_HANDLE_PTR, {h});
    v[22] = array(QV_SD_PTR, {o.sd(22, "x")});
    std::vector<char*> names;
    std::vector<qv_value_t*> values;
    for (unsigned type = 2; type <= 22; ++type) {
        if (type == QV_SBS_PTR) continue;
        names.push_back(const_cast<char*>(kNames[type]));
        values.push_back(&v[type]);
    }
    ASSERT_EQ(t.addRow(names.data(), values.data(), unsigned(names.size()), 0, 0), 0);
    ASSERT_EQ(t.synchronize(), 0);
    std::vector<char> image(SRTableDat::Sizeof(&t));
    SRTableDat::Flatten(&t, image.data());
    std::string actual = hex(reinterpret_cast<unsigned char*>(image.data()), image.size());
    std::ifstream golden(std::string(REGENGINE_TEST_DATA) + "/every_type.hex");
    std::string expected((std::istreambuf_iterator<char>(golden)),
                         std::istreambuf_iterator<char>());
    if (getenv("REGENGINE_WRITE_GOLDEN")) std::ofstream(getenv("REGENGINE_WRITE_GOLDEN")) << actual;
    EXPECT_EQ(actual, expected);
    // And every value reads back as stored.
    qv_value_t key = int32(-2), out{};
    ASSERT_EQ(t.getFieldByKey(key, str("Texta"), &out), 0);
    EXPECT_EQ(out.ptr_array->element_count, 2u);
    EXPECT_STREQ(out.ptr_array->elements[1].ptr_char, "bcd");
    SRTableDat::FreeField(QV_CHAR_PTR_ARRAY, out);
    ASSERT_EQ(t.getFieldByKey(key, str("Handle"), &out), 0);
    EXPECT_EQ(std::memcmp(out.ptr_rsrc_handle, &handle, 20), 0);
    SRTableDat::FreeField(QV_RSRC_HANDLE_PTR, out);
    ASSERT_EQ(t.getFieldByKey(key, str("F64"), &out), 0);
    EXPECT_EQ(out.val_float64, -2.25);
}

}  // namespace

namespace {

void patch(const std::string& file, long offset, uint32_t value) {
    FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    unsigned char b[4];
    qv::put_le32(b, value);
    std::fseek(f, offset, SEEK_SET);
    std::fwrite(b, 1, 4, f);
    std::fclose(f);
}

template <typename F>
int thrownCode(F f) {
    try {
        f();
    } catch (const SRException& e) {
        return e.code();
    }
    return 0;
}

}  // namespace

// Blob offsets, blob lengths and column types come from the files: each is
// checked before it is followed, and a bad one is refused, never read.
TEST(TableLayout, DamagedBlobsAndTypesAreRefused) {
    InfoDefinition info;
    struct Case {
        const char* what;
        const char* file;
        long offset;
        uint32_t value;
        int code;
        bool inKey;  // the damage is in the first row's key: a lookup by key meets it
    } cases[] = {
        {"row slot past the used variable map", ".rows", 8, 228, 605, true},
        {"row slot far outside", ".rows", 8, 0xFFFFFFF0u, 605, true},
        {"blob length past the used variable map", ".variable", 120, 200, 605, false},
        {"blob length wrapping around", ".variable", 120, 0xFFFFFFFCu, 605, false},
        {"array blob length", ".variable", 132, 1000, 605, false},
        {"definition blob", ".columns", 4 * 280 + 272, 5000, 605, false},
        {"key column of an unreadable type", ".columns", 1 * 280 + 256, QV_SBS_PTR, 35, true},
        {"column type beyond every type", ".columns", 3 * 280 + 256, 99, 35, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string base = madeLayoutTable(dir, "D", info);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string file = committed(base, c.file);
        patch(file, c.offset, c.value);
        const std::vector<unsigned char> damaged = fileBytes(file);
        SRTableDat t(str(base.c_str()), nullptr, nullptr);
        ASSERT_EQ(t.obtainCurrentMaps(), 0);
        // Every way of reading the table meets the damage with a code.
        std::ostringstream out;
        int dumped = thrownCode([&] { t.dump(out); });
        sr_table_metadata_t* m = nullptr;
        int described = thrownCode([&] {
            if (t.getTableMetadata(1, &m) == 0) SRTableDat::FreeTableMetadata(m);
        });
        SRTableDat* result = nullptr;
        int selected = thrownCode([&] {
            t.select(nullptr, 0, result, "Value > 0");
            delete result;
        });
        qv_value_t found{};
        int looked = 0;
        if (int thrown =
                thrownCode([&] { looked = t.getFieldByKey(text("alpha"), str("Value"), &found); }))
            looked = thrown;
        if (c.inKey) {
            EXPECT_EQ(looked, c.code);
        }
        EXPECT_TRUE(dumped == c.code || described == c.code || selected == c.code)
            << dumped << " " << described << " " << selected;
        for (int code : {dumped, described, selected, looked})
            EXPECT_TRUE(code == 0 || code == c.code);
        // A write on the damaged table is rolled back by its bracket.
        ASSERT_EQ(t.checkpoint(1, 0), 0);
        qv_value_t key = text("alpha"), v = int32(1), n = text("beta");
        int wrote = thrownCode([&] {
            t.setFieldByKey(key, str("Value"), &v, 0, 0);
            addNameValueRow(t, "beta", 1);
            t.deleteRows(nullptr);
            (void)n;
        });
        EXPECT_TRUE(wrote == 0 || wrote == c.code) << wrote;
        ASSERT_EQ(t.recover(), 0);
        ASSERT_EQ(t.obtainCurrentMaps(), 0);
        // The committed copy (the one the key names after the rollback)
        // holds the damaged bytes as they were.
        EXPECT_EQ(fileBytes(committed(base, c.file)), damaged);
    }
}

// Qualifiers come from the files too: the key column must carry the key's,
// and no other column may.  A table that breaks this is refused at its lock
// (a selection copied the qualifiers into a result that then held no key,
// and answered that no row matched), its files left as they were.
TEST(TableLayout, DamagedQualifiersAreRefused) {
    InfoDefinition info;
    const struct Case {
        const char* what;
        unsigned column;
        uint32_t qualifier;
    } cases[] = {
        {"key column beyond every qualifier", 1, 9},
        {"key column of no qualifier", 1, SR_UNKNOWN_QUALIFIER},
        {"key column a standard one", 1, SR_STANDARD},
        {"key column the system one", 1, SR_SYSTEM},
        {"a second key column", 2, SR_PRIMARY_KEY},
        {"the system column a key", 0, SR_PRIMARY_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string base = madeLayoutTable(dir, "Q", info);
        if (::testing::Test::HasFatalFailure()) return;
        const std::string file = committed(base, ".columns");
        patch(file, c.column * 280 + 260, c.qualifier);
        const std::vector<unsigned char> damaged = fileBytes(file);
        SRTableDat t(str(base.c_str()), nullptr, nullptr);
        EXPECT_EQ(t.obtainCurrentMaps(), 605);
        EXPECT_EQ(t.checkpoint(1, 0), 605);
        EXPECT_EQ(fileBytes(committed(base, ".columns")), damaged);
    }
}

// A selection whose result cannot take a row fails: a key the damaged
// table holds twice gave an answer of the first row alone, whole and
// successful.
TEST(TableLayout, SelectionOfARowItCannotKeepFails) {
    InfoDefinition info;
    TempDir dir;
    const std::string base = dir.base("S");
    {
        SRTableDat t(str("S"), SR_PERSISTENT, str(base.c_str()), nullptr, nullptr, 0);
        fillLayoutTable(t, info);
        ASSERT_EQ(t.checkpoint(1, 0), 0);
        ASSERT_EQ(addNameValueRow(t, "beta", 8), 0);
        ASSERT_EQ(t.synchronize(), 0);
    }
    // Row 1 ("beta") takes row 0's key blob: two rows of key "alpha".
    const std::string rows = committed(base, ".rows");
    const std::vector<unsigned char> bytes = fileBytes(rows);
    patch(rows, 5 * 8 + 8, qv::get_le32(&bytes[8]));
    SRTableDat t(str(base.c_str()), nullptr, nullptr);
    ASSERT_EQ(t.obtainCurrentMaps(), 0);
    for (const char* selection : {static_cast<const char*>(nullptr), "Value > 0"}) {
        SCOPED_TRACE(selection ? selection : "(every row)");
        SRTableDat* result = nullptr;
        EXPECT_EQ(t.select(nullptr, 0, result, selection), 605);
        EXPECT_EQ(result, nullptr);
        delete result;
    }
}

// Compaction of a persistent table: the variable files shrink at the
// commit, and every value reads back unchanged in another process's view.
TEST(TableLayout, CompactionShrinksTheVariableFiles) {
    TempDir dir;
    const std::string base = dir.base("C");
    SRTableDat t(str("C"), SR_PERSISTENT, str(base.c_str()), nullptr, nullptr, 0);
    ASSERT_EQ(t.checkpoint(1, 0), 0);
    ASSERT_EQ(addNameValueColumns(t), 0);
    sr_column_struct_t note = column("Note", QV_CHAR_PTR);
    ASSERT_EQ(t.addColumns(&note, 1, 1), 0);
    char name[16];
    const std::string longNote(2000, 'L');
    for (int i = 0; i < 20; ++i) {
        snprintf(name, sizeof name, "r%02d", i);
        ASSERT_EQ(addNameValueRow(t, name, i), 0);
        qv_value_t key = text(name), v = text(longNote.c_str());
        ASSERT_EQ(t.setFieldByKey(key, str("Note"), &v, 0, 0), 0);
    }
    ASSERT_EQ(t.synchronize(), 0);
    const uintmax_t grown = fs::file_size(committed(base, ".variable"));
    ASSERT_GT(grown, 12288u);
    ASSERT_EQ(t.checkpoint(1, 0), 0);
    for (int i = 0; i < 20; ++i) {
        snprintf(name, sizeof name, "r%02d", i);
        qv_value_t key = text(name), v = text(name);
        ASSERT_EQ(t.setFieldByKey(key, str("Note"), &v, 0, 0), 0);
    }
    EXPECT_EQ(t.state().variableUnusedBytes(), 0u);
    ASSERT_EQ(t.synchronize(), 0);
    EXPECT_LT(fs::file_size(committed(base, ".variable")), grown);
    SRTableDat other(str(base.c_str()), nullptr, nullptr);
    ASSERT_EQ(other.obtainCurrentMaps(), 0);
    for (int i = 0; i < 20; ++i) {
        snprintf(name, sizeof name, "r%02d", i);
        qv_value_t key = text(name), out{};
        EXPECT_EQ(valueOf(other, name), i);
        ASSERT_EQ(other.getFieldByKey(key, str("Note"), &out), 0);
        EXPECT_STREQ(out.ptr_char, name);
        SRTableDat::FreeField(QV_CHAR_PTR, out);
    }
}
