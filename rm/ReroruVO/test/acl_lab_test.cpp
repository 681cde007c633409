// The hub's ACL file as the configuration manager rewrites it, read by the
// real hub (monitord) of a lab node: every rewritten file is accepted on a
// refresh of "qvrmc", and with only the installed default an
// unauthenticated client is refused a command on "Zyb.PeerDomain"; the
// hub answers the manager's class definitions with the properties it
// routes and checks by.  The node's clients and hub use the test security
// mechanism, whose script can force an unauthenticated context.
#include <sys/stat.h>

#include "peerdom_lab.h"

namespace {

using namespace pdlab;

const std::string kAcl = "/var/qv/cfg/qvrmc.acls";
const std::string kScript = "/var/qv/testmech.script";
const std::string kKey = "/var/qv/testmech.key";

class AclLab : public PeerDomLab {
  protected:
    void SetUp() override {
        PeerDomLab::SetUp();
        if (HasFatalFailure()) return;
        qvlab::put(*lab, 1, "/var/qv/cfg/qvsec.cfg",
                   std::string("10 test 99 ") + QV_LIB_DIR + "/testmech.so I\n");
        qvlab::put(*lab, 1, kKey, "acl test key");
        // The node's root under this mechanism is root, as under "unix".
        qvlab::put(*lab, 1, "/var/qv/cfg/qvsec_map.global", "test: root@node1 = root\n");
        chmod(lab->path(1, kKey).c_str(), 0600);
        authenticated(true);
    }
    void authenticated(bool yes) {
        qvlab::put(*lab, 1, kScript, "key " + kKey + "\n" + (yes ? "" : "unauth\n"));
    }
    // A client program of node 1 under the test mechanism.
    qvtest::RunResult client(const std::vector<std::string>& argv) {
        std::vector<std::string> a = {"env", "QV_TESTMECH_SCRIPT=" + kScript};
        a.insert(a.end(), argv.begin(), argv.end());
        return lab->run(1, a);
    }
    // The hub of node 1 with its security trace, up once it answers.
    void startHub() {
        const std::string env = "PATH=" + fs::path(bin("subsysstart")).parent_path().string() +
                                ":/usr/bin:/bin QV_TESTMECH_SCRIPT=" + kScript;
        const auto r =
            lab->run(1, {bin("subsysstart"), "-s", "qvrmc", "-e", env, "-a", "-d sec=2"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        qvtest::RunResult last;
        ASSERT_TRUE(qvtest::eventually([&] {
            last = client({bin("deflister"), "-c", "Zyb.PeerDomain"});
            return last.status == 0;
        })) << last.out
            << last.err << node_file(*lab, 1, "/var/qv/qvrmc.out");
    }
    std::string hubTrace() { return lab->run(1, {bin("ringdump"), "/var/qv/IW/log/mc/trace"}).out; }
    size_t reads() {
        const std::string t = hubTrace();
        size_t n = 0;
        for (size_t at = t.find("acl: ACLs read"); at != std::string::npos;
             at = t.find("acl: ACLs read", at + 1))
            ++n;
        return n;
    }
};

TEST_F(AclLab, TheHubReadsEveryRewriteAndTheDefaultAdmitsNoUnauthenticatedCommand) {
    startHub();
    if (HasFatalFailure()) return;
    const struct {
        const char* name;
        const char* file;  // null: none, the installed default is copied
    } cases[] = {
        {"no file", nullptr},
        {"an any_root entry of type r",
         "Zyb.PeerDomain\n    none:any_root    r   rw\n    other@h  *  r\n\n"
         "DEFAULT\n    none:root   *   r\n"},
        {"a 400-character line", nullptr},  // filled below
    };
    const std::string longLine = "    u" + std::string(395, 'x') + "@h *       r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = c.file != nullptr ? c.file : "";
        if (std::string(c.name).rfind("a 400", 0) == 0) file = "Test.A\n" + longLine + "\n";
        ::unlink(lab->path(1, kAcl).c_str());
        if (!file.empty()) qvlab::put(*lab, 1, kAcl, file);
        const size_t before = reads();
        qvtest::RunOptions o;
        o.input = "acl\nexit\n";
        const auto r = lab->run(1, {bin("srcctldrv")}, o);
        EXPECT_TRUE(has(r.out, "acl ok")) << r.out << r.err;
        EXPECT_TRUE(qvtest::eventually([&] { return reads() == before + 1; }))
            << node_file(*lab, 1, "/var/qv/IW/log/mc/default");
        const std::string now = node_file(*lab, 1, kAcl);
        EXPECT_TRUE(has(now, "Zyb.PeerDomain\n")) << now;
        EXPECT_TRUE(has(now, "none:any_root        C       rw\n")) << now;
        if (!file.empty()) {
            EXPECT_EQ(0u, now.find(c.file != nullptr ? "Zyb.PeerDomain\n" : file)) << now;
        }
        EXPECT_FALSE(has(node_file(*lab, 1, "/var/qv/IW/log/mc/default"), "2610-2")) << now;
    }
    // Only the installed default: an unauthenticated client may not use
    // the peer-domain class.
    ::unlink(lab->path(1, kAcl).c_str());
    const size_t before = reads();
    ASSERT_EQ(0, lab->run(1, {bin("refresh"), "-s", "qvrmc"}).status);
    ASSERT_TRUE(qvtest::eventually([&] { return reads() == before + 1; }));
    const std::string t = hubTrace();
    const std::string last = t.substr(t.rfind("acl: ACLs read"));
    EXPECT_TRUE(has(last, "acl: ACLs for class Zyb.PeerDomain")) << last;
    EXPECT_TRUE(has(last, "user=any_root")) << last;
    authenticated(false);
    const auto r = client({bin("reslister"), "-c", "Zyb.PeerDomain::Variety"});
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(has(r.out + r.err, "2610-418")) << r.out << r.err;
    EXPECT_TRUE(has(hubTrace(), "identity \"UNAUTHENT\""));
    // The same command of the node's root passes the ACL (the manager
    // answers it).
    authenticated(true);
    const auto root = client({bin("reslister"), "-c", "Zyb.PeerDomain::Variety"});
    EXPECT_FALSE(has(root.out + root.err, "2610-418")) << root.out << root.err;
}

// The class file gives properties in the hub's form: the hub routes a
// globalized class within the domain, refuses a define of a class that
// cannot define, and lists what a client may select and must give.
TEST_F(AclLab, TheHubAnswersTheManagersPropertiesAsItReadsThem) {
    startHub();
    if (HasFatalFailure()) return;
    const struct {
        const char* option;
        const char* query;
        const char* properties;
    } cases[] = {
        {"-c", "Zyb.PeerDomain",
         "{\"has_rsrc_insts\",\"has_ctrl_interface\",\"can_define_undefine\",\"mtype_"
         "globalized\"}"},
        {"-c", "Zyb.PeerNode",
         "{\"has_rsrc_insts\",\"has_ctrl_interface\",\"can_define_undefine\",\"mtype_"
         "globalized\"}"},
        {"-c", "Zyb.NetworkInterface", "{\"has_rsrc_insts\",\"mtype_globalized\"}"},
        {"-c", "Zyb.CommunicationGroup",
         "{\"has_rsrc_insts\",\"can_define_undefine\",\"mtype_globalized\"}"},
        {"-c", "Zyb.TelkParameters", "{\"mtype_globalized\"}"},
        {"-c", "Zyb.TelkParameters::Variety", "{\"read_only\"}"},
        {"-c", "Zyb.TelkParameters::TSFixedPriority", "{\"public\"}"},
        {"-c", "Zyb.PeerNode::CommittedTelkVersion", "{\"read_only\",\"public\"}"},
        {"-r", "Zyb.PeerNode::Name", "{\"reqd_for_define\",\"selectable\",\"public\"}"},
        {"-r", "Zyb.PeerNode::NodeList",
         "{\"read_only\",\"option_for_define\",\"selectable\",\"public\"}"},
        {"-r", "Zyb.PeerNode::CritRsrcProtMethod",
         "{\"inval_for_define\",\"selectable\",\"public\"}"},
        {"-r", "Zyb.NetworkInterface::Name", "{\"inval_for_define\",\"selectable\",\"public\"}"},
        {"-r", "Zyb.PeerNode::OpState", "{\"public\"}"},
    };
    for (const auto& c : cases) {
        const auto r = client({bin("deflister"), c.option, c.query});
        EXPECT_EQ(0, r.status) << c.query << "\n" << r.out << r.err;
        EXPECT_TRUE(has(r.out, std::string("::") + c.properties + "::")) << c.query << "\n"
                                                                         << r.out;
    }
}

}  // namespace
