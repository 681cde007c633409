// Version objects of a resource class on three nodes of the lab, each with
// its own "/var/qv" in the cluster "Alpha": a define on node 1 travels as
// its update buffer to node 2, whose hooks make the resource control point
// and whose open table shows the row; node 3, behind, is caught up by whole
// tables built on node 1 from its versions; a spoiled buffer is refused
// and changes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qvlab/lab.h"
#include "qvtest/testsupport.h"

namespace {

class VuLab : public qvlab::LabTest {
  protected:
    qvtest::RunResult node(int k, std::vector<std::string> args) {
        std::vector<std::string> argv = {"env", "NODEUTIL_STANDIN_CLUSTER_ID=Alpha",
                                         "NODEUTIL_STANDIN_CLUSTER_NAME=Alpha",
                                         qvtest::bin("rmf_vu_node")};
        argv.insert(argv.end(), args.begin(), args.end());
        return lab->run(k, argv);
    }
    // A file of node `from` copied to node `to` (both in /var/qv/Alpha).
    bool carry(int from, int to, const std::string& name) {
        std::ifstream in(lab->path(from, "/var/qv/Alpha/" + name), std::ios::binary);
        std::ofstream out(lab->path(to, "/var/qv/Alpha/" + name), std::ios::binary);
        out << in.rdbuf();
        return bool(in) && bool(out);
    }
};

TEST_F(VuLab, ABufferAppliedOnAPeerAndANodeCaughtUpByTables) {
    for (int k = 1; k <= 3; ++k) ASSERT_EQ(0, node(k, {"setup"}).status) << k;

    auto one = node(1, {"define", "first", "/var/qv/Alpha/up1"});
    ASSERT_EQ(0, one.status) << one.out;
    EXPECT_NE(std::string::npos, one.out.find("rows 1\nversion 1\nrcps 1")) << one.out;

    // Node 2 applies node 1's buffer: its hook makes the RCP, its table
    // shows the row.
    ASSERT_TRUE(carry(1, 2, "up1"));
    auto two = node(2, {"apply", "/var/qv/Alpha/up1"});
    ASSERT_EQ(0, two.status) << two.out;
    EXPECT_EQ("hook newResourceCommitted\nrows 1\nversion 1\nrcps 1\n", two.out);

    // A second define on node 1, applied on node 2 only.
    ASSERT_EQ(0, node(1, {"define", "second", "/var/qv/Alpha/up2"}).status);
    ASSERT_TRUE(carry(1, 2, "up2"));
    ASSERT_EQ(0, node(2, {"apply", "/var/qv/Alpha/up2"}).status);

    // A spoiled buffer on node 3: refused, nothing there changes.
    {
        std::ifstream in(lab->path(1, "/var/qv/Alpha/up1"), std::ios::binary);
        std::vector<char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_GT(b.size(), 12u);
        b[8] ^= 0x7F;
        std::ofstream out(lab->path(3, "/var/qv/Alpha/bad"), std::ios::binary);
        out.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
    auto bad = node(3, {"apply", "/var/qv/Alpha/bad"});
    EXPECT_EQ(3, bad.status) << bad.out;
    EXPECT_EQ("refused\nrows 0\nversion 0\nrcps 0\n", bad.out);

    // Node 3 missed both: its versions to node 1, the tables back.
    ASSERT_EQ(0, node(3, {"versions", "/var/qv/Alpha/v3"}).status);
    ASSERT_TRUE(carry(3, 1, "v3"));
    ASSERT_EQ(0, node(1, {"build", "/var/qv/Alpha/v3", "/var/qv/Alpha/catchup"}).status);
    ASSERT_TRUE(carry(1, 3, "catchup"));
    auto three = node(3, {"apply", "/var/qv/Alpha/catchup"});
    ASSERT_EQ(0, three.status) << three.out;
    EXPECT_EQ("rows 2\nversion 2\nrcps 2\n", three.out)
        << "the replaced table's rows get their RCPs";
}

}  // namespace
