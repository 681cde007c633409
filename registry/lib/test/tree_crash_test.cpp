// Crash harness over tree operations: a child doing one operation on a
// persistent tree is killed before each of its file-changing calls in turn;
// after every kill a fresh process builds the tree and finds it exactly as
// before or after the operation, every table whole and readable, and no
// table files that no entry names.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "qvtest/testsupport.h"
#include "test_dir.h"

namespace {

std::string Preload() {
    return "LD_PRELOAD=" + std::string(QV_LIB_DIR) + "/libregengine_crashkill.so";
}

std::string AsanOptions() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
           "verify_asan_link_order=0";
}

qvtest::RunResult Child(const std::string& op, const std::string& root, int killAt = 0) {
    std::vector<std::string> env = {AsanOptions()};
    if (killAt > 0) {
        env.push_back(Preload());
        env.push_back("QV_CRASH_AT=" + std::to_string(killAt));
    }
    return qvtest::run({qvtest::bin("regengine_tree_crash_child"), op, root}, env);
}

std::string State(const std::string& root) {
    const auto r = Child("check", root);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("BAD"), std::string::npos) << r.out;
    return r.out;
}

}  // namespace

TEST(TreeCrash, EveryKillLeavesTheTreeBeforeOrAfter) {
    for (const char* op : {"create", "delete", "rmdir", "move", "replace", "transaction"}) {
        SCOPED_TRACE(op);
        std::string before, after;
        {
            mapsfx::TestDir reference("/dev/shm");
            ASSERT_EQ(Child("prepare", reference.path()).status, 0);
            before = State(reference.path());
            const auto r = Child(op, reference.path());
            ASSERT_EQ(r.status, 0) << r.err;
            after = State(reference.path());
            ASSERT_NE(before, after);
        }
        int sawBefore = 0, sawAfter = 0;
        bool completed = false;
        for (int n = 1; n < 3000 && !completed; ++n) {
            SCOPED_TRACE("killed before call " + std::to_string(n));
            mapsfx::TestDir dir("/dev/shm");
            ASSERT_EQ(Child("prepare", dir.path()).status, 0);
            const auto r = Child(op, dir.path(), n);
            completed = r.status == 0;
            if (!completed) {
                ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
            }
            const std::string now = State(dir.path());
            if (HasFailure()) return;
            if (now == after) {
                ++sawAfter;
            } else {
                ASSERT_EQ(now, before);
                ++sawBefore;
            }
            EXPECT_TRUE(!completed || now == after);
        }
        EXPECT_TRUE(completed);
        EXPECT_GT(sawBefore, 0);
        EXPECT_GT(sawAfter, 0);
    }
}
