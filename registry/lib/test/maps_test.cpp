// Storage maps: creation and opening of a table's ten files, the write
// bracket of the two copies, growth and truncation, and damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "maps_fixture.h"
#include "regengine/SRException.h"
#include "regengine/SRLock.h"
#include "regengine/SRMap.h"
#include "regengine/SRTableMaps.h"
#include "regengine/sr_codes.h"
#include "test_dir.h"

using namespace mapsfx;

// Every test process checks that a write bracket brought its copies fully up
// to date from the pages it remembered (the engine aborts when not).
inline const bool VerifyCopies = ::setenv("QV_REGISTRY_VERIFY_COPIES", "1", 0) == 0;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

off_t SizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i & 0xff);
    return s;
}

// Every file of the directory with its bytes.
std::map<std::string, std::string> Snapshot(const TestDir& dir) {
    std::map<std::string, std::string> out;
    for (const auto& name : dir.names()) out[name] = ReadFile(dir / name);
    return out;
}

int OpenCode(const std::string& base, int step) {
    try {
        std::unique_ptr<SRTableMaps> t(Open(base));
        return step == 0 ? t->beginRead() : t->beginWrite();
    } catch (const SRException& e) {
        return e.code();
    }
}

const char* const kSuffixes[] = {".state", ".columns", ".rows", ".variable"};

// The file replaced by a link to a file of its bytes beside it.
void LinkInstead(const std::string& file) {
    const std::string target = file + ".target";
    WriteFile(target, ReadFile(file));
    ::unlink(file.c_str());
    if (::symlink(target.c_str(), file.c_str()) != 0) throw std::string("symlink");
}

}  // namespace

TEST(TableFiles, NewTableHasTenFilesOfWholePagesAndTheKeyLast) {
    TestDir dir;
    const std::string base = dir / "T";
    std::unique_ptr<SRTableMaps> t(Create(base));
    ASSERT_EQ(t->beginWrite(), 0);
    // Until the first commit nothing carries a table's final name.
    for (const auto& name : dir.names()) {
        EXPECT_TRUE(name == "T.lock" || (name.size() > 4 && name.substr(name.size() - 4) == ".new"))
            << name;
    }
    Fill(*t, Shape{}, 1);
    ASSERT_EQ(t->commitWrite(0, 0, 0, 0), 0);
    EXPECT_FALSE(t->creating());
    const std::vector<std::string> expected = {
        "T.columns.0", "T.columns.1", "T.key",     "T.lock",       "T.rows.0",
        "T.rows.1",    "T.state.0",   "T.state.1", "T.variable.0", "T.variable.1"};
    EXPECT_EQ(dir.names(), expected);
    const std::pair<const char*, off_t> sizes[] = {
        {".state", 4096}, {".columns", 4096}, {".rows", 4096}, {".variable", 12288}};
    for (const auto& [suffix, size] : sizes) {
        EXPECT_EQ(SizeOf(base + suffix + ".0"), size) << suffix;
        EXPECT_EQ(ReadFile(base + suffix + ".0"), ReadFile(base + suffix + ".1")) << suffix;
    }
    EXPECT_EQ(ReadFile(base + ".key"), std::string(1, '\0'));
    EXPECT_EQ(SizeOf(base + ".lock"), 0);
    // Pages no one wrote hold the fill pattern.
    EXPECT_EQ(ReadFile(base + ".rows.0"), Pattern(4096));
    EXPECT_EQ(ReadFile(base + ".variable.1").substr(16), Pattern(12288).substr(16));

    const std::string committed = Contents(*t);
    t.reset(Open(base));
    ASSERT_EQ(t->beginRead(), 0);
    EXPECT_EQ(Contents(*t), committed);
}

TEST(TableFiles, OpeningNeverCreatesAndCreatingClearsAnUnfinishedCreation) {
    TestDir dir;
    const std::string base = dir / "T";
    EXPECT_EQ(OpenCode(base, 0), SR_FILE_STAT);
    EXPECT_TRUE(dir.names().empty());

    // A creation that died before its commit leaves only temporary names.
    {
        std::unique_ptr<SRTableMaps> t(Create(base));
        ASSERT_EQ(t->beginWrite(), 0);
        Fill(*t, Shape{}, 1);
        ASSERT_EQ(::link((base + ".state.0.new").c_str(), (dir / "keep").c_str()), 0);
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"T.lock", "keep"}));
    ::unlink((dir / "keep").c_str());

    // One that died between the renames and the key: maps without a key.
    Make(base, Shape{}, 2);
    ASSERT_EQ(::unlink((base + ".key").c_str()), 0);
    WriteFile(base + ".rows.0.new", "stale");
    EXPECT_EQ(OpenCode(base, 0), SR_FILE_OPEN);
    EXPECT_EQ(OpenCode(base, 1), SR_FILE_OPEN);
    Make(base, Shape{3, 2, 40}, 3);
    std::unique_ptr<SRTableMaps> t(Open(base));
    ASSERT_EQ(t->beginRead(), 0);
    EXPECT_EQ(Get32(t->state(), sr_layout::TotalColumnsAt), 3u);
    EXPECT_EQ(dir.names().size(), 10u);

    // Creating over a committed table opens it: its contents stay.
    const std::string before = Contents(*t);
    std::unique_ptr<SRTableMaps> again(Create(base));
    EXPECT_FALSE(again->creating());
    ASSERT_EQ(again->beginRead(), 0);
    EXPECT_EQ(Contents(*again), before);
}

TEST(TableFiles, CancelRollsBackAndOtherOpenersSeeCommitsAtTheirNextLock) {
    TestDir dir;
    const std::string base = dir / "T";
    Make(base, Shape{2, 3, 64, 5}, 1);
    std::unique_ptr<SRTableMaps> writer(Open(base)), reader(Open(base));
    ASSERT_EQ(reader->beginRead(), 0);
    const std::string v1 = Contents(*reader);

    ASSERT_EQ(writer->beginWrite(), 0);
    Fill(*writer, Shape{2, 40, 3000, 6}, 2);  // grows rows
    ASSERT_EQ(writer->cancelWrite(), 0);
    ASSERT_EQ(writer->beginRead(), 0);
    EXPECT_EQ(Contents(*writer), v1);
    ASSERT_EQ(reader->beginRead(), 0);
    EXPECT_EQ(Contents(*reader), v1);

    ASSERT_EQ(writer->beginWrite(), 0);
    Fill(*writer, Shape{2, 400, 30000, 7}, 3);
    const std::string v2 = Contents(*writer);
    ASSERT_EQ(writer->commitWrite(0, 0, 0, 0), 0);
    ASSERT_EQ(reader->beginRead(), 0);
    EXPECT_EQ(Contents(*reader), v2);

    // Shrinking at commit: the used part stays, the files lose whole pages,
    // and a reader that mapped the longer file remaps.
    ASSERT_EQ(writer->beginWrite(), 0);
    Fill(*writer, Shape{2, 1, 10, 8}, 4);
    const std::string v3 = Contents(*writer);
    ASSERT_EQ(writer->commitWrite(0, 2 * 280, 16, 10), 0);
    const unsigned char key = (unsigned char)ReadFile(base + ".key")[0];
    EXPECT_EQ(SizeOf(base + ".rows." + std::to_string(key)), 4096);
    EXPECT_EQ(SizeOf(base + ".variable." + std::to_string(key)), 4096);
    ASSERT_EQ(reader->beginRead(), 0);
    EXPECT_EQ(reader->rows()->totalBytes(), 4096u);
    EXPECT_EQ(Contents(*reader), v3);
}

// Any key byte but 0 selects the copies ".1"; the write bracket then
// changes the copies ".0", leaves the key alone until its commit and writes
// 0 there.
TEST(TableFiles, KeyByteSevenSelectsCopyOne) {
    TestDir dir;
    const std::string base = dir / "T";
    Make(base, Shape{1, 0, 16, 1, "zero"}, 1);
    std::string state1 = ReadFile(base + ".state.1");
    std::memcpy(&state1[sr_layout::TableNameAt], "one", 4);
    WriteFile(base + ".state.1", state1);
    WriteFile(base + ".key", std::string(1, '\7'));
    std::unique_ptr<SRTableMaps> t(Open(base));
    ASSERT_EQ(t->beginRead(), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(t->state()->locate(sr_layout::TableNameAt)), "one");
    ASSERT_EQ(t->beginWrite(), 0);
    EXPECT_EQ(ReadFile(base + ".key"), std::string(1, '\7'));
    ASSERT_EQ(t->commitWrite(0, 0, 0, 0), 0);
    EXPECT_EQ(ReadFile(base + ".key"), std::string(1, '\0'));
    EXPECT_EQ(ReadFile(base + ".state.0").substr(0, sr_layout::StateMapMinimum),
              ReadFile(base + ".state.1").substr(0, sr_layout::StateMapMinimum));
}

TEST(PersistentMap, GrowsByWholePagesAndFollowsASourceInsideIt) {
    TestDir dir;
    const std::string base = dir / "T";
    Make(base, Shape{}, 1);
    std::unique_ptr<SRTableMaps> t(Open(base));
    ASSERT_EQ(t->beginWrite(), 0);
    SRMap* rows = t->rows();
    const unsigned page = SRMap::PageSize;
    std::ptrdiff_t d;
    ASSERT_EQ(rows->increase(d, 0), 0);
    EXPECT_EQ(rows->totalBytes(), 2 * page);
    ASSERT_EQ(rows->increase(d, page + 1), 0);
    EXPECT_EQ(rows->totalBytes(), 4 * page);
    const unsigned key = (unsigned char)ReadFile(base + ".key")[0] ? 0 : 1;
    EXPECT_EQ(SizeOf(base + ".rows." + std::to_string(key)), 4 * page);
    EXPECT_EQ(ReadFile(base + ".rows." + std::to_string(key)).substr(page), Pattern(3 * page));

    // A store that must grow the map copies from inside the old area.
    Put(rows, 100, "inside", 7);
    ASSERT_EQ(rows->set(100 * page, rows->locate(100), 7, d, 1, 0), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(rows->locate(100 * page)), "inside");
    rows->move(101, 100, 7);
    EXPECT_STREQ(reinterpret_cast<char*>(rows->locate(101)), "inside");
    ASSERT_EQ(t->cancelWrite(), 0);
}

TEST(PersistentMap, TruncationKeepsMoreThanTheSizeAsked) {
    TestDir dir;
    const std::string base = dir / "T";
    Make(base, Shape{}, 1);
    std::unique_ptr<SRTableMaps> t(Open(base));
    ASSERT_EQ(t->beginWrite(), 0);
    SRMap* v = t->variable();  // three pages
    const unsigned page = SRMap::PageSize, key = t->currentKey() ? 0 : 1;
    const struct { unsigned size, pages; } cases[] = {{0, 3}, {10 * page, 3}, {page, 2}, {100, 1}};
    for (const auto& c : cases) {
        ASSERT_EQ(v->truncateTo(c.size, key), 0);
        EXPECT_EQ(v->totalBytes(), c.pages * page) << c.size;
        EXPECT_EQ(SizeOf(base + ".variable." + std::to_string(key)), off_t(c.pages * page));
    }
    t->cancelWrite();
}

TEST(TransientMap, ExactSizes) {
    SRTableMaps t(400, 2800, 800, 10000);
    EXPECT_FALSE(t.persistent());
    EXPECT_EQ(t.beginRead(), 0);
    EXPECT_EQ(t.beginWrite(), 0);
    EXPECT_EQ(t.state()->totalBytes(), 400u);
    std::ptrdiff_t d;
    ASSERT_EQ(t.rows()->increase(d, 3), 0);
    EXPECT_EQ(t.rows()->totalBytes(), 803u);
    Put(t.rows(), 0, "abc", 4);
    ASSERT_EQ(t.rows()->set(5000, t.rows()->locate(0), 4, d, 1, 0), 0);
    EXPECT_EQ(t.rows()->totalBytes(), 5004u);
    EXPECT_STREQ(reinterpret_cast<char*>(t.rows()->locate(5000)), "abc");
    EXPECT_EQ(t.commitWrite(0, 0, 10, 0), 0);
    EXPECT_EQ(t.rows()->totalBytes(), 10u);
    EXPECT_EQ(t.rows()->truncateTo(0, 0), 0);
    EXPECT_EQ(t.rows()->truncateTo(11, 0), 0);
    EXPECT_EQ(t.rows()->totalBytes(), 10u);
}

namespace {

// Whether the copies the key does not name hold the committed contents:
// every map file equal, the state but for the stamp a write bracket puts in
// the copy it changes.
::testing::AssertionResult CopiesInStep(const std::string& base) {
    for (const char* s : kSuffixes) {
        std::string a = ReadFile(base + s + ".0"), b = ReadFile(base + s + ".1");
        if (std::string(s) == ".state") {
            a.replace(sr_layout::CopyStampAt, sr_layout::CopyStampBytes, 16, '\0');
            b.replace(sr_layout::CopyStampAt, sr_layout::CopyStampBytes, 16, '\0');
        }
        // The copy written last may be longer: its tail carries no meaning.
        const size_t n = std::min(a.size(), b.size());
        if (a.compare(0, n, b, 0, n) != 0) return ::testing::AssertionFailure() << s << " differ";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// The write bracket brings the copies it changes up to the committed ones:
// after a commit of this object it rewrites only the pages that commit
// changed, and the copies end equal.
TEST(TableFiles, CatchUpWritesOnlyPagesThatDiffer) {
    TestDir dir("/dev/shm");
    const std::string base = dir / "T";
    Make(base, Shape{4, 30000, 500000, 1}, 1);  // ~1 MiB of rows, ~0.5 MiB of blobs
    std::unique_ptr<SRTableMaps> t(Open(base));
    ASSERT_EQ(t->beginWrite(), 0);
    Put(t->rows(), 123456, "x", 1);
    ASSERT_EQ(t->commitWrite(0, 0, 0, 0), 0);
    const unsigned long long before = BytesWritten();
    ASSERT_EQ(t->beginWrite(), 0);
    const unsigned long long written = BytesWritten() - before;
    EXPECT_LT(written, 4u * SRMap::PageSize) << written;
    EXPECT_TRUE(CopiesInStep(base));
    t->cancelWrite();
}

// A writer that remembers its last commit trusts that memory only while no
// one else wrote either copy: another writer's commit, its rollback, or its
// death in the middle of a bracket all make the next write compare every
// page.  Each step ends with a fresh reader seeing exactly what was
// committed last.
TEST(TableFiles, CopiesStayInStepWhateverOtherWritersDid) {
    TestDir dir("/dev/shm");
    const std::string base = dir / "T";
    const Shape shape{2, 4000, 60000, 1};  // rows and blobs over many pages
    Make(base, shape, 1);
    std::unique_ptr<SRTableMaps> a(Open(base)), b(Open(base));
    enum End { Commit, Cancel, Die };
    const struct Step {
        char who;
        unsigned page;  // of the rows map
        End end;
    } steps[] = {{'a', 1, Commit}, {'a', 2, Commit},  {'b', 9, Cancel},  {'a', 3, Commit},
                 {'b', 5, Commit}, {'a', 7, Commit},  {'a', 7, Commit},  {'b', 11, Die},
                 {'a', 4, Commit}, {'b', 12, Commit}, {'b', 13, Commit}, {'a', 6, Commit}};
    std::string committed;
    {
        std::unique_ptr<SRTableMaps> r(Open(base));
        ASSERT_EQ(r->beginRead(), 0);
        committed = Contents(*r);
    }
    unsigned n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        std::unique_ptr<SRTableMaps>& w = s.who == 'a' ? a : b;
        if (!w) w.reset(Open(base));
        ASSERT_EQ(w->beginWrite(), 0);
        ASSERT_TRUE(CopiesInStep(base));
        ASSERT_EQ(Contents(*w), committed);
        const char mark[2] = {char('A' + n), 0};
        Put(w->rows(), s.page * SRMap::PageSize + 17, mark, 2);
        if (s.end == Commit) {
            committed = Contents(*w);
            ASSERT_EQ(w->commitWrite(0, 0, 0, 0), 0);
        } else if (s.end == Cancel) {
            ASSERT_EQ(w->cancelWrite(), 0);
        } else {
            w.reset();
        }
        std::unique_ptr<SRTableMaps> r(Open(base));
        ASSERT_EQ(r->beginRead(), 0);
        EXPECT_EQ(Contents(*r), committed);
        for (auto* o : {a.get(), b.get()}) {
            if (o == nullptr) continue;
            ASSERT_EQ(o->beginRead(), 0);
            EXPECT_EQ(Contents(*o), committed);
        }
    }
}

// Damaged or foreign files are refused with a code, never read past their
// ends, and left exactly as they were.
TEST(TableFiles, DamagedFilesGiveCodesAndStayAsTheyAre) {
    using namespace sr_layout;
    struct Case {
        const char* what;
        std::function<void(const std::string& base)> damage;
        int code;  // at beginRead and at beginWrite (or thrown by the opening)
    };
    auto patch32 = [](const std::string& file, unsigned at, std::uint32_t v) {
        std::string bytes = ReadFile(file);
        std::memcpy(&bytes[at], &v, 4);
        WriteFile(file, bytes);
    };
    const Case cases[] = {
        {"short state", [](const std::string& b) { ::truncate((b + ".state.0").c_str(), 200); },
         SR_FILES_DAMAGED},
        {"empty state copy", [](const std::string& b) { ::truncate((b + ".state.0").c_str(), 0); },
         SR_FILES_DAMAGED},
        {"stateTotalBytes 354",
         [&](const std::string& b) { patch32(b + ".state.0", StateTotalBytesAt, 354); },
         SR_FILES_DAMAGED},
        {"rows past the row file",
         [&](const std::string& b) {
             patch32(b + ".state.0", TotalRowsAt, 1000);
             patch32(b + ".state.0", NewRowOffsetAt, 1000 * 2 * 8);
         },
         SR_FILES_DAMAGED},
        {"row offset not its count",
         [&](const std::string& b) { patch32(b + ".state.0", NewRowOffsetAt, 8); },
         SR_FILES_DAMAGED},
        {"column offset not its count",
         [&](const std::string& b) { patch32(b + ".state.0", NewColumnOffsetAt, 280); },
         SR_FILES_DAMAGED},
        {"columns past the column file",
         [&](const std::string& b) {
             patch32(b + ".state.0", TotalColumnsAt, 100);
             patch32(b + ".state.0", NewColumnOffsetAt, 100 * 280);
             patch32(b + ".state.0", NewRowOffsetAt, 3 * 100 * 8);
         },
         SR_FILES_DAMAGED},
        {"variable end past the variable file",
         [&](const std::string& b) { patch32(b + ".state.0", VariableTotalBytesAt, 12289); },
         SR_FILES_DAMAGED},
        {"unused beyond used",
         [&](const std::string& b) { patch32(b + ".state.0", VariableUnusedBytesAt, 65); },
         SR_FILES_DAMAGED},
        {"key column beyond the columns",
         [&](const std::string& b) { patch32(b + ".state.0", KeyColumnIndexAt, 2); },
         SR_FILES_DAMAGED},
        {"no columns",
         [&](const std::string& b) {
             patch32(b + ".state.0", TotalColumnsAt, 0);
             patch32(b + ".state.0", NewColumnOffsetAt, 0);
             patch32(b + ".state.0", NewRowOffsetAt, 0);
         },
         SR_FILES_DAMAGED},
        {"name without its end",
         [](const std::string& b) {
             std::string bytes = ReadFile(b + ".state.0");
             std::memset(&bytes[TableNameAt], 'n', 256);
             WriteFile(b + ".state.0", bytes);
         },
         SR_FILES_DAMAGED},
        // Links, to files of the same bytes: never followed (a writer
        // brought the other copy up, and committed into it, through the link).
        {"a link at a copy", [](const std::string& b) { LinkInstead(b + ".rows.1"); },
         SR_FILE_OPEN},
        {"a link at the key", [](const std::string& b) { LinkInstead(b + ".key"); }, SR_FILE_OPEN},
        {"empty key", [](const std::string& b) { WriteFile(b + ".key", ""); }, SR_INTERNAL},
        {"no key", [](const std::string& b) { ::unlink((b + ".key").c_str()); }, SR_FILE_OPEN},
        {"one copy missing", [](const std::string& b) { ::unlink((b + ".rows.1").c_str()); },
         SR_FILE_STAT},
        {"both copies missing",
         [](const std::string& b) {
             ::unlink((b + ".variable.0").c_str());
             ::unlink((b + ".variable.1").c_str());
         },
         SR_FILE_STAT},
        {"mid-creation leftover",
         [](const std::string& b) {
             for (const char* s : kSuffixes) {
                 ::rename((b + s + ".0").c_str(), (b + s + ".0.new").c_str());
                 ::rename((b + s + ".1").c_str(), (b + s + ".1.new").c_str());
             }
             ::unlink((b + ".key").c_str());
         },
         SR_FILE_STAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir;
        const std::string base = dir / "T";
        Make(base, Shape{2, 3, 64}, 1);
        c.damage(base);
        const auto files = Snapshot(dir);
        EXPECT_EQ(OpenCode(base, 0), c.code);
        EXPECT_EQ(OpenCode(base, 1), c.code);
        EXPECT_EQ(Snapshot(dir), files);
    }
}

// Three processes add 1,000 each to one counter, each addition in its own
// write bracket under the table's lock.
TEST(TableFiles, ThreeProcessesIncrementUnderWriteBrackets) {
    TestDir dir("/dev/shm");
    const std::string base = dir / "T";
    Make(base, Shape{}, 1);
    pid_t children[3];
    for (pid_t& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            try {
                SRRWLock lock(::strdup((base + ".lock").c_str()));
                std::unique_ptr<SRTableMaps> t(Open(base));
                for (int i = 0; i < 1000; ++i) {
                    if (lock.lockWrite() != 0 || t->beginWrite() != 0) {
                        ++failures;
                        continue;
                    }
                    const std::uint64_t n = Get64(t->state(), sr_layout::TableChangeCounterAt) + 1;
                    Put(t->state(), sr_layout::TableChangeCounterAt, &n, 8);
                    failures += t->commitWrite(0, 0, 0, 0) != 0;
                    failures += lock.unlockWrite() != 0;
                }
            } catch (...) {
                ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::unique_ptr<SRTableMaps> t(Open(base));
    ASSERT_EQ(t->beginRead(), 0);
    EXPECT_EQ(Get64(t->state(), sr_layout::TableChangeCounterAt), 3000u);
}
