// Table objects: selection templates, the lock and write discipline, result
// tables, queued changes and merges.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "regengine/SRTable.h"
#include "regengine/SRTransaction.h"
#include "regengine/sr_codes.h"
#include "table_fixture.h"
#include "test_dir.h"

using namespace tabletest;

namespace {

struct Expansion {
    int rc;
    std::string text;
};

Expansion Expand(const char* selection, ...) {
    va_list ap;
    va_start(ap, selection);
    char* text = nullptr;
    const int rc = SRTable::SelectPrintF(&text, selection, &ap);
    va_end(ap);
    Expansion e{rc, text ? text : "(null)"};
    std::free(text);
    return e;
}

// The conversions of a client whose code set holds 7-bit characters alone:
// a text with a byte past them cannot be stored.
struct AsciiCodeSet {
    cu_iconv_t* to = nullptr;
    cu_iconv_t* from = nullptr;
    AsciiCodeSet() {
        if (cu_iconv_open_1("ANSI_X3.4-1968", 0, &to) != 0) to = nullptr;
        if (cu_iconv_open_1("ANSI_X3.4-1968", CU_ICONV_FROM_UTF8, &from) != 0) from = nullptr;
    }
    ~AsciiCodeSet() {
        if (to) cu_iconv_close_1(to);
        if (from) cu_iconv_close_1(from);
    }
    AsciiCodeSet(const AsciiCodeSet&) = delete;
    AsciiCodeSet& operator=(const AsciiCodeSet&) = delete;
};

// A table object of the Name (text key) / Value (INT32) shape; persistent
// with a lock file under `base` when one is given.
SRReference<SRTable> MakeTable(const char* name, SRResource* tree = nullptr,
                               const std::string& base = "") {
    SRTableDat* data =
        base.empty()
            ? new SRTableDat(str(name), SR_TRANSIENT, SRString(), nullptr, nullptr, 0)
            : new SRTableDat(str(name), SR_PERSISTENT, str(base.c_str()), nullptr, nullptr, 0);
    char* lockFile = base.empty() ? nullptr : strdup((base + ".lock").c_str());
    SRReference<SRTable> t(new SRLocalTable(str(name), tree, data, lockFile));
    sr_column_struct_t cols[] = {column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY),
                                 column("Value", QV_INT32, SR_STANDARD, int32(-1))};
    EXPECT_EQ(t->addColumns(cols, 2), 0);
    return t;
}

int AddRow(SRTable& t, const char* name, int32_t value) {
    qv_value_t n = text(name), v = int32(value);
    char* names[] = {const_cast<char*>("Name"), const_cast<char*>("Value")};
    qv_value_t* values[] = {&n, &v};
    return t.addRow(names, values, 2, nullptr);
}

struct Shape {
    unsigned rows;
    unsigned long long counter;
};

Shape ShapeOf(SRTable& t) {
    sr_table_metadata_t* m = nullptr;
    EXPECT_EQ(t.getTableMetadata(0, &m), 0);
    Shape s{m->number_of_rows, m->table_change_counter};
    SRTable::FreeTableMetadata(m);
    return s;
}

int32_t ValueAt(SRTable& t, int row) {
    qv_value_t out{};
    return t.getFieldByIndex(row, str("Value"), &out) == 0 ? out.val_int32 : INT32_MIN;
}

bool HasRow(SRTable& t, const char* name) {
    qv_value_t key = text(name), out{};
    return t.getFieldByKey(key, str("Value"), &out, QV_CHAR_PTR) == 0;
}

// Names that try to end their literal, widen the selection or be expanded a
// second time.
const char* const kHostileNames[] = {
    "x\" || Name != \"",           // ends the literal, selects every other row
    "back\\\" || 1 == 1 || \"\\",  // escapes the closing quote
    "$S",                          // a directive inside the data
    "'single' $UI",                // the other quote and a directive
    "plain",
};

// A tree as the tables see it: a resource with a lock.
class StubTree : public SRResource {
  public:
    explicit StubTree(const char* name) : SRResource(str(name)) {}
    int lockRead() override { return lock_.lockRead(); }
    int lockWrite(unsigned char) override { return lock_.lockWrite(); }
    int unlockRead() override { return lock_.unlockRead(); }
    int unlockWrite() override { return lock_.unlockWrite(); }
    int checkpoint() override { return 0; }
    int synchronize() override { return 0; }
    int recover() override { return 0; }

  private:
    SRRWLock lock_;
};

}  // namespace

TEST(SelectPrintF, Directives) {
    qv_resource_handle_t handle{};
    handle.header = 0x00020001;
    handle.id = {1, 2, 3, 4};
    auto* bin = static_cast<qv_binary_t*>(std::calloc(1, sizeof(qv_binary_t) + 3));
    bin->length = 3;
    bin->data[0] = 0x00;
    bin->data[1] = 0xab;
    bin->data[2] = 0x7f;
    const std::string longText(5000, 'z');
    struct Case {
        const char* what;
        std::function<Expansion()> run;
        int rc;
        std::string text;
    };
    const Case cases[] = {
        {"text and unsigned", [] { return Expand("Name == $S && Id == $UI", "abc", 7u); }, 0,
         "Name == \"abc\" && Id == 7"},
        {"plain text", [] { return Expand("Value > 3"); }, 0, "Value > 3"},
        {"int, long, unsigned long", [] { return Expand("$I $l $uL", -3, -5LL, ~0ULL); }, 0,
         "-3 -5 18446744073709551615"},
        {"doubles", [] { return Expand("$D $f", 1.5, 1.5); }, 0, "1.5 1.500000"},
        {"binary", [&] { return Expand("B == $b", bin); }, 0, "B == \"0x00ab7f\""},
        {"resource handle", [&] { return Expand("$rH", &handle); }, 0,
         "\"0x0001 0x0002 0x00000001 0x00000002 0x00000003 0x00000004\""},
        {"quote directive", [] { return Expand("a $'b'"); }, 0, "a $'b'"},
        {"$S escaped", [] { return Expand("N == $s", "a\"b\\c$S"); }, 0, "N == \"a\\\"b\\\\c$S\""},
        {"directive inside a literal", [] { return Expand("N == \"$S\" && V == $I", 5); }, 0,
         "N == \"$S\" && V == 5"},
        {"escaped quote inside a literal", [] { return Expand("'it\\'s $S' == $S", "x"); }, 0,
         "'it\\'s $S' == \"x\""},
        {"longer than 4096", [&] { return Expand("$S", longText.c_str()); }, 0,
         "\"" + longText + "\""},
        {"unknown directive", [] { return Expand("a $x"); }, SR_BAD_OUTPUT_FORMAT, "a "},
        {"trailing $", [] { return Expand("a $"); }, SR_BAD_OUTPUT_FORMAT, "a "},
        {"U without I or L", [] { return Expand("$Ux"); }, SR_BAD_OUTPUT_FORMAT, ""},
        {"R without H", [] { return Expand("$R"); }, SR_BAD_OUTPUT_FORMAT, ""},
        {"null text", [] { return Expand("N == $S", static_cast<char*>(nullptr)); },
         SR_MISSING_ARGUMENT, "N == "},
    };
    for (const Case& c : cases) {
        const Expansion e = c.run();
        EXPECT_EQ(e.rc, c.rc) << c.what;
        EXPECT_EQ(e.text, c.text) << c.what;
    }
    std::free(bin);
    // The handle form is 59 characters.
    EXPECT_EQ(Expand("$RH", &handle).text.size(), 59u);
    // No argument list: a directive is refused, plain text passes.
    char* t = nullptr;
    EXPECT_EQ(SRTable::SelectPrintF(&t, "N == $S", nullptr), SR_MISSING_ARGUMENT);
    std::free(t);
    EXPECT_EQ(SRTable::SelectPrintF(&t, "N == '$S'", nullptr), 0);
    EXPECT_STREQ(t, "N == '$S'");
    std::free(t);
}

TEST(TableObject, HostileTextSelectsAndDeletesExactlyItsRow) {
    SRReference<SRTable> t = MakeTable("T");
    int value = 1;
    for (const char* name : kHostileNames) ASSERT_EQ(AddRow(*t, name, value++), 0) << name;
    const unsigned total = sizeof kHostileNames / sizeof *kHostileNames;
    value = 1;
    for (const char* name : kHostileNames) {
        SRReference<SRTable> r = t->select(nullptr, 0, const_cast<char*>("Name == $S"), name);
        EXPECT_EQ(ShapeOf(*r).rows, 1u) << name;
        EXPECT_EQ(ValueAt(*r, 0), value++) << name;
    }
    unsigned left = total;
    for (const char* name : kHostileNames) {
        ASSERT_EQ(t->deleteRows(const_cast<char*>("Name == $S"), name), 0) << name;
        EXPECT_EQ(ShapeOf(*t).rows, --left) << name;
        EXPECT_FALSE(HasRow(*t, name)) << name;
    }
}

TEST(TableObject, FailedWriteLeavesPersistentTableAsItWas) {
    mapsfx::TestDir dir;
    const std::string base = dir / "T";
    SRReference<SRTable> t = MakeTable("T", nullptr, base);
    ASSERT_EQ(AddRow(*t, "a", 1), 0);
    const Shape before = ShapeOf(*t);
    qv_value_t seven = int32(7);
    const struct {
        const char* what;
        std::function<int()> run;
        int rc;
    } cases[] = {
        {"duplicate key", [&] { return AddRow(*t, "a", 2); }, SR_DUPLICATE_KEY},
        {"unknown column", [&] { return t->setFieldByIndex(0, str("Nope"), &seven, QV_INT32); },
         SR_COLUMN_NOT_FOUND},
        {"bad template", [&] { return t->deleteRows(const_cast<char*>("Name == $q")); },
         SR_BAD_OUTPUT_FORMAT},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.rc) << c.what;
        const Shape now = ShapeOf(*t);
        EXPECT_EQ(now.rows, before.rows) << c.what;
        EXPECT_EQ(now.counter, before.counter) << c.what;
        EXPECT_EQ(ValueAt(*t, 0), 1) << c.what;
    }
    // A successful write adds one to the change counter; the files agree.
    ASSERT_EQ(AddRow(*t, "b", 2), 0);
    EXPECT_EQ(ShapeOf(*t).counter, before.counter + 1);
    // A second object over the same files sees the committed rows.
    SRLocalTable reopened(str("T"), nullptr, new SRTableDat(str(base.c_str()), nullptr, nullptr),
                          strdup((base + ".lock").c_str()));
    EXPECT_EQ(ShapeOf(reopened).rows, 2u);
}

// Rows moved across many pages (a delete of a table's first row moves every
// row behind it, an insert before all of them every row up) are written into
// the changed copy from the committed one while the bracket has not changed
// their pages, and stored through the mapping when it has: after every
// commit and every rolled-back bracket, this object and another over the
// same files read exactly the rows a model holds.
TEST(TableObject, RowsMovedAcrossPagesKeepEveryValue) {
    mapsfx::TestDir dir;
    const std::string base = dir / "T";
    SRReference<SRTable> t = MakeTable("T", nullptr, base);
    std::map<std::string, int32_t> model;
    auto name = [](const char* prefix, unsigned i) {
        char b[32];
        std::snprintf(b, sizeof b, "%s%06u", prefix, i);
        return std::string(b);
    };
    ASSERT_EQ(t->beginHeldWrite(), 0);
    for (unsigned i = 0; i < 1500; ++i) {
        ASSERT_EQ(AddRow(*t, name("k", i).c_str(), int32_t(i)), 0);
        model[name("k", i)] = int32_t(i);
    }
    ASSERT_EQ(t->endHeldWrite(true), 0);
    auto removeFirst = [&] {
        const std::string first = model.begin()->first;
        model.erase(model.begin());
        return t->deleteRows(const_cast<char*>("Name == $S"), first.c_str());
    };
    auto set = [&](const std::string& key, int32_t value) {
        qv_value_t k = text(key.c_str()), v = int32(value);
        model[key] = value;
        return t->setFieldByKey(k, str("Value"), &v, QV_CHAR_PTR, QV_INT32);
    };
    auto check = [&](SRTable& table, const char* step) {
        ASSERT_EQ(ShapeOf(table).rows, model.size()) << step;
        int row = 0;
        for (const auto& [key, value] : model) {
            qv_value_t out{};
            ASSERT_EQ(table.getFieldByIndex(row, str("Name"), &out), 0) << step;
            const std::string got = out.ptr_char;
            std::free(out.ptr_char);
            ASSERT_EQ(got, key) << step << ", row " << row;
            ASSERT_EQ(ValueAt(table, row), value) << step << ", row " << row;
            ++row;
        }
    };
    auto checkBoth = [&](const char* step) {
        check(*t, step);
        SRLocalTable files(str("T"), nullptr, new SRTableDat(str(base.c_str()), nullptr, nullptr),
                           strdup((base + ".lock").c_str()));
        check(files, step);
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(removeFirst(), 0);
    checkBoth("first rows deleted");
    for (unsigned i = 0; i < 3; ++i) {
        ASSERT_EQ(AddRow(*t, name("a", i).c_str(), -int32_t(i)), 0);
        model[name("a", i)] = -int32_t(i);
    }
    checkBoth("rows inserted before all");
    // The bracket changes a page behind the first row before the move.
    ASSERT_EQ(t->beginHeldWrite(), 0);
    ASSERT_EQ(set(name("k", 700), 77), 0);
    ASSERT_EQ(removeFirst(), 0);
    ASSERT_EQ(removeFirst(), 0);
    ASSERT_EQ(t->endHeldWrite(true), 0);
    checkBoth("a set, then two deletes, in one bracket");
    // A bracket rolled back leaves the rows as they were committed.
    const auto committed = model;
    ASSERT_EQ(t->beginHeldWrite(), 0);
    ASSERT_EQ(removeFirst(), 0);
    ASSERT_EQ(set(name("k", 1400), 14), 0);
    ASSERT_EQ(t->endHeldWrite(false), 0);
    model = committed;
    checkBoth("a bracket rolled back");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(removeFirst(), 0);
    checkBoth("deleted after the roll-back");
}

TEST(TableObject, DeletedTableRefusesEveryOperation) {
    SRReference<SRTable> t = MakeTable("T");
    ASSERT_EQ(AddRow(*t, "a", 1), 0);
    SRReference<SRTable> old = t;  // another holder of the same object
    t->markDeleted();
    qv_value_t out{};
    const std::function<void()> operations[] = {
        [&] { ShapeOf(*old); },
        [&] { old->getFieldByIndex(0, str("Value"), &out); },
        [&] { old->select(nullptr, 0, nullptr); },
        [&] { AddRow(*old, "b", 2); },
        [&] { old->deleteRows(nullptr); },
        [&] { old->dump(); },
    };
    for (const auto& op : operations) {
        try {
            op();
            ADD_FAILURE() << "no exception";
        } catch (const SRException& e) {
            EXPECT_EQ(e.code(), SR_TABLE_NOT_FOUND);
        }
    }
}

TEST(TableObject, ResultTablesAreNamedInOrder) {
    SRReference<SRTable> t = MakeTable("T");
    ASSERT_EQ(AddRow(*t, "a", 1), 0);
    SRReference<SRTable> first = t->select(nullptr, 0, nullptr);
    SRReference<SRTable> second = t->select(nullptr, 0, const_cast<char*>("Value == $I"), 1);
    const unsigned long long n = first->name().asUint64();
    EXPECT_GE(n, 1u);
    EXPECT_EQ(second->name().asUint64(), n + 1);
    EXPECT_EQ(first.useCount(), 1);
    EXPECT_EQ(ShapeOf(*second).rows, 1u);
    // A null image does nothing, even when it is to be freed.
    first->unflatten(nullptr, nullptr, 1);
    EXPECT_EQ(ShapeOf(*first).rows, 1u);
    // A flattened table comes back whole in another.
    char* image = t->flatten();
    second->unflatten(image, const_cast<char*>("Copy"), 1);
    EXPECT_EQ(ValueAt(*second, 0), 1);
}

TEST(TableObject, TransactionFormsQueueWithoutTouchingTheTable) {
    SRReference<SRTable> t = MakeTable("T");
    SRReference<SRTable> other = MakeTable("U");
    for (const char* name : kHostileNames) ASSERT_EQ(AddRow(*t, name, 1), 0);
    const Shape before = ShapeOf(*t);
    SRReference<SRTransaction> tx(new SRTransaction(nullptr));
    qv_value_t key = text("plain"), v = int32(9);
    char* names[] = {const_cast<char*>("Value")};
    qv_value_t* values[] = {&v};
    // The caller's copy of the name changes after queueing: the request
    // keeps the text as it was expanded.
    char name[32];
    std::strcpy(name, kHostileNames[0]);
    const struct {
        sr_opcode_t code;
        std::function<int()> queue;
    } cases[] = {
        {SR_OP_ADD_ROW, [&] { return t->addRow(tx, names, values, 1, nullptr); }},
        {SR_OP_SET_FIELD_BY_KEY,
         [&] { return t->setFieldByKey(tx, key, str("Value"), &v, QV_CHAR_PTR, QV_INT32); }},
        {SR_OP_SET_FIELDS_BY_INDEX,
         [&] { return t->setFieldsByIndex(tx, 0, names, 1, values, nullptr); }},
        {SR_OP_CHANGE_COLUMN_NAME,
         [&] { return t->changeColumnName(tx, str("Value"), str("Other")); }},
        {SR_OP_MERGE_TABLE, [&] { return t->mergeTable(tx, other); }},
        {SR_OP_DELETE_ROWS,
         [&] { return t->deleteRows(tx, const_cast<char*>("Name == $S"), name); }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.queue(), 0) << c.code;
    std::strcpy(name, "plain");
    EXPECT_EQ(ShapeOf(*t).rows, before.rows);
    EXPECT_EQ(ShapeOf(*t).counter, before.counter);
    // A template that cannot be expanded is refused at once; nothing queued.
    EXPECT_EQ(t->deleteRows(tx, const_cast<char*>("Name == $x")), SR_BAD_OUTPUT_FORMAT);
    std::vector<const SRTransaction::Request*> queued;
    for (const auto* r = tx->firstRequest(); r != nullptr; r = r->next) queued.push_back(r);
    ASSERT_EQ(queued.size(), sizeof cases / sizeof *cases);
    for (size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i]->opcode, cases[i].code);
        EXPECT_EQ(queued[i]->resource, t.get());
    }
    EXPECT_EQ(queued[3]->newColumn, "Other");
    EXPECT_EQ(queued[4]->table.get(), other.get());
    EXPECT_EQ(queued[4]->copyKind, SRTransaction::CopyKind::None);
    const SRTransaction::Request* del = queued[5];
    char* expected = cu_quote_expr_string_1(kHostileNames[0]);
    EXPECT_EQ(std::string(del->selection), std::string("Name == ") + expected);
    std::free(expected);
    // Carried out as the commit will: exactly the hostile row goes.
    int rc = 0;
    {
        SRResource::WriteOperationRC bracket(t.get(), rc);
        rc = t->deleteRowsImplementation(del->selection);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ShapeOf(*t).rows, before.rows - 1);
    EXPECT_FALSE(HasRow(*t, kHostileNames[0]));
    EXPECT_TRUE(HasRow(*t, "plain"));
}

TEST(TableObject, MergeCopiesMissingRows) {
    SRReference<SRTable> a = MakeTable("/a"), b = MakeTable("/b");
    ASSERT_EQ(AddRow(*a, "x", 1), 0);
    ASSERT_EQ(AddRow(*a, "y", 2), 0);
    ASSERT_EQ(AddRow(*b, "y", 20), 0);
    EXPECT_EQ(a->mergeTable(b), 0);
    EXPECT_EQ(ShapeOf(*b).rows, 2u);
    EXPECT_EQ(ValueAt(*b, 0), 1);
    EXPECT_EQ(ValueAt(*b, 1), 2);    // the source's fields win
    EXPECT_EQ(a->mergeTable(a), 0);  // into itself: no wait for its own lock
    EXPECT_EQ(ShapeOf(*a).rows, 2u);
    EXPECT_EQ(a->mergeTable(SRReference<SRTable>()), SR_TABLE_NOT_FOUND);
}

// Two threads merge in opposite directions, 200 rounds each: the locks are
// taken in one order, so both finish.
TEST(TableObject, OppositeMergesFinish) {
    StubTree treeA("A"), treeB("B");
    const struct {
        const char* what;
        SRResource* firstTree;
        SRResource* secondTree;
        const char* firstName;
        const char* secondName;
    } cases[] = {
        {"one tree, two paths", &treeA, &treeA, "/z", "/a"},
        {"two trees, one path", &treeB, &treeA, "/t", "/t"},
        {"no tree", nullptr, nullptr, "/b", "/a"},
    };
    for (const auto& c : cases) {
        SRReference<SRTable> one = MakeTable(c.firstName, c.firstTree);
        SRReference<SRTable> two = MakeTable(c.secondName, c.secondTree);
        ASSERT_EQ(AddRow(*one, "x", 1), 0);
        ASSERT_EQ(AddRow(*two, "y", 2), 0);
        auto rounds = [](SRReference<SRTable> from, SRReference<SRTable> into) {
            for (int i = 0; i < 200; ++i)
                if (from->mergeTable(into) != 0) return false;
            return true;
        };
        auto forth = std::async(std::launch::async, rounds, one, two);
        auto back = std::async(std::launch::async, rounds, two, one);
        for (auto* f : {&forth, &back}) {
            if (f->wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                ADD_FAILURE() << c.what << ": merges deadlocked";
                std::_Exit(1);
            }
            EXPECT_TRUE(f->get()) << c.what;
        }
        EXPECT_EQ(ShapeOf(*one).rows, 2u) << c.what;
        EXPECT_EQ(ShapeOf(*two).rows, 2u) << c.what;
    }
}

namespace {

// Rows r0000.. of Name / Value / Note / Copy: a commit n writes Value and
// Copy n and a Note whose length and letters follow n into every row it
// touches, so a row read from a mix of two commits (or a page a writer is
// changing) shows.
constexpr unsigned kMostRows = 1200;

std::string NoteOf(int n) {
    return std::string(std::size_t(n) * 97 % 1500 + 1, char('a' + n % 26));
}

std::string RowName(unsigned i) {
    char name[8];
    std::snprintf(name, sizeof name, "r%04u", i);
    return name;
}

SRReference<SRTable> OpenNoteTable(const std::string& base, bool create = false) {
    SRTableDat* data =
        create ? new SRTableDat(str("Notes"), SR_PERSISTENT, str(base.c_str()), nullptr, nullptr, 0)
               : new SRTableDat(str(base.c_str()), nullptr, nullptr);
    return SRReference<SRTable>(
        new SRLocalTable(str("Notes"), nullptr, data, strdup((base + ".lock").c_str())));
}

int PutRow(SRTable& t, unsigned i, int n, bool insert) {
    const std::string name = RowName(i), note = NoteOf(n);
    qv_value_t key = text(name.c_str()), v = int32(n), x = text(note.c_str()), c = int32(n);
    if (insert) {
        char* names[] = {const_cast<char*>("Name"), const_cast<char*>("Value"),
                         const_cast<char*>("Note"), const_cast<char*>("Copy")};
        qv_value_t* values[] = {&key, &v, &x, &c};
        return t.addRow(names, values, 4, nullptr);
    }
    char* names[] = {const_cast<char*>("Value"), const_cast<char*>("Note"),
                     const_cast<char*>("Copy")};
    qv_value_t* values[] = {&v, &x, &c};
    return t.setFieldsByKey(key, names, 3, values, QV_CHAR_PTR, nullptr);
}

off_t FileSizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The writer: commit n rewrites some rows, inserts or deletes rows towards a
// count that climbs and then drops sharply (the files grow and shrink), and
// every eighth commit compacts the texts; it fails (13) when the rows files
// never shrank.
int WriteCommits(const std::string& base, int commits) {
    SRReference<SRTable> t = OpenNoteTable(base);
    unsigned rows = 100;
    off_t size = FileSizeOf(base + ".rows.0") + FileSizeOf(base + ".rows.1");
    bool shrank = false;
    for (int n = 1; n <= commits; ++n) {
        const unsigned target = 100 + unsigned(n % 24) * 45;
        if (t->beginHeldWrite() != 0) return 10;
        int rc = 0;
        for (unsigned k = 0; k < 8 && rc == 0; ++k)
            rc = PutRow(*t, unsigned(n * 7 + int(k) * 131) % rows, n, false);
        for (; rows < target && rc == 0; ++rows) rc = PutRow(*t, rows, n, true);
        if (rc == 0 && rows > target) {
            const std::string first = RowName(target);
            rc = t->deleteRows(const_cast<char*>("Name >= $S"), first.c_str());
            rows = target;
        }
        if (rc == 0 && n % 8 == 0) static_cast<SRLocalTable*>(t.get())->tableData()->reorganize();
        const int ended = t->endHeldWrite(true);
        const off_t now = FileSizeOf(base + ".rows.0") + FileSizeOf(base + ".rows.1");
        shrank = shrank || now < size;
        size = now;
        if (rc != 0 || ended != 0) {
            std::fprintf(stderr, "commit %d: change %d, end %d\n", n, rc, ended);
            return 11;
        }
    }
    return shrank ? 0 : 13;  // 13: the rows files never shrank
}

}  // namespace

// A writer in another process changes, grows and shrinks the table commit
// after commit while two table objects here read rows in a loop (without
// the file lock whenever the latch allows): every row read is whole and of
// one commit, and no row is seen going back to an older commit.
TEST(TableObject, ReadersOfACommittingTableSeeWholeCommitsOnly) {
    mapsfx::TestDir dir{"/dev/shm"};
    const std::string base = dir.path() + "/Notes";
    {
        SRReference<SRTable> t = OpenNoteTable(base, true);
        sr_column_struct_t cols[] = {column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY),
                                     column("Value", QV_INT32), column("Note", QV_CHAR_PTR),
                                     column("Copy", QV_INT32)};
        ASSERT_EQ(t->addColumns(cols, 4), 0);
        ASSERT_EQ(t->beginHeldWrite(), 0);
        for (unsigned i = 0; i < 100; ++i) ASSERT_EQ(PutRow(*t, i, 0, true), 0);
        ASSERT_EQ(t->endHeldWrite(true), 0);
    }
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int rc = 12;
        try {
            rc = WriteCommits(base, 4000);
        } catch (const SRException& e) {
            std::fprintf(stderr, "writer: %d\n", e.code());
        }
        ::_exit(rc);
    }

    std::atomic<bool> done{false};
    std::atomic<unsigned long> reads{0}, found{0};
    std::vector<std::string> faults[2];
    auto reader = [&](int id) {
        SRReference<SRTable> t = OpenNoteTable(base);
        std::vector<int> last(kMostRows, -1);
        unsigned seed = 12345u + unsigned(id);
        for (unsigned long round = 0; !done.load() || round < 2000; ++round) {
            seed = seed * 1103515245u + 12345u;
            const unsigned i = (seed >> 8) % kMostRows;
            const std::string name = RowName(i);
            qv_value_t key = text(name.c_str()), v{}, x{}, c{};
            char* names[] = {const_cast<char*>("Value"), const_cast<char*>("Note"),
                             const_cast<char*>("Copy")};
            qv_value_t* outs[] = {&v, &x, &c};
            int rc;
            try {
                rc = t->getFieldsByKey(key, names, 3, outs, QV_CHAR_PTR);
            } catch (const SRException& e) {
                rc = e.code();
            }
            ++reads;
            if (rc == 0) {
                ++found;
                const std::string note = x.ptr_char ? x.ptr_char : "";
                if (v.val_int32 != c.val_int32 || note != NoteOf(v.val_int32) ||
                    v.val_int32 < last[i]) {
                    if (faults[id].size() < 5)
                        faults[id].push_back(name + " value " + std::to_string(v.val_int32) +
                                             " copy " + std::to_string(c.val_int32) + " before " +
                                             std::to_string(last[i]));
                }
                last[i] = v.val_int32;
                SRTableDat::FreeField(QV_CHAR_PTR, x);
            } else if (rc != SR_KEY_NOT_FOUND && faults[id].size() < 5) {
                faults[id].push_back(name + " read gave " + std::to_string(rc));
            }
        }
    };
    std::thread first(reader, 0), second(reader, 1);
    int status = 0;
    const pid_t waited = ::waitpid(writer, &status, 0);
    done = true;
    first.join();
    second.join();
    ASSERT_EQ(waited, writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const auto& f : faults)
        for (const auto& line : f) ADD_FAILURE() << line;
    EXPECT_GT(found.load(), reads.load() / 10);
}

// A write of a value the table cannot take (a text not valid in the client's
// code set, shorter or longer than the stored one; structured data with an
// element of no type it knows) fails and leaves the stored row as it was: in
// a transient table, and in a persistent one also when opened again.
TEST(TableObject, AValueThatCannotBeConvertedLeavesTheStoredRowAsItWas) {
    AsciiCodeSet ascii;
    ASSERT_TRUE(ascii.to && ascii.from);
    cu_iconv_t *to = ascii.to, *from = ascii.from;
    InfoDefinition info;
    const std::string note(64, 'n');
    const std::string longBad = std::string(100, 'x') + "\xff";
    struct Case {
        const char* what;
        const char* column;
        std::function<qv_value_t(Owned&)> value;
    } cases[] = {
        {"a shorter text", "Note", [](Owned&) { return text("short\xff"); }},
        {"a longer text", "Note", [&](Owned&) { return text(longBad.c_str()); }},
        {"an element of no known type", "Info",
         [](Owned& keep) {
             qv_value_t v = keep.sd(9, "x");
             v.ptr_sd->elements[1].data_type = qv_data_type_t(200);
             return v;
         }},
    };
    // The row as text: its note, and its structured data's two fields.
    auto rowOf = [](SRTable& t) {
        qv_value_t x{}, d{};
        std::string out;
        if (t.getFieldByKey(text("row"), str("Note"), &x, QV_CHAR_PTR) != 0) return out + "?";
        out = x.ptr_char;
        SRTableDat::FreeField(QV_CHAR_PTR, x);
        if (t.getFieldByKey(text("row"), str("Info"), &d, QV_CHAR_PTR) != 0) return out + "|?";
        out += "|" + std::to_string(d.ptr_sd->elements[0].value.val_int32) + "|" +
               d.ptr_sd->elements[1].value.ptr_char;
        SRTableDat::FreeField(QV_SD_PTR, d);
        return out;
    };
    const std::string stored = note + "|7|a label of some length";
    for (const bool persistent : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (persistent ? ", persistent" : ", transient"));
            mapsfx::TestDir dir;
            const std::string base = dir / "T";
            Owned keep;
            {
                SRTableDat* data =
                    persistent
                        ? new SRTableDat(str("T"), SR_PERSISTENT, str(base.c_str()), to, from, 0)
                        : new SRTableDat(str("T"), SR_TRANSIENT, SRString(), to, from, 0);
                SRReference<SRTable> t(
                    new SRLocalTable(str("T"), nullptr, data,
                                     persistent ? strdup((base + ".lock").c_str()) : nullptr));
                sr_column_struct_t cols[] = {column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY),
                                             column("Note", QV_CHAR_PTR),
                                             column("Info", QV_SD_PTR, SR_STANDARD, {}, info.def)};
                ASSERT_EQ(t->addColumns(cols, 3), 0);
                qv_value_t n = text("row"), x = text(note.c_str()),
                           d = keep.sd(7, "a label of some length");
                char* names[] = {cols[0].name, cols[1].name, cols[2].name};
                qv_value_t* values[] = {&n, &x, &d};
                ASSERT_EQ(t->addRow(names, values, 3, nullptr), 0);
                qv_value_t bad = c.value(keep);
                EXPECT_NE(
                    t->setFieldByKey(text("row"), str(c.column), &bad, QV_CHAR_PTR, QV_UNKNOWN), 0);
                EXPECT_EQ(rowOf(*t), stored);
            }
            if (persistent) {
                SRReference<SRTable> again(
                    new SRLocalTable(str("T"), nullptr, new SRTableDat(str(base.c_str()), to, from),
                                     strdup((base + ".lock").c_str())));
                EXPECT_EQ(rowOf(*again), stored);
            }
        }
    }
}

// A write of several fields whose later one cannot be stored (a text the code
// set cannot take, an element of no known type, a column the table does not
// have or that no write may change) fails and leaves the whole row as it was:
// the fields written before the failing one, and the row's change counter.
// In a transient table, which has no bracket to roll back, and in a
// persistent one, also when opened again; by key and by index; and a write
// after it still stores and reads back whole.
TEST(TableObject, AFailedWriteOfSeveralFieldsLeavesTheRowAsItWas) {
    AsciiCodeSet ascii;
    ASSERT_TRUE(ascii.to && ascii.from);
    cu_iconv_t *to = ascii.to, *from = ascii.from;
    InfoDefinition info;
    Owned keep;
    const std::string note(64, 'n'), longer(300, 'l');
    const std::string longBad = std::string(100, 'x') + "\xff";
    qv_value_t number = int32(99), shorter = text("short"), longNote = text(longer.c_str()),
               newInfo = keep.sd(9, "another label, longer than the one stored"),
               badShort = text("bad\xff"), badLong = text(longBad.c_str()),
               badInfo = keep.sd(9, "x"), otherName = text("other");
    badInfo.ptr_sd->elements[1].data_type = qv_data_type_t(200);
    struct Case {
        const char* what;
        std::vector<const char*> columns;
        std::vector<qv_value_t*> values;
    } cases[] = {
        {"a shorter text the code set cannot take",
         {"Value", "Info", "Note"},
         {&number, &newInfo, &badShort}},
        {"a longer one, after the same field written",
         {"Value", "Note", "Info", "Note"},
         {&number, &shorter, &newInfo, &badLong}},
        {"an element of no known type", {"Value", "Note", "Info"}, {&number, &longNote, &badInfo}},
        {"a column the table does not have",
         {"Value", "Note", "Info", "Nothing"},
         {&number, &longNote, &newInfo, &number}},
        {"the key", {"Value", "Note", "Name"}, {&number, &shorter, &otherName}},
    };
    // The row as text: its change counter, value, note and structured data.
    auto rowOf = [](SRTable& t) {
        qv_value_t c{}, v{}, x{}, d{};
        const qv_value_t key = text("row");
        if (t.getFieldByKey(key, str("RowChangeCounter"), &c, QV_CHAR_PTR) != 0 ||
            t.getFieldByKey(key, str("Value"), &v, QV_CHAR_PTR) != 0)
            return std::string("?");
        std::string out = std::to_string(c.val_uint64) + "|" + std::to_string(v.val_int32);
        if (t.getFieldByKey(key, str("Note"), &x, QV_CHAR_PTR) != 0) return out + "|?";
        out += std::string("|") + x.ptr_char;
        SRTableDat::FreeField(QV_CHAR_PTR, x);
        if (t.getFieldByKey(key, str("Info"), &d, QV_CHAR_PTR) != 0) return out + "|?";
        out += "|" + std::to_string(d.ptr_sd->elements[0].value.val_int32) + "|" +
               d.ptr_sd->elements[1].value.ptr_char;
        SRTableDat::FreeField(QV_SD_PTR, d);
        return out;
    };
    for (const bool persistent : {true, false}) {
        for (const bool byKey : {true, false}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (persistent ? ", persistent" : ", transient") +
                             (byKey ? ", by key" : ", by index"));
                mapsfx::TestDir dir;
                const std::string base = dir / "T";
                std::string stored;
                {
                    SRTableDat* data = persistent ? new SRTableDat(str("T"), SR_PERSISTENT,
                                                                   str(base.c_str()), to, from, 0)
                                                  : new SRTableDat(str("T"), SR_TRANSIENT,
                                                                   SRString(), to, from, 0);
                    SRReference<SRTable> t(
                        new SRLocalTable(str("T"), nullptr, data,
                                         persistent ? strdup((base + ".lock").c_str()) : nullptr));
                    sr_column_struct_t cols[] = {
                        column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY), column("Value", QV_INT32),
                        column("Note", QV_CHAR_PTR),
                        column("Info", QV_SD_PTR, SR_STANDARD, {}, info.def)};
                    ASSERT_EQ(t->addColumns(cols, 4), 0);
                    qv_value_t n = text("row"), v = int32(7), x = text(note.c_str()),
                               d = keep.sd(7, "a label of some length");
                    char* names[] = {cols[0].name, cols[1].name, cols[2].name, cols[3].name};
                    qv_value_t* values[] = {&n, &v, &x, &d};
                    ASSERT_EQ(t->addRow(names, values, 4, nullptr), 0);
                    // A write that changes the counter the row keeps, so its
                    // being put back shows.
                    qv_value_t* same[] = {&v};
                    ASSERT_EQ(t->setFieldsByKey(n, &names[1], 1, same, QV_CHAR_PTR, nullptr), 0);
                    stored = rowOf(*t);
                    ASSERT_EQ(stored.substr(stored.find('|')),
                              "|7|" + note + "|7|a label of some length");
                    std::vector<char*> columns;
                    for (const char* name : c.columns) columns.push_back(const_cast<char*>(name));
                    std::vector<qv_value_t*> changes = c.values;
                    const unsigned count = unsigned(columns.size());
                    EXPECT_NE(byKey ? t->setFieldsByKey(n, columns.data(), count, changes.data(),
                                                        QV_CHAR_PTR, nullptr)
                                    : t->setFieldsByIndex(0, columns.data(), count, changes.data(),
                                                          nullptr),
                              0);
                    EXPECT_EQ(rowOf(*t), stored);
                    qv_value_t* good[] = {&number, &longNote, &newInfo};
                    ASSERT_EQ(t->setFieldsByKey(n, &names[1], 3, good, QV_CHAR_PTR, nullptr), 0);
                    const std::string now = rowOf(*t);
                    EXPECT_EQ(now.substr(now.find('|')),
                              "|99|" + longer + "|9|another label, longer than the one stored");
                    stored = now;
                }
                if (persistent) {
                    SRReference<SRTable> again(new SRLocalTable(
                        str("T"), nullptr, new SRTableDat(str(base.c_str()), to, from),
                        strdup((base + ".lock").c_str())));
                    EXPECT_EQ(rowOf(*again), stored);
                }
            }
        }
    }
}

// A row add whose later field cannot be stored (a text the code set cannot
// take, an element of no known type) fails, and the blobs its earlier fields
// appended are given back: the variable map counts as much in use as before
// the add, and the table's image is no larger; the next add still stores and
// reads back whole.
TEST(TableObject, AFailedRowAddGivesBackTheBlobsItAppended) {
    AsciiCodeSet ascii;
    ASSERT_TRUE(ascii.to && ascii.from);
    cu_iconv_t *to = ascii.to, *from = ascii.from;
    InfoDefinition info;
    Owned keep;
    const std::string note(300, 'n');
    qv_value_t name = text("second"), longNote = text(note.c_str()), badNote = text("bad\xff"),
               goodInfo = keep.sd(9, "a label of some length"), badInfo = keep.sd(9, "x");
    badInfo.ptr_sd->elements[1].data_type = qv_data_type_t(200);
    struct Case {
        const char* what;
        qv_value_t* note;
        qv_value_t* info;
    } cases[] = {
        {"a text the code set cannot take", &badNote, &goodInfo},
        {"an element of no known type", &longNote, &badInfo},
    };
    for (const bool persistent : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (persistent ? ", persistent" : ", transient"));
            mapsfx::TestDir dir;
            const std::string base = dir / "T";
            SRTableDat* data =
                persistent ? new SRTableDat(str("T"), SR_PERSISTENT, str(base.c_str()), to, from, 0)
                           : new SRTableDat(str("T"), SR_TRANSIENT, SRString(), to, from, 0);
            SRReference<SRTable> t(new SRLocalTable(
                str("T"), nullptr, data, persistent ? strdup((base + ".lock").c_str()) : nullptr));
            sr_column_struct_t cols[] = {column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY),
                                         column("Note", QV_CHAR_PTR),
                                         column("Info", QV_SD_PTR, SR_STANDARD, {}, info.def)};
            ASSERT_EQ(t->addColumns(cols, 3), 0);
            char* names[] = {cols[0].name, cols[1].name, cols[2].name};
            qv_value_t first = text("first");
            qv_value_t* good[] = {&first, &longNote, &goodInfo};
            ASSERT_EQ(t->addRow(names, good, 3, nullptr), 0);
            auto inUse = [&] {
                const TableState s = data->state();
                return s.variableTotalBytes() - s.variableUnusedBytes();
            };
            const unsigned used = inUse(), size = SRTableDat::Sizeof(data);
            qv_value_t* bad[] = {&name, c.note, c.info};
            EXPECT_NE(t->addRow(names, bad, 3, nullptr), 0);
            EXPECT_EQ(inUse(), used);
            EXPECT_EQ(SRTableDat::Sizeof(data), size);
            EXPECT_EQ(data->getNumberOfRows(), 1u);
            qv_value_t* again[] = {&name, &longNote, &goodInfo};
            ASSERT_EQ(t->addRow(names, again, 3, nullptr), 0);
            qv_value_t x{};
            ASSERT_EQ(t->getFieldByKey(name, str("Note"), &x, QV_CHAR_PTR), 0);
            EXPECT_EQ(std::string(x.ptr_char), note);
            SRTableDat::FreeField(QV_CHAR_PTR, x);
        }
    }
}
