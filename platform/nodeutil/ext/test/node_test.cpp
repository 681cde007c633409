// This node's id lives in a fixed file: made once, read by every process,
// carried by every resource id made here and by the built-in __NodeID.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "nodeutil/cu_ext.h"

namespace {

int one_column(void*, char* name, unsigned, unsigned parent, cu_validate_data* out) {
    if (parent != 0xFFFFFFFFu || std::string(name) != "NodeIDs") return -1;
    *out = {QV_UINT64_ARRAY, 0};
    return 0;
}

TEST(NodeId, MadeOnceAndSharedByEveryProcess) {
    // Two processes asking at once agree on one id.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    if (child == 0) {
        uint64_t id = 0;
        int rc = cu_get_node_id_1(&id);
        ssize_t n = write(pipefd[1], &id, sizeof id);
        _exit(rc == 0 && n == sizeof id ? 0 : 1);
    }
    uint64_t mine = 0;
    ASSERT_EQ(cu_get_node_id_1(&mine), 0);
    uint64_t theirs = 0;
    ASSERT_EQ(read(pipefd[0], &theirs, sizeof theirs), ssize_t(sizeof theirs));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(mine, theirs);
    EXPECT_NE(mine, 0u);

    std::ifstream f("/var/qv/cfg/qv_node_id");
    std::string text;
    std::getline(f, text);
    char want[32];
    std::snprintf(want, sizeof want, "0x%016llx", static_cast<unsigned long long>(mine));
    EXPECT_EQ(text, want);
}

TEST(NodeId, ResourceIdsAndTheBuiltInCarryIt) {
    uint64_t node = 0;
    ASSERT_EQ(cu_gen_rsrc_ids_init_1(), 0);
    ASSERT_EQ(cu_get_node_id_1(&node), 0);
    qv_resource_id_t ids[3];
    ASSERT_EQ(cu_gen_rsrc_ids_1(ids, 3), 0);
    for (const qv_resource_id_t& id : ids) {
        qv_resource_handle_t h;
        ASSERT_EQ(cu_mk_resource_handle_1(&h, id, 7, 1), 0);
        EXPECT_EQ(cu_get_resource_node_id_1(&h), node);
        EXPECT_TRUE(cu_rsrc_is_fixed_1(&h));
    }
    EXPECT_FALSE(ids[0].id3 == ids[1].id3 && ids[0].id4 == ids[1].id4);

    // "(NodeIDs |< {__NodeID})" selects this node's rows wherever it is compiled.
    cu_expr_t* x = nullptr;
    ASSERT_EQ(cu_comp_expr_1("(NodeIDs |< {__NodeID})", 0, one_column, nullptr, &x), 0);
    struct {
        uint32_t count, pad;
        uint64_t v[2];
    } arr = {2, 0, {5, node}};
    qv_value_t row[1];
    row[0].ptr_array = reinterpret_cast<qv_array_t*>(&arr);
    int r = 0;
    ASSERT_EQ(cu_exec_expr_1(x, CU_EXEC_CLIENT, row, 1, &r), 0);
    EXPECT_EQ(r, 1);
    arr.v[1] = node + 1;
    ASSERT_EQ(cu_exec_expr_1(x, CU_EXEC_CLIENT, row, 1, &r), 0);
    EXPECT_EQ(r, 0);
    char* text = nullptr;
    ASSERT_EQ(cu_expand_expr_1(x, nullptr, nullptr, nullptr, nullptr, &text), 0);
    EXPECT_STREQ(text, "NodeIDs |< {__NodeID}");
    free(text);
    cu_free_expr_1(x);
}

// Run in a fresh process (the id is read once per process).
TEST(NodeIdChild, ReadsGarbledFile) {
    if (!getenv("QV_NODE_TEST_CHILD")) GTEST_SKIP() << "run by AGarbledFileIsNotAnId";
    uint64_t id = 0;
    EXPECT_NE(cu_get_node_id_1(&id), 0);
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cu_error_id, 20);
    cu_rel_error_1(e);
}

TEST(NodeId, AGarbledFileIsNotAnId) {
    // A bad file is an error, never silently replaced: the node's identity
    // would change under every resource it made.
    std::ofstream("/var/qv/cfg/qv_node_id") << "garbage\n";
    pid_t child = fork();
    if (child == 0) {
        setenv("QV_NODE_TEST_CHILD", "1", 1);
        execl("/proc/self/exe", "node_test", "--gtest_filter=NodeIdChild.*",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream f("/var/qv/cfg/qv_node_id");
    std::string text;
    std::getline(f, text);
    EXPECT_EQ(text, "garbage");
}

}  // namespace
