// Crash harness at the storage level: a child doing one operation is killed
// before each of its file-changing calls in turn; after every kill a new
// opener finds exactly the table before or after the operation, and can
// write it.  A writer streaming commits is killed at random moments: every
// step it reported committed is there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crash/crash_shapes.h"
#include "crash/table_ops.h"
#include "qvtest/testsupport.h"
#include "regengine/SRException.h"
#include "regengine/SRLock.h"
#include "regengine/sr_codes.h"
#include "test_dir.h"

using namespace mapsfx;

namespace {

// The table's committed contents, or "" with the code when it cannot be read.
std::string Read(const std::string& base, int& code) {
    try {
        std::unique_ptr<SRTableMaps> t(Open(base));
        code = t->beginRead();
        return code == 0 ? Contents(*t) : "";
    } catch (const SRException& e) {
        code = e.code();
        return "";
    }
}

void Write(const std::string& base, const Shape& s, unsigned seed) {
    SRRWLock lock(::strdup((base + ".lock").c_str()));
    std::unique_ptr<SRTableMaps> t(Open(base));
    ASSERT_EQ(lock.lockWrite(), 0);
    ASSERT_EQ(t->beginWrite(), 0);
    Fill(*t, s, seed);
    ASSERT_EQ(t->commitWrite(0, 0, 0, 0), 0);
    ASSERT_EQ(lock.unlockWrite(), 0);
}

// Runs the crash child with `arguments`, killed before its n-th
// file-changing call: true when it completed instead.
bool RunKilledAt(std::vector<std::string> arguments, int n) {
    arguments.insert(arguments.begin(), qvtest::bin("regengine_crash_child"));
    const auto r = qvtest::run(
        arguments,
        {"LD_PRELOAD=" + std::string(QV_LIB_DIR) + "/libregengine_crashkill.so",
         "QV_CRASH_AT=" + std::to_string(n), "ASAN_OPTIONS=" + qvtest::asan_options_for_preload()});
    if (r.status == 0) return true;
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    return false;
}

struct Operation {
    const char* name;
    bool fromNothing;  // the table does not exist before
    Shape before;
    unsigned beforeSeed;
    Shape after;
    unsigned afterSeed;
};

}  // namespace

TEST(CrashHarness, EveryKillLeavesTheTableBeforeOrAfter) {
    const Operation operations[] = {
        {"create", true, {}, 0, kShapeA, kSeedA},
        {"grow", false, kShapeA, kSeedA, kShapeB, kSeedB},
        {"shrink", false, kShapeB, kSeedB, kShapeC, kSeedC},
    };
    const Shape further{2, 7, 300, 99, "f"};
    for (const auto& op : operations) {
        SCOPED_TRACE(op.name);
        const std::string before = op.fromNothing ? "" : Expected(op.before, op.beforeSeed);
        const std::string after = Expected(op.after, op.afterSeed);
        int sawBefore = 0, sawAfter = 0;
        bool completed = false;
        for (int n = 1; n < 1000 && !completed; ++n) {
            SCOPED_TRACE("killed before call " + std::to_string(n));
            TestDir dir("/dev/shm");
            const std::string base = dir / "T";
            if (!op.fromNothing) {
                // Two commits, so that the two copies hold different versions.
                Make(base, further, 6);
                Write(base, op.before, op.beforeSeed);
            }
            completed = RunKilledAt({op.name, base}, n);
            if (HasFailure()) return;
            int code = 0;
            const std::string now = Read(base, code);
            if (completed || now == after) {
                EXPECT_EQ(now, after);
                ++sawAfter;
            } else if (op.fromNothing) {
                EXPECT_TRUE(code == SR_FILE_OPEN || code == SR_FILE_STAT) << code;
                ++sawBefore;
            } else {
                ASSERT_EQ(code, 0);
                EXPECT_TRUE(now == before);
                ++sawBefore;
            }
            // Whatever the kill left, the table takes the next write.
            if (code != 0) {
                Make(base, further, 5);
            } else {
                Write(base, further, 5);
            }
            EXPECT_EQ(Read(base, code), Expected(further, 5));
            if (HasFatalFailure()) return;
        }
        EXPECT_TRUE(completed);
        EXPECT_GT(sawBefore, 0);
        EXPECT_GT(sawAfter, 1);
    }
}

namespace {

// Starts the crash child with `arguments` (no preload), reads at least a
// random number of the steps it reports committed, lets it go on for a
// random moment and kills it: the last step it reported.
unsigned KillStreamingWriter(const std::vector<const char*>& arguments, std::mt19937& random) {
    int out[2];
    if (::pipe(out) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        const std::string program = qvtest::bin("regengine_crash_child");
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const char* a : arguments) argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    const unsigned lines = 1 + random() % 40;
    std::string text;
    char buffer[256];
    while (unsigned(std::count(text.begin(), text.end(), '\n')) < lines) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    ::usleep(random() % 3000);  // a moment anywhere in the next bracket
    ::kill(child, SIGKILL);
    while (true) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    const auto end = text.rfind('\n');
    if (end == std::string::npos) return 0;
    const auto start = text.rfind('\n', end - 1);
    return unsigned(std::stoul(text.substr(start == std::string::npos ? 0 : start + 1)));
}

}  // namespace

TEST(CrashHarness, StreamingWriterKeepsEveryReportedCommit) {
    TestDir dir("/dev/shm");
    const std::string base = dir / "T";
    Make(base, StreamShape(0), 0);
    std::mt19937 random(47);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const unsigned reported = KillStreamingWriter({"stream", base.c_str()}, random);
        ASSERT_GT(reported, 0u);
        int code = 0;
        const std::string now = Read(base, code);
        ASSERT_EQ(code, 0);
        std::unique_ptr<SRTableMaps> t(Open(base));
        ASSERT_EQ(t->beginRead(), 0);
        const auto step = unsigned(Get64(t->state(), sr_layout::TableChangeCounterAt));
        EXPECT_GE(step, reported);
        EXPECT_LE(step, reported + 1);
        EXPECT_EQ(now, Expected(StreamShape(step), step));
    }
}

TEST(CrashHarness, StreamingTableWriterKeepsEveryReportedCommit) {
    TestDir dir("/dev/shm");
    const std::string base = dir / "T";
    tablecrash::Prepare(base, "stream");
    std::mt19937 random(48);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const unsigned reported = KillStreamingWriter({"table", "stream", base.c_str()}, random);
        ASSERT_GT(reported, 0u);
        const unsigned step = tablecrash::StreamedStep(base);
        EXPECT_GE(step, reported);
        EXPECT_LE(step, reported + 1);
    }
}

namespace {

off_t SizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

// The same at the table level: a child running one table operation is
// killed before each of its file-changing calls; a new process then dumps
// exactly the table before or after it, and writes it.
TEST(CrashHarness, TableOperationsAreAllOrNothing) {
    for (const char* op : tablecrash::kOperations) {
        SCOPED_TRACE(op);
        const bool fromNothing = std::string(op) == "create";
        std::string before, after;
        int code = 0;
        {
            TestDir reference("/dev/shm");
            const std::string base = reference / "T";
            tablecrash::Prepare(base, op);
            before = tablecrash::Dump(base, code);
            const off_t variable = SizeOf(base + ".variable.0") + SizeOf(base + ".variable.1");
            tablecrash::Run(base, op);
            after = tablecrash::Dump(base, code);
            ASSERT_EQ(code, 0);
            ASSERT_NE(before, after);
            if (std::string(op) == "compaction") {
                EXPECT_LT(SizeOf(base + ".variable.0") + SizeOf(base + ".variable.1"), variable);
            }
        }
        int sawBefore = 0, sawAfter = 0;
        bool completed = false;
        for (int n = 1; n < 2000 && !completed; ++n) {
            SCOPED_TRACE("killed before call " + std::to_string(n));
            TestDir dir("/dev/shm");
            const std::string base = dir / "T";
            tablecrash::Prepare(base, op);
            completed = RunKilledAt({"table", op, base}, n);
            if (HasFailure()) return;
            const std::string now = tablecrash::Dump(base, code);
            if (now == after) {
                ++sawAfter;
            } else if (fromNothing) {
                EXPECT_TRUE(code == SR_FILE_OPEN || code == SR_FILE_STAT) << code;
                ++sawBefore;
            } else {
                ASSERT_EQ(code, 0);
                ASSERT_EQ(now, before);
                ++sawBefore;
            }
            EXPECT_TRUE(!completed || now == after);
            // Whatever the kill left, the table takes the next write.
            if (code != 0) {
                SRTableDat t(tabletest::str("T"), SR_PERSISTENT, tabletest::str(base.c_str()),
                             nullptr, nullptr, 7);
            } else {
                SRTableDat t(tabletest::str(base.c_str()), nullptr, nullptr);
                ASSERT_EQ(t.checkpoint(1, 0), 0);
                if (t.getNumberOfColumns() == 1) {
                    sr_column_struct_t key[] = {
                        tabletest::column("Name", QV_CHAR_PTR, SR_PRIMARY_KEY)};
                    ASSERT_EQ(t.addColumns(key, 1, 1), 0);
                } else {
                    ASSERT_EQ(tabletest::addNameValueRow(t, "further", 3), 0);
                }
                ASSERT_EQ(t.synchronize(), 0);
            }
            const std::string next = tablecrash::Dump(base, code);
            ASSERT_EQ(code, 0);
            EXPECT_NE(next, now);
        }
        EXPECT_TRUE(completed);
        EXPECT_GT(sawBefore, 0);
        EXPECT_GT(sawAfter, 1);
    }
}
