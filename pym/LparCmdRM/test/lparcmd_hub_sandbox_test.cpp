// guestrelayd as an install runs it: the hub monitord (subsystem "qvrmc" of
// the real controller) starts it from its definition file when the hub
// starts; its class actions are run through the hub by a client of the
// client API, and lsguest lists through them.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fakehub/control.h"
#include "lparcmd_call.h"
#include "lparcmd_node.h"

namespace {

using namespace lparnode;
using namespace lparcall;

class LparCmdHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.25", 1);
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        master_ = qvtest::start_controller();
        ASSERT_GT(master_, 0);
        ASSERT_EQ("", lparnode::AddConsole());
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override { lparnode::FreshConsole(); }
    void TearDown() override {
        hub_.reset();
        EXPECT_TRUE(stopped("qvrmc"));
        sh(bin("subsyshalt") + " -s mnodefake");
        EXPECT_TRUE(qvtest::eventually([] {
            const std::string s = sh(bin("subsysls") + " -s guestrelayd");
            if (s.find("active") != std::string::npos && s.find("inoperative") == std::string::npos)
                sh(bin("subsyshalt") + " -s guestrelayd");
            return s.find("inoperative") != std::string::npos;
        }));
        EXPECT_EQ("", qvtest::sanitizer_report(kOut));
    }

    // The hub, with guestrelayd started by it at its own start (AutoStart),
    // and the daemon's start finished (its class answers).
    void hub(const std::string& args = "", const std::string& launcher = "") {
        sh(bin("subsyschange") + " -s guestrelayd -a '" + DaemonArgs(args, launcher) + "'");
        hub_ = std::make_unique<Daemon>("qvrmc", "", HubEnv());
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        ASSERT_TRUE(qvtest::eventually([] {
            const std::string s = sh(bin("subsysls") + " -s guestrelayd");
            return s.find("active") != std::string::npos &&
                   s.find("inoperative") == std::string::npos;
        })) << "the hub starts guestrelayd at its own start\n"
            << qvtest::slurp(kOut) << qvtest::slurp("/var/qv/qvrmc.out") << DaemonTrace();
        ASSERT_TRUE(qvtest::eventually([] {
            return DaemonTrace().find("startUp done") != std::string::npos;
        })) << DaemonTrace()
            << qvtest::slurp(kOut);
    }

    static inline pid_t master_ = -1;
    std::unique_ptr<Daemon> hub_;
};

const std::string kEnd = "i:1001";
const std::string kDlparInvalid = "i:1021|i:0|s:Invalid input for the class action.|s:|i:0|i:0";
const std::string kDlparIllegal =
    "i:1042|i:0|s:Illegal input data for the class action.|s:|i:0|i:0";
const std::string kRemoteInvalid = "i:1021|i:0|s:Invalid input for the class action.";

TEST_F(LparCmdHub, StartedByTheHubGrantsItsClassAndRefreshesTheHub) {
    hub();
    EXPECT_EQ("[Zyb.LparCmd][root@LOCALHOST][rw]\n[Zyb.LparCmd][vytroot@LOCALHOST][rw]\n",
              qvtest::slurp(kAclLog));
    // The refresh made the hub read its access list again, with the class's
    // two entries in it.
    EXPECT_TRUE(qvtest::eventually([] { return count_of(trace_text(), "acl: ACLs read") >= 2; }))
        << trace_text();
    EXPECT_NE(std::string::npos,
              qvtest::slurp("/var/qv/cfg/qvrmc.acls").find(" root@LOCALHOST * rw"));
    const std::string t = DaemonTrace();
    EXPECT_NE(std::string::npos, t.find("cmdDEBUG=0")) << t;
    EXPECT_EQ(std::string::npos, t.find("_DBG:")) << t;
}

TEST_F(LparCmdHub, DebugArgumentTurnsTheDebugLinesOn) {
    hub("Debug");
    const std::string t = DaemonTrace();
    EXPECT_NE(std::string::npos, t.find("cmdDEBUG=1")) << t;
}

// Without managed nodes: every answer the actions give from their input and
// the empty table alone, none of which reaches a partition.
TEST_F(LparCmdHub, ClassActionsAnswerFromTheirInput) {
    hub();
    const std::string longArgs(300, 'a');
    struct Case {
        const char* action;
        std::vector<Value> in;
        std::string answer;
    } cases[] = {
        {"QueryPartition", {S(""), S(""), S("")}, kEnd},
        {"QueryPartition", {S("7040-681"), S("0123ABC"), S("")}, kEnd},
        {"QueryPartition",
         {S("7040-681"), S("0123ABC"), S("3")},
         "u:1021|s:|s:Invalid input for the class action.|s:|i:0|s:|s:|u:0|a0|u:0|u:0"},
        {"DLParCommand",
         {S("m"), S("s"), S("1"), S("drmgr -c mem"), U(99), S("")},
         "i:0|i:0|s:Test stdout buffer.|s:Test stderr buffer.|i:0|i:0"},
        {"DLParCommand", {S("m"), S("s"), S("1"), S("drmgr -c mem"), U(0), S("")}, kDlparInvalid},
        {"DLParCommand", {S("m"), S("s"), S("1"), S(""), U(0), S("")}, kDlparInvalid},
        {"DLParCommand", {S("m"), S("s"), S("1"), S("drmgr")}, kDlparInvalid},
        {"DLParCommand", {S("m"), S("s"), S("1"), S("drmgr; reboot"), U(99), S("")}, kDlparIllegal},
        {"DLParCommand", {S("m"), S("s"), S("1"), S("drmgr | sh"), U(0), S("")}, kDlparIllegal},
        {"DLParCommand", {S("m"), S("s"), S("1"), S("drmgr $(id)"), U(0), S("")}, kDlparIllegal},
        {"DLParCommand", {S("m"), S("s"), S("1"), S("drmgr `id`"), U(0), S("")}, kDlparIllegal},
        {"DLParCommand", {S("m"), S("s"), S("1"), S("drmgr\nid"), U(0), S("")}, kDlparIllegal},
        {"DLParCommand", {S("m"), S("s"), S("1"), S("drmgr > /etc/x"), U(0), S("")}, kDlparIllegal},
        {"RemoteCommand", {S(""), S(""), S("n/a"), I(2), S("")}, "i:0|i:0|s:"},
        {"RemoteCommand", {S("n/a"), S(""), S("n/a"), I(2), S("")}, "i:0|i:0|s:"},
        {"RemoteCommand", {S("m"), S("s"), S("1"), I(3), S("1")}, kRemoteInvalid},
        {"RemoteCommand", {S(""), S(""), S(""), I(3), S("1")}, "i:0|i:0|s:Enable cmdDEBUG trace."},
        {"RemoteCommand", {S(""), S(""), S(""), I(3), S("0")}, "i:0|i:0|s:Disable cmdDEBUG trace."},
        // All three empty name the console's own record, which is active
        // and cannot shut down.
        {"RemoteCommand", {S(""), S(""), S(""), I(7), S("")}, "i:1021|i:0|s:"},
        {"RemoteCommand",
         {S(""), S(""), S(""), I(1), S("-h now")},
         "i:1126|i:0|s:Unsupported function."},
        {"RemoteCommand",
         {S(""), S(""), S(""), I(1), S("-h now;id")},
         "i:1042|i:0|s:Illegal input data for the class action."},
        {"RemoteCommand", {S(""), S(""), S(""), I(1), S(longArgs)}, kRemoteInvalid},
        {"RemoteCommand", {S(""), S(""), S(""), I(1), S("")}, kRemoteInvalid},
        {"RemoteCommand", {S("m"), S("s"), S("1"), I(1), S("-h now")}, kRemoteInvalid},
        {"RemoteCommand", {S("m"), S("s"), S("1"), I(1)}, kRemoteInvalid},
    };
    for (const Case& c : cases) {
        const ActionAnswer a = Invoke(c.action, c.in);
        EXPECT_EQ(0, a.rc) << c.action;
        EXPECT_EQ(0u, a.errnum) << c.action;
        EXPECT_EQ(c.answer + "\n", Joined(a.data)) << c.action << " " << c.answer;
    }
    // The debug switch of id 3 on a partition that does not exist is left
    // as it was: off.
    EXPECT_EQ(std::string::npos, DaemonTrace().find("_DBG:\tMTMS=<m,s>")) << DaemonTrace();
    EXPECT_EQ("", qvtest::slurp(kCapLog)) << "no partition to notify";
}

std::string SetStatus(const std::string& name, int status) {
    const auto r =
        Program("actrunner", {"-s", "Zyb.ManagedNode::Name=='" + name +
                                        "'::SetStatus::Status::" + std::to_string(status)});
    return r.status == 0 ? "" : r.out + r.err;
}

std::string Partition(int index, const std::string& lpar, const std::string& host,
                      const std::string& ip, int active) {
    return "<#" + std::to_string(index) + "> Partition:<" + lpar + ", " + host + ", " + ip +
           ">\n\tActive:<" + std::to_string(active) +
           ">, OS:<, >, DCaps:<0x0>, CmdCaps:<0x0, 0x0>\n";
}

// Three managed nodes: one that runs the management software and is on
// (qvremote, 127.0.0.2), one without it whose host name is an address, one
// that is off.  The partitions cannot be reached here: the running one's
// query fails and is tried again by the re-query operation.
TEST_F(LparCmdHub, ManagedNodesAreTrackedAndListed) {
    hub();
    ASSERT_EQ("", DefineNode("n1", "qvremote", "7040-681", "0123ABC", "1", "2.1", 1));
    ASSERT_EQ("", DefineNode("n2", "10.9.8.7", "9119-595", "55AA", "2", "", 1));
    ASSERT_EQ("", DefineNode("n3", "qvconsole3", "7040-681", "0123ABC", "3", "2.1", 0));
    // Each define's class event is a refresh for new nodes.
    ASSERT_TRUE(qvtest::eventually([] {
        return count_of(DaemonTrace(), "Enter refreshRemoteSession(action=2)") >= 3;
    })) << DaemonTrace();
    const std::string all = Partition(0, "1", "qvremote", "127.0.0.2", 1) +
                            Partition(1, "2", "10.9.8.7", "", 0) +
                            Partition(2, "3", "qvconsole3", "127.0.0.3", 0);
    qvtest::RunResult r;
    EXPECT_TRUE(qvtest::eventually([&] {
        r = Lsguest({"-dlpar"});
        return r.status == 0 && r.out == all;
    })) << r.out
        << r.err << DaemonTrace();
    r = Lsguest({"-c", "7040-681_0123ABC", "-dlpar"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(Partition(0, "1", "qvremote", "127.0.0.2", 1) +
                  Partition(1, "3", "qvconsole3", "127.0.0.3", 0),
              r.out);
    r = Lsguest({"-debug", "-dlpar", "-c7040-681_0123ABC", "-id3"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find(Partition(0, "3", "qvconsole3", "127.0.0.3", 0)))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("mc_count=<1>\n")) << r.out;
    // Only the running partition was asked, and its failed query is asked
    // again by the re-query operation.
    EXPECT_TRUE(qvtest::eventually([] { return count_of(DaemonTrace(), "NODE_QUERY") >= 1; }))
        << DaemonTrace();
    std::string t = DaemonTrace();

    // Off: inactive at once, no refresh.
    const size_t refreshes = count_of(t, "refresh NODE_NEW | NODE_DELETE)");
    ASSERT_EQ("", SetStatus("n1", 0));
    EXPECT_TRUE(qvtest::eventually([&] {
        r = Lsguest({"-dlpar", "-c", "7040-681_0123ABC", "-id", "1"});
        return r.out == Partition(0, "1", "qvremote", "127.0.0.2", 0);
    })) << r.out;
    EXPECT_EQ(refreshes, count_of(DaemonTrace(), "refresh NODE_NEW | NODE_DELETE)"));
    // On again: active, and the name known keeps its one record.
    ASSERT_EQ("", SetStatus("n3", 1));
    EXPECT_TRUE(qvtest::eventually([&] {
        r = Lsguest({"-dlpar", "-c", "7040-681_0123ABC", "-id", "3"});
        return r.out == Partition(0, "3", "qvconsole3", "127.0.0.3", 1);
    })) << r.out;

    // The actions on known partitions: one partition's listing is one
    // answer without end mark; an inactive one takes no command.
    ActionAnswer one = Invoke("QueryPartition", {S("7040-681"), S("0123ABC"), S("3")});
    EXPECT_EQ("u:0|s:qvconsole3|s:127.0.0.3|s:3|i:1|s:|s:|u:0|a0|u:0|u:0\n", Joined(one.data));
    ASSERT_EQ("", SetStatus("n3", 0));
    EXPECT_TRUE(qvtest::eventually([&] {
        r = Lsguest({"-dlpar", "-c", "7040-681_0123ABC", "-id", "3"});
        return r.out == Partition(0, "3", "qvconsole3", "127.0.0.3", 0);
    })) << r.out;
    one = Invoke("DLParCommand",
                 {S("7040-681"), S("0123ABC"), S("3"), S("drmgr -c mem"), U(0), S("")});
    EXPECT_EQ("i:1022|i:0|s:No active VIZ session with the partition.|s:|i:0|i:0\n",
              Joined(one.data));
    one = Invoke("RemoteCommand", {S("7040-681"), S("0123ABC"), S("3"), I(1), S("-h now")});
    EXPECT_EQ("i:1022|i:0|s:No active VIZ session with the partition.\n", Joined(one.data));
    one = Invoke("RemoteCommand", {S("7040-681"), S("0123ABC"), S("3"), I(3), S("1")});
    EXPECT_EQ("i:1022|i:0|s:No active VIZ session with the partition.\n", Joined(one.data));
    ASSERT_EQ("", SetStatus("n3", 1));
    EXPECT_TRUE(qvtest::eventually([&] {
        r = Lsguest({"-dlpar", "-c", "7040-681_0123ABC", "-id", "3"});
        return r.out == Partition(0, "3", "qvconsole3", "127.0.0.3", 1);
    })) << r.out;
    // The partitions cannot be reached here: the call's failure is the
    // answer, never a success.
    one = Invoke("DLParCommand",
                 {S("7040-681"), S("0123ABC"), S("1"), S("drmgr -c mem"), U(0), S("")});
    ASSERT_EQ(1u, one.data.size());
    EXPECT_NE(0u, one.data[0].find("i:0|")) << one.data[0];

    // A node that leaves is dropped; its slot is the next new node's.
    r = Program("resremover", {"-s", "Zyb.ManagedNode::Name=='n2'"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(qvtest::eventually([&] {
        r = Lsguest({"-dlpar"});
        return r.out == Partition(0, "1", "qvremote", "127.0.0.2", 0) +
                            Partition(1, "3", "qvconsole3", "127.0.0.3", 1);
    })) << r.out;
    // A 60-character host name is kept whole: its Status events find the
    // record, and no second record appears.
    const std::string longName(60, 'h');
    ASSERT_EQ("", DefineNode("n4", longName, "9119-595", "55AA", "4", "2.1", 0));
    ASSERT_EQ("", SetStatus("n4", 1));
    ASSERT_EQ("", SetStatus("n4", 0));
    EXPECT_TRUE(qvtest::eventually([&] {
        r = Lsguest({"-dlpar"});
        return count_of(r.out, longName) == 1 && count_of(r.out, "Partition:") == 3;
    })) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("<#1> Partition:<4, " + longName + ", >")) << r.out;
}

// A managed node's new host name or partition id (its ConfigChanged) is
// taken whole, each on its own: one that only begins the old one, and both
// changed at once.  The id was kept as it was, the record then listed by it.
TEST_F(LparCmdHub, AManagedNodesNewIdentityIsTakenWhole) {
    hub();
    ASSERT_EQ("", DefineNode("n1", "10.9.8.77", "9119-595", "55AA", "23", "", 1));
    qvtest::RunResult r;
    ASSERT_TRUE(qvtest::eventually([&] {
        r = Lsguest({"-dlpar"});
        return r.out == Partition(0, "23", "10.9.8.77", "", 0);
    })) << r.out;
    const struct Case {
        const char* set;
        std::string listed;
    } cases[] = {
        {"::LParID::2", Partition(0, "2", "10.9.8.77", "", 0)},
        {"::Hostname::10.9.8.7", Partition(0, "2", "10.9.8.7", "", 0)},
        {"::Hostname::10.9.8.70::LParID::20", Partition(0, "20", "10.9.8.70", "", 0)},
    };
    for (const Case& c : cases) {
        const auto set =
            Program("reschanger", {"-s", "Zyb.ManagedNode::Name=='n1'" + std::string(c.set)});
        ASSERT_EQ(0, set.status) << c.set << set.out << set.err;
        EXPECT_TRUE(qvtest::eventually([&] {
            r = Lsguest({"-dlpar"});
            return r.out == c.listed;
        })) << c.set
            << "\n"
            << r.out << DaemonTrace();
    }
}

// The process id subsysls shows for subsystem `name` ("" when none).
std::string SubsystemPid(const std::string& name) {
    std::istringstream in(sh(bin("subsysls") + " -s " + name));
    for (std::string line; std::getline(in, line);) {
        if (line.find(name) == std::string::npos) continue;
        std::istringstream w(line);
        for (std::string word; w >> word;)
            if (std::all_of(word.begin(), word.end(), ::isdigit)) return word;
    }
    return "";
}

// The hub killed and started again under a running guestrelayd: its local
// session ended, the daemon starts it anew, registers again for the
// managed nodes and refreshes its table, whose records (and their host
// names) stay as they were; a node defined afterwards is followed.
TEST_F(LparCmdHub, AHubRestartIsFollowedByANewSessionAndARefresh) {
    hub();
    ASSERT_EQ("", DefineNode("n1", "10.9.8.7", "9119-595", "55AA", "1", "", 1));
    qvtest::RunResult r;
    ASSERT_TRUE(qvtest::eventually([&] {
        r = Lsguest({"-dlpar"});
        return r.out == Partition(0, "1", "10.9.8.7", "", 0);
    })) << r.out;
    const size_t refreshes = count_of(DaemonTrace(), "Enter refreshRemoteSession(action=6)");
    const std::string daemon = SubsystemPid("guestrelayd");
    ASSERT_FALSE(daemon.empty());
    ASSERT_EQ(0, kill(hub_->pid(), SIGKILL));
    EXPECT_NE(-1, hub_->status());
    hub_ = std::make_unique<Daemon>("qvrmc", "", HubEnv());
    ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            const std::string t = DaemonTrace();
            return count_of(t, "MC_ESESSINTRPT") >= 1 &&
                   count_of(t, "Enter refreshRemoteSession(action=6)") > refreshes;
        },
        std::chrono::seconds(120)))
        << DaemonTrace() << qvtest::slurp(kOut);
    ASSERT_EQ("", DefineNode("n2", "10.9.8.8", "9119-595", "55AA", "2", "", 1));
    EXPECT_TRUE(qvtest::eventually([&] {
        r = Lsguest({"-dlpar"});
        return r.out == Partition(0, "1", "10.9.8.7", "", 0) + Partition(1, "2", "10.9.8.8", "", 0);
    })) << r.out
        << DaemonTrace();
    // The same daemon all along.
    EXPECT_EQ(daemon, SubsystemPid("guestrelayd"));
}

// A partition's session that fails under a command (the fake hub of
// PartitionSide cuts the
// answer and drops the connection: the client library's 11): a
// dynamic-partitioning command is answered as failed, a shutdown as done
// (the partition went down under it); the daemon serves on either way.
TEST_F(LparCmdHub, APartitionSessionFailingUnderACommand) {
    char vexmod[256];
    std::snprintf(vexmod, sizeof vexmod,
                  "Error occurs during execution of vexmod command on Ulx.\nEither the partition "
                  "crashed or Zyb.DRM crashed/hung (rc/mc_error=0x%x.",
                  11);
    struct Case {
        const char* action;
        std::vector<Value> in;
        std::string sent;  // what reached the partition
        std::string answer;
    } cases[] = {
        {"DLParCommand",
         {S("7040-681"), S("0123ABC"), S("1"), S("drmgr -c mem -a"), U(0), S("")},
         "drmgr -c mem -a",
         "i:11|i:1141|s:" + std::string(vexmod) + "|s:|i:0|i:0"},
        {"RemoteCommand",
         {S("7040-681"), S("0123ABC"), S("1"), I(1), S("-h now")},
         "shutdown -h now",
         "i:0|i:0|s:"},
    };
    const std::string launcher = PartitionSide(1);
    auto contains = [](const std::vector<uint8_t>& bytes, const std::string& text) {
        return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        const pid_t partitions = StartPartitionSide();
        ASSERT_GT(partitions, 0);
        fakehub::Control ctl;
        hub("", launcher);
        // The partition's capabilities asked on the management-domain
        // session; that session is the one to fail.
        int drm = 0;
        ASSERT_TRUE(qvtest::eventually([&] {
            for (const auto& r : ctl.records())
                if (contains(r.bytes, "QueryPartition")) drm = r.session;
            return drm != 0 && DaemonTrace().find("RemCmdCaps1=0x1") != std::string::npos;
        })) << DaemonTrace()
            << qvtest::slurp(kOut);
        const std::string daemon = SubsystemPid("guestrelayd");
        ASSERT_TRUE(ctl.fault(drm, "close_mid")) << ctl.error();
        const ActionAnswer a = Invoke(c.action, c.in);
        EXPECT_EQ(0, a.rc);
        EXPECT_EQ(c.answer + "\n", Joined(a.data)) << DaemonTrace();
        bool sent = false;
        for (const auto& r : ctl.records())
            sent = sent || (r.session == drm && contains(r.bytes, c.sent));
        EXPECT_TRUE(sent) << "the command reached the partition";
        EXPECT_TRUE(ctl.wait_closed(drm));
        // Serving on: the same daemon answers its next action.
        EXPECT_EQ("i:0|i:0|s:Enable cmdDEBUG trace.\n",
                  Joined(Invoke("RemoteCommand", {S(""), S(""), S(""), I(3), S("1")}).data));
        EXPECT_EQ(daemon, SubsystemPid("guestrelayd"));
        TearDown();
        EXPECT_TRUE(fakehub::stop_hub(partitions));
        SetUp();
    }
}

// The table holds 32 records at first: a 33rd node is listed after the 32
// others, none of which moved or was lost in the growth.
TEST_F(LparCmdHub, ThirtyThirdNodeGrowsTheTable) {
    hub();
    std::string all;
    for (int i = 0; i < 33; ++i) {
        const std::string id = std::to_string(i + 1);
        ASSERT_EQ("", DefineNode("g" + id, "10.7.0." + id, "9119-595", "GROW", id, "", 1));
        all += Partition(i, id, "10.7.0." + id, "", 0);
    }
    qvtest::RunResult r;
    EXPECT_TRUE(qvtest::eventually([&] {
        r = Lsguest({"-dlpar"});
        return r.status == 0 && r.out == all;
    })) << r.out;
}

TEST_F(LparCmdHub, AnActionIdItDoesNotServeIsTheCommonError) {
    hub();
    const ActionAnswer a = Invoke("NotServed", {S(""), S(""), S("")});
    EXPECT_EQ(0, a.rc);
    EXPECT_EQ(0x1000Eu, a.errnum);
    EXPECT_TRUE(a.data.empty());
    // The request was completed: the next one is answered.
    EXPECT_EQ(kEnd + "\n", Joined(Invoke("QueryPartition", {S(""), S(""), S("")}).data));
}

TEST_F(LparCmdHub, LsguestUsageAndExitStatuses) {
    hub();
    const std::string usage =
        qvtest::slurp(std::string(QV_SOURCE_DIR) + "/pym/LparCmdRM/test/usage.txt");
    ASSERT_FALSE(usage.empty());
    const std::vector<std::vector<std::string>> wrong = {
        {"-h"}, {}, {"-x"}, {"-c"}, {"-c", "7040681"}, {"-id"}, {"-dlpar", "extra"}};
    for (const auto& args : wrong) {
        const auto r = Lsguest(args);
        EXPECT_EQ(1, r.status) << Joined(args);
        EXPECT_EQ(usage, r.out) << Joined(args);
    }
    auto r = Lsguest({"-dlpar"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", r.out);
    r = Lsguest({"-c", "7040-681_0123ABC", "-dlpar"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // A partition the daemon does not know (1021, with and without its
    // server) is an error, never a partition of empty fields.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-dlpar", "-c", "7040-681_0123ABC", "-id", "3"}, {"-dlpar", "-id", "3"}}) {
        r = Lsguest(args);
        EXPECT_EQ(1, r.status) << Joined(args);
        EXPECT_EQ(usage, r.out) << Joined(args);
    }
    r = Lsguest({"-dlparreset"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", r.out);
}

// A listing whose manager is not running (the service manager here, then
// guestrelayd halted) is answered by the hub with an error and no data:
// status 1 with the usage text, never an empty listing that succeeded.
TEST_F(LparCmdHub, LsguestListingsTheHubAnswersWithAnErrorFail) {
    hub();
    const std::string usage =
        qvtest::slurp(std::string(QV_SOURCE_DIR) + "/pym/LparCmdRM/test/usage.txt");
    ASSERT_FALSE(usage.empty());
    const struct Case {
        bool halted;
        std::vector<std::string> args;
    } cases[] = {{false, {"-gkt"}}, {false, {"-i"}}, {false, {"-ix"}}, {true, {"-dlpar"}}};
    for (const Case& c : cases) {
        if (c.halted) {
            sh(bin("subsyshalt") + " -s guestrelayd");
            ASSERT_TRUE(qvtest::eventually([] {
                return sh(bin("subsysls") + " -s guestrelayd").find("inoperative") !=
                       std::string::npos;
            }));
        }
        const auto r = Lsguest(c.args);
        EXPECT_EQ(1, r.status) << Joined(c.args) << r.out;
        EXPECT_EQ(usage, r.out) << Joined(c.args);
    }
}

TEST_F(LparCmdHub, LsguestWithoutAHubCannotStartItsSession) {
    const auto r = Lsguest({"-dlpar"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find("Can't start local session rc=")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Usage: The lsguest command")) << r.out;
}

}  // namespace
