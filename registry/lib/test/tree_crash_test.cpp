// Crash harness over tree operations: a child doing one operation on a
// persistent tree is killed before each of its file-changing calls in turn;
// after every kill a fresh process builds the tree and finds it exactly as
// before or after the operation, every table whole and readable, and no
// table files that no entry names.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "qvtest/testsupport.h"
#include "test_dir.h"

// Every test process checks that a write bracket brought its copies fully up
// to date from the pages it remembered (the engine aborts when not).
inline const bool VerifyCopies = ::setenv("QV_REGISTRY_VERIFY_COPIES", "1", 0) == 0;

namespace {

std::string Preload() {
    return "LD_PRELOAD=" + std::string(QV_LIB_DIR) + "/libregengine_crashkill.so";
}

qvtest::RunResult Child(const std::string& op, const std::string& root, int killAt = 0) {
    std::vector<std::string> env = {"ASAN_OPTIONS=" + qvtest::asan_options_for_preload()};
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

// Each entry's line with the rows below it, by path.
std::map<std::string, std::string> Entries(const std::string& state) {
    std::map<std::string, std::string> out;
    std::string path;
    size_t at = 0;
    while (at < state.size()) {
        const size_t end = state.find('\n', at);
        const std::string line = state.substr(at, end - at);
        at = end == std::string::npos ? state.size() : end + 1;
        if (line.empty()) continue;
        if (line[0] != ' ') path = line.substr(0, line.find(' '));
        out[path] += line + "\n";
    }
    return out;
}

// One operation: the reference run gives the states before and after; then
// a copy of the prepared tree per kill.
// `perTable`: the operation's tables commit one by one (a transaction), so
// each entry is as before or as after on its own.
void EveryKillLeavesTheTreeBeforeOrAfter(const char* op, bool perTable = false) {
    mapsfx::TestDir prepared("/dev/shm");
    const std::string tree = prepared / "tree";
    ASSERT_EQ(Child("prepare", tree).status, 0);
    const std::string before = State(tree);
    std::string after;
    {
        mapsfx::TestDir reference("/dev/shm");
        std::filesystem::copy(tree, reference / "tree", std::filesystem::copy_options::recursive);
        const auto r = Child(op, reference / "tree");
        ASSERT_EQ(r.status, 0) << r.err;
        after = State(reference / "tree");
        ASSERT_NE(before, after);
    }
    int sawBefore = 0, sawAfter = 0;
    bool completed = false;
    for (int n = 1; n < 3000 && !completed; ++n) {
        SCOPED_TRACE("killed before call " + std::to_string(n));
        mapsfx::TestDir dir("/dev/shm");
        std::filesystem::copy(tree, dir / "tree", std::filesystem::copy_options::recursive);
        const auto r = Child(op, dir / "tree", n);
        completed = r.status == 0;
        if (!completed) {
            ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
        }
        const std::string now = State(dir / "tree");
        if (::testing::Test::HasFailure()) return;
        if (now == after) {
            ++sawAfter;
        } else if (!perTable) {
            ASSERT_EQ(now, before);
            ++sawBefore;
        } else {
            auto b = Entries(before), a = Entries(after), n = Entries(now);
            ASSERT_EQ(n.size(), b.size());
            for (auto& [path, text] : n) EXPECT_TRUE(text == b[path] || text == a[path]) << text;
            ++sawBefore;
        }
        EXPECT_TRUE(!completed || now == after);
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(sawBefore, 0);
    EXPECT_GT(sawAfter, 0);
}

}  // namespace

TEST(TreeCrash, TableCreation) { EveryKillLeavesTheTreeBeforeOrAfter("create"); }
TEST(TreeCrash, TableDeletion) { EveryKillLeavesTheTreeBeforeOrAfter("delete"); }
TEST(TreeCrash, RecursiveDirectoryDeletion) { EveryKillLeavesTheTreeBeforeOrAfter("rmdir"); }
TEST(TreeCrash, DirectoryMove) { EveryKillLeavesTheTreeBeforeOrAfter("move"); }
TEST(TreeCrash, CopyWithReplace) { EveryKillLeavesTheTreeBeforeOrAfter("replace"); }
TEST(TreeCrash, TwoTableTransaction) { EveryKillLeavesTheTreeBeforeOrAfter("transaction", true); }
