// The cluster facts and the installed version as a node's files give them
// (the configuration manager's domain files under /var/qv), in the sandbox.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_info.h"

namespace fs = std::filesystem;

namespace {

const std::string kIw = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kDom1 = "BBBBBBBBBBBBBBBBBBBBBB";

// Replaces the whole file, making its directories first because an ofstream does not create them.
// The temporary stream closes at the end of its statement, so the text is on disk before the next
// call reads it.
void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct Facts {
    std::string id, name;
    unsigned node;
};

// The record starts filled with 0x55, so a field the call leaves unwritten shows up as a wrong
// value instead of passing for 0 or an empty text.
Facts facts(bool tsgs) {
    cu_cluster_info_t info;
    memset(&info, 0x55, sizeof info);
    EXPECT_EQ(0, tsgs ? cu_get_tsgs_cluster_info_1(&info) : cu_get_cluster_info_1(&info));
    return {info.cu_cluster_ID, info.cu_cluster_name, info.cu_node_number};
}

class DomainFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // These variables override what the files say, so one inherited from the caller's
        // environment would change the expected facts.
        for (const char* v : {"NODEUTIL_STANDIN_CLUSTER_ID", "NODEUTIL_STANDIN_CLUSTER_NAME",
                              "NODEUTIL_STANDIN_NODE_NUMBER", "QV_CLUSTER_NAME"})
            unsetenv(v);
        fs::remove_all("/var/qv/cfg");
        // The domain's own directory lies beside cfg, so the removal above does not reach it.
        fs::remove_all("/var/qv/" + kDom1);
        // A node defined in dom1 as node 3, not online in it.
        put("/var/qv/cfg/clusters", "# domains\n\n" + kIw + " IW\n" + kDom1 + " dom1\n");
        put("/var/qv/cfg/current_cluster", kIw + "\n");
        // Only the first word, 3, is read as the node number.
        put("/var/qv/" + kDom1 + "/cfg/nodedef.cfg", "3 -------- -------- " + kDom1 + " dom1 3\n");
    }
};

TEST_F(DomainFiles, BothCallsFollowTheFilesTheSettingsAndTheGroupServicesName) {
    struct Case {
        const char* what;
        std::string current;  // "-": no current-domain file
        std::vector<std::string> env;
        // Both calls run on the same files and environment; they differ where QV_CLUSTER_NAME
        // counts, which the plain call ignores. In the last case it gives the group-services call
        // dom1's id and node 3, then the name setting replaces the name alone: dom1's id, "sales",
        // 3.
        Facts plain, tsgs;
    };
    const std::vector<Case> cases = {
        {"no domain: the IW line's id", kIw + "\n", {}, {kIw, "IW", 0}, {kIw, "IW", 0}},
        {"the IW of a cleared file", "IW\n", {}, {kIw, "IW", 0}, {kIw, "IW", 0}},
        {"online in dom1", "  " + kDom1 + " x\n", {}, {kDom1, "dom1", 3}, {kDom1, "dom1", 3}},
        {"an id no line names", "CCCCCCCCCCCCCCCCCCCCCC\n", {}, {kIw, "IW", 0}, {kIw, "IW", 0}},
        {"a path in the file", "../etc\n", {}, {kIw, "IW", 0}, {kIw, "IW", 0}},
        {"no file", "-", {}, {"IW", "IW", 0}, {"IW", "IW", 0}},
        {"services configured for dom1",
         kIw + "\n",
         {"QV_CLUSTER_NAME=dom1"},
         {kIw, "IW", 0},
         {kDom1, "dom1", 3}},
        {"an empty name changes nothing",
         kDom1 + "\n",
         {"QV_CLUSTER_NAME="},
         {kDom1, "dom1", 3},
         {kDom1, "dom1", 3}},
        {"settings first",
         kDom1 + "\n",
         {"NODEUTIL_STANDIN_CLUSTER_ID=Zeta", "NODEUTIL_STANDIN_NODE_NUMBER=7"},
         {"Zeta", "dom1", 7},
         {"Zeta", "dom1", 7}},
        {"a name setting over the group-services name",
         kIw + "\n",
         {"QV_CLUSTER_NAME=dom1", "NODEUTIL_STANDIN_CLUSTER_NAME=sales"},
         {kIw, "sales", 0},
         {kDom1, "sales", 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.current == "-")
            fs::remove("/var/qv/cfg/current_cluster");
        else
            put("/var/qv/cfg/current_cluster", c.current);
        // putenv keeps the pointer it is given, so the loop must refer to the strings held in
        // cases; a copy made per pass would leave the environment dangling.
        for (const auto& e : c.env) putenv(const_cast<char*>(e.c_str()));
        for (bool tsgs : {false, true}) {
            const Facts got = facts(tsgs);
            const Facts& want = tsgs ? c.tsgs : c.plain;
            EXPECT_EQ(want.id, got.id) << tsgs;
            EXPECT_EQ(want.name, got.name) << tsgs;
            EXPECT_EQ(want.node, got.node) << tsgs;
        }
        // Cuts "QV_CLUSTER_NAME=dom1" down to the variable's name and unsets it, or the next case
        // would inherit the setting.
        for (const auto& e : c.env) unsetenv(e.substr(0, e.find('=')).c_str());
    }
}

TEST_F(DomainFiles, TheInstalledVersionComesFromTheNodesFile) {
    char v[16];
    // SetUp removed the cfg directory, so this first call must find a version without the
    // qv_version file.
    ASSERT_EQ(0, cu_get_version_1(v, sizeof v));
    EXPECT_STREQ("2.3.1.0", v);
    put("/var/qv/cfg/qv_version", "2.3.0.10\n");
    ASSERT_EQ(0, cu_get_version_1(v, sizeof v));
    EXPECT_STREQ("2.3.0.10", v);
    EXPECT_EQ(1, cu_get_version_1(v, 8));  // "2.3.0.10" and its NUL need 9
    // Too few parts, too many, letters, an empty part, a four-digit part and a file without text
    // are each refused.
    for (const char* bad : {"2.3.0", "2.3.0.1.5", "a.b.c.d", "2..3.1", "2.3.1.1000", ""}) {
        put("/var/qv/cfg/qv_version", bad);
        EXPECT_EQ(27, cu_get_version_1(v, sizeof v)) << bad;
    }
    fs::remove("/var/qv/cfg/qv_version");
}

}  // namespace
