// Table operations killed at every file-changing call: after each kill a new
// process finds the table exactly as before or after the operation, and the
// table takes a further write.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "crash/table_ops.h"
#include "qvtest/testsupport.h"
#include "test_dir.h"

using namespace tablecrash;

namespace {

// Keeps whatever ASAN_OPTIONS the caller set and appends one more option: "detect_leaks=0" becomes
// "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0". Without it an ASan-built child would
// refuse to start, because LD_PRELOAD puts another library ahead of the sanitizer runtime.
std::string SanitizerOptions() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
           "verify_asan_link_order=0";
}

// Runs the operation in this process, with no kill, in a directory of its own, and returns the
// resulting dump as the reference. "create" gets no Prepare because it must start from nothing.
std::string ExpectedAfter(const std::string& op) {
    mapsfx::TestDir dir("/dev/shm");
    const std::string base = dir.path() + "/T";
    if (op != "create") Prepare(base);
    EXPECT_EQ(Run(op, base), 0) << op;
    int code = 0;
    return Dump(base, code);
}

TEST(TableCrash, EveryKillLeavesTheTableBeforeOrAfter) {
    for (const char* op :
         {"create", "addrow", "setfields", "addcolumn", "deleterows", "compaction", "unflatten"}) {
        SCOPED_TRACE(op);
        const bool fromNothing = std::string(op) == "create";
        const std::string after = ExpectedAfter(op);
        ASSERT_NE(after, "");
        std::string before;
        int sawBefore = 0, sawAfter = 0;
        bool completed = false;
        // Each pass moves the kill one call later. The first child to exit with 0 had fewer than n
        // calls to make, which ends the sweep; 3000 only bounds it, and reaching it fails the
        // check on completed.
        for (int n = 1; n < 3000 && !completed; ++n) {
            SCOPED_TRACE("killed before call " + std::to_string(n));
            mapsfx::TestDir dir("/dev/shm");
            const std::string base = dir.path() + "/T";
            if (!fromNothing) {
                Prepare(base);
                int code = 0;
                before = Dump(base, code);
            }
            const auto r = qvtest::run(
                {qvtest::bin("regengine_table_crash_child"), op, base},
                {"LD_PRELOAD=" + std::string(QV_LIB_DIR) + "/libregengine_crashkill.so",
                 "QV_CRASH_AT=" + std::to_string(n), SanitizerOptions()});
            if (r.status == 0) {
                completed = true;
            } else {
                // A death by SIGKILL is expected as 128 + 9 = 137; any other failure of the child
                // ends the test instead of passing for a kill.
                ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
            }
            int code = 0;
            const std::string now = Dump(base, code);
            // A completed run enters here even when its dump differs, so that the comparison below
            // reports it.
            if (completed || now == after) {
                EXPECT_EQ(now, after);
                ++sawAfter;
            } else if (fromNothing) {
                // With no earlier table to compare with, the state before "create" is recognised
                // by Dump's code.
                EXPECT_TRUE(code == 600 || code == 601) << code;
                ++sawBefore;
            } else {
                ASSERT_EQ(code, 0);
                ASSERT_EQ(now, before);
                ++sawBefore;
            }
            // Whatever the kill left, the table takes a further write.
            if (code != 0) {
                SRTableDat fresh(S("Crash"), SR_PERSISTENT, S(base.c_str()), nullptr, nullptr, 0);
            } else {
                SRTableDat t(S(base.c_str()), nullptr, nullptr);
                ASSERT_EQ(t.checkpoint(1, 0), 0);
                // A table that has no key column yet takes the new column as its primary key.
                sr_column_struct_t c = {const_cast<char*>("Late"), QV_INT32,
                                        t.state().keyColumnIsEstablished() ? SR_STANDARD
                                                                           : SR_PRIMARY_KEY,
                                        Int(1), nullptr, 0};
                ASSERT_EQ(t.addColumns(&c, 1, 1), 0);
                ASSERT_EQ(t.synchronize(), 0);
            }
            ASSERT_EQ(Dump(base, code).empty(), false) << code;
        }
        EXPECT_TRUE(completed);
        // Fails if no kill ever struck, since the first child would then complete at n = 1.
        EXPECT_GT(sawBefore, 0);
        EXPECT_GT(sawAfter, 0);
    }
}

}  // namespace
