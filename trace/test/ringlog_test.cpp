// libringlog: specifications, registration, the file format, records,
// wrapping, continuation, fork, reader coordination and queries.
#include "ringlog/ringlog.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nodeutil/cu_error.h"
#include "trace_file_reader.h"

namespace fs = std::filesystem;
using namespace trtest;

namespace {

// Made in the test program itself, before any test runs: a test may first
// ask for it in a child it forks.
const TempDir g_temp_dir("ringlog_test");

const std::string& temp_dir() { return g_temp_dir.path(); }

std::string fresh_file(const std::string& name) {
    std::string p = temp_dir() + "/" + name;
    fs::remove(p);
    return p;
}

// Runs `body` in a child process (fresh copy of the library's state) and
// returns what it reported; empty means success.
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string r = body();
        if (write(fds[1], r.data(), r.size()) < 0) _exit(3);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child failed)";
    return out;
}

// The thread's error: id and first integer insert.
std::pair<int, int> thread_error() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    std::pair<int, int> r{e->cu_error_id,
                          e->cu_arg_cnt > 0 && e->cu_args[0].cu_arg_type == CU_ERROR_ARG_INT
                              ? e->cu_args[0].cu_arg_value.cu_arg_int
                              : -1};
    cu_rel_error_1(e);
    return r;
}

std::string error_text() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    char* t = nullptr;
    cu_get_errmsg_1(e, &t);
    std::string s = t ? t : "";
    cu_rel_errmsg_1(t);
    cu_rel_error_1(e);
    return s;
}

constexpr uint32_t round_up4(uint32_t n) { return (n + 3) & ~3u; }

std::string levels_text(const tr_detail_level_t* l, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(l[i]);
    return s;
}

tr_category_description_t kSecCats[3] = {
    {0, "Errors", 8, 1}, {1, "Info", 3, 0}, {2, "Debug Info", 2, 5}};
tr_category_description_t kRmfCats[2] = {{0, "Errors", 4, 0}, {1, "Info", 1, 0}};
tr_category_description_t kOneCat[1] = {{0, "Info", 1, 0}};

// A component registered for one test and unregistered after it, with the
// trace file cleared so that the next test starts without a mapping.
class Traced : public ::testing::Test {
  protected:
    tr_detail_level_t levels_[1] = {};
    std::string file_;
    void start(const std::string& name, unsigned size) {
        file_ = fresh_file(name);
        ASSERT_EQ(tr_set_size_1(size), 0);
        ASSERT_EQ(tr_register_component_1("TST", levels_, kOneCat, 1), 0);
        ASSERT_EQ(tr_set_trace_levels_1("TST:Info=1"), 0);
        ASSERT_EQ(tr_set_filename_1(file_.c_str()), 0);
    }
    void TearDown() override {
        tr_set_filename_1(nullptr);
        tr_unregister_component_1("TST");
    }
    std::vector<uint8_t> contents() {
        tr_flush_1();
        return read_file(file_);
    }
};

}  // namespace

// ---- specifications ---------------------------------------------------------

struct SpecCase {
    const char* spec;
    bool before_registration;  // set before the components register
    int code;                  // expected result
    int offset;                // expected offset insert (-1: not checked)
    const char* sec;           // levels of _SEC after it
    const char* rmf;           // levels of _RMF after it
};

// The case's name as the test lists show it: its text, not the struct's
// bytes (pointers and padding, which differ from build to build).
void PrintTo(const SpecCase& c, std::ostream* os) {
    *os << '"' << c.spec << '"' << (c.before_registration ? " before registration" : "");
}

class SpecTable : public ::testing::TestWithParam<SpecCase> {};

TEST_P(SpecTable, LevelsAndErrors) {
    const SpecCase c = GetParam();
    EXPECT_EQ(in_child([&]() -> std::string {
                  static tr_detail_level_t sec[3], rmf[2], probe[1];
                  int rc = 0;
                  std::pair<int, int> err;
                  if (c.before_registration) {
                      rc = tr_set_trace_levels_1(c.spec);
                      err = thread_error();
                  }
                  if (tr_register_component_1("_SEC", sec, kSecCats, 3) != 0)
                      return "register _SEC";
                  if (tr_register_component_1("_RMF", rmf, kRmfCats, 2) != 0)
                      return "register _RMF";
                  if (!c.before_registration) {
                      rc = tr_set_trace_levels_1(c.spec);
                      err = thread_error();
                  }
                  std::string out;
                  if (rc != c.code) out += "code " + std::to_string(rc) + "; ";
                  if (rc != 0) {
                      auto [id, off] = err;
                      if (id != c.code) out += "error id " + std::to_string(id) + "; ";
                      if (c.offset >= 0 && off != c.offset)
                          out += "offset " + std::to_string(off) + "; ";
                      // Nothing of a failed specification is kept for later
                      // registrations.
                      static tr_category_description_t any[1] = {{0, "b", 0, 0}};
                      if (tr_register_component_1("a", probe, any, 1) != 0 || probe[0] != 0)
                          out += "failed spec was stored; ";
                  }
                  if (levels_text(sec, 3) != c.sec) out += "_SEC " + levels_text(sec, 3) + "; ";
                  if (levels_text(rmf, 2) != c.rmf) out += "_RMF " + levels_text(rmf, 2) + "; ";
                  return out;
              }),
              "")
        << "spec \"" << c.spec << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Specs, SpecTable,
    ::testing::Values(
        SpecCase{"", false, 0, -1, "1,0,5", "0,0"}, SpecCase{"*:*=0", false, 0, -1, "1,0,5", "0,0"},
        SpecCase{"*:*=255", false, 0, -1, "255,255,255", "255,255"},
        SpecCase{"_SEC:Errors", false, 0, -1, "8,0,5", "0,0"},
        SpecCase{"*:Debug", false, 0, -1, "1,0,2", "0,0"},        // default even below minimum
        SpecCase{"*:Debug=2", false, 0, -1, "1,0,5", "0,0"},      // level raised to minimum
        SpecCase{"_sec:INFO=3", false, 0, -1, "1,3,5", "0,0"},    // case-insensitive
        SpecCase{"sec:Info=7", false, 0, -1, "1,7,7", "0,0"},     // unanchored search
        SpecCase{"*:Info=300", false, 0, -1, "1,44,44", "0,44"},  // low eight bits
        SpecCase{"  _RMF:Errors = 9 ,", false, 0, -1, "1,0,5", "9,0"},
        SpecCase{"*: Info=9", false, 0, -1, "1,0,9", "0,0"},  // blank after ":" is part of it
        SpecCase{"*:*=4,_SEC:Info=1", false, 0, -1, "4,1,5", "4,4"},
        SpecCase{"_SE[C:]:Errors=3", false, 0, -1, "3,0,5", "0,0"},
        SpecCase{"0x1F:x=1,*:Errors=0x20", false, 0, -1, "32,0,5", "32,0"},
        SpecCase{"*:Errors=255,_RMF:Info=2,_DMD:Info=1", true, 0, -1, "255,0,5", "255,2"},
        SpecCase{"a:b=1,,c:d=1", false, 10, 6, "1,0,5", "0,0"},
        SpecCase{":x=1", false, 10, 0, "1,0,5", "0,0"},
        SpecCase{"abc", false, 11, 3, "1,0,5", "0,0"},
        SpecCase{"abc=1,x:y", false, 11, 5, "1,0,5", "0,0"},
        SpecCase{"a:=1", false, 12, 2, "1,0,5", "0,0"},
        SpecCase{"a:b=1,c:", false, 12, 8, "1,0,5", "0,0"},
        SpecCase{"a:   =1", false, 12, 5, "1,0,5", "0,0"},
        SpecCase{"a:b=", false, 13, 4, "1,0,5", "0,0"},
        SpecCase{"a:b=x", false, 13, 4, "1,0,5", "0,0"},
        SpecCase{"a:b=12 x", false, 13, 7, "1,0,5", "0,0"},
        SpecCase{"a:b = 1 2", false, 13, 8, "1,0,5", "0,0"},
        SpecCase{"a:b=1,x(:y=1", false, 15, 6, "1,0,5", "0,0"},
        SpecCase{"a:b(=1", false, 16, 2, "1,0,5", "0,0"},
        SpecCase{"a:b=1,,", true, 10, 6, "1,0,5", "0,0"}));

TEST(SpecMessages, OffsetIsInTheMessage) {
    EXPECT_EQ(
        in_child([] {
            tr_set_trace_levels_1("abc");
            return error_text();
        }),
        "2625-010 Syntax error in trace specification at offset 3, separator ':' expected.\n");
}

// ---- registration ----------------------------------------------------------------

TEST(Registration, ArgumentChecksInOrder) {
    tr_detail_level_t l[4];
    tr_category_description_t noname[2] = {{0, "A", 0, 0}, {1, nullptr, 0, 0}};
    tr_category_description_t badid[1] = {{5, "A", 0, 0}};
    tr_category_description_t baddef[1] = {{0, "A", 256, 0}};
    tr_category_description_t badmin[1] = {{0, "A", 0, 256}};
    struct Case {
        const char* id;
        tr_detail_level_t* levels;
        tr_category_description_t* cats;
        unsigned n;
        int code;
        std::string text;
    } cases[] = {
        {"X", l, kOneCat, 0, 1, "2625-000 Number of categories is invalid.\n"},
        {"X", l, kOneCat, 256, 1, "2625-000 Number of categories is invalid.\n"},
        {nullptr, l, kOneCat, 1, 2, "2625-001 Component identifier is missing.\n"},
        {"", l, kOneCat, 1, 2, "2625-001 Component identifier is missing.\n"},
        {"X", l, nullptr, 1, 3, "2625-002 Category list pointer is NULL.\n"},
        {"X", nullptr, kOneCat, 1, 4, "2625-003 Detail Level array pointer is NULL.\n"},
        {"X", l, noname, 2, 5, "2625-004 Category name in entry 1 of category list is NULL.\n"},
        {"X", l, badid, 1, 6,
         "2625-005 Identifier for category \"A\" is greater than the number of categories.\n"},
        {"X", l, baddef, 1, 7,
         "2625-006 The default level for category \"A\" is greater than the maximum possible "
         "(256).\n"},
        {"X", l, badmin, 1, 8,
         "2625-007 The minimum level for category \"A\" is greater than the maximum possible "
         "(256).\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tr_register_component_1(c.id, c.levels, c.cats, c.n), c.code) << c.text;
        EXPECT_EQ(error_text(), c.text);
    }
}

TEST(Registration, UnregisterMatchesOnFourCharacters) {
    EXPECT_EQ(in_child([] {
                  static tr_detail_level_t l[1];
                  std::string out;
                  tr_register_component_1("_ABC", l, kOneCat, 1);
                  tr_set_trace_levels_1("_ABC:*=3");
                  if (tr_unregister_component_1("_AB") != 26) out += "prefix matched; ";
                  if (error_text() != "2625-025 Component \"_AB\" is not registered.\n")
                      out += error_text();
                  if (tr_unregister_component_1("_ABCDE") != 0) out += "long id did not match; ";
                  if (l[0] != 0) out += "levels not cleared; ";
                  if (tr_unregister_component_1("_ABC") != 26) out += "removed twice; ";
                  if (tr_unregister_component_1("") != 2) out += "empty id; ";
                  return out;
              }),
              "");
}

TEST(Registration, SizeBeforeTracingIsTheRequestedSize) {
    EXPECT_EQ(
        in_child([] {
            unsigned size = 0;
            std::string out;
            tr_set_size_1(12345);
            if (tr_get_size_1(&size) != 25 || size != 12345) out += "got " + std::to_string(size);
            if (error_text() != "Trace is not active so the size returned is the requested size.\n")
                out += error_text();
            return out;
        }),
        "");
    // A process of its own sees the built-in default.
    std::string cmd = std::string(QV_TEST_WRITER) + " - 0 0 size";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    EXPECT_STREQ(buf, "25 65536\n");
}

// ---- the file ------------------------------------------------------------------

TEST_F(Traced, HeaderBytesOfANewFile) {
    start("header.trc", 65536);
    std::vector<uint8_t> f = contents();
    ASSERT_EQ(f.size(), 65536u);
    EXPECT_EQ(f[0], 0x80);  // little-endian writer, not 64-bit
    EXPECT_EQ(f[1], 2);
    EXPECT_EQ(u16(f, 2), 1);
    EXPECT_EQ(u16(f, 4), 0);
    EXPECT_EQ(u16(f, 6), 0);
    EXPECT_EQ(u32(f, 8), 84u);
    EXPECT_EQ(u32(f, 12), 1u);
    EXPECT_EQ(u32(f, 16), 0u);
    EXPECT_EQ(u32(f, 20), 65536u);
    EXPECT_EQ(u32(f, 24), 1u);           // speed block: format 1
    EXPECT_EQ(u64(f, 32), 1000000000u);  // ticks per second
    EXPECT_EQ(u32(f, 40), 0u);
    EXPECT_EQ(u32(f, 44), 84u + 52u);  // behind the process-start record
    EXPECT_EQ(u32(f, 48), static_cast<uint32_t>(getpid()));
    char self[256] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string prog(reinterpret_cast<const char*>(f.data() + 52),
                     strnlen(reinterpret_cast<const char*>(f.data() + 52), 32));
    EXPECT_EQ(prog.size(), std::min<size_t>(31, prog.size()));
    EXPECT_EQ(f[83], 0);
    // The process-start record, then one free record to the end.
    EXPECT_EQ(u32(f, 84), 52u);
    EXPECT_EQ(u16(f, 88), 16);
    EXPECT_EQ(u32(f, 92), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 96), 4), "____");
    EXPECT_EQ(u32(f, 100), static_cast<uint32_t>(syscall(SYS_gettid)));
    EXPECT_EQ(u32(f, 116), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(0, std::memcmp(f.data() + 120, f.data() + 24, 16));
    EXPECT_EQ(u32(f, 136), 65536u - 136u);
    EXPECT_EQ(u16(f, 140), 0);
    unsigned size = 0;
    EXPECT_EQ(tr_get_size_1(&size), 0);
    EXPECT_EQ(size, 65536u);
}

TEST_F(Traced, MaximumRecordSizeIsHalfTheDataArea) {
    start("max.trc", 65536);
    // (65536 - 84) / 2 rounded down to 4 is 32724: a block of 32684 bytes
    // fills a record exactly, one of 32688 is left out.
    std::vector<char> big(40000, 'x');
    ASSERT_EQ(tr_record_data_1("TST", 1, 1, big.data(), 32684), 0);
    ASSERT_EQ(tr_record_data_1("TST", 2, 1, big.data(), 32688), 0);
    bool ok = false;
    auto recs = used_records(contents(), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].length, 32724u);
    EXPECT_EQ(recs[2].length, 36u);
    auto f = contents();
    EXPECT_EQ(u32(f, recs[2].offset + 32), 0u);
}

template <size_t... I>
int record_600(std::index_sequence<I...>) {
    return tr_record_values_32_1("TST", 3, 600, static_cast<unsigned>(I)...);
}

TEST_F(Traced, SmallFileCutsValues) {
    start("small.trc", 4096);
    ASSERT_EQ(record_600(std::make_index_sequence<600>{}), 0);
    bool ok = false;
    auto f = contents();
    auto recs = used_records(f, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].length, 2004u);
    EXPECT_EQ(u32(f, recs[1].offset + 32), 492u);
    EXPECT_EQ(u32(f, recs[1].offset + 36 + 4 * 491), 491u);
}

TEST_F(Traced, SmallRemainderIsAbsorbed) {
    start("absorb.trc", 4096);
    // 4012 bytes of data area: 52 process start, then 2000 and 1936 leave
    // 24 bytes, too few for a free record.
    std::vector<char> buf(2000, 'y');
    ASSERT_EQ(tr_record_data_1("TST", 1, 1, buf.data(), 1960), 0);
    ASSERT_EQ(tr_record_data_1("TST", 2, 1, buf.data(), 1896), 0);
    auto f = contents();
    bool ok = false;
    auto recs = records(f, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].length, 1960u);
    EXPECT_EQ(recs[2].offset + recs[2].length, 4096u);
    EXPECT_EQ(u32(f, 44), 84u);  // the oldest is at the front again
}

// Records of changing sizes lap a small file many times: each allocation
// either fits the record at the write position or walks over several, and
// splits off or absorbs the rest.  After every lap the file still tiles, the
// records that survive are the newest ones, whole and in order, and the
// header keeps the writer's pid once its process start is written over.
TEST_F(Traced, RecordsOfChangingSizesKeepTheFileWholeOverManyLaps) {
    struct Case {
        const char* name;
        std::vector<int> lengths;  // data block lengths, used in turn
    } cases[] = {
        {"same", {60}},
        {"growing", {0, 8, 40, 200, 600}},
        {"shrinking", {600, 200, 40, 8, 0}},
        {"mixed", {1000, 4, 333, 0, 1500, 16, 90}},
        {"rest of 24", {1960, 1896}},
        {"a word longer", {56, 60}},
        {"two words longer", {56, 60, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("laps.trc", 4096);
        std::vector<uint8_t> block(2000);
        uint32_t written = 0;
        for (int lap = 0; lap < 6; ++lap) {
            for (int i = 0; i < 40; ++i, ++written) {
                const int len = c.lengths[written % c.lengths.size()];
                std::memset(block.data(), int(written & 0xFF), block.size());
                ASSERT_EQ(tr_record_data_1("TST", written, 1, block.data(), len), 0);
            }
            auto f = contents();
            bool ok = false;
            auto recs = used_records(f, ok);
            ASSERT_TRUE(ok) << "lap " << lap;
            ASSERT_FALSE(recs.empty());
            EXPECT_EQ(u32(f, 48), uint32_t(getpid()));
            // Once round, no more than the room of two of the longest
            // records is free: nothing older was dropped.
            uint32_t used = 0, longest = 0;
            for (int len : c.lengths) longest = std::max(longest, 40 + round_up4(uint32_t(len)));
            for (const Rec& r : recs) used += r.length;
            if (lap > 0) {
                EXPECT_GE(used + 2 * longest, 4096u - 84u) << "lap " << lap;
            }
            // From the oldest: the data records are consecutive and end at
            // the last one written.
            const size_t first_data = recs.front().type == 16 ? 1 : 0;
            ASSERT_LT(first_data, recs.size());
            for (size_t k = first_data; k < recs.size(); ++k) {
                const Rec& r = recs[k];
                const uint32_t tp = written - uint32_t(recs.size() - k);
                ASSERT_EQ(r.trace_point, tp) << "lap " << lap << " record " << k;
                if (k > 0) {
                    EXPECT_GT(r.seq, recs[k - 1].seq);
                }
                EXPECT_EQ(std::memcmp(f.data() + r.offset + 12, "TST", 4), 0);
                const uint32_t len = uint32_t(c.lengths[tp % c.lengths.size()]);
                EXPECT_GE(r.length, 40 + round_up4(len));
                EXPECT_EQ(u32(f, r.offset + 32), 1u);
                EXPECT_EQ(u32(f, r.offset + 36), len);
                for (uint32_t b = 0; b < len; ++b) {
                    if (f[r.offset + 40 + b] != uint8_t(tp & 0xFF)) {
                        ADD_FAILURE() << "record " << tp << " byte " << b;
                        break;
                    }
                }
            }
        }
        // Each case registers the component anew (start).
        tr_set_filename_1(nullptr);
        tr_unregister_component_1("TST");
    }
}

// A component id is stored as its first four bytes, zeros after a shorter
// one.
TEST_F(Traced, ComponentIdsAreStoredAsFourBytes) {
    start("ids.trc", 16384);
    struct Case {
        const char* id;
        char stored[4];
    } cases[] = {{"A", {'A', 0, 0, 0}},
                 {"AB", {'A', 'B', 0, 0}},
                 {"ABC", {'A', 'B', 'C', 0}},
                 {"ABCD", {'A', 'B', 'C', 'D'}},
                 {"ABCDEF", {'A', 'B', 'C', 'D'}}};
    uint32_t tp = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(tr_record_id_1(c.id, tp++), 0);
        ASSERT_EQ(tr_record_uint32_1(c.id, tp++, 7u), 0);
    }
    auto f = contents();
    bool ok = false;
    auto recs = used_records(f, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(recs.size(), 1 + 2 * std::size(cases));
    for (size_t k = 1; k < recs.size(); ++k) {
        const Case& c = cases[(k - 1) / 2];
        EXPECT_EQ(std::memcmp(f.data() + recs[k].offset + 12, c.stored, 4), 0) << c.id;
        EXPECT_EQ(recs[k].trace_point, k - 1);
    }
}

TEST_F(Traced, RecordArgumentChecks) {
    int x = 1;
    // Without a mapped file only the checks that need no file apply.
    EXPECT_EQ(tr_record_data_1("TST", 1, 17, &x, 4), TR_TOO_MANY_BLOCKS);
    EXPECT_EQ(tr_record_data_1("TST", 1, 1, nullptr, 4), 0);
    EXPECT_EQ(tr_record_id_1(nullptr, 1), TR_NO_COMPONENT_ID);
    EXPECT_EQ(tr_record_strings_1("TST", 1, 33, "a"), TR_TOO_MANY_STRINGS);
    EXPECT_EQ(tr_record_strings_1("TST", 1, 0), TR_TOO_MANY_STRINGS);
    EXPECT_EQ(tr_record_strings_1("TST", 1, 2, "a", ""), TR_NULL_STRING);
    EXPECT_EQ(tr_record_string_1("TST", nullptr), TR_NULL_STRING);
    EXPECT_EQ(tr_record_fmt_string_1("TST", 1, nullptr), TR_NULL_FORMAT);
    EXPECT_EQ(tr_record_printf_1("", "x"), TR_NO_COMPONENT_ID);
    start("args.trc", 8192);
    EXPECT_EQ(tr_record_data_1("TST", 1, 1, nullptr, 4), TR_NULL_BLOCK);
    EXPECT_EQ(tr_record_data_1("TST", 1, 2, &x, 4, &x, -1), TR_BAD_BLOCK_LENGTH);
    EXPECT_EQ(tr_record_data_1("TST", 1, 1, &x, 1048577), TR_BAD_BLOCK_LENGTH);
}

// Every record type, from several threads at once.
TEST_F(Traced, EveryRecordTypeFromSeveralThreads) {
    start("types.trc", 1 << 20);
    constexpr int kThreads = 4, kRounds = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                uint32_t tp = static_cast<uint32_t>(t * 1000 + i);
                tr_record_id_1("TST", tp);
                int block = t;
                tr_record_data_1("TST", tp, 2, &block, 4, "xyz", 3);
                tr_record_values_32_1("TST", tp, 3, tp, 2u, 3u);
                tr_record_int32_1("TST", tp, -5);
                tr_record_uint32_2_1("TST", tp, 7u, 8u);
                tr_record_values_64_1("TST", tp, 2, uint64_t{1} << 40, uint64_t{tp});
                tr_record_int64_2_1("TST", tp, -1, 2);
                tr_record_strings_1("TST", tp, 2, "one", "two");
                tr_record_string_1("TST", "only");
                tr_record_fmt_string_1("TST", tp, "t%d i%d", t, i);
                tr_record_printf_1("TST", "plain %s", "text");
                cu_error_t* e = nullptr;
                cu_pkg_error_1(&e, 42, "FFDC", "x.cat", 1, 2, "file %s line %d\n", "f.c", i);
                tr_record_error_1("TST", tp, "routine", 77, "src.c", &e);
                cu_rel_error_1(e);
            }
        });
    }
    for (auto& th : threads) th.join();
    auto f = contents();
    bool ok = false;
    auto recs = used_records(f, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(recs.size(), 1u + kThreads * kRounds * 12u);
    std::map<uint16_t, int> by_type;
    uint32_t last_seq = 0;
    for (const Rec& r : recs) {
        ++by_type[r.type];
        EXPECT_GT(r.seq, last_seq);
        EXPECT_EQ(r.seq % 2, 0u);
        last_seq = r.seq;
        const size_t o = r.offset;
        switch (r.type) {
            case 1:
                EXPECT_EQ(r.length, 32u);
                break;
            case 3:
                EXPECT_EQ(u32(f, o + 32), 2u);
                EXPECT_EQ(u32(f, o + 36), 4u);
                EXPECT_EQ(u32(f, o + 44), 3u);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + o + 48), 3), "xyz");
                EXPECT_EQ(r.length, 52u);
                break;
            case 12: {
                uint32_t n = u32(f, o + 32);
                EXPECT_EQ(r.length, 36 + 4 * n);
                if (n == 3) {
                    EXPECT_EQ(u32(f, o + 36), r.trace_point);
                }
                if (n == 1) {
                    EXPECT_EQ(static_cast<int32_t>(u32(f, o + 36)), -5);
                }
                if (n == 2) {
                    EXPECT_EQ(u32(f, o + 40), 8u);
                }
                break;
            }
            case 13: {
                uint32_t n = u32(f, o + 32);
                EXPECT_EQ(n, 2u);
                EXPECT_EQ(r.length, 52u);
                uint64_t a = u64(f, o + 36), b = u64(f, o + 44);
                EXPECT_TRUE((a == (uint64_t{1} << 40) && b == r.trace_point) ||
                            (a == ~uint64_t{0} && b == 2));
                break;
            }
            case 14: {
                EXPECT_EQ(u32(f, o + 32), 42u);
                EXPECT_EQ(u32(f, o + 36), 77u);
                auto str = [&](uint32_t field) {
                    return std::string(
                        reinterpret_cast<const char*>(f.data() + o + u32(f, o + field)));
                };
                EXPECT_EQ(str(40), "routine");
                EXPECT_EQ(str(44), "src.c");
                EXPECT_EQ(str(48), "FFDC");
                EXPECT_EQ(u32(f, o + 52), 1u);
                EXPECT_EQ(u32(f, o + 56), 2u);
                EXPECT_EQ(str(60), "x.cat");
                EXPECT_EQ(str(64), "file %s line %d\n");
                EXPECT_EQ(u32(f, o + 68), 2u);
                EXPECT_EQ(u32(f, o + 72), 5u);  // a string argument
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + o + u32(f, o + 76))),
                          "f.c");
                EXPECT_EQ(u32(f, o + 84), 0u);  // an int argument
                EXPECT_EQ(r.length, round_up4(72 + 24 + 8 + 6 + 5 + 6 + 17 + 4));
                break;
            }
            case 15: {
                uint32_t n = u32(f, o + 32);
                std::string first(reinterpret_cast<const char*>(f.data() + o + 40));
                if (n == 2) {
                    EXPECT_EQ(first, "one");
                    EXPECT_EQ(u32(f, o + 36), 8u);
                } else if (r.trace_point == 0xFFFFFFFFu) {
                    EXPECT_TRUE(first == "only" || first == "plain text") << first;
                } else {
                    EXPECT_EQ(first.substr(0, 1), "t");
                    EXPECT_EQ(u32(f, o + 36), first.size() + 1);
                }
                break;
            }
            case 16:
                break;
            default:
                ADD_FAILURE() << "type " << r.type;
        }
    }
    EXPECT_EQ(by_type[1], kThreads * kRounds);
    EXPECT_EQ(by_type[12], 3 * kThreads * kRounds);
    EXPECT_EQ(by_type[13], 2 * kThreads * kRounds);
    EXPECT_EQ(by_type[15], 4 * kThreads * kRounds);
}

TEST_F(Traced, ErrorRecordHandsBackTheThreadError) {
    start("error.trc", 8192);
    cu_set_error_1(9, nullptr, "qv_x.cat", 1, 3, "thing %d failed\n", 12);
    cu_error_t* e = nullptr;
    EXPECT_EQ(tr_record_error_1("TST", 5, "fn", 1, "a.c", &e), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cu_error_id, 9);
    cu_rel_error_1(e);
    // With no error in the thread nothing is recorded.
    cu_set_no_error_1();
    EXPECT_EQ(tr_record_error_1("TST", 6, "fn", 1, "a.c", nullptr), 0);
    bool ok = false;
    auto recs = used_records(contents(), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].type, 14);
    EXPECT_EQ(recs[1].trace_point, 5u);
}

TEST_F(Traced, ForkedChildWritesNothing) {
    start("fork.trc", 8192);
    pid_t child = fork();
    if (child == 0) {
        tr_record_id_1("TST", 99);
        tr_record_string_1("TST", "from the child");
        char name[4096] = {};
        tr_get_filename_1(name);
        if (name[0] != '\0') _exit(1);
        // Given a file of its own, the child traces again, as itself.
        std::string own = fresh_file("fork_child.trc");
        if (tr_set_filename_1(own.c_str()) != 0) _exit(2);
        tr_record_id_1("TST", 98);
        tr_set_filename_1(nullptr);
        bool ok = false;
        auto recs = used_records(read_file(own), ok);
        _exit(ok && recs.size() == 2 && recs[1].tid == static_cast<uint32_t>(getpid()) ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    tr_record_id_1("TST", 1);  // the parent still writes
    bool ok = false;
    auto recs = used_records(contents(), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(recs.size(), 2u);
    for (const Rec& r : recs) EXPECT_NE(r.tid, static_cast<uint32_t>(child));
    EXPECT_EQ(recs[1].trace_point, 1u);
}

// ---- threads that trace at once ------------------------------------------------

// Record n of writer w: values (n, w) and the text "w<w> n<n>" in turn.
void write_mixed(int w, int n) {
    if (n % 2 == 0)
        tr_record_values_32_1("TST", static_cast<uint32_t>(w), 2, n, w);
    else
        tr_record_printf_1("TST", "w%d n%d", w, n);
}

uint32_t own_tid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// A callback thread's wait for work, until it is cancelled.  The pause lies
// outside the frame: a frame cancelled in nanosleep is unwound without its
// epilogue, so AddressSanitizer's poison of the redzones around a local of
// it stays on the dead stack, and the runtime's own step at the thread's
// exit (its alternate signal stack taken down, with a local below) reported
// a stack-buffer-underflow there.
[[noreturn]] void wait_until_cancelled() {
    static constexpr timespec kNap{0, 1000000};
    for (;;) nanosleep(&kNap, nullptr);
}

// Checks the writers' records in file order against what write_mixed wrote
// (whole, of the writer's thread, each writer's from 0 on without a gap,
// sequence numbers rising) and returns how many of each writer there are;
// `problem` tells the first that is not so.
std::map<int, int> writer_records(const std::vector<uint8_t>& f, const std::vector<uint32_t>& tids,
                                  std::string& problem) {
    std::map<int, int> next;
    bool ok = false;
    auto recs = used_records(f, ok);
    if (!ok) problem = "records do not tile the file";
    uint32_t last_seq = 0;
    for (const Rec& r : recs) {
        if (r.type == 16 || r.type == 1 || !problem.empty()) continue;  // starts, others' ids
        int w = -1, n = -1;
        if (r.type == 12 && r.length == 44 && u32(f, r.offset + 32) == 2) {
            n = static_cast<int>(u32(f, r.offset + 36));
            w = static_cast<int>(u32(f, r.offset + 40));
            if (r.trace_point != static_cast<uint32_t>(w)) w = -1;
        } else if (r.type == 15) {
            std::string text(reinterpret_cast<const char*>(f.data() + r.offset + 40));
            if (std::sscanf(text.c_str(), "w%d n%d", &w, &n) != 2 || n % 2 != 1) w = -1;
        }
        if (w < 0 || w >= static_cast<int>(tids.size()))
            problem = "not a writer's record at " + std::to_string(r.offset);
        else if (r.tid != tids[static_cast<size_t>(w)])
            problem = "writer " + std::to_string(w) + " with another thread's id";
        else if (n != next[w])
            problem = "writer " + std::to_string(w) + " record " + std::to_string(n) + " where " +
                      std::to_string(next[w]) + " was due";
        else if (r.seq <= last_seq)
            problem = "sequence number " + std::to_string(r.seq) + " not rising";
        ++next[w];
        last_seq = r.seq;
    }
    return next;
}

// Threads that find the lock taken post their records and return at once:
// when every writer has returned, every record is in the file (read without
// a call that would place what was posted), whole, with its own thread's id
// and in its thread's order.
TEST_F(Traced, PostedRecordsAreInTheFileWhenTheWritersReturn) {
    start("posted.trc", 4 << 20);
    constexpr int kThreads = 8, kRecords = 4000;
    std::vector<uint32_t> tids(kThreads);
    std::latch returned(kThreads), leave(1);
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([&, w] {
            tids[static_cast<size_t>(w)] = own_tid();
            for (int n = 0; n < kRecords; ++n) write_mixed(w, n);
            returned.count_down();
            leave.wait();  // alive: its exit places nothing
        });
    returned.wait();
    std::string problem;
    auto counts = writer_records(read_file(file_), tids, problem);
    leave.count_down();
    for (auto& t : threads) t.join();
    EXPECT_EQ(problem, "");
    ASSERT_EQ(counts.size(), size_t{kThreads});
    for (const auto& [w, n] : counts) EXPECT_EQ(n, kRecords) << "writer " << w;
}

// The words of an 8 KB trace file's header that a reader writes, mapped as
// a reader maps them: a request that is never withdrawn holds the writer of
// the next record half a second.
class ReaderWords {
  public:
    explicit ReaderWords(const std::string& file) {
        int fd = open(file.c_str(), O_RDWR);
        if (fd < 0) return;
        void* m = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (m != MAP_FAILED) map_ = static_cast<uint8_t*>(m);
    }
    ~ReaderWords() {
        if (map_ != nullptr) munmap(map_, kSize);
    }
    ReaderWords(const ReaderWords&) = delete;
    ReaderWords& operator=(const ReaderWords&) = delete;
    bool mapped() const { return map_ != nullptr; }
    volatile uint16_t* writer_wait() { return reinterpret_cast<volatile uint16_t*>(map_ + 4); }
    volatile uint32_t* request() { return reinterpret_cast<volatile uint32_t*>(map_ + 16); }
    // A request larger than any record: the next record waits for it.
    void hold_next_record() {
        *writer_wait() = 0;
        *request() = 0x3FFFFFFF;
    }
    bool writer_waits() { return *writer_wait() == 0x8000; }

  private:
    static constexpr size_t kSize = 8192;
    uint8_t* map_ = nullptr;
};

// A holder kept long (a reader request that is never withdrawn holds it
// half a second) while others post: their calls return at once, and the
// holder places their records when it releases the lock, though no one
// traces after it.
TEST_F(Traced, RecordsPostedDuringALongHoldArePlacedAtItsRelease) {
    start("longhold.trc", 8192);
    ReaderWords reader(file_);
    ASSERT_TRUE(reader.mapped());
    volatile uint16_t* writer_wait = reader.writer_wait();
    volatile uint32_t* request = reader.request();
    // Starts a record that holds the lock until the request times out, and
    // returns once it is waiting.
    auto long_hold = [&] {
        *writer_wait = 0;
        *request = 0x3FFFFFFF;
        std::thread holder([] { tr_record_id_1("TST", 1); });
        for (int i = 0; i < 200000 && *writer_wait != 0x8000; ++i) std::this_thread::yield();
        return holder;
    };
    constexpr int kThreads = 3, kPosts = 3;
    std::vector<uint32_t> tids(kThreads);
    std::latch first(kThreads), go(1), posted(kThreads), leave(1);
    // The first hold: each writer finds the lock taken and gets its ring.
    std::thread holder = long_hold();
    ASSERT_EQ(*writer_wait, 0x8000);
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w)
        writers.emplace_back([&, w] {
            tids[static_cast<size_t>(w)] = own_tid();
            write_mixed(w, 0);
            first.count_down();
            go.wait();
            for (int n = 1; n <= kPosts; ++n) write_mixed(w, n);
            posted.count_down();
            leave.wait();  // alive: its exit places nothing
        });
    first.wait();
    holder.join();
    // The second: the writers post and return while it still holds.
    holder = long_hold();
    ASSERT_EQ(*writer_wait, 0x8000);
    auto t0 = std::chrono::steady_clock::now();
    go.count_down();
    posted.wait();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.4);
    holder.join();
    std::string problem;
    auto counts = writer_records(read_file(file_), tids, problem);
    leave.count_down();
    for (auto& t : writers) t.join();
    EXPECT_EQ(problem, "");
    ASSERT_EQ(counts.size(), size_t{kThreads});
    for (const auto& [w, n] : counts) EXPECT_EQ(n, 1 + kPosts) << "writer " << w;
}

// A thread cancelled while its record waits for a reader (a request that is
// never withdrawn holds the record half a second) ends only after the call:
// the record is in the file, and the lock is free for the next one.
TEST_F(Traced, ACancelWhileARecordWaitsForAReaderEndsTheThreadAfterTheRecord) {
    start("cancelwait.trc", 8192);
    ReaderWords reader(file_);
    ASSERT_TRUE(reader.mapped());
    reader.hold_next_record();
    std::atomic<uint32_t> tid{0};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* p) -> void* {
                      static_cast<std::atomic<uint32_t>*>(p)->store(own_tid());
                      tr_record_id_1("TST", 77);
                      wait_until_cancelled();
                  },
                  &tid),
              0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reader.writer_waits() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_TRUE(reader.writer_waits());
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
    EXPECT_EQ(tr_record_id_1("TST", 78), 0);
    bool ok = false;
    std::vector<uint32_t> found;
    for (const Rec& r : used_records(read_file(file_), ok)) {
        if (r.type != 1) continue;
        found.push_back(r.trace_point);
        if (r.trace_point == 77) {
            EXPECT_EQ(r.tid, tid.load()) << "the cancelled thread's record";
        }
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(found, (std::vector<uint32_t>{77, 78}));
}

// Eight threads write records (short, and long ones filled after the lock)
// on at most `processors` of the processors this process may use; every
// record's time (the process start included) must be at least that of the
// record placed before it, and no record may be lost.
void check_times_rise(const std::vector<uint8_t>& file, size_t expected) {
    bool ok = false;
    auto recs = used_records(file, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(recs.size(), expected);
    for (size_t i = 1; i < recs.size(); ++i)
        ASSERT_GE(recs[i].time, recs[i - 1].time)
            << "record " << i << " (sequence " << recs[i].seq << ") is "
            << (recs[i - 1].time - recs[i].time) << " ns earlier than the record before it";
}

void write_on_processors(unsigned processors) {
    cpu_set_t allowed, used;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    CPU_ZERO(&used);
    for (unsigned c = 0, n = 0; c < CPU_SETSIZE && n < processors; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &used);
            ++n;
        }
    constexpr int kThreads = 8, kRecords = 3000;
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([&used, w] {
            sched_setaffinity(0, sizeof used, &used);
            for (int n = 0; n < kRecords; ++n) {
                if (n % 50 == 49)  // over 256 bytes: filled after the lock
                    tr_record_printf_1("TST", "%300d", n);
                else
                    write_mixed(w, n);
            }
        });
    for (auto& t : threads) t.join();
}

// On two processors threads are preempted between reading the clock and
// placing their records, and wait for the lock; on every processor (three
// or more) they also post their records for others to place.
TEST_F(Traced, RecordTimesNeverFallInFileOrderWithEightThreadsOnTwoProcessors) {
    start("times2.trc", 4 << 20);
    write_on_processors(2);
    check_times_rise(read_file(file_), 1u + 8u * 3000u);
}

TEST_F(Traced, RecordTimesNeverFallInFileOrderWithEightThreadsOnEveryProcessor) {
    start("times.trc", 4 << 20);
    write_on_processors(CPU_SETSIZE);
    check_times_rise(read_file(file_), 1u + 8u * 3000u);
}

// Forks while threads post: the parent's file keeps every record in order,
// and the child's file has none of them.  (The child starts no threads: a
// child of a threaded process may find an allocator's lock taken.)
TEST_F(Traced, ForksWhileThreadsPostLeaveEveryRecordToTheParent) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow the child of a threaded process";
#endif
    start("postfork.trc", 8 << 20);
    constexpr int kThreads = 4, kMost = 30000, kForks = 8;
    std::vector<uint32_t> tids(kThreads);
    std::vector<int> written(kThreads);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
        threads.emplace_back([&, w] {
            tids[static_cast<size_t>(w)] = own_tid();
            int n = 0;
            while (n < kMost && (n < 2000 || !stop.load())) write_mixed(w, n++);
            written[static_cast<size_t>(w)] = n;
        });
    std::string child_file = fresh_file("postfork_child.trc");
    for (int k = 0; k < kForks; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            unlink(child_file.c_str());  // not a file to continue
            if (tr_set_size_1(1 << 20) != 0 || tr_set_filename_1(child_file.c_str()) != 0) _exit(2);
            // One record of its own, after none of the parent's.
            tr_record_values_32_1("TST", 0, 2, 0, 0);
            std::vector<uint32_t> child_tids{own_tid()};
            std::string problem;
            auto counts = writer_records(read_file(child_file), child_tids, problem);
            bool all = counts.size() == 1 && counts[0] == 1;
            tr_set_filename_1(nullptr);
            _exit(problem.empty() && all ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << k;
    }
    stop = true;
    for (auto& t : threads) t.join();
    std::string problem;
    auto counts = writer_records(contents(), tids, problem);
    EXPECT_EQ(problem, "");
    ASSERT_EQ(counts.size(), size_t{kThreads});
    for (const auto& [w, n] : counts)
        EXPECT_EQ(n, written[static_cast<size_t>(w)]) << "writer " << w;
}

// Posting threads come and go while the main thread traces, as a daemon's
// callback threads do beside its main loop: half of them return, the others
// are cancelled while they sleep and joined, and each exit places the
// thread's posts and gives its ring back while the others post and the main
// thread holds the lock.  Every record must be in the file, whole, in its
// thread's order, and no time may fall in file order.
TEST_F(Traced, ThreadsThatExitOrAreCancelledWhileOthersPostLoseNothing) {
    start("exits.trc", 8 << 20);
    constexpr int kLive = 4, kWriters = 24;
    struct Writer {
        int index = 0, due = 0;
        uint32_t tid = 0;
        std::atomic<bool> written{false};
        pthread_t thread{};
    };
    std::vector<Writer> writers(kWriters);
    auto body = [](void* p) -> void* {
        Writer& w = *static_cast<Writer*>(p);
        w.tid = own_tid();
        for (int n = 0; n < w.due; ++n) write_mixed(w.index, n);
        w.written = true;
        // A callback thread that waits for work until it is cancelled.
        if (w.index % 2 == 1) wait_until_cancelled();
        return nullptr;
    };
    std::atomic<bool> all_ended{false};
    std::thread spawner([&] {
        std::deque<Writer*> live;
        auto end_oldest = [&] {
            Writer& w = *live.front();
            live.pop_front();
            while (!w.written.load()) std::this_thread::yield();
            if (w.index % 2 == 1) pthread_cancel(w.thread);
            pthread_join(w.thread, nullptr);
        };
        for (int i = 0; i < kWriters; ++i) {
            Writer& w = writers[static_cast<size_t>(i)];
            // Different lengths, so that exits fall among the others' posts.
            w.index = i;
            w.due = 300 + (i % kLive) * 350;
            ASSERT_EQ(pthread_create(&w.thread, nullptr, body, &w), 0);
            live.push_back(&w);
            if (live.size() == kLive) end_oldest();
        }
        while (!live.empty()) end_oldest();
        all_ended = true;
    });
    // At most so many of its own that the file does not wrap (4 of 8 MB):
    // on two busy processors it traces far faster than the writers end.
    constexpr uint32_t kMainMost = 120000;
    const uint32_t main_tid = own_tid();
    uint32_t main_records = 0;
    while (!all_ended.load())
        if (main_records < kMainMost)
            tr_record_id_1("TST", main_records++);
        else
            std::this_thread::yield();
    spawner.join();
    const std::vector<uint8_t> file = read_file(file_);
    std::vector<uint32_t> tids;
    for (const Writer& w : writers) tids.push_back(w.tid);
    std::string problem;
    auto counts = writer_records(file, tids, problem);
    EXPECT_EQ(problem, "");
    ASSERT_EQ(counts.size(), size_t{kWriters});
    size_t total = 1 + main_records;  // the process start and the main thread's
    for (const Writer& w : writers) {
        EXPECT_EQ(counts[w.index], w.due) << "writer " << w.index;
        total += static_cast<size_t>(w.due);
    }
    bool ok = false;
    uint32_t next_main = 0;
    for (const Rec& r : used_records(file, ok))
        if (r.type == 1 && r.tid == main_tid && r.trace_point == next_main) ++next_main;
    EXPECT_EQ(next_main, main_records) << "the main thread's records, in its order";
    check_times_rise(file, total);
}

TEST(TraceFile, SecondRunContinuesAndNewSizeReinitialises) {
    std::string file = fresh_file("continue.trc");
    auto run = [&](const char* size, const char* count) {
        std::string cmd = std::string(QV_TEST_WRITER) + " " + file + " " + size + " " + count;
        return std::system(cmd.c_str());
    };
    ASSERT_EQ(run("8192", "5"), 0);
    ASSERT_EQ(run("8192", "5"), 0);
    auto f = read_file(file);
    bool ok = false;
    auto recs = used_records(f, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(recs.size(), 12u);
    int starts = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        if (recs[i].type == 16) ++starts;
        if (i > 0) {
            EXPECT_EQ(recs[i].seq, recs[i - 1].seq + 2) << i;
        }
    }
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(recs[6].type, 16);
    // Another size: a fresh file.
    ASSERT_EQ(run("16384", "3"), 0);
    f = read_file(file);
    EXPECT_EQ(f.size(), 16384u);
    recs = used_records(f, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].type, 16);
    EXPECT_EQ(recs[0].seq, 2u);
}

// A record an earlier run left unfinished (it died while filling it) is
// never finished: the next run of the program takes it for free space, and
// its writes go over it without waiting for it, around the file again.
TEST(TraceFile, RecordLeftUnfinishedByAnEarlierRunIsWrittenOver) {
    std::string file = fresh_file("unfinished.trc");
    auto run = [&](const char* count) {
        std::string cmd = std::string(QV_TEST_WRITER) + " " + file + " 4096 " + count;
        return std::system(cmd.c_str());
    };
    ASSERT_EQ(run("5"), 0);
    auto f = read_file(file);
    bool ok = false;
    auto recs = used_records(f, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(recs.size(), 6u);
    const uint32_t victim = recs[3].offset;
    {
        uint16_t unfinished = 0xFFFF;
        std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(victim + 4);
        io.write(reinterpret_cast<const char*>(&unfinished), 2);
    }
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(run("200"), 0);  // twice around a 4096-byte file
    // Not a wait of seconds for each time around.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 20.0);
    f = read_file(file);
    recs = records(f, ok);
    ASSERT_TRUE(ok);
    for (const Rec& r : recs) EXPECT_NE(r.type, 0xFFFF) << r.offset;
    // The newest record is the last one written.
    auto used = used_records(f, ok);
    ASSERT_FALSE(used.empty());
    EXPECT_EQ(u32(f, used.back().offset + 36), 199u);
}

TEST(TraceFile, ManyRecordsWrapWithoutCorruption) {
    std::string file = fresh_file("wrap.trc");
    std::string cmd = std::string(QV_TEST_WRITER) + " " + file + " 4096 20000 strings";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto f = read_file(file);
    ASSERT_EQ(f.size(), 4096u);
    bool ok = false;
    auto recs = used_records(f, ok);
    ASSERT_TRUE(ok);
    ASSERT_GT(recs.size(), 50u);
    long expect = -1;
    for (size_t i = 0; i < recs.size(); ++i) {
        ASSERT_EQ(recs[i].type, 15);
        if (i > 0) {
            EXPECT_EQ(recs[i].seq, recs[i - 1].seq + 2);
        }
        std::string text(reinterpret_cast<const char*>(f.data() + recs[i].offset + 40));
        long n = std::stol(text.substr(7));
        if (expect >= 0) {
            EXPECT_EQ(n, expect);
        }
        expect = n + 1;
    }
    EXPECT_EQ(expect, 20000);
}

TEST(TraceFile, SymbolicLinkIsNotFollowed) {
    EXPECT_EQ(in_child([] {
                  std::string target = fresh_file("target.txt"), link = fresh_file("link.trc");
                  {
                      FILE* t = fopen(target.c_str(), "w");
                      fputs("keep", t);
                      fclose(t);
                  }
                  symlink(target.c_str(), link.c_str());
                  static tr_detail_level_t l[1];
                  tr_register_component_1("LNK", l, kOneCat, 1);
                  tr_set_trace_levels_1("LNK:*=1");
                  std::string out;
                  if (tr_set_filename_1(link.c_str()) != TR_OPEN_FAILED) out += "opened; ";
                  if (fs::file_size(target) != 4) out += "target changed; ";
                  return out;
              }),
              "");
}

// A reader that holds the tail word on the record about to be overwritten
// costs the writer 2 s once; a reader request that is never withdrawn costs
// it half a second.
TEST_F(Traced, ReaderThatNeverMovesCostsABoundedWait) {
    start("reader.trc", 4096);
    for (int i = 0; i < 100; ++i) tr_record_id_1("TST", static_cast<uint32_t>(i));  // wrapped
    int fd = open(file_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto* m = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    ASSERT_NE(m, MAP_FAILED);
    auto word = [&](size_t off) { return reinterpret_cast<volatile uint32_t*>(m + off); };
    uint32_t oldest = *word(44);
    *word(12) = *word(oldest + 8);  // tail on the oldest record
    auto t0 = std::chrono::steady_clock::now();
    tr_record_id_1("TST", 1000);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Upper bounds leave room for a loaded machine yet tell the waits apart.
    EXPECT_GE(waited, 1.9);
    EXPECT_LE(waited, 4.0);
    EXPECT_EQ(*word(12), 1u);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) tr_record_id_1("TST", 2000);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.5);
    // A request that is never withdrawn.
    *word(16) = 0x3FFFFFFF;
    t0 = std::chrono::steady_clock::now();
    tr_record_id_1("TST", 3000);
    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 0.45);
    EXPECT_LE(waited, 1.8);
    EXPECT_EQ(*word(16), 0u);
    EXPECT_EQ(*word(12), 1u);
    EXPECT_EQ(*reinterpret_cast<volatile uint16_t*>(m + 4), 0x8000);
    munmap(m, 4096);
}

TEST_F(Traced, QueriesTellWhoWroteTheFile) {
    start("query.trc", 8192);
    tr_flush_1();
    tr_query_handle_t* h = nullptr;
    ASSERT_EQ(tr_open_query_1(file_.c_str(), &h), 0);
    unsigned v = 0;
    EXPECT_EQ(tr_query_platform_1(h, &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(tr_query_pid_1(h, &v), 0);
    EXPECT_EQ(v, static_cast<unsigned>(getpid()));
    char* prog = nullptr;
    EXPECT_EQ(tr_query_prog_1(h, &prog), 0);
    ASSERT_NE(prog, nullptr);
    // The program argument, at most 31 characters.
    std::string argv0;
    std::ifstream cmdline("/proc/self/cmdline");
    std::getline(cmdline, argv0, '\0');
    EXPECT_EQ(std::string(prog), argv0.substr(0, 31));
    free(prog);
    EXPECT_EQ(tr_close_query_1(h), 0);
    EXPECT_EQ(tr_query_platform_1(h, &v), TR_BAD_QUERY_HANDLE);  // closed
    char junk[32] = "not a handle";
    EXPECT_EQ(tr_query_pid_1(reinterpret_cast<tr_query_handle_t*>(junk), &v), TR_BAD_QUERY_HANDLE);
    EXPECT_EQ(error_text(), "2625-037 The specified query handle is not valid.\n");
    std::string small = fresh_file("small.txt");
    {
        FILE* s = fopen(small.c_str(), "w");
        fputs("tiny", s);
        fclose(s);
    }
    EXPECT_EQ(tr_open_query_1(small.c_str(), &h), TR_INVALID_FILE);
    EXPECT_EQ(tr_open_query_1("", &h), TR_BAD_FILENAME);
    EXPECT_EQ(tr_open_query_1(temp_dir().c_str(), &h), TR_NOT_REGULAR_FILE);
}

TEST_F(Traced, NameAndSizeChangesRestartTheFile) {
    start("first.trc", 8192);
    std::string second = fresh_file("second.trc");
    ASSERT_EQ(tr_set_filename_1(second.c_str()), 0);
    char name[4096];
    ASSERT_EQ(tr_get_filename_1(name), 0);
    EXPECT_EQ(std::string(name), second);
    ASSERT_EQ(tr_set_size_1(16384), 0);
    EXPECT_EQ(fs::file_size(second), 16384u);
    // The last level dropping to zero at unregistration stops tracing.
    ASSERT_EQ(tr_unregister_component_1("TST"), 0);
    unsigned size = 0;
    EXPECT_EQ(tr_get_size_1(&size), TR_NOT_ACTIVE);
    file_ = second;
}
