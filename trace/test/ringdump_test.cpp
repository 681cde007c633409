// ringdump: built-in forms, templates, merging, start selections, follow
// mode, locking and corrupt files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nodeutil/cu_error.h"
#include "qvtest/testsupport.h"
#include "ringlog/ringlog.h"
#include "trace_file_reader.h"

namespace fs = std::filesystem;
using namespace trtest;

namespace {

// Made in the test program itself, before any test runs: a test may first
// ask for it in a child it forks.
const TempDir g_temp_dir("ringdump_test");

const std::string& temp_dir() { return g_temp_dir.path(); }

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs ringdump with the arguments, capturing both streams.
Result ringdump(const std::vector<std::string>& args, const std::string& cwd = "") {
    std::vector<std::string> argv{"ringdump"};
    argv.insert(argv.end(), args.begin(), args.end());
    qvtest::RunResult r = qvtest::run(argv, {}, {.cwd = cwd, .program = QV_RINGDUMP});
    return {r.status, r.out, r.err};
}

// The report without the file header lines.
std::string body(const std::string& out) {
    std::istringstream in(out);
    std::string line, b;
    while (std::getline(in, line)) {
        if (line.rfind("Filename: ", 0) == 0 || (!line.empty() && line[0] == '\t')) continue;
        b += line + "\n";
    }
    return b;
}

// A "ringdump -f" running beside the test, its output read as it comes.
class Following {
  public:
    // Without `follow` the report ends by itself at the end of the file.
    explicit Following(const std::string& file, const char* fields = "", bool follow = true) {
        if (pipe(fds_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds_[1], 1);
            close(fds_[0]);
            if (follow)
                execl(QV_RINGDUMP, "ringdump", "-f", "-o", fields, file.c_str(),
                      static_cast<char*>(nullptr));
            else
                execl(QV_RINGDUMP, "ringdump", "-o", fields, file.c_str(),
                      static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds_[1]);
    }
    ~Following() {
        if (pid_ > 0) interrupt();
    }
    // Reads output until `text` has appeared (true) or `limit` passed.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds_[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[65536];
                ssize_t n = read(fds_[0], buf, sizeof buf);
                if (n > 0) out.append(buf, static_cast<size_t>(n));
            }
        }
        return out.find(text) != std::string::npos;
    }
    // Reads output until the report closes it (true) or `limit` passed.
    bool wait_for_end(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds_[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[65536];
            ssize_t n = read(fds_[0], buf, sizeof buf);
            if (n <= 0) return n == 0;
            out.append(buf, static_cast<size_t>(n));
        }
        return false;
    }
    // Sends SIGINT; returns the wait status.
    int interrupt() {
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(fds_[0]);
        pid_ = -1;
        return status;
    }
    std::string out;

  private:
    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
};

tr_category_description_t kCats[1] = {{0, "Info", 1, 0}};

// Writes trace files from this process; each test stops tracing after.
class Dump : public ::testing::Test {
  protected:
    tr_detail_level_t levels_[1] = {};
    void SetUp() override {
        ASSERT_EQ(tr_register_component_1("TST", levels_, kCats, 1), 0);
        ASSERT_EQ(tr_set_trace_levels_1("TST:Info=1"), 0);
    }
    void TearDown() override {
        tr_set_filename_1(nullptr);
        tr_unregister_component_1("TST");
    }
    std::string trace_to(const std::string& name, unsigned size = 65536) {
        std::string p = temp_dir() + "/" + name;
        fs::remove(p);
        EXPECT_EQ(tr_set_size_1(size), 0);
        EXPECT_EQ(tr_set_filename_1(p.c_str()), 0);
        return p;
    }
    void stop() { tr_set_filename_1(nullptr); }
};

}  // namespace

TEST_F(Dump, BuiltInForms) {
    std::string f = trace_to("forms.trc");
    tr_record_id_1("TST", 0x10);
    int word = 0x44434241;
    tr_record_data_1("TST", 0x11, 2, &word, 4, "0123456789abcdefXYZ", 19);
    tr_record_values_32_1("TST", 0x12, 2, 1u, 0xABCDu);
    tr_record_values_32_1("TST", 0x13, 5, 1u, 2u, 3u, 4u, 5u);
    tr_record_values_64_1("TST", 0x14, 1, 0x0000000200000001ull);
    tr_record_values_64_1("TST", 0x15, 3, 1ull, 2ull, 3ull);
    tr_record_strings_1("TST", 0x16, 2, "first\n", "second");
    tr_record_string_1("TST", "lone line\n");
    cu_set_error_1(12, "ffdc-1", "nocat.cat", 1, 1, "Disk %s is %d%% full\n", "sda", 97);
    tr_record_error_1("TST", 0x17, "check_disk", 42, "disk.c", nullptr);
    cu_set_no_error_1();
    stop();
    Result r = ringdump({"-o", "c", f});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(body(r.out),
              " ____  ******************* Trace Started - Pid = " + std::to_string(getpid()) +
                  " **********************\n"
                  "  TST id=0x00000010\n"
                  "  TST id=0x00000011\n"
                  "      ----------------- Data Block 0 ----------------\n"
                  "      0x00000000: 41424344                            |ABCD            |\n"
                  "      ----------------- Data Block 1 ----------------\n"
                  "      0x00000000: 30313233 34353637 38396162 63646566 |0123456789abcdef|\n"
                  "      0x00000010: 58595a                              |XYZ             |\n"
                  "  TST id=0x00000012 [0]=0x00000001 [1]=0x0000abcd\n"
                  "  TST id=0x00000013\n"
                  "      [0]=0x00000001 [1]=0x00000002 [2]=0x00000003 [3]=0x00000004\n"
                  "      [4]=0x00000005\n"
                  "  TST id=0x00000014 [0]=0x0000000100000002\n"
                  "  TST id=0x00000015\n"
                  "      [0]=0x0000000100000000 [1]=0x0000000200000000\n"
                  "      [2]=0x0000000300000000\n"
                  "  TST id=0x00000016 \n"
                  "      [0]=first\n"
                  "      [1]=second\n"
                  "  TST  lone line\n"
                  "  TST id=0x00000017 Error 12 was returned from \"check_disk\" on line 42 in "
                  "file \"disk.c\".\n"
                  "         Message=Disk sda is 97% full\n"
                  "         FFDCID=\"ffdc-1\"\n");
    // The file header.
    EXPECT_NE(r.out.find("Filename: " + f + "\n\tProgram Name: "), std::string::npos);
    EXPECT_NE(
        r.out.find(
            "\tProperties: Little Endian, 32-bit mode\n\tPlatform: Linux/Intel\n\tFileVersion: 1\n"
            "\tNode Number: 0\n\tProcess Id: " +
            std::to_string(getpid()) + "\n\tMachine Id: 0x00000000\n"),
        std::string::npos);
    // Brief mode leaves the blocks out; raw mode shows the start record raw.
    r = ringdump({"-b", "-r", "-o", "f", f});
    std::string b = body(r.out);
    EXPECT_EQ(b.find("Data Block"), std::string::npos);
    EXPECT_NE(b.find(" 16 id=0x00000000 [0]=0x"), std::string::npos) << b;
}

TEST_F(Dump, PrefixFields) {
    std::string f = trace_to("prefix.trc");
    tr_record_id_1("TST", 1);
    stop();
    Result r = ringdump({"-o", "ffsoc", f});
    std::string b = body(r.out);
    EXPECT_NE(b.find("  1 0x00000004 0x00000088  TST id=0x00000001\n"), std::string::npos) << b;
    r = ringdump({"-o", "tq", f});
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    EXPECT_EQ(r.out, "");
}

TEST_F(Dump, TemplatesFormatRecords) {
    std::string dir = temp_dir() + "/tpl";
    fs::create_directories(dir);
    {
        std::ofstream t(dir + "/TST.tpl");
        t << "# templates of the test component\n"
             "1 \"plain id record\"\n"
             "2 \"values %d and %x\"\n"
             "3 \"second %2$d first %1$d\"\n"
             "4 \"wants %d %d %d\"\n"
             "5\n  \"joined \"\n  \"text %s\"\n"
             "6:0 \"int %d\"\n"
             "7:0 \"int %d then rest%z\"\n"
             "8 \"err %1$d in %2$s line %3$d file %4$s: %5$s\"\n"
             "9 \">>enter\"\n"
             "10 \"<<leave\"\n"
             "11 \"u64 %llu dbl %.2f\"\n"
             "12 \"bad %q\"\n";
    }
    std::string f = trace_to("tpl.trc");
    tr_record_id_1("TST", 1);
    tr_record_values_32_1("TST", 2, 2, 10u, 255u);
    tr_record_values_32_1("TST", 3, 2, 1u, 2u);
    tr_record_values_32_1("TST", 4, 2, 1u, 2u);
    tr_record_strings_1("TST", 5, 1, "abc");
    const char ten[10] = {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f'};
    tr_record_data_1("TST", 6, 1, ten, 10);
    tr_record_data_1("TST", 7, 1, ten, 10);
    cu_set_error_1(3, nullptr, nullptr, 0, 0, "broken\n");
    tr_record_error_1("TST", 8, "fn", 9, "f.c", nullptr);
    tr_record_id_1("TST", 9);
    tr_record_id_1("TST", 1);
    tr_record_id_1("TST", 10);
    tr_record_id_1("TST", 1);
    double d = 2.5;
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    tr_record_values_64_1("TST", 11, 2, 1ull << 33, bits);
    tr_record_values_32_1("TST", 12, 1, 1u);
    stop();
    Result r = ringdump({"-o", "", "-t", dir, f});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("2625-120 Format error on line 15. Invalid data type q specified."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(body(r.out),
              "  ******************* Trace Started - Pid = " + std::to_string(getpid()) +
                  " **********************\n"
                  " plain id record\n"
                  " values 10 and ff\n"
                  " second 2 first 1\n"
                  " wants 1 2 %d\n"
                  " joined text abc\n"
                  " id=0x00000006\n"
                  " int 5\n"
                  "\n"
                  " 0x00000000: 61626364 6566                       |abcdef          |\n"
                  " id=0x00000007\n"
                  " int 5 then rest\n"
                  " err 3 in fn line 9 file f.c: broken\n"
                  " enter\n"
                  "   plain id record\n"
                  " leave\n"
                  "\n"
                  " plain id record\n"
                  " u64 8589934592 dbl 2.50\n"
                  " id=0x0000000c [0]=0x00000001\n");
    // The same through the environment; -r uses no template at all.
    setenv("QV_TR_TEMPLATE_PATH", dir.c_str(), 1);
    Result env = ringdump({"-o", "", f});
    unsetenv("QV_TR_TEMPLATE_PATH");
    EXPECT_EQ(body(env.out), body(r.out));
    // A relative path element is taken from the working directory.
    fs::create_directories(temp_dir() + "/sub");
    Result rel = ringdump({"-o", "", "-t", "./../tpl", f}, temp_dir() + "/sub");
    EXPECT_EQ(body(rel.out), body(r.out));
    Result raw = ringdump({"-r", "-o", "", "-t", dir, f});
    EXPECT_NE(body(raw.out).find(" id=0x00000001\n"), std::string::npos);
}

TEST_F(Dump, TemplateFileErrorsAreReported) {
    std::string dir = temp_dir() + "/badtpl";
    fs::create_directories(dir);
    {
        std::ofstream t(dir + "/TST.tpl");
        t << "1 2 \"two ids\"\n"
             "3 @ \"bad char\"\n"
             "09 \"bad number\"\n"
             "4 \"%2$d positional then %d\"\n"
             "5 \"%2$d skips one\"\n"
             "6 \"good %d\"\n"
             "7 \"unterminated";
    }
    std::string f = trace_to("badtpl.trc");
    tr_record_values_32_1("TST", 6, 1, 66u);
    stop();
    Result r = ringdump({"-o", "", "-t", dir, f});
    EXPECT_NE(r.err.find("2625-123 Syntax error on line 1 of"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2625-124 Unrecognized character @ found on line 2"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2625-126 Invalid string \"09\" found on line 3"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2625-118 Format error on line 4. Parameter number expected"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2625-122 Format error on line 5. Argument 1 is not referenced"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2625-129 End of file"), std::string::npos) << r.err;
    EXPECT_NE(body(r.out).find(" good 66\n"), std::string::npos) << r.out;
}

// A "*" width or precision takes a parameter of its own: in a sequential
// format the one before the value, in a positional one the "N$" after it.
TEST_F(Dump, StarTakesItsOwnParameter) {
    std::string dir = temp_dir() + "/startpl";
    fs::create_directories(dir);
    {
        std::ofstream t(dir + "/TST.tpl");
        t << "1 \"[%*d] [%d]\"\n"
             "2 \"[%2$*1$d]\"\n"
             "3 \"[%-*.*d]\"\n"
             "4 \"[%1$d %*d]\"\n"
             "5 \"[%.*d] [%-*d]\"\n";
    }
    std::string f = trace_to("startpl.trc");
    tr_record_values_32_1("TST", 1, 3, 4u, 7u, 8u);
    tr_record_values_32_1("TST", 2, 2, 5u, 42u);
    tr_record_values_32_1("TST", 3, 3, 6u, 3u, 9u);
    // Negative: a precision left out, a width to the left (as printf).
    tr_record_values_32_1("TST", 5, 4, static_cast<unsigned>(-2), 42u, static_cast<unsigned>(-4),
                          7u);
    stop();
    Result r = ringdump({"-o", "", "-t", dir, f});
    EXPECT_NE(r.err.find("2625-118 Format error on line 4. Parameter number expected"),
              std::string::npos)
        << r.err;
    std::string b = body(r.out);
    EXPECT_NE(b.find(" [   7] [8]\n"), std::string::npos) << b;
    EXPECT_NE(b.find(" [   42]\n"), std::string::npos) << b;
    EXPECT_NE(b.find(" [009   ]\n"), std::string::npos) << b;
    EXPECT_NE(b.find(" [42] [7   ]\n"), std::string::npos) << b;
}

TEST_F(Dump, TwoFilesMergeByTime) {
    // Records a few milliseconds apart, so a loaded machine cannot give two
    // of them the same time stamp.
    auto pause = [] { usleep(3000); };
    std::string a = trace_to("merge_a.trc");
    tr_record_id_1("TST", 1);
    pause();
    std::string b = trace_to("merge_b.trc");
    tr_record_id_1("TST", 2);
    pause();
    tr_set_filename_1(a.c_str());
    tr_record_id_1("TST", 3);
    pause();
    tr_set_filename_1(b.c_str());
    tr_record_id_1("TST", 4);
    stop();
    Result r = ringdump({"-o", "", a, b});
    EXPECT_EQ(r.status, 0);
    std::string got;
    std::istringstream in(body(r.out));
    std::string line;
    while (std::getline(in, line))
        if (line.find("id=") != std::string::npos) got += line + "\n";
    EXPECT_EQ(got,
              "[00] id=0x00000001\n"
              "[01] id=0x00000002\n"
              "[00] id=0x00000003\n"
              "[01] id=0x00000004\n");
}

TEST_F(Dump, StartSelections) {
    std::string f = trace_to("select.trc");
    for (uint32_t i = 1; i <= 9; ++i) tr_record_id_1("TST", i);  // 10 records with the start
    stop();
    auto ids = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-o", "", "-r"});
        args.push_back(f);
        Result r = ringdump(args);
        std::string s;
        std::istringstream in(body(r.out));
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find("id=0x");
            if (at != std::string::npos && at + 12 < line.size()) s += line[at + 12];
        }
        return s + (r.err.empty() ? "" : " ERR " + r.err);
    };
    EXPECT_EQ(ids({}), "0123456789");
    EXPECT_EQ(ids({"-s", "+1r"}), "0123456789");
    EXPECT_EQ(ids({"-s", "+0r"}), "0123456789");
    EXPECT_EQ(ids({"-s", "+4r"}), "3456789");
    EXPECT_EQ(ids({"-s", "-2r"}), "789");
    EXPECT_EQ(ids({"-s", "-20r"}), "9");
    EXPECT_EQ(ids({"-s", "+100s"}), "");
    EXPECT_EQ(ids({"-s", "-100s"}), "0123456789");
    EXPECT_EQ(ids({"-s", " "}), "");  // now: everything is older
    EXPECT_EQ(ids({"-s", "01/01/01 00:00:00"}), "0123456789");
    EXPECT_EQ(ids({"-s", "01/01/01 00:00:00.5"}), "0123456789");
    for (const char* bad : {"+5", "+5x", "-r", "+5rr"}) {
        Result r = ringdump({"-s", bad, f});
        EXPECT_NE(r.err.find("2625-153 Delta start time or record number is invalid."),
                  std::string::npos)
            << bad;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
    Result r = ringdump({"-s", "yesterday", f});
    EXPECT_NE(r.err.find("2625-154 Start time is invalid."), std::string::npos);
}

TEST_F(Dump, UnreadableAndInvalidFiles) {
    Result r = ringdump({temp_dir() + "/missing.trc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("2625-101 Filename \"" + temp_dir() +
                         "/missing.trc\" is not accessible,No such file"),
              std::string::npos)
        << r.err;
    std::string small = temp_dir() + "/small.trc";
    {
        std::ofstream s(small);
        s << "tiny";
    }
    r = ringdump({small});
    EXPECT_NE(r.err.find("2625-105 File \"" + small + "\" is too small to be a trace file."),
              std::string::npos);
    std::string junk = temp_dir() + "/junk.trc";
    {
        std::ofstream s(junk);
        s << std::string(8192, 'j');
    }
    r = ringdump({junk});
    EXPECT_NE(r.err.find("2625-107 File \"" + junk + "\" is not a valid trace file."),
              std::string::npos);
    // A file refused is left as it was (its bytes 12-19 were set as a
    // reader's tail and request words).
    EXPECT_EQ(read_file(junk), std::vector<uint8_t>(8192, 'j'));
}

// A file of nothing but free space with the free sequence number, as the
// writer leaves damaged space: the report ends (it went round the file for
// ever).
TEST_F(Dump, FreeSpaceOnlyEndsTheReport) {
    std::string f = trace_to("allfree.trc", 8192);
    tr_record_id_1("TST", 1);
    stop();
    auto bytes = read_file(f);
    ASSERT_EQ(bytes.size(), 8192u);
    std::memset(bytes.data() + 84, 0, bytes.size() - 84);
    for (uint32_t off = 84; off < bytes.size(); off += 1024) {
        const uint32_t length = std::min<uint32_t>(1024, static_cast<uint32_t>(bytes.size()) - off);
        const uint32_t free_sequence = 4095;
        std::memcpy(bytes.data() + off, &length, 4);
        std::memcpy(bytes.data() + off + 8, &free_sequence, 4);
    }
    const uint32_t next_write = 84 + 2048;
    std::memcpy(bytes.data() + 44, &next_write, 4);
    {
        std::ofstream o(f, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    Result r = ringdump({f});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Filename: " + f + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(body(r.out), "");
}

// Follow mode: the newest record first, new records as they come, and a
// clean end on interrupt with the file's time set to its latest record.
TEST_F(Dump, FollowShowsNewRecordsAndEndsOnInterrupt) {
    std::string f = trace_to("follow.trc");
    tr_record_id_1("TST", 1);
    tr_record_id_1("TST", 2);
    tr_flush_1();
    Following dump(f);
    std::string& out = dump.out;
    auto wait_for = [&](const std::string& text) { return dump.wait_for(text); };
    EXPECT_TRUE(wait_for("id=0x00000002\n")) << out;
    EXPECT_EQ(out.find("id=0x00000001"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    tr_record_id_1("TST", 3);
    EXPECT_TRUE(wait_for("id=0x00000003\n")) << out;
    // Soon, not at the next of some long poll (with room for a loaded machine).
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
    // A second reader is refused while the first holds the lock.
    Result second = ringdump({f});
    EXPECT_NE(second.out.find("2625-161 Trace file \"" + f + "\" is already in use."),
              std::string::npos)
        << second.out;
    int status = dump.interrupt();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The writer is released and the modification time is the latest record's.
    auto bytes = read_file(f);
    EXPECT_EQ(u32(bytes, 16), 0u);
    EXPECT_EQ(u32(bytes, 12), 0xFFFFFFFFu);
    bool ok = false;
    auto recs = used_records(bytes, ok);
    ASSERT_TRUE(ok);
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    uint64_t latest = recs.back().time;
    EXPECT_EQ(static_cast<uint64_t>(st.st_mtim.tv_sec), latest / 1000000000u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_mtim.tv_nsec), latest % 1000000000u);
}

// Corrupt lengths and random bytes: ringdump reports and stops, within time,
// without a crash (this test also runs against the sanitizer build).
TEST_F(Dump, CorruptFilesFailCleanly) {
    std::string f = trace_to("fuzz_src.trc", 8192);
    for (int i = 0; i < 200; ++i)
        tr_record_fmt_string_1("TST", static_cast<uint32_t>(i), "text %d", i);
    stop();
    auto good = read_file(f);
    bool ok = false;
    auto recs = records(good, ok);
    ASSERT_TRUE(ok);
    std::mt19937 rng(12345);
    std::string bad = temp_dir() + "/fuzz.trc";
    for (int round = 0; round < 40; ++round) {
        auto bytes = good;
        for (int k = 0; k < 3; ++k) {
            const Rec& victim = recs[rng() % recs.size()];
            uint32_t values[] = {0,
                                 1,
                                 3,
                                 29,
                                 0xFFFFFFFCu,
                                 0x7FFFFFFFu,
                                 8192,
                                 victim.length + 4,
                                 static_cast<uint32_t>(rng())};
            uint32_t v = values[rng() % (sizeof values / sizeof values[0])];
            size_t field = round % 3 == 0 ? 0 : (rng() % 3 == 0 ? 32 + 4 * (rng() % 3) : 0);
            if (victim.offset + field + 4 > victim.offset + victim.length) field = 0;
            std::memcpy(bytes.data() + victim.offset + field, &v, 4);
        }
        if (round % 5 == 4)
            for (int k = 0; k < 50; ++k)
                bytes[84 + rng() % (bytes.size() - 84)] = static_cast<uint8_t>(rng());
        if (round % 7 == 6) {
            uint32_t nw = static_cast<uint32_t>(rng() % 9000);
            std::memcpy(bytes.data() + 44, &nw, 4);
        }
        {
            std::ofstream o(bad, std::ios::binary | std::ios::trunc);
            o.write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
        }
        Result r = ringdump({"-o", "tic", bad});
        EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    }
}

// A record still being filled is waited for, and its header read again
// when it is done: the length read then is checked like any other.  A
// writer that gave it a length past the end of the file meanwhile ends the
// report with the damaged-record text; the copy of that length read past
// the mapping (SIGBUS).
TEST_F(Dump, ARecordWaitedForIsCheckedAgainWhenDone) {
    std::string f = trace_to("waited.trc");
    for (int i = 0; i < 20; ++i)
        tr_record_fmt_string_1("TST", static_cast<uint32_t>(i), "text %d", i);
    stop();
    bool ok = false;
    auto recs = records(read_file(f), ok);
    ASSERT_TRUE(ok);
    auto victim = std::find_if(recs.begin(), recs.end(),
                               [](const Rec& r) { return r.type == 15 && r.trace_point == 12; });
    ASSERT_NE(victim, recs.end());
    const int fd = open(f.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const size_t size = 65536;
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(m, MAP_FAILED);
    auto* bytes = static_cast<uint8_t*>(m);
    uint8_t* const header = bytes + victim->offset;
    __atomic_store_n(reinterpret_cast<uint16_t*>(header + 4), uint16_t{0xFFFF}, __ATOMIC_RELEASE);
    Following dump(f, "", false);
    // The record before it shown: the reader waits for this one (2 s).
    EXPECT_TRUE(dump.wait_for("text 11\n")) << dump.out;
    __atomic_store_n(reinterpret_cast<uint32_t*>(header), uint32_t{0x7FFFFFF0}, __ATOMIC_RELEASE);
    __atomic_store_n(reinterpret_cast<uint16_t*>(header + 4), uint16_t{15}, __ATOMIC_RELEASE);
    EXPECT_TRUE(dump.wait_for_end()) << dump.out;
    const int status = dump.interrupt();
    munmap(m, size);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(dump.out.find("text 12"), std::string::npos) << dump.out;
}

// A reader whose output is not taken falls behind: at twice the file length
// of queued records it discards, marks the gap, and resumes.
TEST_F(Dump, FallingBehindMarksTheGap) {
    std::string f = trace_to("behind.trc", 65536);
    tr_record_id_1("TST", 0);
    tr_flush_1();
    Following dump(f);
    ASSERT_TRUE(dump.wait_for("id=0x00000000\n")) << dump.out;  // attached
    for (int i = 1; i <= 20000; ++i) tr_record_printf_1("TST", "rec %d", i);
    const std::string marker =
        "2625-152 Unable to keep up with program being traced, trace records have been discarded "
        "at this point.\n";
    const std::string& out = dump.out;
    EXPECT_TRUE(dump.wait_for(marker));
    size_t gap = out.find(marker);
    // Reading goes on after the gap.  Until its backlog has shrunk the reader
    // may still be discarding (another gap may follow on a loaded machine),
    // so records are written until one shows.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        tr_record_printf_1("TST", "after the gap");
        shown = dump.wait_for("after the gap\n", std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(shown) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_GT(out.find("after the gap\n"), gap);
    int status = dump.interrupt();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Eight threads write at once while a following ringdump reads the file as
// it wraps: every record read is whole, none is read twice, and each
// thread's records come in the order it wrote them, with rising sequence
// numbers.  None is missing either, but
// where the reader marks a gap (it could not keep up): a record still being
// filled when the reader reaches it is waited for, not skipped.
TEST_F(Dump, FollowingEightWritingThreads) {
    std::string f = trace_to("threads.trc", 65536);
    tr_record_printf_1("TST", "start of threads");
    tr_flush_1();
    Following dump(f, "is");
    ASSERT_TRUE(dump.wait_for("start of threads\n")) << dump.out;
    constexpr int kThreads = 8, kRecords = 1500;
    // The text of record n of writer w: its length and letters depend on both.
    // Short records are filled under the library's lock, the longest (over
    // 256 bytes) after it.
    auto filler = [](int w, int n) {
        std::string t(static_cast<size_t>((w * 13 + n * 7) % 250), ' ');
        for (size_t k = 0; k < t.size(); ++k) t[k] = static_cast<char>('a' + (w + n + k) % 26);
        return t;
    };
    // The report is read while the threads write, so that ringdump is not
    // held up by a full pipe.
    std::thread writing([&] {
        std::vector<std::thread> writers;
        for (int w = 0; w < kThreads; ++w)
            writers.emplace_back([&, w] {
                for (int n = 0; n < kRecords; ++n)
                    tr_record_printf_1("TST", "w%d n%d %s.", w, n, filler(w, n).c_str());
            });
        for (auto& t : writers) t.join();
        tr_record_printf_1("TST", "end of threads");
    });
    bool ended = dump.wait_for("end of threads\n", std::chrono::seconds(120));
    writing.join();
    ASSERT_TRUE(ended) << dump.out.substr(dump.out.size() - 2000);
    int status = dump.interrupt();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::regex line_re(R"(^ T\(\s*(\d+)\) 0x([0-9a-f]{8}) +w(\d+) n(\d+) ([a-z]*)\.$)");
    std::istringstream in(body(dump.out));
    std::string line;
    std::set<std::pair<int, int>> seen;
    std::map<int, int> last_n;
    std::map<int, unsigned long> last_seq_of_writer;
    std::map<unsigned long, unsigned long> last_seq_of_thread;
    std::map<int, int> gaps_at_last;
    int gaps = 0;
    size_t read = 0;
    while (std::getline(in, line)) {
        if (line.find("2625-152") != std::string::npos) {
            ++gaps;
            continue;
        }
        if (line.find(" w") == std::string::npos || line.find("threads") != std::string::npos)
            continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << "not whole: " << line;
        unsigned long tid = std::stoul(m[1]), seq = std::stoul(m[2], nullptr, 16);
        int w = std::stoi(m[3]), n = std::stoi(m[4]);
        ASSERT_LT(w, kThreads) << line;
        ASSERT_LT(n, kRecords) << line;
        EXPECT_EQ(m[5].str(), filler(w, n)) << line;
        EXPECT_TRUE(seen.insert({w, n}).second) << "read twice: " << line;
        if (last_n.count(w) != 0) {
            EXPECT_GT(n, last_n[w]) << line;
            if (gaps_at_last[w] == gaps) {
                EXPECT_EQ(n, last_n[w] + 1) << line;
            }
            EXPECT_GT(seq, last_seq_of_writer[w]) << line;
        }
        if (last_seq_of_thread.count(tid) != 0) {
            EXPECT_GT(seq, last_seq_of_thread[tid]) << line;
        }
        last_n[w] = n;
        gaps_at_last[w] = gaps;
        last_seq_of_writer[w] = seq;
        last_seq_of_thread[tid] = seq;
        ++read;
    }
    // The reader kept up with at least part of it, from every writer.
    EXPECT_GT(read, size_t{kRecords});
    EXPECT_EQ(last_n.size(), size_t{kThreads});
    // The file itself: records tile the data area, none left unfinished.
    stop();
    bool ok = false;
    auto recs = records(read_file(f), ok);
    ASSERT_TRUE(ok);
    for (const Rec& r : recs) EXPECT_NE(r.type, 0xFFFF) << r.offset;
}
